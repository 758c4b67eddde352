// test-labels: integration concurrency
// The embedded-device statistics reports, built from fixture records of P2SP, BitTorrent and eMule
// tasks and sent through the engine's own reporter to hubsim, which decodes each one field by field
// by its own tables and checks every length the packet declares: what a finished, a failed and a
// stopped P2SP task send, the 3-second minimum of the stop reports, durations that are not
// positive, URLs and referrers without credentials, the values a report cannot go without, and the
// name-resolution report's list limits.
#include "engine/hub/reporter_embed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/data/file_info.h"
#include "engine/hub/reporter_errors.h"
#include "engine/task/task.h"
#include "reporter_env.h"
#include "reporter_fixtures.h"

namespace {

using namespace kxm_test;

// ---- the table ----

struct Sent {
    u32 command;
    // Only the fields named here are compared, so a row lists just what it is about and the rest
    // of the packet goes unchecked apart from its header and lengths.
    Fields fields;
};
// One case of a table: the report calls to make, the value they must return and the reports that
// must arrive.
struct Row {
    const char* name;
    std::function<int()> build;  // on the engine thread
    // A report left out by a rule, such as a stop after 2 s, still counts as success and gives 0.
    // A refused one gives its REPORTER_ERR code. In both cases sent can be empty, so this value
    // tells them apart.
    int result;
    std::vector<Sent> sent;      // in order; nothing else reaches the server
};


// The full stop report of a finished task. The three byte counts add up to 3000 + 2000 + 1000 =
// 6000, and over 10 s that is the speed 600. The file size lies above 32 bits: cut to 32 bits,
// 5368709127 would arrive as 1073741831. The runs of counters start at different numbers (201,
// 301, 1001), so a group written in another's place shows up, and file_report_18 carries on where
// the 17 entries from 1001 to 1017 end.
const Fields kFinishedStop = {
    {"create_kind", "0"},  {"url", kUrl},            {"referrer", kReferrer},        {"cid", kCidHex},
    {"gcid", kCalcGcidHex}, {"file_size", "5368709127"}, {"block_size", "2097152"}, {"file_name", "movie.mkv"},
    {"duration", "10"},    {"speed", "600"},         {"playing", "0"},               {"play_a", zeros(6)},
    {"server_bytes", "3000"}, {"peer_bytes", "2000"}, {"cdn_peer_bytes", "1000"},   {"stop_state", "1"},
    {"failure_code", "0"}, {"percent", "42"},        {"play_b", zeros(11)},          {"file_report", run(1001, 17)},
    {"cm_report", run(201, 22)}, {"hub_stats", run(301, 15)}, {"zero", "0"},        {"small_transfer_bytes", "77"},
    {"file_report_18", "1018"},
};

// Rows that call emb_reporter_p2sp_task_stopped check which reports a task state leads to and in
// what order. The others call the function of a single report, so one rule can be checked without
// the other reports.
std::vector<Row> p2sp_rows() {
    return {
        {"a finished task sends its stop report, then 2101",
         [] {
             // The second argument of p2sp is the running time in seconds, counted from the start
             // to the last-running time. It comes back as the report's duration.
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             return emb_reporter_p2sp_task_stopped(&t, 1);
         },
         0,
         {{5101, kFinishedStop},
          {2101,
           {{"create_kind", "0"}, {"url", kUrl}, {"referrer", kReferrer}, {"cid", kCidHex}, {"gcid", kCalcGcidHex},
            {"file_size", "5368709127"}, {"block_size", "2097152"}, {"file_name", "movie.mkv"}, {"duration", "10"},
            {"speed", "600"}, {"zero", "0"}}}}},
        {"a failed task sends its stop report, then 2107 with the server hub's GCID only",
         [] {
             // The address must be set before the reports are built, because 2107 carries it as
             // local_ip. inet_addr already gives network byte order, and the expected text is the
             // same dotted address.
             yb_set_local_ip(inet_addr("192.168.31.7"));
             // Twice the running time of the first row with the same bytes: 6000 / 20 gives the
             // speed 300.
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_FAILED, 20);
             return emb_reporter_p2sp_task_stopped(&t, 1);
         },
         0,
         {{5101, {{"stop_state", "2"}, {"failure_code", "130"}, {"duration", "20"}, {"speed", "300"}}},
          {2107,
           {{"create_kind", "0"}, {"url", kUrl}, {"referrer", kReferrer}, {"cid", kCidHex}, {"gcid", kShubGcidHex},
            {"file_size", "5368709127"}, {"block_size", "2097152"}, {"file_name", "movie.mkv"},
            {"failure_code", "130"}, {"percent", "42"}, {"local_ip", "192.168.31.7"}, {"duration", "20"},
            {"speed", "300"}, {"zero", "0"}}}}},
        {"a task stopped while running sends its stop report only",
         [] {
             // A running task is neither a success nor a failure, so neither 2101 nor 2107 follows
             // the stop report, and its stop_state is 0 where success gives 1 and failure 2.
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 10);
             return emb_reporter_p2sp_task_stopped(&t, 1);
         },
         0, {{5101, {{"stop_state", "0"}, {"failure_code", "0"}}}}},
        {"a task that is playing sends no stop report",
         [] {
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // The 0 holds back only 5101; the task state still decides about 2101.
             return emb_reporter_p2sp_task_stopped(&t, 0);
         },
         0, {{2101, {{"duration", "10"}}}}},
        {"2 s after its start: no stop report",
         [] {
             // One second below the minimum. Together with the next row, which sends at exactly 3
             // s, this fixes the limit as "less than 3 is dropped".
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 2);
             return emb_reporter_common_stop_task(&t, nullptr);
         },
         0, {}},
        {"3 s after its start: a stop report of duration 3",
         [] {
             // 6000 bytes over 3 s give the speed 2000.
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 3);
             return emb_reporter_common_stop_task(&t, nullptr);
         },
         0, {{5101, {{"duration", "3"}, {"speed", "2000"}}}}},
        {"a last-running time not after the start: duration 0 and speed 0",
         [] {
             // One task has its last-running time 5 s before the start, the other exactly at it.
             // Both count as duration 0, and the speed must then be 0 instead of a division by
             // zero or a huge unsigned number.
             const EMB_P2SP_TASK done = p2sp(TASK_STATE_SUCCESS, -5);
             const EMB_P2SP_TASK failed = p2sp(TASK_STATE_FAILED, 0);
             // The 1 asks for a stop report too, but a duration of 0 is under the 3-second
             // minimum, so 5101 is missing from the expected list. That minimum does not hold back
             // 2101 and 2107.
             int a = emb_reporter_p2sp_task_stopped(&done, 1);
             int b = emb_reporter_p2sp_task_stopped(&failed, 1);
             return a != SUCCESS ? a : b;
         },
         0, {{2101, {{"duration", "0"}, {"speed", "0"}}}, {2107, {{"duration", "0"}, {"speed", "0"}}}}},
        {"the streaming path's play statistics",
         [] {
             const EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 10);
             // The play counters run from 1 to 17, split in the packet into play_a (1 to 6) and
             // play_b (7 to 17). Passing them also turns playing to 1; with a null pointer it is 0
             // and both groups are zeros.
             const VOD_PLAY_STATS play = counting_play();
             return emb_reporter_common_stop_task(&t, &play);
         },
         0, {{5101, {{"playing", "1"}, {"play_a", run(1, 6)}, {"play_b", run(7, 11)}}}}},
        {"a content-id task sends no URL or referrer, and its create kind tells the ids came with a URL",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // Query modes 2 and 3 both leave out the URL and referrer. With url_carries_ids set
             // the create kind is 4, without it 3.
             t.query_mode = 2;
             t.url_carries_ids = 1;
             int a = emb_reporter_common_task_download_stat(&t);
             // The same task is changed between the two calls, so the row holds only if each call
             // has written its values into the packet before it returns.
             t.query_mode = 3;
             t.url_carries_ids = 0;
             int b = emb_reporter_common_task_download_stat(&t);
             return a != SUCCESS ? a : b;
         },
         0,
         {{2101, {{"create_kind", "4"}, {"url", ""}, {"referrer", ""}}},
          {2101, {{"create_kind", "3"}, {"url", ""}, {"referrer", ""}}}}},
        {"a resumed URL task, an FTP URL with a user only",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             t.query_mode = 1;
             // The user name must go even though no password follows it: "carol@" is cut and the
             // scheme, host and path stay. The null referrer is sent as an empty text.
             t.task_url = "ftp://carol@127.0.0.1/pub/a.iso";
             t.referrer = nullptr;
             return emb_reporter_common_task_download_stat(&t);
         },
         0, {{2101, {{"create_kind", "1"}, {"url", "ftp://127.0.0.1/pub/a.iso"}, {"referrer", ""}}}}},
        {"without a computed GCID the server hub's is sent",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // Only the computed GCID is marked invalid, so both reports fall back to the one from
             // the server hub.
             t.ids.calc_gcid_valid = 0;
             int a = emb_reporter_common_task_download_stat(&t);
             int b = emb_reporter_common_stop_task(&t, nullptr);
             return a != SUCCESS ? a : b;
         },
         0, {{2101, {{"gcid", kShubGcidHex}}}, {5101, {{"gcid", kShubGcidHex}}}}},
        {"2107 and 5101 send what is missing empty",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_FAILED, 10);
             // The flags stand for the CID, the computed GCID and the server hub's GCID, in that
             // order. With only the computed one valid, 5101 sends it while 2107, which takes the
             // server hub's alone, sends an empty GCID. Neither report is refused for what is
             // missing, unlike 2101.
             set_ids(&t.ids, false, true, false);
             t.final_file_name = nullptr;
             return emb_reporter_p2sp_task_stopped(&t, 1);
         },
         0,
         {{5101, {{"cid", ""}, {"gcid", kCalcGcidHex}, {"file_name", ""}}},
          {2107, {{"cid", ""}, {"gcid", ""}, {"file_name", ""}}}}},
        {"the final name is cut to 1016 bytes",
         [] {
             // 1100 bytes are 84 more than the limit, so the row sees both that the name is
             // shortened and where. The report is still sent and returns success.
             static const std::string name(1100, 'n');
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             t.final_file_name = name.c_str();
             return emb_reporter_common_task_download_stat(&t);
         },
         0, {{2101, {{"file_name", std::string(1016, 'n')}}}}},
        {"2101 without a valid CID", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // Both GCIDs stay as the fixture set them, so the missing CID alone must stop the
             // report before anything is sent.
             t.ids.cid_valid = 0;
             return emb_reporter_common_task_download_stat(&t);
         }, REPORTER_ERR_NO_CID, {}},
        {"2101 without any GCID", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // The CID stays valid and both GCIDs are off, so the fallback from the computed one
             // to the server hub's has nothing left.
             set_ids(&t.ids, true, false, false);
             return emb_reporter_common_task_download_stat(&t);
         }, REPORTER_ERR_NO_GCID, {}},
        {"2101 without the final name", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // An empty name counts as missing here, while 2107 and 5101 go out without one.
             t.final_file_name = "";
             return emb_reporter_common_task_download_stat(&t);
         }, REPORTER_ERR_NO_FILE_NAME, {}},
        {"the P2SP reports refuse another kind of task", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             t.task_kind = TASK_KIND_BT;
             // All three calls are made before the results are looked at, so a report wrongly sent
             // by one of them would also show up at the server.
             const int results[] = {emb_reporter_common_task_download_stat(&t),
                                    emb_reporter_common_task_download_fail(&t),
                                    emb_reporter_common_stop_task(&t, nullptr)};
             // The first result that differs is returned as it is, so a failing row prints the
             // wrong value itself.
             for (int r : results)
                 if (r != REPORTER_ERR_WRONG_TASK_KIND) return r;
             // The cast makes both returns an int, since a lambda's return type can be deduced
             // only when its returns agree.
             return static_cast<int>(REPORTER_ERR_WRONG_TASK_KIND);
         }, REPORTER_ERR_WRONG_TASK_KIND, {}},
        {"no stop report without the file's report record", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 10);
             // The 10 s are well over the minimum, so only the null record can be why nothing is
             // sent. The call still returns success.
             t.file_report = nullptr;
             return emb_reporter_common_stop_task(&t, nullptr);
         }, 0, {}},
        {"without the connect manager's counters the stop report sends zeros", [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 10);
             // Unlike the file's report record, these counters may be missing: their 22 places are
             // filled with zeros so the packet keeps its layout, and hub_stats keeps its own
             // values.
             t.cm_report = nullptr;
             return emb_reporter_common_stop_task(&t, nullptr);
         }, 0, {{5101, {{"cm_report", zeros(22)}, {"hub_stats", run(301, 15)}}}}},
    };
}

