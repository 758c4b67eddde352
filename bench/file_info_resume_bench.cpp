// Resume-record saves on the engine thread: a file record receives a sequential download as fast
// as the engine takes it, through the real file-system reactor into a temporary file on the disk
// of the working folder. Reported: record saves per GiB (counted as renames onto a ".cfg" name, the
// last step of each save; the program is linked with rename wrapped), the bound the flush rule
// gives (one save per write of at least the flush size), the time one save of that record takes
// (temporary file, fsync, rename) and so the engine-loop time the saves of one GiB take.
// Options: --mib=N (data, default 256).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "bench/bench_support.h"
#include "engine/data/data_buffer.h"
#include "engine/data/data_receiver.h"
#include "engine/data/file_info.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/set.h"
#include "platform/settings.h"

std::atomic<u32> g_record_renames{0};

extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __wrap_rename(const char* from, const char* to) {
    size_t length = strlen(to);
    if (length > 4 && strcmp(to + length - 4, ".cfg") == 0) ++g_record_renames;
    return __real_rename(from, to);
}

namespace {

template <typename F>
void on_engine(F body) {
    struct Call {
        F* body;
        std::atomic<bool> done{false};
    } call{&body};
    post_message_from_other_thread(
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            (*c->body)();
            c->done = true;
        },
        &call);
    while (!call.done) usleep(100);
}

int ignore_create(void*, FILE_INFO*, int) { return 0; }
std::atomic<bool> g_closed{false};
int note_close(void*, FILE_INFO*, int) {
    g_closed = true;
    return 0;
}
int ignore_check(void*, FILE_INFO*, const RANGE*, int) { return 0; }
int ignore_result(void*, FILE_INFO*, int) { return 0; }

// Puts units [first, first + count) of a file of `size` bytes, 4 units per put.
void put_units(FILE_INFO* file, u32 first, u32 count, u64 size) {
    for (u32 at = first; at < first + count; at += 4) {
        RANGE range = {at, 4};
        u32 length = static_cast<u32>(range_to_length(&range, size));
        u32 buffer_length = 4 * DATA_UNIT_SIZE;
        u8* buffer = nullptr;
        if (dm_get_buffer_from_data_buffer(&buffer_length, &buffer) != SUCCESS) return;
        memset(buffer, 'r', length);
        file_info_put_data(file, &range, &buffer, length, buffer_length);
        if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
    }
}

u32 written_units(FILE_INFO* file) {
    u32 n = 0;
    on_engine([&] { n = range_list_get_total_num(&file->writed_range_list); });
    return n;
}

// One download of `size` bytes with saves at most every `interval_ms`; prints its line.
void download(const std::string& dir, const std::string& name, u64 size, u32 interval_ms, const char* what) {
    file_info_set_save_interval_for_test(interval_ms);
    g_record_renames = 0;
    g_closed = false;
    const u32 units = compute_unit_num(size);
    FILE_INFO file;
    on_engine([&] {
        init_file_info(&file, nullptr);
        FILE_INFO_CALLBACKS callbacks = {ignore_create, note_close, ignore_check, ignore_result, nullptr};
        file_info_register_callbacks(&file, &callbacks);
        file_info_set_final_file_name(&file, name.c_str());
        file_info_set_user_name(&file, nullptr, dir.c_str());
        file_info_set_filesize(&file, size);
    });
    double start = bench_now();
    const u32 step = get_max_flush_unit_num();
    const u32 backlog = 8 * step;  // what may wait for the disk, so the data buffers never run out
    for (u32 at = 0; at < units; at += step) {
        u32 count = at + step <= units ? step : units - at;
        on_engine([&] { put_units(&file, at, count, size); });
        while (written_units(&file) + backlog < at + count) usleep(200);
    }
    on_engine([&] { file_info_flush_data_to_file(&file, 1); });
    while (written_units(&file) < units) usleep(1000);
    double seconds = bench_now() - start;
    u32 saves = g_record_renames.load();

    // One save of the finished record, timed on the engine thread.
    const int kTimed = 50;
    double per_save = 0;
    on_engine([&] {
        double t = bench_now();
        for (int i = 0; i < kTimed; ++i) file_info_save_to_cfg_file(&file);
        per_save = (bench_now() - t) / kTimed;
    });

    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    const double bound = (1024.0 * 1024 * 1024) / (static_cast<double>(step) * DATA_UNIT_SIZE);
    std::string load = bench_load_average();
    printf("%-18s %.2f s (%4.0f MB/s to disk), %4u saves = %5.0f per GiB (one per flush: %.0f), %.3f ms per save, "
           "%.3f s of engine loop per GiB | load %s\n",
           what, seconds, static_cast<double>(size) / seconds / 1e6, saves, saves / gib, bound, per_save * 1e3,
           saves / gib * per_save, load.c_str());
    fflush(stdout);

    on_engine([&] { file_info_close_tmp_file(&file); });
    while (!g_closed) usleep(1000);
    on_engine([&] {
        file_info_delete_cfg_file(&file);
        unit_file_info(&file);
    });
}

}  // namespace

int main(int argc, char** argv) {
    u32 mib = 256;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--mib=", 6) == 0) mib = static_cast<u32>(atoi(argv[i] + 6));
    char pattern[] = "./resume-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = std::string(pattern) + "/";
    if (kx_os_init("./log.conf") != SUCCESS || setting_cfg_dir(dir.c_str()) != SUCCESS || settings_initialize() != SUCCESS)
        return 1;
    init_range_module();
    get_data_receiver_cfg_parameter();
    get_data_buffer_cfg_parameter();
    init_range_data_buffer_slab();
    dm_data_buffer_init();
    set_alloctor_init();
    init_file_manager_module();
    asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops());
    start_asyn_frame(nullptr, 0, nullptr, 0);

    const u64 size = static_cast<u64>(mib) << 20;
    printf("file_info_resume_bench: %u MiB per download\n", mib);
    // A save after every write (as before coalescing), then the engine's own interval.
    download(dir, "every-write.bin.qd", size, 0, "after every write");
    download(dir, "coalesced.bin.qd", size, FILE_INFO_SAVE_INTERVAL_MS, "coalesced (1 s)");
    stop_asyn_frame();
    asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
    uninit_file_manager_module();
    std::string cleanup = "rm -rf '" + std::string(pattern) + "'";
    if (system(cleanup.c_str()) != 0) return 1;
    return 0;
}
