// The start report's body, its connection and codec.

#include "manager/cloud/mx_reporter.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/cloud/cloud_server.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/core/mx_runtime.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/peer_id.h"
#include "platform/version.h"

namespace {

// Sends one start report to a statistics server by HTTP and forgets the answer. mx_reporter_init
// must come first: it fills g_server and g_reporter_ip, and mx_start_report refuses to run while
// the address is empty. The report then takes the crash marker, builds the JSON body and queues it
// on a connection whose codec adds the HTTP head on the way out and strips it on the way in.
// g_report_conn ties the parts together: it is set while a report is under way and cleared by the
// close handler or by mx_reporter_uninit.
constexpr char kHostKey[] = "reporter.server_host";
constexpr char kPortKey[] = "reporter.server_port";
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr char kMarkerName[] = "crashinfo";
constexpr char kPlatformId[] = "215";
constexpr char kRequestHead[] =
    "POST /box_crash_info HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\nContent-Type: "
    "application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n";
constexpr int kVersionSize = 65;  // at most 64 characters
constexpr int kStartNormal = 1;
constexpr int kStartAfterCrash = 2;

CLOUD_SERVER g_server = {};
// Holds the longest dotted IPv4 text, 15 characters, and its terminator. An empty string means
// that no server address is known.
char g_reporter_ip[16] = {};
MX_CONNECTION* g_report_conn = nullptr;

int reporter_msg_decode(const char* message, u32 length, char** out);
int reporter_msg_encode(const char* data, u32 length, char** out, u32 flags);
int reporter_close_handler(MX_CONNECTION* connection);
int reporter_error_handler(MX_CONNECTION* connection, int error);
int reporter_msg_handler(MX_CONNECTION* connection, const char* data, u32 length);

// Both tables are passed to the connector by address, so they have static lifetime instead of
// living in mx_start_report.
const MX_CODEC_TABLE kCodec{reporter_msg_decode, reporter_msg_encode, mx_msg_validator_http};
const MX_HANDLER_TABLE kHandlers{reporter_close_handler, reporter_error_handler, reporter_msg_handler, nullptr};

// The marker's text (at most 1024 bytes) into text; true when the marker existed. It is deleted
// once read, so that the next start does not report the same crash again.
bool take_crash_marker(std::string* text) {
    const std::string path = std::string(mx_runtime_dir()) + kMarkerName;
    // O_NONBLOCK keeps the open from hanging the thread should the path be a FIFO without a
    // writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buffer[MX_REPORTER_CRASH_TEXT_MAX];
    u32 used = 0;
    // One read may give fewer bytes than asked for, so it repeats until the buffer is full, the
    // file ends or a read fails. What was read before a failure is still reported.
    while (used < sizeof buffer) {
        const ssize_t n = read(fd, buffer + used, sizeof buffer - used);
        if (n <= 0) break;
        used += static_cast<u32>(n);
    }
    close(fd);
    if (unlink(path.c_str()) != 0) running_logger("mx_start_report: cannot delete the crash marker");
    text->assign(buffer, used);
    return true;
}

std::string report_body(int start_type, const std::string& crash_text) {
    char peer_id[PEER_ID_SIZE] = {};
    get_peerid(peer_id, PEER_ID_LEN);
    char version[kVersionSize] = {};
    yb_get_version_new(version, kVersionSize - 1);
    // A full marker of 1024 bytes needs 2 * 1024 + 1 = 2049 bytes here.
    std::vector<char> escaped(mx_reporter_escaped_size(static_cast<u32>(crash_text.size())));
    mx_reporter_escape(crash_text.data(), static_cast<u32>(crash_text.size()), escaped.data(),
                       static_cast<u32>(escaped.size()));
    // Sized for the whole escaped text: a report cut short would not be JSON.
    std::vector<char> body(256 + escaped.size());
    const int n = snprintf(body.data(), body.size(),
                           "{ \"protocal_type\":1, \"start_type\":%d, \"peer_id\":\"%s\", \"version\":\"%s\", "
                           "\"platform_id\":\"%s\", \"timestamp\":%lld, \"crash_info\":\"%s\" }",
                           start_type, peer_id, version, kPlatformId, static_cast<long long>(time(nullptr)),
                           escaped.data());
    // snprintf returns the length it wanted to write, which may exceed the buffer, so the length
    // is capped at what the buffer really holds.
    return n > 0 ? std::string(body.data(), static_cast<size_t>(n) < body.size() ? n : body.size() - 1) : std::string();
}

// The answer's body behind its blank line, at most 2047 bytes, in a new buffer; -1 without one.
int reporter_msg_decode(const char* message, u32 length, char** out) {
    // The search is bounded by length, so the message needs no terminator.
    const char* blank = static_cast<const char*>(memmem(message, length, "\r\n\r\n", 4));
    if (blank == nullptr) return -1;
    const char* body = blank + 4;
    u32 size = static_cast<u32>(message + length - body);
    if (size > MX_REPORTER_ANSWER_MAX) size = MX_REPORTER_ANSWER_MAX;
    *out = static_cast<char*>(mx_malloc_wrap(size + 1));
    if (*out == nullptr) return -1;
    memcpy(*out, body, size);
    (*out)[size] = '\0';
    return static_cast<int>(size);
}

// The HTTP head in front of the body.
int reporter_msg_encode(const char* data, u32 length, char** out, u32 /*flags*/) {
    // The head's own size plus the host's leaves 32 spare bytes for the port (at most 5 digits)
    // and the length (at most 10).
    char head[sizeof kRequestHead + CLOUD_HOST_SIZE + 32];
    const int head_length = snprintf(head, sizeof head, kRequestHead, g_server.host, g_server.port, length);
    // A head cut short would lack its blank line, so nothing is sent in that case.
    if (head_length <= 0 || static_cast<u32>(head_length) >= sizeof head) return -1;
    const u32 total = static_cast<u32>(head_length) + length;
    *out = static_cast<char*>(mx_malloc_wrap(total));
    if (*out == nullptr) return -1;
    memcpy(*out, head, static_cast<u32>(head_length));
    memcpy(*out + head_length, data, length);
    return static_cast<int>(total);
}

int reporter_close_handler(MX_CONNECTION* connection) {
    // Another connection's close must not make a running report look finished.
    if (connection == g_report_conn) g_report_conn = nullptr;
    return SUCCESS;
}

// Only closes; clearing g_report_conn is left to reporter_close_handler.
int reporter_error_handler(MX_CONNECTION* connection, int error) {
    mx_verbose_printf("start report: connection error %d", error);
    return mx_reactor_close_conn(connection);
}

// The first decoded answer ends the exchange, whatever it says.
int reporter_msg_handler(MX_CONNECTION* connection, const char* /*data*/, u32 /*length*/) {
    return mx_reactor_close_conn(connection);
}

}  // namespace

