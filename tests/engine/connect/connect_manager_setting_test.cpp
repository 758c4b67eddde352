// test-labels: unit concurrency
// The connect-manager settings loaded by the engine's real start-up from a fixture download.cfg:
// built-in defaults, the clamps of the filter floors, both run-time writers, and the zeroed record
// after the engine stop.
#include "engine/connect/connect_manager_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine_env.h"

namespace {

struct Accessor {
    const char* key;
    u32 (*read)(void);
    u32 default_value;
};

// Keys are written as in download.cfg without the connect_manager prefix, and the spelling
// matters, since value_of compares them exactly. The defaults already respect the clamps: the
// floor 5 is a third of 15, and 15 filter pipes lie below 64 / 3 = 21. cdn_res_num has no row
// because it is not kept in the record and so does not belong in the check for zero after the
// stop.
const Accessor kAccessors[] = {
    {"max_pipe_num", cm_max_pipe_num, 15},
    {"max_server_pipe_num", cm_max_server_pipe_num, 15},
    {"max_peer_pipe_num", cm_max_peer_pipe_num, 15},
    {"max_pipe_num_each_server", cm_max_pipe_num_each_server, 5},
    {"max_connecting_num", cm_max_connecting_pipe_num, 15},
    {"max_connecting_server_pipe_num", cm_max_connecting_server_pipe_num, 15},
    {"max_connecting_peer_pipe_num", cm_max_connecting_peer_pipe_num, 15},
    {"max_res_retry_times", cm_max_res_retry_times, 3},
    {"retry_res_init_score", cm_retry_res_init_score, 2000},
    {"retry_res_score_ratio", cm_retry_res_score_ratio, 2048},
    {"max_orgin_res_retry_times", cm_max_orgin_res_retry_times, 10},
    {"status_idle_ticks", cm_status_idle_ticks, 60},
    {"enable_peer_download", cm_is_enable_peer_download, 1},
    {"enable_server_download", cm_is_enable_server_download, 1},
    {"enable_http_download", cm_is_enable_http_download, 1},
    {"enable_ftp_download", cm_is_enable_ftp_download, 1},
    {"enable_p2p_download", cm_is_enable_p2p_download, 1},
    {"enable_bt_download", cm_is_enable_bt_download, 1},
    {"enable_p2p_tcp", cm_is_enable_p2p_tcp, 1},
    {"enable_p2p_same_nat", cm_is_enable_p2p_same_nat, 1},
    {"enable_p2p_tcp_broker", cm_is_enable_p2p_tcp_broker, 1},
    {"enable_p2p_udp_broker", cm_is_enable_p2p_udp_broker, 1},
    {"enable_p2p_udt", cm_is_enable_p2p_udt, 1},
    {"enable_p2p_punch_hole", cm_is_enable_punch_hole, 1},
    {"is_only_using_origin_server", cm_is_only_using_origin_server, 0},
    {"clear_hash_map_speed_ratio", cm_clear_hash_map_speed_ratio, 4},
    {"clear_hash_map_ticks", cm_clear_hash_map_ticks, 10},
    {"discard_res_use_limit", cm_discard_res_use_limit, 10},
    {"discard_res_max_use_num", cm_discard_res_max_use_num, 3},
    {"filt_max_speed", cm_filt_max_speed, 10240},
    {"filt_speed", cm_filt_speed, 40960},
    {"filt_max_speed_time", cm_filt_max_speed_time, 3},
    {"pipe_speed_test_time", cm_pipe_speed_test_time, 6000},
    {"pipe_retry_interval", cm_pipe_retry_interval_time, 2},
    {"task_speed_filter_ratio", cm_task_speed_filter_ratio, 80},
    {"pipe_low_speed_filter", cm_pipe_low_speed_filter, 4096},
    {"pipes_num_low_limit", cm_pipes_num_low_limit, 5},
    {"need_idle_server_res_num", cm_need_idle_server_res_num, 25},
    {"need_idle_peer_res_num", cm_need_idle_peer_res_num, 25},
    {"need_retry_peer_res_num", cm_need_retry_peer_res_num, 50},
    {"refuse_more_res_speed_limit", cm_refuse_more_res_speed_limit, 2097152},
    {"global_normal_speed_ratio", cm_global_normal_speed_ratio, 20},
    {"global_task_test_time", cm_global_task_test_time, 60000},
    {"global_dispatch_period", cm_global_dispatch_period, 4},
    {"global_max_pipe_num", cm_global_max_pipe_num, 64},
    {"global_test_speed_pipe_num", cm_global_test_speed_pipe_num, 5},
    {"global_max_filter_pipe_num", cm_global_max_filter_pipe_num, 15},
    {"global_pipes_num_low_limit", cm_global_pipes_num_low_limit, 2},
    {"global_max_connecting_pipe_num", cm_global_max_connecting_pipe_num, 10},
    {"is_use_global_strategy", cm_is_use_global_strategy, 1},
    {"choke_res_level_standard", cm_choke_res_level_standard, 8},
    {"choke_res_time_span", cm_choke_res_time_span, 20000},
    {"choke_res_speed_span", cm_choke_res_speed_span, 10240},
    {"max_res_num", cm_max_res_num, 400},
    {"min_res_num", cm_min_res_num, 20},
    {"excellent_choke_res_speed", cm_excellent_choke_res_speed, 30720},
    {"magnet_max_pipe_num", cm_magnet_max_pipe_num, 3},
    {"is_slow_speed_core", cm_is_slow_speed_core, 0},
    {"max_idle_core_ticks", cm_max_idle_core_ticks, 180},
};

class ConnectSettings : public kxm_test::EngineTest {
protected:
    // Starts the engine over a download.cfg holding these connect_manager lines.
    void start(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += "connect_manager." + line + "\n";
        // The file has to be in place before kx_init, because the settings are loaded during
        // start-up.
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), text));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    // A reader's value, read on the engine thread that owns the record.
    static u32 read(u32 (*reader)(void)) {
        u32 value = 0;
        kxm_test::on_engine([&] {
            // The value leaves through the captured variable, as the lambda's own result is only a
            // status. This relies on on_engine returning after the lambda has run.
            value = reader();
            return 0;
        });
        return value;
    }
    u32 value_of(const char* key) {
        for (const Accessor& a : kAccessors)
            if (std::string(a.key) == key) return read(a.read);
        // A mistyped key is reported as a failure and does not pass quietly as 0, which would look
        // like a switched-off flag.
        ADD_FAILURE() << "no reader for " << key;
        return 0;
    }
    // Reads the text kept in the settings store, not the record. Comparing it with value_of shows
    // whether a change was stored or only applied in memory.
    std::string stored(const char* key) {
        char value[64] = "";
        kxm_test::on_engine([&] {
            return settings_find_str_item((std::string("connect_manager.") + key).c_str(), value, sizeof value);
        });
        return value;
    }
};

