// The manager reactor over poll(): slot hand-out, dispatch of read and write steps, release of
// closing connections, quiet passes, descriptors above 1023 and signals during the wait.
// test-labels: unit concurrency

#include "manager/core/mx_reactor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/mx_connection.h"
#include "platform/os_init.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// What the handlers of the test connections saw.
struct Seen {
    std::vector<std::string> messages;
    int closes = 0;
    int errors = 0;
    // Makes on_message close its own connection while the reactor is still dispatching to it.
    bool close_from_message = false;
};
// The handler table takes plain functions, so they find the current fixture's record through this
// pointer.
Seen* g_seen = nullptr;

int on_close(MX_CONNECTION*) {
    g_seen->closes++;
    return 0;
}
int on_error(MX_CONNECTION*, int) {
    g_seen->errors++;
    return 0;
}
int on_message(MX_CONNECTION* connection, const char* data, u32 length) {
    // Built from pointer and length, so the data needs no terminator. Without a validator, the
    // bytes of one read arrive here as one message.
    g_seen->messages.emplace_back(data, length);
    if (g_seen->close_from_message) mx_close_socket(connection);
    return 0;
}
// Messages of four bytes each.
int four_bytes(const char*, u32) { return 4; }

class ReactorTest : public ::testing::Test {
protected:
    // Runs once for the suite, before the first reactor is created.
    static void SetUpTestSuite() { kx_os_init("log.conf"); }

    void SetUp() override {
        g_seen = &seen_;
        reactor_ = mx_reactor_create(MX_REACTOR_SLOTS);
    }
    // The order matters: connections are released while their reactor still exists, and g_seen is
    // cleared last because on_close writes through it.
    void TearDown() override {
        for (MX_CONNECTION* connection : live_) {
            // Null entries are connections that a test gave up through forget(). The rest are
            // released directly, without a reactor pass.
            if (connection != nullptr) _mx_do_close_socket(connection);
        }
        for (int fd : peers_) close(fd);
        mx_reactor_destroy(reactor_);
        g_seen = nullptr;
    }

    // A connection over one end of a socket pair; the other end (the peer) is returned.
    MX_CONNECTION* connection(int* peer, int (*validator)(const char*, u32) = nullptr) {
        int pair[2];
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        MX_HANDLER_TABLE handlers{on_close, on_error, on_message, nullptr};
        MX_CODEC_TABLE codec{nullptr, nullptr, validator};
        MX_CONNECTION* made = make_test_connection(pair[0], handlers, codec);
        *peer = pair[1];
        // The peer end belongs to the fixture and is closed in TearDown; the other end goes with
        // the connection.
        peers_.push_back(pair[1]);
        return made;
    }
    // Registered, and kept for release at the end unless the test releases it.
    MX_CONNECTION* registered(int* peer, int (*validator)(const char*, u32) = nullptr) {
        MX_CONNECTION* made = connection(peer, validator);
        EXPECT_EQ(mx_reactor_register(reactor_, made), 0);
        live_.push_back(made);
        return made;
    }
    // Call this before the reactor can release the connection, or TearDown would release it again.
    // The entry is set to null and not erased, so the positions in live_ stay the same.
    void forget(MX_CONNECTION* connection) {
        for (MX_CONNECTION*& kept : live_) {
            if (kept == connection) kept = nullptr;
        }
    }
    // Runs passes until the reactor is quiet (a 20-ms wait with nothing to do), at most `limit`.
    void settle(int limit = 10) {
        // A return of 0 means a quiet pass. The limit keeps a connection that never falls quiet
        // from hanging the test.
        for (int i = 0; i < limit && mx_reactor_handle_events(reactor_, 20) != 0; ++i) {
        }
    }

    Seen seen_;
    MX_REACTOR* reactor_ = nullptr;
    std::vector<MX_CONNECTION*> live_;
    std::vector<int> peers_;
};

