// The task reports of the remote-control client against the stand-in server, under the manager's
// injected clock, with a folder as disk C: the full task list in batches paced by the server, the
// records' fields and flags, progress reports of running, paused and destroyed tasks, and the
// wake-up that hands the user's jump key to the accelerators.
// test-labels: integration
// test-timeout: 120

#include <filesystem>

#include "manager/cloud/accel_user.h"
#include "manager/cloud/rc_queries.h"
#include "manager/cloud/rc_reports.h"
#include "manager/core/disk_detector.h"
#include "manager/core/task_list.h"
#include "manager/core/task_ops.h"
#include "tests/engine/bt/torrent_tools.h"
#include "tests/manager/cloud/rc_env.h"

namespace control_test {
namespace {

// Fixture that holds back the control answer. The client connects and asks, but its report timers
// start when the test calls answer_control(), so tasks and scripted answers can be prepared first.
class RcReportTest : public RcTest {
protected:
    void before_rc_start() override {
        std::filesystem::create_directories(disk_.path());
        ASSERT_TRUE(kxm_test::write_file(home_.cfg("quillon_mounts.cfg"), kxm_test::mount_filter_text({disk_.path()})));
        // The control answer comes when the test sends it.
    }
    void SetUp() override {
        RcTest::SetUp();
        // The request must have arrived before the clock moves; it also shows that the link is up
        // and waiting for the answer the test will send.
        ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 1));
        driver_.run([] {
            rc_test_now() += 3;  // the detector runs once 2 s have passed
            disk_detector_routine();
        });
        ASSERT_TRUE(eventually([] { return dt_is_task_loaded() == 1 && dt_is_inited_completely() == 1; }));
    }
    // Creates `count` URL tasks; their ids ascending.
    std::vector<u32> create_tasks(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string request = R"({"23":["","f)" + std::to_string(i) + R"(.mkv","http://127.0.0.1:1/f)" +
                                        std::to_string(i) + R"(.mkv","",0,0,""]})";
            EXPECT_EQ(json(request).result, SUCCESS) << request;
        }
        return driver_.call([] {
            // The call takes the capacity of the buffer in n and leaves the number of ids there,
            // so the vector is cut to that size afterwards.
            std::vector<u32> ids(1000);
            u32 n = static_cast<u32>(ids.size());
            dt_get_all_task_ids_impl(ids.data(), &n);
            ids.resize(n);
            return ids;
        });
    }
    // Runs a task operation the way its callers do, with the task id in the first argument and an
    // optional value in the second. The 1000000 added inside the call is taken off outside, so the
    // caller sees the plain result.
    int call_on(int (*operation)(MX_CALL_PARAM*), u32 task_id, uintptr_t second = 0) {
        return driver_.call([&] {
            MX_CALL_PARAM param = {};
            param.arg[0] = task_id;
            param.arg[1] = second;
            return operation(&param) + 1000000;
        }) - 1000000;
    }
    // Keeps the order of the report, which the tests compare as well. A report without a task
    // array gives an empty list.
    static std::vector<long long> ids_of(const JsonValue& record) {
        std::vector<long long> ids;
        json_object* tasks = json_field(json_field(record.get(), "fields"), "tasks");
        for (size_t i = 0; tasks != nullptr && i < json_object_array_length(tasks); ++i) {
            ids.push_back(json_int(json_object_array_get_idx(tasks, i), "task_id"));
        }
        return ids;
    }
    // Returns null when the report does not mention the task. The object stays the property of the
    // record, which must outlive it.
    static json_object* task_of(const JsonValue& record, long long task_id) {
        json_object* tasks = json_field(json_field(record.get(), "fields"), "tasks");
        for (size_t i = 0; tasks != nullptr && i < json_object_array_length(tasks); ++i) {
            json_object* task = json_object_array_get_idx(tasks, i);
            if (json_int(task, "task_id") == task_id) return task;
        }
        return nullptr;
    }
    // Waits until the stand-in has sent its count-th answer of that name and the manager loop has
    // had two passes to take it: the timers the answer arms start from the clock as it is now.
    void answered(const std::string& name, int count) {
        ASSERT_TRUE(rc_.wait("sent", name, count));
        pass();
        pass();
    }
    void answer_control() {
        ASSERT_TRUE(rc_.send_packets("[{\"name\":\"REMOTE_CTRL_RESP\",\"fields\":{\"active_key\":\"K\"}}]"));
        // This request follows the control answer, so once it arrives the client has taken the
        // answer and the clock may be advanced.
        ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    }

    kxm_test::TempDir disk_;
};

