// The manager settings file: how lines load, what reads and writes do to the file, the lines that
// outside text must not be able to add, and what happens to a file that cannot be read.

#include "manager/core/mx_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Each test writes a kxm.cfg into its own home folder, loads it with mx_settings_initialize, works
// on the loaded list through the item calls and then compares the file's text. The list belongs to
// the process and not to the fixture, so it is dropped after each test before the next one loads
// its own. Sets, and reads of missing keys, go through to the file at once, which is why many
// checks read the file right after a call.
class SettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kx_os_init("log.conf"); }
    void TearDown() override { mx_settings_uninitialize(); }

    std::string path() const { return home_.cfg("kxm.cfg"); }
    std::string file() const { return read_file_text(path()); }
    // The ASSERT macros need a function that returns nothing; loaded_as returns a string and so
    // uses EXPECT.
    void start_with(const std::string& content) {
        ASSERT_TRUE(write_file(path(), content));
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    }
    // The settings the file loads as, in order: what a save right after the load writes back.
    std::string loaded_as(const std::string& content) {
        // Dropping the list first keeps the settings of the previous case out of this one.
        mx_settings_uninitialize();
        EXPECT_TRUE(write_file(path(), content));
        EXPECT_EQ(mx_settings_initialize(), SUCCESS);
        const int saved = mx_settings_config_save();
        // A list without settings answers SETTINGS_ERR_EMPTY instead of being written, so that
        // outcome is reported as an empty text and not by reading the file.
        EXPECT_TRUE(saved == SUCCESS || saved == SETTINGS_ERR_EMPTY);
        return saved == SUCCESS ? file() : "";
    }
    std::string get(const char* key) {
        char value[MX_SETTINGS_TEXT_SIZE] = {};
        EXPECT_EQ(mx_settings_get_str_item(key, value), SUCCESS);
        return value;
    }
    mode_t mode() const {
        // Zeroed first, so a failed stat gives mode 0, which no check here expects.
        struct stat st {};
        stat(path().c_str(), &st);
        return st.st_mode & 0777;
    }

    KxmHome home_;
};

