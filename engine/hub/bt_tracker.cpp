// BitTorrent tracker announcer: the queue, the 1000-ms tick, one HTTP pipe per announce, the
// request text and the reading of the bencoded answer. Engine thread only.

#include "engine/hub/bt_tracker.h"

#include <string.h>

#include "async/engine_loop.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/http_request.h"
#include "engine/connect/http_resource.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "engine/hub/peer_command.h"
#include "platform/bencode.h"
#include "platform/bt_peer_id.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/random.h"
#include "platform/range.h"
#include "platform/url.h"

namespace {

constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr u32 kFirstBodyCapacity = 16 * 1024;
constexpr u32 kDottedMax = 15;  // "255.255.255.255"

struct Announcer {
    bool started;
    LIST queue;                    // BT_TRACKER_COMMAND*, oldest first
    BT_TRACKER_COMMAND* current;   // the running announce, taken off the queue
    HTTP_RESOURCE* resource;
    DATA_PIPE* pipe;
    u32 timer;                     // the repeating tick, 0 when not armed
    PIPE_FUNCTION_TABLE table;
    PIPE_INTERFACE pipe_interface;
    u8* body;                      // the answer gathered so far
    u32 body_length;
    u32 body_capacity;
    u64 size_from_pipe;            // the answer's length as the pipe learned it, 0 while unknown
    // While an answer is read the pipe is inside its own callback: a cancel from the peer sink
    // must not close it under its feet, so the close waits for the next tick.
    bool reading;
    bool close_pending;
};

Announcer g;

int on_tick(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
void start_next();
int start_current();
void finish_current(int result);
void close_pipe();
void stop_timer_when_idle();
void forget_body();
bool gather(const u8* bytes, u32 length);
void read_answer();

// ---- the function table ----

int table_change_range(DATA_PIPE* pipe, const RANGE* range, u32) { return http_pipe_change_ranges(pipe, range); }
u64 table_get_file_size(DATA_PIPE*) { return 0; }
int table_set_file_size(DATA_PIPE* pipe, u64 size);
int table_get_data_buffer(DATA_PIPE*, u8** buffer, u32* length) {
    return dm_get_buffer_from_data_buffer(length, buffer);
}
int table_free_data_buffer(DATA_PIPE*, u8** buffer, u32 buffer_size) {
    return dm_free_buffer_to_data_buffer(buffer_size, buffer);
}
int table_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size, RESOURCE*);
int table_read_data(DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*) { return SUCCESS; }
int table_notify_dispatch_data_finish(DATA_PIPE*) { return SUCCESS; }
int table_get_file_type(DATA_PIPE*) { return 0; }

}  // namespace

// ---- module life ----

int init_bt_tracker(void) {
    if (g.started) return SUCCESS;
    g = Announcer{};
    list_init(&g.queue);
    PIPE_FUNCTION_TABLE* t = &g.table;
    t->change_range = table_change_range;
    t->get_dispatcher_range = common_pipe_get_dispatcher_range_handler;
    t->set_dispatcher_range = common_pipe_set_dispatcher_range_handler;
    t->get_file_size = table_get_file_size;
    t->set_file_size = table_set_file_size;
    t->get_data_buffer = table_get_data_buffer;
    t->free_data_buffer = table_free_data_buffer;
    t->put_data = table_put_data;
    t->read_data = table_read_data;
    t->notify_dispatch_data_finish = table_notify_dispatch_data_finish;
    t->get_file_type = table_get_file_type;
    pi_init_pipe_interface(&g.pipe_interface, PIPE_INTERFACE_COMMON, 0, nullptr, &g.table);
    g.started = true;
    return SUCCESS;
}

int uninit_bt_tracker(void) {
    if (!g.started) return SUCCESS;
    void* element = nullptr;
    while (list_pop(&g.queue, &element) == SUCCESS && element != nullptr) yb_free(element);
    yb_free(g.current);
    if (g.timer != 0) cancel_timer(g.timer);
    forget_body();
    // The HTTP pipe and resource modules stop before this one and took their records with them.
    g = Announcer{};
    return SUCCESS;
}

// ---- queries ----

