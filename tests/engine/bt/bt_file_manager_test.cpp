// test-labels: unit concurrency
// The BT file manager on the real engine under the test clock, one table of rows over torrents
// written here (sparse files of 100 MiB, 2,000,000,000 and 5 GiB bytes): the open limit, download
// windows, idle failure, size-0 and already-complete sub-files, a user's file of another size kept
// byte for byte with the download beside it, stale records and orphans, resume, playback holds,
// and a folder that would leave the data path. Then the teardown with reads and writes in flight,
// the wanted lists the manager refuses, and the byte counters by source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/data_receiver.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "tests/engine/bt/bt_storage_env.h"
#include "tests/engine/bt/bt_test_env.h"

namespace {

using bt_storage::Storage;
using bt_storage::StorageTest;
using bt_test::bdict;
using bt_test::bint;
using bt_test::blist;
using bt_test::bstr;

// 64 bits wide, so that 5 * 1024 * kMiB gives 5,368,709,120 and does not wrap at 32 bits.
constexpr u64 kMiB = 1048576;

// A torrent of files "t/f0", "t/f1" ... of the given sizes (one-level folder "t"; a torrent of one
// file is that file alone), with piece hashes that nothing here checks.
std::string torrent_text(const std::vector<u64>& sizes, u32 piece_length) {
    u64 total = 0;
    std::string files = "l";
    for (size_t i = 0; i < sizes.size(); ++i) {
        files += bdict({{"length", bint(static_cast<long long>(sizes[i]))}, {"path", blist({bstr("f" + std::to_string(i))})}});
        total += sizes[i];
    }
    files += "e";
    // Rounds up, as the last piece may be short: 2,000,000,000 bytes in pieces of 4 MiB make 477.
    // A torrent of only empty files still gets one hash, so "pieces" is not empty. Each hash takes
    // 20 bytes.
    const u64 pieces = total == 0 ? 1 : (total + piece_length - 1) / piece_length;
    return bdict({{"announce", bstr("http://127.0.0.1:1/announce")},
                  {"info", bdict({{"files", files},
                                  {"name", bstr("t")},
                                  {"piece length", bint(piece_length)},
                                  {"pieces", bstr(std::string(pieces * 20, 'h'))}})}});
}

// A file of `size` bytes that holds `head` at its start and nothing else on the disk.
bool sparse_file(const std::string& path, u64 size, const std::vector<u8>& head) {
    if (!kxm_test::write_file(path, head)) return false;
    // Growing a file with truncate leaves a hole that reads as zeros, so even 5 GiB costs hardly
    // any disk. The file has to exist first, hence the write before it.
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// A missing file gives the largest u64 and not 0, so a check for an empty file cannot pass when
// there is no file.
u64 file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : ~0ull;
}
// Counts allocated blocks, which stat reports in units of 512 bytes whatever the file system's own
// block size. A sparse file therefore shows far less here than in file_size, and a missing one
// fails an upper bound.
u64 disk_bytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_blocks) * 512 : ~0ull;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// Gives fewer than `n` bytes when the file is shorter and none when it cannot be opened, so a
// comparison with the expected head fails in both cases.
std::vector<u8> head_of(const std::string& path, size_t n) {
    std::vector<u8> out(n);
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    out.resize(fread(out.data(), 1, n, f));
    fclose(f);
    return out;
}