// The fields that the torrent and sub-file reports have in common; with() adds each report's own.
// The last byte of the hash differs from the others, so a cut or reversed hash is noticed. The
// total size needs more than 32 bits.
const Fields kTorrent = {{"info_hash", repeat("ab", 19) + "01"},
                         {"title", "Disc set"},
                         {"file_count", "3"},
                         {"total_size", "6442450944"},
                         {"piece_size", "262144"}};
// Added to kTorrent for the sub-file reports. The offset is 2^32 + 5, so an offset cut to 32 bits
// would arrive as 5.
const Fields kSubFile = {{"file_index", "2"},         {"offset", "4294967301"}, {"cid", kCidHex},
                         {"size", "1073741827"},      {"name", "disc2.iso"}};

// Two kinds of report are covered: those of the whole torrent, timed by its start and last-running
// time, and those of one sub-file, timed by its own download_time. The sub-file reports also take
// the torrent's task, for the fields of kTorrent.
std::vector<Row> bt_rows() {
    return {
        {"2103 for a finished torrent", [] {
             const EMB_BT_TASK t = bt_task();
             return emb_reporter_bt_task_download_stat(&t);
         }, 0, {{2103, with(kTorrent, {{"duration", "20"}, {"speed", "50"}})}}},
        {"2103 refuses another kind of task", [] {
             EMB_BT_TASK t = bt_task();
             t.task_kind = TASK_KIND_P2SP;
             return emb_reporter_bt_task_download_stat(&t);
         }, REPORTER_ERR_WRONG_TASK_KIND, {}},
        {"5103 at the torrent's stop; nothing under 3 s", [] {
             EMB_BT_TASK t = bt_task();
             int a = emb_reporter_bt_stop_task(&t);
             // The second stop comes after 2 s and returns success without a report, so just one
             // 5103 is expected for the two calls.
             t.last_running_time = t.start_time + 2;
             int b = emb_reporter_bt_stop_task(&t);
             return a != SUCCESS ? a : b;
         }, 0,
         {{5103, with(kTorrent, {{"duration", "20"}, {"speed", "50"}, {"streaming_mode", "1"}, {"server_bytes", "400"},
                                 {"p2p_peer_bytes", "300"}, {"vip_peer_bytes", "200"}, {"stop_state", "1"},
                                 {"failure_code", "0"}, {"percent", "100"}, {"zero", "0"}})}}},
        {"2105 for a finished sub-file", [] {
             const EMB_BT_TASK t = bt_task();
             const EMB_BT_FILE f = bt_file();
             return emb_reporter_bt_file_download_stat(&t, &f);
         }, 0,
         {{2105, with(with(kTorrent, kSubFile), {{"gcid", kCalcGcidHex}, {"download_time", "10"}, {"speed", "10"},
                                                 {"zero", "0"}})}}},
        {"2105 needs the sub-file's CID and a GCID", [] {
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             set_ids(&f.ids, false, true, true);
             const int no_cid = emb_reporter_bt_file_download_stat(&t, &f);
             set_ids(&f.ids, true, false, false);
             const int no_gcid = emb_reporter_bt_file_download_stat(&t, &f);
             // A row has one result for two calls: the second code is returned only when the first
             // was right, and -1 stands for a wrong first one.
             return no_cid == REPORTER_ERR_NO_CID ? no_gcid : -1;
         }, REPORTER_ERR_NO_GCID, {}},
        {"2109 for a failed sub-file: the server hub's GCID only", [] {
             yb_set_local_ip(inet_addr("10.1.2.3"));
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             f.error_code = 15389;
             f.percent = 37;
             int a = emb_reporter_bt_file_download_fail(&t, &f);
             // The computed GCID is left as it was, yet the second 2109 must send an empty one:
             // there is no fallback to it in a failure report. A missing CID is sent empty too,
             // where 2105 refuses it.
             f.ids.shub_gcid_valid = 0;
             f.ids.cid_valid = 0;
             int b = emb_reporter_bt_file_download_fail(&t, &f);
             return a != SUCCESS ? a : b;
         }, 0,
         {{2109, with(with(kTorrent, kSubFile), {{"gcid", kShubGcidHex}, {"error_code", "15389"}, {"percent", "37"},
                                                 {"local_ip", "10.1.2.3"}, {"download_time", "10"}, {"speed", "10"},
                                                 {"zero", "0"}})},
          {2109, {{"cid", ""}, {"gcid", ""}}}}},
        {"5105 at a sub-file's stop, from the streaming path", [] {
             const EMB_BT_TASK t = bt_task();
             const EMB_BT_FILE f = bt_file();
             const VOD_PLAY_STATS play = counting_play();
             // Here the play statistics and the streaming flag are both given; the next row passes
             // null and 0 and gets streaming 0 and a zeroed play_a.
             return emb_reporter_bt_stop_file(&t, &f, &play, 1);
         }, 0,
         {{5105, with(with(kTorrent, kSubFile),
                      {{"gcid", kCalcGcidHex}, {"download_time", "10"}, {"speed", "10"}, {"streaming", "1"},
                       {"play_a", run(1, 6)}, {"server_bytes", "40"}, {"p2p_peer_bytes", "30"},
                       {"vip_peer_bytes", "20"}, {"file_state", "1"}, {"error_code", "0"}, {"percent", "100"},
                       {"play_b", run(7, 11)}, {"file_report", run(1001, 17)}, {"cm_report", run(201, 22)},
                       {"hub_stats", run(301, 15)}, {"zero", "0"}})}}},
        {"5105's sub-file state from the file status", [] {
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             f.cm_report = nullptr;
             // Each pair is file_status and waits_success_close. Status 1 is reported as state 1
             // only while waits_success_close is set, otherwise as 0; status 3 gives 2 and status
             // 0 gives 0. The four expected reports stand in the same order.
             const std::pair<u32, u32> statuses[] = {{1, 1}, {1, 0}, {3, 0}, {0, 0}};
             for (const auto& [status, waiting] : statuses) {
                 f.file_status = status;
                 f.waits_success_close = waiting;
                 int ret = emb_reporter_bt_stop_file(&t, &f, nullptr, 0);
                 if (ret != SUCCESS) return ret;
             }
             return 0;
         }, 0,
         {{5105, {{"file_state", "1"}, {"streaming", "0"}, {"play_a", zeros(6)}, {"cm_report", zeros(22)}}},
          {5105, {{"file_state", "0"}}},
          {5105, {{"file_state", "2"}}},
          {5105, {{"file_state", "0"}}}}},
        {"no 5105 under 3 s of download time or without the report record", [] {
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             // The limit applies to the sub-file's own download time. The torrent itself has run
             // for 20 s, which does not help.
             f.download_time = 2;
             int a = emb_reporter_bt_stop_file(&t, &f, nullptr, 0);
             // The time is put back over the limit, so the second call is silent only because of
             // the null record.
             f.download_time = 10;
             f.file_report = nullptr;
             int b = emb_reporter_bt_stop_file(&t, &f, nullptr, 0);
             return a != SUCCESS ? a : b;
         }, 0, {}},
    };
}

