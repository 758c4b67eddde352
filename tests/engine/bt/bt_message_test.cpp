// test-labels: unit
// The peer wire messages against tests/support/bt_wire.py, an encoder written from the byte
// layouts: every builder's bytes equal the encoder's, and every parser reads the encoder's output
// (and refuses what is malformed) without looking past the byte count. Also the handshake checks,
// the extension-handshake limits and the client families.
#include "engine/bt/bt_message.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bt_test_env.h"
#include "engine/bt/bt_errors.h"
#include "engine/hub/peer_command.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

using Bytes = std::vector<u8>;

// The hash has 0x00 at index 16 and several bytes above 0x7F, so a builder that copied it as a C
// string or sign-extended its bytes would give different output.
const u8 kInfoHash[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32,
                          0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0xFF, 0x7F, 0x80};
// This value goes both into the settings text of the fixture and into the encoder's expected "p"
// key, so the two sides of the ex_handshake row change together.
const u16 kLayerPort = 16881;

std::string hex(const u8* data, size_t size) { return kxm_test::to_hex(data, size); }
// Gives a Python expression to splice into a script. Hex digits need no quoting, so bytes such as
// a quote, a backslash or zero cannot break the program text.
std::string py_bytes(const u8* data, size_t size) { return "bytes.fromhex('" + hex(data, size) + "')"; }

Bytes local_peer_id() {
    Bytes id(20);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns Bytes.
    EXPECT_EQ(bt_get_local_peerid(id.data(), 20), SUCCESS);
    return id;
}

// Runs the encoder over named python expressions (`w` is the module); name → bytes.
std::map<std::string, Bytes> encode(const std::vector<std::pair<std::string, std::string>>& expressions) {
    // One Python process serves the whole batch. The script puts the support directory first on
    // the module path, so `bt_wire` is found wherever the test is run from.
    std::string program = "import sys\nsys.path.insert(0, '" + kxm_test::source_path("tests/support") +
                          "')\nimport bt_wire as w\n";
    // Each expression prints one line, "name hex". Names must hold no space and no single quote:
    // the line is split at its first space below, and the name sits inside a quoted Python string.
    // The parentheses make .hex() apply to the whole expression, so a sum of byte strings also
    // works.
    for (const auto& e : expressions) program += "print('" + e.first + "', (" + e.second + ").hex())\n";
    const std::string out = kxm_test::run_python3(program);
    std::map<std::string, Bytes> result;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // If the last line has no newline it ends at the end of the output; start then becomes
        // size + 1 and the loop stops.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        // A line without a space is skipped. An expression that yields no bytes still prints the
        // space after its name, so it is stored as an empty message and not lost.
        if (space != std::string::npos) result[line.substr(0, space)] = kxm_test::from_hex(line.substr(space + 1));
    }
    // The counts differ if the script stopped early or if two expressions share a name, since the
    // second would overwrite the first in the map. The raw output is shown to tell which.
    EXPECT_EQ(result.size(), expressions.size()) << out;
    return result;
}

// A builder's message as bytes; the buffer goes back to yb_free.
using Builder = std::function<int(char**, u32*)>;
// Runs one builder and hands back both its result code, through ret, and a copy of its message.
// The copy is taken before the buffer is freed, so callers own plain bytes and have nothing to
// release.
Bytes built(const Builder& build, int* ret) {
    char* out = nullptr;
    u32 len = 0;
    *ret = build(&out, &len);
    // A builder that leaves the pointer null gives an empty vector whatever length it reported,
    // because the range then has length 0.
    Bytes bytes(out, out + (out != nullptr ? len : 0));
    yb_free(out);
    return bytes;
}

class BtMessage : public bt_test::BtModuleTest {
protected:
    // The peer transport layer's port comes from the engine settings file.
    std::string settings_text() const override {
        // The TCP and UDP ports differ, so a handshake that took the UDP value for "p" would not
        // match the encoder.
        return "ptl_setting.tcp_port=" + std::to_string(kLayerPort) + "\nptl_setting.udp_port=3027\n";
    }
};