int res_query_bt_tracker_impl(RES_QUERY_REQUESTER* requester, BT_TRACKER_CALLBACK callback, const char* url,
                              const u8* info_hash) {
    if (callback == nullptr || url == nullptr || info_hash == nullptr) return -1;
    const size_t url_length = strnlen(url, BT_TRACKER_URL_SIZE);
    if (url_length >= BT_TRACKER_URL_SIZE) return -1;
    if (!g.started) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_TRACKER_COMMAND), &block);
    if (ret != SUCCESS) return ret;
    auto* cmd = static_cast<BT_TRACKER_COMMAND*>(block);
    memset(cmd, 0, sizeof *cmd);
    cmd->callback = callback;
    cmd->requester = requester;
    memcpy(cmd->url, url, url_length);
    memcpy(cmd->info_hash, info_hash, BT_TRACKER_INFO_HASH_SIZE);
    ret = list_push(&g.queue, cmd);
    if (ret != SUCCESS) {
        yb_free(cmd);
        return ret;
    }
    if (g.timer == 0) {
        ret = start_timer(on_tick, MSG_NOTICE_FOREVER, BT_TRACKER_TICK_MS, 0, nullptr, &g.timer);
        if (ret != SUCCESS) {
            g.timer = 0;
            list_erase(&g.queue, g.queue.prev);
            yb_free(cmd);
            return ret;
        }
    }
    return SUCCESS;
}

int bt_tracker_exist(const RES_QUERY_REQUESTER* requester) {
    if (!g.started) return 0;
    if (g.current != nullptr && g.current->requester == requester) return 1;
    for (LIST_NODE* n = g.queue.next; n != &g.queue; n = n->next) {
        if (static_cast<BT_TRACKER_COMMAND*>(n->element)->requester == requester) return 1;
    }
    return 0;
}

int bt_tracker_cancel_query(const RES_QUERY_REQUESTER* requester) {
    if (!g.started) return SUCCESS;
    for (LIST_NODE* n = g.queue.next; n != &g.queue;) {
        LIST_NODE* next = n->next;
        auto* cmd = static_cast<BT_TRACKER_COMMAND*>(n->element);
        if (cmd->requester == requester) {
            list_erase(&g.queue, n);
            yb_free(cmd);
        }
        n = next;
    }
    if (g.current != nullptr && g.current->requester == requester) {
        yb_free(g.current);
        g.current = nullptr;
        if (g.reading)
            g.close_pending = true;
        else
            close_pipe();
    }
    stop_timer_when_idle();
    return SUCCESS;
}

void bt_tracker_get_status(BT_TRACKER_STATUS* out) {
    if (out == nullptr) return;
    *out = BT_TRACKER_STATUS{};
    if (!g.started) return;
    out->queued = list_size(&g.queue);
    out->current = g.current != nullptr ? g.current->requester : nullptr;
    out->outcome = g.current != nullptr ? g.current->outcome : 0;
    out->has_pipe = g.pipe != nullptr ? 1 : 0;
    out->pipe_failed = g.pipe != nullptr && dp_get_state(g.pipe) == PIPE_STATE_FAILED ? 1 : 0;
    out->timer_armed = g.timer != 0 ? 1 : 0;
}

// ---- the request ----

