// HTTP resource: its pool and kind, creation, the texts it owns, the redirect target and the choice
// of the server's file name.
#include "engine/connect/http_resource.h"

#include <string.h>

#include "engine/connect/http_errors.h"
#include "engine/connect/resource_kind.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"

namespace {

// Keeps the record of one HTTP source: its parsed URL, flags, and the separately allocated
// cookies, referer, server file name and redirect target. Records come from this slab, so
// init_http_resource_module must run before a resource is created, and resources must be destroyed
// before the slab goes. The callbacks registered there give out the record's head and cast it back
// on each call. Texts that may end up in a request are checked for line breaks before they are
// stored, and a redirect Location is resolved against a base URL into a complete URL object. The
// file name is chosen on demand from what the record holds by then.
SLAB* g_pool = nullptr;

const char kCookieWord[] = "Cookie:";
// Length of kCookieWord without its terminator; the two must change together, because the prefix
// test compares exactly this many bytes.
const u32 kCookieWordLength = 7;
const char kDefaultPageSuffix[] = ".html";
// Leaves one byte of a URL_PATH_SIZE buffer for the terminator that resolve_reference writes.
const u32 kPathMax = URL_PATH_SIZE - 1;

// ---- texts ----

bool has_byte(const char* text, u32 length, const char* bytes) {
    for (u32 i = 0; i < length; ++i) {
        // strchr also matches the terminator of `bytes`, so without the second test a NUL in the
        // text would count as a hit.
        if (strchr(bytes, text[i]) != nullptr && text[i] != '\0') return true;
    }
    return false;
}

// Texts arrive with a length but are later used as terminated strings; a NUL inside would silently
// cut them there.
bool holds_nul(const char* text, u32 length) { return memchr(text, '\0', length) != nullptr; }

// A terminated copy of the first `length` bytes into *field (freed first); null for length 0.
int store_text(char** field, const char* text, u32 length) {
    // The old text goes first, so `text` must not point into *field, and a failed allocation
    // leaves the field null instead of restoring the old value.
    yb_free(*field);
    *field = nullptr;
    // Returns before `text` is read, so a null text with length 0 is a valid way to clear the
    // field.
    if (length == 0) return SUCCESS;
    void* block = nullptr;
    int ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) return ret;
    memcpy(block, text, length);
    static_cast<char*>(block)[length] = '\0';
    *field = static_cast<char*>(block);
    return SUCCESS;
}

// A parsed URL copied with its directory and file pointers moved into the copy's own path.
void copy_url(URL_OBJECT* to, const URL_OBJECT* from) {
    // The plain copy leaves dir and file pointing into from's path, which is often a local object
    // of the caller; the next two lines turn them into the same offsets inside to's path.
    memcpy(to, from, sizeof *to);
    if (from->dir != nullptr) to->dir = to->path + (from->dir - from->path);
    if (from->file != nullptr) to->file = to->path + (from->file - from->path);
}

// The referer as kept: trailing white space dropped; nothing when it holds a line break or NUL
// (a later request line would carry it) or does not parse.
u32 usable_referer_length(const char* referer, u32 length) {
    // An unusable referer is not an error: it counts as length 0, and the resource is created
    // without one.
    if (referer == nullptr || length == 0 || length > HTTP_RESOURCE_URL_MAX) return 0;
    while (length > 0 && strchr(" \t\r\n", referer[length - 1]) != nullptr && referer[length - 1] != '\0') --length;
    if (length == 0 || holds_nul(referer, length) || has_byte(referer, length, "\r\n")) return 0;
    // Parsed only as a test; the object is dropped and the caller stores the original text up to
    // the returned length.
    URL_OBJECT parsed;
    return yb_url_to_object(referer, length, &parsed) == 0 ? length : 0;
}

// ---- redirect ----

bool starts_with_ignoring_case(const char* text, u32 length, const char* prefix) {
    u32 n = static_cast<u32>(strlen(prefix));
    // The length is tested first because text need not be terminated and may be shorter than the
    // prefix.
    return length >= n && yb_strnicmp(text, prefix, n) == 0;
}

