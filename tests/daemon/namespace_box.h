// Daemon tests in private namespaces: a test binary starts itself again under
// `unshare -Urmnpf --mount-proc` for one test, so the daemon's fixed port 9988, its paths and its
// process-name checks meet nothing of the machine's (own /proc, own loopback, tmpfs on /tmp).
// Inside, the test is process 1 and reaps every orphan. A "box" is the folder layout of one run:
// /tmp/box/bin with a dummy program, /tmp/box/cfg for kxd.cfg, /tmp/box/log for the logs.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

#ifndef KXD_PROGRAM
#error "KXD_PROGRAM names the kxm_daemon program under test"
#endif

namespace kxd_test {

inline bool in_namespace() {
    return getenv("KXD_TEST_IN_NAMESPACE") != nullptr;
}

using kxm_test::kNoStandard;
using kxm_test::monotonic_ms;
using kxm_test::run_bounded;
using kxm_test::spawn;

inline void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Outside: runs the current test again inside the namespaces and reports its outcome as its own.
inline void run_in_namespace() {
    kxm_test::run_test_in_namespace({"-Urmnpf", "--mount-proc"}, "KXD_TEST_IN_NAMESPACE", 100000);
}

// Inside: every exit of a child (or an orphan handed to process 1) is collected here.
inline std::map<pid_t, int>& exits() {
    static std::map<pid_t, int> statuses;
    return statuses;
}

inline void reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) exits()[pid] = status;
}

// Polls pred every 20 ms for up to timeout_ms, reaping meanwhile.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const int deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        reap();
        if (pred()) return true;
        if (monotonic_ms() >= deadline) return false;
        sleep_ms(20);
    }
}

// The exit status of a child, waited for up to timeout_ms; false when it still runs.
inline bool wait_exit(pid_t pid, int timeout_ms, int* status) {
    if (!wait_until([pid] { return exits().count(pid) != 0; }, timeout_ms)) return false;
    *status = exits()[pid];
    return true;
}

