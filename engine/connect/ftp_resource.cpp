// FTP resource: its pool and kind, the checks an ftp URL must pass before any command carries its
// parts, and the file name it offers the task.
#include "engine/connect/ftp_resource.h"

#include <string.h>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/resource_kind.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/url_coding.h"

namespace {

SLAB* g_pool = nullptr;

bool is_line_break(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// A CR, LF or NUL as it is, or as the escape a decoded spelling turns into one.
bool holds_line_break(const char* text, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        if (is_line_break(text[i])) return true;
        if (text[i] == '%' && i + 2 < length && text[i + 1] == '0' &&
            strchr("0aAdD", text[i + 2]) != nullptr)
            return true;
    }
    return false;
}

// What every command built from the URL may carry: user and password (already decoded), directory
// and file name (as written; each spelling the pipe tries derives from that text).
bool parts_fit_commands(const URL_OBJECT* url) {
    return !holds_line_break(url->user, static_cast<u32>(strlen(url->user))) &&
           !holds_line_break(url->password, static_cast<u32>(strlen(url->password))) &&
           (url->dir == nullptr || !holds_line_break(url->dir, url->dir_len)) &&
           !holds_line_break(url->file, url->file_len);
}

// A URL that ends in a folder ("ftp://host/" or ".../pub/") names no file: its file part is then
// the path itself.
bool has_file_name(const URL_OBJECT* url) {
    return url->file != nullptr && url->file_len > 0 && memchr(url->file, '/', url->file_len) == nullptr;
}

// ftp URLs have no query; a '?' would reach RETR as part of the name.
bool has_query(const URL_OBJECT* url) { return url->is_dynamic || strchr(url->path, '?') != nullptr; }

// ---- the kind ----

int kind_create(const RESOURCE_PARAM* param, RESOURCE** out) {
    if (param == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    FTP_RESOURCE* resource = nullptr;
    int ret = ftp_resource_create(param->url, param->url_length, param->is_origin, &resource);
    if (ret != SUCCESS) return ret;
    *out = &resource->head;
    return SUCCESS;
}

int kind_destroy(RESOURCE** resource) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    auto* ftp = reinterpret_cast<FTP_RESOURCE*>(*resource);
    int ret = ftp_resource_destroy(&ftp);
    if (ret == SUCCESS) *resource = nullptr;
    return ret;
}

int kind_get_file_name(RESOURCE* resource, char* out, u32 size, int force) {
    return ftp_resource_get_file_name(reinterpret_cast<FTP_RESOURCE*>(resource), out, size, force);
}

int kind_is_origin(RESOURCE* resource) {
    return resource != nullptr ? static_cast<int>(reinterpret_cast<FTP_RESOURCE*>(resource)->is_origin) : 0;
}

int kind_is_support_range(RESOURCE* resource) {
    return static_cast<int>(ftp_resource_is_support_range(reinterpret_cast<FTP_RESOURCE*>(resource)));
}

int kind_get_host(RESOURCE* resource, char* out, u32 size) {
    const char* host = reinterpret_cast<FTP_RESOURCE*>(resource)->url.host;
    u32 length = static_cast<u32>(strlen(host));
    if (length == 0 || length >= size) return 0;
    memcpy(out, host, length + 1);
    return 1;
}

}  // namespace

// ---- pool and kind ----

int init_ftp_resource_pool(void) {
    if (g_pool != nullptr) return SUCCESS;
    int ret = mpool_create_slab(sizeof(FTP_RESOURCE), FTP_RESOURCE_POOL_COUNT, 0, &g_pool);
    if (ret != SUCCESS) g_pool = nullptr;
    return yb_pass_up(ret);
}

int uninit_ftp_resource_pool(void) {
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    return SUCCESS;
}

int ftp_resource_register_kind(void) {
    RESOURCE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.destroy = kind_destroy;
    ops.get_file_name = kind_get_file_name;
    ops.is_origin = kind_is_origin;
    ops.is_support_range = kind_is_support_range;
    ops.get_host = kind_get_host;
    return rk_register_resource_kind(RESOURCE_TYPE_FTP, &ops);
}

void ftp_resource_unregister_kind(void) { rk_register_resource_kind(RESOURCE_TYPE_FTP, nullptr); }

// ---- create and destroy ----

int ftp_resource_create(const char* url, u32 url_length, u32 is_origin, FTP_RESOURCE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (url == nullptr || url_length == 0 || url_length > FTP_RESOURCE_URL_MAX || memchr(url, '\0', url_length))
        return FTP_ERR_BAD_URL;
    FTP_RESOURCE* resource = nullptr;
    int ret = mpool_take_record(g_pool, &resource);
    if (ret != SUCCESS) return ret;
    memset(resource, 0, sizeof *resource);
    // Parsed in place: the directory and file pointers point into the record's own path.
    URL_OBJECT* parsed = &resource->url;
    if (yb_url_to_object(url, url_length, parsed) != 0 || parsed->type != URL_TYPE_FTP || has_query(parsed) ||
        !has_file_name(parsed) || !parts_fit_commands(parsed)) {
        mpool_free_slip(g_pool, resource);
        return FTP_ERR_BAD_URL;
    }
    init_resource_info(&resource->head, RESOURCE_TYPE_FTP);
    resource->is_origin = is_origin != 0 ? 1 : 0;
    if (resource->is_origin) set_resource_level(&resource->head, RESOURCE_LEVEL_SERVICE);
    *out = resource;
    return SUCCESS;
}

int ftp_resource_destroy(FTP_RESOURCE** resource) {
    if (resource == nullptr || *resource == nullptr || (*resource)->head.resource_type != RESOURCE_TYPE_FTP)
        return FTP_ERR_NO_HOST;
    uninit_resource_info(&(*resource)->head);
    mpool_free_slip(g_pool, *resource);
    *resource = nullptr;
    return SUCCESS;
}

// ---- questions ----

int ftp_resource_get_file_name(FTP_RESOURCE* resource, char* out, u32 size, int force) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    if (resource == nullptr || !has_file_name(&resource->url)) return 0;
    const URL_OBJECT* url = &resource->url;

    char name[URL_PATH_SIZE] = {};
    memcpy(name, url->file, url->file_len);
    char decoded[URL_PATH_SIZE] = {};
    if (url_object_decode_ex(name, decoded, sizeof decoded) < 0) return 0;
    const char* dot = strrchr(decoded, '.');
    u32 suffix_length = dot != nullptr ? static_cast<u32>(strlen(dot + 1)) : 0;
    char suffix[FTP_FILE_SUFFIX_MAX + 2] = {};
    bool binary = false;
    if (suffix_length > 0 && suffix_length <= FTP_FILE_SUFFIX_MAX) {
        memcpy(suffix, dot, suffix_length + 1);
        char probe[sizeof suffix];
        memcpy(probe, suffix, sizeof probe);
        binary = yb_is_binary_file(probe, nullptr) == 1;
    }
    if (!binary && !force) return 0;
    if (yb_decode_file_name(name, binary ? suffix : nullptr, sizeof name) != 1) return 0;
    if (yb_is_file_name_valid(name) != 1 || strlen(name) >= size) return 0;
    memcpy(out, name, strlen(name) + 1);
    return 1;
}

u32 ftp_resource_is_support_range(const FTP_RESOURCE* resource) {
    return resource != nullptr ? resource->is_support_range : 0;
}

const char* ftp_resource_get_file_suffix(const FTP_RESOURCE* resource, u32* is_binary) {
    if (resource == nullptr) return nullptr;
    if (is_binary != nullptr) *is_binary = resource->url.is_binary;
    return resource->url.suffix;
}
