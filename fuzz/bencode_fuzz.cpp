// libFuzzer target: outside bytes through the bencode memory parser, as the DHT port and peers hand
// them over. Every value that parses is written in canonical form, which must parse again and
// write back to the same bytes; nothing may be read past the data or left allocated.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/bencode.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() {
    return kx_os_init("./log.conf") == 0 && init_bc_slabs() == 0;
}

std::string canonical(BENCODE_OBJECT* value, u32 room) {
    std::string out(room, '\0');
    u32 written = 0;
    require(value->ops.to_str(value, &out[0], room, &written) == 0);
    out.resize(written);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size > 65536) return 0;
    // The data exactly fills a heap block (a parser needs 16 bytes), so ASan sees any read past it.
    std::vector<u8> buffer(data, data + size);
    if (buffer.size() < BC_MIN_PARSER_BUFFER) buffer.resize(BC_MIN_PARSER_BUFFER, 'e');
    BENCODE_PARSER* parser = nullptr;
    require(bc_parser_create(buffer.data(), static_cast<u32>(buffer.size()), static_cast<u32>(size), &parser) == 0);
    u32 before = 0;
    for (;;) {
        BENCODE_OBJECT* value = nullptr;
        if (bc_parser_str(parser, &value) != 0) {
            require(value == nullptr);
            break;
        }
        u32 used = 0;
        bc_parser_get_used_str_len(parser, &used);
        require(used > before && used <= size);
        // "ie" becomes "i0e": the canonical form is at most half again as long as its input.
        const u32 room = 2 * (used - before) + 16;
        before = used;
        const std::string once = canonical(value, room);
        value->ops.uninit(value);

        std::vector<u8> again(once.begin(), once.end());
        again.resize(once.size() + BC_MIN_PARSER_BUFFER, 'e');
        BENCODE_PARSER* second = nullptr;
        require(bc_parser_create(again.data(), static_cast<u32>(again.size()), static_cast<u32>(once.size()), &second) == 0);
        BENCODE_OBJECT* reparsed = nullptr;
        require(bc_parser_str(second, &reparsed) == 0);
        u32 reused = 0;
        bc_parser_get_used_str_len(second, &reused);
        require(reused == once.size());
        require(canonical(reparsed, room) == once);
        reparsed->ops.uninit(reparsed);
        bc_parser_destory(second);
    }
    bc_parser_destory(parser);
    return 0;
}