// Engine thread: puts the bytes of a sub-file unit by unit from unit `first` on, as copied data
// (no source counted); 0 or the first refusal.
int put_bytes(BT_FILE_MANAGER* fm, u32 index, const std::vector<u8>& bytes, u32 first = 0) {
    // `first` moves only the unit numbers in the file; the bytes are still read from the start of
    // `bytes`. With units of 16,384 bytes, 40,000 bytes go out as three units, the last one 7,232
    // long.
    for (u32 u = 0; u < compute_unit_num(bytes.size()); ++u) {
        const RANGE range = {first + u, 1};
        const size_t at = static_cast<size_t>(u) * bt_storage::kUnit;
        const u32 length = static_cast<u32>(std::min<size_t>(bt_storage::kUnit, bytes.size() - at));
        u32 buffer_length = bt_storage::kUnit;
        u8* buffer = nullptr;
        int ret = dm_get_buffer_from_data_buffer(&buffer_length, &buffer);
        if (ret != SUCCESS) return ret;
        memcpy(buffer, bytes.data() + at, length);
        ret = bfm_put_data(fm, index, &range, &buffer, length, buffer_length, nullptr);
        // A pointer still set after the call means the buffer was not taken over, so it is given
        // back here. This comes before the test of `ret`, or a refused put would leak it.
        if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// Fixture of all the tests below. The table's rows go through run_row, which builds a Case and
// hands it to the row's callbacks; the other tests make their own Storage.
class FileManager : public StorageTest {
protected:
    // One row's world: its torrent, download folder and storage (file manager only).
    struct Case {
        // The helpers below go through the fixture, because the storage and its owner are touched
        // on the engine thread only, while the rows run on the test's thread.
        FileManager* test;
        std::string data;      // the download folder, ending in "/"
        std::string folder;    // data + "t/" (a torrent of one file has no folder)
        std::string torrent;
        std::vector<u64> sizes;
        Storage s;

        std::string path(u32 index, const std::string& suffix = "") const {
            return folder + "f" + std::to_string(index) + suffix;
        }
        void tick() { test->engine([&] { s.tick(); }); }
        // One tick stands for 1000 on the test clock, so ticks(599) followed by ticks(1) lands
        // exactly on a limit of 600.
        void ticks(u32 n) { test->pass(s, n * 1000, true, 0); }
        // Puts the first `units` units of a sub-file's seeded bytes (all of them by default).
        void put_all(u32 index, u32 seed, u32 units = ~0u) {
            // The product is taken in 64 bits because the default of ~0u units would overflow 32.
            // put_all(0, 1, 1) thus makes one unit, not the whole 100 MiB. A row gets the expected
            // content back by calling random_bytes with the same size and seed.
            const std::vector<u8> bytes =
                kxm_test::random_bytes(std::min<u64>(sizes[index], static_cast<u64>(units) * bt_storage::kUnit), seed);
            EXPECT_EQ(test->ask<int>([&] { return put_bytes(&s.fm, index, bytes); }), SUCCESS);
        }
        u32 status(u32 index) { return test->ask<u32>([&] { return s.status(index); }); }
        u32 err(u32 index) { return test->ask<u32>([&] { return s.err_code(index); }); }
        // Polls, since the file work behind a status change finishes some time after the put or
        // tick that began it. False means the status did not come in time.
        bool wait_status(u32 index, u32 want) {
            return test->eventually([&] { return s.status(index) == want; });
        }
        // Sub-file indexes in the order in which the owner was told to start them, copied out so
        // that the test can compare them off the engine thread.
        std::vector<u32> started() { return test->ask<std::vector<u32>>([&] { return s.owner.started; }); }
    };

    // One scenario: the file sizes, the indexes wanted from them, the disk before the open and the
    // steps after it.
    struct Row {
        const char* name;
        std::vector<u64> sizes;
        std::vector<u32> wanted;
        std::function<void(Case&)> disk;  // what lies on the disk before the task is made
        std::function<void(Case&)> run;
    };

    void run_row(const Row& row) {
        SCOPED_TRACE(row.name);
        kxm_test::TempDir downloads;
        const std::string data = downloads.path() + "/";
        // With a single file the download folder itself takes the place of "t/", so path(0) is
        // right for both layouts.
        Case c{this, data, row.sizes.size() > 1 ? data + "t/" : data, work_.file(std::string("row.torrent")),
               row.sizes, {}};
        ASSERT_TRUE(kxm_test::write_file(c.torrent, torrent_text(row.sizes, 4 * kMiB)));
        // The result is ignored on purpose: for a one-file torrent this folder is the download
        // folder and already exists.
        mkdir(c.folder.c_str(), 0755);
        // Has to run before the open, which already looks at the disk: complete files, empty files
        // and stale records are settled there, before the first tick.
        if (row.disk) row.disk(c);
        engine([&] { ASSERT_EQ(c.s.open(c.torrent, c.data, row.wanted, false, true), SUCCESS); });
        row.run(c);
        // Closed while the temporary folder still exists. The owner must then have heard exactly
        // one stop, whatever the row did to its sub-files.
        close(c.s);
        EXPECT_EQ(ask<u32>([&] { return c.s.owner.task_stops; }), 1u);
    }
};

TEST_F(FileManager, Table) {
    // Stands for bytes that the download must not mistake for its own. Its 1000 bytes match none
    // of the wanted sizes, so as a whole file it can't count as a finished download.
    const std::vector<u8> canary = kxm_test::random_bytes(1000, 7);
    const std::vector<Row> rows = {
        {"five 100 MiB sub-files: three open, the fourth once one has closed",
         {100 * kMiB, 100 * kMiB, 100 * kMiB, 100 * kMiB, 100 * kMiB},
         {0, 1, 2, 3, 4},
         nullptr,
         [&](Case& c) {
             // Starting is the work of a tick: the open alone starts none of the five, and this
             // tick takes the first three in index order.
             c.tick();
             EXPECT_EQ(c.started(), (std::vector<u32>{0, 1, 2}));
             EXPECT_EQ(ask<u32>([&] { return c.s.fm.open_count; }), 3u);
             // Data makes the ".qd" at its full size, sparse.
             c.put_all(0, 1, 1);
             EXPECT_TRUE(eventually([&] { return c.s.fm.sub_files[0].file_state == BFM_FILE_OPEN; }));
             EXPECT_EQ(file_size(c.path(0, ".qd")), 100 * kMiB);
             // A single unit of 16,384 bytes was put, so even with file system overhead the disk
             // use stays far below the 100 MiB shown as the size.
             EXPECT_LT(disk_bytes(c.path(0, ".qd")), 10 * kMiB);
             // The failure and the tick share one engine call, so the close cannot finish between
             // them. Until it has, sub-file 1 still holds its place under the limit.
             engine([&] {
                 bfm_set_bt_sub_file_err_code(&c.s.fm, 1, BFM_ERR_IDLE);
                 c.s.tick();  // still closing: nothing more opens
             });
             EXPECT_EQ(c.started(), (std::vector<u32>{0, 1, 2}));
             ASSERT_TRUE(eventually([&] { return c.s.fm.open_count == 2; }));
             // open_count fell to 2 and this tick fills the free place with sub-file 3. Now 0, 2
             // and 3 are open, so sub-file 4 goes on waiting.
             c.tick();
             EXPECT_EQ(c.started(), (std::vector<u32>{0, 1, 2, 3}));
             EXPECT_EQ(c.status(4), static_cast<u32>(BT_SUB_FILE_WAITING));
         }},
        {"a 2,000,000,000-byte sub-file is given out in windows of 32,000 units",
         {2000000000ull},
         {0},
         nullptr,
         [&](Case& c) {
             using Window = std::vector<std::pair<bool, RANGE>>;
             // The owner's log for sub-file 0: true with a range is a window given out, false is
             // one taken back.
             auto windows = [&] { return ask<Window>([&] { return c.s.owner.windows[0]; }); };
             auto same = [](const Window& a, const Window& b) {
                 if (a.size() != b.size()) return false;
                 for (size_t i = 0; i < a.size(); ++i)
                     if (a[i].first != b[i].first || a[i].second.index != b[i].second.index ||
                         a[i].second.num != b[i].second.num)
                         return false;
                 return true;
             };
             // No data arrives here, and passing time alone must not move the window; only the
             // explicit update calls below do.
             c.ticks(3);
             EXPECT_TRUE(same(windows(), Window{{true, {0, 32000}}})) << "ticks give no window";
             Window want = {{true, {0, 32000}}};
             for (u32 start : {32000u, 64000u, 96000u}) {
                 // Each update takes back the old window before it gives the next, so the log
                 // grows by two entries, in that order.
                 EXPECT_EQ(ask<int>([&] { return bfm_update_big_file_downloading_range(&c.s.fm); }), 1);
                 want.push_back({false, {start - 32000, 32000}});
                 want.push_back({true, {start, start == 96000 ? 26071u : 32000u}});  // 122,071 units in all
                 EXPECT_TRUE(same(windows(), want)) << start;
             }
             // The last window ended at 96,000 + 26,071 = 122,071, the unit count of the file, so
             // the update returns 0 and leaves the log as it was.
             EXPECT_EQ(ask<int>([&] { return bfm_update_big_file_downloading_range(&c.s.fm); }), 0);
             EXPECT_TRUE(same(windows(), want)) << "nothing past the last unit";
         }},
        {"600 idle ticks fail a sub-file with 15389, a wholly written one never",
         {40000, 70000},
         {0, 1},
         nullptr,
         [&](Case& c) {
             engine([&] { c.s.owner.pieces_ok_without_checker = false; });  // f1 waits for its pieces
             // The tick opens both sub-files, and only f1 gets data afterwards, which leaves f0 as
             // the idle one.
             c.tick();
             c.put_all(1, 2);
             // A hold code sits in the same err_code field as a real failure while the status
             // remains "downloading". The status has to be read to tell a waiting sub-file from a
             // failed one.
             ASSERT_TRUE(eventually([&] { return c.s.err_code(1) == BFM_HOLD_PIECES; }));
             // Stops one tick short of the limit to pin the boundary: f0 is still downloading
             // after 599 and fails on the next.
             c.ticks(599);
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_DOWNLOADING));
             c.ticks(1);
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_FAILED));
             EXPECT_EQ(c.err(0), static_cast<u32>(BFM_ERR_IDLE));
             // Takes f1 to 700 ticks without new data, well past the limit that failed f0. Having
             // all its bytes written keeps it out of the idle count.
             c.ticks(100);
             EXPECT_EQ(c.status(1), static_cast<u32>(BT_SUB_FILE_DOWNLOADING));
             EXPECT_EQ(c.err(1), static_cast<u32>(BFM_HOLD_PIECES));
         }},
        {"a size-0 sub-file is made empty and succeeds",
         {0, 5},
         {0},
         nullptr,
         [&](Case& c) {
             // Checked before any tick: an empty file has nothing to download, so the open itself
             // creates it and marks it done.
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_SUCCESS));
             EXPECT_EQ(file_size(c.path(0)), 0u);
             // The task as a whole succeeds only at a tick, even though its one wanted sub-file
             // was finished earlier. No separate report is sent for that sub-file.
             c.tick();
             EXPECT_EQ(ask<u32>([&] { return c.s.owner.task_success; }), 1u);
             EXPECT_EQ(ask<u32>([&] { return c.s.owner.task_reports; }), 0u) << "complete when created";
         }},
        {"a file of the right size succeeds at once and is never opened",
         {5 * 1024 * kMiB, kMiB},
         {0, 1},
         [&](Case& c) { ASSERT_TRUE(sparse_file(c.path(0), 5 * 1024 * kMiB, canary)); },
         [&](Case& c) {
             // Size alone decides here: the file holds the canary and then zeros, and no piece is
             // checked before it counts as complete.
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_SUCCESS));
             c.tick();
             EXPECT_EQ(c.started(), (std::vector<u32>{1}));
             // 5 GiB x 100 in 64 bits.
             EXPECT_EQ(ask<u32>([&] { return bfm_get_sub_file_percent(&c.s.fm, 0); }), 100u);
             // 5,120 of 5,121 MiB are there, which is 99.98 percent and is rounded down, so the
             // total does not show 100 while f1 is missing.
             EXPECT_EQ(ask<u32>([&] { return bfm_get_total_file_percent(&c.s.fm); }), 99u);
             // Bytes found on the disk count as written, though this run downloaded none of them.
             EXPECT_EQ(ask<u64>([&] { return bfm_get_total_file_writed_data_size(&c.s.fm); }), 5 * 1024 * kMiB);
             // Size and head are read again after the tick to show that the accepted file was
             // neither cut nor overwritten.
             EXPECT_EQ(file_size(c.path(0)), 5 * 1024 * kMiB);
             EXPECT_EQ(head_of(c.path(0), canary.size()), canary);
         }},
        {"a user's file of another size is kept byte for byte, the download lands beside it",
         {40000},
         {0},
         [&](Case& c) { ASSERT_TRUE(kxm_test::write_file(c.path(0), canary)); },
         [&](Case& c) {
             // The file has 1,000 bytes and 40,000 are wanted, so it is not taken as complete and
             // the sub-file waits for a tick like a fresh one.
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_WAITING));
             c.tick();
             c.put_all(0, 3);
             ASSERT_TRUE(c.wait_status(0, BT_SUB_FILE_SUCCESS));
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0)), canary);
             // The name "f0" is taken, so the finished download gets the first free numbered name.
             // Its working file and record must both be gone by then.
             EXPECT_EQ(kxm_test::read_file_bytes(c.folder + "f0_0"), kxm_test::random_bytes(40000, 3));
             EXPECT_FALSE(exists(c.path(0, ".qd")));
             EXPECT_FALSE(exists(c.path(0, ".qd.cfg")));
         }},
        {"a record whose .qd is gone is removed, an orphan .qd too, and both start afresh",
         {40000, 70000},
         {0, 1},
         [&](Case& c) {
             // Each sub-file gets one half of a pair: f0 a record without data, f1 data without a
             // record. Neither half is of use for a resume.
             ASSERT_TRUE(kxm_test::write_file(c.path(0, ".qd.cfg"), canary));
             ASSERT_TRUE(kxm_test::write_file(c.path(1, ".qd"), canary));
         },
         [&](Case& c) {
             // Both leftovers are gone before the first tick, so the cleaning belongs to the open
             // and not to the start of the download.
             EXPECT_FALSE(exists(c.path(0, ".qd.cfg")));
             EXPECT_FALSE(exists(c.path(1, ".qd")));
             // Nothing may be claimed from the leftovers, or units would count as downloaded that
             // are not on the disk.
             EXPECT_EQ(ask<u64>([&] { return bfm_get_total_file_download_data_size(&c.s.fm); }), 0u);
             c.tick();
             EXPECT_EQ(c.started(), (std::vector<u32>{0, 1}));
             EXPECT_EQ(ask<u64>([&] { return bfm_get_sub_file_download_data_size(&c.s.fm, 0); }), 0u);
         }},
        {"a record with its .qd resumes with what it holds",
         {70000},
         {0},
         [&](Case& c) {
             // A first run: everything put and written, then stopped before its pieces were checked.
             Storage first;
             engine([&] {
                 ASSERT_EQ(first.open(c.torrent, c.data, {0}, false, true), SUCCESS);
                 // Without this the finished file would get its final name and its record would be
                 // removed, leaving nothing to resume from.
                 first.owner.pieces_ok_without_checker = false;
                 first.tick();
             });
             const std::vector<u8> bytes = kxm_test::random_bytes(70000, 4);
             ASSERT_EQ(ask<int>([&] { return put_bytes(&first.fm, 0, bytes); }), SUCCESS);
             // The hold on pieces comes only once all the bytes are written, so from here the
             // record can vouch for the full 70,000.
             ASSERT_TRUE(eventually([&] { return first.err_code(0) == BFM_HOLD_PIECES; }));
             // The first storage has to let go of the data and record files before the row opens
             // the same paths.
             close(first);
             ASSERT_TRUE(exists(c.path(0, ".qd.cfg")));
         },
         [&](Case& c) {
             // The record is read during the open, so the total is known before the sub-file has
             // been started.
             EXPECT_EQ(ask<u64>([&] { return bfm_get_total_file_download_data_size(&c.s.fm); }), 70000u);
             c.tick();
             ASSERT_EQ(c.started(), (std::vector<u32>{0}));
             // The record's units come with the start, and the file result follows from them.
             ASSERT_TRUE(c.wait_status(0, BT_SUB_FILE_SUCCESS));
             // This run puts no data at all, so the seed 4 content can only have come from the
             // first run.
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0)), kxm_test::random_bytes(70000, 4));
             EXPECT_FALSE(exists(c.path(0, ".qd.cfg")));
         }},
        {"writes of a stalled download are claimed at the next tick, not only at the next write",
         {100 * kMiB},
         {0},
         nullptr,
         [&](Case& c) {
             c.tick();
             ASSERT_EQ(c.started(), (std::vector<u32>{0}));
             // The row works in two writes of exactly this many units, so that each of them is
             // flushed without waiting for more data.
             const u32 batch = get_max_flush_unit_num();  // units cached before a write
             const std::vector<u8> bytes = kxm_test::random_bytes(2ull * batch * bt_storage::kUnit, 12);
             const std::string record = c.path(0, ".qd.cfg");
             const u64 one = static_cast<u64>(batch) * bt_storage::kUnit;
             // The first write is claimed at once; the second, within the save interval of it, is
             // owed, and then no more data comes.
             ASSERT_EQ(ask<int>([&] { return put_bytes(&c.s.fm, 0, {bytes.begin(), bytes.begin() + one}); }), SUCCESS);
             ASSERT_TRUE(eventually([&] { return file_info_get_downsize_from_cfg_file(record.c_str()) == one; }));
             // Passing `batch` as the first unit puts the second half right behind the first; the
             // default of 0 would write over the same units again.
             ASSERT_EQ(ask<int>([&] { return put_bytes(&c.s.fm, 0, {bytes.begin() + one, bytes.end()}, batch); }), SUCCESS);
             // Owed means that the data has reached the disk while the record still claims less. A
             // stop now would lose the second batch from a resume, which is why the tick has to
             // settle it.
             ASSERT_TRUE(eventually([&] { return c.s.fm.sub_files[0].file->cfg_save_state == FILE_INFO_SAVE_OWED; }));
             EXPECT_EQ(file_info_get_downsize_from_cfg_file(record.c_str()), one);
             // No put follows, so this tick is the only thing that can bring the record from one
             // batch to two.
             c.ticks(1);
             EXPECT_TRUE(eventually([&] { return file_info_get_downsize_from_cfg_file(record.c_str()) == 2 * one; }))
                 << file_info_get_downsize_from_cfg_file(record.c_str());
         }},
        {"a record made for another size is not taken: the sub-file starts afresh",
         {40000},
         {0},
         [&](Case& c) {
             // A one-file torrent names its file "f0" whatever its size, so this run of 70,000
             // bytes leaves its data and record on the very paths that the row's 40,000-byte
             // sub-file will use.
             const std::string other = work_.file("other.torrent");
             ASSERT_TRUE(kxm_test::write_file(other, torrent_text({70000}, 4 * kMiB)));
             Storage first;
             engine([&] {
                 ASSERT_EQ(first.open(other, c.data, {0}, false, true), SUCCESS);
                 first.owner.pieces_ok_without_checker = false;
                 first.tick();
             });
             const std::vector<u8> bytes = kxm_test::random_bytes(70000, 8);
             ASSERT_EQ(ask<int>([&] { return put_bytes(&first.fm, 0, bytes); }), SUCCESS);
             ASSERT_TRUE(eventually([&] { return first.err_code(0) == BFM_HOLD_PIECES; }));
             close(first);
             ASSERT_TRUE(exists(c.path(0, ".qd.cfg")));
         },
         [&](Case& c) {
             c.tick();
             ASSERT_EQ(c.started(), (std::vector<u32>{0}));
             // If the old record were believed, units of another file would count as downloaded
             // and would end up in the result.
             EXPECT_EQ(ask<u64>([&] { return bfm_get_sub_file_download_data_size(&c.s.fm, 0); }), 0u);
             EXPECT_EQ(ask<u64>([&] { return bfm_get_total_file_download_data_size(&c.s.fm); }), 0u);
             c.put_all(0, 9);
             ASSERT_TRUE(c.wait_status(0, BT_SUB_FILE_SUCCESS));
             // Seed 9 throughout: nothing of the seed 8 bytes from the other torrent is left in
             // the finished file.
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0)), kxm_test::random_bytes(40000, 9));
         }},
        {"every free name taken: the sub-file fails and keeps its data and record",
         {40000},
         {0},
         [&](Case& c) {
             ASSERT_TRUE(kxm_test::write_file(c.path(0), canary));
             // Takes f0_0 to f0_999, and the line above takes f0 itself, so no name is left for
             // the finished file.
             for (int n = 0; n < 1000; ++n) ASSERT_TRUE(kxm_test::write_file(c.path(0, "_" + std::to_string(n)), ""));
         },
         [&](Case& c) {
             c.tick();
             c.put_all(0, 10);
             // The clash shows only at the end, when the complete file needs its final name; the
             // download itself runs as usual.
             ASSERT_TRUE(c.wait_status(0, BT_SUB_FILE_FAILED));
             EXPECT_EQ(c.err(0), static_cast<u32>(FILE_NAMING_ERR_NO_NAME));
             // Checked for being empty before back() is used, which on an empty vector is
             // undefined.
             const auto reports = ask<std::vector<std::pair<u32, int>>>([&] { return c.s.owner.reports; });
             ASSERT_FALSE(reports.empty());
             EXPECT_EQ(reports.back().second, FILE_NAMING_ERR_NO_NAME);
             // The failure costs no data: all 40,000 bytes stay in the ".qd", and with the record
             // beside it they can still be resumed.
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0, ".qd")), kxm_test::random_bytes(40000, 10));
             EXPECT_TRUE(exists(c.path(0, ".qd.cfg")));
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0)), canary);
         }},
        {"playback holds the played sub-file with 15398; 15395 and 15396 are tried every tick",
         {40000, 70000},
         {0, 1},
         nullptr,
         [&](Case& c) {
             // Playback is set up in the owner first and sub-file 0 is then opened directly,
             // without a tick.
             engine([&] {
                 c.s.owner.vod_mode = 1;
                 c.s.owner.vod_index = 0;
                 c.s.owner.pieces_ok_without_checker = false;
                 EXPECT_EQ(bfm_vod_only_open_file_info(&c.s.fm, 0), SUCCESS);
             });
             c.put_all(0, 5);
             ASSERT_TRUE(eventually([&] { return c.s.err_code(0) == BFM_HOLD_PIECES; }));
             // A baseline, since the piece test has already run an unknown number of times while
             // the row waited for the hold.
             const u32 tests = ask<u32>([&] { return c.s.owner.piece_tests; });
             c.ticks(3);
             EXPECT_EQ(ask<u32>([&] { return c.s.owner.piece_tests; }), tests + 3) << "the piece test each tick";
             // With the pieces good the first hold ends and the next takes over: a complete
             // sub-file that is being played keeps its working file and is not yet finished.
             engine([&] { c.s.owner.pieces_ok_without_checker = true; });
             c.ticks(3);
             EXPECT_EQ(c.err(0), static_cast<u32>(BFM_HOLD_PLAYING));
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_DOWNLOADING));
             EXPECT_EQ(ask<u32>([&] { return c.s.owner.task_success; }), 0u);
             EXPECT_EQ(c.started(), (std::vector<u32>{0})) << "playback opens nothing else";
             // Ending playback removes the last obstacle, and a single tick is enough to take
             // sub-file 0 to success.
             engine([&] { c.s.owner.vod_mode = 0; });
             c.ticks(1);
             ASSERT_TRUE(c.wait_status(0, BT_SUB_FILE_SUCCESS));
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(0)), kxm_test::random_bytes(40000, 5));
             // 15396 (the content id could not be computed): the next tick goes to the success steps
             // again, without the piece test.
             engine([&] { c.s.owner.pieces_ok_without_checker = false; });
             // With playback over, an ordinary tick starts sub-file 1, which had to wait until
             // now.
             c.tick();
             c.put_all(1, 6);
             ASSERT_TRUE(eventually([&] { return c.s.err_code(1) == BFM_HOLD_PIECES; }));
             // The code is set by hand to reach this state. The owner still refuses the pieces, so
             // the success below proves that the piece test was skipped.
             engine([&] { c.s.fm.sub_files[1].err_code = BFM_HOLD_CID_LATER; });
             c.tick();
             ASSERT_TRUE(c.wait_status(1, BT_SUB_FILE_SUCCESS));
             EXPECT_EQ(kxm_test::read_file_bytes(c.path(1)), kxm_test::random_bytes(70000, 6));
         }},
        {"a folder that would leave the data path is refused before anything is made",
         {40000, 0},
         {0, 1},
         [&](Case& c) {
             // run_row has already made "t" as a real folder; it must go before a link can take
             // its name. The link leads to the work folder, which lies outside the data path.
             rmdir(c.folder.c_str());
             ASSERT_EQ(symlink(work_.path().c_str(), (c.data + "t").c_str()), 0);
         },
         [&](Case& c) {
             // f1 has size 0 and would be made during the open, so it is refused there already. f0
             // is refused only at the tick that would open it.
             EXPECT_EQ(c.status(1), static_cast<u32>(BT_SUB_FILE_FAILED));
             EXPECT_EQ(c.err(1), static_cast<u32>(BT_ERR_PATH_OUTSIDE));
             c.tick();
             EXPECT_EQ(c.status(0), static_cast<u32>(BT_SUB_FILE_FAILED));
             EXPECT_EQ(c.err(0), static_cast<u32>(BT_ERR_PATH_OUTSIDE));
             // Looks in the folder the link points to, where the files would have landed had the
             // link been followed.
             EXPECT_FALSE(exists(work_.file("f0.qd")));
             EXPECT_FALSE(exists(work_.file("f1")));
             c.tick();
             // Both sub-files have failed by now, and this further tick passes their code on as
             // the result of the whole task.
             EXPECT_EQ(ask<int>([&] { return c.s.owner.failed_code; }), BT_ERR_PATH_OUTSIDE);
         }},
    };
    for (const Row& row : rows) run_row(row);
}

