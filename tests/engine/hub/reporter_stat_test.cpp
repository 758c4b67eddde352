// test-labels: integration concurrency
// The task statistics reports, built from fixture records of P2SP, BitTorrent and eMule tasks and
// sent through the engine's own reporter to hubsim, which deciphers each one and decodes it field
// by field by its own tables, checking every length the packet declares: what a finished, a failed
// and a content-id P2SP task's stop sends, the 10240-byte threshold of the insert reports, URLs and
// referrers without credentials and in UTF-8, durations that are not positive, the stop's rule for
// the resource report, and the values a report cannot go without.
#include "engine/hub/reporter_stat.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/file_info.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_fields.h"
#include "engine/task/task.h"
#include "platform/net_info.h"
#include "reporter_env.h"
#include "reporter_fixtures.h"

namespace {

using namespace kxm_test;

// ---- the table ----

struct Sent {
    // Picks the server whose requests this entry is compared with; check() walks the kinds one at
    // a time, so the order between entries of different kinds is not tested.
    u32 kind;  // reporter device kind
    // Compared with the command the server decoded. It also decides which identity fields
    // expect_identity() asks for.
    u32 command;
    // A subset is enough: check() compares the names listed here and says nothing about the
    // others. An empty list still checks the command, the declared lengths and, except for the
    // embedded hub, the identity fields.
    Fields fields;
};
// One case of a table: `build` sends reports, `result` is what it must return, and `sent` is what
// must arrive. A kind that `sent` does not mention must receive nothing, so leaving an entry out
// is itself an expectation.
struct Row {
    const char* name;
    std::function<int()> build;  // on the engine thread
    // The code returned by the last report call that `build` made, or by an earlier one that
    // failed. A report held back by a rule still gives 0, so the result alone does not prove that
    // anything was sent.
    int result;
    std::vector<Sent> sent;      // per kind in order; nothing else reaches the servers
};

// The largest u32, 2^32 - 1, written as decimal text because the decoded fields are compared as
// strings.
const std::string kNoLength = "4294967295";

// The 2005 of an unchanged finished fixture task. The file size is 5 GiB plus 7 bytes, so a value
// cut to 32 bits would show up as 1073741831. The GCID is the computed one, which goes before the
// server hub's when both are valid.
const Fields kInsertFinished = {
    {"url", kUrl},           {"url_tag", kNoLength},    {"referrer", kReferrer},   {"referrer_tag", kNoLength},
    {"text3", ""},           {"tag3", kNoLength},       {"file_size", "5368709127"}, {"cid", kCidHex},
    {"gcid", kCalcGcidHex},  {"hub_value", "90"},       {"block_size", "2097152"}, {"block_hashes", kHashesHex},
    {"suffix", "mkv"},       {"zero1", "0"},            {"user_mark", "1"},        {"local_ip", "192.168.31.7"},
    {"zero2", "0"},          {"correction_mark", "1"},  {"zero3", "0"},
};
// The 3009 of the same task. The URL and referrer are the same stripped texts as in 2005, and the
// duration is the 10 that the first row passes to stopped(). Rows that test a single rule name
// just the fields that the rule changes.
const Fields kStatFinished = {
    {"cid", kCidHex},           {"url", kUrl},           {"referrer", kReferrer},  {"created_by", "0"},
    {"file_size", "5368709127"}, {"server_bytes", "3000"}, {"peer_bytes", "2000"}, {"cdn_peer_bytes", "1000"},
    {"zero1", "0"},             {"duration", "10"},      {"suffix", "mkv"},        {"end_mark", "1"},
    {"end_mark2", "1"},         {"zero2", "0"},          {"slots", std::string(180, '0')}, {"zero3", "0"},
    {"zero4", "0"},             {"zero5", "0"},          {"text1", ""},            {"zero6", "00000000"},
    {"local_ip", "192.168.31.7"}, {"zero7", "0"},        {"zero8", "0"},           {"gcid", kCalcGcidHex},
    {"zero9", "0"},             {"text2", ""},           {"hub_bits", "0"},        {"zero10", "0"},
    {"text3", ""},              {"file_name", "movie.mkv"}, {"zero11", "0,0,0,0"}, {"text4", ""},
};
// The 3011 of a failed task. It has a CID but no GCID field, which is why the table of missing
// values further down has no GCID case for this report.
const Fields kFailFinished = {
    {"url", kUrl},          {"failure_code", "130"}, {"referrer", kReferrer}, {"cid", kCidHex},
    {"file_size", "5368709127"}, {"zero1", "0"},     {"text1", ""},           {"zero2", "00000000"},
    {"local_ip", "192.168.31.7"}, {"zero3", "0"},    {"zero4", "0"},          {"end_mark", "1"},
    {"zero5", "0"},         {"zero6", "0"},          {"text2", ""},           {"zero7", "0"},
    {"percent", "42"},
};

// The stop of a P2SP task, with its record changed by `change` first.
std::function<int()> stopped(u32 state, i32 duration, const std::function<void(EMB_P2SP_TASK*)>& change = {}) {
    // Captures by value, because the returned function runs later on the engine thread, when the
    // parameters of stopped() are gone. The task record is made inside, so each run starts from a
    // fresh fixture.
    return [=] {
        // Set before the stop, since the full field lists for 2005, 3009 and 3011 expect this
        // address as `local_ip`. The rows that build their task by hand do not set it and do not
        // check that field.
        yb_set_local_ip(inet_addr("192.168.31.7"));
        EMB_P2SP_TASK t = p2sp(state, duration);
        // The default `change` is an empty std::function, and calling one throws, so it is tested
        // first.
        if (change) change(&t);
        // The second argument is 0 here, so no 5101 is expected; the row that passes 1 together
        // with a file report expects one.
        return reporter_p2sp_task_stopped(&t, 0);
    };
}

// Rows that need two reports from one record make both calls in one lambda and return the first
// error. The expected list then holds the two packets in call order, as they go to the same kind.
std::vector<Row> p2sp_rows() {
    return {
        {"a finished task made from a URL: 2005, 3009 and the embedded 2101", stopped(TASK_STATE_SUCCESS, 10), 0,
         {{REPORTER_KIND_SHUB, 2005, kInsertFinished},
          {REPORTER_KIND_STAT_HUB, 3009, kStatFinished},
          {REPORTER_KIND_EMBED_HUB, 2101, {{"url", kUrl}}}}},
        {"a failed task: 3011 and the embedded 2107", stopped(TASK_STATE_FAILED, 10), 0,
         {{REPORTER_KIND_STAT_HUB, 3011, kFailFinished}, {REPORTER_KIND_EMBED_HUB, 2107, {{"failure_code", "130"}}}}},
        {"the stop report first when it is due, also for a task stopped while running",
         [] {
             // Static, so that the pointer put into the task below stays valid after this lambda
             // has returned.
             static const FILE_REPORT_PARA report = {};
             EMB_P2SP_TASK t = p2sp(TASK_STATE_RUNNING, 10);
             t.file_report = &report;
             return reporter_p2sp_task_stopped(&t, 1);
         },
         0, {{REPORTER_KIND_EMBED_HUB, 5101, {{"stop_state", "0"}}}}},
        {"a finished task made from a content id: no URL texts, 3009 says 2",
         stopped(TASK_STATE_SUCCESS, 10, [](EMB_P2SP_TASK* t) { t->query_mode = 2; }), 0,
         {{REPORTER_KIND_SHUB, 2005, {{"url", ""}, {"referrer", ""}, {"text3", ""}, {"user_mark", "0"}}},
          {REPORTER_KIND_STAT_HUB, 3009, {{"url", ""}, {"referrer", ""}, {"created_by", "2"}}},
          {REPORTER_KIND_EMBED_HUB, 2101, {{"url", ""}}}}},
        {"a failed content-id task has no URL but its referrer",
         stopped(TASK_STATE_FAILED, 10, [](EMB_P2SP_TASK* t) { t->query_mode = 4; }), 0,
         {{REPORTER_KIND_STAT_HUB, 3011, {{"url", ""}, {"referrer", kReferrer}}},
          {REPORTER_KIND_EMBED_HUB, 2107, {}}}},
        {"a file of 10239 bytes is not offered to the server hub, one of 10240 is",
         [] {
             // Both calls use the same record, and just one 2005 is expected, carrying 10240. The
             // limit is therefore inclusive: 10240 is sent, while 10239 returns SUCCESS and sends
             // nothing.
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             t.file_size = 10239;
             // The small file must give SUCCESS and not an error, otherwise the second call is
             // never made and the row fails on its result.
             const int small = reporter_insertsres(&t);
             t.file_size = 10240;
             return small != SUCCESS ? small : reporter_insertsres(&t);
         },
         0, {{REPORTER_KIND_SHUB, 2005, {{"file_size", "10240"}}}}},
        {"an equal start and last-running time, and one before the start: duration 1",
         [] {
             // A duration of 0 puts the last-running time at the start time, the first of the two
             // cases that must be reported as 1.
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 0);
             const int equal = reporter_dw_stat(&t);
             // Five before the start. An unsigned subtraction would wrap to 4294967291, so the
             // expected 1 shows that the order of the two times is respected as well as their
             // equality.
             t.last_running_time = kStart - 5;
             return equal != SUCCESS ? equal : reporter_dw_stat(&t);
         },
         0, {{REPORTER_KIND_STAT_HUB, 3009, {{"duration", "1"}}}, {REPORTER_KIND_STAT_HUB, 3009, {{"duration", "1"}}}}},
        {"a URL without user name sends mark 0; an FTP URL with a user only is sent without it",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // This is the very text that the unchanged fixture task reports with mark 1. Here it
             // is the task's own URL with no user name in it, so the same URL goes out with mark
             // 0.
             t.task_url = kUrl.c_str();
             // A null referrer is allowed and arrives as an empty text, unlike a null URL, which
             // makes the report of a URL task fail.
             t.referrer = nullptr;
             const int plain = reporter_insertsres(&t);
             // A user name without a password still sets the mark to 1, and the user and its @
             // sign are gone from the URL that is sent. The referrer below has both a user and a
             // password and loses both.
             t.task_url = "ftp://carol@127.0.0.1/pub/a.iso";
             t.referrer = "ftp://dave:x@127.0.0.1/pub/";
             const int ftp = reporter_insertsres(&t);
             return plain != SUCCESS ? plain : ftp;
         },
         0,
         {{REPORTER_KIND_SHUB, 2005, {{"url", kUrl}, {"user_mark", "0"}, {"referrer", ""}}},
          {REPORTER_KIND_SHUB, 2005,
           {{"url", "ftp://127.0.0.1/pub/a.iso"}, {"user_mark", "1"}, {"referrer", "ftp://127.0.0.1/pub/"}}}}},
        {"a path in a local code page goes as UTF-8",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // The four bytes of the name become six in UTF-8, so the URL grows from 25 to 27
             // bytes. The length the packet declares has to be that of the converted text, which
             // check() tests through length_errors().
             t.task_url = "http://127.0.0.1/\xc4\xe3\xba\xc3.txt";  // GBK
             return reporter_dw_stat(&t);
         },
         0, {{REPORTER_KIND_STAT_HUB, 3009, {{"url", "http://127.0.0.1/\xe4\xbd\xa0\xe5\xa5\xbd.txt"}}}}},
        {"without a computed GCID the server hub's is sent",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // Clears just the flag of the computed GCID. The server hub's stays valid and must
             // then appear in both 2005 and 3009.
             t.ids.calc_gcid_valid = 0;
             const int a = reporter_insertsres(&t);
             return a != SUCCESS ? a : reporter_dw_stat(&t);
         },
         0,
         {{REPORTER_KIND_SHUB, 2005, {{"gcid", kShubGcidHex}}},
          {REPORTER_KIND_STAT_HUB, 3009, {{"gcid", kShubGcidHex}}}}},
        {"the hub's own content value is kept; suffix and final name are cut to 15 and 1015 bytes",
         [] {
             // Static, because the task keeps a bare pointer to these characters. At 1100 bytes
             // the name is well over the 1015 that are sent.
             static const std::string name(1100, 'n');
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // The unchanged fixture task reports 90 in this field; a value set here must go out
             // as it is.
             t.hub_content_value = 7;
             // Seventeen letters, a to q; the cut to 15 drops the last two and ends at o.
             t.file_suffix = "abcdefghijklmnopq";
             t.final_file_name = name.c_str();
             const int a = reporter_insertsres(&t);
             return a != SUCCESS ? a : reporter_dw_stat(&t);
         },
         0,
         {{REPORTER_KIND_SHUB, 2005, {{"hub_value", "7"}, {"suffix", "abcdefghijklmno"}}},
          {REPORTER_KIND_STAT_HUB, 3009, {{"suffix", "abcdefghijklmno"}, {"file_name", std::string(1015, 'n')}}}}},
        {"3009's hub bits, the origin-only setting as bit 2",
         [] {
             EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
             // These two flags give the first packet's 9, which is 1 + 8. The second packet swaps
             // them for two others and adds the setting: 22 is 2 + 4 + 16, with the setting as the
             // 4. Between them the two packets use five different bits, so a flag written to the
             // wrong bit changes one of the sums.
             t.size_from_hub = 1;
             t.phub_answered = 1;
             const int a = reporter_dw_stat(&t);
             t.size_from_hub = 0;
             t.phub_answered = 0;
             t.hub_ok = 1;
             t.tracker_answered = 1;
             settings_set_int_item("connect_manager.is_only_using_origin_server", 1);
             const int b = reporter_dw_stat(&t);
             // Put back before returning, as the setting lives outside the task record and the
             // rows of one test share an engine. Left at 1, it would add 4 to the hub bits of a
             // row placed after this one.
             settings_set_int_item("connect_manager.is_only_using_origin_server", 0);
             return a != SUCCESS ? a : b;
         },
         0,
         {{REPORTER_KIND_STAT_HUB, 3009, {{"hub_bits", "9"}}}, {REPORTER_KIND_STAT_HUB, 3009, {{"hub_bits", "22"}}}}},
    };
}

