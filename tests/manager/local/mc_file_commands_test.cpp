// The disk and file-browser commands on a running manager with one folder as its disk C: the
// listing over a fixture tree (system folders, extensions, dot files, a FIFO), the search for
// unfinished downloads (a symbolic-link loop, a deep tree), deletion that never follows a link,
// the volume list with its space, and every path command refusing paths that lead out of the
// volume while canaries outside stay.
// test-labels: unit

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "manager/local/mc_file_commands.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;

// Builds a small tree on a folder that the commands see as disk C, then sends JSON requests
// through reply() and compares the answer texts. gtest runs SetUp before each test, so a test may
// delete or add files without upsetting the next one. disk() and outside() give real paths for
// preparing and checking files, while most requests name the same files as "C:/...". The listing
// and search results depend on the exact names, sizes and links made here, so a new entry in the
// tree can change expected replies in several tests.
class FileCommands : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        // The names come in near pairs: "found.000" has the three digits of a system folder and
        // "found.12" has only two, and RECYCLER stands both at the top and under sub to show that
        // depth matters.
        for (const char* dir : {"Movies", "RECYCLER", "found.000", "FOUND.123", "found.12", "sub/RECYCLER", "sub/deep"}) {
            fs::create_directories(disk(dir));
        }
        // Five bytes each, which is the "5" the listing must show. sub/x.mkv.qd is the only file
        // here that the search for unfinished downloads counts.
        for (const char* file : {"a.MKV", "b.rmvb", "c.txt", ".hidden.mkv", "noext", "clip.avsts", "sub/x.mkv.qd"}) {
            ASSERT_TRUE(kxm_test::write_file(disk(file), std::string("12345")));
        }
        // The name passes the extension rule, so only a check of the file's kind can keep this
        // FIFO out of the listing.
        ASSERT_EQ(mkfifo(disk("p.mkv").c_str(), 0644), 0);
        // A walk that followed this link would go sub/deep/loop/deep/loop and so on without
        // reaching an end.
        fs::create_directory_symlink(disk("sub"), disk("sub/deep/loop"));  // a loop back up the tree
        ASSERT_TRUE(kxm_test::write_file(outside("canary"), std::string("keep")));
        fs::create_directory_symlink(outside(), disk("out"));  // inside the volume, pointing out
    }
};

TEST_F(FileCommands, ListingHidesSystemFoldersOnlyAtTheTopAndKeepsVideoFiles) {
    const std::string top = reply(R"({"19":["C:/","tok%20en"]})");
    // rfind with position 0 tests the start of the text only. Element 1 must be the real path
    // through the volume's link, although the request said "C:/".
    EXPECT_EQ(top.rfind("[ 0, " + as_reply_text(link_ + "/") + ", ", 0), 0u) << top;
    for (const char* listed : {R"([ 0, "a.MKV", "5" ])", R"([ 0, "b.rmvb", "5" ])", R"([ 0, "clip.avsts", "5" ])",
                               R"([ 1, "Movies", "0" ])", R"([ 1, "found.12", "0" ])", R"([ 1, "sub", "0" ])",
                               R"("tok%20en")"}) {
        EXPECT_NE(top.find(listed), std::string::npos) << listed << " in " << top;
    }
    // These are searched as bare pieces of text, so "hidden" also catches ".hidden.mkv"; "out"
    // carries its quotes so that only a whole name matches.
    for (const char* hidden : {"c.txt", "hidden", "noext", "RECYCLER", "found.000", "FOUND.123", "QuillonDB", "p.mkv",
                               "\"out\""}) {
        EXPECT_EQ(top.find(hidden), std::string::npos) << hidden << " in " << top;
    }
    // One level down the same names are ordinary folders; the trailing '/' is added.
    const std::string sub = reply(R"({"19":["C:/sub","t"]})");
    EXPECT_NE(sub.find(R"([ 1, "RECYCLER", "0" ])"), std::string::npos) << sub;
    // Replies write '/' as "\/", so the text looked for is sub\/ followed by the closing quote.
    EXPECT_NE(sub.find("sub\\/\""), std::string::npos) << "element 1 ends with '/': " << sub;
    EXPECT_EQ(sub.find("x.mkv.qd"), std::string::npos) << sub;
    EXPECT_EQ(reply(R"({"19":["C:/nothing/","t"]})"), "[-1]");
    EXPECT_EQ(reply(R"({"19":["C:/",5]})"), "[105477]");
}

