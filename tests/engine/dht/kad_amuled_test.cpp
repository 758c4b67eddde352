// test-labels: slow integration
// test-timeout: 420
// A real KAD node: amuled (Debian's amule-daemon) with KAD on and no server, its configuration
// written here, run in a network namespace of the test's own. A UDP tap between the box and amuled
// records both directions.
// - The box bootstraps from amuled on 127.0.0.1: its "kad.cfg" names the tap in front of amuled's
//   UDP port; a KAD search sends the KAD2 bootstrap, takes amuled's id from its answer, sends it a
//   node query, and then asks it for sources and publishes the box once a tick, four times.
// - amuled bootstraps from the box: amuled drops loopback contacts, so lo gets documentation
//   addresses (one /24 per node: the box's tap on 203.0.113.1, amuled on 198.51.100.1) and
//   amuled's nodes.dat names the box with the own id of its "kad.cfg". amuled's hello is answered
//   and adds it to the box's table, its node queries get node answers whose count matches the
//   contacts that follow, nothing else gets an answer, and the node file saved when the instance
//   goes lists amuled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/engine/dht/kad_env.h"
#include "tests/support/udp_tap.h"

namespace {

using namespace kxm_test;

constexpr char kMarker[] = "KAD_AMULED_IN_NAMESPACE";
constexpr u16 kAmuledTcpPort = 14662;
constexpr u16 kAmuledUdpPort = 14672;
const std::vector<u8> kOwnId = kad_id({0xC0, 0xFF, 0xEE}, 0x42);
const std::vector<u8> kTarget = kad_id({0x5E, 0xA7}, 0x0C);
constexpr u64 kFileSize = 734003200;
// No real tick while amuled takes its time: the test clock moves every tick.
const char kSlowTicks[] = "dk_setting._time_out_interval=3600000\n";
constexpr u32 kSlowTickMs = 3600000;


// KAD on, no server; its nodes file from nowhere but the folder; no obfuscation, no UPnP; the
// external connections a daemon needs. `address` binds its sockets when not empty.
std::string amule_conf(const std::string& dir, const std::string& address) {
    const std::string md5 = run_command("printf '%s' 'kxm kad test' | md5sum").substr(0, 32);
    return "[eMule]\nNick=kxm-kad-test\nPort=" + std::to_string(kAmuledTcpPort) +
           "\nUDPPort=" + std::to_string(kAmuledUdpPort) +
           "\nUDPEnable=1\nConnectToKad=1\nConnectToED2K=0\nAutoconnect=1\nReconnect=0\nFilterLanIPs=0\n"
           "Address=" + address + "\nKadNodesUrl=http://127.0.0.1:1/nodes.dat\nUPnPEnabled=0\n"
           "IncomingDir=" + dir + "/Incoming\nTempDir=" + dir + "/Temp\n"
           "[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=" + md5 + "\nECPort=14712\nUPnPECEnabled=0\n"
           "[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
}

class KadAmuled : public KadEngineTest {
protected:
    // Writes the configuration (and nodes.dat when given) and starts amuled; true once it takes
    // eMule connections on `address` (its log reaches the file only at its end).
    bool start_amuled(const std::string& address, const std::string& nodes_dat) {
        int status = 0;
        run_command("command -v amuled", &status);
        EXPECT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";
        if (status != 0) return false;
        conf_ = home_.file("conf");
        EXPECT_EQ(system(("mkdir -p '" + conf_ + "/Incoming' '" + conf_ + "/Temp'").c_str()), 0);
        EXPECT_TRUE(write_file(conf_ + "/amule.conf", amule_conf(conf_, address)));
        if (!nodes_dat.empty() && !write_file(conf_ + "/nodes.dat", nodes_dat)) return false;
        const std::string out = home_.file("amuled.out");
        const std::string host = address.empty() ? "127.0.0.1" : address;
        return amuled_.start({"amuled", "-c", conf_, "-o"}, 400, out,
                             [&] { return accepts_connections(host, kAmuledTcpPort); }, 90000);
    }
    std::string amuled_log() { return read_file_text(home_.file("amuled.out")); }
    // amuled's KAD answers some time after it started: a probe of the test's own asks until then.
    static bool kad_answers(u16 port, int timeout_ms) {
        UdpPeer probe;
        for (int waited = 0; waited < timeout_ms; waited += 1000) {
            probe.send_to(port, std::string("\xE4\x01", 2));
            for (const UdpDatagram& d : probe.wait_for(1, 1000))
                if (d.bytes.size() >= 2 && static_cast<u8>(d.bytes[1]) == 0x09) return true;
        }
        return false;
    }
    static void slow_tick(u32 n = 1) { tick(n, DK_INSTANCE_KAD, kSlowTickMs); }

