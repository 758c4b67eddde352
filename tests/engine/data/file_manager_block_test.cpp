// test-labels: unit concurrency
// File manager with the block layout on a running engine thread, real temporary files and the
// file-reactor stand-in: blocks arriving out of order land in slots and read back, pieces cut at
// block boundaries, the index array through the resume record, and failing pieces reported once
// with their buffers given back once. The pool keeps no cache here, so a buffer given back twice
// or never is a double free or a leak under the sanitizers.
#include "engine/data/file_manager_block.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/data_buffer.h"
#include "engine/data/resume_record.h"
#include "platform/file.h"
#include "platform/set.h"
#include "tests/engine/data/file_manager_env.h"

namespace {

// 16 KiB: units 32 to 34 are written below as one piece of 48 KiB.
constexpr u32 kUnit = DATA_UNIT_SIZE;
// 16 units. Unit u therefore lies in block u / 16, at u % 16 units from the block's start; unit 35
// is in block 2, 3 units in.
constexpr u32 kBlock = 256 * 1024;

using kxm_test::DiskCall;
using kxm_test::DiskFaults;
using Owner = kxm_test::FmOwner;

using Entries = std::vector<std::pair<u32, u32>>;  // {block number, valid} per slot
// Lists every slot and not just the used ones, so a test also sees that slots not yet taken are
// {0, 0}. It reads the live record, so callers run it on the engine thread.
Entries entries_of(const TMP_FILE* file) {
    Entries out;
    for (u32 s = 0; s < file->index_slots; ++s)
        out.push_back({file->index_entries[s].block_no, file->index_entries[s].valid});
    return out;
}

// Calls into the file manager go through `on_engine`, which runs them on the engine thread;
// results come back later through the callbacks of the owner, for which the tests wait with
// `eventually`.
class FileManagerBlock : public kxm_test::FileManagerTest {
protected:
    // No cached buffers: every give-back goes to the heap, where twice or never shows.
    void SetUp() override { start({{"data_buffer.max_cache_buffer_size", 0}}); }

    // Creates a block-layout file of `size` bytes in blocks of kBlock and waits for its open.
    void open(Owner& owner, const char* name, u64 size) {
        open_file(owner, name, size, FM_WRITE_MODE_BLOCK);
        // This lays out the index array from the size and the block size, so it has to run before
        // the first write: 600 KiB in blocks of 256 KiB give three slots.
        on_engine([&] { ASSERT_EQ(fm_init_file_info(owner.file, size, kBlock), SUCCESS); });
    }
    void close(Owner& owner) {
        // The qualified name is needed, since this function hides the base's and would otherwise
        // call itself. The check after it wants exactly one successful close report for this
        // owner.
        FileManagerTest::close(owner);
        EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
    }
    // One write call of the given buffers ({first unit, unit count} each); a refused call's buffers
    // go back to the pool.
    static int write_call(Owner& owner, const std::vector<u8>& data, const std::vector<RANGE>& buffers) {
        LIST list;
        buffer_list_init(&list);
        for (const RANGE& r : buffers) fill_list(&list, data, r.index, r.num);
        // An accepted call takes the buffers out of `list`, so the drop below finds nothing. If it
        // left them in, they would be given back while the file manager still writes from them.
        // After a refusal the drop returns them all.
        const int ret = fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner);
        drop_buffer_list(&list);
        return ret;
    }
};

// Blocks take slots in the order they are first seen: block 2 gets slot 0, block 0 slot 1 and
// block 1 slot 2. On disk the blocks therefore lie in the order 2, 0, 1, and reads must go through
// the index to put them right.
TEST_F(FileManagerBlock, BlocksArrivingOutOfOrderFillSlotsInArrivalOrderAndReadBack) {
    const u32 size = 600 * 1024;  // three blocks, the last of 88 KiB
    const std::vector<u8> data = kxm_test::random_bytes(size, 21);
    Owner owner;
    open(owner, "slots.qd", size);
    on_engine([&] {
        EXPECT_EQ(owner.file->index_slots, 3u);
        EXPECT_EQ(owner.file->last_block_length, 88u * 1024);
        // The two reserved words also go into the resume record, so their value is part of the
        // on-disk form that `pack_array` builds below.
        EXPECT_EQ(owner.file->index_reserved1, 0xFFFFFFFFu);
        EXPECT_EQ(owner.file->index_reserved2, 0xFFFFFFFFu);
    });

    // Block 2 first; its second buffer reaches 8 KiB past the file and is cut at the file's end.
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{32, 3}}), SUCCESS); });
    on_engine([&] {
        LIST list;
        buffer_list_init(&list);
        // Units 35 to 37 begin at 560 KiB, and the file ends at 600 KiB, so 40 KiB of the buffer
        // belong to it. The other 8 KiB fill up the last unit and must not be written.
        fill_list(&list, data, 35, 3, 8 * 1024);
        ASSERT_EQ(fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner), SUCCESS);
    });
    // Waiting here fixes the order of arrival: block 2 has its slot before anything of block 0 is
    // sent.
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));
    // Then block 0 in two calls out of order, then block 1 with a buffer crossing into block 2 again.
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{8, 5}, {13, 3}}), SUCCESS); });
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{0, 5}, {5, 3}}), SUCCESS); });
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{16, 5}, {21, 5}, {26, 5}, {31, 2}}), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 5; }));
    // One result for each call, however many buffers it had or pieces they were cut into.
    EXPECT_EQ(owner.writes, std::vector<int>(5, SUCCESS));
    EXPECT_EQ(owner.writes_gave_memory_back, std::vector<bool>(5, true));

    const std::vector<DiskCall> calls = DiskFaults::recorded();
    ASSERT_GE(calls.size(), 2u);
    // In the file block 2 starts at 512 KiB. It is written at offset 0 because it holds slot 0.
    EXPECT_EQ(calls[0].offset, 0u);
    EXPECT_EQ(calls[0].length, 48u * 1024);
    // Unit 35 is three units into block 2, hence 48 KiB into slot 0.
    EXPECT_EQ(calls[1].offset, 48u * 1024);
    EXPECT_EQ(calls[1].length, 40u * 1024) << "the last block's piece is cut to the file's end";
    on_engine([&] {
        EXPECT_EQ(owner.file->index_used, 3u);
        const Entries expected = {{2, 1}, {0, 1}, {1, 1}};
        EXPECT_EQ(entries_of(owner.file), expected);
    });
    // The buffer {31, 2} crosses into block 2: its second unit goes to slot 0 (block 2's first unit)
    // again, with the same bytes.
    const std::vector<u8> disk = kxm_test::read_file_bytes(path_of("slots.qd"));
    // The temporary file has 768 KiB, more than the 600 KiB of the finished file: the short last
    // block sits in slot 0, followed by a gap up to slot 1, and the last slot holds a full block.
    ASSERT_EQ(disk.size(), 3u * kBlock);
    EXPECT_TRUE(std::equal(data.begin() + 2 * kBlock, data.end(), disk.begin())) << "slot 0 holds block 2";
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBlock, disk.begin() + kBlock)) << "slot 1 holds block 0";
    EXPECT_TRUE(std::equal(data.begin() + kBlock, data.begin() + 2 * kBlock, disk.begin() + 2 * kBlock));

    // Reads through the index: a range crossing both block boundaries, asynchronous and synchronous.
    struct Read {
        // Units 14 to 33 touch all three blocks, which are in slots 1, 2 and 0, so the read has to
        // jump within the temporary file. The range of two units at 36 holds 16 KiB and the 8 KiB
        // of the short last unit.
        RANGE range;
        u32 length;
    } reads[] = {
        {{14, 20}, 20 * kUnit},
        {{36, 2}, 8 * 1024 + kUnit},  // the file's short last unit
        {{0, 38}, size},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.range.index);
        std::vector<u8> back(r.length, 0);
        std::vector<u8> sync_back(r.length, 0);
        // The asynchronous read fills `back` after the call has returned, so the node and the
        // vector must live until the wait below has seen its callback.
        RANGE_DATA_BUFFER node{r.range, r.length, r.length, back.data()};
        RANGE_DATA_BUFFER sync_node{r.range, r.length, r.length, sync_back.data()};
        // Cleared for each round, or the wait would be satisfied by the callback of the round
        // before.
        owner.reads.clear();
        on_engine([&] {
            ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS);
            ASSERT_EQ(fm_file_syn_read_buffer(owner.file, &sync_node), SUCCESS);
        });
        ASSERT_TRUE(eventually([&] { return !owner.reads.empty(); }));
        EXPECT_EQ(owner.reads, std::vector<int>{SUCCESS});
        EXPECT_EQ(owner.read_lengths.back(), r.length);
        const auto from = data.begin() + static_cast<size_t>(r.range.index) * kUnit;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), from));
        EXPECT_TRUE(std::equal(sync_back.begin(), sync_back.end(), from));
    }
    close(owner);
}

