// test-labels: unit
// Task store on real database files in a temporary volume folder. Fixtures are made, and results
// read back, with the sqlite3 command-line tool, the way another build or a user would see the file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "manager/core/task_list_errors.h"
#include "tests/manager/core/store_env.h"

using namespace store_test;

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

u32 file_mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Columns as PRAGMA table_info shows them: name, declared type, not-null, default, key position.
std::string columns_of(const std::string& db, const std::string& table) {
    return sqlite3_cli(db, "select name||' '||lower(type)||' '||\"notnull\"||' '||ifnull(dflt_value,'-')||' '||pk "
                           "from pragma_table_info('" + table + "');");
}

class TaskStore : public StoreTest {
protected:
    void open_store() { ASSERT_EQ(dt_add_task_store_by_path(volume.c_str()), SUCCESS); }
    void reopen_store() {
        dt_uninit_task_store();
        dt_init_task_store();
        open_store();
    }
};

// ---- layout ----

TEST_F(TaskStore, NewStoreHasTheStoredLayoutAndIsPrivate) {
    open_store();
    EXPECT_EQ(HookLog::reloads, 1);
    EXPECT_EQ(file_mode(db()), 0600u) << "the database holds cookies";

    EXPECT_EQ(columns_of(db(), "task_info"),
              "task_id integer 0 - 1\n"
              "is_vod boolean 1 false 0\nis_remote boolean 1 false 0\n"
              "type integer 1 - 0\nstate integer 1 - 0\n"
              "is_deleted boolean 1 false 0\n"
              "have_name boolean 1 true 0\ncheck_data boolean 1 true 0\n"
              "have_tcid boolean 1 false 0\nhave_ref_url boolean 1 false 0\nhave_user_data boolean 1 false 0\n"
              "full_info boolean 1 false 0\ncorrect_filename boolean 1 false 0\n"
              "file_size integer 0 - 0\ndownload_data_size integer 0 - 0\n"
              "eigenvalue blob 0 - 0\n"
              "need_dl_num integer 0 - 0\nseed_path_len integer 0 - 0\nfile_name_len integer 0 - 0\n"
              "file_path_len integer 0 - 0\nuser_data_len integer 0 - 0\ntotal_file_num integer 0 - 0\n"
              "file_name_eigenvalue integer 0 - 0\ngroupid integer 0 - 0\n"
              "group_name text 0 - 0\n"
              "group_type integer 0 - 0\nproductid integer 0 - 0\nsubid integer 0 - 0\n"
              "green_channel_dld integer 0 - 0\nchannel_open_state integer 0 - 0\n"
              "created_file_size integer 0 - 0\nnimbo_server_taskid integer 0 - 0\n"
              "start_time datetime 0 - 0\nfinish_time datetime 0 - 0\n"
              "fail_code interger 0 - 0\n");
    EXPECT_EQ(columns_of(db(), "task_info_ext"),
              "task_id integer 0 - 1\nurl text 0 - 0\nref_url text 0 - 0\nfile_name text 0 - 0\n"
              "file_path text 0 - 0\ntcid blob 0 - 0\nuser_data blob 0 - 0\nseed_path text 0 - 0\n"
              "gcid blob 0 - 0\n");
    EXPECT_EQ(columns_of(db(), "running_task"), "task_ids blob 0 - 0\n");
    EXPECT_EQ(columns_of(db(), "dling_order_list"), "task_ids blob 0 - 0\n");
    EXPECT_EQ(columns_of(db(), "bt_sub_info"),
              "task_id integer 0 - 1\nfile_index integer 1 - 2\nstatus integer 1 - 0\nfile_size integer 0 - 0\n"
              "download_data_size integer 0 - 0\nfail_code integer 0 - 0\n");

    std::string schema = sqlite3_cli(db(), ".schema");
    const char kForeignKey[] =
        "foreign key (task_id) references task_info(task_id)on delete cascade on update restrict deferrable "
        "initially deferred";
    EXPECT_NE(schema.find(std::string("seed_path text, gcid blob,") + kForeignKey + ");"), std::string::npos) << schema;
    EXPECT_NE(schema.find(std::string("primary key (task_id,file_index),") + kForeignKey), std::string::npos);
    EXPECT_NE(schema.find("CREATE INDEX task_id on bt_sub_info(task_id)"), std::string::npos) << schema;

    // A second open of the same file changes nothing and adds no second gcid column.
    std::string before = sqlite3_cli(db(), ".schema");
    reopen_store();
    EXPECT_EQ(sqlite3_cli(db(), ".schema"), before);
}

