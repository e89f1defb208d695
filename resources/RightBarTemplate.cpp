// The right bar: a narrow strip of seven controls beside the receive view.
#include "resources/Templates.h"

namespace {
using K = ControlKind;
} // namespace

const DialogTemplate RIGHT_BAR_TEMPLATE = {
    130,
    "",
    21,
    108,
    8,
    DIALOG_CHILD,
    {
        {1030, K::PushButton, "Stop", 0, 0, 20, 17},
        {1016, K::CheckBox, "F", 0, 19, 15, 8},
        {1006, K::CheckBox, "H", 0, 29, 16, 9},
        {1004, K::PushButton, "Save", 0, 40, 20, 17},
        {1003, K::PushButton, "Clr", 0, 58, 20, 19},
        {1008, K::PushButton, ">>", 0, 78, 20, 14},
        {1031, K::PushButton, "^^", 0, 93, 20, 14},
    },
};
