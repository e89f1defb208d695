// The multi-string send panel: nineteen rows of hex box, string, description and send button,
// and the cycle line at the bottom.
#include "resources/Templates.h"

namespace {
using K = ControlKind;
// Style shared by the edit fields below; the cycle interval field adds STYLE_DISABLED, so it
// cannot be typed into when the panel first appears. The unnamed namespace keeps this name and K
// local to the file, which lets RightBarTemplate.cpp and Templates.cpp declare their own K without
// a clash at link time.
constexpr unsigned EDIT = STYLE_AUTO_HSCROLL;
} // namespace

// The rows repeat every 13 units: in row r both edits start at y = 11 + 13 * (r - 1), so row 19 is
// at 11 + 234 = 245. Boxes sit 2 units lower and buttons level with the edits, except in row 12
// (box 158, button 155). Ids do not follow the row number: string ids run 1017 to 1027 for rows 1
// to 11, then 1029, 1031, 1033, 1035, 1052, 1055, 1058, 1067. Look them up per row instead of
// computing them. Ids are unique only within one template; 1006 and 1030 also occur in the right
// bar.
const DialogTemplate SEND_MORE_TEMPLATE = {
    138,
    "SendMore...",
    211,
    274,
    8,
    DIALOG_TOOL | DIALOG_RESIZABLE | DIALOG_CLOSE_BOX,
    {
        {1153, K::Label, "Hex", 1, 1, 14, 8},
        {1154, K::Label, "String", 69, 1, 20, 8},
        {1155, K::Label, "Description", 146, 1, 36, 8},
        {1156, K::Label, "Send", 185, 1, 17, 8},
        // row 1
        {1006, K::CheckBox, "", 0, 13, 11, 10},
        {1017, K::Edit, "", 12, 11, 133, 12, EDIT, 250},
        {1062, K::Edit, "", 146, 11, 36, 12, EDIT, 30},
        {1037, K::PushButton, "1", 183, 11, 28, 12},
        // row 2
        {1007, K::CheckBox, "", 0, 26, 11, 10},
        {1018, K::Edit, "", 12, 24, 133, 12, EDIT, 250},
        {1063, K::Edit, "", 146, 24, 36, 12, EDIT, 30},
        {1038, K::PushButton, "2", 183, 24, 28, 12},
        // row 3
        {1008, K::CheckBox, "", 0, 39, 11, 10},
        {1019, K::Edit, "", 12, 37, 133, 12, EDIT, 250},
        {1064, K::Edit, "", 146, 37, 36, 12, EDIT, 30},
        {1039, K::PushButton, "3", 183, 37, 28, 12},
        // row 4
        {1009, K::CheckBox, "", 0, 52, 11, 10},
        {1020, K::Edit, "", 12, 50, 133, 12, EDIT, 250},
        {1065, K::Edit, "", 146, 50, 36, 12, EDIT, 30},
        {1040, K::PushButton, "4", 183, 50, 28, 12},
        // row 5
        {1010, K::CheckBox, "", 0, 65, 11, 10},
        {1021, K::Edit, "", 12, 63, 133, 12, EDIT, 250},
        {1081, K::Edit, "", 146, 63, 36, 12, EDIT, 30},
        {1041, K::PushButton, "5", 183, 63, 28, 12},
        // row 6
        {1011, K::CheckBox, "", 0, 78, 11, 10},
        {1022, K::Edit, "", 12, 76, 133, 12, EDIT, 250},
        {1082, K::Edit, "", 146, 76, 36, 12, EDIT, 30},
        {1042, K::PushButton, "6", 183, 76, 28, 12},
        // row 7
        {1012, K::CheckBox, "", 0, 91, 11, 10},
        {1023, K::Edit, "", 12, 89, 133, 12, EDIT, 250},
        {1083, K::Edit, "", 146, 89, 36, 12, EDIT, 30},
        {1043, K::PushButton, "7", 183, 89, 28, 12},
        // row 8
        {1013, K::CheckBox, "", 0, 104, 11, 10},
        {1024, K::Edit, "", 12, 102, 133, 12, EDIT, 250},
        {1084, K::Edit, "", 146, 102, 36, 12, EDIT, 30},
        {1044, K::PushButton, "8", 183, 102, 28, 12},
        // row 9
        {1014, K::CheckBox, "", 0, 117, 11, 10},
        {1025, K::Edit, "", 12, 115, 133, 12, EDIT, 250},
        {1085, K::Edit, "", 146, 115, 36, 12, EDIT, 30},
        {1096, K::PushButton, "9", 183, 115, 28, 12},
        // row 10
        {1015, K::CheckBox, "", 0, 130, 11, 10},
        {1026, K::Edit, "", 12, 128, 133, 12, EDIT, 250},
        {1086, K::Edit, "", 146, 128, 36, 12, EDIT, 30},
        {1045, K::PushButton, "10", 183, 128, 28, 12},
        // row 11
        {1016, K::CheckBox, "", 0, 143, 11, 10},
        {1027, K::Edit, "", 12, 141, 133, 12, EDIT, 250},
        {1087, K::Edit, "", 146, 141, 36, 12, EDIT, 30},
        {1046, K::PushButton, "11", 183, 141, 28, 12},
        // row 12
        {1028, K::CheckBox, "", 0, 158, 11, 10},
        {1029, K::Edit, "", 12, 154, 133, 12, EDIT, 250},
        {1088, K::Edit, "", 146, 154, 36, 12, EDIT, 30},
        {1047, K::PushButton, "12", 183, 155, 28, 12},
        // row 13
        {1094, K::CheckBox, "", 0, 169, 11, 10},
        {1031, K::Edit, "", 12, 167, 133, 12, EDIT, 250},
        {1089, K::Edit, "", 146, 167, 36, 12, EDIT, 30},
        {1048, K::PushButton, "13", 183, 167, 28, 12},
        // row 14
        {1078, K::CheckBox, "", 0, 182, 11, 10},
        {1033, K::Edit, "", 12, 180, 133, 12, EDIT, 250},
        {1090, K::Edit, "", 146, 180, 36, 12, EDIT, 30},
        {1049, K::PushButton, "14", 183, 180, 28, 12},
        // row 15
        {1030, K::CheckBox, "", 0, 195, 11, 10},
        {1035, K::Edit, "", 12, 193, 133, 12, EDIT, 250},
        {1091, K::Edit, "", 146, 193, 36, 12, EDIT, 30},
        {1050, K::PushButton, "15", 183, 193, 28, 12},
        // row 16
        {1032, K::CheckBox, "", 0, 208, 11, 10},
        {1052, K::Edit, "", 12, 206, 133, 12, EDIT, 250},
        {1092, K::Edit, "", 146, 206, 36, 12, EDIT, 30},
        {1051, K::PushButton, "16", 183, 206, 28, 12},
        // row 17
        {1034, K::CheckBox, "", 0, 221, 11, 10},
        {1055, K::Edit, "", 12, 219, 133, 12, EDIT, 250},
        {1093, K::Edit, "", 146, 219, 36, 12, EDIT, 30},
        {1053, K::PushButton, "17", 183, 219, 28, 12},
        // row 18
        {1036, K::CheckBox, "", 0, 234, 11, 10},
        {1058, K::Edit, "", 12, 232, 133, 12, EDIT, 250},
        {1097, K::Edit, "", 146, 232, 36, 12, EDIT, 30},
        {1056, K::PushButton, "18", 183, 232, 28, 12},
        // row 19
        {1054, K::CheckBox, "", 0, 247, 11, 10},
        {1067, K::Edit, "", 12, 245, 133, 12, EDIT, 250},
        {1098, K::Edit, "", 146, 245, 36, 12, EDIT, 30},
        {1080, K::PushButton, "19", 183, 245, 28, 12},
        {1060, K::CheckBox, "Cycle Send", 0, 261, 47, 10},
        {1061, K::Edit, "", 49, 259, 34, 12, EDIT | STYLE_DISABLED, 8},
        {-1, K::Label, "ms", 85, 263, 10, 8},
        {1159, K::Label, "CycleNum:", 99, 263, 35, 8},
        {1157, K::Label, "", 135, 259, 20, 12},
        {1152, K::PushButton, "Clear All", 158, 259, 53, 12},
    },
};
