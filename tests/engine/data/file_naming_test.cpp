// Names from links, known extensions, magnet parsing, collision counters and the final rename in a
// temporary folder.
#include "engine/data/file_naming.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/base_encoding.h"
#include "platform/file.h"
#include "platform/string_util.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;

// Forty hex digits for the 20 bytes of a hash. They are uppercase, and a magnet without dn must
// return them in that same case.
const char HEX_HASH[] = "0123456789ABCDEF0123456789ABCDEF01234567";
// Thirty-two characters of five bits each also make 20 bytes; they decode to the letters a to t.
const char B32_HASH[] = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";

// The name a link gives, or "<null>".
std::string name_of(const std::string& link, u32 out_size = 1024) {
    // The buffer starts full of 'x', so a name written without its terminator would show up as
    // extra letters.
    std::vector<char> out(out_size, 'x');
    const char* name = kx_get_file_name_from_url(link.c_str(), static_cast<u32>(link.size()), out.data(), out_size);
    // The name is copied into a string before the buffer it may point into goes away.
    return name == nullptr ? "<null>" : std::string(name);
}

// Builds a link by putting two bytes before and two after the URL and encoding the whole as
// base64. The parser has to take these four bytes off again.
std::string quillon(const std::string& url) {
    std::string wrapped = "AA" + url + "ZZ";
    // Room for the encoded text, rounded up, with a few bytes to spare for the terminator. The 35
    // wrapped bytes of the setup.exe link get 57 bytes, of which 48 characters and the terminator
    // are used.
    std::vector<char> text(4 * (wrapped.size() + 2) / 3 + 8, 0);
    yb_base64_encode(reinterpret_cast<const u8*>(wrapped.data()), static_cast<int>(wrapped.size()), text.data());
    return "quillon://" + std::string(text.data());
}

// The UTF-8 row and the GBK row spell the same two characters and must give the same name. "QUI="
// decodes to two bytes, fewer than the four of the wrapping, so it must be refused before anything
// is stripped.
TEST(FileNaming, LinkToName) {
    struct Case {
        std::string link;
        std::string name;
        const char* why;
    };
    const Case cases[] = {
        {"http://example.com/dir/file.zip", "file.zip", "plain URL"},
        {"HTTP://example.com/dir/file.zip?x=1", "file.zip", "the query is not part of the name"},
        {"ftp://example.com/pub/disk.iso", "disk.iso", "FTP URL"},
        {"http://example.com/a%20b.mp4", "a b.mp4", "percent-encoded ASCII"},
        {"http://example.com/%E4%BD%A0%E5%A5%BD.txt", "\xE4\xBD\xA0\xE5\xA5\xBD.txt", "percent-encoded UTF-8"},
        {"http://example.com/%C4%E3%BA%C3.txt", "\xE4\xBD\xA0\xE5\xA5\xBD.txt", "percent-encoded GBK becomes UTF-8"},
        {"magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=Some%20Movie.mkv&tr=udp://t", "Some Movie.mkv",
         "magnet name"},
        {"magnet:?xt=urn:btih:" + std::string(HEX_HASH), HEX_HASH, "magnet without dn: the hex hash"},
        {"magnet:?xt=urn:btih:" + std::string(B32_HASH), B32_HASH, "magnet without dn: the base32 hash"},
        {"magnet:?xt=urn:sha1:abc&dn=x.avi", "<null>", "magnet without btih"},
        {"magnet:?xt=urn:btih:SHORT&dn=x.avi", "<null>", "hash too short"},
        {"ed2k://|file|name.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/", "name.avi", "ed2k link"},
        {"ed2k://%7Cfile%7Cname.avi%7C734003200%7C0123456789ABCDEF0123456789ABCDEF%7C/", "name.avi",
         "ed2k link with escaped bars"},
        {"ed2k://|file|%C4%E3%BA%C3.rmvb|1|0123456789ABCDEF0123456789ABCDEF|/", "\xE4\xBD\xA0\xE5\xA5\xBD.rmvb",
         "ed2k GBK name"},
        {"ed2k://|file||1|0123456789ABCDEF0123456789ABCDEF|/", "<null>", "ed2k empty name"},
        {"ed2k://|server|1.2.3.4|4661|/", "<null>", "ed2k server link names no file"},
        {quillon("http://example.com/dl/setup.exe"), "setup.exe", "quillon link wraps a URL"},
        {"quillon://QUI=", "<null>", "quillon link shorter than its wrapping"},
        {"http://a", "<null>", "link of 8 characters"},
        {"not a link at all", "<null>", "nothing that parses"},
    };
    for (const Case& c : cases) EXPECT_EQ(name_of(c.link), c.name) << c.why << ": " << c.link;
    // The minimum applies to the buffer and not to the name: "file.zip" would easily fit in 1023
    // bytes and is still refused.
    EXPECT_EQ(name_of("http://example.com/file.zip", 1023), "<null>") << "out buffer below 1024";
    // A null link must be turned away whatever length comes with it.
    EXPECT_EQ(kx_get_file_name_from_url(nullptr, 20, nullptr, 1024), nullptr);
}