// When the stop offers the finished file to the server hub, and with which mark.
std::vector<Row> stop_rule_rows() {
    // Expected packets when the resource report is sent. Just the 2005 is checked for field
    // values, normally its mark; the empty lists for 3009 and 2101 say that those two must arrive
    // as well.
    const auto shub_and_stat = [](const Fields& insert) {
        return std::vector<Sent>{{REPORTER_KIND_SHUB, 2005, insert},
                                 {REPORTER_KIND_STAT_HUB, 3009, {}},
                                 {REPORTER_KIND_EMBED_HUB, 2101, {}}};
    };
    // The same stop with the resource report held back. The 2005 is missing from the list, so a
    // server hub that received one fails the row.
    const std::vector<Sent> stat_only = {{REPORTER_KIND_STAT_HUB, 3009, {}}, {REPORTER_KIND_EMBED_HUB, 2101, {}}};
    // The last row takes the block hashes away, so 2005 cannot be built. Its error must come back
    // as the result of the stop, and yet 3009 and 2101 must still arrive.
    return {
        {"a restricted-network task sends no resource report",
         stopped(TASK_STATE_SUCCESS, 10, [](EMB_P2SP_TASK* t) { t->restricted_network = 1; }), 0, stat_only},
        {"the hub answered with the ids: no resource report",
         stopped(TASK_STATE_SUCCESS, 10, [](EMB_P2SP_TASK* t) { t->hub_answered_ids = 1; }), 0, stat_only},
        {"the size came from the data: no resource report",
         stopped(TASK_STATE_SUCCESS, 10, [](EMB_P2SP_TASK* t) { t->size_from_data = 1; }), 0, stat_only},
        {"known to the hub, but the CID was corrected: mark 32",
         stopped(TASK_STATE_SUCCESS, 10,
                 [](EMB_P2SP_TASK* t) {
                     // On its own this flag holds the resource report back, as an earlier row
                     // shows; the corrected CID overrides it.
                     t->hub_answered_ids = 1;
                     t->cid_corrected = 1;
                 }),
         0, shub_and_stat({{"correction_mark", "32"}})},
        {"known to the hub, but the data was reset: mark 4, also over a corrected CID",
         stopped(TASK_STATE_SUCCESS, 10,
                 [](EMB_P2SP_TASK* t) {
                     // All three flags are set, to test their precedence. The expected mark is 4
                     // and not 36, so the marks are alternatives and are not added together.
                     t->hub_answered_ids = 1;
                     t->cid_corrected = 1;
                     t->data_reset = 1;
                 }),
         0, shub_and_stat({{"correction_mark", "4"}})},
        {"a task that finished in play mode reports as a finished one",
         stopped(TASK_STATE_PLAY_COMPLETE, 10), 0, shub_and_stat({{"correction_mark", "1"}})},
        {"a restricted-network task that failed still sends 3011",
         stopped(TASK_STATE_FAILED, 10, [](EMB_P2SP_TASK* t) { t->restricted_network = 1; }), 0,
         {{REPORTER_KIND_STAT_HUB, 3011, {}}, {REPORTER_KIND_EMBED_HUB, 2107, {}}}},
        {"a task stopped while running sends no task report", stopped(TASK_STATE_RUNNING, 10), 0, {}},
        {"one report that cannot be built does not keep the others back",
         stopped(TASK_STATE_SUCCESS, 10, [](EMB_P2SP_TASK* t) { t->blocks = REPORT_BLOCK_HASHES{}; }),
         REPORTER_ERR_NO_BLOCK_HASHES, stat_only},
    };
}

