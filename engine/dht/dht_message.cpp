// The DHT's KRPC messages: the counters, the builders and the dispatch of received datagrams.
// Engine thread only.

#include "engine/dht/dht_message.h"

#include <string.h>

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_setting.h"
#include "engine/dht/find_node.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/random.h"

namespace {

// Process-wide; touched on the engine thread only.
u32 g_packet_id = DHT_MIN_PACKET_ID;
// The value the next get_peers reply will carry. It moves on only after that reply has been built,
// so a failed build leaves it where it was.
u32 g_token = DHT_FIRST_TOKEN;

// The next transaction value. It never falls below the minimum, also after the u32 wraps.
u32 next_packet_id() {
    // The increment comes before the comparison, so a wrap is caught in the same call: 4294967295
    // becomes 0, which is below 10000000, and 10000000 is returned. Key 0, which
    // dht_transaction_key gives for a missing "t", is therefore never the key of a query built
    // here.
    if (++g_packet_id < DHT_MIN_PACKET_ID) g_packet_id = DHT_MIN_PACKET_ID;
    return g_packet_id;
}

// Gives the routing table's own id without copying it, or null while the table does not exist or
// its id is not 20 bytes long. The length check lets callers read exactly DK_DHT_ID_LENGTH bytes
// from the id's bits.
const K_DISTANCE* own_id() {
    const ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
    if (table == nullptr || k_distance_length(rt_get_local_id(table)) != DK_DHT_ID_LENGTH) return nullptr;
    return rt_get_local_id(table);
}

// The lookup asks for the string kind, and the cast depends on that: the result may be used as a
// BENCODE_STR only because no other kind was requested. Callers must test for null, since a key in
// a received message may be absent.
BENCODE_STR* str_of(BENCODE_OBJECT* dict, const char* key) {
    return static_cast<BENCODE_STR*>(bc_dict_find(dict, key, BENCODE_KIND_STR));
}

// Lengths are compared first, so memcmp stays inside both buffers and the received data needs no
// terminating zero. A prefix does not match: "pin" against "ping" already fails on 3 versus 4.
bool str_is(const BENCODE_STR* value, const char* text) {
    return value != nullptr && value->len == strlen(text) && memcmp(value->data, text, value->len) == 0;
}

int build_query(const char* name, BencodeTree* arguments, u8** out, u32* out_length, u32* out_key);
int build_reply(const u8* t, u32 t_length, BencodeTree* reply, u8** out, u32* out_length);
int new_dict_with_own_id(BencodeTree* dict);
int finish_message(BENCODE_OBJECT* message, u8** out, u32* out_length);
int node_query(const char* name, const char* target_key, const K_DISTANCE* target, u8** out, u32* out_length,
               u32* out_key);
void send_reply(u32 ip, u16 port, u8* datagram, u32 length);
void offer_to_table(const BENCODE_STR* id, u32 ip, u16 port);

}  // namespace

// ---- counters ----

int dht_message_init(void) {
    u32 seed = 0;
    // The seed only decides where the counter starts. Later keys follow by adding one, so the
    // start is the single unpredictable part of a transaction value.
    if (yb_random_bytes(&seed, sizeof seed) != SUCCESS) {
        // Without the kernel's bytes the clock is all there is; the counter's start is guessable then.
        u32 seconds = 0, ms = 0;
        yb_time(&seconds);
        yb_time_ms(&ms);
        // The product wraps modulo 2^32 and is taken before the exclusive or. Within one second,
        // two different millisecond readings therefore still give two different seeds.
        seed = seconds * 2654435761u ^ ms;
        running_logger("dht: no random bytes, transaction counter seeded from the clock\n");
    }
    // The remainder is at most 4284967294, so the sum is at most 4294967294 and cannot wrap below
    // the minimum. The first query carries this value plus one, because next_packet_id increments
    // before it returns.
    g_packet_id = DHT_MIN_PACKET_ID + seed % (0xFFFFFFFFu - DHT_MIN_PACKET_ID);
    g_token = DHT_FIRST_TOKEN;
    return SUCCESS;
}

