// The data manager's file name in a temporary folder: the decision fed from its file record, a fake
// origin resource and a fake task, the empty final file, the final rename and ".qd" drop of the
// file record, and the file-name-changed notice.
#include "engine/task/data_manager.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;

// Stands in for an origin resource: its type and the name its server gave (null: none).
struct FakeResource {
    u32 type;
    const char* server_name;
    // Counts the name questions asked through either server-name slot of the table, so a test can
    // show that a decision did not ask the origin at all.
    int calls = 0;
    // Stays -1 until a name is asked for, which no real force argument in these tests equals, so 0
    // afterwards shows that the decision asked without forcing.
    int last_force = -1;
};

// Stands in for the P2SP task: the best name its connect manager knows (null: none).
struct FakeTask {
    const char* best_name;
};

// The tests put a FakeResource's address into origin_resource, so the table's functions have to
// cast it back before use. There is no real RESOURCE behind the pointer; code that read a RESOURCE
// field directly would read the fake's bytes instead.
FakeResource* fake(RESOURCE* resource) { return reinterpret_cast<FakeResource*>(resource); }

// Common body of both name answers. The buffer is zeroed first and at most size - 1 bytes are
// copied, so the text is terminated even when it is cut. A null name leaves an empty text and
// returns 0, meaning no name; otherwise it returns 1. The size must be at least 1, because size -
// 1 is unsigned.
int answer(const char* name, char* out, u32 size) {
    memset(out, 0, size);
    if (name == nullptr) return 0;
    strncpy(out, name, size - 1);
    return 1;
}

u32 fake_type(RESOURCE* r) { return fake(r)->type; }
int fake_server_name(RESOURCE* r, char* out, u32 size, int force) {
    fake(r)->calls++;
    fake(r)->last_force = force;
    return answer(fake(r)->server_name, out, size);
}
int fake_best_name(P2SP_TASK* task, char* out, u32 size) {
    return answer(reinterpret_cast<FakeTask*>(task)->best_name, out, size);
}

// The initializer is positional, so its order has to follow the fields of the interface struct.
// The server-name fake fills two neighbouring slots: whichever of them the decision asks, it gets
// the same name and the same counter goes up.
const CORRECT_RESOURCE_INTERFACE FAKE_CONNECTIONS = {fake_type,        nullptr,         nullptr, nullptr,
                                                     fake_server_name, fake_server_name, fake_best_name,
                                                     nullptr,          nullptr,          nullptr};

// Short names for the case table. NO_ORIGIN belongs to the tests alone: it leaves origin_resource
// null instead of reaching fake_type.
enum { PEER = RESOURCE_TYPE_P2P, HTTP = RESOURCE_TYPE_HTTP, FTP = RESOURCE_TYPE_FTP, NO_ORIGIN = 0 };

// The assertion returns from this helper alone. A failed write is reported, but the calling test
// goes on.
void touch(const TempDir& dir, const std::string& name) { ASSERT_TRUE(kxm_test::write_file(dir.file(name), "x")); }
bool exists(const TempDir& dir, const std::string& name) { return yb_file_exist(dir.file(name).c_str()) == 1; }

// Gives each test a zeroed data manager whose file record points at an empty temporary folder,
// with the fake connections table installed. Tests name a source by setting origin_resource, and
// leave it null for a download without one.
class DataManagerName : public ::testing::Test {
protected:
    void SetUp() override {
        dm_ = std::make_unique<DATA_MANAGER>();
        memset(dm_.get(), 0, sizeof(DATA_MANAGER));
        ASSERT_EQ(init_file_info(&dm_->file_info, dm_.get()), SUCCESS);
        // The folder is handed over with its trailing slash, as in the per-case folders further
        // down.
        folder_ = dir_.path() + "/";
        ASSERT_EQ(file_info_set_user_name(&dm_->file_info, "", folder_.c_str()), SUCCESS);
        correct_manager_set_resource_interface(&FAKE_CONNECTIONS);
    }
    void TearDown() override {
        // The table and the naming policy are set without naming a data manager, so they outlive
        // the test's own record. Both are put back here, or the next test would decide names under
        // this one's settings.
        correct_manager_set_resource_interface(nullptr);
        dm_set_decision_filename_policy(FILE_NAME_DECISION_DERIVE);
        unit_file_info(&dm_->file_info);
    }

