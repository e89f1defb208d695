/*
 * Works out rectangles and sizes from the numbers passed in, keeping no state and touching no
 * window. ComputeMainLayout and MainMinimumClient serve the client area; the others place whole
 * windows on the screen. QRect's right() and bottom() name the last pixel inside, so a + 1 after
 * them gives the first pixel beyond.
 */
#include "app/MainLayout.h"

#include <algorithm>

MainLayout ComputeMainLayout(const MainLayoutInput& in) {
    const int width = in.client.width();
    const int height = in.client.height();
    MainLayout out;
    // One + 1 steps past the button and the other leaves a pixel of gap: a button covering 0 to 59
    // puts the label at 61.
    const int labelLeft = in.findButton.right() + 1 + 1;
    out.portLabel =
        QRect(labelLeft, in.findButton.top(), std::max(0, width - labelLeft), in.portLabelHeight);
    // In the compact tile the bottom equals the header's height, so the view gets height 0.
    // Otherwise a 400-pixel client with a 60-pixel bar gives 340, and a view 321 high.
    const int bottom =
        in.compact ? HEADER_HEIGHT : height - (in.bottomBarVisible ? in.bottomBar.height() : 0);
    out.view = QRect(0, HEADER_HEIGHT, std::max(0, width - in.rightBar.width() - VIEW_TO_BAR_GAP),
                     std::max(0, bottom - HEADER_HEIGHT));
    out.rightBar = QRect(QPoint(width - in.rightBar.width(), HEADER_HEIGHT), in.rightBar);
    out.bottomBar = QRect(0, height - in.bottomBar.height(), width, in.bottomBar.height());
    if (in.compact) {
        out.expandButton = QRect(QPoint(width - in.expandButton.width() + 1, -1), in.expandButton);
    }
    return out;
}

QSize MainMinimumClient(const MainLayoutInput& in) {
    const int bottomWidth = in.bottomBarVisible ? in.bottomBar.width() : 0;
    const int bottomHeight = in.bottomBarVisible ? in.bottomBar.height() : 0;
    const int width =
        std::max({in.headerRight, bottomWidth, in.rightBar.width() + VIEW_TO_BAR_GAP});
    return QSize(width, HEADER_HEIGHT + in.rightBar.height() + bottomHeight);
}

QRect SendPanelFirstPlace(const QRect& mainOuter, const QSize& panelOuter) {
    return QRect(mainOuter.right() + 1, mainOuter.top(), panelOuter.width(),
                 std::max(mainOuter.height(), panelOuter.height()));
}

QRect PlotFirstPlace(const QRect& mainOuter, const QSize& plot, int narrowest, const QRect& room) {
    constexpr int gap = 8;
    QSize size = plot.boundedTo(room.size() * 9 / 10);
    // Both edges are inclusive, so the difference is a pixel count: a window ending at 799 on a
    // screen ending at 1919 leaves 1112 after the gap.
    const int rightRoom = room.right() - mainOuter.right() - gap;
    const int leftRoom = mainOuter.left() - gap - room.left();
    // Right wins if the plot fits there, or if it fits on neither side and the right is at least
    // as wide.
    const bool right =
        size.width() <= rightRoom || (size.width() > leftRoom && rightRoom >= leftRoom);
    const int sideRoom = right ? rightRoom : leftRoom;
    if (size.width() > sideRoom && sideRoom >= narrowest) {
        size.setWidth(sideRoom);
    }
    QRect place(QPoint(), size);
    if (size.width() <= sideRoom) {
        place.moveLeft(right ? mainOuter.right() + 1 + gap : mainOuter.left() - gap - size.width());
    } else {
        place.moveLeft(right ? room.right() + 1 - size.width() : room.left());
    }
    // The inner max keeps the upper limit from falling below the lower one, for which std::clamp
    // is undefined.
    place.moveTop(std::clamp(mainOuter.top(), room.top(),
                             std::max(room.top(), room.bottom() + 1 - size.height())));
    return place;
}

QRect CompactOuter(const QRect& outer, int rightBarWidth, int osCode, const QSize& frame,
                   int minClientWidth) {
    const int rightEdge = outer.x() + outer.width();
    const int client = osCode > 4 ? COMPACT_CLIENT_HEIGHT_NEW : COMPACT_CLIENT_HEIGHT_OLD;
    // The left edge does not depend on this width. With the right edge at 1000 the tile starts at
    // 868; a width of 148 takes it to 1016, past the old edge.
    const int width = std::max(rightBarWidth + COMPACT_EXTRA_WIDTH, minClientWidth + frame.width());
    return QRect(rightEdge - COMPACT_OFFSET, outer.y(), width, client + frame.height());
}

int CompactMinClientWidth(int rightEdge, int expandWidth) {
    // Matches the button's place in ComputeMainLayout: buttons up to 100 and an expand button 20
    // wide give 119, and 119 - 20 + 1 puts it at 100, touching but not covering them.
    return rightEdge + expandWidth - 1;
}

QRect ExpandedOuter(const QRect& savedOuter, const QRect& tileAtSave, const QRect& tileNow) {
    return savedOuter.translated(tileNow.topLeft() - tileAtSave.topLeft());
}
