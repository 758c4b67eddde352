// The offline-download client on a kxm started the normal way, against the loopback stand-in of
// the service and the scripted engine: a running task committed, polled and given its cloud copy
// (the public-host URL rewritten to the VIP base, the cookie as a header line) and the CDN peers;
// how each kind of answer ends; the commits refused before any request; network errors; and the
// jump key that must survive a restart whole.
// test-labels: unit concurrency

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/manager/cloud/accel_env.h"

namespace accel_test {
namespace {

constexpr char kKey[] = "JUMP-KEY-0123456789";
constexpr u64 kServerTaskId = 77;

// The answer to a commit-new that accepts the task under kServerTaskId.
std::string accepted_commit() {
    // One entry of a python dict without the outer braces, so a caller can wrap it and put
    // 'nimbo.query' beside it. Acceptance needs 0 at both levels, in result for the request and in
    // task_result for the task; the table of refusals below breaks each in turn.
    return "'nimbo.commit_new': [{'fields': {'result': 0, 'tasks': [{'task_result': 0, 'server_task_id': " +
           std::to_string(kServerTaskId) + ", 'status_value': 4}]}}]";
}

// A query answer of one task-info entry with these python fields.
std::string query_answer(const std::string& entry, int result = 0) {
    // The entry text goes inside the braces of a single info, while result stands beside the list.
    // A non-zero result refuses the whole query even if the entry itself says 0, as in the row
    // refused with 9.
    return "{'fields': {'infos': [{" + entry + "}], 'result': " + std::to_string(result) + "}}";
}

// Goes last in an entry: it has no leading comma, so the text before it must end with one. The
// GCID travels along because the engine call for a CDN peer carries the GCID of the entry the peer
// came in.
const char kPeer[] =
    "'peers': [{'peer_id': b'CDNPEER000000001', 'address': b'127.0.0.9', 'tcp_port': 3076, 'udp_port': 3077, "
    "'capability': 5}], 'gcid': b'G' * 20, 'file_size': 5000";

class NimboTest : public AccelTest {};

TEST_F(NimboTest, RunningTaskGoesCommittedDownloadingDoneWithItsCopyAndPeers) {
    // The two query answers are used in order. The first keeps the task in progress through the
    // first half of the test; the second, fetched by the poll nine seconds later, ends it.
    ASSERT_TRUE(stand_in_.script(
        "{" + accepted_commit() + ", 'nimbo.query': [" +
        query_answer("'entry_result': 0, 'cloud_status': 1, 'values': [0, 40, 6, 0]") + ", " +
        query_answer("'entry_result': 0, 'cloud_status': 2, 'values': [0, 100, 7, 0], "
                     "'url': b'" + std::string(kPublicPrefix) + "/get?fid=AB12&h=99&x=1', 'ref_url': b'http://r/', "
                     "'cookie': b'sid=42; vip=1', " + kPeer) +
        "]}"));
    start_with_key(kKey, {"system.auto_open_nimbo=1"});
    const task_test::Created c = create_url("http://127.0.0.1:9/file.iso");
    ASSERT_EQ(c.result, SUCCESS);
    // The start commits the task; its answer cannot come before this pass ends.
    const u32 state_after_start = on_manager([&] {
        // The clock moves one scheduler period and the pass is run by hand. The state is read
        // inside the same manager call, because a separate call could already find the commit's
        // answer applied.
        task_test::g_now += MX_SCHEDULER_PERIOD;
        mx_scheduler();
        return static_cast<u32>(dt_get_task_from_map(c.id)->nimbo.nimbo_state);
    });
    EXPECT_EQ(state_after_start, static_cast<u32>(NIMBO_STATE_COMMITTED));
    engine_.push_task_info(kx_id(c.id), running_snapshot());
    settle();
    // Accepted, queried at once, reported in progress: downloading, polled again in 9 seconds.
    EXPECT_EQ(nimbo(c.id).nimbo_state, NIMBO_STATE_DOWNLOADING);
    // The second number of 'values': [0, 40, 6, 0] is the progress.
    EXPECT_EQ(nimbo(c.id).cloud_progress, 40u);
    EXPECT_EQ(view(c.id).info.nimbo_server_taskid, kServerTaskId);
    EXPECT_NE(view(c.id).info.channel_open_state & DT_CHANNEL_NIMBO, 0);
    // An answer with cloud_status 1 has no copy to offer, so nothing may reach the engine yet.
    EXPECT_TRUE(calls("kx_add_nimbo_server_resource").empty());

    const auto commits = stand_in_.requests("nimbo.commit_new");
    ASSERT_EQ(commits.size(), 1u) << stand_in_.log_text();
    EXPECT_EQ(field_text(commits[0], "jump_key"), kKey);
    // The test passes neither number itself; both come from the user info that the fixture sets up
    // together with the key.
    EXPECT_EQ(kxm_test::json_int(kxm_test::json_field(commits[0].get(), "fields"), "user_id"), 4660);
    EXPECT_EQ(kxm_test::json_int(kxm_test::json_field(commits[0].get(), "fields"), "vip_level"), 3);
    json_object* tasks = field(commits[0], "tasks");
    ASSERT_NE(tasks, nullptr);
    EXPECT_EQ(kxm_test::json_text(json_object_array_get_idx(tasks, 0), "url"), "http://127.0.0.1:9/file.iso");
    const auto queries = stand_in_.requests("nimbo.query");
    ASSERT_EQ(queries.size(), 1u);
    // The id sent is the one from the commit's answer, which shows that the acceptance was stored
    // before the first query went out.
    EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(field(queries[0], "task_ids"), 0)),
              static_cast<int64_t>(kServerTaskId));
    EXPECT_EQ(field_text(queries[0], "peer_id").size(), 16u);

