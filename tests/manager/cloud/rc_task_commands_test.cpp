// The remote task commands over parsed requests, on a running manager with one folder as its disk
// C: task creation from links (kinds, packed and fast-share links, names in use, hostile folders
// and names), torrents written to files of their own, the per-task operations, the cloud-copy
// links' fid= and n= rules with their server sources, disk space and the settings command. The
// accelerators are recording hooks here.
// test-labels: unit

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "manager/cloud/rc_task_commands.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_info.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_ops.h"
#include "manager/local/mc_control_side.h"
#include "platform/base_encoding.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;

// The replacement hooks are lambdas without captures, so they have no test object to write to and
// record here instead. The vector outlives a single test, which is why control_hooks() clears it.
std::vector<std::string> g_accelerated;  // "hsc <id>" and "nimbo <id>" per hook call

// Sixteen hex digits, eight key bytes. extra_settings() gives it to the manager and name_value()
// encodes with it, so both sides stay in step. name_value() indexes it modulo 8, so it must not
// get shorter.
const char kBookKey[] = "0102030405060708";  // rc.crypto_book_3 in these tests

// Copies bytes and sets lengths instead of treating the fields as C strings, so a name with a zero
// byte inside arrives whole. Fields not set here, such as ref_url, stay zero. The copies are not
// bounded, so each string must fit its array in the request.
RC_TASK_NEW_REQ new_req(const std::string& url, const std::string& dir = "", const std::string& name = "") {
    RC_TASK_NEW_REQ request{};
    memcpy(request.url, url.data(), url.size());
    request.url_length = static_cast<u32>(url.size());
    memcpy(request.directory, dir.data(), dir.size());
    request.directory_length = static_cast<u32>(dir.size());
    memcpy(request.file_name, name.data(), name.size());
    request.file_name_length = static_cast<u32>(name.size());
    return request;
}

// The fid= value of a cloud-copy link: CID, size, GCID.
std::string fid(u8 seed, u64 size) {
    // 20 + 8 + 20 bytes make 48, a multiple of 3, so the base64 text is 64 characters without
    // padding. The refused-link cases rely on this when they cut off or add one character.
    u8 bytes[48];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<u8>(seed + i);
    // Lowest byte first: a size of 4096 (0x1000) becomes 00 10 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<u8>(size >> (8 * i));
    // Derived from the seed by another formula, so the two ids in one link differ: seed 5 starts
    // the first at 5 and this one at 15.
    for (int i = 0; i < 20; ++i) bytes[28 + i] = static_cast<u8>(seed * 3 + i);
    char out[80];
    yb_base64_encode(bytes, 48, out);
    return out;
}

// The n= value naming `name` under key 3 of the book: key number, then the name padded with zero
// bytes to whole blocks of 8, each byte XORed with the key.
std::string name_value(const std::string& name, const char* number = "03") {
    // A name of 5 characters grows to 8 and one of 11 to 16. The loop also gives an empty name one
    // whole block.
    std::string padded = name;
    while (padded.size() % 8 != 0 || padded.empty()) padded += '\0';
    const std::vector<u8> key = kxm_test::from_hex(kBookKey);
    std::string out = number;
    for (size_t i = 0; i < padded.size(); ++i) {
        char hex[3];
        // For "a.mkv" the first byte is 0x61 ^ 0x01 = 0x60, and the whole value becomes
        // 03602c6e6f73060708: two digits of key number and sixteen of name. The cast keeps a byte
        // above 0x7f from widening to a negative number, which would not fit two digits.
        snprintf(hex, sizeof hex, "%02x", static_cast<u8>(padded[i]) ^ key[i % 8]);
        out += hex;
    }
    return out;
}

// The helpers below reach the manager through driver_.run or driver_.call and copy the result out,
// so the test bodies compare plain values and hold no task pointers. Results start at -1 or empty,
// so a command that writes nothing cannot pass for a success.
class RemoteTaskCommands : public VolumeTest {
protected:
    std::string extra_settings() const override { return std::string("rc.crypto_book_3=") + kBookKey + "\n"; }
    // Starts from the real hook table and replaces just the two accelerator entries, so the other
    // hooks keep their real behaviour. The table is static because its address is handed out and
    // must stay valid after the return.
    const MX_CONTROL_HOOKS* control_hooks() const override {
        static MX_CONTROL_HOOKS hooks = [] {
            MX_CONTROL_HOOKS table = *mc_control_side_hooks();
            // The comma expression records the call and then yields 0 as the hook's result.
            table.hsc_enable = [](DT_TASK* task) { return g_accelerated.push_back("hsc " + std::to_string(task->info->task_id)), 0; };
            table.nimbo_commit_new = [](DT_TASK* task) {
                g_accelerated.push_back("nimbo " + std::to_string(task->info->task_id));
                // Task 2 gets a failure code, so that ChannelsReachTheAccelerators can see a
                // hook's error come back in the command's outcome.
                return task->info->task_id == 2 ? 24580 : 0;
            };
            return table;
        }();
        // The table is built once, but this line runs on each call, so records of an earlier test
        // do not leak into the next one.
        g_accelerated.clear();
        return &hooks;
    }

