// The kxm program as users start it: the command line, the start-up lines and files, the runtime
// folder it accepts, and the exit status when the manager cannot start.
// test-labels: integration

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Each test prepares a temporary folder, starts kxm there as a child process and judges it from
// outside by its output, log, file modes and exit status. The start line below is the sign that
// start-up came through: tests that expect a running kxm wait for it, and tests that expect a
// refusal wait for the exit and check that the line is absent. Settings and runtime folders must
// be prepared before start(), since the program looks at them while it starts.
const char kStartLine[] = "=================kxm_init success======================";

// <root>/bin as the working folder, <root>/cfg as "../cfg/", <root>/runtime as the runtime folder.
class ProgramTest : public ::testing::Test {
protected:
    // Just bin is made, as the child needs it for its working folder. The cfg and runtime folders
    // are left out so that a test can see kxm make them.
    void SetUp() override { std::filesystem::create_directories(bin()); }

    std::string bin() const { return dir_.file("bin"); }
    std::string cfg(const std::string& name) const { return dir_.file("cfg/" + name); }
    // Without a name the path ends in a slash, and the system then resolves a symbolic link at
    // that place. Tests that care about the entry itself use dir_.file("runtime") instead.
    std::string runtime(const std::string& name = "") const { return dir_.file("runtime/" + name); }
    std::string running_log() const { return read_file_text(runtime("running.log")); }
    // The returned pointer is borrowed and lasts until the next start(), which replaces process_.
    // The new child is built before the old one is dropped, so loops end or await a child before
    // they start another.
    KxmProcess* start(const std::vector<std::string>& args) {
        process_ = std::make_unique<KxmProcess>(kxm_program(), args, bin(), runtime(), dir_.path());
        return process_.get();
    }
    static mode_t mode_of(const std::string& path) {
        // Zeroed first, so a path that lstat cannot read yields mode 0 and fails the comparison
        // with 0600 or 0755.
        struct stat st {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    // Declared before process_, so the process object is destroyed first and the folder it works
    // in goes last.
    TempDir dir_;
    std::unique_ptr<KxmProcess> process_;
};

TEST_F(ProgramTest, HelpPrintsTheUsageLineAndLeaves) {
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        KxmProcess* kxm = start({kxm_program(), option});
        EXPECT_EQ(kxm->wait_exit(), 0);
        EXPECT_NE(kxm->output().find("usage: kxm"), std::string::npos);
        EXPECT_NE(kxm->output().find("--verbose"), std::string::npos);
        EXPECT_EQ(kxm->output().find(kStartLine), std::string::npos);
        EXPECT_EQ(running_log().find("mx_thread begin"), std::string::npos);
    }
}

TEST_F(ProgramTest, StartsWithAnyOtherCommandLine) {
    // The third line shows that --help behind -v does not print the usage and leave: kxm starts as
    // usual.
    const std::vector<std::vector<std::string>> lines = {
        {kxm_program(), "-v"}, {kxm_program(), "-vv"}, {kxm_program(), "-v", "--help"}, {kxm_program()}};
    for (const std::vector<std::string>& line : lines) {
        SCOPED_TRACE(line.back());
        KxmProcess* kxm = start(line);
        ASSERT_TRUE(kxm->wait_for_output(kStartLine)) << kxm->errors();
        const std::string log = running_log();
        const size_t main_begin = log.find("main begin");
        EXPECT_NE(main_begin, std::string::npos);
        // Searching from main_begin proves the order of the two lines, not just their presence.
        // Were the first missing, the search would start at npos and fail too.
        EXPECT_NE(log.find("mx_thread begin", main_begin), std::string::npos);
        EXPECT_EQ(mode_of(cfg("kxm.cfg")), 0600u);
        EXPECT_EQ(mode_of(runtime()), 0755u);
        kxm->kill_with(SIGKILL);
    }
}

TEST_F(ProgramTest, PreparedSettingsFileIsKeptAndMadePrivate) {
    std::filesystem::create_directories(dir_.file("cfg"));
    ASSERT_TRUE(write_file(cfg("kxm.cfg"), loopback_port_settings_text()));
    // Widened explicitly, whatever the umask, so the 0600 found at the end can only come from the
    // start-up.
    chmod(cfg("kxm.cfg").c_str(), 0644);
    KxmProcess* kxm = start({kxm_program(), "-v"});
    ASSERT_TRUE(kxm->wait_for_output(kStartLine)) << kxm->errors();
    // Start-up adds the keys it reads after the prepared ones.
    const std::string settings = read_file_text(cfg("kxm.cfg"));
    // rfind with position 0 tries the very beginning alone, which makes this a test for a prefix:
    // added keys may follow, but the prepared text must stand unchanged in front.
    EXPECT_EQ(settings.rfind(loopback_port_settings_text(), 0), 0u) << settings;
    EXPECT_EQ(mode_of(cfg("kxm.cfg")), 0600u);
}

TEST_F(ProgramTest, RuntimeFolderMustBeAFolderOfThisUser) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& runtime, const std::string& elsewhere);
        bool starts;
        // Read only for cases that start; the 0 of the refused ones has no meaning.
        mode_t mode;
    };
    const Case cases[] = {
        {"missing: made", [](const std::string&, const std::string&) {}, true, 0755},
        {"too open: set to 0755",
         [](const std::string& r, const std::string&) {
             mkdir(r.c_str(), 0777);
             // The umask cuts down the mode given to mkdir, so chmod is needed to get a folder
             // that is really 0777.
             chmod(r.c_str(), 0777);
         },
         true, 0755},
        {"a symbolic link to a folder",
         [](const std::string& r, const std::string& elsewhere) {
             // The link leads to an existing folder of this user, so the link itself is the one
             // thing left to refuse.
             std::filesystem::create_directories(elsewhere);
             symlink(elsewhere.c_str(), r.c_str());
         },
         false, 0},
        {"a file", [](const std::string& r, const std::string&) { write_file(r, "x"); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_.file("runtime"));
        c.prepare(dir_.file("runtime"), dir_.file("elsewhere"));
        KxmProcess* kxm = start({kxm_program()});
        if (c.starts) {
            EXPECT_TRUE(kxm->wait_for_output(kStartLine)) << kxm->errors();
            EXPECT_EQ(mode_of(dir_.file("runtime")), c.mode);
            kxm->kill_with(SIGKILL);
        } else {
            EXPECT_EQ(kxm->wait_exit(), 1);
            EXPECT_EQ(kxm->output().find(kStartLine), std::string::npos);
        }
    }
}

