// Operation handlers: the one table through which the socket reactor and the file-system reactors
// perform a message's operation, and the engine's traffic counters. Handlers run on the thread
// that owns the message at that moment (a reactor thread, or the engine thread trying a socket
// operation at once); the counters are added to there and read anywhere.
#pragma once

#include "async/msg.h"
#include "platform/types.h"

enum {
    ERR_PEER_CLOSED = 2249,       // a receive got 0 bytes, or an error event found no pending error
    FS_ERR_END_OF_FILE = 2298,    // a read reached the end of the file before its length
    FS_ERR_FILE_TOO_LARGE = 3172, // the existing file is larger than the wanted size (left as it is)
    FS_DISK_RESERVE_KB = 500,     // free space a sized open leaves on the disk
};

// A handler performs, or goes on with, the operation of `info`. *done in: 1 for the first attempt,
// 0 for a retry after readiness. *done out: 1 when the result is final, 0 when it would block and
// must wait (the result is then YB_WOULD_BLOCK, -2). Results: 0, a code of this module, or the
// platform call's errno.
typedef int (*MSG_OP_HANDLER)(MSG_INFO* info, int* done);

// Indexed by MSG_OP_CODE - 1.
typedef MSG_OP_HANDLER MSG_OP_HANDLER_TABLE[MSG_OP_CODE_COUNT];
extern const MSG_OP_HANDLER_TABLE g_handler_table;

// TCP connect through the configured HTTP proxy: the lookup code on the TCP device.
enum { MSG_OP_PROXY_CONNECT = MSG_DEVICE_TCP | MSG_OP_CODE_LOOKUP };  // 1025

// Runs m's handler. Operation type 0: 0, *done untouched. MSG_OP_PROXY_CONNECT: op_proxy_conn_handler.
// An operation code of 0 or above 11: 2049.
int handle_msg(MSG* m, int* done);

// Lookups are served by the lookup reactor; this slot only finishes: done, 0.
int op_null_handler(MSG_INFO* info, int* done);

// Socket handlers (socket reactor thread), on non-blocking sockets.
// accept: the new socket and the peer into MSG_ACCEPT_PARAM.
int op_accept_handler(MSG_INFO* info, int* done);
// recv/send on MSG_STREAM_PARAM from bytes_done on: finished when all `length` bytes moved, or,
// one-shot, after the first call that moved any. A receive of 0 bytes is ERR_PEER_CLOSED with
// bytes_done what had arrived.
int op_recv_handler(MSG_INFO* info, int* done);
int op_send_handler(MSG_INFO* info, int* done);
// recvfrom/sendto: one datagram on MSG_DATAGRAM_PARAM; bytes_done is what it carried.
int op_recvfrom_handler(MSG_INFO* info, int* done);
int op_sendto_handler(MSG_INFO* info, int* done);
// connect to the SOCKET_ADDRESS parameter; a retry after writability gives the socket's pending
// error (0 when connected).
int op_conn_handler(MSG_INFO* info, int* done);
// connect to the configured HTTP proxy (yb_asyn_proxy_connect) instead of the parameter; the retry
// as op_conn_handler. In no table slot: handle_msg runs it for MSG_OP_PROXY_CONNECT.
int op_proxy_conn_handler(MSG_INFO* info, int* done);

// File handlers (file-system reactor threads).
// open of MSG_FILE_OPEN_PARAM's path (only bit 0 of the flags is passed on); the descriptor goes
// into info->device_id (0xFFFFFFFF while not open or after a failure). A non-zero wanted size grows
// the file to it: ERR_DISK_FULL (3173) when the growth plus 500 KiB does not fit the free space,
// FS_ERR_FILE_TOO_LARGE when the file is larger already (closed, not cut); every failure closes the
// file again. *done 0 while a growth
// the embedder made short has not reached the wanted size yet.
int op_open_handler(MSG_INFO* info, int* done);
// read/write of MSG_FILE_RW_PARAM at offset, continued over short transfers; always done. A read
// that reaches the end of the file gives FS_ERR_END_OF_FILE, a write that makes no progress EIO;
// bytes_done says how far each came. A write writes its buffer or gathers its pieces.
int op_read_handler(MSG_INFO* info, int* done);
int op_write_handler(MSG_INFO* info, int* done);
// close of the descriptor in info->device_id.
int op_close_handler(MSG_INFO* info, int* done);
// Data sync of the descriptor in device_id (yb_fdatasync); the engine's data files before their
// resume record claims what was written, and before they close.
int op_sync_handler(MSG_INFO* info, int* done);
// Feeds the digests of MSG_FILE_HASH_PARAM in order (data hashed off the engine thread); 1624
// without a parameter.
int op_hash_handler(MSG_INFO* info, int* done);
// Closes fd on a detached thread of its own (SIGPIPE ignored), so a close that blocks stalls no
// reactor; the descriptor is the thread's from the call on. 0, or the thread creation error (fd is
// then still open). Any thread.
int op_asyn_close_file(u32 fd);

// Traffic counters in bytes since start, wrapping at 2^32. Any thread.
// received = TCP + UDP received, sent = TCP + UDP sent; a null pointer is skipped. 0.
int get_network_flow(u32* received, u32* sent);
u32 socket_tcp_device_recved_bytes(void);
u32 socket_udp_device_recved_bytes(void);
u32 socket_tcp_device_send_bytes(void);
u32 socket_udp_device_send_bytes(void);
