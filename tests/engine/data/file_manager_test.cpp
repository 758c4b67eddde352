// test-labels: unit concurrency
// test-timeout: 300
// File manager with the range layout on a running engine thread, real temporary files, and the
// file-reactor stand-in (completions in posting order). Positioned reads and writes go through embedder slots that record them
// and fail on demand.
#include "engine/data/file_manager.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/file_manager_vk.h"
#include "platform/file.h"
#include "platform/set.h"
#include "platform/sha1.h"
#include "tests/engine/data/file_manager_env.h"

namespace {

using kxm_test::DiskCall;
using kxm_test::DiskFaults;
using Owner = kxm_test::FmOwner;

// The pool comment near the end gives 512 units as 8 MiB, so one unit is 16 KiB (16384 bytes); the
// worked numbers in these tests use that size.
constexpr u32 kUnit = DATA_UNIT_SIZE;

// The tests share one pattern. Calls into the file manager run inside on_engine, whose closure has
// finished when it returns, so locals can be captured by reference. Completions arrive later and
// append to the vectors in Owner, which the test thread polls with eventually. Comparing such a
// vector with a whole expected vector checks the results and also that no callback came twice.
class FileManager : public kxm_test::FileManagerTest {
protected:
    // Checked for every test of this fixture: a merged request whose memory is still counted at
    // this point fails the test that left it behind.
    void extra_stop_checks() override { EXPECT_EQ(fm_merge_memory_in_use(), 0u); }

    // Creates a range-layout file and waits for its open callback.
    void open(Owner& owner, const char* name, u64 size, int expected = SUCCESS) {
        open_file(owner, name, size, FM_WRITE_MODE_RANGE, expected);
    }
    // Writes units [first, first + num) of data as one write call of one-unit buffers.
    int write_units(Owner& owner, const std::vector<u8>& data, u32 first, u32 num) {
        // One list node per unit leaves the joining of neighbours to the file manager. The
        // caller's data must reach to unit first + num, because the unit index also picks the
        // source bytes. The return value tells only whether the call was accepted; the disk result
        // comes through on_write.
        LIST list;
        buffer_list_init(&list);
        for (u32 i = first; i < first + num; ++i) fill_list(&list, data, i, 1);
        return fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner);
    }
};

TEST_F(FileManager, ShuffledBatchesRebuildTheFileExactly) {
    // 3 MiB are 192 units, and the extra 20000 bytes fill one more and leave 3616 bytes for the
    // last, so units becomes 194.
    const u32 size = 3 * 1048576 + 20000;  // an odd tail in the last unit
    const u32 units = (size + kUnit - 1) / kUnit;
    std::vector<u8> data = kxm_test::random_bytes(size, 14);
    Owner owner;
    open(owner, "fixture.bin.qd", size);

    // Buffers of one to five units, shuffled, handed over in batches of random sizes; each batch is
    // ordered by index, as a file record hands over its cache.
    std::mt19937 rng(7);
    std::vector<RANGE> pieces;
    for (u32 i = 0; i < units;) {
        // The clamp keeps the last piece inside the file, so the pieces cover units 0 to 193
        // without gap or overlap before they are shuffled.
        u32 num = std::min<u32>(1 + rng() % 5, units - i);
        pieces.push_back({i, num});
        i += num;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    u32 calls = 0;
    for (size_t at = 0; at < pieces.size();) {
        size_t count = std::min<size_t>(1 + rng() % 40, pieces.size() - at);
        // An ASSERT inside the closure leaves only the closure, not the test, so a refused call
        // shows up again below as a missing callback.
        on_engine([&] {
            LIST list;
            buffer_list_init(&list);
            for (size_t k = at; k < at + count; ++k) fill_list(&list, data, pieces[k].index, pieces[k].num);
            ASSERT_EQ(fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner), SUCCESS);
        });
        at += count;
        ++calls;
    }
    // One callback is due per call, not per buffer. It is awaited before the close, since closing
    // with writes pending cancels them or drops their callbacks.
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == calls; }));
    EXPECT_EQ(owner.writes, std::vector<int>(calls, SUCCESS));
    close(owner);
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});

    EXPECT_EQ(kxm_test::read_file_bytes(path_of("fixture.bin.qd")), data);
    size_t disk_writes = 0;
    {
        // The disk slots append to this record while the engine works, so it is read under its
        // lock.
        std::lock_guard<std::mutex> hold(DiskFaults::lock);
        disk_writes = DiskFaults::writes.size();
        // A short tail written as a full unit would end at 194 * 16384 = 3178496, beyond the
        // file's 3165728 bytes, and fail here.
        for (const DiskCall& w : DiskFaults::writes) EXPECT_LE(w.offset + w.length, size) << "never past the file's end";
    }
    // Only a bound is checked: the order std::shuffle produces may differ between standard
    // libraries, and with it the number of neighbours that can be joined.
    EXPECT_LT(disk_writes, pieces.size()) << "adjacent buffers were merged";
}

