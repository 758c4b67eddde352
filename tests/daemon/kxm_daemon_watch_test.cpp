// test-labels: integration
// The daemon watching a dummy program in private namespaces: the start, a restart after kill -9
// with the crash marker, a switch-off with SIGTERM and no restart, a switch-on without a marker,
// and the daemon's own orderly end.
#include <string>
#include <vector>

#include "tests/daemon/namespace_box.h"

using kxd_test::DaemonBox;
using kxd_test::exists;
using kxd_test::lines_of;
using kxd_test::link_target;
using kxd_test::mode_of;
using kxd_test::pids_named;
using kxd_test::wait_until;
using kxm_test::read_file_text;

TEST_F(DaemonBox, StartsRestartsAndSwitchesTheProgram) {
    RUN_INSIDE_NAMESPACE();
    std::vector<std::string> args;
    std::string handed_on;
    for (int i = 1; i <= 13; ++i) {
        args.push_back("a" + std::to_string(i));
        if (i <= 12) handed_on += " a" + std::to_string(i);  // a 13th argument is dropped
    }
    const pid_t daemon = start_daemon(args);
    ASSERT_NE(daemon, 0);

    const pid_t first = wait_started(1);
    ASSERT_NE(first, 0) << "the program was not started";
    EXPECT_EQ(lines_of(starts), std::vector<std::string>{"start " + std::to_string(first) + handed_on});
    const std::string fds = "/proc/" + std::to_string(first) + "/fd/";
    EXPECT_EQ(link_target(fds + "0"), "/dev/null");
    EXPECT_EQ(link_target(fds + "1"), out);
    EXPECT_EQ(link_target(fds + "2"), "/dev/null");
    // Nothing of the daemon's own reaches the program: no control socket, not its log.
    DIR* dir = opendir(fds.c_str());
    ASSERT_NE(dir, nullptr);
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const std::string target = link_target(fds + entry->d_name);
        EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << "descriptor " << entry->d_name << " inherited";
        EXPECT_NE(target, log) << "descriptor " << entry->d_name << " inherited";
    }
    closedir(dir);
    EXPECT_NE(read_file_text("/proc/" + std::to_string(first) + "/status").find("Umask:\t0022\n"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return read_file_text(out).find("hello from " + std::to_string(first)) != std::string::npos; },
                           5000));
    EXPECT_EQ(mode_of(out), 0644u);
    EXPECT_FALSE(exists(marker)) << "the first start is no crash";

    // Killed: started again at the next check, with the marker.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const pid_t second = wait_started(2);
    ASSERT_NE(second, 0) << "not restarted";
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(mode_of(marker), 0644u);
    EXPECT_EQ(read_file_text(marker), "");
    EXPECT_EQ(mode_of(runtime), 0755u);
    ASSERT_EQ(unlink(marker.c_str()), 0);  // as kxm's start report does

    // Switched off: SIGTERM, no restart, the choice kept in the file.
    EXPECT_EQ(curl_post("enable_kxm=0"), 52);
    EXPECT_TRUE(wait_until([&] { return lines_of(terms) == std::vector<std::string>{"term " + std::to_string(second)}; },
                           5000));
    kxd_test::sleep_ms(3000);  // longer than one check interval
    kxd_test::reap();
    EXPECT_TRUE(pids_named(dummy_name).empty());
    EXPECT_EQ(start_count(), 2u);
    EXPECT_EQ(read_file_text(config), "enable_kxm=0\r\n");
    EXPECT_EQ(mode_of(config), 0644u);

    // Switched on again: started at once, and without a marker, as nothing crashed.
    EXPECT_EQ(curl_post("enable_kxm=1"), 52);
    const pid_t third = wait_started(3);
    ASSERT_NE(third, 0);
    EXPECT_EQ(start_count(), 3u);
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(read_file_text(config), "enable_kxm=1\r\n");

    // SIGTERM ends the daemon and leaves the program running.
    EXPECT_EQ(stop_daemon(daemon), 0);
    EXPECT_TRUE(log_shows("_signal_handler: get signal: 15."));
    EXPECT_TRUE(log_shows("daemon exit gracefully."));
    // The dummy's background sleep carries its name until it has reached exec.
    EXPECT_TRUE(wait_until([&] { return pids_named(dummy_name) == std::vector<pid_t>{third}; }, 5000))
        << "still named: " << pids_named(dummy_name).size();
}

