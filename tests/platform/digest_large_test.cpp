// test-labels: slow
// test-timeout: 600
// Digests of 4.5 GiB, where the 64-bit counts carry into their high words, against the system
// tools over the same number of zero bytes. The zeros are untouched anonymous pages, so the test
// needs address space but almost no memory.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "platform/md4.h"
#include "platform/md5.h"
#include "platform/sha1.h"
#include "tests/support/test_support.h"

namespace {

constexpr u64 kTotal = 0x120000000ull;  // 4.5 GiB
constexpr u32 kFirstUpdate = 0xE0000000u;  // over 2^29, so MD5's bit count shifts bits out of len
constexpr u32 kSecondUpdate = static_cast<u32>(kTotal - kFirstUpdate);

std::string tool_digest(const std::string& tool) {
    const std::string command = "head -c " + std::to_string(kTotal) + " /dev/zero | " + tool;
    const std::string out = kxm_test::run_command(command);
    return out.substr(0, out.find(' '));
}

}  // namespace

TEST(DigestLarge, MoreThanFourGibibytesEqualTheSystemTools) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "needs 3.5 GiB of address space";
    void* zeros = mmap(nullptr, kFirstUpdate, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const u8* data = static_cast<const u8*>(zeros);

    u8 out[SHA1_DIGEST_SIZE];
    SHA1_CTX sha1;
    sha1_initialize(&sha1);
    sha1_update(&sha1, data, kFirstUpdate);
    sha1_update(&sha1, data, kSecondUpdate);
    sha1_finish(&sha1, out);
    EXPECT_EQ(kxm_test::to_hex(out, SHA1_DIGEST_SIZE), tool_digest("sha1sum"));

    MD5_CTX md5;
    md5_initialize(&md5);
    md5_update(&md5, data, kFirstUpdate);
    md5_update(&md5, data, kSecondUpdate);
    md5_finish(&md5, out);
    EXPECT_EQ(kxm_test::to_hex(out, MD5_DIGEST_SIZE), tool_digest("md5sum"));

    MD4_CTX md4;
    md4_initialize(&md4);
    md4_update(&md4, data, kFirstUpdate);
    md4_update(&md4, data, kSecondUpdate);
    md4_finish(&md4, out);
    EXPECT_EQ(kxm_test::to_hex(out, MD4_DIGEST_SIZE),
              tool_digest("openssl dgst -md4 -provider legacy -provider default -r"));

    munmap(zeros, kFirstUpdate);
}
