// Speed limiter: one global download and one upload limit in bytes per second over all engine
// sockets. Limited receives and sends wait in two FIFO queues and are posted while a per-second
// budget lasts; a 200-ms engine timer measures real traffic once a second and refills the budgets.
// Engine thread only; the socket API is its only caller.
#pragma once

#include "async/socket_proxy.h"
#include "platform/types.h"

enum {
    SL_UNLIMITED = -1,                    // as a u32: 0xFFFFFFFF, in KB/s and in bytes per second
    SL_TICK_MS = 200,
    SL_TICKS_PER_MEASURE = 5,
    SL_MAX_HOLD_PASSES = 10,              // a held receive head is posted free after this many passes
    SL_DEFAULT_RECV_BLOCK_SIZE = 262144,
    SL_RECV_BLOCK_STEP = 8192,
    SL_UNLIMITED_KB_FROM = 4194303,       // KB/s values from here on (0xFFFFFFFF / 1024) are unlimited
};

struct SL_RECV_REQUEST {
    SOCKET_PROXY_SOCKET socket;
    u16 device_type;  // 1024 receive, 2048 receive-from
    u32 cancelled;
    char* buffer;
    u32 length;
    union {
        SOCKET_RECV_CALLBACK recv;
        SOCKET_RECVFROM_CALLBACK recvfrom;
    } callback;
    void* user;
    u32 partial;
    int result;  // for a request called back at the next tick: MSG_CANCELLED or the post's error
    SL_RECV_REQUEST* next_deferred;
};

struct SL_SEND_REQUEST {
    SOCKET_PROXY_SOCKET socket;
    u16 device_type;  // 1024 send, 2048 send-to
    u32 cancelled;
    const char* buffer;
    u32 length;
    SOCKET_ADDRESS target;  // send-to only
    SOCKET_SEND_CALLBACK callback;
    void* user;
    int result;
    SL_SEND_REQUEST* next_deferred;
};

// Start: queues, pools, the 200-ms timer, the limits from "system.download_limit_speed" and
// "system.upload_limit_speed" (KB/s, default -1), the meters. The timer's error after the rest.
int init_socket_proxy_speed_limit(void);
// Stop: queued requests are dropped without callbacks; the timer is cancelled. 0.
int uninit_socket_proxy_speed_limit(void);

// Sets both limits in KB/s (-1 none) with the receive block size and both budgets. Values whose
// bytes would not fit 32 bits mean unlimited; 0 is refused with 1624 and nothing changes.
int sl_set_speed_limit(u32 download_kb, u32 upload_kb);
// Each limit / 1024 (unlimited reads 4,194,303); either pointer may be null. 0.
int sl_get_speed_limit(u32* download_kb, u32* upload_kb);
u32 sl_get_p2s_recv_block_size(void);
// Current download speed (bytes/s); raises the highest download speed when exceeded.
u32 speed_limit_get_download_speed(void);
u32 speed_limit_get_max_download_speed(void);
u32 speed_limit_get_upload_speed(void);

// Queue a request, then run a pass at once. That pass posts what the budget allows but calls no
// callback: requests it finds cancelled, or whose post fails, are called back at the next tick.
// ERR_OUT_OF_MEMORY when no request record is available (nothing queued).
int speed_limit_add_recv_request(SOCKET_PROXY_SOCKET s, u16 device_type, char* buffer, u32 length, void* callback,
                                 void* user, u32 partial);
int speed_limit_add_send_request_data_item(SOCKET_PROXY_SOCKET s, u16 device_type, const char* buffer, u32 length,
                                           const SOCKET_ADDRESS* to, SOCKET_SEND_CALLBACK callback, void* user);
// Marks the socket's requests of that type in both queues cancelled. 0.
int speed_limit_cancel_request(SOCKET_PROXY_SOCKET s, u16 device_type);
// *count = the socket's requests of that type still waiting for their callback. 0.
int speed_limit_peek_op_count(SOCKET_PROXY_SOCKET s, u16 device_type, u32* count);

// One tick's passes (also run by the timer): requests left for the tick are called back first, then
// the receive queue, then the send queue, each as far as the budget allows.
int speed_limit_update_request(void);
int speed_limit_update_send_request(void);
// The once-a-second refill from measured speeds: a budget becomes limit + limit / 10 (32-bit) while
// the speed is below the limit, else 0.
void speed_limit_refill_budgets(u32 download_speed, u32 upload_speed);

// Test seams: the state, and a switch that makes the timer's ticks do nothing.
typedef struct SL_STATE_FOR_TEST {
    u32 download_limit, upload_limit, recv_budget, send_budget, recv_block_size, hold_count;
    u32 recv_queued, send_queued, deferred;
} SL_STATE_FOR_TEST;
void speed_limit_state_for_test(SL_STATE_FOR_TEST* out);
void speed_limit_pause_ticks_for_test(bool paused);