    FILE_INFO* file() { return &dm_->file_info; }

    // Declared before the data manager and so destroyed after it: the folder is still there when
    // the record goes.
    TempDir dir_;
    std::string folder_;
    std::unique_ptr<DATA_MANAGER> dm_;
};

// Each row gets its own folder, record, origin and task, so no row sees another's files or names.
// The rows cover where a name may come from and how it changes when the file or its ".qd" form is
// already there.
TEST_F(DataManagerName, DecisionFromTheRecordAndItsSources) {
    struct Case {
        const char* user;
        const char* url;
        u32 origin_type;  // NO_ORIGIN: no origin resource
        const char* server;
        const char* best;
        const char* hub_suffix;
        std::vector<std::string> existing;
        // One text for both outcomes: a refused decision is turned into "error " and its code, so
        // a single comparison checks success and failure alike.
        const char* expected;  // the stored name, or "error N"
        const char* why;
    };
    // Two rows show how a counter is placed. With "photo.jpg" on disk the counter goes before the
    // extension and ".qd" after it, giving "photo_0.jpg.qd". "report" has no extension, and
    // although no final file exists, its taken temporary name "report.qd" is enough to move it to
    // "report_0.qd".
    const Case cases[] = {
        {"movie", nullptr, HTTP, "movie.mkv", nullptr, nullptr, {}, "movie.mkv.qd", "the server's suffix is appended"},
        {"a.avi", nullptr, HTTP, "a.mkv", nullptr, nullptr, {}, "a.avi.mkv.qd", "extensions differ"},
        {"clip.mpeg", "http://example.com/v/clip.mpeg", HTTP, "clip", nullptr, nullptr, {}, "clip.mpeg.qd",
         "no excellent server name: the excellent caller's name stays"},
        {"report", nullptr, NO_ORIGIN, nullptr, nullptr, nullptr, {"report.qd"}, "report_0.qd", "report.qd exists"},
        {"photo.jpg", nullptr, NO_ORIGIN, nullptr, nullptr, nullptr, {"photo.jpg"}, "photo_0.jpg.qd",
         "photo.jpg exists"},
        {"", nullptr, NO_ORIGIN, nullptr, nullptr, nullptr, {}, "error 6157", "no source at all"},
        {"", nullptr, HTTP, "x.php", nullptr, nullptr, {}, "error 6157", "a server name that is not excellent only"},
        {"movie", nullptr, FTP, "movie.mkv", nullptr, nullptr, {}, "movie.mkv.qd", "an FTP origin names it too"},
        {"movie", nullptr, PEER, "movie.mkv", nullptr, nullptr, {}, "movie.qd", "a peer origin has no server name"},
        {"", nullptr, HTTP, nullptr, "best.rar", nullptr, {}, "best.rar.qd", "the task's best name"},
        {"", "http://example.com/dl/file.xyz", NO_ORIGIN, nullptr, nullptr, "mp4", {}, "file.mp4.qd",
         "the hub's suffix of the data manager"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& name : c.existing) touch(dir, name);
        std::string folder = dir.path() + "/";
        DATA_MANAGER dm = {};
        ASSERT_EQ(init_file_info(&dm.file_info, &dm), SUCCESS);
        ASSERT_EQ(file_info_set_user_name(&dm.file_info, c.user, folder.c_str()), SUCCESS);
        ASSERT_EQ(file_info_set_origin_url(&dm.file_info, c.url, nullptr), SUCCESS);
        FakeResource origin{c.origin_type, c.server};
        if (c.origin_type != NO_ORIGIN) dm.origin_resource = reinterpret_cast<RESOURCE*>(&origin);
        FakeTask task{c.best};
        dm.owner_task = reinterpret_cast<P2SP_TASK*>(&task);
        // The suffix is copied without its terminator; the zeroed data manager supplies the zero
        // behind "mp4". The strnlen keeps the copy within the field.
        if (c.hub_suffix != nullptr) memcpy(dm.file_suffix, c.hub_suffix, strnlen(c.hub_suffix, sizeof dm.file_suffix));

        int ret = dm_decide_filename(&dm);
        std::string got = ret == 0 ? dm.file_info.file_name : "error " + std::to_string(ret);
        EXPECT_EQ(got, c.expected) << c.why;
        // The flag has to agree with the name: set when the stored name got its ".qd", clear when
        // nothing was stored.
        EXPECT_EQ(dm.file_info.qd_flag, ret == 0 ? 1u : 0u) << c.why;
        if (ret != 0) {
            EXPECT_STREQ(dm.file_info.file_name, "") << c.why;
        }
        // Rows without an origin, or whose origin type is not asked for a name, leave last_force
        // at -1, so the check applies just to origins that were asked.
        if (origin.calls > 0) {
            EXPECT_EQ(origin.last_force, 0) << c.why;
        }
        unit_file_info(&dm.file_info);
    }
}

