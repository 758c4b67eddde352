// Test environment of the streaming suites: the engine started through kx_init with its own module
// table, its reports going to hubsim's report mode (the stop reports carry the play statistics),
// the engine clock the test can move; the VOD module started through a posted call as the
// streaming server's start would; P2SP tasks by URL; data put into a task's data manager as its
// pipes put it; reads from the test thread through the posted handler, or on the engine thread
// with their answers logged; and a look at the records on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/task/data_manager.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "engine/vod/vod_buffer_pool.h"
#include "engine/vod/vod_data_manager.h"
#include "engine/vod/vod_dispatch.h"
#include "engine/vod/vod_handlers.h"
#include "tests/engine/hub/reporter_env.h"

namespace kxm_test {

// A record as the engine thread sees it.
struct RecordView {
    bool found = false;
    bool attached = false;
    u32 task_id = 0;
    u64 play_position = 0;
    u32 play_state = 0;
    u32 interrupted = 0;
    u32 bitrate = 0;
    u32 cached_units = 0;
    u32 waiting_units = 0;
    u32 check_error_units = 0;
    u32 timer_id = 0;
    std::string index_ranges;
    std::string emergency;
    VOD_PLAY_FIGURES stats = {};
};

inline std::string ranges_of(const RANGE_LIST* list) {
    std::string text;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next)
        text += (text.empty() ? "" : " ") + std::to_string(n->range.index) + "+" + std::to_string(n->range.num);
    return text;
}

// The comma-separated values of a report field.
inline std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        out.push_back(text.substr(at, comma - at));
    out.push_back(text.substr(at));
    return out;
}

// What a reader on the engine thread was answered, in order.
struct ReadAnswer {
    int reader;
    int result;
    u32 length;
};
class ReadLog {
public:
    static ReadLog& get() {
        static ReadLog log;
        return log;
    }
    static int record(int result, int, u8*, u32 length, void* user) {
        ReadLog& log = get();
        std::lock_guard<std::mutex> hold(log.lock_);
        log.answers_.push_back({static_cast<int>(reinterpret_cast<intptr_t>(user)), result, length});
        return 0;
    }
    std::vector<ReadAnswer> answers() {
        std::lock_guard<std::mutex> hold(lock_);
        return answers_;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        answers_.clear();
    }

private:
    std::mutex lock_;
    std::vector<ReadAnswer> answers_;
};

class VodEngineTest : public ReporterSimTest {
protected:
    void SetUp() override {
        ReporterSimTest::SetUp();
        ReadLog::get().clear();
    }
    void TearDown() override {
        on_engine([] {
            vdm_set_cdn_hooks_for_test(nullptr);
            return 0;
        });
        ReporterSimTest::TearDown();
    }
    void start_vod_engine(const std::string& extra = "") {
        start_engine(reporter_settings(sim_, {}, closed_loopback_port(), extra));
    }
    static int start_vod() { return on_engine(init_vod_data_manager_module); }