int bt_tracker_build_query_cmd(const BT_TRACKER_COMMAND* cmd, char** out, u32* out_length) {
    if (cmd == nullptr || out == nullptr || out_length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_length = 0;
    const u32 url_length = static_cast<u32>(strnlen(cmd->url, BT_TRACKER_URL_SIZE));
    // The path goes into the request line as it is: a line break or blank would split it.
    for (u32 i = 0; i < url_length; ++i) {
        const u8 c = static_cast<u8>(cmd->url[i]);
        if (c <= 0x20 || c == 0x7F) return -1;
    }
    URL_OBJECT url;
    if (yb_url_to_object(cmd->url, url_length, &url) != SUCCESS) return -1;

    char hash[BT_TRACKER_ESCAPED_ID_MAX + 1];
    u32 hash_length = BT_TRACKER_ESCAPED_ID_MAX;
    if (bt_escape_string(cmd->info_hash, BT_TRACKER_INFO_HASH_SIZE, hash, &hash_length) != SUCCESS) return -1;
    hash[hash_length] = '\0';
    u8 peer_id[BT_PEER_ID_SIZE];
    if (bt_get_local_peerid(peer_id, sizeof peer_id) != SUCCESS) return -1;
    char id[BT_TRACKER_ESCAPED_ID_MAX + 1];
    u32 id_length = BT_TRACKER_ESCAPED_ID_MAX;
    if (bt_escape_string(peer_id, sizeof peer_id, id, &id_length) != SUCCESS) return -1;
    id[id_length] = '\0';
    // The key lets a tracker tell this box's announces from others behind the same address: from
    // the kernel's source, so that no two starts of the engine share a key sequence.
    i32 key = 0;
    if (yb_random_bytes(&key, sizeof key) != SUCCESS) return -1;
    char ip[kDottedMax + 1] = {};
    yb_inet_ntoa(yb_get_local_ip(), ip, kDottedMax);
    u16 tcp_port = 0;
    res_query_get_ptl_ports(&tcp_port, nullptr);
    // A server behind another port than its scheme's may serve several names; the Host line names
    // it whole.
    char host[HTTP_HOST_LINE_SIZE];
    http_host_line(&url, host);
    // The tracker URL's own query (a passkey) stays; the announce keys follow it.
    const char* separator = strchr(url.path, '?') != nullptr ? "&" : "?";

    // One byte more than a request may take tells a request that fits from one that was cut.
    void* block = nullptr;
    int ret = yb_malloc(BT_TRACKER_REQUEST_SIZE + 1, &block);
    if (ret != SUCCESS) return ret;
    char* text = static_cast<char*>(block);
    const int length = yb_snprintf(
        text, BT_TRACKER_REQUEST_SIZE + 1,
        "GET %s%sinfo_hash=%s&peer_id=%s&ip=%s&port=%u&uploaded=0&downloaded=0&left=" BT_TRACKER_LEFT_BYTES
        "&numwant=" BT_TRACKER_NUMWANT "&key=%d&compact=1&event=%s HTTP/1.0\r\n"
        "Host: %s\r\nUser-Agent: Bittorrent\r\nAccept: */*\r\nConnection: closed\r\n\r\n",
        url.path, separator, hash, id, ip, static_cast<unsigned>(tcp_port), static_cast<int>(key), BT_TRACKER_EVENT, host);
    if (length <= 0 || length >= BT_TRACKER_REQUEST_SIZE) {
        yb_free(text);
        return -1;
    }
    *out = text;
    *out_length = static_cast<u32>(length);
    return SUCCESS;
}

namespace {

// ---- the tick ----

int on_tick(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (!g.started || msg_id != g.timer || result == MSG_CANCELLED) return 0;
    if (g.close_pending) close_pipe();
    if (g.pipe == nullptr) {
        if (g.current == nullptr) start_next();
        return 0;
    }
    BT_TRACKER_COMMAND* cmd = g.current;
    if (cmd == nullptr) return 0;
    // Only an answer not yet read fails with its pipe: an answer without a length ends with the
    // server's close, which the pipe takes for a failure after it delivered the last bytes.
    if (cmd->outcome == BT_TRACKER_RUNNING && dp_get_state(g.pipe) == PIPE_STATE_FAILED)
        cmd->outcome = BT_TRACKER_FAILED;
    if (cmd->outcome == BT_TRACKER_RUNNING) return 0;
    finish_current(cmd->outcome == BT_TRACKER_PEERS_RECEIVED ? 0 : -1);
    start_next();
    return 0;
}

// Starts queued announces until one runs; those that cannot start end at once with their error.
void start_next() {
    while (g.current == nullptr && g.pipe == nullptr) {
        void* element = nullptr;
        list_pop(&g.queue, &element);
        if (element == nullptr) break;
        g.current = static_cast<BT_TRACKER_COMMAND*>(element);
        const int ret = start_current();
        if (ret == SUCCESS) return;
        finish_current(ret);
    }
    stop_timer_when_idle();
}

int start_current() {
    const BT_TRACKER_COMMAND* cmd = g.current;
    int ret = http_resource_create(cmd->url, static_cast<u32>(strlen(cmd->url)), nullptr, 0, 1, &g.resource);
    if (ret != SUCCESS) return ret;
    ret = http_pipe_create(nullptr, &g.resource->head, &g.pipe);
    if (ret != SUCCESS) return ret;
    dp_set_pipe_interface(g.pipe, &g.pipe_interface);
    char* text = nullptr;
    u32 length = 0;
    ret = bt_tracker_build_query_cmd(cmd, &text, &length);
    if (ret != SUCCESS) return ret;
    ret = http_pipe_set_request(g.pipe, text, length);
    yb_free(text);
    if (ret != SUCCESS) return ret;
    ret = http_pipe_open(g.pipe);
    if (ret != SUCCESS) return ret;
    const RANGE all = {0, kAllUnits};
    return pi_pipe_change_range(g.pipe, &all, 0);
}

// The record leaves the announcer before its callback runs, so that the callback may queue or
// cancel announces.
void finish_current(int result) {
    BT_TRACKER_COMMAND* cmd = g.current;
    g.current = nullptr;
    close_pipe();
    if (cmd == nullptr) return;
    cmd->callback(cmd->requester, result);
    yb_free(cmd);
}

void close_pipe() {
    g.close_pending = false;
    if (g.pipe != nullptr) http_pipe_close(g.pipe);
    g.pipe = nullptr;
    if (g.resource != nullptr) http_resource_destroy(&g.resource);
    g.resource = nullptr;
    forget_body();
}

void stop_timer_when_idle() {
    if (g.timer == 0 || g.pipe != nullptr || g.current != nullptr || list_size(&g.queue) != 0) return;
    cancel_timer(g.timer);
    g.timer = 0;
}

// ---- the answer ----

int table_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                   RESOURCE*) {
    BT_TRACKER_COMMAND* cmd = g.current;
    if (pipe == g.pipe && cmd != nullptr && cmd->outcome == BT_TRACKER_RUNNING && buffer != nullptr) {
        if (!gather(*buffer, data_length)) {
            cmd->outcome = BT_TRACKER_FAILED;
            forget_body();
        } else {
            // The pipe hands over whole units; a shorter one, or reaching the announced length,
            // ends the answer.
            const u64 units_bytes = range != nullptr ? static_cast<u64>(range->num) * DATA_UNIT_SIZE : 0;
            u64 announced = g.resource != nullptr ? g.resource->server_file_size : 0;
            if (announced == 0) announced = g.size_from_pipe;
            if (data_length < units_bytes || (announced != 0 && g.body_length >= announced)) read_answer();
        }
    }
    if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_size, buffer);
    return SUCCESS;
}

