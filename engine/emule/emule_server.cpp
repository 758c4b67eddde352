// The eMule server link: choosing and trying servers with the back-off, the login, the receive
// framing and the opcode handler, the source queries and the call-back requests, and the UDP
// answers. One link at a time: the next is made only after the socket device of the last one has
// closed (its close slot destroys it). Engine thread only.

#include "engine/emule/emule_server.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_notify.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_tag.h"
#include "engine/emule/emule_udp_device.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

enum : u32 {
    kHead = EMULE_PACKET_HEAD_SIZE,
    kMaxPacketLength = EMULE_PACKET_MAX - EMULE_PACKET_HEAD_SIZE,
    kHashSize = 16,
    kMaxSources = 255,
    kSmallSizeBytes = 4,
    kLargeSizeBytes = 12,
};

struct ServerLink {
    bool running = false;
    SET set;
    LIST priority;               // EMULE_SERVER* still to try, in order
    EMULE_SERVER* designated = nullptr;  // the settings' server; not in the set
    EMULE_SERVER_DEVICE device = {};
    EMULE_SERVER_ENCRYPTOR encryptor = {};
    u32 retry_timer_id = 0;
    u32 retry_delay_ms = EMULE_SERVER_RETRY_FIRST_MS;
    u32 connects = 0;
    bool ready = false;          // set and list initialised
    const EMULE_TRANSPORT_OPS* test_ops = nullptr;
    void* test_transport = nullptr;
};

ServerLink g;

const EMULE_SOCKET_DEVICE_CALLBACK_TABLE kCallbacks = {
    emule_server_device_connect_callback, emule_server_device_send_callback,
    emule_server_device_recv_callback,    nullptr,
    emule_server_device_close_callback,   emule_server_device_notify_error,
};

void load_servers();
void try_connect();
bool refill_priority();
void schedule_retry();
int on_retry(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
void close_link();
void release_buffer();

void await(u32 bytes);
void frame();
int send_on_link(char* packet, u32 length);
int send_login();
int new_packet(u8 opcode, u32 body_length, char** packet, char** cursor, i32* remaining);
int put_size(char** cursor, i32* remaining, u64 size);
u32 size_bytes(u64 size) { return size >= EMULE_SERVER_LARGE_FILE_SIZE ? kLargeSizeBytes : kSmallSizeBytes; }
int send_udp_query(const EMULE_SERVER* server, const u8* file_hash, u64 file_size);

int on_id_change(char** cursor, i32* remaining);
int on_found_sources(char** cursor, i32* remaining, bool obfuscated, u32 server_ip, u16 server_port);
int on_callback_requested(char** cursor, i32* remaining);
int skip_text(char** cursor, i32* remaining);
bool is_known_udp_sender(u32 ip, u16 port);

}  // namespace

// ---- life ----

int emule_server_start(void) {
    if (g.device.socket_device != nullptr) return -1;  // the last link's close has not finished
    if (g.ready) emule_server_stop();
    emule_server_set_init(&g.set);
    list_init(&g.priority);
    g.ready = true;
    g.device = EMULE_SERVER_DEVICE{};
    emule_server_encryptor_init(&g.encryptor);
    g.retry_delay_ms = EMULE_SERVER_RETRY_FIRST_MS;
    g.connects = 0;
    g.running = true;
    load_servers();
    try_connect();
    return SUCCESS;
}

int emule_server_stop(void) {
    g.running = false;
    if (g.retry_timer_id != 0) cancel_timer(g.retry_timer_id);
    g.retry_timer_id = 0;
    close_link();
    g.device.server = nullptr;
    if (!g.ready) return SUCCESS;
    list_clear(&g.priority);
    emule_server_set_clear(&g.set);
    emule_free_emule_server_slip(g.designated);
    g.designated = nullptr;
    g.ready = false;
    return SUCCESS;
}

int emule_server_force_close(void) {
    if (g.device.socket_device != nullptr) emule_socket_device_force_destroy(g.device.socket_device);
    g.device.socket_device = nullptr;
    release_buffer();
    g.device.closing = 0;
    return SUCCESS;
}

