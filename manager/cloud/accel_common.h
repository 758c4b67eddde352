// What the two cloud accelerators (offline download and high-speed channel) share: a service
// endpoint resolved once from its settings, a request sent on a connection of its own, one-shot
// poll timers that are armed again on the next scheduler tick when no timer slot is free, and the
// checks of texts that come from the service. Manager thread only; no locks.
#pragma once

#include "manager/core/mx_connection.h"
#include "manager/core/mx_timer.h"
#include "platform/types.h"

#include <string>

enum {
    ACCEL_HOST_SIZE = 64,     // a host name of at most 63 characters
    ACCEL_ADDRESS_SIZE = 16,  // dotted IPv4 text
    ACCEL_PEER_ID_SIZE = 16,
    ACCEL_DEFAULT_PORT = 80,
};

typedef struct ACCEL_SERVER {
    char host[ACCEL_HOST_SIZE];
    char address[ACCEL_ADDRESS_SIZE];
    u16 port;
    int ready;
} ACCEL_SERVER;

// Resolves the server once: the host from `host_key` (created with "127.0.0.1" when missing; a
// longer value than 63 characters is cut), its first IPv4 address by getaddrinfo, the port from
// `port_key` (default 80). Returns 0 also when the name cannot be resolved: callers test ready.
int accel_server_resolve(ACCEL_SERVER* server, const char* host_key, const char* port_key);
// Forgets the resolution, so the next start reads the settings again.
void accel_server_reset(ACCEL_SERVER* server);

// Opens a TCP connection to the server with the given framing and handlers and queues the request
// buffer (from mx_malloc_wrap), which is handed over in every case. 0 with *out set; the reactor's
// last error when no connector can be made; the queueing error (the connection is closed again).
int accel_send_request(const ACCEL_SERVER* server, int (*validator)(const char*, u32), const MX_HANDLER_TABLE* handlers,
                       char* buffer, u32 length, MX_CONNECTION** out);

// A record's one-shot timer. `slot` is the armed slot or -1; when arming fails for want of a slot
// the wish is kept and armed by accel_timers_tick.
typedef struct ACCEL_TIMER {
    i32 slot;
    MX_TIMER_CALLBACK wanted;  // non-null while a wish waits for a slot
    u32 wanted_seconds;
    void* argument;
} ACCEL_TIMER;

void accel_timer_init(ACCEL_TIMER* timer);
// Stops an armed timer and drops a waiting wish.
void accel_timer_stop(ACCEL_TIMER* timer);
// Stops the timer and arms `callback` in `seconds`. A missing slot is logged (`who` names the
// client) and the wish kept for the next tick. 0 or the arming error.
int accel_timer_arm(ACCEL_TIMER* timer, MX_TIMER_CALLBACK callback, void* argument, u32 seconds, const char* who);
// Called by the clients for each record on the scheduler tick: arms a waiting wish with its full
// interval from now.
void accel_timer_retry(ACCEL_TIMER* timer, const char* who);

// The box's 16-character peer id as the services know it (terminated, 17 bytes).
void accel_peer_id(char out[ACCEL_PEER_ID_SIZE + 1]);
// A sequence counter's start: unpredictable bytes, so requests of a restarted box do not repeat.
u32 accel_random_sequence(void);

// The text in GBK: true with *out set when it converts (an empty text converts to itself).
bool accel_to_gbk(const std::string& text, std::string* out);
// The text in GBK when it converts, else as given.
std::string accel_gbk_or_same(const std::string& text);
// 40 upper-case hex digits of a 20-byte id an engine call gave with `result`; empty when the call
// failed or the id is all zero.
std::string accel_id_hex(int result, const u8* id);
// 40 upper-case hex digits of 20 bytes.
std::string accel_hex20(const u8* id);
// 1 when the 20 bytes are not all zero.
int accel_id_is_set(const u8* id);
// A task text by one of the task list's (task id, buffer, in/out length) getters; empty on failure.
std::string accel_task_text(u32 task_id, int (*getter)(u32, char*, u32*));