// ---- whole rows ----

void fill_every_column(UrlTask& t) {
    DT_P2SP_TASK_INFO& i = t.info;
    i.state = DT_TASK_STATE_FAILED;
    i.is_deleted = 1;
    i.have_tcid = 1;
    const u8 tcid[DT_TCID_SIZE] = {0x00, 0x01, 0x00, 0xFF, 0x7F, 0x80, 0, 0, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    memcpy(i.tcid, tcid, sizeof tcid);
    i.correct_filename = 1;
    i.is_vod = 1;
    i.is_remote = 1;
    i.file_size = 0xF000000000000001ull;  // above 2^63
    i.download_data_size = 5000000000ull;
    for (u32 b = 0; b < DT_EIGENVALUE_SIZE; ++b) i.eigenvalue[b] = static_cast<u8>(b * 13 + 0xF0);
    i.total_file_num = 7;
    i.file_name_eigenvalue = 0x9ABCDEF0u;
    i.groupid = 0x123456789ull;
    memcpy(i.group_name, "shop", 4);  // the rest of the 48 bytes stays NUL
    i.group_type = 0x1FE;             // only the low byte is kept
    i.productid = 42;
    i.subid = 0xFFFFFFFFFFFFFFFFull;
    i.green_channel_dld = 77;
    i.channel_open_state = DT_CHANNEL_HSC | DT_CHANNEL_NIMBO;
    i.created_file_size = 1u << 31;
    i.nimbo_server_taskid = 0x8000000000000000ull;
    i.start_time = 0xFFFFFFF0u;
    i.finish_time = 1700000000u;
    i.fail_code = 0x80000001u;
}

void expect_same_columns(const DT_TASK_INFO& got, const DT_TASK_INFO& want) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.is_deleted, want.is_deleted);
    EXPECT_EQ(got.have_name, want.have_name);
    EXPECT_EQ(got.check_data, want.check_data);
    EXPECT_EQ(got.have_tcid, want.have_tcid);
    EXPECT_EQ(got.have_ref_url, want.have_ref_url);
    EXPECT_EQ(got.have_user_data, want.have_user_data);
    EXPECT_EQ(got.full_info, 0) << "a loaded record never holds the strings";
    EXPECT_EQ(got.correct_filename, want.correct_filename);
    EXPECT_EQ(got.is_vod, want.is_vod);
    EXPECT_EQ(got.is_remote, want.is_remote);
    EXPECT_EQ(got.file_path_len, want.file_path_len);
    EXPECT_EQ(got.file_name_len, want.file_name_len);
    EXPECT_EQ(got.need_dl_num, want.need_dl_num);
    EXPECT_EQ(got.seed_path_len, want.seed_path_len);
    EXPECT_EQ(got.user_data_len, want.user_data_len);
    EXPECT_EQ(0, memcmp(got.eigenvalue, want.eigenvalue, DT_EIGENVALUE_SIZE));
    EXPECT_EQ(got.file_size, want.file_size);
    EXPECT_EQ(got.download_data_size, want.download_data_size);
    EXPECT_EQ(got.start_time, want.start_time);
    EXPECT_EQ(got.finish_time, want.finish_time);
    EXPECT_EQ(got.fail_code, want.fail_code);
    EXPECT_EQ(got.total_file_num, want.total_file_num);
    EXPECT_EQ(got.file_name_eigenvalue, want.file_name_eigenvalue);
    EXPECT_EQ(got.groupid, want.groupid);
    EXPECT_EQ(0, memcmp(got.group_name, want.group_name, DT_GROUP_NAME_SIZE));
    EXPECT_EQ(got.group_type, want.group_type & 0xFF);
    EXPECT_EQ(got.productid, want.productid);
    EXPECT_EQ(got.subid, want.subid);
    EXPECT_EQ(got.green_channel_dld, want.green_channel_dld);
    EXPECT_EQ(got.channel_open_state, want.channel_open_state);
    EXPECT_EQ(got.created_file_size, want.created_file_size);
    EXPECT_EQ(got.nimbo_server_taskid, want.nimbo_server_taskid);
}

