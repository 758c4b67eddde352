// The disk detector through the manager's start-up, driven by its seams: a mount table written by
// the test, mount sizes it chooses and a clock it moves; folders stand in for the disks. Also the
// mount filter's reading, the table's escapes and the partition id files.
// test-labels: unit concurrency

#include "manager/core/disk_detector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/manager/core/disk_env.h"

namespace disk_test {
namespace {

using Links = std::map<char, std::string>;

// One long run in which each step builds on the letters, stores and reload count the steps before
// it left behind. Every change is a new table followed by a pass, because links and stores only
// follow the table when the detector ticks.
TEST_F(DiskTest, PluggedDisksGetLettersLinksAndStoresAndLoseThemWhenUnplugged) {
    const std::string usb8 = disk("usb8");
    const std::string usb2 = disk("usb2", 2 * kGiB);
    write_table({table_line(usb8), table_line(usb2)});
    start();

    EXPECT_EQ(links(), (Links{{'C', usb8}}));
    EXPECT_EQ(mode_of(volumes()), 0755u);
    const std::string id = partition_id(usb8);
    EXPECT_TRUE(std::regex_match(id, kPartitionIdFormat)) << id;
    EXPECT_EQ(id.substr(0, 12), kMacDigits);
    EXPECT_EQ(mode_of(usb8 + "/QuillonDB"), 0755u);
    EXPECT_EQ(mode_of(usb8 + "/QuillonDB/uuid"), 0644u);
    EXPECT_FALSE(exists(usb8 + "/.vaskor_tmp_file"));
    EXPECT_FALSE(exists(usb2 + "/QuillonDB")) << "a 2 GiB stick is no disk";
    EXPECT_TRUE(store_open(usb8));
    EXPECT_EQ(g_reloads, 1);
    // The state is read on the manager thread, where the detector runs. It is 1 while a disk is
    // present and 2 after the last one has gone, as the end of this test checks.
    EXPECT_EQ(driver_.call([] { return dd_get_current_stat(); }), 1);

    // The same table again: nothing is tested or opened anew.
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(g_reloads, 1);
    EXPECT_EQ(partition_id(usb8), id);

    const std::string second = disk("second");
    write_table({table_line(usb8), table_line(usb2), table_line(second)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', usb8}, {'D', second}}));

    // Only usb8 leaves the table. The remaining disk keeps D and does not move up to the freed C,
    // which the next new disk takes.
    write_table({table_line(usb2), table_line(second)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'D', second}}));
    EXPECT_FALSE(store_open(usb8));
    EXPECT_TRUE(store_open(second));
    EXPECT_EQ(partition_id(usb8), id) << "the disk keeps its id for its next visit";

    const std::string third = disk("third");
    write_table({table_line(usb2), table_line(second), table_line(third)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', third}, {'D', second}})) << "the first free letter";

    // The same partition at another mount point is another disk.
    const std::string again = home_.root() + "/disks/usb8-again";
    // A symbolic link stands in for a second mount of the same partition. FakeSizes looks sizes up
    // by the text of the mount point, so the new path needs its own entry or the size query would
    // fail with ENOENT.
    std::filesystem::create_directory_symlink(usb8, again);
    FakeSizes::set(again, 8 * kGiB);
    write_table({table_line(again), table_line(second), table_line(third)});
    EXPECT_EQ(pass(), SUCCESS);
    // The link holds the mount point as the table gives it, not the folder it resolves to. The old
    // C entry was third's, so the returning partition gets E, yet its id is unchanged because the
    // uuid file lives on the disk.
    EXPECT_EQ(links(), (Links{{'C', third}, {'D', second}, {'E', again}}));
    EXPECT_EQ(partition_id(again), id);

    write_table({});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_TRUE(links().empty());
    EXPECT_FALSE(store_open(second));
    EXPECT_FALSE(store_open(third));
    EXPECT_EQ(driver_.call([] { return dd_get_current_stat(); }), 2);
    // Traced: usb8 opens (1), second opens (2), usb8 closes (3), third opens (4), the second mount
    // of usb8 opens (5), and the empty table closes three stores (8). The pass over an unchanged
    // table adds nothing.
    EXPECT_EQ(g_reloads, 8);  // every store that came or went
}

// All cases share one table and one start, so they also show that a refused mount does not stop
// the ones listed after it.
TEST_F(DiskTest, OnlyWritableMountsOfFourGibibytesOutsideTheFilterAreDisks) {
    struct Case {
        const char* what;
        // Gets the test's root and the case's own folder, which already has a size of 8 GiB,
        // changes what the case is about and returns the table lines to add.
        std::function<std::vector<std::string>(const std::string& root, const std::string& point)> lines;  // prepares the disk
        bool linked;
    };
    // Made before the cases because the last one captures it by reference, and the filter text
    // below names it as well.
    const std::string excluded = disk("excluded");
    const Case cases[] = {
        {"exactly 4 GiB", [](const std::string&, const std::string& p) {
             // The floor is inclusive: 4 GiB is 4294967296 bytes and passes, while the next case
             // has 4294967295 and does not.
             FakeSizes::set(p, 4 * kGiB);
             return std::vector<std::string>{table_line(p)};
         }, true},
        {"one byte under 4 GiB", [](const std::string&, const std::string& p) {
             FakeSizes::set(p, 4 * kGiB - 1);
             return std::vector<std::string>{table_line(p)};
         }, false},
        {"statfs fails", [](const std::string&, const std::string& p) {
             // Without an entry the size seam returns ENOENT, which plays the failing statfs.
             FakeSizes::sizes.erase(p);
             return std::vector<std::string>{table_line(p)};
         }, false},
        {"a space in the mount point", [](const std::string&, const std::string& p) {
             // table_line writes the space as \040, so the link is right only if the detector
             // decodes the field before using it as a path.
             const std::string spaced = p + "/my disk";
             std::filesystem::create_directories(spaced);
             FakeSizes::set(spaced, 8 * kGiB);
             return std::vector<std::string>{table_line(spaced)};
         }, true},
        {"after 4 KiB of other mounts", [](const std::string&, const std::string& p) {
             std::vector<std::string> lines;
             // Each line has at least 70 characters even without the folder's path, so 60 of them
             // exceed 4200 bytes and push the real disk past the first 4096. The fillers are 1
             // GiB, under the floor, and must not be linked.
             for (int i = 0; i < 60; ++i) {
                 const std::string filler = p + "/a-small-mount-with-a-rather-long-name-" + std::to_string(i);
                 FakeSizes::set(filler, kGiB);
                 lines.push_back(table_line(filler, "filler"));
             }
             lines.push_back(table_line(p));
             return lines;
         }, true},
        {"mounted twice over itself", [](const std::string&, const std::string& p) {
             return std::vector<std::string>{table_line(p), table_line(p, "tmpfs2")};
         }, true},
        {"QuillonDB is a link", [](const std::string& root, const std::string& p) {
             std::filesystem::create_directories(root + "/elsewhere");
             std::filesystem::create_directory_symlink(root + "/elsewhere", p + "/QuillonDB");
             return std::vector<std::string>{table_line(p)};
         }, false},
        {"the uuid is a link", [](const std::string& root, const std::string& p) {
             // The target has content, so any write through the link would show as a change of
             // "keep" further down.
             write_file(root + "/precious", "keep");
             std::filesystem::create_directories(p + "/QuillonDB");
             std::filesystem::create_symlink(root + "/precious", p + "/QuillonDB/uuid");
             return std::vector<std::string>{table_line(p)};
         }, false},
        {"QuillonDB is a file", [](const std::string&, const std::string& p) {
             write_file(p + "/QuillonDB", "x");
             return std::vector<std::string>{table_line(p)};
         }, false},
        {"a mount point over 255 characters", [](const std::string&, const std::string& p) {
             // Two names of 120 characters keep each one within the usual limit for a file name.
             // With their slashes they add 242 characters, and "/disks/case9" adds 12, so the root
             // only has to bring two more to pass 255.
             const std::string deep = p + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
             std::filesystem::create_directories(deep);
             FakeSizes::set(deep, 8 * kGiB);
             return std::vector<std::string>{table_line(deep)};
         }, false},
        {"named by the filter", [&excluded](const std::string&, const std::string&) {
             // This case lists the excluded folder in place of its own, so its own folder can
             // never be linked. What proves the filter is the count of targets and the checks on
             // excluded at the end.
             return std::vector<std::string>{table_line(excluded)};
         }, false},
    };
    std::vector<std::string> table;
    std::vector<std::string> points;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const std::string point = disk("case" + std::to_string(i));
        points.push_back(point);
        for (const std::string& line : cases[i].lines(home_.root(), point)) table.push_back(line);
    }
    write_table(table);
    // An entry under invalid_mounts is a device and a mount point together, here the "tmpfs" that
    // table_line writes by default. The pattern section is needed because kxm ends at start-up
    // when the filter names neither patterns nor folders.
    start("invalid_mounts\n{\n\trootfs /\n\ttmpfs " + excluded +
          "\n}\navaliable_mount_path_pattern\n{\n\t/tmp/HDD/\n}\n");

    std::set<std::string> targets;
    for (const auto& entry : links()) targets.insert(entry.second);
    size_t expected = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        bool linked = false;
        // A target counts for a case when it is the case's folder or lies below it, as with "my
        // disk". The added slash keeps the folder case1 from matching a target in case10.
        for (const std::string& target : targets) linked |= target == points[i] || target.rfind(points[i] + "/", 0) == 0;
        EXPECT_EQ(linked, cases[i].linked);
        expected += cases[i].linked ? 1 : 0;
    }
    // Four cases expect a link. Comparing the totals catches targets that belong to no case, such
    // as a filler or the excluded mount.
    EXPECT_EQ(targets.size(), expected);
    EXPECT_FALSE(exists(home_.root() + "/elsewhere/uuid")) << "nothing written through a linked QuillonDB";
    EXPECT_EQ(read_file_text(home_.root() + "/precious"), "keep");
    EXPECT_FALSE(FakeSizes::was_asked(excluded)) << "a filtered mount is not even looked at";
    EXPECT_FALSE(exists(excluded + "/QuillonDB"));
}

// The mount table stays empty, so whatever is found in the links folder after start-up is left
// over from the preparation.
TEST_F(DiskTest, StaleLinksAreRemovedAtStartWithoutFollowingThem) {
    struct Case {
        const char* what;
        std::function<void(const std::string& volumes, const std::string& canary)> prepare;
    };
    const Case cases[] = {
        {"links in the folder",
         [](const std::string& volumes, const std::string& canary) {
             std::filesystem::create_directories(volumes + "/old");
             write_file(volumes + "/old/file", "x");
             std::filesystem::create_directory_symlink(canary, volumes + "/C:");
             std::filesystem::create_symlink(canary + "/file", volumes + "/D:");
         }},
        {"the folder itself a link",
         [](const std::string& volumes, const std::string& canary) {
             std::filesystem::create_directory_symlink(canary, volumes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string canary = home_.root() + "/canary";
        std::filesystem::create_directories(canary);
        ASSERT_TRUE(write_file(canary + "/file", "alive"));
        // The leftovers must be in place before start(), since start-up is what removes them. The
        // canary folder is what a removal that followed a link would destroy.
        c.prepare(volumes(), canary);
        start();
        // exists() uses lstat, so a link left at this path would be noticed even if its target
        // were gone.
        EXPECT_FALSE(exists(volumes()));
        EXPECT_EQ(read_file_text(canary + "/file"), "alive");
        // Each case needs a complete shutdown so that the next one goes through start-up again.
        // The store is closed second, once the manager thread has ended.
        kxm_uninit();
        dt_uninit_task_store();
    }
}

TEST_F(DiskTest, MissingFilterIsWrittenWithItsDefaultContent) {
    std::filesystem::remove(home_.cfg("quillon_mounts.cfg"));
    // kxm_init is called directly because start() would write the filter first. The file is
    // removed beforehand, and removing a missing file is no error.
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    EXPECT_EQ(read_file_text(home_.cfg("quillon_mounts.cfg")), default_mount_filter_text());
    // The length pins the default text itself; comparing the file with the helper alone would not
    // notice both changing together.
    EXPECT_EQ(default_mount_filter_text().size(), 139u);
    EXPECT_EQ(mode_of(home_.cfg("quillon_mounts.cfg")), 0644u);
}

// The failing passes come after start-up, so the test knows when each one ran.
TEST_F(DiskTest, MountsThatFailedATestAreTriedAgainEveryThirtySeconds) {
    const std::string first = disk("first");
    write_table({table_line(first)});
    start();
    const std::string late = disk("late");
    // A plain file where the QuillonDB folder belongs makes the disk fail its test until the file
    // is removed.
    ASSERT_TRUE(write_file(late + "/QuillonDB", "in the way"));
    write_table({table_line(first), table_line(late)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}}));

    // While the retry waits, a change of the table is still taken at once.
    const std::string other = disk("other");
    write_table({table_line(first), table_line(late), table_line(other)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}, {'D', other}}));

