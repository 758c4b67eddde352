// Peer-source commands: request bodies 59, 22 and 4001 and the readers of 60, 236 and 4002. Every
// reader checks the whole answer before it hands a peer on. Engine thread only.

#include "engine/hub/peer_command.h"

#include <string.h>

#include "engine/hub/hub_errors.h"
#include "engine/hub/res_query.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

// Builds the bodies of three hub queries and turns their answers into peers and one closing
// callback. Each builder takes this peer's identity and a sequence number, then lays down its
// fields in wire order through a lambda given to hub_build_request. The two peer readers go over
// the records twice: the first pass only checks them, and the second, from a copy of the reader
// kept at the first record, hands them to add_peer. A malformed answer therefore gives its failure
// callback with no peer before it. The two port getters are the only state kept between calls.
constexpr u64 kNoFileSize = ~static_cast<u64>(0);

// The peer transport layer's bound ports while it runs; the settings otherwise.
RES_QUERY_PTL_PORT_GETTER g_ptl_tcp_port = nullptr;
RES_QUERY_PTL_PORT_GETTER g_ptl_udp_port = nullptr;

// A bound port of 0 counts as not bound, so a null getter and one that has no port yet both fall
// through to the setting. `configured` starts as the fallback: a lookup that leaves it untouched
// yields the default, such as 1080 for TCP.
u16 ptl_port(RES_QUERY_PTL_PORT_GETTER bound, const char* setting, int fallback) {
    const u16 port = bound != nullptr ? bound() : 0;
    if (port != 0) return port;
    int configured = fallback;
    settings_get_int_item(setting, &configured);
    return static_cast<u16>(configured);
}

void put_id(HubFieldWriter& w, const u8* id);

// One peer, read from either record form. The zero defaults matter for the peer-hub form, which
// may stop after the TCP port: whatever the record does not reach is handed on as 0.
struct PeerRecord {
    char peer_id[HUB_PEER_ID_SIZE] = {};
    u32 address = 0;
    u16 tcp_port = 0;
    u16 udp_port = 0;
    u8 level = 0;
    u8 priority = 0;
    u32 capability = 0;
};
bool read_peer_record(HubFieldReader record, PeerRecord* out);
bool read_peer_id(HubFieldReader& record, char* out);
bool read_tracker_record(HubFieldReader& body, PeerRecord* out);
u32 read_peer_records(HubFieldReader& body, u32 count, bool* ok);
void add_peer(HUB_COMMAND* cmd, const PeerRecord& peer, const u8* gcid, u64 file_size, u8 from);
u8 from_of(u32 kind);

void call_peer(HUB_COMMAND* cmd, i32 result, u8 hub_result, u32 value);
void call_tracker(HUB_COMMAND* cmd, i32 result, u8 hub_result, u32 value, u32 cookie);

}  // namespace

// ---- requests ----

int build_query_peer_res_cmd(u32 kind, const u8* cid, const u8* gcid, u64 file_size, u8 wanted, u8 query_type,
                             HUB_REQUEST* out, u32* seq) {
    if (out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_PEER_QUERY);
    // The lambda refers to this function's locals, so it must not outlive the call. The order of
    // the puts is the wire format: moving one shifts everything behind it. The sequence number is
    // taken before the build, so a failed build still uses one up.
    auto fields = [&](HubFieldWriter& w) {
        w.put_u8(static_cast<u8>(PEER_CMD_QUERY_PEER));
        w.put_text(me.peer_id, PEER_ID_LEN);
        put_id(w, cid);
        w.put_u64(file_size);
        put_id(w, gcid);
        w.put_u32(me.capability);
        w.put_address(me.address);
        w.put_u32(0);
        w.put_u8(wanted);
        w.put_u8(query_type);
        w.put_u32(0);
        w.put_u32(0);
        w.put_u32(PEER_P2P_CAPABILITY);
        w.put_zeros(4 + 2);
        w.put_u8(1);
        w.put_text(me.partner_id);
        w.put_u32(get_product_flag());
    };
    return hub_build_request(kind, HUB_VERSION_ONE_BYTE, *seq, fields, out);
}

