// The BT piece checker verifying every piece of a 256 MiB sub-file read back from the disk (one
// 16 KiB unit per read through the file manager and the file-system reactor, SHA-1 per piece),
// against sha1sum over the same file in the same run. Both read the file from the page cache
// after one unmeasured round each. Each figure is given as min/median/max over the runs, with the
// load average, as the machine may be shared.
// Options: --size-mib=N (default 256), --piece-log2=N (mktorrent's piece length, default 18),
// --runs=N (default 3).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/bt/bt_piece_checker.h"
#include "engine/bt/torrent_parser.h"
#include "engine/data/file_manager.h"
#include "tests/support/engine_env.h"

namespace {

// Defaults that main overwrites from the options before a run reads them. The piece length is an
// exponent: 18 means 2^18 = 262144 bytes, so the default 256 MiB file has 1024 pieces of 16 units
// each.
u64 g_size_mib = 256;
int g_piece_log2 = 18;
int g_runs = 3;

// The data manager as far as the checker reads: everything received and written, nothing in
// memory, reads from the sub-file's open record.
struct BenchOwner {
    // Filled in by fm_create_file_struct in check_run, which also closes it; read() needs it open
    // for as long as the checker runs.
    TMP_FILE* file = nullptr;
    // Counted in engine callbacks and polled by check_run from outside the engine, hence atomic.
    std::atomic<u32> verdicts{0};
    std::atomic<u32> failed{0};

    static BenchOwner* self(void* dm) { return static_cast<BenchOwner*>(dm); }
    // A failure is counted before the verdict, so once the waiting loop has seen the last verdict,
    // `failed` is already complete.
    static int check_finished(void* dm, u32, const RANGE*, int ok) {
        if (!ok) self(dm)->failed++;
        self(dm)->verdicts++;
        return 0;
    }
    static int yes(void*, const RANGE*) { return 1; }
    static int none_unit(void*, const RANGE*) { return 0; }
    static int yes_in_file(void*, u32, const RANGE*) { return 1; }
    static int no_in_file(void*, u32, const RANGE*) { return 0; }
    static int no_cache(void*, u32, const RANGE*, LIST*) { return -1; }
    // The checker's own callback and user pointer go straight to the file manager, so the read's
    // result returns to the checker without passing through this owner.
    static int read(void* dm, u32, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
        return fm_file_asyn_read_buffer(self(dm)->file, request, callback, user);
    }
    static int none(void*) { return 0; }
    static int none_index(void*, u32) { return 0; }
    static int none_range(void*, u32, const RANGE*) { return 0; }
    static int none_code(void*, int) { return 0; }
    static int vod_file(void*) { return -1; }
    static int start(void*, u32, const RANGE_LIST*, u32) { return 0; }
    static int stop(void*, u32, u32) { return 0; }
    static int block(void*, u32, const RANGE*, int) { return 0; }
    static int report(void*, u32, int) { return 0; }
    static int bytes(void*, u32, u32) { return 0; }
};

// The entries are matched by position, so their order must follow the fields of BT_DATA_OWNER_OPS.
// Neighbours such as none_unit and yes, or no_in_file and yes_in_file, share a signature: swapping
// them would still compile but reverse the answers.
const BT_DATA_OWNER_OPS kOps = {
    BenchOwner::check_finished, BenchOwner::none_unit, BenchOwner::yes,        BenchOwner::no_in_file,
    BenchOwner::yes_in_file,    BenchOwner::no_cache,        BenchOwner::read,       BenchOwner::start,
    BenchOwner::stop,           BenchOwner::none_range,      BenchOwner::none_range, BenchOwner::none_index,
    BenchOwner::block,          BenchOwner::none,            BenchOwner::none_code,  BenchOwner::none,
    BenchOwner::none,           BenchOwner::none,            BenchOwner::vod_file,   BenchOwner::report,
    BenchOwner::none_index,     BenchOwner::none,            BenchOwner::bytes,
};

// Takes a copy, so sorting leaves the caller's run order alone. The format is repeated three times
// ("%.0f" becomes "%.0f/%.0f/%.0f"). The median is the element at size / 2: the second of three,
// and the upper of the two middle ones for an even count. Without values it gives "-".
std::string summary(std::vector<double> values, const char* format) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char out[128];
    const std::string spec = std::string(format) + "/" + format + "/" + format;
    snprintf(out, sizeof out, spec.c_str(), values.front(), values[values.size() / 2], values.back());
    return out;
}