TEST_F(FileManager, AdjacentBuffersMergeUpToTheBatchEndAndTheCallbackComesOnce) {
    // The file is eight units long but only the first four are written, so the size check at the
    // end also shows that the open gave the file its full length.
    std::vector<u8> data = kxm_test::random_bytes(8 * kUnit, 3);
    Owner owner;
    open(owner, "merge.qd", data.size());
    on_engine([&] { ASSERT_EQ(write_units(owner, data, 0, 4), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
    EXPECT_EQ(owner.writes[0], SUCCESS);
    {
        std::lock_guard<std::mutex> hold(DiskFaults::lock);
        ASSERT_EQ(DiskFaults::writes.size(), 2u) << "three joined, the final buffer alone";
        EXPECT_EQ(DiskFaults::writes[0].offset, 0u);
        // Units 0 to 2 go out as one write of 49152 bytes, and unit 3 follows at offset 49152.
        EXPECT_EQ(DiskFaults::writes[0].length, 3 * kUnit);
        EXPECT_EQ(DiskFaults::writes[1].offset, 3u * kUnit);
        EXPECT_EQ(DiskFaults::writes[1].length, kUnit);
    }
    close(owner);
    std::vector<u8> disk = kxm_test::read_file_bytes(path_of("merge.qd"));
    ASSERT_EQ(disk.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4 * kUnit, disk.begin()));
}

// Digests of a call's buffers may still run when their merged write is on the disk: the call ends
// (its callback, after which the caller reads the contexts) only once they are done too.
TEST_F(FileManager, AWriteCallEndsOnlyAfterTheDigestsOfItsMergedBuffers) {
    std::vector<u8> data = kxm_test::random_bytes(4 * kUnit, 4);
    Owner owner;
    open(owner, "hashed.qd", data.size());
    kxm_test::FileReactorDouble& reactor = kxm_test::g_file_reactor;
    // The hold must be in place before the write is posted; otherwise the digests could finish
    // first and the wait would prove nothing.
    reactor.hold_hashes.store(true);
    // The context lives on the test's stack and is updated by the running digests, so it must not
    // be finished or go out of scope before the call's callback has come.
    SHA1_CTX sha1;
    on_engine([&] {
        sha1_initialize(&sha1);
        LIST list;
        buffer_list_init(&list);
        for (u32 i = 0; i < 4; ++i) fill_list(&list, data, i, 1);
        // The first three buffers (merged into one write) feed the digest, the last one does not.
        std::vector<MSG_FILE_HASH> hashes;
        // The entries are taken from the list before it is handed over. All three feed the same
        // context, so their order must be the file order for the final digest to match.
        for (LIST_NODE* n = list.next; hashes.size() < 3; n = n->next)
            hashes.push_back({&sha1, static_cast<RANGE_DATA_BUFFER*>(n->element)->buffer, kUnit});
        ASSERT_EQ(fm_file_write_hashed_buffer_list(owner.file, &list, hashes.data(), 3, Owner::on_write, &owner),
                  SUCCESS);
    });
    // Both writes on the disk (three joined, the last alone) and the last one's completion handled.
    ASSERT_TRUE(eventually([&] { return DiskFaults::recorded().size() == 2 && owner.file->writes_outstanding == 1; }));
    // One write still counts as outstanding although both are on the disk: the merged one, kept
    // open by its digests. The callback vector is read on the engine thread, where callbacks
    // append to it.
    on_engine([&] { EXPECT_TRUE(owner.writes.empty()) << "the call ended while its digests ran"; });
    // The three digests are held as one item, not one per buffer.
    EXPECT_EQ(reactor.held_count.load(), 1u);
    reactor.hold_hashes.store(false);
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
    on_engine([&] {
        EXPECT_EQ(owner.writes[0], SUCCESS);
        u8 got[SHA1_DIGEST_SIZE], expected[SHA1_DIGEST_SIZE];
        sha1_finish(&sha1, got);
        // The reference covers units 0 to 2 only. Had the fourth buffer been fed in too, or the
        // three in another order, the digests would differ.
        sha1_digest(data.data(), 3 * kUnit, expected);
        EXPECT_EQ(memcmp(got, expected, sizeof got), 0);
    });
    close(owner);
}

TEST_F(FileManager, PumpStepsUnderTheirOwnNames) {
    std::vector<u8> data = kxm_test::random_bytes(8 * kUnit, 5);
    Owner owner;
    std::string dir = directory();
    // All steps sit in one closure, so the engine thread cannot handle the open's completion
    // between them and start writing the queue under inspection.
    on_engine([&] {
        // Queued behind the outstanding open, so the pump has posted nothing yet.
        ASSERT_EQ(fm_create_file_struct("steps.qd", dir.c_str(), data.size(), &owner, Owner::on_open, &owner.file, 0),
                  SUCCESS);
        // A write is accepted before the open has finished; its four buffers wait as four separate
        // requests.
        ASSERT_EQ(write_units(owner, data, 0, 4), SUCCESS);
        LIST* queue = &owner.file->range_write_list;
        ASSERT_EQ(list_size(queue), 4u);
        LIST_NODE* head = queue->next;
        // These posts are refused for different reasons: no node, an operation that is neither
        // read nor write, and a read of a node that sits in the write queue.
        EXPECT_EQ(fm_op_rw_vk(owner.file, nullptr, MSG_OP_FILE_WRITE), ERR_INVALID_ARGUMENT);
        EXPECT_EQ(fm_op_rw_vk(owner.file, head, MSG_OP_FILE_OPEN), ERR_INVALID_ARGUMENT);
        EXPECT_EQ(fm_op_rw_vk(owner.file, head, MSG_OP_FILE_READ), ERR_INVALID_ARGUMENT)
            << "only the head of the read list is read";
        EXPECT_EQ(list_size(queue), 4u) << "a refused post changes nothing";

        // Merging starts at the given node and takes in the neighbours behind it. The three
        // original nodes are replaced by one new node, so the queue drops from 4 to 2 and the old
        // head must not be used afterwards.
        LIST_NODE* merged = fm_merge_write_range_list(owner.file, head);
        ASSERT_NE(merged, head);
        auto* request = static_cast<RW_DATA_BUFFER*>(merged->element);
        EXPECT_EQ(request->buffer->range.index, 0u);
        EXPECT_EQ(request->buffer->range.num, 3u) << "the batch's final buffer stays on its own";
        EXPECT_EQ(request->buffer->data_length, 3 * kUnit);
        EXPECT_EQ(request->merged, 1u);
        EXPECT_EQ(request->piece_count, 3u) << "the buffers themselves, gathered";
        EXPECT_EQ(list_size(queue), 2u);
        // The count is in bytes: 3 * 16384 = 49152. It belongs to the merged request and has to be
        // back at zero when the test stops.
        EXPECT_EQ(fm_merge_memory_in_use(), 3u * kUnit);
        // Merging is safe to repeat: the same node comes back, and neither the queue nor the
        // memory count changes.
        EXPECT_EQ(fm_merge_write_range_list(owner.file, merged), merged) << "a merged request is not merged again";
        EXPECT_EQ(list_size(queue), 2u);
        EXPECT_EQ(fm_merge_memory_in_use(), 3u * kUnit);
        EXPECT_EQ(fm_filesize_is_valid(owner.file), 0) << "nothing sets the flag";
    });
    EXPECT_EQ(fm_filesize_is_valid(nullptr), 0);
    // Once the closure returns, the open completes and the pump works through the queue, sending
    // the request merged by hand as it stands.
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
    EXPECT_EQ(owner.opens, std::vector<int>{SUCCESS});
    EXPECT_EQ(owner.writes[0], SUCCESS);
    {
        std::lock_guard<std::mutex> hold(DiskFaults::lock);
        ASSERT_EQ(DiskFaults::writes.size(), 2u);
        EXPECT_EQ(DiskFaults::writes[0].length, 3 * kUnit);
        EXPECT_EQ(DiskFaults::writes[1].offset, 3u * kUnit);
    }
    close(owner);
    std::vector<u8> disk = kxm_test::read_file_bytes(path_of("steps.qd"));
    ASSERT_EQ(disk.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4 * kUnit, disk.begin()));
}

TEST_F(FileManager, MergeBoundFollowsTheSetting) {
    struct Case {
        int max_merge;
        u32 buffers;
        std::vector<u32> expected_units;  // units per disk write
    };
    // With a bound of 2, six buffers go out as units 0-1, 2-3, 4 and 5: unit 4 could only pair
    // with unit 5, which as the final buffer stays alone. With 128 or no bound, units 0-4 join and
    // unit 5 follows.
    const Case cases[] = {
        {2, 6, {2, 2, 1, 1}},  // at most two requests joined; the final buffer always alone
        {128, 6, {5, 1}},
        {1, 6, {5, 1}},        // below 2: no bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_merge);
        // The setting is passed in at start, so each case needs its own engine run. The comparison
        // below uses the whole write record, so every run has to begin with an empty one.
        stop();
        start({{"file_manager.max_merge_range_num", c.max_merge}});
        std::vector<u8> data = kxm_test::random_bytes(c.buffers * kUnit, 5);
        Owner owner;
        open(owner, "bound.qd", data.size());
        on_engine([&] { ASSERT_EQ(write_units(owner, data, 0, c.buffers), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
        close(owner);
        std::vector<u32> units;
        {
            std::lock_guard<std::mutex> hold(DiskFaults::lock);
            for (const DiskCall& w : DiskFaults::writes) units.push_back(w.length / kUnit);
        }
        EXPECT_EQ(units, c.expected_units);
        EXPECT_EQ(kxm_test::read_file_bytes(path_of("bound.qd")), data);
        // Each case here writes the same bytes, so a file left behind would let the next content
        // check pass even if nothing were written.
        unlink(path_of("bound.qd").c_str());
    }
}

TEST_F(FileManager, OffsetsAbove4GiBStayWhole) {
    std::vector<u8> data = kxm_test::random_bytes(2 * kUnit, 9);
    // 262144 * 16384 is exactly 4 GiB, so unit 262151 starts at byte 4295081984. Cut to 32 bits
    // the offset would be 114688, which is unit 7.
    const u32 far = 262144 + 7;  // unit index whose byte offset needs more than 32 bits
    Owner owner;
    open(owner, "far.qd", 0);  // no sizing: the file stays sparse
    on_engine([&] {
        LIST list;
        buffer_list_init(&list);
        // The buffers are filled by hand because their index in the file (far + i) differs from
        // their index in data (i), while fill_list uses one index for both.
        for (u32 i = 0; i < 2; ++i) {
            u32 length = kUnit;
            u8* buffer = nullptr;
            ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), SUCCESS);
            memcpy(buffer, data.data() + i * kUnit, kUnit);
            // The index counts units, not bytes, so it still fits in 32 bits; only the byte offset
            // made from it needs 64.
            RANGE r{far + i, 1};
            ASSERT_EQ(buffer_list_add(&list, &r, buffer, kUnit, kUnit), SUCCESS);
        }
        ASSERT_EQ(fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
    EXPECT_EQ(owner.writes[0], SUCCESS);
    // Read back asynchronously and synchronously.
    std::vector<u8> back(2 * kUnit);
    // One node covers both units and points into the test's own vector, so node and vector must
    // stay alive until on_read has come.
    RANGE_DATA_BUFFER node{{far, 2}, 2 * kUnit, 2 * kUnit, back.data()};
    on_engine([&] { ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.reads.size() == 1; }));
    EXPECT_EQ(owner.reads[0], SUCCESS);
    EXPECT_EQ(owner.read_lengths[0], 2 * kUnit);
    EXPECT_EQ(back, data);
    // Cleared so that the second comparison can pass only on bytes the synchronous read brought
    // in.
    std::fill(back.begin(), back.end(), 0);
    on_engine([&] { EXPECT_EQ(fm_file_syn_read_buffer(owner.file, &node), SUCCESS); });
    EXPECT_EQ(back, data);
    {
        std::lock_guard<std::mutex> hold(DiskFaults::lock);
        ASSERT_EQ(DiskFaults::writes.size(), 2u);
        // The cast widens before the multiplication; a product of two u32 values would wrap to
        // 114688 and match a truncated offset.
        EXPECT_EQ(DiskFaults::writes[0].offset, static_cast<u64>(far) * kUnit);
    }
    close(owner);
}

TEST_F(FileManager, CloseCancelsQueuedWritesOnlyOfLargeFiles) {
    struct Case {
        u64 size;
        int queued_result;  // what the queued call hears (-100: no callback)
        bool queued_written;
    };
    // The two sizes lie on either side of the limit: exactly FM_LARGE_FILE_SIZE already counts as
    // large, one byte less does not.
    const Case cases[] = {
        {FM_LARGE_FILE_SIZE, FM_ERR_WRITE_CANCELLED, false},
        {FM_LARGE_FILE_SIZE - 1, -100, true},  // written first; a closing file makes no write callback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<u8> data = kxm_test::random_bytes(40 * kUnit, 11);
        Owner owner;
        // Both cases write the same bytes, so a file left from the first would satisfy the unit 10
        // check of the second without any write.
        unlink(path_of("close.qd").c_str());
        open(owner, "close.qd", c.size);
        // Posting and closing share one closure so that no completion is handled in between; a
        // freed slot would let the seventh call go out before the close.
        on_engine([&] {
            // Six single-unit calls at gaps fill the writes in flight; the seventh call stays queued.
            for (u32 i = 0; i < 6; ++i) ASSERT_EQ(write_units(owner, data, 2 * i, 1), SUCCESS);
            ASSERT_EQ(write_units(owner, data, 30, 2), SUCCESS);
            ASSERT_EQ(fm_close(owner.file, Owner::on_close, &owner), SUCCESS);
            // The second close is refused and makes no callback of its own, which is why closes
            // holds a single entry below.
            EXPECT_EQ(fm_close(owner.file, Owner::on_close, &owner), FM_ERR_CLOSING);
        });
        ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
        EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
        // In both cases the six posted writes make no callback once the file is closing. Only the
        // cancelled call is reported, and only for the large file.
        if (c.queued_result == -100)
            EXPECT_TRUE(owner.writes.empty());
        else
            EXPECT_EQ(owner.writes, std::vector<int>{c.queued_result});
        std::vector<u8> disk = kxm_test::read_file_bytes(path_of("close.qd"));
        // The comparisons below reach up to unit 32, so a shorter file must stop the test before
        // they run past the end of disk.
        ASSERT_GE(disk.size(), 32u * kUnit);
        EXPECT_EQ(std::equal(data.begin() + 30 * kUnit, data.begin() + 32 * kUnit, disk.begin() + 30 * kUnit),
                  c.queued_written);
        EXPECT_TRUE(std::equal(data.begin() + 10 * kUnit, data.begin() + 11 * kUnit, disk.begin() + 10 * kUnit))
            << "writes already posted are finished";
    }
}

TEST_F(FileManager, ResizeReopensAndShrinkingStartsAfresh) {
    std::vector<u8> data = kxm_test::random_bytes(4 * kUnit, 12);
    Owner owner;
    open(owner, "resize.qd", 4 * kUnit);
    on_engine([&] { ASSERT_EQ(write_units(owner, data, 0, 4), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));

    // The call succeeds without a callback, so a caller that waits for one after asking for the
    // current size would wait for ever.
    on_engine([&] { EXPECT_EQ(fm_change_file_size(owner.file, 4 * kUnit, &owner, Owner::on_open), SUCCESS); });
    EXPECT_EQ(owner.opens.size(), 1u) << "the same size does nothing";

    on_engine([&] { ASSERT_EQ(fm_change_file_size(owner.file, 6 * kUnit, &owner, Owner::on_open), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.opens.size() == 2; }));
    EXPECT_EQ(owner.opens[1], SUCCESS);
    std::vector<u8> disk = kxm_test::read_file_bytes(path_of("resize.qd"));
    ASSERT_EQ(disk.size(), 6u * kUnit) << "grown in place";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin()));

    on_engine([&] { ASSERT_EQ(fm_change_file_size(owner.file, 2 * kUnit, &owner, Owner::on_open), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.opens.size() == 3; }));
    EXPECT_EQ(owner.opens[2], SUCCESS);
    disk = kxm_test::read_file_bytes(path_of("resize.qd"));
    ASSERT_EQ(disk.size(), 2u * kUnit);
    EXPECT_EQ(disk, std::vector<u8>(2 * kUnit, 0)) << "deleted and created again";

    // Writes still queued when a resize comes are cancelled; the ones after it are written.
    on_engine([&] {
        // Units 0 and 1 are written in turn by six separate calls, which fill the writes in flight
        // as in the close test.
        for (u32 i = 0; i < 6; ++i) ASSERT_EQ(write_units(owner, data, i % 2, 1), SUCCESS);
        ASSERT_EQ(write_units(owner, data, 0, 1), SUCCESS);  // queued behind six in flight
        ASSERT_EQ(fm_change_file_size(owner.file, 3 * kUnit, &owner, Owner::on_open), SUCCESS);
        // Unit 2 lies beyond the two units the file has at this moment; it becomes part of the
        // file only through the resize to three units queued just before.
        ASSERT_EQ(write_units(owner, data, 2, 1), SUCCESS);
    });
    // Nine callbacks: one from the start of the test, six in flight, one cancelled and one after
    // the resize. A resize, unlike a close, leaves the callbacks of writes in flight in place.
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 9; }));
    EXPECT_EQ(owner.opens.size(), 4u);
    EXPECT_EQ(std::count(owner.writes.begin(), owner.writes.end(), FM_ERR_WRITE_CANCELLED), 1);
    EXPECT_EQ(owner.writes.back(), SUCCESS) << "the write after the resize comes last";
    disk = kxm_test::read_file_bytes(path_of("resize.qd"));
    ASSERT_EQ(disk.size(), 3u * kUnit);
    EXPECT_TRUE(std::equal(data.begin() + 2 * kUnit, data.begin() + 3 * kUnit, disk.begin() + 2 * kUnit));

    // A resize that has not started yet is overtaken by a later one, also one back to the size the
    // file has now: only the later one reports, and it decides the size.
    on_engine([&] {
        for (u32 i = 0; i < 6; ++i) ASSERT_EQ(write_units(owner, data, i % 2, 1), SUCCESS);
        ASSERT_EQ(fm_change_file_size(owner.file, 5 * kUnit, &owner, Owner::on_open), SUCCESS);
        // Three units is the present size, but with a resize to five pending this is not the
        // do-nothing case above. It replaces the pending one and still reports once, so opens goes
        // from 4 to 5, not 6.
        ASSERT_EQ(fm_change_file_size(owner.file, 3 * kUnit, &owner, Owner::on_open), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return owner.opens.size() == 5 && owner.writes.size() == 15; }));
    EXPECT_EQ(owner.opens.back(), SUCCESS);
    // A surplus callback would come late, so the test gives it time, then passes an empty closure
    // through the engine thread before counting again.
    yb_sleep(20);
    on_engine([] {});
    EXPECT_EQ(owner.opens.size(), 5u);
    EXPECT_EQ(kxm_test::read_file_bytes(path_of("resize.qd")).size(), 3u * kUnit);
    close(owner);
}

