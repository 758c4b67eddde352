// Outside bytes as the offline-download server answers: an HTTP response measured by the packet's
// length word, the packet deciphered (or taken as plain) and read by its command; and the readers
// on plain bytes (first byte picks the answer). The validator never answers 0 nor more than 1 MiB,
// lists never claim more entries than were allocated and read, texts stay inside the packet and
// peer texts inside their rooms.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "manager/cloud/nimbo_protocol.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

struct Bounds {
    const char* begin;
    const char* end;
    void text(const CLOUD_TEXT& t) const {
        if (t.length > 0) check(t.data >= begin && t.data + t.length <= end);
    }
};

void check_infos(const NIMBO_CMD_QUERY_RESP& answer, const Bounds& bounds) {
    for (u32 i = 0; i < answer.info_count; ++i) {
        const NIMBO_TASK_INFO& info = answer.infos[i];
        bounds.text(info.url);
        bounds.text(info.ref_url);
        bounds.text(info.cookie);
        bounds.text(info.gcid);
        for (u32 j = 0; j < info.peer_count; ++j) {
            check(strlen(info.peers[j].peer_id) <= NIMBO_PEER_ID_ROOM);
            check(strlen(info.peers[j].address) <= NIMBO_ADDRESS_ROOM);
        }
    }
}

void read_body(u32 command, char* position, i32 remaining) {
    const Bounds bounds{position, position + remaining};
    switch (command) {
    case NIMBO_CODE_COMMIT_NEW_RESP: {
        NIMBO_CMD_COMMIT_NEW_RESP answer;
        nimbo_extract_cmd_commit_new_resp(&position, &remaining, &answer);
        bounds.text(answer.message);
        for (u32 i = 0; i < answer.task_count; ++i) (void)answer.tasks[i].server_task_id;
        nimbo_free_cmd_commit_new_resp(&answer);
        break;
    }
    case NIMBO_CODE_COMMIT_BT_RESP: {
        NIMBO_CMD_COMMIT_BT_RESP answer;
        nimbo_extract_cmd_commit_bt_resp(&position, &remaining, &answer);
        bounds.text(answer.message);
        break;
    }
    case NIMBO_CODE_QUERY_RESP:
    case NIMBO_CODE_QUERY_BT_SUB_RESP: {
        NIMBO_CMD_QUERY_RESP answer;
        if (command == NIMBO_CODE_QUERY_RESP)
            nimbo_extract_cmd_query_resp(&position, &remaining, &answer);
        else
            nimbo_extract_cmd_query_bt_sub_resp(&position, &remaining, &answer);
        check_infos(answer, bounds);
        nimbo_free_cmd_query_resp(&answer);
        break;
    }
    case NIMBO_CODE_QUERY_BT_MAIN_RESP: {
        NIMBO_CMD_QUERY_BT_MAIN_RESP answer;
        nimbo_extract_cmd_query_bt_main_resp(&position, &remaining, &answer);
        for (u32 i = 0; i < answer.entry_count; ++i) (void)answer.entries[i].status_value;
        nimbo_free_cmd_query_bt_main_resp(&answer);
        break;
    }
    default:
        break;
    }
    check(position >= bounds.begin && position <= bounds.end && remaining >= 0);
}

// The packet (head and body) as the client takes it from behind the HTTP head.
void read_packet(std::vector<char> packet) {
    u32 length = static_cast<u32>(packet.size());
    if (nimbo_aes_decrypt(packet.data(), &length) != 0) return;
    check(length <= packet.size());
    packet.resize(length);  // the deciphered bytes alone, so a read past them shows
    char* position = packet.data();
    i32 remaining = static_cast<i32>(length);
    CLOUD_CMD_HEADER header;
    if (nimbo_extract_cmd_header(&position, &remaining, &header) != 0) return;
    read_body(header.command, position, remaining);
}

void receive(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    const int total = nimbo_dev_recv_validator(bytes.data(), static_cast<u32>(size));
    check(total != 0);
    if (total < 0 || static_cast<size_t>(total) > size) return;
    check(total <= 1024 * 1024);
    const i32 body = cloud_http_body_offset(bytes.data(), static_cast<u32>(total));
    if (body < 0) return;
    read_packet(std::vector<char>(bytes.begin() + body, bytes.begin() + total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    receive(data, size);
    if (size >= 1) {
        static const u32 kCommands[] = {NIMBO_CODE_COMMIT_NEW_RESP, NIMBO_CODE_COMMIT_BT_RESP, NIMBO_CODE_QUERY_RESP,
                                        NIMBO_CODE_QUERY_BT_MAIN_RESP, NIMBO_CODE_QUERY_BT_SUB_RESP};
        std::vector<char> body(data + 1, data + size);
        read_body(kCommands[data[0] % 5], body.data(), static_cast<i32>(body.size()));
    }
    return 0;
}
