// Run-time binding of ICU for the charset converters, compiled in only with KXM_WITH_ICU. The
// libraries are looked for once, at the first conversion or guess, and stay loaded.

#include "platform/charset_icu.h"

#include <string.h>

#include "platform/charset.h"
#include "platform/string_util.h"

// Finds a text's charset and converts text with ICU, reached through function pointers looked up
// at run time; without KXM_WITH_ICU the stubs answer as if ICU were not loaded. load_once fills
// g_icu under pthread_once, and the detecting and converting functions go through
// yb_load_icu_function before they use those pointers. yb_icu_code_page_detect and
// yb_icu_ucnv_convert take the source charset from yb_detect_page_code_name, while
// yb_icu_ucnv_convert_ex uses the names it is given. A detector lives for one call, so threads
// share just the binding, its once flag and the lock.
bool yb_is_support_charset(const char* name) {
    if (name == nullptr) return false;
    return yb_strnicmp(name, "UTF-8", 5) == 0 || yb_strnicmp(name, "GB", 2) == 0 || yb_strnicmp(name, "Big5", 4) == 0;
}

#ifndef KXM_WITH_ICU

// The stubs return the same values as the ICU versions do when the libraries cannot be loaded, so
// callers need no conditional code of their own.
bool yb_load_icu_function(void) { return false; }
bool yb_detect_page_code_name(const char*, int, char*, int) { return false; }
int yb_icu_code_page_detect(const char*, int) { return CODE_PAGE_ASCII; }
bool yb_icu_ucnv_convert(const char*, const char*, int, char*, u32*) { return false; }
int yb_icu_ucnv_convert_ex(const char*, const char*, const char*, u32, char*, u32*) { return -1; }

#else

#include <dlfcn.h>
#include <pthread.h>

#include "platform/formatter.h"
#include "platform/thread.h"

namespace {

// ICU's C interface, as far as the binding uses it.
typedef int UErrorCode;  // 0 no error, below 0 a warning, above 0 an error
// Incomplete types: the binding only passes their pointers around, so ICU's layout is not needed
// here.
struct UCharsetDetector;
struct UCharsetMatch;
// dlsym checks no types, so these signatures must match ICU's exactly. The order here is target
// name, source name, output, capacity, input, input length, status.
typedef int (*ucnv_convert_fn)(const char*, const char*, char*, int, const char*, int, UErrorCode*);
typedef UCharsetDetector* (*ucsdet_open_fn)(UErrorCode*);
typedef void (*ucsdet_close_fn)(UCharsetDetector*);
typedef void (*ucsdet_set_text_fn)(UCharsetDetector*, const char*, int, UErrorCode*);
typedef const char* (*ucsdet_get_name_fn)(const UCharsetMatch*, UErrorCode*);
typedef const UCharsetMatch** (*ucsdet_detect_all_fn)(UCharsetDetector*, int*, UErrorCode*);

struct IcuBinding {
    ucnv_convert_fn convert;
    ucsdet_open_fn open;
    ucsdet_close_fn close;
    ucsdet_set_text_fn set_text;
    ucsdet_get_name_fn get_name;
    ucsdet_detect_all_fn detect_all;
    bool available;
};

IcuBinding g_icu;
pthread_once_t g_icu_once = PTHREAD_ONCE_INIT;
TASK_LOCK g_yb_ucsdet_lock;  // held around every detector open and close

template <typename Fn>
Fn lookup(void* library, const char* name, const char* suffix) {
    // The longest name, "ucsdet_detectAll" with "_6_0", takes 21 bytes with its terminator. The
    // result is null when the library does not export the symbol.
    char symbol[64];
    yb_snprintf(symbol, sizeof symbol, "%s%s", name, suffix);
    return reinterpret_cast<Fn>(dlsym(library, symbol));
}

// Version suffixes of the exported names: "_1_1" to "_6_0", then "_11" to "_70".
bool bind_version(void* common, void* i18n, const char* suffix) {
    // ucnv_convert decides whether the version matches. Once it is found the search ends, and a
    // missing detector function shows up only in load_once's check of all the pointers.
    g_icu.convert = lookup<ucnv_convert_fn>(common, "ucnv_convert", suffix);
    if (g_icu.convert == nullptr) return false;
    g_icu.open = lookup<ucsdet_open_fn>(i18n, "ucsdet_open", suffix);
    g_icu.close = lookup<ucsdet_close_fn>(i18n, "ucsdet_close", suffix);
    g_icu.set_text = lookup<ucsdet_set_text_fn>(i18n, "ucsdet_setText", suffix);
    g_icu.get_name = lookup<ucsdet_get_name_fn>(i18n, "ucsdet_getName", suffix);
    g_icu.detect_all = lookup<ucsdet_detect_all_fn>(i18n, "ucsdet_detectAll", suffix);
    return true;
}

void load_once() {
    void* common = dlopen("/system/lib/libicuuc.so", RTLD_LAZY);
    if (common == nullptr) return;
    void* i18n = dlopen("/system/lib/libicui18n.so", RTLD_LAZY);
    if (i18n == nullptr) {
        dlclose(common);
        return;
    }
    char suffix[8];
    bool bound = false;
    // The number holds major and minor as two digits: 48 gives "_4_8". The loop stops at the first
    // suffix that binds, and the second loop is then skipped as well.
    for (int tenths = 11; tenths <= 60 && !bound; tenths++) {
        yb_snprintf(suffix, sizeof suffix, "_%d_%d", tenths / 10, tenths % 10);
        bound = bind_version(common, i18n, suffix);
    }
    for (int major = 11; major <= 70 && !bound; major++) {
        yb_snprintf(suffix, sizeof suffix, "_%d", major);
        bound = bind_version(common, i18n, suffix);
    }
    g_icu.available = bound && g_icu.open != nullptr && g_icu.close != nullptr && g_icu.set_text != nullptr &&
                      g_icu.get_name != nullptr && g_icu.detect_all != nullptr;
    // The lock is ready before pthread_once lets any caller go on, so detection can take it
    // without a check.
    if (g_icu.available) yb_init_task_lock(&g_yb_ucsdet_lock);
}

}  // namespace

