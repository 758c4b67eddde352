// test-labels: unit
// Record calls on a real store: names from the engine and renaming against the file-name map,
// content ids from the engine, and a task's user data with its link and nimbo-mode items. What the
// file holds is read with the sqlite3 tool.
#include "tests/manager/core/record_env.h"

using namespace store_test;

namespace {

// Fixture for names and content ids: add_task() puts a task into the file-name map and the store
// and gives it an engine id, so that the scripted engine can answer for it. key_of() computes the
// map key of a name in the same download directory, which lets a test ask the map whether the name
// is held.
class Names : public RecordTest {
protected:
    // A URL task in the store, its key in the file-name map as creation leaves it.
    void add_task(FullTask& t, const std::string& url) {
        t.set_url(url);
        u32 key = 0;
        // The key is made from directory and name together, not from the URL, so two tasks clash
        // only when both parts agree.
        ASSERT_EQ(dt_generate_file_name_eigenvalue(t.p2sp.file_path, t.p2sp.file_path_len, t.p2sp.file_name,
                                                   t.p2sp.file_name_len, &key),
                  SUCCESS);
        t.p2sp.file_name_eigenvalue = key;
        // The record and the map must hold the same key, with the map naming this task as its
        // owner; the rename tests check that the two move together.
        ASSERT_EQ(dt_add_file_name_eigenvalue(key, t.p2sp.task_id), SUCCESS);
        ASSERT_EQ(dt_add_task_to_file(&t.task), SUCCESS);
        // The id is non-zero and differs per task, so a name or content id scripted for one task
        // is not handed to another.
        t.task.kx_task_id = 100 + t.p2sp.task_id;  // on the engine
    }
    u32 key_of(const std::string& name) {
        u32 key = 0;
        std::string dir = download_dir();
        // The result is not checked here: if the call fails without writing a key, 0 comes back
        // and the comparison in the test fails.
        dt_generate_file_name_eigenvalue(dir.c_str(), static_cast<u32>(dir.size()), name.c_str(),
                                         static_cast<u32>(name.size()), &key);
        return key;
    }
};

// The engine names the file while it is written "x.QD": the task takes "x", once.
TEST_F(Names, EngineNameLosesItsTempSuffix) {
    FullTask t(DT_TASK_TYPE_URL, download_dir(), "index.html", dt_get_task_id());
    add_task(t, "http://127.0.0.1/");
    const u32 old_key = t.p2sp.file_name_eigenvalue;
    // The upper-case suffix shows that it is matched without regard to case.
    engine.set_task_file_name(t.task.kx_task_id, "x.QD");
    ASSERT_EQ(dt_get_task_file_name_from_kx(&t.task), SUCCESS);
    EXPECT_EQ(engine.calls("kx_get_task_file_name").at(0).args.at(0), std::to_string(t.task.kx_task_id));
    EXPECT_EQ(t.name(), "x");
    EXPECT_EQ(t.p2sp.file_name_len, 1u);
    EXPECT_EQ(t.p2sp.correct_filename, 1);
    EXPECT_EQ(t.task.change_flags, static_cast<u32>(DT_CHANGE_NAME));
    EXPECT_EQ(t.p2sp.file_name_eigenvalue, key_of("x"));
    EXPECT_EQ(dt_is_file_exist(key_of("x")), 1);
    EXPECT_EQ(dt_is_file_exist(old_key), 0) << "the old key is given up";
    // No save has run yet, so the new name reaches task_info_ext during the call itself, while
    // DT_CHANGE_NAME is still pending for the next save.
    EXPECT_EQ(cli("select file_name from task_info_ext;"), "x\n");

    // The same name again (with or without the suffix) changes nothing.
    ASSERT_EQ(dt_save_task_to_file(&t.task), SUCCESS);
    // Taken after the save, when no change is pending, so that any write made by the loop below
    // would show as a difference.
    const std::string row = cli("select * from task_info; select * from task_info_ext;");
    for (const char* same : {"x", "x.qd", "x.Qd"}) {
        engine.set_task_file_name(t.task.kx_task_id, same);
        // The counter is shared by all calls, so it is cleared on each pass to count only the next
        // one.
        HookLog::changed = 0;
        EXPECT_EQ(dt_get_task_file_name_from_kx(&t.task), SUCCESS) << same;
        EXPECT_EQ(t.task.change_flags, 0u) << same;
        EXPECT_EQ(HookLog::changed, 0) << same;
    }
    EXPECT_EQ(cli("select * from task_info; select * from task_info_ext;"), row);

    // Only the last suffix counts, and only ".qd".
    struct Case {
        const char* engine;
        // "a.mqd" ends in "qd" but has no dot before it, and "qd" has no dot at all, so both stay
        // whole. The cases run on one task: each name replaces the one before it, although
        // correct_filename was already set by the first.
        const char* want;
    } cases[] = {{"a.qd.qd", "a.qd"}, {"a.mqd", "a.mqd"}, {"qd", "qd"}, {"b.iso", "b.iso"}};
    for (const auto& c : cases) {
        engine.set_task_file_name(t.task.kx_task_id, c.engine);
        ASSERT_EQ(dt_get_task_file_name_from_kx(&t.task), SUCCESS) << c.engine;
        EXPECT_EQ(t.name(), c.want);
    }
}

// Another task's directory and name: 102416, and record, row and map stay as they were.
TEST_F(Names, ClashingNameChangesNothing) {
    FullTask other(DT_TASK_TYPE_URL, download_dir(), "taken.iso", dt_get_task_id());
    add_task(other, "http://127.0.0.1/taken.iso");
    FullTask t(DT_TASK_TYPE_URL, download_dir(), "mine.iso", dt_get_task_id());
    add_task(t, "http://127.0.0.1/mine.iso");
    ASSERT_EQ(dt_save_task_to_file(&t.task), SUCCESS);
    const std::string rows = cli("select * from task_info; select * from task_info_ext;");

    // This name is free as it stands and clashes only once ".qd" is cut off, so the check has to
    // be made on the shortened name.
    engine.set_task_file_name(t.task.kx_task_id, "taken.iso.qd");
    EXPECT_EQ(dt_get_task_file_name_from_kx(&t.task), DT_ERR_FILE_NAME_USED);
    EXPECT_EQ(dt_set_task_name(&t.task, "taken.iso", 9), DT_ERR_FILE_NAME_USED);
    EXPECT_EQ(t.name(), "mine.iso");
    EXPECT_EQ(t.p2sp.correct_filename, 0);
    EXPECT_EQ(t.task.change_flags, 0u);
    // The task must still hold its own key after the refusal: giving up the old key before the new
    // one is known to be free would leave "mine.iso" open to another task.
    EXPECT_EQ(dt_is_file_exist(key_of("mine.iso")), 1);
    EXPECT_EQ(cli("select * from task_info; select * from task_info_ext;"), rows);
}

// A record without full info renames through the store and keeps length and key for its row.
TEST_F(Names, PlainRecordRenamesThroughTheStore) {
    FullTask t(DT_TASK_TYPE_URL, download_dir(), "a.iso", dt_get_task_id());
    add_task(t, "http://127.0.0.1/a.iso");
    PlainTask plain(t.p2sp);
    ASSERT_EQ(dt_set_task_name(&plain.task, "longer.iso", 10), SUCCESS);
    EXPECT_EQ(std::string(dt_get_task_file_name(&plain.task)), "longer.iso");
    ASSERT_EQ(dt_save_task_to_file(&plain.task), SUCCESS) << "the name change is marked";
    // The key is compared inside the query, which yields 1 for equal, so the expected row reads 10
    // for the length of "longer.iso" and 1 for the matching key.
    EXPECT_EQ(cli("select file_name_len, file_name_eigenvalue = " + std::to_string(key_of("longer.iso")) +
                  " from task_info;"),
              "10|1\n");

    // Errors of the engine, of the name and of types that keep their torrent's name.
    plain.task.kx_task_id = t.task.kx_task_id;
    // The engine's own error code is passed on unchanged.
    engine.push_result("kx_get_task_file_name", 4110);
    EXPECT_EQ(dt_get_task_file_name_from_kx(&plain.task), 4110);
    engine.set_task_file_name(plain.task.kx_task_id, ".qd");
    EXPECT_EQ(dt_get_task_file_name_from_kx(&plain.task), DT_ERR_BAD_FILE_NAME) << "nothing left of the name";
    EXPECT_EQ(std::string(dt_get_task_file_name(&plain.task)), "longer.iso");
    BtTask bt(download_dir(), "album", download_dir() + "a.torrent", {}, dt_get_task_id());
    // Earlier calls in this test are on record, so they are cleared to make the count of zero
    // below speak for the BT task alone.
    engine.clear_calls();
    EXPECT_EQ(dt_get_task_file_name_from_kx(&bt.task), SUCCESS);
    EXPECT_EQ(dt_get_task_tcid_from_kx(&bt.task), SUCCESS);
    EXPECT_EQ(dt_get_task_gcid_from_kx(&bt.task), SUCCESS);
    EXPECT_EQ(engine.calls().size(), 0u) << "BT tasks ask the engine nothing";
}

// ---- content ids from the engine ----

TEST_F(Names, ContentIdsFromTheEngineGoToTheStore) {
    FullTask t(DT_TASK_TYPE_URL, download_dir(), "a.iso", dt_get_task_id());
    add_task(t, "http://127.0.0.1/a.iso");
    EXPECT_EQ(dt_get_task_tcid_from_kx(&t.task), 4205) << "not known yet";
    EXPECT_EQ(t.p2sp.have_tcid, 0);
    // quote() tells an empty text from an empty blob, which hex() would show alike: before the
    // engine answers, tcid is '' and gcid is X''.
    EXPECT_EQ(cli("select quote(tcid), quote(gcid) from task_info_ext;"), "''|X''\n");

    // The id starts with a zero byte and has more inside, so code that handled it as a C string
    // would lose its contents.
    const std::vector<u8> tcid = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0};
    engine.set_task_tcid(t.task.kx_task_id, tcid);
    engine.set_task_gcid(t.task.kx_task_id, std::vector<u8>(20, 0xEE));
    ASSERT_EQ(dt_get_task_tcid_from_kx(&t.task), SUCCESS);
    ASSERT_EQ(dt_get_task_gcid_from_kx(&t.task), SUCCESS);
    EXPECT_EQ(t.p2sp.have_tcid, 1);
    EXPECT_EQ(t.p2sp.have_gcid, 1);
    EXPECT_EQ(0, memcmp(t.p2sp.tcid, tcid.data(), DT_TCID_SIZE));
    // The tcid column held an empty text before; typeof shows that the id is now bound as a blob,
    // with all 20 bytes giving 40 hex digits.
    EXPECT_EQ(cli("select hex(tcid), typeof(tcid), hex(gcid) from task_info_ext;"),
              "0000010002000300040005000600070008000900|blob|" + std::string(40, 'E') + "\n");

