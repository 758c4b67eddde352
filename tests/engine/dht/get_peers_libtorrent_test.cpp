// test-labels: integration slow
// The DHT node among real DHT nodes, python3-libtorrent sessions on 127.0.0.1: through the real
// start-up, bootstrapped from a node N that holds no torrent, a search for a seeder's torrent
// finds the seeder S, and N then lists the box among the torrent's peers (the box's announce with
// N's token was taken). The other way round, a session L bootstrapped only from the box learns N
// from the box's replies, and N, which the box pinged, takes the box into its routing table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "krpc_env.h"
#include "tests/support/lt_dht.h"

namespace {

using namespace kxm_test;

class LibtorrentNodes : public KrpcNodeTest {
protected:
    void SetUp() override {
        KrpcNodeTest::SetUp();
        if (!LibtorrentDht::installed()) GTEST_SKIP() << "python3-libtorrent missing";
    }
    // Polls until pred holds, at most timeout_ms of wall time (a question to libtorrent may itself
    // take a while).
    static bool within(int timeout_ms, const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Starts the box bootstrapped from N with a search for the torrent; true once N is in its table.
    bool start_with_n(LibtorrentDht& dht) {
        start_krpc("127.0.0.1:" + std::to_string(dht.n_port()) + ";");
        if (register_search(0, dht.info_hash()) != SUCCESS) return false;
        return within(10000, [&] { return has(table_ports(), dht.n_port()); });
    }
};

TEST_F(LibtorrentNodes, TheSearchFindsTheSeederAndNTakesTheBoxsAnnounce) {
    LibtorrentDht dht(dir_.file("lt"));
    ASSERT_TRUE(dht.ok()) << "N did not learn of S's torrent";
    ASSERT_TRUE(start_with_n(dht));
    const u16 box_tcp_port = ptl_tcp_port();
    ASSERT_NE(box_tcp_port, 0);
    ASSERT_FALSE(LibtorrentDht::holds(dht.peers_at_n(), box_tcp_port));
    tick();
    const std::string seeder = "127.0.0.1:" + std::to_string(dht.s_port());
    EXPECT_TRUE(within(20000, [&] {
        for (const std::string& p : PeerLog::get().of(&g_owners[0]))
            if (p == seeder) return true;
        return false;
    })) << "the DHT handler gets S";
    EXPECT_TRUE(within(20000, [&] { return LibtorrentDht::holds(dht.peers_at_n(), box_tcp_port); }))
        << "N lists 127.0.0.1 and the box's peer-transport TCP port";
}

TEST_F(LibtorrentNodes, ASessionBootstrappedFromTheBoxLearnsWhatTheBoxKnows) {
    LibtorrentDht dht(dir_.file("lt"));
    ASSERT_TRUE(dht.ok());
    ASSERT_TRUE(start_with_n(dht));
    const u16 l_port = dht.start_l(dht_port_);
    ASSERT_NE(l_port, 0);
    long long live = -1;
    EXPECT_TRUE(within(30000, [&] { return LibtorrentDht::holds(dht.table("l", &live), dht.n_port()); }))
        << "L could only have learnt N from the box's replies";
    EXPECT_GE(live, 1) << "dht_stats_alert counts it";

    // The box pings L (a node handed to its search); L answers and so enters the box's table.
    ASSERT_EQ(hand_nodes(0, {l_port}), SUCCESS);
    tick();
    EXPECT_TRUE(within(20000, [&] { return has(table_ports(), l_port); }));
    // libtorrent keeps the endpoint it bootstrapped from out of its table; N, which the box pinged
    // as its bootstrap router and which then asked the box itself, takes the box in.
    EXPECT_TRUE(within(40000, [&] { return LibtorrentDht::holds(dht.table("n"), dht_port_); }))
        << "N holds the box";
}

}  // namespace
