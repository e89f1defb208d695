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

TEST(MainLayout, CompactTileAndBack) {
    const int barWidth = 32;
    // Outer rectangle spanning x 100 to 700.
    const QRect outer(100, 50, 600, 400);
    for (int os : {7, 4}) {
        const QRect tile = CompactOuter(outer, barWidth, os, QSize(0, 0));
        EXPECT_EQ(tile, QRect(568, 50, barWidth + 17, os > 4 ? 25 : 22));
        EXPECT_LE(tile.height(), LEAVE_COMPACT_HEIGHT); // the tile does not leave compact by itself
        // Back where it was, frame included; a moved tile takes the window along.
        EXPECT_EQ(ExpandedOuter(outer, tile, tile), outer);
        EXPECT_EQ(ExpandedOuter(outer, tile, tile.translated(-30, 40)), QRect(70, 90, 600, 400));
    }
    // A window frame adds its height to the tile's client height.
    EXPECT_EQ(CompactOuter(outer, barWidth, 7, QSize(0, 31)).height(), 56);
    // Wider where the header's first buttons and "<v" need more, frame included; the left edge
    // stays.
    const int minClient = CompactMinClientWidth(44, 28);
    EXPECT_EQ(minClient, 71);
    EXPECT_EQ(CompactOuter(outer, barWidth, 7, QSize(2, 25), minClient), QRect(568, 50, 73, 50));
    EXPECT_EQ(CompactOuter(outer, 80, 7, QSize(2, 25), minClient).width(), 97);

    // The tile's layout: "<v" right of those buttons, 1 pixel beyond the top right corner; no
    // room for the view.
    MainLayoutInput in;
    in.client = QSize(minClient, 25);
    in.findButton = QRect(338, 0, 30, 18);
    in.portLabelHeight = 18;
    in.rightBar = QSize(barWidth, 175);
    in.bottomBar = QSize(590, 120);
    in.bottomBarVisible = true;
    in.compact = true;
    in.expandButton = QSize(28, 20);
    const MainLayout out = ComputeMainLayout(in);
    EXPECT_EQ(out.expandButton, QRect(44, -1, 28, 20));
    EXPECT_EQ(out.view.height(), 0);
}

} // namespace

namespace {

TEST(MainLayout, SendPanelDocksAtTheRightEdgeWithTheWindowsHeight) {
    EXPECT_EQ(SendPanelFirstPlace(QRect(40, 30, 500, 420), QSize(150, 400)),
              QRect(540, 30, 150, 420));
    EXPECT_EQ(SendPanelFirstPlace(QRect(-10, 0, 100, 50), QSize(0, 0)), QRect(90, 0, 0, 50));
    // Never shorter than the panel's own design.
    EXPECT_EQ(SendPanelFirstPlace(QRect(40, 30, 500, 420), QSize(150, 450)),
              QRect(540, 30, 150, 450));
}

} // namespace

namespace {

TEST(MainLayout, ThePlotOpensBesideTheMainWindowWhereItFits) {
    const QRect screen(0, 0, 1600, 1000);
    struct Case {
        QRect main;
        QSize plot;
        QRect room;
        QRect place;
    };
    const Case cases[] = {
        {QRect(500, 200, 400, 400), QSize(600, 400), screen, QRect(908, 200, 600, 400)},
        // No room on the right: on the left.
        {QRect(900, 200, 500, 400), QSize(600, 400), screen, QRect(292, 200, 600, 400)},
        // Room on neither side: narrowed to the wider one.
        {QRect(515, 193, 552, 400), QSize(750, 380), screen, QRect(1075, 193, 525, 380)},
        // Too narrow to be narrowed: at the screen's edge on the wider side.
        {QRect(100, 0, 1300, 900), QSize(600, 400), screen, QRect(1000, 0, 600, 400)},
        {QRect(200, 0, 1350, 900), QSize(600, 400), screen, QRect(0, 0, 600, 400)},
        // Low on the screen: raised to show whole.
        {QRect(100, 800, 400, 150), QSize(600, 400), screen, QRect(508, 600, 600, 400)},
        // A second screen, and a plot larger than nine tenths of it.
        {QRect(1700, 100, 400, 300), QSize(600, 400), QRect(1600, 0, 1280, 1024),
         QRect(2108, 100, 600, 400)},
        {QRect(0, 0, 100, 100), QSize(2000, 1500), screen, QRect(108, 0, 1440, 900)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlotFirstPlace(c.main, c.plot, 400, c.room), c.place)
            << c.main.x() << "," << c.main.y();
    }
}

TEST(MainLayout, AtTheMinimumSizeTheBarsAndTheHeaderStayWholeAndApart) {
    MainLayoutInput in;
    in.findButton = QRect(338, 0, 30, 18);
    in.portLabelHeight = 18;
    in.headerRight = 480;
    in.rightBar = QSize(37, 176);
    struct Case {
        QSize bottomBar;
        bool bottomBarVisible;
        QSize minimum;
    };
    const Case cases[] = {
        {QSize(551, 111), true, QSize(551, 19 + 176 + 111)},
        {QSize(551, 111), false, QSize(480, 19 + 176)},      // a hidden bar takes no room
        {QSize(300, 111), true, QSize(480, 19 + 176 + 111)}, // the header is the wider
    };
    for (const Case& c : cases) {
        in.bottomBar = c.bottomBar;
        in.bottomBarVisible = c.bottomBarVisible;
        const QSize minimum = MainMinimumClient(in);
        EXPECT_EQ(minimum, c.minimum);
        in.client = minimum;
        const MainLayout out = ComputeMainLayout(in);
        const QRect client(QPoint(0, 0), minimum);
        EXPECT_TRUE(client.contains(out.rightBar));
        EXPECT_GE(out.rightBar.top(), HEADER_HEIGHT);
        EXPECT_GE(out.portLabel.right() + 1, in.headerRight);
        if (c.bottomBarVisible) {
            EXPECT_TRUE(client.contains(out.bottomBar));
            EXPECT_GE(out.bottomBar.width(), c.bottomBar.width());
            EXPECT_FALSE(out.rightBar.intersects(out.bottomBar));
        }
    }
}

} // namespace
