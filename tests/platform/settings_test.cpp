// test-labels: unit concurrency
#include "platform/settings.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

using kxm_test::in_child;
using kxm_test::read_only_mount;
using kxm_test::ScopedEmbedder;
using kxm_test::read_file_text;
using kxm_test::TempDir;
using kxm_test::write_file;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Loads `text` through settings_config_load into a list of its own and frees it again.
Items load_text(const std::string& path, const std::string& text) {
    write_file(path, text);
    LIST store;
    EXPECT_EQ(settings_config_load(path.c_str(), &store), SUCCESS);
    Items items;
    void* element = nullptr;
    // Each popped element is a pool record that now belongs to this function: its texts are copied
    // into `items` before it goes back to the pool. The loop ends on an error code or on a null
    // element.
    while (list_pop(&store, &element) == SUCCESS && element != nullptr) {
        auto* item = static_cast<SETTINGS_ITEM*>(element);
        items.emplace_back(item->name, item->value);
        mpool_free_slip(nullptr, item);
    }
    return items;
}

// Every test runs on its own settings file in a scratch folder, with the store loaded from it.
class Settings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }

    // Only chooses the folder and does not load anything. Tests call start() or
    // settings_initialize() themselves, so that they can first prepare a missing, broken or
    // protected file.
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        path_ = dir_.file("download.cfg");
    }
    // The results are not checked because some tests end without a store.
    void TearDown() override {
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }
    // The file must be written first, since its contents enter the store during
    // settings_initialize.
    void start(const std::string& text) {
        write_file(path_, text);
        ASSERT_EQ(settings_initialize(), SUCCESS);
    }
    // The buffer carries the default in and the value out. Asking for an absent name adds it to
    // the store with the fallback, so this helper can change what a later save writes.
    std::string get(const char* name, const char* fallback = "") {
        char buf[SETTINGS_TEXT_SIZE] = {};
        strncpy(buf, fallback, sizeof(buf) - 1);
        EXPECT_EQ(settings_get_str_item(name, buf, sizeof(buf)), SUCCESS) << name;
        return buf;
    }

    // Under /tmp: the tests that run as an unprivileged user must reach it, which a checkout in a
    // private folder (mktemp -d) would not allow.
    TempDir dir_{"/tmp"};
    std::string path_;
};

}  // namespace

TEST_F(Settings, LoadTable) {
    start("");
    // This line has 605 characters and must be skipped, while name255, '=' and value260 make 516,
    // which must still be read with the value cut to 255.
    const std::string long_line = "long=" + std::string(600, 'x');
    const std::string name255(255, 'n');
    const std::string value260(260, 'v');
    struct Case {
        std::string text;
        Items items;
        const char* why;
    } cases[] = {
        {"a.x = 5\nb.y=hello world\njunk\n", {{"a.x", "5"}, {"b.y", "hello world"}}, "spaces trimmed, junk skipped"},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, "CR-LF line ends"},
        {"a=1\nb=2", {{"a", "1"}}, "a last line without line feed is not read"},
        {"a=1\na=2\n", {{"a", "1"}, {"a", "2"}}, "duplicates are both kept"},
        {"a=1\n" + long_line + "\nb=2\n", {{"a", "1"}, {"b", "2"}}, "an over-long line is skipped"},
        {"a=1\n" + std::string(5000, 'y') + "=z\nb=2\n", {{"a", "1"}, {"b", "2"}}, "a line over many reads"},
        {std::string(5000, 'y') + "\nb=2", {}, "skipped line, then no final line feed"},
        {name255 + "=" + value260 + "\n", {{name255, std::string(255, 'v')}}, "a 516-character line is read"},
        {"a=b=c\n", {{"a", "b=c"}}, "the first '=' splits"},
        {"a=\n=b\n", {{"a", ""}, {"", "b"}}, "empty value and empty name"},
        {"\t name \t=\t value \r\n", {{"name", "value"}}, "tabs and spaces trimmed"},
        {std::string(300, 'k') + "=1\n", {{std::string(255, 'k'), "1"}}, "a name cut to 255"},
        {"\n\n\r\n", {}, "empty lines"},
    };
    // Each case overwrites the same file and loads it into a list of its own, so the items of one
    // case cannot show up in the next.
    for (const Case& c : cases) EXPECT_EQ(load_text(dir_.file("case.cfg"), c.text), c.items) << c.why;
    LIST store;
    EXPECT_EQ(settings_config_load("", &store), SETTINGS_ERR_NO_FILE);
}

