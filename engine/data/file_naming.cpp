// File names of downloads: names from links, the known-extension test, the "_N" counters and the
// final rename. Runs on the engine thread; everything but the disk look-ups is pure text work in
// the caller's buffers and on the stack.
#include "engine/data/file_naming.h"

#include <string.h>

#include "platform/base_encoding.h"
#include "platform/charset.h"
#include "platform/cid.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/string_util.h"
#include "platform/url.h"
#include "platform/url_coding.h"

namespace {

const u32 LINK_WORK_MAX = 2047;                    // longest link text a name is taken from
const u32 LINK_WORK_SIZE = LINK_WORK_MAX + 1;
const u32 NAME_WORK_SIZE = 3 * LINK_WORK_SIZE + 4;  // a GBK name of 2047 bytes grows by half in UTF-8
const u32 MAGNET_HASH_HEX = 40;
const u32 MAGNET_HASH_BASE32 = 32;
const u32 QUILLON_WRAP = 2;                        // characters around the wrapped URL at each end
const u32 SHORTEN_NEXT_CHUNK = 10;                 // characters added per round after the first chunk

const char MAGNET_HEAD[] = "magnet:?";
const char ED2K_HEAD[] = "ed2k://";
const char ED2K_ESCAPED_HEAD[] = "ed2k://%7";
const char QUILLON_HEAD[] = "quillon://";

bool starts_with(const char* text, u32 len, const char* head) {
    u32 head_len = static_cast<u32>(strlen(head));
    return len >= head_len && yb_strnicmp(text, head, head_len) == 0;
}

// Copies at most max characters of text into out (size > max), terminated.
void copy_bounded(const char* text, u32 len, char* out, u32 size) {
    memset(out, 0, size);
    memcpy(out, text, len < size - 1 ? len : size - 1);
}

bool copy_name(const char* name, char* out, u32 size) {
    size_t len = strlen(name);
    if (out == nullptr || len >= size) return false;
    memcpy(out, name, len + 1);
    return true;
}

// The name converted to UTF-8 when the conversion works; left as it is otherwise, and also when the
// conversion leaves nothing of it. A converted name that fits is taken whole (bytes that are no
// UTF-8 included), a longer one cut between characters.
int to_utf8_in_place(char* name, u32 size) {
    u32 len = static_cast<u32>(strlen(name));
    if (len == 0) return 0;
    char converted[NAME_WORK_SIZE];
    u32 capacity = sizeof converted;
    int ret = yb_any_format_to_utf8(name, len, converted, &capacity);
    if (ret != 0) return ret;
    u32 converted_len = static_cast<u32>(strnlen(converted, capacity < sizeof converted ? capacity : sizeof converted - 1));
    if (converted_len == 0) return 0;
    u32 keep = converted_len < size ? converted_len : file_naming_utf8_prefix(converted, converted_len, size - 1);
    memset(name, 0, size);
    memcpy(name, converted, keep);
    return 0;
}

// Length of the UTF-8 character at text (at most `left` bytes), or 1 for a byte that starts none.
u32 utf8_character_length(const u8* text, u32 left) {
    u32 need;
    if (text[0] < 0x80) return 1;
    if (text[0] >= 0xC2 && text[0] <= 0xDF) need = 2;
    else if (text[0] >= 0xE0 && text[0] <= 0xEF) need = 3;
    else if (text[0] >= 0xF0 && text[0] <= 0xF4) need = 4;
    else return 1;
    if (need > left) return 1;
    for (u32 i = 1; i < need; i++)
        if ((text[i] & 0xC0) != 0x80) return 1;
    return need;
}

// The last max bytes of text (len bytes), moved forward to the next character start.
u32 utf8_suffix_start(const char* text, u32 len, u32 max) {
    if (len <= max) return 0;
    u32 start = len - max;
    // Step over continuation bytes of a character the cut went through, but never past a character.
    for (u32 back = 0; back < 3 && start > back; back++) {
        u32 lead = start - 1 - back;
        const u8 c = static_cast<u8>(text[lead]);
        if ((c & 0xC0) != 0x80) {
            u32 char_len = utf8_character_length(reinterpret_cast<const u8*>(text) + lead, len - lead);
            if (lead + char_len > start) start = lead + char_len;
            break;
        }
    }
    return start;
}

// Whatever the link carried, the name ends up a plain file name of this folder.
void make_valid(char* name, u32 size) {
    if (yb_is_file_name_valid(name) != 1) yb_get_valid_name(name, size, nullptr);
}

bool name_of_magnet(const char* link, u32 len, char* name, u32 size) {
    char work[LINK_WORK_SIZE];
    copy_bounded(link, len, work, sizeof work);
    if (len > LINK_WORK_MAX) {
        char* amp = strrchr(work, '&');
        if (amp != nullptr) *amp = '\0';
    }
    u8 hash[CID_SIZE];
    char magnet_name[FILE_NAMING_MAGNET_NAME_SIZE];
    if (kx_parse_magnet_url(work, hash, magnet_name, nullptr) != 0) return false;
    return copy_name(magnet_name, name, size);
}

bool name_of_ed2k(const char* link, u32 len, char* name, u32 size) {
    char work[LINK_WORK_SIZE];
    copy_bounded(link, len, work, sizeof work);
    if (starts_with(link, len, ED2K_ESCAPED_HEAD)) kx_replace_7c(work);
    char* field = strstr(work, "|file|");
    if (field == nullptr) return false;
    field += strlen("|file|");
    char* end = strchr(field, '|');
    if (end == nullptr || end == field) return false;
    *end = '\0';
    if (!copy_name(field, name, size)) return false;
    yb_decode_file_name(name, nullptr, size);
    yb_get_valid_name(name, size, nullptr);
    to_utf8_in_place(name, size);
    return true;
}

bool name_of_url(const char* url, u32 len, char* name, u32 size) {
    if (yb_get_file_name_from_url(url, len < LINK_WORK_MAX ? len : LINK_WORK_MAX, name, size) != 0) return false;
    to_utf8_in_place(name, size);
    return true;
}

// A quillon link is base64 of the real URL with two characters of wrapping at each end.
bool name_of_quillon(const char* link, u32 len, char* name, u32 size) {
    u32 head = static_cast<u32>(strlen(QUILLON_HEAD));
    char work[LINK_WORK_SIZE];
    copy_bounded(link + head, len - head, work, sizeof work);
    u8 decoded[LINK_WORK_SIZE];
    memset(decoded, 0, sizeof decoded);
    u32 decoded_len = 0;
    if (yb_base64_decode(work, decoded, &decoded_len) != 0) return false;
    if (decoded_len < 2 * QUILLON_WRAP) return false;  // nothing would be left between the wraps
    decoded[decoded_len - QUILLON_WRAP] = '\0';
    const char* url = reinterpret_cast<const char*>(decoded) + QUILLON_WRAP;
    u32 url_len = decoded_len - 2 * QUILLON_WRAP;
    if (strnlen(url, url_len) < url_len) return false;  // a NUL inside the URL
    return name_of_url(url, url_len, name, size);
}

// Shortens name from its front so that it fits out_size bytes with its terminator: chunks of
// characters from the end, first out_size / 3 of them and then 10 at a time, are kept while they
// fit. When not even the first chunk fits, the name stays as it is.
void shorten_from_front(char* name, u32 size, u32 out_size) {
    u32 len = static_cast<u32>(strlen(name));
    if (len <= out_size - 1) return;
    static_assert(NAME_WORK_SIZE < 0x10000, "units fit the work buffer");
    u16 units[NAME_WORK_SIZE];
    u32 unit_count = NAME_WORK_SIZE;
    if (yb_any_format_to_unicode(name, len, units, &unit_count) != 0) {
        // Not text of a known code page: its last bytes, from a character start, keep the end.
        u32 start = utf8_suffix_start(name, len, out_size - 1);
        memmove(name, name + start, len - start + 1);
        return;
    }
    char kept[NAME_WORK_SIZE];
    u32 kept_len = 0;
    u32 pos = unit_count;
    u32 chunk = out_size / 3;
    while (pos > 0) {
        u32 take = chunk < pos ? chunk : pos;
        char piece[NAME_WORK_SIZE];
        u32 piece_len = sizeof piece;
        if (yb_unicode_2_utf8(units + pos - take, take, reinterpret_cast<u8*>(piece), &piece_len) != 0) break;
        if (kept_len + piece_len + 1 > out_size) break;
        memmove(kept + piece_len, kept, kept_len);
        memcpy(kept, piece, piece_len);
        kept_len += piece_len;
        pos -= take;
        chunk = SHORTEN_NEXT_CHUNK;
    }
    // Nothing fitted, or the round through UCS-2 lost bytes that are no character (the kept text is
    // then not the name's end): the name's own last bytes instead.
    if (kept_len == 0 || kept_len > len || memcmp(kept, name + len - kept_len, kept_len) != 0) {
        u32 start = utf8_suffix_start(name, len, out_size - 1);
        memmove(name, name + start, len - start + 1);
        return;
    }
    kept[kept_len] = '\0';
    copy_bounded(kept, kept_len, name, size);
}

}  // namespace

