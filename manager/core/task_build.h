// Task record construction: the full record of a new task built from its creation request. The
// duplicate key is computed and checked first, then the directory is settled (it must lie in a
// volume), the file name given or derived and freed of clashes, the type's own data stored (URL
// and referrer, content ids, torrent and sub-file selection, magnet link) and the creator's data
// wrapped into the user-data blob. Nothing on the disk changes here: folders are made and seed
// files moved by the creation once every check has passed. Also the two steps by which a magnet
// task gains its torrent's data, and the record helpers of the creation. Manager thread only.
#pragma once

#include "engine/bt/torrent_parser.h"
#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_DIR_MAX = 4095,             // directory bytes, without the final '/' added here
    DT_GIVEN_NAME_MAX = 1015,      // file name bytes
    DT_URL_MAX = 2047,             // URL and referrer bytes
    DT_SEED_PATH_MAX = 5111,       // .torrent path bytes
    DT_MAGNET_MAX = 2048,          // magnet link bytes
    DT_GROUP_NAME_MAX = 47,        // group name bytes kept
    DT_NAME_ATTEMPTS = 9,          // names tried by the clash renumbering
    DT_NAME_SUFFIX_MAX = 14,       // longest suffix (with its '.') kept by the renumbering
    DT_BT_INDEX_MAX = 65534,       // highest sub-file index a record holds
    DT_BT_SELECTION_MAX = 65535,   // sub-files a record holds
    DT_DEFAULT_ENCODING_MODE = 2,  // system.encoding_mode: names converted to UTF-8
};

// dt_init_task_info flags.
enum {
    // The creation makes a missing directory once every check has passed, so its absence is no
    // error here.
    DT_BUILD_MAKE_DIR = 1,
};

// Builds the record by type: BT through dt_init_bt_task_info, magnet through
// dt_init_bt_magnet_task_info, every other type through dt_init_p2sp_task_info; then writes the
// request's type and check-data flag into the record, sets full_info and copies the duplicate key
// in. The record is in the full-info cache; *existing (may be null) is the task holding the key on
// 102409. For URL and EMULE tasks the request's URL is edited in place ("%7C" becomes "|").
// 0; on failure nothing stays allocated and *out is null:
// - 102409 a task with the same duplicate key exists; the key's own codes (102439, 102448, 6162,
//   102435);
// - 102439 a URL, referrer or "Cookie:" creator text holding CR, LF or NUL (it would reach request
//   lines), a missing or too long URL, a magnet link without info-hash;
// - 102438 a directory empty, too long, not in a volume or missing (unless DT_BUILD_MAKE_DIR, or
//   for a magnet task with the check-data flag 0); a seed path outside the directory's volume;
// - 102444 a given name empty, too long, holding '/', '\' or NUL, or made of dots; 102416 a given
//   name that another task or a file (or its ".qd") has, or no free name after renumbering;
// - 102447 creator data too long for one item (65535 bytes);
// - 102440 a seed path missing or too long; the torrent reader's codes; 15364, 102445, 102446 for
//   the sub-file selection; 1624 a magnet link missing or too long; 102442, 102441 for LUMORA;
// - 102412 the full-info cache is full of running tasks; 1025.
int dt_init_task_info(DT_CREATE_PARAM* request, u32 flags, DT_TASK_INFO** out, DT_TASK** existing);
// The three builders; *key receives the duplicate key. Codes as above.
int dt_init_p2sp_task_info(DT_CREATE_PARAM* request, u32 flags, DT_P2SP_TASK_INFO** out, DT_TASK** existing,
                           u8 key[DT_EIGENVALUE_SIZE]);
int dt_init_bt_task_info(DT_CREATE_PARAM* request, u32 flags, DT_BT_TASK_INFO** out, DT_TASK** existing,
                         u8 key[DT_EIGENVALUE_SIZE]);
