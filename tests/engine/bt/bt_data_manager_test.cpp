// test-labels: unit concurrency
// The BT data manager in process with its real storage, range switch and piece checker, on the
// engine started through kx_init under the test clock. The test plays the dispatcher (it reads the
// dispatcher interface) and the pipes (bt and speedup pipe tables as the module start filled them):
// mktorrent fixtures are rebuilt byte for byte from shuffled, duplicated deliveries of three
// resources; a range over two sub-files is dropped with its buffer back; corrupted pieces blame
// their only source, fail a sub-file past the correction limit (15383) and end the task when only an
// origin could correct them (15378); files complete at creation end the task without a report.
// Then the dispatcher's slices, temp ranges, priority and play windows, the speedup length rule,
// the hub block hashes beside the torrent's pieces, and the upload readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/bt/bt_data_manager_env.h"
#include "tests/engine/bt/bt_test_env.h"

namespace {

using bt_dm::calls;
using bt_dm::DataManagerTest;
using bt_dm::FileSlots;
using bt_dm::kUnit;
using bt_dm::pool_held;
using bt_dm::Task;
using bt_storage::Payload;

const u32 kSeed = 73;

// A mktorrent fixture of seeded files f0, f1 ... of the given sizes in <work>/<name>.
std::string make_fixture(const std::string& work, const std::string& name, const std::vector<u64>& sizes, int log2,
                         Payload* out) {
    out->folder = work + "/" + name;
    out->torrent = work + "/" + name + ".torrent";
    mkdir(out->folder.c_str(), 0755);
    out->files.clear();
    out->bytes.clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
        out->files.push_back(kxm_test::random_bytes(sizes[i], kSeed + static_cast<u32>(i)));
        out->bytes.insert(out->bytes.end(), out->files.back().begin(), out->files.back().end());
        if (!kxm_test::write_file(out->folder + "/f" + std::to_string(i), out->files.back())) return "write failed";
    }
    return bt_test::make_torrent(out->folder, out->torrent, log2, {{"http://127.0.0.1:1/announce"}});
}

// A torrent of files "t/f0" ... (one file: that file alone) whose piece hashes nothing checks.
std::string fake_torrent(const std::vector<u64>& sizes, u32 piece_length) {
    using bt_test::bdict;
    using bt_test::bint;
    using bt_test::blist;
    using bt_test::bstr;
    u64 total = 0;
    std::string files = "l";
    for (size_t i = 0; i < sizes.size(); ++i) {
        files += bdict({{"length", bint(static_cast<long long>(sizes[i]))}, {"path", blist({bstr("f" + std::to_string(i))})}});
        total += sizes[i];
    }
    files += "e";
    const u64 pieces = (total + piece_length - 1) / piece_length;
    return bdict({{"announce", bstr("http://127.0.0.1:1/announce")},
                  {"info", bdict({{"files", files},
                                  {"name", bstr("t")},
                                  {"piece length", bint(piece_length)},
                                  {"pieces", bstr(std::string(pieces * 20, 'h'))}})}});
}

std::vector<RANGE> ranges_of(const RANGE_LIST* list) {
    std::vector<RANGE> out;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}
std::string text(const std::vector<RANGE>& ranges) {
    std::string s;
    for (const RANGE& r : ranges) s += "[" + std::to_string(r.index) + "," + std::to_string(r.num) + "]";
    return s;
}

std::string text_of(const std::vector<std::pair<u32, int>>& reports) {
    std::string s;
    for (const auto& r : reports) s += std::to_string(r.first) + ":" + std::to_string(r.second) + " ";
    return s;
}

class DataManager : public DataManagerTest {
protected:
    // Which resource delivers a unit and whether its bytes are flipped; by default the three
    // resources in turn, nothing flipped.
    std::function<u32(u32 unit)> source_of = [](u32 unit) { return unit % 3; };
    std::function<u64(u32 unit)> flip_of = [](u32) { return ~0ull; };
    // Sub-files whose units come through their speedup pipe instead of the bt pipe.
    std::vector<u32> speedup_files;

    bool fill_temp_file_of_f3(Task& t, const Payload& p, const std::string& data);

