// Box login: the login record, its packets, the RSA encryption of the password digest and the
// fallback over ports, the portal and the listed servers.

#include "manager/cloud/bl_login.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "manager/cloud/cloud_packet.h"
#include "manager/cloud/cloud_server.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_packet.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/md5.h"
#include "platform/peer_id.h"
#include "platform/random.h"

namespace {

// Runs one login at a time as a chain of attempts driven by reactor callbacks, with all progress
// held in g_bl_info, g_bl_conn and g_bl_timer. bl_query_userid fills the record and makes the
// first attempt through bl_try, which builds a packet, connects, sends and arms the answer timer.
// Errors, closes and timeouts lead to bl_handle_err, which picks the next step from the stage,
// while answers enter through bl_conn_msg_handler. finish ends a login: it drops the connection
// and timer, sets the final state and wipes the digest. Events from a replaced connection or timer
// are told apart by comparing them with the current globals.
constexpr char kLoginHostKey[] = "box_login.login_host";
constexpr char kLoginPortKey[] = "box_login.login_port";
constexpr char kLoginSecondPortKey[] = "box_login.login_second_port";
constexpr char kPortalHostKey[] = "box_login.portal_host";
constexpr char kPortalPortKey[] = "box_login.portal_port";
constexpr char kPortalSecondPortKey[] = "box_login.portal_second_port";
constexpr char kKeyFileKey[] = "box_login.rsa_public_key";
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr char kDefaultKeyFile[] = "../cfg/box_login_key.der";
constexpr u16 kFirstPort = 80;
constexpr u16 kSecondPort = 5200;
constexpr char kRandomAlphabet[] = "0123456789ABCDEF";
constexpr char kAnyAddress[] = "0.0.0.0";
constexpr u32 kKeyFileMax = 16 * 1024;
constexpr u32 kRsaRoom = 1024;  // bytes of one encrypted block (keys up to 8192 bits)

// What is being tried; a failure moves to the next step of the fallback.
enum Stage { kLoginFirst, kLoginSecond, kPortal, kListed };

struct Server {
    std::string address;
    u16 port;
};

struct LoginRecord {
    int state = BL_STATE_IDLE;
    CLOUD_SERVER target = {};  // host name and port being tried
    char address[16] = {};
    char name[BL_TEXT_ROOM + 1] = {};
    u32 name_length = 0;
    char digest[BL_DIGEST_DIGITS + 1] = {};  // the password itself is never kept
    u8 last_result = 0;
    std::vector<Server> servers;
    bool list_held = false;
    bool portal_asked = false;
    u32 server_no = 0;
    Stage stage = kLoginFirst;
    BL_LOGIN_CALLBACK callback = nullptr;
};

// The connection, timer and sequence number stay outside the record, because a new login replaces
// the whole record with a fresh one and must not lose the handles that still have to be closed or
// cancelled.
LoginRecord g_bl_info;
MX_CONNECTION* g_bl_conn = nullptr;
u32 g_bl_seq = 0;
i32 g_bl_timer = -1;
u32 g_answer_timeout = BL_ANSWER_TIMEOUT_SECONDS;

int bl_conn_close_handler(MX_CONNECTION* connection);
int bl_conn_error_handler(MX_CONNECTION* connection, int error);
int bl_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length);

const MX_CODEC_TABLE kCodec{nullptr, nullptr, rc_msg_validator};
const MX_HANDLER_TABLE kHandlers{bl_conn_close_handler, bl_conn_error_handler, bl_conn_msg_handler, nullptr};

// Unlike a plain memset, explicit_bzero is not dropped as a dead store when the buffer is never
// read again.
void wipe(void* data, size_t size) {
    explicit_bzero(data, size);
}

void to_lower_hex(const u8* data, u32 length, char* out) {
    // Three bytes are written per step, two digits and a terminator that the next step overwrites,
    // so out needs 2 * length + 1 bytes: 33 for a 16-byte digest.
    for (u32 i = 0; i < length; ++i) snprintf(out + 2 * i, 3, "%02x", data[i]);
}

// ---- packets ----

void put_head(CLOUD_WRITER* writer, u32 size, u16 command) {
    // The length field leaves out the first CLOUD_CLEAR_SIZE bytes of the packet. The sequence
    // number runs on across attempts and logins.
    CLOUD_CMD_HEADER head{BL_VERSION, g_bl_seq++, size - CLOUD_CLEAR_SIZE, 0, 0, command};
    cloud_put_cmd_header(writer, &head);
}

