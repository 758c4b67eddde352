// The KAD packet handler: protocol byte and unpacking, then one handler per opcode. Engine thread
// only.

#include "engine/dht/kad_recv.h"

#include <string.h>

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/dk_setting.h"
#include "engine/dht/find_source.h"
#include "engine/dht/kad_emule_interface.h"
#include "engine/dht/kad_packet.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

// Only the low five bits of the count code count: 0x0B and 0x2B both ask for 11 contacts, and 0x20
// asks for 0.
enum { kNodeCountMask = 0x1F };

// The sender of the datagram being handled.
struct Sender {
    // Network order, with the port in host order, as kad_send_data takes them.
    u32 ip;
    u16 port;
};

// Declared ahead because the public entry point stands before the definitions, which sit in a
// second stretch of the unnamed namespace.
int handle_opcode(const Sender& from, u8 opcode, char* body, u32 length);
int on_bootstrap_request(const Sender& from, char** cursor, i32* remaining);
int on_hello_request(const Sender& from, char** cursor, i32* remaining, bool kad2);
int on_node_request(const Sender& from, char** cursor, i32* remaining);
int on_bootstrap_answer(const Sender& from, char** cursor, i32* remaining, bool kad2);
int on_hello_answer(const Sender& from, char** cursor, i32* remaining, bool kad2);
int on_node_answer(const Sender& from, char** cursor, i32* remaining, bool kad2);
int on_source_answer(const Sender& from, char** cursor, i32* remaining, bool kad2);

}  // namespace

int kad_recv_handle_recv_packet(u32 ip, u16 port, char* buffer, u32 length) {
    // Both head bytes are read below, so anything shorter than two bytes is refused first. A bare
    // head is enough: its body is simply empty.
    if (buffer == nullptr || length < KAD_HEAD_SIZE) return DK_ERR_DROPPED;
    const Sender from = {ip, port};
    const u8 protocol = static_cast<u8>(buffer[0]);
    const u8 opcode = static_cast<u8>(buffer[1]);
    switch (protocol) {
    case KAD_PROTOCOL_PLAIN:
        return handle_opcode(from, opcode, buffer + KAD_HEAD_SIZE, length - KAD_HEAD_SIZE);
    case KAD_PROTOCOL_PACKED: {
        void* body = nullptr;
        u32 body_length = 0;
        // Only the body is packed; protocol and opcode stay readable in front of it. After
        // unpacking, the body goes through the same handlers as a plain one.
        int ret = yb_zlib_uncompress(buffer + KAD_HEAD_SIZE, length - KAD_HEAD_SIZE, &body, &body_length);
        if (ret != SUCCESS) return ret;
        ret = handle_opcode(from, opcode, static_cast<char*>(body), body_length);
        // Freed whatever the handler returned, so no handler may keep a pointer into the body
        // beyond its call. This includes the KAD_CONTACT_LIST of on_node_answer, which points
        // straight into it.
        yb_free(body);
        return ret;
    }
    case KAD_PROTOCOL_EMULE:
    case KAD_PROTOCOL_FOREIGN:
        // Known neighbours on the socket count as handled, while an unknown protocol byte below is
        // reported as dropped.
        return SUCCESS;
    default:
        return DK_ERR_DROPPED;
    }
}