    // One dispatcher round: every missing unit the interface gives, shuffled, about one in eight
    // twice; each unit through its source's pipe.
    void deliver_round(Task& t, const std::vector<u8>& padded, const Payload& p, u32 round) {
        engine([&] {
            std::vector<RANGE> units;
            std::mt19937 rng(kSeed + round);
            for (const RANGE& r : t.uncomplete()) {
                for (u32 u = 0; u < r.num; ++u) {
                    units.push_back(RANGE{r.index + u, 1});
                    if (rng() % 8 == 0) units.push_back(units.back());
                }
            }
            std::shuffle(units.begin(), units.end(), rng);
            for (const RANGE& unit : units) {
                RESOURCE* res = &t.resources[source_of(unit.index)];
                u32 file = 0;
                RANGE in_file{};
                brs_padding_range_to_sub_file_range(t.sw(), &unit, &file, &in_file);
                const bool speedup = std::find(speedup_files.begin(), speedup_files.end(), file) != speedup_files.end();
                if (speedup && t.speedup_pipes.count(file) != 0) {
                    const u64 size = p.files[file].size();
                    const u32 length = static_cast<u32>(std::min<u64>(kUnit, size - static_cast<u64>(in_file.index) * kUnit));
                    EXPECT_EQ(t.put_speedup(file, p.files[file], in_file, length, res), SUCCESS);
                } else {
                    EXPECT_EQ(t.put_bt(padded, unit, res, flip_of(unit.index)), SUCCESS);
                }
            }
        });
    }
    // Rounds of deliveries and seconds until the data manager's status leaves 101 (at most 4 min).
    u32 download(Task& t, const Payload& p) {
        const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p.bytes);
        for (u32 round = 0; round < 240; ++round) {
            const u32 status = ask<u32>([&] { return bdm_get_status_code(&t.dm); });
            if (status != BDM_STATUS_DOWNLOADING) return status;
            deliver_round(t, padded, p, round);
            run(t, 1000);
        }
        return ask<u32>([&] { return bdm_get_status_code(&t.dm); });
    }
    void expect_files(const Payload& p, const std::string& data, const std::string& name,
                      const std::vector<u32>& wanted) {
        for (u32 i : wanted) {
            const std::string path = data + name + "/f" + std::to_string(i);
            EXPECT_EQ(kxm_test::read_file_bytes(path), p.files[i]) << path;
        }
    }
};

TEST_F(DataManager, ShuffledDeliveriesOfThreeResourcesRebuildTheFixture) {
    for (int log2 : {15, 14}) {
        SCOPED_TRACE("pieces of 2^" + std::to_string(log2));
        Payload p;
        ASSERT_EQ(bt_storage::make_payload(work_.path(), log2, kSeed, &p), "");
        kxm_test::TempDir downloads;
        const std::string data = downloads.path() + "/";
        const std::vector<u32> wanted = {0, 1, 2, 3, 4, 5};
        const u32 held_before = ask<u32>([] { return pool_held(); });
        calls() = bt_dm::TaskCalls{};
        Task t;
        engine([&] { ASSERT_EQ(t.open(p.torrent, data, wanted), SUCCESS); });
        // A range over the ends of f0 and f1 lies in no single sub-file: dropped, buffer back.
        engine([&] {
            const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p.bytes);
            const u32 held = pool_held();
            const RANGE across = {t.padding_of(0).index + t.padding_of(0).num - 1, 2};
            EXPECT_EQ(t.put_bt(padded, across, &t.resources[0]), SUCCESS);
            EXPECT_EQ(pool_held(), held);
            EXPECT_FALSE(t.received(RANGE{across.index, 1}));
            EXPECT_FALSE(t.received(RANGE{across.index + 1, 1}));
        });
        speedup_files = {4};  // the 3 MiB file comes through its P2SP pipe
        EXPECT_EQ(download(t, p), BDM_STATUS_SUCCESS);
        EXPECT_EQ(calls().task_success, 1u);
        EXPECT_EQ(calls().haves.size(), static_cast<size_t>(t.sw()->piece_count)) << "one HAVE per piece";
        std::vector<std::pair<u32, int>> reports = calls().reports;
        std::sort(reports.begin(), reports.end());
        // One success report per sub-file that had bytes to download (f2 is empty).
        EXPECT_EQ(text_of(reports), "0:0 1:0 3:0 4:0 5:0 ");
        close(t);
        expect_files(p, data, "payload", wanted);
        EXPECT_EQ(ask<u32>([] { return pool_held(); }), held_before) << "receive buffers kept after the end";
    }
}

// f3 alone: the dispatcher is also given the neighbours' units of its boundary pieces, and only
// those arrive; true once the temp file holds all of them.
bool DataManager::fill_temp_file_of_f3(Task& t, const Payload& p, const std::string& data) {
    engine([&] { ASSERT_EQ(t.open(p.torrent, data, {3}), SUCCESS); });
    if (!wait_open(t, {3})) return false;
    const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p.bytes);
    std::vector<RANGE> outside;
    engine([&] {
        const RANGE mine = t.padding_of(3);
        for (const RANGE& r : t.uncomplete()) {
            for (u32 u = r.index; u < r.index + r.num; ++u) {
                if (u >= mine.index && u < mine.index + mine.num) continue;
                outside.push_back(RANGE{u, 1});
                EXPECT_EQ(t.put_bt(padded, outside.back(), &t.resources[0]), SUCCESS);
            }
        }
    });
    EXPECT_FALSE(outside.empty()) << "the temp file's units are not asked for";
    run(t, 2000);
    // The temp file writes are asynchronous and the teardown drops those still queued.
    return !outside.empty() && eventually([&] {
        return std::all_of(outside.begin(), outside.end(), [&](const RANGE& unit) {
            return bt_is_tmp_range_valid(&t.dm.piece_checker.tmp_file, &unit) == 1;
        });
    });
}

