// Range write layout of the file manager (write mode 0): data at its true offset in a file that the
// open pre-sizes; queued writes with runs of adjacent buffers merged into one large gathered write
// (the buffers themselves, not a copy) and a few
// writes in flight, one read in flight per file with retries, resize by re-open, and a close that
// waits for the queues. Entered only from the file manager front, on the engine thread. Completions
// of one file's reads and writes are relied on to come back in posting order (one reactor thread);
// a write's digests run on the hash thread beside it, so write calls can end out of that order.
#pragma once

#include "async/msg.h"
#include "engine/data/file_manager.h"

enum {
    FM_MAX_WRITES_OUTSTANDING = 5,           // a pump starts only while at most this many are posted
    FM_READ_TRIES = 3,
    FM_MERGE_MEMORY_LIMIT = 33554432,        // bytes of buffers held by merged writes engine-wide
};

// One queued request.
typedef struct RW_DATA_BUFFER {
    RANGE_DATA_BUFFER* buffer;  // data to write, or the buffer to read into; null for a resize
    void* batch;                // writes: the call's FM_BATCH; reads: the buffer; resize: null
    void* callback;             // FM_WRITE_CALLBACK, FM_READ_CALLBACK or FM_OPEN_CALLBACK
    void* user;
    u16 failures;      // failed attempts of a read so far
    u16 operation;     // MSG_OP_FILE_OPEN (resize), MSG_OP_FILE_READ, MSG_OP_FILE_WRITE
    u32 last_of_batch;
    u32 cancelled;
    u32 merged;  // a merge: `buffer` is a node of its own without memory, the data is in `pieces`
    // A merge's buffers, in file order, and their pool lengths (piece_sizes); one yb_malloc block.
    YB_IO_PIECE* pieces;
    u32* piece_sizes;
    u32 piece_count;
    // The digests this write feeds: into its batch's copy, or (a merge) into the merge's block. They
    // run on the file-system reactor's hash thread beside the write.
    MSG_FILE_HASH* hashes;
    u32 hash_count;
    u32 hash_pending;  // the digests are posted and not yet done
    u32 write_done;    // the write came back (or could not be posted after its digests)
    int write_result;
} RW_DATA_BUFFER;

// The request pool and the settings of the layout. The first error.
int init_file_manager_module_vk(void);
int uninit_file_manager_module_vk(void);

// The range halves of the front's operations (same arguments, results and threads).
// Posts the first open of a new record; the open callback reports it.
int fm_create_file_struct_vk(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback);
int fm_init_file_info_vk(TMP_FILE* file, u64 file_size);
int fm_change_file_size_vk(TMP_FILE* file, u64 new_size, void* user, FM_OPEN_CALLBACK callback);
int fm_file_write_buffer_list_vk(TMP_FILE* file, LIST* buffers, const MSG_FILE_HASH* hashes, u32 hash_count,
                                 FM_WRITE_CALLBACK callback, void* user);
int fm_file_asyn_read_buffer_vk(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback, void* user);
// The close once the front has marked the file closing and stored its close request.
int fm_close_vk(TMP_FILE* file);
// Runs the write queue again (a resize that waited for a sync to end).
int fm_write_pump_vk(TMP_FILE* file);

// The steps of the pumps under their own names. Engine thread only.
// Joins the queued writes of the same call adjacent to the write at `head` of the file's write list into one request
// placed before it, and gives back the node to post: the merged one, or head itself when nothing
// joins, head is no write (or the list's own header), the merge memory is at its limit or no
// memory is had.
LIST_NODE* fm_merge_write_range_list(TMP_FILE* file, LIST_NODE* head);
// Posts the queued request at `n` as one read (MSG_OP_FILE_READ, n in the read list: it stays at
// the head while in flight) or write (MSG_OP_FILE_WRITE, n in the write list: it leaves the list and
// lives in the message) of its buffer at its unit offset, no time-out, and counts it in flight.
// 1624 for a null argument, another operation, or a read that is not the head of the read list or
// while a read is in flight; the post's error, with nothing changed.
int fm_op_rw_vk(TMP_FILE* file, LIST_NODE* n, u16 operation);
// Completion of the open messages (MSG_CALLBACK), as the pumps post them; the close completion is
// the front's (fm_post_close).
int fm_create_callback_vk(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

// Bytes of merged buffers held now, engine-wide (tests and reports).
u64 fm_merge_memory_in_use(void);
