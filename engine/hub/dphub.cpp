// DPHub client: the owner-node query at start, the per-requester walk over the nodes, the rc
// requests and the readers of their answers.

#include "engine/hub/dphub.h"

#include <stdint.h>

#include "engine/connect/resource.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/peer_command.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"
#include "platform/version.h"

namespace {

// Walks the hub nodes for each requester and hands the peers they name to the result handlers. The
// owner-node answer fills g_state, and its parent_id opens res_query_dphub, which seeds the
// requester's context with the parent and sends one request for each node it takes off the queue.
// The answer readers only queue further nodes, so res_query_dphub has to be called again to have
// those asked. Contexts live in g_contexts, keyed by requester, and hold both the queue and the
// hashes of the hosts already met.
constexpr u16 kDefaultNodePort = 80;
constexpr u16 kRcWord = 10000;

// Each entry is its own heap block, so the context pointer given out by get_dphub_query_context
// stays good while other requesters come and go. It ends with uninit_dphub_query_context or
// uninit_dphub_module.
struct ContextEntry {
    RES_QUERY_REQUESTER* requester;
    DPHUB_QUERY_CONTEXT context;
};

DPHUB_STATE g_state = {};
bool g_lists_ready = false;
LIST g_contexts;  // ContextEntry*
char g_default_host[DPHUB_HOST_SIZE] = DPHUB_DEFAULT_NODE_HOST;

// The loops over these lists end when a node's next is the list head itself, which a zeroed LIST
// does not offer, so the heads must be set up before first use. The flag stops a second set-up,
// which would lose the elements already held.
void ready_lists() {
    if (g_lists_ready) return;
    list_init(&g_state.root_nodes);
    list_init(&g_contexts);
    g_lists_ready = true;
}

// The list owns its nodes. A null element ends the loop just as an empty list does, and list_clear
// removes what is left.
void free_nodes(LIST* list) {
    void* element = nullptr;
    while (list_pop(list, &element) == SUCCESS && element != nullptr) yb_free(element);
    list_clear(list);
}

// The two lists need different care: to_ask owns heap nodes, while host_hashes keeps plain numbers
// in its element pointers, which must not be freed.
void clear_context(DPHUB_QUERY_CONTEXT* context) {
    free_nodes(&context->to_ask);
    list_clear(&context->host_hashes);
}

// host_length is stored as given and not measured, because push_dphub_node_rc_into_list hashes
// that many bytes of the field. The block is zeroed first, so a host cut at 127 bytes still ends
// in a zero. On success the caller owns *out; on failure it is not written.
int new_node(u32 named_by, u32 node_id, u8 level, const char* host, u32 host_length, u16 port, DPHUB_NODE** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(DPHUB_NODE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    DPHUB_NODE* node = static_cast<DPHUB_NODE*>(block);
    yb_memset(node, 0, sizeof(*node));
    node->named_by = named_by;
    node->node_id = node_id;
    node->level = level;
    node->host_length = host_length;
    if (host != nullptr) yb_strncpy(node->host, host, DPHUB_HOST_SIZE - 1);
    node->port = port;
    *out = node;
    return SUCCESS;
}

// Compares hashes and not texts: two hosts that share a 32-bit hash count as one, and the later
// one is refused.
bool hash_known(const DPHUB_QUERY_CONTEXT* context, u32 hash) {
    for (const LIST_NODE* n = context->host_hashes.next; n != &context->host_hashes; n = n->next)
        if (static_cast<u32>(reinterpret_cast<uintptr_t>(n->element)) == hash) return true;
    return false;
}

// Queues the node unless its host was queued before for this requester, or the requester has had
// its share of nodes. The node is taken in every case. 0 when accepted; -1 when refused.
int push_dphub_node_rc_into_list(DPHUB_QUERY_CONTEXT* context, DPHUB_NODE* node) {
    // Hashes stay in the list after their nodes were asked, so its size counts the hosts accepted
    // over the whole walk and not those still waiting. With the limit of 32, a 33rd host is
    // refused even when to_ask is empty.
    const u32 queued = list_size(&context->host_hashes);
    if (queued >= DPHUB_MAX_NODES_PER_REQUESTER) {
        yb_free(node);
        return -1;
    }
    // The parent's host counts over its whole field; zero bytes behind the text keep it one value.
    u32 length = node->host_length > DPHUB_HOST_SIZE ? static_cast<u32>(DPHUB_HOST_SIZE) : node->host_length;
    u32 hash = 0;
    // Only the host is hashed, so a known host named again with another port is refused too.
    if (length == 0 || yb_get_url_hash_value(node->host, length, &hash) != SUCCESS || hash_known(context, hash)) {
        yb_free(node);
        return -1;
    }
    // The hash is stored in the element pointer itself, so it needs no block of its own;
    // hash_known casts it back the same way.
    int ret = list_push(&context->host_hashes, reinterpret_cast<void*>(static_cast<uintptr_t>(hash)));
    if (ret == SUCCESS) ret = list_push(&context->to_ask, node);
    if (ret != SUCCESS) {
        yb_free(node);
        return ret;
    }
    return SUCCESS;
}

// Makes a queued node out of one named in an answer. A node that is refused or cannot be allocated
// is dropped without notice, and the answer that named it still counts as good. host_length must
// be below DPHUB_HOST_SIZE: the callers read the host with that limit, so the copy fits text and
// leaves a closing zero.
void queue_named_node(RES_QUERY_REQUESTER* requester, u32 named_by, u32 node_id, u8 level, const u8* host,
                      u32 host_length, u16 port) {
    // An answer whose next-node fields are empty ends here without effect.
    if (port == 0 || host_length == 0 || host == nullptr) return;
    DPHUB_QUERY_CONTEXT* context = get_dphub_query_context(requester);
    if (context == nullptr) return;
    char text[DPHUB_HOST_SIZE] = {};
    yb_memcpy(text, host, host_length);
    DPHUB_NODE* node = nullptr;
    if (new_node(named_by, node_id, level, text, host_length, port, &node) != SUCCESS) return;
    // The call has queued the node or freed it, so it must not be touched after this, whatever the
    // result.
    push_dphub_node_rc_into_list(context, node);
}

// The identity part every DPHub request starts with (peer id to version).
void build_dphub_request_header(HubFieldWriter& w, const HUB_IDENTITY& me, const char* partner, const char* version) {
    w.put_text(me.peer_id, PEER_ID_LEN);
    w.put_u32(me.capability);
    // Region and parent come from the last owner-node answer, whereas request 21 takes them as
    // arguments.
    w.put_u32(g_state.region_id);
    w.put_u32(g_state.parent_id);
    // The 88 bytes are the four fields that follow, with a four-byte length ahead of each text:
    // partner 4 + 8, product id 4, product flag 4, version 4 + 64. A change to one of them changes
    // this number.
    w.put_u32(DPHUB_IDENTITY_LENGTH);
    w.put_text(partner, DPHUB_PARTNER_ID_LENGTH);
    w.put_u32(get_product_id());
    w.put_u32(get_product_flag());
    w.put_text(version, DPHUB_VERSION_FIELD);
}

// A missing id is sent as zeros of full width, which keeps the length of the file block around it
// fixed.
void put_id(HubFieldWriter& w, const u8* id) {
    static const u8 kZeroId[HUB_ID_SIZE] = {};
    w.put_text(id != nullptr ? id : kZeroId, HUB_ID_SIZE);
}

void put_family_head(HubFieldWriter& w, u16 command) {
    w.put_u16(command);
    w.put_u32(0);
    w.put_u16(0);
}

// Gathers what one request says about the box. Both texts are sent at a fixed width, so the
// buffers are zeroed before they are filled; the sizes passed leave the last byte of each as a
// closing zero.
struct Identity {
    HUB_IDENTITY me;
    char partner[DPHUB_PARTNER_ID_LENGTH + 1] = {};
    char version[DPHUB_VERSION_FIELD] = {};
    Identity() {
        hub_get_identity(&me);
        yb_memset(partner, 0, sizeof(partner));
        get_partner_id(partner, DPHUB_PARTNER_ID_LENGTH);
        yb_get_version_new(version, DPHUB_VERSION_FIELD - 1);
    }
};

// The cast restores the type that res_query_dphub cast away when it committed the command, so only
// commands committed with a DPHUB_RESULT_CALLBACK may come here.
void call(HUB_COMMAND* cmd, i32 result, u16 code, u32 count, u32 more) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    reinterpret_cast<DPHUB_RESULT_CALLBACK>(cmd->callback)(cmd->requester, result, code, count, more);
}

// The fields 72 and 74 share, up to the record count.
struct RcAnswer {
    u16 result = 0;
    // Null when the id in the answer has not exactly HUB_ID_SIZE bytes; the peers are then passed
    // on with a null gcid.
    const u8* gcid = nullptr;
    u64 file_size = 0;
    u16 value = 0;
    u32 max_peers = 0;
    u32 z = 0;
    u32 next_id = 0;
    u8 next_level = 0;
    const u8* next_host = nullptr;
    u32 next_host_length = 0;
    u16 next_port = 0;
    u32 count = 0;
};

// Takes the reader by reference and leaves it at the first record, where both callers go on.
// Fields that are not kept must still be read, since each read moves the position for the next
// one. ok() is asked once at the end, so *a may be partly filled when the result is false.
bool read_rc_common(HubFieldReader& body, RcAnswer* a) {
    body.get_u32();
    body.get_u16();
    a->result = body.get_u16();
    u32 n = 0;
    body.get_text(HUB_ID_SIZE, &n);
    a->gcid = body.get_text(HUB_ID_SIZE, &n);
    if (n != HUB_ID_SIZE) a->gcid = nullptr;
    a->file_size = body.get_u64();
    body.get_u32();
    a->value = body.get_u16();
    a->max_peers = body.get_u32();
    a->z = body.get_u32();
    body.get_u32();
    a->next_id = body.get_u32();
    a->next_level = body.get_u8();
    a->next_host = body.get_text(DPHUB_HOST_SIZE - 1, &a->next_host_length);
    a->next_port = body.get_u16();
    a->count = body.get_u32();
    return body.ok();
}

// One peer record of 72; false when it is malformed.
bool read_rc_peer(HubFieldReader record, char* peer_id, u8* capability, u32* address, u16* tcp_port, u16* udp_port,
                  u8* level, u8* priority) {
    u32 id_length = 0;
    const u8* id = record.get_text(PEER_ID_LEN, &id_length);
    *capability = record.get_u8();
    *address = record.get_address();
    *tcp_port = record.get_u16();
    *udp_port = record.get_u16();
    *level = record.get_u8();
    *priority = record.get_u8();
    record.get_u16();
    record.get_u16();
    record.get_u8();
    record.get_text(0xFFFFFFFFu, nullptr);
    record.get_u32();
    // The outputs were written before this test, so they count only when the function returns
    // true.
    if (!record.ok()) return false;
    // The buffer has PEER_ID_LEN + 1 bytes: a short id is padded with zeros and the text is closed
    // in every case.
    yb_memset(peer_id, 0, PEER_ID_LEN + 1);
    if (id_length > 0) yb_memcpy(peer_id, id, id_length);
    return true;
}

}  // namespace

