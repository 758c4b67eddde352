// test-labels: integration concurrency
// The box's server link against the eD2k server stand-in (tests/support/ed2k_server.py), in a
// network namespace of the test's own with documentation addresses on its loopback (the stand-in
// on 203.0.113.1, the box on 203.0.113.2, another client on 203.0.113.3): the login and its ID
// change (high id, low id on request), plain and obfuscated; the TCP and UDP source queries and
// their answers; UDP answers of strangers dropped; packets the box does not use skipped; the length
// bound and short bodies; the server's call-back request (0x35) and the box's own (0x1C).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/emule/emule_pipe_device.h"
#include "platform/bignum.h"
#include "tests/engine/emule/emule_server_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::address_of;
using kxm_test::Ed2kServer;
using kxm_test::ed2k_python;
using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::JsonValue;
using kxm_test::kBoxIp;
using kxm_test::kOtherIp;
using kxm_test::kServerIp;
using kxm_test::link_state;
using kxm_test::NotifyRecord;
using kxm_test::on_engine;
using kxm_test::PipeRecord;

constexpr char kMarker[] = "EMULE_SERVER_IN_NAMESPACE";
constexpr char kHash[] = "00112233445566778899aabbccddeeff";

#define IN_NAMESPACE()                                                                           \
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 150000); \
    ASSERT_NO_FATAL_FAILURE(kxm_test::documentation_addresses_on_loopback())

u32 id_of(const char* dotted) { return address_of(dotted); }

std::string box_hash() {
    u8 hash[16] = {};
    on_engine([&hash] {
        memcpy(hash, emule_get_local_peer()->user_hash, 16);
        return 0;
    });
    return kxm_test::to_hex(hash, 16);
}

// The [name hex, type, value] triples of a logged tag list, as "01 2 <value> | 11 3 60 ...".
std::string tags_of(json_object* record) {
    std::string out;
    json_object* tags = json_field(record, "tags");
    for (size_t i = 0; tags != nullptr && i < json_object_array_length(tags); ++i) {
        json_object* tag = json_object_array_get_idx(tags, i);
        if (!out.empty()) out += " | ";
        out += std::string(json_object_get_string(json_object_array_get_idx(tag, 0))) + " " +
               json_object_get_string(json_object_array_get_idx(tag, 1)) + " " +
               json_object_get_string(json_object_array_get_idx(tag, 2));
    }
    return out;
}

// A TCP socket bound to a local address (port 0: the system's), listening when asked.
int bound_socket(const char* ip, int type, bool listening = false) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}
u16 port_of(int fd) {
    sockaddr_in address = {};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}
