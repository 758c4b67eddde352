// The remote task commands end to end: the remote-control stand-in (tests/support/rc_server.py)
// sends each command over the enciphered link to a manager with one folder as its disk C, and the
// answers it decodes are checked: task creation with its remote codes and renaming, torrents in
// files of their own, start, pause, delete and restore, disk space, settings, cloud-copy links,
// the channels reaching the accelerators, and the box login from JSON command 24 through the
// login stand-in to BOX_BIND_REQ on the link.
// test-labels: integration
// test-timeout: 120

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/cloud/bl_login.h"
#include "manager/cloud/nimbo_client.h"
#include "manager/core/disk_detector.h"
#include "manager/core/task_list.h"
#include "manager/local/mc_control_side.h"
#include "platform/base_encoding.h"
#include "tests/manager/cloud/rc_env.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;

// Filled by the two hooks that control_hooks() replaces, as "hsc <task id>" and "nimbo <task id>"
// in the order of the calls. CloudCopiesAndChannels compares it after the answers to its channel
// commands have come.
std::vector<std::string> g_accelerated;

// A single-file torrent of `name`.
std::string torrent_of(const std::string& name) {
    // Bencoded with the keys in sorted order. The length before the name is computed, so "one.bin"
    // becomes "4:name7:one.bin"; a wrong count would make the text unparsable. The file has 3
    // bytes, which fit in one piece of 16384, and one piece needs exactly one hash of 20 bytes.
    return "d4:infod6:lengthi3e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
}

// Torrents and cookies hold bytes that JSON text cannot carry as they are, so the commands pass
// them to the server as {"hex": "..."}.
std::string hex_of(const std::string& bytes) {
    return kxm_test::to_hex(std::vector<u8>(bytes.begin(), bytes.end()));
}

// Fixture with a loaded manager whose disk C is the folder disk(). The folders, the mount filter
// and the scripted control answer are put in place in before_rc_start(); SetUp() then brings the
// manager to the point where a test can send commands through exchange().
class RemoteCommands : public RcTest {
protected:
    const MX_CONTROL_HOOKS* control_hooks() const override {
        // The table is built once from a copy of the manager's own hooks, with two entries
        // replaced and the others kept. It is static because the caller gets a pointer that must
        // outlive this function.
        static MX_CONTROL_HOOKS hooks = [] {
            MX_CONTROL_HOOKS table = *mc_control_side_hooks();
            // push_back returns nothing, so the comma expression supplies the 0 that the hook
            // returns as success.
            table.hsc_enable = [](DT_TASK* task) { return g_accelerated.push_back("hsc " + std::to_string(task->info->task_id)), 0; };
            table.nimbo_commit_new = [](DT_TASK* task) {
                return g_accelerated.push_back("nimbo " + std::to_string(task->info->task_id)), 0;
            };
            return table;
        }();
        // Runs on each call, unlike the building of the table, so entries of an earlier test do
        // not reach the next one.
        g_accelerated.clear();
        return &hooks;
    }
    // Eight key bytes written in hex. CloudCopiesAndChannels relies on them: the file name in its
    // links begins with 03 and is enciphered under this key, so changing the value means
    // enciphering that name again.
    std::string rc_settings() const override { return "rc.crypto_book_3=0102030405060708\n"; }
    void before_rc_start() override {
        fs::create_directories(disk());
        // A sibling of the disk folder under the same temporary directory. Paths with ".." could
        // end up beside the disk, and tests check that this folder stays empty.
        fs::create_directories(outside());
        // The mount filter names just the disk folder, which is why BOX_SPACE_REQ later finds a
        // single volume and drive Q is unknown.
        ASSERT_TRUE(kxm_test::write_file(home_.cfg("quillon_mounts.cfg"), kxm_test::mount_filter_text({disk()})));
        // Scripted before the client starts, so that its first control request already finds an
        // answer. RcReportTest leaves this out and answers by hand.
        ASSERT_TRUE(rc_.on("REMOTE_CTRL_REQ", unbound_answer("AB12CD34")));
    }
    void SetUp() override {
        RcTest::SetUp();
        advance(3);  // the disk detector runs once 2 s have passed
        driver_.run([] { disk_detector_routine(); });
        // Loading the stored tasks and completing the initialisation go on after the detector call
        // returns, so both flags are polled before a test may send a command.
        ASSERT_TRUE(eventually([] { return dt_is_task_loaded() == 1 && dt_is_inited_completely() == 1; }));
        link_ = home_.runtime("volumes/C:");
        // The client sends its path information after it has taken the control answer, so this
        // request marks the link as ready for commands.
        ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    }
    // Maps a path on drive C to the real folder: disk("dl") is what the manager is told as
    // "C:/dl", and disk() is the root of the drive.
    std::string disk(const std::string& name = "") const { return files_.file("disk" + (name.empty() ? "" : "/" + name)); }
    std::string outside() const { return files_.file("outside"); }

