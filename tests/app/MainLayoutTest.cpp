#include "app/MainLayout.h"

#include <gtest/gtest.h>

namespace {

TEST(MainLayout, PlacesHeaderViewAndBars) {
    MainLayoutInput in;
    in.client = QSize(600, 400);
    in.findButton = QRect(338, 0, 30, 18); // right edge (exclusive) at 368
    in.portLabelHeight = 18;
    in.rightBar = QSize(32, 175);
    in.bottomBar = QSize(590, 120);
    in.bottomBarVisible = true;
    MainLayout out = ComputeMainLayout(in);
    EXPECT_EQ(out.portLabel, QRect(369, 0, 231, 18));
    EXPECT_EQ(out.view, QRect(0, 19, 600 - 32 - 2, 400 - 120 - 19));
    EXPECT_EQ(out.rightBar, QRect(568, 19, 32, 175));
    EXPECT_EQ(out.bottomBar, QRect(0, 280, 600, 120));

    // A hidden bottom bar gives its height to the view but keeps its own place.
    in.bottomBarVisible = false;
    out = ComputeMainLayout(in);
    EXPECT_EQ(out.view.height(), 400 - 19);
    EXPECT_EQ(out.bottomBar, QRect(0, 280, 600, 120));

    // Without bars the view takes the width less the gap; nothing goes negative.
    in.rightBar = QSize();
    in.bottomBar = QSize();
    in.client = QSize(1, 10);
    out = ComputeMainLayout(in);
    EXPECT_EQ(out.view, QRect(0, 19, 0, 0));
    EXPECT_GE(out.portLabel.width(), 0);
}

} // namespace

namespace {

TEST(MainLayout, SendPanelDocksAtTheRightEdgeWithTheWindowsHeight) {
    EXPECT_EQ(SendPanelFirstPlace(QRect(40, 30, 500, 420), 150), QRect(540, 30, 150, 420));
    EXPECT_EQ(SendPanelFirstPlace(QRect(-10, 0, 100, 50), 0), QRect(90, 0, 0, 50));
}

} // namespace
