// The platform formatter. Numbers go through the integer-to-text helpers of convert.h, whose
// truncation (keep the lowest digits) is part of the formatter's behaviour.

#include "platform/formatter.h"

#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace {

// Output of the descriptor writers: at most this many bytes, terminator included.
constexpr int kFileFormatBufferSize = 512;

enum Conversion { LITERAL_PERCENT, SIGNED_32, UNSIGNED_32, HEX_32, TEXT, SIGNED_LONG, UNSIGNED_LONG, SIGNED_64, UNSIGNED_64 };

Conversion read_conversion(const char* after_percent, int* length);
int append_number(char* buf, int size, int pos, u64 value, bool is_signed, int radix);
int append_text(char* buf, int size, int pos, const char* text);

}  // namespace

int yb_vsnprintf(char* buf, int size, const char* format, va_list args) {
    if (buf == nullptr || size <= 0) return 0;
    buf[size - 1] = '\0';
    if (format == nullptr) format = "";
    int pos = 0;
    while (pos < size - 1 && *format != '\0') {
        if (*format != '%') {
            buf[pos++] = *format++;
            continue;
        }
        int length = 1;
        switch (read_conversion(format + 1, &length)) {
        case LITERAL_PERCENT:
            // Not a conversion: a single '%', and the next character is ordinary format text again.
            buf[pos++] = '%';
            break;
        case SIGNED_32:
            pos = append_number(buf, size, pos, static_cast<u64>(i64(va_arg(args, int))), true, 10);
            break;
        case UNSIGNED_32:
            pos = append_number(buf, size, pos, va_arg(args, unsigned int), false, 10);
            break;
        case HEX_32:
            pos = append_number(buf, size, pos, va_arg(args, unsigned int), false, 16);
            break;
        case TEXT:
            pos = append_text(buf, size, pos, va_arg(args, const char*));
            break;
        case SIGNED_LONG:
            pos = append_number(buf, size, pos, static_cast<u64>(i64(va_arg(args, long))), true, 10);
            break;
        case UNSIGNED_LONG:
            pos = append_number(buf, size, pos, va_arg(args, unsigned long), false, 10);
            break;
        case SIGNED_64:
            pos = append_number(buf, size, pos, static_cast<u64>(i64(va_arg(args, long long))), true, 10);
            break;
        case UNSIGNED_64:
            pos = append_number(buf, size, pos, va_arg(args, unsigned long long), false, 10);
            break;
        }
        format += length;
    }
    buf[pos] = '\0';
    return pos;
}

int yb_snprintf(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = yb_vsnprintf(buf, size, format, args);
    va_end(args);
    return written;
}

int yb_vfprintf(int fd, const char* format, va_list args) {
    char text[kFileFormatBufferSize];
    int length = yb_vsnprintf(text, sizeof(text), format, args);
    return yb_write_all(fd, text, static_cast<u32>(length));
}

int yb_fprintf(int fd, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int ret = yb_vfprintf(fd, format, args);
    va_end(args);
    return ret;
}

int yb_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int ret = yb_vfprintf(1, format, args);
    va_end(args);
    return ret;
}

namespace {

// The conversion that starts after a '%' and the number of format characters it spans, '%'
// included. Anything unknown spans the '%' alone.
Conversion read_conversion(const char* s, int* length) {
    struct Known {
        const char* text;
        Conversion conversion;
    };
    // Longest first, so that "lld" is not read as "l" + "ld".
    static const Known kKnown[] = {
        {"lld", SIGNED_64}, {"llu", UNSIGNED_64}, {"ld", SIGNED_LONG}, {"lu", UNSIGNED_LONG}, {"d", SIGNED_32},
        {"u", UNSIGNED_32}, {"x", HEX_32},        {"X", HEX_32},       {"s", TEXT},
    };
    for (const Known& known : kKnown) {
        size_t n = strlen(known.text);
        if (strncmp(s, known.text, n) == 0) {
            *length = 1 + static_cast<int>(n);
            return known.conversion;
        }
    }
    *length = 1;
    return LITERAL_PERCENT;
}

// Writes into the room left including the terminator (size - pos) and returns the new position.
int append_number(char* buf, int size, int pos, u64 value, bool is_signed, int radix) {
    if (is_signed)
        yb_i64toa(static_cast<i64>(value), buf + pos, size - pos, radix);
    else
        yb_u64toa(value, buf + pos, size - pos, radix);
    return pos + static_cast<int>(strlen(buf + pos));
}

int append_text(char* buf, int size, int pos, const char* text) {
    if (text == nullptr) return pos;
    while (pos < size - 1 && *text != '\0') buf[pos++] = *text++;
    return pos;
}

}  // namespace
