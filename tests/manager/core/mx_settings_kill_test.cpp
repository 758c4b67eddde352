// A process killed with SIGKILL while it keeps changing settings always leaves a kxm.cfg that
// loads whole: every key present, the changing one with an old or a new value.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// A forked child rewrites one counter without end until the parent kills it after a random pause;
// the parent then loads the file again and compares it with the text written at the start. The
// value read back is where the next child begins, so over the rounds the counter can only stay or
// grow. The parent never sets the counter itself, so what it reads must have come through the
// file.
constexpr int kKeys = 30;
constexpr int kRounds = 25;

std::string key_name(int i) { return "section.key_" + std::to_string(i); }

TEST(SettingsKill, KilledWriterLeavesALoadableFile) {
    kx_os_init("log.conf");
    KxmHome home;
    std::string content;
    for (int i = 0; i < kKeys; ++i) content += key_name(i) + "=value of key " + std::to_string(i) + "\n";
    content += "counter=0\n";
    ASSERT_TRUE(write_file(home.cfg("kxm.cfg"), content));

    // The fixed seed gives the same row of pauses on every run.
    std::mt19937 random(7);
    int last_counter = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child never returns into the test framework.
            for (int n = last_counter + 1;; ++n) mx_settings_set_int_item("counter", n);
        }
        // Pauses run from 2000 to 21999 microseconds, so the kill lands at different points of a
        // save.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, nothing else writes the file and it can be read.
        ASSERT_EQ(waitpid(child, &status, 0), child);

        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
        ASSERT_FALSE(std::filesystem::exists(home.cfg("kxm.cfg.bad")));
        for (int i = 0; i < kKeys; ++i) {
            // A read answers SUCCESS for a lost key too and stores the default, so only the text
            // shows the loss.
            char value[MX_SETTINGS_TEXT_SIZE] = "missing";
            ASSERT_EQ(mx_settings_get_str_item(key_name(i).c_str(), value), SUCCESS);
            ASSERT_EQ(std::string(value), "value of key " + std::to_string(i));
        }
        int counter = -1;
        ASSERT_EQ(mx_settings_get_int_item("counter", &counter), SUCCESS);
        // Equal is allowed: the child may die before its first save.
        ASSERT_GE(counter, last_counter);
        last_counter = counter;
    }
    // Without one saved change in all the rounds the checks above would prove nothing.
    EXPECT_GT(last_counter, 0);
    mx_settings_uninitialize();
}

}  // namespace
}  // namespace kxm_test
