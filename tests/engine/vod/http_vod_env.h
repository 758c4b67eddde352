// Test environment of the streaming server suites: the engine of vod_env.h with nginx on 127.0.0.1
// as the origin of P2SP tasks, the server started and stopped through the task manager's posted
// calls as an embedding program does, its figures read on the engine thread, a raw client for
// hand-made requests, and media files made by ffmpeg at test time.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/vod/http_vod_server.h"
#include "platform/log.h"
#include "tests/support/nginx_server.h"
#include "vod_env.h"

namespace kxm_test {

// What a raw client got back: the bytes, and whether the server closed the connection.
struct RawAnswer {
    std::string bytes;
    bool closed = false;
    std::string head() const {
        const size_t end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : bytes.substr(0, end + 4);
    }
    std::string body() const {
        const size_t end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : bytes.substr(end + 4);
    }
};

// A TCP client on 127.0.0.1 that sends what a test wrote by hand.
class RawClient {
public:
    explicit RawClient(u16 port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() { end(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send_text(const std::string& text) {
        size_t at = 0;
        while (fd_ >= 0 && at < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return at == text.size();
    }
    // Reads until the server closes, `enough` bytes came after the head (0: only the head), or
    // nothing came for quiet_ms.
    RawAnswer read(size_t enough = 0, int quiet_ms = 5000) {
        RawAnswer a;
        char buffer[65536];
        while (fd_ >= 0) {
            const size_t head_end = a.bytes.find("\r\n\r\n");
            if (enough != static_cast<size_t>(-1) && head_end != std::string::npos &&
                a.bytes.size() >= head_end + 4 + enough)
                break;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) break;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                a.closed = true;
                break;
            }
            a.bytes.append(buffer, static_cast<size_t>(n));
        }
        return a;
    }
    // Everything until the server closes (at most timeout_ms of quiet).
    RawAnswer read_to_close(int quiet_ms = 15000) { return read(static_cast<size_t>(-1), quiet_ms); }
    void end() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A GET as players send it, with extra header lines.
inline std::string get_request(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" + headers + "\r\n";
}

class HttpVodTest : public VodEngineTest {
protected:
    // The server names its address in the running log: kept in the test folder, and open before
    // the descriptors are counted.
    void SetUp() override {
        running_log_set_dir_for_test(logs_.path().c_str());
        running_logger("test start");
        VodEngineTest::SetUp();
    }
    std::string running_log() const { return read_file_text(logs_.file("running.log")); }
    void TearDown() override {
        if (port_ != 0) stop_server();
        for (u32 id : tasks_) {
            kx_stop_task(id);
            kx_delete_task(id);
        }
        nginx_.reset();
        VodEngineTest::TearDown();
        running_log_set_dir_for_test(nullptr);
    }
    bool start_nginx(const std::string& directives) {
        if (NginxServer::program().empty()) return false;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = directives;
        nginx_ = std::make_unique<NginxServer>(sites);
        return nginx_->ok();
    }
    u32 task(const std::string& path) {
        const u32 id = url_task(nginx_->url(0, "/" + path), path);
        tasks_.push_back(id);
        return id;
    }
    // A task whose source never answers: its size stays unknown.
    u32 sizeless_task() {
        const u32 id = url_task("http://127.0.0.1:" + std::to_string(refusing_.port()) + "/none.bin", "none.bin");
        tasks_.push_back(id);
        return id;
    }
    // The posted start as an embedding program makes it: port 0, the bound port back.
    int start_server() {
        TM_HTTP_SERVER_PARAM p{};
        p.port = 0;
        const int ret = tm_post_function(tm_start_http_server, &p.call, &p.call.event, &p.call.result);
        port_ = ret == SUCCESS ? static_cast<u16>(p.port) : 0;
        return ret;
    }
    int stop_server() {
        TM_HTTP_SERVER_PARAM p{};
        const int ret = tm_post_function(tm_stop_http_server, &p.call, &p.call.event, &p.call.result);
        port_ = 0;
        return ret;
    }
    static HTTP_SERVER_FIGURES server_figures() {
        HTTP_SERVER_FIGURES f{};
        on_engine([&] {
            http_server_get_figures(&f);
            return 0;
        });
        return f;
    }
    // The listening sockets of a port as ss shows them ("127.0.0.1:PORT"), one a line.
    static std::string listeners_of(u16 port) {
        return run_command("ss -Hltn 'sport = :" + std::to_string(port) + "' | awk '{print $4}'");
    }
    std::string url(u32 id, const std::string& query = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(id) + query;
    }
    // curl's whole answer, head and body, into a file of the test folder; its exit status.
    int curl(const std::string& arguments, const std::string& target, RawAnswer* out) {
        const std::string file = downloads_.file("curl-" + std::to_string(++curls_) + ".out");
        int status = -1;
        run_command("curl -s -i --max-time 180 " + arguments + " -o '" + file + "' '" + target + "'", &status);
        const std::vector<u8> bytes = read_file_bytes(file);
        out->bytes.assign(bytes.begin(), bytes.end());
        return status;
    }
    // ffmpeg's test picture with noise (so that it does not shrink) in `format`: a few MiB.
    bool make_media(const std::string& name, const std::string& codec_and_format, int seconds) {
        int status = -1;
        run_command("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=640x360:rate=25,noise=alls=30:allf=t' -t " +
                        std::to_string(seconds) + " " + codec_and_format + " '" + nginx_->file(name) + "' 2>&1",
                    &status);
        return status == 0;
    }
    static std::string probe_text(const std::string& input) {
        return run_command("ffprobe -v error -show_entries format=format_name,duration -of default=nw=1 '" + input +
                           "' 2>&1");
    }

    TempDir logs_;
    std::unique_ptr<NginxServer> nginx_;
    std::vector<u32> tasks_;
    RefusingPort refusing_;
    u16 port_ = 0;
    int curls_ = 0;
};

}  // namespace kxm_test
