// test-labels: unit concurrency
// The piece checker over mktorrent torrents of seeded files (16,385, 1, 0, 40,000, 3 MiB + 5 and
// 70,000 bytes) with the file manager and the temp file underneath, on the real engine under the
// test clock: padded units go in shuffled, some twice, through the data manager's put path; every
// piece verifies (the torrent's short last piece over its own length) and the wanted files end
// renamed from ".qd", equal to the payload, their records gone. The wanted subset {1, 3} keeps its
// boundary pieces in "<40 HEX>.tmp", whose index an independent python3 reader checks slot by
// slot. Flipped bytes give mismatch verdicts; a flipped boundary piece is fetched again and its
// overlapping queued pieces are dropped; a received but unwritten unit waits for the next timer.
// Units fed in order are judged from the pieces' streams, without reads and without the timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/bt/bt_storage_env.h"

namespace {

using bt_storage::Payload;
using bt_storage::Storage;
using bt_storage::StorageTest;

const u32 kSeed = 72;
const std::vector<u32> kAllFiles = {0, 1, 2, 3, 4, 5};
// f3 and f4: both open at once, with inner pieces in f4 and the boundary piece they share.
const std::vector<u32> kPair = {3, 4};

class PieceChecker : public StorageTest {
protected:
    // Feeds what is still missing: the checker's temp-file units and the units of downloading
    // sub-files that are not received yet (the first round: everything, shuffled, some twice).
    void feed_missing(Storage& s, const std::vector<u8>& padded, bool first, u64 flip = ~0ull) {
        engine([&] {
            RANGE_LIST need;
            range_list_init(&need);
            bt_checker_get_need_download_range(&s.checker, &need);
            for (const RANGE& unit : bt_storage::shuffled_units(&s.sw, kSeed)) {
                u32 file = 0;
                RANGE in_file{};
                brs_padding_range_to_sub_file_range(&s.sw, &unit, &file, &in_file);
                const bool wanted_open = s.status(file) == BT_SUB_FILE_DOWNLOADING &&
                                         !range_list_is_include(&s.owner.received, &unit);
                if (first || wanted_open || range_list_is_include(&need, &unit)) s.feed(padded, unit, flip);
            }
            range_list_clear(&need);
        });
    }
    bool all_done(Storage& s, const std::vector<u32>& wanted) {
        return ask<bool>([&] {
            for (u32 i : wanted)
                if (s.status(i) != BT_SUB_FILE_SUCCESS) return false;
            return true;
        });
    }
    // Feeds, ticks and lets the checker's timer run until every wanted sub-file succeeded.
    void download(Storage& s, const std::vector<u8>& padded, const std::vector<u32>& wanted) {
        feed_missing(s, padded, true);
        for (int second = 0; second < 240 && !all_done(s, wanted); ++second) {
            pass(s, 1000, true);
            if (second % 3 == 2) feed_missing(s, padded, false);
        }
        ASSERT_TRUE(all_done(s, wanted)) << "the download did not end";
        engine([&] { s.tick(); });  // the tick that sees the task's end
    }
    void expect_final_files(const Payload& p, const std::vector<u32>& wanted) {
        for (u32 i = 0; i < p.files.size(); ++i) {
            const std::string path = data_path() + "payload/f" + std::to_string(i);
            const bool is_wanted = std::find(wanted.begin(), wanted.end(), i) != wanted.end();
            if (is_wanted) {
                EXPECT_EQ(kxm_test::read_file_bytes(path), p.files[i]) << path;
            } else {
                EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was made but not wanted";
            }
            EXPECT_NE(access((path + ".qd").c_str(), F_OK), 0) << path;
            EXPECT_NE(access((path + ".qd.cfg").c_str(), F_OK), 0) << path;
        }
    }
};

TEST_F(PieceChecker, EveryPieceOfBothTorrentsVerifiesAndTheFilesEndRenamed) {
    for (int log2 : {15, 14}) {
        SCOPED_TRACE("pieces of 2^" + std::to_string(log2));
        kxm_test::TempDir downloads;
        Payload p;
        ASSERT_EQ(bt_storage::make_payload(work_.path(), log2, kSeed, &p), "");
        Storage s;
        const std::string data = downloads.path() + "/";
        engine([&] { ASSERT_EQ(s.open(p.torrent, data, kAllFiles, true, true), SUCCESS); });
        ASSERT_NE(s.sw.total_size % s.sw.piece_length, 0u) << "the last piece must be short";
        const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
        download(s, padded, kAllFiles);
        EXPECT_EQ(ask<u32>([&] { return s.owner.verdicts_of(1); }), s.sw.piece_count);
        EXPECT_EQ(ask<u32>([&] { return s.owner.verdicts_of(0); }), 0u);
        EXPECT_EQ(ask<u32>([&] { return s.owner.task_reports; }), 1u);
        EXPECT_EQ(ask<u32>([&] { return s.owner.del_tmp; }), 1u);
        close(s);
        for (u32 i = 0; i < p.files.size(); ++i) {
            const std::string path = data + "payload/f" + std::to_string(i);
            EXPECT_EQ(kxm_test::read_file_bytes(path), p.files[i]) << path;
            EXPECT_NE(access((path + ".qd.cfg").c_str(), F_OK), 0) << path;
        }
        EXPECT_NE(access((data + "payload/" + s.tmp_name).c_str(), F_OK), 0) << "the temp file of a finished task";
        EXPECT_NE(access((data + "payload/" + s.tmp_name + ".cfg").c_str(), F_OK), 0);
    }
}

TEST_F(PieceChecker, BoundaryPiecesOfTheWantedSubsetPassThroughTheTempFile) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    Storage s;
    const std::vector<u32> wanted = {1, 3};
    // At each completed temp-file write: how many writes of the temp file are out (this one included).
    struct Watch {
        Storage* s;
        u32 most = 0;
        static int seen(void* user) {
            auto* w = static_cast<Watch*>(user);
            const TMP_FILE* file = w->s->checker.tmp_file.file;
            if (file != nullptr) w->most = std::max(w->most, file->writes_outstanding);
            return 0;
        }
    } watch{&s};
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), wanted, true, true), SUCCESS);
        s.owner.on_tmp_write = Watch::seen;
        s.owner.on_tmp_write_user = &watch;
    });
    const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
    download(s, padded, wanted);
    EXPECT_EQ(ask<u32>([&] { return watch.most; }), 1u) << "one write in flight on the temp file";
    EXPECT_EQ(s.checker.piece_hashes, reinterpret_cast<const u8*>(s.torrent->piece_hashes)) << "borrowed, not copied";

    // Every piece touching a wanted file is a boundary piece here, read from the temp file.
    u32 first = 0, last = 0;
    engine([&] { brs_get_piece_range_from_file_index(&s.sw, 3, &first, &last); });
    const std::vector<int> verdicts = ask<std::vector<int>>([&] { return s.owner.verdicts; });
    for (u32 piece = 0; piece <= last; ++piece) EXPECT_EQ(verdicts[piece], 1) << piece;
    const std::string tmp = data_path() + "payload/" + s.tmp_name;
    ASSERT_TRUE(kxm_test::write_file(work_.file("padded"), padded));
    const std::string tool = kxm_test::source_path("tests/support/bt_tmp_index.py");
    const std::string verdict =
        kxm_test::run_command("python3 " + tool + " check '" + tmp + ".cfg' '" + tmp + "' '" + work_.file("padded") + "'");
    EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
    // The temp file holds exactly its boundary units: no slot for a unit that does not belong there.
    const u32 held = ask<u32>([&] {
        RANGE_LIST valid;
        range_list_init(&valid);
        bt_checker_get_tmp_file_valid_range(&s.checker, &valid);
        const u32 units = range_list_get_total_num(&valid);
        const bool inside = range_list_is_contained(&s.checker.tmp_file.tmp_ranges, &valid);
        range_list_clear(&valid);
        return inside ? units : 0u;
    });
    EXPECT_EQ(verdict, "ok " + std::to_string(held) + "\n");
    EXPECT_EQ(ask<u32>([&] { return s.checker.tmp_file.next_slot; }), held) << "a unit written twice keeps its slot";
    close(s);
    expect_final_files(p, wanted);
    // The temp file goes when the file reactor has closed it, after the close above returns.
    EXPECT_TRUE(eventually([&] { return access(tmp.c_str(), F_OK) != 0; })) << tmp;
}

