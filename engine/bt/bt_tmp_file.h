// BT temp file: the units of a task's boundary pieces (pieces a wanted sub-file shares with a
// neighbour) kept in one file, "<40 HEX>.tmp", in the order they arrive, with an index file (the
// same path and ".cfg") that maps padding units to slots of 16,384 bytes and survives a kill. The
// piece checker writes into it and reads boundary pieces back from it; the data manager copies
// units of wanted sub-files out of it. One read and one write are in flight at a time. Engine
// thread only; the disk work goes through the file manager (range layout), the index is read and
// written synchronously.
#pragma once

#include "engine/bt/bt_range_switch.h"
#include "engine/data/file_manager.h"
#include "engine/data/engine_errors.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/set.h"
#include "platform/types.h"

enum {
    BT_TMP_INDEX_VERSION = 2,
    BT_TMP_DIR_SIZE = 4096,   // directory, at most 4,095 bytes kept
    BT_TMP_NAME_SIZE = 1016,  // name, at most 1,015 bytes kept
    BT_TMP_SAVE_BUFFER_SIZE = 1024,
};

enum BT_TMP_STATE {
    BT_TMP_NOT_OPEN = 0,
    BT_TMP_OPENING = 1,
    BT_TMP_OPEN = 2,
    BT_TMP_CLOSING = 4,
};

// Where one written padding unit lies: bytes slot x 16,384 .. + 16,384 of the temp file.
typedef struct RANGE_CHANGE_NODE {
    u32 index;  // padding unit
    u32 count;  // always 1
    u32 slot;
} RANGE_CHANGE_NODE;

// A write's end: the padding unit and 0, or the write's error (the unit is then not valid).
typedef int (*BT_TMP_WRITE_CALLBACK)(void* user, const RANGE* unit, int result);
// A read's end: the caller's request back with 0 (16,384 bytes in its buffer), an error, or
// FM_ERR_READ_CANCELLED when the temp file was torn down first.
typedef int (*BT_TMP_READ_CALLBACK)(void* user, RANGE_DATA_BUFFER* request, int result);
// The end of the teardown's close: the file is closed, and deleted when it was marked.
typedef void (*BT_TMP_CLOSED_CALLBACK)(void* user);

struct BT_TMP_REQUEST;
struct BT_TMP_DETACHED;

typedef struct BT_TMP_FILE {
    RANGE_LIST tmp_ranges;    // padding units that belong here (boundary pieces of opened sub-files)
    RANGE_LIST valid_ranges;  // padding units whose bytes are in the file
    u32 next_slot;
    SET slots;                // RANGE_CHANGE_NODE* by padding unit
    TMP_FILE* file;           // the file manager's record; null until opened
    struct BT_TMP_DETACHED* link;  // what the file manager's callbacks hold while file is set
    LIST read_queue;          // BT_TMP_REQUEST*, not yet handed to the file
    LIST write_queue;
    struct BT_TMP_REQUEST* current_read;
    struct BT_TMP_REQUEST* current_write;
    u32 state;                // BT_TMP_STATE
    u32 root_len;             // dir begins with the task's data path of this length
    char dir[BT_TMP_DIR_SIZE];
    char name[BT_TMP_NAME_SIZE];
    u32 delete_on_close;
    u32 index_loaded;         // the index was loaded or written in this run
    u32 driving;              // bt_update_tmp_file is on the stack; completions only ask again
    u32 drive_again;
    u32 index_saves;          // saves made (tests and benchmarks count them)
    BT_TMP_CLOSED_CALLBACK closed;  // told when the teardown's close ends; may be null
    void* closed_user;
} BT_TMP_FILE;

// Clears the record, keeps dir (ending in "/") and name, and loads the index. `root` is the task's
// data path, which dir begins with: nothing outside it is made or opened. A missing or refused
// index leaves the lists and next_slot empty (its units are fetched again). 0; ERR_INVALID_ARGUMENT
// for a null argument or a dir that does not begin with root or end in "/"; 6152 when dir or name
// does not fit (or the name is empty).
// The pool of range-change nodes, made and destroyed with the BitTorrent pipes' pools (engine
// thread). A temp file taken down after the destroy still frees its nodes safely.
int bt_tmp_file_init_node_pool(void);
void bt_tmp_file_uninit_node_pool(void);

