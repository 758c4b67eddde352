// The connection toolkit on real sockets over 127.0.0.1, with a reactor pumped on the test thread:
// HTTP framing of requests and replies as they arrive in pieces, connects that fail, the send
// queue's limit, draining before release (and its time-out), peers that send garbage, accepts with
// a full reactor, creation failures, codecs and the message cap. Peers are python3 scripts or the
// test's own sockets.
// test-labels: integration

#include "manager/core/mx_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_reactor.h"
#include "platform/os_init.h"
#include "platform/sha1.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// ---- python3 peers ----

const char kPeerPrologue[] = R"(
import hashlib, socket, sys, threading, time
)";

// Serves each accepted connection with the script's serve(conn); prints the port.
const char kPeerMain[] = R"(
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 0))
listener.listen(16)
def accept_loop():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
threading.Thread(target=accept_loop, daemon=True).start()
print(listener.getsockname()[1], flush=True)
ender = threading.Thread(target=sys.stdin.read, daemon=True)
ender.start()
ender.join(float(sys.argv[1]))
)";

// A python3 server whose `serve(conn)` is given as text; RESULT names a file it may write.
class ScriptedPeer {
public:
    // Joins the script in the order python needs: imports, RESULT, the given serve, then the main
    // part that uses them. Both texts are pasted into python source, so result_path must hold no
    // quote or backslash.
    ScriptedPeer(const std::string& serve, const std::string& result_path = "")
        : program_(std::string(kPeerPrologue) + "RESULT = '" + result_path + "'\n" + serve + kPeerMain),
          server_(program_.c_str(), 30) {
        // The script's first line is its port. If python did not start, atoi gives 0, which the
        // tests check for before they connect.
        port_ = static_cast<u16>(atoi(server_.first_line().c_str()));
    }
    u16 port() const { return port_; }

private:
    // Declared before server_, whose construction uses this text.
    std::string program_;
    Python3Server server_;
    u16 port_ = 0;
};

// ---- what the handlers saw ----

struct Seen {
    std::vector<std::string> messages;
    std::vector<int> errors;
    int closes = 0;
    int connects = 0;
    MX_CONNECTION* last = nullptr;  // the connection of the last message
    // Optional hooks that run inside the handler after the event is recorded, so a test can send
    // or close from within a callback.
    std::function<void(MX_CONNECTION*, const std::string&)> on_message;
    std::function<void(MX_CONNECTION*)> on_connect;
};
// The handlers are plain functions without a context argument, so they reach the running test's
// record through this pointer. It is set in SetUp and null between tests.
Seen* g_seen = nullptr;

int seen_close(MX_CONNECTION*) {
    g_seen->closes++;
    return 0;
}
// Records the error and does nothing else; a test that wants the connection gone calls
// mx_close_socket itself.
int seen_error(MX_CONNECTION*, int error) {
    g_seen->errors.push_back(error);
    return 0;
}
int seen_message(MX_CONNECTION* connection, const char* data, u32 length) {
    // The data comes with a length and is copied here, so the record does not depend on the
    // receive buffer after the handler returns.
    g_seen->messages.emplace_back(data, length);
    g_seen->last = connection;
    if (g_seen->on_message) g_seen->on_message(connection, g_seen->messages.back());
    return 0;
}
int seen_connect(MX_CONNECTION* connection) {
    g_seen->connects++;
    if (g_seen->on_connect) g_seen->on_connect(connection);
    return 0;
}

const MX_HANDLER_TABLE kHandlers{seen_close, seen_error, seen_message, seen_connect};
// Without decoder and encoder the bytes pass unchanged both ways, and the validator alone decides
// where a message ends.
const MX_CODEC_TABLE kHttp{nullptr, nullptr, mx_msg_validator_http};

// The time in seconds that test_clock reports once a test installs it. It moves only when a test
// adds to it, so time limits can be passed without waiting.
std::atomic<u32> g_now{1000};
u32 test_clock() { return g_now.load(); }

bool close_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

void send_all(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed check instead of a SIGPIPE that
    // would end the test program. The bytes must fit into the socket buffer in one go.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string sha1_hex(const std::string& bytes) {
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_digest(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()), digest);
    return to_hex(digest, sizeof(digest));
}

class ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kx_os_init("log.conf"); }

    void SetUp() override {
        g_seen = &seen_;
        reactor_ = mx_reactor_create(MX_REACTOR_SLOTS);
    }
    // The order matters: connections are released while g_seen is still set, because handlers
    // write through it, and the reactor goes after its connections. The test's own sockets are
    // closed after that.
    void TearDown() override {
        mx_clock_set_source_for_test(nullptr);
        release_all();
        mx_reactor_destroy(reactor_);
        for (int fd : fds_) close(fd);
        g_seen = nullptr;
    }

    // Runs event passes until done() holds; false after timeout_ms.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The condition is tested before the first pass, so one that already holds costs no pass.
        // Each pass waits at most 10 ms for events, and its result is ignored, since some tests
        // expect passes that fail.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            mx_reactor_handle_events(reactor_, 10);
        }
        return true;
    }
    void pump_for(int milliseconds) {
        // A condition that is never true makes the loop run its full time; used to show that
        // something does not happen.
        pump_until([] { return false; }, milliseconds);
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    // Whatever is still registered goes, without its close handler, as at the manager's stop.
    void release_all() {
        const int closes = seen_.closes;
        mx_reactor_release_all(reactor_);
        // Asking for the entry after -1 means asking for the first one, so -1 as the answer shows
        // that the selector is empty.
        EXPECT_EQ(mx_selector_next(reactor_->selector, -1), -1);
        EXPECT_EQ(seen_.closes, closes) << "no close handler runs at the release";
    }
    MX_CONNECTION* connector(u16 port, const MX_CODEC_TABLE& codec = kHttp) {
        return mx_reactor_add_connector(reactor_, MX_SOCKET_TCP, "127.0.0.1", port, &codec, &kHandlers);
    }
    // Port 0 lets the system choose; tests read the real one with mx_connection_local_port.
    MX_CONNECTION* acceptor(const MX_CODEC_TABLE& codec = kHttp) {
        return mx_reactor_add_acceptor(reactor_, MX_SOCKET_TCP, "127.0.0.1", 0, &codec, &kHandlers);
    }

    Seen seen_;
    MX_REACTOR* reactor_ = nullptr;
    std::vector<int> fds_;
};

TEST_F(ConnectionTest, GetInTwoSegmentsIsDeliveredOnceWholeAndTheReplyDrainsBeforeTheClose) {
    MX_CONNECTION* listener = acceptor();
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(listener->state, MX_CONN_LISTENING);
    mx_connection_set_max_message(listener, 128 * 1024);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: Close\r\n\r\n[0]";
    seen_.on_message = [&](MX_CONNECTION* connection, const std::string&) {
        EXPECT_EQ(mx_reactor_send_msg(connection, reply.data(), static_cast<u32>(reply.size()), 0),
                  static_cast<int>(reply.size()));
        // Closing from inside the message handler, with the reply just queued, must only mark the
        // connection. The check that follows would see a release that came too early.
        mx_close_socket(connection);
        EXPECT_EQ(seen_.closes, 0);  // released only once the reply is out
    };
    const int client = keep(connect_loopback(mx_connection_local_port(listener)));
    ASSERT_GE(client, 0);
    // The cut falls inside the header value "box", so the first segment can hold no complete
    // request.
    send_all(client, "GET /getrunningtaskcount HTTP/1.1\r\nHost: b");
    pump_for(200);
    EXPECT_TRUE(seen_.messages.empty());
    send_all(client, "ox\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));

    EXPECT_EQ(seen_.messages, std::vector<std::string>{"GET /getrunningtaskcount HTTP/1.1\r\nHost: box\r\n\r\n"});
    // Reads up to the close, so it proves both that the whole reply came and that nothing followed
    // it.
    EXPECT_EQ(read_until_close(client), reply);
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_TRUE(close_on_exec(listener->handle->fd));
    EXPECT_EQ(listener->state, MX_CONN_LISTENING);
}

TEST_F(ConnectionTest, AcceptedConnectionsInheritAndAreCloseOnExec) {
    MX_CONNECTION* listener = acceptor();
    ASSERT_NE(listener, nullptr);
    // Set before the client connects, as the accepted connection takes its cap from the listener.
    mx_connection_set_max_message(listener, 128 * 1024);
    const int client = keep(connect_loopback(mx_connection_local_port(listener)));
    // The owner hears of the connection before it sends anything.
    ASSERT_TRUE(pump_until([&] { return seen_.connects == 1; }));
    EXPECT_TRUE(seen_.messages.empty());
    send_all(client, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return seen_.messages.size() == 1; }));
    MX_CONNECTION* accepted = seen_.last;
    EXPECT_TRUE(close_on_exec(accepted->handle->fd));
    EXPECT_EQ(accepted->max_message, 128u * 1024);
    EXPECT_EQ(accepted->codec.validator, kHttp.validator);
    // The address is kept in network byte order, hence the htonl on the expected side.
    EXPECT_EQ(accepted->peer_ip, htonl(INADDR_LOOPBACK));
    EXPECT_NE(accepted->peer_port, 0);
    EXPECT_EQ(accepted->state, MX_CONN_TRANSFERRING);
}