// The checks: a flip in an inner piece is a mismatch; in a boundary piece it also asks for the
// piece's units again and drops the queued entries of pieces that overlap it.
TEST_F(PieceChecker, FlippedBytesGiveMismatchVerdicts) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 14, kSeed, &p), "");
    struct Row {
        const char* name;
        bool boundary;
    };
    for (const Row& row : {Row{"inner piece", false}, Row{"boundary piece", true}}) {
        SCOPED_TRACE(row.name);
        kxm_test::TempDir downloads;
        Storage s;
        // The checks are started by hand here: the queue is looked at before the first one runs.
        engine([&] {
            ASSERT_EQ(s.open(p.torrent, downloads.path() + "/", kPair, true, true), SUCCESS);
            s.tick();  // opens both
            cancel_timer(s.checker.timer);
            s.checker.timer = 0;
        });
        const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
        // The boundary piece: the one holding f4's first byte, shared with the end of f3.
        u32 piece = 0, inner_first = 0, inner_last = 0;
        engine([&] {
            brs_get_inner_piece_range_from_file_index(&s.sw, 4, &inner_first, &inner_last);
            piece = row.boundary ? static_cast<u32>(s.sw.entries[4].offset / s.sw.piece_length)
                                 : (inner_first + inner_last) / 2;
        });
        RANGE units{};
        engine([&] { brs_piece_to_extra_padding_range(&s.sw, piece, &units); });
        const u64 flip = static_cast<u64>(units.index + units.num - 1) * bt_storage::kUnit + 100;
        feed_missing(s, padded, true, flip);
        // The queue before the first check: how often each piece comes before the flipped one.
        std::vector<u32> queue;
        ASSERT_TRUE(eventually([&] {
            queue.clear();
            for (LIST_NODE* n = s.checker.piece_queue.next; n != &s.checker.piece_queue; n = n->next)
                queue.push_back(static_cast<u32>(reinterpret_cast<uintptr_t>(n->element)));
            return std::find(queue.begin(), queue.end(), piece) != queue.end();
        }));
        std::vector<u32> overlapping;
        engine([&] {
            for (u32 q = 0; q < s.sw.piece_count; ++q) {
                RANGE other{};
                brs_piece_to_extra_padding_range(&s.sw, q, &other);
                if (q != piece && range_is_overlap(&other, &units)) overlapping.push_back(q);
            }
            // Queued after the flipped piece once more, where its mismatch must take them out.
            for (u32 q : overlapping) {
                RANGE other{};
                brs_piece_to_extra_padding_range(&s.sw, q, &other);
                bt_checker_recv_range(&s.checker, &other);
            }
        });
        ASSERT_FALSE(overlapping.empty());
        std::vector<u32> before(overlapping.size(), 0);
        for (u32 q : queue) {
            if (q == piece) break;
            for (size_t i = 0; i < overlapping.size(); ++i) before[i] += q == overlapping[i] ? 1 : 0;
        }
        for (int t = 0; t < 400 && ask<int>([&] { return s.owner.verdicts[piece]; }) == -1; ++t) {
            engine([&] { bt_checker_handle_timeout(&s.checker); });
            yb_sleep(10);
        }
        ASSERT_TRUE(eventually([&] { return s.checker.job == nullptr || s.checker.job->piece_index != piece; }));
        EXPECT_EQ(ask<int>([&] { return s.owner.verdicts[piece]; }), 0);
        const bool units_wanted = ask<bool>([&] {
            RANGE_LIST need;
            range_list_init(&need);
            bt_checker_get_need_download_range(&s.checker, &need);
            const bool wanted = range_list_is_include(&need, &units);
            range_list_clear(&need);
            return wanted;
        });
        EXPECT_EQ(units_wanted, row.boundary) << "need-download after the mismatch";
        if (row.boundary) {
            // Another sub-file opening recomputes need-download from the temp file, whose copies of
            // these units are valid but bad: they must stay wanted.
            const bool still = ask<bool>([&] {
                bt_checker_add_need_check_file(&s.checker, 5);
                RANGE_LIST need;
                range_list_init(&need);
                bt_checker_get_need_download_range(&s.checker, &need);
                const bool wanted = range_list_is_include(&need, &units);
                range_list_clear(&need);
                return wanted;
            });
            EXPECT_TRUE(still);
        }
        if (row.boundary) {
            for (int t = 0; t < 400 && ask<bool>([&] { return s.checker.job != nullptr; }); ++t) {
                engine([&] { bt_checker_handle_timeout(&s.checker); });
                yb_sleep(10);
            }
            for (size_t i = 0; i < overlapping.size(); ++i) {
                const u32 q = overlapping[i];
                const u32 checked = ask<u32>([&] {
                    return static_cast<u32>(std::count(s.owner.verdict_order.begin(), s.owner.verdict_order.end(), q));
                });
                EXPECT_EQ(checked, before[i]) << "piece " << q << " was queued after the flipped piece";
            }
        }
        // The other pieces are not blamed.
        EXPECT_EQ(ask<u32>([&] { return s.owner.verdicts_of(0); }), 1u);
        close(s);
    }
}

