// The command port of the kxm program as clients reach it: curl on 127.0.0.1 for the JSONP call
// with its head, the keyword table, callbacks, a foreign Host, requests of other sites' pages, a
// client holding a thousand connections, a flood of requests the port does not serve, a head that
// never ends, and the stop command.
// test-labels: integration

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/kxm_process.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

const char kStartLine[] = "=================kxm_init success======================";

class KxmCommandPort : public ::testing::Test {
protected:
    void SetUp() override {
        kxm_ = std::make_unique<KxmProcess>(kxm_program(), std::vector<std::string>{kxm_program(), "-v"},
                                            dir_.file("bin"), dir_.file("runtime"), dir_.path());
        ASSERT_TRUE(kxm_->wait_for_output(kStartLine)) << kxm_->errors();
        port_ = command_port_from_log(dir_.file("runtime/running.log"));
        ASSERT_NE(port_, 0u);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override { kxm_->kill_with(SIGKILL); }

    // curl's output for a path of the port with extra options (globbing off, bounded in time).
    std::string curl(const std::string& path, const std::string& options = "") {
        return run_command("curl -s --globoff --max-time 5 " + options + " '" + base_ + path + "'");
    }
    std::string settings() const { return read_file_text(dir_.file("cfg/kxm.cfg")); }

    TempDir dir_;
    std::unique_ptr<KxmProcess> kxm_;
    unsigned port_ = 0;
    std::string base_;
};

TEST_F(KxmCommandPort, JsonpCallWithTypeNoSniffingAndExactLength) {
    EXPECT_EQ(curl("/inner_protocol?json_value=%7B%2237%22%3A%5B%5D%7D&callback=cb", "-i"),
              "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 12\r\nConnection: Close\r\n"
              "Content-Type: application/javascript\r\nX-Content-Type-Options: nosniff\r\n\r\ncb([ 0, 3 ])");
    EXPECT_EQ(curl("/inner_protocol?json_value=%7B%2299%22%3A%5B%5D%7D&callback=cb", "-i"),
              "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 8\r\nConnection: Close\r\n"
              "Content-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n\r\n[105474]");
}

TEST_F(KxmCommandPort, KeywordTable) {
    struct Case {
        std::string path;
        std::string options;
        std::string body;
    };
    const Case cases[] = {
        {"/getspeedlimit", "", "[0, -1, -1]"},
        {"/speedlimit?download_speed=100&upload_speed=50", "", "[0]"},
        {"/getspeedlimit", "", "[0, 100, 50]"},
        {"/speedlimit?download_speed=30&upload_speed=20&need_save=0", "", "[0]"},
        {"/getspeedlimit", "", "[0, 100, 50]"},
        {"/setrunningtaskslimit?runningtaskscount=0", "", "[1624]"},
        {"/setrunningtaskslimit?runningtaskscount=16", "", "[1624]"},
        {"/setrunningtaskslimit?runningtaskscount=5", "", "[ 0 ]"},
        {"/getrunningtaskslimit", "", "[ 0, 5 ]"},
        // The absolute form, as a proxy sends it; its host takes the Host check.
        {"/", "--request-target http://127.0.0.1:9000/getrunningtaskslimit", "[ 0, 5 ]"},
        {"/", "--request-target http://evil.example/getrunningtaskslimit", "[1624]"},
        {"/speedlimit?download_speed=99999999999&upload_speed=50", "", "[108545]"},
        {"/getspeedlimit", "", "[0, 100, 50]"},
        // A keyword inside a value is no keyword: this does not unbind.
        {"/getsubtitlecandidate?video_path=/C:/unbind.mkv", "", "[ 0 ]"},
        {"/unbind", "", "[104454]"},
        {"/nothing", "", "[108545, 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.options);
        EXPECT_EQ(curl(c.path, c.options), c.body);
    }
    const std::string file = settings();
    EXPECT_NE(file.find("system.download_limit_speed=100\n"), std::string::npos) << file;
    EXPECT_NE(file.find("system.upload_limit_speed=50\n"), std::string::npos) << file;
    EXPECT_NE(file.find("system.max_running_tasks=5\n"), std::string::npos) << file;
}

TEST_F(KxmCommandPort, CallbackNames) {
    const std::string json = "/inner_protocol?json_value=%7B%2237%22%3A%5B%5D%7D&callback=";
    const std::string cb99(99, 'c');
    EXPECT_EQ(curl(json + cb99), cb99 + "([ 0, 3 ])");
    EXPECT_EQ(curl(json + cb99 + "c"), "[108546]");
    EXPECT_EQ(curl(json + "alert(1)//"), "[108545]");
    EXPECT_EQ(curl(json + "%3Cscript%3E"), "[108545]");
}

TEST_F(KxmCommandPort, ForeignHostIsRefused) {
    EXPECT_EQ(curl("/getspeedlimit", "-H 'Host: attacker.example'"), "[1624]");
    EXPECT_EQ(curl("/getspeedlimit", "-H 'Host: attacker.example:" + std::to_string(port_) + "'"), "[1624]");
    EXPECT_EQ(curl("/getspeedlimit", "-H 'Host: localhost'"), "[0, -1, -1]");
}

// A page of another site that makes the browser call the port gets 403 and changes nothing; curl,
// and the box's own pages on another port of the same host, are served.
TEST_F(KxmCommandPort, RequestsOfOtherSitesAreRefused) {
    struct Case {
        std::string headers;
        std::string answer;  // body and status code
    };
    const Case cases[] = {
        {"", "[0] 200"},
        {"-H 'Referer: http://evil.example/page.html'", " 403"},
        {"-H 'Origin: http://evil.example'", " 403"},
        {"-H 'Sec-Fetch-Site: cross-site' -H 'Referer: http://127.0.0.1/'", " 403"},
        {"-H 'Origin: http://127.0.0.1:8080'", "[0] 200"},
        {"-H 'Sec-Fetch-Site: same-site' -H 'Referer: http://127.0.0.1:8080/index.html'", "[0] 200"},
    };
    int limit = 0;
    int last_served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        ++limit;
        const std::string n = std::to_string(limit);
        EXPECT_EQ(curl("/speedlimit?download_speed=" + n + "&upload_speed=" + n, c.headers + " -w ' %{http_code}'"),
                  c.answer);
        if (c.answer.back() == '0' && c.answer.find("200") != std::string::npos) last_served = limit;
        const std::string m = std::to_string(last_served);
        EXPECT_EQ(curl("/getspeedlimit"), "[0, " + m + ", " + m + "]") << "a refused request changes nothing";
    }
}

// One client opens 1000 connections at once: the program never holds more than 16 of them (its
// sockets counted while they come in), another client's request is answered meanwhile within 10 s
// (the kernel retries a connect dropped from a full accept queue after 1, 2 and 4 s), and the
// program's memory grows by less than 4 MiB.
TEST_F(KxmCommandPort, ThousandConnectionsOfOneClientLeaveRoomForOthers) {
    const std::string result = run_python3(
        "import os, resource, socket, time\n"
        "port, pid = " + std::to_string(port_) + ", " + std::to_string(kxm_->pid()) + "\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))\n"
        "def rss():\n"
        "    for line in open('/proc/%d/status' % pid):\n"
        "        if line.startswith('VmRSS:'): return int(line.split()[1])\n"
        "def sockets():\n"
        "    n = 0\n"
        "    for fd in os.listdir('/proc/%d/fd' % pid):\n"
        "        try:\n"
        "            if os.readlink('/proc/%d/fd/%s' % (pid, fd)).startswith('socket:'): n += 1\n"
        "        except OSError: pass\n"
        "    return n\n"
        "def watch(seconds):\n"
        "    most, end = 0, time.monotonic() + seconds\n"
        "    while time.monotonic() < end:\n"
        "        most = max(most, sockets()); time.sleep(0.02)\n"
        "    return most\n"
        "before, base = rss(), sockets()\n"
        "flood = []\n"
        "for i in range(1000):\n"
        "    s = socket.socket(); s.setblocking(False); s.connect_ex(('127.0.0.1', port)); flood.append(s)\n"
        "most = watch(1.5)\n"
        "start = time.monotonic()\n"
        "c = socket.socket(); c.settimeout(20); c.bind(('127.0.0.2', 0)); c.connect(('127.0.0.1', port))\n"
        "c.sendall(b'GET /getspeedlimit HTTP/1.1\\r\\n\\r\\n')\n"
        "reply = b''\n"
        "while True:\n"
        "    piece = c.recv(4096)\n"
        "    if not piece: break\n"
        "    reply += piece\n"
        "elapsed = time.monotonic() - start\n"
        "most = max(most, watch(2))\n"
        "during = rss()\n"
        "print('answered' if reply.endswith(b'[0, -1, -1]') else 'not answered: %r' % reply)\n"
        "print('in time' if elapsed < 10 else 'late: %.1f s' % elapsed)\n"
        "print('held %d' % (most - base))\n"
        "print('memory %s' % ('bounded' if during - before < 4096 else 'grew by %d KiB' % (during - before)))\n");
    EXPECT_NE(result.find("answered\nin time\n"), std::string::npos) << result;
    const size_t at = result.find("held ");
    ASSERT_NE(at, std::string::npos) << result;
    // 16 held, and at times one more being closed at once.
    EXPECT_LE(std::stoi(result.substr(at + 5)), 18) << result;
    EXPECT_NE(result.find("memory bounded"), std::string::npos) << result;
    EXPECT_EQ(curl("/getspeedlimit"), "[0, -1, -1]");
}

TEST_F(KxmCommandPort, RequestsItDoesNotServeLeaveNothingBehind) {
    // More than the manager's 100 connection slots.
    const std::string flood = run_command("for i in $(seq 150); do curl -s -I --max-time 2 '" + base_ +
                                          "/getspeedlimit' >/dev/null; echo $?; done | sort | uniq -c");
    EXPECT_NE(flood.find("150 52"), std::string::npos) << "each closed without a reply: " << flood;
    EXPECT_EQ(curl("/getspeedlimit"), "[0, -1, -1]");

    const std::string head = run_python3(
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port_) + "), timeout=5)\n"
        "try:\n"
        "    s.sendall(b'GET /getspeedlimit HTTP/1.1\\r\\nX-Pad: ' + b'a' * 65536)\n"
        "    print('closed' if s.recv(100) == b'' else 'answered')\n"
        "except ConnectionResetError:\n"
        "    print('closed')\n"
        "except BrokenPipeError:\n"
        "    print('closed')\n"
        "except socket.timeout:\n"
        "    print('still open')\n");
    EXPECT_EQ(head, "closed\n");
    EXPECT_EQ(curl("/getspeedlimit"), "[0, -1, -1]");
}

// A request may carry a password (the box login's): no file the program writes holds it, with the
// verbose trace on.
TEST_F(KxmCommandPort, RequestTextsAreNotLogged) {
    EXPECT_EQ(curl("/inner_protocol?json_value=%7B%2224%22%3A%5B%22someone%22%2C%22pw-5ecret%22%5D%7D&callback=cb"),
              "cb([-2])")
        << "the login starts and finds no public key in the program's configuration";
    EXPECT_EQ(curl("/getspeedlimit?pw-5ecret"), "[0, -1, -1]");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(read_file_text(entry.path().string()).find("pw-5ecret"), std::string::npos);
    }
}

TEST_F(KxmCommandPort, StopThenTheTaskListCommandsRefuse) {
    EXPECT_EQ(curl("/stopquillon"), "[0]");
    EXPECT_EQ(curl("/getrunningtaskcount"), "[102434]");
    EXPECT_EQ(curl("/getspeedlimit"), "[0, -1, -1]") << "the port keeps serving";
}

}  // namespace
}  // namespace kxm_test