TEST_F(FileCommands, UnfinishedDownloadSearch) {
    EXPECT_EQ(reply(R"({"21":["C:/"]})"), "[ 0, 1 ]") << "sub/x.mkv.qd, past a link loop";
    EXPECT_EQ(reply(R"({"21":["C:/Movies"]})"), "[ 0, 0 ]");
    EXPECT_EQ(reply(R"({"21":["C:/sub/deep"]})"), "[ 0, 0 ]") << "the loop link is not followed";
    EXPECT_EQ(reply(R"({"21":["C:/a.MKV"]})"), "[-1]") << "a plain file cannot be listed";
    // The same folder answered 0 above, so this one file must be what changes the result to 1.
    ASSERT_TRUE(kxm_test::write_file(disk("Movies/old.CFG"), std::string("x")));
    EXPECT_EQ(reply(R"({"21":["C:/Movies"]})"), "[ 0, 1 ]") << "the extension in any case";

    // A tree whose paths pass 1024 characters is refused, not searched with cut names.
    std::string deep = disk("long");
    // Six names of 200 characters, each with its '/', add 6 * 201 = 1206 characters, which passes
    // 1024 whatever the length of the disk's own path. Each single name stays short enough for
    // common file systems to create it.
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
    fs::create_directories(deep);
    EXPECT_EQ(reply(R"({"21":["C:/long"]})"), "[102438]");
    // Folders below the depth cap are not searched.
    std::string chain = disk("chain");
    // Two levels more than the cap put x.qd out of the walk's reach. Unlike the overlong path,
    // this is no error: the search succeeds and reports 0.
    for (int i = 0; i < MC_WALK_DEPTH_MAX + 2; ++i) chain += "/d";
    fs::create_directories(chain);
    ASSERT_TRUE(kxm_test::write_file(chain + "/x.qd", std::string("x")));
    EXPECT_EQ(reply(R"({"21":["C:/chain"]})"), "[ 0, 0 ]");
}

TEST_F(FileCommands, DeletionRemovesATreeButNotWhatItsLinksPointTo) {
    fs::create_directories(disk("gone/inner"));
    ASSERT_TRUE(kxm_test::write_file(disk("gone/inner/f.mkv"), std::string("x")));
    // One link to a folder and one to a file, both leading out of the volume: the deletion has to
    // remove the links themselves and leave the canary's content intact.
    fs::create_directory_symlink(outside(), disk("gone/inner/escape"));
    fs::create_symlink(outside("canary"), disk("gone/canary-link"));
    EXPECT_EQ(reply(R"({"20":["C:/gone"]})"), "[0]");
    EXPECT_FALSE(fs::exists(disk("gone")));
    EXPECT_EQ(kxm_test::read_file_text(outside("canary")), "keep");
    EXPECT_EQ(reply(R"({"20":["C:/c.txt"]})"), "[0]");
    EXPECT_FALSE(fs::exists(disk("c.txt")));
    // A missing path inside the volume answers -1, which keeps it apart from the 105477 of a
    // refused path.
    EXPECT_EQ(reply(R"({"20":["C:/missing"]})"), "[-1]");
}

