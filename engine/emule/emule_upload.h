// The eMule upload device of a pipe: the byte ranges a peer asks for (request parts 0x47 / 0xA3)
// become 16-KiB requests, each read unit by unit from the task's file through the data manager and
// sent as one sending-part packet (0x46 below 4 GiB, else 0xA2) through the pipe device's
// large-send gate. The pipe makes it when the upload manager unchokes the peer and hands it the
// verified ranges of the peer's part requests. Engine thread only.
#pragma once

#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/types.h"

struct EMULE_PIPE;

enum {
    EMULE_UPLOAD_BLOCK = 16384,
    EMULE_UPLOAD_RANGE_MAX = 184320,  // a longer asked range is ignored
    EMULE_UPLOAD_HEAD_32 = 30,
    EMULE_UPLOAD_HEAD_64 = 38,
    EMULE_UPLOAD_SENT_KEPT = 64,  // pieces sent lately, not sent again when asked again
};

typedef struct EMULE_UPLOAD_REQUEST {
    u64 start;
    u32 length;       // 1 to 16384
    char* packet;     // yb_malloc; the pipe device frees it once sent
    u32 fill;         // bytes of the packet written so far
    u32 packet_size;
} EMULE_UPLOAD_REQUEST;

typedef struct EMULE_UPLOAD_READ {
    u32 unit;
    u32 in_use;
    u32 length;
    RANGE_DATA_BUFFER buffer;  // its buffer from the pipe's buffer source
} EMULE_UPLOAD_READ;

typedef struct EMULE_UPLOAD_DEVICE {
    LIST requests;                  // EMULE_UPLOAD_REQUEST, first in first out
    EMULE_UPLOAD_REQUEST* current;  // being built or waiting to be sent
    EMULE_UPLOAD_READ* read;
    struct EMULE_PIPE* pipe;
    u32 sending;
    u32 closed;
    u32 reading;
    // Peers repeat the blocks still due in each request; the pieces already sent (a ring of the
    // latest) are not sent twice.
    u64 sent_start[EMULE_UPLOAD_SENT_KEPT];
    u32 sent_length[EMULE_UPLOAD_SENT_KEPT];
    u32 sent_next;
} EMULE_UPLOAD_DEVICE;

// What the device reads and sends through; the defaults use the pipe's data manager, its buffer
// source and its pipe device. Tests replace it.
typedef struct EMULE_UPLOAD_IO {
    int (*get_buffer)(struct EMULE_PIPE* pipe, u8** buffer, u32* length);
    int (*free_buffer)(struct EMULE_PIPE* pipe, u8** buffer, u32 length);
    // 0 copied, 1926 queued (callback later), else an error.
    int (*read)(struct EMULE_PIPE* pipe, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user);
    int (*flush)(struct EMULE_PIPE* pipe);
    // 0 sent (the buffer is the pipe device's), 20481 waiting in the gate, else an error (the
    // buffer stays the caller's).
    int (*send)(struct EMULE_PIPE* pipe, char* buffer, u32 length, EMULE_UPLOAD_DEVICE* upload);
    u64 (*file_size)(struct EMULE_PIPE* pipe);
    int (*file_hash)(struct EMULE_PIPE* pipe, u8 out[16]);
} EMULE_UPLOAD_IO;

// Null restores the defaults.
void emule_upload_set_io_for_test(const EMULE_UPLOAD_IO* io);

// A zeroed device of the pipe (the pipe's upload_device is set). 1025.
int emule_upload_device_create(EMULE_UPLOAD_DEVICE** out, struct EMULE_PIPE* pipe);
// Frees the requests and the packet being built, leaves the gate's waiting list and clears
// *device (and the pipe's pointer); while a read is queued the device stays until its callback.
int emule_upload_device_close(EMULE_UPLOAD_DEVICE** device);
// The three ranges of a request-parts packet ([start, end) each); pieces sent lately are not
// queued again; the next request is processed when none is being sent. 0, or the processing's
// error.
int emule_upload_recv_request(EMULE_UPLOAD_DEVICE* device, u64 start1, u64 end1, u64 start2, u64 end2, u64 start3,
                              u64 end3);
// One range cut into 16-KiB requests appended to the list (a piece already there is not added
// again); a range not longer than 184320 bytes and not empty. 0 or 1025.
int emule_pipe_add_upload_req(LIST* requests, u64 start, u64 end);
int emule_upload_process_request(EMULE_UPLOAD_DEVICE* device);
int emule_upload_read_data(EMULE_UPLOAD_DEVICE* device);
int emule_upload_read_data_callback(struct TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result,
                                    u32 length);
// The gate has room again: the waiting packet is sent (20481 keeps it waiting).
int emule_upload_process_call_back(EMULE_UPLOAD_DEVICE* device);
