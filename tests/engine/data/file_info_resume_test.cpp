// test-labels: unit concurrency
// The file record's resume record on a running engine thread with the file-reactor stand-in: saved
// after each write with exactly the written units, loaded into a fresh record that continues the
// download to the same bytes in both layouts, refused records, and the record-file operations.
#include "engine/data/file_info_resume.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "platform/clock.h"
#include "platform/set.h"
#include "tests/engine/data/file_record_env.h"

namespace {

using kxm_test::FileOwner;

constexpr u32 kUnit = DATA_UNIT_SIZE;

std::vector<RANGE> ranges_of(const RANGE_LIST* list) {
    std::vector<RANGE> out;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}
bool same(const std::vector<RANGE>& a, const std::vector<RANGE>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].num != b[i].num) return false;
    return true;
}

class FileInfoResume : public kxm_test::FileRecordTest {
protected:
    std::string dir() const { return env_.dir().path() + "/"; }
    std::string record_path(const std::string& name) const { return dir() + name + ".cfg"; }

    // A record of `size` bytes (0: unknown) in the given write mode.
    std::unique_ptr<FILE_INFO> make_record_in(FileOwner& owner, const std::string& name, u64 size, u32 mode) {
        auto file = make_record(owner, name, size);
        on_engine([&] { ASSERT_EQ(file_info_set_write_mode(file.get(), mode), SUCCESS); });
        return file;
    }
    static void put_units(FILE_INFO* file, const std::vector<u8>& bytes, u32 first, u32 end) {
        for (u32 at = first; at < end; at += 4) ASSERT_EQ(put(file, bytes, at, std::min(4u, end - at)), SUCCESS);
    }
};

TEST_F(FileInfoResume, ARestartContinuesFromTheRecordToTheSameBytes) {
    const u64 size = 1100000;  // five blocks, 68 units
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 41);
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        const std::string name = "resume" + std::to_string(mode) + ".bin.qd";
        FileOwner first;
        auto file = make_record_in(first, name, size, mode);
        // Units 0 to 39 arrive: the flush writes the two whole blocks 0 and 1, and every save
        // claims exactly what the file holds by then.
        on_engine([&] { put_units(file.get(), bytes, 0, 40); });
        on_engine([&] { ASSERT_EQ(file_info_flush_data_to_file(file.get(), 1), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return range_list_get_total_num(&file->writed_range_list) == 40; }));
        std::vector<RANGE> written;
        on_engine([&] { written = ranges_of(&file->writed_range_list); });
        // The save that claims the last write follows its data sync.
        ASSERT_TRUE(eventually([&] {
            RESUME_RECORD rec;
            resume_record_init(&rec);
            const bool claims = resume_record_load(record_path(name).c_str(), &rec) == SUCCESS &&
                                same(ranges_of(&rec.writed_range_list), written) && rec.write_mode == mode &&
                                rec.file_size == size;
            resume_record_clear(&rec);
            return claims;
        }));
        std::vector<BLOCK_INDEX_ENTRY> slots;
        on_engine([&] {
            const TMP_FILE* tmp = file->tmp_file;
            slots.assign(tmp->index_entries, tmp->index_entries + tmp->index_used);
        });
        // The process ends without a close: the record is what is left.
        on_engine([&] {
            TMP_FILE* tmp = file->tmp_file;
            file->tmp_file = nullptr;
            unit_file_info(file.get());
            fm_close(tmp, [](TMP_FILE*, void*, int) { return 0; }, nullptr);
        });

        FileOwner second;
        auto again = make_record(second, name, 0);
        on_engine([&] {
            ASSERT_EQ(file_info_load_from_cfg_file(again.get(), record_path(name).c_str()), 1);
            EXPECT_EQ(again->file_size, size);
            EXPECT_EQ(again->write_mode, mode);
            EXPECT_TRUE(same(ranges_of(&again->writed_range_list), written));
            EXPECT_TRUE(same(ranges_of(&again->data_receiver.received), written)) << "written counts as received";
            EXPECT_EQ(again->check_restored, 0u) << "no hub hashes, no bitmap: the blocks are checked again";
            EXPECT_EQ(again->all_written_at_load, 0u);
            ASSERT_NE(again->tmp_file, nullptr);
            ASSERT_EQ(again->tmp_file->index_used, slots.size());
            for (size_t s = 0; s < slots.size(); ++s) EXPECT_EQ(again->tmp_file->index_entries[s].block_no, slots[s].block_no);
            EXPECT_EQ(put(again.get(), bytes, 0, 4), FILE_INFO_ERR_ALREADY_RECEIVED);
            put_units(again.get(), bytes, 40, compute_unit_num(size));
        });
        ASSERT_TRUE(eventually([&] { return !second.results.empty(); }));
        on_engine([&] {
            EXPECT_EQ(second.results, std::vector<int>{0});
            EXPECT_EQ(file_info_is_all_checked(again.get()), 1);
        });
        if (mode == 1) {  // the whole download read back through the index array
            std::vector<u8> back(size);
            for (u32 unit = 0; unit < compute_unit_num(size); unit += 4) {
                RANGE range = {unit, std::min(4u, compute_unit_num(size) - unit)};
                RANGE_DATA_BUFFER node{range, static_cast<u32>(range_to_length(&range, size)), 4 * kUnit,
                                       back.data() + static_cast<size_t>(unit) * kUnit};
                on_engine([&] { ASSERT_EQ(fm_file_syn_read_buffer(again->tmp_file, &node), SUCCESS); });
            }
            EXPECT_EQ(back, bytes);
        }
        close_and_release(second, again.get());
        if (mode == 0) {
            EXPECT_EQ(kxm_test::read_file_bytes(dir() + name), bytes);
        }
    }
}

