// Command formats of the peer transport layer: the 5-byte head of every UDP command, one builder
// per command the box sends, one reader per command it receives, and the two TCP control commands
// of the TCP broker. Builders take every field as an argument and allocate the exact size; readers
// are bounded by the bytes they are given and refuse a command that does not read whole. Integers
// are little-endian, IPv4 addresses four bytes in network order (the u32 as held in memory), peer
// ids 16 characters behind a u32 length of 16. No state; any thread.
#pragma once

#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_PROTOCOL_VERSION = 59,  // the version of every command the box sends
    PTL_MIN_PEER_VERSION = 50,  // older received commands are not read
    PTL_CMD_HEADER_SIZE = 5,
    PTL_TCP_CMD_HEADER_SIZE = 9,
    PTL_HEADER_HASH_BYTES = 13,  // PTL_HEADER_HASH covers bytes 0-12 of a TRANSFER_LAYER_CONTROL
};

// Command codes (PTL_CMD): byte 4 of every UDP command, byte 8 of a TCP control command.
enum : u8 {
    PTL_CMD_GET_PEERSN = 0,
    PTL_CMD_GET_MYSN = 1,
    PTL_CMD_PING_SN = 2,
    PTL_CMD_ICALLSOMEONE = 3,
    PTL_CMD_SOMEONECALLYOU = 4,
    PTL_CMD_PUNCH_HOLE = 5,
    PTL_CMD_UDT_SYN = 6,
    PTL_CMD_UDT_RESET = 7,
    PTL_CMD_UDT_NAT_KEEPALIVE = 8,
    PTL_CMD_IGNORED_9 = 9,
    PTL_CMD_NN2SN_LOGOUT = 10,
    PTL_CMD_SN2NN_LOGOUT = 11,
    PTL_CMD_PING = 12,
    PTL_CMD_LOGOUT = 13,
    PTL_CMD_UDT_ACK = 17,
    PTL_CMD_UDT_DATA = 18,
    PTL_CMD_IGNORED_111 = 111,
    PTL_CMD_BROKER2_REQ = 130,
    PTL_CMD_BROKER2 = 131,
    PTL_CMD_TRANSFER_LAYER_CONTROL = 132,
    PTL_CMD_TRANSFER_LAYER_CONTROL_RESP = 133,
    PTL_CMD_UDP_BROKER_REQ = 134,
    PTL_CMD_UDP_BROKER = 135,
    PTL_CMD_ICALLSOMEONE_RESP = 252,
    PTL_CMD_PING_SN_RESP = 253,
    PTL_CMD_GET_MYSN_RESP = 254,
    PTL_CMD_GET_PEERSN_RESP = 255,
};

// Sizes of the commands the box sends.
enum {
    PTL_GET_PEERSN_SIZE = 25,
    PTL_GET_MYSN_SIZE = 29,
    PTL_GET_MYSN_LEAVING_SIZE = 49,  // naming the super node the box leaves
    PTL_PING_SN_SIZE = 39,
    PTL_ICALLSOMEONE_SIZE = 61,
    PTL_PUNCH_HOLE_SIZE = 29,
    PTL_NN2SN_LOGOUT_SIZE = 25,
    PTL_PING_SIZE = 90,
    PTL_LOGOUT_SIZE = 29,
    PTL_BROKER2_REQ_SIZE = 35,
    PTL_UDP_BROKER_REQ_SIZE = 55,
    PTL_TRANSFER_LAYER_CONTROL_SIZE = 21,
    PTL_TRANSFER_LAYER_CONTROL_RESP_SIZE = 13,
    PTL_TRANSFER_LAYER_CONTROL_ACCEPTED = 1,  // the result of a 133 that takes the connection
};

typedef struct PTL_CMD_HEADER {
    u32 version;
    u8 code;
} PTL_CMD_HEADER;

// Head of a command on a TCP connection; `length` counts what follows the length field.
typedef struct PTL_TCP_CMD_HEADER {
    u32 version;
    u32 length;
    u8 code;
} PTL_TCP_CMD_HEADER;

// ---- builders ----
// Each allocates the command with yb_malloc into *out (the caller frees it with yb_free) and its
// length into *length. Peer ids must hold 16 characters. 0; ERR_INVALID_ARGUMENT for a missing
// argument or a shorter id; ERR_OUT_OF_MEMORY. On failure *out is null.