// ---- queries ----

int emule_server_query_source(const u8* file_hash, u64 file_size) {
    if (file_hash == nullptr) return ERR_INVALID_ARGUMENT;
    if (!emule_enable_server() || !g.ready) return -1;
    int ret = -1;
    if (g.device.logged_in != 0) {
        const u8 opcode = emule_enable_obfuscation() ? EMULE_OP_GET_SOURCES_OBFUSCATED : EMULE_OP_GET_SOURCES;
        char* packet = nullptr;
        char* cursor = nullptr;
        i32 remaining = 0;
        ret = new_packet(opcode, kHashSize + size_bytes(file_size), &packet, &cursor, &remaining);
        if (ret == SUCCESS) {
            yb_set_bytes(&cursor, &remaining, file_hash, kHashSize);
            put_size(&cursor, &remaining, file_size);
            ret = send_on_link(packet, static_cast<u32>(cursor - packet));
        }
    }
    for (SET_NODE* n = g.set.end.left; n != &g.set.end; n = successor(&g.set, n)) {
        const int sent = send_udp_query(static_cast<EMULE_SERVER*>(n->element), file_hash, file_size);
        if (sent != ERR_INVALID_ARGUMENT) ret = sent;
    }
    return ret;
}

int emule_server_request_callback(u32 low_id) {
    if (g.device.logged_in == 0 || g.device.socket_device == nullptr || g.device.closing != 0) return -1;
    char* packet = nullptr;
    char* cursor = nullptr;
    i32 remaining = 0;
    int ret = new_packet(EMULE_OP_CALLBACK_REQUEST, 4, &packet, &cursor, &remaining);
    if (ret != SUCCESS) return ret;
    yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(low_id));
    return send_on_link(packet, static_cast<u32>(cursor - packet));
}

int emule_is_local_server(u32 ip, u16 port) {
    const EMULE_SERVER* server = g.device.server;
    return server != nullptr && server->ip == ip && server->port == port ? 1 : 0;
}

int emule_get_local_server(u32* ip, u16* port) {
    const EMULE_SERVER* server = emule_enable_server() ? g.device.server : nullptr;
    if (ip != nullptr) *ip = server != nullptr ? server->ip : 0;
    if (port != nullptr) *port = server != nullptr ? server->port : 0;
    return SUCCESS;
}

int emule_server_recv_udp_cmd(const char* data, u32 length, u32 ip, u16 port) {
    if (data == nullptr || length == 0 || !g.ready) return SUCCESS;
    if (static_cast<u8>(data[0]) != EMULE_OP_UDP_FOUND_SOURCES) return SUCCESS;
    // Anyone can send a datagram: sources are taken only from where a server answers.
    if (!is_known_udp_sender(ip, port)) return SUCCESS;
    char* cursor = const_cast<char*>(data) + 1;
    i32 remaining = static_cast<i32>(length - 1);
    on_found_sources(&cursor, &remaining, false, 0, 0);
    return SUCCESS;
}

// ---- the opcode handler ----

int emule_server_recv_cmd(char* packet, u32 length) {
    if (packet == nullptr || length == 0) return ERR_BUFFER_TOO_SMALL;
    char* cursor = packet + 1;
    i32 remaining = static_cast<i32>(length - 1);
    const EMULE_SERVER* server = g.device.server;
    switch (static_cast<u8>(packet[0])) {
        case EMULE_OP_SERVER_STATUS: {
            i32 users = 0, files = 0;
            int ret = yb_get_int32_from_lt(&cursor, &remaining, &users);
            return ret == SUCCESS ? yb_get_int32_from_lt(&cursor, &remaining, &files) : ret;
        }
        case EMULE_OP_CALLBACK_REQUESTED:
            return on_callback_requested(&cursor, &remaining);
        case EMULE_OP_SERVER_MESSAGE:
            return skip_text(&cursor, &remaining);
        case EMULE_OP_ID_CHANGE:
            return on_id_change(&cursor, &remaining);
        case EMULE_OP_FOUND_SOURCES:
        case EMULE_OP_FOUND_SOURCES_OBFUSCATED:
            return on_found_sources(&cursor, &remaining, static_cast<u8>(packet[0]) == EMULE_OP_FOUND_SOURCES_OBFUSCATED,
                                    server != nullptr ? server->ip : 0, server != nullptr ? server->port : 0);
        default:
            // Server lists, idents, search results ...: real servers send them unasked.
            return SUCCESS;
    }
}

