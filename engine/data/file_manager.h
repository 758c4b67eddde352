// File manager front: the per-file TMP_FILE record through which every temporary file is opened
// with its size, written, read, resized, renamed and closed. Disk work goes to the file-system
// reactor as posted file messages and finishes in their completions; the record's write mode picks
// the on-disk layout (0: range layout, data at its true offset, file_manager_vk; 1: block layout,
// blocks in arrival-order slots, file_manager_block). Engine thread only: every
// operation and every callback runs there, nothing is locked.
#pragma once

#include "async/msg.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    FM_ERR_BAD_BLOCK_INDEX = 6244,  // block layout: index array invalid
    FM_ERR_SHORT_TRANSFER = 6245,   // a read or write completed with fewer bytes than asked
    FM_ERR_CLOSING = 6246,          // the file is closing (second close, or work on a closing file)
    FM_ERR_BLOCK_NOT_HELD = 6246,   // block layout: a read of a block the index array does not hold
    FM_ERR_WRITE_CANCELLED = 6247,  // write callback: the writes of this call were cancelled
    FM_ERR_READ_CANCELLED = 6248,   // read callback: the read was cancelled
    FM_ERR_NO_BLOCK_SLOT = 6250,    // block layout: no free index slot
    FM_ERR_OPEN_CLOSED = 6251,      // open callback: the file was closed while its open was outstanding
    FM_ERR_SYNC_BUSY = 6252,        // a data sync of the file is in flight already
    FM_ERR_NOT_OPEN = 6253,         // no file is open to sync
};

enum {
    FM_WRITE_MODE_RANGE = 0,
    FM_WRITE_MODE_BLOCK = 1,
    FM_NAME_SIZE = 1020,       // a file record's names hold 1019 characters
    FM_DIRECTORY_SIZE = 4096,
    FM_PATH_SIZE = 5112,       // directory + name joined, with the terminator
    FM_LARGE_FILE_SIZE = 10485760,  // closing a file of this size or more cancels its queued writes
};

struct TMP_FILE;
// Callbacks return 0 to let the file manager go on; any other value ends the completion there.
// open: 0, FM_ERR_OPEN_CLOSED, or the reactor's error (ERR_DISK_FULL, 3172 for a larger file...).
typedef int (*FM_OPEN_CALLBACK)(struct TMP_FILE* file, void* user, int result);
// write: once per write call, after its last write. `buffers` holds the caller's nodes, whose memory
// the file manager has already given back to the buffer pool; the callback frees the nodes, the
// file manager frees the list header afterwards. 0 until a write of the file failed, then the last
// failure's code (for this and every later call); FM_ERR_WRITE_CANCELLED when cancelled.
typedef int (*FM_WRITE_CALLBACK)(struct TMP_FILE* file, void* user, LIST* buffers, int result);
// read: once per read call; length is the buffer's data length on success, 0 on failure;
// FM_ERR_READ_CANCELLED when cancelled.
typedef int (*FM_READ_CALLBACK)(struct TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result,
                                u32 length);
// close: once; when it returns 0 the record is freed and must not be used again. The result is the
// close's, or the error of the data sync made before it.
typedef int (*FM_CLOSE_CALLBACK)(struct TMP_FILE* file, void* user, int result);
// sync: once per fm_file_asyn_sync; 0 when every write completed before the call is on the device,
// else the sync's error.
typedef int (*FM_SYNC_CALLBACK)(struct TMP_FILE* file, void* user, int result);

struct RW_DATA_BUFFER;
typedef struct FM_OPEN_CONTEXT {
    struct TMP_FILE* file;
    void* user;
    FM_OPEN_CALLBACK callback;
    struct RW_DATA_BUFFER* resize_request;  // the resize that re-opens the file; null for the first open
} FM_OPEN_CONTEXT;

typedef struct FM_CLOSE_CONTEXT {
    struct TMP_FILE* file;
    void* user;
    FM_CLOSE_CALLBACK callback;
} FM_CLOSE_CONTEXT;