namespace {

int handle_opcode(const Sender& from, u8 opcode, char* body, u32 length) {
    // A body beyond what a cursor counts cannot come from a datagram or an inflated one.
    if (length > 0x7FFFFFFFu) return DK_ERR_DROPPED;
    char* cursor = body;
    i32 remaining = static_cast<i32>(length);
    // The KAD1 and KAD2 opcodes of one message share a handler, and the flag tells it which body
    // layout to expect. Node requests need no flag because both versions have the same body.
    switch (opcode) {
    case KAD_OP_BOOTSTRAP_REQ: return on_bootstrap_request(from, &cursor, &remaining);
    case KAD_OP_HELLO_REQ: return on_hello_request(from, &cursor, &remaining, false);
    case KAD2_OP_HELLO_REQ: return on_hello_request(from, &cursor, &remaining, true);
    case KAD_OP_NODE_REQ:
    case KAD2_OP_NODE_REQ: return on_node_request(from, &cursor, &remaining);
    case KAD_OP_BOOTSTRAP_RES: return on_bootstrap_answer(from, &cursor, &remaining, false);
    case KAD2_OP_BOOTSTRAP_RES: return on_bootstrap_answer(from, &cursor, &remaining, true);
    case KAD_OP_HELLO_RES: return on_hello_answer(from, &cursor, &remaining, false);
    case KAD2_OP_HELLO_RES: return on_hello_answer(from, &cursor, &remaining, true);
    case KAD_OP_NODE_RES: return on_node_answer(from, &cursor, &remaining, false);
    case KAD2_OP_NODE_RES: return on_node_answer(from, &cursor, &remaining, true);
    case KAD_OP_SOURCE_RES: return on_source_answer(from, &cursor, &remaining, false);
    case KAD2_OP_SOURCE_RES: return on_source_answer(from, &cursor, &remaining, true);
    // The node keeps no source index and answers no KAD2 bootstrap: 0x01, 0x30, 0x34 and the rest
    // are not served.
    default: return SUCCESS;
    }
}

// ---- helpers ----

// Offers a node to the routing table; an entry the table refuses is destroyed.
void add_node(const u8* id, u32 ip, u16 udp_port, u16 tcp_port, u8 version) {
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
    if (table == nullptr) return;
    KAD_NODE* node = nullptr;
    if (kad_node_create(id, KAD_ID_SIZE, ip, udp_port, tcp_port, version, &node) != SUCCESS) return;
    // On success the table keeps the entry, so it must not be touched here again. Callers learn
    // nothing of a refusal: failing to add a node does not fail the packet that named it.
    if (rt_add_rout_node(table, &node->node) != SUCCESS) kad_node_destory(&node->node);
}

int read_u8(char** cursor, i32* remaining, u8* out) {
    // Starting from 0 means that *out becomes 0 rather than an undefined value when the read
    // fails; read_u16 does the same.
    char value = 0;
    int ret = yb_get_int8(cursor, remaining, &value);
    *out = static_cast<u8>(value);
    return ret;
}

int read_u16(char** cursor, i32* remaining, u16* out) {
    i16 value = 0;
    int ret = yb_get_int16_from_lt(cursor, remaining, &value);
    *out = static_cast<u16>(value);
    return ret;
}

// The KAD2 head of a hello or bootstrap answer (id, u16 TCP port, u8 version) names the sender,
// which is offered to the routing table at the datagram's address.
int add_sender(const Sender& from, char** cursor, i32* remaining) {
    // All 19 bytes (16 + 2 + 1) are read before the node is offered, so a cut-off head adds
    // nothing. The cursor is left right behind the head, where on_bootstrap_answer goes on with
    // the contact count.
    u8 id[KAD_ID_SIZE];
    u16 tcp_port = 0;
    u8 version = 0;
    int ret = kad_read_id(cursor, remaining, id);
    if (ret == SUCCESS) ret = read_u16(cursor, remaining, &tcp_port);
    if (ret == SUCCESS) ret = read_u8(cursor, remaining, &version);
    if (ret != SUCCESS) return ret;
    add_node(id, from.ip, from.port, tcp_port, version);
    return SUCCESS;
}

// Builds a packet in its area and sends it to the sender.
class Answer {
public:
    // The member initialisers below have set cursor_ and remaining_ before this body runs. As with
    // PacketArea, the cursor points into the object itself, so an Answer must not be copied.
    explicit Answer(u8 opcode) {
        yb_set_int8(&cursor_, &remaining_, static_cast<char>(KAD_PROTOCOL_PLAIN));
        yb_set_int8(&cursor_, &remaining_, static_cast<char>(opcode));
    }
    char** cursor() { return &cursor_; }
    i32* remaining() { return &remaining_; }
    int send(const Sender& to) {
        // The length is how far the cursor has moved, head included. kad_send_data makes its own
        // copy, so the Answer may go out of scope right after the call.
        return kad_send_data(to.ip, to.port, reinterpret_cast<const u8*>(area_), static_cast<u32>(cursor_ - area_));
    }

private:
    char area_[KAD_PACKET_AREA];
    char* cursor_ = area_;
    i32 remaining_ = KAD_PACKET_AREA;
};

bool same_target(const FIND_NODE_HANDLER* lookup, const u8* target) {
    // An ended lookup no longer matches, even if it is still listed. The length test comes before
    // memcmp, which would otherwise compare 16 bytes of an id that may be shorter.
    return lookup->state != FIND_NODE_ENDED && k_distance_length(&lookup->target) == KAD_ID_SIZE &&
           memcmp(lookup->target.bits, target, KAD_ID_SIZE) == 0;
}

// The searches of the KAD instance, when its tasks are the source searches of find_source.h.
DK_MANAGER* kad_searches() {
    const DK_PROTOCOL* protocol = dk_get_protocol(DK_INSTANCE_KAD);
    // kad_task_search is valid only for tasks made by kad_task_logic_create. With another task
    // logic installed the casts in the loops below would misread the tasks, so the caller gets
    // null instead.
    if (protocol == nullptr || protocol->logic.create != kad_task_logic_create) return nullptr;
    return dk_manager_ptr(DK_INSTANCE_KAD);
}

// The KAD lookup (a search's or a routing lookup) that `record` is, when it looks for target.
// Transaction keys are hashes of public targets, so a record is trusted only once found here.
FIND_NODE_HANDLER* lookup_for(void* record, const u8* target) {
    // The record comes from the socket handler as an untyped pointer and may belong to something
    // other than a lookup, such as a search's sink. It is therefore only compared by address,
    // never read through; the pointer that gets used is the one found in the lists.
    if (record == nullptr) return nullptr;
    if (DK_MANAGER* manager = kad_searches()) {
        for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next) {
            FIND_NODE_HANDLER* lookup = &kad_task_search(static_cast<DK_TASK*>(n->element))->lookup;
            // Once the address matches, the search is over: a lookup with another target gives
            // null, without going on to the routing table's list.
            if (lookup == record) return same_target(lookup, target) ? lookup : nullptr;
        }
    }
    // Routing lookups belong to no task, so they are found only in the table's own list. This part
    // runs even when kad_searches gave null.
    if (ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD)) {
        for (LIST_NODE* n = table->lookups.next; n != &table->lookups; n = n->next) {
            auto* lookup = static_cast<FIND_NODE_HANDLER*>(n->element);
            if (lookup == record) return same_target(lookup, target) ? lookup : nullptr;
        }
    }
    return nullptr;
}