TEST_F(TaskStore, EveryColumnOfAUrlTaskRoundTrips) {
    open_store();
    UrlTask t(download_dir(), "movie.mkv", "http://127.0.0.1/movie.mkv", dt_get_task_id());
    t.ref = "http://127.0.0.1/index.html";
    t.user_data = std::string("\x00\x00\xFF\xFF\x00\x00\x01\x00\x00\x00\x03\x00" "a\0b", 15);
    t.point();
    fill_every_column(t);
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);

    // What another build reads from the file: texts, binary ids with their NULs, relative folder.
    EXPECT_EQ(sqlite3_cli(db(), "select url, ref_url, file_name, file_path, hex(tcid), typeof(tcid), "
                                "hex(user_data), typeof(user_data), quote(seed_path), quote(gcid) from task_info_ext;"),
              "http://127.0.0.1/movie.mkv|http://127.0.0.1/index.html|movie.mkv|/QDDOWNLOAD/|"
              "000100FF7F800000090001020304050607080000|text|0000FFFF0000010000000300610062|blob|''|X''\n");
    EXPECT_EQ(sqlite3_cli(db(), "select task_id, is_deleted, have_name, have_tcid, have_ref_url, full_info, "
                                "file_size, fail_code, file_name_eigenvalue, length(cast(group_name as blob)), group_type, "
                                "hex(eigenvalue) from task_info;"),
              "1|-1|-1|-1|-1|-1|-1152921504606846975|2147483649|2596069104|48|254|" +
                  upper(kxm_test::to_hex(t.info.eigenvalue, DT_EIGENVALUE_SIZE)) + "\n");

    reopen_store();
    std::vector<LoadedTask> rows = load_all();
    ASSERT_EQ(rows.size(), 1u);
    expect_same_columns(rows[0].info, t.info);
}

TEST_F(TaskStore, SavingAChangedTaskUpdatesItsRowAndClearsTheFlags) {
    open_store();
    UrlTask t(download_dir(), "a.iso", "http://127.0.0.1/a.iso", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    dt_set_task_state(&t.task, DT_TASK_STATE_SUCCESS);
    dt_set_task_downloaded_size(&t.task, 1234, 1);
    dt_set_task_failed_code(&t.task, 15414);
    ASSERT_NE(t.task.change_flags, 0u);

    ASSERT_EQ(dt_save_task_to_file(&t.task), SUCCESS);
    EXPECT_EQ(t.task.change_flags, 0u);
    EXPECT_EQ(sqlite3_cli(db(), "select task_id, state, download_data_size, fail_code from task_info;"),
              "1|3|1234|15414\n");
    // The row's strings survive an update of the record.
    EXPECT_EQ(sqlite3_cli(db(), "select url from task_info_ext;"), "http://127.0.0.1/a.iso\n");
}

TEST_F(TaskStore, BtTaskKeepsItsSubFilesAndLosesEverythingWhenDisabled) {
    open_store();
    BtTask t(download_dir(), "album", download_dir() + "album.torrent",
             {{1, DT_BT_SUB_FILE_DOWNLOADING, 100, 50, 0}, {3, DT_BT_SUB_FILE_FAILED, 200, 0, 15383}}, dt_get_task_id());
    std::string blob("\x00\x00\xFF\xFF\x00\x00\x01\x00\x06\x00\x02\x00m\0", 14);
    t.info.user_data = reinterpret_cast<u8*>(blob.data());
    t.info.user_data_len = static_cast<u32>(blob.size());
    t.info.have_user_data = 1;
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);

    EXPECT_EQ(sqlite3_cli(db(), "select quote(url), quote(ref_url), file_name, file_path, seed_path, quote(tcid), "
                                "typeof(user_data), hex(user_data) from task_info_ext;"),
              "''|''|album|/QDDOWNLOAD/|/QDDOWNLOAD/album.torrent|''|text|0000FFFF0000010006000200" "6D00\n");
    EXPECT_EQ(sqlite3_cli(db(), "select * from bt_sub_info order by file_index;"),
              "1|1|1|100|50|0\n1|3|3|200|0|15383\n");

    // Writing the record again updates the sub-file rows instead of adding more.
    t.files[0].download_data_size = 100;
    t.files[0].status = DT_BT_SUB_FILE_SUCCESS;
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select file_index, status, download_data_size from bt_sub_info order by file_index;"),
              "1|2|100\n3|3|0\n");

    ASSERT_EQ(dt_disable_task_in_file(&t.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select (select count(*) from task_info), (select count(*) from task_info_ext), "
                                "(select count(*) from bt_sub_info);"),
              "0|0|0\n");
    EXPECT_EQ(dt_disable_task_in_file(&t.task), DT_ERR_UNKNOWN_TASK) << "the id is forgotten";
}

