// The daemon's pieces on their own, without namespaces: the configuration line and file, the
// assembly of control messages over a socket pair, the child's argument vector and folder, the
// process-name checks, the crash marker and the log.
#include "daemon/kxm_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using kxm_test::read_file_text;
using kxm_test::TempDir;
using kxm_test::write_file;

namespace {

void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Waits up to 5 s for a child to end; its status, or -1 when it still runs.
int wait_child(pid_t pid) {
    // 250 rounds of 20 ms make the 5 s. A child found ended is reaped here, so its status can be
    // collected once.
    for (int i = 0; i < 250; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        sleep_ms(20);
    }
    return -1;
}

bool alive_after(pid_t pid, int ms) {
    sleep_ms(ms);
    int status = 0;
    // With WNOHANG, 0 means a child that still runs. A process that is not a direct child gives -1
    // and so counts as not alive, which is why the grandchild test asks about the middle process
    // instead.
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits up to 5 s until the process has the name (past its exec), or is a zombie (state 'Z').
bool wait_for_process(pid_t pid, const std::string& name, char state = 0) {
    // Until its exec, a forked child still carries the test program's name, so a look-up by name
    // made too early would miss it. The kernel keeps 15 characters in comm, so a longer name would
    // run into the time limit.
    const std::string dir = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 250; ++i) {
        const std::string stat = read_file_text(dir + "/stat");
        const size_t close = stat.rfind(')');
        const bool named = read_file_text(dir + "/comm") == name + "\n";
        // The state letter stands two characters after the closing bracket, as in "812 (kxm) S".
        // The last bracket is the right one, because the name itself may contain brackets. State 0
        // accepts whatever state the process is in.
        if (named && (state == 0 || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == state))) {
            return true;
        }
        sleep_ms(20);
    }
    return false;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    // The mask keeps the permission bits with set-id and sticky, and drops the file type. A
    // missing file gives 0, and a link is reported itself, not its target.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Each case starts switched on, knowing no program, with its files in a fresh folder.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon keeps its state in globals that outlive a test, so they are set again here;
        // otherwise a test could start switched off or with the process id of an earlier one.
        ASSERT_FALSE(dir_.path().empty());
        g_enable_kxm = 1;
        g_kxm_pid = -1;
        g_running_pid = 0;
        g_crash_start = 0;
        g_stopped_on_purpose = 0;
        g_listen_ip[0] = '\0';
        // With a name that no process is expected to have, the look-up by name finds nothing
        // unless a test sets its own program.
        g_exe_name = "kxd_not_there";
        snprintf(g_config_path, sizeof(g_config_path), "%s", dir_.file("kxd.cfg").c_str());
        snprintf(g_log_file_path, sizeof(g_log_file_path), "%s", dir_.file("daemon.log").c_str());
        g_log_file = fopen(g_log_file_path, "w");
        ASSERT_NE(g_log_file, nullptr);
        // With line buffering each finished log line reaches the file at once, so log_text() can
        // read it while the stream is still open.
        setvbuf(g_log_file, nullptr, _IOLBF, 0);
        _stop_ctrl_msg_server();
    }

    void TearDown() override {
        _stop_ctrl_msg_server();
        // A test may have closed the log itself and left the pointer null. Clearing it afterwards
        // keeps later code from using a closed stream.
        if (g_log_file != nullptr) fclose(g_log_file);
        g_log_file = nullptr;
        for (pid_t pid : children_) {
            // SIGKILL also ends the script that ignores SIGTERM, and the blocking waitpid then
            // removes the zombie, so the process table is clear for later look-ups by name.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string log_text() { return read_file_text(g_log_file_path); }

    int parse(const char* line) {
        // The parser takes a writable char*, so it gets a copy instead of the string literal.
        std::string copy = line;
        return _parse_config_item(copy.data());
    }

    // A child that sleeps until killed, running `program` (a copy of sleep gives it its own name).
    pid_t spawn_sleeper(const std::string& program = "sleep") {
        const pid_t pid = fork();
        if (pid == 0) {
            // A bare name such as "sleep" is searched in PATH, while a path with a slash is run as
            // given. The 30 seconds bound the child's life should the clean-up not be reached.
            execlp(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            // After a failed exec, _exit ends the child without running the exit handlers or
            // flushing the stdio buffers copied from the test program.
            _exit(127);
        }
        children_.push_back(pid);
        return pid;
    }

    // A copy of sleep under a name no other process has.
    std::string unique_program() {
        // The prefix and a process id of up to seven digits make at most 12 characters, within the
        // 15 the kernel keeps, so the name in comm equals the file name.
        const std::string path = dir_.file("kxdt_" + std::to_string(getpid()));
        kxm_test::run_command("cp \"$(command -v sleep)\" " + path);
        return path;
    }

    TempDir dir_;
    std::vector<pid_t> children_;
};

// ---- configuration line ----

TEST_F(Daemon, ConfigurationLines) {
    struct Case {
        const char* line;
        int enabled_before;
        int result;
        int enabled_after;
        const char* why;
    };
    // The expected state mostly differs from the one before when a line is accepted and equals it
    // when a line is refused. "enable_kxm=1\rjunk=0" is cut to "enable_kxm=1" and turns 0 into 1,
    // while " enable_kxm=0" returns -1 and leaves 1.
    const Case cases[] = {
        {"enable_kxm=1", 0, 0, 1, "on"},
        {"enable_kxm=0", 1, 0, 0, "off"},
        {"enable_kxm=2", 1, 0, 0, "any value but 1 is off"},
        {"enable_kxm=", 1, 0, 0, "no value is off"},
        {"enable_kxm=1\r\n", 0, 0, 1, "line end of the file"},
        {"enable_kxm=1\rjunk=0", 0, 0, 1, "cut at the first CR"},
        {"enable_kxm=1\njunk", 0, 0, 1, "cut at the first LF when there is no CR"},
        {"enable_kxm\r\n=0", 1, -1, 1, "an '=' after the cut does not count"},
        {"enable_kxm", 1, -1, 1, "no '='"},
        {"", 1, -1, 1, "empty line"},
        {"max_speed=0", 1, -1, 1, "unknown key"},
        {" enable_kxm=0", 1, -1, 1, "keys are exact"},
        {"enable_kxmx=0", 1, -1, 1, "no prefix match"},
        {"listen_ip=0.0.0.0", 1, -1, 1, "the port's address is not a message's business"},
    };
    for (const Case& c : cases) {
        g_enable_kxm = c.enabled_before;
        EXPECT_EQ(parse(c.line), c.result) << c.why;
        EXPECT_EQ(g_enable_kxm, c.enabled_after) << c.why;
    }
    EXPECT_EQ(_parse_config_item(nullptr), -1);
    const std::string log = log_text();
    EXPECT_NE(log.find("_parse_config_item: invalid argument."), std::string::npos);
    EXPECT_NE(log.find("_parse_config_item: can not find '='."), std::string::npos);
    EXPECT_NE(log.find("_parse_config_item: unkown item 'max_speed'."), std::string::npos);
}

TEST_F(Daemon, SwitchingOffStopsOwnChildOnce) {
    const pid_t child = spawn_sleeper();
    // The id in g_kxm_pid marks the process as the daemon's own child, so this covers the stop by
    // id, not the one by name.
    g_kxm_pid = child;
    EXPECT_EQ(parse("enable_kxm=0"), 0);
    const int status = wait_child(child);
    ASSERT_NE(status, -1) << "the child got no signal";
    // sleep has no handler for SIGTERM, so the signal that ended it is the one that was sent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(g_kxm_pid, -1);
    EXPECT_EQ(g_stopped_on_purpose, 1);

    // Already off: nothing is sent again.
    const pid_t next = spawn_sleeper();
    g_kxm_pid = next;
    // g_enable_kxm is still 0 from the first call. The stop depends on the change from on to off,
    // so repeating the value leaves the new child alone.
    EXPECT_EQ(parse("enable_kxm=0"), 0);
    EXPECT_TRUE(alive_after(next, 200));
}

TEST_F(Daemon, SwitchingOffLeavesAProcessThatIsNotOurChild) {
    // A grandchild: alive, but not ours to stop.
    int ids[2];
    // Only the middle process learns the grandchild's id from fork, so the id comes back to the
    // test through this pipe.
    ASSERT_EQ(pipe(ids), 0);
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        (void)!write(ids[1], &grandchild, sizeof(grandchild));
        // The middle process lives exactly as long as the grandchild, which lets the test, whose
        // waitpid cannot see a grandchild, judge it by its parent.
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    children_.push_back(middle);
    pid_t grandchild = 0;
    ASSERT_EQ(read(ids[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
    close(ids[0]);
    close(ids[1]);

    g_kxm_pid = grandchild;
    EXPECT_EQ(parse("enable_kxm=0"), 0);
    // The id is forgotten although no signal was sent.
    EXPECT_EQ(g_kxm_pid, -1);
    EXPECT_NE(log_text().find("_try_stop_kxm: process " + std::to_string(grandchild) + " is not my child."),
              std::string::npos);
    EXPECT_TRUE(alive_after(middle, 200)) << "the grandchild was stopped";
    // The grandchild is not in children_, so TearDown would not reach it. Killing it has to come
    // after the check above, because it ends the middle process too.
    kill(grandchild, SIGKILL);
}

TEST_F(Daemon, SwitchingOffStopsAnAdoptedProgramByItsName) {
    const std::string program = unique_program();
    g_exe_name = kxd_base_name(program.c_str());

    // The scan's cache names another program meanwhile: left alone.
    const pid_t stranger = spawn_sleeper();
    ASSERT_TRUE(wait_for_process(stranger, "sleep"));
    // g_kxm_pid is still -1 here, so the only process on offer is the cached one, and its name
    // "sleep" does not match g_exe_name.
    g_running_pid = stranger;
    EXPECT_EQ(parse("enable_kxm=0"), 0);
    EXPECT_TRUE(alive_after(stranger, 200));

    const pid_t adopted = spawn_sleeper(program);
    ASSERT_TRUE(wait_for_process(adopted, g_exe_name));
    // The first call switched the state off. Without setting it back, the second one would change
    // nothing and send no signal.
    g_enable_kxm = 1;
    g_running_pid = adopted;
    EXPECT_EQ(parse("enable_kxm=0"), 0);
    const int status = wait_child(adopted);
    ASSERT_NE(status, -1) << "the adopted program got no signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A program that takes its time to stop after SIGTERM (it saves its tasks) is waited for before
// the switch-off returns; one that does not end in time is killed.
TEST_F(Daemon, SwitchingOffWaitsForTheOrderlyStopThenKills) {
    struct Case {
        const char* trap;  // what the program does on SIGTERM
        bool killed;
    };
    // The order matters because both cases write to one log: the program that stops by itself must
    // run before the "killed" line exists. An empty trap makes the shell ignore SIGTERM.
    const Case cases[] = {
        {"sleep 1; exit 0", false},
        {"", true},  // ignored
    };
    // The wait must outlast the first script, which needs its 1 s trap plus up to 0.1 s for the
    // inner sleep to finish, and it is also the 3000 in the expected log line.
    g_stop_wait_ms = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trap);
        // A script's process name is its file name.
        const std::string program = dir_.file("kxdw_" + std::to_string(getpid()));
        // The trap must be in place before the switch-off: the script says so with a file.
        const std::string trapped = dir_.file("trapped");
        // A file left by the previous case would end the wait below before the new script has set
        // its trap.
        unlink(trapped.c_str());
        ASSERT_TRUE(write_file(program, std::string("#!/bin/sh\ntrap '") + c.trap + "' TERM\n: > " + trapped +
                                            "\nwhile :; do sleep 0.1; done\n"));
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        g_exe_name = kxd_base_name(program.c_str());
        const pid_t child = spawn_sleeper(program);
        ASSERT_TRUE(wait_for_process(child, g_exe_name));
        // This waits up to 10 s (1000 rounds of 10 ms). A SIGTERM arriving before the trap is set
        // would simply end the script, and neither case would test what it is meant to.
        for (int i = 0; i < 1000 && access(trapped.c_str(), F_OK) != 0; ++i) usleep(10000);
        ASSERT_EQ(access(trapped.c_str(), F_OK), 0) << "the script never set its trap";
        g_enable_kxm = 1;
        g_kxm_pid = child;
        EXPECT_EQ(parse("enable_kxm=0"), 0);
        int status = 0;
        if (c.killed) {
            status = wait_child(child);  // SIGKILL was sent; its delivery takes a moment
        } else {
            // The non-blocking call returns the child only when it has already ended and nobody
            // has reaped it. So the switch-off must both wait for the end and leave the exit
            // status to be collected.
            EXPECT_EQ(waitpid(child, &status, WNOHANG), child) << "the switch-off returned before the program ended";
        }
        // The first script leaves through "exit 0", which is not death by a signal, so the left
        // side is false for it.
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed);
        EXPECT_EQ(log_text().find("still runs after 3000 ms, killed.") != std::string::npos, c.killed);
    }
    // SetUp does not reset this value, so it is restored here for the tests that follow.
    g_stop_wait_ms = KXD_STOP_WAIT_MS;
}

// ---- configuration file ----

TEST_F(Daemon, ConfigurationFile) {
    const std::string path = g_config_path;
    EXPECT_EQ(_read_config(), -1) << "no file";
    // A missing file leaves the current state as it was.
    EXPECT_EQ(g_enable_kxm, 1);

    // The unknown key stands first on purpose of the check: it must not keep the two lines after
    // it from being read. listen_ip is accepted from the file, although the same line is refused
    // as a control message.
    ASSERT_TRUE(write_file(path, "max_speed=3\nenable_kxm=0\r\nlisten_ip=127.0.0.2\r\n"));
    EXPECT_EQ(_read_config(), 0);
    EXPECT_EQ(g_enable_kxm, 0);
    EXPECT_STREQ(g_listen_ip, "127.0.0.2");

    // Rewritten: the state, and the address the file gave, nothing else.
    g_enable_kxm = 1;
    EXPECT_EQ(_write_config(), 0);
    EXPECT_EQ(read_file_text(path), "enable_kxm=1\r\nlisten_ip=127.0.0.2\r\n");
    EXPECT_EQ(mode_of(path), 0644u);

    g_listen_ip[0] = '\0';
    g_enable_kxm = 0;
    EXPECT_EQ(_write_config(), 0);
    // With no address held, the listen_ip line is left out instead of being written empty.
    EXPECT_EQ(read_file_text(path), "enable_kxm=0\r\n");

    // The address was emptied above, so a shortened copy of the 80 characters would show up as a
    // non-empty string.
    ASSERT_TRUE(write_file(path, "listen_ip=" + std::string(80, '1') + "\n"));
    EXPECT_EQ(_read_config(), 0);
    EXPECT_STREQ(g_listen_ip, "") << "an over-long address is not kept";

    // The parent folder does not exist, so opening the file for writing fails and the error must
    // come back as -1 with a log line.
    snprintf(g_config_path, sizeof(g_config_path), "%s", dir_.file("no/such/kxd.cfg").c_str());
    EXPECT_EQ(_write_config(), -1);
    EXPECT_NE(log_text().find("_write_config: fopen: "), std::string::npos);
}

// ---- control messages ----

TEST(DaemonMessage, Assembly) {
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n";
    std::string unfinished = "POST / HTTP/1.1\r\nContent-Length: 12\r\nX: ";
    std::string at_limit = unfinished;
    // Both texts lack the blank line that ends the headers and differ by one byte in length. At
    // KXD_MESSAGE_MAX - 1 bytes more input is awaited; at KXD_MESSAGE_MAX the message is given up.
    unfinished.resize(KXD_MESSAGE_MAX - 1, 'x');
    at_limit.resize(KXD_MESSAGE_MAX, 'x');
    struct Case {
        std::string text;
        kxd_message_state state;
        std::string body;
        const char* why;
    };
    // With a length of 12, "enable_kxm=0junk" has 16 bytes after the headers and the first 12 are
    // the body. "enable_" has 7, so more is awaited. A length of 2000 is not refused by itself;
    // such a message stays unfinished until the size limit drops it.
    const Case cases[] = {
        {"POS", KXD_MESSAGE_MORE, "", "three bytes say nothing yet"},
        {"GET / HTTP/1.1\r\n\r\n", KXD_MESSAGE_DROP, "", "only POST"},
        {"post / HTTP/1.1\r\n", KXD_MESSAGE_DROP, "", "the method is upper case"},
        {head + "enable_kxm=0", KXD_MESSAGE_FULL, "enable_kxm=0", "whole"},
        {head + "enable_kxm=0junk", KXD_MESSAGE_FULL, "enable_kxm=0", "the body is Content-Length bytes"},
        {head + "enable_", KXD_MESSAGE_MORE, "", "body short of its length"},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n", KXD_MESSAGE_MORE, "", "headers not ended"},
        {"POST / HTTP/1.1\r\n\r\nenable_kxm=0", KXD_MESSAGE_MORE, "", "no length"},
        {"POST / HTTP/1.1\r\n\r\nContent-Length: 0\r\n", KXD_MESSAGE_MORE, "", "a length in the body is no header"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", KXD_MESSAGE_FULL, "", "empty body"},
        {"POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", KXD_MESSAGE_DROP, "", "negative length"},
        {"POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\nx", KXD_MESSAGE_MORE, "", "waits until the limit"},
        {unfinished, KXD_MESSAGE_MORE, "", "1022 bytes"},
        {at_limit, KXD_MESSAGE_DROP, "", "1023 bytes without a whole POST"},
    };
    for (const Case& c : cases) {
        const char* body = nullptr;
        int body_length = -1;
        const kxd_message_state state =
            kxd_assess_message(c.text.c_str(), static_cast<int>(c.text.size()), &body, &body_length);
        EXPECT_EQ(state, c.state) << c.why;
        // The body is read only if a whole message was both found and expected. Otherwise the
        // pointer may still be null and the length -1.
        if (state == KXD_MESSAGE_FULL && c.state == KXD_MESSAGE_FULL) {
            EXPECT_EQ(std::string(body, static_cast<size_t>(body_length)), c.body) << c.why;
        }
    }
}

// Control connections through the daemon's receive path, over a socket pair.
class DaemonConnection : public Daemon {
protected:
    // The peer's end of a new connection that the daemon holds in a slot.
    int connect_pair() {
        int ends[2];
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns int.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // ends[0] now belongs to the daemon's slot, which closes it; the test keeps and closes
        // only the other end.
        EXPECT_GE(kxd_add_connection(ends[0]), 0);
        peers_.push_back(ends[1]);
        return ends[1];
    }

    void send_and_poll(int peer, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the whole test program. On a local socket pair the bytes are readable once send returns,
        // so one pass of the daemon is enough.
        ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        _handle_ctrl_msg();
    }

    static bool closed(int peer) {
        char byte;
        // 0 is the end of the stream. An open connection without data gives -1 and so counts as
        // not closed.
        return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }

    void TearDown() override {
        for (int fd : peers_) close(fd);
        // The override hides the base version, so it has to be called here, or the log and the
        // children would be left behind.
        Daemon::TearDown();
    }

    std::vector<int> peers_;
};

std::string post(const std::string& body) {
    // The length is taken from the body, so "enable_kxm=0" is announced as 12 bytes and the
    // message is whole as soon as it has been sent.
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(DaemonConnection, BodyInTwoChunksIsAppliedWhenWhole) {
    const int peer = connect_pair();
    const std::string message = post("enable_kxm=0");
    // This chunk ends after "enable_", 7 of the 12 announced bytes. The slot has to keep them
    // until the next pass brings "kxm=0".
    send_and_poll(peer, message.substr(0, message.size() - 5));
    EXPECT_FALSE(closed(peer));
    EXPECT_EQ(g_enable_kxm, 1);
    EXPECT_FALSE(exists(g_config_path));

    send_and_poll(peer, message.substr(message.size() - 5));
    EXPECT_TRUE(closed(peer));
    EXPECT_EQ(g_enable_kxm, 0);
    EXPECT_EQ(read_file_text(g_config_path), "enable_kxm=0\r\n");
}

TEST_F(DaemonConnection, WholeMessages) {
    struct Case {
        std::string sent;
        int enabled_after;
        std::string file_after;  // the file starts as "enable_kxm=1\n"
        bool closed;
        const char* why;
    };
    // The first 30 bytes of the last message are the 17 of the request line and "Content-Lengt",
    // so it breaks off inside a header name. It and "POS" are the two cases whose connection stays
    // open.
    const Case cases[] = {
        {post("enable_kxm=0"), 0, "enable_kxm=0\r\n", true, "off, stored"},
        {post("enable_kxm=2"), 0, "enable_kxm=0\r\n", true, "2 is off too"},
        {post("enable_kxm=1"), 1, "enable_kxm=1\r\n", true, "on, stored"},
        {post("max_speed=1"), 1, "enable_kxm=1\n", true, "refused: the file is not rewritten"},
        {post("listen_ip=0.0.0.0"), 1, "enable_kxm=1\n", true, "refused: the address comes from the file only"},
        {"GET /?enable_kxm=0 HTTP/1.1\r\n\r\n", 1, "enable_kxm=1\n", true, "not a POST"},
        {"POS", 1, "enable_kxm=1\n", false, "too short to tell"},
        {post("enable_kxm=0").substr(0, 30), 1, "enable_kxm=1\n", false, "unfinished"},
    };
    for (const Case& c : cases) {
        g_enable_kxm = 1;
        // The line ends in LF alone, while the daemon writes CR LF, so even a rewrite with the
        // same value would be noticed.
        ASSERT_TRUE(write_file(g_config_path, "enable_kxm=1\n"));
        const int peer = connect_pair();
        send_and_poll(peer, c.sent);
        EXPECT_EQ(g_enable_kxm, c.enabled_after) << c.why;
        EXPECT_EQ(read_file_text(g_config_path), c.file_after) << c.why;
        EXPECT_EQ(closed(peer), c.closed) << c.why;
        // The unfinished cases leave their connection open; stopping the server here lets the next
        // case begin without it.
        _stop_ctrl_msg_server();
    }
}

TEST_F(DaemonConnection, PeerClosingFreesTheSlot) {
    for (int i = 0; i < KXD_MAX_CONNECTIONS; ++i) connect_pair();
    // A 33rd is refused and closed at once.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The pair is made by hand because connect_pair() expects a free slot. On refusal the function
    // closes the descriptor it was given, so the test closes only its own end.
    EXPECT_EQ(kxd_add_connection(ends[0]), -1);
    EXPECT_TRUE(closed(ends[1]));
    close(ends[1]);

    // One peer goes half-way through a message: its slot takes the next connection.
    send_and_poll(peers_[5], "POST / HT");
    close(peers_[5]);
    // The closed descriptor is taken off the list, since its number can be given to a new socket
    // and TearDown would then close that one as well.
    peers_.erase(peers_.begin() + 5);
    // The daemon learns of the closed peer only when it reads, so this pass has to run before the
    // slot can be used again.
    _handle_ctrl_msg();
    EXPECT_NE(log_text().find("closed connection."), std::string::npos);
    const int next = connect_pair();
    send_and_poll(next, post("enable_kxm=0"));
    EXPECT_EQ(g_enable_kxm, 0);
    EXPECT_TRUE(closed(next));
}

// ---- the child's start ----

TEST(DaemonChild, ArgumentVector) {
    // Four leading words and thirteen arguments make 17 entries, the largest argc used below. The
    // child's arguments start at the fifth word, so argc 6 passes on arg1 and arg2.
    std::vector<std::string> words = {"/usr/bin/kxm_daemon", "/opt/box/bin/kxm", "/tmp/d.log", "/tmp/out.log"};
    for (int i = 1; i <= 13; ++i) words.push_back("arg" + std::to_string(i));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    struct Case {
        int argc;
        std::vector<std::string> expected;
        const char* why;
    };
    const Case cases[] = {
        {4, {"/opt/box/bin/kxm"}, "EXE alone"},
        {6, {"/opt/box/bin/kxm", "arg1", "arg2"}, "further arguments in order"},
        {16, {"/opt/box/bin/kxm", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7", "arg8", "arg9", "arg10", "arg11",
              "arg12"}, "twelve"},
        {17, {"/opt/box/bin/kxm", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7", "arg8", "arg9", "arg10", "arg11",
              "arg12"}, "a thirteenth is dropped"},
    };
    for (const Case& c : cases) {
        // The four spare entries catch a write past the intended size inside this array.
        char* out[KXD_CHILD_ARGV_SIZE + 4];
        // The entries start as a non-null value, so the null after the last argument is there only
        // if the function wrote it.
        for (char*& entry : out) entry = reinterpret_cast<char*>(1);
        const int count = kxd_build_child_argv(c.argc, argv.data(), out);
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.why;
        for (int i = 0; i < count; ++i) EXPECT_EQ(out[i], c.expected[static_cast<size_t>(i)]) << c.why;
        EXPECT_EQ(out[count], nullptr) << c.why;
    }
}

TEST(DaemonChild, FolderAndName) {
    // One slash, KXD_EXE_DIR_MAX - 2 letters and a final slash make exactly KXD_EXE_DIR_MAX
    // characters, which fill the buffer below together with the terminating zero. Adding "x/" goes
    // two characters over and must fail.
    const std::string longest = "/" + std::string(KXD_EXE_DIR_MAX - 2, 'd') + "/";
    struct Case {
        std::string exe;
        int result;
        std::string folder;
        std::string name;
    };
    const Case cases[] = {
        {"/opt/box/bin/kxm", 0, "/opt/box/bin/", "kxm"},
        {"/kxm", 0, "/", "kxm"},
        {"kxm", 0, "", "kxm"},
        {"bin/kxm", 0, "bin/", "kxm"},
        {longest + "kxm", 0, longest, "kxm"},
        {longest + "x/kxm", -1, "", "kxm"},
    };
    for (const Case& c : cases) {
        char folder[KXD_EXE_DIR_MAX + 1];
        EXPECT_EQ(kxd_exe_dir(c.exe.c_str(), folder, sizeof(folder)), c.result) << c.exe;
        // The folder is compared only after success; the name has to be right in both cases.
        if (c.result == 0) {
            EXPECT_EQ(folder, c.folder) << c.exe;
        }
        EXPECT_STREQ(kxd_base_name(c.exe.c_str()), c.name.c_str()) << c.exe;
    }
}

TEST(DaemonProgram, UsageWithoutEnoughArgumentsOrOnRequest) {
    const std::string usage =
        "\nUsage: kxm_daemon EXE LOG_FILE REDIRECT_FILE ...\n\n"
        "EXE is the full path of the executable u want to run,\nLOG_FILE is the log file,\n"
        "REDIRECT_FILE is stdout for EXE,\n... means other arguments passed to EXE.\n\n"
        "Options:\n\t-h\tshow this usages\n\n";
    // "/bin/true log" is one argument short of the three required. The last two entries have
    // enough arguments, so there the leading help option alone must bring up the usage.
    for (const char* args : {"", "-h", "--help", "/bin/true log", "-h log out", "--help log out more"}) {
        int status = -1;
        const std::string output = kxm_test::run_command(std::string(KXD_RUNNER " ") + KXD_PROGRAM + " " + args, &status);
        EXPECT_EQ(output, usage) << args;
        EXPECT_EQ(status, 0) << args;
    }
}

TEST(DaemonProgram, LinksOnlyTheCLibrary) {
#ifdef KXD_SANITIZED
    GTEST_SKIP() << "a sanitizer build links the sanitizer run-times too";
#else
    int status = -1;
    const std::string dynamic = kxm_test::run_command(std::string("readelf -d ") + KXD_PROGRAM, &status);
    // The status is checked first, because without readelf the output would hold no library and
    // the comparison below would fail for a misleading reason.
    ASSERT_EQ(status, 0) << "readelf is missing";
    // The group captures what stands in square brackets on a NEEDED line, so "(NEEDED) Shared
    // library: [libc.so.6]" gives "libc.so.6".
    const std::regex needed("\\(NEEDED\\)[^\\[]*\\[([^\\]]+)\\]");
    std::vector<std::string> libraries;
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) {
        libraries.push_back((*it)[1]);
    }
    // The whole list is compared, so a C++ run-time library creeping in fails the test.
    EXPECT_EQ(libraries, std::vector<std::string>{"libc.so.6"});
#endif
}

// ---- process names ----

TEST(DaemonProcess, StatLines) {
    struct Case {
        const char* line;
        int result;
        const char* name;
        char state;
    };
    // The name runs from the first opening bracket to the last closing one: "812 (a) b) Z 1" gives
    // "a) b" and state Z. An empty name is valid, a line without brackets is not.
    const Case cases[] = {
        {"812 (kxm) S 1 812 812 0 -1", 0, "kxm", 'S'},
        {"812 (my prog) R 1", 0, "my prog", 'R'},
        {"812 (a) b) Z 1", 0, "a) b", 'Z'},
        {"812 () S 1", 0, "", 'S'},
        {"812 kxm S 1", -1, "", '\0'},
    };
    for (const Case& c : cases) {
        char name[32] = {};
        char state = '?';
        EXPECT_EQ(kxd_stat_name(c.line, name, sizeof(name), &state), c.result) << c.line;
        if (c.result != 0) continue;
        EXPECT_STREQ(name, c.name) << c.line;
        EXPECT_EQ(state, c.state) << c.line;
    }
    // Four bytes hold three characters and the terminating zero, so "kxm_daemon" is cut to "kxm"
    // without being an error. The state pointer may be null.
    char small[4];
    EXPECT_EQ(kxd_stat_name("1 (kxm_daemon) S", small, sizeof(small), nullptr), 0);
    EXPECT_STREQ(small, "kxm");
}

TEST(DaemonProcess, NamesCompareOnTheirFirstFifteenCharacters) {
    struct Case {
        const char* process_name;
        const char* name;
        int matches;
    };
    // "kxm_daemon_relay" has 16 characters, so a running process shows it as "kxm_daemon_rela" and
    // must still match. A shorter name is no match for a longer one that begins with it.
    const Case cases[] = {
        {"kxm", "kxm", 1},
        {"kxm", "kxm_daemon", 0},
        {"kxm_daemon", "kxm", 0},
        {"kxm_daemon_rela", "kxm_daemon_relay", 1},  // the kernel kept 15 characters
        {"kxm_daemon_relx", "kxm_daemon_relay", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(kxd_name_matches(c.process_name, c.name), c.matches) << c.name;
}

TEST_F(Daemon, ProcessLookUpByName) {
    const std::string program = unique_program();
    const char* name = kxd_base_name(program.c_str());
    // 0 means that no process id is known yet. A successful look-up stores the id here, and the
    // log line expected at the end depends on that stored id.
    int cache = 0;
    EXPECT_EQ(_is_process_running(name, &cache), 0);
    EXPECT_EQ(_has_another_instance(name), 0);

    const pid_t pid = spawn_sleeper(program);
    ASSERT_TRUE(wait_for_process(pid, name));
    EXPECT_EQ(_is_process_running(name, &cache), 1);
    EXPECT_EQ(cache, pid);
    EXPECT_EQ(_has_another_instance(name), 1);

    // Dead but not reaped: a zombie does not run.
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for_process(pid, name, 'Z'));
    EXPECT_EQ(_is_process_running(name, &cache), 0);
    // The stale id is cleared, so the next look-up does not start from a dead process.
    EXPECT_EQ(cache, 0);
    EXPECT_NE(log_text().find(std::string("cannot find: ") + name + "[" + std::to_string(pid) + "] in proc."),
              std::string::npos);
}

// ---- crash marker ----

class CrashMarker : public Daemon {
protected:
    void use_runtime(const std::string& folder) {
        // The variable is set only while kxd_init_paths() reads it. The paths it works out stay in
        // the daemon's globals, and later tests do not inherit the setting.
        setenv("KXM_RUNTIME_DIR", folder.c_str(), 1);
        kxd_init_paths();
        unsetenv("KXM_RUNTIME_DIR");
    }
};

TEST_F(CrashMarker, MadeInAFolderOfOurs) {
    const std::string runtime = dir_.file("quillon");
    // The trailing slash must be dropped, or the marker's path would contain two in a row.
    use_runtime(runtime + "/");
    EXPECT_STREQ(g_runtime_dir, runtime.c_str());
    EXPECT_EQ(std::string(g_crash_marker_path), runtime + "/crashinfo");

    // Under this mask a plain creation with 0755 and 0644 would end up as 0700 and 0600, so the
    // expected modes have to be set explicitly.
    const mode_t old_mask = umask(077);  // the modes do not depend on the caller's mask
    EXPECT_EQ(kxd_leave_crash_marker(), 0);
    umask(old_mask);
    EXPECT_EQ(mode_of(runtime), 0755u);
    EXPECT_EQ(mode_of(runtime + "/crashinfo"), 0644u);
    EXPECT_EQ(read_file_text(runtime + "/crashinfo"), "");

    // One already there is left as it is.
    ASSERT_TRUE(write_file(runtime + "/crashinfo", "earlier"));
    EXPECT_EQ(kxd_leave_crash_marker(), 0);
    EXPECT_EQ(read_file_text(runtime + "/crashinfo"), "earlier");
}

TEST_F(CrashMarker, RefusedWhereOthersCouldPlaceIt) {
    const std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);

    // The folder is a link.
    const std::string linked = dir_.file("linked");
    ASSERT_EQ(symlink(elsewhere.c_str(), linked.c_str()), 0);
    // The link leads to a real folder in which a marker could be created, so the failure must come
    // from the link itself.
    use_runtime(linked);
    EXPECT_EQ(kxd_leave_crash_marker(), -1);
    EXPECT_FALSE(exists(elsewhere + "/crashinfo"));

    // The marker is a dangling link: its target is not made.
    const std::string runtime = dir_.file("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
    // Creating a file through this path would follow the link and make "planted" in the other
    // folder.
    ASSERT_EQ(symlink((elsewhere + "/planted").c_str(), (runtime + "/crashinfo").c_str()), 0);
    use_runtime(runtime);
    EXPECT_EQ(kxd_leave_crash_marker(), -1);
    EXPECT_FALSE(exists(elsewhere + "/planted"));

    // A folder name too long for the marker's path: skipped, not cut short.
    use_runtime(dir_.file(std::string(KXD_PATH_MAX, 'r')));
    EXPECT_EQ(kxd_leave_crash_marker(), -1);

    // A folder of another user.
    if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    const std::string foreign = dir_.file("foreign");
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    // Root could write to this folder regardless of its owner, so the refusal has to come from
    // comparing the owner, not from a failed file operation.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    use_runtime(foreign);
    EXPECT_EQ(kxd_leave_crash_marker(), -1);
    EXPECT_FALSE(exists(foreign + "/crashinfo"));
    EXPECT_NE(log_text().find("is not a folder of ours"), std::string::npos);
}

TEST(DaemonPaths, Defaults) {
    // Both variables are removed first, since the environment of the test run may contain them.
    unsetenv("KXM_RUNTIME_DIR");
    unsetenv("KXM_DAEMON_WORK_DIR");
    EXPECT_STREQ(kxd_init_paths(), "/");
    EXPECT_STREQ(g_crash_marker_path, "/tmp/quillon/crashinfo");
    // The path is relative to the working folder: from /opt/box/bin it leads to
    // /opt/box/cfg/kxd.cfg.
    EXPECT_STREQ(g_config_path, "../cfg/kxd.cfg");
    setenv("KXM_DAEMON_WORK_DIR", "/opt/box/bin", 1);
    EXPECT_STREQ(kxd_init_paths(), "/opt/box/bin");
    unsetenv("KXM_DAEMON_WORK_DIR");
}

// ---- log ----

TEST_F(Daemon, LogLinesAndTheirLimit) {
    EXPECT_EQ(_log("first %d", 1), 0);
    // The pattern expects date, time with milliseconds and the process id, for example "[2024-1-5
    // 9:03:7:45 812]: first 1". Month, day and the time fields may have fewer digits, as they need
    // not be padded.
    const std::regex line("\\[\\d{4}-\\d{1,2}-\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2}:\\d{1,3} " + std::to_string(getpid()) +
                          "\\]: first 1\n");
    EXPECT_TRUE(std::regex_match(log_text(), line)) << log_text();

    // Past 8 MiB the log starts again, empty.
    const std::string filler(1000, 'f');
    int lines = 0;
    off_t size = 0;
    // The loop runs while the file grows and stops at the first line after which it is not larger.
    // Starting from -1 lets the first pass in at size 0, and the cap of 20000 lines, about 20 MB,
    // ends the loop if the log is not cut.
    for (off_t previous = -1; size > previous && lines < 20000; ++lines) {
        previous = size;
        _log("%s", filler.c_str());
        struct stat st;
        ASSERT_EQ(stat(g_log_file_path, &st), 0);
        size = st.st_size;
    }
    EXPECT_EQ(size, 0) << "the line that crossed the limit went with the old log";
    // A line is the 1000-byte filler plus a short prefix, less than 1100 bytes together. Reaching
    // the limit therefore takes more than KXD_LOG_LIMIT / 1100 lines, and fewer would mean the log
    // was cut too early.
    EXPECT_GT(lines, KXD_LOG_LIMIT / 1100);
    EXPECT_LT(lines, 20000) << "never truncated";
    // The stream must still be usable after the restart, with new lines arriving in the same file.
    EXPECT_EQ(_log("after"), 0);
    EXPECT_NE(log_text().find("after"), std::string::npos);

    fclose(g_log_file);
    // Without an open log, _log reports -1 instead of writing. The null pointer also keeps
    // TearDown from closing the stream a second time.
    g_log_file = nullptr;
    EXPECT_EQ(_log("nowhere"), -1);
}

}  // namespace
