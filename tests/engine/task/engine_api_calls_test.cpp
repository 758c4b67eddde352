// test-labels: unit concurrency
// The engine API's queries and engine-wide calls: the checks each call makes on the caller's
// thread (made from a second thread against the real engine start-up), the task-info snapshot and
// its readers, the calls that are not offered, the version texts, the response-head texts and the
// leftovers of a download removed by name.
#include <gtest/gtest.h>

#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/network_check.h"
#include "engine/task/task_snapshot.h"
#include "platform/file.h"
#include "platform/peer_id.h"
#include "platform/thread.h"
#include "tests/engine/connect/connect_manager_env.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::TestKind;

// One engine call and the code it must return. The name is printed when the code differs, which is
// how a failing row is found in the long tables.
struct Row {
    const char* name;
    std::function<int()> call;
    int expected;
};

// Both calls that are handed this address expect a refusal, one for its id and one because the
// engine has started, so the int does not get used as a hook.
int g_hook_target = 0;  // an address to hand the hook calls
int dummy_http_callback(MINI_HTTP_EVENT*) { return 0; }
void dummy_name_changed(int, const char*, int) {}
void dummy_event(int, int) {}

// Runs every row on a thread of its own, as the manager thread calls the engine.
void expect_rows(const std::vector<Row>& rows) {
    // Sized before the thread starts, so each call writes to an element of its own and no lock is
    // needed. The rows run in order on a single thread: a later row may rely on what an earlier
    // one left, as "max tasks reads 16" does.
    std::vector<int> got(rows.size());
    std::thread caller([&] {
        for (size_t i = 0; i < rows.size(); i++) got[i] = rows[i].call();
    });
    // The join comes before any result is read. It also keeps the captured locals of the calling
    // test alive for as long as the rows use them.
    caller.join();
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(got[i], rows[i].expected) << rows[i].name;
}

std::string text(size_t n, char c = 'a') { return std::string(n, c); }

// Creates a task from just a URL and a folder. An empty path is passed as null with length 0,
// which reaches the save-path check. The new id is dropped, since the rows using this helper
// expect a refusal.
int create_by_url(const std::string& url, const std::string& path) {
    u32 id = 0;
    return kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                     path.empty() ? nullptr : path.c_str(), static_cast<u32>(path.size()), nullptr,
                                     0, &id);
}

// The fixture starts no engine by itself for these tests: each one that needs it calls kx_init,
// and the first test depends on that not having happened.
class EngineApiCalls : public EngineTest {};

// Most arguments here are wrong on purpose. kx_set_max_tasks(0) answers 4112 once the engine runs,
// so -1 here shows that the start check comes before the argument check. The rows with other codes
// are the calls that check their arguments first or do not need the engine.
TEST_F(EngineApiCalls, CallsBeforeTheEngineStarts) {
    // A value the call would not leave by chance, to show that the output is untouched although
    // the call answers 0.
    u32 mode = 7;
    TASK_INFO info{};
    MINI_HTTP_PARAM http{};
    expect_rows({
        {"kx_get_task_info", [&] { return kx_get_task_info(1, &info); }, -1},
        {"kx_set_max_tasks", [] { return kx_set_max_tasks(0); }, -1},
        {"kx_set_max_task_connection", [] { return kx_set_max_task_connection(0); }, -1},
        {"kx_set_limit_speed", [] { return kx_set_limit_speed(0, 0); }, -1},
        {"kx_add_task_resource", [] { return kx_add_task_resource(0, nullptr); }, -1},
        {"kx_http_get", [&] { return kx_http_get(&http, nullptr); }, -1},
        {"kx_get_max_tasks", [] { return static_cast<int>(kx_get_max_tasks()); }, 0},
        {"kx_is_origin_mode answers 0, not -1", [&] { return kx_is_origin_mode(1, &mode); }, 0},
        {"kx_get_nimbo_info checks before S", [] { return kx_get_nimbo_info(1, -1, nullptr); }, 1624},
        {"kx_get_assist_peer_info checks before S", [] { return kx_get_assist_peer_info(1, 0, nullptr); }, 1624},
        {"kx_get_origin_resource_info", [] { return kx_get_origin_resource_info(1, nullptr); }, -1},
        {"kx_add_assist_peer_resource", [] { return kx_add_assist_peer_resource(0, nullptr); }, -1},
        {"kx_set_recv_data_from_assist_pc_only", [] { return kx_set_recv_data_from_assist_pc_only(1, nullptr, nullptr); }, -1},
        {"kx_set_device_id short", [] { return kx_set_device_id("0011", 4); }, 1624},
        {"kx_set_device_id not hex", [] { return kx_set_device_id("00112233445G", 12); }, 1624},
        {"kx_set_customed_interface_mem id 2", [] { return kx_set_customed_interface_mem(2, &g_hook_target); }, 3272},
        {"kx_set_customed_interface_mem null", [] { return kx_set_customed_interface_mem(0, nullptr); }, 3273},
    });
    EXPECT_EQ(mode, 7u) << "nothing is written before the engine starts";
}

