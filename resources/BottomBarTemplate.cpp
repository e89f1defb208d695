// The bottom bar, template 129: port choice and line settings, the command word, the view's
// font, colour, help and clear, the send panel button, and the two send lines.
#include "resources/Templates.h"

namespace {
using K = ControlKind;
} // namespace

const DialogTemplate BOTTOM_BAR_TEMPLATE = {
    129,
    "",
    315,
    68,
    8,
    DIALOG_CHILD,
    {
        // Port and line settings.
        {-1, K::GroupBox, "Uart Open", 1, 0, 62, 24},
        {1012, K::ComboBox, "", 4, 9, 41, 12},
        {1013, K::PushButton, "", 46, 8, 15, 14},
        {-1, K::GroupBox, "Uart Config", 65, 0, 249, 24},
        {-1, K::Label, "BitRate", 68, 11, 25, 8},
        {1007, K::ComboBox, "", 93, 9, 44, 12},
        {-1, K::Label, "DataBits", 140, 11, 28, 8},
        {1009, K::ComboBox, "", 168, 9, 23, 12},
        {-1, K::Label, "StopBits", 194, 11, 28, 8},
        {1010, K::ComboBox, "", 222, 9, 23, 12},
        {-1, K::Label, "Parity", 248, 11, 21, 8},
        {1011, K::ComboBox, "", 269, 9, 42, 12},
        // Command word, view and panel buttons.
        {-1, K::Label, "CMD", 3, 28, 16, 8},
        {1017, K::Edit, "", 19, 26, 56, 12, STYLE_AUTO_HSCROLL, 18},
        {1014, K::CheckBox, "Clear", 78, 27, 31, 10},
        {1015, K::CheckBox, "Expand", 110, 27, 37, 10},
        {1018, K::PushButton, "Font", 150, 26, 27, 12},
        {1019, K::PushButton, "Help?", 179, 26, 27, 12},
        {1033, K::PushButton, "BkColor", 208, 26, 33, 12},
        {1034, K::PushButton, "Send..", 243, 26, 30, 12},
        {1032, K::PushButton, "Clear", 286, 26, 26, 12},
        // Send line 1.
        {1025, K::CheckBox, "HexSend", 3, 41, 42, 10},
        {1030, K::CheckBox, "NewLine", 46, 41, 40, 10},
        {1031, K::CheckBox, "FileSend", 87, 41, 42, 10},
        {1020, K::Edit, "", 130, 40, 119, 12, STYLE_AUTO_HSCROLL, 250},
        {1026, K::PushButton, "......", 251, 40, 34, 12},
        {1027, K::PushButton, "Send", 286, 40, 26, 12},
        // Send line 2.
        {1022, K::CheckBox, "HexSend", 3, 55, 42, 10},
        {1023, K::CheckBox, "NewLine", 46, 55, 40, 10},
        {1024, K::CheckBox, "AutoSend", 87, 55, 42, 10},
        {1021, K::Edit, "", 130, 54, 120, 12, STYLE_AUTO_HSCROLL, 250},
        {1028, K::Edit, "", 251, 54, 24, 12, STYLE_AUTO_HSCROLL, 8},
        {1036, K::Label, "ms", 276, 56, 9, 8},
        {1029, K::PushButton, "Send", 286, 54, 26, 12},
    },
};
