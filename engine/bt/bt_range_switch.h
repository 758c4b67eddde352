// BitTorrent range switch: lays a torrent's files into a padded unit space in which every file
// starts on a 16 KiB unit (so each unit belongs to one file) and converts between that space, the
// torrent's byte space, file-relative units and pieces. Each BT task's data manager owns one table;
// its dispatcher and pipes work in padded units and convert at their edge. Engine thread only.
//
// Every byte position is 64-bit (torrents over 4 GiB are normal on a 32-bit box); RANGE fields are
// u32 units. Errors are those of engine/bt/bt_errors.h unless stated.
#pragma once

#include "engine/bt/torrent_parser.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

// A byte range in the torrent's byte space.
typedef struct BT_RANGE {
    u64 offset;
    u64 length;
} BT_RANGE;

// One file of the torrent in both spaces: units [padding_start, padding_start + unit_count) hold
// its bytes [0, size), the last unit followed by tail_padding bytes that belong to no file.
typedef struct BT_RANGE_SWITCH_ENTRY {
    u32 file_index;
    u64 offset;         // first byte in the torrent's byte space
    u64 size;
    u32 padding_start;  // first unit in padding space: the unit counts of all files before it
    u32 tail_padding;   // unit_count x 16384 - size (0 for a multiple of 16384 and for size 0)
    u32 unit_count;     // ceil(size / 16384); 0 for an empty file
    u32 wanted;         // 1 when the user chose the file
} BT_RANGE_SWITCH_ENTRY;

typedef struct BT_RANGE_SWITCH {
    BT_RANGE_SWITCH_ENTRY* entries;  // file_count entries in file-index order (owned)
    u32 file_count;
    u32 piece_length;
    u32 last_piece_size;  // total_size % piece_length, or piece_length when that is 0
    u32 piece_count;      // ceil(total_size / piece_length)
    u64 total_size;
} BT_RANGE_SWITCH;

// The part of a padding range that falls on one file.
typedef struct SUB_FILE_PADDING_RANGE_INFO {
    u32 file_index;
    u32 first_unit;  // in padding space
    u32 unit_count;  // 0 for an empty file inside the range
} SUB_FILE_PADDING_RANGE_INFO;

// The part of a torrent byte range that falls on one non-empty file, as a read of that file. The
// readers advance it in place (first_unit and offset up; unit_count, unit_bytes and length down).
typedef struct READ_RANGE_INFO {
    u32 file_index;
    u64 unit_bytes;  // bytes of the units it covers, the file's last unit only up to the file's end
    u32 first_unit;  // file-relative
    u32 unit_count;
    u64 offset;      // byte offset inside the file
    u64 length;      // bytes of the request inside the file
    u32 not_wanted;  // 1 when the file is not wanted
} READ_RANGE_INFO;

// ---- Module and table ----

// The record pools of the two list kinds; 0 or the pool's error (ERR_CODE_MINUS_ONE as -1), with
// nothing left made. uninit destroys them; always 0.
int brs_init_module(void);
int brs_uninit_module(void);

// Builds the table of a parsed torrent; the files whose indexes are among the count `wanted`
// (may be null when count is 0) are marked wanted, others not; indexes past the files are
// ignored. 15377 no files; 15378 a piece length of 0 or above 2^32 - 1, or a torrent too large
// for u32 units or pieces; a failed file lookup's code; 1025. On a failure the switch is empty.
int brs_init_struct(BT_RANGE_SWITCH* sw, TORRENT* torrent, const u32* wanted, u32 count);
// Frees the entries; the switch is empty afterwards. Always 0.
int brs_uninit_struct(BT_RANGE_SWITCH* sw);

// ---- Lookups ----

int brs_get_piece_num(const BT_RANGE_SWITCH* sw, u32* out);
int brs_get_piece_size(const BT_RANGE_SWITCH* sw, u32* out);
// 15364 for an index out of range.
int brs_get_file_size(const BT_RANGE_SWITCH* sw, u32 file_index, u64* out);
int brs_get_file_p2sp_pos(const BT_RANGE_SWITCH* sw, u32 file_index, u32* out);
// {padding_start, unit_count}; 15378 for an index out of range.
int brs_get_padding_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, RANGE* out);
// First and last piece touching the file. 15378 bad index; 15401 an empty file.
int brs_get_piece_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, u32* first, u32* last);
// First and last piece lying wholly inside the file, every piece taken as piece_length long (so a
// torrent's short last piece never counts). 15378 bad index; 15401 an empty file or none inside.
int brs_get_inner_piece_range_from_file_index(const BT_RANGE_SWITCH* sw, u32 file_index, u32* first, u32* last);