TEST_F(RcReportTest, FullListInServerPacedBatchesThenProgressOfRunningPausedAndDestroyedTasks) {
    // 25 tasks at ten per report need three reports, the last of them not full.
    const std::vector<u32> ids = create_tasks(25);
    ASSERT_EQ(ids.size(), 25u);
    const u32 first_id = ids[0];
    // A result of 0 arrives here as 1000000, the same shift that call_on() uses and then removes.
    ASSERT_EQ(driver_.call([first_id] { return dt_start_task_impl(dt_lookup_task(first_id)) + 1000000; }), 1000000);
    ASSERT_EQ(driver_.call([first_id] { return static_cast<int>(dt_lookup_task(first_id)->info->state); }),
              DT_TASK_STATE_RUNNING);
    ASSERT_EQ(call_on(dt_stop_task, ids[1]), SUCCESS);
    // Default answers serve each request of that name. The two intervals differ, 4 s here and 3 s
    // for progress, so a mix-up of the timers would show in the waits below.
    ASSERT_TRUE(rc_.by_default("TASK_LIST_REQ",
                               "{\"send\":[{\"name\":\"TASK_LIST_RESP\",\"fields\":{\"interval\":4}}]}"));
    ASSERT_TRUE(rc_.by_default("TASK_PROCESS_REQ",
                               "{\"send\":[{\"name\":\"TASK_PROCESS_RESP\",\"fields\":{\"interval\":3}}]}"));
    answer_control();

    // The list: 1 s after the answer, then at the server's interval of 4 s.
    advance_and_pass(1);
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 1));
    answered("TASK_LIST_RESP", 1);
    // Three of the four seconds have passed, so a second list at this point would mean the
    // server's interval was ignored. The next second brings it.
    advance_and_pass(3);
    EXPECT_EQ(rc_.count("recv", "TASK_LIST_REQ"), 1u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 2));
    answered("TASK_LIST_RESP", 2);
    advance(4);
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 3));
    // The answer to the last batch must be taken before the clock moves again, since the wait for
    // the progress reports counts from there.
    answered("TASK_LIST_RESP", 3);
    std::vector<JsonValue> lists = rc_.records("recv", "TASK_LIST_REQ");
    ASSERT_EQ(lists.size(), 3u);
    struct Batch {
        size_t count;
        int more;
        int full_list;
    };
    // Full list is marked on the first batch alone and "more" on all but the last, so the server
    // knows where a list begins and ends.
    const Batch batches[] = {{10, 1, 1}, {10, 1, 0}, {5, 0, 0}};
    std::vector<long long> reported;
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<long long> batch = ids_of(lists[i]);
        EXPECT_EQ(batch.size(), batches[i].count) << i;
        EXPECT_EQ(field(lists[i], "more"), batches[i].more) << i;
        EXPECT_EQ(field(lists[i], "full_list"), batches[i].full_list) << i;
        reported.insert(reported.end(), batch.begin(), batch.end());
    }
    // Joined together, the batches give each id once and in ascending order, with no gap at the
    // borders.
    EXPECT_EQ(reported, std::vector<long long>(ids.begin(), ids.end()));

    json_object* running = task_of(lists[0], ids[0]);
    json_object* paused = task_of(lists[0], ids[1]);
    json_object* waiting = task_of(lists[0], ids[2]);
    // The checks below read these records, so the test stops here if one is missing.
    ASSERT_TRUE(running != nullptr && paused != nullptr && waiting != nullptr);
    // In the reports 0 stands for running, 9 for paused and 8 for waiting; these differ from the
    // manager's own state values such as DT_TASK_STATE_RUNNING.
    EXPECT_EQ(json_int(running, "state"), 0);
    EXPECT_EQ(json_int(paused, "state"), 9);
    EXPECT_EQ(json_int(waiting, "state"), 8);
    EXPECT_EQ(json_int(waiting, "kind"), 1);
    EXPECT_EQ(json_text(waiting, "url"), "http://127.0.0.1:1/f2.mkv");
    EXPECT_EQ(json_text(waiting, "file_name"), "f2.mkv");
    EXPECT_NE(json_text(waiting, "directory").find("QDDOWNLOAD/"), std::string::npos);

    // Progress 5 s after the list is complete, then at the server's 3 s: the set walked from the
    // smallest id, ten at a time; the running task stays in it, the others leave once reported.
    ASSERT_EQ(call_on(dt_destroy_task, ids[2], 0), SUCCESS);
    // One task was destroyed after the list had reported it, so the first progress report has to
    // tell the server about a task that no longer exists.
    advance_and_pass(5);
    ASSERT_TRUE(rc_.wait("recv", "TASK_PROCESS_REQ", 1));
    for (int i = 2; i <= 4; ++i) {
        // The answer starts the 3 s timer, so it must be taken before the clock is advanced; in
        // the other order the next report would come late and the wait would fail.
        answered("TASK_PROCESS_RESP", i - 1);
        advance(3);
        ASSERT_TRUE(rc_.wait("recv", "TASK_PROCESS_REQ", i));
    }
    std::vector<JsonValue> progress = rc_.records("recv", "TASK_PROCESS_REQ");
    ASSERT_EQ(progress.size(), 4u);
    // With ten places per report, the first holds ids 0 to 9. The running task 0 takes one place
    // in the second, leaving nine for 10 to 18. The third has task 0 and the remaining six, 19 to
    // 24, and the fourth task 0 alone.
    std::vector<long long> first(ids.begin(), ids.begin() + 10);
    std::vector<long long> second{ids[0]};
    second.insert(second.end(), ids.begin() + 10, ids.begin() + 19);
    std::vector<long long> third{ids[0]};
    third.insert(third.end(), ids.begin() + 19, ids.end());
    EXPECT_EQ(ids_of(progress[0]), first);
    EXPECT_EQ(ids_of(progress[1]), second);
    EXPECT_EQ(ids_of(progress[2]), third);
    EXPECT_EQ(ids_of(progress[3]), std::vector<long long>{ids[0]});
    // "More" tells that reported-once tasks are still waiting for their turn; the running task,
    // which comes back each time, does not count, so the third report has 0.
    EXPECT_EQ(field(progress[0], "more"), 1);
    EXPECT_EQ(field(progress[2], "more"), 0);
    EXPECT_EQ(json_int(task_of(progress[0], ids[2]), "state"), 15) << "destroyed";
    EXPECT_EQ(json_int(task_of(progress[0], ids[1]), "state"), 9) << "paused";
    EXPECT_EQ(json_int(task_of(progress[3], ids[0]), "state"), 0) << "running";
}

