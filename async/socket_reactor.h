// Socket reactor: one thread (64 KiB stack) waiting in epoll that performs every socket operation
// of the engine. Per socket it keeps a read queue (accept, recv, recvfrom) and a write queue (send,
// sendto, connect) and only ever runs the head of each; finished operations go back to the engine
// through the completion queue. All functions here run on the engine thread; the engine loop calls
// them through its reactor table (socket_reactor_ops), whose registration first tries the operation
// on the engine thread (try_socket_event) and hands only what would block to the reactor thread.
#pragma once

#include "async/engine_loop.h"
#include "async/msg.h"
#include "platform/types.h"

enum {
    SOCKET_REACTOR_STACK_SIZE = 64 * 1024,
    SOCKET_REACTOR_SELECTOR_SLOTS = 256,
    SOCKET_ERR_NOT_REGISTERED = 2149,  // withdrawal for a socket without a node
    SOCKET_ERR_EMPTY_QUEUE = 2150,     // readiness on a socket with nothing queued (fatal, internal)
    SOCKET_ERR_BAD_OPERATION = 2152,   // an operation of neither class (fatal, internal)
    SOCKET_ERR_NO_NODE = 2153,         // a completion whose message has no node (internal)
};

// Starts the reactor: its queues, the 256-slot selector and the thread (waits until it runs).
// *out_completion_end is the read end the engine waits on for completions. The first failing
// step's error, with what was made undone.
int init_socket_reactor(u32* out_completion_end);
// Stops and joins the thread, drops completions still queued, closes every socket that still has
// a node and frees the reactor. 0.
int uninit_socket_reactor(void);

// Registers a new socket operation (state 0, hold 0; else 2148). A socket whose descriptor was
// closed and reused behind the reactor's back gets a fresh node; the operations of the old socket
// are cancelled.
int register_socket_event(MSG* m);
// Engine thread: tries a receive, send, datagram or accept once without blocking when no operation
// of the same direction of its socket is with the reactor thread. *finished true: it is done and
// registered as finished (state 1, hold 0, its result kept); it comes back through
// get_complete_socket_msg before anything of the reactor thread, and a withdrawal leaves its result
// standing. false: nothing was registered; register_socket_event hands it on (the bytes moved so far
// stay in its record). 2148 unless m is new; an allocation failure after the operation ran.
int try_socket_event(MSG* m, bool* finished);
// Next completion (null and 0 when none). The message's hold count is lowered; its operations-pending
// field tells how many operations are still registered on its socket. 2153 for a message without node.
int get_complete_socket_msg(MSG** out);
// Withdraws a registered operation with MSG_STATE_CANCELLED or MSG_STATE_TIMED_OUT: 2148 unless
// registered, 2149 when its socket has no node. A still queued operation comes back twice (the
// operation, then the request); one that had already finished comes back once more with its own
// result, so bytes it moved are never reported as a time-out.
int unregister_socket(MSG* m, u8 new_state);
// Withdraws (cancel) every operation registered on socket `s`, taking them off the timer wheel.
// No node: 0. Stops at the first failure and returns it.
int cancel_socket(u32 s);
// Number of operations registered on socket `s` (0 without a node). 0.
int peek_op_count(u32 s, u32* out_count);

// The reactor table entry for asyn_frame_set_reactor(ASYN_REACTOR_SOCKET, ...).
const ASYN_REACTOR_OPS* socket_reactor_ops(void);
