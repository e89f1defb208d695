/*
 * Works from the right edge inwards, using the new width, the controls' own widths and fixed gaps.
 */
#include "bottombar/BarLayout.h"

bool LayoutBottomBar(int width, int designedWidth, BarControls& c) {
    if (width < designedWidth - 3) {
        return false;
    }
    const int w = width;
    c.clear.x = w - c.clear.width - 3;
    c.send1.x = w - c.send1.width - 3;
    c.send2.x = w - c.send2.width - 3;
    const int r = c.send2.width + 3;
    c.choose.x = w - r - c.choose.width - 1;
    const int s = r + c.choose.width + 1;
    // Read before period.x is replaced, or the label would lose its distance from the edit.
    const int msOffset = c.ms.x - c.period.x;
    c.period.x = w - s;
    c.ms.x = c.period.x + msOffset;
    c.line1.width = w - c.line1.x - s - 2;
    c.line2.width = w - c.line2.x - s - 1;
    return true;
}
