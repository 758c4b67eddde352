/*
 * Runs the directory calls on real trees in a temporary folder and checks both the code returned
 * and what is left on disk. Several tests build the same small tree with make_tree, whose link and
 * nested empty folder bring out how listing, totals and removal treat links and depth. The removal
 * tests look at what a link names as well as at the link, since deleting the one must leave the
 * other. The last test fills embedder slots with failing functions to see their codes come back
 * unchanged.
 */
#include "platform/dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "tests/support/test_support.h"

using kxm_test::TempDir;
using kxm_test::write_file;

namespace {

// stat follows links, so a link to a folder also counts as a folder. Any failure to look, such as
// a missing path, gives false.
bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a link still counts as existing when its target is gone. The
// link tests depend on this.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// root/{a/{x (5 bytes), b/{}}, y (3 bytes), link -> a}
void make_tree(const std::string& root) {
    // Parents come before children because mkdir makes one level only.
    mkdir(root.c_str(), 0755);
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/a/b").c_str(), 0755);
    write_file(root + "/a/x", "12345");
    write_file(root + "/y", "123");
    // The link text "a" is relative and is resolved from the link's own folder, so the link keeps
    // working wherever root lies.
    symlink("a", (root + "/link").c_str());
}

}  // namespace

TEST(DirMake, ExistingMissingAndRelativeLevels) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    // This name is looked up in the working directory. The process id keeps it apart from that of
    // another test run at the same time.
    const std::string missing_rel = "kxm-missing-" + std::to_string(getpid()) + "/second";
    struct Case {
        std::string path;
        int expected;
        const char* why;
    } cases[] = {
        {dir.path(), SUCCESS, "an existing directory"},
        {dir.file("plain"), ERR_MKDIR_FAILED, "an existing plain file"},
        {dir.file("one"), SUCCESS, "one new level"},
        {dir.file("p/q/r"), SUCCESS, "an absolute path creates every missing level"},
        {missing_rel, ERR_MKDIR_FAILED, "a relative path needing two new levels"},
        {"", ERR_INVALID_ARGUMENT, "empty"},
        {std::string(2047, 'd'), ERR_DIR_PATH_TOO_LONG, "no room for the final '/'"},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_mkdir(c.path.c_str()), c.expected) << c.why;
    EXPECT_TRUE(is_dir(dir.file("p/q/r")));
    // The first level alone is checked, to show that the failed call did not leave half of the
    // path behind.
    EXPECT_FALSE(exists(missing_rel.substr(0, missing_rel.find('/'))));

    // recursive_mkdir takes writable text, so it gets an array or a string's own buffer, never a
    // literal.
    char no_slash[] = "name";
    EXPECT_EQ(recursive_mkdir(no_slash), ERR_MKDIR_FAILED);
    std::string nested = dir.file("s/t/u");
    EXPECT_EQ(recursive_mkdir(nested.data()), SUCCESS);
    EXPECT_EQ(nested, dir.file("s/t/u"));  // text restored
    // A folder that is already there is EEXIST for recursive_mkdir, but SUCCESS for
    // yb_ensure_path_exist on the next line.
    EXPECT_EQ(recursive_mkdir(nested.data()), EEXIST);
    EXPECT_EQ(yb_ensure_path_exist(nested.c_str()), SUCCESS);
    EXPECT_EQ(yb_ensure_path_exist(dir.file("v/w").c_str()), SUCCESS);
    EXPECT_TRUE(is_dir(dir.file("v/w")));
    EXPECT_EQ(yb_rmdir(dir.file("v/w").c_str()), SUCCESS);
    EXPECT_EQ(yb_rmdir(dir.file("v/w").c_str()), -1);
}