TEST_F(ConnectionTest, RepliesAsTheyArrive) {
    struct Case {
        const char* what;
        const char* serve;  // python serve(conn)
        std::vector<std::string> messages;
        bool peer_closes;
    };
    const std::string five = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Messages are delivered as received, with the chunk sizes still in them: the "a" is
    // hexadecimal for the 10 bytes that follow. The validator finds the end but decodes nothing.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n";
    // With neither a length nor chunks, only the peer's close ends this reply, so the message can
    // be delivered no earlier than that.
    const std::string to_close = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of this, up to the close";
    const Case cases[] = {
        {"two replies in one receive",
         "def serve(conn):\n"
         "    conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello' * 2)\n"
         "    time.sleep(5)\n",
         {five, five}, false},
        {"a chunked reply in pieces",
         "def serve(conn):\n"
         "    for piece in [b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\na\\r', b'\\n01234',\n"
         "                  b'56789\\r\\n0\\r\\n', b'\\r\\n']:\n"
         "        conn.sendall(piece)\n"
         "        time.sleep(0.05)\n"
         "    time.sleep(5)\n",
         {chunked}, false},
        {"a reply without a length ends at the close",
         "def serve(conn):\n"
         "    conn.sendall(b'HTTP/1.0 200 OK\\r\\nServer: x\\r\\n\\r\\nall of this, ')\n"
         "    time.sleep(0.1)\n"
         "    conn.sendall(b'up to the close')\n"
         "    conn.close()\n",
         {to_close}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, so g_seen keeps pointing at the same object.
        seen_ = Seen{};
        ScriptedPeer peer(c.serve);
        ASSERT_NE(peer.port(), 0);
        MX_CONNECTION* connection = connector(peer.port());
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->state, MX_CONN_CONNECTING);
        EXPECT_TRUE(close_on_exec(connection->handle->fd));
        ASSERT_TRUE(pump_until([&] { return seen_.messages.size() == c.messages.size(); }));
        // A little longer, so that a surplus message or a second connect would show up in the
        // exact checks below.
        pump_for(100);
        EXPECT_EQ(seen_.connects, 1);
        EXPECT_EQ(seen_.messages, c.messages);
        EXPECT_TRUE(seen_.errors.empty());
        if (c.peer_closes) {
            ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
        } else {
            // The peer is still asleep with its socket open, so the connection must stay until the
            // test closes it.
            EXPECT_EQ(seen_.closes, 0);
            mx_close_socket(connection);
            ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
        }
    }
}

TEST_F(ConnectionTest, RefusedConnectFailsAtTheFirstWriteStepAndLeavesThePollSet) {
    MX_CONNECTION* connection = connector(closed_loopback_port());
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->state, MX_CONN_CONNECTING);
    // The pass in which the failed connect is noticed returns -1, and the handler gets the
    // negative errno.
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 1000), -1);
    EXPECT_EQ(seen_.errors, std::vector<int>{-ECONNREFUSED});
    EXPECT_EQ(connection->state, MX_CONN_ERROR);
    EXPECT_EQ(seen_.connects, 0);
    // Nothing wakes the reactor for it any more.
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 50), 0);
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 50), 0);
    // An error does not release the connection: it keeps its slot until the owner closes it, and
    // only then does the close handler run.
    mx_close_socket(connection);
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
    EXPECT_EQ(seen_.errors.size(), 1u);
    // The connection had the first slot, so a free list that starts at 0 again shows the slot was
    // given back.
    EXPECT_EQ(reactor_->free_head, 0);
}