// The stored GCID, forty times the digit 4, differs from the computed one of the fixtures, so the
// rows can tell which of the two was sent. The hashes end in a byte or a run of zeros unlike their
// start, which shows a shift or a cut.
const Fields kEmuleHead = {{"file_id", repeat("ed", 15) + "02"},
                           {"part_hashes", "515253" + std::string(58, '0')},
                           {"aich_hash", "a1a2" + std::string(36, '0')},
                           {"cid", kCidHex},
                           {"gcid", std::string(40, '4')},
                           {"file_size", "734003200"},
                           {"file_name", "film.avi"}};

std::vector<Row> emule_rows() {
    return {
        {"5107 after completion", [] {
             const EMB_EMULE_TASK t = emule_task();
             // The last argument is the task's state: 3 is reported as stop_state 1, 4 as 2 and 1
             // as 0. The four byte counts add up to 1200 + 600 + 300 + 100 = 2200, and 2200 / 12
             // is cut to the speed 183.
             return emb_reporter_emule_stop_task(&t, nullptr, 3);
         }, 0,
         {{5107, with(kEmuleHead, {{"duration", "12"}, {"speed", "183"}, {"zero", "0"}, {"play_a", zeros(6)},
                                   {"server_bytes", "1200"}, {"p2p_peer_bytes", "600"}, {"emule_source_bytes", "300"},
                                   {"vip_peer_bytes", "100"}, {"stop_state", "1"}, {"failure_code", "0"},
                                   {"percent", "100"}, {"play_b", zeros(11)}, {"file_report", run(1001, 17)},
                                   {"cm_report", run(201, 22)}, {"hub_stats", run(301, 15)}})}}},
        {"5107 after a failure, and after a stop while running", [] {
             EMB_EMULE_TASK t = emule_task();
             t.failure_code = 20483;
             t.percent = 12;
             int a = emb_reporter_emule_stop_task(&t, nullptr, 4);
             // The failure code is cleared before the second call, so states 1 and 3 both go with
             // code 0 and only the last argument can tell them apart.
             t.failure_code = 0;
             int b = emb_reporter_emule_stop_task(&t, nullptr, 1);
             return a != SUCCESS ? a : b;
         }, 0,
         {{5107, {{"stop_state", "2"}, {"failure_code", "20483"}, {"percent", "12"}}},
          {5107, {{"stop_state", "0"}, {"failure_code", "0"}}}}},
        {"5107: the computed GCID without a stored one; duration 0 and speed 0", [] {
             EMB_EMULE_TASK t = emule_task();
             t.stored_gcid_valid = 0;
             // 5107 has no 3-second minimum: a task that ran for 0 s still sends its report,
             // unlike 5101, 5103 and 5105.
             t.last_running_time = t.start_time;
             return emb_reporter_emule_stop_task(&t, nullptr, 3);
         }, 0, {{5107, {{"gcid", kCalcGcidHex}, {"duration", "0"}, {"speed", "0"}}}}},
        {"no 5107 without the report record; another kind of task refused", [] {
             EMB_EMULE_TASK t = emule_task();
             t.file_report = nullptr;
             int a = emb_reporter_emule_stop_task(&t, nullptr, 3);
             // A fresh task brings the report record back, so the second call is refused for its
             // kind and not passed over for the missing record.
             t = emule_task();
             t.task_kind = TASK_KIND_BT;
             return a != SUCCESS ? a : emb_reporter_emule_stop_task(&t, nullptr, 3);
         }, REPORTER_ERR_WRONG_TASK_KIND, {}},
    };
}

