// test-labels: integration
// Kill loop: a child process adds task rows and saves changed rows in batches, and is SIGKILLed at
// random moments. After every kill the sqlite3 tool must find the file intact, every row whose
// write the child saw succeed, and every batch it saw succeed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "tests/manager/core/store_env.h"

using namespace store_test;

namespace {

// What the child reports after each write returned 0.
enum : u32 {
    ACK_ROW = 1,    // a new row with file_size = value
    ACK_BATCH = 2,  // every row loaded at the child's start has download_data_size = value
};

struct Ack {
    u32 kind;
    u32 value;
};

// The child: opens the store, loads what is there, then alternates a new row and a batch save of
// the loaded rows until it is killed. Exit codes tell where it stopped on its own.
[[noreturn]] void writer(const std::string& volume, u32 first_value, int ack_fd) {
    dt_init_task_store();
    if (dt_add_task_store_by_path(volume.c_str()) != SUCCESS) _exit(10);
    std::vector<DT_TASK_INFO> loaded_info;
    for (DT_TASK* t = dt_get_task_from_file(); t != nullptr; t = dt_get_task_from_file()) loaded_info.push_back(*t->info);
    std::vector<DT_TASK> loaded(loaded_info.size());
    std::vector<DT_TASK*> batch;
    for (size_t i = 0; i < loaded.size(); ++i) {
        loaded[i].info = &loaded_info[i];
        batch.push_back(&loaded[i]);
    }
    const std::string dir = volume + "/QDDOWNLOAD/";
    for (u32 value = first_value;; ++value) {
        UrlTask task(dir, "f" + std::to_string(value), "http://127.0.0.1/f" + std::to_string(value), dt_get_task_id());
        task.info.file_size = value;
        if (dt_add_task_to_file(&task.task) != SUCCESS) _exit(11);
        Ack row{ACK_ROW, value};
        if (write(ack_fd, &row, sizeof row) != sizeof row) _exit(12);
        for (DT_TASK* t : batch) dt_set_task_downloaded_size(t, value, 1);
        if (dt_save_tasks_to_file(batch.data(), static_cast<u32>(batch.size())) != SUCCESS) _exit(13);
        Ack saved{ACK_BATCH, value};
        if (write(ack_fd, &saved, sizeof saved) != sizeof saved) _exit(14);
    }
}

std::set<u32> numbers(const std::string& lines) {
    std::set<u32> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.insert(static_cast<u32>(std::stoul(line)));
    }
    return out;
}

class KillLoop : public StoreTest {};

TEST_F(KillLoop, EveryCommittedRowSurvivesAndTheFileStaysWhole) {
    // The schema exists before the first kill, so that every round has rows to load and save.
    ASSERT_EQ(dt_add_task_store_by_path(volume.c_str()), SUCCESS);
    dt_uninit_task_store();

    std::mt19937 random(39);
    std::set<u32> acked_rows;
    u32 rounds_with_batches = 0;
    const u32 kRounds = 12;
    for (u32 round = 0; round < kRounds; ++round) {
        std::set<u32> present_before = numbers(sqlite3_cli(db(), "select task_id from task_info;"));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            writer(volume, (round + 1) * 100000, fds[1]);
        }
        close(fds[1]);
        usleep(static_cast<useconds_t>(20000 + random() % 150000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

        u32 last_batch = 0;
        Ack ack;
        while (read(fds[0], &ack, sizeof ack) == sizeof ack) {
            if (ack.kind == ACK_ROW) acked_rows.insert(ack.value);
            if (ack.kind == ACK_BATCH) last_batch = ack.value;
        }
        close(fds[0]);

        ASSERT_EQ(sqlite3_cli(db(), "pragma integrity_check; pragma foreign_key_check;"), "ok\n") << "round " << round;
        std::set<u32> sizes = numbers(sqlite3_cli(db(), "select file_size from task_info;"));
        for (u32 value : acked_rows) ASSERT_EQ(sizes.count(value), 1u) << "row " << value << " lost in round " << round;
        EXPECT_EQ(sqlite3_cli(db(), "select count(*) - count(distinct file_size) from task_info;"), "0\n")
            << "a row written twice";
        if (last_batch != 0 && !present_before.empty()) {
            ++rounds_with_batches;
            std::string ids;
            for (u32 id : present_before) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            EXPECT_EQ(sqlite3_cli(db(), "select count(*) from task_info where task_id in (" + ids +
                                            ") and download_data_size < " + std::to_string(last_batch) + ";"),
                      "0\n")
                << "a saved batch lost in round " << round;
        }
    }
    EXPECT_GT(acked_rows.size(), kRounds) << "the kills came before most writes";
    EXPECT_GT(rounds_with_batches, 0u);
    RecordProperty("acked_rows", static_cast<int>(acked_rows.size()));
}

}  // namespace
