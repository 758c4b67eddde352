// KAD packets: wire forms, transaction keys, the builders of what the node sends, and the KAD
// protocol entry. Engine thread only.

#include "engine/dht/kad_packet.h"

#include <string.h>

#include "engine/dht/dk_errors.h"
#include "engine/dht/find_node.h"
#include "engine/dht/find_source.h"
#include "engine/dht/kad_emule_interface.h"
#include "engine/dht/kad_recv.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/bytebuffer.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"

namespace {

// The two tags of the own KAD2 details, both u32 of value 0 (type 3, u16 name length 1, name).
const u8 kOwnDetailsTagNames[] = {0xF4, 0xF5};
enum { kTagTypeU32 = 3 };

// A packet being built in its area.
class PacketArea {
public:
    // The two head bytes always fit the 1024-byte area, so their results are not checked; 1022
    // bytes stay for the body. cursor_ points into the object's own area_, so a PacketArea must
    // not be copied: the copy's cursor would still point into the first object.
    explicit PacketArea(u8 opcode) {
        cursor_ = area_;
        remaining_ = KAD_PACKET_AREA;
        yb_set_int8(&cursor_, &remaining_, static_cast<char>(KAD_PROTOCOL_PLAIN));
        yb_set_int8(&cursor_, &remaining_, static_cast<char>(opcode));
    }
    char** cursor() { return &cursor_; }
    i32* remaining() { return &remaining_; }
    // The datagram of the bytes written so far.
    int finish(u8** out, u32* out_length) const {
        const u32 length = static_cast<u32>(cursor_ - area_);
        void* block = nullptr;
        // The block has exactly the written length, and *out and *out_length are set only after
        // the allocation succeeded, so a failing builder leaves them as they were.
        int ret = yb_malloc(length, &block);
        if (ret != SUCCESS) return yb_pass_up(ret);
        memcpy(block, area_, length);
        *out = static_cast<u8*>(block);
        *out_length = length;
        return SUCCESS;
    }

private:
    char area_[KAD_PACKET_AREA];
    char* cursor_;
    i32 remaining_;
};

// Hands out a pointer into the routing table's local id, not a copy, so nobody frees it. The
// length check comes first because the callers read a full 16 bytes from it.
const u8* own_id() {
    const ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
    if (table == nullptr || k_distance_length(rt_get_local_id(table)) != KAD_ID_SIZE) return nullptr;
    return rt_get_local_id(table)->bits;
}

// Type 1 gives 11, type 8 gives 2 and type 5 gives 4. All three lie within the low five bits that
// on_node_request takes from this byte.
u8 count_code(u8 search_type) {
    if (search_type <= 1) return 11;
    if (search_type <= 3 || search_type == 8) return 2;
    return 4;
}

u16 own_udp_port() {
    const DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
    return sh != nullptr ? sh_get_bound_port(sh) : 0;
}

}  // namespace

// ---- wire forms ----

void kad_id_swap(const u8* in, u8* out) {
    // For group 4, out[4] takes in[7] and out[7] takes in[4]. Run in place, out[0] would overwrite
    // in[0] before out[3] is filled from it, which is why both directions go through a separate
    // wire buffer.
    for (u32 group = 0; group < KAD_ID_SIZE; group += 4)
        for (u32 i = 0; i < 4; ++i) out[group + i] = in[group + 3 - i];
}

int kad_read_id(char** cursor, i32* remaining, u8* out) {
    u8 wire[KAD_ID_SIZE];
    int ret = yb_get_bytes(cursor, remaining, wire, KAD_ID_SIZE);
    if (ret != SUCCESS) return ret;
    kad_id_swap(wire, out);
    return SUCCESS;
}

int kad_write_id(char** cursor, i32* remaining, const u8* id) {
    u8 wire[KAD_ID_SIZE];
    kad_id_swap(id, wire);
    return yb_set_bytes(cursor, remaining, wire, KAD_ID_SIZE);
}