TEST_F(FileInfoResume, RefusedRecordsLoadNothingAndABadIndexArrayDeletesTheRecord) {
    const u64 size = 600000;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 42);
    // A block-layout record over a temporary file that holds what it claims.
    FileOwner writer;
    auto file = make_record_in(writer, "bad.qd", size, 1);
    on_engine([&] {
        put_units(file.get(), bytes, 0, 32);
        ASSERT_EQ(file_info_flush_data_to_file(file.get(), 1), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return range_list_get_total_num(&file->writed_range_list) == 32; }));
    close_and_release(writer, file.get());
    const std::string good = record_path("bad.qd");
    const std::vector<u8> record = kxm_test::read_file_bytes(good);
    ASSERT_FALSE(record.empty());

    struct Case {
        std::string path;
        std::vector<u8> content;  // written to path first unless empty
        bool truncate_tmp;        // the temporary file lost its slots
        bool record_kept;
        const char* why;
    } cases[] = {
        {dir() + "missing.qd.cfg", {}, false, false, "no record"},
        {dir() + "garbage.qd.cfg", std::vector<u8>(40, 0x5A), false, true, "not a record: kept for the caller"},
        {good, {}, true, false, "the index array claims slots the file lost: the record goes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.content.empty()) {
            ASSERT_TRUE(kxm_test::write_file(c.path, c.content));
        }
        if (c.truncate_tmp) {
            ASSERT_EQ(truncate((dir() + "bad.qd").c_str(), 0), 0);
        }
        FileOwner owner;
        auto fresh = make_record(owner, "bad.qd", 0);
        on_engine([&] {
            EXPECT_EQ(file_info_load_from_cfg_file(fresh.get(), c.path.c_str()), 0);
            EXPECT_EQ(fresh->cfg_file, 0) << "the record file is closed again";
            EXPECT_EQ(range_list_get_total_num(&fresh->writed_range_list), 0u) << "nothing refused stays claimed";
            // Seen before the posted open can complete on this thread and save a new record.
            EXPECT_EQ(access(c.path.c_str(), F_OK) == 0, c.record_kept);
        });
        if (c.truncate_tmp) {
            // The open posted by the load saves when it completes: that record may claim nothing.
            ASSERT_TRUE(eventually([&] { return fresh->tmp_file != nullptr && fm_file_is_created(fresh->tmp_file); }));
            EXPECT_EQ(file_info_get_downsize_from_cfg_file(c.path.c_str()), 0u);
        }
        close_and_release(owner, fresh.get());
    }
}

