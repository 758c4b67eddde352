// The box's own BitTorrent identity and the byte escaping of tracker URLs: helpers of the peer wire
// protocol (handshakes) that the tracker announces share. Any thread; the peer id is made once per
// process on first use.
#pragma once

#include "platform/types.h"

enum {
    BT_PEER_ID_SIZE = 20,
};
// Every peer id of this engine starts with these eight characters.
#define BT_PEER_ID_PREFIX "-UT3000-"

// Copies the engine's 20-byte BitTorrent peer id into buffer: BT_PEER_ID_PREFIX followed by 12
// bytes of a SHA-1 digest over the prefix, the time of the first call and a random number (drawn
// from the kernel, so no other user of the C library's generator sees it reseeded). Every call of
// the process gives the same bytes. 0; -1 for a null buffer or a length under 20.
int bt_get_local_peerid(u8* buffer, u32 length);

// Percent-escapes count bytes for a URL query: letters A-Z, a-z and digits stay as they are, every
// other byte becomes "%" and two upper-case hexadecimal digits. *room holds the output's size on
// entry and the number of characters written on return; no terminator is written.
// ERR_BUFFER_TOO_SMALL (1424) when the output does not fit (*room unchanged, output partly
// written); ERR_INVALID_ARGUMENT for a null argument (bytes may be null when count is 0).
int bt_escape_string(const u8* bytes, u32 count, char* output, u32* room);