TEST_F(FileManagerBlock, BuffersAreCutAtBlockBoundaries) {
    Owner owner;
    open(owner, "cut.qd", 40ull * kBlock);
    // The pieces only point into the buffer they were cut from, and this test compares addresses,
    // not bytes. So the array can be shorter than the data length that a case states.
    u8 memory[8 * kUnit] = {};
    struct Case {
        // Units 14 to 18 straddle the boundary at unit 16: two units stay in block 0 at offset 14
        // units, three go to block 1 at offset 0. The pieces follow the data length and not the
        // whole units: in the third case the second piece has 100 bytes.
        RANGE range;
        u32 data_length;
        std::vector<std::vector<u32>> pieces;  // {block, offset, length} in order
        const char* why;
    } cases[] = {
        {{14, 5}, 5 * kUnit, {{0, 14 * kUnit, 2 * kUnit}, {1, 0, 3 * kUnit}}, "5 units, 2 before a boundary"},
        {{16, 16}, 16 * kUnit, {{1, 0, kBlock}}, "exactly one block"},
        {{15, 2}, kUnit + 100, {{0, 15 * kUnit, kUnit}, {1, 0, 100}}, "a short end in the next block"},
        {{33, 1}, kUnit, {{2, kUnit, kUnit}}, "inside a block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        on_engine([&] {
            RANGE_DATA_BUFFER buffer{c.range, c.data_length, sizeof memory, memory};
            LIST pieces;
            list_init(&pieces);
            ASSERT_EQ(fm_generate_block_list(owner.file, &buffer, FM_BLOCK_WRITE, nullptr, nullptr, nullptr, &pieces),
                      SUCCESS);
            ASSERT_EQ(list_size(&pieces), c.pieces.size());
            u32 consumed = 0;
            u32 i = 0;
            // The list is a ring with `pieces` as its head, so the walk ends on coming back to the
            // head. The nodes are in the order of the bytes they cover.
            for (LIST_NODE* n = pieces.next; n != &pieces; n = n->next, ++i) {
                auto* p = static_cast<BLOCK_DATA_BUFFER*>(n->element);
                EXPECT_EQ(p->block_no, c.pieces[i][0]);
                EXPECT_EQ(p->offset, c.pieces[i][1]);
                EXPECT_EQ(p->length, c.pieces[i][2]);
                EXPECT_EQ(p->data, memory + consumed) << "the piece's bytes follow the ones before it";
                // Only the final piece carries the mark, since the call's report is due after that
                // piece.
                EXPECT_EQ(p->last_piece, i + 1 == c.pieces.size() ? 1u : 0u);
                consumed += p->length;
            }
            // The lengths must add up to the data length, so no byte is lost or covered twice at a
            // cut.
            EXPECT_EQ(consumed, c.data_length);
            void* element = nullptr;
            while (list_pop(&pieces, &element) == SUCCESS && element != nullptr) {
                fm_free_block_data_buffer(static_cast<BLOCK_DATA_BUFFER*>(element));
                // Reset in each round, so that a pop which hands out nothing ends the loop and
                // does not free the previous piece a second time.
                element = nullptr;
            }
        });
    }
    close(owner);
}

