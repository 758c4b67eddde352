// Built-in defaults that every test process replaces: the peer transport layer binds ports the
// system chooses, so that engines of tests running side by side (or of other programs on the
// machine) never meet on its fixed 1080 and 3027. A test that wants fixed ports writes them into
// its download.cfg. Linked as an object into every test binary; installed before main runs.
#include "platform/settings.h"

namespace {

const SETTINGS_ITEM kTestDefaults[] = {
    {"ptl_setting.tcp_port", "0"},
    {"ptl_setting.udp_port", "0"},
};

[[maybe_unused]] const bool kInstalled = (settings_set_default_overrides_for_test(kTestDefaults, 2), true);

}  // namespace
