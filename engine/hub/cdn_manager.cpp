// CDN manager query: the GET request and the scanner of the page.

#include "engine/hub/cdn_manager.h"

#include <string_view>

#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_errors.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// "Accept-Encoding" names no compression: the scanner looks for its markers in the bytes as they
// come, so a compressed page could never be read.
const char kRequestFormat[] =
    "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: identity\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322; .NET CLR 2.0.50727; "
    "InfoPath.2)\r\n"
    "Host: %s\r\n\r\n\r\n";

constexpr std::string_view kScriptOpen = "<script>";
constexpr std::string_view kScriptClose = "</script>";
// The markers match byte for byte: an item written with an extra blank or with single quotes is
// not found.
constexpr std::string_view kItemOpen = "{ip:\"";
constexpr std::string_view kItemMiddle = "\",port:";
constexpr std::string_view kItemClose = "}";

// Restores the callback type that res_query_cdn_manager cast away to queue the command. Requester
// and callback are tested on every call, so a command lacking either is still scanned to its end,
// silently.
void call(HUB_COMMAND* cmd, i32 done, const char* address, u16 port) {
    if (cmd->requester == nullptr || cmd->callback == nullptr) return;
    reinterpret_cast<CDN_RESULT_CALLBACK>(cmd->callback)(0, cmd->requester, 0, done, address, port);
}

// The port text: at most 7 characters read as a decimal number (its leading digits), which must
// fit a port: a larger one would be stored cut to 16 bits as another node's port.
bool read_port(std::string_view text, u16* port) {
    if (text.size() > CDN_MANAGER_PORT_DIGITS_MAX) return false;
    u32 value = 0;
    // Reading stops at the first non-digit, so "80a" gives 80, and a text without a leading digit
    // gives 0. Seven digits reach at most 9999999, so value cannot overflow before the range check
    // below.
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<u32>(c - '0');
    }
    if (value > 0xFFFF) return false;
    *port = static_cast<u16>(value);
    return true;
}

}  // namespace

int build_query_cdn_manager_info_cmd(const u8* gcid, u8** out, u32* length) {
    if (gcid == nullptr || out == nullptr || length == nullptr) return -1;
    // The zeroed extra byte terminates the digits for the %s in the request format.
    char hex[HUB_ID_SIZE * 2 + 1] = {};
    str2hex(gcid, HUB_ID_SIZE, hex, HUB_ID_SIZE * 2);
    char area[CDN_MANAGER_REQUEST_AREA];
    const int n = yb_snprintf(area, sizeof(area), kRequestFormat, hex,
                              get_res_query_setting()->hub[HUB_KIND_CDN_MANAGER].host);
    // A length equal to the area's size is refused too, since the terminator would have cost the
    // last character.
    if (n <= 0 || static_cast<u32>(n) >= sizeof(area)) return -1;
    void* block = nullptr;
    int ret = yb_malloc(static_cast<u32>(n), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Only the n request bytes are copied: the block has no terminator and must be used with its
    // length. The outputs are set only once nothing can fail any more.
    yb_memcpy(block, area, static_cast<u32>(n));
    *out = static_cast<u8*>(block);
    *length = static_cast<u32>(n);
    return SUCCESS;
}

int res_query_cdn_manager(u32, const u8* gcid, u32, u32, CDN_RESULT_CALLBACK callback,
                          RES_QUERY_REQUESTER* requester) {
    HUB_DEVICE* device = res_query_get_device(HUB_KIND_CDN_MANAGER);
    if (gcid == nullptr || callback == nullptr || device == nullptr) return RES_QUERY_ERR_BAD_PARAM;
    u8* buffer = nullptr;
    u32 length = 0;
    int ret = build_query_cdn_manager_info_cmd(gcid, &buffer, &length);
    // Returning here leaves the sequence counter untouched and nothing queued.
    if (ret != SUCCESS) return ret;
    // The sequence is counted but neither sent nor compared.
    const u32 seq = hub_next_seq(HUB_SEQ_CDN_MANAGER);
    return res_query_commit_cmd(device, CDN_MANAGER_CMD, buffer, length, reinterpret_cast<RES_QUERY_CALLBACK>(callback),
                                requester, seq, 0, 0);
}

int res_query_handle_cdn_manager_callback(HUB_DEVICE*, HUB_COMMAND* cmd, const char* text, u32 length) {
    if (cmd == nullptr || text == nullptr) return HUB_STREAM_DONE;
    const std::string_view page(text, length);
    // Until the closing tag is in, no callback is made, so scanning the grown text again from its
    // start cannot report an item twice.
    const size_t script_end = page.find(kScriptClose);
    if (page.find(kScriptOpen) == std::string_view::npos || script_end == std::string_view::npos)
        return HUB_STREAM_MORE;
    size_t at = 0;
    for (;;) {
        const size_t open = page.find(kItemOpen, at);
        // The searches run over the whole page, so each hit is compared with script_end to keep
        // text after the script from completing an item.
        if (open == std::string_view::npos || open > script_end) break;
        const size_t address_at = open + kItemOpen.size();
        const size_t middle = page.find(kItemMiddle, address_at);
        if (middle == std::string_view::npos || middle > script_end) break;
        const size_t port_at = middle + kItemMiddle.size();
        const size_t close = page.find(kItemClose, port_at);
        if (close == std::string_view::npos || close > script_end) break;
        const std::string_view address = page.substr(address_at, middle - address_at);
        u16 port = 0;
        // A bad item ends the scan instead of being skipped; items already reported stand, and the
        // end callback still follows.
        if (address.size() > CDN_MANAGER_ADDRESS_MAX || !read_port(page.substr(port_at, close - port_at), &port))
            break;
        // This copy gives the callback a terminated string, which page does not have at that
        // place. It lasts for this pass only, so a receiver that keeps the address needs its own
        // copy.
        char address_text[CDN_MANAGER_ADDRESS_MAX + 1] = {};
        yb_memcpy(address_text, address.data(), static_cast<u32>(address.size()));
        call(cmd, 0, address_text, port);
        at = close + kItemClose.size();
    }
    call(cmd, 1, nullptr, 0);
    return HUB_STREAM_DONE;
}