TEST_F(DataManagerName, PolicyAndMissingPieces) {
    ASSERT_EQ(file_info_set_user_name(file(), "my.name", nullptr), SUCCESS);
    FakeResource origin{HTTP, "other.mkv"};
    dm_->origin_resource = reinterpret_cast<RESOURCE*>(&origin);
    // Under this policy the user's name is taken as it stands plus ".qd". The origin offers
    // "other.mkv", yet no ".mkv" is appended as the deriving policy does for "movie".
    dm_set_decision_filename_policy(FILE_NAME_DECISION_USER_NAME);
    ASSERT_EQ(dm_decide_filename(dm_.get()), SUCCESS);
    EXPECT_STREQ(file()->file_name, "my.name.qd");

    // Without a connections table nothing but the record's own names is known.
    dm_set_decision_filename_policy(FILE_NAME_DECISION_DERIVE);
    correct_manager_set_resource_interface(nullptr);
    ASSERT_EQ(dm_decide_filename(dm_.get()), SUCCESS);
    EXPECT_STREQ(file()->file_name, "my.name.qd");
    // Covers both decisions above: the first did not ask because of the policy, the second because
    // there was no table to ask through.
    EXPECT_EQ(origin.calls, 0);

    EXPECT_EQ(dm_decide_filename(nullptr), ERR_INVALID_ARGUMENT);
}