typedef struct FM_SYNC_CONTEXT {
    struct TMP_FILE* file;
    void* user;
    FM_SYNC_CALLBACK callback;  // null for the sync a close makes before it closes
} FM_SYNC_CONTEXT;

// User record of one posted read or write (the range layout fills file and request, the block
// layout file and piece).
struct BLOCK_DATA_BUFFER;
typedef struct FM_RW_CONTEXT {
    struct TMP_FILE* file;
    struct RW_DATA_BUFFER* request;
    struct BLOCK_DATA_BUFFER* piece;
} FM_RW_CONTEXT;

// The list record of one write call: owns the caller's buffers while they are written. The write
// callback is handed `buffers`. Its end (the callback) waits until no write of the call is in
// flight any more, so that a callback freeing the nodes never pulls them from under a write.
typedef struct FM_BATCH {
    LIST buffers;
    MSG_FILE_HASH* hashes;  // the call's digests (a copy, yb_malloc); its requests point into it
    u32 in_flight;     // posted writes of this call's buffers (merged ones too), not yet completed
    u32 end_deferred;  // the end came while writes were in flight; run it after the last of them
    int end_result;
    u32 end_callback_allowed;
    u32 cancelled;  // block layout: a piece of the call was cancelled
} FM_BATCH;

// One slot of the block layout's index array.
typedef struct BLOCK_INDEX_ENTRY {
    u32 block_no;
    u32 valid;  // 1 when the slot holds block_no
} BLOCK_INDEX_ENTRY;

// One open temporary file. Flags are 0/1 words.
typedef struct TMP_FILE {
    char name[FM_NAME_SIZE];
    char directory[FM_DIRECTORY_SIZE];  // ends with "/" as the caller gives it
    u32 name_length;
    u32 directory_length;
    u64 file_size;       // size the file should have (0 when not known)
    u64 requested_size;  // target of a pending resize
    i32 descriptor;      // -1 and 0 both mean no file is open
    LIST range_read_list;   // queued RW_DATA_BUFFER reads
    LIST range_write_list;  // queued RW_DATA_BUFFER writes and resizes, in arrival order
    FM_CLOSE_CONTEXT* close_request;
    u32 created;          // an open completed with 0
    u32 closing;
    u32 open_msg_id;
    u32 open_cancel_asked;  // the outstanding open was withdrawn once; never twice (ids are reused)
    u32 resize_pending;
    u32 opening;
    u32 range_read_in_flight;
    u32 range_write_in_flight;
    u32 writes_outstanding;
    u32 close_posted;
    u32 write_mode;
    u32 sticky_write_error;
    u32 size_valid;  // read by fm_filesize_is_valid; nothing sets it yet
    u32 read_only;   // opened read only, as it is (fm_create_read_only_file_struct)
    // Block layout (write mode 1): slot s holds bytes [s x block_size, (s + 1) x block_size).
    u32 block_size;
    u32 block_count;
    u32 last_block_length;
    LIST asyn_read_list;    // queued BLOCK_DATA_BUFFER reads; the head is the one in flight
    LIST block_write_list;  // queued BLOCK_DATA_BUFFER writes; the head is the one in flight
    u32 index_slots;        // = block_count
    u32 index_used;         // slots filled, always the first ones, in arrival order
    u32 index_reserved1;    // 0xFFFFFFFF, kept through the resume record
    u32 index_reserved2;
    BLOCK_INDEX_ENTRY* index_entries;  // index_slots entries (yb_malloc), null before the first init
    u32 ordered_writes;     // write blocks at their true offset, without the index (nothing sets it)
    u32 block_writing;      // a piece write is posted and not yet completed
    u32 block_reading;      // a piece read is posted and not yet completed
    // Data syncs. While one is in flight the descriptor is neither closed nor reopened.
    u32 sync_in_flight;
    u32 close_waits_for_sync;  // the close found a sync in flight; its completion goes on with it
    u32 close_timeout_ms;      // of that close
    u32 close_synced;          // the sync before the close is done
    i32 close_sync_error;      // its error, handed to the close callback
} TMP_FILE;

