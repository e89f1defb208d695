/*
 * Answers where a top-level window is on screen and how thick the frame around it is, and changes
 * its geometry, type and stay-on-top flag. On the xcb platform the position, size and frame are
 * read from the X server and converted from its pixels to Qt's units; elsewhere, or when built
 * without X11, Qt's own figures are used. The helpers share no state: each call reads the
 * properties afresh, so a manager that starts or changes between calls is noticed.
 */
#include "platform/window/WindowFrame.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <string>
#include <vector>

#if defined(TARVO_HAVE_X11) && QT_CONFIG(xcb)
#define TARVO_WITH_X11 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace {

// Both rectangles count right and bottom the same inclusive way, so the differences are the exact
// frame widths.
QMargins QtFrame(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                    frame.right() - client.right(), frame.bottom() - client.bottom());
}

#ifdef TARVO_WITH_X11

Display* X11Display() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->display() : nullptr;
}

// Reads up to count 32-bit items of a property; empty when it is not there.
std::vector<unsigned long> Property(Display* display, Window window, const char* name, Atom type,
                                    long count) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    // Xlib hands over 32-bit items as an array of long, whatever the width of long, hence the cast
    // to unsigned long below. A property of another type gives no items.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False,
                           type, &actual, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + n);
    }
    // Xlib may allocate the buffer even when the result is not used, so it is freed on every path.
    if (data != nullptr) {
        XFree(data);
    }
    return items;
}

// Whether the running manager reports frames (_NET_FRAME_EXTENTS in its _NET_SUPPORTED).
bool ManagerReportsFrames(Display* display) {
    const Window root = DefaultRootWindow(display);
    if (Property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty()) {
        return false; // no manager: no frames
    }
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    for (unsigned long atom : Property(display, root, "_NET_SUPPORTED", XA_ATOM, 4096)) {
        if (atom == extents) {
            return true;
        }
    }
    return false;
}

// The running manager's name, as it announces itself (_NET_WM_NAME of its check window).
std::string ManagerName(Display* display) {
    const std::vector<unsigned long> check =
        Property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
    if (check.empty()) {
        return {};
    }
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The root's property holds only a window id; the name is on that window. The length is in
    // 32-bit units, so 64 reads up to 256 bytes, while n counts bytes because the format is 8.
    if (XGetWindowProperty(display, static_cast<Window>(check.front()),
                           XInternAtom(display, "_NET_WM_NAME", False), 0, 64, False,
                           XInternAtom(display, "UTF8_STRING", False), &actual, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
        name.assign(reinterpret_cast<const char*>(data), n);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return name;
}

#endif

} // namespace

std::optional<WindowPlace> CurrentPlace(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    if (!window.isVisible() || handle == nullptr) {
        return std::nullopt;
    }
#ifdef TARVO_WITH_X11
    Display* display =
        QGuiApplication::platformName() == QLatin1String("xcb") ? X11Display() : nullptr;
    if (display != nullptr) {
        const Window id = static_cast<Window>(window.winId());
        const double ratio = handle->devicePixelRatio();
        const auto scaled = [ratio](long pixels) {
            return static_cast<int>(std::lround(static_cast<double>(pixels) / ratio));
        };
        // Stays at zero margins when no manager reports frames; that is a valid answer, unlike a
        // frame still awaited.
        QMargins frame;
        if (ManagerReportsFrames(display)) {
            const std::vector<unsigned long> extents =
                Property(display, id, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
            if (extents.size() != 4) {
                return std::nullopt; // not framed yet
            }
            // left, right, top, bottom
            frame = QMargins(
                scaled(static_cast<long>(extents[0])), scaled(static_cast<long>(extents[2])),
                scaled(static_cast<long>(extents[1])), scaled(static_cast<long>(extents[3])));
        }
        Window root = 0, child = 0;
        int x = 0, y = 0, rootX = 0, rootY = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        // The x and y from XGetGeometry are relative to the parent, which may be the manager's
        // frame, so the window's origin is translated to the root instead. The first call must
        // succeed before the second, which uses the root it fills in.
        if (!XGetGeometry(display, id, &root, &x, &y, &width, &height, &border, &depth) ||
            !XTranslateCoordinates(display, id, root, 0, 0, &rootX, &rootY, &child)) {
            return std::nullopt;
        }
        return WindowPlace{QRect(scaled(rootX), scaled(rootY), scaled(static_cast<long>(width)),
                                 scaled(static_cast<long>(height))),
                           frame};
    }
#endif
    return WindowPlace{window.geometry(), QtFrame(window)};
}

WindowPlace PlaceOrGuess(const QWidget& window) {
    const std::optional<WindowPlace> place = CurrentPlace(window);
    return place ? *place : WindowPlace{window.geometry(), QtFrame(window)};
}

// setGeometry takes the client area, so this undoes Outer(): an outer 800 x 600 at 0, 0 with
// margins 2, 24, 2, 2 gives a client of 796 x 574 at 2, 24.
void SetOuterGeometry(QWidget& window, const QRect& outer, const QMargins& frame) {
    window.setGeometry(outer.marginsRemoved(frame));
}

void OfferCloseButtonOnly(QWidget& window) {
#ifdef TARVO_WITH_X11
    Display* display =
        QGuiApplication::platformName() == QLatin1String("xcb") ? X11Display() : nullptr;
    // Openbox draws minimise and maximise buttons on every window but menus and toolbars, whatever
    // its size and Motif hints forbid; the other managers go by the dialog's own hints.
    if (display == nullptr || ManagerName(display) != "Openbox") {
        return;
    }
    const Atom menu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_MENU", False);
    // Replaces the whole list of types with this one. winId() creates the native window if there
    // is none yet, so this works before the first showing.
    XChangeProperty(display, static_cast<Window>(window.winId()),
                    XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&menu), 1);
    XFlush(display);
#else
    Q_UNUSED(window);
#endif
}

void SetStaysOnTop(QWidget& window, bool on) {
    Qt::WindowFlags flags = window.windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    QWindow* handle = window.windowHandle();
    if (handle == nullptr || !window.isVisible()) {
        window.setWindowFlags(flags);
        return;
    }
    // QWidget::setWindowFlags re-creates a shown window: it hides it (which ends a modal loop on
    // it) and may lose its place. The hint alone is told to the window system directly.
    window.overrideWindowFlags(flags);
    // overrideWindowFlags only records the flags in the widget; this call makes the change. Both
    // are needed, as the next call starts from windowFlags().
    handle->setFlags(flags);
}
