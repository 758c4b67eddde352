// The BT data manager's in-process pipeline over a 256 MiB one-file torrent on the real engine: every
// padded unit put through the bt pipe table (receive buffer, the sub-file's write, the piece
// checker's read-back and SHA-1) until the task's status is 100 and the file is renamed, against
// writing the same bytes with yb_pwrite and hashing them with SHA-1 in one pass. Each figure is
// min/median/max over the runs, with the load average, as the machine may be shared.
// Options: --size-mib=N (default 256), --piece-log2=N (mktorrent's piece length, default 18),
// --runs=N (default 3).

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/bt/torrent_parser.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "platform/file.h"
#include "platform/sha1.h"
#include "tests/support/engine_env.h"

namespace {

u64 g_size_mib = 256;
int g_piece_log2 = 18;
int g_runs = 3;
constexpr u32 kUnit = DATA_UNIT_SIZE;

std::string summary(std::vector<double> values, const char* format) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char out[128];
    const std::string spec = std::string(format) + "/" + format + "/" + format;
    snprintf(out, sizeof out, spec.c_str(), values.front(), values[values.size() / 2], values.back());
    return out;
}

std::vector<u8> make_bytes(u64 size) {
    std::vector<u8> bytes(static_cast<size_t>(size));
    std::mt19937_64 rng(73);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const u64 word = rng();
        memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

// One download of the torrent into folder from the bytes: seconds, or a negative value.
double pipeline_run(const std::string& torrent_path, const std::string& folder, const std::vector<u8>& bytes) {
    TASK task{};
    task.kind = TASK_KIND_BT;
    TORRENT* torrent = nullptr;
    BT_DATA_MANAGER dm{};
    PIPE_INTERFACE pi{};
    DATA_PIPE pipe{};
    RESOURCE* resource = nullptr;
    const u32 wanted = 0;
    int ret = kxm_test::on_engine([&] {
        int r = tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT);
        if (r == SUCCESS) r = tp_parse_seed(torrent, torrent_path.c_str());
        if (r == SUCCESS)
            r = bdm_init_struct(&dm, &task, torrent, &wanted, 1, folder.c_str(), static_cast<u32>(folder.size()));
        if (r != SUCCESS) return r;
        pi_init_pipe_interface(&pi, PIPE_INTERFACE_BT, -1, bdm_get_range_switch(&dm), pft_get_bt_pipe_function_table());
        pipe.pipe_interface = &pi;
        pipe.data_manager = &dm;
        return 0;
    });
    if (ret != SUCCESS) return -1;
    const u32 units = static_cast<u32>((bytes.size() + kUnit - 1) / kUnit);
    const double start = bench_now();
    kxm_test::on_engine([&] { return bdm_on_time(&dm); });  // opens the sub-file
    u32 put = 0;
    double last_tick = start;
    RANGE_LIST missing;
    range_list_init(&missing);
    while (true) {
        // What the dispatcher would hand out, in batches that give the engine's file results a
        // turn between them; a refused buffer (the pool is full until the cache is written) waits
        // for the next batch.
        u32 status = 0;
        kxm_test::on_engine([&] {
            bdm_get_uncomplete_range(&dm, &missing);
            u32 n = 0;
            for (const RANGE_NODE* node = missing.head; node != nullptr && n < 64; node = node->next) {
                for (u32 u = node->range.index; u < node->range.index + node->range.num && n < 64; ++u, ++n) {
                    const RANGE unit = {u, 1};
                    u32 length = kUnit;
                    u8* buffer = nullptr;
                    if (pi.function_table->get_data_buffer(&pipe, &buffer, &length) != SUCCESS) {
                        n = 64;
                        break;
                    }
                    const u64 at = static_cast<u64>(u) * kUnit;
                    const u32 data = static_cast<u32>(std::min<u64>(kUnit, bytes.size() - at));
                    memcpy(buffer, bytes.data() + at, data);
                    pi.function_table->put_data(&pipe, &unit, &buffer, data, length, resource);
                    put++;
                }
            }
            range_list_clear(&missing);
            status = bdm_get_status_code(&dm);
            return 0;
        });
        if (status != BDM_STATUS_DOWNLOADING) break;
        const double now = bench_now();
        if (now - last_tick >= 1.0) {  // the task's one-second update
            last_tick = now;
            kxm_test::on_engine([&] { return bdm_on_time(&dm); });
            if (getenv("BDM_BENCH_TRACE") != nullptr)
                printf("  %.0f s: %u puts for %u units, %llu bytes written, status %u\n", now - start, put, units,
                       static_cast<unsigned long long>(bdm_get_total_file_writed_data_size(&dm)), status);
        }
        yb_sleep(0);
        if (now - start > 600) break;
    }
    const double seconds = bench_now() - start;
    const u32 status = kxm_test::on_engine([&] { return static_cast<int>(bdm_get_status_code(&dm)); });
    // The teardown ends once the sub-file's close has come back (polled: no task calls here).
    kxm_test::on_engine([&] { return bdm_uninit_struct(&dm); });
    for (int i = 0; i < 2000 && kxm_test::on_engine([&] { return static_cast<int>(dm.file_manager.sub_files != nullptr); }); ++i)
        yb_sleep(5);
    kxm_test::on_engine([&] { return tp_destroy(torrent); });
    return status == BDM_STATUS_SUCCESS ? seconds : -1;
}