TEST(DirList, CountsFillsAndReportsAFullArray) {
    TempDir dir;
    make_tree(dir.file("t"));
    u32 count = 0;
    // A null array with capacity 0 only asks for the number. The result is 3 for a, y and link:
    // direct children count, while x and b one level down do not.
    ASSERT_EQ(yb_get_sub_files(dir.file("t").c_str(), nullptr, 0, &count), SUCCESS);
    EXPECT_EQ(count, 3u);

    // When the array is full, count gives the entries that were filled, 2, and not the 3 that
    // would be needed. A caller cannot size its next array from it.
    DIR_ENTRY two[2];
    EXPECT_EQ(yb_get_sub_files(dir.file("t").c_str(), two, 2, &count), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);

    DIR_ENTRY entries[4];
    // The fill pattern is not zero, so an empty name in entries[3] proves that the call cleared
    // it.
    memset(entries, 0x5A, sizeof(entries));
    ASSERT_EQ(yb_get_sub_files(dir.file("t").c_str(), entries, 4, &count), SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(entries[3].name[0], '\0');  // cleared beyond the listed entries
    std::vector<std::string> seen;
    for (u32 i = 0; i < count; ++i) {
        std::string name = entries[i].name;
        seen.push_back(name);
        // The link names the folder a, yet only a itself is reported as a directory; the link is
        // marked by its flag instead.
        EXPECT_EQ(entries[i].is_dir, name == "a" ? 1u : 0u) << name;
        EXPECT_EQ(entries[i].flags, name == "link" ? DIR_ENTRY_FLAG_SYMLINK : 0) << name;
    }
    // A directory is read in no promised order, so the names are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "link", "y"}));
    EXPECT_EQ(yb_get_sub_files(dir.file("none").c_str(), entries, 4, &count), -1);
}

TEST(DirTotals, SizesAndFileCounts) {
    TempDir dir;
    make_tree(dir.file("t"));
    struct stat a, b, link;
    lstat(dir.file("t/a").c_str(), &a);
    lstat(dir.file("t/a/b").c_str(), &b);
    lstat(dir.file("t/link").c_str(), &link);
    // Starting from 100 shows that the call adds to the caller's total and does not reset it, so a
    // caller that wants one tree's size must set it to zero first.
    u64 total = 100;
    ASSERT_EQ(yb_get_sub_files_total_size(dir.file("t").c_str(), &total), SUCCESS);
    // The sum is 5 and 3 bytes of file data plus the sizes of a, b and the link as entries. The
    // size of the top folder t is not in it.
    EXPECT_EQ(total, 100u + 5 + 3 + u64(a.st_size) + u64(b.st_size) + u64(link.st_size));
    EXPECT_EQ(yb_get_sub_files_total_size(dir.file("none").c_str(), &total), -1);
    EXPECT_EQ(yb_get_total_number_of_files_in_dir(dir.file("t").c_str()), 3);  // x, y and the link
    // A missing folder gives 0, the same answer as a folder without files, so this call cannot be
    // used to test for existence.
    EXPECT_EQ(yb_get_total_number_of_files_in_dir(dir.file("none").c_str()), 0);
}

TEST(DirRemove, TreesAndTheirResultCodes) {
    TempDir dir;
    make_tree(dir.file("t"));
    EXPECT_EQ(yb_delete_dir(dir.file("t").c_str()), SUCCESS);
    EXPECT_FALSE(exists(dir.file("t")));
    EXPECT_EQ(yb_delete_dir(dir.file("t").c_str()), -1);

    make_tree(dir.file("r"));
    EXPECT_EQ(yb_recursive_rmdir(dir.file("r").c_str()), SUCCESS);
    EXPECT_FALSE(exists(dir.file("r")));
    // A missing tree is 1 here but -1 from yb_delete_dir, so the codes of the two calls are not
    // interchangeable.
    EXPECT_EQ(yb_recursive_rmdir(dir.file("r").c_str()), 1);

    write_file(dir.file("f"), "x");
    EXPECT_EQ(yb_delete_dir(dir.file("f").c_str()), SUCCESS);  // a plain file is unlinked
    EXPECT_FALSE(exists(dir.file("f")));
}

// A link is an entry of its own whatever the path's spelling: deleting it, or a tree holding it,
// never reaches what it names.
TEST(DirRemove, LinksAreRemovedAsLinksAndNeverWalkedThrough) {
    TempDir dir;
    make_tree(dir.file("target"));
    mkdir(dir.file("t").c_str(), 0755);
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("t/alias").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("alias").c_str()), 0);
    // A final '/' normally makes the system resolve a link to its folder, so these spellings are
    // the ones that could reach the target's contents.
    for (const char* spelling : {"alias/", "alias//", "alias"}) {
        // Each successful round removes the link, so the next one has to make it again.
        if (!exists(dir.file("alias"))) {
            ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("alias").c_str()), 0);
        }
        EXPECT_EQ(yb_delete_dir(dir.file(spelling).c_str()), SUCCESS) << spelling;
        EXPECT_FALSE(exists(dir.file("alias"))) << spelling;
        EXPECT_TRUE(exists(dir.file("target/a/x"))) << spelling;
    }
    EXPECT_EQ(yb_delete_dir(dir.file("t/").c_str()), SUCCESS);
    EXPECT_FALSE(exists(dir.file("t")));
    EXPECT_TRUE(exists(dir.file("target/y")));
    EXPECT_EQ(yb_delete_dir("/"), ERR_INVALID_ARGUMENT);

    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The call takes one plain name inside the open folder. target/a exists at this point, so it
    // is refused for its '/' and not for being absent.
    for (const char* name : {"", ".", "..", "target/a"}) EXPECT_EQ(yb_delete_dir_at(fd, name), ERR_INVALID_ARGUMENT) << name;
    EXPECT_EQ(yb_delete_dir_at(fd, "target"), SUCCESS);
    EXPECT_FALSE(exists(dir.file("target")));
    close(fd);

    // Empty folders go, a link (even one to an empty folder) keeps its folder and what it names.
    mkdir(dir.file("e").c_str(), 0755);
    mkdir(dir.file("e/1").c_str(), 0755);
    mkdir(dir.file("empty_elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink(dir.file("empty_elsewhere").c_str(), dir.file("e/link").c_str()), 0);
    // The link keeps e in place and makes the result -1, but the empty folder beside it is still
    // removed: a failure here does not mean that nothing changed.
    EXPECT_EQ(yb_recursive_rm_empty_dir(dir.file("e").c_str()), -1);
    EXPECT_FALSE(exists(dir.file("e/1")));
    EXPECT_TRUE(exists(dir.file("e/link")));
    EXPECT_TRUE(is_dir(dir.file("empty_elsewhere")));
}

TEST(DirRemove, DeepTreeOverThePathLimitIsRefusedNotOverrun) {
    TempDir dir;
    // Built with relative steps so that each mkdir stays short; the full path passes 2047 characters.
    std::string deep = dir.file("deep");
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    // Twelve levels of 200 characters and a '/' add 2412 characters to the path, while each single
    // name stays within the usual limit of 255.
    const std::string level(200, 'L');
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
        ASSERT_EQ(chdir(level.c_str()), 0);
    }
    write_file("leaf", "x");
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(yb_delete_dir(deep.c_str()), ERR_PATH_TOO_LONG);
    EXPECT_TRUE(exists(deep));
    // A result of 2 or more is distinct from the 1 that a missing tree gives.
    EXPECT_GE(yb_recursive_rmdir(deep.c_str()), 2);
    EXPECT_TRUE(exists(deep));
}