    // An EMULE task asks for its GCID but not for a tcid.
    FullTask e(DT_TASK_TYPE_EMULE, download_dir(), "e.bin", dt_get_task_id());
    // This adds a second row to the store, so the single-row queries have to come before it.
    add_task(e, "ed2k://|file|e.bin|10|0123456789ABCDEF0123456789ABCDEF|/");
    engine.clear_calls();
    EXPECT_EQ(dt_get_task_tcid_from_kx(&e.task), SUCCESS);
    EXPECT_EQ(engine.calls().size(), 0u);
    EXPECT_EQ(dt_get_task_gcid_from_kx(&e.task), 4211) << "asked, not known yet";
    EXPECT_EQ(engine.count("kx_get_task_gcid"), 1u);
}

// ---- user data ----

class UserData : public RecordTest {
protected:
    // A URL task in the store holding the blob (none when empty); its record has no full info.
    void add(const std::string& blob, std::unique_ptr<FullTask>* full, std::unique_ptr<PlainTask>* plain,
             u32 type = DT_TASK_TYPE_URL) {
        *full = std::make_unique<FullTask>(type, download_dir(), "f.bin", dt_get_task_id());
        // The link or the torrent path has to fit the type, and both it and the blob are set
        // before the row is added, so the row starts out complete.
        if (!dt_is_bt_type(type)) (*full)->set_url("http://127.0.0.1/f.bin");
        if (dt_is_bt_type(type)) (*full)->set_seed(download_dir() + "f.torrent");
        (*full)->set_user_data(blob);
        ASSERT_EQ(dt_add_task_to_file(&(*full)->task), SUCCESS);
        *plain = std::make_unique<PlainTask>((*full)->info(type));
    }
    // There is no WHERE clause, so a test must keep a single task in the store. The digits are
    // upper case and end in a newline, and a task without data gives just the newline.
    std::string stored_blob() { return cli("select hex(user_data) from task_info_ext;"); }
};

