// Helpers of the task-list tests: kxm started the normal way (kxm_init beside a scripted engine)
// with one folder as its disk C, requests written as plain C++ values, creation and queries run on
// the manager thread, and the disk's store read with the sqlite3 tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manager/core/disk_detector.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_build.h"
#include "manager/core/task_cache.h"
#include "manager/core/task_create.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_record.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "tests/manager/core/store_env.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace task_test {

using namespace kxm_test;

inline std::atomic<u32> g_now{1000};
inline u32 fake_now() { return g_now.load(); }

// A creation request whose texts live in the object; unset texts are null pointers.
struct Request {
    u32 type = DT_TASK_TYPE_URL;
    std::optional<std::string> dir, name, url, ref, seed, tcid, gcid, user_data;
    std::optional<std::vector<u32>> indexes;
    u64 file_size = 0;
    u32 move_seed = 0;
    u32 check_data = 0;
    u32 create_paused = 0;

    DT_CREATE_PARAM param() {
        DT_CREATE_PARAM p{};
        p.type = type;
        auto text = [](std::optional<std::string>& s, const char** ptr, u32* len) {
            if (!s) return;
            *ptr = s->data();
            if (len != nullptr) *len = static_cast<u32>(s->size());
        };
        text(dir, &p.dir, &p.dir_len);
        text(name, &p.file_name, &p.file_name_len);
        const char* url_text = nullptr;
        text(url, &url_text, &p.url_len);
        p.url = const_cast<char*>(url_text);
        text(ref, &p.ref_url, &p.ref_url_len);
        text(seed, &p.seed_path, &p.seed_path_len);
        text(tcid, &p.tcid, nullptr);
        text(gcid, &p.gcid, nullptr);
        if (user_data) {
            p.user_data = reinterpret_cast<const u8*>(user_data->data());
            p.user_data_len = static_cast<u32>(user_data->size());
        }
        if (indexes) {
            p.bt_file_index = indexes->data();
            p.bt_file_index_count = static_cast<u32>(indexes->size());
        }
        p.file_size = file_size;
        p.move_seed = move_seed;
        p.check_data = check_data;
        p.create_paused = create_paused;
        return p;
    }
};

