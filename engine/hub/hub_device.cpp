// Hub device engine: the command queue of each device, its connection from connect to answer, the
// retry timer, the 50-second rule and the failure forms. Socket completions and timers carry the
// device's id, not its address, so that a completion arriving after its device closed (or a node
// device ended) finds nothing and does nothing. Engine thread only.

#include "engine/hub/hub_device.h"

#include <initializer_list>

#include "async/engine_loop.h"
#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/res_query.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// Takes each queued command through a TCP connection of its own: connect, send, receive until the
// answer is whole, close, then the answer's reader or a failure form, then the next command. A
// command moves by pointer from cmd_queue to cur_cmd and, while its callback runs, to answering;
// the code that takes it out of cur_cmd must free it or queue it again. Completions and the timer
// find their device again by id and carry on from the state in its record. Failed steps meet in
// res_query_handle_network_error, which drops, retries or reports the command.
constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);

enum : u16 {
    kEnrolCommand = 1005,      // the start-up enrol: retried though it has no requester
    kDphubOwnerCommand = 21,   // the start-up DPHub owner query: the same
    kRelationCommand = 2041,   // its failure is reported as the by-URL query's
    kShubByUrlCommand = 2001,
};

// Ids: a static device has its kind + 1, node devices take the ids above.
constexpr u32 kFirstNodeId = HUB_KIND_COUNT + 1;

// Indexed by kind. The slot of HUB_KIND_DPHUB_NODE is never opened, since node devices are
// allocated singly and kept in the list below.
HUB_DEVICE g_devices[HUB_KIND_COUNT];
LIST g_node_devices;  // HUB_DEVICE*, the DPHub node devices
// Until this is set the list head is not initialised, so code that walks the list tests it first.
bool g_node_list_ready = false;

// What a device closed with an operation outstanding leaves behind: the socket threads may still
// read the request or write into the buffer until the engine has ended.
struct HUB_LEFTOVER {
    // The record owns all three from leave_behind until release_leftovers frees them.
    SOCKET_PROXY_SOCKET socket;
    HUB_COMMAND* cmd;
    u8* recv_buffer;
};
LIST g_leftovers;  // HUB_LEFTOVER*
bool g_leftover_list_ready = false;
u32 g_next_node_id = kFirstNodeId;

// The id travels in the pointer's bits and device_of turns it back; the value is never
// dereferenced.
void* user_of(const HUB_DEVICE* device) { return reinterpret_cast<void*>(static_cast<uintptr_t>(device->id)); }
HUB_DEVICE* device_by_id(u32 id);
HUB_DEVICE* device_of(void* user) { return device_by_id(static_cast<u32>(reinterpret_cast<uintptr_t>(user))); }
void init_device(HUB_DEVICE* device, u32 kind, u32 id);
void node_list_ready();
void leave_behind(HUB_DEVICE* device);
void release_leftovers();

void close_socket(HUB_DEVICE* device);
void free_recv_buffer(HUB_DEVICE* device);
void free_command(HUB_COMMAND* cmd);
void free_queue(HUB_DEVICE* device);
bool idle_and_empty(const HUB_DEVICE* device);
void release_node_device(HUB_DEVICE* device);
void free_node_devices(int (*release)(HUB_DEVICE*));
int drop_device(HUB_DEVICE* device);

int start_command(HUB_DEVICE* device);
int defer_error(HUB_DEVICE* device, int error);
void start_next(HUB_DEVICE* device);
int post_send(HUB_DEVICE* device);
int post_partial_recv(HUB_DEVICE* device);
int grow_recv_buffer(HUB_DEVICE* device, u32 capacity);
void read_answer(HUB_DEVICE* device);
void read_cdn_answer(HUB_DEVICE* device);
void finish_answer(HUB_DEVICE* device, u32 head_length, u32 total);
bool sets_start_time(u32 kind);
void call_failure_form(u32 kind, HUB_COMMAND* cmd);

int on_connect(int result, u32 pending, void* user);
int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user);
int on_recv(int result, u32 pending, char* buffer, u32 received, void* user);
bool completion_handled(HUB_DEVICE* device, int result);
int on_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

}  // namespace

// ---- devices ----

HUB_DEVICE* res_query_get_device(u32 kind) {
    if (kind >= HUB_KIND_COUNT || kind == HUB_KIND_DPHUB_NODE) return nullptr;
    return g_devices[kind].open ? &g_devices[kind] : nullptr;
}

