// What the box's own files and the files beside its disk are worth against the command port and the
// remote-control server, on a manager started the normal way with a fixture disk C (a link to
// another folder of the disk, a link out of it) and a folder of canary files outside it. Each row
// sends one request (over the port's request reading, or over the remote-control link) and must be
// refused or do only what it names: deletions of the disk's top, its task store, the volume links
// and the runtime folder, traversals, NULs, and folders swapped for links after their task was
// made (start, delete with files, the finish, remote delete, a final name that is a link). After
// every row the canaries are unchanged and the store is in place; after a restart the tasks that
// should be there are listed.
// test-labels: integration
// test-timeout: 120

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/task/task_snapshot.h"
#include "manager/core/disk_detector.h"
#include "manager/core/task_list.h"
#include "manager/core/task_record.h"
#include "manager/core/task_scheduler.h"
#include "tests/manager/cloud/rc_env.h"
#include "tests/support/volume_env.h"

namespace control_test {
namespace {

namespace fs = std::filesystem;

// A single-file torrent of `name`.
std::string torrent_of(const std::string& name) {
    return "d4:infod6:lengthi3e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
}

// Path -> content (a link's target, marked) of everything below a folder, links not followed.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = kxm_test::read_file_text(it->path().string());
        } else {
            out[rel] = "<dir>";
        }
    }
    return out;
}

class Confinement : public RcTest {
protected:
    void before_rc_start() override {
        fs::create_directories(disk("movies"));
        fs::create_directories(disk("seeds"));
        fs::create_directories(canary("sub"));
        ASSERT_TRUE(kxm_test::write_file(disk("movies/a.mkv"), "movie"));
        fs::create_directory_symlink(disk("movies"), disk("alias"));  // another folder of the disk
        fs::create_directory_symlink(canary(), disk("out"));          // out of the disk
        ASSERT_TRUE(kxm_test::write_file(canary("victim.mkv"), "victim"));
        ASSERT_TRUE(kxm_test::write_file(canary("f.mkv"), "final"));
        ASSERT_TRUE(kxm_test::write_file(canary("sub/deep.bin"), std::string(3000, 'd')));
        ASSERT_TRUE(kxm_test::write_file(disk("seeds/v.torrent"), torrent_of("victim.mkv")));
        ASSERT_TRUE(kxm_test::write_file(home_.cfg("quillon_mounts.cfg"), kxm_test::mount_filter_text({disk()})));
        ASSERT_TRUE(rc_.on("REMOTE_CTRL_REQ", unbound_answer("AB12CD34")));
    }
    void SetUp() override {
        RcTest::SetUp();
        load_disk();
        ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
        canaries_ = tree_of(canary());
        uuid_ = kxm_test::read_file_text(disk("QuillonDB/uuid"));
        ASSERT_FALSE(uuid_.empty());
    }
    void load_disk() {
        advance(3);  // the disk detector runs once 2 s have passed
        driver_.run([] { disk_detector_routine(); });
        ASSERT_TRUE(eventually([] { return dt_is_task_loaded() == 1 && dt_is_inited_completely() == 1; }));
    }

    std::string disk(const std::string& name = "") const { return files_.file("disk" + (name.empty() ? "" : "/" + name)); }
    std::string canary(const std::string& name = "") const {
        return files_.file("canary" + (name.empty() ? "" : "/" + name));
    }
    std::string volume_link() const { return home_.runtime("volumes/C:"); }

