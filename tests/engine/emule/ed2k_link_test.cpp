// test-labels: unit
// ed2k links: a table of links as users paste them and as strangers craft them (fixed words, the
// %7C form, sizes at and past their limits, hash and AICH lengths, part hashes, sources, mirror
// URLs, names that would leave the save folder), the canonical link the builder makes and its
// round trip, and what the engine API's kx_extract_ed2k_url copies for the manager.
#include "engine/emule/ed2k_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/task/engine_api_service.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::to_hex;

// Mixed case on purpose: the parser has to take both, and since to_hex gives lower case the tests
// compare with the all-lower-case spelling.
const std::string kHash = "0123456789abcdef0123456789ABCDEF";
// At 5 bits a character this makes 160 bits, the 20 bytes of an AICH root.
const std::string kAich = "ch3k3dwffiuyjk5k7v6dwulfan4fyids";  // 32 base32 characters

// rest follows the hash directly, so an option has to bring its own leading '|' and the closing
// "|/": "|h=...|/". By default the link ends right after the hash.
std::string link(const std::string& name, const std::string& size = "10", const std::string& rest = "|/") {
    return "ed2k://|file|" + name + "|" + size + "|" + kHash + rest;
}

// Holds one parse at a time: each parse() releases the result before it, so a value needed across
// two parses has to be copied out first, as Options does with the root.
class Ed2kLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    // Runs after a failed ASSERT too. A test that never parses, such as EngineApiCopiesCutFields,
    // hands the release a zeroed struct.
    void TearDown() override { emule_release_ed2k_link(&parsed_); }

    // The extractor takes a non-const char*, so it gets the fixture's own copy of the text and
    // never the caller's string.
    int parse(std::string text) {
        emule_release_ed2k_link(&parsed_);
        text_ = text;
        return emule_extract_ed2k_link(text_.data(), &parsed_);
    }
    // Lists the sources as "ip:port" in link order. The list is circular with parsed_.sources as
    // its head, and the walk ends on coming back to it. Call it only after a parse: in the zeroed
    // struct next is null and the loop would follow it.
    std::vector<std::string> sources() const {
        std::vector<std::string> out;
        for (const LIST_NODE* n = parsed_.sources.next; n != &parsed_.sources; n = n->next) {
            const auto* s = static_cast<const ED2K_LINK_SOURCE*>(n->element);
            char ip[16] = {};
            yb_inet_ntoa(s->ip, ip, sizeof ip - 1);
            out.push_back(std::string(ip) + ":" + std::to_string(s->port));
        }
        return out;
    }

    std::string text_;
    ED2K_LINK parsed_ = {};
};

