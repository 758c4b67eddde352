// Task creation through the command entry point on a kxm started the normal way, with a folder as
// its disk: duplicate keys, derived and given names and their clashes, the first state of each
// kind, magnet links, torrents made by mktorrent, the hostile requests that must leave nothing on
// any disk, and the undo of a creation that fails late. The store is read with the sqlite3 tool.
// test-labels: unit concurrency

#include "manager/core/task_create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bt/bt_errors.h"
#include "platform/errors.h"
#include "tests/engine/bt/torrent_tools.h"
#include "tests/manager/core/task_list_env.h"
#include "tests/manager/core/torrent_env.h"

namespace task_test {
namespace {

// 40 hex digits and 32 base32 characters of 5 bits both make 160 bits. MagnetLinks creates a task
// with one form and expects the other to be its duplicate, so the two constants have to change
// together.
constexpr char kHashHex[] = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
constexpr char kHashBase32[] = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";  // the same 20 bytes

// Each test starts with an empty store, so the first task created gets id 1. Several tests below
// rely on that and write the ids out as numbers.
class CreateTest : public TaskListTest {
protected:
    void SetUp() override {
        TaskListTest::SetUp();
        start();
    }
    // The result is the sqlite3 tool's text, not a number: one row reads "1\n", line end included.
    std::string row_count() { return rows("select count(*) from task_info;"); }
};

TEST_F(CreateTest, SameUrlTwiceIsOneTask) {
    const Created first = create_url("http://127.0.0.1/dl/a|b.iso");
    ASSERT_EQ(first.result, SUCCESS);
    EXPECT_EQ(first.id, 1u);
    struct Case {
        const char* url;
        const char* why;
    } cases[] = {
        {"http://127.0.0.1/dl/a|b.iso", "the same text"},
        {"http://127.0.0.1/dl/a%7Cb.iso", "\"%7C\" is the same link as \"|\""},
        {"  http://127.0.0.1/dl/a|b.iso\r\n", "white space around it is trimmed"},
    };
    for (const Case& c : cases) {
        const Created again = create_url(c.url);
        EXPECT_EQ(again.result, DT_ERR_TASK_EXISTS) << c.why;
        // A refused duplicate reports id 0, not the id of the task that already has the key.
        EXPECT_EQ(again.id, 0u) << c.why;
    }
    EXPECT_EQ(row_count(), "1\n");
    // The tool puts "|" between columns, and the URL holds one itself. The output therefore splits
    // after "a|b.iso": the URL keeps its bar, while the file name has it replaced by "_".
    EXPECT_EQ(rows("select url, file_name from task_info_ext;"), "http://127.0.0.1/dl/a|b.iso|a_b.iso\n");
}

TEST_F(CreateTest, DerivedNamesAvoidFilesAndOtherTasks) {
    // a.iso is being downloaded by someone else on this disk: the task takes a0.iso.
    ASSERT_TRUE(write_file(on_disk("QDDOWNLOAD/a.iso.qd"), "partial"));
    // Nothing named a.iso exists, only the unfinished a.iso.qd, and that is enough to make the
    // name count as used.
    const Created a0 = create_url("http://127.0.0.1/one/a.iso");
    ASSERT_EQ(a0.result, SUCCESS);
    EXPECT_EQ(view(a0.id).name, "a0.iso");

    // Nine names are tried: b.iso, then b0.iso to b7.iso; the tenth creation finds none free.
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) {
        // The folder part differs each time, so the URLs have different keys and only the derived
        // name b.iso clashes. With one URL the second round would end in DT_ERR_TASK_EXISTS
        // instead.
        const Created c = create_url("http://127.0.0.1/mirror" + std::to_string(i) + "/b.iso");
        ASSERT_EQ(c.result, SUCCESS) << i;
        names.push_back(view(c.id).name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b.iso", "b0.iso", "b1.iso", "b2.iso", "b3.iso", "b4.iso", "b5.iso",
                                               "b6.iso", "b7.iso"}));
    // The key is new here too; the creation fails because b.iso and b0.iso to b7.iso are all held
    // by the tasks above.
    EXPECT_EQ(create_url("http://127.0.0.1/mirror9/b.iso").result, DT_ERR_FILE_NAME_USED);

