// BitTorrent peer id and URL escaping.

#include "platform/bt_peer_id.h"

#include <string.h>

#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/random.h"
#include "platform/sha1.h"

namespace {

// Makes one 20-byte peer id per process and percent-escapes bytes for URLs. The first valid
// request runs the maker and keeps its result in a static; later requests copy the same bytes.
// Wrapping the array in a struct lets the maker return it by value to initialise that static.
// Escaping keeps no state between calls.
struct PeerId {
    u8 bytes[BT_PEER_ID_SIZE];
};

PeerId make_peer_id();

bool is_unreserved(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

int bt_get_local_peerid(u8* buffer, u32 length) {
    if (buffer == nullptr || length < BT_PEER_ID_SIZE) return -1;
    // C++ runs this initialiser once even when several threads arrive together; the others wait
    // for it to finish.
    static const PeerId id = make_peer_id();
    memcpy(buffer, id.bytes, BT_PEER_ID_SIZE);
    return SUCCESS;
}

int bt_escape_string(const u8* bytes, u32 count, char* output, u32* room) {
    if (output == nullptr || room == nullptr || (bytes == nullptr && count > 0)) return ERR_INVALID_ARGUMENT;
    static const char kHex[] = "0123456789ABCDEF";
    u32 written = 0;
    for (u32 i = 0; i < count; ++i) {
        const u8 c = bytes[i];
        const u32 need = is_unreserved(c) ? 1 : 3;
        // written never passes *room, so the subtraction cannot wrap. A space needs 3 characters,
        // "%20", and is refused whole when only 2 are left.
        if (*room - written < need) return ERR_BUFFER_TOO_SMALL;
        if (need == 1) {
            output[written++] = static_cast<char>(c);
            continue;
        }
        output[written++] = '%';
        output[written++] = kHex[c >> 4];
        output[written++] = kHex[c & 0x0F];
    }
    *room = written;
    return SUCCESS;
}

namespace {

PeerId make_peer_id() {
    u32 now = 0;
    yb_time(&now);
    u32 random = 0;
    if (yb_random_bytes(&random, sizeof random) != SUCCESS) random = static_cast<u32>(yb_rand());
    // The text is cut to 19 characters and hashed with its terminator and the zero bytes after it.
    char text[BT_PEER_ID_SIZE] = {};
    yb_snprintf(text, sizeof text, "%s%u%d", BT_PEER_ID_PREFIX, now, static_cast<int>(random));
    PeerId id;
    sha1_digest(reinterpret_cast<const u8*>(text), sizeof text, id.bytes);
    memcpy(id.bytes, BT_PEER_ID_PREFIX, sizeof(BT_PEER_ID_PREFIX) - 1);
    return id;
}

}  // namespace
