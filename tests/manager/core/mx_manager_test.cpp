// The manager API and the manager thread in process: start and stop beside a scripted engine (and
// the real one), refusals, the version rule, the command line, the verbose stream, the control-side
// hooks, timers and signals on the manager thread, and a failing manager start-up.
// test-labels: unit concurrency

#include "manager/core/mx_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/task/engine_api.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_start.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Checks the manager's start and stop calls, settings, timers, thread functions and parsing
// helpers. In ManagerTest a FakeEngine records the engine calls, while a ManagerDriver runs
// lambdas on the manager thread, so that state owned by that thread is read there. kxm_init brings
// the engine up before the manager thread, and kxm_uninit has to follow even a failed start,
// because the engine may still be running. Callbacks are plain function pointers, so they report
// through globals that each test sets before use. RealEngineManagerTest repeats failed starts
// against the real engine.
constexpr int kAlreadyInit = 3672;

std::vector<std::string> names(const std::vector<EngineCall>& calls) {
    std::vector<std::string> result;
    for (const EngineCall& call : calls) result.push_back(call.name);
    return result;
}

// kxm.cfg as a folder that also cannot be set aside: the manager's settings cannot start.
void break_settings(const KxmHome& home) {
    std::filesystem::create_directory(home.cfg("kxm.cfg"));
    std::filesystem::create_directory(home.cfg("kxm.cfg.bad"));
    // The file keeps kxm.cfg.bad from being empty: rename() may replace an empty folder with
    // another folder, but fails on one with content.
    write_file(home.cfg("kxm.cfg.bad/earlier"), "x");
}

class ManagerTest : public ::testing::Test {
protected:
    // Runs after an early ASSERT exit too, and before the members are destroyed, so the manager
    // stops while its folder, the fake engine and the driver still exist. Tests that stopped
    // already stop twice, which is accepted.
    void TearDown() override { kxm_uninit(); }

    KxmHome home_;
    FakeEngine engine_;
    ManagerDriver driver_;
};

TEST_F(ManagerTest, StartsTheManagerThreadBesideTheEngineAndStopsBoth) {
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    EXPECT_TRUE(engine_.running());
    ASSERT_TRUE(driver_.attached());
    const pthread_t test_thread = pthread_self();
    bool other_thread = false;
    bool has_reactor = false;
    int initialised = 0;
    // The lambda writes locals of this test by reference, and they are read right afterwards; this
    // relies on run() returning only once the lambda has ended.
    ASSERT_TRUE(driver_.run([&] {
        other_thread = pthread_equal(pthread_self(), test_thread) == 0;
        has_reactor = mx_get_reactor() != nullptr && mx_get_timer_container() != nullptr;
        initialised = mx_is_mx_init();
    }));
    EXPECT_TRUE(other_thread);
    EXPECT_TRUE(has_reactor);
    EXPECT_EQ(initialised, 1);
    EXPECT_NE(read_file_text(home_.runtime("running.log")).find("mx_thread begin"), std::string::npos);

    EXPECT_EQ(kxm_uninit(), SUCCESS);
    EXPECT_FALSE(engine_.running());
    EXPECT_FALSE(driver_.attached());
    EXPECT_FALSE(driver_.run([] {}));
    // The whole list is compared, so an extra engine call fails too. The version is asked before
    // kx_init, and the HTTP server is stopped before kx_uninit.
    EXPECT_EQ(names(engine_.calls()),
              (std::vector<std::string>{"kx_get_version", "kx_init", "kx_set_notify_kxm_scheduler",
                                        "kx_stop_http_server", "kx_uninit"}));
}

TEST_F(ManagerTest, SecondStartAnswersAlreadyInitAndLeavesTheFirstRunning) {
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    EXPECT_EQ(kxm_init(nullptr), kAlreadyInit);
    // An empty lambda still being served shows that the refused start did not disturb the running
    // thread.
    EXPECT_TRUE(driver_.run([] {}));
    EXPECT_EQ(kxm_uninit(), SUCCESS);
    EXPECT_FALSE(engine_.running());
}

