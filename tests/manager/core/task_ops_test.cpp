// Task operations on a kxm started the normal way beside the scripted engine, with a folder as its
// disk: starts by type (resumed or new, a file finished on the disk, refused starts, a full running
// set), stop, recycle delete and recover, sources stored and handed over at the start, and destroy
// with the files of a URL task. The store is read with the sqlite3 tool.
// test-labels: unit concurrency

#include "manager/core/task_ops.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "platform/memory.h"
#include "tests/manager/core/task_ops_env.h"

namespace task_test {
namespace {

using Names = std::vector<std::string>;

// A server source over texts that outlive it (literals); url_len 0 takes the URL's strlen.
KX_TASK_RESOURCE server(const char* url, const char* ref, const char* cookie, u32 level, u32 origin = 0,
                        u32 url_len = 0) {
    KX_TASK_RESOURCE r{};
    r.kind = KX_TASK_RESOURCE_SERVER;
    r.file_index = 7;  // not a BT task: becomes the whole task
    r.server.level = level;
    r.server.url = url;
    r.server.url_len = url_len != 0 ? url_len : static_cast<u32>(strlen(url));
    r.server.ref_url = *ref != '\0' ? ref : nullptr;
    r.server.ref_url_len = static_cast<u32>(strlen(ref));
    r.server.cookie = *cookie != '\0' ? cookie : nullptr;
    r.server.cookie_len = static_cast<u32>(strlen(cookie));
    r.server.origin = origin;
    return r;
}

class StartTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        start();
    }
};

// The continue create resumes from the temporary file; only its two "nothing to resume" answers
// lead to a new create, any other refusal fails the start.
TEST_F(StartTest, ContinueThenNew) {
    struct Case {
        int continue_result;
        Names calls;
        u32 state;
        int result;
    };
    const std::vector<Case> cases = {
        {0, {"kx_create_continue_task_by_url", "kx_start_task"}, DT_TASK_STATE_RUNNING, 0},
        {6159, {"kx_create_continue_task_by_url", "kx_create_new_task_by_url", "kx_start_task"}, DT_TASK_STATE_RUNNING, 0},
        {4199, {"kx_create_continue_task_by_url", "kx_create_new_task_by_url", "kx_start_task"}, DT_TASK_STATE_RUNNING, 0},
        {4200, {"kx_create_continue_task_by_url"}, DT_TASK_STATE_FAILED, 4200},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.continue_result);
        const u32 id = paused_url("http://127.0.0.1/f" + std::to_string(n++) + ".iso", "Cookie:sid=7");
        engine_.clear_calls();
        engine_.push_result("kx_create_continue_task_by_url", c.continue_result);
        EXPECT_EQ(start_task(id), c.result);
        EXPECT_EQ(call_names(), c.calls);
        const TaskView v = view(id);
        EXPECT_EQ(v.state, c.state);
        EXPECT_EQ(v.info.fail_code, static_cast<u32>(c.result));
        // URL, no referrer, the creator's cookie, directory and name, each as long as its text.
        const std::vector<std::string> args = engine_.calls("kx_create_continue_task_by_url").at(0).args;
        EXPECT_EQ(args, (std::vector<std::string>{"http://127.0.0.1/f" + std::to_string(n - 1) + ".iso", "<null>",
                                                  "Cookie:sid=7", v.dir, v.name}));
        if (c.state == DT_TASK_STATE_RUNNING) {
            EXPECT_NE(kx_id(id), 0u);
            EXPECT_NE(on_manager([id] { return dt_find_running_slot(id) != nullptr; }), false);
            pause(id);
        } else {
            EXPECT_EQ(kx_id(id), 0u);
            EXPECT_NE(v.info.finish_time, 0u);
        }
    }
    // Only PAUSED and FAILED tasks are started by the command; unknown ids are refused.
    const Created waiting = create_url("http://127.0.0.1/waiting.iso");
    EXPECT_EQ(start_task(waiting.id), DT_ERR_WRONG_STATE);
    EXPECT_EQ(start_task(9999), DT_ERR_UNKNOWN_TASK);
}

