// AES against the FIPS-197 examples and byte for byte against openssl's AES-128-ECB, and the
// argument, padding and length rules of the two buffer pairs.

#include "platform/aes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/md5.h"
#include "tests/support/test_support.h"

using kxm_test::from_hex;
using kxm_test::random_bytes;
using kxm_test::to_hex;

namespace {

// The key of the first FIPS-197 case below. cipher_ending_in encrypts under it, so the MxAes tests
// that decrypt its result must pass the same key.
const std::vector<u8> kKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");

// ECB with openssl over `plain`; `extra` adds options such as -nopad.
std::vector<u8> openssl_ecb(const std::vector<u8>& key, const std::vector<u8>& plain, const std::string& extra) {
    kxm_test::TempDir dir;
    const std::string in = dir.file("plain"), out = dir.file("cipher");
    // An empty vector stands for failure here and below. Padded ECB output has at least 16 bytes,
    // so an empty result can't pass for a real padded cipher text.
    if (!kxm_test::write_file(in, plain)) return {};
    int status = 0;
    // -K hands openssl the raw key in hex, so it derives no key and writes no salt header: the
    // output file holds cipher blocks only. Without -nopad in `extra`, openssl appends PKCS#7
    // padding.
    kxm_test::run_command("openssl enc -aes-128-ecb -K " + to_hex(key) + " " + extra + " -in " + in + " -out " + out,
                          &status);
    if (status != 0) return {};
    return kxm_test::read_file_bytes(out);
}

// Encrypts one raw block with no padding, through the same two calls that the FIPS-197 test
// checks. `block` must hold 16 bytes, because aes_cipher takes only a pointer. The key length goes
// to aes_init in bytes, not bits.
std::vector<u8> encrypt_block(const std::vector<u8>& key, const std::vector<u8>& block) {
    AES_CTX ctx;
    aes_init(&ctx, static_cast<int>(key.size()), key.data());
    std::vector<u8> out(AES_BLOCK_SIZE);
    aes_cipher(&ctx, block.data(), out.data());
    return out;
}

// A cipher text whose last decrypted byte is `last`.
std::vector<u8> cipher_ending_in(u8 last) {
    std::vector<u8> plain = random_bytes(32, last);
    plain[31] = last;
    // ECB encrypts blocks independently, so two separately encrypted blocks joined together are a
    // valid 32-byte cipher text. Going through mx_aes_encrypt instead would append padding, and
    // the last plain byte could then only be 1 to 16, never the 0, 17 or 255 that the decrypt test
    // needs.
    std::vector<u8> cipher = encrypt_block(kKey, {plain.begin(), plain.begin() + 16});
    const std::vector<u8> second = encrypt_block(kKey, {plain.begin() + 16, plain.end()});
    cipher.insert(cipher.end(), second.begin(), second.end());
    return cipher;
}

// Fills the allocation slot with a call that fails with a nonzero status and a null pointer. The
// test that installs it expects ERR_OUT_OF_MEMORY from the yb calls.
int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return 12;
}

// Repeats the key derivation of the yb calls: the MD5 of the text without its terminating NUL. The
// digest is 16 bytes long, which makes it an AES-128 key that openssl_ecb can use directly.
std::vector<u8> md5_key_of(const char* key_text) {
    std::vector<u8> key(MD5_DIGEST_SIZE);
    md5_digest(reinterpret_cast<const u8*>(key_text), static_cast<u32>(strlen(key_text)), key.data());
    return key;
}

// F_OK asks only whether the name resolves, so a directory counts as existing too.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Slot 3 that reads the real file but reports the end after `g_read_budget` bytes: a file that
// shrank while it was being decrypted.
u32 g_read_budget = 0;
int shrinking_read(u32 fd, void* buffer, u32 size, u32* out_read) {
    // The budget spans calls. With 16 left, a request for 2048 bytes gets 16, and the next one
    // gets 0.
    const u32 want = size < g_read_budget ? size : g_read_budget;
    // Once the budget is spent, read is skipped and the call succeeds with 0 bytes, which is how
    // end of file looks to the caller.
    const ssize_t got = want == 0 ? 0 : read(static_cast<int>(fd), buffer, want);
    if (got < 0) return errno;
    // Subtracts what was really read, not what was asked for, so a short read doesn't use up too
    // much. The count stays reduced afterwards, and a test must set g_read_budget again before
    // another run.
    g_read_budget -= static_cast<u32>(got);
    *out_read = static_cast<u32>(got);
    return 0;
}

