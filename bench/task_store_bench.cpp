// Task store against plain prepared statements on the same database file of 1000 rows: opening
// a store (integrity check, schema, 36 statements, highest id) against an open with one statement,
// loading every row against a select loop, and saving one changed row (a transaction around the
// update) against the same update in autocommit. Ratios are store / plain.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/core/task_info.h"
#include "manager/core/task_store.h"

namespace {

// The fill loop and both load benchmarks' item counts use this number, so items per second are
// right only while the volume holds that many rows.
constexpr int kRows = 1000;

// A volume folder in the working directory whose store holds kRows URL tasks; made once.
class Volume {
public:
    // The first caller builds the volume and later benchmarks share it, so a row saved by one
    // benchmark stays changed for those after it. The destructor runs at process exit.
    static Volume& get() {
        static Volume volume;
        return volume;
    }
    const std::string& link() const { return link_; }
    std::string db() const { return link_ + "/QuillonDB/quillon.db"; }

private:
    // The store is opened once so that it makes the database file and its table, then shut down
    // before a plain connection fills the same file.
    Volume() {
        char name[] = "task_store_bench-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable array and not a
        // literal. The path stays relative: the working directory must not change until the
        // destructor has run.
        link_ = mkdtemp(name);
        dt_init_task_store();
        dt_add_task_store_by_path(link_.c_str());
        dt_uninit_task_store();
        // The rows go in with one transaction of plain SQL: only their reading and writing is timed.
        sqlite3* db = nullptr;
        sqlite3_open(this->db().c_str(), &db);
        // Without the explicit transaction each of the 1000 inserts would be committed on its own.
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(db,
                           "insert into task_info(task_id,type,state,eigenvalue,group_name,file_size,"
                           "download_data_size,need_dl_num,file_name_len,file_path_len,fail_code) "
                           "values(?,0,3,randomblob(20),zeroblob(48),?,?,26,10,12,0)",
                           -1, &row, nullptr);
        for (int i = 1; i <= kRows; ++i) {
            sqlite3_bind_int(row, 1, i);
            // The sizes grow with the row: row 1000 gets a file size of 1,000,000,000 and
            // 1,000,000 bytes downloaded. The ll suffix makes the product 64 bits wide.
            sqlite3_bind_int64(row, 2, 1000000ll * i);
            sqlite3_bind_int64(row, 3, 1000ll * i);
            sqlite3_step(row);
            // A statement that was stepped takes no new bindings until it is reset.
            sqlite3_reset(row);
        }
        // sqlite3_close refuses a connection that still has a live statement, so the statement
        // goes first.
        sqlite3_finalize(row);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~Volume() {
        std::string command = "rm -rf '" + link_ + "'";
        if (system(command.c_str()) != 0) return;
    }

    std::string link_;
};

// ---- open ----

void BM_StoreOpen(benchmark::State& state) {
    // The volume must come before dt_init_task_store: its constructor ends with
    // dt_uninit_task_store, which would otherwise undo the start made here.
    Volume& v = Volume::get();
    dt_init_task_store();
    for (auto _ : state) {
        dt_add_task_store_by_path(v.link().c_str());
        dt_rm_task_store_by_path(v.link().c_str());
    }
}

void BM_PlainOpen(benchmark::State& state) {
    Volume& v = Volume::get();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // SQLite opens a file lazily; preparing the select is what makes it read the schema, so
        // the baseline needs that statement to touch the file at all.
        sqlite3_open_v2(v.db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select * from task_info", -1, &st, nullptr);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

// ---- load of every row ----

void BM_StoreLoad(benchmark::State& state) {
    Volume& v = Volume::get();
    dt_init_task_store();
    dt_add_task_store_by_path(v.link().c_str());
    for (auto _ : state) {
        int rows = 0;
        // Null marks the end of one pass over the rows; the next iteration counts on the walk
        // starting again from the first row.
        for (DT_TASK* t = dt_get_task_from_file(); t != nullptr; t = dt_get_task_from_file()) ++rows;
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    dt_uninit_task_store();
}

void BM_PlainLoad(benchmark::State& state) {
    Volume& v = Volume::get();
    sqlite3* db = nullptr;
    sqlite3_open_v2(v.db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from task_info", -1, &st, nullptr);
    DT_TASK_INFO info{};
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The column numbers follow the table's own order because of "select *": a column
            // added or moved in the schema shifts them without an error.
            info.task_id = static_cast<u32>(sqlite3_column_int64(st, 0));
            info.type = sqlite3_column_int(st, 3) & 0xF;
            info.state = sqlite3_column_int(st, 4) & 0xF;
            info.file_size = static_cast<u64>(sqlite3_column_int64(st, 13));
            info.download_data_size = static_cast<u64>(sqlite3_column_int64(st, 14));
            const void* key = sqlite3_column_blob(st, 15);
            // The blob pointer is valid only until the next step, so the key is copied out; it is
            // null for a NULL or empty column.
            if (key != nullptr) memcpy(info.eigenvalue, key, DT_EIGENVALUE_SIZE);
            // Columns 16 to 34 are read and dropped, and DoNotOptimize keeps the reads in the
            // timing.
            for (int col = 16; col < 35; ++col) benchmark::DoNotOptimize(sqlite3_column_int64(st, col));
            ++rows;
        }
        // The reset rewinds the select for the next iteration and ends its read of the database.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(rows);
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// ---- save of one changed row ----

void BM_StoreSaveOne(benchmark::State& state) {
    Volume& v = Volume::get();
    dt_init_task_store();
    dt_add_task_store_by_path(v.link().c_str());
    DT_TASK* first = dt_get_task_from_file();
    // The row is copied before the walk goes on, so the benchmark works on its own data whatever
    // the store does with the task it returned.
    DT_TASK_INFO info = *first->info;
    while (dt_get_task_from_file() != nullptr) {
    }
    DT_TASK task{};
    task.info = &info;
    for (auto _ : state) {
        // The code is one higher than the one held, so there is a changed value to save.
        dt_set_task_failed_code(&task, info.fail_code + 1);
        if (dt_save_task_to_file(&task) != 0) state.SkipWithError("save failed");
    }
    dt_uninit_task_store();
}

void BM_PlainSaveOne(benchmark::State& state) {
    Volume& v = Volume::get();
    sqlite3* db = nullptr;
    sqlite3_open_v2(v.db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_stmt* st = nullptr;
    // The store's own update of a row, its 25 values bound the same way.
    sqlite3_prepare_v2(db,
                       "update task_info set state=?,is_deleted=?,have_name=?,check_data=?,have_tcid=?,"
                       "have_user_data=?,correct_filename=?,file_size=?,download_data_size=?,eigenvalue=?,"
                       "need_dl_num=?,seed_path_len=?,file_name_len=?,file_path_len=?,user_data_len=?,"
                       "total_file_num=?,file_name_eigenvalue=?,green_channel_dld=?,channel_open_state=?,"
                       "created_file_size=?,nimbo_server_taskid=?,start_time=?,finish_time=?,fail_code=? "
                       "where task_id=?",
                       -1, &st, nullptr);
    u8 key[DT_EIGENVALUE_SIZE] = {};
    u32 fail_code = 0;
    for (auto _ : state) {
        // Parameters 1 to 24 follow the set list: fail_code is the 24th and goes up by one per
        // iteration, the others get 0. Number 10, the key, is bound again as a blob just below.
        for (int i = 1; i <= 24; ++i) sqlite3_bind_int64(st, i, i == 24 ? ++fail_code : 0);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so key must outlive the
        // statement's use.
        sqlite3_bind_blob(st, 10, key, DT_EIGENVALUE_SIZE, SQLITE_STATIC);
        sqlite3_bind_int64(st, 25, 1);
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("update failed");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace

// Wall-clock time is taken so that waiting for the disk counts. By default the benchmarks run in
// this order, so the loads read the rows before the two save benchmarks change them.
BENCHMARK(BM_StoreOpen)->UseRealTime();
BENCHMARK(BM_PlainOpen)->UseRealTime();
BENCHMARK(BM_StoreLoad)->UseRealTime();
BENCHMARK(BM_PlainLoad)->UseRealTime();
BENCHMARK(BM_StoreSaveOne)->UseRealTime();
BENCHMARK(BM_PlainSaveOne)->UseRealTime();
