// test-labels: unit
// What the command sets read of a task: links by type and presence, buffer limits, the report
// record and the copied sub-records. Tasks live in a real store and are read back without full
// info, as after a reload, unless a case says otherwise.
#include "tests/manager/core/record_env.h"

using namespace store_test;

namespace {

// Hex form of the bytes 0 to 19, which add() writes into the eigenvalue of each task. Twenty bytes
// give 40 digits, so the expected content ids and the info-hash link follow from that loop; change
// one and the other must change too.
const std::string kCid = "000102030405060708090A0B0C0D0E0F10111213";
const char kQuillon[] = "quillon://q";
const char kMagnet[] = "magnet:?xt=urn:btih:m";
const char kSendora[] = "sendora://s";

// A blob holding the chosen link items, in this order.
std::string link_blob(bool quillon, bool magnet, bool sendora) {
    // Each item is a two-byte type, a two-byte length with the low byte first, then the text with
    // its terminator. The length counts the terminator: "c" is stored with length 2. The high
    // length byte is fixed at 0, so a text may have at most 254 characters.
    std::string items;
    u16 count = 0;
    auto add = [&](u16 type, const std::string& text) {
        u16 len = static_cast<u16>(text.size() + 1);
        // The braced list builds the four header bytes one by one, so the zeros among them stay in
        // the string.
        items += std::string{static_cast<char>(type), 0, static_cast<char>(len), 0} + text + '\0';
        ++count;
    };
    add(DT_USER_DATA_COMMON, "c");
    if (sendora) add(DT_USER_DATA_SENDORA_URL, kSendora);
    if (magnet) add(DT_USER_DATA_MAGNET_URL, kMagnet);
    // The quillon link goes in last, behind the others. Cases that hold several links and still
    // want this one therefore show that the choice does not depend on the order of the items.
    if (quillon) add(DT_USER_DATA_QUILLON_URL, kQuillon);
    // The explicit length 6 is needed because the literal starts with a zero byte; without it the
    // string would be empty. The item count follows, low byte first, and includes the common item:
    // a blob with one link counts 2.
    return std::string("\0\0\xFF\xFF\0\0", 6) + static_cast<char>(count) + '\0' + items;
}

// Fixture that turns a short description into a stored task. Tests reach the task by the id that
// add() returns, or change the two records kept here when a case needs values that add() does not
// set.
class Getters : public RecordTest {
protected:
    // The tables fill this by position, so the order of the members is part of their meaning.
    // Swapping two of the flags would still compile and quietly change the cases: in {type, url,
    // "", false, false, false, true} only have_tcid is set.
    struct Setup {
        u32 type;
        std::string url;  // stored URL (P2SP types)
        std::string ref;  // stored referrer (URL)
        bool quillon = false, magnet = false, sendora = false;
        bool have_tcid = false;
    };
    // Adds the task and returns its id; the plain record is kept until the next call.
    u32 add(const Setup& s) {
        full_ = std::make_unique<FullTask>(s.type, download_dir(), "f.bin", dt_get_task_id());
        // A reference into the full record, so the bytes filled in below are already in place when
        // the task is added to the store.
        DT_TASK_INFO& info = full_->info(s.type);
        for (u32 i = 0; i < DT_EIGENVALUE_SIZE; ++i) info.eigenvalue[i] = static_cast<u8>(i);
        // BitTorrent types, magnet tasks included, get a seed path and ignore url and ref; the
        // other types get the URL and no seed path.
        if (dt_is_bt_type(s.type)) {
            full_->set_seed(download_dir() + "f.torrent");
        } else {
            full_->set_url(s.url);
            if (!s.ref.empty()) full_->set_ref_url(s.ref);
            if (s.have_tcid) {
                full_->p2sp.have_tcid = 1;
                // The remainder keeps the bytes within F0 to FF: twenty of them run F0 to FF and
                // then F0 to F3. They differ from the eigenvalue, so a getter that read the wrong
                // id would be noticed.
                for (u32 i = 0; i < DT_TCID_SIZE; ++i) full_->p2sp.tcid[i] = static_cast<u8>(0xF0 + i % 16);
            }
        }
        // Without a chosen link no user data is set, so such a task has not even the common item.
        if (s.quillon || s.magnet || s.sendora) full_->set_user_data(link_blob(s.quillon, s.magnet, s.sendora));
        // EXPECT and not ASSERT, since the fatal form returns without a value and this method has
        // to return the id.
        EXPECT_EQ(dt_add_task_to_file(&full_->task), SUCCESS);
        plain_ = std::make_unique<PlainTask>(info);
        return info.task_id;
    }
    std::unique_ptr<FullTask> full_;
    std::unique_ptr<PlainTask> plain_;
};

// Runs one getter on a task: its code and the text it gave.
struct Got {
    int ret;
    // Empty unless ret is SUCCESS, which is why the failing rows of the table want "".
    std::string text;
};
using Getter = Got (*)(u32 task_id);

// For getters that take the buffer size in len and give back the text length there. The text is
// built from that length because these forms write no terminator.
Got by_length(int (*fn)(u32, char*, u32*), u32 task_id) {
    char out[256];
    u32 len = sizeof out;
    int ret = fn(task_id, out, &len);
    return {ret, ret == SUCCESS ? std::string(out, len) : ""};
}
// For getters that take their arguments in a parameter block: the id in arg[0], the buffer address
// in arg[1]. They get no buffer size, so the array must hold the largest text any of them may
// write, the seed path. The code must also appear in p.result.
Got by_param(int (*fn)(MX_CALL_PARAM*), u32 task_id) {
    static char out[DT_SEED_BUFFER_SIZE];
    MX_CALL_PARAM p{};
    p.arg[0] = task_id;
    p.arg[1] = reinterpret_cast<uintptr_t>(out);
    int ret = fn(&p);
    EXPECT_EQ(p.result, ret);
    return {ret, ret == SUCCESS ? std::string(out) : ""};
}

// These wrappers bring both call forms to the one Getter signature, so a single table can hold
// them all.
Got task_url(u32 id) { return by_param(dt_get_task_url, id); }
Got p2sp_url(u32 id) { return by_length(dt_get_p2sp_task_url, id); }
Got magnet_url(u32 id) { return by_length(dt_get_bt_magnet_task_url, id); }
Got p2sp_ref(u32 id) { return by_length(dt_get_p2sp_task_ref_url, id); }
Got task_ref(u32 id) { return by_param(dt_get_task_ref_url, id); }
Got bt_url(u32 id) { return by_length(dt_get_bt_task_url, id); }
Got seed(u32 id) { return by_param(dt_get_bt_task_seed_file, id); }
Got gcid(u32 id) { return by_param(dt_get_task_gcid, id); }
Got tcid(u32 id) { return by_param(dt_get_task_tcid, id); }

TEST_F(Getters, LinksByTypeAndPresence) {
    const std::string url = "http://127.0.0.1/f.bin";
    const std::string ed2k = "ed2k://|file|f.bin|1|0123456789ABCDEF0123456789ABCDEF|/";
    const std::string seed_path = download_dir() + "f.torrent";
    // One row is one getter on one new task. Wrong-type rows may carry a usable link, as BT with a
    // magnet link does, to show that the type decides first. The quillon link wins over the stored
    // URL and the magnet link, while the sendora link replaces the URL for LUMORA but not for URL
    // tasks.
    struct Case {
        const char* getter_name;
        Getter getter;
        Setup setup;
        int want;
        std::string text;
    } cases[] = {
        // dt_get_task_url: URL, EMULE, magnet.
        {"task_url", task_url, {DT_TASK_TYPE_URL, url, ""}, SUCCESS, url},
        {"task_url", task_url, {DT_TASK_TYPE_URL, url, "", true}, SUCCESS, kQuillon},
        {"task_url", task_url, {DT_TASK_TYPE_EMULE, ed2k, ""}, SUCCESS, ed2k},
        {"task_url", task_url, {DT_TASK_TYPE_BT_MAGNET, "", "", false, true}, SUCCESS, kMagnet},
        {"task_url", task_url, {DT_TASK_TYPE_BT_MAGNET, "", "", true, true}, SUCCESS, kQuillon},
        {"task_url", task_url, {DT_TASK_TYPE_BT_MAGNET, "", ""}, DT_ERR_BAD_URL, ""},
        {"task_url", task_url, {DT_TASK_TYPE_URL, "", ""}, DT_ERR_BAD_URL, ""},
        {"task_url", task_url, {DT_TASK_TYPE_BT, "", ""}, DT_ERR_WRONG_TYPE, ""},
        {"task_url", task_url, {DT_TASK_TYPE_TCID, url, ""}, DT_ERR_WRONG_TYPE, ""},
        // dt_get_p2sp_task_url: URL, EMULE, LUMORA.
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_URL, url, ""}, SUCCESS, url},
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_URL, url, "", true, false, true}, SUCCESS, kQuillon},
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_LUMORA, url, "", false, false, true}, SUCCESS, kSendora},
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_URL, url, "", false, false, true}, SUCCESS, url},
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_LUMORA, "", ""}, DT_ERR_BAD_URL, ""},
        {"p2sp_url", p2sp_url, {DT_TASK_TYPE_BT_MAGNET, "", "", false, true}, DT_ERR_WRONG_TYPE, ""},
        // dt_get_bt_magnet_task_url: magnet only.
        {"magnet_url", magnet_url, {DT_TASK_TYPE_BT_MAGNET, "", "", false, true}, SUCCESS, kMagnet},
        {"magnet_url", magnet_url, {DT_TASK_TYPE_BT_MAGNET, "", "", true, true}, SUCCESS, kQuillon},
        {"magnet_url", magnet_url, {DT_TASK_TYPE_BT_MAGNET, "", ""}, DT_ERR_BAD_URL, ""},
        {"magnet_url", magnet_url, {DT_TASK_TYPE_BT, "", "", false, true}, DT_ERR_WRONG_TYPE, ""},
        // Referrers: URL only, and only with have_ref_url.
        {"p2sp_ref", p2sp_ref, {DT_TASK_TYPE_URL, url, "http://127.0.0.1/r"}, SUCCESS, "http://127.0.0.1/r"},
        {"task_ref", task_ref, {DT_TASK_TYPE_URL, url, "http://127.0.0.1/r"}, SUCCESS, "http://127.0.0.1/r"},
        {"p2sp_ref", p2sp_ref, {DT_TASK_TYPE_URL, url, ""}, DT_ERR_BAD_URL, ""},
        {"task_ref", task_ref, {DT_TASK_TYPE_URL, url, ""}, DT_ERR_BAD_URL, ""},
        {"p2sp_ref", p2sp_ref, {DT_TASK_TYPE_EMULE, ed2k, "http://127.0.0.1/r"}, DT_ERR_WRONG_TYPE, ""},
        // BitTorrent link and seed file.
        {"bt_url", bt_url, {DT_TASK_TYPE_BT, "", ""}, SUCCESS, "magnet:?xt=urn:btih:" + kCid},
        {"bt_url", bt_url, {DT_TASK_TYPE_BT_MAGNET, "", ""}, DT_ERR_WRONG_TYPE, ""},
        {"seed", seed, {DT_TASK_TYPE_BT, "", ""}, SUCCESS, seed_path},
        {"seed", seed, {DT_TASK_TYPE_BT_MAGNET, "", ""}, SUCCESS, seed_path},
        {"seed", seed, {DT_TASK_TYPE_URL, url, ""}, DT_ERR_WRONG_TYPE, ""},
        // Content ids as 40 hex digits.
        {"gcid", gcid, {DT_TASK_TYPE_LUMORA, url, ""}, SUCCESS, kCid},
        {"gcid", gcid, {DT_TASK_TYPE_TCID, "", ""}, DT_ERR_WRONG_TYPE, ""},
        {"tcid", tcid, {DT_TASK_TYPE_TCID, "", ""}, SUCCESS, kCid},
        {"tcid", tcid, {DT_TASK_TYPE_URL, url, "", false, false, false, true}, SUCCESS,
         "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFFF0F1F2F3"},
        {"tcid", tcid, {DT_TASK_TYPE_LUMORA, url, ""}, DT_ERR_NO_TCID, ""},
        {"tcid", tcid, {DT_TASK_TYPE_URL, url, ""}, DT_ERR_NO_TCID, ""},
        {"tcid", tcid, {DT_TASK_TYPE_EMULE, ed2k, ""}, DT_ERR_WRONG_TYPE, ""},
    };
    for (const auto& c : cases) {
        u32 id = add(c.setup);
        // All rows fail on the same source lines; this names the getter and the task type.
        SCOPED_TRACE(std::string(c.getter_name) + " type " + std::to_string(c.setup.type));
        // Must run before the full record is entered in HookLog::tasks below, or the stored task
        // would not be tested by itself.
        Got got = c.getter(id);
        EXPECT_EQ(got.ret, c.want);
        EXPECT_EQ(got.text, c.text);
        // The full record answers alike.
        HookLog::tasks[id] = &full_->task;
        got = c.getter(id);
        EXPECT_EQ(got.ret, c.want) << "full record";
        EXPECT_EQ(got.text, c.text) << "full record";
    }
    for (Getter g : {task_url, p2sp_url, magnet_url, p2sp_ref, task_ref, bt_url, seed, gcid, tcid}) {
        EXPECT_EQ(g(987654).ret, DT_ERR_UNKNOWN_TASK);
    }
}