    RC_NEW_TASK_OUTCOME task_new(const RC_TASK_NEW_REQ& request) {
        RC_NEW_TASK_OUTCOME out{-1, 0, 0};
        driver_.run([&] { rc_task_new(&request, &out); });
        return out;
    }
    int type_of(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task != nullptr ? static_cast<int>(task->info->type) : -1;
        });
    }
    // Gives -1 for an id without a task and 5 for a recycled one. The is_deleted flag is looked at
    // before the state, so a recycled task reports 5 whatever its state is.
    int state_of(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task == nullptr ? -1 : task->info->is_deleted ? 5 : static_cast<int>(dt_get_task_state(task));
        });
    }
    std::string name_of(u32 id) {
        std::string name;
        driver_.run([&] {
            DT_TASK_DETAIL detail{};
            if (dt_get_task_info(dt_get_task_from_map(id), &detail) == 0) name = detail.file_name;
        });
        return name;
    }
    // The length goes in as the buffer's size and is then used as the text's length. An empty
    // result means the lookup failed.
    std::string link_of(u32 id) {
        std::string text;
        driver_.run([&] {
            char buffer[DT_URL_BUFFER_SIZE] = {};
            u32 length = sizeof buffer;
            if (dt_get_p2sp_task_url(id, buffer, &length) == 0) text.assign(buffer, length);
        });
        return text;
    }
    int task_count() { return driver_.call([] { return static_cast<int>(dt_get_task_map_size()); }); }
    // Joins the arguments of each recorded kx_add_task_resource call, with a bar after each, so a
    // test can search for a link without knowing which argument carries it.
    std::vector<std::string> resources() {
        std::vector<std::string> out;
        for (const kxm_test::EngineCall& call : engine_.calls("kx_add_task_resource")) {
            std::string text;
            for (const std::string& arg : call.args) text += arg + "|";
            out.push_back(text);
        }
        return out;
    }
    // Both commands take the same request and outcome types, so one flag picks between them. The
    // cookie is passed with its length and can be varied to try line breaks in it.
    RC_CMD_OUTCOME add_resource(bool nimbo, const std::string& url, const std::string& cookie = "k=v") {
        RC_ADD_RESOURCE_REQ request{7, cloud_text(url.c_str()), cloud_text("http://127.0.0.1:1/ref"),
                                    cloud_text_of(cookie.data(), static_cast<u32>(cookie.size()))};
        RC_CMD_OUTCOME out{-1, nullptr, 0};
        driver_.run([&] { nimbo ? rc_add_nimbo_resource(&request, &out) : rc_add_sendora_resource(&request, &out); });
        return out;
    }
};

