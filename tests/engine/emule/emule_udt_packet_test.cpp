// test-labels: unit
// eMule reliable-UDP packets: what a peer and the rendezvous server send, made by the python3
// codec written from the published layouts, read by the box; the box's packets read back by it;
// and hostile datagrams (cut, with wrong length fields, oversized, unknown), each in a buffer of
// its exact size so that a read past it shows under ASan.
#include "engine/emule/emule_udt_packet.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_errors.h"
#include "platform/byte_order.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::from_hex;
using kxm_test::to_hex;

std::string udt_python(const std::string& code) {
    return kxm_test::run_python3("import sys\nsys.path.insert(0, '" + kxm_test::source_path("tests/support") +
                                 "')\nimport emule_udt as u\n" + code);
}

constexpr int kOk = SUCCESS;
constexpr int kBad = ERR_EMULE_BAD_PROTOCOL;
const char* const kHashA = "00112233445566778899aabbccddeeff";
const char* const kHashB = "ffeeddccbbaa99887766554433221100";

// The codec's packets by name, made in one python run.
std::map<std::string, std::vector<u8>> codec_packets() {
    const std::string a = std::string("bytes.fromhex('") + kHashA + "')";
    const std::string b = std::string("bytes.fromhex('") + kHashB + "')";
    const std::string out = udt_python(
        "for name, p in [('ping', u.ping(" + a + ", 0x01020304)), ('syn', u.ping(" + a + ", 7, u.SYN)),"
        " ('reping', u.ping(" + a + ", 9, u.NAT_REPING)), ('keep_alive', u.keep_alive()),"
        " ('register', u.register_answer()), ('register_port', u.register_answer(4321)),"
        " ('failed', u.nat_failed(3, " + b + ")), ('sync2', u.sync2_answer('127.0.0.2', 0x1234, " + b + ")),"
        " ('data', u.data(5, 0xfffffffe, bytes(range(200)))), ('data_empty', u.data(5, 1, b'')),"
        " ('data_full', u.data(5, 2, bytes(1286))), ('ack', u.ack(5, 77, 24576))]:\n"
        "    print(name, p.hex())\n");
    std::map<std::string, std::vector<u8>> packets;
    std::istringstream lines(out);
    std::string name, hex;
    while (lines >> name >> hex) packets[name] = from_hex(hex);
    return packets;
}

// Parses a copy of bytes that ends exactly where the datagram does.
int parse(const std::vector<u8>& bytes, EMULE_UDT_PACKET* out) {
    std::vector<u8> exact(bytes);
    return emule_udt_parse(exact.empty() ? nullptr : exact.data(), static_cast<u32>(exact.size()), out);
}

std::vector<u8> with_length_field(std::vector<u8> bytes, u32 field) {
    if (bytes.size() >= 5) yb_store_le32(bytes.data() + 1, field);
    return bytes;
}

