#pragma once
// Where the main window puts its parts for a client size: the header row, the receive view, the
// right bar and the bottom bar. Pure arithmetic, in pixels.

#include <QRect>
#include <QSize>

inline constexpr int HEADER_HEIGHT = 19;
inline constexpr int VIEW_TO_BAR_GAP = 2;

struct MainLayoutInput {
    QSize client;
    QRect findButton;    // "Find:" in client coordinates
    int portLabelHeight; // label 1022
    QSize rightBar;      // outer size, empty while there is none
    QSize bottomBar;     // outer size, empty while there is none
    bool bottomBarVisible;
};

struct MainLayout {
    QRect portLabel;
    QRect view;
    QRect rightBar;
    QRect bottomBar;
};

MainLayout ComputeMainLayout(const MainLayoutInput& in);

// The send panel's place on its first show: left edge at the main window's right edge, top at its
// top, its own width and the main window's outer height. Screen coordinates.
QRect SendPanelFirstPlace(const QRect& mainOuter, int panelWidth);
