// Builders and parsers of the remote-control commands.

#include "manager/cloud/rc_cmd.h"

#include <string.h>

#include "manager/cloud/rc_packet.h"
#include "manager/core/mx_connection.h"
#include "manager/core/task_list_errors.h"
#include "platform/errors.h"

namespace {

// One row of the log-name table. rc_cmd_name scans the rows in order, so a command without a row
// has no name at all.
struct CommandName {
    u32 command;
    // Points at a string literal, so the pointer rc_cmd_name returns stays valid for the life of
    // the program.
    const char* name;
};

// Received commands are logged under their "_CODE" names; the portal's answer is the exception.
const CommandName kCommandNames[] = {
    {RC_CMD_BOX_QUERY_SERVER_ADDR_REQ, "BOX_QUERY_SERVER_ADDR_REQ"},
    {RC_CMD_REMOTE_CTRL_REQ, "REMOTE_CTRL_REQ"},
    {RC_CMD_TASK_NEW_REQ, "TASK_NEW_REQ_CODE"},
    {RC_CMD_BT_TASK_NEW_REQ, "BT_TASK_NEW_REQ_CODE"},
    {RC_CMD_TASK_START_REQ, "TASK_START_REQ_CODE"},
    {RC_CMD_TASK_PAUSE_REQ, "TASK_PAUSE_REQ_CODE"},
    {RC_CMD_TASK_DELETE_REQ, "TASK_DELETE_REQ_CODE"},
    {RC_CMD_TASK_LIST_REQ, "TASK_LIST_REQ"},
    {RC_CMD_TASK_PROCESS_REQ, "TASK_PROCESS_REQ"},
    {RC_CMD_OPEN_GREEN_CHANNEL_REQ, "OPEN_GREEN_CHANNEL_REQ_CODE"},
    {RC_CMD_ADD_NIMBO_RESOURCE_REQ, "ADD_NIMBO_RESOURCE_REQ_CODE"},
    {RC_CMD_OPEN_NIMBO_CHANNEL_REQ, "OPEN_NIMBO_CHANNEL_REQ_CODE"},
    {RC_CMD_BOX_SPACE_REQ, "BOX_SPACE_REQ_CODE"},
    {RC_CMD_BOX_BIND_REQ, "BOX_BIND_REQ"},
    {RC_CMD_BOX_UNBIND_REQ, "BOX_UNBIND_REQ"},
    {RC_CMD_ADD_SENDORA_RESOURCE_REQ, "ADD_SENDORA_RESOURCE_REQ_CODE"},
    {RC_CMD_SETTING_REQ, "SETTING_REQ_CODE"},
    {RC_CMD_PATH_INFO_REQ, "PATH_INFO_REQ"},
    {RC_CMD_TASK_RESTORE_REQ, "TASK_RESTORE_REQ_CODE"},
    {RC_CMD_BOX_KEEP_ALIVE, "BOX_KEEP_ALIVE"},
    {RC_CMD_TASK_LIST_WAKE_UP, "TASK_LIST_WAKE_UP_CODE"},
    {RC_CMD_BOX_BIND_SUCCESS_NOTICE, "BOX_BIND_SUCCESS_NOTICE_CODE"},
    {RC_CMD_BOX_QUERY_SERVER_ADDR_RESP, "BOX_QUERY_SERVER_ADDR_RESP"},
    {RC_CMD_REMOTE_CTRL_RESP, "REMOTE_CTRL_RESP_CODE"},
    {RC_CMD_TASK_NEW_RESP, "TASK_NEW_RESP"},
    {RC_CMD_BT_TASK_NEW_RESP, "BT_TASK_NEW_RESP"},
    {RC_CMD_TASK_START_RESP, "TASK_START_RESP"},
    {RC_CMD_TASK_PAUSE_RESP, "TASK_PAUSE_RESP"},
    {RC_CMD_TASK_DELETE_RESP, "TASK_DELETE_RESP"},
    {RC_CMD_TASK_LIST_RESP, "TASK_LIST_RESP_CODE"},
    {RC_CMD_TASK_PROCESS_RESP, "TASK_PROCESS_RESP_CODE"},
    {RC_CMD_OPEN_HIGHSPEED_CHANNEL_RESP, "OPEN_HIGHSPEED_CHANNEL_RESP"},
    {RC_CMD_ADD_NIMBO_RESOURCE_RESP, "ADD_NIMBO_RESOURCE_RESP"},
    {RC_CMD_OPEN_NIMBO_CHANNEL_RESP, "OPEN_NIMBO_CHANNEL_RESP"},
    {RC_CMD_BOX_SPACE_RESP, "BOX_SPACE_RESP"},
    {RC_CMD_BOX_BIND_USER_RESP, "BOX_BIND_USER_RESP_CODE"},
    {RC_CMD_BOX_UNBIND_RESP, "BOX_UNBIND_RESP_CODE"},
    {RC_CMD_ADD_SENDORA_RESOURCE_RESP, "ADD_SENDORA_RESOURCE_RESP"},
    {RC_CMD_SETTING_RESP, "SETTING_RESP"},
    {RC_CMD_PATH_INFO_RESP, "PATH_INFO_RESP_CODE"},
    {RC_CMD_TASK_RESTORE_RESP, "TASK_RESTORE_RESP"},
};

// Runs a builder's body writer inside the exact-size frame.
template <typename Body>
int build(u16 command, u64 body_size, char** buffer, u32* length, Body body) {
    // The caller computes body_size apart from the writes in body, and rc_packet_finish compares
    // the two. A field added to a writer must therefore be added to its size sum as well, or the
    // build ends in -1. That check sees lengths only: two fields of equal size written in the
    // wrong order still pass.
    RC_PACKET packet;
    const int ret = rc_packet_begin(&packet, command, body_size);
    if (ret != SUCCESS) return ret;
    // The writer runs here, before build returns, so a lambda may safely capture the caller's
    // locals by reference, as the keep-alive builder does.
    body(&packet.writer);
    return rc_packet_finish(&packet, buffer, length);
}

// Shared by the short answers that put the request number last. A text costs a 4-byte length plus
// its bytes, so the message "ok" gives 4 + 6 + 4 = 14 body bytes, 34 with the head.
int build_result_resp(u16 command, const RC_RESULT_RESP* response, char** buffer, u32* length) {
    return build(command, 4 + cloud_text_size(response->message) + 4, buffer, length, [response](CLOUD_WRITER* w) {
        cloud_put_u32(w, response->result);
        cloud_put_text(w, response->message);
        cloud_put_u32(w, response->request_no);
    });
}

// The new-task and the BT new-task answers differ only in their command code. The size of the
// embedded record comes from rc_task_info_size, which has to agree byte for byte with what
// rc_build_task_info_cmd writes.
int build_new_resp(u16 command, const RC_TASK_NEW_RESP* response, char** buffer, u32* length) {
    const u64 size = 4 + cloud_text_size(response->message) + rc_task_info_size(&response->task) + 4;
    return build(command, size, buffer, length, [response](CLOUD_WRITER* w) {
        cloud_put_u32(w, response->result);
        cloud_put_text(w, response->message);
        rc_build_task_info_cmd(w, &response->task);
        cloud_put_u32(w, response->request_no);
    });
}

// Parsers start from a cleared record and a reader over the body.
template <typename Record>
CLOUD_READER begin_parse(const char* data, u32 length, Record* out) {
    // Clearing first is what makes fields that are never reached read as 0 or null. It also drops
    // any array pointer the record still holds, so a record with a list has to be freed before it
    // is parsed into again.
    memset(out, 0, sizeof(*out));
    CLOUD_READER reader;
    cloud_reader_init(&reader, data, length);
    return reader;
}

// A text that must fit its room whole: a longer one is skipped, left empty, and fails the command
// with `error` (kept only when no earlier room failed).
void get_text_or_fail(CLOUD_READER* reader, char* room, u32 room_size, u32* length, int error, int* failure) {
    const CLOUD_TEXT text = cloud_get_text(reader);
    // One byte of the room is kept for the terminator. With the 2048-byte URL room, 2047 bytes
    // pass and 2048 fail.
    if (text.length > room_size - 1) {
        room[0] = '\0';
        *length = 0;
        // The first failure wins: a URL that is too long followed by a name that is too long
        // reports the URL's error. Returning nothing here lets the caller go on to the fields
        // behind, the request number among them.
        if (*failure == SUCCESS) *failure = error;
        return;
    }
    // An empty text may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (text.length > 0) memcpy(room, text.data, text.length);
    room[text.length] = '\0';
    *length = text.length;
}

// The count-prefixed u64 ids of 4, 5, 6 and 18, with the array allocated once the count has been
// checked against the bytes left.
int get_task_ids(CLOUD_READER* reader, RC_TASK_OP_REQ* out) {
    // The 8 is the size of one id on the wire: a count of 3 needs at least 24 bytes left. This
    // keeps a huge count in a small packet from causing a huge allocation.
    const u32 count = cloud_get_count(reader, 8);
    // A count of 0 is valid and leaves task_ids null, with the reader standing at the field behind
    // the list.
    if (reader->error != SUCCESS || count == 0) return reader->error;
    if (cloud_alloc_list(count, &out->task_ids) != SUCCESS) return ERR_OUT_OF_MEMORY;
    // Set only once the array exists, so after a failed allocation the record says 0 ids and holds
    // no pointer.
    out->count = count;
    for (u32 i = 0; i < count; ++i) out->task_ids[i] = cloud_get_u64(reader);
    return reader->error;
}

// Used by start, pause and restore, whose bodies are the id list and then the request number. If
// the list cannot be read, it returns before the request number, which stays 0. If only the number
// is missing, it fails with the id array already allocated, so the caller has to call
// rc_free_task_op_req after a failure too.
int parse_task_ids_req(const char* data, u32 length, RC_TASK_OP_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    const int ret = get_task_ids(&reader, out);
    if (ret != SUCCESS) return ret;
    out->request_no = cloud_get_u32(&reader);
    return reader.error;
}

// Both report answers have this layout. The text in the middle has to be read although its value
// is dropped, because that moves the reader on to the interval.
int parse_report_resp(const char* data, u32 length, RC_REPORT_RESP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->result = cloud_get_u32(&reader);
    cloud_get_text(&reader);  // a text of at most 32 bytes that nothing uses
    out->interval = cloud_get_u32(&reader);
    return reader.error;
}

// The three texts are not copied: they point into data, so the packet body has to outlive every
// use of the record. They carry a length and need not end in a zero byte.
int parse_add_resource_req(const char* data, u32 length, RC_ADD_RESOURCE_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->request_no = cloud_get_u32(&reader);
    out->url = cloud_get_text(&reader);
    out->ref_url = cloud_get_text(&reader);
    out->cookie = cloud_get_text(&reader);
    return reader.error;
}

}  // namespace