// The same bytes written unit by unit with yb_pwrite and hashed in one SHA-1 pass: seconds.
double baseline_run(const std::string& path, const std::vector<u8>& bytes) {
    const double start = bench_now();
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return -1;
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    for (u64 at = 0; at < bytes.size(); at += kUnit) {
        const u32 n = static_cast<u32>(std::min<u64>(kUnit, bytes.size() - at));
        u32 written = 0;
        if (yb_pwrite(fd, bytes.data() + at, n, at, &written) != SUCCESS) {
            close(fd);
            return -1;
        }
        sha1_update(&ctx, bytes.data() + at, n);
    }
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_finish(&ctx, digest);
    close(fd);
    return bench_now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--size-mib=", 11) == 0) g_size_mib = strtoull(argv[i] + 11, nullptr, 10);
        if (strncmp(argv[i], "--piece-log2=", 13) == 0) g_piece_log2 = atoi(argv[i] + 13);
        if (strncmp(argv[i], "--runs=", 7) == 0) g_runs = atoi(argv[i] + 7);
    }
    kxm_test::TempDir dir;
    const u64 size = g_size_mib * 1048576 + 5;  // a short last unit and piece
    const std::vector<u8> bytes = make_bytes(size);
    const std::string source = dir.file("big.bin");
    FILE* f = fopen(source.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        printf("bt_data_manager_bench: the source file could not be written\n");
        return 1;
    }
    int status = -1;
    const std::string torrent = dir.file("big.torrent");
    kxm_test::run_command("mktorrent -d -l " + std::to_string(g_piece_log2) + " -o '" + torrent + "' '" + source + "' 2>&1",
                          &status);
    if (status != 0) {
        printf("bt_data_manager_bench: mktorrent failed\n");
        return 1;
    }
    kxm_test::use_loopback_engine_defaults();
    if (setting_cfg_dir(dir.path().c_str()) != SUCCESS || kx_set_log_conf_path(dir.file("log.conf").c_str()) != SUCCESS ||
        kx_init(nullptr) != SUCCESS) {
        printf("bt_data_manager_bench: the engine did not start\n");
        return 1;
    }
    printf("bt_data_manager_bench: %llu MiB + 5 bytes, pieces of %d KiB, %d runs (min/median/max), load %s\n",
           static_cast<unsigned long long>(g_size_mib), (1 << g_piece_log2) / 1024, g_runs,
           bench_load_average().c_str());
    std::vector<double> pipeline_mbs, baseline_mbs, ratio;
    const double mib = static_cast<double>(size) / 1048576.0;
    for (int i = 0; i < g_runs; ++i) {
        const std::string folder = dir.file("run" + std::to_string(i)) + "/";
        mkdir(folder.c_str(), 0755);
        const double piped = pipeline_run(torrent, folder, bytes);
        const double base = baseline_run(dir.file("baseline.bin"), bytes);
        if (piped <= 0 || base <= 0) {
            printf("bt_data_manager_bench: run %d failed (pipeline %.3f s, baseline %.3f s)\n", i, piped, base);
            continue;
        }
        pipeline_mbs.push_back(mib / piped);
        baseline_mbs.push_back(mib / base);
        ratio.push_back(piped / base);
        unlink((folder + "big.bin").c_str());
    }
    printf("  data manager pipeline    %s MiB/s\n", summary(pipeline_mbs, "%.0f").c_str());
    printf("  yb_pwrite + SHA-1        %s MiB/s\n", summary(baseline_mbs, "%.0f").c_str());
    printf("  time ratio               %s (pipeline / baseline)\n", summary(ratio, "%.2f").c_str());
    printf("  load after               %s\n", bench_load_average().c_str());
    kx_uninit();
    return pipeline_mbs.size() == static_cast<size_t>(g_runs) ? 0 : 1;
}