TEST_F(Settings, MissingFileIsCreatedAndGetsAddTheirDefaults) {
    // SetUp leaves the folder without a settings file, so this call has to create it.
    ASSERT_EQ(settings_initialize(), SUCCESS);
    EXPECT_EQ(read_file_text(path_), "");  // created empty
    int v = 7;
    ASSERT_EQ(settings_get_int_item("range.min_range_node_num", &v), SUCCESS);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(get("range.min_range_node_num"), "7");  // now in memory
    EXPECT_EQ(read_file_text(path_), "");                 // but not saved yet
    // Any non-zero flag is stored as 1, so the default 5 comes back as 1.
    int flag = 5;
    ASSERT_EQ(settings_get_bool_item("system.flag", &flag), SUCCESS);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(settings_set_str_item("system.new", "x"), SUCCESS);  // a new name saves everything
    EXPECT_EQ(read_file_text(path_), "range.min_range_node_num=7\nsystem.flag=1\nsystem.new=x\n");
}

// Setting an existing name changes only the memory; setting a new one saves the whole store. The
// change to b.y therefore reaches the file only when c.z is added, and the -12 of a.x only when
// d.flag is.
TEST_F(Settings, ExistingNamesChangeInMemoryOnly) {
    start("a.x=5\nb.y=hello world\n");
    EXPECT_EQ(get("b.y"), "hello world");
    ASSERT_EQ(settings_set_str_item("b.y", "changed  "), SUCCESS);
    EXPECT_EQ(get("b.y"), "changed  ");  // not trimmed on an existing name
    EXPECT_EQ(read_file_text(path_), "a.x=5\nb.y=hello world\n");
    ASSERT_EQ(settings_set_str_item("c.z", "  new  "), SUCCESS);
    EXPECT_EQ(get("c.z"), "new");  // trimmed on a new name
    EXPECT_EQ(read_file_text(path_), "a.x=5\nb.y=changed  \nc.z=new\n");
    ASSERT_EQ(settings_set_int_item("a.x", -12), SUCCESS);
    ASSERT_EQ(settings_set_bool_item("d.flag", 9), SUCCESS);
    EXPECT_EQ(read_file_text(path_), "a.x=-12\nb.y=changed  \nc.z=new\nd.flag=1\n");
}

TEST_F(Settings, DuplicatesFindTheFirstAndNumbersParseLikeStrtol) {
    // Loading trims "lead" to "42x", and parsing stops at the x, giving 42. "abc" has no leading
    // digits and gives 0. As a flag, any non-zero number counts as 1, including -3.
    start("a=1\na=2\ntext=abc\nlead= 42x\nneg=-3\n");
    EXPECT_EQ(get("a"), "1");
    struct Case {
        const char* name;
        int number;
        int flag;
    } cases[] = {{"text", 0, 0}, {"lead", 42, 1}, {"neg", -3, 1}, {"a", 1, 1}};
    for (const Case& c : cases) {
        // No case expects 99, so a get that left the variable alone would show up.
        int number = 99;
        int flag = 1;
        ASSERT_EQ(settings_get_int_item(c.name, &number), SUCCESS);
        ASSERT_EQ(settings_get_bool_item(c.name, &flag), SUCCESS);
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
    }
}

