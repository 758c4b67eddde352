// HTTP request builder. The request is measured first and then written in one pass into the
// caller's buffer, so nothing is cut and no part lives in a fixed stack buffer.
#include "engine/connect/http_request.h"

#include <string.h>

#include "engine/connect/http_errors.h"
#include "platform/base_encoding.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

const char kAgentPart[] = "User-Agent: Mozilla/5.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";
const char kEngineCookieFormat[] = "Cookie: TE=%s,%dx%d&%s&%s&%s&peerid=%s";
const u32 kHttpDefaultPort = 80;
// OS text (63), screen, a settings value (255), node and machine names (64 each), peer id (16).
const u32 kEngineCookieSize = 1024;
const u32 kUnameSize = 65;

// Everything the request is made of, checked and prepared before the first byte is written.
struct RequestParts {
    const char* path;
    const char* host;
    u32 port;
    const char* referer;
    char authorization[(HTTP_CREDENTIALS_MAX + 2) / 3 * 4 + 1];  // base64, empty without one
    const char* cookie;        // the cookie line without its line end
    u32 cookie_length;         // 0: none
    bool merge_cookie;         // the cookie's value goes into the engine cookie line instead
    const char* merged_value;
    u32 merged_length;
    bool engine_cookie;
    char engine_line[kEngineCookieSize];
    bool accept_gzip;
    bool send_gzip;
    bool is_post;
    bool form_body;
    u64 post_content_length;
    u64 range_start;
    u64 range_end;
};

// Appends request text; while out is null it only counts.
struct RequestWriter {
    char* out;
    u64 used;

    void add(const char* text, u32 length) {
        if (out != nullptr) memcpy(out + used, text, length);
        used += length;
    }
    void add(const char* text) { add(text, static_cast<u32>(strlen(text))); }
    void add_number(u64 value) {
        char digits[24];
        int n = yb_snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
        add(digits, static_cast<u32>(n));
    }
};

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

