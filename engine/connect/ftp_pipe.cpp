// FTP data pipe: module start, the pipe's life (create, open, change of ranges, close), the control
// connection's command sequence and reply table, the passive data connection, the transfer's
// buffers and range steps, and the failure exit. Every function runs on the engine thread, inside a
// public call or a socket or timer completion.
#include "engine/connect/ftp_pipe.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "engine/connect/ftp_errors.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/url_coding.h"

namespace {

SLAB* g_pool = nullptr;
u32 g_live_pipes = 0;
FTP_PIPE* g_live_chain = nullptr;  // engine thread only
char g_anonymous_password[SETTINGS_TEXT_SIZE] = FTP_ANONYMOUS_PASSWORD_DEFAULT;

const char kReceiveUnitsKey[] = "ftp_data_pipe.receive_ranges_number";
const char kAnonymousPasswordKey[] = "ftp_data_pipe.anonymous_password";
const char kAnonymousUser[] = "anonymous";

constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr u64 kUnknownSize = ~static_cast<u64>(0);
constexpr u16 kTcpDevice = 1024;
constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
// The data side's answer to a size it will not believe yet (a small size before any other source
// confirmed it): offer it again later.
constexpr int kOwnerSizeLater = 6160;
constexpr u32 kMaxCorrectedDirectory = 5117;

// Reply codes the table acts on.
enum {
    REPLY_RESTART_OK = 125,
    REPLY_OPENING_DATA = 150,
    REPLY_OK = 200,
    REPLY_SYSTEM_STATUS = 211,
    REPLY_FILE_STATUS = 213,
    REPLY_GOODBYE = 221,
    REPLY_NO_TRANSFER = 225,
    REPLY_TRANSFER_COMPLETE = 226,
    REPLY_PASSIVE = 227,
    REPLY_LOGGED_IN = 230,
    REPLY_FILE_ACTION_OK = 250,
    REPLY_NEED_PASSWORD = 331,
    REPLY_PENDING_FURTHER = 350,
    REPLY_SERVICE_CLOSING = 421,
    REPLY_TRANSFER_ABORTED = 426,
    REPLY_SYNTAX_ERROR = 500,
    REPLY_ARGUMENT_ERROR = 501,
    REPLY_NOT_IMPLEMENTED = 502,
    REPLY_NOT_FOR_ARGUMENT = 504,
    REPLY_NOT_LOGGED_IN = 530,
    REPLY_UNAVAILABLE = 550,
};

// Keeps the record alive while one of its completions runs: a close made by the owner from inside
// a call the pipe makes (a notification, a hand-over) frees the record only when the completion
// has unwound.
struct CallbackScope {
    explicit CallbackScope(FTP_PIPE* pipe);
    ~CallbackScope();
    FTP_PIPE* pipe;
};

u32 now_ms();
bool is_ftp_pipe(const FTP_PIPE* pipe) { return pipe != nullptr && pipe->head.pipe_type == PIPE_TYPE_FTP; }
bool failed(const FTP_PIPE* pipe) { return pipe->head.state == PIPE_STATE_FAILED; }
void fail(FTP_PIPE* pipe, int error);
void run(FTP_PIPE* pipe, int ret);

// Kind and module.
void read_anonymous_password();
PIPE_KIND_OPS ftp_pipe_kind();

// Control connection.
int open_control(FTP_PIPE* pipe);
int on_control_connected(int result, u32 pending, void* user);
int start_login(FTP_PIPE* pipe);
int send_command(FTP_PIPE* pipe, u32 command, u64 position = 0);
int on_command_sent(int result, u32 pending, const char* buffer, u32 sent, void* user);
int post_control_read(FTP_PIPE* pipe);
int on_control_read(int result, u32 pending, char* buffer, u32 received, void* user);
int process_replies(FTP_PIPE* pipe);
bool control_completion(FTP_PIPE* pipe);
bool begin_control_close(FTP_PIPE* pipe);
void release_control(FTP_PIPE* pipe);
void close_control_connection(FTP_PIPE* pipe);
void after_control_released(FTP_PIPE* pipe);

// Replies.
int handle_reply(FTP_PIPE* pipe, bool lists_rest);
int ready(FTP_PIPE* pipe, bool lists_rest);
int directory_entered(FTP_PIPE* pipe);
int size_answer(FTP_PIPE* pipe);
int passive_answer(FTP_PIPE* pipe);
int rest_accepted(FTP_PIPE* pipe);
int rest_refused(FTP_PIPE* pipe);
int transfer_started(FTP_PIPE* pipe);
int transfer_reply(FTP_PIPE* pipe);
int transfer_closed(FTP_PIPE* pipe);
int abor_done(FTP_PIPE* pipe);
int quit_done(FTP_PIPE* pipe);
int session_ended(FTP_PIPE* pipe);
bool session_lost(const FTP_PIPE* pipe, int result);
int not_implemented(FTP_PIPE* pipe);
int unavailable(FTP_PIPE* pipe);
int directory_retry(FTP_PIPE* pipe);
int correct_directory(FTP_PIPE* pipe);
int retr_refused(FTP_PIPE* pipe);

// Sizes and ranges.
int size_step(FTP_PIPE* pipe, u64 size, bool after_size_command);
void size_known(FTP_PIPE* pipe, u64 size);
u64 known_file_size(FTP_PIPE* pipe);
int rest_step(FTP_PIPE* pipe);
int range_step(FTP_PIPE* pipe);
int start_size_timer(FTP_PIPE* pipe);
bool timer_completion(FTP_PIPE* pipe, u32* timer, u32 msg_id, int result, u32 waiting);
int on_size_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

// Data connection and transfer.
int open_data(FTP_PIPE* pipe);
int on_data_connected(int result, u32 pending, void* user);
int take_buffer(FTP_PIPE* pipe);
int on_buffer_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int post_data_read(FTP_PIPE* pipe);
int on_data_read(int result, u32 pending, char* buffer, u32 received, void* user);
int data_arrived(FTP_PIPE* pipe);
int after_data(FTP_PIPE* pipe);
void hand_over(FTP_PIPE* pipe);
int end_transfer(FTP_PIPE* pipe);
int data_closed_by_server(FTP_PIPE* pipe);
int end_of_data(FTP_PIPE* pipe);
void give_back_buffer(FTP_PIPE* pipe);
bool data_completion(FTP_PIPE* pipe);
bool begin_data_close(FTP_PIPE* pipe);
void release_data(FTP_PIPE* pipe);

// Close.
void continue_close(FTP_PIPE* pipe);
void destroy(FTP_PIPE* pipe);

}  // namespace

// ---- module ----

int init_ftp_pipe_module(void) {
    int ret = init_ftp_resource_pool();
    if (ret != SUCCESS) return ret;
    if (g_pool == nullptr) {
        ret = mpool_create_slab(sizeof(FTP_PIPE), FTP_PIPE_POOL_COUNT, 0, &g_pool);
        if (ret != SUCCESS) {
            g_pool = nullptr;
            uninit_ftp_resource_pool();
            return yb_pass_up(ret);
        }
    }
    read_anonymous_password();
    ret = ftp_resource_register_kind();
    PIPE_KIND_OPS ops = ftp_pipe_kind();
    if (ret == SUCCESS) ret = pk_register_pipe_kind(PIPE_TYPE_FTP, &ops);
    if (ret != SUCCESS) {
        uninit_ftp_pipe_module();
        return ret;
    }
    return SUCCESS;
}

int uninit_ftp_pipe_module(void) {
    pk_register_pipe_kind(PIPE_TYPE_FTP, nullptr);
    ftp_resource_unregister_kind();
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    uninit_ftp_resource_pool();
    return SUCCESS;
}

u32 ftp_pipe_live_count(void) { return g_live_pipes; }

int ftp_pipe_force_close(void) {
    FTP_PIPE* pipe = g_live_chain;
    while (pipe != nullptr) {
        FTP_PIPE* next = pipe->live_next;
        if (pipe->closing) {
            // The owner is gone with the engine: the held buffer does not go back through it.
            pi_drop_orphan_buffer(&pipe->data_buffer, pipe->granted);
            for (SOCKET_PROXY_SOCKET* s : {&pipe->data_socket, &pipe->control_socket}) {
                if (*s != kNoSocket) socket_proxy_close(*s);
                *s = kNoSocket;
            }
            destroy(pipe);
        }
        pipe = next;
    }
    return SUCCESS;
}

