// Outside bytes through the HTTP framing and the file name derived from a task URL. The framing
// must never answer 0, must frame a message the same way whatever follows it, and must ask for
// more on every prefix of a message it frames; the name must be a valid file name of bounded size.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_text.h"
#include "platform/file.h"

namespace {

// The first `length` bytes in a buffer of their own, so that a read past them is caught.
int frame(const std::vector<char>& bytes, size_t length) {
    const std::vector<char> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    return mx_msg_validator_http(part.data(), static_cast<u32>(length));
}

void check_framing(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    const int answer = frame(bytes, size);
    if (answer == 0) __builtin_trap();
    if (answer < 0 || static_cast<size_t>(answer) > size) return;
    const size_t message = static_cast<size_t>(answer);
    if (frame(bytes, message) != answer) __builtin_trap();
    const size_t step = message / 64 + 1;
    for (size_t n = 0; n < message; n += step) {
        const int prefix = frame(bytes, n);
        if (prefix != MX_FRAME_TO_CLOSE && (prefix < 0 || static_cast<size_t>(prefix) <= n)) __builtin_trap();
    }
}

void check_file_name(const uint8_t* data, size_t size) {
    const std::vector<char> url(data, data + size);
    const char* name = mx_get_file_name_from_url(url.data(), static_cast<u32>(url.size()));
    if (name == nullptr) return;
    if (strlen(name) > MX_FILE_NAME_MAX || strlen(name) == 0) __builtin_trap();
    if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_framing(data, size);
    check_file_name(data, size);
    return 0;
}