    // Sends one command and waits for its n-th answer (counted from the start); its fields.
    json_object* exchange(const std::string& name, const std::string& fields, const std::string& answer, int n) {
        // The fields are pasted in as they are, so the caller must pass a complete JSON object
        // with its texts already quoted.
        EXPECT_TRUE(rc_.send_packets("[{\"name\":\"" + name + "\",\"fields\":" + fields + "}]"));
        EXPECT_TRUE(rc_.wait("recv", answer, n)) << name;
        // The object returned below belongs to answers_, and the next exchange() replaces that
        // vector. Callers must read what they need from one answer before they send the next
        // command.
        answers_ = rc_.records("recv", answer);
        // The expectations above do not stop the function, so a missing answer is still possible
        // here. With n = 2 and one record it returns null instead of reading past the end; callers
        // assert on that.
        if (answers_.size() < static_cast<size_t>(n)) return nullptr;
        return json_field(answers_[n - 1].get(), "fields");
    }
    // The texts go through quoted(), which lets the cases use odd URLs and directories without
    // breaking the JSON; the request number stays a bare number.
    static std::string task_new(const std::string& url, const std::string& dir, const std::string& name, int request_no) {
        return "{\"url\":" + quoted(url) + ",\"file_name\":" + quoted(name) + ",\"directory\":" +
               quoted(dir) + ",\"request_no\":" + std::to_string(request_no) + "}";
    }
    // "<id>:<result>" per entry of a standard answer.
    static std::string entries_of(json_object* fields) {
        // Two entries, task 1 with result 0 and task 2 with result 303, give "1:0 2:303". An
        // answer without entries gives an empty text, which the delete of an empty id list
        // expects.
        std::string out;
        json_object* entries = json_field(fields, "entries");
        for (size_t i = 0; entries != nullptr && i < json_object_array_length(entries); ++i) {
            json_object* entry = json_object_array_get_idx(entries, i);
            out += (out.empty() ? "" : " ") + std::to_string(json_int(entry, "task_id")) + ":" +
                   std::to_string(json_int(entry, "result"));
        }
        return out;
    }
    // Returns -1 for a task missing from the map and 5 for one whose record is marked deleted,
    // otherwise its state. The deleted mark is tested first because such a task also has a state,
    // paused, which would hide the deletion.
    int task_state(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task == nullptr ? -1 : task->info->is_deleted ? 5 : static_cast<int>(dt_get_task_state(task));
        });
    }

    kxm_test::TempDir files_;
    std::string link_;
    std::vector<JsonValue> answers_;
};