// A packet of exactly `size` bytes from mx_malloc_wrap, written by `write`; 0 or an error.
template <typename Write>
int build_packet(u64 size, u16 command, char** buffer, u32* length, Write write) {
    // The size arrives as u64, so the sum of the field sizes is checked before it is narrowed to
    // u32.
    if (size > CLOUD_MESSAGE_CAP) return ERR_INVALID_ARGUMENT;
    char* packet = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(size)));
    if (packet == nullptr) return ERR_OUT_OF_MEMORY;
    CLOUD_WRITER writer;
    cloud_writer_init(&writer, packet, static_cast<u32>(size));
    put_head(&writer, static_cast<u32>(size), command);
    write(&writer);
    const int ret = cloud_writer_finish(&writer);
    // The writer also fails when bytes are left over, so a size sum that disagrees with the fields
    // written by `write` ends here instead of sending a packet with a stray tail. The outputs are
    // set only on success, and the caller then owns the packet.
    if (ret != SUCCESS) {
        mx_free_wrap(packet);
        return ret;
    }
    *buffer = packet;
    *length = static_cast<u32>(size);
    return SUCCESS;
}

int bl_build_user_login_req(char** buffer, u32* length) {
    // Room for two blocks at the largest supported key; a 1024-bit key fills 2 * 128 = 256 bytes
    // of it.
    u8 encrypted[2 * kRsaRoom];
    u32 encrypted_length = 0;
    int ret = encypt_passwd(g_bl_info.digest, encrypted, sizeof encrypted, &encrypted_length);
    if (ret != SUCCESS) return ret;
    char peer_id[PEER_ID_SIZE] = {};
    get_peerid(peer_id, PEER_ID_LEN);
    const CLOUD_TEXT name = cloud_text_of(g_bl_info.name, g_bl_info.name_length);
    const CLOUD_TEXT version = cloud_text(ikx_get_version());
    const CLOUD_TEXT password = cloud_text_of(encrypted, encrypted_length);
    const CLOUD_TEXT peer = cloud_text_of(peer_id, PEER_ID_LEN);
    const CLOUD_TEXT digest = cloud_text_of(g_bl_info.digest, BL_DIGEST_DIGITS);
    // The terms follow the order of the put calls below; the 1 + 4 + 1 are the u8, u32 and u8
    // between name and version. A field added in one place must be added in the other, or
    // build_packet returns an error.
    const u64 size = CLOUD_CMD_HEADER_SIZE + cloud_text_size(name) + 1 + 4 + 1 + cloud_text_size(version) +
                     cloud_text_size(password) + cloud_text_size(peer) + cloud_text_size(digest);
    ret = build_packet(size, BL_CMD_LOGIN_REQ, buffer, length, [&](CLOUD_WRITER* writer) {
        cloud_put_text(writer, name);
        cloud_put_u8(writer, 0);
        cloud_put_u32(writer, 0);
        cloud_put_u8(writer, BL_FIXED_VALUE);
        cloud_put_text(writer, version);
        cloud_put_text(writer, password);
        cloud_put_text(writer, peer);
        cloud_put_text(writer, digest);
    });
    wipe(encrypted, sizeof encrypted);
    return ret;
}

int bl_build_portal_req(const CLOUD_SERVER& failed, char** buffer, u32* length) {
    const CLOUD_TEXT version = cloud_text(ikx_get_version());
    const CLOUD_TEXT host = cloud_text(failed.host);
    const CLOUD_TEXT any = cloud_text(kAnyAddress);
    // The trailing 2 + 4 are the failed server's port and the closing u32. This sum too must match
    // the writes below exactly.
    const u64 size =
        CLOUD_CMD_HEADER_SIZE + 1 + cloud_text_size(version) + cloud_text_size(host) + cloud_text_size(any) + 2 + 4;
    return build_packet(size, BL_CMD_PORTAL_REQ, buffer, length, [&](CLOUD_WRITER* writer) {
        cloud_put_u8(writer, BL_FIXED_VALUE);
        cloud_put_text(writer, version);
        cloud_put_text(writer, host);
        cloud_put_text(writer, any);
        cloud_put_u16(writer, failed.port);
        cloud_put_u32(writer, BL_PORTAL_VALUE);
    });
}

