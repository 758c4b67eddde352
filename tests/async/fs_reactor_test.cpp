// test-labels: unit concurrency
// The file-system reactor driven directly: the test thread plays the engine thread on temporary
// files, with embedder slots holding a thread busy or failing a call.
#include "async/fs_reactor.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/async_errors.h"
#include "async/op_handlers.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/queue.h"
#include "tests/async/reactor_driver.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::TempDir;

namespace {

// One file operation together with everything its message points at. The message holds raw
// pointers to open or rw, and those point into path or buffer, so a FileOp must stay at one
// address, with path and buffer unchanged, from registration until it completes.
struct FileOp {
    MSG msg{};
    MSG_FILE_OPEN_PARAM open{};
    MSG_FILE_RW_PARAM rw{};
    std::string path;
    std::vector<u8> buffer;
    bool finished = false;
};

// Slots that hold the calling reactor thread until the test lets it go.
std::atomic<bool> g_hold{false};
// Raised before the wait begins, so a nonzero count tells the test that a reactor thread is inside
// a held slot and that anything registered now queues behind it.
std::atomic<int> g_held_calls{0};
void wait_while_held() {
    ++g_held_calls;
    while (g_hold.load()) usleep(1000);
}
// Returns 0 or an errno value. A short write is no failure: the caller learns of it only through
// out_written.
int held_pwrite(u32 fd, const void* data, u32 length, u64 offset, u32* out_written) {
    wait_while_held();
    ssize_t n = pwrite(static_cast<int>(fd), data, length, static_cast<off_t>(offset));
    *out_written = n > 0 ? static_cast<u32>(n) : 0;
    return n < 0 ? errno : 0;
}
int held_set_length(u32 fd, u64 new_length, u64* in_out_length) {
    wait_while_held();
    if (ftruncate(static_cast<int>(fd), static_cast<off_t>(new_length)) != 0) return errno;
    *in_out_length = new_length;
    return 0;
}
int refused_open(const char*, int, u32* out_fd) {
    *out_fd = 0;
    return EACCES;
}

class FsReactorTest : public ::testing::Test {
protected:
    // The allocators are set up before the reactor starts, and the hold flags are cleared because
    // they are globals that outlive each test.
    void SetUp() override {
        list_alloctor_init();
        queue_alloctor_init();
        g_hold = false;
        g_held_calls = 0;
        // Counted before the reactor starts, so descriptors that it opens for itself and does not
        // close also show up as a leak in TearDown.
        fds_before_ = kxm_test::open_descriptor_count();
        ASSERT_EQ(init_fs_reactor(&normal_end_, &slow_end_, &hash_end_), SUCCESS);
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT may have left the flag set, and a thread in
        // wait_while_held does not leave until it is cleared.
        g_hold = false;
        EXPECT_EQ(uninit_fs_reactor(), SUCCESS);
        // Neither skipped id is a descriptor to close: 0 is what open_op starts with, and
        // 0xFFFFFFFF marks a failed open or a descriptor already closed.
        for (auto& op : ops_)
            if (op->msg.info.device_id != 0xFFFFFFFFu && op->msg.info.device_id != 0) close(static_cast<int>(op->msg.info.device_id));
        EXPECT_EQ(kxm_test::open_descriptor_count(), fds_before_) << "descriptor leak";
    }

    // Only prepares the message; nothing runs until it is registered. A wanted size of 0 makes a
    // plain open, any other value a sized one. The path length leaves out the terminating zero.
    FileOp* open_op(const std::string& name, u64 wanted) {
        ops_.push_back(std::make_unique<FileOp>());
        FileOp* o = ops_.back().get();
        o->path = dir_.file(name);
        o->open = {const_cast<char*>(o->path.c_str()), static_cast<u32>(o->path.size()), 1, wanted, 0};
        o->msg.info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, 0, &o->open, nullptr};
        return o;
    }
    // The buffer starts zero-filled and rw keeps a raw pointer to its storage, so a test that
    // assigns a new vector must set rw.buffer again.
    FileOp* rw_op(u32 fd, u16 op, u32 length, u64 offset) {
        ops_.push_back(std::make_unique<FileOp>());
        FileOp* o = ops_.back().get();
        o->buffer.assign(length, 0);
        o->rw = {o->buffer.data(), length, offset, 0, nullptr, 0};
        o->msg.info = {fd, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, op, 0, &o->rw, nullptr};
        return o;
    }
    // Takes completions until o is among them. Other operations that finish meanwhile are marked
    // too, so waiting for the last of several is enough to check them all.
    bool wait_finished(FileOp* o, int timeout_ms = 5000) {
        auto on_message = [](MSG* m) {
            EXPECT_EQ(m->hold_count, 0);
            // Steps back from the embedded msg to the FileOp around it, so only messages that live
            // inside a FileOp may be registered in these tests.
            FileOp* done = reinterpret_cast<FileOp*>(reinterpret_cast<char*>(m) - offsetof(FileOp, msg));
            EXPECT_FALSE(done->finished);
            done->finished = true;
        };
        return kxm_test::drain_completions(get_complete_fs_msg, {normal_end_, slow_end_, hash_end_}, on_message,
                                           [o] { return o->finished; }, timeout_ms);
    }
    // True means the operation was accepted and came back, not that it succeeded; msg.result tells
    // that.
    bool run(FileOp* o) { return register_fs_event(&o->msg) == SUCCESS && wait_finished(o); }
    // A missing file gives ~0, which keeps it apart from an existing empty file, whose size is 0.
    u64 size_of(const std::string& path) {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : ~0ull;
    }

