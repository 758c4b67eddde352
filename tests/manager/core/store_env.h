// Helpers of the task-store tests: a volume folder with its store, the sqlite3 command-line tool
// (Debian's sqlite3) for fixtures and inspection, a second sqlite3 process that holds locks, task
// records with their strings, and a hook table that counts what the store tells the task list.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "manager/core/task_info.h"
#include "manager/core/task_key.h"
#include "manager/core/task_store.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace store_test {

// Runs SQL through the sqlite3 tool on a database file and returns what it printed (fields
// separated by '|', one row a line).
inline std::string sqlite3_cli(const std::string& db, const std::string& sql, int* status = nullptr) {
    kxm_test::TempDir dir;
    const std::string script = dir.file("script.sql");
    kxm_test::write_file(script, sql + "\n");
    return kxm_test::run_command("sqlite3 -batch '" + db + "' < '" + script + "' 2>&1", status);
}

// A sqlite3 process on a database, fed statements while it lives; ends when the object goes.
class Sqlite3Session {
public:
    explicit Sqlite3Session(const std::string& db) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Sqlite3Session() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sqlite3Session(const Sqlite3Session&) = delete;
    Sqlite3Session& operator=(const Sqlite3Session&) = delete;

    // Sends the statements and waits (at most 10 s) until the tool has run them; returns what it
    // printed before that.
    std::string run(const std::string& sql) {
        const std::string marker = "--done-" + std::to_string(++count_) + "--";
        std::string text = sql + "\n.print " + marker + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
        std::string got;
        char chunk[512];
        for (int waited = 0; got.find(marker) == std::string::npos && waited < 10000;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(from_, &set);
            timeval tv{0, 100000};
            if (select(from_ + 1, &set, nullptr, nullptr, &tv) <= 0) {
                waited += 100;
                continue;
            }
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        size_t at = got.find(marker);
        return at == std::string::npos ? "no answer: " + got : got.substr(0, at);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int count_ = 0;
};

// What the store told the task list, the auto-start answer it gets, and the task map and running
// slots the record calls look tasks up in.
struct HookLog {
    static int changed;
    static int waiting;
    static int reloads;
    static int auto_start;
    static std::vector<u32> progress;
    static std::map<u32, DT_TASK*> tasks;
    static std::map<u32, DT_RUNNING_STATUS> running;
    static void reset(int auto_start_answer) {
        changed = waiting = reloads = 0;
        auto_start = auto_start_answer;
        progress.clear();
        tasks.clear();
        running.clear();
    }
    static void install() {
        DT_TASK_HOOKS hooks{};
        hooks.have_task_changed = [] { ++changed; };
        hooks.have_task_waiting = [] { ++waiting; };
        hooks.report_task_progress = [](u32 id) { progress.push_back(id); };
        hooks.is_task_auto_start = [] { return auto_start; };
        hooks.reload_tasks = [] {
            ++reloads;
            return 0;
        };
        hooks.find_task = [](u32 id) -> DT_TASK* {
            auto it = tasks.find(id);
            return it != tasks.end() ? it->second : nullptr;
        };
        hooks.find_running_status = [](u32 id) -> const DT_RUNNING_STATUS* {
            auto it = running.find(id);
            return it != running.end() ? &it->second : nullptr;
        };
        dt_set_task_hooks(&hooks);
    }
};
inline int HookLog::changed = 0;
inline int HookLog::waiting = 0;
inline int HookLog::reloads = 0;
inline int HookLog::auto_start = 1;
inline std::vector<u32> HookLog::progress;
inline std::map<u32, DT_TASK*> HookLog::tasks;
inline std::map<u32, DT_RUNNING_STATUS> HookLog::running;

// A URL task with full info whose strings live in the object.
struct UrlTask {
    std::string dir, name, url, ref, user_data;
    DT_P2SP_TASK_INFO info{};
    DT_TASK task{};

    UrlTask(const std::string& directory, const std::string& file_name, const std::string& link, u32 task_id)
        : dir(directory), name(file_name), url(link) {
        info.task_id = task_id;
        info.type = DT_TASK_TYPE_URL;
        info.state = DT_TASK_STATE_WAITING;
        info.full_info = 1;
        info.have_name = 1;
        info.check_data = 1;
        task.info = &info;
        point();
    }
    UrlTask(const UrlTask&) = delete;
    UrlTask& operator=(const UrlTask&) = delete;
    // Points the record at the strings again after they changed.
    void point() {
        info.file_path = dir.data();
        info.file_path_len = static_cast<u32>(dir.size());
        info.file_name = name.data();
        info.file_name_len = static_cast<u32>(name.size());
        info.url = url.data();
        info.need_dl_num = static_cast<u16>(url.size());
        info.ref_url = ref.data();
        info.seed_path_len = static_cast<u16>(ref.size());
        info.user_data = reinterpret_cast<u8*>(user_data.data());
        info.user_data_len = static_cast<u32>(user_data.size());
        info.have_ref_url = ref.empty() ? 0 : 1;
        info.have_user_data = user_data.empty() ? 0 : 1;
    }
};

// A BitTorrent task with full info and its selected sub-files.
struct BtTask {
    std::string dir, name, seed;
    std::vector<u16> indexes;
    std::vector<DT_BT_SUB_FILE> files;
    DT_BT_TASK_INFO info{};
    DT_TASK task{};

    BtTask(const std::string& directory, const std::string& title, const std::string& seed_path,
           std::vector<DT_BT_SUB_FILE> sub_files, u32 task_id)
        : dir(directory), name(title), seed(seed_path), files(std::move(sub_files)) {
        for (const auto& f : files) indexes.push_back(f.file_index);
        info.task_id = task_id;
        info.type = DT_TASK_TYPE_BT;
        info.state = DT_TASK_STATE_WAITING;
        info.full_info = 1;
        info.have_name = 1;
        info.file_path = dir.data();
        info.file_path_len = static_cast<u32>(dir.size());
        info.file_name = name.data();
        info.file_name_len = static_cast<u32>(name.size());
        info.seed_path = seed.data();
        info.seed_path_len = static_cast<u16>(seed.size());
        info.need_dl_num = static_cast<u16>(files.size());
        info.need_dl_file_index = indexes.data();
        info.bt_sub_files = files.data();
        task.info = &info;
    }
    BtTask(const BtTask&) = delete;
    BtTask& operator=(const BtTask&) = delete;
};

// Every row the store hands out in one pass, as copies.
struct LoadedTask {
    DT_TASK_INFO info;
    u32 change_flags;
};
inline std::vector<LoadedTask> load_all() {
    std::vector<LoadedTask> rows;
    for (DT_TASK* t = dt_get_task_from_file(); t != nullptr; t = dt_get_task_from_file()) {
        rows.push_back({*t->info, t->change_flags});
    }
    return rows;
}

// A volume link folder with the store opened on it, plus the platform the maps need.
class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }

    void SetUp() override {
        HookLog::reset(1);
        HookLog::install();
        dt_init_task_store();
        volume = temp.file("C:");
        ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    }
    void TearDown() override {
        dt_uninit_task_store();
        dt_set_task_hooks(nullptr);
    }

    std::string db() const { return volume + "/QuillonDB/quillon.db"; }
    std::string download_dir() const { return volume + "/QDDOWNLOAD/"; }

    kxm_test::TempDir temp;
    std::string volume;
};

}  // namespace store_test
