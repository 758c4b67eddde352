// Test environment of the HTTP pipe suites: an engine started through the real start-up in a
// temporary folder, one pipe on one resource driven from the test thread (every call runs on the
// engine thread), a hook after each delivery to the recording data side, and byte checks against
// the served files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect/http_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "engine/task/engine_api.h"
#include "engine/task/task.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/recording_data_side.h"
#include "tests/support/test_support.h"

namespace kxm_test {

inline constexpr u32 kUnit = DATA_UNIT_SIZE;
inline constexpr u32 kAll = 0xFFFFFFFFu;
inline constexpr u64 kFourGiB = 4ull << 30;

inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// SHA-256 of a file region, by coreutils.
inline std::string sha256_of(const std::string& path, u64 offset, u64 length) {
    std::string out = run_command("tail -c +" + std::to_string(offset + 1) + " '" + path + "' | head -c " +
                                  std::to_string(length) + " | sha256sum");
    std::string digest = out.substr(0, out.find(' '));
    if (digest.size() != 64) ADD_FAILURE() << "sha256sum gave no digest for " << path;
    return digest;
}

// The bytes of a file region (empty past its end).
inline std::vector<u8> region_of(const std::string& path, u64 offset, u64 length) {
    std::vector<u8> out(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    if (fd >= 0) ::close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

inline std::string range_text(u64 first, u64 last) {
    return "bytes=" + std::to_string(first) + "-" + (last == ~0ull ? std::string() : std::to_string(last));
}

// ---- what the owning task is asked ----

struct TaskCall {
    std::string url;
    u32 is_origin;
    i32 kind;
    i32 file_index;
};
inline std::vector<TaskCall> g_task_calls;  // engine thread writes, the test reads after the pipe settled

inline int record_add_server_resource(TASK*, i32 file_index, const char* url, u32 url_length, const char*, u32,
                               u32 is_origin, i32 kind) {
    g_task_calls.push_back({std::string(url, url_length), is_origin, kind, file_index});
    return SUCCESS;
}

// ---- a put hook: runs after the recording side took a delivery ----

inline std::function<void(DATA_PIPE*, const RANGE&)> g_after_put;
inline int (*g_recording_put)(DATA_PIPE*, const RANGE*, u8**, u32, u32, RESOURCE*) = nullptr;
inline int hooked_put(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 length, u32 size, RESOURCE* resource) {
    int ret = g_recording_put(pipe, range, buffer, length, size, resource);
    if (g_after_put) g_after_put(pipe, *range);
    return ret;
}
inline void hook_puts(RecordingDataSide& side, std::function<void(DATA_PIPE*, const RANGE&)> hook) {
    g_recording_put = side.table()->put_data;
    g_after_put = std::move(hook);
    side.table()->put_data = hooked_put;
}

// Buffers from the engine's shared pool, where a closed pipe gives back a buffer a read still used.
inline int pool_get_buffer(DATA_PIPE*, u8** buffer, u32* length) { return dm_get_buffer_from_data_buffer(length, buffer); }
inline int pool_free_buffer(DATA_PIPE*, u8** buffer, u32 size) { return dm_free_buffer_to_data_buffer(size, buffer); }

// ---- one pipe on one resource ----

struct Probe {
    i32 state = 0;
    i32 head_state = 0;
    i32 last_error = 0;
    i32 resource_state = 0;
    i32 resource_error = 0;
    u32 pending = 0;
    u32 assigned = 0;
    u32 convert_step = 0;
    u32 support_range = 0;
    std::string cookies;
    bool failed() const { return state == HTTP_PIPE_STATE_FAILED; }
};

class PipeRun {
public:
    PipeRun(RecordingDataSide& side, const std::string& url, bool origin = true, HTTP_RESOURCE* shared = nullptr)
        : owns_resource_(shared == nullptr) {
        created_ = on_engine([&] {
            HTTP_RESOURCE* r = shared;
            int ret = r == nullptr ? http_resource_create(url.c_str(), static_cast<u32>(url.size()), nullptr, 0,
                                                          origin ? 1 : 0, &r)
                                   : SUCCESS;
            if (ret != SUCCESS) return ret;
            DATA_PIPE* p = nullptr;
            ret = http_pipe_create(side.owner(), &r->head, &p);
            if (ret != SUCCESS) {
                if (shared == nullptr) http_resource_destroy(&r);
                return ret;
            }
            dp_set_pipe_interface(p, side.pipe_interface());
            resource_ = r;
            pipe_ = reinterpret_cast<HTTP_PIPE*>(p);
            return static_cast<int>(SUCCESS);
        });
    }
    ~PipeRun() { close(); }
    PipeRun(const PipeRun&) = delete;
    PipeRun& operator=(const PipeRun&) = delete;

    int created() const { return created_; }
    HTTP_RESOURCE* resource() const { return resource_; }
    // Runs fn on the engine thread with the pipe.
    int on(const std::function<int(HTTP_PIPE*)>& fn) {
        return on_engine([&] { return fn(pipe_); });
    }
    int open() {
        return on([](HTTP_PIPE* p) { return http_pipe_open(&p->head); });
    }
    int assign(RANGE range) {
        return on([&](HTTP_PIPE* p) { return http_pipe_change_ranges(&p->head, &range); });
    }
    Probe probe() {
        Probe out;
        on([&](HTTP_PIPE* p) {
            out.state = p->state;
            out.head_state = p->head.state;
            out.last_error = p->last_error;
            out.resource_state = resource_->head.resource_state;
            out.resource_error = resource_->head.resource_err_code;
            out.pending = p->pending_operations;
            out.assigned = dp_get_uncomplete_ranges_list_size(&p->head);
            out.convert_step = resource_->url.convert_step;
            out.support_range = resource_->is_support_range;
            out.cookies = resource_->cookies != nullptr ? resource_->cookies : "";
            return SUCCESS;
        });
        return out;
    }
    // Waits until the pipe failed or has nothing left to do; the last probe.
    Probe settle(int timeout_ms = 30000) {
        Probe last;
        eventually(
            [&] {
                last = probe();
                bool idle = last.state == HTTP_PIPE_STATE_RANGES_DONE || last.state == HTTP_PIPE_STATE_IDLE;
                return last.failed() || (idle && last.pending == 0 && last.assigned == 0);
            },
            timeout_ms);
        return last;
    }
    // Closes the pipe, waits until its record is freed, then destroys the resource.
    void close() {
        if (pipe_ == nullptr) return;
        auto live = [] { return on_engine([] { return static_cast<int>(http_pipe_live_count()); }); };
        int before = live();
        on([](HTTP_PIPE* p) { return http_pipe_close(&p->head); });
        pipe_ = nullptr;
        EXPECT_TRUE(eventually([&] { return live() < before; }));
        if (owns_resource_)
            on_engine([&] { return http_resource_destroy(&resource_); });
    }

private:
    bool owns_resource_;
    int created_ = -1;
    HTTP_RESOURCE* resource_ = nullptr;
    HTTP_PIPE* pipe_ = nullptr;
};

// ---- the engine ----

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(dir_.file("log.conf").c_str()), SUCCESS);
        g_task_calls.clear();
        g_after_put = nullptr;
    }
    void TearDown() override {
        kx_uninit();
        setting_cfg_dir(nullptr);
        pi_set_task_ops(nullptr);
        g_after_put = nullptr;
    }
    // The engine through its own start-up, with the settings file given.
    void start(const std::string& settings = "") {
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), settings));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    void restart(const std::string& settings) {
        kx_uninit();
        start(settings);
    }
    TempDir dir_;
};

}  // namespace kxm_test
