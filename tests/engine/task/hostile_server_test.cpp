// test-labels: integration slow
// test-timeout: 300
// P2SP tasks made through the real engine start-up against misbehaving HTTP and FTP servers, one
// scenario a row: answers that put their bytes elsewhere than asked, shorter answers, a mirror that
// serves another file, errors no retry mends (which end the task with their code instead of at the
// stall limit), broken framing, hostile headers, and faults a retry heals. For every row the task
// ends as the row says, a finished file is the served one, and the requests, sessions and bytes the
// server saw stay within the row's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/http_errors.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"
#include "tests/support/url_task_env.h"

namespace {

using kxm_test::MisbehavingHttpServer;
using kxm_test::PyftpdOptions;
using kxm_test::PyftpdServer;
using kxm_test::TempDir;
using kxm_test::add_server_source;
using kxm_test::wait_task_end;

constexpr u64 kMiB = 1048576;

// "@FILE@" and "@OTHER@" in a rule stand for the served file and a file of another size.
std::string with_files(std::string rule, const std::string& file, const std::string& other) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@FILE@", file}, {"@OTHER@", other}}) {
        for (size_t at = rule.find(mark); at != std::string::npos; at = rule.find(mark))
            rule.replace(at, mark.size(), "\"" + path + "\"");
    }
    return rule;
}

struct Row {
    const char* name;
    u64 size;
    std::string origin;  // the rules of /file.bin after its first answer (cut after 1 MiB), the last repeating
    std::string mirror;  // the rule of /mirror.bin, added with kx_add_task_resource; empty: none
    u32 state;           // the task's end
    size_t max_origin_requests;
    size_t max_mirror_requests;
    const char* why;
};

