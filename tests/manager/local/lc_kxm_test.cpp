// The command port of the kxm program as clients reach it: curl on 127.0.0.1 for the JSONP call
// with its head, the keyword table, callbacks, a foreign Host, a flood of requests the port does not
// serve, a head that never ends, and the stop command.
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