// No task exists in this test, so each row stops at a known check: a bad argument, or 4113 from
// the empty task list. Rows with two faults fix the order. kx_get_task_info(0, nullptr) answers
// 4107, so the id is checked before the pointer, while kx_get_hsc_info(0, nullptr) answers 1026,
// so there the pointer comes first.
TEST_F(EngineApiCalls, CallerSideChecksFirstFailingCode) {
    tm_set_task_kind_ops(TASK_KIND_P2SP, nullptr);  // the real P2SP kind
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    TASK_INFO info{};
    TASK_INFO_EX ex{};
    KX_NIMBO_INFO nimbo{};
    BT_SUB_FILE_INFO sub{};
    KX_TASK_RESOURCE resource{};
    KX_ORIGIN_RESOURCE_INFO origin{};
    KX_TASK_DOWNLOADING_INFO downloading{};
    KX_ASSIST_TASK_INFO assist_task{};
    KX_ASSIST_PEER_INFO assist_peer{};
    KX_ASSIST_FILE_IDS assist_ids{};
    u8 id20[20] = {};
    u8 hsc[TASK_HIGH_SPEED_BLOCK_SIZE] = {};
    char name[64] = {};
    // This size and the count below stay 0 on purpose: they are the room the caller offers, and
    // the rows that pass them expect 4112 for having none.
    u32 size = 0;
    u32 ids[4] = {};
    u32 count = 0;
    u32 request = 0;
    u32 download = 0;
    // Three requests for the checks: this one lacks the URL, the next lacks the callback, and the
    // last is complete, so that its missing id pointer is the one fault left.
    MINI_HTTP_PARAM no_url{};
    no_url.callback = dummy_http_callback;
    MINI_HTTP_PARAM no_callback{};
    no_callback.url = "http://127.0.0.1:1/";
    no_callback.url_length = 19;
    MINI_HTTP_PARAM good = no_callback;
    good.callback = dummy_http_callback;
    const std::string path = dir_.path() + "/";
    // The rows share state and must keep their order, since each accepted limit is read back by a
    // row after it. The URL rows sit on both sides of the bound: 7 + 2040 = 2047 bytes pass and
    // fail on the missing folder with 4201, while 7 + 2041 = 2048 bytes fail with 4200 although
    // the folder is valid. The limits are tried the same way: 16 tasks and 2000 connections are
    // taken, 17 and 2001 are not.
    expect_rows({
        // The URL bound: 2047 bytes pass the length check and reach the save-path check.
        {"url of 2047 bytes", [&] { return create_by_url("http://" + text(2040), ""); }, 4201},
        {"url of 2048 bytes", [&] { return create_by_url("http://" + text(2041), path); }, 4200},
        {"task info id 0", [&] { return kx_get_task_info(0, nullptr); }, 4107},
        {"task info null", [&] { return kx_get_task_info(1, nullptr); }, 4112},
        {"task info unknown", [&] { return kx_get_task_info(99, &info); }, 4107},
        {"task info ex id 0", [&] { return kx_get_task_info_ex(0, &ex); }, 4107},
        {"task info ex null", [&] { return kx_get_task_info_ex(3, nullptr); }, 4112},
        {"task info ex empty list", [&] { return kx_get_task_info_ex(3, &ex); }, 4113},
        {"all ids count 0", [&] { return kx_get_all_task_id(&count, ids); }, 4112},
        {"all ids null", [&] { return kx_get_all_task_id(nullptr, ids); }, 4112},
        {"gcid id 0", [&] { return kx_get_task_gcid(0, nullptr); }, 4107},
        {"gcid null", [&] { return kx_get_task_gcid(2, nullptr); }, 4112},
        {"tcid empty list", [&] { return kx_get_task_tcid(2, id20); }, 4113},
        {"file name size 0", [&] { return kx_get_task_file_name(2, name, &size); }, 4112},
        {"file name null size", [&] { return kx_get_task_file_name(2, name, nullptr); }, 4112},
        {"write mode id 0", [&] { return kx_get_task_write_mode(0, &size); }, 4107},
        {"remove tmp file of id 0", [] { return kx_remove_task_tmp_file(0); }, 4107},
        {"hsc null record", [&] { return kx_get_hsc_info(0, nullptr); }, 1026},
        {"hsc id 0", [&] { return kx_get_hsc_info(0, hsc); }, 4107},
        {"nimbo id 0", [&] { return kx_get_nimbo_info(0, -1, &nimbo); }, 1624},
        {"nimbo empty list", [&] { return kx_get_nimbo_info(5, -1, &nimbo); }, 4113},
        {"bt file info id 0", [&] { return kx_get_bt_file_info(0, 1, &sub); }, 4107},
        {"bt file info index -1", [&] { return kx_get_bt_file_info(1, -1, &sub); }, 4112},
        {"bt file info no entry", [&] { return kx_get_bt_file_info(1, 0, &sub); }, 4107},
        {"resource id 0", [&] { return kx_add_task_resource(0, &resource); }, 4107},
        {"resource null", [&] { return kx_add_task_resource(1, nullptr); }, 4112},
        {"resource empty list", [&] { return kx_add_task_resource(1, &resource); }, 4113},
        // The detail rows check no id on the caller's side: id 0 reaches the handler's lookup.
        {"origin info null", [&] { return kx_get_origin_resource_info(1, nullptr); }, 4112},
        {"origin info id 0, empty list", [&] { return kx_get_origin_resource_info(0, &origin); }, 4113},
        {"downloading info null", [&] { return kx_get_task_downloading_info(1, nullptr); }, 4112},
        {"downloading info empty list", [&] { return kx_get_task_downloading_info(0, &downloading); }, 4113},
        {"assist task info null", [&] { return kx_get_assist_task_info(1, nullptr); }, 4112},
        {"assist task info empty list", [&] { return kx_get_assist_task_info(1, &assist_task); }, 4113},
        {"assist peer info id 0", [&] { return kx_get_assist_peer_info(0, -1, &assist_peer); }, 1624},
        {"assist peer info null", [&] { return kx_get_assist_peer_info(1, -1, nullptr); }, 1624},
        {"assist peer info empty list", [&] { return kx_get_assist_peer_info(1, -1, &assist_peer); }, 4113},
        {"add assist id 0", [&] { return kx_add_assist_peer_resource(0, &resource); }, 4107},
        {"add assist null", [&] { return kx_add_assist_peer_resource(1, nullptr); }, 4112},
        {"add assist empty list", [&] { return kx_add_assist_peer_resource(1, &resource); }, 4113},
        {"assist only, empty list", [&] { return kx_set_recv_data_from_assist_pc_only(1, &resource, &assist_ids); }, 4113},
        {"nimbo server empty list",
         [&] { return kx_add_nimbo_server_resource(1, -1, "http://a/", 9, nullptr, 0, nullptr, 0, 1); }, 4113},
        {"max tasks 0", [] { return kx_set_max_tasks(0); }, 4112},
        {"max tasks 17", [] { return kx_set_max_tasks(17); }, 4112},
        {"max tasks 16", [] { return kx_set_max_tasks(16); }, 0},
        {"max tasks reads 16", [] { return static_cast<int>(kx_get_max_tasks()); }, 16},
        {"connections 0", [] { return kx_set_max_task_connection(0); }, 4112},
        {"connections 2001", [] { return kx_set_max_task_connection(2001); }, 4112},
        {"connections 2000", [] { return kx_set_max_task_connection(2000); }, 0},
        {"connections read back", [] { return static_cast<int>(kx_get_max_task_connection()); }, 2000},
        {"limit speed upload 0", [] { return kx_set_limit_speed(100, 0); }, 4112},
        {"limit speed download 0", [] { return kx_set_limit_speed(0, 100); }, 4112},
        {"limit speed none", [] { return kx_set_limit_speed(-1, -1); }, 0},
        {"get limit null", [&] { return kx_get_limit_speed(&download, nullptr); }, 4112},
        {"http get no url", [&] { return kx_http_get(&no_url, &request); }, 4112},
        {"http get no callback", [&] { return kx_http_get(&no_callback, &request); }, 4112},
        {"http post no id pointer", [&] { return kx_http_post(&good, nullptr); }, 4112},
        {"http close 0", [] { return kx_http_close(0); }, 4112},
        {"http cancel 0", [] { return kx_http_cancel(0); }, 4112},
        {"http close unknown", [] { return kx_http_close(77); }, -1},
        {"file name callback null", [] { return kx_set_file_name_changed_callback(nullptr); }, 4112},
        {"file name callback", [] { return kx_set_file_name_changed_callback(dummy_name_changed); }, 0},
        {"scheduler hook null", [] { return kx_set_notify_kxm_scheduler(nullptr); }, 4112},
        {"event callback null", [] { return kx_set_notify_event_callback(nullptr); }, 4112},
        {"event callback", [] { return kx_set_notify_event_callback(dummy_event); }, 0},
        {"record path length 0", [&] { return kx_set_download_record_file_path(path.c_str(), 0); }, 4112},
        {"record path length differs", [&] { return kx_set_download_record_file_path(path.c_str(), 3); }, 4112},
        {"record path missing", [] { return kx_set_download_record_file_path("/nonexistent-kxm", 16); }, 4112},
        {"record path, a writable folder",
         [&] { return kx_set_download_record_file_path(path.c_str(), static_cast<u32>(path.size())); }, 0},
        {"device id once started", [] { return kx_set_device_id("001122334455", 12); }, 3672},
        {"hook once started", [] { return kx_set_customed_interface(1, &g_hook_target); }, 3672},
        {"host ip", [] { return kx_set_host_ip("box.invalid", "127.0.0.9"); }, 0},
        {"host ip refused", [] { return kx_set_host_ip("box.invalid", "not-an-address"); }, 1924},
        {"clear host ip", [] { return kx_clear_host_ip(); }, 0},
        {"update task manager", [] { return kx_update_task_manager(); }, 0},
        {"bt index info id 0", [&] { return kx_get_bt_file_index_info(0, 0, id20, id20, nullptr); }, 4107},
        {"bt torrent info empty list", [&] { return kx_get_bt_task_torrent_info(1, nullptr); }, 4113},
        {"bt path and name index -1", [&] { return kx_get_bt_file_path_and_name(1, -1, name, &size, name, &size); }, 4112},
        {"bt download indexes count 0", [&] { return kx_get_bt_download_file_index(1, &count, ids); }, 4112},
        {"bt sub-file gcid null", [&] { return kx_get_bt_task_sub_file_gcid(1, 0, nullptr); }, 4112},
        {"bt sub-file name size 0", [&] { return kx_get_bt_task_sub_file_name(1, 0, name, &size); }, 4112},
        {"bt magnet id 0", [&] { return kx_get_bt_magnet_torrent_seed_downloaded(0, &size); }, 4107},
        {"bt magnet empty list", [&] { return kx_get_bt_magnet_torrent_seed_downloaded(1, &size); }, 4113},
    });
    // A started http request keeps its pause word at -1: the manager's requests never pause downloads.
    good.pause = 3;
    u32 request_id = 0;
    EXPECT_EQ(kx_http_get(&good, &request_id), SUCCESS);
    // The request held 3 before the call, so -1 shows that the start writes into the caller's own
    // struct.
    EXPECT_EQ(good.pause, -1);
    EXPECT_EQ(tm_pausing_mini_http_count(), 0u);
    EXPECT_EQ(kx_http_cancel(request_id), SUCCESS);
    yb_sleep(200);  // the cancelled request's pipe ends with its refused connect
    // Room for the 16 characters and a terminator. The array is zeroed, so strlen stays within it
    // even if the call writes no terminator.
    char peer[17] = {};
    EXPECT_EQ(kx_get_peerid(peer, 16), SUCCESS);
    EXPECT_EQ(strlen(peer), 16u);
}

