// test-labels: integration concurrency
// The engine socket API on a running engine: echo over TCP and UDP against the python3 server on
// 127.0.0.1, the order in which host names resolve, cancels, the bind walk, pending counts and the
// argument checks. Every address used is in 127.0.0.0/8; lookups go to a canned resolver.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "async/async_errors.h"
#include "async/op_handlers.h"
#include "async/speed_limiter.h"
#include "platform/convert.h"
#include "tests/async/socket_proxy_harness.h"

using namespace kxm_test;

namespace {

// Plain UDP sockets bound to 127.0.0.x on one port: which of them a datagram reached.
class UdpProbes {
public:
    // The first address binds with port 0, so the kernel picks a free port, and getsockname reads
    // it back into port_. Later addresses bind to that same port. With one port for the whole set,
    // only the host part of a datagram's destination decides which probe gets it.
    explicit UdpProbes(const std::vector<std::string>& addresses) {
        for (const auto& a : addresses) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port_);
            sa.sin_addr.s_addr = inet_addr(a.c_str());
            if (port_ == 0) {
                bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                socklen_t len = sizeof sa;
                getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
                port_ = ntohs(sa.sin_port);
            } else {
                EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << a;
            }
            probes_.push_back({fd, a});
        }
    }
    ~UdpProbes() {
        for (auto& p : probes_) close(p.first);
    }
    u16 port() const { return port_; }
    // The address whose socket got the next datagram ("" after 5 s without one).
    std::string next() {
        // fds is filled in the order of probes_, so index i names the same socket in both and the
        // matching address can be returned directly.
        std::vector<pollfd> fds;
        for (auto& p : probes_) fds.push_back({p.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 5000) <= 0) return "";
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char byte[16];
            // Takes the datagram out of the socket's queue; left there, it would make the next
            // poll report the same probe again. The content does not matter, so a short buffer is
            // enough. One call consumes one datagram, so a test has to call next() once per send
            // to stay in step.
            recv(fds[i].fd, byte, sizeof byte, 0);
            return probes_[i].second;
        }
        return "";
    }

private:
    u16 port_ = 0;
    std::vector<std::pair<int, std::string>> probes_;
};

// The clock handed to the module stands still at this value. A cache entry gets its age by moving
// its stored_at back, so the age limits can be tested to the second without waiting.
u32 g_seconds_now = 2000000000u;
u32 fixed_seconds() { return g_seconds_now; }

}  // namespace

// Adds a blocking send by name for the tests that look at where a datagram ends up. gtest builds a
// new fixture object for each test, so the send counter starts at 0 each time and matches a
// completion list that has no "named" entries yet.
class SocketProxyTest : public SocketProxyFixture {
protected:
    // Sends one datagram to host:port through sendto_by_domain and waits for its callback.
    int send_by_name(SOCKET_PROXY_SOCKET s, const char* host, u16 port) {
        // Static, because the engine uses the pointer after the call has returned, and the wait
        // below may give up before the send has ended.
        static const char byte = 'x';
        EXPECT_EQ(api([&] { return socket_proxy_sendto_by_domain(s, &byte, 1, host, port, on_send, (void*)"named"); }),
                  SUCCESS);
        // Completions of one tag pile up, so the n-th send waits until n of them are there and
        // takes the last. This works only while sends run one after the other and nobody else uses
        // the tag "named". If the callback does not come in time, the result is -999, which no
        // test expects.
        auto done = g_completions.wait("named", ++named_sends_);
        return done.size() == named_sends_ ? done.back().result : -999;
    }
    size_t named_sends_ = 0;
};

TEST_F(SocketProxyTest, TcpEchoThroughEverySendAndReceiveForm) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok());
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    ASSERT_EQ(api([&] { return socket_proxy_connect_by_domain(s, "127.0.0.1", echo.tcp_port(), on_connect,
                                                              (void*)"connect"); }),
              SUCCESS);
    auto connected = g_completions.wait("connect");
    ASSERT_EQ(connected.size(), 1u);
    // The callback also records how many operations the socket had pending at that moment; 0 means
    // the connect was already taken off the count before its callback ran.
    EXPECT_EQ(connected[0].result, 0);
    EXPECT_EQ(connected[0].pending, 0u);

    using SendFn = int (*)(SOCKET_PROXY_SOCKET, const char*, u32, SOCKET_SEND_CALLBACK, void*);
    using RecvFn = int (*)(SOCKET_PROXY_SOCKET, char*, u32, SOCKET_RECV_CALLBACK, void*);
    struct Row {
        const char* what;
        SendFn send;
        RecvFn recv;
        // Tells how much the receive may be asked for. A form that waits for its full length gets
        // exactly the bytes still missing, since the echo sends no more than that. A partial form
        // is offered the whole buffer and reports what has arrived.
        bool partial;
    } rows[] = {
        {"send / recv (limited)", socket_proxy_send, socket_proxy_recv, false},
        {"limited send / partial recv (limited)", socket_proxy_send_in_speed_limit, socket_proxy_uncomplete_recv, true},
        {"browser send / browser recv", socket_proxy_send_browser, socket_proxy_recv_browser, false},
        {"send function / partial browser recv", socket_proxy_send_function, socket_proxy_uncomplete_recv_browser,
         true},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string message = "message " + std::to_string(++round) + " through the engine";
        ASSERT_EQ(api([&] { return row.send(s, message.data(), message.size(), on_send, (void*)"send"); }), SUCCESS);
        std::string got;
        char buffer[128] = {};
        // A partial receive may deliver the echo in pieces, so the loop appends until the message
        // is whole. The first message has 28 bytes: if 10 arrive first, the next round wants 18.
        // The cap of 20 reads keeps a stream that delivers nothing useful from looping forever.
        for (int reads = 0; got.size() < message.size() && reads < 20; ++reads) {
            u32 want = static_cast<u32>(message.size() - got.size());
            // With a count of 0 and a timeout of 0, wait only takes a snapshot of the "recv"
            // completions so far. Earlier rounds leave theirs in the list, so the new one is
            // recognised by the list growing from before to before + 1.
            size_t before = g_completions.wait("recv", 0, 0).size();
            ASSERT_EQ(api([&] { return row.recv(s, buffer, row.partial ? sizeof buffer : want, on_recv, (void*)"recv"); }),
                      SUCCESS);
            auto received = g_completions.wait("recv", before + 1);
            ASSERT_EQ(received.size(), before + 1);
            ASSERT_EQ(received.back().result, 0);
            got.append(buffer, received.back().bytes);
        }
        EXPECT_EQ(got, message);
        // The send's callback is checked only after the echo is complete, so the test does not
        // depend on which of the two callbacks comes first. Each row sends once, so round is also
        // the number of "send" completions due.
        auto sent = g_completions.wait("send", round);
        ASSERT_EQ(sent.size(), static_cast<size_t>(round));
        EXPECT_EQ(sent.back().result, 0);
        EXPECT_EQ(sent.back().bytes, message.size());
    }
    // A caller may hold state that a callback would upset, so no completion may be delivered from
    // within the API call that started it, not even when the operation can finish at once.
    for (const Completion& c : g_completions.all()) EXPECT_FALSE(c.inside_call) << c.tag;
    EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 0u);
    close_socket(s);
}

