// The download name decision step by step, uniqueness against "P" and "P.qd" in a temporary
// folder, hostile names from every source, and the empty final file.
#include "engine/data/file_name_decision.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/data/file_naming.h"
#include "platform/file.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;

// What the origin resource and the connect manager answer; null: no name.
struct FakeSources {
    // Both stay null unless a row names them, so a default FakeSources stands for two sources that
    // know no name.
    const char* server = nullptr;
    const char* best = nullptr;
};

// Returns 0 and leaves out alone when there is no name, or 1 once the name is copied. The decision
// sees only this result and the buffer, never the FakeSources object.
int answer(const char* name, char* out, u32 size) {
    if (name == nullptr) return 0;
    // Copies at most size - 1 bytes and fills the rest of that range with zeros, so the short
    // names used here end in a terminator.
    strncpy(out, name, size - 1);
    return 1;
}

// The owner is the last member of FILE_NAME_SOURCES. Both callbacks get the same FakeSources
// there, and each reads its own field.
int server_name(void* owner, char* out, u32 size) { return answer(static_cast<FakeSources*>(owner)->server, out, size); }
int best_name(void* owner, char* out, u32 size) { return answer(static_cast<FakeSources*>(owner)->best, out, size); }

// Rows are filled by position, so a new field must go to the same place in each table of this
// fixture.
struct Case {
    const char* user;
    const char* url;
    const char* server;
    const char* best;
    const char* hub_suffix;
    // Files created in the empty folder before the decision, to make names taken.
    std::vector<std::string> existing;
    const char* expected;  // the decided name with ".qd", or null for an error
    const char* why;
};

class FileNameDecision : public ::testing::Test {
protected:
    // The policy is set without any object to hold it, so it would outlast the test that changed
    // it. Putting DERIVE back here lets the tests run in any order.
    void TearDown() override { dm_set_decision_filename_policy(FILE_NAME_DECISION_DERIVE); }

    // Runs one case in a fresh folder; the decided name or the error code as text.
    std::string decide(const Case& c) {
        // A new folder for each case keeps the files of one row from forcing a counter on the
        // next.
        TempDir dir;
        for (const std::string& name : c.existing) EXPECT_TRUE(kxm_test::write_file(dir.file(name), "x"));
        // The trailing slash is needed: the decided name is appended directly to this text further
        // down.
        std::string folder = dir.path() + "/";
        FakeSources fake{c.server, c.best};
        // The structure holds plain pointers into folder, fake and the case, so these must live
        // until the decision returns.
        FILE_NAME_SOURCES sources = {c.user, folder.c_str(), c.url, c.hub_suffix, server_name, best_name, &fake};
        char out[1024] = {};
        int ret = file_name_decide(&sources, out, sizeof out);
        // Names and errors share one return type, which lets a table row expect either by
        // comparing text.
        if (ret != 0) return "error " + std::to_string(ret);
        std::string path = folder + out;
        // Checked for every name decided through this helper, so the ordinary rows also prove that
        // the result stays inside the folder.
        EXPECT_EQ(yb_path_is_inside(dir.path().c_str(), path.c_str(), nullptr, 0), 1) << out;
        return out;
    }

    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // A null expectation demands exactly this code; a row that fails with another error
            // does not pass.
            std::string expected = c.expected != nullptr ? c.expected : "error 6157";
            // EXPECT rather than ASSERT, so the rows after a failing one still run.
            EXPECT_EQ(decide(c), expected) << c.why;
        }
    }
};

// Its last part equals the caller's name "clip.mpeg" in the rows that use it. That makes the name
// count as merely the URL's.
const char URL_CLIP[] = "http://example.com/v/clip.mpeg";

// A server suffix can be added or swapped in: "a.avi" with "a.mkv" gives "a.avi.mkv", while
// "song.mp3" with "song.php" gives "song.php". The suffixes of the connect manager and the hub
// replace an unknown one: "report.v1" with "x.pdf" gives "report.pdf". Suffixes compare without
// case, so "Clip.MPEG" adds nothing to "clip.mpeg".
TEST_F(FileNameDecision, DerivedFromTheCallersName) {
    run({
        {"movie", nullptr, "movie.mkv", nullptr, nullptr, {}, "movie.mkv.qd", "the server's suffix is appended"},
        {"a.avi", nullptr, "a.mkv", nullptr, nullptr, {}, "a.avi.mkv.qd", "extensions differ: the server's is added"},
        {"clip.mpeg", URL_CLIP, "Clip.MPEG", nullptr, nullptr, {}, "clip.mpeg.qd",
         "the name is only the URL's and already holds the server's suffix"},
        {"clip.mpeg", URL_CLIP, "clip", nullptr, nullptr, {}, "clip.mpeg.qd",
         "an excellent name stays when the server gives no good one"},
        {"song.mp3", nullptr, "song.php", nullptr, nullptr, {}, "song.php.qd",
         "an excellent name takes a differing server suffix"},
        {"report", nullptr, nullptr, "x.pdf", nullptr, {}, "report.pdf.qd", "the connect manager's suffix"},
        {"report.v1", nullptr, nullptr, "x.pdf", nullptr, {}, "report.pdf.qd", "it replaces the name's own"},
        {"report", nullptr, nullptr, "x.html", nullptr, {}, "report.qd", "only an excellent best name counts"},
        {"data", nullptr, nullptr, nullptr, "iso", {}, "data.iso.qd", "the hub's suffix"},
        {"data.bin2", nullptr, nullptr, nullptr, "iso", {}, "data.iso.qd", "the hub's suffix replaces the own"},
    });
}