// A directory must lie below a store's link path, with a '/' after it.
TEST_F(TaskStore, NewTaskOutsideEveryVolumeIsRefused) {
    open_store();
    struct Case {
        std::string dir;
        const char* why;
    } cases[] = {
        {temp.file("elsewhere/"), "not below the volume"},
        {volume + "x/QDDOWNLOAD/", "a sibling whose name starts like the volume's"},
        {volume, "the volume link itself, no folder below it"},
    };
    for (const auto& c : cases) {
        UrlTask t(c.dir, "a.bin", "http://127.0.0.1/a.bin", dt_get_task_id());
        EXPECT_EQ(dt_add_task_to_file(&t.task), DT_ERR_BAD_PATH) << c.why;
        EXPECT_EQ(dt_disable_task_in_file(&t.task), DT_ERR_UNKNOWN_TASK) << c.why << ": no id kept";
    }
    EXPECT_EQ(sqlite3_cli(db(), "select count(*) from task_info;"), "0\n");
    UrlTask t(temp.file("elsewhere/"), "a.bin", "http://127.0.0.1/a.bin", dt_get_task_id());
    t.info.full_info = 0;
    EXPECT_EQ(dt_save_task_to_file(&t.task), DT_ERR_BAD_PATH) << "no store knows it and it has no folder";
    EXPECT_EQ(dt_add_task_to_file(&t.task), ERR_INVALID_ARGUMENT);
}