bool make_file(const std::string& path, u64 size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // A fixed seed gives the same bytes at every start, so results of different invocations hash
    // the same data.
    std::mt19937_64 rng(72);
    // 131072 words of 8 bytes make 1 MiB per write; the last write is cut to what is left of the
    // size.
    std::vector<u64> block(131072);
    for (u64 done = 0; done < size;) {
        for (u64& word : block) word = rng();
        const size_t n = static_cast<size_t>(std::min<u64>(size - done, block.size() * 8));
        if (fwrite(block.data(), 1, n, f) != n) break;
        done += n;
    }
    return fclose(f) == 0;
}

// Leaves 1 for an open file and -1 for a failure; 0 stays reserved for "no answer yet", which
// check_run waits on.
int on_open(TMP_FILE*, void* user, int result) {
    *static_cast<std::atomic<int>*>(user) = result == SUCCESS ? 1 : -1;
    return 0;
}
// The close's result is ignored: 2 means only that the close has come back, so the wait ends
// either way.
int on_close(TMP_FILE*, void* user, int) {
    *static_cast<std::atomic<int>*>(user) = 2;
    return 0;
}

// One verification of every piece: seconds, or a negative value when it failed.
double check_run(TORRENT* torrent, const std::string& dir, const std::string& name) {
    // The engine is handed pointers to these locals, so the normal path must not return before the
    // closes at the end have been reported.
    BT_RANGE_SWITCH sw{};
    BT_PIECE_CHECKER checker{};
    BenchOwner owner;
    std::atomic<int> opened{0};
    const u32 zero = 0;
    int ret = kxm_test::on_engine([&] {
        // The switch comes first because its total_size is the size the file is opened with.
        int r = brs_init_struct(&sw, torrent, &zero, 1);
        if (r == SUCCESS) r = fm_create_file_struct(name.c_str(), dir.c_str(), sw.total_size, &opened, on_open, &owner.file,
                                                    FM_WRITE_MODE_RANGE);
        return r;
    });
    while (ret == SUCCESS && opened == 0) yb_sleep(1);
    if (ret != SUCCESS || opened != 1) return -1;
    const u8* hashes = nullptr;
    u32 hashes_len = 0;
    tp_get_piece_hash(torrent, &hashes, &hashes_len);
    const BT_DATA_OWNER o = {&kOps, &owner};
    // The clock starts with the file already open, so the figure covers the checker's set-up, the
    // reads and the hashing.
    const double start = bench_now();
    ret = kxm_test::on_engine([&] {
        int r = bt_init_piece_checker(&checker, &o, &sw, hashes, hashes_len, dir.c_str(), dir.c_str(), "bench.tmp");
        if (r == SUCCESS) r = bt_checker_add_need_check_file(&checker, 0);
        // Every unit of file 0 is declared received at once: 256 MiB in 16 KiB units is the range
        // {0, 16384}.
        const RANGE all = {0, sw.entries[0].unit_count};
        if (r == SUCCESS) r = bt_checker_recv_range(&checker, &all);
        if (r == SUCCESS) r = bt_checker_handle_timeout(&checker);  // not three seconds later
        return r;
    });
    while (ret == SUCCESS && owner.verdicts < sw.piece_count) yb_sleep(1);
    const double seconds = bench_now() - start;
    std::atomic<int> closed{0};
    std::atomic<bool> tmp_closing{false};
    kxm_test::on_engine([&] {
        // The notice is registered before the teardown that may trigger it. tmp_closing turns true
        // only when the teardown answers pending, and the notice clears it again.
        bt_tmp_file_set_close_notice(
            &checker.tmp_file, [](void* user) { *static_cast<std::atomic<bool>*>(user) = false; }, &tmp_closing);
        tmp_closing = bt_uninit_piece_checker(&checker) == KX_ERR_PENDING;
        fm_close(owner.file, on_close, &closed);
        return 0;
    });
    while (closed != 2 || tmp_closing) yb_sleep(1);
    // Released only after the checker, which was given a pointer to this switch.
    kxm_test::on_engine([&] { return brs_uninit_struct(&sw); });
    if (ret != SUCCESS || owner.failed != 0) return -1;
    return seconds;
}