// ---- one attempt ----

int answer_timeout(MX_TIMER_CONTAINER* container, i32 slot, void* argument);

void cancel_timer() {
    // Slot 0 is a valid timer, so -1 stands for "none".
    if (g_bl_timer >= 0) __mx_del_one_timer(g_bl_timer, __func__, __LINE__);
    g_bl_timer = -1;
}

// Clearing g_bl_conn before the close makes bl_conn_close_handler see a foreign connection and
// return without starting the fallback. Calling this with nothing open does no harm.
void drop_connection() {
    cancel_timer();
    MX_CONNECTION* connection = g_bl_conn;
    g_bl_conn = nullptr;  // a close we make ourselves is no failure
    if (connection != nullptr) mx_reactor_close_conn(connection);
}

// The login is over: the digest goes, and with it everything the login held.
void finish(int state) {
    drop_connection();
    // The name and last_result are left in place, so bl_box_get_last_result still answers after
    // the login has ended.
    g_bl_info.state = state;
    wipe(g_bl_info.digest, sizeof g_bl_info.digest);
    g_bl_info.servers.clear();
    g_bl_info.list_held = false;
    g_bl_info.server_no = 0;
    mx_verbose_printf("box login: %s", state == BL_STATE_LOGGED_IN ? "logged in" : "failed");
}

// Connects to host:port and queues a login request (or, with `failed`, a portal request about that
// server). 0, or the error of building, resolving or connecting.
int bl_try(Stage stage, const char* host, u16 port, const CLOUD_SERVER* failed) {
    // The previous attempt goes first, so there is at most one connection and one timer. Stage and
    // target are then set before anything can fail, which means that a failed call still leaves
    // them describing this attempt; bl_handle_err relies on that.
    drop_connection();
    g_bl_info.stage = stage;
    snprintf(g_bl_info.target.host, sizeof g_bl_info.target.host, "%s", host);
    g_bl_info.target.port = port;
    char* packet = nullptr;
    u32 length = 0;
    // The packet is built before connecting, so a missing key or a failed random source shows up
    // without opening a socket. A portal request carries no password and needs no key.
    int ret = failed != nullptr ? bl_build_portal_req(*failed, &packet, &length) : bl_build_user_login_req(&packet, &length);
    if (ret != SUCCESS) return ret;
    ret = mx_resolve_ipv4(host, g_bl_info.address, sizeof g_bl_info.address);
    if (ret == SUCCESS) {
        g_bl_conn = mx_reactor_add_connector(mx_get_reactor(), MX_SOCKET_TCP, g_bl_info.address, port, &kCodec, &kHandlers);
        if (g_bl_conn == nullptr) ret = mx_reactor_get_last_err(mx_get_reactor());
    }
    if (ret != SUCCESS) {
        // Nothing has taken the packet yet, so it is freed here.
        mx_free_wrap(packet);
        return ret != 0 ? ret : -1;
    }
    mx_verbose_printf("box login: %s request to %s:%u", failed != nullptr ? "portal" : "login", host, port);
    // The packet is handed over with this call, so it is not freed below, not even when sending
    // fails.
    ret = mx_reactor_send_msg(g_bl_conn, packet, length, MX_SEND_HAND_OVER);
    if (ret < 0) {
        drop_connection();
        return ret;
    }
    // One timer covers both connecting and waiting for the answer.
    const int slot = __mx_add_one_timer(answer_timeout, nullptr, g_answer_timeout, __func__);
    g_bl_timer = slot >= 0 ? slot : -1;
    return SUCCESS;
}

// The next listed server that can be tried; the login fails once every one was tried.
void bl_retry_serverlist() {
    while (g_bl_info.server_no < g_bl_info.servers.size()) {
        // The index moves on before the attempt, so a server is not tried twice. With three
        // servers where the first fails at once, the loop goes straight to the second; if that one
        // fails later, bl_handle_err comes back here and the third is next.
        const Server server = g_bl_info.servers[g_bl_info.server_no++];
        if (bl_try(kListed, server.address.c_str(), server.port, nullptr) == SUCCESS) return;
    }
    finish(BL_STATE_FAILED);
}

