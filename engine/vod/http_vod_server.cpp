// The streaming server: the listening socket, the connections and their walk from the request to
// the last chunk. Engine thread only; the task manager's posted calls start and stop it, the
// socket API and the VOD data manager call back into it.
#include "engine/vod/http_vod_server.h"

#include <arpa/inet.h>
#include <string.h>

#include "async/msg.h"
#include "engine/task/task_manager.h"
#include "engine/vod/http_vod_request.h"
#include "engine/vod/vod_data_manager.h"
#include "engine/vod/vod_dispatch.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/set.h"
#include "platform/settings.h"

namespace {

// Each line carries its own CRLF, because write_header puts the next header line or the closing
// blank line straight behind this block.
constexpr char kCommonLines[] =
    "Server: quillon/5.0.0.72\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
// The formatted length goes to the send unchecked, so a new header line has to keep the longest
// answer below this bound, and the connection buffer has to hold at least this many bytes.
constexpr u32 kHeaderSize = 512;  // the longest header (206 with three 20-digit numbers) is far below

// One listening socket, allocated in listen_on and passed as the user pointer of its accept. While
// an accept is outstanding the record has to stay alive, so a stopped listener outlives its place
// in g.listener and is freed by release_listener.
struct Listener {
    SOCKET_PROXY_SOCKET socket;
    u64 identity;
    bool closing;  // stopped: its cancelled accept closes it
};

// The module's whole state. A stopped listener moves from listener to stopped, so a new one can
// start while the old accept is still on its way back.
struct Server {
    Listener* listener = nullptr;  // the one listening, null while stopped
    u32 port = 0;
    LIST stopped;  // Listener*: stopped ones whose cancelled accept has not come back yet
    SET connections;
    bool ready = false;  // the list and the set are initialised
    HTTP_SERVER_FIGURES figures = {};
};

Server g;

// Runs at each start but initialises once. Code that can run before the first start, such as the
// figures and the force close, checks g.ready before it touches the list or the set.
void ensure_ready() {
    if (g.ready) return;
    list_init(&g.stopped);
    // Ordered by handle number alone. The comparison reads the socket out of the record, so a
    // record must leave the set before it is freed, and its socket field must not change while it
    // is in there.
    set_init(&g.connections, [](void* a, void* b) {
        const u32 x = static_cast<HTTP_STREAM_CONNECTION*>(a)->socket;
        const u32 y = static_cast<HTTP_STREAM_CONNECTION*>(b)->socket;
        return x < y ? -1 : (x > y ? 1 : 0);
    });
    g.ready = true;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void* user);
int on_recv(int result, u32 pending, char* buffer, u32 received, void* user);
int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user);
int on_read(int result, int reserved, u8* buffer, u32 length, void* user);
int listen_on(u32 address, u32* port);
void release_listener(Listener* listener);
void take_connection(SOCKET_PROXY_SOCKET accepted);
void handle_request(HTTP_STREAM_CONNECTION* c);
void send_next_chunk(HTTP_STREAM_CONNECTION* c);
void close_connection(HTTP_STREAM_CONNECTION* c, int error);
void release_connection(HTTP_STREAM_CONNECTION* c);

}  // namespace

// ---- start and stop ----

int http_server_start_handle(u32* port) {
    // listen_on narrows the port to 16 bits, so a larger value has to be turned away here: 65537
    // would otherwise become port 1.
    if (port == nullptr || *port > 0xFFFF) return ERR_INVALID_ARGUMENT;
    int ret = init_vod_data_manager_module();
    if (ret != SUCCESS) return ret;
    ensure_ready();
    // A repeated start keeps the running listener. The requested port and the address setting are
    // not looked at, and the caller gets the port already bound.
    if (g.listener != nullptr) {
        *port = g.port;
        return SUCCESS;
    }
    // Filled with the default first, which stands unless the settings call writes over it.
    char text[SETTINGS_TEXT_SIZE] = HTTP_VOD_SERVER_IP_DEFAULT;
    settings_get_str_item(HTTP_VOD_SERVER_IP_SETTING, text, sizeof text);
    u32 address = 0;
    ret = yb_inet_aton(text, &address);
    if (ret != SUCCESS) {
        write_urgent_to_file("http_vod_server: %s=%s is no IPv4 address", HTTP_VOD_SERVER_IP_SETTING, text);
        return ret;
    }
    ret = listen_on(address, port);
    if (ret == SUCCESS) running_logger("http_vod_server: listening on %s:%u", text, *port);
    return ret;
}

