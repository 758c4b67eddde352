// libFuzzer target: outside bytes as a deciphered answer 162 of the eMule tracker hub. A summary
// that reads must keep its records inside the packet, 47 bytes each; a bad hash length is 8193.

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "engine/hub/emule_tracker_command.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet(data, data + size);
    EMULE_TRACKER_SUMMARY summary;
    const int ret = emule_extract_query_emule_tracker_resp_cmd(packet.data(), static_cast<u32>(packet.size()), &summary);
    if (ret != 0) {
        require(ret == -1 || ret == EMULE_TRACKER_ERR_BAD_HASH);
        return 0;
    }
    require(static_cast<uint64_t>(summary.peer_count) * EMULE_TRACKER_RECORD_SIZE == summary.records_size);
    if (summary.records_size != 0) {
        require(summary.records >= packet.data());
        require(summary.records + summary.records_size <= packet.data() + packet.size());
    }
    // Each record read as the hub layer reads it stays inside its 47 bytes.
    for (u32 i = 0; i < summary.peer_count; ++i) {
        const uint8_t* record = summary.records + static_cast<size_t>(i) * EMULE_TRACKER_RECORD_SIZE;
        (void)emule_tracker_peer_capability_2_local_peer_capability(record[EMULE_TRACKER_RECORD_SIZE - 1]);
    }
    return 0;
}