    // Without a short suffix the digits collect.
    std::vector<std::string> plain;
    for (int i = 0; i < 3; ++i) {
        const Created c = create_url("http://127.0.0.1/m" + std::to_string(i) + "/file");
        ASSERT_EQ(c.result, SUCCESS);
        plain.push_back(view(c.id).name);
    }
    // The digit goes behind the name tried last instead of replacing its digit: the third task
    // finds "file" and "file0" taken and goes on to "file01", where b.iso would go from b0 to b1.
    EXPECT_EQ(plain, (std::vector<std::string>{"file", "file0", "file01"}));
    // 1 task for a.iso, 9 for b.iso and 3 for "file" make 13; the refused tenth b.iso leaves no
    // row.
    EXPECT_EQ(row_count(), "13\n");
}

TEST_F(CreateTest, GivenNameThatClashesFailsAtOnce) {
    // The URL ends in "1", so "taken.iso" can be in use only through the given name.
    Request first = url_request("http://127.0.0.1/x/1");
    first.name = "taken.iso";
    ASSERT_EQ(create(first).result, SUCCESS);
    ASSERT_TRUE(write_file(on_disk("QDDOWNLOAD/on-disk.iso"), "x"));
    ASSERT_TRUE(write_file(on_disk("QDDOWNLOAD/partial.iso.qd"), "x"));
    // The three names clash in three ways: with another task's name, with a finished file, and
    // with an unfinished file that has ".qd" after the name. A given name is not varied as a
    // derived one is, so each of them fails.
    for (const char* name : {"taken.iso", "on-disk.iso", "partial.iso"}) {
        // A URL of its own for each name keeps the key new, which leaves the name as the reason
        // for the refusal.
        Request r = url_request(std::string("http://127.0.0.1/y/") + name);
        r.name = name;
        EXPECT_EQ(create(r).result, DT_ERR_FILE_NAME_USED) << name;
    }
    EXPECT_EQ(row_count(), "1\n");
}

TEST_F(CreateTest, FirstStateOfEachKind) {
    ASSERT_TRUE(write_file(on_disk("QDDOWNLOAD/done.bin"), "finished"));
    Request file;
    file.type = DT_TASK_TYPE_FILE;
    file.dir = download_dir();
    file.name = "done.bin";  // a FILE task names a file that exists
    const Created f = create(file);
    ASSERT_EQ(f.result, SUCCESS);
    const TaskView fv = view(f.id);
    EXPECT_EQ(fv.state, DT_TASK_STATE_SUCCESS);
    EXPECT_NE(fv.info.start_time, 0u);
    // There is nothing to download, so the task starts and finishes at the same moment, and that
    // moment must not be 0.
    EXPECT_EQ(fv.info.start_time, fv.info.finish_time);
    EXPECT_FALSE(fv.in_order_list);

    Request paused = url_request("http://127.0.0.1/later.iso");
    paused.create_paused = 1;
    const Created p = create(paused);
    ASSERT_EQ(p.result, SUCCESS);
    EXPECT_EQ(view(p.id).state, DT_TASK_STATE_PAUSED);
    EXPECT_TRUE(view(p.id).in_order_list);

    const Created w = create_url("http://127.0.0.1/now.iso");
    ASSERT_EQ(w.result, SUCCESS);
    EXPECT_EQ(view(w.id).state, DT_TASK_STATE_WAITING);
    // The list keeps the order of creation and takes the paused task as well as the waiting one.
    // The FILE task, already finished, is not in it.
    EXPECT_EQ(order_list(), (std::vector<u32>{p.id, w.id}));

    // The rows hold the first states at once, so a stop before the next save keeps them.
    EXPECT_EQ(rows("select task_id, type, state, start_time = finish_time and start_time > 0 from task_info;"),
              "1|5|3|1\n2|0|2|0\n3|0|0|0\n");
    // The same file again is the same FILE task; a file that is not there is none.
    EXPECT_EQ(create(file).result, DT_ERR_TASK_EXISTS);
    // Only the name changes, so this request differs from the duplicate above in the missing file
    // alone.
    file.name = "missing.bin";
    EXPECT_EQ(create(file).result, DT_ERR_LOCAL_FILE_MISSING);
}

