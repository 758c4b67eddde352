// Linked into every test program: an engine a test starts binds its eMule sockets to 127.0.0.1 and
// its peer transport ports at ports the system picks, so that tests running side by side never
// contend for the fixed 4661, 4662, 1080 and 3027 (nor, for eMule, listen beyond loopback). A test of the real defaults clears the stand-ins
// (settings_set_defaults_for_test(nullptr, 0)); a setting in the test's own file wins anyway.
#include <gtest/gtest.h>

#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

class EngineTestDefaults : public ::testing::Environment {
public:
    void SetUp() override { kxm_test::use_loopback_engine_defaults(); }
};

::testing::Environment* const kEngineTestDefaults = ::testing::AddGlobalTestEnvironment(new EngineTestDefaults);

}  // namespace