TEST_F(DataManagerName, DecideAndGetKeepsAStoredName) {
    FakeResource origin{HTTP, "served.zip"};
    dm_->origin_resource = reinterpret_cast<RESOURCE*>(&origin);
    char* name = nullptr;
    // The result is 1 for a name and 0 for none, not an error code as from dm_decide_filename.
    ASSERT_EQ(dm_decide_and_get_file_name(dm_.get(), &name), 1);
    EXPECT_STREQ(name, "served.zip.qd");
    // The pointers are equal, so the caller gets the record's own buffer: it must not free it, and
    // the text changes when the record's name does.
    EXPECT_EQ(name, file()->file_name);
    int calls = origin.calls;
    ASSERT_EQ(dm_decide_and_get_file_name(dm_.get(), &name), 1);
    EXPECT_EQ(origin.calls, calls) << "a stored name is not decided again";

    // A manager without any source cannot get a name. The pointer still holds the earlier answer
    // at this point, so null afterwards shows that the call cleared it.
    DATA_MANAGER nothing = {};
    ASSERT_EQ(init_file_info(&nothing.file_info, &nothing), SUCCESS);
    EXPECT_EQ(dm_decide_and_get_file_name(&nothing, &name), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(dm_decide_and_get_file_name(nullptr, &name), 0);
    EXPECT_EQ(dm_decide_and_get_file_name(dm_.get(), nullptr), 0);
}

// An empty download gets its final file at once, without a ".qd" stage. Here "empty.txt" is taken,
// and "empty_0.txt" is passed over because "empty_0.txt.qd" exists, which leaves "empty_1.txt".
TEST_F(DataManagerName, EmptyFinalFile) {
    FakeResource origin{HTTP, "empty.txt"};
    dm_->origin_resource = reinterpret_cast<RESOURCE*>(&origin);
    touch(dir_, "empty.txt");
    touch(dir_, "empty_0.txt.qd");
    ASSERT_EQ(dm_create_empty_file(dm_.get()), 0);
    EXPECT_STREQ(file()->file_name, "empty_1.txt") << "unique against the file and its temporary file";
    EXPECT_EQ(file()->qd_flag, 0u);
    ASSERT_TRUE(exists(dir_, "empty_1.txt"));
    EXPECT_EQ(kxm_test::read_file_bytes(dir_.file("empty_1.txt")).size(), 0u);
    EXPECT_EQ(kxm_test::read_file_text(dir_.file("empty.txt")), "x") << "the existing file is untouched";

    // No source names the file: the record's own name gets the counters of the final file.
    struct Case {
        const char* record_name;
        std::vector<std::string> existing;
        const char* created;
    };
    const Case cases[] = {
        {"z.bin.qd", {"z.bin"}, "z_0.bin"},
        {"z.bin.qd", {"z.bin", "z_0.bin", "z_1.bin"}, "z_2.bin"},
        {"noext.qd", {"noext"}, "noext_0"},
    };
    dm_->origin_resource = nullptr;
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& name : c.existing) touch(dir, name);
        std::string folder = dir.path() + "/";
        ASSERT_EQ(file_info_set_user_name(file(), nullptr, folder.c_str()), SUCCESS);
        ASSERT_EQ(file_info_set_final_file_name(file(), c.record_name), SUCCESS);
        // Storing a name that ends in ".qd" does not set the flag; this separate call does, and it
        // is what lets the ending be dropped before a counter is looked for.
        ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);
        ASSERT_EQ(dm_create_empty_file(dm_.get()), 0) << c.created;
        EXPECT_STREQ(file()->file_name, c.created);
        EXPECT_TRUE(exists(dir, c.created));
        // The planted files hold "x", so an existing file that had been emptied or replaced would
        // show here.
        for (const std::string& name : c.existing) EXPECT_EQ(kxm_test::read_file_text(dir.file(name)), "x") << name;
    }

    ASSERT_EQ(file_info_set_user_name(file(), "a.txt", ""), SUCCESS);
    EXPECT_EQ(dm_create_empty_file(dm_.get()), -1) << "no download folder";
    EXPECT_EQ(dm_create_empty_file(nullptr), ERR_INVALID_ARGUMENT);
}

// The temporary file must move to the first free final name without replacing anything. With
// "a.zip", "a_0.zip" and "a_1.zip" present, "a.zip.qd" becomes "a_2.zip".
TEST_F(DataManagerName, FinalRenameCollisions) {
    struct Case {
        const char* temp;
        std::vector<std::string> existing;
        const char* final_name;
    };
    const Case cases[] = {
        {"a.zip.qd", {}, "a.zip"},
        {"a.zip.qd", {"a.zip"}, "a_0.zip"},
        {"a.zip.qd", {"a.zip", "a_0.zip", "a_1.zip"}, "a_2.zip"},
        {"noext.qd", {"noext"}, "noext_0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        touch(dir, c.temp);
        for (const std::string& name : c.existing) touch(dir, name);
        std::string folder = dir.path() + "/";
        ASSERT_EQ(file_info_set_user_name(file(), nullptr, folder.c_str()), SUCCESS);
        ASSERT_EQ(file_info_set_final_file_name(file(), c.temp), SUCCESS);
        ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);

        ASSERT_EQ(file_info_change_qd_name(file()), 0) << c.final_name;
        EXPECT_TRUE(exists(dir, c.final_name));
        EXPECT_FALSE(exists(dir, c.temp));
        for (const std::string& name : c.existing) EXPECT_EQ(kxm_test::read_file_text(dir.file(name)), "x") << name;
        // The record follows the file, so dropping ".qd" names where the data is.
        EXPECT_EQ(file()->qd_flag, 1u);
        // The rename leaves the flag set, so the finished name takes this second step. Its result
        // must equal the name found on disk, counter included.
        ASSERT_EQ(file_info_decide_finish_filename(file()), SUCCESS);
        EXPECT_STREQ(file()->file_name, c.final_name);
        EXPECT_EQ(file()->qd_flag, 0u);
    }
}

