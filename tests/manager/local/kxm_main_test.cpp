// The kxm program's life as the box sees it: one program per runtime folder (a second one refuses
// and changes nothing there), a volume link that went missing made again, and the orderly stop on
// SIGTERM and SIGINT, after which a restarted kxm finds an answered pause still paused and the
// engine's settings saved.
// test-labels: integration slow
// test-timeout: 120

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

const char kStartLine[] = "=================kxm_init success======================";

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One kxm installation: <root>/bin (working folder), <root>/cfg, <root>/disk as its disk C; the
// runtime folder is given, so that two installations can share one.
class Installation {
public:
    Installation(const std::string& root, const std::string& runtime) : root_(root), runtime_(runtime) {
        for (const char* sub : {"bin", "cfg", "disk"}) std::filesystem::create_directories(root_ + "/" + sub);
        write_file(root_ + "/cfg/quillon_mounts.cfg", mount_filter_text({disk()}));
    }
    std::string disk() const { return root_ + "/disk"; }
    std::string cfg(const std::string& name) const { return root_ + "/cfg/" + name; }

    KxmProcess* start() {
        process_ = std::make_unique<KxmProcess>(kxm_program(), std::vector<std::string>{kxm_program()},
                                                root_ + "/bin", runtime_, root_);
        return process_.get();
    }
    KxmProcess* process() { return process_.get(); }

    // Started, with the port read from the running log; commands may be sent at once.
    bool start_serving() {
        if (!start()->wait_for_output(kStartLine)) return false;
        port_ = command_port_from_log(runtime_ + "/running.log");
        return port_ != 0;
    }
    // Started and its disk linked, ready for commands.
    bool start_ready() {
        if (!start()->wait_for_output(kStartLine)) return false;
        port_ = command_port_from_log(runtime_ + "/running.log");
        for (int i = 0; i < 150 && port_ != 0; ++i) {
            if (json(R"({"7":[]})") == R"([ 0, "C:\/QDDOWNLOAD\/" ])") return true;
            usleep(100000);
        }
        return false;
    }

    std::string json(const std::string& request) const {
        const std::string body =
            run_command("curl -s -G --max-time 5 --data-urlencode " + shell_quote("json_value=" + request) +
                        " --data-urlencode callback=cb http://127.0.0.1:" + std::to_string(port_) + "/inner_protocol");
        if (body.size() < 4 || body.rfind("cb(", 0) != 0 || body.back() != ')') return "<" + body + ">";
        return body.substr(3, body.size() - 4);
    }
    // Polls command 42 (unfinished tasks) until its reply starts with `prefix`.
    bool wait_list(const std::string& prefix, int timeout_ms = 15000) const {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            if (json(R"({"42":[0,10,0]})").rfind(prefix, 0) == 0) return true;
            usleep(100000);
        }
        return false;
    }

private:
    std::string root_;
    std::string runtime_;
    std::unique_ptr<KxmProcess> process_;
    unsigned port_ = 0;
};

// A TCP port that takes connections into its backlog and never answers: a download from it stays
// running on the engine.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

std::string folder_listing(const std::string& dir) {
    return run_command("cd " + shell_quote(dir) + " && ls -lA --time-style=full-iso . volumes 2>&1");
}

