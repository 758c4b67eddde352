// Endpoints, requests, timers and text checks of the cloud accelerators.

#include "manager/cloud/accel_common.h"

#include <string.h>

#include <vector>

#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "manager/core/task_getters.h"
#include "platform/charset.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/peer_id.h"
#include "platform/random.h"

namespace {

// Resolves a service's address, sends requests to it and keeps poll timers going when slots run
// out, with helpers for ids and texts beside them. All state lies in the callers' ACCEL_SERVER and
// ACCEL_TIMER records. A server must be resolved and its ready flag tested before
// accel_send_request, which uses address and port unchecked. A timer must be initialised before it
// is armed or stopped; a failed arming leaves a wish in it that accel_timer_retry hands back to
// accel_timer_arm.
constexpr char kDefaultHost[] = "127.0.0.1";

}  // namespace

int accel_server_resolve(ACCEL_SERVER* server, const char* host_key, const char* port_key) {
    if (server->ready) return SUCCESS;
    char value[MX_SETTINGS_TEXT_SIZE];
    // Filled in before the lookup, so the default stands when the setting gives no value.
    strcpy(value, kDefaultHost);
    mx_settings_get_str_item(host_key, value);
    // The field holds 63 characters; a longer name cannot be a usable host name anyway.
    strncpy(server->host, value, sizeof(server->host) - 1);
    server->host[sizeof(server->host) - 1] = '\0';
    // ready stays 0 after a failed lookup, so the next call reads the setting and tries the name
    // again.
    if (mx_resolve_ipv4(server->host, server->address, sizeof(server->address)) != SUCCESS) return SUCCESS;
    int port = ACCEL_DEFAULT_PORT;
    mx_settings_get_int_item(port_key, &port);
    server->port = static_cast<u16>(port);
    server->ready = 1;
    return SUCCESS;
}

void accel_server_reset(ACCEL_SERVER* server) { memset(server, 0, sizeof(*server)); }

int accel_send_request(const ACCEL_SERVER* server, int (*validator)(const char*, u32), const MX_HANDLER_TABLE* handlers,
                       char* buffer, u32 length, MX_CONNECTION** out) {
    MX_CODEC_TABLE codec{};
    codec.validator = validator;
    MX_REACTOR* reactor = mx_get_reactor();
    MX_CONNECTION* connection =
        mx_reactor_add_connector(reactor, MX_SOCKET_TCP, server->address, server->port, &codec, handlers);
    if (connection == nullptr) {
        // No connection exists to take the buffer over, so it is freed here.
        mx_free_wrap(buffer);
        const int error = mx_reactor_get_last_err(reactor);
        // A null connection with no recorded error must still not look like success.
        return error != 0 ? error : MX_ERR_NO_MEMORY;
    }
    // From this call on the buffer belongs to the reactor, even when queueing fails; freeing it
    // below would free it twice.
    const int queued = mx_reactor_send_msg(connection, buffer, length, MX_SEND_HAND_OVER);
    if (queued < 0) {
        mx_reactor_close_conn(connection);
        return queued;
    }
    *out = connection;
    return SUCCESS;
}

void accel_timer_init(ACCEL_TIMER* timer) {
    // Slot 0 counts as armed, so a record that is merely zeroed would make the next stop delete
    // timer 0, which may be another's.
    timer->slot = -1;
    timer->wanted = nullptr;
    timer->wanted_seconds = 0;
    timer->argument = nullptr;
}

void accel_timer_stop(ACCEL_TIMER* timer) {
    if (timer->slot >= 0) __mx_del_timer(mx_get_timer_container(), timer->slot, __func__, __LINE__);
    accel_timer_init(timer);
}

int accel_timer_arm(ACCEL_TIMER* timer, MX_TIMER_CALLBACK callback, void* argument, u32 seconds, const char* who) {
    accel_timer_stop(timer);
    const int slot = __mx_add_timer(mx_get_timer_container(), callback, argument, seconds);
    if (slot >= 0) {
        timer->slot = slot;
        return SUCCESS;
    }
    // Without a slot the poll would stop for good: keep the wish for the next tick.
    logger_printf("%s: no timer slot (%d), armed again on the next tick\n", who, slot);
    timer->wanted = callback;
    timer->wanted_seconds = seconds;
    timer->argument = argument;
    return slot;
}

void accel_timer_retry(ACCEL_TIMER* timer, const char* who) {
    if (timer->wanted == nullptr || timer->slot >= 0) return;
    // The wish is passed by value, so it survives the stop inside accel_timer_arm that clears the
    // fields; a further failure stores it again.
    accel_timer_arm(timer, timer->wanted, timer->argument, timer->wanted_seconds, who);
}

void accel_peer_id(char out[ACCEL_PEER_ID_SIZE + 1]) {
    memset(out, 0, ACCEL_PEER_ID_SIZE + 1);
    get_peerid(out, ACCEL_PEER_ID_SIZE + 1);
    out[ACCEL_PEER_ID_SIZE] = '\0';
}

u32 accel_random_sequence(void) {
    u32 value = 0;
    yb_random_bytes(&value, sizeof(value));
    return value;
}

bool accel_to_gbk(const std::string& text, std::string* out) {
    if (text.empty()) {
        out->clear();
        return true;
    }
    // Twice the input and four bytes more: 3 bytes of text get room for 10.
    std::vector<char> room(text.size() * 2 + 4);
    u32 length = static_cast<u32>(room.size());
    if (yb_any_format_to_gbk(text.c_str(), static_cast<u32>(text.size()), room.data(), &length) != SUCCESS) {
        return false;
    }
    // Ends at the first zero byte or at the reported length, whichever comes first, and never
    // beyond the buffer.
    out->assign(room.data(), strnlen(room.data(), length < room.size() ? length : room.size()));
    return true;
}

std::string accel_gbk_or_same(const std::string& text) {
    std::string converted;
    return accel_to_gbk(text, &converted) ? converted : text;
}

int accel_id_is_set(const u8* id) {
    static const u8 kZero[20] = {};
    return memcmp(id, kZero, sizeof(kZero)) != 0 ? 1 : 0;
}

std::string accel_hex20(const u8* id) {
    char hex[41] = {};
    str2hex(id, 20, hex, sizeof(hex));
    return std::string(hex, 40);
}

std::string accel_id_hex(int result, const u8* id) {
    // The result is tested first, so the id is not read after a failed call.
    if (result != SUCCESS || !accel_id_is_set(id)) return "";
    return accel_hex20(id);
}

std::string accel_task_text(u32 task_id, int (*getter)(u32, char*, u32*)) {
    // The getter is told one byte less than there is, so a zero byte remains behind the longest
    // text.
    std::vector<char> buffer(DT_URL_BUFFER_SIZE + 1);
    u32 length = DT_URL_BUFFER_SIZE;
    if (getter(task_id, buffer.data(), &length) != SUCCESS) return "";
    return std::string(buffer.data(), length);
}