TEST_F(ManagerTest, StartRefusals) {
    struct Case {
        const char* what;
        const char* version;
        // What the fake kx_init returns; 0 lets the engine start.
        int engine_start;
        const char* config_dir;
        int expected;
        bool engine_started;
    };
    // An engine error such as 4097 is handed on unchanged, but 0x0FFFFFFF comes out as -1. The
    // folder argument is refused with the engine already up, so that row alone expects it to be
    // running afterwards.
    const Case cases[] = {
        {"engine too old", "1.3.2.0", 0, nullptr, MX_ERR_ENGINE_TOO_OLD, false},
        {"engine start fails", "1.12.2.0", 4097, nullptr, 4097, false},
        {"engine start gives the minus-one code", "1.12.2.0", 0x0FFFFFFF, nullptr, -1, false},
        {"a configuration folder", "1.12.2.0", 0, "cfg", ERR_INVALID_ARGUMENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_.set_version(c.version);
        engine_.set_default_result("kx_init", c.engine_start);
        EXPECT_EQ(kxm_init(c.config_dir), c.expected);
        EXPECT_EQ(engine_.running(), c.engine_started);
        EXPECT_FALSE(driver_.attached());
        // Gives the next row a stopped engine; the last row really has one to stop.
        EXPECT_EQ(kxm_uninit(), SUCCESS);
        EXPECT_FALSE(engine_.running());
    }
    // The first row fails the version rule before kx_init is reached, which leaves 4 - 1 = 3
    // calls.
    EXPECT_EQ(engine_.count("kx_init"), 3u);
}

TEST_F(ManagerTest, StopWithoutStartStillStopsTheEngine) {
    EXPECT_EQ(kxm_uninit(), SUCCESS);
    // The two engine stop calls are made, in this order, even though no manager was ever started.
    EXPECT_EQ(names(engine_.calls()), (std::vector<std::string>{"kx_stop_http_server", "kx_uninit"}));
}

TEST_F(ManagerTest, FailingManagerStartUpIsReportedAndEndsTheManagerThread) {
    break_settings(home_);
    const int result = kxm_init(nullptr);
    EXPECT_NE(result, SUCCESS);
    EXPECT_FALSE(driver_.attached());
    EXPECT_TRUE(engine_.running());  // stopped by kxm_uninit, as after any start
    EXPECT_EQ(kxm_uninit(), SUCCESS);
    EXPECT_FALSE(engine_.running());
    std::filesystem::remove_all(home_.cfg("kxm.cfg"));
    // Had the failed manager thread not ended, this start would be refused as a second one. Only
    // kxm.cfg was removed; kxm.cfg.bad may stay.
    EXPECT_EQ(kxm_init(nullptr), SUCCESS);
}

TEST_F(ManagerTest, SettingsFileIsLoadedByTheManagerStartUp) {
    ASSERT_TRUE(write_file(home_.cfg("kxm.cfg"), "local_control.listen_ip=127.0.0.1\n"));
    // Starts from a mode that others can read, so that the 0600 found below must come from the
    // manager's start-up.
    chmod(home_.cfg("kxm.cfg").c_str(), 0644);
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    std::string ip = driver_.call([] {
        char value[MX_SETTINGS_TEXT_SIZE] = {};
        mx_settings_get_str_item("local_control.listen_ip", value);
        // Returned as a string of its own, because the buffer lives on the manager thread's stack.
        return std::string(value);
    });
    EXPECT_EQ(ip, "127.0.0.1");
    struct stat st {};
    ASSERT_EQ(stat(home_.cfg("kxm.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Atomic because the manager thread counts while the test thread polls.
std::atomic<int> g_timer_fired{0};
int count_timer(MX_TIMER_CONTAINER*, i32, void*) {
    g_timer_fired++;
    return 0;
}

TEST_F(ManagerTest, ManagerLoopRunsDueTimers) {
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    g_timer_fired = 0;
    int slot = -1;
    ASSERT_TRUE(driver_.run([&] { slot = __mx_add_one_timer(count_timer, nullptr, 0, "test"); }));
    EXPECT_GE(slot, 0);
    // Ends at the first firing, or gives up after 300 waits of 10 ms, about 3 s.
    for (int i = 0; i < 300 && g_timer_fired == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_timer_fired, 1);
    int deleted = 1;
    // The index passed is the slot count and not the slot handed out above; SUCCESS is expected
    // all the same.
    ASSERT_TRUE(driver_.run([&] { deleted = __mx_del_one_timer(MX_TIMER_SLOTS, "test", __LINE__); }));
    EXPECT_EQ(deleted, SUCCESS);
}

// A real handler is needed: the default action of SIGUSR2 would end the process, and an ignored
// signal would not interrupt a wait.
void ignore_signal_number(int) {}

TEST_F(ManagerTest, SignalsToTheManagerThreadDoNotStopIt) {
    struct sigaction action {};
    action.sa_handler = ignore_signal_number;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    pthread_t manager{};
    ASSERT_TRUE(driver_.run([&] { manager = pthread_self(); }));
    // Twenty signals 5 ms apart give the loop time to go back to waiting between them, so that
    // they can strike it at different points.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(pthread_kill(manager, SIGUSR2), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(driver_.run([] {}));
    EXPECT_EQ(kxm_uninit(), SUCCESS);
    // Put back only after the stop, so that a late signal to the manager thread cannot meet the
    // default action.
    sigaction(SIGUSR2, &old, nullptr);
}

// Hooks cannot capture, so they reach the test's local list through this pointer.
std::vector<std::string>* g_hook_calls = nullptr;
int g_reporter_init_result = 0;

TEST_F(ManagerTest, ControlSideIsStartedAroundTheLoop) {
    struct Case {
        int reporter_init;
        std::vector<std::string> at_start;
    };
    // A reporter that fails to initialise (5) costs only mx_start_report: the other start hooks
    // still run, and kxm_init still succeeds.
    const Case cases[] = {
        {0, {"lc_start", "mx_reporter_init", "mx_start_report", "rc_query_server_addr"}},
        {5, {"lc_start", "mx_reporter_init", "rc_query_server_addr"}},
    };
    std::vector<std::string> calls;
    g_hook_calls = &calls;
    MX_CONTROL_HOOKS hooks{};
    // The comma expression records the call first and then yields 0 as the hook's result.
    hooks.lc_start = [] { return g_hook_calls->push_back("lc_start"), 0; };
    hooks.mx_reporter_init = [] { return g_hook_calls->push_back("mx_reporter_init"), g_reporter_init_result; };
    hooks.mx_start_report = [] { return g_hook_calls->push_back("mx_start_report"), 0; };
    hooks.rc_query_server_addr = [] { return g_hook_calls->push_back("rc_query_server_addr"), 0; };
    hooks.mx_reporter_uninit = [] { return g_hook_calls->push_back("mx_reporter_uninit"), 0; };
    // Set before kxm_init, since the start hooks are expected to have run by the time it returns.
    mx_set_control_hooks(&hooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reporter_init);
        calls.clear();
        g_reporter_init_result = c.reporter_init;
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
        EXPECT_EQ(calls, c.at_start);
        calls.clear();
        kxm_uninit();
        // The reporter's uninit hook runs at the stop even after its init hook returned 5.
        EXPECT_EQ(calls, std::vector<std::string>{"mx_reporter_uninit"});
    }
    // Both the table and the list are locals, so the pointers to them are dropped before the test
    // ends.
    mx_set_control_hooks(nullptr);
    g_hook_calls = nullptr;
}

int g_inits = 0;
int g_uninits = 0;
int count_init(void*) { return ++g_inits, 0; }
int count_uninit(void*) { return ++g_uninits, 0; }

TEST_F(ManagerTest, ManagerThreadStartsAgainOnlyOnceFinished) {
    // This test bypasses kxm_init, so it has to bring the platform layer up, and down again,
    // itself.
    kx_os_init("../cfg/log.conf");
    g_inits = 0;
    g_uninits = 0;
    ASSERT_EQ(mx_thread_start(count_init, nullptr, count_uninit, nullptr), SUCCESS);
    // Refused without waiting for the first thread's init. The totals of 2 at the end show that
    // this attempt ran neither callback.
    EXPECT_EQ(mx_thread_start(count_init, nullptr, count_uninit, nullptr), kAlreadyInit);
    EXPECT_EQ(mx_thread_wait_init(), SUCCESS);
    EXPECT_EQ(mx_thread_stop(), SUCCESS);
    EXPECT_EQ(mx_thread_start(count_init, nullptr, count_uninit, nullptr), SUCCESS);
    EXPECT_EQ(mx_thread_wait_init(), SUCCESS);
    EXPECT_EQ(mx_thread_stop(), SUCCESS);
    EXPECT_EQ(g_inits, 2);
    // Read without further waiting, so mx_thread_stop must not return before the uninit callback
    // has run.
    EXPECT_EQ(g_uninits, 2);
    kx_os_uninit();
}

TEST_F(ManagerTest, EngineVersionRule) {
    struct Case {
        const char* version;
        int ok;
    };
    // The lowest accepted version is 1.3.3.0. A shorter text passes only if a part follows the one
    // that decides: "2.0" wins on its first part and "1.4.0" on its second, while "2", "1.4" and
    // "1.3.3" end too soon.
    const Case cases[] = {
        {"1.12.2.0", 1}, {"1.3.3.0", 1}, {"2.0", 1},      {"1.4.0", 1},     {"1.3.2.0", 0},
        {"1.3.2.9", 0},  {"1.3.3", 0},   {"1.3", 0},      {"1.4", 0},       {"0.9.9.9", 0},
        {"2", 0},        {"", 0},        {"x.y.z.w", 0},  {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "null");
        engine_.set_version(c.version);
        EXPECT_EQ(mx_is_kx_version_ok(), c.ok);
    }
}

TEST_F(ManagerTest, VersionText) {
    char buffer[64];
    struct Case {
        u32 size;
        const char* expected;
    };
    // The full text has 5 + 4 + 8 = 17 characters and needs 18 bytes with its terminator. At 17
    // the engine part is dropped whole; below 6 the manager's own version is cut, so 3 bytes hold
    // "1.". The result is SUCCESS throughout.
    const Case cases[] = {{64, "1.5.1 -- 1.12.2.0"}, {18, "1.5.1 -- 1.12.2.0"}, {17, "1.5.1"}, {6, "1.5.1"}, {3, "1."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(mx_get_version(buffer, c.size), SUCCESS);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(ManagerApi, VerboseStream) {
    EXPECT_EQ(kxm_set_verbose(0), SUCCESS);
    // The stream belongs to the whole process and stays once set, so this holds only if nothing
    // earlier in the process switched it on.
    EXPECT_EQ(mx_verbose_stream(), nullptr);
    kxm_set_verbose(1);
    EXPECT_EQ(mx_verbose_stream(), stdout);
    kxm_set_verbose_file(stderr);
    kxm_set_verbose(1);
    kxm_set_verbose(0);
    kxm_set_verbose_file(nullptr);
    // Neither verbose 0 nor a null file takes the installed stream away again.
    EXPECT_EQ(mx_verbose_stream(), stderr);
}

TEST(ManagerApi, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int help;
        int verbose;
    };
    // Only the first argument after the program name counts, matched whole and by case: "-v
    // --help" gives verbose alone, "x -v" gives nothing, and "-vv" and "-V" are unknown.
    const Case cases[] = {
        {{"kxm"}, 0, 0},           {{"kxm", "-h"}, 1, 0},          {{"kxm", "--help"}, 1, 0},
        {{"kxm", "-v"}, 0, 1},     {{"kxm", "--verbose"}, 0, 1},   {{"kxm", "-v", "--help"}, 0, 1},
        {{"kxm", "--help", "-v"}, 1, 0}, {{"kxm", "-vv"}, 0, 0},   {{"kxm", "-V"}, 0, 0},
        {{"kxm", "x", "-v"}, 0, 0}, {{"kxm", "-help"}, 0, 0},      {{"kxm", ""}, 0, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        std::vector<char*> argv;
        for (const std::string& arg : c.args) {
            joined += arg + " ";
            // The pointers refer to the strings inside the case table, which outlives the parse.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        SCOPED_TRACE(joined);
        const MX_COMMAND_LINE line = mx_parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.verbose, c.verbose);
    }
}

// The real engine under a manager that cannot start: the engine and the platform layer it runs on
// stay up until kxm_uninit stops them in order.
class RealEngineManagerTest : public ::testing::Test {
protected:
    KxmHome home_;
    ManagerDriver driver_;
};

TEST_F(RealEngineManagerTest, EngineOutlivesAManagerThatFailedToStart) {
    struct Case {
        const char* what;
        bool break_settings;
        bool occupy_thread;
    };
    const Case cases[] = {
        {"manager start-up fails", true, false},
        {"manager thread cannot start", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.break_settings) break_settings(home_);
        if (c.occupy_thread) {
            kx_os_init("../cfg/log.conf");
            // Takes the one manager thread in advance, so that the start inside kxm_init is
            // refused.
            ASSERT_EQ(mx_thread_start(count_init, nullptr, count_uninit, nullptr), SUCCESS);
        }
        EXPECT_NE(kxm_init(nullptr), SUCCESS);
        EXPECT_EQ(kx_check_running(), 1);
        EXPECT_EQ(kx_os_is_initialized(), 1);
        if (c.occupy_thread) mx_thread_stop();
        EXPECT_EQ(kxm_uninit(), SUCCESS);
        EXPECT_EQ(kx_check_running(), 0);
        // Clears the broken settings, so that the second row can fail only because of the occupied
        // thread.
        std::filesystem::remove_all(home_.cfg("kxm.cfg"));
    }
}

}  // namespace
}  // namespace kxm_test