TEST_F(TaskStore, RegistryRefusesRepeatsAndUnknownPaths) {
    open_store();
    EXPECT_EQ(dt_add_task_store_by_path(volume.c_str()), DT_ERR_BAD_PATH) << "open already";
    EXPECT_EQ(dt_rm_task_store_by_path(temp.file("D:").c_str()), DT_ERR_BAD_PATH);
    EXPECT_EQ(dt_rm_task_store_by_path(nullptr), DT_ERR_BAD_PATH);
    EXPECT_EQ(dt_add_task_store_by_path(nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dt_add_task_store_by_path(""), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dt_add_task_store_by_path(std::string(DT_STORE_LINK_PATH_MAX + 1, 'a').c_str()), ERR_INVALID_ARGUMENT);
    const std::string gone = temp.file("E:");
    EXPECT_EQ(dt_add_task_store_by_path(gone.c_str()), ENOENT);
    EXPECT_EQ(file_mode(gone), 0u) << "a missing volume is not created";
    EXPECT_EQ(HookLog::reloads, 1);
    EXPECT_EQ(dt_rm_task_store_by_path(volume.c_str()), SUCCESS);
    EXPECT_EQ(HookLog::reloads, 2);
}

// ---- the file as outside input ----

TEST_F(TaskStore, OldDatabaseWithoutGcidGainsTheColumnAndKeepsItsRows) {
    open_store();
    UrlTask t(download_dir(), "old.bin", "http://127.0.0.1/old.bin", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    dt_uninit_task_store();
    std::string dropped = sqlite3_cli(db(), "alter table task_info_ext drop column gcid;");
    ASSERT_EQ(dropped, "");
    ASSERT_EQ(columns_of(db(), "task_info_ext").find("gcid"), std::string::npos);

    dt_init_task_store();
    open_store();
    EXPECT_NE(columns_of(db(), "task_info_ext").find("gcid blob 0 - 0\n"), std::string::npos);
    EXPECT_EQ(load_all().size(), 1u);
    EXPECT_EQ(sqlite3_cli(db(), "select url, quote(gcid) from task_info_ext;"), "http://127.0.0.1/old.bin|NULL\n");
}

// A file that is no database, or one whose pages are damaged, is moved aside with its journal; the
// disk's partition id stays, and a new store works at once.
TEST_F(TaskStore, DamagedFileIsKeptAsideAndReplaced) {
    const std::string uuid_text = "0A1B2C3D4E5F|1700000000|12345";
    struct Case {
        const char* name;
        void (*damage)(const std::string& db);
    } cases[] = {
        {"not a database",
         [](const std::string& db) { kxm_test::write_file(db, std::string(4096, 'x')); }},
        {"a damaged page",
         [](const std::string& db) {
             sqlite3_cli(db, "create table x(a); with recursive r(i) as (select 1 union all select i+1 from r "
                             "where i<500) insert into x select randomblob(200) from r;");
             std::vector<u8> bytes = kxm_test::read_file_bytes(db);
             ASSERT_GT(bytes.size(), 4u * 4096);
             std::fill(bytes.begin() + 3 * 4096, bytes.begin() + 3 * 4096 + 200, 0xFF);
             kxm_test::write_file(db, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dt_uninit_task_store();
        dt_init_task_store();
        kxm_test::run_command("rm -rf '" + volume + "/QuillonDB'");
        ASSERT_EQ(mkdir((volume + "/QuillonDB").c_str(), 0755), 0);
        kxm_test::write_file(volume + "/QuillonDB/uuid", uuid_text);
        c.damage(db());
        // A journal that is not hot (its first byte 0) is left to us by SQLite.
        kxm_test::write_file(db() + "-journal", std::string(512, '\0'));
        std::vector<u8> damaged = kxm_test::read_file_bytes(db());

        open_store();
        EXPECT_EQ(kxm_test::read_file_text(volume + "/QuillonDB/uuid"), uuid_text);
        std::vector<std::string> names = list_dir(volume + "/QuillonDB");
        ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
        EXPECT_EQ(names[0], "quillon.db");
        EXPECT_EQ(names[1].rfind("quillon.db.bad-", 0), 0u);
        EXPECT_EQ(names[2], names[1] + "-journal");
        EXPECT_EQ(names[3], "uuid");
        EXPECT_EQ(kxm_test::read_file_bytes(volume + "/QuillonDB/" + names[1]), damaged);
        EXPECT_EQ(kxm_test::read_file_text(volume + "/QuillonDB/" + names[2]), std::string(512, '\0'));

        UrlTask t(download_dir(), "new.bin", "http://127.0.0.1/new.bin", dt_get_task_id());
        EXPECT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
        EXPECT_EQ(sqlite3_cli(db(), "pragma integrity_check; select count(*) from task_info;"), "ok\n1\n");
    }
}

// Another process holding the database is waited for briefly and never taken for damage: the open
// fails, nothing is touched, and the store opens once the lock is gone.
TEST_F(TaskStore, LockedDatabaseFailsTheOpenAndTouchesNothing) {
    open_store();
    UrlTask t(download_dir(), "kept.bin", "http://127.0.0.1/kept.bin", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
    dt_uninit_task_store();
    kxm_test::write_file(volume + "/QuillonDB/uuid", "0A1B2C3D4E5F|1|2");
    std::vector<u8> before = kxm_test::read_file_bytes(db());

    Sqlite3Session holder(db());
    ASSERT_EQ(holder.run("BEGIN EXCLUSIVE;"), "");
    dt_init_task_store();
    HookLog::reset(1);
    EXPECT_EQ(dt_add_task_store_by_path(volume.c_str()), DT_ERR_STORE_BASE + 5) << "busy";
    EXPECT_EQ(HookLog::reloads, 0);
    EXPECT_EQ(list_dir(volume + "/QuillonDB"), (std::vector<std::string>{"quillon.db", "uuid"}));
    EXPECT_EQ(kxm_test::read_file_bytes(db()), before);

    ASSERT_EQ(holder.run("COMMIT;"), "");
    open_store();
    std::vector<LoadedTask> rows = load_all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].info.need_dl_num, t.info.need_dl_num);
}

// A row with NULL columns loads as empty and the rows after it load too; a new task gets an id
// beyond every stored one, so it replaces no row.
TEST_F(TaskStore, NullColumnsReadAsEmptyAndNewTasksReplaceNoRow) {
    open_store();
    dt_uninit_task_store();
    sqlite3_cli(db(),
                "insert into task_info(task_id,type,state,eigenvalue,group_name,file_size) values"
                "(1,0,2,x'0102',  'g',10),"
                "(2,0,2,NULL,NULL,NULL),"
                "(9,0,2,x'0909','g',90);"
                "insert into task_info_ext(task_id,url) values(1,'http://127.0.0.1/1'),(2,'http://127.0.0.1/2'),"
                "(9,'http://127.0.0.1/9');");
    const std::string kept = "select task_id, state, hex(eigenvalue), group_name, file_size from task_info "
                             "where task_id<=9 order by task_id;";
    std::string before = sqlite3_cli(db(), kept);

    dt_init_task_store();
    open_store();
    // Before any load: the next stored id is already past the highest row.
    UrlTask fresh(download_dir(), "fresh.bin", "http://127.0.0.1/fresh.bin", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&fresh.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select task_id from task_info order by task_id;"), "1\n2\n9\n10\n");

    std::vector<LoadedTask> rows = load_all();
    ASSERT_EQ(rows.size(), 4u);
    const u8 zero[DT_EIGENVALUE_SIZE] = {};
    EXPECT_EQ(0, memcmp(rows[1].info.eigenvalue, zero, sizeof zero));
    EXPECT_EQ(rows[1].info.file_size, 0u);
    EXPECT_EQ(rows[2].info.file_size, 90u);

    UrlTask later(download_dir(), "later.bin", "http://127.0.0.1/later.bin", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&later.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), kept), before);
    EXPECT_EQ(sqlite3_cli(db(), "select count(*), max(task_id) from task_info;"), "5|11\n");
}

// Stored ids with the high bit set (above 0x80000000) give task ids with the high bit set, and
// translate back for every write; ids are compared as unsigned numbers throughout.
TEST_F(TaskStore, HighBitIdsTranslateBothWays) {
    open_store();
    dt_uninit_task_store();
    sqlite3_cli(db(), "insert into task_info(task_id,type,state,eigenvalue,group_name) values"
                      "(2147483653,0,2,zeroblob(20),''),(3,0,2,zeroblob(20),'');"
                      "insert into running_task(task_ids) values(x'05000080');");
    dt_init_task_store();
    open_store();
    std::vector<LoadedTask> rows = load_all();
    ASSERT_EQ(rows.size(), 2u);
    const u32 low = rows[0].info.task_id;
    DT_TASK_INFO high_info = rows[1].info;
    ASSERT_EQ(high_info.task_id & DT_TASK_ID_HIGH_BIT, DT_TASK_ID_HIGH_BIT) << std::hex << high_info.task_id;
    EXPECT_EQ(low & DT_TASK_ID_HIGH_BIT, 0u);
    EXPECT_EQ(high_info.state, DT_TASK_STATE_WAITING) << "paused, but in its disk's running set";

    DT_TASK high{};
    high.info = &high_info;
    dt_set_task_failed_code(&high, 99);
    ASSERT_EQ(dt_save_task_to_file(&high), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select task_id, fail_code from task_info order by task_id;"),
              "3|\n2147483653|99\n");

    UrlTask high_new(download_dir(), "h.bin", "http://127.0.0.1/h.bin", dt_get_task_id() | DT_TASK_ID_HIGH_BIT);
    UrlTask low_new(download_dir(), "l.bin", "http://127.0.0.1/l.bin", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&high_new.task), SUCCESS);
    ASSERT_EQ(dt_add_task_to_file(&low_new.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select task_id from task_info order by task_id;"), "3\n7\n2147483653\n2147483654\n");

    u32 running[DT_RUNNING_TASK_NUM] = {high_new.info.task_id, high_info.task_id};
    ASSERT_EQ(dt_save_running_tasks_to_file(running), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select hex(task_ids) from running_task;"),
              "0600008005000080" + std::string(112, '0') + "\n");
    u32* loaded = dt_get_running_tasks_from_file();
    EXPECT_EQ(loaded[0], high_new.info.task_id);
    EXPECT_EQ(loaded[1], high_info.task_id);
    EXPECT_EQ(loaded[2], 0u);
}

// Auto-start decides what the loaded states become; every change is marked for the next save.
TEST_F(TaskStore, LoadingAdjustsStatesToAutoStart) {
    open_store();
    dt_uninit_task_store();
    // Rows 1-6 in these states; 3 and 5 are in the disk's running set.
    sqlite3_cli(db(), "insert into task_info(task_id,type,state,eigenvalue,group_name) values"
                      "(1,0,1,zeroblob(20),''),(2,0,0,zeroblob(20),''),(3,0,2,zeroblob(20),''),"
                      "(4,0,2,zeroblob(20),''),(5,0,3,zeroblob(20),''),(6,0,4,zeroblob(20),'');"
                      "insert into running_task(task_ids) values(x'03000000050000000000000000000000');");
    struct Case {
        int auto_start;
        u32 want[6];
        u32 changed;  // bit per row
        int waiting;  // notices that a task waits
    } cases[] = {
        {1,
         {DT_TASK_STATE_WAITING, DT_TASK_STATE_WAITING, DT_TASK_STATE_WAITING, DT_TASK_STATE_PAUSED,
          DT_TASK_STATE_SUCCESS, DT_TASK_STATE_FAILED},
         0b000101, 2},
        {0,
         {DT_TASK_STATE_PAUSED, DT_TASK_STATE_PAUSED, DT_TASK_STATE_PAUSED, DT_TASK_STATE_PAUSED,
          DT_TASK_STATE_SUCCESS, DT_TASK_STATE_FAILED},
         0b000011, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auto_start);
        HookLog::reset(c.auto_start);
        dt_init_task_store();
        open_store();
        std::vector<LoadedTask> rows = load_all();
        ASSERT_EQ(rows.size(), 6u);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].info.state, c.want[i]) << "row " << i + 1;
            bool changed = (c.changed >> i) & 1;
            EXPECT_EQ(rows[i].change_flags, changed ? static_cast<u32>(DT_CHANGE_STATE) : 0u) << "row " << i + 1;
        }
        EXPECT_EQ(HookLog::waiting, c.waiting);
        EXPECT_EQ(HookLog::changed, __builtin_popcount(c.changed));
        dt_uninit_task_store();
    }
}

// ---- several disks ----

TEST_F(TaskStore, RunningSetAndOrderListAreSplitByDisk) {
    const std::string volume_d = temp.file("D:");
    ASSERT_EQ(mkdir(volume_d.c_str(), 0755), 0);
    open_store();
    ASSERT_EQ(dt_add_task_store_by_path(volume_d.c_str()), SUCCESS);
    UrlTask a(download_dir(), "a", "http://127.0.0.1/a", dt_get_task_id());
    UrlTask b(volume_d + "/QDDOWNLOAD/", "b", "http://127.0.0.1/b", dt_get_task_id());
    UrlTask c(download_dir(), "c", "http://127.0.0.1/c", dt_get_task_id());
    for (UrlTask* t : {&a, &b, &c}) ASSERT_EQ(dt_add_task_to_file(&t->task), SUCCESS);
    const std::string db_d = volume_d + "/QuillonDB/quillon.db";

    u32 running[DT_RUNNING_TASK_NUM] = {c.info.task_id, 9999, b.info.task_id};
    ASSERT_EQ(dt_save_running_tasks_to_file(running), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select hex(task_ids) from running_task;"), "02000000" + std::string(120, '0') + "\n");
    EXPECT_EQ(sqlite3_cli(db_d, "select hex(task_ids) from running_task;"), "01000000" + std::string(120, '0') + "\n");
    u32* loaded = dt_get_running_tasks_from_file();
    EXPECT_EQ(loaded[0], c.info.task_id);
    EXPECT_EQ(loaded[1], b.info.task_id);
    EXPECT_EQ(loaded[2], 0u);

    const u32 order[] = {b.info.task_id, a.info.task_id, c.info.task_id, 0, b.info.task_id};
    ASSERT_EQ(dt_save_order_list_to_file(5, order), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select hex(task_ids) from dling_order_list;"), "0100000002000000\n");
    EXPECT_EQ(sqlite3_cli(db_d, "select hex(task_ids) from dling_order_list;"), "01000000\n");
    EXPECT_EQ(dt_get_order_list_size_from_file(), 3u);
    u32 list[4] = {7, 7, 7, 7};
    ASSERT_EQ(dt_get_order_list_from_file(list, sizeof list), SUCCESS);
    EXPECT_EQ(std::vector<u32>(list, list + 4), (std::vector<u32>{a.info.task_id, c.info.task_id, b.info.task_id, 0}));
    u32 small[2] = {};
    ASSERT_EQ(dt_get_order_list_from_file(small, sizeof small), SUCCESS);
    EXPECT_EQ(small[1], c.info.task_id) << "stops when full";

    // A disk without a part of the list stores none.
    const u32 only_a[] = {a.info.task_id};
    ASSERT_EQ(dt_save_order_list_to_file(1, only_a), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db_d, "select quote(task_ids) from dling_order_list;"), "NULL\n");

    u32 total = 0;
    ASSERT_EQ(dt_get_total_task_num_from_file(&total), SUCCESS);
    EXPECT_EQ(total, 3u);

    // Unplugging D forgets its tasks; C's tasks keep their ids over the reload.
    std::vector<LoadedTask> first = load_all();
    ASSERT_EQ(dt_rm_task_store_by_path(volume_d.c_str()), SUCCESS);
    EXPECT_EQ(dt_disable_task_in_file(&b.task), DT_ERR_UNKNOWN_TASK);
    std::vector<LoadedTask> second = load_all();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].info.task_id, a.info.task_id);
    EXPECT_EQ(second[1].info.task_id, c.info.task_id);
    EXPECT_EQ(first.size(), 3u);
}