int build_query_tracker_res_cmd(u32 cookie, const u8* gcid, u64 file_size, u8 wanted, u32 address, u16 value,
                                HUB_REQUEST* out, u32* seq) {
    // Unlike query 59, a null gcid is refused here, and before a sequence number is taken.
    if (gcid == nullptr || out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    u16 tcp_port = 0;
    u16 udp_port = 0;
    // Asked anew for every request, so the body names the ports in use when it is built.
    res_query_get_ptl_ports(&tcp_port, &udp_port);
    *seq = hub_next_seq(HUB_SEQ_TRACKER_HUB);
    auto fields = [&](HubFieldWriter& w) {
        w.put_u8(static_cast<u8>(PEER_CMD_QUERY_TRACKER));
        w.put_u32(cookie);
        w.put_u8(1);
        w.put_text(gcid, HUB_ID_SIZE);
        w.put_u64(file_size);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_address(me.address);
        w.put_u16(tcp_port);
        w.put_u8(wanted);
        w.put_u32(0);
        w.put_u8(0);
        w.put_u64(0);
        w.put_u32(me.capability);
        w.put_u32(0);
        // These two come from the caller and are not this peer's own address and TCP port, which
        // were written further up.
        w.put_address(address);
        w.put_u16(value);
        w.put_u32(PEER_P2P_CAPABILITY);
        w.put_u16(udp_port);
        w.put_u8(1);
        w.put_text(me.partner_id);
        w.put_u32(get_product_flag());
    };
    return hub_build_request(HUB_KIND_TRACKER, HUB_VERSION_ONE_BYTE, *seq, fields, out);
}

int build_query_bt_info_cmd(const u8* info_hash, u32 value1, i32 flag, u32 value2, HUB_REQUEST* out, u32* seq) {
    if (info_hash == nullptr || out == nullptr || seq == nullptr) return -1;
    HUB_IDENTITY me;
    hub_get_identity(&me);
    *seq = hub_next_seq(HUB_SEQ_BT_HUB);
    // With a 4-byte length before each text the body adds up to 8 + (4 + 16) + (4 + 20) + 4 + 4 +
    // 1 = 61 bytes.
    auto fields = [&](HubFieldWriter& w) {
        w.put_u32(0);
        w.put_u16(0);
        w.put_u16(PEER_CMD_QUERY_BT_INFO);
        w.put_text(me.peer_id, PEER_ID_LEN);
        w.put_text(info_hash, HUB_ID_SIZE);
        w.put_u32(value1);
        // value2 goes out before the flag, although the parameters come in the order value1, flag,
        // value2.
        w.put_u32(value2);
        w.put_u8(flag != 0 ? 1 : 0);
    };
    return hub_build_request(HUB_KIND_BT_HUB, HUB_VERSION_SHUB, *seq, fields, out);
}

int res_query_get_ptl_ports(u16* tcp_port, u16* udp_port) {
    if (tcp_port != nullptr) *tcp_port = ptl_port(g_ptl_tcp_port, "ptl_setting.tcp_port", PTL_DEFAULT_TCP_PORT);
    if (udp_port != nullptr) *udp_port = ptl_port(g_ptl_udp_port, "ptl_setting.udp_port", PTL_DEFAULT_UDP_PORT);
    return SUCCESS;
}

void res_query_set_ptl_port_getters(RES_QUERY_PTL_PORT_GETTER tcp_port, RES_QUERY_PTL_PORT_GETTER udp_port) {
    g_ptl_tcp_port = tcp_port;
    g_ptl_udp_port = udp_port;
}

// ---- answers ----

int handle_peer_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    bool ok = head->seq == cmd->seq;
    // The callback's first number tells whether the answer could be read, the second what the hub
    // said. A bare result 5 is reported as (0, 5, 600); the same result with bytes behind it as
    // (-1, 0, 0).
    if (ok && head->result != 0) {
        // Peers come only with result 0; anything after another result is out of place.
        if (body.at_end())
            call_peer(cmd, 0, head->result, PEER_RESULT_VALUE);
        else
            call_peer(cmd, -1, 0, 0);
        return SUCCESS;
    }
    const u8* gcid = nullptr;
    u64 file_size = 0;
    u32 taken = 0;
    HubFieldReader peers;
    if (ok) {
        body.get_id(false);
        file_size = body.get_u64();
        gcid = body.get_id(true);
        body.skip(1);
        const u32 count = body.get_u32();
        // The copy stays at the first record while `body` moves on through the checking pass and
        // the tail.
        peers = body;
        taken = read_peer_records(body, count, &ok);
        ok = ok && body.ok();
    }
    if (!ok) {
        call_peer(cmd, -1, 0, 0);
        return SUCCESS;
    }
    const u8 from = from_of(device->kind);
    // `taken`, not the announced count, bounds this pass: the records counted there have all been
    // read successfully once, so the return value needs no second look.
    for (u32 i = 0; i < taken; ++i) {
        PeerRecord peer;
        read_peer_record(peers.get_record(), &peer);
        add_peer(cmd, peer, gcid, file_size, from);
    }
    call_peer(cmd, 0, head->result, PEER_RESULT_VALUE);
    return SUCCESS;
}