// Who created a task and the shop's product data reach the row.
TEST_F(CreateTest, ShopTasksAndTheRemoteFlag) {
    // 60 letters are more than the stored field takes, so the cut at 47 can be seen in the row.
    const std::string group(60, 'g');
    DT_SHOP_CREATE_PARAM shop{};
    shop.url = "http://127.0.0.1/shop/item.bin";
    shop.url_len = 30;
    shop.groupid = 77;
    shop.group_name = group.c_str();
    shop.group_name_len = static_cast<u32>(group.size());
    // The row is expected to hold 3, the low byte of 0x1203; the upper byte does not reach the
    // store.
    shop.group_type = 0x1203;
    shop.productid = 5;
    shop.subid = 9;
    u32 id = 0;
    driver_.run([&] {
        // The command takes its arguments as integers, so the addresses of shop and id are cast.
        // Both are locals of the test and must live until the call has returned, which is why id
        // can be read right after run().
        MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(&shop), reinterpret_cast<uintptr_t>(&id), 0}};
        EXPECT_EQ(dt_create_shop_task(&call), SUCCESS);
    });
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(create(url_request("http://127.0.0.1/local.bin"), 1).result, SUCCESS);
    // hex() makes the whole field visible, its zero bytes too. It is 48 bytes long: 47 times "67"
    // and a closing "00" for the shop task, and 96 zero digits for the task without a group.
    EXPECT_EQ(rows("select task_id, is_remote, groupid, group_type, productid, subid, hex(group_name) from task_info;"),
              "1|-1|77|3|5|9|" + to_hex(std::vector<u8>(47, 'g')) + "00\n2|0|0|0|0|0|" + std::string(96, '0') + "\n")
        << "flag 0 is a remote creation; the group name is cut to 47 bytes";
}

TEST_F(CreateTest, ContentIdTasks) {
    Request tcid;
    tcid.type = DT_TASK_TYPE_TCID;
    tcid.tcid = kHashHex;
    tcid.file_size = 1000;
    const Created t = create(tcid);
    ASSERT_EQ(t.result, SUCCESS);
    EXPECT_EQ(view(t.id).name, kHashHex) << "named by its content id";
    EXPECT_EQ(create(tcid).result, DT_ERR_TASK_EXISTS);

    Request lumora;
    lumora.type = DT_TASK_TYPE_LUMORA;
    // This is the content id of the TCID task above, which still exists. The creation below
    // succeeds all the same, so the two kinds do not clash over it.
    lumora.tcid = kHashHex;
    lumora.gcid = "00112233445566778899AABBCCDDEEFF00112233";
    EXPECT_EQ(create(lumora).result, DT_ERR_NO_FILE_SIZE) << "a LUMORA task needs its size";
    lumora.file_size = 4096;
    const Created l = create(lumora);
    ASSERT_EQ(l.result, SUCCESS);
    // A LUMORA task takes its name from the gcid, not from the tcid it also carries.
    EXPECT_EQ(view(l.id).name, "00112233445566778899AABBCCDDEEFF00112233");
    EXPECT_EQ(view(l.id).info.have_tcid, 1);
    // The text is 40 characters long like a real id, so it is the characters and not the length
    // that are refused.
    lumora.gcid = "not hex at all, not hex at all, not hex!";
    EXPECT_EQ(create(lumora).result, DT_ERR_NO_KEY);
    // One TCID and one LUMORA task; the duplicate, the request without a size and the one with the
    // bad id added no row.
    EXPECT_EQ(row_count(), "2\n");
}