u32 dht_get_cur_packet_id(void) { return g_packet_id; }

// ---- queries ----

int dht_build_ping_cmd(const NODE_INFO*, u8** out, u32* out_length) {
    // The output pointers are checked here because finish_message writes through them without a
    // test of its own.
    if (out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    BencodeTree arguments;
    int ret = new_dict_with_own_id(&arguments);
    if (ret != SUCCESS) return ret;
    // The key is received and then dropped, because this builder has no output for it. Until
    // another query is built, dht_get_cur_packet_id still returns the same value.
    u32 key = 0;
    return build_query("ping", &arguments, out, out_length, &key);
}

int dht_build_find_node_cmd(const NODE_INFO*, const K_DISTANCE* target, u8, u8** out, u32* out_length,
                            u32* out_key) {
    return node_query("find_node", "target", target, out, out_length, out_key);
}

int dht_build_get_peers_cmd(const NODE_INFO*, const K_DISTANCE* target, u8, u8** out, u32* out_length,
                            u32* out_key) {
    return node_query("get_peers", "info_hash", target, out, out_length, out_key);
}

// The info hash comes without a length and 20 bytes are read from it, so the caller must supply
// that many. A null token is accepted only together with length 0. The steps are chained through
// ret: the first failure skips the rest, and build_query is not reached, so the transaction
// counter does not move.
int dht_build_announce_cmd(const u8* info_hash, u16 port, const u8* token, u32 token_length, u8** out,
                           u32* out_length) {
    if (info_hash == nullptr || (token == nullptr && token_length != 0) || out == nullptr || out_length == nullptr)
        return ERR_INVALID_ARGUMENT;
    BencodeTree arguments;
    int ret = new_dict_with_own_id(&arguments);
    if (ret == SUCCESS)
        ret = bc_dict_set_str(arguments.get(), "info_hash", reinterpret_cast<const char*>(info_hash),
                              DK_DHT_ID_LENGTH);
    if (ret == SUCCESS) ret = bc_dict_set_int(arguments.get(), "port", port);
    if (ret == SUCCESS)
        ret = bc_dict_set_str(arguments.get(), "token", reinterpret_cast<const char*>(token), token_length);
    if (ret != SUCCESS) return ret;
    u32 key = 0;
    return build_query("announce_peer", &arguments, out, out_length, &key);
}

// ---- replies ----

int dht_build_ping_or_announce_resp_cmd(const u8* t, u32 t_length, u8** out, u32* out_length) {
    // The reply dictionary holds nothing but the own id, which is why one builder serves both ping
    // and announce_peer. A null t or output pointer is caught later, in build_reply.
    BencodeTree reply;
    int ret = new_dict_with_own_id(&reply);
    if (ret != SUCCESS) return ret;
    return build_reply(t, t_length, &reply, out, out_length);
}

int dht_build_find_node_resp_cmd(const u8* t, u32 t_length, const u8* nodes, u32 nodes_length, u8** out,
                                 u32* out_length) {
    // Null nodes with length 0 is allowed and stands for an empty list. Null with a positive
    // length would make the copy read from a null pointer.
    if (nodes == nullptr && nodes_length != 0) return ERR_INVALID_ARGUMENT;
    BencodeTree reply;
    int ret = new_dict_with_own_id(&reply);
    if (ret == SUCCESS) ret = bc_dict_set_str(reply.get(), "nodes", reinterpret_cast<const char*>(nodes), nodes_length);
    if (ret != SUCCESS) return ret;
    return build_reply(t, t_length, &reply, out, out_length);
}

int dht_build_get_peers_resp_cmd(const u8* t, u32 t_length, const char* key_name, const u8* nodes,
                                 u32 nodes_length, u8** out, u32* out_length) {
    if (key_name == nullptr || (nodes == nullptr && nodes_length != 0)) return ERR_INVALID_ARGUMENT;
    // The token has a fixed size of 10 bytes: the counter's decimal digits, then zero bytes. A
    // counter of 10000 gives "10000" followed by five zeros. The largest u32 has ten digits and
    // fills the array, so digits needs an eleventh byte for the terminator, which is not copied
    // into the token.
    char token[DHT_TOKEN_SIZE] = {};
    char digits[DHT_TOKEN_SIZE + 1];
    yb_u32_to_str(g_token, digits, sizeof digits);
    memcpy(token, digits, strlen(digits));
    BencodeTree reply;
    int ret = new_dict_with_own_id(&reply);
    if (ret == SUCCESS)
        ret = bc_dict_set_str(reply.get(), key_name, reinterpret_cast<const char*>(nodes), nodes_length);
    if (ret == SUCCESS) ret = bc_dict_set_str(reply.get(), "token", token, sizeof token);
    if (ret == SUCCESS) ret = build_reply(t, t_length, &reply, out, out_length);
    // The counter advances only after a complete reply exists. If 10000 was sent, the next reply
    // carries 10001; if the build failed, the next attempt uses 10000 again.
    if (ret == SUCCESS) g_token++;
    return ret;
}

// ---- receiving ----

int dht_recv_handle_recv_packet(u32 ip, u16 port, char* buffer, u32 length) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // The parsed tree is held here for the whole dispatch. The handlers take strings such as "t"
    // and "id" as pointers into it, so they must not keep them after returning.
    BencodeTree message;
    int ret = bc_parse_dict(reinterpret_cast<const u8*>(buffer), length, &message, nullptr);
    if (ret != SUCCESS) return ret;
    const BENCODE_STR* y = str_of(message.get(), "y");
    if (y == nullptr) return DK_ERR_DROPPED;
    if (str_is(y, "q")) return dht_on_query(ip, port, message.get());
    if (str_is(y, "r")) return dht_on_response(ip, port, message.get());
    return SUCCESS;  // "e" (an error message) and anything else
}

