/*
 * Checks helpers that work on text and byte buffers: file types by extension, XML escaping in
 * place, recognition of a gateway page, and two hashes. The calls are independent of each other.
 * Most checks concern the edges: null or empty input, a length shorter than the text, and a buffer
 * with no room to grow.
 */
#include "platform/name_util.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(NameUtil, FileTypeByExtension) {
    // An empty or null name gives -1, while a name with no known extension gives 0. Case does not
    // matter, and only the part after the last dot counts: "backup.tar.gz" is judged by "gz".
    struct Case {
        const char* name;
        int type;
    } cases[] = {
        {"", -1},           {"README", 0},        {"a.unknown", 0},    {"notes.TXT", 1},
        {"movie.final.MkV", 4}, {"song.asf", 3},  // audio is tested before video
        {"photo.jpeg", 2},  {"setup.exe", 5},     {"report.docx", 6},  {"paper.pdf", 7},
        {"sheet.xls", 8},   {"backup.tar.gz", 9}, {"talk.pptx", 10},   {"trailing.", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_get_file_type_from_name(c.name), c.type) << c.name;
    EXPECT_EQ(yb_get_file_type_from_name(nullptr), -1);
}

TEST(NameUtil, XmlEntitiesReplacedInPlaceWithinRoom) {
    char text[64] = "a<b & \"c\" 'd'>";
    // The ampersand that starts each inserted entity must not be escaped again, or "&lt;" would
    // become "&amp;lt;".
    ASSERT_EQ(yb_xml_entity_ref_replace(text, sizeof(text)), 0);
    EXPECT_STREQ(text, "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");

    char empty[4] = "";
    EXPECT_EQ(yb_xml_entity_ref_replace(empty, sizeof(empty)), 0);

    // "x&y" grows to "x&amp;y" (7 characters): room 8 fits it, room 7 does not.
    char fits[8] = "x&y";
    // The room includes the terminating null: 7 characters and the null fill all 8 bytes.
    EXPECT_EQ(yb_xml_entity_ref_replace(fits, 8), 0);
    EXPECT_STREQ(fits, "x&amp;y");
    char tight[16] = "<x&y";
    // The array has 16 bytes, but the call is told 8. "&lt;x&y" takes exactly 8 with its null, and
    // the second entity would add 4 more.
    EXPECT_EQ(yb_xml_entity_ref_replace(tight, 8), -1);
    EXPECT_STREQ(tight, "&lt;x&y");  // the first replacement stays, the second did not fit
}

TEST(NameUtil, WapGatewayPromptPage) {
    const char* prompt = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.xhtml+xml\r\n\r\n<html/>";
    const char* plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html/>";
    EXPECT_EQ(is_cmwap_prompt_page(prompt, static_cast<u32>(strlen(prompt))), 1);
    EXPECT_EQ(is_cmwap_prompt_page(plain, static_cast<u32>(strlen(plain))), 0);
    EXPECT_EQ(is_cmwap_prompt_page(prompt, 10), 0);  // the header lies beyond the bytes given
    EXPECT_EQ(is_cmwap_prompt_page("HTTP/1.1 404 Not Found\r\nContent-Type: vnd.wap.x\r\n", 60), 0);
    EXPECT_EQ(is_cmwap_prompt_page(nullptr, 10), 0);
}

TEST(NameUtil, ElfAndSizeCrcHashes) {
    EXPECT_EQ(yb_elf_hashvalue("hello", 0), 0x6EC32Fu);
    // The second argument is the hash so far, so a text can be hashed in pieces. A null text gives
    // 0 whatever that argument is.
    EXPECT_EQ(yb_elf_hashvalue("abc", yb_elf_hashvalue("hello", 0)), 0xC335163u);  // continues
    EXPECT_EQ(yb_elf_hashvalue(nullptr, 7), 0u);

    // The result packs three fields: the ELF hash in the upper 32 bits, the CRC in the next 16 and
    // the length in the lowest 16.
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // ELF hash from 0xFFFFFFFF, the CRC-16/X-25 check value 0x906E, and the length 9.
    EXPECT_EQ(yb_generate_hash_from_size_crc_hashvalue(check, 9), 0x0678BEE9906E0009ull);
    EXPECT_EQ(yb_generate_hash_from_size_crc_hashvalue(check, 0), 0u);
    EXPECT_EQ(yb_generate_hash_from_size_crc_hashvalue(nullptr, 9), 0u);
}
