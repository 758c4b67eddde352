// test-labels: unit
#include "platform/url_coding.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Shared by the four percent coders: text, output buffer, buffer size. The result is the number of
// escapes written or decoded, or -1.
typedef int (*Coder)(const char*, char*, u32);

struct Coded {
    int result;
    std::string text;
};

// Runs a coder into a buffer of exactly `size` bytes followed by guard bytes.
Coded code(Coder coder, const std::string& text, u32 size) {
    // Filling with '#' instead of zeros also exposes a missing terminator, which the memchr below
    // looks for.
    std::vector<char> out(size + 4, '#');
    int result = coder(text.c_str(), out.data(), size);
    for (u32 i = size; i < size + 4; i++) EXPECT_EQ(out[i], '#') << "wrote past the buffer: " << text;
    if (size > 0) {
        EXPECT_NE(memchr(out.data(), '\0', size), nullptr) << "unterminated: " << text;
    }
    // Bounded by size, so a result without a terminator is not read past the buffer.
    return {result, std::string(out.data(), strnlen(out.data(), size))};
}

// Forty hex digits in mixed case, or 20 bytes; the first byte is 0x01 and the last 0x67, which the
// LAN link test checks.
const std::string HEX_ID = "0123456789ABCDEF0123456789abcdef01234567";

}  // namespace

TEST(UrlCoding, PercentCoders) {
    // A valid escape such as %41 is copied when encoding, while a percent that starts none becomes
    // %25. So "a b/c%41%zz" gets three new escapes as a component (space, slash, percent) and two
    // as a path, where the slash stays.
    struct Case {
        const char* what;
        Coder coder;
        std::string text;
        // Includes the terminator: "a b" encodes to the five characters a%20b, so 6 is enough and
        // 5 is not.
        u32 size;
        int result;
        std::string out;
    } cases[] = {
        {"component", url_object_encode_ex, "a b/c%41%zz", 64, 3, "a%20b%2Fc%41%25zz"},
        {"path", url_object_encode, "a b/c%41%zz", 64, 2, "a%20b/c%41%25zz"},
        {"reserved bytes", url_object_encode_ex, "$&+,:;=?@", 64, 9, "%24%26%2B%2C%3A%3B%3D%3F%40"},
        {"reserved bytes stay in a path", url_object_encode, "$&+,:;=?@", 64, 0, "$&+,:;=?@"},
        {"must-escape bytes", url_object_encode, "\"#<>[\\]^`{|}~\x7F", 64, 14,
         "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E%7F"},
        {"control and high bytes", url_object_encode, "\r\n\x01\xE4", 64, 4, "%0D%0A%01%E4"},
        {"a trailing percent", url_object_encode, "50%", 64, 1, "50%25"},
        {"escape fits with the terminator", url_object_encode, "a b", 6, 1, "a%20b"},
        {"no room for the terminator", url_object_encode, "a b", 5, -1, ""},
        {"escape cut by the buffer end", url_object_encode, "ab ", 4, -1, ""},
        {"plain text exactly filling", url_object_encode, "abc", 3, -1, ""},
        {"buffer below the text", url_object_encode_ex, "abcd", 3, -1, ""},
        {"safe decoding keeps reserved", url_object_decode, "a%2Fb%20c", 64, 1, "a%2Fb c"},
        {"full decoding", url_object_decode_ex, "a%2Fb%20c", 64, 2, "a/b c"},
        {"lower-case digits", url_object_decode_ex, "%e4%b8%ad", 64, 3, "\xE4\xB8\xAD"},
        {"broken escapes are copied", url_object_decode_ex, "%4%zz%", 64, 0, "%4%zz%"},
        {"decoded NUL ends the text", url_object_decode_ex, "a%00b", 64, 1, "a"},
        {"decoding fits", url_object_decode_ex, "%41bc", 4, 1, "Abc"},
        {"decoding without room for the terminator", url_object_decode_ex, "abc", 3, -1, ""},
        {"safe decoding without room", url_object_decode, "abc", 3, -1, ""},
    };
    for (const Case& c : cases) {
        Coded got = code(c.coder, c.text, c.size);
        EXPECT_EQ(got.result, c.result) << c.what;
        // A failed call must leave an empty string, not the part it had already written: "ab "
        // into 4 bytes gives "", not "ab".
        EXPECT_EQ(got.text, c.out) << c.what;
    }
    char out[8];
    EXPECT_EQ(url_object_encode(nullptr, out, sizeof out), -1);
    EXPECT_EQ(url_object_encode_ex("a", nullptr, 8), -1);
    EXPECT_EQ(url_object_decode(nullptr, out, sizeof out), -1);
    // Size 0 has no room even for the terminator, so it is refused.
    EXPECT_EQ(url_object_decode_ex("a", out, 0), -1);
}