TEST_F(SocketProxyTest, UdpEchoByAddressThroughTheLimiterAndByName) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok());
    CannedResolver::get().answer("echo.test", "127.0.0.1");
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_UDP);
    SOCKET_ADDRESS to = loopback_address(echo.udp_port());
    char in[64];
    const char* sends[] = {"plain", "limited", "by name"};
    for (const char* text : sends) {
        SCOPED_TRACE(text);
        u32 length = static_cast<u32>(strlen(text));
        int ret = 0;
        // Compares pointers, not text: text is a copy of an element of sends, so it equals exactly
        // the entry it came from. The position in the array thus selects the send form.
        if (text == sends[0])
            ret = api([&] { return socket_proxy_sendto(s, text, length, &to, on_send, (void*)"sendto"); });
        else if (text == sends[1])
            ret = api([&] { return socket_proxy_sendto_in_speed_limit(s, text, length, &to, on_send, (void*)"sendto"); });
        else
            ret = api([&] {
                return socket_proxy_sendto_by_domain(s, text, length, "echo.test", echo.udp_port(), on_send,
                                                     (void*)"sendto");
            });
        ASSERT_EQ(ret, SUCCESS);
        memset(in, 0, sizeof in);
        size_t before = g_completions.wait("recvfrom", 0, 0).size();
        // The receive is posted after the send. An echo that is faster than this call waits in the
        // socket's kernel queue, so it is not lost.
        ASSERT_EQ(api([&] { return socket_proxy_recvfrom(s, in, sizeof in, on_recvfrom, (void*)"recvfrom"); }), SUCCESS);
        auto got = g_completions.wait("recvfrom", before + 1);
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().result, 0);
        EXPECT_EQ(std::string(in, got.back().bytes), text);
        ASSERT_TRUE(got.back().had_sender);
        EXPECT_EQ(got.back().sender.port, to.port);
        EXPECT_EQ(got.back().sender.address, to.address);
    }
    auto sent = g_completions.wait("sendto", 3);
    ASSERT_EQ(sent.size(), 3u);
    for (auto& c : sent) EXPECT_EQ(c.result, 0);
    // Only the by-name round has a name to resolve; the two sends by address must not reach the
    // resolver at all.
    EXPECT_EQ(CannedResolver::get().calls("echo.test"), 1);
    close_socket(s);
}

// A receive that gets no byte: a closed TCP peer is ERR_PEER_CLOSED unless nothing was asked for;
// an empty UDP datagram is an ordinary datagram.
TEST_F(SocketProxyTest, ReceivesThatGetNoBytes) {
    LoopbackListener listener;
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    SOCKET_ADDRESS to = loopback_address(listener.port());
    ASSERT_EQ(api([&] { return socket_proxy_connect(s, &to, on_connect, (void*)"connect"); }), SUCCESS);
    ASSERT_EQ(g_completions.wait("connect").at(0).result, 0);
    // The server side of the connection is taken and closed at once, so the client sees an orderly
    // end of stream with no data before it. Both rows below then read from the same ended stream.
    int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    close(peer);

    char buffer[100];
    struct Row {
        const char* tag;
        u32 length;
        int result;
    } rows[] = {
        {"asked 0", 0, 0},                      // done at once, nothing to report
        {"asked 100", 100, ERR_PEER_CLOSED},    // the peer has gone
    };
    for (const Row& row : rows) {
        ASSERT_EQ(api([&] { return socket_proxy_recv_browser(s, buffer, row.length, on_recv, (void*)row.tag); }),
                  SUCCESS);
        auto got = g_completions.wait(row.tag);
        ASSERT_EQ(got.size(), 1u) << row.tag;
        EXPECT_EQ(got[0].result, row.result) << row.tag;
        EXPECT_EQ(got[0].bytes, 0u) << row.tag;
    }
    close_socket(s);

    SOCKET_PROXY_SOCKET u = make_socket(SOCKET_TYPE_UDP);
    // Port 0 lets the kernel choose; yb_getsockname then tells where the empty datagram has to go.
    SOCKET_ADDRESS here = loopback_address(0);
    ASSERT_EQ(api([&] { return socket_proxy_bind(u, &here); }), SUCCESS);
    SOCKET_ADDRESS bound = {};
    ASSERT_EQ(yb_getsockname(static_cast<int>(u), &bound), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recvfrom(u, buffer, sizeof buffer, on_recvfrom, (void*)"empty"); }),
              SUCCESS);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // SOCKET_ADDRESS carries port and address in network byte order, so both go into the
    // sockaddr_in as they are; an htons here would swap the port's bytes.
    sa.sin_port = bound.port;
    sa.sin_addr.s_addr = bound.address;
    // sendto returns the number of payload bytes, so 0 is success here and -1 would be the
    // failure.
    ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto got = g_completions.wait("empty");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 0) << "an empty datagram is not a closed peer";
    EXPECT_EQ(got[0].bytes, 0u);
    // The byte count alone cannot tell an empty datagram from nothing received; the recorded
    // sender can.
    EXPECT_TRUE(got[0].had_sender);
    close(sender);
    close_socket(u);
}