TEST_F(FileManager, ReadFailuresAreRetriedThenReportedOnce) {
    std::vector<u8> data = kxm_test::random_bytes(2 * kUnit, 13);
    // The file is put on the disk with its content before the open, so what is read back cannot
    // stem from a write by the file manager.
    ASSERT_TRUE(kxm_test::write_file(path_of("read.qd"), data));
    Owner owner;
    open(owner, "read.qd", data.size());
    struct Case {
        int failures;
        int result;
        u32 length;
    };
    const Case cases[] = {
        {2, SUCCESS, kUnit},  // the third try succeeds
        {3, EIO, 0},          // the third failure is reported, length 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        // The owner serves both cases, so the first result must go or the wait below would end at
        // once.
        owner.reads.clear();
        owner.read_lengths.clear();
        std::vector<u8> back(kUnit);
        // Unit 1 is read, not unit 0, so a lost offset would return the wrong bytes.
        RANGE_DATA_BUFFER node{{1, 1}, kUnit, kUnit, back.data()};
        // This is how many reads fail before they work again. With 2, the third try delivers; with
        // 3, the tries are used up and EIO reaches the callback.
        DiskFaults::fail_reads = c.failures;
        on_engine([&] { ASSERT_EQ(fm_file_asyn_read_buffer(owner.file, &node, Owner::on_read, &owner), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return !owner.reads.empty(); }));
        yb_sleep(20);
        on_engine([] {});
        EXPECT_EQ(owner.reads, std::vector<int>{c.result});
        EXPECT_EQ(owner.read_lengths, std::vector<u32>{c.length});
        // Zero left means every planned failure met a real try, so the retries did take place.
        EXPECT_EQ(DiskFaults::fail_reads.load(), 0);
        if (c.result == SUCCESS) {
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + kUnit));
        }
    }
    close(owner);
}

