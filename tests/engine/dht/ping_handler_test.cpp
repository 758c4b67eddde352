// test-labels: integration
// The DHT bootstrap routers of dk_setting._dht_bootstrap_hosts: an address literal is sent to at
// once, a host name goes through the engine's resolver (answered here by dnsmasq on 127.0.0.1); a
// starting table pings them at creation and every 24 ticks, six times in all, and stops once a
// tick finds more than 2 entries. Malformed entries are skipped.
#include "engine/dht/ping_handler.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/dns_parser.h"
#include "async/dns_reactor.h"
#include "dht_engine_env.h"
#include "tests/support/dnsmasq_server.h"

namespace {

using namespace kxm_test;

// Held around every access to g_names, since the resolver fills the list while the engine runs and
// the test body reads it.
std::mutex g_names_lock;
std::vector<std::string> g_names;  // what the engine's resolver was asked

// The engine's resolver for these tests: the names go to dnsmasq through the DNS client.
int dnsmasq_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    {
        // The inner block ends the lock before the lookup, which can poll for seconds; a test
        // reading the names then never waits for a lookup.
        std::lock_guard<std::mutex> hold(g_names_lock);
        g_names.push_back(name);
    }
    auto parser = std::make_unique<DNS_PARSER>();
    if (dns_parser_init(parser.get()) != SUCCESS) return -1;
    DNS_HOST_ENTRY entry = {};
    u32 pending = 0;
    int user = 0;
    // The length counts the terminating zero, so "router.test" goes with 12. A pending value of 0
    // after this call means there is nothing to wait for, and the loop below is skipped.
    dns_parser_query(parser.get(), name, static_cast<u32>(strlen(name) + 1), &pending, &user, &entry);
    // Polls every 5 ms and gives up after 600 sleeps, about 3 seconds, so a dead server fails the
    // lookup instead of hanging the test.
    for (int waited = 0; pending != 0 && waited < 3000; waited += 5) {
        void* who = nullptr;
        dns_parser_get(parser.get(), &pending, &who, &entry);
        if (pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    dns_parser_uninit(parser.get());
    // A timeout, a resolver error and an answer without addresses all end as -1, with *out_count
    // left untouched.
    if (pending != 0 || entry.result != 0 || entry.address_count == 0) return -1;
    *out_count = entry.address_count < capacity ? entry.address_count : capacity;
    // The count was cut to the caller's capacity first, so the copy cannot run past the caller's
    // array.
    memcpy(addresses, entry.address, *out_count * sizeof(u32));
    return 0;
}

class DkBootstrap : public DhtEngineTest {
protected:
    // The order matters: the engine stops first so that no lookup is running when dnsmasq goes
    // away, and the overrides are taken back last. They are set through free functions and not
    // held by the fixture, so they would otherwise carry over into the next test.
    void TearDown() override {
        kx_uninit();
        dnsmasq_.reset();  // before the descriptor count of the base
        DhtEngineTest::TearDown();
        dns_set_resolver_for_test(nullptr);
        dns_parser_set_resolv_conf_path_for_test(nullptr);
        dns_parser_set_server_port_for_test(0);
    }
    // Names resolve through dnsmasq, which knows router.test as 127.0.0.1.
    void use_dnsmasq() {
        // The local option keeps queries for names under "test" inside dnsmasq instead of
        // forwarding them, so the result does not depend on the machine's network.
        dnsmasq_ = std::make_unique<DnsmasqServer>(dir_.path(), std::vector<std::string>{
                                                                    "--local=/test/", "--host-record=router.test,127.0.0.1"});
        ASSERT_TRUE(dnsmasq_->ok()) << "dnsmasq did not start";
        resolv_ = dir_.file("resolv.conf");
        ASSERT_TRUE(write_file(resolv_, std::string("nameserver 127.0.0.1\n")));
        dns_parser_set_resolv_conf_path_for_test(resolv_.c_str());
        // A nameserver line carries an address only, so the port dnsmasq listens on has to be
        // given separately.
        dns_parser_set_server_port_for_test(dnsmasq_->port());
        {
            // The list is global, so names from an earlier test are dropped before this one counts
            // on its content.
            std::lock_guard<std::mutex> hold(g_names_lock);
            g_names.clear();
        }
        dns_set_resolver_for_test(dnsmasq_resolver);
    }
    static std::string hosts_line(const std::string& hosts) { return "dk_setting._dht_bootstrap_hosts=" + hosts + "\n"; }
    // Dereferences the table unchecked: a DHT search must have been registered first.
    static u32 table_ticks() { return on_engine_value<u32>([] { return rt_ptr(DK_INSTANCE_DHT)->tick_count; }); }

    std::unique_ptr<DnsmasqServer> dnsmasq_;
    std::string resolv_;
};

TEST_F(DkBootstrap, RoutersArePingedAtCreationAndEvery24TicksSixTimesInAll) {
    use_dnsmasq();
    UdpPeer literal, named;
    start_node(hosts_line("127.0.0.1:" + std::to_string(literal.port()) + ";router.test:" +
                          std::to_string(named.port()) + ";"));
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            // The table has already ticked once at creation. Round 2 therefore takes 22 ticks to
            // reach 23 and one more to reach 24; later rounds go from 24 to 47, then 48, and so
            // on.
            tick(23 - (round == 2 ? 1 : 0));
            EXPECT_TRUE(literal.take(50).empty()) << "not before the 24th tick";
            tick(1);
            EXPECT_EQ(table_ticks() % 24, 0u);
        }
        for (UdpPeer* router : {&literal, &named}) {
            const std::vector<UdpDatagram> got = router->wait_for(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes, "PING 0 v0");
            EXPECT_EQ(got[0].from_port, dht_port_);
        }
    }
    // Round 6 fell on tick 120, so 48 more ticks pass 144 and 168, two further multiples of 24 at
    // which a seventh or eighth ping would show.
    tick(48);
    EXPECT_TRUE(literal.take(100).empty()) << "six times in all";
    EXPECT_TRUE(named.take(100).empty());
    std::lock_guard<std::mutex> hold(g_names_lock);
    EXPECT_FALSE(g_names.empty());
    for (const std::string& name : g_names) EXPECT_EQ(name, "router.test") << "a literal needs no lookup";
}

