// Block write layout of the file manager (write mode 1): the temporary file holds whole blocks of
// the download in the order their first bytes arrive, one block per slot, and the block index array
// (kept in the resume record) names the block of each slot. Entered only from the file manager
// front, on the engine thread; one piece write and one piece read in flight per file.
#pragma once

#include "async/msg.h"
#include "engine/data/file_manager.h"

enum {
    FM_BLOCK_TRIES = 3,            // attempts of one piece's read or write
    FM_BLOCK_TIMEOUT_MS = 10000,   // open, read, write and close messages
    FM_BLOCK_INDEX_HEADER_SIZE = 16,  // slots, used, two reserved words
    FM_ORDERED_BLOCK_SIZE = 8 * DATA_UNIT_SIZE,  // ordered writes on a file without a block size
};
enum : u32 { FM_BLOCK_RESERVED_STATE = 0xFFFFFFFFu };

// Piece kinds.
enum {
    FM_BLOCK_WRITE = 0,
    FM_BLOCK_ASYN_READ = 2,
    FM_BLOCK_SYN_READ = 4,
};

// One piece of a caller's buffer: the part that falls into one block.
typedef struct BLOCK_DATA_BUFFER {
    u32 block_no;
    u32 offset;   // first byte of the piece within its block
    u32 length;
    void* batch;  // the call's FM_BATCH (writes and asynchronous reads); null for synchronous reads
    void* callback;
    void* user;
    RANGE_DATA_BUFFER* source;  // the buffer the piece was cut from
    u32 last_piece;             // 1 on the last piece cut from source
    u32 failures;
    u8* data;                   // the piece's bytes inside source's memory
    u16 kind;
    u32 last_of_batch;          // 1 on the last piece of a write call or of a read call
    u32 cancelled;
} BLOCK_DATA_BUFFER;

// The block halves of the front's operations (same arguments, results and threads), with these
// differences: the callback of a write or read call comes once, after its last piece, with the
// first failure of any of its pieces (6250 no free slot, FM_ERR_BLOCK_NOT_HELD, the reactor's
// error, FM_ERR_SHORT_TRANSFER), else 6247/6248 when a piece was cancelled or the file is closing,
// else 0; a buffer's memory goes back to the pool once, when its last piece leaves the queue on
// any path. A read callback's length is the buffer's data length, 0 after FM_ERR_BLOCK_NOT_HELD.
int fm_create_file_struct_block(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback);
int fm_init_file_info_block(TMP_FILE* file, u64 file_size, u32 block_size);
int fm_file_write_buffer_list_block(TMP_FILE* file, LIST* buffers, FM_WRITE_CALLBACK callback, void* user);
int fm_file_asyn_read_buffer_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback,
                                   void* user);
// Reads every piece through a descriptor of its own; FM_ERR_BLOCK_NOT_HELD for a block without a
// slot, FM_ERR_SHORT_TRANSFER, the open's or read's error.
int fm_file_syn_read_buffer_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer);
// The close once the front has marked the file closing and stored its close request.
int fm_close_block(TMP_FILE* file);

// Writes the index array at the record's descriptor: u32 slots, u32 used, the two reserved words,
// then per slot {u32 block number, u32 valid}, little-endian, through a 1024-byte combining
// buffer. 0 without writing when ordered writes are set; FM_ERR_BAD_BLOCK_INDEX when used exceeds
// slots; the write's error.
int fm_flush_cfg_block_index_array_block(TMP_FILE* file, int record_fd);
// Reads that form from the record's descriptor into the file's index array (fm_init_file_info must
// have run). FM_ERR_BAD_BLOCK_INDEX, with the array left as it was, when the bytes run short, the
// slot count is not the block count, used exceeds slots, a used slot's valid word is neither 0 nor
// 1, a valid entry names a block past the file or repeats an earlier one, or the temporary file is
// too short for the used slots (fm_check_cfg_block_index_array); ERR_OUT_OF_MEMORY.
int fm_load_cfg_block_index_array_block(TMP_FILE* file, int record_fd);
// 1 when the temporary file on disk can hold `used` slots: its size plus one block exceeds
// min(used x block size, file size). 0 also when it cannot be opened.
int fm_check_cfg_block_index_array(TMP_FILE* file, u32 used);

// Cuts buffer into one piece per block it touches (kind, batch, callback and user given to each,
// the last marked last_piece) and appends them to out. A file with ordered writes and no block
// size gets FM_ORDERED_BLOCK_SIZE blocks over its file size first. 1624 for a buffer without data
// or a file without a block size; ERR_OUT_OF_MEMORY with nothing appended.
int fm_generate_block_list(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, u16 kind, void* batch, void* callback,
                           void* user, LIST* out);
// The slot holding `block` among the used slots: 0 and *slot, or FM_ERR_BLOCK_NOT_HELD.
int fm_get_cfg_disk_block_index(const TMP_FILE* file, u32 block, u32* slot);
// Gives `block` the next free slot ({block, 1} at slot `used`, used + 1) and stores it in *slot.
// FM_ERR_NO_BLOCK_SLOT, the array unchanged, for a block past the file, a block that has a slot
// already, or an array without a free slot.
int fm_set_block_index_array(TMP_FILE* file, u32 block, u32* slot);
// Debug hook for the index array; prints nothing.
void fm_printf_block_index_array(const TMP_FILE* file);
// One piece whose source buffer is exactly one whole block of the file (starts on a block
// boundary, holds block size bytes, or the last block length for the last block), appended to out
// as a write piece marked last piece. 1624 for any other buffer; ERR_OUT_OF_MEMORY.
int fm_generate_tmp_write_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, void* batch, void* callback, void* user,
                                LIST* out);
// Marks every piece of a queue (pieces of the file's own lists) cancelled; the pump retires them
// with 6247/6248 the next time it takes one at the head. A piece in flight finishes its transfer.
void fm_cancel_list_rw_op(LIST* pieces);
// The write pump for ordered writes: posts the head of the write queue at block number x block
// size + piece offset, without the index array; one piece in flight. The write call runs it
// instead of the slot pump when ordered writes are set. Always 0; failures go to the callbacks.
int fm_handle_order_write_block_list(TMP_FILE* file);
// Reads one piece through fd (the caller's descriptor of the temporary file) from its block's
// place into its data. FM_ERR_BLOCK_NOT_HELD for a block without a slot, FM_ERR_SHORT_TRANSFER,
// the read's error.
int fm_syn_handle_block_data(TMP_FILE* file, int fd, BLOCK_DATA_BUFFER* piece);
// The size on disk of the file's open descriptor in *size; EBADF while no file is open, the
// platform's error.
int fm_get_tmp_filesize(const TMP_FILE* file, u64* size);
// Completion of the layout's open (a MSG_CALLBACK whose user record is an FM_OPEN_CONTEXT from the
// pool, freed here): stores the descriptor, sets created on 0, calls the open callback with
// FM_ERR_OPEN_CLOSED when the file is closing, else with the result, then starts the queued work
// and, when closing, the close. The open callback's return.
int fm_create_callback(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
// Posts the close stored by fm_close (fm_post_close with the layout's time-out) without waiting
// for the queues; the close callback reports it. 1624 when no close request is stored; the post's
// error. The close check calls it once the queues are empty.
int fm_op_close(TMP_FILE* file);
