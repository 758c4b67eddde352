// test-labels: integration concurrency
// The reliable UDP over a fake socket (emule_udt_env.h) on the engine's test clock: how sends are
// cut and paced by the windows, what an ACK changes (peer window, congestion window, round-trip
// estimate, time-out, duplicate ACKs), the resends of a silent peer and their capped back-off, the
// probe of a closed window, the receive set's limits and advertised window, take-over attempts, the
// traversal's tries and failures, the registration at the rendezvous server (also one named by a
// host name), and a table of hostile datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "async/dns_reactor.h"
#include "tests/engine/emule/emule_udt_env.h"

namespace {

using kxm_test::emule_hash;
using kxm_test::feed;
using kxm_test::kNatPort;
using kxm_test::kPeerPort;
using kxm_test::loopback;
using kxm_test::on_engine;
using kxm_test::peer_ack;
using kxm_test::peer_data;
using kxm_test::peer_ping;
using kxm_test::SentDatagram;
using kxm_test::TestClock;
using kxm_test::wait_until;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<u8> bytes_of(u32 n, u8 seed = 1) {
    std::vector<u8> out(n);
    for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 13);
    return out;
}

class EmuleUdt : public kxm_test::UdtEngineTest {
protected:
    // DATA segment numbers sent so far, in order.
    std::vector<u32> data_numbers() {
        std::vector<u32> out;
        for (const auto& d : sent(0xEA)) out.push_back(d.segment());
        return out;
    }
    bool wait_sends(size_t n) {
        return wait_until([&] { return on_engine([&] { return user_.sends.size() >= n ? 1 : 0; }) == 1; });
    }
    size_t count_of(u8 opcode) { return sent(opcode).size(); }
    // What went out but the connection's keep-alives.
    size_t answers() {
        size_t n = 0;
        for (const auto& d : sent()) n += d.bytes.size() == 6 ? 0 : 1;
        return n;
    }
    bool wait_count(u8 opcode, size_t n, int ms = 5000) {
        return wait_until([&] { return count_of(opcode) >= n; }, ms);
    }
};

// 1,287 bytes are two segments; with nothing in flight and the window of 512 the first goes alone
// and the second after its ACK; then the send completes. 1,286 bytes are one segment.
TEST_F(EmuleUdt, SendsAreCutAndPacedByTheWindow) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(1287)); }), SUCCESS);
    pause_ms(100);
    std::vector<SentDatagram> data = sent(0xEA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].segment(), 1u);
    EXPECT_EQ(data[0].payload_length(), 1286u);
    EXPECT_EQ(data[0].word(6), conn());
    EXPECT_EQ(data[0].ip, peer_ip_);
    EXPECT_EQ(data[0].port, kPeerPort);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.sends.size()); }), 0) << "completed before all went out";

    feed_peer(peer_ack(conn(), 1, 8192));
    data = sent(0xEA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].segment(), 2u);
    EXPECT_EQ(data[1].payload_length(), 1u);
    ASSERT_TRUE(wait_sends(1));
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.sends[0].first); }), 1287);

    feed_peer(peer_ack(conn(), 2, 8192));
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(1286)); }), SUCCESS);
    data = sent(0xEA);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[2].segment(), 3u);
    EXPECT_EQ(data[2].payload_length(), 1286u);
    EXPECT_EQ(std::vector<u8>(data[2].bytes.begin() + 14, data[2].bytes.end()), bytes_of(1286));
    ASSERT_TRUE(wait_sends(2));
}

// An ACK for a number not in flight only sets the peer window: a window of 0 holds the next send
// back, and the congestion window does not grow.
TEST_F(EmuleUdt, AckOfUnknownNumberOnlySetsThePeerWindow) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    feed_peer(peer_ack(conn(), 77, 0));
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::peer_window), 0u);
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::window), 512u);
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(100)); }), SUCCESS);
    pause_ms(100);
    EXPECT_EQ(count_of(0xEA), 0u);
    feed_peer(peer_ack(conn(), 78, 8192));
    EXPECT_EQ(count_of(0xEA), 1u);
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::window), 512u);
}