TEST_F(RemoteTaskCommands, TaskNewKindsFoldersAndNames) {
    // By its text C:/out/new/ lies on the volume, but the link leads outside it. The d3 case
    // therefore fails only if links are resolved, not just the ".." parts.
    fs::create_directory_symlink(outside(), disk("out"));
    struct Case {
        std::string url, dir, name;
        int code;
        u16 kind;
        int type;  // of the task made, -1 for none
    };
    const std::string ed2k = "ed2k://|file|e.bin|1000|0123456789ABCDEF0123456789ABCDEF|/";
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=m";
    // A refused request still reports a kind, P2SP in these rows. The n4 name is built with an
    // explicit length because a plain literal would end at the zero byte. The n5 name shows that
    // two dots inside a name are fine; it is the name ".." itself and names with separators that
    // are refused.
    const Case cases[] = {
        {"http://127.0.0.1:1/a.mkv", "C:/dl/", "", 0, RC_TASK_KIND_P2SP, DT_TASK_TYPE_URL},
        {"FTP://127.0.0.1:1/b.iso", "", "", 0, RC_TASK_KIND_P2SP, DT_TASK_TYPE_URL},
        {ed2k, "C:/dl/", "", 0, RC_TASK_KIND_EMULE, DT_TASK_TYPE_EMULE},
        {magnet, "C:/dl/", "", 0, RC_TASK_KIND_BT, DT_TASK_TYPE_BT_MAGNET},
        {"gopher://127.0.0.1:1/c", "C:/dl/", "", DT_ERR_BAD_URL, RC_TASK_KIND_P2SP, -1},
        {"", "C:/dl/", "", DT_ERR_BAD_URL, RC_TASK_KIND_P2SP, -1},
        {"quillon://QQ==", "C:/dl/", "", DT_ERR_BAD_URL, RC_TASK_KIND_P2SP, -1},
        // Folders that leave the volume or name none, and names that would leave their folder.
        {"http://127.0.0.1:1/d1", "Q:/x/", "", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/d2", "C:/../../etc/", "", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/d3", "C:/out/new/", "", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/d4", "/etc/", "", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/d5", outside() + "/", "", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/n1", "C:/dl/", "../x", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/n2", "C:/dl/", "a\\b", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/n3", "C:/dl/", "..", DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/n4", "C:/dl/", std::string("a\0b", 3), DT_ERR_BAD_PATH, RC_TASK_KIND_P2SP, -1},
        {"http://127.0.0.1:1/n5", "C:/dl/", "x..y.mkv", 0, RC_TASK_KIND_P2SP, DT_TASK_TYPE_URL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.dir + " " + c.name);
        const RC_NEW_TASK_OUTCOME out = task_new(new_req(c.url, c.dir, c.name));
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.kind, c.kind);
        // Ties the id to the expected type: a refused request must leave the id at 0, and an
        // accepted one must give a real id.
        EXPECT_EQ(out.task_id == 0, c.type < 0);
        if (out.task_id != 0) {
            EXPECT_EQ(type_of(out.task_id), c.type);
        }
    }
    EXPECT_TRUE(fs::is_empty(outside())) << "nothing made outside the volume";
    // The folder must be refused before it is created, since an error code alone would not show a
    // directory left behind through the link.
    EXPECT_FALSE(fs::exists(disk("out/new")));
}

TEST_F(RemoteTaskCommands, TaskNewPackedAndFastShareLinks) {
    const std::string inner = "http://127.0.0.1:1/packed.mkv";
    std::string packed = "quillon://";
    char base64[128];
    // A packed link carries the address between "AA" and "ZZ" under base64. Here that is 29 + 4 =
    // 33 bytes, or 44 characters, well within the buffer.
    const std::string wrapped = "AA" + inner + "ZZ";
    yb_base64_encode(reinterpret_cast<const u8*>(wrapped.data()), static_cast<int>(wrapped.size()), base64);
    packed += base64;
    const RC_NEW_TASK_OUTCOME quillon = task_new(new_req(packed, "C:/dl/"));
    ASSERT_EQ(quillon.code, 0);
    EXPECT_EQ(type_of(quillon.task_id), DT_TASK_TYPE_URL);
    EXPECT_EQ(link_of(quillon.task_id), packed) << "the link as received is kept";

    // Another parameter follows fid=, so the value has to end at the '&' and not at the end of the
    // link.
    const std::string share = "http://127.0.0.1:1/share/clip.mkv?fid=" + fid(1, 123456789) + "&x=1";
    const RC_NEW_TASK_OUTCOME sendora = task_new(new_req(share, "C:/dl/"));
    ASSERT_EQ(sendora.code, 0);
    EXPECT_EQ(type_of(sendora.task_id), DT_TASK_TYPE_LUMORA) << "a content-id task of the link's ids";
    EXPECT_EQ(link_of(sendora.task_id), share);
    driver_.run([&] {
        // Stopping and starting takes the task through a fresh start before the recorded engine
        // calls are read. The last source added must then carry the share link.
        MX_CALL_PARAM call{0, 0, {sendora.task_id, 0, 0}};
        dt_stop_task(&call);
        dt_start_task(&call);
    });
    const std::vector<std::string> added = resources();
    ASSERT_FALSE(added.empty());
    EXPECT_NE(added.back().find(share), std::string::npos) << added.back();

    // A fast-share link whose source cannot be added fails whole: the task it made goes again, and
    // nothing of it reaches the engine.
    const int tasks = task_count();
    // Counted before the failing request, because the earlier tasks may already have reached the
    // engine; only the difference matters.
    const size_t creates = engine_.count("kx_create_task_by_tcid_file_size_gcid");
    RC_TASK_NEW_REQ broken = new_req("http://127.0.0.1:1/share/broken.mkv?fid=" + fid(5, 77), "C:/dl/");
    // The line break would split one request header into two. The fid is valid here, so the
    // refusal comes from the referrer, and the task already made has to be undone.
    const std::string referrer = "http://127.0.0.1:1/\r\nHost: elsewhere";
    broken.ref_url = cloud_text_of(referrer.data(), static_cast<u32>(referrer.size()));
    const RC_NEW_TASK_OUTCOME failed = task_new(broken);
    EXPECT_EQ(failed.code, DT_ERR_BAD_URL);
    EXPECT_EQ(failed.task_id, 0u);
    EXPECT_EQ(task_count(), tasks);
    EXPECT_EQ(engine_.count("kx_create_task_by_tcid_file_size_gcid"), creates);
}