TEST_F(FileCommands, PathsThatLeaveTheVolumeAreRefused) {
    // Begins with the volume's own link, so a check that only compared the start of the text would
    // accept it; the ".." parts then climb out.
    const std::string escape_via_link = link_ + "/../../outside/canary";
    const std::string paths[] = {
        "/etc", "/etc/passwd", "C:/../../etc", "C:/a/../../..", "C:/out/canary", "C:/out",
        escape_via_link, "../x", "a/b", "a\\\\b", "Q:/nothing", outside("canary"),
    };
    const char* commands[] = {"17", "18", "19", "20", "21", "22", "33"};
    for (const std::string& path : paths) {
        for (const char* command : commands) {
            // Command 19 also answers 105477 when its second argument is no text, so 19 and 22 get
            // an empty one here to leave the path as the reason for the refusal.
            const std::string extra = std::string(command) == "19" || std::string(command) == "22" ? ",\"\"" : "";
            const std::string request = std::string("{\"") + command + "\":[" + quoted(path) + extra + "]}";
            EXPECT_EQ(reply(request), "[105477]") << request;
        }
    }
    // Command 20 deletes, so the reply alone is not enough: the canary must still be there after
    // the 84 requests (12 paths, 7 commands).
    EXPECT_EQ(kxm_test::read_file_text(outside("canary")), "keep");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(FileCommands, VolumeAndAbsolutePathsWork) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // Command 17 answers 1 for a file or a folder that exists, 18 only for a folder. "%2E" is
    // decoded to '.' before the lookup, and "%00" refuses the whole path instead of cutting it
    // down to the existing C:/a.MKV. Command 33 gives an empty text for a missing file and for the
    // FIFO.
    const Case cases[] = {
        {R"({"17":["C:/a.MKV"]})", "[ 0, 1 ]"},
        {R"({"17":["C:/Movies/"]})", "[ 0, 1 ]"},
        {R"({"18":["C:/a.MKV"]})", "[ 0, 0 ]"},
        {R"({"18":["C:/Movies"]})", "[ 0, 1 ]"},
        {R"({"17":["C:/missing"]})", "[ 0, 0 ]"},
        {R"({"17":["C:/QDDOWNLOAD/"]})", "[ 0, 1 ]"},
        {R"({"17":["C:/b%2Ermvb"]})", "[ 0, 1 ]"},
        {"{\"17\":[" + quoted(disk("a.MKV")) + "]}", "[ 0, 1 ]"},
        {"{\"18\":[" + quoted(link_ + "/Movies") + "]}", "[ 0, 1 ]"},
        {R"({"17":["C:/a.MKV%00x"]})", "[105477]"},
        {R"({"17":[7]})", "[105477]"},
        {R"({"33":["C:/missing"]})", R"([ 0, "" ])"},
        {R"({"33":["C:/p.mkv"]})", R"([ 0, "" ])"},
        {R"({"7":[]})", R"([ 0, "C:\/QDDOWNLOAD\/" ])"},
        {R"({"8":["C:/"]})", "[0]"},
        {R"({"8":["Q:/"]})", "[102404]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply(c.request), c.reply) << c.request;
    }
    const std::string cid = reply(R"({"33":["C:/a.MKV"]})");
    // The empty reply has 9 characters, so 49 are expected: exactly 40 between the quotes. Their
    // value is not compared.
    EXPECT_EQ(cid.size(), std::string(R"([ 0, "" ])").size() + 40) << cid;
    EXPECT_EQ(reply(R"({"47":[]})"), "[ 0, [ \"C\", " + as_reply_text(fs::read_symlink(link_).string()) + " ] ]")
        << "the mount folder the link names";
}

TEST_F(FileCommands, MountFoldersSkipAVolumeWhoseLinkWentAway) {
    // Only the link goes away; the folder behind it stays, and the command still succeeds with an
    // empty list.
    ASSERT_EQ(unlink(link_.c_str()), 0);
    EXPECT_EQ(reply(R"({"47":[]})"), "[ 0 ]");
}

TEST_F(FileCommands, SpaceOfTheVolumesInKilobytes) {
    // The amounts depend on the machine running the test, so only the fixed start of each reply is
    // compared.
    const std::string all = reply(R"({"11":[]})");
    EXPECT_EQ(all.rfind(R"([ 0, [ [ "C", )", 0), 0u) << all;
    const std::string free_only = reply(R"({"12":[]})");
    EXPECT_EQ(free_only.rfind("[ 0, ", 0), 0u) << free_only;
    EXPECT_NE(free_only, "[ 0, -1 ]");
}

}  // namespace
}  // namespace control_test
