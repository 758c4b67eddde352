// test-labels: integration
// Playing a sub-file of a BitTorrent task while it downloads. The task comes from a torrent made by
// mktorrent of two files made at test time, through kx_create_bt_task; its tracker is a closed port,
// so the test plays the peers: units of a sub-file are put into the task's BT data manager as a
// pipe puts them. The reads come on the engine thread as the streaming server makes them; what the
// data manager was asked to fetch first is read from its priority ranges and play windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/torrent_parser.h"
#include "engine/hub/reporter_embed.h"
#include "engine/task/bt_task.h"
#include "platform/thread.h"
#include "tests/engine/vod/vod_env.h"

namespace {

using namespace kxm_test;

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr u32 kRead = 65536;

class VodBt : public VodEngineTest {
protected:
    void SetUp() override {
        VodEngineTest::SetUp();
        int status = -1;
        run_command("command -v mktorrent", &status);
        if (status != 0) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
        const std::string folder = seed_.path() + "/show";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        files_[0] = random_bytes(200000, 51);
        files_[1] = random_bytes(12 * 1048576 + 777, 52);  // 769 units: beyond one emergency range
        ASSERT_TRUE(write_file(folder + "/intro.bin", files_[0]));
        ASSERT_TRUE(write_file(folder + "/movie.bin", files_[1]));
        torrent_ = seed_.path() + "/show.torrent";
        run_command("mktorrent -l 15 -a http://127.0.0.1:" + std::to_string(closed_loopback_port()) +
                        "/announce -o '" + torrent_ + "' '" + folder + "' >/dev/null 2>&1",
                    &status);
        ASSERT_EQ(status, 0) << "mktorrent failed";
        start_vod_engine();
        ASSERT_EQ(start_vod(), SUCCESS);
        const std::string save = downloads_.path() + "/";
        const u32 wanted[] = {0, 1};
        ASSERT_EQ(kx_create_bt_task(torrent_.c_str(), static_cast<u32>(torrent_.size()), save.c_str(),
                                    static_cast<u32>(save.size()), wanted, 2, TORRENT_SWITCH_MODE_DEFAULT, &id_),
                  SUCCESS);
        ASSERT_EQ(kx_start_task(id_), SUCCESS);
        ASSERT_TRUE(file_open(0) && file_open(1));
    }

    // The sub-file has its file object (within 10 s); it opens its file with the first data.
    bool file_open(u32 file) {
        return eventually([&] {
            bool open = false;
            with_dm([&](BT_DATA_MANAGER* dm) {
                const BT_SUB_FILE* sub = bfm_find_sub_file(&dm->file_manager, file);
                open = sub != nullptr && sub->file != nullptr &&
                       (sub->file_state == BFM_FILE_OPENING || sub->file_state == BFM_FILE_OPEN);
            });
            return open;
        });
    }
    // The stop reports the streaming path sent (5105 with streaming 1), by sub-file index.
    std::vector<std::string> streamed_stops() {
        std::vector<std::string> out;
        for (JsonValue& r : requests(sim_, REPORTER_KIND_EMBED_HUB, 5105))
            if (report_field(r.get(), "streaming") == "1") out.push_back(report_field(r.get(), "file_index"));
        return out;
    }

