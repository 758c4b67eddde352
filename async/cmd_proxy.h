// Command proxy: a TCP connection that the engine keeps to an embedder's server, over which the
// embedder exchanges its own command packets. A packet starts with the 12-byte HUB_CMD_HEADER
// {u32 version, u32 sequence, u32 body length}, little-endian. Per proxy, attribute bits choose an
// HTTP POST around each command (and an HTTP response head before each reply) and the hub body
// cipher on command and reply bodies. That cipher hides bytes from casual view only: its key is
// derived from each packet's own head, so nothing secret may be sent as if it were protected.
// The embedder reaches it only through the kx_ calls of engine/task/cmd_proxy_api.h, which run these
// functions on the engine thread, whose start-up table starts it. Engine thread only.
#pragma once

#include "async/socket_proxy.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    CMD_PROXY_ATTR_HTTP = 1,    // bit 0: each command in an HTTP POST, each reply after a response head
    CMD_PROXY_ATTR_CIPHER = 2,  // bit 1: command bodies enciphered, reply bodies deciphered

    CMD_PROXY_STATE_NEW = 0,
    CMD_PROXY_STATE_CONNECTING = 1,
    CMD_PROXY_STATE_CONNECTED = 2,
    CMD_PROXY_STATE_CANCELLING = 3,
    CMD_PROXY_STATE_CLOSED = 4,
    CMD_PROXY_STATE_FAILED = 5,

    CMD_PROXY_MAX_HOST_LENGTH = 128,
    CMD_PROXY_MAX_QUEUED = 50,           // a send finding more queued commands is refused
    CMD_PROXY_MIN_COMMAND_LENGTH = 12,   // the packet head
    CMD_PROXY_RECV_BUFFER_SIZE = 1024,   // at create; grows to hold a whole reply
    CMD_PROXY_MAX_REPLY_TOTAL = 1048576, // response head, packet head and body together
    CMD_PROXY_HTTP_HEAD_SIZE = 1024,

    CMD_PROXY_ERR_BAD_HOST = 21505,        // host name over 128 characters, or not [A-Za-z0-9.-]
    CMD_PROXY_ERR_UNKNOWN_PROXY = 21506,
    CMD_PROXY_ERR_NO_REPLY = 21507,
    CMD_PROXY_ERR_BUFFER_TOO_SMALL = 21508,
    CMD_PROXY_ERR_NOT_TCP = 21509,
    CMD_PROXY_ERR_QUEUE_FULL = 21510,
    CMD_PROXY_ERR_REPLY_TOO_LONG = 21511,  // a reply, or a response head, that cannot fit 1 MiB / the buffer
};

// One queued command: the caller's packet, replaced by the framed bytes once formatted.
typedef struct CMD_PROXY_COMMAND {
    u8* data;
    u32 length;
    u32 formatted;
} CMD_PROXY_COMMAND;

// One received reply: its 12-byte head and its (deciphered) body.
typedef struct CMD_PROXY_REPLY {
    u32 reply_id;
    u8* data;
    u32 length;
} CMD_PROXY_REPLY;

typedef struct CMD_PROXY {
    u32 id;           // 1, 2, 3, ... in creation order
    u32 socket_type;  // MSG_DEVICE_TCP
    u32 attributes;   // CMD_PROXY_ATTR_*
    u32 state;        // CMD_PROXY_STATE_*
    SOCKET_PROXY_SOCKET socket;  // -1 when none
    u32 address;      // network order (address-created proxies)
    u16 port;         // host order
    char* host;       // own copy (host-created proxies), else null
    LIST send_queue;  // CMD_PROXY_COMMAND*
    CMD_PROXY_COMMAND* current;
    char* recv_buffer;  // allocated at the first connect
    u32 recv_buffer_size;
    u32 received;
    u32 next_reply_id;  // 0 at create
    LIST replies;       // CMD_PROXY_REPLY*, oldest first
    i32 error;          // once the state is CMD_PROXY_STATE_FAILED
    u32 closing;        // on the list of proxies waiting for their cancelled operations
} CMD_PROXY;

// Start: an empty proxy list. Stop: every proxy destroyed (its socket cancelled or closed). 0.
int init_cmd_proxy_module(void);
int uninit_cmd_proxy_module(void);
// After the engine thread has ended: frees the proxies still waiting for cancelled operations
// (their sockets closed). Never while the engine runs. 0.
int cmd_proxy_force_close(void);

// Creates and lists a proxy for a server address (network order) or host name, port in host
// order; nothing connects before the first command. *out_id gets the new id. 0;
// ERR_OUT_OF_MEMORY; 1624 for a null argument; 21505 for a host over 128 characters or with a
// character outside [A-Za-z0-9.-] (it goes into the POST line as it is).
int cmd_proxy_create(u32 address, u16 port, u32 attributes, u32* out_id);
int cmd_proxy_create_by_domain(const char* host, u16 port, u32 attributes, u32* out_id);
// Queues a copy of the command and starts sending when nothing is being sent (connecting first on
// the first command). 0; 21506 unknown id; 21510 with more than 50 commands queued; 1624 for a null
// command or one shorter than its 12-byte head; ERR_OUT_OF_MEMORY.
int cmd_proxy_send_cmd(u32 id, const u8* command, u32 length);
// A failed proxy: *error = its error, *reply_id = *reply_length = 0. Otherwise *error is left as it
// was and the oldest reply's id and length are given (0 and 0 when none). 0; 21506; 1624 for a null
// pointer.
int cmd_proxy_get_info(u32 id, i32* error, u32* reply_id, u32* reply_length);
// Copies the reply `reply_id` into buffer (*size bytes of room) and frees it; *size = its length.
// 0; 21506; 21507 no such reply; 21508 when *size is smaller (the reply stays; *size = its length);
// 1624 for a null pointer.
int cmd_proxy_get_recv_info(u32 id, u32 reply_id, u8* buffer, u32* size);
// Takes the proxy off the list and destroys it: its operations are cancelled and it is freed once
// the last of them has come back. 0; 21506.
int cmd_proxy_close(u32 id);

// Test seam: the listed proxy of `id`, or null.
const CMD_PROXY* cmd_proxy_find_for_test(u32 id);