bool has_line_break(const char* text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

// The path is one token of the request line: a space or control byte would end it on the wire.
bool is_sendable_path(const char* path) {
    for (const u8* p = reinterpret_cast<const u8*>(path); *p != '\0'; ++p) {
        if (*p <= ' ' || *p == 0x7F) return false;
    }
    return true;
}

// The cookie text as one line without its line end; false when a line break is left inside.
bool take_cookie_line(const char* cookie, RequestParts* parts) {
    parts->cookie = cookie;
    parts->cookie_length = 0;
    if (is_empty(cookie)) return true;
    u32 length = static_cast<u32>(strlen(cookie));
    while (length > 0 && (cookie[length - 1] == '\n' || cookie[length - 1] == '\r')) --length;
    for (u32 i = 0; i < length; ++i) {
        if (cookie[i] == '\r' || cookie[i] == '\n') return false;
    }
    parts->cookie_length = length;
    return true;
}

// The engine's own cookie line of a mini request, and where the caller's cookie value joins it.
int prepare_engine_cookie(RequestParts* parts) {
    int ret = http_engine_cookie_line(parts->engine_line, sizeof parts->engine_line);
    if (ret != SUCCESS) return ret;

    if (parts->cookie_length == 0) return SUCCESS;
    // Only a line break follows the cookie line's length, so the search stays inside the line.
    const char* found = yb_stristr(parts->cookie, "Cookie:", 0);
    if (found == nullptr) return SUCCESS;
    const char* value = found + 7;
    const char* end = parts->cookie + parts->cookie_length;
    if (value < end && *value == ' ') ++value;
    parts->merge_cookie = true;
    parts->merged_value = value;
    parts->merged_length = static_cast<u32>(end - value);
    return SUCCESS;
}

// A form body has an '=' (not at its first byte) and an '&' after it.
bool is_form_body(const char* body, u32 length) {
    if (body == nullptr) return false;
    const void* equals = length > 1 ? memchr(body + 1, '=', length - 1) : nullptr;
    if (equals == nullptr) return false;
    const char* after = static_cast<const char*>(equals) + 1;
    return memchr(after, '&', static_cast<size_t>(body + length - after)) != nullptr;
}

void write_request(RequestWriter* w, const RequestParts& p) {
    w->add(p.is_post ? "POST " : "GET ");
    w->add(p.path);
    w->add(" HTTP/1.1\r\nHost: ");
    w->add(p.host);
    if (p.port != kHttpDefaultPort) {
        w->add(":");
        w->add_number(p.port);
    }
    w->add("\r\n");
    if (p.authorization[0] != '\0') {
        w->add("Authorization: Basic ");
        w->add(p.authorization);
        w->add("\r\n");
    }
    if (p.is_post) {
        w->add("Content-Length: ");
        w->add_number(p.post_content_length);
        w->add(p.form_body ? "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           : "\r\nContent-Type: application/octet-stream\r\n");
    } else if (p.range_start != HTTP_RANGE_NONE) {
        w->add("Range: bytes=");
        w->add_number(p.range_start);
        w->add("-");
        if (p.range_end != 0 && p.range_end != HTTP_RANGE_END_OPEN) w->add_number(p.range_end - 1);
        w->add("\r\n");
    }
    if (!is_empty(p.referer)) {
        w->add("Referer: ");
        w->add(p.referer);
        w->add("\r\n");
    }
    if (p.cookie_length > 0 && !p.merge_cookie) {
        w->add(p.cookie, p.cookie_length);
        w->add("\r\n");
    }
    w->add(kAgentPart);
    if (p.engine_cookie) {
        if (p.accept_gzip) w->add("Accept-Encoding: gzip,deflate\r\n");
        if (p.is_post && p.send_gzip) w->add("Content-Encoding: gzip\r\n");
        w->add(p.engine_line);
        if (p.merge_cookie) {
            w->add("; ");
            w->add(p.merged_value, p.merged_length);
        }
        w->add("\r\n");
    }
    w->add("\r\n");
}

// Checks every text and prepares the parts; nothing is written yet.
int prepare_parts(RequestParts* p, const char* path, const char* referer, const char* host, const char* user,
                  const char* password, const char* cookie) {
    if (strlen(path) > HTTP_REQUEST_PATH_MAX) return HTTP_ERR_PATH_TOO_LONG;
    if (path[0] == '\0' || host[0] == '\0' || !is_sendable_path(path)) return HTTP_ERR_BAD_URL;
    if (has_line_break(host) || has_line_break(user) || has_line_break(password) || has_line_break(referer))
        return HTTP_ERR_BAD_URL;
    if (!take_cookie_line(cookie, p)) return HTTP_ERR_BAD_URL;
    p->path = path;
    p->host = host;
    p->referer = referer;
    if (!is_empty(user) && !is_empty(password)) {
        size_t user_length = strlen(user);
        size_t password_length = strlen(password);
        if (user_length + 1 + password_length > HTTP_CREDENTIALS_MAX) return ERR_INVALID_ARGUMENT;
        char credentials[HTTP_CREDENTIALS_MAX + 1];
        memcpy(credentials, user, user_length);
        credentials[user_length] = ':';
        memcpy(credentials + user_length + 1, password, password_length);
        int ret = yb_base64_encode(reinterpret_cast<const u8*>(credentials),
                                   static_cast<int>(user_length + 1 + password_length), p->authorization);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return p->engine_cookie ? prepare_engine_cookie(p) : SUCCESS;
}

// Makes *buffer hold at least `needed` bytes; the old contents are not kept.
int reserve_buffer(char** buffer, u32* buffer_size, u32 needed) {
    if (*buffer != nullptr && *buffer_size >= needed) return SUCCESS;
    bool had_none = *buffer == nullptr;
    yb_free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
    u32 size = had_none && needed < HTTP_REQUEST_MIN_BUFFER ? static_cast<u32>(HTTP_REQUEST_MIN_BUFFER) : needed;
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return ret;
    *buffer = static_cast<char*>(block);
    *buffer_size = size;
    return SUCCESS;
}

}  // namespace

int http_engine_cookie_line(char* out, u32 out_size) {
    if (out == nullptr || out_size == 0) return ERR_INVALID_ARGUMENT;
    out[0] = '\0';
    char os[64] = {};
    int ret = yb_get_os(os, sizeof os);
    if (ret != SUCCESS) return yb_pass_up(ret);
    int width = 0;
    int height = 0;
    yb_get_screen_size(&width, &height);
    char ui_version[SETTINGS_TEXT_SIZE] = "0";
    settings_get_str_item("system.ui_version", ui_version, sizeof ui_version);  // absent: "0"
    char device[kUnameSize] = {};
    char hardware[kUnameSize] = {};
    yb_get_device_name(device, sizeof device);
    yb_get_hardware_version(hardware, sizeof hardware);
    char peer_id[PEER_ID_SIZE] = {};
    get_peerid(peer_id, PEER_ID_LEN);  // the fallback id is sent as well
    yb_snprintf(out, static_cast<int>(out_size), kEngineCookieFormat, os, width, height, ui_version, device, hardware,
                peer_id);
    return SUCCESS;
}

void http_host_line(const URL_OBJECT* url, char* out) {
    if (url->port == url_object_default_port_for(url->type))
        yb_snprintf(out, HTTP_HOST_LINE_SIZE, "%s", url->host);
    else
        yb_snprintf(out, HTTP_HOST_LINE_SIZE, "%s:%u", url->host, static_cast<unsigned>(url->port));
}

int http_create_request(char** buffer, u32* buffer_size, const char* path, const char* referer, const char* host,
                        u32 port, const char* user, const char* password, const char* cookie, u64 range_start,
                        u64 range_end, u32 engine_cookie, u32 is_post, const char* body, u32 body_length,
                        u32* request_length, u32 accept_gzip, u32 send_gzip, u64 post_content_length) {
    if (buffer == nullptr || buffer_size == nullptr || path == nullptr || host == nullptr ||
        request_length == nullptr)
        return ERR_INVALID_ARGUMENT;
    RequestParts parts = {};
    parts.port = port;
    parts.engine_cookie = engine_cookie != 0;
    parts.accept_gzip = accept_gzip != 0;
    parts.send_gzip = send_gzip != 0;
    parts.is_post = is_post != 0;
    parts.post_content_length = post_content_length;
    parts.range_start = range_start;
    parts.range_end = range_end;
    if (!parts.is_post || body == nullptr) body_length = 0;
    parts.form_body = is_form_body(body, body_length);
    int ret = prepare_parts(&parts, path, referer, host, user, password, cookie);
    if (ret != SUCCESS) return ret;

    RequestWriter counter = {nullptr, 0};
    write_request(&counter, parts);
    u64 total = counter.used + body_length;
    if (total + 1 > 0xFFFFFFFFull) return ERR_INVALID_ARGUMENT;
    ret = reserve_buffer(buffer, buffer_size, static_cast<u32>(total + 1));
    if (ret != SUCCESS) return ret;
    RequestWriter writer = {*buffer, 0};
    write_request(&writer, parts);
    if (body_length > 0) memcpy(*buffer + writer.used, body, body_length);
    (*buffer)[total] = '\0';
    *request_length = static_cast<u32>(total);
    return SUCCESS;
}

int http_request_add_header(char** buffer, u32* buffer_size, u32* request_length, const char* name, const char* value) {
    if (buffer == nullptr || *buffer == nullptr || buffer_size == nullptr || request_length == nullptr ||
        name == nullptr || value == nullptr)
        return ERR_INVALID_ARGUMENT;
    const u32 length = *request_length;
    if (length < 4 || memcmp(*buffer + length - 4, "\r\n\r\n", 4) != 0) return ERR_INVALID_ARGUMENT;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\r' || *c == '\n') return HTTP_ERR_BAD_URL;
    }
    const u32 name_length = static_cast<u32>(strlen(name));
    const u32 value_length = static_cast<u32>(strlen(value));
    const u32 line_length = name_length + 2 + value_length + 2;
    const u32 needed = length + line_length + 1;
    if (*buffer_size < needed) {
        void* block = nullptr;
        const int ret = yb_malloc(needed, &block);
        if (ret != SUCCESS) return ret;
        memcpy(block, *buffer, length);
        yb_free(*buffer);
        *buffer = static_cast<char*>(block);
        *buffer_size = needed;
    }
    // The new line goes in place of the blank line, which then follows it.
    char* at = *buffer + length - 2;
    memcpy(at, name, name_length);
    memcpy(at + name_length, ": ", 2);
    memcpy(at + name_length + 2, value, value_length);
    memcpy(at + line_length - 2, "\r\n\r\n", 4);
    *request_length = length + line_length;
    (*buffer)[*request_length] = '\0';
    return SUCCESS;
}