TEST_F(RcReportTest, AForcedWakeUpStartsProgressReportsInsteadOfTheList) {
    create_tasks(2);
    // The command port's wake-up: the next control answer goes straight to progress reports.
    EXPECT_EQ(get("/syswakeup").find("<dropped>"), std::string::npos);
    // The flag is set by the command and read by the client when the control answer arrives, so it
    // has to be there before answer_control().
    EXPECT_EQ(driver_.call([] { return rc_get_force_wakeup(); }), 1);
    answer_control();
    // The delay is the same 5 s as after a complete list: nothing after four seconds, the first
    // report at the fifth.
    advance_and_pass(4);
    EXPECT_EQ(rc_.count("recv", "TASK_PROCESS_REQ"), 0u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "TASK_PROCESS_REQ", 1));
    EXPECT_EQ(rc_.count("recv", "TASK_LIST_REQ"), 0u);
    EXPECT_EQ(driver_.call([] { return rc_is_taskprogress_timer_started(); }), 1);
    // The flag is used up by one control answer, so a later one would lead to the task list again.
    EXPECT_EQ(driver_.call([] { return rc_get_force_wakeup(); }), 0);
}

TEST_F(RcReportTest, ABatchWhoseRecordFailsKeepsItsOtherTasksForTheNextBatch) {
    // Twelve tasks, so that even without the broken one a full batch of ten can be made and one
    // task is left over.
    const std::vector<u32> ids = create_tasks(12);
    ASSERT_EQ(ids.size(), 12u);
    // The folder of one task among the first ten made unreadable: its record cannot be filled.
    // (Only a record the task list holds whole keeps its folder text in memory.)
    const u32 broken = driver_.call([&ids] {
        // Starts at the second task and stays within the first ten, so the broken record falls
        // into the first batch. Records without a folder text in memory are passed over, and 0
        // means that none was found.
        for (size_t i = 1; i < 10; ++i) {
            char** path = dt_record_file_path(dt_lookup_task(ids[i])->info);
            if (path == nullptr || *path == nullptr) continue;
            (*path)[0] = '\0';
            return ids[i];
        }
        return 0u;
    });
    ASSERT_NE(broken, 0u);
    answer_control();
    advance_and_pass(1);
    // The list was due after one second, but a batch with a record that cannot be filled is not
    // sent at all, not even in part.
    EXPECT_EQ(rc_.count("recv", "TASK_LIST_REQ"), 0u);
    // Asks for the next batch directly, so no timer is involved, and the walk goes on with the
    // tasks kept from the failed batch.
    driver_.run([] { rc_report_task_list_no_reset(); });
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 1));
    std::vector<JsonValue> lists = rc_.records("recv", "TASK_LIST_REQ");
    std::vector<long long> expected;
    // The first ten ids without the broken one. If that is the third, the batch holds ids 1, 2 and
    // 4 to 11, counted from 1.
    for (u32 id : ids) {
        if (id != broken && expected.size() < 10) expected.push_back(id);
    }
    EXPECT_EQ(ids_of(lists[0]), expected);
    // Of the eleven good tasks ten are in this batch, so one is still to come.
    EXPECT_EQ(field(lists[0], "more"), 1);
    // Although this is the first list the server receives, it continues a walk already begun, and
    // so it is marked like the later batches of a paced list.
    EXPECT_EQ(field(lists[0], "full_list"), 0);
}