// ---- life ----

int ftp_pipe_create(void* owner, FTP_RESOURCE* resource, FTP_PIPE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (*out != nullptr) return FTP_ERR_PIPE_EXISTS;
    if (resource == nullptr || resource->head.resource_type != RESOURCE_TYPE_FTP) return FTP_ERR_NOT_FTP_RESOURCE;
    if (owner == nullptr) return FTP_ERR_NO_OWNER;
    if (resource->url.host[0] == '\0') return FTP_ERR_NO_HOST;
    FTP_PIPE* pipe = nullptr;
    int ret = mpool_take_record(g_pool, &pipe);
    if (ret != SUCCESS) return ret;
    memset(pipe, 0, sizeof *pipe);
    init_pipe_info(&pipe->head, PIPE_TYPE_FTP, &resource->head, owner);
    pipe->resource = resource;
    pipe->data_socket = kNoSocket;
    pipe->control_socket = kNoSocket;
    pipe->state = FTP_STATE_IDLE;
    pipe->data_state = FTP_DATA_NONE;
    init_speed_calculator(&pipe->speed, SPEED_SLOT_COUNT, SPEED_SLOT_MS);
    // A step of 0 units would want empty buffers; more than the owners' largest buffer would be
    // refused on every request. By default the largest: a long stream is read in few receives.
    int units = FTP_MAX_RECEIVE_UNITS;
    settings_get_int_item(kReceiveUnitsKey, &units);
    if (units < 1) units = 1;
    if (units > FTP_MAX_RECEIVE_UNITS) units = FTP_MAX_RECEIVE_UNITS;
    pipe->receive_units = static_cast<u32>(units);
    ++g_live_pipes;
    pipe->live_next = g_live_chain;
    if (g_live_chain != nullptr) g_live_chain->live_prev = pipe;
    g_live_chain = pipe;
    *out = pipe;
    return SUCCESS;
}

int ftp_pipe_open(FTP_PIPE* pipe) {
    if (!is_ftp_pipe(pipe)) return FTP_ERR_NOT_FTP_PIPE;
    if (pipe->closing) return FTP_ERR_CLOSING;
    i32 head_state = pipe->head.state;
    bool idle = pipe->state == FTP_STATE_IDLE || pipe->state == FTP_STATE_RANGES_SWITCHED ||
                pipe->state == FTP_STATE_IDLE_KEPT;
    if ((head_state != PIPE_STATE_IDLE && head_state != PIPE_STATE_DOWNLOADING) || !idle || pipe->connected ||
        pipe->control_socket != kNoSocket)
        return FTP_ERR_WRONG_STATE;
    int ret = open_control(pipe);
    if (ret != SUCCESS) fail(pipe, ret);
    return ret;
}

int ftp_pipe_change_ranges(FTP_PIPE* pipe, const RANGE* range) {
    if (!is_ftp_pipe(pipe)) return FTP_ERR_NOT_FTP_PIPE;
    if (pipe->closing) return FTP_ERR_CLOSING;
    if (range == nullptr || range->num == 0) return FTP_ERR_NO_RANGE;
    if (failed(pipe)) return FTP_ERR_FAILED_PIPE;
    if (pipe->head.is_support_range == 0 && range->index != 0) return FTP_ERR_RANGE_NOT_SUPPORTED;
    RANGE assigned = *range;
    // An open range ({i, all}) would wrap past the last unit.
    if (assigned.num > kAllUnits - assigned.index) assigned.num = kAllUnits - assigned.index;
    dp_clear_uncomplete_ranges_list(&pipe->head);
    int ret = dp_add_uncomplete_ranges(&pipe->head, &assigned);
    if (ret != SUCCESS) return ret;
    pipe->ranges_changed = 1;
    if (pipe->state == FTP_STATE_READY && pipe->head.state == PIPE_STATE_DOWNLOADING) {
        ret = send_command(pipe, FTP_CMD_CWD);
    } else if (pipe->state == FTP_STATE_IDLE || pipe->state == FTP_STATE_IDLE_KEPT) {
        if (pipe->connected && pipe->head.is_keep_connection) {
            ret = send_command(pipe, FTP_CMD_PASV);
        } else if (pipe->connected) {
            close_control_connection(pipe);  // a server without ABOR: log in again for the new range
        } else if (pipe->control_socket == kNoSocket) {
            ret = open_control(pipe);
        }
    }
    if (ret != SUCCESS) fail(pipe, ret);
    return ret;
}

int ftp_pipe_close(FTP_PIPE* pipe) {
    if (!is_ftp_pipe(pipe)) return FTP_ERR_NOT_FTP_PIPE;
    if (pipe->closing) return FTP_ERR_WRONG_STATE;
    pipe->closing = 1;
    pipe->ranges_changed = 0;
    pipe->release_interface = pipe->head.pipe_interface;
    dp_set_pipe_interface(&pipe->head, nullptr);
    continue_close(pipe);
    return SUCCESS;
}

u32 ftp_pipe_get_speed(FTP_PIPE* pipe) {
    if (!is_ftp_pipe(pipe)) return 0;
    u32 speed = 0;
    calculate_speed(&pipe->speed, &speed);
    pipe->head.speed = speed;
    return speed;
}

u32 ftp_pipe_get_buffer_wait_timeout(FTP_PIPE* pipe) {
    u32 speed = is_ftp_pipe(pipe) ? ftp_pipe_get_speed(pipe) : 0;
    if (speed > 1000000) return 10;
    if (speed > 100000) return 50;
    if (speed > 50000) return 100;
    if (speed < 20001) return 300;
    return 200;
}

namespace {

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

CallbackScope::CallbackScope(FTP_PIPE* p) : pipe(p) { ++pipe->callback_depth; }

CallbackScope::~CallbackScope() {
    if (--pipe->callback_depth == 0 && pipe->destroy_pending) destroy(pipe);
}

// The failure exit: the first error is kept, in the pipe and as the resource's error; a file that
// cannot be had from this server makes the resource dead. The owner sees the failed state and
// closes the pipe.
void fail(FTP_PIPE* pipe, int error) {
    if (pipe->closing || failed(pipe)) return;
    pipe->last_error = error;
    RESOURCE* resource = &pipe->resource->head;
    set_resource_err_code(resource, error);
    if (error == FTP_ERR_RETR_FAILED || error == FTP_ERR_BAD_FILE_SIZE)
        set_resource_state(resource, RESOURCE_STATE_ABANDONED);
    dp_set_state(&pipe->head, PIPE_STATE_FAILED);
    if (pipe->data_state != FTP_DATA_CLOSING) pipe->data_state = FTP_DATA_FAILED;
    pipe->state = FTP_STATE_FAILED;
}

void run(FTP_PIPE* pipe, int ret) {
    if (ret != SUCCESS) fail(pipe, ret);
}

// ---- kind and module ----

void read_anonymous_password() {
    char value[SETTINGS_TEXT_SIZE] = FTP_ANONYMOUS_PASSWORD_DEFAULT;
    if (settings_get_str_item(kAnonymousPasswordKey, value, sizeof value) != SUCCESS || value[0] == '\0')
        memcpy(value, FTP_ANONYMOUS_PASSWORD_DEFAULT, sizeof FTP_ANONYMOUS_PASSWORD_DEFAULT);
    memcpy(g_anonymous_password, value, sizeof value);
}

int kind_create(void* owner, RESOURCE* resource, DATA_PIPE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (*out != nullptr) return FTP_ERR_PIPE_EXISTS;
    FTP_PIPE* pipe = nullptr;
    int ret = ftp_pipe_create(owner, reinterpret_cast<FTP_RESOURCE*>(resource), &pipe);
    if (ret == SUCCESS) *out = &pipe->head;
    return ret;
}

int kind_open(DATA_PIPE* pipe) { return ftp_pipe_open(reinterpret_cast<FTP_PIPE*>(pipe)); }
int kind_close(DATA_PIPE* pipe) { return ftp_pipe_close(reinterpret_cast<FTP_PIPE*>(pipe)); }
u32 kind_get_speed(DATA_PIPE* pipe) { return ftp_pipe_get_speed(reinterpret_cast<FTP_PIPE*>(pipe)); }
int kind_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32) {
    return ftp_pipe_change_ranges(reinterpret_cast<FTP_PIPE*>(pipe), range);
}