int handle_tracker_res_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    bool ok = head->seq == cmd->seq;
    u32 count = 0;
    u32 cookie = 0;
    HubFieldReader peers;
    if (ok) {
        count = body.get_u32();
        peers = body;
        // The announced count may be larger than the body. The loop ends at the first record that
        // cannot be read, so a count of a million over 68 bytes of records stops at the third.
        for (u32 i = 0; i < count && ok; ++i) {
            PeerRecord peer;
            ok = read_tracker_record(body, &peer);
        }
        // The tail is ten bytes: four skipped, the cookie for the next query 22, two skipped. It
        // is checked before any peer is handed on.
        body.skip(4);
        cookie = body.get_u32();
        body.skip(2);
        ok = ok && body.ok();
    }
    if (!ok) {
        call_tracker(cmd, -1, 0, 0, 0);
        return SUCCESS;
    }
    for (u32 i = 0; i < count; ++i) {
        PeerRecord peer;
        read_tracker_record(peers, &peer);
        // This answer names no file, so the sink gets a null gcid and the all-ones size, which
        // cannot be mistaken for an empty file's 0.
        add_peer(cmd, peer, nullptr, kNoFileSize, P2P_FROM_TRACKER);
    }
    call_tracker(cmd, 0, head->result, PEER_RESULT_VALUE, cookie);
    return SUCCESS;
}

int handle_bt_info_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return SUCCESS;
    auto callback = reinterpret_cast<BT_HUB_RESULT_CALLBACK>(cmd->callback);
    bool ok = head->seq == cmd->seq;
    u32 known = 0;
    u64 file_size = 0;
    const u8* cid = nullptr;
    const u8* gcid = nullptr;
    u32 block_size = 0;
    u32 gcid_part = 0;
    u32 control = 0;
    u32 bcid_length = 0;
    const u8* bcids = nullptr;
    // With result 0 the body is not looked at, and with `known` 0 nothing after it is; the zero
    // and null defaults above then go to the callback as they are.
    if (ok && head->result != 0) {
        known = body.get_u32();
        if (known != 0) {
            file_size = body.get_u64();
            cid = body.get_id(true);
            gcid = body.get_id(false);
            // The wire order is block size, gcid part, control value; the callback takes the gcid
            // part earlier and the block size after the BCIDs. Keep both orders when adding a
            // field.
            block_size = body.get_u32();
            gcid_part = body.get_u32();
            control = body.get_u32();
            bcid_length = body.get_u32();
            bcids = body.get_bytes(bcid_length);
            // A zero length gives a null pointer whatever the reader returned, so pointer and
            // length agree for the callback.
            if (bcid_length == 0) bcids = nullptr;
        }
        ok = body.ok();
    }
    if (!ok) {
        callback(cmd->requester, RES_QUERY_ERR_TOO_LONG, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        return SUCCESS;
    }
    callback(cmd->requester, 0, head->result, known, file_size, cid, gcid, gcid_part, bcids, bcid_length, block_size,
             control);
    return SUCCESS;
}

