// Helpers of the task-operation tests: kxm started the normal way beside the scripted engine, a
// recorder of the accelerator hooks (nimbo and high-speed channel), and the task entry points
// called on the manager thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "manager/core/mx_control_hooks.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_ops.h"
#include "manager/core/task_user_data.h"
#include "tests/engine/bt/torrent_tools.h"
#include "tests/manager/core/task_list_env.h"
#include "tests/manager/core/torrent_env.h"

namespace task_test {

// The accelerator hooks as "name:task id" lines.
struct HookRecord {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void add(const char* name, const DT_TASK* task) {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(std::string(name) + ":" + std::to_string(task->info->task_id));
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
    static MX_CONTROL_HOOKS table() {
        MX_CONTROL_HOOKS hooks{};
        hooks.nimbo_commit_new = [](DT_TASK* t) {
            add("nimbo_commit_new", t);
            return 0;
        };
        hooks.nimbo_commit_continue = [](DT_TASK* t, u64) {
            add("nimbo_commit_continue", t);
            return 0;
        };
        hooks.nimbo_cancel_task = [](DT_TASK* t) {
            add("nimbo_cancel_task", t);
            return 0;
        };
        hooks.hsc_destroy_resource = [](DT_TASK* t) {
            add("hsc_destroy_resource", t);
            return 0;
        };
        return hooks;
    }
};

class OpsTest : public TaskListTest {
protected:
    void SetUp() override {
        TaskListTest::SetUp();
        const MX_CONTROL_HOOKS hooks = HookRecord::table();
        mx_set_control_hooks(&hooks);
        HookRecord::take();
    }
    void TearDown() override {
        TaskListTest::TearDown();
        mx_set_control_hooks(nullptr);
    }

    // An MX_CALL_PARAM entry point on the manager thread; its result word must match.
    int call(int (*fn)(MX_CALL_PARAM*), uintptr_t a0, uintptr_t a1 = 0, uintptr_t a2 = 0) {
        return on_manager([&] {
            MX_CALL_PARAM p{0, 0, {a0, a1, a2}};
            const int ret = fn(&p);
            EXPECT_EQ(ret, p.result);
            return ret;
        });
    }
    int start_task(u32 id, u32 report_full = 1) { return call(dt_start_task, id, report_full); }
    void pause(u32 id) {
        driver_.run([id] { dt_stop_task_impl(dt_get_task_from_map(id)); });
    }
    u32 paused_url(const std::string& url, const std::string& user_data = "") {
        Request r = url_request(url);
        r.create_paused = 1;
        if (!user_data.empty()) r.user_data = user_data;
        const Created c = create(r);
        EXPECT_EQ(c.result, SUCCESS);
        return c.id;
    }
    u32 kx_id(u32 id) {
        return on_manager([id] { return dt_get_task_from_map(id)->kx_task_id; });
    }
    // The names of the engine calls since the last clear, leaving out the snapshot reads.
    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const EngineCall& c : engine_.calls()) {
            if (c.name != "kx_get_task_info" && c.name != "kx_get_bt_file_info") names.push_back(c.name);
        }
        return names;
    }
};

// Torrents made by mktorrent over payload files made here; kxm started with the disk folder.
class BtOpsTest : public OpsTest {
protected:
    void SetUp() override {
        if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent or transmission-show missing";
        OpsTest::SetUp();
        start();
    }
    // Payload files (name, size) in a folder `name`, and the torrent of it at <disk>/seeds/<name>.torrent.
    std::string make(const std::string& name, const std::vector<std::pair<std::string, u64>>& files) {
        return make_payload_torrent(home_.root() + "/payload", disk_, name, files);
    }
    // A paused BT task of the torrent `name` with the given selection (null: the useful files).
    u32 bt_task(const std::string& name, const std::vector<u32>* indexes = nullptr, u32 move_seed = 0) {
        Request r;
        r.type = DT_TASK_TYPE_BT;
        r.seed = in_volume("seeds/" + name + ".torrent");
        r.create_paused = 1;
        r.move_seed = move_seed;
        if (indexes != nullptr) r.indexes = *indexes;
        const Created c = create(r);
        EXPECT_EQ(c.result, SUCCESS);
        return c.id;
    }
    // The info-hash of a torrent file as 40 upper-case hex digits.
    static std::string hash_of(const std::string& torrent) {
        std::string hash = bt_test::transmission_show(torrent).hash;
        for (char& c : hash) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return hash;
    }
};

}  // namespace task_test
