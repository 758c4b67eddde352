// test-labels: integration concurrency
// The streaming server against hand-made requests from a raw client: a head that never ends
// within the connection's 64 KiB, broken request lines, absolute-form targets, a task id of 2,048
// digits, startByte without digits, Range lines the reader skips, a client that closes mid-header
// and one that sends nothing past the 10-s receive. Each is answered or closed without an answer,
// and no connection is left behind (the sanitizer run finds what leaks).
#include <gtest/gtest.h>

#include "engine/vod/http_vod_request.h"
#include "http_vod_env.h"

namespace {

using namespace kxm_test;

class HttpVodHostile : public HttpVodTest {};

// The text followed by header bytes up to the connection's whole buffer, without an end.
std::string padded(const std::string& text) { return text + std::string(HTTP_VOD_REQUEST_BUFFER_SIZE - text.size(), 'b'); }

TEST_F(HttpVodHostile, EachRequestIsAnsweredOrClosed) {
    ASSERT_TRUE(start_nginx("")) << "nginx is not installed";
    const std::vector<u8> content = random_bytes(300000, 93);
    ASSERT_TRUE(write_file(nginx_->file("clip.bin"), content));
    start_vod_engine();
    ASSERT_EQ(start_server(), SUCCESS);
    const u32 id = task("clip.bin");
    ASSERT_EQ(size_of(id), content.size());
    const std::string task = "/" + std::to_string(id);

    // Sends nothing: closed once the receive gives up after 10 s. Newer connections mark it
    // superseded, which ends it at that same completion.
    RawClient idle(port_);
    ASSERT_TRUE(idle.ok());

    const std::string closed = "";  // closed without a byte
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string partial = "HTTP/1.1 206 Partial Content\r\n";
    const std::string not_found = "HTTP/1.1 404 File Not Found\r\n";
    struct Case {
        const char* why;
        std::string request;
        std::string answer;  // the head's first line, or "" for a close without an answer
        std::string line;    // a line the head must hold
    } cases[] = {
        {"no empty line within 64 KiB", std::string(65536, 'a'), closed, ""},
        {"a GET whose head fills the buffer", padded("GET " + task + " HTTP/1.1\r\nX: "), closed, ""},
        {"GET / without a space", "GET /\r\n\r\n", closed, ""},
        {"a method in lower case", "get " + task + " HTTP/1.1\r\n\r\n", closed, ""},
        {"an absolute target", get_request("http://127.0.0.1:" + std::to_string(port_) + task), ok, ""},
        {"an absolute target of another host", get_request("http://other.example:81" + task + "/0"), ok, ""},
        {"an absolute target without path", get_request("http://127.0.0.1:" + std::to_string(port_)), closed, ""},
        {"a task id of 2,048 digits", get_request("/" + std::string(2048, '9')), not_found, ""},
        {"startByte without digits", get_request(task + "?startByte="), ok, ""},
        {"startByte beyond 64 bits", get_request(task + "?startByte=99999999999999999999"), closed, ""},
        {"Range with blanks after '='", get_request(task, "Range: bytes=   1000-\r\n"), partial,
         "Content-Range: bytes 1000-299999/300000"},
        {"Range with a blank inside", get_request(task, "Range: bytes=10 00-\r\n"), ok, ""},
        {"Range over 255 characters", get_request(task, "Range: bytes=" + std::string(250, '0') + "1000-\r\n"), ok, ""},
        {"Range after a line without ':'", get_request(task, "junk\r\nRange: bytes=1000-\r\n"), ok, ""},
        {"Range after a line over 255 characters",
         get_request(task, "X-Pad: " + std::string(300, 'p') + "\r\nRange: bytes=1000-\r\n"), ok, ""},
        {"Range of letters", get_request(task, "Range: bytes=abc-\r\n"), ok, ""},
        {"Range without '='", get_request(task, "Range: 1000-\r\n"), ok, ""},
        {"a Range start beyond 64 bits", get_request(task, "Range: bytes=99999999999999999999-\r\n"), closed, ""},
        {"a Range at the end of the file", get_request(task, "Range: bytes=299999-\r\n"), partial,
         "Content-Length: 1"},
        {"a Range past the end", get_request(task, "Range: bytes=300001-\r\n"), "HTTP/1.1 416 Range Not Satisfiable\r\n",
         "Content-Range: bytes */300000"},
    };
    u32 unanswered = 0;
    for (const Case& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.ok()) << c.why;
        client.send_text(c.request);
        const RawAnswer a = client.read(0, 15000);
        if (c.answer.empty()) {
            unanswered++;
            EXPECT_TRUE(a.closed) << c.why << ": closed";
            EXPECT_EQ(a.bytes, "") << c.why;
            continue;
        }
        EXPECT_EQ(a.head().rfind(c.answer, 0), 0u) << c.why << ": " << a.head();
        if (!c.line.empty()) {
            EXPECT_NE(a.head().find("\r\n" + c.line + "\r\n"), std::string::npos) << c.why;
        }
    }
    // A client that closes in the middle of its head.
    {
        RawClient client(port_);
        client.send_text("GET " + task + " HTTP/1.1\r\nHost: 12");
        client.end();
    }
    const RawAnswer silent = idle.read_to_close(30000);
    EXPECT_TRUE(silent.closed) << "the idle connection is closed";
    EXPECT_EQ(silent.bytes, "");
    EXPECT_TRUE(eventually([] { return server_figures().connections == 0; })) << "a connection was left open";
    const HTTP_SERVER_FIGURES f = server_figures();
    EXPECT_EQ(f.accepted, static_cast<u32>(sizeof cases / sizeof cases[0]) + 2u);
    EXPECT_EQ(f.unanswered, unanswered);
    EXPECT_EQ(f.buffer_bytes, 0u);
}

}  // namespace