// The cases run against one manager and build on each other, so their order matters. Refused
// requests must still be answered, with the same code in the answer and in the task record.
TEST_F(RemoteCommands, TaskNewAnswersWithRemoteCodes) {
    fs::create_directories(disk("dl"));
    // This file occupies the name that the second and third cases ask for, which forces the
    // manager to choose another one.
    ASSERT_TRUE(kxm_test::write_file(disk("dl/movie.mkv"), "x"));
    struct Case {
        std::string url, dir, name;
        int result;
        const char* file_name;  // of the record; null: a failure record
    };
    // The second case finds movie.mkv on the disk and gets movie_1.mkv; the third finds that name
    // taken as well and gets movie_2.mkv. The fourth repeats the URL of the first and gets 202. An
    // unsupported scheme gives 201; an unknown drive, a directory that climbs above the root and a
    // file name with ".." give 205.
    const Case cases[] = {
        {"http://127.0.0.1:1/a.mkv", "C:/dl/", "", 0, "a.mkv"},
        {"http://127.0.0.1:1/m.mkv", "C:/dl/", "movie.mkv", 0, "movie_1.mkv"},
        {"http://127.0.0.1:1/m2.mkv", "C:/dl/", "movie.mkv", 0, "movie_2.mkv"},
        {"http://127.0.0.1:1/a.mkv", "C:/dl/", "", 202, nullptr},
        {"gopher://127.0.0.1:1/b", "C:/dl/", "", 201, nullptr},
        {"http://127.0.0.1:1/c", "Q:/dl/", "", 205, nullptr},
        {"http://127.0.0.1:1/d", "C:/../../../", "", 205, nullptr},
        {"http://127.0.0.1:1/e", "C:/dl/", "../../evil", 205, nullptr},
        {"http://127.0.0.1:1/f", "C:/dl/", "..", 205, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.dir + " " + c.name);
        // The same counter picks the answer to wait for and makes the request number: the fourth
        // case waits for the fourth TASK_NEW_RESP and expects 104 back in it.
        ++n;
        json_object* fields = exchange("TASK_NEW_REQ", task_new(c.url, c.dir, c.name, 100 + n), "TASK_NEW_RESP", n);
        ASSERT_NE(fields, nullptr);
        EXPECT_EQ(json_int(fields, "result"), c.result);
        EXPECT_EQ(json_int(fields, "request_no"), 100 + n);
        json_object* task = json_field(fields, "task");
        EXPECT_EQ(json_int(task, "failure_code"), c.result);
        EXPECT_EQ(json_int(task, "kind"), 1);
        if (c.file_name != nullptr) {
            // An accepted task has an id and a refused one has 0, so the server tells them apart
            // by the record too. The URL comes back in both cases.
            EXPECT_NE(json_int(task, "task_id"), 0);
            EXPECT_EQ(json_text(task, "file_name"), c.file_name);
            EXPECT_EQ(json_text(task, "url"), c.url);
        } else {
            EXPECT_EQ(json_int(task, "task_id"), 0);
            EXPECT_EQ(json_text(task, "url"), c.url) << "the URL as sent";
        }
    }
    // The refused paths must leave nothing behind, neither in the sibling folder nor as the file
    // "evil" next to the disk.
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_FALSE(fs::exists(files_.file("evil")));
    // The answer asks for progress a second later.
    const size_t reports = rc_.count("recv", "TASK_PROCESS_REQ");
    // The requests were counted before the clock moves, so the wait below needs one more than that
    // and cannot be met by an earlier report.
    advance_and_pass(1);
    EXPECT_TRUE(rc_.wait("recv", "TASK_PROCESS_REQ", static_cast<int>(reports) + 1));
}