int res_query_open_device(u32 kind) {
    if (!hub_kind_has_server(kind) || kind == HUB_KIND_DPHUB_NODE) return ERR_INVALID_ARGUMENT;
    HUB_DEVICE* device = &g_devices[kind];
    // Opening an open device discards its work: queued and running commands are freed without a
    // callback, so their requesters hear nothing.
    if (device->open) uninit_hub_device(device);
    init_device(device, kind, kind + 1);
    return SUCCESS;
}

int res_query_close_device(u32 kind) {
    HUB_DEVICE* device = res_query_get_device(kind);
    if (device != nullptr) uninit_hub_device(device);
    return SUCCESS;
}

int res_query_create_node_device(const char* host, u16 port, HUB_DEVICE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (host == nullptr || host[0] == '\0') return ERR_INVALID_ARGUMENT;
    node_list_ready();
    void* block = nullptr;
    int ret = yb_malloc(sizeof(HUB_DEVICE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* device = static_cast<HUB_DEVICE*>(block);
    // A wrapped id counter skips the ids still in use.
    while (g_next_node_id < kFirstNodeId || device_by_id(g_next_node_id) != nullptr) ++g_next_node_id;
    // Ids up to HUB_KIND_COUNT belong to the static devices. A counter wrapped to 0 is therefore
    // moved up to kFirstNodeId by the loop above before an id is taken.
    init_device(device, HUB_KIND_DPHUB_NODE, g_next_node_id++);
    // The record was zero-filled by init_device and at most HUB_NODE_HOST_SIZE - 1 bytes are
    // copied, so the host stays terminated even when it is cut.
    yb_strncpy(device->node_host, host, HUB_NODE_HOST_SIZE - 1);
    device->node_port = port;
    ret = list_push(&g_node_devices, device);
    if (ret != SUCCESS) {
        yb_free(device);
        return yb_pass_up(ret);
    }
    *out = device;
    return SUCCESS;
}

u32 res_query_node_device_count(void) { return g_node_list_ready ? list_size(&g_node_devices) : 0; }

int res_query_cancel_node_devices(RES_QUERY_REQUESTER* requester) {
    if (!g_node_list_ready) return SUCCESS;
    for (LIST_NODE* n = g_node_devices.next; n != &g_node_devices;) {
        auto* device = static_cast<HUB_DEVICE*>(n->element);
        n = n->next;  // the device may end below
        // Removing the last queued command also cancels the retry timer. A device that was only
        // waiting to retry thus passes the test below and is freed at once.
        res_query_remove_cmd(device, requester);
        // Left without anything to do, it ends now; one inside its own callback ends when that returns.
        if (idle_and_empty(device) && device->answering == nullptr) res_query_execute_cmd(device);
    }
    return SUCCESS;
}

int res_query_clear_node_devices(void) {
    free_node_devices(uninit_hub_device);
    return SUCCESS;
}

// ---- commands ----

int res_query_commit_cmd(HUB_DEVICE* device, u16 command, u8* buffer, u32 length, RES_QUERY_CALLBACK callback,
                         RES_QUERY_REQUESTER* requester, u32 seq, u32 extra1, u32 extra2) {
    // The buffer belongs to this function from the call on, whatever the result. It is freed on
    // every failing path, so the caller must not free it after an error.
    if (device == nullptr || !device->open || buffer == nullptr) {
        yb_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    void* block = nullptr;
    int ret = yb_malloc(sizeof(HUB_COMMAND), &block);
    if (ret != SUCCESS) {
        yb_free(buffer);
        return yb_pass_up(ret);
    }
    auto* cmd = static_cast<HUB_COMMAND*>(block);
    *cmd = HUB_COMMAND{buffer, length, callback, requester, command, 0, seq, extra1, extra2};
    ret = list_push(&device->cmd_queue, cmd);
    if (ret != SUCCESS) {
        // This releases the buffer together with the record.
        free_command(cmd);
        return yb_pass_up(ret);
    }
    // Only a fully idle device with this as its sole command starts here; otherwise the end of the
    // running exchange or the retry timer gets to it. Inside a callback the socket is closed and
    // cur_cmd is null, so a command queued there can start before the callback returns. A start
    // that fails is not visible in the return value; it takes the network-error way.
    if (device->socket == kNoSocket && device->cur_cmd == nullptr && device->retry_timer == 0 &&
        list_size(&device->cmd_queue) == 1)
        res_query_execute_cmd(device);
    return SUCCESS;
}

// Starts the next command or, with an empty queue, lets the device go idle. For a node device
// going idle means being freed, so a caller must not touch the device after this call.
int res_query_execute_cmd(HUB_DEVICE* device) {
    if (device == nullptr || !device->open) return ERR_INVALID_ARGUMENT;
    if (device->cur_cmd != nullptr) return SUCCESS;  // one command at a time
    if (list_size(&device->cmd_queue) == 0) {
        close_socket(device);
        free_recv_buffer(device);
        if (device->kind == HUB_KIND_DPHUB_NODE) release_node_device(device);
        return SUCCESS;
    }
    void* element = nullptr;
    list_pop(&device->cmd_queue, &element);
    device->cur_cmd = static_cast<HUB_COMMAND*>(element);
    device->timed_out = 0;
    return start_command(device);
}

int res_query_remove_cmd(HUB_DEVICE* device, RES_QUERY_REQUESTER* requester) {
    if (device == nullptr) return -1;
    bool found = false;
    // These two cannot be freed here: a socket operation may still be using the buffer, or the
    // callback is running. Clearing the requester silences them, and the normal end of the
    // exchange frees them.
    for (HUB_COMMAND* cmd : {device->cur_cmd, device->answering}) {
        if (cmd == nullptr || cmd->requester != requester) continue;
        cmd->requester = nullptr;
        found = true;
    }
    for (LIST_NODE* n = device->cmd_queue.next; n != &device->cmd_queue;) {
        auto* cmd = static_cast<HUB_COMMAND*>(n->element);
        LIST_NODE* next = n->next;
        if (cmd->requester == requester) {
            list_erase(&device->cmd_queue, n);
            free_command(cmd);
            found = true;
        }
        n = next;
    }
    // Nothing is left to retry, and a timer still set would keep idle_and_empty from holding. A
    // deferred start error uses the same timer but keeps cur_cmd set, so it is not cancelled here.
    if (device->retry_timer != 0 && device->cur_cmd == nullptr && list_size(&device->cmd_queue) == 0) {
        cancel_timer(device->retry_timer);
        device->retry_timer = 0;
    }
    return found ? SUCCESS : -1;
}

int res_query_update_last_cmd(HUB_DEVICE* device) {
    if (device == nullptr || device->cur_cmd == nullptr || device->timed_out ||
        device->socket == kNoSocket)
        return SUCCESS;
    u32 now = 0;
    yb_time_ms(&now);
    // A start time that lies after the present reading counts as not expired.
    if (yb_time_before(now, device->start_time)) return SUCCESS;
    // Exactly the limit still passes; one millisecond more aborts the command.
    if (yb_time_elapsed(device->start_time, now) <= HUB_COMMAND_TIME_LIMIT_MS) return SUCCESS;
    // Only the operation is cancelled here. Socket, command and buffer stay until its completion
    // arrives, which timed_out then turns into a timeout error whatever its result. The flag also
    // keeps a second call from cancelling again.
    socket_proxy_cancel(device->socket, MSG_DEVICE_TCP);
    device->timed_out = 1;
    return SUCCESS;
}

// Ends the failed attempt and decides what becomes of its command: dropped, queued again behind
// the retry timer, or reported as failed. The error is returned unchanged so that callers can pass
// it on. Some of these paths go on to the next command, so a node device may be gone afterwards.
int res_query_handle_network_error(HUB_DEVICE* device, int error) {
    close_socket(device);
    free_recv_buffer(device);
    device->timed_out = 0;
    HUB_COMMAND* cmd = device->cur_cmd;
    if (cmd == nullptr) return error;
    // The start-up config query is only worth one attempt; the enrol and the owner query are needed.
    if (cmd->requester == nullptr && cmd->command != kEnrolCommand && cmd->command != kDphubOwnerCommand) {
        device->cur_cmd = nullptr;
        free_command(cmd);
        start_next(device);
        return error;
    }
    // This counts failed attempts, not retries started. With cmd_retry_times at 3, failures 1 to 3
    // queue the command again and the fourth is reported, which makes four attempts.
    cmd->retries++;
    if (cmd->retries > get_res_query_setting()->cmd_retry_times) {
        res_query_notify_execute_cmd_failed(device);
        return error;
    }
    // The command is queued while cur_cmd still points to it, so that after a failed push
    // res_query_notify_execute_cmd_failed finds it there and can report and free it.
    if (list_push(&device->cmd_queue, cmd) != SUCCESS) {
        res_query_notify_execute_cmd_failed(device);
        return error;
    }
    // The queue owns the command now. A pointer left here would have it freed twice and would
    // block the next start.
    device->cur_cmd = nullptr;
    // While this timer runs, newly committed commands only queue up. If it cannot be started, the
    // queue goes on at once without the pause.
    if (start_timer(on_timer, 1, HUB_RETRY_INTERVAL_MS, device->id, nullptr, &device->retry_timer) != SUCCESS) {
        device->retry_timer = 0;
        res_query_execute_cmd(device);
    }
    return error;
}

int res_query_notify_execute_cmd_failed(HUB_DEVICE* device) {
    HUB_COMMAND* cmd = device->cur_cmd;
    if (cmd == nullptr) return SUCCESS;
    // Cleared before the callback runs, so that a command committed from inside it can start.
    // Meanwhile answering keeps the old command within reach of res_query_remove_cmd.
    device->cur_cmd = nullptr;
    if (cmd->requester != nullptr && cmd->callback != nullptr) {
        device->answering = cmd;
        call_failure_form(device->kind, cmd);
        device->answering = nullptr;
    }
    // Freed only now, because the failure form reads the command's fields for the callback.
    free_command(cmd);
    start_next(device);
    return SUCCESS;
}

// Drops the running command without telling its requester. The queue is left alone, and starting
// the next command is up to the caller.
int res_query_handle_cancel_msg(HUB_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    free_command(device->cur_cmd);
    device->cur_cmd = nullptr;
    close_socket(device);
    free_recv_buffer(device);
    return SUCCESS;
}

// Empties the device without calling any callback. The record itself is not freed: a static slot
// is used again, and a node device is freed by whoever took it off the list.
int uninit_hub_device(HUB_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // Its completions find the device closed and do nothing.
    if (device->op_pending && device->socket != kNoSocket) {
        // The cancelled operation may still touch the command's buffer and the receive buffer.
        // They are moved out of the device first, so the releases below find null pointers and no
        // socket.
        socket_proxy_cancel(device->socket, MSG_DEVICE_TCP);
        leave_behind(device);
    }
    close_socket(device);
    free_recv_buffer(device);
    free_command(device->cur_cmd);
    device->cur_cmd = nullptr;
    device->op_pending = 0;
    free_queue(device);
    if (device->retry_timer != 0) cancel_timer(device->retry_timer);
    device->retry_timer = 0;
    device->open = 0;
    return SUCCESS;
}

int hub_device_force_close(void) {
    // The engine thread is gone: nothing is pending any more, descriptors and records are released.
    release_leftovers();
    for (HUB_DEVICE& device : g_devices)
        if (device.open) drop_device(&device);
    free_node_devices(drop_device);
    return SUCCESS;
}

namespace {

// ---- records ----

HUB_DEVICE* device_by_id(u32 id) {
    // A static id maps to the slot below it: id 1 is kind 0. An id of 0 matches nothing here, nor
    // in the node list, whose ids start at kFirstNodeId.
    if (id >= 1 && id <= HUB_KIND_COUNT) return g_devices[id - 1].open ? &g_devices[id - 1] : nullptr;
    if (!g_node_list_ready) return nullptr;
    for (LIST_NODE* n = g_node_devices.next; n != &g_node_devices; n = n->next)
        if (static_cast<HUB_DEVICE*>(n->element)->id == id) return static_cast<HUB_DEVICE*>(n->element);
    return nullptr;
}

// The fill overwrites pointers without freeing them, so a record in use must go through
// uninit_hub_device first.
void init_device(HUB_DEVICE* device, u32 kind, u32 id) {
    yb_memset(device, 0, sizeof(*device));
    device->kind = kind;
    device->id = id;
    device->open = 1;
    device->socket = kNoSocket;
    list_init(&device->cmd_queue);
}

void node_list_ready() {
    if (g_node_list_ready) return;
    list_init(&g_node_devices);
    g_node_list_ready = true;
}

void leave_behind(HUB_DEVICE* device) {
    if (!g_leftover_list_ready) {
        list_init(&g_leftovers);
        g_leftover_list_ready = true;
    }
    void* block = nullptr;
    if (yb_malloc(sizeof(HUB_LEFTOVER), &block) != SUCCESS) return;  // then released at once after all
    auto* leftover = static_cast<HUB_LEFTOVER*>(block);
    *leftover = HUB_LEFTOVER{device->socket, device->cur_cmd, device->recv_buffer};
    if (list_push(&g_leftovers, leftover) != SUCCESS) {
        yb_free(leftover);
        return;
    }
    // Ownership has passed to the leftover record. Clearing the fields keeps uninit_hub_device
    // from closing the socket and freeing the memory a second time.
    device->socket = kNoSocket;
    device->cur_cmd = nullptr;
    device->recv_buffer = nullptr;
}

void release_leftovers() {
    if (!g_leftover_list_ready) return;
    void* element = nullptr;
    while (list_pop(&g_leftovers, &element) == SUCCESS && element != nullptr) {
        auto* leftover = static_cast<HUB_LEFTOVER*>(element);
        socket_proxy_close(leftover->socket);
        free_command(leftover->cmd);
        yb_free(leftover->recv_buffer);
        yb_free(leftover);
    }
}

void close_socket(HUB_DEVICE* device) {
    if (device->socket == kNoSocket) return;
    socket_proxy_close(device->socket);
    device->socket = kNoSocket;
}

// The three fields change together: on_send takes a null buffer as the sign to allocate one, and
// the receive steps work out the free room from the other two.
void free_recv_buffer(HUB_DEVICE* device) {
    yb_free(device->recv_buffer);
    device->recv_buffer = nullptr;
    device->recv_capacity = 0;
    device->recv_length = 0;
}

void free_command(HUB_COMMAND* cmd) {
    if (cmd == nullptr) return;
    yb_free(cmd->buffer);
    yb_free(cmd);
}

void free_queue(HUB_DEVICE* device) {
    void* element = nullptr;
    while (list_pop(&device->cmd_queue, &element) == SUCCESS && element != nullptr)
        free_command(static_cast<HUB_COMMAND*>(element));
}

// A device whose callback is running can pass this test too, since answering is not looked at. A
// caller about to end the device has to check that itself.
bool idle_and_empty(const HUB_DEVICE* device) {
    return device->socket == kNoSocket && device->cur_cmd == nullptr && device->retry_timer == 0 &&
           list_size(&device->cmd_queue) == 0;
}

// The device leaves the list before it is freed, so a completion arriving later looks up its id
// and finds nothing.
void release_node_device(HUB_DEVICE* device) {
    for (LIST_NODE* n = g_node_devices.next; n != &g_node_devices; n = n->next) {
        if (n->element != device) continue;
        list_erase(&g_node_devices, n);
        uninit_hub_device(device);
        yb_free(device);
        return;
    }
}

// Pops each device before releasing it, so lookups by id no longer find it. The function passed in
// empties the record, and the memory is freed here.
void free_node_devices(int (*release)(HUB_DEVICE*)) {
    if (!g_node_list_ready) return;
    void* element = nullptr;
    while (list_pop(&g_node_devices, &element) == SUCCESS && element != nullptr) {
        auto* device = static_cast<HUB_DEVICE*>(element);
        release(device);
        yb_free(device);
    }
}

// What uninit_hub_device does, for when the engine thread has ended: no cancels, no timers.
int drop_device(HUB_DEVICE* device) {
    close_socket(device);
    free_recv_buffer(device);
    free_command(device->cur_cmd);
    device->cur_cmd = nullptr;
    free_queue(device);
    device->retry_timer = 0;
    device->open = 0;
    return SUCCESS;
}

// ---- the exchange ----

int start_command(HUB_DEVICE* device) {
    close_socket(device);  // every command connects afresh
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return defer_error(device, ret);
    // Stored before connecting, so that if the connect cannot be posted the error handling finds
    // the socket and closes it.
    device->socket = s;
    const char* host = device->node_host;
    u16 port = device->node_port;
    // The address is read from the settings at every start, so a changed one takes effect with the
    // next attempt, retries included. A node device uses the host and port it was created with.
    if (device->kind != HUB_KIND_DPHUB_NODE) {
        const RES_QUERY_HUB_ADDRESS& address = get_res_query_setting()->hub[device->kind];
        host = address.host;
        port = static_cast<u16>(address.port);
    }
    ret = socket_proxy_connect_by_domain(s, host, port, on_connect, user_of(device));
    if (ret != SUCCESS) return defer_error(device, ret);
    device->op_pending = 1;
    // Stamped anew at each attempt, so the time limit covers one attempt and not the query with
    // all its retries.
    if (sets_start_time(device->kind)) yb_time_ms(&device->start_time);
    return SUCCESS;
}

// A start that could not be posted goes the network-error way from the next engine pass, so that
// a caller queueing a command never has its callback run inside its own call.
int defer_error(HUB_DEVICE* device, int error) {
    // One timer field serves two purposes, and this value tells on_timer which: non-zero means a
    // start that failed, zero a retry pause that has ended. cur_cmd stays set meanwhile, so
    // nothing else starts on the device.
    device->deferred_error = error;
    if (start_timer(on_timer, 1, 0, device->id, nullptr, &device->retry_timer) != SUCCESS) {
        device->retry_timer = 0;
        device->deferred_error = 0;
        res_query_handle_network_error(device, error);
    }
    return error;
}

// The next command, unless a callback has started one already.
void start_next(HUB_DEVICE* device) {
    // With a retry timer set the queue has to wait for it. After a callback this also covers a
    // command that was started there and has already failed.
    if (device->cur_cmd == nullptr && device->retry_timer == 0) res_query_execute_cmd(device);
}

int post_send(HUB_DEVICE* device) {
    HUB_COMMAND* cmd = device->cur_cmd;
    // The command's own buffer is handed over, so the command must stay alive in cur_cmd until
    // on_send runs.
    int ret = socket_proxy_send(device->socket, reinterpret_cast<const char*>(cmd->buffer), cmd->length, on_send,
                                user_of(device));
    if (ret != SUCCESS) return res_query_handle_network_error(device, ret);
    device->op_pending = 1;
    return SUCCESS;
}

int post_partial_recv(HUB_DEVICE* device) {
    u32 limit = device->recv_capacity;
    // A larger buffer does not widen the page limit. read_cdn_answer gives up once the limit is
    // reached, so there is still room when it asks for more.
    if (device->kind == HUB_KIND_CDN_MANAGER && limit > HUB_CDN_RECV_LIMIT) limit = HUB_CDN_RECV_LIMIT;
    int ret = socket_proxy_uncomplete_recv(device->socket,
                                           reinterpret_cast<char*>(device->recv_buffer + device->recv_length),
                                           limit - device->recv_length, on_recv, user_of(device));
    if (ret != SUCCESS) return res_query_handle_network_error(device, ret);
    device->op_pending = 1;
    return SUCCESS;
}

// The capacity must be no less than recv_length, as that many bytes are carried over. The new
// block is allocated before the old one is freed, so a failed allocation leaves the received bytes
// intact.
int grow_recv_buffer(HUB_DEVICE* device, u32 capacity) {
    void* block = nullptr;
    int ret = yb_malloc(capacity, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (device->recv_length > 0) yb_memcpy(block, device->recv_buffer, device->recv_length);
    yb_free(device->recv_buffer);
    device->recv_buffer = static_cast<u8*>(block);
    device->recv_capacity = capacity;
    return SUCCESS;
}

void read_answer(HUB_DEVICE* device) {
    u32 head_length = 0;
    u32 total = 0;
    // The total includes the HTTP head. With a head of 120 and a total of 200, the packet is the
    // 80 bytes from offset 120.
    int located = hub_locate_answer(device->recv_buffer, device->recv_length, &head_length, &total);
    if (located == HUB_LOCATE_COMPLETE) return finish_answer(device, head_length, total);
    // Any value other than these two is itself the error and is passed on as such.
    if (located != HUB_LOCATE_NEED_MORE) {
        res_query_handle_network_error(device, located);
        return;
    }
    if (total == 0) {
        // The head is not known yet: room up to the head limit and the packet head behind it.
        if (device->recv_length == device->recv_capacity) {
            int ret = grow_recv_buffer(device, HUB_ANSWER_HEAD_LIMIT + HUB_CMD_HEADER_SIZE);
            if (ret != SUCCESS) {
                res_query_handle_network_error(device, ret);
                return;
            }
        }
        post_partial_recv(device);
        return;
    }
    // The size is known: grow once to it and take exactly the rest.
    if (device->recv_capacity < total) {
        int ret = grow_recv_buffer(device, total);
        if (ret != SUCCESS) {
            res_query_handle_network_error(device, ret);
            return;
        }
    }
    // With 300 bytes received of a total of 1000, this asks for 700. on_recv adds what arrived and
    // runs read_answer again, which finds the answer complete or asks for the remainder.
    int ret = socket_proxy_recv(device->socket, reinterpret_cast<char*>(device->recv_buffer + device->recv_length),
                                total - device->recv_length, on_recv, user_of(device));
    if (ret != SUCCESS) {
        res_query_handle_network_error(device, ret);
        return;
    }
    device->op_pending = 1;
}

void read_cdn_answer(HUB_DEVICE* device) {
    u32 limit = device->recv_capacity;
    if (limit > HUB_CDN_RECV_LIMIT) limit = HUB_CDN_RECV_LIMIT;
    // The reader gets everything received so far from the start of the page, not just the newest
    // bytes. The command is still cur_cmd while it runs.
    int read = hub_read_cdn_answer(device, device->cur_cmd, reinterpret_cast<const char*>(device->recv_buffer),
                                   device->recv_length);
    // The page has already been read, so finish_answer only closes, frees and moves on. It uses
    // neither length for this kind.
    if (read == HUB_STREAM_DONE) return finish_answer(device, 0, 0);
    // A page that leaves no room within its limit cannot end well.
    if (device->recv_length >= limit) {
        res_query_handle_network_error(device, RES_QUERY_ERR_TOO_LONG);
        return;
    }
    post_partial_recv(device);
}

// The exchange is over: the connection closes (bytes beyond the answer go with it), the reader gets
// the packet, and the next command starts on a new connection.
void finish_answer(HUB_DEVICE* device, u32 head_length, u32 total) {
    // Everything belonging to this exchange is taken off the device before the reader runs. A
    // callback may commit a command that starts at once, and that one then gets its own socket and
    // buffer while this packet stays readable through the local pointer.
    HUB_COMMAND* cmd = device->cur_cmd;
    u8* received = device->recv_buffer;
    device->cur_cmd = nullptr;
    device->recv_buffer = nullptr;
    device->recv_capacity = 0;
    device->recv_length = 0;
    close_socket(device);
    if (cmd != nullptr && device->kind != HUB_KIND_CDN_MANAGER) {
        device->answering = cmd;
        const int read = handle_recv_resp_cmd(device, cmd, received + head_length, total - head_length);
        // An answer no reader could take (it does not decipher, has no head, or another command's
        // code) still ends the query: its asker hears a failure and its own timers ask again.
        if (read != SUCCESS && cmd->requester != nullptr && cmd->callback != nullptr) {
            call_failure_form(device->kind, cmd);
        }
        // From here res_query_remove_cmd no longer reaches the command, which is freed next.
        device->answering = nullptr;
    }
    // The packet and the command have to outlive the reader, whose pointers lead into them.
    free_command(cmd);
    yb_free(received);
    start_next(device);
}

bool sets_start_time(u32 kind) {
    switch (kind) {
    case HUB_KIND_SHUB:
    case HUB_KIND_PHUB:
    case HUB_KIND_PARTNER_CDN:
    case HUB_KIND_TRACKER:
    case HUB_KIND_BT_HUB:
    case HUB_KIND_VIP_HUB:
    case HUB_KIND_CONFIG_HUB:
        return true;
    default:
        return false;
    }
}

// Callbacks are stored under one general type, so the cast chosen by kind must be the type the
// command was committed with. Both callers make sure beforehand that requester and callback are
// set.
void call_failure_form(u32 kind, HUB_COMMAND* cmd) {
    RES_QUERY_REQUESTER* r = cmd->requester;
    switch (kind) {
    case HUB_KIND_SHUB: {
        // The enrol has no failure form, not even when a requester is set.
        if (cmd->command == kEnrolCommand) return;
        // A failed 2041 is reported with code 2001; other commands report their own number.
        const u32 code = cmd->command == kRelationCommand ? static_cast<u32>(kShubByUrlCommand) : cmd->command;
        reinterpret_cast<SHUB_RESULT_CALLBACK>(cmd->callback)(r, -1, 0, code, 0, nullptr, nullptr, 0, nullptr, 0, 0,
                                                              0, nullptr, 0);
        return;
    }
    case HUB_KIND_PHUB:
    case HUB_KIND_PARTNER_CDN:
    case HUB_KIND_VIP_HUB:
        reinterpret_cast<PEER_RESULT_CALLBACK>(cmd->callback)(r, -1, 0, 0);
        return;
    case HUB_KIND_TRACKER:
    case HUB_KIND_EMULE_TRACKER:
        reinterpret_cast<TRACKER_RESULT_CALLBACK>(cmd->callback)(r, -1, 0, 0, 0);
        return;
    case HUB_KIND_BT_HUB:
        reinterpret_cast<BT_HUB_RESULT_CALLBACK>(cmd->callback)(r, RES_QUERY_ERR_FAILED, 0, 0, 0, nullptr, nullptr,
                                                                0, nullptr, 0, 0, 0);
        return;
    case HUB_KIND_EMULE_HUB:
        reinterpret_cast<EMULE_HUB_CALLBACK>(cmd->callback)(-1, nullptr, 0, r);
        return;
    case HUB_KIND_CDN_MANAGER:
        reinterpret_cast<CDN_RESULT_CALLBACK>(cmd->callback)(RES_QUERY_ERR_FAILED, r, 255, 1, nullptr, 0);
        return;
    // This form carries no requester, so the callback cannot tell from its arguments who asked.
    case HUB_KIND_DPHUB_ROOT:
        reinterpret_cast<DPHUB_ROOT_RESULT_CALLBACK>(cmd->callback)(-1, 0xFFFF, 0);
        return;
    case HUB_KIND_DPHUB_NODE:
        reinterpret_cast<DPHUB_RESULT_CALLBACK>(cmd->callback)(r, -1, 0xFFFF, 0, 0);
        return;
    default:
        return;  // the config hub has no failure form
    }
}

// ---- completions ----

// What every socket completion checks first. True when it was dealt with here: the 50-second
// rule fired (whatever the completion says, the command is aborted), or the operation was
// cancelled from outside (a device closed by its module never gets here).
bool completion_handled(HUB_DEVICE* device, int result) {
    // Whatever the result, the operation is over. Closing the device from here on may free its
    // buffers directly instead of leaving them behind.
    device->op_pending = 0;
    // Tested before the result, so an answer that arrives together with the abort is discarded as
    // well. The command may still be retried.
    if (device->timed_out) {
        device->timed_out = 0;
        res_query_handle_network_error(device, RES_QUERY_ERR_TIMEOUT);
        return true;
    }
    if (result == MSG_CANCELLED) {
        // Cancelled by someone else: the command goes unanswered, the others still get their turn.
        res_query_handle_cancel_msg(device);
        start_next(device);
        return true;
    }
    return false;
}

int on_connect(int result, u32, void* user) {
    HUB_DEVICE* device = device_of(user);
    // The device may have closed, or let go of its socket or command, since the operation was
    // posted; there is nothing to continue then.
    if (device == nullptr || device->socket == kNoSocket || device->cur_cmd == nullptr) return 0;
    if (completion_handled(device, result)) return 0;
    if (result != SUCCESS) return res_query_handle_network_error(device, result);
    return post_send(device);
}

int on_send(int result, u32, const char*, u32, void* user) {
    HUB_DEVICE* device = device_of(user);
    if (device == nullptr || device->socket == kNoSocket || device->cur_cmd == nullptr) return 0;
    if (completion_handled(device, result)) return 0;
    if (result != SUCCESS) return res_query_handle_network_error(device, result);
    // Reset before the buffer is allocated, so grow_recv_buffer has no old bytes to copy. A buffer
    // that already exists is used again.
    device->recv_length = 0;
    if (device->recv_buffer == nullptr) {
        int ret = grow_recv_buffer(device, HUB_RECV_BUFFER_SIZE);
        if (ret != SUCCESS) return res_query_handle_network_error(device, ret);
    }
    return post_partial_recv(device);
}

int on_recv(int result, u32, char*, u32 received, void* user) {
    HUB_DEVICE* device = device_of(user);
    if (device == nullptr || device->socket == kNoSocket || device->cur_cmd == nullptr) return 0;
    if (completion_handled(device, result)) return 0;
    // An error that comes with bytes is not yet a failure: 80 last bytes may complete the answer.
    // If they do not, another receive is posted. Only an error with nothing received ends the
    // attempt here.
    if (result != SUCCESS && received == 0) return res_query_handle_network_error(device, result);
    device->recv_length += received;
    if (device->kind == HUB_KIND_CDN_MANAGER)
        read_cdn_answer(device);
    else
        read_answer(device);
    return 0;
}

int on_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    HUB_DEVICE* device = device_by_id(info->device_id);
    // The device may have cancelled this timer and set another, so only the id it holds now
    // counts.
    if (device == nullptr || msg_id != device->retry_timer) return 0;  // cancelled, or its device is gone
    // Cleared before anything else, because start_next does nothing while a timer is set.
    device->retry_timer = 0;
    if (result != MSG_TIMEOUT) return 0;
    if (device->deferred_error != 0) {
        const int error = device->deferred_error;
        // Cleared before the error is handled, since handling it can start another command whose
        // own failure is stored in the same field.
        device->deferred_error = 0;
        res_query_handle_network_error(device, error);
        return 0;
    }
    // This takes whatever the queue yields next, which need not be the command that failed if
    // others are waiting.
    start_next(device);
    return 0;
}

}  // namespace