// The mode combines the character set of the bytes with whether they were escaped, so the same GBK
// bytes give one mode raw and another as %D6%D0. Null counts as plain ASCII.
TEST(UrlCoding, EncodeModeOfAPart) {
    struct Case {
        const char* part;
        int mode;
    } cases[] = {
        {"movie.mkv", URL_ENCODE_ASCII},
        {"my%20movie.mkv", URL_ENCODE_ASCII_ESCAPED},
        {"\xD6\xD0\xCE\xC4.mkv", URL_ENCODE_GBK},
        {"%D6%D0%CE%C4.mkv", URL_ENCODE_GBK_ESCAPED},
        {"%A4%A4%A1A%A4%E5.mkv", URL_ENCODE_BIG5_ESCAPED},
        {"\xE4\xB8\xAD\xE6\x96\x87.mkv", URL_ENCODE_UTF8},
        {"%E4%B8%AD%E6%96%87.mkv", URL_ENCODE_UTF8_ESCAPED},
        {"a%2Fb", URL_ENCODE_ASCII},  // the reserved escape stays, so nothing counts as decoded
    };
    for (const Case& c : cases) EXPECT_EQ(url_get_encode_mode(c.part, static_cast<u32>(strlen(c.part))), c.mode) << c.part;
    EXPECT_EQ(url_get_encode_mode("%D6%D0xyz", 6), URL_ENCODE_GBK_ESCAPED);  // only len characters count
    EXPECT_EQ(url_get_encode_mode(nullptr, 3), URL_ENCODE_ASCII);
    std::string long_part(3000, 'a');
    EXPECT_EQ(url_get_encode_mode(long_part.c_str(), static_cast<u32>(long_part.size())), URL_ENCODE_ASCII);
}

namespace {

// The spellings url_convert_format gives one after another from step 0, until it has none.
std::vector<std::pair<u32, std::string>> spellings(const std::string& path) {
    std::vector<std::pair<u32, std::string>> seen;
    // Both input and output: each call reads the last step tried and stores the next one that gave
    // a spelling, so the loop hands it back unchanged.
    u32 step = URL_STEP_AS_GIVEN;
    char out[URL_WORK_BUFFER_SIZE];
    // The bound keeps a sequence that never ends from hanging the test.
    for (int guard = 0; guard < 12; guard++) {
        if (url_convert_format(path.c_str(), static_cast<u32>(path.size()), out, sizeof out, &step) != 0) {
            // Running out of spellings has to show in the step as well as in the result.
            EXPECT_EQ(step, static_cast<u32>(URL_STEP_NONE)) << path;
            break;
        }
        seen.emplace_back(step, out);
    }
    return seen;
}

}  // namespace