// Chooses the answer by the query's name and then offers the sender to the routing table. The
// offer is made even when the answer failed, and the answer's result is what the caller gets.
// Since the offer comes last, the nearest nodes of a find_node reply are collected before this
// query can add its own sender.
int dht_on_query(u32 ip, u16 port, BENCODE_OBJECT* message) {
    const BENCODE_STR* q = str_of(message, "q");
    if (q == nullptr) return DK_ERR_DROPPED;
    int ret = SUCCESS;
    if (str_is(q, "ping") || str_is(q, "announce_peer"))
        ret = dht_on_query_ping_or_announce(ip, port, message);
    else if (str_is(q, "find_node"))
        ret = dht_on_query_find_node(ip, port, message, 0);
    else if (str_is(q, "get_peers"))
        ret = dht_on_query_find_node(ip, port, message, 1);
    else
        return SUCCESS;  // an unknown query: no answer, and its sender stays unknown
    offer_to_table(str_of(bc_dict_find(message, "a", BENCODE_KIND_DICT), "id"), ip, port);
    return ret;
}

// Answers both node queries, which differ in the argument that names the target and in the reply
// builder; get_peers replies also carry a token. The message is checked completely before the
// routing table is looked up, so a malformed query is reported as dropped even when there is no
// table.
int dht_on_query_find_node(u32 ip, u16 port, BENCODE_OBJECT* message, int get_peers) {
    BENCODE_OBJECT* arguments = bc_dict_find(message, "a", BENCODE_KIND_DICT);
    const BENCODE_STR* t = str_of(message, "t");
    if (arguments == nullptr || t == nullptr) return DK_ERR_DROPPED;
    const BENCODE_STR* target = str_of(arguments, get_peers ? "info_hash" : "target");
    if (target == nullptr || target->len != DK_DHT_ID_LENGTH) return DK_ERR_DROPPED;
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
    if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;

    K_DISTANCE wanted;
    int ret = k_distance_init(&wanted, reinterpret_cast<const u8*>(target->data), target->len);
    if (ret != SUCCESS) return ret;
    LIST nearest;
    list_init(&nearest);
    u32 count = dk_settings().dht_get_nearest_node_max_num;
    rt_get_nearest_nodes(table, &wanted, &nearest, &count);
    // The distance was needed only for the lookup and is released before anything below can return
    // early.
    k_distance_uninit(&wanted);
    u8 nodes[DHT_NODE_AREA];
    u32 nodes_length = 0;
    for (LIST_NODE* n = nearest.next; n != &nearest; n = n->next) {
        const auto* entry = static_cast<const K_NODE*>(n->element);
        // The area of 512 bytes holds 19 entries: 19 times 26 is 494, and a twentieth would end at
        // 520. Entries beyond that are left out, however large the configured maximum is.
        if (nodes_length + DHT_COMPACT_NODE_SIZE > sizeof nodes) break;
        // An entry is copied as exactly 20 id bytes, so a node with another id length would shift
        // or corrupt the fields behind it. It is skipped without using up space.
        if (k_distance_length(&entry->id) != DK_DHT_ID_LENGTH) continue;
        u8* at = nodes + nodes_length;
        memcpy(at, entry->id.bits, DK_DHT_ID_LENGTH);
        memcpy(at + 20, &entry->ip, 4);  // network order is the wire's
        // The port is held in host order and written high byte first, whatever the machine's byte
        // order: 6881 is 0x1AE1 and becomes 0x1A, 0xE1.
        at[24] = static_cast<u8>(entry->port >> 8);
        at[25] = static_cast<u8>(entry->port);
        nodes_length += DHT_COMPACT_NODE_SIZE;
    }
    // From here on only the bytes copied into nodes are used; the list and its elements are no
    // longer needed.
    list_clear(&nearest);

    const auto* t_bytes = reinterpret_cast<const u8*>(t->data);
    u8* datagram = nullptr;
    u32 length = 0;
    ret = get_peers ? dht_build_get_peers_resp_cmd(t_bytes, t->len, "nodes", nodes, nodes_length, &datagram, &length)
                    : dht_build_find_node_resp_cmd(t_bytes, t->len, nodes, nodes_length, &datagram, &length);
    if (ret != SUCCESS) return ret;
    // The datagram belongs to send_reply from this call on and must not be touched or freed here.
    // A refused send is not reported: the query counts as handled once its reply was built.
    send_reply(ip, port, datagram, length);
    return SUCCESS;
}