TEST(EmuleUdtPacket, ReadsWhatPeersAndTheRendezvousServerSend) {
    const auto packets = codec_packets();
    ASSERT_EQ(packets.size(), 12u);
    EMULE_UDT_PACKET p;

    ASSERT_EQ(parse(packets.at("ping"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_PING);
    EXPECT_EQ(p.has_body, 1);
    EXPECT_EQ(to_hex(std::vector<u8>(p.user_hash, p.user_hash + 16)), kHashA);
    EXPECT_EQ(p.connection_id, 0x01020304u);
    ASSERT_EQ(parse(packets.at("syn"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_SYN);
    EXPECT_EQ(p.connection_id, 7u);
    ASSERT_EQ(parse(packets.at("reping"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_NAT_REPING);
    EXPECT_EQ(to_hex(std::vector<u8>(p.user_hash, p.user_hash + 16)), kHashA);
    ASSERT_EQ(parse(packets.at("keep_alive"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_PING);
    EXPECT_EQ(p.has_body, 0);

    ASSERT_EQ(parse(packets.at("register"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_NAT_REGISTER);
    EXPECT_EQ(p.has_body, 0);
    ASSERT_EQ(parse(packets.at("register_port"), &p), SUCCESS);
    EXPECT_EQ(p.has_body, 1);
    EXPECT_EQ(p.peer_port, 4321);

    ASSERT_EQ(parse(packets.at("failed"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_NAT_FAILED);
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(to_hex(std::vector<u8>(p.user_hash, p.user_hash + 16)), kHashB);
    ASSERT_EQ(parse(packets.at("sync2"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_NAT_SYNC2);
    const u8 ip[4] = {127, 0, 0, 2};
    EXPECT_EQ(memcmp(&p.peer_ip, ip, 4), 0);  // network order, as the UDP socket gives senders
    EXPECT_EQ(p.peer_port, 0x1234);
    EXPECT_EQ(to_hex(std::vector<u8>(p.user_hash, p.user_hash + 16)), kHashB);

    const std::vector<u8>& data = packets.at("data");
    ASSERT_EQ(parse(data, &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_DATA);
    EXPECT_EQ(p.connection_id, 5u);
    EXPECT_EQ(p.segment, 0xfffffffeu);
    ASSERT_EQ(p.payload_length, 200u);
    ASSERT_EQ(parse(packets.at("data_empty"), &p), SUCCESS);
    EXPECT_EQ(p.payload_length, 0u);
    ASSERT_EQ(parse(packets.at("data_full"), &p), SUCCESS);
    EXPECT_EQ(p.payload_length, 1286u);
    ASSERT_EQ(parse(packets.at("ack"), &p), SUCCESS);
    EXPECT_EQ(p.opcode, EMULE_UDT_ACK);
    EXPECT_EQ(p.segment, 77u);
    EXPECT_EQ(p.window, 24576u);

    // The payload points into the datagram, 14 bytes in.
    std::vector<u8> exact(data);
    ASSERT_EQ(emule_udt_parse(exact.data(), static_cast<u32>(exact.size()), &p), SUCCESS);
    EXPECT_EQ(p.payload, exact.data() + 14);
    EXPECT_EQ(p.payload[199], 199);
}

TEST(EmuleUdtPacket, RefusesHostileDatagrams) {
    const auto packets = codec_packets();
    ASSERT_EQ(packets.size(), 12u);
    // Lengths below a packet's own that are still a whole packet of the same opcode.
    const std::map<std::string, std::vector<size_t>> shorter_forms = {
        {"ping", {6}}, {"syn", {}}, {"reping", {22, 23, 24, 25}}, {"register_port", {6}},
        {"data", {14}}, {"data_full", {14}}, {"data_empty", {}}};
    EMULE_UDT_PACKET p;
    for (const auto& [name, bytes] : packets) {
        SCOPED_TRACE(name);
        // Cut at every length: with the length field left as it was, and made to agree.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            const std::vector<u8> shorter(bytes.begin(), bytes.begin() + static_cast<long>(cut));
            EXPECT_EQ(parse(shorter, &p), ERR_EMULE_BAD_PROTOCOL);
            EXPECT_EQ(p.opcode, 0);
            if (cut < 6) continue;
            auto forms = shorter_forms.find(name);
            bool whole = false;
            if (forms != shorter_forms.end())
                for (size_t size : forms->second) whole = whole || size == cut || (name.rfind("data", 0) == 0 && cut >= size);
            EXPECT_EQ(parse(with_length_field(shorter, static_cast<u32>(cut - 5)), &p),
                      whole ? kOk : kBad);
        }
        // Length fields that do not count the bytes after them.
        const u32 right = static_cast<u32>(bytes.size() - 5);
        for (u32 field : {right - 1, right + 1, 0u, 0xffffffffu, 0x80000000u}) {
            SCOPED_TRACE(field);
            EXPECT_EQ(parse(with_length_field(bytes, field), &p), ERR_EMULE_BAD_PROTOCOL);
        }
        // A byte more, length field agreeing: no opcode has that size but DATA under its limit.
        std::vector<u8> longer(bytes);
        longer.push_back(0);
        const bool data_room = name.rfind("data", 0) == 0 && name != "data_full";
        EXPECT_EQ(parse(with_length_field(longer, right + 1), &p), data_room ? kOk : kBad);
        // Another first byte.
        std::vector<u8> other(bytes);
        other[0] = 0xE3;
        EXPECT_EQ(parse(other, &p), ERR_EMULE_BAD_PROTOCOL);
    }
    // DATA of 13 bytes and with 1,287 payload bytes.
    std::vector<u8> data13(packets.at("data").begin(), packets.at("data").begin() + 13);
    EXPECT_EQ(parse(with_length_field(data13, 8), &p), ERR_EMULE_BAD_PROTOCOL);
    std::vector<u8> data_over(packets.at("data_full"));
    data_over.push_back(0);
    EXPECT_EQ(parse(with_length_field(data_over, 1287 + 9), &p), ERR_EMULE_BAD_PROTOCOL);
    // Opcodes outside the table, at each size a known one has.
    for (u8 opcode : {0x00, 0xE0, 0xE3, 0xE6, 0xE7, 0xEC, 0xFF}) {
        for (size_t size : {6u, 18u, 22u, 26u, 32u, 100u}) {
            std::vector<u8> bytes(size, 0);
            bytes[0] = EMULE_UDT_PROTOCOL;
            bytes[5] = opcode;
            EXPECT_EQ(parse(with_length_field(bytes, static_cast<u32>(size - 5)), &p), ERR_EMULE_BAD_PROTOCOL)
                << int(opcode) << " " << size;
        }
    }
}

TEST(EmuleUdtPacket, WritesWhatTheCodecReads) {
    const std::vector<u8> a = from_hex(kHashA);
    const std::vector<u8> b = from_hex(kHashB);
    std::vector<std::vector<u8>> written;
    u8 out[EMULE_UDT_MAX_DATAGRAM];
    const auto keep = [&](u32 size) { written.emplace_back(out, out + size); };
    keep(emule_udt_write_ping(out, a.data(), 0xdeadbeef));
    keep(emule_udt_write_keep_alive(out));
    keep(emule_udt_write_reping(out, a.data(), 3));
    keep(emule_udt_write_register(out, a.data()));
    keep(emule_udt_write_sync2(out, a.data(), 0x11223344, b.data()));
    const u32 head = emule_udt_write_data_head(out, 9, 1, 1286);
    ASSERT_EQ(head, 14u);
    for (u32 i = 0; i < 1286; ++i) out[head + i] = static_cast<u8>(i);
    keep(head + 1286);
    keep(emule_udt_write_ack(out, 9, 1, 0));

    std::string program = "for h in [";
    for (const auto& packet : written) program += "'" + to_hex(packet) + "',";
    program += "]:\n    d = u.decode(bytes.fromhex(h))\n    d.pop('payload', None)\n"
               "    print(' '.join('%s=%s' % kv for kv in sorted(d.items())))\n";
    const std::string a_hex = kHashA, b_hex = kHashB;
    EXPECT_EQ(udt_python(program),
              "conn=3735928559 hash=" + a_hex + " op=226\n"
              "keep_alive=True op=226\n"
              "conn=3 hash=" + a_hex + " op=232\n"
              "hash=" + a_hex + " op=228\n"
              "conn=287454020 hash=" + a_hex + " op=233 wanted=" + b_hex + "\n"
              "conn=9 op=234 seg=1\n"
              "conn=9 op=235 seg=1 window=0\n");
    EXPECT_EQ(written[5].size(), 1300u);
}

}  // namespace