// Removes "." and ".." segments from a path that starts with '/' (RFC 3986, 5.2.4), in place;
// returns the new length.
u32 remove_dot_segments(char* path, u32 length) {
    // Each round consumes input that begins with a '/', and a segment is copied together with its
    // leading slash. "/a/b/../c" copies "/a" and "/b" (out 4), then "/../" drops "/b" (out 2),
    // then "/c" gives "/a/c", length 4.
    char* in = path;
    u32 left = length;
    u32 out = 0;  // the output grows at the front of the same buffer, never past the input
    auto drop_last_segment = [&] {
        while (out > 0 && path[out - 1] != '/') --out;
        // Removes the slash as well, since the next segment brings its own. With out at 0 nothing
        // happens, so ".." above the root is simply swallowed.
        if (out > 0) --out;
    };
    while (left > 0) {
        if (left >= 3 && memcmp(in, "/./", 3) == 0) {
            in += 2;
            // Two bytes are consumed, not three: the second slash stays as the start of the next
            // segment.
            left -= 2;
        } else if (left == 2 && memcmp(in, "/.", 2) == 0) {
            // A final "/." must leave a directory path, so the dot becomes a slash that the next
            // round copies: "/a/." gives "/a/".
            in[1] = '/';
            in += 1;
            left -= 1;
        } else if (left >= 4 && memcmp(in, "/../", 4) == 0) {
            in += 3;
            left -= 3;
            drop_last_segment();
        } else if (left == 3 && memcmp(in, "/..", 3) == 0) {
            // As for a final "/.": "/a/b/.." is reduced to "/", "/b" is dropped from the output,
            // and the result is "/a/".
            in[2] = '/';
            in += 2;
            left -= 2;
            drop_last_segment();
        } else {
            // Starts behind the leading slash; otherwise the loop would stop at once with n at 0
            // and never advance. An empty segment in "//" is thus kept as a single "/".
            u32 n = 1;
            while (n < left && in[n] != '/') ++n;
            // memmove, because source and target overlap when little or nothing has been dropped
            // so far.
            memmove(path + out, in, n);
            out += n;
            in += n;
            left -= n;
        }
    }
    return out;
}

// The target path and query of a reference (no scheme, no authority) against base's path.
int resolve_reference(const URL_OBJECT* base, const char* ref, u32 ref_length, char* out, u32* out_length) {
    const char* base_path = base->path;
    u32 base_length = static_cast<u32>(strlen(base_path));
    // The path field carries the query too, so it is split off here; slashes or dots inside a
    // query must not take part in the merge.
    const char* base_query = static_cast<const char*>(memchr(base_path, '?', base_length));
    u32 base_path_length = base_query != nullptr ? static_cast<u32>(base_query - base_path) : base_length;
    const char* ref_query = static_cast<const char*>(memchr(ref, '?', ref_length));
    u32 ref_path_length = ref_query != nullptr ? static_cast<u32>(ref_query - ref) : ref_length;

    // Twice the path size: dot segments may shrink what a long merge made.
    char merged[2 * URL_PATH_SIZE];
    u32 n = 0;
    // The query is kept with its '?' and joined again after the dot segments are gone.
    const char* query = ref_query;
    u32 query_length = ref_query != nullptr ? static_cast<u32>(ref + ref_length - ref_query) : 0;
    // A reference of only a query keeps the base path: "?p=2" against "/a/b?x=1" gives "/a/b?p=2".
    if (ref_path_length == 0) {
        memcpy(merged, base_path, base_path_length);
        n = base_path_length;
        if (ref_query == nullptr && base_query != nullptr) {
            query = base_query;
            query_length = static_cast<u32>(base_path + base_length - base_query);
        }
    } else {
        // Stays 0 for a reference that starts with '/', which replaces the whole base path.
        // Otherwise it ends behind the base's last slash: "c" against "/a/b.html" keeps 3 bytes,
        // "/a/", and gives "/a/c".
        u32 dir_length = 0;
        if (ref[0] != '/') {
            for (u32 i = 0; i < base_path_length; ++i) {
                if (base_path[i] == '/') dir_length = i + 1;
            }
        }
        if (dir_length + ref_path_length > sizeof merged) return HTTP_ERR_BAD_REDIRECT;
        memcpy(merged, base_path, dir_length);
        if (dir_length == 0 && ref[0] != '/') merged[dir_length++] = '/';
        memcpy(merged + dir_length, ref, ref_path_length);
        n = remove_dot_segments(merged, dir_length + ref_path_length);
    }
    // Checked on the reduced path plus query, so a long merge that shrinks enough is still taken.
    // `out` must have room for URL_PATH_SIZE bytes.
    if (n + query_length > kPathMax) return HTTP_ERR_BAD_REDIRECT;
    memcpy(out, merged, n);
    if (query_length > 0) memcpy(out + n, query, query_length);
    out[n + query_length] = '\0';
    *out_length = n + query_length;
    return SUCCESS;
}