TEST(DirRemove, EmptyDirectoriesGoFilesStay) {
    TempDir dir;
    const std::string t = dir.file("t");
    make_tree(t);  // a/b is empty, a/x and y are files
    EXPECT_EQ(yb_recursive_rm_empty_dir(t.c_str()), -1);  // only files kept it
    EXPECT_FALSE(exists(t + "/a/b"));
    EXPECT_TRUE(exists(t + "/a/x"));
    EXPECT_TRUE(exists(t));

    const std::string e = dir.file("e");
    mkdir(e.c_str(), 0755);
    mkdir((e + "/1").c_str(), 0755);
    mkdir((e + "/1/2").c_str(), 0755);
    mkdir((e + "/3").c_str(), 0755);
    // The working directory is noted before and compared after, because a walk that changed
    // directory and did not return would break relative paths in the rest of the process.
    char cwd_before[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof(cwd_before)), nullptr);
    // Folder 1 becomes empty only once 2 is gone, so success requires the children to be handled
    // before their parent.
    EXPECT_EQ(yb_recursive_rm_empty_dir(e.c_str()), SUCCESS);
    EXPECT_FALSE(exists(e));
    char cwd_after[4096];
    ASSERT_NE(getcwd(cwd_after, sizeof(cwd_after)), nullptr);
    EXPECT_STREQ(cwd_before, cwd_after);
    EXPECT_EQ(yb_recursive_rm_empty_dir(e.c_str()), ENOENT);
}

