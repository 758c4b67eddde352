// BitTorrent tracker announcer: the tracker announces of the BitTorrent tasks, one at a time for the
// whole engine, each an HTTP GET over an HTTP data pipe driven through a pipe function table of the
// announcer's own. The bencoded answer is gathered across the pipe's data buffers, read once it is
// complete, and every peer in it goes to the BitTorrent peer sink (res_query.h). Announces wait in
// one first-in, first-out queue; a 1000-ms timer starts the next one and watches the running one.
// Engine thread only; the hub-query module starts and stops it.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/hub/res_query.h"
#include "platform/types.h"

enum {
    BT_TRACKER_URL_SIZE = 2048,            // a tracker URL holds fewer characters
    BT_TRACKER_INFO_HASH_SIZE = 20,
    BT_TRACKER_TICK_MS = 1000,
    BT_TRACKER_REQUEST_SIZE = 1024,        // the announce request with its terminator
    BT_TRACKER_ESCAPED_ID_MAX = 60,        // an escaped info hash or peer id
    BT_TRACKER_ANSWER_MAX = 1024 * 1024,   // a longer answer fails the announce
    BT_TRACKER_COMPACT_PEER_SIZE = 6,      // IPv4 address and port, both in network order
};
// The fixed values every announce sends: the box claims to start a download with this much left.
#define BT_TRACKER_LEFT_BYTES "289742100"
#define BT_TRACKER_NUMWANT "200"
#define BT_TRACKER_EVENT "started"

enum BT_TRACKER_OUTCOME {
    BT_TRACKER_RUNNING = 0,
    BT_TRACKER_PEERS_RECEIVED = 1,  // the answer was read (possibly without peers)
    BT_TRACKER_FAILED = 2,
};

// One queued announce, owned by the announcer from res_query_bt_tracker_impl until its callback
// has run (or it was cancelled). The peer sink gets it as its last argument.
typedef struct BT_TRACKER_COMMAND {
    BT_TRACKER_CALLBACK callback;
    RES_QUERY_REQUESTER* requester;
    char url[BT_TRACKER_URL_SIZE];
    u8 info_hash[BT_TRACKER_INFO_HASH_SIZE];
    u32 outcome;  // BT_TRACKER_OUTCOME
} BT_TRACKER_COMMAND;

// Module start: empty queue, no timer, no current announce; the function table filled. 0.
int init_bt_tracker(void);
// Module stop: frees the queued and the current announce without callback, cancels the timer and
// forgets the pipe and resource (their modules have stopped before and keep records still in use:
// requesters cancel their announces before the engine stops, as their tasks do when they go). 0.
int uninit_bt_tracker(void);

// Queues an announce of info_hash (20 bytes) to url and arms the timer when it is not running; the
// callback comes later with (requester, result): 0 when the answer was read (peers or none), -1
// when the pipe failed before the answer was complete, or the answer was a failure, not bencode,
// over BT_TRACKER_ANSWER_MAX or without "peers" (a "peers" that is neither a string nor a list
// counts as none), otherwise the error of the step that could not be made. 0 when queued; -1 without callback, URL or info hash,
// or for a URL of 2048 characters or more; ERR_INVALID_ARGUMENT while the module is stopped; the
// allocator's, queue's or timer's error. Nothing is queued and no callback comes for a non-zero
// return.
int res_query_bt_tracker_impl(RES_QUERY_REQUESTER* requester, BT_TRACKER_CALLBACK callback, const char* url,
                              const u8* info_hash);
// 1 when the current announce or a queued one belongs to the requester, else 0.
int bt_tracker_exist(const RES_QUERY_REQUESTER* requester);
// Drops the requester's announces without callback: the queued ones (the others keep their order)
// and the current one, whose pipe is closed and resource destroyed; the next queued announce then
// starts on the following tick. The timer stops when nothing is left. 0.
int bt_tracker_cancel_query(const RES_QUERY_REQUESTER* requester);

// The announce request of cmd, at most BT_TRACKER_REQUEST_SIZE - 1 characters, into a new
// terminated buffer (yb_malloc, the caller frees it) and its length. The tracker URL's own query is kept and the announce keys follow
// it after "&"; the key is drawn afresh from the kernel's random source (yb_random_bytes). -1 for a URL that does not parse or holds a control byte or a blank (it would
// split the request line), and for a request that would not fit; the allocator's error.
int bt_tracker_build_query_cmd(const BT_TRACKER_COMMAND* cmd, char** out, u32* out_length);

// What the announcer holds now, for tests.
typedef struct BT_TRACKER_STATUS {
    u32 queued;
    const RES_QUERY_REQUESTER* current;  // the running announce's requester, null when none
    u32 outcome;      // the running announce's BT_TRACKER_OUTCOME
    u32 has_pipe;
    u32 pipe_failed;  // its pipe is in PIPE_STATE_FAILED
    u32 timer_armed;
} BT_TRACKER_STATUS;
void bt_tracker_get_status(BT_TRACKER_STATUS* out);
