// Outside bytes through the streaming server's request reader as a connection collects them: a
// head is looked for in what came so far, and a complete one is read. What is read must agree
// with the head: its length lies inside the bytes, and a refused request leaves the record alone.

#include <stdint.h>
#include <string.h>

#include "engine/vod/http_vod_request.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > HTTP_VOD_REQUEST_BUFFER_SIZE) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const u32 length = static_cast<u32>(size);
    const u32 head = http_server_head_length(text, length);
    if (head > length || (head != 0 && (head < 4 || memcmp(text + head - 4, "\r\n\r\n", 4) != 0))) __builtin_trap();

    HTTP_VOD_REQUEST out = {};
    out.task_id = 0xA5A5A5A5u;
    const int ret = http_server_parse_get_request(text, length, &out);
    if (ret == SUCCESS) {
        if (head == 0 || out.head_length != head || memcmp(text, "GET ", 4) != 0) __builtin_trap();
        if (out.start_byte > 1 || (out.start_byte == 1 && out.start == 0)) __builtin_trap();
    } else if (ret != VOD_ERR_BAD_REQUEST || out.task_id != 0xA5A5A5A5u) {
        __builtin_trap();
    }
    return 0;
}
