// The eMule tracker hub's request 161 and answer 162, and the eMule module's table they use.
#include "engine/hub/emule_tracker_command.h"

#include <string.h>

#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/random.h"
#include "platform/version.h"

namespace {

// Builds the tracker query from the box's identity and the eMule module's handlers, and turns the
// peers of an answer into sources for the requester. emule_tracker_fill_query collects the values
// and emule_build_query_emule_tracker_cmd writes them under a new sequence, which the answer has
// to repeat. handle_emule_tracker_res_resp has the packet's frame checked first and then passes on
// the peers one by one. g_handlers links to the eMule module and must be registered before a query
// can be filled.
constexpr u32 kIdLength = EMULE_TRACKER_HASH_SIZE;
constexpr u32 kPeerResultValue = 600;
constexpr u8 kCapNated = 0x01;
constexpr u8 kCapSameNat = 0x04;

RES_QUERY_EMULE_HANDLERS g_handlers = {};
u32 g_seq = 0;

void call(HUB_COMMAND* cmd, i32 result, u8 hub_result, u32 value, u32 cookie) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    reinterpret_cast<TRACKER_RESULT_CALLBACK>(cmd->callback)(cmd->requester, result, hub_result, value, cookie);
}

u32 random_low_id() {
    u32 value = 0;
    yb_random_bytes(&value, sizeof value);
    return value % EMULE_TRACKER_LOW_ID_LIMIT;
}

// A peer behind NAT is reached only by its own call back: it gets a low id nobody else holds.
u32 client_id_of(u32 address, u8 capability) {
    // With neither bit set, the peer's address itself serves as its client id.
    if ((capability & (kCapNated | kCapSameNat)) == 0) return address;
    u32 id = random_low_id();
    const u32 own = g_handlers.local_client_id != nullptr ? g_handlers.local_client_id() : 0;
    // The mask keeps the sum within 24 bits: 0x800000 + 0x900000 = 0x1100000 becomes 0x100000.
    if (id == own) id = (id + random_low_id()) & 0xFFFFFF;
    return id;
}

}  // namespace

// The table is copied, so the caller's may go afterwards. Null clears it: queries can then no
// longer be filled, and peers in answers are dropped.
int res_query_register_emule_handlers(const RES_QUERY_EMULE_HANDLERS* handlers) {
    g_handlers = handlers != nullptr ? *handlers : RES_QUERY_EMULE_HANDLERS{};
    return SUCCESS;
}

u8 build_emule_tracker_peer_capability(void) { return is_nated(get_peer_capability()) ? 1 : 0; }

// Bit 0 stays, bit 1 moves to bit 2 and the rest is dropped, so 0x03 becomes 0x05. client_id_of
// tests the bits in this local form.
u8 emule_tracker_peer_capability_2_local_peer_capability(u8 capability) {
    return static_cast<u8>((capability & 0x01) | ((capability & 0x02) << 1));
}

int emule_tracker_fill_query(u32 cookie, const u8* file_hash, u32 value1, u32 value2, EMULE_TRACKER_QUERY* out) {
    if (file_hash == nullptr || out == nullptr || g_handlers.local_identity == nullptr) return -1;
    memset(out, 0, sizeof *out);
    out->cookie = cookie;
    memcpy(out->file_hash, file_hash, kIdLength);
    u16 port = 0;
    // The handler writes the user hash straight into *out, so after an error *out is partly filled
    // and must not be sent.
    int ret = g_handlers.local_identity(out->user_hash, &port);
    if (ret != SUCCESS) return ret;
    out->tcp_port = port;
    HUB_IDENTITY identity;
    hub_get_identity(&identity);
    memcpy(out->peer_id, identity.peer_id, kIdLength);
    out->address = identity.address;
    out->capability = build_emule_tracker_peer_capability();
    out->product_id = get_product_id();
    out->value1 = value1;
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
    out->value2 = static_cast<u16>(value2);
    return SUCCESS;
}

