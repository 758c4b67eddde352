// The cloud packet frame: the cipher against python3-cryptography and the openssl command line,
// the remote-control codec's decoder rules, the framing of packets on the remote-control stream and
// inside HTTP answers, and the answer decipher rule of the offline-download and high-speed-channel
// servers.

#include "manager/cloud/cloud_packet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "manager/cloud/hsc_protocol.h"
#include "manager/cloud/nimbo_protocol.h"
#include "manager/cloud/rc_cmd.h"
#include "manager/cloud/rc_packet.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "tests/manager/cloud/cloud_cross.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// A packet of `total` plain bytes: a remote-control head whose length word fits, then filler.
std::string plain_packet(u32 total, u32 sequence = 7) {
    // `total` must cover the 20-byte head: the four words fill bytes 0 to 15 and byte 18 is set as
    // well, whatever the size.
    std::string packet(total, '\0');
    // The length word counts what follows the 12 clear bytes, so a packet of 28 bytes carries 16.
    // The fourth word is already in the part that gets enciphered.
    const u32 words[] = {CLOUD_VERSION_RC, sequence, total - CLOUD_CLEAR_SIZE, 22153050};
    memcpy(&packet[0], words, sizeof(words));
    packet[18] = 14;
    // The filler changes from byte to byte, so blocks that are swapped, repeated or left out
    // change the comparison.
    for (u32 i = CLOUD_CMD_HEADER_SIZE; i < total; ++i) packet[i] = static_cast<char>(i * 7 + 1);
    return packet;
}

std::string encode(const std::string& plain) {
    Owned wire;
    // The encoder allocates the wire buffer and Owned frees it. A result of 0 or less is recorded
    // as a failure and leaves the length at 0, so -1 never becomes a huge unsigned size.
    const int length = rc_msg_encode(plain.data(), static_cast<u32>(plain.size()), &wire.data, 0);
    EXPECT_GT(length, 0);
    wire.length = length > 0 ? static_cast<u32>(length) : 0;
    return wire.bytes();
}

// Only the 12 clear bytes, with a length word that need not match what a test puts behind it; the
// framing tests depend on that freedom.
std::string clear_head(u32 version, u32 sequence, u32 length) {
    std::string head(12, '\0');
    const u32 words[] = {version, sequence, length};
    memcpy(&head[0], words, sizeof(words));
    return head;
}

u32 length_word(const std::string& packet) {
    return cloud_length_field(packet.data());
}

TEST(CloudCipher, EnciphersAsAnIndependentImplementationDoes) {
    // 20: the head alone; 28 and 44: the enciphered part a whole number of blocks, so a whole pad
    // block follows; 27 and 29: one short of and one past a block.
    const std::vector<u32> totals = {20, 27, 28, 29, 44, 300};
    // One python run serves all sizes: the program prints one hex line per packet, in the order of
    // `totals`, and the loop below reads them back in step.
    std::string program = "import sys\nsys.path.insert(0, '" + source_path("tests/support") +
                          "')\nimport cloud_codec as cc\n";
    std::vector<std::string> plains;
    for (u32 total : totals) {
        plains.push_back(plain_packet(total));
        program += "print(cc.encipher(bytes.fromhex('" + hex_of(plains.back()) + "')).hex())\n";
    }
    std::istringstream python(run_python3(program));
    for (size_t i = 0; i < totals.size(); ++i) {
        SCOPED_TRACE(totals[i]);
        std::string expected;
        std::getline(python, expected);
        const std::string wire = encode(plains[i]);
        EXPECT_EQ(hex_of(wire), expected);
        // The pad is 1 to 16 bytes, so the cipher part is m rounded down to a block plus one
        // block. 27 bytes give m = 15 and a cipher part of 16; 28 give m = 16 and 32, where the
        // second block is all pad.
        const u32 m = totals[i] - CLOUD_CLEAR_SIZE;
        EXPECT_EQ(wire.size(), CLOUD_CLEAR_SIZE + m - m % 16 + 16);
        EXPECT_EQ(length_word(wire), wire.size() - CLOUD_CLEAR_SIZE) << "the length word is the cipher length";
        // These eight bytes are also what the key is derived from, so the receiver needs them
        // readable before it can decipher anything.
        EXPECT_EQ(wire.substr(0, 8), plains[i].substr(0, 8)) << "version and sequence travel in clear";
    }
}