// Only "t" is needed, because the reply echoes it and otherwise carries just the own id. The
// arguments of the query are not examined here; the sender's id is picked up afterwards by
// dht_on_query.
int dht_on_query_ping_or_announce(u32 ip, u16 port, BENCODE_OBJECT* message) {
    const BENCODE_STR* t = str_of(message, "t");
    if (t == nullptr) return DK_ERR_DROPPED;
    u8* datagram = nullptr;
    u32 length = 0;
    int ret = dht_build_ping_or_announce_resp_cmd(reinterpret_cast<const u8*>(t->data), t->len, &datagram, &length);
    if (ret != SUCCESS) return ret;
    send_reply(ip, port, datagram, length);
    return SUCCESS;
}

// Handles a reply in three steps: read its key and id, pass it to a waiting lookup, offer the
// sender to the table. A "t" with a non-digit or an id of the wrong length ends the call before
// either of the later steps, so such a sender does not enter the table through this reply.
int dht_on_response(u32 ip, u16 port, BENCODE_OBJECT* message) {
    // Stays null when the reply has no "t". The key is then 0 and the reply goes on like one
    // without a transaction, so it is not dropped for this.
    BENCODE_OBJECT* t = nullptr;
    bc_dict_get_value(message, "t", &t);
    u32 key = 0;
    int ret = dht_transaction_key(t, &key);
    if (ret != SUCCESS) return ret;
    BENCODE_OBJECT* reply = bc_dict_find(message, "r", BENCODE_KIND_DICT);
    const BENCODE_STR* id = str_of(reply, "id");
    // A node id is 20 bytes; a reply naming another is no DHT node's.
    if (id == nullptr || id->len != DK_DHT_ID_LENGTH) return DK_ERR_DROPPED;

    // Whoever can guess a "t" could feed a lookup: only the node the query went to is heard.
    // Any other reply is taken as one without a transaction, like the answers to pings.
    DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_DHT);
    void* waiting = nullptr;
    sh_get_resp_handler(sh, key, &waiting);
    // A key that matches is not enough: when the query did not go to this address and port, the
    // lookup is forgotten and the reply is only used for the offer below.
    if (waiting != nullptr && sh_resp_sent_to(sh, key, ip, port) == 0) waiting = nullptr;
    if (waiting != nullptr) {
        auto* lookup = static_cast<FIND_NODE_HANDLER*>(waiting);
        if (lookup->response != nullptr) lookup->response(lookup, ip, port, 0, reply);
    }
    // Done whether or not a lookup was waiting; this is how nodes that answer a ping reach the
    // routing table.
    offer_to_table(id, ip, port);
    return SUCCESS;
}