    std::filesystem::remove(late + "/QuillonDB");
    EXPECT_EQ(pass(), SUCCESS);
    // Counted from the end of start(), the first failure comes at 3 s, the changed table at 6 s,
    // and the unchanged passes at 9 s and 32 s. That last one is only 29 s after the first
    // failure, so the repaired disk still waits.
    EXPECT_EQ(pass(23), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}, {'D', other}})) << "the unchanged table waits 30 s for its retry";
    // Now at 36 s, 33 s after the first failure and 30 s after the pass that saw the changed
    // table, so the retry is due whichever of the two it is counted from.
    EXPECT_EQ(pass(4), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}, {'D', other}, {'E', late}}));
    EXPECT_TRUE(store_open(late));
}

TEST_F(DiskTest, ADiskWhoseStoreCannotOpenLeavesNoLinkAndTheOthersGoOn) {
    const std::string fine = disk("fine");
    write_table({table_line(fine)});
    start();
    const std::string broken = disk("broken");
    const std::string third = disk("third");
    std::filesystem::create_directories(broken + "/QuillonDB/quillon.db");  // no database can live there
    write_table({table_line(fine), table_line(broken), table_line(third)});
    // The pass reports the failed store with -1 but still handles the rest of the table: third is
    // linked in the same pass and gets D.
    EXPECT_EQ(pass(), -1);
    EXPECT_EQ(links(), (Links{{'C', fine}, {'D', third}})) << "the failed disk gave its letter back";
    EXPECT_FALSE(store_open(broken));

    // The failed disk waits for its retry here, so a pass over the same table succeeds although
    // the database still cannot be opened.
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', fine}, {'D', third}})) << "nothing linked twice";

    std::filesystem::remove(broken + "/QuillonDB/quillon.db");
    // Moving the clock by the whole retry time makes the disk due in one pass. C and D are taken,
    // so it ends up with E.
    EXPECT_EQ(pass(DD_RETRY_SECONDS), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', fine}, {'D', third}, {'E', broken}}));

    // A disk that joined through a retry is tracked like the others: it keeps its letter and its
    // open store while the two around it go.
    write_table({table_line(broken)});
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'E', broken}}));
    EXPECT_TRUE(store_open(broken));
    EXPECT_FALSE(store_open(fine));
    EXPECT_FALSE(store_open(third));
}