int emule_build_query_emule_tracker_cmd(const EMULE_TRACKER_QUERY* q, HUB_REQUEST* out, u32* seq) {
    if (q == nullptr || out == nullptr || seq == nullptr) return ERR_INVALID_ARGUMENT;
    auto fields = [&](HubFieldWriter& w) {
        w.put_u8(EMULE_TRACKER_CMD_QUERY);
        w.put_u32(q->cookie);
        w.put_text(q->file_hash, kIdLength);
        w.put_text(q->user_hash, kIdLength);
        w.put_text(q->peer_id, kIdLength);
        w.put_u8(q->capability);
        w.put_address(q->address);
        w.put_u16(q->tcp_port);
        w.put_u32(0);
        w.put_u32(q->product_id);
        w.put_u32(q->value1);
        w.put_u16(q->value2);
    };
    *seq = g_seq++;
    return hub_build_request(HUB_KIND_EMULE_TRACKER, HUB_VERSION_EMULE_TRACKER, *seq, fields, out);
}

int emule_extract_query_emule_tracker_resp_cmd(const u8* packet, u32 length, EMULE_TRACKER_SUMMARY* out) {
    if (packet == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    HubFieldReader r(packet, length);
    r.get_u32();  // version
    out->seq = r.get_u32();
    r.get_u32();  // body length
    out->code = r.get_u8();
    out->result = r.get_u8();
    out->cookie = r.get_u32();
    r.get_u32();
    const u32 hash_length = r.get_u32();
    if (!r.ok()) return -1;
    // The hash may be left out or have its full length; another length gets its own error code.
    if (hash_length != 0 && hash_length != kIdLength) return EMULE_TRACKER_ERR_BAD_HASH;
    r.skip(hash_length);
    r.skip(4 + 2);
    out->peer_count = r.get_u32();
    if (!r.ok()) return -1;
    // In 64 bits: a count near 2^32 must not wrap into a small size.
    const u64 size = static_cast<u64>(out->peer_count) * EMULE_TRACKER_RECORD_SIZE;
    // This also bounds the handler's loop, since peer_count can then be no larger than the bytes
    // present allow.
    if (size > r.left()) return -1;
    out->records_size = static_cast<u32>(size);
    out->records = r.get_bytes(out->records_size);
    return SUCCESS;
}

int handle_emule_tracker_res_resp(HUB_COMMAND* cmd, const u8* packet, u32 length) {
    if (cmd == nullptr || cmd->requester == nullptr) return SUCCESS;
    EMULE_TRACKER_SUMMARY summary;
    // The code and sequence tests keep an answer to another command from being credited to this
    // requester.
    if (emule_extract_query_emule_tracker_resp_cmd(packet, length, &summary) != SUCCESS ||
        summary.code != EMULE_TRACKER_ANSWER_QUERY || summary.seq != cmd->seq) {
        call(cmd, -1, 0, 0, 0);
        return SUCCESS;
    }
    HubFieldReader records(summary.records, summary.records_size);
    for (u32 i = 0; i < summary.peer_count; ++i) {
        u32 n1 = 0;
        u32 n2 = 0;
        records.get_text(kIdLength, &n1);
        records.get_text(kIdLength, &n2);
        const u32 address = records.get_address();
        const u16 port = records.get_u16();
        const u8 capability = emule_tracker_peer_capability_2_local_peer_capability(records.get_u8());
        // Peers handed over before a bad record stay with the requester, although the callback
        // then reports -1.
        if (!records.ok() || n1 != kIdLength || n2 != kIdLength) {
            call(cmd, -1, 0, 0, 0);
            return SUCCESS;
        }
        if (g_handlers.add_emule_resource != nullptr)
            g_handlers.add_emule_resource(cmd->requester, client_id_of(address, capability), port);
    }
    // An answer without peers arrives here too and counts as a success.
    call(cmd, 0, summary.result, kPeerResultValue, summary.cookie);
    return SUCCESS;
}