PIPE_KIND_OPS ftp_pipe_kind() {
    PIPE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.open = kind_open;
    ops.close = kind_close;
    ops.get_speed = kind_get_speed;
    ops.change_ranges = kind_change_ranges;
    return ops;
}

// ---- control connection ----

int open_control(FTP_PIPE* pipe) {
    if (pipe->closing) return SUCCESS;
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    pipe->control_socket = s;
    pipe->head.last_data_time = DP_NO_DATA_TIME;
    dp_set_state(&pipe->head, PIPE_STATE_CONNECTING);
    pipe->state = FTP_STATE_CONNECTING;
    const URL_OBJECT* url = &pipe->resource->url;
    ret = socket_proxy_connect_by_domain(s, url->host, static_cast<u16>(url->port), on_control_connected, pipe);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        pipe->control_socket = kNoSocket;
        return ret;
    }
    pipe->control_ops++;
    return SUCCESS;
}

int on_control_connected(int result, u32, void* user) {
    auto* pipe = static_cast<FTP_PIPE*>(user);
    CallbackScope scope(pipe);
    if (!control_completion(pipe)) return 0;
    if (pipe->state != FTP_STATE_CONNECTING) return 0;
    if (result != SUCCESS) {
        fail(pipe, result);
        return 0;
    }
    run(pipe, start_login(pipe));
    return 0;
}

// USER goes out at once: servers read it after their greeting, which the reply parser skips.
int start_login(FTP_PIPE* pipe) {
    int ret = socket_proxy_get_peer_address(pipe->control_socket, &pipe->control_peer);
    if (ret != SUCCESS) return ret;
    pipe->state = FTP_STATE_WAITING_REPLY;
    pipe->connected = 1;
    pipe->head.state_change_time = now_ms();
    pipe->last_command = FTP_CMD_NONE;
    if (pipe->reply_buffer == nullptr) {
        void* block = nullptr;
        ret = yb_malloc(FTP_REPLY_BUFFER_SIZE, &block);
        if (ret != SUCCESS) return ret;
        pipe->reply_buffer = static_cast<char*>(block);
        pipe->reply_buffer_size = FTP_REPLY_BUFFER_SIZE;
    }
    pipe->reply_bytes = 0;
    if (dp_get_can_download_ranges_list_size(&pipe->head) == 0) {
        RANGE everything = {0, kAllUnits};
        dp_add_can_download_ranges(&pipe->head, &everything);
    }
    return send_command(pipe, FTP_CMD_USER);
}