TEST_F(RemoteTaskCommands, TaskNewNameInUseTakesTheNextNumber) {
    fs::create_directories(disk("dl"));
    ASSERT_TRUE(kxm_test::write_file(disk("dl/movie.mkv"), "x"));
    // movie.mkv exists only as a file on disk, not as a task, and still counts as in use.
    const RC_NEW_TASK_OUTCOME first = task_new(new_req("http://127.0.0.1:1/m0", "C:/dl/", "movie.mkv"));
    ASSERT_EQ(first.code, 0);
    EXPECT_EQ(name_of(first.task_id), "movie_1.mkv");
    // Starts at 2 because the first task already holds movie_1.mkv. One task and eight files
    // together use up the nine numbers.
    for (int i = 2; i <= 9; ++i) ASSERT_TRUE(kxm_test::write_file(disk("dl/movie_" + std::to_string(i) + ".mkv"), "x"));
    EXPECT_EQ(task_new(new_req("http://127.0.0.1:1/m1", "C:/dl/", "movie.mkv")).code, DT_ERR_FILE_NAME_USED)
        << "_1 to _9 are all taken";
    ASSERT_TRUE(kxm_test::write_file(disk("dl/plain"), "x"));
    EXPECT_EQ(task_new(new_req("http://127.0.0.1:1/m2", "C:/dl/", "plain")).code, DT_ERR_FILE_NAME_USED)
        << "a name without extension is not renamed";
    EXPECT_EQ(task_count(), 1);
}

