// test-labels: unit
// The socket handler of an instance, through the engine's sockets: the bounded send queue with one
// datagram at the socket at a time, refused sends, transactions and their keys, reception, release
// with sends in flight, and a bind that the socket layer moves.
#include "engine/dht/socket_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dht_engine_env.h"

namespace {

using namespace kxm_test;

// Registers a DHT search before each test, which creates the instance and its socket handler;
// sh_ptr() has nothing to return until then.
class DkSocket : public DhtEngineTest {
protected:
    void SetUp() override {
        DhtEngineTest::SetUp();
        start_node();
        ASSERT_EQ(register_dht(0, 1), SUCCESS);
    }
};

// A datagram from the engine's allocator, as the handler frees it.
u8* datagram_of(const std::string& text) {
    // The block holds just the characters without a terminating zero, so its length has to travel
    // with it.
    void* block = nullptr;
    EXPECT_EQ(yb_malloc(static_cast<u32>(text.size()), &block), SUCCESS);
    memcpy(block, text.data(), text.size());
    return static_cast<u8*>(block);
}

// Sends text from the engine thread and settles who owns the buffer. The handler keeps it on
// success and also when the key is in use; after any other result it is freed here. The optional
// owned flag reports which case applied, and the default arguments send without a waiting record.
int send_text(const std::string& text, u16 port, void* waiting = nullptr, u32 key = 0, bool* owned = nullptr) {
    u8* datagram = datagram_of(text);
    int ret = sh_send_packet(sh_ptr(DK_INSTANCE_DHT), loopback_ip(), port, datagram, static_cast<u32>(text.size()),
                             waiting, key);
    const bool handler_owns = ret == SUCCESS || ret == DK_ERR_KEY_IN_USE;
    if (!handler_owns) yb_free(datagram);  // the caller's again: a second free by the handler would show
    if (owned != nullptr) *owned = handler_owns;
    return ret;
}

std::vector<std::string> texts(const std::vector<UdpDatagram>& datagrams) {
    std::vector<std::string> out;
    for (const UdpDatagram& d : datagrams) out.push_back(d.bytes);
    return out;
}

TEST_F(DkSocket, BurstArrivesOnceEachInOrderAndTheQueueRefusesBeyondItsBound) {
    UdpPeer sink;
    std::vector<int> results;
    on_engine([&] {
        // Nothing completes inside one engine call: the first datagram is at the socket, the others wait.
        for (int i = 0; i < 53; ++i) results.push_back(send_text("datagram " + std::to_string(i), sink.port()));
        return 0;
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 53; ++i) {
        SCOPED_TRACE(i);
        // Sends 0 to 50, 51 in all, are accepted; 51 and 52 get -1. Two sends beyond the bound
        // show that the refusal holds and is not a single failure.
        EXPECT_EQ(results[static_cast<size_t>(i)], i <= 50 ? SUCCESS : -1) << "more than 50 waiting refuse the next";
        if (i <= 50) expected.push_back("datagram " + std::to_string(i));
    }
    std::vector<UdpDatagram> got = sink.wait_for(expected.size());
    // Listens on after the expected number, so a duplicate or a datagram that was refused but
    // still sent would be seen.
    for (const UdpDatagram& d : sink.take(300)) got.push_back(d);
    // Comparing whole lists checks loss, repetition and order at once.
    EXPECT_EQ(texts(got), expected);
    for (const UdpDatagram& d : got) EXPECT_EQ(d.from_port, dht_port_);
    EXPECT_TRUE(send_queue_drained(DK_INSTANCE_DHT));
    // A full queue is no lasting state: once drained, it accepts sends again.
    EXPECT_EQ(on_engine([&] { return send_text("after", sink.port()); }), SUCCESS);
    EXPECT_EQ(texts(sink.wait_for(1)), std::vector<std::string>{"after"});
}

TEST_F(DkSocket, RefusedSendsLeaveTheDatagramWithTheCallerAndNothingBehind) {
    UdpPeer sink;
    ScopedEmbedder embedder;
    // A budget so large that nothing fails while the test prepares; the small ones are set just
    // around the send.
    LimitedAllocator::install(embedder, 1 << 30);
    int lookup = 0;  // a waiting record: only its address matters
    std::vector<int> results;
    // Every allocation of the send, then the socket layer's own, fails in turn.
    for (int budget = 0; budget <= 12; ++budget) {
        on_engine([&] {
            // Allocated before the budget is cut, so that the failures hit the send and not its
            // preparation.
            u8* datagram = datagram_of("budget " + std::to_string(budget));
            LimitedAllocator::set_budget(budget);
            int ret = sh_send_packet(sh_ptr(DK_INSTANCE_DHT), loopback_ip(), sink.port(), datagram, 9, &lookup,
                                     static_cast<u32>(budget));
            // Lifted right after the send, so that the checks and the engine's further work do not
            // run short of memory.
            LimitedAllocator::set_budget(1 << 30);
            if (ret != SUCCESS) yb_free(datagram);
            results.push_back(ret);
            void* waiting = nullptr;
            // The budget serves as the key, so each round looks up its own transaction and cannot
            // find one from an earlier round. A refused send must leave neither the waiting record
            // nor the address behind.
            sh_get_resp_handler(sh_ptr(DK_INSTANCE_DHT), static_cast<u32>(budget), &waiting);
            EXPECT_EQ(waiting, ret == SUCCESS ? &lookup : nullptr) << "budget " << budget;
            EXPECT_EQ(sh_resp_sent_to(sh_ptr(DK_INSTANCE_DHT), static_cast<u32>(budget), loopback_ip(), sink.port()),
                      ret == SUCCESS ? 1 : 0);
            return 0;
        });
        if (results.back() == SUCCESS) {
            // Taking the datagram here keeps it from being counted in the next round.
            ASSERT_EQ(sink.wait_for(1).size(), 1u) << "budget " << budget;
        }
    }
    EXPECT_NE(std::find(results.begin(), results.end(), static_cast<int>(SOCKET_PROXY_ERR_SENDTO_NO_RECORD)),
              results.end())
        << "one budget lets the handler through and makes the socket layer refuse";
    EXPECT_EQ(results.front(), ERR_OUT_OF_MEMORY);
    // The largest budget covers every allocation of a send, so the loop has passed through all
    // points of failure.
    EXPECT_EQ(results.back(), SUCCESS);
    EXPECT_TRUE(send_queue_drained(DK_INSTANCE_DHT)) << "no refused send stayed in the queue";
    // The transactions of the successful sends still point to a local variable, so they are
    // removed before it goes out of scope.
    on_engine([&] { return sh_clear_resp_handler(sh_ptr(DK_INSTANCE_DHT), &lookup); });
}

TEST_F(DkSocket, ASendThatKeepsFailingIsDroppedAndTheNextGoesOut) {
    UdpPeer sink;
    on_engine([&] {
        // Port 0 makes every send of this datagram fail in the socket layer.
        EXPECT_EQ(send_text("nowhere", 0), SUCCESS);
        // Queued in the same engine call, so it waits behind the failing datagram and can only go
        // out once that one has been given up.
        EXPECT_EQ(send_text("next", sink.port()), SUCCESS);
        return 0;
    });
    EXPECT_EQ(texts(sink.wait_for(1)), std::vector<std::string>{"next"});
    EXPECT_TRUE(sink.take(200).empty());
}

TEST_F(DkSocket, KeysBelongToOneLookupWhichMaySendSeveralDatagramsUnderOne) {
    UdpPeer first, second, third;
    int lookup_a = 0, lookup_b = 0;
    on_engine([&] {
        bool owned = false;
        EXPECT_EQ(send_text("a1", first.port(), &lookup_a, 77), SUCCESS);
        // The first send bound key 77 to lookup_a, so another lookup cannot use it, even toward a
        // different port.
        EXPECT_EQ(send_text("b1", third.port(), &lookup_b, 77, &owned), DK_ERR_KEY_IN_USE);
        EXPECT_TRUE(owned) << "the handler frees the datagram of a key in use";
        // The same lookup may reuse its key, toward a new address as well as toward one it has
        // already sent to.
        EXPECT_EQ(send_text("a2", second.port(), &lookup_a, 77), SUCCESS);
        EXPECT_EQ(send_text("a3", second.port(), &lookup_a, 77), SUCCESS);
        EXPECT_EQ(send_text("b2", third.port(), &lookup_b, 78), SUCCESS);
        return 0;
    });
    EXPECT_EQ(texts(first.wait_for(1)), std::vector<std::string>{"a1"});
    EXPECT_EQ(texts(second.wait_for(2)), (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(texts(third.wait_for(1)), std::vector<std::string>{"b2"});
    on_engine([&] {
        DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_DHT);
        // A match needs both the key and the address: key 77 knows the first two ports, while key
        // 78 does not know the first.
        EXPECT_EQ(sh_resp_sent_to(sh, 77, loopback_ip(), first.port()), 1);
        EXPECT_EQ(sh_resp_sent_to(sh, 77, loopback_ip(), second.port()), 1);
        EXPECT_EQ(sh_resp_sent_to(sh, 77, loopback_ip(), third.port()), 0) << "b1 never went";
        EXPECT_EQ(sh_resp_sent_to(sh, 78, loopback_ip(), first.port()), 0);
        void* waiting = nullptr;
        sh_get_resp_handler(sh, 77, &waiting);
        EXPECT_EQ(waiting, &lookup_a);
        // A lookup's transactions go at once; answers to them then find nothing.
        sh_clear_resp_handler(sh, &lookup_a);
        // The variable still holds lookup_a from the call before, so the null below shows that the
        // handler overwrites it when it finds nothing.
        sh_get_resp_handler(sh, 77, &waiting);
        EXPECT_EQ(waiting, nullptr);
        // Clearing goes by lookup, so the other lookup's transaction under 78 is untouched.
        sh_get_resp_handler(sh, 78, &waiting);
        EXPECT_EQ(waiting, &lookup_b);
        sh_clear_resp_handler(sh, &lookup_b);
        return 0;
    });
}

TEST_F(DkSocket, EmptyDatagramDoesNotStopReception) {
    UdpPeer peer;
    // A UDP datagram of length zero is valid and reads as 0 bytes, which must not be taken for the
    // end of the socket.
    ASSERT_TRUE(peer.send_to(dht_port_, ""));
    ASSERT_TRUE(peer.send_to(dht_port_, "after the empty one"));
    ASSERT_TRUE(eventually([] { return !ProtocolRecord::get().packets_of(DK_INSTANCE_DHT).empty(); }));
    // Leaves time for a late record of the empty datagram, so the comparison below also shows that
    // it was not passed to the protocol.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(texts(ProtocolRecord::get().packets_of(DK_INSTANCE_DHT)), std::vector<std::string>{"after the empty one"});
}

TEST_F(DkSocket, InstanceDestroyedWithSendsInFlightFreesEverythingOnceTheyComeBack) {
    UdpPeer sink;
    const u32 released = on_engine_value<u32>([&] {
        // Sends and destroy share one engine call, so no completion can come in between. The
        // sink's address is merely a convenient waiting record, and one record may use key 5 for
        // all twenty.
        for (int i = 0; i < 20; ++i) send_text("late " + std::to_string(i), sink.port(), &sink, 5);
        dk_manager_destory(DK_INSTANCE_DHT);
        return sh_released_count();
    });
    EXPECT_EQ(released, 1u) << "the handler waits for its cancelled completions";
    // The count falls back to 0 once the completions have come in and the handler is freed.
    EXPECT_TRUE(eventually([] { return on_engine_value<u32>([] { return sh_released_count(); }) == 0; }));
    EXPECT_EQ(on_engine_value<DK_SOCKET_HANDLER*>([] { return sh_ptr(DK_INSTANCE_DHT); }), nullptr);
    EXPECT_LE(sink.take(200).size(), 1u) << "at most the datagram already at the socket";
    // A new instance gets a new socket on the same port.
    ASSERT_EQ(register_dht(1, 2), SUCCESS);
    // A socket left open on the port would have moved the new bind, as the DkSocketBind test
    // shows.
    EXPECT_EQ(on_engine_value<u32>([] { return sh_get_bound_port(sh_ptr(DK_INSTANCE_DHT)); }), dht_port_);
}

TEST_F(DkSocket, EngineStopWithSendsInFlightLeavesNothing) {
    UdpPeer sink;
    on_engine([&] {
        for (int i = 0; i < 20; ++i) send_text("late " + std::to_string(i), sink.port());
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);  // the leak check of the sanitizer build sees what stays
    // Read directly and not through on_engine, as the engine has been stopped.
    EXPECT_EQ(sh_released_count(), 0u);
}

}  // namespace

namespace {

using namespace kxm_test;

// Registers nothing in advance, because the port has to be taken before the instance binds its
// socket.
class DkSocketBind : public DhtEngineTest {};

TEST_F(DkSocketBind, TakenPortMovesTheBindAndBothPortsCanBeRead) {
    start_node();
    // Occupies the configured port on all addresses, so the engine's own bind to it fails.
    UdpPeer holder("0.0.0.0", dht_port_);
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    on_engine([&] {
        DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_DHT);
        // The two getters differ after a move: one still gives the configured port, the other the
        // port in use, 256 higher.
        EXPECT_EQ(sh_get_udp_port(sh), dht_port_);
        EXPECT_EQ(sh_get_bound_port(sh), dht_port_ + 256);
        return 0;
    });
    UdpPeer peer;
    // Proves that the moved socket really receives, not just that the port number changed.
    ASSERT_TRUE(peer.send_to(static_cast<u16>(dht_port_ + 256), "moved"));
    EXPECT_TRUE(eventually([] { return !ProtocolRecord::get().packets_of(DK_INSTANCE_DHT).empty(); }));
    EXPECT_TRUE(holder.take(100).empty());
}

}  // namespace