TEST_F(PieceChecker, AReceivedButUnwrittenUnitWaitsForTheNextTimer) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 14, kSeed, &p), "");
    Storage s;
    engine([&] {
        ASSERT_EQ(s.open(p.torrent, data_path(), kPair, true, true), SUCCESS);
        s.tick();
    });
    const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
    u32 first = 0, last = 0;
    engine([&] { brs_get_inner_piece_range_from_file_index(&s.sw, 4, &first, &last); });
    // Pieces of 16 KiB in f4 start inside a unit: the hidden unit is the last of one piece and the
    // first of the next; whichever the queue brings first waits for it.
    u32 piece = (first + last) / 2;
    RANGE units{};
    engine([&] { brs_piece_to_extra_padding_range(&s.sw, piece, &units); });
    const u32 hidden = units.index + units.num - 1;
    const u32 hidden_unit = hidden - s.sw.entries[4].padding_start;
    engine([&] { s.owner.hidden.push_back({4, hidden_unit}); });
    feed_missing(s, padded, true);
    // The timer's checks run up to the piece and stop there, waiting.
    auto waiting = [&] {
        return ask<bool>([&] {
            const PIECE_HASH_JOB* job = s.checker.job;
            if (job == nullptr || job->state != PIECE_JOB_WAITING || job->waiting_for_write != 1) return false;
            if (hidden < job->units.index || hidden >= job->units.index + job->units.num) return false;
            piece = job->piece_index;
            return true;
        });
    };
    for (int t = 0; t < 120 && !waiting(); ++t) pass(s, 500, false);
    ASSERT_TRUE(waiting());
    // In step with the timer: a run has just come and found the unit still missing.
    const u32 fires = ask<u32>([&] { return s.checker.timer_fires; });
    for (int t = 0; t < 40 && ask<u32>([&] { return s.checker.timer_fires; }) == fires; ++t) pass(s, 100, false);
    engine([&] { s.owner.hidden.clear(); });
    const u32 synced = ask<u32>([&] { return s.checker.timer_fires; });
    ASSERT_GT(synced, fires);
    pass(s, 1500, false);
    ASSERT_EQ(ask<u32>([&] { return s.checker.timer_fires; }), synced) << "the machine is too slow for the window";
    EXPECT_EQ(ask<int>([&] { return s.owner.verdicts[piece]; }), -1) << "retried before the timer";
    pass(s, 1600, false);
    ASSERT_TRUE(eventually([&] { return s.owner.verdicts[piece] != -1; }));
    EXPECT_EQ(ask<int>([&] { return s.owner.verdicts[piece]; }), 1);
    close(s);
}

