// Text helpers of the manager: the two base64 decoders the cloud's links and resources need, one
// hexadecimal digit, a byte sum, percent-decoding, file-name repair and the file name a task gets
// from its URL when it is created without one. Plain functions without state, except that
// mx_get_file_name_from_url answers in a static buffer (manager thread only).
#pragma once

#include "platform/types.h"

enum {
    MX_ERR_EMPTY_NAME = 102444,     // a file name that is empty
    MX_URL_TEXT_MAX = 2048,         // longest URL and link text taken
    MX_FILE_NAME_MAX = 1015,        // longest file name derived from a URL
    MX_FILE_NAME_BUFFER = 1024,
};

// Base64 (standard alphabet; any other character counts as 0) of `length` characters, four at a
// time: stops at '=' in the third or fourth place of a group, at the text's end inside the fourth
// place, or when two or fewer characters are left after a group, and at the last whole group
// that fits out (out_size bytes, the terminator included). Writes the decoded bytes and a
// terminator; the count of decoded bytes. Fewer than 3 characters give an empty text and 0; 0 when
// text or out is null or out_size is 0.
int mx_base64_decode_v2(const char* text, u32 length, char* out, u32 out_size);
// The link decoder: at most 2048 characters, padded with '=' to whole groups and decoded group by
// group (three bytes, two when the group ends in one '=', one when in two), stopping at the last
// whole group that fits out_size. Does not terminate: callers pass a zeroed buffer. 0.
int mx_base64_decode(const char* text, u32 length, char* out, u32 out_size);
// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', 0 for anything else.
int mx_hex_2_int(char c);
// Sum of the bytes as unsigned values modulo 65536; 0 for a length of 0 or less.
int mx_get_sum(const char* data, int length);
// Percent-decoding into out (size bytes, cleared first, always terminated): "%" and two hex digits
// of either case inside the text become that byte, anything else is copied. The number of escapes
// decoded; -1 (out cleared) when text or out is null, size is below the text's length, or the
// decoded text and its terminator do not fit.
int mx_decode_ex(const char* text, char* out, u32 size);
// Repairs a file name in place (size bytes): every character not allowed in a file name becomes '_'
// in name and suffix (with its leading dot; may be null); a suffix of two or more characters is
// appended unless the name already ends in it (ignoring case) or it does not fit; a name made only
// of dots becomes "UNKNOWN_FILE_NAME". 0; 102444 for an empty name (left as it is).
int mx_get_valid_name(char* name, u32 size, char* suffix);
// A file name from the text of a URL's file part, in place (size bytes): percent-decoded, what
// follows its last '/' when that has two characters or more, cut at its first ';', and given the
// suffix (may be null) unless it already has it (ignoring case). 1; 0 when name is empty or cannot
// be decoded.
int mx_decode_file_name(char* name, u32 size, const char* suffix);
// The file name a task of the URL (length characters) gets when none is given, in a static buffer
// valid until the next call; null when none can be derived. Null for a null URL, a length of 0 or
// over 2048, no "://", an ed2k link without "|file|<name>|", or a name that repairs to nothing.
// - "quillon://" links are unwrapped first: base64 after the scheme, less two filler characters at
//   each end; one that decodes to fewer than 4 characters gives null.
// - ed2k: the name between "|file|" and the next '|'.
// - Others: cut at '?'; the last path segment when it has two characters or more, else the host
//   (without user part and port).
// At most 1015 characters are kept; a name that does not decode or is not a valid file name is
// repaired with mx_get_valid_name. Manager thread only.
const char* mx_get_file_name_from_url(const char* url, u32 length);
// 1 when the name's extension (after its last '.') is a video extension of its length, compared
// without regard to case: 2 letters "rm qv ts tp ps"; 3 "mkv flv avi mov mp4 trp mts wmv asf mpg
// vob dat ifo iso m4v 3gp ogm swf asm avs"; 4 "rmvb vkmv m2ts mpeg divx"; 5 "avsts". Else 0.
int mx_is_video_file(const char* name);
// 1 when the first `length` bytes of text (none for null) hold no CR, LF or NUL, so they can go
// into a request header line or a line of a settings file unchanged; else 0.
int mx_is_header_safe(const char* text, u32 length);