int kad_read_contact(char** cursor, i32* remaining, KAD_CONTACT* out) {
    // Whole or nothing: the cursor moves only over a complete contact.
    if (*remaining < KAD_CONTACT_SIZE) return ERR_BUFFER_TOO_SMALL;
    i32 ip = 0;
    i16 udp = 0;
    i16 tcp = 0;
    char version = 0;
    // The results of these reads can be ignored: 16 + 4 + 2 + 2 + 1 is the 25 bytes checked above.
    // A new field needs KAD_CONTACT_SIZE changed along with it.
    kad_read_id(cursor, remaining, out->id);
    yb_get_int32_from_lt(cursor, remaining, &ip);
    yb_get_int16_from_lt(cursor, remaining, &udp);
    yb_get_int16_from_lt(cursor, remaining, &tcp);
    yb_get_int8(cursor, remaining, &version);
    out->ip = yb_htonl(static_cast<u32>(ip));
    // The reader yields signed values: port 50000 comes out as -15536, and the cast to u16
    // restores it.
    out->udp_port = static_cast<u16>(udp);
    out->tcp_port = static_cast<u16>(tcp);
    out->version = static_cast<u8>(version);
    return SUCCESS;
}

int kad_write_contact(char** cursor, i32* remaining, const KAD_CONTACT* contact) {
    // Checked for the whole contact first, so a full area never ends in half a contact, and the
    // last write's result can stand for all of them.
    if (*remaining < KAD_CONTACT_SIZE) return ERR_BUFFER_TOO_SMALL;
    kad_write_id(cursor, remaining, contact->id);
    yb_set_int32_to_lt(cursor, remaining, static_cast<i32>(yb_ntohl(contact->ip)));
    yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(contact->udp_port));
    yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(contact->tcp_port));
    return yb_set_int8(cursor, remaining, static_cast<char>(contact->version));
}

void kad_contact_list_get(const KAD_CONTACT_LIST* list, u32 index, KAD_CONTACT* out) {
    // Contact 2 starts at byte 50. The const_cast only suits the cursor type, as the bytes are
    // just read. The index is not checked here and no error is returned, so the caller must have
    // made sure that count * 25 bytes are present.
    char* cursor = const_cast<char*>(reinterpret_cast<const char*>(list->bytes)) + index * KAD_CONTACT_SIZE;
    i32 remaining = KAD_CONTACT_SIZE;
    kad_read_contact(&cursor, &remaining, out);
}

// The key depends on the target alone, so queries for one target share it whichever node they go
// to. on_node_answer computes it again from the target in the answer, so both sides must keep the
// same seeds and the same memory form.
u32 kad_node_query_key(const u8* target) {
    return dk_calc_key(KAD_NODE_KEY_SEED, KAD_NODE_KEY_SEED, target, KAD_ID_SIZE);
}

u32 kad_source_query_key(const u8* target) {
    return dk_calc_key(KAD_SOURCE_KEY_SEED, KAD_SOURCE_KEY_SEED, target, KAD_ID_SIZE);
}

int kad_write_own_details(char** cursor, i32* remaining, int kad2) {
    const u8* id = own_id();
    if (id == nullptr) return DK_ERR_BAD_ARGUMENT;
    const u16 tcp_port = kad_local_tcp_port();
    if (kad2 == 0) {
        KAD_CONTACT own = {};
        memcpy(own.id, id, KAD_ID_SIZE);
        own.ip = yb_get_local_ip();
        own.udp_port = own_udp_port();
        own.tcp_port = tcp_port;
        // Version 0 is below KAD_VERSION_KAD2, so a receiver that goes by this field as
        // kad_build_ping_cmd does will answer in KAD1.
        own.version = 0;
        return kad_write_contact(cursor, remaining, &own);
    }
    int ret = kad_write_id(cursor, remaining, id);
    if (ret == SUCCESS) ret = yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(tcp_port));
    if (ret == SUCCESS) ret = yb_set_int8(cursor, remaining, KAD_OWN_VERSION);
    // The tag count, 2, is the array's size in bytes, which holds only while its elements are u8.
    // Each tag takes 1 + 2 + 1 + 4 = 8 bytes, so the KAD2 details come to 16 + 2 + 1 + 1 + 16 =
    // 36.
    if (ret == SUCCESS) ret = yb_set_int8(cursor, remaining, sizeof(kOwnDetailsTagNames));
    for (u8 name : kOwnDetailsTagNames) {
        if (ret == SUCCESS) ret = yb_set_int8(cursor, remaining, kTagTypeU32);
        if (ret == SUCCESS) ret = yb_set_int16_to_lt(cursor, remaining, 1);
        if (ret == SUCCESS) ret = yb_set_int8(cursor, remaining, static_cast<char>(name));
        if (ret == SUCCESS) ret = yb_set_int32_to_lt(cursor, remaining, 0);
    }
    return ret;
}