TEST_F(DkBootstrap, PingsStopOnceATickFindsMoreThanTwoEntries) {
    UdpPeer router;
    start_node(hosts_line("127.0.0.1:" + std::to_string(router.port()) + ";"));
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(router.wait_for(1).size(), 1u);
    tick(23);
    ASSERT_EQ(router.wait_for(1).size(), 1u) << "the second round";
    on_engine([] {
        for (u8 i = 1; i <= 3; ++i)
            EXPECT_EQ(add_entry(DK_INSTANCE_DHT, id_of(DK_INSTANCE_DHT, {static_cast<u8>(i << 4), i}),
                                htonl(0x7F000002), 9),
                      SUCCESS);
        return 0;
    });
    tick(1);
    EXPECT_EQ(on_engine_value<u32>([] { return rt_ptr(DK_INSTANCE_DHT)->state; }), static_cast<u32>(RT_SELF_LOOKUP));
    // The count stands at 25 here, so this reaches 48, where the third round would have been sent.
    tick(23);
    EXPECT_EQ(table_ticks(), 48u);
    EXPECT_TRUE(router.take(150).empty());
}

TEST_F(DkBootstrap, MalformedEntriesAreSkipped) {
    UdpPeer first, second, unterminated;
    const std::string a = std::to_string(first.port());
    const std::string b = std::to_string(second.port());
    // In order: no colon, an empty port, an empty host, a port above 65535, a port with a trailing
    // letter, a good entry, an empty entry, a good entry, and one without its closing semicolon.
    // The good ones come after the bad, so stopping at the first bad entry would fail the test.
    start_node(hosts_line("no-port;127.0.0.1:;:80;127.0.0.1:99999;127.0.0.1:12x;127.0.0.1:" + a + ";;127.0.0.1:" + b +
                          ";127.0.0.1:" + std::to_string(unterminated.port())));
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    EXPECT_EQ(first.wait_for(1).size(), 1u);
    EXPECT_EQ(second.wait_for(1).size(), 1u);
    // Checked after both good routers were pinged, so the round is known to have gone out and
    // silence here means the entry was skipped.
    EXPECT_TRUE(unterminated.take(100).empty()) << "an entry ends with ';'";
}

}  // namespace
