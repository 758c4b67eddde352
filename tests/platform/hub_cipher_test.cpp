// The hub body cipher against the openssl command-line tool as an independent implementation:
// the key is `openssl dgst -md5` of the packet's first 8 bytes, the cipher text what
// `openssl enc -aes-128-ecb` (PKCS#7 fill) makes of the body.
#include "platform/hub_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;
using kxm_test::from_hex;
using kxm_test::random_bytes;
using kxm_test::read_file_bytes;
using kxm_test::run_command;
using kxm_test::to_hex;
using kxm_test::write_file;

// Builds a plain packet: version, sequence and body length as little-endian 32-bit words, 12 bytes
// in all, then the body. Version 65 with sequence 7 starts 41 00 00 00 07 00 00 00.
std::vector<u8> packet_of(u32 version, u32 seq, const std::vector<u8>& body) {
    std::vector<u8> packet(HUB_CMD_HEADER_SIZE);
    const u32 words[3] = {version, seq, static_cast<u32>(body.size())};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i) packet[w * 4 + i] = static_cast<u8>(words[w] >> (8 * i));
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The top byte is widened to u32 before the shift, because as an int a value of 0x80 or more would
// run into the sign bit.
u32 le32(const u8* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<u32>(at[3]) << 24; }

// Runs the command-line tool on files in its own temporary directory. The file names are fixed, so
// each call overwrites the input of the one before.
class OpenSsl {
public:
    // rfind with position 0 matches only at the start of the output, so this asks whether the
    // version line begins with "OpenSSL".
    bool available() { return run_command("openssl version").rfind("OpenSSL", 0) == 0; }
    // The packet key: MD5 of the head's version and sequence, as hex.
    std::string key(const std::vector<u8>& packet) {
        write_file(dir_.file("key_source"), std::vector<u8>(packet.begin(), packet.begin() + 8));
        std::string out = run_command("openssl dgst -md5 -r " + dir_.file("key_source"));
        // With -r the digest comes first on the line; its 32 hex digits are the 16 key bytes that
        // -K takes.
        return out.substr(0, 32);
    }
    // Cipher text of plain under key; with pad false the plain text must be whole blocks.
    std::vector<u8> encipher(const std::string& key_hex, const std::vector<u8>& plain, bool pad = true) {
        write_file(dir_.file("plain"), plain);
        int status = -1;
        run_command("openssl enc -aes-128-ecb -K " + key_hex + (pad ? "" : " -nopad") + " -in " + dir_.file("plain") +
                        " -out " + dir_.file("cipher"),
                    &status);
        EXPECT_EQ(status, 0);
        return read_file_bytes(dir_.file("cipher"));
    }

private:
    TempDir dir_;
};

// cipher_length is the body rounded up to the next multiple of 16, with a full extra block when it
// is already whole: 61 gives 64, and 32 gives 48.
struct CipherCase {
    const char* why;
    u32 seq;
    u32 body_length;
    u32 cipher_length;
};

TEST(HubCipher, MatchesOpensslAndRoundTrips) {
    OpenSsl openssl;
    ASSERT_TRUE(openssl.available());
    const CipherCase cases[] = {
        {"whole blocks get a whole block of fill", 7, 32, 48},
        {"the BT hub query's body", 0, 61, 64},
        {"an empty body is one fill block", 3, 0, 16},
        {"one byte short of a block", 0xFFFFFFFF, 15, 16},
        {"one byte over a block", 1, 17, 32},
    };
    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<u8> body = random_bytes(c.body_length, c.body_length + 11);
        std::vector<u8> packet = packet_of(65, c.seq, body);
        std::vector<u8> expected = openssl.encipher(openssl.key(packet), body);
        // Holds the table's own length against the tool before the cipher under test is judged by
        // either.
        ASSERT_EQ(expected.size(), c.cipher_length);

        std::vector<u8> work = packet;
        work.resize(packet.size() + HUB_CIPHER_BLOCK_SIZE);  // the room the contract asks for
        // Says how much of the buffer is packet, not how large the buffer is; both calls replace
        // it with the new packet length.
        u32 length = static_cast<u32>(packet.size());
        ASSERT_EQ(vk_aes_encrypt(work.data(), &length), 0);
        EXPECT_EQ(length, HUB_CMD_HEADER_SIZE + c.cipher_length);
        EXPECT_EQ(length, hub_cipher_packet_length(c.body_length)) << "the Content-Length rule";
        EXPECT_EQ(to_hex(work.data(), 8), to_hex(packet.data(), 8)) << "version and sequence stay";
        EXPECT_EQ(le32(work.data() + 8), c.cipher_length) << "the body-length field is the cipher length";
        EXPECT_EQ(to_hex(work.data() + HUB_CMD_HEADER_SIZE, c.cipher_length), to_hex(expected));

        // Works on the buffer just enciphered. The key can be derived again because the first 8
        // bytes were left in clear.
        ASSERT_EQ(vk_aes_decrypt(work.data(), &length), 0);
        EXPECT_EQ(length, HUB_CMD_HEADER_SIZE + c.body_length);
        EXPECT_EQ(to_hex(work.data() + HUB_CMD_HEADER_SIZE, c.body_length), to_hex(body));
        // After the round trip the field still says 48 for a 32-byte body, so the plain size must
        // be taken from length.
        EXPECT_EQ(le32(work.data() + 8), c.cipher_length) << "deciphering leaves the field as received";
    }
}