// Out of order, delivered in order once the gap closes; a repeated segment is acknowledged again,
// not kept and not delivered twice.
TEST_F(EmuleUdt, SegmentsAreDeliveredInOrderOnce) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    on_engine([&] {
        user_.recv_size = 6;
        return user_.arm();
    });
    EXPECT_EQ(feed_peer(peer_data(conn(), 2, {'d', 'e', 'f'})), 1);
    EXPECT_EQ(feed_peer(peer_data(conn(), 1, {'a', 'b', 'c'})), 1);
    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return static_cast<int>(user_.received.size()); }) == 6; }));
    EXPECT_EQ(feed_peer(peer_data(conn(), 1, {'a', 'b', 'c'})), 0) << "a delivered segment kept again";
    EXPECT_EQ(feed_peer(peer_data(conn(), 2, {'d', 'e', 'f'})), 0);
    pause_ms(100);
    const std::vector<SentDatagram> acks = sent(0xEB);
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(acks[0].segment(), 2u);
    EXPECT_EQ(acks[0].window(), 24576u - 3);
    EXPECT_EQ(acks[1].segment(), 1u);
    EXPECT_EQ(acks[2].segment(), 1u);
    EXPECT_EQ(acks[3].segment(), 2u);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.received.size()); }), 6);
    EXPECT_EQ(on_engine([&] { return std::string(user_.received.begin(), user_.received.end()) == "abcdef" ? 1 : 0; }), 1);
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDT_RECV_BUFFER)); }), 0);
}

// With 65 segments kept, next + 25 is still kept and next + 26 dropped without ACK; the kept
// segments stay in their UDP buffers.
TEST_F(EmuleUdt, ReceiveSetBeyondSixtyFourKeepsOnlyNearSegments) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    const u32 udp_before = on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); });
    for (u32 n = 100; n < 165; ++n) ASSERT_EQ(feed_peer(peer_data(conn(), n, bytes_of(10))), 1) << n;
    EXPECT_EQ(feed_peer(peer_data(conn(), 26, bytes_of(10))), 1) << "next + 25 dropped";
    EXPECT_EQ(feed_peer(peer_data(conn(), 27, bytes_of(10))), 0) << "next + 26 kept";
    const std::vector<SentDatagram> acks = sent(0xEB);
    ASSERT_EQ(acks.size(), 66u);
    EXPECT_EQ(acks.back().segment(), 26u);
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); }),
              static_cast<int>(udp_before + 66));
}

// The advertised window shrinks by each kept payload and is 0 at 24,576 bytes buffered; a segment
// past it is dropped without ACK and keeps no buffer.
TEST_F(EmuleUdt, AdvertisedWindowReachesZero) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    const int udp_before = on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); });
    for (u32 n = 1; n <= 24; ++n) ASSERT_EQ(feed_peer(peer_data(conn(), n, bytes_of(1024))), 1) << n;
    EXPECT_EQ(feed_peer(peer_data(conn(), 25, bytes_of(1024))), 0) << "kept past the window";
    const std::vector<SentDatagram> acks = sent(0xEB);
    ASSERT_EQ(acks.size(), 24u);
    for (u32 k = 1; k <= 24; ++k) EXPECT_EQ(acks[k - 1].window(), 24576u - 1024 * k) << k;
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); }), udp_before + 24);
}

// Out of order the set keeps whole segments only while they fit the window (19 of 1,286 bytes), the
// next expected one even beyond it, so that the reader can take them; what the reader took makes
// room for the segments dropped before.
TEST_F(EmuleUdt, ReceiveSetStaysWithinTheWindow) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    auto live = [] {
        return on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); });
    };
    const int udp_before = live();
    int kept = 0;
    for (u32 n = 2; n <= 91; ++n) kept += feed_peer(peer_data(conn(), n, bytes_of(1286, static_cast<u8>(n))));
    EXPECT_EQ(kept, 19);
    EXPECT_EQ(live(), udp_before + 19);
    std::vector<SentDatagram> acks = sent(0xEB);
    ASSERT_EQ(acks.size(), 19u);
    EXPECT_EQ(acks.back().segment(), 20u);
    EXPECT_EQ(acks.back().window(), 24576u - 19 * 1286);
    EXPECT_EQ(feed_peer(peer_data(conn(), 1, bytes_of(1286, 1))), 1) << "the next expected segment dropped";
    EXPECT_EQ(sent(0xEB).back().window(), 0u);
    EXPECT_EQ(live(), udp_before + 20);
    on_engine([&] {
        user_.recv_size = 20 * 1286;
        return user_.arm();
    });
    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return static_cast<int>(user_.received.size()); }) == 20 * 1286; }));
    EXPECT_EQ(live(), udp_before);
    EXPECT_EQ(feed_peer(peer_data(conn(), 21, bytes_of(1286, 21))), 1) << "room made by the reader";
    acks = sent(0xEB);
    EXPECT_EQ(acks.back().segment(), 21u);
    EXPECT_EQ(acks.back().window(), 24576u - 1286);
}

