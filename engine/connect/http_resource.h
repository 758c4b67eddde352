// HTTP_RESOURCE: the download source behind an http or https URL (an origin, mirror, CDN or
// offline-cloud server copy of a task's file, or the target of one mini HTTP request or tracker
// announce). It keeps the parsed URL, the redirect target, the texts a request carries (referer,
// cookies) and what the server told about the file. The connect manager creates and destroys it,
// HTTP pipes read and update it, the engine core asks it for a file name and whether it is the
// origin. Engine thread only.
//
// The module registers the HTTP resource kind (resource_kind.h) at its start, which is how the
// data side's resource access table reaches the file-name and origin questions.
#pragma once

#include "engine/connect/resource.h"
#include "platform/types.h"
#include "platform/url.h"

enum {
    HTTP_RESOURCE_SLAB_COUNT = 64,
    HTTP_RESOURCE_URL_MAX = 2047,          // longest URL or referer text taken
    HTTP_SERVER_FILE_NAME_MAX = 1015,      // longest server-sent file name kept
};

// One block of a relation resource: where a piece of the task's file lies inside the larger file
// this URL serves. The array is sorted by task_offset and owned by the task.
typedef struct HTTP_RELATION_BLOCK {
    u64 task_offset;
    u64 container_offset;
    u64 length;
} HTTP_RELATION_BLOCK;

// Texts are terminated copies owned by the record (yb_malloc); null when absent.
typedef struct HTTP_RESOURCE {
    RESOURCE head;               // RESOURCE_TYPE_HTTP
    URL_OBJECT url;              // the request URL (http or https)
    URL_OBJECT* redirect_url;    // made by the first redirect and reused; null before
    char* cookies;               // one "Cookie:" line ending in a line feed
    char cookie_host[URL_HOST_SIZE];  // the host the cookies belong to
    char* referer;               // kept only when it parses as a URL
    char* server_file_name;      // Content-Disposition name, at most HTTP_SERVER_FILE_NAME_MAX
    u32 is_post;                 // requests on this resource are POST
    u64 server_file_size;        // as this server reported it (relation: the containing file); 0 unknown
    u32 is_origin;               // the task's own URL (level 255)
    u32 is_chunked;              // the server answered with chunked transfer
    u32 is_support_range;        // 1 at creation; 0 once the server ignored a range
    u32 is_keep_alive;           // 1 at creation; 0 once an answer announced Connection: close (the
                                 // pipes judge each connection by its own answers)
    u32 accept_gzip;             // ask for compressed answers (mini HTTP client)
    u32 send_gzip;               // the POST body is compressed (mini HTTP client)
    u32 is_nimbo;                // an offline-cloud server copy
    u64 post_content_length;     // declared Content-Length of a POST
    u32 is_relation;             // the wanted content lies inside a larger file at this URL
    u32 relation_block_count;
    const HTTP_RELATION_BLOCK* relation_block_map;  // owned by the task
} HTTP_RESOURCE;

// Engine start (at the HTTP pipe's place in the start-up order): creates the record pool once and
// registers the HTTP resource kind. 0 or the pool's error. The stop removes the kind and destroys
// the pool; 0.
int init_http_resource_module(void);
int uninit_http_resource_module(void);

// A new resource into *out (left as it was on failure). The URL (1 to HTTP_RESOURCE_URL_MAX
// characters, no NUL inside its length) must parse as an http or https URL, else
// HTTP_ERR_BAD_URL (9223); pool exhaustion gives ERR_OUT_OF_MEMORY. The referer is copied only
// when it parses as a URL and holds no CR, LF or NUL (trailing white space dropped); otherwise it
// is left out without an error. Ranges and keep-alive start at 1; an origin gets level 255.
int http_resource_create(const char* url, u32 url_length, const char* referer, u32 referer_length, u32 is_origin,
                         HTTP_RESOURCE** out);
// The same with the relation values; the containing file's size becomes the server file size.
int http_resource_create_ex(const char* url, u32 url_length, const char* referer, u32 referer_length, u32 is_origin,
                            u32 is_relation, u32 relation_block_count, const HTTP_RELATION_BLOCK* relation_block_map,
                            u64 container_size, HTTP_RESOURCE** out);
// Frees everything the record owns, returns it to the pool and clears *resource. 0;
// ERR_INVALID_ARGUMENT for null.
int http_resource_destroy(HTTP_RESOURCE** resource);

