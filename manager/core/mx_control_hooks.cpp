// The control-side hook table: a plain copy, written before the manager thread starts.

#include "manager/core/mx_control_hooks.h"

namespace {

MX_CONTROL_HOOKS g_hooks{};

}  // namespace

void mx_set_control_hooks(const MX_CONTROL_HOOKS* hooks) {
    g_hooks = hooks != nullptr ? *hooks : MX_CONTROL_HOOKS{};
}

const MX_CONTROL_HOOKS* mx_control_hooks(void) {
    return &g_hooks;
}