// Returns null for an unknown code, so a caller has to test the result before printing it as a
// string.
const char* rc_cmd_name(u32 command) {
    for (const CommandName& entry : kCommandNames)
        if (entry.command == command) return entry.name;
    return nullptr;
}

// ---- commands the box sends ----

int rc_build_query_server_addr_req(CLOUD_TEXT peer_id, char** buffer, u32* length) {
    // The 4 is the trailing zero word. A 20-character id gives 24 + 4 = 28 body bytes.
    return build(RC_CMD_BOX_QUERY_SERVER_ADDR_REQ, cloud_text_size(peer_id) + 4, buffer, length,
                 [peer_id](CLOUD_WRITER* w) {
                     cloud_put_text(w, peer_id);
                     cloud_put_u32(w, 0);
                 });
}

int rc_build_ctrl_req(const RC_CTRL_REQ* request, char** buffer, u32* length) {
    // Checked before the loop below reads any of extras. With a count of 0 the pointer is never
    // followed and may be null.
    if (request->extra_count > RC_EXTRA_TEXTS_MAX) return ERR_INVALID_ARGUMENT;
    // The 3 * 4 stands for the three empty texts, each a bare length word; then come the extra
    // count, the address and the port. With a 20-character id, no extras and an empty version the
    // sum is 2 + 24 + 12 + 4 + 4 + 2 + 4 = 52 bytes.
    u64 size = 2 + cloud_text_size(request->peer_id) + 3 * 4 + 4 + 4 + 2 + cloud_text_size(request->firmware_version);
    for (u32 i = 0; i < request->extra_count; ++i) size += cloud_text_size(request->extras[i]);
    return build(RC_CMD_REMOTE_CTRL_REQ, size, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u16(w, RC_CTRL_REQ_VALUE);
        cloud_put_text(w, request->peer_id);
        // Empty texts still take their place in the layout; leaving them out would shift every
        // field behind them.
        for (int i = 0; i < 3; ++i) cloud_put_text(w, CLOUD_TEXT{nullptr, 0});
        cloud_put_u32(w, request->extra_count);
        for (u32 i = 0; i < request->extra_count; ++i) cloud_put_text(w, request->extras[i]);
        cloud_put_bytes(w, &request->local_ip, 4);  // network order is the dotted order
        cloud_put_u16(w, RC_CTRL_REQ_PORT);
        cloud_put_text(w, request->firmware_version);
    });
}