TEST_F(ConnectSettings, DefaultsThenZeroAfterStop) {
    start({});
    for (const Accessor& a : kAccessors) EXPECT_EQ(read(a.read), a.default_value) << a.key;
    EXPECT_EQ(read(cm_get_settings_max_pipe), 15u);
    EXPECT_EQ(read(cm_cdn_res_num), 6u);
    // The configuration was empty, so this entry can only have been put into the store by the
    // loading itself.
    EXPECT_EQ(stored("min_res_num"), "20") << "a missing key joins the store with its default";
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // The engine thread has ended: the record is read here.
    for (const Accessor& a : kAccessors) EXPECT_EQ(a.read(), 0u) << a.key << " after the stop";
}

TEST_F(ConnectSettings, LoadedValuesAndClamps) {
    struct Case {
        std::vector<std::string> lines;
        const char* key;
        u32 expected;
        const char* why;
    };
    // The clamps divide as integers: with max_pipe_num 12 the floor 9 becomes 12 / 3 = 4, with
    // max_connecting_num 6 it becomes 6 / 3 = 2, and with 30 global pipes the default 15 becomes
    // 10. Each row changes only what its own clamp needs, so the other limits stay at defaults
    // that do not interfere.
    const Case cases[] = {
        {{"pipes_num_low_limit=9", "max_pipe_num=12"}, "pipes_num_low_limit", 4, "at most a third of max_pipe_num"},
        {{"pipes_num_low_limit=9", "max_connecting_num=6"}, "pipes_num_low_limit", 2,
         "at most a third of max_connecting_num"},
        {{"pipes_num_low_limit=3"}, "pipes_num_low_limit", 3, "a floor below both thirds stays"},
        {{"global_max_pipe_num=30"}, "global_max_filter_pipe_num", 10, "at most a third of the global pipes"},
        {{"global_max_pipe_num=30"}, "global_max_pipe_num", 30, "the limit itself as loaded"},
        {{"global_max_filter_pipe_num=4"}, "global_max_filter_pipe_num", 4, "below the third: kept"},
        {{"enable_bt_download=0"}, "enable_bt_download", 0, "a flag switched off"},
        {{"is_slow_speed_core=7"}, "is_slow_speed_core", 1, "a flag reads 0 or 1"},
    };
    // Each case needs an engine run of its own, as the lines take effect only when the engine
    // starts. The stop has to come before the next start.
    for (const Case& c : cases) {
        start(c.lines);
        EXPECT_EQ(value_of(c.key), c.expected) << c.why;
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

TEST_F(ConnectSettings, CdnResourceCountIsReadAtEveryCall) {
    start({"cdn_res_num=3"});
    EXPECT_EQ(read(cm_cdn_res_num), 3u);
    // The new value is written to the store alone, with no restart and no connect-manager writer
    // involved, and the reader still sees 9.
    kxm_test::on_engine([] { return settings_set_int_item("connect_manager.cdn_res_num", 9); });
    EXPECT_EQ(read(cm_cdn_res_num), 9u) << "not kept in the record";
}

// The even split of the global layer: six limits, the floor a third of the share at most, nothing
// stored.
TEST_F(ConnectSettings, NormalDispatchPipeSplitsWithoutStoring) {
    start({});
    kxm_test::on_engine([] { return cm_set_normal_dispatch_pipe(21); });
    for (const char* key : {"max_pipe_num", "max_server_pipe_num", "max_peer_pipe_num", "max_connecting_num",
                            "max_connecting_server_pipe_num", "max_connecting_peer_pipe_num"})
        EXPECT_EQ(value_of(key), 21u) << key;
    EXPECT_EQ(value_of("pipes_num_low_limit"), 5u) << "min(5, 21 / 3)";
    // The share goes from 21 to 12 and back. If the floor were clamped from its last value, the 4
    // reached here would stick, since min(4, 21 / 3) is 4. Getting 5 back shows that each call
    // starts from the loaded floor.
    kxm_test::on_engine([] { return cm_set_normal_dispatch_pipe(12); });
    EXPECT_EQ(value_of("pipes_num_low_limit"), 4u) << "min(5, 12 / 3)";
    kxm_test::on_engine([] { return cm_set_normal_dispatch_pipe(21); });
    EXPECT_EQ(value_of("pipes_num_low_limit"), 5u) << "the floor comes back from the loaded value";
    // The record holds 21 at this point, so the 15 found here shows that the split changes the
    // record only.
    EXPECT_EQ(stored("max_pipe_num"), "15") << "the settings store keeps what was loaded";
    EXPECT_EQ(stored("max_connecting_num"), "15");
}

// The per-task limit set from outside: three limits, stored, the floor clamped again.
TEST_F(ConnectSettings, SettingsMaxPipeStoresThreeLimits) {
    start({});
    EXPECT_EQ(kxm_test::on_engine([] { return cm_set_settings_max_pipe(21); }), 0);
    for (const char* key : {"max_pipe_num", "max_server_pipe_num", "max_peer_pipe_num"}) {
        EXPECT_EQ(value_of(key), 21u) << key;
        EXPECT_EQ(stored(key), "21") << key;
    }
    // This is the difference from the even split, which moves the connecting limits as well.
    // Because they stay at 15, their third still takes part in the clamp below.
    EXPECT_EQ(value_of("max_connecting_num"), 15u) << "the connecting limits stay";
    EXPECT_EQ(read(cm_get_settings_max_pipe), 21u);
    EXPECT_EQ(value_of("pipes_num_low_limit"), 5u) << "min(5, 21 / 3, 15 / 3)";
    kxm_test::on_engine([] { return cm_set_settings_max_pipe(6); });
    EXPECT_EQ(value_of("pipes_num_low_limit"), 2u) << "min(5, 6 / 3)";
    // The engine is stopped before the file is read, so that the settings have been written out by
    // then.
    ASSERT_EQ(kx_uninit(), SUCCESS);
    std::string file = kxm_test::read_file_text(dir_.file("download.cfg"));
    // The file holds the last value set, 6, and not the 21 from before. The connecting limit
    // appears with its default although neither the configuration nor the calls mentioned it.
    EXPECT_NE(file.find("connect_manager.max_peer_pipe_num=6\n"), std::string::npos) << file;
    EXPECT_NE(file.find("connect_manager.max_connecting_num=15\n"), std::string::npos);
}

}  // namespace