    void with_dm(const std::function<void(BT_DATA_MANAGER*)>& fn) {
        on_engine([&] {
            TASK* task = nullptr;
            BT_TASK* bt = tm_get_task_by_id(id_, &task) == SUCCESS ? bt_task_of(task) : nullptr;
            if (bt != nullptr) fn(&bt->data_manager);
            return 0;
        });
    }
    // Units [first, first + count) of a sub-file, as a pipe of the sub-file puts them.
    void put(u32 file, u32 first, u32 count) {
        with_dm([&](BT_DATA_MANAGER* dm) {
            const std::vector<u8>& bytes = files_[file];
            for (u32 u = first; u < first + count; u++) {
                const u64 at = static_cast<u64>(u) * kUnit;
                if (at >= bytes.size()) break;
                const u32 length = static_cast<u32>(std::min<u64>(kUnit, bytes.size() - at));
                u8* buffer = nullptr;
                u32 size = kUnit;
                ASSERT_EQ(bdm_get_data_buffer(dm, &size, &buffer), SUCCESS);
                memcpy(buffer, bytes.data() + at, length);
                const RANGE one = {u, 1};
                EXPECT_EQ(bdm_speedup_pipe_put_data(dm, file, &one, &buffer, length, size, nullptr, nullptr), SUCCESS);
            }
        });
    }
    // A read of a sub-file on the engine thread; its answer goes to the read log as `reader`.
    int read(u32 file, u64 position, u8* buffer, int reader) {
        return on_engine([=] {
            return vdm_vod_async_read_file(id_, file, position, kRead, buffer, 0, ReadLog::record,
                                           reinterpret_cast<void*>(static_cast<intptr_t>(reader)));
        });
    }
    bool answered(int reader) {
        return eventually([&] {
            for (const ReadAnswer& a : ReadLog::get().answers())
                if (a.reader == reader) return true;
            return false;
        });
    }
    ReadAnswer answer_of(int reader) {
        for (const ReadAnswer& a : ReadLog::get().answers())
            if (a.reader == reader) return a;
        return {reader, -1, 0};
    }
    bool same(const std::vector<u8>& got, u32 file, u64 position) {
        return std::equal(got.begin(), got.end(), files_[file].begin() + static_cast<std::ptrdiff_t>(position));
    }
    // The data manager's priority ranges, file-relative units of sub-file 1, and where its play
    // windows start.
    struct Fetch {
        u32 vod_mode = 0;
        i32 played = -1;
        u32 first_priority = 0;  // file-relative unit
        u32 priority_units = 0;
        u32 first_missing = 0;   // of the dispatcher's view, file-relative
    };
    Fetch fetch() {
        Fetch f;
        with_dm([&](BT_DATA_MANAGER* dm) {
            f.vod_mode = static_cast<u32>(bdm_is_vod_mode(dm));
            f.played = bdm_get_vod_file_index(dm);
            RANGE file{};
            brs_get_padding_range_from_file_index(&dm->range_switch, 1, &file);
            RANGE_LIST out;
            range_list_init(&out);
            bdm_get_priority_range(dm, &out);
            if (out.head != nullptr) f.first_priority = out.head->range.index - file.index;
            f.priority_units = range_list_get_total_num(&out);
            range_list_clear(&out);
            bdm_get_uncomplete_range(dm, &out);
            if (out.head != nullptr) f.first_missing = out.head->range.index - file.index;
            range_list_clear(&out);
        });
        return f;
    }

    TempDir seed_;
    std::string torrent_;
    std::vector<u8> files_[2];
    u32 id_ = 0;
};

TEST_F(VodBt, ASubFileIsPlayedWhileItDownloads) {
    const u64 size = files_[1].size();
    std::vector<u8> a(kRead), b(kRead), c(kRead);

    // The first read waits: the sub-file becomes the played one, and what lies ahead of the play
    // position is fetched first.
    ASSERT_EQ(read(1, 0, a.data(), 1), SUCCESS);
    EXPECT_TRUE(ReadLog::get().answers().empty());
    ASSERT_TRUE(eventually([&] { return fetch().priority_units != 0; }));
    Fetch f = fetch();
    EXPECT_EQ(f.vod_mode, 1u);
    EXPECT_EQ(f.played, 1);
    EXPECT_EQ(f.first_priority, 0u);
    EXPECT_EQ(f.priority_units, 9175040u / kUnit) << "140 s of the assumed 64 KiB/s";
    EXPECT_EQ(f.first_missing, 9175040u / kUnit) << "the play windows start after the emergency range";
    put(1, 0, kRead / kUnit);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_of(1).result, SUCCESS);
    EXPECT_EQ(answer_of(1).length, kRead);
    EXPECT_TRUE(same(a, 1, 0));