// The redirect target of a Location into target; see the header for the forms taken.
int make_redirect_target(const URL_OBJECT* base, const char* location, u32 length, URL_OBJECT* target) {
    // The order of the forms matters: a full URL first, then "//host", and only then the forms
    // that stay on the base's host. Tested later, "//host/x" would be resolved as a path.
    if (starts_with_ignoring_case(location, length, "http://") ||
        starts_with_ignoring_case(location, length, "https://") ||
        starts_with_ignoring_case(location, length, "ftp://")) {
        return yb_url_to_object(location, length, target) == 0 ? static_cast<int>(SUCCESS) : HTTP_ERR_BAD_REDIRECT;
    }
    if (starts_with_ignoring_case(location, length, "//")) {
        char text[HTTP_RESOURCE_URL_MAX + 1];
        const char* scheme = base->type == URL_TYPE_HTTPS ? "https:" : "http:";
        u32 scheme_length = static_cast<u32>(strlen(scheme));
        if (scheme_length + length > HTTP_RESOURCE_URL_MAX) return HTTP_ERR_BAD_REDIRECT;
        memcpy(text, scheme, scheme_length);
        memcpy(text + scheme_length, location, length);
        return yb_url_to_object(text, scheme_length + length, target) == 0 ? static_cast<int>(SUCCESS) : HTTP_ERR_BAD_REDIRECT;
    }
    // Only a colon before the first slash counts. A Location that starts with '/' has an empty
    // first segment, so a colon further along its path does no harm.
    const char* slash = static_cast<const char*>(memchr(location, '/', length));
    u32 first_segment = slash != nullptr ? static_cast<u32>(slash - location) : length;
    if (memchr(location, ':', first_segment) != nullptr) {
        // Another scheme, or a host:port written without one: only a path after it is usable.
        if (slash == nullptr || (first_segment + 1 < length && slash[1] == '/')) return HTTP_ERR_BAD_REDIRECT;
        // For "h:8080/x" the first 9 bytes are dropped and "/x" is resolved. The host and port
        // written there are ignored; the request stays on the base's host.
        length -= first_segment;
        location = slash;
    }
    char path[URL_PATH_SIZE];
    u32 path_length = 0;
    int ret = resolve_reference(base, location, length, path, &path_length);
    if (ret != SUCCESS) return ret;
    // Everything but the path, such as host, port and type, comes from the base; the resolved path
    // then replaces the copied one.
    copy_url(target, base);
    return yb_url_object_set_path(target, path, path_length) == 0 ? static_cast<int>(SUCCESS) : HTTP_ERR_BAD_REDIRECT;
}

// ---- file names ----

enum NameResult { kNameValid, kNameInvalid, kNameTooLong };

// name (length characters) decoded into out with the suffix appended when missing.
NameResult decode_name(const char* name, u32 length, const char* suffix, char* out, u32 size) {
    memset(out, 0, size);
    // `size` counts the terminator, which the memset above supplies, so a name of exactly `size`
    // characters is already too long. `out` is left empty.
    if (length >= size) return kNameTooLong;
    memcpy(out, name, length);
    if (yb_decode_file_name(out, suffix, size) == 1 && yb_is_file_name_valid(out) == 1) return kNameValid;
    // The decoder worked in place, so the rejected text is wiped; callers go on to another source
    // or return with an empty `out`.
    memset(out, 0, size);
    return kNameInvalid;
}

bool has_binary_suffix(const char* name) {
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return false;
    // Large enough because http_resource_set_server_return_file_name cuts the stored name to this
    // maximum; the zero fill terminates the suffix copied without its NUL.
    char suffix[HTTP_SERVER_FILE_NAME_MAX + 1] = {};
    memcpy(suffix, dot, strlen(dot));
    return yb_is_binary_file(suffix, nullptr) == 1;
}

