// FTP reply lines and the numbers inside reply texts.
#include "engine/connect/ftp_reply.h"

#include <string.h>

#include "engine/connect/ftp_errors.h"
#include "platform/errors.h"

namespace {

// One byte less than the host buffer, so an address text of the greatest length still has room for
// its terminating NUL.
constexpr u32 kMaxTextField = FTP_PASV_HOST_SIZE - 1;
constexpr u32 kMaxSizeDigits = 20;  // u64 holds at most 20 decimal digits
constexpr u32 kGreeting = 220;
constexpr u32 kLocalError = 451;
constexpr u32 kNoTransfer = 225;
constexpr u32 kTransferComplete = 226;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decides by the code alone, so a multi-line reply is judged once, by its last line. Without the
// PASV rule, a late 226 of the earlier transfer would be taken for the answer to PASV in place of
// the 227.
bool skipped(u32 code, u32 flags) {
    if (code == kGreeting) return true;
    if (code == kLocalError) return (flags & FTP_REPLY_TRANSFER_OPEN) == 0;
    if (code == kNoTransfer || code == kTransferComplete) return (flags & FTP_REPLY_AFTER_PASV) != 0;
    return false;
}

// Adds one digit to a u64; false when the value would pass 64 bits.
bool add_digit(u64* value, char digit) {
    u64 d = static_cast<u64>(digit - '0');
    // Tested before multiplying, because the product itself could wrap. With 1844674407370955161
    // held, a 5 still fits and gives the largest u64, while a 6 is refused.
    if (*value > (~static_cast<u64>(0) - d) / 10) return false;
    *value = *value * 10 + d;
    return true;
}

// One PASV number with the blanks around it; its text bounds are [begin, end).
struct Field {
    const char* begin;
    const char* end;
};

void trim(Field* f) {
    while (f->begin < f->end && (*f->begin == ' ' || *f->begin == '\t')) ++f->begin;
    while (f->end > f->begin && (f->end[-1] == ' ' || f->end[-1] == '\t')) --f->end;
}

// 0 to 255 from the digits of f; false for an empty field, another character or a larger value.
bool byte_value(const Field& f, u32* out) {
    if (f.begin == f.end) return false;
    u32 value = 0;
    for (const char* p = f.begin; p < f.end; ++p) {
        if (!is_digit(*p)) return false;
        value = value * 10 + static_cast<u32>(*p - '0');
        if (value > 255) return false;  // also stops before a long text could wrap
    }
    *out = value;
    return true;
}

}  // namespace

int ftp_pipe_get_line(const char* text, u32 length) {
    if (text == nullptr) return -1;
    // Written as i + 1 < length so that a length of 0 cannot wrap. A CR in the last byte is no
    // match until its LF has arrived.
    for (u32 i = 0; i + 1 < length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') return static_cast<int>(i);
    }
    return -1;
}

int ftp_pipe_parse_line(const char* line, u32 length, u32* code, const char** text, u32* text_length) {
    if (line == nullptr || length < 4) return -1;
    if (!is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[3] != ' ') return -1;
    *code = static_cast<u32>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    *text = line + 4;
    *text_length = length - 4;
    return 0;
}

// Scans from the start of the buffer on every call and keeps no state between calls, so the caller
// must keep unconsumed bytes in place until a reply is complete.
int ftp_reply_next(const char* buffer, u32 length, u32 flags, FTP_REPLY* out) {
    u32 pos = 0;
    u32 reply_start = 0;
    bool in_multi_line = false;
    char opened[3] = {0, 0, 0};  // the code of the multi-line reply being read
    while (pos < length) {
        int found = ftp_pipe_get_line(buffer + pos, length - pos);
        // A tail of FTP_REPLY_LINE_MAX bytes without CR LF can only grow into a line over the
        // limit, so it fails now instead of asking for more.
        if (found < 0) {
            // No end of line yet: too much already, or read more.
            if (length - pos >= FTP_REPLY_LINE_MAX) return FTP_ERR_REPLY_TOO_LONG;
            break;
        }
        const u32 line_length = static_cast<u32>(found);
        const char* line = buffer + pos;
        const u32 end = pos + line_length + 2;
        if (line_length + 2 > FTP_REPLY_LINE_MAX) return FTP_ERR_REPLY_TOO_LONG;
        // Stays at the opening line while a multi-line reply is read, so the size limit covers the
        // whole reply.
        if (!in_multi_line) reply_start = pos;
        if (in_multi_line && end - reply_start > FTP_REPLY_MAX) return FTP_ERR_REPLY_TOO_LONG;
        pos = end;
        if (in_multi_line) {
            // Only the same code and a space ends it; any other line belongs to it.
            if (line_length < 4 || memcmp(line, opened, 3) != 0 || line[3] != ' ') continue;
            // Falls through to the parsing below, which takes code and text from this closing
            // line.
            in_multi_line = false;
        } else if (line_length >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
                   line[3] == '-') {
            in_multi_line = true;
            memcpy(opened, line, 3);
            continue;
        }
        u32 code = 0;
        const char* text = nullptr;
        u32 text_length = 0;
        // Moves on with pos already past this line, so the end of a later reply also covers what
        // was skipped before it.
        if (ftp_pipe_parse_line(line, line_length, &code, &text, &text_length) != 0 || skipped(code, flags)) continue;
        out->code = code;
        out->text_offset = static_cast<u32>(text - buffer);
        out->text_length = text_length;
        out->end = end;
        return SUCCESS;
    }
    // Counts the unfinished last line too, so a reply that never closes cannot make the caller
    // buffer without limit.
    if (in_multi_line && length - reply_start > FTP_REPLY_MAX) return FTP_ERR_REPLY_TOO_LONG;
    return FTP_ERR_REPLY_INCOMPLETE;
}

