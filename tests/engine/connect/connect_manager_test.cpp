// test-labels: unit concurrency
// The connect-manager module through the engine's real start-up: what it sets up for every connect
// manager at the start, and empties again at the stop.
#include "engine/connect/connect_manager.h"

#include <gtest/gtest.h>

#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/pipe_interface.h"
#include "engine/core/correct_manager.h"
#include "tests/engine/core/engine_env.h"

namespace {

class ConnectManagerModule : public kxm_test::EngineTest {};

TEST_F(ConnectManagerModule, StartAndStopWithTheEngine) {
    PIPE_FUNCTION_TABLE* common = pft_get_common_pipe_function_table();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    int ret = kxm_test::on_engine([&] {
        EXPECT_EQ(common->change_range, common_pipe_change_range_handler);
        EXPECT_EQ(common->get_dispatcher_range, common_pipe_get_dispatcher_range_handler);
        EXPECT_EQ(common->set_dispatcher_range, common_pipe_set_dispatcher_range_handler);
        EXPECT_EQ(cm_max_pipe_num(), 15u) << "settings loaded";
        EXPECT_NE(correct_manager_get_resource_interface()->get_type, nullptr) << "the core reaches the sources";
        return 0;
    });
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(common->change_range, nullptr);
    EXPECT_EQ(common->get_dispatcher_range, nullptr);
    EXPECT_EQ(cm_max_pipe_num(), 0u);
    EXPECT_EQ(correct_manager_get_resource_interface()->get_type, nullptr);
}

}  // namespace
