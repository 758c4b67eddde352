// The ed2k link parser and builder. Every field is checked before it is used: the size and hash
// fields by their exact forms, the options by their decoded lengths.

#include "engine/emule/ed2k_link.h"

#include <string.h>

#include "engine/data/file_naming.h"
#include "platform/base_encoding.h"
#include "platform/charset.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"

namespace {

// Splits a pasted link at its bars and fills one record from the pieces, or formats a link from a
// name, a size and a hash. Parsing runs in two passes over the same list: the five leading fields
// are read by position, then the fields are tried as options by their prefix. Helpers write
// straight into the caller's record and may stop halfway, because the entry point releases the
// record's heap parts when one of them fails. The pieces themselves live on the heap until the
// function that split them returns.
enum : u32 {
    kFieldScheme = 0,
    kFieldFile = 1,
    kFieldName = 2,
    kFieldSize = 3,
    kFieldHash = 4,
    kFixedFields = 5,
    kHashHexDigits = 32,
    kAichBase32Chars = 32,  // 160 bits exactly; 33 characters would carry 5 bits more
    kConvertRoom = ED2K_NAME_MAX,
};

constexpr char kPrefix[] = "ed2k://|file|";

// The pieces of a split, freed with the holder.
struct Pieces {
    // The destructor frees the strings on each return path, so pointers taken from the list must
    // not outlive the holder.
    LIST list;
    Pieces() { list_init(&list); }
    ~Pieces() {
        void* piece = nullptr;
        while (list_pop(&list, &piece) == SUCCESS && piece != nullptr) yb_free(piece);
    }
    // A copy would free the same strings twice, and the ring of nodes leads back to the address of
    // the original head.
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
};

// Case matters here, unlike in the check of the scheme: "H=" is not taken for "h=".
bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

int read_fixed_fields(LIST* fields, ED2K_LINK* out);
int read_name(const char* field, ED2K_LINK* out);
void normalise_code_page(char* name);
int read_size(const char* field, u64* out);
int read_hash(const char* field, u8* out);
int read_option(const char* field, ED2K_LINK* out);
int read_aich_root(const char* text, u8* out);
int read_sources(const char* field, LIST* sources);
int read_part_hashes(const char* text, ED2K_LINK* out);
void free_sources(LIST* sources);

}  // namespace

// Clears the record without freeing what it held, so a record from an earlier parse must be
// released before it is used again.
int emule_extract_ed2k_link(char* link, ED2K_LINK* out) {
    if (link == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof(*out));
    list_init(&out->sources);
    // A link that already has a bar keeps its "%7C", which there belongs to a field such as the
    // name; replacing it would split that field in two.
    if (strchr(link, '|') == nullptr) kx_replace_7c(link);
    Pieces fields;
    int ret = yb_divide_str(link, '|', &fields.list);
    if (ret != SUCCESS) return ret == ERR_INVALID_ARGUMENT ? -1 : ret;
    if (list_size(&fields.list) < kFixedFields) return -1;
    ret = read_fixed_fields(&fields.list, out);
    // Stops at the first option that fails. The closing "/" comes through here too and is ignored
    // as an unknown field.
    for (LIST_NODE* n = fields.list.next; ret == SUCCESS && n != &fields.list; n = n->next)
        ret = read_option(static_cast<const char*>(n->element), out);
    // The one place that cleans up after a failed helper, which may leave sources or a part-hash
    // buffer in the record.
    if (ret != SUCCESS) emule_release_ed2k_link(out);
    return ret;
}

void emule_release_ed2k_link(ED2K_LINK* link) {
    if (link == nullptr) return;
    free_sources(&link->sources);
    yb_free(link->part_hashes);
    link->part_hashes = nullptr;
    link->part_hash_len = 0;
}