// The info-hash link is 60 bytes: 59 are too few and say so, 60 take it without terminator.
TEST_F(Getters, BtLinkNeedsSixtyBytes) {
    u32 id = add({DT_TASK_TYPE_BT, "", ""});
    char out[64];
    // The 20 characters of the prefix and 40 hex digits make 60. The filler shows any write, and
    // the four spare bytes catch one past the end.
    memset(out, '#', sizeof out);
    u32 len = 59;
    EXPECT_EQ(dt_get_bt_task_url(id, out, &len), DT_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(out[0], '#') << "nothing written";
    len = 60;
    ASSERT_EQ(dt_get_bt_task_url(id, out, &len), SUCCESS);
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(std::string(out, 60), "magnet:?xt=urn:btih:" + kCid);
    EXPECT_EQ(out[60], '#') << "no terminator";
}

// Texts from a disk may be longer than the buffers: the fixed forms cut to 2047 bytes and a
// terminator, the length forms ask for room; neither writes past its buffer.
TEST_F(Getters, LongLinksAreCutOrAskForRoom) {
    // 17 characters and 3000 more make 3017, well over the URL buffer.
    const std::string url = "http://127.0.0.1/" + std::string(3000, 'u');
    u32 id = add({DT_TASK_TYPE_URL, "http://127.0.0.1/short", "http://127.0.0.1/r"});
    // The long texts go straight into the store after the task was added with short ones. There is
    // no where clause, as this is still the only task.
    cli("update task_info_ext set url='" + url + "', ref_url='" + url + "';");

    // The 16 bytes past the buffer size are there to be checked; an overrun would replace their
    // filler.
    std::vector<char> out(DT_URL_BUFFER_SIZE + 16, '#');
    MX_CALL_PARAM p{};
    p.arg[0] = id;
    p.arg[1] = reinterpret_cast<uintptr_t>(out.data());
    for (int (*fn)(MX_CALL_PARAM*) : {dt_get_task_url, dt_get_task_ref_url}) {
        // Refilled for each getter, so the second cannot pass on what the first one left.
        std::fill(out.begin(), out.end(), '#');
        ASSERT_EQ(fn(&p), SUCCESS);
        EXPECT_EQ(std::string(out.data()), url.substr(0, DT_URL_BUFFER_SIZE - 1));
        EXPECT_EQ(out[DT_URL_BUFFER_SIZE], '#');
    }
    for (int (*fn)(u32, char*, u32*) : {dt_get_p2sp_task_url, dt_get_p2sp_task_ref_url}) {
        u32 len = DT_URL_BUFFER_SIZE;
        EXPECT_EQ(fn(id, out.data(), &len), DT_ERR_BUFFER_TOO_SMALL);
        // The length asked for is 3017, without a terminator, so a buffer of exactly that size
        // must do on the second call.
        EXPECT_EQ(len, url.size());
        std::vector<char> room(len);
        ASSERT_EQ(fn(id, room.data(), &len), SUCCESS);
        EXPECT_EQ(std::string(room.begin(), room.end()), url);
    }

    // A seed path that does not fit 5120 bytes is no seed path: a cut one names another file.
    u32 bt = add({DT_TASK_TYPE_BT, "", ""});
    // The path has 5121 characters. The statement picks its row by id and so relies on this being
    // the second task the test adds.
    cli("update task_info_ext set seed_path='/" + std::string(DT_SEED_BUFFER_SIZE, 's') + "' where task_id=2;");
    EXPECT_EQ(seed(bt).ret, DT_ERR_NO_SEED);
}

TEST_F(Getters, ReportOfATask) {
    u32 id = add({DT_TASK_TYPE_URL, "http://127.0.0.1/f.bin", ""});
    PlainTask& t = *plain_;
    t.info.state = DT_TASK_STATE_PAUSED;
    t.info.is_deleted = 1;
    // Needs more than 32 bits, so a size cut on its way into the report would show.
    t.info.file_size = 1ull << 33;
    t.info.fail_code = 130;
    DT_TASK_DETAIL d;
    ASSERT_EQ(dt_get_task_info(&t.task, &d), SUCCESS);
    EXPECT_EQ(dt_get_task_state(&t.task), DT_TASK_STATE_DELETED);
    EXPECT_EQ(d.state, static_cast<u32>(DT_TASK_STATE_PAUSED)) << "the state before deletion";
    EXPECT_EQ(d.is_deleted, 1u);
    EXPECT_EQ(d.task_id, id);
    EXPECT_EQ(std::string(d.file_path, d.file_path_len), download_dir());
    EXPECT_EQ(std::string(d.file_name, d.file_name_len), "f.bin");
    EXPECT_EQ(d.file_size, 1ull << 33);
    EXPECT_EQ(d.fail_code, 130u);
    EXPECT_EQ(d.check_data, 1u);

    // A directory without its final '/' gets one; a name that cannot be had fails only with
    // have_name set.
    FullTask full(DT_TASK_TYPE_URL, volume + "/QDDOWNLOAD", "", dt_get_task_id());
    ASSERT_EQ(dt_get_task_info(&full.task, &d), SUCCESS);
    EXPECT_EQ(std::string(d.file_path), volume + "/QDDOWNLOAD/");
    // "/QDDOWNLOAD" has 11 characters and the added '/' makes 12.
    EXPECT_EQ(d.file_path_len, volume.size() + 12);
    EXPECT_EQ(d.file_name_len, 0u);
    full.p2sp.have_name = 1;
    EXPECT_EQ(dt_get_task_info(&full.task, &d), DT_ERR_BAD_FILE_NAME);

    // The plain record was not touched, yet its report now fails: its path is read from the store
    // on each call.
    cli("update task_info_ext set file_path=NULL;");
    EXPECT_EQ(dt_get_task_info(&t.task, &d), DT_ERR_BAD_PATH);
    EXPECT_EQ(dt_get_task_info(nullptr, &d), ERR_INVALID_ARGUMENT);
}

TEST_F(Getters, RunningStatusAndAcceleratorRecordsAreCopies) {
    u32 id = add({DT_TASK_TYPE_URL, "http://127.0.0.1/f.bin", ""});
    DT_RUNNING_STATUS status;
    EXPECT_EQ(dt_get_task_running_status(id, &status), DT_ERR_UNKNOWN_TASK) << "no running slot";
    // Only now does the id have a running entry; being in the store was not enough above.
    HookLog::running[id] = DT_RUNNING_STATUS{0, DT_TASK_STATE_RUNNING, 100, 40, 7, 1, 2, 3};
    ASSERT_EQ(dt_get_task_running_status(id, &status), SUCCESS);
    EXPECT_EQ(status.download_data_size, 40u);
    EXPECT_EQ(status.connecting_pipe_num, 3u);

    // Set on the record in memory after the store write, so the values can only come back if the
    // id leads to this record. They differ, so mixed-up sub-records would show.
    plain_->task.hsc.channel_speed = 55;
    plain_->task.nimbo.cloud_progress = 66;
    DT_TASK_HSC_INFO hsc;
    DT_TASK_NIMBO_INFO nimbo;
    ASSERT_EQ(dt_get_task_hsc_info(id, &hsc), SUCCESS);
    ASSERT_EQ(dt_get_nimbo_task_info(id, &nimbo), SUCCESS);
    EXPECT_EQ(hsc.channel_speed, 55u);
    EXPECT_EQ(nimbo.cloud_progress, 66u);
    EXPECT_EQ(dt_get_task_hsc_info(id + 100, &hsc), DT_ERR_UNKNOWN_TASK);
    EXPECT_EQ(dt_get_nimbo_task_info(id + 100, &nimbo), DT_ERR_UNKNOWN_TASK);
    EXPECT_EQ(dt_get_task_running_status(id + 100, &status), DT_ERR_UNKNOWN_TASK);
}

}  // namespace