// Leaves the written count alone and reports EIO. The file test still expects -1 from
// yb_aes_decrypt_file, so a write error code is not passed on, unlike the open errors ENOENT and
// EISDIR.
int failing_write(u32, const void*, u32, u32*) { return EIO; }

}  // namespace

// Runs a known block forwards and then backwards through a single context, so that one aes_init
// has to prepare both directions.
TEST(Aes, Fips197ExamplesForEveryKeySizeInBothDirections) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        // appendix B, then C.1 to C.3
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        const std::vector<u8> key = from_hex(c.key);
        AES_CTX ctx;
        ASSERT_EQ(aes_init(&ctx, static_cast<int>(key.size()), key.data()), SUCCESS);
        // Sizes are in 32-bit words: a block is always 4. Nk is the key length in words and Nr the
        // round count Nk + 6, so 16 bytes give 4 and 10, 24 give 6 and 12, and 32 give 8 and 14.
        EXPECT_EQ(ctx.Nb, 4u);
        EXPECT_EQ(ctx.Nk, key.size() / 4);
        EXPECT_EQ(ctx.Nr, key.size() / 4 + 6);
        std::vector<u8> block = from_hex(c.plain);
        aes_cipher(&ctx, block.data(), block.data());  // in place
        EXPECT_EQ(to_hex(block), c.cipher) << c.key;
        // Takes the cipher text left in `block` by the call above and must restore the plain text,
        // again with input and output in the same buffer.
        aes_invcipher(&ctx, block.data(), block.data());
        EXPECT_EQ(to_hex(block), c.plain) << c.key;
    }
}