// Acknowledging the oldest in flight grows the window; three ACKs of later segments resend the
// oldest once and halve the threshold; the oldest's ACK then sets the window to it.
TEST_F(EmuleUdt, ThreeDuplicateAcksResendTheOldest) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(30 * 1286)); }), SUCCESS);
    u32 acked = 0;
    // Acknowledge the oldest until four are in flight.
    while (true) {
        const std::vector<u32> numbers = data_numbers();
        ASSERT_FALSE(numbers.empty());
        if (numbers.back() - acked >= 4) break;
        ++acked;
        feed_peer(peer_ack(conn(), acked, 65536));
        ASSERT_LT(acked, 20u);
    }
    const u32 oldest = acked + 1;
    const u32 window = queue_field(&EMULE_UDT_SEND_QUEUE::window);
    auto sends_of = [&](u32 n) {
        const std::vector<u32> numbers = data_numbers();
        return std::count(numbers.begin(), numbers.end(), n);
    };
    feed_peer(peer_ack(conn(), oldest + 1, 65536));
    feed_peer(peer_ack(conn(), oldest + 2, 65536));
    EXPECT_EQ(sends_of(oldest), 1) << "resent before the third duplicate";
    feed_peer(peer_ack(conn(), oldest + 3, 65536));
    EXPECT_EQ(sends_of(oldest), 2) << "the third duplicate resends the oldest";
    const u32 grown = window + 3 * 1300;  // still below the threshold of 65,535
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::threshold), std::max(grown / 2, 1300u));
    feed_peer(peer_ack(conn(), oldest, 65536));
    // The resent oldest gives no round-trip sample; its ACK sets the window to the threshold.
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::window), std::max(grown / 2, 1300u));
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::duplicates), 0u);
}

// A peer that closes its window with the ACK of the last segment in flight is probed after the
// time-out with the next segment, which is resent until acknowledged; its ACK opens the window.
TEST_F(EmuleUdt, ClosedWindowIsProbedAfterTheTimeOut) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(3 * 1286)); }), SUCCESS);
    ASSERT_EQ(data_numbers(), std::vector<u32>{1});
    // A round trip of a second makes the time-out long enough to tell the probe from a send at once.
    TestClock::advance(1000);
    u32 closed_at = 0;
    on_engine([&] {
        yb_time_ms(&closed_at);
        return feed(peer_ack(conn(), 1, 0), peer_ip_, kPeerPort);
    });
    const u32 timeout = queue_field(&EMULE_UDT_SEND_QUEUE::timeout);
    EXPECT_GE(timeout, 1000u);
    TestClock::advance(timeout);
    ASSERT_TRUE(wait_count(0xEA, 2)) << "no probe: the queue stalls";
    std::vector<SentDatagram> data = sent(0xEA);
    EXPECT_EQ(data[1].segment(), 2u);
    EXPECT_GE(data[1].at_ms - closed_at, timeout) << "sent into the closed window before the time-out";
    // Unanswered, the probe is resent on the doubled time-out like any segment in flight.
    TestClock::advance(2 * timeout);
    ASSERT_TRUE(wait_count(0xEA, 3));
    EXPECT_EQ(sent(0xEA)[2].segment(), 2u);
    feed_peer(peer_ack(conn(), 2, 8192));
    const std::vector<u32> numbers = data_numbers();
    EXPECT_EQ(numbers.back(), 3u) << "the opened window sends the rest";
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 3u), 1);
    ASSERT_TRUE(wait_sends(1));
}

