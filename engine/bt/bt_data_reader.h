// BT data reader: reads one torrent byte range from the sub-files' file objects, one unit at a time
// into a 16 KiB request buffer from the shared receive-buffer pool, hands the wanted bytes of each
// unit to its owner and retries a failed unit read three times. The upload readers' lowest layer
// (bt_pipe_reader.h). Engine thread only.
//
// A read that completes inside the call that started it is taken in a loop, never by recursion;
// the result callback is the reader's last act and may free the record that holds it.
#pragma once

#include "engine/bt/bt_range_switch.h"
#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    BDR_MAX_RETRIES = 3,  // a unit read that fails a fourth time ends the reader
};

// Starts an asynchronous read of request->range (file-relative units, data length set) of sub-file
// file_index; the callback comes once. 0 when started.
typedef int (*BDR_READ_FUNCTION)(void* context, u32 file_index, RANGE_DATA_BUFFER* request,
                                 FM_READ_CALLBACK callback, void* user);
// Takes `length` delivered bytes (in order); 0.
typedef int (*BDR_ADD_DATA_FUNCTION)(void* user, const u8* data, u32 length);
// The end: 0 with every byte delivered, else the error, and the bytes delivered before it.
typedef void (*BDR_RESULT_FUNCTION)(void* user, int code, u32 delivered);

struct BDR_TICKET;

typedef struct BT_DATA_READER {
    BDR_READ_FUNCTION read;
    void* read_context;
    BDR_ADD_DATA_FUNCTION add_data;
    BDR_RESULT_FUNCTION result;
    void* user;
    RANGE_DATA_BUFFER* request;           // node and 16,384-byte buffer, kept from read to read
    const BT_RANGE_SWITCH* range_switch;  // borrowed
    LIST records;                         // READ_RANGE_INFO* still to read
    READ_RANGE_INFO* current;             // being read: the head of records
    u32 retries;                          // failed attempts of the current unit
    u32 delivered;
    struct BDR_TICKET* ticket;  // the read in flight, null when none
    u32 driving;                // the loop is on the stack
    u32 completion_pending;     // a read came back and waits for the loop
    int completion_result;
    u32 completion_length;
} BT_DATA_READER;

// The pools of the readers' request tickets; 0 or the pool's error (-1 for ERR_CODE_MINUS_ONE).
int init_bt_data_reader_slabs(void);
int uninit_bt_data_reader_slabs(void);

// An idle reader with its functions; nothing is taken yet.
void bdr_init(BT_DATA_READER* reader, const BT_RANGE_SWITCH* sw, BDR_READ_FUNCTION read, void* read_context,
              BDR_ADD_DATA_FUNCTION add_data, BDR_RESULT_FUNCTION result, void* user);
// Starts reading a torrent byte range. 0: started (the result may already have come); 15385 when
// no request buffer can be had; 1624 while a read is going on; the range switch's error for the
// range. No result callback follows an error.
int bdr_read_bt_range(BT_DATA_READER* reader, const BT_RANGE* range);
// 1 while a unit read is in flight.
int bdr_is_reading(const BT_DATA_READER* reader);
// Gives the request buffer and the records back. A read still in flight keeps its buffer until it
// comes back, then frees it; no callback follows. Always 0.
int bdr_uninit(BT_DATA_READER* reader);