// Checks key derivation, mode and pad with no project code on the deciphering side. The unbind
// request has 8 bytes after the clear part and gets 8 bytes of pad: 12 + 16 = 28 on the wire. The
// portal query has 36 and gets 12: 12 + 48 = 60.
TEST(CloudCipher, HeadOnlyPacketAsTheOpensslCommandLineDeciphersIt) {
    Owned unbind;
    ASSERT_EQ(rc_build_unbind_req(&unbind.data, &unbind.length), 0);
    ASSERT_EQ(unbind.length, 20u);
    Owned portal;
    ASSERT_EQ(rc_build_query_server_addr_req(cloud_text("ABCDEF012345215X0001"), &portal.data, &portal.length), 0);
    struct Case {
        std::string plain;
        u32 wire_length;
        std::string pad;  // what follows the plain bytes 12 on inside the cipher text
    };
    const std::vector<Case> cases = {
        {unbind.bytes(), 28, std::string(8, '\x08')},
        {portal.bytes(), 60, std::string(12, '\x0c')},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string wire = encode(c.plain);
        ASSERT_EQ(wire.size(), c.wire_length);
        // The key is the MD5 of the first 8 wire bytes, version and sequence. The length word at 8
        // to 11 takes no part in it and is skipped along with them when the cipher text is cut
        // out.
        write_file(dir.file("key_source"), wire.substr(0, 8));
        write_file(dir.file("cipher"), wire.substr(12));
        int status = -1;
        std::string digest = run_command("openssl dgst -md5 -r '" + dir.file("key_source") + "'", &status);
        ASSERT_EQ(status, 0);
        // With -r openssl prints the digest first and the file name after it, so the first 32
        // characters are the AES-128 key in hex.
        digest = digest.substr(0, 32);
        // -nopad keeps the pad in the output so that its bytes can be compared too. od needs -v,
        // or it would shorten repeated lines to an asterisk.
        const std::string plain = run_command("openssl enc -d -aes-128-ecb -nopad -K " + digest + " -in '" +
                                                  dir.file("cipher") + "' | od -An -v -tx1 | tr -d ' \\n'",
                                              &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(plain, hex_of(c.plain.substr(12) + c.pad));
    }
}

TEST(CloudCipher, ConsecutivePacketsTakeConsecutiveSequencesAndKeys) {
    Owned first, second;
    ASSERT_EQ(rc_build_unbind_req(&first.data, &first.length), 0);
    ASSERT_EQ(rc_build_unbind_req(&second.data, &second.length), 0);
    u32 a = 0, b = 0;
    // The sequence is the second word of the clear part, at byte 4.
    memcpy(&a, first.data + 4, 4);
    memcpy(&b, second.data + 4, 4);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(first.bytes().substr(12), second.bytes().substr(12)) << "the same plain head after byte 12";
    // The bytes being enciphered are equal, so the difference comes from the key alone: the
    // sequence is part of its source.
    EXPECT_NE(encode(first.bytes()).substr(12), encode(second.bytes()).substr(12));
}

TEST(CloudCipher, EncoderRefusesWhatIsNoPacket) {
    // A non-null start value, never dereferenced, proves that the encoder itself sets the output
    // to null when it refuses. 19 bytes is one short of the head.
    char* out = reinterpret_cast<char*>(1);
    const std::string short_packet = plain_packet(20).substr(0, 19);
    EXPECT_EQ(rc_msg_encode(short_packet.data(), 19, &out, 0), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(RemoteControlDecoder, AcceptsOnlyWholeBlocksWithAPadOfAtMostSixteen) {
    const std::string head = clear_head(CLOUD_VERSION_RC, 3, 16);
    const std::string body(15, 'b');
    // The body is 15 bytes, so the last byte completes one block and stands where the decoder
    // looks for the pad count. The ordinary encoder could not produce counts such as 0 or 17.
    auto with_last = [&](u8 last) { return encipher_without_pad(head + body + static_cast<char>(last)); };
    struct Case {
        const char* why;
        std::string wire;
        int total;  // -1: undecodable
    };
    // One block gives a total of 12 + 16 minus the pad: 24 for pad 4, 28 for pad 0, 12 for pad 16.
    // The half block is 12 + 8 bytes, and it fails because the cipher part must be one or more
    // whole blocks.
    const std::vector<Case> cases = {
        {"pad 4 removed", with_last(4), 12 + 12},
        {"pad 0 removes nothing", with_last(0), 12 + 16},
        {"pad 16: nothing after byte 12 is left", with_last(16), 12},
        {"pad 17", with_last(17), -1},
        {"no block at all", head, -1},
        {"half a block", with_last(4).substr(0, 20), -1},
        {"a block and a byte", with_last(4) + "x", -1},
        {"shorter than the clear part", head.substr(0, 11), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Owned plain;
        const int total = rc_msg_decode(c.wire.data(), static_cast<u32>(c.wire.size()), &plain.data);
        EXPECT_EQ(total, c.total);
        if (c.total < 0) {
            // A refused packet hands out no buffer, so there is nothing to read or free.
            EXPECT_EQ(plain.data, nullptr);
            continue;
        }
        plain.length = static_cast<u32>(total);
        EXPECT_EQ(plain.bytes().substr(0, 8), head.substr(0, 8));
        EXPECT_EQ(length_word(plain.bytes()), static_cast<u32>(total) - 12) << "the plain length replaces it";
        // At most 15 bytes are compared, which leaves out the count byte that pad 0 keeps in the
        // result. With pad 16 both sides are empty, as substr may start exactly at the end.
        EXPECT_EQ(plain.bytes().substr(12, 15), body.substr(0, static_cast<size_t>(total) - 12));
    }
}

TEST(RemoteControlDecoder, ReadsBackWhatTheEncoderWrote) {
    // These leave 8, 16 and 49 bytes to encipher, so the pads are 8, 16 and 15. Comparing whole
    // packets also shows that the decoder puts back the plain length word that the encoder had
    // replaced.
    for (u32 total : {20u, 28u, 61u}) {
        const std::string plain = plain_packet(total);
        const std::string wire = encode(plain);
        Owned back;
        const int length = rc_msg_decode(wire.data(), static_cast<u32>(wire.size()), &back.data);
        ASSERT_EQ(length, static_cast<int>(total));
        back.length = total;
        EXPECT_EQ(back.bytes(), plain);
    }
}

TEST(RemoteControlFraming, MeasuresPacketsAndHttpAndRefusesHugeLengths) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char* why;
        std::string bytes;
        int expected;
    };
    // The validator returns the size of the whole message, or how many bytes it needs before it
    // can tell. It may be more than has arrived (112 with 12 present) or less (16 of 19).
    // 0xFFFFFFF8 + 12 would be 4 in 32 bits, so the sum must not be made in a u32.
    const std::vector<Case> cases = {
        {"11 bytes ask for the clear part", clear_head(402, 1, 100).substr(0, 11), 12},
        {"length word 100: 112 in all", clear_head(402, 1, 100), 112},
        {"a whole packet and more behind it", clear_head(402, 1, 4) + "abcdXYZ", 16},
        {"HTTP is measured as HTTP", http, mx_msg_validator_http(http.data(), static_cast<u32>(http.size()))},
        {"a length word near 2^32 does not wrap", clear_head(402, 1, 0xFFFFFFF8u), MX_ERR_FRAMING},
        {"1 MiB in all is taken", clear_head(402, 1, CLOUD_MESSAGE_CAP - 12), CLOUD_MESSAGE_CAP},
        {"one byte more is not", clear_head(402, 1, CLOUD_MESSAGE_CAP - 11), MX_ERR_FRAMING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rc_msg_validator(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.expected);
    }
}

TEST(AnswerFraming, EndsWhereThePacketsLengthWordSays) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // Expected sizes count from the start of the HTTP answer, so the header length h is added to
    // the packet's own size.
    const int h = static_cast<int>(head.size());
    const std::string no_blank_line = "HTTP/1.1 200 OK\r\nContent-Length: 92\r\n";
    struct Case {
        const char* why;
        std::string bytes;
        int expected;
    };
    // The Content-Length of 10 disagrees with the packets on purpose: a length word of 80 ends the
    // answer at h + 92. 0xFFFFFFFF + 12 would wrap to 11 and pass for a short packet.
    const std::vector<Case> cases = {
        {"before the blank line the HTTP framing answers", no_blank_line,
         mx_msg_validator_http(no_blank_line.data(), static_cast<u32>(no_blank_line.size()))},
        {"the packet's clear part is still missing", head + "abcde", h + 12},
        {"Content-Length is not what counts", head + clear_head(10, 1, 80), h + 12 + 80},
        {"a length word of 2^32 - 1 is summed without wrapping", head + clear_head(10, 1, 0xFFFFFFFFu),
         MX_ERR_FRAMING},
        {"not HTTP at all", std::string("PUT x"), MX_ERR_FRAMING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const u32 size = static_cast<u32>(c.bytes.size());
        // The three validators must agree on each case; a change to the framing of one has to hold
        // for the others.
        EXPECT_EQ(nimbo_dev_recv_validator(c.bytes.data(), size), c.expected);
        EXPECT_EQ(hsc_query_recv_validator(c.bytes.data(), size), c.expected);
        EXPECT_EQ(hsc_commit_recv_validator(c.bytes.data(), size), c.expected);
    }
}

TEST(AnswerDecipher, PlainUnlessTwelvePlusBlocksAndThePadMustBeOneToSixteen) {
    const std::string head = clear_head(CLOUD_VERSION_NIMBO, 9, 32);
    std::string body(32, 'p');
    // Two blocks, with the pad count in the very last byte: pad 5 leaves 32 - 5 = 27 bytes. The
    // pad bytes before the count stay 'p', so the accepted cases also show that only the count is
    // looked at.
    auto with_last = [&](u8 last) {
        std::string blocks = body;
        blocks[31] = static_cast<char>(last);
        return encipher_without_pad(head + blocks);
    };
    const std::string twenty = clear_head(CLOUD_VERSION_NIMBO, 9, 8) + "PLAINANS";
    struct Case {
        const char* why;
        std::string packet;
        int result;
        u32 length;       // after the call
        std::string body; // bytes 12 to length once deciphered
    };
    // Stricter than rc_msg_decode, which accepts pad 0. 20 bytes leave 8 after the clear part, no
    // whole block, so the answer passes through untouched; 12 bytes leave zero blocks and are
    // refused. A refusal keeps the length as it was, 44 for the two-block packets.
    const std::vector<Case> cases = {
        {"pad 5 kept as 27 plain bytes", with_last(5), 0, 12 + 27, body.substr(0, 27)},
        {"pad 16", with_last(16), 0, 12 + 16, body.substr(0, 16)},
        {"pad 0 is refused", with_last(0), -1, 12 + 32, ""},
        {"pad 17 is refused", with_last(17), -1, 12 + 32, ""},
        {"a 20-byte answer is taken as plain", twenty, 0, 20, "PLAINANS"},
        {"12 bytes: a packet with no block has no pad", head, -1, 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (auto decrypt : {nimbo_aes_decrypt, hsc_aes_decrypt}) {
            // Deciphering works in place and changes the length, so each function gets its own
            // copy of the packet.
            std::string packet = c.packet;
            u32 length = static_cast<u32>(packet.size());
            EXPECT_EQ(decrypt(&packet[0], &length), c.result);
            EXPECT_EQ(length, c.length);
            if (c.result == 0) {
                EXPECT_EQ(packet.substr(12, length - 12), c.body);
            }
            // rc_msg_decode rewrites the length word to the plain size; here the new size comes
            // back only through `length`, and code that reads the word afterwards sees the cipher
            // length.
            EXPECT_EQ(packet.substr(0, 12), c.packet.substr(0, 12)) << "the length word stays as received";
        }
    }
}

}  // namespace
}  // namespace kxm_test