    // The next read follows on: the play position moves there.
    put(1, kRead / kUnit, kRead / kUnit);
    ASSERT_EQ(read(1, kRead, b.data(), 2), SUCCESS);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answer_of(2).result, SUCCESS);
    EXPECT_TRUE(same(b, 1, kRead));
    EXPECT_EQ(record_of(id_).play_position, kRead);

    // A seek to 90 %: the emergency range and the play windows move there, the read waits for it.
    const u64 seek = size * 9 / 10;
    const u32 seek_unit = static_cast<u32>(seek / kUnit);
    ASSERT_EQ(read(1, seek, c.data(), 3), SUCCESS);
    ASSERT_TRUE(eventually([&] { return fetch().first_priority == seek_unit; })) << fetch().first_priority;
    f = fetch();
    EXPECT_EQ(f.priority_units, static_cast<u32>((size + kUnit - 1) / kUnit) - seek_unit) << "up to the end";
    EXPECT_NE(answer_of(3).result, SUCCESS) << "answered before its bytes came";
    EXPECT_EQ(record_of(id_).stats.seek_count, 1u);
    // After a seek the play resumes with 10 s of media cached, or the rest of the file.
    put(1, seek_unit, static_cast<u32>((size + kUnit - 1) / kUnit) - seek_unit);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(answer_of(3).result, SUCCESS);
    EXPECT_TRUE(same(c, 1, seek));
    EXPECT_EQ(record_of(id_).play_position, seek);
}

// The played sub-file is opened alone, so each sub-file is put only once it plays; a sub-file
// counts in a stop report after 3 s of download time.
TEST_F(VodBt, AnotherSubFileOrTheStopEndsTheOneBeingPlayed) {
    std::vector<u8> a(kRead), b(kRead);
    put(1, 0, 4);
    ASSERT_EQ(read(1, 0, a.data(), 1), SUCCESS);
    ASSERT_TRUE(answered(1));
    yb_sleep((EMB_MIN_STOP_DURATION_S + 1) * 1000);

    // Reading sub-file 0: sub-file 1's stop report, then a fresh record on sub-file 0.
    ASSERT_EQ(read(0, 0, b.data(), 2), SUCCESS);
    ASSERT_TRUE(eventually([&] { return streamed_stops().size() == 1; }));
    EXPECT_EQ(streamed_stops()[0], "1");
    EXPECT_EQ(record_of(id_).stats.seek_count, 0u);
    EXPECT_EQ(record_of(id_).play_position, 0u);
    ASSERT_TRUE(eventually([&] { return fetch().played == 0; })) << "the data manager plays the other sub-file";
    ASSERT_TRUE(file_open(0));
    put(0, 0, 4);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answer_of(2).result, SUCCESS);
    EXPECT_TRUE(same(b, 0, 0));
    yb_sleep((EMB_MIN_STOP_DURATION_S + 1) * 1000);

    // The stop: the record is free again, the data manager plays nothing, sub-file 0 is reported.
    EXPECT_EQ(on_engine([&] { return vdm_vod_stop_task(id_, 1); }), SUCCESS);
    EXPECT_FALSE(record_of(id_).found);
    const Fetch f = fetch();
    EXPECT_EQ(f.vod_mode, 0u);
    EXPECT_EQ(f.played, -1);
    ASSERT_TRUE(eventually([&] { return streamed_stops().size() == 2; }));
    EXPECT_EQ(streamed_stops()[1], "0");
}

// A sub-file that fails while a read waits for it: the read is answered 18540 and the data manager
// plays nothing more.
TEST_F(VodBt, ASubFileThatFailsEndsItsWaitingRead) {
    std::vector<u8> a(kRead);
    ASSERT_EQ(read(1, 0, a.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return fetch().played == 1; }));
    with_dm([](BT_DATA_MANAGER* dm) { EXPECT_EQ(bfm_set_bt_sub_file_err_code(&dm->file_manager, 1, 15389), SUCCESS); });
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_of(1).result, VOD_ERR_TASK_FAILED);
    EXPECT_EQ(answer_of(1).length, kRead);
    EXPECT_EQ(fetch().vod_mode, 0u);
}

}  // namespace
