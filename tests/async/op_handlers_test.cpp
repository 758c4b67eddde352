// test-labels: unit integration
// The operation handlers called directly on 127.0.0.1 sockets and temporary files, without a
// reactor thread: each call is one attempt as a reactor would make it.
#include "async/op_handlers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async/async_errors.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/net_info.h"
#include "platform/sha1.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::TempDir;

namespace {

// Fields not set here stay zero or null, including `user`, which direct handler calls do not need.
MSG_INFO info_for(u32 device, u16 device_type, u16 op, void* parameter) {
    MSG_INFO info{};
    info.device_id = device;
    info.reserved = MSG_RESERVED_VALUE;
    info.device_type = device_type;
    info.operation_type = op;
    info.parameter = parameter;
    return info;
}

// False on a timeout or a poll failure. Poll also reports hang-ups and errors that were not asked
// for, so true means that something happened on the descriptor, not necessarily that data is
// there.
bool wait_for(int fd, short events, int timeout_ms = 5000) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

class HandlerTest : public ::testing::Test {
protected:
    // Derived fixtures must call this before they open anything and call the base teardown after
    // closing everything; otherwise their own descriptors would count as leaks.
    void SetUp() override { fds_before_ = kxm_test::open_descriptor_count(); }
    void TearDown() override { EXPECT_EQ(kxm_test::open_descriptor_count(), fds_before_) << "descriptor leak"; }
    int fds_before_ = 0;
};

class StreamTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        ASSERT_TRUE(kxm_test::tcp_loopback_pair(&client_, &server_));
    }
    void TearDown() override {
        // A side that was closed during the test is marked -1 and skipped.
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
        HandlerTest::TearDown();
    }
    void peer_writes(u32 bytes) {
        std::vector<u8> data(bytes, 'x');
        ASSERT_EQ(write(server_, data.data(), data.size()), static_cast<ssize_t>(bytes));
        // The handlers make a single attempt, so the data has to be visible on the client side
        // before the test calls one.
        wait_for(client_, POLLIN);
    }
    void peer_closes() {
        close(server_);
        // Keeps TearDown from closing the same number again, which by then could belong to another
        // descriptor.
        server_ = -1;
        wait_for(client_, POLLIN);
    }
    void peer_resets() {
        // Linger switched on with a time of 0 makes close send a reset instead of an orderly end,
        // so the client's next read fails with ECONNRESET.
        linger hard = {1, 0};
        setsockopt(server_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer_closes();
    }
    int client_ = -1, server_ = -1;
};

}  // namespace

