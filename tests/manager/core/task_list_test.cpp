// The task list on a kxm started the normal way with a folder as its disk: the order list's limit
// and what it drops, loading after a restart (the order list repaired, rows that cannot be loaded
// kept in the store), the full-info cache next to running tasks, and the queries of the command
// sets. Rows are made and read with the sqlite3 tool.
// test-labels: unit concurrency

#include "manager/core/task_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/manager/core/task_list_env.h"

namespace task_test {
namespace {

class ListTest : public TaskListTest {
protected:
    std::vector<u32> create_urls(int count, const std::string& stem = "t") {
        std::vector<u32> ids;
        for (int i = 0; i < count; ++i) {
            const Created c = create_url("http://127.0.0.1/" + stem + std::to_string(i) + ".iso");
            EXPECT_EQ(c.result, SUCCESS) << i;
            ids.push_back(c.id);
        }
        return ids;
    }
    // On the manager thread while it runs.
    void set_limit(u32 limit) {
        if (!driver_.attached()) {
            dt_set_order_list_limit_for_test(limit);
            return;
        }
        on_manager([limit] {
            dt_set_order_list_limit_for_test(limit);
            return 0;
        });
    }
};

// A full order list drops its first FAILED task, else its first PAUSED, else its first WAITING;
// RUNNING tasks are never dropped.
TEST_F(ListTest, FullOrderListDropsFailedThenPausedThenWaiting) {
    start();
    set_limit(4);
    const std::vector<u32> t = create_urls(4);
    set_state(t[0], DT_TASK_STATE_WAITING);
    set_state(t[1], DT_TASK_STATE_PAUSED);
    set_state(t[2], DT_TASK_STATE_FAILED);
    set_state(t[3], DT_TASK_STATE_PAUSED);
    struct Step {
        u32 dropped;
        const char* why;
    } steps[] = {
        {t[2], "the FAILED one first, wherever it stands"},
        {t[1], "then the first PAUSED from the head"},
        {t[3], "then the next PAUSED"},
        {t[0], "then the first WAITING"},
    };
    std::vector<u32> added;
    for (const Step& step : steps) {
        const Created c = create_url("http://127.0.0.1/new" + std::to_string(added.size()) + ".iso");
        ASSERT_EQ(c.result, SUCCESS) << step.why;
        set_state(c.id, DT_TASK_STATE_RUNNING);  // so that the new ones stay
        added.push_back(c.id);
        const TaskView dropped = view(step.dropped);
        EXPECT_EQ(dropped.state, DT_TASK_STATE_DELETED) << step.why;
        EXPECT_FALSE(dropped.in_order_list) << step.why;
        EXPECT_EQ(order_list().size(), 4u);
    }
    EXPECT_EQ(order_list(), added);
    EXPECT_EQ(view(t[1]).info.state, DT_TASK_STATE_PAUSED) << "a dropped task keeps its state to recover to";
    EXPECT_EQ(create_url("http://127.0.0.1/one-more.iso").result, DT_ERR_ORDER_LIST_FULL);
    EXPECT_EQ(on_manager([] { return dt_remove_oldest_task_from_order_list(); }), DT_ERR_ORDER_LIST_FULL);
}

TEST_F(ListTest, RestartRepairsTheOrderListInIdOrder) {
    start();
    const std::vector<u32> t = create_urls(4);
    set_state(t[3], DT_TASK_STATE_SUCCESS);
    EXPECT_EQ(on_manager([&] { return dt_pri_level_up_impl(t[2], 5); }), SUCCESS);
    EXPECT_EQ(order_list(), (std::vector<u32>{t[2], t[0], t[1], t[3]}));
    restart();
    EXPECT_EQ(order_list(), (std::vector<u32>{t[2], t[0], t[1]})) << "saved at the stop; SUCCESS tasks stay out";
    // The SUCCESS task was still in the list when it was saved (the scheduler takes it out).
    EXPECT_EQ(rows("select hex(task_ids) from dling_order_list;"), "03000000010000000200000004000000\n");

    // The stored list names only task 2: the others join after it in ascending id order.
    kxm_uninit();
    sql("update dling_order_list set task_ids = X'02000000';");
    start();
    EXPECT_EQ(order_list(), (std::vector<u32>{t[1], t[0], t[2]}));
    EXPECT_EQ(view(t[3]).state, DT_TASK_STATE_SUCCESS);

    // A stored list longer than the list may hold is ignored, and the tasks still load; the list
    // is rebuilt by id, dropping as a full list does.
    kxm_uninit();
    sql("update dling_order_list set task_ids = X'020000000300000001000000';");
    set_limit(2);
    start();
    EXPECT_EQ(order_list(), (std::vector<u32>{t[1], t[2]}));
    EXPECT_EQ(view(t[0]).state, DT_TASK_STATE_DELETED) << "the first WAITING made room for the third";
    EXPECT_EQ(on_manager([] { return dt_is_task_loaded(); }), 1);
}

// Rows the task list cannot take stay in the store untouched.
TEST_F(ListTest, RowsThatCannotBeLoadedStayInTheStore) {
    start();
    create_urls(3);
    kxm_uninit();
    // A second row with the first one's key, and a row whose folder leaves the disk.
    sql("insert into task_info select 7, is_vod, is_remote, type, state, is_deleted, have_name, check_data, "
        "have_tcid, have_ref_url, have_user_data, full_info, correct_filename, file_size, download_data_size, "
        "eigenvalue, need_dl_num, seed_path_len, file_name_len, file_path_len, user_data_len, total_file_num, "
        "file_name_eigenvalue, groupid, group_name, group_type, productid, subid, green_channel_dld, "
        "channel_open_state, created_file_size, nimbo_server_taskid, start_time, finish_time, fail_code "
        "from task_info where task_id = 1;"
        "insert into task_info_ext select 7, url, ref_url, 'copy.iso', file_path, tcid, user_data, seed_path, gcid "
        "from task_info_ext where task_id = 1;"
        "update task_info_ext set file_path = '/../../etc/' where task_id = 2;");
    start();
    EXPECT_EQ(all_ids(), (std::vector<u32>{1, 3})) << "the copy and the escaping row are not loaded";
    EXPECT_EQ(view(1).name, "t0.iso") << "the first row with the key is the task";
    EXPECT_EQ(order_list(), (std::vector<u32>{1, 3}));
    kxm_uninit();
    EXPECT_EQ(rows("select task_id from task_info order by task_id;"), "1\n2\n3\n7\n");
    EXPECT_EQ(rows("select file_path from task_info_ext where task_id = 2;"), "/../../etc/\n");
}

// Running tasks keep their full records; the cache is never smaller than the running limit + 1,
// so running tasks alone cannot make a creation fail.
TEST_F(ListTest, FullRecordsOfRunningTasks) {
    struct Case {
        std::vector<std::string> settings;
        int ninth;
        const char* why;
    } cases[] = {
        {{"system.max_running_tasks=8"}, SUCCESS, "limit 8: nine places"},
        {{"system.max_running_tasks=3"}, DT_ERR_CACHE_FULL, "limit 3: eight places, all running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        start(c.settings);
        const std::vector<u32> t = create_urls(8, "run" + std::to_string(c.ninth));
        for (u32 id : t) set_state(id, DT_TASK_STATE_RUNNING);
        EXPECT_EQ(create_url("http://127.0.0.1/ninth" + std::to_string(c.ninth) + ".iso").result, c.ninth);
        for (u32 id : t) EXPECT_TRUE(view(id).full) << id;
        kxm_uninit();
        std::filesystem::remove_all(disk_);
        std::filesystem::create_directories(disk_);
    }
}

TEST_F(ListTest, OldestRecordMakesRoomAndReadsFromTheStore) {
    start();
    const std::vector<u32> t = create_urls(8);
    set_state(t[0], DT_TASK_STATE_RUNNING);
    set_state(t[1], DT_TASK_STATE_FAILED);  // changed since its row was written
    ASSERT_EQ(create_url("http://127.0.0.1/ninth.iso").result, SUCCESS);
    EXPECT_TRUE(view(t[0]).full) << "a running task keeps its record";
    const TaskView plain = view(t[1]);
    EXPECT_FALSE(plain.full);
    EXPECT_EQ(plain.name, "t1.iso") << "from the store through the name cache";
    EXPECT_EQ(plain.dir, download_dir());
    EXPECT_EQ(rows("select state from task_info where task_id = 2;"), "4\n") << "its change was written first";
    EXPECT_EQ(create_url("http://127.0.0.1/t1.iso").result, DT_ERR_TASK_EXISTS) << "its key moved with it";
    EXPECT_EQ(on_manager([] { return dt_get_cache_count(); }), 8u);

    // A rename drops the cached name, so the new one is read.
    const u32 id = t[1];
    EXPECT_EQ(on_manager([id] { return dt_set_task_name(dt_get_task_from_map(id), "renamed.iso", 11); }), SUCCESS);
    EXPECT_EQ(view(t[1]).name, "renamed.iso");
}

TEST_F(ListTest, QueriesOfTheCommandSets) {
    start();
    const std::vector<u32> t = create_urls(5);
    const struct {
        u32 id;
        u32 state;
        u64 size;
        u64 done;
    } tasks[] = {
        {t[0], DT_TASK_STATE_SUCCESS, 100, 100},
        {t[1], DT_TASK_STATE_RUNNING, 1000, 10},
        {t[2], DT_TASK_STATE_WAITING, 500, 0},
        {t[3], DT_TASK_STATE_PAUSED, 7000, 0},
        {t[4], DT_TASK_STATE_DELETED, 9000, 0},
    };
    driver_.run([&] {
        for (const auto& x : tasks) {
            DT_TASK* task = dt_get_task_from_map(x.id);
            dt_set_task_state(task, x.state);
            dt_set_task_file_size(task, x.size);
            dt_set_task_downloaded_size(task, x.done, 0);
        }
    });
    driver_.run([&] {
        u32 ids[2];
        u32 count = 2;
        EXPECT_EQ(dt_get_all_task_ids_impl(ids, &count), DT_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 5u);

        u64 size = 0, done = 0;
        EXPECT_EQ(dt_get_total_filesize_dlsize(&size, &done), SUCCESS);
        EXPECT_EQ(size, 1500u) << "WAITING and RUNNING tasks only";
        EXPECT_EQ(done, 10u);

        u32 found[5];
        count = 5;
        const u32 mask = (1u << DT_TASK_STATE_PAUSED) | (1u << DT_TASK_STATE_DELETED);
        EXPECT_EQ(dt_get_task_id_by_state_impl(mask, found, &count, 0), SUCCESS);
        EXPECT_EQ(std::vector<u32>(found, found + count), (std::vector<u32>{t[3], t[4]}));
        count = 1;
        EXPECT_EQ(dt_get_task_id_by_state_impl(mask, found, &count, 0), DT_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 2u);
        count = 5;
        EXPECT_EQ(dt_get_task_id_by_state_impl(1u << DT_TASK_STATE_RUNNING, found, &count, 0), SUCCESS);
        EXPECT_EQ(count, 0u) << "no task holds a running slot";

        DT_TASK_GROUP_ENTRY entries[5];
        count = 5;
        EXPECT_EQ(dt_get_all_task_ids_and_group_id_impl(entries, &count, 0), SUCCESS);
        EXPECT_EQ(count, 3u) << "not SUCCESS and not deleted";
        count = 5;
        EXPECT_EQ(dt_get_all_task_ids_and_group_id_impl(entries, &count, 1), SUCCESS);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(entries[0].task_id, t[0]);

        DT_EIGENVALUE_QUERY query{DT_TASK_TYPE_URL, "http://127.0.0.1/t2.iso", 23};
        DT_TASK* task = nullptr;
        EXPECT_EQ(dt_get_task_id_by_eigenvalue_impl(&query, &task), SUCCESS);
        EXPECT_EQ(task != nullptr ? task->info->task_id : 0u, t[2]);
        query.text = "http://127.0.0.1/none.iso";
        query.len = 25;
        EXPECT_EQ(dt_get_task_id_by_eigenvalue_impl(&query, &task), DT_ERR_NOT_IN_ORDER_LIST);
        query.type = DT_TASK_TYPE_FILE;
        EXPECT_EQ(dt_get_task_id_by_eigenvalue_impl(&query, &task), DT_ERR_WRONG_TYPE);
    });

    set_state(t[0], DT_TASK_STATE_SUCCESS);
    driver_.run([&] {
        // Only SUCCESS tasks: nothing to sum.
        for (u32 id : {t[1], t[2]}) dt_set_task_state(dt_get_task_from_map(id), DT_TASK_STATE_SUCCESS);
        u64 size = 0, done = 0;
        EXPECT_EQ(dt_get_total_filesize_dlsize(&size, &done), DT_ERR_NO_TOTAL_SIZE);
    });
}

TEST_F(ListTest, PriorityMoves) {
    start();
    const std::vector<u32> t = create_urls(4);
    struct Case {
        bool up;
        u32 id;
        u32 steps;
        int result;
        std::vector<u32> order;
    } cases[] = {
        {true, t[3], 2, SUCCESS, {t[0], t[3], t[1], t[2]}},
        {true, t[3], 9, SUCCESS, {t[3], t[0], t[1], t[2]}},
        {false, t[3], 1, SUCCESS, {t[0], t[3], t[1], t[2]}},
        {false, t[0], 9, SUCCESS, {t[3], t[1], t[2], t[0]}},
        {false, t[0], 0, SUCCESS, {t[3], t[1], t[2], t[0]}},
        {true, 99, 1, DT_ERR_UNKNOWN_TASK, {t[3], t[1], t[2], t[0]}},
    };
    for (const Case& c : cases) {
        const int result = on_manager([&] { return c.up ? dt_pri_level_up_impl(c.id, c.steps) : dt_pri_level_down_impl(c.id, c.steps); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(order_list(), c.order);
    }
    driver_.run([&] {
        u32 ids[3];
        u32 count = 3;
        EXPECT_EQ(dt_get_pri_id_list_impl(ids, &count), DT_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 4u);
        // The walks the scheduler makes.
        std::vector<u32> forward, backward;
        for (DT_TASK* x = dt_order_list_first(); x != nullptr; x = dt_order_list_next(x)) forward.push_back(x->info->task_id);
        for (DT_TASK* x = dt_order_list_last(); x != nullptr; x = dt_order_list_prev(x)) backward.push_back(x->info->task_id);
        EXPECT_EQ(forward, (std::vector<u32>{t[3], t[1], t[2], t[0]}));
        EXPECT_EQ(backward, (std::vector<u32>{t[0], t[2], t[1], t[3]}));
    });
}

}  // namespace
}  // namespace task_test