// A task without user data gets a blob {0, 0xFFFF, 0, 1} with one item: 8 + 4 + length + 1 bytes.
TEST_F(UserData, LinkAppendedToATaskWithoutDataMakesANewBlob) {
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    add("", &full, &plain);
    const std::string link = "quillon://abc";
    ASSERT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, link.c_str(), 13), SUCCESS);
    // rfind with position 0 is a prefix test. Numbers are little-endian, so 0E00 is 14: the 13
    // characters of the link and its terminator.
    EXPECT_EQ(stored_blob().rfind("0000FFFF0000010005000E00", 0), 0u) << "head, count 1, type 5, length 14";
    EXPECT_EQ(cli("select length(user_data) from task_info_ext;"), std::to_string(13 + link.size()) + "\n");
    EXPECT_EQ(plain->info.user_data_len, 13 + link.size());
    EXPECT_EQ(plain->info.have_user_data, 1);
    EXPECT_EQ(plain->task.change_flags & DT_CHANGE_USER_DATA, static_cast<u32>(DT_CHANGE_USER_DATA));
    ASSERT_EQ(dt_save_task_to_file(&plain->task), SUCCESS);
    // The length is 8 + 4 + 13 + 1 = 26. The flag that is 1 in the record reads back from the row
    // as -1.
    EXPECT_EQ(cli("select have_user_data, user_data_len from task_info;"), "-1|26\n");

    // A second link goes behind the first; the getter finds the first.
    ASSERT_EQ(dt_task_set_sendora_url_to_user_data(plain->info.task_id, "sendora://x", 11), SUCCESS);
    // The second item adds 4 + 11 + 1 = 16 bytes and no new head, which makes 42 in all.
    EXPECT_EQ(plain->info.user_data_len, 26u + 16u);
    char out[64];
    // len goes in as the room in the buffer and comes back as the length of the link without its
    // terminator.
    u32 len = sizeof out;
    ASSERT_EQ(dt_get_p2sp_task_url(plain->info.task_id, out, &len), SUCCESS);
    EXPECT_EQ(std::string(out, len), link);
}