TEST_F(EngineApiCalls, CallsNotOfferedAnswerNotSupported) {
    // One pointer type fits the whole list because these calls are declared with open argument
    // lists. They can all be called with the same two arguments, since the answer does not depend
    // on them.
    const std::vector<std::pair<const char*, int (*)(...)>> calls = {
        {"kx_try_create_new_task_by_url", kx_try_create_new_task_by_url},
        {"kx_set_task_no_disk", kx_set_task_no_disk},
        {"kx_vod_set_task_check_data", kx_vod_set_task_check_data},
        {"kx_vod_set_can_read_callback", kx_vod_set_can_read_callback},
        {"kx_vod_read_file", kx_vod_read_file},
        {"kx_vod_bt_read_file", kx_vod_bt_read_file},
        {"kx_stop_vod", kx_stop_vod},
        {"kx_vod_set_buffer_time", kx_vod_set_buffer_time},
        {"kx_vod_get_buffer_percent", kx_vod_get_buffer_percent},
        {"kx_vod_get_download_position", kx_vod_get_download_position},
        {"kx_vod_free_vod_buffer", kx_vod_free_vod_buffer},
        {"kx_vod_get_vod_buffer_size", kx_vod_get_vod_buffer_size},
        {"kx_vod_set_vod_buffer_size", kx_vod_set_vod_buffer_size},
        {"kx_vod_is_vod_buffer_allocated", kx_vod_is_vod_buffer_allocated},
        {"kx_vod_get_bitrate", kx_vod_get_bitrate},
        {"kx_vod_is_download_finished", kx_vod_is_download_finished},
        {"kx_vod_report", kx_vod_report},
        {"kx_reporter_set_version", kx_reporter_set_version},
        {"kx_reporter_new_install", kx_reporter_new_install},
        {"kx_reporter_mobile_user_action_to_file", kx_reporter_mobile_user_action_to_file},
        {"kx_reporter_enable_user_action_report", kx_reporter_enable_user_action_report},
        {"kx_set_certificate_path", kx_set_certificate_path},
        {"kx_open_drm_file", kx_open_drm_file},
        {"kx_is_certificate_ok", kx_is_certificate_ok},
        {"kx_read_drm_file", kx_read_drm_file},
        {"kx_close_drm_file", kx_close_drm_file},
        {"kx_set_openssl_rsa_interface", kx_set_openssl_rsa_interface},
        {"kx_high_speed_channel_switch", kx_high_speed_channel_switch},
        {"kx_hsc_query_flux_info", kx_hsc_query_flux_info},
        {"kx_set_product_sub_id", kx_set_product_sub_id},
        {"kx_set_hsc_business_flag", kx_set_hsc_business_flag},
        {"kx_auto_hsc_sw", kx_auto_hsc_sw},
        {"kx_set_used_hsc_before", kx_set_used_hsc_before},
        {"kx_get_hsc_is_auto", kx_get_hsc_is_auto},
        {"kx_start_http_server", kx_start_http_server},
        {"kx_stop_http_server", kx_stop_http_server},
        {"kx_http_server_add_account", kx_http_server_add_account},
        {"kx_http_server_add_path", kx_http_server_add_path},
        {"kx_http_server_get_path_list", kx_http_server_get_path_list},
        {"kx_http_server_set_callback_func", kx_http_server_set_callback_func},
        {"kx_http_server_send_resp", kx_http_server_send_resp},
        {"kx_http_server_cancel", kx_http_server_cancel},
        {"kx_assistant_set_callback_func", kx_assistant_set_callback_func},
        {"kx_assistant_send_resp_file", kx_assistant_send_resp_file},
        {"kx_assistant_cancel", kx_assistant_cancel},
    };
    // Pins the length of the list, so a row that gets lost is noticed instead of silently going
    // untested.
    EXPECT_EQ(calls.size(), 45u);
    for (const auto& c : calls) EXPECT_EQ(c.second(1u, nullptr), 2058) << c.first;
    // This query differs from its neighbours: it succeeds and answers 0. The 5 put in beforehand
    // shows that the answer is really written.
    u32 drm = 5;
    EXPECT_EQ(kx_is_drm_enable(&drm), SUCCESS);
    EXPECT_EQ(drm, 0u);
}