TEST_F(DaemonBox, StartsNothingWhileTheFileSaysOff) {
    RUN_INSIDE_NAMESPACE();
    ASSERT_TRUE(kxm_test::write_file(config, "enable_kxm=0\r\n"));
    const pid_t daemon = start_daemon();
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(log_shows("daemon started ok."));
    kxd_test::sleep_ms(2500);
    EXPECT_EQ(start_count(), 0u);

    post("enable_kxm=1");
    EXPECT_NE(wait_started(1), 0);
    EXPECT_EQ(start_count(), 1u);
    EXPECT_FALSE(exists(marker)) << "the daemon's first start";
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, SecondDaemonEndsAndTheFirstGoesOn) {
    RUN_INSIDE_NAMESPACE();
    pid_t daemon = 0;
    pid_t program = 0;
    ASSERT_TRUE(start_watching(&daemon, &program));

    const std::string second_log = "/tmp/box/log/second.log";
    EXPECT_EQ(launch({dummy, second_log, out}), 255);
    EXPECT_NE(read_file_text(second_log).find("alreay have an instance, exit."), std::string::npos);
    EXPECT_EQ(pids_named("kxm_daemon"), std::vector<pid_t>{daemon});
    EXPECT_EQ(start_count(), 1u);
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, ProgramWithoutAFolderStartsInTheWorkingFolderWithSignalsAsUsual) {
    RUN_INSIDE_NAMESPACE();
    // A copy of sleep: unlike a shell, it keeps whatever signal dispositions it inherits.
    const std::string sleeper = bin + "/kxd_sleeper";
    ASSERT_EQ(kxm_test::run_command("cp \"$(command -v sleep)\" " + sleeper + " && echo ok"), "ok\n");
    ASSERT_EQ(launch({"kxd_sleeper", log, out, "1000"}), 0);
    const pid_t daemon = kxd_test::wait_single("kxm_daemon", 10000);
    ASSERT_NE(daemon, 0);
    const pid_t program = kxd_test::wait_single("kxd_sleeper", 10000);
    ASSERT_NE(program, 0) << "not started from the working folder";

    // The daemon ignores SIGCHLD; the program must not inherit that.
    unsigned long long ignored = ~0ULL;
    for (const std::string& line : lines_of("/proc/" + std::to_string(program) + "/status")) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_EQ(ignored & (1ULL << (SIGCHLD - 1)), 0u);
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, StartedWithStandardDescriptorsClosedKeepsItsLog) {
    RUN_INSIDE_NAMESPACE();
    ASSERT_EQ(launch({dummy, log, out}, {}, kxd_test::kNoStandard), 0);
    const pid_t daemon = kxd_test::wait_single("kxm_daemon", 10000);
    ASSERT_NE(daemon, 0);
    const pid_t program = wait_started(1);
    ASSERT_NE(program, 0);
    EXPECT_TRUE(log_shows("try starting " + dummy + "."));
    const std::string fds = "/proc/" + std::to_string(program) + "/fd/";
    EXPECT_EQ(link_target(fds + "0"), "/dev/null");
    EXPECT_EQ(link_target(fds + "2"), "/dev/null");
    EXPECT_EQ(stop_daemon(daemon), 0);
}

// A child that does not carry the program's name yet (on a loaded box it may not have reached exec
// by the next check) is still the program: the daemon never starts a second one beside it.
TEST_F(DaemonBox, ChildThatDoesNotCarryTheNameYetIsNotStartedTwice) {
    RUN_INSIDE_NAMESPACE();
    const std::string renamed = bin + "/kxd_renamed";
    ASSERT_TRUE(kxm_test::write_file(renamed, "#!/bin/sh\n"
                                              "echo \"start $$\" >> /tmp/box/starts\n"
                                              "exec sleep 1000\n"));
    ASSERT_EQ(chmod(renamed.c_str(), 0755), 0);
    ASSERT_EQ(launch({renamed, log, out}), 0);
    const pid_t daemon = kxd_test::wait_single("kxm_daemon", 10000);
    ASSERT_NE(daemon, 0);
    const pid_t first = wait_started(1);
    ASSERT_NE(first, 0);
    kxd_test::sleep_ms(4500);  // two checks
    EXPECT_EQ(start_count(), 1u) << "started beside a running child";

    // Once that child is gone, the next check starts the program again.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_NE(wait_started(2), 0);
    EXPECT_EQ(stop_daemon(daemon), 0);
    for (pid_t pid : pids_named("sleep")) kill(pid, SIGKILL);
}
