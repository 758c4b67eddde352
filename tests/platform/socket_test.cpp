/*
 * Exercises the socket wrappers on real loopback sockets inside one process, comparing their
 * results with what the kernel reports through raw fcntl and getsockopt calls. Other tests fill
 * embedder slots to observe, refuse or replace socket creation and closing. The slot functions
 * leave their findings in file-level globals, so a test sets the ones it relies on before the call
 * it checks. Results are SUCCESS, YB_WOULD_BLOCK, an errno value or whatever a slot returned.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors.h"
#include "platform/log.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::TempDir;

namespace {

SOCKET_ADDRESS loopback(u16 port_host_order) { return kxm_test::loopback_address(port_host_order); }

// False means that 5 s passed or poll failed. Errors and hang-ups also count as ready, because
// poll reports them unasked, so a caller still has to fetch the real outcome.
bool wait_for(int fd, short events) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 5000) == 1;
}

// A listening TCP socket on 127.0.0.1 with a port the system chose.
struct Listener {
    int fd = -1;
    u16 port = 0;
    Listener() {
        EXPECT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
        // Port 0 lets the kernel pick a free port, so the number is known only after the bind,
        // through yb_getsockname.
        SOCKET_ADDRESS any = loopback(0);
        EXPECT_EQ(yb_socket_bind(fd, &any), SUCCESS);
        EXPECT_EQ(yb_socket_listen(fd, 8), SUCCESS);
        SOCKET_ADDRESS bound;
        EXPECT_EQ(yb_getsockname(fd, &bound), SUCCESS);
        // SOCKET_ADDRESS keeps the port in network order while loopback takes host order. Port
        // 8080 is 0x1F90 and would read as 0x901F on a little-endian machine without this
        // conversion.
        port = ntohs(bound.port);
    }
    ~Listener() { yb_close_socket(fd); }
};

u16 closed_port() { return kxm_test::closed_loopback_port(); }

// Two queries are needed: O_NONBLOCK is a file status flag, FD_CLOEXEC a descriptor flag.
void expect_nonblocking_and_cloexec(int fd) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
}

// record_hook gets no context argument, so it reports through these globals. g_hook_result is its
// answer: 0 lets the creation go on, another value refuses it.
int g_hook_fd = -1;
int g_hook_type = -1;
int g_hook_result = 0;
int record_hook(int fd, int type) {
    g_hook_fd = fd;
    g_hook_type = type;
    return g_hook_result;
}

}  // namespace

TEST(Socket, CreatedSocketsAreNonBlockingAndClosedOnExecAndSeenByTheHook) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATED, record_hook);
    g_hook_result = 0;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = -1;
        ASSERT_EQ(yb_create_socket(AF_INET, type, 0, &fd), SUCCESS);
        EXPECT_GT(fd, 0);
        expect_nonblocking_and_cloexec(fd);
        EXPECT_EQ(g_hook_fd, fd);
        EXPECT_EQ(g_hook_type, type);  // the caller's type, without the creation flags
        EXPECT_EQ(yb_close_socket(fd), 0);
    }
}

TEST(Socket, HookRefusalClosesTheSocketAndIsReturned) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATED, record_hook);
    g_hook_result = 77;
    // A start value other than -1 shows that the failing call overwrote it.
    int fd = 5;
    EXPECT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), 77);
    EXPECT_EQ(fd, -1);
    // The caller was given -1, so the number the hook recorded is the one way left to ask about
    // the closed socket.
    EXPECT_EQ(fcntl(g_hook_fd, F_GETFD), -1);  // no longer open
    // The global outlives this test, so the accepting answer is put back.
    g_hook_result = 0;
}

TEST(Socket, CreationFailureGivesErrnoAndNoDescriptor) {
    int fd = 5;
    // A stream socket cannot carry UDP, so the system refuses before a descriptor exists.
    EXPECT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP, &fd), EPROTONOSUPPORT);
    EXPECT_EQ(fd, -1);
}

TEST(Socket, DescriptorZeroIsNeverHandedOut) {
    // The block runs in a child process, so closing descriptor 0 does not touch the test runner.
    // The kernel hands out the lowest free number, which is then 0; the child exits with 0 only if
    // the caller got a higher one and 0 is closed again.
    EXPECT_EXIT(
        {
            close(0);
            int fd = -1;
            int ret = yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd);
            bool zero_given_back = fcntl(0, F_GETFD) == -1;
            _exit(ret == SUCCESS && fd > 0 && zero_given_back ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
int g_slot_calls = 0;
int fake_create(int, int, int, int* out_fd) {
    g_slot_calls++;
    *out_fd = 1234;
    return 0;
}
// 9 is neither the 0 nor the -1 that closing gives elsewhere in these tests, so seeing it come
// back shows that the slot's result is passed on.
int fake_close(int) {
    g_slot_calls++;
    return 9;
}
}  // namespace

TEST(Socket, EmbedderSlotsReplaceCreateAndClose) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATE, fake_create);
    embedder.fill(CI_SOCKET_CLOSE, fake_close);
    embedder.fill(CI_SOCKET_CREATED, record_hook);
    g_slot_calls = 0;
    // Clears what an earlier test recorded, so that -1 afterwards means the hook was not called.
    g_hook_fd = -1;
    int fd = -1;
    EXPECT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), 0);
    EXPECT_EQ(fd, 1234);
    EXPECT_EQ(g_hook_fd, -1);  // the replacement does everything itself
    EXPECT_EQ(yb_close_socket(fd), 9);
    EXPECT_EQ(g_slot_calls, 2);
}

TEST(Socket, FailedCloseIsWrittenToTheUrgentLog) {
    TempDir dir;
    set_urgent_file_path((dir.path() + "/log.conf").c_str());
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd), SUCCESS);
    ASSERT_EQ(yb_close_socket(fd), 0);
    // The number is already closed, so this second close fails with EBADF. The return value is
    // just -1; the errno is found in the log line.
    EXPECT_EQ(yb_close_socket(fd), -1);
    std::ifstream in(dir.file("de_urgent_file.txt"));
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = "ERR to close socket(id:" + std::to_string(fd) + "), err:" + std::to_string(EBADF) + "\n";
    EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
    set_urgent_file_path("");
}

TEST(Socket, BindSetsAddressReuseOnlyForStreamSockets) {
    struct Case {
        int type;
        int reuse;
    } cases[] = {{SOCK_STREAM, 1}, {SOCK_DGRAM, 0}};
    for (const Case& c : cases) {
        int fd = -1;
        ASSERT_EQ(yb_create_socket(AF_INET, c.type, 0, &fd), SUCCESS);
        SOCKET_ADDRESS any = loopback(0);
        EXPECT_EQ(yb_socket_bind(fd, &any), SUCCESS);
        int reuse = -1;
        socklen_t len = sizeof(reuse);
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        // Compared as truth values, since a set option may read back as a nonzero number other
        // than 1.
        EXPECT_EQ(reuse != 0, c.reuse != 0) << c.type;
        yb_close_socket(fd);
    }
}

TEST(Socket, BindToAnAddressInUseGivesErrno) {
    Listener listener;
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    SOCKET_ADDRESS same = loopback(listener.port);
    // Address reuse is set on both stream sockets, yet it does not allow a bind to a port on which
    // another socket is listening.
    EXPECT_EQ(yb_socket_bind(fd, &same), EADDRINUSE);
    yb_close_socket(fd);
}

TEST(Socket, AcceptWouldBlockThenHandsOutAFlaggedSocketWithItsPeer) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATED, record_hook);
    g_hook_result = 0;
    Listener listener;
    int accepted = 7;
    SOCKET_ADDRESS peer = {};
    // No client has connected yet, so there is nothing to accept, and the 7 must be replaced by
    // -1.
    EXPECT_EQ(yb_accept(listener.fd, &accepted, &peer), YB_WOULD_BLOCK);
    EXPECT_EQ(accepted, -1);

    int client = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &client), SUCCESS);
    SOCKET_ADDRESS server = loopback(listener.port);
    int ret = yb_connect(client, &server);
    EXPECT_TRUE(ret == SUCCESS || ret == YB_WOULD_BLOCK) << ret;
    // The connect may still be in progress; waiting until the listener is readable keeps the next
    // accept from finding an empty queue.
    ASSERT_TRUE(wait_for(listener.fd, POLLIN));
    // Creating the client has just left SOCK_STREAM here. Without this reset the check below would
    // pass even if accept never called the hook.
    g_hook_type = -1;
    ASSERT_EQ(yb_accept(listener.fd, &accepted, &peer), SUCCESS);
    expect_nonblocking_and_cloexec(accepted);
    EXPECT_EQ(g_hook_fd, accepted);
    EXPECT_EQ(g_hook_type, SOCK_STREAM);
    SOCKET_ADDRESS client_name;
    ASSERT_EQ(yb_getsockname(client, &client_name), SUCCESS);
    EXPECT_EQ(peer.family, AF_INET);
    EXPECT_EQ(peer.address, htonl(INADDR_LOOPBACK));
    // Both ports are in network order, so they compare directly. The client's own port was picked
    // by the system.
    EXPECT_EQ(peer.port, client_name.port);
    SOCKET_ADDRESS seen_by_client;
    ASSERT_EQ(yb_getpeername(client, &seen_by_client), SUCCESS);
    EXPECT_EQ(seen_by_client.port, server.port);
    EXPECT_EQ(get_socket_error(client), 0);
    yb_close_socket(accepted);
    yb_close_socket(client);
}

TEST(Socket, ConnectToAClosedPortFailsNowOrThroughTheSocketError) {
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    SOCKET_ADDRESS nobody = loopback(closed_port());
    int ret = yb_connect(fd, &nobody);
    // A refusal can arrive after the call has returned. The socket then turns writable, as it does
    // on success, and the pending socket error tells the two apart.
    if (ret == YB_WOULD_BLOCK) {
        ASSERT_TRUE(wait_for(fd, POLLOUT));
        ret = get_socket_error(fd);
    }
    EXPECT_EQ(ret, ECONNREFUSED);
    yb_close_socket(fd);
}

TEST(Socket, CallsOnABadDescriptorGiveErrno) {
    u32 count = 9;
    char byte = 0;
    SOCKET_ADDRESS addr = loopback(1);
    EXPECT_EQ(yb_send(-1, &byte, 1, &count), EBADF);
    EXPECT_EQ(count, 0u);
    // Set again because the failed send has just zeroed it; otherwise the check after the receive
    // would prove nothing.
    count = 9;
    EXPECT_EQ(yb_recv(-1, &byte, 1, &count), EBADF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(yb_connect(-1, &addr), EBADF);
    EXPECT_EQ(yb_socket_listen(-1, 1), EBADF);
    EXPECT_EQ(yb_getsockname(-1, &addr), EBADF);
    EXPECT_EQ(yb_getpeername(-1, &addr), EBADF);
    EXPECT_EQ(get_socket_error(-1), EBADF);
    EXPECT_EQ(yb_set_socket_ttl(-1, 3), EBADF);
}

TEST(Socket, OptionSettersReachTheSocket) {
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd), SUCCESS);
    EXPECT_EQ(yb_set_socket_ttl(fd, 7), SUCCESS);
    int ttl = 0;
    socklen_t len = sizeof(ttl);
    getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 7);

    // Timeouts are given in milliseconds and split for timeval: 2500 becomes 2 s and 500000 µs, 40
    // becomes 0 s and 40000 µs. The two values differ, so swapped directions would show.
    EXPECT_EQ(yb_set_rcv_timeout(fd, 2500), SUCCESS);
    EXPECT_EQ(yb_set_snd_timeout(fd, 40), SUCCESS);
    timeval tv = {};
    len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 40000);
    yb_close_socket(fd);
}