TEST_F(EngineApiCalls, VersionTexts) {
    const char* first = kx_get_version();
    EXPECT_STREQ(first, "1.12.2.0");
    // Compares addresses, not texts: repeated calls return the same storage, so a caller has
    // nothing to free.
    EXPECT_EQ(kx_get_version(), first);
    char buffer[16];
    // Filled with a visible character so that the terminator has to come from the call and not
    // from a zeroed buffer.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(get_version(buffer, sizeof(buffer)), SUCCESS);
    EXPECT_STREQ(buffer, "2.215.3.50");
    // Too small for the 10 characters of the full text: 4 of them and the terminator fill it.
    char small[5];
    EXPECT_EQ(get_version(small, sizeof(small)), SUCCESS);
    EXPECT_STREQ(small, "2.21") << "cut to the buffer, terminated";
}

TEST_F(EngineApiCalls, ResponseHeadTexts) {
    MINI_HTTP_HEADER head{};
    head.status_code = 206;
    // Zero is a valid length and must give the text "0". The last-modified text is empty at this
    // point, and kind 3 answers null for it.
    head.content_length = 0;
    const struct {
        u32 kind;
        const char* expected;  // null: no text
    } cases[] = {{0, "206"}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, "0"}, {5, nullptr}};
    for (const auto& c : cases) {
        const char* got = kx_get_http_header_value(&head, c.kind);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << "kind " << c.kind;
        } else {
            ASSERT_NE(got, nullptr) << "kind " << c.kind;
            EXPECT_STREQ(got, c.expected) << "kind " << c.kind;
        }
    }
    strcpy(head.last_modified, "Sat, 26 Dec 2026 10:00:00 GMT");
    // The largest 64-bit value has to print as all 20 digits; formatting it as a signed or a
    // 32-bit number would give another text.
    head.content_length = 18446744073709551615ull;
    EXPECT_STREQ(kx_get_http_header_value(&head, 3), head.last_modified);
    EXPECT_STREQ(kx_get_http_header_value(&head, 4), "18446744073709551615");
    EXPECT_EQ(kx_get_http_header_value(nullptr, 0), nullptr);
}