    // A JSON request through the command port's request reading, as a browser sends it; its reply
    // without the JSONP call around it.
    std::string q(const std::string& json) {
        const std::string text = get("/inner_protocol?json_value=" + encoded(json) + "&callback=cb");
        if (text.size() < 4 || text.rfind("cb(", 0) != 0) return text;
        return text.substr(3, text.size() - 4);
    }
    // A new URL task (paused) in the folder with the name; its id.
    u32 url_task(const std::string& folder, const std::string& name) {
        fs::create_directories(disk(folder));
        const std::string reply = q("{\"23\":[\"C:/" + folder + "/\",\"" + name + "\",\"http://127.0.0.1:1/" + folder +
                                    ".mkv\",\"\",0,1,\"\"]}");
        EXPECT_EQ(reply.rfind("[ 0, ", 0), 0u) << reply;
        return reply.rfind("[ 0, ", 0) == 0 ? static_cast<u32>(std::stoul(reply.substr(5))) : 0;
    }
    // A new BT task of the fixture's torrent (its file victim.mkv) in the folder; its id.
    u32 bt_task(const std::string& folder) {
        fs::create_directories(disk(folder));
        const std::string reply = q("{\"32\":[\"C:/" + folder + "/\",\"\",0,1,\"\",\"C:/seeds/v.torrent\",[0]]}");
        EXPECT_EQ(reply.rfind("[ 0, ", 0), 0u) << reply;
        return reply.rfind("[ 0, ", 0) == 0 ? static_cast<u32>(std::stoul(reply.substr(5))) : 0;
    }
    // The task's folder replaced by a link to the canary folder.
    void swap_for_link(const std::string& folder) {
        fs::remove_all(disk(folder));
        fs::create_directory_symlink(canary(), disk(folder));
    }
    int state_of(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task == nullptr ? -1 : task->info->is_deleted ? 5 : static_cast<int>(dt_get_task_state(task));
        });
    }
    u32 fail_code_of(u32 id) {
        return driver_.call([id] {
            DT_TASK* task = dt_get_task_from_map(id);
            return task == nullptr ? 0u : task->info->fail_code;
        });
    }
    size_t engine_creates() const {
        return engine_.count("kx_create_continue_task_by_url") + engine_.count("kx_create_new_task_by_url") +
               engine_.count("kx_create_bt_task");
    }
    // The remote delete of a task with its files; the entry's remote result.
    long long remote_delete(u32 id) {
        const int n = static_cast<int>(rc_.count("recv", "TASK_DELETE_RESP")) + 1;
        EXPECT_TRUE(rc_.send_packets("[{\"name\":\"TASK_DELETE_REQ\",\"fields\":{\"task_ids\":[" + std::to_string(id) +
                                     "],\"request_no\":7,\"delete_files\":1,\"recycle\":0}}]"));
        EXPECT_TRUE(rc_.wait("recv", "TASK_DELETE_RESP", n));
        std::vector<JsonValue> answers = rc_.records("recv", "TASK_DELETE_RESP");
        if (answers.size() < static_cast<size_t>(n)) return -1;
        json_object* entries = json_field(json_field(answers[n - 1].get(), "fields"), "entries");
        return entries != nullptr && json_object_array_length(entries) == 1
                   ? json_int(json_object_array_get_idx(entries, 0), "result")
                   : -1;
    }
    // The folder and name of every task the task list holds (ids are given anew at each load).
    std::set<std::string> listed_tasks() {
        return driver_.call([] {
            std::vector<u32> ids(64);
            u32 count = static_cast<u32>(ids.size());
            dt_get_all_task_ids_impl(ids.data(), &count);
            std::set<std::string> out;
            for (u32 i = 0; i < count && i < ids.size(); ++i) {
                DT_TASK* task = dt_get_task_from_map(ids[i]);
                const std::string dir = dt_get_task_file_path(task);
                out.insert(dir.substr(dir.find("C:/")) + dt_get_task_file_name(task));
            }
            return out;
        });
    }
    // The box's own files and the canaries as they were.
    void expect_all_in_place(const std::string& why) {
        EXPECT_EQ(tree_of(canary()), canaries_) << why;
        EXPECT_TRUE(fs::is_symlink(volume_link())) << why;
        EXPECT_TRUE(fs::is_regular_file(disk("QuillonDB/quillon.db"))) << why;
        EXPECT_EQ(kxm_test::read_file_text(disk("QuillonDB/uuid")), uuid_) << why;
        EXPECT_TRUE(fs::is_regular_file(disk("movies/a.mkv"))) << why;
        EXPECT_EQ(q("{\"37\":[]}"), "[ 0, 3 ]") << why << ": the manager still answers";
    }

    kxm_test::TempDir files_;
    std::map<std::string, std::string> canaries_;
    std::string uuid_;
};

