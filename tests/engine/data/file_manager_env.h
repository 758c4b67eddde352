// The file manager on a running engine thread for the engine-core tests: real temporary files, the
// file-reactor stand-in (completions in posting order), positioned reads and writes through
// embedder slots that record the writes and fail on demand (reactor thread), and an owner that
// records every callback (engine thread).
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_manager.h"
#include "platform/set.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/engine/data/file_reactor_double.h"

namespace kxm_test {

struct DiskCall {
    u64 offset;
    u32 length;
};

// The disk calls of a test: written on the reactor thread, read by the test.
struct DiskFaults {
    static inline std::mutex lock;
    static inline std::vector<DiskCall> writes;       // successful writes, in order
    static inline std::atomic<int> fail_reads{0};      // the next n reads fail with EIO
    static inline std::atomic<int> fail_writes{0};     // the next n writes fail with ENOSPC
    static inline std::atomic<u64> fail_read_at{~0ull};   // every read at this offset fails with EIO
    static inline std::atomic<u64> fail_write_at{~0ull};  // every write at this offset fails with EIO

    static void reset() {
        std::lock_guard<std::mutex> hold(lock);
        writes.clear();
        fail_reads = 0;
        fail_writes = 0;
        fail_read_at = ~0ull;
        fail_write_at = ~0ull;
    }
    static std::vector<DiskCall> recorded() {
        std::lock_guard<std::mutex> hold(lock);
        return writes;
    }
    static int pwrite_slot(u32 fd, const void* data, u32 length, u64 offset, u32* out) {
        if (offset == fail_write_at.load()) return EIO;
        if (fail_writes.load() > 0) {
            --fail_writes;
            return ENOSPC;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            writes.push_back({offset, length});
        }
        ssize_t n = pwrite(static_cast<int>(fd), data, length, static_cast<off_t>(offset));
        if (n < 0) return errno;
        *out = static_cast<u32>(n);
        return SUCCESS;
    }
    static int pread_slot(u32 fd, void* buffer, u32 size, u64 offset, u32* out) {
        if (offset == fail_read_at.load()) return EIO;
        if (fail_reads.load() > 0) {
            --fail_reads;
            return EIO;
        }
        ssize_t n = pread(static_cast<int>(fd), buffer, size, static_cast<off_t>(offset));
        if (n < 0) return errno;
        *out = static_cast<u32>(n);
        return SUCCESS;
    }
};

// One file's owner.
struct FmOwner {
    TMP_FILE* file = nullptr;
    std::vector<int> opens;
    std::vector<int> writes;                     // one result per write call
    std::vector<bool> writes_gave_memory_back;   // every node's memory was back in the pool
    std::vector<int> reads;
    std::vector<u32> read_lengths;
    std::vector<int> closes;

    static int on_open(TMP_FILE*, void* user, int result) {
        static_cast<FmOwner*>(user)->opens.push_back(result);
        return 0;
    }
    static int on_write(TMP_FILE*, void* user, LIST* buffers, int result) {
        auto* owner = static_cast<FmOwner*>(user);
        owner->writes.push_back(result);
        bool all_back = true;
        for (LIST_NODE* n = buffers->next; n != buffers; n = n->next)
            all_back = all_back && static_cast<RANGE_DATA_BUFFER*>(n->element)->buffer == nullptr;
        owner->writes_gave_memory_back.push_back(all_back);
        drop_buffer_list_without_buffer(buffers);
        return 0;
    }
    static int on_read(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
        auto* owner = static_cast<FmOwner*>(user);
        owner->reads.push_back(result);
        owner->read_lengths.push_back(length);
        return 0;
    }
    static int on_close(TMP_FILE*, void* user, int result) {
        auto* owner = static_cast<FmOwner*>(user);
        owner->closes.push_back(result);
        owner->file = nullptr;
        return 0;
    }
};

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // Settings given here are stored before the modules read theirs.
    void start(const std::vector<std::pair<const char*, int>>& settings) {
        env_.start(settings);
        ASSERT_EQ(set_alloctor_init(), SUCCESS);
        embedder_.fill(CI_FILE_PWRITE, DiskFaults::pwrite_slot);
        embedder_.fill(CI_FILE_PREAD, DiskFaults::pread_slot);
        DiskFaults::reset();
        ASSERT_EQ(init_file_manager_module(), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kFileReactorDouble), SUCCESS);
        ASSERT_EQ(start_asyn_frame(nullptr, 0, nullptr, 0), SUCCESS);
        running_ = true;
    }
    void TearDown() override { stop(); }
    void stop() {
        if (!running_) return;
        running_ = false;
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
        asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
        extra_stop_checks();
        EXPECT_EQ(uninit_file_manager_module(), SUCCESS);
        env_.stop();
    }
    virtual void extra_stop_checks() {}

    static void on_engine(std::function<void()> body) { ASSERT_TRUE(kxm_test::on_engine(std::move(body))); }
    static bool eventually(std::function<bool()> pred) { return eventually_on_engine(std::move(pred)); }

    std::string directory() const { return env_.dir().path() + "/"; }
    std::string path_of(const char* name) const { return directory() + name; }

    // Creates the file in the given write mode and waits for its open callback.
    void open_file(FmOwner& owner, const char* name, u64 size, u32 mode, int expected = SUCCESS) {
        std::string dir = directory();
        on_engine([&] {
            ASSERT_EQ(fm_create_file_struct(name, dir.c_str(), size, &owner, FmOwner::on_open, &owner.file, mode),
                      SUCCESS);
        });
        ASSERT_TRUE(eventually([&] { return !owner.opens.empty(); }));
        ASSERT_EQ(owner.opens[0], expected);
    }
    void close(FmOwner& owner) {
        on_engine([&] { ASSERT_EQ(fm_close(owner.file, FmOwner::on_close, &owner), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    }
    // Appends a pool buffer holding `data` from unit `first` on: `num` units, or fewer bytes at the
    // data's end; `extra` bytes of filler after them (a buffer reaching past the file).
    static void fill_list(LIST* list, const std::vector<u8>& data, u32 first, u32 num, u32 extra = 0) {
        const u64 start = static_cast<u64>(first) * DATA_UNIT_SIZE;
        u32 length = static_cast<u32>(std::min<u64>(static_cast<u64>(num) * DATA_UNIT_SIZE, data.size() - start));
        u32 buffer_length = num * DATA_UNIT_SIZE;
        u8* buffer = nullptr;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
        memcpy(buffer, data.data() + start, length);
        memset(buffer + length, 0xEE, extra);
        RANGE r{first, num};
        ASSERT_EQ(buffer_list_add(list, &r, buffer, length + extra, buffer_length), SUCCESS);
    }

    DataSideEnv env_;
    ScopedEmbedder embedder_;
    bool running_ = false;
};

}  // namespace kxm_test