int http_server_stop_handle(void) {
    Listener* listener = g.listener;
    if (listener == nullptr) return SUCCESS;
    // Cleared before the old accept has come back, so a start that follows at once opens a new
    // listener instead of reporting this one.
    g.listener = nullptr;
    g.port = 0;
    u32 pending = 0;
    socket_proxy_peek_op_count(listener->socket, MSG_DEVICE_TCP, &pending);
    // The push runs only when an accept is outstanding; with nothing pending the listener never
    // enters the stopped list.
    if (pending == 0 || list_push(&g.stopped, listener) != SUCCESS) {
        // Nothing will call back (or nothing can find it again): close it now.
        if (pending != 0) socket_proxy_cancel(listener->socket, MSG_DEVICE_TCP);
        socket_proxy_close(listener->socket);
        yb_free(listener);
        return SUCCESS;
    }
    // Set before the cancel, so that on_accept ends this listener whatever result the accept comes
    // back with, even a success that beat the cancel.
    listener->closing = true;
    socket_proxy_cancel(listener->socket, MSG_DEVICE_TCP);
    return SUCCESS;
}

int http_server_force_close(void) {
    if (!g.ready) return SUCCESS;
    if (g.listener != nullptr) {
        socket_proxy_close_after_stop(g.listener->socket, g.listener->identity);
        yb_free(g.listener);
        g.listener = nullptr;
    }
    void* element = nullptr;
    // Ends on an error or on a null element, whichever the list reports once it is empty.
    while (list_pop(&g.stopped, &element) == SUCCESS && element != nullptr) {
        auto* listener = static_cast<Listener*>(element);
        socket_proxy_close_after_stop(listener->socket, listener->identity);
        yb_free(listener);
    }
    while (set_size(&g.connections) > 0) {
        auto* c = static_cast<HTTP_STREAM_CONNECTION*>(g.connections.end.left->element);
        // The record leaves the set while its memory is still valid; the loop ends because each
        // round takes one out.
        set_erase_node(&g.connections, c);
        socket_proxy_close_after_stop(c->socket, c->identity);
        yb_free(c->buffer);
        yb_free(c);
    }
    // g.ready stays true: the list and the set are empty now and serve the next start as they are.
    g.port = 0;
    g.figures = {};
    return SUCCESS;
}

void http_server_get_figures(HTTP_SERVER_FIGURES* out) {
    if (out == nullptr) return;
    *out = g.figures;
    // These fields are not kept up to date in g.figures, so they are worked out for the copy at
    // each call.
    out->listening = g.listener != nullptr ? 1 : 0;
    out->port = g.port;
    out->connections = g.ready ? set_size(&g.connections) : 0;
    // Every connection in the set owns exactly one request buffer, so the product is the memory
    // held.
    out->buffer_bytes = out->connections * HTTP_VOD_REQUEST_BUFFER_SIZE;
}

namespace {

// Each step runs only while the ones before it succeeded, so one cleanup covers them all. The
// globals are set last, after the first accept is posted: a failed start leaves the server
// stopped.
int listen_on(u32 address, u32* port) {
    SOCKET_PROXY_SOCKET s = 0;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    SOCKET_ADDRESS at = {AF_INET, yb_htons(static_cast<u16>(*port)), address};
    ret = socket_proxy_bind(s, &at);
    SOCKET_ADDRESS bound = {};
    // The bound port can differ from the requested one, as with 0, where the system picks, so it
    // is read back from the socket.
    if (ret == SUCCESS) ret = yb_getsockname(static_cast<int>(s), &bound);
    if (ret == SUCCESS) ret = socket_proxy_listen(s, HTTP_VOD_LISTEN_BACKLOG);
    void* block = nullptr;
    if (ret == SUCCESS) ret = yb_malloc(sizeof(Listener), &block);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return yb_pass_up(ret);
    }
    auto* listener = static_cast<Listener*>(block);
    *listener = {s, yb_socket_identity(static_cast<int>(s)), false};
    ret = socket_proxy_accept(s, on_accept, listener);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        yb_free(listener);
        return ret;
    }
    g.listener = listener;
    g.port = yb_ntohs(bound.port);
    *port = g.port;
    return SUCCESS;
}

// Ends a listener from either place it can be in: the stopped list, or g.listener when its accept
// was cancelled without a stop or could not be posted again.
void release_listener(Listener* listener) {
    for (LIST_NODE* n = g.stopped.next; n != &g.stopped; n = n->next) {
        if (n->element != listener) continue;
        list_erase(&g.stopped, n);
        // The walk must stop here, since n is no longer a node of the list.
        break;
    }
    // A stopped listener may come back after a new one has started. Without this test its release
    // would wipe the new listener and its port.
    if (g.listener == listener) {
        g.listener = nullptr;
        g.port = 0;
    }
    socket_proxy_close(listener->socket);
    yb_free(listener);
}