// ---- module ----

int init_dphub_module(void) {
    ready_lists();
    // Copying the built-in host first drops what an earlier start may have left in the buffer.
    yb_strncpy(g_default_host, DPHUB_DEFAULT_NODE_HOST, DPHUB_HOST_SIZE - 1);
    settings_get_str_item("res_query_setting.dphub_node_addr", g_default_host, DPHUB_HOST_SIZE);
    return SUCCESS;
}

// Clearing parent_id makes res_query_dphub refuse until the next owner-node answer. Context
// pointers given out earlier are dead after this call.
int uninit_dphub_module(void) {
    ready_lists();
    g_state.last_stamp = 0;
    g_state.region_id = 0;
    g_state.parent_id = 0;
    g_state.parent_port = 0;
    g_state.parent_host[0] = '\0';
    free_nodes(&g_state.root_nodes);
    void* element = nullptr;
    while (list_pop(&g_contexts, &element) == SUCCESS && element != nullptr) {
        clear_context(&static_cast<ContextEntry*>(element)->context);
        yb_free(element);
    }
    return SUCCESS;
}

const DPHUB_STATE* dphub_get_state(void) { return &g_state; }

// Requesters are told apart by address alone. One that goes without uninit_dphub_query_context
// would leave its queue, hashes and counters to a later requester at the same address.
DPHUB_QUERY_CONTEXT* get_dphub_query_context(RES_QUERY_REQUESTER* requester) {
    if (requester == nullptr) return nullptr;
    ready_lists();
    for (LIST_NODE* n = g_contexts.next; n != &g_contexts; n = n->next) {
        ContextEntry* entry = static_cast<ContextEntry*>(n->element);
        if (entry->requester == requester) return &entry->context;
    }
    void* block = nullptr;
    if (yb_malloc(sizeof(ContextEntry), &block) != SUCCESS) return nullptr;
    ContextEntry* entry = static_cast<ContextEntry*>(block);
    yb_memset(entry, 0, sizeof(*entry));
    entry->requester = requester;
    list_init(&entry->context.to_ask);
    list_init(&entry->context.host_hashes);
    if (list_push(&g_contexts, entry) != SUCCESS) {
        yb_free(entry);
        return nullptr;
    }
    return &entry->context;
}