// The sub-file's offset is 2^32 + 5 and the torrent's total size is 6 GiB, so either of them cut
// to 32 bits would fail the comparison. Speeds are whole numbers, rounded down.
std::vector<Row> bt_rows() {
    return {
        {"4003 for a finished sub-file",
         [] {
             const EMB_BT_TASK t = bt_task();
             const EMB_BT_FILE f = bt_file();
             return reporter_bt_insert_res(&t, &f);
         },
         0,
         {{REPORTER_KIND_BT_HUB, 4003,
           {{"info_hash", kInfoHashHex}, {"file_index", "2"}, {"one", "1"}, {"size", "1073741827"}, {"cid", kCidHex},
            {"gcid", kCalcGcidHex}, {"one2", "1"}, {"block_size", "524288"}, {"block_hashes", kHashesHex},
            {"total_size", "6442450944"}, {"offset", "4294967301"}, {"piece_size", "262144"}}}}},
        {"a sub-file of 10239 bytes sends no 4003, one of 10240 does; the server hub's GCID stands in",
         [] {
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             // Affects the second call, the one that sends a packet: the 4003 for 10240 bytes must
             // carry the server hub's GCID.
             f.ids.calc_gcid_valid = 0;
             f.size = 10239;
             const int small = reporter_bt_insert_res(&t, &f);
             f.size = 10240;
             return small != SUCCESS ? small : reporter_bt_insert_res(&t, &f);
         },
         0, {{REPORTER_KIND_BT_HUB, 4003, {{"size", "10240"}, {"gcid", kShubGcidHex}}}}},
        {"4007: the whole sub-file size over the download time, whatever this engine fetched",
         [] {
             // The expected speed is the sub-file size over the download time: 1073741827 / 10 =
             // 107374182.7, sent as 107374182.
             const EMB_BT_TASK t = bt_task();
             const EMB_BT_FILE f = bt_file();
             return reporter_bt_download_stat(&t, &f);
         },
         0,
         {{REPORTER_KIND_STAT_HUB, 4007,
           {{"info_hash", kInfoHashHex}, {"file_index", "2"}, {"title", "Disc set"}, {"size", "1073741827"},
            {"cid", kCidHex}, {"gcid", kCalcGcidHex}, {"name", "disc2.iso"}, {"size2", "1073741827"}, {"zero1", "0"},
            {"zero2", "0"}, {"download_time", "10"}, {"speed", "107374182"}, {"total_size", "6442450944"},
            {"offset", "4294967301"}, {"piece_size", "262144"}, {"zero3", "0"}, {"zero4", "0"}}}}},
        {"4007 with no download time counts one second",
         [] {
             const EMB_BT_TASK t = bt_task();
             EMB_BT_FILE f = bt_file();
             // A zero must not reach the division. With the time counted as 1, the speed equals
             // the sub-file size, 1073741827.
             f.download_time = 0;
             return reporter_bt_download_stat(&t, &f);
         },
         0, {{REPORTER_KIND_STAT_HUB, 4007, {{"download_time", "1"}, {"speed", "1073741827"}}}}},
        {"4011 for a successful torrent; an equal start and last-running time gives duration 1",
         [] {
             EMB_BT_TASK t = bt_task();
             // The unchanged torrent ran for 20, so its speed is 6442450944 / 20 = 322122547.2,
             // sent as 322122547. The second call reuses the record with the run time brought down
             // to zero.
             const int a = reporter_bt_task_download_stat(&t);
             t.last_running_time = t.start_time;
             return a != SUCCESS ? a : reporter_bt_task_download_stat(&t);
         },
         0,
         {{REPORTER_KIND_STAT_HUB, 4011,
           {{"info_hash", kInfoHashHex}, {"title", "Disc set"}, {"file_count", "3"}, {"total_size", "6442450944"},
            {"piece_size", "262144"}, {"duration", "20"}, {"speed", "322122547"}, {"text1", ""}, {"text2", ""},
            {"text3", ""}, {"zero1", "0"}, {"zero2", "0"}}},
          {REPORTER_KIND_STAT_HUB, 4011, {{"duration", "1"}}}}},
        {"title and name are cut to 1023 bytes",
         [] {
             static const std::string long_text(1100, 't');
             EMB_BT_TASK t = bt_task();
             t.title = long_text.c_str();
             // The title and the name are passed with explicit lengths, so both the pointer and
             // the length have to change together.
             t.title_length = static_cast<u32>(long_text.size());
             EMB_BT_FILE f = bt_file();
             f.name = long_text.c_str();
             f.name_length = static_cast<u32>(long_text.size());
             return reporter_bt_download_stat(&t, &f);
         },
         0,
         {{REPORTER_KIND_STAT_HUB, 4007, {{"title", std::string(1023, 't')}, {"name", std::string(1023, 't')}}}}},
    };
}

