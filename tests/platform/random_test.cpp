/*
 * Checks the random byte sources, the MD5 context and the small memory helpers, mostly against
 * exact expected bytes. A generator is initialised, fed through R_RandomUpdate until no seed bytes
 * are needed, and then drawn from with R_GenerateBytes. Tests that need known output skip the
 * feeding: state_of plants a 16-byte state and marks the generator as seeded. The state does two
 * jobs, being both the input of the digest that becomes output and the counter that moves on after
 * a block, so several tests look at it directly.
 */
#include "platform/random.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::from_hex;
using kxm_test::to_hex;

namespace {

// A seeded generator whose state is the given 16 bytes.
RANDOM_STATE state_of(const std::vector<u8>& bytes) {
    RANDOM_STATE rs;
    R_RandomInit(&rs);
    // R_RandomInit asks for 256 seed bytes, and R_GenerateBytes refuses to draw until that count
    // is 0. Clearing it here lets a test draw from the planted state without feeding anything that
    // would change it.
    rs.bytes_needed = 0;
    // Copies as many bytes as the state holds, so the vector must have at least 16.
    memcpy(rs.state, bytes.data(), sizeof(rs.state));
    return rs;
}

std::vector<u8> counting_state() {
    std::vector<u8> bytes(16);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(i);
    return bytes;
}

// MD5(00..0f) followed by MD5 of the state counted up once, as python's hashlib gives them.
const char kFirst32FromCountingState[] = "1ac1ef01e96caf1be0d329331a4fc2a859b86b1f10d811ef9c4408d58ba43b10";

}  // namespace

TEST(RandomBytes, FillsTheBufferUnpredictably) {
    std::vector<u8> a(1000, 0), b(1000, 0);
    ASSERT_EQ(yb_random_bytes(a.data(), static_cast<u32>(a.size())), SUCCESS);
    ASSERT_EQ(yb_random_bytes(b.data(), static_cast<u32>(b.size())), SUCCESS);
    // Two draws of 1000 bytes could match by chance, but with odds far too small to matter.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<u8>(1000, 0));
    // A null buffer is accepted for a length of 0 and refused for a length above 0.
    EXPECT_EQ(yb_random_bytes(nullptr, 0), SUCCESS);
    EXPECT_EQ(yb_random_bytes(nullptr, 4), ERR_INVALID_ARGUMENT);
}

TEST(RandomGenerator, RefusesToDrawWhileSeedBytesAreNeeded) {
    RANDOM_STATE rs;
    R_RandomInit(&rs);
    u32 needed = 0;
    R_GetRandomBytesNeeded(&needed, &rs);
    EXPECT_EQ(needed, 256u);
    u8 out[8];
    memset(out, 0xAB, sizeof(out));
    EXPECT_EQ(R_GenerateBytes(out, sizeof(out), &rs), ERR_RANDOM_NOT_SEEDED);
    EXPECT_EQ(to_hex(out, sizeof(out)), "abababababababab");  // nothing written

    // 256 - 200 leaves 56. The second block brings more than that, and the unsigned count has to
    // stop at 0, as a wrapped one would keep the generator locked.
    std::vector<u8> block(200, 7);
    R_RandomUpdate(&rs, block.data(), 200);
    R_GetRandomBytesNeeded(&needed, &rs);
    EXPECT_EQ(needed, 56u);
    R_RandomUpdate(&rs, block.data(), 200);
    R_GetRandomBytesNeeded(&needed, &rs);
    EXPECT_EQ(needed, 0u);  // not below 0
    EXPECT_EQ(R_GenerateBytes(out, sizeof(out), &rs), SUCCESS);
}

TEST(RandomGenerator, UpdateAddsTheDigestAsA128BitNumber) {
    struct Case {
        const char* state;
        const char* after;  // state + MD5("abc"), from python
        const char* why;
    } cases[] = {
        {"00000000000000000000000000000000", "900150983cd24fb0d6963f7d28e17f72", "plain digest"},
        {"ffffffffffffffffffffffffffffffff", "900150983cd24fb0d6963f7d28e17f71", "carry through every byte, dropped"},
        {"101112131415161718191a1b1c1d1e1f", "a01262ab50e765c7eeaf599844fe9d91", "carries between bytes"},
    };
    for (const Case& c : cases) {
        // The last byte is the least significant. In the ff row 0xff + 0x72 = 0x171, so 71 is
        // stored and 1 carried; each byte above adds 0xff plus that carry and keeps its digest
        // value, and the carry out of the first byte is lost.
        RANDOM_STATE rs = state_of(from_hex(c.state));
        R_RandomUpdate(&rs, reinterpret_cast<const u8*>("abc"), 3);
        EXPECT_EQ(to_hex(rs.state, 16), c.after) << c.why;
    }
}

TEST(RandomGenerator, OutputIsTheDigestOfTheCountingState) {
    RANDOM_STATE rs = state_of(counting_state());
    u8 out[32];
    ASSERT_EQ(R_GenerateBytes(out, sizeof(out), &rs), SUCCESS);
    EXPECT_EQ(to_hex(out, sizeof(out)), kFirst32FromCountingState);
}