int dt_init_bt_magnet_task_info(DT_CREATE_PARAM* request, u32 flags, DT_BT_TASK_INFO** out, DT_TASK** existing,
                                u8 key[DT_EIGENVALUE_SIZE]);

// A zeroed task from its pool pointing to the record: 0 or 1025. dt_uninit_task frees the task
// only.
int dt_init_task(DT_TASK_INFO* info, DT_TASK** out);
void dt_uninit_task(DT_TASK* task);
// Frees a record of either family with all its strings and arrays; a full record also leaves the
// full-info cache. Null is fine.
void dt_uninit_task_info(DT_TASK_INFO* info);
void dt_uninit_p2sp_task_info(DT_P2SP_TASK_INFO* info);
void dt_uninit_bt_task_info(DT_BT_TASK_INFO* info);
void dt_uninit_bt_magnet_task_info(DT_BT_TASK_INFO* info);

// Renames the full record's file until its name is free: a name clashes when its file-name key is
// in the file-name map, or (for every type but FILE) the file named by directory and name, or that
// with ".qd", exists. Up to nine names are tried: the name, then with a digit 0 to 7 put before a
// suffix of at most 14 characters ("movie0.avi"), or appended one after the other without one
// ("file0", "file01"). The record's name, length and file-name key follow. 0; 102416 when every
// name clashes; 102444 when a name gives no key; 1624 for a record without full info or name; 1025.
int correct_file_name_if_exist(DT_TASK_INFO* info);
// 1 when anything (a file, a folder, a symbolic link, dangling or not) has the name directory + name
// or that with ".qd" appended (a '/' between when the directory lacks one); dt_is_final_file_exist
// tests only the first. 0 otherwise.
int is_file_exist(const char* dir, u32 dir_len, const char* name, u32 name_len);
int dt_is_final_file_exist(const char* dir, u32 dir_len, const char* name, u32 name_len);
// A new yb_malloc copy (16 bytes of spare room, terminated) of the name mx_get_file_name_from_url
// derives; null when it derives none. The caller frees it with yb_free.
char* dt_get_file_name_from_url(const char* url, u32 len);
// Lower-cases a leading "HTTP", "QUILLON" or "ED2K" (upper case exactly) in place.
void mx_url_down_case(char* text);

// The useful sub-files of a torrent in its order: above 512 bytes, not a "_____padding_file",
// not a ".txt" of at most 1048575 bytes; at most 65535, stopping at an index above 65534. A new
// yb_malloc array in *out (the caller frees it) and its count. 0; 102445 for a torrent without
// files; 102446 when none is useful; 1025.
int dt_get_all_bt_file_index(const TORRENT_SEED_INFO* torrent, u16** out, u32* count);
// A given selection checked against the torrent's file count: 102445 for a file count or count of
// 0 or a count above the file count; indexes not below the file count (or above 65534, which no
// record holds) are dropped and repeats merged; 102446 when none is left. 0 with a new yb_malloc
// array of the indexes ascending in *out and their count.
int dt_check_and_sort_bt_file_index(const u32* indexes, u32 count, u32 file_count, u16** out, u32* out_count);

// Gives a plain magnet (or BT) task a full record again: directory, name and seed path from the
// store, its user data, its duplicate key moved over. 0 (also for a full record); 1624 for a task of
// another type; 102438 / 102440 when the store has no directory / seed path; the cache's or the
// store's code; the task keeps its record on failure.
int dt_bt_magnet_task_get_full_info(DT_TASK* task);
// Takes the torrent that arrived at a full magnet record's seed path: every useful sub-file
// selected (their rows waiting, sizes from the torrent), the name becomes the torrent's title with
// correct_filename, the file count taken, and its file-name key added when free. 0; 1624 for a
// record that is not a full BT record; the torrent reader's code; the selection's codes; 1025.
// The record is unchanged on failure.
int dt_bt_magnet_task_get_seed_info(DT_BT_TASK_INFO* info);