// The round-trip arithmetic: s' = (7s + d) / 8, v' = (|d - s| + 3v) / 4, time-out max(s' + 4v', 25).
TEST_F(EmuleUdt, RoundTripEstimate) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    u32 s = 0, v = 3;
    // Each below the time-out then in force, so that no resend spoils the sample.
    const u32 delays[] = {1000, 200, 600};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(100)); }), SUCCESS);
        // The segment goes out on the device's own pass: its send time must come before the step.
        ASSERT_TRUE(wait_until([&] {
            const std::vector<u32> numbers = data_numbers();
            return std::find(numbers.begin(), numbers.end(), i + 1) != numbers.end();
        }));
        TestClock::advance(delays[i]);
        feed_peer(peer_ack(conn(), i + 1, 65536));
        const u32 s2 = queue_field(&EMULE_UDT_SEND_QUEUE::srtt);
        const u32 v2 = queue_field(&EMULE_UDT_SEND_QUEUE::rtt_variation);
        // The real time that passed besides the clock's step is unknown but small: find the d.
        bool matched = false;
        for (u32 d = delays[i]; d < delays[i] + 2000 && !matched; ++d) {
            const u32 diff = d > s ? d - s : s - d;
            matched = (7 * s + d) / 8 == s2 && (diff + 3 * v) / 4 == v2;
        }
        EXPECT_TRUE(matched) << "srtt " << s2 << " variation " << v2;
        EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::timeout), std::max(s2 + 4 * v2, 25u));
        s = s2;
        v = v2;
    }
}

// A silent peer: the segment is resent each time the doubling time-out passes, never every tick,
// the shift stops at 6; the ACK of a segment sent once brings it back to 0.
TEST_F(EmuleUdt, SilentPeerGetsBoundedResends) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(100)); }), SUCCESS);
    for (int second = 0; second < 60; ++second) {
        TestClock::advance(1000);
        pause_ms(40);
    }
    std::vector<SentDatagram> data = sent(0xEA);
    EXPECT_GE(data.size(), 5u);
    EXPECT_LE(data.size(), 7u) << "more resends in a minute than the doubling time-out allows";
    for (size_t i = 2; i < data.size(); ++i)
        EXPECT_GT(data[i].at_ms - data[i - 1].at_ms, data[i - 1].at_ms - data[i - 2].at_ms) << "gap " << i;
    // Ten more minutes: the wait stops growing at 1,721 << 6 ms (the window's halving at 1,300).
    for (int step = 0; step < 60; ++step) {
        TestClock::advance(10000);
        pause_ms(40);
    }
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::backoff), 6u);
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::window), 1300u);
    data = sent(0xEA);
    for (size_t i = 1; i < data.size(); ++i)
        EXPECT_LE(data[i].at_ms - data[i - 1].at_ms, (1721u << 6) + 10000 + 2000) << "gap " << i;
    EXPECT_LE(data.size(), 14u);
    feed_peer(peer_ack(conn(), 1, 65536));
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::backoff), 6u) << "the ACK of a resent segment";
    ASSERT_EQ(on_engine([&] { return user_.send(bytes_of(100)); }), SUCCESS);
    feed_peer(peer_ack(conn(), 2, 65536));
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::backoff), 0u) << "the ACK of a segment sent once";
}

// Nobody takes a connection over: a PING from a third address, a keep-alive from an unknown one,
// DATA and ACK from another port change nothing.
TEST_F(EmuleUdt, TakeOverAttemptsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    on_engine([&] {
        user_.udt()->last_activity = 12345;
        feed(peer_ping(hash_, conn()), loopback(3), kPeerPort);
        feed(peer_ping(hash_, 0), loopback(3), 5555);
        feed(kxm_test::udt_packet(0xE2, {}), loopback(3), kPeerPort);
        feed(peer_data(conn(), 1, {1, 2, 3}), loopback(2), kPeerPort + 1);
        feed(peer_ack(conn(), 1, 0), loopback(3), kPeerPort);
        return 0;
    });
    EXPECT_EQ(on_engine([&] { return user_.udt()->peer_ip == peer_ip_ ? 1 : 0; }), 1);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.udt()->peer_port); }), kPeerPort);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.udt()->last_activity); }), 12345);
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::peer_window), 8192u);
    EXPECT_EQ(count_of(0xEB), 0u);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.connects.size()); }), 1);
    // From the peer's own address the keep-alive counts.
    on_engine([&] { return feed(kxm_test::udt_packet(0xE2, {}), peer_ip_, kPeerPort); });
    EXPECT_NE(on_engine([&] { return static_cast<int>(user_.udt()->last_activity); }), 12345);
}

