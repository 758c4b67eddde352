// test-labels: unit
// The server-link obfuscation's messages against the server side of the stand-in
// (tests/support/ed2k_server.py, written from the method's description): the client key message
// (a marker a server cannot read as a packet head, g^a mod p of the drawn secret, the padding), the
// key derivation from the server's answer (shared secret, the two RC4 streams with 1024 bytes
// dropped), the magic, and the client answer's length and bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_server_encryptor.h"
#include "platform/bignum.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::from_hex;
using kxm_test::to_hex;

using kxm_test::ed2k_python;

// The draws of the C library's generator, as a test scripts them: the sequence, then its last value.
std::vector<int> g_draws;
size_t g_next_draw = 0;
int scripted_draw() {
    const int value = g_draws[g_next_draw < g_draws.size() ? g_next_draw : g_draws.size() - 1];
    ++g_next_draw;
    return value;
}
void script_draws(std::vector<int> draws) {
    g_draws = std::move(draws);
    g_next_draw = 0;
    emule_server_encryptor_set_draw_for_test(scripted_draw);
}

std::string secret_hex(const EMULE_SERVER_ENCRYPTOR& e) {
    u8 bytes[16];
    NN_Encode(bytes, sizeof bytes, e.secret, EMULE_OBFUSCATION_SECRET_DIGITS);
    return to_hex(bytes, sizeof bytes);
}

std::vector<u8> take(char* message, u32 length) {
    std::vector<u8> out(message, message + length);
    yb_free(message);
    return out;
}

class ServerEncryptor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override { emule_server_encryptor_init(&e_); }
    void TearDown() override { emule_server_encryptor_set_draw_for_test(nullptr); }

    std::vector<u8> handshake() {
        char* message = nullptr;
        u32 length = 0;
        EXPECT_EQ(emule_server_encryptor_build_handshake(&e_, &message, &length), SUCCESS);
        return message != nullptr ? take(message, length) : std::vector<u8>();
    }

    EMULE_SERVER_ENCRYPTOR e_;
};

// With the real generator: every marker is a byte no server reads as a packet head, the message is
// marker, g^a, n, n bytes, and g^a is 2 to the drawn secret modulo the group's prime.
TEST_F(ServerEncryptor, ClientKeyIsTheSecretsPowerBehindAMarker) {
    std::string checks;
    for (int round = 0; round < 40; ++round) {
        emule_server_encryptor_init(&e_);
        const std::vector<u8> m = handshake();
        ASSERT_GE(m.size(), 98u);
        const u8 marker = m[0];
        EXPECT_TRUE(marker != 0x00 && marker != 0xC5 && marker != 0xD4 && marker != 0xE3) << int(marker);
        EXPECT_LE(m[97], 15);
        EXPECT_EQ(m.size(), 98u + m[97]);
        EXPECT_EQ(e_.state, static_cast<u32>(EMULE_OBFUSCATION_STATE_KEY_SENT));
        checks += "print(pow(2, 0x" + secret_hex(e_) + ", s.DH768_P) == int('" +
                  to_hex(std::vector<u8>(m.begin() + 1, m.begin() + 97)) + "', 16))\n";
    }
    std::string all_true = "True";
    for (int round = 1; round < 40; ++round) all_true += "\nTrue";
    EXPECT_EQ(ed2k_python(checks), all_true);
}

