// Write throughput of the file manager's range layout: 256 MiB handed over as 16 KiB units in random
// order (in sorted flushes of 64 units, as a file record writes its cache) on the engine thread,
// against a plain sequential pwrite loop of the same data in the same run, and a third run that
// writes the same flushes unit by unit through the file layer's positioned write.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/data/data_buffer.h"
#include "engine/data/data_receiver.h"
#include "engine/data/file_manager.h"
#include "platform/file.h"
#include "platform/os_init.h"
#include "platform/set.h"
#include "platform/settings.h"
#include "tests/engine/data/file_reactor_double.h"

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr u32 kTotalBytes = 256u * 1048576u;
// 256 MiB in 16 KiB units makes 16384 units, which split evenly into 256 flushes of 64. The flush
// sort in BM_LayerPwriteOfTheSameFlushes relies on that even split, because it forms the end of a
// flush as at + kFlushUnits without a bound.
constexpr u32 kUnits = kTotalBytes / kUnit;
constexpr u32 kFlushUnits = 64;

// A scratch folder in the working directory (the local disk), removed with its files.
struct Scratch {
    std::string dir;
    Scratch() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array.
        char name[] = "range_layout_bench-XXXXXX";
        dir = mkdtemp(name);
    }
    // rmdir removes an empty folder only, so the benches unlink their data files before the
    // scratch folder goes out of scope.
    ~Scratch() {
        unlink(file("download.cfg").c_str());
        rmdir(dir.c_str());
    }
    std::string file(const char* name) const { return dir + "/" + name; }
};

// memset keeps the low byte of the value: unit 0 is filled with 7, unit 1 with 138 and unit 2 with
// 13 (269 - 256). The pattern repeats after 256 units.
void fill_unit(u8* buffer, u32 index) { memset(buffer, static_cast<int>(index * 131u + 7u), kUnit); }

// Progress of one file, passed as the user pointer of the callbacks and polled through wait_for.
// It lives on the bench's stack, so an iteration must not end before on_close has run.
struct Download {
    TMP_FILE* file = nullptr;
    bool opened = false;
    bool closed = false;
    u32 written_units = 0;
};

int on_open(TMP_FILE*, void* user, int result) {
    static_cast<Download*>(user)->opened = result == SUCCESS;
    return 0;
}
int on_write(TMP_FILE*, void* user, LIST* buffers, int) {
    // Counted before the list is dropped. One list node is one unit here, because the bench adds a
    // one-unit range per buffer.
    static_cast<Download*>(user)->written_units += list_size(buffers);
    drop_buffer_list_without_buffer(buffers);
    return 0;
}
int on_close(TMP_FILE*, void* user, int) {
    static_cast<Download*>(user)->closed = true;
    return 0;
}

// The steps run in order and stop at the first failure. The settings folder is set before the
// settings are read, and the file reactor is in place before the frame starts.
bool start_engine(const Scratch& scratch) {
    if (kx_os_init("./log.conf") != SUCCESS || set_alloctor_init() != SUCCESS) return false;
    if (setting_cfg_dir(scratch.dir.c_str()) != SUCCESS || settings_initialize() != SUCCESS) return false;
    if (init_range_module() != SUCCESS || get_data_receiver_cfg_parameter() != SUCCESS ||
        get_data_buffer_cfg_parameter() != SUCCESS || init_range_data_buffer_slab() != SUCCESS ||
        dm_data_buffer_init() != SUCCESS || init_file_manager_module() != SUCCESS)
        return false;
    if (asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kxm_test::kFileReactorDouble) != SUCCESS) return false;
    return start_asyn_frame(nullptr, 0, nullptr, 0) == SUCCESS;
}

void stop_engine() {
    // The frame stops first, while the modules and buffer pools it works with are still up.
    stop_asyn_frame();
    asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
    uninit_file_manager_module();
    destroy_range_data_buffer_slab();
    dm_data_buffer_unint();
    uninit_range_module();
    settings_uninitialize();
}

// Waits (off the engine thread) until pred holds on the engine thread.
template <typename Pred>
void wait_for(Pred pred) {
    // The sleep between polls leaves the engine thread free to run the callbacks that make pred
    // true.
    for (;;) {
        bool ok = false;
        kxm_test::on_engine([&] { ok = pred(); });
        if (ok) return;
        usleep(200);
    }
}

