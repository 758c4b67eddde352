// The engine's string toolkit: byte and string primitives with the engine's own conventions
// (search offsets, a copy that does not force a terminator, a null-tolerant length), searches that
// ignore case through a fixed folding table, trimming, replacement, splitting and a UTF-8-safe
// prefix length. Nothing keeps state; every function may be called from any thread.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

// Primitives.
// Length; 0 for null.
u32 yb_strlen(const char* s);
// Copies characters until it has copied the terminator or n characters; neither pads nor forces a
// terminator (when src has n or more characters dst gets exactly n, and what followed stays).
// n of 0 or less copies nothing. Callers clear dst and pass its size minus one. Returns 0.
int yb_strncpy(char* dst, const char* src, int n);
// Appends at most n characters of src and a terminator; dst must have room. Returns 0.
int yb_strcat(char* dst, const char* src, u32 n);
// The C library's comparisons; the "i" forms ignore the case of ASCII letters.
int yb_strcmp(const char* a, const char* b);
int yb_strncmp(const char* a, const char* b, u32 n);
int yb_stricmp(const char* a, const char* b);
int yb_strnicmp(const char* a, const char* b, u32 n);
// First ch / first pattern in s + offset; null when s is null or the offset is negative or past
// the terminator.
char* yb_strchr(const char* s, int ch, int offset);
char* yb_strstr(const char* text, const char* pattern, int offset);
// Last ch in s, or null.
char* yb_strrchr(const char* s, int ch);
// The C library's case mapping of one character; yb_strtolower maps s in place (null ignored).
int yb_tolower(int ch);
int yb_toupper(int ch);
int yb_strtolower(char* s);
// Byte runs. yb_memcpy: areas must not overlap; 1624 when a pointer is null and n is not 0.
// yb_memcmp: 0 when equal, else the difference of the first unequal pair as unsigned bytes.
int yb_memset(void* p, int byte, u32 n);
int yb_memcpy(void* dst, const void* src, u32 n);
int yb_memmove(void* dst, const void* src, u32 n);
int yb_memcmp(const void* a, const void* b, u32 n);

// Case-insensitive search: bytes 'A'-'Z' and 193-218 fold to the byte 32 above, all others to
// themselves. Searching for 0 finds the terminator.
// First character of s + offset that folds like ch (same offset rule as yb_strchr).
char* yb_strichr(const char* s, int ch, int offset);
// First place in text + offset where pattern matches folded. An empty text (at the offset) gives
// null even for an empty pattern; an empty pattern on a non-empty text gives text + offset.
char* yb_stristr(const char* text, const char* pattern, int offset);
// Last character of s that folds like ch.
char* yb_strirchr(const char* s, int ch);

// Editing in place; white space is tab, space, CR and LF. Both return 0.
int yb_trim_prefix_lws(char* s);
int yb_trim_postfix_lws(char* s);
// Replaces every occurrence of pattern, left to right, by replacement (null counts as empty) in
// s, whose buffer holds `size` bytes. Returns 0 (also when nothing matched), or -1 with s unchanged
// when the grown text would not fit size, when the replacement is longer than the pattern and s
// holds more than 1023 characters, or when s or pattern is null or the pattern is empty.
int yb_replace_str(char* s, const char* pattern, const char* replacement, u32 size);
// Splits s at every ch into new strings appended to out in order: the text before each ch (maybe
// empty), then the rest after the last ch when it is not empty. The caller frees each string with
// yb_free and passes an empty list. 0; 1624 when s or out is null; on a failed allocation every
// element of out is popped and freed and that error (1025) is returned.
int yb_divide_str(const char* s, int ch, LIST* out);
// Length of the longest prefix of s of at most max bytes that cuts no UTF-8 sequence (a lead byte
// counts as many bytes as its leading one bits, a lone continuation byte 1). 0 for null.
u32 yb_get_sub_utf8_str_len(const char* s, u32 max);