bool has_line_break(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// The directory for CWD (the next spelling, the recorded one, or as written), without its final
// '/'; one level under the root also loses its first '/', so that it names a folder of the log-in
// directory. FTP_ERR_CWD_FAILED when the next spelling was asked for and there is none.
int directory_argument(FTP_PIPE* pipe, char* out, u32 size) {
    URL_OBJECT* url = &pipe->resource->url;
    if (url->dir == nullptr || url->dir_len == 0 || (url->dir_len == 1 && url->dir[0] == '/')) {
        yb_snprintf(out, size, "./");
        return SUCCESS;
    }
    bool converted = false;
    if (pipe->next_variant) {
        pipe->next_variant = 0;
        if (url_convert_format(url->dir, url->dir_len, out, size, &pipe->variant_in_progress) != 0)
            return FTP_ERR_CWD_FAILED;
        converted = true;
    } else if (url->convert_step != URL_STEP_AS_GIVEN && url->convert_step != URL_STEP_NONE) {
        converted = url_convert_format_to_step(url->dir, url->dir_len, out, size, url->convert_step) == 0;
    }
    if (!converted) {
        if (url->dir_len >= size) return FTP_ERR_BAD_URL;
        memcpy(out, url->dir, url->dir_len);
        out[url->dir_len] = '\0';
    }
    u32 n = static_cast<u32>(strlen(out));
    if (n > 0 && out[n - 1] == '/') out[--n] = '\0';
    if (n > 0 && out[0] == '/' && strchr(out + 1, '/') == nullptr) memmove(out, out + 1, n--);
    if (n == 0) yb_snprintf(out, size, "./");
    return SUCCESS;
}

// The file name for MDTM, SIZE and RETR: the recorded spelling, else as written; RETR walks to the
// next spelling when asked (FTP_ERR_RETR_FAILED when there is none) and keeps the one it uses in
// variant_in_progress.
int file_argument(FTP_PIPE* pipe, bool retr, char* out, u32 size) {
    URL_OBJECT* url = &pipe->resource->url;
    if (url->file == nullptr || url->file_len == 0) return FTP_ERR_NO_FILE_NAME;
    if (retr && pipe->next_variant) {
        pipe->next_variant = 0;
        if (url_convert_format(url->file, url->file_len, out, size, &pipe->variant_in_progress) != 0) {
            url->convert_step_copy = URL_STEP_NONE;
            return FTP_ERR_RETR_FAILED;
        }
        return SUCCESS;
    }
    u32 step = url->convert_step_copy;
    if (step != URL_STEP_AS_GIVEN && step != URL_STEP_NONE &&
        url_convert_format_to_step(url->file, url->file_len, out, size, step) == 0) {
        if (retr) pipe->variant_in_progress = step;
        return SUCCESS;
    }
    if (url->file_len >= size) return FTP_ERR_BAD_URL;
    memcpy(out, url->file, url->file_len);
    out[url->file_len] = '\0';
    if (retr) pipe->variant_in_progress = URL_STEP_AS_GIVEN;
    return SUCCESS;
}

// The command's text with its argument into command_buffer; the argument is refused when a line
// break in it would end the command early.
int build_command(FTP_PIPE* pipe, u32 command, u64 position, u32* length) {
    char argument[URL_PATH_SIZE];
    argument[0] = '\0';
    const char* verb = nullptr;
    const URL_OBJECT* url = &pipe->resource->url;
    int ret = SUCCESS;
    switch (command) {
    case FTP_CMD_USER:
        verb = "USER";
        yb_snprintf(argument, sizeof argument, "%s", url->user[0] != '\0' ? url->user : kAnonymousUser);
        break;
    case FTP_CMD_PASS:
        verb = "PASS";
        yb_snprintf(argument, sizeof argument, "%s", url->password[0] != '\0' ? url->password : g_anonymous_password);
        break;
    case FTP_CMD_FEAT: verb = "FEAT"; break;
    case FTP_CMD_CWD:
        verb = "CWD";
        ret = directory_argument(pipe, argument, sizeof argument);
        break;
    case FTP_CMD_TYPE:
        verb = "TYPE";
        yb_snprintf(argument, sizeof argument, "I");
        break;
    case FTP_CMD_MDTM:
    case FTP_CMD_SIZE:
        verb = command == FTP_CMD_MDTM ? "MDTM" : "SIZE";
        ret = file_argument(pipe, false, argument, sizeof argument);
        break;
    case FTP_CMD_PASV: verb = "PASV"; break;
    case FTP_CMD_REST:
        verb = "REST";
        yb_snprintf(argument, sizeof argument, "%llu", static_cast<unsigned long long>(position));
        break;
    case FTP_CMD_RETR:
        verb = "RETR";
        ret = file_argument(pipe, true, argument, sizeof argument);
        break;
    case FTP_CMD_ABOR: verb = "ABOR"; break;
    case FTP_CMD_QUIT: verb = "QUIT"; break;
    default: return FTP_ERR_UNKNOWN_COMMAND;
    }
    if (ret != SUCCESS) return ret;
    if (has_line_break(argument)) return FTP_ERR_BAD_URL;
    u32 needed = static_cast<u32>(strlen(verb) + 1 + strlen(argument) + 3);
    if (needed > pipe->command_buffer_size) {
        u32 size = needed > static_cast<u32>(FTP_COMMAND_BUFFER_MIN) ? needed : static_cast<u32>(FTP_COMMAND_BUFFER_MIN);
        void* block = nullptr;
        ret = yb_malloc(size, &block);
        if (ret != SUCCESS) return ret;
        yb_free(pipe->command_buffer);
        pipe->command_buffer = static_cast<char*>(block);
        pipe->command_buffer_size = size;
    }
    char* text = pipe->command_buffer;
    u32 n = static_cast<u32>(strlen(verb));
    memcpy(text, verb, n);
    if (argument[0] != '\0') {
        text[n++] = ' ';
        u32 a = static_cast<u32>(strlen(argument));
        memcpy(text + n, argument, a);
        n += a;
    }
    memcpy(text + n, "\r\n", 3);
    *length = n + 2;
    return SUCCESS;
}

int send_command(FTP_PIPE* pipe, u32 command, u64 position) {
    if (pipe->closing) return SUCCESS;
    u32 length = 0;
    int ret = build_command(pipe, command, position, &length);
    if (ret != SUCCESS) return ret;
    pipe->state = FTP_STATE_COMMAND_SENT;
    pipe->last_command = command;
    ret = socket_proxy_send(pipe->control_socket, pipe->command_buffer, length, on_command_sent, pipe);
    if (ret != SUCCESS) return ret;
    pipe->control_ops++;
    pipe->head.last_data_time = now_ms();
    return SUCCESS;
}

void clear_reply(FTP_PIPE* pipe) {
    pipe->reply_code = 0;
    yb_free(pipe->reply_text);
    pipe->reply_text = nullptr;
}

int on_command_sent(int result, u32, const char*, u32, void* user) {
    auto* pipe = static_cast<FTP_PIPE*>(user);
    CallbackScope scope(pipe);
    if (!control_completion(pipe)) return 0;
    if (result != SUCCESS) {
        run(pipe, session_lost(pipe, result) ? session_ended(pipe) : result);
        return 0;
    }
    pipe->state = FTP_STATE_WAITING_REPLY;
    clear_reply(pipe);
    run(pipe, process_replies(pipe));
    return 0;
}

// A full reply buffer doubles, up to a whole reply of the longest kind and a line after it.
int grow_reply_buffer(FTP_PIPE* pipe) {
    const u32 most = FTP_REPLY_MAX + FTP_REPLY_LINE_MAX;
    if (pipe->reply_buffer_size >= most) return FTP_ERR_REPLY_TOO_LONG;
    u32 size = pipe->reply_buffer_size * 2 < most ? pipe->reply_buffer_size * 2 : most;
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return ret;
    memcpy(block, pipe->reply_buffer, pipe->reply_bytes);
    yb_free(pipe->reply_buffer);
    pipe->reply_buffer = static_cast<char*>(block);
    pipe->reply_buffer_size = size;
    return SUCCESS;
}

int post_control_read(FTP_PIPE* pipe) {
    if (pipe->closing) return SUCCESS;
    if (pipe->reply_bytes >= pipe->reply_buffer_size) {
        int ret = grow_reply_buffer(pipe);
        if (ret != SUCCESS) return ret;
    }
    int ret = socket_proxy_uncomplete_recv(pipe->control_socket, pipe->reply_buffer + pipe->reply_bytes,
                                           pipe->reply_buffer_size - pipe->reply_bytes, on_control_read, pipe);
    if (ret != SUCCESS) return ret;
    pipe->control_ops++;
    return SUCCESS;
}

int on_control_read(int result, u32, char*, u32 received, void* user) {
    auto* pipe = static_cast<FTP_PIPE*>(user);
    CallbackScope scope(pipe);
    if (!control_completion(pipe)) return 0;
    if (received > 0) {
        pipe->reply_bytes += received;
        pipe->head.last_data_time = now_ms();
        if (result == ERR_PEER_CLOSED) result = SUCCESS;  // what came before the close is read first
    }
    if (result == ERR_PEER_CLOSED || (result == SUCCESS && received == 0)) {
        if (pipe->last_command == FTP_CMD_QUIT) {
            run(pipe, quit_done(pipe));  // the server ends the session as asked
            return 0;
        }
        run(pipe, session_ended(pipe));
        return 0;
    }
    if (result != SUCCESS) {
        run(pipe, session_lost(pipe, result) ? session_ended(pipe) : result);
        return 0;
    }
    run(pipe, process_replies(pipe));
    return 0;
}

bool contains(const char* bytes, u32 length, const char* word) {
    u32 n = static_cast<u32>(strlen(word));
    for (u32 i = 0; i + n <= length; ++i) {
        if (memcmp(bytes + i, word, n) == 0) return true;
    }
    return false;
}

// Handles the replies held, in order, while the pipe waits for one; reads on when none is complete.
// Replies stay in the buffer until handled, so one that came early (with the line before it, or
// before its command) is never lost.
int process_replies(FTP_PIPE* pipe) {
    while (pipe->state == FTP_STATE_WAITING_REPLY && !pipe->waiting_for_size && !pipe->closing && !failed(pipe)) {
        u32 flags = 0;
        if (pipe->last_command == FTP_CMD_PASV) flags |= FTP_REPLY_AFTER_PASV;
        if (pipe->transfer_reply_pending) flags |= FTP_REPLY_TRANSFER_OPEN;
        FTP_REPLY reply;
        int found = ftp_reply_next(pipe->reply_buffer, pipe->reply_bytes, flags, &reply);
        if (found == FTP_ERR_REPLY_TOO_LONG) return found;
        if (found != SUCCESS) return post_control_read(pipe);
        bool lists_rest = contains(pipe->reply_buffer, reply.end, "REST");
        clear_reply(pipe);
        void* block = nullptr;
        int ret = yb_malloc(reply.text_length + 1, &block);
        if (ret != SUCCESS) return ret;
        pipe->reply_text = static_cast<char*>(block);
        memcpy(pipe->reply_text, pipe->reply_buffer + reply.text_offset, reply.text_length);
        pipe->reply_text[reply.text_length] = '\0';
        pipe->reply_code = reply.code;
        memmove(pipe->reply_buffer, pipe->reply_buffer + reply.end, pipe->reply_bytes - reply.end);
        pipe->reply_bytes -= reply.end;
        ret = handle_reply(pipe, lists_rest);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// The start of every control completion: counts it back and tells whether the pipe still wants
// it. A connection being closed finishes closing with its last completion; a closing pipe goes on
// with its close; a failed pipe refuses what comes.
bool control_completion(FTP_PIPE* pipe) {
    pipe->control_ops--;
    if (pipe->control_closing) {
        if (pipe->control_ops == 0) {
            release_control(pipe);
            if (pipe->closing) continue_close(pipe);
            else after_control_released(pipe);
        }
        return false;
    }
    if (pipe->closing) {
        continue_close(pipe);
        return false;
    }
    return !failed(pipe);
}

// True when the control connection is gone at once; else its completions come back cancelled first.
bool begin_control_close(FTP_PIPE* pipe) {
    if (pipe->control_socket == kNoSocket) return true;
    if (pipe->control_closing) return false;  // its cancelled completions are on their way
    pipe->control_closing = 1;
    if (!failed(pipe)) pipe->state = FTP_STATE_CLOSING;
    if (pipe->control_ops > 0) {
        socket_proxy_cancel(pipe->control_socket, kTcpDevice);
        return false;
    }
    release_control(pipe);
    return true;
}

void release_control(FTP_PIPE* pipe) {
    socket_proxy_close(pipe->control_socket);
    pipe->control_socket = kNoSocket;
    pipe->control_closing = 0;
    pipe->connected = 0;
    pipe->head.state_change_time = 0;
    pipe->reply_bytes = 0;
    pipe->transfer_reply_pending = 0;
    pipe->data_ended = 0;
    clear_reply(pipe);
    if (!failed(pipe)) pipe->state = FTP_STATE_IDLE;
}

// Outside a close: closing the data connection first, then the control connection.
void close_control_connection(FTP_PIPE* pipe) {
    begin_data_close(pipe);
    if (begin_control_close(pipe)) after_control_released(pipe);
}

// An assignment that is still open gets a new log-in at once.
void after_control_released(FTP_PIPE* pipe) {
    if (pipe->closing || failed(pipe)) return;
    if (dp_get_uncomplete_ranges_list_size(&pipe->head) == 0) return;
    run(pipe, open_control(pipe));
}

// ---- replies ----

// Replies that answer a command and never end a transfer.
bool answers_the_command_only(u32 code) {
    switch (code) {
    case REPLY_GOODBYE:
    case REPLY_NO_TRANSFER:
    case REPLY_SYNTAX_ERROR:
    case REPLY_ARGUMENT_ERROR:
    case REPLY_NOT_IMPLEMENTED:
    case REPLY_NOT_FOR_ARGUMENT: return true;
    default: return false;
    }
}

int handle_reply(FTP_PIPE* pipe, bool lists_rest) {
    u32 code = pipe->reply_code;
    u32 last = pipe->last_command;
    if (pipe->transfer_reply_pending) {
        if (code < REPLY_OK) return SUCCESS;  // a further preliminary line: the final one is still to come
        // A server that reads commands while it sends may answer ABOR or QUIT before it reports the
        // transfer's end; a reply no transfer ends with is that answer.
        if (!answers_the_command_only(code)) return transfer_reply(pipe);
        if (code == REPLY_NO_TRANSFER) pipe->transfer_reply_pending = 0;  // the server has none running
    }
    switch (code) {
    case REPLY_NEED_PASSWORD: return send_command(pipe, FTP_CMD_PASS);
    case REPLY_LOGGED_IN: return send_command(pipe, FTP_CMD_FEAT);
    case REPLY_SYSTEM_STATUS: return ready(pipe, lists_rest);
    case REPLY_FILE_ACTION_OK: return directory_entered(pipe);
    case REPLY_OK: return send_command(pipe, FTP_CMD_MDTM);
    case REPLY_FILE_STATUS:
        if (last == FTP_CMD_MDTM) return send_command(pipe, FTP_CMD_SIZE);
        if (last == FTP_CMD_SIZE) return size_answer(pipe);
        return FTP_ERR_UNEXPECTED_REPLY;
    case REPLY_PASSIVE: return passive_answer(pipe);
    case REPLY_PENDING_FURTHER: return rest_accepted(pipe);
    case REPLY_RESTART_OK:
    case REPLY_OPENING_DATA: return transfer_started(pipe);
    case REPLY_NO_TRANSFER:
    case REPLY_TRANSFER_COMPLETE:
    case REPLY_TRANSFER_ABORTED: return transfer_closed(pipe);
    case REPLY_GOODBYE: return quit_done(pipe);
    case REPLY_SERVICE_CLOSING: return session_ended(pipe);
    case REPLY_NOT_IMPLEMENTED: return not_implemented(pipe);
    case REPLY_NOT_LOGGED_IN:
        return last == FTP_CMD_USER || last == FTP_CMD_PASS ? FTP_ERR_LOGIN_REFUSED : FTP_ERR_UNEXPECTED_REPLY;
    case REPLY_UNAVAILABLE: return unavailable(pipe);
    default: return last == FTP_CMD_FEAT ? ready(pipe, false) : FTP_ERR_UNEXPECTED_REPLY;
    }
}

// Logged in and the features known (or refused): work is asked for, or the assignment requested.
int ready(FTP_PIPE* pipe, bool lists_rest) {
    dp_set_state(&pipe->head, PIPE_STATE_DOWNLOADING);
    pipe->state = FTP_STATE_READY;
    pipe->head.is_keep_connection = 1;
    if (lists_rest) {
        pipe->head.is_support_range = 1;
        pipe->resource->is_support_range = 1;
    }
    if (pipe->ranges_changed) return send_command(pipe, FTP_CMD_CWD);
    pi_notify_dispatch_data_finish(&pipe->head);
    return SUCCESS;
}

int directory_entered(FTP_PIPE* pipe) {
    URL_OBJECT* url = &pipe->resource->url;
    if (url->convert_step == URL_STEP_AS_GIVEN) url->convert_step = pipe->variant_in_progress;
    pipe->variant_in_progress = URL_STEP_AS_GIVEN;
    return send_command(pipe, FTP_CMD_TYPE);
}

int size_answer(FTP_PIPE* pipe) {
    u64 size = 0;
    int ret = ftp_reply_parse_size(pipe->reply_text, static_cast<u32>(strlen(pipe->reply_text)), &size);
    if (ret != SUCCESS) return ret;
    ret = size_step(pipe, size, true);
    if (ret != SUCCESS || pipe->waiting_for_size || pipe->closing) return ret;
    return send_command(pipe, FTP_CMD_PASV);
}

// The 227 address only checks the reply: the data connection goes to the control connection's
// peer (open_data).
int passive_answer(FTP_PIPE* pipe) {
    int ret = ftp_reply_parse_pasv(pipe->reply_text, static_cast<u32>(strlen(pipe->reply_text)), pipe->data_host,
                                   sizeof pipe->data_host, &pipe->data_port);
    if (ret != SUCCESS) return ret;
    if (pipe->data_socket != kNoSocket) return FTP_ERR_BAD_PASV;
    ret = rest_step(pipe);
    if (ret != FTP_ERR_REST_NOT_NEEDED) return ret;
    ret = open_data(pipe);
    if (ret == SUCCESS) pipe->state = FTP_STATE_TRANSFERRING;
    return ret;
}

int rest_accepted(FTP_PIPE* pipe) {
    pipe->head.is_support_range = 1;
    pipe->resource->is_support_range = 1;
    int ret = open_data(pipe);
    if (ret == SUCCESS) pipe->state = FTP_STATE_TRANSFERRING;
    return ret;
}

// A server without REST can serve an assignment only from the file's start, then all of it in one
// transfer.
int rest_refused(FTP_PIPE* pipe) {
    pipe->head.is_support_range = 0;
    pipe->resource->is_support_range = 0;
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&pipe->head, &head);
    if (head.num == 0) return FTP_ERR_NO_RANGE;
    if (head.index != 0) return FTP_ERR_NO_RESUME;
    dp_set_download_range(&pipe->head, &head);
    pipe->expected = range_to_length(&head, known_file_size(pipe));
    pipe->received = 0;
    pipe->ranges_changed = 0;
    pipe->buffer_index = head.index;
    int ret = open_data(pipe);
    if (ret == SUCCESS) pipe->state = FTP_STATE_TRANSFERRING;
    return ret;
}

int transfer_started(FTP_PIPE* pipe) {
    FTP_RESOURCE* resource = pipe->resource;
    if (resource->server_file_size == 0 || resource->server_file_size == kUnknownSize) {
        u64 size = 0;
        int ret = ftp_reply_parse_transfer_size(pipe->reply_text, static_cast<u32>(strlen(pipe->reply_text)), &size);
        if (ret == SUCCESS) ret = size_step(pipe, size, false);
        if (ret != SUCCESS && ret != 1) return ret;
        if (pipe->closing) return SUCCESS;
    }
    URL_OBJECT* url = &resource->url;
    if (url->convert_step_copy == URL_STEP_AS_GIVEN) url->convert_step_copy = pipe->variant_in_progress;
    pipe->state = FTP_STATE_TRANSFERRING;
    pipe->data_state = FTP_DATA_RECEIVING;
    pipe->transfer_reply_pending = 1;
    // A size learned only now bounds what this transfer is to deliver.
    u64 size = known_file_size(pipe);
    if (size != 0) {
        RANGE current = {0, 0};
        dp_get_download_range(&pipe->head, &current);
        u64 start = get_data_pos_from_index(current.index);
        if (start >= size) return FTP_ERR_REST_PAST_END;
        if (pipe->expected > size - start) pipe->expected = size - start;
    }
    int ret = take_buffer(pipe);
    if (ret != SUCCESS || pipe->data_buffer == nullptr) return ret;
    return post_data_read(pipe);
}

// The final reply of a transfer whose data connection is closed: after ABOR or QUIT their own
// reply is still to come; after the server ended the data of a file of unknown size it confirms
// (226) that the file ended there.
int transfer_reply(FTP_PIPE* pipe) {
    pipe->transfer_reply_pending = 0;
    begin_data_close(pipe);
    if (pipe->data_ended) {
        pipe->data_ended = 0;
        if (pipe->reply_code == REPLY_TRANSFER_COMPLETE || pipe->reply_code == REPLY_FILE_ACTION_OK)
            return end_of_data(pipe);
        return FTP_ERR_CLOSED_BY_SERVER;
    }
    return SUCCESS;
}

// 225, 226 and 426 when no transfer's reply is outstanding: the answer to ABOR, a leftover before
// the reply to QUIT, or the end of a transfer that was not ours to end.
int transfer_closed(FTP_PIPE* pipe) {
    if (pipe->last_command == FTP_CMD_ABOR) return abor_done(pipe);
    if (pipe->last_command == FTP_CMD_QUIT) return SUCCESS;  // 221 or the close follows
    begin_data_close(pipe);
    if (pipe->reply_code != REPLY_TRANSFER_ABORTED) return SUCCESS;  // read on
    if (!pipe->ranges_changed) {
        pipe->state = FTP_STATE_IDLE_KEPT;
        return SUCCESS;
    }
    if (pipe->head.is_keep_connection) return send_command(pipe, FTP_CMD_PASV);
    close_control_connection(pipe);
    return SUCCESS;
}

int abor_done(FTP_PIPE* pipe) {
    begin_data_close(pipe);
    if (pipe->ranges_changed) return send_command(pipe, FTP_CMD_PASV);
    pipe->state = FTP_STATE_IDLE_KEPT;
    return SUCCESS;
}

// The session ended (221, or the server closed after QUIT): an open assignment logs in again.
int quit_done(FTP_PIPE* pipe) {
    close_control_connection(pipe);
    return SUCCESS;
}

// The server ended the session on its own (421, or it closed the control connection; an idle
// session times out): between transfers a new log-in carries on. Once more without data in between,
// or while a transfer's data may still be missing, the pipe fails.
int session_ended(FTP_PIPE* pipe) {
    pipe->connected = 0;
    if (pipe->relogin_without_data || pipe->data_socket != kNoSocket || pipe->transfer_reply_pending)
        return FTP_ERR_CLOSED_BY_SERVER;
    pipe->relogin_without_data = 1;
    close_control_connection(pipe);
    return SUCCESS;
}

// A connection error on the first command after a pause between transfers: the server may have
// ended the idle session (the send goes out, the reset comes back).
bool session_lost(const FTP_PIPE* pipe, int result) {
    return result != MSG_TIMEOUT && result != MSG_CANCELLED && pipe->last_command == FTP_CMD_PASV;
}

// 502: the command is not implemented.
int not_implemented(FTP_PIPE* pipe) {
    switch (pipe->last_command) {
    case FTP_CMD_FEAT: return ready(pipe, false);
    case FTP_CMD_MDTM: return send_command(pipe, FTP_CMD_SIZE);
    case FTP_CMD_SIZE: return send_command(pipe, FTP_CMD_PASV);
    case FTP_CMD_REST: return rest_refused(pipe);
    case FTP_CMD_ABOR:
        // Without ABOR a transfer ends with the session; the next assignment logs in again.
        pipe->head.is_keep_connection = 0;
        return send_command(pipe, FTP_CMD_QUIT);
    default: return FTP_ERR_UNKNOWN_COMMAND;
    }
}

// 550: not available.
int unavailable(FTP_PIPE* pipe) {
    switch (pipe->last_command) {
    case FTP_CMD_USER:
    case FTP_CMD_PASS: return FTP_ERR_LOGIN_REFUSED;
    case FTP_CMD_FEAT: return ready(pipe, false);
    case FTP_CMD_CWD: return directory_retry(pipe);
    case FTP_CMD_MDTM: return send_command(pipe, FTP_CMD_SIZE);
    case FTP_CMD_SIZE: return send_command(pipe, FTP_CMD_PASV);
    case FTP_CMD_RETR: return retr_refused(pipe);
    default: return FTP_ERR_UNEXPECTED_REPLY;
    }
}

// A directory of another spelling is tried in each spelling first; then the directory named in
// the reply text, once.
int directory_retry(FTP_PIPE* pipe) {
    const URL_OBJECT* url = &pipe->resource->url;
    if (url->dir_encode_mode != URL_ENCODE_ASCII && url->convert_step == URL_STEP_AS_GIVEN) {
        pipe->next_variant = 1;
        int ret = send_command(pipe, FTP_CMD_CWD);
        if (ret != FTP_ERR_CWD_FAILED) return ret;
    }
    return correct_directory(pipe);
}

// "550 /the/real/dir: ..." names the directory the file is in: the URL's path becomes that
// directory and the file name, and CWD goes there, once per resource.
int correct_directory(FTP_PIPE* pipe) {
    FTP_RESOURCE* resource = pipe->resource;
    URL_OBJECT* url = &resource->url;
    const char* text = pipe->reply_text;
    const char* colon = strrchr(text, ':');
    u32 n = colon != nullptr ? static_cast<u32>(colon - text) : 0;
    char path[URL_PATH_SIZE];
    bool usable = n >= 1 && n <= kMaxCorrectedDirectory && text[0] == '/' && !resource->is_dir_corrected;
    if (usable) {
        memcpy(path, text, n);
        if (path[n - 1] != '/') path[n++] = '/';
        usable = url->dir == nullptr || n != url->dir_len || memcmp(path, url->dir, n) != 0;
        usable = usable && n + url->file_len < sizeof path;
    }
    if (usable) {
        memcpy(path + n, url->file, url->file_len);  // before the path, into which file points, changes
        n += url->file_len;
        usable = yb_url_object_set_path(url, path, n) == 0 && url->file != nullptr && url->file_len > 0;
    }
    if (!usable) {
        url->convert_step = URL_STEP_NONE;
        return FTP_ERR_CWD_FAILED;
    }
    url->convert_step = URL_STEP_AS_GIVEN;
    url->convert_step_copy = URL_STEP_AS_GIVEN;
    pipe->variant_in_progress = URL_STEP_AS_GIVEN;
    pipe->next_variant = 0;
    resource->is_dir_corrected = 1;
    return send_command(pipe, FTP_CMD_CWD);
}

// A file name of another spelling gets a new transfer in each spelling before the file counts as
// missing.
int retr_refused(FTP_PIPE* pipe) {
    URL_OBJECT* url = &pipe->resource->url;
    if (url->file_encode_mode != URL_ENCODE_ASCII && url->convert_step_copy == URL_STEP_AS_GIVEN &&
        pipe->variant_in_progress != URL_STEP_NONE) {
        pipe->next_variant = 1;
        begin_data_close(pipe);
        return send_command(pipe, FTP_CMD_PASV);
    }
    url->convert_step_copy = URL_STEP_NONE;
    return FTP_ERR_RETR_FAILED;
}

// ---- sizes and ranges ----

// A size the server gave: kept by the resource, checked against the owner's, given to the owner
// when this is the task's own URL.
int size_step(FTP_PIPE* pipe, u64 size, bool after_size_command) {
    FTP_RESOURCE* resource = pipe->resource;
    if (!(after_size_command && size != 0 && size == resource->server_file_size)) {
        resource->server_file_size = size;
        u64 owner_size = pi_get_file_size(&pipe->head);
        if (size == 0) {
            // An empty file at the origin is the file; the transfer has nothing to fetch.
            if (resource->is_origin) pi_set_file_size(&pipe->head, 0);
            return FTP_ERR_BAD_FILE_SIZE;
        }
        if (size != owner_size) {
            if (!resource->is_origin) {
                if (owner_size != 0) return FTP_ERR_BAD_FILE_SIZE;
                size_known(pipe, size);
                return SUCCESS;
            }
            if (pipe->waiting_for_size) {
                if (after_size_command) return SUCCESS;
                return FTP_ERR_BAD_FILE_SIZE;
            }
            int ret = pi_set_file_size(&pipe->head, size);
            if (pipe->closing) return SUCCESS;
            if (ret == kOwnerSizeLater && after_size_command) {
                pipe->waiting_for_size = 1;
                return start_size_timer(pipe);
            }
            if (ret != SUCCESS) return FTP_ERR_BAD_FILE_SIZE;
        }
    }
    size_known(pipe, size);
    return SUCCESS;
}

// What the server holds is [0, size): the assignment loses what lies past the file's end, an open
// current range becomes the file's first step (all of it on a server without REST, which serves
// it in one transfer).
void size_known(FTP_PIPE* pipe, u64 size) {
    RANGE all = {0, compute_unit_num(size)};
    dp_clear_can_download_ranges_list(&pipe->head);
    if (all.num > 0) dp_add_can_download_ranges(&pipe->head, &all);
    if (all.num < kAllUnits) {
        RANGE beyond = {all.num, kAllUnits - all.num};
        dp_delete_uncomplete_ranges(&pipe->head, &beyond);
    }
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    if (current.index == 0 && current.num == kAllUnits) {
        u32 units = all.num;
        if (pipe->head.is_support_range && units > pipe->receive_units) units = pipe->receive_units;
        RANGE first = {0, units};
        dp_set_download_range(&pipe->head, &first);
    }
}

// The resource's size, else the owner's (then kept by the resource); 0 while nobody knows it.
u64 known_file_size(FTP_PIPE* pipe) {
    u64 size = pipe->resource->server_file_size;
    if (size != 0 && size != kUnknownSize) return size;
    size = pi_get_file_size(&pipe->head);
    if (size != 0) pipe->resource->server_file_size = size;
    return size;
}

int start_size_timer(FTP_PIPE* pipe) {
    return start_timer(on_size_timer, 1, FTP_SIZE_RETRY_MS, 0, pipe, &pipe->size_timer);
}

// The start of both timer completions: the timer is over; true when the pipe still waits for it.
bool timer_completion(FTP_PIPE* pipe, u32* timer, u32 msg_id, int result, u32 waiting) {
    bool ours = msg_id == *timer;
    *timer = 0;
    if (pipe->closing) {
        continue_close(pipe);
        return false;
    }
    if (result == MSG_CANCELLED || failed(pipe)) return false;
    if (!ours || !waiting) {
        fail(pipe, FTP_ERR_STRAY_TIMER);
        return false;
    }
    return true;
}

int on_size_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    auto* pipe = static_cast<FTP_PIPE*>(info->user);
    CallbackScope scope(pipe);
    if (!timer_completion(pipe, &pipe->size_timer, msg_id, result, pipe->waiting_for_size)) return 0;
    int ret = pi_set_file_size(&pipe->head, pipe->resource->server_file_size);
    if (pipe->closing) return 0;
    if (ret == kOwnerSizeLater) {
        run(pipe, start_size_timer(pipe));
        return 0;
    }
    if (ret != SUCCESS) {
        fail(pipe, FTP_ERR_BAD_FILE_SIZE);
        return 0;
    }
    pipe->waiting_for_size = 0;
    size_known(pipe, pipe->resource->server_file_size);
    run(pipe, send_command(pipe, FTP_CMD_PASV));
    return 0;
}

// Before a transfer: the current range is the assignment's first units, the transfer starts at its
// first byte (REST), and expects the range's bytes within the file. FTP_ERR_REST_NOT_NEEDED when it
// starts at byte 0.
int rest_step(FTP_PIPE* pipe) {
    give_back_buffer(pipe);
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&pipe->head, &head);
    if (head.num == 0) return FTP_ERR_NO_RANGE;
    RANGE current = {head.index, head.num < pipe->receive_units ? head.num : pipe->receive_units};
    dp_set_download_range(&pipe->head, &current);
    u64 size = known_file_size(pipe);
    u64 start = get_data_pos_from_index(head.index);
    if (size != 0 && start >= size) return FTP_ERR_REST_PAST_END;
    pipe->expected = range_to_length(&current, size);
    pipe->received = 0;
    pipe->ranges_changed = 0;
    pipe->buffer_index = current.index;
    if (start == 0) return FTP_ERR_REST_NOT_NEEDED;
    return send_command(pipe, FTP_CMD_REST, start);
}