TEST_F(Ed2kLink, FixedFieldsAndSizes) {
    struct Row {
        const char* why;
        std::string text;
        int result;
        u64 size;
    };
    // Rows that fail carry size 0 only as a filler, as the loop leaves them after the result
    // check. The row with a 'g' drops one digit first, so the length stays 32 and only the
    // character is wrong. The 21-digit size is 10^20, more than a u64 can hold.
    const Row rows[] = {
        {"plain", link("a b.bin"), SUCCESS, 10},
        {"upper-case words, five fields without the final /", "ED2K://|FILE|x|5|" + kHash + "|", SUCCESS, 5},
        {"four fields", "ed2k://|file|x|5|", -1, 0},
        {"another scheme", "ed2k:/|file|x|5|" + kHash + "|/", -1, 0},
        {"a server link", "ed2k://|server|x|5|" + kHash + "|/", -1, 0},
        {"size 0", link("x", "0"), -1, 0},
        {"size 1", link("x", "1"), SUCCESS, 1},
        {"size 2^38", link("x", "274877906944"), SUCCESS, 274877906944ull},
        {"size 2^38 + 1", link("x", "274877906945"), -1, 0},
        {"size with a sign", link("x", "+5"), -1, 0},
        {"size with a blank", link("x", " 5"), -1, 0},
        {"size with a trailing blank", link("x", "5 "), -1, 0},
        {"size of 21 digits", link("x", "100000000000000000000"), -1, 0},
        {"empty size", link("x", ""), -1, 0},
        {"hash of 31 digits", "ed2k://|file|x|5|" + kHash.substr(1) + "|/", -1, 0},
        {"hash of 33 digits", "ed2k://|file|x|5|" + kHash + "0|/", -1, 0},
        {"hash not hex", "ed2k://|file|x|5|" + kHash.substr(1) + "g|/", -1, 0},
        {"the %7C form", "ed2k://%7Cfile%7Cx%7C7%7C" + kHash + "%7C/", SUCCESS, 7},
        {"the %7c form", "ed2k://%7cfile%7cx%7c7%7c" + kHash + "%7c/", SUCCESS, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(parse(row.text), row.result);
        if (row.result != SUCCESS) continue;
        EXPECT_EQ(parsed_.file_size, row.size);
        EXPECT_EQ(to_hex(parsed_.file_hash, 16), "0123456789abcdef0123456789abcdef");
        // None of these links has an "h=" field, so the root has to stay all zero.
        EXPECT_EQ(to_hex(parsed_.aich_root, 20), std::string(40, '0'));
        EXPECT_EQ(parsed_.http_url[0], '\0');
        EXPECT_EQ(parsed_.part_hashes, nullptr);
    }
}

// The name is a file name in the save folder: what would leave it, or is no name, is repaired.
TEST_F(Ed2kLink, NamesAreDecodedNormalisedAndRepaired) {
    struct Row {
        const char* why;
        std::string field;
        int result;
        std::string name;  // hex of the bytes
    };
    auto hex = [](const std::string& text) { return to_hex(reinterpret_cast<const u8*>(text.data()), text.size()); };
    // Length is judged on the decoded name: 3048 characters of "%6E" shrink to 1016 bytes and
    // pass, while 1016 plain ones and one "%6E" make 1017 and are refused, not cut. In the first
    // table %7C separates fields because those links hold no '|'; link() always writes '|', so
    // here it is part of the name.
    const Row rows[] = {
        {"blanks, escaped and not", "a%20b c.bin", SUCCESS, hex("a b c.bin")},
        {"UTF-8 becomes GBK", "%E4%B8%AD%E6%96%87.txt", SUCCESS, "d6d0cec42e747874"},
        {"GBK stays", "%D6%D0%CE%C4.txt", SUCCESS, "d6d0cec42e747874"},
        {"..", "..", SUCCESS, hex("UNKNOWN_FILE_NAME")},
        {"%2E%2E decodes to ..", "%2E%2E", SUCCESS, hex("UNKNOWN_FILE_NAME")},
        {".", ".", SUCCESS, hex("UNKNOWN_FILE_NAME")},
        {"empty", "", SUCCESS, hex("UNKNOWN_FILE_NAME")},
        {"../x", "../x", SUCCESS, hex(".._x")},
        {"a/b", "a/b", SUCCESS, hex("a_b")},
        {"a backslash", "a\\b", SUCCESS, hex("a_b")},
        {"an escaped backslash", "a%5Cb", SUCCESS, hex("a_b")},
        {"%00 alone", "%00", SUCCESS, hex("_")},
        {"%00 inside does not cut the name", "a%00b", SUCCESS, hex("a_b")},
        {"a control byte", "a%01b", SUCCESS, hex("a_b")},
        {"escaped reserved characters stay escaped", "a%2Fb", SUCCESS, hex("a%2Fb")},
        {"a %7C of a link with '|' decodes, then is repaired", "a%7Cb", SUCCESS, hex("a_b")},
        {"1016 bytes", std::string(1016, 'n'), SUCCESS, hex(std::string(1016, 'n'))},
        {"1016 bytes from 3048 characters", [] {
             std::string s;
             for (int i = 0; i < 1016; ++i) s += "%6E";
             return s;
         }(),
         SUCCESS, hex(std::string(1016, 'n'))},
        {"1017 bytes", std::string(1017, 'n'), ED2K_ERR_BAD_NAME, ""},
        {"1017 bytes after decoding", std::string(1016, 'n') + "%6E", ED2K_ERR_BAD_NAME, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ASSERT_EQ(parse(link(row.field)), row.result);
        if (row.result != SUCCESS) continue;
        // strlen stops at a zero byte, so the %00 rows pass only if that byte was replaced:
        // "a%00b" has to give the three bytes 61 5f 62.
        EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(parsed_.name), strlen(parsed_.name)), row.name);
    }
}