TEST_F(UserData, ExactBytesOfTheNewBlob) {
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    add("", &full, &plain);
    ASSERT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, "q://a", 5), SUCCESS);
    EXPECT_EQ(stored_blob(), "0000FFFF0000010005000600713A2F2F6100\n");
    EXPECT_EQ(cli("select typeof(user_data) from task_info_ext;"), "blob\n");
}

// The creator's 10 bytes come first; the walk steps 4 + 10 over them to the link.
TEST_F(UserData, LinkAfterTheCreatorsDataIsFound) {
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    add(blob_hex("0000 ffff 0000 0100 0000 0a00 436f6f6b69653a613d31"), &full, &plain);
    ASSERT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, "quillon://x", 11), SUCCESS);
    // The count goes from 1 to 2 and the creator's item keeps its bytes. It has no terminator,
    // whereas the link's length 0C00 is 12, 11 characters and a zero byte.
    EXPECT_EQ(stored_blob(), "0000FFFF00000200" "00000A00436F6F6B69653A613D31" "05000C007175696C6C6F6E3A2F2F7800\n");
    char out[64];
    u32 len = sizeof out;
    ASSERT_EQ(dt_get_p2sp_task_url(plain->info.task_id, out, &len), SUCCESS);
    EXPECT_EQ(std::string(out, len), "quillon://x");

    MX_CALL_PARAM p{};
    u32 room = sizeof out;
    p.arg[0] = plain->info.task_id;
    p.arg[1] = reinterpret_cast<uintptr_t>(out);
    p.arg[2] = reinterpret_cast<uintptr_t>(&room);
    ASSERT_EQ(dt_get_task_user_data(&p), SUCCESS);
    // The buffer still holds the 11 characters of the link, so without a terminator written after
    // the 10 bytes the old "x" would show up at the end.
    EXPECT_EQ(std::string(out), "Cookie:a=1");
    EXPECT_EQ(room, 10u);
    // Ten bytes hold the data but not its terminator; the refusal reports the full need, 11,
    // through the same pointer.
    room = 10;
    EXPECT_EQ(dt_get_task_user_data(&p), DT_ERR_BUFFER_TOO_SMALL) << "no room for the terminator";
    EXPECT_EQ(p.result, DT_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, 11u);
}

