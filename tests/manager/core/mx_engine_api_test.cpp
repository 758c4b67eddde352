// The engine forwarders: each reaches its own engine call with its arguments unchanged and gives
// back that call's result; engine calls that are not built yet answer 2058.

#include "manager/core/mx_engine_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_engine.h"

namespace kxm_test {
namespace {

// Runs the ikx_ forwarders against a FakeEngine that records the calls it gets and answers with
// results queued by call name. The first test walks a table pairing a forwarder call with the
// engine call it should cause, then checks the version string, init and uninit on their own. The
// second test creates no FakeEngine, so its calls, some made straight on mx_engine_table() and
// some through forwarders, show what comes back from an engine that was not started.
const u8 kCid[20] = {0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xcd};
// The 20 bytes of kCid as lower-case hex, two digits a byte: 1 gives "01", 18 gives "12". The
// unequal end bytes ab and cd would expose a reversed or shortened id.
const std::string kCidHex = "ab0102030405060708090a0b0c0d0e0f101112cd";

TEST(EngineForwarders, EachReachesItsOwnCallWithItsArguments) {
    FakeEngine engine;
    u32 id = 0;
    u64 kb = 0;
    // Shows up as "16" in the expected arguments of kx_get_task_file_name, so the two must change
    // together.
    u32 size = 16;
    char name[16];
    u8 out[20];
    // Recorded as one joined argument, "2,5"; the "5" after it in that row stands for the mode, as
    // it does in the magnet row.
    const u32 indexes[] = {2, 5};
    struct Case {
        std::function<int()> forward;
        EngineCall expected;
    };
    // The lambdas run later, in the loop, and hold references to the locals above, which therefore
    // have to outlive this table. Expected arguments are text in call order: null pointers read
    // "<null>", some output pointers "<ptr>", and string lengths and the task id pointer are not
    // listed.
    const std::vector<Case> cases = {
        {[&] { return ikx_create_new_task_by_url("http://h/a", 10, "r", 1, "c=1", 3, "/d", 2, "a", 1, &id); },
         {"kx_create_new_task_by_url", {"http://h/a", "r", "c=1", "/d", "a"}}},
        {[&] { return ikx_create_continue_task_by_url("http://h/b", 10, nullptr, 0, nullptr, 0, "/d", 2, "b", 1, &id); },
         {"kx_create_continue_task_by_url", {"http://h/b", "<null>", "<null>", "/d", "b"}}},
        {[&] { return ikx_create_new_task_by_tcid(kCid, 77, "n", 1, "/d", 2, &id); },
         {"kx_create_new_task_by_tcid", {kCidHex, "77", "n", "/d"}}},
        {[&] { return ikx_create_continue_task_by_tcid(kCid, "n", 1, "/d", 2, &id); },
         {"kx_create_continue_task_by_tcid", {kCidHex, "n", "/d"}}},
        {[&] { return ikx_create_task_by_tcid_file_size_gcid(kCid, 9, kCid, "n", 1, "/d", 2, &id); },
         {"kx_create_task_by_tcid_file_size_gcid", {kCidHex, "9", kCidHex, "n", "/d"}}},
        {[&] { return ikx_create_bt_task("/s.torrent", 10, "/d", 2, indexes, 2, MX_KX_BT_CREATE_MODE, &id); },
         {"kx_create_bt_task", {"/s.torrent", "/d", "2,5", "5"}}},
        {[&] { return ikx_create_bt_magnet_task("magnet:?xt", 10, "/d", 2, MX_KX_BT_CREATE_MODE, &id); },
         {"kx_create_bt_magnet_task", {"magnet:?xt", "/d", "", "0", "0", "5"}}},
        {[&] { return ikx_create_emule_task("ed2k://x", 8, "/d", 2, "e", 1, &id); },
         {"kx_create_emule_task", {"ed2k://x", "/d", "e"}}},
        {[] { return ikx_start_task(3); }, {"kx_start_task", {"3"}}},
        {[] { return ikx_stop_task(4); }, {"kx_stop_task", {"4"}}},
        {[] { return ikx_delete_task(5); }, {"kx_delete_task", {"5"}}},
        {[] { return ikx_set_task_no_disk(6); }, {"kx_set_task_no_disk", {"6"}}},
        {[] { return ikx_get_task_info(7, nullptr); }, {"kx_get_task_info", {"7", "<null>"}}},
        {[&] { return ikx_get_task_file_name(8, name, &size); }, {"kx_get_task_file_name", {"8", "16"}}},
        {[&] { return ikx_get_task_tcid(9, out); }, {"kx_get_task_tcid", {"9", "<ptr>"}}},
        {[&] { return ikx_get_task_gcid(10, out); }, {"kx_get_task_gcid", {"10", "<ptr>"}}},
        {[] { return ikx_get_bt_file_info(11, -1, nullptr); }, {"kx_get_bt_file_info", {"11", "-1", "<null>"}}},
        {[] { return ikx_remove_task_tmp_file(12); }, {"kx_remove_task_tmp_file", {"12"}}},
        {[] { return ikx_remove_tmp_file("/d", "f.iso"); }, {"kx_remove_tmp_file", {"/d", "f.iso"}}},
        {[] { return ikx_set_limit_speed(-1, 50); }, {"kx_set_limit_speed", {"-1", "50"}}},
        {[] { return ikx_set_max_tasks(3); }, {"kx_set_max_tasks", {"3"}}},
        {[] { return ikx_set_max_task_connection(64); }, {"kx_set_max_task_connection", {"64"}}},
        {[] { return ikx_set_seed_switch_type(2); }, {"kx_set_seed_switch_type", {"2"}}},
        {[] { return ikx_vod_set_vod_buffer_size(1); }, {"kx_vod_set_vod_buffer_size", {"1"}}},
        {[] { return ikx_vod_set_buffer_time(2); }, {"kx_vod_set_buffer_time", {"2"}}},
        {[] { return ikx_extract_ed2k_url("ed2k://y", nullptr); }, {"kx_extract_ed2k_url", {"ed2k://y", "<null>"}}},
        {[&] { return ikx_get_free_disk("/d", &kb); }, {"kx_get_free_disk", {"/d", "<ptr>"}}},
        {[&] { return ikx_http_get(nullptr, &id); }, {"kx_http_get", {"<null>"}}},
        {[&] { return ikx_http_post(nullptr, &id); }, {"kx_http_post", {"<null>"}}},
        {[] { return ikx_http_close(13); }, {"kx_http_close", {"13"}}},
        {[] { return ikx_init(nullptr); }, {"kx_init", {"<null>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.name);
        // Clearing first lets the count below cover this row alone; the result must be queued
        // before the forwarder runs. As 4321 is queued under the expected name, the returned value
        // ties the forwarder to that call.
        engine.clear_calls();
        engine.push_result(c.expected.name, 4321);
        EXPECT_EQ(c.forward(), 4321);
        const std::vector<EngineCall> calls = engine.calls();
        // Has to be an ASSERT, since calls[0] below would read out of range on an empty list. A
        // failure ends the whole test, so later rows do not run.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, c.expected.name);
        EXPECT_EQ(calls[0].args, c.expected.args);
    }
    EXPECT_STREQ(ikx_get_version(), "1.12.2.0");
    // The table's init row was answered with 4321; this one has nothing queued and must give 0
    // before uninit is tried.
    ASSERT_EQ(ikx_init(nullptr), 0);
    engine.push_result("kx_uninit", 4321);
    EXPECT_EQ(ikx_uninit(), 4321);
}

TEST(EngineForwarders, CallsTheEngineDoesNotHaveYetAnswerNotSupported) {
    u32 id = 0;
    // Built calls reach the engine, which is not started here.
    EXPECT_EQ(mx_engine_table()->kx_create_bt_magnet_task(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, &id), -1);
    EXPECT_EQ(mx_engine_table()->kx_create_bt_task(nullptr, 0, nullptr, 0, nullptr, 0, 0, &id), -1);
    EXPECT_EQ(mx_engine_table()->kx_get_task_info(1, nullptr), -1);
    EXPECT_EQ(mx_engine_table()->kx_set_max_tasks(4), -1);
    // Goes through the forwarder instead of the table, so the -1 must also pass back unchanged.
    EXPECT_EQ(ikx_start_task(1), -1);
    EXPECT_EQ(ikx_create_new_task_by_url("http://h/a", 10, nullptr, 0, nullptr, 0, "/d", 2, "a", 1, &id), -1);
    EXPECT_EQ(mx_engine_table()->kx_stop_http_server(), MX_KX_NOT_SUPPORTED);
    // A state query still has an answer on a stopped engine: 0, not an error code.
    EXPECT_EQ(mx_engine_table()->kx_check_running(), 0);
    EXPECT_STREQ(ikx_get_version(), "1.12.2.0");
}

}  // namespace
}  // namespace kxm_test