TEST_F(DiskTest, DiskFoldersTakeThePlaceOfTheMountTable) {
    const std::string from_table = disk("from-table");
    write_table({table_line(from_table)});
    const std::string first = disk("first", kGiB);  // no size floor for a named folder
    const std::string second = home_.root() + "/disks/second";
    // The first folder is given by its full path, the second relative to a folder directly under
    // the test's root. The second does not exist yet, which must not keep the first from being
    // linked.
    start(mount_filter_text({first, "../disks/second"}));

    EXPECT_EQ(links(), (Links{{'C', first}}));
    EXPECT_TRUE(std::regex_match(partition_id(first), kPartitionIdFormat));
    EXPECT_TRUE(store_open(first));
    EXPECT_FALSE(FakeSizes::was_asked(from_table)) << "the mount table is not read";
    EXPECT_FALSE(FakeSizes::was_asked(first));

    std::filesystem::create_directories(second);
    // A named folder that was missing is picked up by the next ordinary pass, 3 s later, without
    // the 30 s wait of a mount that failed its test.
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}, {'D', second}})) << "a relative folder is linked by its full path";

    // Deleting the folder acts as unplugging the disk: the link goes and the store closes, while D
    // stays where it is. When the folder returns it gets C again, as the first free letter.
    std::filesystem::remove_all(first);
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'D', second}}));
    EXPECT_FALSE(store_open(first));

    std::filesystem::create_directories(first);
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (Links{{'C', first}, {'D', second}}));
    EXPECT_FALSE(exists(from_table + "/QuillonDB"));
}