TEST_F(DataManager, ASubsetCopiesItsBoundaryUnitsFromTheTempFile) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    kxm_test::TempDir downloads;
    const std::string data = downloads.path() + "/";
    // The task goes only once its temp file holds every unit; the file stays.
    {
        Task t;
        ASSERT_TRUE(fill_temp_file_of_f3(t, p, data)) << "the temp file did not take the neighbours' units";
        close(t);
    }
    // f3 and f4: the units of f4 the temp file holds are copied into f4, not fetched again.
    Task u;
    engine([&] { ASSERT_EQ(u.open(p.torrent, data, {3, 4}), SUCCESS); });
    EXPECT_TRUE(eventually([&] {
        bdm_on_time(&u.dm);
        return u.dm.tmp_copies > 0;
    })) << "nothing came out of the temp file";
    EXPECT_EQ(download(u, p), BDM_STATUS_SUCCESS);
    close(u);
    expect_files(p, data, "payload", {3, 4});
}

// A data sync that takes 300 ms for the temp file, so that its close ends after the sub-files'.
int slow_temp_file_sync(u32 fd) {
    char name[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), name, sizeof name - 1);
    const std::string path(name, length > 0 ? static_cast<size_t>(length) : 0);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0) usleep(300 * 1000);
    return fdatasync(static_cast<int>(fd)) == 0 || errno == EINVAL ? 0 : errno;
}

// The temp file is closed by itself, apart from the sub-files: a marked one is deleted before the
// task hears that the files are closed (and may delete the folder or free the record), even when
// its close ends last.
TEST_F(DataManager, AMarkedTempFileIsGoneWhenTheTaskHearsTheEnd) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    kxm_test::TempDir downloads;
    Task t;
    ASSERT_TRUE(fill_temp_file_of_f3(t, p, downloads.path() + "/"));
    char path[FM_PATH_SIZE] = {};
    engine([&] { ASSERT_EQ(bt_get_tmp_file_path_name(&t.dm.piece_checker.tmp_file, path, sizeof path), SUCCESS); });
    ASSERT_EQ(access(path, F_OK), 0);
    calls().watched = path;
    embedder_.fill(CI_FILE_DATA_SYNC, slow_temp_file_sync);
    engine([&] { EXPECT_EQ(bdm_set_del_tmp_flag(&t.dm), SUCCESS); });
    close(t);
    EXPECT_EQ(calls().watched_at_close, 0);
    EXPECT_NE(access(path, F_OK), 0);
}

// A fixture whose files are whole units, so that every piece of 32 KiB covers two units of its own.
class Corrections : public DataManager {
protected:
    void SetUp() override {
        DataManager::SetUp();
        ASSERT_EQ(make_fixture(work_.path(), "aligned", {65536, 1048576 + 5, 300000}, 15, &p_), "");
    }
    // The units of the piece at the given unit of f1 (padding space).
    RANGE piece_units(Task& t, u32 file_unit) {
        RANGE out{};
        const u32 piece = static_cast<u32>((t.sw()->entries[1].offset + static_cast<u64>(file_unit) * kUnit) / 32768);
        engine([&] { brs_piece_to_extra_padding_range(t.sw(), piece, &out); });
        return out;
    }
public:
    Payload p_;
};

TEST_F(Corrections, BadPiecesBlameTheirOnlySourceAndAreFetchedAgain) {
    kxm_test::TempDir downloads;
    Task t;
    engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {0, 1, 2}), SUCCESS); });
    ASSERT_TRUE(wait_open(t, {0, 1, 2}));
    const RANGE alone = piece_units(t, 8);    // resource 0 delivers it whole
    const RANGE shared = piece_units(t, 20);  // resources 0 and 1 deliver a unit each
    ASSERT_EQ(alone.num, 2u);
    ASSERT_EQ(shared.num, 2u);
    u32 round = 0;
    source_of = [&](u32 unit) -> u32 {
        if (unit == alone.index || unit == alone.index + 1 || unit == shared.index) return 0;
        if (unit == shared.index + 1) return 1;
        return 2;
    };
    // Both pieces are corrupted in the first round only.
    flip_of = [&](u32 unit) -> u64 {
        if (round != 0) return ~0ull;
        if (unit == alone.index || unit == shared.index + 1) return static_cast<u64>(unit) * kUnit + 77;
        return ~0ull;
    };
    const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p_.bytes);
    deliver_round(t, padded, p_, round);
    ASSERT_TRUE(eventually([&] { return t.error_block(alone) != nullptr && t.error_block(shared) != nullptr; }));
    engine([&] {
        ERROR_BLOCK* a = t.error_block(alone);
        ASSERT_EQ(list_size(&a->resources), 1u);
        EXPECT_EQ(a->resources.next->element, &t.resources[0]);
        EXPECT_EQ(list_size(&t.error_block(shared)->resources), 0u) << "a piece of two sources blames nobody";
        EXPECT_FALSE(t.received(alone));
        EXPECT_FALSE(t.received(shared));
        EXPECT_EQ(bdm_is_piece_ok(&t.dm, alone.index / 2), 0);
    });
    round = 1;
    EXPECT_EQ(download(t, p_), BDM_STATUS_SUCCESS);
    engine([&] { EXPECT_EQ(list_size(&t.dm.correct_manager.error_blocks), 0u) << "verified blocks stay blamed"; });
    close(t);
    expect_files(p_, downloads.path() + "/", "aligned", {0, 1, 2});
}