TEST_F(RemoteCommands, TwoTorrentsInOneSecondGetTwoFiles) {
    const std::string one = torrent_of("one.bin");
    const std::string two = torrent_of("two.bin");
    // The three requests travel in one send and the test clock is not advanced between them, so a
    // torrent file named by the time alone would be overwritten by the second request. The third
    // one names a directory above the root.
    ASSERT_TRUE(rc_.send_packets("[{\"name\":\"BT_TASK_NEW_REQ\",\"fields\":{\"directory\":\"C:/bt\",\"torrent\":{\"hex\":\"" +
                                 hex_of(one) + "\"},\"indexes\":[0],\"request_no\":1}},"
                                 "{\"name\":\"BT_TASK_NEW_REQ\",\"fields\":{\"directory\":\"C:/bt\",\"torrent\":{\"hex\":\"" +
                                 hex_of(two) + "\"},\"indexes\":[0],\"request_no\":2}},"
                                 "{\"name\":\"BT_TASK_NEW_REQ\",\"fields\":{\"directory\":\"C:/../../x\",\"torrent\":{\"hex\":\"" +
                                 hex_of(two) + "\"},\"indexes\":[0],\"request_no\":3}}]"));
    ASSERT_TRUE(rc_.wait("recv", "BT_TASK_NEW_RESP", 3));
    std::vector<JsonValue> answers = rc_.records("recv", "BT_TASK_NEW_RESP");
    std::vector<std::string> names;
    // Answers come in the order of the requests, so answer 0 carries request number 1 and answer 1
    // carries number 2.
    for (int i = 0; i < 2; ++i) {
        json_object* fields = json_field(answers[i].get(), "fields");
        EXPECT_EQ(json_int(fields, "result"), 0);
        EXPECT_EQ(json_int(fields, "request_no"), i + 1);
        json_object* task = json_field(fields, "task");
        EXPECT_EQ(json_int(task, "kind"), 2);
        names.push_back(json_text(task, "file_name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one.bin", "two.bin"}));
    // The refused torrent is answered with 205 like a URL task with a bad directory, but its
    // record keeps kind 2.
    json_object* refused = json_field(answers[2].get(), "fields");
    EXPECT_EQ(json_int(refused, "result"), 205);
    EXPECT_EQ(json_int(json_field(refused, "task"), "kind"), 2);
    std::vector<std::string> contents;
    // The test compares contents because the names of the stored torrent files are the manager's
    // choice. Two files with the right bytes show that neither replaced the other and that the
    // refused one was not stored here.
    for (const auto& entry : fs::directory_iterator(disk("bt"))) {
        if (entry.path().extension() == ".torrent") contents.push_back(kxm_test::read_file_text(entry.path().string()));
    }
    // A directory is listed in no fixed order. Both torrents are equal up to the name, where "one"
    // sorts before "two", so sorting gives the expected order.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{one, two}));
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(RemoteCommands, StartPauseDeleteAndRestore) {
    // The limit of one running task is what makes the second start fail later, so it has to be set
    // before the tasks are created and started.
    json_object* limits = exchange("SETTING_REQ",
                                   "{\"request_no\":5,\"download_limit\":100,\"upload_limit\":50,\"max_running_tasks\":1,"
                                   "\"period_start\":0,\"period_end\":1440,\"server_time\":" +
                                       std::to_string(time(nullptr)) + "}",
                                   "SETTING_RESP", 1);
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(json_text(limits, "message"), "setting success");
    std::vector<long long> ids;
    for (int i = 1; i <= 2; ++i) {
        json_object* fields = exchange("TASK_NEW_REQ", task_new("http://127.0.0.1:1/t" + std::to_string(i), "C:/dl/", "", i),
                                       "TASK_NEW_RESP", i);
        ASSERT_NE(fields, nullptr);
        ids.push_back(json_int(json_field(fields, "task"), "task_id"));
    }
    const std::string both = "[" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "]";
    const std::string a = std::to_string(ids[0]);
    const std::string b = std::to_string(ids[1]);
    struct Step {
        const char* request;
        std::string fields;
        const char* answer;
        std::string entries;
    };
    // Pausing both gives a known state. Starting both then runs the first, while the second meets
    // the limit and gets 303. Starting the first again gives 302, and the unknown id 999 gives
    // 301. The second task goes to the recycle state and comes back; the first is deleted with its
    // files. The empty list is a valid request that yields no entries.
    const Step steps[] = {
        {"TASK_PAUSE_REQ", "{\"task_ids\":" + both + ",\"request_no\":11}", "TASK_PAUSE_RESP", a + ":0 " + b + ":0"},
        {"TASK_START_REQ", "{\"task_ids\":" + both + ",\"request_no\":12}", "TASK_START_RESP", a + ":0 " + b + ":303"},
        {"TASK_START_REQ", "{\"task_ids\":[" + a + ",999],\"request_no\":13}", "TASK_START_RESP", a + ":302 999:301"},
        {"TASK_DELETE_REQ", "{\"task_ids\":[" + b + "],\"request_no\":14,\"delete_files\":0,\"recycle\":1}",
         "TASK_DELETE_RESP", b + ":0"},
        {"TASK_RESTORE_REQ", "{\"task_ids\":[" + b + "],\"request_no\":15}", "TASK_RESTORE_RESP", b + ":0"},
        {"TASK_DELETE_REQ", "{\"task_ids\":[" + a + "],\"request_no\":16,\"delete_files\":1,\"recycle\":1}",
         "TASK_DELETE_RESP", a + ":0"},
        {"TASK_DELETE_REQ", "{\"task_ids\":[],\"request_no\":17,\"delete_files\":0,\"recycle\":0}", "TASK_DELETE_RESP", ""},
    };
    // Counts the answers by name, since exchange() numbers them from the start of the test:
    // TASK_DELETE_RESP comes three times and the last step waits for its third.
    std::map<std::string, int> seen;
    int request_no = 10;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fields);
        json_object* fields = exchange(step.request, step.fields, step.answer, ++seen[step.answer]);
        ASSERT_NE(fields, nullptr);
        // The result of the whole answer stays 0 even when single tasks fail; their codes are in
        // the entries alone.
        EXPECT_EQ(json_int(fields, "result"), 0);
        // Advances the counter as it checks, from 11 for the first step to 17 for the last. A step
        // added in the middle must continue this numbering.
        EXPECT_EQ(json_int(fields, "request_no"), ++request_no);
        EXPECT_EQ(entries_of(fields), step.entries);
        // The state has to be looked at here, because the following step, number 15, restores the
        // task.
        if (request_no == 14) {
            EXPECT_EQ(task_state(static_cast<u32>(ids[1])), 5) << "in the recycle state";
        }
    }
    // Step 16 asked for both recycling and deleting the files, and the task is gone from the map,
    // so deleting the files wins over the recycle flag.
    EXPECT_EQ(task_state(static_cast<u32>(ids[0])), -1) << "destroyed";
    EXPECT_EQ(task_state(static_cast<u32>(ids[1])), DT_TASK_STATE_PAUSED) << "deleting paused it first";
}