// Each kind of link brings its own separators, dots and control bytes, both plain and
// percent-encoded. The encoded ones matter because a check made before decoding would not see
// them.
TEST(FileNaming, HostileNamesStayInsideTheFolder) {
    TempDir dir;
    const std::string links[] = {
        "http://example.com/..%2F..%2Fx",
        "http://example.com/a%2Fb",
        "http://example.com/%2E%2E",
        "http://example.com/a%5Cb.zip",
        "http://example.com/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
        "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=..%2F..%2Fx",
        "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=..",
        "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=...",
        "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=a%0D%0Ab%09.txt",
        "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=a\\b",
        "ed2k://|file|../../x|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|..|1|0123456789ABCDEF0123456789ABCDEF|/",
        "ed2k://|file|%2E%2E%2F%2E%2E%2Fx|1|0123456789ABCDEF0123456789ABCDEF|/",
        quillon("http://example.com/..%2F..%2Fx"),
    };
    int named = 0;
    for (const std::string& link : links) {
        std::string name = name_of(link);
        // A dropped name is skipped here and noticed by the count after the loop.
        if (name == "<null>") continue;
        named++;
        // Two separate demands: the text must be valid as a file name, and the path built from it
        // must stay inside the folder.
        EXPECT_EQ(yb_is_file_name_valid(name.c_str()), 1) << link << " gave " << name;
        std::string path = dir.path() + "/" + name;
        EXPECT_EQ(yb_path_is_inside(dir.path().c_str(), path.c_str(), nullptr, 0), 1) << link << " gave " << name;
    }
    // The number of links in the table; adding a row means raising it.
    EXPECT_EQ(named, 14) << "hostile names are repaired, not dropped";
}

// A long name is cut to what a decided name may be (its ".qd.cfg" entry still fits 255 bytes):
// between characters, its extension kept, whatever the out buffer holds.
TEST(FileNaming, LongNamesAreCutToADecidedNamesLength) {
    const std::string ascii = "http://example.com/" + std::string(1990, 'a') + ".zip";
    // The larger buffer must not give a longer name, because the bound comes from the folder entry
    // and not from the caller's space.
    for (u32 out_size : {1024u, 2048u}) {
        const std::string name = name_of(ascii, out_size);
        EXPECT_EQ(name.size(), static_cast<size_t>(FILE_NAMING_MAX_NAME_BYTES)) << out_size;
        EXPECT_EQ(name.substr(name.size() - 8), "aaaa.zip");
    }

    // Three-byte characters: no character is cut, the extension stays.
    std::string cjk;
    for (int i = 0; i < 600; i++) cjk += "\xE4\xBD\xA0";
    const std::string link = "ed2k://|file|" + cjk + ".avi|1|0123456789ABCDEF0123456789ABCDEF|/";
    std::string name = name_of(link);
    // The extension takes 4 bytes and 81 characters take 243, together 247. An 82nd character
    // would make 250, over the bound of 248.
    EXPECT_EQ(name.size(), 4u + 81u * 3u);
    EXPECT_EQ(name.substr(name.size() - 7), "\xE4\xBD\xA0.avi");
    // The length in whole characters equals the length in bytes only if the name does not end
    // inside a character.
    EXPECT_EQ(yb_get_sub_utf8_str_len(name.c_str(), static_cast<u32>(name.size())), name.size()) << "no cut character";

    // An extension longer than half the bound goes with the rest; a name that fits is left alone.
    name = name_of("http://example.com/a." + std::string(300, 'x'));
    // Here the dot is treated like any other byte: "a." and as many x as fill the bound, with no
    // attempt to save the 301-byte extension.
    EXPECT_EQ(name, "a." + std::string(FILE_NAMING_MAX_NAME_BYTES - 2, 'x'));
    // Exactly as long as the bound allows, so this catches a limit that is off by one.
    const std::string fits = std::string(FILE_NAMING_MAX_NAME_BYTES - 4, 'b') + ".mkv";
    EXPECT_EQ(name_of("http://example.com/" + fits), fits);
}