// ---- the mount filter and the table's text ----

struct FilterCase {
    const char* what;
    std::string text;
    std::vector<std::string> invalid;
    std::vector<std::string> patterns;
    std::vector<std::string> folders;
    // Tells a filter with a disk_folders section from one without. It is true even when the
    // section is empty, which the folder list alone could not show.
    bool folders_named;
};

TEST(MountFilter, SectionsEntriesAndTheirLimits) {
    const std::string long_entry(1100, 'x');
    std::string many = "avaliable_mount_path_pattern {\n";
    // Two entries more than are kept: /p0 to /p127 must survive, /p128 and /p129 must be dropped.
    for (int i = 0; i < 130; ++i) many += "/p" + std::to_string(i) + "\n";
    many += "}\n";
    std::vector<std::string> first_128;
    for (int i = 0; i < 128; ++i) first_128.push_back("/p" + std::to_string(i));

    // Expected lists follow the text in the order mounts, patterns, folders. In the closing brace
    // case "c d" shares the line with the brace and is lost, and "e f" comes after the section has
    // ended. In the empty section case the braces open and close on one line, so /z is outside.
    const FilterCase cases[] = {
        {"the default file", default_mount_filter_text(), {"rootfs /", "/dev/root /"},
         {"/tmp/usbmounts/", "/tmp/HDD/", "/mnt/USB/", "/mnt/HardDisk/"}, {}, false},
        {"brace on the name's line, entries trimmed", "invalid_mounts {\n  a b \t\r\n\t\tc d\n}\n", {"a b", "c d"}, {}, {},
         false},
        {"brace lines later, other lines before it ignored", "disk_folders\nnoise\n{\n/x\n}\n", {}, {}, {"/x"}, true},
        {"text before the closing brace is dropped", "invalid_mounts\n{\na b\nc d }\ne f\n", {"a b"}, {}, {}, false},
        {"comments and empty lines inside", "disk_folders\n{\n# not a folder\n\n   \n/y\n}\n", {}, {}, {"/y"}, true},
        {"an empty folder section still names the folders", "disk_folders {}\n/z\n", {}, {}, {}, true},
        {"a commented section name opens nothing", "#disk_folders\n{\n/z\n}\n", {}, {}, {}, false},
        {"an over-long line is dropped", "disk_folders\n{\n" + long_entry + "\n/ok\n}\n", {}, {}, {"/ok"}, true},
        {"at most 128 entries", many, {}, first_128, {}, false},
    };
    kxm_test::TempDir dir;
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(dir.file("filter.cfg"), c.text));
        DD_MOUNT_FILTER filter;
        // The parser must clear what the caller's structure already holds; otherwise this entry
        // would turn up in every case.
        filter.invalid_mounts.push_back("left over");
        ASSERT_EQ(dd_parse_mount_filter(dir.file("filter.cfg").c_str(), &filter), SUCCESS);
        EXPECT_EQ(filter.invalid_mounts, c.invalid);
        EXPECT_EQ(filter.path_patterns, c.patterns);
        EXPECT_EQ(filter.disk_folders, c.folders);
        EXPECT_EQ(filter.disk_folders_named, c.folders_named);
    }
    DD_MOUNT_FILTER filter;
    EXPECT_EQ(dd_parse_mount_filter(dir.file("missing.cfg").c_str(), &filter), -1);
    EXPECT_EQ(dd_parse_mount_filter(nullptr, &filter), ERR_INVALID_ARGUMENT);
}

