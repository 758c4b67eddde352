// URL parser and printers. Called on the engine thread (tasks, transfers, file naming) and the
// manager thread (commands, reports); keeps no state.

#include "platform/url.h"

#include <string.h>

#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"

namespace {

const char* const SCHEME_TEXT[] = {"http://", "ftp://",  "mms://",   "https://", "mmst://", "peer://",
                                   "rtsp://", "rtspt://", "ftps://", "sftp://",  "UNKNOWN"};
const u32 DEFAULT_PORT[] = {80, 21, 1755, 443, 1755, 3077, 554, 554, 21, 80, 80};

const u32 URL_TEXT_MIN = 9;
const u32 HOST_MIN = 3;
const u32 HOST_MAX = URL_HOST_SIZE - 1;
const u32 PATH_MAX_LENGTH = URL_PATH_SIZE - 1;
const u32 SUFFIX_MAX = URL_SUFFIX_SIZE - 1;
const u32 PORT_MAX = 65535;
const char DOMAIN_MARK[] = "?domain=";
const char DEFAULT_PAGE_SUFFIX[] = ".html";

const char* scheme_text(u32 type) { return SCHEME_TEXT[type < URL_TYPE_UNKNOWN ? type : static_cast<u32>(URL_TYPE_UNKNOWN)]; }

bool is_http(u32 type) { return type == URL_TYPE_HTTP || type == URL_TYPE_HTTPS; }

bool is_control(u8 c) { return c < 0x20 || c == 0x7F; }

bool has_control_or_space(const char* text) {
    for (; *text != '\0'; text++) {
        if (is_control(static_cast<u8>(*text)) || *text == ' ') return true;
    }
    return false;
}

bool has_control(const char* text) {
    for (; *text != '\0'; text++) {
        if (is_control(static_cast<u8>(*text))) return true;
    }
    return false;
}

// An escape that decodes to NUL, CR or LF: a decoded spelling of the path would carry it.
bool is_line_breaking_escape(const char* p) {
    return p[0] == '%' && p[1] == '0' && (p[2] == '0' || p[2] == 'a' || p[2] == 'A' || p[2] == 'd' || p[2] == 'D');
}

// Copies len characters of text into the path field; spaces become %20, control bytes and
// line-breaking escapes are refused. False when refused or longer than the field.
bool store_path(char* path, const char* text, u32 len) {
    memset(path, 0, URL_PATH_SIZE);
    u32 used = 0;
    for (u32 i = 0; i < len && text[i] != '\0'; i++) {
        u8 c = static_cast<u8>(text[i]);
        if (is_control(c) || is_line_breaking_escape(text + i)) return false;
        const char* piece = c == ' ' ? "%20" : text + i;
        u32 width = c == ' ' ? 3 : 1;
        if (used + width > PATH_MAX_LENGTH) return false;
        memcpy(path + used, piece, width);
        used += width;
    }
    return used > 0;
}

// Copies [begin, end) into a field of `size` bytes, fully decoded; false when the decoded text does
// not fit (the limit is the field's, so that the printed, escaped form parses again), when it
// would hold a NUL (which would cut it unseen) or the decoding fails.
bool store_decoded(char* field, u32 size, const char* begin, const char* end) {
    u32 length = static_cast<u32>(end - begin);
    char raw[3 * URL_USER_SIZE] = {};
    if (length > 3 * (size - 1) || length >= sizeof raw) return false;
    memcpy(raw, begin, length);
    if (strstr(raw, "%00") != nullptr) return false;
    return url_object_decode_ex(raw, field, size) >= 0;
}

const char* last_of(const char* begin, const char* end, char c) {
    for (const char* p = end; p > begin; p--) {
        if (p[-1] == c) return p - 1;
    }
    return nullptr;
}

const char* first_of(const char* begin, const char* end, char c) {
    if (end <= begin) return nullptr;
    const void* found = memchr(begin, c, static_cast<size_t>(end - begin));
    return static_cast<const char*>(found);
}

bool ends_with_ignoring_case(const char* begin, const char* end, const char* tail) {
    u32 n = static_cast<u32>(strlen(tail));
    return static_cast<u32>(end - begin) >= n && yb_strnicmp(end - n, tail, n) == 0;
}

void set_default_page(URL_OBJECT* url) {
    memset(url->suffix, 0, sizeof url->suffix);
    memcpy(url->suffix, DEFAULT_PAGE_SUFFIX, sizeof DEFAULT_PAGE_SUFFIX - 1);
    url->is_binary = 0;
}

// The file part of a path with a query at q (null without), the file part starting at f.
// With page_rule, a dynamic page (get.php?...=name.mp4) names its binary file.
bool find_file_part(URL_OBJECT* url, const char* f, const char* q, bool page_rule) {
    const char* end = url->path + strlen(url->path);
    const char* begin = f;
    const char* stop = end;
    if (q == nullptr) {
        stop = end;
    } else if (q == f) {
        const char* query = q + 1;
        const char* last_question = last_of(q, end, '?');
        const char* equals = last_of(last_question, end, '=');
        const char* dot = first_of(query, end, '.');
        const char* underscore = dot != nullptr ? first_of(dot, end, '_') : nullptr;
        if (equals != nullptr && equals + 1 < end) {
            begin = equals + 1;
        } else if (underscore != nullptr && underscore != query) {
            begin = query;
            stop = underscore;
        } else {
            begin = query;
        }
    } else {
        stop = q;
        static const char* const pages[] = {".php", ".htm", ".html", ".shtml"};
        bool is_page = false;
        for (const char* page : pages) is_page = is_page || ends_with_ignoring_case(f, q, page);
        if (page_rule && is_page) {
            char query[URL_PATH_SIZE] = {};
            memcpy(query, q + 1, static_cast<size_t>(end - q - 1));
            char suffix[URL_SUFFIX_SIZE] = {};
            if (yb_is_binary_file(query, suffix) == 1) {
                char* cut = strstr(query, suffix) + strlen(suffix);
                *cut = '\0';
                const char* equals = strrchr(query, '=');
                if (equals != nullptr && equals != query) {
                    begin = q + 1 + (equals - query) + 1;
                    stop = q + 1 + (cut - query);
                }
            }
        }
    }
    u32 length = static_cast<u32>(stop - begin);
    if (length > URL_PART_MAX || (q == nullptr && length == 0)) return false;
    url->file = const_cast<char*>(begin);
    url->file_len = length;
    url->file_encode_mode = static_cast<u32>(url_get_encode_mode(url->file, url->file_len));
    return true;
}

// A query: a '?' after the first '/', or the "?domain=" form of a '?' before any '/', where the
// host is the text before "?domain=". False when the URL has neither form.
bool find_query(URL_OBJECT* out, const char* authority, bool* has_query, const char** domain) {
    const char* slash = strchr(authority, '/');
    const char* question = strchr(authority, '?');
    if (question == nullptr) return true;
    if (slash == nullptr || question < slash) {
        *domain = strstr(authority, DOMAIN_MARK);
        if (*domain == nullptr) return false;
        const char* after = *domain + sizeof DOMAIN_MARK - 1;
        slash = strchr(after, '/');
        question = strchr(after, '?');
        if (question != nullptr && slash == nullptr) return false;
        if (question == nullptr || question < slash) return true;
    }
    out->is_dynamic = 1;
    *has_query = true;
    return true;
}

// User information ends at the last '@' before the first '/', or (older form "user:host") right
// after a ':' that comes before the last '.'. Moves *host_start past it.
bool parse_user_info(URL_OBJECT* out, char* authority, char** host_start) {
    const char* part_end = strchr(authority, '/');
    if (part_end == nullptr) part_end = authority + strlen(authority);
    const char* at = last_of(authority, part_end, '@');
    const char* info_end = at;
    if (at == nullptr) {
        const char* colon = first_of(authority, part_end, ':');
        const char* last_dot = last_of(authority, part_end, '.');
        if (colon != nullptr && last_dot == nullptr) return false;
        if (colon != nullptr && colon < last_dot) info_end = colon + 1;
    }
    if (info_end == nullptr) return true;
    const char* colon = strchr(authority, ':');
    bool has_password = colon != nullptr && colon < info_end;
    const char* user_end = has_password ? colon : info_end;
    if (first_of(authority, user_end, ' ') != nullptr) return false;
    if (!store_decoded(out->user, sizeof out->user, authority, user_end)) return false;
    if (has_password && !store_decoded(out->password, sizeof out->password, colon + 1, info_end)) return false;
    // Both go into FTP commands and authorisation headers as they are.
    if (has_control_or_space(out->user) || has_control(out->password)) return false;
    *host_start = authority + (info_end - authority) + (info_end == at ? 1 : 0);
    return true;
}

// Host (up to a ':' or the path, or up to "?domain=" in that form) and port; *path_start is the
// first '/' after the host, or the end of the text.
bool parse_host_and_port(URL_OBJECT* out, const char* host_start, const char* domain, const char** path_start) {
    const char* path = strchr(host_start, '/');
    if (path == nullptr) path = host_start + strlen(host_start);
    *path_start = path;
    const char* host_end = first_of(host_start, path, ':');
    if (host_end == nullptr) host_end = path;
    const char* host_stop = host_end;
    if (domain != nullptr) {
        if (domain < host_start || domain > host_end) return false;
        host_stop = domain;
    }
    u32 host_length = static_cast<u32>(host_stop - host_start);
    if (host_length < HOST_MIN || host_length > HOST_MAX) return false;
    memcpy(out->host, host_start, host_length);
    if (yb_url_check_host(out->host) != 0 || has_control_or_space(out->host)) return false;
    // Only the "?domain=" form lets a '?' into the host, and printed it would start a query.
    if (strchr(out->host, '?') != nullptr) return false;
    if (*host_end == ':' && host_end + 1 < path) {
        u32 port = 0;
        for (const char* p = host_end + 1; p < path; p++) {
            if (*p < '0' || *p > '9') return false;
            port = port * 10 + static_cast<u32>(*p - '0');
            if (port > PORT_MAX) return false;
        }
        out->port = port;
    }
    if (out->port == 0) out->port = url_object_default_port_for(out->type);
    return true;
}

// Directory, file part, modes and suffix of a parsed path. The file part starts after the last
// '/' before the query.
bool split_path(URL_OBJECT* out, bool has_query) {
    const char* query = has_query ? strchr(out->path, '?') : nullptr;
    const char* path_end = out->path + strlen(out->path);
    const char* file_start = last_of(out->path, query != nullptr ? query : path_end, '/') + 1;
    out->dir = out->path;
    out->dir_len = static_cast<u32>(file_start - out->path);
    if (out->dir_len > URL_PART_MAX) return false;
    out->dir_encode_mode = static_cast<u32>(url_get_encode_mode(out->dir, out->dir_len));
    if (file_start == path_end) {
        if (out->type == URL_TYPE_FTP) {
            out->file = out->path;
            out->dir_len = out->file_len = static_cast<u32>(path_end - out->path);
        } else {
            set_default_page(out);
        }
        return true;
    }
    if (!find_file_part(out, file_start, query, true)) return false;
    yb_get_file_suffix(out);
    return true;
}

// Appends to a bounded text; remembers whether everything fitted.
struct Printer {
    char* out;
    u32 size;
    u32 used;
    bool ok;