// `failed` is taken by value because callers pass g_bl_info.target, which bl_try overwrites with
// the portal's address before it builds the request naming the failed server.
void ask_portal(u16 portal_port, CLOUD_SERVER failed) {
    // Set before the attempt, so that a login asks the portal no more than once.
    g_bl_info.portal_asked = true;
    CLOUD_SERVER portal = {};
    // Only the host is used from this result; the port comes from the caller, since it depends on
    // why the portal is asked.
    cloud_server_from_settings(kPortalHostKey, kDefaultHost, kPortalPortKey, kFirstPort, &portal);
    if (bl_try(kPortal, portal.host, portal_port, &failed) != SUCCESS) finish(BL_STATE_FAILED);
}

// The attempt under way failed (no connection, an error, a close or no answer in time).
void bl_handle_err() {
    if (g_bl_info.state != BL_STATE_LOGGING_IN) return;
    // A copy, because bl_try writes its host argument into g_bl_info.target and must not be given
    // that same buffer as source.
    const CLOUD_SERVER failed = g_bl_info.target;
    switch (g_bl_info.stage) {
        case kLoginFirst: {
            u16 second = kSecondPort;
            cloud_port_from_settings(kLoginSecondPortKey, kSecondPort, &second);
            if (bl_try(kLoginSecond, failed.host, second, nullptr) == SUCCESS) return;
            [[fallthrough]];  // the second port failed as well
        }
        case kLoginSecond:
            // A server list already received takes precedence over asking the portal again.
            if (g_bl_info.list_held) return bl_retry_serverlist();
            if (!g_bl_info.portal_asked) {
                u16 portal_port = kFirstPort;
                cloud_port_from_settings(kPortalPortKey, kFirstPort, &portal_port);
                // The target here is the attempt that failed last. After failures on ports 80 and
                // 5200 the portal is told about 5200, also when the second attempt failed at once
                // and fell through from above.
                return ask_portal(portal_port, g_bl_info.target);
            }
            return finish(BL_STATE_FAILED);
        case kPortal:
            return finish(BL_STATE_FAILED);
        case kListed:
            return bl_retry_serverlist();
    }
}

int answer_timeout(MX_TIMER_CONTAINER* /*container*/, i32 slot, void* /*argument*/) {
    // A slot other than the current one belongs to an attempt that was already replaced or ended,
    // and must not fail the present one.
    if (slot != g_bl_timer) return SUCCESS;
    // The timer has fired, so it is forgotten before bl_handle_err; otherwise drop_connection
    // would try to delete it.
    g_bl_timer = -1;
    mx_verbose_printf("box login: no answer from %s:%u", g_bl_info.target.host, g_bl_info.target.port);
    bl_handle_err();
    return SUCCESS;
}

// ---- answers ----

void bl_handle_login_resp(CLOUD_READER* reader) {
    const u8 result = cloud_get_u8(reader);
    // An answer without even a result byte counts as a failed attempt and continues the fallback,
    // whereas a success cut short further down ends the login.
    if (reader->error != SUCCESS) return bl_handle_err();
    g_bl_info.last_result = result;
    mx_verbose_printf("box login: result %u", result);
    if (result == BL_RESULT_OK) {
        const u64 user_id = cloud_get_u64(reader);
        // The text, u64 and u8 between user id and ticket are read only to move past them.
        cloud_get_text(reader);
        cloud_get_u64(reader);
        cloud_get_u8(reader);
        const CLOUD_TEXT ticket = cloud_get_text(reader);
        // An answer cut short carries no ticket to bind with.
        if (reader->error != SUCCESS) return finish(BL_STATE_FAILED);
        drop_connection();
        if (g_bl_info.callback != nullptr) {
            // The callback runs while the state is still BL_STATE_LOGGING_IN; finish sets
            // BL_STATE_LOGGED_IN afterwards. Its return value is not used.
            g_bl_info.callback(user_id, g_bl_info.name, g_bl_info.name_length, ticket.data, ticket.length);
        }
        return finish(BL_STATE_LOGGED_IN);
    }
    // Any other result, such as 3, is a final answer from the server, so no further server is
    // asked.
    if (result != BL_RESULT_TRY_ELSEWHERE) return finish(BL_STATE_FAILED);
    if (g_bl_info.list_held) return bl_retry_serverlist();
    if (g_bl_info.portal_asked) return finish(BL_STATE_FAILED);
    // After a "try elsewhere" answer the portal is asked on its second port, 5200 by default;
    // after a connection failure bl_handle_err uses the first, 80 by default.
    u16 portal_port = kSecondPort;
    cloud_port_from_settings(kPortalSecondPortKey, kSecondPort, &portal_port);
    ask_portal(portal_port, g_bl_info.target);
}