std::string link_target(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

class KxmMain : public ::testing::Test {
protected:
    std::string runtime(const std::string& sub = "") const { return dir_.file("runtime/" + sub); }
    TempDir dir_;
};

// Two installations with their own disks and ports on one runtime folder: the second refuses to
// start and touches nothing there, the first keeps its link and its creations.
TEST_F(KxmMain, SecondProgramOnOneRuntimeFolderIsRefused) {
    Installation first(dir_.file("first"), runtime());
    ASSERT_TRUE(first.start_ready()) << first.process()->output() << first.process()->errors();
    const std::string link = runtime("volumes/C:");
    ASSERT_EQ(link_target(link), first.disk());
    const std::string before = folder_listing(runtime());
    const std::string log_before = read_file_text(runtime("running.log"));

    Installation second(dir_.file("second"), runtime());
    KxmProcess* refused = second.start();
    EXPECT_EQ(refused->wait_exit(), 1);
    EXPECT_NE(refused->errors().find("another kxm (pid " + std::to_string(first.process()->pid()) + ")"),
              std::string::npos)
        << refused->errors();
    EXPECT_EQ(refused->output().find(kStartLine), std::string::npos);
    EXPECT_EQ(folder_listing(runtime()), before);
    EXPECT_EQ(read_file_text(runtime("running.log")), log_before);
    EXPECT_FALSE(std::filesystem::exists(second.disk() + "/QuillonDB")) << "the second disk was never taken";

    EXPECT_EQ(first.json(R"({"23":["","","http://127.0.0.1:1/a.mkv","",0,0,""]})"), "[ 0, 1 ]");
    EXPECT_EQ(link_target(link), first.disk());
}

// The first command after the start line already finds the disk: a task made by drive letter, or
// in the default folder, is taken, never refused for a folder that cannot be mapped yet.
TEST_F(KxmMain, FirstCommandsAfterTheStartLineFindTheDisk) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Installation box(dir_.file("box" + std::to_string(round)), runtime());
        ASSERT_TRUE(box.start_serving()) << box.process()->output() << box.process()->errors();
        EXPECT_EQ(box.json(R"({"23":["C:/QDDOWNLOAD/","a.mkv","http://127.0.0.1:1/a.mkv","",0,0,""]})"), "[ 0, 1 ]");
        EXPECT_EQ(box.json(R"({"23":["","","http://127.0.0.1:1/b.mkv","",0,0,""]})"), "[ 0, 2 ]");
        EXPECT_EQ(box.json(R"({"7":[]})"), R"([ 0, "C:\/QDDOWNLOAD\/" ])");
        box.process()->kill_with(SIGTERM);
        EXPECT_EQ(box.process()->wait_exit(20000), 0) << box.process()->errors();
    }
}

// A link removed from under a running kxm, or the whole links folder, is back at the detector's
// next pass, pointing at the same disk; creations work again.
TEST_F(KxmMain, MissingVolumeLinkIsMadeAgain) {
    Installation box(dir_.file("box"), runtime());
    ASSERT_TRUE(box.start_ready()) << box.process()->output();
    const std::string link = runtime("volumes/C:");
    for (const char* what : {"link", "folder"}) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(std::string(what) == "link" ? link : runtime("volumes"));
        bool back = false;
        for (int i = 0; i < 100 && !back; ++i) {
            usleep(100000);
            back = link_target(link) == box.disk();
        }
        EXPECT_TRUE(back) << folder_listing(runtime());
    }
    EXPECT_EQ(box.json(R"({"23":["","","http://127.0.0.1:1/b.mkv","",0,0,""]})"), "[ 0, 1 ]");
    EXPECT_TRUE(box.wait_list("[ 0, 1, [ 1, ")) << box.json(R"({"42":[0,10,0]})");
}

// A running task paused, then the stop signal at once: the orderly stop saves the pause and the
// engine's settings and ends the process by itself; the next start finds the task paused.
TEST_F(KxmMain, StopSignalKeepsAnAnsweredPause) {
    SilentServer server;
    ASSERT_NE(server.port(), 0u);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Installation box(dir_.file("box" + std::to_string(sig)), runtime());
        ASSERT_TRUE(box.start_ready()) << box.process()->output();
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stall.bin";
        ASSERT_EQ(box.json(R"({"23":["","",")" + url + R"(","",0,0,""]})"), "[ 0, 1 ]");
        ASSERT_TRUE(box.wait_list("[ 0, 1, [ 1, 1, ")) << box.json(R"({"42":[0,10,0]})");
        ASSERT_EQ(box.json(R"({"3":[1]})"), "[ 0, 0 ]");

        const int started = monotonic_ms();
        box.process()->kill_with(sig);
        EXPECT_EQ(box.process()->wait_exit(20000), 0) << box.process()->errors();
        std::cout << "orderly stop took " << monotonic_ms() - started << " ms\n";
        EXPECT_NE(box.process()->output().find("kxm: stopped"), std::string::npos);
        // What the engine read at its start (with its defaults) is in its settings file now.
        const std::string engine_settings = read_file_text(box.cfg("download.cfg"));
        EXPECT_NE(engine_settings.find("connect_manager.max_pipe_num="), std::string::npos) << engine_settings;

        ASSERT_TRUE(box.start_ready()) << box.process()->output();
        EXPECT_TRUE(box.wait_list("[ 0, 1, [ 1, 2, ")) << box.json(R"({"42":[0,10,0]})");
        box.process()->kill_with(SIGKILL);
    }
}

}  // namespace
}  // namespace kxm_test