TEST_F(Corrections, APieceFailingPastTheLimitFailsItsSubFile) {
    kxm_test::TempDir downloads;
    Task t;
    engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {1}), SUCCESS); });
    ASSERT_TRUE(wait_open(t, {1}));
    const RANGE bad = piece_units(t, 8);
    flip_of = [&](u32 unit) -> u64 { return unit == bad.index ? static_cast<u64>(unit) * kUnit + 5 : ~0ull; };
    // The correct manager gives a block up after its fifth repeat: the sixth failure.
    EXPECT_EQ(download(t, p_), BDM_ERR_CANNOT_CORRECT);
    EXPECT_EQ(ask<u32>([&] { return t.file_status(1); }), static_cast<u32>(BT_SUB_FILE_FAILED));
    EXPECT_EQ(ask<u32>([&] { return t.file_err(1); }), static_cast<u32>(BDM_ERR_CANNOT_CORRECT));
    ASSERT_EQ(calls().reports.size(), 1u);
    EXPECT_EQ(calls().reports[0].second, BDM_ERR_CANNOT_CORRECT);
    EXPECT_EQ(calls().task_success, 0u);
    close(t);
}

TEST_F(Corrections, ACorrectionThatNeedsAnOriginEndsTheTask) {
    kxm_test::TempDir downloads;
    Task t;
    engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {1}), SUCCESS); });
    ASSERT_TRUE(wait_open(t, {1}));
    // A source the correct manager takes for an origin: a torrent has none to fall back to.
    engine([&] { correct_manager_set_origin_res(&t.dm.correct_manager, &t.resources[0]); });
    const RANGE bad = piece_units(t, 8);
    source_of = [&](u32 unit) -> u32 { return unit == bad.index || unit == bad.index + 1 ? 0 : 1; };
    flip_of = [&](u32 unit) -> u64 { return unit == bad.index ? static_cast<u64>(unit) * kUnit + 5 : ~0ull; };
    EXPECT_EQ(download(t, p_), BDM_STATUS_ORIGIN_ONLY);
    close(t);
}

TEST_F(Corrections, FilesCompleteAtCreationEndTheTaskWithoutAReport) {
    kxm_test::TempDir downloads;
    const std::string data = downloads.path() + "/";
    mkdir((data + "aligned").c_str(), 0755);
    for (u32 i : {0u, 2u}) ASSERT_TRUE(kxm_test::write_file(data + "aligned/f" + std::to_string(i), p_.files[i]));
    Task t;
    engine([&] { ASSERT_EQ(t.open(p_.torrent, data, {0, 2}), SUCCESS); });
    EXPECT_TRUE(eventually([&] {
        bdm_on_time(&t.dm);
        return bdm_get_status_code(&t.dm) == BDM_STATUS_SUCCESS;
    }));
    EXPECT_EQ(calls().task_success, 0u);
    close(t);
    expect_files(p_, data, "aligned", {0, 2});
}

TEST_F(Corrections, HubBlockHashesCheckEarlyButThePiecesDecide) {
    struct Row {
        const char* name;
        bool hashes_of_corrupted_data;  // the hub vouches for the corrupted bytes
    };
    for (const Row& row : {Row{"valid hub hashes, one corrupted unit", false},
                           Row{"hub hashes of the corrupted bytes", true}}) {
        SCOPED_TRACE(row.name);
        kxm_test::TempDir downloads;
        calls() = bt_dm::TaskCalls{};
        Task t;
        engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {1}), SUCCESS); });
        ASSERT_TRUE(wait_open(t, {1}));
        const u32 bad_unit = 20;  // block 1 of 256 KiB: file units 16-31
        const u64 bad_byte = static_cast<u64>(bad_unit) * kUnit + 9;
        std::vector<u8> vouched = p_.files[1];
        if (row.hashes_of_corrupted_data) vouched[bad_byte] ^= 0x5A;
        u32 block_size = 0;
        const std::vector<u8> hashes = bt_dm::block_hashes(vouched, &block_size);
        engine([&] {
            ASSERT_EQ(bdm_set_hub_return_info(&t.dm, 1, vouched.size(), block_size, nullptr, 0, hashes.data(),
                                              static_cast<u32>(hashes.size() / 20)),
                      SUCCESS);
        });
        const RANGE f1 = ask<RANGE>([&] { return t.padding_of(1); });
        flip_of = [&](u32 unit) -> u64 {
            return unit == f1.index + bad_unit ? static_cast<u64>(unit) * kUnit + 9 : ~0ull;
        };
        const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p_.bytes);
        deliver_round(t, padded, p_, 0);
        const RANGE block = {f1.index + 16, 16};
        const RANGE piece = piece_units(t, bad_unit);
        if (!row.hashes_of_corrupted_data) {
            EXPECT_TRUE(eventually([&] { return t.error_block(block) != nullptr; })) << "the block check did not fail";
        } else {
            EXPECT_TRUE(eventually([&] { return t.error_block(piece) != nullptr; })) << "the piece check did not fail";
            run(t, 3000);
            EXPECT_EQ(ask<u32>([&] { return t.file_status(1); }), static_cast<u32>(BT_SUB_FILE_DOWNLOADING));
            EXPECT_EQ(ask<u32>([&] { return bdm_get_status_code(&t.dm); }), static_cast<u32>(BDM_STATUS_DOWNLOADING));
            EXPECT_FALSE(ask<bool>([&] { return t.received(piece); })) << "the failed piece's units stay received";
            EXPECT_EQ(calls().task_success, 0u);
        }
        close(t);
    }
}

