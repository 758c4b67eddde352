// test-labels: integration
// The daemon with the real kxm in a folder laid out like `make run`'s (bin/, cfg/, disk/), in
// private namespaces: kxm killed with -9 is started again and finds its files as they were, and
// kxm switched off runs its orderly stop. Runs once the build has a kxm program; skipped until then.
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/namespace_box.h"

using kxd_test::DaemonBox;
using kxd_test::exists;
using kxd_test::wait_single;
using kxm_test::read_file_text;

namespace {

const char kRun[] = "/tmp/run";
const char kListenLine[] = "local_control.listen_ip=127.0.0.1";
// The daemon works in run/bin, so its "../cfg/kxd.cfg" sits beside kxm.cfg.
const std::vector<std::string> kEnvironment = {"KXM_DAEMON_WORK_DIR=/tmp/run/bin", "KXM_RUNTIME_DIR=/tmp/rt"};

#ifdef KXD_KXM_PROGRAM
// The folder as `make run` has it: run/bin/kxm, run/cfg/kxm.cfg on the loopback, run/disk as kxm's
// disk (the machine's mounts are never looked at).
void lay_out_run() {
    const std::string run = kRun;
    for (const std::string& dir : {run, run + "/bin", run + "/cfg", run + "/disk", std::string("/tmp/rt")}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(kxm_test::run_command(std::string("cp '") + KXD_KXM_PROGRAM + "' " + run + "/bin/kxm && echo ok"),
              "ok\n");
    ASSERT_TRUE(kxm_test::write_file(run + "/cfg/kxm.cfg", std::string(kListenLine) + "\n"));
    ASSERT_TRUE(kxm_test::write_file(run + "/cfg/quillon_mounts.cfg",
                                     "avaliable_mount_path_pattern\n{\n\t/tmp/HDD/\n}\ndisk_folders\n{\n\t" + run +
                                         "/disk\n}\n"));
}
#endif

}  // namespace

TEST_F(DaemonBox, RealKxmIsRestartedWithItsFilesIntact) {
#ifndef KXD_KXM_PROGRAM
    GTEST_SKIP() << "no kxm program in this build yet; the case runs once the kxm target exists";
#else
    RUN_INSIDE_NAMESPACE();
    const std::string run = kRun;
    const std::string kxm = run + "/bin/kxm";
    const std::string settings = run + "/cfg/kxm.cfg";
    const std::string listen_line = kListenLine;
    lay_out_run();
    if (HasFatalFailure()) return;
    ASSERT_EQ(launch({kxm, run + "/daemon.log", run + "/kxm.out", "-v"}, kEnvironment), 0);
    const pid_t daemon = wait_single("kxm_daemon", 10000);
    ASSERT_NE(daemon, 0);

    const pid_t first = wait_single("kxm", 10000);
    ASSERT_NE(first, 0) << read_file_text(run + "/daemon.log") << read_file_text(run + "/kxm.out");
    kxd_test::sleep_ms(3000);  // settled: its start-up is done and it still runs
    ASSERT_EQ(wait_single("kxm", 1000), first) << read_file_text(run + "/kxm.out");
    const std::string files_before = kxm_test::run_command("cd " + run + " && find . -type f | sort");

    ASSERT_EQ(kill(first, SIGKILL), 0);
    const pid_t second = wait_single("kxm", 10000, first);
    ASSERT_NE(second, 0) << "not restarted\n" << read_file_text(run + "/daemon.log");
    kxd_test::sleep_ms(3000);
    EXPECT_EQ(wait_single("kxm", 1000), second) << "the restarted kxm did not stay up\n" << read_file_text(run + "/kxm.out");

    // Its files: none lost, the settings still loadable and holding what they held.
    const std::string files_after = kxm_test::run_command("cd " + run + " && find . -type f | sort");
    std::istringstream before(files_before);
    for (std::string file; std::getline(before, file);) {
        EXPECT_NE(files_after.find(file + "\n"), std::string::npos) << file << " is gone";
    }
    EXPECT_NE(read_file_text(settings).find(listen_line), std::string::npos) << read_file_text(settings);
    EXPECT_FALSE(exists(settings + ".bad")) << "kxm could not load its settings after the kill";
    EXPECT_EQ(stop_daemon(daemon), 0);
#endif
}

// Switched off, the real kxm runs its orderly stop before the daemon goes on: it ends by itself
// (no kill), saying so, with the engine's settings written.
TEST_F(DaemonBox, RealKxmSwitchedOffStopsInOrder) {
#ifndef KXD_KXM_PROGRAM
    GTEST_SKIP() << "no kxm program in this build yet; the case runs once the kxm target exists";
#else
    RUN_INSIDE_NAMESPACE();
    const std::string run = kRun;
    lay_out_run();
    if (HasFatalFailure()) return;
    ASSERT_EQ(launch({run + "/bin/kxm", run + "/daemon.log", run + "/kxm.out"}, kEnvironment), 0);
    const pid_t daemon = wait_single("kxm_daemon", 10000);
    ASSERT_NE(daemon, 0);
    const pid_t program = wait_single("kxm", 10000);
    ASSERT_NE(program, 0) << read_file_text(run + "/daemon.log");
    ASSERT_TRUE(kxd_test::wait_until(
        [&] { return read_file_text(run + "/kxm.out").find("kxm_init success") != std::string::npos; }, 10000));

    const int fd = kxd_test::connect_control();
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(kxd_test::send_text(fd, kxd_test::post_message("enable_kxm=0")));
    EXPECT_TRUE(kxd_test::closed_by_daemon(fd, 15000));
    close(fd);
    EXPECT_TRUE(kxd_test::wait_until([&] { return kxd_test::pids_named("kxm").empty(); }, 1000))
        << "still running after the switch-off was handled";
    EXPECT_NE(read_file_text(run + "/kxm.out").find("kxm: stopped"), std::string::npos)
        << read_file_text(run + "/kxm.out");
    EXPECT_EQ(read_file_text(run + "/daemon.log").find("killed"), std::string::npos);
    EXPECT_NE(read_file_text(run + "/cfg/download.cfg").find("connect_manager.max_pipe_num="), std::string::npos);
    EXPECT_EQ(stop_daemon(daemon), 0);
#endif
}