// One accept is outstanding at a time. Each completion either posts the next one or ends the
// listener.
int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void* user) {
    auto* listener = static_cast<Listener*>(user);
    if (listener->closing || result == MSG_CANCELLED) {
        // An accept that completed just before the stop must not start a connection.
        if (result == SUCCESS) socket_proxy_close(accepted);
        // The record is freed only with the last operation on the socket, because each completion
        // carries a pointer to it.
        if (pending == 0) release_listener(listener);
        return SUCCESS;
    }
    if (result == SUCCESS) take_connection(accepted);
    else write_urgent_to_file("http_vod_server: accept failed, ret=%d", result);
    // Posted again after a failed accept too, so one bad connection attempt does not stop the
    // server.
    int ret = socket_proxy_accept(listener->socket, on_accept, listener);
    if (ret != SUCCESS) {
        write_urgent_to_file("http_vod_server: accept not posted again, ret=%d; the server stops", ret);
        release_listener(listener);
    }
    return SUCCESS;
}

// ---- a connection ----

void take_connection(SOCKET_PROXY_SOCKET accepted) {
    if (set_size(&g.connections) > 0) {
        auto* oldest = static_cast<HTTP_STREAM_CONNECTION*>(g.connections.end.left->element);
        // A connection already marked by an earlier accept is not counted a second time.
        if (oldest->superseded == 0) g.figures.superseded++;
        oldest->superseded = 1;
    }
    void* record = nullptr;
    void* buffer = nullptr;
    // The buffer is asked for only once the record exists, so on failure the record is all there
    // can be to free.
    if (yb_malloc(sizeof(HTTP_STREAM_CONNECTION), &record) != SUCCESS ||
        yb_malloc(HTTP_VOD_REQUEST_BUFFER_SIZE, &buffer) != SUCCESS) {
        if (record != nullptr) yb_free(record);
        socket_proxy_close(accepted);
        return;
    }
    auto* c = static_cast<HTTP_STREAM_CONNECTION*>(record);
    // The zeroes matter: received, superseded, closing and start_byte are all read later without
    // being set here.
    memset(c, 0, sizeof *c);
    c->socket = accepted;
    c->identity = yb_socket_identity(static_cast<int>(accepted));
    c->buffer = static_cast<char*>(buffer);
    c->capacity = HTTP_VOD_REQUEST_BUFFER_SIZE;
    c->last_send_ms = now_ms();
    c->state = HTTP_STREAM_READING;
    if (set_insert_node(&g.connections, c) != SUCCESS) {
        socket_proxy_close(accepted);
        yb_free(buffer);
        yb_free(c);
        return;
    }
    g.figures.accepted++;
    // Taken after the insert, so the new connection counts towards the peak.
    if (set_size(&g.connections) > g.figures.most_connections) g.figures.most_connections = set_size(&g.connections);
    // From here on the connection is driven by its completions: on_recv gathers the request, then
    // on_send and on_read take turns until the body is out.
    int ret = socket_proxy_uncomplete_recv(accepted, c->buffer, HTTP_VOD_FIRST_RECV_SIZE, on_recv, c);
    if (ret != SUCCESS) close_connection(c, ret);
}

int on_recv(int result, u32 pending, char*, u32 received, void* user) {
    auto* c = static_cast<HTTP_STREAM_CONNECTION*>(user);
    // Checked before the result, since an operation may finish normally just before its cancel.
    // Either way the connection is only waiting to be freed.
    if (c->closing) {
        if (pending == 0) release_connection(c);
        return SUCCESS;
    }
    // After a header-only answer anything from the player (its close above all) ends it.
    if (result != SUCCESS || c->superseded || c->state == HTTP_STREAM_WAIT_CLOSE) {
        close_connection(c, result);
        return SUCCESS;
    }
    const u32 before = c->received;
    c->received += received;
    // Only the bytes that came now can complete the head, with the three before them.
    const u32 from = before > 3 ? before - 3 : 0;
    if (http_server_head_length(c->buffer + from, c->received - from) != 0) {
        handle_request(c);
        return SUCCESS;
    }
    if (c->received >= c->capacity) {
        g.figures.unanswered++;
        close_connection(c, VOD_ERR_BAD_REQUEST);  // no head within the buffer
        return SUCCESS;
    }
    int ret = socket_proxy_uncomplete_recv(c->socket, c->buffer + c->received, c->capacity - c->received, on_recv, c);
    if (ret != SUCCESS) close_connection(c, ret);
    return SUCCESS;
}