int uninit_dphub_query_context(RES_QUERY_REQUESTER* requester) {
    // Before ready_lists has run there is no list head for the loop to come back to, and no
    // context to free either.
    if (!g_lists_ready) return SUCCESS;
    for (LIST_NODE* n = g_contexts.next; n != &g_contexts; n = n->next) {
        ContextEntry* entry = static_cast<ContextEntry*>(n->element);
        if (entry->requester != requester) continue;
        clear_context(&entry->context);
        list_erase(&g_contexts, n);
        yb_free(entry);
        // The erased node cannot be stepped on from, and a requester has one entry at most.
        break;
    }
    return SUCCESS;
}

// ---- requests ----

int build_dphub_query_owner_node_cmd(u32 region_id, u32 parent_id, u32 last_stamp, HUB_REQUEST* out, u32* seq) {
    // Tested before a sequence is drawn, so a refused call uses up no number.
    if (out == nullptr || seq == nullptr) return -1;
    Identity id;
    *seq = hub_next_seq(HUB_SEQ_DPHUB_OWNER);
    auto fields = [&](HubFieldWriter& w) {
        put_family_head(w, DPHUB_CMD_OWNER_NODE);
        w.put_text(id.me.peer_id, PEER_ID_LEN);
        w.put_u32(id.me.capability);
        // The caller's values are sent and not those in g_state, which is why
        // build_dphub_request_header is not used here.
        w.put_u32(region_id);
        w.put_u32(parent_id);
        w.put_u32(DPHUB_IDENTITY_LENGTH);
        w.put_text(id.partner, DPHUB_PARTNER_ID_LENGTH);
        w.put_u32(get_product_id());
        w.put_u32(get_product_flag());
        w.put_text(id.version, DPHUB_VERSION_FIELD);
        w.put_u32(last_stamp);
    };
    return hub_build_request(HUB_KIND_DPHUB_ROOT, HUB_VERSION_DPHUB, *seq, fields, out);
}