char* kx_get_file_name_from_url(const char* link, u32 link_len, char* out, u32 out_size) {
    if (out == nullptr || out_size < FILE_NAMING_MIN_OUT_SIZE || link == nullptr || link_len <= 8) return nullptr;
    u32 len = static_cast<u32>(strnlen(link, link_len));
    char name[NAME_WORK_SIZE];
    memset(name, 0, sizeof name);
    bool found;
    if (starts_with(link, len, MAGNET_HEAD)) {
        found = name_of_magnet(link, len, name, sizeof name);
    } else if (starts_with(link, len, ED2K_HEAD)) {
        found = name_of_ed2k(link, len, name, sizeof name);
    } else if (starts_with(link, len, QUILLON_HEAD)) {
        found = name_of_quillon(link, len, name, sizeof name);
    } else {
        found = name_of_url(link, len, name, sizeof name);
    }
    if (!found || name[0] == '\0') return nullptr;
    shorten_from_front(name, sizeof name, out_size);
    copy_bounded(name, static_cast<u32>(strlen(name)), out, out_size);
    // Longer names could never be a download's name: no file system takes their entries.
    file_naming_shorten_keeping_extension(out, FILE_NAMING_MAX_NAME_BYTES);
    make_valid(out, out_size);
    return out;
}