    void add(const char* text, u32 length) {
        if (!ok || length >= size - used) {
            ok = false;
            return;
        }
        memcpy(out + used, text, length);
        used += length;
        out[used] = '\0';
    }
    void add(const char* text) { add(text, static_cast<u32>(strlen(text))); }
    // A user or password: every '%' is escaped too, so that the text decodes back to the field
    // (the encoder itself keeps "%41" as it is).
    void add_encoded(const char* field) {
        char escaped[3 * URL_USER_SIZE + 1] = {};
        u32 used_here = 0;
        for (const char* c = field; *c != '\0' && used_here + 3 < sizeof escaped; c++) {
            if (*c == '%') {
                memcpy(escaped + used_here, "%25", 3);
                used_here += 3;
            } else {
                escaped[used_here++] = *c;
            }
        }
        char encoded[3 * URL_USER_SIZE + 1];
        if (url_object_encode_ex(escaped, encoded, sizeof encoded) < 0) {
            ok = false;
            return;
        }
        add(encoded);
    }
    void add_port(u32 port) {
        char text[16];
        yb_snprintf(text, sizeof text, ":%u", port);
        add(text);
    }
};

// The port printers leave out: the default of http, https and ftp; other schemes always show it.
u32 printed_default_port(u32 type) {
    return type == URL_TYPE_HTTP || type == URL_TYPE_HTTPS || type == URL_TYPE_FTP ? DEFAULT_PORT[type] : 0;
}

bool print_head(const URL_OBJECT* url, Printer* p, bool with_user) {
    p->add(scheme_text(url->type));
    // A password without a user ("ftp://:secret@host") is printed too, or it would be lost.
    if (with_user && (url->user[0] != '\0' || url->password[0] != '\0')) {
        p->add_encoded(url->user);
        if (url->password[0] != '\0') {
            p->add(":");
            p->add_encoded(url->password);
        }
        p->add("@");
    }
    p->add(url->host);
    if (url->port != 0 && url->port != printed_default_port(url->type)) p->add_port(url->port);
    return p->ok;
}

int finish_print(Printer* p) {
    if (p->ok) return 0;
    memset(p->out, 0, p->size);
    return -1;
}

}  // namespace