int rc_build_box_keep_alive(const RC_KEEP_ALIVE* request, char** buffer, u32* length) {
    RC_KEEP_ALIVE values;
    memset(&values, 0, sizeof(values));
    // Without settings the caller's other fields are ignored, whatever they hold, and the zeros
    // from the memset go out instead.
    if (request->has_settings) values = *request;
    // Any nonzero flag is sent as exactly 1.
    values.has_settings = request->has_settings ? 1 : 0;
    // The 21 is five single bytes plus four 4-byte words, the same with or without settings.
    return build(RC_CMD_BOX_KEEP_ALIVE, 21, buffer, length, [&values](CLOUD_WRITER* w) {
        cloud_put_u8(w, values.has_settings);
        cloud_put_u8(w, values.max_running_tasks);
        cloud_put_u8(w, values.auto_nimbo);
        cloud_put_u8(w, values.auto_high_speed_channel);
        cloud_put_u32(w, values.download_limit);
        cloud_put_u32(w, values.upload_limit);
        cloud_put_u32(w, values.period_start);
        cloud_put_u32(w, values.period_end);
        cloud_put_u8(w, values.auto_subtitle);
    });
}

int rc_build_bind_req(const RC_BIND_REQ* request, char** buffer, u32* length) {
    // The final 4 + 4 covers an empty text and a zero word. With a 20-byte id, a 3-byte name and a
    // 10-byte ticket the body is 2 + 24 + 8 + 7 + 14 + 4 + 4 = 63 bytes.
    const u64 size = 2 + cloud_text_size(request->peer_id) + 8 + cloud_text_size(request->user_name) +
                     cloud_text_size(request->login_ticket) + 4 + 4;
    return build(RC_CMD_BOX_BIND_REQ, size, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u16(w, RC_BIND_REQ_VALUE);
        cloud_put_text(w, request->peer_id);
        cloud_put_u64(w, request->user_id);
        cloud_put_text(w, request->user_name);
        cloud_put_text(w, request->login_ticket);
        cloud_put_text(w, CLOUD_TEXT{nullptr, 0});
        cloud_put_u32(w, 0);
    });
}