// Scripted draws: a draw that hits a protocol byte is drawn again; a generator that hits one every
// time still gives a byte that is none of them. n is the low four bits of the next such draw.
TEST_F(ServerEncryptor, MarkerIsNeverAPacketHead) {
    struct Row {
        std::vector<int> draws;
        u8 marker;
        u32 padding;
        const char* why;
    };
    const Row rows[] = {
        {{0xE3, 0xC5, 0xD4, 0x00, 0x41, 0x23}, 0x41, 3, "redrawn past the four protocol bytes"},
        {{0xE3}, 0xE4, 4, "every draw an eDonkey head"},
        {{0x00}, 0x01, 1, "every draw zero"},
        {{0xD4}, 0xD5, 5, "every draw a packed head"},
        {{0x1F0}, 0xF0, 0, "the low byte of a draw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        emule_server_encryptor_init(&e_);
        script_draws(row.draws);
        const std::vector<u8> m = handshake();
        ASSERT_EQ(m.size(), 98u + row.padding);
        EXPECT_EQ(m[0], row.marker);
        EXPECT_EQ(m[97], row.padding);
    }
}

struct AnswerRow {
    u32 padding;       // P the server announces
    int draw;          // the draw of the client answer's length
    u32 answer_bytes;  // 6 + m
    bool big_g_b;      // the server sends a g^b at or above the prime
    const char* why;
};

class ServerKeyAnswer : public ServerEncryptor, public ::testing::WithParamInterface<AnswerRow> {};

// The stand-in's server side answers the box's client key; the box finds the same secret: both RC4
// streams match the stand-in's (send keyed with MD5 of the secret and 34, receive with 203), the
// padding is read, and the client answer deciphers to the magic C4 6F 5E 83, method 0 and m bytes
// below 128.
TEST_P(ServerKeyAnswer, BothEndsDeriveTheSameStreams) {
    const AnswerRow& row = GetParam();
    const std::vector<u8> m = handshake();
    ASSERT_GE(m.size(), 98u);
    const std::string g_a = to_hex(std::vector<u8>(m.begin() + 1, m.begin() + 97));
    const std::string answer_hex = ed2k_python(
        "g_a = int('" + g_a + "', 16)\nb = 0x1234567890abcdef1122334455667788\n"
        "g_b = " + std::string(row.big_g_b ? "s.DH768_P + 2\nsecret = s.dh_bytes(g_a)"
                                           : "pow(2, b, s.DH768_P)\nsecret = s.dh_bytes(pow(g_a, b, s.DH768_P))") +
        "\nclient, server = s.obfuscation_keys(secret)\n"
        "out = s.Rc4(server)\nsealed = out.crypt(s.struct.pack('<IBBB', s.OBFUSCATION_MAGIC, 0, 0, " +
        std::to_string(row.padding) + ") + bytes(range(" + std::to_string(row.padding) + ")))\n"
        "print((g_b.to_bytes(96, 'big') + sealed).hex())\n"
        "print(s.rc4_state_after(server, " + std::to_string(7 + row.padding) + ").hex())\n"
        "print(client.hex())\n");
    std::vector<std::string> lines;
    std::istringstream text(answer_hex);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << answer_hex;
    std::vector<u8> answer = from_hex(lines[0]);
    ASSERT_EQ(answer.size(), 103u + row.padding);

    u32 padding = 999;
    ASSERT_EQ(emule_server_encryptor_recv_key(&e_, answer.data(), 103, &padding), SUCCESS);
    EXPECT_EQ(padding, row.padding);
    EXPECT_EQ(e_.state, static_cast<u32>(EMULE_OBFUSCATION_STATE_KEY_READ));
    memcpy(e_.answer + 103, answer.data() + 103, row.padding);
    emule_server_encryptor_decode_data(&e_, reinterpret_cast<char*>(e_.answer) + 103, row.padding);
    for (u32 i = 0; i < row.padding; ++i) EXPECT_EQ(e_.answer[103 + i], i) << "the padding deciphers";
    const std::vector<u8> recv_state(reinterpret_cast<const u8*>(&e_.recv_state),
                                     reinterpret_cast<const u8*>(&e_.recv_state) + sizeof e_.recv_state);
    EXPECT_EQ(to_hex(recv_state), lines[1]) << "the receive stream is the stand-in's send stream";

    script_draws({row.draw, 0x7F, 0xFF, 0x80, 0x41});
    char* message = nullptr;
    u32 length = 0;
    ASSERT_EQ(emule_server_encryptor_build_handshake_resp(&e_, &message, &length), SUCCESS);
    const std::vector<u8> resp = take(message, length);
    EXPECT_EQ(resp.size(), row.answer_bytes);
    EXPECT_EQ(e_.state, static_cast<u32>(EMULE_OBFUSCATION_STATE_ESTABLISHED));
    const std::vector<u8> send_state(reinterpret_cast<const u8*>(&e_.send_state),
                                     reinterpret_cast<const u8*>(&e_.send_state) + sizeof e_.send_state);
    const std::string plain = ed2k_python(
        "client = bytes.fromhex('" + lines[2] + "')\nr = s.Rc4(client)\nprint(r.crypt(bytes.fromhex('" +
        to_hex(resp) + "')).hex())\nprint(r.state().hex())\n");
    ASSERT_GT(plain.size(), 14u);
    EXPECT_EQ(plain.substr(0, 8), "c46f5e83") << "the magic, little-endian";
    EXPECT_EQ(plain.substr(8, 2), "00") << "method 0";
    const std::vector<u8> fields = from_hex(plain.substr(0, plain.find('\n')));
    ASSERT_EQ(fields.size(), row.answer_bytes);
    EXPECT_EQ(fields[5], row.answer_bytes - 6);
    for (size_t i = 6; i < fields.size(); ++i) EXPECT_LT(fields[i], 128);
    EXPECT_EQ(to_hex(send_state), plain.substr(plain.find('\n') + 1, 516)) << "the send stream is the stand-in's receive stream";
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerKeyAnswer,
                         ::testing::Values(AnswerRow{0, 0x00, 7, false, "P 0, and a drawn length 0 is taken as 1"},
                                           AnswerRow{7, 0x0F, 21, false, "the longest answer"},
                                           AnswerRow{255, 0x33, 9, false, "the longest padding, low bits of a draw"},
                                           AnswerRow{3, 0x01, 7, true, "a g^b of the prime + 2 is taken as 2"}));

TEST_F(ServerEncryptor, RefusesAnswersItCannotUse) {
    std::vector<u8> answer(103, 0x5A);
    u32 padding = 0;
    EXPECT_EQ(emule_server_encryptor_recv_key(&e_, answer.data(), 103, &padding), ERR_INVALID_ARGUMENT)
        << "no client key sent yet";
    handshake();
    EXPECT_EQ(emule_server_encryptor_recv_key(&e_, answer.data(), 102, &padding), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(emule_server_encryptor_recv_key(&e_, answer.data(), 103, &padding), ERR_EMULE_BAD_PROTOCOL)
        << "bytes that do not decipher to the magic";
    EXPECT_EQ(e_.state, static_cast<u32>(EMULE_OBFUSCATION_STATE_KEY_SENT));
    char* message = nullptr;
    u32 length = 0;
    EXPECT_EQ(emule_server_encryptor_build_handshake_resp(&e_, &message, &length), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(message, nullptr);
}

}  // namespace