// The identity part that 5003 and 5005 have in common, merged into each row's own fields by
// with(). As hex text it gives a file id of 16 bytes, an AICH hash and a GCID of 20 each, and part
// hashes of 32. The GCID here is the stored one.
const Fields kEmuleIds = {{"file_id", repeat("ed", 15) + "02"},
                          {"file_size", "734003200"},
                          {"file_name", "film.avi"},
                          {"aich_hash", "a1a2" + std::string(36, '0')},
                          {"part_hashes", "515253" + std::string(58, '0')},
                          {"cid", kCidHex},
                          {"gcid", std::string(40, '4')}};

// These reports differ from the others in two ways worth keeping in mind: a missing GCID is sent
// as an empty field and is no error, and a duration of zero stays zero.
std::vector<Row> emule_rows() {
    return {
        {"5003 for a completed file",
         [] {
             const EMB_EMULE_TASK t = emule_task();
             return reporter_emule_insert_res(&t);
         },
         0,
         {{REPORTER_KIND_EMULE_HUB, 5003,
           with(kEmuleIds, {{"one", "1"}, {"tag", "81"}, {"block_size", "262144"}, {"block_hashes", kHashesHex},
                            {"text1", ""}})}}},
        {"5003's GCID: the computed one without a stored one, else none",
         [] {
             EMB_EMULE_TASK t = emule_task();
             // With the stored GCID invalid the computed one is used. Clearing that one too,
             // below, must still give SUCCESS with an empty field, where 2005 and 4003 would
             // return REPORTER_ERR_NO_GCID.
             t.stored_gcid_valid = 0;
             const int a = reporter_emule_insert_res(&t);
             t.calc_gcid_valid = 0;
             // A null name is accepted as well and arrives as an empty text.
             t.file_name = nullptr;
             return a != SUCCESS ? a : reporter_emule_insert_res(&t);
         },
         0,
         {{REPORTER_KIND_EMULE_HUB, 5003, {{"gcid", kCalcGcidHex}}},
          {REPORTER_KIND_EMULE_HUB, 5003, {{"gcid", ""}, {"file_name", ""}}}}},
        {"5005 for a completed file: the sum of the four counters over the duration",
         [] {
             // The three byte counts listed below add up to 2100, which over 12 would give a speed
             // of 175. The expected 183 needs a sum from 2196 to 2207, so the row fails if the
             // speed is taken from those three alone.
             const EMB_EMULE_TASK t = emule_task();
             return reporter_emule_download_stat(&t);
         },
         0,
         {{REPORTER_KIND_STAT_HUB, 5005,
           with(kEmuleIds, {{"emule_source_bytes", "300"}, {"server_bytes", "1200"}, {"p2p_peer_bytes", "600"},
                            {"duration", "12"}, {"speed", "183"}, {"text1", ""}, {"text2", ""}, {"zero1", "0"},
                            {"zero2", "0"}, {"zero3", "0"}, {"zero4", "0"}, {"hub_info_ok", "1"}, {"zero5", "0"}})}}},
        {"5005 with an equal start and last-running time: duration 0 and speed 0",
         [] {
             EMB_EMULE_TASK t = emule_task();
             // Unlike 3009, 4007 and 4011, this report does not raise a zero duration to 1. The
             // speed must then be 0 without a division taking place.
             t.last_running_time = t.start_time;
             t.hub_info_ok = 0;
             return reporter_emule_download_stat(&t);
         },
         0, {{REPORTER_KIND_STAT_HUB, 5005, {{"duration", "0"}, {"speed", "0"}, {"hub_info_ok", "0"}}}}},
    };
}