TEST_F(RemoteCommands, SpaceAndSettings) {
    struct statvfs info{};
    ASSERT_EQ(statvfs(disk().c_str(), &info), 0);
    // The count of available blocks is in units of f_frsize. The cast comes before the
    // multiplication so that the product is formed in 64 bits.
    const u64 free_bytes = static_cast<u64>(info.f_bavail) * info.f_frsize;
    // An empty path list asks for the volumes the manager knows, here drive C alone, reported
    // without colon or slash.
    json_object* volumes = exchange("BOX_SPACE_REQ", "{\"request_no\":3,\"paths\":[]}", "BOX_SPACE_RESP", 1);
    ASSERT_NE(volumes, nullptr);
    EXPECT_EQ(json_int(volumes, "request_no"), 3);
    json_object* entries = json_field(volumes, "entries");
    ASSERT_EQ(json_object_array_length(entries), 1u);
    json_object* volume = json_object_array_get_idx(entries, 0);
    EXPECT_EQ(json_text(volume, "path"), "C");
    const u64 reported = static_cast<u64>(json_object_get_int64(json_field(volume, "free_bytes")));
    // Other programs may write to the same file system between the two readings, so a difference
    // below 64 MiB (67108864 bytes) is accepted. The smaller value is subtracted from the larger
    // because an unsigned result below zero would wrap.
    EXPECT_LT(reported > free_bytes ? reported - free_bytes : free_bytes - reported, 64ull << 20)
        << reported << " vs " << free_bytes << " (counted in 64 bits)";

    // Listed paths are answered one by one in the order sent and with the text sent. An unknown
    // drive and a path above the root keep their entries, with 0 bytes free, so the server can
    // match them by position.
    json_object* listed = exchange("BOX_SPACE_REQ", "{\"request_no\":4,\"paths\":[\"C:/\",\"Q:/\",\"C:/../../\"]}",
                                   "BOX_SPACE_RESP", 2);
    ASSERT_NE(listed, nullptr);
    entries = json_field(listed, "entries");
    ASSERT_EQ(json_object_array_length(entries), 3u);
    EXPECT_EQ(json_text(json_object_array_get_idx(entries, 2), "path"), "C:/../../");
    EXPECT_EQ(json_int(json_object_array_get_idx(entries, 2), "free_bytes"), 0);
    EXPECT_EQ(json_int(json_object_array_get_idx(entries, 1), "free_bytes"), 0);

    const std::string now = std::to_string(time(nullptr));
    struct Case {
        std::string fields;
        int result;
        const char* message;
    };
    // 16 running tasks and a period end of 1441 are refused, while 5 and 1440 pass. The valid case
    // comes last and is the one that switches the automatic channel on, so the keep-alive below
    // can show that its values were taken.
    const Case cases[] = {
        {"{\"request_no\":7,\"download_limit\":100,\"upload_limit\":50,\"max_running_tasks\":16,\"period_end\":1440}",
         104455, "invalid para"},
        {"{\"request_no\":7,\"download_limit\":100,\"upload_limit\":50,\"max_running_tasks\":5,\"period_end\":1441}",
         104455, "invalid para"},
        {"{\"request_no\":7,\"download_limit\":100,\"upload_limit\":50,\"max_running_tasks\":5,\"auto_high_speed_channel\":1,"
         "\"period_start\":0,\"period_end\":1440,\"server_time\":" + now + "}",
         0, "setting success"},
    };
    int n = 0;
    for (const Case& c : cases) {
        json_object* fields = exchange("SETTING_REQ", c.fields, "SETTING_RESP", ++n);
        ASSERT_NE(fields, nullptr);
        EXPECT_EQ(json_int(fields, "result"), c.result);
        EXPECT_EQ(json_text(fields, "message"), c.message);
        EXPECT_EQ(json_int(fields, "request_no"), 7);
    }
    // The next keep-alive carries the settings.
    const int before = static_cast<int>(rc_.count("recv", "BOX_KEEP_ALIVE"));
    advance_and_pass(15);
    ASSERT_TRUE(rc_.wait("recv", "BOX_KEEP_ALIVE", before + 1));
    std::vector<JsonValue> keep_alive = rc_.records("recv", "BOX_KEEP_ALIVE");
    // The last record is used, since keep-alives sent before the settings arrived may be in the
    // list too.
    EXPECT_EQ(field(keep_alive.back(), "has_settings"), 1);
    EXPECT_EQ(field(keep_alive.back(), "max_running_tasks"), 5);
    EXPECT_EQ(field(keep_alive.back(), "auto_high_speed_channel"), 1);
    EXPECT_EQ(field(keep_alive.back(), "download_limit"), 100);
}