TEST_F(SocketProxyTest, NamesResolveFromLiteralThenStaticMapThenCacheThenLookup) {
    // Two of the names differ only in case, so the cache must keep them as separate entries and
    // may not answer one with the other's address.
    const char* const hosts[] = {"hub.test", "HUB.test", "other.test"};
    socket_proxy_set_common_hosts_for_test(hosts, 3);
    socket_proxy_set_seconds_clock_for_test(fixed_seconds);
    // The common-cache names take effect at the module's next start.
    on_engine([] {
        uninit_socket_proxy_module();
        init_socket_proxy_module();
    });
    UdpProbes probes({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    CannedResolver& resolver = CannedResolver::get();
    resolver.answer("hub.test", "127.0.0.2");
    resolver.answer("HUB.test", "127.0.0.3");
    resolver.answer("map.test", "127.0.0.4");
    resolver.answer("abc", "127.0.0.1");
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_UDP);
    u16 port = probes.port();

    // Literal address: no lookup.
    EXPECT_EQ(send_by_name(s, "127.0.0.5", port), 0);
    EXPECT_EQ(probes.next(), "127.0.0.5");
    // A lookup fills the cache entry of exactly that name.
    EXPECT_EQ(send_by_name(s, "hub.test", port), 0);
    EXPECT_EQ(probes.next(), "127.0.0.2");
    EXPECT_EQ(resolver.calls("hub.test"), 1);
    // The cache entries belong to the engine, so they are read and changed inside on_engine and
    // not from the test's thread. An address of 0 marks an entry that holds no answer; both other
    // names must still be 0 after the lookup of hub.test.
    on_engine([] {
        EXPECT_EQ(socket_proxy_common_cache_entry_for_test("hub.test")->address, inet_addr("127.0.0.2"));
        EXPECT_EQ(socket_proxy_common_cache_entry_for_test("hub.test")->stored_at, g_seconds_now);
        EXPECT_EQ(socket_proxy_common_cache_entry_for_test("HUB.test")->address, 0u);
        EXPECT_EQ(socket_proxy_common_cache_entry_for_test("other.test")->address, 0u);
    });
    // A 3-character host is a host like any other.
    EXPECT_EQ(send_by_name(s, "abc", port), 0);
    EXPECT_EQ(probes.next(), "127.0.0.1");

    // Cache age: the entry is planted with an address the resolver would not give.
    struct AgeRow {
        u32 age;
        const char* expected;
    } ages[] = {
        {DNS_COMMON_CACHE_MAX_AGE_S, "127.0.0.6"},      // still answers
        {DNS_COMMON_CACHE_MAX_AGE_S + 1, "127.0.0.2"},  // too old: looked up again
    };
    for (const AgeRow& row : ages) {
        on_engine([&] {
            DNS_COMMON_CACHE_ENTRY* e = socket_proxy_common_cache_entry_for_test("hub.test");
            e->address = inet_addr("127.0.0.6");
            // Gives the entry exactly the row's age under the fixed clock. The limit itself is
            // inclusive: an entry of DNS_COMMON_CACHE_MAX_AGE_S seconds still answers with .6,
            // while one second more sends the name back to the lookup, which gives .2.
            e->stored_at = g_seconds_now - row.age;
        });
        EXPECT_EQ(send_by_name(s, "hub.test", port), 0) << row.age;
        EXPECT_EQ(probes.next(), row.expected) << row.age;
    }

    // The static map wins over the cache and the lookup; a literal wins over the static map.
    ASSERT_EQ(api([] { return dns_add_domain_ip("hub.test", "127.0.0.4"); }), SUCCESS);
    ASSERT_EQ(api([] { return dns_add_domain_ip("127.0.0.5", "127.0.0.4"); }), SUCCESS);
    EXPECT_EQ(send_by_name(s, "hub.test", port), 0);
    EXPECT_EQ(probes.next(), "127.0.0.4");
    EXPECT_EQ(send_by_name(s, "127.0.0.5", port), 0);
    EXPECT_EQ(probes.next(), "127.0.0.5");
    EXPECT_EQ(resolver.calls("hub.test"), 1) << "the second hub.test lookup came from the lookup thread's own cache";

    // A failed lookup ends the send with its result; the failure, answered from the lookup thread's
    // cache without an address, with MSG_TIMEOUT.
    EXPECT_EQ(send_by_name(s, "nowhere.test", port), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(send_by_name(s, "nowhere.test", port), MSG_TIMEOUT);
    // The mappings are not tied to the socket, so they are removed explicitly instead of being
    // left for whatever resolves these names next.
    EXPECT_EQ(api([] { return dns_clear_domain_map(); }), SUCCESS);
    close_socket(s);
}

TEST_F(SocketProxyTest, StaticMapSpreadsOverItsAddressesAndKeepsThirtyTwo) {
    UdpProbes probes({"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"});
    for (const char* a : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
        ASSERT_EQ(api([&] { return dns_add_domain_ip("three.test", a); }), SUCCESS);
    // The same address is added 32 times, and each copy must take a place of its own. If
    // duplicates were merged, the list would not be full and the next address would be kept.
    for (int i = 0; i < DNS_DOMAIN_MAX_ADDRESSES; ++i)
        ASSERT_EQ(api([] { return dns_add_domain_ip("full.test", "127.0.0.11"); }), SUCCESS);
    // Adding to a full list still reports SUCCESS although the address is dropped, so a caller
    // cannot tell from the result; only the sends below show it.
    ASSERT_EQ(api([] { return dns_add_domain_ip("full.test", "127.0.0.14"); }), SUCCESS);  // the 33rd
    EXPECT_EQ(api([] { return dns_add_domain_ip(nullptr, "127.0.0.1"); }), -1);
    EXPECT_EQ(api([] { return dns_add_domain_ip("bad.test", "not an address"); }), ERR_BAD_IPV4_TEXT);

    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_UDP);
    std::set<std::string> reached;
    // Were each of the three addresses picked with equal chance, one given address would be missed
    // by all 60 sends with a probability of (2/3)^60, about 3 in 10^11. A send that reaches no
    // probe puts "" into the set and so fails the comparison too.
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(send_by_name(s, "three.test", probes.port()), 0);
        reached.insert(probes.next());
    }
    EXPECT_EQ(reached, (std::set<std::string>{"127.0.0.11", "127.0.0.12", "127.0.0.13"}));
    // If the 33rd address had been kept and were picked once in 33 times, 200 sends would all miss
    // it with a probability of (32/33)^200, about 0.2 percent. That makes the loop long enough to
    // expose it nearly every time.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(send_by_name(s, "full.test", probes.port()), 0);
        ASSERT_EQ(probes.next(), "127.0.0.11") << "the 33rd address was kept";
    }
    EXPECT_EQ(CannedResolver::get().calls("three.test") + CannedResolver::get().calls("full.test"), 0);
    api([] { return dns_clear_domain_map(); });
    close_socket(s);
}