// The time includes starting the command, not just the hashing.
double sha1sum_run(const std::string& path) {
    const double start = bench_now();
    int status = -1;
    kxm_test::run_command("sha1sum '" + path + "' >/dev/null", &status);
    return status == 0 ? bench_now() - start : -1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--size-mib=", 11) == 0) g_size_mib = strtoull(argv[i] + 11, nullptr, 10);
        if (strncmp(argv[i], "--piece-log2=", 13) == 0) g_piece_log2 = atoi(argv[i] + 13);
        if (strncmp(argv[i], "--runs=", 7) == 0) g_runs = atoi(argv[i] + 7);
    }
    kxm_test::TempDir dir;
    const std::string name = "big.bin";
    const std::string path = dir.file(name);
    // A whole number of MiB, so the default pieces and all units are full, with no short tail.
    const u64 size = g_size_mib * 1048576;
    if (!make_file(path, size)) {
        printf("bt_piece_check_bench: the %llu MiB file could not be written\n", static_cast<unsigned long long>(g_size_mib));
        return 1;
    }
    int status = -1;
    kxm_test::run_command("mktorrent -d -l " + std::to_string(g_piece_log2) + " -o '" + dir.file("big.torrent") + "' '" +
                              path + "' 2>&1",
                          &status);
    if (status != 0) {
        printf("bt_piece_check_bench: mktorrent failed\n");
        return 1;
    }
    kxm_test::use_loopback_engine_defaults();  // the engine's eMule sockets stay on loopback ports of its own
    // Evaluated left to right: the settings folder and log configuration are set before kx_init
    // starts the engine.
    if (setting_cfg_dir(dir.path().c_str()) != SUCCESS || kx_set_log_conf_path(dir.file("log.conf").c_str()) != SUCCESS ||
        kx_init(nullptr) != SUCCESS) {
        printf("bt_piece_check_bench: the engine did not start\n");
        return 1;
    }
    TORRENT* torrent = nullptr;
    if (tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT) != SUCCESS ||
        tp_parse_seed(torrent, dir.file("big.torrent").c_str()) != SUCCESS) {
        printf("bt_piece_check_bench: the torrent did not read\n");
        return 1;
    }
    printf("bt_piece_check_bench: %llu MiB, %u pieces of %llu KiB, %d runs (min/median/max), load %s\n",
           static_cast<unsigned long long>(g_size_mib), tp_get_piece_num(torrent),
           static_cast<unsigned long long>(tp_get_piece_size(torrent) / 1024), g_runs, bench_load_average().c_str());
    const std::string folder = dir.path() + "/";
    check_run(torrent, folder, name);  // unmeasured: the page cache and the pools
    sha1sum_run(path);
    std::vector<double> checker_mbs, sha1sum_mbs, ratio;
    const double mib = static_cast<double>(size) / 1048576.0;
    for (int i = 0; i < g_runs; ++i) {
        const double checked = check_run(torrent, folder, name);
        const double summed = sha1sum_run(path);
        // If either side fails, the round is dropped for both, so each ratio compares two times
        // from the same round.
        if (checked <= 0 || summed <= 0) {
            printf("bt_piece_check_bench: run %d failed (checker %.3f s, sha1sum %.3f s)\n", i, checked, summed);
            continue;
        }
        // For example, 256 MiB checked in 0.5 s and summed in 0.4 s gives 512 and 640 MiB/s and a
        // ratio of 1.25; above 1 the checker is slower.
        checker_mbs.push_back(mib / checked);
        sha1sum_mbs.push_back(mib / summed);
        ratio.push_back(checked / summed);
    }
    printf("  piece checker   %s MiB/s\n", summary(checker_mbs, "%.0f").c_str());
    printf("  sha1sum         %s MiB/s\n", summary(sha1sum_mbs, "%.0f").c_str());
    printf("  time ratio      %s (checker / sha1sum)\n", summary(ratio, "%.2f").c_str());
    printf("  load after      %s\n", bench_load_average().c_str());
    tp_destroy(torrent);
    kx_uninit();
    // A dropped round makes the exit code 1, even though the remaining rounds were printed.
    return checker_mbs.size() == static_cast<size_t>(g_runs) ? 0 : 1;
}