// ---- the dispatcher and the play windows ----

class Dispatch : public DataManager {
protected:
    // A task over a torrent of fake hashes with the given file sizes, every file wanted.
    void open_fake(Task& t, const std::vector<u64>& sizes, bool wait = true) {
        const std::string torrent = work_.file("fake.torrent");
        ASSERT_TRUE(kxm_test::write_file(torrent, fake_torrent(sizes, 4 * 1048576)));
        std::vector<u32> wanted;
        for (u32 i = 0; i < sizes.size(); ++i) wanted.push_back(i);
        engine([&] { ASSERT_EQ(t.open(torrent, downloads_.path() + "/", wanted), SUCCESS); });
        if (wait) {
            ASSERT_TRUE(wait_open(t, wanted));
        }
    }
    void mark_received(Task& t, const RANGE& units) {
        engine([&] { brdi_add_recved_range(&t.dm.range_download_info, &units); });
    }
};

TEST_F(Dispatch, ABigSubFileComesInSlicesOfAtMost1024Units) {
    Task t;
    open_fake(t, {40000ull * kUnit, 5000ull * kUnit}, false);
    // Round by round as the units arrive: never more than 1,024 units of a sub-file, each round
    // going on where the one before ended.
    u64 handed = 0;
    u32 next = 0;
    for (int round = 0; round < 6; ++round) {
        engine([&] { bdm_on_time(&t.dm); });
        const std::vector<RANGE> got = ask<std::vector<RANGE>>([&] { return t.uncomplete(); });
        ASSERT_FALSE(got.empty());
        u64 per_file[2] = {0, 0};
        for (const RANGE& r : got) {
            if (r.index < 40000) per_file[0] += std::min<u64>(r.num, 40000 - r.index);
            if (r.index + r.num > 40000) per_file[1] += r.index + r.num - std::max<u32>(r.index, 40000);
        }
        EXPECT_LE(per_file[0], 1024u) << text(got);
        EXPECT_LE(per_file[1], 1024u) << text(got);
        EXPECT_EQ(got[0].index, next) << text(got);
        next = got[0].index + got[0].num;
        for (const RANGE& r : got) mark_received(t, r);
        handed += per_file[0];
    }
    EXPECT_GT(handed, 1024u) << "the big sub-file did not move on";
    // The cut itself, one round each: a sub-file's rest below 256 units waits for the next round.
    struct Row {
        std::vector<RANGE> in, out;
    };
    const std::vector<Row> rows = {
        {{{0, 40000}}, {{0, 1024}}},
        {{{0, 800}, {900, 400}}, {{0, 800}}},
        {{{0, 700}, {800, 400}}, {{0, 700}, {800, 324}}},
        {{{0, 100}, {39990, 20}}, {{0, 100}, {39990, 20}}},
        {{{38000, 3000}}, {{38000, 1024}, {40000, 1000}}},
        {{{39900, 1200}, {42000, 300}}, {{39900, 1124}}},
    };
    for (const Row& row : rows) {
        const std::vector<RANGE> got = ask<std::vector<RANGE>>([&] {
            RANGE_LIST in, out;
            range_list_init(&in);
            range_list_init(&out);
            for (const RANGE& r : row.in) range_list_add_range(&in, &r, nullptr, nullptr);
            bdm_filter_uncomplete_rangelist(&t.dm, &in, &out);
            std::vector<RANGE> v = ranges_of(&out);
            range_list_clear(&in);
            range_list_clear(&out);
            return v;
        });
        EXPECT_EQ(text(got), text(row.out)) << "in " << text(row.in);
    }
    close(t);
}

TEST_F(Dispatch, PriorityRangesAndPlayWindows) {
    Task t;
    open_fake(t, {100ull * kUnit, 400ull * kUnit});
    const auto priority = [&](int* answer) {
        return ask<std::vector<RANGE>>([&] {
            DISPATCHER_DATA_INTERFACE di = t.interface();
            RANGE_LIST out;
            range_list_init(&out);
            *answer = di.get_priority_range(di.user_data, &out);
            std::vector<RANGE> v = ranges_of(&out);
            range_list_clear(&out);
            return v;
        });
    };
    engine([&] {
        EXPECT_EQ(bdm_set_vod_mode(&t.dm, 1), SUCCESS);
        EXPECT_EQ(t.interface().is_vod_mod(&t.dm), 1);
        RANGE_LIST emergency;
        range_list_init(&emergency);
        const RANGE units = {10, 2};  // of f1, which starts at padding unit 100
        range_list_add_range(&emergency, &units, nullptr, nullptr);
        EXPECT_EQ(bdm_set_emerge_rangelist(&t.dm, 1, &emergency), SUCCESS);
        range_list_clear(&emergency);
        EXPECT_EQ(bdm_get_vod_file_index(&t.dm), 1);
    });
    int answer = -1;
    EXPECT_EQ(text(priority(&answer)), "[110,2]");
    EXPECT_EQ(answer, 0);
    // Each window is the next one once the one before has arrived, minus what is received.
    EXPECT_EQ(text(ask<std::vector<RANGE>>([&] { return t.uncomplete(); })), "[112,32]");
    mark_received(t, {112, 32});
    mark_received(t, {150, 1});
    EXPECT_EQ(text(ask<std::vector<RANGE>>([&] { return t.uncomplete(); })), "[144,6][151,57]");
    mark_received(t, {144, 64});
    EXPECT_EQ(text(ask<std::vector<RANGE>>([&] { return t.uncomplete(); })), "[208,96]");
    // The priority ranges are served until they arrive, then cleared with the answer 1.
    mark_received(t, {110, 2});
    EXPECT_EQ(text(priority(&answer)), "");
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(text(priority(&answer)), "");
    EXPECT_EQ(answer, 0);
    // Past the played file's end the whole file minus what arrived.
    mark_received(t, {208, 292});
    EXPECT_EQ(text(ask<std::vector<RANGE>>([&] { return t.uncomplete(); })), "[100,10]");
    close(t);
}