int ptl_build_get_peersn_cmd(const char* wanted_peer_id, char** out, u32* length);
// With leaving_sn_peer_id (may be null) the command names the super node the box leaves: 49 bytes.
int ptl_build_get_mysn_cmd(const char* own_peer_id, const char* leaving_sn_peer_id, char** out, u32* length);
int ptl_build_ping_sn_cmd(const char* own_peer_id, char** out, u32* length);
int ptl_build_icallsomeone_cmd(const char* own_peer_id, const char* wanted_peer_id, u16 own_virtual_port, char** out,
                               u32* length);
int ptl_build_punch_hole_cmd(const char* own_peer_id, u16 sender_port, u16 receiver_port, char** out, u32* length);
int ptl_build_nn2sn_logout_cmd(const char* own_peer_id, char** out, u32* length);
// The ping server's keep-alive: the box's address, the fixed net mask 255.255.255.0, the layer's
// TCP port, product flag and id, then the constant words the server expects.
int ptl_build_ping_cmd(const char* own_peer_id, u32 local_ip, u16 tcp_port, u32 product_flag, u32 product_id,
                       char** out, u32* length);
int ptl_build_logout_cmd(u32 local_ip, const char* own_peer_id, char** out, u32* length);
int ptl_build_broker2_req_cmd(u32 broker_seq, u32 local_ip, u16 tcp_port, const char* wanted_peer_id, char** out,
                              u32* length);
int ptl_build_udp_broker_req_cmd(u32 broker_seq, u32 local_ip, u16 udp_port, const char* wanted_peer_id,
                                 const char* own_peer_id, char** out, u32* length);
// The TCP control commands: 132 with the broker sequence and PTL_HEADER_HASH, 133 with a result.
int ptl_build_transfer_layer_control_cmd(u32 broker_seq, char** out, u32* length);
int ptl_build_transfer_layer_control_resp_cmd(u32 result, char** out, u32* length);

// PTL_HEADER_HASH: FNV-1a 64 (basis 0xcbf29ce484222325, prime 0x100000001b3) over 13 bytes; the
// command carries it little-endian. Every box must use the same function; nobody checks it.
u64 ptl_header_hash(const u8* bytes);

// ---- readers ----
// Each fills *out from `length` bytes at `data` and returns 0, or -1 when a read would run past
// the end, a peer-id length is not 16, or the code is not the reader's. Peer ids come terminated.

int ptl_extract_cmd_header(const char* data, u32 length, PTL_CMD_HEADER* out);
int ptl_extract_tcp_cmd_header(const char* data, u32 length, PTL_TCP_CMD_HEADER* out);

// 254. The super node's fields only when count is not 0.
typedef struct PTL_GET_MYSN_RESP_CMD {
    u32 version;
    u8 result;  // 1 success
    u32 count;
    char sn_peer_id[PEER_ID_SIZE];
    u32 sn_ip;
    u16 sn_port;
} PTL_GET_MYSN_RESP_CMD;
int ptl_extract_get_mysn_resp_cmd(const char* data, u32 length, PTL_GET_MYSN_RESP_CMD* out);

// 255. Found form (count not 0): the peer id and its super node's address. Not-found form (count
// 0, read only from version 51 on): the peer id and an unused word, whose absence gives
// P2P_ERR_BAD_CMD (11276); a version-50 answer with count 0 ends after the count.
typedef struct PTL_GET_PEERSN_RESP_CMD {
    u32 version;
    u8 result;  // 1 found
    u32 count;
    char peer_id[PEER_ID_SIZE];
    u32 sn_ip;
    u16 sn_port;
} PTL_GET_PEERSN_RESP_CMD;
int ptl_extract_get_peersn_resp_cmd(const char* data, u32 length, PTL_GET_PEERSN_RESP_CMD* out);

// 253 and 11: the super node's peer id.
typedef struct PTL_SN_PEER_ID_CMD {
    u32 version;
    char sn_peer_id[PEER_ID_SIZE];
} PTL_SN_PEER_ID_CMD;
int ptl_extract_ping_sn_resp_cmd(const char* data, u32 length, PTL_SN_PEER_ID_CMD* out);
int ptl_extract_sn2nn_logout_cmd(const char* data, u32 length, PTL_SN_PEER_ID_CMD* out);

