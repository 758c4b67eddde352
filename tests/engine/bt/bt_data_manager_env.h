// Test environment of the BT data manager suites: a BitTorrent task around a real data manager
// (with its real storage, range switch and piece checker) on the engine started through kx_init
// under the test clock, its bt and speedup pipes calling the pipe tables the module start filled,
// recorded task calls, a pool figure that counts the receive buffers held, and embedder slots that
// can hold file writes and make file reads fail. Everything that touches the data manager runs on
// the engine thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_pipe_reader.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/resource.h"
#include "engine/data/block_check.h"
#include "platform/customed_interface.h"
#include "platform/sha1.h"
#include "tests/engine/bt/bt_storage_env.h"

namespace bt_dm {

using bt_storage::kUnit;

// ---- what the data manager told its task ----

struct TaskCalls {
    std::vector<std::pair<u32, int>> reports;  // report_single_file
    u32 task_success = 0;                      // notify_report_task_success
    std::vector<u32> haves;
    u32 refreshes = 0;
    u32 closed = 0;  // notify_file_closing_result_event
    u32 stop_reports = 0;
    std::string watched;        // a file whose presence the closing notice records
    int watched_at_close = -1;  // 1 present, 0 gone, -1 no notice yet
};

inline TaskCalls& calls() {
    static TaskCalls c;
    return c;
}

inline const BDM_TASK_CALLS& task_calls() {
    static const BDM_TASK_CALLS table = {
        [](TASK*, u32 index, int result) {
            calls().reports.push_back({index, result});
            return 0;
        },
        [](TASK*, u32) { return 0; },
        [](TASK*) {
            calls().task_success++;
            return 0;
        },
        [](TASK*, u32 piece) {
            calls().haves.push_back(piece);
            return 0;
        },
        [](TASK*) {
            calls().refreshes++;
            return 0;
        },
        [](TASK*) {
            calls().closed++;
            if (!calls().watched.empty()) calls().watched_at_close = access(calls().watched.c_str(), F_OK) == 0;
            return 0;
        },
        [](TASK*, u32) {
            calls().stop_reports++;
            return 0;
        },
        [](TASK*, u32, u32) { return 0; },
        nullptr,
    };
    return table;
}

// ---- file slots ----

// Reads fail while fail_reads is set (counted in failed_reads); writes wait while hold_writes is
// set (at most about 20 s). Otherwise both go straight to the system, without the fsync.
struct FileSlots {
    static std::atomic<bool> fail_reads;
    static std::atomic<u32> failed_reads;
    static std::atomic<u32> reads;
    static std::atomic<bool> hold_writes;
    static std::atomic<u32> held_writes;

    static void install(kxm_test::ScopedEmbedder& embedder) {
        fail_reads = false;
        failed_reads = 0;
        reads = 0;
        hold_writes = false;
        held_writes = 0;
        embedder.fill(CI_FILE_PREAD, pread_slot);
        embedder.fill(CI_FILE_PWRITE, pwrite_slot);
    }
    static int pread_slot(u32 fd, void* buffer, u32 size, u64 offset, u32* out_read) {
        reads++;
        if (fail_reads) {
            failed_reads++;
            return EIO;
        }
        const ssize_t got = ::pread(static_cast<int>(fd), buffer, size, static_cast<off_t>(offset));
        if (got < 0) return errno;
        *out_read = static_cast<u32>(got);
        return SUCCESS;
    }
    static int pwrite_slot(u32 fd, const void* data, u32 length, u64 offset, u32* out_written) {
        if (hold_writes) {
            held_writes++;
            for (int i = 0; i < 2000 && hold_writes; ++i) usleep(10000);
        }
        const ssize_t put = ::pwrite(static_cast<int>(fd), data, length, static_cast<off_t>(offset));
        if (put < 0) return errno;
        *out_written = static_cast<u32>(put);
        return SUCCESS;
    }
};
inline std::atomic<bool> FileSlots::fail_reads{false};
inline std::atomic<u32> FileSlots::failed_reads{0};
inline std::atomic<u32> FileSlots::reads{0};
inline std::atomic<bool> FileSlots::hold_writes{false};
inline std::atomic<u32> FileSlots::held_writes{0};

// ---- the task ----

// Receive-buffer bytes handed out and not given back (the pool keeps no cache: the engine starts
// with data_buffer.max_cache_buffer_size=0).
inline u32 pool_held() { return dm_data_buffer() != nullptr ? dm_data_buffer()->allocated : 0; }

// SHA-1 block hashes of a file's bytes, in the layout the hub gives for its size.
inline std::vector<u8> block_hashes(const std::vector<u8>& bytes, u32* block_size) {
    *block_size = compute_block_size(bytes.size());
    std::vector<u8> out;
    for (u64 at = 0; at < bytes.size(); at += *block_size) {
        u8 digest[SHA1_DIGEST_SIZE];
        const u32 n = static_cast<u32>(std::min<u64>(*block_size, bytes.size() - at));
        sha1_digest(bytes.data() + at, n, digest);
        out.insert(out.end(), digest, digest + SHA1_DIGEST_SIZE);
    }
    return out;
}

struct Task {
    TASK task{};
    TORRENT* torrent = nullptr;
    BT_DATA_MANAGER dm{};
    PIPE_INTERFACE bt_interface{};
    std::map<u32, PIPE_INTERFACE> speedup_interfaces;
    DATA_PIPE bt_pipe{};
    std::map<u32, DATA_PIPE> speedup_pipes;
    RESOURCE resources[3]{};
    bool made = false;