TEST_F(RemoteTaskCommands, TorrentsGetFilesOfTheirOwn) {
    auto torrent_named = [](const std::string& name) {
        // A minimal single-file torrent: 3 bytes of content fit one piece of 16384, so there is
        // one 20-byte piece hash. The prefix 5: is fixed, so the name passed in must be exactly
        // five characters long.
        return "d4:infod6:lengthi3e4:name5:" + name + "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
    };
    // The third has the same bytes as the first and so the same info hash, which makes it a
    // duplicate task.
    const std::string torrents[] = {torrent_named("a.bin"), torrent_named("b.bin"), torrent_named("a.bin")};
    std::vector<u32> ids;
    for (int i = 0; i < 3; ++i) {
        RC_BT_TASK_NEW_REQ request{};
        snprintf(request.directory, sizeof request.directory, "C:/bt/");
        request.directory_length = 6;
        // Two torrents in the same second get two files; the third, a duplicate task, fails and
        // takes its file away again.
        request.torrent = cloud_text_of(torrents[i].data(), static_cast<u32>(torrents[i].size()));
        // The request only points at this index, so the variable has to live until the command has
        // run. Index 0 is the torrent's single file.
        u32 first_file = 0;
        request.index_count = 1;
        request.indexes = &first_file;
        RC_NEW_TASK_OUTCOME out{-1, 0, 0};
        driver_.run([&] { rc_bt_task_new(&request, 0, &out); });
        EXPECT_EQ(out.kind, RC_TASK_KIND_BT);
        ids.push_back(out.task_id);
        EXPECT_EQ(out.code, i < 2 ? 0 : DT_ERR_TASK_EXISTS);
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(disk("bt"))) {
        if (entry.path().extension() == ".torrent") files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 2u);
    std::set<std::string> contents;
    for (const std::string& file : files) {
        // 40 hex digits plus the 8 characters of ".torrent" make 48. The first character that is
        // not an upper-case hex digit must be the dot, at position 40.
        EXPECT_EQ(file.size(), 48u) << file;
        EXPECT_EQ(file.find_first_not_of("0123456789ABCDEF"), 40u) << file;
        contents.insert(kxm_test::read_file_text(disk("bt/" + file)));
    }
    // Compared as a set because a directory is listed in no fixed order. It also proves that
    // neither file was overwritten by the other or by the duplicate.
    EXPECT_EQ(contents, (std::set<std::string>{torrents[0], torrents[1]}));
    EXPECT_EQ(type_of(ids[0]), DT_TASK_TYPE_BT);

    // The torrent itself would be accepted or found to be a duplicate, so DT_ERR_BAD_PATH shows
    // that the folder is what was refused. An empty folder is refused here, while a link task
    // accepts one.
    for (const std::string dir : {"C:/../../x/", "Q:/bt/", "/tmp/", ""}) {
        RC_BT_TASK_NEW_REQ request{};
        snprintf(request.directory, sizeof request.directory, "%s", dir.c_str());
        request.directory_length = static_cast<u32>(dir.size());
        request.torrent = cloud_text_of(torrents[0].data(), static_cast<u32>(torrents[0].size()));
        RC_NEW_TASK_OUTCOME out{-1, 0, 0};
        driver_.run([&] { rc_bt_task_new(&request, 0, &out); });
        EXPECT_EQ(out.code, DT_ERR_BAD_PATH) << dir;
    }
    RC_BT_TASK_NEW_REQ unparsed{};
    RC_NEW_TASK_OUTCOME out{-1, 0, 0};
    // The second argument is the result of parsing. When it is not 0 it comes back unchanged, even
    // though the request is empty.
    driver_.run([&] { rc_bt_task_new(&unparsed, 102438, &out); });
    EXPECT_EQ(out.code, 102438) << "a parse failure is the result";
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(RemoteTaskCommands, OperationsPerTask) {
    std::vector<u64> ids;
    for (int i = 1; i <= 3; ++i) {
        const RC_NEW_TASK_OUTCOME out = task_new(new_req("http://127.0.0.1:1/op" + std::to_string(i), "C:/dl/"));
        ASSERT_EQ(out.code, 0);
        ids.push_back(out.task_id);
    }
    // Returns one code per id, in the order of the ids. The list is taken by value so that the
    // request can point into a copy that lasts for the call.
    auto operation = [&](u16 command, std::vector<u64> task_ids, u8 delete_files = 0, u8 recycle = 0) {
        RC_TASK_OP_REQ request{static_cast<u32>(task_ids.size()), task_ids.data(), 9, delete_files, recycle};
        std::vector<int> codes(task_ids.size(), -1);
        driver_.run([&] { rc_task_operation(command, &request, codes.data()); });
        return codes;
    };
    driver_.run([] {
        MX_CALL_PARAM call{0, 0, {1, 0, 0}};
        mx_set_max_tasks(&call);
    });
    EXPECT_EQ(operation(RC_CMD_TASK_PAUSE_REQ, ids), (std::vector<int>{0, 0, 0}));
    // The last id has 1 in its low 32 bits. Cut down to 32 bits it would name task 1, so it must
    // be reported as unknown.
    EXPECT_EQ(operation(RC_CMD_TASK_START_REQ, {ids[0], ids[1], 0x100000001ull}),
              (std::vector<int>{0, DT_ERR_RUNNING_SET_FULL, DT_ERR_UNKNOWN_TASK}))
        << "the second waits for the one running slot";
    EXPECT_EQ(state_of(static_cast<u32>(ids[0])), DT_TASK_STATE_RUNNING);
    EXPECT_EQ(operation(RC_CMD_TASK_START_REQ, {ids[0]}), (std::vector<int>{DT_ERR_WRONG_STATE}));
    EXPECT_EQ(operation(RC_CMD_TASK_DELETE_REQ, {ids[2]}, 0, 1), (std::vector<int>{0}));
    EXPECT_EQ(state_of(static_cast<u32>(ids[2])), 5) << "recycled";
    EXPECT_EQ(operation(RC_CMD_TASK_RESTORE_REQ, {ids[2]}), (std::vector<int>{0}));
    EXPECT_EQ(state_of(static_cast<u32>(ids[2])), DT_TASK_STATE_PAUSED);
    // Both flags are set, and deleting the files wins over recycling: the task is gone afterwards
    // instead of reporting 5. The unknown id gets its own code and does not stop the other.
    EXPECT_EQ(operation(RC_CMD_TASK_DELETE_REQ, {ids[2], 999}, 1, 1), (std::vector<int>{0, DT_ERR_UNKNOWN_TASK}));
    EXPECT_EQ(state_of(static_cast<u32>(ids[2])), -1) << "destroyed with its files";
    EXPECT_EQ(operation(RC_CMD_TASK_DELETE_REQ, {}), (std::vector<int>{}));
    // A command that is not a per-task operation is refused as a whole, through the return value
    // and not through codes, so the null array is fine.
    RC_TASK_OP_REQ none{};
    EXPECT_EQ(driver_.call([&] { return rc_task_operation(RC_CMD_TASK_NEW_REQ, &none, nullptr); }), ERR_INVALID_ARGUMENT);
}

TEST_F(RemoteTaskCommands, ChannelsReachTheAccelerators) {
    // The tests below count on these two tasks having the ids 1 and 2.
    for (int i = 1; i <= 2; ++i) ASSERT_EQ(task_new(new_req("http://127.0.0.1:1/ch" + std::to_string(i), "C:/dl/")).code, 0);
    driver_.run([] {
        const RC_CHANNEL_REQ green{1, 1, 0};
        const RC_CHANNEL_REQ unknown{1, 999, 1};
        rc_open_green_channel(&green);
        rc_open_green_channel(&unknown);
    });
    struct Case {
        RC_CHANNEL_REQ request;
        int code;
        const char* message;
    };
    // With a last field of 0 the answer is just a message and the hook is not called. For task 2
    // the hook's 24580 becomes the outcome's code. An unknown task gives code 0 and an empty
    // message.
    const Case cases[] = {
        {{3, 1, 0}, 0, "client doesn't support yet"},
        {{3, 1, 1}, 0, ""},
        {{3, 2, 1}, 24580, "client open channel failed"},
        {{3, 999, 1}, 0, ""},
    };
    for (const Case& c : cases) {
        RC_CMD_OUTCOME out{-1, nullptr, 0};
        driver_.run([&] { rc_open_nimbo_channel(&c.request, &out); });
        EXPECT_EQ(out.code, c.code);
        EXPECT_STREQ(out.message, c.message);
    }
    // Checks order and number together: the unknown tasks and the request with a last field of 0
    // must leave no entry.
    EXPECT_EQ(g_accelerated, (std::vector<std::string>{"hsc 1", "nimbo 1", "nimbo 2"}));
}

TEST_F(RemoteTaskCommands, CloudCopyLinksFollowTheFidAndNameRules) {
    const std::string base = "http://127.0.0.1:1/copy?fid=";
    const std::string good = fid(5, 4096);
    struct Case {
        std::string url;
        int code;
    };
    // A missing fid= or n= is a bad URL, while a value of the wrong length, key or digits is out
    // of range. The fid= cases have 63 and 65 characters instead of 64. A name that decodes well
    // but would leave its folder is a bad path.
    const Case refused[] = {
        {"http://127.0.0.1:1/copy?x=1&n=" + name_value("a.mkv"), DT_ERR_BAD_URL},
        {base + good.substr(1) + "&n=" + name_value("a.mkv"), RC_ERR_OUT_OF_RANGE},
        {base + good + "A&n=" + name_value("a.mkv"), RC_ERR_OUT_OF_RANGE},
        {base + good, DT_ERR_BAD_URL},
        {base + good + "&n=" + name_value("a.mkv").substr(0, 17), RC_ERR_OUT_OF_RANGE},  // 15 digits
        {base + good + "&n=" + name_value("a.mkv", "10"), RC_ERR_OUT_OF_RANGE},         // key 16
        {base + good + "&n=" + name_value("a.mkv") + "0", RC_ERR_OUT_OF_RANGE},
        {base + good + "&n=" + name_value(std::string(65, 'x')), RC_ERR_OUT_OF_RANGE},
        {base + good + "&n=03zz" + name_value("a.mkv").substr(4), RC_ERR_OUT_OF_RANGE},
        {base + good + "&n=" + name_value("../x"), DT_ERR_BAD_PATH},
        {base + good + "&n=" + name_value(".."), DT_ERR_BAD_PATH},
    };
    for (const Case& c : refused) {
        const RC_CMD_OUTCOME out = add_resource(true, c.url);
        EXPECT_EQ(out.code, c.code) << c.url;
    }
    // The link is the good one, so the line break in the cookie is what gets refused.
    EXPECT_EQ(add_resource(true, base + good + "&n=" + name_value("a.mkv"), "k=v\r\nHost: x").code, RC_ERR_OUT_OF_RANGE);
    EXPECT_EQ(task_count(), 0);

    // The name has 11 characters and is padded to 16, so the zero bytes must be dropped again to
    // give "Movie 1.mkv". The &h=1 shows that n= ends at the next '&'.
    const std::string link = base + good + "&n=" + name_value("Movie 1.mkv") + "&h=1";
    const RC_CMD_OUTCOME made = add_resource(true, link);
    EXPECT_EQ(made.code, 0);
    EXPECT_STREQ(made.message, "client create task success");
    ASSERT_NE(made.task_id, 0u);
    EXPECT_EQ(type_of(made.task_id), DT_TASK_TYPE_LUMORA);
    EXPECT_EQ(name_of(made.task_id), "Movie 1.mkv");
    const RC_CMD_OUTCOME again = add_resource(true, link, "k=w");
    EXPECT_EQ(again.code, DT_ERR_TASK_EXISTS) << "the code stays the manager's";
    EXPECT_EQ(again.task_id, made.task_id) << "the source goes to the task that has the file";
    EXPECT_STREQ(again.message, "client create task success");
    EXPECT_EQ(task_count(), 1);

    // Fast-share links name the file in their path; '/' and '\' become '-'.
    const std::string share = "http://127.0.0.1:1/dir%2Fa%5Cb.mkv?fid=" + fid(9, 10);
    // The path decodes to dir/a\b.mkv, and the separators are replaced afterwards, giving
    // dir-a-b.mkv. Encoded separators therefore cannot choose a folder.
    const RC_CMD_OUTCOME shared = add_resource(false, share);
    EXPECT_EQ(shared.code, 0);
    EXPECT_STREQ(shared.message, "client create task success");
    EXPECT_EQ(name_of(shared.task_id), "dir-a-b.mkv");
    EXPECT_EQ(link_of(shared.task_id), share);
    // An fid= that is there but empty is out of range; one that is absent is a bad URL. The last
    // two have a valid fid and fail on their names, ".." and one with an encoded zero byte.
    const Case share_refused[] = {
        {"http://127.0.0.1:1/noquery.mkv", DT_ERR_BAD_URL},
        {"http://127.0.0.1:1/a.mkv?x=1", DT_ERR_BAD_URL},
        {"http://127.0.0.1:1/a.mkv?fid=", RC_ERR_OUT_OF_RANGE},
        {"http://127.0.0.1:1/..?fid=" + fid(11, 10), DT_ERR_BAD_PATH},
        {"http://127.0.0.1:1/a%00b?fid=" + fid(12, 10), DT_ERR_BAD_PATH},
    };
    for (const Case& c : share_refused) {
        EXPECT_EQ(add_resource(false, c.url).code, c.code) << c.url;
    }
    EXPECT_EQ(task_count(), 2);
}

TEST_F(RemoteTaskCommands, SpaceOfListedFoldersAndOfEveryVolume) {
    fs::create_directories(disk("dl"));
    struct statvfs fs_info{};
    ASSERT_EQ(statvfs(disk().c_str(), &fs_info), 0);
    const u64 free_bytes = static_cast<u64>(fs_info.f_bavail) * fs_info.f_frsize;
    // Free space can change while the test runs, so 64 MiB either way is allowed. The margin is
    // added on both sides instead of subtracted, because an unsigned difference would wrap around
    // on a nearly full disk.
    auto near = [&](u64 bytes) { return bytes + (64ull << 20) > free_bytes && bytes < free_bytes + (64ull << 20); };

    RC_BOX_SPACE_REQ* volumes = new RC_BOX_SPACE_REQ{};
    RC_SPACE_ANSWER answer{};
    // A request that lists no folders asks for the volumes, and C is the only one here.
    driver_.run([&] { rc_box_space(volumes, &answer); });
    ASSERT_EQ(answer.count, 1u);
    EXPECT_EQ(std::string(answer.entries[0].path.data, answer.entries[0].path.length), "C");
    EXPECT_TRUE(near(answer.entries[0].free_bytes)) << answer.entries[0].free_bytes << " vs " << free_bytes;

    RC_BOX_SPACE_REQ* listed = new RC_BOX_SPACE_REQ{};
    const char* paths[] = {"C:/dl/", "Q:/x/", "C:/../../", "/tmp/"};
    for (const char* path : paths) {
        snprintf(listed->paths[listed->count], sizeof listed->paths[0], "%s", path);
        listed->path_lengths[listed->count++] = static_cast<u32>(strlen(path));
    }
    // The same answer is used again, so its count must be set anew: 4, not 1 + 4. Unusable folders
    // keep their place in the list with 0 bytes instead of being left out.
    driver_.run([&] { rc_box_space(listed, &answer); });
    ASSERT_EQ(answer.count, 4u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(answer.entries[i].path.data, answer.entries[i].path.length), paths[i]);
        EXPECT_EQ(answer.entries[i].free_bytes, 0u) << paths[i];
    }
    // Only the usable folder, mapped onto its volume, is asked about (the scripted engine answers 0).
    const std::vector<kxm_test::EngineCall> asked = engine_.calls("kx_get_free_disk");
    // The record covers both requests, so one call also shows that the volume request got its
    // figure without kx_get_free_disk.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args.at(0), link_ + "/dl/");
    delete volumes;
    delete listed;
}