// Each row pairs a Python expression with the builder call that must give the same bytes. The
// expressions are gathered first and encoded in one run, then each builder is run and compared as
// hex, so that a mismatch prints readably.
TEST_F(BtMessage, BuildersMatchTheEncoder) {
    const Bytes id = local_peer_id();
    // The handshake builder is passed no peer id and puts in the local one itself, so the expected
    // bytes have to be made from the id the engine reports at run time.
    const std::string h = py_bytes(kInfoHash, 20), pid = py_bytes(id.data(), 20);
    BITMAP none, nine, spare;
    bitmap_init(&none);
    bitmap_init_with_bit_count(&nine, 9);
    bitmap_set(&nine, 0, 1);
    // Piece 8 is the first bit of the second byte, so 9 pieces take two bytes. With the high bit
    // first, pieces 0 and 8 give 80 80.
    bitmap_set(&nine, 8, 1);
    bitmap_init_with_bit_count(&spare, 9);
    // Both storage bytes are ff, but only 9 bits count. The message must carry ff 80: the seven
    // spare low bits of the last byte are cleared by the builder.
    memset(bitmap_get_bits(&spare), 0xFF, 2);  // bits past the count set in storage
    // The members are in the order index, length, begin, while the encoder's request and cancel
    // take index, begin, length. Length and begin have different values here, so swapping them
    // changes the bytes.
    const BT_PIECE_REQUEST request{0x01020304, 16384, 0x00010000};
    const std::string block = "block bytes \x01\x02";
    const u8 address[4] = {127, 0, 0, 1};
    u32 address_stored = 0;
    // Copying the four bytes keeps them in network order in memory on any host. On a little-endian
    // machine the integer reads 0x0100007F, and the message must still hold 7f 00 00 01.
    memcpy(&address_stored, address, 4);

    struct Row {
        const char* name;
        std::string python;
        Builder build;
    };
    // The choke builder is tried with flags 1, 0 and 2, and of these just 1 gives a choke; 2 gives
    // the same bytes as 0. The lambdas that capture by reference use the locals above, so the rows
    // must not outlive this test body.
    const std::vector<Row> rows = {
        {"handshake", "w.handshake(" + h + ", " + pid + ")",
         [](char** o, u32* l) { return bt_build_handshake_cmd(o, l, kInfoHash, 0); }},
        {"handshake_magnet", "w.handshake(" + h + ", " + pid + ", magnet=True)",
         [](char** o, u32* l) { return bt_build_handshake_cmd(o, l, kInfoHash, 1); }},
        {"keepalive", "w.keepalive()", [](char** o, u32* l) { return bt_build_keepalive_cmd(o, l); }},
        {"choke", "w.message(w.CHOKE)", [](char** o, u32* l) { return bt_build_choke_cmd(o, l, 1); }},
        {"unchoke", "w.message(w.UNCHOKE)", [](char** o, u32* l) { return bt_build_choke_cmd(o, l, 0); }},
        {"unchoke_other_flag", "w.message(w.UNCHOKE)", [](char** o, u32* l) { return bt_build_choke_cmd(o, l, 2); }},
        {"interested", "w.message(w.INTERESTED)", [](char** o, u32* l) { return bt_build_interested_cmd(o, l, 1); }},
        {"not_interested", "w.message(w.NOT_INTERESTED)",
         [](char** o, u32* l) { return bt_build_interested_cmd(o, l, 0); }},
        {"have", "w.have(0xFFFFFFFE)", [](char** o, u32* l) { return bt_build_have_cmd(o, l, 0xFFFFFFFE); }},
        // 00 00 00 01 05: no bytes for 0 pieces.
        {"bitfield_0", "w.bitfield([], 0)", [&](char** o, u32* l) { return bt_build_bitfield_cmd(o, l, &none); }},
        {"bitfield_9", "w.bitfield([0, 8], 9)", [&](char** o, u32* l) { return bt_build_bitfield_cmd(o, l, &nine); }},
        {"bitfield_spare_bits_cleared", "w.bitfield(range(9), 9)",
         [&](char** o, u32* l) { return bt_build_bitfield_cmd(o, l, &spare); }},
        {"request", "w.request(0x01020304, 0x10000, 16384)",
         [&](char** o, u32* l) { return bt_build_request_cmd(o, l, &request); }},
        {"cancel", "w.cancel(0x01020304, 0x10000, 16384)",
         [&](char** o, u32* l) { return bt_build_cancel_cmd(o, l, &request); }},
        {"piece", "w.piece(0x01020304, 0x10000, " + py_bytes(reinterpret_cast<const u8*>(block.data()), block.size()) + ")",
         [&](char** o, u32* l) {
             // The length is that of the block, 14 bytes, and not the 16384 of the shared request,
             // because it is also how much the builder may read from the block pointer.
             const BT_PIECE_REQUEST r{request.index, static_cast<u32>(block.size()), request.begin};
             return bt_build_piece_cmd(o, l, &r, block.data());
         }},
        // Keys sorted whatever the order of insertion; "p" is the peer transport layer's TCP port.
        {"ex_handshake", "w.box_ex_handshake(" + std::to_string(kLayerPort) + ")",
         [](char** o, u32* l) { return bt_build_ex_handshake_cmd(o, l); }},
        {"metadata_request", "w.metadata_request(7, 639)",
         [](char** o, u32* l) { return bt_build_metadata_request_cmd(o, l, 7, 639); }},
        {"a0", "w.private_a0()", [](char** o, u32* l) { return bt_build_a0_cmd(o, l); }},
        {"a1", "w.private_a1()", [](char** o, u32* l) { return bt_build_a1_cmd(o, l); }},
        {"a2", "w.private_a2(" + pid + ", bytes([127, 0, 0, 1]), 6881)",
         [&](char** o, u32* l) { return bt_build_a2_cmd(o, l, id.data(), address_stored, 6881); }},
    };
    std::vector<std::pair<std::string, std::string>> expressions;
    for (const Row& row : rows) expressions.emplace_back(row.name, row.python);
    // The map is not const because it is read with operator[]. A name the encoder did not return
    // yields empty bytes and shows up as a mismatch in its own row.
    std::map<std::string, Bytes> expected = encode(expressions);
    for (const Row& row : rows) {
        int ret = -1;
        const Bytes ours = built(row.build, &ret);
        EXPECT_EQ(ret, SUCCESS) << row.name;
        EXPECT_EQ(kxm_test::to_hex(ours), kxm_test::to_hex(expected[row.name])) << row.name;
    }
    // This literal does not come from the encoder, so it also checks the encoder: the length
    // prefix is 1, which counts the id byte and not the prefix itself.
    EXPECT_EQ(kxm_test::to_hex(expected["bitfield_0"]), "0000000105");
    // Four length bytes and one id byte, then two bytes of bits for the 9 pieces.
    EXPECT_EQ(expected["bitfield_9"].size(), 5u + 2u);
    bitmap_uninit(&nine);
    bitmap_uninit(&spare);
}

