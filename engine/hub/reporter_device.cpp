// Reporter devices: the command queue of each device, its connection from connect to answer, the
// retry timer and the answer dispatch. Socket completions and timers carry the device's kind, not
// its address, and find nothing to do once the device closed. Engine thread only.

#include "engine/hub/reporter_device.h"

#include "async/engine_loop.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/reporter_errors.h"
#include "engine/hub/reporter_module.h"
#include "engine/hub/reporter_setting.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

// Runs each device's queued commands one at a time, every one as an HTTP exchange on its own TCP
// connection. reporter_commit_cmd queues and, on an idle device, starts; start_command connects,
// on_connect sends, on_send begins receiving, and on_recv feeds read_answer until the answer is
// whole. finish_answer then closes the connection, has the answer dispatched, ends the command and
// starts the next. Failures leave this path through reporter_handle_network_error, which may
// retry, or reporter_failure_exit, which does not. cur_cmd, op_pending and retry_timer_id say what
// a device is busy with, and each step must keep them true.
REPORTER_DEVICE g_report_shub;
REPORTER_DEVICE g_stat_hub;
REPORTER_DEVICE g_bt_hub;
REPORTER_DEVICE g_emule_hub;
REPORTER_DEVICE g_phub;
REPORTER_DEVICE g_embed_hub;

namespace {

constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
constexpr char kHeadEnd[] = "\r\n\r\n";
// The closing space makes the status exactly 200.
constexpr char kStatusOk[] = "HTTP/1.1 200 ";

// Answer codes and what follows them.
enum : u32 {
    kAnswerWithResultSize = 21,  // {u32 version, u32 seq, u32 length, u32 client, u16 0, u16 code, u8 result}
    kEmbAnswerSize = 20,         // {version, seq, length, command, result}
    kOnlineAnswerSize = 24,      // the same and the next interval
    kOnlineStateAnswer = 4102,
    kRcOnlineAnswer = 52,
};

// Shared by all devices and null until set; both are tested before each call.
REPORTER_RC_ANSWER_HANDLER g_rc_answer = nullptr;
REPORTER_RC_FAILURE_HANDLER g_rc_failed = nullptr;

REPORTER_DEVICE* record_of(u32 kind);
void* user_of(const REPORTER_DEVICE* device) { return reinterpret_cast<void*>(static_cast<uintptr_t>(device->kind)); }
REPORTER_DEVICE* device_of(void* user) { return record_of(static_cast<u32>(reinterpret_cast<uintptr_t>(user))); }

void close_socket(REPORTER_DEVICE* device);
void free_command(REPORTER_CMD* cmd);
void free_queue(REPORTER_DEVICE* device);
void release_leftovers(REPORTER_DEVICE* device);
void end_command(REPORTER_DEVICE* device, REPORTER_CMD* cmd, int error);
void start_next(REPORTER_DEVICE* device);

int start_command(REPORTER_DEVICE* device);
int post_partial_recv(REPORTER_DEVICE* device);
void read_answer(REPORTER_DEVICE* device);
void finish_answer(REPORTER_DEVICE* device, u32 head_length, u32 total);
int dispatch_answer(REPORTER_DEVICE* device, u32 code, const u8* packet, u32 length);
bool find_text(const u8* data, u32 length, const char* text, u32 text_length, u32* at);

int on_connect(int result, u32 pending, void* user);
int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user);
int on_recv(int result, u32 pending, char* buffer, u32 received, void* user);
REPORTER_DEVICE* completed_device(void* user, int result);
int on_retry_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

// Put together byte by byte, so `at` needs no alignment: 01 02 00 00 gives 513. The casts come
// before the shifts to keep a high top byte out of the sign bit of an int.
u32 get_u32_le(const u8* at) {
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}

}  // namespace

// ---- devices ----

REPORTER_DEVICE* reporter_get_device(u32 kind) {
    REPORTER_DEVICE* device = record_of(kind);
    return device != nullptr && device->open ? device : nullptr;
}

// Returns the record even while the device is closed, unlike reporter_get_device.
REPORTER_DEVICE* get_embed_hub(void) { return &g_embed_hub; }