// ---- builders ----

int kad_build_ping_cmd(const NODE_INFO* candidate, u8** out, u32* out_length) {
    if (candidate == nullptr || out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    const bool kad2 = reinterpret_cast<const KAD_NODE_INFO*>(candidate)->version >= KAD_VERSION_KAD2;
    if (rt_is_ready(DK_INSTANCE_KAD) == 0) {
        // Two bytes with no body: this is the one ping that goes out without an own id, since the
        // other three write the own details.
        if (kad2) return PacketArea(KAD2_OP_BOOTSTRAP_REQ).finish(out, out_length);
        PacketArea packet(KAD_OP_BOOTSTRAP_REQ);
        int ret = kad_write_own_details(packet.cursor(), packet.remaining(), 0);
        return ret == SUCCESS ? packet.finish(out, out_length) : ret;
    }
    PacketArea packet(kad2 ? KAD2_OP_HELLO_REQ : KAD_OP_HELLO_REQ);
    int ret = kad_write_own_details(packet.cursor(), packet.remaining(), kad2 ? 1 : 0);
    return ret == SUCCESS ? packet.finish(out, out_length) : ret;
}

int kad_build_find_node_cmd(const NODE_INFO* candidate, const K_DISTANCE* target, u8 search_type, u8** out,
                            u32* out_length, u32* out_key) {
    if (candidate == nullptr || target == nullptr || out == nullptr || out_length == nullptr || out_key == nullptr)
        return ERR_INVALID_ARGUMENT;
    const auto* kad = reinterpret_cast<const KAD_NODE_INFO*>(candidate);
    // The candidate's id is written as the receiver id, and a node that checks it as
    // on_node_request does drops a query carrying another one.
    if (kad->id == nullptr) return DK_ERR_BAD_ID_LENGTH;
    if (search_type > KAD_MAX_SEARCH_TYPE) return DK_ERR_BAD_ARGUMENT;
    // kad_write_id takes 16 bytes from target->bits without knowing their length, so the length
    // has to be settled first.
    if (k_distance_length(target) != KAD_ID_SIZE) return ERR_INVALID_ARGUMENT;
    PacketArea packet(kad->version >= KAD_VERSION_KAD2 ? KAD2_OP_NODE_REQ : KAD_OP_NODE_REQ);
    int ret = yb_set_int8(packet.cursor(), packet.remaining(), static_cast<char>(count_code(search_type)));
    if (ret == SUCCESS) ret = kad_write_id(packet.cursor(), packet.remaining(), target->bits);
    if (ret == SUCCESS) ret = kad_write_id(packet.cursor(), packet.remaining(), kad->id);
    if (ret == SUCCESS) ret = packet.finish(out, out_length);
    // Set only once the datagram exists. The packet is 2 + 1 + 16 + 16 = 35 bytes in either
    // version.
    if (ret == SUCCESS) *out_key = kad_node_query_key(target->bits);
    return ret;
}

int kad_build_find_source_cmd(u32, u16, u8 version, const u8* target, u64 file_size, u8** out, u32* out_length,
                              u32* out_key) {
    if (target == nullptr || out == nullptr || out_length == nullptr || out_key == nullptr)
        return ERR_INVALID_ARGUMENT;
    const bool kad2 = version >= KAD_VERSION_KAD2;
    PacketArea packet(kad2 ? KAD2_OP_SOURCE_REQ : KAD_OP_SOURCE_REQ);
    int ret = kad_write_id(packet.cursor(), packet.remaining(), target);
    // The versions part after the target: KAD2 adds 2 + 8 bytes for 28 in all, KAD1 a single byte
    // for 19.
    if (ret == SUCCESS && kad2) {
        ret = yb_set_int16_to_lt(packet.cursor(), packet.remaining(), 0);  // start position
        if (ret == SUCCESS) ret = yb_set_int64_to_lt(packet.cursor(), packet.remaining(), static_cast<i64>(file_size));
    } else if (ret == SUCCESS) {
        ret = yb_set_int8(packet.cursor(), packet.remaining(), 1);
    }
    if (ret == SUCCESS) ret = packet.finish(out, out_length);
    if (ret == SUCCESS) *out_key = kad_source_query_key(target);
    return ret;
}

int kad_build_announce_source_cmd(u8 version, const u8* target, EMULE_TAG_LIST* tags, u8** out, u32* out_length) {
    if (target == nullptr || tags == nullptr || out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    const KAD_EMULE_INTERFACE* emule = kad_get_emule_interface();
    if (emule == nullptr) return -1;
    const u8* id = own_id();
    if (id == nullptr) return DK_ERR_BAD_ARGUMENT;
    const bool kad2 = version >= KAD_VERSION_KAD2;
    PacketArea packet(kad2 ? KAD2_OP_PUBLISH_SOURCE : KAD_OP_PUBLISH_SOURCE);
    int ret = kad_write_id(packet.cursor(), packet.remaining(), target);
    // Only the KAD1 form has this count of 1 between target and own id; in KAD2 the own id follows
    // the target directly.
    if (ret == SUCCESS && !kad2) ret = yb_set_int16_to_lt(packet.cursor(), packet.remaining(), 1);
    if (ret == SUCCESS) ret = kad_write_id(packet.cursor(), packet.remaining(), id);
    // The tags come last and have no size known beforehand. If they fail to fit, finish is skipped
    // and no cut-off publication leaves the builder.
    if (ret == SUCCESS) ret = emule->tag_list_write(tags, packet.cursor(), packet.remaining());
    if (ret == SUCCESS) ret = packet.finish(out, out_length);
    return ret;
}

int kad_send_data(u32 ip, u16 port, const u8* bytes, u32 length) {
    if (bytes == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
    if (sh == nullptr) return -1;
    void* copy = nullptr;
    int ret = yb_malloc(length, &copy);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The copy lets callers pass a stack buffer, as Answer does. After a successful send the copy
    // belongs to the socket handler and must not be freed here.
    memcpy(copy, bytes, length);
    ret = sh_send_packet(sh, ip, port, static_cast<u8*>(copy), length, nullptr, 0);
    if (ret != SUCCESS) yb_free(copy);
    return ret;
}

// ---- protocol entry ----

DK_PROTOCOL kad_protocol_entry(void) {
    DK_PROTOCOL p = {};
    // The functions are matched by position, so their order must follow DK_TASK_LOGIC. The create
    // function also serves as a mark: kad_searches compares it before treating the instance's
    // tasks as source searches.
    p.logic = DK_TASK_LOGIC{kad_task_logic_create, kad_task_logic_init,     kad_task_logic_update,
                            kad_task_logic_uninit, kad_task_logic_destory, kad_task_logic_set_file_size};
    p.build_ping = kad_build_ping_cmd;
    p.build_find_node = kad_build_find_node_cmd;
    p.find_node_response = kad_find_node_response_handler;
    p.packet_handler = kad_recv_handle_recv_packet;
    return p;
}