    TempDir home_;
    std::string conf_;
    ServerProcess amuled_;
};

TEST_F(KadAmuled, TheBoxBootstrapsFromAmuled) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 300000);
    bring_loopback_up();
    ASSERT_TRUE(start_amuled("", "")) << amuled_log();
    ASSERT_TRUE(kad_answers(kAmuledUdpPort, 90000)) << amuled_log();
    UdpTap tap("127.0.0.1", kAmuledUdpPort);
    ASSERT_TRUE(tap.ok());
    yb_set_local_ip(ip_of("203.0.113.7"));
    start_kad(kOwnId, {"127.0.0.1:" + std::to_string(tap.port()) + ":8"}, kSlowTicks);

    ASSERT_EQ(register_kad(0, kTarget, kFileSize), SUCCESS);
    ASSERT_TRUE(tap.wait_until([](UdpTap& t) { return !t.with_opcode(false, 0x09).empty(); }, 30000))
        << "amuled answers the KAD2 bootstrap";
    const std::vector<std::string> bootstrap = tap.with_opcode(true, 0x01);
    ASSERT_EQ(bootstrap.size(), 1u);
    EXPECT_EQ(bootstrap[0].size(), 2u) << "the KAD2 bootstrap is empty";
    const std::string amuled_id = kad_field(tap.with_opcode(false, 0x09)[0], "d['id']");
    ASSERT_EQ(amuled_id.size(), 32u);
    ASSERT_TRUE(eventually([&] { return table_has(from_hex(amuled_id)); })) << "amuled joins the table with its id";

    slow_tick();
    ASSERT_TRUE(tap.wait_until([](UdpTap& t) { return !t.with_opcode(false, 0x29).empty(); }, 30000))
        << "amuled answers the node query";
    const std::vector<std::string> queries = tap.with_opcode(true, 0x21);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(kad_field(queries[0], "d['code'], d['target'], d['receiver']"), "4 " + hex(kTarget) + " " + amuled_id);
    EXPECT_EQ(kad_field(tap.with_opcode(false, 0x29)[0], "d['target']"), hex(kTarget));
    ASSERT_TRUE(eventually([] {
        return on_engine([] {
                   FIND_SOURCE_HANDLER* search = search_of(0);
                   return search != nullptr && list_size(&search->source_candidates) == 1 ? 1 : 0;
               }) == 1;
    }));

    for (size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("tick " + std::to_string(n));
        slow_tick();
        ASSERT_TRUE(tap.wait_until([n](UdpTap& t) { return t.with_opcode(true, 0x44).size() >= n; }, 10000));
        const std::vector<std::string> asked = tap.with_opcode(true, 0x34);
        ASSERT_EQ(asked.size(), n);
        EXPECT_EQ(kad_field(asked.back(), "d['target'], d['start'], d['file_size']"),
                  hex(kTarget) + " 0 " + std::to_string(kFileSize));
        EXPECT_EQ(kad_field(tap.with_opcode(true, 0x44).back(),
                           "d['target'], d['own_id'], [(t['name'], t['value']) for t in d['tags']], d['left']"),
                  hex(kTarget) + " " + hex(kOwnId) + " [('02', " + std::to_string(kFileSize) +
                      "), ('fd', 0), ('ff', 1)] ");
    }
    slow_tick(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tap.with_opcode(true, 0x34).size(), 4u) << "four source queries in all";
    EXPECT_EQ(tap.with_opcode(true, 0x44).size(), 4u);
    // amuled speaks KAD2 only and gives no sources to a contact like this one.
    EXPECT_TRUE(tap.with_opcode(false, 0x3B).empty());
    amuled_.stop();
}