TEST(HubCipher, KeyFollowsTheSequence) {
    std::vector<u8> body(32, 0x41);
    std::vector<u8> first = packet_of(61, 100, body);
    std::vector<u8> second = packet_of(61, 101, body);
    for (auto* p : {&first, &second}) {
        p->resize(p->size() + HUB_CIPHER_BLOCK_SIZE);
        // Set anew for each packet, because the call raises it from 44 to 60.
        u32 length = HUB_CMD_HEADER_SIZE + 32;
        ASSERT_EQ(vk_aes_encrypt(p->data(), &length), 0);
    }
    // The bodies and versions are the same, so the difference can only come from the sequence. The
    // 48 bytes are the 32 of the body and one block of fill.
    EXPECT_NE(to_hex(first.data() + 12, 48), to_hex(second.data() + 12, 48));
    // Equal blocks under one key are equal: ECB, block by block.
    EXPECT_EQ(to_hex(first.data() + 12, 16), to_hex(first.data() + 28, 16));
}

// A refusal returns -1 and leaves length as it was. A packet whose size does not fit the block
// rule returns 0 and stays unchanged, so 0 alone does not tell that anything was deciphered.
TEST(HubCipher, AnswersThatAreRefusedOrReadPlain) {
    OpenSsl openssl;
    ASSERT_TRUE(openssl.available());
    // A 28-byte answer: one cipher block whose last plain byte is the fill count.
    for (u8 fill : {0, 17}) {
        SCOPED_TRACE(static_cast<int>(fill));
        std::vector<u8> plain(16, 0x20);
        // A valid fill is 1 to 16, so 0 and 17 lie just outside on either side. The block is
        // enciphered without padding so that this byte stays the last one.
        plain[15] = fill;
        // The head is built for an empty body, so its length field stays 0 although a block
        // follows; the packet's extent is given by length alone.
        std::vector<u8> packet = packet_of(65, 9, {});
        std::vector<u8> block = openssl.encipher(openssl.key(packet), plain, false);
        ASSERT_EQ(block.size(), 16u);
        packet.insert(packet.end(), block.begin(), block.end());
        u32 length = 28;
        EXPECT_EQ(vk_aes_decrypt(packet.data(), &length), -1);
        EXPECT_EQ(length, 28u);
    }
    // 16 is the largest fill: the whole block goes.
    {
        std::vector<u8> packet = packet_of(65, 9, {});
        std::vector<u8> block = openssl.encipher(openssl.key(packet), std::vector<u8>(16, 16), false);
        packet.insert(packet.end(), block.begin(), block.end());
        u32 length = 28;
        EXPECT_EQ(vk_aes_decrypt(packet.data(), &length), 0);
        // 28 less 16 bytes of fill leaves the bare 12-byte head, an empty body.
        EXPECT_EQ(length, 12u);
    }

    std::vector<u8> head_only = packet_of(65, 1, {});
    u32 length = 12;
    EXPECT_EQ(vk_aes_decrypt(head_only.data(), &length), -1) << "no fill byte to read";

    std::vector<u8> plain = packet_of(65, 1, from_hex("3c00aabbccddeeff0011223344556677"));
    // Two more bytes make 18 after the head, which is one block and a remainder.
    plain.resize(30);
    const std::vector<u8> before = plain;
    length = 30;
    EXPECT_EQ(vk_aes_decrypt(plain.data(), &length), 0) << "30 is not 12 more than whole blocks";
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(plain, before);

    EXPECT_EQ(vk_aes_decrypt(nullptr, &length), -1);
    EXPECT_EQ(vk_aes_decrypt(plain.data(), nullptr), -1);
    EXPECT_EQ(vk_aes_encrypt(nullptr, &length), -1);
    length = 11;
    EXPECT_EQ(vk_aes_encrypt(plain.data(), &length), -1) << "shorter than the head";
    EXPECT_EQ(length, 11u);
}

}  // namespace