int rc_build_unbind_req(char** buffer, u32* length) {
    // This command has no fields, so the writer is empty and the size is 0; the frame supplies
    // everything sent.
    return build(RC_CMD_BOX_UNBIND_REQ, 0, buffer, length, [](CLOUD_WRITER*) {});
}

int rc_build_pathinfo_req(const RC_PATH_INFO_REQ* request, char** buffer, u32* length) {
    // The limit is also the length of drive_letters, so it keeps the loop inside that array.
    if (request->count > RC_PATH_INFO_MAX) return ERR_INVALID_ARGUMENT;
    // Each path takes 7 bytes, a 4-byte length and the three characters; two drives give 4 + 14 =
    // 18.
    return build(RC_CMD_PATH_INFO_REQ, 4 + request->count * 7u, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u32(w, request->count);
        for (u32 i = 0; i < request->count; ++i) {
            // The array has no terminator, so its length is passed explicitly. It lives for one
            // pass of the loop only, and the view on it must not be kept beyond that.
            const char path[3] = {request->drive_letters[i], ':', '/'};
            cloud_put_text(w, cloud_text_of(path, 3));
        }
    });
}

int rc_build_task_list_req(const RC_TASK_LIST_REQ* request, char** buffer, u32* length) {
    if (request->count > RC_TASK_LIST_MAX) return ERR_INVALID_ARGUMENT;
    // The constants are the count word and the two flag bytes at the end; the records in between
    // vary in size and are measured one by one.
    u64 size = 4 + 2;
    for (u32 i = 0; i < request->count; ++i) size += rc_task_info_size(&request->tasks[i]);
    return build(RC_CMD_TASK_LIST_REQ, size, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u32(w, request->count);
        for (u32 i = 0; i < request->count; ++i) rc_build_task_info_cmd(w, &request->tasks[i]);
        cloud_put_u8(w, request->more);
        cloud_put_u8(w, request->full_list);
    });
}