int build_dphub_rc_query_cmd(u16 command, const char* host, u16 port, const u8* cid, const u8* gcid, u64 file_size,
                             u32 block_size, u16 asker, u32 node_id, u16 family, HUB_REQUEST* out, u32* seq) {
    if (host == nullptr || out == nullptr || seq == nullptr) return -1;
    Identity id;
    *seq = hub_next_seq(HUB_SEQ_DPHUB_RC);
    auto fields = [&](HubFieldWriter& w) {
        put_family_head(w, command);
        build_dphub_request_header(w, id.me, id.partner, id.version);
        // The 69 bytes run from cid to the empty text: 24 + 24 + 8 + 4 + 2 + 2 + 1 + 4, with ids
        // of 20 bytes and a four-byte length ahead of each text. A field added or resized in
        // between changes this number.
        w.put_u32(69);  // the file block below, with an empty extra block
        put_id(w, cid);
        put_id(w, gcid);
        w.put_u64(file_size);
        w.put_u32(block_size);
        w.put_u16(0);
        w.put_u16(asker);
        w.put_u8(0);
        w.put_text(nullptr, 0);
        w.put_u32(0);
        w.put_u16(kRcWord);
        w.put_u16(0);
        w.put_u8(1);
        w.put_u32(PEER_P2P_CAPABILITY);
        w.put_address(id.me.address);
        w.put_u32(0);
        w.put_u16(0);
        w.put_u32(0);
        w.put_u32(node_id);
        w.put_u16(0);  // rc count
        w.put_u16(0);
        w.put_u16(0);
        w.put_u16(family);
    };
    return hub_build_node_request(HUB_KIND_DPHUB_NODE, host, port, HUB_VERSION_DPHUB, *seq, fields, out);
}