int kx_parse_magnet_url(const char* link, u8 info_hash[20], char name[FILE_NAMING_MAGNET_NAME_SIZE],
                        u64* size_out) {
    if (link == nullptr || info_hash == nullptr || name == nullptr) return -1;
    const char* btih = strstr(link, "btih:");
    if (btih == nullptr) return FILE_NAMING_ERR_NO_MAGNET_HASH;
    const char* hash = btih + strlen("btih:");
    size_t after = strlen(hash);
    if (after < MAGNET_HASH_BASE32) return FILE_NAMING_ERR_NO_MAGNET_HASH;
    u32 hash_len = MAGNET_HASH_HEX;
    if (after < MAGNET_HASH_HEX || yb_string_to_cid(hash, info_hash) != 0) {
        hash_len = MAGNET_HASH_BASE32;
        if (yb_decode_base32(hash, MAGNET_HASH_BASE32, info_hash, CID_SIZE) != 0) return -1;
    }
    if (size_out != nullptr) {
        *size_out = 0;
        const char* xl = strstr(link, "xl=");
        if (xl != nullptr) {
            xl += strlen("xl=");
            const char* end = strchr(xl, '&');
            u32 digits = end != nullptr ? static_cast<u32>(end - xl) : static_cast<u32>(strlen(xl));
            int ret = yb_str_to_u64(xl, digits, size_out);
            if (ret != 0) return yb_pass_up(ret);
        }
    }
    memset(name, 0, FILE_NAMING_MAGNET_NAME_SIZE);
    const char* dn = strstr(link, "dn=");
    if (dn == nullptr) {
        memcpy(name, hash, hash_len);
        return 0;
    }
    dn += strlen("dn=");
    const char* end = strchr(dn, '&');
    u32 len = end != nullptr ? static_cast<u32>(end - dn) : static_cast<u32>(strlen(dn));
    copy_bounded(dn, len, name, FILE_NAMING_MAGNET_NAME_SIZE);
    yb_decode_file_name(name, nullptr, FILE_NAMING_MAGNET_NAME_SIZE);
    yb_get_valid_name(name, FILE_NAMING_MAGNET_NAME_SIZE, nullptr);
    return to_utf8_in_place(name, FILE_NAMING_MAGNET_NAME_SIZE);
}

