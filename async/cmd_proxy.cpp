// Command proxy: the proxy list, the send queue with its framing (HTTP POST head, body cipher),
// the reply reader with its growing buffer, and the destruction that waits for every cancelled
// operation to come back. Engine thread only.

#include "async/cmd_proxy.h"

#include <string.h>
#include <sys/socket.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/hub_cipher.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

const char kPostHead[] =
    "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\nContent-Type: application/octet-stream\r\n"
    "Connection: Close\r\n\r\n";
const u32 kBodyLengthOffset = 8;
const SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);

LIST g_proxies;  // CMD_PROXY*, newest last
LIST g_closing;  // closed proxies waiting for their cancelled operations to come back
u32 g_last_id = 0;
bool g_ready = false;

int create_proxy(u32 attributes, u16 port, CMD_PROXY** out);
CMD_PROXY* find_proxy(u32 id, LIST_NODE** out_node);
void send_update(CMD_PROXY* p);
void fail(CMD_PROXY* p, int error);
void destroy(CMD_PROXY* p);
void free_records(CMD_PROXY* p);
bool is_host_name_text(const char* host);
int connect_callback(int result, u32 pending, void* user);
int send_callback(int result, u32 pending, const char* buffer, u32 sent, void* user);
int recv_callback(int result, u32 pending, char* buffer, u32 received, void* user);

}  // namespace

// ---- module ----

int init_cmd_proxy_module(void) {
    list_init(&g_proxies);
    list_init(&g_closing);
    g_last_id = 0;
    g_ready = true;
    return SUCCESS;
}

int uninit_cmd_proxy_module(void) {
    if (!g_ready) return SUCCESS;
    while (list_size(&g_proxies) > 0) {
        void* element = nullptr;
        list_pop(&g_proxies, &element);
        destroy(static_cast<CMD_PROXY*>(element));
    }
    g_ready = false;
    return SUCCESS;
}

int cmd_proxy_force_close(void) {
    // The engine thread has ended: the cancelled operations will never come back.
    void* element = nullptr;
    while (list_size(&g_closing) > 0 && list_pop(&g_closing, &element) == SUCCESS) {
        auto* p = static_cast<CMD_PROXY*>(element);
        p->closing = 0;
        socket_proxy_close(p->socket);
        free_records(p);
    }
    return SUCCESS;
}

// ---- the calls ----

int cmd_proxy_create(u32 address, u16 port, u32 attributes, u32* out_id) {
    if (out_id == nullptr) return ERR_INVALID_ARGUMENT;
    CMD_PROXY* p = nullptr;
    int ret = create_proxy(attributes, port, &p);
    if (ret != SUCCESS) return ret;
    p->address = address;
    *out_id = p->id;
    return SUCCESS;
}