// ---- queries ----

int handle_res_query_notify_dphub_root(i32, u16, u32) { return SUCCESS; }

// The command carries no requester, so the answer reader takes the callback straight from cmd and
// not through call(), which would stay silent.
int res_query_dphub_root(DPHUB_ROOT_RESULT_CALLBACK callback, u32 region_id, u32 parent_id, u32 last_stamp) {
    HUB_DEVICE* device = res_query_get_device(HUB_KIND_DPHUB_ROOT);
    if (device == nullptr) return RES_QUERY_ERR_BAD_PARAM;
    HUB_REQUEST request;
    u32 seq = 0;
    int ret = build_dphub_query_owner_node_cmd(region_id, parent_id, last_stamp, &request, &seq);
    if (ret != SUCCESS) return ret;
    return res_query_commit_cmd(device, DPHUB_CMD_OWNER_NODE, request.buffer, request.length,
                                reinterpret_cast<RES_QUERY_CALLBACK>(callback), nullptr, seq, 0, 0);
}

int dphub_make_parent_node(DPHUB_NODE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // Host and port fall back separately: a named host with port 0 is asked on port 80.
    const char* host = g_state.parent_host[0] != '\0' ? g_state.parent_host : g_default_host;
    const u16 port = g_state.parent_port != 0 ? g_state.parent_port : kDefaultNodePort;
    // Level 0 makes the first request of a walk an rc query 71, and named_by 0 marks the node as
    // one no other node named.
    return new_node(0, g_state.parent_id, 0, host, DPHUB_HOST_SIZE, port, out);
}