// The name "a.txt" with size 1000 takes 13 + 5 + 1 + 4 + 1 + 32 + 2 = 58 characters, so the buffer
// must have at least 59 bytes.
int emule_create_ed2k_link(char* out, u32* length, const char* name, u64 size, const u8* file_hash) {
    if (out == nullptr || length == nullptr || name == nullptr || file_hash == nullptr) return ERR_INVALID_ARGUMENT;
    // One zeroed byte more than the digits keeps the text terminated for the formatter.
    char hex[kHashHexDigits + 1] = {};
    int ret = str2hex(file_hash, ED2K_FILE_HASH_SIZE, hex, kHashHexDigits);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The formatter cuts what does not fit: a cut link would name another file, so it is refused.
    const u64 needed = (sizeof(kPrefix) - 1) + strlen(name) + 1 + yb_digit_bit_count(size) + 1 + kHashHexDigits + 2;
    // The size reported includes the terminator, so the caller can allocate exactly that and call
    // again; it is capped at the largest u32 instead of wrapping.
    if (needed + 1 > *length) {
        *length = needed + 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(needed + 1);
        return ERR_BUFFER_TOO_SMALL;
    }
    const int written = yb_snprintf(out, static_cast<int>(needed + 1), "%s%s|%llu|%s|/", kPrefix, name,
                                    static_cast<unsigned long long>(size), hex);
    *length = static_cast<u32>(written);
    return SUCCESS;
}

