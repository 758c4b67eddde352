// Reporter devices: carry the one-way reports to the service's six report servers. One
// REPORTER_DEVICE per server kind, each a first-in, first-out queue of ready-made HTTP requests
// sent one at a time over a TCP connection that closes after each answer (the request says
// "Connection: Close"). The device checks the HTTP answer, deciphers and dispatches the answer
// packet, and retries a network failure 5000 ms later until "reporter_setting.cmd_retry_times"
// attempts are spent. The report builders (reporter_embed.h, reporter_stat.h, reporter_rc.h) make
// the requests with reporter_frame.h and hand them to reporter_commit_cmd.
// Engine thread only, no locks; socket completions and timers of the engine loop drive it.
#pragma once

#include "async/socket_proxy.h"
#include "platform/list.h"
#include "platform/types.h"

// REPORTER_DEVICE_KIND: the server a device talks to.
enum REPORTER_DEVICE_KIND {
    REPORTER_KIND_SHUB = 1,       // g_report_shub: server hub, enciphered answers
    REPORTER_KIND_STAT_HUB = 2,   // g_stat_hub: statistics hub
    REPORTER_KIND_BT_HUB = 3,     // g_bt_hub
    REPORTER_KIND_EMULE_HUB = 4,  // g_emule_hub
    REPORTER_KIND_PHUB = 5,       // g_phub: peer hub, resource-centre commands
    REPORTER_KIND_EMBED_HUB = 6,  // g_embed_hub: embedded-device statistics, plain answers
    REPORTER_KIND_COUNT = 7,      // kinds are 1 to 6
};

enum {
    REPORTER_RECV_BUFFER_SIZE = 1024,  // first size of a device's answer buffer
    REPORTER_ANSWER_MAX_TOTAL = 2048,  // HTTP head and answer packet together
    REPORTER_RETRY_INTERVAL_MS = 5000,
    REPORTER_ONLINE_STATE_CMD = 4101,  // the online-state report
};

// REPORTER_CMD: one queued request, owned by its device from the commit on.
typedef struct REPORTER_CMD {
    u8* buffer;    // the whole request: HTTP head and packet
    u32 length;
    void* user;    // the task a task report is about, else null; only tested for being non-null
    u32 cmd_code;  // the request's command code (its low 16 bits are used)
    u32 retries;   // failed attempts so far
    u32 seq;       // the sequence number written into the request
} REPORTER_CMD;

// REPORTER_DEVICE. Idle: no socket, no cur_cmd, empty queue. Then connecting, sending, receiving,
// or waiting for a retry (the command back at the end of the queue, no cur_cmd, no socket, the
// retry timer armed).
typedef struct REPORTER_DEVICE {
    u32 kind;                    // REPORTER_DEVICE_KIND
    SOCKET_PROXY_SOCKET socket;  // SOCKET_PROXY_INVALID_SOCKET when no connection is open
    u8* recv_buffer;             // REPORTER_RECV_BUFFER_SIZE bytes at start, grown for a longer answer
    u32 recv_buffer_size;
    u32 recv_len;                // bytes received for the current answer
    LIST cmd_queue;              // REPORTER_CMD*, oldest first
    REPORTER_CMD* cur_cmd;       // being sent or answered; null when idle
    u32 retry_timer_id;          // 0 when none
    u8 open;                     // between init_reporter_device and uninit_reporter_device
    u8 op_pending;               // a connect, send or receive is outstanding on the socket
    int last_end;                // how the last command to end did: 0 answered, else the error it ended with
} REPORTER_DEVICE;

extern REPORTER_DEVICE g_report_shub;
extern REPORTER_DEVICE g_stat_hub;
extern REPORTER_DEVICE g_bt_hub;
extern REPORTER_DEVICE g_emule_hub;
extern REPORTER_DEVICE g_phub;
extern REPORTER_DEVICE g_embed_hub;

// The open device of a kind; null for an unknown kind or while it is closed.
REPORTER_DEVICE* reporter_get_device(u32 kind);
// The kind-6 device (open or not).
REPORTER_DEVICE* get_embed_hub(void);

// Clears the record, closes the socket, allocates the 1024-byte receive buffer and an empty queue.
// 0; 1624 for a null device; REPORTER_ERR_UNKNOWN_KIND; the allocation's error.
int init_reporter_device(REPORTER_DEVICE* device, u32 kind);
// Cancels the retry timer and frees every queued command. A connection with an operation
// outstanding has it cancelled; its socket, current command and receive buffer are released by
// the cancelled completion, or after the engine thread has ended (force_close_reporter_device_res),
// since the socket threads may still use them. Otherwise they go at once. The device is closed. 0.
int uninit_reporter_device(REPORTER_DEVICE* device);
// After the engine thread has ended: closes what the device still holds and frees its commands and
// buffer, without cancels or timers. 0.
int force_close_reporter_device_res(REPORTER_DEVICE* device);

// Takes the request (buffer of length bytes, from yb_malloc) as a new command, appends it to the
// queue and starts it at once when the device is idle with an otherwise empty queue. 0 once queued
// (a start that fails goes the network-error way); 1624 for a null or closed device or null buffer,
// or the allocation's error: then nothing is queued and the buffer stays the caller's.
int reporter_commit_cmd(REPORTER_DEVICE* device, u32 cmd_code, u8* buffer, u32 length, void* user, u32 seq);
// Starts the oldest queued command on a new connection; with an empty queue the connection closes
// and the device is idle. A device with a current command is left as it is. 0, or the error of a
// start that could not be posted (already handled as a network error).
int reporter_execute_cmd(REPORTER_DEVICE* device);
// Reads an answer packet (`length` bytes after the HTTP head, deciphered in place for kinds 1-5)
// and hands what matters to its owner: resource-centre answers to the registered handler, the
// online-state answer to the online timer. 0; the decipher error; REPORTER_ERR_UNKNOWN_KIND;
// REPORTER_ERR_UNKNOWN_ANSWER for a code nobody reads or a packet too short for its fields.
int reporter_handle_recv_resp_cmd(REPORTER_DEVICE* device, u8* packet, u32 length);
// The network-error path: the connection closes; the current command goes back to the end of the
// queue for a retry in 5000 ms while attempts remain, otherwise it is dropped (error
// REPORTER_ERR_RETRIES_SPENT; a peer-hub command is reported failed); then, with nothing current,
// the next command starts. Returns the error (16401 once dropped).
int reporter_handle_network_error(REPORTER_DEVICE* device, int error);
// A local failure that is not retried: the connection closes, the current command is dropped (a
// peer-hub command reported failed) and the next one starts. Returns `error`.
int reporter_failure_exit(REPORTER_DEVICE* device, int error);

// The owner of the resource-centre commands (peer hub, kind 5). answer: the answer's code (52, 54,
// 56 or 58), success 1 when its result byte is 0, and for 52 its u32 value (else 0). failed: a
// command dropped after its attempts or by a local failure, with its command code and the error.
// Null handlers are allowed; none are set at start. reporter_register_rc_result_sinks
// (reporter_rc.h) sets its own while the upload manager's result sinks are registered.
typedef void (*REPORTER_RC_ANSWER_HANDLER)(u32 answer_code, int success, u32 value);
typedef void (*REPORTER_RC_FAILURE_HANDLER)(u32 cmd_code, int error);
int reporter_set_rc_handlers(REPORTER_RC_ANSWER_HANDLER answer, REPORTER_RC_FAILURE_HANDLER failed);