// ---- running the table ----

const u32 kHubKinds[] = {REPORTER_KIND_SHUB, REPORTER_KIND_STAT_HUB, REPORTER_KIND_BT_HUB, REPORTER_KIND_EMULE_HUB,
                         REPORTER_KIND_EMBED_HUB};

// Runs the tables against one engine and one simulated server per test. check() needs the servers
// emptied first, the reports made on the engine thread, and the devices idle before it reads what
// arrived.
class ReporterStat : public ReporterSimTest {
protected:
    void SetUp() override {
        // The base class goes first, because the engine's settings are made from `sim_`.
        ReporterSimTest::SetUp();
        start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    }

    // True when none of the five devices has work left. Callers poll it after making reports, so
    // that a late packet is not missed, including one that should not have been sent.
    bool all_idle() {
        for (u32 kind : kHubKinds)
            if (!reporter_view(kind).idle()) return false;
        return true;
    }

    // What a kind's server got, the online-state reports left out.
    std::vector<JsonValue> received(u32 kind) {
        std::vector<JsonValue> got;
        // Online-state reports are dropped because they are not part of a row and would upset the
        // counts. The others are moved out in the order the server lists them, and the caller then
        // owns the JSON objects.
        for (JsonValue& r : requests(sim_, kind))
            if (json_int(r.get(), "command") != REPORTER_ONLINE_STATE_CMD) got.push_back(std::move(r));
        return got;
    }