// The answer's status: 404 unless the task exists, no other task streams and its size is known;
// 416 for a start at or past the end.
int answer_status(const HTTP_VOD_REQUEST& request, u64* size) {
    *size = 0;
    TASK* task = nullptr;
    // An unknown task, a different task streaming and an unknown or zero size all look alike to
    // the player.
    if (tm_get_task_by_id(request.task_id, &task) != SUCCESS) return 404;
    // 0 means that no task streams yet, so any existing task may begin.
    const u32 streaming = vdm_get_current_vod_task_id();
    if (streaming != 0 && streaming != request.task_id) return 404;
    if (vdm_task_file_size(task, request.file_index, size) != SUCCESS || *size == 0) return 404;
    // For a file of 5000 bytes, start 4999 gives a 206 with one byte and start 5000 gives a 416.
    // This also keeps size - start above zero for every answer with a body.
    if (request.start >= *size) return 416;
    return request.start == 0 ? 200 : 206;
}

// Returns the header's length. For 206 with start 1000 and size 5000 it writes Content-Length 4000
// and Content-Range bytes 1000-4999/5000; the last position is inclusive, hence total - 1.
u32 write_header(char* out, int status, u64 start, u64 size) {
    const auto first = static_cast<unsigned long long>(start);
    const auto total = static_cast<unsigned long long>(size);
    switch (status) {
    case 200:
        return static_cast<u32>(yb_snprintf(out, kHeaderSize, "HTTP/1.1 200 OK\r\n%sContent-Length: %llu\r\n"
                                                              "Connection: close\r\n\r\n",
                                            kCommonLines, total));
    case 206:
        return static_cast<u32>(yb_snprintf(out, kHeaderSize, "HTTP/1.1 206 Partial Content\r\n%sContent-Length: %llu\r\n"
                                                              "Content-Range: bytes %llu-%llu/%llu\r\n"
                                                              "Connection: close\r\n\r\n",
                                            kCommonLines, total - first, first, total - 1, total));
    case 416:
        return static_cast<u32>(yb_snprintf(out, kHeaderSize, "HTTP/1.1 416 Range Not Satisfiable\r\n%s"
                                                              "Content-Range: bytes */%llu\r\nConnection: close\r\n\r\n",
                                            kCommonLines, total));
    default:
        return static_cast<u32>(
            yb_snprintf(out, kHeaderSize, "HTTP/1.1 404 File Not Found\r\n%sConnection: close\r\n\r\n", kCommonLines));
    }
}

void count_answer(int status) {
    switch (status) {
    case 200: g.figures.answered_200++; break;
    case 206: g.figures.answered_206++; break;
    case 416: g.figures.answered_416++; break;
    default: g.figures.answered_404++; break;
    }
}

// Turns a complete request head into a status and the first send. It may free c through
// close_connection, so on_recv returns right after calling it.
void handle_request(HTTP_STREAM_CONNECTION* c) {
    HTTP_VOD_REQUEST request = {};
    int ret = http_server_parse_get_request(c->buffer, c->received, &request);
    // A request that does not parse gets no HTTP answer; the connection just closes.
    if (ret != SUCCESS) {
        g.figures.unanswered++;
        close_connection(c, ret);
        return;
    }
    // Kept in the record because the header is written over the request in the same buffer.
    c->task_id = request.task_id;
    c->file_index = request.file_index;
    c->start_byte = request.start_byte;
    u64 size = 0;
    const int status = answer_status(request, &size);
    count_answer(status);
    const bool streams = status == 200 || status == 206;
    // Decides what on_send does next: HEADER goes on to the body or to waiting for the close,
    // FINAL closes.
    c->state = streams ? HTTP_STREAM_HEADER : HTTP_STREAM_FINAL;
    c->position = request.start;
    c->remaining = streams ? size - request.start : 0;
    const u32 length = write_header(c->buffer, status, request.start, size);
    ret = socket_proxy_send(c->socket, c->buffer, length, on_send, c);
    if (ret != SUCCESS) close_connection(c, ret);
}