// Teardown while the sub-files write, a sub-file read and a temp-file read are out: every read
// hears its end once, the owner hears the last close once, and no message or record is left (the
// sanitizer builds watch the records).
TEST_F(FileManager, TeardownWithReadsAndWritesInFlightTellsTheOwnerOnceAfterTheLastClose) {
    // The setting is read when the module starts, so the engine has to be restarted for it to
    // count. Six places let one tick open all the sub-files, where the limit in the table above is
    // three.
    stop_engine();
    start_engine("bt.sub_file_max_num=6\n");
    EXPECT_EQ(bfm_get_settings().sub_file_max_num, 6u) << "read at the module start";
    bt_storage::Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, 4072, &p), "");
    // Taken before any storage exists, so that the count at the end can be compared with it and
    // not with zero.
    const u32 messages = ask<u32>([] { return asyn_frame_live_message_count(); });
    Storage s;
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), {0, 1, 2, 3, 4, 5}, true, true), SUCCESS);
        s.tick();
    });
    // The payload as the checker sees it, with padding between the files, so that units are
    // numbered across the whole torrent.
    const std::vector<u8> padded = ask<std::vector<u8>>([&] { return bt_storage::padded_bytes(&s.sw, p.bytes); });
    auto feed_file = [&](u32 index) {
        engine([&] {
            // Turns a sub-file into its range of padded units: unit u of the file is padding_start
            // + u in the stream given to feed.
            const BT_RANGE_SWITCH_ENTRY& e = s.sw.entries[index];
            for (u32 u = 0; u < e.unit_count; ++u) s.feed(padded, RANGE{e.padding_start + u, 1});
        });
    };
    // f3 is fed whole so that it has something to read back, f4 gets only its first unit so that
    // most of its writing is still to come.
    feed_file(3);
    engine([&] { s.feed(padded, RANGE{s.sw.entries[4].padding_start, 1}); });
    const RANGE first_unit = {0, 1};
    // Three conditions the teardown needs: f3's first unit is on the disk, f4's file is open, and
    // the temp file holds at least one valid range.
    ASSERT_TRUE(eventually([&] { return bfm_range_is_write(&s.fm, 3, &first_unit) == 1; }));
    ASSERT_TRUE(eventually([&] { return s.fm.sub_files[4].file_state == BFM_FILE_OPEN; }));
    ASSERT_TRUE(eventually([&] { return range_list_size(&s.checker.tmp_file.valid_ranges) != 0; }));

    // State of one read: its callback counts the ends and keeps the result. `result` starts at 1,
    // which is not SUCCESS, so a read that never ended can't look like a good one. The buffer must
    // live until the read has ended.
    struct Read {
        std::vector<u8> buffer = std::vector<u8>(bt_storage::kUnit);
        RANGE_DATA_BUFFER request{};
        u32 ends = 0;
        int result = 1;
    } disk, tmp;
    disk.request = RANGE_DATA_BUFFER{{0, 1}, bt_storage::kUnit, bt_storage::kUnit, disk.buffer.data()};
    // The reads, the last feeds and the close share one engine call. Were they split, the engine
    // could complete some of them in between and the teardown would find nothing in flight.
    engine([&] {
        ASSERT_EQ(bfm_read_data_buffer(
                      &s.fm, 3, &disk.request,
                      [](TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32) {
                          static_cast<Read*>(user)->ends++;
                          static_cast<Read*>(user)->result = result;
                          return 0;
                      },
                      &disk),
                  SUCCESS);
        // Reads a unit from the first valid range, as a fixed number might name one that the temp
        // file does not hold.
        tmp.request = RANGE_DATA_BUFFER{{s.checker.tmp_file.valid_ranges.head->range.index, 1}, bt_storage::kUnit,
                                        bt_storage::kUnit, tmp.buffer.data()};
        ASSERT_EQ(bt_checker_read_tmp_file(
                      &s.checker, &tmp.request,
                      [](void* user, RANGE_DATA_BUFFER*, int result) {
                          static_cast<Read*>(user)->ends++;
                          static_cast<Read*>(user)->result = result;
                          return 0;
                      },
                      &tmp),
                  SUCCESS);
        // The rest of f4 (3 MiB) and the temp file's units: writes posted when the teardown starts.
        const BT_RANGE_SWITCH_ENTRY& e = s.sw.entries[4];
        for (u32 u = 1; u < e.unit_count; ++u) s.feed(padded, RANGE{e.padding_start + u, 1});
        // Proves that writes are really out, for f4 and for the temp file, at the moment of the
        // close; otherwise the test could pass without testing anything.
        EXPECT_NE(s.fm.sub_files[4].file->tmp_file->writes_outstanding, 0u);
        EXPECT_NE(s.checker.tmp_file.current_write, nullptr);
        s.close();
    });
    ASSERT_TRUE(eventually([&] { return s.owner.task_stops == 1 && disk.ends == 1 && tmp.ends == 1; }));
    // Waiting for counts of 1 would miss a second call that comes later, so the test allows some
    // more time and then checks the same counts again.
    yb_sleep(300);
    EXPECT_EQ(ask<u32>([&] { return s.owner.task_stops; }), 1u);
    EXPECT_EQ(ask<u32>([&] { return disk.ends; }), 1u);
    EXPECT_EQ(ask<u32>([&] { return tmp.ends; }), 1u);
    const int disk_result = ask<int>([&] { return disk.result; });
    const int tmp_result = ask<int>([&] { return tmp.result; });
    // Both ends are right, depending on whether the read was done before the teardown reached it.
    // What matters is that it ended once.
    EXPECT_TRUE(disk_result == SUCCESS || disk_result == FM_ERR_READ_CANCELLED) << disk_result;
    EXPECT_TRUE(tmp_result == SUCCESS || tmp_result == FM_ERR_READ_CANCELLED) << tmp_result;
    // Comes only after the stop and both reads have been reported, as callbacks until then still
    // use the storage and the buffers.
    engine([&] { s.finish(); });
    EXPECT_TRUE(eventually([&] { return asyn_frame_live_message_count() == messages; }))
        << ask<u32>([] { return asyn_frame_live_message_count(); }) << " messages, " << messages << " before";
    // Stopped before its end: the records stay for the next run.
    EXPECT_TRUE(exists(data_path() + "payload/f4.qd.cfg"));
    EXPECT_TRUE(exists(data_path() + "payload/" + s.tmp_name + ".cfg"));
}