    // An ASSERT that fails in here leaves this function but not the loop in check_all(), so the
    // remaining rows still run.
    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        // The server keeps requests across rows, so without this the packets of the previous row
        // would be counted again.
        ASSERT_TRUE(sim_->clear());
        // Starts at a value that no successful row expects, so a `build` that did not run cannot
        // pass for a success.
        int result = -1;
        on_engine([&] {
            // The row's code travels through the captured variable and the lambda itself returns
            // 0, which keeps an expected report error apart from the outcome of the engine call.
            result = row.build();
            return 0;
        });
        EXPECT_EQ(result, row.result);
        // A device is idle again once its server has answered what it got.
        ASSERT_TRUE(eventually([&] { return all_idle(); }));
        for (u32 kind : kHubKinds) {
            SCOPED_TRACE(kind);
            // Pointers into `row.sent`, valid because the row outlives this call. Filtering by
            // kind keeps the entries in their listed order, which must be the order of arrival at
            // that server.
            std::vector<const Sent*> wanted;
            for (const Sent& s : row.sent)
                if (s.kind == kind) wanted.push_back(&s);
            std::vector<JsonValue> got = received(kind);
            // Has to stop the function on a difference, since the loop below uses one index for
            // both vectors. For a kind the row does not mention it demands zero packets.
            ASSERT_EQ(got.size(), wanted.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                // Borrowed from `got`, which owns the object until the end of this pass.
                json_object* r = got[i].get();
                EXPECT_EQ(json_int(r, "command"), wanted[i]->command);
                EXPECT_EQ(length_errors(r), "");
                // Reports of the embedded hub are left out, as the identity fields checked there
                // are not expected of them.
                if (kind != REPORTER_KIND_EMBED_HUB) expect_identity(r, wanted[i]->command);
                for (const auto& [name, value] : wanted[i]->fields) EXPECT_EQ(report_field(r, name), value) << name;
            }
            EXPECT_EQ(reporter_view(kind).last_end, 0) << "every answer was read";
        }
    }
    // The version, the sequence of `seq` and the identity fields each report has.
    static void expect_identity(json_object* r, u32 command) {
        // The integer is the protocol version in the packet, 61 for 2005 and 54 for the others. It
        // is separate from the text field of the same name compared further down.
        EXPECT_EQ(json_int(r, "version"), command == 2005 ? 61 : 54);
        EXPECT_EQ(report_field(r, "peer_id").size(), 16u);
        EXPECT_EQ(report_field(r, "partner_id"), "20000215");
        // The three insert reports are exempt from the version text; the statistics and failure
        // reports must have it.
        if (command != 2005 && command != 4003 && command != 5003) {
            EXPECT_EQ(report_field(r, "version"), "2.215.3.50");
        }
        EXPECT_EQ(report_field(r, "product_flag"), "8192");
    }
    void check_all(const std::vector<Row>& table) {
        for (const Row& row : table) check(row);
    }
};