// An answer without a length ends with its connection; the pipe then takes the size from the data
// it handed over, and when that was all of it, the answer is complete.
int table_set_file_size(DATA_PIPE* pipe, u64 size) {
    BT_TRACKER_COMMAND* cmd = g.current;
    if (pipe != g.pipe || cmd == nullptr || cmd->outcome != BT_TRACKER_RUNNING) return SUCCESS;
    g.size_from_pipe = size;
    if (size != 0 && g.body_length >= size) read_answer();
    return SUCCESS;
}

// Appends to the answer; false past BT_TRACKER_ANSWER_MAX or without memory.
bool gather(const u8* bytes, u32 length) {
    if (length == 0) return true;
    if (bytes == nullptr || length > BT_TRACKER_ANSWER_MAX - g.body_length) return false;
    const u32 needed = g.body_length + length;
    if (needed > g.body_capacity) {
        u32 capacity = g.body_capacity == 0 ? kFirstBodyCapacity : g.body_capacity;
        while (capacity < needed) capacity *= 2;
        void* block = nullptr;
        if (yb_malloc(capacity, &block) != SUCCESS) return false;
        if (g.body_length > 0) memcpy(block, g.body, g.body_length);
        yb_free(g.body);
        g.body = static_cast<u8*>(block);
        g.body_capacity = capacity;
    }
    memcpy(g.body + g.body_length, bytes, length);
    g.body_length = needed;
    return true;
}

void forget_body() {
    yb_free(g.body);
    g.body = nullptr;
    g.body_length = 0;
    g.body_capacity = 0;
    g.size_from_pipe = 0;
}