u32 file_naming_utf8_prefix(const char* text, u32 len, u32 max) {
    if (text == nullptr) return 0;
    u32 pos = 0;
    while (pos < len) {
        u32 step = utf8_character_length(reinterpret_cast<const u8*>(text) + pos, len - pos);
        if (pos + step > max) break;
        pos += step;
    }
    return pos;
}

void file_naming_shorten_keeping_extension(char* name, u32 max) {
    if (name == nullptr || max == 0) return;
    u32 len = static_cast<u32>(strlen(name));
    if (len <= max) return;
    const char* dot = get_file_suffix(name);
    u32 suffix_len = dot != nullptr ? static_cast<u32>(strlen(dot)) : 0;
    if (dot == nullptr || dot == name || suffix_len > max / 2) {
        name[file_naming_utf8_prefix(name, len, max)] = '\0';
        return;
    }
    u32 stem = file_naming_utf8_prefix(name, static_cast<u32>(dot - name), max - suffix_len);
    memmove(name + stem, dot, suffix_len + 1);
}

void kx_replace_7c(char* text) {
    if (text == nullptr) return;
    char* write = text;
    for (const char* read = text; *read != '\0';) {
        if (read[0] == '%' && read[1] == '7' && (read[2] == 'C' || read[2] == 'c')) {
            *write++ = '|';
            read += 3;
        } else {
            *write++ = *read++;
        }
    }
    *write = '\0';
}

int is_excellent_filename(const char* name) {
    const char* suffix = get_file_suffix(name);
    if (suffix == nullptr) return 0;
    // The known extensions are the platform's binary-file suffixes.
    for (u32 i = 0; i < BINARY_SUFFIX_COUNT; i++) {
        if (yb_stricmp(suffix, yb_binary_suffix(i)) == 0) return 1;
    }
    return 0;
}

const char* get_file_suffix(const char* name) { return name == nullptr ? nullptr : strrchr(name, '.'); }

int file_naming_counter_name(const char* name, u32 n, char* out, u32 size) {
    const char* dot = get_file_suffix(name);
    u32 stem_len = dot != nullptr ? static_cast<u32>(dot - name) : static_cast<u32>(strlen(name));
    char counter[16];
    int counter_len = yb_snprintf(counter, sizeof counter, "_%u", n);
    size_t suffix_len = dot != nullptr ? strlen(dot) : 0;
    if (out == nullptr || stem_len + counter_len + suffix_len >= size) return FILE_NAMING_ERR_NAME_TOO_LONG;
    memcpy(out, name, stem_len);
    memcpy(out + stem_len, counter, counter_len);
    memcpy(out + stem_len + counter_len, dot != nullptr ? dot : "", suffix_len + 1);
    return 0;
}

namespace {

bool join_path(const char* dir, const char* name, u32 reserve, char* path, u32 size) {
    if (strlen(dir) + strlen(name) + reserve >= size) return false;
    yb_snprintf(path, static_cast<int>(size), "%s%s", dir, name);
    return true;
}

// 1 when dir + name exists, or dir + name + also exists; -1 when a path does not fit.
int is_taken(const char* dir, const char* name, const char* also, u32 reserve) {
    char path[FILE_NAMING_PATH_SIZE];
    if (!join_path(dir, name, reserve, path, sizeof path)) return -1;
    if (yb_file_exist(path) == 1) return 1;
    if (also == nullptr) return 0;
    if (strlen(path) + strlen(also) + reserve >= sizeof path) return -1;
    strcat(path, also);
    return yb_file_exist(path) == 1 ? 1 : 0;
}

}  // namespace

int file_naming_first_free(const char* dir, const char* name, u32 last_counter, const char* also_free_suffix,
                           u32 reserve, char* out, u32 size) {
    if (dir == nullptr || name == nullptr || out == nullptr) return FILE_NAMING_ERR_NO_NAME;
    char candidate[FILE_NAMING_PATH_SIZE];
    if (!copy_name(name, candidate, sizeof candidate)) return FILE_NAMING_ERR_NAME_TOO_LONG;
    for (u32 n = 0;; n++) {
        int taken = is_taken(dir, candidate, also_free_suffix, reserve);
        if (taken < 0) return FILE_NAMING_ERR_NAME_TOO_LONG;
        if (taken == 0) break;
        if (n > last_counter || n == 0xFFFFFFFFu) return FILE_NAMING_ERR_NO_NAME;
        int ret = file_naming_counter_name(name, n, candidate, sizeof candidate);
        if (ret != 0) return ret;
    }
    return copy_name(candidate, out, size) ? 0 : FILE_NAMING_ERR_NAME_TOO_LONG;
}