// An empty and a null caller's name both count as none. The server's name must have a known
// extension here: "x.php" is passed over for "best.rar", and with an empty URL behind it the
// result is an error.
TEST_F(FileNameDecision, WithoutTheCallersName) {
    run({
        {"", nullptr, "real.zip", "best.rar", nullptr, {}, "real.zip.qd", "the server's excellent name first"},
        {"", nullptr, "x.php", "best.rar", nullptr, {}, "best.rar.qd", "then the connect manager's"},
        {"", "http://example.com/dl/file.exe", nullptr, nullptr, "mp4", {}, "file.exe.qd",
         "an excellent URL name keeps its suffix"},
        {"", "http://example.com/dl/file.xyz", nullptr, nullptr, "mp4", {}, "file.mp4.qd",
         "any other URL name takes the hub's"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, {}, nullptr, "no source at all"},
        {"", "", "x.php", nullptr, nullptr, {}, nullptr, "an empty URL and no good server name"},
    });
}

TEST_F(FileNameDecision, Policy) {
    // Under this policy the other sources have no say: neither ".mkv" from the server nor "iso"
    // from the hub reaches "my.name".
    dm_set_decision_filename_policy(FILE_NAME_DECISION_USER_NAME);
    run({{"my.name", nullptr, "other.mkv", nullptr, "iso", {}, "my.name.qd", "the caller's name as it is"}});
    // A number outside the known policies must end in the no-name error and not fall back to
    // deriving a name.
    dm_set_decision_filename_policy(7);
    run({{"my.name", nullptr, "other.mkv", nullptr, nullptr, {}, nullptr, "an unknown policy gives no name"}});
}

// The counter starts at 0 and stands before the extension. In the last row "photo.jpg" is blocked
// by its ".qd" file and "photo_0.jpg" by the file itself, so "photo_1.jpg" is the first that is
// free in both forms.
TEST_F(FileNameDecision, UniqueAgainstFileAndTemporaryFile) {
    run({
        {"report", nullptr, nullptr, nullptr, nullptr, {"report.qd"}, "report_0.qd", "report.qd exists"},
        {"photo.jpg", nullptr, nullptr, nullptr, nullptr, {"photo.jpg"}, "photo_0.jpg.qd", "photo.jpg exists"},
        {"photo.jpg", nullptr, nullptr, nullptr, nullptr, {"photo.jpg.qd", "photo_0.jpg"}, "photo_1.jpg.qd",
         "both the file and the temporary file count"},
    });
}

TEST_F(FileNameDecision, HostileNamesNeverLeaveTheFolder) {
    // With the caller's name taken as it is, no suffix step runs, and what changes in these rows
    // is the work of the cleaning alone. Separators become underscores, and a name of nothing but
    // dots is replaced whole.
    dm_set_decision_filename_policy(FILE_NAME_DECISION_USER_NAME);
    run({
        {"../../x", nullptr, nullptr, nullptr, nullptr, {}, ".._.._x.qd", "a caller's path"},
        {"a/b", nullptr, nullptr, nullptr, nullptr, {}, "a_b.qd", "a slash"},
        {"..", nullptr, nullptr, nullptr, nullptr, {}, "UNKNOWN_FILE_NAME.qd", "a name of dots"},
    });
    // The server, the connect manager, the hub and the URL are only asked when the name is
    // derived. Bad names are repaired, but a bad hub suffix is dropped, leaving "data" without an
    // extension.
    dm_set_decision_filename_policy(FILE_NAME_DECISION_DERIVE);
    run({
        {"", nullptr, "..\\..\\evil.zip", nullptr, nullptr, {}, ".._.._evil.zip.qd", "a server's backslashes"},
        {"", nullptr, nullptr, "../up.rar", nullptr, {}, ".._up.rar.qd", "a connect manager's path"},
        {"data", nullptr, nullptr, nullptr, "/../../x", {}, "data.qd", "a hub suffix with a path is ignored"},
        {"data", nullptr, nullptr, nullptr, "a\r\nb", {}, "data.qd", "a hub suffix with control bytes is ignored"},
        {"", "http://example.com/%2E%2E", nullptr, nullptr, nullptr, {}, "UNKNOWN_FILE_NAME.qd", "a URL of dots"},
    });
    // The hub's field holds 16 bytes that need not end in a terminator.
    char unterminated[FILE_NAME_HUB_SUFFIX_SIZE + 4];
    // With a field of 16 bytes this makes 19 letters and a terminator, so the first 16 bytes hold
    // no end of string.
    memset(unterminated, 'a', sizeof unterminated);
    // The terminator lies past the field's size but inside the array, so a plain string read still
    // ends within it.
    unterminated[sizeof unterminated - 1] = '\0';
    run({{"data", nullptr, nullptr, nullptr, unterminated, {}, "data.qd", "a suffix that fills its field"}});
}

