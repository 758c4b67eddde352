// Duplicate keys (eigenvalues) and file-name keys, and the six maps by which the task list finds a
// task again: one per key family (URL and EMULE share one, BT and magnet share one, TCID, LUMORA
// and FILE have one each) from the address of a record's 20-byte key to its task id, and one from
// the file-name key to the task id. Keys are persisted in the rows, so their bytes are the same on
// every build. Manager thread only; the maps need the platform's map pool (kx_os_init).
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

// Comparators of the maps: three-way, never by subtraction (keys and ids use all 32 bits).
// 20 unsigned bytes, first difference decides; a null side is smaller.
int dt_eigenvalue_comp(void* a, void* b);
// Keys that are u32 values carried in the pointer.
int dt_file_name_eigenvalue_comp(void* a, void* b);
int dt_id_comp(void* a, void* b);

// Empty maps. The init runs before any key is added; the uninit forgets every entry (the keys
// belong to the records).
void dt_init_task_key_maps(void);
void dt_uninit_task_key_maps(void);

// By task type. The key must stay where it is while the entry lives: it is the record's own
// eigenvalue. Types without a map do nothing and answer 0.
// 0, 1274 when the key is present already, or the map's error.
int dt_add_task_eigenvalue(u32 type, const u8* key, u32 task_id);
// 0, also when the key is absent.
int dt_remove_task_eigenvalue(u32 type, const u8* key);
// 1 when the key is present, *out_task (when not null) being its task through the task map
// (null when the task map is not hooked in or lacks it); 0 otherwise.
int dt_is_task_exist(u32 type, const u8* key, DT_TASK** out_task);

// When the key of `from` is in its map as the owner's, the entry moves to the same key bytes in
// `to` (a record taking from's place): 0, also when there is nothing to move; on failure the old
// entry is put back and the map's code returned.
int dt_move_task_eigenvalue(const DT_TASK* owner, const DT_TASK_INFO* from, const DT_TASK_INFO* to);

// The same per map.
int dt_add_url_task_eigenvalue(const u8* key, u32 task_id);
int dt_remove_url_task_eigenvalue(const u8* key);
int dt_is_url_task_exist(const u8* key, DT_TASK** out_task);
int dt_add_bt_task_eigenvalue(const u8* key, u32 task_id);
int dt_remove_bt_task_eigenvalue(const u8* key);
int dt_is_bt_task_exist(const u8* key, DT_TASK** out_task);
int dt_add_tcid_task_eigenvalue(const u8* key, u32 task_id);
int dt_remove_tcid_task_eigenvalue(const u8* key);
int dt_is_tcid_task_exist(const u8* key, DT_TASK** out_task);
int dt_add_lumora_task_eigenvalue(const u8* key, u32 task_id);
int dt_remove_lumora_task_eigenvalue(const u8* key);
int dt_is_lumora_task_exist(const u8* key, DT_TASK** out_task);
int dt_add_file_task_eigenvalue(const u8* key, u32 task_id);
int dt_remove_file_task_eigenvalue(const u8* key);
int dt_is_file_task_exist(const u8* key, DT_TASK** out_task);

// The file-name map. 0 is no key and is never added. Add: 0, 1274 when present, 1624 for key 0;
// remove: 0, also when absent. dt_is_file_exist: 1 when the key is in the map, else 0.
int dt_add_file_name_eigenvalue(u32 key, u32 task_id);
int dt_remove_file_name_eigenvalue(u32 key);
int dt_is_file_exist(u32 key);

// The duplicate key of a creation request by its type: URL and EMULE by dt_get_url_eigenvalue
// (which edits the request's URL), TCID by its tcid text, LUMORA by its GCID text, FILE by
// dt_get_file_eigenvalue. BT and magnet keys are the info-hashes their builders take from the
// torrent or the link; those and unknown types give 102435.
int dt_generate_eigenvalue(DT_CREATE_PARAM* request, u8 out[DT_EIGENVALUE_SIZE]);

// URL key. Every "%7C" in url becomes "|" in place and *len shrinks with it, so links that differ
// only there are one task. The URL must be longer than 8 bytes; an http, https or ftp URL (scheme
// all lower or all upper case) must parse, an ed2k, quillon or magnet link is taken as it is, and
// anything else is refused: 102439. Key: the length, the URL hash and the byte sum (u32 little-endian
// each), then 8 zero bytes; 102448 when hash or sum cannot be made.
int dt_get_url_eigenvalue(char* url, u32* len, u8 out[DT_EIGENVALUE_SIZE]);
// A 40-hex-digit content id as its 20 bytes: 0, or 102448 when the text is null or not hex.
int dt_get_cid_eigenvalue(const char* text, u8 out[DT_EIGENVALUE_SIZE]);
// FILE key: the file directory + name (a '/' between when the directory lacks one) must exist,
// else 6162; key bytes 0-3 its file-name key (little-endian), the rest zero; 102444 when the name
// gives no key.
int dt_get_file_eigenvalue(const DT_CREATE_PARAM* request, u8 out[DT_EIGENVALUE_SIZE]);

// File-name key of a directory and a name: CRC-16/X-25 over the directory with its final '/'
// (one is folded in when it lacks one) and then the name, in the low 16 bits; the URL hash of the
// name shifted left by 16 in the high bits. 0, 1624 for a null argument, 102444 when the name is
// empty.
int dt_generate_file_name_eigenvalue(const char* dir, u32 dir_len, const char* name, u32 name_len, u32* out);