TEST_F(ReactorTest, SlotsAreHandedOutInOrderAndAFreedSlotComesBackFirst) {
    int peer = -1;
    for (int i = 0; i < MX_REACTOR_SLOTS; ++i) {
        MX_CONNECTION* made = registered(&peer);
        ASSERT_EQ(made->slot, i);
        ASSERT_EQ(made->reactor, reactor_);
    }
    // Made with connection() and not registered(), since this registration has to fail; it joins
    // live_ only once it holds a slot.
    MX_CONNECTION* extra = connection(&peer);
    EXPECT_EQ(mx_reactor_register(reactor_, extra), MX_ERR_REACTOR_FULL);
    EXPECT_EQ(extra->reactor, nullptr);
    // -1 marks an empty free list.
    EXPECT_EQ(reactor_->free_head, -1);

    // Slots were handed out in order, so position 7 in live_ is also slot 7.
    MX_CONNECTION* seventh = live_[7];
    forget(seventh);
    mx_close_socket(seventh);
    // mx_close_socket leaves the release to the reactor, so a pass is needed before the slot is
    // free; a timeout of 0 is enough.
    mx_reactor_handle_events(reactor_, 0);
    EXPECT_EQ(seen_.closes, 1);
    EXPECT_EQ(mx_reactor_register(reactor_, extra), 0);
    EXPECT_EQ(extra->slot, 7);
    live_.push_back(extra);
}

TEST_F(ReactorTest, PassWithoutConnectionsIsQuiet) {
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 20), 0);
}

TEST_F(ReactorTest, IdleConnectionLeavesLaterPassesQuiet) {
    int peer = -1;
    registered(&peer);
    // The first pass finds the new connection writable with nothing queued and stops asking.
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 20), -1);
    // A connection still asking for writability would make this pass return -1 at once.
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 20), 0);
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 20), 0);
}

TEST_F(ReactorTest, ReadableConnectionDeliversWholeMessages) {
    int peer = -1;
    registered(&peer, four_bytes);
    settle();
    // Ten bytes make two messages of four and leave "cc" waiting; the next two bytes complete it
    // to "ccdd".
    ASSERT_EQ(write(peer, "aaaabbbbcc", 10), 10);
    EXPECT_EQ(mx_reactor_handle_events(reactor_, 1000), -1);
    EXPECT_EQ(seen_.messages, (std::vector<std::string>{"aaaa", "bbbb"}));
    ASSERT_EQ(write(peer, "dd", 2), 2);
    mx_reactor_handle_events(reactor_, 1000);
    EXPECT_EQ(seen_.messages, (std::vector<std::string>{"aaaa", "bbbb", "ccdd"}));
}

TEST_F(ReactorTest, QueuedDataReachesThePeer) {
    int peer = -1;
    MX_CONNECTION* made = registered(&peer);
    settle();
    EXPECT_EQ(mx_reactor_send_msg(made, "hello", 5, 0), 5);
    mx_reactor_handle_events(reactor_, 1000);
    // Eight zeroed bytes for five received, so the text stays terminated for the comparison.
    char got[8] = {};
    EXPECT_EQ(read(peer, got, sizeof(got)), 5);
    EXPECT_STREQ(got, "hello");
}

