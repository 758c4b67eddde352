// Test environment of the engine API and task manager suites: an engine started in a temporary
// folder (settings file and urgent log inside it), a scriptable test task kind, and a way to run a
// piece of test code on the engine thread through a synchronous call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "async/async_errors.h"
#include "async/engine_loop.h"
#include "engine/data/engine_errors.h"
#include "engine/task/engine_api.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// What the test kind answers; set on the test thread while no call is in flight, read on the
// engine thread inside calls (the post lock orders them).
struct TestKind {
    enum DeleteMode { kFreeNow, kPending, kRefuse };
    int create_result = SUCCESS;
    bool failed_create_keeps_task = false;  // a failed create starts closing its task
    int start_result = SUCCESS;
    DeleteMode delete_mode = kFreeNow;
    std::atomic<u32> updates{0};
    std::atomic<u32> live_tasks{0};
    u32 next_kind = TASK_KIND_P2SP;  // the kind the next create gives its task
    TASK* closing = nullptr;  // the task whose close notice is outstanding

    static TestKind& get() {
        static TestKind kind;
        return kind;
    }
    void reset() {
        create_result = SUCCESS;
        failed_create_keeps_task = false;
        start_result = SUCCESS;
        delete_mode = kFreeNow;
        updates = 0;
        next_kind = TASK_KIND_P2SP;
    }

    static int create(const void*, TASK** out) {
        TestKind& k = get();
        void* block = nullptr;
        if (yb_malloc(sizeof(TASK), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
        auto* task = static_cast<TASK*>(block);
        *task = TASK{};
        init_task(task, k.next_kind);
        k.live_tasks++;
        if (k.create_result == SUCCESS) {
            *out = task;
            return SUCCESS;
        }
        if (k.failed_create_keeps_task) {
            k.closing = task;
            *out = task;
        } else {
            free_task(task);
        }
        return k.create_result;
    }
    static int start(TASK* task) {
        if (get().start_result != SUCCESS) return get().start_result;
        task->state = TASK_STATE_RUNNING;
        return SUCCESS;
    }
    static int stop(TASK* task) { return stop_task(task); }
    static int remove(TASK* task) {
        TestKind& k = get();
        if (k.delete_mode == kRefuse) return 7001;
        if (k.delete_mode == kPending) {
            k.closing = task;
            return KX_ERR_PENDING;
        }
        free_task(task);
        return SUCCESS;
    }
    static int update(TASK*) {
        get().updates++;
        return SUCCESS;
    }
    // The content of task n: gcid and cid bytes all n (the cid's first byte n + 100), URL "url-n";
    // only the upload side's flag 1 finds it.
    static int has_gcid(TASK* task, const u8* gcid, int flag) {
        return flag == 1 && gcid[0] == static_cast<u8>(task->task_id) ? 1 : 0;
    }
    static int has_cid(TASK* task, const u8* cid, int flag) {
        return flag == 1 && cid[0] == static_cast<u8>(task->task_id + 100) ? 1 : 0;
    }
    static int has_url(TASK* task, const char* url, int flag) {
        return flag == 1 && std::string(url) == "url-" + std::to_string(task->task_id) ? 1 : 0;
    }
    static void free_task(TASK* task) {
        yb_free(task);
        get().live_tasks--;
    }
    // Engine thread: the close of the closing task has finished.
    static void close_notice() {
        TestKind& k = get();
        if (k.closing != nullptr) free_task(k.closing);
        k.closing = nullptr;
        tm_signal_sevent_handle();
    }
};

inline const TM_TASK_KIND_OPS kTestKindOps = {TestKind::create,   TestKind::start,   TestKind::stop,
                                              TestKind::remove,   TestKind::update,  nullptr,
                                              TestKind::has_gcid, TestKind::has_cid, TestKind::has_url, nullptr};

// Runs fn on the engine thread inside a synchronous call (inline when already there).
struct EngineCall {
    SYNC_CALL_PARAM call;
    std::function<int()>* fn;
};
inline void engine_call_handler(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<EngineCall*>(record);
    record->result = (*p->fn)();
    tm_signal_call(record);
}
inline int on_engine(std::function<int()> fn) {
    EngineCall p{};
    p.fn = &fn;
    return tm_post_function(engine_call_handler, &p.call, &p.call.event, &p.call.result);
}

// Task calls as the engine API makes them.
inline int create_test_task(u32* id) {
    TM_CREATE_PARAM p{};
    p.kind = TestKind::get().next_kind;
    p.out_task_id = id;
    return tm_post_function(tm_create_task, &p.call, &p.call.event, &p.call.result);
}
inline int task_call(SYNC_CALL_HANDLER handler, u32 id) {
    TM_TASK_ID_PARAM p{};
    p.task_id = id;
    return tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
}
inline int set_max_tasks(u32 n) {
    TM_TASK_NUM_PARAM p{};
    p.number = n;
    return tm_post_function(tm_set_task_num, &p.call, &p.call.event, &p.call.result);
}

// A temporary folder for the settings file and the urgent log; the engine itself is started by
// each test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(dir_.file("log.conf").c_str()), SUCCESS);
        TestKind::get().reset();
        tm_set_task_kind_ops(TASK_KIND_P2SP, &kTestKindOps);
    }
    void TearDown() override {
        kx_uninit();
        tm_set_task_kind_ops(TASK_KIND_P2SP, nullptr);
        tm_set_module_table_for_test(nullptr, 0);
        setting_cfg_dir(nullptr);
    }
    std::string urgent_log() const { return read_file_text(dir_.file("de_urgent_file.txt")); }

    TempDir dir_;
};

}  // namespace kxm_test