// A finished file on the disk: the task is SUCCESS with the file's size, wider than 32 bits.
TEST_F(StartTest, FinishedFileOnTheDisk) {
    const u32 id = paused_url("http://127.0.0.1/big.iso");
    const TaskView before = view(id);
    const std::string path = on_disk("QDDOWNLOAD/" + before.name);
    ASSERT_TRUE(write_file(path, ""));
    const u64 size = 5ull << 30;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    engine_.clear_calls();
    engine_.push_result("kx_create_continue_task_by_url", 4222);
    EXPECT_EQ(start_task(id), 4222);
    const TaskView v = view(id);
    EXPECT_EQ(v.state, DT_TASK_STATE_SUCCESS);
    EXPECT_EQ(v.info.file_size, size);
    EXPECT_EQ(v.info.download_data_size, size);
    EXPECT_FALSE(v.in_order_list);
    EXPECT_EQ(call_names(), (Names{"kx_create_continue_task_by_url"}));
    EXPECT_EQ(kx_id(id), 0u);
}

// Refusals after the create drop the engine task: disk-less mode for check-data tasks, the
// engine's start, and a running set without a free slot.
TEST_F(StartTest, RefusedStartsFailTheTask) {
    const u32 checked = paused_url("http://127.0.0.1/check.iso");
    driver_.run([checked] { dt_get_task_from_map(checked)->info->check_data = 1; });
    engine_.clear_calls();
    engine_.push_result("kx_set_task_no_disk", MX_KX_NOT_SUPPORTED);
    EXPECT_EQ(start_task(checked), MX_KX_NOT_SUPPORTED);
    EXPECT_EQ(call_names(), (Names{"kx_create_continue_task_by_url", "kx_set_task_no_disk", "kx_stop_task",
                                   "kx_delete_task"}));
    EXPECT_EQ(view(checked).state, DT_TASK_STATE_FAILED);
    EXPECT_EQ(view(checked).info.fail_code, static_cast<u32>(MX_KX_NOT_SUPPORTED));

    const u32 refused = paused_url("http://127.0.0.1/refused.iso");
    engine_.clear_calls();
    engine_.push_result("kx_start_task", 4117);
    EXPECT_EQ(start_task(refused), 4117);
    EXPECT_EQ(call_names(), (Names{"kx_create_continue_task_by_url", "kx_start_task", "kx_delete_task"}));
    EXPECT_EQ(view(refused).info.fail_code, 4117u);

    // Sixteen slots taken under a higher limit: the engine task goes again.
    const u32 crowded = paused_url("http://127.0.0.1/crowded.iso");
    driver_.run([] {
        dt_set_max_running_task(20);
        DT_RUNNING_SLOT* slots = dt_get_running_slots();
        for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) slots[i].task_id = 90000 + i;
    });
    engine_.clear_calls();
    EXPECT_EQ(start_task(crowded), DT_ERR_NO_RUNNING_SLOT);
    EXPECT_EQ(call_names(), (Names{"kx_create_continue_task_by_url", "kx_start_task", "kx_stop_task",
                                   "kx_delete_task"}));
    const TaskView v = view(crowded);
    EXPECT_EQ(v.state, DT_TASK_STATE_FAILED);
    EXPECT_EQ(v.info.fail_code, static_cast<u32>(DT_ERR_NO_RUNNING_SLOT));
    EXPECT_EQ(kx_id(crowded), 0u);
    driver_.run([] {
        DT_RUNNING_SLOT* slots = dt_get_running_slots();
        for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) slots[i] = DT_RUNNING_SLOT{};
        dt_set_max_running_task(DT_DEFAULT_MAX_RUNNING);
    });
}

// With the running limit reached a start leaves the task WAITING; the command sees 1729 only when
// it asks for it.
TEST_F(StartTest, FullRunningSetLeavesTasksWaiting) {
    driver_.run([] { dt_set_max_running_task(1); });
    const u32 a = paused_url("http://127.0.0.1/a.iso");
    const u32 b = paused_url("http://127.0.0.1/b.iso");
    const u32 c = paused_url("http://127.0.0.1/c.iso");
    EXPECT_EQ(start_task(a), SUCCESS);
    engine_.clear_calls();
    EXPECT_EQ(start_task(b, 1), DT_ERR_RUNNING_SET_FULL);
    EXPECT_EQ(start_task(c, 0), SUCCESS);
    EXPECT_EQ(view(b).state, DT_TASK_STATE_WAITING);
    EXPECT_EQ(view(c).state, DT_TASK_STATE_WAITING);
    EXPECT_TRUE(call_names().empty());
}