inline Request url_request(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

struct Created {
    int result = -99;  // -99: the closure did not run
    u32 id = 0;
};

// What the task list holds of one task, read on the manager thread.
struct TaskView {
    bool found = false;
    u32 state = 0;  // dt_get_task_state
    u32 type = 0;
    bool full = false;
    bool in_order_list = false;
    std::string name, dir;
    DT_TASK_INFO info{};
};

class TaskListTest : public ::testing::Test {
protected:
    void SetUp() override {
        mx_clock_set_source_for_test(fake_now);
        // The tests drive the scheduler's ticks themselves.
        mx_scheduler_hold_for_test(1);
        ASSERT_TRUE(write_file(mac_file_, "02:00:00:0a:be:ef\n"));
        yb_peer_id_set_address_file_for_test(mac_file_.c_str());
        std::filesystem::create_directories(disk_);
    }
    void TearDown() override {
        kxm_uninit();
        dt_set_order_list_limit_for_test(0);
        mx_clock_set_source_for_test(nullptr);
        mx_scheduler_hold_for_test(0);
        yb_peer_id_set_address_file_for_test(nullptr);
    }

    // Starts kxm with the disk folder as disk C (and these settings lines first in kxm.cfg); its
    // store is open and its tasks loaded when this returns.
    void start(const std::vector<std::string>& settings = {}) {
        std::string text;
        for (const std::string& line : settings) text += line + "\n";
        if (!settings.empty()) {
            ASSERT_TRUE(write_file(home_.cfg("kxm.cfg"), text));
        }
        ASSERT_TRUE(write_file(home_.cfg("quillon_mounts.cfg"), mount_filter_text(disk_folders())));
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
        ASSERT_TRUE(driver_.attached());
        driver_.run([] {
            g_now += 3;
            disk_detector_routine();
        });
        ASSERT_TRUE(on_manager([] { return dt_is_task_loaded() == 1 && dt_is_inited_completely() == 1; }));
        link_ = on_manager([] {
            LIST* list = mx_get_g_sys_volume_info_list();
            return list->next != list ? std::string(static_cast<MX_VOLUME_INFO*>(list->next->element)->link_path)
                                      : std::string();
        });
        ASSERT_FALSE(link_.empty());
    }
    // An orderly stop (the task list saved) and a new start.
    void restart(const std::vector<std::string>& settings = {}) {
        kxm_uninit();
        start(settings);
    }

    template <typename Fn>
    auto on_manager(Fn fn) -> std::invoke_result_t<Fn> {
        std::invoke_result_t<Fn> value{};
        EXPECT_TRUE(driver_.run([&] { value = fn(); }));
        return value;
    }

    // dt_create_task as the command sets call it.
    Created create(Request request, u32 flag = 0) {
        Created created;
        driver_.run([&] {
            DT_CREATE_PARAM param = request.param();
            MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(&param), reinterpret_cast<uintptr_t>(&created.id), flag}};
            created.result = dt_create_task(&call);
            EXPECT_EQ(call.result, created.result);
        });
        return created;
    }
    Created create_url(const std::string& url) { return create(url_request(url)); }

    TaskView view(u32 task_id) {
        return on_manager([task_id] {
            TaskView v;
            DT_TASK* task = dt_get_task_from_map(task_id);
            if (task == nullptr) return v;
            v.found = true;
            v.state = dt_get_task_state(task);
            v.type = task->info->type;
            v.full = task->info->full_info;
            v.in_order_list = dt_is_task_in_order_list(task) == 1;
            const char* name = dt_get_task_file_name(task);
            const char* dir = dt_get_task_file_path(task);
            v.name = name != nullptr ? name : "";
            v.dir = dir != nullptr ? dir : "";
            v.info = *task->info;
            return v;
        });
    }
    void set_state(u32 task_id, u32 state) {
        driver_.run([&] { dt_set_task_state(dt_get_task_from_map(task_id), state); });
    }
    std::vector<u32> order_list() {
        return on_manager([] {
            std::vector<u32> ids(dt_get_order_list_size());
            u32 count = static_cast<u32>(ids.size());
            dt_get_pri_id_list_impl(ids.data(), &count);
            return ids;
        });
    }
    std::vector<u32> all_ids() {
        return on_manager([] {
            std::vector<u32> ids(dt_get_task_map_size());
            u32 count = static_cast<u32>(ids.size());
            dt_get_all_task_ids_impl(ids.data(), &count);
            return ids;
        });
    }

    // The disk's store through the sqlite3 tool.
    std::string db() const { return disk_ + "/QuillonDB/quillon.db"; }
    std::string sql(const std::string& statements) const { return store_test::sqlite3_cli(db(), statements); }
    std::string rows(const std::string& query) const { return sql(query); }

    // The disk in the link form the task list keeps: "<link>/<sub>".
    std::string in_volume(const std::string& sub) const { return link_ + "/" + sub; }
    std::string download_dir() const { return link_ + "/QDDOWNLOAD/"; }
    // The same folder on the disk itself.
    std::string on_disk(const std::string& sub) const { return disk_ + "/" + sub; }

    // The folders the detector takes as disks while they exist: disk C, then any the test adds.
    std::vector<std::string> disk_folders() const {
        std::vector<std::string> folders = {disk_};
        folders.insert(folders.end(), extra_disks_.begin(), extra_disks_.end());
        return folders;
    }

    KxmHome home_;
    std::vector<std::string> extra_disks_;
    FakeEngine engine_;
    ManagerDriver driver_;
    const std::string disk_ = home_.root() + "/disks/c";
    const std::string mac_file_ = home_.root() + "/address";  // the seam keeps the pointer
    std::string link_;
};

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every entry below a folder, as paths relative to it.
inline std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> found;
    if (!std::filesystem::exists(root)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        found.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace task_test