// While traversing: SYNC2 answers and NAT failed count only from the rendezvous server; once it
// named the peer, only a PING from there opens the connection; a second answer moves the pings.
TEST_F(EmuleUdt, TraversalTakesAnswersOnlyFromTheServer) {
    ASSERT_EQ(connect(), SUCCESS);
    ASSERT_TRUE(wait_count(0xE9, 1));
    const SentDatagram sync2 = sent(0xE9)[0];
    EXPECT_EQ(sync2.ip, loopback(1));
    EXPECT_EQ(sync2.port, kNatPort);
    EXPECT_EQ(sync2.bytes.size(), 42u);
    EXPECT_EQ(std::vector<u8>(sync2.bytes.begin() + 26, sync2.bytes.end()), hash_);
    on_engine([&] {
        feed(kxm_test::sync2_answer(loopback(9), 7000, hash_), loopback(1), kNatPort + 1);
        feed(kxm_test::nat_failed(hash_), loopback(5), kNatPort);
        return 0;
    });
    EXPECT_EQ(count_of(0xE2), 0u) << "a ping after a stranger's answer";
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.connects.size()); }), 0);

    on_engine([&] { return feed(kxm_test::sync2_answer(peer_ip_, kPeerPort, hash_), loopback(1), kNatPort); });
    std::vector<SentDatagram> pings = sent(0xE2);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].ip, peer_ip_);
    EXPECT_EQ(pings[0].port, kPeerPort);
    EXPECT_EQ(pings[0].word(22), conn());
    on_engine([&] { return feed(kxm_test::sync2_answer(loopback(4), 4444, hash_), loopback(1), kNatPort); });
    pings = sent(0xE2);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[1].ip, loopback(4));
    EXPECT_EQ(pings[1].port, 4444);
    // The first address is no longer the peer's.
    on_engine([&] { return feed(peer_ping(hash_, 1), peer_ip_, kPeerPort); });
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.connects.size()); }), 0);
    on_engine([&] { return feed(peer_ping(hash_, 1), loopback(4), 4444); });
    EXPECT_EQ(on_engine([&] { return user_.connects.size() == 1 ? user_.connects[0] : 99; }), 0);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.udt()->state); }), EMULE_UDT_STATE_CONNECTED);
}

TEST_F(EmuleUdt, NatFailedFromTheServerFailsAtOnce) {
    ASSERT_EQ(connect(), SUCCESS);
    on_engine([&] { return feed(kxm_test::nat_failed(hash_), loopback(1), kNatPort); });
    EXPECT_EQ(on_engine([&] { return user_.connects.size() == 1 ? user_.connects[0] : 99; }), -1);
    EXPECT_EQ(on_engine([&] { return user_.udt()->traversal == nullptr ? 1 : 0; }), 1);
}

// No answer: eight SYNC2 about 4 s apart, the failure at the next tick.
TEST_F(EmuleUdt, UnansweredTraversalFailsAfterEightSync2) {
    ASSERT_EQ(connect(), SUCCESS);
    ASSERT_TRUE(wait_count(0xE9, 1));
    for (size_t n = 2; n <= 8; ++n) {
        TestClock::advance(4000);
        ASSERT_TRUE(wait_count(0xE9, n)) << n;
        EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.connects.size()); }), 0);
    }
    TestClock::advance(4000);
    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return static_cast<int>(user_.connects.size()); }) == 1; }));
    EXPECT_EQ(on_engine([&] { return user_.connects[0]; }), -1);
    EXPECT_EQ(count_of(0xE9), 8u);
    const std::vector<SentDatagram> s = sent(0xE9);
    for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i].at_ms - s[i - 1].at_ms, 4000u);
    EXPECT_GE(on_engine([&] {
                  u32 now = 0;
                  yb_time_ms(&now);
                  return static_cast<int>(now);
              }),
              32000);
}