BENCODE_OBJECT* parse_body() {
    if (g.body_length == 0) return nullptr;
    BENCODE_PARSER* parser = nullptr;
    if (bc_parser_create(g.body, g.body_capacity, g.body_length, &parser) != SUCCESS) return nullptr;
    BENCODE_OBJECT* root = nullptr;
    if (bc_parser_str(parser, &root) != SUCCESS) root = nullptr;
    bc_parser_destory(parser);
    return root;
}

BENCODE_OBJECT* value_of(BENCODE_OBJECT* dict, const char* key) {
    BENCODE_OBJECT* value = nullptr;
    if (bc_dict_get_value(dict, key, &value) != SUCCESS) return nullptr;
    return value;
}

// Hands one peer to the sink; false once the sink has cancelled the announce.
bool hand_over(BT_TRACKER_COMMAND* cmd, u32 address, u16 port) {
    RES_QUERY_ADD_BT_RESOURCE sink = res_query_get_bt_res_handler();
    if (sink != nullptr) sink(cmd->requester, address, port, cmd);
    return g.current == cmd;
}

bool hand_over_compact(BT_TRACKER_COMMAND* cmd, const BENCODE_STR* peers) {
    if (peers->len == 0 || peers->len % BT_TRACKER_COMPACT_PEER_SIZE != 0) return true;
    const auto* bytes = reinterpret_cast<const u8*>(peers->data);
    for (u32 at = 0; at < peers->len; at += BT_TRACKER_COMPACT_PEER_SIZE) {
        u32 address = 0;
        memcpy(&address, bytes + at, 4);
        const u16 port = static_cast<u16>((bytes[at + 4] << 8) | bytes[at + 5]);
        if (!hand_over(cmd, address, port)) return false;
    }
    return true;
}

// Dictionary peers: only a dotted IPv4 "ip" is taken; host names and IPv6 texts are skipped.
bool hand_over_dictionaries(BT_TRACKER_COMMAND* cmd, BENCODE_LIST* peers) {
    for (LIST_NODE* n = peers->items.next; n != &peers->items; n = n->next) {
        auto* item = static_cast<BENCODE_OBJECT*>(n->element);
        if (bc_get_type(item) != BENCODE_KIND_DICT) continue;
        BENCODE_OBJECT* ip = value_of(item, "ip");
        BENCODE_OBJECT* port = value_of(item, "port");
        if (ip == nullptr || port == nullptr || bc_get_type(ip) != BENCODE_KIND_STR ||
            bc_get_type(port) != BENCODE_KIND_INT)
            continue;
        const auto* text = static_cast<const BENCODE_STR*>(ip);
        u32 address = 0;
        if (strlen(text->data) != text->len || yb_inet_aton(text->data, &address) != SUCCESS) continue;
        const u16 port_value = static_cast<u16>(static_cast<const BENCODE_INT*>(port)->value & 0xFFFF);
        if (!hand_over(cmd, address, port_value)) return false;
    }
    return true;
}

// Reads the gathered answer and sets the announce's outcome; its peers go to the sink first.
void read_answer() {
    BT_TRACKER_COMMAND* cmd = g.current;
    BENCODE_OBJECT* root = parse_body();
    forget_body();
    u32 outcome = BT_TRACKER_FAILED;
    bool still_current = true;
    g.reading = true;
    if (root != nullptr && bc_get_type(root) == BENCODE_KIND_DICT && value_of(root, "failure reason") == nullptr) {
        BENCODE_OBJECT* peers = value_of(root, "peers");
        const u32 kind = peers != nullptr ? bc_get_type(peers) : static_cast<u32>(BENCODE_KIND_INT);
        if (kind == BENCODE_KIND_STR) {
            still_current = hand_over_compact(cmd, static_cast<BENCODE_STR*>(peers));
            outcome = BT_TRACKER_PEERS_RECEIVED;
        } else if (kind == BENCODE_KIND_LIST) {
            still_current = hand_over_dictionaries(cmd, static_cast<BENCODE_LIST*>(peers));
            outcome = BT_TRACKER_PEERS_RECEIVED;
        }
    }
    g.reading = false;
    if (root != nullptr) root->ops.uninit(root);
    if (still_current) cmd->outcome = outcome;
}

}  // namespace