// A connect waiting for its lookup and a receive waiting for the limiter: one MSG_CANCELLED each,
// the receive's at the limiter's next tick, the connect's from the lookup; the later one sees
// nothing pending.
TEST_F(SocketProxyTest, CancelReachesTheLookupAndTheLimiter) {
    CannedResolver::get().answer("slow.test", "127.0.0.1");
    CannedResolver::get().stall("slow.test");
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    // Larger than the limiter's 1024-byte budget set below, which is what keeps the receive
    // queued; a request of a few bytes could be let through before the cancel.
    char buffer[4096];
    // Everything from the limit to the cancel runs in one block on the engine, so neither
    // operation can progress in between and the count of 2 is exact.
    on_engine([&] {
        // The flag is set by hand because these calls go through on_engine and not api. A callback
        // fired from inside one of them would be recorded with inside_call set.
        g_inside_call = true;
        EXPECT_EQ(socket_proxy_set_speed_limit(1, SL_UNLIMITED), SUCCESS);  // 1024-byte budget: the receive waits
        EXPECT_EQ(socket_proxy_connect_by_domain(s, "slow.test", 80, on_connect, (void*)"connect"), SUCCESS);
        EXPECT_EQ(socket_proxy_recv(s, buffer, sizeof buffer, on_recv, (void*)"recv"), SUCCESS);
        u32 count = 0;
        EXPECT_EQ(socket_proxy_peek_op_count(s, MSG_DEVICE_TCP, &count), SUCCESS);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(socket_proxy_cancel(s, MSG_DEVICE_TCP), SUCCESS);
        g_inside_call = false;
    });
    // The receive is awaited while the lookup is still stalled, which shows that its cancel does
    // not depend on the lookup ending. It also fixes the order: the connect cannot complete before
    // the release, so all[0] is the receive and all[1] the connect.
    auto recv = g_completions.wait("recv");
    CannedResolver::get().release();
    auto connect = g_completions.wait("connect");
    ASSERT_EQ(recv.size(), 1u);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(recv[0].result, MSG_CANCELLED);
    EXPECT_EQ(recv[0].bytes, 0u) << "nothing was received";
    EXPECT_EQ(connect[0].result, MSG_CANCELLED);
    EXPECT_FALSE(recv[0].inside_call);
    EXPECT_FALSE(connect[0].inside_call);
    auto all = g_completions.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].pending, 0u) << all[1].tag;
    EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 0u);
    close_socket(s);
}

// A lookup still out when the engine stops: its message goes without a callback, and the release
// after the stop frees its record (the address sanitizer's run shows a leak otherwise).
TEST_F(SocketProxyTest, ALookupOutAtTheStopIsReleasedAfterIt) {
    CannedResolver::get().answer("slow.test", "127.0.0.1");
    CannedResolver::get().stall("slow.test");
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    on_engine([&] { EXPECT_EQ(socket_proxy_connect_by_domain(s, "slow.test", 80, on_connect, (void*)"connect"), SUCCESS); });
    // Waits up to 10 s (2000 times 5 ms) until the lookup has really entered the resolver.
    // Stopping the engine earlier might find the request not yet started, and the case would not
    // be tested.
    for (int i = 0; i < 2000 && CannedResolver::get().calls("slow.test") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CannedResolver::get().calls("slow.test"), 1);
    close(static_cast<int>(s));  // the engine that owned it is about to go
    // The release has to come from another thread, since this one is inside stop_asyn_frame. If
    // the stop waits for the lookup, a release placed after it would never be reached.
    std::thread unstall([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CannedResolver::get().release();
    });
    EXPECT_EQ(stop_asyn_frame(), SUCCESS);
    unstall.join();
    // Comes after the stop and after the join: by then the engine is gone and the lookup has been
    // let go, so the record has no other user left.
    EXPECT_EQ(socket_proxy_release_outstanding_records(), SUCCESS);
    EXPECT_TRUE(g_completions.all().empty()) << "nothing is called back after the stop";
}