// An answer, then silence: sixteen pings, each more than 4 s after the last, then the failure.
TEST_F(EmuleUdt, SilentPeerAfterAnswerFailsAfterSixteenPings) {
    ASSERT_EQ(connect(), SUCCESS);
    on_engine([&] { return feed(kxm_test::sync2_answer(peer_ip_, kPeerPort, hash_), loopback(1), kNatPort); });
    ASSERT_EQ(count_of(0xE2), 1u);
    for (int tick = 0; tick < 40 && on_engine([&] { return static_cast<int>(user_.connects.size()); }) == 0; ++tick) {
        const size_t before = count_of(0xE2);
        TestClock::advance(4000);
        // Each tick either sends a ping or not; wait for the timer to have run.
        pause_ms(60);
        wait_until([&] { return count_of(0xE2) > before; }, 200);
    }
    EXPECT_EQ(on_engine([&] { return user_.connects.size() == 1 ? user_.connects[0] : 99; }), -1);
    const std::vector<SentDatagram> pings = sent(0xE2);
    EXPECT_EQ(pings.size(), 16u);
    // More than 4 s apart in whole seconds of the clock: one or two ticks of 4 s.
    for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i].at_ms - pings[i - 1].at_ms, 4000u) << i;
}

// A hostile table through the dispatcher, each datagram in a buffer of its own size: nothing is
// kept, acknowledged, delivered or changed.
TEST_F(EmuleUdt, HostileDatagramsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open());
    on_engine([&] {
        user_.recv_size = 1;
        return user_.arm();
    });
    const u32 id = conn();
    std::vector<std::vector<u8>> valid = {peer_ping(hash_, id),
                                          peer_data(id, 1, bytes_of(20)),
                                          peer_ack(id, 1, 100),
                                          kxm_test::sync2_answer(peer_ip_, 1, hash_),
                                          kxm_test::nat_failed(hash_),
                                          kxm_test::udt_packet(0xE4, {1, 2})};
    std::vector<std::vector<u8>> rows;
    for (const auto& v : valid) {
        for (size_t cut = 0; cut < v.size(); ++cut) rows.emplace_back(v.begin(), v.begin() + cut);
        for (int delta : {-2, -1, 1, 2, 1000}) {
            std::vector<u8> wrong = v;
            const u32 length = static_cast<u32>(v.size() - 5 + delta);
            for (int i = 0; i < 4; ++i) wrong[1 + i] = static_cast<u8>(length >> (8 * i));
            rows.push_back(wrong);
        }
    }
    rows.push_back(peer_data(id, 1, {}));                // 14 bytes: no payload
    rows.back().pop_back();                              // 13
    rows.push_back(peer_data(id, 1, bytes_of(1287)));    // one byte past a segment
    for (u8 op : {0x00, 0xE0, 0xE3, 0xE6, 0xE7, 0xEC, 0xFF}) rows.push_back(kxm_test::udt_packet(op, bytes_of(20)));
    std::vector<u8> other = peer_data(id, 1, bytes_of(20));
    other[0] = 0xE3;
    rows.push_back(other);
    int kept = 0;
    on_engine([&] {
        for (const auto& row : rows) {
            // An exact copy on the heap: a read past it shows under ASan.
            std::vector<char> copy(row.begin(), row.end());
            char* buffer = copy.empty() ? nullptr : copy.data();
            if (buffer == nullptr) continue;
            emule_recv_udt_cmd(&buffer, static_cast<u32>(copy.size()), peer_ip_, kPeerPort);
            if (buffer == nullptr) kept++;
        }
        return 0;
    });
    EXPECT_EQ(kept, 0);
    pause_ms(100);
    EXPECT_EQ(answers(), 0u) << "an answer to a hostile datagram";
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.received.size()); }), 0);
    EXPECT_EQ(queue_field(&EMULE_UDT_SEND_QUEUE::peer_window), 8192u);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(user_.udt()->state); }), EMULE_UDT_STATE_CONNECTED);
}