TEST(RandomGenerator, DrawsInPiecesGiveTheSameBytesAsOneDraw) {
    // The splits stop inside a block, on its edge and across it. In {1, 30, 1} the middle draw
    // takes the 15 bytes left of the first block and 15 of the second, so unused output must be
    // kept between calls; {0, 32} shows that an empty draw uses nothing up.
    const std::vector<std::vector<u32>> splits = {{16, 16}, {5, 11, 16}, {1, 30, 1}, {0, 32}, {17, 15}};
    for (const std::vector<u32>& split : splits) {
        RANDOM_STATE rs = state_of(counting_state());
        std::vector<u8> out(32);
        u32 at = 0;
        for (u32 piece : split) {
            ASSERT_EQ(R_GenerateBytes(out.data() + at, piece, &rs), SUCCESS);
            at += piece;
        }
        EXPECT_EQ(to_hex(out), kFirst32FromCountingState) << split.size() << " pieces, first " << split[0];
    }
}

// The counter adds 1 to the last byte and moves on to the byte before it when the old value was 0,
// not when the new one is. So 0e0000 becomes 0f0101, where an ordinary increment gives 0e0001.
// Changing this rule would change the output that follows the first block.
TEST(RandomGenerator, CounterCarriesPastBytesThatWereZero) {
    struct Case {
        const char* state;
        const char* after_one_block;
    } cases[] = {
        {"0102030405060708090a0b0c0d0e0000", "0102030405060708090a0b0c0d0f0101"},  // 00 00 -> 01 01, and on
        {"0102030405060708090a0b0c0d0e0fff", "0102030405060708090a0b0c0d0e0f00"},  // FF -> 00, nothing before
        {"0102030405060708090a0b0c0d0e0100", "0102030405060708090a0b0c0d0e0201"},  // 0 carries into the next
        {"00000000000000000000000000000000", "01010101010101010101010101010101"},
    };
    for (const Case& c : cases) {
        RANDOM_STATE rs = state_of(from_hex(c.state));
        u8 out[16];
        ASSERT_EQ(R_GenerateBytes(out, sizeof(out), &rs), SUCCESS);
        EXPECT_EQ(to_hex(rs.state, 16), c.after_one_block) << c.state;
    }
}

TEST(RandomGenerator, CreatedGeneratorsAreSeededAndDiffer) {
    RANDOM_STATE a, b;
    ASSERT_EQ(R_RandomCreate(&a), SUCCESS);
    ASSERT_EQ(R_RandomCreate(&b), SUCCESS);
    // Starts at 1 so that a call that leaves the variable alone fails the check.
    u32 needed = 1;
    R_GetRandomBytesNeeded(&needed, &a);
    EXPECT_EQ(needed, 0u);
    u8 secret_a[16], secret_b[16];
    ASSERT_EQ(R_GenerateBytes(secret_a, 16, &a), SUCCESS);
    ASSERT_EQ(R_GenerateBytes(secret_b, 16, &b), SUCCESS);
    EXPECT_NE(to_hex(secret_a, 16), to_hex(secret_b, 16));  // not from the clock: same second, other secret

    R_RandomMix(&a);
    EXPECT_EQ(a.output_available, 16u);
    R_RandomFinal(&a);
    RANDOM_STATE zero;
    // Filled with memset so that any padding is zero too; the memcmp covers the whole struct, so
    // the clean-up has to as well.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0);
}

TEST(RandomToolkit, Md5FinalWritesTheDigestAndClearsTheContext) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    // Fed in two pieces, so the digest of "abc" comes out right only if the context joins them.
    MD5Update(&ctx, reinterpret_cast<const u8*>("ab"), 2);
    MD5Update(&ctx, reinterpret_cast<const u8*>("c"), 1);
    u8 digest[16];
    MD5Final(digest, &ctx);
    EXPECT_EQ(to_hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    MD5_CTX zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(RandomToolkit, MemoryHelpers) {
    const u8 a[] = {1, 0x80, 5};
    const u8 b[] = {1, 0x01, 9};
    // 0x80 - 0x01 is 0x7F when bytes are unsigned; as signed chars the same pair would give -129
    // and turn the order round.
    EXPECT_EQ(R_memcmp(a, b, 3), 0x7F);  // unsigned difference of the first unequal bytes
    EXPECT_EQ(R_memcmp(b, a, 3), -0x7F);
    EXPECT_EQ(R_memcmp(a, b, 1), 0);
    u8 buf[4];
    R_memset(buf, 0x5A, 4);
    EXPECT_EQ(to_hex(buf, 4), "5a5a5a5a");
    // Copies 3 of 4 bytes, so the last 5a shows that nothing is written past the length.
    R_memcpy(buf, a, 3);
    EXPECT_EQ(to_hex(buf, 4), "0180055a");
}
