// Destroying a torrent task with its files, over files laid out in the disk folder as the engine
// leaves them for a torrent made by mktorrent (sub-folders, a padding file, unfinished files with
// their records, the boundary temp file and its index): exactly the task's files go, and a torrent
// or a folder that points elsewhere deletes nothing outside the task's folder.
// test-labels: unit concurrency

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/manager/core/task_ops_env.h"

namespace task_test {
namespace {

using Paths = std::vector<std::string>;

class DestroyTest : public BtOpsTest {
protected:
    int destroy(u32 id, u32 with_files = 1) { return call(dt_destroy_task, id, with_files); }
    void put(const std::string& sub) {
        const std::string path = on_disk("QDDOWNLOAD/" + sub);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(write_file(path, "x"));
    }
};

TEST_F(DestroyTest, ExactlyTheTasksFilesGo) {
    const std::string torrent = make("pack", {{"a.bin", 2000},
                                              {"_____padding_file_0", 700},
                                              {"sub/b.bin", 3000},
                                              {"sub/deep/c.bin", 1500},
                                              {"sub/deep/d.bin", 900}});
    const std::string hash = hash_of(torrent);
    ASSERT_EQ(hash.size(), 40u);
    const u32 id = bt_task("pack", nullptr, 1);
    ASSERT_TRUE(exists(on_disk("QDDOWNLOAD/" + hash + ".torrent"))) << "the seed moved into the folder";
    // Finished, unfinished (with its record) and missing sub-files, the boundary temp file and its
    // index; beside them a file of the user's and another task's file.
    put("pack/a.bin");
    put("pack/_____padding_file_0");
    put("pack/sub/b.bin.qd");
    put("pack/sub/b.bin.qd.cfg");
    put("pack/sub/deep/c.bin");
    put("pack/" + hash + ".tmp");
    put("pack/" + hash + ".tmp.cfg");
    put("pack/notes.txt");
    put("other.iso");
    ASSERT_TRUE(std::filesystem::create_directories(on_disk("QDDOWNLOAD/pack/sub/empty")));

    engine_.clear_calls();
    EXPECT_EQ(destroy(id), SUCCESS);
    EXPECT_EQ(tree(on_disk("QDDOWNLOAD")), (Paths{"other.iso", "pack", "pack/notes.txt"}));
    EXPECT_FALSE(view(id).found);
    EXPECT_EQ(rows("select count(*) from bt_sub_info;"), "0\n");
    EXPECT_EQ(engine_.count("kx_remove_tmp_file"), 0u) << "torrent files are the manager's to delete";

    // A torrent of one file keeps it in the directory itself, with the temp file beside it; the
    // seed kept where the user had it on the disk is deleted as well.
    const std::string single = make("solo", {{"s.bin", 5000}});
    const std::string solo_hash = hash_of(single);
    const u32 solo = bt_task("solo");
    put("s.bin.qd");
    put("s.bin.qd.cfg");
    put(solo_hash + ".tmp");
    put(solo_hash + ".tmp.cfg");
    EXPECT_EQ(destroy(solo), SUCCESS);
    EXPECT_EQ(tree(on_disk("QDDOWNLOAD")), (Paths{"other.iso", "pack", "pack/notes.txt"}));
    EXPECT_FALSE(exists(single));
}

// A title folder that is a link to a folder outside, and a torrent whose names climb out: the
// canary folder beside the task's folder keeps everything.
TEST_F(DestroyTest, NothingOutsideTheTasksFolder) {
    const std::string canary = on_disk("canary");
    for (const char* name : {"a.bin", "sub/b.bin", "keep.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(canary + "/" + name).parent_path());
        ASSERT_TRUE(write_file(canary + "/" + name, "precious"));
    }
    const Paths before = tree(canary);

    make("linked", {{"a.bin", 2000}, {"sub/b.bin", 3000}});
    const u32 linked = bt_task("linked");
    std::filesystem::create_directories(on_disk("QDDOWNLOAD"));
    ASSERT_EQ(symlink(canary.c_str(), on_disk("QDDOWNLOAD/linked").c_str()), 0);
    EXPECT_EQ(destroy(linked), SUCCESS);
    EXPECT_EQ(tree(canary), before);

    // Title and folder ".." in the torrent (names of the same length replaced in mktorrent's file):
    // joined naively they would name the disk's top, where a canary file waits.
    make_names_climb(make("xx", {{"yy/a.bin", 4000}}));
    ASSERT_TRUE(write_file(on_disk("a.bin"), "precious"));
    Request r;
    r.type = DT_TASK_TYPE_BT;
    r.seed = in_volume("seeds/xx.torrent");
    r.dir = in_volume("canary/inner");
    r.create_paused = 1;
    const Created hostile = create(r);
    ASSERT_EQ(hostile.result, SUCCESS);
    EXPECT_EQ(destroy(hostile.id), SUCCESS);
    EXPECT_TRUE(exists(on_disk("a.bin")));
    EXPECT_EQ(tree(canary), (Paths{"a.bin", "inner", "keep.txt", "sub", "sub/b.bin"}));
}

}  // namespace
}  // namespace task_test
