// Torrent reader: turns a .torrent file into the engine's picture of a torrent (title, piece length
// and hashes, trackers, the files with their offsets in the torrent's byte space, the info-hash
// and the names' text encoding). It reads the file in 80 KiB blocks through an incremental reader
// of its own that never holds the whole file and hashes the raw "info" bytes as they pass. Names
// from the torrent are file-name components from outside: each is repaired so that no torrent
// names a file outside its folder.
//
// The BitTorrent task keeps a TORRENT for its life and reads it through the accessors (engine
// thread). The manager thread calls tp_get_seed_info / tp_release_seed_info directly; a parse
// touches only its own records, so nothing here takes a lock but the module's start and stop.
#pragma once

#include "platform/list.h"
#include "platform/sha1.h"
#include "platform/types.h"

enum TORRENT_ENCODING {
    TORRENT_ENCODING_GBK = 0,
    TORRENT_ENCODING_UTF8 = 1,
    TORRENT_ENCODING_BIG5 = 2,
    TORRENT_ENCODING_OTHER = 3,  // another text, or no "encoding" key
};

// How names are converted when a parse finishes: 1 to GBK, 2 to UTF-8, 3 to BIG5; 0 and 4 turn every
// name that is not UTF-8 into UTF-8; 5 takes the engine-wide default (initially 2).
enum TORRENT_SWITCH_MODE {
    TORRENT_SWITCH_MODE_ANY_TO_UTF8 = 0,
    TORRENT_SWITCH_MODE_GBK = 1,
    TORRENT_SWITCH_MODE_UTF8 = 2,
    TORRENT_SWITCH_MODE_BIG5 = 3,
    TORRENT_SWITCH_MODE_ANY_TO_UTF8_2 = 4,
    TORRENT_SWITCH_MODE_DEFAULT = 5,
};

enum {
    TP_READ_BLOCK_SIZE = 81920,
    TP_MAX_STRING_LENGTH = 67108864,  // longest string a torrent may hold (64 MiB)
    TP_MAX_DEPTH = 64,                // lists and dictionaries open at once
    TP_SEED_TITLE_SIZE = 1016,        // title field of TORRENT_SEED_INFO with its terminator
    TP_PIECE_HASH_SIZE = 20,
};

// One file of the torrent, owned by its TORRENT or by the TORRENT_SEED_INFO that took it over.
typedef struct TORRENT_FILE_INFO {
    u32 file_index;  // 0-based position in the torrent
    char* name;      // terminated, converted and repaired
    u32 name_len;
    char* dir;       // "" for a single file; else the title and the path's folders joined by "/"
    u32 dir_len;
    u64 offset;      // first byte in the torrent's byte space
    u64 size;        // all ones until the file's "length" has been read
    struct TORRENT_FILE_INFO* next;
} TORRENT_FILE_INFO;

// The reader's node of a value that is still open.
enum TP_NODE_KIND {
    TP_NODE_INT = 0,
    TP_NODE_NEGATIVE_INT = 1,
    TP_NODE_STRING = 2,
    TP_NODE_LIST = 3,
    TP_NODE_DICT = 4,
};
enum TP_NODE_STATE {
    TP_DICT_EXPECT_D = 0,     // the root before its first byte
    TP_DICT_KEY_OR_END = 1,
    TP_DICT_VALUE = 2,
    TP_DICT_IN_KEY = 3,
    TP_DICT_IN_VALUE = 4,
    TP_STRING_LENGTH = 5,
    TP_STRING_BYTES = 6,
};

typedef struct TORRENT_NODE {
    u32 kind;   // TP_NODE_KIND
    u32 state;  // TP_NODE_STATE of strings and dictionaries
    u32 depth;  // 1 for the root
    struct TORRENT_NODE* parent;
    struct TORRENT_NODE* next;  // next item of the parent list
    u64 value;                  // integer
    u8 overflow;                // integer: more than 64 bits of digits
    u32 length;                 // string
    u32 bytes_read;
    char* data;                 // string: length + 1 bytes
    struct TORRENT_NODE* first_item;  // list
    struct TORRENT_NODE* last_item;
    struct TORRENT_NODE* key;         // dictionary: the pair being read
    struct TORRENT_NODE* pair_value;
} TORRENT_NODE;

// The reader's state and its result; one per parse.
typedef struct TORRENT {
    TORRENT_NODE root;      // the top-level dictionary
    TORRENT_NODE* current;  // the node the reader is inside; null once the root has closed
    SHA1_CTX info_sha1;
    u8 info_seen;           // the top-level key "info" was met
    u64 stream_pos;         // offset in the file of the next byte the reader gets
    u64 stream_size;        // bytes of the whole file; all ones when unknown
    u64 info_start;         // offset of the info value's "d"
    u64 info_end;           // offset behind its "e"; all ones until met
    LIST trackers;          // char* tracker URLs, filled when the parse finishes
    TORRENT_NODE* announce_head;  // "announce" and the first URL of each tier, in the order met
    TORRENT_NODE* announce_tail;
    TORRENT_FILE_INFO* files_head;
    TORRENT_FILE_INFO* files_tail;
    u32 file_count;
    u64 total_size;
    u8 info_hash[SHA1_DIGEST_SIZE];
    u8 info_hash_done;
    char* title;
    u32 title_len;
    u32 encoding;     // TORRENT_ENCODING
    u32 switch_mode;  // TORRENT_SWITCH_MODE of this parse (never 5)
    u8 has_dir;
    u64 piece_length;
    char* piece_hashes;  // the raw "pieces": 20 bytes per piece
    u32 piece_hashes_len;
    u8 failed;    // the reader stopped on a bad byte; it takes nothing more
    u8 finished;
} TORRENT;