// A failing piece: the call hears once, with the failure, after its last piece; every buffer of
// it goes back to the pool exactly once; the other calls are not disturbed.
TEST_F(FileManagerBlock, AFailingPieceIsReportedOnceAndItsBuffersGoBackOnce) {
    const u32 size = 600 * 1024;
    const std::vector<u8> data = kxm_test::random_bytes(size, 22);
    Owner owner;
    open(owner, "fail.qd", size);

    // Slot 0 takes block 1; the write at slot 0 + 2 units fails on every try.
    DiskFaults::fail_write_at = 2 * kUnit;
    on_engine([&] {
        // Block 1 is seen first and gets slot 0. Its buffers go to offsets of 0, 2 and 5 units,
        // and only the one at 2 hits the failing offset.
        ASSERT_EQ(write_call(owner, data, {{16, 2}, {18, 3}, {21, 5}}), SUCCESS);  // the middle one fails
        // Block 0 gets slot 1, so its writes begin at 16 units and stay clear of the failing
        // offset.
        ASSERT_EQ(write_call(owner, data, {{0, 5}, {5, 5}, {10, 5}, {15, 1}}), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));
    EXPECT_EQ(owner.writes, (std::vector<int>{EIO, SUCCESS}));
    EXPECT_EQ(owner.writes_gave_memory_back, (std::vector<bool>{true, true}));
    const std::vector<u8> disk = kxm_test::read_file_bytes(path_of("fail.qd"));
    // Block 0 was written whole into slot 1, so the file reaches at least the end of the second
    // slot.
    ASSERT_GE(disk.size(), 2u * kBlock);
    // Unit 21 is five units into block 1, and block 1 is in slot 0, so it lies at five units on
    // disk.
    EXPECT_TRUE(std::equal(data.begin() + 21 * kUnit, data.begin() + 26 * kUnit, disk.begin() + 5 * kUnit))
        << "the pieces after the failed one are still written";
    // An offset that no write reaches, which turns the failure off.
    DiskFaults::fail_write_at = ~0ull;

    // A block past the file's three slots: 6250 through the callback, once; memory back.
    on_engine([&] {
        LIST list;
        buffer_list_init(&list);
        std::vector<u8> more(64 * kUnit, 7);
        // Units 48 and 49 belong to block 3, while the file has blocks 0 to 2. The call itself is
        // still accepted; the failure comes through the callback, and the file manager already
        // holds the buffers by then.
        fill_list(&list, more, 48, 2);
        ASSERT_EQ(fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 3; }));
    EXPECT_EQ(owner.writes[2], FM_ERR_NO_BLOCK_SLOT);
    EXPECT_TRUE(owner.writes_gave_memory_back[2]);

    // Reads: a block never written fails its piece with 6246 and length 0; a piece failing three
    // times fails its call once, after the call's other pieces.
    struct Read {
        // Units 14 to 17 give two pieces, one from block 0 in slot 1 and one from block 1 in slot
        // 0. With the first one failing, the call reports EIO but still the full length of the
        // request; the length is 0 only for the block that has no slot.
        RANGE range;
        u64 fail_at;
        int result;
        u32 length;
    } reads[] = {
        {{32, 2}, ~0ull, FM_ERR_BLOCK_NOT_HELD, 0},
        {{14, 4}, kBlock + 14 * kUnit, EIO, 4 * kUnit},  // block 0 is in slot 1
        {{14, 4}, ~0ull, SUCCESS, 4 * kUnit},
    };
    for (const Read& r : reads) {
        std::vector<u8> back(r.range.num * kUnit);
        RANGE_DATA_BUFFER node{r.range, static_cast<u32>(back.size()), static_cast<u32>(back.size()), back.data()};
        owner.reads.clear();
        owner.read_lengths.clear();
        DiskFaults::fail_read_at = r.fail_at;
        on_engine([&] { ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return !owner.reads.empty(); }));
        // The pause and the empty engine step give a second report time to arrive. Without them
        // the check for exactly one report could run too early to notice another.
        yb_sleep(20);
        on_engine([] {});
        EXPECT_EQ(owner.reads, std::vector<int>{r.result});
        EXPECT_EQ(owner.read_lengths, std::vector<u32>{r.length});
    }
    DiskFaults::fail_read_at = ~0ull;
    // Two failures are retried; the third try succeeds.
    {
        std::vector<u8> back(2 * kUnit);
        RANGE_DATA_BUFFER node{{16, 2}, 2 * kUnit, 2 * kUnit, back.data()};
        owner.reads.clear();
        // The retries stay inside the file manager: the owner hears one SUCCESS and nothing of the
        // two failures before it.
        DiskFaults::fail_reads = 2;
        on_engine([&] { ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return !owner.reads.empty(); }));
        EXPECT_EQ(owner.reads, std::vector<int>{SUCCESS});
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 16 * kUnit));
    }
    close(owner);
}

TEST_F(FileManagerBlock, ClosingALargeFileCancelsQueuedWritesOnceEach) {
    const u64 size = 40ull * kBlock;  // 10 MiB: queued writes are dropped at the close
    const std::vector<u8> data = kxm_test::random_bytes(8 * kBlock, 23);
    Owner owner;
    open(owner, "large.qd", size);
    on_engine([&] {
        // The writes and the close share one engine step, so the loop gets no turn between them.
        // With a turn, some writes could finish and report SUCCESS instead of the cancellation.
        for (u32 b = 0; b < 8; ++b) ASSERT_EQ(write_call(owner, data, {{b * 16, 5}, {b * 16 + 5, 5}}), SUCCESS);
        ASSERT_EQ(fm_close(owner.file, Owner::on_close, &owner), SUCCESS);
        // The refused second close must not add a callback; one close report is expected in the
        // end.
        EXPECT_EQ(fm_close(owner.file, Owner::on_close, &owner), FM_ERR_CLOSING);
        EXPECT_EQ(write_call(owner, data, {{0, 1}}), FM_ERR_CLOSING) << "nothing is queued on a closing file";
        std::vector<u8> back(kUnit);
        RANGE_DATA_BUFFER node{{0, 1}, kUnit, kUnit, back.data()};
        // A refused read keeps no claim on the node, which matters here because the node and its
        // memory end with this step.
        EXPECT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), FM_ERR_CLOSING);
    });
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
    // Checked without another wait: the cancelled writes must all be reported before the close is.
    // The write refused above adds no ninth callback.
    ASSERT_EQ(owner.writes.size(), 8u) << "one callback per call";
    for (int result : owner.writes) EXPECT_EQ(result, FM_ERR_WRITE_CANCELLED);
    EXPECT_EQ(owner.writes_gave_memory_back, std::vector<bool>(8, true));
}

