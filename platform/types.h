// Fixed-width names used across the engine. Fields the protocols and files size are declared
// with these; pointer-sized words use uintptr_t, never a fixed width.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