// ---- parsing ----------------------------------------------------------------------------------

int yb_url_to_object(const char* text, u32 len, URL_OBJECT* out) {
    if (text == nullptr || out == nullptr || len < URL_TEXT_MIN || len > URL_TEXT_MAX) return -1;
    const char* head = yb_find_url_head(text, len);
    if (head == nullptr) return -1;
    char work[URL_TEXT_MAX + 1] = {};
    memcpy(work, head, strnlen(head, len - static_cast<u32>(head - text)));
    memset(out, 0, sizeof *out);
    out->type = yb_get_url_type(work, static_cast<u32>(strlen(work)));
    if (out->type == URL_TYPE_UNKNOWN) return -1;
    char* authority = strstr(work, "://");
    if (authority == nullptr) return -1;
    authority += 3;

    bool has_query = false;
    const char* domain = nullptr;
    if (is_http(out->type) && !find_query(out, authority, &has_query, &domain)) return -1;
    char* host_start = authority;
    if (!parse_user_info(out, authority, &host_start)) return -1;
    if (!has_query) {
        char* again = strstr(host_start, "http://");
        if (again != nullptr) *again = '\0';
    }
    yb_trim_postfix_lws(work);
    const char* path_start = nullptr;
    if (!parse_host_and_port(out, host_start, domain, &path_start)) return -1;

    if (*path_start == '\0') {
        out->path[0] = '/';
        if (out->type == URL_TYPE_FTP) {
            out->dir = out->file = out->path;
            out->dir_len = out->file_len = 1;
        } else {
            set_default_page(out);
        }
        return 0;
    }
    if (!store_path(out->path, path_start, static_cast<u32>(strlen(path_start)))) return -1;
    // The "?domain=" form can leave a '?' in a path it does not count as a query; printed, it
    // would start one.
    if (is_http(out->type) && !has_query && strchr(out->path, '?') != nullptr) return -1;
    if (!split_path(out, has_query)) return -1;
    // Spaces stored as %20 and escaped user information make the printed form longer than the text:
    // it must still be a URL this parser takes.
    char printed[URL_PRINT_SIZE];
    if (yb_url_object_to_string(out, printed, sizeof printed) != 0 || strlen(printed) > URL_TEXT_MAX) return -1;
    return 0;
}