// Each row is one receive attempt. With 400 of 1000 bytes waiting, a full receive stores 400, then
// finds nothing more and answers would-block with done 0, while a one-shot receive ends there with
// success. A closed peer or a system error also sets done to 1, because a retry could not help,
// and the bytes read before it still count.
TEST_F(StreamTest, ReceiveFinishesByModeAndReportsWhatArrived) {
    enum Peer { OPEN, CLOSED, RESET };
    struct Row {
        u32 waiting;
        Peer peer;
        u32 length, one_shot, already;
        int rc, done;
        u32 bytes_done;
        const char* why;
    } rows[] = {
        {1000, OPEN, 1000, 0, 0, 0, 1, 1000, "all bytes waiting: finished at once"},
        {400, OPEN, 1000, 0, 0, YB_WOULD_BLOCK, 0, 400, "part waiting: keeps the part, waits for the rest"},
        {400, OPEN, 1000, 1, 0, 0, 1, 400, "one-shot finishes after the first bytes"},
        {0, OPEN, 1000, 1, 0, YB_WOULD_BLOCK, 0, 0, "one-shot with nothing waiting waits"},
        {400, CLOSED, 1000, 0, 0, ERR_PEER_CLOSED, 1, 400, "peer close: bytes so far with peer closed"},
        {0, CLOSED, 1000, 1, 0, ERR_PEER_CLOSED, 1, 0, "peer close with nothing read"},
        {0, RESET, 1000, 0, 0, ECONNRESET, 1, 0, "reset: the system error"},
        {5, OPEN, 1000, 0, 1000, 0, 1, 1000, "already complete: nothing is read"},
        {5, OPEN, 1000, 1, 3, 0, 1, 3, "one-shot that already moved bytes is complete"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Every row needs a fresh socket pair, so the fixture is cycled by hand. The calls stay
        // balanced with the framework's own, and the descriptor check runs after each row as well.
        TearDown();
        SetUp();
        if (row.waiting > 0) peer_writes(row.waiting);
        if (row.peer == CLOSED) peer_closes();
        if (row.peer == RESET) peer_resets();
        std::vector<u8> buffer(row.length);
        // `already` presets the progress, as if earlier attempts had moved that many bytes. With
        // 1000 of 1000 preset, the 5 waiting bytes must not be touched.
        MSG_STREAM_PARAM p = {buffer.data(), row.length, row.already, row.one_shot};
        MSG_INFO info = info_for(static_cast<u32>(client_), MSG_DEVICE_TCP, MSG_OP_RECV, &p);
        // Starts at 1, so rows that have to wait pass only if the handler clears it.
        int done = 1;
        EXPECT_EQ(op_recv_handler(&info, &done), row.rc);
        EXPECT_EQ(done, row.done);
        EXPECT_EQ(p.bytes_done, row.bytes_done);
    }
}

// The record carries the progress between calls: the first attempt stores 600 bytes, and the
// second puts the other 400 behind them.
TEST_F(StreamTest, FullReceiveContinuesWhereItStopped) {
    std::vector<u8> buffer(1000);
    MSG_STREAM_PARAM p = {buffer.data(), 1000, 0, 0};
    MSG_INFO info = info_for(static_cast<u32>(client_), MSG_DEVICE_TCP, MSG_OP_RECV, &p);
    int done = 1;
    peer_writes(600);
    EXPECT_EQ(op_recv_handler(&info, &done), YB_WOULD_BLOCK);
    peer_writes(400);
    // Reset so that the 1 checked below has to come from this second attempt.
    done = 0;
    EXPECT_EQ(op_recv_handler(&info, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(p.bytes_done, 1000u);
}

TEST_F(StreamTest, SendThatFillsTheSocketWaitsThenFinishes) {
    int small = 4096;
    // A small send buffer makes sure that 1 MiB cannot go out in one attempt while nobody reads.
    setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<u8> data = kxm_test::random_bytes(1 << 20, 7);
    MSG_STREAM_PARAM p = {data.data(), static_cast<u32>(data.size()), 0, 0};
    MSG_INFO info = info_for(static_cast<u32>(client_), MSG_DEVICE_TCP, MSG_OP_SEND, &p);
    int done = 1;
    ASSERT_EQ(op_send_handler(&info, &done), YB_WOULD_BLOCK);
    EXPECT_EQ(done, 0);
    EXPECT_GT(p.bytes_done, 0u);
    EXPECT_LT(p.bytes_done, data.size());

    std::vector<u8> got;
    std::vector<u8> chunk(65536);
    // Alternates between retrying the send and draining the peer, since each needs the other to go
    // on. The round limit turns a stalled transfer into a failed check instead of an endless loop.
    for (int round = 0; got.size() < data.size() && round < 10000; ++round) {
        if (done == 0) op_send_handler(&info, &done);  // a retry that still blocks just answers -2 again
        // Nothing has arrived within 10 ms, so go back and give the send another try rather than
        // block in read.
        if (!wait_for(server_, POLLIN, 10)) continue;
        ssize_t n = read(server_, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(done, 1);
    // Comparing the contents also catches a retry that repeats or skips bytes at the point where
    // the last attempt stopped.
    EXPECT_EQ(got, data);
}

TEST_F(StreamTest, OneShotSendAndTrafficCounters) {
    // The counters cover the whole process, so the test compares differences and not totals.
    u32 received_before = 0, sent_before = 0;
    get_network_flow(&received_before, &sent_before);
    u8 three[3] = {1, 2, 3};
    MSG_STREAM_PARAM p = {three, 3, 0, 1};
    MSG_INFO info = info_for(static_cast<u32>(client_), MSG_DEVICE_TCP, MSG_OP_SEND, &p);
    int done = 1;
    EXPECT_EQ(op_send_handler(&info, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(p.bytes_done, 3u);

    int a = -1, b = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_DGRAM, 0, &a), SUCCESS);
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_DGRAM, 0, &b), SUCCESS);
    // Port 0 lets the system choose a free one; `bound` then learns which it was and serves as the
    // destination.
    SOCKET_ADDRESS any = kxm_test::loopback_address(0), bound;
    ASSERT_EQ(yb_socket_bind(b, &any), SUCCESS);
    ASSERT_EQ(yb_getsockname(b, &bound), SUCCESS);
    u8 five[5] = {1, 2, 3, 4, 5};
    u8 in[16];
    MSG_DATAGRAM_PARAM out_p = {five, 5, 0, bound};
    MSG_DATAGRAM_PARAM in_p = {in, sizeof in, 0, {}};
    MSG_INFO out_info = info_for(static_cast<u32>(a), MSG_DEVICE_UDP, MSG_OP_SENDTO, &out_p);
    MSG_INFO in_info = info_for(static_cast<u32>(b), MSG_DEVICE_UDP, MSG_OP_RECVFROM, &in_p);
    done = 1;
    EXPECT_EQ(op_recvfrom_handler(&in_info, &done), YB_WOULD_BLOCK) << "nothing there yet";
    EXPECT_EQ(done, 0);
    EXPECT_EQ(op_sendto_handler(&out_info, &done), SUCCESS);
    ASSERT_TRUE(wait_for(b, POLLIN));
    EXPECT_EQ(op_recvfrom_handler(&in_info, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    // One datagram finishes the receive: 5 bytes arrive and the 16-byte buffer is not filled up.
    EXPECT_EQ(in_p.bytes_done, 5u);
    EXPECT_EQ(in_p.peer.address, htonl(INADDR_LOOPBACK));

    // Sent counts the UDP send too: 3 TCP + 5 UDP sent, 5 UDP received.
    u32 received = 0, sent = 0;
    get_network_flow(&received, &sent);
    EXPECT_EQ(received - received_before, 5u);
    EXPECT_EQ(sent - sent_before, 8u);
    // Both outputs are optional.
    EXPECT_EQ(get_network_flow(nullptr, nullptr), SUCCESS);
    close(a);
    close(b);
}

TEST_F(HandlerTest, ConnectRefusedGivesThePendingError) {
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    SOCKET_ADDRESS to = kxm_test::loopback_address(kxm_test::closed_loopback_port());
    MSG_INFO info = info_for(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_CONNECT, &to);
    int done = 1;
    int rc = op_conn_handler(&info, &done);
    // A non-blocking connect may fail at once or first answer that it is in progress. In the
    // second case the socket turns ready when the attempt is over, and calling the handler again
    // collects the error.
    if (rc == YB_WOULD_BLOCK) {
        EXPECT_EQ(done, 0);
        ASSERT_TRUE(wait_for(fd, POLLOUT));
        rc = op_conn_handler(&info, &done);
    }
    EXPECT_EQ(rc, ECONNREFUSED);
    EXPECT_EQ(done, 1);
    close(fd);
}

// Connects through the proxy of yb_set_proxy with a proxy-connect message and lets the handler
// finish as a reactor would.
int proxy_connect(int fd, u16 proxy_port) {
    // The message carries no parameter; the destination comes from this process-wide setting, so
    // it has to be in place before the first attempt.
    yb_set_proxy(htonl(INADDR_LOOPBACK), proxy_port);
    MSG m{};
    m.info = info_for(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_PROXY_CONNECT, nullptr);
    int done = 1;
    int rc = handle_msg(&m, &done);
    if (rc == YB_WOULD_BLOCK) {
        EXPECT_EQ(done, 0);
        EXPECT_TRUE(wait_for(fd, POLLOUT));
        rc = handle_msg(&m, &done);
    }
    EXPECT_EQ(done, 1);
    yb_set_proxy(0, 80);  // back to the unset proxy
    return rc;
}

TEST_F(HandlerTest, ProxyConnectGoesToTheConfiguredProxy) {
    kxm_test::LoopbackListener proxy;
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    EXPECT_EQ(proxy_connect(fd, proxy.port()), SUCCESS);
    // A connection waiting at the listener proves where the connect went, which the success code
    // alone would not.
    ASSERT_TRUE(wait_for(proxy.fd(), POLLIN));
    int accepted = proxy.accept_one();
    // Not an ASSERT, so that `fd` is still closed below if accepting fails.
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) close(accepted);
    close(fd);

    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    // Nobody listens on this port, so the proxy's refusal has to come back as the result of the
    // operation.
    EXPECT_EQ(proxy_connect(fd, kxm_test::closed_loopback_port()), ECONNREFUSED);
    close(fd);
}

// The close happens on another thread, so the test cannot look at the descriptor right away. It
// watches the other end of a pipe instead: once the last write end is closed, the reader is woken
// and reads 0 bytes.
TEST_F(HandlerTest, AsynchronousCloseClosesOnItsOwnThread) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(op_asyn_close_file(static_cast<u32>(ends[1])), SUCCESS);
    // The reader sees the end of the pipe once the write end is gone.
    ASSERT_TRUE(wait_for(ends[0], POLLIN));
    char byte;
    EXPECT_EQ(read(ends[0], &byte, 1), 0);
    close(ends[0]);
    EXPECT_EQ(op_asyn_close_file(0xFFFFFFFFu), SUCCESS);  // a bad descriptor fails on the thread, silently
}

TEST_F(HandlerTest, AcceptWaitsThenTakesTheConnection) {
    kxm_test::LoopbackListener listener;
    MSG_ACCEPT_PARAM p = {};
    MSG_INFO info = info_for(static_cast<u32>(listener.fd()), MSG_DEVICE_TCP, MSG_OP_ACCEPT, &p);
    int done = 1;
    EXPECT_EQ(op_accept_handler(&info, &done), YB_WOULD_BLOCK);
    EXPECT_EQ(done, 0);
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    SOCKET_ADDRESS to = kxm_test::loopback_address(listener.port());
    // The result is not checked, because a non-blocking connect may still be in progress; the
    // listener becoming readable is the proof.
    yb_connect(fd, &to);
    ASSERT_TRUE(wait_for(listener.fd(), POLLIN));
    EXPECT_EQ(op_accept_handler(&info, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(p.peer.address, htonl(INADDR_LOOPBACK));
    EXPECT_GT(static_cast<int>(p.accepted_socket), 0);
    // The accepted socket now belongs to whoever posted the accept, so the test closes it.
    close(static_cast<int>(p.accepted_socket));
    close(fd);
}

// `done` starts at 7, a value no handler sets, so the rows can tell "left alone" from "set to 0 or
// 1". The lookup row reports success and done although it has no parameter, because nothing is
// looked up here.
TEST(HandleMsg, DispatchesByOperationCode) {
    struct Row {
        u16 op;
        int rc, done;
        const char* why;
    } rows[] = {
        {MSG_OP_NONE, 0, 7, "a timer has no operation: done untouched"},
        {MSG_OP_LOOKUP, 0, 1, "lookups are served elsewhere"},
        {1024, ASYN_ERR_BAD_OPERATION, 7, "code 0 with a device bit has no slot"},
        {1024 | 14, ASYN_ERR_BAD_OPERATION, 7, "code above 13"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        MSG m{};
        m.info = info_for(0, 0, row.op, nullptr);
        int done = 7;
        EXPECT_EQ(handle_msg(&m, &done), row.rc);
        EXPECT_EQ(done, row.done);
    }
}

// File handlers.

namespace {

// Globals, because the replacement functions are installed as plain function pointers and carry no
// context of their own.
std::atomic<int> g_length_calls{0};
std::atomic<u64> g_length_step{0};  // 0: grow at once; else grow by this much per call
std::atomic<int> g_length_error{0};
// Stands in for the embedder's resize call. It reads the current length through `in_out_length`
// and writes back the length reached, which may be short of the target.
int stepped_set_length(u32 fd, u64 new_length, u64* in_out_length) {
    ++g_length_calls;
    // Fails before the file is touched, but after the call has been counted.
    if (g_length_error != 0) return g_length_error;
    // With a step of 1 MiB and a target of 4 MiB the length goes 1, 2, 3, 4 MiB; the minimum keeps
    // the last step from overshooting.
    u64 next = g_length_step == 0 ? new_length : std::min<u64>(new_length, *in_out_length + g_length_step);
    if (ftruncate(static_cast<int>(fd), static_cast<off_t>(next)) != 0) return errno;
    *in_out_length = next;
    return 0;
}

std::atomic<int> g_write_mode{0};  // 0: one byte per call; 1: nothing written; 2: ENOSPC
int trickle_pwrite(u32 fd, const void* data, u32 length, u64 offset, u32* out_written) {
    *out_written = 0;
    if (g_write_mode == 2) return ENOSPC;
    // Success with nothing written is the awkward case: a caller that simply continues would loop
    // forever.
    if (g_write_mode == 1 || length == 0) return 0;
    // Writes a single byte however many were asked for, so the caller has to advance both its data
    // and its offset.
    ssize_t n = pwrite(static_cast<int>(fd), data, 1, static_cast<off_t>(offset));
    if (n < 0) return errno;
    *out_written = static_cast<u32>(n);
    return 0;
}

class FileHandlerTest : public HandlerTest {
protected:
    // The settings are global and survive from one test to the next, so each test starts from the
    // defaults.
    void SetUp() override {
        HandlerTest::SetUp();
        g_length_calls = 0;
        g_length_step = 0;
        g_length_error = 0;
    }
    // Runs an open as the file reactor does: first attempt, then retries while not done.
    int open_file(const std::string& path, u64 wanted, MSG_INFO* info, MSG_FILE_OPEN_PARAM* p, int* attempts) {
        *p = {const_cast<char*>(path.c_str()), static_cast<u32>(path.size()), 1, wanted, 0};
        *info = info_for(0, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, p);
        int done = 1, rc = 0;
        *attempts = 0;
        // The same info and record are passed to every attempt, since they hold the descriptor and
        // the size reached so far. The limit of 100 stops a handler that never reports an end.
        do {
            rc = op_open_handler(info, &done);
            ++*attempts;
        } while (done == 0 && *attempts < 100);
        return rc;
    }
    u64 size_of(const std::string& path) {
        struct stat st = {};
        // A missing file gives ~0, which no expected size equals, so it cannot be mistaken for an
        // empty file.
        return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : ~0ull;
    }
    void close_info(MSG_INFO* info) {
        int done = 1;
        EXPECT_EQ(op_close_handler(info, &done), SUCCESS);
    }
    TempDir dir_;
};

}  // namespace

TEST_F(FileHandlerTest, OpenSizesTheFileOrRefuses) {
    const u64 huge = 1ull << 60;  // more than any disk has free
    // `enlarges` is the number of calls to the resize function. It is 0 in the rows that end in
    // ERR_DISK_FULL, because the free space is checked before any growth. The refused new file
    // still exists afterwards with size 0, since it is created before that check.
    struct Row {
        u64 existing;  // ~0: no file
        u64 wanted;
        int rc;
        bool open;
        u64 size_after;
        int enlarges;
        const char* why;
    } rows[] = {
        {~0ull, 0, 0, true, 0, 0, "wanted 0 creates a missing file, no sizing"},
        {~0ull, 5ull << 30, 0, true, 5ull << 30, 1, "a 5 GiB sparse file: offsets past 4 GiB"},
        {4096, 4096, 0, true, 4096, 0, "already the wanted size: not enlarged"},
        {8192, 4096, FS_ERR_FILE_TOO_LARGE, false, 8192, 0, "larger than wanted: closed, not cut"},
        {~0ull, huge, ERR_DISK_FULL, false, 0, 0, "growth beyond the free space"},
        {100, 100 + huge, ERR_DISK_FULL, false, 100, 0, "growth of an existing file beyond the free space"},
    };
    ScopedEmbedder embedder;
    // The step stays 0 in this test, so one call reaches the full size.
    embedder.fill(CI_FILE_SET_LENGTH, stepped_set_length);
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        g_length_calls = 0;
        std::string path = dir_.file("f" + std::to_string(index++));
        if (row.existing != ~0ull) {
            ASSERT_TRUE(kxm_test::write_file(path, std::vector<u8>{}));
            // Sets the starting size without writing any data.
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(row.existing)), 0);
        }
        MSG_INFO info;
        MSG_FILE_OPEN_PARAM p;
        int attempts = 0;
        EXPECT_EQ(open_file(path, row.wanted, &info, &p, &attempts), row.rc);
        // A refused open must leave 0xFFFFFFFF in the info and not the number of a descriptor it
        // has already closed.
        EXPECT_EQ(info.device_id != 0xFFFFFFFFu, row.open);
        EXPECT_EQ(size_of(path), row.size_after);
        EXPECT_EQ(g_length_calls.load(), row.enlarges);
        if (row.open) close_info(&info);
    }
}

TEST_F(FileHandlerTest, ShortGrowthIsRetriedUntilTheWantedSize) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_SET_LENGTH, stepped_set_length);
    // Growing by 1 MiB per call, a 4 MiB file takes exactly 4 attempts; the first three leave done
    // at 0.
    g_length_step = 1 << 20;
    std::string path = dir_.file("grow");
    MSG_INFO info;
    MSG_FILE_OPEN_PARAM p;
    int attempts = 0;
    EXPECT_EQ(open_file(path, 4 << 20, &info, &p, &attempts), SUCCESS);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(p.current_size, 4u << 20);
    EXPECT_EQ(size_of(path), 4u << 20);
    close_info(&info);
}

TEST_F(FileHandlerTest, FailingGrowthIsReportedAndClosesTheFile) {
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_SET_LENGTH, stepped_set_length);
    g_length_error = EFBIG;
    std::string path = dir_.file("nogrow");
    MSG_INFO info;
    MSG_FILE_OPEN_PARAM p;
    int attempts = 0;
    EXPECT_EQ(open_file(path, 1 << 20, &info, &p, &attempts), EFBIG);
    // An error ends the open at once; only growth that falls short is retried.
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(info.device_id, 0xFFFFFFFFu) << "the fixture's descriptor count shows it was closed";
}

