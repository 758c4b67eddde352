// test-labels: integration
// The socket calls against a python3 echo server on 127.0.0.1: the data path, would-block and the
// end of a connection as the reactor meets them.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "platform/errors.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/support/test_support.h"

namespace {

SOCKET_ADDRESS loopback(u16 port_host_order) { return kxm_test::loopback_address(port_host_order); }

bool wait_for(int fd, short events) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 5000) == 1;
}

class EchoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << "python3 echo server did not start"; }

    // A connected TCP socket, through the non-blocking connect the reactor uses.
    int connect_tcp() {
        int fd = -1;
        EXPECT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
        SOCKET_ADDRESS server = loopback(server_.tcp_port());
        int ret = yb_connect(fd, &server);
        if (ret == YB_WOULD_BLOCK) {
            EXPECT_TRUE(wait_for(fd, POLLOUT));
            ret = get_socket_error(fd);
        }
        EXPECT_EQ(ret, SUCCESS);
        return fd;
    }

    // Reads until `want` bytes came, the peer closed, or 5 s passed.
    std::string receive(int fd, size_t want, int* last_result) {
        std::string got;
        while (got.size() < want) {
            if (!wait_for(fd, POLLIN)) break;
            char buf[4096];
            u32 n = 0;
            *last_result = yb_recv(fd, buf, sizeof(buf), &n);
            if (*last_result != SUCCESS || n == 0) break;
            got.append(buf, n);
        }
        return got;
    }

    kxm_test::EchoServer server_;
};

}  // namespace

TEST_F(EchoTest, TcpSendAndReceiveRoundTrip) {
    int fd = connect_tcp();
    const std::string message = "range 12 of 40\r\n";
    u32 sent = 0;
    ASSERT_EQ(yb_send(fd, message.data(), static_cast<u32>(message.size()), &sent), SUCCESS);
    EXPECT_EQ(sent, message.size());
    int last = -1;
    EXPECT_EQ(receive(fd, message.size(), &last), message);
    yb_close_socket(fd);
}

TEST_F(EchoTest, ReceiveWithNothingThereWouldBlock) {
    int fd = connect_tcp();
    char buf[16];
    u32 got = 99;
    EXPECT_EQ(yb_recv(fd, buf, sizeof(buf), &got), YB_WOULD_BLOCK);
    EXPECT_EQ(got, 0u);
    yb_close_socket(fd);
}

TEST_F(EchoTest, PeerCloseReadsAsZeroBytesWithSuccess) {
    int fd = connect_tcp();
    u32 sent = 0;
    ASSERT_EQ(yb_send(fd, "last", 4, &sent), SUCCESS);
    shutdown(fd, SHUT_WR);  // the server echoes what it has, then closes
    int last = -1;
    EXPECT_EQ(receive(fd, 5, &last), "last");  // stops at the close
    EXPECT_EQ(last, SUCCESS);
    char byte;
    u32 got = 99;
    EXPECT_EQ(yb_recv(fd, &byte, 1, &got), SUCCESS);
    EXPECT_EQ(got, 0u);
    yb_close_socket(fd);
}

TEST_F(EchoTest, SendAfterThePeerWentAwayFailsWithoutASignal) {
    int fd = connect_tcp();
    shutdown(fd, SHUT_WR);
    int last = -1;
    receive(fd, 1, &last);  // wait for the server's close
    // The first send may still be taken by the kernel; the reset it provokes fails a later one.
    int ret = SUCCESS;
    u32 sent = 0;
    for (int i = 0; i < 50 && ret == SUCCESS; i++) {
        ret = yb_send(fd, "x", 1, &sent);
        if (ret == SUCCESS) yb_sleep(10);
    }
    EXPECT_TRUE(ret == EPIPE || ret == ECONNRESET) << ret;
    EXPECT_EQ(sent, 0u);
    yb_close_socket(fd);
}

TEST_F(EchoTest, SendWouldBlockWhenTheSocketBufferIsFull) {
    int fd = connect_tcp();
    // The server echoes into our receive buffer, which we never read: both directions fill up.
    std::string chunk(65536, 'k');
    int ret = SUCCESS;
    u32 sent = 0;
    for (int i = 0; i < 4096 && ret == SUCCESS; i++) ret = yb_send(fd, chunk.data(), static_cast<u32>(chunk.size()), &sent);
    EXPECT_EQ(ret, YB_WOULD_BLOCK);
    EXPECT_EQ(sent, 0u);
    yb_close_socket(fd);
}

TEST_F(EchoTest, UdpDatagramComesBackFromTheServer) {
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd), SUCCESS);
    char buf[64];
    u32 got = 99;
    SOCKET_ADDRESS from = {};
    EXPECT_EQ(yb_recvfrom(fd, buf, sizeof(buf), &from, &got), YB_WOULD_BLOCK);
    EXPECT_EQ(got, 0u);

    SOCKET_ADDRESS server = loopback(server_.udp_port());
    u32 sent = 0;
    ASSERT_EQ(yb_sendto(fd, "ping 7", 6, &server, &sent), SUCCESS);
    EXPECT_EQ(sent, 6u);
    ASSERT_TRUE(wait_for(fd, POLLIN));
    ASSERT_EQ(yb_recvfrom(fd, buf, sizeof(buf), &from, &got), SUCCESS);
    EXPECT_EQ(std::string(buf, got), "ping 7");
    EXPECT_EQ(from.family, AF_INET);
    EXPECT_EQ(from.port, server.port);
    EXPECT_EQ(from.address, server.address);
    yb_close_socket(fd);
}