TEST_F(ProgramTest, RuntimeFolderOfAnotherUserIsRefused) {
    std::filesystem::create_directories(runtime());
    // Giving a folder away takes privilege, so an ordinary user's run skips here instead of
    // failing.
    if (chown(runtime().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to another user here";
    KxmProcess* kxm = start({kxm_program()});
    EXPECT_EQ(kxm->wait_exit(), 1);
    EXPECT_EQ(kxm->output().find(kStartLine), std::string::npos);
}

TEST_F(ProgramTest, FailingManagerStartUpEndsTheProcessWithAnError) {
    // kxm.cfg a folder that cannot be set aside either: the manager's settings cannot start.
    std::filesystem::create_directories(cfg("kxm.cfg"));
    std::filesystem::create_directories(cfg("kxm.cfg.bad"));
    // A rename can replace an empty folder but not one with an entry, so this file keeps
    // kxm.cfg.bad in the way.
    ASSERT_TRUE(write_file(cfg("kxm.cfg.bad/earlier"), "x"));
    KxmProcess* kxm = start({kxm_program(), "-v"});
    const int status = kxm->wait_exit();
    EXPECT_NE(status, 0);
    // Minus one stands for a child that has not ended, which the check for non-zero alone would
    // let pass.
    EXPECT_NE(status, -1) << "still running";
    EXPECT_NE(kxm->errors().find("DO KXM INIT ERR:"), std::string::npos);
    EXPECT_EQ(kxm->output().find(kStartLine), std::string::npos);
}

}  // namespace
}  // namespace kxm_test