namespace {

// Needs the caller's check for five pieces: the list is a ring, and a shorter one would lead the
// loop onto its head, which holds no field.
int read_fixed_fields(LIST* fields, ED2K_LINK* out) {
    const char* field[kFixedFields];
    LIST_NODE* n = fields->next;
    for (u32 i = 0; i < kFixedFields; ++i, n = n->next) field[i] = static_cast<const char*>(n->element);
    if (yb_stricmp(field[kFieldScheme], "ed2k://") != 0 || yb_stricmp(field[kFieldFile], "file") != 0) return -1;
    int ret = read_name(field[kFieldName], out);
    if (ret != SUCCESS) return ret;
    ret = read_size(field[kFieldSize], &out->file_size);
    if (ret != SUCCESS) return ret;
    return read_hash(field[kFieldHash], out->file_hash);
}

int read_name(const char* field, ED2K_LINK* out) {
    // Decoded into a buffer as long as the field, so that a long field of escapes that decodes
    // short enough is not refused for its encoded length.
    const u32 field_length = static_cast<u32>(strlen(field));
    void* block = nullptr;
    int ret = yb_malloc(field_length + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* decoded = static_cast<char*>(block);
    const int escapes = url_object_decode(field, decoded, field_length + 1);
    // Each decoded escape turns three characters into one, so "a%20b" with 5 characters and 1
    // escape has length 3. The length is computed because strlen would stop at a decoded NUL.
    const u32 length = escapes < 0 ? 0 : field_length - 2 * static_cast<u32>(escapes);
    if (escapes < 0 || length > ED2K_NAME_MAX) {
        yb_free(decoded);
        return ED2K_ERR_BAD_NAME;
    }
    // A decoded NUL would end the name early: it is repaired like any other control byte.
    for (u32 i = 0; i < length; ++i)
        if (decoded[i] == '\0') decoded[i] = '_';
    memcpy(out->name, decoded, length);
    out->name[length] = '\0';
    yb_free(decoded);
    // The conversion comes before the name check, so that the bytes it produces are checked and
    // repaired as well.
    normalise_code_page(out->name);
    if (yb_is_file_name_valid(out->name) != 1) yb_get_valid_name(out->name, sizeof(out->name), nullptr);
    return SUCCESS;
}

// Converts through a separate buffer and copies back on success; otherwise the name stays as it
// was.
void normalise_code_page(char* name) {
    const int page = yb_conjecture_code_page(name);
    if (page != CODE_PAGE_UTF8 && page != CODE_PAGE_BIG5) return;
    char converted[kConvertRoom] = {};
    u32 converted_length = sizeof(converted);
    const u32 length = static_cast<u32>(strlen(name));
    const int ret = page == CODE_PAGE_UTF8 ? yb_utf8_2_gbk(name, length, converted, &converted_length)
                                           : yb_big5_2_utf8(name, length, converted, &converted_length);
    // A result of at most 1015 bytes passes, which leaves room in the name for the terminator.
    if (ret != SUCCESS || converted_length >= sizeof(converted)) return;
    memcpy(name, converted, converted_length);
    name[converted_length] = '\0';
}

int read_size(const char* field, u64* out) {
    u64 size = 0;
    // Text that is no number becomes 0, which the range check below refuses together with a real
    // 0.
    if (yb_str_to_u64(field, static_cast<u32>(strlen(field)), &size) != SUCCESS) size = 0;
    // (size - 1) >> 32 at most 63: 1 .. 2^38, and 0 wraps far above.
    if (((size - 1) >> 32) > 63) return -1;
    *out = size;
    return SUCCESS;
}

int read_hash(const char* field, u8* out) {
    // The exact length is checked first, so a decoded hash always fills its 16 bytes; part hashes
    // rely on this too.
    if (strlen(field) != kHashHexDigits) return -1;
    return yb_decode_base16(field, kHashHexDigits, out, ED2K_FILE_HASH_SIZE) == SUCCESS ? SUCCESS : -1;
}

// An unknown field counts as success, so a link with options not handled here still parses.
int read_option(const char* field, ED2K_LINK* out) {
    if (starts_with(field, "h=")) return read_aich_root(field + 2, out->aich_root);
    if (starts_with(field, "sources,")) return read_sources(field, &out->sources);
    if (starts_with(field, "p=")) return read_part_hashes(field + 2, out);
    if (starts_with(field, "s=")) {
        // Cleared first so that a shorter second URL keeps no tail of the first one.
        memset(out->http_url, 0, sizeof(out->http_url));
        yb_strncpy(out->http_url, field + 2, ED2K_HTTP_URL_MAX);
    }
    return SUCCESS;
}

int read_aich_root(const char* text, u8* out) {
    if (strlen(text) != kAichBase32Chars) return -1;
    return yb_decode_base32(text, kAichBase32Chars, out, ED2K_AICH_ROOT_SIZE) == SUCCESS ? SUCCESS : -1;
}

int read_sources(const char* field, LIST* sources) {
    Pieces pieces;
    int ret = yb_divide_str(field, ',', &pieces.list);
    if (ret != SUCCESS) return ret;
    // Earlier sources are dropped once the split has worked, so the last "sources," field replaces
    // the list instead of adding to it.
    free_sources(sources);
    // The first piece is the word "sources" itself.
    for (LIST_NODE* n = pieces.list.next->next; n != &pieces.list; n = n->next) {
        auto* piece = static_cast<char*>(n->element);
        char* colon = strchr(piece, ':');
        if (colon == nullptr) continue;
        *colon = '\0';
        u32 ip = 0;
        // Not an address: skipped, where 0xFFFFFFFF would pass for a (broadcast) high id.
        if (yb_inet_aton(piece, &ip) != SUCCESS) continue;
        void* block = nullptr;
        ret = yb_malloc(sizeof(ED2K_LINK_SOURCE), &block);
        if (ret != SUCCESS) return yb_pass_up(ret);
        auto* source = static_cast<ED2K_LINK_SOURCE*>(block);
        source->ip = ip;
        source->port = static_cast<u16>(yb_atoi(colon + 1));
        ret = list_push(sources, source);
        if (ret != SUCCESS) {
            // The record is not in the list yet and must be freed here; those pushed before it are
            // freed by the release in the entry point.
            yb_free(source);
            return ret;
        }
    }
    return SUCCESS;
}

int read_part_hashes(const char* text, ED2K_LINK* out) {
    Pieces pieces;
    int ret = yb_divide_str(text, ':', &pieces.list);
    if (ret != SUCCESS) return ret == ERR_INVALID_ARGUMENT ? -1 : ret;
    const u32 count = list_size(&pieces.list);
    yb_free(out->part_hashes);
    out->part_hashes = nullptr;
    out->part_hash_len = 0;
    // Keeps the byte count within a u32: 268435455 hashes still fit, while one more would make
    // 2^32 bytes and wrap to 0.
    if (count == 0 || count > 0xFFFFFFFFu / ED2K_PART_HASH_SIZE) return -1;
    void* block = nullptr;
    ret = yb_malloc(count * ED2K_PART_HASH_SIZE, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The record owns the buffer before the hashes are decoded, so a bad hash can simply return
    // and the entry point frees it.
    out->part_hashes = static_cast<u8*>(block);
    out->part_hash_len = count * ED2K_PART_HASH_SIZE;
    u8* at = out->part_hashes;
    for (LIST_NODE* n = pieces.list.next; n != &pieces.list; n = n->next, at += ED2K_PART_HASH_SIZE) {
        if (read_hash(static_cast<const char*>(n->element), at) != SUCCESS) return -1;
    }
    return SUCCESS;
}

// Leaves the list empty but usable, so new sources can be pushed right after.
void free_sources(LIST* sources) {
    if (sources->next == nullptr) return;  // a cleared record that was never parsed into
    void* source = nullptr;
    while (list_pop(sources, &source) == SUCCESS && source != nullptr) yb_free(source);
}

}  // namespace