int yb_url_object_set_path(URL_OBJECT* url, const char* path, u32 len) {
    if (url == nullptr || path == nullptr || len < 1 || len > PATH_MAX_LENGTH || strnlen(path, len) < len) return -1;
    if (!store_path(url->path, path, len)) return -1;
    url->dir = url->file = nullptr;
    url->dir_len = url->file_len = 0;
    url->dir_encode_mode = url->file_encode_mode = 0;
    url->is_dynamic = 0;
    const char* path_end = url->path + strlen(url->path);
    if (path_end - url->path == 1) {
        set_default_page(url);
        return 0;
    }
    const char* query = strchr(url->path + 1, '?');
    url->is_dynamic = query != nullptr ? 1 : 0;
    const char* slash = last_of(url->path, query != nullptr ? query : path_end, '/');
    const char* file_start = slash != nullptr ? slash + 1 : url->path + 1;
    url->dir = url->path;
    url->dir_len = static_cast<u32>(file_start - url->path);
    url->dir_encode_mode = static_cast<u32>(url_get_encode_mode(url->dir, url->dir_len));
    if (file_start == path_end) {
        set_default_page(url);
        url->is_dynamic = 0;
        return 0;
    }
    if (!find_file_part(url, file_start, query, false)) return -1;
    yb_get_file_suffix(url);
    return 0;
}

