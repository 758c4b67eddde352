// test-labels: unit concurrency
// The resource-query module in the engine's own start-up: its settings (every hub on the box
// itself unless the settings say otherwise), one device per hub kind, and start/stop cycles that
// leave nothing behind.
#include "engine/hub/res_query.h"

#include <gtest/gtest.h>

#include <string>

#include "hub_engine_env.h"

namespace {

using namespace kxm_test;

class ResQuery : public HubEngineTest {};

TEST_F(ResQuery, StartedByTheEngineWithHubsOnTheBox) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        on_engine([] {
            const RES_QUERY_SETTING* setting = get_res_query_setting();
            for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
                const bool served = kind != 6 && kind != 7 && kind != 8 && kind != 11;
                if (!served) {
                    EXPECT_EQ(res_query_get_device(kind), nullptr) << kind;
                    continue;
                }
                if (kind == HUB_KIND_DPHUB_NODE) continue;  // nodes come from DPHub answers
                EXPECT_NE(res_query_get_device(kind), nullptr) << kind;
                EXPECT_STREQ(setting->hub[kind].host, "127.0.0.1") << kind;
                EXPECT_EQ(setting->hub[kind].port, kind == HUB_KIND_EMULE_TRACKER ? 8000u : 80u) << kind;
            }
            EXPECT_EQ(setting->cmd_retry_times, 3u);
            return 0;
        });
        EXPECT_EQ(kx_uninit(), SUCCESS);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    }
    // The defaults were added to the settings file at the stop.
    const std::string saved = read_file_text(dir_.file("download.cfg"));
    for (const char* line : {"res_query_setting.shub_addr=127.0.0.1\n", "res_query_setting.emule_tracker_port=8000\n",
                             "res_query_setting.dphub_root_addr=127.0.0.1\n", "res_query_setting.cmd_retry_times=3\n",
                             "res_query_setting.cdn_manager_port=80\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
}

TEST_F(ResQuery, SettingsFromTheFile) {
    ASSERT_TRUE(write_file(dir_.file("download.cfg"), "res_query_setting.vip_hub_addr=" + std::string(80, 'h') +
                                                          "\nres_query_setting.vip_hub_port=8080\n"
                                                          "res_query_setting.cmd_retry_times=0\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    on_engine([] {
        const RES_QUERY_SETTING* setting = get_res_query_setting();
        EXPECT_EQ(std::string(setting->hub[HUB_KIND_VIP_HUB].host), std::string(63, 'h')) << "at most 63 characters";
        EXPECT_EQ(setting->hub[HUB_KIND_VIP_HUB].port, 8080u);
        EXPECT_EQ(setting->cmd_retry_times, 0u);
        return 0;
    });
}

}  // namespace
