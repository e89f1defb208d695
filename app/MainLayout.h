#pragma once
// Where the main window puts its parts for a client size: the header row, the receive view, the
// right bar and the bottom bar; in the compact tile only the header row and "<v" (the view gets
// no height, the caller hides the bars). Pure arithmetic, in pixels.

#include <QRect>
#include <QSize>

inline constexpr int HEADER_HEIGHT = 19;
inline constexpr int VIEW_TO_BAR_GAP = 2;
// A compact window whose client area grows taller than this counts as expanded again.
inline constexpr int LEAVE_COMPACT_HEIGHT = 30;
inline constexpr int COMPACT_OFFSET = 132;
inline constexpr int COMPACT_EXTRA_WIDTH = 17;
// Client height of the compact tile: outer heights of 56 (newer frame) and 53 (older frame) on
// Windows, less the 31-pixel frame and caption there. A Linux window manager's frame differs, so
// the tile keeps this client height and adds whatever frame the window has.
inline constexpr int COMPACT_CLIENT_HEIGHT_NEW = 25;
inline constexpr int COMPACT_CLIENT_HEIGHT_OLD = 22;

struct MainLayoutInput {
    QSize client;
    QRect findButton;    // "Find:" in client coordinates
    int portLabelHeight; // label 1022
    QSize rightBar;      // outer size, empty while there is none
    QSize bottomBar;     // outer size, empty while there is none
    bool bottomBarVisible;
    int headerRight = 0; // right edge (exclusive) of the header's controls as designed
    bool compact = false;
    QSize expandButton; // "<v", shown only in the compact tile
};

struct MainLayout {
    QRect portLabel;
    QRect view;
    QRect rightBar;
    QRect bottomBar;
    QRect expandButton; // in the compact tile: 1 pixel beyond the top right corner
};

MainLayout ComputeMainLayout(const MainLayoutInput& in);

// The smallest client size that keeps every control of the header and the bars whole and apart:
// the header as wide as designed, the right bar between the header and the bottom bar, and the
// bottom bar (while shown) at its designed width, below which it cannot place its controls.
QSize MainMinimumClient(const MainLayoutInput& in);

// The send panel's place on its first show: left edge at the main window's right edge, top at its
// top, its own width and the main window's outer height, but never shorter than its own designed
// height (its last rows would be cut). Screen coordinates.
QRect SendPanelFirstPlace(const QRect& mainOuter, const QSize& panelOuter);

// The plot window's place on its first show: beside the main window (outer rectangle) on the side
// where it fits, the right one first, its top at the main window's top, within room (the
// screen's free area) and at most nine tenths of it. When neither side takes its width, it is
// narrowed to the wider side, down to narrowest; narrower still, it keeps its width at that
// side's screen edge, over the main window as little as it can. Screen coordinates.
QRect PlotFirstPlace(const QRect& mainOuter, const QSize& plot, int narrowest, const QRect& room);

// The compact tile for a window with the given outer rectangle: its left edge 132 pixels left of
// the outer right edge, the right bar's width + 17 wide but never narrower than minClientWidth
// within its frame, and the compact client height plus the window's own frame (frame: outer
// minus client size).
QRect CompactOuter(const QRect& outer, int rightBarWidth, int osCode, const QSize& frame,
                   int minClientWidth = 0);
// The tile's client width that shows the header's first buttons up to rightEdge (exclusive)
// beside "<v", which stands out 1 pixel beyond the tile's right edge.
int CompactMinClientWidth(int rightEdge, int expandWidth);
// Back from the compact tile: the outer rectangle the window had when it went compact, moved by
// as much as the tile was moved since (not at all: exactly the rectangle it had).
QRect ExpandedOuter(const QRect& savedOuter, const QRect& tileAtSave, const QRect& tileNow);
