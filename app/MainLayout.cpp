#include "app/MainLayout.h"

#include <algorithm>

MainLayout ComputeMainLayout(const MainLayoutInput& in) {
    const int width = in.client.width();
    const int height = in.client.height();
    MainLayout out;
    const int labelLeft = in.findButton.right() + 1 + 1;
    out.portLabel =
        QRect(labelLeft, in.findButton.top(), std::max(0, width - labelLeft), in.portLabelHeight);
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

QRect CompactOuter(const QRect& outer, int rightBarWidth, int osCode, const QSize& frame,
                   int minClientWidth) {
    const int rightEdge = outer.x() + outer.width();
    const int client = osCode > 4 ? COMPACT_CLIENT_HEIGHT_NEW : COMPACT_CLIENT_HEIGHT_OLD;
    const int width = std::max(rightBarWidth + COMPACT_EXTRA_WIDTH, minClientWidth + frame.width());
    return QRect(rightEdge - COMPACT_OFFSET, outer.y(), width, client + frame.height());
}

int CompactMinClientWidth(int rightEdge, int expandWidth) {
    return rightEdge + expandWidth - 1;
}

QRect ExpandedOuter(const QRect& savedOuter, const QRect& tileAtSave, const QRect& tileNow) {
    return savedOuter.translated(tileNow.topLeft() - tileAtSave.topLeft());
}