TEST_F(CreateTest, MagnetLinks) {
    Request hex;
    hex.type = DT_TASK_TYPE_BT_MAGNET;
    hex.url = std::string("magnet:?xt=urn:btih:") + kHashHex + "&tr=http://127.0.0.1/announce";
    const Created h = create(hex);
    ASSERT_EQ(h.result, SUCCESS);
    const TaskView hv = view(h.id);
    EXPECT_EQ(hv.name, kHashHex) << "without a display name: the 40 hex digits";
    EXPECT_EQ(hv.state, DT_TASK_STATE_WAITING);

    Request base32;
    base32.type = DT_TASK_TYPE_BT_MAGNET;
    // The display name stands before the hash here and the other link had none. Neither the order
    // of the parts nor the name enters the key.
    base32.url = std::string("magnet:?dn=x&xt=urn:btih:") + kHashBase32;
    EXPECT_EQ(create(base32).result, DT_ERR_TASK_EXISTS) << "base32 and hex of one hash are one task";
    EXPECT_EQ(rows("select seed_path from task_info_ext;"), std::string("/QDDOWNLOAD/") + kHashHex + ".torrent\n")
        << "the seed path where the engine puts the torrent";
    const u32 id = h.id;
    // len goes in as the size of the buffer and comes back as the length of the link, which is
    // what the string is built from. A failed call gives an empty string, which cannot equal the
    // link.
    EXPECT_EQ(on_manager([id] {
                  char link[DT_MAGNET_MAX];
                  u32 len = sizeof link;
                  return dt_get_bt_magnet_task_url(id, link, &len) == SUCCESS ? std::string(link, len) : std::string();
              }),
              *hex.url)
        << "the link is kept in the user data";

    // The three good links have different hashes, so none is a duplicate of another. In the
    // second, "%2F" is decoded to "/" first and each "/" then becomes "_", which turns
    // "../../etc/passwd" into one name. The overlong link gives ERR_INVALID_ARGUMENT and not
    // DT_ERR_BAD_URL although its hash has a wrong length too, so the size of the link is checked
    // before its content.
    struct Case {
        std::string link;
        int result;
        std::string name;
        const char* why;
    } cases[] = {
        {"magnet:?xt=urn:btih:0000000000000000000000000000000000000001&dn=My+Film%2Emkv", SUCCESS, "My Film.mkv",
         "the display name, decoded"},
        {"magnet:?xt=urn:btih:0000000000000000000000000000000000000002&dn=..%2F..%2Fetc%2Fpasswd", SUCCESS,
         ".._.._etc_passwd", "a display name names one file of the folder"},
        {"magnet:?xt=urn:btih:0000000000000000000000000000000000000003&dn=...", SUCCESS, "UNKNOWN_FILE_NAME",
         "nor a row of dots"},
        {"magnet:?dn=a", DT_ERR_BAD_URL, "", "no info-hash"},
        {"magnet:?xt=urn:btih:ABC", DT_ERR_BAD_URL, "", "a hash of another length"},
        {"magnet:?xt=urn:btih:" + std::string(2100, 'A'), ERR_INVALID_ARGUMENT, "", "a link over 2048 bytes"},
    };
    for (const Case& c : cases) {
        Request r;
        r.type = DT_TASK_TYPE_BT_MAGNET;
        r.url = c.link;
        const Created made = create(r);
        EXPECT_EQ(made.result, c.result) << c.why;
        if (made.result == SUCCESS) {
            EXPECT_EQ(view(made.id).name, c.name) << c.why;
        }
    }
}

// A torrent made by mktorrent over files made here, in the folder `name` below the disk's top.
class TorrentTest : public CreateTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the manager is not started and the test body does not
        // run when a tool is missing.
        if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent or transmission-show missing";
        CreateTest::SetUp();
    }
    // Payload files (name, size) in a folder, and the torrent of it at <disk>/seeds/<name>.torrent.
    std::string make(const std::string& name, const std::vector<std::pair<std::string, u64>>& files) {
        // The payload lies under the home folder and only the torrent goes onto the disk, so a
        // test can tell files the manager made there from the torrent's sources.
        return make_payload_torrent(home_.root() + "/payload", disk_, name, files);
    }
    // The torrent as the task list names it: through the volume link.
    std::string seed_in_volume(const std::string& name) { return in_volume("seeds/" + name + ".torrent"); }
    // The request holds just the kind and the seed. Unless a test sets more, the seed stays where
    // it is and the useful sub-files are chosen by the manager.
    Request bt(const std::string& name) {
        Request r;
        r.type = DT_TASK_TYPE_BT;
        r.seed = seed_in_volume(name);
        return r;
    }
};

