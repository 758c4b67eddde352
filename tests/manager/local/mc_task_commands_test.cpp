// Task creation, control and query commands on a running manager with one folder as its disk C:
// every kind of creation through its command with the rows in the disk's store, duplicates,
// packed quillon:// links, folders and names that would leave the volume, the task list paged
// newest first, pausing and removal, seed files made by mktorrent (with padding entries added) and
// play addresses.
// test-labels: unit

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manager/cloud/rc_quillon_url.h"
#include "manager/core/mx_text.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_info.h"
#include "manager/core/task_list.h"
#include "manager/local/mc_query_commands.h"
#include "platform/url_coding.h"
#include "tests/engine/bt/torrent_tools.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;

// Creates tasks through JSON commands on a running manager and follows each one from the reply to
// the task list and the task_info table. The free functions and torrent() build the input,
// create() sends it and returns the id, and the other helpers use that id to read or change the
// task. Task structures are touched only inside driver_ calls. Ids count up from 1 in each test,
// so the expected ids depend on the order of creation. Refused requests are also checked for what
// they must not leave behind: tasks, or files outside the disk.
const char kHash[] = "0123456789abcdef0123456789abcdef01234567";

// With the folder and name left empty, the task goes to QDDOWNLOAD on the disk and takes its name
// from the link, as the list test shows.
std::string url_request(const std::string& url, const std::string& dir = "", const std::string& name = "",
                        int paused = 0) {
    return R"({"23":[)" + quoted(dir) + "," + quoted(name) + "," + quoted(url) +
           R"(,"",0,)" + std::to_string(paused) + R"(,""]})";
}

// "quillon://" and the Base64 of the link between two filler characters at each end.
std::string packed(const std::string& link) {
    const std::string inner = "AA" + link + "ZZ";
    std::string out = "quillon://";
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each step turns three bytes into four characters of six bits. "AAm", the start of a packed
    // magnet link, is 0x41416D, which splits into 16, 20, 5 and 45 and gives "QUFt".
    for (size_t i = 0; i < inner.size(); i += 3) {
        // The cast to an unsigned byte comes before the shift; a plain char above 127 could be
        // negative and would set the bits above the 24 used here.
        u32 word = static_cast<u8>(inner[i]) << 16;
        if (i + 1 < inner.size()) word |= static_cast<u8>(inner[i + 1]) << 8;
        if (i + 2 < inner.size()) word |= static_cast<u8>(inner[i + 2]);
        out += kAlphabet[(word >> 18) & 63];
        out += kAlphabet[(word >> 12) & 63];
        // With one byte left both last characters become '=', with two left only the final one, so
        // the length stays a multiple of four.
        out += i + 1 < inner.size() ? kAlphabet[(word >> 6) & 63] : '=';
        out += i + 2 < inner.size() ? kAlphabet[word & 63] : '=';
    }
    return out;
}

