// Text-level companions of the URL object: percent coding in two strengths, the guess of a URL
// part's spelling, the alternative path spellings the HTTP and FTP transfers retry with, the repair
// of file names taken from URLs, the binary-file suffix table, the small link parsers and two
// hashes of URL texts. Reentrant; all work happens in the caller's buffers and the stack.
#pragma once

#include "platform/cid.h"
#include "platform/types.h"

// Spelling of a URL part.
enum URL_ENCODE_MODE {
    URL_ENCODE_ASCII = 0,
    URL_ENCODE_ASCII_ESCAPED = 1,
    URL_ENCODE_GBK = 2,
    URL_ENCODE_GBK_ESCAPED = 3,
    URL_ENCODE_BIG5 = 4,
    URL_ENCODE_BIG5_ESCAPED = 5,
    URL_ENCODE_UTF8 = 6,
    URL_ENCODE_UTF8_ESCAPED = 7,
};

// Spelling steps of url_convert_format.
enum URL_SPELLING_STEP {
    URL_STEP_AS_GIVEN = 0,
    URL_STEP_DECODED = 1,
    URL_STEP_ENCODED = 2,
    URL_STEP_GBK_TO_UTF8_ENCODED = 3,
    URL_STEP_GBK_TO_UTF8 = 4,
    URL_STEP_UTF8_TO_GBK_ENCODED = 5,
    URL_STEP_UTF8_TO_GBK = 6,
    URL_STEP_BIG5_TO_UTF8_ENCODED = 7,
    URL_STEP_BIG5_TO_UTF8 = 8,
    URL_STEP_NONE = 9,
};

enum {
    URL_WORK_BUFFER_SIZE = 2048,  // work buffers of the coders and spellings; texts stay below it
    BINARY_SUFFIX_COUNT = 56,
};

// Percent encoding into out of `size` bytes, always terminated. A '%' with two hex digits is kept
// as it is; any other '%' and every byte that must be escaped becomes '%' and two upper-case hex
// digits. The _ex form (a component) also escapes the reserved bytes $ & + , / : ; = ? @. Returns
// the number of bytes escaped; -1 when a pointer is null, size is below the text's length, or the
// result with its terminator does not fit (out is then cleared).
int url_object_encode_ex(const char* text, char* out, u32 size);
int url_object_encode(const char* text, char* out, u32 size);

// Percent decoding into out of `size` bytes, always terminated. The _ex form decodes every '%' with
// two hex digits; the safe form keeps escapes of reserved bytes as written (%2F stays %2F) and
// also gives -1 when size is below the text's length. Returns the number of escapes decoded; -1
// for a null pointer or when the result with its terminator does not fit (out is then cleared).
int url_object_decode_ex(const char* text, char* out, u32 size);
int url_object_decode(const char* text, char* out, u32 size);

// The spelling of the len characters of part (only the first 2047 are looked at): the code page
// of its safely decoded text (of the text itself when nothing was decoded), plus 1 when something
// was decoded. 0 for null.
int url_get_encode_mode(const char* part, u32 len);

// The next spelling of the len characters of text after spelling *step: written to out (size
// bytes, terminated) with its step stored in *step; 0. -1 with *step = 9 when there is no further
// spelling or a conversion fails.
int url_convert_format(const char* text, u32 len, char* out, u32 size, u32* step);
// The spelling of `step` (1 to 8) directly; 0 or -1 (any other step, a failed coding, a conversion
// with empty output, or a result that does not fit out).
int url_convert_format_to_step(const char* text, u32 len, char* out, u32 size, u32 step);

// A file name from the text of a URL's file part, in place in text (size bytes): fully decoded,
// cut to what follows its last '/', cut at its first ';', and given `suffix` (may be null) unless
// it already ends in it (ignoring case) or the result would not fit. 0 when text is null or empty
// or cannot be decoded, else 1.
int yb_decode_file_name(char* text, const char* suffix, u32 size);
// Makes name (size bytes) a usable file name: every character not allowed in a file name
// (< > / \ | : " * ? TAB CR LF) becomes '_' in name and in suffix; a suffix of more than one
// character is appended unless name already ends in it (ignoring case) or it does not fit; a name
// that is then empty or made only of dots becomes "UNKNOWN_FILE_NAME". Returns 0.
int yb_get_valid_name(char* name, u32 size, char* suffix);
// Lower-cases name in place; 1 when one of the binary-file suffixes occurs in it (the first in
// table order is copied, without terminator, into out_suffix when that is not null), else 0.
int yb_is_binary_file(char* name, char* out_suffix);
// Suffix `index` of the binary-file table, in its search order.
const char* yb_binary_suffix(u32 index);

// 1 when host is a dotted IPv4 address inside 10/8, 172.16/12 or 192.168/16, else 0.
int yb_check_if_in_nat_host(const char* host);

// The size field of an ed2k file link (ed2k://|file|name|size|hash|/) into *size, which keeps its
// value when the field is not a number. -1 when a '|' is missing or the field has 20 or more
// characters; -2 when *size is 0 afterwards; else 0.
int yb_get_filesize_from_emule_url(const char* link, u64* size);
// The content id and size of a LAN link whose last segment is <40 hex digits>_<size>.<extension>
// (the extension not ".png"); 0, or -1 when the link has not that form.
int yb_get_cid_filesize_from_lan_url(const char* url, u8 cid[CID_SIZE], u64* size);
// Parts of a video-on-demand link http://host/segment/<cid>/<gcid>/segment/.../<name>; name must
// hold 1016 bytes. 0; -1 for a malformed link; 1 when an id is all zero. *size is set to 0.
int yb_parse_lumora_vod_url(const char* url, u32 len, u8 cid[CID_SIZE], u8 gcid[CID_SIZE], u64* size, char* name);

// ELF hash of the len bytes, masked to 31 bits; -1 when text is null or len is 0.
int yb_get_url_hash_value(const char* text, u32 len, u32* out);
// Sum of the len bytes; -1 when text is null, len is 0 or the text is shorter than len.
int yb_get_url_sum(const char* text, u32 len, int* out);
// ASCII case change in place (null ignored).
int yb_string_to_uppercase(char* s);
int yb_string_to_low_case(char* s);