// The vectors are compared whole, so the order counts as much as the spellings. An escaped path is
// first decoded and a raw one first encoded; the other character sets follow, each with its
// encoded form before the raw one.
TEST(UrlCoding, SpellingSequences) {
    typedef std::vector<std::pair<u32, std::string>> Steps;
    struct Case {
        const char* what;
        std::string path;
        // Empty when the path as given is its only spelling.
        Steps steps;
    } cases[] = {
        {"plain ASCII has no other spelling", "/pub/file.iso", {}},
        {"a space is encoded once", "/pub/a b.iso", {{URL_STEP_ENCODED, "/pub/a%20b.iso"}}},
        {"escaped UTF-8: decoded, then GBK encoded, then GBK raw",
         "/%E4%B8%AD.mp4",
         {{URL_STEP_DECODED, "/\xE4\xB8\xAD.mp4"},
          {URL_STEP_UTF8_TO_GBK_ENCODED, "/%D6%D0.mp4"},
          {URL_STEP_UTF8_TO_GBK, "/\xD6\xD0.mp4"}}},
        {"raw GBK: encoded, then as UTF-8",
         "/\xD6\xD0\xCE\xC4.txt",
         {{URL_STEP_ENCODED, "/%D6%D0%CE%C4.txt"},
          {URL_STEP_GBK_TO_UTF8_ENCODED, "/%E4%B8%AD%E6%96%87.txt"},
          {URL_STEP_GBK_TO_UTF8, "/\xE4\xB8\xAD\xE6\x96\x87.txt"},
          {URL_STEP_BIG5_TO_UTF8_ENCODED, "/%E7%AC%A2%E6%81%85.txt"},  // the same bytes read as BIG5
          {URL_STEP_BIG5_TO_UTF8, "/\xE7\xAC\xA2\xE6\x81\x85.txt"}}},
        {"escaped BIG5 with a comma",
         "/%A4%A4%A1A.avi",
         {{URL_STEP_DECODED, "/\xA4\xA4\xA1\x41.avi"},
          {URL_STEP_BIG5_TO_UTF8_ENCODED, "/%E4%B8%AD%EF%BC%8C.avi"},
          {URL_STEP_BIG5_TO_UTF8, "/\xE4\xB8\xAD\xEF\xBC\x8C.avi"},
          // each spelling starts again from the decoded path, which holds no UTF-8 lead byte
          {URL_STEP_UTF8_TO_GBK_ENCODED, "/%A4%A4%A1A.avi"},
          {URL_STEP_UTF8_TO_GBK, "/\xA4\xA4\xA1\x41.avi"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(spellings(c.path), c.steps) << c.what;

    char out[64];
    u32 step = URL_STEP_UTF8_TO_GBK;
    EXPECT_EQ(url_convert_format("/a", 2, out, sizeof out, &step), -1);
    EXPECT_EQ(step, static_cast<u32>(URL_STEP_NONE));
    // A number that names no step ends like an exhausted sequence, with -1 and URL_STEP_NONE.
    step = 42;
    EXPECT_EQ(url_convert_format("/a", 2, out, sizeof out, &step), -1);
    EXPECT_EQ(step, static_cast<u32>(URL_STEP_NONE));
    step = URL_STEP_AS_GIVEN;
    // "/a b c" becomes /a%20b%20c, 10 characters and a terminator, against the 6 bytes offered.
    EXPECT_EQ(url_convert_format("/a b c", 6, out, 6, &step), -1);  // the encoded path does not fit
}

// Here the caller names the step instead of walking the sequence. Escapes are undone before the
// character set is converted: /%D6%D0 becomes the bytes D6 D0, then E4 B8 AD in UTF-8, which the
// encoded variant writes as %E4%B8%AD. AS_GIVEN and NONE name no conversion and are refused.
TEST(UrlCoding, SpellingOfAGivenStep) {
    struct Case {
        std::string text;
        u32 step;
        int result;
        std::string out;
    } cases[] = {
        {"/a%2Fb%20c", URL_STEP_DECODED, 0, "/a%2Fb c"},
        {"/a b%41", URL_STEP_ENCODED, 0, "/a%20b%41"},
        {"/%D6%D0", URL_STEP_GBK_TO_UTF8_ENCODED, 0, "/%E4%B8%AD"},
        {"/%D6%D0", URL_STEP_GBK_TO_UTF8, 0, "/\xE4\xB8\xAD"},
        {"/%E4%B8%AD", URL_STEP_UTF8_TO_GBK_ENCODED, 0, "/%D6%D0"},
        {"/%E4%B8%AD", URL_STEP_UTF8_TO_GBK, 0, "/\xD6\xD0"},
        {"/%A4%A4", URL_STEP_BIG5_TO_UTF8_ENCODED, 0, "/%E4%B8%AD"},
        {"/%A4%A4", URL_STEP_BIG5_TO_UTF8, 0, "/\xE4\xB8\xAD"},
        {"/%AF%A1", URL_STEP_GBK_TO_UTF8, -1, ""},  // no character
        {"", URL_STEP_GBK_TO_UTF8, -1, ""},         // empty conversion
        {"/a", URL_STEP_AS_GIVEN, -1, ""},
        {"/a", URL_STEP_NONE, -1, ""},
    };
    for (const Case& c : cases) {
        // Zeroed, so a failing call that writes nothing reads as the empty string the table
        // expects.
        char out[64] = {};
        EXPECT_EQ(url_convert_format_to_step(c.text.c_str(), static_cast<u32>(c.text.size()), out, sizeof out, c.step), c.result)
            << c.text << " step " << c.step;
        EXPECT_EQ(std::string(out), c.out) << c.text << " step " << c.step;
    }
    // With its terminator this text needs one byte more than URL_WORK_BUFFER_SIZE.
    std::string too_long(URL_WORK_BUFFER_SIZE, 'a');
    char out[64];
    EXPECT_EQ(url_convert_format_to_step(too_long.c_str(), static_cast<u32>(too_long.size()), out, sizeof out, 1), -1);
}

// The name is edited in place, so the text buffer is input and output at once and size is its
// capacity.
TEST(UrlCoding, DecodeFileName) {
    struct Case {
        const char* what;
        std::string text;
        const char* suffix;
        // Includes the terminator: "abcd" with ".mp4" is 8 characters and needs 9 bytes, so at 8
        // the name stays without the suffix.
        u32 size;
        // 1 when a name was handled, 0 for an empty or null one.
        int result;
        std::string out;
    } cases[] = {
        {"decoded, suffix kept", "a%20b.mp4", ".mp4", 64, 1, "a b.mp4"},
        {"suffix added", "movie", ".mp4", 64, 1, "movie.mp4"},
        {"suffix present in other case", "MOVIE.MP4", ".mp4", 64, 1, "MOVIE.MP4"},
        {"no suffix", "movie", nullptr, 64, 1, "movie"},
        {"a leading dot is no suffix", ".mp4", ".mp4", 64, 1, ".mp4.mp4"},
        {"decoded slashes leave only the last part", "x%2Fy%2Fname.iso", ".iso", 64, 1, "name.iso"},
        {"climbing out leaves the last part", "..%2F..%2Fetc%2Fpasswd", nullptr, 64, 1, "passwd"},
        {"a short last part keeps the whole", "a%2Fb", nullptr, 64, 1, "a/b"},
        {"cut at the first semicolon", "file.zip;jsessionid=7", ".zip", 64, 1, "file.zip"},
        {"cut to the buffer", "abcdefghij", nullptr, 5, 1, "abcd"},
        {"suffix that would not fit", "abcd", ".mp4", 8, 1, "abcd"},
        {"empty", "", ".mp4", 64, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.size + 4, '#');
        // The terminator is copied along when it fits. A longer text is cut here and closed by the
        // next line: with size 5, "abcdefghij" enters the call as "abcd".
        memcpy(text.data(), c.text.c_str(), std::min<size_t>(c.text.size() + 1, c.size));
        text[c.size - 1] = '\0';
        EXPECT_EQ(yb_decode_file_name(text.data(), c.suffix, c.size), c.result) << c.what;
        EXPECT_EQ(std::string(text.data()), c.out) << c.what;
        // The first byte behind the stated capacity must still hold its filler.
        EXPECT_EQ(text[c.size], '#') << c.what;
    }
    EXPECT_EQ(yb_decode_file_name(nullptr, ".mp4", 8), 0);
}

TEST(UrlCoding, ValidName) {
    // Forbidden characters turn into '_' one for one, in the suffix as well: ".m?v" is appended as
    // ".m_v". The fallback name is judged after the suffix is added, so ".." alone is replaced,
    // while ".." with ".mp4" becomes "...mp4" and stays.
    struct Case {
        std::string name;
        std::string suffix;
        std::string out;
    } cases[] = {
        {"a:b", ".mp4", "a_b.mp4"},
        {"movie.MP4", ".mp4", "movie.MP4"},
        {"", ".mp4", ".mp4"},
        {"", "", "UNKNOWN_FILE_NAME"},
        {"a/b\\c|d\"e*f?g<h>i", "", "a_b_c_d_e_f_g_h_i"},
        {"tab\tcr\rlf\n", "", "tab_cr_lf_"},
        {"bell\x07", "", "bell_"},
        {"..", "", "UNKNOWN_FILE_NAME"},
        {".", "", "UNKNOWN_FILE_NAME"},
        {"..", ".mp4", "...mp4"},
        {"song", ".", "song"},  // a one-character suffix is not appended
        {"clip", ".m?v", "clip.m_v"},
    };
    for (const Case& c : cases) {
        // The copies below leave out the terminator; the zeroed arrays supply it.
        char name[64] = {};
        char suffix[16] = {};
        memcpy(name, c.name.c_str(), c.name.size());
        memcpy(suffix, c.suffix.c_str(), c.suffix.size());
        EXPECT_EQ(yb_get_valid_name(name, sizeof name, suffix), 0);
        EXPECT_EQ(std::string(name), c.out) << c.name;
    }
    char small[8] = "abcdef";
    char suffix[] = ".mp4";
    // 6 + 4 characters and a terminator would need 11 bytes, and small has 8.
    yb_get_valid_name(small, sizeof small, suffix);
    EXPECT_STREQ(small, "abcdef");  // no room for the suffix
    char tiny[6] = "";
    yb_get_valid_name(tiny, sizeof tiny, nullptr);
    // The fallback name is cut to the five characters that fit in six bytes with the terminator.
    EXPECT_STREQ(tiny, "UNKNO");
}

TEST(UrlCoding, BinarySuffixes) {
    // A suffix counts wherever it stands in the name, not just at its end: ".DOCX" matches ".doc",
    // "src.tar.gz" matches ".tar", and a query behind ".exe" does no harm.
    struct Case {
        std::string name;
        int result;
        std::string suffix;
    } cases[] = {
        {"Report.DOCX", 1, ".doc"},    // first match in table order
        {"film.rmvb", 1, ".rmvb"},
        {"src.tar.gz", 1, ".tar"},
        {"index.html", 0, ""},
        {"setup.exe?x=1", 1, ".exe"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        char suffix[16] = {};
        EXPECT_EQ(yb_is_binary_file(&name[0], suffix), c.result) << c.name;
        EXPECT_EQ(std::string(suffix), c.suffix) << c.name;
    }
    char name[] = "A.MP3";
    // The suffix output is optional; null still gives the answer.
    EXPECT_EQ(yb_is_binary_file(name, nullptr), 1);
    EXPECT_STREQ(name, "a.mp3");  // lower-cased in place
    EXPECT_STREQ(yb_binary_suffix(0), ".apk");
    EXPECT_STREQ(yb_binary_suffix(BINARY_SUFFIX_COUNT - 1), ".torrent");
    // The index one past the table gives null, so a caller can walk the suffixes until it meets
    // it.
    EXPECT_EQ(yb_binary_suffix(BINARY_SUFFIX_COUNT), nullptr);
}

TEST(UrlCoding, PrivateHosts) {
    struct Case {
        const char* host;
        int result;
    } cases[] = {
        {"10.0.0.1", 1},      {"10.255.255.255", 1}, {"172.16.0.1", 1},   {"172.31.255.1", 1},
        {"172.32.0.1", 0},    {"172.15.0.1", 0},     {"192.168.1.5", 1},  {"192.169.1.5", 0},
        {"8.8.8.8", 0},       {"255.255.255.255", 0}, {"example.com", 0}, {"", 0},               {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_check_if_in_nat_host(c.host), c.result) << (c.host ? c.host : "null");
}

TEST(UrlCoding, EmuleLinkSize) {
    struct Case {
        const char* link;
        // 0 for a link that was read, -2 for a size of zero, and -1 for the 20-digit size or one
        // without a closing bar.
        int result;
        u64 size;  // starts at 7
    } cases[] = {
        {"ed2k://|file|name.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/", 0, 734003200},
        {"ed2k://|file|big.iso|5368709120|0123456789ABCDEF0123456789ABCDEF|/", 0, 5368709120ull},
        {"ed2k://|file|name.avi|0|0123|/", -2, 0},
        {"ed2k://|file|name.avi|12x|0123|/", 0, 7},  // not a number: kept
        {"ed2k://|file|name.avi|12345678901234567890|0123|/", -1, 7},
        {"ed2k://|file|name.avi|123", -1, 7},
    };
    for (const Case& c : cases) {
        // Starting at 7 tells an untouched output from a written one: "12x" returns 0 yet leaves
        // the 7, while a size of zero is stored although the result is -2.
        u64 size = 7;
        EXPECT_EQ(yb_get_filesize_from_emule_url(c.link, &size), c.result) << c.link;
        EXPECT_EQ(size, c.size) << c.link;
    }
}

// The last part of the link must be exactly 40 hex digits, an underscore, a decimal size and an
// accepted suffix. Dropping one digit, using 'g' as a digit or leaving the size empty breaks that
// form; an id of all zeros is refused although it is well formed.
TEST(UrlCoding, LanLinkIdAndSize) {
    struct Case {
        std::string url;
        int result;
        u64 size;
    } cases[] = {
        {"http://192.168.1.2/share/" + HEX_ID + "_12345.mp4", 0, 12345},
        {"http://192.168.1.2/share/" + HEX_ID + "_12345.PNG", -1, 0},
        {"http://192.168.1.2/share/" + HEX_ID + "_12345", -1, 0},
        {"http://192.168.1.2/share/" + HEX_ID + "_12a45.mp4", -1, 0},
        {"http://192.168.1.2/share/" + HEX_ID + "_.mp4", -1, 0},
        {"http://192.168.1.2/share/" + HEX_ID.substr(1) + "_12345.mp4", -1, 0},
        {"http://192.168.1.2/share/" + std::string(40, '0') + "_12345.mp4", -1, 0},
        {"http://192.168.1.2/share/" + std::string(39, 'g') + "a_1.mp4", -1, 0},
    };
    for (const Case& c : cases) {
        u8 cid[20] = {};
        u64 size = 0;
        EXPECT_EQ(yb_get_cid_filesize_from_lan_url(c.url.c_str(), cid, &size), c.result) << c.url;
        EXPECT_EQ(size, c.size) << c.url;
        if (c.result == 0) {
            // The first and last bytes show that digits are paired in order over the whole id:
            // "01" gives 0x01 and "67" gives 0x67.
            EXPECT_EQ(cid[0], 0x01);
            EXPECT_EQ(cid[19], 0x67);
        }
    }
}

TEST(UrlCoding, VodLink) {
    // Zero except for its last digit, so it does not count as an all-zero id, and its last byte,
    // 0x01, can be checked.
    const std::string gcid = std::string(39, '0') + "1";
    // After the two ids the link needs two more path parts before the name, which ends at the '?'.
    // An empty name, https, an id of 41 characters or a host of 128 characters gives -1.
    struct Case {
        std::string url;
        // An all-zero cid gives 1, which sets it apart from the -1 of a malformed link.
        int result;
        std::string name;
    } cases[] = {
        {"http://vod.example/s/" + HEX_ID + "/" + gcid + "/x/y/movie.mp4?k=1", 0, "movie.mp4"},
        {"http://vod.example/s/" + HEX_ID + "/" + gcid + "/x/movie.mp4", -1, ""},  // no further '/'
        {"https://vod.example/s/" + HEX_ID + "/" + gcid + "/x/y/movie.mp4", -1, ""},
        {"http://vod.example/s/" + HEX_ID + "/" + gcid + "/x/y/?k=1", -1, ""},
        {"http://vod.example/s/" + HEX_ID + "/" + gcid + "/x/y/", -1, ""},
        {"http://vod.example/s/" + std::string(40, '0') + "/" + gcid + "/x/y/m", 1, ""},  // all-zero cid
        {"http://vod.example/s/" + HEX_ID + "1/" + gcid + "/x/y/m", -1, ""},             // 41 characters
        {"http://" + std::string(128, 'h') + "/s/" + HEX_ID + "/" + gcid + "/x/y/m", -1, ""},
        {"http://vod.example/s/" + HEX_ID + "/" + gcid + "/x/y/" + std::string(2000, 'n'), 0, std::string(1015, 'n')},
    };
    for (const Case& c : cases) {
        u8 cid[20] = {};
        u8 g[20] = {};
        // Starts at 9, so the 0 expected after a success must have been stored by the call.
        u64 size = 9;
        // Holds 1015 characters and a terminator; the name of 2000 characters is cut to that and
        // the call still succeeds.
        char name[1016] = {};
        EXPECT_EQ(yb_parse_lumora_vod_url(c.url.c_str(), static_cast<u32>(c.url.size()), cid, g, &size, name), c.result) << c.url;
        EXPECT_EQ(std::string(name), c.name) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(g[19], 0x01);
        }
    }
}

TEST(UrlCoding, HashesAndCase) {
    u32 hash = 0;
    ASSERT_EQ(yb_get_url_hash_value("abc", 3, &hash), 0);
    // 97 x 256 + 98 x 16 + 99 = 26499: each new byte moves the earlier ones up by four bits.
    EXPECT_EQ(hash, 26499u);
    const char url[] = "http://10.0.0.1/some/long/path/file.mp4";
    // The length leaves out the terminator. At four bits a character this text runs far past 32
    // bits, which "abc" does not reach.
    ASSERT_EQ(yb_get_url_hash_value(url, sizeof url - 1, &hash), 0);
    EXPECT_EQ(hash, 0xA23CA24u);
    EXPECT_EQ(yb_get_url_hash_value("abc", 0, &hash), -1);
    int sum = 0;
    ASSERT_EQ(yb_get_url_sum("\xFF\x01", 2, &sum), 0);
    // Bytes are added unsigned, 255 + 1; as a signed char, 0xFF would make the sum 0.
    EXPECT_EQ(sum, 256);
    // The stated length runs past the two characters of the text, so no sum is given.
    EXPECT_EQ(yb_get_url_sum("ab", 3, &sum), -1);
    char text[] = "MiXeD-1";
    yb_string_to_uppercase(text);
    EXPECT_STREQ(text, "MIXED-1");
    yb_string_to_low_case(text);
    EXPECT_STREQ(text, "mixed-1");
}