// Lookups still out for connects on two sockets and a datagram send on a third: clearing a table
// closes exactly its sockets, and each lookup ends once with MSG_CANCELLED without anything being
// posted to a closed descriptor.
TEST_F(SocketProxyTest, ClearingAPendingLookupTableClosesItsSockets) {
    CannedResolver::get().answer("slow.test", "127.0.0.1");
    CannedResolver::get().stall("slow.test");
    // Taken before the sockets are made, so each later count can be read as the number of test
    // sockets still open.
    int before = open_descriptor_count();
    SOCKET_PROXY_SOCKET a = make_socket(SOCKET_TYPE_TCP);
    SOCKET_PROXY_SOCKET b = make_socket(SOCKET_TYPE_TCP);
    SOCKET_PROXY_SOCKET u = make_socket(SOCKET_TYPE_UDP);
    static const char byte = 'x';
    on_engine([&] {
        EXPECT_EQ(socket_proxy_connect_by_domain(a, "slow.test", 9, on_connect, (void*)"connect"), SUCCESS);
        // A second connect on the same socket puts the descriptor into the table twice. Clearing
        // must still close it once, and both lookups must report.
        EXPECT_EQ(socket_proxy_connect_by_domain(a, "slow.test", 9, on_connect, (void*)"connect"), SUCCESS);
        EXPECT_EQ(socket_proxy_connect_by_domain(b, "slow.test", 9, on_connect, (void*)"connect"), SUCCESS);
        EXPECT_EQ(socket_proxy_sendto_by_domain(u, &byte, 1, "slow.test", 9, on_send, (void*)"sendto"), SUCCESS);
    });
    EXPECT_EQ(pending(a, MSG_DEVICE_TCP), 2u);
    EXPECT_EQ(open_descriptor_count(), before + 3);

    // Only TCP and UDP have such a table; another device is refused and, as the counts below show,
    // closes nothing.
    EXPECT_EQ(api([] { return socket_proxy_clear_fd_msgid_set(MSG_DEVICE_FILE); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(api([] { return socket_proxy_clear_fd_msgid_set(MSG_DEVICE_TCP); }), SUCCESS);
    EXPECT_EQ(open_descriptor_count(), before + 1) << "the TCP sockets are closed, the UDP one is not";
    EXPECT_EQ(pending(a, MSG_DEVICE_TCP), 0u);
    EXPECT_EQ(pending(u, MSG_DEVICE_UDP), 1u);
    EXPECT_EQ(api([] { return socket_proxy_clear_fd_msgid_set(MSG_DEVICE_UDP); }), SUCCESS);
    EXPECT_EQ(open_descriptor_count(), before);

    // The resolver answers only now, when the three sockets are already closed. The completions
    // must recognise that by themselves and end with MSG_CANCELLED instead of using the address.
    CannedResolver::get().release();
    auto connects = g_completions.wait("connect", 3);
    auto sends = g_completions.wait("sendto");
    ASSERT_EQ(connects.size(), 3u);
    ASSERT_EQ(sends.size(), 1u);
    for (const Completion& c : g_completions.all()) {
        EXPECT_EQ(c.result, MSG_CANCELLED) << c.tag;
        EXPECT_EQ(c.bytes, 0u) << c.tag;
    }
    // A surplus callback would come late, so the test gives it 200 ms before counting. Three
    // connects and one send make 4.
    usleep(200000);
    EXPECT_EQ(g_completions.all().size(), 4u) << "one callback per lookup";
}

// The lookup has its answer already when the table is cleared, but its completion has not run yet:
// it must not connect the closed descriptor, which may already be another socket's.
TEST_F(SocketProxyTest, ALookupAnsweredBeforeTheClearPostsNothing) {
    CannedResolver::get().answer("fast.test", "127.0.0.1");
    CannedResolver::get().stall("fast.test");
    // Created before the descriptor count, so its own descriptor is part of before. It is a real
    // target: a connect posted by mistake could succeed and would then not report MSG_CANCELLED.
    LoopbackListener listener;
    int before = open_descriptor_count();
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    ASSERT_EQ(api([&] {
                  return socket_proxy_connect_by_domain(s, "fast.test", listener.port(), on_connect, (void*)"connect");
              }),
              SUCCESS);
    for (int i = 0; i < 500 && CannedResolver::get().calls("fast.test") == 0; ++i) usleep(10000);
    ASSERT_EQ(CannedResolver::get().calls("fast.test"), 1);
    // The sleep keeps the engine busy on purpose. The answer arrives and its completion is queued,
    // but it cannot run until this block returns, and by then the table has been cleared. Moving
    // the release or the sleep out of the block would let the completion run first.
    on_engine([&] {
        CannedResolver::get().release();
        usleep(300000);  // the lookup thread answers and queues the completion meanwhile
        EXPECT_EQ(socket_proxy_clear_fd_msgid_set(MSG_DEVICE_TCP), SUCCESS);
    });
    auto done = g_completions.wait("connect");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, MSG_CANCELLED);
    EXPECT_EQ(open_descriptor_count(), before);
}

// ---- connect through the HTTP proxy (the python3 stand-in) ----

class ConnectByProxyTest : public SocketProxyTest {
protected:
    void SetUp() override {
        SocketProxyTest::SetUp();
        ASSERT_TRUE(proxy_.ok());
    }
    // Connects a new socket to host:port through the proxy at proxy_port; the callback it got.
    Completion connect_through(u16 proxy_port, const char* host, u16 port, SOCKET_PROXY_SOCKET* out) {
        // Holds the proxy setting until the function returns, which is after the callback, so the
        // whole connect runs under it. The caller gets the socket through out even when the
        // connect fails, and has to close it.
        ScopedProxy use(proxy_port);
        *out = make_socket(SOCKET_TYPE_TCP);
        size_t before = g_completions.wait("proxy", 0, 0).size();
        EXPECT_EQ(api([&] { return socket_proxy_connect_by_proxy(*out, host, port, on_connect, (void*)"proxy"); }),
                  SUCCESS);
        auto done = g_completions.wait("proxy", before + 1, 20000);
        EXPECT_EQ(done.size(), before + 1);
        return done.size() == before + 1 ? done.back() : Completion{"none", -999};
    }
    // Exactly `length` bytes from the socket, through the direct receive.
    std::string receive(SOCKET_PROXY_SOCKET s, u32 length) {
        // The engine writes straight into this string, so the function waits for the completion
        // before the string goes away. A failure comes back as a text that no expected content
        // equals, which lets callers compare without a separate result check.
        std::string buffer(length, '\0');
        size_t before = g_completions.wait("read", 0, 0).size();
        EXPECT_EQ(api([&] { return socket_proxy_recv_browser(s, &buffer[0], length, on_recv, (void*)"read"); }),
                  SUCCESS);
        auto got = g_completions.wait("read", before + 1);
        if (got.size() != before + 1 || got.back().result != 0) return "<receive failed>";
        return buffer.substr(0, got.back().bytes);
    }
    void send(SOCKET_PROXY_SOCKET s, const std::string& text) {
        size_t before = g_completions.wait("write", 0, 0).size();
        EXPECT_EQ(api([&] { return socket_proxy_send_browser(s, text.data(), text.size(), on_send, (void*)"write"); }),
                  SUCCESS);
        auto sent = g_completions.wait("write", before + 1);
        // A failed ASSERT leaves only this helper, not the calling test. The wait before it also
        // keeps text alive until the engine has sent it, as callers pass temporaries.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().result, 0);
    }
    ProxyStandIn proxy_;
};

TEST_F(ConnectByProxyTest, ReachesTheTargetThroughTheProxy) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok());
    SOCKET_PROXY_SOCKET s = 0;
    Completion c = connect_through(proxy_.port(ProxyStandIn::RELAY), "127.0.0.1", echo.tcp_port(), &s);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.pending, 0u);
    EXPECT_FALSE(c.inside_call);
    send(s, "to the target and back");
    EXPECT_EQ(receive(s, 22), "to the target and back");
    EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 0u);
    close_socket(s);
}