TEST_F(FileHandlerTest, OpenOfAMissingFolderFails) {
    MSG_INFO info;
    MSG_FILE_OPEN_PARAM p;
    int attempts = 0;
    EXPECT_EQ(open_file(dir_.file("no/such/file"), 0, &info, &p, &attempts), ENOENT);
    // The info went in with device 0, so the handler itself must have written this value.
    EXPECT_EQ(info.device_id, 0xFFFFFFFFu);
}

TEST_F(FileHandlerTest, ReadAndWriteAtOffsets) {
    std::vector<u8> content = kxm_test::random_bytes(40 * 1024, 3);
    std::string path = dir_.file("rw");
    ASSERT_TRUE(kxm_test::write_file(path, content));
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(path.c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);

    std::vector<u8> buffer(16 * 1024);
    // 16 KiB from offset 30 KiB of a 40 KiB file: only 10 KiB are left to read.
    MSG_FILE_RW_PARAM r = {buffer.data(), 16 * 1024, 30 * 1024, 0, nullptr, 0};
    MSG_INFO info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_READ, &r);
    int done = 0;
    EXPECT_EQ(op_read_handler(&info, &done), FS_ERR_END_OF_FILE) << "16 KiB from 10 KiB before the end";
    EXPECT_EQ(done, 1);
    // The short part is delivered along with the end-of-file code, so a caller has to look at the
    // count as well as the result.
    EXPECT_EQ(r.bytes_done, 10u * 1024);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10 * 1024, content.begin() + 30 * 1024));

    std::vector<u8> patch = kxm_test::random_bytes(5000, 4);
    // 5 GiB does not fit in 32 bits, where it would turn into 1 GiB, so the offset has to stay 64
    // bits wide all the way.
    MSG_FILE_RW_PARAM w = {patch.data(), 5000, 5ull << 30, 0, nullptr, 0};  // past 4 GiB: a sparse tail
    info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_WRITE, &w);
    EXPECT_EQ(op_write_handler(&info, &done), SUCCESS);
    EXPECT_EQ(w.bytes_done, 5000u);
    std::vector<u8> back(5000);
    MSG_FILE_RW_PARAM r2 = {back.data(), 5000, 5ull << 30, 0, nullptr, 0};
    info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_READ, &r2);
    EXPECT_EQ(op_read_handler(&info, &done), SUCCESS);
    EXPECT_EQ(back, patch);
    MSG sync{};  // through the table, as the reactor runs it
    sync.info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_SYNC, nullptr);
    done = 0;
    EXPECT_EQ(handle_msg(&sync, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_CLOSE, nullptr);
    EXPECT_EQ(op_close_handler(&info, &done), SUCCESS);
    info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_SYNC, nullptr);
    EXPECT_EQ(op_sync_handler(&info, &done), EBADF);  // the descriptor is gone
}