TEST_F(Settings, FindReadsWithoutAddingAnAbsentName) {
    start("a.x=value of x\n");
    char buf[8] = "keep";
    EXPECT_EQ(settings_find_str_item("a.x", buf, sizeof(buf)), SUCCESS);
    // Eight bytes hold seven characters and the terminator, so "value of x" ends after "value o".
    EXPECT_STREQ(buf, "value o");  // cut to the buffer, terminated
    strcpy(buf, "keep");
    // Unlike settings_get_str_item, a miss here leaves the buffer alone and adds nothing to the
    // store.
    EXPECT_EQ(settings_find_str_item("a.absent", buf, sizeof(buf)), ERR_FIND_NOT_FOUND);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(settings_find_str_item(nullptr, buf, sizeof(buf)), SETTINGS_ERR_NULL_NAME);
    EXPECT_EQ(settings_find_str_item("a.x", buf, 0), SETTINGS_ERR_NULL_VALUE);
    ASSERT_EQ(settings_set_str_item("b.new", "1"), SUCCESS);  // saves the whole store
    // Had the failed lookup added a.absent, this save would have written it as a third line.
    EXPECT_EQ(read_file_text(path_), "a.x=value of x\nb.new=1\n");
}

TEST_F(Settings, LongValuesAreCutTo255AndToTheCallersBuffer) {
    start("");
    const std::string value(300, 'v');
    ASSERT_EQ(settings_set_str_item("long.value", value.c_str()), SUCCESS);
    // The cut happens before the value is stored, so memory and file agree on 255 characters.
    EXPECT_EQ(get("long.value"), std::string(255, 'v'));
    EXPECT_EQ(read_file_text(path_), "long.value=" + std::string(255, 'v') + "\n");

    ASSERT_EQ(settings_set_str_item("host", "hub.example.invalid"), SUCCESS);
    char small[8] = "default";
    ASSERT_EQ(settings_get_str_item("host", small, sizeof(small)), SUCCESS);
    EXPECT_STREQ(small, "hub.exa");  // cut to the buffer, terminated
}

TEST_F(Settings, RefusesTextThatWouldChangeTheFileFormat) {
    start("a=1\n");
    struct Case {
        const char* name;
        const char* value;
        const char* why;
    } cases[] = {
        {"x.y=z", "1", "'=' in a name"},
        {"x.y\nz", "1", "LF in a name"},
        {"x.y\rz", "1", "CR in a name"},
        {"x.y", "1\nsystem.peerid=FAKE", "LF in a value would add a line"},
        {"a", "1\r2", "CR in a value, even of an existing name"},
    };
    for (const Case& c : cases) EXPECT_EQ(settings_set_str_item(c.name, c.value), ERR_INVALID_ARGUMENT) << c.why;
    // A default becomes part of the store when the name is absent, so a get has to check it as
    // strictly as a set checks its value. Saved as it is, this one would add a line "b=2".
    char buf[SETTINGS_TEXT_SIZE] = "1\nb=2";
    EXPECT_EQ(settings_get_str_item("x.y", buf, sizeof(buf)), ERR_INVALID_ARGUMENT);
    char plain[SETTINGS_TEXT_SIZE] = "1";
    EXPECT_EQ(settings_get_str_item("x=y", plain, sizeof(plain)), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(settings_set_str_item(nullptr, "1"), SETTINGS_ERR_NULL_NAME);
    EXPECT_EQ(settings_set_str_item("a", nullptr), SETTINGS_ERR_NULL_VALUE);
    EXPECT_EQ(settings_get_str_item("a", nullptr, 10), SETTINGS_ERR_NULL_VALUE);
    EXPECT_EQ(settings_get_str_item("a", plain, 0), SETTINGS_ERR_NULL_VALUE);
    // A save of the whole store shows that none of the refused names or values got into memory.
    ASSERT_EQ(settings_config_save(), SUCCESS);
    EXPECT_EQ(read_file_text(path_), "a=1\n");
}

namespace {
// Callbacks for the embedder's file slots that fail with EIO at once, so an I/O error can be
// produced without a faulty disk.
int failing_write(u32, const void*, u32, u32*) { return EIO; }
int failing_read(u32, void*, u32, u32*) { return EIO; }
}  // namespace

TEST_F(Settings, FailedSavesAreReportedAndKeepTheOldFile) {
    start("a=1\n");
    ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0755), 0);  // the temporary file cannot be opened
    // The error is that of the save. The item itself stays in memory, which is why the last save
    // in this test writes b=2.
    EXPECT_EQ(settings_set_str_item("b", "2"), EISDIR);
    EXPECT_EQ(read_file_text(path_), "a=1\n");
    ASSERT_EQ(rmdir((path_ + ".tmp").c_str()), 0);
    {
        // The failing callback applies only inside this block; the save after it must work again.
        ScopedEmbedder embedder;
        embedder.fill(CI_FILE_WRITE, failing_write);
        EXPECT_EQ(settings_config_save(), EIO);
    }
    EXPECT_EQ(read_file_text(path_), "a=1\n");
    EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1);  // no leftover
    ASSERT_EQ(settings_config_save(), SUCCESS);
    EXPECT_EQ(read_file_text(path_), "a=1\nb=2\n");
}

