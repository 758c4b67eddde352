// libFuzzer target: outside bytes as an FTP server's control connection delivers them, cut into the
// replies (single- and multi-line) a pipe handles one after another, with each reply's text read as the 227, 213 and 150
// numbers it may carry. Every reply must lie inside what was held and name a line with its code;
// every number read must be within its bounds.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/ftp_reply.h"
#include "platform/errors.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_numbers(const char* text, u32 length) {
    char host[FTP_PASV_HOST_SIZE];
    u32 port = 0;
    if (ftp_reply_parse_pasv(text, length, host, sizeof host, &port) == SUCCESS) {
        require(strlen(host) < FTP_PASV_HOST_SIZE);
        require(port >= 1 && port <= 65535);
        u32 dots = 0;
        for (const char* p = host; *p != '\0'; ++p) {
            require(is_digit(*p) || *p == '.');
            dots += *p == '.' ? 1 : 0;
        }
        require(dots == 3);
    }
    u64 size = 0;
    if (ftp_reply_parse_size(text, length, &size) == SUCCESS) {
        // The text is the number, perhaps with leading zeros.
        u32 skip = 0;
        while (skip + 1 < length && text[skip] == '0') ++skip;
        char printed[32];
        snprintf(printed, sizeof printed, "%llu", static_cast<unsigned long long>(size));
        require(std::string(text + skip, length - skip) == printed);
    }
    ftp_reply_parse_transfer_size(text, length, &size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // Room for replies past the 64 KiB bound.
    if (size == 0 || size > 2 * FTP_REPLY_MAX) return 0;
    u32 flags = data[0] & 3u;
    std::string held(reinterpret_cast<const char*>(data) + 1, size - 1);
    u32 at = 0;
    while (at < held.size()) {
        FTP_REPLY reply;
        const char* buffer = held.data() + at;
        u32 length = static_cast<u32>(held.size() - at);
        int ret = ftp_reply_next(buffer, length, flags, &reply);
        require(ret == SUCCESS || ret == FTP_ERR_REPLY_INCOMPLETE || ret == FTP_ERR_REPLY_TOO_LONG);
        if (ret != SUCCESS) break;
        require(reply.text_length + 6 <= FTP_REPLY_LINE_MAX);
        require(reply.end >= 6 && reply.end <= length);
        require(buffer[reply.end - 2] == '\r' && buffer[reply.end - 1] == '\n');
        require(reply.text_offset >= 4 && reply.text_offset + reply.text_length + 2 == reply.end);
        const char* line = buffer + reply.text_offset - 4;
        require(is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) && line[3] == ' ');
        require(reply.code == static_cast<u32>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0')));
        check_numbers(buffer + reply.text_offset, reply.text_length);
        at += reply.end;
    }
    return 0;
}