TEST(DirCopy, CopiesTheTree) {
    TempDir dir;
    make_tree(dir.file("src"));
    unlink(dir.file("src/link").c_str());  // a link to a folder is neither copied as file nor as folder
    ASSERT_EQ(yb_copy_dir(dir.file("src").c_str(), dir.file("dst").c_str()), SUCCESS);
    EXPECT_TRUE(is_dir(dir.file("dst/a/b")));
    std::ifstream x(dir.file("dst/a/x"));
    std::string text;
    x >> text;
    EXPECT_EQ(text, "12345");
    EXPECT_TRUE(exists(dir.file("dst/y")));
    // A plain file as the source is refused with the code for a folder that could not be made.
    EXPECT_EQ(yb_copy_dir(dir.file("src/y").c_str(), dir.file("dst2").c_str()), ERR_MKDIR_FAILED);
}

TEST(DirDisk, SpaceAgreesWithTheFileSystem) {
    TempDir dir;
    struct statfs st;
    ASSERT_EQ(statfs(dir.path().c_str(), &st), 0);
    u64 total = 0;
    u64 free_kb = 0;
    ASSERT_EQ(yb_get_total_disk(dir.path().c_str(), &total), SUCCESS);
    ASSERT_EQ(yb_get_free_disk(dir.path().c_str(), &free_kb), SUCCESS);
    // The total is in units of 1024 bytes. The product is formed in 64 bits before the division.
    EXPECT_EQ(total, u64(st.f_bsize) * u64(st.f_blocks) / 1024);
    EXPECT_LE(free_kb, total);
    u32 space = 0;
    ASSERT_EQ(yb_get_disk_space(dir.path().c_str(), &space), SUCCESS);
    // The 32-bit figure stops at 0xFFFFFFFF for larger disks and does not wrap round to a small
    // number.
    EXPECT_EQ(u64(space), std::min<u64>(total, 0xFFFFFFFFu));
    EXPECT_EQ(yb_check_enough_free_disk(dir.path().c_str(), 0xFFFFFFFFu), ERR_DISK_FULL);
    int big = -1;
    ASSERT_EQ(yb_is_support_create_big_file(dir.path().c_str(), &big), SUCCESS);
    EXPECT_EQ(big, 1);
    // A missing path comes back as the errno value here, unlike the -1 of the listing and size
    // calls.
    EXPECT_EQ(yb_get_free_disk(dir.file("none").c_str(), &free_kb), ENOENT);
}

namespace {
// These replacements return an errno value and leave the disk alone, so any change found
// afterwards would come from the caller.
int failing_mkdir(const char*) { return EROFS; }
int failing_rmdir(const char*) { return EBUSY; }
}  // namespace

TEST(DirSlots, InjectedFailuresSurfaceAsTheirCodes) {
    TempDir dir;
    kxm_test::ScopedEmbedder embedder;
    embedder.fill(CI_DIR_MAKE, failing_mkdir);
    embedder.fill(CI_DIR_REMOVE, failing_rmdir);
    EXPECT_EQ(yb_mkdir(dir.file("new").c_str()), EROFS);
    EXPECT_FALSE(exists(dir.file("new")));
    // The folder is made with the system's mkdir, since yb_mkdir would run into the failing slot.
    mkdir(dir.file("old").c_str(), 0755);
    EXPECT_EQ(yb_rmdir(dir.file("old").c_str()), EBUSY);
    EXPECT_TRUE(is_dir(dir.file("old")));
}
