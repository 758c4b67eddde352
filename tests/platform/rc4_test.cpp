// RC4 with its 1024-byte drop against two independent references: openssl's plain RC4 (legacy
// provider) with the first 1024 bytes cut off, and a few lines of python3 written from the
// algorithm's definition.

#include "platform/rc4.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::from_hex;
using kxm_test::random_bytes;
using kxm_test::to_hex;

namespace {

// Prints, for each hex key of `keys`, 64 keystream bytes after the first 1024.
const char kPythonRc4[] = R"(
for key in map(bytes.fromhex, keys):
    S = list(range(256)); j = 0
    for i in range(256):
        j = (j + S[i] + key[i % len(key)]) % 256; S[i], S[j] = S[j], S[i]
    i = j = 0; out = bytearray()
    for _ in range(1024 + 64):
        i = (i + 1) % 256; j = (j + S[i]) % 256; S[i], S[j] = S[j], S[i]
        out.append(S[(S[i] + S[j]) % 256])
    print(out[1024:].hex())
)";

// XOR with zero leaves the other operand, so running the cipher over a zeroed buffer yields the
// bare keystream. Each call sets up its own state and so starts at the first byte after the drop.
// EXPECT is used because gtest's fatal ASSERT macros only work in functions that return void.
std::vector<u8> our_keystream(const std::vector<u8>& key, size_t n) {
    RC4_STATE state;
    EXPECT_EQ(rc4_init_key(&state, key.data(), static_cast<u32>(key.size())), SUCCESS);
    std::vector<u8> out(n, 0);
    rc4_crypt(out.data(), out.data(), static_cast<u32>(n), &state);
    return out;
}

}  // namespace

TEST(Rc4, KeystreamEqualsPlainRc4FromOpensslAfterItsFirst1024Bytes) {
    kxm_test::TempDir dir;
    const std::vector<u8> key = random_bytes(16, 77);
    const size_t n = 600;
    const std::string zeros = dir.file("zeros"), cipher = dir.file("cipher");
    // The dropped bytes are generated too: with 1024 dropped and n = 600, openssl encrypts 1624
    // zeros, and the comparison below skips the first 1024 bytes of its output.
    ASSERT_TRUE(kxm_test::write_file(zeros, std::vector<u8>(RC4_DROPPED_BYTES + n, 0)));
    int status = 0;
    // Naming a provider stops openssl from loading the default one by itself, so both are listed.
    // -K passes the raw key in hex, with no password derivation and no salt header, so the output
    // is exactly as long as the input.
    kxm_test::run_command("openssl enc -rc4 -K " + to_hex(key) + " -provider legacy -provider default -in " + zeros +
                              " -out " + cipher,
                          &status);
    ASSERT_EQ(status, 0);
    const std::vector<u8> plain_rc4 = kxm_test::read_file_bytes(cipher);
    ASSERT_EQ(plain_rc4.size(), RC4_DROPPED_BYTES + n);
    EXPECT_EQ(our_keystream(key, n), std::vector<u8>(plain_rc4.begin() + RC4_DROPPED_BYTES, plain_rc4.end()));
}

TEST(Rc4, KeystreamEqualsAPythonReferenceForKeysOfManyLengths) {
    // 1 and 5 bytes wrap the key often; 256 exactly once; 300 is longer than the schedule uses.
    const size_t key_lengths[] = {1, 5, 16, 256, 300};
    std::string program = "keys = [";
    // The same length and seed are passed to random_bytes again in the loop below, so both sides
    // must get equal keys from equal arguments. The trailing comma is valid in a Python list.
    for (size_t key_len : key_lengths) program += "'" + to_hex(random_bytes(key_len, static_cast<u32>(key_len))) + "', ";
    program += "]\n";
    std::istringstream expected(kxm_test::run_python3(program + kPythonRc4));
    for (size_t key_len : key_lengths) {
        std::string line;
        // The script prints one line per key in list order, so the lines pair up with key_lengths.
        // A missing line stops the test here.
        ASSERT_TRUE(std::getline(expected, line)) << "python3 gave no line for key length " << key_len;
        EXPECT_EQ(to_hex(our_keystream(random_bytes(key_len, static_cast<u32>(key_len)), 64)), line) << key_len;
    }
}

TEST(Rc4, NullInputAdvancesTheKeystreamLikeDiscardedOutput) {
    const std::vector<u8> key = from_hex("000102030405060708090a0b0c0d0e0f");
    const std::vector<u8> whole = our_keystream(key, 300);
    RC4_STATE state;
    ASSERT_EQ(rc4_init_key(&state, key.data(), 16), SUCCESS);
    // This skips keystream bytes 0 to 199, so the next call must produce bytes 200 to 299, which
    // are the last 100 of `whole`.
    rc4_crypt(nullptr, nullptr, 200, &state);
    std::vector<u8> tail(100, 0);
    rc4_crypt(tail.data(), tail.data(), 100, &state);
    EXPECT_EQ(tail, std::vector<u8>(whole.begin() + 200, whole.end()));
}

TEST(Rc4, EncryptInPlaceHandsBackTheBufferAndDecryptReverses) {
    const std::vector<u8> key = random_bytes(16, 5);
    const std::vector<u8> plain = random_bytes(1000, 6);
    // Each side needs its own state, because every call moves the position of the state it is
    // given.
    RC4_STATE sender, receiver;
    ASSERT_EQ(rc4_init_key(&sender, key.data(), 16), SUCCESS);
    ASSERT_EQ(rc4_init_key(&receiver, key.data(), 16), SUCCESS);
    std::vector<u8> buf = plain;
    u8* out_buf = nullptr;
    u32 out_len = 0;
    // Two calls on one state continue the keystream where the first stopped.
    ASSERT_EQ(rc4_encrypt(buf.data(), 400, &out_buf, &out_len, &sender), SUCCESS);
    EXPECT_EQ(out_buf, buf.data());
    EXPECT_EQ(out_len, 400u);
    ASSERT_EQ(rc4_encrypt(buf.data() + 400, 600, &out_buf, &out_len, &sender), SUCCESS);
    EXPECT_NE(buf, plain);
    std::vector<u8> copy(buf.size());
    // The ciphertext in buf must survive this call, because rc4_decrypt reads it again below. One
    // call of 1000 bytes also has to undo the two calls of 400 and 600.
    rc4_crypt(buf.data(), copy.data(), 1000, &receiver);  // out of place
    EXPECT_EQ(copy, plain);
    // The receiver has already used 1000 keystream bytes. Without a new key setup, decryption
    // would go on from byte 1000 and give garbage.
    ASSERT_EQ(rc4_init_key(&receiver, key.data(), 16), SUCCESS);
    ASSERT_EQ(rc4_decrypt(buf.data(), 1000, &out_buf, &out_len, &receiver), SUCCESS);
    EXPECT_EQ(buf, plain);
}

TEST(Rc4, InitRefusesAnEmptyOrMissingKey) {
    RC4_STATE state;
    const u8 key[16] = {};
    // Each of the three calls spoils just one argument, so a wrong answer points to the check
    // concerned.
    EXPECT_EQ(rc4_init_key(&state, key, 0), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rc4_init_key(&state, nullptr, 16), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rc4_init_key(nullptr, key, 16), ERR_INVALID_ARGUMENT);
}