// ---- transactions ----

// A commit that fails (a reader holds the file) leaves no transaction open: the tasks keep their
// change flags, another writer can go on at once, and the next save writes them.
TEST_F(TaskStore, FailedCommitRollsBackAndTheNextSaveWorks) {
    open_store();
    UrlTask a(download_dir(), "a", "http://127.0.0.1/a", dt_get_task_id());
    UrlTask b(download_dir(), "b", "http://127.0.0.1/b", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&a.task), SUCCESS);
    ASSERT_EQ(dt_add_task_to_file(&b.task), SUCCESS);
    dt_set_task_failed_code(&a.task, 1);
    dt_set_task_failed_code(&b.task, 2);
    DT_TASK* both[] = {&a.task, &b.task};
    {
        Sqlite3Session reader(db());
        ASSERT_EQ(reader.run("BEGIN; select count(*) from task_info;"), "2\n");
        EXPECT_EQ(dt_save_tasks_to_file(both, 2), DT_ERR_STORE_BASE + 5);
        EXPECT_NE(a.task.change_flags, 0u);
        EXPECT_NE(b.task.change_flags, 0u);
        ASSERT_EQ(reader.run("COMMIT;"), "");
        // With our write transaction still open this would answer "database is locked".
        EXPECT_EQ(reader.run("BEGIN IMMEDIATE; insert into running_task values(x'00'); COMMIT;"), "");
        EXPECT_EQ(reader.run("select count(*) from task_info where fail_code != 0;"), "0\n");
    }
    ASSERT_EQ(dt_save_tasks_to_file(both, 2), SUCCESS);
    EXPECT_EQ(a.task.change_flags | b.task.change_flags, 0u);
    EXPECT_EQ(sqlite3_cli(db(), "select fail_code from task_info order by task_id;"), "1\n2\n");
}