// After the current range's bytes arrived: the same transfer goes on when the next assigned units
// follow at once, else the transfer is to end (a new one follows, or the assignment is done).
int range_step(FTP_PIPE* pipe) {
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    dp_delete_uncomplete_ranges(&pipe->head, &current);
    dp_clear_download_range(&pipe->head);
    u64 end = get_data_pos_from_index(current.index) + pipe->expected;
    RANGE next = {0, 0};
    dp_get_uncomplete_ranges_head_range(&pipe->head, &next);
    if (next.num == 0) {
        // The owner is asked for work while the stream still runs: a range that follows on keeps
        // this transfer, one elsewhere ends it for a new one, none ends it for good.
        pi_notify_dispatch_data_finish(&pipe->head);
        if (pipe->closing || failed(pipe)) return SUCCESS;
        dp_get_uncomplete_ranges_head_range(&pipe->head, &next);
        if (next.num == 0) {
            pipe->data_state = FTP_DATA_FINISHED;
            return SUCCESS;
        }
    }
    u64 size = known_file_size(pipe);
    u64 start = get_data_pos_from_index(next.index);
    if (size != 0 && start >= size) return FTP_ERR_NO_RANGE;
    if (start != end) {
        pipe->ranges_changed = 1;
        pipe->data_state = FTP_DATA_SWITCH;
        pipe->state = FTP_STATE_RANGES_SWITCHED;
        return SUCCESS;
    }
    RANGE step = {next.index, next.num < pipe->receive_units ? next.num : pipe->receive_units};
    dp_set_download_range(&pipe->head, &step);
    pipe->expected = range_to_length(&step, size);
    pipe->received = 0;
    pipe->ranges_changed = 0;
    pipe->buffer_index = step.index;
    // The owner may give the next range before this stream runs dry.
    if (next.num <= pipe->receive_units) pi_notify_dispatch_data_finish(&pipe->head);
    if (pipe->closing) return SUCCESS;
    return take_buffer(pipe);
}