// Laid out like the task list, but with progress records and a single flag at the end, hence 4 +
// 1.
int rc_build_task_process_req(const RC_TASK_PROCESS_REQ* request, char** buffer, u32* length) {
    if (request->count > RC_TASK_LIST_MAX) return ERR_INVALID_ARGUMENT;
    u64 size = 4 + 1;
    for (u32 i = 0; i < request->count; ++i) size += rc_dynamic_task_info_size(&request->tasks[i]);
    return build(RC_CMD_TASK_PROCESS_REQ, size, buffer, length, [request](CLOUD_WRITER* w) {
        cloud_put_u32(w, request->count);
        for (u32 i = 0; i < request->count; ++i) rc_build_dynamic_task_info_cmd(w, &request->tasks[i]);
        cloud_put_u8(w, request->more);
    });
}

int rc_build_task_new_resp(const RC_TASK_NEW_RESP* response, char** buffer, u32* length) {
    return build_new_resp(RC_CMD_TASK_NEW_RESP, response, buffer, length);
}

int rc_build_bt_task_new_resp(const RC_TASK_NEW_RESP* response, char** buffer, u32* length) {
    return build_new_resp(RC_CMD_BT_TASK_NEW_RESP, response, buffer, length);
}

int rc_build_task_standard_resp(u16 command, const RC_TASK_STANDARD_RESP* response, char** buffer, u32* length) {
    // The four codes are listed one by one because they are not a range: restore is 146, apart
    // from 132 to 134.
    if (command != RC_CMD_TASK_START_RESP && command != RC_CMD_TASK_PAUSE_RESP && command != RC_CMD_TASK_DELETE_RESP &&
        command != RC_CMD_TASK_RESTORE_RESP)
        return ERR_INVALID_ARGUMENT;
    // Counts the result, the message, the entry count and the request number. With no entries the
    // body is still complete and carries a count of 0.
    u64 size = 4 + cloud_text_size(response->message) + 4 + 4;
    for (u32 i = 0; i < response->count; ++i) size += rc_task_result_size(&response->entries[i]);
    return build(command, size, buffer, length, [response](CLOUD_WRITER* w) {
        cloud_put_u32(w, response->result);
        cloud_put_text(w, response->message);
        cloud_put_u32(w, response->count);
        for (u32 i = 0; i < response->count; ++i) rc_build_task_result(w, &response->entries[i]);
        cloud_put_u32(w, response->request_no);
    });
}

// Takes the same record as build_result_resp and has the same total size, so sending it through
// that helper would pass the size check and still put the fields in the wrong places.
int rc_build_open_high_speed_channel_resp(const RC_RESULT_RESP* response, char** buffer, u32* length) {
    // The one short answer that puts the request number first.
    return build(RC_CMD_OPEN_HIGHSPEED_CHANNEL_RESP, 4 + 4 + cloud_text_size(response->message), buffer, length,
                 [response](CLOUD_WRITER* w) {
                     cloud_put_u32(w, response->request_no);
                     cloud_put_u32(w, response->result);
                     cloud_put_text(w, response->message);
                 });
}

