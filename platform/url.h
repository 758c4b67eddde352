// The engine's parsed URL: yb_url_to_object turns a download URL into a URL_OBJECT, a redirect
// replaces its path, and the printers turn it back into text. The HTTP and FTP transfers, the
// connect manager, file naming and the reporters work on it. Only http, https and ftp parse.
// Reentrant: all work happens in the caller's objects and the stack; any thread.
//
// Every URL comes from outside, so the parser refuses what could later split an HTTP request
// line or inject an FTP command: control bytes and spaces in the user, host and port, control
// bytes in the password and in the path (raw, or escaped as %00, %0A or %0D), and ports over
// 65535; a space in the path is stored as %20.
#pragma once

#include "platform/types.h"

enum URL_TYPE {
    URL_TYPE_HTTP = 0,
    URL_TYPE_FTP = 1,
    URL_TYPE_MMS = 2,
    URL_TYPE_HTTPS = 3,
    URL_TYPE_MMST = 4,
    URL_TYPE_PEER = 5,
    URL_TYPE_RTSP = 6,
    URL_TYPE_RTSPT = 7,
    URL_TYPE_FTPS = 8,
    URL_TYPE_SFTP = 9,
    URL_TYPE_UNKNOWN = 10,
};

enum {
    URL_USER_SIZE = 64,
    URL_PASSWORD_SIZE = 64,
    URL_HOST_SIZE = 128,
    URL_PATH_SIZE = 5120,
    URL_SUFFIX_SIZE = 16,
    URL_TEXT_MAX = 2047,     // longest URL text the parser takes
    URL_PART_MAX = 5111,     // longest directory or file part
    URL_PRINT_SIZE = 5700,   // a buffer this large holds every printed URL
};

// A parsed URL. dir and file point into path (not terminated there; their lengths bound them), so
// an object must not be copied byte for byte and then used after the original is gone.
typedef struct URL_OBJECT {
    u32 type;                         // URL_TYPE
    char user[URL_USER_SIZE];         // percent-decoded, empty when none
    char password[URL_PASSWORD_SIZE]; // percent-decoded, empty when none
    char host[URL_HOST_SIZE];         // as written
    u32 port;                         // the explicit port, else the scheme's default
    char path[URL_PATH_SIZE];         // from the first '/' after the host, query included; "/" when none
    char* dir;                        // the directory part of path, or null
    char* file;                       // the file-name part of path, or null
    u32 dir_len;
    u32 file_len;
    char suffix[URL_SUFFIX_SIZE];     // the file's suffix with its '.'
    u32 dir_encode_mode;              // URL_ENCODE_MODE of the parts
    u32 file_encode_mode;
    u32 convert_step;                 // path spelling that worked, kept by the transfers
    u32 convert_step_copy;
    u32 is_dynamic;                   // 1 when a query follows the path
    u32 is_binary;                    // 1 when the suffix is a binary-file suffix
} URL_OBJECT;

// Parses the first len (9 to 2047) characters of text into *out (cleared first). 0, or -1 when
// the text is not a valid URL. User and password hold at most 63 characters once decoded. Every URL
// it takes prints (yb_url_object_to_string) to a text of at most 2047 characters that it takes
// again with the same fields.
int yb_url_to_object(const char* text, u32 len, URL_OBJECT* out);
// Replaces the path (1 to 5119 characters) after a redirect and recomputes directory, file,
// modes, dynamic flag and suffix. 0, or -1 (null argument, bad length, refused byte, over-long
// part; the object is then in the state reached).
int yb_url_object_set_path(URL_OBJECT* url, const char* path, u32 len);

// The URL as text into out (size bytes): scheme, user (with ":" and the password when there is
// one, both percent-encoded, every '%' included) and "@" when there is a user or a password, host,
// ":port" when it is not the scheme's default, path. It carries the password: never log it (log
// url_object_to_noauth_string instead). 0; -1 when out is null, the host is empty or the text does
// not fit (out cleared).
int yb_url_object_to_string(const URL_OBJECT* url, char* out, u32 size);
// The same head followed by the directory part only ("/" without one): a referrer.
int yb_url_object_to_ref_url(const URL_OBJECT* url, char* out, u32 size);
// The URL in text without user and password, for logs and reports: scheme, host, ":port" when not
// the default, path (cut to keep the whole within 2047 characters), trailing white space trimmed.
// -1 when size is under 2048, a pointer is null or text does not parse; 1 when the result differs
// from text, else 0.
int url_object_to_noauth_string(const char* text, char* out, u32 size);
// 1 when both hosts are not empty, the types are equal, the hosts equal ignoring case, and path,
// password, user and port equal; else 0.
int yb_is_url_object_equal(const URL_OBJECT* a, const URL_OBJECT* b);

// The default port of a scheme code (80 for codes out of range).
u32 url_object_default_port_for(u32 type);
// 0 (http), 1 (ftp) or 3 (https) by what the first nine characters contain, ignoring case; 10 for
// anything else, a null text or a len of 8 or less.
u32 yb_get_url_type(const char* text, u32 len);
// The first of "http://", "ftp://" and "https://" in the len (9 to 2047) characters of text,
// ignoring case, when it starts before position len - 9; a pointer into text, or null.
const char* yb_find_url_head(const char* text, u32 len);
// 1 when text contains "http://" or "https://" and a '?'.
int yb_is_dynamic_url(const char* text);
// 0 when host has a '.' that is not its first character and is followed by one; else -1.
int yb_url_check_host(const char* host);

// The download's default file name for the first len characters of text into out (size bytes):
// the decoded file part with the URL's suffix, repaired into a valid file name, or the host and
// ".html" when the URL has no file part. 0; -1 for null pointers, a len of 0 or over the text's
// length, or a text that does not parse.
int yb_get_file_name_from_url(const char* text, u32 len, char* out, u32 size);
// Recomputes url's suffix and is_binary from its path and file part. 0, or -1 for null.
int yb_get_file_suffix(URL_OBJECT* url);
// 1 when the URL parses and its host is a private IPv4 address.
int yb_check_if_in_nat_url(const char* url);
// 1 when the URL parses and has a user.
int yb_is_url_has_user_name(const char* url);