// The finished download's rename takes its record along: the record of the ".qd" name goes, also
// when the final name is an "_N" form, and no record of another download is touched.
TEST_F(DataManagerName, TheFinalRenameDeletesTheRecordOfTheQdName) {
    const struct {
        std::vector<std::string> existing;
        // In the second row "a.zip" is taken, so the final name is "a_0.zip", while
        // "a_0.zip.qd.cfg" belongs to a different download. The record to delete therefore has to
        // be found from the old name "a.zip.qd", not from the new one.
        const char* final_name;
    } cases[] = {{{}, "a.zip"}, {{"a.zip", "a_0.zip.qd.cfg"}, "a_0.zip"}};
    for (const auto& c : cases) {
        TempDir dir;
        touch(dir, "a.zip.qd");
        touch(dir, "a.zip.qd.cfg");
        for (const std::string& name : c.existing) touch(dir, name);
        const std::string folder = dir.path() + "/";
        ASSERT_EQ(file_info_set_user_name(file(), nullptr, folder.c_str()), SUCCESS);
        ASSERT_EQ(file_info_set_final_file_name(file(), "a.zip.qd"), SUCCESS);
        ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);
        // One call does the whole finish: it moves the file, drops ".qd" from the record's name
        // and deletes the ".qd.cfg" file.
        ASSERT_EQ(file_info_finish_qd_name(file()), SUCCESS);
        EXPECT_STREQ(file()->file_name, c.final_name);
        EXPECT_TRUE(exists(dir, c.final_name));
        EXPECT_FALSE(exists(dir, "a.zip.qd.cfg")) << c.final_name;
        for (const std::string& name : c.existing) EXPECT_TRUE(exists(dir, name)) << name;
    }
}

int refuse_rename(const char*, const char*) { return 13; }

TEST_F(DataManagerName, FailedFinalRenameIsReportedAndKeepsTheTemporaryFile) {
    touch(dir_, "a.zip.qd");
    ASSERT_EQ(file_info_set_final_file_name(file(), "a.zip.qd"), SUCCESS);
    ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);
    {
        kxm_test::ScopedEmbedder embedder;
        // The hook's own code, 13, has to come back unchanged, and the record must still name the
        // temporary file so that the data can be found.
        embedder.fill(CI_RENAME, refuse_rename);
        EXPECT_EQ(file_info_change_qd_name(file()), 13);
    }
    EXPECT_TRUE(exists(dir_, "a.zip.qd"));
    EXPECT_FALSE(exists(dir_, "a.zip"));
    EXPECT_STREQ(file()->file_name, "a.zip.qd");
    EXPECT_EQ(file()->qd_flag, 1u);

    // Every counter taken.
    touch(dir_, "a.zip");
    // The bound is inclusive because the highest counter is itself usable; leaving that one file
    // out would give the rename a free name.
    for (u32 n = 0; n <= FILE_NAMING_MAX_COUNTER; n++) touch(dir_, "a_" + std::to_string(n) + ".zip");
    EXPECT_EQ(file_info_change_qd_name(file()), FILE_NAMING_ERR_NO_NAME);
    EXPECT_TRUE(exists(dir_, "a.zip.qd"));
    EXPECT_STREQ(file()->file_name, "a.zip.qd");

    // The temporary file is gone.
    ASSERT_EQ(file_info_set_final_file_name(file(), "gone.bin.qd"), SUCCESS);
    // No such file was created, so the rename itself fails. Its code is left open here; what
    // counts is that it is not 0 and that the record keeps its name.
    EXPECT_NE(file_info_change_qd_name(file()), 0);
    EXPECT_STREQ(file()->file_name, "gone.bin.qd");

    EXPECT_EQ(file_info_change_qd_name(nullptr), ERR_INVALID_ARGUMENT);
}