// A URL's own file name with its suffix, when that suffix is a binary one.
bool has_binary_file(const URL_OBJECT* url) { return url->file != nullptr && url->file_len > 0 && url->is_binary; }

// ---- the kind ----

// What the connect manager's adders know: a relation map, and for an offline-cloud copy its mark
// and cookie text.
int kind_create(const RESOURCE_PARAM* param, RESOURCE** out) {
    if (param == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    HTTP_RESOURCE* resource = nullptr;
    int ret = http_resource_create_ex(param->url, param->url_length, param->referer, param->referer_length,
                                      param->is_origin, param->is_relation, param->relation_block_count,
                                      param->relation_blocks, param->relation_file_size, &resource);
    if (ret != SUCCESS) return ret;
    if (param->is_nimbo) http_resource_set_nimbo(resource, 1);
    if (param->cookie != nullptr) ret = http_resource_set_cookies(resource, param->cookie, param->cookie_length);
    // A refused cookie text fails the whole creation, so the resource just made is destroyed here
    // and *out is not touched.
    if (ret != SUCCESS) {
        http_resource_destroy(&resource);
        return ret;
    }
    *out = &resource->head;
    return SUCCESS;
}

int kind_destroy(RESOURCE** resource) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    // The cast works only while head is the first member of HTTP_RESOURCE, since kind_create
    // handed out the address of head.
    HTTP_RESOURCE* http = reinterpret_cast<HTTP_RESOURCE*>(*resource);
    *resource = nullptr;
    return http_resource_destroy(&http);
}

int kind_get_file_name(RESOURCE* resource, char* out, u32 size, int force) {
    return http_resource_get_file_name(reinterpret_cast<HTTP_RESOURCE*>(resource), out, size, force);
}

int kind_is_origin(RESOURCE* resource) {
    return static_cast<int>(http_resource_is_origin(reinterpret_cast<HTTP_RESOURCE*>(resource)));
}

int kind_is_nimbo(RESOURCE* resource) {
    return static_cast<int>(http_resource_is_nimbo(reinterpret_cast<HTTP_RESOURCE*>(resource)));
}

int kind_is_support_range(RESOURCE* resource) {
    return static_cast<int>(http_resource_is_support_range(reinterpret_cast<HTTP_RESOURCE*>(resource)));
}

// Requests go to the redirect target once there is one.
int kind_get_host(RESOURCE* resource, char* out, u32 size) {
    auto* http = reinterpret_cast<HTTP_RESOURCE*>(resource);
    const URL_OBJECT* url = http->redirect_url != nullptr ? http->redirect_url : &http->url;
    // On 0 `out` is not written, so the caller must not read it. The host is given without its
    // port.
    if (size == 0 || url->host[0] == '\0') return 0;
    yb_snprintf(out, static_cast<int>(size), "%s", url->host);
    return 1;
}

RESOURCE_KIND_OPS http_kind() {
    RESOURCE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.destroy = kind_destroy;
    ops.get_file_name = kind_get_file_name;
    ops.is_origin = kind_is_origin;
    ops.is_nimbo = kind_is_nimbo;
    ops.is_support_range = kind_is_support_range;
    ops.get_host = kind_get_host;
    return ops;
}

}  // namespace

// ---- module ----

int init_http_resource_module(void) {
    // Repeated calls keep the existing slab, so records already taken stay valid; only the
    // registration is done again.
    if (g_pool == nullptr) {
        int ret = mpool_create_slab(sizeof(HTTP_RESOURCE), HTTP_RESOURCE_SLAB_COUNT, 0, &g_pool);
        if (ret != SUCCESS) {
            g_pool = nullptr;
            return yb_pass_up(ret);
        }
    }
    RESOURCE_KIND_OPS ops = http_kind();
    return rk_register_resource_kind(RESOURCE_TYPE_HTTP, &ops);
}

int uninit_http_resource_module(void) {
    // The kind is withdrawn before its slab goes, so that no resource is asked for through the
    // kind once the pool is gone.
    rk_register_resource_kind(RESOURCE_TYPE_HTTP, nullptr);
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    return SUCCESS;
}

// ---- creation ----

int http_resource_create(const char* url, u32 url_length, const char* referer, u32 referer_length, u32 is_origin,
                         HTTP_RESOURCE** out) {
    return http_resource_create_ex(url, url_length, referer, referer_length, is_origin, 0, 0, nullptr, 0, out);
}