TEST_F(ConnectionTest, TwentyFirstQueuedMessageIsRefusedAndItsBufferFreed) {
    TempDir dir;
    const std::string result = dir.file("received");
    // The peer writes its result to a side file and renames it, so the test finds either no result
    // or a complete one.
    ScriptedPeer peer(
        "def serve(conn):\n"
        "    got = b''\n"
        "    while True:\n"
        "        data = conn.recv(65536)\n"
        "        if not data:\n"
        "            break\n"
        "        got += data\n"
        "    open(RESULT + '.part', 'wb').write(got)\n"
        "    import os\n"
        "    os.rename(RESULT + '.part', RESULT)\n",
        result);
    ASSERT_NE(peer.port(), 0);
    MX_CONNECTION* connection = connector(peer.port());
    ASSERT_NE(connection, nullptr);
    // Queued while still connecting.
    std::string expected;
    // No event pass runs in this loop, so nothing can leave the queue and it is exactly full
    // afterwards.
    for (int i = 0; i < MX_SEND_QUEUE_ENTRIES; ++i) {
        const std::string message = "message " + std::to_string(i) + ";";
        expected += message;
        ASSERT_EQ(mx_reactor_send_msg(connection, message.data(), static_cast<u32>(message.size()), 0),
                  static_cast<int>(message.size()));
    }
    ScopedEmbedder embedder;
    // Installed before the buffer is allocated, so that the allocation and its release go through
    // the same counting functions.
    CountingAllocator::install(embedder);
    auto* handed = static_cast<char*>(mx_malloc_wrap(16));
    memcpy(handed, "one too many....", 16);
    const u32 released = CountingAllocator::releases;
    // With MX_SEND_HAND_OVER the buffer belongs to the toolkit from the call on, even when the
    // message is refused. The caller must not free it again; the release count shows it was freed
    // once.
    EXPECT_EQ(mx_reactor_send_msg(connection, handed, 16, MX_SEND_HAND_OVER), MX_ERR_SEND_QUEUE_FULL);
    EXPECT_EQ(CountingAllocator::releases, released + 1);

    // Closed while still connecting with a full queue: the connect must complete and all queued
    // messages go out before the release.
    mx_close_socket(connection);
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
    std::string got;
    // The peer writes its result only after it has seen the close, so the file may lag behind; up
    // to 500 tries of 10 ms allow 5 seconds.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        got = read_file_text(result);
        if (got.empty()) usleep(10000);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(ConnectionTest, OneMebibyteQueuedThenClosedArrivesWholeAtASlowReader) {
    TempDir dir;
    const std::string result = dir.file("received");
    ScriptedPeer peer(
        "def serve(conn):\n"
        "    time.sleep(0.3)\n"
        "    digest = hashlib.sha1()\n"
        "    count = 0\n"
        "    while True:\n"
        "        data = conn.recv(8192)\n"
        "        if not data:\n"
        "            break\n"
        "        digest.update(data)\n"
        "        count += len(data)\n"
        "        time.sleep(0.002)\n"
        "    open(RESULT + '.part', 'w').write('%d %s' % (count, digest.hexdigest()))\n"
        "    import os\n"
        "    os.rename(RESULT + '.part', RESULT)\n",
        result);
    ASSERT_NE(peer.port(), 0);
    const std::vector<u8> bytes = random_bytes(1024 * 1024, 38);
    const std::string data(bytes.begin(), bytes.end());
    // One MiB in pieces of 64 KiB makes 16 messages, which must fit into the send queue because
    // all are queued before anything is sent.
    constexpr u32 kPiece = 64 * 1024;
    seen_.on_connect = [&](MX_CONNECTION* connection) {
        const int small = 16 * 1024;  // so that the queue waits for the reader
        setsockopt(connection->handle->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        for (u32 at = 0; at < data.size(); at += kPiece) {
            EXPECT_EQ(mx_reactor_send_msg(connection, data.data() + at, kPiece, 0), static_cast<int>(kPiece));
        }
        // Called with all 16 pieces just queued, so nearly the whole MiB has to go out while the
        // connection is already closing.
        mx_close_socket(connection);
    };
    ASSERT_NE(connector(peer.port()), nullptr);
    // The reader takes at most 8192 bytes every 2 ms after a pause of 0.3 s, so 1 MiB needs 128
    // reads or more; the limit leaves ample room.
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }, 8000));
    std::string got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
        got = read_file_text(result);
        if (got.empty()) usleep(10000);
    }
    EXPECT_EQ(got, std::to_string(data.size()) + " " + sha1_hex(data));
    EXPECT_TRUE(seen_.errors.empty());
}

