// test-labels: integration
// A program that already runs when the daemon starts, in private namespaces: it is adopted by
// its name, not started a second time, stopped by a switch-off, and its first restart counts as
// the daemon's first start.
#include <string>
#include <vector>

#include "tests/daemon/namespace_box.h"

using kxd_test::DaemonBox;
using kxd_test::exists;
using kxd_test::lines_of;
using kxd_test::pids_named;
using kxd_test::wait_until;

namespace {

class AdoptingDaemon : public DaemonBox {
protected:
    // The dummy started by the test itself, then the daemon; the dummy's id, 0 on a failure.
    pid_t adopt_running_dummy(pid_t* daemon) {
        *daemon = 0;
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = kxd_test::spawn({dummy, "by-hand"}, {}, null_fd);
        close(null_fd);
        if (wait_started(1, 5000) != pid) return 0;
        *daemon = start_daemon();
        return *daemon != 0 && log_shows("daemon started ok.") ? pid : 0;
    }
};

}  // namespace

TEST_F(AdoptingDaemon, AdoptsARunningProgramAndStopsItWhenSwitchedOff) {
    RUN_INSIDE_NAMESPACE();
    pid_t daemon = 0;
    const pid_t adopted = adopt_running_dummy(&daemon);
    ASSERT_NE(adopted, 0);
    kxd_test::sleep_ms(2500);  // the first check and the one after it
    EXPECT_EQ(pids_named(dummy_name), std::vector<pid_t>{adopted});
    EXPECT_EQ(start_count(), 1u) << "started a second time";

    post("enable_kxm=0");
    int status = 0;
    ASSERT_TRUE(kxd_test::wait_exit(adopted, 5000, &status)) << "the adopted program still runs";
    EXPECT_EQ(lines_of(terms), std::vector<std::string>{"term " + std::to_string(adopted)});
    EXPECT_EQ(kxm_test::read_file_text(config), "enable_kxm=0\r\n");
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(AdoptingDaemon, FirstRestartAfterAdoptionLeavesNoMarker) {
    RUN_INSIDE_NAMESPACE();
    pid_t daemon = 0;
    const pid_t adopted = adopt_running_dummy(&daemon);
    ASSERT_NE(adopted, 0);
    kxd_test::sleep_ms(200);

    ASSERT_EQ(kill(adopted, SIGKILL), 0);
    const pid_t first = wait_started(2);
    ASSERT_NE(first, 0);
    EXPECT_FALSE(exists(marker)) << "the daemon's own first start is no crash";

    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_NE(wait_started(3), 0);
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(start_count(), 3u);
    EXPECT_EQ(stop_daemon(daemon), 0);
}
