// Block write layout of the file manager (write mode 1): the temporary file holds whole blocks of
// the download in the order their first bytes arrive, one block per slot, and the block index array
// (kept in the resume record) names the block of each slot. Entered only from the file manager
// front, on the engine thread; one piece write and one piece read in flight per file.
#pragma once

#include "async/msg.h"
#include "engine/core/file_manager.h"

enum {
    FM_BLOCK_TRIES = 3,            // attempts of one piece's read or write
    FM_BLOCK_TIMEOUT_MS = 10000,   // open, read, write and close messages
    FM_BLOCK_INDEX_HEADER_SIZE = 16,  // slots, used, two reserved words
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
// the last marked last_piece) and appends them to out. 1624 for a buffer without data or a file
// without a block size; ERR_OUT_OF_MEMORY with nothing appended.
int fm_generate_block_list(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, u16 kind, void* batch, void* callback,
                           void* user, LIST* out);
// The slot holding `block` among the used slots: 0 and *slot, or FM_ERR_BLOCK_NOT_HELD.
int fm_get_cfg_disk_block_index(const TMP_FILE* file, u32 block, u32* slot);