TEST_F(RemoteTaskCommands, SettingsAreCheckedThenApplied) {
    // 300 and 40 come back below as the download and upload limits, 4 as the number of running
    // tasks. 1440 is 24 x 60 minutes, so the period covers the whole day and the limits apply at
    // whatever hour the test runs.
    const RC_SETTING_REQ valid{5, 300, 40, 4, 0, 1, 0, 1440, static_cast<u32>(time(nullptr)), 1};
    struct Case {
        RC_SETTING_REQ request;
        int code;
    };
    // From here on each copy changes one field of the valid request, so a refusal can only come
    // from that field. 1441 is one minute past the end of the day.
    RC_SETTING_REQ zero_limit = valid;
    zero_limit.download_limit = 0;
    RC_SETTING_REQ zero_upload = valid;
    zero_upload.upload_limit = 0;
    RC_SETTING_REQ sixteen = valid;
    sixteen.max_running_tasks = 16;
    RC_SETTING_REQ no_tasks = valid;
    no_tasks.max_running_tasks = 0;
    RC_SETTING_REQ late_end = valid;
    late_end.period_end = 1441;
    RC_SETTING_REQ late_start = valid;
    late_start.period_start = 1441;
    // The valid request has to stay last: it changes the settings file, and the rows before it are
    // compared with the file as it was at the start.
    const Case cases[] = {{RC_SETTING_REQ{}, RC_ERR_INVALID_SETTING}, {zero_limit, RC_ERR_INVALID_SETTING},
                          {zero_upload, RC_ERR_INVALID_SETTING},      {sixteen, RC_ERR_INVALID_SETTING},
                          {no_tasks, RC_ERR_INVALID_SETTING},         {late_end, RC_ERR_INVALID_SETTING},
                          {late_start, RC_ERR_INVALID_SETTING},       {valid, 0}};
    const std::string before = setting_file();
    for (const Case& c : cases) {
        RC_CMD_OUTCOME out{-1, nullptr, 0};
        driver_.run([&] { rc_setting(&c.request, &out); });
        EXPECT_EQ(out.code, c.code);
        EXPECT_STREQ(out.message, c.code == 0 ? "setting success" : "invalid para");
        if (c.code != 0) {
            EXPECT_EQ(setting_file(), before) << "nothing changes";
        }
    }
    const std::string after = setting_file();
    EXPECT_NE(after.find("system.max_running_tasks=4\n"), std::string::npos) << after;
    EXPECT_NE(after.find("system.auto_green_channel=1\n"), std::string::npos) << after;
    // Packs three values into one number so that a single call can return them: 1 x 1000000 + 300
    // x 1000 + 40 = 1300040.
    EXPECT_EQ(driver_.call([] {
                  int download = 0;
                  int upload = 0;
                  mx_get_current_downspeed_limit_manual(&download);
                  mx_get_current_upspeed_limit_manual(&upload);
                  return download * 1000 + upload + mx_is_auto_download_subtitle() * 1000000;
              }),
              1300040);
    const std::vector<kxm_test::EngineCall> limits = engine_.calls("kx_set_limit_speed");
    // Only the latest call counts, as limits may have been set earlier in the run.
    ASSERT_FALSE(limits.empty());
    EXPECT_EQ(limits.back().args.at(0) + "," + limits.back().args.at(1), "300,40") << "the whole day is the period";
}

}  // namespace
}  // namespace control_test
