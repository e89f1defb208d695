#pragma once
// The windows' templates (FindDialogTemplate gives them by id).

#include "platform/window/DialogTemplate.h"

extern const DialogTemplate ABOUT_TEMPLATE;      // 100
extern const DialogTemplate MAIN_TEMPLATE;       // 102
extern const DialogTemplate BOTTOM_BAR_TEMPLATE; // 129
extern const DialogTemplate RIGHT_BAR_TEMPLATE;  // 130
extern const DialogTemplate SEND_MORE_TEMPLATE;  // 138