// Accessors: null or 0 for a null resource.
// The request URL, null when its host is empty.
URL_OBJECT* http_resource_get_url_object(HTTP_RESOURCE* resource);
URL_OBJECT* http_resource_get_redirect_url_object(HTTP_RESOURCE* resource);
const char* http_resource_get_ref_url(const HTTP_RESOURCE* resource);
const char* http_resource_get_cookies(const HTTP_RESOURCE* resource);
// The cookies when they belong to host (ignoring case), else null: what a request to host sends.
const char* http_resource_get_cookies_for_host(const HTTP_RESOURCE* resource, const char* host);
u32 http_resource_is_support_range(const HTTP_RESOURCE* resource);
u32 http_resource_is_origin(const HTTP_RESOURCE* resource);
u32 http_resource_is_nimbo(const HTTP_RESOURCE* resource);
u32 http_resource_get_gzip(const HTTP_RESOURCE* resource);
u32 http_resource_get_send_gzip(const HTTP_RESOURCE* resource);
u64 http_resource_get_post_content_len(const HTTP_RESOURCE* resource);
// Setters: 0; ERR_INVALID_ARGUMENT for a null resource. The POST length also makes requests POST.
int http_resource_set_nimbo(HTTP_RESOURCE* resource, u32 flag);
int http_resource_set_gzip(HTTP_RESOURCE* resource, u32 flag);
int http_resource_set_send_gzip(HTTP_RESOURCE* resource, u32 flag);
int http_resource_set_post_content_len(HTTP_RESOURCE* resource, u64 length);

// Replaces the cookies by at most max_length characters of text (fewer when a NUL ends it first),
// which then belong to the request URL's host. A missing or empty text (or only a line end) leaves
// no cookies. The text must be one line: a final LF or CR LF is kept, CR LF is added without one;
// "Cookie: " is put in front when it does not start with "Cookie:" (ignoring case). 0;
// HTTP_ERR_BAD_URL (9223) for a CR or LF elsewhere; ERR_OUT_OF_MEMORY. On an error the resource
// has no cookies.
int http_resource_set_cookies(HTTP_RESOURCE* resource, const char* text, u32 max_length);
// The same for cookies that belong to another host (those of a redirect answer: the host that sent
// them; see http_header_get_cookie_line).
int http_resource_set_cookies_of_host(HTTP_RESOURCE* resource, const char* text, u32 max_length, const char* host);

// Keeps at most HTTP_SERVER_FILE_NAME_MAX characters of the name (fewer when a NUL ends it),
// replacing an earlier one; an empty name removes it. 0, ERR_OUT_OF_MEMORY (no name then),
// ERR_INVALID_ARGUMENT for a null resource.
int http_resource_set_server_return_file_name(HTTP_RESOURCE* resource, const char* name, u32 length);
// The server's Last-Modified value is not used; 0.
int http_resource_set_last_modified(HTTP_RESOURCE* resource, const char* value, u32 length);

// Makes the redirect URL from a Location value of `length` characters. base is the URL whose
// answer carried it (the request URL or the redirect URL; null means the request URL).
//   - "http://", "https://" or "ftp://" (ignoring case): that URL, parsed as it is;
//   - "//host/path": the same on base's scheme;
//   - otherwise a reference resolved against base (RFC 3986): an absolute path keeps base's host,
//     port, user and password; a relative one ("sub/f.zip", "f.zip", "../f.zip", "?q=1") is merged
//     with base's directory, dot segments removed; a fragment is dropped. A first segment holding a
//     ':' is not a path: only the text from its first '/' is taken ("host:81/f.zip" is "/f.zip").
// 0; HTTP_ERR_BAD_REDIRECT (9237) for a null resource or an empty Location, one holding CR, LF or
// NUL, another scheme ("magnet:", "ed2k://"), or a target that does not make a URL (too long,
// refused bytes); the earlier redirect URL then stays. ERR_OUT_OF_MEMORY for the first redirect
// URL's record.
int http_resource_set_redirect_url(HTTP_RESOURCE* resource, const URL_OBJECT* base, const char* location, u32 length);

// The server's name for the file into out (size bytes, cleared first); 1 with a valid name, else 0:
//   1. a server-sent name whose suffix (after its last '.') is a binary-file suffix, decoded;
//   2. without a server-sent name: the redirect URL's file name when its suffix is binary and the
//      request URL is dynamic or the redirect URL is not;
//   3. the request URL's file name when its suffix is binary;
//   4. only with force: the server-sent name as it is, else the request URL's file name, else the
//      host followed by ".html", decoded without a suffix.
// Names are percent-decoded, cut to their last segment and at ';', and must pass
// yb_is_file_name_valid. A URL name in steps 2 and 3 that does not fit out gives 0.
int http_resource_get_file_name(HTTP_RESOURCE* resource, char* out, u32 size, int force);
