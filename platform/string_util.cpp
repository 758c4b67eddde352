// String toolkit. The case-insensitive searches fold with their own table (it also folds bytes
// 193-218), while yb_stricmp/yb_strnicmp keep the C library's ASCII-only rule: callers of both
// rely on the difference.

#include "platform/string_util.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Growing replacement works from a copy of the original text of at most this many characters.
constexpr u32 kMaxGrowingReplaceLength = 1023;

const char* at_offset(const char* s, int offset);
u8 fold(int ch);
bool is_lws(char c) { return c == '\t' || c == ' ' || c == '\r' || c == '\n'; }
int push_copy(LIST* out, const char* text, u32 length);
void free_all(LIST* list);
u32 utf8_sequence_length(u8 lead);

}  // namespace

u32 yb_strlen(const char* s) {
    return s == nullptr ? 0 : static_cast<u32>(strlen(s));
}

int yb_strncpy(char* dst, const char* src, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0') break;
    }
    return SUCCESS;
}

int yb_strcat(char* dst, const char* src, u32 n) {
    strncat(dst, src, n);
    return SUCCESS;
}

int yb_strcmp(const char* a, const char* b) { return strcmp(a, b); }
int yb_strncmp(const char* a, const char* b, u32 n) { return strncmp(a, b, n); }
int yb_stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int yb_strnicmp(const char* a, const char* b, u32 n) { return strncasecmp(a, b, n); }

char* yb_strchr(const char* s, int ch, int offset) {
    const char* start = at_offset(s, offset);
    return start == nullptr ? nullptr : const_cast<char*>(strchr(start, ch));
}

// An empty pattern matches at the offset even when that is the terminator, unlike in yb_stristr,
// which gives null there.
char* yb_strstr(const char* text, const char* pattern, int offset) {
    const char* start = at_offset(text, offset);
    if (start == nullptr || pattern == nullptr) return nullptr;
    return const_cast<char*>(strstr(start, pattern));
}

char* yb_strrchr(const char* s, int ch) {
    return s == nullptr ? nullptr : const_cast<char*>(strrchr(s, ch));
}

int yb_tolower(int ch) { return tolower(ch); }
int yb_toupper(int ch) { return toupper(ch); }

int yb_strtolower(char* s) {
    // The cast to u8 is needed because tolower is undefined for negative values other than EOF,
    // and bytes from 0x80 up are negative where char is signed.
    for (; s != nullptr && *s != '\0'; ++s) *s = static_cast<char>(tolower(static_cast<u8>(*s)));
    return SUCCESS;
}

int yb_memset(void* p, int byte, u32 n) {
    if (n != 0) memset(p, byte, n);
    return SUCCESS;
}

int yb_memcpy(void* dst, const void* src, u32 n) {
    // The length is tested before the pointers, so null pointers with n 0 succeed.
    if (n == 0) return SUCCESS;
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(dst, src, n);
    return SUCCESS;
}

int yb_memmove(void* dst, const void* src, u32 n) {
    if (n != 0) memmove(dst, src, n);
    return SUCCESS;
}

// Returns the actual byte difference, where the C library's memcmp promises only its sign: 0x80
// against 0x7F gives 1.
int yb_memcmp(const void* a, const void* b, u32 n) {
    const u8* left = static_cast<const u8*>(a);
    const u8* right = static_cast<const u8*>(b);
    for (u32 i = 0; i < n; ++i)
        if (left[i] != right[i]) return int(left[i]) - int(right[i]);
    return 0;
}

char* yb_strichr(const char* s, int ch, int offset) {
    const char* p = at_offset(s, offset);
    if (p == nullptr) return nullptr;
    const u8 wanted = fold(ch);
    for (;; ++p) {
        // The match is tested before the end of the string, so that a search for 0 returns the
        // terminator instead of null.
        if (fold(static_cast<u8>(*p)) == wanted) return const_cast<char*>(p);
        if (*p == '\0') return nullptr;
    }
}

char* yb_stristr(const char* text, const char* pattern, int offset) {
    const char* start = at_offset(text, offset);
    if (start == nullptr || pattern == nullptr || *start == '\0') return nullptr;
    // The inner comparison cannot run past the text: at its terminator fold gives 0, which no
    // remaining pattern byte folds to, so the loop stops there.
    for (const char* p = start; *p != '\0'; ++p) {
        u32 i = 0;
        while (pattern[i] != '\0' && fold(static_cast<u8>(p[i])) == fold(static_cast<u8>(pattern[i]))) ++i;
        if (pattern[i] == '\0') return const_cast<char*>(p);
    }
    return nullptr;
}

char* yb_strirchr(const char* s, int ch) {
    if (s == nullptr) return nullptr;
    const u8 wanted = fold(ch);
    // Starts on the terminator, so a search for 0 finds it. Testing p == s after the comparison
    // includes the first character and keeps p from moving in front of the string; an empty string
    // is compared once.
    for (const char* p = s + strlen(s);; --p) {
        if (fold(static_cast<u8>(*p)) == wanted) return const_cast<char*>(p);
        if (p == s) return nullptr;
    }
}

int yb_trim_prefix_lws(char* s) {
    if (s == nullptr) return SUCCESS;
    size_t skip = 0;
    while (is_lws(s[skip])) ++skip;
    // The length plus 1 carries the terminator along: for two spaces and "ab", 3 bytes move down
    // by 2. Text that is all white space moves only its terminator and becomes empty.
    if (skip != 0) memmove(s, s + skip, strlen(s + skip) + 1);
    return SUCCESS;
}

int yb_trim_postfix_lws(char* s) {
    if (s == nullptr) return SUCCESS;
    size_t len = strlen(s);
    while (len > 0 && is_lws(s[len - 1])) --len;
    s[len] = '\0';
    return SUCCESS;
}