// The running source search whose sink `record` is, when it looks for target.
FIND_SOURCE_HANDLER* search_for(void* record, const u8* target) {
    DK_MANAGER* manager = kad_searches();
    if (record == nullptr || manager == nullptr) return nullptr;
    for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next) {
        FIND_SOURCE_HANDLER* search = kad_task_search(static_cast<DK_TASK*>(n->element));
        // Source queries wait under the address of the search's sink, not of its lookup, so this
        // walk compares a different member than lookup_for does.
        if (&search->sink != record) continue;
        // A sink without a response function has nobody to deliver to, so its search counts as not
        // running.
        return search->sink.response != nullptr && same_target(&search->lookup, target) ? search : nullptr;
    }
    return nullptr;
}

// ---- queries ----

int on_bootstrap_request(const Sender& from, char** cursor, i32* remaining) {
    // The whole 25-byte contact must be present. Only its id, TCP port and version are used, and
    // nothing is sent back from here.
    KAD_CONTACT contact;
    int ret = kad_read_contact(cursor, remaining, &contact);
    if (ret != SUCCESS) return ret;
    // The address in the body is the sender's own idea of it; the datagram's is the one that works.
    add_node(contact.id, from.ip, from.port, contact.tcp_port, contact.version);
    return SUCCESS;
}

int on_hello_request(const Sender& from, char** cursor, i32* remaining, bool kad2) {
    // The KAD2 sender is offered to the table before the reply is built, and a cut-off body ends
    // here with no reply. A KAD1 body is not read.
    if (kad2) {
        int ret = add_sender(from, cursor, remaining);
        if (ret != SUCCESS) return ret;
    }
    Answer answer(kad2 ? KAD2_OP_HELLO_RES : KAD_OP_HELLO_RES);
    // The reply uses the version of the request. Without a 16-byte own id the details cannot be
    // written, and nothing is sent.
    int ret = kad_write_own_details(answer.cursor(), answer.remaining(), kad2 ? 1 : 0);
    return ret == SUCCESS ? answer.send(from) : ret;
}