// The four tables are separate tests, so each gets its own engine and server from SetUp(), while
// the rows inside one table share them.
TEST_F(ReporterStat, P2spTaskReports) { check_all(p2sp_rows()); }
TEST_F(ReporterStat, P2spStopRule) { check_all(stop_rule_rows()); }
TEST_F(ReporterStat, BitTorrentReports) { check_all(bt_rows()); }
TEST_F(ReporterStat, EmuleReports) { check_all(emule_rows()); }

// What a report cannot go without: its error, and nothing reaches a server.
struct Missing {
    const char* name;
    // Makes one report from a record with something taken out and returns its code.
    std::function<int()> build;
    int error;
};

// Each case starts from a complete fixture record and spoils one thing, so the error can be traced
// to that change. The exact code is compared, as a report that failed for another reason would
// otherwise pass.
TEST_F(ReporterStat, ReportsRefuseWhatTheyCannotGoWithout) {
    const auto p2sp_without = [](int (*report)(const EMB_P2SP_TASK*), std::function<void(EMB_P2SP_TASK*)> change) {
        // Copies `report` and `change` into the returned function, which is called after this
        // helper has returned. The record is built again for each call, so no change leaks into
        // the next case.
        return [=] {
            EMB_P2SP_TASK t = p2sp(TASK_STATE_SUCCESS, 10);
            change(&t);
            return report(&t);
        };
    };
    const auto bt_without = [](int (*report)(const EMB_BT_TASK*, const EMB_BT_FILE*),
                               std::function<void(EMB_BT_FILE*)> change) {
        return [=] {
            // The torrent stays constant; just the sub-file is spoiled, since the missing values
            // tested for 4003 and 4007 all belong to it.
            const EMB_BT_TASK t = bt_task();
            EMB_BT_FILE f = bt_file();
            change(&f);
            return report(&t, &f);
        };
    };
    const auto emule_without = [](int (*report)(const EMB_EMULE_TASK*), std::function<void(EMB_EMULE_TASK*)> change) {
        return [=] {
            EMB_EMULE_TASK t = emule_task();
            change(&t);
            return report(&t);
        };
    };
    // Clears the flag and leaves the bytes in place, so the reports have to go by the flag.
    const auto no_cid = [](EMB_P2SP_TASK* t) { t->ids.cid_valid = 0; };
    // Keeps the CID and drops both GCIDs. Clearing one would not do, because the server hub's
    // stands in for the computed one.
    const auto no_file_gcid = [](EMB_BT_FILE* f) { set_ids(&f->ids, true, false, false); };
    const auto no_emule_cid = [](EMB_EMULE_TASK* t) { t->cid_valid = 0; };
    const auto no_gcid = [](EMB_P2SP_TASK* t) { set_ids(&t->ids, true, false, false); };
    const auto no_url = [](EMB_P2SP_TASK* t) { t->task_url = nullptr; };
    // A URL that cannot be parsed must give the same error as a null one, so that no unparsed text
    // is sent.
    const auto bad_url = [](EMB_P2SP_TASK* t) { t->task_url = "not a url"; };
    const std::vector<Missing> cases = {
        {"2005 without CID", p2sp_without(reporter_insertsres, no_cid), REPORTER_ERR_NO_CID},
        {"2005 without GCID", p2sp_without(reporter_insertsres, no_gcid), REPORTER_ERR_NO_GCID},
        {"2005 without block hashes",
         p2sp_without(reporter_insertsres, [](EMB_P2SP_TASK* t) { t->blocks.count = 0; }),
         REPORTER_ERR_NO_BLOCK_HASHES},
        {"2005 of a URL task without URL", p2sp_without(reporter_insertsres, no_url), REPORTER_ERR_NO_URL},
        {"2005 of a URL task whose URL does not read", p2sp_without(reporter_insertsres, bad_url), REPORTER_ERR_NO_URL},
        {"3009 without CID", p2sp_without(reporter_dw_stat, no_cid), REPORTER_ERR_NO_CID},
        {"3009 of a URL task without URL", p2sp_without(reporter_dw_stat, no_url), REPORTER_ERR_NO_URL},
        {"3009 without GCID", p2sp_without(reporter_dw_stat, no_gcid), REPORTER_ERR_NO_GCID},
        {"3009 without final name",
         p2sp_without(reporter_dw_stat, [](EMB_P2SP_TASK* t) { t->final_file_name = ""; }), REPORTER_ERR_NO_FILE_NAME},
        {"3011 of a URL task without URL", p2sp_without(reporter_dw_fail, no_url), REPORTER_ERR_NO_URL},
        {"3011 without CID", p2sp_without(reporter_dw_fail, no_cid), REPORTER_ERR_NO_CID},
        {"4003 without CID", bt_without(reporter_bt_insert_res, [](EMB_BT_FILE* f) { f->ids.cid_valid = 0; }),
         REPORTER_ERR_NO_CID},
        {"4003 without GCID", bt_without(reporter_bt_insert_res, no_file_gcid), REPORTER_ERR_NO_GCID},
        {"4003 without block hashes",
         bt_without(reporter_bt_insert_res, [](EMB_BT_FILE* f) { f->blocks.hashes = nullptr; }),
         REPORTER_ERR_NO_BLOCK_HASHES},
        {"4007 without CID", bt_without(reporter_bt_download_stat, [](EMB_BT_FILE* f) { f->ids.cid_valid = 0; }),
         REPORTER_ERR_NO_CID},
        {"4007 without GCID", bt_without(reporter_bt_download_stat, no_file_gcid), REPORTER_ERR_NO_GCID},
        {"5003 without CID", emule_without(reporter_emule_insert_res, no_emule_cid), REPORTER_ERR_NO_CID},
        {"5003 without block hashes",
         emule_without(reporter_emule_insert_res, [](EMB_EMULE_TASK* t) { t->blocks.count = 0; }),
         REPORTER_ERR_NO_BLOCK_HASHES},
        {"5005 without CID", emule_without(reporter_emule_download_stat, no_emule_cid), REPORTER_ERR_NO_CID},
    };
    ASSERT_TRUE(sim_->clear());
    on_engine([&] {
        // Uses EXPECT and the case name, so one wrong code does not hide the cases after it.
        for (const Missing& c : cases) EXPECT_EQ(c.build(), c.error) << c.name;
        return 0;
    });
    // Waiting comes before the check for emptiness: a packet queued by mistake needs time to
    // arrive, and looking too early would miss it.
    EXPECT_TRUE(eventually([&] { return all_idle(); }));
    for (u32 kind : kHubKinds) EXPECT_TRUE(received(kind).empty()) << kind;
}