// The pair's units and the temp file's in padding order (as one peer sends them), with one unit
// held back to the end, with a flip, or with a second copy of other bytes after the first: each
// piece is judged from its stream, without reads or the timer, unless its bytes came out of order,
// and a stream judges the bytes the files keep.
TEST_F(PieceChecker, UnitsInOrderAreJudgedFromTheirStreams) {
    Payload p;
    ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, kSeed, &p), "");
    struct Row {
        const char* name;
        bool held_back;
        bool flip;
        bool second_copy;
    };
    for (const Row& row : {Row{"in order", false, false, false}, Row{"one unit held back", true, false, false},
                           Row{"a flipped byte", false, true, false}, Row{"a second copy", false, false, true}}) {
        SCOPED_TRACE(row.name);
        kxm_test::TempDir downloads;
        Storage s;
        engine([&] {
            ASSERT_EQ(s.open(p.torrent, downloads.path() + "/", kPair, true, true), SUCCESS);
            s.tick();  // opens both
        });
        const std::vector<u8> padded = bt_storage::padded_bytes(&s.sw, p.bytes);
        std::vector<RANGE> units;
        u32 pieces = 0, piece = 0;
        RANGE target{};
        engine([&] {
            RANGE_LIST need;
            range_list_init(&need);
            bt_checker_get_need_download_range(&s.checker, &need);
            for (u32 i = 0; i < s.sw.file_count; ++i) {
                for (u32 u = 0; u < s.sw.entries[i].unit_count; ++u) {
                    const RANGE unit{s.sw.entries[i].padding_start + u, 1};
                    if (i == 3 || i == 4 || range_list_is_include(&need, &unit)) units.push_back(unit);
                }
            }
            range_list_clear(&need);
            u32 first = 0, last = 0, inner_first = 0, inner_last = 0;
            brs_get_piece_range_from_file_index(&s.sw, 3, &first, &last);
            brs_get_piece_range_from_file_index(&s.sw, 4, &inner_first, &last);
            pieces = last - first + 1;
            // The middle piece of f4: its flip, its first unit sent twice or held back.
            brs_get_inner_piece_range_from_file_index(&s.sw, 4, &inner_first, &inner_last);
            piece = (inner_first + inner_last) / 2;
            brs_piece_to_extra_padding_range(&s.sw, piece, &target);
        });
        if (row.held_back) {
            units.erase(std::find_if(units.begin(), units.end(), [&](const RANGE& u) { return u.index == target.index; }));
            units.push_back(RANGE{target.index, 1});
        }
        // The flip: the piece's middle byte, at its padded offset in f4.
        const u64 middle = static_cast<u64>(piece) * s.sw.piece_length + s.sw.piece_length / 2;
        const u64 flip = row.flip ? static_cast<u64>(s.sw.entries[4].padding_start) * bt_storage::kUnit + middle -
                                        s.sw.entries[4].offset
                                  : ~0ull;
        for (const RANGE& unit : units) {
            // A unit the file manager cannot take yet (its cache full until writes end) is sent
            // again, as a peer's block waits for a buffer.
            // (The temp file takes its units whatever the sub-files answer.)
            const bool in_pair = ask<bool>([&] {
                u32 file = 0;
                RANGE in_file{};
                brs_padding_range_to_sub_file_range(&s.sw, &unit, &file, &in_file);
                return file == 3 || file == 4;
            });
            for (int attempt = 0; attempt < 2000; ++attempt) {
                if (ask<int>([&] { return s.feed(padded, unit, flip); }) == SUCCESS || !in_pair) break;
                engine([&] { s.tick(); });
                yb_sleep(2);
            }
            if (row.second_copy && unit.index == target.index) {
                EXPECT_NE(ask<int>([&] { return s.feed(padded, unit, static_cast<u64>(unit.index) * bt_storage::kUnit + 9); }),
                          SUCCESS);
            }
        }
        const u32 count = s.sw.piece_count;
        auto judged = [&] { return ask<u32>([&] { return count - s.owner.verdicts_of(-1); }); };
        if (!row.held_back) {
            // No timer: the checks start right after the feed.
            EXPECT_TRUE(eventually([&] { return count - s.owner.verdicts_of(-1) == pieces; }));
            EXPECT_EQ(ask<u32>([&] { return s.checker.timer_fires; }), 0u);
        }
        for (int second = 0; second < 240 && judged() != pieces; ++second) pass(s, 1000, true);
        ASSERT_EQ(judged(), pieces);
        EXPECT_EQ(ask<int>([&] { return s.owner.verdicts[piece]; }), row.flip ? 0 : 1);
        EXPECT_EQ(ask<u32>([&] { return s.owner.verdicts_of(0); }), row.flip ? 1u : 0u);
        const u32 streamed = ask<u32>([&] { return s.checker.pieces_streamed; });
        const u32 reads = ask<u32>([&] { return s.owner.sub_file_reads; });
        if (row.held_back) {
            EXPECT_LT(streamed, pieces);
            EXPECT_GE(streamed + 2, pieces) << "only the pieces of the held unit are read back";
            EXPECT_GT(reads, 0u);
        } else {
            // (A boundary piece queued again by its temp-file write is judged once more by reads.)
            EXPECT_EQ(streamed, pieces) << "every piece judged from its stream first";
        }
        close(s);
    }
}

}  // namespace