TEST_F(ConnectionTest, ClosingConnectionGoesOnASendErrorOrAtTheDrainTimeOut) {
    struct Case {
        const char* what;
        bool peer_resets;  // else the clock passes the drain time
    };
    const Case cases[] = {{"the peer goes away", true}, {"the drain time passes", false}};
    mx_clock_set_source_for_test(test_clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_ = Seen{};
        LoopbackListener listener;
        const int small = 4096;
        // An accepted socket inherits this size from its listener, so it is set before the
        // connect. Small buffers on both sides with a peer that does not read leave most of the
        // queue unsent.
        setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        MX_CONNECTION* connection = connector(listener.port());
        ASSERT_NE(connection, nullptr);
        setsockopt(connection->handle->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        const int peer = listener.accept_one();  // never reads
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(pump_until([&] { return seen_.connects == 1; }));
        const std::string piece(64 * 1024, 'q');
        for (int i = 0; i < MX_SEND_QUEUE_ENTRIES; ++i) {
            ASSERT_GT(mx_reactor_send_msg(connection, piece.data(), static_cast<u32>(piece.size()), 0), 0);
        }
        mx_close_socket(connection);
        pump_for(300);
        ASSERT_EQ(seen_.closes, 0);  // still draining
        // One second short of the limit the connection must still be draining. The 2 seconds added
        // below then take it 1 second past the limit.
        g_now += MX_CLOSE_DRAIN_SECONDS - 1;
        pump_for(100);
        ASSERT_EQ(seen_.closes, 0);
        if (c.peer_resets) {
            // Closing a socket with unread data makes TCP send a reset, so the next send on our
            // side fails while the clock is still within the drain time.
            close(peer);
        } else {
            g_now += 2;
        }
        EXPECT_TRUE(pump_until([&] { return seen_.closes == 1; }, 3000));
        if (!c.peer_resets) close(peer);
        // A connection that is already closing ends by its close handler alone: neither the failed
        // send nor the time-out is reported as an error.
        EXPECT_TRUE(seen_.errors.empty());
        EXPECT_EQ(reactor_->free_head, 0);
    }
}

TEST_F(ConnectionTest, PeerSendingGarbageGetsOneErrorAndNoMoreReadSteps) {
    ScriptedPeer peer(
        "def serve(conn):\n"
        "    conn.sendall(b'\\x16\\x03\\x01 not http at all')\n"
        "    time.sleep(0.1)\n"
        "    conn.sendall(b'more garbage')\n"
        "    conn.close()\n");
    ASSERT_NE(peer.port(), 0);
    MX_CONNECTION* connection = connector(peer.port());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(pump_until([&] { return !seen_.errors.empty(); }));
    EXPECT_EQ(seen_.errors, std::vector<int>{MX_ERR_FRAMING});
    EXPECT_EQ(connection->state, MX_CONN_ERROR);
    usleep(300 * 1000);  // more data and the peer's close are pending now
    // Bytes and a close are waiting, so a connection still in the poll set would wake each pass.
    // The result 0 shows it no longer takes part.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mx_reactor_handle_events(reactor_, 20), 0);
    EXPECT_EQ(seen_.errors.size(), 1u);
    EXPECT_TRUE(seen_.messages.empty());
    EXPECT_EQ(seen_.closes, 0);
    mx_close_socket(connection);
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
    EXPECT_EQ(reactor_->free_head, 0);
}

TEST_F(ConnectionTest, AcceptWithTheReactorFullFailsAndTheListenerAcceptsOnceASlotFrees) {
    mx_reactor_destroy(reactor_);
    // Two slots: the listener holds one, and the first accepted connection takes the other.
    reactor_ = mx_reactor_create(2);
    MX_CONNECTION* listener = acceptor();
    ASSERT_NE(listener, nullptr);
    const u16 port = mx_connection_local_port(listener);

    const int first = keep(connect_loopback(port));
    send_all(first, "GET /first HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return seen_.messages.size() == 1; }));
    MX_CONNECTION* first_accepted = seen_.last;

    // This connect succeeds even though the reactor is full, because the kernel completes it in
    // the listen backlog. The failure comes when the reactor accepts it and finds no slot.
    const int second = keep(connect_loopback(port));
    ASSERT_TRUE(pump_until([&] { return !seen_.errors.empty(); }));
    EXPECT_EQ(seen_.errors, std::vector<int>{MX_ERR_REACTOR_FULL});
    EXPECT_EQ(listener->state, MX_CONN_LISTENING);
    // The failed accept is noted on the listener, which nevertheless stays in the listening state
    // and goes on working.
    EXPECT_EQ(listener->last_error, MX_ERR_REACTOR_FULL);
    EXPECT_EQ(read_until_close(second), "");  // only the new socket was closed
    EXPECT_EQ(seen_.closes, 0);

    // Gives back the one slot that was in use besides the listener's, so the third client can be
    // accepted and served.
    mx_close_socket(first_accepted);
    ASSERT_TRUE(pump_until([&] { return seen_.closes == 1; }));
    const int third = keep(connect_loopback(port));
    send_all(third, "GET /third HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return seen_.messages.size() == 2; }));
    EXPECT_EQ(seen_.messages[1], "GET /third HTTP/1.1\r\n\r\n");
    EXPECT_EQ(seen_.errors.size(), 1u);
}

TEST_F(ConnectionTest, CreationFailures) {
    LoopbackListener taken;
    struct Case {
        const char* what;
        bool listener;
        int type;
        const char* ip;
        u16 port;
        bool fill_reactor;
        // Failures are reported through the reactor's last error and a null result; the error
        // handler is not called for them.
        int last_error;
        int closes;  // the close handler runs for a record that was made
    };
    const Case cases[] = {
        {"connect to a text that is not IPv4", false, MX_SOCKET_TCP, "localhost", 80, false, MX_ERR_CONNECT_ADDRESS, 1},
        {"connect to an address out of range", false, MX_SOCKET_TCP, "300.1.1.1", 80, false, MX_ERR_CONNECT_ADDRESS, 1},
        {"connect with the reactor full", false, MX_SOCKET_TCP, "127.0.0.1", 9, true, MX_ERR_REACTOR_FULL, 1},
        {"listen on a text that is not IPv4", true, MX_SOCKET_TCP, "any", 0, false, MX_ERR_BIND_ADDRESS, 1},
        {"listen on a port in use", true, MX_SOCKET_TCP, "127.0.0.1", taken.port(), false, -EADDRINUSE, 1},
        {"an unknown socket type", false, 3, "127.0.0.1", 80, false, 4242, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_ = Seen{};
        mx_reactor_destroy(reactor_);
        reactor_ = mx_reactor_create(1);
        // A planted value that no other case expects, so a creation that sets no error can be told
        // from one that does.
        reactor_->last_error = 4242;
        int peer = -1;
        if (c.fill_reactor) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
            peer = pair[1];
            // Takes the only slot with one end of a socket pair. The connection owns that end from
            // here on, while the test closes the other.
            ASSERT_EQ(mx_reactor_register(reactor_, make_test_connection(pair[0], kHandlers, kHttp)), 0);
        }
        MX_CONNECTION* made =
            c.listener ? mx_reactor_add_acceptor(reactor_, c.type, c.ip, c.port, &kHttp, &kHandlers)
                       : mx_reactor_add_connector(reactor_, c.type, c.ip, c.port, &kHttp, &kHandlers);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(mx_reactor_get_last_err(reactor_), c.last_error);
        EXPECT_EQ(seen_.closes, c.closes);
        EXPECT_TRUE(seen_.errors.empty());
        release_all();
        if (peer >= 0) close(peer);
    }
}

// Decoder: upper case. Encoder: "<" data ">". Both refuse data starting with '!'.
int upper_decode(const char* message, u32 length, char** out) {
    // A negative answer refuses the message and leaves out untouched; the toolkit passes the
    // number on as the error.
    if (message[0] == '!') return -77;
    *out = static_cast<char*>(mx_malloc_wrap(length));
    for (u32 i = 0; i < length; ++i) (*out)[i] = static_cast<char>(toupper(message[i]));
    return static_cast<int>(length);
}
int angle_encode(const char* data, u32 length, char** out, u32) {
    if (data[0] == '!') return -78;
    *out = static_cast<char*>(mx_malloc_wrap(length + 2));
    (*out)[0] = '<';
    memcpy(*out + 1, data, length);
    (*out)[length + 1] = '>';
    // The encoded length, not the one given in: "abc" becomes "<abc>", so the send call answers 5.
    return static_cast<int>(length + 2);
}
// Says that every message is 4 bytes long, so the 8 bytes "abcdwxyz" are cut into two messages and
// decoded one by one.
int four_bytes(const char*, u32) { return 4; }

TEST_F(ConnectionTest, CodecsTransformBothWays) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int peer = keep(pair[1]);
    const MX_CODEC_TABLE codec{upper_decode, angle_encode, four_bytes};
    MX_CONNECTION* connection = make_test_connection(pair[0], kHandlers, codec);
    ASSERT_EQ(mx_reactor_register(reactor_, connection), 0);

    EXPECT_EQ(mx_reactor_send_msg(connection, "abc", 3, 0), 5);
    // The encoder's refusal goes back to the sender as the result. It does not reach the error
    // handler, as the list checked at the end holds only the decoder's -77.
    EXPECT_EQ(mx_reactor_send_msg(connection, "!no", 3, 0), -78);
    send_all(peer, "abcdwxyz");
    ASSERT_TRUE(pump_until([&] { return seen_.messages.size() == 2; }));
    EXPECT_EQ(seen_.messages, (std::vector<std::string>{"ABCD", "WXYZ"}));
    char got[16] = {};
    // Both ends of the pair are non-blocking, so this read does not wait: the passes made above
    // must already have sent the bytes. The zeroed buffer ends the text for the comparison.
    EXPECT_EQ(read(peer, got, sizeof(got)), 5);
    EXPECT_STREQ(got, "<abc>");

    send_all(peer, "!bad");
    ASSERT_TRUE(pump_until([&] { return !seen_.errors.empty(); }));
    EXPECT_EQ(seen_.errors, std::vector<int>{-77});
    EXPECT_EQ(connection->state, MX_CONN_ERROR);
}

// The cap counts the whole message. The open reply has a head of 19 bytes, so the bodies make
// 60019 and 70019 bytes, and the default cap lies between the two.
TEST_F(ConnectionTest, MessagesOverTheCapAreFramingErrors) {
    struct Case {
        const char* what;
        u32 cap;  // 0: the default
        std::string head;
        u32 body;
        bool peer_closes;
        bool delivered;
    };
    const std::string post_100k = "POST /cmd HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    const std::string open_reply = "HTTP/1.1 200 OK\r\n\r\n";
    // The first case sends the head alone: the declared 100000 bytes are enough to refuse the
    // message before any of its body arrives.
    const Case cases[] = {
        {"a 100 kB POST over the default cap", 0, post_100k, 0, false, false},
        {"the same POST with a raised cap", 128 * 1024, post_100k, 100000, false, true},
        {"a reply to the close within the cap", 0, open_reply, 60000, true, true},
        {"a reply to the close over the cap", 0, open_reply, 70000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_ = Seen{};
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        MX_CONNECTION* connection = make_test_connection(pair[0], kHandlers, kHttp);
        // Set before the connection is registered, so the cap holds from the first byte received.
        if (c.cap != 0) mx_connection_set_max_message(connection, c.cap);
        ASSERT_EQ(mx_reactor_register(reactor_, connection), 0);
        const std::string message = c.head + std::string(c.body, 'b');
        size_t at = 0;
        // Sending is mixed with event passes because the socket takes only what fits; when it is
        // full, send fails and the next check goes on from at. The wait ends with the first error
        // or message, so a refused message need not be sent whole.
        ASSERT_TRUE(pump_until([&] {
            if (at < message.size()) {
                const ssize_t n = send(pair[1], message.data() + at, message.size() - at, MSG_NOSIGNAL);
                if (n > 0) at += static_cast<size_t>(n);
                // Ends just the sending direction, which the receiver sees as the close that
                // completes a reply without a length.
                if (at == message.size() && c.peer_closes) shutdown(pair[1], SHUT_WR);
            }
            return !seen_.errors.empty() || !seen_.messages.empty();
        }));
        if (c.delivered) {
            ASSERT_EQ(seen_.messages.size(), 1u);
            EXPECT_EQ(seen_.messages[0].size(), message.size());
            EXPECT_TRUE(seen_.errors.empty());
        } else {
            EXPECT_EQ(seen_.errors, std::vector<int>{MX_ERR_FRAMING});
            EXPECT_TRUE(seen_.messages.empty());
            // The refusal must come before the buffer grows past the cap, so a peer cannot make it
            // take more memory by sending on.
            EXPECT_LE(connection->recv_buffer.capacity, static_cast<u32>(MX_MESSAGE_CAP_DEFAULT));
        }
        close(pair[1]);
        release_all();
    }
}

}  // namespace
}  // namespace kxm_test