// Other types reach their own creates with the record's values.
TEST_F(StartTest, CreatesByType) {
    Request tcid;
    tcid.type = DT_TASK_TYPE_TCID;
    tcid.tcid = "00112233445566778899AABBCCDDEEFF00112233";
    tcid.file_size = 123456;
    tcid.name = "content.bin";
    tcid.create_paused = 1;
    const Created t = create(tcid);
    ASSERT_EQ(t.result, SUCCESS);
    engine_.clear_calls();
    engine_.push_result("kx_create_continue_task_by_tcid", 6159);
    EXPECT_EQ(start_task(t.id), SUCCESS);
    EXPECT_EQ(call_names(), (Names{"kx_create_continue_task_by_tcid", "kx_create_new_task_by_tcid", "kx_start_task"}));
    const std::vector<std::string> args = engine_.calls("kx_create_new_task_by_tcid").at(0).args;
    EXPECT_EQ(args.at(0), "00112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(args.at(1), "123456");
    EXPECT_EQ(args.at(2), "content.bin");
    pause(t.id);

    // A LUMORA task gets its origin URL from its first origin source, cut before a cookie.
    Request lumora;
    lumora.type = DT_TASK_TYPE_LUMORA;
    lumora.tcid = "00112233445566778899AABBCCDDEEFF00112233";
    lumora.gcid = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
    lumora.file_size = 777;
    lumora.name = "lumora.bin";
    lumora.create_paused = 1;
    const Created l = create(lumora);
    ASSERT_EQ(l.result, SUCCESS);
    const KX_TASK_RESOURCE mirror = server("http://127.0.0.1/mirror.bin", "", "", 0, 0);
    const KX_TASK_RESOURCE origin = server("http://127.0.0.1/origin.binCookie:x=1", "http://127.0.0.1/", "", 0, 1);
    for (const KX_TASK_RESOURCE* r : {&mirror, &origin}) {
        ASSERT_EQ(call(mx_add_server_resource, l.id, reinterpret_cast<uintptr_t>(r)), SUCCESS);
    }
    engine_.clear_calls();
    EXPECT_EQ(start_task(l.id), SUCCESS);
    const std::string lumora_kx = std::to_string(kx_id(l.id));
    EXPECT_EQ(engine_.calls("kx_create_task_by_tcid_file_size_gcid").at(0).args.at(2),
              "ffeeddccbbaa99887766554433221100ffeeddcc");
    ASSERT_EQ(engine_.count("kx_set_original_url"), 1u);
    EXPECT_EQ(engine_.calls("kx_set_original_url").at(0).args,
              (std::vector<std::string>{lumora_kx, "http://127.0.0.1/origin.bin", "http://127.0.0.1/"}));
    pause(l.id);

    // A task the nimbo service knows already is committed again by its server id.
    const u32 known = paused_url("http://127.0.0.1/known.iso");
    driver_.run([known] { dt_get_task_from_map(known)->info->nimbo_server_taskid = 77; });
    HookRecord::take();
    EXPECT_EQ(start_task(known), SUCCESS);
    EXPECT_EQ(HookRecord::take(), (Names{"nimbo_commit_continue:" + std::to_string(known)}));

    // A magnet task takes its link from its blob; the nimbo service gets it when committing is on.
    const std::string link = "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=film";
    Request magnet;
    magnet.type = DT_TASK_TYPE_BT_MAGNET;
    magnet.url = link;
    magnet.create_paused = 1;
    const Created m = create(magnet);
    ASSERT_EQ(m.result, SUCCESS);
    driver_.run([] { mx_set_auto_open_nimbo(1); });
    engine_.clear_calls();
    HookRecord::take();
    EXPECT_EQ(start_task(m.id), SUCCESS);
    const std::vector<EngineCall> created = engine_.calls("kx_create_bt_magnet_task");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args.at(0), link);
    EXPECT_EQ(created[0].args.at(2), "");  // what the forwarder adds
    EXPECT_EQ(created[0].args.at(3), "0");
    EXPECT_EQ(created[0].args.at(4), "0");
    EXPECT_EQ(created[0].args.at(5), "5");
    EXPECT_EQ(HookRecord::take(), (Names{"nimbo_commit_new:" + std::to_string(m.id)}));

    // Switching automatic committing on commits every running task.
    EXPECT_EQ(on_manager([] { return dt_auto_open_nimbo(); }), SUCCESS);
    EXPECT_EQ(HookRecord::take(),
              (Names{"nimbo_commit_new:" + std::to_string(known), "nimbo_commit_new:" + std::to_string(m.id)}));
}

