// libFuzzer target: outside bytes as a deciphered answer of the eMule hub's info query. An answer
// that reads must be sound: mapped only with result and found both set, every pointer inside the
// packet with the bytes it stands for, and a part-hash field's length within the packet.

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "engine/emule/emule_hub_query.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool inside(const std::vector<uint8_t>& packet, const uint8_t* at, uint64_t length) {
    return at >= packet.data() && at + length <= packet.data() + packet.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input: a read past it is caught by the sanitizer.
    std::vector<uint8_t> packet(data, data + size);
    EMULE_HUB_INFO_ANSWER answer;
    const int ret = emule_read_query_emule_info_answer(packet.data(), static_cast<u32>(packet.size()), &answer);
    if (ret != 0) {
        require(ret == -1);
        return 0;
    }
    if (!answer.mapped) return 0;
    require(answer.result != 0 && answer.found != 0);
    require(inside(packet, answer.aich_root, EMULE_HUB_ID_SIZE));
    require(inside(packet, answer.cid, EMULE_HUB_ID_SIZE));
    require(inside(packet, answer.gcid, EMULE_HUB_ID_SIZE));
    require((answer.part_hashes == nullptr) == (answer.part_hash_length == 0));
    if (answer.part_hashes != nullptr) require(inside(packet, answer.part_hashes, answer.part_hash_length));
    return 0;
}
