// Manager text helpers: the two base64 decoders, hex digits, the byte sum, percent-decoding,
// file-name repair and the file name derived from a task URL.
// test-labels: unit

#include "manager/core/mx_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/base_encoding.h"

namespace kxm_test {
namespace {

// Tables of input and expected output are run through the manager's text helpers, from single
// digits and byte sums up to whole URLs. The two small encoders here build the wrapped links that
// the URL cases need. Output buffers of the decoders are filled with 'x' beforehand, so a written
// terminator can be told from an untouched byte. The URL cases come last because they combine the
// steps tested before them: base64, percent-decoding and name repair.
std::string base64(const std::string& text) {
    // Every three bytes begun take four characters, and one more holds the terminator that the
    // return below relies on: 5 bytes need 4 * 2 + 1 = 9.
    std::vector<char> out(4 * ((text.size() + 2) / 3) + 1);
    yb_base64_encode(reinterpret_cast<const u8*>(text.data()), static_cast<int>(text.size()), out.data());
    return out.data();
}

// A wrapped link: base64 of the URL between two filler characters at each end.
std::string wrapped(const std::string& url) {
    return "quillon://" + base64("AA" + url + "ZZ");
}

TEST(TextTest, HexDigit) {
    // A character that is no hex digit gives 0 just as '0' does, so a caller has to check for a
    // digit first.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {'%', 0}};
    for (const auto& c : cases) EXPECT_EQ(mx_hex_2_int(c.c), c.value) << c.c;
}

TEST(TextTest, ByteSum) {
    const std::string high(300, '\xFF');
    // 255 + 1 is 256; read as signed bytes, the sum would be 0.
    EXPECT_EQ(mx_get_sum("\xFF\x01", 2), 256);  // bytes count unsigned
    // 300 * 255 is 76500, which wraps at 65536 to 10964.
    EXPECT_EQ(mx_get_sum(high.data(), 300), (300 * 255) % 65536);
    EXPECT_EQ(mx_get_sum("abc", 0), 0);
    EXPECT_EQ(mx_get_sum("abc", -1), 0);
}

// out_size is the room the decoder is told of, not the real size of the buffer. The expected text
// is a std::string because decoded bytes may include a NUL.
struct Base64Case {
    const char* why;
    std::string text;
    u32 out_size;
    std::string expected;
};

TEST(TextTest, Base64StoppingRules) {
    // A group is written only if it fits together with the terminator: with room for 4, "aGVs"
    // gives the 3 bytes "hel" and the next group is left out. Three characters left over still
    // decode as a group, while two, as in "aGVsbG", are dropped. '*' counts as 0, so "*GVs"
    // decodes like "AGVs" and starts with a NUL byte.
    const Base64Case cases[] = {
        {"padded", "aGVsbG8=", 64, "hello"},
        {"the text's end in the fourth place", "aGVsbG8", 64, "hello"},
        {"'=' in the third place", "YQ==", 64, "a"},
        {"two characters left after a group", "aGVsbG", 64, "hel"},
        {"fewer than three characters", "aG", 64, ""},
        {"characters outside the alphabet count as 0", "*GVs", 64, std::string("\0el", 3)},
        {"a group that does not fit with the terminator", "aGVsbG8=", 4, "hel"},
    };
    for (const Base64Case& c : cases) {
        SCOPED_TRACE(c.why);
        char out[64];
        memset(out, 'x', sizeof(out));
        const int count = mx_base64_decode_v2(c.text.data(), static_cast<u32>(c.text.size()), out, c.out_size);
        // This decoder answers the number of bytes written, the terminator not counted.
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(count)), c.expected);
        EXPECT_EQ(out[count], '\0');
    }
}