class TaskCommands : public VolumeTest {
protected:
    // The id of a [ 0, id ] reply; 0 for anything else.
    static u32 id_of(const std::string& text) {
        // The prefix is five characters long, so "[ 0, 25 ]" leaves "25 ]", and the conversion
        // stops at the space. An error such as "[102409]" lacks the prefix and gives 0, which is
        // no task's id here.
        if (text.rfind("[ 0, ", 0) != 0) return 0;
        return static_cast<u32>(std::stoul(text.substr(5)));
    }
    // A failure is recorded but does not end the test, so the caller goes on with id 0.
    u32 create(const std::string& request) {
        const std::string text = reply(request);
        const u32 id = id_of(text);
        EXPECT_NE(id, 0u) << request << " -> " << text;
        return id;
    }
    // A missing task gives -1, which becomes the largest u32 on return and so equals none of the
    // expected types.
    u32 type_of(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task != nullptr ? static_cast<int>(task->info->type) : -1;
        });
    }
    // Sets the state directly, so a task counts as finished without any transfer. The id must
    // belong to a listed task, as the lookup result is passed on unchecked.
    void set_state(u32 id, u32 state) {
        driver_.run([id, state] { dt_set_task_state(dt_get_task_from_map(id), state); });
    }
    std::string link_of(u32 id) {
        std::string text;
        driver_.run([&] {
            char buffer[DT_URL_BUFFER_SIZE] = {};
            // The getter takes its arguments as integers: the id, then the address of the buffer
            // it fills. The text stays empty if the getter reports an error.
            MX_CALL_PARAM call{0, 0, {id, reinterpret_cast<uintptr_t>(buffer), 0}};
            if (dt_get_task_url(&call) == 0) text = buffer;
        });
        return text;
    }
    int task_count() { return driver_.call([] { return static_cast<int>(dt_get_task_map_size()); }); }
    std::string rows() { return sql("select count(*) from task_info"); }
    // The text as the replies percent-encode it.
    static std::string encoded(const std::string& text) {
        // Room for the worst case, in which every byte becomes three characters, as "/" becomes
        // "%2F", plus the closing zero.
        std::vector<char> out(text.size() * 3 + 1);
        url_object_encode_ex(text.c_str(), out.data(), static_cast<u32>(out.size()));
        return out.data();
    }

    // A torrent over payload files (name, size) at C:/seeds/<name>.torrent; its path on the disk.
    std::string torrent(const std::string& name, const std::vector<std::pair<std::string, u64>>& files) {
        // The payload lies outside the disk and only the torrent goes onto it. A test that expects
        // outside() to stay empty therefore can't use this helper.
        const std::string payload = outside("payload/" + name);
        for (const auto& file : files) {
            fs::create_directories(fs::path(payload + "/" + file.first).parent_path());
            EXPECT_TRUE(kxm_test::write_file(payload + "/" + file.first, kxm_test::random_bytes(file.second, 3)));
        }
        fs::create_directories(disk("seeds"));
        const std::string out = disk("seeds/" + name + ".torrent");
        EXPECT_EQ(bt_test::make_torrent(payload, out, 15, {{"http://127.0.0.1:1/announce"}}), "");
        return out;
    }
};

TEST_F(TaskCommands, EveryKindIsCreatedAndStoredAndARepeatIsADuplicate) {
    if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent missing";
    torrent("movie", {{"a.mkv", 3000}, {"b.txt", 100}});
    struct Case {
        std::string request;
        u32 type;
    };
    // Every row names different content, so none is a duplicate of another; the two ed2k links
    // take their 32 hex digits from different places in kHash. The command can decide the type as
    // well: an ed2k link is a URL task through command 23 and an EMULE task through command 30.
    const Case cases[] = {
        {url_request("http://127.0.0.1:1/one.mkv"), DT_TASK_TYPE_URL},
        {url_request("ed2k://|file|e.avi|100|" + std::string(kHash, 32) + "|/"), DT_TASK_TYPE_URL},
        {R"({"29":["","","magnet:?xt=urn:btih:)" + std::string(kHash) + R"(","",0,0,""]})", DT_TASK_TYPE_BT_MAGNET},
        {R"({"30":["C:/dl/","","ed2k://|file|f.avi|200|)" + std::string(kHash + 8, 32) + R"(|/","",0,0,"u"]})",
         DT_TASK_TYPE_EMULE},
        {R"({"31":["","c.mkv",0,0,"",")" + std::string(kHash) + R"(",700.0,""]})", DT_TASK_TYPE_TCID},
        {R"({"32":["","",0,1,"","C:/seeds/movie.torrent",[0]]})", DT_TASK_TYPE_BT},
        {R"({"1":["http://127.0.0.1:1/shop.mkv","C:/shop/","s.mkv",5,"group",1,9,2]})", DT_TASK_TYPE_URL},
    };
    int created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const u32 id = create(c.request);
        ++created;
        EXPECT_EQ(type_of(id), static_cast<int>(c.type));
        // The repeat must add nothing, or the task and row counts below would exceed the number of
        // first requests.
        EXPECT_EQ(reply(c.request), "[102409]") << "the same content again";
    }
    EXPECT_EQ(task_count(), created);
    EXPECT_EQ(rows(), std::to_string(created) + "\n");
    EXPECT_TRUE(fs::is_directory(disk("dl"))) << "a given folder is made";
    // The size was sent as 700.0 and is stored as the whole number 700.
    EXPECT_EQ(sql("select file_size from task_info where type=2"), "700\n");
}