// Search keys of the entries: the first byte in the torrent, or the first unit in padding space.
u64 brs_get_file_bt_pos(const BT_RANGE_SWITCH_ENTRY* entry);
u64 brs_get_file_padding_pos(const BT_RANGE_SWITCH_ENTRY* entry);
typedef u64 (*BRS_POS_FUN)(const BT_RANGE_SWITCH_ENTRY* entry);
// Entries touched by [pos, pos + length) in the space of `key` (one of the two above): *first the
// last entry whose key is at or before pos, *last the last whose key lies before pos + length. An
// empty file shares its key with the next file, so it is first only at the end of the table. With
// a length of 0, *last is *first. 15377 for an empty table; 1624 for another key.
int brs_search_file_index(const BT_RANGE_SWITCH* sw, u64 pos, u64 length, BRS_POS_FUN key, u32* first, u32* last);

// ---- Conversions ----

// Padding range to file-relative units {index - padding_start, num}. 15378 for a bad index or a
// range that starts before the file.
int brs_padding_range_to_file_range(const BT_RANGE_SWITCH* sw, u32 file_index, const RANGE* in, RANGE* out);
// File-relative units to padding space {index + padding_start, num}. 15378 for a bad index or a
// unit past u32.
int brs_file_range_to_padding_range(const BT_RANGE_SWITCH* sw, u32 file_index, const RANGE* in, RANGE* out);
// The file a padding range lies in and the range relative to it. 15378 unless it lies inside one
// file (and is not empty).
int brs_padding_range_to_sub_file_range(const BT_RANGE_SWITCH* sw, const RANGE* in, u32* file_index, RANGE* out);
// The whole units inside a torrent byte range (a range reaching a file's last byte also counts
// its padded last unit). 15378 empty table; 15388 the range runs past the torrent; 15387 no whole
// unit or an empty range, with *out {start, 0}.
int brs_bt_range_to_padding_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, RANGE* out);
// The units that cover a torrent byte range. 15378 empty table; 15388 past the torrent; 15387 an
// empty range.
int brs_bt_range_to_extra_padding_range(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, RANGE* out);
// The units that cover a piece (the last one short). 15378 for a piece past the count.
int brs_piece_to_extra_padding_range(const BT_RANGE_SWITCH* sw, u32 piece, RANGE* out);
// The torrent bytes of a padding range, without its padding bytes. 15378 for an empty range, an
// empty table or a range past the padding space.
int brs_padding_range_to_bt_range(const BT_RANGE_SWITCH* sw, const RANGE* in, BT_RANGE* out);
// First and last piece a padding range touches. Errors as brs_padding_range_to_bt_range.
int brs_range_to_extra_piece(const BT_RANGE_SWITCH* sw, const RANGE* in, u32* first, u32* last);
// A byte range inside a file, in the torrent's byte space. 15378 for a bad index.
int brs_sub_file_exact_range_to_bt_range(const BT_RANGE_SWITCH* sw, u32 file_index, const BT_RANGE* in_file,
                                         BT_RANGE* out);

// The lists below are appended to `out`, which must be empty (list_init) on entry; its records
// are the caller's, freed with the matching release call. On any failure the list is released
// (empty) and the error returned: 15378 for an empty range or table or a range outside the table,
// 1025 when a record or list node cannot be had.
//
// One SUB_FILE_PADDING_RANGE_INFO per file a padding range touches, in order; an empty file inside
// the range gets a record of 0 units.
int brs_get_padding_range_file_index_list(const BT_RANGE_SWITCH* sw, const RANGE* in, LIST* out);
// One READ_RANGE_INFO per non-empty file a torrent byte range touches, in order. Also 15388 for a
// range past the torrent.
int brs_bt_range_to_read_range_info_list(const BT_RANGE_SWITCH* sw, const BT_RANGE* in, LIST* out);

// Free every record of a list and empty it (null is accepted); always 0.
int brs_release_padding_range_file_index_list(LIST* list);
int brs_release_read_range_info_list(LIST* list);
// Frees one record taken out of a read list; null is accepted; always 0.
int brs_release_read_range_info(READ_RANGE_INFO* info);