// A failed insert inside a batch hands the new stored id back: the next new task takes it.
TEST_F(TaskStore, FailedAddTakesItsStoredIdBack) {
    open_store();
    UrlTask a(download_dir(), "a", "http://127.0.0.1/a", dt_get_task_id());
    {
        Sqlite3Session reader(db());
        ASSERT_EQ(reader.run("BEGIN; select count(*) from task_info;"), "0\n");
        EXPECT_EQ(dt_add_task_to_file(&a.task), DT_ERR_STORE_BASE + 5);
        EXPECT_EQ(dt_disable_task_in_file(&a.task), DT_ERR_UNKNOWN_TASK) << "the id was not kept";
    }
    UrlTask b(download_dir(), "b", "http://127.0.0.1/b", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&b.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select task_id, url from task_info_ext;"), "1|http://127.0.0.1/b\n");
}

// ---- file modes ----

// The disk detector hands over "<runtime>/volumes/C:", a symbolic link to the mount point.
TEST_F(TaskStore, StoreOpensThroughTheVolumeLinkIntoTheFolderItPointsAt) {
    const std::string link = temp.file("D:");
    ASSERT_EQ(symlink(volume.c_str(), link.c_str()), 0);
    ASSERT_EQ(dt_add_task_store_by_path(link.c_str()), SUCCESS);
    UrlTask a(link + "/QDDOWNLOAD/", "a", "http://127.0.0.1/a", dt_get_task_id());
    ASSERT_EQ(dt_add_task_to_file(&a.task), SUCCESS);
    EXPECT_EQ(sqlite3_cli(db(), "select file_path from task_info_ext;"), "/QDDOWNLOAD/\n");
    EXPECT_EQ(dt_rm_task_store_by_path(link.c_str()), SUCCESS);
}

TEST_F(TaskStore, DatabaseIsMadePrivateAndASymlinkInItsPlaceIsRefused) {
    ASSERT_EQ(mkdir((volume + "/QuillonDB").c_str(), 0755), 0);
    const std::string target = temp.file("elsewhere.txt");
    kxm_test::write_file(target, "keep me");
    chmod(target.c_str(), 0644);
    ASSERT_EQ(symlink(target.c_str(), db().c_str()), 0);
    EXPECT_EQ(dt_add_task_store_by_path(volume.c_str()), ELOOP);
    EXPECT_EQ(file_mode(target), 0644u);
    EXPECT_EQ(kxm_test::read_file_text(target), "keep me");

    unlink(db().c_str());
    sqlite3_cli(db(), "create table t(a);");
    chmod(db().c_str(), 0644);
    open_store();
    EXPECT_EQ(file_mode(db()), 0600u);
}

}  // namespace