    // Engine thread.
    int open(const std::string& torrent_path, const std::string& data, const std::vector<u32>& wanted) {
        task.kind = TASK_KIND_BT;
        int ret = tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT);
        if (ret == SUCCESS) ret = tp_parse_seed(torrent, torrent_path.c_str());
        if (ret == SUCCESS)
            ret = bdm_init_struct(&dm, &task, torrent, wanted.data(), static_cast<u32>(wanted.size()), data.c_str(),
                                  static_cast<u32>(data.size()));
        if (ret != SUCCESS) return ret;
        made = true;
        pi_init_pipe_interface(&bt_interface, PIPE_INTERFACE_BT, -1, bdm_get_range_switch(&dm),
                               pft_get_bt_pipe_function_table());
        bt_pipe.pipe_interface = &bt_interface;
        bt_pipe.data_manager = &dm;
        for (u32 index : wanted) {
            PIPE_INTERFACE& pi = speedup_interfaces[index];
            pi_init_pipe_interface(&pi, PIPE_INTERFACE_SPEEDUP, static_cast<i32>(index), bdm_get_range_switch(&dm),
                                   pft_get_speedup_pipe_function_table());
            DATA_PIPE& pipe = speedup_pipes[index];
            pipe.pipe_interface = &pi;
            pipe.data_manager = &dm;
        }
        return SUCCESS;
    }

    const BT_RANGE_SWITCH* sw() { return &dm.range_switch; }

    // A receive buffer through the pipe's table holding the padded bytes of a padding range (the
    // range's torrent bytes, `length` overriding their count), one byte flipped at padded offset
    // `flip`; the table's put. The put's result.
    int put_bt(const std::vector<u8>& padded, const RANGE& range, RESOURCE* resource, u64 flip = ~0ull,
               u32 length = 0) {
        BT_RANGE bytes{};
        if (length == 0 && brs_padding_range_to_bt_range(sw(), &range, &bytes) == SUCCESS)
            length = static_cast<u32>(bytes.length);
        return put(&bt_pipe, range, padded, static_cast<u64>(range.index) * kUnit, length, resource, flip);
    }
    // The same through a speedup pipe of the sub-file, file-relative units.
    int put_speedup(u32 file_index, const std::vector<u8>& file_bytes, const RANGE& range, u32 length,
                    RESOURCE* resource) {
        return put(&speedup_pipes[file_index], range, file_bytes, static_cast<u64>(range.index) * kUnit, length,
                   resource, ~0ull);
    }
    int put(DATA_PIPE* pipe, const RANGE& range, const std::vector<u8>& source, u64 start, u32 length,
            RESOURCE* resource, u64 flip) {
        u32 buffer_length = std::max<u32>(range.num, 1) * kUnit;
        u8* buffer = nullptr;
        int ret = pipe->pipe_interface->function_table->get_data_buffer(pipe, &buffer, &buffer_length);
        if (ret != SUCCESS) return ret;
        const u64 room = start < source.size() ? source.size() - start : 0;
        memcpy(buffer, source.data() + start, static_cast<size_t>(std::min<u64>(room, length)));
        if (flip >= start && flip < start + length) buffer[flip - start] ^= 0x5A;
        ret = pipe->pipe_interface->function_table->put_data(pipe, &range, &buffer, length, buffer_length, resource);
        EXPECT_EQ(buffer, nullptr) << "the put left the buffer with the pipe";
        return ret;
    }

