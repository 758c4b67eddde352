// Base64 (encode and decode), base32 and base16 (decode) with the RFC 4648 alphabets: links,
// settings values and HTTP basic authentication use them. Hexadecimal text is written by the
// helpers of convert.h. Stateless; any thread.
#pragma once

#include "platform/types.h"

// 4 characters for every 3 bytes, '=' padding in the last group, no line breaks, terminated; out
// needs 4 x ((len + 2) / 3) + 1 bytes. A len of 0 or less writes an empty text. 0, or -1 when data
// or out is null.
int yb_base64_encode(const u8* data, int len, char* out);

// Decodes a terminated text of at most 2047 characters. A final '/' is dropped and missing '='
// are completed; characters outside the alphabet decode as 0 (not reported). out needs 3 bytes
// for every 4 characters (after completion) and is not terminated; *out_len (when given) gets the
// decoded count. 0, or -1 when text is null or longer than 2047 characters.
int yb_base64_decode(const char* text, u8* out, u32* out_len);

// Decodes exactly len base32 characters (A-Z either case, 2-7, no '=') into len x 5 / 8 bytes
// (leftover bits dropped). 0, or -1 when out_len is below that count (nothing written) or at the
// first character outside the alphabet (the bytes before it stay written).
int yb_decode_base32(const char* text, u32 len, u8* out, u32 out_len);

// Decodes len hex digits (either case), two per byte, the first the high half; a lone last digit
// gives one more byte with its low half 0. 0, or -1 when out_len is below (len + 1) / 2 (nothing
// written) or at the first non-hex character (the bytes before it stay written).
int yb_decode_base16(const char* text, u32 len, u8* out, u32 out_len);
