#pragma once
// Where the bottom bar's right-hand controls go for a new bar width: the two Send buttons,
// "Clear" and "......" keep to the right edge, the period edit with its "ms" label stays in the
// column of "......", and the two send lines stretch up to that column. Pure arithmetic, pixels.

struct BarRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const BarRect&) const = default;
};

struct BarControls {
    BarRect clear;  // "Clear" 1032
    BarRect send1;  // "Send" 1027
    BarRect send2;  // "Send" 1029
    BarRect choose; // "......" 1026
    BarRect period; // period edit 1028
    BarRect ms;     // label "ms" 1036, kept beside the period edit
    BarRect line1;  // send line 1 (1020)
    BarRect line2;  // send line 2 (1021)
};

// False, with nothing changed, while width is less than designedWidth - 3: the bar never packs its
// controls tighter than designed.
bool LayoutBottomBar(int width, int designedWidth, BarControls& controls);
