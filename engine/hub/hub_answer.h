// Hub answers: a complete answer packet is deciphered and handed, by its answer code, to the reader
// of its command (the readers fill the result sinks and call the command's callback). The eMule
// hub's answers go to their callback whole; the CDN manager's plain page has a reader of its own.
// Also the field reader that every answer reader parses with. Engine thread only.
#pragma once

#include "engine/hub/hub_device.h"
#include "platform/types.h"

// Reads the answer packet (`length` bytes after the HTTP head) of `cmd`, which its device has
// already detached. 0 when a reader took it; -1 when it cannot be deciphered, has no answer code,
// or its code is not the answer of the command that was sent (a server answering with another
// command's code would otherwise have the callback called in a form it does not have): no reader
// runs then, and the device ends the command with its failure form.
int handle_recv_resp_cmd(HUB_DEVICE* device, HUB_COMMAND* cmd, u8* packet, u32 length);

enum {
    HUB_STREAM_DONE = 0,  // the command is finished
    HUB_STREAM_MORE = 1,  // receive more of the page
};
// The CDN manager's page as received so far (at most 1024 bytes) for the device's current command.
int hub_read_cdn_answer(HUB_DEVICE* device, HUB_COMMAND* cmd, const char* text, u32 length);

// Reads the fields of an answer packet in order. Every read checks the bytes left; the first read
// that does not fit fails the reader, and from then on every read fails and yields 0 or null, so a
// reader checks ok() once after a group of fields. Pointers point into the packet.
class HubFieldReader {
public:
    HubFieldReader() = default;
    HubFieldReader(const u8* data, u32 length);
    u8 get_u8();
    u16 get_u16();
    u32 get_u32();
    u64 get_u64();
    // Four bytes as they stand: an IPv4 address in network order.
    u32 get_address();
    // n bytes; null once failed (also for n 0 on a failed reader).
    const u8* get_bytes(u32 n);
    void skip(u32 n) { get_bytes(n); }
    // A u32 length n and n bytes; n above `max` fails the reader. *length gets n.
    const u8* get_text(u32 max, u32* length);
    // An id: u32 length 0 or 20 and its bytes; null for length 0. `required`: only 20 will do.
    const u8* get_id(bool required);
    // A u32 length and that many bytes, as a reader of their own; a length beyond the bytes left
    // fails this reader.
    HubFieldReader get_record();
    u32 left() const { return ok_ ? static_cast<u32>(remaining_) : 0; }
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && remaining_ == 0; }
    void fail() { ok_ = false; }

private:
    char* at_ = nullptr;
    i32 remaining_ = 0;
    bool ok_ = false;
};

enum {
    HUB_ID_SIZE = 20,  // CID, GCID and info hash
};

// What every answer carries before its own fields.
typedef struct HUB_ANSWER_HEAD {
    u32 version;
    u32 seq;
    u16 code;
    u8 result;
} HUB_ANSWER_HEAD;

// Reads the head of a deciphered answer of a device of `kind`: HUB_CMD_HEADER, the family's fields,
// the answer code (where hub_answer_code_at finds it) and the result byte. *body is then the rest.
// 0; -1 when the packet ends before the result byte or the kind has no answer code.
int hub_read_answer_head(u32 kind, const u8* packet, u32 length, HUB_ANSWER_HEAD* head, HubFieldReader* body);