void bl_handle_portal_resp(CLOUD_READER* reader) {
    // A list is taken once per login; a later portal answer just moves on to the next server of
    // the list already held.
    if (!g_bl_info.list_held) {
        u32 fit = 0;
        // An entry takes at least 6 bytes, a 4-byte text length and a 2-byte port, so `fit` bounds
        // the loop by the data present. A count of 100 with 50 bytes left gives a fit of 8.
        const u32 count = cloud_get_list_count(reader, 6, &fit);
        g_bl_info.servers.clear();
        // The limit applies to the servers kept, so skipped entries do not use up places.
        for (u32 i = 0; i < count && i < fit && g_bl_info.servers.size() < BL_SERVERS_MAX; ++i) {
            const CLOUD_TEXT address = cloud_get_text(reader);
            const u16 port = cloud_get_u16(reader);
            // A truncated entry ends the list, but the complete entries before it are still tried.
            if (reader->error != SUCCESS) break;
            // An address longer than its field cannot be one.
            if (address.length == 0 || address.length > BL_SERVER_ADDRESS_MAX) continue;
            g_bl_info.servers.push_back(Server{std::string(address.data, address.length), port});
        }
        g_bl_info.server_no = 0;
        // The list counts as held even when it is empty; bl_retry_serverlist then finds nothing to
        // try and fails the login.
        g_bl_info.list_held = true;
        g_bl_info.portal_asked = true;
    }
    drop_connection();
    bl_retry_serverlist();
}

int bl_conn_close_handler(MX_CONNECTION* connection) {
    if (connection != g_bl_conn) return SUCCESS;
    // The server closed without answering: the fallback goes on from the next timer pass, outside
    // this connection's release.
    g_bl_conn = nullptr;
    cancel_timer();
    // A zero-delay timer with the same callback as a real timeout, so a close and a missing answer
    // share one path into bl_handle_err.
    const int slot = __mx_add_one_timer(answer_timeout, nullptr, 0, __func__);
    g_bl_timer = slot >= 0 ? slot : -1;
    return SUCCESS;
}

int bl_conn_error_handler(MX_CONNECTION* connection, int error) {
    // An error on a connection that is no longer current just closes it. For the current one, the
    // drop_connection reached through bl_handle_err does the closing during a login.
    if (connection != g_bl_conn) return mx_reactor_close_conn(connection);
    mx_verbose_printf("box login: connection error %d with %s:%u", error, g_bl_info.target.host, g_bl_info.target.port);
    bl_handle_err();
    return SUCCESS;
}

int bl_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length) {
    // Late messages are ignored, whether from a replaced connection or after the login has ended.
    if (connection != g_bl_conn || g_bl_info.state != BL_STATE_LOGGING_IN) return SUCCESS;
    CLOUD_READER reader;
    cloud_reader_init(&reader, data, length);
    CLOUD_CMD_HEADER head;
    cloud_get_cmd_header(&reader, &head);
    // A message with an unreadable header or another command is ignored and leaves the timer
    // running, so the attempt can still end by timeout.
    if (reader.error != SUCCESS) return SUCCESS;
    if (head.command == BL_CMD_LOGIN_RESP) bl_handle_login_resp(&reader);
    if (head.command == BL_CMD_PORTAL_RESP) bl_handle_portal_resp(&reader);
    return SUCCESS;
}

// The public key from the file the setting names; null when it cannot be read or decoded.
EVP_PKEY* load_public_key() {
    char path[MX_SETTINGS_TEXT_SIZE] = {};
    snprintf(path, sizeof path, "%s", kDefaultKeyFile);
    mx_settings_get_str_item(kKeyFileKey, path);
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) return nullptr;
    std::vector<u8> der(kKeyFileMax);
    const size_t size = fread(der.data(), 1, der.size(), file);
    fclose(file);
    // A completely filled buffer means that the file has 16384 bytes or more and may have been
    // cut, so it is refused like an empty one.
    if (size == 0 || size == der.size()) return nullptr;
    // d2i_PublicKey advances the pointer it is given, so it gets a separate cursor. The caller
    // frees the returned key.
    const unsigned char* cursor = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(size));
}

}  // namespace

