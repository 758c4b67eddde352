// Message records of the engine loop: what a module posts (MSG_INFO with a MSG_CALLBACK), the
// engine's own MSG record, the parameter records of each operation and the table that deep-copies
// them, and the message allocator (one SLAB per record kind). Engine thread only, except where noted.
#pragma once

#include <atomic>

#include "platform/file.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/sha1.h"
#include "platform/socket.h"
#include "platform/types.h"

// Device kinds: a message of device 0 is a pure timer or a host-name lookup.
enum MSG_DEVICE_TYPE {
    MSG_DEVICE_NONE = 0,
    MSG_DEVICE_FILE = 512,
    MSG_DEVICE_TCP = 1024,
    MSG_DEVICE_UDP = 2048,
};

// Operation codes: the low byte of an operation type.
enum MSG_OP_CODE {
    MSG_OP_CODE_LOOKUP = 1,
    MSG_OP_CODE_ACCEPT = 2,
    MSG_OP_CODE_RECV = 3,
    MSG_OP_CODE_SEND = 4,
    MSG_OP_CODE_RECVFROM = 5,
    MSG_OP_CODE_SENDTO = 6,
    MSG_OP_CODE_CONNECT = 7,
    MSG_OP_CODE_FILE_OPEN = 8,
    MSG_OP_CODE_FILE_READ = 9,
    MSG_OP_CODE_FILE_WRITE = 10,
    MSG_OP_CODE_FILE_CLOSE = 11,
    MSG_OP_CODE_FILE_SYNC = 12,  // the file's data to the device (yb_fdatasync); no parameter
    MSG_OP_CODE_FILE_HASH = 13,  // digests fed with data (MSG_FILE_HASH_PARAM); no device work
    MSG_OP_CODE_COUNT = 13,
};

// Operation types: device type or-ed with the code. Connect carries both socket bits so that it
// suits either socket type.
enum MSG_OP_TYPE {
    MSG_OP_NONE = 0,
    MSG_OP_LOOKUP = 1,
    MSG_OP_ACCEPT = 1026,
    MSG_OP_RECV = 1027,
    MSG_OP_SEND = 1028,
    MSG_OP_RECVFROM = 2053,
    MSG_OP_SENDTO = 2054,
    MSG_OP_CONNECT = 3079,
    MSG_OP_FILE_OPEN = 520,
    MSG_OP_FILE_READ = 521,
    MSG_OP_FILE_WRITE = 522,
    MSG_OP_FILE_CLOSE = 523,
    MSG_OP_FILE_SYNC = 524,
    MSG_OP_FILE_HASH = 525,
};

enum {
    MSG_TIMEOUT = -1,         // callback result: timed out, timer fired, or an immediate message ran
    MSG_CANCELLED = -2,       // callback result: cancelled
    MSG_NOTICE_FOREVER = -1,  // notice count: deliver until cancelled
    MSG_RESERVED_VALUE = 2,   // what callers write into MSG_INFO.reserved
};
// Time-out: no time-out at all.
#define MSG_WAIT_FOREVER 0xFFFFFFFFu

// One asynchronous operation as the caller describes it; copied by the post.
typedef struct MSG_INFO {
    u32 device_id;           // socket, file descriptor, or a free value for timers and lookups
    u16 reserved;            // callers write 2; not read
    u16 device_type;         // MSG_DEVICE_TYPE
    u16 operation_type;      // MSG_OP_TYPE; 0 for a timer
    u16 operations_pending;  // socket completions: operations still registered on the socket
    void* parameter;         // the operation's parameter record; null for timers
    void* user;              // free for the caller
} MSG_INFO;

