// test-labels: slow integration
// test-timeout: 600
// Kill loop: a child process downloads a known file from a loopback feeder into a FILE_INFO (puts,
// flushes, writes through the real file-system reactor, resume saves) and is SIGKILLed at random
// moments, continuing from its resume record each time. After every kill an independent python3
// reader checks that every unit the record claims is in the temporary file with the source's bytes
// (through the block index array in the block layout); at the end the download equals the source.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_resume.h"
#include "platform/clock.h"
#include "platform/os_init.h"
#include "platform/set.h"
#include "platform/settings.h"
#include "tests/engine/data/file_reactor_double.h"
#include "tests/support/test_support.h"

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
const char kName[] = "feed.bin.qd";

// ---- the feeder: a process serving {u64 offset, u32 length} requests from the source bytes ----

bool read_all(int fd, void* out, size_t n) {
    auto* p = static_cast<u8*>(out);
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
bool write_all(int fd, const void* data, size_t n) {
    auto* p = static_cast<const u8*>(data);
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

[[noreturn]] void serve(int listen_fd, const std::vector<u8>& source) {
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        pollfd ready = {listen_fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        u8 request[12];
        while (read_all(fd, request, sizeof request)) {
            u64 offset = 0;
            u32 length = 0;
            for (int i = 7; i >= 0; --i) offset = offset << 8 | request[i];
            for (int i = 11; i >= 8; --i) length = length << 8 | request[i];
            if (offset > source.size()) offset = source.size();
            length = static_cast<u32>(std::min<u64>(length, source.size() - offset));
            if (!write_all(fd, source.data() + offset, length)) break;
        }
        close(fd);
    }
}

// Ends a child process (feeder or downloader) when the test leaves early.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() { stop(); }
    int stop() {
        int status = 0;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return status;
    }
};

// ---- the downloader (child process; no gtest in here, failures are exit codes) ----

struct Download {
    std::string dir;  // with its trailing '/'
    u64 size;
    u32 mode;
    u16 port;
    u32 seed;
};

struct ChildOwner {
    std::atomic<bool> complete{false};
    std::atomic<bool> closed{false};
    std::atomic<int> failure{0};
    static int on_create(void* o, FILE_INFO*, int result) {
        if (result != SUCCESS) static_cast<ChildOwner*>(o)->failure = 100 + result;
        return 0;
    }
    static int on_close(void* o, FILE_INFO*, int) {
        static_cast<ChildOwner*>(o)->closed = true;
        return 0;
    }
    static int on_check(void* o, FILE_INFO*, const RANGE*, int ok) {
        if (!ok) static_cast<ChildOwner*>(o)->failure = 40;
        return 0;
    }
    static int on_result(void* o, FILE_INFO*, int code) {
        auto* owner = static_cast<ChildOwner*>(o);
        if (code == SUCCESS)
            owner->complete = true;
        else
            owner->failure = 50;
        return 0;
    }
};

int start_engine(const Download& d) {
    const std::string cfg = d.dir + "cfg";
    mkdir(cfg.c_str(), 0755);
    if (kx_os_init((cfg + "/log.conf").c_str()) != SUCCESS) return 10;
    if (setting_cfg_dir(cfg.c_str()) != SUCCESS || settings_initialize() != SUCCESS) return 11;
    if (init_range_module() != SUCCESS || get_data_receiver_cfg_parameter() != SUCCESS ||
        get_data_buffer_cfg_parameter() != SUCCESS || init_range_data_buffer_slab() != SUCCESS ||
        dm_data_buffer_init() != SUCCESS || set_alloctor_init() != SUCCESS)
        return 12;
    if (init_file_manager_module() != SUCCESS) return 13;
    if (asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops()) != SUCCESS) return 14;
    if (start_asyn_frame(nullptr, 0, nullptr, 0) != SUCCESS) return 15;
    return 0;
}

