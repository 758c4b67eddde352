// Outside bytes as a probed host's answer to the LAN device search: the cookie text it yields is
// terminated, at most 255 bytes, starts with "Cookie:" and holds no line end; without one the
// text is empty.

#include <stdint.h>
#include <string.h>

#include "engine/vod/lan_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > LAN_SEARCH_BUFFER_SIZE) return 0;
    char cookie[LAN_SEARCH_COOKIE_SIZE];
    memset(cookie, 0x7F, sizeof cookie);
    const int found = lan_search_read_answer(reinterpret_cast<const char*>(data), static_cast<u32>(size), cookie);
    const void* end = memchr(cookie, '\0', sizeof cookie);
    if (end == nullptr) __builtin_trap();
    const size_t length = static_cast<size_t>(static_cast<const char*>(end) - cookie);
    if (found == 0 && length != 0) __builtin_trap();
    if (found == 1 && (length < 7 || memcmp(cookie, "Cookie:", 7) != 0)) __builtin_trap();
    if (found != 0 && found != 1) __builtin_trap();
    return 0;
}