void BM_RangeLayoutRandomUnits(benchmark::State& state) {
    Scratch scratch;
    if (!start_engine(scratch)) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::vector<u32> order(kUnits);
    for (u32 i = 0; i < kUnits; ++i) order[i] = i;
    // The fixed seed gives the same order as in BM_LayerPwriteOfTheSameFlushes, so both runs write
    // the same flushes.
    std::shuffle(order.begin(), order.end(), std::mt19937(14));
    for (auto _ : state) {
        Download download;
        std::string dir = scratch.dir + "/";
        kxm_test::on_engine([&] {
            fm_create_file_struct("random.qd", dir.c_str(), kTotalBytes, &download, on_open, &download.file, 0);
        });
        wait_for([&] { return download.opened; });
        // at moves on only when a flush has been handed over. If the pool runs dry at the tenth
        // buffer of the flush at 128, the nine filled ones are dropped and units 128 to 191 are
        // built again after a pause.
        for (u32 at = 0; at < kUnits;) {
            bool pool_full = false;
            kxm_test::on_engine([&] {
                u32 count = std::min(kFlushUnits, kUnits - at);
                std::vector<u32> flush(order.begin() + at, order.begin() + at + count);
                // Ascending order within the flush still leaves wide gaps: 64 of 16384 units lie
                // 256 units, or 4 MiB, apart on average.
                std::sort(flush.begin(), flush.end());
                LIST list;
                buffer_list_init(&list);
                for (u32 index : flush) {
                    u32 length = kUnit;
                    u8* buffer = nullptr;
                    if (dm_get_buffer_from_data_buffer(&length, &buffer) != SUCCESS) {
                        pool_full = true;
                        break;
                    }
                    fill_unit(buffer, index);
                    // Ranges count in units, not bytes: this one covers 16 KiB from index * 16
                    // KiB.
                    RANGE r{index, 1};
                    buffer_list_add(&list, &r, buffer, kUnit, length);
                }
                if (pool_full) {
                    drop_buffer_list(&list);  // wait for writes to give buffers back
                    return;
                }
                fm_file_write_buffer_list(download.file, &list, on_write, &download);
                at += count;
            });
            if (pool_full) usleep(200);
        }
        // Writes complete through on_write after the hand-over, so the file is closed once all
        // 16384 units have been reported.
        wait_for([&] { return download.written_units == kUnits; });
        kxm_test::on_engine([&] { fm_close(download.file, on_close, &download); });
        wait_for([&] { return download.closed; });
        unlink(scratch.file("random.qd").c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotalBytes);
    stop_engine();
}
// Wall time is used because the work happens off the benchmark's own thread, whose CPU time would
// miss it.
BENCHMARK(BM_RangeLayoutRandomUnits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PlainSequentialPwrite(benchmark::State& state) {
    Scratch scratch;
    std::vector<u8> unit(kUnit);
    for (auto _ : state) {
        std::string path = scratch.file("sequential.bin");
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        for (u32 i = 0; i < kUnits; ++i) {
            fill_unit(unit.data(), i);
            // The index is widened before the multiplication, so the offset is computed in off_t.
            benchmark::DoNotOptimize(pwrite(fd, unit.data(), kUnit, static_cast<off_t>(i) * kUnit));
        }
        close(fd);
        unlink(path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotalBytes);
}
BENCHMARK(BM_PlainSequentialPwrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same flushes written unit by unit with the layer's yb_pwrite on this thread and one data sync
// at the end: what the disk pattern costs without the engine, the queues or the merging.
void BM_LayerPwriteOfTheSameFlushes(benchmark::State& state) {
    Scratch scratch;
    std::vector<u32> order(kUnits);
    for (u32 i = 0; i < kUnits; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(14));
    // Sorted before the timed loop, whereas the engine run sorts its flushes inside it.
    for (u32 at = 0; at < kUnits; at += kFlushUnits) std::sort(order.begin() + at, order.begin() + at + kFlushUnits);
    std::vector<u8> unit(kUnit);
    for (auto _ : state) {
        std::string path = scratch.file("layer.bin");
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        for (u32 index : order) {
            fill_unit(unit.data(), index);
            u32 written = 0;
            yb_pwrite(fd, unit.data(), kUnit, static_cast<u64>(index) * kUnit, &written);
        }
        // Inside the timed loop, so the time to get the data to the disk counts.
        yb_fdatasync(fd);
        close(fd);
        unlink(path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotalBytes);
}
BENCHMARK(BM_LayerPwriteOfTheSameFlushes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
