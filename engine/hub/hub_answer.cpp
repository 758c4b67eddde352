// Answer dispatch: decipher, find the code by the device's kind, hand it to the reader of the
// command that was sent. Unknown codes, and codes that do not answer that command, are dropped.

#include "engine/hub/hub_answer.h"

#include "engine/hub/cdn_manager.h"
#include "engine/hub/config_command.h"
#include "engine/hub/dphub.h"
#include "engine/hub/emule_tracker_command.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/peer_command.h"
#include "engine/hub/res_query.h"
#include "engine/hub/shub_command.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/hub_cipher.h"

namespace {

// Decrypts an answer packet in place, lets two device kinds branch off to readers of their own,
// and for the rest parses the head and picks a reader by the command that was sent. That reader
// gets a field reader already placed behind the head. The field reader is a cursor with a sticky
// failure flag, shared by the head parsing here and the command readers. The code here frees
// neither packet nor command; both stay with the caller.
typedef int (*ANSWER_READER)(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                             HubFieldReader body);

struct ANSWER_ROUTE {
    u16 command;
    u16 answer;
    ANSWER_READER reader;  // null: the answer is taken and discarded
};

// The lookup stops at the first row with the command and ignores the device kind, so a command
// number may stand here only once across all the kinds that share the table.
const ANSWER_ROUTE kRoutes[] = {
    {SHUB_CMD_QUERY_INFO, SHUB_ANSWER_QUERY_INFO, handle_server_res_info},
    {SHUB_CMD_NEWSERVER_RES, SHUB_ANSWER_NEWSERVER_RES, handle_newserver_res_resp},
    {SHUB_CMD_SERVER_RES, SHUB_ANSWER_SERVER_RES, handle_server_res_resp},
    {SHUB_CMD_RELATION, SHUB_ANSWER_RELATION, handle_query_relation_server_res_resp},
    {SHUB_CMD_ENROLL, SHUB_ANSWER_ENROLL, nullptr},
    {PEER_CMD_QUERY_PEER, PEER_ANSWER_QUERY_PEER, handle_peer_res_resp},
    {PEER_CMD_QUERY_TRACKER, PEER_ANSWER_QUERY_TRACKER, handle_tracker_res_resp},
    {PEER_CMD_QUERY_BT_INFO, PEER_ANSWER_QUERY_BT_INFO, handle_bt_info_resp},
    {CONFIG_CMD_QUERY, CONFIG_ANSWER_QUERY, handle_query_config_resp},
    {DPHUB_CMD_OWNER_NODE, DPHUB_ANSWER_OWNER_NODE, handle_query_owner_node_resp},
    {DPHUB_CMD_RC_QUERY, DPHUB_ANSWER_RC_QUERY, handle_rc_query_resp},
    {DPHUB_CMD_RC_NODE_QUERY, DPHUB_ANSWER_RC_NODE_QUERY, handle_rc_node_query_resp},
};

const ANSWER_ROUTE* route_of(u16 command) {
    for (const ANSWER_ROUTE& route : kRoutes)
        if (route.command == command) return &route;
    return nullptr;
}

}  // namespace

int handle_recv_resp_cmd(HUB_DEVICE* device, HUB_COMMAND* cmd, u8* packet, u32 length) {
    if (device == nullptr || cmd == nullptr || packet == nullptr) return -1;
    // The length is passed by address; everything below uses the value it holds after the call.
    if (vk_aes_decrypt(packet, &length) != 0) return -1;
    if (device->kind == HUB_KIND_EMULE_HUB) {
        // The eMule module reads its own answers; a cancelled request reaches nobody.
        if (cmd->requester == nullptr || cmd->callback == nullptr) return 0;
        reinterpret_cast<EMULE_HUB_CALLBACK>(cmd->callback)(0, packet, static_cast<i32>(length), cmd->requester);
        return 0;
    }
    // This branch comes before the common head is read, because the tracker's reader takes the
    // whole packet and parses the head itself.
    if (device->kind == HUB_KIND_EMULE_TRACKER) return handle_emule_tracker_res_resp(cmd, packet, length);
    HUB_ANSWER_HEAD head = {};
    HubFieldReader body;
    if (hub_read_answer_head(device->kind, packet, length, &head, &body) != SUCCESS) return -1;
    const ANSWER_ROUTE* route = route_of(cmd->command);
    if (route == nullptr || route->answer != head.code) return -1;
    // The enrol's answer counts as taken, so the device does not go on to the failure form.
    if (route->reader == nullptr) return 0;
    return route->reader(device, cmd, &head, body);
}