    DISPATCHER_DATA_INTERFACE interface() {
        DISPATCHER_DATA_INTERFACE out{};
        bdm_get_dispatcher_data_info(&dm, &out);
        return out;
    }
    // The dispatcher's view of the missing units, through the interface.
    std::vector<RANGE> uncomplete() {
        DISPATCHER_DATA_INTERFACE di = interface();
        RANGE_LIST out;
        range_list_init(&out);
        di.get_uncomplete_range(di.user_data, &out);
        std::vector<RANGE> ranges;
        for (const RANGE_NODE* n = out.head; n != nullptr; n = n->next) ranges.push_back(n->range);
        range_list_clear(&out);
        return ranges;
    }
    RANGE padding_of(u32 file_index) {
        RANGE r{0, 0};
        brs_get_padding_range_from_file_index(sw(), file_index, &r);
        return r;
    }
    u32 file_status(u32 index) {
        u32 s = 99;
        bdm_get_file_status(&dm, index, &s);
        return s;
    }
    u32 file_err(u32 index) {
        u32 e = 0;
        bdm_get_file_err_code(&dm, index, &e);
        return e;
    }
    bool received(const RANGE& units) { return range_list_is_include(&dm.range_download_info.received, &units); }
    // The error block over exactly these units, or null.
    ERROR_BLOCK* error_block(const RANGE& units) {
        for (LIST_NODE* n = dm.correct_manager.error_blocks.next; n != &dm.correct_manager.error_blocks; n = n->next) {
            auto* block = static_cast<ERROR_BLOCK*>(n->element);
            if (block->range.index == units.index && block->range.num == units.num) return block;
        }
        return nullptr;
    }
};

// ---- the engine ----

class DataManagerTest : public bt_storage::StorageTest {
protected:
    void SetUp() override {
        FileSlots::install(embedder_);
        start_engine("data_buffer.max_cache_buffer_size=0\n");
        calls() = TaskCalls{};
        engine([] { bdm_set_task_calls(&task_calls()); });
    }
    void TearDown() override {
        FileSlots::hold_writes = false;
        FileSlots::fail_reads = false;
        if (running_) engine([] { bdm_set_task_calls(nullptr); });
        stop_engine();
    }

    // Moves the test clock on by ms in steps of at most one second, each followed by a pause for
    // the engine's timers and the data manager's tick.
    void run(Task& t, u32 ms, u32 pause_ms = 15) {
        while (ms > 0) {
            const u32 step = std::min<u32>(ms, 1000);
            kxm_test::TestClock::advance(step);
            ms -= step;
            yb_sleep(pause_ms);
            engine([&] { bdm_on_time(&t.dm); });
        }
    }
    // Until every wanted sub-file has its file object (at most about 20 s).
    bool wait_open(Task& t, const std::vector<u32>& wanted) {
        return eventually([&] {
            bdm_on_time(&t.dm);
            for (u32 i : wanted) {
                const BT_SUB_FILE* sub = bfm_find_sub_file(&t.dm.file_manager, i);
                if (sub == nullptr || sub->file == nullptr) return false;
            }
            return true;
        });
    }
    // The teardown and its end (every sub-file closed), then the torrent.
    void close(Task& t) {
        if (!t.made) return;
        const u32 before = calls().closed;
        engine([&] { EXPECT_EQ(bdm_uninit_struct(&t.dm), SUCCESS); });
        EXPECT_TRUE(eventually([&] { return calls().closed > before; })) << "the sub-files did not close";
        engine([&] {
            tp_destroy(t.torrent);
            t.torrent = nullptr;
        });
        t.made = false;
    }

    kxm_test::ScopedEmbedder embedder_;
};

}  // namespace bt_dm
