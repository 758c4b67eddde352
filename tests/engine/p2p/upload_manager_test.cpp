// test-labels: integration
// The upload manager and its file manager in an engine started through its real start-up: shared
// files opened read only, one read at a time in arrival order, the cap on open files, idle files
// closed by the test's clock, deferred task reads retried and cancelled, close-all and its one
// notice, the shared-file checks (".qd" re-pointing, changed files), the list across a restart and
// a list folder that cannot be written, the engine API's pipe snapshot, and the questions to the
// resource centre (played by hubsim) on the test's clock.
#include "engine/p2p/upload_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/bt/bt_range_switch.h"
#include "engine/bt/bt_upload_calls.h"
#include "engine/data/range_data_buffer.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_rc.h"
#include "engine/p2p/rc_list.h"
#include "engine/p2p/upload_file_manager.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "platform/memory.h"
#include "tests/engine/hub/reporter_env.h"
#include "tests/support/hubsim.h"
#include "upload_env.h"

namespace {

using namespace kxm_test;

// One read's outcome, recorded on the engine thread.
struct Done {
    std::string pipe;
    int result;
    std::string bytes;
};
std::vector<Done>& done() {
    static std::vector<Done> log;
    return log;
}
void read_finished(int result, RANGE_DATA_BUFFER* request, DATA_PIPE* pipe) {
    std::string bytes;
    if (result == SUCCESS) bytes.assign(reinterpret_cast<char*>(request->buffer), request->data_length);
    done().push_back(Done{Script::get().names[pipe], result, bytes});
}

// A request of one unit with its own bytes (freed by the test).
struct Request {
    RANGE_DATA_BUFFER buffer{};
    std::vector<u8> bytes;
    Request(u32 index, u32 length) : bytes(length) {
        buffer.range = RANGE{index, 1};
        buffer.data_length = length;
        buffer.buffer_length = length;
        buffer.buffer = bytes.data();
    }
};

class UploadManagerTest : public UploadEngineTest {
protected:
    void SetUp() override {
        done().clear();
        UploadEngineTest::SetUp();
    }
    std::string extra_settings() const override { return "upload_manager.max_unchoke_pipes=10\n"; }