TEST_F(DataManagerName, FinishedNameWithoutTheFlag) {
    // qd_flag 0: the file carries its final name already; nothing moves and no ".qd" appears.
    touch(dir_, "done.txt");
    ASSERT_EQ(file_info_set_final_file_name(file(), "done.txt"), SUCCESS);
    EXPECT_EQ(file_info_change_qd_name(file()), 0);
    EXPECT_TRUE(exists(dir_, "done.txt"));
    EXPECT_FALSE(exists(dir_, "done.txt.qd"));
    EXPECT_EQ(file_info_decide_finish_filename(file()), SUCCESS);
    EXPECT_STREQ(file()->file_name, "done.txt");

    ASSERT_EQ(file_info_set_final_file_name(file(), "x.bin.qd"), SUCCESS);
    EXPECT_EQ(file_info_decide_finish_filename(file()), SUCCESS);
    EXPECT_STREQ(file()->file_name, "x.bin.qd") << "only the flag says the name carries \".qd\"";
    ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);
    EXPECT_EQ(file_info_decide_finish_filename(file()), SUCCESS);
    EXPECT_STREQ(file()->file_name, "x.bin");
    EXPECT_EQ(file()->qd_flag, 0u);
    EXPECT_EQ(file_info_decide_finish_filename(nullptr), ERR_INVALID_ARGUMENT);
}

struct Notice {
    int manager_id;
    // A copy of the text, so a recorded notice does not depend on the buffer the callback was
    // given.
    std::string name;
    int length;
};
// Global because the callback is a plain function without a context argument. Nothing clears it,
// so the counts in the test below rely on that test being the one that fills it.
std::vector<Notice> g_notices;

void record_notice(int manager_id, const char* name, int length) { g_notices.push_back({manager_id, name, length}); }

TEST_F(DataManagerName, FileNameChangedNotice) {
    // Starts as a real function, so null afterwards shows that the getter wrote its answer. This
    // expects that no callback was set earlier in the process.
    DM_FILE_NAME_CHANGED_CALLBACK callback = record_notice;
    ASSERT_EQ(dm_get_file_name_changed_callback(&callback), SUCCESS);
    EXPECT_EQ(callback, nullptr) << "none at start";
    ASSERT_EQ(file_info_set_final_file_name(file(), "movie.mkv.qd"), SUCCESS);
    ASSERT_EQ(file_info_set_qd_flag(file()), SUCCESS);
    dm_notify_file_name_changed(dm_.get(), 7);
    EXPECT_TRUE(g_notices.empty()) << "no callback set";

    EXPECT_EQ(dm_set_file_name_changed_callback(nullptr), DM_ERR_NULL_CALLBACK);
    EXPECT_EQ(dm_get_file_name_changed_callback(nullptr), DM_ERR_NULL_CALLBACK);
    ASSERT_EQ(dm_set_file_name_changed_callback(record_notice), SUCCESS);
    ASSERT_EQ(dm_get_file_name_changed_callback(&callback), SUCCESS);
    EXPECT_EQ(callback, record_notice);

    // The flag is set, so the listener is told the final name: "movie.mkv.qd" loses its 3 last
    // characters and the length given is 9, not 12.
    dm_notify_file_name_changed(dm_.get(), 7);
    dm_notify_file_name_changed(dm_.get(), -1);  // no manager-side id: nobody to tell
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].manager_id, 7);
    EXPECT_EQ(g_notices[0].name, "movie.mkv");
    EXPECT_EQ(g_notices[0].length, 9);

    ASSERT_EQ(file_info_decide_finish_filename(file()), SUCCESS);
    dm_notify_file_name_changed(dm_.get(), 8);
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[1].name, "movie.mkv") << "a name without the flag is told whole";

    // With an empty name or no data manager there is nothing to tell, so the count stays at 2.
    ASSERT_EQ(file_info_set_final_file_name(file(), ""), SUCCESS);
    dm_notify_file_name_changed(dm_.get(), 9);
    dm_notify_file_name_changed(nullptr, 9);
    EXPECT_EQ(g_notices.size(), 2u) << "no name yet";
}

}  // namespace
