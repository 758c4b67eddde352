// Duplicate keys and file-name keys (checked against a python3 oracle, since they are stored in the
// rows and must come out the same on every build), and the six key maps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "manager/core/task_key.h"
#include "manager/core/task_list_errors.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace {

// Checks the keys that decide when two tasks are the same one, and the maps that hold those keys.
// URL keys come through url_key, which edits a private copy of the link, and the expected numbers
// come from small Python versions of the two checksums, run by oracle. The request tests then
// build a key by task type and compare it with the decoded id text or with the file-name key. The
// KeyMaps tests share global maps, so the fixture sets them up before and clears them after each
// test, once the platform layer has started.
struct UrlKey {
    int result = -1;
    std::string url;  // as edited
    std::vector<u8> key;
};

// Works on a copy because the call folds escapes in the buffer it is given and writes the shorter
// length back through len. Cutting the copy to that length drops the stale tail: a 24-byte link
// with two escaped bars comes back as 20 bytes.
UrlKey url_key(const std::string& url) {
    UrlKey k;
    std::string buffer = url;
    u32 len = static_cast<u32>(buffer.size());
    u8 key[DT_EIGENVALUE_SIZE] = {};
    k.result = dt_get_url_eigenvalue(buffer.data(), &len, key);
    k.url = buffer.substr(0, len);
    k.key.assign(key, key + DT_EIGENVALUE_SIZE);
    return k;
}

// Python integers do not wrap, so elf masks to 32 bits after each shift. The top four bits are
// then folded into bits 4 to 7 and cleared, which keeps the hash below 2^28. x25 starts from all
// ones, shifts right and inverts at the end, giving a 16-bit value.
const char kOracle[] = R"(
import struct, sys
def elf(data):
    h = 0
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h & 0x7FFFFFFF
def x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF
)";

std::string oracle(const std::string& expression) {
    // The expression must be one Python value, since it is pasted inside print(). The newline that
    // print adds is stripped below so that the text compares equal to a plain string.
    std::string out = kxm_test::run_python3(std::string(kOracle) + "print(" + expression + ")\n");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The last pair has equal length and equal byte sum, so only the ELF hash can tell the links
// apart: "ab" alone hashes to 0x672 and "ba" to 0x681.
TEST(UrlKey, WhatMakesTwoLinksOneTask) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* why;
    } cases[] = {
        {"http://127.0.0.1/a%7Cb", "http://127.0.0.1/a|b", true, "escaped bar"},
        {"ed2k://%7Cfile%7Ca.iso%7C100%7C0123456789ABCDEF0123456789ABCDEF%7C/",
         "ed2k://|file|a.iso|100|0123456789ABCDEF0123456789ABCDEF|/", true, "ed2k link with every bar escaped"},
        {"http://127.0.0.1/a%7cb", "http://127.0.0.1/a|b", false, "only the upper-case escape is folded"},
        {"http://127.0.0.1/a", "http://127.0.0.1/b", false, "another file"},
        {"http://127.0.0.1/ab", "http://127.0.0.1/ba", false, "same bytes, other order"},
    };
    for (const auto& c : cases) {
        UrlKey a = url_key(c.a), b = url_key(c.b);
        ASSERT_EQ(a.result, SUCCESS) << c.a;
        ASSERT_EQ(b.result, SUCCESS) << c.b;
        EXPECT_EQ(a.key == b.key, c.same) << c.why;
    }
    UrlKey edited = url_key("http://127.0.0.1/%7C%7Cx");
    EXPECT_EQ(edited.url, "http://127.0.0.1/||x") << "the request's URL is changed in place";
}

