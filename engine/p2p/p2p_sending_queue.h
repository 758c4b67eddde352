// The sending queue of a P2P pipe: commands built while another is in flight wait here in eight
// first-in first-out queues chosen by command code, with the replace and empty rules that keep the
// newest interested, choke state and interested response and drop stale keep-alives and data.
// One per pipe, owned by its socket device; engine thread only.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

enum {
    P2P_SENDING_QUEUE_COUNT = 8,
};

// One built command; the buffer (ptl_malloc_cmd_buffer) belongs to the record.
typedef struct P2P_SENDING_CMD {
    char* buffer;
    u32 length;
    u8 code;
} P2P_SENDING_CMD;

typedef struct P2P_SENDING_QUEUE {
    LIST queues[P2P_SENDING_QUEUE_COUNT];
} P2P_SENDING_QUEUE;

// An empty queue into *out. 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int p2p_sending_queue_create(P2P_SENDING_QUEUE** out);
// Frees every waiting command with its buffer, then the queue (null is fine).
void p2p_sending_queue_destroy(P2P_SENDING_QUEUE* queue);

// A command record for buffer (taken by the record). 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY
// (the buffer stays the caller's).
int p2p_sending_cmd_create(P2P_SENDING_CMD** out, char* buffer, u32 length, u8 code);
// Frees the buffer and the record (null is fine).
void p2p_sending_cmd_destroy(P2P_SENDING_CMD* cmd);

// Queues the command by its code after applying the push rules (a waiting keep-alive is always
// dropped; see the table in the source). On success the queue owns it. -1 for a code that cannot
// be queued; the list's error; the command then stays the caller's.
int p2p_sending_queue_push(P2P_SENDING_QUEUE* queue, P2P_SENDING_CMD* cmd);
// The next command in the order of queues 0, 1, 2, 3, 4, 6, 7, 5 (data last), or null.
P2P_SENDING_CMD* p2p_sending_queue_pop(P2P_SENDING_QUEUE* queue);
// Commands waiting in all queues.
u32 p2p_sending_queue_size(const P2P_SENDING_QUEUE* queue);