int rc_build_open_nimbo_channel_resp(const RC_RESULT_RESP* response, char** buffer, u32* length) {
    return build_result_resp(RC_CMD_OPEN_NIMBO_CHANNEL_RESP, response, buffer, length);
}

int rc_build_add_nimbo_resource_resp(const RC_RESULT_RESP* response, char** buffer, u32* length) {
    return build_result_resp(RC_CMD_ADD_NIMBO_RESOURCE_RESP, response, buffer, length);
}

int rc_build_add_sendora_resource_resp(const RC_RESULT_RESP* response, char** buffer, u32* length) {
    return build_result_resp(RC_CMD_ADD_SENDORA_RESOURCE_RESP, response, buffer, length);
}

int rc_build_setting_resp(const RC_RESULT_RESP* response, char** buffer, u32* length) {
    return build_result_resp(RC_CMD_SETTING_RESP, response, buffer, length);
}

int rc_build_box_space_resp(const RC_BOX_SPACE_RESP* response, char** buffer, u32* length) {
    u64 size = 4 + 4;
    // Per entry: the length word, the path with its own length, and the 8 bytes of free space. The
    // path "C:/" makes 4 + 7 + 8 = 19 bytes.
    for (u32 i = 0; i < response->count; ++i) size += 4 + cloud_text_size(response->entries[i].path) + 8;
    return build(RC_CMD_BOX_SPACE_RESP, size, buffer, length, [response](CLOUD_WRITER* w) {
        cloud_put_u32(w, response->request_no);
        cloud_put_u32(w, response->count);
        for (u32 i = 0; i < response->count; ++i) {
            const RC_SPACE_ENTRY& entry = response->entries[i];
            // The length word counts what follows it in the entry and not itself: 7 + 8 = 15 for
            // "C:/".
            cloud_put_u32(w, static_cast<u32>(cloud_text_size(entry.path) + 8));
            cloud_put_text(w, entry.path);
            cloud_put_u64(w, entry.free_bytes);
        }
    });
}

// ---- commands the box receives ----

int rc_parse_query_server_addr_resp(const char* data, u32 length, RC_QUERY_SERVER_ADDR_RESP* out) {
    // The address is copied and terminated in its room, and a longer one is cut instead of failing
    // the command. Its length is not reported, hence the null argument.
    CLOUD_READER reader = begin_parse(data, length, out);
    out->result = cloud_get_u32(&reader);
    cloud_get_text_in_room(&reader, out->server_address, sizeof(out->server_address), nullptr);
    out->server_port = cloud_get_u16(&reader);
    return reader.error;
}

// The reader's error is not passed on, so a body holding only the result succeeds, with an empty
// key and name and user id 0, the value for an unbound box.
int rc_parse_remote_ctrl_resp(const char* data, u32 length, RC_REMOTE_CTRL_RESP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->result = cloud_get_u32(&reader);
    cloud_get_text(&reader);  // a text of at most 32 bytes that nothing uses
    cloud_get_text_in_room(&reader, out->active_key, sizeof(out->active_key), &out->active_key_length);
    out->user_id = cloud_get_u64(&reader);
    cloud_get_text_in_room(&reader, out->user_name, sizeof(out->user_name), &out->user_name_length);
    return SUCCESS;
}

int rc_parse_box_bind_user_resp(const char* data, u32 length, RC_BOX_BIND_USER_RESP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->result = cloud_get_u32(&reader);
    return SUCCESS;  // the text behind the result is not used
}

int rc_parse_box_bind_success_notice(const char* data, u32 length, RC_BOX_BIND_SUCCESS_NOTICE* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->user_id = cloud_get_u64(&reader);
    // A name longer than the 32-byte room is cut, and the notice is still accepted.
    cloud_get_text_in_room(&reader, out->user_name, sizeof(out->user_name), &out->user_name_length);
    return SUCCESS;
}