std::vector<Row> dns_rows() {
    return {
        {"3101 sends at most 3 entries of its first list and 12 of its second", [] {
             LIST a;
             LIST b;
             list_init(&a);
             list_init(&b);
             // The numbers are stored in the element pointers themselves, so there is nothing
             // behind them to free. Five entries against a limit of 3 and thirteen against a limit
             // of 12 make both lists too long; the surplus at the end is dropped and the call
             // succeeds.
             for (uintptr_t v = 1; v <= 5; ++v) list_push(&a, reinterpret_cast<void*>(v));
             for (uintptr_t v = 101; v <= 113; ++v) list_push(&b, reinterpret_cast<void*>(v));
             int ret = emb_reporter_dns_abnormal(77, &a, "127.0.0.1", &b);
             // The lists still belong to the caller after the call, which clears them once the
             // report is built.
             list_clear(&a);
             list_clear(&b);
             return ret;
         }, 0, {{3101, {{"value", "77"}, {"a", "1,2,3"}, {"text", "127.0.0.1"}, {"b", run(101, 12)}}}}},
        {"3101 with empty lists", [] { return emb_reporter_dns_abnormal(5, nullptr, nullptr, nullptr); }, 0,
         {{3101, {{"value", "5"}, {"a", ""}, {"text", ""}, {"b", ""}}}}},
    };
}