int bt_init_tmp_file(BT_TMP_FILE* tmp, const char* root, const char* dir, const char* name);
// Teardown: with delete_on_close the index is deleted, else saved (when it was loaded or written in
// this run). Queued writes are dropped (their buffers back to the pool, no callback); queued reads
// get their callback with FM_ERR_READ_CANCELLED before this returns. The read in flight gets it
// later, the write in flight gets none. An open (or opening) file is closed; with delete_on_close
// the close deletes the temp file. 0 when nothing is left to close; KX_ERR_PENDING when a close is
// under way: its end comes to the callback set by bt_tmp_file_set_close_notice.
int bt_uninit_tmp_file(BT_TMP_FILE* tmp);
// Who hears the end of the teardown's close (set after bt_init_tmp_file). The record itself may be
// reused or freed once bt_uninit_tmp_file returned; user must live until the callback.
int bt_tmp_file_set_close_notice(BT_TMP_FILE* tmp, BT_TMP_CLOSED_CALLBACK closed, void* user);

// Adds the boundary pieces of a sub-file to `tmp_ranges`: unless it is the torrent's first file,
// the piece holding its first byte; unless it is the last, the piece holding the byte right after
// its end; each as the units that cover the piece. 0; the range switch's or the list's error.
int bt_add_tmp_file(RANGE_LIST* tmp_ranges, u32 file_index, const BT_RANGE_SWITCH* sw);

// 1 when one node of tmp_ranges / valid_ranges covers the padding range.
int bt_is_tmp_file_range(const BT_TMP_FILE* tmp, const RANGE* range);
int bt_is_tmp_range_valid(const BT_TMP_FILE* tmp, const RANGE* range);

// Queues a copy of one padding unit (data_length 1 to 16,384 bytes; the slot is padded with zeros).
// -1 unless the unit lies in tmp_ranges (the caller keeps its data); 1624 for more than one unit or
// a bad length; the buffer pool's error. The callback comes once (not after teardown).
int bt_write_tmp_file(BT_TMP_FILE* tmp, const RANGE* unit, const u8* data, u32 data_length,
                      BT_TMP_WRITE_CALLBACK callback, void* user);
// Queues a read of one valid padding unit into request->buffer (16,384 bytes from its slot). -1
// unless the unit is valid and request->buffer_length is at least 16,384. The callback comes once.
int bt_read_tmp_file(BT_TMP_FILE* tmp, const RANGE* unit, RANGE_DATA_BUFFER* request,
                     BT_TMP_READ_CALLBACK callback, void* user);

// out (emptied first) = tmp_ranges minus valid_ranges minus the queued and current writes.
int bt_get_tmp_file_need_donwload_range_list(const BT_TMP_FILE* tmp, RANGE_LIST* out);
// out (emptied first) = valid_ranges.
int bt_tmp_file_get_valid_range_list(const BT_TMP_FILE* tmp, RANGE_LIST* out);
int bt_tmp_file_set_del_flag(BT_TMP_FILE* tmp);

// Starts the open when work is queued, and the next read and write when none is current.
int bt_update_tmp_file(BT_TMP_FILE* tmp);

// The index of the record written / read now (normally called by the file itself: after every
// completed write and at teardown / at init). Save: the temp file's data is synced first (its
// writes do not sync), then the staged index "<index>.tmp" is synced and renamed over the old one, so a kill leaves one of them whole; 0 or the first error (the old index
// is kept). Load: 0, or -1 with nothing kept when the temp file is missing, the index is missing,
// cut short, of another version or unit size, or inconsistent (a count the file cannot hold, a
// change-node count other than next_slot, a change node outside valid_ranges or with a count other
// than 1, a slot at or past next_slot or used twice, valid_ranges not all covered, a temp file
// shorter than next_slot slots).
int bt_tmp_file_save_to_cfg_file(BT_TMP_FILE* tmp);
int bt_tmp_file_load_from_cfg_file(BT_TMP_FILE* tmp);

// "<dir><name>" and "<dir><name>.cfg" into out (size bytes); 6152 when it does not fit.
int bt_get_tmp_file_path_name(const BT_TMP_FILE* tmp, char* out, u32 size);
int bt_get_tmp_index_path_name(const BT_TMP_FILE* tmp, char* out, u32 size);