int yb_get_file_suffix(URL_OBJECT* url) {
    if (url == nullptr) return -1;
    memset(url->suffix, 0, sizeof url->suffix);
    url->is_binary = 0;
    char decoded[URL_PATH_SIZE];
    if (url->is_dynamic) {
        if (url_object_decode_ex(url->path, decoded, sizeof decoded) < 0) return -1;
        char binary[URL_SUFFIX_SIZE] = {};
        if (yb_is_binary_file(decoded, binary) == 1) {
            memcpy(url->suffix, binary, strlen(binary));
            url->is_binary = 1;
            return 0;
        }
        if (url->file == nullptr) return 0;
        const char* dot = last_of(url->file, url->file + url->file_len, '.');
        u32 length = dot != nullptr ? static_cast<u32>(url->file + url->file_len - dot) : 0;
        if (length >= 2 && length <= SUFFIX_MAX) memcpy(url->suffix, dot, length);
        return 0;
    }
    if (url->file == nullptr) return 0;
    if (url_object_decode_ex(url->file, decoded, sizeof decoded) < 0) return -1;
    // A decoded "%2F" starts a new name: a suffix never reaches back over it.
    const char* slash = strrchr(decoded, '/');
    const char* dot = strrchr(slash != nullptr ? slash : decoded, '.');
    u32 length = dot != nullptr ? static_cast<u32>(strlen(dot)) : 0;
    if (length >= 2 && length <= SUFFIX_MAX) memcpy(url->suffix, dot, length);
    url->is_binary = static_cast<u32>(yb_is_binary_file(url->suffix, nullptr));
    return 0;
}

// ---- printing ---------------------------------------------------------------------------------

int yb_url_object_to_string(const URL_OBJECT* url, char* out, u32 size) {
    if (url == nullptr || out == nullptr || size == 0 || url->host[0] == '\0') return -1;
    Printer p{out, size, 0, true};
    out[0] = '\0';
    print_head(url, &p, true);
    p.add(url->path);
    return finish_print(&p);
}

int yb_url_object_to_ref_url(const URL_OBJECT* url, char* out, u32 size) {
    if (url == nullptr || out == nullptr || size == 0 || url->host[0] == '\0') return -1;
    Printer p{out, size, 0, true};
    out[0] = '\0';
    print_head(url, &p, true);
    if (url->dir != nullptr) {
        p.add(url->dir, url->dir_len);
    } else {
        p.add("/");
    }
    return finish_print(&p);
}

int url_object_to_noauth_string(const char* text, char* out, u32 size) {
    if (text == nullptr || out == nullptr || size < URL_TEXT_MAX + 1) return -1;
    URL_OBJECT url;
    if (yb_url_to_object(text, static_cast<u32>(strnlen(text, URL_TEXT_MAX + 1)), &url) != 0) return -1;
    memset(out, 0, size);
    Printer p{out, URL_TEXT_MAX + 1, 0, true};
    p.add(scheme_text(url.type));
    p.add(url.host);
    if (url.port != url_object_default_port_for(url.type)) p.add_port(url.port);
    u32 room = URL_TEXT_MAX - p.used;
    p.add(url.path, static_cast<u32>(strnlen(url.path, room)));
    yb_trim_postfix_lws(out);
    return strcmp(out, text) != 0 ? 1 : 0;
}