// Stop of a RUNNING task only marks it for the scheduler; pause takes it off the engine and drops
// its accelerators.
TEST_F(StartTest, StopAndPause) {
    const u32 running = paused_url("http://127.0.0.1/run.iso");
    ASSERT_EQ(start_task(running), SUCCESS);
    const u32 engine_id = kx_id(running);
    engine_.clear_calls();
    EXPECT_EQ(call(dt_stop_task, running), SUCCESS);
    EXPECT_EQ(view(running).state, DT_TASK_STATE_RUNNING);
    EXPECT_EQ(on_manager([running] { return dt_get_task_from_map(running)->waiting_stop; }), 1u);
    EXPECT_EQ(on_manager([] { return dt_get_flag(DT_FLAG_WAITING_STOP); }), 1);
    EXPECT_TRUE(call_names().empty());

    HookRecord::take();
    pause(running);
    const TaskView v = view(running);
    EXPECT_EQ(v.state, DT_TASK_STATE_PAUSED);
    EXPECT_TRUE(v.in_order_list);
    EXPECT_EQ(call_names(), (Names{"kx_stop_task", "kx_delete_task"}));
    EXPECT_EQ(engine_.calls("kx_delete_task").at(0).args.at(0), std::to_string(engine_id));
    EXPECT_EQ(on_manager([running] { return dt_find_running_slot(running) == nullptr; }), true);
    const std::string id = std::to_string(running);
    EXPECT_EQ(HookRecord::take(), (Names{"hsc_destroy_resource:" + id, "nimbo_cancel_task:" + id}));

    const Created waiting = create_url("http://127.0.0.1/wait.iso");
    EXPECT_EQ(call(dt_stop_task, waiting.id), SUCCESS);
    EXPECT_EQ(view(waiting.id).state, DT_TASK_STATE_PAUSED);
    EXPECT_EQ(call(dt_stop_task, waiting.id), DT_ERR_WRONG_STATE);
    EXPECT_EQ(call(dt_stop_task, 9999), DT_ERR_UNKNOWN_TASK);
}

// The recycle state keeps the state bits: a SUCCESS task stays out of the order list both ways, a
// paused one returns to its tail; the store keeps the flag over a restart.
TEST_F(StartTest, DeleteAndRecover) {
    ASSERT_TRUE(write_file(on_disk("QDDOWNLOAD/done.bin"), "finished"));
    Request file;
    file.type = DT_TASK_TYPE_FILE;
    file.dir = download_dir();
    file.name = "done.bin";
    const Created done = create(file);
    ASSERT_EQ(done.result, SUCCESS);
    const u32 paused = paused_url("http://127.0.0.1/p.iso");
    const u32 other = paused_url("http://127.0.0.1/o.iso");
    const u32 running = paused_url("http://127.0.0.1/r.iso");
    ASSERT_EQ(start_task(running), SUCCESS);

    for (u32 id : {done.id, paused, running}) EXPECT_EQ(call(dt_delete_task, id), SUCCESS);
    EXPECT_EQ(view(done.id).state, DT_TASK_STATE_DELETED);
    EXPECT_EQ(view(running).info.state, DT_TASK_STATE_PAUSED);  // paused on its way out
    EXPECT_EQ(kx_id(running), 0u);
    EXPECT_EQ(order_list(), (std::vector<u32>{other}));
    EXPECT_EQ(call(dt_delete_task, 9999), DT_ERR_UNKNOWN_TASK);

    restart();
    EXPECT_EQ(rows("select task_id, state from task_info where is_deleted != 0 order by task_id;"),
              std::to_string(done.id) + "|3\n" + std::to_string(paused) + "|2\n" + std::to_string(running) + "|2\n");
    EXPECT_EQ(call(dt_recover_task, done.id), SUCCESS);
    EXPECT_EQ(call(dt_recover_task, paused), SUCCESS);
    EXPECT_EQ(call(dt_recover_task, other), SUCCESS);  // not deleted: unchanged
    EXPECT_EQ(view(done.id).state, DT_TASK_STATE_SUCCESS);
    EXPECT_FALSE(view(done.id).in_order_list);
    EXPECT_EQ(view(paused).state, DT_TASK_STATE_PAUSED);
    EXPECT_EQ(order_list(), (std::vector<u32>{other, paused}));
}