// The answer to A1: A2 with our id, 0.0.0.0 and a port below 65,535.
TEST_F(BtMessage, AnswerToA1) {
    int ret = -1;
    const Bytes a2 = built([](char** o, u32* l) { return bt_build_a1_answer_cmd(o, l); }, &ret);
    ASSERT_EQ(ret, SUCCESS);
    // The checks below read at fixed offsets, so a wrong size must end the test here. The total is
    // the 4-byte prefix plus its value, 0x25 = 37.
    ASSERT_EQ(a2.size(), 41u);
    const Bytes id = local_peer_id();
    // These 13 bytes are the prefix, the id byte a2 and eight more bytes. Exactly 28 bytes, 0x1c,
    // remain after them: the 20 of the id, 4 of address, 2 of port and 2 zeros.
    EXPECT_EQ(hex(a2.data(), 13), "00000025a2000000000000001c");
    EXPECT_EQ(hex(a2.data() + 13, 20), hex(id.data(), 20));
    EXPECT_EQ(hex(a2.data() + 33, 4), "00000000");
    // The port is sent high byte first. Its value is not fixed by the test, so it is only compared
    // with the one two-byte value that is ruled out.
    EXPECT_NE(a2[37] * 256 + a2[38], 65535);
    EXPECT_EQ(hex(a2.data() + 39, 2), "0000");
}