int http_resource_create_ex(const char* url, u32 url_length, const char* referer, u32 referer_length, u32 is_origin,
                            u32 is_relation, u32 relation_block_count, const HTTP_RELATION_BLOCK* relation_block_map,
                            u64 container_size, HTTP_RESOURCE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (url == nullptr || url_length == 0 || url_length > HTTP_RESOURCE_URL_MAX || holds_nul(url, url_length))
        return HTTP_ERR_BAD_URL;
    // The URL is parsed and checked on the stack before a record is taken, so a bad URL has
    // nothing to give back.
    URL_OBJECT parsed;
    if (yb_url_to_object(url, url_length, &parsed) != 0) return HTTP_ERR_BAD_URL;
    // The parser's success is not enough: a URL of another type, such as ftp, is refused here,
    // although a redirect may lead to one.
    if (parsed.type != URL_TYPE_HTTP && parsed.type != URL_TYPE_HTTPS) return HTTP_ERR_BAD_URL;

    HTTP_RESOURCE* resource = nullptr;
    int ret = mpool_take_record(g_pool, &resource);
    if (ret != SUCCESS) return ret;
    // The zero fill makes the owned pointers null, which store_text and http_resource_destroy
    // need, as both free whatever the fields hold. It must come before the head is initialised.
    memset(resource, 0, sizeof *resource);
    init_resource_info(&resource->head, RESOURCE_TYPE_HTTP);
    copy_url(&resource->url, &parsed);
    // Keep-alive and range support are assumed from the start, unlike the flags left at 0 by the
    // zero fill.
    resource->is_keep_alive = 1;
    resource->is_support_range = 1;
    resource->is_relation = is_relation;
    resource->relation_block_count = relation_block_count;
    // Only the pointer is kept and destroy does not free it, so the caller's block map must
    // outlive the resource.
    resource->relation_block_map = relation_block_map;
    resource->server_file_size = container_size;
    resource->is_origin = is_origin;
    if (is_origin) set_resource_level(&resource->head, RESOURCE_LEVEL_SERVICE);
    u32 kept = usable_referer_length(referer, referer_length);
    ret = store_text(&resource->referer, referer, kept);
    if (ret != SUCCESS) {
        mpool_free_slip(g_pool, resource);
        return ret;
    }
    *out = resource;
    return SUCCESS;
}

int http_resource_destroy(HTTP_RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr) return ERR_INVALID_ARGUMENT;
    HTTP_RESOURCE* r = *resource;
    // These four blocks are what the record owns; a new owned field must be freed here too.
    yb_free(r->cookies);
    yb_free(r->redirect_url);
    yb_free(r->referer);
    yb_free(r->server_file_name);
    uninit_resource_info(&r->head);
    mpool_free_slip(g_pool, r);
    *resource = nullptr;
    return SUCCESS;
}

// ---- accessors ----

URL_OBJECT* http_resource_get_url_object(HTTP_RESOURCE* resource) {
    // An empty host counts as no URL, so callers get null for it as well as for a null resource.
    return resource == nullptr || resource->url.host[0] == '\0' ? nullptr : &resource->url;
}

URL_OBJECT* http_resource_get_redirect_url_object(HTTP_RESOURCE* resource) {
    return resource == nullptr ? nullptr : resource->redirect_url;
}

const char* http_resource_get_ref_url(const HTTP_RESOURCE* resource) {
    return resource == nullptr ? nullptr : resource->referer;
}

const char* http_resource_get_cookies(const HTTP_RESOURCE* resource) {
    return resource == nullptr ? nullptr : resource->cookies;
}

const char* http_resource_get_cookies_for_host(const HTTP_RESOURCE* resource, const char* host) {
    if (resource == nullptr || resource->cookies == nullptr || host == nullptr) return nullptr;
    return yb_stricmp(resource->cookie_host, host) == 0 ? resource->cookies : nullptr;
}

