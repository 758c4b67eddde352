// ed2k file links: the '|'-separated link a user pastes (ed2k://|file|name|size|MD4|... |/) parsed
// into an ED2K_LINK, and the canonical link built from a name, a size and a hash. A link comes
// from outside: the decoded name is a file name inside the save folder, so one that is empty, "."
// or "..", or holds '/', '\\', NUL or control bytes, is repaired as every name of the system is.
// No state; any thread (the heap and the list nodes of the platform).
#pragma once

#include "platform/list.h"
#include "platform/types.h"

enum {
    ED2K_NAME_MAX = 1016,      // bytes of a decoded name, without terminator
    ED2K_HTTP_URL_MAX = 2051,  // bytes of a mirror URL, without terminator
    ED2K_FILE_HASH_SIZE = 16,  // MD4
    ED2K_AICH_ROOT_SIZE = 20,  // SHA-1
    ED2K_PART_HASH_SIZE = 16,
    ED2K_ERR_BAD_NAME = 4202,  // the engine API's KX_ERR_BAD_FILE_NAME
};
// Sizes 1 to 2^38 bytes.
#define ED2K_MAX_FILE_SIZE 274877906944ULL

// One "sources," address of a link, from yb_malloc.
typedef struct ED2K_LINK_SOURCE {
    u32 ip;    // network order
    u16 port;  // host order
} ED2K_LINK_SOURCE;

// The parse of a link. After a successful parse the source records and the part-hash buffer are
// the caller's (emule_release_ed2k_link frees both).
typedef struct ED2K_LINK {
    char name[ED2K_NAME_MAX + 1];  // decoded, code page normalised, repaired
    u64 file_size;
    u8 file_hash[ED2K_FILE_HASH_SIZE];
    u8 aich_root[ED2K_AICH_ROOT_SIZE];  // all zero without "h="
    LIST sources;                       // ED2K_LINK_SOURCE*, in link order
    u8* part_hashes;                    // "p=", 16 bytes per hash; null without
    u32 part_hash_len;
    char http_url[ED2K_HTTP_URL_MAX + 1];  // "s=", empty without
} ED2K_LINK;

// Parses `link` into *out (cleared first). The text is edited in place: when it holds no '|' at
// all, every "%7C" becomes one. Fields 0 to 4 must be "ed2k://" and "file" (either case), the name,
// the size (decimal digits only, 1 to 2^38) and 32 hex digits of MD4; every field, these too, is
// then also looked at for "h=" (32 base32 characters: the AICH root), "sources," (address:port
// pieces; a piece without ':' or whose address is no IPv4 address is skipped), "p=" (':'-separated
// part hashes of 32 hex digits each) and "s=" (a mirror URL, cut to 2051 bytes), a later one
// replacing an earlier. The name is percent-decoded (escapes of reserved characters stay), then a
// name guessed as UTF-8 becomes GBK and one guessed as BIG5 becomes UTF-8 when the conversion
// works, then repaired. Results: 0; -1 for a malformed link; ED2K_ERR_BAD_NAME when the name
// decodes to more than 1016 bytes; 1025 (nothing is kept on any failure).
int emule_extract_ed2k_link(char* link, ED2K_LINK* out);
// Frees the sources and the part hashes of a parse and empties them. Null, and a cleared record
// never parsed into, are fine.
void emule_release_ed2k_link(ED2K_LINK* link);
// "ed2k://|file|<name>|<size>|<32 upper-case hex digits>|/" into out; *length is out's size on entry
// and the link's length (without terminator) on return. The name goes in as it is. 1424 (and
// *length = the size needed, terminator included) when out is too small; 1624 for a null argument.
int emule_create_ed2k_link(char* out, u32* length, const char* name, u64 size, const u8* file_hash);