TEST_F(TaskCommands, ArgumentsOfTheWrongKindCreateNothing) {
    // The sizes cover what a number parser may let through: negative, NaN, infinite, and 1e400,
    // which is beyond the range of a double. The task count afterwards shows that no request was
    // carried out in part.
    const std::string cases[] = {
        R"({"23":["","","http://127.0.0.1:1/x",""]})",
        R"({"23":["","","http://127.0.0.1:1/x","",0,0,5]})",             // user data as a number
        R"({"31":["","",0,0,"",")" + std::string(kHash) + R"(",-700,""]})",  // a negative size
        R"({"31":["","",0,0,"",")" + std::string(kHash) + R"(","700",""]})",
        R"({"31":["","",0,0,"",")" + std::string(kHash) + R"(",NaN,""]})",
        R"({"31":["","",0,0,"",")" + std::string(kHash) + R"(",-Infinity,""]})",
        R"({"31":["","",0,0,"",")" + std::string(kHash) + R"(",1e400,""]})",
        R"({"32":["","",0,0,"","C:/seeds/none.torrent",["x"]]})",
        R"({"1":["http://127.0.0.1:1/s","","",1,"",1,1,1]})",             // the shop's folder is required
    };
    for (const std::string& request : cases) EXPECT_EQ(reply(request), "[105477]") << request;
    EXPECT_EQ(task_count(), 0);
}

TEST_F(TaskCommands, PackedLinksTakeTheirInnerKind) {
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(kHash);
    const std::string link = packed(magnet);
    const u32 id = create(url_request(link));
    // The request was an ordinary command 23, so the magnet type can only come from the unpacked
    // inner link.
    EXPECT_EQ(type_of(id), static_cast<u32>(DT_TASK_TYPE_BT_MAGNET));
    EXPECT_EQ(link_of(id), link) << "the packed link is kept with the task";
    EXPECT_EQ(type_of(create(url_request(packed("http://127.0.0.1:1/packed.mkv")))), static_cast<u32>(DT_TASK_TYPE_URL));

    const std::string refused[] = {
        "quillon://QQ==",                       // decodes to one byte
        "QUILLON://",                           // nothing at all
        packed("ftp://x"),                      // an inner link of 7 characters
        packed("gopher://127.0.0.1/x"),         // a kind no task is made of
    };
    for (const std::string& text : refused) EXPECT_EQ(reply(url_request(text)), "[102435]") << text;
    // The two tasks are the magnet and the http link created above; the refused links added none.
    EXPECT_EQ(task_count(), 2);
}