// What is deleted depends on whether the finished file exists. If "f.bin" is there, it alone goes
// and its ".qd" files stay; if not, the temporary file and its two companions go. In the last row
// the ".qd" file is missing: its failed deletion is what the call returns, but the ".qd.cfg" file
// is still removed.
TEST_F(EngineApiCalls, RemoveTmpFileDeletesInOrder) {
    struct Case {
        const char* label;
        std::vector<std::string> present;  // before the call, under the folder
        // Either 0 or a mark for some failure: the loop below asks just for a code other than 0
        // and does not compare the -1 itself.
        int expected;
        std::vector<std::string> left;  // afterwards
    };
    const std::vector<Case> cases = {
        {"finished file: only it goes", {"f.bin", "f.bin.qd", "f.bin.qd.cfg"}, 0, {"f.bin.qd", "f.bin.qd.cfg"}},
        {"unfinished: .qd, .qd.cfg, .qd.crs", {"f.bin.qd", "f.bin.qd.cfg", "f.bin.qd.crs", "g.bin"}, 0, {"g.bin"}},
        {"record only: the .qd deletion's error", {"f.bin.qd.cfg"}, -1, {}},
    };
    for (const Case& c : cases) {
        kxm_test::TempDir folder;
        for (const std::string& name : c.present) ASSERT_TRUE(kxm_test::write_file(folder.file(name), "x"));
        int ret = kx_remove_tmp_file(folder.path().c_str(), "f.bin");
        if (c.expected == 0) {
            EXPECT_EQ(ret, 0) << c.label;
        } else {
            EXPECT_NE(ret, 0) << c.label;
        }
        // Looks at each planted file, not only at those that should go, so both a leftover and a
        // deletion too many fail. "g.bin" stands for an unrelated file in the same folder.
        for (const std::string& name : c.present) {
            bool kept = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
            EXPECT_EQ(yb_file_exist(folder.file(name).c_str()) == 1, kept) << c.label << ": " << name;
        }
    }
    // Refused before anything is deleted.
    kxm_test::TempDir folder;
    // The ".." paths need a real folder to pass through. "sub/.." then leads back to the folder
    // that holds "f.bin", so the call is refused for the ".." itself and not because the folder is
    // missing.
    ASSERT_EQ(mkdir(folder.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(kxm_test::write_file(folder.file("f.bin"), "x"));
    const std::string up = folder.file("sub") + "/..";
    const std::string up_middle = folder.file("sub") + "/../sub";
    const struct {
        const char* label;
        const char* path;
        const char* name;
    } refused[] = {
        {"null path", nullptr, "f.bin"},
        {"null name", folder.path().c_str(), nullptr},
        {"missing folder", "/nonexistent-kxm-folder", "f.bin"},
        {"a .. part at the end", up.c_str(), "f.bin"},
        {"a .. part inside", up_middle.c_str(), "f.bin"},
        {"name with a slash", folder.path().c_str(), "sub/f.bin"},
        {"name with a colon", folder.path().c_str(), "f:bin"},
    };
    for (const auto& r : refused) EXPECT_EQ(kx_remove_tmp_file(r.path, r.name), 4112) << r.label;
    // The refused "sub/.." path would have led to exactly this file, so its survival shows that
    // the refusal came before the deletion.
    EXPECT_EQ(yb_file_exist(folder.file("f.bin").c_str()), 1);
    const std::string long_path(4096, '/');
    EXPECT_EQ(kx_remove_tmp_file(long_path.c_str(), "f.bin"), 4112);
    const std::string long_name(1016, 'n');
    EXPECT_EQ(kx_remove_tmp_file(folder.path().c_str(), long_name.c_str()), 4112);
}

TEST_F(EngineApiCalls, TorrentSummaries) {
    const std::string torrent = dir_.file("a.torrent");
    // A minimal single-file torrent: a file named "a" of 5 bytes with a piece length of 16384,
    // hence one piece and one 20-byte hash. The numbers before the texts are their byte counts,
    // for example 27 for the announce URL, and must be changed together with the texts.
    ASSERT_TRUE(kxm_test::write_file(torrent, std::string("d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi5e"
                                                          "4:name1:a12:piece lengthi16384e6:pieces20:abcdefghijklmnopqrstee")));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    TORRENT_SEED_INFO* seed = nullptr;
    const std::string long_path(5112, 'p');
    // All the readings here are refused, so seed is still null when the good file is read below.
    // The two mode rows run last, and the accepted mode 2 is what the settings check at the end
    // finds.
    expect_rows({
        {"null path", [&] { return kx_get_torrent_seed_info(nullptr, &seed); }, 4112},
        {"path of 5112 bytes", [&] { return kx_get_torrent_seed_info(long_path.c_str(), &seed); }, 4112},
        {"null out", [&] { return kx_get_torrent_seed_info(torrent.c_str(), nullptr); }, 4112},
        {"missing file", [&] { return kx_get_torrent_seed_info((torrent + "x").c_str(), &seed); }, 4112},
        {"empty path with a mode", [&] { return kx_get_torrent_seed_info_with_encoding_mode("", 2, &seed); }, 4112},
        {"release null", [] { return kx_release_torrent_seed_info(nullptr); }, 4112},
        {"mode 6", [] { return kx_set_seed_switch_type(6); }, 15368},
        {"mode 2", [] { return kx_set_seed_switch_type(2); }, 0},
    });
    ASSERT_EQ(kx_get_torrent_seed_info(torrent.c_str(), &seed), SUCCESS);
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->total_size, 5u);
    EXPECT_EQ(seed->file_count, 1u);
    // The summary is allocated by the reading call and goes back through its own release call.
    EXPECT_EQ(kx_release_torrent_seed_info(seed), SUCCESS);
    // Starts at 0, so the 2 below must come from the settings and shows that the refused mode 6
    // did not replace anything.
    int stored = 0;
    EXPECT_EQ(settings_get_int_item("bt.encoding_switch_mode", &stored), SUCCESS);
    EXPECT_EQ(stored, 2);
}

// The upload side's path records are copied into buffers of their own: a path that does not fit is
// refused before anything is queued, not cut.
TEST_F(EngineApiCalls, UploadPathRecordsRefuseOverlongPaths) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // The lengths sit on both sides of each bound: 5119 characters and a terminator make 5120
    // bytes for a move, 4095 and a terminator make 4096 for a removal. One more character must be
    // refused.
    const std::string fits_move(5119, 'm');
    const std::string over_move(5120, 'm');
    const std::string fits_del(4095, 'd');
    const std::string over_del(4096, 'd');
    expect_rows({
        {"move, both fit", [&] { return kx_ulm_change_file_path(1, fits_move.c_str(), fits_move.c_str()); }, 0},
        {"move, old too long", [&] { return kx_ulm_change_file_path(1, over_move.c_str(), "/b"); }, 4112},
        {"move, new too long", [&] { return kx_ulm_change_file_path(1, "/a", over_move.c_str()); }, 4112},
        {"move, null", [&] { return kx_ulm_change_file_path(1, nullptr, "/b"); }, 4112},
        {"removal fits", [&] { return kx_ulm_del_record_by_full_file_path(1, fits_del.c_str()); }, 0},
        {"removal too long", [&] { return kx_ulm_del_record_by_full_file_path(1, over_del.c_str()); }, 4112},
    });
}