int res_query_dphub(RES_QUERY_REQUESTER* requester, DPHUB_RESULT_CALLBACK callback, u16 asker, u32, u32, u32,
                    u64 file_size, u32 block_size, const u8* cid, const u8* gcid, u16 family) {
    if (g_state.parent_id == 0) return RES_QUERY_ERR_NO_PARENT;
    DPHUB_QUERY_CONTEXT* context = get_dphub_query_context(requester);
    if (context == nullptr) return ERR_OUT_OF_MEMORY;
    // seeded is set only once the parent is in the queue, so a failed push is tried again on the
    // next call. After that, calls go on with what the answers have queued.
    if (!context->seeded) {
        DPHUB_NODE* parent = nullptr;
        int ret = dphub_make_parent_node(&parent);
        if (ret != SUCCESS) return ret;
        if (push_dphub_node_rc_into_list(context, parent) == SUCCESS) context->seeded = 1;
    }
    void* element = nullptr;
    // Popping the node before it is asked means each queued node gets one request at most. The
    // loop empties the queue, so a call with nothing new queued sends nothing and returns 0.
    while (list_pop(&context->to_ask, &element) == SUCCESS && element != nullptr) {
        DPHUB_NODE* node = static_cast<DPHUB_NODE*>(element);
        if (node->port == 0) {
            yb_free(node);
            continue;
        }
        ++context->nodes_asked;
        HUB_DEVICE* device = nullptr;
        int ret = res_query_create_node_device(node->host, node->port, &device);
        HUB_REQUEST request;
        u32 seq = 0;
        // The parent has level 0 and gets 71; a node named with level 1 or 2 gets 73.
        const u16 command = node->level == 0 ? DPHUB_CMD_RC_QUERY : DPHUB_CMD_RC_NODE_QUERY;
        if (ret == SUCCESS)
            ret = build_dphub_rc_query_cmd(command, node->host, node->port, cid, gcid, file_size, block_size, asker,
                                           node->node_id, family, &request, &seq);
        // The node id travels with the command and comes back as cmd->extra2, from which the
        // answer readers fill named_by of the nodes they queue.
        if (ret == SUCCESS)
            ret = res_query_commit_cmd(device, command, request.buffer, request.length,
                                       reinterpret_cast<RES_QUERY_CALLBACK>(callback), requester, seq, 0,
                                       node->node_id);
        else if (device != nullptr)
            res_query_execute_cmd(device);  // nothing queued: the empty device ends itself
        yb_free(node);
        // The first error ends the call. The failed node is gone and its hash stays known, while
        // the nodes behind it remain queued for the next call.
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// ---- answers ----

int handle_query_owner_node_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    DPHUB_ROOT_RESULT_CALLBACK callback = reinterpret_cast<DPHUB_ROOT_RESULT_CALLBACK>(cmd->callback);
    body.get_u32();
    body.get_u16();
    const u16 x = body.get_u16();
    const u32 region_id = body.get_u32();
    const u32 parent_id = body.get_u32();
    u32 host_length = 0;
    const u8* host = body.get_text(DPHUB_HOST_SIZE - 1, &host_length);
    const u16 port = body.get_u16();
    const u32 stamp = body.get_u32();
    const u32 y = body.get_u32();
    body.get_u32();
    body.get_text(0xFFFFFFFFu, nullptr);
    // Nothing in g_state has been touched yet: a malformed answer, or one with another sequence
    // below, leaves the former parent in force.
    if (!body.ok()) {
        if (callback != nullptr) callback(-1, 0, 0);
        return SUCCESS;
    }
    if (head->seq != cmd->seq) {
        if (callback != nullptr) callback(-1, 0, 0);
        return SUCCESS;
    }
    ready_lists();
    g_state.last_stamp = stamp;
    g_state.region_id = region_id;
    g_state.parent_id = parent_id;
    // The field is cleared first, so a shorter host does not keep the tail of the one before, and
    // the text of at most 127 bytes stays closed.
    yb_memset(g_state.parent_host, 0, DPHUB_HOST_SIZE);
    if (host_length > 0) yb_memcpy(g_state.parent_host, host, host_length);
    g_state.parent_port = port;
    DPHUB_NODE* node = nullptr;
    // When new_node fails, the push is skipped and node stays null; when only the push fails, the
    // node is still ours to free. Either way the parent in g_state is already set and the callback
    // reports success.
    if (new_node(0, parent_id, 0, g_state.parent_host, host_length, port, &node) == SUCCESS &&
        list_push(&g_state.root_nodes, node) != SUCCESS)
        yb_free(node);
    if (callback != nullptr) callback(0, x, y);
    return SUCCESS;
}

int handle_rc_query_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    RcAnswer a;
    // Unlike in the reader of 74, a non-zero result is no failure here: it is passed on as the
    // callback's code.
    if (head->seq != cmd->seq || !read_rc_common(body, &a)) {
        call(cmd, -1, 0, 0, 0);
        return SUCCESS;
    }
    const RES_QUERY_RESULT_HANDLERS* sinks = res_query_get_result_handlers();
    // The requester is tested on every round because add_peer_resource runs code outside this
    // module that may take it off the command; the test after the loop has the same reason.
    for (u32 i = 0; i < a.count && cmd->requester != nullptr; ++i) {
        if (body.left() < 4) break;
        // The copy looks at the length without moving body. With 10 bytes left and a record length
        // of 20, peek has 6 bytes left and the loop ends; the peers taken so far stay and the next
        // node is still queued.
        HubFieldReader peek = body;
        const u32 record_length = peek.get_u32();
        if (record_length > peek.left()) break;  // a record beyond the bytes ends the peers quietly
        HubFieldReader record = body.get_record();
        char peer_id[PEER_ID_LEN + 1];
        u8 capability = 0, level = 0, priority = 0;
        u32 address = 0;
        u16 tcp_port = 0, udp_port = 0;
        // A record that fits but does not parse fails the whole answer: the next node is not
        // queued, though peers already handed over stay with the requester.
        if (!read_rc_peer(record, peer_id, &capability, &address, &tcp_port, &udp_port, &level, &priority)) {
            call(cmd, -1, 0, 0, 0);
            return SUCCESS;
        }
        // A peer needs both ports to be of use; one without is passed over and not counted.
        if (tcp_port == 0 || udp_port == 0 || sinks->add_peer_resource == nullptr) continue;
        if (sinks->add_peer_resource(cmd->requester, peer_id, a.gcid, a.file_size, capability, address, tcp_port,
                                     udp_port, level, P2P_FROM_DPHUB, priority) == SUCCESS) {
            DPHUB_QUERY_CONTEXT* context = get_dphub_query_context(cmd->requester);
            if (context != nullptr) ++context->peers_added;
        }
    }
    if (cmd->requester == nullptr) return SUCCESS;
    queue_named_node(cmd->requester, cmd->extra2, a.next_id, a.next_level, a.next_host, a.next_host_length,
                     a.next_port);
    DPHUB_QUERY_CONTEXT* context = get_dphub_query_context(cmd->requester);
    u32 more = 0;
    if (context != nullptr) {
        context->last_value = a.value;
        // peers_added runs over all answers for this requester, not just this one: with max_peers
        // 50, a total of 30 gives 1 and a total of 50 gives 0.
        more = context->peers_added < a.max_peers ? 1 : 0;
    }
    call(cmd, 0, a.result, a.z, more);
    return SUCCESS;
}

