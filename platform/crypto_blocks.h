// The compression of whole 64-byte blocks for the platform's SHA-1 and MD5, done by libcrypto,
// which picks the CPU's hash instructions where it has them (x86 SHA extensions, ARMv8 crypto
// extensions, NEON). The digest modules keep their own contexts, buffering and padding: these
// calls only move the chaining words over the blocks. Internal to sha1.cpp and md5.cpp; any
// thread, nothing is allocated or kept.
#pragma once

#include <stddef.h>

#include "platform/types.h"

// Compresses `blocks` consecutive 64-byte blocks at data into the five SHA-1 chaining words.
void crypto_sha1_blocks(u32 state[5], const u8* data, size_t blocks);
// Compresses `blocks` consecutive 64-byte blocks at data into the four MD5 chaining words.
void crypto_md5_blocks(u32 state[4], const u8* data, size_t blocks);