// ---- the link's callbacks ----

int emule_server_device_connect_callback(void*, int result) {
    EMULE_SERVER_DEVICE& d = g.device;
    // A failure reaches notify_error, which closes the link.
    if (result != SUCCESS || d.closing != 0) return SUCCESS;
    const int ret = send_login();
    if (ret != SUCCESS) {
        close_link();
        return SUCCESS;
    }
    d.recv_fill = 0;
    await(kHead);
    return SUCCESS;
}

int emule_server_device_send_callback(void*, char* buffer, u32, int) {
    yb_free(buffer);
    return SUCCESS;
}

int emule_server_device_recv_callback(void*, char*, u32 length, int result) {
    EMULE_SERVER_DEVICE& d = g.device;
    if (d.closing != 0) return SUCCESS;
    if (result != SUCCESS) {
        // Logged-in servers stay silent for minutes: only a head that never began is awaited again.
        if (result == MSG_TIMEOUT && d.logged_in != 0 && d.recv_fill == 0 && length == 0) d.head_timed_out = 1;
        return SUCCESS;  // notify_error follows
    }
    d.recv_fill += length;
    frame();
    return SUCCESS;
}

int emule_server_device_close_callback(void*) {
    EMULE_SERVER_DEVICE& d = g.device;
    emule_socket_device_destroy(d.socket_device);
    d.socket_device = nullptr;
    release_buffer();
    d.closing = 0;
    d.logged_in = 0;
    d.head_timed_out = 0;
    d.server = nullptr;
    if (g.running) schedule_retry();
    return SUCCESS;
}

int emule_server_device_notify_error(void*, int error) {
    EMULE_SERVER_DEVICE& d = g.device;
    if (d.closing != 0) return SUCCESS;
    if (d.head_timed_out != 0 && error == MSG_TIMEOUT) {
        d.head_timed_out = 0;
        await(kHead);
        return SUCCESS;
    }
    close_link();
    return SUCCESS;
}

// ---- for tests ----

void emule_server_set_transport_for_test(const EMULE_TRANSPORT_OPS* ops, void* transport) {
    g.test_ops = ops;
    g.test_transport = transport;
}

const EMULE_SERVER_DEVICE* emule_server_get_device(void) { return &g.device; }
SET* emule_server_get_set(void) { return g.ready ? &g.set : nullptr; }
const EMULE_SERVER_ENCRYPTOR* emule_server_get_encryptor(void) { return &g.encryptor; }
u32 emule_server_retry_delay_ms(void) { return g.retry_delay_ms; }
u32 emule_server_connect_count(void) { return g.connects; }

