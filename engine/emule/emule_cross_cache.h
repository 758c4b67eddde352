// The cross cache of an eMule download ("<name>.qd.crs"): slot k, at byte k x 16388, holds the data
// unit that begins in part k and ends in part k + 1, as the magic 0x12345678 (4 bytes, little-endian)
// and the unit's bytes (fewer for the file's last unit). A good part leaves the units it shares with
// unverified neighbours here, and a neighbour fetched again takes the verified bytes back. Blocking
// file calls on the engine thread (a slot is one small read or write); engine thread only.
#pragma once

#include "platform/types.h"

enum { EMULE_CROSS_CACHE_MAGIC = 0x12345678 };

// Writes the slot: `record` holds the magic and `unit_bytes` bytes after it (what a cross record
// keeps). The file is made when missing. 0, or the open's or the write's error (-1 for a short one).
int emule_cross_cache_write(const char* path, u32 slot, const u8* record, u32 unit_bytes);
// Reads slot `slot` (4 + unit_bytes bytes) into out: 0 only when the read was whole and the magic is
// there (a slot never written reads as missing); else the open's or read's error, or -1.
int emule_cross_cache_read(const char* path, u32 slot, u8* out, u32 unit_bytes);
// Puts the magic into the first 4 bytes of a record.
void emule_cross_cache_put_magic(u8* record);