void mx_reporter_escape(const char* text, u32 length, char* out, u32 out_size) {
    if (out_size == 0) return;
    u32 used = 0;
    for (u32 i = 0; i < length && text[i] != '\0'; ++i) {
        // Unsigned, so that bytes from 128 up, such as those of UTF-8 text, are not taken for
        // control characters below 32.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char pair = 0;
        switch (c) {
            case '\b': pair = 'b'; break;
            case '\t': pair = 't'; break;
            case '\n': pair = 'n'; break;
            case '\r': pair = 'r'; break;
            case '"': case '\\': case '/': pair = static_cast<char>(c); break;
            default: break;
        }
        if (pair == 0 && c < 32) continue;
        const u32 needed = pair != 0 ? 2 : 1;
        // Keeps one byte for the terminator and never splits an escape pair. With out_size 4 and
        // the text "a", line feed, line feed, the first two use 3 bytes; the third would need 3 +
        // 2 >= 4, so it stops there.
        if (used + needed >= out_size) break;
        if (pair != 0) {
            out[used++] = '\\';
            out[used++] = pair;
        } else {
            out[used++] = static_cast<char>(c);
        }
    }
    out[used] = '\0';
}

int mx_reporter_init(void) {
    // Cleared first and again on failure, so a failed call never leaves an earlier or half-written
    // address behind.
    g_reporter_ip[0] = '\0';
    cloud_server_from_settings(kHostKey, kDefaultHost, kPortKey, MX_REPORTER_DEFAULT_PORT, &g_server);
    const int ret = mx_resolve_ipv4(g_server.host, g_reporter_ip, sizeof g_reporter_ip);
    if (ret != SUCCESS) {
        g_reporter_ip[0] = '\0';
        running_logger("mx_reporter_init: the statistics server does not resolve: %d", ret);
    }
    return ret;
}

int mx_start_report(void) {
    // Checked before the marker is taken: without an address the marker must stay on disk, and a
    // second call during a running report must not replace g_report_conn.
    if (g_reporter_ip[0] == '\0' || g_report_conn != nullptr) return -1;
    std::string crash_text;
    const int start_type = take_crash_marker(&crash_text) ? kStartAfterCrash : kStartNormal;
    const std::string body = report_body(start_type, crash_text);
    g_report_conn = mx_reactor_add_connector(mx_get_reactor(), MX_SOCKET_TCP, g_reporter_ip, g_server.port, &kCodec,
                                             &kHandlers);
    if (g_report_conn == nullptr) {
        running_logger("mx_start_report: no connection: %d", mx_reactor_get_last_err(mx_get_reactor()));
        return -1;
    }
    // The encoder copies the body into the request.
    return mx_reactor_send_msg(g_report_conn, body.data(), static_cast<u32>(body.size()), 0);
}

int mx_reporter_uninit(void) {
    if (g_report_conn != nullptr) _mx_do_close_socket(g_report_conn);
    g_report_conn = nullptr;
    // With the address gone, mx_start_report gives -1 until the next successful mx_reporter_init.
    g_reporter_ip[0] = '\0';
    return SUCCESS;
}