TEST(MountTableText, OctalEscapesAreDecoded) {
    // An escape is a backslash and three octal digits: \040 is 4 * 8 = 32, a space, and \134 is 64
    // + 24 + 4 = 92, a backslash. \400 would be 256, which no byte can hold, so it stays as
    // written, as does \04 with only two digits.
    const struct {
        const char* field;
        const char* decoded;
    } cases[] = {
        {"/media/USB\\040DISK", "/media/USB DISK"},
        {"/a\\011b\\012c", "/a\tb\nc"},
        {"/back\\134slash", "/back\\slash"},
        {"/not\\xescape", "/not\\xescape"},
        {"/cut\\04", "/cut\\04"},        // too short at the end
        {"/wide\\400", "/wide\\400"},    // over one byte
        {"/plain", "/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(dd_decode_mount_field(c.field), c.decoded) << c.field;
}

// ---- partition ids ----

class PartitionId : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(write_file(mac_file_, "02:00:00:0a:be:ef\n"));
        yb_peer_id_set_address_file_for_test(mac_file_.c_str());
        std::filesystem::create_directories(disk_);
    }
    // The seam holds a pointer into mac_file_, so it is reset here, before the member is
    // destroyed.
    void TearDown() override { yb_peer_id_set_address_file_for_test(nullptr); }

    std::string id_file() const { return disk_ + "/QuillonDB/uuid"; }
    std::string get(u32 size = 64, int* ret = nullptr) const {
        // Zeroed so that a call that writes nothing gives an empty string. size is passed on as
        // the output's capacity and must not exceed these 64 bytes.
        char out[64] = {};
        const int result = get_partition_uuid(disk_.c_str(), out, size);
        if (ret != nullptr) *ret = result;
        return out;
    }

    TempDir dir_;
    // Both paths are built from dir_, so they have to stay declared after it.
    const std::string disk_ = dir_.file("disk");
    const std::string mac_file_ = dir_.file("address");  // the seam keeps the pointer
};