    // A shared file of `size` bytes ("ab" repeated) listed under GCID bytes `id`.
    std::string share(const std::string& name, u32 size, u8 id) {
        std::string text;
        while (text.size() < size) text += static_cast<char>('a' + (text.size() + id) % 26);
        const std::string path = dir_.file(name);
        write_file(path, text);
        const std::vector<u8> gcid = key(id);
        EXPECT_EQ(on_engine([&] { return ulm_add_record(size, gcid.data(), gcid.data(), 0, path.c_str()); }), SUCCESS);
        return text;
    }
    // A registered, unchoked shared-file pipe reading GCID `id`.
    DATA_PIPE* reader(const std::string& name, u8 id) {
        DATA_PIPE* pipe = make(name, UPLOAD_PIPE_SHARED_FILE);
        const std::vector<u8> gcid = key(id);
        EXPECT_EQ(on_engine([&] { return ulm_add_pipe_by_gcid(gcid.data(), pipe); }), SUCCESS);
        return pipe;
    }
    static int read(DATA_PIPE* pipe, Request* request) {
        return on_engine([&] { return ulm_read_data(nullptr, &request->buffer, read_finished, pipe); });
    }
    // Waits (bounded) until the engine recorded `count` completions.
    static bool wait_done(size_t count) {
        for (int i = 0; i < 2000; i++) {
            if (on_engine([] { return static_cast<int>(done().size()); }) >= static_cast<int>(count)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static u32 open_files() {
        return static_cast<u32>(on_engine([] { return static_cast<int>(ufm_open_file_count()); }));
    }
    static bool wait_open_files(u32 count) {
        for (int i = 0; i < 2000; i++) {
            if (open_files() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(UploadManagerTest, TwoPipesShareOneOpenFileServedInArrivalOrder) {
    const std::string text = share("a.bin", 20000, 1);
    DATA_PIPE* first = reader("first", 1);
    DATA_PIPE* second = reader("second", 1);
    pass();
    ASSERT_TRUE(unchoked(first));
    ASSERT_TRUE(unchoked(second));
    Request one(1, 20000 - DATA_UNIT_SIZE);
    Request zero(0, DATA_UNIT_SIZE);
    ASSERT_EQ(read(first, &one), SUCCESS);
    ASSERT_EQ(read(second, &zero), SUCCESS);
    EXPECT_EQ(open_files(), 1u);
    ASSERT_TRUE(wait_done(2));
    ASSERT_EQ(done().size(), 2u);
    EXPECT_EQ(done()[0].pipe, "first");
    EXPECT_EQ(done()[0].bytes, text.substr(DATA_UNIT_SIZE));
    EXPECT_EQ(done()[1].pipe, "second");
    EXPECT_EQ(done()[1].bytes, text.substr(0, DATA_UNIT_SIZE));

    // A unit at the recorded end, or one reaching past it, is refused.
    Request past(2, 100);
    EXPECT_EQ(read(first, &past), -1);
    Request too_long(1, DATA_UNIT_SIZE);
    EXPECT_EQ(read(first, &too_long), -1);
    // A choked pipe reads nothing.
    DATA_PIPE* third = reader("third", 1);
    EXPECT_EQ(read(third, &zero), -1);

    // Idle for the maximum idle time: closed.
    TestClock::advance(1000);
    on_engine([] {
        ulm_scheduler();
        return 0;
    });
    EXPECT_EQ(open_files(), 1u);
    TestClock::advance(1100);
    on_engine([] {
        ulm_scheduler();
        return 0;
    });
    EXPECT_TRUE(wait_open_files(0));
}

// Five files open: a pipe of a sixth waits at the end of the choked list until one closes.
TEST_F(UploadManagerTest, ASixthSharedFileWaitsWhileFiveAreOpen) {
    std::vector<DATA_PIPE*> pipes;
    std::vector<std::unique_ptr<Request>> requests;
    for (u8 i = 1; i <= 6; i++) share("f" + std::to_string(i), 100, i);
    for (u8 i = 1; i <= 5; i++) pipes.push_back(reader("p" + std::to_string(i), i));
    pass();
    for (DATA_PIPE* p : pipes) {
        requests.emplace_back(new Request(0, 100));
        ASSERT_EQ(read(p, requests.back().get()), SUCCESS);
    }
    ASSERT_TRUE(wait_done(5));
    ASSERT_EQ(open_files(), 5u);
    DATA_PIPE* sixth = reader("p6", 6);
    pass();
    EXPECT_FALSE(unchoked(sixth));
    TestClock::advance(2100);
    on_engine([] {
        ulm_scheduler();  // the idle files close
        return 0;
    });
    ASSERT_TRUE(wait_open_files(0));
    pass();
    EXPECT_TRUE(unchoked(sixth));
}

// The task data side, scripted: cached or not, written or not, reads completed by the test.
struct TaskSide {
    bool written = false;
    u32 reads_started = 0;
    void (*pending_done)(void*, int) = nullptr;
    void* pending_user = nullptr;
    static TaskSide& get() {
        static TaskSide t;
        return t;
    }
};
int never_cached(void*, i32, const RANGE*) { return 0; }
int no_copy(void*, i32, RANGE_DATA_BUFFER*) { return -1; }
int is_written(void*, i32, const RANGE*) { return TaskSide::get().written ? 1 : 0; }
int start_read(void*, i32, RANGE_DATA_BUFFER*, void (*done)(void*, int), void* user) {
    TaskSide::get().reads_started++;
    TaskSide::get().pending_done = done;
    TaskSide::get().pending_user = user;
    return SUCCESS;
}
const UFM_TASK_DATA_OPS kTaskSide = {never_cached, no_copy, is_written, start_read};

TEST_F(UploadManagerTest, DeferredTaskReadsRetriedAndCancelled) {
    TaskSide::get() = TaskSide{};
    on_engine([] { return ufm_register_task_data_ops(UFM_DATA_P2SP, &kTaskSide); });
    int side = 0;
    DATA_PIPE* pipe = make("task", UPLOAD_PIPE_P2SP);
    Request request(3, DATA_UNIT_SIZE);
    auto start = [&] {
        return on_engine(
            [&] { return ufm_read_file_from_common_data_manager(&side, &request.buffer, read_finished, pipe); });
    };
    auto tick = [](u32 ms) {
        TestClock::advance(ms);
        on_engine([] {
            ufm_scheduler();
            return 0;
        });
    };
    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(start(), -1);  // one pending read per pipe
    tick(400);
    TaskSide::get().written = true;
    tick(50);  // 450 ms: not yet retried
    EXPECT_EQ(TaskSide::get().reads_started, 0u);
    tick(100);
    EXPECT_EQ(TaskSide::get().reads_started, 1u);
    on_engine([] {
        TaskSide::get().pending_done(TaskSide::get().pending_user, SUCCESS);
        return 0;
    });
    ASSERT_EQ(done().size(), 1u);
    EXPECT_EQ(done()[0].result, SUCCESS);

    // A deferred read cancelled: called back at once.
    TaskSide::get().written = false;
    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(on_engine([pipe] { return ufm_cancel_read_from_data_manager(pipe); }), SUCCESS);
    ASSERT_EQ(done().size(), 2u);
    EXPECT_EQ(done()[1].result, ULM_ERR_READ_CANCELLED);
    // A running read cancelled: reports cancelled when it ends.
    TaskSide::get().written = true;
    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(on_engine([pipe] { return ufm_cancel_read_from_data_manager(pipe); }), SUCCESS);
    EXPECT_EQ(done().size(), 2u);
    on_engine([] {
        TaskSide::get().pending_done(TaskSide::get().pending_user, SUCCESS);
        return 0;
    });
    ASSERT_EQ(done().size(), 3u);
    EXPECT_EQ(done()[2].result, ULM_ERR_READ_CANCELLED);
    EXPECT_EQ(on_engine([pipe] { return ufm_cancel_read_from_data_manager(pipe); }), ULM_ERR_NOTHING_TO_CANCEL);
    on_engine([] { return ufm_register_task_data_ops(UFM_DATA_P2SP, nullptr); });
}

TEST_F(UploadManagerTest, CloseUploadPipesWaitsForOpenFilesOnly) {
    // Nothing open: at once, no notice pending.
    EXPECT_EQ(on_engine([] { return ulm_close_upload_pipes(nullptr); }), SUCCESS);
    stop_engine();
    start_engine();
    share("a.bin", 100, 1);
    DATA_PIPE* pipe = reader("p", 1);
    pass();
    Request request(0, 100);
    ASSERT_EQ(read(pipe, &request), SUCCESS);
    ASSERT_TRUE(wait_done(1));
    ASSERT_EQ(open_files(), 1u);
    calls().clear();
    EXPECT_EQ(kx_close_upload_pipes(), SUCCESS);
    EXPECT_EQ(open_files(), 0u);
    EXPECT_EQ(calls(), std::vector<std::string>{"close p"});
}

TEST_F(UploadManagerTest, SharedFileChecks) {
    const std::string qd = dir_.file("a.mkv.qd");
    const std::string finished = dir_.file("a.mkv");
    write_file(qd, std::string(500, 'q'));
    const std::vector<u8> a = key(1);
    ASSERT_EQ(on_engine([&] { return ulm_add_record(500, a.data(), a.data(), 0, qd.c_str()); }), SUCCESS);
    unlink(qd.c_str());
    write_file(finished, std::string(500, 'f'));
    EXPECT_EQ(on_engine([&] { return ulm_is_file_exist(a.data()); }), 1);
    EXPECT_NE(read_file_text(dir_.file(RC_LIST_FILE_NAME)).find(finished + ""), std::string::npos);
    EXPECT_EQ(read_file_text(dir_.file(RC_LIST_FILE_NAME)).find(qd), std::string::npos);

    // "b.ab" is no ".qd" record: with its file gone it is deleted, not re-pointed at "b".
    const std::string ab = dir_.file("b.ab");
    write_file(ab, std::string(300, 'b'));
    const std::vector<u8> b = key(2);
    ASSERT_EQ(on_engine([&] { return ulm_add_record(300, b.data(), b.data(), 0, ab.c_str()); }), SUCCESS);
    unlink(ab.c_str());
    write_file(dir_.file("b"), std::string(300, 'b'));
    EXPECT_EQ(on_engine([&] { return ulm_is_file_exist(b.data()); }), 0);
    EXPECT_EQ(on_engine([] { return static_cast<int>(ulm_record_count()); }), 1);

    // A shared file that changed on disk loses its record, its open file and its pipes.
    DATA_PIPE* pipe = reader("p", 1);
    pass();
    Request request(0, 500);
    ASSERT_EQ(read(pipe, &request), SUCCESS);
    ASSERT_TRUE(wait_done(1));
    ASSERT_EQ(open_files(), 1u);
    write_file(finished, std::string(501, 'f'));
    calls().clear();
    EXPECT_EQ(on_engine([&] { return ulm_is_file_exist(a.data()); }), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"close p"});
    EXPECT_TRUE(wait_open_files(0));
    EXPECT_EQ(on_engine([] { return static_cast<int>(ulm_record_count()); }), 0);
}

TEST_F(UploadManagerTest, TheListSurvivesARestartAndAnUnwritableFolderIsRefused) {
    share("a.bin", 100, 1);
    share("b.bin", 200, 2);
    stop_engine();
    start_engine();
    EXPECT_EQ(on_engine([] { return static_cast<int>(ulm_record_count()); }), 2);

    // A "folder" that is a file: no probe file can be made in it.
    const std::string not_a_folder = dir_.file("a.bin");
    EXPECT_NE(kx_set_download_record_file_path(not_a_folder.c_str(), static_cast<u32>(not_a_folder.size())), SUCCESS);
    share("c.bin", 300, 3);
    EXPECT_EQ(on_engine([] { return static_cast<int>(ulm_record_count()); }), 3);
    EXPECT_NE(read_file_text(dir_.file(RC_LIST_FILE_NAME)).find("c.bin"), std::string::npos);

    // A writable one without a list takes over: the records move with it at the next write.
    TempDir other;
    ASSERT_EQ(kx_set_download_record_file_path(other.path().c_str(), static_cast<u32>(other.path().size())), SUCCESS);
    EXPECT_EQ(on_engine([] { return static_cast<int>(ulm_record_count()); }), 3);
    share("d.bin", 400, 4);
    const std::string moved = read_file_text(other.file(RC_LIST_FILE_NAME));
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) EXPECT_NE(moved.find(name), std::string::npos) << name;
}

TEST_F(UploadManagerTest, PipeSnapshotThroughTheEngineApi) {
    UPLOAD_PIPE_INFO_ARRAY out = {};
    EXPECT_EQ(kx_get_upload_pipe_info(nullptr), KX_ERR_BAD_PARAM);
    share("a.bin", 100, 1);
    DATA_PIPE* pipe = reader("p", 1);
    UPLOAD_PIPE_INFO info = {};
    info.connect_type = 3;
    snprintf(info.announced_ip, sizeof(info.announced_ip), "127.0.0.2");
    snprintf(info.connected_ip, sizeof(info.connected_ip), "127.0.0.3");
    info.tcp_port = 1080;
    info.udp_port = 3027;
    info.udt_port = 4000;
    info.download_speed = 11;
    info.upload_speed = 22;
    Script::get().infos[pipe] = info;
    on_engine([] {
        ulm_scheduler();
        return 0;
    });
    ASSERT_EQ(kx_get_upload_pipe_info(&out), SUCCESS);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pipes[0].connect_type, 3u);
    EXPECT_STREQ(out.pipes[0].announced_ip, "127.0.0.2");
    EXPECT_STREQ(out.pipes[0].connected_ip, "127.0.0.3");
    EXPECT_EQ(out.pipes[0].tcp_port, 1080);
    EXPECT_EQ(out.pipes[0].udp_port, 3027);
    EXPECT_EQ(out.pipes[0].udt_port, 4000);
    EXPECT_EQ(out.pipes[0].download_speed, 11u);
    EXPECT_EQ(out.pipes[0].upload_speed, 22u);
    EXPECT_EQ(out.pipes[0].upload_score, 20u);
}

// The BitTorrent data manager's side of block reads, scripted: reads are held, answered inside the
// call or refused; a cleared read frees its range and buffer as the data manager does.
struct BtReads {
    enum Mode { kLater, kNow, kRefuse };
    struct Held {
        BT_RANGE* range;
        u8* buffer;
        u32 length;
        int (*done)(void*, BT_RANGE*, u8*, int, u32);
        void* user;
    };
    Mode mode = kLater;
    std::vector<Held> held;
    u32 reads = 0;
    u32 clears = 0;
    static BtReads& get() {
        static BtReads r;
        return r;
    }
    static void fill(u8* buffer, const BT_RANGE* range, u32 length) {
        for (u32 i = 0; i < length; ++i) buffer[i] = static_cast<u8>((range->offset + i) % 251);
    }
    static int read(BT_DATA_MANAGER*, BT_RANGE* range, u8* buffer, u32 length,
                    int (*done)(void*, BT_RANGE*, u8*, int, u32), void* user) {
        BtReads& r = get();
        r.reads++;
        if (r.mode == kRefuse) return 15388;
        fill(buffer, range, length);
        if (r.mode == kNow) return done(user, range, buffer, SUCCESS, length);
        r.held.push_back(Held{range, buffer, length, done, user});
        return SUCCESS;
    }
    static int clear(BT_DATA_MANAGER*, void* user) {
        BtReads& r = get();
        r.clears++;
        for (auto it = r.held.begin(); it != r.held.end(); ++it) {
            if (it->user != user) continue;
            yb_free(it->range);
            yb_free(it->buffer);
            r.held.erase(it);
            break;
        }
        return SUCCESS;
    }
    // Answers the oldest held read.
    static void answer() {
        Held h = get().held.front();
        get().held.erase(get().held.begin());
        h.done(h.user, h.range, h.buffer, SUCCESS, h.length);
    }
};
const UFM_BT_READ_OPS kScriptedBtReads = {BtReads::read, BtReads::clear};

// What a BitTorrent pipe heard of its reads.
struct BtDone {
    int result;
    u32 length;
    std::string bytes;
};
std::vector<BtDone>& bt_done() {
    static std::vector<BtDone> log;
    return log;
}
void bt_read_finished(DATA_PIPE*, BT_UPLOAD_READ*, char* buffer, int result, u32 length) {
    bt_done().push_back(BtDone{result, length, std::string(buffer, length)});
}

// A BitTorrent pipe's block reads go through the BitTorrent module's upload table to the upload
// manager, only while the pipe is unchoked, one at a time, into the pipe's own buffer; a cancel and
// a close-all answer the pending one with 13513 at once and clear it at the data manager.
TEST_F(UploadManagerTest, BitTorrentBlockReads) {
    BtReads::get() = BtReads{};
    bt_done().clear();
    on_engine([] {
        ufm_register_bt_read_ops(&kScriptedBtReads);
        return 0;
    });
    DATA_PIPE* pipe = make("bt", UPLOAD_PIPE_BT);
    const std::vector<u8> info_hash = key(7);
    ASSERT_EQ(on_engine([&] { return bt_upload_add_pipe(info_hash.data(), pipe); }), SUCCESS);
    EXPECT_EQ(on_engine([&] { return upm_get_pipe_type(pipe); }), UPLOAD_PIPE_BT);

    BT_UPLOAD_READ read = {5ull * 1024 * 1024 * 1024 + 3, 100};  // past 4 GiB
    std::vector<char> buffer(100, 0);
    const auto start = [&] {
        return on_engine([&] {
            return bt_upload_read(reinterpret_cast<BT_DATA_MANAGER*>(&read), &read, buffer.data(), 100,
                                  bt_read_finished, pipe);
        });
    };
    const auto on = [](auto fn) { return on_engine([&] { return fn(); }); };
    EXPECT_EQ(start(), -1) << "choked";
    EXPECT_EQ(BtReads::get().reads, 0u);
    pass();
    ASSERT_TRUE(unchoked(pipe));

    std::string expected(100, 0);
    BT_RANGE range = {read.start, 100};
    BtReads::fill(reinterpret_cast<u8*>(&expected[0]), &range, 100);
    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(start(), UFM_ERR_READ_PENDING) << "one read at a time per pipe";
    ASSERT_EQ(BtReads::get().held.size(), 1u);
    EXPECT_EQ(BtReads::get().held[0].range->offset, read.start);
    EXPECT_EQ(BtReads::get().held[0].range->length, 100u);
    on([] {
        BtReads::answer();
        return 0;
    });
    ASSERT_EQ(bt_done().size(), 1u);
    EXPECT_EQ(bt_done()[0].result, SUCCESS);
    EXPECT_EQ(bt_done()[0].bytes, expected);

    BtReads::get().mode = BtReads::kNow;
    EXPECT_EQ(start(), SUCCESS);
    ASSERT_EQ(bt_done().size(), 2u) << "answered inside the call";
    EXPECT_EQ(bt_done()[1].bytes, expected);

    BtReads::get().mode = BtReads::kRefuse;
    EXPECT_EQ(start(), 15388);
    EXPECT_EQ(bt_done().size(), 2u) << "a refused read has no completion";

    BtReads::get().mode = BtReads::kLater;
    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(on_engine([&] { return bt_upload_cancel_read(pipe); }), SUCCESS);
    ASSERT_EQ(bt_done().size(), 3u) << "the cancel answers at once";
    EXPECT_EQ(bt_done()[2].result, ULM_ERR_READ_CANCELLED);
    EXPECT_EQ(bt_done()[2].length, 0u);
    EXPECT_TRUE(BtReads::get().held.empty());
    EXPECT_EQ(on_engine([&] { return bt_upload_cancel_read(pipe); }), ULM_ERR_NOTHING_TO_CANCEL);

    ASSERT_EQ(start(), SUCCESS);
    EXPECT_EQ(on_engine([] { return ulm_close_upload_pipes(nullptr); }), SUCCESS);
    ASSERT_EQ(bt_done().size(), 4u);
    EXPECT_EQ(bt_done()[3].result, ULM_ERR_READ_CANCELLED);
    EXPECT_EQ(start(), -1) << "the close-all forgot the pipe";
    // Five reads reached the data manager (one refused); two were cleared there.
    EXPECT_EQ(BtReads::get().reads, 5u);
    EXPECT_EQ(BtReads::get().clears, 2u);
    EXPECT_TRUE(BtReads::get().held.empty());
}

// The upload manager asks the resource centre whether it is online 1000 ms after its start and,
// while the answer is "offline", again every 600000 ms; once online it reports its list and asks
// no more. The peer hub is hubsim; every other report kind goes to a closed port.
class UploadRcTest : public UploadManagerTest {
protected:
    static void SetUpTestSuite() { sim_ = new HubSim(120, "--report"); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->ok());
        ASSERT_TRUE(sim_->clear());
        UploadManagerTest::SetUp();
    }
    std::string extra_settings() const override {
        std::string text = UploadManagerTest::extra_settings();
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            const u16 port = kind == REPORTER_KIND_PHUB ? sim_->port(kind) : closed_loopback_port();
            text += std::string("reporter_setting.") + kReporterHostKeys[kind] + "=127.0.0.1\n";
            text += std::string("reporter_setting.") + kReporterPortKeys[kind] + "=" + std::to_string(port) + "\n";
        }
        return text;
    }
    static size_t asked(u32 code) {
        size_t n = 0;
        for (JsonValue& r : sim_->records("request", REPORTER_KIND_PHUB)) n += json_int(r.get(), "command") == code;
        return n;
    }
    // Waits (bounded) until the peer-hub device holds no command.
    static bool phub_settles() {
        for (int i = 0; i < 2000; i++) {
            if (phub_idle()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The peer-hub device holds no command (the engine loop has run its timers after the clock moved).
    static bool phub_idle() {
        on_engine([] { return 0; });
        return on_engine([] {
                   const REPORTER_DEVICE* d = reporter_get_device(REPORTER_KIND_PHUB);
                   return d != nullptr && d->cur_cmd == nullptr && list_size(&d->cmd_queue) == 0 ? 1 : 0;
               }) == 1;
    }
    inline static HubSim* sim_ = nullptr;
};

TEST_F(UploadRcTest, AsksWhetherOnlineAfterOneSecondAndEveryTenMinutesWhileOffline) {
    ASSERT_TRUE(sim_->script(REPORTER_KIND_PHUB, R"([{"code":52,"result":1},{"code":52,"result":1},{"code":52,"value":2}])"));
    share("a.bin", 100, 1);  // not reported while the centre was never found online
    TestClock::advance(ULM_RC_ONLINE_FIRST_MS);
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_PHUB, 1));
    ASSERT_TRUE(phub_settles());
    EXPECT_EQ(asked(REPORTER_RC_ONLINE), 1u);
    EXPECT_EQ(asked(REPORTER_RC_LIST) + asked(REPORTER_RC_INSERT), 0u) << "nothing reported while offline";

    // Offline: asked again only after 600000 ms (real time passing meanwhile stays well under the 10-s margin).
    TestClock::advance(ULM_RC_ONLINE_RETRY_MS - 10000);
    EXPECT_TRUE(phub_idle());
    EXPECT_EQ(asked(REPORTER_RC_ONLINE), 1u);
    TestClock::advance(10000);
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_PHUB, 2));
    EXPECT_EQ(asked(REPORTER_RC_ONLINE), 2u);

    // Offline once more, then online: the list goes out once and the questions end.
    ASSERT_TRUE(phub_settles());
    TestClock::advance(ULM_RC_ONLINE_RETRY_MS);
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_PHUB, 4));  // 51 answered, then the list's 53s
    ASSERT_TRUE(phub_settles());
    EXPECT_EQ(asked(REPORTER_RC_ONLINE), 3u);
    EXPECT_GE(asked(REPORTER_RC_LIST), 1u);
    const size_t lists = asked(REPORTER_RC_LIST);
    TestClock::advance(ULM_RC_ONLINE_RETRY_MS);
    EXPECT_TRUE(phub_idle());
    share("b.bin", 200, 2);  // once reported, a new file goes out alone
    ASSERT_TRUE(sim_->wait("request", REPORTER_KIND_PHUB, static_cast<int>(3 + lists + 1)));
    ASSERT_TRUE(phub_settles());
    EXPECT_EQ(asked(REPORTER_RC_ONLINE), 3u) << "no question once online";
    EXPECT_EQ(asked(REPORTER_RC_LIST), lists);
    EXPECT_EQ(asked(REPORTER_RC_INSERT), 1u);
}

}  // namespace