TEST_F(FileManagerBlock, CloseWhileOpeningReportsTheOpenOnceThenCloses) {
    // The `open` helper cannot be used here, since it waits for the open to finish. Creating and
    // closing in one engine step makes the close arrive while the open is still outstanding.
    Owner owner;
    const std::string dir = directory();
    on_engine([&] {
        ASSERT_EQ(fm_create_file_struct("early.qd", dir.c_str(), kBlock, &owner, Owner::on_open, &owner.file,
                                        FM_WRITE_MODE_BLOCK),
                  SUCCESS);
        ASSERT_EQ(fm_close(owner.file, Owner::on_close, &owner), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    // The interrupted open is reported too, with an error of its own, so the owner is not left
    // waiting for it.
    EXPECT_EQ(owner.opens, std::vector<int>{FM_ERR_OPEN_CLOSED});
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
}

// ---- the index array in the resume record ----

int flush_tail(void* owner, int fd) { return fm_flush_cfg_block_index_array(static_cast<TMP_FILE*>(owner), fd); }

// An independent packing of the on-disk form, little-endian.
std::vector<u8> pack_array(u32 slots, u32 used, const std::vector<BLOCK_INDEX_ENTRY>& entries) {
    // A header of four 32-bit words, then two words for each entry: three slots take 16 + 3 * 8 =
    // 40 bytes. The entries are written as given, without comparing them with `slots` or `used`,
    // so that tests can also build arrays that contradict themselves.
    std::vector<u8> out;
    auto put = [&](u32 v) {
        // Shifting puts the low byte first whatever the byte order of the machine: 3 becomes 03 00
        // 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
    };
    put(slots);
    put(used);
    put(0xFFFFFFFFu);
    put(0xFFFFFFFFu);
    for (const BLOCK_INDEX_ENTRY& e : entries) {
        put(e.block_no);
        put(e.valid);
    }
    return out;
}

TEST_F(FileManagerBlock, IndexArrayRoundTripsThroughTheResumeRecord) {
    const u32 size = 600 * 1024;
    const std::vector<u8> data = kxm_test::random_bytes(size, 24);
    Owner owner;
    open(owner, "trip.qd", size);
    // Block 2 takes slot 0 here and block 0 takes slot 1 in the next call. Slot 2 stays unused, so
    // the record must also carry an empty entry.
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{32, 5}}), SUCCESS); });
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{3, 2}}), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));

    const std::string record = path_of("trip.qd.cfg");
    on_engine([&] {
        RESUME_RECORD rec;
        resume_record_init(&rec);
        strcpy(rec.file_name, "trip.qd");
        rec.file_size = size;
        rec.write_mode = RESUME_WRITE_MODE_BLOCK;
        // The index array is not a field of the record. `flush_tail` writes it to the same
        // descriptor, which is why the temporary file is passed as the owner.
        ASSERT_EQ(resume_record_save(record.c_str(), &rec, flush_tail, owner.file), SUCCESS);
    });
    // The bytes after the write mode are exactly the on-disk form.
    const std::vector<u8> bytes = kxm_test::read_file_bytes(record);
    const std::vector<u8> expected = pack_array(3, 2, {{2, 1}, {0, 1}, {0, 0}});
    ASSERT_GE(bytes.size(), expected.size());
    // The comparison is made from the end backwards: the array's 40 bytes must be the last ones in
    // the record.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.end() - expected.size()));
    close(owner);

    // A second file over the same temporary file loads it back and reads through it.
    Owner again;
    // The new record starts with an empty index, and opening must leave the existing temporary
    // file's bytes alone, since they are read back at the end.
    open(again, "trip.qd", size);
    on_engine([&] {
        RESUME_RECORD rec;
        resume_record_init(&rec);
        ASSERT_EQ(resume_record_load(record.c_str(), &rec), SUCCESS);
        // The number is spelled out because it is stored on disk; renumbering the write modes
        // would make existing records unreadable.
        ASSERT_EQ(rec.write_mode, 1u);
        FileHandle fd;
        ASSERT_EQ(fd.open(record.c_str(), YB_OPEN_READ_ONLY), SUCCESS);
        // The array is read from the descriptor's present position, so the descriptor first has to
        // be moved to the offset that the record gave for its tail.
        ASSERT_EQ(yb_setfilepos(fd.fd(), rec.tail_offset), SUCCESS);
        ASSERT_EQ(fm_load_cfg_block_index_array(again.file, fd.fd()), SUCCESS);
        resume_record_clear(&rec);
        EXPECT_EQ(again.file->index_used, 2u);
        const Entries loaded = {{2, 1}, {0, 1}, {0, 0}};
        EXPECT_EQ(entries_of(again.file), loaded);
        // A block seen after the load takes the next slot.
        ASSERT_EQ(write_call(again, data, {{20, 1}}), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return again.writes.size() == 1; }));
    std::vector<u8> back(5 * kUnit);
    RANGE_DATA_BUFFER node{{32, 5}, 5 * kUnit, 5 * kUnit, back.data()};
    on_engine([&] {
        EXPECT_EQ(again.file->index_entries[2].block_no, 1u);
        ASSERT_EQ(fm_file_syn_read_buffer(again.file, &node), SUCCESS);
    });
    // Block 2 is found in slot 0 only through the loaded index, so matching bytes show that the
    // index came back right.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + node.data_length, data.begin() + 32 * kUnit));
    close(again);
}

