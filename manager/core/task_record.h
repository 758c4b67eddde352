// Record calls over the disk store: a task's name and directory as the rest of the manager reads
// them (a full record's own strings, else its store row), renaming with the file-name key, the
// name and content ids the engine finds for a task, and a task's user-data blob with its link and
// nimbo-mode items. The engine is asked through its forwarders (ikx_*) by the task's engine id.
// Manager thread only, no locks.
//
// Writes go to the store first and change the record only once the store took them, so a failed
// write leaves record and row as they were.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_ENGINE_NAME_SIZE = 1024,  // room for the name the engine chooses
};

// ---- names and paths ----

// The task's file name and directory: a full record's own text, else the name or path cache's,
// else the store's, which the cache then keeps (valid until the next read of the same kind). Null
// when there is none.
const char* dt_get_task_file_name(DT_TASK* task);
const char* dt_get_task_file_path(DT_TASK* task);

// Renames the task. A name of the current length and text changes nothing. Otherwise the file-name
// key of the directory and the new name must not belong to another task; the store's name column
// is written, then the key replaces the old one in the file-name map and the record takes the key,
// the length and have_name (a full record also the text), marked as a name change.
// 0; 102416 when another task has that directory and name; 102444 when the name gives no key;
// 102438 without a directory; 1624 for a null argument; else the store's or the map's code (then
// nothing changed).
int dt_set_task_name(DT_TASK* task, const char* name, u32 len);

// Takes the name the engine chose for a URL, TCID, LUMORA, EMULE or FILE task (BT and magnet: 0,
// nothing asked), without a final ".qd" in any case, through dt_set_task_name; the first success
// also sets correct_filename (name change marked). The engine's code when it has none yet.
int dt_get_task_file_name_from_kx(DT_TASK* task);
// URL tasks (others: 0, nothing asked): the engine's content id into the store's tcid column and,
// once stored, into a full record; sets have_tcid. The engine's code when it has none yet.
int dt_get_task_tcid_from_kx(DT_TASK* task);
// URL and EMULE tasks (others: 0): the engine's GCID into the store's gcid column; sets have_gcid.
int dt_get_task_gcid_from_kx(DT_TASK* task);
// The same two writes with an id at hand: 0, 1624 for a null argument, or the store's code.
int dt_set_p2sp_task_tcid(DT_TASK* task, const u8 tcid[DT_TCID_SIZE]);
int dt_set_p2sp_task_gcid(DT_TASK* task, const u8 gcid[DT_TCID_SIZE]);
// Writes the name column and then the record's name, length and have_name, touching no key.
int dt_set_p2sp_task_name(DT_TASK* task, const char* name, u32 len);
int dt_set_bt_task_name(DT_TASK* task, const char* name, u32 len);

// ---- user data ----

// Copies the task's blob (a full record's, else the store's) into buffer of size bytes: 0 and
// *out_len (when not null) its length; 102447 without have_user_data or a blob; 102411 with the
// needed length in *out_len when size is short; 1624 for a null task; else the store's code.
int dt_get_task_user_data_impl(DT_TASK* task, u8* buffer, u32 size, u32* out_len);
// The task's blob as a new yb_malloc block the caller frees with yb_free; codes as above.
int dt_load_task_user_data(DT_TASK* task, u8** blob, u32* len);
// Writes a blob (copied; len 0 stores none) to the store by type, then the record takes it: a full
// record its copy, every record have_user_data and user_data_len; change DT_CHANGE_USER_DATA.
// 0; 1624 for a null argument; 1025 when memory is short; else the store's code (nothing changed).
int dt_save_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len);

// Appends a link item (quillon:// type 5, fast-share type 7) holding text and a terminating 0 to
// the blob of the task with that id, making a blob {0, 0xFFFF, 0, 1} when it has none, and saves
// it. 0; 1624 when an argument is missing or 0, or the text is too long for an item; 102434 for an
// unknown task; 102447 when its blob is invalid or cannot be had; 1025; or the store's code.
int dt_task_set_quillon_url_to_user_data(u32 task_id, const char* text, u32 len);
int dt_task_set_sendora_url_to_user_data(u32 task_id, const char* text, u32 len);

// Sets the nimbo mode of the task's blob: an existing nimbo-mode item is overwritten; without one
// a mode other than 0 is appended (a new blob when there was none) and mode 0 changes nothing.
// 0; 102447 for an invalid blob (or a nimbo item shorter than 4 bytes); codes of the save above.
int dt_set_task_nimbo_mode_impl(DT_TASK* task, u32 mode);
// The nimbo mode of the task's blob into *out when it has a nimbo-mode item (else *out is left):
// 0; 102447 without user data or for an invalid blob; 1624 for a null argument.
int dt_is_nimbo_task_impl(DT_TASK* task, u32* out);