TEST_F(FileInfoResume, RecordFileOperations) {
    FileOwner owner;
    auto file = make_record(owner, "ops.qd", 0);
    char path[RESUME_PATH_BUFFER_SIZE];
    on_engine([&] {
        EXPECT_EQ(file_info_open_cfg_file(file.get(), path), ENOENT) << "a missing record is not created";
        EXPECT_EQ(access(record_path("ops.qd").c_str(), F_OK), -1);
        EXPECT_EQ(file_info_save_to_cfg_file(file.get()), 1);
        EXPECT_EQ(std::string(path), record_path("ops.qd"));
        ASSERT_EQ(file_info_open_cfg_file(file.get(), path), SUCCESS);
        const int fd = file->cfg_file;
        EXPECT_NE(fd, 0);
        EXPECT_EQ(file_info_open_cfg_file(file.get(), path), SUCCESS);
        EXPECT_EQ(file->cfg_file, fd) << "open once";
        EXPECT_EQ(file_info_close_cfg_file(file.get()), SUCCESS);
        EXPECT_EQ(file->cfg_file, 0);
        EXPECT_EQ(file_info_close_cfg_file(file.get()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(record_path("ops.qd") + ".tmp", std::string("left by a kill")));
        ASSERT_EQ(file_info_open_cfg_file(file.get(), path), SUCCESS);
        EXPECT_EQ(file_info_delete_cfg_file(file.get()), SUCCESS);
        EXPECT_EQ(file->cfg_file, 0);
        EXPECT_EQ(access(record_path("ops.qd").c_str(), F_OK), -1);
        EXPECT_EQ(access((record_path("ops.qd") + ".tmp").c_str(), F_OK), -1);
        EXPECT_EQ(file_info_delete_cfg_file(file.get()), ENOENT);
        // A name whose record path does not fit is never saved.
        const std::string long_dir = dir() + std::string(FILE_INFO_PATH_SIZE - 2 - dir().size(), 'd') + "/";
        ASSERT_EQ(file_info_set_user_name(file.get(), nullptr, long_dir.c_str()), SUCCESS);
        ASSERT_EQ(file_info_set_final_file_name(file.get(), std::string(RESUME_MAX_NAME_LEN, 'n').c_str()), SUCCESS);
        EXPECT_EQ(file_info_save_to_cfg_file(file.get()), 0);
        EXPECT_EQ(file_info_open_cfg_file(file.get(), path), RESUME_ERR_PATH_TOO_LONG);
        unit_file_info(file.get());
    });
}

}  // namespace

namespace {

std::atomic<u32> g_fake_ticks{0};
u32 fake_ticks() { return g_fake_ticks.load(); }

// The millisecond clock moved by hand (1 ms per tick) for the guard's life.
struct FakeClock {
    FakeClock() {
        g_fake_ticks = 1000;
        yb_clock_reset_for_test(fake_ticks, 1000);
    }
    ~FakeClock() { yb_clock_reset_for_test(nullptr, 100); }
};

}  // namespace