TEST_F(FileManagerBlock, InconsistentIndexArraysAreRefusedAndLeaveTheArrayAlone) {
    const u32 size = 10 * kBlock;  // ten slots
    Owner owner;
    open(owner, "load.qd", size);
    // The temporary file holds four whole slots and the first byte of a fifth.
    ASSERT_TRUE(kxm_test::write_file(path_of("load.qd"), std::vector<u8>(4 * kBlock + 1, 1)));
    // Fills the given entries up to ten with empty ones, so a case has to name only the slots it
    // uses.
    auto entries = [](std::vector<BLOCK_INDEX_ENTRY> used) {
        used.resize(10, BLOCK_INDEX_ENTRY{0, 0});
        return used;
    };
    std::vector<u8> cut_entries = pack_array(10, 1, entries({{4, 1}}));
    // One byte short, in the middle of the last word.
    cut_entries.pop_back();
    struct Case {
        // The file holds four blocks and one byte, and a single block of slack is allowed for a
        // slot that was being written: five used slots pass and six do not. Ten blocks are
        // numbered 0 to 9, so block 10 is out of range. A block may occur twice only if one of its
        // slots is invalid.
        std::vector<u8> bytes;
        int result;
        const char* why;
    } cases[] = {
        {pack_array(10, 4, entries({{4, 1}, {1, 1}, {0, 1}, {9, 1}})), SUCCESS, "four blocks in four slots"},
        {pack_array(10, 5, entries({{4, 1}, {1, 1}, {0, 1}, {9, 1}, {3, 1}})), SUCCESS,
         "the fifth slot was being written: one block of slack"},
        {pack_array(10, 6, entries({{4, 1}, {1, 1}, {0, 1}, {9, 1}, {3, 1}, {2, 1}})), FM_ERR_BAD_BLOCK_INDEX,
         "the used slots need more than the file holds, beyond one block"},
        {pack_array(10, 3, entries({{4, 1}, {4, 1}, {0, 1}})), FM_ERR_BAD_BLOCK_INDEX, "block 4 twice"},
        {pack_array(10, 3, entries({{4, 1}, {4, 0}, {0, 1}})), SUCCESS, "an invalid slot does not count"},
        {pack_array(9, 3, entries({{4, 1}, {1, 1}, {0, 1}})), FM_ERR_BAD_BLOCK_INDEX, "slot count of another size"},
        {pack_array(10, 11, entries({{4, 1}})), FM_ERR_BAD_BLOCK_INDEX, "more used than slots"},
        {pack_array(10, 2, entries({{4, 1}, {10, 1}})), FM_ERR_BAD_BLOCK_INDEX, "a block past the file"},
        {pack_array(10, 2, entries({{4, 1}, {1, 7}})), FM_ERR_BAD_BLOCK_INDEX, "a valid word that is not 0 or 1"},
        {std::vector<u8>(12, 0), FM_ERR_BAD_BLOCK_INDEX, "cut inside the header"},
        {cut_entries, FM_ERR_BAD_BLOCK_INDEX, "cut inside the entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = path_of("array.bin");
        ASSERT_TRUE(kxm_test::write_file(path, c.bytes));
        on_engine([&] {
            // A known state before each load: one slot holding block 7.
            ASSERT_EQ(fm_init_file_info(owner.file, size, 2 * kBlock), SUCCESS);
            ASSERT_EQ(fm_init_file_info(owner.file, size, kBlock), SUCCESS);
            // Every array that loads successfully has block 4 in its first slot, so a 7 found
            // there afterwards means that the load stored nothing.
            owner.file->index_entries[0] = BLOCK_INDEX_ENTRY{7, 1};
            owner.file->index_used = 1;
            FileHandle fd;
            ASSERT_EQ(fd.open(path.c_str(), YB_OPEN_READ_ONLY), SUCCESS);
            // The load has to read and judge the whole array before it stores anything. Otherwise
            // an array cut short at its last byte would already have replaced good entries.
            EXPECT_EQ(fm_load_cfg_block_index_array(owner.file, fd.fd()), c.result);
            if (c.result != SUCCESS) {
                EXPECT_EQ(owner.file->index_used, 1u);
                EXPECT_EQ(owner.file->index_entries[0].block_no, 7u);
            } else {
                EXPECT_EQ(owner.file->index_entries[0].block_no, 4u);
            }
        });
    }
    on_engine([&] {
        owner.file->index_used = owner.file->index_slots + 1;
        // The descriptor is not a valid one, so the refusal has to come from the count itself,
        // before any write is tried.
        EXPECT_EQ(fm_flush_cfg_block_index_array(owner.file, -1), FM_ERR_BAD_BLOCK_INDEX) << "nothing is written";
        // Puts the count back within the slots before the file is closed.
        owner.file->index_used = 0;
    });
    close(owner);
}


// ---- the layout's smaller steps ----

TEST_F(FileManagerBlock, SlotsAreGivenOncePerBlockInArrivalOrder) {
    Owner owner;
    open(owner, "set.qd", 600 * 1024);  // three blocks
    on_engine([&] {
        struct Step {
            // Blocks are asked for in this order on one array, so each step depends on the ones
            // before it: block 2 is refused the second time only because the first step gave it
            // slot 0.
            u32 block;
            int result;
            u32 slot;
            const char* why;
        } steps[] = {
            {2, SUCCESS, 0, "the first block seen takes slot 0"},
            {0, SUCCESS, 1, "the next one the next slot"},
            {2, FM_ERR_NO_BLOCK_SLOT, 0, "a block has one slot"},
            {3, FM_ERR_NO_BLOCK_SLOT, 0, "past the file's three blocks"},
            {1, SUCCESS, 2, "the last free slot"},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.why);
            // No slot of this file has the number 99, so the value shows whether the call stored
            // anything.
            u32 slot = 99;
            EXPECT_EQ(fm_set_block_index_array(owner.file, s.block, &slot), s.result);
            if (s.result == SUCCESS) {
                EXPECT_EQ(slot, s.slot);
            }
        }
        // Printing must not change the array, which is compared right after it.
        fm_printf_block_index_array(owner.file);
        const Entries expected = {{2, 1}, {0, 1}, {1, 1}};
        EXPECT_EQ(entries_of(owner.file), expected);
        EXPECT_EQ(owner.file->index_used, 3u);

        // A loaded array may use every slot with an invalid one among them: no room for block 1.
        ASSERT_EQ(fm_init_file_info(owner.file, 600 * 1024, 2 * kBlock), SUCCESS);
        ASSERT_EQ(fm_init_file_info(owner.file, 600 * 1024, kBlock), SUCCESS);
        owner.file->index_entries[0] = BLOCK_INDEX_ENTRY{2, 1};
        // All three slots count as used although only one entry is valid. Room is judged by the
        // used count, so the invalid slots are not given out again.
        owner.file->index_used = 3;
        u32 slot = 99;
        EXPECT_EQ(fm_set_block_index_array(owner.file, 1, &slot), FM_ERR_NO_BLOCK_SLOT);
        EXPECT_EQ(owner.file->index_used, 3u);
        // A refused call leaves the caller's variable as it was.
        EXPECT_EQ(slot, 99u);
    });
    close(owner);
}