TEST_F(PartitionId, AFreshDiskGetsAnIdFile) {
    const std::string id = get();
    EXPECT_TRUE(std::regex_match(id, kPartitionIdFormat)) << id;
    EXPECT_EQ(id.substr(0, 12), kMacDigits);
    EXPECT_EQ(read_file_text(id_file()), id);
    EXPECT_EQ(mode_of(disk_ + "/QuillonDB"), 0755u);
    EXPECT_EQ(mode_of(id_file()), 0644u);
    EXPECT_EQ(get(), id) << "read back, not made again";
    // A capacity of 8 leaves room for 7 characters and the terminating null.
    EXPECT_EQ(get(8), id.substr(0, 7)) << "cut to the output";
}

TEST_F(PartitionId, ExistingFilesAreReadAndEmptyOnesRewritten) {
    std::filesystem::create_directories(disk_ + "/QuillonDB");
    // Only the first line is the id, and it is taken as it stands: "ABC|1|2" does not have the
    // form of a generated id, yet it is returned and the file is left alone.
    ASSERT_TRUE(write_file(id_file(), "ABC|1|2\nsecond line"));
    EXPECT_EQ(get(), "ABC|1|2");
    EXPECT_EQ(read_file_text(id_file()), "ABC|1|2\nsecond line");

    // An empty file counts as having no id, so a new one is made and written into it.
    ASSERT_TRUE(write_file(id_file(), ""));
    const std::string id = get();
    EXPECT_TRUE(std::regex_match(id, kPartitionIdFormat)) << id;
    EXPECT_EQ(read_file_text(id_file()), id);
}

TEST_F(PartitionId, LinksAndOtherEntriesInTheWayRefuseTheDisk) {
    const struct {
        const char* what;
        std::function<void(const std::string& disk, const std::string& outside)> prepare;
    } cases[] = {
        {"QuillonDB a link to a folder",
         [](const std::string& d, const std::string& o) { std::filesystem::create_directory_symlink(o, d + "/QuillonDB"); }},
        {"uuid a link to a file",
         [](const std::string& d, const std::string& o) {
             std::filesystem::create_directories(d + "/QuillonDB");
             std::filesystem::create_symlink(o + "/uuid", d + "/QuillonDB/uuid");
         }},
        {"uuid a link to nowhere",
         [](const std::string& d, const std::string& o) {
             std::filesystem::create_directories(d + "/QuillonDB");
             // The target does not exist, so creating the id file through the link would make
             // "new" in the outside folder, which is checked below.
             std::filesystem::create_symlink(o + "/new", d + "/QuillonDB/uuid");
         }},
        {"QuillonDB a file", [](const std::string& d, const std::string&) { write_file(d + "/QuillonDB", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes links without following them, so the outside folder is cleared
        // separately for each case.
        std::filesystem::remove_all(disk_);
        std::filesystem::create_directories(disk_);
        const std::string outside = dir_.file("outside");
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        // Empty on purpose: an empty uuid file is one the code would fill with a new id, so
        // following either link to it would leave text here.
        ASSERT_TRUE(write_file(outside + "/uuid", ""));
        c.prepare(disk_, outside);
        int ret = 0;
        get(64, &ret);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(read_file_text(outside + "/uuid"), "") << "nothing written outside the disk";
        EXPECT_FALSE(exists(outside + "/new"));
    }
    char out[8];
    // Missing arguments give the same -1 as a refused disk.
    EXPECT_EQ(get_partition_uuid(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(get_partition_uuid(disk_.c_str(), nullptr, 8), -1);
}

}  // namespace
}  // namespace disk_test