TEST_F(RemoteCommands, CloudCopiesAndChannels) {
    u8 ids[48];
    // Distinct bytes that wrap at 256: i = 36 gives 252 and i = 37 gives 3.
    for (int i = 0; i < 48; ++i) ids[i] = static_cast<u8>(i * 7);
    char fid[80];
    // 48 bytes are a multiple of three, so they encode to 64 characters without padding, and the
    // buffer of 80 has room for the terminator.
    yb_base64_encode(ids, 48, fid);
    // "copy.mkv" under key 3 (01 02 ... 08).
    const std::string name = "03626d737d2b6b6c7e";
    const std::string link = "http://127.0.0.1:1/c?fid=" + std::string(fid) + "&n=" + name;
    struct Case {
        const char* request;
        std::string url, cookie;
        const char* answer;
        int result;
        const char* message;
    };
    // The second link is cut at 88 characters: 25 up to "fid=" and 63 of the 64 that the id needs.
    // The third drops the first enciphered byte of the name. The fourth has a good link, but its
    // cookie contains a line break that would start another request header. These three end in
    // 1624, while the last link, with an encoded slash in its name, ends in 202.
    const Case cases[] = {
        {"ADD_NIMBO_RESOURCE_REQ", link, "k=v", "ADD_NIMBO_RESOURCE_RESP", 0, "client create task success"},
        {"ADD_NIMBO_RESOURCE_REQ", link.substr(0, 25 + 63), "k=v", "ADD_NIMBO_RESOURCE_RESP", 1624, "client parse url error"},
        {"ADD_NIMBO_RESOURCE_REQ", "http://127.0.0.1:1/c?fid=" + std::string(fid) + "&n=03" + name.substr(4),
         "k=v", "ADD_NIMBO_RESOURCE_RESP", 1624, "client parse url error"},
        {"ADD_NIMBO_RESOURCE_REQ", link, "k=v\r\nHost: elsewhere", "ADD_NIMBO_RESOURCE_RESP", 1624, "client parse url error"},
        {"ADD_SENDORA_RESOURCE_REQ", "http://127.0.0.1:1/a%2Fb.mkv?fid=" + std::string(fid), "k=v",
         "ADD_SENDORA_RESOURCE_RESP", 202, "client create task failed"},
    };
    std::map<std::string, int> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The cookie goes as hex so that the line break of the fourth case reaches the manager
        // unchanged.
        json_object* fields = exchange(c.request,
                                       "{\"request_no\":21,\"url\":" + quoted(c.url) +
                                           ",\"ref_url\":\"\",\"cookie\":{\"hex\":\"" + hex_of(c.cookie) + "\"}}",
                                       c.answer, ++seen[c.answer]);
        ASSERT_NE(fields, nullptr);
        EXPECT_EQ(json_int(fields, "result"), c.result);
        EXPECT_EQ(json_text(fields, "message"), c.message);
        EXPECT_EQ(json_int(fields, "request_no"), 21);
    }
    // The new task was reported at once.
    ASSERT_TRUE(rc_.wait("recv", "TASK_LIST_REQ", 1));
    // Several reports may have come by now, so each is searched. Finding "copy.mkv" also shows
    // that the enciphered name was turned back into clear text.
    bool reported = false;
    for (const JsonValue& report : rc_.records("recv", "TASK_LIST_REQ")) {
        json_object* tasks = json_field(json_field(report.get(), "fields"), "tasks");
        for (size_t i = 0; tasks != nullptr && i < json_object_array_length(tasks); ++i) {
            reported = reported || json_text(json_object_array_get_idx(tasks, i), "file_name") == "copy.mkv";
        }
    }
    EXPECT_TRUE(reported);

    // Task 1 is the one the first link created. This request is answered under the name of the
    // high-speed channel, not under its own.
    json_object* green = exchange("OPEN_GREEN_CHANNEL_REQ", "{\"request_no\":31,\"task_id\":1}", "OPEN_HIGHSPEED_CHANNEL_RESP", 1);
    ASSERT_NE(green, nullptr);
    EXPECT_EQ(json_int(green, "request_no"), 31);
    EXPECT_EQ(json_int(green, "result"), 0);
    json_object* nimbo = exchange("OPEN_NIMBO_CHANNEL_REQ", "{\"request_no\":32,\"task_id\":1,\"open\":1}",
                                  "OPEN_NIMBO_CHANNEL_RESP", 1);
    ASSERT_NE(nimbo, nullptr);
    EXPECT_EQ(json_int(nimbo, "result"), 0);
    // Closing is answered but not carried out, so the list below holds one nimbo entry although
    // two such commands were sent.
    json_object* closed = exchange("OPEN_NIMBO_CHANNEL_REQ", "{\"request_no\":33,\"task_id\":1,\"open\":0}",
                                   "OPEN_NIMBO_CHANNEL_RESP", 2);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(json_text(closed, "message"), "client doesn't support yet");
    EXPECT_EQ(g_accelerated, (std::vector<std::string>{"hsc 1", "nimbo 1"}));
}