int rc_parse_box_unbind_resp(const char* data, u32 length, RC_BOX_UNBIND_RESP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->result = cloud_get_u32(&reader);
    // Read only to get past it: the active key comes behind this text.
    cloud_get_text(&reader);
    cloud_get_text_in_room(&reader, out->active_key, sizeof(out->active_key), &out->active_key_length);
    return SUCCESS;
}

int rc_parse_path_info_resp(const char* data, u32 length, RC_PATH_INFO_RESP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    // Only the first word is looked at; whatever follows it has no effect on the outcome.
    out->result = cloud_get_u32(&reader);
    return SUCCESS;
}

int rc_parse_task_list_resp(const char* data, u32 length, RC_REPORT_RESP* out) {
    return parse_report_resp(data, length, out);
}

int rc_parse_task_process_resp(const char* data, u32 length, RC_REPORT_RESP* out) {
    return parse_report_resp(data, length, out);
}

int rc_parse_task_list_wake_up(const char* data, u32 length, RC_TASK_LIST_WAKE_UP* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->user_id = cloud_get_u64(&reader);
    // A view into data, so it has to be used or copied before the packet body is released.
    out->jump_key = cloud_get_text(&reader);
    out->vip_level = cloud_get_u8(&reader);
    return reader.error;
}

// Oversized texts do not stop the parse. The request number comes last, so reading on to it lets
// the caller match even a refused request to its number. Only ref_url is a view into the body; the
// other texts are copies.
int rc_parse_task_new_req(const char* data, u32 length, RC_TASK_NEW_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    int failure = SUCCESS;
    get_text_or_fail(&reader, out->url, sizeof(out->url), &out->url_length, DT_ERR_BAD_URL, &failure);
    out->ref_url = cloud_get_text(&reader);
    get_text_or_fail(&reader, out->file_name, sizeof(out->file_name), &out->file_name_length, DT_ERR_BAD_PATH,
                     &failure);
    get_text_or_fail(&reader, out->directory, sizeof(out->directory), &out->directory_length, DT_ERR_BAD_PATH,
                     &failure);
    out->request_no = cloud_get_u32(&reader);
    // A body that ends early outranks a text that is too long, so a length failure is reported
    // only when the whole body, request number included, was there.
    return reader.error != SUCCESS ? reader.error : failure;
}

// The index array may already be allocated when this returns an error, for instance when only the
// request number is missing, so the record has to be freed after a failure as well.
int rc_parse_bt_task_new_req(const char* data, u32 length, RC_BT_TASK_NEW_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    int failure = SUCCESS;
    get_text_or_fail(&reader, out->directory, sizeof(out->directory), &out->directory_length, DT_ERR_BAD_PATH,
                     &failure);
    // The second text is checked for length but not stored; it has to be read in any case to reach
    // the torrent behind it.
    if (cloud_get_text(&reader).length > RC_DIRECTORY_ROOM && failure == SUCCESS) failure = DT_ERR_BAD_PATH;
    out->torrent = cloud_get_text(&reader);
    // Each index takes 4 bytes, which bounds the count by the bytes left. A bad count leaves its
    // error in the reader, where the last line picks it up.
    const u32 count = cloud_get_count(&reader, 4);
    if (count > 0) {
        // Running out of memory ends the parse at once and takes precedence over a length failure
        // noted above. The index count is still 0 then.
        if (cloud_alloc_list(count, &out->indexes) != SUCCESS) return ERR_OUT_OF_MEMORY;
        out->index_count = count;
        for (u32 i = 0; i < count; ++i) out->indexes[i] = cloud_get_u32(&reader);
    }
    out->request_no = cloud_get_u32(&reader);
    return reader.error != SUCCESS ? reader.error : failure;
}

// Frees the index array alone: the torrent is a view into the packet body and belongs to whoever
// holds that. Pointer and count are reset together, so no count is left without its array.
void rc_free_bt_task_new_req(RC_BT_TASK_NEW_REQ* request) {
    mx_free_wrap(request->indexes);
    request->indexes = nullptr;
    request->index_count = 0;
}