TEST(UrlKey, WhichLinksHaveAKey) {
    struct Case {
        const char* url;
        int result;
        const char* why;
    } cases[] = {
        {"http://127.0.0.1/a", SUCCESS, ""},
        {"HTTPS://127.0.0.1/a", SUCCESS, "upper-case scheme"},
        {"ftp://127.0.0.1/a", SUCCESS, ""},
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", SUCCESS, "taken as it is"},
        {"QUILLON://aGVsbG8=", SUCCESS, "taken as it is"},
        {"ed2k://x", DT_ERR_BAD_URL, "8 bytes"},
        {"ed2k://%7C", DT_ERR_BAD_URL, "8 bytes once the bar is folded"},
        {"Http://127.0.0.1/a", DT_ERR_BAD_URL, "mixed-case scheme"},
        {"gopher://127.0.0.1/a", DT_ERR_BAD_URL, "unknown scheme"},
        {"http://127.0.0.1:99999/a", DT_ERR_BAD_URL, "does not parse"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_key(c.url).result, c.result) << c.url << " " << c.why;
    // A plausible length does not help a null URL; the call must refuse it by the pointer.
    u32 len = 20;
    EXPECT_EQ(dt_get_url_eigenvalue(nullptr, &len, nullptr), DT_ERR_BAD_URL);
}

// Length, ELF hash and byte sum, little-endian, then zeros; bytes above 0x7F count unsigned.
TEST(UrlKey, LayoutMatchesTheOracle) {
    const std::string url = "http://127.0.0.1/\xC3\xA9t\xC3\xA9.mkv";
    UrlKey k = url_key(url);
    ASSERT_EQ(k.result, SUCCESS);
    std::string hex_bytes;
    // Escaping each byte keeps non-ASCII text out of the Python source and makes len count bytes,
    // not characters. The loop variable is unsigned so that 0xC3 is passed on as 195.
    for (unsigned char c : url) hex_bytes += "\\x" + kxm_test::to_hex(&c, 1);
    // Three 4-byte numbers and eight zero bytes make up the 20 bytes of a key.
    std::string want = oracle("(struct.pack('<III', len(b'" + hex_bytes + "'), elf(b'" + hex_bytes + "'), sum(b'" +
                              hex_bytes + "')) + bytes(8)).hex()");
    EXPECT_EQ(kxm_test::to_hex(k.key), want);
}

TEST(FileNameKey, MatchesTheOracleAndIgnoresAMissingSlash) {
    u32 key = 0;
    ASSERT_EQ(dt_generate_file_name_eigenvalue("/mnt/C:/QDDOWNLOAD/", 19, "movie.mkv", 9, &key), SUCCESS);
    // The low 16 bits are the x25 of folder plus name, and the high 16 bits are the low half of
    // the ELF hash of the name alone. The same name in another folder therefore differs only in
    // the low half.
    EXPECT_EQ(std::to_string(key),
              oracle("x25(b'/mnt/C:/QDDOWNLOAD/movie.mkv') | ((elf(b'movie.mkv') << 16) & 0xFFFFFFFF)"));
    // The length of 18 leaves out the final slash, yet the key must equal the one above, so the
    // slash has to be counted into the checksum either way.
    u32 without_slash = 0;
    ASSERT_EQ(dt_generate_file_name_eigenvalue("/mnt/C:/QDDOWNLOAD", 18, "movie.mkv", 9, &without_slash), SUCCESS);
    EXPECT_EQ(without_slash, key);
    u32 other_dir = 0;
    ASSERT_EQ(dt_generate_file_name_eigenvalue("/mnt/D:/QDDOWNLOAD/", 19, "movie.mkv", 9, &other_dir), SUCCESS);
    EXPECT_NE(other_dir, key);
    // An empty name is an error even when the folder is good.
    EXPECT_EQ(dt_generate_file_name_eigenvalue("/mnt/", 5, "", 0, &key), DT_ERR_BAD_FILE_NAME);
}

TEST(RequestKey, ByType) {
    kxm_test::TempDir dir;
    kxm_test::write_file(dir.file("done.iso"), "x");
    // The request gets the folder without its slash while the expected key below is made with one,
    // so the file case also covers the joining of the two.
    const std::string folder = dir.path();  // without its final '/'
    const char kCid[] = "00112233445566778899AABBCCDDEEFF00112233";
    struct Case {
        u32 type;
        const char* tcid;
        const char* gcid;
        const char* file;
        int result;
        const char* why;
    } cases[] = {
        {DT_TASK_TYPE_TCID, kCid, nullptr, nullptr, SUCCESS, "tcid text"},
        {DT_TASK_TYPE_LUMORA, nullptr, kCid, nullptr, SUCCESS, "GCID text"},
        {DT_TASK_TYPE_TCID, "00112233", nullptr, nullptr, DT_ERR_NO_KEY, "short tcid"},
        {DT_TASK_TYPE_LUMORA, kCid, "zz112233445566778899AABBCCDDEEFF00112233", nullptr, DT_ERR_NO_KEY, "bad GCID"},
        {DT_TASK_TYPE_FILE, nullptr, nullptr, "done.iso", SUCCESS, "an existing file"},
        {DT_TASK_TYPE_FILE, nullptr, nullptr, "missing.iso", DT_ERR_LOCAL_FILE_MISSING, "no such file"},
        {DT_TASK_TYPE_BT, nullptr, nullptr, nullptr, DT_ERR_WRONG_TYPE, "made by the torrent reader"},
        {DT_TASK_TYPE_BT_MAGNET, nullptr, nullptr, nullptr, DT_ERR_WRONG_TYPE, "made from the link"},
        {9, nullptr, nullptr, nullptr, DT_ERR_WRONG_TYPE, "no such type"},
    };
    for (const auto& c : cases) {
        DT_CREATE_PARAM request{};
        request.type = c.type;
        request.tcid = c.tcid;
        request.gcid = c.gcid;
        request.dir = folder.c_str();
        request.dir_len = static_cast<u32>(folder.size());
        request.file_name = c.file;
        request.file_name_len = c.file != nullptr ? static_cast<u32>(strlen(c.file)) : 0;
        u8 key[DT_EIGENVALUE_SIZE] = {};
        ASSERT_EQ(dt_generate_eigenvalue(&request, key), c.result) << c.why;
        // Only a successful call has a key worth comparing.
        if (c.result != SUCCESS) continue;
        std::vector<u8> got(key, key + DT_EIGENVALUE_SIZE);
        if (c.type == DT_TASK_TYPE_FILE) {
            u32 name_key = 0;
            std::string with_slash = folder + "/";
            dt_generate_file_name_eigenvalue(with_slash.c_str(), static_cast<u32>(with_slash.size()), "done.iso", 8,
                                             &name_key);
            std::vector<u8> want(DT_EIGENVALUE_SIZE, 0);
            // A file task's key is the 32-bit name key, lowest byte first, with the other 16 bytes
            // zero: 0x12345678 would be stored as 78 56 34 12.
            for (int i = 0; i < 4; ++i) want[i] = static_cast<u8>(name_key >> (8 * i));
            EXPECT_EQ(got, want);
        } else {
            // The id text is decoded from 40 hex digits to 20 bytes, so its upper-case letters
            // come back in lower case.
            EXPECT_EQ(kxm_test::to_hex(got), "00112233445566778899aabbccddeeff00112233");
        }
    }
}

class KeyMaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override { dt_init_task_key_maps(); }
    void TearDown() override {
        dt_uninit_task_key_maps();
        // The hooks point at a test's own function, so they are cleared before the next test can
        // look up a task.
        dt_set_task_hooks(nullptr);
    }
};