// Module start: the record pools, then the range layout's pool and settings
// ("file_manager.open_file_timeout" -1, "file_manager.close_file_timeout" -1 (no time-out),
// "file_manager.max_merge_range_num" 128). Pools that exist are kept. The first error.
int init_file_manager_module(void);
// Destroys the pools; the first failure.
int uninit_file_manager_module(void);

// Takes a record for directory + name of `file_size` bytes, stores it in *out and posts the open
// (the open callback reports it). 1624 for a null name, directory, callback or user, or a write
// mode other than FM_WRITE_MODE_RANGE and FM_WRITE_MODE_BLOCK; ERR_PATH_TOO_LONG when the
// name or the joined path does not fit; ERR_OUT_OF_MEMORY; a failed post is returned with *out
// naming the record, which the caller releases with fm_close.
int fm_create_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                          FM_OPEN_CALLBACK callback, TMP_FILE** out, u32 write_mode);
// The same for an existing file that is only read (shared files uploaded to peers): opened read
// only, never created or resized. Range layout.
int fm_create_read_only_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                                    FM_OPEN_CALLBACK callback, TMP_FILE** out);
// Records the file size (no disk work). The block layout also records the block size and makes an
// empty index array, unless the same block size is set already (the array is kept then); there
// 1624 for a block size that is 0 or not a multiple of 16384, ERR_OUT_OF_MEMORY.
int fm_init_file_info(TMP_FILE* file, u64 file_size, u32 block_size);
// Range layout: queues a resize (0 at once when the size is the recorded one, or the target of a resize still
// waiting): queued reads and writes are
// cancelled, the file is closed (and deleted when it shrinks) and opened again at the new size; the
// open callback reports the re-open.
int fm_change_file_size(TMP_FILE* file, u64 new_size, void* user, FM_OPEN_CALLBACK callback);
// Moves every node of *buffers (non-empty, ascending index) into a new list record and queues one
// write per buffer at offset index x 16384 of its data length (block layout: one piece per block
// the buffer touches, into the block's slot); *buffers is empty afterwards. The write callback
// comes once for the call. FM_ERR_CLOSING; ERR_OUT_OF_MEMORY (nothing taken); a failed post (the
// writes stay queued).
int fm_file_write_buffer_list(TMP_FILE* file, LIST* buffers, FM_WRITE_CALLBACK callback, void* user);
// The same, the writes also feeding digests on the file-system thread (MSG_FILE_HASH): hashes[i]
// names bytes of the buffers, in the buffers' order, and goes with the write of its buffer. The
// array is copied; the contexts and bytes are the caller's until the write callback. The block
// layout writes without them (ERR_INVALID_ARGUMENT when it is given any).
int fm_file_write_hashed_buffer_list(TMP_FILE* file, LIST* buffers, const MSG_FILE_HASH* hashes, u32 hash_count,
                                     FM_WRITE_CALLBACK callback, void* user);
// Queues a read of buffer->data_length bytes at buffer->range into buffer->buffer; failed reads
// are tried three times in all. FM_ERR_CLOSING; ERR_OUT_OF_MEMORY; a failed post.
int fm_file_asyn_read_buffer(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback, void* user);
// Reads the buffer's range now, on the calling (engine) thread, through a descriptor of its own that
// is closed again in every case. The open's or read's error; FM_ERR_SHORT_TRANSFER.
int fm_file_syn_read_buffer(TMP_FILE* file, RANGE_DATA_BUFFER* buffer);
// Closes once the queued work allows it (files of FM_LARGE_FILE_SIZE or more drop their queued
// writes, every file its queued reads); an open file's data is synced first (yb_fdatasync), so that
// what was written is on the device before anything renames or claims it. The close callback
// reports it. FM_ERR_CLOSING the second time.
int fm_close(TMP_FILE* file, FM_CLOSE_CALLBACK callback, void* user);
// Puts every write completed so far on the device: a data sync of the open file, run on the
// file-system reactor's slow thread (beside the writes, which go on meanwhile); the callback reports
// it. One at a time: FM_ERR_SYNC_BUSY while one is in flight. FM_ERR_CLOSING; FM_ERR_NOT_OPEN while
// no file is open (not yet created, or reopened by a resize); ERR_OUT_OF_MEMORY; a failed post.
int fm_file_asyn_sync(TMP_FILE* file, FM_SYNC_CALLBACK callback, void* user);
// Renames directory/name to directory/new_name now (fails when the target exists) and keeps the new
// name; the file stays open. ERR_PATH_TOO_LONG, the rename's error; the record is unchanged then.
int fm_file_change_name(TMP_FILE* file, const char* new_name);
// 1 once an open completed with 0, else 0.
int fm_file_is_created(const TMP_FILE* file);
// The record's size-valid flag (0 for a null record).
int fm_filesize_is_valid(const TMP_FILE* file);
// Resume-record hooks of the block layout, on the record's descriptor positioned where the index
// array goes (file_manager_block.h); the range layout has nothing to store: 0.
int fm_flush_cfg_block_index_array(TMP_FILE* file, int record_fd);
int fm_load_cfg_block_index_array(TMP_FILE* file, int record_fd);

