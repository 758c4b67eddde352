// test-labels: integration
// The upload policy in an engine started through its real start-up: a table of the enable flag,
// charging, battery level, a negative lowest level, a task held and only-while-downloading, with
// the allowed flag, the PING and LOGOUT the ping server (ptlsim) gets on the transitions, the
// upload limit read back from the limiter (10 KB/s plus bonuses, never above the user's) and the
// download limit left as set.
#include "engine/p2p/upload_control.h"

#include <gtest/gtest.h>

#include <string>

#include "async/speed_limiter.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/engine_api_service.h"
#include "platform/os_init.h"
#include "tests/support/engine_env.h"
#include "tests/support/ptlsim.h"

namespace {

using namespace kxm_test;

struct Case {
    const char* what;
    int enable;
    int charging;
    int level;
    int lower_limit;  // 0: the default
    int task_held;
    int only_while_downloading;
    int user_upload_kb;  // 0: none set
    int allowed;
    u32 upload_kb;
};

class UploadControlTest : public EngineTest {
protected:
    static void SetUpTestSuite() { sim_ = new PtlSim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static size_t sent(const char* name) { return sim_->datagrams("ping", name).size(); }
    inline static PtlSim* sim_ = nullptr;

    void TearDown() override {
        yb_set_charge_status(0);
        yb_set_now_charge(0);
        EngineTest::TearDown();
    }
};

TEST_F(UploadControlTest, PolicyTable) {
    ASSERT_TRUE(sim_->ok());
    // Bonuses: 5 while charging, 7 while downloading.
    const Case cases[] = {
        {"defaults: off, 10 KB/s", 0, 0, 0, 0, 0, 0, 0, 0, 10},
        {"enabled, level 0 below the default 10", 1, 0, 0, 0, 0, 0, 0, 0, 10},
        {"enabled, level 10", 1, 0, 10, 0, 0, 0, 0, 1, 10},
        {"enabled, charging at level 0", 1, 1, 0, 0, 0, 0, 0, 1, 15},
        {"enabled, negative lowest level", 1, 0, 0, -1, 0, 0, 0, 1, 10},
        {"a task held adds its bonus", 1, 1, 0, -1, 1, 0, 0, 1, 22},
        {"only while downloading, no task", 1, 0, 0, -1, 0, 1, 0, 0, 10},
        {"only while downloading, a task", 1, 0, 0, -1, 1, 1, 0, 1, 17},
        {"the user's lower limit holds", 1, 1, 0, -1, 1, 0, 12, 1, 12},
        {"the user's higher limit is not reached", 1, 1, 0, -1, 1, 0, 100, 1, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cfg = "upload_manager.enable_upload_embed_quillon=" + std::to_string(c.enable) + "\n" +
                          "upload_manager.speed_limit_in_charge=5\nupload_manager.speed_limit_in_download=7\n" +
                          "upload_manager.enable_upload_when_download=" + std::to_string(c.only_while_downloading) +
                          "\nupload_manager.rc_list_file_path=" + dir_.path() + "/\n" + sim_->settings_text();
        if (c.lower_limit != 0) cfg += "upload_manager.lower_limit_charge=" + std::to_string(c.lower_limit) + "\n";
        if (c.user_upload_kb != 0) cfg += "system.upload_limit_speed=" + std::to_string(c.user_upload_kb) + "\n";
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), cfg));
        yb_set_charge_status(static_cast<uintptr_t>(c.charging));
        yb_set_now_charge(static_cast<uintptr_t>(c.level));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        ASSERT_EQ(kx_set_limit_speed(300, c.user_upload_kb != 0 ? c.user_upload_kb : -1), SUCCESS);
        u32 id = 0;
        if (c.task_held) {
            ASSERT_EQ(create_test_task(&id), SUCCESS);
        }
        // The policy's own 5-s round may have run already; then its PING went before this round.
        const int was_allowed = on_engine([] { return ulc_enable_upload(); });
        ASSERT_TRUE(sim_->clear());
        const auto round = [] {
            return on_engine([] {
                ulc_handle_timeout();
                return ulc_enable_upload();
            });
        };
        EXPECT_EQ(round(), c.allowed);
        EXPECT_EQ(on_engine([] { return ptl_is_ping_running(); }), c.allowed);
        if (c.allowed == 1 && was_allowed == 0) {
            EXPECT_TRUE(sim_->wait("ping", "ping", 1));
        }
        EXPECT_EQ(round(), c.allowed) << "a second round of the same state";
        u32 download_kb = 0;
        u32 upload_kb = 0;
        ASSERT_EQ(kx_get_limit_speed(&download_kb, &upload_kb), SUCCESS);
        EXPECT_EQ(upload_kb, c.upload_kb);
        EXPECT_EQ(download_kb, 300u);
        if (c.allowed == 1 && c.charging == 1 && c.lower_limit == 0) {
            // Unplugged at level 0: upload turns off and the ping stops.
            yb_set_charge_status(0);
            EXPECT_EQ(on_engine([] {
                          ulc_handle_timeout();
                          return ulc_enable_upload() * 10 + ptl_is_ping_running();
                      }),
                      0);
            EXPECT_TRUE(sim_->wait("ping", "logout", 1));
            EXPECT_EQ(sent("logout"), 1u);
            // The datagrams of one socket arrive in order: a PING of the second round would be in.
            if (was_allowed == 0) {
                EXPECT_EQ(sent("ping"), 1u) << "one PING for the turn-on only";
            }
        }
        if (c.allowed == 0) {
            EXPECT_EQ(sent("ping") + sent("logout"), 0u) << "nothing while upload stays off";
        }
        if (c.task_held) task_call(tm_delete_task, id);
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

}  // namespace
