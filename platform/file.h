// The engine's file-system layer: descriptor I/O with 64-bit sizes and offsets. The calls are
// synchronous and may block; engine modules reach files through the file-system reactor, the
// manager thread and start-up code call them directly. Each call consults its embedder slot first.
#pragma once

#include "platform/types.h"

// One read, repeated while interrupted; errno on failure; *out_read is 0 at the end of the file.
int yb_read(int fd, void* buf, u32 size, u32* out_read);
// One write, repeated while interrupted; errno on failure; *out_written may be less than len.
int yb_write(int fd, const void* data, u32 len, u32* out_written);