TEST_F(TaskCommands, FoldersAndNamesThatLeaveTheVolumeAreRefused) {
    // C:/out looks like a folder on the disk but leads outside it, so comparing path text is not
    // enough: the link has to be resolved.
    fs::create_directory_symlink(outside(), disk("out"));
    const std::string bad_dirs[] = {"/etc", "C:/../../etc", link_ + "/../../outside", "C:/out", "C:/out/new/",
                                    "../x", "a/b", "Q:/nowhere/"};
    // Percent escapes count in their decoded form, so %2F is a separator and %00 a zero byte. Two
    // dots are refused as a whole name but not inside one: x..y.mkv is accepted below.
    const std::string bad_names[] = {"../x", "a/b", "a\\b", "..", "x%2F..%2F..%2Fy", "a%00b"};
    // The counter runs on through both loops, so every link is new and a refusal can't come from
    // the duplicate check.
    int n = 0;
    for (const std::string& dir : bad_dirs) {
        const std::string url = "http://127.0.0.1:1/d" + std::to_string(++n);
        EXPECT_EQ(reply(url_request(url, dir)), "[105477]") << dir;
        EXPECT_EQ(reply(R"({"32":[)" + quoted(dir) + R"(,"",0,0,"","C:/seeds/x.torrent",[]]})"), "[105477]") << dir;
        // Here the task's folder is left empty and the path of the seed file is the one that
        // leaves the disk.
        EXPECT_EQ(reply(R"({"32":["","",0,0,"",)" + quoted(dir + "/x.torrent") + ",[]]}"), "[105477]") << dir;
        EXPECT_EQ(reply(R"({"1":["http://127.0.0.1:1/s",)" + quoted(dir) + R"(,"",1,"",1,1,1]})"), "[105477]") << dir;
    }
    for (const std::string& name : bad_names) {
        const std::string url = "http://127.0.0.1:1/n" + std::to_string(++n);
        EXPECT_EQ(reply(url_request(url, "C:/dl/", name)), "[105477]") << name;
        EXPECT_EQ(reply(R"({"1":["http://127.0.0.1:1/s","C:/dl/",)" + quoted(name) + R"(,1,"",1,1,1]})"), "[105477]")
            << name;
    }
    EXPECT_EQ(task_count(), 0);
    // An empty folder also shows that C:/out/new/ was not created through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(outside())) << "nothing made outside";

    // The volume's own forms work: letter form and the absolute path inside the disk.
    EXPECT_NE(create(url_request("http://127.0.0.1:1/ok1.mkv", "C:/dl/new/", "x..y.mkv")), 0u);
    EXPECT_NE(create(url_request("http://127.0.0.1:1/ok2.mkv", disk("abs/"))), 0u);
    EXPECT_TRUE(fs::exists(disk("dl/new")));
}

TEST_F(TaskCommands, TheListIsPagedNewestFirst) {
    for (int i = 1; i <= 25; ++i) create(url_request("http://127.0.0.1:1/f" + std::to_string(i) + ".mkv"));
    // The second number of the reply is the count of pages: 25 tasks at 10 a page make 3.
    auto ids_of_page = [&](int page) {
        const std::string text = reply(R"({"42":[0,10,)" + std::to_string(page) + "]}");
        EXPECT_EQ(text.rfind("[ 0, 3", 0), 0u) << text;
        std::vector<u32> ids;
        // Each entry begins "[ <id>, <state>, <type>, "<name>"".
        size_t at = 0;
        // The search text is four characters long, so stepping over it lands on the id and also
        // moves the next search past this entry.
        while ((at = text.find(", [ ", at)) != std::string::npos) {
            at += 4;
            ids.push_back(static_cast<u32>(std::stoul(text.substr(at))));
        }
        return ids;
    };
    EXPECT_EQ(ids_of_page(0), (std::vector<u32>{25, 24, 23, 22, 21, 20, 19, 18, 17, 16}));
    EXPECT_EQ(ids_of_page(2), (std::vector<u32>{5, 4, 3, 2, 1}));
    // A page past the end is no error; it has the same header and no entries.
    EXPECT_EQ(ids_of_page(3), std::vector<u32>{});
    // The page would start at 10 * 2147483647 = 21474836470, which wraps to -10 in 32 bits.
    EXPECT_EQ(reply(R"({"42":[0,10,2147483647]})"), "[ 0, 3 ]") << "a huge page index wraps nothing";
    // Here a 32-bit product would wrap to 1, the position of a real task, so entries would appear.
    // The page count is 1, as all 25 tasks fit on one page.
    EXPECT_EQ(reply(R"({"42":[0,2147483647,2147483647]})"), "[ 0, 1 ]");
    EXPECT_EQ(reply(R"({"42":[1,10,0]})"), "[ 0, 0 ]");
    EXPECT_EQ(reply(R"({"42":[0,0,0]})"), "[105477]");
    EXPECT_EQ(reply(R"({"42":[0,10,-1]})"), "[105477]");

    // With one task per page there are 25 pages, and the first holds the newest task. The folder
    // and the link are percent-encoded in the entry.
    const std::string entry = reply(R"({"42":[0,1,0]})");
    EXPECT_EQ(entry, "[ 0, 25, [ 25, 0, 0, \"f25.mkv\", " + quoted(encoded(link_ + "/QDDOWNLOAD/")) +
                         ", \"0\", \"0\", 0, 0, 0, 0, 0, \"http%3A%2F%2F127.0.0.1%3A1%2Ff25.mkv\" ] ]");
    EXPECT_EQ(reply(R"({"5":[25]})"), "[ 0, 25, 0, 0, \"f25.mkv\", " + quoted(encoded(link_ + "/QDDOWNLOAD/")) +
                                           ", \"0\", \"0\", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, \"\", 0, 0, 0, \"0\", "
                                           "\"http%3A%2F%2F127.0.0.1%3A1%2Ff25.mkv\" ]");
    EXPECT_EQ(reply(R"({"5":[999]})"), "[1624]");
    EXPECT_EQ(reply(R"({"43":[]})"), "[ 0, 0, 10000 ]") << "no sizes known yet";
    set_state(3, DT_TASK_STATE_SUCCESS);
    // Argument 1 selects finished tasks. The third number of an entry follows the state: 3 here, 0
    // for a task that has not started.
    EXPECT_EQ(reply(R"({"15":[1]})"), "[ 0, [ 3, 0, 3, 0, 0 ] ]");
}

TEST_F(TaskCommands, IdsWithGroupsAskAgainWithRoomForEveryTask) {
    for (int i = 1; i <= 60; ++i) create(url_request("http://127.0.0.1:1/h" + std::to_string(i) + ".mkv"));
    create(R"({"1":["http://127.0.0.1:1/shop.mkv","C:/shop/","s.mkv",5,"group",1,9,2]})");
    set_state(7, DT_TASK_STATE_SUCCESS);
    const std::string others = reply(R"({"15":[0]})");
    size_t entries = 0;
    // Counts entries by their opening text. Of the 60 links and one shop task, number 7 is
    // finished, which leaves 60.
    for (size_t at = others.find(", [ "); at != std::string::npos; at = others.find(", [ ", at + 1)) ++entries;
    EXPECT_EQ(entries, 60u) << "all 61 tasks but the finished one: " << others;
    EXPECT_NE(others.find("[ 61, 5, 0, 0, 2 ]"), std::string::npos) << "group and sub id of the shop task: " << others;
    // The bracket and the comma are part of the search, so the entries of 17 or 27 don't match.
    EXPECT_EQ(others.find("[ 7, "), std::string::npos) << others;
    EXPECT_EQ(reply(R"({"15":[1]})"), "[ 0, [ 7, 0, 3, 0, 0 ] ]");
    EXPECT_EQ(reply(R"({"15":["1"]})"), "[105477]");
}

TEST_F(TaskCommands, PauseAndRemoval) {
    for (int i = 1; i <= 7; ++i) create(url_request("http://127.0.0.1:1/g" + std::to_string(i) + ".mkv"));
    // The ids are handled one by one, so the request is refused at "x" although task 5 has already
    // been paused. A caller can't take this error to mean that nothing changed.
    EXPECT_EQ(reply(R"({"3":[5,"x"]})"), "[105477]");
    EXPECT_EQ(driver_.call([] { return static_cast<int>(dt_get_task_state(dt_get_task_from_map(5))); }),
              static_cast<int>(DT_TASK_STATE_PAUSED))
        << "the ids before the bad element are handled";
    // From here each id has its own code after the leading 0: 102436 because task 5 is already
    // paused, 102434 because 999 is unknown.
    EXPECT_EQ(reply(R"({"3":[5,999]})"), "[ 0, 102436, 102434 ]");
    EXPECT_EQ(reply(R"({"2":[5]})"), "[ 0, 0 ]");
    EXPECT_EQ(reply(R"({"4":[[7,1]]})"), "[ 0, 0 ]");
    const std::vector<kxm_test::EngineCall> removals = engine_.calls("kx_remove_tmp_file");
    ASSERT_EQ(removals.size(), 1u) << "its temporary files go with it";
    EXPECT_EQ(removals[0].args.at(1), "g7.mkv");
    EXPECT_EQ(reply(R"({"4":[[999,0]]})"), "[ 0, 102434 ]");
    EXPECT_EQ(reply(R"({"4":[]})"), "[105477]");
    EXPECT_EQ(reply(R"({"4":[7]})"), "[105477]");
    EXPECT_EQ(reply(R"({"10":[5]})"), "[0]");
    // Seven were created and only task 7 was removed, so command 10 answered 0 and left task 5 in
    // the list. The row count shows that the removal reached the store too.
    EXPECT_EQ(task_count(), 6);
    EXPECT_EQ(rows(), "6\n");
}

TEST_F(TaskCommands, SeedFilesAreReadWithoutTheirPaddingEntries) {
    if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent missing";
    // The three files add up to 3300 bytes. In the torrent they are ordered a.mkv, c.txt,
    // sub/b.avi, so b.avi has index 2 although it is named second here.
    const std::string plain = torrent("pack", {{"a.mkv", 1000}, {"sub/b.avi", 2000}, {"c.txt", 300}});
    const std::string padded = disk("seeds/padded.torrent");
    int status = -1;
    kxm_test::run_command("python3 " + kxm_test::source_path("tests/support/torrent_padding.py") + " '" + plain +
                              "' '" + padded + "' 100",
                          &status);
    // The rest of the test needs the padded file. The status starts at -1, so a command that never
    // reports one fails here.
    ASSERT_EQ(status, 0);
    const std::string text = reply(R"({"22":["C:/seeds/padded.torrent","UTF8"]})");
    EXPECT_EQ(text.find("padding"), std::string::npos) << text;
    // The total still counts the two padding entries of 100 bytes: 3300 + 200 = 3500. Only the
    // file list leaves them out, at indexes 1 and 3.
    EXPECT_EQ(text.rfind(R"([ 0, "pack", "3500", )", 0), 0u) << text;
    EXPECT_NE(text.find(R"([ [ 0, "a.mkv", "pack", "1000" ], [ 2, "c.txt", "pack", "300" ], )"
                        R"([ 4, "b.avi", "pack%2Fsub", "2000" ] ] ])"),
              std::string::npos)
        << "each file keeps its own index: " << text;
    EXPECT_EQ(text.find(R"([ 1, )"), std::string::npos) << "index 1 is a padding entry: " << text;
    // Encoding names are accepted in either case, and an empty one is allowed. The list is closed,
    // though: latin1 is refused below.
    for (const char* name : {"", "utf8", "gbk", "BIG5", "default", "utf8-proto"}) {
        const std::string request = R"({"22":["C:/seeds/pack.torrent",)" + quoted(name) + "]}";
        EXPECT_EQ(reply(request).rfind(R"([ 0, "pack", "3300", )", 0), 0u) << request;
    }
    EXPECT_EQ(reply(R"({"22":["C:/seeds/pack.torrent","latin1"]})"), "[105477]");
    EXPECT_EQ(reply(R"({"22":["C:/seeds/missing.torrent",""]})").rfind("[ 0", 0), std::string::npos)
        << "the reader's code";

    // The same seed as a task, finished: play addresses of its video files.
    const u32 id = create(R"({"32":["C:/bt/","",0,0,"","C:/seeds/pack.torrent",[]]})");
    set_state(id, DT_TASK_STATE_SUCCESS);
    const std::string urls = reply("{\"39\":[[" + std::to_string(id) + ",[0,2,9]]]}");
    // The text comes back as a quoted JSON string with escaped slashes. Both quotes are cut off
    // below so that a file name can follow the folder.
    const std::string bt = as_reply_text(link_ + "/bt/pack/");
    EXPECT_NE(urls.find(":8000\\/" + bt.substr(1, bt.size() - 2) + "a.mkv\", "), std::string::npos) << urls;
    // Index 9 does not exist but still gets an empty string, so the addresses line up with the
    // indexes asked for.
    EXPECT_NE(urls.find(":8000\\/" + bt.substr(1, bt.size() - 2) + "sub\\/b.avi\", \"\" ] ]"), std::string::npos)
        << "index 1 (c.txt) is no video file, 9 none: " << urls;
}

TEST_F(TaskCommands, PlayAddressesOfUrlTasks) {
    const u32 done = create(url_request("http://127.0.0.1:1/a.mkv"));
    const u32 waiting = create(url_request("http://127.0.0.1:1/b.mkv"));
    set_state(done, DT_TASK_STATE_SUCCESS);
    const std::string text = reply("{\"39\":[[" + std::to_string(done) + "],[" + std::to_string(waiting) + "]]}");
    // Only the opening quote is dropped, because the address ends with this text and its closing
    // quote must match. The waiting task still has a place in the reply, holding one empty
    // address.
    EXPECT_NE(text.find(":8000\\/" + as_reply_text(link_ + "/QDDOWNLOAD/a.mkv").substr(1) + " ], [ \"\" ] ]"),
              std::string::npos)
        << text;
    // An unknown task fails the request with a bare code, unlike commands 3 and 4, which answer
    // for each id. Each task must also be a list of its own, so a plain 5 is refused.
    EXPECT_EQ(reply(R"({"39":[[999]]})"), "[1624]");
    EXPECT_EQ(reply(R"({"39":[5]})"), "[105477]");
}

}  // namespace
}  // namespace control_test