// The device must be the record that belongs to `kind`, because completions and the timer find it
// again by kind alone. It must not be open: the memset would drop its queue, command and buffer
// without freeing them.
int init_reporter_device(REPORTER_DEVICE* device, u32 kind) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    if (record_of(kind) == nullptr) return REPORTER_ERR_UNKNOWN_KIND;
    yb_memset(device, 0, sizeof(*device));
    device->kind = kind;
    device->socket = kNoSocket;
    list_init(&device->cmd_queue);
    void* block = nullptr;
    int ret = yb_malloc(REPORTER_RECV_BUFFER_SIZE, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    device->recv_buffer = static_cast<u8*>(block);
    device->recv_buffer_size = REPORTER_RECV_BUFFER_SIZE;
    // Set last, so a failed allocation leaves a device that counts as closed.
    device->open = 1;
    return SUCCESS;
}

// Waiting commands are freed without a word to their owners, as end_command is not run for them. A
// second call returns at once, even while a cancelled operation is still outstanding.
int uninit_reporter_device(REPORTER_DEVICE* device) {
    if (device == nullptr || !device->open) return SUCCESS;
    // Cleared first: completed_device takes a closed device as the sign to release what is left
    // instead of carrying on.
    device->open = 0;
    if (device->retry_timer_id != 0) cancel_timer(device->retry_timer_id);
    device->retry_timer_id = 0;
    free_queue(device);
    // The socket threads may still read the request or write into the buffer: the cancelled
    // completion (or the forced close after the engine ends) releases them.
    if (device->op_pending && device->socket != kNoSocket) {
        socket_proxy_cancel(device->socket, MSG_DEVICE_TCP);
        return SUCCESS;
    }
    release_leftovers(device);
    return SUCCESS;
}

// There is no test of `open`, so this also frees what uninit_reporter_device left behind for a
// completion that will not come.
int force_close_reporter_device_res(REPORTER_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // The engine thread is gone: nothing is outstanding any more and no timer will fire.
    device->open = 0;
    device->retry_timer_id = 0;
    free_queue(device);
    release_leftovers(device);
    return SUCCESS;
}

// ---- commands ----