// Detached summary of a torrent for callers without a task.
typedef struct TORRENT_SEED_INFO {
    char title[TP_SEED_TITLE_SIZE];  // cut to 1015 bytes at a character boundary
    u32 title_len;
    u64 total_size;
    u32 file_count;
    u32 encoding;  // TORRENT_ENCODING
    u8 info_hash[SHA1_DIGEST_SIZE];
    TORRENT_FILE_INFO** files;  // file_count pointers in index order; records and texts are the summary's
} TORRENT_SEED_INFO;

// Module start and stop. Both the engine and the manager start it: the first start creates the
// record pools and sets the default mode to 2, later ones only count; the last stop frees the pools.
// Any thread. init: 0 or the pool's error.
int init_tp_module(void);
int uninit_tp_module(void);

// Engine-wide default switch mode: 15368 when mode > 5 (the default is kept).
int tp_set_default_switch_mode(u32 mode);
u32 tp_get_default_encoding_mode(void);

// Parses the file at path into a new summary that the caller frees with tp_release_seed_info. On a
// failure *out is null and the parse's code comes back (see tp_parse_seed); 1025 when the records
// cannot be made; 15368 for a mode above 5. Any thread.
int tp_get_seed_info(const char* path, u32 switch_mode, TORRENT_SEED_INFO** out);
// Frees a summary with its file records; null is accepted.
int tp_release_seed_info(TORRENT_SEED_INFO* info);

// A new TORRENT with the switch mode (5 = the default), freed with tp_destroy. 15368, 1025.
int tp_create(TORRENT** out, u32 switch_mode);
// Makes a TORRENT with mode 5, or empties the given one and sets it up again; null when out of memory.
TORRENT* hptp_torrent_init(TORRENT* torrent);
// Frees the torrent with its strings, trackers and file records; null is accepted.
int tp_destroy(TORRENT* torrent);

// Reads the whole file into the torrent and finishes it. 15361 the file could not be read whole;
// 15418 not a well-formed torrent (a bad byte, nesting over 64, a string over 64 MiB or longer than
// the file, a negative or overflowing "length" or "piece length", a second "info", an "info" that
// is no dictionary, a file that ends before the torrent does) and see hptp_finish; the open's error.
int tp_parse_seed(TORRENT* torrent, const char* path);
int tp_task_parse_seed(TORRENT* torrent, const char* path);
// Hands the next count bytes of the file to the reader; the number it took. Fewer than count while
// `current` is not null: it stopped on a bad byte. A torrent whose root has closed takes nothing.
u32 hptp_parse_torrent_part(TORRENT* torrent, const u8* bytes, u32 count);
// Checks and completes the result once all bytes are in: 15418 for a torrent not closed, without
// pieces, info-hash or title, a piece length of 0, or pieces that are not 20 bytes for each piece of
// the total size; 15362 for no size, no file or a file entry lacking its name or size, or out of
// memory. Then the trackers are listed and the names converted and repaired.
int hptp_finish(TORRENT* torrent);

// Accessors of a finished torrent (engine thread).
int tp_get_seed_title_name(TORRENT* torrent, char** out);
u32 tp_get_seed_file_num(TORRENT* torrent);
u64 tp_get_file_total_size(TORRENT* torrent);
u64 tp_get_piece_size(TORRENT* torrent);
// Pieces of the total size: the last may be short.
u32 tp_get_piece_num(TORRENT* torrent);
int tp_get_piece_hash(TORRENT* torrent, const u8** out, u32* out_len);
int tp_get_file_info_hash(TORRENT* torrent, const u8** out);
int tp_get_tracker_url(TORRENT* torrent, LIST** out);
u32 tp_has_dir(TORRENT* torrent);
// 15364 when index >= the file count; 15408 when no record carries the index.
int tp_get_file_info(TORRENT* torrent, u32 index, TORRENT_FILE_INFO** out);
int tp_get_file_name_ptr(TORRENT* torrent, u32 index, char** out);
// 15364 for a bad or missing index.
int tp_get_sub_file_size(TORRENT* torrent, u32 index, u64* out);
// Copies the name with its terminator; *len = the name's length. 1424 when it is not below *len.
int tp_get_file_name(TORRENT* torrent, u32 index, char* buf, u32* len);
// Copies directory and name, each terminated, lengths out. When either does not fit (its length is
// not below its buffer's), both lengths out become the sizes needed (length + 1) and 1424.
int tp_get_file_path_and_name(TORRENT* torrent, u32 index, char* dir_buf, u32* dir_len, char* name_buf,
                              u32* name_len);
// Writes directory, "/" and name (the name alone for an empty directory), terminated, with its
// length in *len, and the file size. 1424 with the size needed in *len when *len is below
// dir_len + name_len + 2.
int tp_get_file_info_detail(TORRENT* torrent, u32 index, char* buf, u32* len, u64* size);

// Converts a terminated text of len bytes for the torrent's encoding under a switch mode into dst
// (*dst_len bytes in, written out): 0 converted; -1 when no conversion applies; 15369, 15371, 15372
// or 15374 when it failed. In both latter cases the caller keeps the text as it is.
int tp_convert_charset(const char* src, u32 len, u32 encoding, u32 switch_mode, char* dst, u32* dst_len);
