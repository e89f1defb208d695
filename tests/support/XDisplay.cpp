/*
 * Starts an X server and a window manager as child processes and asks the server directly what
 * windows and pixels it has. XServer learns its display number through a pipe, and WindowManager
 * takes that name and waits for the manager's announcement on the root window. The query functions
 * take no display name: they connect to whatever DISPLAY names, so the test has to set it to the
 * server's name first. Without a connection they return an empty or zero result.
 */
#include "tests/support/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Asks politely first: 200 polls of 10 ms give the child about 2 seconds after SIGTERM, then
// SIGKILL ends it and the last waitpid reaps it. The guard matters because kill treats 0 and -1 as
// groups of processes, and m_pid is -1 when nothing was forked.
void EndChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One connection per query keeps the helpers free of state; they are few and cheap.
struct Connection {
    // A null name means the one in DISPLAY, read anew for each Connection.
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};

bool WmAnnounced(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        return false;
    }
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property still returns Success, with no items, so the count is what tells whether
    // a manager has announced itself.
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(display);
    return found;
}

// A manager that ended leaves its announcement on the root window; it goes before the next one
// starts, so that waiting for the announcement waits for the new manager.
void ForgetWm(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        return;
    }
    XDeleteProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    // Waits until the server has handled the deletion, so a manager started next cannot have its
    // own announcement deleted.
    XSync(display, False);
    XCloseDisplay(display);
}

} // namespace

XServer::XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        // Both pipe ends close on exec, so Xvfb needs this copy to write its number to.
        const int fd = dup(fds[1]); // without close-on-exec
        const std::string fdText = std::to_string(fd);
        // Ends with the test, and holds none of its output open (a test runner waits for that).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // With the parent's write end closed, the read below sees the end of the data if Xvfb exits
    // without writing a number.
    close(fds[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && poll(&p, 1, 200) >= 0) {
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        if (n == 1 && c != '\n') {
            number += c;
        } else if (n == 1 || n == 0) {
            break;
        }
    }
    close(fds[0]);
    // The text "99" and a newline become ":99"; with no digits m_display stays empty and Running()
    // is false.
    if (!number.empty()) {
        m_display = ":" + number;
    }
}

XServer::~XServer() {
    EndChild(m_pid);
}

WindowManager::WindowManager(const std::string& display) : m_display(display) {
    // Has to come before the fork, or the loop below could take an old announcement for the new
    // manager's.
    ForgetWm(display);
    m_pid = fork();
    if (m_pid == 0) {
        // Set in the child only; the test's own DISPLAY stays as it is.
        setenv("DISPLAY", display.c_str(), 1);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Checks at least once, then every 20 ms; m_ready keeps the last answer, false if 20 seconds
    // pass without an announcement.
    while (!(m_ready = WmAnnounced(display)) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The property is deleted only once the manager has ended, so that it cannot be set again
// afterwards.
WindowManager::~WindowManager() {
    EndChild(m_pid);
    ForgetWm(m_display);
}

// Collects standard output through a pipe, while standard error still goes where the test's does.
// The status stays -1 unless the child exits normally, so a child killed by a signal also reports
// -1, and a program that exec cannot start reports 127.
std::string RunTool(const std::vector<std::string>& argv, int* exitStatus) {
    if (exitStatus != nullptr) {
        *exitStatus = -1;
    }
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    // Made before the fork: a test with threads may call this, and its child must not allocate.
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the exec; execvp does not write to
    // them, so the const_cast is harmless.
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held this end open, the read loop would never see the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waitpid: a child with more output than the pipe holds would
    // otherwise block on writing while the parent waits for it.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (exitStatus != nullptr && WIFEXITED(status)) {
        *exitStatus = WEXITSTATUS(status);
    }
    return text;
}

// IsViewable also needs the window's ancestors to be mapped, so a mapped window inside an unmapped
// frame gives false.
bool XWindowViewable(unsigned long window) {
    Connection c;
    XWindowAttributes attributes{};
    return c.display != nullptr && XGetWindowAttributes(c.display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

std::string XWindowNetState(unsigned long window) {
    return XWindowAtoms(window, "_NET_WM_STATE");
}

// Reads at most 64 atoms. A blank follows each name, the last one too, so a search for a name plus
// a blank will not match a longer name that starts the same; a property that is not set gives an
// empty string.
std::string XWindowAtoms(unsigned long window, const char* property) {
    Connection c;
    if (c.display == nullptr) {
        return {};
    }
    const Atom state = XInternAtom(c.display, property, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string names;
    if (XGetWindowProperty(c.display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        // Xlib hands over 32-bit items as an array of longs, which is the size of Atom, so the
        // cast holds on 64-bit systems too.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            if (char* name = XGetAtomName(c.display, atoms[i])) {
                names += std::string(name) + " ";
                XFree(name);
            }
        }
        XFree(data);
    }
    return names;
}

std::vector<unsigned long> XStackingOrder() {
    Connection c;
    std::vector<unsigned long> order;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (c.display != nullptr &&
        XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count)) {
        // The server already lists the children from bottom to top, so the last element is the
        // topmost window.
        for (unsigned int i = 0; i < count; ++i) {
            order.push_back(children[i]);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return order;
}

// Climbs from parent to parent until the next one up is the root. For a client inside a frame, the
// first pass finds the frame as parent and moves to it, the second finds the root and returns the
// frame. The root itself has parent 0 and is returned as it is; a failed query gives 0.
unsigned long XTopLevelOf(unsigned long window) {
    Connection c;
    if (c.display == nullptr) {
        return 0;
    }
    Window current = window;
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(c.display, current, &root, &parent, &children, &count)) {
            return 0;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root || parent == 0) {
            return current;
        }
        current = parent;
    }
}

namespace {

// XGetGeometry gives a position relative to the parent, so the window's origin is translated to
// root coordinates instead. That origin lies inside the border: with origin (105, 55), size 200 x
// 100 and border 5, the result is {100, 50, 210, 110} with the border and {105, 55, 200, 100}
// without.
XRect RootRect(Display* display, Window window, bool withBorder) {
    Window root = 0, child = 0;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) ||
        !XTranslateCoordinates(display, window, root, 0, 0, &rootX, &rootY, &child)) {
        return {};
    }
    const int b = withBorder ? static_cast<int>(border) : 0;
    return {rootX - b, rootY - b, static_cast<int>(width) + 2 * b,
            static_cast<int>(height) + 2 * b};
}

} // namespace

XRect XClientRect(unsigned long window) {
    Connection c;
    return c.display != nullptr ? RootRect(c.display, window, false) : XRect{};
}

// Without a manager's frame the top-level is the window itself, and the result differs from
// XClientRect only by the border.
XRect XOuterRect(unsigned long window) {
    const unsigned long top = XTopLevelOf(window);
    Connection c;
    return c.display != nullptr && top != 0 ? RootRect(c.display, top, true) : XRect{};
}

// The pixel at (x, y) of the area lands at index y * width + x. The area has to lie within the
// root window, since the server refuses to read past its edges.
std::vector<unsigned long> XScreenPixels(const XRect& area) {
    Connection c;
    std::vector<unsigned long> pixels;
    if (c.display == nullptr || area.width <= 0 || area.height <= 0) {
        return pixels;
    }
    XImage* image = XGetImage(c.display, DefaultRootWindow(c.display), area.x, area.y,
                              static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            // The mask drops bits above the 24 colour bits, which carry no colour and would upset
            // comparisons.
            pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFFUL);
        }
    }
    XDestroyImage(image);
    return pixels;
}

} // namespace testsupport