int ftp_reply_parse_pasv(const char* text, u32 length, char* host, u32 host_size, u32* port) {
    if (text == nullptr || host == nullptr || host_size < FTP_PASV_HOST_SIZE) return FTP_ERR_BAD_PASV;
    const char* end = text + length;
    const char* open = static_cast<const char*>(memchr(text, '(', length));
    if (open == nullptr) return FTP_ERR_BAD_PASV;
    const char* close = static_cast<const char*>(memchr(open, ')', static_cast<size_t>(end - open)));
    if (close == nullptr) return FTP_ERR_BAD_PASV;

    Field fields[6];
    u32 count = 0;
    const char* begin = open + 1;
    // Runs up to and including the ')', which ends the last field as a comma ends the others.
    for (const char* p = begin; p <= close; ++p) {
        if (p != close && *p != ',') continue;
        // A seventh field must fail here, before it is written past the array.
        if (count == 6) return FTP_ERR_BAD_PASV;
        fields[count] = {begin, p};
        trim(&fields[count]);
        ++count;
        begin = p + 1;
    }
    if (count != 6) return FTP_ERR_BAD_PASV;

    // The length rule comes first: an address text that does not fit is its own failure.
    u32 host_length = 3;  // the dots
    // Measures the trimmed text, not the value: leading zeros count, since the digits are copied
    // into host as written.
    for (u32 i = 0; i < 4; ++i) host_length += static_cast<u32>(fields[i].end - fields[i].begin);
    if (host_length > kMaxTextField) return FTP_ERR_PASV_TOO_LONG;
    for (u32 i = 4; i < 6; ++i) {
        if (static_cast<u32>(fields[i].end - fields[i].begin) > kMaxTextField) return FTP_ERR_PASV_TOO_LONG;
    }

    u32 values[6];
    // All six numbers are checked before the first byte goes into host.
    for (u32 i = 0; i < 6; ++i) {
        if (!byte_value(fields[i], &values[i])) return FTP_ERR_BAD_PASV;
    }
    u32 n = 0;
    for (u32 i = 0; i < 4; ++i) {
        u32 field_length = static_cast<u32>(fields[i].end - fields[i].begin);
        memcpy(host + n, fields[i].begin, field_length);
        n += field_length;
        if (i < 3) host[n++] = '.';
    }
    host[n] = '\0';
    *port = values[4] * 256 + values[5];
    if (*port == 0) return FTP_ERR_BAD_PASV;
    return SUCCESS;
}

int ftp_reply_parse_size(const char* text, u32 length, u64* size) {
    if (text == nullptr || length == 0) return FTP_ERR_UNEXPECTED_REPLY;
    u64 value = 0;
    for (u32 i = 0; i < length; ++i) {
        // The result is stored only after the last digit, so a failure leaves *size untouched.
        if (!is_digit(text[i]) || !add_digit(&value, text[i])) return FTP_ERR_BAD_SIZE;
    }
    *size = value;
    return SUCCESS;
}

int ftp_reply_parse_transfer_size(const char* text, u32 length, u64* size) {
    if (text == nullptr) return 1;
    const char* open = nullptr;
    // The last '(' wins because a file name may hold one too: "a(1).bin (2048 bytes)" gives 2048.
    for (u32 i = 0; i < length; ++i) {
        if (text[i] == '(') open = text + i;
    }
    const char* end = text + length;
    if (open == nullptr || memchr(open, ')', static_cast<size_t>(end - open)) == nullptr) return 1;
    u64 value = 0;
    u32 digits = 0;
    for (const char* p = open + 1; p < end && *p != ' ' && *p != ')'; ++p) {
        // The digit count also limits leading zeros, which add_digit alone would accept without
        // end.
        if (!is_digit(*p) || ++digits > kMaxSizeDigits || !add_digit(&value, *p)) return FTP_ERR_BAD_FILE_SIZE;
    }
    // Reached with no digits for "()" or "( 12)": brackets without a leading number are an error,
    // not a missing size.
    if (digits == 0) return FTP_ERR_BAD_FILE_SIZE;
    *size = value;
    return SUCCESS;
}
