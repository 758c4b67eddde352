// The eMule module's settings through the engine settings store. Engine thread.

#include "engine/emule/emule_setting.h"

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

// Fetches each setting from the settings store at the moment of the call and keeps nothing in
// between. The fallback is put into the variable before the store is asked, so a lookup that
// writes nothing leaves the default standing. Flags are reduced to 0 or 1, ports are held to the
// u16 range, and addresses are parsed from text on every call.
int read_flag(const char* name, int fallback) {
    int value = fallback;
    settings_get_bool_item(name, &value);
    return value != 0 ? 1 : 0;
}

u16 read_port(const char* name, int fallback) {
    int value = fallback;
    settings_get_int_item(name, &value);
    // A value out of range gives the fallback instead of being cut to 16 bits, where 70000 would
    // turn into port 4464.
    return value < 0 || value > 0xFFFF ? static_cast<u16>(fallback) : static_cast<u16>(value);
}

}  // namespace

int emule_enable_quillon_tag(void) { return read_flag("emule.enable_quillon_tag", 0); }
int emule_enable_kad(void) { return read_flag("emule.enable_kad", 1); }
int emule_enable_source_exchange(void) { return read_flag("emule.enable_source_exchange", 1); }
int emule_enable_obfuscation(void) { return read_flag("emule.enable_obfuscation", 0); }
int emule_enable_server(void) { return read_flag("emule.enable_server", 1); }
int emule_enable_p2sp(void) { return read_flag("emule.enable_p2sp", 1); }

int emule_designate_server(u32* ip, u16* port) {
    char text[SETTINGS_TEXT_SIZE] = "";
    if (settings_get_str_item("emule.server_ip", text, sizeof text) != SUCCESS || text[0] == '\0') return 0;
    u32 address = 0;
    if (yb_inet_aton(text, &address) != SUCCESS) return 0;
    // With 0 as the fallback, a port that is absent or out of range counts as no server at all.
    const u16 server_port = read_port("emule.server_port", 0);
    if (server_port == 0) return 0;
    if (ip != nullptr) *ip = address;
    if (port != nullptr) *port = server_port;
    return 1;
}

int emule_get_nickname(char* out, u32 size) {
    if (out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    char text[SETTINGS_TEXT_SIZE] = EMULE_DEFAULT_NICKNAME;
    int ret = settings_get_str_item("emule.nickname", text, sizeof text);
    // Zeroing first and copying at most size - 1 characters keeps the last byte zero. The buffer
    // is filled even when the lookup reports an error.
    yb_memset(out, 0, size);
    yb_strncpy(out, text, static_cast<int>(size) - 1);
    return ret;
}

u16 emule_get_udp_socket_port(void) { return read_port("emule.udp_socket_port", EMULE_DEFAULT_UDP_SOCKET_PORT); }
u16 emule_get_tcp_socket_port(void) { return read_port("emule.tcp_socket_port", EMULE_DEFAULT_TCP_SOCKET_PORT); }

int emule_get_listen_ip(u32* out) {
    char text[SETTINGS_TEXT_SIZE] = EMULE_DEFAULT_LISTEN_IP;
    settings_get_str_item("emule.listen_ip", text, sizeof text);
    // Parsed into a local, so a bad text leaves *out untouched.
    u32 address = 0;
    int ret = yb_inet_aton(text, &address);
    if (ret != SUCCESS) return ret;
    if (out != nullptr) *out = address;
    return SUCCESS;
}

int emule_get_nat_server_host(char* out, u32 size) {
    if (out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    char text[SETTINGS_TEXT_SIZE] = EMULE_DEFAULT_NAT_SERVER_HOST;
    int ret = settings_get_str_item("emule.nat_server_host", text, sizeof text);
    yb_memset(out, 0, size);
    // A host stored as an empty string also gets the default, which the nickname does not do.
    yb_strncpy(out, text[0] != '\0' ? text : EMULE_DEFAULT_NAT_SERVER_HOST, static_cast<int>(size) - 1);
    return ret;
}

u16 emule_get_nat_server_port(void) { return read_port("emule.nat_server_port", 2004); }
