// Magnet link parsing and the names made from an info-hash. Pure functions, any thread; the magnet
// task, the engine API and the fuzz target call them.
#include "engine/bt/bt_magnet_link.h"

#include <stdio.h>
#include <string.h>

#include "platform/base_encoding.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/url_coding.h"

namespace {

// A link is cut at "&", and the first two letters of each part send it to the hash parser or the
// tracker parser; other parts are ignored. The part parsers may stop halfway with trackers already
// in the list, and bm_parse_url is the one place that empties it after an error. The name and path
// builders work from the 20 raw bytes and share hex_upper.
const char kHead[] = "magnet:?";
const char kBtih[] = "urn:btih:";
const u32 kBase32Length = 32;
const u32 kHexLength = 40;

// The length is compared first, so a short part is never read past its end.
bool starts_with(const char* part, u32 length, const char* prefix) {
    const size_t n = strlen(prefix);
    return length >= n && memcmp(part, prefix, n) == 0;
}

const char* find_in(const char* part, u32 length, const char* needle) {
    // As n is added to i rather than taken from length, a needle longer than the part just gives
    // null.
    const size_t n = strlen(needle);
    for (u32 i = 0; i + n <= length; i++)
        if (memcmp(part + i, needle, n) == 0) return part + i;
    return nullptr;
}

// The hash of an "xt" part; *found 1 when a value of a hash's length decoded.
int parse_xt(const char* part, u32 length, u8* info_hash, bool* found) {
    const u32 from = length > 3 ? 3 : length;  // "xt=" comes before the urn
    // Searched for, not expected at a fixed place, so "xt.1=urn:btih:..." is found as well.
    const char* urn = find_in(part + from, length - from, kBtih);
    if (urn == nullptr) return BM_ERR_BAD_LINK;
    const char* value = urn + strlen(kBtih);
    // The value runs to the end of the part: 52 characters less the 12 of "xt=urn:btih:" leave 40,
    // which selects hexadecimal.
    const u32 n = static_cast<u32>(part + length - value);
    u8 hash[BM_INFO_HASH_SIZE] = {};
    int ret = SUCCESS;
    if (n == kBase32Length)
        ret = yb_decode_base32(value, n, hash, sizeof hash);
    else if (n == kHexLength)
        ret = yb_decode_base16(value, n, hash, sizeof hash);
    else
        return SUCCESS;  // another length (a 39-character typo, a v2 hash): not this part's hash
    if (ret != SUCCESS) return BM_ERR_BAD_LINK;
    static const u8 kZero[BM_INFO_HASH_SIZE] = {};
    if (memcmp(hash, kZero, sizeof hash) == 0) return BM_ERR_BAD_LINK;
    // Decoding goes to a local buffer, so a bad part never leaves half a hash in info_hash. With
    // several usable "xt" parts the last one wins.
    memcpy(info_hash, hash, sizeof hash);
    *found = true;
    return SUCCESS;
}

int parse_tr(const char* part, u32 length, LIST* trackers) {
    // Cannot be null here, because parse_parts has already refused parts without "=".
    const char* eq = static_cast<const char*>(memchr(part, '=', length));
    const u32 n = static_cast<u32>(part + length - (eq + 1));
    // The terminator needs a place too, so 2,047 escaped characters are the most accepted.
    if (n >= BM_TRACKER_URL_MAX) return BM_ERR_BAD_ARGUMENT;
    char encoded[BM_TRACKER_URL_MAX];
    memcpy(encoded, eq + 1, n);
    encoded[n] = '\0';
    void* block = nullptr;
    int ret = yb_malloc(BM_TRACKER_URL_MAX, &block);
    if (ret != SUCCESS) return ret;
    char* url = static_cast<char*>(block);
    // Links carry their tracker URLs escaped whole ("http%3A%2F%2F..."): every escape is decoded.
    if (url_object_decode_ex(encoded, url, BM_TRACKER_URL_MAX) < 0) {
        yb_free(url);
        return BM_ERR_BAD_ARGUMENT;
    }
    // An empty "tr=" is skipped without an error and adds no string to the list.
    if (url[0] == '\0') {
        yb_free(url);
        return SUCCESS;
    }
    ret = list_push(trackers, url);
    // After a successful push the list owns the string; after a failed one it still belongs to
    // this function.
    if (ret != SUCCESS) yb_free(url);
    return ret;
}

int parse_parts(const char* link, u32 length, u8* info_hash, LIST* trackers) {
    const u32 head = static_cast<u32>(strlen(kHead));
    if (length < head || memcmp(link, kHead, head) != 0) return BM_ERR_BAD_LINK;
    bool found = false;
    for (u32 at = head; at < length;) {
        const char* part = link + at;
        const char* amp = static_cast<const char*>(memchr(part, '&', length - at));
        const u32 n = amp != nullptr ? static_cast<u32>(amp - part) : length - at;
        // Steps over the part and its "&" before the empty-part test; the other way round, "&&"
        // would loop forever. In "magnet:?xt=a&tr=b" the parts start at 8 and 13, and the loop
        // ends at 18, past the length of 17.
        at += n + 1;
        if (n == 0) continue;
        if (memchr(part, '=', n) == nullptr) return BM_ERR_BAD_LINK;
        int ret = SUCCESS;
        // Only the first letters count, so numbered names such as "tr.1" are taken too.
        if (starts_with(part, n, "xt"))
            ret = parse_xt(part, n, info_hash, &found);
        else if (starts_with(part, n, "tr") && trackers != nullptr)
            ret = parse_tr(part, n, trackers);
        if (ret != SUCCESS) return ret;
    }
    // A link without a hash would have the task search for nothing.
    return found ? static_cast<int>(SUCCESS) : static_cast<int>(BM_ERR_BAD_LINK);
}

// Upper-case hex digits of count bytes, terminated.
void hex_upper(const u8* bytes, u32 count, char* out) {
    str2hex(bytes, static_cast<int>(count), out, static_cast<int>(2 * count + 1));
    out[2 * count] = '\0';
}

}  // namespace