// Sources added to a task that does not run are only stored; the start hands every one to the
// engine as it was given, also after a restart read them back from the store.
TEST_F(StartTest, StoredSourcesReachTheEngineAtStart) {
    const u32 id = paused_url("http://127.0.0.1/src.iso");
    const KX_TASK_RESOURCE added[] = {
        server("http://127.0.0.1:81/mirror1.iso", "http://127.0.0.1/page", "a=1", 3),
        server("ftp://127.0.0.1/mirror2.iso", "", "Cookie:b=2", 0),
        server("http://127.0.0.1:82/mirror3.iso", "", "", 1, 1),
    };
    engine_.clear_calls();
    for (const KX_TASK_RESOURCE& r : added) {
        EXPECT_EQ(call(mx_add_server_resource, id, reinterpret_cast<uintptr_t>(&r)), SUCCESS);
    }
    KX_TASK_RESOURCE peer{};
    peer.kind = KX_TASK_RESOURCE_PEER;
    memcpy(peer.peer.peer_id, "0123456789ABCDEF", KX_TASK_RESOURCE_PEER_ID_SIZE);
    peer.peer.capability = 0x21;
    peer.peer.level = 2;
    peer.peer.ip = 0x0100007F;
    peer.peer.tcp_port = 3077;
    peer.peer.udp_port = 3078;
    EXPECT_EQ(call(mx_add_peer_resource, id, reinterpret_cast<uintptr_t>(&peer)), SUCCESS);
    EXPECT_TRUE(call_names().empty());

    // The cookie without its prefix is stored with it: "Cookie:a=1", length 10.
    const std::string first_cookie = on_manager([id] {
        u8* blob = nullptr;
        u32 len = 0;
        std::string cookie;
        if (dt_load_task_user_data(dt_get_task_from_map(id), &blob, &len) == SUCCESS) {
            const KX_TASK_RESOURCE* r = dt_get_resource_from_user_data(blob, len, 0);
            if (r != nullptr) cookie = std::string(r->server.cookie, r->server.cookie_len);
        }
        yb_free(blob);
        return cookie;
    });
    EXPECT_EQ(first_cookie, "Cookie:a=1");

    const std::string kx = [&] {
        EXPECT_EQ(start_task(id), SUCCESS);
        return std::to_string(kx_id(id));
    }();
    const std::vector<std::vector<std::string>> expected = {
        {kx, "0", "4294967295", "3", "http://127.0.0.1:81/mirror1.iso", "http://127.0.0.1/page", "Cookie:a=1", "0"},
        {kx, "0", "4294967295", "0", "ftp://127.0.0.1/mirror2.iso", "<null>", "Cookie:b=2", "0"},
        {kx, "0", "4294967295", "1", "http://127.0.0.1:82/mirror3.iso", "<null>", "<null>", "1"},
        {kx, "1", "4294967295", to_hex(reinterpret_cast<const u8*>("0123456789ABCDEF"), 16), "33", "2", "16777343",
         "3077", "3078"},
    };
    auto handed = [this] {
        std::vector<std::vector<std::string>> args;
        for (const EngineCall& c : engine_.calls("kx_add_task_resource")) args.push_back(c.args);
        return args;
    };
    EXPECT_EQ(handed(), expected);

    // A source added while the task runs goes to the engine at once.
    const KX_TASK_RESOURCE late = server("http://127.0.0.1:83/late.iso", "", "", 2);
    engine_.clear_calls();
    EXPECT_EQ(call(mx_add_server_resource, id, reinterpret_cast<uintptr_t>(&late)), SUCCESS);
    EXPECT_EQ(call_names(), (Names{"kx_add_task_resource"}));

    pause(id);
    restart();
    engine_.clear_calls();
    ASSERT_EQ(start_task(id), SUCCESS);
    std::vector<std::vector<std::string>> again = expected;
    const std::string kx2 = std::to_string(kx_id(id));
    for (auto& args : again) args[0] = kx2;
    again.push_back({kx2, "0", "4294967295", "2", "http://127.0.0.1:83/late.iso", "<null>", "<null>", "0"});
    EXPECT_EQ(handed(), again);
}

