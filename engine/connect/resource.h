// RESOURCE: the common head of every download source (HTTP and FTP URLs here, own P2P, BitTorrent
// and eMule peers in their subsystems), with its accessors. Each protocol module allocates its own
// record, clears it to zero, places this head first and calls init_resource_info. The engine core
// reaches these fields through its resource access table, which the connect-manager module fills
// at its start (resource_kind.h). Engine thread only; nothing here locks.
#pragma once

#include "engine/data/resource_codes.h"
#include "platform/types.h"

enum {
    RESOURCE_DEFAULT_MAX_RETRY_TIMES = 3,
    RESOURCE_UNLIMITED_RETRY = 0xFFFFFFFFu,
    RESOURCE_LEVEL_SERVICE = 255,  // origin, CDN and cloud-side servers, CDN peers
    RESOURCE_BACKOFF_FIRST_S = 1,  // a server's wait after its first failure ...
    RESOURCE_BACKOFF_MAX_S = 60,   // ... doubling at each further failure up to this
};

// Times are yb_time_ms values unless a field says seconds; speeds bytes per second.
typedef struct RESOURCE {
    i32 resource_type;     // RESOURCE_TYPE
    i32 resource_state;    // RESOURCE_STATE
    u32 retry_count;       // failures since the last successful connection
    u32 max_retry_times;   // RESOURCE_UNLIMITED_RETRY: no limit
    u32 retry_interval;    // seconds to wait after last_failure_time before the next attempt
    u32 last_failure_time;
    u32 pipe_num;          // pipes open on it, connecting ones included
    u32 connecting_pipe_num;
    u32 max_speed;         // best speed any of its pipes reached
    i32 resource_err_code;  // last error a pipe on it reported
    u32 retry_score;       // order key of the retry list, lower first
    u32 error_times;       // failed blocks blamed on it
    u32 is_global_selected;
    void* global_res_wrap;  // its entry in the global strategy's candidate list, or null
    u32 resource_level;
    u32 backoff_s;          // servers: the wait booked at their last failure (s); 0 after a delivery
} RESOURCE;

// The head of a cleared record: type given, state 0, 3 retries, everything else 0 or null. The
// level is left alone (0 in a cleared record). 0; ERR_INVALID_ARGUMENT for a null resource.
int init_resource_info(RESOURCE* resource, i32 type);
// Nothing to release; 0.
int uninit_resource_info(RESOURCE* resource);

i32 get_resource_type(const RESOURCE* resource);
int set_resource_type(RESOURCE* resource, i32 type);
i32 get_resource_state(const RESOURCE* resource);
int set_resource_state(RESOURCE* resource, i32 state);  // 0
i32 get_resource_err_code(const RESOURCE* resource);
int set_resource_err_code(RESOURCE* resource, i32 code);
u32 get_resource_level(const RESOURCE* resource);
int set_resource_level(RESOURCE* resource, u32 level);
int set_resource_max_retry_time(RESOURCE* resource, u32 times);
// A failure of a server source: its back-off doubles from RESOURCE_BACKOFF_FIRST_S up to
// RESOURCE_BACKOFF_MAX_S, so that a server that keeps failing sees few requests; returns it.
u32 resource_book_backoff(RESOURCE* resource);
// The source delivered data: its next failure waits RESOURCE_BACKOFF_FIRST_S again.
void resource_clear_backoff(RESOURCE* resource);
// 1 for the HTTP and FTP sources, the ones the back-off spaces.
int resource_is_server(const RESOURCE* resource);
// Adds one failed block to the resource's count and returns the new count.
u32 inc_resource_error_times(RESOURCE* resource);

// 1 when both are own P2P peers or both eMule sources and their kind's compare slot finds them
// equal (P2P: same GCID, file size and peer id; eMule: same client id, port, server address and
// port); 0 for different types, every other type (BitTorrent peers included), a kind without a
// compare slot, or a null argument.
int is_peer_res_equal(RESOURCE* a, RESOURCE* b);