int on_node_request(const Sender& from, char** cursor, i32* remaining) {
    u8 code = 0;
    u8 target[KAD_ID_SIZE];
    u8 receiver[KAD_ID_SIZE];
    int ret = read_u8(cursor, remaining, &code);
    if (ret == SUCCESS) ret = kad_read_id(cursor, remaining, target);
    if (ret == SUCCESS) ret = kad_read_id(cursor, remaining, receiver);
    if (ret != SUCCESS) return ret;
    const u32 wanted = code & kNodeCountMask;
    // The bucket size caps what one request can ask for. With a kad_bucket_k of 10, code 11 would
    // be dropped, not cut down to 10.
    if (wanted == 0 || wanted > dk_settings().kad_bucket_k) return DK_ERR_DROPPED;
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
    if (table == nullptr || k_distance_length(rt_get_local_id(table)) != KAD_ID_SIZE) return DK_ERR_BAD_ARGUMENT;
    // The request names the id it is meant for. If that is not this node's id, it is dropped
    // before the table is searched.
    if (memcmp(rt_get_local_id(table)->bits, receiver, KAD_ID_SIZE) != 0) return DK_ERR_DROPPED;

    K_DISTANCE key;
    // The table is searched with a K_DISTANCE, so the raw id is wrapped for the one call and
    // released right after it, before any path that can fail.
    ret = k_distance_init(&key, target, KAD_ID_SIZE);
    if (ret != SUCCESS) return ret;
    LIST nearest;
    list_init(&nearest);
    u32 count = wanted;
    rt_get_nearest_nodes(table, &key, &nearest, &count);
    k_distance_uninit(&key);
    // The count byte names the contacts that follow, however many the table gave.
    Answer answer(KAD2_OP_NODE_RES);
    ret = kad_write_id(answer.cursor(), answer.remaining(), target);
    // An empty list still gives an answer, with count 0. The largest count a request can ask for
    // is 31, which takes 2 + 16 + 1 + 31 * 25 = 794 bytes of the 1024. If more contacts came than
    // fit, kad_write_contact would fail and nothing would be sent.
    if (ret == SUCCESS) ret = yb_set_int8(answer.cursor(), answer.remaining(), static_cast<char>(list_size(&nearest)));
    for (LIST_NODE* n = nearest.next; ret == SUCCESS && n != &nearest; n = n->next) {
        const auto* entry = static_cast<const KAD_NODE*>(n->element);
        KAD_CONTACT contact = {};
        memcpy(contact.id, entry->node.id.bits, KAD_ID_SIZE);
        contact.ip = entry->node.ip;
        contact.udp_port = entry->node.port;
        contact.tcp_port = entry->tcp_port;
        contact.version = entry->version;
        ret = kad_write_contact(answer.cursor(), answer.remaining(), &contact);
    }
    // Errors above travel in ret instead of returning early, so that the list is cleared on every
    // path.
    list_clear(&nearest);
    return ret == SUCCESS ? answer.send(from) : ret;
}

// ---- answers ----

int on_bootstrap_answer(const Sender& from, char** cursor, i32* remaining, bool kad2) {
    int ret = kad2 ? add_sender(from, cursor, remaining) : SUCCESS;
    if (ret != SUCCESS) return ret;
    u16 count = 0;
    ret = read_u16(cursor, remaining, &count);
    // The count is not compared with the body's size beforehand. If it says 3 and 60 bytes follow,
    // two contacts are taken, the third read fails on the 10 bytes left, and the two stay added.
    for (u32 i = 0; ret == SUCCESS && i < count; ++i) {
        KAD_CONTACT contact;
        ret = kad_read_contact(cursor, remaining, &contact);
        if (ret != SUCCESS) break;
        // The ping's result is ignored here, so one failing ping does not stop the rest;
        // on_node_answer, by contrast, ends at the first failure.
        rt_ping_node(DK_INSTANCE_KAD, contact.ip, contact.udp_port, contact.version, 0);
        add_node(contact.id, contact.ip, contact.udp_port, contact.tcp_port, contact.version);
    }
    return ret;
}

int on_hello_answer(const Sender& from, char** cursor, i32* remaining, bool kad2) {
    if (!kad2) {
        KAD_CONTACT contact;
        int ret = kad_read_contact(cursor, remaining, &contact);
        if (ret != SUCCESS) return ret;
        // As for a bootstrap request, the address and UDP port come from the datagram, and only
        // id, TCP port and version from the body.
        add_node(contact.id, from.ip, from.port, contact.tcp_port, contact.version);
        return SUCCESS;
    }
    // The tags that follow are not read.
    return add_sender(from, cursor, remaining);
}