// Start, pause and restore share one parser; the two delete flags do not exist in their bodies and
// stay 0.
int rc_parse_task_start_req(const char* data, u32 length, RC_TASK_OP_REQ* out) {
    return parse_task_ids_req(data, length, out);
}

int rc_parse_task_pause_req(const char* data, u32 length, RC_TASK_OP_REQ* out) {
    return parse_task_ids_req(data, length, out);
}

int rc_parse_task_restore_req(const char* data, u32 length, RC_TASK_OP_REQ* out) {
    return parse_task_ids_req(data, length, out);
}

int rc_parse_task_delete_req(const char* data, u32 length, RC_TASK_OP_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    const int ret = get_task_ids(&reader, out);
    // A failed allocation has to be returned here because the reader knows nothing of it. A short
    // body may go on: the later reads give 0, and the reader's error is returned at the end.
    if (ret == ERR_OUT_OF_MEMORY) return ret;
    out->request_no = cloud_get_u32(&reader);
    out->delete_files = cloud_get_u8(&reader);
    out->recycle = cloud_get_u8(&reader);
    return reader.error;
}

// Has to run after every parse that may have allocated, failed ones included. The record can then
// be parsed into again.
void rc_free_task_op_req(RC_TASK_OP_REQ* request) {
    mx_free_wrap(request->task_ids);
    request->task_ids = nullptr;
    request->count = 0;
}

// The body is 12 bytes, the request number and the id; open is not part of it and stays 0.
int rc_parse_open_green_channel_req(const char* data, u32 length, RC_CHANNEL_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->request_no = cloud_get_u32(&reader);
    out->task_id = cloud_get_u64(&reader);
    return reader.error;
}

int rc_parse_open_nimbo_channel_req(const char* data, u32 length, RC_CHANNEL_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->request_no = cloud_get_u32(&reader);
    out->task_id = cloud_get_u64(&reader);
    // The single byte behind the id, which brings this body to 13 bytes.
    out->open = cloud_get_u8(&reader);
    return reader.error;
}

int rc_parse_add_nimbo_resource_req(const char* data, u32 length, RC_ADD_RESOURCE_REQ* out) {
    return parse_add_resource_req(data, length, out);
}

int rc_parse_add_sendora_resource_req(const char* data, u32 length, RC_ADD_RESOURCE_REQ* out) {
    return parse_add_resource_req(data, length, out);
}

int rc_parse_box_space_req(const char* data, u32 length, RC_BOX_SPACE_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->request_no = cloud_get_u32(&reader);
    // Only the first six are read, so a larger count needs no bytes behind it.
    u32 count = cloud_get_u32(&reader);
    // Also keeps the loop inside paths and path_lengths. With a count of 9, six directories are
    // read and the last three stay unread in the body.
    if (count > RC_BOX_SPACE_PATHS_MAX) count = RC_BOX_SPACE_PATHS_MAX;
    for (u32 i = 0; i < count; ++i)
        cloud_get_text_in_room(&reader, out->paths[i], sizeof(out->paths[i]), &out->path_lengths[i]);
    // The count is set only when every directory was read. On an error it stays 0, although some
    // rooms may already be filled.
    if (reader.error == SUCCESS) out->count = count;
    return reader.error;
}

// A full body is 28 bytes. The order is not that of the keep-alive command: here the two limits
// come before the task number and the switches, so the two layouts cannot share code.
int rc_parse_setting_req(const char* data, u32 length, RC_SETTING_REQ* out) {
    CLOUD_READER reader = begin_parse(data, length, out);
    out->request_no = cloud_get_u32(&reader);
    out->download_limit = cloud_get_u32(&reader);
    out->upload_limit = cloud_get_u32(&reader);
    out->max_running_tasks = cloud_get_u8(&reader);
    out->auto_nimbo = cloud_get_u8(&reader);
    out->auto_high_speed_channel = cloud_get_u8(&reader);
    out->period_start = cloud_get_u32(&reader);
    out->period_end = cloud_get_u32(&reader);
    out->server_time = cloud_get_u32(&reader);
    out->auto_subtitle = cloud_get_u8(&reader);
    return SUCCESS;
}
