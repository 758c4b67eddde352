// Outside bytes as the remote-control server or the portal sends them: the stream cut into packets
// by the validator, deciphered and parsed by command; and, since a fuzzer cannot steer bytes
// through the cipher, the same parsers on plain bodies (first byte the command). The validator
// must never answer 0 nor more than 1 MiB, a decoded packet must be no longer than its wire form,
// and every parser must keep its texts inside its rooms and its lists inside the body.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "manager/cloud/rc_cmd.h"
#include "manager/cloud/rc_packet.h"
#include "manager/core/mx_connection.h"

namespace {

// Traps at once rather than returning a result, so the fuzzer keeps the input that broke the rule.
void check(bool holds) {
    if (!holds) __builtin_trap();
}

// A text is a pointer and length into the body, not a copy. Its end may touch the body's end: in a
// 10-byte body, 4 bytes at offset 6 pass and 5 trap. An empty text is let through whatever its
// pointer holds.
void check_text(const CLOUD_TEXT& text, const char* body, u32 length) {
    if (text.length == 0) return;
    check(text.data >= body && text.data + text.length <= body + length);
}

// N comes from the array itself, so the field must be passed as an array, not a pointer. For a
// room of 16, both the string and the kept length may reach 15, which leaves a place for the
// terminator.
template <size_t N>
void check_room(const char (&room)[N], u32 kept) {
    check(strlen(room) <= N - 1 && kept <= N - 1);
}

// Where a parser's result is not tested, it may refuse the body, yet the checks after it still
// run. Such a parser must therefore leave its texts, counts and lists in a valid state on refusal
// too.
void parse(u32 command, const char* body, u32 length) {
    switch (command) {
    case RC_CMD_BOX_QUERY_SERVER_ADDR_RESP: {
        RC_QUERY_SERVER_ADDR_RESP r;
        rc_parse_query_server_addr_resp(body, length, &r);
        // No kept length is tested here; the 0 leaves only the terminator check.
        check_room(r.server_address, 0);
        break;
    }
    case RC_CMD_REMOTE_CTRL_RESP: {
        RC_REMOTE_CTRL_RESP r;
        check(rc_parse_remote_ctrl_resp(body, length, &r) == 0);
        check_room(r.active_key, r.active_key_length);
        check_room(r.user_name, r.user_name_length);
        break;
    }
    case RC_CMD_BOX_BIND_USER_RESP: {
        RC_BOX_BIND_USER_RESP r;
        check(rc_parse_box_bind_user_resp(body, length, &r) == 0);
        break;
    }
    case RC_CMD_BOX_BIND_SUCCESS_NOTICE: {
        RC_BOX_BIND_SUCCESS_NOTICE r;
        check(rc_parse_box_bind_success_notice(body, length, &r) == 0);
        check_room(r.user_name, r.user_name_length);
        break;
    }
    case RC_CMD_BOX_UNBIND_RESP: {
        RC_BOX_UNBIND_RESP r;
        check(rc_parse_box_unbind_resp(body, length, &r) == 0);
        check_room(r.active_key, r.active_key_length);
        break;
    }
    case RC_CMD_PATH_INFO_RESP: {
        RC_PATH_INFO_RESP r;
        rc_parse_path_info_resp(body, length, &r);
        break;
    }
    case RC_CMD_TASK_LIST_RESP:
    case RC_CMD_TASK_PROCESS_RESP: {
        RC_REPORT_RESP r;
        rc_parse_task_list_resp(body, length, &r);
        rc_parse_task_process_resp(body, length, &r);
        break;
    }
    case RC_CMD_TASK_LIST_WAKE_UP: {
        RC_TASK_LIST_WAKE_UP r;
        rc_parse_task_list_wake_up(body, length, &r);
        check_text(r.jump_key, body, length);
        break;
    }
    case RC_CMD_TASK_NEW_REQ: {
        RC_TASK_NEW_REQ* r = new RC_TASK_NEW_REQ;
        rc_parse_task_new_req(body, length, r);
        check_room(r->url, r->url_length);
        check_room(r->file_name, r->file_name_length);
        check_room(r->directory, r->directory_length);
        check_text(r->ref_url, body, length);
        delete r;
        break;
    }
    case RC_CMD_BT_TASK_NEW_REQ: {
        RC_BT_TASK_NEW_REQ* r = new RC_BT_TASK_NEW_REQ;
        rc_parse_bt_task_new_req(body, length, r);
        check_room(r->directory, r->directory_length);
        check_text(r->torrent, body, length);
        // Each index must be backed by 4 bytes of body. The product is taken in 64 bits, since a
        // count of 0x40000000 would wrap to 0 in 32 bits and pass.
        check(static_cast<u64>(r->index_count) * 4 <= length);
        // Releases what the parser attached to the struct, so it has to run before the struct
        // itself is deleted.
        rc_free_bt_task_new_req(r);
        delete r;
        break;
    }
    case RC_CMD_TASK_START_REQ:
    case RC_CMD_TASK_PAUSE_REQ:
    case RC_CMD_TASK_RESTORE_REQ:
    case RC_CMD_TASK_DELETE_REQ: {
        RC_TASK_OP_REQ r;
        // Start, pause and restore share one parser; only delete has its own.
        if (command == RC_CMD_TASK_DELETE_REQ)
            rc_parse_task_delete_req(body, length, &r);
        else
            rc_parse_task_start_req(body, length, &r);
        // Eight body bytes per id: a 20-byte body can justify at most 2.
        check(static_cast<u64>(r.count) * 8 <= length);
        for (u32 i = 0; i < r.count; ++i) (void)r.task_ids[i];
        rc_free_task_op_req(&r);
        break;
    }
    case RC_CMD_OPEN_GREEN_CHANNEL_REQ:
    case RC_CMD_OPEN_NIMBO_CHANNEL_REQ: {
        RC_CHANNEL_REQ r;
        rc_parse_open_green_channel_req(body, length, &r);
        rc_parse_open_nimbo_channel_req(body, length, &r);
        break;
    }
    case RC_CMD_ADD_NIMBO_RESOURCE_REQ:
    case RC_CMD_ADD_SENDORA_RESOURCE_REQ: {
        RC_ADD_RESOURCE_REQ r;
        rc_parse_add_nimbo_resource_req(body, length, &r);
        check_text(r.url, body, length);
        check_text(r.ref_url, body, length);
        check_text(r.cookie, body, length);
        break;
    }
    case RC_CMD_BOX_SPACE_REQ: {
        RC_BOX_SPACE_REQ* r = new RC_BOX_SPACE_REQ;
        rc_parse_box_space_req(body, length, r);
        // Must come before the loop, which uses the count to index the fixed arrays.
        check(r->count <= RC_BOX_SPACE_PATHS_MAX);
        for (u32 i = 0; i < r->count; ++i) check_room(r->paths[i], r->path_lengths[i]);
        delete r;
        break;
    }
    case RC_CMD_SETTING_REQ: {
        RC_SETTING_REQ r;
        check(rc_parse_setting_req(body, length, &r) == 0);
        break;
    }
    default:
        break;
    }
}

// The stream as the connection toolkit cuts it.
void frame_and_decode(const uint8_t* data, size_t size) {
    std::vector<char> stream(data, data + size);
    size_t at = 0;
    while (at < stream.size()) {
        const u32 available = static_cast<u32>(stream.size() - at);
        const int length = rc_msg_validator(stream.data() + at, available);
        // A length of 0 would leave the position unchanged and loop forever.
        check(length != 0);
        // Negative means the stream is refused; more than is available, say 45 with 30 left, means
        // the message is incomplete. Neither leaves anything to decode.
        if (length < 0 || static_cast<u32>(length) > available) return;
        check(length <= 1024 * 1024);
        if (memcmp(stream.data() + at, "HTTP", 4) == 0 && available >= 12) return;  // the portal's framing
        std::vector<char> message(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at) + length);
        char* plain = nullptr;
        const int total = rc_msg_decode(message.data(), static_cast<u32>(length), &plain);
        if (total >= 0) {
            check(total >= 12 && total <= length && plain != nullptr);
            std::vector<char> packet(plain, plain + total);  // exactly its bytes, so overreads show
            // The buffer belongs to the caller after a successful decode; it can go now because
            // the packet holds its own copy.
            mx_free_wrap(plain);
            // Passed by address so that the head reader can move them on; what remains is the body
            // handed to the parser.
            char* position = packet.data();
            i32 remaining = total;
            CLOUD_CMD_HEADER header;
            if (rc_parse_cmd_head(&position, &remaining, &header) == 0)
                parse(header.command, position, static_cast<u32>(remaining));
        } else {
            // A failed decode must hand out no buffer, as nothing here would free it.
            check(plain == nullptr);
        }
        // Advances by the wire length even when decoding failed, so later messages still get their
        // turn.
        at += static_cast<size_t>(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    frame_and_decode(data, size);
    if (size >= 1) {
        std::vector<char> body(data + 1, data + size);
        // One byte picks the command, so only codes up to 255 are reached this way. A one-byte
        // input gives an empty body, whose pointer may be null.
        parse(data[0], body.data(), static_cast<u32>(body.size()));
    }
    return 0;
}