TEST_F(RcReportTest, BitTorrentRecordsCarryEveryFileOfTheTorrentWithTheSelection) {
    if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent missing";
    kxm_test::TempDir payload;
    // The sizes add up to 5100, which is checked against the report below. The file in "sub"
    // covers a torrent with a folder inside.
    const std::vector<std::pair<std::string, u64>> files = {{"a.mkv", 3000}, {"sub/b.avi", 2000}, {"c.txt", 100}};
    for (const auto& file : files) {
        std::filesystem::create_directories(std::filesystem::path(payload.file("pack/" + file.first)).parent_path());
        ASSERT_TRUE(kxm_test::write_file(payload.file("pack/" + file.first), kxm_test::random_bytes(file.second, 3)));
    }
    std::filesystem::create_directories(disk_.file("seeds"));
    // The torrent is written inside the disk folder because the manager is told its place as
    // C:/seeds/pack.torrent. The helper returns an error text, empty on success.
    ASSERT_EQ(bt_test::make_torrent(payload.file("pack"), disk_.file("seeds/pack.torrent"), 15,
                                    {{"http://127.0.0.1:1/announce"}}),
              "");
    // The last argument selects the files 0 and 2. The report must still list file 1, marked as
    // not selected, which gives 1, 0, 1.
    ASSERT_EQ(json(R"({"32":["","",0,0,"","C:/seeds/pack.torrent",[0,2]]})").result, SUCCESS);
    answer_control();
    advance_and_pass(1);
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 1));
    std::vector<JsonValue> lists = rc_.records("recv", "TASK_LIST_REQ");
    json_object* tasks = json_field(json_field(lists[0].get(), "fields"), "tasks");
    ASSERT_EQ(json_object_array_length(tasks), 1u);
    json_object* task = json_object_array_get_idx(tasks, 0);
    EXPECT_EQ(json_int(task, "kind"), 2);
    // rfind with position 0 compares the beginning alone. The task came from a torrent file, yet
    // it is reported with a magnet link as its URL.
    EXPECT_EQ(json_text(task, "url").rfind("magnet:?xt=urn:btih:", 0), 0u) << json_text(task, "url");
    json_object* subs = json_field(task, "sub_files");
    ASSERT_EQ(json_object_array_length(subs), 3u);
    u64 total = 0;
    std::vector<long long> selected;
    for (size_t i = 0; i < 3; ++i) {
        json_object* sub = json_object_array_get_idx(subs, i);
        EXPECT_EQ(json_int(sub, "file_index"), static_cast<long long>(i));
        // The sum is compared instead of single sizes, so the test does not depend on the order in
        // which the torrent tool stores the files.
        total += static_cast<u64>(json_int(sub, "file_size"));
        selected.push_back(json_int(sub, "selected"));
        EXPECT_FALSE(json_text(sub, "name").empty()) << i;
    }
    EXPECT_EQ(total, 5100u);
    EXPECT_EQ(selected, (std::vector<long long>{1, 0, 1}));
}