TEST_F(FileManager, AWriteFailureStaysWithEveryLaterBatch) {
    std::vector<u8> data = kxm_test::random_bytes(6 * kUnit, 15);
    Owner owner;
    open(owner, "sticky.qd", data.size());
    on_engine([&] { ASSERT_EQ(write_units(owner, data, 0, 1), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 1; }));
    // One write fails, and the first call has already been awaited, so the failure can hit only
    // the second.
    DiskFaults::fail_writes = 1;
    on_engine([&] { ASSERT_EQ(write_units(owner, data, 2, 1), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 2; }));
    // No fault is set for this write any more, yet it reports ENOSPC: the file keeps its first
    // write error and gives it to later calls.
    on_engine([&] { ASSERT_EQ(write_units(owner, data, 4, 1), SUCCESS); });
    ASSERT_TRUE(eventually([&] { return owner.writes.size() == 3; }));
    EXPECT_EQ(owner.writes, (std::vector<int>{SUCCESS, ENOSPC, ENOSPC}));
    close(owner);
}

TEST_F(FileManager, CloseDuringTheOpenReportsTheOpenOnceThenCloses) {
    Owner owner;
    std::string dir = directory();
    // Open and close are posted in one closure, so the close arrives while the open's completion
    // is still unhandled.
    on_engine([&] {
        ASSERT_EQ(fm_create_file_struct("early.qd", dir.c_str(), kUnit, &owner, Owner::on_open, &owner.file, 0), SUCCESS);
        ASSERT_EQ(fm_close(owner.file, Owner::on_close, &owner), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    // The open callback still comes, exactly once, but with its own error code, so the owner does
    // not take the file for usable.
    EXPECT_EQ(owner.opens, std::vector<int>{FM_ERR_OPEN_CLOSED});
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
}

TEST_F(FileManager, FailedOpenClosesWithoutADiskClose) {
    Owner owner;
    std::string missing = directory() + "no/such/dir/";
    on_engine([&] {
        ASSERT_EQ(fm_create_file_struct("x.qd", missing.c_str(), kUnit, &owner, Owner::on_open, &owner.file, 0), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.opens.empty(); }));
    EXPECT_NE(owner.opens[0], SUCCESS);
    on_engine([&] {
        EXPECT_EQ(fm_file_is_created(owner.file), 0);
        // Nothing may reach descriptor 0 or -1: the write fails at once.
        std::vector<u8> data(kUnit, 1);
        ASSERT_EQ(write_units(owner, data, 0, 1), SUCCESS);
    });
    // No wait is needed: the callback has run by the time the closure returns, so a caller must be
    // ready for on_write inside the write call itself.
    EXPECT_EQ(owner.writes, std::vector<int>{EBADF});
    // The file structure exists although the disk open failed, so it still has to be closed, and
    // that close reports success.
    close(owner);
    EXPECT_EQ(owner.closes, std::vector<int>{SUCCESS});
}

TEST_F(FileManager, RefusedArgumentsAndRename) {
    Owner owner;
    std::string dir = directory();
    TMP_FILE* out = nullptr;
    // The name has exactly FM_NAME_SIZE characters, so with its terminating null it needs one more
    // byte than that.
    std::string long_name(FM_NAME_SIZE, 'n');
    on_engine([&] {
        struct Case {
            const char* name;
            const char* directory;
            FM_OPEN_CALLBACK callback;
            void* user;
            u32 mode;
            int result;
        };
        // Each row spoils one argument and keeps the others valid, so the result can be traced to
        // that argument.
        const Case cases[] = {
            {nullptr, dir.c_str(), Owner::on_open, &owner, 0, ERR_INVALID_ARGUMENT},
            {"a", nullptr, Owner::on_open, &owner, 0, ERR_INVALID_ARGUMENT},
            {"a", dir.c_str(), nullptr, &owner, 0, ERR_INVALID_ARGUMENT},
            {"a", dir.c_str(), Owner::on_open, nullptr, 0, ERR_INVALID_ARGUMENT},
            {"a", dir.c_str(), Owner::on_open, &owner, 2, ERR_INVALID_ARGUMENT},  // neither layout
            {long_name.c_str(), dir.c_str(), Owner::on_open, &owner, 0, ERR_PATH_TOO_LONG},
        };
        for (const Case& c : cases)
            EXPECT_EQ(fm_create_file_struct(c.name, c.directory, 1, c.user, c.callback, &out, c.mode), c.result);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u) << "nothing posted";
    });
    open(owner, "old.qd", kUnit);
    // The target name exists already: the rename must fail instead of replacing that file, and the
    // stored name must stay as it was.
    ASSERT_TRUE(kxm_test::write_file(path_of("taken"), std::string("x")));
    on_engine([&] {
        EXPECT_NE(fm_file_change_name(owner.file, "taken"), SUCCESS);
        EXPECT_STREQ(owner.file->name, "old.qd");
        EXPECT_EQ(fm_file_change_name(owner.file, "new"), SUCCESS);
        EXPECT_STREQ(owner.file->name, "new");
        EXPECT_EQ(owner.file->name_length, 3u);
    });
    EXPECT_TRUE(yb_file_exist(path_of("new").c_str()));
    close(owner);
    RANGE_DATA_BUFFER node{{0, 1}, kUnit, kUnit, nullptr};
    std::vector<u8> back(kUnit);
    node.buffer = back.data();
    // The synchronous read of a vanished file reports the open's error.
    unlink(path_of("new").c_str());
    Owner other;
    open(other, "gone.qd", kUnit);
    // The engine still has this file open, but that does not help the synchronous read, which
    // opens the path anew.
    unlink(path_of("gone.qd").c_str());
    on_engine([&] { EXPECT_NE(fm_file_syn_read_buffer(other.file, &node), SUCCESS); });
    close(other);
}

TEST_F(FileManager, ACallSplitByAFailedPostEndsOnceAfterItsWritesInFlight) {
    // Allocation budgets are tried until one lets the first posts of a call through and fails a
    // later one; then the close cancels the rest while the first writes are still in flight.
    kxm_test::LimitedAllocator::install(embedder_, 1 << 30);
    std::vector<u8> data = kxm_test::random_bytes(8 * kUnit, 17);
    Owner owner;
    // The size puts the file in the class whose queued writes a close cancels; a smaller file
    // would have them written first.
    open(owner, "split.qd", FM_LARGE_FILE_SIZE);
    bool split = false;
    bool drained = true;
    u32 calls = 0;
    for (int budget = 0; budget < 60 && !split; ++budget) {
        on_engine([&] {
            LIST list;
            buffer_list_init(&list);
            for (u32 i = 0; i < 4; ++i) fill_list(&list, data, 2 * i, 1);  // gaps: no merge
            // The budget applies to this one call only and is lifted right after, so the clean-up
            // and the close do not run short of memory.
            kxm_test::LimitedAllocator::set_budget(budget);
            int ret = fm_file_write_buffer_list(owner.file, &list, Owner::on_write, &owner);
            kxm_test::LimitedAllocator::set_budget(1 << 30);
            // A list that still has buffers means the call took nothing: it will make no callback,
            // so it is not counted and its buffers are dropped here.
            if (buffer_list_size(&list) > 0) {  // refused whole: the buffers are still ours
                drop_buffer_list(&list);
                return;
            }
            ++calls;
            drained = ret == SUCCESS;  // else the rest waits for the next call's pump
            // This is the wanted state: the call failed part way while some of its writes were
            // already posted. Closing in the same closure keeps those writes in flight when the
            // rest is cancelled.
            if (ret != SUCCESS && owner.file->writes_outstanding > 0) {
                split = true;
                ASSERT_EQ(fm_close(owner.file, Owner::on_close, &owner), SUCCESS);
            }
        });
        // After a failed post the remaining buffers lie in the queue until another call pumps it,
        // so waiting now would only run into the time limit.
        if (drained) {
            ASSERT_TRUE(eventually([&] { return owner.writes.size() == calls; }));
        }
    }
    ASSERT_TRUE(split) << "no budget split a call";
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    // Every accepted call ended once, the split one too, and its single result is the cancellation
    // even though its first writes went through.
    ASSERT_EQ(owner.writes.size(), calls);
    EXPECT_EQ(owner.writes.back(), FM_ERR_WRITE_CANCELLED);
}

// A download stand-in: takes one-unit buffers from the shared pool, caches them in its receiver and
// writes the cache once it holds the flush threshold (or when its data is complete, or when forced).
struct Task {
    // It supplies the file and the open and close callbacks; write results go to task_write_done
    // instead.
    Owner owner;
    DATA_RECEIVER receiver;
    std::vector<u8> data;
    // The data length in units, rounded up. A task is finished when written_units reaches it, not
    // when next_unit does, because the last writes may still be under way.
    u32 units = 0;
    u32 next_unit = 0;
    u32 written_units = 0;
    u32 forced_flushes = 0;
};

int task_write_done(TMP_FILE*, void* user, LIST* buffers, int result) {
    auto* task = static_cast<Task*>(user);
    EXPECT_EQ(result, SUCCESS);
    // The list is circular, so the walk ends when it is back at the head. The units are counted
    // first, since the nodes cannot be read once the list is dropped.
    for (const LIST_NODE* n = buffers->next; n != buffers; n = n->next)
        task->written_units += static_cast<const RANGE_DATA_BUFFER*>(n->element)->range.num;
    drop_buffer_list_without_buffer(buffers);
    return 0;
}
int task_flush(DATA_RECEIVER* receiver, void* owner) {
    auto* task = static_cast<Task*>(owner);
    LIST list;
    buffer_list_init(&list);
    data_receiver_cp_buffer(receiver, &list);
    return fm_file_write_buffer_list(task->owner.file, &list, task_write_done, task);
}
int task_forced_flush(DATA_RECEIVER* receiver, void* owner) {
    // Counted apart from ordinary flushes, so the test can show that the pool really ran out.
    ++static_cast<Task*>(owner)->forced_flushes;
    return task_flush(receiver, owner);
}
// One pipe delivery per task: 0 when the pool had no buffer this time.
void task_step(Task& task) {
    if (task.next_unit == task.units) return;
    u32 length = kUnit;
    u8* buffer = nullptr;
    // Nothing in the task has changed yet at this point, so the next step simply tries the same
    // unit again.
    if (dm_get_buffer_from_data_buffer(&length, &buffer) != SUCCESS) return;  // retried next step
    // The last unit is short: 3 MiB + 777 bytes make 193 units, and the final one carries 777
    // bytes in a full-size buffer. Both lengths are handed to the receiver.
    u32 bytes = static_cast<u32>(std::min<size_t>(kUnit, task.data.size() - static_cast<size_t>(task.next_unit) * kUnit));
    memcpy(buffer, task.data.data() + static_cast<size_t>(task.next_unit) * kUnit, bytes);
    RANGE r{task.next_unit, 1};
    ASSERT_EQ(data_receiver_add_buffer(&task.receiver, &r, buffer, bytes, length), SUCCESS);
    ++task.next_unit;
    u32 cached = range_list_get_total_num(&task.receiver.cached);
    // The second condition writes the remainder. With a threshold of 64 and no forced flush, the
    // 193 units leave at 64, 128 and 192, and unit 193 would otherwise stay in the cache.
    if (cached >= get_max_flush_unit_num() || task.next_unit == task.units) {
        ASSERT_EQ(task_flush(&task.receiver, &task), SUCCESS);
    }
}

TEST_F(FileManager, ManyTasksSharingThePoolNeverStall) {
    // Twelve tasks at 64 units before a write need 768 units; the pool holds 512 (8 MiB). Without
    // the forced flush on exhaustion every task ends up just below the threshold, waiting for ever.
    dm_data_buffer_set_exhausted_handler(data_receiver_flush_all_caches);
    // The vector gets its full size here and never grows, because the receivers and write
    // callbacks keep pointers to its elements.
    std::vector<Task> tasks(12);
    for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        // A different seed for each task makes a buffer that ends up in another task's file
        // visible in the final comparison.
        t.data = kxm_test::random_bytes(3 * 1048576 + 777, static_cast<u32>(100 + i));
        t.units = static_cast<u32>((t.data.size() + kUnit - 1) / kUnit);
        std::string name = "task" + std::to_string(i) + ".qd";
        open(t.owner, name.c_str(), t.data.size());
        on_engine([&] {
            data_receiver_init(&t.receiver);
            data_receiver_set_flush(&t.receiver, task_forced_flush, &t);
        });
    }
    bool all_written = false;
    // The bound turns a stall into a failed assertion instead of an endless loop.
    for (int round = 0; round < 20000 && !all_written; ++round) {
        on_engine([&] {
            // The tasks take turns unit by unit, so their caches fill side by side. Twelve caches
            // of 63 units would need 756, more than the pool's 512, before any reached the
            // threshold.
            for (int k = 0; k < 8; ++k)
                for (Task& t : tasks) task_step(t);
            all_written = true;
            // The counters are changed by callbacks on the engine thread, so they are compared
            // there as well.
            for (Task& t : tasks) all_written = all_written && t.written_units == t.units;
        });
        if (!all_written) yb_sleep(1);
    }
    ASSERT_TRUE(all_written) << "a task stalled";
    u32 forced = 0;
    for (Task& t : tasks) forced += t.forced_flushes;
    // Without a forced flush the run would not have met the case it is meant for, so a pass would
    // say nothing.
    EXPECT_GT(forced, 0u) << "the pool did run out";
    for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        // The receiver is shut down on the engine thread before its file is closed, as its flush
        // callback writes to that file.
        on_engine([&] { data_receiver_unit(&t.receiver); });
        close(t.owner);
        std::string name = "task" + std::to_string(i) + ".qd";
        EXPECT_EQ(kxm_test::read_file_bytes(path_of(name.c_str())), t.data) << name;
    }
}

}  // namespace