int on_node_answer(const Sender& from, char** cursor, i32* remaining, bool kad2) {
    u8 target[KAD_ID_SIZE];
    u8 count = 0;
    int ret = kad_read_id(cursor, remaining, target);
    if (ret == SUCCESS) ret = read_u8(cursor, remaining, &count);
    if (ret != SUCCESS) return ret;
    // Checked once for all contacts because kad_contact_list_get cannot report a short read: a
    // count of 11 needs 275 bytes. The largest count, 255, gives 6375, far from overflowing. Bytes
    // beyond the contacts are ignored.
    if (static_cast<u32>(*remaining) < static_cast<u32>(count) * KAD_CONTACT_SIZE) return ERR_BUFFER_TOO_SMALL;
    const KAD_CONTACT_LIST contacts = {reinterpret_cast<const u8*>(*cursor), count};

    const u32 key = kad_node_query_key(target);
    DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
    void* waiting = nullptr;
    sh_get_resp_handler(sh, key, &waiting);
    FIND_NODE_HANDLER* lookup = lookup_for(waiting, target);
    // Two conditions must hold before any contact is used: the waiting record is a live lookup for
    // this very target, and the sender is a node the query went to. Moving the loop below above
    // this line would let unasked nodes fill the routing table.
    if (lookup == nullptr || sh_resp_sent_to(sh, key, from.ip, from.port) == 0) return DK_ERR_DROPPED;
    // The version passed on is derived from the answer's opcode, not from the node's own
    // statement. The lookup is not used after this call, so the response may change or end it.
    lookup->response(lookup, from.ip, from.port, kad2 ? KAD_VERSION_KAD2 : 0, const_cast<KAD_CONTACT_LIST*>(&contacts));

    for (u32 i = 0; i < contacts.count; ++i) {
        KAD_CONTACT contact;
        kad_contact_list_get(&contacts, i, &contact);
        ret = rt_ping_node(DK_INSTANCE_KAD, contact.ip, contact.udp_port, contact.version, 0);
        // Contacts handled before the failure keep their place; this one and those after it are
        // not added.
        if (ret != SUCCESS) return ret;
        add_node(contact.id, contact.ip, contact.udp_port, contact.tcp_port, contact.version);
    }
    return SUCCESS;
}

// One source of a source answer: its id and its tags, handed to the sink. The list lives only
// during the call.
int deliver_source(const KAD_EMULE_INTERFACE* emule, DK_RESPONSE_SINK* sink, const Sender& from, char** cursor,
                   i32* remaining) {
    u8 source_id[KAD_ID_SIZE];
    u8 tag_count = 0;
    int ret = kad_read_id(cursor, remaining, source_id);
    if (ret == SUCCESS) ret = read_u8(cursor, remaining, &tag_count);
    if (ret != SUCCESS) return ret;
    EMULE_TAG_LIST* tags = nullptr;
    // From here on the list must be destroyed on every path, so the later errors go through ret.
    ret = emule->tag_list_create(&tags);
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; ret == SUCCESS && i < tag_count; ++i) ret = emule->tag_list_read_tag(tags, cursor, remaining);
    // The sink sees a source only when all its tags were read, so a cut-off one is never delivered
    // in part. The tags must be copied by a receiver that wants them later. The sink is not
    // touched after this call, as its owner may have ended the search.
    if (ret == SUCCESS) sink->response(sink, from.ip, from.port, source_id, tags);
    emule->tag_list_destroy(tags);
    return ret;
}

int on_source_answer(const Sender& from, char** cursor, i32* remaining, bool kad2) {
    u8 node_id[KAD_ID_SIZE];
    u8 target[KAD_ID_SIZE];
    u16 count = 0;
    // The id must still be read, because the target starts 16 bytes later in the KAD2 form.
    int ret = kad2 ? kad_read_id(cursor, remaining, node_id) : SUCCESS;  // the answering node's id: not used
    if (ret == SUCCESS) ret = kad_read_id(cursor, remaining, target);
    if (ret == SUCCESS) ret = read_u16(cursor, remaining, &count);
    if (ret != SUCCESS) return ret;

    const u32 key = kad_source_query_key(target);
    DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
    void* waiting = nullptr;
    sh_get_resp_handler(sh, key, &waiting);
    FIND_SOURCE_HANDLER* search = search_for(waiting, target);
    // A late answer, whose search is gone, and an empty one are normal and count as handled,
    // whoever sent them.
    if (search == nullptr || count == 0) return SUCCESS;
    // The keys come from the public target: only a node asked for sources may name them.
    if (sh_resp_sent_to(sh, key, from.ip, from.port) == 0) return DK_ERR_DROPPED;
    const KAD_EMULE_INTERFACE* emule = kad_get_emule_interface();
    if (emule == nullptr) return -1;
    for (u32 i = 0; i < count; ++i) {
        // Each source starts where the last one's tags ended, so after a failed read the next
        // start is unknown and the rest is given up. Sources already delivered stay delivered.
        ret = deliver_source(emule, &search->sink, from, cursor, remaining);
        if (ret != SUCCESS) return ret;
        // The owner's handler may have ended the search.
        sh_get_resp_handler(sh_ptr(DK_INSTANCE_KAD), key, &waiting);
        // search may point to freed memory by now, so it is only compared with what a fresh walk
        // of the task list finds. On a mismatch the remaining sources are left unread, and the
        // packet still counts as handled.
        if (search_for(waiting, target) != search) return SUCCESS;
    }
    return SUCCESS;
}

}  // namespace