// Drives the streaming: each finished send either ends the connection or starts the read of the
// next chunk, whose completion sends again.
int on_send(int result, u32 pending, const char*, u32 sent, void* user) {
    auto* c = static_cast<HTTP_STREAM_CONNECTION*>(user);
    if (c->closing) {
        if (pending == 0) release_connection(c);
        return SUCCESS;
    }
    // The send of an error answer lands here with SUCCESS, and the connection then closes without
    // an error.
    if (result != SUCCESS || sent == 0 || c->superseded || c->state == HTTP_STREAM_FINAL) {
        close_connection(c, result);
        return SUCCESS;
    }
    if (c->state == HTTP_STREAM_HEADER && c->start_byte) {
        // Set before the receive is posted, so that on_recv treats whatever arrives as the end and
        // not as more request bytes.
        c->state = HTTP_STREAM_WAIT_CLOSE;
        int ret = socket_proxy_uncomplete_recv(c->socket, c->buffer, c->capacity, on_recv, c);
        if (ret != SUCCESS) close_connection(c, ret);
        return SUCCESS;
    }
    // Skipped after the header send: header bytes must not move the file position or count as body
    // bytes.
    if (c->state == HTTP_STREAM_BODY) {
        // Only what was really sent counts. If 10000 bytes of a 16384-byte chunk went out, the
        // next read starts 10000 further on and fetches the rest again.
        const u64 moved = sent < c->remaining ? sent : c->remaining;
        c->position += moved;
        c->remaining -= moved;
        g.figures.body_bytes += moved;
        c->last_send_ms = now_ms();
        if (c->remaining == 0) {
            close_connection(c, SUCCESS);
            return SUCCESS;
        }
    }
    send_next_chunk(c);
    return SUCCESS;
}

// 64 KiB while more than that lies downloaded ahead of the position, else 16 KiB.
u32 http_server_get_buffer_len(u64 position, u64 available) {
    // Position and available are both file offsets. At position 1000000, available 1065536 still
    // gives 16384, and one byte more gives 65536.
    return position + HTTP_VOD_BIG_CHUNK < available ? HTTP_VOD_BIG_CHUNK : HTTP_VOD_SMALL_CHUNK;
}

void send_next_chunk(HTTP_STREAM_CONNECTION* c) {
    u64 available = 0;
    vdm_vod_get_download_position(c->task_id, &available);  // a failed query leaves 0: small chunks
    // The read fills c->buffer up to this size, so the big chunk must never exceed
    // HTTP_VOD_REQUEST_BUFFER_SIZE.
    c->capacity = http_server_get_buffer_len(c->position, available);
    c->state = HTTP_STREAM_BODY;
    // The last chunk is cut to what is left: with 5000 bytes remaining, 5000 are read.
    const u64 length = c->capacity < c->remaining ? c->capacity : c->remaining;
    // An answer from the cache runs on_read inside this call: c must not be touched after it.
    int ret = vdm_vod_async_read_file(c->task_id, c->file_index, c->position, length,
                                      reinterpret_cast<u8*>(c->buffer), 0, on_read, c);
    if (ret != SUCCESS) close_connection(c, ret);
}

int on_read(int result, int, u8* buffer, u32 length, void* user) {
    auto* c = static_cast<HTTP_STREAM_CONNECTION*>(user);
    // A read of no bytes ends the connection, as it would bring the position no further.
    if (result != SUCCESS || length == 0 || c->superseded) {
        close_connection(c, result);
        return SUCCESS;
    }
    // Sends as many bytes as the read delivered, which may be fewer than asked for. The position
    // moves in on_send, not here.
    int ret = socket_proxy_send(c->socket, reinterpret_cast<const char*>(buffer), length, on_send, c);
    if (ret != SUCCESS) close_connection(c, ret);
    return SUCCESS;
}

// Leaves the set once nothing is outstanding on the socket; until then the cancelled operations
// come back with MSG_CANCELLED and find the connection closing.
void close_connection(HTTP_STREAM_CONNECTION* c, int error) {
    // A second call changes nothing, so last_error keeps the first reason.
    if (c->closing) return;
    c->last_error = error;
    u32 pending = 0;
    socket_proxy_peek_op_count(c->socket, MSG_DEVICE_TCP, &pending);
    // The record may be gone when this function returns, so callers leave without touching c
    // again.
    if (pending == 0) {
        release_connection(c);
        return;
    }
    // Set before the cancel, so that the completions it brings back find the flag and free the
    // record with the last of them.
    c->closing = 1;
    socket_proxy_cancel(c->socket, MSG_DEVICE_TCP);
}

void release_connection(HTTP_STREAM_CONNECTION* c) {
    // Out of the set before the socket closes: afterwards the system may give the same handle
    // number to a new connection, which would then meet this record under its own key.
    set_erase_node(&g.connections, c);
    socket_proxy_close(c->socket);
    yb_free(c->buffer);
    yb_free(c);
}

}  // namespace
