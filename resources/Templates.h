#pragma once
// The windows' templates (FindDialogTemplate gives them by id).

#include "platform/DialogTemplate.h"

extern const DialogTemplate ABOUT_TEMPLATE; // 100
extern const DialogTemplate MAIN_TEMPLATE;  // 102