int bm_parse_url(const char* link, u32 length, u8* info_hash, u32 hash_len, LIST* trackers) {
    if (link == nullptr || info_hash == nullptr || hash_len != BM_INFO_HASH_SIZE || length > BM_LINK_MAX)
        return BM_ERR_BAD_ARGUMENT;
    // A terminator inside the given length ends the link there; finding it first makes strlen stop
    // within the caller's bounds.
    if (memchr(link, '\0', length) != nullptr) length = static_cast<u32>(strlen(link));
    const int ret = parse_parts(link, length, info_hash, trackers);
    // Frees the whole list, including strings it held before the call, so callers should pass an
    // empty one.
    if (ret != SUCCESS) bm_free_trackers(trackers);
    return ret;
}

void bm_default_torrent_name(const u8* info_hash, char* out) {
    hex_upper(info_hash, BM_INFO_HASH_SIZE, out);
    // Nine bytes are the eight of ".torrent" and the terminator, filling the 49 exactly.
    memcpy(out + 2 * BM_INFO_HASH_SIZE, ".torrent", 9);
}

void bm_cache_path(const u8* info_hash, char* out) {
    char first[3], last[3], whole[2 * BM_INFO_HASH_SIZE + 1];
    hex_upper(info_hash, 1, first);
    hex_upper(info_hash + BM_INFO_HASH_SIZE - 1, 1, last);
    hex_upper(info_hash, BM_INFO_HASH_SIZE, whole);
    snprintf(out, BM_CACHE_PATH_SIZE, "/%s/%s/%s.torrent", first, last, whole);
}

void bm_free_trackers(LIST* trackers) {
    if (trackers == nullptr) return;
    // A failing pop also ends the loop, which could otherwise spin on a list that does not shrink.
    void* element = nullptr;
    while (list_size(trackers) != 0 && list_pop(trackers, &element) == SUCCESS) yb_free(element);
}