inline std::string first_line(const std::string& path) {
    std::string text = kxm_test::read_file_text(path);
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Live processes (zombies left out) whose name is `name`.
inline std::vector<pid_t> pids_named(const std::string& name) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    for (dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (first_line(dir + "/comm") != name) continue;
        const std::string stat = first_line(dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// The one live process of the name, waited for up to timeout_ms; 0 when none (or several) ran.
inline pid_t wait_single(const std::string& name, int timeout_ms, pid_t other_than = 0) {
    pid_t found = 0;
    wait_until(
        [&] {
            const std::vector<pid_t> pids = pids_named(name);
            found = pids.size() == 1 && pids[0] != other_than ? pids[0] : 0;
            return found != 0;
        },
        timeout_ms);
    return found;
}

inline std::string link_target(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(kxm_test::read_file_text(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// A blocking TCP connection to the control port, or -1.
inline int connect_control(u32 address_host_order = INADDR_LOOPBACK) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(9988);
    address.sin_addr.s_addr = htonl(address_host_order);
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True when the daemon closed the connection within timeout_ms.
inline bool closed_by_daemon(int fd, int timeout_ms) {
    const int deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const int left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, left) <= 0) continue;
        char byte;
        const ssize_t got = recv(fd, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        if (got < 0) return false;
    }
}

inline std::string post_message(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:9988\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

// The fixture of every namespace test; the folders exist once SetUp has run inside.
class DaemonBox : public ::testing::Test {
protected:
    const std::string bin = "/tmp/box/bin";
    const std::string dummy = "/tmp/box/bin/kxd_dummy";
    const std::string dummy_name = "kxd_dummy";
    const std::string config = "/tmp/box/cfg/kxd.cfg";
    const std::string log = "/tmp/box/log/daemon.log";
    const std::string out = "/tmp/box/log/stdout.log";
    const std::string starts = "/tmp/box/starts";  // one line per start of the dummy: "start <pid> <args>"
    const std::string terms = "/tmp/box/terms";    // one line per SIGTERM it got: "term <pid>"
    const std::string runtime = "/tmp/quillon";
    const std::string marker = "/tmp/quillon/crashinfo";

    void SetUp() override {
        if (!in_namespace()) return;
        // A build under /tmp (a mktemp checkout) would vanish under the private /tmp: its top
        // folder is bound back at the same path.
        const std::string top = tmp_top_folder(kxm_test::source_path(""));
        const int top_fd = top.empty() ? -1 : open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_TRUE(top.empty() || top_fd >= 0) << top << ": " << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
        if (top_fd >= 0) {
            ASSERT_EQ(mkdir(top.c_str(), 0700), 0) << top;
            const std::string held = "/proc/self/fd/" + std::to_string(top_fd);
            ASSERT_EQ(mount(held.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
            close(top_fd);
        }
        bring_loopback_up();
        for (const char* dir : {"/tmp/box", "/tmp/box/bin", "/tmp/box/cfg", "/tmp/box/log"}) {
            ASSERT_EQ(mkdir(dir, 0755), 0) << dir;
        }
        // A single background sleep: the shell forks once, so its name stays with one process.
        // The trap answers SIGTERM at once, as `wait` gives way to it.
        ASSERT_TRUE(kxm_test::write_file(dummy,
                                         "#!/bin/sh\n"
                                         "trap 'echo \"term $$\" >> /tmp/box/terms; kill $! 2>/dev/null; exit 0' TERM\n"
                                         "echo \"start $$ $*\" >> /tmp/box/starts\n"
                                         "echo \"hello from $$\"\n"
                                         "sleep 1000 &\n"
                                         "wait $!\n"));
        ASSERT_EQ(chmod(dummy.c_str(), 0755), 0);
    }

    void TearDown() override {
        if (!in_namespace()) return;
        if (HasFailure()) std::cerr << "daemon log:\n" << kxm_test::read_file_text(log);
    }

    // "/tmp/x" for a path under /tmp/x, else empty.
    static std::string tmp_top_folder(const std::string& path) {
        if (path.rfind("/tmp/", 0) != 0) return "";
        const size_t end = path.find('/', 5);
        return path.substr(0, end == std::string::npos ? path.size() : end);
    }

    static void bring_loopback_up() { kxm_test::bring_loopback_up(); }

    // Starts `kxm_daemon EXE LOG REDIRECT args...` with only descriptors 0-2 (output_fd as for spawn)
    // and returns the exit status of the started process (it exits once the daemon has detached), -1
    // on a hang.
    int launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int output_fd = -1) {
        std::vector<std::string> full = {KXD_PROGRAM};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"KXM_DAEMON_WORK_DIR=" + bin};
        environment.insert(environment.end(), env.begin(), env.end());
        const pid_t pid = spawn(full, environment, output_fd);
        int status = 0;
        if (!wait_exit(pid, 10000, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The standard run: the dummy, its log and output, and the given further arguments.
    pid_t start_daemon(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> full = {dummy, log, out};
        full.insert(full.end(), args.begin(), args.end());
        const int status = launch(full, env);
        EXPECT_EQ(status, 0);
        const pid_t pid = wait_single("kxm_daemon", 10000);
        EXPECT_NE(pid, 0) << "no detached daemon";
        return pid;
    }

    // The standard run, and the program it started at once; false when either did not come up.
    bool start_watching(pid_t* daemon, pid_t* program) {
        *daemon = start_daemon();
        *program = *daemon != 0 ? wait_started(1) : 0;
        return *daemon != 0 && *program != 0;
    }

    // SIGTERM to the daemon; its exit status, -1 when it did not end within 5 s.
    int stop_daemon(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        if (!wait_exit(pid, 5000, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits until the log holds `text` (up to timeout_ms).
    bool log_shows(const std::string& text, int timeout_ms = 5000) {
        return wait_until([&] { return kxm_test::read_file_text(log).find(text) != std::string::npos; }, timeout_ms);
    }

    size_t start_count() { return lines_of(starts).size(); }

    // Waits until the dummy has written its count-th start line; the id on that line, 0 on a time-out.
    pid_t wait_started(size_t count, int timeout_ms = 10000) {
        pid_t pid = 0;
        wait_until(
            [&] {
                const std::vector<std::string> lines = lines_of(starts);
                if (lines.size() < count) return false;
                pid = atoi(lines[count - 1].c_str() + strlen("start "));
                return true;
            },
            timeout_ms);
        return pid;
    }

    // The control message as a user sends it; curl's exit status (52: the daemon answers nothing).
    static int curl_post(const std::string& body) {
        std::string output;
        return run_bounded({"curl", "-s", "-m", "5", "--noproxy", "*", "--data", body, "http://127.0.0.1:9988/"}, {},
                           10000, &output);
    }

    // Sends one whole control message and waits until the daemon has closed the connection.
    void post(const std::string& body) {
        const int fd = connect_control();
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(send_text(fd, post_message(body)));
        EXPECT_TRUE(closed_by_daemon(fd, 5000));
        close(fd);
    }
};

}  // namespace kxd_test

// First line of every namespace test: outside the namespaces it runs the test there instead.
#define RUN_INSIDE_NAMESPACE()                                                                                   \
    do {                                                                                                         \
        if (!kxd_test::in_namespace()) {                                                                         \
            kxd_test::run_in_namespace();                                                                        \
            return;                                                                                              \
        }                                                                                                        \
    } while (0)