// A builder that writes fewer or more bytes than it declared gets its report's length error, and
// nothing is queued; only the exact one reaches the server.
TEST_F(ReporterStat, FieldsThatMissTheDeclaredLengthCommitNothing) {
    struct Case {
        const char* name;
        // The number of bytes announced to begin(); the server's `plain_length` for the exact case
        // must be equal to it.
        u32 declared;
        // The number of bytes really added before commit().
        u32 written;
        int result;
    };
    // The exact case comes last, so it also shows that the three refused packets have not blocked
    // the device.
    const Case cases[] = {
        {"one byte short", 12, 11, REPORTER_ERR_DW_STAT_LENGTH},
        {"one byte over", 12, 13, REPORTER_ERR_DW_STAT_LENGTH},
        {"nothing after the head", 12, 0, REPORTER_ERR_DW_STAT_LENGTH},
        {"exact", 12, 12, SUCCESS},
    };
    ASSERT_TRUE(sim_->clear());
    on_engine([&] {
        for (const Case& c : cases) {
            // A new packet for each case. The last argument is the code that commit() must return
            // on a length mismatch, the same one the table expects.
            ReportPacket p(REPORTER_KIND_STAT_HUB, 3001, REPORTER_ERR_DW_STAT_LENGTH);
            // Succeeds in all four cases, because a mismatch cannot be known until the fields have
            // been written; commit() is where it is found.
            EXPECT_EQ(p.begin(HUB_VERSION_SHUB, c.declared), SUCCESS) << c.name;
            p.zeros(c.written);
            EXPECT_EQ(p.commit(), c.result) << c.name;
        }
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return all_idle(); }));
    const std::vector<JsonValue> got = received(REPORTER_KIND_STAT_HUB);
    // Four packets were started and one may arrive. This must stop the test on failure, because
    // got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json_int(got[0].get(), "plain_length"), 12);
    EXPECT_EQ(length_errors(got[0].get()), "");
}

TEST_F(ReporterStat, ReportsShareTheStatisticsSequence) {
    ASSERT_TRUE(sim_->clear());
    // The three reports are made in one engine call, with the embedded hub's between two for the
    // statistics hub, so that their numbers can be expected to follow each other.
    on_engine([] {
        const EMB_BT_TASK t = bt_task();
        EXPECT_EQ(reporter_bt_task_download_stat(&t), SUCCESS);
        EXPECT_EQ(emb_reporter_dns_abnormal(1, nullptr, "x", nullptr), SUCCESS);
        EXPECT_EQ(reporter_bt_task_download_stat(&t), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return all_idle(); }));
    const std::vector<JsonValue> stat = received(REPORTER_KIND_STAT_HUB);
    const std::vector<JsonValue> emb = received(REPORTER_KIND_EMBED_HUB);
    // The sizes are asserted first because the comparisons below index both lists.
    ASSERT_EQ(stat.size(), 2u);
    ASSERT_EQ(emb.size(), 1u);
    // With a shared counter the three reports get n, n + 1 and n + 2. If the embedded hub counted
    // for itself, the second statistics report would be n + 1 and the next line would fail.
    EXPECT_EQ(json_int(emb[0].get(), "seq"), json_int(stat[0].get(), "seq") + 1);
    EXPECT_EQ(json_int(stat[1].get(), "seq"), json_int(stat[0].get(), "seq") + 2);
}

}  // namespace