TEST_F(FileHandlerTest, WritesThroughAnEmbedderThatTakesLittleOrNothing) {
    struct Row {
        int mode;
        int rc;
        u32 bytes_done;
        const char* why;
    } rows[] = {
        {0, 0, 64, "one byte per call is continued to the end"},
        {1, EIO, 0, "no progress ends the write instead of spinning"},
        {2, ENOSPC, 0, "a device error is passed on"},
    };
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_PWRITE, trickle_pwrite);
    std::string path = dir_.file("w");
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(path.c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    std::vector<u8> data = kxm_test::random_bytes(64, 5);
    // The same bytes as a gathered write of three pieces: a short write goes on inside a piece.
    const YB_IO_PIECE pieces[] = {{data.data(), 10}, {data.data() + 10, 30}, {data.data() + 40, 24}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        g_write_mode = row.mode;
        // The two records describe the same 64 bytes, one through a data pointer and the other
        // through pieces of 10 + 30 + 24 with a null data pointer.
        MSG_FILE_RW_PARAM plain = {data.data(), 64, 0, 0, nullptr, 0};
        MSG_FILE_RW_PARAM gathered = {nullptr, 64, 0, 0, pieces, 3};
        // Both kinds must behave alike. In the one-byte mode each takes 64 calls, and the gathered
        // one has to cross from piece to piece at bytes 10 and 40.
        for (MSG_FILE_RW_PARAM* w : {&plain, &gathered}) {
            MSG_INFO info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_WRITE, w);
            int done = 0;
            EXPECT_EQ(op_write_handler(&info, &done), row.rc);
            EXPECT_EQ(done, 1);
            EXPECT_EQ(w->bytes_done, row.bytes_done);
        }
    }
    // Only the one-byte rows wrote anything, and always from offset 0, so the file holds exactly
    // the 64 bytes.
    EXPECT_EQ(kxm_test::read_file_bytes(path), data);
    close(static_cast<int>(fd));
}