TEST_F(TorrentTest, UsefulSubFilesAndAGivenSelection) {
    make("pack", {{"a.txt", 2000}, {"b.mkv", 70000}, {"_____padding_file_0", 3000}, {"c.nfo", 512}});
    const Created all = create(bt("pack"));
    ASSERT_EQ(all.result, SUCCESS);
    const TaskView v = view(all.id);
    EXPECT_EQ(v.name, "pack");
    EXPECT_EQ(v.info.total_file_num, 4u);
    // The task's size counts the selected sub-files only, here b.mkv alone, while total_file_num
    // counts all four, the padding file included.
    EXPECT_EQ(v.info.file_size, 70000u);
    // mktorrent lists the files by name: _____padding_file_0, a.txt, b.mkv, c.nfo.
    EXPECT_EQ(rows("select file_index, status, file_size from bt_sub_info;"), "2|0|70000\n");

    // The names sort in the order of their digits, so f2 has index 2 and f5 index 5. Those two
    // have sizes of their own, which shows in the rows whether the right files were picked.
    make("six", {{"f0", 1000}, {"f1", 1000}, {"f2", 2000}, {"f3", 1000}, {"f4", 1000}, {"f5", 5000}});
    Request chosen = bt("six");
    // 9 is past the last of six files and is dropped, and the second 2 is merged. That leaves two
    // files and 2000 + 5000 = 7000 bytes.
    chosen.indexes = std::vector<u32>{5, 2, 2, 9};
    const Created c = create(chosen);
    ASSERT_EQ(c.result, SUCCESS);
    EXPECT_EQ(view(c.id).info.need_dl_num, 2u);
    EXPECT_EQ(view(c.id).info.file_size, 7000u);
    EXPECT_EQ(rows("select file_index, file_size from bt_sub_info where task_id = 2;"), "2|2000\n5|5000\n");
    EXPECT_EQ(create(chosen).result, DT_ERR_TASK_EXISTS) << "the info-hash is the key";

    make("tiny", {{"small.bin", 400}, {"notes.txt", 3000}});
    // With no selection given and no useful sub-file to choose, the creation fails instead of
    // making a task with nothing to fetch.
    EXPECT_EQ(create(bt("tiny")).result, DT_ERR_NO_BT_FILE) << "a torrent with nothing useful makes no task";
    EXPECT_EQ(rows("select count(*) from task_info;"), "2\n");
}

TEST_F(TorrentTest, MovedSeedAndAHostileTorrent) {
    // A torrent whose title and path items climb out: mktorrent's names of the same length are
    // replaced in the file, which stays a valid torrent.
    const std::string torrent = make("xx", {{"yy/zz.bin", 4000}});
    // The names are changed in the torrent on the disk, which bt("xx") uses below; the returned
    // text is the same content for the copy outside the disk.
    const std::string text = make_names_climb(torrent);
    const std::vector<std::string> outside_before = tree(home_.root() + "/payload");
    Request elsewhere;
    elsewhere.type = DT_TASK_TYPE_BT;
    elsewhere.seed = home_.root() + "/payload-seed.torrent";
    ASSERT_TRUE(write_file(*elsewhere.seed, text));
    EXPECT_EQ(create(elsewhere).result, DT_ERR_BAD_PATH) << "a seed kept where it is must be on the task's disk";

    Request r = bt("xx");
    // The seed leaves the seeds folder for the task's own folder, so the rule that refused the
    // copy above does not stop this one.
    r.move_seed = 1;
    r.dir = in_volume("movies");
    const Created made = create(r);
    ASSERT_EQ(made.result, SUCCESS);
    const TaskView v = view(made.id);
    EXPECT_EQ(v.name, "UNKNOWN_FILE_NAME") << "the title names one folder";
    // The folder comes back with a slash at its end, though the request gave none.
    EXPECT_EQ(v.dir, in_volume("movies/"));
    EXPECT_FALSE(exists(torrent)) << "moved";
    const std::string moved = rows("select seed_path from task_info_ext;");
    // The changed names are part of what the info-hash covers, so the hash is not written out here
    // and the length is checked instead: 8 for "/movies/", 40 hex digits and 9 for ".torrent" with
    // the line end, 57 in all.
    ASSERT_EQ(moved.size(), std::string("/movies/").size() + 40 + std::string(".torrent\n").size()) << moved;
    // on_disk() takes a path below the disk's top, so the leading "/" is cut off together with the
    // line end.
    EXPECT_TRUE(exists(on_disk(moved.substr(1, moved.size() - 2))));
    EXPECT_EQ(tree(on_disk("movies")).size(), 1u) << "only the seed file is in the new folder";
    EXPECT_EQ(tree(home_.root() + "/payload"), outside_before);
}