// ---- data connection and transfer ----

int open_data(FTP_PIPE* pipe) {
    if (pipe->closing) return SUCCESS;
    if (pipe->data_socket != kNoSocket) return FTP_ERR_BAD_PASV;
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    SOCKET_ADDRESS to = pipe->control_peer;
    to.port = yb_htons(static_cast<u16>(pipe->data_port));
    ret = socket_proxy_connect(s, &to, on_data_connected, pipe);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return ret;
    }
    pipe->data_socket = s;
    pipe->data_ops++;
    pipe->data_state = FTP_DATA_CONNECTING;
    pipe->data_connected = 0;
    pipe->transfer_reply_pending = 0;
    pipe->data_ended = 0;
    return SUCCESS;
}

int on_data_connected(int result, u32, void* user) {
    auto* pipe = static_cast<FTP_PIPE*>(user);
    CallbackScope scope(pipe);
    if (!data_completion(pipe) || pipe->data_state != FTP_DATA_CONNECTING) return 0;
    if (result != SUCCESS) {
        begin_data_close(pipe);
        fail(pipe, result);
        return 0;
    }
    pipe->data_connected = 1;
    run(pipe, send_command(pipe, FTP_CMD_RETR));
    return 0;
}

// A receive buffer for the next bytes of the current range; a refusal waits a little, the faster
// the pipe, the shorter.
int take_buffer(FTP_PIPE* pipe) {
    if (pipe->waiting_for_buffer) return FTP_ERR_BUFFER_WAITING;
    if (pipe->expected == 0) return FTP_ERR_NOTHING_EXPECTED;
    u64 left = pipe->expected - pipe->received;
    u32 step = pipe->receive_units * DATA_UNIT_SIZE;
    if (left < step) {
        pipe->wanted = static_cast<u32>(left);
        pipe->buffer_units = compute_unit_num(left);
    } else {
        pipe->wanted = step;
        pipe->buffer_units = pipe->receive_units;
    }
    u8* buffer = nullptr;
    u32 length = pipe->wanted;
    int ret = pi_get_data_buffer(&pipe->head, &buffer, &length);
    if (pipe->closing) {
        if (buffer != nullptr) pi_free_data_buffer(&pipe->head, &buffer, length);
        return SUCCESS;
    }
    if (ret != SUCCESS || buffer == nullptr) {
        pipe->waiting_for_buffer = 1;
        pipe_set_err_get_buffer(&pipe->head, 1);
        return start_timer(on_buffer_timer, 1, ftp_pipe_get_buffer_wait_timeout(pipe), 0, pipe, &pipe->buffer_timer);
    }
    pipe->data_buffer = buffer;
    pipe->granted = length;
    if (pipe->wanted > length) pipe->wanted = length;
    pipe->filled = 0;
    return SUCCESS;
}