// The mirror sends the request it got right behind its answer head: the request is what goes over
// the wire, the longest host fits, and the connect read nothing of the stream past the head.
TEST_F(ConnectByProxyTest, SendsTheConnectRequestAndLeavesTheStreamUnread) {
    // 122 letters and the 5 characters of ".test" give 127, the longest host taken; 128 is refused
    // in the argument test. Port 65535 adds the most digits a port can have.
    std::string host = std::string(122, 'h') + ".test";
    ASSERT_EQ(host.size(), 127u);
    SOCKET_PROXY_SOCKET s = 0;
    EXPECT_EQ(connect_through(proxy_.port(ProxyStandIn::MIRROR), host.c_str(), 65535, &s).result, 0);
    // With this host the request is 295 bytes long. Had the connect read beyond the blank line
    // that ends the proxy's answer, some of these bytes would be gone and the receive of the exact
    // length could not complete with this text.
    std::string request = "CONNECT " + host + ":65535 HTTP/1.1\r\nHost: " + host + ":65535\r\n\r\n";
    EXPECT_EQ(receive(s, static_cast<u32>(request.size())), request);
    // Shows that nothing is left over in the stream: the next bytes read are the new ones.
    send(s, "echo");
    EXPECT_EQ(receive(s, 4), "echo");
    close_socket(s);
}

TEST_F(ConnectByProxyTest, FailuresEndTheConnectWithTheirCause) {
    // A failure of the connection itself keeps its system code, such as ECONNREFUSED, and a close
    // keeps ERR_PEER_CLOSED. An answer that is anything but acceptance becomes
    // SOCKET_PROXY_ERR_PROXY_REFUSED, whatever its status or form.
    struct Row {
        const char* what;
        u16 proxy_port;
        u16 target_port;
        int result;
    } rows[] = {
        {"nobody listens on the proxy port", closed_loopback_port(), 9, ECONNREFUSED},
        {"the target refuses: 502", proxy_.port(ProxyStandIn::RELAY), closed_loopback_port(),
         SOCKET_PROXY_ERR_PROXY_REFUSED},
        {"the proxy wants a login: 407", proxy_.port(ProxyStandIn::ANSWER_407), 9, SOCKET_PROXY_ERR_PROXY_REFUSED},
        {"the answer is no HTTP", proxy_.port(ProxyStandIn::ANSWER_NOT_HTTP), 9, SOCKET_PROXY_ERR_PROXY_REFUSED},
        {"the proxy closes without an answer", proxy_.port(ProxyStandIn::ANSWER_CLOSE), 9, ERR_PEER_CLOSED},
        {"an answer head over 1024 bytes", proxy_.port(ProxyStandIn::ANSWER_ENDLESS_HEAD), 9,
         SOCKET_PROXY_ERR_PROXY_REFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SOCKET_PROXY_SOCKET s = 0;
        Completion c = connect_through(row.proxy_port, "127.0.0.1", row.target_port, &s);
        EXPECT_EQ(c.result, row.result);
        EXPECT_EQ(c.pending, 0u);
        EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 0u);
        close_socket(s);
    }
    EXPECT_EQ(g_completions.all().size(), sizeof rows / sizeof rows[0]) << "one callback per connect";
}

// A cancel in the same turn as the connect, and one while the proxy's answer is awaited: one
// MSG_CANCELLED each, nothing pending afterwards.
TEST_F(ConnectByProxyTest, CancelEndsItAtAnyStep) {
    ScopedProxy use(proxy_.port(ProxyStandIn::SILENT));
    struct Row {
        const char* tag;
        useconds_t wait_before_cancel;
    } rows[] = {{"at once", 0}, {"awaiting the answer", 300000}};
    for (const Row& row : rows) {
        SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
        // For the row without a wait, connect and cancel share one block, so the engine gets no
        // turn between them and the cancel meets the connect before its first step has completed.
        on_engine([&] {
            EXPECT_EQ(socket_proxy_connect_by_proxy(s, "127.0.0.1", 9, on_connect, (void*)row.tag), SUCCESS);
            if (row.wait_before_cancel == 0) {
                EXPECT_EQ(socket_proxy_cancel(s, MSG_DEVICE_TCP), SUCCESS);
            }
        });
        if (row.wait_before_cancel != 0) {
            // 300 ms leave time to reach the proxy and send the request, after which the silent
            // proxy keeps the connect waiting for an answer.
            usleep(row.wait_before_cancel);
            EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 1u) << "the connect shows as one operation at every step";
            EXPECT_EQ(api([&] { return socket_proxy_cancel(s, MSG_DEVICE_TCP); }), SUCCESS);
        }
        auto done = g_completions.wait(row.tag);
        ASSERT_EQ(done.size(), 1u) << row.tag;
        EXPECT_EQ(done[0].result, MSG_CANCELLED) << row.tag;
        EXPECT_EQ(done[0].pending, 0u) << row.tag;
        // The pause gives a second callback time to show up; the wait with timeout 0 then only
        // reads the count.
        usleep(200000);
        EXPECT_EQ(g_completions.wait(row.tag, 1, 0).size(), 1u) << row.tag << ": one callback";
        close_socket(s);
    }
}

TEST_F(SocketProxyTest, BindWalksUpByTwoHundredFiftySixPorts) {
    // Busy ports are held by listeners; a walk from 6881 tries 6881, 7137 and 7393.
    std::vector<int> holders;
    auto hold = [&](u16 port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed although connections of an earlier run may linger on the port in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // taken by someone else is just as busy
        // Listening is what makes the port truly busy: on Linux, two sockets with SO_REUSEADDR may
        // bind the same port as long as neither listens.
        listen(fd, 1);
        holders.push_back(fd);
    };
    hold(6881);
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    SOCKET_ADDRESS addr = loopback_address(6881);
    EXPECT_EQ(api([&] { return socket_proxy_bind(s, &addr); }), SUCCESS);
    // The walk writes the port it settled on back into addr, in network byte order. 6881 is held,
    // so the result is 6881 + 256 = 7137.
    EXPECT_EQ(yb_ntohs(addr.port), 7137);
    close_socket(s);

    hold(7137);
    hold(7393);
    s = make_socket(SOCKET_TYPE_TCP);
    // The address is both input and output of the bind, so it is set again to start the walk from
    // 6881.
    addr = loopback_address(6881);
    EXPECT_EQ(api([&] { return socket_proxy_bind(s, &addr); }), EADDRINUSE);
    // The address moves on even after the last failed bind: 6881 + 3 * 256 = 7649. On failure a
    // caller must not take the port in it for one that was tried.
    EXPECT_EQ(yb_ntohs(addr.port), 7649) << "three binds, then one more step";
    close_socket(s);
    for (int fd : holders) close(fd);
}