int cmd_proxy_create_by_domain(const char* host, u16 port, u32 attributes, u32* out_id) {
    if (host == nullptr || out_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (yb_strlen(host) > CMD_PROXY_MAX_HOST_LENGTH || !is_host_name_text(host)) return CMD_PROXY_ERR_BAD_HOST;
    u32 length = yb_strlen(host);
    void* copy = nullptr;
    if (yb_malloc(length + 1, &copy) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memcpy(copy, host, length + 1);
    CMD_PROXY* p = nullptr;
    int ret = create_proxy(attributes, port, &p);
    if (ret != SUCCESS) {
        yb_free(copy);
        return ret;
    }
    p->host = static_cast<char*>(copy);
    *out_id = p->id;
    return SUCCESS;
}

int cmd_proxy_send_cmd(u32 id, const u8* command, u32 length) {
    if (command == nullptr || length < CMD_PROXY_MIN_COMMAND_LENGTH) return ERR_INVALID_ARGUMENT;
    CMD_PROXY* p = find_proxy(id, nullptr);
    if (p == nullptr) return CMD_PROXY_ERR_UNKNOWN_PROXY;
    if (list_size(&p->send_queue) > CMD_PROXY_MAX_QUEUED) return CMD_PROXY_ERR_QUEUE_FULL;
    void* record = nullptr;
    void* data = nullptr;
    if (yb_malloc(sizeof(CMD_PROXY_COMMAND), &record) != SUCCESS) return ERR_OUT_OF_MEMORY;
    if (yb_malloc(length, &data) != SUCCESS) {
        yb_free(record);
        return ERR_OUT_OF_MEMORY;
    }
    memcpy(data, command, length);
    auto* cmd = static_cast<CMD_PROXY_COMMAND*>(record);
    *cmd = CMD_PROXY_COMMAND{static_cast<u8*>(data), length, 0};
    if (list_push(&p->send_queue, cmd) != SUCCESS) {
        yb_free(data);
        yb_free(record);
        return ERR_OUT_OF_MEMORY;
    }
    if (p->current == nullptr) send_update(p);
    return SUCCESS;
}

int cmd_proxy_get_info(u32 id, i32* error, u32* reply_id, u32* reply_length) {
    if (error == nullptr || reply_id == nullptr || reply_length == nullptr) return ERR_INVALID_ARGUMENT;
    CMD_PROXY* p = find_proxy(id, nullptr);
    if (p == nullptr) return CMD_PROXY_ERR_UNKNOWN_PROXY;
    *reply_id = 0;
    *reply_length = 0;
    if (p->state == CMD_PROXY_STATE_FAILED) {
        *error = p->error;
        return SUCCESS;
    }
    if (list_size(&p->replies) > 0) {
        auto* reply = static_cast<CMD_PROXY_REPLY*>(p->replies.next->element);
        *reply_id = reply->reply_id;
        *reply_length = reply->length;
    }
    return SUCCESS;
}

int cmd_proxy_get_recv_info(u32 id, u32 reply_id, u8* buffer, u32* size) {
    if (buffer == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    CMD_PROXY* p = find_proxy(id, nullptr);
    if (p == nullptr) return CMD_PROXY_ERR_UNKNOWN_PROXY;
    for (LIST_NODE* n = p->replies.next; n != &p->replies; n = n->next) {
        auto* reply = static_cast<CMD_PROXY_REPLY*>(n->element);
        if (reply->reply_id != reply_id) continue;
        if (*size < reply->length) {
            *size = reply->length;
            return CMD_PROXY_ERR_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, reply->data, reply->length);
        *size = reply->length;
        list_erase(&p->replies, n);
        yb_free(reply->data);
        yb_free(reply);
        return SUCCESS;
    }
    return CMD_PROXY_ERR_NO_REPLY;
}

int cmd_proxy_close(u32 id) {
    LIST_NODE* node = nullptr;
    CMD_PROXY* p = find_proxy(id, &node);
    if (p == nullptr) return CMD_PROXY_ERR_UNKNOWN_PROXY;
    list_erase(&g_proxies, node);
    destroy(p);
    return SUCCESS;
}

const CMD_PROXY* cmd_proxy_find_for_test(u32 id) { return find_proxy(id, nullptr); }

namespace {

// ---- records ----

int create_proxy(u32 attributes, u16 port, CMD_PROXY** out) {
    if (!g_ready) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    if (yb_malloc(sizeof(CMD_PROXY), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    auto* p = static_cast<CMD_PROXY*>(block);
    memset(p, 0, sizeof *p);
    p->socket_type = MSG_DEVICE_TCP;
    p->attributes = attributes;
    p->state = CMD_PROXY_STATE_NEW;
    p->socket = kNoSocket;
    p->port = port;
    p->recv_buffer_size = CMD_PROXY_RECV_BUFFER_SIZE;
    list_init(&p->send_queue);
    list_init(&p->replies);
    if (list_push(&g_proxies, p) != SUCCESS) {
        yb_free(p);
        return ERR_OUT_OF_MEMORY;
    }
    p->id = ++g_last_id;
    *out = p;
    return SUCCESS;
}

CMD_PROXY* find_proxy(u32 id, LIST_NODE** out_node) {
    if (!g_ready) return nullptr;
    for (LIST_NODE* n = g_proxies.next; n != &g_proxies; n = n->next) {
        auto* p = static_cast<CMD_PROXY*>(n->element);
        if (p->id != id) continue;
        if (out_node != nullptr) *out_node = n;
        return p;
    }
    return nullptr;
}

// The host goes into the POST line as it is: only host-name characters, so that no caller's text
// can end the line or add header lines.
bool is_host_name_text(const char* host) {
    for (const char* c = host; *c != '\0'; ++c) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                  *c == '-';
        if (!ok) return false;
    }
    return true;
}

void free_command(CMD_PROXY_COMMAND* cmd) {
    if (cmd == nullptr) return;
    yb_free(cmd->data);
    yb_free(cmd);
}

void free_records(CMD_PROXY* p) {
    if (p->closing != 0) {
        for (LIST_NODE* n = g_closing.next; n != &g_closing; n = n->next) {
            if (n->element != p) continue;
            list_erase(&g_closing, n);
            break;
        }
    }
    void* element = nullptr;
    while (list_pop(&p->send_queue, &element) == SUCCESS && element != nullptr) {
        free_command(static_cast<CMD_PROXY_COMMAND*>(element));
        element = nullptr;
    }
    while (list_pop(&p->replies, &element) == SUCCESS && element != nullptr) {
        auto* reply = static_cast<CMD_PROXY_REPLY*>(element);
        yb_free(reply->data);
        yb_free(reply);
        element = nullptr;
    }
    free_command(p->current);
    if (p->host != nullptr) yb_free(p->host);
    if (p->recv_buffer != nullptr) yb_free(p->recv_buffer);
    yb_free(p);
}

// Cancels what is outstanding and waits (each cancelled completion calls this again), or closes
// the socket and frees the proxy once nothing is.
void destroy(CMD_PROXY* p) {
    if (p->state != CMD_PROXY_STATE_CLOSED && p->socket != kNoSocket) {
        u32 outstanding = 0;
        socket_proxy_peek_op_count(p->socket, MSG_DEVICE_TCP, &outstanding);
        if (outstanding > 0) {
            if (p->state != CMD_PROXY_STATE_CANCELLING) {
                p->state = CMD_PROXY_STATE_CANCELLING;
                // Listed, so that an engine stopping before the last completion still frees it.
                if (list_push(&g_closing, p) == SUCCESS) p->closing = 1;
                socket_proxy_cancel(p->socket, MSG_DEVICE_TCP);
            }
            return;
        }
        socket_proxy_close(p->socket);
        p->socket = kNoSocket;
        p->state = CMD_PROXY_STATE_CLOSED;
    }
    free_records(p);
}

void fail(CMD_PROXY* p, int error) {
    if (p->state == CMD_PROXY_STATE_FAILED) return;  // the first failure is the one reported
    p->state = CMD_PROXY_STATE_FAILED;
    p->error = error;
}

// ---- sending ----

int connect_proxy(CMD_PROXY* p) {
    int ret = socket_proxy_create(&p->socket, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    if (p->host != nullptr) return socket_proxy_connect_by_domain(p->socket, p->host, p->port, connect_callback, p);
    SOCKET_ADDRESS to = {AF_INET, yb_htons(p->port), p->address};
    return socket_proxy_connect(p->socket, &to, connect_callback, p);
}

// Frames the command once: the POST head when asked for, then the packet, its body enciphered when
// asked for. The cipher text is longer than the plain body, so the buffer is sized for it.
int format_command(CMD_PROXY* p, CMD_PROXY_COMMAND* cmd) {
    if (cmd->formatted != 0) return SUCCESS;
    bool cipher = (p->attributes & CMD_PROXY_ATTR_CIPHER) != 0;
    u32 packet_length = cipher ? hub_cipher_packet_length(cmd->length - HUB_CMD_HEADER_SIZE) : cmd->length;
    char head[CMD_PROXY_HTTP_HEAD_SIZE] = {};
    u32 head_length = 0;
    if ((p->attributes & CMD_PROXY_ATTR_HTTP) != 0)
        head_length = static_cast<u32>(yb_snprintf(head, sizeof head, kPostHead, p->host != nullptr ? p->host : "",
                                                   static_cast<unsigned>(p->port), packet_length));
    void* block = nullptr;
    if (yb_malloc(head_length + cmd->length + HUB_CIPHER_BLOCK_SIZE, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    u8* data = static_cast<u8*>(block);
    memcpy(data, head, head_length);
    memcpy(data + head_length, cmd->data, cmd->length);
    u32 length = cmd->length;
    if (cipher && vk_aes_encrypt(data + head_length, &length) != SUCCESS) {
        yb_free(block);
        return -1;
    }
    yb_free(cmd->data);
    cmd->data = data;
    cmd->length = head_length + length;
    cmd->formatted = 1;
    return SUCCESS;
}

void send_update(CMD_PROXY* p) {
    if (p->current == nullptr) {
        void* element = nullptr;
        if (list_pop(&p->send_queue, &element) != SUCCESS || element == nullptr) return;
        p->current = static_cast<CMD_PROXY_COMMAND*>(element);
    }
    int ret = SUCCESS;
    switch (p->state) {
    case CMD_PROXY_STATE_NEW:
        ret = connect_proxy(p);
        if (ret == SUCCESS) p->state = CMD_PROXY_STATE_CONNECTING;
        break;
    case CMD_PROXY_STATE_CONNECTED:
        ret = format_command(p, p->current);
        if (ret == SUCCESS)
            ret = socket_proxy_send(p->socket, reinterpret_cast<const char*>(p->current->data), p->current->length,
                                    send_callback, p);
        break;
    default:
        break;
    }
    if (ret != SUCCESS) fail(p, ret);
}

// ---- receiving ----

int post_partial_recv(CMD_PROXY* p) {
    return socket_proxy_uncomplete_recv(p->socket, p->recv_buffer + p->received,
                                        p->recv_buffer_size - 1 - p->received, recv_callback, p);
}

int restart_reading(CMD_PROXY* p) {
    p->received = 0;
    memset(p->recv_buffer, 0, p->recv_buffer_size);
    return post_partial_recv(p);
}

// Grows the buffer to `size`, keeping what it holds.
int grow_buffer(CMD_PROXY* p, u32 size) {
    if (size <= p->recv_buffer_size) return SUCCESS;
    void* block = nullptr;
    if (yb_malloc(size, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memset(block, 0, size);
    memcpy(block, p->recv_buffer, p->received);
    yb_free(p->recv_buffer);
    p->recv_buffer = static_cast<char*>(block);
    p->recv_buffer_size = size;
    return SUCCESS;
}

// Where the reply packet starts: after the response head with bit 0, else at once. 0 and *start,
// 1 when the head is not complete yet, 21511 when it can no longer fit the buffer.
int reply_start(const CMD_PROXY* p, u32* start) {
    *start = 0;
    if ((p->attributes & CMD_PROXY_ATTR_HTTP) == 0) return SUCCESS;
    for (u32 i = 0; i + 4 <= p->received; ++i) {
        if (memcmp(p->recv_buffer + i, "\r\n\r\n", 4) == 0) {
            *start = i + 4;
            return SUCCESS;
        }
    }
    // A head that fills the buffer would leave a read of nothing, over and over.
    return p->received + 1 >= p->recv_buffer_size ? static_cast<int>(CMD_PROXY_ERR_REPLY_TOO_LONG) : 1;
}

int store_reply(CMD_PROXY* p, const char* packet, u32 length) {
    void* record = nullptr;
    void* data = nullptr;
    if (yb_malloc(sizeof(CMD_PROXY_REPLY), &record) != SUCCESS) return ERR_OUT_OF_MEMORY;
    if (yb_malloc(length, &data) != SUCCESS) {
        yb_free(record);
        return ERR_OUT_OF_MEMORY;
    }
    memcpy(data, packet, length);
    if ((p->attributes & CMD_PROXY_ATTR_CIPHER) != 0 && vk_aes_decrypt(static_cast<u8*>(data), &length) != SUCCESS) {
        yb_free(data);
        yb_free(record);
        return -1;
    }
    auto* reply = static_cast<CMD_PROXY_REPLY*>(record);
    *reply = CMD_PROXY_REPLY{p->next_reply_id, static_cast<u8*>(data), length};
    if (list_push(&p->replies, reply) != SUCCESS) {
        yb_free(data);
        yb_free(record);
        return ERR_OUT_OF_MEMORY;
    }
    ++p->next_reply_id;
    return SUCCESS;
}

// Takes every whole reply out of the buffer, then posts the read for what is missing: a partial
// read while the heads are incomplete, a full read of the exact rest of a reply once its length
// is known. 0 or the error that fails the proxy.
int read_replies(CMD_PROXY* p) {
    for (;;) {
        u32 start = 0;
        int ret = reply_start(p, &start);
        if (ret == 1) return post_partial_recv(p);
        if (ret != SUCCESS) return ret;
        if (p->received - start < HUB_CMD_HEADER_SIZE) {
            // A response head can leave too little room for the packet head behind it.
            ret = grow_buffer(p, start + HUB_CMD_HEADER_SIZE + 1);
            return ret != SUCCESS ? ret : post_partial_recv(p);
        }
        const u8* head = reinterpret_cast<const u8*>(p->recv_buffer + start);
        u32 body_length = static_cast<u32>(head[kBodyLengthOffset]) | (static_cast<u32>(head[kBodyLengthOffset + 1]) << 8) |
                          (static_cast<u32>(head[kBodyLengthOffset + 2]) << 16) |
                          (static_cast<u32>(head[kBodyLengthOffset + 3]) << 24);
        // In 64 bits: a body length near 2^32 must not wrap the total round to a small number.
        u64 total = static_cast<u64>(start) + HUB_CMD_HEADER_SIZE + body_length;
        if (total > CMD_PROXY_MAX_REPLY_TOTAL) return CMD_PROXY_ERR_REPLY_TOO_LONG;
        if (p->received < total) {
            ret = grow_buffer(p, static_cast<u32>(total));
            if (ret != SUCCESS) return ret;
            return socket_proxy_recv(p->socket, p->recv_buffer + p->received, static_cast<u32>(total) - p->received,
                                     recv_callback, p);
        }
        ret = store_reply(p, p->recv_buffer + start, HUB_CMD_HEADER_SIZE + body_length);
        if (ret != SUCCESS) return ret;
        if (p->received == total) return restart_reading(p);
        u32 rest = p->received - static_cast<u32>(total);
        memmove(p->recv_buffer, p->recv_buffer + total, rest);
        memset(p->recv_buffer + rest, 0, p->recv_buffer_size - rest);
        p->received = rest;
    }
}

// ---- completions ----

// Every completion of a proxy being destroyed carries the destruction on.
bool destroying(CMD_PROXY* p, int result) {
    if (result != MSG_CANCELLED && p->state != CMD_PROXY_STATE_CANCELLING) return false;
    destroy(p);
    return true;
}

int connect_callback(int result, u32, void* user) {
    auto* p = static_cast<CMD_PROXY*>(user);
    if (destroying(p, result)) return SUCCESS;
    if (result != SUCCESS) {
        fail(p, result);
        return SUCCESS;
    }
    p->state = CMD_PROXY_STATE_CONNECTED;
    send_update(p);
    p->received = 0;
    if (p->state != CMD_PROXY_STATE_CONNECTED) return SUCCESS;
    if (p->recv_buffer == nullptr) {
        void* block = nullptr;
        if (yb_malloc(p->recv_buffer_size, &block) != SUCCESS) {
            fail(p, ERR_OUT_OF_MEMORY);
            return SUCCESS;
        }
        p->recv_buffer = static_cast<char*>(block);
    }
    int ret = restart_reading(p);
    if (ret != SUCCESS) fail(p, ret);
    return SUCCESS;
}

int send_callback(int result, u32, const char*, u32, void* user) {
    auto* p = static_cast<CMD_PROXY*>(user);
    if (destroying(p, result)) return SUCCESS;
    if (result != SUCCESS) {
        fail(p, result);
        return SUCCESS;
    }
    free_command(p->current);
    p->current = nullptr;
    send_update(p);
    return SUCCESS;
}

int recv_callback(int result, u32, char*, u32 received, void* user) {
    auto* p = static_cast<CMD_PROXY*>(user);
    if (destroying(p, result)) return SUCCESS;
    // A quiet server is no error: what arrived so far stays, since the stream goes on from it.
    if (result != SUCCESS && result != MSG_TIMEOUT) {
        fail(p, result);
        return SUCCESS;
    }
    p->received += received;
    int ret = read_replies(p);
    if (ret != SUCCESS) fail(p, ret);
    return SUCCESS;
}

}  // namespace
