// Engine API rows of the command proxy: the common checks, the posted handlers and their records.

#include "engine/task/cmd_proxy_api.h"

#include "async/cmd_proxy.h"
#include "platform/errors.h"

namespace {

// When the precheck fails the handler is never run, so the caller's output pointers stay
// untouched. Otherwise the call waits for the handler, which is why the record can live on the
// caller's stack.
int post(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    return tm_post_function(handler, record, &record->event, &record->result);
}

// The result is stored before the signal. Once signalled, the caller may return and its stack
// record is gone, so a handler must not touch the record afterwards.
void finish(SYNC_CALL_PARAM* record, int result) {
    record->result = result;
    tm_signal_call(record);
}

}  // namespace

// The record is cleared first, so the host stays null. The id is written through the caller's
// pointer on the engine thread while the caller waits.
int kx_create_cmd_proxy(u32 address, u16 port, u32 attributes, u32* out_id) {
    PM_CREATE_PARAM p{};
    p.address = address;
    p.port = port;
    p.attributes = attributes;
    p.out_id = out_id;
    return post(pm_create_cmd_proxy, &p.call);
}

int kx_create_cmd_proxy_by_domain(const char* host, u16 port, u32 attributes, u32* out_id) {
    PM_CREATE_PARAM p{};
    p.host = host;
    p.port = port;
    p.attributes = attributes;
    p.out_id = out_id;
    return post(pm_create_cmd_proxy_by_domain, &p.call);
}

// The command bytes are not copied here; the record carries the caller's pointer, which has to
// stay valid until the call returns.
int kx_cmd_proxy_send(u32 id, const u8* command, u32 length) {
    PM_SEND_PARAM p{};
    p.id = id;
    p.command = command;
    p.length = length;
    return post(pm_cmd_proxy_send, &p.call);
}

int kx_cmd_proxy_get_info(u32 id, i32* error, u32* reply_id, u32* reply_length) {
    PM_INFO_PARAM p{};
    p.id = id;
    p.error = error;
    p.reply_id = reply_id;
    p.reply_length = reply_length;
    return post(pm_cmd_proxy_get_info, &p.call);
}

int kx_cmd_proxy_get_recv_info(u32 id, u32 reply_id, u8* buffer, u32* size) {
    PM_RECV_INFO_PARAM p{};
    p.id = id;
    p.reply_id = reply_id;
    p.buffer = buffer;
    p.size = size;
    return post(pm_cmd_proxy_get_recv_info, &p.call);
}

int kx_cmd_proxy_close(u32 id) {
    PM_CLOSE_PARAM p{};
    p.id = id;
    return post(pm_cmd_proxy_close, &p.call);
}

// ---- handlers ----

void pm_create_cmd_proxy(SYNC_CALL_PARAM* record) {
    // Each handler gets back the record that its call filled in. The cast relies on the common
    // part being the first member of every parameter struct.
    auto* p = reinterpret_cast<PM_CREATE_PARAM*>(record);
    finish(record, cmd_proxy_create(p->address, p->port, p->attributes, p->out_id));
}

// Shares the create record with the handler above but reads the host instead of the address, so
// each must be posted by its own call.
void pm_create_cmd_proxy_by_domain(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PM_CREATE_PARAM*>(record);
    finish(record, cmd_proxy_create_by_domain(p->host, p->port, p->attributes, p->out_id));
}

void pm_cmd_proxy_send(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PM_SEND_PARAM*>(record);
    finish(record, cmd_proxy_send_cmd(p->id, p->command, p->length));
}

void pm_cmd_proxy_get_info(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PM_INFO_PARAM*>(record);
    finish(record, cmd_proxy_get_info(p->id, p->error, p->reply_id, p->reply_length));
}

void pm_cmd_proxy_get_recv_info(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PM_RECV_INFO_PARAM*>(record);
    // The size pointer goes through unchanged, so the length written on the engine thread is in
    // the caller's variable on return.
    finish(record, cmd_proxy_get_recv_info(p->id, p->reply_id, p->buffer, p->size));
}

void pm_cmd_proxy_close(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<PM_CLOSE_PARAM*>(record);
    finish(record, cmd_proxy_close(p->id));
}