TEST_F(Ed2kLink, Options) {
    // AICH root: exactly 32 base32 characters of either case.
    ASSERT_EQ(parse(link("x", "10", "|h=" + kAich + "|/")), SUCCESS);
    const std::string root = to_hex(parsed_.aich_root, 20);
    std::string upper = kAich;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    ASSERT_EQ(parse(link("x", "10", "|h=" + upper + "|/")), SUCCESS);
    EXPECT_EQ(to_hex(parsed_.aich_root, 20), root);
    // Without this check, two parses that both left the root at zero would count as equal.
    EXPECT_NE(root, std::string(40, '0'));
    EXPECT_EQ(parse(link("x", "10", "|h=" + kAich.substr(1) + "|/")), -1) << "31 characters";
    EXPECT_EQ(parse(link("x", "10", "|h=" + kAich + "a|/")), -1) << "33 characters";
    // One character is dropped and one added, so the length is right and only the alphabet check
    // can refuse it.
    EXPECT_EQ(parse(link("x", "10", "|h=" + kAich.substr(1) + "1|/")), -1) << "'1' is not base32";
    EXPECT_EQ(parse(link("h=abc")), -1) << "a name field is looked at for options too";

    // Part hashes.
    ASSERT_EQ(parse(link("x", "10", "|p=" + kHash + ":" + std::string(32, 'f') + "|/")), SUCCESS);
    // The length counts bytes, not hashes or digits: two hashes of 32 hex digits are 2 * 16 = 32.
    ASSERT_EQ(parsed_.part_hash_len, 32u);
    EXPECT_EQ(to_hex(parsed_.part_hashes, 32), "0123456789abcdef0123456789abcdef" + std::string(32, 'f'));
    // In the first three lists a good hash comes before the bad piece (30 digits, an empty piece,
    // "xyz"), so what was already decoded has to be dropped as well.
    for (const std::string& bad : {kHash + ":" + kHash.substr(2), kHash + "::" + kHash, kHash + ":xyz", std::string("")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse(link("x", "10", "|p=" + bad + "|/")), -1);
        EXPECT_EQ(parsed_.part_hashes, nullptr) << "nothing kept";
    }

    // Mirror URL: "s=", also in the name field; the later one wins.
    ASSERT_EQ(parse(link("x", "10", "|s=http://127.0.0.1/a|s=http://127.0.0.1/b|/")), SUCCESS);
    EXPECT_STREQ(parsed_.http_url, "http://127.0.0.1/b");
    ASSERT_EQ(parse(link("s=http://127.0.0.1/n")), SUCCESS);
    EXPECT_STREQ(parsed_.http_url, "http://127.0.0.1/n");
    ASSERT_EQ(parse(link("x", "10", "|s=" + std::string(3000, 'u') + "|/")), SUCCESS);
    // An overlong URL is cut and the link still accepted, unlike an overlong name, which fails the
    // parse.
    EXPECT_EQ(strlen(parsed_.http_url), static_cast<size_t>(ED2K_HTTP_URL_MAX));

    // Sources: good pairs in order; a piece without ':' and one whose address does not parse are
    // skipped (a non-address would otherwise pass as the high id 0xFFFFFFFF).
    ASSERT_EQ(parse(link("x", "10",
                         "|sources,1.2.3.4:4662,garbage,10.0.0.1:80,not.an.address:5,255.255.255.255:7,5.6.7.8:70000|/")),
              SUCCESS);
    EXPECT_EQ(sources(), (std::vector<std::string>{"1.2.3.4:4662", "10.0.0.1:80", "5.6.7.8:4464"}));
    ASSERT_EQ(parse(link("x", "10", "|sources,1.1.1.1:1|sources,2.2.2.2:2|/")), SUCCESS);
    EXPECT_EQ(sources(), (std::vector<std::string>{"2.2.2.2:2"})) << "a later field replaces the list";
    // The source is read before the bad "p=" field fails the link, so this shows that the failure
    // empties a list already filled.
    EXPECT_EQ(parse(link("x", "10", "|sources,1.1.1.1:1|p=zz|/")), -1);
    EXPECT_TRUE(sources().empty()) << "a failed parse keeps no source";

    // Other fields are ignored.
    EXPECT_EQ(parse(link("x", "10", "|/|extra|more")), SUCCESS);
}