TEST_F(Settings, ReadErrorAtLoadFailsTheStart) {
    write_file(path_, "a=1\n");
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_READ, failing_read);
    EXPECT_EQ(settings_initialize(), EIO);
    int v = 3;
    // After a failed start there is no store that could take the default, so the call fails and v
    // keeps its 3.
    EXPECT_NE(settings_get_int_item("a", &v), SUCCESS);  // no store: nothing added
    EXPECT_EQ(v, 3);
}

TEST_F(Settings, EmptyStoreIsFreedAtUninitialize) {
    start("");
    // A store without items is not written; the save answers with a code of its own.
    EXPECT_EQ(settings_config_save(), SETTINGS_ERR_EMPTY);
    // A store without items must be taken down too. If it stayed, the next settings_initialize
    // could treat it as already started, skip the file and never see a=1.
    EXPECT_EQ(settings_uninitialize(), SUCCESS);
    write_file(path_, "a=1\n");
    ASSERT_EQ(settings_initialize(), SUCCESS);  // a real new start, not "already there"
    EXPECT_EQ(get("a"), "1");
}

TEST_F(Settings, KilledDuringSaveLeavesTheOldOrTheNewFile) {
    // Both texts have the same names and the same length and differ only in the value letters.
    // Comparing the full text thus also catches a mixture of old and new lines, which a size check
    // would miss.
    std::string old_text;
    std::string new_text;
    for (int i = 0; i < 200; ++i) {
        std::string name = "section.key" + std::to_string(i);
        old_text += name + "=" + std::string(200, 'o') + "\n";
        new_text += name + "=" + std::string(200, 'n') + "\n";
    }
    srand(static_cast<unsigned>(time(nullptr)));
    int saw_old = 0;
    int saw_new = 0;
    for (int round = 0; round < 40; ++round) {
        write_file(path_, old_text);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The parent has no store during the rounds, so each child really loads the old file
            // just written.
            if (settings_initialize() != SUCCESS) _exit(2);
            for (int i = 0; i < 200; ++i) {
                std::string name = "section.key" + std::to_string(i);
                // These names exist already, so the calls change only the memory. The file stays
                // old until the first save below, which already holds all 200 new values.
                settings_set_str_item(name.c_str(), std::string(200, 'n').c_str());
            }
            for (;;) settings_config_save();
        }
        // A delay of 0 to 3999 microseconds lets the kill land at different points: during the
        // load, between saves or in the middle of one.
        usleep(static_cast<useconds_t>(rand() % 4000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child saves in an endless loop, so only the signal may end it. A failed start would
        // appear here as a normal exit with code 2.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early";
        std::string text = read_file_text(path_);
        ASSERT_TRUE(text == old_text || text == new_text) << "round " << round << ": " << text.size() << " bytes";
        (text == old_text ? saw_old : saw_new)++;
    }
    // No minimum is asked for either outcome, since the split depends on timing.
    EXPECT_EQ(saw_old + saw_new, 40);
    // The last kill may have left a temporary file behind, and the start has to succeed all the
    // same.
    ASSERT_EQ(settings_initialize(), SUCCESS);
    EXPECT_EQ(load_text(dir_.file("check.cfg"), read_file_text(path_)).size(), 200u);
}

TEST_F(Settings, ThreadsGettingAndSettingAtOnceLoseNothing) {
    start("shared=0\n");
    auto worker = [](char tag) {
        for (int i = 0; i < 100; ++i) {
            std::string name = std::string("thread.") + tag + std::to_string(i);
            int v = i;
            // The names differ by tag and number, so each of these gets adds one item with i as
            // its default.
            settings_get_int_item(name.c_str(), &v);
            settings_set_int_item("shared", i);
            if (i % 25 == 0) settings_set_str_item((name + ".saved").c_str(), "1");  // new names save
        }
    };
    std::thread a(worker, 'a');
    std::thread b(worker, 'b');
    a.join();
    b.join();
    ASSERT_EQ(settings_config_save(), SUCCESS);
    Items saved = load_text(dir_.file("check.cfg"), read_file_text(path_));
    // One item is "shared", each thread adds 100 names through gets, and each adds 4 ".saved"
    // names at i = 0, 25, 50 and 75: 1 + 200 + 8 = 209. The value of "shared" is not checked
    // because either thread may write it last.
    EXPECT_EQ(saved.size(), 1u + 2 * 100 + 2 * 4);
    for (char tag : {'a', 'b'})
        for (int i = 0; i < 100; ++i) EXPECT_EQ(get((std::string("thread.") + tag + std::to_string(i)).c_str()), std::to_string(i));
}

// ---- read-only and unreadable settings files ----

namespace {

const uid_t kNobody = 65534;

// Child side: become the unprivileged user (a no-op when the test does not run as root).
std::string drop_to_nobody() {
    if (geteuid() != 0) return "";
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The step cannot be undone, so it must run in a child process. Callers look for the
    // "skip:" prefix to tell a missing privilege from a failed check.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return "skip: cannot become nobody";
    return "";
}

// The inode is compared along with the text because a save that renames a new file into place
// changes the inode even when the bytes are the same.
struct FileId {
    ino_t inode = 0;
    std::string text;
    bool operator==(const FileId& o) const { return inode == o.inode && text == o.text; }
};
FileId file_id(const std::string& path) {
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) id.inode = st.st_ino;
    id.text = read_file_text(path);
    return id;
}

// The values of a read-only file are read, a get of an absent name and a set of a new name work in
// memory, the saves (the set's own and a later one) say that nothing was written, and the file is
// the same file with the same bytes afterwards.
std::string load_and_keep(const std::string& path) {
    // Taken before the start, so that a replacement during the load is noticed too.
    const FileId before = file_id(path);
    if (settings_initialize() != SUCCESS) return "the load failed";
    // Findings are gathered as text because this also runs in child processes, where a failed
    // EXPECT would not reach the parent's result. An empty string means that all went well.
    std::string said;
    char value[SETTINGS_TEXT_SIZE] = "default";
    if (settings_get_str_item("b.y", value, sizeof value) != SUCCESS || strcmp(value, "hello world") != 0)
        said += "b.y reads '" + std::string(value) + "'; ";
    int number = 7;
    if (settings_get_int_item("a.x", &number) != SUCCESS || number != 5) said += "a.x reads " + std::to_string(number) + "; ";
    number = 9;
    if (settings_get_int_item("c.absent", &number) != SUCCESS || number != 9) said += "the default is lost; ";
    int ret = settings_set_str_item("d.new", "1");
    if (ret != SETTINGS_ERR_READ_ONLY) said += "a set of a new name answered " + std::to_string(ret) + "; ";
    // The buffer still holds "hello world" from the first get, so reading "1" proves that the
    // value came from the store although its save was refused.
    if (settings_get_str_item("d.new", value, sizeof value) != SUCCESS || strcmp(value, "1") != 0)
        said += "the set value is not kept in memory; ";
    ret = settings_config_save();
    if (ret != SETTINGS_ERR_READ_ONLY) said += "a save that wrote nothing answered " + std::to_string(ret) + "; ";
    if (settings_uninitialize() != SUCCESS) said += "the stop failed; ";
    if (!(file_id(path) == before)) said += "the file was replaced: '" + read_file_text(path) + "'";
    return said;
}

const char kUserFile[] = "a.x = 5\nb.y=hello world\n";

}  // namespace