TEST_F(KeyMaps, TypesShareMapsAsTheirFamiliesDo) {
    // Static, because the hook lambda captures nothing and could not name a local variable
    // otherwise.
    static DT_TASK found{};
    DT_TASK_HOOKS hooks{};
    hooks.find_task = [](u32 id) { return id == 7 ? &found : nullptr; };
    dt_set_task_hooks(&hooks);

    u8 key[DT_EIGENVALUE_SIZE] = {1, 2, 3};
    // A second array with equal contents shows that keys match by their bytes and not by address.
    u8 same_bytes[DT_EIGENVALUE_SIZE] = {1, 2, 3};
    ASSERT_EQ(dt_add_task_eigenvalue(DT_TASK_TYPE_URL, key, 7), SUCCESS);
    DT_TASK* task = nullptr;
    EXPECT_EQ(dt_is_task_exist(DT_TASK_TYPE_EMULE, same_bytes, &task), 1) << "URL and EMULE share one map";
    EXPECT_EQ(task, &found);
    // The key alone decides: a different task id does not make it a new entry.
    EXPECT_EQ(dt_add_task_eigenvalue(DT_TASK_TYPE_EMULE, same_bytes, 8), ERR_ELEMENT_EXISTS);
    for (u32 type : {DT_TASK_TYPE_TCID, DT_TASK_TYPE_LUMORA, DT_TASK_TYPE_FILE, DT_TASK_TYPE_BT}) {
        EXPECT_EQ(dt_is_task_exist(type, same_bytes, &task), 0) << type;
        // The lookup above left task pointing at found, so this also checks that a miss clears the
        // output.
        EXPECT_EQ(task, nullptr);
    }
    ASSERT_EQ(dt_add_task_eigenvalue(DT_TASK_TYPE_BT_MAGNET, key, 9), SUCCESS);
    // The hook knows no task 9, yet the key still counts as present.
    EXPECT_EQ(dt_is_bt_task_exist(key, nullptr), 1) << "BT and magnet share one map";
    EXPECT_EQ(dt_add_task_eigenvalue(9, key, 1), SUCCESS) << "no map for the type: nothing happens";
    EXPECT_EQ(dt_is_task_exist(9, key, nullptr), 0);

    // The key was added as URL and is removed as EMULE, which works because both reach the same
    // map.
    EXPECT_EQ(dt_remove_task_eigenvalue(DT_TASK_TYPE_EMULE, same_bytes), SUCCESS);
    EXPECT_EQ(dt_is_url_task_exist(key, nullptr), 0);
    EXPECT_EQ(dt_remove_url_task_eigenvalue(key), SUCCESS) << "removing an absent key is fine";
}