class HostileServer : public kxm_test::UrlTaskTest {
protected:
    // Runs the task on url to its end (at most timeout_s seconds), checks its state, code and file
    // against the row's, then stops and deletes it.
    void run_to_end(const std::string& url, const std::string& name, u32 state, u32 code, const std::string& file,
                    int timeout_s) {
        const u32 id = start(url, name);
        const TASK_INFO info = wait_task_end(id, timeout_s);
        EXPECT_EQ(info.state, state) << "failure " << info.failure_code;
        if (state == TASK_STATE_FAILED) {
            EXPECT_EQ(info.failure_code, code);
        }
        if (state == TASK_STATE_SUCCESS) {
            EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/" + name), kxm_test::file_sha256(file))
                << "the finished file is not the served one";
        }
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
    static size_t requests_of(const MisbehavingHttpServer& server, const std::string& target) {
        size_t count = 0;
        for (const auto& r : server.requests()) count += r.target == target ? 1 : 0;
        return count;
    }
};

TEST_F(HostileServer, EveryRowEndsAsItSaysWithTheServedBytesOnly) {
    const std::string cut = std::to_string(kMiB);
    const std::string shifted = "{\"body_file\": @FILE@, \"ranges\": true, \"range_shift\": 16384}";
    const Row rows[] = {
        {"shifted", 4 * kMiB, shifted + ", " + shifted + ", " + shifted + ", {\"body_file\": @FILE@, \"ranges\": true}",
         "", TASK_STATE_SUCCESS, 40, 0, "three 206 answers that start a unit later than asked, labelled as such"},
        {"covering", 4 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"range_shift\": -16384}", "",
         TASK_STATE_SUCCESS, 40, 0, "every 206 starts a unit before the asked position"},
        {"shorter", 8 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"range_cap\": " + cut + "}", "",
         TASK_STATE_SUCCESS, 40, 0, "at most 1 MiB per answer, labelled right: the source stays alive"},
        {"other-size-mirror", 4 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"rate\": 262144}",
         "{\"body_file\": @OTHER@, \"ranges\": true}", TASK_STATE_SUCCESS, 60, 2,
         "a mirror of another size is dead after its first answer and not asked again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        const std::string file = files_.file(std::string(row.name) + ".src");
        const std::string other = files_.file(std::string(row.name) + ".other");
        ASSERT_TRUE(kxm_test::write_file(file, kxm_test::random_bytes(row.size, 66)));
        ASSERT_TRUE(kxm_test::write_file(other, kxm_test::random_bytes(row.size - 3 * 16384, 67)));
        // The first answer stops after 1 MiB, so that the rest is asked for in ranges.
        const std::string first = "{\"body_file\": @FILE@, \"ranges\": true, \"body_bytes\": " + cut + "}";
        std::string rules = "{\"/file.bin\": [" + with_files(first + ", " + row.origin, file, other) + "]";
        if (!row.mirror.empty()) rules += ", \"/mirror.bin\": " + with_files(row.mirror, file, other);
        MisbehavingHttpServer server(rules + "}", 120);
        ASSERT_TRUE(server.ok());

        const std::string name = std::string(row.name) + ".bin";
        const u32 id = start(server.url("/file.bin"), name);
        if (!row.mirror.empty()) add_server_source(id, server.url("/mirror.bin"));
        const TASK_INFO info = wait_task_end(id, 90);
        EXPECT_EQ(info.state, row.state) << "failure " << info.failure_code;
        if (row.state == TASK_STATE_SUCCESS) {
            EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/" + name), kxm_test::file_sha256(file))
                << "the finished file is not the served one";
        }
        EXPECT_LE(requests_of(server, "/file.bin"), row.max_origin_requests);
        EXPECT_LE(requests_of(server, "/mirror.bin"), row.max_mirror_requests);
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
}

// Rows of one server: the task fetches /file.bin (or the FTP file); "@FILE@" in a rule is the
// served file, "@GZ@" the same bytes served as a gzip-encoded answer.
struct EndRow {
    const char* name;
    std::string rules;
    u32 state;            // RUNNING: still running (and asking at the spaced pace) after kStillRunningSeconds
    u32 code;             // the failure code of a failed row
    size_t max_requests;  // requests (FTP: sessions) of every target together
    u64 max_bytes;        // bytes the server wrote in its answers
    const char* why;
};

constexpr u64 kRowSize = 2 * kMiB;
// Errors that cannot heal end the task at the refresh after every source holds one, about a
// second on; the bound is the 10 s asked of it with room for a loaded machine, far below the
// 600-s stall limit that ended such tasks before.
constexpr int kPermanentEndSeconds = 20;
constexpr int kStillRunningSeconds = 20;
constexpr u64 kShortLength = kMiB + 1000;

std::string many_header_lines(size_t count) {
    std::string headers;
    for (size_t i = 0; i < count; ++i)
        headers += std::string(i == 0 ? "" : ", ") + "[\"X-Pad-" + std::to_string(i) + "\", \"" + std::string(1000, 'p') + "\"]";
    return "[" + headers + "]";
}

TEST_F(HostileServer, ErrorsThatCannotHealEndTheTaskWithTheirCodeAndOthersHeal) {
    const std::string healthy = "{\"body_file\": @FILE@, \"ranges\": true}";
    const std::string redirect = "{\"status\": 302, \"body\": \"\", \"headers\": [[\"Location\", ";
    const std::string chunked = "{\"body_file\": @FILE@, \"chunked\": 65536, \"chunk_format\": ";
    const std::string first_mib = "{\"body_file\": @FILE@, \"ranges\": true, \"body_bytes\": " + std::to_string(kMiB);
    const EndRow rows[] = {
        {"missing", "{}", TASK_STATE_FAILED, HTTP_ERR_NO_MORE_VARIANTS, 10, 4096, "404 to every spelling of the path"},
        {"gone", "{\"/file.bin\": {\"status\": 410, \"body\": \"gone\"}}", TASK_STATE_FAILED, 410, 3, 4096,
         "410: the file is gone for good"},
        {"to-file", "{\"/file.bin\": " + redirect + "\"file:///etc/passwd\"]]}}", TASK_STATE_FAILED,
         HTTP_ERR_BAD_REDIRECT, 3, 4096, "a redirect to a local file is refused"},
        {"to-itself", "{\"/file.bin\": " + redirect + "\"/file.bin\"]]}}", TASK_STATE_FAILED, HTTP_ERR_BAD_REDIRECT,
         25, 16384, "a 302 to itself for ever: one chain of redirects, not one a second"},
        {"location-cr", "{\"/file.bin\": " + redirect + "\"/real.bin\\rX-Injected: 1\"]]}, \"/real.bin\": " +
                            healthy + "}",
         TASK_STATE_FAILED, HTTP_ERR_BAD_REDIRECT, 3, 4096, "a Location that holds a CR is refused, not followed"},
        {"location-nul", "{\"/file.bin\": " + redirect + "\"/real.bin\\u0000.txt\"]]}, \"/real.bin\": " + healthy + "}",
         TASK_STATE_FAILED, HTTP_ERR_BAD_REDIRECT, 3, 4096, "a Location that holds a NUL is refused"},
        {"chunk-17-digits", "{\"/file.bin\": " + chunked + "\"%017x\"}}", TASK_STATE_FAILED, HTTP_ERR_BAD_CHUNK, 3,
         3 * kRowSize, "a chunk-size line of 17 hex digits, past what 64 bits hold"},
        {"chunk-100-digits", "{\"/file.bin\": " + chunked + "\"%0100x\"}}", TASK_STATE_FAILED, HTTP_ERR_BAD_CHUNK, 3,
         3 * kRowSize, "a chunk-size line of 100 hex digits"},
        {"chunk-garbage", "{\"/file.bin\": " + chunked + "\"0x%x;;\"}}", TASK_STATE_FAILED, HTTP_ERR_BAD_CHUNK, 3,
         3 * kRowSize, "a chunk-size line that is not a number"},
        {"endless-head", "{\"/file.bin\": {\"body\": \"x\", \"headers\": " + many_header_lines(64) + "}}",
         TASK_STATE_FAILED, HTTP_ERR_HEAD_TOO_LARGE, 3, 3 * 70 * 1024, "a head of 64 KiB: read up to 8 KiB only"},
        {"cookie-crlf",
         "{\"/file.bin\": " + redirect + "\"/real.bin\"], [\"Set-Cookie\", \"bad=1\\rX-Injected: 1\"], "
                                       "[\"Set-Cookie\", \"good=1\"]]}, \"/real.bin\": " + healthy + "}",
         TASK_STATE_SUCCESS, 0, 10, 2 * kRowSize, "a Set-Cookie holding a CR is dropped, the clean one kept"},
        {"reset", "{\"/file.bin\": [" + first_mib + ", \"then\": \"reset\"}, " + healthy + "]}", TASK_STATE_SUCCESS, 0,
         10, 2 * kRowSize, "a reset mid-body heals"},
        {"stall", "{\"/file.bin\": [" + first_mib + ", \"then\": \"stall\"}, " + healthy + "]}", TASK_STATE_SUCCESS, 0,
         10, 2 * kRowSize, "a stall mid-body heals"},
        {"short-length",
         "{\"/file.bin\": {\"body_file\": @FILE@, \"length\": " + std::to_string(kShortLength) + "}}",
         TASK_STATE_SUCCESS, 0, 5, 2 * kRowSize, "answers that say the file is shorter than they send: that file, no byte after"},
        {"long-length",
         "{\"/file.bin\": [{\"body_file\": @FILE@, \"length\": " + std::to_string(kRowSize + kMiB) + ", \"close\": true}, " +
             healthy + "]}",
         TASK_STATE_RUNNING, 0, 10, 2 * kRowSize,
         "a first answer that promises more than it sends: no short file taken for whole, the rest asked at a spaced pace"},
        {"gzip", "{\"/file.bin\": {\"body_file\": @FILE@, \"ranges\": true, \"headers\": [[\"Content-Encoding\", \"gzip\"]]}}",
         TASK_STATE_SUCCESS, 0, 5, 2 * kRowSize, "a gzip-labelled answer never asked for: its bytes as served"},
    };
    for (const EndRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        const std::string file = files_.file(std::string(row.name) + ".src");
        std::vector<u8> bytes = kxm_test::random_bytes(kRowSize, 68);
        ASSERT_TRUE(kxm_test::write_file(file, bytes));
        // What the task must end with: the file as the server declared it.
        const std::string expected = files_.file(std::string(row.name) + ".expected");
        if (std::string(row.name) == "short-length") bytes.resize(kShortLength);
        ASSERT_TRUE(kxm_test::write_file(expected, bytes));
        MisbehavingHttpServer server(with_files(row.rules, file, file), 120);
        ASSERT_TRUE(server.ok());
        const int wait_s = row.state == TASK_STATE_FAILED    ? kPermanentEndSeconds
                           : row.state == TASK_STATE_RUNNING ? kStillRunningSeconds
                                                             : 90;
        run_to_end(server.url("/file.bin"), std::string(row.name) + ".bin", row.state, row.code, expected, wait_s);
        const std::vector<MisbehavingHttpServer::Request> seen = server.requests();
        EXPECT_LE(seen.size(), row.max_requests);
        EXPECT_LE(server.bytes_served("/file.bin") + server.bytes_served("/real.bin"), row.max_bytes);
        for (const auto& r : seen) {
            EXPECT_EQ(r.cookie.find("Injected"), std::string::npos) << "a header came in through a cookie";
            if (r.target == "/real.bin" && std::string(row.name) == "cookie-crlf") {
                EXPECT_EQ(r.cookie, "good=1");
            }
        }
    }
}

// A stand-in FTP server whose greeting never ends: "220-" lines for as long as the client reads.
// It prints its port, and counts its sessions in the file named by its argument.
const char kEndlessBanner[] = R"(
import socket, sys, threading
count_file = sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
sessions = 0
lock = threading.Lock()
def greet(conn):
    try:
        while True:
            conn.sendall(b"220-welcome, and more welcome\r\n" * 64)
    except OSError:
        pass
    conn.close()
def accept():
    global sessions
    while True:
        conn, _ = listener.accept()
        with lock:
            sessions += 1
            open(count_file, "w").write(str(sessions))
        threading.Thread(target=greet, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
)";

TEST_F(HostileServer, FtpRefusalsEndTheTaskAndOddRepliesStillDownload) {
    const std::string name = "f.bin";
    const std::vector<u8> bytes = kxm_test::random_bytes(kRowSize, 69);
    TempDir root;
    ASSERT_TRUE(kxm_test::write_file(root.file(name), bytes));
    ASSERT_TRUE(kxm_test::write_file(files_.file("ftp.src"), bytes));
    kxm_test::make_world_readable(root.path());
    struct FtpRow {
        const char* name;
        PyftpdOptions options;
        std::string path;
        u32 state;
        u32 code;
        size_t max_sessions;
        const char* why;
    };
    PyftpdOptions login_refused;
    login_refused.answers["USER"] = "530 Not logged in.";
    PyftpdOptions no_file;
    no_file.answers["RETR"] = "550 No such file.";
    PyftpdOptions no_folder;
    no_folder.cwd_550["sub"] = "No such folder.";
    PyftpdOptions multi_line;
    multi_line.answers["FEAT"] = "211-Features:\r\n" + std::string(5000, 'x') +
                                 "\r\n123 a line like a reply\r\n 211 padded\r\n\r\n211-SIZE\r\n REST STREAM\r\n211 End";
    const FtpRow rows[] = {
        {"ftp-530", login_refused, "/" + name, TASK_STATE_FAILED, FTP_ERR_LOGIN_REFUSED, 3, "the log-in is refused"},
        {"ftp-550-file", no_file, "/" + name, TASK_STATE_FAILED, FTP_ERR_RETR_FAILED, 3, "550 to RETR"},
        {"ftp-550-folder", no_folder, "/sub/" + name, TASK_STATE_FAILED, FTP_ERR_CWD_FAILED, 3, "550 to CWD"},
        {"ftp-multi-line", multi_line, "/" + name, TASK_STATE_SUCCESS, 0, 4,
         "multi-line replies in the forms RFC 959 allows: a few sessions, the whole file"},
    };
    for (const FtpRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        PyftpdServer server(root.path(), row.options);
        ASSERT_TRUE(server.ok());
        const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + row.path;
        run_to_end(url, std::string(row.name) + ".bin", row.state, row.code, files_.file("ftp.src"),
                   row.state == TASK_STATE_FAILED ? kPermanentEndSeconds : 90);
        EXPECT_LE(kxm_test::commands_with(server.commands(), "USER").size(), row.max_sessions);
    }
    {
        SCOPED_TRACE("a greeting that never ends fails the session at the reply bound, and the task with it");
        const std::string count = files_.file("sessions");
        kxm_test::Python3Server server(kEndlessBanner, 120, {count});
        const u16 port = static_cast<u16>(std::atoi(server.first_line().c_str()));
        ASSERT_NE(port, 0);
        run_to_end("ftp://127.0.0.1:" + std::to_string(port) + "/" + name, "ftp-banner.bin", TASK_STATE_FAILED,
                   FTP_ERR_REPLY_TOO_LONG, "", kPermanentEndSeconds);
        EXPECT_LE(std::atoi(kxm_test::read_file_text(count).c_str()), 3);
    }
}

// TLS refused, by a server that answers in plain text on an https URL (the greeting stand-in) and
// by one whose certificate no trusted authority signed: nothing any retry would change.
TEST_F(HostileServer, RefusedTlsEndsTheTaskWithItsCode) {
    kxm_test::Python3Server plain(kEndlessBanner, 120, {files_.file("sessions")});
    const u16 plain_port = static_cast<u16>(std::atoi(plain.first_line().c_str()));
    ASSERT_NE(plain_port, 0);
    kxm_test::TestCa ca;
    ASSERT_TRUE(ca.ok()) << ca.log();
    const kxm_test::TestCa::Pair self = ca.self_signed("self", "IP:127.0.0.1");
    kxm_test::ScriptedPeer tls("tests/support/tls_peer.py",
                               "{\"cert\": \"" + self.certificate + "\", \"key\": \"" + self.key + "\"}",
                               files_.file("tls.log"), {}, 120);
    ASSERT_NE(tls.port(), 0);
    struct Case {
        u16 port;
        u32 code;
        const char* why;
    };
    for (const Case& c : {Case{plain_port, HTTP_ERR_TLS_HANDSHAKE, "no TLS spoken"},
                          Case{tls.port(), HTTP_ERR_TLS_CERTIFICATE, "a self-signed certificate"}}) {
        SCOPED_TRACE(c.why);
        run_to_end("https://127.0.0.1:" + std::to_string(c.port) + "/file.bin", "tls.bin", TASK_STATE_FAILED, c.code,
                   "", kPermanentEndSeconds);
    }
    EXPECT_LE(std::atoi(kxm_test::read_file_text(files_.file("sessions")).c_str()), 3);
}

}  // namespace