// A magnet task after a restart (a plain record) gains its full record, then its torrent's data
// once the engine has put the torrent at its seed path.
TEST_F(TorrentTest, MagnetTaskTakesItsTorrent) {
    const std::string torrent = make("arrived", {{"big.bin", 9000}, {"small.txt", 100}});
    std::string hash = bt_test::transmission_show(torrent).hash;
    ASSERT_EQ(hash.size(), 40u);
    for (char& c : hash) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));  // as the seed's name has it
    Request magnet;
    magnet.type = DT_TASK_TYPE_BT_MAGNET;
    magnet.url = "magnet:?xt=urn:btih:" + hash + "&dn=waiting";
    const Created m = create(magnet);
    ASSERT_EQ(m.result, SUCCESS);
    restart();
    // The restart is what makes the record plain; step() below needs that state to show the change
    // to a full one.
    ASSERT_FALSE(view(m.id).full);

    struct Outcome {
        int full_info = -99;
        // -99 stands for a call that was not made, as with seed_info in the first step.
        int seed_info = -99;
        std::string seed_path, name;
        u32 selected = 0, files = 0, name_key_known = 0;
        u64 size = 0;
    };
    std::string seed_path;
    // The whole step runs on the manager and returns copies, so nothing outside it holds a pointer
    // into the task's record.
    auto step = [&](bool with_torrent) {
        return on_manager([&, with_torrent] {
            Outcome o;
            DT_TASK* task = dt_get_task_from_map(m.id);
            o.full_info = dt_bt_magnet_task_get_full_info(task);
            // The cast has to come after dt_bt_magnet_task_get_full_info: before it the task has
            // only its plain record, which lacks the torrent fields read below.
            auto* b = static_cast<DT_BT_TASK_INFO*>(task->info);
            o.seed_path = b->seed_path != nullptr ? b->seed_path : "";
            if (with_torrent) {
                o.seed_info = dt_bt_magnet_task_get_seed_info(b);
            }
            // Name, counts and size are read after the torrent's data was taken in, so the second
            // step shows the torrent's title where the first shows the link's display name.
            o.name = b->file_name != nullptr ? b->file_name : "";
            o.selected = b->need_dl_num;
            o.files = b->total_file_num;
            o.size = b->file_size;
            // The name changes from "waiting" to "arrived", and the key of the new name must be
            // known as well, or another task could take the same file.
            o.name_key_known = static_cast<u32>(dt_is_file_exist(b->file_name_eigenvalue));
            return o;
        });
    };
    const Outcome before = step(false);
    EXPECT_EQ(before.full_info, SUCCESS);
    EXPECT_EQ(before.name, "waiting");
    EXPECT_EQ(before.seed_path, download_dir() + hash + ".torrent");
    EXPECT_TRUE(view(m.id).full);
    EXPECT_EQ(create(magnet).result, DT_ERR_TASK_EXISTS) << "its key moved to the full record";

    // The copy plays the engine's part. The file must have exactly the seed path checked above,
    // upper-case hash included, because dt_bt_magnet_task_get_seed_info is given no other path.
    std::filesystem::copy_file(torrent, on_disk("QDDOWNLOAD/" + hash + ".torrent"));
    const Outcome after = step(true);
    EXPECT_EQ(after.seed_info, SUCCESS);
    EXPECT_EQ(after.name, "arrived") << "the torrent's title";
    EXPECT_EQ(after.selected, 1u) << "the small .txt is not useful";
    EXPECT_EQ(after.files, 2u);
    EXPECT_EQ(after.size, 9000u);
    EXPECT_EQ(after.name_key_known, 1u);
}