// Keys anywhere in the 32-bit range and keys with bytes above 0x7F are all found, and the
// comparators order them as unsigned numbers and bytes.
TEST_F(KeyMaps, EveryKeyIsFoundAcrossTheWholeRange) {
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 random(5);
    std::vector<u32> names = {1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
    // Setting the lowest bit keeps out 0, which is refused as a key, and 2, which is looked up
    // below as an absent one.
    for (int i = 0; i < 300; ++i) names.push_back(static_cast<u32>(random()) | 1);
    std::vector<std::vector<u8>> keys;
    for (int i = 0; i < 300; ++i) {
        std::vector<u8> key(DT_EIGENVALUE_SIZE);
        for (u8& b : key) b = static_cast<u8>(random());
        keys.push_back(key);
    }
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(dt_add_file_name_eigenvalue(names[i], static_cast<u32>(i)), SUCCESS);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(dt_add_tcid_task_eigenvalue(keys[i].data(), static_cast<u32>(i)), SUCCESS);
    }
    for (u32 name : names) EXPECT_EQ(dt_is_file_exist(name), 1) << std::hex << name;
    for (const auto& key : keys) EXPECT_EQ(dt_is_tcid_task_exist(key.data(), nullptr), 1);
    EXPECT_EQ(dt_is_file_exist(2), 0);
    EXPECT_EQ(dt_add_file_name_eigenvalue(0x80000000, 1), ERR_ELEMENT_EXISTS);
    EXPECT_EQ(dt_add_file_name_eigenvalue(0, 1), ERR_INVALID_ARGUMENT) << "0 is no key";

    // Removing every other entry checks that the remaining ones can still be found after the map
    // has changed around them.
    for (size_t i = 0; i < names.size(); i += 2) ASSERT_EQ(dt_remove_file_name_eigenvalue(names[i]), SUCCESS);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(dt_is_file_exist(names[i]), i % 2 == 0 ? 0 : 1);

    // Numbers more than 2^31 apart, where a difference changes its sign.
    struct Pair {
        // With 32-bit wrapping, 1 minus 0xFFFFFFFF is 2, so a comparator that returned the
        // difference would put 1 after the largest number.
        u32 a, b;
        int sign;
    } pairs[] = {{1, 0xFFFFFFFF, -1}, {0xFFFFFFFF, 1, 1}, {0, 0x80000001, -1}, {0x80000000, 0x7FFFFFFF, 1}, {5, 5, 0}};
    // Comparators promise only the sign of their result, so it is reduced to -1, 0 or 1 before
    // comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& p : pairs) {
        // These comparators take the number itself in the pointer, not an address. Going through
        // uintptr_t widens it without sign extension.
        void* a = reinterpret_cast<void*>(static_cast<uintptr_t>(p.a));
        void* b = reinterpret_cast<void*>(static_cast<uintptr_t>(p.b));
        EXPECT_EQ(sign(dt_file_name_eigenvalue_comp(a, b)), p.sign) << std::hex << p.a << " " << p.b;
        EXPECT_EQ(sign(dt_id_comp(a, b)), p.sign) << std::hex << p.a << " " << p.b;
    }

    u8 low[DT_EIGENVALUE_SIZE] = {0x01};
    // As a signed byte 0xFF would be -1 and sort before 0x01. A null key sorts before a real one,
    // and two nulls are equal.
    u8 high[DT_EIGENVALUE_SIZE] = {0xFF};
    EXPECT_LT(dt_eigenvalue_comp(low, high), 0);
    EXPECT_LT(dt_eigenvalue_comp(nullptr, low), 0);
    EXPECT_GT(dt_eigenvalue_comp(low, nullptr), 0);
    EXPECT_EQ(dt_eigenvalue_comp(nullptr, nullptr), 0);
}

}  // namespace