// The dormant network-check server listens on the loopback address only and drains what it gets.
TEST_F(EngineApiCalls, NetworkCheckServerListensOnLoopback) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // The server's functions are called through on_engine throughout this test instead of directly
    // from the test thread. The lambda has to return an int, hence the casts of the port.
    ASSERT_EQ(kxm_test::on_engine([] { return tm_check_network_server_start(); }), SUCCESS);
    const u16 port = static_cast<u16>(kxm_test::on_engine([] { return static_cast<int>(tm_check_network_server_port()); }));
    ASSERT_NE(port, 0);
    char wanted[64];
    // The kernel's table prints a port as four upper-case hex digits after a colon, so port 8080
    // would be ":1F90 ". The trailing space ends the match at the column's edge.
    snprintf(wanted, sizeof(wanted), ":%04X ", port);
    std::string listener;
    std::istringstream table(kxm_test::read_file_text("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);)
        if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) listener = line;
    EXPECT_NE(listener.find("0100007F" + std::string(wanted)), std::string::npos) << listener;
    // A client's bytes are taken and the connection stays usable until the client closes it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    EXPECT_EQ(send(fd, "ping", 4, 0), 4);
    // A reset, not a FIN: a connection left in TIME_WAIT on the server's fixed port refuses the
    // next run's bind for a minute.
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    int stop = kxm_test::on_engine([] { return tm_check_network_server_stop(); });
    EXPECT_EQ(stop, 1) << "its accept is cancelled first";
    // Stopping does not end the server at once, so the port is polled until it reads 0, for at
    // most 200 rounds of 5 ms, about a second. The start value of 1 lets the loop begin.
    int left = 1;
    for (int i = 0; i < 200 && left != 0; i++) {
        left = kxm_test::on_engine([] { return static_cast<int>(tm_check_network_server_port()); });
        if (left != 0) yb_sleep(5);
    }
    EXPECT_EQ(left, 0);
    // With nothing left to stop, the call answers 0 instead of the 1 that announces a cancelled
    // accept.
    EXPECT_EQ(kxm_test::on_engine([] { return tm_check_network_server_stop(); }), 0);
}

// ---- the LAN-assist calls on real P2SP tasks (nothing is started, so nothing goes out) ----

KX_TASK_RESOURCE assist_pc(u32 kind, u32 ip, u16 port) {
    KX_TASK_RESOURCE r{};
    r.kind = kind;
    r.file_index = 0xFFFFFFFFu;
    // Each PC built here carries the same peer id, so two of them differ just by address and port.
    // The copy takes a fixed number of bytes, not a terminated text.
    memcpy(r.peer.peer_id, "00AABBCCDDEE215Z", KX_TASK_RESOURCE_PEER_ID_SIZE);
    r.peer.level = 1;
    // Address and ports are given in host order and stored in network order; 0x7F000002 stands for
    // 127.0.0.2.
    r.peer.ip = htonl(ip);
    r.peer.tcp_port = htons(port);
    r.peer.udp_port = htons(port);
    return r;
}

// Writes the 20 bytes as 40 upper-case digits, the high half of each byte first, so 0xA0 becomes
// "A0". The results are compared with the texts the engine reports, so the letter case matters.
std::string hex_of(const u8 id[20]) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 20; i++) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