namespace {

void load_servers() {
    char path[SETTINGS_PATH_SIZE] = "";
    if (emule_server_met_path(path, sizeof path) != SUCCESS) return;
    // A missing file is normal with a designated server; a damaged one keeps what could be read.
    emule_server_met_load(&g.set, path);
}

// Takes the next server off the priority list and connects to it; without a server there is no
// link (until the next start).
void try_connect() {
    if (!g.running || g.device.socket_device != nullptr) return;
    if (!refill_priority()) return;
    void* next = nullptr;
    list_pop(&g.priority, &next);
    auto* server = static_cast<EMULE_SERVER*>(next);
    EMULE_SERVER_DEVICE& d = g.device;
    d.server = server;
    d.logged_in = 0;
    d.recv_fill = 0;
    d.head_timed_out = 0;
    emule_server_encryptor_init(&g.encryptor);
    EMULE_SERVER_ENCRYPTOR* encryptor = emule_enable_obfuscation() ? &g.encryptor : nullptr;
    EMULE_SOCKET_DEVICE* device = nullptr;
    int ret = SUCCESS;
    if (g.test_ops != nullptr) {
        ret = emule_socket_device_create_on_transport(&device, g.test_ops, g.test_transport, &kCallbacks, &g.device);
        if (ret == SUCCESS) device->encryptor = encryptor;
    } else {
        ret = emule_socket_device_create(&device, 0, encryptor, &kCallbacks, &g.device);
    }
    if (ret == SUCCESS) {
        ret = emule_socket_device_connect(device, server->ip, server->port, nullptr);
        if (ret != SUCCESS) emule_socket_device_destroy(device);
    }
    g.connects++;
    if (ret != SUCCESS) {
        d.server = nullptr;
        schedule_retry();
        return;
    }
    d.socket_device = device;
}

// The designated server alone, else every server of the set in set order. False when none.
bool refill_priority() {
    if (list_size(&g.priority) > 0) return true;
    u32 ip = 0;
    u16 port = 0;
    if (emule_designate_server(&ip, &port)) {
        if (g.designated == nullptr && emule_server_create(&g.designated, ip, port) != SUCCESS) return false;
        g.designated->ip = ip;
        g.designated->port = port;
        return list_push(&g.priority, g.designated) == SUCCESS;
    }
    for (SET_NODE* n = g.set.end.left; n != &g.set.end; n = successor(&g.set, n))
        if (list_push(&g.priority, n->element) != SUCCESS) break;
    return list_size(&g.priority) > 0;
}

void schedule_retry() {
    if (!g.running || g.retry_timer_id != 0) return;
    if (start_timer(on_retry, 1, g.retry_delay_ms, 0, nullptr, &g.retry_timer_id) != SUCCESS) {
        g.retry_timer_id = 0;
        return;
    }
    g.retry_delay_ms = g.retry_delay_ms >= EMULE_SERVER_RETRY_MAX_MS / 2 ? static_cast<u32>(EMULE_SERVER_RETRY_MAX_MS)
                                                                        : g.retry_delay_ms * 2;
}

int on_retry(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (msg_id != g.retry_timer_id) return SUCCESS;
    g.retry_timer_id = 0;
    if (result != MSG_CANCELLED) try_connect();
    return SUCCESS;
}

// Every end of a link comes here; the close slot finishes it (at once when nothing is pending).
void close_link() {
    EMULE_SERVER_DEVICE& d = g.device;
    if (d.socket_device == nullptr || d.closing != 0) return;
    d.closing = 1;
    d.logged_in = 0;
    emule_socket_device_close(d.socket_device);
}

// Only once the socket device has closed: a receive in flight writes into the buffer until then.
void release_buffer() {
    yb_free(g.device.recv_buffer);
    g.device.recv_buffer = nullptr;
    g.device.recv_capacity = 0;
    g.device.recv_fill = 0;
}

// Receives `bytes` more after the fill, growing the buffer to hold them (at least 1024 bytes).
void await(u32 bytes) {
    EMULE_SERVER_DEVICE& d = g.device;
    const u32 needed = d.recv_fill + bytes;
    if (needed > d.recv_capacity) {
        const u32 capacity = needed < EMULE_CMD_BUFFER_MIN ? static_cast<u32>(EMULE_CMD_BUFFER_MIN) : needed;
        void* block = nullptr;
        if (yb_malloc(capacity, &block) != SUCCESS) return close_link();
        if (d.recv_fill > 0) memcpy(block, d.recv_buffer, d.recv_fill);
        yb_free(d.recv_buffer);
        d.recv_buffer = static_cast<char*>(block);
        d.recv_capacity = capacity;
    }
    if (emule_socket_device_recv(d.socket_device, d.recv_buffer + d.recv_fill, bytes, 0) != SUCCESS) close_link();
}

// What the bytes so far say: await more, hand a packet on (or skip it), or end the link.
void frame() {
    EMULE_SERVER_DEVICE& d = g.device;
    if (d.recv_fill < kHead) return await(kHead - d.recv_fill);
    const u8* head = reinterpret_cast<const u8*>(d.recv_buffer);
    if (head[0] != EMULE_PROTOCOL_EDONKEY && head[0] != EMULE_PROTOCOL_EMULE && head[0] != EMULE_PROTOCOL_PACKED)
        return close_link();
    const u32 length = static_cast<u32>(head[1]) | static_cast<u32>(head[2]) << 8 | static_cast<u32>(head[3]) << 16 |
                       static_cast<u32>(head[4]) << 24;
    // Every packet holds its opcode; nothing longer than a peer's largest packet is buffered.
    if (length == 0 || length > kMaxPacketLength) return close_link();
    const u32 total = length + kHead;
    if (d.recv_fill < total) return await(total - d.recv_fill);
    // The box has no inflater for packed bodies: the packet is skipped whole.
    if (head[0] != EMULE_PROTOCOL_PACKED) {
        const int ret = emule_server_recv_cmd(d.recv_buffer + kHead, length);
        if (d.closing != 0) return;
        if (ret != SUCCESS) return close_link();
    }
    d.recv_fill = 0;
    await(kHead);
}

// The link takes the packet (and frees it after the send); 0, or the send's error with the packet
// freed here.
int send_on_link(char* packet, u32 length) {
    EMULE_SERVER_DEVICE& d = g.device;
    int ret = d.socket_device == nullptr || d.closing != 0 ? -1 : emule_socket_device_send(d.socket_device, packet, length);
    if (ret != SUCCESS) yb_free(packet);
    return ret;
}

int add_u32_tag(EMULE_TAG_LIST* tags, const char* name, u32 value) {
    EMULE_TAG* tag = nullptr;
    int ret = emule_create_u32_tag(&tag, name, value);
    if (ret == SUCCESS) ret = emule_tag_list_add(tags, tag);
    if (ret != SUCCESS) emule_destroy_tag(tag);
    return ret;
}

int add_login_tags(EMULE_TAG_LIST* tags) {
    EMULE_LOCAL_PEER* me = emule_get_local_peer();
    const EMULE_TAG* nickname = emule_tag_list_get(&me->hello_tags, EMULE_TAG_NAME_NICKNAME);
    const EMULE_TAG* version = emule_tag_list_get(&me->hello_tags, EMULE_TAG_NAME_PROTOCOL_VERSION);
    EMULE_TAG* tag = nullptr;
    int ret = emule_create_str_tag(&tag, EMULE_TAG_NAME_NICKNAME,
                                   nickname != nullptr && emule_tag_is_str(nickname) ? nickname->value.text : "");
    if (ret == SUCCESS) ret = emule_tag_list_add(tags, tag);
    if (ret != SUCCESS) {
        emule_destroy_tag(tag);
        return ret;
    }
    const u32 protocol = version != nullptr && emule_tag_is_u32(version) ? version->value.u32_value
                                                                         : static_cast<u32>(EMULE_HELLO_PROTOCOL_VERSION);
    ret = add_u32_tag(tags, EMULE_TAG_NAME_PROTOCOL_VERSION, protocol);
    const u32 flags = emule_enable_obfuscation() ? EMULE_SERVER_LOGIN_FLAGS_OBFUSCATED : EMULE_SERVER_LOGIN_FLAGS;
    if (ret == SUCCESS) ret = add_u32_tag(tags, "\x20", flags);
    if (ret == SUCCESS) ret = add_u32_tag(tags, EMULE_TAG_NAME_SOFTWARE_VERSION, EMULE_HELLO_SOFTWARE_VERSION);
    return ret;
}

// 0x01: user hash, client id (0 before the first ID change), TCP port, and the tags in name order:
// 0x01 nickname, 0x11 version, 0x20 flags, 0xFB software version.
int send_login() {
    EMULE_TAG_LIST tags;
    emule_tag_list_init(&tags);
    int ret = add_login_tags(&tags);
    char* packet = nullptr;
    char* cursor = nullptr;
    i32 remaining = 0;
    const EMULE_LOCAL_PEER* me = emule_get_local_peer();
    if (ret == SUCCESS) ret = new_packet(EMULE_OP_LOGIN, kHashSize + 4 + 2 + emule_tag_list_size(&tags), &packet, &cursor, &remaining);
    if (ret == SUCCESS) {
        yb_set_bytes(&cursor, &remaining, me->user_hash, kHashSize);
        yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(me->client_id));
        yb_set_int16_to_lt(&cursor, &remaining, static_cast<i16>(me->tcp_port));
        ret = emule_tag_list_to_buffer(&tags, &cursor, &remaining);
        if (ret == SUCCESS && remaining != 0) ret = -1;
        if (ret == SUCCESS)
            ret = send_on_link(packet, static_cast<u32>(cursor - packet));
        else
            yb_free(packet);
    }
    emule_tag_list_uninit(&tags, 1);
    return ret;
}

