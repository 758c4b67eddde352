// Packed links and link kinds.

#include "manager/cloud/rc_quillon_url.h"

#include <string.h>
#include <strings.h>

#include <vector>

#include "manager/core/mx_text.h"
#include "manager/core/task_info.h"
#include "platform/errors.h"

namespace {

constexpr char kQuillonScheme[] = "quillon://";
constexpr u32 kQuillonSchemeLength = sizeof kQuillonScheme - 1;

bool starts_with(const char* text, u32 length, const char* prefix) {
    const size_t n = strlen(prefix);
    // The length test comes first, so a text without a terminator is not read past its end.
    return length >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

int rc_get_url_type(const char* url, u32 length, u32* type) {
    if (url == nullptr || type == nullptr || length < RC_URL_MIN_LENGTH) return RC_ERR_BAD_URL_TYPE;
    struct Kind {
        const char* scheme;
        u32 type;
    };
    static const Kind kKinds[] = {
        {"http://", DT_TASK_TYPE_URL},   {"ftp://", DT_TASK_TYPE_URL},         {"https://", DT_TASK_TYPE_URL},
        {"ed2k://", DT_TASK_TYPE_EMULE}, {"magnet:?", DT_TASK_TYPE_BT_MAGNET},
    };
    for (const Kind& kind : kKinds) {
        if (starts_with(url, length, kind.scheme)) {
            *type = kind.type;
            return SUCCESS;
        }
    }
    return RC_ERR_BAD_URL_TYPE;
}

int rc_is_quillon_url(const char* text, u32 length) {
    return text != nullptr && starts_with(text, length, kQuillonScheme) ? 1 : 0;
}

int rc_decode_quillon_url(const char* text, u32 length, char* out, u32 out_size, u32* out_len) {
    if (out == nullptr || out_len == nullptr || out_size == 0 || !rc_is_quillon_url(text, length)) {
        return RC_ERR_BAD_URL_TYPE;
    }
    const u32 packed = length - kQuillonSchemeLength;
    // Four characters give three bytes; the 4 extra cover an incomplete group. 18 characters get 4
    // * 3 + 4 = 16 bytes and need at most 13.
    std::vector<char> decoded(packed / 4 * 3 + 4, '\0');
    const int count = mx_base64_decode_v2(text + kQuillonSchemeLength, packed, decoded.data(),
                                          static_cast<u32>(decoded.size()));
    // The count is compared before the fillers are taken off, so a short text never gives a
    // negative length.
    if (count < static_cast<int>(RC_URL_MIN_LENGTH + 2 * RC_QUILLON_FILLER)) return RC_ERR_BAD_URL_TYPE;
    // The smallest count let through, 13, gives a link of 9.
    const u32 link_len = static_cast<u32>(count) - 2 * RC_QUILLON_FILLER;
    if (link_len + 1 > out_size) return RC_ERR_BAD_URL_TYPE;
    const char* link = decoded.data() + RC_QUILLON_FILLER;
    // A NUL inside would end the text earlier than *out_len says.
    if (memchr(link, '\0', link_len) != nullptr) return RC_ERR_BAD_URL_TYPE;
    memcpy(out, link, link_len);
    out[link_len] = '\0';
    *out_len = link_len;
    return SUCCESS;
}