int yb_replace_str(char* s, const char* pattern, const char* replacement, u32 size) {
    if (s == nullptr || pattern == nullptr || pattern[0] == '\0') return -1;
    if (replacement == nullptr) replacement = "";
    char* match = strstr(s, pattern);
    if (match == nullptr) return SUCCESS;
    const size_t pattern_len = strlen(pattern);
    const size_t replacement_len = strlen(replacement);

    // The search resumes behind each inserted replacement, so inserted text is never matched
    // again, even when it contains the pattern.
    if (replacement_len <= pattern_len) {
        // Shrinking or equal: edit in place, each tail moves down behind its replacement.
        for (; match != nullptr; match = strstr(match + replacement_len, pattern)) {
            memcpy(match, replacement, replacement_len);
            if (replacement_len != pattern_len)
                memmove(match + replacement_len, match + pattern_len, strlen(match + pattern_len) + 1);
        }
        return SUCCESS;
    }

    const size_t len = strlen(s);
    if (len > kMaxGrowingReplaceLength) return -1;
    size_t count = 0;
    // Steps over whole matches, as the copying loop below does, so both see the same ones: "aaa"
    // holds "aa" once. The space check relies on this count.
    for (const char* p = match; p != nullptr; p = strstr(p + pattern_len, pattern)) ++count;
    // Checked before s is touched, which keeps it unchanged on failure. Replacing "," by ", " in
    // "a,b" needs 3 + 1 * 1 + 1 = 5 bytes, so a size of 5 just fits.
    if (len + count * (replacement_len - pattern_len) + 1 > size) return -1;

    // Growing text would overwrite characters not yet read, so the loop reads from this copy and
    // writes to s. The array holds the longest permitted text and its terminator.
    char original[kMaxGrowingReplaceLength + 1];
    memcpy(original, s, len + 1);
    // Both positions start at the first match, since the text before it is already in place; the
    // first round therefore copies 0 bytes ahead of the replacement.
    const char* from = original + (match - s);
    char* to = match;
    for (const char* hit = from; hit != nullptr; hit = strstr(from, pattern)) {
        memcpy(to, from, static_cast<size_t>(hit - from));
        to += hit - from;
        memcpy(to, replacement, replacement_len);
        to += replacement_len;
        from = hit + pattern_len;
    }
    memcpy(to, from, strlen(from) + 1);
    return SUCCESS;
}

int yb_divide_str(const char* s, int ch, LIST* out) {
    if (s == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const char separator = static_cast<char>(ch);
    for (const char* start = s;;) {
        const char* end = start;
        while (*end != '\0' && *end != separator) ++end;
        const bool at_separator = *end != '\0';
        // "a,b," gives "a" and "b", while "a,,b" gives "a", an empty string and "b". An empty s
        // adds nothing to the list.
        if (!at_separator && end == start) return SUCCESS;  // no empty piece after the last separator
        int ret = push_copy(out, start, static_cast<u32>(end - start));
        if (ret != SUCCESS) {
            free_all(out);
            return yb_pass_up(ret);
        }
        if (!at_separator) return SUCCESS;
        start = end + 1;
    }
}

u32 yb_get_sub_utf8_str_len(const char* s, u32 max) {
    if (s == nullptr) return 0;
    const u32 len = static_cast<u32>(strlen(s));
    const u32 limit = len < max ? len : max;
    u32 pos = 0;
    while (pos < limit) {
        u32 step = utf8_sequence_length(static_cast<u8>(s[pos]));
        // pos is below limit here, so the subtraction cannot wrap. For "a" followed by the two
        // bytes C3 A9 and a max of 2, the first step reaches 1, the next needs 2 with 1 left, and
        // the result is 1.
        if (step > limit - pos) break;
        pos += step;
    }
    return pos;
}

namespace {

// s + offset, or null when the offset lies outside the string (the terminator is inside).
const char* at_offset(const char* s, int offset) {
    // Walks the characters instead of adding the offset at once, so nothing behind the terminator
    // is read. For "abc", offset 3 gives the terminator and offset 4 gives null.
    if (s == nullptr || offset < 0) return nullptr;
    for (int i = 0; i < offset; ++i)
        if (s[i] == '\0') return nullptr;
    return s + offset;
}

// Once list_push succeeds the list holds the copy; when it fails the copy is freed here, so the
// caller has only the elements already in the list to clean up.
int push_copy(LIST* out, const char* text, u32 length) {
    void* copy = nullptr;
    int ret = yb_malloc(length + 1, &copy);
    if (ret != SUCCESS) return ret;
    memcpy(copy, text, length);
    static_cast<char*>(copy)[length] = '\0';
    ret = list_push(out, copy);
    if (ret != SUCCESS) yb_free(copy);
    return ret;
}

void free_all(LIST* list) {
    void* element = nullptr;
    while (list_size(list) > 0 && list_pop(list, &element) == SUCCESS) yb_free(element);
}

u8 fold(int ch) {
    u8 b = static_cast<u8>(ch);
    // Both ranges move up by 32: 'A' (65) becomes 97 and 193 becomes 225. The C library's locale
    // plays no part.
    return ((b >= 'A' && b <= 'Z') || (b >= 193 && b <= 218)) ? static_cast<u8>(b + 32) : b;
}

u32 utf8_sequence_length(u8 lead) {
    if (lead < 0x80) return 1;
    u32 ones = 0;
    // Counts the leading one bits: 0xC3 gives 2, 0xE2 gives 3 and a lone 0x80 gives 1. The result
    // is at least 1, so yb_get_sub_utf8_str_len moves on with each step it takes.
    for (u8 bit = 0x80; bit != 0 && (lead & bit) != 0; bit >>= 1) ++ones;
    return ones;
}

}  // namespace
