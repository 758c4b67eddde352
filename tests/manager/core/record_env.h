// Helpers of the record-call tests on a real store: full records whose strings are heap blocks as
// the task list makes them, plain records as a reload leaves them, the scripted engine, and blob
// fixtures written as hex.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "manager/core/task_getters.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_record.h"
#include "manager/core/task_user_data.h"
#include "platform/memory.h"
#include "tests/manager/core/store_env.h"
#include "tests/support/fake_engine.h"

namespace store_test {

inline char* heap_text(const std::string& text) {
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(text.size() + 1), &block) != SUCCESS) return nullptr;
    memcpy(block, text.c_str(), text.size() + 1);
    return static_cast<char*>(block);
}

inline u8* heap_bytes(const std::string& bytes) {
    if (bytes.empty()) return nullptr;
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(bytes.size()), &block) != SUCCESS) return nullptr;
    memcpy(block, bytes.data(), bytes.size());
    return static_cast<u8*>(block);
}

inline std::string blob_hex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    std::vector<u8> bytes = kxm_test::from_hex(digits);
    return std::string(bytes.begin(), bytes.end());
}

// A task of any type with full info, its strings heap blocks the record calls may replace. It is
// in the task map while it lives.
struct FullTask {
    DT_P2SP_TASK_INFO p2sp{};
    DT_BT_TASK_INFO bt{};
    DT_TASK task{};

    FullTask(u32 type, const std::string& dir, const std::string& name, u32 task_id) {
        DT_TASK_INFO& i = info(type);
        i.task_id = task_id;
        i.type = type;
        i.state = DT_TASK_STATE_WAITING;
        i.full_info = 1;
        i.have_name = name.empty() ? 0 : 1;
        i.check_data = 1;
        i.file_path_len = static_cast<u32>(dir.size());
        i.file_name_len = static_cast<u32>(name.size());
        *dt_record_file_path(&i) = heap_text(dir);
        *dt_record_file_name(&i) = heap_text(name);
        task.info = &i;
        HookLog::tasks[task_id] = &task;
    }
    ~FullTask() {
        HookLog::tasks.erase(task.info->task_id);
        yb_free(*dt_record_file_path(task.info));
        yb_free(*dt_record_file_name(task.info));
        yb_free(*dt_record_user_data(task.info));
        yb_free(p2sp.url);
        yb_free(p2sp.ref_url);
        yb_free(bt.seed_path);
    }
    FullTask(const FullTask&) = delete;
    FullTask& operator=(const FullTask&) = delete;

    DT_TASK_INFO& info(u32 type) {
        if (dt_is_bt_type(type)) return bt;
        return p2sp;
    }
    void set_url(const std::string& url) {
        yb_free(p2sp.url);
        p2sp.url = heap_text(url);
        p2sp.need_dl_num = static_cast<u16>(url.size());
    }
    void set_ref_url(const std::string& ref) {
        yb_free(p2sp.ref_url);
        p2sp.ref_url = heap_text(ref);
        p2sp.seed_path_len = static_cast<u16>(ref.size());
        p2sp.have_ref_url = 1;
    }
    void set_seed(const std::string& seed) {
        yb_free(bt.seed_path);
        bt.seed_path = heap_text(seed);
        bt.seed_path_len = static_cast<u16>(seed.size());
    }
    void set_user_data(const std::string& blob) {
        u8** field = dt_record_user_data(task.info);
        yb_free(*field);
        *field = heap_bytes(blob);
        task.info->user_data_len = static_cast<u32>(blob.size());
        task.info->have_user_data = blob.empty() ? 0 : 1;
    }
    std::string name() const { return *dt_record_file_name(task.info); }
};

// The persistent part of a task only, as a reload leaves it: every string comes from the store. It
// takes the task's place in the task map while it lives.
struct PlainTask {
    DT_TASK_INFO info{};
    DT_TASK task{};

    explicit PlainTask(const DT_TASK_INFO& from) : info(from) {
        info.full_info = 0;
        task.info = &info;
        HookLog::tasks[info.task_id] = &task;
    }
    ~PlainTask() { HookLog::tasks.erase(info.task_id); }
    PlainTask(const PlainTask&) = delete;
    PlainTask& operator=(const PlainTask&) = delete;
};

// A store on the volume folder, key maps, a scripted engine and a clean map of tasks for each test.
class RecordTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(dt_add_task_store_by_path(volume.c_str()), SUCCESS);
        dt_init_task_key_maps();
    }
    void TearDown() override {
        dt_uninit_task_key_maps();
        StoreTest::TearDown();
    }

    kxm_test::FakeEngine engine;

    // What the sqlite3 tool prints for a query on the store.
    std::string cli(const std::string& sql) const { return sqlite3_cli(db(), sql); }
    std::string ext_row(u32 stored_id) const {
        return cli("select quote(url), quote(ref_url), quote(file_name), quote(file_path), quote(tcid), "
                   "quote(user_data), quote(seed_path), quote(gcid) from task_info_ext where task_id=" +
                   std::to_string(stored_id) + ";");
    }
};

}  // namespace store_test