TEST(TextTest, LinkBase64PadsAndDoesNotTerminate) {
    // Here a short last group is filled up with '=' first, so "YQ" gives "a", where the other
    // decoder drops two characters left over.
    const Base64Case cases[] = {
        {"padding added", "aGVsbG8", 64, "hello"},
        {"one byte in the last group", "YQ", 64, "a"},
        {"already padded", "aGk=", 64, "hi"},
        {"stops at the last whole group that fits", "aGVsbG8=", 4, "hel"},
    };
    for (const Base64Case& c : cases) {
        SCOPED_TRACE(c.why);
        char out[64];
        memset(out, 'x', sizeof(out));
        // The answer is 0 even when the output was cut to "hel", so it tells neither the length
        // nor that something is lacking.
        EXPECT_EQ(mx_base64_decode(c.text.data(), static_cast<u32>(c.text.size()), out, c.out_size), 0);
        EXPECT_EQ(std::string(out, c.expected.size()), c.expected);
        // The byte after the text is still the filler, so a caller must clear the buffer itself
        // before using it as a string.
        EXPECT_EQ(out[c.expected.size()], 'x');
    }
}

TEST(TextTest, PercentDecoding) {
    struct Case {
        const char* why;
        const char* text;
        u32 size;
        int result;
        std::string expected;
    };
    // The result counts the decoded escapes, and -1 means the text did not fit. The room is
    // measured on the decoded text: "%41bc" is 5 characters long, yet "Abc" and its terminator
    // need only 4.
    const Case cases[] = {
        {"escapes of either case", "a%41b%6a", 32, 2, "aAbj"},
        {"a percent sign and one digit at the end stay", "100%4", 32, 0, "100%4"},
        {"a percent sign without digits stays", "%zz%", 32, 0, "%zz%"},
        {"the output smaller than the text", "abcd", 3, -1, ""},
        {"no room for the terminator", "abcd", 4, -1, ""},
        {"decoding makes room", "%41bc", 5, 1, "Abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        char out[32];
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(mx_decode_ex(c.text, out, c.size), c.result);
        // The buffer was full of 'x', so reading it as "" after -1 shows that a failed call still
        // ends the string at its first byte.
        EXPECT_EQ(std::string(out), c.expected);
    }
    char out[8];
    EXPECT_EQ(mx_decode_ex(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(mx_decode_ex("a", nullptr, 8), -1);
}

// A name repaired in place, with an optional suffix.
struct NameCase {
    const char* why;
    std::string name;
    // Null means that no suffix is asked for.
    const char* suffix;
    int result;
    std::string expected;
};

TEST(TextTest, ValidNames) {
    // The suffix is compared without regard to case and appended whenever the name does not end in
    // it, even after another extension. An empty name is an error and does not become just ".mp4".
    // A name of dots is replaced as a whole, whereas "<>|" keeps its length as "___".
    const NameCase cases[] = {
        {"the suffix is there in another case", "movie.MP4", ".mp4", 0, "movie.MP4"},
        {"the suffix is added", "movie", ".mp4", 0, "movie.mp4"},
        {"another extension gets the suffix too", "movie.avi", ".mp4", 0, "movie.avi.mp4"},
        {"refused characters become '_'", "a:b*c?.txt", nullptr, 0, "a_b_c_.txt"},
        {"only refused characters: a row of '_'", "<>|", nullptr, 0, "___"},
        {"dots only name no file", "..", nullptr, 0, "UNKNOWN_FILE_NAME"},
        {"an empty name", "", ".mp4", MX_ERR_EMPTY_NAME, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.why);
        char name[64] = {};
        // The buffer is zeroed and longer than every name in the table, so the copy stays
        // terminated.
        memcpy(name, c.name.data(), c.name.size());
        char suffix[16] = {};
        if (c.suffix != nullptr) strcpy(suffix, c.suffix);
        EXPECT_EQ(mx_get_valid_name(name, sizeof(name), c.suffix != nullptr ? suffix : nullptr), c.result);
        EXPECT_EQ(std::string(name), c.expected);
    }
}

TEST(TextTest, DecodedFileNames) {
    // The result is 1 for a usable name and does not count escapes: "file" has none and still
    // gives 1. Decoding comes before the path is cut, so "dir%2Ffile.iso" turns into
    // "dir/file.iso" and then "file.iso".
    const NameCase cases[] = {
        {"decoded and cut at ';'", "a%20b.txt;jsessionid=1", nullptr, 1, "a b.txt"},
        {"a decoded '/' leaves only the last part", "dir%2Ffile.iso", ".iso", 1, "file.iso"},
        {"the suffix added", "file", ".iso", 1, "file.iso"},
        {"an empty name", "", ".iso", 0, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.why);
        char name[64] = {};
        memcpy(name, c.name.data(), c.name.size());
        EXPECT_EQ(mx_decode_file_name(name, sizeof(name), c.suffix), c.result);
        EXPECT_EQ(std::string(name), c.expected);
    }
}

TEST(TextTest, FileNameFromUrl) {
    struct Case {
        const char* why;
        std::string url;
        const char* expected;  // null: no name
    };
    // Were the query not removed first, the last '/' of "file.iso?dir=/x/y" would give the name
    // "y". A wrapped link loses two characters at each end: "AAZ" is too short for that, and
    // "AAZZ" leaves no URL.
    const Case cases[] = {
        {"the last path segment", "http://host/dir/file.iso", "file.iso"},
        {"a trailing '/' gives the host without user and port", "http://user:pw@host.example:8080/", "host.example"},
        {"a one-character segment gives the host", "ftp://host/a", "host"},
        {"the query goes first", "http://host/file.iso?dir=/x/y", "file.iso"},
        {"a '?' in front of the scheme is no query", "ht?p://host/file.iso", "file.iso"},
        {"escapes are decoded", "http://host/%E4%B8%AD.txt", "\xE4\xB8\xAD.txt"},
        {"a decoded refused character is repaired", "http://host/a%3Ab.txt", "a_b.txt"},
        {"refused characters only: a row of '_'", "http://host/%3C%3E", "__"},
        {"ed2k: the name between |file| and the next bar", "ed2k://|file|name.avi|123|0123456789ABCDEF|/", "name.avi"},
        {"ed2k without |file|", "ed2k://|server|1.2.3.4|4661|/", nullptr},
        {"ed2k without the bar after the name", "ed2k://|file|name.avi", nullptr},
        {"no scheme", "host/file.iso", nullptr},
        {"a wrapped link", wrapped("http://host/x.mp4"), "x.mp4"},
        {"a wrapped link of under four characters", "quillon://" + base64("AAZ"), nullptr},
        {"a wrapped link of fillers only", "quillon://" + base64("AAZZ"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const char* name = mx_get_file_name_from_url(c.url.data(), static_cast<u32>(c.url.size()));
        if (c.expected == nullptr) {
            // The message is built only on failure, when name is not null and can be printed.
            EXPECT_EQ(name, nullptr) << name;
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.expected);
        }
    }
}

TEST(TextTest, FileNameFromUrlLimits) {
    const std::string long_name(1500, 'n');
    const std::string url = "http://host/" + long_name;
    const char* name = mx_get_file_name_from_url(url.data(), static_cast<u32>(url.size()));
    ASSERT_NE(name, nullptr);
    // A name that is too long is cut and still returned, unlike a URL that is too long, which
    // gives no name at all.
    EXPECT_EQ(std::string(name), long_name.substr(0, MX_FILE_NAME_MAX));

    const std::string too_long = "http://host/" + std::string(MX_URL_TEXT_MAX, 'n');
    EXPECT_EQ(mx_get_file_name_from_url(too_long.data(), static_cast<u32>(too_long.size())), nullptr);
    EXPECT_EQ(mx_get_file_name_from_url(nullptr, 10), nullptr);
    EXPECT_EQ(mx_get_file_name_from_url("http://host/a.iso", 0), nullptr);
    // Only the given length counts.
    name = mx_get_file_name_from_url("http://host/a.iso.part", 17);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "a.iso");
}

}  // namespace
}  // namespace kxm_test
