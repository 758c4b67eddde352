// MD4, MD5 and SHA-1 against the published vectors, against themselves split into arbitrary
// updates, and against md5sum, sha1sum and openssl's MD4 over random files.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/md4.h"
#include "platform/md5.h"
#include "platform/sha1.h"
#include "tests/support/test_support.h"

using kxm_test::random_bytes;
using kxm_test::to_hex;

namespace {

// Each pair is a message and its digest in lowercase hex. The message is a std::string, so it
// carries its own length, and the digest is text that can be compared directly with what to_hex
// returns.
typedef std::vector<std::pair<std::string, std::string>> Vectors;

const std::string kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kEightyDigits =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// This adapter gives one algorithm the static names that one_shot, in_pieces and the typed tests
// call, so each check is written once for all three. Another algorithm needs the same members:
// Ctx, kSize, init, update, finish, digest, tool and vectors.
struct Md4 {
    typedef MD4_CTX Ctx;
    static constexpr size_t kSize = MD4_DIGEST_SIZE;
    static void init(Ctx* c) { md4_initialize(c); }
    static void update(Ctx* c, const u8* d, u32 n) { md4_update(c, d, n); }
    static void finish(Ctx* c, u8* out) { md4_finish(c, out); }
    static void digest(const u8* d, u32 n, u8* out) { md4_digest(d, n, out); }
    // OpenSSL 3 keeps MD4 in its legacy provider, and naming one provider stops the default one
    // from loading by itself, so both are named. With -r the hash comes first on the line, as
    // md5sum prints it, and the file test reads it from there.
    static const char* tool() { return "openssl dgst -md4 -provider legacy -provider default -r"; }
    static Vectors vectors() {  // RFC 1320, appendix A.5
        return {{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
                {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
                {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
                {"message digest", "d9130a8164549fe818874806e1c7014b"},
                {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
                {kAlphanumeric, "043f8582f241db351ce627e153e7f0e4"},
                {kEightyDigits, "e33b4ddc9c38f2199c3e7b164fcc0536"}};
    }
};

struct Md5 {
    typedef MD5_CTX Ctx;
    static constexpr size_t kSize = MD5_DIGEST_SIZE;
    static void init(Ctx* c) { md5_initialize(c); }
    static void update(Ctx* c, const u8* d, u32 n) { md5_update(c, d, n); }
    static void finish(Ctx* c, u8* out) { md5_finish(c, out); }
    static void digest(const u8* d, u32 n, u8* out) { md5_digest(d, n, out); }
    static const char* tool() { return "md5sum"; }
    static Vectors vectors() {  // RFC 1321, appendix A.5
        return {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                {"a", "0cc175b9c0f1b6a831c399e269772661"},
                {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                {kAlphanumeric, "d174ab98d277d9f5a5611c2c9f419d9f"},
                {kEightyDigits, "57edf4a22be3c955ac49da2e2107b67a"}};
    }
};

struct Sha1 {
    typedef SHA1_CTX Ctx;
    static constexpr size_t kSize = SHA1_DIGEST_SIZE;
    static void init(Ctx* c) { sha1_initialize(c); }
    static void update(Ctx* c, const u8* d, u32 n) { sha1_update(c, d, n); }
    static void finish(Ctx* c, u8* out) { sha1_finish(c, out); }
    static void digest(const u8* d, u32 n, u8* out) { sha1_digest(d, n, out); }
    static const char* tool() { return "sha1sum"; }
    // The 56-character message leaves no room in its 64-byte block for the padding byte and the
    // 8-byte length, so padding spills into a second block. A million bytes are exactly 15625
    // blocks, so there the padding fills a block of its own.
    static Vectors vectors() {  // FIPS 180 examples
        return {{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}};
    }
};

// The pointer borrows the string's storage. With a literal, as in bytes_of("abc"), the temporary
// string lives until the end of the full expression, which covers the call it is passed to but not
// a pointer kept for later.
const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

template <typename Algo>
std::string one_shot(const u8* data, size_t size) {
    u8 out[Algo::kSize];
    Algo::digest(data, static_cast<u32>(size), out);
    return to_hex(out, sizeof(out));
}

// The digest of data fed in pieces that end at the given cut positions (ascending).
template <typename Algo>
std::string in_pieces(const std::vector<u8>& data, const std::vector<size_t>& cuts) {
    typename Algo::Ctx ctx;
    Algo::init(&ctx);
    size_t start = 0;
    // For 10 bytes and cuts {3, 3, 7} the loop sends 3, 0 and 4 bytes. Were the cuts not
    // ascending, cut - start would wrap around to a huge length.
    for (size_t cut : cuts) {
        Algo::update(&ctx, data.data() + start, static_cast<u32>(cut - start));
        start = cut;
    }
    // The tail is sent even when it is empty. With no cuts it is the whole message in one update,
    // and with a last cut equal to the size it is an update of length zero.
    Algo::update(&ctx, data.data() + start, static_cast<u32>(data.size() - start));
    u8 out[Algo::kSize];
    Algo::finish(&ctx, out);
    return to_hex(out, sizeof(out));
}

// The fixture holds no state. It only gives the typed tests a class to be instantiated from, once
// for each type in Algorithms.
template <typename Algo>
class Digest : public ::testing::Test {};

typedef ::testing::Types<Md4, Md5, Sha1> Algorithms;
TYPED_TEST_SUITE(Digest, Algorithms);

}  // namespace

TYPED_TEST(Digest, PublishedVectorsOneShotAndIncremental) {
    for (const auto& [text, expected] : TypeParam::vectors()) {
        // The failure label is cut to 20 characters, so the million-byte message cannot flood the
        // output.
        const std::string shown = text.substr(0, 20);
        EXPECT_EQ(one_shot<TypeParam>(bytes_of(text), text.size()), expected) << shown;
        std::vector<u8> data(text.begin(), text.end());
        EXPECT_EQ(in_pieces<TypeParam>(data, {}), expected) << shown;
    }
}

TYPED_TEST(Digest, EverySplitPointOfTwoUpdatesAndByteByByteEqualOneShot) {
    // 200 bytes: splits before, inside and after the first and second block and the length field.
    const std::vector<u8> data = random_bytes(200, 7);
    const std::string expected = one_shot<TypeParam>(data.data(), data.size());
    // The cut runs from 0 to 200 inclusive, so the first and the last round each contain one empty
    // update.
    for (size_t cut = 0; cut <= data.size(); ++cut)
        ASSERT_EQ(in_pieces<TypeParam>(data, {cut}), expected) << "cut at " << cut;
    // Cuts 1 to 199 make 199 updates of one byte, and the tail in in_pieces supplies the 200th.
    std::vector<size_t> every_byte;
    for (size_t n = 1; n < data.size(); ++n) every_byte.push_back(n);
    EXPECT_EQ(in_pieces<TypeParam>(data, every_byte), expected);
}

TYPED_TEST(Digest, RandomSplitsOfRandomMessagesEqualOneShot) {
    // The fixed seed makes a failure repeat, and since the generator is local, each algorithm sees
    // the same sizes and cuts.
    std::mt19937 generator(11);
    for (int round = 0; round < 300; ++round) {
        const size_t size = generator() % 1500;
        const std::vector<u8> data = random_bytes(size, static_cast<u32>(round));
        std::vector<size_t> cuts;
        // Up to seven cuts are drawn. The modulus is size + 1 because a cut may lie at the very
        // end of the message.
        for (size_t n = generator() % 8; n > 0; --n) cuts.push_back(size == 0 ? 0 : generator() % (size + 1));
        std::sort(cuts.begin(), cuts.end());  // repeated cuts make empty updates
        ASSERT_EQ(in_pieces<TypeParam>(data, cuts), one_shot<TypeParam>(data.data(), size)) << "size " << size;
    }
}

TYPED_TEST(Digest, RandomFilesEqualTheSystemTool) {
    kxm_test::TempDir dir;
    // The small sizes surround the padding limits. 55 bytes plus the padding byte and the 8-byte
    // length fill one block of 64, while 56 bytes need a second; 119 and 120 repeat this one block
    // later.
    const size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 1000, 65543, (1u << 20) + 13};
    std::string command = std::string(TypeParam::tool());
    std::vector<std::string> ours;
    u32 seed = 100;
    for (size_t size : sizes) {
        const std::string path = dir.file("f" + std::to_string(size));
        const std::vector<u8> data = random_bytes(size, seed++);
        ASSERT_TRUE(kxm_test::write_file(path, data));
        // The file is read back from disk, so both sides hash the same stored bytes. The cuts are
        // in ascending order for every size; for size 1 both are 0.
        ours.push_back(in_pieces<TypeParam>(kxm_test::read_file_bytes(path), {size / 3, size / 2}));
        // All paths go into one command, so the tool runs once and its nth output line belongs to
        // ours[n].
        command += " " + path;
    }
    int status = 0;
    std::istringstream lines(kxm_test::run_command(command, &status));
    ASSERT_EQ(status, 0) << command;
    for (size_t n = 0; n < ours.size(); ++n) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "no line for size " << sizes[n];
        EXPECT_EQ(line.substr(0, line.find(' ')), ours[n]) << "size " << sizes[n];
    }
}

TEST(Md4, NullDataOrZeroLengthChangesNothing) {
    MD4_CTX ctx;
    md4_initialize(&ctx);
    md4_update(&ctx, bytes_of("abc"), 3);
    MD4_CTX before;
    // memcpy also copies any padding bytes in the struct, so the later memcmp compares like with
    // like.
    memcpy(&before, &ctx, sizeof(ctx));
    // A null pointer is ignored even with a length of 10. The three bytes already buffered would
    // reveal any change to the state.
    md4_update(&ctx, nullptr, 10);
    md4_update(&ctx, bytes_of("xyz"), 0);
    EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
    u8 out[MD4_DIGEST_SIZE];
    md4_finish(&ctx, out);
    EXPECT_EQ(to_hex(out, sizeof(out)), "a448017aaf21d8525fc10ae87aa6729d");
}

TEST(Md5AndSha1, FinishLeavesTheContextReadyForTheNextMessage) {
    MD5_CTX md5;
    SHA1_CTX sha1;
    md5_initialize(&md5);
    sha1_initialize(&sha1);
    // The 80-byte first message leaves one block processed and 16 bytes buffered, so a count,
    // buffer or state left over by finish would spoil the digest of "abc".
    const std::string first = kEightyDigits, second = "abc";
    md5_update(&md5, bytes_of(first), static_cast<u32>(first.size()));
    sha1_update(&sha1, bytes_of(first), static_cast<u32>(first.size()));
    // One buffer serves both algorithms, so it has the size of the longer digest, 20 bytes against
    // 16 for MD5. The first two results are overwritten without being compared.
    u8 out[SHA1_DIGEST_SIZE];
    md5_finish(&md5, out);
    sha1_finish(&sha1, out);
    md5_update(&md5, bytes_of(second), 3);
    sha1_update(&sha1, bytes_of(second), 3);
    md5_finish(&md5, out);
    EXPECT_EQ(to_hex(out, MD5_DIGEST_SIZE), "900150983cd24fb0d6963f7d28e17f72");
    sha1_finish(&sha1, out);
    EXPECT_EQ(to_hex(out, SHA1_DIGEST_SIZE), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Md5, EncodeAndDecodeAreLittleEndianWords) {
    const u32 words[2] = {0x04030201, 0xddccbbaa};
    u8 bytes[8];
    // The length counts bytes, not words, so 8 covers both. 0x04030201 is stored lowest byte
    // first, as 01 02 03 04.
    md5_encode(bytes, words, sizeof(bytes));
    EXPECT_EQ(to_hex(bytes, sizeof(bytes)), "01020304aabbccdd");
    u32 back[2] = {0, 0};
    md5_decode(back, bytes, sizeof(bytes));
    EXPECT_EQ(back[0], words[0]);
    EXPECT_EQ(back[1], words[1]);
}