// The manager's own accelerators behind the hooks.
class RemoteChannels : public RemoteCommands {
protected:
    // Puts the unmodified table back in place of the recording one, so g_accelerated plays no part
    // in these tests.
    const MX_CONTROL_HOOKS* control_hooks() const override { return mc_control_side_hooks(); }
};

TEST_F(RemoteChannels, OpenNimboReachesTheOfflineDownloadClient) {
    json_object* made = exchange("TASK_NEW_REQ", task_new("http://127.0.0.1:1/n.mkv", "C:/dl/", "", 1), "TASK_NEW_RESP", 1);
    ASSERT_NE(made, nullptr);
    // Copied out now, since the next exchange() releases the answer that holds it.
    const long long id = json_int(json_field(made, "task"), "task_id");
    json_object* nimbo = exchange("OPEN_NIMBO_CHANNEL_REQ", "{\"request_no\":2,\"task_id\":" + std::to_string(id) + ",\"open\":1}",
                                  "OPEN_NIMBO_CHANNEL_RESP", 1);
    ASSERT_NE(nimbo, nullptr);
    EXPECT_EQ(json_int(nimbo, "result"), NIMBO_ERR_NOT_RUNNING) << "a waiting task is kept for its start";
    EXPECT_EQ(json_text(nimbo, "message"), "client open channel failed");
    // The command failed for the server, yet the request is remembered in the task's record; this
    // mark is the proof.
    EXPECT_EQ(driver_.call([id] { return static_cast<int>(dt_get_task_from_map(static_cast<u32>(id))->nimbo.commit_pending); }), 1);
    json_object* green = exchange("OPEN_GREEN_CHANNEL_REQ", "{\"request_no\":3,\"task_id\":" + std::to_string(id) + "}",
                                  "OPEN_HIGHSPEED_CHANNEL_RESP", 1);
    ASSERT_NE(green, nullptr);
    EXPECT_EQ(json_int(green, "result"), 0) << "the channel's own result is not reported";
}