// Saves after writes are coalesced: the first write and the write that completes the file save at
// once (after a data sync), others at most once per interval, and a skipped one is made by the
// close of a file whose cache is dropped (the close syncs); a small file's cache written at its
// close is claimed after the close. At every point the record claims no unit whose write has not
// completed.
TEST_F(FileInfoResume, SavesAfterWritesComeOncePerIntervalAndNeverClaimUnwrittenUnits) {
    file_info_set_save_interval_for_test(FILE_INFO_SAVE_INTERVAL_MS);
    FakeClock clock;
    struct Step {
        u32 end_unit;  // units [previous end, end_unit) are written now
        u32 ms_later;  // the clock moves this far before the write
        u32 claimed;   // units the record claims afterwards
    };
    auto claimed_by_record = [&](const std::string& name) {
        u32 units = 0;
        on_engine([&] {
            RESUME_RECORD rec;
            resume_record_init(&rec);
            if (resume_record_load(record_path(name).c_str(), &rec) == SUCCESS)
                units = range_list_get_total_num(&rec.writed_range_list);
            resume_record_clear(&rec);
        });
        return units;
    };
    auto run = [&](FILE_INFO* file, const std::string& name, const std::vector<u8>& bytes, const std::vector<Step>& steps) {
        u32 from = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.end_unit);
            g_fake_ticks += step.ms_later;
            on_engine([&] {
                put_units(file, bytes, from, step.end_unit);
                ASSERT_EQ(file_info_flush_data_to_file(file, 1), SUCCESS);
            });
            ASSERT_TRUE(eventually([&] { return range_list_get_total_num(&file->writed_range_list) == step.end_unit; }));
            // A save follows the data sync it asks for, so it may come a moment after the write.
            u32 claimed = claimed_by_record(name);
            for (int i = 0; i < 500 && claimed != step.claimed; ++i) {
                yb_sleep(10);
                claimed = claimed_by_record(name);
            }
            EXPECT_EQ(claimed, step.claimed);
            from = step.end_unit;
        }
    };

    const u64 size = 1100000;  // 68 units
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 43);
    FileOwner owner;
    auto file = make_record_in(owner, "coalesced.bin.qd", size, 0);
    run(file.get(), "coalesced.bin.qd", bytes,
        {{16, 0, 16},      // the first write: at once
         {32, 100, 16},    // within the interval: owed
         {40, 800, 16},    // still within it
         {48, 200, 48},    // the interval has passed: everything written so far
         {68, 10, 68}});   // completes the file: at once
    close_and_release(owner, file.get());

    // In both layouts (the block layout's record also carries the index array, which goes with the
    // closed file) the close makes the owed save, and a fresh record loads what it claims.
    auto loads = [&](const std::string& name, u32 units) {
        FileOwner later;
        auto again = make_record(later, name, 0);
        on_engine([&] {
            ASSERT_EQ(file_info_load_from_cfg_file(again.get(), record_path(name).c_str()), 1);
            EXPECT_EQ(range_list_get_total_num(&again->writed_range_list), units);
        });
        close_and_release(later, again.get());
    };
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        const std::string tag = std::to_string(mode);
        // A large file drops its cache at the close.
        const u64 large = 12u << 20;
        const std::vector<u8> start_bytes = kxm_test::random_bytes(48 * kUnit, 44);
        FileOwner big_owner;
        auto big = make_record_in(big_owner, "large" + tag + ".bin.qd", large, mode);
        run(big.get(), "large" + tag + ".bin.qd", start_bytes, {{16, 5, 16}, {32, 100, 16}});
        close_and_release(big_owner, big.get());
        EXPECT_EQ(claimed_by_record("large" + tag + ".bin.qd"), 32u);
        loads("large" + tag + ".bin.qd", 32);

        // A small file writes its cache at the close; the file manager reports no write of a closing
        // file, yet the record claims those units once the close (with its sync) is done. (The
        // block layout's close cancels the writes still queued, so they count only there.)
        if (mode != RESUME_WRITE_MODE_RANGE) continue;
        FileOwner small_owner;
        auto small = make_record_in(small_owner, "cached" + tag + ".bin.qd", size, mode);
        run(small.get(), "cached" + tag + ".bin.qd", bytes, {{16, 5, 16}});
        on_engine([&] { put_units(small.get(), bytes, 16, 40); });
        close_and_release(small_owner, small.get());
        EXPECT_EQ(claimed_by_record("cached" + tag + ".bin.qd"), 40u);
        loads("cached" + tag + ".bin.qd", 40);
    }
}