// 252. With result 0 (the peer is not online there) nothing follows the result; otherwise the
// peer's address and ports, port 3 only from version 59 on.
typedef struct PTL_ICALLSOMEONE_RESP_CMD {
    u32 version;
    char peer_id[PEER_ID_SIZE];
    char wanted_peer_id[PEER_ID_SIZE];
    u8 result;
    u32 peer_ip;
    u16 peer_port1;
    u16 virtual_port;  // the one the box sent in ICALLSOMEONE
    u16 peer_port2;
    u16 peer_port3;
} PTL_ICALLSOMEONE_RESP_CMD;
int ptl_extract_icallsomeone_resp_cmd(const char* data, u32 length, PTL_ICALLSOMEONE_RESP_CMD* out);

// 4, forwarded by the box's super node; three unused bytes may follow port 3.
typedef struct PTL_SOMEONECALLYOU_CMD {
    u32 version;
    char caller_peer_id[PEER_ID_SIZE];
    u32 caller_ip;
    u16 caller_port1;
    u16 caller_virtual_port;
    u16 caller_port2;
    u16 caller_port3;
} PTL_SOMEONECALLYOU_CMD;
int ptl_extract_someonecallyou_cmd(const char* data, u32 length, PTL_SOMEONECALLYOU_CMD* out);

// 5, from another box.
typedef struct PTL_PUNCH_HOLE_CMD {
    u32 version;
    char peer_id[PEER_ID_SIZE];
    u16 sender_port;    // sender's virtual port (0 from the passive side)
    u16 receiver_port;  // receiver's virtual port
} PTL_PUNCH_HOLE_CMD;
int ptl_extract_punch_hole_cmd(const char* data, u32 length, PTL_PUNCH_HOLE_CMD* out);

// 131, forwarded by the box's super node.
typedef struct PTL_BROKER2_CMD {
    u32 version;
    u32 broker_seq;
    u32 caller_ip;
    u16 caller_tcp_port;
} PTL_BROKER2_CMD;
int ptl_extract_broker2_cmd(const char* data, u32 length, PTL_BROKER2_CMD* out);

// 135, forwarded by the box's super node.
typedef struct PTL_UDP_BROKER_CMD {
    u32 version;
    u32 caller_virtual_port;  // the caller's broker sequence
    u32 caller_ip;
    u16 caller_udp_port;
    char caller_peer_id[PEER_ID_SIZE];
} PTL_UDP_BROKER_CMD;
int ptl_extract_udp_broker_cmd(const char* data, u32 length, PTL_UDP_BROKER_CMD* out);

// 132 and 133 on a TCP connection. The hash of a 132 is read, not checked; the code of a 133 is
// not checked either (the answer is known by its place).
typedef struct PTL_TRANSFER_LAYER_CONTROL_CMD {
    PTL_TCP_CMD_HEADER header;
    u32 broker_seq;
    u64 header_hash;
} PTL_TRANSFER_LAYER_CONTROL_CMD;
int ptl_extract_transfer_layer_control_cmd(const char* data, u32 length, PTL_TRANSFER_LAYER_CONTROL_CMD* out);
// ---- first commands on a passive connection ----

enum {
    PTL_FIRST_CMD_BUFFER_SIZE = 256,  // a first command must fit
    PTL_FIRST_CMD_MIN_VERSION = 42,   // first commands outside 42..255 are refused
    PTL_FIRST_CMD_MAX_VERSION = 255,
};
enum PTL_FIRST_CMD_STATE {
    PTL_FIRST_CMD_REFUSED = -1,
    PTL_FIRST_CMD_MORE = 0,   // *total bytes make the command; fewer have arrived
    PTL_FIRST_CMD_WHOLE = 1,  // the command has arrived whole (its first *total bytes)
};
// Reads the 9-byte head at `buffer` (received bytes so far, at least the head) of a first command:
// its version must lie in 42..255 and its whole length (the length field + 8) fit 256 bytes and
// hold the code. The length is taken in 64 bits, so a field near 2^32 cannot wrap into a small one.
int ptl_first_cmd_state(const u8* buffer, u32 received, u32* total);

typedef struct PTL_TRANSFER_LAYER_CONTROL_RESP_CMD {
    PTL_TCP_CMD_HEADER header;
    u32 result;  // PTL_TRANSFER_LAYER_CONTROL_ACCEPTED takes the connection
} PTL_TRANSFER_LAYER_CONTROL_RESP_CMD;
int ptl_extract_transfer_layer_control_resp_cmd(const char* data, u32 length,
                                                PTL_TRANSFER_LAYER_CONTROL_RESP_CMD* out);
