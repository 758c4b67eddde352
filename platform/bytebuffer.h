// Byte-buffer cursors: every binary protocol and file format is built and parsed field by field
// through a caller-owned cursor (a position and the count of bytes left after it). Each call checks
// the room, moves one value in little-endian ("lt") or big-endian ("bg") order and advances. A
// builder takes size minus remaining as its length; a parser stops at the first 1424.
// Reentrant; bytebuffer_init runs once at engine start, the rest on any thread.
#pragma once

#include "platform/types.h"

// Every call returns 0, or 1424 (ERR_BUFFER_TOO_SMALL) when fewer bytes remain than the value
// needs, or when remaining is negative; then neither the buffer nor the cursor changes.

// Re-tests the host byte order (the cursors start with the right value already). Returns 0.
int bytebuffer_init(void);

int yb_get_int8(char** position, i32* remaining, char* out);
int yb_set_int8(char** position, i32* remaining, char value);

// n bytes out; n of 0 moves nothing and returns 0. The count is compared unsigned, so a length of
// 2^31 or more taken from a packet is refused, never copied.
int yb_get_bytes(char** position, i32* remaining, void* out, u32 n);
// n bytes in; n of 0 returns 1624 (ERR_INVALID_ARGUMENT) and writes nothing.
int yb_set_bytes(char** position, i32* remaining, const void* data, u32 n);

// The same functions serve signed and unsigned fields; the caller casts.
int yb_set_int16_to_lt(char** position, i32* remaining, i16 value);
int yb_set_int32_to_lt(char** position, i32* remaining, i32 value);
int yb_set_int64_to_lt(char** position, i32* remaining, i64 value);
int yb_set_int16_to_bg(char** position, i32* remaining, i16 value);
int yb_set_int32_to_bg(char** position, i32* remaining, i32 value);
int yb_set_int64_to_bg(char** position, i32* remaining, i64 value);

int yb_get_int16_from_lt(char** position, i32* remaining, i16* out);
int yb_get_int32_from_lt(char** position, i32* remaining, i32* out);
int yb_get_int64_from_lt(char** position, i32* remaining, i64* out);
int yb_get_int16_from_bg(char** position, i32* remaining, i16* out);
int yb_get_int32_from_bg(char** position, i32* remaining, i32* out);
int yb_get_int64_from_bg(char** position, i32* remaining, i64* out);