TEST_F(FileManagerBlock, AWholeBlockRequestTakesExactlyOneBlock) {
    Owner owner;
    open(owner, "whole.qd", 600 * 1024);  // the last block holds 88 KiB
    std::vector<u8> memory(kBlock);
    // Only the address matters: it goes through the request and must come back unchanged in the
    // piece.
    int callback_tag = 0;
    struct Case {
        // Unlike the cutting of buffers above, this request has to cover one block from its first
        // byte to its last. The last block has 88 KiB, which is 5.5 units, so its range names six
        // units; 96 KiB would fill all six and is 8 KiB too much.
        RANGE range;
        u32 data_length;
        int result;
        const char* why;
    } cases[] = {
        {{0, 16}, kBlock, SUCCESS, "block 0 whole"},
        {{32, 6}, 88 * 1024, SUCCESS, "the last block: its length is the whole"},
        {{16, 16}, kBlock - 1, ERR_INVALID_ARGUMENT, "a byte short"},
        {{8, 16}, kBlock, ERR_INVALID_ARGUMENT, "off a block boundary"},
        {{32, 6}, 96 * 1024, ERR_INVALID_ARGUMENT, "more than the last block holds"},
        {{48, 16}, kBlock, ERR_INVALID_ARGUMENT, "past the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        on_engine([&] {
            RANGE_DATA_BUFFER buffer{c.range, c.data_length, kBlock, memory.data()};
            LIST pieces;
            list_init(&pieces);
            EXPECT_EQ(fm_generate_tmp_write_block(owner.file, &buffer, &callback_tag, &callback_tag, &owner, &pieces),
                      c.result);
            if (c.result != SUCCESS) {
                // A refused request leaves the list empty, so there is nothing to free before the
                // early return, which leaves only this step and not the test.
                EXPECT_EQ(list_size(&pieces), 0u);
                return;
            }
            ASSERT_EQ(list_size(&pieces), 1u);
            void* element = nullptr;
            ASSERT_EQ(list_pop(&pieces, &element), SUCCESS);
            auto* p = static_cast<BLOCK_DATA_BUFFER*>(element);
            // For the last block, 32 / 16 gives block 2.
            EXPECT_EQ(p->block_no, c.range.index / 16);
            EXPECT_EQ(p->offset, 0u);
            EXPECT_EQ(p->length, c.data_length);
            EXPECT_EQ(p->kind, FM_BLOCK_WRITE);
            EXPECT_EQ(p->last_piece, 1u);
            // The piece points back at the caller's buffer record, so that record has to outlive
            // the piece.
            EXPECT_EQ(p->source, &buffer);
            EXPECT_EQ(p->batch, &callback_tag);
            EXPECT_EQ(p->user, &owner);
            fm_free_block_data_buffer(p);
        });
    }
    close(owner);
}

// Writes queued while the open is outstanding are held; cancelled there, they are reported once
// each and nothing reaches the disk.
TEST_F(FileManagerBlock, QueuedPiecesCancelledBeforeTheOpenCompletesAreReportedCancelled) {
    const u32 size = 600 * 1024;
    const std::vector<u8> data = kxm_test::random_bytes(size, 25);
    Owner owner;
    const std::string dir = directory();
    on_engine([&] {
        ASSERT_EQ(fm_create_file_struct("held.qd", dir.c_str(), size, &owner, Owner::on_open, &owner.file,
                                        FM_WRITE_MODE_BLOCK),
                  SUCCESS);
        // The index can be laid out while the open is still under way, and the writes below need
        // it.
        ASSERT_EQ(fm_init_file_info(owner.file, size, kBlock), SUCCESS);
        ASSERT_EQ(write_call(owner, data, {{0, 5}, {5, 5}}), SUCCESS);
        ASSERT_EQ(write_call(owner, data, {{14, 4}}), SUCCESS);  // two pieces, blocks 0 and 1
        // Shows that the open has not completed, so both writes are held and not yet started.
        // Everything up to the cancel runs in one engine step to keep it that way.
        ASSERT_EQ(owner.file->opening, 1u);
        fm_cancel_list_rw_op(&owner.file->block_write_list);
    });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));
    EXPECT_EQ(owner.opens, std::vector<int>{SUCCESS});
    // Three buffers make four pieces, but each call is reported once.
    EXPECT_EQ(owner.writes, (std::vector<int>{FM_ERR_WRITE_CANCELLED, FM_ERR_WRITE_CANCELLED}));
    EXPECT_EQ(owner.writes_gave_memory_back, (std::vector<bool>{true, true}));
    EXPECT_TRUE(DiskFaults::recorded().empty());
    // A slot is therefore given when a piece is written and not when it is queued; otherwise
    // cancelled pieces would use up slots.
    on_engine([&] { EXPECT_EQ(owner.file->index_used, 0u) << "a cancelled piece takes no slot"; });
    close(owner);
}

