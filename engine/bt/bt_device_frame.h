// Framing of a BitTorrent peer connection: from the bytes a pipe's socket device holds of the
// message it is reading, the next step (read so many more bytes, hand the message on, or fail).
// Pure and stateless so that the device, its fuzz target and tests share one rule.
// Engine thread (any thread: no state).
#pragma once

#include "platform/types.h"

enum BT_FRAME_ACTION {
    BT_FRAME_READ = 0,       // read `read_count` more bytes, appended to those held
    BT_FRAME_DISPATCH = 1,   // the message (or the handshake) is whole: hand it to the pipe
    BT_FRAME_FAIL = 2,       // the peer broke the framing: fail the pipe with `error`
};

enum BT_FRAME_KIND {
    BT_FRAME_MESSAGE = 0,    // a length-prefixed message; the id is byte 4
    BT_FRAME_KEEPALIVE = 1,  // a length of 0
    BT_FRAME_HANDSHAKE = 2,  // the 68-byte handshake
};

typedef struct BT_FRAME_STEP {
    u32 action;       // BT_FRAME_ACTION
    u32 kind;         // BT_FRAME_KIND, for BT_FRAME_DISPATCH
    u32 read_count;   // for BT_FRAME_READ
    int error;        // for BT_FRAME_FAIL: 15390 a length above 0x3FFFF, -1 a malformed head
} BT_FRAME_STEP;

// held: the `count` bytes read so far of the current message, from its first byte (count >= 4, or
// exactly 68 for the handshake the device reads first). A piece message is handed on once its
// index and begin are in (13 bytes); its block is read by the pipe. 0, or 1624 for a null argument
// or fewer than 4 bytes.
int bt_frame_next_step(const u8* held, u32 count, BT_FRAME_STEP* step);
