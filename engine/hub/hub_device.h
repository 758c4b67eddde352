// Hub device engine: carries hub requests to their servers and answers back. One HUB_DEVICE per
// hub kind with a server, plus one short-lived device per DPHub node being asked. A device runs
// one command at a time from a first-in, first-out queue over at most one TCP connection, which it
// closes after each answer (the request says "Connection: Close"). A network error is retried
// 5000 ms later up to the retry setting, then reported in the failure form of the device's kind;
// on the five main devices a command running over 50 seconds is aborted as a network error. An
// answer that arrives whole but that no reader can take is reported in the same failure form, at
// once and without retry, so every query that was asked ends with a callback.
// Engine thread only, no locks; completions and timers of the engine loop drive it.
#pragma once

#include "async/socket_proxy.h"
#include "platform/list.h"
#include "platform/types.h"

struct RES_QUERY_REQUESTER;

enum {
    HUB_RECV_BUFFER_SIZE = 3096,      // first size of the answer buffer
    HUB_CDN_RECV_LIMIT = 1024,        // the CDN manager's page is read up to this many bytes
    HUB_RETRY_INTERVAL_MS = 5000,
    HUB_COMMAND_TIME_LIMIT_MS = 50000,
    HUB_NODE_HOST_SIZE = 128,
};

// The caller's result callback, stored in this generic type and called in its kind's form
// (res_query.h).
typedef void (*RES_QUERY_CALLBACK)(void);

// HUB_COMMAND: one queued request, owned by its device.
typedef struct HUB_COMMAND {
    u8* buffer;                             // the whole request: POST head and enciphered packet
    u32 length;
    RES_QUERY_CALLBACK callback;
    struct RES_QUERY_REQUESTER* requester;  // null for the start-up commands and once cancelled
    u16 command;                            // the request's command code (59, 2021, ...)
    u32 retries;                            // network errors met so far
    u32 seq;                                // the request's sequence; answers must carry the same
    u32 extra1;                             // values the DPHub node queries keep; 0 otherwise
    u32 extra2;
} HUB_COMMAND;

// HUB_DEVICE. Idle: no socket, no cur_cmd. Then connecting, sending, receiving, or waiting for a
// retry (no socket, no cur_cmd, the command back in the queue, retry_timer armed).
typedef struct HUB_DEVICE {
    u32 kind;                   // HUB_KIND
    u32 id;                     // what its socket operations and timers carry back
    u8 open;                    // between open and close
    SOCKET_PROXY_SOCKET socket; // SOCKET_PROXY_INVALID_SOCKET when no connection is open
    u8* recv_buffer;            // allocated at the first receive of a command
    u32 recv_capacity;
    u32 recv_length;            // bytes received so far for the current command
    LIST cmd_queue;             // HUB_COMMAND*: appended at the tail, taken from the head
    HUB_COMMAND* cur_cmd;
    HUB_COMMAND* answering;     // detached command whose answer or failure is being delivered
    u32 retry_timer;            // pending retry (or deferred error), 0 when none
    int deferred_error;         // a start that could not be posted, handled when the timer fires
    u32 start_time;             // engine ms clock when the current command was last started
    u8 timed_out;               // the 50-second rule cancelled the current command
    u8 op_pending;              // a connect, send or receive is outstanding on the socket
    char node_host[HUB_NODE_HOST_SIZE];  // kind 14 only
    u16 node_port;
} HUB_DEVICE;

// The static device of a kind while it is open; null otherwise (and for kind 14).
HUB_DEVICE* res_query_get_device(u32 kind);
// Opens the static device of a kind that has a server (zeroed, socket closed, empty queue).
// 1624 for kind 14 or one without server; 0.
int res_query_open_device(u32 kind);
// uninit_hub_device on the static device of the kind when it is open. 0.
int res_query_close_device(u32 kind);

// A DPHub node device for host:port (cut to 127 characters), added to the node-device list; it
// frees itself when its queue runs empty. 0; 1624 for a missing host; ERR_OUT_OF_MEMORY.
int res_query_create_node_device(const char* host, u16 port, HUB_DEVICE** out);
u32 res_query_node_device_count(void);
// res_query_cancel of kind 14: on every node device the current command of the requester loses its
// requester and its queued commands are freed; an idle device then ends. 0.
int res_query_cancel_node_devices(struct RES_QUERY_REQUESTER* requester);
// Closes and frees every node device. 0.
int res_query_clear_node_devices(void);

// Takes ownership of buffer and queues it as a new command (retries 0). An idle device starts it at
// once; a start that cannot be posted is handled on the next engine pass like a network error, so
// no callback ever runs inside this call. 0 once queued; 1624 for a null device or buffer, or a
// closed device; ERR_OUT_OF_MEMORY. The buffer is freed on every failure.
int res_query_commit_cmd(HUB_DEVICE* device, u16 command, u8* buffer, u32 length, RES_QUERY_CALLBACK callback,
                         struct RES_QUERY_REQUESTER* requester, u32 seq, u32 extra1, u32 extra2);
// Starts the head of the queue, or closes an idle device whose queue is empty (a node device then
// frees itself); a device with a current command is left as it is. 0, or the error of a start that
// could not be posted (handled as above).
int res_query_execute_cmd(HUB_DEVICE* device);
// Cancellation of one requester on one device: a current command of the requester goes on without
// requester (its answer and failure reach nobody), its queued commands are freed, and a retry timer
// left without any command is cancelled. A command whose answer is being read when a sink cancels
// loses its requester too, so readers check cmd->requester before each call they make.
// 0 when something was found, -1 otherwise.
int res_query_remove_cmd(HUB_DEVICE* device, struct RES_QUERY_REQUESTER* requester);
// The 50-second rule: a current command started more than 50 s ago (the clock not having gone
// back) has its socket operations cancelled; their completion is a network error
// RES_QUERY_ERR_TIMEOUT. 0.
int res_query_update_last_cmd(HUB_DEVICE* device);
// The network-error path: the connection closes; a command without requester other than 1005 and
// 21 is dropped; otherwise it is retried after 5000 ms, or reported as failed once its retries
// exceed the setting. Returns `error`.
int res_query_handle_network_error(HUB_DEVICE* device, int error);
// The current command has failed for good: its callback (when it has a requester) gets the failure
// form of the device's kind, the command is freed and, unless the callback started another, the
// next one starts. 0.
int res_query_notify_execute_cmd_failed(HUB_DEVICE* device);
// Frees the current command without callback, closes the socket and frees the receive buffer. 0.
int res_query_handle_cancel_msg(HUB_DEVICE* device);
// Frees every queued command (no callbacks), cancels the retry timer and ends the connection; the
// device is closed. An operation still outstanding is cancelled, and its socket, buffers and
// current command are kept until the engine thread has ended (hub_device_force_close), since the
// socket threads may still use them; otherwise they go at once. 0.
int uninit_hub_device(HUB_DEVICE* device);
// After the engine thread has ended: releases what closed devices left behind, and closes and
// frees whatever devices are still open. 0.
int hub_device_force_close(void);