// The registration: at the start and every 4 s while unanswered; once answered, not at 90 s, again
// at 92 s; an answer with a port moves the next packets there, one without keeps the port.
TEST_F(EmuleUdt, RegistrationAtTheRendezvousServer) {
    ASSERT_TRUE(wait_count(0xE4, 1));
    SentDatagram first = sent(0xE4)[0];
    EXPECT_EQ(first.ip, loopback(1));
    EXPECT_EQ(first.port, kNatPort);
    EXPECT_EQ(std::vector<u8>(first.bytes.begin() + 6, first.bytes.end()),
              std::vector<u8>(emule_get_local_peer()->user_hash, emule_get_local_peer()->user_hash + 16));
    TestClock::advance(4000);
    ASSERT_TRUE(wait_count(0xE4, 2));
    TestClock::advance(4000);
    ASSERT_TRUE(wait_count(0xE4, 3));
    // An answer from elsewhere is not taken.
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {}), loopback(7), kNatPort); });
    TestClock::advance(4000);
    ASSERT_TRUE(wait_count(0xE4, 4));
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {}), loopback(1), kNatPort); });
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_nat_server_get()->registered); }), 1);
    const u32 registered_at = sent(0xE4).back().at_ms;
    u32 now = 0;
    // Ticks up to 90 s after that registration send nothing.
    for (int tick = 0; tick < 22; ++tick) {
        TestClock::advance(4000);
        pause_ms(30);
    }
    on_engine([&] { return yb_time_ms(&now); });
    EXPECT_EQ(count_of(0xE4), 4u) << "registered again within 90 s";
    EXPECT_LE(now - registered_at, 90000u + 4000u);
    while (now - registered_at <= 92000) {
        TestClock::advance(4000);
        pause_ms(30);
        on_engine([&] { return yb_time_ms(&now); });
    }
    ASSERT_TRUE(wait_count(0xE4, 5));
    // An answer carrying a port moves the next register there.
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {0x39, 0x30}), loopback(1), kNatPort); });
    on_engine([] { return emule_nat_server_register(); });
    EXPECT_EQ(sent(0xE4).back().port, 0x3039);
    // The next answer must come from there; one without port keeps it.
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {}), loopback(1), 0x3039); });
    on_engine([] { return emule_nat_server_register(); });
    EXPECT_EQ(sent(0xE4).back().port, 0x3039);
}

// The rendezvous server named by a host name, which resolves to 127.0.0.5 once the test opens the
// lookup; no other name resolves.
std::atomic<bool> g_lookup_open{false};
constexpr const char* kServerName = "rendezvous.kxm.test";

int gated_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    for (int i = 0; i < 6000 && !g_lookup_open.load(); ++i) pause_ms(5);
    if (std::strcmp(name, kServerName) != 0 || capacity == 0) return -1;
    addresses[0] = loopback(5);
    *out_count = 1;
    return SUCCESS;
}

class EmuleUdtNamedServer : public EmuleUdt {
protected:
    void SetUp() override {
        g_lookup_open = false;
        dns_set_resolver_for_test(gated_resolver);
        EmuleUdt::SetUp();
    }
    void TearDown() override {
        g_lookup_open = true;
        EmuleUdt::TearDown();
        dns_set_resolver_for_test(nullptr);
    }
    std::string nat_host() override { return kServerName; }
    int is_sender(u8 last, u16 port) {
        return on_engine([&] { return emule_nat_server_is_sender(loopback(last), port); });
    }
    int registered() {
        return on_engine([] { return static_cast<int>(emule_nat_server_get()->registered); });
    }
};

// Until its name resolved, no answer is the server's, whatever its port; then only those from the
// address the name resolved to: register answers and SYNC2 answers alike.
TEST_F(EmuleUdtNamedServer, AnswersComeOnlyFromTheResolvedAddress) {
    on_engine([] {
        feed(kxm_test::udt_packet(0xE4, {}), loopback(5), kNatPort);
        feed(kxm_test::udt_packet(0xE4, {}), loopback(1), kNatPort);
        return 0;
    });
    EXPECT_EQ(registered(), 0) << "an answer taken before the name resolved";
    EXPECT_EQ(is_sender(5, kNatPort), 0);
    g_lookup_open = true;
    ASSERT_TRUE(wait_until([&] { return is_sender(5, kNatPort) == 1; }));
    EXPECT_EQ(is_sender(1, kNatPort), 0);
    EXPECT_EQ(is_sender(5, kNatPort + 1), 0);
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {}), loopback(1), kNatPort); });
    EXPECT_EQ(registered(), 0) << "an answer from another address";
    on_engine([] { return feed(kxm_test::udt_packet(0xE4, {}), loopback(5), kNatPort); });
    EXPECT_EQ(registered(), 1);

    ASSERT_EQ(connect(), SUCCESS);
    on_engine([&] { return feed(kxm_test::sync2_answer(peer_ip_, kPeerPort, hash_), loopback(1), kNatPort); });
    EXPECT_EQ(count_of(0xE2), 0u) << "a ping after a stranger's SYNC2 answer";
    on_engine([&] { return feed(kxm_test::sync2_answer(peer_ip_, kPeerPort, hash_), loopback(5), kNatPort); });
    const std::vector<SentDatagram> pings = sent(0xE2);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].ip, peer_ip_);
}

}  // namespace