TEST_F(FileManagerBlock, TheOpenCompletionStoresWhatTheOpenGave) {
    struct Case {
        // A refused open stores the descriptor 0 that came with it and leaves `created` at 0.
        int result;
        u32 descriptor;
        u32 created;
        const char* why;
    } cases[] = {
        {SUCCESS, 7, 1, "opened: descriptor kept, file created"},
        {EACCES, 0, 0, "refused: the callback hears why, no file open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Owner owner;
        auto file = std::make_unique<TMP_FILE>();
        // The record is put by hand into the state of a file whose open is outstanding, so the
        // completion can be called directly and with a chosen result.
        file->write_mode = FM_WRITE_MODE_BLOCK;
        file->descriptor = -1;
        file->opening = 1;
        // The lists are rings, so a zeroed head is not yet an empty list; both need their set-up
        // before the completion may look at them.
        list_init(&file->block_write_list);
        list_init(&file->asyn_read_list);
        on_engine([&] {
            FM_OPEN_CONTEXT* context = nullptr;
            ASSERT_EQ(fm_alloc_open_context(&context), SUCCESS);
            *context = FM_OPEN_CONTEXT{file.get(), &owner, Owner::on_open, nullptr};
            MSG_INFO info = {c.descriptor, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, 0, nullptr, context};
            // The completion runs inside this call, so the results can be checked right after the
            // step, without waiting.
            EXPECT_EQ(fm_create_callback(&info, c.result, 0, 0, 0), 0);
        });
        EXPECT_EQ(owner.opens, std::vector<int>{c.result});
        EXPECT_EQ(file->descriptor, static_cast<i32>(c.descriptor));
        EXPECT_EQ(file->created, c.created);
        EXPECT_EQ(file->opening, 0u);
    }
}

TEST_F(FileManagerBlock, TheOpenFileGrowsSlotBySlot) {
    const u32 size = 600 * 1024;
    const std::vector<u8> data = kxm_test::random_bytes(size, 26);
    Owner owner;
    open(owner, "grow.qd", size);
    on_engine([&] {
        // Starts at 1, so that the 0 below must have been stored by the call.
        u64 on_disk = 1;
        EXPECT_EQ(fm_get_tmp_filesize(owner.file, &on_disk), SUCCESS);
        EXPECT_EQ(on_disk, 0u);
    });
    struct Step {
        // The size follows the furthest byte written in any slot. Five units in slot 0 give 80
        // KiB; one unit at the start of slot 1 gives 256 + 16 KiB. Unit 33 falls inside slot 0 and
        // adds nothing; the first unit of slot 2 gives 512 + 16 KiB.
        RANGE range;
        u64 size;
        const char* why;
    } steps[] = {
        {{32, 5}, 80 * 1024, "block 2 first, into slot 0"},
        {{0, 1}, kBlock + kUnit, "block 0 into slot 1"},
        {{33, 1}, kBlock + kUnit, "block 2 again stays in slot 0"},
        {{16, 1}, 2 * kBlock + kUnit, "block 1 into slot 2"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        const size_t calls = owner.writes.size();
        on_engine([&] { ASSERT_EQ(write_call(owner, data, {s.range}), SUCCESS); });
        // Each write has to be on disk before the size is asked for and before the next step takes
        // its slot.
        ASSERT_TRUE(eventually([&] { return owner.writes.size() == calls + 1; }));
        on_engine([&] {
            u64 on_disk = 0;
            EXPECT_EQ(fm_get_tmp_filesize(owner.file, &on_disk), SUCCESS);
            EXPECT_EQ(on_disk, s.size);
        });
    }
    close(owner);

    TMP_FILE none{};
    u64 on_disk = 0;
    // Both -1 and 0 stand for no open file. The zero matters because a refused open, as tested
    // above, leaves a 0 in the record.
    for (i32 descriptor : {-1, 0}) {
        none.descriptor = descriptor;
        EXPECT_EQ(fm_get_tmp_filesize(&none, &on_disk), EBADF) << "no file open: " << descriptor;
    }
}

TEST_F(FileManagerBlock, OpCloseNeedsACloseRequestAndPostsOnce) {
    Owner owner;
    open(owner, "opclose.qd", kBlock);
    on_engine([&] {
        // Without a close request there is no callback to hear the result, so the file stays open
        // and the call is refused.
        EXPECT_EQ(fm_op_close(owner.file), ERR_INVALID_ARGUMENT) << "nobody to report the close to";
        FM_CLOSE_CONTEXT* context = nullptr;
        ASSERT_EQ(fm_alloc_close_context(&context), SUCCESS);
        *context = FM_CLOSE_CONTEXT{owner.file, &owner, Owner::on_close};
        // The request and the closing flag are set by hand, so that `fm_op_close` can be tried
        // alone, without `fm_close`.
        owner.file->close_request = context;
        owner.file->closing = 1;
        EXPECT_EQ(fm_op_close(owner.file), SUCCESS);
        EXPECT_EQ(fm_op_close(owner.file), SUCCESS) << "posted already: not again";
    });
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    // Gives a second posted close time to be reported, so that the check for a single report means
    // something. The `close` helper is not called, as the file is closed by this already.
    yb_sleep(20);
    on_engine([] {});
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
}

TEST_F(FileManagerBlock, OneSynchronousPieceReadsFromItsBlocksSlot) {
    const u32 size = 600 * 1024;
    const std::vector<u8> data = kxm_test::random_bytes(size, 27);
    Owner owner;
    open(owner, "piece.qd", size);
    on_engine([&] {
        ASSERT_EQ(write_call(owner, data, {{32, 5}}), SUCCESS);  // block 2 in slot 0
        // Only units 0 and 1 of block 0 exist, at the start of slot 1, so the temporary file ends
        // at 256 + 32 = 288 KiB.
        ASSERT_EQ(write_call(owner, data, {{0, 2}}), SUCCESS);   // block 0 in slot 1: the file's last bytes
    });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));
    struct Case {
        // The last case reads 32 KiB from 256 + 16 = 272 KiB, where only 16 KiB are left, so it
        // must be reported as short and not as a success. Each range stays within one block and so
        // yields a single piece.
        RANGE range;
        int result;
        const char* why;
    } cases[] = {
        {{33, 2}, SUCCESS, "block 2 from slot 0"},
        {{1, 1}, SUCCESS, "block 0 from slot 1"},
        {{16, 1}, FM_ERR_BLOCK_NOT_HELD, "block 1 has no slot"},
        {{1, 2}, FM_ERR_SHORT_TRANSFER, "past the bytes slot 1 holds, at the file's end"},
    };
    const std::string path = path_of("piece.qd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<u8> back(c.range.num * kUnit, 0);
        on_engine([&] {
            // The function reads from the descriptor it is given, so the test opens one of its own
            // and does not depend on the one in the record.
            FileHandle fd;
            ASSERT_EQ(fd.open(path.c_str(), YB_OPEN_READ_ONLY), SUCCESS);
            RANGE_DATA_BUFFER buffer{c.range, static_cast<u32>(back.size()), static_cast<u32>(back.size()),
                                     back.data()};
            LIST pieces;
            list_init(&pieces);
            ASSERT_EQ(fm_generate_block_list(owner.file, &buffer, FM_BLOCK_SYN_READ, nullptr, nullptr, nullptr,
                                             &pieces),
                      SUCCESS);
            ASSERT_EQ(list_size(&pieces), 1u);
            void* element = nullptr;
            ASSERT_EQ(list_pop(&pieces, &element), SUCCESS);
            auto* piece = static_cast<BLOCK_DATA_BUFFER*>(element);
            // The outcome is the return value; the piece was made with null for its callbacks.
            EXPECT_EQ(fm_syn_handle_block_data(owner.file, fd.fd(), piece), c.result);
            // The piece stays with the caller whatever the result, so it is freed after a failed
            // read too.
            fm_free_block_data_buffer(piece);
        });
        if (c.result == SUCCESS) {
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + c.range.index * kUnit));
        }
    }
    close(owner);
}

