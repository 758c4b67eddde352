// HTTP/1.1 request builder: the one place every HTTP exchange of the engine (download pipes, the
// mini HTTP client, tracker announces) turns a path, a host and its texts into request bytes. It
// keeps no state; the request is written straight into the caller's buffer, which it grows to fit.
// Engine thread (it reads the engine settings store for mini requests).
#pragma once

#include "platform/types.h"
#include "platform/url.h"

enum {
    HTTP_HOST_LINE_SIZE = URL_HOST_SIZE + 6,  // a host, ':' and five digits, with the terminator
    HTTP_REQUEST_MIN_BUFFER = 512,   // a pipe's first request buffer is at least this large
    HTTP_REQUEST_PATH_MAX = 5119,    // longest path sent; the URL object holds no more
    HTTP_CREDENTIALS_MAX = 127,      // user, ':' and password of a Basic authorisation
};

// Range arguments: a start of all ones sends no Range line; an end of 0 or all ones (exclusive
// end) asks for everything from the start.
inline constexpr u64 HTTP_RANGE_NONE = ~0ull;
inline constexpr u64 HTTP_RANGE_END_OPEN = ~0ull;

// Builds one request into *buffer and its length into *request_length.
//
// Buffer: *buffer / *buffer_size are the caller's (a pipe keeps them between requests; both may be
// null / 0 at first). When the request with its terminator does not fit, the old block is freed
// with yb_free and a new one of the needed size is taken with yb_malloc (at least
// HTTP_REQUEST_MIN_BUFFER when there was none); the caller frees it with yb_free. A failed
// allocation leaves *buffer null and *buffer_size 0; any other failure leaves both as they were.
//
// Texts are terminated strings; referer, user, password, cookie and body may be null (none).
//   path: the request-target, 1 to HTTP_REQUEST_PATH_MAX characters, already in the spelling to
//     send; no control byte and no space (it is one token of the request line).
//   host, port: the Host line, ":port" only when port is not 80.
//   user, password: an "Authorization: Basic" line when both are non-empty (together at most
//     HTTP_CREDENTIALS_MAX characters with the ':').
//   cookie: one "Cookie:" line, with or without its final line end (the HTTP resource's cookie
//     text); no other CR or LF.
//   range_start, range_end: byte range of a GET, end exclusive (HTTP_RANGE_NONE, HTTP_RANGE_END_OPEN).
//   engine_cookie: mini HTTP requests only: adds the Accept-Encoding / Content-Encoding lines the
//     gzip flags ask for and the engine's own cookie line (OS, screen, settings key
//     "system.ui_version", node and machine names, peer id); a cookie text is then merged into that
//     line after "; " instead of being sent on its own.
//   is_post, body, body_length, post_content_length: a POST declares post_content_length (the whole
//     body, which may be sent in pieces) and carries the body_length bytes of body after the head;
//     the Content-Type is form-urlencoded when the body, from its second byte, holds an '=' later
//     followed by an '&', else octet-stream. A GET ignores them.
// *request_length counts the head and, for a POST, the body bytes; a terminator follows them.
//
// 0; ERR_INVALID_ARGUMENT for a null buffer, size, path, host or out pointer, or credentials over
// HTTP_CREDENTIALS_MAX; HTTP_ERR_PATH_TOO_LONG (9249) for a path over HTTP_REQUEST_PATH_MAX;
// HTTP_ERR_BAD_URL (9223) for an empty path or host, CR or LF in host, user, password or referer,
// a control byte or space in the path, or a cookie text that is not one line — refused before
// anything is written; the OS-name query's error for mini requests;
// ERR_OUT_OF_MEMORY.
int http_create_request(char** buffer, u32* buffer_size, const char* path, const char* referer, const char* host,
                        u32 port, const char* user, const char* password, const char* cookie, u64 range_start,
                        u64 range_end, u32 engine_cookie, u32 is_post, const char* body, u32 body_length,
                        u32* request_length, u32 accept_gzip, u32 send_gzip, u64 post_content_length);

// Adds "name: value" as the last header line of a request http_create_request built without a
// body (a GET), keeping *buffer / *buffer_size as it does (the held bytes move with a new block)
// and the terminator. 0; HTTP_ERR_BAD_URL for a CR or LF in value (nothing changed);
// ERR_INVALID_ARGUMENT for a null argument or a request that does not end with its blank line;
// ERR_OUT_OF_MEMORY (the request stays as it was).
int http_request_add_header(char** buffer, u32* buffer_size, u32* request_length, const char* name, const char* value);

// The engine's own cookie line, without its line end, into out (out_size bytes, cut to fit):
// "Cookie: TE=<OS>,<width>x<height>&<system.ui_version, absent "0">&<node name>&<machine>&peerid=<PEER_ID>".
// Mini HTTP requests carry it, and the LAN device search sends it to every host it probes. 0;
// ERR_INVALID_ARGUMENT for a null out or size 0; the OS-name query's error (out left empty).
int http_engine_cookie_line(char* out, u32 out_size);

// The Host line's value for a request to `url`, into out (HTTP_HOST_LINE_SIZE bytes): the host
// alone when the URL is on its scheme's own port, else "host:port" (also https on 80). An https
// server, or a URL signed with its host, takes "host:443" for another host than "host". Callers
// pass it to http_create_request with port 80, which adds no port of its own.
void http_host_line(const URL_OBJECT* url, char* out);