// Sources that would break a request header, or are too short to be a URL, are refused and leave
// the blob as it was.
TEST_F(StartTest, UnsafeSourcesAreRefused) {
    const u32 id = paused_url("http://127.0.0.1/safe.iso");
    struct Case {
        const char* what;
        KX_TASK_RESOURCE r;
    };
    const Case cases[] = {
        {"short url", server("http:/", "", "", 0)},
        {"cookie line break", server("http://127.0.0.1/x", "", "a=1\r\nX-Evil: 1", 0)},
        {"cookie LF", server("http://127.0.0.1/x", "", "Cookie:a=1\nb", 0)},
        {"referrer LF", server("http://127.0.0.1/x", "http://127.0.0.1/\nX: y", "", 0)},
        {"url NUL", server("http://127.0.0.1/a\0b", "", "", 0, 0, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(mx_add_server_resource, id, reinterpret_cast<uintptr_t>(&c.r)), DT_ERR_BAD_URL);
    }
    EXPECT_EQ(view(id).info.have_user_data, 0u);
    const KX_TASK_RESOURCE ok = server("http://127.0.0.1/x", "", "", 0);
    EXPECT_EQ(call(mx_add_server_resource, 9999, reinterpret_cast<uintptr_t>(&ok)), DT_ERR_UNKNOWN_TASK);
}

// Destroy: a URL task's files go through the engine's file call; the task leaves every list and
// its row; without the flag no file is touched.
TEST_F(StartTest, DestroyUrlTask) {
    const u32 kept = paused_url("http://127.0.0.1/kept.iso");
    const u32 gone = paused_url("http://127.0.0.1/gone.iso");
    ASSERT_EQ(start_task(gone), SUCCESS);
    const std::string engine_id = std::to_string(kx_id(gone));
    const TaskView v = view(gone);
    engine_.clear_calls();
    EXPECT_EQ(call(dt_destroy_task, gone, 1), SUCCESS);
    EXPECT_EQ(call_names(), (Names{"kx_stop_task", "kx_remove_task_tmp_file", "kx_stop_task", "kx_delete_task",
                                   "kx_remove_tmp_file"}));
    EXPECT_EQ(engine_.calls("kx_remove_tmp_file").at(0).args, (std::vector<std::string>{v.dir, v.name}));
    EXPECT_EQ(engine_.calls("kx_remove_task_tmp_file").at(0).args.at(0), engine_id);
    EXPECT_FALSE(view(gone).found);
    EXPECT_EQ(order_list(), (std::vector<u32>{kept}));
    EXPECT_EQ(rows("select count(*) from task_info where task_id = " + std::to_string(gone) + ";"), "0\n");
    // The same URL makes a new task again: its key went with it.
    EXPECT_EQ(create_url("http://127.0.0.1/gone.iso").result, SUCCESS);

    // A task the engine finished but whose slot the scheduler has not freed yet: slot and engine
    // task go with it.
    const u32 finished = paused_url("http://127.0.0.1/finished.iso");
    ASSERT_EQ(start_task(finished), SUCCESS);
    set_state(finished, DT_TASK_STATE_SUCCESS);
    engine_.clear_calls();
    EXPECT_EQ(call(dt_destroy_task, finished, 0), SUCCESS);
    EXPECT_EQ(call_names(), (Names{"kx_stop_task", "kx_delete_task"}));
    EXPECT_EQ(on_manager([finished] { return dt_find_running_slot(finished) == nullptr; }), true);

    engine_.clear_calls();
    EXPECT_EQ(call(dt_destroy_task, kept, 0), SUCCESS);
    EXPECT_TRUE(call_names().empty());
    EXPECT_FALSE(view(kept).found);
    EXPECT_EQ(call(dt_destroy_task, kept, 0), DT_ERR_UNKNOWN_TASK);
}

// A store that cannot delete the row (another process holds the database) is the answer: the
// task, its engine task and its files stay, and nothing comes back after a restart. Once the
// store answers again the destroy goes through.
TEST_F(StartTest, DestroyRefusedByTheStoreChangesNothing) {
    const u32 id = paused_url("http://127.0.0.1/locked.iso");
    ASSERT_EQ(start_task(id), SUCCESS);
    const u32 engine_id = kx_id(id);
    const std::string row = "select count(*) from task_info where task_id = " + std::to_string(id) + ";";
    {
        store_test::Sqlite3Session holder(db());
        ASSERT_EQ(holder.run("BEGIN EXCLUSIVE;"), "");
        engine_.clear_calls();
        EXPECT_EQ(call(dt_destroy_task, id, 1), DT_ERR_STORE_BASE + 5) << "busy";
        EXPECT_TRUE(call_names().empty()) << "neither the engine task nor the files were touched";
        EXPECT_TRUE(view(id).found);
        EXPECT_EQ(kx_id(id), engine_id);
        ASSERT_EQ(holder.run("ROLLBACK;"), "");
    }
    EXPECT_EQ(rows(row), "1\n");
    EXPECT_EQ(call(dt_destroy_task, id, 1), SUCCESS);
    EXPECT_EQ(engine_.count("kx_remove_tmp_file"), 1u);
    EXPECT_EQ(rows(row), "0\n");
    EXPECT_FALSE(view(id).found);
}

}  // namespace
}  // namespace task_test
