// Hub answers: a complete answer packet is deciphered and handed, by its answer code, to the reader
// of its command (the readers fill the result sinks and call the command's callback). The eMule
// hub's answers go to their callback whole; the CDN manager's plain page has a reader of its own.
// Engine thread only.
#pragma once

#include "engine/hub/hub_device.h"
#include "platform/types.h"

// Reads the answer packet (`length` bytes after the HTTP head) of `cmd`, which its device has
// already detached. 0 when a reader took it; -1 when it cannot be deciphered, has no answer code,
// or its code has no reader: it is then dropped and no callback runs.
int handle_recv_resp_cmd(HUB_DEVICE* device, HUB_COMMAND* cmd, u8* packet, u32 length);

enum {
    HUB_STREAM_DONE = 0,  // the command is finished
    HUB_STREAM_MORE = 1,  // receive more of the page
};
// The CDN manager's page as received so far (at most 1024 bytes) for the device's current command.
int hub_read_cdn_answer(HUB_DEVICE* device, HUB_COMMAND* cmd, const char* text, u32 length);
