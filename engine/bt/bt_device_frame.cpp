// Framing rule of the BitTorrent socket device; see bt_device_frame.h.
// A piece message's head is handed on at 13 bytes, so a piece shorter than its own head is refused
// here: reading its 8 bytes would take them from the next message.

#include "engine/bt/bt_device_frame.h"

#include "engine/bt/bt_message.h"
#include "platform/errors.h"

namespace {

void set_step(BT_FRAME_STEP* step, u32 action, u32 kind, u32 read_count, int error)
{
    step->action = action;
    step->kind = kind;
    step->read_count = read_count;
    step->error = error;
}

}  // namespace

int bt_frame_next_step(const u8* held, u32 count, BT_FRAME_STEP* step)
{
    if (held == nullptr || step == nullptr || count < 4) return ERR_INVALID_ARGUMENT;
    if (count == BT_HANDSHAKE_SIZE && held[0] == 19) {
        set_step(step, BT_FRAME_DISPATCH, BT_FRAME_HANDSHAKE, 0, 0);
        return 0;
    }
    u32 length = 0;
    int rc = bt_extract_message_length(held, count, &length);
    if (rc != 0) {
        set_step(step, BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, rc);
        return 0;
    }
    if (count == 4) {
        if (length == 0) set_step(step, BT_FRAME_DISPATCH, BT_FRAME_KEEPALIVE, 0, 0);
        else set_step(step, BT_FRAME_READ, BT_FRAME_MESSAGE, 1, 0);
        return 0;
    }
    if (count == 5) {
        if (held[4] == BT_MSG_PIECE) {
            if (length < BT_PIECE_HEAD_SIZE) set_step(step, BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, -1);
            else set_step(step, BT_FRAME_READ, BT_FRAME_MESSAGE, BT_PIECE_HEAD_SIZE - 1, 0);
        } else if (length == 1) {
            set_step(step, BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0);
        } else {
            set_step(step, BT_FRAME_READ, BT_FRAME_MESSAGE, length - 1, 0);
        }
        return 0;
    }
    set_step(step, BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0);
    return 0;
}
