// RC_LIST: the shareable-file list, the files that finished on this box and that peers may fetch,
// oldest first, with a GCID index, and its file "cid_store.dat". The upload manager owns the one
// list and calls everything here on the engine thread; the fuzz target calls the loader alone.
#pragma once

#include "engine/hub/rc_record.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/types.h"

enum {
    RC_LIST_MAX_RECORDS = 1000,
    RC_LIST_FILE_VERSION = 256,
    RC_LIST_HEAD_SIZE = 8,
    RCLIST_ERR_LIST_EXISTS = 13413,
    RCLIST_ERR_NOT_CREATED = 13414,
    RCLIST_ERR_SLAB_EXISTS = 13415,
    RCLIST_ERR_NO_FILE = 13416,
    RCLIST_ERR_BAD_PATH = 13420,
    RCLIST_ERR_NOT_FOUND = 13421,
    RCLIST_ERR_EXISTS = 13422,
    RCLIST_ERR_SHORT_WRITE = 13424,
};

#define RC_LIST_FILE_NAME "cid_store.dat"

// What the owner does when a record goes or changes: close_file closes the open shared file of
// the GCID; close_file_and_pipes also closes the upload pipes reading it. Either may be null.
typedef struct RC_LIST_HOOKS {
    void (*close_file)(const u8* gcid);
    void (*close_file_and_pipes)(const u8* gcid);
} RC_LIST_HOOKS;

typedef struct RC_LIST {
    LIST records;  // RC_RECORD*, oldest first
    MAP by_gcid;   // GCID bytes -> the same records
    char* file_path;  // the list file; null until set
    u32 mtime;        // of the file at the last load or write
    u32 mtime_known;
    u32 dirty;
    RC_LIST_HOOKS hooks;
} RC_LIST;

// An empty list without file. 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int rclist_create(const RC_LIST_HOOKS* hooks, RC_LIST** out);
// Frees every record and the list; writes nothing. Null is ignored.
void rclist_destroy(RC_LIST* list);
// The list file's full path (copied); forgets the remembered modification time. 0,
// ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int rclist_set_file_path(RC_LIST* list, const char* path);

// Check-mode load of the list file: RCLIST_ERR_NO_FILE when it is missing; 0 without change when
// the file still has the modification time seen last. Otherwise the list is emptied and refilled:
// a short or badly checked file leaves it empty (0). A record whose stored path is empty, longer
// than 4096 characters or holds a NUL is skipped; one whose file is gone, has another size or
// cannot be read is left out and the list marked dirty, so the next write drops it. Keeps at most
// RC_LIST_MAX_RECORDS.
int rclist_load_data(RC_LIST* list);
// Loads a list from bytes (the loader without the file; for the fuzz target and tests). Records
// are checked against the file system as above. 0.
int rclist_load_bytes(RC_LIST* list, const u8* data, u32 length);
// Writes the list when dirty: a temporary file beside the list file, synced and renamed over it,
// so a failed or interrupted write leaves the previous file whole. 0; RCLIST_ERR_NOT_CREATED
// without file path; the file system's error (the dirty flag then stays).
int rclist_flush(RC_LIST* list);

// 1 when the file at path exists as a regular file of exactly size bytes and can be read, else 0.
int rclist_file_matches(const char* path, u64 size);

u32 rclist_count(const RC_LIST* list);
const LIST* rclist_records(const RC_LIST* list);
// The record of the GCID, or null.
RC_RECORD* rclist_find(RC_LIST* list, const u8* gcid);
// The first record of this size whose path equals path without regard to case, or null.
RC_RECORD* rclist_find_by_path_nocase(RC_LIST* list, u64 size, const char* path);

// Appends a record (path copied) and writes the file; over RC_LIST_MAX_RECORDS the oldest are
// dropped first (their files and pipes closed). RCLIST_ERR_EXISTS for a listed GCID,
// RCLIST_ERR_BAD_PATH for an empty path, one longer than 4096 characters; ERR_OUT_OF_MEMORY. A
// failed write is returned with the record kept and the list dirty.
int rclist_add_rc(RC_LIST* list, u64 size, const u8* cid, const u8* gcid, u8 flag, const char* path);
// Removes the GCID's record, writes, then closes its file and pipes. RCLIST_ERR_NOT_FOUND.
int rclist_del_rc(RC_LIST* list, const u8* gcid);
// New path (length characters) for the GCID's record: it must be non-empty, shorter than 4096
// characters, of that length and exist (else RCLIST_ERR_BAD_PATH); RCLIST_ERR_NOT_FOUND. Writes
// and closes the open file.
int rclist_change_rc_path(RC_LIST* list, const u8* gcid, const char* path, u32 length);
// The first record (oldest first) with this size and exactly old_path gets new_path; writes and
// closes the open file. RCLIST_ERR_BAD_PATH when none matches or new_path is empty or longer than
// 4096 characters.
int rclist_change_file_path(RC_LIST* list, u64 size, const char* old_path, const char* new_path);
