// The file record's resume record ("<temporary name>.cfg" next to the temporary file): a FILE_INFO
// saved after each completed write, after its file opens and before a small file closes, and loaded
// back into a fresh FILE_INFO when a download continues after a restart. The bytes on disk are
// resume_record's; this is what the file record puts in and takes out. Engine thread only; the
// calls are synchronous file operations.
#pragma once

#include "engine/data/file_info.h"
#include "engine/data/resume_record.h"

enum {
    // Saves after writes come at most this often: each follows a data sync of the temporary file,
    // and is a file write, a sync and a rename on the engine thread.
    FILE_INFO_SAVE_INTERVAL_MS = 1000,
    FILE_INFO_SAVE_NONE = 0,  // no save after a write yet
    FILE_INFO_SAVE_MADE = 1,  // the record holds every completed write that a sync covers
    FILE_INFO_SAVE_OWED = 2,  // a completed write is not in the record yet
};

// Saves the record's state (size, names, URLs, block size, content id, written ranges, the check
// bitmap when it is worth keeping, write mode, the origin's validator, and in the block layout the file manager's index
// array) as a whole new record that replaces the old one. The written ranges it claims are those a
// data sync of the temporary file has covered: writes do not sync, so a unit written since the
// last sync is left out, and after a power cut or a kill no record names bytes that are not on the
// disk. 1 written; 0 not written: the path does not fit, or the save failed (then no record is
// left; the next save writes a whole one).
int file_info_save_to_cfg_file(FILE_INFO* file);
// Written units (the nodes of a completed write) join the written list and wait for a data sync.
void file_info_note_written(FILE_INFO* file, LIST* buffers);
// The save after a completed write: a data sync of the temporary file (fm_file_asyn_sync), and the
// save when it is done. Asked at once for the first write, for the write that completes the file
// and while the file closes; otherwise at most once per FILE_INFO_SAVE_INTERVAL_MS, the skipped one
// owed to a later write, to the owner's once-a-second file_info_save_if_due, or to the close. One
// sync at a time; writes that complete during it wait for the next. A crash loses at most the last
// interval's claims, whose data is then fetched again. 1 when a sync was asked for; 0 not (skipped,
// no open file, or the post failed).
int file_info_save_after_write(FILE_INFO* file);
// The owner's once-a-second call: the owed save's sync when the interval has passed (a download
// that stalls still gets its last writes claimed). As file_info_save_after_write.
int file_info_save_if_due(FILE_INFO* file);
// Makes the save that is owed, if any, now (the close of a file that skips its cache): it claims
// what the syncs so far cover. 1 written; 0 not.
int file_info_save_owed(FILE_INFO* file);
// The temporary file tmp was closed with result (its close syncs it first): with 0 every written
// unit is on the disk, and the record claims them all, with the writes still unreported at the
// close of a file below FM_LARGE_FILE_SIZE (its close finishes them; one failed write among them
// claims none); a block-layout record is saved with the index array tmp still holds (it goes once
// this returns). Engine thread.
void file_info_note_closed(FILE_INFO* file, const TMP_FILE* tmp, int result);
// Test seam: the interval (0: a save after every write, as before coalescing).
void file_info_set_save_interval_for_test(u32 interval_ms);

// Builds directory + name + ".cfg" into path (RESUME_PATH_BUFFER_SIZE bytes) and opens the existing
// record read-only, keeping the descriptor in cfg_file; 0 also when it is open already.
// RESUME_ERR_PATH_TOO_LONG; the open's error (a missing record is never created).
int file_info_open_cfg_file(FILE_INFO* file, char* path);
// Closes the record file when it is open and clears cfg_file. 0.
int file_info_close_cfg_file(FILE_INFO* file);
// Closes the record file when open, then deletes directory + name + ".cfg" (and a leftover of an
// interrupted save). The deletion's result (ENOENT when there was none); RESUME_ERR_PATH_TOO_LONG.
int file_info_delete_cfg_file(FILE_INFO* file);
// The final rename of a finished download: the file leaves its ".qd" name (an "_N" form when the
// name is taken), its record, found under the ".qd" name it had, is closed and deleted, and the
// name loses ".qd". 0, or the rename's error (then the data and its record stay as they are).
int file_info_finish_qd_name(FILE_INFO* file);

// Loads the record at record_path into a record that has its directory set and nothing downloaded
// yet: size (and the block layout of the size), qd flag, names and URLs (an empty stored one leaves
// the field), content id, written ranges (which also count as received), the check bits of wholly
// written blocks the record vouches for, write mode, validator; then asks for the temporary file and, in the
// block layout, loads and checks the file manager's index array. 1 loaded; 0 refused: the record is
// missing or malformed (resume_record_load), the temporary file cannot be asked for (the record is
// kept), or the index array is refused (the record is deleted). The caller drops what it loaded and
// starts afresh after a 0.
int file_info_load_from_cfg_file(FILE_INFO* file, const char* record_path);

// Bytes already downloaded according to the record, at most its file size; 0 when unreadable.
u64 file_info_get_downsize_from_cfg_file(const char* record_path);