// The own P2P protocol is not built: scripted peer sources and pipes stand in for it.
TEST_F(EngineApiCalls, AssistCallsCheckKindSizeAndGcidInOrder) {
    tm_set_task_kind_ops(TASK_KIND_P2SP, nullptr);  // the real P2SP kind
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // Resets the scripted world before the fakes are registered, so that the counts of live
    // sources and pipes at the end cover this test alone.
    kxm_test::FakeWorld::reset();
    kxm_test::register_fake_resource_kind<RESOURCE_TYPE_P2P>(kxm_test::fake_peer_hash, kxm_test::fake_same_peer);
    kxm_test::register_fake_pipe_kind<PIPE_TYPE_P2P>();
    const std::string path = dir_.path() + "/";
    const u32 path_len = static_cast<u32>(path.size());
    u8 cid[20];
    u8 gcid[20];
    // The two ids run through separate ranges, 0x10 to 0x23 and 0xA0 to 0xB3, so a mix-up of
    // content id and GCID would show in the texts.
    for (int i = 0; i < 20; i++) {
        cid[i] = static_cast<u8>(0x10 + i);
        gcid[i] = static_cast<u8>(0xA0 + i);
    }
    // Three tasks that each stop at a different check: one that knows everything, one that lacks
    // the GCID and one that lacks even the size.
    u32 full = 0;     // size and hub GCID known
    u32 no_gcid = 0;  // size known, GCID not
    u32 no_size = 0;  // a URL task before its first answer
    ASSERT_EQ(kx_create_task_by_tcid_file_size_gcid(cid, 100000, gcid, "a.bin", 5, path.c_str(), path_len, &full),
              SUCCESS);
    ASSERT_EQ(kx_create_new_task_by_tcid(cid, 100000, "c.bin", 5, path.c_str(), path_len, &no_gcid), SUCCESS);
    const std::string url = "http://127.0.0.1:1/b.bin";
    ASSERT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                        path.c_str(), path_len, "b.bin", 5, &no_size),
              SUCCESS);

    KX_TASK_RESOURCE pc = assist_pc(1, 0x7F000002, 4000);
    KX_TASK_RESOURCE server_kind = assist_pc(0, 0x7F000002, 4000);
    KX_TASK_RESOURCE other_pc = assist_pc(1, 0x7F000003, 4000);
    KX_ASSIST_FILE_IDS ids{};
    // The rows build on each other. The first PC is added, so adding it again gives 7173, yet it
    // may still become the one PC to receive from. Naming it a second time gives 7175. Once the
    // other PC has taken over, the first counts as a change again and is accepted. The first two
    // rows use the same task, and the wrong kind wins over the unknown size, which fixes the order
    // of those checks.
    expect_rows({
        {"kind other than 1 first, even without size", [&] { return kx_add_assist_peer_resource(no_size, &server_kind); }, 4224},
        {"size unknown", [&] { return kx_add_assist_peer_resource(no_size, &pc); }, 4206},
        {"hub gcid unknown", [&] { return kx_add_assist_peer_resource(no_gcid, &pc); }, 4211},
        {"added as a CDN peer", [&] { return kx_add_assist_peer_resource(full, &pc); }, 0},
        {"added twice: the connect manager's answer", [&] { return kx_add_assist_peer_resource(full, &pc); }, 7173},
        {"assist only, null ids", [&] { return kx_set_recv_data_from_assist_pc_only(full, &pc, nullptr); }, 1624},
        {"assist only, refused PC", [&] { return kx_set_recv_data_from_assist_pc_only(no_gcid, &pc, &ids); }, 4211},
        {"a refusal leaves the task not assisting", [&] { return kx_set_recv_data_from_assist_pc_only(no_gcid, &pc, &ids); }, 4211},
        {"assist only by a PC already known", [&] { return kx_set_recv_data_from_assist_pc_only(full, &pc, &ids); }, 0},
        {"the same PC again", [&] { return kx_set_recv_data_from_assist_pc_only(full, &pc, &ids); }, 7175},
        {"another PC takes over", [&] { return kx_set_recv_data_from_assist_pc_only(full, &other_pc, &ids); }, 0},
        {"the first PC is another PC now", [&] { return kx_set_recv_data_from_assist_pc_only(full, &pc, &ids); }, 0},
    });

    KX_ASSIST_TASK_INFO info{};
    ASSERT_EQ(kx_get_assist_task_info(full, &info), SUCCESS);
    // The accepted assist calls so far carried zeroed ids, and the task's own ids are unchanged by
    // them.
    EXPECT_EQ(std::string(info.gcid), hex_of(gcid));
    EXPECT_EQ(std::string(info.cid), hex_of(cid));
    EXPECT_EQ(info.file_size, 100000u);
    EXPECT_EQ(info.sub_file_index, -1);
    EXPECT_EQ(std::string(info.info_hash), "");
    EXPECT_EQ(kx_get_assist_task_info(no_gcid, &info), -1) << "no hub GCID";
    EXPECT_EQ(std::string(info.cid), hex_of(cid)) << "what is known is still given";
    EXPECT_EQ(kx_get_assist_task_info(no_size, &info), -1);

    // The PC's ids replace the task's when they are valid texts; an invalid one is not taken.
    u8 pc_gcid[20];
    // Bytes 0x30 to 0x43 give texts such as "3A" to "3F", so the id contains letters and putting
    // it in lower case really changes it.
    for (int i = 0; i < 20; i++) pc_gcid[i] = static_cast<u8>(0x30 + i);
    std::string pc_gcid_text = hex_of(pc_gcid);
    for (char& c : pc_gcid_text) c = static_cast<char>(tolower(c));  // either case is read
    memcpy(ids.gcid, pc_gcid_text.c_str(), 40);
    // The text has 39 characters, so the 40 bytes copied include its terminator. It is no
    // hexadecimal id, and the task's content id must stay as it was.
    memcpy(ids.cid, "not-a-hexadecimal-content-id-at-all!!!!", 40);
    KX_TASK_RESOURCE third_pc = assist_pc(1, 0x7F000004, 4001);
    ASSERT_EQ(kx_set_recv_data_from_assist_pc_only(full, &third_pc, &ids), SUCCESS);
    ASSERT_EQ(kx_get_assist_task_info(full, &info), SUCCESS);
    // The id was handed over in lower case but is reported in upper case, so it was read as a
    // number and not stored as a text.
    EXPECT_EQ(std::string(info.gcid), hex_of(pc_gcid));
    EXPECT_EQ(std::string(info.cid), hex_of(cid));

    KX_ASSIST_PEER_INFO peers{};
    EXPECT_EQ(kx_get_assist_peer_info(full, -1, &peers), SUCCESS);
    // The PCs ending in .2, .3 and .4: naming one again or switching back to it does not count it
    // twice.
    EXPECT_EQ(peers.peers, 3u) << "three PCs were added";
    EXPECT_EQ(peers.received_bytes, 0u);
    EXPECT_EQ(peers.error, 0u);
    EXPECT_EQ(kx_get_assist_peer_info(full, 3, &peers), 7171) << "no sub-manager for that index";

    // A PC whose pipe cannot open: refused, and the task is not left assisting by it.
    KX_TASK_RESOURCE fourth_pc = assist_pc(1, 0x7F000005, 4002);
    kxm_test::on_engine([] {
        // Makes the opening of a peer pipe fail with a code of its own, which the call must hand
        // back unchanged. The script is changed through on_engine, as are the other accesses to
        // the world after the engine has tasks.
        kxm_test::FakeWorld::get().open_result[PIPE_TYPE_P2P] = 9999;
        return 0;
    });
    EXPECT_EQ(kx_set_recv_data_from_assist_pc_only(full, &fourth_pc, &ids), 9999);
    kxm_test::on_engine([] {
        kxm_test::FakeWorld::get().open_result[PIPE_TYPE_P2P] = 0;
        return 0;
    });
    // Had the refused attempt left this PC as the current one, naming it again would answer 7175.
    // Success shows that the failure was undone.
    EXPECT_EQ(kx_set_recv_data_from_assist_pc_only(full, &fourth_pc, &ids), SUCCESS) << "not 7175";

    EXPECT_EQ(kx_get_origin_resource_info(full, nullptr), 4112);
    KX_ORIGIN_RESOURCE_INFO origin{};
    EXPECT_EQ(kx_get_origin_resource_info(full, &origin), 4110) << "an idle task";
    KX_TASK_DOWNLOADING_INFO downloading{};
    EXPECT_EQ(kx_get_task_downloading_info(no_size, &downloading), SUCCESS) << "any state";
    EXPECT_EQ(downloading.origin_bytes, 0u);
    // The two counts are added because the test does not fix which of them the origin belongs to,
    // just that there is one server source in all.
    EXPECT_EQ(downloading.server_resource_counts[0] + downloading.server_resource_counts[1], 1u)
        << "the origin URL is the task's one server source";
    EXPECT_EQ(kx_get_task_downloading_info(full, &downloading), SUCCESS);
    // The fourth PC is counted once although its first attempt failed.
    EXPECT_EQ(downloading.assist_peers, 4u);
    // The tasks must go before the world is checked: they hold the sources and pipes that have to
    // be released.
    for (u32 id : {no_size, no_gcid, full}) EXPECT_EQ(kx_delete_task(id), SUCCESS);
    kxm_test::on_engine([] {
        EXPECT_EQ(kxm_test::FakeWorld::get().live_sources, 0u) << "every PC's source released";
        EXPECT_EQ(kxm_test::FakeWorld::get().live_pipes, 0u) << "every pipe closed";
        return 0;
    });
    // The registrations are not tied to this test's engine objects, so they are taken back for the
    // tests that follow. It is done last, when no source or pipe is left that would need the
    // fakes.
    rk_register_resource_kind(RESOURCE_TYPE_P2P, nullptr);
    pk_register_pipe_kind(PIPE_TYPE_P2P, nullptr);
}

