// Version and product values of the build, and the uname texts. Any thread.

#include "platform/version.h"

#include <string.h>
#include <sys/utsname.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/string_util.h"

namespace {

const char kVersionText[] = "2.215.3.50";
const char kPartnerId[] = "20000215";
constexpr u32 kProductId = 339967;
constexpr u32 kProductFlag = 8192;
constexpr int kScreenWidth = 240;
constexpr int kScreenHeight = 320;
constexpr int kOsTextSize = 64;

// Relaxed order is enough because the number follows from a constant text: threads that race here
// compute and store the same value, and no other data is published with it.
std::atomic<u32> g_version_num{0};  // 0 until first computed
std::atomic<u32> g_partner_id{0};

u32 version_text_to_num(const char* text);
int write_uname_text(char* buf, int size, const char* (*pick)(const utsname&), const char* unknown);

}  // namespace

int yb_get_version_new(char* buf, int len) {
    yb_strncpy(buf, kVersionText, len);
    return SUCCESS;
}

u32 yb_get_version_num(void) {
    u32 num = g_version_num.load(std::memory_order_relaxed);
    // Zero can stand for "not computed" because kVersionText gives 22153050. A text worth 0 would
    // merely be parsed again on each call.
    if (num == 0) {
        num = version_text_to_num(kVersionText);
        g_version_num.store(num, std::memory_order_relaxed);
    }
    return num;
}

int get_partner_id(char* buf, int len) {
    yb_strncpy(buf, kPartnerId, len);
    return SUCCESS;
}

int set_partner_id(u32 value) {
    g_partner_id.store(value, std::memory_order_relaxed);
    return SUCCESS;
}

u32 get_product_id(void) {
    return kProductId;
}

u32 get_product_flag(void) {
    return kProductFlag;
}

int yb_get_screen_size(int* width, int* height) {
    if (width != nullptr) *width = kScreenWidth;
    if (height != nullptr) *height = kScreenHeight;
    return SUCCESS;
}

int yb_get_os(char* buf, int size) {
    // The size is checked against the full 64 bytes, not the length of the text, because the
    // memset below clears that fixed amount whatever size says.
    if (buf == nullptr || size < kOsTextSize) return -1;
    memset(buf, 0, kOsTextSize);
    utsname names;
    if (uname(&names) != 0) return -1;
    yb_snprintf(buf, kOsTextSize, "%s-%s", names.sysname, names.release);
    return SUCCESS;
}

int yb_get_hardware_version(char* buf, int size) {
    // The picker returns a pointer into the utsname local of write_uname_text, so the text has to
    // be copied out before that function returns.
    return write_uname_text(buf, size, [](const utsname& n) -> const char* { return n.machine; }, "unknown_hardware");
}

int yb_get_device_name(char* buf, int size) {
    return write_uname_text(buf, size, [](const utsname& n) -> const char* { return n.nodename; }, "unknown_device");
}

namespace {

// Every character other than '.' counts as a decimal digit of its component.
u32 version_text_to_num(const char* text) {
    u32 parts[4] = {0, 0, 0, 0};
    u32 index = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '.') {
            if (++index == 4) break;
            continue;
        }
        parts[index] = parts[index] * 10 + static_cast<u32>(*p - '0');
    }
    return ((parts[0] * 1000 + parts[1]) * 10 + parts[2]) * 1000 + parts[3];
}

int write_uname_text(char* buf, int size, const char* (*pick)(const utsname&), const char* unknown) {
    if (buf == nullptr || size < 1) return ERR_INVALID_ARGUMENT;
    utsname names;
    // pick runs only after uname has succeeded, since names is uninitialised until then.
    const char* text = uname(&names) == 0 ? pick(names) : unknown;
    yb_snprintf(buf, size, "%s", text);
    return SUCCESS;
}

}  // namespace