namespace {

void put_id(HubFieldWriter& w, const u8* id) {
    static const u8 kZeroId[HUB_ID_SIZE] = {};
    w.put_text(id != nullptr ? id : kZeroId, HUB_ID_SIZE);
}

// A peer id is 16 characters; one with a zero byte in it is shorter than its length says.
bool read_peer_id(HubFieldReader& record, char* out) {
    u32 length = 0;
    const u8* id = record.get_text(PEER_ID_LEN, &length);
    // The order of the tests matters: memchr scans 16 bytes, which are known to be there only
    // after the reader's state and the length have passed.
    if (!record.ok() || length != PEER_ID_LEN || memchr(id, 0, PEER_ID_LEN) != nullptr) return false;
    yb_memcpy(out, id, PEER_ID_LEN);
    out[PEER_ID_LEN] = '\0';
    return true;
}

// A peer-hub record: peer id, a skipped text, address and TCP port, then either one capability
// byte or UDP port, level, priority and a u32 capability, as far as the record goes.
bool read_peer_record(HubFieldReader record, PeerRecord* out) {
    // The reader is taken by value, so reading here does not move the caller's. Once the TCP port
    // has been read the record is valid, however little follows.
    if (!read_peer_id(record, out->peer_id)) return false;
    record.get_text(0xFFFFFFFFu, nullptr);
    out->address = record.get_address();
    out->tcp_port = record.get_u16();
    if (!record.ok()) return false;
    // A single byte left can only be the short form. This has to be tested before the optional
    // fields, where that byte would be taken for the level.
    if (record.left() == 1) {
        out->capability = record.get_u8();
        return true;
    }
    // Each field is read only if it fits whole. With 8 bytes left all four are filled; with 7,
    // three remain after the priority and the capability stays 0.
    if (record.left() >= 2) out->udp_port = record.get_u16();
    if (record.left() >= 1) out->level = record.get_u8();
    if (record.left() >= 1) out->priority = record.get_u8();
    if (record.left() >= 4) out->capability = record.get_u32();
    return true;
}

// The records of a peer answer, then its tail. Records are read while the bytes left cover the
// next record; one that runs past the end ends them, and the tail is then not looked for. The
// number of records to hand on; *ok false for a malformed record or a missing tail.
u32 read_peer_records(HubFieldReader& body, u32 count, bool* ok) {
    u32 taken = 0;
    for (; taken < count; ++taken) {
        // The length is looked at through a copy, so a record cut short leaves `body` unmoved and
        // without an error. If the third of three records claims 40 bytes and 30 are left, the
        // result is 2 and *ok keeps its value.
        HubFieldReader probe = body;
        const u32 length = probe.get_u32();
        if (!probe.ok() || length > probe.left()) return taken;
        PeerRecord peer;
        if (!read_peer_record(body.get_record(), &peer)) {
            *ok = false;
            return 0;
        }
    }
    // Reached only when all `count` records were read.
    body.skip(4 + 2);
    *ok = *ok && body.ok();
    return taken;
}

// A tracker-hub record: exactly 34 bytes.
bool read_tracker_record(HubFieldReader& body, PeerRecord* out) {
    // The parts are the id's 4-byte length and 16 characters, address 4, two ports 4, level and
    // priority 2, capability 4: 34 in all. The inner reader ends with the record, so a wrong id
    // length cannot reach into the next one.
    const u8* bytes = body.get_bytes(PEER_TRACKER_RECORD_SIZE);
    if (bytes == nullptr) return false;
    HubFieldReader record(bytes, PEER_TRACKER_RECORD_SIZE);
    if (!read_peer_id(record, out->peer_id)) return false;
    out->address = record.get_address();
    out->tcp_port = record.get_u16();
    out->udp_port = record.get_u16();
    out->level = record.get_u8();
    out->priority = record.get_u8();
    out->capability = record.get_u32();
    return record.ok();
}

void add_peer(HUB_COMMAND* cmd, const PeerRecord& peer, const u8* gcid, u64 file_size, u8 from) {
    RES_QUERY_ADD_PEER_RESOURCE sink = res_query_get_result_handlers()->add_peer_resource;
    // Tested for each peer, so if the sink clears the requester the remaining peers are dropped,
    // and call_peer or call_tracker then stays silent too.
    if (sink == nullptr || cmd->requester == nullptr) return;
    sink(cmd->requester, peer.peer_id, gcid, file_size, peer.capability, peer.address, peer.tcp_port, peer.udp_port,
         peer.level, from, peer.priority);
}

// Any kind other than these two counts as the peer hub.
u8 from_of(u32 kind) {
    if (kind == HUB_KIND_PARTNER_CDN) return P2P_FROM_PARTNER_CDN;
    if (kind == HUB_KIND_VIP_HUB) return P2P_FROM_VIP_HUB;
    return P2P_FROM_PHUB;
}

void call_peer(HUB_COMMAND* cmd, i32 result, u8 hub_result, u32 value) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    // The command keeps its callback under a general type. The query must have been queued with a
    // callback of exactly the type cast to here.
    reinterpret_cast<PEER_RESULT_CALLBACK>(cmd->callback)(cmd->requester, result, hub_result, value);
}

void call_tracker(HUB_COMMAND* cmd, i32 result, u8 hub_result, u32 value, u32 cookie) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    reinterpret_cast<TRACKER_RESULT_CALLBACK>(cmd->callback)(cmd->requester, result, hub_result, value, cookie);
}

}  // namespace