    TempDir dir_;
    u32 normal_end_ = 0, slow_end_ = 0, hash_end_ = 0;
    int fds_before_ = 0;
    // Owns every operation until the fixture is destroyed, after TearDown has shut the reactor
    // down. The unique_ptr keeps each address fixed while the vector grows.
    std::vector<std::unique_ptr<FileOp>> ops_;
};

}  // namespace

// The 6 GiB row needs 64-bit sizes: cut to 32 bits it would come out as 2 GiB. In the last row
// size_after 0 means the file exists but is empty, as a missing one would read ~0.
TEST_F(FsReactorTest, OpensOnBothThreads) {
    struct Row {
        u64 wanted;
        int result;
        u64 size_after;
        const char* why;
    } rows[] = {
        {0, 0, 0, "a plain open of a missing file creates it on the normal thread"},
        {6ull << 30, 0, 6ull << 30, "a sized open on the slow thread: 6 GiB, sparse"},
        {1ull << 60, ERR_DISK_FULL, 0, "more than the free space"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        FileOp* o = open_op("open" + std::to_string(index++), row.wanted);
        EXPECT_EQ(is_a_pending_op(&o->msg), row.wanted != 0 ? 1 : 0);
        ASSERT_TRUE(run(o));
        EXPECT_EQ(o->msg.result, row.result);
        EXPECT_EQ(o->msg.info.device_id != 0xFFFFFFFFu, row.result == 0);
        EXPECT_EQ(size_of(o->path), row.size_after);
    }
}

// A link in a download file's place is not opened: what it names is never written.
TEST_F(FsReactorTest, ALinkInTheFilesPlaceIsNotOpened) {
    ASSERT_TRUE(kxm_test::write_file(dir_.file("elsewhere"), "keep"));
    ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), dir_.file("movie.mkv.qd").c_str()), 0);
    // A creating open that followed this link would make the file "missing", which the last check
    // looks for.
    ASSERT_EQ(symlink(dir_.file("missing").c_str(), dir_.file("dangling.qd").c_str()), 0);
    for (const char* name : {"movie.mkv.qd", "dangling.qd"}) {
        SCOPED_TRACE(name);
        FileOp* o = open_op(name, 0);
        ASSERT_TRUE(run(o));
        EXPECT_EQ(o->msg.result, ELOOP);
        EXPECT_EQ(o->msg.info.device_id, 0xFFFFFFFFu);
    }
    EXPECT_EQ(kxm_test::read_file_text(dir_.file("elsewhere")), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing"))) << "nothing made through a dangling link";
}