u32 http_resource_is_support_range(const HTTP_RESOURCE* resource) {
    return resource == nullptr ? 0 : resource->is_support_range;
}
u32 http_resource_is_origin(const HTTP_RESOURCE* resource) { return resource == nullptr ? 0 : resource->is_origin; }
u32 http_resource_is_nimbo(const HTTP_RESOURCE* resource) { return resource == nullptr ? 0 : resource->is_nimbo; }
u32 http_resource_get_gzip(const HTTP_RESOURCE* resource) { return resource == nullptr ? 0 : resource->accept_gzip; }
u32 http_resource_get_send_gzip(const HTTP_RESOURCE* resource) {
    return resource == nullptr ? 0 : resource->send_gzip;
}
u64 http_resource_get_post_content_len(const HTTP_RESOURCE* resource) {
    return resource == nullptr ? 0 : resource->post_content_length;
}

int http_resource_set_nimbo(HTTP_RESOURCE* resource, u32 flag) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    resource->is_nimbo = flag;
    return SUCCESS;
}

int http_resource_set_gzip(HTTP_RESOURCE* resource, u32 flag) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    resource->accept_gzip = flag;
    return SUCCESS;
}

int http_resource_set_send_gzip(HTTP_RESOURCE* resource, u32 flag) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    resource->send_gzip = flag;
    return SUCCESS;
}

int http_resource_set_post_content_len(HTTP_RESOURCE* resource, u64 length) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    resource->post_content_length = length;
    // Set for a length of 0 too: calling this at all is what makes the resource a POST.
    resource->is_post = 1;
    return SUCCESS;
}

// ---- texts ----

int http_resource_set_cookies(HTTP_RESOURCE* resource, const char* text, u32 max_length) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    // Without a host of their own, cookies belong to the host of the original URL, not to that of
    // a redirect target.
    return http_resource_set_cookies_of_host(resource, text, max_length, resource->url.host);
}

int http_resource_set_cookies_of_host(HTTP_RESOURCE* resource, const char* text, u32 max_length, const char* host) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    // Old cookies and their host go before the new text is looked at, so a refused text or failed
    // allocation leaves none, and a null or empty text clears them. `text` must therefore not
    // point into the stored cookies.
    yb_free(resource->cookies);
    resource->cookies = nullptr;
    memset(resource->cookie_host, 0, sizeof resource->cookie_host);
    u32 length = text == nullptr ? 0 : static_cast<u32>(strnlen(text, max_length));
    u32 line = length;  // without the final line end
    if (line > 0 && text[line - 1] == '\n') --line;
    if (line > 0 && text[line - 1] == '\r' && line < length) --line;
    if (line == 0) return SUCCESS;
    // One header line only: a line break inside would add lines of the sender's choosing.
    if (has_byte(text, line, "\r\n")) return HTTP_ERR_BAD_URL;
    bool has_word = line >= kCookieWordLength && yb_strnicmp(text, kCookieWord, kCookieWordLength) == 0;
    const char* prefix = has_word ? "" : "Cookie: ";
    // A line end that came with the text is kept as it is; only a missing one is added. "a=1"
    // becomes "Cookie: a=1\r\n", 8 + 3 + 2 = 13 bytes and the terminator.
    const char* ending = line < length ? "" : "\r\n";
    u32 prefix_length = static_cast<u32>(strlen(prefix));
    u32 total = prefix_length + length + static_cast<u32>(strlen(ending));
    void* block = nullptr;
    int ret = yb_malloc(total + 1, &block);
    if (ret != SUCCESS) return ret;
    char* cookies = static_cast<char*>(block);
    memcpy(cookies, prefix, prefix_length);
    memcpy(cookies + prefix_length, text, length);
    memcpy(cookies + prefix_length + length, ending, strlen(ending));
    cookies[total] = '\0';
    resource->cookies = cookies;
    // Copied without a terminator; the memset above provides it, which is why one byte is held
    // back.
    if (host != nullptr) memcpy(resource->cookie_host, host, strnlen(host, sizeof resource->cookie_host - 1));
    return SUCCESS;
}

int http_resource_set_server_return_file_name(HTTP_RESOURCE* resource, const char* name, u32 length) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    u32 kept = name == nullptr ? 0 : static_cast<u32>(strnlen(name, length));
    // The limit keeps has_binary_suffix inside its buffer. The cut is at the end, so an overlong
    // name can lose its suffix and then no longer count as binary.
    if (kept > HTTP_SERVER_FILE_NAME_MAX) kept = HTTP_SERVER_FILE_NAME_MAX;
    return store_text(&resource->server_file_name, name, kept);
}