// Requests from outside that must be refused before anything is made: no folder on the disk or
// elsewhere, no row.
TEST_F(CreateTest, HostileRequestsLeaveNothingBehind) {
    const std::string outside = home_.root() + "/outside";
    std::filesystem::create_directories(outside);
    struct Case {
        Request request;
        int result;
        const char* why;
    };
    auto url = [](const std::string& link, const std::string& dir) {
        Request r = url_request(link);
        r.dir = dir;
        return r;
    };
    // The request is taken by value, so each case changes a copy and the cases do not affect each
    // other.
    auto with = [](Request r, auto change) {
        change(r);
        return r;
    };
    // Neither of the two folders exists yet. A request that made its folder before being refused
    // would show up in the comparison of the trees.
    const std::string fresh = in_volume("fresh/deeper");
    // The string with the NUL is given its length, 22 for the URL, 1 for the NUL and 1 for the
    // "b", because a plain literal would end at the NUL and pass as a good URL.
    std::vector<Case> cases = {
        {url("http://127.0.0.1/a.iso", "C:/../../x"), DT_ERR_BAD_PATH, "a user's path with \"..\""},
        {url("http://127.0.0.1/a.iso", outside + "/new"), DT_ERR_BAD_PATH, "an absolute folder outside every volume"},
        {url("http://127.0.0.1/a.iso", in_volume("../../escape")), DT_ERR_BAD_PATH, "\"..\" below the volume link"},
        {url("http://127.0.0.1/a.iso", in_volume("ok/./x")), DT_ERR_BAD_PATH, "\".\" below the volume link"},
        {url("http://127.0.0.1/a.iso\r\nX-Injected: 1", fresh), DT_ERR_BAD_URL, "CR LF in the URL"},
        {url(std::string("http://127.0.0.1/a.iso\0b", 24), fresh), DT_ERR_BAD_URL, "NUL in the URL"},
        {with(url("ed2k://|file|a.iso|100|0123456789ABCDEF0123456789ABCDEF|/\r\nX: 1", fresh),
              [](Request& r) { r.type = DT_TASK_TYPE_EMULE; }),
         DT_ERR_BAD_URL, "CR LF in an ed2k link, which no URL parser sees"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.ref = "http://127.0.0.1/\nX: y"; }),
         DT_ERR_BAD_URL, "LF in the referrer"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.user_data = "Cookie: a=1\r\nX-Evil: 2"; }),
         DT_ERR_BAD_URL, "CR LF in the cookie"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.name = ".."; }), DT_ERR_BAD_FILE_NAME,
         "a name of dots"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.name = "..."; }), DT_ERR_BAD_FILE_NAME,
         "three dots"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.name = "../../x"; }), DT_ERR_BAD_FILE_NAME,
         "a name with separators"},
        {with(url("http://127.0.0.1/a.iso", fresh), [](Request& r) { r.user_data = std::string(70000, 'u'); }),
         DT_ERR_BAD_USER_DATA, "creator data longer than one item"},
        {with(url("http://127.0.0.1/a.iso", fresh),
              [](Request& r) {
                  r.type = DT_TASK_TYPE_BT_MAGNET;
                  r.url = std::string("magnet:?xt=urn:btih:") + kHashHex;
                  r.dir = "C:/../../x";
              }),
         DT_ERR_BAD_PATH, "a magnet task into a user's path with \"..\""},
        {with(url("http://127.0.0.1/a.iso", fresh),
              [&](Request& r) {
                  r.type = DT_TASK_TYPE_BT;
                  // This seed is off the disk as well, yet the expected error is TP_ERR_FORMAT and
                  // not DT_ERR_BAD_PATH: the file is parsed before its place is checked.
                  r.seed = outside + "/junk.torrent";
              }),
         TP_ERR_FORMAT, "a seed that is no torrent"},
    };
    // The file has to be there before the trees are recorded, or it would count as something the
    // requests left behind.
    ASSERT_TRUE(write_file(outside + "/junk.torrent", "not a torrent"));
    const std::vector<std::string> disk_before = tree(disk_);
    const std::vector<std::string> home_before = tree(home_.root());
    for (Case& c : cases) EXPECT_EQ(create(c.request).result, c.result) << c.why;
    EXPECT_EQ(row_count(), "0\n");
    EXPECT_EQ(tree(disk_), disk_before);
    EXPECT_EQ(tree(home_.root()), home_before);
    EXPECT_EQ(all_ids(), std::vector<u32>{});

    // A request that passes makes its folder, 0755.
    const Created ok = create(url("http://127.0.0.1/a.iso", fresh));
    ASSERT_EQ(ok.result, SUCCESS);
    EXPECT_EQ(ok.id, 1u) << "the refused requests used no id";
    struct stat st;
    ASSERT_EQ(stat(on_disk("fresh/deeper").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A creation that fails after its row was written (the order list full of running tasks) undoes
// everything: row, keys, map entry, id, the folder it made and the seed file it moved.
TEST_F(TorrentTest, LateFailureUndoesEverything) {
    on_manager([] {
        // With a limit of 2 the two tasks below fill the list, so the next creation gets as far as
        // the list and fails there.
        dt_set_order_list_limit_for_test(2);
        return 0;
    });
    const Created a = create_url("http://127.0.0.1/a.iso");
    const Created b = create_url("http://127.0.0.1/b.iso");
    ASSERT_EQ(a.result, SUCCESS);
    ASSERT_EQ(b.result, SUCCESS);
    set_state(a.id, DT_TASK_STATE_RUNNING);
    set_state(b.id, DT_TASK_STATE_RUNNING);
    const std::string torrent = make("late", {{"one.bin", 5000}});

    Request url = url_request("http://127.0.0.1/c.iso");
    url.dir = in_volume("new/folder");
    Request seed = bt("late");
    seed.move_seed = 1;
    seed.dir = in_volume("other");
    // The first request has two new folders to undo, the second a folder, a moved seed file and
    // the sub-file rows.
    for (Request* r : {&url, &seed}) {
        EXPECT_EQ(create(*r).result, DT_ERR_ORDER_LIST_FULL);
    }
    EXPECT_EQ(rows("select task_id from task_info;"), "1\n2\n");
    // The two rows left in task_info_ext belong to a and b; the 0 shows that the torrent's
    // sub-file row went too.
    EXPECT_EQ(rows("select count(*) from task_info_ext; select count(*) from bt_sub_info;"), "2\n0\n");
    // The upper folder is checked, so both levels of new/folder must have been removed.
    EXPECT_FALSE(exists(on_disk("new"))) << "the folder made for it is gone";
    EXPECT_FALSE(exists(on_disk("other")));
    EXPECT_TRUE(exists(torrent)) << "the seed file is back";
    EXPECT_EQ(all_ids(), (std::vector<u32>{a.id, b.id}));
    EXPECT_EQ(on_manager([] {
                  u8 key[DT_EIGENVALUE_SIZE];
                  // The link is an array and not a literal pointer because the call takes text and
                  // length it may change. The length leaves out the closing NUL.
                  char link[] = "http://127.0.0.1/c.iso";
                  u32 len = sizeof(link) - 1;
                  dt_get_url_eigenvalue(link, &len, key);
                  return dt_is_task_exist(DT_TASK_TYPE_URL, key, nullptr);
              }),
              0);

    on_manager([] {
        // 0 puts the normal limit back, so the same request can now get through.
        dt_set_order_list_limit_for_test(0);
        return 0;
    });
    const Created c = create(url);
    ASSERT_EQ(c.result, SUCCESS) << "its key and name are free again";
    EXPECT_EQ(c.id, 3u) << "and its id unused";
    EXPECT_EQ(view(c.id).name, "c.iso");

    // A given id that a task has would name that task's row: refused before anything is written.
    const std::string before = rows("select * from task_info;");
    EXPECT_EQ(on_manager([&] {
                  // A new URL and a new name leave the id as the only thing that clashes.
                  Request other = url_request("http://127.0.0.1/d.iso");
                  DT_CREATE_PARAM param = other.param();
                  u32 id = a.id;
                  return dt_create_task_impl(&param, &id, 0);
              }),
              ERR_ELEMENT_EXISTS);
    // Whole rows are compared, so a change to task a's row would be noticed as well as an added
    // one.
    EXPECT_EQ(rows("select * from task_info;"), before);
}

}  // namespace
}  // namespace task_test