// ---- the task-info snapshot with the scripted kind ----

int set_figures(u32 id, u32 n) {
    // All fields are written within one engine call, and all get the same number. A snapshot taken
    // between two such calls therefore has equal figures, which is what the reader test relies on.
    // A task that is not found gives -1.
    return kxm_test::on_engine([id, n] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) != SUCCESS) return -1;
        task->download_speed = n;
        task->server_speed = n;
        task->percent = n;
        task->file_size = n;
        task->downloaded_bytes = n;
        task->written_bytes = n;
        return 0;
    });
}

TEST_F(EngineApiCalls, SnapshotAppearsAtStartAndGoesAtDelete) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 first = 0;
    u32 second = 0;
    ASSERT_EQ(kxm_test::create_test_task(&first), SUCCESS);
    TASK_INFO info{};
    EXPECT_EQ(kx_get_task_info(first, &info), 4107) << "no slot before the first rewrite";
    // Set before the start, because the start rewrites the snapshot and the reads below look for
    // these figures in it.
    ASSERT_EQ(set_figures(first, 77), 0);
    ASSERT_EQ(kx_start_task(first), SUCCESS);
    ASSERT_EQ(kx_get_task_info(first, &info), SUCCESS);
    EXPECT_EQ(info.task_id, first);
    EXPECT_EQ(info.state, static_cast<u32>(TASK_STATE_RUNNING));
    EXPECT_EQ(info.download_speed, 77u);
    EXPECT_EQ(info.file_size, 77u);
    EXPECT_EQ(info.peer_pipe_info.count, 0u);

    ASSERT_EQ(kxm_test::create_test_task(&second), SUCCESS);
    EXPECT_EQ(kx_get_task_info(second, &info), 4107);
    // Creating a task does not publish it. This call forces a rewrite, after which even an idle
    // task can be read.
    EXPECT_EQ(kx_update_task_manager(), SUCCESS);
    ASSERT_EQ(kx_get_task_info(second, &info), SUCCESS);
    EXPECT_EQ(info.state, static_cast<u32>(TASK_STATE_IDLE));

    ASSERT_EQ(kx_stop_task(first), SUCCESS);
    ASSERT_EQ(kx_delete_task(first), SUCCESS);
    EXPECT_EQ(kx_get_task_info(first, &info), 4107) << "the delete clears the slot";
    // Deleted without a stop, since this task was not started. It is the last one, so the snapshot
    // must also be cleared when the list becomes empty.
    ASSERT_EQ(kx_delete_task(second), SUCCESS);
    EXPECT_EQ(kx_get_task_info(second, &info), 4107) << "also of the last task";
}

TEST_F(EngineApiCalls, BitTorrentQueriesByKind) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 p2sp = 0;
    u32 bt = 0;
    ASSERT_EQ(kxm_test::create_test_task(&p2sp), SUCCESS);
    // Selects the kind of the next test task. The scripted operations are registered for that kind
    // before the task is created, and the first task keeps its own kind.
    TestKind::get().next_kind = TASK_KIND_BT;
    tm_set_task_kind_ops(TASK_KIND_BT, &kxm_test::kTestKindOps);
    ASSERT_EQ(kxm_test::create_test_task(&bt), SUCCESS);
    u8 out[20] = {};
    EXPECT_EQ(kx_get_bt_task_sub_file_gcid(p2sp, 0, out), 4116) << "another kind";
    // The output pointer is null and the answer is still 4116, so the kind is checked before the
    // pointer.
    EXPECT_EQ(kx_get_bt_acc_file_index(p2sp, nullptr), 4116);
    EXPECT_EQ(kx_get_bt_task_sub_file_gcid(bt, 0, out), 4116) << "a task of kind 1 the BitTorrent module did not make";
    // An unknown id is refused first, even with both outputs null.
    EXPECT_EQ(kx_get_bt_tmp_file_path(99, nullptr, nullptr), 4107);
    EXPECT_EQ(kx_delete_task(bt), SUCCESS);
    EXPECT_EQ(kx_delete_task(p2sp), SUCCESS);
    // Removed after the deletes, because the BitTorrent-kind task ran on these operations.
    tm_set_task_kind_ops(TASK_KIND_BT, nullptr);
}

// Two readers against the writer: every read finds the task and sees one rewrite whole.
TEST_F(EngineApiCalls, ReadersNeverSeeAHalfWrittenSnapshot) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 id = 0;
    ASSERT_EQ(kxm_test::create_test_task(&id), SUCCESS);
    // The figures are made equal before the start, so that the first snapshot the readers can see
    // already obeys the rule they check.
    ASSERT_EQ(set_figures(id, 1), 0);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<u32> bad{0};
    std::atomic<u32> reads{0};
    // Reads without a pause until told to stop. All figures of one rewrite are equal, so a read
    // that caught half of rewrite 5 and half of rewrite 6 would show two different numbers and
    // count as bad. A failed lookup counts as bad too, since the task exists for the whole time.
    auto reader = [&] {
        while (!stop.load()) {
            TASK_INFO info{};
            int ret = kx_get_task_info(id, &info);
            if (ret != SUCCESS || info.task_id != id || info.server_speed != info.download_speed ||
                info.file_size != info.download_speed || info.written_bytes != info.download_speed)
                bad++;
            reads++;
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    // Makes 398 rewrites, for 2 to 399. The figures change in the task first and reach the readers
    // with the update, so each round replaces one whole set by the next.
    for (u32 n = 2; n < 400; n++) {
        ASSERT_EQ(set_figures(id, n), 0);
        ASSERT_EQ(kx_update_task_manager(), SUCCESS);
    }
    stop = true;
    // Both readers have to end before the task is stopped and deleted, or their last reads would
    // miss it and be counted as bad.
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0u);
    // Without at least one read, the zero count of bad reads would prove nothing.
    EXPECT_GT(reads.load(), 0u);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
