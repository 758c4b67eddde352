// test-labels: slow integration
// test-timeout: 600
// ed2k links made at test time by rhash (Debian's rhash, an independent MD4/AICH implementation)
// over files at the part boundaries (1 byte, 9,728,000 and 9,728,001 bytes) and a sparse 5 GiB
// file, with names holding blanks, UTF-8 and GBK bytes: each parses to rhash's size, MD4 and AICH
// root, and the link built from the parsed fields parses back to the same name, size and hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "engine/emule/ed2k_link.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::run_command;
using kxm_test::to_hex;

std::string quoted(const std::string& path) {
    std::string out = "'";
    for (char ch : path) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Ed2kLinkRhash, LinksOfRhashParseToItsDigests) {
    ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
    int status = 0;
    run_command("rhash --version", &status);
    ASSERT_EQ(status, 0) << "rhash is installed by scripts/install-deps";
    kxm_test::TempDir dir;
    struct Row {
        std::string name;
        u64 size;
        bool sparse;
    };
    const Row rows[] = {
        {"one byte.bin", 1, false},
        {"\xE4\xB8\xAD\xE6\x96\x87 part.bin", 9728000, false},      // UTF-8
        {"g\xD6\xD0\xCE\xC4 b.bin", 9728001, false},                 // GBK
        {"sparse five.bin", 5ull * 1024 * 1024 * 1024, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.name);
        if (row.sparse) {
            ASSERT_TRUE(kxm_test::write_file(path, std::string()));
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(row.size)), 0);
        } else {
            ASSERT_TRUE(kxm_test::write_file(path, kxm_test::random_bytes(row.size, static_cast<u32>(row.size))));
        }
        std::string link = first_line(run_command("rhash --ed2k-link " + quoted(path), &status));
        ASSERT_EQ(status, 0);
        std::istringstream digests(run_command("rhash --printf '%s %x{ed2k} %x{aich}\\n' " + quoted(path), &status));
        u64 size = 0;
        std::string md4, aich;
        digests >> size >> md4 >> aich;
        ASSERT_EQ(size, row.size);

        ED2K_LINK parsed = {};
        ASSERT_EQ(emule_extract_ed2k_link(link.data(), &parsed), SUCCESS) << link;
        EXPECT_EQ(parsed.file_size, size);
        EXPECT_EQ(to_hex(parsed.file_hash, ED2K_FILE_HASH_SIZE), md4);
        EXPECT_EQ(to_hex(parsed.aich_root, ED2K_AICH_ROOT_SIZE), aich);
        EXPECT_EQ(parsed.part_hashes, nullptr);
        EXPECT_EQ(list_size(&parsed.sources), 0u);

        char built[2048];
        u32 length = sizeof built;
        ASSERT_EQ(emule_create_ed2k_link(built, &length, parsed.name, parsed.file_size, parsed.file_hash), SUCCESS);
        ED2K_LINK again = {};
        ASSERT_EQ(emule_extract_ed2k_link(built, &again), SUCCESS) << built;
        EXPECT_STREQ(again.name, parsed.name);
        EXPECT_EQ(again.file_size, parsed.file_size);
        EXPECT_EQ(memcmp(again.file_hash, parsed.file_hash, ED2K_FILE_HASH_SIZE), 0);
        emule_release_ed2k_link(&parsed);
        emule_release_ed2k_link(&again);
        unlink(path.c_str());
    }
}

}  // namespace