int hub_read_cdn_answer(HUB_DEVICE* device, HUB_COMMAND* cmd, const char* text, u32 length) {
    return res_query_handle_cdn_manager_callback(device, cmd, text, length);
}

int hub_read_answer_head(u32 kind, const u8* packet, u32 length, HUB_ANSWER_HEAD* head, HubFieldReader* body) {
    if (head == nullptr || body == nullptr) return -1;
    u32 at = 0;
    u32 width = 0;
    if (hub_answer_code_at(kind, packet, length, &at, &width) != SUCCESS) return -1;
    // Two cursors run over one packet: `all` reads version and sequence from its start, `rest`
    // begins at the answer code. With at = 20 and length = 50, `rest` covers 30 bytes.
    HubFieldReader all(packet, length);
    head->version = all.get_u32();
    head->seq = all.get_u32();
    HubFieldReader rest(packet + at, length - at);
    head->code = width == 2 ? rest.get_u16() : rest.get_u8();
    // The DPHub's answers carry their result among their own fields.
    const bool dphub = kind == HUB_KIND_DPHUB_ROOT || kind == HUB_KIND_DPHUB_NODE;
    // For a DPHub kind the 0 means "not read here", not success; the body then starts right behind
    // the code.
    head->result = dphub ? 0 : rest.get_u8();
    if (!all.ok() || !rest.ok()) return -1;
    *body = rest;
    return SUCCESS;
}

// ---- the field reader ----

HubFieldReader::HubFieldReader(const u8* data, u32 length)
    : at_(reinterpret_cast<char*>(const_cast<u8*>(data))),
      remaining_(static_cast<i32>(length)),
      ok_(data != nullptr && length <= 0x7FFFFFFFu) {}

u8 HubFieldReader::get_u8() {
    const u8* at = get_bytes(1);
    return at != nullptr ? at[0] : 0;
}

u16 HubFieldReader::get_u16() {
    i16 value = 0;
    if (ok_ && yb_get_int16_from_lt(&at_, &remaining_, &value) != SUCCESS) ok_ = false;
    return ok_ ? static_cast<u16>(value) : 0;
}

// The helper yields a signed value, so a length read as -1 becomes 4294967295 and get_bytes
// refuses it as more than is left.
u32 HubFieldReader::get_u32() {
    i32 value = 0;
    if (ok_ && yb_get_int32_from_lt(&at_, &remaining_, &value) != SUCCESS) ok_ = false;
    return ok_ ? static_cast<u32>(value) : 0;
}

u64 HubFieldReader::get_u64() {
    i64 value = 0;
    if (ok_ && yb_get_int64_from_lt(&at_, &remaining_, &value) != SUCCESS) ok_ = false;
    return ok_ ? static_cast<u64>(value) : 0;
}

u32 HubFieldReader::get_address() {
    u32 address = 0;
    if (ok_ && yb_get_bytes(&at_, &remaining_, &address, sizeof(address)) != SUCCESS) ok_ = false;
    return ok_ ? address : 0;
}

// With 8 bytes left, asking for 9 fails the reader, and a later request for 2 fails as well. For n
// = 0 a good reader returns its non-null position, so null always means failure.
const u8* HubFieldReader::get_bytes(u32 n) {
    if (!ok_ || n > static_cast<u32>(remaining_)) {
        ok_ = false;
        return nullptr;
    }
    const u8* start = reinterpret_cast<const u8*>(at_);
    at_ += n;
    remaining_ -= static_cast<i32>(n);
    return start;
}

const u8* HubFieldReader::get_text(u32 max, u32* length) {
    const u32 n = get_u32();
    if (n > max) ok_ = false;
    const u8* text = get_bytes(n);
    if (length != nullptr) *length = ok_ ? n : 0;
    return text;
}

// Length 20 yields the id, and 0 yields null with ok() still true unless the id is required.
// Length 7 passes get_text but fails here; 21 already fails there.
const u8* HubFieldReader::get_id(bool required) {
    u32 n = 0;
    const u8* id = get_text(HUB_ID_SIZE, &n);
    if (!ok_) return nullptr;
    if (n == HUB_ID_SIZE) return id;
    if (n != 0 || required) ok_ = false;
    return nullptr;
}

// This reader moves past the whole record however much of it the caller reads. An empty record
// gives a good reader at its end, a failed one a reader whose ok() is false.
HubFieldReader HubFieldReader::get_record() {
    const u32 n = get_u32();
    const u8* start = get_bytes(n);
    if (start == nullptr) return HubFieldReader();
    return HubFieldReader(start, n);
}