void get_md5passwd(const char* password, u32 length, char* out) {
    MD5_CTX ctx;
    u8 digest[MD5_DIGEST_SIZE];
    char hex[BL_DIGEST_DIGITS + 1];
    md5_initialize(&ctx);
    md5_update(&ctx, reinterpret_cast<const u8*>(password), length);
    md5_finish(&ctx, digest);
    to_lower_hex(digest, MD5_DIGEST_SIZE, hex);
    md5_update(&ctx, reinterpret_cast<const u8*>(hex), BL_DIGEST_DIGITS);
    md5_finish(&ctx, digest);
    to_lower_hex(digest, MD5_DIGEST_SIZE, out);
    // The intermediate values come from the password, so they are cleared before the stack space
    // is reused.
    wipe(hex, sizeof hex);
    wipe(digest, sizeof digest);
    wipe(&ctx, sizeof ctx);
}

int bl_rsa_encrypt(const u8* data, u32 length, u8* out, u32 room, u32* out_length) {
    if (data == nullptr || out == nullptr || out_length == nullptr) return BL_RSA_ERR_ARGUMENT;
    EVP_PKEY* key = load_public_key();
    if (key == nullptr) return BL_RSA_ERR_KEY;
    int ret = SUCCESS;
    const int key_size = EVP_PKEY_get_size(key);
    EVP_PKEY_CTX* ctx = nullptr;
    // EVP_PKEY_encrypt reads this as the room available in out and replaces it with the bytes
    // written.
    size_t written = room;
    if (key_size <= 0) {
        ret = BL_RSA_ERR_KEY_SIZE;
    } else if (length > static_cast<u32>(key_size) || static_cast<u32>(key_size) > room) {
        ret = BL_RSA_ERR_TOO_LONG;
    } else {
        ctx = EVP_PKEY_CTX_new(key, nullptr);
        if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_encrypt(ctx, out, &written, data, length) <= 0) {
            ret = BL_RSA_ERR_TOO_LONG;  // PKCS#1 v1.5 needs 11 bytes of the key for its padding
        }
    }
    // Both frees run on success and failure alike; EVP_PKEY_CTX_free accepts the null left when no
    // context was made.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (ret == SUCCESS) *out_length = static_cast<u32>(written);
    return ret;
}

int encypt_passwd(const char* digest, u8* out, u32 room, u32* out_length) {
    u32 used = 0;
    for (u32 half = 0; half < 2; ++half) {
        u8 block[BL_RSA_BLOCK_SIZE];
        u8 random[BL_RANDOM_CHARS];
        int ret = yb_random_bytes(random, sizeof random);
        if (ret != SUCCESS) return ret;
        memcpy(block, digest + half * (BL_DIGEST_DIGITS / 2), BL_DIGEST_DIGITS / 2);
        // Since 256 is a multiple of 16, each character is equally likely. A random byte of 0xAB
        // gives 0xAB % 16 = 11, which is 'B'.
        for (u32 i = 0; i < BL_RANDOM_CHARS; ++i) block[BL_DIGEST_DIGITS / 2 + i] = kRandomAlphabet[random[i] % 16];
        u32 written = 0;
        // The second block goes right behind the first: with a 1024-bit key at offset 128, with
        // the room reduced by 128.
        ret = bl_rsa_encrypt(block, sizeof block, out + used, room - used, &written);
        wipe(block, sizeof block);
        if (ret != SUCCESS) return ret;
        used += written;
    }
    *out_length = used;
    return SUCCESS;
}