// ---- running the table ----

class ReporterEmbed : public ReporterSimTest {
protected:
    void SetUp() override {
        // The base class must come first: it checks that hubsim runs and empties its log, and the
        // settings below read hubsim's ports.
        ReporterSimTest::SetUp();
        // No report kind is refused, so all six go to hubsim. No hub simulator is given, so the
        // engine's other hub servers point at the port nobody listens on.
        start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    }

    // Builds the row's reports, then a marker report; what hubsim got before the marker is the row's.
    void check(const Row& row, u32 marker) {
        SCOPED_TRACE(row.name);
        // Records of earlier rows must be gone, because everything found before the marker is
        // counted as this row's.
        ASSERT_TRUE(sim_->clear());
        int result = -1;
        // The reports and the marker are queued in one call on the engine thread, so nothing else
        // on that thread comes between them. They go through one device's queue in order, so once
        // the marker has arrived, whatever the row sent has arrived before it. This also lets a
        // row prove that nothing was sent without waiting a fixed time.
        on_engine([&] {
            result = row.build();
            EXPECT_EQ(emb_reporter_dns_abnormal(marker, nullptr, "marker", nullptr), SUCCESS);
            return 0;
        });
        EXPECT_EQ(result, row.result);
        std::vector<JsonValue> got;
        ASSERT_TRUE(eventually([&] {
            // Each try reads hubsim's whole log again, so what the try before collected must be
            // dropped or it would count twice.
            got.clear();
            bool marked = false;
            for (JsonValue& r : requests(sim_, REPORTER_KIND_EMBED_HUB)) {
                // The online-state report does not come from the row's calls, so one that arrives
                // meanwhile must not count as an extra report.
                if (json_int(r.get(), "command") == REPORTER_ONLINE_STATE_CMD) continue;
                // The command alone is not enough, as the name-resolution rows send 3101
                // themselves with the values 77 and 5. The value is compared as decimal text:
                // 0xFEED0001 reads as 4276944897.
                if (json_int(r.get(), "command") == 3101 && report_field(r.get(), "value") == std::to_string(marker)) {
                    marked = true;
                    break;
                }
                got.push_back(std::move(r));
            }
            return marked;
        }));
        // This has to stop the check on a mismatch, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(got.size(), row.sent.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            json_object* r = got[i].get();
            EXPECT_EQ(json_int(r, "command"), row.sent[i].command);
            // An empty text means hubsim found no wrong length.
            EXPECT_EQ(length_errors(r), "");
            EXPECT_EQ(report_field(r, "version"), "2.215.3.50");
            EXPECT_EQ(report_field(r, "partner_id"), "20000215");
            // Only the length of the peer id is checked, not its value.
            EXPECT_EQ(report_field(r, "peer_id").size(), 16u);
            // A field that hubsim did not decode reads as "<absent>", so an expected empty text is
            // met only by a field that is present and empty.
            for (const auto& [name, value] : row.sent[i].fields) EXPECT_EQ(report_field(r, name), value) << name;
        }
    }
    void check_all(const std::vector<Row>& table) {
        // Each row gets its own marker value, from 0xFEED0001 upwards, so the marker of one row
        // cannot end the wait of another.
        u32 marker = 0xFEED0000;
        for (const Row& row : table) check(row, ++marker);
    }
};

// Each of these tests starts a new engine in SetUp and runs its whole table on it, while the
// hubsim process is shared by the suite. The rows of a table therefore run one after another on
// the same engine, and SCOPED_TRACE names the row that failed.
TEST_F(ReporterEmbed, P2spTaskReports) { check_all(p2sp_rows()); }
TEST_F(ReporterEmbed, BitTorrentReports) { check_all(bt_rows()); }
TEST_F(ReporterEmbed, EmuleReport) { check_all(emule_rows()); }
TEST_F(ReporterEmbed, NameResolutionReport) { check_all(dns_rows()); }

}  // namespace
