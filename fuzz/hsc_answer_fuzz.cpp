// Outside bytes as the high-speed channel's servers answer: an HTTP response measured by the
// packet's length word, then the resource-query and batch-commit readers on the packet (deciphered,
// or plain when not 12 + 16k bytes). The validator never answers 0 nor more than 1 MiB, files and
// peers never claim more than was allocated, peer ids stay in their room and the spare count fits.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "manager/cloud/hsc_protocol.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

void read_packet(const std::vector<char>& packet) {
    std::vector<char> query(packet);
    HSC_QUERY_RESP answer;
    hsc_read_query_response(query.data(), static_cast<u32>(query.size()), &answer);
    check(answer.spare_bytes <= query.size());
    for (u32 i = 0; i < answer.file_count; ++i)
        for (u32 j = 0; j < answer.files[i].peer_count; ++j)
            check(strlen(answer.files[i].peers[j].peer_id) <= HSC_PEER_ID_ROOM);
    hsc_resp_destroy_res(&answer);

    std::vector<char> commit(packet);
    HSC_BATCH_COMMIT_RESP result;
    if (hsc_parser_batch_commit_response(commit.data(), static_cast<u32>(commit.size()), &result) == 0 &&
        result.message.length > 0)
        check(result.message.data >= commit.data() && result.message.data + result.message.length <= commit.data() + commit.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    const int total = hsc_query_recv_validator(bytes.data(), static_cast<u32>(size));
    check(total != 0 && total == hsc_commit_recv_validator(bytes.data(), static_cast<u32>(size)));
    if (total > 0 && static_cast<size_t>(total) <= size) {
        check(total <= 1024 * 1024);
        const i32 body = cloud_http_body_offset(bytes.data(), static_cast<u32>(total));
        if (body >= 0) read_packet(std::vector<char>(bytes.begin() + body, bytes.begin() + total));
    }
    read_packet(bytes);  // the packet alone: reaches the readers without the cipher in the way
    return 0;
}