// Bytes that are no UTF-8 stay in the name with everything around them: the converted text is
// used whole when it fits, and a long one is shortened between characters, its end kept.
TEST(FileNaming, NamesWithBytesThatAreNoUtf8KeepTheirExtension) {
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=";
    // One expected name is written as two literals, "a\xFF" and "b.avi". In a single literal the b
    // would be read as a further hex digit of the escape.
    struct Case {
        std::string link;
        std::string name;
    } cases[] = {
        {"http://example.com/movie%FF.mkv", "movie\xFF.mkv"},
        {"http://example.com/%FFx.iso", "\xFFx.iso"},
        {"http://example.com/a%C3.zip", "a\xC3.zip"},  // a lead byte without its continuation
        {"ed2k://|file|a%FFb.avi|1|0123456789ABCDEF0123456789ABCDEF|/", "a\xFF" "b.avi"},
        {magnet + "%FF%FE%80.zip", "\xFF\xFE\x80.zip"},
        {magnet + "%D6", "\xD6"},
        {magnet + "%D6%D0.mkv", "\xE4\xB8\xAD.mkv"},  // GBK still becomes UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(name_of(c.link), c.name) << c.link;

    // 1800 bytes with a stray 0xFF: shortened to a decided name's length, extension kept.
    std::string stem = std::string(900, 'a') + "%FF" + std::string(900, 'b');
    std::string name = name_of("http://example.com/" + stem + ".mkv");
    EXPECT_LE(name.size(), static_cast<size_t>(FILE_NAMING_MAX_NAME_BYTES));
    // The lower bound catches a conversion that gives up early and leaves only a short remnant of
    // the name.
    EXPECT_GT(name.size(), 200u);
    EXPECT_EQ(name.substr(name.size() - 5), "b.mkv");
}

// kx_parse_magnet_url gives a name that can be used, or an error.
TEST(FileNaming, MagnetNameIsNeverEmpty) {
    const std::string head = "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&dn=";
    // Values that leave little or nothing after decoding. "%00" becomes a zero byte, which would
    // end the name at once, and "&tr=x" makes dn empty with another parameter behind it.
    for (const char* dn : {"%FF%FE%80.zip", "%D6", "%FF", "", "%00", "&tr=x"}) {
        u8 hash[20];
        char name[1024];
        const std::string link = head + dn;
        int ret = kx_parse_magnet_url(link.c_str(), hash, name, nullptr);
        // An error is a valid outcome for these links. Only a reported success has to come with a
        // usable name.
        if (ret != 0) continue;
        EXPECT_GT(strlen(name), 0u) << dn;
        // The empty name has already been reported by the check above, so the second check is left
        // out for it.
        if (strlen(name) > 0) {
            EXPECT_EQ(yb_is_file_name_valid(name), 1) << dn;
        }
    }
}

// The limit counts bytes without the terminator: "abcdef.mkv" has 10 and passes a limit of 10
// unchanged. The extension is reserved first and the stem gets the rest. For "xy", one three-byte
// character and ".zip" into 8, the stem has 4 bytes left, and since 2 + 3 is too many only "xy"
// stays.
TEST(FileNaming, ShortenKeepingTheExtension) {
    const std::string cjk = "\xE4\xBD\xA0";  // three bytes
    struct Case {
        std::string name;
        u32 max;
        std::string shortened;
    } cases[] = {
        {"abcdef.mkv", 10, "abcdef.mkv"},
        {"abcdefg.mkv", 10, "abcdef.mkv"},
        {cjk + cjk + cjk + ".mkv", 12, cjk + cjk + ".mkv"},      // 9 + 4 bytes into 12: no cut character
        {cjk + cjk + cjk + ".mkv", 11, cjk + cjk + ".mkv"},
        {cjk + cjk + cjk + ".mkv", 9, cjk + ".mkv"},
        {"ab\xFF\xFE" "cd.iso", 8, "ab\xFF\xFE.iso"},           // stray bytes count one each
        {"abcdefghij", 4, "abcd"},                                // no extension
        {"a.verylongextension", 8, "a.verylo"},                   // the extension would leave no stem
        {".hiddenfile", 4, ".hid"},                               // a leading dot is no extension
        {"xy" + cjk + ".zip", 8, "xy.zip"},
    };
    for (const Case& c : cases) {
        // The function shortens in place, so it needs a writable copy of the name with its own
        // terminator.
        std::vector<char> buffer(c.name.begin(), c.name.end());
        buffer.push_back('\0');
        file_naming_shorten_keeping_extension(buffer.data(), c.max);
        EXPECT_EQ(std::string(buffer.data()), c.shortened) << c.name << " into " << c.max;
    }
}

TEST(FileNaming, MagnetParse) {
    u8 hash[20];
    char name[1024];
    // Starts at a value the link does not contain, so a size that was never written would be
    // noticed.
    u64 size = 7;
    std::string hex_link = "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&xl=123456789012&dn=x.iso";
    ASSERT_EQ(kx_parse_magnet_url(hex_link.c_str(), hash, name, &size), 0);
    // The hash comes back as 20 raw bytes, so the case of the link's digits is gone and the text
    // to compare is lowercase.
    EXPECT_EQ(kxm_test::to_hex(hash, 20), "0123456789abcdef0123456789abcdef01234567");
    // Larger than 32 bits can hold, so a size cut to 32 bits on the way would fail here.
    EXPECT_EQ(size, 123456789012ull);
    EXPECT_STREQ(name, "x.iso");

    std::string b32_link = "magnet:?xt=urn:btih:" + std::string(B32_HASH);
    // A null size pointer is allowed when the caller does not want the length.
    ASSERT_EQ(kx_parse_magnet_url(b32_link.c_str(), hash, name, nullptr), 0);
    EXPECT_EQ(kxm_test::to_hex(hash, 20), "6162636465666768696a6b6c6d6e6f7071727374") << "base32 of a..t";

    // Forty hex zeros are no hash: the first 32 characters are read as base32, where '0' is no digit.
    std::string zero_link = "magnet:?xt=urn:btih:" + std::string(40, '0');
    // The code differs from the two lines that follow: here a hash of sufficient length is present
    // but cannot be decoded, while there it is absent or too short.
    EXPECT_EQ(kx_parse_magnet_url(zero_link.c_str(), hash, name, nullptr), -1);
    EXPECT_EQ(kx_parse_magnet_url("magnet:?dn=x", hash, name, nullptr), FILE_NAMING_ERR_NO_MAGNET_HASH);
    EXPECT_EQ(kx_parse_magnet_url("magnet:?xt=urn:btih:ABC", hash, name, nullptr), FILE_NAMING_ERR_NO_MAGNET_HASH);
    // A letter inside the xl number makes the whole link fail, although its hash is good.
    std::string bad_size = "magnet:?xt=urn:btih:" + std::string(HEX_HASH) + "&xl=12x4";
    EXPECT_NE(kx_parse_magnet_url(bad_size.c_str(), hash, name, &size), 0);
}

TEST(FileNaming, Replace7cAndSuffixes) {
    // The replacement works in the array itself and takes both cases of the c. The last "%7" is
    // incomplete and must stay, without a read past the terminator.
    char text[] = "ed2k://%7Cfile%7cname%7C|x%7";
    kx_replace_7c(text);
    EXPECT_STREQ(text, "ed2k://|file|name||x%7");

    struct Case {
        const char* name;
        int excellent;
    };
    // Only the last extension decides, without regard to case: "a.tar.gz" counts through ".gz",
    // while "a.mkv.part" fails on ".part". A name that is nothing but a known extension counts as
    // well.
    const Case cases[] = {
        {"a.MKV", 1}, {"a.tar.gz", 1}, {".torrent", 1}, {"a.mkv.part", 0}, {"noext", 0}, {"a.", 0}, {nullptr, 0},
    };
    // A null name is printed as a word, since streaming a null character pointer is undefined.
    for (const Case& c : cases) EXPECT_EQ(is_excellent_filename(c.name), c.excellent) << (c.name ? c.name : "null");
    // The suffix includes its dot, and a name without a dot gives null instead of an empty string.
    EXPECT_STREQ(get_file_suffix("a.b.c"), ".c");
    EXPECT_EQ(get_file_suffix("abc"), nullptr);
}

// ASSERT needs a function that returns void. On failure it leaves only this helper, and the
// calling test goes on.
void touch(const TempDir& dir, const std::string& name) { ASSERT_TRUE(kxm_test::write_file(dir.file(name), "x")); }

TEST(FileNaming, FinalRenameCollisions) {
    struct Case {
        const char* temp;
        int taken_counters;  // a.zip and a_0.zip .. a_(n-1).zip exist; -1: only the temp file exists
        const char* expected;
    };
    const Case cases[] = {
        {"a.zip.qd", -1, "a.zip"},
        {"a.zip.qd", 0, "a_0.zip"},
        {"a.zip.qd", 10, "a_10.zip"},
        {"a.zip.qd", 123, "a_123.zip"},
        {"noext.qd", 0, "noext_0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string final_name = c.temp;
        // Takes off the three characters of ".qd" to get the name that the rename aims for.
        final_name.resize(final_name.size() - 3);
        touch(dir, c.temp);
        if (c.taken_counters >= 0) touch(dir, final_name);
        // The taken names come from the same function that builds the counters. With 10 taken,
        // a_0.zip to a_9.zip exist and the next must be a_10.zip, which also checks the step to
        // two digits.
        for (int n = 0; n < c.taken_counters; n++) {
            char taken[64];
            ASSERT_EQ(file_naming_counter_name(final_name.c_str(), static_cast<u32>(n), taken, sizeof taken), 0);
            touch(dir, taken);
        }
        char got[1024] = {};
        std::string folder = dir.path() + "/";
        // The flag 1 says that the file on disk still carries ".qd".
        ASSERT_EQ(file_naming_change_qd_name(folder.c_str(), c.temp, 1, got, sizeof got), 0) << c.expected;
        EXPECT_STREQ(got, c.expected);
        EXPECT_EQ(yb_file_exist(dir.file(c.expected).c_str()), 1);
        // The temporary name must be gone, which tells a move from a copy.
        EXPECT_EQ(yb_file_exist(dir.file(c.temp).c_str()), 0);
    }
}

TEST(FileNaming, FinalRenameFailuresAreReported) {
    TempDir dir;
    std::string folder = dir.path() + "/";
    char got[1024] = {};
    // The temporary file is gone: the rename fails and says so.
    EXPECT_NE(file_naming_change_qd_name(folder.c_str(), "gone.bin.qd", 1, got, sizeof got), 0);

    // Every counter taken: the file stays as it is.
    touch(dir, "b.qd");
    touch(dir, "b");
    // The bound is inclusive: the highest counter must be taken too, or the rename would still
    // find a free name.
    for (u32 n = 0; n <= FILE_NAMING_MAX_COUNTER; n++) touch(dir, "b_" + std::to_string(n));
    EXPECT_EQ(file_naming_change_qd_name(folder.c_str(), "b.qd", 1, got, sizeof got), FILE_NAMING_ERR_NO_NAME);
    // A refused rename must leave the downloaded data where it was.
    EXPECT_EQ(yb_file_exist(dir.file("b.qd").c_str()), 1);

    // A record name that would leave the folder is refused.
    EXPECT_EQ(file_naming_change_qd_name(folder.c_str(), "../x.qd", 1, got, sizeof got), FILE_NAMING_ERR_NO_NAME);
    // Without its ".qd" this record name is "..", the parent folder.
    EXPECT_EQ(file_naming_change_qd_name(folder.c_str(), "...qd", 1, got, sizeof got), FILE_NAMING_ERR_NO_NAME);

    // Without the flag the file already has its final name: nothing moves, no ".qd" is added.
    touch(dir, "done.txt");
    EXPECT_EQ(file_naming_change_qd_name(folder.c_str(), "done.txt", 0, got, sizeof got), 0);
    EXPECT_STREQ(got, "done.txt");
    EXPECT_EQ(yb_file_exist(dir.file("done.txt").c_str()), 1);
    EXPECT_EQ(yb_file_exist(dir.file("done.txt.qd").c_str()), 0);
}

TEST(FileNaming, UniqueNameAndDropQd) {
    TempDir dir;
    std::string folder = dir.path() + "/";
    char name[32] = "c.txt";
    // A free name is a success that leaves the buffer unchanged, with no counter added.
    EXPECT_EQ(get_unique_file_name_in_path(folder.c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "c.txt");
    touch(dir, "c.txt");
    touch(dir, "c_0.txt");
    EXPECT_EQ(get_unique_file_name_in_path(folder.c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "c_1.txt");
    // Seven bytes hold the five characters and two more, so the first size check passes. The
    // failure comes later, when "c_1.txt" would need eight with its terminator.
    char tight[7] = "c.txt";
    EXPECT_EQ(get_unique_file_name_in_path(folder.c_str(), tight, sizeof tight), -3) << "c_1.txt does not fit";
    // One byte less fails the first check, hence a different code from the case above.
    char full[6] = "c.txt";
    EXPECT_EQ(get_unique_file_name_in_path(folder.c_str(), full, sizeof full), -1) << "name plus two bytes";

    char temp[16] = "x.bin.qd";
    u32 flag = 1;
    // Removes the ending and clears the flag together, since the flag tells whether the name still
    // has it.
    file_naming_drop_qd(temp, &flag);
    EXPECT_STREQ(temp, "x.bin");
    EXPECT_EQ(flag, 0u);
    // The second call finds the flag at 0 and must leave the name alone, so repeating the call
    // does no harm.
    file_naming_drop_qd(temp, &flag);
    EXPECT_STREQ(temp, "x.bin") << "only while the flag is set";
}

}  // namespace

// A group of four characters gives three bytes. "a/+9" stands for the values 26, 63, 62 and 61,
// whose 24 bits are the bytes 6B, FF and BD. "TWE=TWFu" gives just "Ma", since the group after the
// padding is not read.
TEST(FileNaming, Base64DecodesStandardTextUpToItsPadding) {
    struct Case {
        const char* text;
        const char* bytes;  // expected, or null when refused
        const char* why;
    } cases[] = {
        {"TWFu", "Man", "one whole group"},
        {"TWE", "Ma", "a short last group is padded"},
        {"TQ==", "M", "padding"},
        {"TWE=TWFu", "Ma", "decoding stops after a group ending in '='"},
        {"TWFuTWFu", "ManMan", "two groups"},
        {"", "", "empty"},
        {"TW*u", nullptr, "outside the alphabet"},
        {"a/+9", "k\xff\xbd", "the last two letters of the alphabet"},
    };
    for (const Case& c : cases) {
        u8 out[16] = {};
        // A value that no row expects, so a length left unset would fail the comparison.
        u32 len = 99;
        int ret = kx_base64_decode(c.text, out, &len);
        if (c.bytes == nullptr) {
            EXPECT_EQ(ret, ERR_INVALID_ARGUMENT) << c.why;
            // After a refusal only the return code counts; the output and its length are not
            // looked at.
            continue;
        }
        ASSERT_EQ(ret, SUCCESS) << c.why;
        // Built from the reported length, so the comparison tests that number along with the
        // bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), std::string(c.bytes)) << c.why;
    }
    // One character more than the 4096 that are accepted.
    std::string too_long(4097, 'A');
    std::vector<u8> out(4096);
    u32 len = 0;
    EXPECT_EQ(kx_base64_decode(too_long.c_str(), out.data(), &len), ERR_INVALID_ARGUMENT);
    // Exactly at the limit: 1024 groups of three bytes give 3072, which fits the output buffer.
    EXPECT_EQ(kx_base64_decode(too_long.substr(0, 4096).c_str(), out.data(), &len), SUCCESS);
    EXPECT_EQ(len, 3072u);
}