// A TCP packet of the link: head, opcode, and room for body_length bytes; the cursor after the opcode.
int new_packet(u8 opcode, u32 body_length, char** packet, char** cursor, i32* remaining) {
    const u32 total = kHead + 1 + body_length;
    void* block = nullptr;
    int ret = yb_malloc(total, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *packet = static_cast<char*>(block);
    *cursor = *packet;
    *remaining = static_cast<i32>(total);
    yb_set_int8(cursor, remaining, static_cast<char>(EMULE_PROTOCOL_EDONKEY));
    yb_set_int32_to_lt(cursor, remaining, static_cast<i32>(1 + body_length));
    yb_set_int8(cursor, remaining, static_cast<char>(opcode));
    return SUCCESS;
}

int put_size(char** cursor, i32* remaining, u64 size) {
    if (size < EMULE_SERVER_LARGE_FILE_SIZE) return yb_set_int32_to_lt(cursor, remaining, static_cast<i32>(size));
    int ret = yb_set_int32_to_lt(cursor, remaining, 0);
    return ret == SUCCESS ? yb_set_int64_to_lt(cursor, remaining, static_cast<i64>(size)) : ret;
}

// 0x94 with the size for servers that take it, else 0x9A, to the server's port + 4. 1624 for a
// server whose UDP port would not be a port (nothing sent).
int send_udp_query(const EMULE_SERVER* server, const u8* file_hash, u64 file_size) {
    const u32 udp_port = static_cast<u32>(server->port) + EMULE_SERVER_UDP_PORT_OFFSET;
    if (server->port == 0 || udp_port > 0xFFFF) return ERR_INVALID_ARGUMENT;
    const bool sized = (server->udp_flags & EMULE_SERVER_UDP_GET_SOURCES2) != 0;
    const u32 total = 2 + kHashSize + (sized ? size_bytes(file_size) : 0);
    void* block = nullptr;
    int ret = yb_malloc(total, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    char* cursor = static_cast<char*>(block);
    i32 remaining = static_cast<i32>(total);
    yb_set_int8(&cursor, &remaining, static_cast<char>(EMULE_PROTOCOL_EDONKEY));
    yb_set_int8(&cursor, &remaining, static_cast<char>(sized ? EMULE_OP_UDP_GET_SOURCES_SIZED : EMULE_OP_UDP_GET_SOURCES));
    yb_set_bytes(&cursor, &remaining, file_hash, kHashSize);
    if (sized) put_size(&cursor, &remaining, file_size);
    return emule_udp_sendto(static_cast<char*>(block), total, server->ip, static_cast<u16>(udp_port), 1);
}

// u32 client id; when four more bytes follow, the TCP flags; when eight more follow those, a word
// not used and one whose low half is the aux port.
int on_id_change(char** cursor, i32* remaining) {
    i32 client_id = 0, flags = 0, unused = 0, aux = 0;
    int ret = yb_get_int32_from_lt(cursor, remaining, &client_id);
    if (ret != SUCCESS) return ret;
    if (*remaining >= 4) yb_get_int32_from_lt(cursor, remaining, &flags);
    const bool has_aux = *remaining >= 8;
    if (has_aux) {
        yb_get_int32_from_lt(cursor, remaining, &unused);
        yb_get_int32_from_lt(cursor, remaining, &aux);
    }
    EMULE_SERVER_DEVICE& d = g.device;
    if (d.server != nullptr) {
        d.server->tcp_flags = static_cast<u32>(flags);
        if (has_aux) d.server->aux_port = static_cast<u16>(aux);
    }
    d.logged_in = 1;
    g.retry_delay_ms = EMULE_SERVER_RETRY_FIRST_MS;
    emule_notify_client_id_change(static_cast<u32>(client_id));
    return SUCCESS;
}

struct Source {
    u32 client_id;
    u16 port;
};

// File hash, u8 count and the records ({u32 id, u16 port}, with the crypt options and maybe a user
// hash in the obfuscation form). The whole list is read before any source is told, so a list cut
// short gives none.
int on_found_sources(char** cursor, i32* remaining, bool obfuscated, u32 server_ip, u16 server_port) {
    u8 file_hash[kHashSize];
    char count = 0;
    int ret = yb_get_bytes(cursor, remaining, file_hash, kHashSize);
    if (ret == SUCCESS) ret = yb_get_int8(cursor, remaining, &count);
    if (ret != SUCCESS) return ret;
    Source sources[kMaxSources];
    const u32 n = static_cast<u8>(count);
    for (u32 i = 0; i < n && ret == SUCCESS; ++i) {
        i32 id = 0;
        i16 port = 0;
        ret = yb_get_int32_from_lt(cursor, remaining, &id);
        if (ret == SUCCESS) ret = yb_get_int16_from_lt(cursor, remaining, &port);
        if (ret == SUCCESS && obfuscated) {
            char options = 0;
            u8 user_hash[kHashSize];
            ret = yb_get_int8(cursor, remaining, &options);
            if (ret == SUCCESS && (static_cast<u8>(options) & EMULE_SOURCE_CRYPT_USER_HASH) != 0)
                ret = yb_get_bytes(cursor, remaining, user_hash, kHashSize);
        }
        sources[i] = {static_cast<u32>(id), static_cast<u16>(port)};
    }
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < n; ++i)
        emule_notify_find_source(file_hash, sources[i].client_id, sources[i].port, server_ip, server_port);
    return SUCCESS;
}

// A low-id box asked to call a peer back: a passive pipe device connects to it. Its failure is the
// peer's, not the link's.
int on_callback_requested(char** cursor, i32* remaining) {
    u32 ip = 0;
    i16 port = 0;
    int ret = yb_get_bytes(cursor, remaining, &ip, sizeof ip);
    if (ret == SUCCESS) ret = yb_get_int16_from_lt(cursor, remaining, &port);
    if (ret != SUCCESS) return ret;
    EMULE_PIPE_DEVICE* device = nullptr;
    if (emule_pipe_device_create(&device) != SUCCESS) return SUCCESS;
    device->passive = 1;
    if (emule_pipe_device_connect_address(device, ip, static_cast<u16>(port)) != SUCCESS) emule_pipe_device_close(device);
    return SUCCESS;
}

int skip_text(char** cursor, i32* remaining) {
    i16 length = 0;
    int ret = yb_get_int16_from_lt(cursor, remaining, &length);
    if (ret != SUCCESS) return ret;
    char text[EMULE_SERVER_MESSAGE_MAX];
    const u32 wanted = static_cast<u16>(length);
    return yb_get_bytes(cursor, remaining, text, wanted < sizeof text ? wanted : static_cast<u32>(sizeof text));
}

bool is_known_udp_sender(u32 ip, u16 port) {
    const EMULE_SERVER* server = emule_server_set_find(&g.set, ip);
    if (server == nullptr && g.designated != nullptr && g.designated->ip == ip) server = g.designated;
    return server != nullptr && static_cast<u32>(server->port) + EMULE_SERVER_UDP_PORT_OFFSET == port;
}

}  // namespace