    // Eight seconds and then one more bracket the poll interval from both sides: a poll that comes
    // early fails the first count, and one that comes late fails the second.
    advance(8);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 1u) << "not before 9 seconds";
    advance(1);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 2u);
    EXPECT_EQ(nimbo(c.id).nimbo_state, NIMBO_STATE_DONE);
    // The final answer carries 100 in its values, yet a finished task reads 0 here: the progress
    // is kept only while the service is still downloading.
    EXPECT_EQ(nimbo(c.id).cloud_progress, 0u);
    const auto copies = calls("kx_add_nimbo_server_resource");
    ASSERT_EQ(copies.size(), 1u);
    // Of the public URL only the fid value lives on: /get?fid=AB12&h=99&x=1 turns into the VIP
    // base followed by id=AB12, and h and x are dropped. The referrer passes unchanged, and the
    // bare cookie gains its "Cookie: " header name.
    const std::vector<std::string> expected = {std::to_string(kx_id(c.id)), "-1",
                                               std::string(kVipBase) + "id=AB12", "http://r/",
                                               "Cookie: sid=42; vip=1", "0"};
    EXPECT_EQ(copies[0].args, expected);
    const auto peers = calls("kx_add_cdn_peer_resource");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].args.at(2), "CDNPEER000000001");
    std::string gcid_hex;
    for (int i = 0; i < 20; ++i) gcid_hex += "47";  // the entry's GCID, 20 times 'G'
    EXPECT_EQ(peers[0].args.at(3), gcid_hex);
    EXPECT_EQ(peers[0].args.at(10), "7") << "from the offline service";
    EXPECT_EQ(on_manager([] { return nimbo_query_record_count(); }), 0u) << "done: no more polls";
    // Twenty seconds would hold two more polls of nine seconds each, so an unchanged count shows
    // that polling has ended.
    advance(20);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 2u);
}