// Adds a login server with two ports to the fixture. Its rc_settings() replaces that of the base,
// so key 3 is not set here.
class RemoteLogin : public RemoteCommands {
protected:
    // The key pair and the login stand-in exist before the settings naming them are written.
    RemoteLogin() {
        // The private key goes to the login server and the public half, as a bare RSAPublicKey in
        // DER form, to the manager. The second command depends on the file of the first, hence the
        // "&&".
        kxm_test::run_command("openssl genrsa -out " + keys_.file("key.pem") + " 1024 2>/dev/null && openssl rsa -in " +
                              keys_.file("key.pem") + " -RSAPublicKey_out -outform DER -out " + keys_.file("key.der") +
                              " 2>/dev/null");
        // The script has one step per connection: the first is closed without an answer and the
        // second yields user and ticket. That makes the manager go on to its second port.
        login_ = std::make_unique<kxm_test::ScriptedPeer>(
            "tests/support/login_stand_in.py",
            R"([{"close": true}, {"result": 0, "user_id": 4242, "ticket": "TK-secret-77"}])", keys_.file("log"),
            std::vector<std::string>{"2", keys_.file("key.pem")});
    }
    // If the server did not come up with exactly two ports, both settings become 0, so the test
    // fails at the login instead of reading past the end of the list.
    std::string rc_settings() const override {
        std::vector<u16> ports = login_ != nullptr ? login_->ports() : std::vector<u16>{};
        return "box_login.rsa_public_key=" + keys_.file("key.der") + "\nbox_login.login_port=" +
               std::to_string(ports.size() == 2 ? ports[0] : 0) + "\nbox_login.login_second_port=" +
               std::to_string(ports.size() == 2 ? ports[1] : 0) + "\n";
    }
    // Declared before login_ and therefore destroyed after it: the server's key and log lie in
    // this folder while it runs.
    kxm_test::TempDir keys_;
    std::unique_ptr<kxm_test::ScriptedPeer> login_;
};

TEST_F(RemoteLogin, CommandTwentyFourBindsWithTheTicket) {
    // Registered before the command, because the bind request follows the login without further
    // action by the test.
    ASSERT_TRUE(rc_.on("BOX_BIND_REQ", "[{\"send\":[{\"name\":\"BOX_BIND_USER_RESP\",\"fields\":{\"result\":0}}]}]"));
    EXPECT_EQ(get("/inner_protocol?json_value=%7B%2224%22%3A%5B%22u%22%2C%22p4ss-w0rd%22%5D%7D&callback=cb"), "cb([0])");
    ASSERT_TRUE(rc_.wait("recv", "BOX_BIND_REQ", 1));
    std::vector<JsonValue> bind = rc_.records("recv", "BOX_BIND_REQ");
    EXPECT_EQ(text_field(bind[0], "login_ticket"), "TK-secret-77");
    EXPECT_EQ(field(bind[0], "user_id"), 4242);
    EXPECT_EQ(text_field(bind[0], "user_name"), "u");
    // No polling is needed: the bind request already carried the ticket, so the login had
    // finished. The bound state below depends on the server's answer, so that one is polled.
    EXPECT_EQ(driver_.call([] { return bl_box_get_login_state(); }), BL_STATE_LOGGED_IN);
    ASSERT_TRUE(eventually([] { return rc_is_bind_ok() == 1; }));
    EXPECT_EQ(get("/inner_protocol?json_value=%7B%2224%22%3A%5B%22u%22%2C%22p4ss-w0rd%22%5D%7D&callback=cb"), "cb([0])")
        << "a bound box does nothing";
    // One line for each of the two connections and no third, so the repeated command did not log
    // in again.
    EXPECT_EQ(login_->lines(2).size(), 2u) << "the first port closed, the second answered";
    // Log and settings are joined so that one search per text covers both places.
    const std::string logs = kxm_test::read_file_text(home_.runtime("running.log")) + setting_file();
    for (const char* secret : {"p4ss-w0rd", "TK-secret-77"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace control_test
