// The volume list and the download paths on the manager thread of a kxm started the normal way:
// links made by the test in the runtime folder, the default volume, the mapping of the user's
// paths and the refusal of every path that would leave a volume, and the remount.
// test-labels: unit concurrency

#include "manager/core/mx_volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "manager/core/mx_manager.h"
#include "manager/core/task_list_errors.h"
#include "platform/errors.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// A test lays out folders as disks, links them under drive letters in the runtime folder and has
// the manager rebuild its volume list with mx_init_sys_path_info. Every call into the volume code
// goes through on_manager, so it runs on the manager thread and only copied results come back to
// the test. Changed links have no effect on the list until rebuild() runs, which is why set_links
// is followed by a rebuild. Some tests also call the code before the first rebuild, to see its
// answers without volumes.
class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kxm_init(nullptr), SUCCESS); }
    void TearDown() override {
        kxm_uninit();
        mx_volumes_set_mount_program_for_test(nullptr);
    }

    std::string volumes() const { return home_.runtime("volumes"); }
    std::string link_path(const std::string& name) const { return volumes() + "/" + name; }
    // Creates the folder as well as naming it; a second call with the same name just returns the
    // same path.
    std::string folder(const std::string& name) const {
        const std::string path = home_.root() + "/disks/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // Links named name -> target in the links folder, which is emptied first.
    void set_links(const std::vector<std::pair<std::string, std::string>>& links) {
        // remove_all deletes the links themselves and does not follow them, so the disk folders
        // and their content stay.
        std::filesystem::remove_all(volumes());
        std::filesystem::create_directories(volumes());
        for (const auto& link : links) ASSERT_EQ(symlink(link.second.c_str(), link_path(link.first).c_str()), 0);
    }
    // Runs fn on the manager thread; a closure that did not run fails the test.
    template <typename Fn>
    auto on_manager(Fn fn) -> std::invoke_result_t<Fn> {
        // Holds a default value in case the closure never runs, so fn must return a type that can
        // be built empty. The closure refers to locals of this function and must be finished
        // before run returns.
        std::invoke_result_t<Fn> value{};
        EXPECT_TRUE(driver_.run([&] { value = fn(); }));
        return value;
    }
    int rebuild() {
        return on_manager([] { return mx_init_sys_path_info(); });
    }
    std::vector<std::string> names() {
        // The names are copied into strings while still on the manager thread, so the test holds
        // no pointer into the list.
        return on_manager([] {
            std::vector<std::string> found;
            LIST* list = mx_get_g_sys_volume_info_list();
            // The list is a ring whose head carries no element; the walk ends on coming back to
            // the head.
            for (LIST_NODE* node = list->next; node != list; node = node->next) {
                found.push_back(static_cast<MX_VOLUME_INFO*>(node->element)->name);
            }
            return found;
        });
    }
    // The default download folder in the user's form, or "-1".
    std::string default_folder() {
        return on_manager([] {
            char buffer[MX_DOWNLOAD_PATH_SIZE] = {};
            return mx_get_download_volume_path(buffer) == SUCCESS ? std::string(buffer) : std::string("-1");
        });
    }

    // The members are built before SetUp and destroyed after TearDown, so the home folder and the
    // engine exist for as long as kxm runs.
    KxmHome home_;
    FakeEngine engine_;
    ManagerDriver driver_;
};