// Engine thread: a fresh record continues from the resume record when there is one.
int open_record(const Download& d, FILE_INFO* file, ChildOwner* owner, std::vector<RANGE>* missing) {
    init_file_info(file, owner);
    const FILE_INFO_CALLBACKS callbacks = {ChildOwner::on_create, ChildOwner::on_close, ChildOwner::on_check,
                                           ChildOwner::on_result, nullptr};
    file_info_register_callbacks(file, &callbacks);
    file_info_set_final_file_name(file, kName);
    file_info_set_user_name(file, nullptr, d.dir.c_str());
    const std::string record = d.dir + kName + ".cfg";
    if (access(record.c_str(), F_OK) == 0) {
        // A whole record is always there to continue from: refusing it would be a torn save.
        if (file_info_load_from_cfg_file(file, record.c_str()) != 1) return 20;
        if (file->write_mode != d.mode || file->file_size != d.size) return 21;
    } else {
        if (file_info_set_filesize(file, d.size) != SUCCESS) return 22;
        file_info_set_write_mode(file, d.mode);
    }
    const u32 units = compute_unit_num(d.size);
    for (u32 u = 0; u < units; ++u) {
        const RANGE one = {u, 1};
        if (!range_list_is_include(&file->data_receiver.received, &one)) missing->push_back(one);
    }
    return 0;
}

int put_piece(FILE_INFO* file, const RANGE& range, const std::vector<u8>& bytes) {
    u32 buffer_length = range.num * kUnit;
    u8* buffer = nullptr;
    int ret = dm_get_buffer_from_data_buffer(&buffer_length, &buffer);
    if (ret != SUCCESS) return ret;
    memcpy(buffer, bytes.data(), bytes.size());
    ret = file_info_put_data(file, &range, &buffer, static_cast<u32>(bytes.size()), buffer_length);
    if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
    return ret;
}