int handle_rc_node_query_resp(HUB_DEVICE*, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body) {
    if (cmd->requester == nullptr) return SUCCESS;
    RcAnswer a;
    // A non-zero result counts as a failure here and its value is not passed on.
    if (head->seq != cmd->seq || !read_rc_common(body, &a) || a.result != 0) {
        call(cmd, -1, 0, 0, 0);
        return SUCCESS;
    }
    // Every record is read before any node is queued: a malformed answer queues nothing.
    HubFieldReader records = body;
    // A count larger than the records present ends at the first one that cannot be read, so it
    // cannot keep the loop running.
    for (u32 i = 0; i < a.count; ++i) {
        HubFieldReader record = body.get_record();
        record.get_u32();
        record.get_u8();
        record.get_text(DPHUB_HOST_SIZE - 1, nullptr);
        record.get_u16();
        if (!body.ok() || !record.ok()) {
            call(cmd, -1, 0, 0, 0);
            return SUCCESS;
        }
    }
    for (u32 i = 0; i < a.count; ++i) {
        // The copy starts again at the first record. The first pass has read the same fields with
        // the same limits, so no test is needed here.
        HubFieldReader record = records.get_record();
        const u32 node_id = record.get_u32();
        const u8 level = record.get_u8();
        u32 host_length = 0;
        const u8* host = record.get_text(DPHUB_HOST_SIZE - 1, &host_length);
        const u16 port = record.get_u16();
        queue_named_node(cmd->requester, cmd->extra2, node_id, level, host, host_length, port);
    }
    queue_named_node(cmd->requester, cmd->extra2, a.next_id, a.next_level, a.next_host, a.next_host_length,
                     a.next_port);
    // This answer brings nodes and no peers, so the total is not held against max_peers and more
    // is 1 even if every node was refused.
    call(cmd, 0, 0, a.z, 1);
    return SUCCESS;
}