TEST_F(KadAmuled, AmuledBootstrapsFromTheBox) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 400000);
    bring_loopback_up();
    for (const char* net : {"203.0.113.1/24", "198.51.100.1/24", "192.0.2.1/24"}) {
        int status = 0;
        const std::string out = run_command(std::string("ip addr add ") + net + " dev lo 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }
    start_kad(kOwnId, {}, kSlowTicks);
    ASSERT_EQ(register_kad(0, kTarget, kFileSize), SUCCESS) << "the search makes the instance";
    // Two entries on the third /24 give the node answers contacts to carry.
    for (u8 b : {1, 2})
        ASSERT_EQ(on_engine([&] {
                      return add_entry(DK_INSTANCE_KAD, kad_id({0x5E, b}, 0x0D), ip_of("192.0.2.1"), 40000 + b, 8);
                  }),
                  SUCCESS);
    UdpTap tap("127.0.0.1", kad_bound_port(), "203.0.113.1");
    ASSERT_TRUE(tap.ok());
    // The box as amuled's only contact, version 4 (amuled then speaks plain to it).
    const std::string nodes = kad_bytes("", "k.amule_nodes_dat([(bytes.fromhex('" + hex(kOwnId) + "'), '203.0.113.1', " +
                                                std::to_string(tap.port()) + ", 4662, 4, 0)])");
    ASSERT_TRUE(start_amuled("198.51.100.1", nodes)) << amuled_log();

    ASSERT_TRUE(tap.wait_until([](UdpTap& t) { return !t.with_opcode(false, 0x19).empty(); }, 300000))
        << "amuled's hello gets the KAD2 hello answer\n" << amuled_log();
    const std::string hello = tap.with_opcode(true, 0x11)[0];
    EXPECT_EQ(kad_field(hello, "d['tags'], d['left']"), "[] ") << "amuled's hello has no tags";
    const std::string amuled_id = kad_field(hello, "d['id']");
    u32 ip = 0;
    u16 port = 0;
    u8 version = 0;
    ASSERT_TRUE(table_has(from_hex(amuled_id), &ip, &port, &version));
    EXPECT_EQ(ip, loopback_ip());
    EXPECT_EQ(port, tap.upstream_port()) << "amuled as the box sees it, through the tap";
    EXPECT_EQ(version, 8);

    ASSERT_TRUE(tap.wait_until([](UdpTap& t) { return t.with_opcode(false, 0x29).size() == t.with_opcode(true, 0x21).size(); },
                               10000))
        << "every node query is answered";
    const std::vector<std::string> queries = tap.with_opcode(true, 0x21);
    const std::vector<std::string> answers = tap.with_opcode(false, 0x29);
    ASSERT_FALSE(queries.empty());
    for (const std::string& q : queries) EXPECT_EQ(kad_field(q, "d['code'], d['receiver']"), "11 " + hex(kOwnId));
    for (const std::string& a : answers)
        EXPECT_EQ(kad_field(a, "d['count'] == len(d['contacts']) and d['count'] > 0, d['left']"), "True ");
    // Nothing else amuled sends (its 0x50, 0x53, 0x60 ...) gets an answer.
    size_t answered = 0;
    std::string conversation;
    for (const UdpTap::Datagram& d : tap.seen()) {
        answered += d.to_target ? 0 : 1;
        conversation += (d.to_target ? " amuled:" : " box:") + packet_hex(d.bytes.substr(0, 2));
    }
    EXPECT_EQ(answered, answers.size() + tap.with_opcode(false, 0x19).size()) << conversation;

    // The instance goes 61 ticks after its last search and saves its node file.
    ASSERT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_KAD); }), SUCCESS);
    for (u32 i = 0; i < 61 && exists(DK_INSTANCE_KAD); ++i) slow_tick();
    ASSERT_TRUE(eventually([] { return !exists(DK_INSTANCE_KAD); }));
    const std::string saved = run_command("python3 '" + source_path("tests/support/node_file.py") + "' read kad '" +
                                          dir_.file("kad.cfg") + "'");
    EXPECT_NE(saved.find("[\"127.0.0.1\", " + std::to_string(tap.upstream_port()) + ", 8]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"id\": \"" + hex(kOwnId) + "\""), std::string::npos) << saved;
    amuled_.stop();
}

}  // namespace
