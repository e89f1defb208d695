// The windows' templates: controls, ids, captions and places in dialog units. Each window's
// template may live in a file of its own; they are all listed in the registry at the end.
#include "resources/Templates.h"

#include <map>

namespace {
using K = ControlKind;
} // namespace

const DialogTemplate ABOUT_TEMPLATE = {
    100,
    "关于 Tarvo",
    170,
    62,
    9,
    DIALOG_CLOSE_BOX,
    {
        {2, K::Icon, "128", 14, 14, 21, 20},
        {1001, K::Label, "Tarvo，1.0 版", 42, 14, 114, 8},
        {1002, K::Label, "串口终端 · Linux", 42, 26, 114, 8},
        {1, K::DefaultButton, "确定", 113, 41, 50, 14},
    },
};

const DialogTemplate MAIN_TEMPLATE = {
    102,
    "Tarvo",
    315,
    202,
    8,
    DIALOG_RESIZABLE | DIALOG_MIN_MAX | DIALOG_CLOSE_BOX,
    {
        {1006, K::PushButton, "", 1, 0, 11, 12},
        {1005, K::PushButton, "", 12, 0, 13, 12},
        {1019, K::SunkenLabel, "R:0", 27, 0, 49, 11},
        {1020, K::SunkenLabel, "S:0", 77, 0, 41, 11},
        {1021, K::SunkenLabel, "None", 119, 0, 105, 11},
        {1008, K::PushButton, "Find:", 225, 0, 20, 11},
        {1022, K::SunkenLabel, "None", 245, 0, 70, 11},
        {1007, K::PushButton, "<v", 294, 26, 16, 12},
        {1000, K::Custom, "", 1, 11, 288, 191},
    },
};

const DialogTemplate* FindDialogTemplate(int id) {
    static const std::map<int, const DialogTemplate*> templates = {
        {ABOUT_TEMPLATE.id, &ABOUT_TEMPLATE},
        {MAIN_TEMPLATE.id, &MAIN_TEMPLATE},
        {BOTTOM_BAR_TEMPLATE.id, &BOTTOM_BAR_TEMPLATE},
        {RIGHT_BAR_TEMPLATE.id, &RIGHT_BAR_TEMPLATE},
        {SEND_MORE_TEMPLATE.id, &SEND_MORE_TEMPLATE},
    };
    const auto it = templates.find(id);
    return it == templates.end() ? nullptr : it->second;
}