TEST_F(BtMessage, PeerIdAndEscaping) {
    int ret = -1;
    const Bytes first = built([](char** o, u32* l) { return bt_build_handshake_cmd(o, l, kInfoHash, 0); }, &ret);
    const Bytes second = built([](char** o, u32* l) { return bt_build_handshake_cmd(o, l, kInfoHash, 1); }, &ret);
    // In a handshake the peer id starts at 48, after 1 length byte, 19 characters of protocol
    // name, 8 reserved bytes and the 20-byte hash; with its own 20 bytes that makes 68.
    ASSERT_EQ(first.size(), 68u);
    ASSERT_EQ(second.size(), 68u);
    EXPECT_EQ(std::string(first.begin() + 48, first.begin() + 56), "-UT3000-");
    // The id must be the same in separate builds and must not depend on the magnet flag.
    EXPECT_EQ(hex(first.data() + 48, 20), hex(second.data() + 48, 20));

    std::map<std::string, Bytes> python = encode({{"escaped", "w.escape(b'a-b').encode()"}});
    char out[16];
    // An in-out value: the capacity on entry and the number of characters written on return, which
    // is why the string below is made from it and not from a terminator.
    u32 room = sizeof out;
    ASSERT_EQ(bt_escape_string(reinterpret_cast<const u8*>("a-b"), 3, out, &room), SUCCESS);
    // The hyphen is escaped too, so 3 input bytes become 5 characters. Common URL encoders leave
    // it as it is, so one of them could not be swapped in without changing the result.
    EXPECT_EQ(std::string(out, room), "a%2Db");
    EXPECT_EQ(std::string(out, room), std::string(python["escaped"].begin(), python["escaped"].end()));
}

// Every allocation that fails ends the build with 1025 and leaves nothing allocated.
TEST_F(BtMessage, BuildersOutOfMemory) {
    const std::vector<Builder> builders = {
        [](char** o, u32* l) { return bt_build_have_cmd(o, l, 1); },
        [](char** o, u32* l) { return bt_build_ex_handshake_cmd(o, l); },
        [](char** o, u32* l) { return bt_build_metadata_request_cmd(o, l, 3, 0); },
    };
    for (size_t b = 0; b < builders.size(); ++b) {
        int ret = -1;
        // Each round allows one allocation more than the last, so the failure moves through the
        // builder step by step until the build succeeds. The cap of 100 ends the loop for a
        // builder that never does, and the check after the loop reports it.
        for (long budget = 0; budget < 100 && ret != SUCCESS; ++budget) {
            kxm_test::ScopedEmbedder embedder;
            bt_test::AllocationWatch watch(embedder, budget);
            // Both outputs start as non-zero values, so finding a null pointer after a failure
            // proves that the builder cleared it.
            char* out = reinterpret_cast<char*>(1);
            u32 len = 1;
            ret = builders[b](&out, &len);
            if (ret != SUCCESS) {
                EXPECT_EQ(ret, ERR_OUT_OF_MEMORY) << b << " " << budget;
                EXPECT_EQ(out, nullptr);
            }
            yb_free(out);
            // The count is read after the free and while the watch is still alive. A successful
            // build must therefore come back to zero as well, not just the failed ones.
            EXPECT_EQ(bt_test::AllocationWatch::outstanding.load(), 0) << b << " " << budget;
        }
        EXPECT_EQ(ret, SUCCESS) << b;
    }
}

// What a parser gets: the encoder's message from its id byte on, in a block of exactly its size.
Bytes body(const Bytes& message) { return Bytes(message.begin() + 4, message.end()); }

