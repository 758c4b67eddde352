// Text and hash helpers over names and responses.

#include "platform/name_util.h"

#include <string.h>

#include "platform/crc16.h"
#include "platform/string_util.h"

namespace {

// Entries a row does not fill are null, which the search has to skip. A row holds at most 18
// extensions.
struct FileTypeRow {
    int code;
    const char* extensions[18];
};

// Tested in this order: "asf" is also a video extension, but audio comes first.
const FileTypeRow kFileTypes[] = {
    {1, {"txt", "chm"}},
    {6, {"doc", "docx"}},
    {7, {"pdf"}},
    {8, {"xls", "xlsx"}},
    {10, {"ppt", "pptx"}},
    {2, {"jpg", "bmp", "png", "gif", "jpeg", "tiff", "raw"}},
    {3, {"mp3", "wav", "wma", "aiff", "midi", "amr", "vqf", "asf", "aac", "ape", "ogg"}},
    {4, {"avi", "qv", "rm", "rmvb", "mpg", "mpeg", "flv", "3gp", "mp4", "swf", "mkv", "mov", "f4v", "wmv", "mpga",
         "m3u", "dat"}},
    {5, {"exe", "img", "ipa", "apk", "msi", "jar"}},
    {9, {"rar", "zip", "7z", "iso", "bz2", "tar", "ra", "gz"}},
};

struct Entity {
    char ch;
    const char* text;
};
const Entity kEntities[] = {{'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"}};

// Shifts in one byte, then folds the top four bits into bits 4-7 and clears them, so the result
// stays below 2^28. From 0x01234567 with byte 0x41: the sum is 0x123456B1, the top bits give 0x10,
// and the result is 0x023456A1.
u32 elf_step(u32 h, u8 c) {
    h = (h << 4) + c;
    u32 g = h & 0xF0000000u;
    if (g != 0) h = (h ^ (g >> 24)) & ~g;
    return h;
}

// First place of `needle` in `text` that starts within the first `limit` bytes, or null.
const char* find_within(const char* text, const char* needle, u32 limit, const char* base) {
    // strstr runs to the terminator, so text must be terminated even though limit is given. The
    // limit is counted from base, not from text, and binds only where the match starts.
    const char* at = strstr(text, needle);
    if (at == nullptr || static_cast<u32>(at - base) >= limit) return nullptr;
    return at;
}

}  // namespace

int yb_get_file_type_from_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return -1;
    // Only the last extension counts: "a.tar.gz" is looked up as "gz" and gives 9.
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return 0;
    for (const FileTypeRow& row : kFileTypes) {
        for (const char* ext : row.extensions) {
            if (ext != nullptr && yb_stricmp(dot + 1, ext) == 0) return row.code;
        }
    }
    return 0;
}

int yb_xml_entity_ref_replace(char* text, u32 room) {
    if (text == nullptr) return -1;
    size_t len = strlen(text);
    for (size_t i = 0; i < len; ++i) {
        const Entity* entity = nullptr;
        for (const Entity& e : kEntities) {
            if (text[i] == e.ch) entity = &e;
        }
        if (entity == nullptr) continue;
        const size_t entity_len = strlen(entity->text);
        // The new length must stay below room to leave space for the terminator. "a&b" grows from
        // 3 to 3 - 1 + 5 = 7 characters and needs a room of 8.
        if (len - 1 + entity_len >= room) return -1;
        memmove(text + i + entity_len, text + i + 1, len - i);  // the rest and its terminator
        memcpy(text + i, entity->text, entity_len);
        len += entity_len - 1;
        // Steps over the inserted entity, whose own '&' would otherwise be replaced again. An
        // entity already in the input is escaped like other text: "&lt;" becomes "&amp;lt;".
        i += entity_len - 1;
    }
    return 0;
}

int is_cmwap_prompt_page(const char* response, u32 len) {
    if (response == nullptr) return 0;
    if (find_within(response, "HTTP/1.1 200 ", len, response) == nullptr) return 0;
    const char* type = find_within(response, "Content-Type:", len, response);
    if (type == nullptr) return 0;
    type += strlen("Content-Type:");
    // The search starts behind the header name, but its limit still counts from the start of the
    // response.
    const char* line_end = find_within(type, "\r\n", len, response);
    if (line_end == nullptr) return 0;
    char value[64];
    size_t value_len = static_cast<size_t>(line_end - type);
    // A longer value is cut to 63 characters, so "vnd.wap." is looked for in that part only.
    if (value_len > sizeof(value) - 1) value_len = sizeof(value) - 1;
    memcpy(value, type, value_len);
    value[value_len] = '\0';
    return strstr(value, "vnd.wap.") != nullptr ? 1 : 0;
}

// The result can be passed as start for the next piece: hashing "a" and then "b" equals hashing
// "ab".
u32 yb_elf_hashvalue(const char* text, u32 start) {
    if (text == nullptr) return 0;
    u32 h = start;
    for (const char* p = text; *p != '\0'; ++p) h = elf_step(h, static_cast<u8>(*p));
    return h;
}

u32 yb_elf_hash_bytes(const u8* data, u32 len, u32 start) {
    u32 h = start;
    for (u32 i = 0; i < len; ++i) h = elf_step(h, data[i]);
    return h;
}

u64 yb_generate_hash_from_size_crc_hashvalue(const u8* data, u32 len) {
    if (data == nullptr || len == 0) return 0;
    const u32 h = yb_elf_hash_bytes(data, len, 0xFFFFFFFFu);
    u32 crc_register = CRC16_INITIAL;
    for (u32 done = 0; done < len;) {  // the CRC calls take int lengths
        const u32 chunk = len - done > 0x40000000u ? 0x40000000u : len - done;
        // The register carries over between chunks and is finished after the last one, so chunking
        // does not alter the CRC.
        crc_register = yb_add_crc16(crc_register, data + done, static_cast<int>(chunk));
        done += chunk;
    }
    const u64 crc = yb_inv_crc16(crc_register);
    // A length of 65537 stores 1 in the low bits; such lengths are told apart only by the two
    // hashes.
    return (u64(h) << 32) | (crc << 16) | (len & 0xFFFFu);
}
