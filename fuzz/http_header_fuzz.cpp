// Outside bytes through the response-head parser as a pipe reads them: split into reads (sizes from
// the input's first byte), parsed after each read and compacted while incomplete. A parsed head's
// fields must lie inside what was held; its cookie line is built and its Location turned into a
// redirect target.

#include <stdint.h>
#include <string.h>

#include "engine/connect/http_errors.h"
#include "engine/connect/http_header.h"
#include "engine/connect/http_resource.h"
#include "platform/errors.h"

namespace {

void check_inside(const HTTP_RESPN_HEADER& h, const char* text, u32 length) {
    if (text == nullptr) return;
    if (text < h.buffer || text + length > h.buffer + h.length) __builtin_trap();
}

void check_parsed(const HTTP_RESPN_HEADER& h) {
    if (h.length >= h.buffer_size || h.buffer[h.length] != '\0') __builtin_trap();
    check_inside(h, h.location, h.location_length);
    check_inside(h, h.file_name, h.file_name_length);
    check_inside(h, h.last_modified, h.last_modified_length);
    check_inside(h, h.cookie, h.cookie_length);
    check_inside(h, h.content_encoding, h.content_encoding_length);
    check_inside(h, h.body, h.body_length);
    if (h.body + h.body_length != h.buffer + h.length) __builtin_trap();
    if (h.file_name_length > HTTP_HEAD_FILE_NAME_MAX || h.status_code <= 0) __builtin_trap();
}

// One resource for the whole run, so the target follows redirects from a URL it already left.
HTTP_RESOURCE* fuzz_resource() {
    static HTTP_RESOURCE* resource = nullptr;
    if (resource == nullptr) {
        init_http_resource_module();
        const char url[] = "http://a.example.com/dir/page.php?id=1";
        http_resource_create(url, sizeof url - 1, nullptr, 0, 0, &resource);
    }
    return resource;
}

void follow(const HTTP_RESPN_HEADER& h) {
    HTTP_RESOURCE* resource = fuzz_resource();
    if (resource == nullptr || h.location == nullptr) return;
    const URL_OBJECT* base = resource->redirect_url != nullptr && (h.location_length & 1) ? resource->redirect_url : nullptr;
    int ret = http_resource_set_redirect_url(resource, base, h.location, h.location_length);
    if (ret != SUCCESS && ret != HTTP_ERR_BAD_REDIRECT) __builtin_trap();
    if (h.file_name != nullptr) http_resource_set_server_return_file_name(resource, h.file_name, h.file_name_length);
    char name[256];
    http_resource_get_file_name(resource, name, sizeof name, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const u32 read_size = (data[0] % 97) + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;

    HTTP_RESPN_HEADER h = {};
    http_reset_respn_header(&h);
    int ret = HTTP_ERR_HEAD_INCOMPLETE;
    while (left > 0 && ret == HTTP_ERR_HEAD_INCOMPLETE) {
        char* space = nullptr;
        u32 room = 0;
        ret = http_header_get_read_space(&h, &space, &room);
        if (ret != SUCCESS) break;
        u32 n = room < read_size ? room : read_size;
        if (n > left) n = static_cast<u32>(left);
        memcpy(space, stream, n);
        if (http_header_add_read_bytes(&h, n) != SUCCESS) __builtin_trap();
        stream += n;
        left -= n;
        ret = http_parse_header(&h);
        if (ret == HTTP_ERR_HEAD_INCOMPLETE) http_header_discard_excrescent(&h);
    }
    if (ret == SUCCESS) {
        check_parsed(h);
        char line[1024];
        u32 length = 0;
        int cookie_ret = http_header_get_cookie_line(&h, line, sizeof line, &length);
        // One line, ending in its own line feed.
        if (cookie_ret == SUCCESS && length > 0 && memchr(line, '\n', length) != line + length - 1) __builtin_trap();
        if (cookie_ret != SUCCESS && cookie_ret != ERR_BUFFER_TOO_SMALL) __builtin_trap();
        follow(h);
    } else if (ret != HTTP_ERR_HEAD_INCOMPLETE && ret != HTTP_ERR_BAD_STATUS_LINE && ret != HTTP_ERR_BAD_STATUS_CODE &&
               ret != HTTP_ERR_HEAD_TOO_LARGE) {
        __builtin_trap();
    }
    http_reset_respn_header(&h);
    return 0;
}