TEST_F(Dispatch, ASpeedupRangeShortOfWholeUnitsMustEndAtItsSubFilesEnd) {
    Task t;
    open_fake(t, {2ull * kUnit + 10, 10ull * kUnit});
    const std::vector<u8> bytes = kxm_test::random_bytes(3 * kUnit, kSeed);
    engine([&] {
        const u32 held = pool_held();
        EXPECT_EQ(t.put_speedup(1, bytes, {0, 3}, 2 * kUnit + 10, &t.resources[0]), SUCCESS);
        EXPECT_EQ(pool_held(), held) << "the refused buffer was kept";
        EXPECT_FALSE(t.received(t.padding_of(1)) || t.received(RANGE{t.padding_of(1).index, 1}));
        EXPECT_EQ(t.put_speedup(0, bytes, {0, 3}, 2 * kUnit + 10, &t.resources[0]), SUCCESS);
        EXPECT_TRUE(t.received(t.padding_of(0)));
        EXPECT_EQ(t.put_speedup(1, bytes, {0, 3}, 3 * kUnit, &t.resources[0]), SUCCESS);
        EXPECT_TRUE(t.received(RANGE{t.padding_of(1).index, 3}));
        // A bt pipe's data must be as long as its range's torrent bytes.
        const std::vector<u8> padded(static_cast<size_t>(20) * kUnit, 7);
        const RANGE unit = {t.padding_of(1).index + 5, 1};
        const u32 before = pool_held();
        EXPECT_EQ(t.put_bt(padded, unit, &t.resources[0], ~0ull, kUnit - 1), SUCCESS);
        EXPECT_FALSE(t.received(unit));
        EXPECT_EQ(pool_held(), before) << "the short buffer was kept";
    });
    close(t);
}

// ---- the upload readers ----

struct Answer {
    int calls = 0;
    int code = 0;
    u32 bytes = 0;
    std::vector<u8> data;
};

int on_answer(void* user, BT_RANGE*, u8* buffer, int code, u32 bytes) {
    auto* a = static_cast<Answer*>(user);
    a->calls++;
    a->code = code;
    a->bytes = bytes;
    a->data.assign(buffer, buffer + bytes);
    return 0;
}

class UploadReaders : public Corrections {
public:
    // The rows below reach these through the fixture.
    using DataManagerTest::close;
    using DataManagerTest::run;
    using StorageTest::ask;
    using StorageTest::engine;
    using StorageTest::eventually;
    using Corrections::p_;

    // A request over the last 100 bytes of f0 and the first 100 of f1 (units 3 and 4).
    static constexpr u64 kAt = 65536 - 100;
    static constexpr u32 kLength = 200;

    std::vector<u8> expected() const {
        std::vector<u8> all = p_.bytes;
        return std::vector<u8>(all.begin() + kAt, all.begin() + kAt + kLength);
    }
    // Puts one padding unit with its true bytes.
    void put_unit(Task& t, u32 unit) {
        const std::vector<u8> padded = bt_storage::padded_bytes(t.sw(), p_.bytes);
        engine([&] { EXPECT_EQ(t.put_bt(padded, RANGE{unit, 1}, &t.resources[0]), SUCCESS); });
    }
    void flush(Task& t) {
        engine([&] { bfm_notify_flush_data(&t.dm.file_manager); });
    }
    bool written(Task& t, u32 file, u32 unit) {
        return eventually([&] {
            const RANGE one = {unit, 1};
            return bdm_range_is_write(&t.dm, file, &one) == 1;
        });
    }
    // A request whose buffer and range record come from yb_malloc (a cleared request frees them).
    int request(Task& t, Answer* a, BT_RANGE** range_out = nullptr, u8** buffer_out = nullptr) {
        return ask<int>([&] {
            void* r = nullptr;
            void* b = nullptr;
            yb_malloc(sizeof(BT_RANGE), &r);
            yb_malloc(kLength, &b);
            auto* range = static_cast<BT_RANGE*>(r);
            *range = BT_RANGE{kAt, kLength};
            if (range_out != nullptr) *range_out = range;
            if (buffer_out != nullptr) *buffer_out = static_cast<u8*>(b);
            const int ret = bdm_bt_pipe_read_data_buffer(&t.dm, range, static_cast<u8*>(b), kLength, on_answer, a);
            if (ret != SUCCESS) {
                yb_free(b);
                yb_free(r);
            }
            return ret;
        });
    }
    void release(Answer& a, BT_RANGE* range, u8* buffer) {
        if (a.calls == 0) return;
        yb_free(buffer);
        yb_free(range);
    }
};