int yb_is_url_object_equal(const URL_OBJECT* a, const URL_OBJECT* b) {
    if (a == nullptr || b == nullptr || a->host[0] == '\0' || b->host[0] == '\0') return 0;
    bool equal = a->type == b->type && yb_stricmp(a->host, b->host) == 0 && strcmp(a->path, b->path) == 0 &&
                 strcmp(a->password, b->password) == 0 && strcmp(a->user, b->user) == 0 && a->port == b->port;
    return equal ? 1 : 0;
}

// ---- scheme and head tests --------------------------------------------------------------------

u32 url_object_default_port_for(u32 type) { return DEFAULT_PORT[type < URL_TYPE_UNKNOWN ? type : static_cast<u32>(URL_TYPE_UNKNOWN)]; }

u32 yb_get_url_type(const char* text, u32 len) {
    if (text == nullptr || len <= 8) return URL_TYPE_UNKNOWN;
    char head[URL_TEXT_MIN + 1] = {};
    memcpy(head, text, strnlen(text, URL_TEXT_MIN));
    yb_strtolower(head);
    if (strstr(head, "http://") != nullptr) return URL_TYPE_HTTP;
    if (strstr(head, "ftp://") != nullptr) return URL_TYPE_FTP;
    if (strstr(head, "https://") != nullptr) return URL_TYPE_HTTPS;
    return URL_TYPE_UNKNOWN;
}

const char* yb_find_url_head(const char* text, u32 len) {
    if (text == nullptr || len <= 8 || len > URL_TEXT_MAX) return nullptr;
    char lower[URL_TEXT_MAX + 1] = {};
    memcpy(lower, text, strnlen(text, len));
    yb_strtolower(lower);
    // The earliest head: an https or ftp URL may carry an http URL in its query.
    const char* found = nullptr;
    static const char* const heads[] = {"http://", "ftp://", "https://"};
    for (const char* head : heads) {
        const char* at = strstr(lower, head);
        if (at != nullptr && (found == nullptr || at < found)) found = at;
    }
    if (found == nullptr || static_cast<u32>(found - lower) >= len - 9) return nullptr;
    return text + (found - lower);
}

int yb_is_dynamic_url(const char* text) {
    if (text == nullptr) return 0;
    bool web = strstr(text, "http://") != nullptr || strstr(text, "https://") != nullptr;
    return web && strchr(text, '?') != nullptr ? 1 : 0;
}

int yb_url_check_host(const char* host) {
    if (host == nullptr || host[0] == '\0') return -1;
    for (const char* dot = strchr(host + 1, '.'); dot != nullptr; dot = strchr(dot + 1, '.')) {
        if (dot[1] != '\0') return 0;
    }
    return -1;
}

// ---- names and host tests ---------------------------------------------------------------------

int yb_get_file_name_from_url(const char* text, u32 len, char* out, u32 size) {
    if (text == nullptr || out == nullptr || size == 0 || len == 0 || strnlen(text, len) < len) return -1;
    URL_OBJECT url;
    if (yb_url_to_object(text, len, &url) != 0) return -1;
    memset(out, 0, size);
    if (url.file == nullptr || url.file_len == 0) {
        yb_snprintf(out, static_cast<int>(size), "%s%s", url.host, DEFAULT_PAGE_SUFFIX);
        return 0;
    }
    memcpy(out, url.file, url.file_len < size - 1 ? url.file_len : size - 1);
    if (yb_decode_file_name(out, url.suffix, size) == 1 && yb_is_file_name_valid(out) == 1) return 0;
    yb_get_valid_name(out, size, url.suffix);
    return 0;
}

int yb_check_if_in_nat_url(const char* url) {
    URL_OBJECT object;
    if (url == nullptr || yb_url_to_object(url, static_cast<u32>(strnlen(url, URL_TEXT_MAX + 1)), &object) != 0) return 0;
    return yb_check_if_in_nat_host(object.host);
}

int yb_is_url_has_user_name(const char* url) {
    URL_OBJECT object;
    if (url == nullptr || yb_url_to_object(url, static_cast<u32>(strnlen(url, URL_TEXT_MAX + 1)), &object) != 0) return 0;
    return object.user[0] != '\0' ? 1 : 0;
}