// Completion of a posted operation or timer, run on the engine thread; the return value is ignored.
// `info` is the engine's copy (its parameter points at the engine's copy, holding the outputs).
// `result`: 0, an error code, MSG_TIMEOUT or MSG_CANCELLED (the critical error replaces MSG_TIMEOUT
// once one is set). `notice_left`: deliveries still to come (0: this was the last).
typedef int (*MSG_CALLBACK)(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

// What a MSG record is: a posted message or one of the two cancel records.
enum MSG_KIND {
    MSG_KIND_MESSAGE = 0,
    MSG_KIND_CANCEL_BY_ID = 1,      // id = the message to cancel
    MSG_KIND_CANCEL_BY_DEVICE = 2,  // info.device_id / info.device_type = the socket
};

// Low 7 bits of MSG.state.
enum MSG_STATE {
    MSG_STATE_NEW = 0,
    MSG_STATE_REGISTERED = 1,  // registered with a reactor
    MSG_STATE_TAKEN = 2,       // a reactor thread works on it
    MSG_STATE_CANCELLED = 3,
    MSG_STATE_TIMED_OUT = 4,   // timed out, or an immediate message
    MSG_STATE_MASK = 0x7F,
    MSG_STATE_CANCEL_ASKED = 0x80,  // cancel asked while the message waits on the time-out list
};

// The engine's record of one message, owned by the loop; callers only see its MSG_INFO. The state
// byte is also written by the lookup and slow-file reactor threads (1 -> 2 under their lock), so it
// is atomic; every other field belongs to the engine thread, or to the reactor between registration
// and completion (result, reactor_link).
typedef struct MSG {
    MSG_CALLBACK callback;
    MSG_INFO info;
    u32 id;
    u32 timeout_ms;
    i16 notice_count;
    i16 timer_slot;      // 0..99, -1 on the wheel's no-time-out list
    u8 hold_count;       // references a reactor still holds
    u8 kind;             // MSG_KIND
    std::atomic<u8> state;
    i32 result;          // operation result, kept whole (a code above 32767 must not turn into another)
    void* reactor_link;  // the reactor's own link (queue node, next message of a socket)
    u32 register_time;   // timer clock ms at registration
} MSG;

// Parameter records of the operations (the reactors read and write them).
typedef struct MSG_LOOKUP_PARAM {
    char* name;         // copied with a terminator by the post
    u32 name_length;    // the caller counts the terminator
    u32* addresses;     // the caller's array: IPv4 addresses in network byte order
    u32 count;          // capacity in, addresses found out
} MSG_LOOKUP_PARAM;

typedef struct MSG_ACCEPT_PARAM {
    u32 accepted_socket;  // out
    SOCKET_ADDRESS peer;  // out
} MSG_ACCEPT_PARAM;

typedef struct MSG_STREAM_PARAM {
    u8* buffer;
    u32 length;
    u32 bytes_done;  // in: already done; out
    u32 one_shot;    // non-zero: finish as soon as one call moved at least one byte
} MSG_STREAM_PARAM;

typedef struct MSG_DATAGRAM_PARAM {
    u8* buffer;
    u32 length;
    u32 bytes_done;       // out
    SOCKET_ADDRESS peer;  // sendto: destination; recvfrom: sender (out)
} MSG_DATAGRAM_PARAM;

typedef struct MSG_FILE_OPEN_PARAM {
    char* path;       // copied with a terminator by the post
    u32 path_length;
    u32 open_flags;   // bit 0: create when missing, open for reading and writing; never a final link
    u64 wanted_size;  // 0: no sizing
    u64 current_size; // out
} MSG_FILE_OPEN_PARAM;

// A digest fed with bytes of data on a file-system thread (MSG_OP_FILE_HASH), so that data is
// hashed beside the engine loop instead of on it. Context and bytes stay the poster's, and the
// context is not touched by it, until the operation's completion.
typedef struct MSG_FILE_HASH {
    SHA1_CTX* sha1;
    const u8* data;
    u32 length;
} MSG_FILE_HASH;

typedef struct MSG_FILE_RW_PARAM {
    u8* buffer;
    u32 length;
    u64 offset;
    u32 bytes_done;  // out
    // A write may instead gather `length` bytes from pieces (buffer null): the array and the bytes
    // stay the poster's until the completion.
    const YB_IO_PIECE* pieces;
    u32 piece_count;
} MSG_FILE_RW_PARAM;

// The digests of a hash operation, fed in this order.
typedef struct MSG_FILE_HASH_PARAM {
    const MSG_FILE_HASH* hashes;
    u32 count;
} MSG_FILE_HASH_PARAM;

// Deep copy and release of one operation's parameter record. copy gives the engine's copy in *out
// (null for the close, which has none); free releases what copy made.
typedef struct MSG_PARAM_OPS {
    int (*copy)(const void* source, void** out);
    int (*free)(void* record);
} MSG_PARAM_OPS;

// Indexed by MSG_OP_CODE - 1.
typedef MSG_PARAM_OPS MSG_PARAM_OPS_TABLE[MSG_OP_CODE_COUNT];
extern const MSG_PARAM_OPS_TABLE g_fun_table;

// Message allocator: creates the SLABs (messages, lookup, accept, stream, datagram, file-open, file
// read/write, socket-address records, in that order). The uninit destroys them. Errors: the SLAB's.
int msg_alloc_init(void);
int msg_alloc_uninit(void);

// A fresh MSG (zero-filled, state 0) or ERR_OUT_OF_MEMORY; msg_free releases it (not its parameter).
int msg_alloc(MSG** out);
int msg_free(MSG* msg);

// Copies info->parameter through g_fun_table into a new record (*out, null for operation type 0 or
// a null parameter). 2049 for an operation code above 11. msg_param_free releases such a copy.
int msg_param_copy(const MSG_INFO* info, void** out);
int msg_param_free(const MSG_INFO* info, void* record);

// Records of the allocator not yet given back (messages and parameter records). Any thread; exact
// once the engine thread has ended.
u32 msg_outstanding_records(void);