// All three operations are queued before any wait. A read that overtook the write would find an
// empty file, and a close that overtook either would leave it a dead descriptor.
TEST_F(FsReactorTest, ReadWriteAndCloseInArrivalOrder) {
    FileOp* o = open_op("data", 0);
    ASSERT_TRUE(run(o));
    u32 fd = o->msg.info.device_id;
    FileOp* w = rw_op(fd, MSG_OP_FILE_WRITE, 40 * 1024, 0);
    w->buffer = kxm_test::random_bytes(40 * 1024, 9);
    w->rw.buffer = w->buffer.data();
    // Asks for bytes 30 KiB to 46 KiB of a 40 KiB file, so just 10 KiB can be delivered.
    FileOp* r = rw_op(fd, MSG_OP_FILE_READ, 16 * 1024, 30 * 1024);
    FileOp* c = rw_op(fd, MSG_OP_FILE_CLOSE, 0, 0);
    c->msg.info.parameter = nullptr;
    ASSERT_EQ(register_fs_event(&w->msg), SUCCESS);
    ASSERT_EQ(register_fs_event(&r->msg), SUCCESS);
    ASSERT_EQ(register_fs_event(&c->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(c));
    ASSERT_TRUE(w->finished && r->finished);
    EXPECT_EQ(w->msg.result, 0);
    EXPECT_EQ(r->msg.result, FS_ERR_END_OF_FILE) << "16 KiB from 10 KiB before the end";
    EXPECT_EQ(r->rw.bytes_done, 10u * 1024);
    EXPECT_TRUE(std::equal(r->buffer.begin(), r->buffer.begin() + 10 * 1024, w->buffer.begin() + 30 * 1024));
    EXPECT_EQ(c->msg.result, 0);
    o->msg.info.device_id = 0xFFFFFFFFu;  // closed by the reactor
}

// The first write keeps the thread busy so that the second is still queued when it is withdrawn.
// The withdrawal changes the state reported, not the work: all 4 bytes still reach the file at
// offset 4.
TEST_F(FsReactorTest, WithdrawnWriteIsStillWrittenAndReportsTheWithdrawal) {
    FileOp* o = open_op("late", 0);
    ASSERT_TRUE(run(o));
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_PWRITE, held_pwrite);
    g_hold = true;
    FileOp* busy = rw_op(o->msg.info.device_id, MSG_OP_FILE_WRITE, 4, 0);
    FileOp* late = rw_op(o->msg.info.device_id, MSG_OP_FILE_WRITE, 4, 4);
    memcpy(busy->buffer.data(), "busy", 4);
    memcpy(late->buffer.data(), "late", 4);
    ASSERT_EQ(register_fs_event(&busy->msg), SUCCESS);
    ASSERT_EQ(register_fs_event(&late->msg), SUCCESS);
    while (g_held_calls.load() == 0) usleep(1000);
    ASSERT_EQ(unregister_fs(&late->msg, MSG_STATE_TIMED_OUT), SUCCESS);
    // The refused second withdrawal must not replace the first reason, so the state checked below
    // is still the timeout.
    EXPECT_EQ(unregister_fs(&late->msg, MSG_STATE_CANCELLED), REACTOR_ERR_BAD_STATE) << "withdrawn already";
    g_hold = false;
    ASSERT_TRUE(wait_finished(late));
    EXPECT_EQ(late->msg.state.load() & MSG_STATE_MASK, MSG_STATE_TIMED_OUT);
    EXPECT_EQ(late->rw.bytes_done, 4u);
    EXPECT_EQ(kxm_test::read_file_bytes(o->path), (std::vector<u8>{'b', 'u', 's', 'y', 'l', 'a', 't', 'e'}));
}

// Unlike a queued write, a queued sized open is dropped when withdrawn.
TEST_F(FsReactorTest, WithdrawnQueuedSizedOpenComesBackAtOnceAndIsNeverOpened) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_SET_LENGTH, held_set_length);
    g_hold = true;
    FileOp* first = open_op("first", 1 << 20);
    FileOp* second = open_op("second", 1 << 20);
    ASSERT_EQ(register_fs_event(&first->msg), SUCCESS);
    while (g_held_calls.load() == 0) usleep(1000);  // the slow thread is busy sizing the first
    ASSERT_EQ(register_fs_event(&second->msg), SUCCESS);
    ASSERT_EQ(unregister_fs(&second->msg, MSG_STATE_CANCELLED), SUCCESS);
    // The hold is still on here, so the slow thread cannot have handed this one back; the short
    // timeout makes a wait for it fail.
    ASSERT_TRUE(wait_finished(second, 100)) << "handed back without the slow thread";
    EXPECT_EQ(second->msg.state.load() & MSG_STATE_MASK, MSG_STATE_CANCELLED);
    g_hold = false;
    ASSERT_TRUE(wait_finished(first));
    EXPECT_EQ(first->msg.result, 0);
    EXPECT_EQ(size_of(first->path), 1u << 20);
    EXPECT_EQ(size_of(second->path), ~0ull) << "never opened";
    EXPECT_EQ(unregister_fs(&second->msg, MSG_STATE_CANCELLED), REACTOR_ERR_BAD_STATE);
}

// The plain and the sized open take different threads, and both must hand on the slot's errno
// value unchanged and leave no descriptor.
TEST_F(FsReactorTest, EmbedderFailuresArePassedOn) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_OPEN, refused_open);
    FileOp* plain = open_op("refused", 0);
    FileOp* sized = open_op("refused-sized", 4096);
    ASSERT_TRUE(run(plain));
    ASSERT_TRUE(run(sized));
    EXPECT_EQ(plain->msg.result, EACCES);
    EXPECT_EQ(sized->msg.result, EACCES);
    EXPECT_EQ(plain->msg.info.device_id, 0xFFFFFFFFu);
    EXPECT_EQ(sized->msg.info.device_id, 0xFFFFFFFFu);
}