// How the answers end: each row commits one running task and lets its polls run.
TEST_F(NimboTest, AnswersEndInTheirStates) {
    struct Row {
        const char* name;
        std::string commit;   // the commit-new answers
        std::string queries;  // the query answers
        u32 state;
        u32 error;
        size_t copies;        // server resources added
        std::string copy_url;
        size_t peers;
        size_t commits;       // commit requests in all
    };
    const std::string prefix = kPublicPrefix;
    // Refusals give a base plus the service's number: 24676 + 7 = 24683 for a refused commit
    // request, 24876 + 2 = 24878 for a refused commit entry. A refused query and a query entry's
    // result use the 24876 base too. The peers of an entry are added even when its copy is turned
    // down, so two failed rows still expect one peer. In the last row the single scripted answer
    // serves every query: the first commit and three new ones make four.
    const Row rows[] = {
        {"commit refused with 7", "[{'fields': {'result': 7, 'message': b'no'}}]", "[]", NIMBO_STATE_FAILED,
         24676 + 7, 0, "", 0, 1},
        {"commit entry refused with 2",
         "[{'fields': {'result': 0, 'tasks': [{'task_result': 2, 'server_task_id': 5}]}}]", "[]",
         NIMBO_STATE_FAILED, 24876 + 2, 0, "", 0, 1},
        {"query refused with 9", "", "[" + query_answer("'entry_result': 0", 9) + "]", NIMBO_STATE_FAILED,
         24876 + 9, 0, "", 0, 1},
        {"public copy without fid: no copy, the peers still", "",
         "[" + query_answer("'entry_result': 0, 'cloud_status': 2, 'url': b'" + prefix + "/get?x=1', " + kPeer) + "]",
         NIMBO_STATE_FAILED, 24583, 0, "", 1, 1},
        {"copy elsewhere is taken as sent", "",
         "[" + query_answer("'entry_result': 0, 'cloud_status': 2, 'url': b'ftp://127.0.0.1:9/c?fid=1&h=2', "
                            "'cookie': b'a=b'") + "]",
         NIMBO_STATE_DONE, 0, 1, "ftp://127.0.0.1:9/c?fid=1&h=2", 0, 1},
        {"cookie with CR LF is refused", "",
         "[" + query_answer("'entry_result': 0, 'cloud_status': 2, 'url': b'http://127.0.0.1:9/c', "
                            "'cookie': b'a=b\\r\\nHost: evil', " + std::string(kPeer)) + "]",
         NIMBO_STATE_FAILED, NIMBO_ERR_UNSAFE_COOKIE, 0, "", 1, 1},
        {"failed on the service", "", "[" + query_answer("'entry_result': 0, 'cloud_status': 3") + "]",
         NIMBO_STATE_FAILED, 0, 0, "", 0, 1},
        {"start over: back to none, still polled", "", "[" + query_answer("'entry_result': 0, 'cloud_status': 5") + "]",
         NIMBO_STATE_NONE, 0, 0, "", 0, 1},
        {"entry result 3 four times: three new commits, then failed", "",
         "[" + query_answer("'entry_result': 3") + "]", NIMBO_STATE_FAILED, 24876 + 3, 0, "", 0, 4},
    };
    // The nine rows share one manager; room for 16 running tasks keeps the limit from holding a
    // row's task back.
    start_with_key(kKey, {"system.auto_open_nimbo=1", "system.max_running_tasks=16"});
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string commit = row.commit.empty() ? accepted_commit() : "'nimbo.commit_new': " + row.commit;
        ASSERT_TRUE(stand_in_.script("{" + commit + ", 'nimbo.query': " + row.queries + "}"));
        // Engine calls from the row before would spoil the counts below, so they are cleared.
        // Commit requests are measured instead as the difference from a count taken before the
        // task starts.
        engine_.clear_calls();
        const size_t commits_before = stand_in_.count("nimbo.commit_new");
        // The running number makes the URL differ from row to row, so each row gets a task of its
        // own.
        const u32 id = running_url("http://127.0.0.1:9/row" + std::to_string(n++) + ".bin");
        settle();
        // Polls are nine seconds apart, so each step makes the next one due. Rows that have
        // already ended must stay as they are through all four.
        for (int i = 0; i < 4; ++i) {
            advance(9);
            settle();
        }
        EXPECT_EQ(nimbo(id).nimbo_state, row.state);
        EXPECT_EQ(nimbo(id).error_code, row.error);
        const auto copies = calls("kx_add_nimbo_server_resource");
        EXPECT_EQ(copies.size(), row.copies);
        // The size check above does not stop the test, so an empty list must be ruled out again
        // before its first element is used.
        if (row.copies > 0 && !copies.empty()) {
            EXPECT_EQ(copies[0].args.at(2), row.copy_url);
        }
        EXPECT_EQ(calls("kx_add_cdn_peer_resource").size(), row.peers);
        EXPECT_EQ(stand_in_.count("nimbo.commit_new") - commits_before, row.commits);
        // The row that starts over is still being polled at this point. Cancelling and pausing the
        // task keeps its requests out of the next row's counts.
        EXPECT_EQ(with_task(id, [](DT_TASK* t) { return nimbo_cancel_task(t) == 0 ? 0 : 1; }), 0);
        pause(id);
    }
}

TEST_F(NimboTest, CommitsRefusedBeforeAnyRequest) {
    ASSERT_TRUE(stand_in_.script("{" + accepted_commit() + ", 'nimbo.query': [" +
                                 query_answer("'entry_result': 0, 'cloud_status': 1") + "]}"));
    start_with_key("");
    const u32 running = running_url("http://127.0.0.1:9/a.bin");
    const u32 paused = paused_url("http://127.0.0.1:9/b.bin");
    struct Row {
        const char* name;
        u32 id;
        int result;
    } rows[] = {
        {"paused task", paused, NIMBO_ERR_NOT_RUNNING},
        {"no jump key", running, NIMBO_ERR_NO_USER_INFO},
    };
    // Both ways to commit run into the same refusal. It leaves commit_pending set, so a refused
    // commit is put off rather than dropped.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(with_task(row.id, [](DT_TASK* t) { return nimbo_commit_new(t); }), row.result);
        EXPECT_EQ(nimbo(row.id).commit_pending, 1u) << "the tick asks again";
        EXPECT_EQ(with_task(row.id, [](DT_TASK* t) { return nimbo_commit_continue(t, 5); }), row.result);
    }
    settle();
    EXPECT_EQ(stand_in_.count(""), 0u) << stand_in_.log_text();

    // With the key the same task commits; a second commit while on the service is refused.
    const std::string key = kKey;
    on_manager([&] { return nimbo_set_user_info(key.data(), static_cast<u32>(key.size()), 1, 1); });
    EXPECT_EQ(with_task(running, [](DT_TASK* t) { return nimbo_commit_new(t); }), SUCCESS);
    settle();
    EXPECT_EQ(nimbo(running).nimbo_state, NIMBO_STATE_DOWNLOADING);
    // The refusal depends on the state: the same call succeeded three lines earlier, before the
    // service had the task.
    EXPECT_EQ(with_task(running, [](DT_TASK* t) { return nimbo_commit_new(t); }), NIMBO_ERR_ALREADY_COMMITTED);
}