TEST_F(VolumeTest, DefaultVolumeIsCElseTheFirstLetter) {
    // The links are given out of order to show that the list is sorted and that names lose their
    // colon. With E and D and no C, the first letter after sorting, D, is chosen.
    const struct {
        std::vector<std::string> letters;
        std::vector<std::string> sorted;
        std::string default_folder;
    } cases[] = {
        {{"E:", "C:"}, {"C", "E"}, "C:/QDDOWNLOAD/"},
        {{"E:", "D:"}, {"D", "E"}, "D:/QDDOWNLOAD/"},
        {{"F:"}, {"F"}, "F:/QDDOWNLOAD/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_folder);
        std::vector<std::pair<std::string, std::string>> links;
        for (const std::string& letter : c.letters) links.push_back({letter, folder(letter)});
        set_links(links);
        ASSERT_EQ(rebuild(), SUCCESS);
        EXPECT_EQ(names(), c.sorted);
        EXPECT_EQ(default_folder(), c.default_folder);
        // The first two characters, such as "C:", are also the name of the disk folder, so the
        // next check looks at the link's target and not through the link.
        const std::string chosen = c.default_folder.substr(0, 2);
        EXPECT_TRUE(std::filesystem::is_directory(folder(chosen) + "/QDDOWNLOAD")) << "made on the default disk";
    }
}

TEST_F(VolumeTest, OnlyLinksToFoldersAreVolumes) {
    const std::string target = folder("c");
    write_file(home_.root() + "/a-file", "x");
    // D: points nowhere, E: points at a plain file, and .G: has a good target but a name that
    // starts with a dot; none of them may appear in the list.
    set_links({{"C:", target},
               {"D:", home_.root() + "/nowhere"},
               {"E:", home_.root() + "/a-file"},
               {".G:", target}});
    // A real folder instead of a link does not count, even under a proper letter.
    std::filesystem::create_directories(volumes() + "/F:");
    ASSERT_EQ(rebuild(), SUCCESS);
    EXPECT_EQ(names(), std::vector<std::string>{"C"});

    struct Case {
        const char* what;
        std::function<void()> prepare;
        int result;
    };
    // Having no entries is a normal state and succeeds, whereas entries of which none can be used
    // are an error.
    const Case cases[] = {
        {"no links folder", [this] { std::filesystem::remove_all(volumes()); }, SUCCESS},
        {"an empty links folder", [this] { set_links({}); }, SUCCESS},
        {"nothing usable in it", [this] { set_links({{"D:", home_.root() + "/nowhere"}}); }, MX_ERR_NO_VOLUME},
        {"more than 16 entries",
         [this, &target] {
             set_links({});
             // Makes the 17 links C: to S:, all with a good target, so only their number can be
             // the reason for the refusal.
             for (int i = 0; i < 17; ++i) symlink(target.c_str(), link_path(std::string(1, char('C' + i)) + ":").c_str());
         },
         MX_ERR_TOO_MANY_VOLUMES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        EXPECT_EQ(rebuild(), c.result);
        // A volume was listed before the first case, so an empty list shows that the old entries
        // go even when the rebuild fails.
        EXPECT_TRUE(names().empty());
        EXPECT_EQ(default_folder(), "-1") << "no volumes, no default";
    }
}

TEST_F(VolumeTest, UserPathsMapOntoTheLinksAndNeverLeaveAVolume) {
    const std::string c = folder("c");
    const std::string outside = folder("outside");
    std::filesystem::create_directories(c + "/movies");
    // A link inside the volume that leads out of it: the text of a path through it looks harmless,
    // so refusing it takes resolving the links.
    std::filesystem::create_directory_symlink(outside, c + "/way-out");
    set_links({{"C:", c}, {"D:", folder("d")}});
    const std::string links = volumes() + "/";

    EXPECT_EQ(on_manager([] {
                  char path[MX_DISK_PATH_ROOM] = "C:/x";
                  return mx_get_disk_download_path(path);
              }),
              -1)
        << "no volumes yet";
    ASSERT_EQ(rebuild(), SUCCESS);

    // Two forms are accepted. A path that starts with a capital letter from the volume range is
    // rewritten onto the links folder, so "C:/x" becomes the folder's path plus "C:/x"; an
    // absolute path stays as it is but must lie in a volume, by its disk folder or by its link.
    // Parts such as "..", "." or an empty one are refused, also when written with backslashes. Z:
    // shows that SUCCESS does not mean the volume exists.
    const struct {
        std::string path;
        int result;
        std::string mapped;  // empty: the path stays as it was
    } cases[] = {
        {"C:/x", SUCCESS, links + "C:/x"},
        {"C:/movies/a.mkv", SUCCESS, links + "C:/movies/a.mkv"},
        {"C:/new/dir/", SUCCESS, links + "C:/new/dir/"},
        {"C:/", SUCCESS, links + "C:/"},
        {"Z:/x", SUCCESS, links + "Z:/x"},  // not linked, still mapped
        {"disk C:/x", ERR_INVALID_ARGUMENT, ""},  // the letter must come first
        {"AC:/movies", ERR_INVALID_ARGUMENT, ""},
        {"c:/x", ERR_INVALID_ARGUMENT, ""},
        {"B:/x", ERR_INVALID_ARGUMENT, ""},
        {":/x", ERR_INVALID_ARGUMENT, ""},
        {"C:x", -1, ""},
        {"C:/../../etc", ERR_INVALID_ARGUMENT, ""},
        {"C:/a/../../b", ERR_INVALID_ARGUMENT, ""},
        {"C:/a/./b", ERR_INVALID_ARGUMENT, ""},
        {"C:/a//b", ERR_INVALID_ARGUMENT, ""},
        {"C:/a\\..\\..\\etc", ERR_INVALID_ARGUMENT, ""},
        {"C:/..", ERR_INVALID_ARGUMENT, ""},
        {"C:/" + std::string(4100, 'a'), ERR_PATH_TOO_LONG, ""},
        {c + "/movies/new/", SUCCESS, ""},
        {c, SUCCESS, ""},
        {links + "C:/movies/b.mkv", SUCCESS, ""},
        {links + "D:", SUCCESS, ""},
        {outside + "/x", DT_ERR_BAD_PATH, ""},
        {c + "/way-out/x/y", DT_ERR_BAD_PATH, ""},
        {c + "/way-out", DT_ERR_BAD_PATH, ""},
        {c + "/../outside/x", ERR_INVALID_ARGUMENT, ""},
        {"/", DT_ERR_BAD_PATH, ""},
        {"/etc/passwd", DT_ERR_BAD_PATH, ""},
    };
    for (const auto& t : cases) {
        // Cut to 80 characters, since one of the paths is over 4000 long.
        SCOPED_TRACE(t.path.substr(0, 80));
        std::string after;
        const int result = on_manager([&] {
            // The path is rewritten in place and grows by the links folder's path, so the buffer
            // needs the full room and not just the length of the input.
            std::vector<char> path(MX_DISK_PATH_ROOM, '\0');
            snprintf(path.data(), path.size(), "%s", t.path.c_str());
            const int ret = mx_get_disk_download_path(path.data());
            after = path.data();
            return ret;
        });
        EXPECT_EQ(result, t.result);
        // A refused path must also be left unchanged in the buffer.
        EXPECT_EQ(after, t.mapped.empty() ? t.path : t.mapped);
    }
}

TEST_F(VolumeTest, TaskPathsFindTheirVolumeOnlyAtASlash) {
    set_links({{"C:", folder("c")}, {"D:", folder("d")}});
    ASSERT_EQ(rebuild(), SUCCESS);
    const std::string c = link_path("C:");
    // The prefix is the length of the link path without the slash after it; both links have
    // equally long names, so the size of C: serves for D: too. "C:x/" begins with the text of a
    // link but is refused, as no slash follows it. The disk folder's own path, which the download
    // path check accepts, is refused here.
    const struct {
        std::string path;
        int result;
        u32 prefix;
    } cases[] = {
        {c + "/QDDOWNLOAD/", SUCCESS, static_cast<u32>(c.size())},
        {c, SUCCESS, static_cast<u32>(c.size())},
        {link_path("D:") + "/x/", SUCCESS, static_cast<u32>(c.size())},
        {c + "x/QDDOWNLOAD/", DT_ERR_BAD_PATH, 0},
        {c + "/../D:/x/", DT_ERR_BAD_PATH, 0},
        {c + "/a/./b/", DT_ERR_BAD_PATH, 0},
        {home_.root() + "/disks/c/x/", DT_ERR_BAD_PATH, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.path);
        // Zeroed for each case, so a prefix from an earlier path cannot be mistaken for this
        // one's.
        DT_TASK_INFO info{};
        EXPECT_EQ(on_manager([&] { return mx_init_disk_volume_task_info(t.path.c_str(), &info); }), t.result);
        EXPECT_EQ(info.volume_prefix_len, t.prefix);
    }
    EXPECT_EQ(on_manager([] { return mx_init_disk_volume_task_info(nullptr, nullptr); }), ERR_INVALID_ARGUMENT);
}

TEST_F(VolumeTest, DownloadFolderSpaceNamesAndTargetsOfTheVolumes) {
    // Without volumes the setting gives the folder, the buffer's text being its default.
    EXPECT_EQ(on_manager([] {
                  char buffer[MX_DOWNLOAD_PATH_SIZE] = "./";
                  mx_get_download_path_imp(buffer);
                  return std::string(buffer);
              }),
              "./");
    // Reading the setting also stored the buffer's text as its default.
    EXPECT_NE(read_file_text(home_.cfg("kxm.cfg")).find("system.download_path=./"), std::string::npos);
    EXPECT_EQ(on_manager([] {
                  // kb starts at 7 and is added to the answer, so the sum matches only if the
                  // failed call has also set kb to 0.
                  u64 kb = 7;
                  return mx_get_default_path_space(&kb) + static_cast<int>(kb);
              }),
              MX_ERR_NO_VOLUME);

    set_links({{"C:", folder("c")}, {"D:", folder("d")}});
    ASSERT_EQ(rebuild(), SUCCESS);
    EXPECT_EQ(on_manager([] {
                  // The same default as before, but now the volumes decide and the "./" stored in
                  // the settings is no longer used.
                  char buffer[MX_DOWNLOAD_PATH_SIZE] = "./";
                  mx_get_download_path_imp(buffer);
                  return std::string(buffer);
              }),
              link_path("C:") + "/QDDOWNLOAD/");
    EXPECT_EQ(on_manager([] {
                  u64 kb = 0;
                  return mx_get_default_path_space(&kb) == SUCCESS && kb > 0;
              }),
              true);
    EXPECT_EQ(on_manager([] {
                  // The caller supplies the list head and empties the list afterwards; the names
                  // are joined before list_clear drops their nodes.
                  LIST names;
                  list_init(&names);
                  mx_get_all_disk_volume(&names);
                  std::string joined;
                  for (LIST_NODE* node = names.next; node != &names; node = node->next) {
                      joined += static_cast<const char*>(node->element);
                  }
                  list_clear(&names);
                  return joined;
              }),
              "CD");
    // The text matches as a part of a link's target: "disks/d" occurs in the target of D:, while
    // no volume has "disks/e". An empty text is refused, although it would be a part of any
    // target.
    EXPECT_EQ(on_manager([] { return mx_check_volume("disks/d"); }), 1);
    EXPECT_EQ(on_manager([] { return mx_check_volume("disks/e"); }), 0);
    EXPECT_EQ(on_manager([] { return mx_check_volume(""); }), 0);
}

TEST_F(VolumeTest, ChosenVolumeIsRemountedWithFixedArguments) {
    const std::string record = home_.root() + "/mount-args";
    const std::string program = home_.root() + "/fake-mount";
    ASSERT_TRUE(write_file(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + "'\nexit 3\n"));
    chmod(program.c_str(), 0755);
    mx_volumes_set_mount_program_for_test(program.c_str());

    // No volumes are loaded yet; the X: call below gets the same answer with volumes loaded but
    // none of that letter.
    EXPECT_EQ(on_manager([] { return mx_set_download_path_volume("C:/x"); }), MX_ERR_NO_MATCHING_VOLUME);
    set_links({{"C:", folder("c")}, {"E:", folder("e")}});
    ASSERT_EQ(rebuild(), SUCCESS);
    EXPECT_EQ(on_manager([] { return mx_set_download_path_volume("X:/x"); }), MX_ERR_NO_MATCHING_VOLUME);
    // Neither refused call may have started the program.
    EXPECT_FALSE(std::filesystem::exists(record));

    // SUCCESS although the program exits with 3: a failed remount does not undo the choice of
    // volume.
    EXPECT_EQ(on_manager([] { return mx_set_download_path_volume("E:/QDDOWNLOAD/"); }), SUCCESS);
    // Exactly three arguments, the last being the link and not the path that was passed in.
    // Reading the record straight away relies on the call having waited for the program.
    EXPECT_EQ(read_file_text(record), "-o\nremount,rw\n" + link_path("E:") + "\n");
    EXPECT_EQ(default_folder(), "E:/QDDOWNLOAD/");
    // The saved index counts from 1 in the sorted list: C is 1 and E is 2.
    EXPECT_NE(read_file_text(home_.cfg("kxm.cfg")).find("system.download_volume_index=2\n"), std::string::npos);
}

}  // namespace
}  // namespace kxm_test