TEST_F(Settings, ReadOnlyFileLoadsItsValuesAndIsNeverReplaced) {
    // chmod, also for root (who could write it anyway): the user made the file read-only.
    write_file(path_, kUserFile);
    // Root is not bound by mode bits, so a trial write would succeed here. The settings code has
    // to respect the mode itself.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    EXPECT_EQ(load_and_keep(path_), "") << "chmod 0444";

    // An unprivileged user who may not write the file but may write its folder, where a replacing
    // rename would succeed.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    std::string said = in_child([&] {
        std::string setup = drop_to_nobody();
        return setup.empty() ? load_and_keep(path_) : setup;
    });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (said.rfind("skip:", 0) == 0) {
        // Printed by hand because GTEST_SKIP would leave the test and drop the read-only mount
        // part below.
        std::cout << "[ SKIPPED  ] as an unprivileged user: " << said << "\n";
    } else {
        EXPECT_EQ(said, "") << "as an unprivileged user";
    }

    // A read-only file system: the file is writable by its mode, the mount refuses.
    const std::string mount_dir = dir_.file("ro");
    ASSERT_EQ(mkdir(mount_dir.c_str(), 0755), 0);
    said = in_child([&] {
        std::string setup = read_only_mount(mount_dir, "download.cfg", kUserFile);
        if (!setup.empty()) return setup;
        // The child must switch to the mounted folder before the load, since SetUp pointed the
        // settings at the scratch folder.
        if (setting_cfg_dir(mount_dir.c_str()) != SUCCESS) return std::string("no settings path");
        return load_and_keep(mount_dir + "/download.cfg");
    });
    if (said.rfind("skip:", 0) == 0) {
        std::cout << "[ SKIPPED  ] on a read-only mount: " << said << "\n";
    } else {
        EXPECT_EQ(said, "") << "on a read-only mount";
    }
}

