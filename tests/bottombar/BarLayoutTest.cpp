/*
 * Runs LayoutBottomBar on a fresh copy of the designed rectangles, which it rewrites in place, at
 * a wider width and on both sides of the narrowest accepted one.
 */
#include "bottombar/BarLayout.h"

#include <gtest/gtest.h>

namespace {

BarControls Designed() {
    BarControls c;
    c.clear = {429, 39, 39, 18};
    c.send1 = {429, 60, 39, 18};
    c.send2 = {429, 81, 39, 18};
    c.choose = {376, 60, 51, 18};
    c.period = {376, 81, 36, 18};
    c.ms = {414, 84, 13, 12};
    c.line1 = {181, 60, 192, 18};
    c.line2 = {181, 81, 194, 18};
    return c;
}

TEST(BarLayout, WideningKeepsTheRightColumnsAtTheEdge) {
    BarControls c = Designed();
    ASSERT_TRUE(LayoutBottomBar(672, 472, c));
    EXPECT_EQ(c.clear, (BarRect{672 - 39 - 3, 39, 39, 18}));
    EXPECT_EQ(c.send1.x, 630);
    EXPECT_EQ(c.send2.x, 630);
    const int r = 39 + 3;
    EXPECT_EQ(c.choose.x, 672 - r - 51 - 1);
    // Distance from the right edge to where choose and period start: 42 + 51 + 1 = 94, so x is
    // 578.
    const int s = r + 51 + 1;
    EXPECT_EQ(c.period, (BarRect{672 - s, 81, 36, 18}));
    EXPECT_EQ(c.ms.x, 672 - s + 38); // beside the period edit, as designed
    // The lines stay at x 181 and absorb the extra width: line1 ends at 576, line2 at 577, just
    // short of 578.
    EXPECT_EQ(c.line1, (BarRect{181, 60, 672 - 181 - s - 2, 18}));
    EXPECT_EQ(c.line2, (BarRect{181, 81, 672 - 181 - s - 1, 18}));
}

TEST(BarLayout, NeverPacksTighterThanDesigned) {
    BarControls c = Designed();
    EXPECT_FALSE(LayoutBottomBar(468, 472, c));
    // A refused width leaves the rectangles untouched, so c is still as designed for the next
    // call.
    EXPECT_EQ(c.send1, Designed().send1);
    EXPECT_EQ(c.line2, Designed().line2);
    EXPECT_TRUE(LayoutBottomBar(469, 472, c)); // three pixels of slack are allowed
    EXPECT_EQ(c.send1.x, 469 - 39 - 3);
}

} // namespace