// Joins directory and name into path (FM_PATH_SIZE bytes); ERR_PATH_TOO_LONG when it does not fit.
int fm_join_path(const TMP_FILE* file, const char* name, char* path);
// Reads exactly `length` bytes at `offset` (the synchronous reads): 0, FM_ERR_SHORT_TRANSFER at the
// file's end, or the read's error.
int fm_pread_exact(int fd, u8* buffer, u32 length, u64 offset);
// Posts the open of the record's path (created when missing, read and write) with a copy of *context
// as its user record, brought to wanted_size unless that is 0; sets opening and open_msg_id.
// ERR_PATH_TOO_LONG, ERR_OUT_OF_MEMORY, the post's error (nothing posted, opening unchanged).
int fm_post_open(const FM_OPEN_CONTEXT* context, u64 wanted_size, u32 timeout_ms, MSG_CALLBACK done);
// The first step of an open's completion: clears opening, sets created on success and stores the
// descriptor the reactor handed back. The open's context (the layout frees it).
FM_OPEN_CONTEXT* fm_note_open_done(MSG_INFO* info, int result);
// The last step of a close, for the layouts once their queues are empty and nothing is in flight:
// an outstanding open is withdrawn (once; its completion runs the layout's close check again); a
// sync in flight is waited for; an open descriptor is synced; then the close is posted, as a file
// close with timeout_ms for an open descriptor, as an immediate message otherwise. Its completion
// calls the close callback and, when that returns 0, frees the record. 0 also when the close is
// posted already; the post's error.
int fm_post_close(TMP_FILE* file, u32 timeout_ms);
// Withdraws the outstanding open, once: its completion then runs with MSG_CANCELLED (the layout's
// open callback hears it, FM_ERR_OPEN_CLOSED when closing) and no file open. 0 also when no open
// is outstanding or the withdrawal was asked already.
int fm_cancel_open_msg(TMP_FILE* file);

// Pools shared with the range layout. ERR_OUT_OF_MEMORY when none can be had.
int fm_alloc_open_context(FM_OPEN_CONTEXT** out);
void fm_free_open_context(FM_OPEN_CONTEXT* context);
int fm_alloc_rw_context(FM_RW_CONTEXT** out);
void fm_free_rw_context(FM_RW_CONTEXT* context);
int fm_alloc_batch(FM_BATCH** out);
void fm_free_batch(FM_BATCH* batch);
int fm_alloc_close_context(FM_CLOSE_CONTEXT** out);
void fm_free_close_context(FM_CLOSE_CONTEXT* context);
int fm_alloc_sync_context(FM_SYNC_CONTEXT** out);
void fm_free_sync_context(FM_SYNC_CONTEXT* context);
// A zeroed block-layout piece (file_manager_block.h).
int fm_alloc_block_data_buffer(struct BLOCK_DATA_BUFFER** out);
void fm_free_block_data_buffer(struct BLOCK_DATA_BUFFER* piece);
void fm_free_file_record(TMP_FILE* file);