int on_buffer_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    auto* pipe = static_cast<FTP_PIPE*>(info->user);
    CallbackScope scope(pipe);
    if (!timer_completion(pipe, &pipe->buffer_timer, msg_id, result, pipe->waiting_for_buffer)) return 0;
    pipe->waiting_for_buffer = 0;
    pipe_set_err_get_buffer(&pipe->head, 0);
    int ret = take_buffer(pipe);
    if (ret == SUCCESS && pipe->data_buffer != nullptr && pipe->data_state == FTP_DATA_RECEIVING)
        ret = post_data_read(pipe);
    run(pipe, ret);
    return 0;
}

int post_data_read(FTP_PIPE* pipe) {
    if (pipe->closing) return SUCCESS;
    u32 room = pipe->wanted - pipe->filled;
    if (room == 0) return FTP_ERR_BUFFER_FULL;
    u32 block = socket_proxy_get_p2s_recv_block_size();
    u32 length = block < room ? block : room;
    int ret = socket_proxy_recv(pipe->data_socket, reinterpret_cast<char*>(pipe->data_buffer) + pipe->filled, length,
                                on_data_read, pipe);
    if (ret != SUCCESS) return ret;
    pipe->data_ops++;
    return SUCCESS;
}

int on_data_read(int result, u32, char*, u32 received, void* user) {
    auto* pipe = static_cast<FTP_PIPE*>(user);
    CallbackScope scope(pipe);
    if (!data_completion(pipe) || pipe->data_state != FTP_DATA_RECEIVING) return 0;
    if (received > 0) {
        pipe->relogin_without_data = 0;
        pipe->received += received;
        pipe->filled += received;
        add_speed_record(&pipe->speed, received);
        pipe->head.last_data_time = now_ms();
    }
    if (result == ERR_PEER_CLOSED) {
        run(pipe, data_closed_by_server(pipe));
        return 0;
    }
    if (result != SUCCESS) {
        fail(pipe, result);
        return 0;
    }
    run(pipe, data_arrived(pipe));
    return 0;
}