int bl_query_userid(const char* name, const char* password, BL_LOGIN_CALLBACK callback) {
    if (rc_is_bind_ok() != 0 || rc_is_box_binding() != 0) return SUCCESS;

    char cut_name[BL_TEXT_ROOM + 1] = {};
    char cut_password[BL_TEXT_ROOM + 1] = {};
    snprintf(cut_name, sizeof cut_name, "%s", name != nullptr ? name : "");
    snprintf(cut_password, sizeof cut_password, "%s", password != nullptr ? password : "");
    char digest[BL_DIGEST_DIGITS + 1];
    get_md5passwd(cut_password, static_cast<u32>(strlen(cut_password)), digest);
    wipe(cut_password, sizeof cut_password);
    if (g_bl_info.state == BL_STATE_LOGGING_IN) {
        // The digests are compared because the password of the running login is no longer there.
        // The name is compared after cutting, so names that differ only beyond 49 bytes count as
        // the same.
        const bool same = strcmp(cut_name, g_bl_info.name) == 0 && strcmp(digest, g_bl_info.digest) == 0;
        if (same) {
            wipe(digest, sizeof digest);
            return BL_ERR_BUSY;
        }
        finish(BL_STATE_IDLE);  // the earlier attempt is abandoned
    }
    drop_connection();
    // A fresh record also resets the server list, the portal flag and last_result, so nothing from
    // an earlier login steers the new fallback.
    g_bl_info = LoginRecord();
    snprintf(g_bl_info.name, sizeof g_bl_info.name, "%s", cut_name);
    g_bl_info.name_length = static_cast<u32>(strlen(g_bl_info.name));
    memcpy(g_bl_info.digest, digest, sizeof digest);
    wipe(digest, sizeof digest);
    g_bl_info.callback = callback;

    CLOUD_SERVER login = {};
    cloud_server_from_settings(kLoginHostKey, kDefaultHost, kLoginPortKey, kFirstPort, &login);
    const int ret = bl_try(kLoginFirst, login.host, login.port, nullptr);
    if (ret != SUCCESS) {
        // When the first attempt fails at once, the error goes to the caller and no fallback is
        // started.
        finish(BL_STATE_IDLE);
        return ret;
    }
    // Set only once the first attempt is under way; until then bl_handle_err and
    // bl_conn_msg_handler do nothing.
    g_bl_info.state = BL_STATE_LOGGING_IN;
    return SUCCESS;
}

int bl_box_get_login_state(void) {
    return g_bl_info.state;
}

// This is also 0 before any answer has arrived, the same value as BL_RESULT_OK, so it says
// something only together with the login state.
int bl_box_get_last_result(void) {
    return g_bl_info.last_result;
}

int bl_box_unlogin(void) {
    // A login that has already ended keeps its state 2 or 3.
    if (g_bl_info.state == BL_STATE_LOGGING_IN) finish(BL_STATE_IDLE);
    return SUCCESS;
}

int bl_box_get_login_err(int result, char* out, u32 size) {
    static const char* const kTexts[] = {
        "",                                                  // 0
        "SESSION ID\xb4\xed\xce\xf3",                        // 1
        "\xd3\xc3\xbb\xa7\xc3\xfb\xb2\xbb\xb4\xe6\xd4\xda",  // 2
        "\xd3\xc3\xbb\xa7\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3",  // 3
        nullptr,
        nullptr,
        "\xcf\xb5\xcd\xb3\xce\xac\xbb\xa4\xd6\xd0",          // 6
        "\xd3\xc3\xbb\xa7\xb1\xbb\xcb\xf8\xb6\xa8",          // 7
        "\xcf\xb5\xcd\xb3\xc4\xda\xb2\xbf\xb4\xed\xce\xf3",  // 8
    };
    static const char kUnknown[] = "\xce\xb4\xd6\xaa\xb4\xed\xce\xf3";
    // Gaps in the table and values outside it get the same general text: 4 is a null entry, and 9
    // and -1 fall outside the array.
    const bool known = result >= 0 && result < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) && kTexts[result] != nullptr;
    if (out != nullptr && size > 0) snprintf(out, size, "%s", known ? kTexts[result] : kUnknown);
    return SUCCESS;
}

int bl_release(void) {
    cancel_timer();
    if (g_bl_conn != nullptr) {
        MX_CONNECTION* connection = g_bl_conn;
        // Cleared before the close, so that a close callback for this connection finds no match
        // and arms no new timer.
        g_bl_conn = nullptr;
        _mx_do_close_socket(connection);
    }
    wipe(g_bl_info.digest, sizeof g_bl_info.digest);
    g_bl_info = LoginRecord();
    return SUCCESS;
}

void bl_set_answer_timeout_for_test(u32 seconds) {
    // Applies to attempts started from now on; a timer already armed keeps its old duration.
    g_answer_timeout = seconds != 0 ? seconds : static_cast<u32>(BL_ANSWER_TIMEOUT_SECONDS);
}