    u32 url_task(const std::string& url, const std::string& name) {
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        return id;
    }
    static void with_task(u32 id, const std::function<void(P2SP_TASK*)>& fn) {
        on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id, &task) == SUCCESS && task->kind == TASK_KIND_P2SP)
                fn(reinterpret_cast<P2SP_TASK*>(task));
            return 0;
        });
    }
    // Puts units [first, first + count) of `content` into the task's data manager as a pipe would
    // (no source named), the size set first.
    static void put_units(u32 id, const std::vector<u8>& content, u32 first, u32 count) {
        with_task(id, [&](P2SP_TASK* t) {
            DATA_MANAGER* dm = &t->data_manager;
            if (dm_get_file_size(dm) == 0) {
                ASSERT_EQ(dm_set_file_size(dm, 0, content.size(), 1), SUCCESS);
            }
            for (u32 u = first; u < first + count; u++) {
                const u64 at = static_cast<u64>(u) * DATA_UNIT_SIZE;
                if (at >= content.size()) break;
                const u32 bytes = static_cast<u32>(std::min<u64>(DATA_UNIT_SIZE, content.size() - at));
                u8* buffer = nullptr;
                u32 length = DATA_UNIT_SIZE;
                ASSERT_EQ(dm_get_data_buffer(dm, &buffer, &length), SUCCESS);
                memcpy(buffer, content.data() + at, bytes);
                const RANGE range = {u, 1};
                ASSERT_EQ(dm_put_data(dm, &range, &buffer, bytes, length, nullptr, nullptr), SUCCESS);
            }
        });
    }

    // One read through the posted handler: its result; the bytes into *out on success.
    static int posted_read(u32 id, u64 position, u32 length, std::vector<u8>* out, u32 timeout_ms = 50) {
        std::vector<u8> buffer(length);
        VDM_READ_PARAM p{};
        p.task_id = id;
        p.position = position;
        p.length = length;
        p.buffer = buffer.data();
        p.timeout_ms = timeout_ms;
        int ret = tm_post_function(vdm_vod_read_file_handle, &p.call, &p.call.event, &p.call.result);
        if (ret == SUCCESS && out != nullptr) out->assign(buffer.begin(), buffer.begin() + p.read_length);
        return ret;
    }
    // Posted reads until one is answered with something else than 18536, for at most timeout_ms.
    static int read_until_answered(u32 id, u64 position, u32 length, std::vector<u8>* out, int timeout_ms = 60000) {
        int ret = VOD_ERR_READ_TIMEOUT;
        for (int waited = 0; waited < timeout_ms && ret == VOD_ERR_READ_TIMEOUT; waited += 50)
            ret = posted_read(id, position, length, out);
        return ret;
    }
    // A read on the engine thread as the streaming server makes it; `reader` names it in the log.
    static int engine_read(u32 id, u64 position, u32 length, u8* buffer, int reader, u32 timeout_ms = 0) {
        return on_engine([=] {
            return vdm_vod_async_read_file(id, 0, position, length, buffer, timeout_ms, ReadLog::record,
                                           reinterpret_cast<void*>(static_cast<intptr_t>(reader)));
        });
    }

    // The record of the task (attached or kept for it).
    static RecordView record_of(u32 id) {
        RecordView v;
        on_engine([&] {
            for (VOD_DATA_MANAGER* r = vdm_first_record(); r != nullptr; r = vdm_next_record(r)) {
                if (r->task_id != id || id == 0) continue;
                v.found = true;
                v.attached = r->task != nullptr;
                v.task_id = r->task_id;
                v.play_position = r->play_position;
                v.play_state = r->play_state;
                v.interrupted = r->interrupted;
                v.bitrate = r->bitrate;
                v.cached_units = range_list_get_total_num(&r->cached_ranges);
                v.waiting_units = range_list_get_total_num(&r->waiting_ranges);
                v.check_error_units = r->check_error_units;
                v.timer_id = r->timer_id;
                v.index_ranges = ranges_of(&r->index_ranges);
                v.emergency = std::to_string(r->emergency_window.index) + "+" + std::to_string(r->emergency_window.num);
                v.stats = r->stats;
                break;
            }
            return 0;
        });
        return v;
    }
    static VDM_MODULE_FIGURES figures() {
        VDM_MODULE_FIGURES f{};
        on_engine([&] {
            vdm_get_module_figures(&f);
            return 0;
        });
        return f;
    }
    // The task's size once its first answer gave it (0 when none came within 10 s).
    u64 size_of(u32 id) {
        u64 size = 0;
        eventually([&] {
            with_task(id, [&](P2SP_TASK* t) { size = dm_get_file_size(&t->data_manager); });
            return size != 0;
        });
        return size;
    }
    static std::string received_of(u32 id) {
        std::string text;
        with_task(id, [&](P2SP_TASK* t) { text = ranges_of(dm_get_recved_range_list(&t->data_manager)); });
        return text;
    }
    static bool units_received(u32 id, u32 first, u32 count) {
        bool all = false;
        with_task(id, [&](P2SP_TASK* t) {
            const RANGE r = {first, count};
            all = dm_range_is_recv(&t->data_manager, &r) == 1;
        });
        return all;
    }
    static u64 downloaded_of(u32 id) {
        u64 bytes = 0;
        with_task(id, [&](P2SP_TASK* t) { bytes = dm_get_download_data_size(&t->data_manager); });
        return bytes;
    }

    TempDir downloads_;
};

}  // namespace kxm_test