int data_arrived(FTP_PIPE* pipe) {
    if (pipe->filled < pipe->wanted) return post_data_read(pipe);
    hand_over(pipe);
    if (pipe->closing) return SUCCESS;
    int ret = SUCCESS;
    if (pipe->received >= pipe->expected) {
        ret = range_step(pipe);
    } else {
        pipe->buffer_index += pipe->buffer_units;
        ret = take_buffer(pipe);
    }
    if (ret != SUCCESS || pipe->closing) return ret;
    return after_data(pipe);
}

int after_data(FTP_PIPE* pipe) {
    switch (pipe->data_state) {
    case FTP_DATA_RECEIVING:
        if (pipe->waiting_for_buffer || pipe->data_buffer == nullptr) return SUCCESS;
        return post_data_read(pipe);
    case FTP_DATA_SWITCH:
    case FTP_DATA_FINISHED: return end_transfer(pipe);
    default: return SUCCESS;
    }
}

// The filled buffer to the owner, which takes it in every case.
void hand_over(FTP_PIPE* pipe) {
    RANGE range = {pipe->buffer_index, compute_unit_num(pipe->filled)};
    u8* buffer = pipe->data_buffer;
    pipe->data_buffer = nullptr;
    pi_put_data(&pipe->head, &range, &buffer, pipe->filled, pipe->granted, &pipe->resource->head);
    pipe->filled = 0;
    pipe->granted = 0;
}

// The transfer ends before the server's data does: the data connection is closed first, so that a
// server still sending sees the abort, then ABOR, or QUIT on a server without it.
int end_transfer(FTP_PIPE* pipe) {
    begin_data_close(pipe);
    return send_command(pipe, pipe->head.is_keep_connection ? FTP_CMD_ABOR : FTP_CMD_QUIT);
}

// The server ended the data. With a known size that is too early. With none the file ends here,
// once the server confirms that the transfer is complete (transfer_reply).
int data_closed_by_server(FTP_PIPE* pipe) {
    if (known_file_size(pipe) != 0) return FTP_ERR_CLOSED_BY_SERVER;
    pipe->data_ended = 1;
    begin_data_close(pipe);
    pipe->state = FTP_STATE_WAITING_REPLY;
    return process_replies(pipe);
}

// The end of a file of unknown size: the part filled goes to the owner, and the size is where the
// data ended.
int end_of_data(FTP_PIPE* pipe) {
    u64 size = get_data_pos_from_index(pipe->buffer_index) + pipe->filled;
    if (pipe->filled > 0) hand_over(pipe);
    else give_back_buffer(pipe);
    if (pipe->closing) return SUCCESS;
    dp_clear_uncomplete_ranges_list(&pipe->head);
    dp_clear_download_range(&pipe->head);
    pipe->resource->server_file_size = size;
    int ret = pi_set_file_size(&pipe->head, size);
    if (pipe->closing) return SUCCESS;
    if (ret != SUCCESS) return FTP_ERR_BAD_FILE_SIZE;
    pi_task_get_file_size_after_data(dp_get_task_ptr(&pipe->head));
    size_known(pipe, size);
    pipe->state = FTP_STATE_IDLE_KEPT;
    pipe->data_state = FTP_DATA_NONE;
    pi_notify_dispatch_data_finish(&pipe->head);
    return SUCCESS;
}

// A buffer the pipe still holds goes back to the owner, through the interface close detached when
// need be. Only while no read into it is outstanding.
void give_back_buffer(FTP_PIPE* pipe) {
    if (pipe->data_buffer == nullptr) return;
    PIPE_INTERFACE* attached = pipe->head.pipe_interface;
    if (attached == nullptr) dp_set_pipe_interface(&pipe->head, pipe->release_interface);
    pi_free_data_buffer(&pipe->head, &pipe->data_buffer, pipe->granted);
    dp_set_pipe_interface(&pipe->head, attached);
    pipe->data_buffer = nullptr;
    pipe->granted = pipe->filled = pipe->wanted = 0;
}

// The start of every data completion, as control_completion.
bool data_completion(FTP_PIPE* pipe) {
    pipe->data_ops--;
    if (pipe->data_state == FTP_DATA_CLOSING) {
        if (pipe->data_ops == 0) {
            release_data(pipe);
            if (pipe->closing) continue_close(pipe);
        }
        return false;
    }
    if (pipe->closing) {
        continue_close(pipe);
        return false;
    }
    return !failed(pipe);
}

bool begin_data_close(FTP_PIPE* pipe) {
    if (pipe->data_socket == kNoSocket) return true;
    if (pipe->data_state == FTP_DATA_CLOSING) return false;
    pipe->data_state = FTP_DATA_CLOSING;
    if (pipe->data_ops > 0) {
        socket_proxy_cancel(pipe->data_socket, kTcpDevice);
        return false;
    }
    release_data(pipe);
    return true;
}

// The socket goes; a buffer held stays with the pipe (the end of a file of unknown size still
// hands it over).
void release_data(FTP_PIPE* pipe) {
    socket_proxy_close(pipe->data_socket);
    pipe->data_socket = kNoSocket;
    pipe->data_connected = 0;
    pipe->data_state = failed(pipe) ? FTP_DATA_FAILED : FTP_DATA_NONE;
}

// ---- close ----

// Each step that must wait for completions returns; the completion calls here again.
void continue_close(FTP_PIPE* pipe) {
    if (pipe->destroy_pending) return;
    if (pipe->buffer_timer != 0 || pipe->size_timer != 0) {
        if (!pipe->timers_cancelled) {
            pipe->timers_cancelled = 1;
            if (pipe->buffer_timer != 0) cancel_timer(pipe->buffer_timer);
            if (pipe->size_timer != 0) cancel_timer(pipe->size_timer);
        }
        return;
    }
    uninit_speed_calculator(&pipe->speed);
    if (!begin_data_close(pipe)) return;
    if (!begin_control_close(pipe)) return;
    give_back_buffer(pipe);
    dp_set_state(&pipe->head, PIPE_STATE_IDLE);
    pipe->destroy_pending = 1;
    if (pipe->callback_depth == 0) destroy(pipe);
}

void destroy(FTP_PIPE* pipe) {
    if (pipe->live_prev != nullptr) pipe->live_prev->live_next = pipe->live_next;
    if (pipe->live_next != nullptr) pipe->live_next->live_prev = pipe->live_prev;
    if (g_live_chain == pipe) g_live_chain = pipe->live_next;
    clear_reply(pipe);
    yb_free(pipe->reply_buffer);
    yb_free(pipe->command_buffer);
    uninit_pipe_info(&pipe->head);
    mpool_free_slip(g_pool, pipe);
    --g_live_pipes;
}

}  // namespace