sockaddr_in address(const char* ip, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}
bool send_hex(int fd, const std::string& hex) {
    const std::vector<u8> bytes = kxm_test::from_hex(hex);
    return !bytes.empty() && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class ServerLink : public kxm_test::ServerLinkTest {
protected:
    // The latest connection of the box at the stand-in (its login record's).
    static long long box_conn(Ed2kServer& server) {
        std::vector<JsonValue> logins = server.records("login");
        return logins.empty() ? -1 : json_int(logins.back().get(), "conn");
    }
    bool logged_in_with(u32 id) {
        return wait_for([id] {
            const std::vector<u32> ids = NotifyRecord::get().ids();
            return !ids.empty() && ids.back() == id;
        });
    }
};

// The login carries the box's hash, client id 0, its TCP port and the tags 0x01, 0x11, 0x20 and 0xFB
// in that order with flags 0x118 (no compression); the ID change gives the high id of the address
// the stand-in saw, with the server's TCP flags and aux port; a low id on request, where a four-byte
// ID change leaves no TCP flags.
TEST_F(ServerLink, LoginGivesAHighIdOrALowIdOnRequest) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    write_settings(designated(server) + "emule.nickname=box of the test\n");
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("login", 1));
    JsonValue login = std::move(server.records("login")[0]);
    EXPECT_EQ(json_text(login.get(), "hash"), box_hash());
    EXPECT_EQ(json_int(login.get(), "client_id"), 0);
    u16 tcp_port = 0;
    on_engine([&tcp_port] { return tcp_port = emule_get_local_peer()->tcp_port, 0; });
    EXPECT_EQ(json_int(login.get(), "port"), tcp_port);
    EXPECT_EQ(tags_of(login.get()), "01 2 " + kxm_test::to_hex(reinterpret_cast<const u8*>("box of the test"), 15) +
                                        " | 11 3 60 | 20 3 280 | fb 3 49152");
    const u32 given = static_cast<u32>(json_int(login.get(), "given_id"));
    EXPECT_GE(given, static_cast<u32>(EMULE_HIGH_ID_MIN));
    ASSERT_TRUE(logged_in_with(given));
    kxm_test::LinkState state = link_state();
    EXPECT_TRUE(state.logged_in);
    EXPECT_EQ(state.client_id, given) << "the local peer keeps it";
    EXPECT_EQ(state.server_ip, address_of(kServerIp));
    EXPECT_EQ(state.server_port, server.port());
    on_engine([&server] {
        u32 ip = 0;
        u16 port = 0;
        emule_get_local_server(&ip, &port);
        EXPECT_EQ(ip, address_of(kServerIp));
        EXPECT_EQ(port, server.port());
        EXPECT_EQ(emule_is_local_server(ip, port), 1);
        EXPECT_EQ(emule_is_local_server(ip, static_cast<u16>(port + 1)), 0);
        EXPECT_EQ(emule_server_get_device()->server->tcp_flags, 0x119u);
        EXPECT_EQ(emule_server_get_device()->server->aux_port, 4662u);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);

    NotifyRecord::get().clear();
    ASSERT_TRUE(server.mode("\"low_id\": true, \"id_change\": 4"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("login", 2));
    login = std::move(server.records("login")[1]);
    EXPECT_EQ(json_int(login.get(), "client_id"), 0) << "a new start logs in afresh";
    const u32 low = static_cast<u32>(json_int(login.get(), "given_id"));
    EXPECT_LT(low, static_cast<u32>(EMULE_HIGH_ID_MIN));
    ASSERT_TRUE(logged_in_with(low));
    EXPECT_EQ(link_state().client_id, low);
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_server_get_device()->server->tcp_flags); }), 0);
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// After the login's answers the stand-in sends what real servers send unasked (0x41 ident, 0x32
// server list), an unknown opcode, an eMule-protocol packet and a packed (0xD4) source answer the
// box cannot read: each is skipped (the packed sources reach nobody), the link stays up, and the
// framing holds: a source query afterwards is answered.
TEST_F(ServerLink, PacketsTheBoxDoesNotUseAreSkipped) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    const std::string extras = ed2k_python(
        "h = bytes.fromhex('" + std::string(kHash) + "')\n"
        "print(','.join('\"%s\"' % p.hex() for p in [s.packet(0x33, b'\\x01\\x02\\x03'), "
        "s.packed(0x42, h + bytes([1]) + struct.pack('<IH', 0x05060708, 4662)), s.packet(0x99, b'xyz', 0xC5), "
        "s.packet(0x38, struct.pack('<H', 5) + b'hello')]))");
    ASSERT_FALSE(extras.empty());
    ASSERT_TRUE(server.mode("\"after_login\": [" + extras + "]"));
    write_settings(designated(server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("login", 1));
    ASSERT_TRUE(wait_for([] { return !NotifyRecord::get().ids().empty(); }));
    ASSERT_TRUE(server.add_source(kHash, id_of("10.9.8.7"), 4662));
    std::vector<u8> hash = kxm_test::from_hex(kHash);
    ASSERT_TRUE(wait_for([&] {
        on_engine([&hash] { return emule_server_query_source(hash.data(), 1000); });
        return !NotifyRecord::get().found().empty();
    }, 10000));
    const std::vector<NotifyRecord::Source> found = NotifyRecord::get().found();
    EXPECT_EQ(found[0], (NotifyRecord::Source{kHash, id_of("10.9.8.7"), 4662, address_of(kServerIp), server.port()}));
    for (const auto& f : found) EXPECT_NE(f.client_id, 0x05060708u) << "the packed answer was read";
    EXPECT_TRUE(link_state().logged_in);
    EXPECT_EQ(server.count("close"), 0u);
    EXPECT_EQ(server.count("connect"), 1u);
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// The TCP query goes on the link, the UDP one to every server of server.met at its port + 4 (0x94
// with the size for a server whose UDP flags have 0x20, the 18-byte 0x9A for the other), with the
// size in 4 bytes up to 4,290,047,999 and in 12 from 4,290,048,000; the answers over TCP reach the
// tasks with the server's address and port, those over UDP with 0 and 0; a 0x9B from an address or
// port that is no server's UDP port reaches nobody.
TEST_F(ServerLink, SourceQueriesGoOverTcpAndUdpAndTheirAnswersComeBack) {
    IN_NAMESPACE();
    Ed2kServer one({kServerIp});
    Ed2kServer two({kOtherIp});
    ASSERT_TRUE(one.ok() && two.ok());
    write_server_met("('" + std::string(kServerIp) + "', " + std::to_string(one.port()) +
                     ", [(b'\\x01', c.STRING, b'one'), (b'\\x92', c.U32, 0x21)]), ('" + kOtherIp + "', " +
                     std::to_string(two.port()) + ", [(b'\\x01', c.STRING, b'two')])");
    write_settings("");
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(one.wait("login", 1)) << "the first server of the set";
    ASSERT_TRUE(wait_for([] { return !NotifyRecord::get().ids().empty(); }));
    EXPECT_EQ(two.count("connect"), 0u);
    ASSERT_TRUE(one.add_source(kHash, id_of("10.9.8.7"), 4662));
    ASSERT_TRUE(one.add_source(kHash, 5, 4663));
    ASSERT_TRUE(two.add_source(kHash, id_of("10.9.8.6"), 4664));

    // Strangers first: the box handles datagrams in order, so by the time the servers' answers are
    // in, theirs were handled too.
    u16 box_udp = 0;
    on_engine([&box_udp] { return box_udp = emule_get_local_peer()->udp_port, 0; });
    const std::string forged = ed2k_python("print((bytes([0xE3, 0x9B]) + bytes.fromhex('" + std::string(kHash) +
                                      "') + bytes([1]) + struct.pack('<IH', 0x0A0A0A0A, 9999)).hex())");
    for (const char* from : {kOtherIp, kServerIp}) {
        const int fd = bound_socket(from, SOCK_DGRAM);
        ASSERT_GE(fd, 0);
        const std::vector<u8> bytes = kxm_test::from_hex(forged);
        const sockaddr_in to = address(kBoxIp, box_udp);
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    struct Round {
        u64 size;
        u32 size_bytes;
        std::string udp_sized;  // body of the 0x94 after the hash
    };
    const Round rounds[] = {{4290047999ull, 4, "ffefb4ff"}, {4290048000ull, 12, "0000000000f0b4ff00000000"}};
    const std::vector<u8> hash = kxm_test::from_hex(kHash);
    for (size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rounds[r].size);
        NotifyRecord::get().clear();
        const u64 size = rounds[r].size;
        EXPECT_EQ(on_engine([&hash, size] { return emule_server_query_source(hash.data(), size); }), SUCCESS);
        ASSERT_TRUE(one.wait("sources", static_cast<int>(r + 1)));
        JsonValue query = std::move(one.records("sources")[r]);
        EXPECT_EQ(json_int(query.get(), "opcode"), 0x19);
        EXPECT_EQ(json_text(query.get(), "hash"), kHash);
        EXPECT_EQ(static_cast<u64>(json_int(query.get(), "size")), size);
        EXPECT_EQ(json_int(query.get(), "size_bytes"), rounds[r].size_bytes);
        ASSERT_TRUE(one.wait("udp", static_cast<int>(r + 1)));
        ASSERT_TRUE(two.wait("udp", static_cast<int>(r + 1)));
        JsonValue sized = std::move(one.records("udp")[r]);
        EXPECT_EQ(json_int(sized.get(), "opcode"), 0x94);
        EXPECT_EQ(json_text(sized.get(), "body"), kHash + rounds[r].udp_sized);
        EXPECT_EQ(json_text(sized.get(), "ip"), kBoxIp);
        JsonValue plain = std::move(two.records("udp")[r]);
        EXPECT_EQ(json_int(plain.get(), "opcode"), 0x9A);
        EXPECT_EQ(json_text(plain.get(), "body"), kHash) << "the 18-byte form";

        ASSERT_TRUE(wait_for([] { return NotifyRecord::get().found().size() >= 5; }));
        std::vector<NotifyRecord::Source> found = NotifyRecord::get().found();
        const u32 server_ip = address_of(kServerIp);
        const std::vector<NotifyRecord::Source> expected = {
            {kHash, id_of("10.9.8.7"), 4662, server_ip, one.port()}, {kHash, 5, 4663, server_ip, one.port()},
            {kHash, id_of("10.9.8.7"), 4662, 0, 0},                   {kHash, 5, 4663, 0, 0},
            {kHash, id_of("10.9.8.6"), 4664, 0, 0}};
        for (const auto& e : expected)
            EXPECT_EQ(std::count(found.begin(), found.end(), e), 1) << e.client_id << ":" << e.port << " " << e.server_ip;
        EXPECT_EQ(found.size(), 5u) << "nothing from the strangers";
    }
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// Obfuscated: the login (flags 0xF18) and a source query (0x23) read by the stand-in's server side,
// the answer 0x44 with and without user hashes; a key answer without padding answered at once.
// The secrets and streams agree: g^a is 2 to the box's secret, the shared secret is the stand-in's,
// and the box's send and receive RC4 states are those of MD5(secret, 34) and MD5(secret, 203) after
// every byte that went each way.
TEST_F(ServerLink, ObfuscatedLinkAgreesWithTheStandIn) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp, 0, true});
    ASSERT_TRUE(server.ok());
    write_settings(designated(server) + "emule.enable_obfuscation=1\n");
    for (int padding : {0, 9}) {
        SCOPED_TRACE(padding);
        NotifyRecord::get().clear();
        ASSERT_TRUE(server.clear());
        ASSERT_TRUE(server.mode("\"key_padding\": " + std::to_string(padding)));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        ASSERT_TRUE(server.wait("login", 1));
        JsonValue login = std::move(server.records("login")[0]);
        EXPECT_EQ(json_int(login.get(), "flags"), 0xF18);
        JsonValue handshake = std::move(server.records("handshake")[0]);
        const long long marker = json_int(handshake.get(), "marker");
        EXPECT_TRUE(marker != 0x00 && marker != 0xC5 && marker != 0xD4 && marker != 0xE3) << marker;
        EXPECT_EQ(json_text(handshake.get(), "magic"), "c46f5e83");
        EXPECT_EQ(json_int(handshake.get(), "method"), 0);
        EXPECT_EQ(json_int(handshake.get(), "key_padding"), padding);
        const long long answer_length = json_int(handshake.get(), "answer_length");
        EXPECT_TRUE(answer_length >= 7 && answer_length <= 21) << answer_length;
        const u32 given = static_cast<u32>(json_int(login.get(), "given_id"));
        ASSERT_TRUE(logged_in_with(given));

        if (padding == 0) {  // the stand-in keeps them
            ASSERT_TRUE(server.add_source(kHash, id_of("10.9.8.7"), 4662, 0x00));
            ASSERT_TRUE(server.add_source(kHash, 7, 4665, 0x80, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
            ASSERT_TRUE(server.add_source(kHash, id_of("10.9.8.5"), 4666, 0x81, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"));
        }
        const std::vector<u8> hash = kxm_test::from_hex(kHash);
        EXPECT_EQ(on_engine([&hash] { return emule_server_query_source(hash.data(), 123456); }), SUCCESS);
        ASSERT_TRUE(server.wait("sources", 1));
        EXPECT_EQ(json_int(server.records("sources")[0].get(), "opcode"), 0x23);
        ASSERT_TRUE(wait_for([] { return NotifyRecord::get().found().size() >= 3; }));
        const u32 ip = address_of(kServerIp);
        EXPECT_EQ(NotifyRecord::get().found(),
                  (std::vector<NotifyRecord::Source>{{kHash, id_of("10.9.8.7"), 4662, ip, server.port()},
                                                     {kHash, 7, 4665, ip, server.port()},
                                                     {kHash, id_of("10.9.8.5"), 4666, ip, server.port()}}));

        std::string secret, send_state, recv_state;
        on_engine([&] {
            const EMULE_SERVER_ENCRYPTOR* e = emule_server_get_encryptor();
            u8 bytes[16];
            NN_Encode(bytes, sizeof bytes, e->secret, EMULE_OBFUSCATION_SECRET_DIGITS);
            secret = kxm_test::to_hex(bytes, sizeof bytes);
            send_state = kxm_test::to_hex(reinterpret_cast<const u8*>(&e->send_state), sizeof e->send_state);
            recv_state = kxm_test::to_hex(reinterpret_cast<const u8*>(&e->recv_state), sizeof e->recv_state);
            return 0;
        });
        u32 box_sent = static_cast<u32>(answer_length), box_received = 7 + static_cast<u32>(padding);
        for (const JsonValue& p : server.records("packet")) box_sent += 6 + json_text(p.get(), "body").size() / 2;
        for (const JsonValue& p : server.records("sent")) box_received += static_cast<u32>(json_int(p.get(), "bytes"));
        const std::string checks = ed2k_python(
            "import hashlib\na = 0x" + secret + "\np = s.DH768_P\n"
            "print(pow(2, a, p) == int('" + json_text(handshake.get(), "g_a") + "', 16))\n"
            "secret = s.dh_bytes(pow(int('" + json_text(handshake.get(), "g_b") + "', 16), a, p))\n"
            "print(secret.hex() == '" + json_text(handshake.get(), "secret") + "')\n"
            "send, recv = hashlib.md5(secret + bytes([34])).digest(), hashlib.md5(secret + bytes([203])).digest()\n"
            "print(send.hex() == '" + json_text(handshake.get(), "recv_key") + "', recv.hex() == '" +
            json_text(handshake.get(), "send_key") + "')\n"
            "print(s.rc4_state_after(send, " + std::to_string(box_sent) + ").hex() == '" + send_state + "')\n"
            "print(s.rc4_state_after(recv, " + std::to_string(box_received) + ").hex() == '" + recv_state + "')");
        EXPECT_EQ(checks, "True\nTrue\nTrue True\nTrue\nTrue")
            << "g^a, shared secret, keys, send stream after " << box_sent << " bytes, receive stream after "
            << box_received;
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

// Lengths a server may announce and bodies it may cut short: up to 819,200 bytes with the head a
// packet is read (and an unknown one skipped); beyond, or a bad head, or a body shorter than its
// fields, the link ends and no source of a cut answer is told.
TEST_F(ServerLink, LengthBoundAndShortBodiesEndTheLink) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    write_settings(designated(server));
    struct Row {
        std::string python;  // the packet's bytes, hex
        u32 fill;            // zero bytes after them
        bool closes;
        const char* why;
    };
    const std::string h = "bytes.fromhex('" + std::string(kHash) + "')";
    const std::vector<Row> rows = {
        {"bytes([0xE3]) + struct.pack('<I', 819195) + bytes([0x77])", 819194, false, "819,200 bytes with the head"},
        {"bytes([0xE3]) + struct.pack('<I', 819196) + bytes([0x77])", 819195, true, "one byte more"},
        {"s.packet(0x42, " + h + " + bytes([2]) + struct.pack('<IH', 0x01020304, 1))", 0, true, "a source missing"},
        {"s.packet(0x40, b'\\x01\\x02')", 0, true, "an ID change of two bytes"},
        {"s.packet(0x38, struct.pack('<H', 10) + b'short')", 0, true, "a message cut short"},
        {"bytes([0x00]) + struct.pack('<I', 1) + bytes([0x34])", 0, true, "no protocol byte"},
        {"bytes([0xE3]) + struct.pack('<I', 0)", 0, true, "no opcode"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        NotifyRecord::get().clear();
        ASSERT_TRUE(server.clear());
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        ASSERT_TRUE(server.wait("login", 1));
        ASSERT_TRUE(wait_for([] { return !NotifyRecord::get().ids().empty(); }));
        const long long conn = box_conn(server);
        // Once the box has closed, the rest of a long packet may not go out: the send's result is
        // not the test's.
        server.send(conn, ed2k_python("print((" + row.python + ").hex())"), row.fill);
        if (row.closes) {
            EXPECT_TRUE(server.wait("close", 1));
            EXPECT_FALSE(link_state().logged_in);
        } else {
            // A server message after it shows the packet was read whole.
            ASSERT_TRUE(server.send(conn, ed2k_python("print(s.packet(0x34, struct.pack('<II', 1, 2)).hex())")));
            EXPECT_FALSE(server.wait("close", 1, 2));
            EXPECT_TRUE(link_state().logged_in);
        }
        EXPECT_TRUE(NotifyRecord::get().found().empty());
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

// A low-id box: another client (on 203.0.113.3, listening) asks the stand-in to have it called
// back (0x1C); the stand-in passes it on as 0x35, and the box connects to that address with a
// passive pipe device, which then awaits the peer's packets. A low-id box cannot have a low-id
// peer called back itself: the connect choice refuses.
TEST_F(ServerLink, CallbackRequestMakesAPassiveConnection) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.mode("\"low_id\": true"));
    PipeRecord::get().clear();
    write_settings(designated(server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // After the start, which gives the devices the peer pipes' own handlers.
    on_engine([] {
        emule_pipe_device_set_handlers(kxm_test::TestHandlers::table());
        return 0;
    });
    ASSERT_TRUE(server.wait("login", 1));
    ASSERT_TRUE(wait_for([] { return !NotifyRecord::get().ids().empty(); }));
    const u32 low = NotifyRecord::get().ids()[0];
    ASSERT_LT(low, static_cast<u32>(EMULE_HIGH_ID_MIN));
    EXPECT_EQ(on_engine([&server] {
                  EMULE_RESOURCE peer = {};
                  peer.client_id = 9;
                  peer.server_ip = address_of(kServerIp);
                  peer.server_port = server.port();
                  EMULE_PIPE_DEVICE* device = nullptr;
                  emule_pipe_device_create(&device);
                  const int ret = emule_pipe_device_connect(device, &peer);
                  emule_pipe_device_close(device);
                  return ret;
              }),
              -1);

    const int listener = bound_socket(kOtherIp, SOCK_STREAM, true);
    ASSERT_GE(listener, 0);
    const int client = bound_socket(kOtherIp, SOCK_STREAM);
    ASSERT_GE(client, 0);
    const sockaddr_in to = address(kServerIp, server.port());
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(send_hex(client, ed2k_python("print((s.packet(0x01, bytes(16) + struct.pack('<IH', 0, " +
                                        std::to_string(port_of(listener)) +
                                        ") + c.encode_tag_list([])) + s.packet(0x1C, struct.pack('<I', " +
                                        std::to_string(low) + "))).hex())")));
    ASSERT_TRUE(server.wait("callback", 1));
    JsonValue callback = std::move(server.records("callback")[0]);
    EXPECT_EQ(json_int(callback.get(), "low_id"), low);
    EXPECT_EQ(json_int(callback.get(), "to_conn"), json_int(server.records("login")[0].get(), "conn")) << "to the box";

    pollfd ready = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the box calls";
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([] { return on_engine([] { return static_cast<int>(emule_pipe_device_live_count()); }) == 1; }));
    ASSERT_TRUE(send_hex(peer, ed2k_python("print(c.packet(c.EDONKEY, 0x4C, b'\\x00' * 10).hex())")));
    ASSERT_TRUE(wait_for([] { return PipeRecord::get().packet_count() == 1; }));
    EXPECT_EQ(PipeRecord::get().read<u8>([](PipeRecord& r) { return r.packets[0].opcode; }), 0x4C)
        << "the passive device awaited the peer's first packet";
    close(peer);
    close(client);
    close(listener);
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// A high-id box reaches a low-id peer of its own server through the server: the connect choice
// sends 0x1C with the peer's id and the pipe waits for the peer's call (the wait_accept handler);
// a low-id peer of another server is refused. The stand-in's failure answer (0x36) is skipped.
TEST_F(ServerLink, ConnectChoiceAsksTheServerToHaveALowIdPeerCall) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    PipeRecord::get().clear();
    write_settings(designated(server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // After the start, which gives the devices the peer pipes' own handlers.
    on_engine([] {
        emule_pipe_device_set_handlers(kxm_test::TestHandlers::table());
        return 0;
    });
    ASSERT_TRUE(server.wait("login", 1));
    ASSERT_TRUE(wait_for([] { return !NotifyRecord::get().ids().empty(); }));
    const u16 port = server.port();
    const auto connect_to = [](u16 server_port, bool* has_socket) {
        return on_engine([server_port, has_socket] {
            EMULE_RESOURCE peer = {};
            peer.client_id = 7;
            peer.port = 4662;
            peer.server_ip = address_of(kServerIp);
            peer.server_port = server_port;
            EMULE_PIPE_DEVICE* device = nullptr;
            emule_pipe_device_create(&device);
            const int ret = emule_pipe_device_connect(device, &peer);
            *has_socket = device->socket_device != nullptr;
            emule_pipe_device_close(device);
            return ret;
        });
    };
    bool has_socket = true;
    EXPECT_EQ(connect_to(static_cast<u16>(port + 1), &has_socket), -1) << "not the box's server";
    EXPECT_EQ(connect_to(port, &has_socket), SUCCESS);
    EXPECT_FALSE(has_socket) << "nothing to connect: the peer calls";
    ASSERT_TRUE(server.wait("callback", 1));
    JsonValue callback = std::move(server.records("callback")[0]);
    EXPECT_EQ(json_int(callback.get(), "low_id"), 7);
    EXPECT_EQ(PipeRecord::get().read<std::vector<u32>>([](PipeRecord& r) { return r.waits; }), std::vector<u32>{7});
    ASSERT_TRUE(server.wait("sent", 2)) << "the login's answers and the failure answer";
    EXPECT_FALSE(server.wait("close", 1, 1));
    EXPECT_TRUE(link_state().logged_in) << "0x36 skipped";
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

}  // namespace