int download(const Download& d) {
    int ret = start_engine(d);
    if (ret != 0) return ret;
    auto* file = new FILE_INFO;
    ChildOwner owner;
    std::vector<RANGE> units;
    kxm_test::on_engine([&] { ret = open_record(d, file, &owner, &units); });
    if (ret != 0) return ret;
    // Runs of 1 to 4 missing units, fetched in a shuffled order.
    std::mt19937 rng(d.seed);
    std::vector<RANGE> pieces;
    for (size_t i = 0; i < units.size();) {
        RANGE piece = units[i++];
        const u32 want = 1 + rng() % 4;
        while (i < units.size() && piece.num < want && units[i].index == piece.index + piece.num) {
            ++piece.num;
            ++i;
        }
        pieces.push_back(piece);
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 30;
    for (const RANGE& piece : pieces) {
        const u64 offset = static_cast<u64>(piece.index) * kUnit;
        const u32 length = static_cast<u32>(std::min<u64>(static_cast<u64>(piece.num) * kUnit, d.size - offset));
        u8 request[12];
        for (int i = 0; i < 8; ++i) request[i] = static_cast<u8>(offset >> (8 * i));
        for (int i = 0; i < 4; ++i) request[8 + i] = static_cast<u8>(length >> (8 * i));
        std::vector<u8> bytes(length);
        if (!write_all(fd, request, sizeof request) || !read_all(fd, bytes.data(), length)) return 31;
        for (int tries = 0;; ++tries) {
            kxm_test::on_engine([&] { ret = put_piece(file, piece, bytes); });
            if (ret == SUCCESS) break;
            if (tries == 500 || ret != DATA_BUFFER_ERR_FULL) return 32;
            yb_sleep(2);  // the pool waits for writes to finish
        }
        if (owner.failure != 0) return owner.failure;
        usleep(2500);  // a pace that lets kills land between the writes
    }
    close(fd);
    // The data manager's tick: a record that was complete at the load starts its checks here.
    for (int i = 0; i < 3000 && !owner.complete; ++i) {
        kxm_test::on_engine([&] {
            if (file->tmp_file != nullptr && fm_file_is_created(file->tmp_file)) start_check_blocks(file);
        });
        if (owner.failure != 0) return owner.failure;
        yb_sleep(10);
    }
    if (!owner.complete) return 60;
    kxm_test::on_engine([&] { file_info_close_tmp_file(file); });
    for (int i = 0; i < 1000 && !owner.closed; ++i) yb_sleep(10);
    return owner.closed ? 0 : 61;
}

// ---- the loop (test process) ----

class KillLoop : public ::testing::Test {
protected:
    void SetUp() override {
        checker_ = kxm_test::source_path("tests/engine/data/resume_claims_check.py");
        dir_ = tmp_.path() + "/";
    }
    // "ok <claimed> <mode>", "none" or "bad ...".
    std::string check(const char* what) {
        const std::string out = kxm_test::run_command("python3 '" + checker_ + "' '" + dir_ + kName + ".cfg' '" +
                                                      dir_ + kName + "' '" + dir_ + "source.bin' " + what);
        return out.substr(0, out.find('\n'));
    }
    void start_feeder(const std::vector<u8>& source) {
        ASSERT_TRUE(kxm_test::write_file(dir_ + "source.bin", source));
        ASSERT_GE(listener_.fd(), 0);
        feeder_.pid = fork();
        ASSERT_GE(feeder_.pid, 0);
        if (feeder_.pid == 0) serve(listener_.fd(), source);
    }
    // One child run: killed after `kill_after_ms`, or left to finish when that is negative. The wait
    // status.
    int run_child(const Download& d, int kill_after_ms) {
        ChildGuard child;
        child.pid = fork();
        if (child.pid == 0) _exit(download(d));
        if (kill_after_ms >= 0) {
            yb_sleep(static_cast<u32>(kill_after_ms));
            return child.stop();
        }
        int status = 0;
        waitpid(child.pid, &status, 0);
        child.pid = -1;
        return status;
    }

    void kill_loop(u32 mode, u32 kills, u32 seed) {
        const u64 size = 5 * 1048576 + 12345;  // under 10 MiB: the close writes and saves first
        const std::vector<u8> source = kxm_test::random_bytes(size, seed);
        start_feeder(source);
        const Download base = {dir_, size, mode, listener_.port(), 0};
        std::mt19937 rng(seed);
        u32 killed = 0;
        u32 finished = 0;
        u32 most_claimed = 0;
        // Kills land 20 ms to 20 + window ms after the start. A loaded machine can make every kill
        // come before the first save (the block layout writes nothing until a whole block is in),
        // so the window widens while no record has been seen.
        u32 window = 300;
        while (killed < kills) {
            Download d = base;
            d.seed = rng();
            const int status = run_child(d, static_cast<int>(20 + rng() % window));
            if (WIFEXITED(status)) {
                // Finished before the kill came: the whole download must be there; then start again.
                ASSERT_EQ(WEXITSTATUS(status), 0) << "child failed";
                ASSERT_EQ(check("final").rfind("ok", 0), 0u) << check("final");
                ++finished;
                for (const char* suffix : {"", ".cfg", ".cfg.tmp"}) unlink((dir_ + kName + suffix).c_str());
                continue;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child crashed: " << status;
            ++killed;
            const std::string verdict = check("claims");
            ASSERT_TRUE(verdict == "none" || verdict.rfind("ok", 0) == 0) << "after kill " << killed << ": " << verdict;
            if (verdict != "none") most_claimed = std::max<u32>(most_claimed, std::stoul(verdict.substr(3)));
            else if (most_claimed == 0) window = std::min<u32>(window * 2, 10000);
        }
        EXPECT_GT(most_claimed, 0u) << "the kills always came before the first save";
        const int status = run_child(base, -1);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the last run fails";
        const std::string verdict = check("final");
        EXPECT_EQ(verdict.rfind("ok", 0), 0u) << verdict;
        EXPECT_EQ(verdict.substr(verdict.rfind(' ') + 1), std::to_string(mode)) << "the layout the record names";
        RecordProperty("finished_between_kills", static_cast<int>(finished));
    }

    kxm_test::TempDir tmp_;
    kxm_test::LoopbackListener listener_;
    ChildGuard feeder_;
    std::string checker_;
    std::string dir_;
};

TEST_F(KillLoop, RangeLayoutRecordNeverClaimsUnitsTheFileDoesNotHold) { kill_loop(0, 50, 31); }

TEST_F(KillLoop, BlockLayoutRecordNeverClaimsUnitsTheFileDoesNotHold) { kill_loop(1, 25, 32); }

}  // namespace