TEST(Aes, InitRefusesOtherKeyLengthsAndNulls) {
    AES_CTX ctx;
    const u8 key[32] = {};
    // 15, 17, 31 and 33 sit next to valid lengths, while 8 and 20 are whole words but no AES key
    // size, so a test for multiples of 4 would not be enough. 33 exceeds the array, so the refusal
    // has to come before the key is read.
    for (int len : {0, 8, 15, 17, 20, 31, 33, -16}) EXPECT_EQ(aes_init(&ctx, len, key), ERR_INVALID_ARGUMENT) << len;
    EXPECT_EQ(aes_init(&ctx, 16, nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(aes_init(nullptr, 16, key), ERR_INVALID_ARGUMENT);
}

// Uses one context for 50 blocks in alternating directions, which fails if aes_cipher or
// aes_invcipher changes the prepared key schedule.
TEST(Aes, RandomBlocksRoundTripWithOnePreparedContext) {
    for (int key_len : {16, 24, 32}) {
        const std::vector<u8> key = random_bytes(static_cast<size_t>(key_len), static_cast<u32>(key_len));
        AES_CTX ctx;
        ASSERT_EQ(aes_init(&ctx, key_len, key.data()), SUCCESS);
        for (u32 n = 0; n < 50; ++n) {
            const std::vector<u8> plain = random_bytes(16, n);
            u8 cipher[16], back[16];
            aes_cipher(&ctx, plain.data(), cipher);
            aes_invcipher(&ctx, cipher, back);
            ASSERT_EQ(memcmp(back, plain.data(), 16), 0) << key_len << " " << n;
        }
    }
}

TEST(Aes, BlocksEqualOpensslWithoutPadding) {
    const std::vector<u8> key = random_bytes(16, 1);
    const std::vector<u8> plain = random_bytes(16 * 64, 2);
    const std::vector<u8> expected = openssl_ecb(key, plain, "-nopad");
    // openssl_ecb returns nothing when the command fails. Stopping here separates that from a
    // wrong cipher text.
    ASSERT_EQ(expected.size(), plain.size());
    AES_CTX ctx;
    ASSERT_EQ(aes_init(&ctx, 16, key.data()), SUCCESS);
    std::vector<u8> ours(plain.size());
    // 1024 bytes are exactly 64 blocks, so a whole block lies behind each offset. -nopad also
    // needs whole blocks, as openssl refuses a partial last one.
    for (size_t offset = 0; offset < plain.size(); offset += 16) aes_cipher(&ctx, &plain[offset], &ours[offset]);
    EXPECT_EQ(ours, expected);
}

TEST(MxAes, EncryptEqualsOpensslWithPaddingAndDecryptReversesIt) {
    const std::vector<u8> key = random_bytes(16, 9);
    for (u32 size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u, 4096u}) {
        const std::vector<u8> plain = random_bytes(size, size + 1);
        // The longest possible result is size + 16, so the buffer is larger than needed and
        // cipher_len has to come down from the room given to the bytes produced.
        std::vector<u8> cipher(size + 32);
        u32 cipher_len = static_cast<u32>(cipher.size());
        // data() of an empty vector may be null, and mx_aes_encrypt refuses a null input even when
        // the length is 0.
        const u8* in = plain.empty() ? key.data() : plain.data();  // a valid pointer even for 0 bytes
        ASSERT_EQ(mx_aes_encrypt(in, size, cipher.data(), &cipher_len, key.data()), SUCCESS) << size;
        // Padding always adds 1 to 16 bytes, so an exact multiple grows by a whole block: 15 gives
        // 0 + 16 = 16, 16 gives 16 + 16 = 32, and 100 gives 96 + 16 = 112.
        EXPECT_EQ(cipher_len, size / 16 * 16 + 16) << size;
        cipher.resize(cipher_len);
        EXPECT_EQ(cipher, openssl_ecb(key, plain, "")) << size;

        // Decryption needs room for the full cipher length, although the plain text is shorter. A
        // buffer of just `size` bytes would be refused.
        std::vector<u8> back(cipher_len);
        u32 back_len = cipher_len;
        ASSERT_EQ(mx_aes_decrypt(cipher.data(), cipher_len, back.data(), &back_len, key.data()), SUCCESS) << size;
        back.resize(back_len);
        EXPECT_EQ(back, plain) << size;
    }
}

TEST(MxAes, EmptyInputIsOneEncryptedBlockOfSixteenPaddingBytes) {
    u8 out[16];
    u32 out_len = 16;
    // The input is only a non-null pointer, since the length is 0. The room of 16 is exactly what
    // the single block takes.
    ASSERT_EQ(mx_aes_encrypt(kKey.data(), 0, out, &out_len, kKey.data()), SUCCESS);
    EXPECT_EQ(out_len, 16u);
    // 0x10 is 16, the number of padding bytes, repeated 16 times. The expected block is built by
    // encrypt_block, which adds no padding of its own.
    EXPECT_EQ(std::vector<u8>(out, out + 16), encrypt_block(kKey, std::vector<u8>(16, 0x10)));
}

TEST(MxAes, EncryptRefusals) {
    u8 in[20] = {}, out[64];
    struct Case {
        const u8* in;
        u8* out;
        // Says whether to pass a length pointer at all. When it is false the local out_len never
        // reaches the call, and the later check on it holds trivially.
        bool has_out_len;
        const u8* key;
        // `room` is the value of *out_len on entry. That argument works both ways: capacity going
        // in, byte count coming out on success.
        u32 in_len, room;
        int expected;
        const char* why;
    } cases[] = {
        {nullptr, out, true, kKey.data(), 0, 64, ERR_INVALID_ARGUMENT, "null in"},
        {in, nullptr, true, kKey.data(), 20, 64, ERR_INVALID_ARGUMENT, "null out"},
        {in, out, false, kKey.data(), 20, 64, ERR_INVALID_ARGUMENT, "null out_len"},
        {in, out, true, nullptr, 20, 64, ERR_INVALID_ARGUMENT, "null key"},
        {in, out, true, kKey.data(), 20, 31, ERR_BUFFER_TOO_SMALL, "20 bytes pad to 32"},
        {in, out, true, kKey.data(), 16, 16, ERR_BUFFER_TOO_SMALL, "16 bytes pad to 32"},
        {in, out, true, kKey.data(), 0, 15, ERR_BUFFER_TOO_SMALL, "0 bytes pad to 16"},
    };
    for (const Case& c : cases) {
        u32 out_len = c.room;
        EXPECT_EQ(mx_aes_encrypt(c.in, c.in_len, c.out, c.has_out_len ? &out_len : nullptr, c.key), c.expected) << c.why;
        EXPECT_EQ(out_len, c.room) << c.why;  // untouched on failure
    }
}

// Only the last plain byte is judged. cipher_ending_in(16) fills the 15 bytes before it at random,
// not with copies of 16, and is still accepted with 32 - 16 = 16 bytes left.
TEST(MxAes, DecryptPaddingAndLengthRules) {
    u8 out[64];
    struct Case {
        std::vector<u8> cipher;
        // Compared with the cipher length, not with the result: a plain text of 31 bytes would fit
        // into a room of 31, yet the call is refused because the input has 32.
        u32 room;
        int expected;
        u32 plain_len;  // the resulting *out_len; the room when it must stay untouched
        const char* why;
    } cases[] = {
        {cipher_ending_in(0), 64, SUCCESS, 32, "a last byte of 0 removes nothing"},
        {cipher_ending_in(1), 64, SUCCESS, 31, "one padding byte"},
        {cipher_ending_in(16), 64, SUCCESS, 16, "a whole padding block"},
        {cipher_ending_in(17), 64, ERR_INVALID_ARGUMENT, 64, "a last byte over 16"},
        {cipher_ending_in(255), 64, ERR_INVALID_ARGUMENT, 64, "a last byte over 16"},
        {cipher_ending_in(1), 31, ERR_BUFFER_TOO_SMALL, 31, "room under in_len"},
        {std::vector<u8>(20, 1), 64, ERR_INVALID_ARGUMENT, 64, "not whole blocks"},
        {std::vector<u8>(), 64, ERR_INVALID_ARGUMENT, 64, "empty: no padding byte to read"},
    };
    for (const Case& c : cases) {
        u32 out_len = c.room;
        // An empty vector may give a null pointer. Passing `out` instead makes sure the refusal
        // comes from the zero length and not from the null check.
        const u8* in = c.cipher.empty() ? out : c.cipher.data();
        EXPECT_EQ(mx_aes_decrypt(in, static_cast<u32>(c.cipher.size()), out, &out_len, kKey.data()), c.expected)
            << c.why;
        EXPECT_EQ(out_len, c.plain_len) << c.why;
    }
    u32 out_len = 64;
    const std::vector<u8> cipher = cipher_ending_in(1);
    // Length, room and padding are valid in these four calls, so the one null argument in each is
    // the only ground for refusal.
    EXPECT_EQ(mx_aes_decrypt(nullptr, 32, out, &out_len, kKey.data()), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mx_aes_decrypt(cipher.data(), 32, nullptr, &out_len, kKey.data()), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mx_aes_decrypt(cipher.data(), 32, out, nullptr, kKey.data()), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mx_aes_decrypt(cipher.data(), 32, out, &out_len, nullptr), ERR_INVALID_ARGUMENT);
}

// Ties the yb calls to the mx calls: equal output when the raw key is the MD5 of the key text.
// Size 0 is left out because yb_aes_encrypt refuses empty input, where mx_aes_encrypt would write
// a padding block.
TEST(YbAes, KeyTextPairEqualsTheRawPairWithTheMd5OfTheText) {
    const char* key_text = "box-secret";
    u8 md5_key[MD5_DIGEST_SIZE];
    md5_digest(reinterpret_cast<const u8*>(key_text), static_cast<u32>(strlen(key_text)), md5_key);
    for (u32 size : {1u, 16u, 33u}) {
        const std::vector<u8> plain = random_bytes(size, size);
        // in_len + 16 is the least room yb_aes_encrypt accepts, even where less is used: 33 bytes
        // ask for 49 and produce 48.
        std::vector<u8> ours(size + 16), raw(size + 16);
        u32 ours_len = static_cast<u32>(ours.size()), raw_len = ours_len;
        ASSERT_EQ(yb_aes_encrypt(key_text, plain.data(), size, ours.data(), &ours_len), SUCCESS);
        ASSERT_EQ(mx_aes_encrypt(plain.data(), size, raw.data(), &raw_len, md5_key), SUCCESS);
        ASSERT_EQ(ours_len, raw_len);
        ours.resize(ours_len);
        raw.resize(raw_len);
        EXPECT_EQ(ours, raw) << size;

        std::vector<u8> back(ours_len);
        u32 back_len = ours_len;
        ASSERT_EQ(yb_aes_decrypt(key_text, ours.data(), ours_len, back.data(), &back_len), SUCCESS);
        back.resize(back_len);
        EXPECT_EQ(back, plain) << size;
    }
}

// The yb calls differ from the mx calls in two ways seen here: a refusal sets *out_len to 0
// instead of leaving it, and too little room is ERR_INVALID_ARGUMENT instead of
// ERR_BUFFER_TOO_SMALL.
TEST(YbAes, RefusalsClearTheLengthFirst) {
    // Marks the case of 32 bytes into 47. That room is enough for decryption, whose result would
    // then depend on whatever padding byte the zero input happens to decrypt to. The marker must
    // differ from any result a decrypt case expects.
    constexpr int kNotChecked = 1;  // the case is about the other direction
    u8 in[32] = {}, out[64];
    struct Case {
        const char* key_text;
        const u8* in;
        u8* out;
        u32 in_len, room;
        // Decryption reports a partial block as -1, apart from the ERR_INVALID_ARGUMENT for null,
        // empty or undersized arguments. The 20-byte case is valid for encryption, which accepts
        // any nonzero length.
        int encrypt_expected, decrypt_expected;
        const char* why;
    } cases[] = {
        {nullptr, in, out, 32, 64, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "null key text"},
        {"", in, out, 32, 64, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "empty key text"},
        {"k", in, out, 0, 64, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "no input"},
        {"k", nullptr, out, 32, 64, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "null in"},
        {"k", in, nullptr, 32, 64, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "null out"},
        {"k", in, out, 32, 47, ERR_INVALID_ARGUMENT, kNotChecked, "encrypt needs in_len + 16"},
        {"k", in, out, 32, 31, ERR_INVALID_ARGUMENT, ERR_INVALID_ARGUMENT, "room under in_len"},
        {"k", in, out, 20, 64, SUCCESS, -1, "decrypt needs whole blocks"},
    };
    for (const Case& c : cases) {
        u32 out_len = c.room;
        EXPECT_EQ(yb_aes_encrypt(c.key_text, c.in, c.in_len, c.out, &out_len), c.encrypt_expected) << c.why;
        if (c.encrypt_expected != SUCCESS) {
            EXPECT_EQ(out_len, 0u) << c.why;
        }
        if (c.decrypt_expected == kNotChecked) continue;
        // The encrypt call has changed out_len. Without this reset, decryption would see a room of
        // 0 and be refused for that reason instead of the one under test.
        out_len = c.room;
        EXPECT_EQ(yb_aes_decrypt(c.key_text, c.in, c.in_len, c.out, &out_len), c.decrypt_expected) << c.why;
        // Needs no condition, unlike the encrypt check: the decrypt cases that get here all expect
        // a refusal.
        EXPECT_EQ(out_len, 0u) << c.why;
    }
    EXPECT_EQ(yb_aes_encrypt("k", in, 16, out, nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_aes_decrypt("k", in, 16, out, nullptr), ERR_INVALID_ARGUMENT);
}

TEST(YbAes, DecryptRefusesAPaddingOfZeroThatTheRawPairAccepts) {
    const char* key_text = "k";
    u8 md5_key[MD5_DIGEST_SIZE];
    md5_digest(reinterpret_cast<const u8*>(key_text), 1, md5_key);
    std::vector<u8> block(16, 0);  // last plain byte 0
    const std::vector<u8> key(md5_key, md5_key + 16);
    // Made from the raw block, because either encrypt function would add padding and the last
    // plain byte could not be 0.
    const std::vector<u8> cipher = encrypt_block(key, block);
    u8 out[16];
    u32 out_len = 16;
    EXPECT_EQ(yb_aes_decrypt(key_text, cipher.data(), 16, out, &out_len), -1);
    EXPECT_EQ(out_len, 0u);
    // The refused call above has set the length to 0, so the room must be given again. The same
    // cipher text and key now yield all 16 bytes, as a last byte of 0 removes nothing here.
    out_len = 16;
    EXPECT_EQ(mx_aes_decrypt(cipher.data(), 16, out, &out_len, md5_key), SUCCESS);
    EXPECT_EQ(out_len, 16u);
}

TEST(YbAes, AllocationFailureIsReturnedAndOutIsUntouched) {
    kxm_test::ScopedEmbedder embedder;
    embedder.fill(CI_MEM_ALLOC, failing_alloc);
    // One whole input block and 16 + 16 bytes of room satisfy the argument checks of both
    // directions, so the calls get as far as allocating.
    u8 in[16] = {}, out[32];
    // A fill pattern makes any write to `out` visible in the final comparison.
    memset(out, 0xAB, sizeof(out));
    u32 out_len = 32;
    EXPECT_EQ(yb_aes_encrypt("k", in, 16, out, &out_len), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(out_len, 0u);
    out_len = 32;
    EXPECT_EQ(yb_aes_decrypt("k", in, 16, out, &out_len), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(std::vector<u8>(out, out + 32), std::vector<u8>(32, 0xAB));
}

TEST(YbAesFile, DecryptsOpensslOutputInPlaceAcrossTheWriteBackBuffer) {
    kxm_test::TempDir dir;
    const char* key_text = "file-key";
    // Around the 2048-byte buffer, a last block of padding only, and a one-block file.
    for (u32 size : {0u, 1u, 15u, 16u, 2031u, 2032u, 2047u, 2048u, 5000u}) {
        // Padding decides the file size: 2031 gives 2032 bytes, 2032 and 2047 both give exactly
        // 2048, 2048 gives 2064 and so runs one block over, and 0 gives a single block that
        // decrypts to an empty file.
        const std::vector<u8> plain = random_bytes(size, size + 3);
        const std::string path = dir.file("enc" + std::to_string(size));
        ASSERT_TRUE(kxm_test::write_file(path, openssl_ecb(md5_key_of(key_text), plain, "")));
        ASSERT_EQ(yb_aes_decrypt_file(key_text, path.c_str()), SUCCESS) << size;
        EXPECT_EQ(kxm_test::read_file_bytes(path), plain) << size;
        // The plain text is built in a sibling file named path + ".tmp", which must not remain
        // after success.
        EXPECT_FALSE(exists(path + ".tmp")) << size;
    }
}

TEST(YbAesFile, AStaleLongerTemporaryFileLeavesNoTail) {
    kxm_test::TempDir dir;
    const std::string path = dir.file("enc");
    const std::vector<u8> plain = random_bytes(40, 1);
    ASSERT_TRUE(kxm_test::write_file(path, openssl_ecb(md5_key_of("k"), plain, "")));
    // 1000 old bytes against 40 new ones: if the temporary file were opened without being emptied,
    // 960 of the x bytes would follow the plain text.
    ASSERT_TRUE(kxm_test::write_file(path + ".tmp", std::vector<u8>(1000, 'x')));
    ASSERT_EQ(yb_aes_decrypt_file("k", path.c_str()), SUCCESS);
    EXPECT_EQ(kxm_test::read_file_bytes(path), plain);
}

TEST(YbAesFile, FailuresKeepTheEncryptedFileAndRemoveTheTemporaryOne) {
    kxm_test::TempDir dir;
    const std::vector<u8> key = md5_key_of("k");
    std::vector<u8> padding_zero = random_bytes(32, 2);
    // With -nopad the last byte given to openssl is the last byte that decryption finds, so 0 and
    // 17 arrive as padding counts on either side of the valid 1 to 16.
    padding_zero[31] = 0;
    std::vector<u8> padding_17 = padding_zero;
    padding_17[31] = 17;
    struct Case {
        std::vector<u8> content;
        const char* why;
    } cases[] = {
        {{}, "empty file"},
        {std::vector<u8>(20, 1), "not whole blocks"},
        {openssl_ecb(key, padding_zero, "-nopad"), "last plain byte 0"},
        {openssl_ecb(key, padding_17, "-nopad"), "last plain byte 17"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("enc");
        ASSERT_TRUE(kxm_test::write_file(path, c.content));
        // The bad padding shows only once the last block has been decrypted, so the original may
        // not be replaced before that. The file checks below cover it.
        EXPECT_EQ(yb_aes_decrypt_file("k", path.c_str()), -1) << c.why;
        EXPECT_EQ(kxm_test::read_file_bytes(path), c.content) << c.why;
        EXPECT_FALSE(exists(path + ".tmp")) << c.why;
    }
}

TEST(YbAesFile, ShrinkingFileOrFailedWriteKeepsTheEncryptedFile) {
    kxm_test::TempDir dir;
    const std::string path = dir.file("enc");
    // 5000 bytes pad to 5008, so even the largest budget below ends 8 bytes short, inside the last
    // block. The others stop at once, after one block, and after 2048 bytes.
    const std::vector<u8> encrypted = openssl_ecb(md5_key_of("k"), random_bytes(5000, 4), "");
    for (u32 budget : {0u, 16u, 2048u, 5000u}) {
        ASSERT_TRUE(kxm_test::write_file(path, encrypted));
        kxm_test::ScopedEmbedder embedder;
        // shrinking_read counts this down, so it is set anew for each round, before decryption
        // starts.
        g_read_budget = budget;
        embedder.fill(CI_FILE_READ, shrinking_read);
        EXPECT_EQ(yb_aes_decrypt_file("k", path.c_str()), -1) << budget;
        EXPECT_EQ(kxm_test::read_file_bytes(path), encrypted) << budget;
        EXPECT_FALSE(exists(path + ".tmp")) << budget;
    }
    kxm_test::ScopedEmbedder embedder;
    embedder.fill(CI_FILE_WRITE, failing_write);
    // The file need not be written again: the last round of the loop has just shown it to be
    // intact.
    EXPECT_EQ(yb_aes_decrypt_file("k", path.c_str()), -1);
    EXPECT_EQ(kxm_test::read_file_bytes(path), encrypted);
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(YbAesFile, ArgumentAndOpenErrors) {
    kxm_test::TempDir dir;
    EXPECT_EQ(yb_aes_decrypt_file(nullptr, "x"), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_aes_decrypt_file("", "x"), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_aes_decrypt_file("k", nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_aes_decrypt_file("k", ""), ERR_INVALID_ARGUMENT);
    // Errors from opening a file come back as the errno value itself, while bad content is
    // reported as -1.
    EXPECT_EQ(yb_aes_decrypt_file("k", dir.file("missing").c_str()), ENOENT);
    // The temporary file cannot be made: its name is taken by a directory.
    const std::string path = dir.file("enc");
    const std::vector<u8> encrypted = openssl_ecb(md5_key_of("k"), random_bytes(10, 5), "");
    ASSERT_TRUE(kxm_test::write_file(path, encrypted));
    // Opening a directory for writing fails with EISDIR. The encrypted file must survive this as
    // well, since nothing has been decrypted yet.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(yb_aes_decrypt_file("k", path.c_str()), EISDIR);
    EXPECT_EQ(kxm_test::read_file_bytes(path), encrypted);
}