// The creator's data counts only as the first item.
TEST_F(UserData, CreatorDataMustBeTheFirstItem) {
    // Two well-formed items: type 5 with "x" and its zero byte, then type 0 with "abc". Only their
    // order is wrong for the creator's data.
    const std::string blob = blob_hex("0000 ffff 0000 0200 0500 0200 7800 0000 0300 616263");
    const u8* data = nullptr;
    u32 len = 0;
    EXPECT_EQ(dt_get_task_common_user_data(reinterpret_cast<const u8*>(blob.data()), static_cast<u32>(blob.size()),
                                           &data, &len),
              DT_ERR_BAD_USER_DATA);
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    add(blob, &full, &plain);
    char out[16];
    u32 room = sizeof out;
    MX_CALL_PARAM p{};
    p.arg[0] = plain->info.task_id;
    p.arg[1] = reinterpret_cast<uintptr_t>(out);
    p.arg[2] = reinterpret_cast<uintptr_t>(&room);
    EXPECT_EQ(dt_get_task_user_data(&p), DT_ERR_BAD_USER_DATA);

    // Type 0 stands first but has length 0; the blob is the 8-byte head and one 4-byte item head,
    // hence the 12 passed below.
    const std::string empty_first = blob_hex("0000 ffff 0000 0100 0000 0000");
    EXPECT_EQ(dt_get_task_common_user_data(reinterpret_cast<const u8*>(empty_first.data()), 12, &data, &len),
              DT_ERR_BAD_USER_DATA)
        << "an empty item 0";
}

// A stored blob that breaks the rule is refused and left as it is.
TEST_F(UserData, InvalidStoredBlobIsNeitherUsedNorRepaired) {
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    // Only the first word of the head differs from a valid blob, 1 instead of 0; the count and the
    // one-byte item are in order.
    add(blob_hex("0100 ffff 0000 0100 0000 0100 61"), &full, &plain);
    const std::string before = stored_blob();
    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, "q://a", 5), DT_ERR_BAD_USER_DATA);
    EXPECT_EQ(dt_set_task_nimbo_mode_impl(&plain->task, 1), DT_ERR_BAD_USER_DATA);
    EXPECT_EQ(stored_blob(), before);
    EXPECT_EQ(plain->task.change_flags, 0u);

    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(0, "q://a", 5), ERR_INVALID_ARGUMENT);
    // This task's blob is invalid, yet the answer is the argument error, so the arguments are
    // judged before the blob.
    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, nullptr, 5), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, "q", 0), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(999999, "q://a", 5), DT_ERR_UNKNOWN_TASK);
    // With the terminator the item would need length 0x10000, one more than its 16-bit length
    // field can hold.
    std::string huge(0xFFFF, 'q');
    EXPECT_EQ(dt_task_set_quillon_url_to_user_data(plain->info.task_id, huge.c_str(), 0xFFFF), ERR_INVALID_ARGUMENT)
        << "the item could not say its length";
}

