// test-labels: unit
// One column at a time and the BitTorrent sub-file rows of the task store, on real database files
// in a temporary volume folder; what the file holds is read with the sqlite3 tool.
#include <functional>

#include "tests/manager/core/record_env.h"

using namespace store_test;

namespace {

class StoreColumns : public RecordTest {};

const std::string kTcidWithNuls("\x00\x01\x00\xFF\x7F\x80\x00\x00\x09\x00\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00", 20);
const std::string kGcid("\xAA\x00\xBB\x00\xCC\x00\xDD\x00\xEE\x00\x11\x00\x22\x00\x33\x00\x44\x00\x55\x00", 20);

std::string as_string(const u8* bytes) {
    return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), DT_TCID_SIZE) : "(null)";
}
std::string as_string(const char* text) { return text != nullptr ? text : "(null)"; }

// Each setter writes its column as another build reads it, and its getter gives back what was
// written, binary bytes included.
TEST_F(StoreColumns, EachColumnRoundTrips) {
    FullTask t(DT_TASK_TYPE_URL, download_dir(), "a.iso", dt_get_task_id());
    t.set_url("http://127.0.0.1/a.iso");
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    PlainTask plain(t.p2sp);
    DT_TASK* task = &plain.task;
    plain.info.have_user_data = 1;
    const std::string blob = blob_hex("0000 ffff 0000 0100 0000 0300 610062");

    struct Case {
        const char* column;
        std::function<int()> set;
        std::function<std::string()> get;
        std::string want;      // what the getter gives back
        const char* cli_sql;   // what the file holds, as quote() shows it
        const char* cli_want;
    } cases[] = {
        {"file_name", [&] { return dt_save_p2sp_task_name_to_file(task, "b c.iso", 7); },
         [&] { return as_string(dt_get_task_file_name_from_file(task)); }, "b c.iso",
         "select quote(file_name), typeof(file_name)", "'b c.iso'|text"},
        {"tcid", [&] { return dt_save_p2sp_task_tcid_to_file(task, reinterpret_cast<const u8*>(kTcidWithNuls.data())); },
         [&] { return as_string(dt_get_task_tcid_from_file(task)); }, kTcidWithNuls,
         "select quote(tcid)", "X'000100FF7F800000090001020304050607080000'"},
        {"gcid", [&] { return dt_save_p2sp_task_gcid_to_file(task, reinterpret_cast<const u8*>(kGcid.data())); },
         [&] { return as_string(dt_get_task_gcid_from_file(task)); }, kGcid,
         "select quote(gcid)", "X'AA00BB00CC00DD00EE0011002200330044005500'"},
        {"user_data", [&] {
             return dt_save_p2sp_task_user_data_to_file(task, reinterpret_cast<const u8*>(blob.data()),
                                                        static_cast<u32>(blob.size()));
         },
         [&] {
             u8 out[64];
             u32 len = sizeof out;
             int ret = dt_get_p2sp_task_user_data_from_file(task, out, &len);
             return ret == SUCCESS ? std::string(reinterpret_cast<char*>(out), len) : std::to_string(ret);
         },
         blob, "select quote(user_data)", "X'0000FFFF0000010000000300610062'"},
        {"file_path", [&] {
             std::string dir = volume + "/other/dir/";
             return dt_save_p2sp_task_path_to_file(task, dir.c_str(), static_cast<u32>(dir.size()));
         },
         [&] { return as_string(dt_get_task_file_path_from_file(task)); }, volume + "/other/dir/",
         "select quote(file_path)", "'/other/dir/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        ASSERT_EQ(c.set(), SUCCESS);
        EXPECT_EQ(c.get(), c.want);
        EXPECT_EQ(cli(std::string(c.cli_sql) + " from task_info_ext;"), std::string(c.cli_want) + "\n");
    }
    // The columns nobody set stay as creation wrote them.
    EXPECT_EQ(as_string(dt_get_task_url_from_file(task)), "http://127.0.0.1/a.iso");
    EXPECT_EQ(dt_get_task_ref_url_from_file(task), nullptr) << "written empty";
    EXPECT_EQ(dt_get_task_seed_file_from_file(task), nullptr);
}

// A BitTorrent row: the seed path comes back exactly as given (no doubled '/'), the blob is text.
TEST_F(StoreColumns, BtRowReadsBackItsSeedPathAndBlob) {
    BtTask t(download_dir(), "album", download_dir() + "album.torrent", {{2, 0, 10, 0, 0}}, dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    DT_TASK* task = &t.task;
    EXPECT_EQ(as_string(dt_get_task_seed_file_from_file(task)), download_dir() + "album.torrent");
    EXPECT_EQ(as_string(dt_get_task_file_path_from_file(task)), download_dir());

    const std::string blob = blob_hex("0000 ffff 0000 0100 0600 0300 6d3a00");
    ASSERT_EQ(dt_save_bt_task_user_data_to_file(task, reinterpret_cast<const u8*>(blob.data()), 10), SUCCESS);
    EXPECT_EQ(cli("select typeof(user_data), hex(user_data) from task_info_ext;"), "text|0000FFFF000001000600\n");
    ASSERT_EQ(dt_save_bt_task_name_to_file(task, "album 2", 7), SUCCESS);
    EXPECT_EQ(as_string(dt_get_task_file_name_from_file(task)), "album 2");

    // A seed path written by another build without the leading '/' joins with one.
    cli("update task_info_ext set seed_path='QDDOWNLOAD/x.torrent';");
    EXPECT_EQ(as_string(dt_get_task_seed_file_from_file(task)), download_dir() + "x.torrent");
}

// Creation accepts a 4095-byte folder and a 5111-byte seed path: both read back whole.
TEST_F(StoreColumns, LongestPathsReadBackWhole) {
    std::string dir = download_dir();
    dir += std::string(4094 - dir.size(), 'd') + "/";
    ASSERT_EQ(dir.size(), 4095u);
    std::string seed = dir + std::string(5111 - dir.size() - 8, 's') + ".torrent";
    ASSERT_EQ(seed.size(), 5111u);
    BtTask t(dir, "long", seed, {{0, 0, 1, 0, 0}}, dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    EXPECT_EQ(as_string(dt_get_task_file_path_from_file(&t.task)), dir);
    EXPECT_EQ(as_string(dt_get_task_seed_file_from_file(&t.task)), seed);
}

TEST_F(StoreColumns, UserDataReadNeedsTheFlagAndRoom) {
    UrlTask t(download_dir(), "u.bin", "http://127.0.0.1/u.bin", dt_get_task_id());
    t.user_data = blob_hex("0000 ffff 0000 0100 0000 0200 6869");
    t.point();
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    u8 out[14];
    u32 len = 13;
    EXPECT_EQ(dt_get_p2sp_task_user_data_from_file(&t.task, out, &len), DT_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 14u) << "the needed length";
    ASSERT_EQ(dt_get_p2sp_task_user_data_from_file(&t.task, out, &len), SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), t.user_data);
    t.info.have_user_data = 0;
    EXPECT_EQ(dt_get_p2sp_task_user_data_from_file(&t.task, out, &len), DT_ERR_BAD_USER_DATA);
}

// A task no store knows, or one without a string row, reads nothing and writes nothing.
TEST_F(StoreColumns, UnknownTaskOrMissingRow) {
    UrlTask stranger(download_dir(), "s.bin", "http://127.0.0.1/s.bin", dt_get_task_id());
    EXPECT_EQ(dt_get_task_url_from_file(&stranger.task), nullptr);
    EXPECT_EQ(dt_save_p2sp_task_name_to_file(&stranger.task, "x", 1), DT_ERR_UNKNOWN_TASK);
    EXPECT_EQ(dt_get_task_bt_sub_file_from_file(stranger.info.task_id, 0), nullptr);

    // Saved as a row, but the strings were never added: the update finds no row and says so.
    UrlTask bare(download_dir(), "b.bin", "http://127.0.0.1/b.bin", dt_get_task_id());
    ASSERT_EQ(dt_save_task_to_file(&bare.task), SUCCESS);
    EXPECT_EQ(dt_save_p2sp_task_name_to_file(&bare.task, "x", 1), DT_ERR_UNKNOWN_TASK);
    EXPECT_EQ(dt_get_task_file_name_from_file(&bare.task), nullptr);
    EXPECT_EQ(cli("select count(*) from task_info_ext;"), "0\n");
}

// A disk from elsewhere may hold a directory or seed path that leaves its volume when joined to
// the link. It reads as absent and is logged; the row stays as it was, and a rename, which needs
// the directory, touches nothing.
TEST_F(StoreColumns, StoredPathsThatLeaveTheVolumeReadAsAbsent) {
    const std::string canary = temp.file("etc");
    ASSERT_EQ(mkdir(canary.c_str(), 0755), 0);
    kxm_test::write_file(canary + "/passwd", "keep");
    struct Case {
        const char* file_path;
        const char* seed_path;
        bool ok;
        const char* why;
    } cases[] = {
        {"/../../etc/", "/../etc/passwd", false, "parent steps"},
        {"/QDDOWNLOAD/../../", "QDDOWNLOAD/../../x", false, "a step back out after a folder"},
        {"/a/..", "..", false, "a final step"},
        {"/a\\..\\..\\", "a\\..\\..\\x", false, "the other separator"},
        {"x/", "x/../../y", false, "a directory without '/' names a sibling of the volume"},
        {"/QDDOWNLOAD/...x/", "QDDOWNLOAD/..x", true, "dots inside a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        BtTask t(download_dir(), "t", download_dir() + "t.torrent", {{0, 0, 1, 0, 0}}, dt_get_task_id());
        ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
        u32 stored = static_cast<u32>(std::stoul(cli("select max(task_id) from task_info;")));
        cli("update task_info_ext set file_path='" + std::string(c.file_path) + "', seed_path='" + c.seed_path +
            "' where task_id=" + std::to_string(stored) + ";");
        const std::string before = ext_row(stored);
        PlainTask plain(t.info);

        testing::internal::CaptureStderr();
        const char* path = dt_get_task_file_path_from_file(&plain.task);
        const char* seed = dt_get_task_seed_file_from_file(&plain.task);
        int rename = dt_set_task_name(&plain.task, "u", 1);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(as_string(path), volume + c.file_path);
            EXPECT_EQ(as_string(seed), volume + "/" + c.seed_path);
            EXPECT_EQ(rename, SUCCESS);
            continue;
        }
        EXPECT_EQ(path, nullptr);
        EXPECT_EQ(seed, nullptr);
        EXPECT_NE(log.find("leaves the volume"), std::string::npos) << log;
        EXPECT_EQ(rename, DT_ERR_BAD_PATH);
        EXPECT_EQ(ext_row(stored), before);
    }
    EXPECT_EQ(kxm_test::read_file_text(canary + "/passwd"), "keep");
}

// ---- BitTorrent sub-files ----

class SubFiles : public RecordTest {
protected:
    std::string rows(u32 stored) const {
        return cli("select file_index, status, file_size, download_data_size, fail_code from bt_sub_info where task_id=" +
                   std::to_string(stored) + " order by file_index;");
    }
    std::vector<DT_BT_SUB_FILE> one_three_five() const {
        return {{1, DT_BT_SUB_FILE_SUCCESS, 100, 100, 0}, {3, DT_BT_SUB_FILE_DOWNLOADING, 300, 30, 0},
                {5, DT_BT_SUB_FILE_FAILED, 500, 0, 15383}};
    }
};

TEST_F(SubFiles, ChangedSelectionDeletesAndInsertsOnlyTheDifference) {
    BtTask t(download_dir(), "album", download_dir() + "album.torrent", one_three_five(), dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    const u16 next[] = {4, 3};  // sorted by the store
    ASSERT_EQ(dt_save_bt_task_need_dl_file_change_to_file(&t.task, next, 2), SUCCESS);
    EXPECT_EQ(rows(1), "3|1|300|30|0\n4|0|0|0|0\n") << "3 kept as it was, 4 new, 1 and 5 gone";

    ASSERT_EQ(dt_save_bt_task_need_dl_file_change_to_file(&t.task, nullptr, 0), SUCCESS);
    EXPECT_EQ(rows(1), "");
}

// A row that fails half-way (after 1 was deleted, at the insert of 4) rolls the change back.
TEST_F(SubFiles, FailureHalfWayKeepsTheOldSelectionWhole) {
    BtTask t(download_dir(), "album", download_dir() + "album.torrent", one_three_five(), dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    const std::string before = rows(1);
    cli("create trigger no_four before insert on bt_sub_info when new.file_index=4 "
        "begin select raise(abort, 'injected'); end;");
    const u16 next[] = {3, 4};
    int ret = dt_save_bt_task_need_dl_file_change_to_file(&t.task, next, 2);
    EXPECT_EQ(ret, DT_ERR_STORE_BASE + 1811) << "a constraint failed in a trigger";
    EXPECT_EQ(rows(1), before);
    EXPECT_EQ(cli("pragma integrity_check;"), "ok\n");

    // The store goes on: without the trigger the same change is made.
    cli("drop trigger no_four;");
    ASSERT_EQ(dt_save_bt_task_need_dl_file_change_to_file(&t.task, next, 2), SUCCESS);
    EXPECT_EQ(rows(1), "3|1|300|30|0\n4|0|0|0|0\n");
}

TEST_F(SubFiles, IndexArrayAndSingleRows) {
    BtTask t(download_dir(), "album", download_dir() + "album.torrent", one_three_five(), dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    struct Case {
        u16 need_dl_num;
        std::vector<u16> want;
    } cases[] = {
        {3, {1, 3, 5}},
        {2, {1, 3}},
        {4, {1, 3, 5, 0}},  // the rest zero-filled
    };
    for (const auto& c : cases) {
        t.info.need_dl_num = c.need_dl_num;
        u16* array = dt_get_task_bt_need_dl_file_index_array(&t.task);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(std::vector<u16>(array, array + c.need_dl_num), c.want) << c.need_dl_num;
        dt_release_task_bt_need_dl_file_index_array(array);
    }
    t.info.need_dl_num = 0;
    EXPECT_EQ(dt_get_task_bt_need_dl_file_index_array(&t.task), nullptr);

    DT_BT_SUB_FILE* row = dt_get_task_bt_sub_file_from_file(t.info.task_id, 5);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, DT_BT_SUB_FILE_FAILED);
    EXPECT_EQ(row->file_size, 500u);
    EXPECT_EQ(row->fail_code, 15383u);
    EXPECT_EQ(dt_get_task_bt_sub_file_from_file(t.info.task_id, 2), nullptr);

    DT_BT_SUB_FILE change{3, DT_BT_SUB_FILE_SUCCESS, 999, 300, 7};
    ASSERT_EQ(dt_set_task_bt_sub_file_to_file(&t.task, &change), SUCCESS);
    EXPECT_EQ(rows(1), "1|2|100|100|0\n3|2|300|300|7\n5|3|500|0|15383\n") << "the size is not rewritten";
}

// A magnet task's torrent arrives: counts, name and sub-files go in one transaction, so a failing
// sub-file row leaves the task's row as it was.
TEST_F(SubFiles, MagnetTorrentDataIsWrittenWhole) {
    BtTask t(download_dir(), "0123456789ABCDEF0123456789ABCDEF01234567", download_dir() + "m.torrent", {},
             dt_get_task_id());
    t.info.type = DT_TASK_TYPE_BT_MAGNET;
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    const std::string kRow = "select correct_filename, file_size, need_dl_num, file_name_len, total_file_num, "
                             "file_name_eigenvalue from task_info;";
    const std::string before_row = cli(kRow);

    t.name = "Album";
    t.info.file_name = t.name.data();
    t.info.file_name_len = 5;
    t.info.correct_filename = 1;
    t.info.file_size = 600;
    t.info.total_file_num = 4;
    t.info.file_name_eigenvalue = 0xABCD1234u;
    t.files = {{0, 0, 100, 0, 0}, {2, 0, 500, 0, 0}};
    t.indexes = {0, 2};
    t.info.bt_sub_files = t.files.data();
    t.info.need_dl_file_index = t.indexes.data();
    t.info.need_dl_num = 2;

    cli("create trigger no_two before insert on bt_sub_info when new.file_index=2 "
        "begin select raise(abort, 'injected'); end;");
    EXPECT_NE(dt_update_bt_magnet_task_info_to_file(&t.task), SUCCESS);
    EXPECT_EQ(cli(kRow), before_row);
    EXPECT_EQ(cli("select file_name from task_info_ext; select count(*) from bt_sub_info;"),
              "0123456789ABCDEF0123456789ABCDEF01234567\n0\n");

    cli("drop trigger no_two;");
    ASSERT_EQ(dt_update_bt_magnet_task_info_to_file(&t.task), SUCCESS);
    EXPECT_EQ(cli(kRow), "-1|600|2|5|4|2882343476\n");
    EXPECT_EQ(cli("select file_name from task_info_ext;"), "Album\n");
    EXPECT_EQ(rows(1), "0|0|100|0|0\n2|0|500|0|0\n");
}

}  // namespace