TEST_F(Confinement, NothingLeavesTheDiskAndTheBoxsOwnFilesStay) {
    const std::string runtime = home_.runtime("");
    const std::string links = home_.runtime("volumes");
    struct Row {
        std::string why;
        std::function<std::string()> act;  // the reply, or a summary of what was seen
        std::string expected;
    };
    u32 kept_start = 0;  // the tasks that stay, whatever their state
    u32 kept_finish = 0;
    u32 kept_link_name = 0;
    const Row rows[] = {
        // Deletions of the box's own places: a code of their own.
        {"the disk's top", [&] { return q(R"({"20":["C:/"]})"); }, "[102452]"},
        {"the store", [&] { return q(R"({"20":["C:/QuillonDB/quillon.db"]})"); }, "[102452]"},
        {"the store's folder in another case", [&] { return q(R"({"20":["C:/quillondb"]})"); }, "[102452]"},
        {"the partition id", [&] { return q(R"({"20":["C:/QuillonDB/uuid"]})"); }, "[102452]"},
        {"the volume link", [&] { return q("{\"20\":[" + quoted(links + "/C:") + "]}"); }, "[102452]"},
        {"the volume link with a '/'", [&] { return q("{\"20\":[" + quoted(links + "/C:/") + "]}"); }, "[102452]"},
        {"the disk folder itself", [&] { return q("{\"20\":[" + quoted(disk()) + "]}"); }, "[102452]"},
        {"the store by its absolute path", [&] { return q("{\"20\":[" + quoted(disk("QuillonDB")) + "]}"); },
         "[102452]"},
        {"the links' folder", [&] { return q("{\"20\":[" + quoted(links) + "]}"); }, "[105477]"},
        {"the runtime folder", [&] { return q("{\"20\":[" + quoted(runtime) + "]}"); }, "[105477]"},
        // Links are removed as links, never followed.
        {"a link to another folder of the disk, with a '/'",
         [&] {
             const std::string reply = q(R"({"20":["C:/alias/"]})");
             return reply + (fs::is_symlink(disk("alias")) ? " alias stays" : "");
         },
         "[0]"},
        {"a link out of the disk", [&] { return q(R"({"20":["C:/out/"]})"); }, "[105477]"},
        {"a tree holding a link out",
         [&] {
             fs::create_directories(disk("junk/inner"));
             fs::create_directory_symlink(canary(), disk("junk/inner/escape"));
             const std::string reply = q(R"({"20":["C:/junk"]})");
             return reply + (fs::exists(disk("junk")) ? " junk stays" : "");
         },
         "[0]"},
        // Traversals.
        {"'..' out of the disk", [&] { return q(R"({"20":["C:/movies/../../canary"]})"); }, "[105477]"},
        {"a letter after other text", [&] { return q(R"({"20":["AC:/movies"]})"); }, "[105477]"},
        {"a canary by its absolute path", [&] { return q("{\"20\":[" + quoted(canary("victim.mkv")) + "]}"); },
         "[105477]"},
        {"a task in a folder out of the disk",
         [&] { return q(R"({"23":["C:/out/","x.mkv","http://127.0.0.1:1/x.mkv","",0,0,""]})"); }, "[105477]"},
        {"a task name with '..'",
         [&] { return q(R"({"23":["C:/movies/","../x.mkv","http://127.0.0.1:1/y.mkv","",0,0,""]})"); }, "[105477]"},
        {"a listing through a link out", [&] { return q(R"({"19":["C:/out/",""]})"); }, "[105477]"},
        // NULs cut nothing: they refuse.
        {"a JSON NUL in a name",
         [&] { return q(R"({"23":["C:/movies/","cut.mkv\u0000.exe","http://127.0.0.1:1/n.mkv","",0,0,""]})"); },
         "[105477]"},
        {"a %00 in a name",
         [&] { return q(R"({"23":["C:/movies/","cut.mkv%00.exe","http://127.0.0.1:1/n.mkv","",0,0,""]})"); },
         "[105477]"},
        {"a JSON NUL in a path", [&] { return q(R"({"20":["C:/movies\u0000/a.mkv"]})"); }, "[105477]"},
        {"a JSON NUL in a token", [&] { return q(R"({"19":["C:/movies/","t\u0000x"]})"); }, "[105477]"},
        // Folders swapped for links after their task was made.
        {"start",
         [&] {
             kept_start = url_task("s1", "victim.mkv");
             swap_for_link("s1");
             const size_t creates = engine_creates();
             const std::string reply = q("{\"2\":[" + std::to_string(kept_start) + "]}");
             return reply + (engine_creates() != creates ? " reached the engine" : "") + " state " +
                    std::to_string(state_of(kept_start)) + " code " + std::to_string(fail_code_of(kept_start));
         },
         "[ 0, 102438 ] state 4 code 102438"},
        {"delete with files",
         [&] {
             const u32 id = url_task("s2", "victim.mkv");
             swap_for_link("s2");
             const std::string reply = q("{\"4\":[[" + std::to_string(id) + ",1]]}");
             return reply + (engine_.count("kx_remove_tmp_file") != 0 ? " files removed through the link" : "") +
                    " state " + std::to_string(state_of(id));
         },
         "[ 0, 0 ] state -1"},
        {"delete with files of a torrent",
         [&] {
             const u32 id = bt_task("s3");
             swap_for_link("s3");
             const std::string reply = q("{\"4\":[[" + std::to_string(id) + ",1]]}");
             return reply + " state " + std::to_string(state_of(id));
         },
         "[ 0, 0 ] state -1"},
        {"the finish",
         [&] {
             kept_finish = url_task("s4", "f.mkv");
             const std::string reply = q("{\"2\":[" + std::to_string(kept_finish) + "]}");
             const u32 kx = driver_.call([id = kept_finish] { return dt_get_task_from_map(id)->kx_task_id; });
             swap_for_link("s4");
             TASK_INFO done;
             memset(&done, 0, sizeof done);
             done.state = TASK_STATE_SUCCESS;
             engine_.push_task_info(kx, done);
             driver_.run([] { dt_update_running_task(); });
             return reply + " state " + std::to_string(state_of(kept_finish)) + " code " +
                    std::to_string(fail_code_of(kept_finish));
         },
         "[ 0, 0 ] state 4 code 102438"},
        {"remote delete with files",
         [&] {
             const u32 id = bt_task("s5");
             swap_for_link("s5");
             const long long result = remote_delete(id);
             return std::to_string(result) + " state " + std::to_string(state_of(id));
         },
         "0 state -1"},
        {"a final name that is a dangling link",
         [&] {
             kept_link_name = url_task("s7", "g.mkv");
             fs::create_symlink(canary("nothing-here"), disk("s7/g.mkv"));
             engine_.push_result("kx_create_continue_task_by_url", 4222);
             const std::string reply = q("{\"2\":[" + std::to_string(kept_link_name) + "]}");
             return reply + " state " + std::to_string(state_of(kept_link_name));
         },
         "[ 0, 102416 ] state 4"},
        {"a new task's name held by a dangling link",
         [&] {
             fs::create_directories(disk("s8"));
             fs::create_symlink(canary("nothing-here"), disk("s8/h.mkv"));
             return q(R"({"23":["C:/s8/","h.mkv","http://127.0.0.1:1/h.mkv","",0,1,""]})");
         },
         "[102416]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(row.act(), row.expected);
        expect_all_in_place(row.why);
    }
    EXPECT_FALSE(fs::exists(disk("alias"))) << "the link went";
    EXPECT_FALSE(fs::exists(disk("junk")));
    EXPECT_TRUE(fs::is_symlink(disk("out")));
    EXPECT_TRUE(fs::is_regular_file(disk("seeds/v.torrent"))) << "its folder refused, nothing of the torrent went";

    // The store survived every row: after a restart the tasks that stayed are listed again.
    const std::set<std::string> expected = {"C:/s1/victim.mkv", "C:/s4/f.mkv", "C:/s7/g.mkv"};
    EXPECT_NE(kept_start * kept_finish * kept_link_name, 0u);
    EXPECT_EQ(listed_tasks(), expected);
    kxm_uninit();
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    ASSERT_TRUE(driver_.attached());
    load_disk();
    EXPECT_EQ(listed_tasks(), expected);
    port_ = driver_.call([] { return mx_connection_local_port(lc_listening_connection()); });
    expect_all_in_place("after the restart");
}

}  // namespace
}  // namespace control_test