bool yb_load_icu_function(void) {
    // The outcome is kept for the life of the process: after a failed load later calls return
    // false without trying again.
    pthread_once(&g_icu_once, load_once);
    return g_icu.available;
}

bool yb_detect_page_code_name(const char* text, int len, char* name, int name_len) {
    if (text == nullptr || name == nullptr || name_len <= 0 || !yb_load_icu_function()) return false;
    // One status runs through the whole chain. ICU functions do nothing when handed a status that
    // already holds an error, so it must start at 0.
    UErrorCode status = 0;
    yb_task_lock(&g_yb_ucsdet_lock);
    UCharsetDetector* detector = g_icu.open(&status);
    yb_task_unlock(&g_yb_ucsdet_lock);
    if (status != 0 || detector == nullptr) return false;
    bool found = false;
    // The detector belongs to this call alone, so setting the text and detecting run outside the
    // lock.
    g_icu.set_text(detector, text, len, &status);
    int count = 0;
    const UCharsetMatch** matches = status == 0 ? g_icu.detect_all(detector, &count, &status) : nullptr;
    if (status == 0 && matches != nullptr && count > 0) {
        const char* chosen = g_icu.get_name(matches[0], &status);
        // ICU orders the matches by confidence, best first. The loop replaces an unsupported first
        // choice with the next supported one: "ISO-8859-1", "Big5", "GB18030" gives "Big5". If
        // none is supported, the first match stays.
        for (int i = 1; status == 0 && !yb_is_support_charset(chosen) && i < count; i++) {
            const char* later = g_icu.get_name(matches[i], &status);
            if (yb_is_support_charset(later)) chosen = later;
        }
        if (status == 0 && chosen != nullptr) {
            // The name must be copied before the detector is closed, since the matches belong to
            // it. Clearing the buffer and copying at most name_len - 1 bytes keeps a terminator at
            // the end.
            memset(name, 0, static_cast<size_t>(name_len));
            yb_strncpy(name, chosen, name_len - 1);
            found = true;
        }
    }
    yb_task_lock(&g_yb_ucsdet_lock);
    g_icu.close(detector);
    yb_task_unlock(&g_yb_ucsdet_lock);
    return found;
}

int yb_icu_code_page_detect(const char* text, int len) {
    if (text == nullptr || len <= 0) return CODE_PAGE_ASCII;
    bool plain = true;
    // Plain text is answered here without the cost of opening a detector. The scan also ends at a
    // terminator that comes before len.
    for (int i = 0; i < len && text[i] != '\0'; i++) plain = plain && static_cast<u8>(text[i]) <= 0x80;
    char name[128];
    if (plain || !yb_detect_page_code_name(text, len, name, sizeof name)) return CODE_PAGE_ASCII;
    if (yb_strnicmp(name, "UTF-8", 5) == 0) return CODE_PAGE_UTF8;
    // The prefix also takes in "GB18030", the name under which ICU's detector reports text of the
    // GBK family.
    if (yb_strnicmp(name, "GB", 2) == 0) return CODE_PAGE_GBK;
    if (yb_strnicmp(name, "Big5", 4) == 0) return CODE_PAGE_BIG5;
    return CODE_PAGE_ASCII;
}

bool yb_icu_ucnv_convert(const char* to_name, const char* src, int len, char* dst, u32* dst_len) {
    if (to_name == nullptr || src == nullptr || dst == nullptr || dst_len == nullptr) return false;
    char from_name[128];
    if (!yb_detect_page_code_name(src, len, from_name, sizeof from_name)) return false;
    UErrorCode status = 0;
    // When the output does not fit, ICU returns the full length needed along with an error, so
    // after a failure *dst_len can be larger than the buffer.
    int written = g_icu.convert(to_name, from_name, dst, static_cast<int>(*dst_len), src, len, &status);
    *dst_len = written < 0 ? 0 : static_cast<u32>(written);
    // Output that fills dst to the last byte leaves no room for ICU's terminator, which ICU
    // reports as a warning, so this counts as a failure. Leave at least one spare byte.
    return status == 0;
}

int yb_icu_ucnv_convert_ex(const char* to_name, const char* from_name, const char* src, u32 len, char* dst, u32* dst_len) {
    if (to_name == nullptr || from_name == nullptr || src == nullptr || dst == nullptr || dst_len == nullptr) return -1;
    if (!yb_load_icu_function()) return -1;
    UErrorCode status = 0;
    int written = g_icu.convert(to_name, from_name, dst, static_cast<int>(*dst_len), src, static_cast<int>(len), &status);
    *dst_len = written < 0 ? 0 : static_cast<u32>(written);
    return status == 0 ? 0 : -1;
}

#endif