// Reverses the decimal text that build_query wrote: "10000001" gives 10000001. Text longer than a
// u32 is reduced, not refused, so "4294967297" gives 1. An empty string gives 0, as no digit is
// read. The output is set to 0 first and keeps that value when a non-digit causes an error.
int dht_transaction_key(BENCODE_OBJECT* t, u32* key) {
    if (key == nullptr) return ERR_INVALID_ARGUMENT;
    *key = 0;
    if (t == nullptr) return SUCCESS;
    if (bc_get_type(t) == BENCODE_KIND_INT) {
        *key = static_cast<u32>(static_cast<BENCODE_INT*>(t)->value);
        return SUCCESS;
    }
    if (bc_get_type(t) != BENCODE_KIND_STR) return SUCCESS;
    const auto* text = static_cast<const BENCODE_STR*>(t);
    u32 value = 0;
    for (u32 i = 0; i < text->len; ++i) {
        const char c = text->data[i];
        if (c < '0' || c > '9') return DK_ERR_DROPPED;
        value = value * 10u + static_cast<u32>(c - '0');  // u32 arithmetic: modulo 2^32
    }
    *key = value;
    return SUCCESS;
}

namespace {

// {"t": counter, "y": "q", "q": name, "a": arguments}; the arguments go into the message.
int build_query(const char* name, BencodeTree* arguments, u8** out, u32* out_length, u32* out_key) {
    // Ten digits are the most a u32 needs, plus the terminating zero.
    char t[11];
    // The key is taken before anything can fail, so a failed build uses up a value. Keys may
    // therefore have gaps, and out_key is written only when the datagram exists.
    const u32 key = next_packet_id();
    yb_u32_to_str(key, t, sizeof t);
    BencodeTree message;
    int ret = bc_dict_create(message.out());
    if (ret == SUCCESS) ret = bc_dict_set_str(message.get(), "t", t, static_cast<u32>(strlen(t)));
    if (ret == SUCCESS) ret = bc_dict_set_str(message.get(), "y", "q", 1);
    if (ret == SUCCESS) ret = bc_dict_set_str(message.get(), "q", name, static_cast<u32>(strlen(name)));
    if (ret == SUCCESS) ret = bc_dict_set_tree(message.get(), "a", arguments);
    if (ret == SUCCESS) ret = finish_message(message.get(), out, out_length);
    if (ret == SUCCESS && out_key != nullptr) *out_key = key;
    return ret;
}

// {"t": the query's bytes, "y": "r", "r": reply}.
int build_reply(const u8* t, u32 t_length, BencodeTree* reply, u8** out, u32* out_length) {
    // The shared check for all reply builders, which pass t and the output pointers on unchecked.
    // An empty "t" with a valid pointer is accepted and echoed.
    if (t == nullptr || out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    BencodeTree message;
    int ret = bc_dict_create(message.out());
    if (ret == SUCCESS) ret = bc_dict_set_str(message.get(), "t", reinterpret_cast<const char*>(t), t_length);
    if (ret == SUCCESS) ret = bc_dict_set_str(message.get(), "y", "r", 1);
    if (ret == SUCCESS) ret = bc_dict_set_tree(message.get(), "r", reply);
    if (ret == SUCCESS) ret = finish_message(message.get(), out, out_length);
    return ret;
}

// The common start of every arguments and reply dictionary built here. Without an own id it
// returns -1 before creating anything, so no message goes out that lacks the sender's id.
int new_dict_with_own_id(BencodeTree* dict) {
    const K_DISTANCE* id = own_id();
    if (id == nullptr) return -1;
    int ret = bc_dict_create(dict->out());
    if (ret == SUCCESS)
        ret = bc_dict_set_str(dict->get(), "id", reinterpret_cast<const char*>(id->bits), DK_DHT_ID_LENGTH);
    return ret;
}

// Writes the message in key order into the message area, then into a datagram of its length.
int finish_message(BENCODE_OBJECT* message, u8** out, u32* out_length) {
    *out = nullptr;
    *out_length = 0;
    // The length is known only after writing, so the text is first made on the stack. Only then is
    // a block of exactly that size allocated, and an earlier failure has no datagram to free.
    char area[DHT_MESSAGE_AREA];
    u32 written = 0;
    int ret = yb_pass_up(message->ops.to_str(message, area, sizeof area, &written));
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(written, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    memcpy(block, area, written);
    *out = static_cast<u8*>(block);
    *out_length = written;
    return SUCCESS;
}

// The shared part of find_node and get_peers, which differ only in the query name and in the key
// that holds the target. The length check must come before the copy, which reads 20 bytes from the
// target whatever its real length is.
int node_query(const char* name, const char* target_key, const K_DISTANCE* target, u8** out, u32* out_length,
               u32* out_key) {
    if (target == nullptr || out == nullptr || out_length == nullptr || out_key == nullptr) return ERR_INVALID_ARGUMENT;
    if (k_distance_length(target) != DK_DHT_ID_LENGTH) return ERR_INVALID_ARGUMENT;
    BencodeTree arguments;
    int ret = new_dict_with_own_id(&arguments);
    if (ret == SUCCESS)
        ret = bc_dict_set_str(arguments.get(), target_key, reinterpret_cast<const char*>(target->bits),
                              DK_DHT_ID_LENGTH);
    if (ret != SUCCESS) return ret;
    return build_query(name, &arguments, out, out_length, out_key);
}

// Replies register no transaction; a refused send frees the datagram here.
void send_reply(u32 ip, u16 port, u8* datagram, u32 length) {
    // The null handler and zero arguments mark a packet for which no answer is awaited. After a
    // successful send the socket handler owns the datagram, so freeing it here as well would
    // release it twice.
    if (sh_send_packet(sh_ptr(DK_INSTANCE_DHT), ip, port, datagram, length, nullptr, 0) != SUCCESS) yb_free(datagram);
}

// A node the table does not take is destroyed again.
void offer_to_table(const BENCODE_STR* id, u32 ip, u16 port) {
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
    if (id == nullptr || table == nullptr) return;
    K_NODE* node = nullptr;
    if (k_node_create(reinterpret_cast<const u8*>(id->data), id->len, ip, port, &node) != SUCCESS) return;
    // On success the table owns the node, and this function must not touch it again.
    if (rt_add_rout_node(table, node) != SUCCESS) k_node_destory(node);
}

}  // namespace