TEST_F(UploadReaders, Table) {
    struct Row {
        const char* name;
        std::function<void(UploadReaders*, Task&)> run;
    };
    const std::vector<Row> rows = {
        {"both units cached: answered at once with the full length",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 3);
             s->put_unit(t, 4);
             Answer a;
             BT_RANGE* range = nullptr;
             u8* buffer = nullptr;
             ASSERT_TRUE(s->ask<bool>([&] {
                 const RANGE u3 = {3, 1}, u0 = {0, 1};
                 return bdm_range_is_cache(&t.dm, 0, &u3) == 1 && bdm_range_is_cache(&t.dm, 1, &u0) == 1;
             })) << "the units were written at once";
             EXPECT_EQ(s->request(t, &a, &range, &buffer), SUCCESS);
             EXPECT_EQ(a.calls, 1) << "a cached request waits";
             EXPECT_EQ(a.code, 0);
             EXPECT_EQ(a.bytes, kLength);
             EXPECT_EQ(a.data, s->expected());
             s->release(a, range, buffer);
         }},
        {"second unit received but not written: the 500-ms retry, then the answer",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 4);
             FileSlots::hold_writes = true;
             s->flush(t);
             ASSERT_TRUE(s->eventually([] { return FileSlots::held_writes > 0; }));
             s->put_unit(t, 3);
             Answer a;
             BT_RANGE* range = nullptr;
             u8* buffer = nullptr;
             EXPECT_EQ(s->request(t, &a, &range, &buffer), SUCCESS);
             s->run(t, 1500);
             EXPECT_EQ(s->ask<int>([&] { return a.calls; }), 0) << "answered before the unit was on disk";
             EXPECT_EQ(bprm_live_count(), 1u);
             FileSlots::hold_writes = false;
             ASSERT_TRUE(s->written(t, 1, 0));
             s->run(t, 500);
             EXPECT_TRUE(s->eventually([&] { return a.calls == 1; }));
             EXPECT_EQ(a.code, 0);
             EXPECT_EQ(a.bytes, kLength);
             EXPECT_EQ(a.data, s->expected());
             EXPECT_EQ(bprm_live_count(), 0u);
             s->release(a, range, buffer);
         }},
        {"a unit read that fails four times: 15380 and the bytes before",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 4);
             s->flush(t);
             ASSERT_TRUE(s->written(t, 1, 0));
             s->put_unit(t, 3);  // cached: its 100 bytes are in the buffer before the disk part
             const u32 held = s->ask<u32>([] { return pool_held(); });
             FileSlots::failed_reads = 0;
             FileSlots::fail_reads = true;
             Answer a;
             BT_RANGE* range = nullptr;
             u8* buffer = nullptr;
             EXPECT_EQ(s->request(t, &a, &range, &buffer), SUCCESS);
             EXPECT_TRUE(s->eventually([&] { return a.calls == 1; }));
             FileSlots::fail_reads = false;
             EXPECT_EQ(a.code, BDR_ERR_READ_FAILED);
             EXPECT_EQ(a.bytes, 100u);
             EXPECT_GE(FileSlots::failed_reads.load(), 4u) << "one read and three retries";
             EXPECT_EQ(s->ask<u32>([] { return pool_held(); }), held) << "the reader kept its buffer";
             s->release(a, range, buffer);
         }},
        {"a sub-file with hub block hashes: -1",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 3);
             s->put_unit(t, 4);
             u32 block_size = 0;
             const std::vector<u8> hashes = bt_dm::block_hashes(s->p_.files[1], &block_size);
             s->engine([&] {
                 ASSERT_EQ(bdm_set_hub_return_info(&t.dm, 1, s->p_.files[1].size(), block_size, nullptr, 0,
                                                   hashes.data(), static_cast<u32>(hashes.size() / 20)),
                           SUCCESS);
             });
             Answer a;
             EXPECT_EQ(s->request(t, &a), -1);
             EXPECT_EQ(a.calls, 0);
         }},
        {"a cleared request never calls back",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 4);
             FileSlots::hold_writes = true;
             s->flush(t);
             ASSERT_TRUE(s->eventually([] { return FileSlots::held_writes > 0; }));
             s->put_unit(t, 3);
             Answer a;
             EXPECT_EQ(s->request(t, &a), SUCCESS);
             s->run(t, 600);
             EXPECT_EQ(bprm_live_count(), 1u);
             s->engine([&] { bdm_bt_pipe_clear_read_data_buffer(&t.dm, &a); });
             EXPECT_EQ(bprm_live_count(), 0u) << "a request waiting on its timer ends at once";
             FileSlots::hold_writes = false;
             ASSERT_TRUE(s->written(t, 1, 0));
             s->run(t, 1500);
             EXPECT_EQ(s->ask<int>([&] { return a.calls; }), 0);
         }},
        {"teardown ends every pending reader without a callback",
         [](UploadReaders* s, Task& t) {
             s->put_unit(t, 4);
             FileSlots::hold_writes = true;
             s->flush(t);
             ASSERT_TRUE(s->eventually([] { return FileSlots::held_writes > 0; }));
             s->put_unit(t, 3);
             Answer a[3];
             for (Answer& one : a) EXPECT_EQ(s->request(t, &one), SUCCESS);
             EXPECT_EQ(bprm_live_count(), 3u);
             s->run(t, 600);
             FileSlots::hold_writes = false;
             s->close(t);
             EXPECT_EQ(bprm_live_count(), 0u);
             s->run(t, 1500);
             for (Answer& one : a) EXPECT_EQ(one.calls, 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kxm_test::TempDir downloads;
        Task t;
        engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {0, 1, 2}), SUCCESS); });
        ASSERT_TRUE(wait_open(t, {0, 1, 2}));
        // Both files on disk first, through units the rows do not read.
        put_unit(t, 0);
        put_unit(t, 9);
        flush(t);
        ASSERT_TRUE(written(t, 0, 0));
        ASSERT_TRUE(written(t, 1, 5));
        ASSERT_TRUE(eventually([&] { return bfm_range_is_can_read(&t.dm.file_manager, 1) == 1; }));
        const u32 held = ask<u32>([] { return pool_held(); });
        row.run(this, t);
        FileSlots::hold_writes = false;
        FileSlots::fail_reads = false;
        close(t);
        EXPECT_EQ(bprm_live_count(), 0u);
        EXPECT_LE(ask<u32>([] { return pool_held(); }), held) << "receive buffers kept after the teardown";
    }
}

}  // namespace