TEST_F(SocketProxyTest, AcceptAndPendingCountsOverReactorAndLimiter) {
    SOCKET_PROXY_SOCKET listener = make_socket(SOCKET_TYPE_TCP);
    SOCKET_ADDRESS addr = loopback_address(0);
    ASSERT_EQ(api([&] { return socket_proxy_bind(listener, &addr); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_listen(listener, 4); }), SUCCESS);
    SOCKET_ADDRESS bound = {};
    ASSERT_EQ(yb_getsockname(static_cast<int>(listener), &bound), SUCCESS);
    // The accept is posted before the client connects, so it is seen pending first and then
    // completed by the connection.
    ASSERT_EQ(api([&] { return socket_proxy_accept(listener, on_accept, (void*)"accept"); }), SUCCESS);
    EXPECT_EQ(pending(listener, MSG_DEVICE_TCP), 1u);

    SOCKET_PROXY_SOCKET client = make_socket(SOCKET_TYPE_TCP);
    ASSERT_EQ(api([&] { return socket_proxy_connect_with_timeout(client, &bound, 2000, on_connect, (void*)"connect"); }),
              SUCCESS);
    ASSERT_EQ(g_completions.wait("connect").at(0).result, 0);
    auto accepted = g_completions.wait("accept");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].result, 0);
    EXPECT_EQ(accepted[0].pending, 0u);
    // Filled in by the accept callback, so it is valid only after the wait for "accept" above.
    SOCKET_PROXY_SOCKET server = g_accepted;

    char a[8], b[4096];
    EXPECT_EQ(pending(client, MSG_DEVICE_TCP), 0u);
    // Nobody sends on this connection, so both receives stay pending until the cancel. The first
    // goes directly to the reactor; the second asks for 4096 bytes under a 1024-byte budget and
    // stays in the limiter.
    ASSERT_EQ(api([&] { return socket_proxy_recv_browser(client, a, sizeof a, on_recv, (void*)"direct"); }), SUCCESS);
    EXPECT_EQ(pending(client, MSG_DEVICE_TCP), 1u) << "one reactor operation";
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(1, SL_UNLIMITED); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recv(client, b, sizeof b, on_recv, (void*)"limited"); }), SUCCESS);
    EXPECT_EQ(pending(client, MSG_DEVICE_TCP), 2u) << "and one limiter request";
    u32 count = 0;
    // An unknown device number gets a different code from each function: ASYN_ERR_INTERNAL when
    // counting, SOCKET_PROXY_ERR_INVALID_ARGUMENT when cancelling. Neither disturbs the two
    // receives that are pending.
    EXPECT_EQ(api([&] { return socket_proxy_peek_op_count(client, 7, &count); }), ASYN_ERR_INTERNAL);
    EXPECT_EQ(api([&] { return socket_proxy_cancel(client, 7); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);

    // One cancel has to reach both places an operation can be in. Both completions are then
    // awaited, which also keeps the stack buffers a and b valid for as long as the engine may use
    // them.
    ASSERT_EQ(api([&] { return socket_proxy_cancel(client, MSG_DEVICE_TCP); }), SUCCESS);
    auto direct = g_completions.wait("direct");
    auto limited = g_completions.wait("limited");
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(direct[0].result, MSG_CANCELLED);
    EXPECT_EQ(limited[0].result, MSG_CANCELLED);
    EXPECT_EQ(pending(client, MSG_DEVICE_TCP), 0u);
    for (SOCKET_PROXY_SOCKET s : {client, server, listener}) close_socket(s);
}

TEST_F(SocketProxyTest, ArgumentsAreCheckedBeforeAnythingIsPosted) {
    SOCKET_PROXY_SOCKET t = make_socket(SOCKET_TYPE_TCP);
    SOCKET_PROXY_SOCKET u = make_socket(SOCKET_TYPE_UDP);
    SOCKET_ADDRESS to = loopback_address(9);
    char buf[4];
    const int bad = SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    struct Row {
        const char* what;
        // std::function gives the lambdas, each of which has a type of its own, one common column
        // type.
        std::function<int()> call;
    } rows[] = {
        {"connect without address", [&] { return socket_proxy_connect(t, nullptr, on_connect, nullptr); }},
        {"connect without callback", [&] { return socket_proxy_connect(t, &to, nullptr, nullptr); }},
        {"host of 2 characters", [&] { return socket_proxy_connect_by_domain(t, "ab", 80, on_connect, nullptr); }},
        {"by name without callback", [&] { return socket_proxy_connect_by_domain(t, "abc", 80, nullptr, nullptr); }},
        {"by proxy without callback", [&] { return socket_proxy_connect_by_proxy(t, "abc", 80, nullptr, nullptr); }},
        {"by proxy without host", [&] { return socket_proxy_connect_by_proxy(t, nullptr, 80, on_connect, nullptr); }},
        {"by proxy to a host of 2 characters",
         [&] { return socket_proxy_connect_by_proxy(t, "ab", 80, on_connect, nullptr); }},
        {"by proxy to a host of 128 characters",
         [&] { return socket_proxy_connect_by_proxy(t, std::string(128, 'h').c_str(), 80, on_connect, nullptr); }},
        {"by proxy to a host that adds a header line",
         [&] { return socket_proxy_connect_by_proxy(t, "a.test\r\nX-Evil: 1", 80, on_connect, nullptr); }},
        {"by proxy to a host with a space",
         [&] { return socket_proxy_connect_by_proxy(t, "a.test HTTP/1.0", 80, on_connect, nullptr); }},
        {"accept without callback", [&] { return socket_proxy_accept(t, nullptr, nullptr); }},
        {"recv without buffer", [&] { return socket_proxy_recv(t, nullptr, 4, on_recv, nullptr); }},
        {"recv without callback", [&] { return socket_proxy_uncomplete_recv(t, buf, 4, nullptr, nullptr); }},
        {"browser recv without buffer", [&] { return socket_proxy_recv_browser(t, nullptr, 4, on_recv, nullptr); }},
        {"limited send of 0 bytes", [&] { return socket_proxy_send_in_speed_limit(t, buf, 0, on_send, nullptr); }},
        {"limited sendto without callback",
         [&] { return socket_proxy_sendto_in_speed_limit(u, buf, 4, &to, nullptr, nullptr); }},
        {"sendto by name without host",
         [&] { return socket_proxy_sendto_by_domain(u, buf, 4, nullptr, 9, on_send, nullptr); }},
        {"recvfrom of 0 bytes", [&] { return socket_proxy_recvfrom(u, buf, 0, on_recvfrom, nullptr); }},
        {"socket of type 3", [&] {
             // Starts at 0, which is a valid descriptor number, so the check proves that a failed
             // create overwrites the handle with the invalid value.
             SOCKET_PROXY_SOCKET s = 0;
             int ret = socket_proxy_create(&s, 3);
             EXPECT_EQ(s, 0xFFFFFFFFu);
             return ret;
         }},
    };
    // Neither socket is connected or bound by the test, so the common result shows that the
    // arguments are judged before the state of the socket. The checks after the loop confirm that
    // no refused call left an operation or a callback behind.
    for (const Row& row : rows) EXPECT_EQ(api(row.call), bad) << row.what;
    EXPECT_EQ(pending(t, MSG_DEVICE_TCP), 0u);
    EXPECT_EQ(pending(u, MSG_DEVICE_UDP), 0u);
    EXPECT_TRUE(g_completions.all().empty());
    close_socket(t);
    close_socket(u);
}

// Without a callback record a direct receive fails like a send does, instead of calling back
// inside the call.
TEST_F(SocketProxyTest, NoRecordMeansAnErrorAndNoCallback) {
    ScopedEmbedder embedder;
    // Installed with an ample budget before the sockets are made, so that only the calls under
    // test run short of memory.
    LimitedAllocator::install(embedder, 1 << 30);
    SOCKET_PROXY_SOCKET t = make_socket(SOCKET_TYPE_TCP);
    SOCKET_PROXY_SOCKET u = make_socket(SOCKET_TYPE_UDP);
    SOCKET_ADDRESS to = loopback_address(9);
    char buf[4] = {};
    struct Row {
        const char* what;
        std::function<int()> call;
        // The codes differ by path: sendto has one of its own, and the limited receive reports
        // ERR_OUT_OF_MEMORY, while the rest give SOCKET_PROXY_ERR_NO_RECORD.
        int expected;
    } rows[] = {
        {"browser recv", [&] { return socket_proxy_recv_browser(t, buf, 4, on_recv, (void*)"cb"); },
         SOCKET_PROXY_ERR_NO_RECORD},
        {"send", [&] { return socket_proxy_send(t, buf, 4, on_send, (void*)"cb"); }, SOCKET_PROXY_ERR_NO_RECORD},
        {"connect", [&] { return socket_proxy_connect(t, &to, on_connect, (void*)"cb"); }, SOCKET_PROXY_ERR_NO_RECORD},
        {"connect by proxy", [&] { return socket_proxy_connect_by_proxy(t, "abc", 80, on_connect, (void*)"cb"); },
         SOCKET_PROXY_ERR_NO_RECORD},
        {"sendto", [&] { return socket_proxy_sendto(u, buf, 4, &to, on_send, (void*)"cb"); },
         SOCKET_PROXY_ERR_SENDTO_NO_RECORD},
        {"limited recv", [&] { return socket_proxy_recv(t, buf, 4, on_recv, (void*)"cb"); }, ERR_OUT_OF_MEMORY},
    };
    for (const Row& row : rows) {
        int ret = api([&] {
            // The budget is 0 for this single call and is restored inside the same block, so
            // neither the harness nor other work of the engine meets a failed allocation.
            LimitedAllocator::set_budget(0);
            int r = row.call();
            LimitedAllocator::set_budget(1 << 30);
            return r;
        });
        EXPECT_EQ(ret, row.expected) << row.what;
    }
    usleep(300000);  // a tick of the limiter included
    EXPECT_TRUE(g_completions.all().empty());
    EXPECT_EQ(pending(t, MSG_DEVICE_TCP), 0u);
    close_socket(t);
    close_socket(u);
}

// A datagram socket that waits for a datagram (its receive queued in the limiter) and has a
// send-by-name lookup out: clearing the send table closes it, so its receive must end with
// MSG_CANCELLED instead of being posted later to a descriptor that the next socket may have.
TEST_F(SocketProxyTest, ClearingCancelsTheOtherOperationsOfTheSocketsItCloses) {
    CannedResolver::get().answer("slow.test", "127.0.0.1");
    CannedResolver::get().stall("slow.test");
    SOCKET_PROXY_SOCKET u = make_socket(SOCKET_TYPE_UDP);
    SOCKET_ADDRESS here = loopback_address(0);
    ASSERT_EQ(api([&] { return socket_proxy_bind(u, &here); }), SUCCESS);
    // Static, so the memory is still there even if the receive ended only after the test function
    // had returned.
    static char old_buffer[4096];
    static const char byte = 'x';
    on_engine([&] {
        EXPECT_EQ(socket_proxy_set_speed_limit(1, SL_UNLIMITED), SUCCESS);  // 1024-byte budget: the receive waits
        // As the request is larger than the budget, the receive sits in the limiter and not in the
        // reactor; closing the descriptor alone would not end it.
        EXPECT_EQ(socket_proxy_recvfrom(u, old_buffer, sizeof old_buffer, on_recvfrom, (void*)"old"), SUCCESS);
        EXPECT_EQ(socket_proxy_sendto_by_domain(u, &byte, 1, "slow.test", 9, on_send, (void*)"sendto"), SUCCESS);
    });
    ASSERT_EQ(pending(u, MSG_DEVICE_UDP), 2u) << "the receive and the lookup";

    EXPECT_EQ(api([] { return socket_proxy_clear_fd_msgid_set(MSG_DEVICE_UDP); }), SUCCESS);
    // Awaited before the lookup is released, so the receive must have been ended by the clearing
    // and not by the lookup finishing.
    auto old = g_completions.wait("old", 1, 3000);
    ASSERT_EQ(old.size(), 1u) << "the receive of the closed socket ends";
    EXPECT_EQ(old[0].result, MSG_CANCELLED);
    EXPECT_EQ(old[0].bytes, 0u);
    CannedResolver::get().release();
    // The lookup still reports once for its send, although its socket was closed while it was out.
    EXPECT_EQ(g_completions.wait("sendto").size(), 1u);
    EXPECT_EQ(pending(u, MSG_DEVICE_UDP), 0u);
}