int http_resource_set_last_modified(HTTP_RESOURCE* /*resource*/, const char* /*value*/, u32 /*length*/) {
    return SUCCESS;
}

// ---- redirect ----

int http_resource_set_redirect_url(HTTP_RESOURCE* resource, const URL_OBJECT* base, const char* location,
                                   u32 length) {
    if (resource == nullptr || location == nullptr || length == 0) return HTTP_ERR_BAD_REDIRECT;
    if (holds_nul(location, length) || has_byte(location, length, "\r\n")) return HTTP_ERR_BAD_REDIRECT;
    // A fragment is meant for the client and is not part of a request. A Location of only "#top"
    // leaves nothing and is refused.
    const char* fragment = static_cast<const char*>(memchr(location, '#', length));
    if (fragment != nullptr) length = static_cast<u32>(fragment - location);
    if (length == 0) return HTTP_ERR_BAD_REDIRECT;
    // The default is the original URL, not an earlier target; in a chain of redirects the caller
    // passes the URL that answered.
    if (base == nullptr) base = &resource->url;

    // Built completely in a local object, so `base` may be the stored redirect target itself, and
    // a failure leaves that target unchanged.
    URL_OBJECT target;
    int ret = make_redirect_target(base, location, length, &target);
    if (ret != SUCCESS) return ret;
    if (resource->redirect_url == nullptr) {
        void* block = nullptr;
        ret = yb_malloc(sizeof(URL_OBJECT), &block);
        if (ret != SUCCESS) return ret;
        resource->redirect_url = static_cast<URL_OBJECT*>(block);
    }
    copy_url(resource->redirect_url, &target);
    return SUCCESS;
}

// ---- file name ----

int http_resource_get_file_name(HTTP_RESOURCE* resource, char* out, u32 size, int force) {
    if (out == nullptr || size == 0) return 0;
    memset(out, 0, size);
    if (resource == nullptr) return 0;
    const char* server_name = resource->server_file_name;
    const URL_OBJECT* url = &resource->url;
    const URL_OBJECT* redirect = resource->redirect_url;

    // A server name shuts out the redirect's name even when it is not usable itself; the search
    // then goes on with the resource's own URL. The redirect's name is also passed over when the
    // redirect is dynamic but the original URL is not.
    if (server_name != nullptr) {
        if (has_binary_suffix(server_name) &&
            decode_name(server_name, static_cast<u32>(strlen(server_name)), strrchr(server_name, '.'), out, size) ==
                kNameValid)
            return 1;
    } else if (redirect != nullptr && has_binary_file(redirect) && (url->is_dynamic || !redirect->is_dynamic)) {
        NameResult result = decode_name(redirect->file, redirect->file_len, redirect->suffix, out, size);
        // An invalid name lets the next source try, but one too long for `out` ends the search
        // with 0, even with force set. An overlong server name, in contrast, falls through.
        if (result != kNameInvalid) return result == kNameValid ? 1 : 0;
    }
    if (has_binary_file(url)) {
        NameResult result = decode_name(url->file, url->file_len, url->suffix, out, size);
        if (result != kNameInvalid) return result == kNameValid ? 1 : 0;
    }
    // Up to here only names with a binary suffix were accepted; without force the caller learns
    // that there is none.
    if (!force) return 0;

    char host_page[URL_HOST_SIZE + sizeof kDefaultPageSuffix] = {};
    // The forced choice takes names of any kind: the server's, then the original URL's file, then
    // a page name made from the host. The redirect's file is not considered.
    const char* name = server_name;
    u32 length = server_name != nullptr ? static_cast<u32>(strlen(server_name)) : 0;
    if (name == nullptr && url->file != nullptr && url->file_len > 0) {
        name = url->file;
        length = url->file_len;
    }
    // With no file in the URL, "example.com" gives "example.com.html".
    if (name == nullptr) {
        yb_strcat(host_page, url->host, URL_HOST_SIZE - 1);
        yb_strcat(host_page, kDefaultPageSuffix, sizeof kDefaultPageSuffix - 1);
        name = host_page;
        length = static_cast<u32>(strlen(host_page));
    }
    // Force does not guarantee a name: one that is invalid or too long still returns 0 with `out`
    // empty.
    return decode_name(name, length, nullptr, out, size) == kNameValid ? 1 : 0;
}
