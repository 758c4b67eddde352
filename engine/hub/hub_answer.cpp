// Answer dispatch: decipher, find the code by the device's kind, hand it to the code's reader.
// Codes without a reader are dropped, as unknown codes are.

#include "engine/hub/hub_answer.h"

#include "engine/hub/hub_cipher.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/res_query.h"

int handle_recv_resp_cmd(HUB_DEVICE* device, HUB_COMMAND* cmd, u8* packet, u32 length) {
    if (device == nullptr || cmd == nullptr || packet == nullptr) return -1;
    if (vk_aes_decrypt(packet, &length) != 0) return -1;
    if (device->kind == HUB_KIND_EMULE_HUB) {
        // The eMule module reads its own answers; a cancelled request reaches nobody.
        if (cmd->requester == nullptr || cmd->callback == nullptr) return 0;
        reinterpret_cast<EMULE_HUB_CALLBACK>(cmd->callback)(0, packet, static_cast<i32>(length), cmd->requester);
        return 0;
    }
    u16 code = 0;
    if (hub_answer_code(device->kind, packet, length, &code) != 0) return -1;
    switch (code) {
    default:
        return -1;
    }
}

int hub_read_cdn_answer(HUB_DEVICE*, HUB_COMMAND*, const char*, u32) {
    // No reader of the page yet: the answer is dropped like one of an unknown code.
    return HUB_STREAM_DONE;
}
