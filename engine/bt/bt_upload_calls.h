// What a BitTorrent peer pipe asks of the upload manager: register and forget the pipe, read a
// verified block for a peer, cancel that read, and share a finished sub-file. The upload manager
// sits on the same floor and fills this table at its start; until it does (or for an empty slot)
// the answers are those of a box that does not upload: no pipe kept, no record, reads refused.
// Engine thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "platform/types.h"

struct BT_DATA_MANAGER;

enum {
    BT_UPLOAD_ERR_OFF = 13325,             // uploading is not allowed now (the upload manager's code)
    BT_UPLOAD_ERR_READ_CANCELLED = 13513,  // a read's completion after its cancel or its file's close
    BT_UPLOAD_ERR_NOTHING_TO_CANCEL = 13514,
    BT_UPLOAD_ERR_READ_PENDING = 15402,    // the upload file manager already reads for this pipe
};

// One upload read: the torrent byte position and length of the block.
typedef struct BT_UPLOAD_READ {
    u64 start;
    u32 length;
} BT_UPLOAD_READ;

// Completion of a read: result 0 with `length` bytes in buffer, 13513 cancelled (length 0), or an
// error. The read record and buffer stay the pipe's.
typedef void (*BT_UPLOAD_READ_DONE)(DATA_PIPE* pipe, BT_UPLOAD_READ* read, char* buffer, int result, u32 length);

typedef struct BT_UPLOAD_CALLS {
    int (*add_pipe_by_info_hash)(const u8* info_hash, DATA_PIPE* pipe);
    int (*remove_pipe)(DATA_PIPE* pipe);
    // 0: the completion comes later; 15402 a read is pending already; else refused.
    int (*bt_pipe_read_data)(struct BT_DATA_MANAGER* owner, BT_UPLOAD_READ* read, char* buffer, u32 length,
                             BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe);
    // The pipe's pending read: its completion runs with 13513 before the call returns, or never.
    int (*cancel_read_data)(DATA_PIPE* pipe);
    int (*add_record)(u64 file_size, const u8* cid, const u8* gcid, u8 flag, const char* path);
} BT_UPLOAD_CALLS;

// Keeps a copy; null goes back to the answers of a box that does not upload.
void bt_set_upload_calls(const BT_UPLOAD_CALLS* calls);

// Through the table. Without a slot: add-pipe, read and add-record give 13325, remove gives 0,
// cancel 13514.
int bt_upload_add_pipe(const u8* info_hash, DATA_PIPE* pipe);
int bt_upload_remove_pipe(DATA_PIPE* pipe);
int bt_upload_read(struct BT_DATA_MANAGER* owner, BT_UPLOAD_READ* read, char* buffer, u32 length,
                   BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe);
int bt_upload_cancel_read(DATA_PIPE* pipe);
int bt_upload_add_record(u64 file_size, const u8* cid, const u8* gcid, u8 flag, const char* path);
