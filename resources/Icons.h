#pragma once
// The program's pictures, drawn in code: icons by resource id and the title animation frames.

#include <QIcon>
#include <QPixmap>

enum IconId {
    ICON_PROGRAM = 128,
    ICON_OPEN_BUTTON_CLOSED = 131,
    ICON_OPEN_BUTTON_OPEN = 132,
    ICON_PORT_CLOSED = 133,
    ICON_PORT_OPEN = 134,
    ICON_TOPMOST_ON = 135,
    ICON_TOPMOST_OFF = 136,
    ICON_PORT_PAUSED = 139,
    ICON_PORT_RECEIVING = 140,
};

// Null icon for an unknown id.
QIcon ProgramIcon(int id);

inline constexpr int TITLE_ANIM_FRAME_WIDTH = 32;
inline constexpr int TITLE_ANIM_FRAMES = 4;
// The animation strip: four 32-pixel frames side by side, 159 x 33 pixels, white transparent.
QPixmap TitleAnimationStrip();
// One frame of the strip as an icon.
QIcon TitleAnimationFrame(int frame);