int get_unique_file_name_in_path(const char* dir, char* name, u32 size) {
    if (dir == nullptr || name == nullptr || strlen(name) + 2 > size) return -1;
    switch (file_naming_first_free(dir, name, FILE_NAMING_MAX_COUNTER, nullptr, 0, name, size)) {
        case 0: return 0;
        case FILE_NAMING_ERR_NO_NAME: return -2;
        default: return -3;
    }
}

int file_naming_change_qd_name(const char* dir, const char* file_name, u32 qd_flag, char* final_name, u32 size) {
    if (dir == nullptr || file_name == nullptr) return FILE_NAMING_ERR_NO_NAME;
    if (qd_flag != 1) {
        // Nothing to rename; giving the finished file a ".qd" would hide it from its owner.
        if (final_name != nullptr && !copy_name(file_name, final_name, size)) return FILE_NAMING_ERR_NAME_TOO_LONG;
        return 0;
    }
    size_t len = strlen(file_name);
    size_t qd_len = strlen(FILE_NAMING_QD_SUFFIX);
    if (len <= qd_len || strcmp(file_name + len - qd_len, FILE_NAMING_QD_SUFFIX) != 0) return FILE_NAMING_ERR_NO_NAME;
    char target[FILE_NAMING_PATH_SIZE];
    copy_bounded(file_name, static_cast<u32>(len - qd_len), target, sizeof target);
    if (yb_is_file_name_valid(target) != 1) return FILE_NAMING_ERR_NO_NAME;

    char chosen[FILE_NAMING_PATH_SIZE];
    int ret = file_naming_first_free(dir, target, FILE_NAMING_MAX_COUNTER, nullptr, 0, chosen, sizeof chosen);
    if (ret != 0) return ret;
    if (final_name != nullptr && strlen(chosen) >= size) return FILE_NAMING_ERR_NAME_TOO_LONG;
    char from[FILE_NAMING_PATH_SIZE];
    char to[FILE_NAMING_PATH_SIZE];
    if (!join_path(dir, file_name, 0, from, sizeof from) || !join_path(dir, chosen, 0, to, sizeof to)) {
        return FILE_NAMING_ERR_NAME_TOO_LONG;
    }
    ret = yb_rename_file(from, to);
    if (ret != 0) return yb_pass_up(ret);
    if (final_name != nullptr) copy_name(chosen, final_name, size);
    return 0;
}

void file_naming_drop_qd(char* file_name, u32* qd_flag) {
    if (file_name == nullptr || qd_flag == nullptr || *qd_flag != 1) return;
    size_t len = strlen(file_name);
    size_t qd_len = strlen(FILE_NAMING_QD_SUFFIX);
    if (len >= qd_len) file_name[len - qd_len] = '\0';
    *qd_flag = 0;
}

namespace {

constexpr u32 kBase64MaxText = 4096;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int kx_base64_decode(const char* text, u8* out, u32* out_len) {
    if (text == nullptr || out == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = strnlen(text, kBase64MaxText + 1);
    if (len > kBase64MaxText) return ERR_INVALID_ARGUMENT;
    u32 written = 0;
    for (size_t at = 0; at < len; at += 4) {
        char group[4] = {'=', '=', '=', '='};  // a short last group is padded
        for (size_t k = 0; k < 4 && at + k < len; ++k) group[k] = text[at + k];
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = group[k] == '=' ? 0 : base64_value(group[k]);
            if (v[k] < 0) return ERR_INVALID_ARGUMENT;
        }
        const u32 bits = (u32(v[0]) << 18) | (u32(v[1]) << 12) | (u32(v[2]) << 6) | u32(v[3]);
        out[written++] = static_cast<u8>(bits >> 16);
        if (group[2] != '=') out[written++] = static_cast<u8>(bits >> 8);
        if (group[3] != '=') out[written++] = static_cast<u8>(bits);
        if (group[3] == '=') break;
    }
    *out_len = written;
    return SUCCESS;
}

