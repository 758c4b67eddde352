/*
 * Checks base64 in both directions and the decoding of base32 and base16. Small helpers size the
 * output buffers, call the codec and return a std::string, with "<fail>" for a refused input, so
 * that tables can compare results directly. The tables fix the padding, the leniency and the room
 * limits. The last test then feeds random bytes to the coreutils encoders through a temporary file
 * and compares both sides, avoiding the inputs that the tables show to be handled differently.
 */
#include "platform/base_encoding.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::string encode64(const std::string& data) {
    // Four characters for each started group of three bytes, plus the NUL: 4 bytes give 4 * (6 /
    // 3) + 1 = 9. The result is returned as a C string, so it ends where the encoder puts its NUL.
    std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, '#');
    EXPECT_EQ(yb_base64_encode(reinterpret_cast<const u8*>(data.data()), static_cast<int>(data.size()), out.data()), 0);
    return out.data();
}

// Decoded bytes, or "<fail>" when the decoder refused.
std::string decode64(const std::string& text) {
    // yb_base64_decode is given no room, so the buffer must cover the text after missing '=' are
    // completed: 6 characters become 8 and need up to 6 bytes, and 6 / 4 * 3 + 3 is 6.
    std::vector<u8> out(text.size() / 4 * 3 + 3, 0);
    u32 length = 0;
    if (yb_base64_decode(text.c_str(), out.data(), &length) != 0) return "<fail>";
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string decode32(const std::string& text, u32 room) {
    std::vector<u8> out(room + 1, 0);
    if (yb_decode_base32(text.data(), static_cast<u32>(text.size()), out.data(), room) != 0) return "<fail>";
    // The decoder reports no length, so it is computed here. Ten characters carry 50 bits, which
    // make 6 whole bytes; the other 2 bits are dropped.
    return std::string(reinterpret_cast<const char*>(out.data()), text.size() * 5 / 8);
}

std::string decode16(const std::string& text, u32 room) {
    std::vector<u8> out(room + 1, 0);
    if (yb_decode_base16(text.data(), static_cast<u32>(text.size()), out.data(), room) != 0) return "<fail>";
    // Rounds up, because a lone last digit still yields a byte: 3 digits give 2 bytes.
    return std::string(reinterpret_cast<const char*>(out.data()), (text.size() + 1) / 2);
}

// The standard output of a shell command run over the bytes of a file.
std::string run_over(const std::string& command, const std::string& input_path) {
    std::string full = command + " < '" + input_path + "'";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(Base64, EncodingPadsTheLastGroup) {
    struct Case {
        const char* data;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode64(c.data), c.text) << c.data;
    // The '#' is there to be overwritten. A negative length counts as empty input, and the encoder
    // must still store a NUL.
    char out[8] = "#";
    EXPECT_EQ(yb_base64_encode(reinterpret_cast<const u8*>("x"), -1, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(yb_base64_encode(nullptr, 1, out), -1);
    EXPECT_EQ(yb_base64_encode(reinterpret_cast<const u8*>("x"), 1, nullptr), -1);
}

// In "Zm!v" the values are 25, 38, 0 and 47, whose 24 bits read 0x66 0x60 0x2f, that is "f`/". In
// "+/+/" the last '/' goes first; the remaining 62, 63, 62 hold 18 bits, hence the two bytes fb
// ff.
TEST(Base64, LenientDecoding) {
    struct Case {
        std::string text;
        std::string data;
        const char* why;
    } cases[] = {
        {"Zm9vYg==", "foob", "padded"},
        {"Zm9vYg", "foob", "missing '=' are completed"},
        {"Zm9vYmE", "fooba", "one '=' missing"},
        {"Zm9vYmFy", "foobar", "no padding needed"},
        {"Zm9vYg/", "foob", "a final '/' is dropped"},
        {"", "", "empty text"},
        {"Zm!v", "f`/", "characters outside the alphabet decode as 0"},
        {"/+/+", std::string("\xff\xef\xfe", 3), "the two symbols"},
        {"+/+/", std::string("\xfb\xff", 2), "a final '/' is dropped even where it is data"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode64(c.text), c.data) << c.why;
    EXPECT_EQ(yb_base64_decode(nullptr, nullptr, nullptr), -1);
}

TEST(Base64, TextLimitIs2047Characters) {
    std::string text(2047, 'A');
    // 2048 characters stand for 1536 bytes, and the one '=' added takes one away, leaving 1535.
    EXPECT_EQ(decode64(text), std::string(1535, '\0'));  // completed to 2048 characters
    text += 'A';
    // The limit applies to the text as given: 2048 characters are refused even though they need no
    // completion.
    EXPECT_EQ(decode64(text), "<fail>");
}

TEST(Base32, DecodingCases) {
    struct Case {
        std::string text;
        u32 room;
        std::string data;
        const char* why;
    } cases[] = {
        {"MZXW6YTBOI", 6, "foobar", "RFC 4648 vector without padding"},
        {"mzxw6ytboi", 6, "foobar", "lower case"},
        {"MY", 1, "f", "leftover bits dropped"},
        {"MZXW6YTBOI", 5, "<fail>", "room below len * 5 / 8"},
        {"MZXW6YTBO=", 6, "<fail>", "'=' is outside the alphabet"},
        {"MZ0W", 2, "<fail>", "'0'"},
        {"MZ1W", 2, "<fail>", "'1'"},
        {"MZ8W", 2, "<fail>", "'8'"},
        {"MZ9W", 2, "<fail>", "'9'"},
        {"", 0, "", "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode32(c.text, c.room), c.data) << c.why;

    std::string hash(32, 'A');
    // 'A' is 0 and '7' is 31, so only the last five of the 160 bits are set, which makes the
    // twentieth byte 0x1F.
    hash[31] = '7';
    u8 out[20];
    EXPECT_EQ(yb_decode_base32(hash.data(), 32, out, 20), 0);  // a magnet link's info-hash
    EXPECT_EQ(out[19], 0x1F);
}

TEST(Base16, DecodingCases) {
    struct Case {
        std::string text;
        u32 room;
        std::string data;
        const char* why;
    } cases[] = {
        {"00ff10Ab", 4, std::string("\x00\xff\x10\xab", 4), "either case"},
        {"ABC", 2, std::string("\xab\xc0", 2), "a lone last digit fills the high half"},
        {"AB:C", 2, "<fail>", "':'"},
        {"ABCg", 2, "<fail>", "'g'"},
        {std::string(32, 'f'), 16, std::string(16, '\xff'), "an eMule hash"},
        {std::string(33, 'f'), 16, "<fail>", "33 digits into 16 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode16(c.text, c.room), c.data) << c.why;
}

TEST(BaseEncodings, AgreeWithCoreutilsOnRandomInputs) {
    kxm_test::TempDir dir;
    const std::string path = dir.file("input.bin");
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(4648);
    for (int round = 0; round < 24; ++round) {
        // Sizes around the group boundaries, plus larger ones up to the decoder's text limit.
        size_t size = round < 12 ? static_cast<size_t>(round) : 1 + random() % 1500;
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a command reads it.
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

        const std::string b64 = run_over("base64 -w0", path);
        EXPECT_EQ(encode64(data), b64) << size;
        // A final '/' would be dropped by the decoder even though it is data here, so those texts
        // are checked in the encoding direction only.
        if (b64.empty() || b64.back() != '/') {  // see LenientDecoding
            EXPECT_EQ(decode64(b64), data) << size;
        }

        std::string b32 = run_over("base32 -w0", path);
        while (!b32.empty() && b32.back() == '=') b32.pop_back();  // our decoder takes no padding
        // The room is exactly `size`, so the decoder may not ask for more than the data takes: 1
        // byte is 2 characters, and 2 * 5 / 8 is 1.
        EXPECT_EQ(decode32(b32, static_cast<u32>(size)), data) << size;

        const std::string b16 = run_over("basenc --base16 -w0", path);
        EXPECT_EQ(decode16(b16, static_cast<u32>(size)), data) << size;
        std::string lower = b16;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(decode16(lower, static_cast<u32>(size)), data) << size;
    }
}