TEST_F(FileHandlerTest, GatheredWriteLandsItsPiecesBackToBack) {
    std::string path = dir_.file("g");
    u32 fd = 0;
    ASSERT_EQ(yb_open_ex(path.c_str(), YB_OPEN_CREATE_RDWR, &fd), SUCCESS);
    std::vector<u8> data = kxm_test::random_bytes(3 * 16384 + 100, 6);
    // The lengths add up to 16384 + 32768 + 100 = 49252, which is the size of `data` and the
    // length given in the record.
    const YB_IO_PIECE pieces[] = {{data.data(), 16384}, {data.data() + 16384, 32768}, {data.data() + 49152, 100}};
    MSG_FILE_RW_PARAM w = {nullptr, static_cast<u32>(data.size()), 8192, 0, pieces, 3};
    MSG_INFO info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_WRITE, &w);
    int done = 0;
    EXPECT_EQ(op_write_handler(&info, &done), SUCCESS);
    EXPECT_EQ(w.bytes_done, data.size());
    // A hash operation over the last two pieces, one digest fed in two parts, through the table.
    SHA1_CTX ctx;
    // The operation only feeds the digest: starting it here and finishing it below are up to the
    // caller.
    sha1_initialize(&ctx);
    // Both entries share one context, so the result is right only if they are fed in this order.
    const MSG_FILE_HASH hashes[] = {{&ctx, data.data() + 16384, 32768}, {&ctx, data.data() + 49152, 100}};
    MSG_FILE_HASH_PARAM feed = {hashes, 2};
    MSG hash{};
    hash.info = info_for(fd, MSG_DEVICE_FILE, MSG_OP_FILE_HASH, &feed);
    done = 0;
    EXPECT_EQ(handle_msg(&hash, &done), SUCCESS);
    EXPECT_EQ(done, 1);
    u8 fed[SHA1_DIGEST_SIZE];
    u8 expected[SHA1_DIGEST_SIZE];
    sha1_finish(&ctx, fed);
    // The reference value is taken over the same 32868 bytes in one go.
    sha1_digest(data.data() + 16384, 32768 + 100, expected);
    EXPECT_EQ(memcmp(fed, expected, SHA1_DIGEST_SIZE), 0);
    std::vector<u8> disk = kxm_test::read_file_bytes(path);
    // Nothing was written below offset 8192, so the file has 8192 + 49252 = 57444 bytes. This must
    // be an ASSERT, because the comparison after it would read past the end of a shorter vector.
    ASSERT_EQ(disk.size(), 8192 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 8192));
    close(static_cast<int>(fd));
}