TEST_F(SettingsTest, LinesLoadAsKeysAndValues) {
    // 600 characters fit the line limit but not the value limit, so the value is cut while its
    // line still loads.
    const std::string long_value(600, 'v');
    struct Case {
        std::string content;
        std::string loaded;
        const char* why;
    };
    // In the NUL case the explicit length 12 keeps the bytes after the NUL and also drops the
    // final line feed, so c=3 is read as an unterminated last line. In "k=v=w" the key is k and
    // the value v=w; "=x" has an empty key and is still kept.
    const std::vector<Case> cases = {
        {"a = b\n", "a=b\n", "blanks around key and value go"},
        {"a=1\r\nb=2\r\n", "a=1\nb=2\n", "CR LF line ends"},
        {"a=1\nb=2", "a=1\nb=2\n", "a last line without a line feed is read"},
        {"a=1\na=2\n", "a=1\na=2\n", "a key twice is kept twice"},
        {"junk\n=x\nk=v=w\n", "=x\nk=v=w\n", "no '=': skipped; the first '=' splits"},
        {"a=1\n" + std::string(2000, 'x') + "=2\nb=3\n", "a=1\nb=3\n", "an over-long line is skipped"},
        {"k=" + long_value + "\n", "k=" + std::string(255, 'v') + "\n", "a long value is cut to 255"},
        {std::string("a=1\nb\0=2\nc=3\n", 12), "a=1\nc=3\n", "a line with a NUL byte is skipped"},
        {"\n\n", "", "no settings at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(loaded_as(c.content), c.loaded);
    }
    // The first of two equal keys answers.
    loaded_as("a=1\na=2\n");
    EXPECT_EQ(get("a"), "1");
}

TEST_F(SettingsTest, LineAtTheReaderLimitLoadsAndOneLongerDoesNot) {
    const std::string at_limit = "k=" + std::string(1029, 'v');  // 1031 characters
    EXPECT_EQ(loaded_as(at_limit + "\n" + "k" + at_limit + "\nz=1\n"), "k=" + std::string(255, 'v') + "\nz=1\n");
}

TEST_F(SettingsTest, MissingFileIsCreatedEmptyAndPrivate) {
    ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(path()));
    // The manager creates the file itself here, so the mode is its own choice and not left over
    // from a file the test wrote.
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(SettingsTest, ReadingAMissingKeyStoresItsDefault) {
    start_with("a=1\n");
    // The variable carries the default in and the stored value out.
    int max_tasks = 3;
    EXPECT_EQ(mx_settings_get_int_item("system.max_running_tasks", &max_tasks), SUCCESS);
    EXPECT_EQ(max_tasks, 3);
    EXPECT_EQ(file(), "a=1\nsystem.max_running_tasks=3\n");
    // 2 to the power of 40 needs more than 32 bits, so a cut on the way to the file would show.
    u64 big = 1ull << 40;
    EXPECT_EQ(mx_settings_get_u64_item("x.big", &big), SUCCESS);
    // A bool default is reduced to 0 or 1 before it is stored: 7 comes back as 1 and is saved as
    // 1.
    int flag = 7;
    EXPECT_EQ(mx_settings_get_bool_item("x.flag", &flag), SUCCESS);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(file(), "a=1\nsystem.max_running_tasks=3\nx.big=1099511627776\nx.flag=1\n");
}

TEST_F(SettingsTest, NumbersAreReadByKind) {
    start_with("n=12abc\nb2=2\nb0=0\nu=42\n");
    int n = 0;
    EXPECT_EQ(mx_settings_get_int_item("n", &n), SUCCESS);
    EXPECT_EQ(n, 12);
    u64 u = 5;
    // The int read takes the leading 12 of "12abc"; the u64 read refuses the whole text and leaves
    // the caller's 5 alone.
    EXPECT_EQ(mx_settings_get_u64_item("n", &u), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(u, 5u);
    EXPECT_EQ(mx_settings_get_u64_item("u", &u), SUCCESS);
    EXPECT_EQ(u, 42u);
    int flag = 0;
    EXPECT_EQ(mx_settings_get_bool_item("b2", &flag), SUCCESS);
    EXPECT_EQ(flag, 1);
    // Set to 1 first, so that the 0 below must come from the call.
    flag = 1;
    EXPECT_EQ(mx_settings_get_bool_item("b0", &flag), SUCCESS);
    EXPECT_EQ(flag, 0);
}

TEST_F(SettingsTest, SetReplacesInPlaceOrAppendsAndSaves) {
    start_with("a=1\na=2\nb=3\n");
    // Only the first of the two equal keys changes, the one that answers reads; a=2 stays behind
    // it.
    EXPECT_EQ(mx_settings_set_str_item("a", "9  "), SUCCESS);
    EXPECT_EQ(mx_settings_set_int_item("c", -1), SUCCESS);
    EXPECT_EQ(mx_settings_set_bool_item("d", 5), SUCCESS);
    // The largest 64-bit value would be saved as -1 if it were formatted as signed.
    EXPECT_EQ(mx_settings_set_u64_item("e", 18446744073709551615ull), SUCCESS);
    EXPECT_EQ(get("a"), "9  ");  // kept as given until the next load
    EXPECT_EQ(file(), "a=9  \na=2\nb=3\nc=-1\nd=1\ne=18446744073709551615\n");
    // This key is new and is appended, and the blanks around key and value go at once, unlike
    // those of the replaced value above.
    EXPECT_EQ(mx_settings_set_str_item(" f ", " g "), SUCCESS);
    EXPECT_EQ(get("f"), "g");
    // A set cuts to the same 255 characters as a load does.
    EXPECT_EQ(mx_settings_set_str_item("long", std::string(300, 'x').c_str()), SUCCESS);
    EXPECT_EQ(get("long"), std::string(255, 'x'));

    ASSERT_EQ(mx_settings_uninitialize(), SUCCESS);
    ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    // The file holds "a=9  " and loading strips the blanks, so the value differs from the one read
    // before the restart.
    EXPECT_EQ(get("a"), "9");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(SettingsTest, TextThatWouldAddLinesIsRefused) {
    start_with("rc.default_host=127.0.0.1\n");
    struct Case {
        const char* key;
        const char* value;
    };
    // If the second key were accepted, the save would write the lines "a" and "rc.default_host=1",
    // and the next load would read the second as a setting. The key "a=b" with the value 1 would
    // load as key a with value b=1, because the first '=' splits.
    const Case cases[] = {
        {"a=b", "1"},
        {"a\nrc.default_host", "1"},
        {"a\r", "1"},
        {"jumpkey", "x\nrc.default_host=10.0.0.1"},
        {"jumpkey", "x\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.value);
        EXPECT_EQ(mx_settings_set_str_item(c.key, c.value), ERR_INVALID_ARGUMENT);
        // A read is tried as well, because reading a missing key stores the buffer's text as its
        // default and would be a second way into the file.
        char buffer[MX_SETTINGS_TEXT_SIZE] = {};
        snprintf(buffer, sizeof(buffer), "%s", c.value);
        EXPECT_EQ(mx_settings_get_str_item(c.key, buffer), ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(file(), "rc.default_host=127.0.0.1\n");
}

TEST_F(SettingsTest, ArgumentAndListErrors) {
    EXPECT_EQ(mx_settings_config_save(), SUCCESS);  // nothing is written before the first initialise
    EXPECT_FALSE(std::filesystem::exists(path()));
    start_with("");
    char buffer[MX_SETTINGS_TEXT_SIZE] = {};
    int number = 0;
    // These refused calls come before anything is stored, so the SETTINGS_ERR_EMPTY answers below
    // also show that none of them added an item.
    EXPECT_EQ(mx_settings_get_str_item(nullptr, buffer), SETTINGS_ERR_NULL_NAME);
    EXPECT_EQ(mx_settings_get_str_item("a", nullptr), SETTINGS_ERR_NULL_VALUE);
    EXPECT_EQ(mx_settings_get_int_item("a", nullptr), SETTINGS_ERR_NULL_VALUE);
    EXPECT_EQ(mx_settings_set_str_item(nullptr, "1"), SETTINGS_ERR_NULL_NAME);
    EXPECT_EQ(mx_settings_set_str_item("a", nullptr), SETTINGS_ERR_NULL_VALUE);
    EXPECT_EQ(mx_settings_config_save(), SETTINGS_ERR_EMPTY);
    EXPECT_EQ(mx_settings_del_item("a"), SETTINGS_ERR_EMPTY);
    // Stores a=0 as the default. The list is then no longer empty, so deleting "b" can get as far
    // as MX_SETTINGS_ERR_NOT_FOUND.
    EXPECT_EQ(mx_settings_get_int_item("a", &number), SUCCESS);
    EXPECT_EQ(mx_settings_del_item(nullptr), SETTINGS_ERR_NULL_NAME);
    EXPECT_EQ(mx_settings_del_item("b"), MX_SETTINGS_ERR_NOT_FOUND);
    EXPECT_EQ(mx_settings_del_item("a"), SUCCESS);
    EXPECT_EQ(file(), "a=0\n");  // a deletion is not saved by itself
}

TEST_F(SettingsTest, ReadableFileOfOthersBecomesPrivateAtLoad) {
    ASSERT_TRUE(write_file(path(), "jumpkey=secret\n"));
    chmod(path().c_str(), 0644);
    ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    EXPECT_EQ(mode(), 0600u);
    // Tightening the mode leaves the content as it was.
    EXPECT_EQ(get("jumpkey"), "secret");
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsideBeforeAnythingIsSaved) {
    // A folder in place of the file: it opens, but reading it fails.
    std::filesystem::create_directory(path());
    // The file inside shows that the folder is moved as a whole and not replaced by an empty one.
    ASSERT_TRUE(write_file(path() + "/inside", "the user's data"));
    ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(home_.cfg("kxm.cfg.bad")));
    EXPECT_EQ(read_file_text(home_.cfg("kxm.cfg.bad/inside")), "the user's data");
    int tasks = 3;
    EXPECT_EQ(mx_settings_get_int_item("system.max_running_tasks", &tasks), SUCCESS);
    // The new file can take the old path because the folder has left it, and the list starts with
    // nothing in it.
    EXPECT_EQ(file(), "system.max_running_tasks=3\n");
}

TEST_F(SettingsTest, FileThatCanNeitherBeReadNorSetAsideStopsTheStart) {
    std::filesystem::create_directory(path());
    std::filesystem::create_directory(home_.cfg("kxm.cfg.bad"));
    // A rename can replace an empty folder but not one with something in it, so this file is what
    // blocks the move.
    ASSERT_TRUE(write_file(home_.cfg("kxm.cfg.bad/earlier"), "x"));
    EXPECT_NE(mx_settings_initialize(), SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(path()));
    // The settings stay down: nothing can be stored over the file.
    EXPECT_EQ(mx_settings_set_str_item("a", "1"), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(mx_settings_config_save(), SUCCESS);
}

// A folder that takes no file (a read-only file system): a set keeps its value for the run and
// says that nothing was saved, and so does a save; the file stays as it was.
TEST_F(SettingsTest, SaveThatCannotWriteSaysSoAndKeepsTheValue) {
    const std::string dir = std::filesystem::path(path()).parent_path().string();
    // The closure collects its findings in a text, and the parent judges that text; an empty one
    // means that every check held.
    const std::string said = in_child([&] {
        const std::string setup = read_only_mount(dir, "kxm.cfg", "a=1\n");
        if (!setup.empty()) return setup;
        std::string complaints;
        if (mx_settings_initialize() != SUCCESS) return std::string("the load failed");
        int ret = mx_settings_set_str_item("b", "2");
        if (ret != SETTINGS_ERR_READ_ONLY) complaints += "the set answered " + std::to_string(ret) + "; ";
        char value[MX_SETTINGS_TEXT_SIZE] = {};
        // The set has put the value into the list although the save failed, so reads go on
        // answering 2.
        if (mx_settings_get_str_item("b", value) != SUCCESS || std::string(value) != "2")
            complaints += "the value is not kept; ";
        ret = mx_settings_config_save();
        if (ret != SETTINGS_ERR_READ_ONLY) complaints += "the save answered " + std::to_string(ret) + "; ";
        if (mx_settings_uninitialize() != SUCCESS) complaints += "the stop failed; ";
        if (read_file_text(path()) != "a=1\n") complaints += "the file changed: " + read_file_text(path());
        return complaints;
    });
    // Only a text that starts with "skip:" is let through; any other setup message reaches the
    // comparison below and fails the test.
    if (said.rfind("skip:", 0) == 0) {
        std::cout << "[ SKIPPED  ] " << said << "\n";
        return;
    }
    EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace kxm_test
