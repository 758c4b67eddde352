// Byte-buffer cursors. Values are copied byte by byte in host order and reversed when the host
// order differs from the wanted one, so the wire bytes never depend on the host.

#include "platform/bytebuffer.h"

#include <string.h>

#include <atomic>

#include "platform/errors.h"

namespace {

// Reads and writes integers and raw bytes through a cursor made of a position and a count of bytes
// left. The typed calls only choose a width and byte order; two templates check the room, copy,
// and then move both halves of the cursor together. A call that fails leaves the cursor where it
// was. Integer copies consult one shared flag for the host's order, which the init call sets by
// probing.
bool host_is_little_endian();

// Written once at engine start, read by every thread that builds or parses packets. It starts with
// the order the compiler targets, which is what bytebuffer_init finds.
std::atomic<bool> g_host_little_endian{__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__};

// The sign is tested first because a count of -1 cast to u32 would look like 4294967295 bytes of
// room.
bool has_room(const i32* remaining, u32 n) {
    return *remaining >= 0 && static_cast<u32>(*remaining) >= n;
}

// Call only after has_room has passed: n is then at most *remaining, so the cast fits and the
// count cannot go negative.
void advance(char** position, i32* remaining, u32 n) {
    *position += n;
    *remaining -= static_cast<i32>(n);
}

// Copies `size` bytes, reversed when the host order is not the wanted one.
void copy_ordered(void* dst, const void* src, u32 size, bool want_little_endian);

// The type of value fixes how many bytes are written, so the wrappers' parameter types define the
// wire width.
template <typename T>
int put_value(char** position, i32* remaining, T value, bool little_endian) {
    if (!has_room(remaining, sizeof(T))) return ERR_BUFFER_TOO_SMALL;
    copy_ordered(*position, &value, sizeof(T), little_endian);
    advance(position, remaining, sizeof(T));
    return SUCCESS;
}

template <typename T>
int take_value(char** position, i32* remaining, T* out, bool little_endian) {
    if (!has_room(remaining, sizeof(T))) return ERR_BUFFER_TOO_SMALL;
    copy_ordered(out, *position, sizeof(T), little_endian);
    advance(position, remaining, sizeof(T));
    return SUCCESS;
}

constexpr bool kLittle = true;
constexpr bool kBig = false;

}  // namespace

int bytebuffer_init(void) {
    // Relaxed order is enough because the flag publishes no other data.
    g_host_little_endian.store(host_is_little_endian(), std::memory_order_relaxed);
    return SUCCESS;
}

int yb_get_int8(char** position, i32* remaining, char* out) {
    return take_value(position, remaining, out, kLittle);
}

int yb_set_int8(char** position, i32* remaining, char value) {
    return put_value(position, remaining, value, kLittle);
}

int yb_get_bytes(char** position, i32* remaining, void* out, u32 n) {
    if (*remaining < 0) return ERR_BUFFER_TOO_SMALL;
    // A zero-length read succeeds without touching out, but a negative count has already been
    // refused.
    if (n == 0) return SUCCESS;
    if (!has_room(remaining, n)) return ERR_BUFFER_TOO_SMALL;
    memcpy(out, *position, n);
    advance(position, remaining, n);
    return SUCCESS;
}

int yb_set_bytes(char** position, i32* remaining, const void* data, u32 n) {
    // Unlike the read, an empty write is an error, so callers with optional data must skip the
    // call.
    if (n == 0) return ERR_INVALID_ARGUMENT;
    if (!has_room(remaining, n)) return ERR_BUFFER_TOO_SMALL;
    memcpy(*position, data, n);
    advance(position, remaining, n);
    return SUCCESS;
}

// 0x1234 goes out as 34 12 here and as 12 34 through the _to_bg call.
int yb_set_int16_to_lt(char** position, i32* remaining, i16 value) {
    return put_value(position, remaining, value, kLittle);
}
int yb_set_int32_to_lt(char** position, i32* remaining, i32 value) {
    return put_value(position, remaining, value, kLittle);
}
int yb_set_int64_to_lt(char** position, i32* remaining, i64 value) {
    return put_value(position, remaining, value, kLittle);
}
int yb_set_int16_to_bg(char** position, i32* remaining, i16 value) {
    return put_value(position, remaining, value, kBig);
}
int yb_set_int32_to_bg(char** position, i32* remaining, i32 value) {
    return put_value(position, remaining, value, kBig);
}
int yb_set_int64_to_bg(char** position, i32* remaining, i64 value) {
    return put_value(position, remaining, value, kBig);
}

int yb_get_int16_from_lt(char** position, i32* remaining, i16* out) {
    return take_value(position, remaining, out, kLittle);
}
int yb_get_int32_from_lt(char** position, i32* remaining, i32* out) {
    return take_value(position, remaining, out, kLittle);
}
int yb_get_int64_from_lt(char** position, i32* remaining, i64* out) {
    return take_value(position, remaining, out, kLittle);
}
int yb_get_int16_from_bg(char** position, i32* remaining, i16* out) {
    return take_value(position, remaining, out, kBig);
}
int yb_get_int32_from_bg(char** position, i32* remaining, i32* out) {
    return take_value(position, remaining, out, kBig);
}
int yb_get_int64_from_bg(char** position, i32* remaining, i64* out) {
    return take_value(position, remaining, out, kBig);
}

namespace {

// The lowest-addressed byte of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian one.
bool host_is_little_endian() {
    const u16 probe = 1;
    u8 first = 0;
    memcpy(&first, &probe, 1);
    return first == 1;
}

void copy_ordered(void* dst, const void* src, u32 size, bool want_little_endian) {
    if (want_little_endian == g_host_little_endian.load(std::memory_order_relaxed)) {
        memcpy(dst, src, size);
        return;
    }
    const u8* from = static_cast<const u8*>(src);
    u8* to = static_cast<u8*>(dst);
    // Reversal undoes itself, so one loop serves reading and writing. On a little-endian host
    // 0x01020304 lies as 04 03 02 01 and leaves as 01 02 03 04. The two ranges must not overlap.
    for (u32 i = 0; i < size; ++i) to[i] = from[size - 1 - i];
}

}  // namespace