// A file that is there but cannot be read fails the start with its error, and stays as it is: no
// store of defaults ever replaces it.
TEST_F(Settings, UnreadableFileFailsTheStartAndIsKept) {
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);  // a folder where the file should be
    EXPECT_EQ(settings_initialize(), EISDIR);
    EXPECT_NE(settings_set_str_item("d.new", "1"), SUCCESS) << "no store to set into";
    // With no store there is nothing to save and the call succeeds, unlike a loaded but empty
    // store, which gives SETTINGS_ERR_EMPTY.
    EXPECT_EQ(settings_config_save(), SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The path must be free again before a regular file can be written there.
    ASSERT_EQ(rmdir(path_.c_str()), 0);

    // A file without read permission, for a user it applies to.
    write_file(path_, kUserFile);
    ASSERT_EQ(chmod(path_.c_str(), 0), 0);
    // The child may create and rename files in this folder, so a store of defaults could really
    // replace the file. Without this, the folder's permissions would hide such a mistake.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    const FileId before = file_id(path_);
    std::string said = in_child([&] {
        std::string setup = drop_to_nobody();
        if (!setup.empty()) return setup;
        int ret = settings_initialize();
        if (ret != EACCES) return "the start answered " + std::to_string(ret);
        // The results of these calls are ignored: they only give the settings code a chance to
        // write. The parent decides afterwards by comparing the file's inode and text.
        settings_set_str_item("d.new", "1");
        settings_config_save();
        settings_uninitialize();
        return std::string();
    });
    if (said.rfind("skip:", 0) == 0) {
        std::cout << "[ SKIPPED  ] as an unprivileged user: " << said << "\n";
    } else {
        EXPECT_EQ(said, "");
        EXPECT_TRUE(file_id(path_) == before) << "the unreadable file was replaced";
    }
}