TEST_F(FileNameDecision, Limits) {
    FakeSources fake;
    // The folder has 5101 characters with its slash, and "name.bin.qd.cfg" adds 15. The sum of
    // 5116 is over the limit of 5111.
    std::string long_dir(5100, 'd');
    long_dir += "/";
    FILE_NAME_SOURCES sources = {"name.bin", long_dir.c_str(), nullptr, nullptr, server_name, best_name, &fake};
    char out[1024] = {};
    EXPECT_EQ(file_name_decide(&sources, out, sizeof out), FILE_NAMING_ERR_NO_NAME)
        << "the temporary file's resume record path would pass 5111 characters";

    // A short folder takes the path limit out of play, and since it does not exist no file can
    // collide. "name.bin" alone would fit in 10 bytes with its terminator, but "name.bin.qd" needs
    // 12.
    sources.file_path = "/nonexistent-kxm-folder/";
    char small[10] = {};
    EXPECT_EQ(file_name_decide(&sources, small, sizeof small), FILE_NAMING_ERR_NAME_TOO_LONG);
}

// No decided name is longer than a folder entry may be: name.qd.cfg fits 255 bytes, shortened with
// its extension kept and no character cut; a long folder shortens it further so that the paths fit
// the file layer. Each name is then created in the folder, temporary file and resume record.
TEST_F(FileNameDecision, DecidedNamesFitTheFileSystems) {
    // One character of three bytes, so a cut at an arbitrary byte would usually split it.
    const std::string cjk = "\xE4\xBD\xA0";
    std::string cjk_name;
    for (int i = 0; i < 100; i++) cjk_name += cjk;
    // 244 letters and ".mkv" make 248 bytes, and ".qd.cfg" brings the entry to exactly 255. With
    // three-byte characters 81 fit, 243 + 4 = 247, since one more would give 250.
    const std::string a244(244, 'a');
    // An empty user means that the URL supplies the name. For a taken name of full length, "_0"
    // needs two bytes, so the stem first drops from 244 to 242 letters. That shorter name is tried
    // without a counter before "_0" is added.
    struct Row {
        std::string user;
        std::string url;
        std::vector<std::string> existing;
        std::string expected;  // without ".qd"
        const char* why;
    } rows[] = {
        {std::string(300, 'a') + ".mkv", "", {}, a244 + ".mkv", "a caller's long name"},
        {"", "http://example.com/" + std::string(1000, 'b') + ".zip", {}, std::string(244, 'b') + ".zip", "a URL's"},
        {cjk_name + ".avi", "", {}, cjk_name.substr(0, 81 * 3) + ".avi", "cut between characters"},
        {std::string(250, 'c') + "\xFF" + std::string(50, 'c') + ".iso", "", {}, std::string(244, 'c') + ".iso",
         "a byte that is no UTF-8"},
        {std::string(300, 'a') + ".mkv", "", {a244 + ".mkv"}, std::string(242, 'a') + ".mkv",
         "a taken name whose counter would not fit is shortened by the counter's length"},
        {std::string(300, 'a') + ".mkv", "", {a244 + ".mkv", std::string(242, 'a') + ".mkv"},
         std::string(242, 'a') + "_0.mkv", "and then counted"},
        {std::string(300, 'n'), "", {}, std::string(248, 'n'), "no extension"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        for (const std::string& name : row.existing) ASSERT_TRUE(kxm_test::write_file(dir.file(name), "x"));
        const std::string folder = dir.path() + "/";
        FakeSources fake;
        // The caller's names must come through without suffix changes, while the URL is only
        // consulted when the name is derived.
        dm_set_decision_filename_policy(row.user.empty() ? FILE_NAME_DECISION_DERIVE : FILE_NAME_DECISION_USER_NAME);
        FILE_NAME_SOURCES sources = {row.user.c_str(), folder.c_str(), row.url.c_str(), nullptr,
                                     server_name,      best_name,      &fake};
        char out[1024] = {};
        ASSERT_EQ(file_name_decide(&sources, out, sizeof out), 0) << row.why;
        EXPECT_EQ(std::string(out), row.expected + ".qd") << row.why;
        EXPECT_LE(strlen(out) + strlen(".cfg"), 255u) << row.why;
        // Creating both entries tests the bound against the real file system and not only against
        // the number 255.
        for (const char* tail : {"", ".cfg"})
            EXPECT_TRUE(kxm_test::write_file(folder + out + tail, "x")) << row.why << ": cannot create " << out << tail;
    }

    // A long folder leaves less room: folder, name and ".qd.cfg" stay within 2047 characters.
    dm_set_decision_filename_policy(FILE_NAME_DECISION_USER_NAME);
    FakeSources fake;
    const std::string user = std::string(300, 'a') + ".mkv";
    // The folder has 24 + 1990 + 1 = 2015 characters. Of the 32 left, ".qd.cfg" takes 7, which
    // leaves 25 for the name: 21 letters and ".mkv".
    const std::string folder = "/nonexistent-kxm-folder/" + std::string(1990, 'd') + "/";
    FILE_NAME_SOURCES sources = {user.c_str(), folder.c_str(), nullptr, nullptr, server_name, best_name, &fake};
    char out[1024] = {};
    ASSERT_EQ(file_name_decide(&sources, out, sizeof out), 0);
    // Equality, not an upper bound: the name must use all the room the folder leaves.
    EXPECT_EQ(folder.size() + strlen(out) + strlen(".cfg"), 2047u);
    EXPECT_STREQ(out + strlen(out) - 7, ".mkv.qd");
    // This folder has 2045 characters. The two that remain cannot hold even ".qd.cfg", so no
    // shortening helps.
    const std::string no_room = "/nonexistent-kxm-folder/" + std::string(2020, 'd') + "/";
    sources.file_path = no_room.c_str();
    EXPECT_EQ(file_name_decide(&sources, out, sizeof out), FILE_NAMING_ERR_NO_NAME) << "the folder leaves no room";
}

// The name buffer works both ways: it receives the decided name, and its old content is the
// fallback when the decision fails. The file gets its final name at once, so neither a ".qd" nor a
// set flag may remain.
TEST_F(FileNameDecision, EmptyFinalFile) {
    TempDir dir;
    std::string folder = dir.path() + "/";
    FakeSources fake{"empty.txt", nullptr};
    FILE_NAME_SOURCES sources = {"", folder.c_str(), nullptr, nullptr, server_name, best_name, &fake};
    char name[1024] = {};
    u32 qd_flag = 0;
    ASSERT_EQ(file_name_create_empty_file(&sources, name, sizeof name, &qd_flag), 0);
    EXPECT_STREQ(name, "empty.txt");
    EXPECT_EQ(qd_flag, 0u);
    EXPECT_EQ(kxm_test::read_file_bytes(dir.file("empty.txt")).size(), 0u);
    EXPECT_EQ(yb_file_exist(dir.file("empty.txt").c_str()), 1);

    // The decision fails: the record's own name is used, with the counters of the final file.
    FILE_NAME_SOURCES nothing = {"", folder.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr};
    // The fallback drops ".qd" because the flag is set, then looks for a free final name. "z.bin"
    // and "z_0.bin" are taken, which leaves "z_1.bin".
    strcpy(name, "z.bin.qd");
    qd_flag = 1;
    ASSERT_TRUE(kxm_test::write_file(dir.file("z.bin"), "x"));
    ASSERT_TRUE(kxm_test::write_file(dir.file("z_0.bin"), "x"));
    ASSERT_EQ(file_name_create_empty_file(&nothing, name, sizeof name, &qd_flag), 0);
    EXPECT_STREQ(name, "z_1.bin");
    EXPECT_EQ(yb_file_exist(dir.file("z_1.bin").c_str()), 1);

    // With no source and an empty record name there is nothing left to fall back on.
    strcpy(name, "");
    EXPECT_EQ(file_name_create_empty_file(&nothing, name, sizeof name, &qd_flag), FILE_NAMING_ERR_NO_NAME);
    // A missing folder has its own error, -1, and is reported even though the caller's name is
    // usable.
    FILE_NAME_SOURCES no_folder = {"a.txt", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(file_name_create_empty_file(&no_folder, name, sizeof name, &qd_flag), -1);
}

// Only the last extension counts, and case does not. Two names without any extension are not the
// same: "a" and "b" give 0.
TEST(FileExtension, IsSame) {
    struct Case {
        const char* a;
        const char* b;
        int same;
    };
    const Case cases[] = {
        {"a.MKV", "b.mkv", 1}, {"a.tar.gz", "b.gz", 1}, {"a.avi", "a.mkv", 0}, {"a", "b", 0}, {"a.avi", "b", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(file_extension_is_same(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
