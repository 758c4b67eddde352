// test-labels: integration slow concurrency
// test-timeout: 300
// The streaming server through the posted start of an embedding program, serving P2SP tasks that
// download from nginx on 127.0.0.1 with limit_rate: curl's 200 and 206 answers and their bytes,
// the Range and startByte forms, 416 at the size, the 404s, a request that is not a GET, a second
// player ending the first, the listening address, and ffprobe reading an FLV and an MP4 (index
// at the end) while they download. What the server sent is counted on the engine thread.
#include <gtest/gtest.h>

#include <thread>

#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "http_vod_env.h"

namespace {

using namespace kxm_test;

class HttpVodServer : public HttpVodTest {};

std::string common_lines(u64 length) {
    return "Server: quillon/5.0.0.72\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n";
}

TEST_F(HttpVodServer, StreamsARunningTaskWithItsHeaderAndBytes) {
    ASSERT_TRUE(start_nginx("location / { limit_rate 128k; }")) << "nginx is not installed";
    const std::vector<u8> content = random_bytes(8 * 1048576 + 12345, 90);
    ASSERT_TRUE(write_file(nginx_->file("movie.bin"), content));
    const std::string file(content.begin(), content.end());
    const u64 size = content.size();
    start_vod_engine();
    ASSERT_EQ(start_server(), SUCCESS);
    ASSERT_NE(port_, 0);
    EXPECT_EQ(listeners_of(port_), "127.0.0.1:" + std::to_string(port_) + "\n") << "the box itself only";
    EXPECT_NE(running_log().find("http_vod_server: listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_EQ(vdm_module_is_started(), 1) << "the start starts the VOD data manager module";
    const u32 id = task("movie.bin");
    ASSERT_EQ(size_of(id), size);

    // Heads while the task downloads: each raw connection ends the one before.
    const std::string range = "Content-Range: bytes 500000-" + std::to_string(size - 1) + "/" + std::to_string(size);
    struct Case {
        const char* why;
        std::string request;
        std::string head;
        size_t body;  // bytes read after the head: the file's first ones
    } cases[] = {
        {"a Range from 500000", get_request("/" + std::to_string(id), "Range: bytes=500000-\r\n"),
         "HTTP/1.1 206 Partial Content\r\n" + common_lines(size - 500000) + range + "\r\nConnection: close\r\n\r\n", 0},
        {"an absolute target", get_request("http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(id)),
         "HTTP/1.1 200 OK\r\n" + common_lines(size) + "Connection: close\r\n\r\n", 0},
        {"a Range with an end is the whole file", get_request("/" + std::to_string(id), "Range: bytes=1000-1999\r\n"),
         "HTTP/1.1 200 OK\r\n" + common_lines(size) + "Connection: close\r\n\r\n", 20000},
        {"a start at the size", get_request("/" + std::to_string(id), "Range: bytes=" + std::to_string(size) + "-\r\n"),
         "HTTP/1.1 416 Range Not Satisfiable\r\nServer: quillon/5.0.0.72\r\nContent-Type: application/octet-stream\r\n"
         "Accept-Ranges: bytes\r\nContent-Range: bytes */" + std::to_string(size) + "\r\nConnection: close\r\n\r\n",
         0},
        {"an unknown task", get_request("/" + std::to_string(id + 100)),
         "HTTP/1.1 404 File Not Found\r\nServer: quillon/5.0.0.72\r\nContent-Type: application/octet-stream\r\n"
         "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n",
         0},
    };
    for (const Case& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send_text(c.request));
        RawAnswer a = client.read(c.body, 30000);
        EXPECT_EQ(a.head(), c.head) << c.why;
        EXPECT_TRUE(a.body().substr(0, c.body) == file.substr(0, c.body)) << c.why << ": " << a.body().size() << " bytes";
        if (c.head.find("Content-Length") == std::string::npos) {
            a = client.read_to_close();
            EXPECT_TRUE(a.closed && a.bytes.empty()) << c.why << ": no body, then the close";
        }
    }
    EXPECT_LT(downloaded_of(id), size) << "the heads came while the task downloaded";

    // startByte: the head alone; the server waits for the player to close.
    {
        const u64 sent_before = server_figures().body_bytes;
        RawClient client(port_);
        ASSERT_TRUE(client.send_text(get_request("/" + std::to_string(id) + "?startByte=1000")));
        RawAnswer a = client.read(0);
        EXPECT_EQ(a.head(), "HTTP/1.1 206 Partial Content\r\n" + common_lines(size - 1000) + "Content-Range: bytes 1000-" +
                                std::to_string(size - 1) + "/" + std::to_string(size) + "\r\nConnection: close\r\n\r\n");
        a = client.read(0, 1000);
        EXPECT_TRUE(a.bytes.empty() && !a.closed) << "no body follows, and the connection stays";
        client.end();
        EXPECT_TRUE(eventually([] { return server_figures().connections == 0; }));
        EXPECT_EQ(server_figures().body_bytes, sent_before);
    }
    // Not a GET: closed without a byte.
    {
        RawClient client(port_);
        ASSERT_TRUE(client.send_text("POST /" + std::to_string(id) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
        const RawAnswer a = client.read_to_close();
        EXPECT_TRUE(a.closed) << "closed";
        EXPECT_EQ(a.bytes, "");
    }

    // The whole file while it downloads: its head, and its bytes once the task is done.
    const u64 sent_before = server_figures().body_bytes;
    EXPECT_LT(downloaded_of(id), size);
    RawAnswer whole;
    EXPECT_EQ(curl("", url(id), &whole), 0);
    EXPECT_EQ(whole.head(), "HTTP/1.1 200 OK\r\n" + common_lines(size) + "Connection: close\r\n\r\n");
    EXPECT_TRUE(whole.body() == file) << "the body differs from the file (" << whole.body().size() << " bytes)";
    HTTP_SERVER_FIGURES f = server_figures();
    EXPECT_EQ(f.body_bytes - sent_before, size) << "each byte sent once";

    // curl's Range from 500000 to the end.
    RawAnswer tail;
    EXPECT_EQ(curl("-r 500000-", url(id), &tail), 0);
    EXPECT_EQ(tail.head().rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_NE(tail.head().find("\r\nContent-Range: bytes 500000-" + std::to_string(size - 1) + "/" +
                               std::to_string(size) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(tail.body() == file.substr(500000)) << tail.body().size() << " bytes";

    f = server_figures();
    EXPECT_EQ(f.answered_200, 3u);
    EXPECT_EQ(f.answered_206, 3u);
    EXPECT_EQ(f.answered_404, 1u);
    EXPECT_EQ(f.answered_416, 1u);
    EXPECT_EQ(f.unanswered, 1u);
    EXPECT_EQ(f.connections, 0u);
    EXPECT_EQ(f.buffer_bytes, 0u);

    // The stop closes the listening socket.
    const u16 port = port_;
    EXPECT_EQ(stop_server(), SUCCESS);
    EXPECT_TRUE(eventually([&] { return listeners_of(port).empty(); }));
    EXPECT_EQ(kx_start_http_server(), KX_ERR_NOT_SUPPORTED) << "the public call does not reach it";
}

TEST_F(HttpVodServer, ASecondPlayerEndsTheFirstAndOtherTasksWait) {
    ASSERT_TRUE(start_nginx("location / { limit_rate 256k; }")) << "nginx is not installed";
    const std::vector<u8> content = random_bytes(4 * 1048576, 91);
    ASSERT_TRUE(write_file(nginx_->file("movie.bin"), content));
    ASSERT_TRUE(write_file(nginx_->file("other.bin"), random_bytes(300000, 92)));
    start_vod_engine();
    ASSERT_EQ(start_server(), SUCCESS);
    const u32 id = task("movie.bin");
    const u32 other = task("other.bin");
    const u32 sizeless = sizeless_task();
    ASSERT_EQ(size_of(id), content.size());
    ASSERT_EQ(size_of(other), 300000u);
    const std::string not_found = "HTTP/1.1 404 File Not Found\r\n";
    {
        RawClient client(port_);
        ASSERT_TRUE(client.send_text(get_request("/" + std::to_string(sizeless))));
        EXPECT_EQ(client.read(0).head().substr(0, not_found.size()), not_found) << "a task without a size yet";
    }

    // The first player reads slowly; the second one's connection ends it at its next chunk.
    RawClient first(port_);
    ASSERT_TRUE(first.send_text(get_request("/" + std::to_string(id))));
    const RawAnswer first_head = first.read(65536);
    ASSERT_EQ(first_head.head().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    {
        RawClient other_task(port_);
        ASSERT_TRUE(other_task.send_text(get_request("/" + std::to_string(other))));
        EXPECT_EQ(other_task.read(0).head().substr(0, not_found.size()), not_found) << "another task streams";
    }
    RawAnswer second;
    std::thread player([&] { EXPECT_EQ(curl("", url(id), &second), 0); });
    const RawAnswer rest = first.read_to_close();
    EXPECT_TRUE(rest.closed) << "the first player's connection ends";
    EXPECT_LT(first_head.body().size() + rest.bytes.size(), content.size()) << "before its end";
    player.join();
    EXPECT_TRUE(second.body() == std::string(content.begin(), content.end())) << second.body().size() << " bytes";
    const HTTP_SERVER_FIGURES f = server_figures();
    EXPECT_GE(f.superseded, 1u);
    EXPECT_EQ(f.answered_404, 2u);
    EXPECT_EQ(f.answered_200, 2u);
}

TEST_F(HttpVodServer, ListensOnEveryAddressWhenSetTo) {
    start_vod_engine("vod.http_server_ip=0.0.0.0\n");
    ASSERT_EQ(start_server(), SUCCESS);
    EXPECT_EQ(listeners_of(port_), "0.0.0.0:" + std::to_string(port_) + "\n");
    EXPECT_NE(running_log().find("http_vod_server: listening on 0.0.0.0:" + std::to_string(port_)), std::string::npos);
}

// ffprobe on a file that downloads: what it prints is what it prints for the finished file, and it
// is done before the task is.
class HttpVodProbe : public HttpVodTest {
protected:
    void probe_while_downloading(const std::string& name, const std::string& codec_and_format) {
        ASSERT_TRUE(start_nginx("location / { limit_rate 192k; }")) << "nginx is not installed";
        ASSERT_TRUE(make_media(name, codec_and_format, 20)) << "ffmpeg could not make " << name;
        const std::string expected = probe_text(nginx_->file(name));
        ASSERT_NE(expected.find("duration="), std::string::npos) << expected;
        start_vod_engine();
        ASSERT_EQ(start_server(), SUCCESS);
        const u32 id = task(name);
        const u64 size = size_of(id);
        ASSERT_NE(size, 0u);
        EXPECT_EQ(probe_text(url(id)), expected);
        EXPECT_LT(downloaded_of(id), size) << "ffprobe was done before the task";
    }
};

TEST_F(HttpVodProbe, FlvWhileItDownloads) {
    probe_while_downloading("clip.flv", "-c:v flv1 -q:v 4 -f flv");
    EXPECT_GE(server_figures().answered_200, 1u);
}

TEST_F(HttpVodProbe, Mp4WithItsIndexAtTheEnd) {
    probe_while_downloading("clip.mp4", "-c:v mpeg4 -q:v 4 -f mp4");
    // The index at the end came through a Range request, fetched ahead of the middle of the file.
    EXPECT_GE(server_figures().answered_206, 1u);
}

}  // namespace