TEST_F(FileManager, InitRefusesWantedListsItCannotKeep) {
    const std::string torrent = work_.file("two.torrent");
    ASSERT_TRUE(kxm_test::write_file(torrent, torrent_text({40000, 70000}, 4 * kMiB)));
    // One parsed torrent serves all the rows. It is destroyed at the very end, after each manager
    // that was given it has been closed.
    TORRENT* parsed = nullptr;
    engine([&] {
        ASSERT_EQ(tp_create(&parsed, TORRENT_SWITCH_MODE_DEFAULT), SUCCESS);
        ASSERT_EQ(tp_parse_seed(parsed, torrent.c_str()), SUCCESS);
    });
    // `with_torrent` set to false passes a null torrent; `code` is what the init must return.
    struct Row {
        const char* name;
        std::vector<u32> wanted;
        bool with_torrent;
        std::string path;
        int code;
    };
    const std::string data = data_path();
    // The files are 0 and 1, so 2 is the first index past them. The long path is one slash and
    // 4,095 letters, 4,096 bytes in all.
    const std::vector<Row> rows = {
        {"an index past the files", {0, 2}, true, data, TP_ERR_FILE_INDEX},
        {"an index twice", {1, 0, 1}, true, data, ERR_ELEMENT_EXISTS},
        {"no torrent", {0}, false, data, BFM_ERR_REFUSED},
        {"a data path of 4,096 bytes", {0}, true, "/" + std::string(4095, 'd'), FILE_INFO_ERR_TOO_LONG},
        {"both files, any order", {1, 0}, true, data, SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Owner and manager are new for each row, so a refused init can't leave state behind for
        // the next one.
        bt_storage::RecordingOwner owner;
        BT_FILE_MANAGER fm{};
        const int ret = ask<int>([&] {
            const BT_DATA_OWNER o = owner.owner();
            return bfm_init_struct(&fm, &o, row.with_torrent ? parsed : nullptr, row.wanted.data(),
                                   static_cast<u32>(row.wanted.size()), row.path.c_str(), static_cast<u32>(row.path.size()));
        });
        EXPECT_EQ(ret, row.code);
        // Only an init that succeeded is undone; a refused one has nothing to close and its owner
        // expects no stop.
        if (ret != SUCCESS) continue;
        // The list was given as {1, 0}, so the manager keeps the sub-files in file order and not
        // in the order asked for.
        EXPECT_EQ(fm.sub_files[0].file_index, 0u);
        EXPECT_EQ(fm.sub_files[1].file_index, 1u);
        EXPECT_EQ(fm.wanted_size, 110000u);
        engine([&] { bfm_uninit_struct(&fm); });
        // Waits for the stop even though no file was opened, because the manager and its owner go
        // out of scope with this row.
        EXPECT_TRUE(eventually([&] { return owner.task_stops == 1; }));
    }
    engine([&] { tp_destroy(parsed); });
}

// Accepted bytes by the kind of their source: a scripted own-P2P kind gives each peer its origin.
struct TestPeer {
    // Has to stay the first member: test_peer_from gets a pointer to it and casts that to the
    // whole TestPeer.
    RESOURCE head;
    u32 from;
};
u32 test_peer_from(RESOURCE* resource) { return reinterpret_cast<TestPeer*>(resource)->from; }

TEST_F(FileManager, PutDataCountsBytesByTheirSource) {
    const std::string torrent = work_.file("one.torrent");
    // 30 units for ten puts: the sub-file stays incomplete, so finishing steps do not interfere
    // with the counters.
    ASSERT_TRUE(kxm_test::write_file(torrent, torrent_text({30 * bt_storage::kUnit}, 4 * kMiB)));
    Storage s;
    std::vector<RESOURCE*> made;
    TestPeer peers[5] = {};
    RESOURCE bt_peer{};
    engine([&] {
        RESOURCE_KIND_OPS kind = {};
        kind.get_from = test_peer_from;
        // Replaces the P2P kind for the whole engine, not only for this test, hence the reset to
        // null at the end.
        rk_register_resource_kind(RESOURCE_TYPE_P2P, &kind);
        // The order fixes which peer is which: peers[0] is the CDN one, then VIP, nimbo, assist
        // and tracker.
        const u32 froms[5] = {P2P_FROM_CDN, P2P_FROM_VIP_HUB, P2P_FROM_NIMBO, P2P_FROM_ASSIST, P2P_FROM_TRACKER};
        for (int i = 0; i < 5; ++i) {
            init_resource_info(&peers[i].head, RESOURCE_TYPE_P2P);
            peers[i].from = froms[i];
        }
        init_resource_info(&bt_peer, RESOURCE_TYPE_BT);
        // Makes two HTTP resources that differ only in the nimbo mark: made[0] is plain, made[1]
        // carries it.
        for (u32 nimbo : {0u, 1u}) {
            const std::string url = "http://127.0.0.1:1/f";
            RESOURCE_PARAM param = {};
            param.url = url.c_str();
            param.url_length = static_cast<u32>(url.size());
            param.is_nimbo = nimbo;
            RESOURCE* r = nullptr;
            ASSERT_EQ(rk_resource_create(RESOURCE_TYPE_HTTP, &param, &r), SUCCESS);
            made.push_back(r);
        }
        const std::string ftp = "ftp://127.0.0.1:1/f";
        RESOURCE_PARAM param = {};
        param.url = ftp.c_str();
        param.url_length = static_cast<u32>(ftp.size());
        RESOURCE* r = nullptr;
        ASSERT_EQ(rk_resource_create(RESOURCE_TYPE_FTP, &param, &r), SUCCESS);
        made.push_back(r);
        ASSERT_EQ(s.open(torrent, data_path(), {0}, false, true), SUCCESS);
        s.tick();
    });
    // One unit from each source, in this order.
    std::vector<RESOURCE*> sources = {made[0], made[1], made[2]};
    for (TestPeer& peer : peers) sources.push_back(&peer.head);
    sources.push_back(&bt_peer);
    sources.push_back(nullptr);  // copied from the temp file: counted nowhere
    engine([&] {
        for (u32 u = 0; u < sources.size(); ++u) {
            const RANGE range = {u, 1};
            u32 buffer_length = bt_storage::kUnit;
            u8* buffer = nullptr;
            ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
            ASSERT_EQ(bfm_put_data(&s.fm, 0, &range, &buffer, bt_storage::kUnit, buffer_length, sources[u]), SUCCESS);
        }
    });
    const u64 unit = bt_storage::kUnit;
    struct Counters {
        u64 server, peer, vip, nimbo, bt;
    };
    // All the counters are fetched in one engine call, so they belong to the same moment.
    const Counters sub = ask<Counters>([&] {
        Counters c{};
        bfm_get_sub_file_dl_size(&s.fm, 0, &c.server, &c.peer, &c.vip, &c.nimbo, &c.bt);
        return c;
    });
    // The task-wide getter has no nimbo output, so `nimbo` stays 0 here and is not checked.
    const Counters all = ask<Counters>([&] {
        Counters c{};
        bfm_get_dl_size(&s.fm, &c.server, &c.peer, &c.vip, &c.bt);
        return c;
    });
    // Server: HTTP and FTP (the nimbo copy is the sub-file's nimbo bytes); peers: CDN, nimbo, assist
    // and tracker peers (the nimbo peer also in nimbo bytes); the VIP peer apart.
    EXPECT_EQ(sub.server, 2 * unit);
    // Units 1 and 5, the nimbo HTTP copy and the nimbo peer.
    EXPECT_EQ(sub.nimbo, 2 * unit);
    // Units 3, 5, 6 and 7. Unit 5 is also in the nimbo sum, so adding up the sub-file's counters
    // gives ten units though only nine had a source.
    EXPECT_EQ(sub.peer, 4 * unit);
    EXPECT_EQ(sub.vip, unit);
    EXPECT_EQ(sub.bt, unit);
    // Units 0, 1 and 2: the task-wide count has no nimbo share and puts the nimbo HTTP copy with
    // the servers, so it is one unit above the sub-file's.
    EXPECT_EQ(all.server, 3 * unit);
    EXPECT_EQ(all.peer, 4 * unit);
    EXPECT_EQ(all.vip, unit);
    EXPECT_EQ(all.bt, unit);
    // Unit 6 alone; it is part of the peer bytes as well.
    EXPECT_EQ(ask<u64>([&] { return bfm_get_assist_peer_dl_size(&s.fm); }), unit);
    EXPECT_EQ(ask<u64>([&] { return s.owner.peer_bytes; }), 2 * unit) << "the task counts its VIP and nimbo peers";
    close(s);
    engine([&] {
        // The resources go after the storage has closed, since the manager was given pointers to
        // them. The reference lets the destroy call work on the vector's own entries.
        for (RESOURCE*& r : made) rk_resource_destroy(&r);
        rk_register_resource_kind(RESOURCE_TYPE_P2P, nullptr);
    });
}

}  // namespace
