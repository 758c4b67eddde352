// Magnet links ("magnet:?xt=urn:btih:...&tr=..."): the info-hash and tracker URLs a magnet task
// starts from, the default torrent file name and the torrent cache's path of an info-hash. Links
// come from users and web pages: every length is bounded before anything is copied. Pure functions,
// any thread.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

enum {
    BM_LINK_MAX = 2048,            // link characters
    BM_TRACKER_URL_MAX = 2048,     // a decoded tracker URL with its terminator
    BM_INFO_HASH_SIZE = 20,
    BM_ERR_BAD_ARGUMENT = 4112,    // a null argument, a hash size other than 20, a link too long
    BM_ERR_BAD_LINK = 15412,       // not "magnet:?", a part without "=", no usable "xt"
    BM_TORRENT_NAME_SIZE = 49,     // 40 hexadecimal digits, ".torrent" and the terminator
    BM_CACHE_PATH_SIZE = 56,       // "/AA/BB/<40 HEX>.torrent" and the terminator
};

// Parses the first `length` characters of link: the info-hash of its "xt=urn:btih:" part (32
// base32 or 40 hexadecimal characters, either case) into info_hash, and, when trackers is not null,
// every "tr" part's URL with every escape decoded appended as a new yb_malloc'ed string (the caller frees
// them; after an error the list is left empty). Parts are cut at "&"; empty ones are skipped.
// 0; 4112 for a null link or output, hash_len other than 20 or a link over 2,048 characters or a
// tracker URL that does not fit 2,048 bytes; 15412 for a link not beginning "magnet:?", a part
// without "=", an "xt" part without "urn:btih:", a hash that does not decode or is all zero, or no
// hash at all.
int bm_parse_url(const char* link, u32 length, u8* info_hash, u32 hash_len, LIST* trackers);

// "<40 upper-case HEX>.torrent" into out (BM_TORRENT_NAME_SIZE bytes).
void bm_default_torrent_name(const u8* info_hash, char* out);
// "/<first byte>/<last byte>/<40 HEX>.torrent" (upper-case hexadecimal) into out
// (BM_CACHE_PATH_SIZE bytes).
void bm_cache_path(const u8* info_hash, char* out);
// Frees every string of a tracker list and empties it; null is accepted.
void bm_free_trackers(LIST* trackers);