TEST_F(RcReportTest, WakeUpHandsTheJumpKeyToTheAcceleratorsAndARestartKeepsIt) {
    answer_control();
    // 512 characters with different first and last ones, so that a key cut short or shifted by one
    // would be noticed.
    std::string key(512, 'j');
    key[0] = 'A';
    key[511] = 'Z';
    ASSERT_TRUE(rc_.send_packets("[{\"name\":\"TASK_LIST_WAKE_UP\",\"fields\":{\"user_id\":9001,\"vip_level\":6,"
                                 "\"jump_key\":\"" + key + "\"}}]"));
    // The packet is handled some time after it was sent, so the length is polled; the other
    // accelerator, the level and the user id are then read directly.
    ASSERT_TRUE(eventually([] { return nimbo_get_g_jump_key_len() == 512; }));
    EXPECT_EQ(driver_.call([] { return hsc_get_g_jump_key_len(); }), 512u);
    EXPECT_EQ(driver_.call([] { return static_cast<int>(nimbo_get_g_vip_level()); }), 6);
    EXPECT_EQ(driver_.call([] { return *hsc_get_p_g_userid(); }), 9001u);
    const std::string settings = setting_file();
    EXPECT_NE(settings.find("userid=9001"), std::string::npos) << settings;
    // The first 40 characters are searched, so a key written only in part would be found as well.
    EXPECT_EQ(settings.find(key.substr(0, 40)), std::string::npos) << "the key stays out of kxm.cfg";
    EXPECT_EQ(kxm_test::read_file_text(home_.runtime("running.log")).find(key.substr(0, 40)), std::string::npos);

    // Keys that would break a stored line are refused; an empty key changes nothing.
    for (const char* bad : {"ab\\r\\ncd", "ab\\u0000cd", ""}) {
        // The backslashes are doubled for C++, so the escapes reach the JSON decoder and become a
        // line break and a zero character there. User 5 and level 1 go along with the bad keys and
        // must not be taken over either.
        ASSERT_TRUE(rc_.send_packets(std::string("[{\"name\":\"TASK_LIST_WAKE_UP\",\"fields\":{\"user_id\":5,"
                                                 "\"vip_level\":1,\"jump_key\":\"") + bad + "\"}}]"));
    }
    ASSERT_TRUE(rc_.send_packets("[{\"name\":\"BOX_BIND_SUCCESS_NOTICE\",\"fields\":{\"user_id\":1}}]"));
    ASSERT_TRUE(eventually([] { return rc_is_bind_ok() == 1; }));  // the packets before it were handled
    // Still the user of the good packet: neither the refused packets with user 5 nor the bind
    // notice with user 1 changed it.
    EXPECT_EQ(driver_.call([] { return *nimbo_get_p_g_userid(); }), 9001u);

    // Stopping and starting the manager in the same process makes the load below depend on what
    // was stored before.
    kxm_uninit();
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    const u32 stored = driver_.call([] {
        char loaded[ACCEL_JUMP_KEY_MAX] = {};
        u32 length = 0;
        accel_jump_key_load(loaded, &length);
        // The length counts only if both end characters are in place, otherwise the result is 0
        // and the comparison with 512 fails.
        return loaded[0] == 'A' && loaded[511] == 'Z' ? length : 0;
    });
    EXPECT_EQ(stored, 512u);
}

}  // namespace
}  // namespace control_test
