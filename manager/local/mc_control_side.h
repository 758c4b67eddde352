// The control side as the manager core sees it: the hook table (mx_control_hooks.h) that a program
// installs before kxm_init so that the manager thread starts and stops the local command port
// (and, as they come, the cloud clients) with itself.
#pragma once

#include "manager/core/mx_control_hooks.h"

// The table with every hook the control side has; the rest stay empty.
const MX_CONTROL_HOOKS* mc_control_side_hooks(void);