TEST_F(NimboTest, AnswerAfterTheTaskStoppedRunningAppliesNothing) {
    // The delay on the second query answer opens a gap in which the request has arrived but its
    // answer has not. The task is paused in that gap.
    ASSERT_TRUE(stand_in_.script(
        "{" + accepted_commit() + ", 'nimbo.query': [" + query_answer("'entry_result': 0, 'cloud_status': 1") + ", " +
        "{'delay': 1, 'fields': {'infos': [{'entry_result': 0, 'cloud_status': 2, 'url': b'http://127.0.0.1:9/c'}], "
        "'result': 0}}]}"));
    start_with_key(kKey, {"system.auto_open_nimbo=1"});
    const u32 id = running_url("http://127.0.0.1:9/late.bin");
    settle();
    ASSERT_EQ(nimbo(id).nimbo_state, NIMBO_STATE_DOWNLOADING);
    advance(9);
    ASSERT_TRUE(eventually([&] { return stand_in_.count("nimbo.query") == 2; }));
    // The state changes without the task list's stop (which would drop the record first).
    set_state(id, DT_TASK_STATE_PAUSED);
    settle();
    // Had the late answer been applied, cloud_status 2 with its URL would have moved the task on
    // from downloading and added a copy. The poll record goes all the same, so a stopped task is
    // not asked about again.
    EXPECT_EQ(nimbo(id).nimbo_state, NIMBO_STATE_DOWNLOADING);
    EXPECT_TRUE(calls("kx_add_nimbo_server_resource").empty());
    EXPECT_EQ(on_manager([] { return nimbo_query_record_count(); }), 0u);
}

TEST_F(NimboTest, NetworkErrorOfARequestFailsTheTask) {
    // A port held where nobody listens: the connect is refused.
    const kxm_test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    start_with_key(kKey, {"system.auto_open_nimbo=1"}, closed.port());
    const u32 id = running_url("http://127.0.0.1:9/refused.bin");
    ASSERT_TRUE(eventually([&] { return nimbo(id).nimbo_state == NIMBO_STATE_FAILED; }));
    // 0x6000 is 24576, so where ECONNREFUSED is 111, as on Linux, the code is 24687.
    EXPECT_EQ(nimbo(id).error_code, static_cast<u32>(0x6000 + ECONNREFUSED)) << "0x6000 - e, e = -ECONNREFUSED";
    EXPECT_EQ(on_manager([] { return nimbo_query_record_count(); }), 0u);
}

TEST_F(NimboTest, AFullJumpKeySurvivesARestart) {
    ASSERT_TRUE(stand_in_.script("{" + accepted_commit() + "}"));
    start_with_key("");
    std::string key(ACCEL_JUMP_KEY_MAX, 'k');
    // The letters run A to Z and start again at index 26, so a key that was cut, shifted or partly
    // overwritten no longer compares equal.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('A' + i % 26);
    // The key is set before the restart and not given again afterwards, so the commit below can
    // match only if the manager saved and reloaded it.
    on_manager([&] { return nimbo_set_user_info(key.data(), static_cast<u32>(key.size()), 99, 2); });
    restart(settings({"system.auto_open_nimbo=1"}));
    running_url("http://127.0.0.1:9/after-restart.bin");
    settle();
    const auto commits = stand_in_.requests("nimbo.commit_new");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(field_text(commits[0], "jump_key"), key);
    // The saved key must not stand readable in kxm.cfg. Looking for its first 40 characters also
    // catches a copy whose tail is missing.
    EXPECT_EQ(kxm_test::read_file_text(home_.cfg("kxm.cfg")).find(key.substr(0, 40)), std::string::npos);
}

}  // namespace
}  // namespace accel_test