TEST_F(ReactorTest, ClosingConnectionsAreReleasedOnce) {
    struct Case {
        const char* what;
        void (*close_it)(MX_CONNECTION* connection, int peer, Seen* seen);
    };
    const Case cases[] = {
        {"the peer closes", [](MX_CONNECTION*, int peer, Seen*) { shutdown(peer, SHUT_RDWR); }},
        {"the owner closes between passes", [](MX_CONNECTION* c, int, Seen*) { mx_close_socket(c); }},
        {"the message handler closes",
         [](MX_CONNECTION*, int peer, Seen* seen) {
             seen->close_from_message = true;
             EXPECT_EQ(write(peer, "abcd", 4), 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset in place, as g_seen keeps pointing at this object.
        seen_ = Seen{};
        int peer = -1;
        MX_CONNECTION* made = registered(&peer);
        settle();
        // From here on the reactor releases the connection, which may happen during settle().
        forget(made);
        c.close_it(made, peer, &seen_);
        settle();
        EXPECT_EQ(seen_.closes, 1);
        // Each round uses slot 0 again, so a slot left occupied would show here or in free_head.
        EXPECT_EQ(reactor_->selector->entries[0].handle, nullptr);
        EXPECT_EQ(reactor_->free_head, 0);
    }
}

// Passes with events on other connections do not cut a closing connection's queue short.
TEST_F(ReactorTest, ClosingConnectionKeepsItsQueueThroughPassesWithEvents) {
    int slow_peer = -1;
    MX_CONNECTION* closing = registered(&slow_peer);
    int busy_peer = -1;
    registered(&busy_peer, four_bytes);
    settle();
    const int small = 4096;
    // With a small send buffer and a peer that is not reading, most of the 4 * 32 KiB = 131072
    // bytes must stay in the connection's own queue.
    setsockopt(closing->handle->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string piece(32 * 1024, 'z');
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(mx_reactor_send_msg(closing, piece.data(), static_cast<u32>(piece.size()), 0),
                  static_cast<int>(piece.size()));
    }
    forget(closing);
    mx_close_socket(closing);
    // Each ping gives the pass an event on the other connection, so none of the ten is quiet while
    // the close is pending.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(write(busy_peer, "ping", 4), 4);
        EXPECT_EQ(mx_reactor_handle_events(reactor_, 100), -1);
    }
    EXPECT_EQ(seen_.closes, 0);
    EXPECT_EQ(seen_.messages.size(), 10u);

    size_t received = 0;
    char chunk[8192];
    for (int i = 0; i < 1000 && seen_.closes == 0; ++i) {
        // The peer is non-blocking: with nothing to read this gives -1 and the loop goes on to the
        // next pass, which sends more of the queue.
        const ssize_t n = read(slow_peer, chunk, sizeof(chunk));
        if (n > 0) received += static_cast<size_t>(n);
        mx_reactor_handle_events(reactor_, 5);
    }
    EXPECT_EQ(seen_.closes, 1);
    // Bytes sent just before the close may still be in the socket, so they are read out before the
    // total is compared.
    for (ssize_t n; (n = read(slow_peer, chunk, sizeof(chunk))) > 0;) received += static_cast<size_t>(n);
    EXPECT_EQ(received, 4 * piece.size());
}

TEST_F(ReactorTest, DescriptorAboveSelectLimitIsServed) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit only if the hard limit allows it; otherwise the test is skipped below.
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 2048) GTEST_SKIP() << "no descriptors above 1024 allowed here";

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // Gives the lowest free descriptor from 1500 up, beyond the 1024 that select() can handle.
    const int high = fcntl(pair[0], F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    // The duplicate is now the only descriptor for this end, and the connection takes it over.
    close(pair[0]);
    peers_.push_back(pair[1]);
    MX_HANDLER_TABLE handlers{on_close, on_error, on_message, nullptr};
    MX_CONNECTION* made = make_test_connection(high, handlers, MX_CODEC_TABLE{});
    ASSERT_EQ(mx_reactor_register(reactor_, made), 0);
    live_.push_back(made);
    settle();
    ASSERT_EQ(write(pair[1], "far", 3), 3);
    mx_reactor_handle_events(reactor_, 1000);
    EXPECT_EQ(seen_.messages, std::vector<std::string>{"far"});
}

void on_signal(int) {}

TEST_F(ReactorTest, SignalDuringTheWaitIsAQuietPass) {
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: the wait is cut short
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    int peer = -1;
    MX_CONNECTION* made = registered(&peer);
    settle();
    // 1 stands for a pass that has not returned; the passes in these tests give 0 or -1.
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    std::thread loop([&] {
        waiting = true;
        result = mx_reactor_handle_events(reactor_, 10000);
    });
    while (!waiting) std::this_thread::yield();
    // The signal may land before the thread is inside poll(); send until the pass has returned.
    for (int i = 0; i < 500 && result == 1; ++i) {
        // The thread is joined only after this loop, so its handle stays valid even if it has just
        // finished.
        pthread_kill(loop.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loop.join();
    EXPECT_EQ(result, 0);
    // The reactor still works afterwards.
    ASSERT_EQ(write(peer, "x", 1), 1);
    mx_reactor_handle_events(reactor_, 1000);
    EXPECT_EQ(seen_.messages, std::vector<std::string>{"x"});
    // The interrupted wait must not have been taken for an error on the connection.
    EXPECT_EQ(made->state, MX_CONN_TRANSFERRING);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace kxm_test