namespace {

// The data reader alone over the aligned fixture's switch, with a read function that fails a given
// number of times and otherwise serves the padded bytes at once (inside the call).
struct FakeReads {
    const std::vector<u8>* padded = nullptr;
    u32 failures_left = 0;
    u32 attempts = 0;
    std::vector<u8> got;
    int code = -100;
    u32 delivered = 0;
    u32 results = 0;

    static int read(void* context, u32, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
        auto* f = static_cast<FakeReads*>(context);
        f->attempts++;
        if (f->failures_left > 0) {
            f->failures_left--;
            return callback(nullptr, user, request, EIO, 0);
        }
        // Padding space and file-relative units agree for f0 of the aligned fixture.
        memcpy(request->buffer, f->padded->data() + static_cast<size_t>(request->range.index) * kUnit,
               request->data_length);
        return callback(nullptr, user, request, SUCCESS, request->data_length);
    }
    static int add(void* user, const u8* data, u32 length) {
        auto* f = static_cast<FakeReads*>(user);
        f->got.insert(f->got.end(), data, data + length);
        return 0;
    }
    static void result(void* user, int code, u32 delivered) {
        auto* f = static_cast<FakeReads*>(user);
        f->results++;
        f->code = code;
        f->delivered = delivered;
    }
};

TEST_F(UploadReaders, TheDataReaderRetriesAUnitThreeTimes) {
    kxm_test::TempDir downloads;
    Task t;
    engine([&] { ASSERT_EQ(t.open(p_.torrent, downloads.path() + "/", {0}), SUCCESS); });
    const std::vector<u8> padded = ask<std::vector<u8>>([&] { return bt_storage::padded_bytes(t.sw(), p_.bytes); });
    struct Row {
        u32 failures;
        int code;
        u32 attempts;
    };
    // Units 1 and 2 of f0, from byte 100 of unit 1 on: the failures hit the first unit.
    const BT_RANGE range = {kUnit + 100, kUnit + 50};
    for (const Row& row : {Row{0, 0, 2}, Row{3, 0, 5}, Row{4, BDR_ERR_READ_FAILED, 4}}) {
        SCOPED_TRACE(std::to_string(row.failures) + " failures");
        FakeReads f;
        f.padded = &padded;
        f.failures_left = row.failures;
        const u32 held = ask<u32>([] { return pool_held(); });
        engine([&] {
            BT_DATA_READER reader;
            bdr_init(&reader, t.sw(), FakeReads::read, &f, FakeReads::add, FakeReads::result, &f);
            EXPECT_EQ(bdr_read_bt_range(&reader, &range), SUCCESS);
            bdr_uninit(&reader);
        });
        EXPECT_EQ(f.results, 1u);
        EXPECT_EQ(f.code, row.code);
        EXPECT_EQ(f.attempts, row.attempts);
        if (row.code == 0) {
            EXPECT_EQ(f.delivered, range.length);
            EXPECT_EQ(f.got, std::vector<u8>(p_.bytes.begin() + range.offset, p_.bytes.begin() + range.offset + range.length));
        } else {
            EXPECT_EQ(f.delivered, 0u);
        }
        EXPECT_EQ(ask<u32>([] { return pool_held(); }), held) << "the reader's 16 KiB buffer stayed out";
    }
    close(t);
}

}  // namespace
