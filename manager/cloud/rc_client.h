// Remote-control client: the box's one long-lived, enciphered TCP link to the cloud's
// remote-control server. It announces the box by its peer id, learns whether the box is bound to a
// user (or the active key with which a user binds it), keeps the link alive every 15 s, binds and
// unbinds users, follows the network probe, retries with a doubling back-off, and hands every
// received command to its handler. The reports of the task list live in rc_reports.h, the portal
// query that finds the server in rc_portal.h. Manager thread only; no locks.
//
// Command handlers: the client handles the control, bind and path answers itself and the report
// answers through rc_reports.h; every other command (the task commands) reaches the handler
// installed for its code with rc_register_cmd_handler. Commands without a handler are dropped.
#pragma once

#include "manager/cloud/rc_cmd.h"
#include "manager/core/mx_connection.h"
#include "platform/set.h"
#include "platform/types.h"

enum {
    RC_ERR_NOT_DISCONNECTED = 104449,  // rc_start while a link exists or is being made
    RC_ERR_NOT_CONNECTED_STATE = 104454,

    RC_STATE_REQUESTED = 0,     // REMOTE_CTRL_REQ sent, no answer yet
    RC_STATE_CONNECTED = 1,     // REMOTE_CTRL_RESP received
    RC_STATE_DISCONNECTED = 2,

    RC_HOST_ROOM = 127,
    RC_BUILTIN_PORT = 8000,
    RC_KEEP_ALIVE_SECONDS = 15,
    RC_FIRST_RETRY_SECONDS = 5,     // doubled before each use: the first retry comes after 10 s
    RC_RETRY_DOUBLING_LIMIT = 180,  // intervals at or above it stop doubling (320 s at most)
    RC_NETWORK_UP_RETRY_SECONDS = 5,
    RC_PROGRESS_SECONDS = 5,
    RC_COMMANDS = 256,              // command codes a handler can be installed for
};

// The client's context; one instance while the client exists (rc_context()).
typedef struct RT_CTRL {
    i32 state;  // RC_STATE_*
    char host[RC_HOST_ROOM + 1];
    char ip[16];  // dotted, filled when connecting
    u16 port;
    u32 extra_count;  // texts of REMOTE_CTRL_REQ; nothing fills them
    u32 progress_interval;   // seconds, replaced by each TASK_PROCESS_RESP
    u32 task_list_interval;  // seconds, replaced by each TASK_LIST_RESP
    i32 progress_timer;      // timer slots, -1 when not armed
    i32 task_list_timer;
    i32 task_list_batch_timer;
    i32 keep_alive_timer;
    u32 retry_count;     // 0 until the first retry; the first one queries the portal again
    u32 retry_interval;  // seconds
    SET task_list_set;   // task ids (u32 as element pointers), ascending
    SET progress_set;
    int lost;  // the link closed or failed; the network-up event reconnects only then
    char active_key[RC_ACTIVE_KEY_ROOM + 1];
    u32 active_key_length;
    u64 user_id;
    char user_name[RC_USER_NAME_ROOM + 1];
    u32 user_name_length;
    int bind_ok;
    int full_list;  // 1 while the task list being reported is a complete one
} RT_CTRL;

// ---- start and stop ----

// Creates the context when there is none and connects to host:port (host cut to 127 characters),
// sending REMOTE_CTRL_REQ; every call leaves a retry armed, after the doubled retry interval. 0
// (also when the host does not resolve or the connection cannot be made: the retry tries again);
// 104449 when a link exists or is being made; the context's or the request's error.
int rc_start(const char* host, u16 port);
// A new context in state 2 with the first intervals; registers the network hook. 0 or 1025.
int rc_create(const char* host, u16 port, RT_CTRL** out);
// Frees a context (report sets, report timers) and clears the caller's pointer. 0.
int rc_destory(RT_CTRL** context);
// Stops the client: a portal query ended, the link closed, every timer of it cancelled, the
// context freed. 0, also without a client.
int uninit_rc_module(void);
// The same at the manager thread's end, after its last event pass: connections are released at
// once instead of draining.
int rc_module_release(void);

// ---- queries ----

RT_CTRL* rc_context(void);
// The state; 2 without a context.
int rc_get_state(void);
int rc_is_bind_ok(void);
int rc_is_box_binding(void);
int rc_need_reconnect(void);
// Remote result code of a manager error: 102439 → 201; 102416, 102409 → 202; 102438 → 205;
// 15361, 102434 → 301; 102436 → 302; 1729 → 303; others unchanged.
int rc_get_errcode(int code);

// ---- sending ----

// Sends a built packet (from mx_malloc_wrap) on the link, handing it over, and logs
// "---> rc_send_cmd: <name>, cmd_len = <length>". 0; 104454 unless connected (the buffer is freed);
// the toolkit's error.
int rc_send_cmd(const char* name, char* buffer, u32 length);
// Box login's completion: sends BOX_BIND_REQ for the user with the login ticket (never logged). 0;
// 104454 unless connected; the builder's or the peer id's error.
int rc_box_bind_user(u64 user_id, const char* name, u32 name_length, const char* ticket, u32 ticket_length);
// PATH_INFO_REQ with the drive letters of the volumes (at most 6). 0; 104454 unless connected.
int rc_report_pathinfo(void);

// ---- received commands ----

// A handler of one received command: the body behind the 20-byte head, valid during the call.
// Its result is not used.
typedef int (*RC_CMD_HANDLER)(const char* body, u32 length);
// Installs the handler of a command code (null removes it); kept across manager starts. 0; 1624
// for a code of RC_COMMANDS or more.
int rc_register_cmd_handler(u32 command, RC_CMD_HANDLER handler);
// Handles one deciphered packet as the link's message handler does: head parsed, the command
// logged, its handler called. 0; 1424 for a packet shorter than the head; 1624 without a handler.
int rc_handle_recv_cmd(const char* packet, u32 length);

// ---- network probe ----

// 0: the network went down (the link is stopped); 1: it came back (a retry in 5 s, which queries
// the portal, when the link had been lost). Nothing without a context. 0.
int rc_network_change_handler(int up);

// Test seam: the built-in server the portal falls back to (null host restores 127.0.0.1, port 0
// restores 8000). Manager thread, or before the manager starts.
void rc_set_builtin_server_for_test(const char* host, u16 port);
// The built-in server's host and port.
const char* rc_builtin_host(void);
u16 rc_builtin_port(void);