TEST_F(Ed2kLink, BuiltLinksParseBack) {
    u8 hash[16];
    memset(hash, 0xAB, sizeof hash);
    char out[256];
    // In: the buffer's capacity, with the terminator. Out: the link's length without it, or on
    // ERR_BUFFER_TOO_SMALL the size needed with it. The link here has 53 characters, so 54 bytes
    // are needed. It has to be set again before each call.
    u32 length = sizeof out;
    ASSERT_EQ(emule_create_ed2k_link(out, &length, "a b", 1, hash), SUCCESS);
    std::string pairs;
    for (int i = 0; i < 16; ++i) pairs += "AB";
    const std::string expected = "ed2k://|file|a b|1|" + pairs + "|/";
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(length, expected.size());

    // Too small a buffer: refused with the size needed, never a cut link.
    char small[20];
    length = sizeof small;
    EXPECT_EQ(emule_create_ed2k_link(small, &length, "a b", 1, hash), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, expected.size() + 1);
    // 53 bytes would hold the text but not its terminator.
    length = static_cast<u32>(expected.size());
    EXPECT_EQ(emule_create_ed2k_link(out, &length, "a b", 1, hash), ERR_BUFFER_TOO_SMALL) << "no room for the end";

    // out was also the target of the refused call just above, so this relies on a refusal leaving
    // the earlier link in place.
    ASSERT_EQ(parse(out), SUCCESS);
    EXPECT_STREQ(parsed_.name, "a b");
    EXPECT_EQ(parsed_.file_size, 1u);
    EXPECT_EQ(memcmp(parsed_.file_hash, hash, 16), 0);
}

TEST_F(Ed2kLink, EngineApiCopiesCutFields) {
    KX_ED2K_LINK_INFO info;
    // The filler is neither zero nor link data, so a byte the call leaves alone shows up in the
    // checks.
    memset(&info, 0x5A, sizeof info);
    const std::string name(300, 'n');
    // 17 + 583 = 600 characters, more than the 512-byte field takes.
    const std::string url = "http://127.0.0.1/" + std::string(583, 'u');
    ASSERT_EQ(kx_extract_ed2k_url(link(name, "99", "|h=" + kAich + "|s=" + url + "|p=" + kHash + "|/").c_str(), &info),
              SUCCESS);
    EXPECT_EQ(std::string(info.name), name.substr(0, 255));
    EXPECT_EQ(info.file_size, 99u);
    EXPECT_EQ(to_hex(info.file_hash, 16), "0123456789abcdef0123456789abcdef");
    EXPECT_NE(to_hex(info.aich_root, 20), std::string(40, '0'));
    // A URL of 512 bytes or more fills the field and leaves no terminator, so it has to be read by
    // the field's size. The name differs: it is cut to 255 bytes and stays terminated.
    EXPECT_EQ(std::string(info.http_url, sizeof info.http_url), url.substr(0, 512)) << "the first 512 bytes";

    memset(&info, 0x5A, sizeof info);
    const std::string short_url = "http://127.0.0.1/m";
    ASSERT_EQ(kx_extract_ed2k_url(link("n", "1", "|s=" + short_url + "|/").c_str(), &info), SUCCESS);
    EXPECT_STREQ(info.http_url, short_url.c_str());
    EXPECT_EQ(info.http_url[sizeof info.http_url - 1], '\0') << "the record was cleared first";

    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(kx_extract_ed2k_url(link("x", "0").c_str(), &info), -1);
    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(&info), 16), std::string(32, '0')) << "cleared also on failure";
    // The parser's own code for an overlong name comes through the API unchanged, so a caller can
    // tell it from the general -1.
    EXPECT_EQ(kx_extract_ed2k_url(link(std::string(1017, 'n')).c_str(), &info), ED2K_ERR_BAD_NAME);
    EXPECT_EQ(kx_extract_ed2k_url(nullptr, &info), -1);
}

}  // namespace
