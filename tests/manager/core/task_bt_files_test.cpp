// BitTorrent sub-file tracking on a kxm started the normal way beside the scripted engine: the
// three followed sub-files of a running torrent task, the changed-index set the progress reports
// read, the sub-file rows (read with the sqlite3 tool), the getters and a changed selection.
// Torrents are made by mktorrent.
// test-labels: unit concurrency

#include "manager/core/task_bt_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/manager/core/task_ops_env.h"

namespace task_test {
namespace {

using Entries = std::vector<std::pair<u32, u32>>;  // file index, status

BT_SUB_FILE_INFO snap(u32 index, u32 state, u64 size, u64 downloaded, u32 error = 0) {
    BT_SUB_FILE_INFO info{};
    info.file_index = index;
    info.state = state;
    info.file_size = size;
    info.downloaded_size = downloaded;
    info.error_code = error;
    return info;
}

class SubFileTest : public BtOpsTest {
protected:
    // A running task over five 1000-byte files f0..f4 (indexes 0..4), all selected.
    u32 running_five(const std::string& name) {
        make(name, {{"f0", 1000}, {"f1", 1000}, {"f2", 1000}, {"f3", 1000}, {"f4", 1000}});
        const u32 id = bt_task(name);
        EXPECT_EQ(start_task(id), SUCCESS);
        return id;
    }
    void set_files(u32 id, const std::vector<BT_SUB_FILE_INFO>& files) {
        const u32 engine_id = kx_id(id);
        for (const BT_SUB_FILE_INFO& f : files) engine_.set_bt_file_info(engine_id, static_cast<i32>(f.file_index), f);
    }
    int tick(u32 id) {
        return on_manager([id] { return dt_update_bt_sub_file_info(dt_get_task_from_map(id)); });
    }
    Entries entries(u32 id) {
        return on_manager([id] {
            Entries out;
            const DT_BT_RUNNING_FILES* cache = dt_get_task_from_map(id)->bt_running_files;
            if (cache != nullptr) {
                for (const DT_BT_SUB_FILE& e : cache->files) out.emplace_back(e.file_index, e.status);
            }
            return out;
        });
    }
    std::vector<u32> changed(u32 id) {
        return on_manager([id] {
            std::vector<u32> out;
            SET* set = nullptr;
            if (dt_get_sub_index_set(id, &set) != SUCCESS) return out;
            for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
                out.push_back(dt_sub_index_of(n->element));
            }
            return out;
        });
    }
    // The database header's change counter: one more for every committed write transaction.
    u32 commits() const {
        const std::vector<u8> head = kxm_test::read_file_bytes(db());
        if (head.size() < 28) return 0;
        return static_cast<u32>(head[24]) << 24 | static_cast<u32>(head[25]) << 16 | static_cast<u32>(head[26]) << 8 |
               head[27];
    }
    std::string sub_rows(u32 id) {
        return rows("select file_index, status, download_data_size, fail_code from bt_sub_info where task_id = " +
                    std::to_string(id) + " order by file_index;");
    }
};

constexpr u32 kEmpty = DT_BT_SUB_FILE_EMPTY;
constexpr u32 kWait = BT_SUB_FILE_WAITING;
constexpr u32 kLoad = BT_SUB_FILE_DOWNLOADING;
constexpr u32 kDone = BT_SUB_FILE_SUCCESS;
constexpr u32 kFail = BT_SUB_FILE_FAILED;

// Two of five downloading fill two entries; one finishing frees its entry for the next downloading
// sub-file and enters the changed set; a failure is recorded with its code.
TEST_F(SubFileTest, FollowsDownloadingSubFiles) {
    const u32 id = running_five("five");
    set_files(id, {snap(0, kWait, 1000, 0), snap(1, kLoad, 1000, 300), snap(2, kWait, 1000, 0),
                   snap(3, kLoad, 1000, 100), snap(4, kWait, 1000, 0)});
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(entries(id), (Entries{{1, kLoad}, {3, kLoad}, {kEmpty, 0}}));
    EXPECT_EQ(sub_rows(id), "0|0|0|0\n1|1|300|0\n2|0|0|0\n3|1|100|0\n4|0|0|0\n");

    DT_BT_FILE_REPORT reports[3] = {};
    u32 count = 3;
    EXPECT_EQ(on_manager([&] { return dt_get_running_bt_file_info(id, reports, &count); }), SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(reports[0].file_index, 1u);
    EXPECT_EQ(reports[0].download_data_size, 300u);
    EXPECT_EQ(reports[1].file_index, 3u);
    count = 2;
    EXPECT_EQ(on_manager([&] { return dt_get_running_bt_file_info(id, reports, &count); }), DT_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);

    set_files(id, {snap(1, kDone, 1000, 1000), snap(3, kLoad, 1000, 600), snap(4, kLoad, 1000, 50)});
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(entries(id), (Entries{{4, kLoad}, {3, kLoad}, {kEmpty, 0}}));
    EXPECT_EQ(changed(id), (std::vector<u32>{1}));

    set_files(id, {snap(3, kFail, 1000, 600, 15383)});
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(changed(id), (std::vector<u32>{1, 3}));
    EXPECT_EQ(sub_rows(id), "0|0|0|0\n1|2|1000|0\n2|0|0|0\n3|3|600|15383\n4|1|50|0\n");

    // The report of one sub-file: from the cache while followed, else the stored row.
    DT_BT_FILE_REPORT one{};
    EXPECT_EQ(call(dt_get_bt_file_info, id, 4, reinterpret_cast<uintptr_t>(&one)), SUCCESS);
    EXPECT_EQ(one.status, kLoad);
    EXPECT_EQ(call(dt_get_bt_file_info, id, 3, reinterpret_cast<uintptr_t>(&one)), SUCCESS);
    EXPECT_EQ(one.status, kFail);
    EXPECT_EQ(one.fail_code, 15383u);

    // The remote control takes the set away once reported; pausing frees the cache.
    EXPECT_EQ(on_manager([id] { return dt_remove_bt_task_set_from_map(id); }), SUCCESS);
    EXPECT_TRUE(changed(id).empty());
    pause(id);
    EXPECT_TRUE(entries(id).empty());
    count = 3;
    EXPECT_EQ(on_manager([&] { return dt_get_running_bt_file_info(id, reports, &count); }), DT_ERR_WRONG_STATE);
    EXPECT_EQ(count, 0u);
}

// With four downloading only the first three in selected order are followed; sub-files already
// finished when the cache is made get their rows, all in one transaction; a failure at that point too.
TEST_F(SubFileTest, FirstThreeAndFinishedOnesAtTheStart) {
    const u32 id = running_five("four");
    set_files(id, {snap(0, kDone, 1000, 1000), snap(1, kLoad, 1000, 10), snap(2, kLoad, 1000, 20),
                   snap(3, kLoad, 1000, 30), snap(4, kFail, 1000, 5, 131)});
    const u32 commits_before = commits();
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(commits() - commits_before, 1u) << "the five first rows are written in one transaction";
    EXPECT_EQ(entries(id), (Entries{{1, kLoad}, {2, kLoad}, {3, kLoad}}));
    EXPECT_EQ(sub_rows(id), "0|2|1000|0\n1|1|10|0\n2|1|20|0\n3|1|30|0\n4|3|5|131\n");
    EXPECT_TRUE(changed(id).empty()) << "only changes seen while followed are reported";
    EXPECT_EQ(on_manager([id] { return static_cast<u32>(dt_get_task_from_map(id)->bt_running_files->done_count); }),
              2u);

    // A snapshot that cannot be read leaves its entry for the next tick.
    engine_.push_result("kx_get_bt_file_info", 4107);
    set_files(id, {snap(1, kDone, 1000, 1000)});
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(entries(id), (Entries{{1, kLoad}, {2, kLoad}, {3, kLoad}}));
    EXPECT_EQ(tick(id), SUCCESS);
    EXPECT_EQ(entries(id), (Entries{{kEmpty, 0}, {2, kLoad}, {3, kLoad}}));
    EXPECT_EQ(changed(id), (std::vector<u32>{1}));
}

// The getters refuse other tasks; a new selection pauses a running task and replaces the rows.
TEST_F(SubFileTest, GettersAndANewSelection) {
    const u32 id = running_five("sel");
    const u32 url = paused_url("http://127.0.0.1/plain.iso");
    DT_BT_FILE_REPORT reports[3] = {};
    u32 count = 3;
    EXPECT_EQ(on_manager([&] { return dt_get_running_bt_file_info(url, reports, &count); }), DT_ERR_WRONG_TYPE);
    EXPECT_EQ(on_manager([&] { return dt_get_running_bt_file_info(9999, reports, &count); }), DT_ERR_UNKNOWN_TASK);
    u16* array = nullptr;
    EXPECT_EQ(on_manager([&] { return dt_get_bt_need_dl_file_index_array(id, &array, &count); }), SUCCESS);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(array[4], 4u);
    dt_release_task_bt_need_dl_file_index_array(array);

    const u32 same[] = {4, 3, 2, 1, 0};
    EXPECT_EQ(call(dt_set_bt_need_download_file_index, id, reinterpret_cast<uintptr_t>(same), 5), SUCCESS);
    EXPECT_EQ(view(id).state, DT_TASK_STATE_RUNNING) << "the same selection changes nothing";
    const u32 none[] = {9};
    EXPECT_EQ(call(dt_set_bt_need_download_file_index, id, reinterpret_cast<uintptr_t>(none), 1),
              DT_ERR_BAD_FILE_NAME);
    const u32 two[] = {3, 0, 3};
    EXPECT_EQ(call(dt_set_bt_need_download_file_index, id, reinterpret_cast<uintptr_t>(two), 3), SUCCESS);
    EXPECT_EQ(view(id).state, DT_TASK_STATE_WAITING);
    EXPECT_EQ(kx_id(id), 0u) << "paused on the way";
    EXPECT_EQ(view(id).info.need_dl_num, 2u);
    EXPECT_EQ(sub_rows(id), "0|0|0|0\n3|0|0|0\n");
    u32 position = 0;
    EXPECT_EQ(on_manager([&] { return dt_get_bt_sub_file_array_index(dt_get_task_from_map(id), 3, &position); }),
              SUCCESS);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(on_manager([&] { return dt_get_bt_sub_file_array_index(dt_get_task_from_map(id), 2, &position); }),
              DT_ERR_BT_INDEX_UNKNOWN);
}

}  // namespace
}  // namespace task_test
