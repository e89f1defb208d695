#include "app/MainLayout.h"

#include <algorithm>

MainLayout ComputeMainLayout(const MainLayoutInput& in) {
    const int width = in.client.width();
    const int height = in.client.height();
    MainLayout out;
    const int labelLeft = in.findButton.right() + 1 + 1;
    out.portLabel =
        QRect(labelLeft, in.findButton.top(), std::max(0, width - labelLeft), in.portLabelHeight);
    const int bottom = height - (in.bottomBarVisible ? in.bottomBar.height() : 0);
    out.view = QRect(0, HEADER_HEIGHT, std::max(0, width - in.rightBar.width() - VIEW_TO_BAR_GAP),
                     std::max(0, bottom - HEADER_HEIGHT));
    out.rightBar = QRect(QPoint(width - in.rightBar.width(), HEADER_HEIGHT), in.rightBar);
    out.bottomBar = QRect(0, height - in.bottomBar.height(), width, in.bottomBar.height());
    return out;
}

QRect SendPanelFirstPlace(const QRect& mainOuter, int panelWidth) {
    return QRect(mainOuter.right() + 1, mainOuter.top(), panelWidth, mainOuter.height());
}