// The nimbo mode: set, overwritten in place, and 0 without an item changing nothing.
TEST_F(UserData, NimboMode) {
    struct Case {
        const char* blob;  // the task's blob before, hex
        // A mode item is type 3, length 4 and the mode in four little-endian bytes with no
        // terminator, so mode 7 is stored as 03000400 07000000.
        u32 mode;
        const char* want;  // the stored blob after, hex ("" none)
        bool changed;
        const char* why;
    } cases[] = {
        {"", 7, "0000FFFF000001000300040007000000", true, "a new blob"},
        {"0000 ffff 0000 0100 0000 0100 61", 2, "0000FFFF0000020000000100610300040002000000", true, "appended"},
        {"0000 ffff 0000 0200 0300 0400 07000000 0000 0100 61", 9, "0000FFFF00000200030004000900000000000100" "61",
         true, "overwritten in place"},
        {"0000 ffff 0000 0100 0300 0400 07000000", 0, "0000FFFF000001000300040000000000", true,
         "0 overwrites an item"},
        {"", 0, "", false, "0 without an item: nothing"},
        {"0000 ffff 0000 0100 0000 0100 61", 0, "0000FFFF000001000000010061", false, "0 without an item: nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // stored_blob() reads every row, so each case needs a store without the rows of the case
        // before: the database folder is removed and the store set up again over the same volume.
        kxm_test::run_command("rm -rf '" + volume + "/QuillonDB'");
        dt_uninit_task_store();
        dt_init_task_store();
        ASSERT_EQ(dt_add_task_store_by_path(volume.c_str()), SUCCESS);
        std::unique_ptr<FullTask> full;
        std::unique_ptr<PlainTask> plain;
        add(blob_hex(c.blob), &full, &plain);
        ASSERT_EQ(dt_set_task_nimbo_mode_impl(&plain->task, c.mode), SUCCESS);
        EXPECT_EQ(stored_blob(), std::string(c.want) + "\n");
        EXPECT_EQ(plain->task.change_flags != 0, c.changed);
        // A marker value that shows whether the call wrote a mode at all.
        u32 mode = 0xDEAD;
        int ret = dt_is_nimbo_task_impl(&plain->task, &mode);
        if (std::string(c.want).empty()) {
            EXPECT_EQ(ret, DT_ERR_BAD_USER_DATA) << "no user data";
        } else {
            EXPECT_EQ(ret, SUCCESS);
            // 03000400 is the head of a mode item. With user data but no such item the call
            // succeeds and leaves the caller's variable alone, so a caller has to set it
            // beforehand.
            EXPECT_EQ(mode, std::string(c.want).find("03000400") != std::string::npos ? c.mode : 0xDEADu);
        }
    }
}

// A full record keeps its own copy of the blob; BT rows take it as text.
TEST_F(UserData, FullRecordAndBtTaskKeepTheirBlob) {
    std::unique_ptr<FullTask> full;
    std::unique_ptr<PlainTask> plain;
    add("", &full, &plain, DT_TASK_TYPE_BT_MAGNET);
    plain.reset();  // the full record is the task again
    // The call below names the task only by its id, so the entry must point at the full record
    // first; the plain one is already destroyed.
    HookLog::tasks[full->bt.task_id] = &full->task;
    ASSERT_EQ(dt_task_set_quillon_url_to_user_data(full->bt.task_id, "q://a", 5), SUCCESS);
    ASSERT_NE(full->bt.user_data, nullptr);
    EXPECT_EQ(kxm_test::to_hex(full->bt.user_data, full->bt.user_data_len), "0000ffff0000010005000600713a2f2f6100");
    // A URL task's blob has storage class blob, but here it is text. All 18 bytes are still there,
    // so the text is bound by its length and not cut at the first zero byte.
    EXPECT_EQ(cli("select typeof(user_data), hex(user_data) from task_info_ext;"),
              "text|0000FFFF0000010005000600713A2F2F6100\n");
    char out[32];
    u32 len = sizeof out;
    ASSERT_EQ(dt_get_bt_magnet_task_url(full->bt.task_id, out, &len), SUCCESS);
    EXPECT_EQ(std::string(out, len), "q://a");
}

}  // namespace
