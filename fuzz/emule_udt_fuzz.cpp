// libFuzzer target: outside bytes as one datagram to the eMule UDP port whose first byte marks the
// reliable UDP, read by the packet reader. A datagram it takes must be exactly as long as its
// length field says and keep a DATA payload inside itself and within one segment; one it refuses
// leaves every field cleared.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/emule/emule_udt_packet.h"
#include "platform/errors.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A copy of the exact size, so that a read past the datagram shows.
    std::vector<u8> datagram(data, data + size);
    EMULE_UDT_PACKET packet;
    const int ret = emule_udt_parse(datagram.empty() ? nullptr : datagram.data(), static_cast<u32>(size), &packet);
    if (ret != SUCCESS) {
        static const EMULE_UDT_PACKET cleared = {};
        require(memcmp(&packet, &cleared, sizeof packet) == 0);
        return 0;
    }
    require(size >= EMULE_UDT_HEADER_SIZE && datagram[0] == EMULE_UDT_PROTOCOL);
    require(packet.opcode == datagram[5]);
    if (packet.opcode == EMULE_UDT_DATA) {
        require(packet.payload == datagram.data() + EMULE_UDT_DATA_HEAD_SIZE);
        require(packet.payload_length <= EMULE_UDT_SEGMENT_SIZE);
        require(EMULE_UDT_DATA_HEAD_SIZE + packet.payload_length == size);
        // Touch every payload byte: ASan reports one outside the copy.
        u32 sum = 0;
        for (u32 i = 0; i < packet.payload_length; ++i) sum += packet.payload[i];
        require(sum <= 255u * EMULE_UDT_SEGMENT_SIZE);
    } else {
        require(packet.payload == nullptr && packet.payload_length == 0);
    }
    return 0;
}