TEST_F(BtMessage, ParsersReadTheEncoder) {
    const std::map<std::string, Bytes> m = encode({
        {"handshake", "w.handshake(bytes(range(20)), b'-TR3000-abcdefghijkl', reserved_bytes=bytes(range(8)))"},
        {"have", "w.have(0x80000001)"},
        {"have_5", "w.message(w.HAVE, bytes(5))"},
        {"have_3", "w.message(w.HAVE, bytes(3))"},
        {"request", "w.request(7, 0x4000, 0x4000)"},
        {"request_11", "w.message(w.REQUEST, bytes(11))"},
        {"request_13", "w.message(w.REQUEST, bytes(13))"},
        {"cancel", "w.cancel(9, 0, 1)"},
        {"piece", "w.piece(5, 32768, b'xyz')"},
        {"piece_head", "w.piece(5, 32768, b'')"},
        {"port", "w.port(6881)"},
        {"port_3", "w.message(w.PORT, bytes(3))"},
        {"bitfield", "w.bitfield([1, 2, 9], 10)"},
        {"bitfield_0", "w.bitfield([], 0)"},
    });
    // Uses at(), which throws on a name that was not encoded, so a typing error in a case cannot
    // pass as an empty message. The handshake does not go through here because it has no length
    // prefix to strip.
    auto in = [&](const char* name) { return body(m.at(name)); };

    u8 hash[20], id[20], reserved[8];
    // A copy that the test can damage. Hash and reserved bytes count up from 0 and the id is text,
    // so a field read from a wrong offset shows at once.
    Bytes hs = m.at("handshake");
    ASSERT_EQ(bt_extract_handshake_cmd(hs.data(), 68, hash, id, reserved), SUCCESS);
    EXPECT_EQ(hex(hash, 20), "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(std::string(id, id + 20), "-TR3000-abcdefghijkl");
    EXPECT_EQ(hex(reserved, 8), "0001020304050607");
    // One byte short of 68. The vector is really cut, so a parser that ignored the count would
    // read past its end.
    Bytes short_hs(hs.begin(), hs.end() - 1);
    EXPECT_EQ(bt_extract_handshake_cmd(short_hs.data(), 67, hash, id, reserved), -1);
    hs[0] = 18;
    EXPECT_EQ(bt_extract_handshake_cmd(hs.data(), 68, hash, id, reserved), -1);
    // The first byte, the length of the protocol name, is put back to 19, so the next refusal can
    // come only from the changed letter: index 5 holds the "o" of "BitTorrent".
    hs[0] = 19;
    hs[5] = 'X';
    EXPECT_EQ(bt_extract_handshake_cmd(hs.data(), 68, hash, id, reserved), -1);

    struct Row {
        const char* message;
        int expected;
        std::string fields;  // what the parser read
    };
    // The parsers below write to these shared variables, and values stay in them from one case to
    // the next. That is why the fields are compared only when the parse is expected to succeed.
    u32 piece = 0, begin = 0;
    u16 port = 0;
    BT_PIECE_REQUEST request{};
    const std::map<std::string, std::function<std::string(const Bytes&, int*)>> parsers = {
        {"have", [&](const Bytes& b, int* r) { *r = bt_extract_have_cmd(b.data(), b.size(), &piece); return std::to_string(piece); }},
        {"request", [&](const Bytes& b, int* r) {
             *r = bt_extract_request_cmd(b.data(), b.size(), &request);
             return std::to_string(request.index) + "/" + std::to_string(request.begin) + "/" + std::to_string(request.length);
         }},
        {"cancel", [&](const Bytes& b, int* r) {
             *r = bt_extract_cancel_cmd(b.data(), b.size(), &request);
             return std::to_string(request.index) + "/" + std::to_string(request.begin) + "/" + std::to_string(request.length);
         }},
        {"piece", [&](const Bytes& b, int* r) {
             *r = bt_extract_piece_cmd(b.data(), b.size(), &piece, &begin);
             return std::to_string(piece) + "/" + std::to_string(begin);
         }},
        {"port", [&](const Bytes& b, int* r) { *r = bt_extract_port_cmd(b.data(), b.size(), &port); return std::to_string(port); }},
        {"bitfield", [&](const Bytes& b, int* r) {
             const u8* bits = nullptr;
             u32 count = 0;
             *r = bt_extract_bitfield_cmd(b.data(), b.size(), &bits, &count);
             // The parser must return a pointer into the message, just after the id byte, and not
             // a copy, so the bits live no longer than the buffer. The count is in bytes. For 0
             // pieces the pointer is one past the end and the count is 0, which gives an empty
             // string.
             return bits == b.data() + 1 ? hex(bits, count) : std::string("outside");
         }},
    };
    // The message and the parser are named separately, so one message can go to another parser.
    // Bad sizes lie one byte either side of the right one, such as 11 and 13 around the 12 of a
    // request. For the bitfield, pieces 1 and 2 give 0x60 and piece 9 gives 0x40 in the second
    // byte.
    struct Case {
        const char* message;
        const char* parser;
        int expected;
        const char* fields;
    } cases[] = {
        {"have", "have", SUCCESS, "2147483649"},
        {"have_5", "have", -1, ""},
        {"have_3", "have", -1, ""},
        {"request", "request", SUCCESS, "7/16384/16384"},
        {"request_11", "request", -1, ""},
        {"request_13", "request", -1, ""},
        {"cancel", "cancel", SUCCESS, "9/0/1"},
        {"request_11", "cancel", -1, ""},
        {"piece_head", "piece", SUCCESS, "5/32768"},
        {"piece", "piece", -1, ""},  // only the 9 head bytes are given to it
        {"port", "port", SUCCESS, "6881"},
        {"port_3", "port", -1, ""},
        {"bitfield", "bitfield", SUCCESS, "6040"},
        {"bitfield_0", "bitfield", SUCCESS, ""},
    };
    for (const Case& c : cases) {
        // No case expects 99, so a parser that was not run cannot look like a pass.
        int ret = 99;
        const std::string fields = parsers.at(c.parser)(in(c.message), &ret);
        EXPECT_EQ(ret, c.expected) << c.message << " by " << c.parser;
        if (c.expected == SUCCESS) {
            EXPECT_EQ(fields, c.fields) << c.message;
        }
    }
}

// The prefix is read high byte first, and the largest length allowed is 0x3FFFF = 262143. Too few
// bytes to hold a prefix gives -1, a different result from a length that was read and found too
// large, so a caller can tell "wait for more" from "refuse".
TEST_F(BtMessage, MessageLength) {
    struct Case {
        const char* head;
        u32 count;
        int expected;
        u32 length;
    } cases[] = {
        {"0003ffff", 4, SUCCESS, 0x3FFFF},         // the longest accepted
        {"00040000", 4, BT_ERR_MESSAGE_LENGTH, 0},  // one more
        {"ffffffff", 4, BT_ERR_MESSAGE_LENGTH, 0},
        {"00000000", 4, SUCCESS, 0},                // a keep-alive
        {"000000", 3, -1, 0},
    };
    for (const Case& c : cases) {
        const Bytes head = kxm_test::from_hex(c.head);
        // Starts at a value no row expects, so the keep-alive row proves that the parser stores 0.
        u32 length = 12345;
        EXPECT_EQ(bt_extract_message_length(head.data(), c.count, &length), c.expected) << c.head;
        if (c.expected == SUCCESS) {
            EXPECT_EQ(length, c.length) << c.head;
        }
    }
}

TEST_F(BtMessage, ExtensionHandshake) {
    const std::map<std::string, Bytes> m = encode({
        {"libtorrent", "w.extended(0, w.bencode({'m': {'ut_metadata': 2, 'ut_pex': 1}, 'metadata_size': 10485760, "
                       "'v': 'x', 'reqq': 2000}))"},
        {"size_in_m", "w.extended(0, w.bencode({'m': {'ut_metadata': 9, 'metadata_size': 7}, 'metadata_size': 8}))"},
        {"size_in_m_not_int", "w.extended(0, w.bencode({'m': {'ut_metadata': 9, 'metadata_size': 'x'}, 'metadata_size': 8}))"},
        {"id_not_int", "w.extended(0, w.bencode({'m': {'ut_metadata': '3'}, 'metadata_size': 'big'}))"},
        {"id_too_big", "w.extended(0, w.bencode({'m': {'ut_metadata': 259}, 'metadata_size': 100}))"},
        {"m_not_dict", "w.extended(0, w.bencode({'m': [3], 'metadata_size': 100}))"},
        {"no_keys", "w.extended(0, w.bencode({'e': 0}))"},
        {"list", "w.extended(0, w.bencode([1, 2, 3, 4, 5, 6, 7, 8]))"},
        {"cut", "w.extended(0, w.bencode({'m': {'ut_metadata': 2}, 'metadata_size': 100})[:-1])"},
        {"ours", "w.box_ex_handshake(1080)"},
    });
    // The id 259 is 0x103; cut to one byte it would pass for the valid id 3, so it must count as
    // missing. In the cut message just the closing "e" of the dictionary is gone, yet none of the
    // keys before it are taken.
    struct Case {
        const char* message;
        u32 id;
        u64 size;
    } cases[] = {
        {"libtorrent", 2, 10485760},
        {"size_in_m", 9, 7},           // "metadata_size" inside "m" wins
        {"size_in_m_not_int", 9, 8},   // ... unless it is no integer
        {"id_not_int", 0, 0},          // not integers: missing
        {"id_too_big", 0, 100},        // an id that does not fit the extended id byte
        {"m_not_dict", 0, 100},
        {"no_keys", 0, 0},
        {"list", 0, 0},
        {"cut", 0, 0},
        {"ours", 3, 0},
    };
    for (const Case& c : cases) {
        const Bytes in = body(m.at(c.message));
        u8 id = 0;
        u64 size = 0;
        // Each of these messages parses with SUCCESS, even the list and the cut one: bad content
        // is reported as id 0 or size 0. Refusing such a peer is left to bt_check_ex_handshake, so
        // a caller must run that check before it uses the values.
        EXPECT_EQ(bt_extract_ex_handshake_cmd(in.data(), in.size(), &id, &size), SUCCESS) << c.message;
        EXPECT_EQ(id, c.id) << c.message;
        EXPECT_EQ(size, c.size) << c.message;
    }
    // Just the message id, with no extended id byte after it. This is a failure and not a set of
    // missing keys.
    const u8 no_extended_id[] = {20};
    u8 id = 0;
    u64 size = 0;
    EXPECT_EQ(bt_extract_ex_handshake_cmd(no_extended_id, 1, &id, &size), -1);

    // The piece count is the size divided by 16384 and rounded up: 16385 gives 2, and 10485760
    // gives 640. For the largest u64, adding 16383 before the limit check would wrap round to
    // 16382, so the size has to be compared first.
    struct Limit {
        u8 id;
        u64 size;
        int expected;
        u32 pieces;
    } limits[] = {
        {2, 10485760, SUCCESS, 640},       // 10 MiB exactly
        {2, 10485761, BT_ERR_MESSAGE_LENGTH, 0},
        {2, 0, BT_ERR_MESSAGE_LENGTH, 0},
        {2, 1, SUCCESS, 1},
        {2, 16385, SUCCESS, 2},
        {0, 100, BT_ERR_MESSAGE_LENGTH, 0},  // no ut_metadata
        {2, ~0ull, BT_ERR_MESSAGE_LENGTH, 0},
    };
    for (const Limit& l : limits) {
        u32 pieces = 0;
        EXPECT_EQ(bt_check_ex_handshake(l.id, l.size, &pieces), l.expected) << l.size;
        if (l.expected == SUCCESS) {
            EXPECT_EQ(pieces, l.pieces) << l.size;
        }
    }
}

TEST_F(BtMessage, MetadataData) {
    const std::map<std::string, Bytes> m = encode({
        {"data", "w.metadata_data(5, 40000, bytes(range(256)) * 4)"},
        {"empty_raw", "w.metadata_data(0, 10, b'')"},
        {"last_piece", "w.metadata_data(0x7FFFFFFF, 10, b'ab')"},
        {"piece_2_31", "w.metadata_data(0x80000000, 10, b'ab')"},
        {"piece_2_32", "w.metadata_data(0x100000000, 10, b'ab')"},
        {"reject", "w.metadata_data(1, 10, b'', msg_type=2)"},
        {"request", "w.metadata_request(3, 1)"},
        {"no_piece", "w.extended(3, w.bencode({'msg_type': 1, 'total_size': 10}) + b'raw')"},
        {"no_msg_type", "w.extended(3, w.bencode({'piece': 1, 'total_size': 10}) + b'raw')"},
        {"piece_not_int", "w.extended(3, w.bencode({'msg_type': 1, 'piece': '1', 'total_size': 10}) + b'raw')"},
        {"not_dict", "w.extended(3, w.bencode(['msg_type', 1, 'piece', 1]) + b'raw')"},
        {"cut_dict", "w.extended(3, w.bencode({'msg_type': 1, 'piece': 1, 'total_size': 10})[:-1])"},
        {"short", "w.extended(3, b'de')"},
    });
    // The "data" row is accepted although piece 5 would start at 5 * 16384 = 81920, past its
    // total_size of 40000. The parser does not compare the two, so the caller has to check the
    // piece against the size it knows.
    struct Case {
        const char* message;
        int expected;
        u32 piece;
        u32 raw_len;
    } cases[] = {
        {"data", SUCCESS, 5, 1024},
        {"empty_raw", SUCCESS, 0, 0},
        {"last_piece", SUCCESS, 0x7FFFFFFF, 2},
        {"piece_2_31", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"piece_2_32", BT_ERR_METADATA_MESSAGE, 0, 0},  // cut to u32 it would name piece 0
        {"reject", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"request", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"no_piece", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"no_msg_type", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"piece_not_int", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"not_dict", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"cut_dict", BT_ERR_METADATA_MESSAGE, 0, 0},
        {"short", BT_ERR_METADATA_MESSAGE, 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes in = body(m.at(c.message));
        u32 piece = 0;
        const u8* raw = nullptr;
        u32 raw_len = 0;
        EXPECT_EQ(bt_extract_metadata(in.data(), in.size(), &piece, &raw, &raw_len), c.expected) << c.message;
        // The outputs are not checked after a refusal, so callers must not rely on them in that
        // case.
        if (c.expected != SUCCESS) continue;
        EXPECT_EQ(piece, c.piece) << c.message;
        EXPECT_EQ(raw_len, c.raw_len) << c.message;
        EXPECT_EQ(raw + raw_len, in.data() + in.size()) << c.message;  // the raw bytes run to the message's end
    }
    const Bytes data = body(m.at("data"));
    u32 piece = 0, raw_len = 0;
    const u8* raw = nullptr;
    ASSERT_EQ(bt_extract_metadata(data.data(), data.size(), &piece, &raw, &raw_len), SUCCESS);
    // The raw part repeats 0 to 255, so a start that is off by even one byte fails on the first
    // compare. ASSERT ends the loop there and avoids a thousand further messages.
    for (u32 i = 0; i < raw_len; ++i) ASSERT_EQ(raw[i], i % 256) << i;
}

TEST_F(BtMessage, HandshakeChecks) {
    const Bytes own = local_peer_id();
    const std::string h = py_bytes(kInfoHash, 20), own_id = py_bytes(own.data(), 20);
    const std::map<std::string, Bytes> m = encode({
        {"transmission", "w.handshake(" + h + ", b'-TR3000-abcdefghijkl')"},
        {"ut_magnet", "w.handshake(" + h + ", b'-UT3550-abcdefghijkl', magnet=True)"},
        {"ut_plain", "w.handshake(" + h + ", b'-UT3550-abcdefghijkl')"},
        {"tr_magnet", "w.handshake(" + h + ", b'-TR3000-abcdefghijkl', magnet=True)"},
        {"other_hash", "w.handshake(bytes(20), b'-UT3550-abcdefghijkl', magnet=True)"},
        {"ourselves", "w.handshake(" + h + ", " + own_id + ", magnet=True)"},
    });
    // The name and the magnet flag together make a case, so the same message can pass as a plain
    // connection and fail as a magnet one. Our own id begins with "-UT" and that handshake has the
    // extension bit set, so in the last row nothing but the comparison with our id can refuse it.
    struct Case {
        const char* message;
        u32 magnet;
        int expected;
    } cases[] = {
        {"transmission", 0, SUCCESS},
        {"ut_magnet", 1, SUCCESS},
        {"ut_plain", 0, SUCCESS},
        {"ut_plain", 1, -1},        // no extension protocol bit
        {"tr_magnet", 0, SUCCESS},
        {"tr_magnet", 1, -1},       // not "-UT"
        {"other_hash", 0, -1},
        {"ourselves", 0, -1},       // a connection to ourselves
        {"ourselves", 1, -1},
    };
    for (const Case& c : cases) {
        const Bytes& in = m.at(c.message);
        u8 peer[20] = {};
        EXPECT_EQ(bt_check_peer_handshake(in.data(), in.size(), kInfoHash, c.magnet, peer), c.expected)
            << c.message << " magnet " << c.magnet;
        if (c.expected == SUCCESS) {
            // On success the caller gets the peer's 20-byte id, copied from offset 48 of the
            // handshake.
            EXPECT_EQ(hex(peer, 20), hex(in.data() + 48, 20));
        }
    }
    const Bytes cut(m.at("transmission").begin(), m.at("transmission").end() - 1);
    // The handshake is one byte short and the id buffer is null, so the length must be refused
    // before anything is written.
    EXPECT_EQ(bt_check_peer_handshake(cut.data(), cut.size(), kInfoHash, 0, nullptr), -1);
}

TEST_F(BtMessage, ClientFamilies) {
    // The prefixes are matched with case: "-ut" and "EXBC" belong to neither family. In the "exbc"
    // id the hyphen after \x02 also ends the escape; a letter from a to f there would be read as
    // part of it.
    struct Case {
        const char* id;
        int ut, bitcomet;
    } cases[] = {
        {"-UT3550-abcdefghijkl", 1, 0},
        {"-BC0150-abcdefghijkl", 0, 1},
        {"exbc\x01\x02-abcdefghijklmn", 0, 1},
        {"-TR3000-abcdefghijkl", 0, 0},
        {"-ut3550-abcdefghijkl", 0, 0},
        {"EXBC-abcdefghijklmno", 0, 0},
    };
    for (const Case& c : cases) {
        const u8* id = reinterpret_cast<const u8*>(c.id);
        // No length is passed, so the caller must supply a whole id. The results are compared with
        // exactly 1 and 0, not just as true or false.
        EXPECT_EQ(bt_is_UT_peer(id), c.ut) << c.id;
        EXPECT_EQ(bt_is_bitcomet_peer(id), c.bitcomet) << c.id;
    }
}

}  // namespace