TEST_F(FileManagerBlock, AWithdrawnOpenLeavesNoFileOpen) {
    Owner owner;
    const std::string dir = directory();
    // Counted before the file is created, so that the comparison after the close covers every
    // descriptor this open may have brought.
    const int descriptors_before = kxm_test::open_descriptor_count();
    on_engine([&] {
        ASSERT_EQ(fm_create_file_struct("withdrawn.qd", dir.c_str(), kBlock, &owner, Owner::on_open, &owner.file,
                                        FM_WRITE_MODE_BLOCK),
                  SUCCESS);
        // Runs in the same engine step as the creation, so the open's completion cannot have been
        // handled yet. Asking twice is allowed and changes nothing.
        EXPECT_EQ(fm_cancel_open_msg(owner.file), SUCCESS);
        EXPECT_EQ(fm_cancel_open_msg(owner.file), SUCCESS) << "asked once";
    });
    ASSERT_TRUE(eventually([&] { return !owner.opens.empty(); }));
    // A withdrawn open is still reported, once, with the cancellation as its result.
    EXPECT_EQ(owner.opens, std::vector<int>{MSG_CANCELLED});
    on_engine([&] {
        EXPECT_EQ(fm_file_is_created(owner.file), 0);
        EXPECT_EQ(fm_cancel_open_msg(owner.file), SUCCESS) << "nothing outstanding";
    });
    // The normal file thread may already be opening when the withdrawal comes; its descriptor is
    // then kept in the record, and the close must release it.
    close(owner);
    EXPECT_EQ(kxm_test::open_descriptor_count(), descriptors_before);
}

// ---- ordered writes ----

// Nothing sets the flag in the system; with it, blocks sit at their own offsets, in 128-KiB blocks
// when the file has no block size, and the index array stays empty and out of the resume record.
TEST_F(FileManagerBlock, OrderedWritesPutBlocksAtTheirOwnOffsets) {
    const u32 size = 600 * 1024;  // five 128-KiB blocks, the last of 88 KiB
    const std::vector<u8> data = kxm_test::random_bytes(size, 28);
    Owner owner;
    // Not the `open` helper, which would set a block size of 256 KiB: this file has none, so the
    // default for ordered writes applies.
    open_file(owner, "ordered.qd", size, FM_WRITE_MODE_BLOCK);
    // Must be set before the first write, because it decides where blocks are placed.
    on_engine([&] { owner.file->ordered_writes = 1; });

    // Blocks 3, 0 (two buffers), 4 (reaching 8 KiB past the file), then 1 with a buffer crossing into 2.
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{24, 4}, {28, 4}}), SUCCESS); });
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{0, 3}, {3, 5}}), SUCCESS); });
    on_engine([&] {
        LIST list;
        buffer_list_init(&list);
        fill_list(&list, data, 32, 3);
        // The buffer starts at 560 KiB in a file of 600 KiB, so 40 KiB of its 48 are written.
        fill_list(&list, data, 35, 3, 8 * 1024);
        ASSERT_EQ(fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner), SUCCESS);
    });
    // Units 13 to 17 cross the boundary at unit 16: three units end block 1 and two begin block 2.
    on_engine([&] { ASSERT_EQ(write_call(owner, data, {{8, 5}, {13, 5}}), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 4; }));
    EXPECT_EQ(owner.writes, std::vector<int>(4, SUCCESS));
    EXPECT_EQ(owner.writes_gave_memory_back, std::vector<bool>(4, true));

    constexpr u64 kOrdered = 128 * 1024;
    const std::vector<DiskCall> calls = DiskFaults::recorded();
    // Eight buffers give nine disk calls, since one buffer is cut in two. They are expected in the
    // order in which the calls were made, not in the order of their offsets.
    const std::vector<std::pair<u64, u32>> expected = {
        {3 * kOrdered, 4 * kUnit},
        {3 * kOrdered + 4 * kUnit, 4 * kUnit},
        {0, 3 * kUnit},
        {3 * kUnit, 5 * kUnit},
        {4 * kOrdered, 3 * kUnit},
        {4 * kOrdered + 3 * kUnit, 40 * 1024},  // cut at the file's end
        {kOrdered, 5 * kUnit},
        {kOrdered + 5 * kUnit, 3 * kUnit},
        {2 * kOrdered, 2 * kUnit},
    };
    // An ASSERT, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].offset, expected[i].first) << i;
        EXPECT_EQ(calls[i].length, expected[i].second) << i;
    }
    const std::vector<u8> disk = kxm_test::read_file_bytes(path_of("ordered.qd"));
    // The size is exactly that of the finished file, unlike in the slot layout, where the short
    // last block can be followed by other blocks.
    ASSERT_EQ(disk.size(), size);
    // Units 18 to 23 were never written, so only the parts before and after them are compared.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 18 * kUnit, disk.begin()));
    EXPECT_TRUE(std::equal(data.begin() + 24 * kUnit, data.end(), disk.begin() + 24 * kUnit));

    on_engine([&] {
        // The first write filled in the missing block size.
        EXPECT_EQ(owner.file->block_size, static_cast<u32>(FM_ORDERED_BLOCK_SIZE));
        EXPECT_EQ(owner.file->index_used, 0u);
        // With ordered writes the descriptor is not used at all, so even -1 succeeds, here and for
        // the load.
        EXPECT_EQ(fm_flush_cfg_block_index_array(owner.file, -1), SUCCESS) << "nothing to write";
        EXPECT_EQ(fm_load_cfg_block_index_array(owner.file, -1), SUCCESS) << "nothing to read";
    });
    // Both reads find the blocks at their offsets, across block boundaries.
    std::vector<u8> back(4 * kUnit, 0);
    std::vector<u8> sync_back(4 * kUnit, 0);
    // Units 14 to 17 cross from block 1 into block 2 at unit 16; units 30 to 33 of the synchronous
    // read cross from block 3 into block 4 at unit 32.
    RANGE_DATA_BUFFER node{{14, 4}, 4 * kUnit, 4 * kUnit, back.data()};
    RANGE_DATA_BUFFER sync_node{{30, 4}, 4 * kUnit, 4 * kUnit, sync_back.data()};
    on_engine([&] {
        ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS);
        ASSERT_EQ(fm_file_syn_read_buffer(owner.file, &sync_node), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.reads.empty(); }));
    EXPECT_EQ(owner.reads, std::vector<int>{SUCCESS});
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 14 * kUnit));
    EXPECT_TRUE(std::equal(sync_back.begin(), sync_back.end(), data.begin() + 30 * kUnit));
    close(owner);
}

}  // namespace