int reporter_commit_cmd(REPORTER_DEVICE* device, u32 cmd_code, u8* buffer, u32 length, void* user, u32 seq) {
    // On an error return the buffer still belongs to the caller. Once the command is queued it
    // belongs to the command and is freed with it.
    if (device == nullptr || !device->open || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(REPORTER_CMD), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* cmd = static_cast<REPORTER_CMD*>(block);
    *cmd = REPORTER_CMD{buffer, length, user, cmd_code, 0, seq};
    ret = list_push(&device->cmd_queue, cmd);
    if (ret != SUCCESS) {
        yb_free(cmd);
        return yb_pass_up(ret);
    }
    // Starts only an idle device. Otherwise the running command's end or the retry timer gets to
    // the queue. A start that fails is not returned here: the error path has dealt with the
    // command, and the owner learns of it through end_command.
    if (device->cur_cmd == nullptr && device->retry_timer_id == 0 && list_size(&device->cmd_queue) == 1)
        reporter_execute_cmd(device);
    return SUCCESS;
}

int reporter_execute_cmd(REPORTER_DEVICE* device) {
    if (device == nullptr || !device->open) return ERR_INVALID_ARGUMENT;
    // The queued command stays where it is; start_next picks it up later.
    if (device->cur_cmd != nullptr) return SUCCESS;  // one command at a time
    if (list_size(&device->cmd_queue) == 0) {
        close_socket(device);
        return SUCCESS;
    }
    void* element = nullptr;
    list_pop(&device->cmd_queue, &element);
    device->cur_cmd = static_cast<REPORTER_CMD*>(element);
    // An error returned from here has already been handled, the command being queued again or
    // ended, so the caller must not free it.
    return start_command(device);
}

// Finds the answer's code and passes the packet on. Any error makes finish_answer give the command
// up without a retry.
int reporter_handle_recv_resp_cmd(REPORTER_DEVICE* device, u8* packet, u32 length) {
    if (device == nullptr || packet == nullptr) return ERR_INVALID_ARGUMENT;
    u32 code = 0;
    switch (device->kind) {
    case REPORTER_KIND_SHUB:
    case REPORTER_KIND_STAT_HUB:
    case REPORTER_KIND_BT_HUB:
    case REPORTER_KIND_EMULE_HUB:
    case REPORTER_KIND_PHUB: {
        // Works on the packet in place and may change `length`, so the code and all later length
        // checks must use the values after this call.
        int ret = vk_aes_decrypt(packet, &length);
        if (ret != SUCCESS) return ret;
        // Kinds 1-4 answer in the server hub's form (a reserve block before the code from version
        // 60 on), the peer hub with a one-byte code.
        const u32 form = device->kind == REPORTER_KIND_PHUB ? HUB_KIND_PHUB : HUB_KIND_SHUB;
        u16 code16 = 0;
        if (hub_answer_code(form, packet, length, &code16) != SUCCESS) return REPORTER_ERR_UNKNOWN_ANSWER;
        code = code16;
        break;
    }
    case REPORTER_KIND_EMBED_HUB:
        if (length < HUB_CMD_HEADER_SIZE + 4) return REPORTER_ERR_UNKNOWN_ANSWER;
        // The embedded hub's packet is read as it came, with the code in the low half of a 32-bit
        // field: 0x00011006 gives 0x1006, which is 4102. The length test above covers these four
        // bytes.
        code = get_u32_le(packet + HUB_CMD_HEADER_SIZE) & 0xFFFF;
        break;
    default:
        return REPORTER_ERR_UNKNOWN_KIND;
    }
    return dispatch_answer(device, code, packet, length);
}

// Counts a failed attempt and either queues the command again behind a timer or ends it. With a
// limit of 3, the first and second failures wait for a retry and the third ends the command with
// REPORTER_ERR_RETRIES_SPENT. If the push or the timer fails, the command ends with the original
// error.
int reporter_handle_network_error(REPORTER_DEVICE* device, int error) {
    close_socket(device);
    device->op_pending = 0;
    REPORTER_CMD* cmd = device->cur_cmd;
    if (cmd != nullptr) {
        // Cleared before end_command, whose handlers may commit a new command and must find the
        // device free.
        device->cur_cmd = nullptr;
        cmd->retries++;
        const u32 attempts = get_reporter_setting()->cmd_retry_times;
        if (cmd->retries < attempts && list_push(&device->cmd_queue, cmd) == SUCCESS) {
            // While this timer's id is set the device starts nothing, so the other queued commands
            // wait as well. That is why the success path returns without start_next.
            if (start_timer(on_retry_timer, 1, REPORTER_RETRY_INTERVAL_MS, device->kind, nullptr,
                            &device->retry_timer_id) == SUCCESS)
                return error;
            // No timer to wait for: the command is given up after all.
            device->retry_timer_id = 0;
            // The command was just pushed and so is the last element. It has to leave the list
            // before end_command frees it.
            list_erase(&device->cmd_queue, device->cmd_queue.prev);
        } else if (cmd->retries >= attempts) {
            error = REPORTER_ERR_RETRIES_SPENT;
        }
        end_command(device, cmd, error);
    }
    start_next(device);
    return error;
}

// Ends the current command at once, whatever its retry count. Used when an operation cannot be
// posted, memory runs out or an answer cannot be read.
int reporter_failure_exit(REPORTER_DEVICE* device, int error) {
    close_socket(device);
    device->op_pending = 0;
    REPORTER_CMD* cmd = device->cur_cmd;
    if (cmd != nullptr) {
        device->cur_cmd = nullptr;
        end_command(device, cmd, error);
    }
    start_next(device);
    return error;
}

int reporter_set_rc_handlers(REPORTER_RC_ANSWER_HANDLER answer, REPORTER_RC_FAILURE_HANDLER failed) {
    g_rc_answer = answer;
    g_rc_failed = failed;
    return SUCCESS;
}

namespace {

// ---- records ----

REPORTER_DEVICE* record_of(u32 kind) {
    switch (kind) {
    case REPORTER_KIND_SHUB: return &g_report_shub;
    case REPORTER_KIND_STAT_HUB: return &g_stat_hub;
    case REPORTER_KIND_BT_HUB: return &g_bt_hub;
    case REPORTER_KIND_EMULE_HUB: return &g_emule_hub;
    case REPORTER_KIND_PHUB: return &g_phub;
    case REPORTER_KIND_EMBED_HUB: return &g_embed_hub;
    default: return nullptr;
    }
}

// May be called on a device without a connection, so the error paths need not know how far the
// exchange got.
void close_socket(REPORTER_DEVICE* device) {
    if (device->socket == kNoSocket) return;
    socket_proxy_close(device->socket);
    device->socket = kNoSocket;
}

// The buffer goes with the command, so it must come from the allocator yb_free belongs to. `user`
// is not freed.
void free_command(REPORTER_CMD* cmd) {
    if (cmd == nullptr) return;
    yb_free(cmd->buffer);
    yb_free(cmd);
}

void free_queue(REPORTER_DEVICE* device) {
    void* element = nullptr;
    while (list_size(&device->cmd_queue) > 0 && list_pop(&device->cmd_queue, &element) == SUCCESS)
        free_command(static_cast<REPORTER_CMD*>(element));
}

// What a closed device still holds: its connection, the command on it and the receive buffer.
void release_leftovers(REPORTER_DEVICE* device) {
    close_socket(device);
    // A completion that still turns up after this finds no operation pending and is ignored.
    device->op_pending = 0;
    free_command(device->cur_cmd);
    device->cur_cmd = nullptr;
    yb_free(device->recv_buffer);
    device->recv_buffer = nullptr;
    device->recv_buffer_size = 0;
    device->recv_len = 0;
}

// A command that will not be sent again: its owner hears of a failure (error 0: answered).
void end_command(REPORTER_DEVICE* device, REPORTER_CMD* cmd, int error) {
    // Copied out because the command is gone before the handlers run; callers must not touch `cmd`
    // afterwards either.
    const u32 code = cmd->cmd_code;
    free_command(cmd);
    device->last_end = error;
    if (error != SUCCESS && device->kind == REPORTER_KIND_PHUB && g_rc_failed != nullptr) g_rc_failed(code, error);
    // Runs after success and failure alike. After a good answer it follows
    // reporter_online_state_answer, which dispatch_answer has already called.
    if (device->kind == REPORTER_KIND_EMBED_HUB && code == REPORTER_ONLINE_STATE_CMD) reporter_online_report_ended();
}

// The next command, unless a handler has started one already or a retry is pending.
void start_next(REPORTER_DEVICE* device) {
    if (device->open && device->cur_cmd == nullptr && device->retry_timer_id == 0) reporter_execute_cmd(device);
}

// ---- the exchange ----

int start_command(REPORTER_DEVICE* device) {
    close_socket(device);  // every command connects afresh
    // The setting's server table is indexed by the kind itself.
    const REPORTER_ADDRESS& server = get_reporter_setting()->server[device->kind];
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return reporter_handle_network_error(device, ret);
    // Stored before connecting, so that the error path closes the socket if the connect cannot be
    // posted.
    device->socket = s;
    ret = socket_proxy_connect_by_domain(s, server.host, static_cast<u16>(server.port), on_connect, user_of(device));
    if (ret != SUCCESS) return reporter_handle_network_error(device, ret);
    // Set after the call, here and at every other post. The completion must not run inside the
    // posting call, since completed_device would ignore it while this is 0.
    device->op_pending = 1;
    return SUCCESS;
}

// Whatever arrives, up to the buffer's last byte, which stays zero.
int post_partial_recv(REPORTER_DEVICE* device) {
    // Must not come out as 0, so read_answer gives up on a full buffer before calling here. With a
    // 1024-byte buffer and 1000 bytes received, 23 may still arrive.
    const u32 room = device->recv_buffer_size - 1 - device->recv_len;
    int ret = socket_proxy_uncomplete_recv(device->socket,
                                           reinterpret_cast<char*>(device->recv_buffer + device->recv_len), room,
                                           on_recv, user_of(device));
    if (ret != SUCCESS) return reporter_failure_exit(device, ret);
    device->op_pending = 1;
    return SUCCESS;
}

// Called after every receive and starts again from the first byte each time, so it keeps no
// parsing state. It needs the end of the HTTP head, then the 12-byte packet header, then the whole
// body, and posts another receive while one of them is incomplete.
void read_answer(REPORTER_DEVICE* device) {
    const u8* data = device->recv_buffer;
    const u32 length = device->recv_len;
    // Only the zero byte's place is left. Without the head's end or the packet header by then,
    // more receiving cannot help and the answer counts as bad.
    const bool full = length + 1 >= device->recv_buffer_size;
    u32 end = 0;
    if (!find_text(data, length, kHeadEnd, sizeof(kHeadEnd) - 1, &end)) {
        if (full) {
            reporter_handle_network_error(device, REPORTER_ERR_BAD_ANSWER);
            return;
        }
        post_partial_recv(device);
        return;
    }
    const u32 head_length = end + sizeof(kHeadEnd) - 1;
    u32 status_at = 0;
    // The search stops at the head's end, so the same text in the body does not count.
    if (!find_text(data, end, kStatusOk, sizeof(kStatusOk) - 1, &status_at)) {
        reporter_handle_network_error(device, REPORTER_ERR_BAD_ANSWER);
        return;
    }
    if (length - head_length < HUB_CMD_HEADER_SIZE) {
        if (full) {
            reporter_handle_network_error(device, REPORTER_ERR_BAD_ANSWER);
            return;
        }
        post_partial_recv(device);
        return;
    }
    // 64 bits: a body length near 2^32 must not wrap below the limit.
    const u64 total = static_cast<u64>(head_length) + HUB_CMD_HEADER_SIZE + get_u32_le(data + head_length + 8);
    // The length at offset 8 counts what follows the packet header: a 100-byte head and a length
    // of 30 make a total of 100 + 12 + 30 = 142. The limit is applied before the total is used to
    // size an allocation.
    if (total > REPORTER_ANSWER_MAX_TOTAL) {
        reporter_handle_network_error(device, REPORTER_ERR_BAD_ANSWER);
        return;
    }
    if (length >= total) {
        finish_answer(device, head_length, static_cast<u32>(total));  // bytes past the total are dropped
        return;
    }
    // Grows to exactly the total, without the spare zero byte. The larger buffer stays with the
    // device for later commands.
    if (device->recv_buffer_size < total) {
        void* block = nullptr;
        int ret = yb_malloc(static_cast<u32>(total), &block);
        if (ret != SUCCESS) {
            reporter_failure_exit(device, yb_pass_up(ret));
            return;
        }
        yb_memcpy(block, device->recv_buffer, length);
        // `data` points into the buffer freed here and must not be used below.
        yb_free(device->recv_buffer);
        device->recv_buffer = static_cast<u8*>(block);
        device->recv_buffer_size = static_cast<u32>(total);
    }
    // The total is known now, so only the missing part is asked for: 22 bytes when 120 of 142 are
    // in. No byte of a further answer can come with it.
    int ret = socket_proxy_recv(device->socket, reinterpret_cast<char*>(device->recv_buffer + length),
                                static_cast<u32>(total) - length, on_recv, user_of(device));
    if (ret != SUCCESS) {
        reporter_failure_exit(device, ret);
        return;
    }
    device->op_pending = 1;
}

// The exchange is over: the connection closes, the answer is read, and the next command starts on
// a new connection.
void finish_answer(REPORTER_DEVICE* device, u32 head_length, u32 total) {
    close_socket(device);
    int ret = reporter_handle_recv_resp_cmd(device, device->recv_buffer + head_length, total - head_length);
    // The hub did answer, so an answer that cannot be read ends the command instead of sending it
    // again.
    if (ret != SUCCESS) {
        reporter_failure_exit(device, ret);
        return;
    }
    // Read only after the dispatch, because dispatch_answer still looks at the current command's
    // user.
    REPORTER_CMD* cmd = device->cur_cmd;
    device->cur_cmd = nullptr;
    if (cmd != nullptr) end_command(device, cmd, SUCCESS);
    start_next(device);
}

// Checks that the packet is long enough for its code and acts on the few answers that carry
// something. A code not listed fails the command.
int dispatch_answer(REPORTER_DEVICE* device, u32 code, const u8* packet, u32 length) {
    switch (code) {
    case 52:
    case 54:
    case 56:
    case 58: {
        // u8 code at 12, u8 result, and for 52 a u32 value.
        const u32 needed = HUB_CMD_HEADER_SIZE + 2 + (code == kRcOnlineAnswer ? 4 : 0);
        // 18 bytes for code 52, 14 for the other three.
        if (length < needed) return REPORTER_ERR_UNKNOWN_ANSWER;
        const u32 value = code == kRcOnlineAnswer ? get_u32_le(packet + HUB_CMD_HEADER_SIZE + 2) : 0;
        // The handler gets success as 1, the reverse of the packet, where a result byte of 0 means
        // success.
        if (g_rc_answer != nullptr) g_rc_answer(code, packet[HUB_CMD_HEADER_SIZE + 1] == 0 ? 1 : 0, value);
        return SUCCESS;
    }
    case 2006:
    case 3010:
    case 3012:
    case 4004:
    case 4008:
    case 4012:
    case 5004:
    case 5006:
        // Only a task report's answer is read; it changes nothing.
        if (device->cur_cmd != nullptr && device->cur_cmd->user != nullptr && length < kAnswerWithResultSize)
            return REPORTER_ERR_UNKNOWN_ANSWER;
        // For a command without a user any length passes.
        return SUCCESS;
    case 2102:
    case 2104:
    case 2106:
    case 2108:
    case 2110:
    case 3102:
    case 5102:
    case 5104:
    case 5106:
    case 5108:
        if (length < kEmbAnswerSize) return REPORTER_ERR_UNKNOWN_ANSWER;
        return SUCCESS;
    case kOnlineStateAnswer:
        if (length < kOnlineAnswerSize) return REPORTER_ERR_UNKNOWN_ANSWER;
        // The interval is the last field of the 24 bytes just checked.
        reporter_online_state_answer(get_u32_le(packet + 20));
        return SUCCESS;
    default:
        return REPORTER_ERR_UNKNOWN_ANSWER;
    }
}

// The first position of text within the first `length` bytes of data.
bool find_text(const u8* data, u32 length, const char* text, u32 text_length, u32* at) {
    // Written as a sum because length - text_length would wrap for data shorter than the text;
    // with 3 bytes and a 4-byte text the loop does not run. *at is written only on a match.
    for (u32 i = 0; i + text_length <= length; ++i) {
        if (yb_memcmp(data + i, text, text_length) != 0) continue;
        *at = i;
        return true;
    }
    return false;
}

// ---- completions ----

// The device a completion belongs to, or null when there is nothing left to do: the device closed
// (its leftovers go now), or the operation was cancelled (the command goes unanswered).
REPORTER_DEVICE* completed_device(void* user, int result) {
    REPORTER_DEVICE* device = device_of(user);
    // An error path or a release may have written the operation off already; its late completion
    // must not touch the device.
    if (device == nullptr || !device->op_pending) return nullptr;
    device->op_pending = 0;
    if (!device->open) {
        release_leftovers(device);
        return nullptr;
    }
    if (result == MSG_CANCELLED) {
        // Freed directly and not through end_command, so no failure handler is called and last_end
        // keeps its value.
        free_command(device->cur_cmd);
        device->cur_cmd = nullptr;
        close_socket(device);
        start_next(device);
        return nullptr;
    }
    return device;
}

int on_connect(int result, u32, void* user) {
    REPORTER_DEVICE* device = completed_device(user, result);
    if (device == nullptr || device->cur_cmd == nullptr) return 0;
    if (result != SUCCESS) return reporter_handle_network_error(device, result);
    REPORTER_CMD* cmd = device->cur_cmd;
    // The request is sent from the command's own buffer, so the command must stay alive until
    // on_send. A failed connect is retried, but a send that cannot be posted is not.
    int ret = socket_proxy_send(device->socket, reinterpret_cast<const char*>(cmd->buffer), cmd->length, on_send,
                                user_of(device));
    if (ret != SUCCESS) return reporter_failure_exit(device, ret);
    device->op_pending = 1;
    return 0;
}

int on_send(int result, u32, const char*, u32, void* user) {
    REPORTER_DEVICE* device = completed_device(user, result);
    if (device == nullptr || device->cur_cmd == nullptr) return 0;
    if (result != SUCCESS) return reporter_handle_network_error(device, result);
    // The buffer still holds the previous answer. Receiving starts only after the send has
    // completed, which keeps a device to one outstanding operation.
    device->recv_len = 0;
    yb_memset(device->recv_buffer, 0, device->recv_buffer_size);
    return post_partial_recv(device);
}

int on_recv(int result, u32, char*, u32 received, void* user) {
    REPORTER_DEVICE* device = completed_device(user, result);
    if (device == nullptr || device->cur_cmd == nullptr) return 0;
    // An error that comes with bytes is not a failure yet: the bytes are kept, and read_answer
    // decides whether they complete the answer.
    if (result != SUCCESS && received == 0) return reporter_handle_network_error(device, result);
    device->recv_len += received;
    // A buffer grown to the exact total has no place for the zero once it is full.
    if (device->recv_len < device->recv_buffer_size) device->recv_buffer[device->recv_len] = 0;
    read_answer(device);
    return 0;
}

int on_retry_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    REPORTER_DEVICE* device = reporter_get_device(info->device_id);
    if (device == nullptr || msg_id != device->retry_timer_id) return 0;  // cancelled, or its device is gone
    // Has to be cleared first, since start_next does nothing while a timer id is set.
    device->retry_timer_id = 0;
    if (result == MSG_TIMEOUT) start_next(device);
    return 0;
}

}  // namespace
