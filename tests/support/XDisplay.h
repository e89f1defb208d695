#pragma once
// A virtual X display for window tests that need a real window system: an Xvfb server started by
// the test, an optional window manager (openbox) on it, and the X tools (xdotool, xprop) run
// against it.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// An Xvfb server on a free display number, ended with the object.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Running() const { return m_pid > 0 && !m_display.empty(); }
    // ":N", or empty when the server did not start.
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A window manager on the display while the object lives.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // The manager announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
    bool Running() const { return m_ready; }

private:
    std::string m_display;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Runs a program with arguments (DISPLAY taken from the environment) and returns its standard
// output; exitStatus gets its exit status (-1 when it could not run).
std::string RunTool(const std::vector<std::string>& argv, int* exitStatus = nullptr);

// Whether an X window (by id) is mapped and viewable, and its _NET_WM_STATE atoms.
bool XWindowViewable(unsigned long window);
std::string XWindowNetState(unsigned long window);
// The names in an atom-list property of a window (as _NET_WM_ALLOWED_ACTIONS), blank-separated.
std::string XWindowAtoms(unsigned long window, const char* property);
// The window ids from the bottom of the stack to the top (children of the root, as the server
// orders them; with a manager these are its frames).
std::vector<unsigned long> XStackingOrder();
// The top-level child of the root that holds the window (the manager's frame, or the window).
unsigned long XTopLevelOf(unsigned long window);

// A rectangle in root coordinates, as the server has it.
struct XRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const XRect&) const = default;
};
// The window's own area, and its outer area: the top-level that holds it (frame and border
// included).
XRect XClientRect(unsigned long window);
XRect XOuterRect(unsigned long window);

// What the screen shows in a rectangle of the root window, row by row, as 0xRRGGBB (empty when
// it cannot be read).
std::vector<unsigned long> XScreenPixels(const XRect& area);

} // namespace testsupport
