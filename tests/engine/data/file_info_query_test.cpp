// test-labels: unit concurrency
// The file record's queries with a test owner: percent and sizes, reads back from memory and disk,
// deleting ranges (check bits, a check in flight), the report counters, the owner's bytes, checked
// units given from outside, a resize of the open file, the one-time check reset and the record SLAB.
#include "engine/data/file_info_query.h"
#include "engine/data/resume_record.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/engine/data/file_record_env.h"

namespace {

using kxm_test::DataSideEnv;

// A unit is 16384 bytes, so two units make the 32768 bytes that the percent cases expect. The last
// unit of a file may hold fewer bytes.
constexpr u32 kUnit = DATA_UNIT_SIZE;
// 16 units of 16384 bytes make the 262144 bytes of a block. Unit n lies in block n / 16, so unit
// 15 ends block 0 and unit 16 starts block 1.
constexpr u32 kBlockUnits = 16;  // 256 KiB blocks: every size here is under 128 MiB

// Works on the bare list: no check bit, cached buffer or report counter follows. A failed ASSERT
// here leaves the helper and marks the test as failed, but the caller still runs on.
void add_range(RANGE_LIST* list, u32 index, u32 num) {
    const RANGE r = {index, num};
    ASSERT_EQ(range_list_add_range(list, &r, nullptr, nullptr), SUCCESS);
}

// True when the whole range is in the list. Its negation is weak: one missing unit is enough for
// false, so use touches() to show that a range is gone.
bool covers(const RANGE_LIST* list, u32 index, u32 num) {
    const RANGE r = {index, num};
    return range_list_is_include(list, &r);
}

// True when at least one unit of the range is in the list. A false result therefore proves that no
// unit of it is left, which the deletion tests rely on.
bool touches(const RANGE_LIST* list, u32 index, u32 num) {
    const RANGE r = {index, num};
    return range_list_is_relevant(list, &r);
}

// Given as the callback to reads that must finish at once. Such a read reports through its return
// value alone, so a call here would deliver the same result twice.
int never_called_read(TMP_FILE*, void*, RANGE_DATA_BUFFER*, int, u32) {
    ADD_FAILURE() << "a read served from memory called back";
    return SUCCESS;
}

// ---- the record alone, its lists set by hand ----

class FileInfoQuery : public ::testing::Test {
protected:
    // The record has no owner and no temporary file at first. A test that reads sets
    // file_->tmp_file itself, which lets it also try a read without one.
    void SetUp() override {
        env_.start();
        file_ = std::make_unique<FILE_INFO>();
        ASSERT_EQ(init_file_info(file_.get(), nullptr), SUCCESS);
        fake_tmp_ = std::make_unique<TMP_FILE>();
        fake_tmp_->descriptor = 9;  // reads from memory only look at it
    }
    void TearDown() override {
        // The fake file belongs to the fixture and was never opened, so it is detached before
        // unit_file_info can see it. The block index is reset for the same reason: a test may have
        // set it by hand, and no read stands behind it.
        file_->tmp_file = nullptr;
        file_->check_state.block_index = BLOCK_CHECK_NONE;
        unit_file_info(file_.get());
        env_.stop();
    }

    void sized(u64 size) { ASSERT_EQ(file_info_set_filesize(file_.get(), size), SUCCESS); }
    // Units [index, index + num) as one cached buffer of the receiver, filled from `bytes` (the
    // file's content; short at its end).
    void cache(const std::vector<u8>& bytes, u32 index, u32 num) {
        // range_to_length cuts the range at the file's end. For a file of 20000 bytes, units 0 and
        // 1 give 20000 and not 32768, so the copy below never reads past `bytes`.
        const RANGE range = {index, num};
        const u32 length = static_cast<u32>(range_to_length(&range, bytes.size()));
        u32 buffer_length = num * kUnit;
        u8* buffer = nullptr;
        // The length goes in by pointer, and the value left there is handed on as the buffer's
        // size. The receiver gets both numbers: `length` for the file's bytes and `buffer_length`
        // for the room.
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
        memcpy(buffer, bytes.data() + static_cast<size_t>(index) * kUnit, length);
        // On success the buffer stays with the receiver, and the helper does not free it. The
        // units then count as received as well as cached.
        ASSERT_EQ(data_receiver_add_buffer(&file_->data_receiver, &range, buffer, length, buffer_length), SUCCESS);
    }
    // Puts the units into both lists, as a unit on disk has also been received. The checked list
    // and the block bits stay as they are, so a test that needs them sets them itself.
    void written(u32 index, u32 num) {
        add_range(&file_->data_receiver.received, index, num);
        add_range(&file_->writed_range_list, index, num);
    }
    // Reads through file_info_read_data and returns its code. `length` may be smaller than the
    // units asked for, which shows whether the copy stops at the data length.
    int read(u32 index, u32 num, u32 length, std::vector<u8>* out) {
        out->assign(static_cast<size_t>(num) * kUnit + 64, 0xEE);  // 0xEE marks bytes never written
        RANGE_DATA_BUFFER request = {};
        request.range = {index, num};
        request.data_length = length;
        // The buffer length includes the 64 spare bytes, so the buffer's size would not stop a
        // copy that ran too far. It would overwrite the 0xEE marks instead, and the caller can see
        // that.
        request.buffer_length = static_cast<u32>(out->size());
        request.buffer = out->data();
        return file_info_read_data(file_.get(), &request, never_called_read, this);
    }

    DataSideEnv env_;
    std::unique_ptr<FILE_INFO> file_;
    std::unique_ptr<TMP_FILE> fake_tmp_;
};

// The percent comes from whole written units and is rounded down. One unit of a 20000-byte file
// gives 16384 x 100 / 20000 = 81. Two units give 163, which shows as 99 while the check is still
// to come and as 100 once the units are checked or the check mode is off.
TEST_F(FileInfoQuery, PercentAndSizesFollowTheWrittenUnits) {
    struct Case {
        u64 size;
        u32 written, received, checked;
        u32 check_mode;
        u32 percent;
        u64 written_bytes;
        const char* why;
    } cases[] = {
        {0, 2, 2, 0, 1, 0, 32768, "size unknown: no percent, sizes not capped"},
        {20000, 2, 2, 2, 1, 100, 20000, "complete: 100, bytes capped at the size"},
        {32768, 2, 2, 0, 1, 100, 32768, "written, not checked: 100 by the units"},
        {20000, 2, 2, 0, 1, 99, 20000, "written, not checked, short last unit: above 100 shows 99"},
        {20000, 2, 2, 0, 0, 100, 20000, "check mode off: written is complete"},
        {20000, 1, 2, 0, 1, 81, 16384, "half written: by the written units only"},
        {1073741824, 30000, 30000, 0, 1, 45, 491520000, "units x 16384 x 100 passes 32 bits"},
        {10737418240ull, 327680, 327680, 0, 1, 50, 5368709120ull, "a file over 4 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from a fresh record, since the lists would otherwise carry units over
        // from the case before.
        ASSERT_EQ(init_file_info(file_.get(), nullptr), SUCCESS);
        // Size 0 stands for a size that was never set, so the setter is not called for it.
        if (c.size != 0) sized(c.size);
        file_info_set_check_mode(file_.get(), c.check_mode);
        add_range(&file_->writed_range_list, 0, c.written);
        add_range(&file_->data_receiver.received, 0, c.received);
        if (c.checked != 0) add_range(&file_->checked_range_list, 0, c.checked);
        EXPECT_EQ(file_info_get_file_percent(file_.get()), c.percent);
        EXPECT_EQ(file_info_get_writed_data_size(file_.get()), c.written_bytes);
        const u64 received_bytes = static_cast<u64>(c.received) * kUnit;
        // The downloaded size counts received units, written or not, and is capped at a known
        // size. In the half-written case it is 20000 while the written size is 16384.
        EXPECT_EQ(file_info_get_download_data_size(file_.get()),
                  c.size != 0 && received_bytes > c.size ? c.size : received_bytes);
        // TearDown calls unit_file_info again on the record released here after the last case, so
        // that function has to bear a repeated call.
        unit_file_info(file_.get());
    }
}

// Units 0 to 3 and 6 to 7 are written, 0 to 1 checked and 10 to 11 cached. Those gaps decide the
// answers below.
TEST_F(FileInfoQuery, RangeQuestionsNeedOneNodeCoveringTheRange) {
    sized(1048576);
    const std::vector<u8> bytes = kxm_test::random_bytes(1048576, 1);
    written(0, 4);
    written(6, 2);
    add_range(&file_->checked_range_list, 0, 2);
    cache(bytes, 10, 2);
    // As units these are 1 to 2, 3 to 6, 10 to 11 and 11 to 12. The second starts and ends in
    // written units but misses 4 and 5, and the last has one cached unit and one that is not.
    const RANGE inside = {1, 2}, across_gap = {3, 4}, cached = {10, 2}, beyond = {11, 2};
    EXPECT_EQ(file_info_range_is_write(file_.get(), &inside), 1);
    EXPECT_EQ(file_info_range_is_write(file_.get(), &across_gap), 0) << "two nodes do not make one";
    EXPECT_EQ(file_info_range_is_recv(file_.get(), &cached), 1);
    EXPECT_EQ(file_info_range_is_cached(file_.get(), &cached), 1);
    EXPECT_EQ(file_info_range_is_cached(file_.get(), &beyond), 0);
    // Units 1 and 2 are asked for, but the checked list ends at unit 1. A partly checked range
    // counts as not checked.
    EXPECT_EQ(file_info_range_is_check(file_.get(), &inside), 0);
    RANGE_LIST wanted;
    range_list_init(&wanted);
    add_range(&wanted, 0, 2);
    add_range(&wanted, 6, 2);
    // Each range of the wanted list may lie in a different written node. One range that is not
    // written, such as unit 10 below, turns the whole answer to 0.
    EXPECT_EQ(file_info_rangelist_is_write(file_.get(), &wanted), 1);
    add_range(&wanted, 10, 1);
    EXPECT_EQ(file_info_rangelist_is_write(file_.get(), &wanted), 0) << "cached is not written";
    range_list_clear(&wanted);
    EXPECT_EQ(file_info_get_recved_range_list(nullptr), nullptr);
    EXPECT_EQ(file_info_get_cache_range_buffer_list(nullptr), nullptr);
    // The getter returns the record's own list and not a copy, so a caller that changes the result
    // changes the record.
    EXPECT_EQ(file_info_get_writed_range_list(file_.get()), &file_->writed_range_list);
}

// Covers the ways a request can lie across cached buffers: one buffer that fits it, two buffers
// joined, a cut in the middle of a unit and a start inside a buffer.
TEST_F(FileInfoQuery, ReadsFromMemoryCopyTheRequestedUnits) {
    const u64 size = 1048576;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 2);
    sized(size);
    file_->tmp_file = fake_tmp_.get();
    cache(bytes, 3, 2);   // units 3 and 4 in one buffer
    cache(bytes, 8, 1);   // units 8 and 9 in one-unit buffers
    cache(bytes, 9, 1);
    std::vector<u8> got;

    ASSERT_EQ(read(3, 2, 2 * kUnit, &got), SUCCESS) << "one buffer holding both units";
    EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 3 * kUnit, 2 * kUnit));

    // The first buffer gives 16384 bytes and the second the remaining 20000 - 16384 = 3616. The
    // byte at 20000 must still hold its mark.
    ASSERT_EQ(read(8, 2, 20000, &got), SUCCESS) << "two one-unit buffers, 20000 bytes asked";
    EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 8 * kUnit, 20000));
    EXPECT_EQ(got[20000], 0xEE) << "the second unit gives only 3616 bytes";

    ASSERT_EQ(read(3, 2, 100, &got), SUCCESS) << "a data length shorter than the units";
    EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 3 * kUnit, 100));
    EXPECT_EQ(got[100], 0xEE) << "nothing is copied past the request's data length";

    // Unit 4 starts 16384 bytes into the buffer that begins at unit 3. A copy from the start of
    // the buffer would return unit 3 instead.
    ASSERT_EQ(read(4, 1, kUnit, &got), SUCCESS) << "a unit inside a longer buffer";
    EXPECT_EQ(0, memcmp(got.data(), bytes.data() + 4 * kUnit, kUnit));
}

// Two refusals are told apart. FILE_INFO_READ_NOT_AVAILABLE means that the units are received but
// neither memory nor disk holds the range whole. -1 means that the range was not received or that
// no open file is there.
TEST_F(FileInfoQuery, ReadResultsTellWhereTheRangeIs) {
    const u64 size = 1048576;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 3);
    sized(size);
    cache(bytes, 3, 1);  // unit 3 only in memory
    written(4, 1);       // unit 4 only on disk
    std::vector<u8> got;
    // Unit 3 is in memory, yet the read is refused: a temporary file is required even when no byte
    // would come from it.
    EXPECT_EQ(read(3, 1, kUnit, &got), -1) << "no temporary file";
    file_->tmp_file = fake_tmp_.get();
    struct Case {
        i32 descriptor;
        u32 index, num;
        int expected;
        const char* why;
    } cases[] = {
        {9, 3, 2, FILE_INFO_READ_NOT_AVAILABLE, "unit 3 in memory, unit 4 on disk: neither covers both"},
        {9, 5, 1, -1, "not received"},
        {9, 3, 1, SUCCESS, "wholly cached"},
        {0, 3, 1, -1, "descriptor 0 is no open file"},
        {-1, 3, 1, -1, "descriptor -1 is no open file"},
    };
    for (const Case& c : cases) {
        fake_tmp_->descriptor = c.descriptor;
        EXPECT_EQ(read(c.index, c.num, c.num * kUnit, &got), c.expected) << c.why;
    }
    RANGE_DATA_BUFFER request = {};
    request.range = {3, 1};
    request.buffer = got.data();
    request.data_length = kUnit;
    EXPECT_EQ(file_info_read_data(file_.get(), &request, nullptr, nullptr), -1) << "no callback";
    EXPECT_EQ(file_info_asyn_read_data_buffer(file_.get(), &request, never_called_read, this), -1)
        << "a disk read needs the range written";
}

TEST_F(FileInfoQuery, CachedBuffersOfARangeAreCollected) {
    const std::vector<u8> bytes = kxm_test::random_bytes(1048576, 4);
    sized(1048576);
    cache(bytes, 2, 2);
    cache(bytes, 6, 1);
    LIST out;
    list_init(&out);
    EXPECT_EQ(file_info_get_range_data_buffer(file_.get(), 0, 0, &out), -1) << "count 0";
    EXPECT_EQ(file_info_get_range_data_buffer(file_.get(), 4, 2, &out), -1) << "nothing cached there";
    // Start 3 and count 4 mean units 3 to 6. The buffer of units 2 and 3 shares one unit with
    // them, and that is enough for it to be collected.
    EXPECT_EQ(file_info_get_range_data_buffer(file_.get(), 3, 4, &out), SUCCESS);
    EXPECT_EQ(list_size(&out), 2u) << "both buffers overlapping units 3 to 6";
    EXPECT_EQ(list_size(&file_->data_receiver.buffers), 2u) << "the receiver keeps its buffers";
    list_clear(&out);
}

// Deleting works at three grains: the written and checked lists lose the exact units, the check
// bits go by block, and a cached buffer is dropped whole.
TEST_F(FileInfoQuery, DeletingARangeClearsItsBlocksAndAbandonsTheirCheck) {
    const u64 size = 1048576;  // four blocks of 16 units
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 5);
    struct Case {
        RANGE deleted;
        // Decides whether the check is abandoned. Units 10 and 11 lie in block 0, so a check of
        // block 0 loses its meaning while a check of block 2 goes on.
        u32 checking;  // block being read back
        std::vector<u32> cleared_blocks;
        bool abandoned;
        const char* why;
    } cases[] = {
        {{10, 2}, 0, {0}, true, "units 10..11: block 0 only, and its check"},
        {{10, 2}, 2, {0}, false, "a check of another block goes on"},
        {{15, 2}, 1, {0, 1}, true, "across a block boundary"},
        {{63, 1}, BLOCK_CHECK_NONE, {3}, false, "no check in progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(init_file_info(file_.get(), nullptr), SUCCESS);
        sized(size);
        written(0, 64);
        add_range(&file_->checked_range_list, 0, 64);
        // The bits are set by hand because add_range changes the list alone. Without this the bits
        // would be clear before the deletion, and the test could not tell what cleared them.
        for (u32 b = 0; b < 4; b++) set_blockmap(&file_->bcid_info, b);
        cache(bytes, 8, 4);   // overlaps units 10..11: goes whole
        cache(bytes, 40, 2);  // untouched
        add_check_block(file_.get(), 3);
        // Stands for a read in flight without starting one. The deletion must then raise
        // check_abandoned and leave block_index alone, since the read still has to come back to
        // its node.
        file_->check_state.block_index = c.checking;
        file_->complete_reported = 1;

        ASSERT_EQ(file_info_delete_range(file_.get(), &c.deleted), SUCCESS);
        for (u32 b = 0; b < 4; b++) {
            const bool cleared = std::find(c.cleared_blocks.begin(), c.cleared_blocks.end(), b) != c.cleared_blocks.end();
            EXPECT_EQ(blockno_is_set(&file_->bcid_info, b), cleared ? 0 : 1) << "block " << b;
        }
        EXPECT_EQ(file_->check_abandoned, c.abandoned ? 1u : 0u);
        EXPECT_EQ(file_->check_state.block_index, c.checking) << "the read in flight keeps its node";
        // Block 3 was queued above and is outside the deleted range in three of the four cases.
        // The queue is still emptied, so blocks that need a check have to be queued again.
        EXPECT_EQ(list_size(&file_->check_state.queue), 0u);
        EXPECT_EQ(file_->complete_reported, 0u) << "the units are wanted again";
        EXPECT_FALSE(touches(&file_->writed_range_list, c.deleted.index, c.deleted.num));
        EXPECT_FALSE(touches(&file_->checked_range_list, c.deleted.index, c.deleted.num));
        EXPECT_FALSE(touches(&file_->data_receiver.received, c.deleted.index, c.deleted.num));
        // Overlap of two half-open ranges, the deleted one and the buffer's 8 to 12. For {10, 2},
        // 10 < 12 and 12 > 8 hold, so it is hit. For {15, 2}, 15 < 12 fails, so the buffer stays.
        const bool buffer_hit = c.deleted.index < 12 && c.deleted.index + c.deleted.num > 8;
        EXPECT_EQ(touches(&file_->data_receiver.cached, 8, 4), !buffer_hit);
        EXPECT_EQ(covers(&file_->data_receiver.received, 8, 2), !buffer_hit) << "a dropped buffer takes all its units";
        EXPECT_TRUE(covers(&file_->data_receiver.cached, 40, 2));
        // The written list loses the deleted units and no more: 64 - 2 = 62 for {10, 2}. The
        // received list loses more there, because units 8 and 9 go with the dropped buffer.
        EXPECT_EQ(range_list_get_total_num(&file_->writed_range_list), 64 - c.deleted.num);
        // No read will ever come back for the index set above, so it is cleared before the record
        // is released.
        file_->check_state.block_index = BLOCK_CHECK_NONE;
        unit_file_info(file_.get());
    }
}

// Two ways to drop data: resynchronising keeps what the received list still covers, while clearing
// empties the received, cached and written lists and the buffers.
TEST_F(FileInfoQuery, DroppingAllDataOrResynchronisingKeepsTheListsInStep) {
    const std::vector<u8> bytes = kxm_test::random_bytes(1048576, 6);
    sized(1048576);
    written(0, 32);
    add_range(&file_->checked_range_list, 0, 16);
    cache(bytes, 40, 2);
    cache(bytes, 50, 2);
    add_check_block(file_.get(), 1);

    // The received list rebuilt from one source that delivered units 0..45 only.
    range_list_clear(&file_->data_receiver.received);
    // The received list is changed behind the cached list's back, so the two now disagree about
    // units 50 and 51. Units 40 and 41 still lie within 0 to 45.
    add_range(&file_->data_receiver.received, 0, 46);
    ASSERT_EQ(file_info_asyn_all_recv_data(file_.get()), SUCCESS);
    // The checked list goes completely, even for units 0 to 15, which are still received.
    EXPECT_EQ(range_list_size(&file_->checked_range_list), 0u);
    EXPECT_TRUE(covers(&file_->data_receiver.cached, 40, 2)) << "wholly received: kept";
    EXPECT_FALSE(touches(&file_->data_receiver.cached, 50, 2)) << "not received any more: dropped";
    EXPECT_EQ(list_size(&file_->data_receiver.buffers), 1u);
    EXPECT_EQ(list_size(&file_->check_state.queue), 0u);

    // Pretends that block 1 is being read back, so that clearing has a check to abandon. TearDown
    // resets the index.
    file_->check_state.block_index = 1;
    ASSERT_EQ(file_info_clear_all_recv_data(file_.get()), SUCCESS);
    EXPECT_EQ(range_list_size(&file_->data_receiver.received), 0u);
    EXPECT_EQ(range_list_size(&file_->data_receiver.cached), 0u);
    EXPECT_EQ(range_list_size(&file_->writed_range_list), 0u);
    EXPECT_EQ(list_size(&file_->data_receiver.buffers), 0u);
    EXPECT_EQ(file_->check_abandoned, 1u) << "no verdict on data the record dropped";
}

// ---- report counters ----

struct FakeResource {
    // Passed to the record as a RESOURCE by a cast, although its layout is its own. That works as
    // long as the record asks through the function table and never looks inside the pointer.
    u32 type;
    u32 from;
    u8 capability;
    int origin;
};
u32 fake_type(RESOURCE* r) { return reinterpret_cast<FakeResource*>(r)->type; }
u32 fake_from(RESOURCE* r) {
    auto* f = reinterpret_cast<FakeResource*>(r);
    return f->type == RESOURCE_TYPE_P2P ? f->from : 5;
}
u8 fake_capability(RESOURCE* r) { return reinterpret_cast<FakeResource*>(r)->capability; }
int fake_origin(RESOURCE* r) { return reinterpret_cast<FakeResource*>(r)->origin; }
CORRECT_RESOURCE_INTERFACE fake_resources() {
    // Zeroed first, so entries that are not filled in below are null. A report that starts to use
    // another entry needs a fake for it here.
    CORRECT_RESOURCE_INTERFACE table = {};
    table.get_type = fake_type;
    table.p2p_get_from = fake_from;
    table.p2p_get_capability = fake_capability;
    table.http_is_origin = fake_origin;
    return table;
}

using Counter = u64 FILE_REPORT_PARA::*;

TEST_F(FileInfoQuery, ReportCountersSortBytesBySourceAndNat) {
    const CORRECT_RESOURCE_INTERFACE table = fake_resources();
    correct_manager_set_resource_interface(&table);
    const u8 nated = PEER_CAP_NATED;
    const u8 same_nat = PEER_CAP_NATED | PEER_CAP_SAME_NAT;
    // A private address makes the box count as behind NAT, a public one does not. Together with
    // the peer's capability bits this picks one of the four direction counters.
    const u32 kPrivate = inet_addr("192.168.1.2"), kPublic = inet_addr("58.1.2.3");
    struct Case {
        bool error;  // error bytes of a failed block, else bytes put
        u32 local_ip;
        // The four values are type, from, capability and origin. As the reasons show, type 101 is
        // a peer, 102 HTTP, 103 FTP and 104 BitTorrent. For peers, from 0 is the tracker, 1 the
        // peer hub, 3 the partner CDN and 6 the VIP hub.
        FakeResource resource;
        // Pointers to members name the fields that must grow. An empty list is a check too: no
        // counter may move.
        std::vector<Counter> counted;
        const char* why;
    } cases[] = {
        {false, kPublic, {101, 0, nated, 0}, {&FILE_REPORT_PARA::tracker_public_to_nat}, "tracker peer behind NAT, box public"},
        {false, kPublic, {101, 1, 0, 0}, {&FILE_REPORT_PARA::phub_public_to_public}, "peer-hub peer, both public"},
        {false, kPrivate, {101, 1, 0, 0}, {&FILE_REPORT_PARA::phub_nat_to_public}, "box behind NAT, peer public"},
        {false, kPrivate, {101, 0, nated, 0}, {&FILE_REPORT_PARA::tracker_both_nat}, "both behind NAT"},
        {false, kPrivate, {101, 1, same_nat, 0},
         {&FILE_REPORT_PARA::phub_both_nat, &FILE_REPORT_PARA::phub_same_nat}, "the same NAT counts twice"},
        {false, kPrivate, {101, 3, 0, 0}, {&FILE_REPORT_PARA::partner_cdn_bytes}, "partner CDN: its own counter only"},
        {false, kPublic, {101, 6, 0, 0}, {}, "VIP-hub peers put nothing into these"},
        {false, kPublic, {102, 0, 0, 1}, {}, "servers put nothing into these"},
        {true, kPublic, {102, 0, 0, 1},
         {&FILE_REPORT_PARA::server_error_bytes, &FILE_REPORT_PARA::origin_error_bytes}, "the origin HTTP resource"},
        {true, kPublic, {102, 0, 0, 0}, {&FILE_REPORT_PARA::server_error_bytes}, "a mirror"},
        {true, kPublic, {103, 0, 0, 1}, {&FILE_REPORT_PARA::server_error_bytes}, "FTP has no origin counter"},
        {true, kPublic, {101, 6, 0, 0}, {&FILE_REPORT_PARA::vip_hub_error_bytes}, "VIP-hub peer"},
        {true, kPublic, {101, 3, 0, 0}, {&FILE_REPORT_PARA::partner_cdn_error_bytes}, "partner-CDN peer"},
        {true, kPublic, {101, 0, 0, 0}, {&FILE_REPORT_PARA::p2p_error_bytes}, "any other peer"},
        {true, kPublic, {104, 0, 0, 0}, {}, "BitTorrent peers count nowhere"},
    };
    const u32 kBytes = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        file_->report_para = FILE_REPORT_PARA{};
        yb_set_local_ip(c.local_ip);
        FakeResource resource = c.resource;
        auto* r = reinterpret_cast<RESOURCE*>(&resource);
        if (c.error) {
            ASSERT_EQ(file_info_handle_err_data_report(file_.get(), r, kBytes), SUCCESS);
        } else {
            ASSERT_EQ(file_info_handle_valid_data_report(file_.get(), r, kBytes), SUCCESS);
        }
        // Builds the whole expected structure and compares it in one go, so a counter that grows
        // without being listed fails the case as well.
        FILE_REPORT_PARA expected = {};
        for (Counter counter : c.counted) expected.*counter = kBytes;
        EXPECT_EQ(0, memcmp(&expected, file_info_get_report_para(file_.get()), sizeof expected));
    }
    file_info_add_overloap_date(file_.get(), 7);
    // A null record is accepted and ignored: the counter below reads 7 and not 14.
    file_info_add_overloap_date(nullptr, 7);
    EXPECT_EQ(file_->report_para.overlap_bytes, 7u);
    // The local address and the table are not part of the record, so both are put back. The null
    // table also serves the last check.
    yb_set_local_ip(0);
    correct_manager_set_resource_interface(nullptr);
    FakeResource peer = {101, 0, 0, 0};
    file_->report_para = FILE_REPORT_PARA{};
    file_info_handle_valid_data_report(file_.get(), reinterpret_cast<RESOURCE*>(&peer), kBytes);
    // The peer is a public tracker peer, so its bytes could land in one of these two counters,
    // depending on how the box with address 0 is classed. The sum covers both.
    EXPECT_EQ(file_->report_para.tracker_public_to_public + file_->report_para.tracker_nat_to_public, 0u)
        << "without the connections' table nothing is counted";
}

// Two failures behave differently. Running out of memory leaves no user data at all, while a
// length over the limit is refused and leaves the old data in place.
TEST_F(FileInfoQuery, UserDataIsACopyAndAFailedCopyKeepsNone) {
    const u8 first[] = {1, 2, 3};
    const u8 second[] = {9, 8};
    ASSERT_EQ(file_info_set_user_data(file_.get(), first, sizeof first), SUCCESS);
    ASSERT_EQ(file_->user_data_len, 3u);
    EXPECT_EQ(0, memcmp(file_->user_data, first, 3));
    ASSERT_EQ(file_info_set_user_data(file_.get(), second, 0), SUCCESS);
    EXPECT_EQ(file_->user_data, nullptr) << "length 0 keeps none";
    ASSERT_EQ(file_info_set_user_data(file_.get(), second, sizeof second), SUCCESS);
    {
        kxm_test::ScopedEmbedder embedder;
        // A limit of 0 makes the next allocation fail. The braces end this before the copies
        // further down, which have to succeed.
        kxm_test::LimitedAllocator::install(embedder, 0);
        EXPECT_EQ(file_info_set_user_data(file_.get(), first, sizeof first), ERR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(file_->user_data, nullptr);
    EXPECT_EQ(file_->user_data_len, 0u);

    // The record's own bytes given back, and more than a resume record can hold.
    ASSERT_EQ(file_info_set_user_data(file_.get(), first, sizeof first), SUCCESS);
    // The source lies inside the buffer that is being replaced. The bytes must be copied before
    // the old buffer is freed, so that {1, 2, 3} from its second byte gives {2, 3}.
    ASSERT_EQ(file_info_set_user_data(file_.get(), file_->user_data + 1, 2), SUCCESS);
    ASSERT_EQ(file_->user_data_len, 2u);
    EXPECT_EQ(0, memcmp(file_->user_data, first + 1, 2));
    const std::vector<u8> big(RESUME_MAX_USER_DATA + 1, 7);
    EXPECT_EQ(file_info_set_user_data(file_.get(), big.data(), static_cast<u32>(big.size())), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(file_->user_data_len, 2u) << "the old data stays";
    // Exactly RESUME_MAX_USER_DATA bytes are still accepted; the refusal above was for one byte
    // more.
    EXPECT_EQ(file_info_set_user_data(file_.get(), big.data(), RESUME_MAX_USER_DATA), SUCCESS);
}

// ---- checked units from outside ----

TEST_F(FileInfoQuery, CheckedRangesFromOutsideSetTheBitsOfWholeBlocks) {
    // 4 x 16 + 3 = 67 units, numbered 0 to 66, where the short block holds 64 to 66.
    const u64 size = 4ull * 262144 + 3 * kUnit;  // four whole blocks and a short fifth of 3 units
    sized(size);
    // Step 3 leaves 40 to 59 checked: block 2 needs 32 to 47 and block 3 needs 48 to 63, so
    // neither is whole. Step 4 adds 32 to 39, which completes block 2, while block 3 waits for 60
    // to 63 until the last step.
    struct Step {
        bool add;  // else delete
        RANGE range;
        std::vector<u32> set_bits;
        const char* why;
    } steps[] = {
        {true, {0, 10}, {}, "less than a block"},
        {true, {10, 22}, {0, 1}, "merged with the first: units 0..31"},
        {true, {40, 20}, {0, 1}, "units 40..59 hold no whole block"},
        {true, {32, 8}, {0, 1, 2}, "merged to 0..59: block 2 whole"},
        {false, {10, 2}, {1, 2}, "a deleted range clears block 0"},
        {true, {10, 2}, {0, 1, 2}, "checked again: block 0 set again inside the old run"},
        {true, {60, 7}, {0, 1, 2, 3}, "to the file end: the short last block is not marked"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        if (s.add) {
            ASSERT_EQ(file_info_add_check_done_range(file_.get(), &s.range), SUCCESS);
            EXPECT_TRUE(covers(&file_->checked_range_list, s.range.index, s.range.num));
        } else {
            ASSERT_EQ(file_info_delete_range(file_.get(), &s.range), SUCCESS);
        }
        std::vector<u32> bits;
        // Collects every set bit and not just the expected ones, so a bit set too early fails its
        // step.
        for (u32 b = 0; b < file_->bcid_info.bcid_num; b++) {
            if (blockno_is_set(&file_->bcid_info, b)) bits.push_back(b);
        }
        EXPECT_EQ(bits, s.set_bits);
    }
}

// The start is rounded down to a block and the end up, then cut at unit 67. For {60, 100} the
// start becomes 48 and the length 67 - 48 = 19.
TEST_F(FileInfoQuery, BlockRangesCoverTheTouchedBlocksCutAtTheEnd) {
    sized(4ull * 262144 + 3 * kUnit);
    struct Case {
        RANGE in;
        RANGE out;
        const char* why;
    } cases[] = {
        {{0, 0}, {0, 0}, "ends at unit 0"},
        {{5, 1}, {0, 16}, "inside block 0"},
        {{15, 2}, {0, 32}, "across a boundary"},
        {{16, 16}, {16, 16}, "exactly block 1"},
        {{65, 1}, {64, 3}, "the short last block"},
        {{60, 100}, {48, 19}, "past the end"},
    };
    for (const Case& c : cases) {
        // Preset to values that no case expects, so the {0, 0} result has to be written by the
        // call and cannot be a leftover.
        RANGE out = {7, 7};
        ASSERT_EQ(range_to_block_range(file_.get(), &c.in, &out), SUCCESS);
        EXPECT_EQ(out.index, c.out.index) << c.why;
        EXPECT_EQ(out.num, c.out.num) << c.why;
    }
}

TEST_F(FileInfoQuery, TheTemporaryFileIsDeletedByItsJoinedPath) {
    const std::string dir = env_.dir().path() + "/";
    ASSERT_TRUE(kxm_test::write_file(dir + "gone.qd", std::string("x")));
    ASSERT_EQ(file_info_set_user_name(file_.get(), nullptr, dir.c_str()), SUCCESS);
    ASSERT_EQ(file_info_set_final_file_name(file_.get(), "gone.qd"), SUCCESS);
    EXPECT_EQ(file_info_delete_tmp_file(file_.get()), SUCCESS);
    EXPECT_NE(yb_file_exist((dir + "gone.qd").c_str()), 1);

    // The longest directory and name each field takes do not fit one path.
    ASSERT_EQ(file_info_set_user_name(file_.get(), nullptr, std::string(FILE_INFO_PATH_SIZE - 1, 'd').c_str()), SUCCESS);
    ASSERT_EQ(file_info_set_final_file_name(file_.get(), std::string(FILE_INFO_MAX_FILE_NAME, 'n').c_str()), SUCCESS);
    EXPECT_EQ(file_info_delete_tmp_file(file_.get()), FILE_INFO_ERR_TOO_LONG);
}

// The slab must exist before a record can be taken from it. A failed allocation leaves the
// caller's pointer null.
TEST_F(FileInfoQuery, RecordsComeFromTheirSlab) {
    FILE_INFO* record = nullptr;
    EXPECT_EQ(file_info_alloc_node(&record), ERR_OUT_OF_MEMORY) << "no slab yet";
    EXPECT_EQ(record, nullptr);
    ASSERT_EQ(init_file_info_slabs(), SUCCESS);
    ASSERT_EQ(init_file_info_slabs(), SUCCESS) << "created once";
    FILE_INFO* records[3] = {};
    for (FILE_INFO*& r : records) {
        ASSERT_EQ(file_info_alloc_node(&r), SUCCESS);
        ASSERT_EQ(init_file_info(r, nullptr), SUCCESS);
        ASSERT_EQ(file_info_set_filesize(r, 300000), SUCCESS);
    }
    EXPECT_NE(records[0], records[1]);
    for (FILE_INFO* r : records) {
        // The record gives up what it holds before its node goes back to the slab. Freeing the
        // node is a separate step, and the caller has to keep this order.
        unit_file_info(r);
        EXPECT_EQ(file_info_free_node(r), SUCCESS);
    }
    EXPECT_EQ(file_info_free_node(nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(uninit_file_info_slabs(), SUCCESS);
    EXPECT_EQ(uninit_file_info_slabs(), SUCCESS);
}

// ---- on a running engine thread with real files ----

using Owner = kxm_test::FileOwner;

// A read in flight points into this object: the request, the bytes and the user pointer. It must
// stay alive and unmoved, and ask() must not be called again, until a result has arrived.
struct DiskRead {
    std::vector<u8> bytes;
    RANGE_DATA_BUFFER request = {};
    std::vector<int> results;
    static int done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32) {
        // Results are collected and not checked here, so a test can also see that a callback came
        // twice.
        static_cast<DiskRead*>(user)->results.push_back(result);
        return SUCCESS;
    }
    // Asks for full units, so the range must not include the short last unit of a file if the data
    // length is to match the bytes on disk.
    void ask(u32 index, u32 num) {
        bytes.assign(static_cast<size_t>(num) * kUnit, 0);
        request.range = {index, num};
        request.data_length = num * kUnit;
        request.buffer_length = num * kUnit;
        request.buffer = bytes.data();
    }
};

// Here writes and reads really go to files and finish later. Work on the record is handed to the
// engine thread with on_engine, and the test thread waits for the outcome with eventually.
class FileInfoQueryOnDisk : public kxm_test::FileRecordTest {
protected:
    // An `end` of 0 means up to the last unit of `bytes`. For 600000 bytes that is 37 units: nine
    // puts of 4 and a last one of 1.
    static void put_all(FILE_INFO* file, const std::vector<u8>& bytes, u32 first = 0, u32 end = 0) {
        if (end == 0) end = compute_unit_num(bytes.size());
        for (u32 at = first; at < end; at += 4) ASSERT_EQ(put(file, bytes, at, std::min(4u, end - at)), SUCCESS);
    }
    // Everything of `bytes` written without checks, the hub's hashes known; then the read-back
    // checks start, and `then` runs on the engine thread while block 0 is being read.
    void while_block0_is_read(Owner& owner, FILE_INFO* file, const std::vector<u8>& bytes,
                              std::function<void()> then) {
        // The counter gives each call a reference name of its own within a test.
        const std::vector<u8> hub = hub_hashes(bytes, "ref" + std::to_string(refs_++));
        on_engine([&] {
            ASSERT_EQ(file_info_set_hub_return_info(file, bytes.size(), 0, hub.data(),
                                                    static_cast<u32>(hub.size() / BCID_SIZE), 262144),
                      SUCCESS);
            // Checks are off while the data goes in; otherwise the blocks would be checked from
            // memory on their way to disk and nothing would be left to read back.
            ASSERT_EQ(file_info_set_is_calc_bcid(file, 0), SUCCESS);
            put_all(file, bytes);
        });
        const u32 units = compute_unit_num(bytes.size());
        // The checks can start only when the units are on disk, because the read-back is what the
        // callers want to interrupt.
        ASSERT_TRUE(eventually([&] { return covers(&file->writed_range_list, 0, units); }));
        on_engine([&] {
            // Forgets verdicts noted so far, so the counts in the callers belong to the read-back
            // alone.
            owner.checks.clear();
            ASSERT_EQ(file_info_set_is_calc_bcid(file, 1), SUCCESS);
            ASSERT_EQ(start_check_blocks(file), SUCCESS);
            ASSERT_EQ(file->check_state.block_index, 0u) << "block 0 is being read";
            // Runs in the same engine job as the start of the read. The read's completion is
            // handled on this thread too, so it cannot come in before `then` has finished.
            then();
        });
    }
    u32 refs_ = 0;
};

TEST_F(FileInfoQueryOnDisk, ReadsComeFromDiskWhenTheCacheDoesNotCoverThem) {
    const u64 size = 600000;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 31);
    Owner owner;
    auto file = make_record(owner, "read.qd", size);
    on_engine([&] {
        // Without checks, the units need only to be written for the reads below.
        file_info_set_check_mode(file.get(), 0);
        put_all(file.get(), bytes);
    });
    ASSERT_TRUE(eventually([&] { return covers(&file->writed_range_list, 0, compute_unit_num(size)); }));
    DiskRead whole, mixed;
    on_engine([&] {
        // The written units are no longer cached, so this read is queued for the disk.
        whole.ask(3, 2);
        EXPECT_EQ(file_info_read_data(file.get(), &whole.request, DiskRead::done, &whole), FILE_INFO_READ_QUEUED);
        // Unit 3 back in memory as well: memory alone does not cover 3..4, the disk does.
        u32 length = kUnit;
        u8* buffer = nullptr;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), SUCCESS);
        // Zeros stand in for the random bytes of unit 3. The copy in memory now differs from the
        // disk, and the result shows which one was read.
        memset(buffer, 0, kUnit);
        const RANGE unit3 = {3, 1};
        ASSERT_EQ(data_receiver_add_buffer(&file->data_receiver, &unit3, buffer, kUnit, length), SUCCESS);
        mixed.ask(3, 2);
        EXPECT_EQ(file_info_read_data(file.get(), &mixed.request, DiskRead::done, &mixed), FILE_INFO_READ_QUEUED);
        EXPECT_TRUE(whole.results.empty()) << "the callback comes later";
    });
    ASSERT_TRUE(eventually([&] { return !whole.results.empty() && !mixed.results.empty(); }));
    EXPECT_EQ(whole.results, std::vector<int>{SUCCESS});
    EXPECT_EQ(0, memcmp(whole.bytes.data(), bytes.data() + 3 * kUnit, 2 * kUnit));
    EXPECT_EQ(0, memcmp(mixed.bytes.data(), bytes.data() + 3 * kUnit, 2 * kUnit)) << "the disk's bytes, not memory's";
    DiskRead missing;
    on_engine([&] {
        // 600000 bytes are units 0 to 36, so this asks for unit 37. The refusal comes at once and
        // nothing is queued.
        missing.ask(compute_unit_num(size), 1);
        EXPECT_EQ(file_info_read_data(file.get(), &missing.request, DiskRead::done, &missing), -1);
    });
    close_and_release(owner, file.get());
}

TEST_F(FileInfoQueryOnDisk, ANewSizeReopensTheFileAndTheNewContentCompletesOnce) {
    // 2000000 bytes are 123 units, of which 80 are put, and 400000 bytes are 25 units in two
    // blocks, the second with 9 units.
    const u64 first_size = 2000000, new_size = 400000;
    const std::vector<u8> old_bytes = kxm_test::random_bytes(first_size, 32);
    const std::vector<u8> bytes = kxm_test::random_bytes(new_size, 33);
    Owner owner;
    auto file = make_record(owner, "resize.qd", first_size);
    // 64 cached units start a write of the four whole blocks; the fifth block stays in memory.
    on_engine([&] { put_all(file.get(), old_bytes, 0, 80); });
    ASSERT_TRUE(eventually([&] { return !owner.creates.empty() && file->tmp_file != nullptr && fm_file_is_created(file->tmp_file); }));
    // Waits until the old content is partly on disk and partly in memory, so the resize has to
    // drop both.
    ASSERT_TRUE(eventually([&] { return range_list_get_total_num(&file->writed_range_list) == 64; }));
    on_engine([&] {
        // What the data manager does with a size that differs from the known one.
        ASSERT_EQ(file_info_set_filesize(file.get(), new_size), SUCCESS);
        ASSERT_EQ(file_info_invalid_bcid(file.get()), SUCCESS);
        // The old units must leave the lists before the new content is put. Otherwise the record
        // would take units 0 to 24 as already received and keep the old bytes.
        ASSERT_EQ(file_info_clear_all_recv_data(file.get()), SUCCESS);
        ASSERT_EQ(file_info_filesize_change(file.get(), new_size), SUCCESS);
        // Put in the same engine job as the size change, so the new data arrives before the
        // re-open has reported back and has to wait for it.
        put_all(file.get(), bytes);
    });
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    // Gives a second result, if one were sent by mistake, time to arrive before the exact lists
    // are compared.
    yb_sleep(50);
    on_engine([&] {
        EXPECT_EQ(owner.creates, (std::vector<int>{0, 0})) << "the open and the re-open";
        EXPECT_EQ(owner.results, std::vector<int>{0});
        EXPECT_EQ(file_info_get_file_percent(file.get()), 100u);
        EXPECT_EQ(file_info_is_all_checked(file.get()), 1);
    });
    close_and_release(owner, file.get());
    // The comparison includes the length, so the file must also have shrunk to 400000 bytes.
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("resize.qd")), bytes);
}

// The 37 units form blocks that start at units 0, 16 and 32, the last with 5 units. checks_of() is
// asked by these first units.
TEST_F(FileInfoQueryOnDisk, DeletingTheBlockBeingReadBackDropsItsVerdict) {
    const u64 size = 600000;  // three blocks
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 34);
    Owner owner;
    auto file = make_record(owner, "del.qd", size);
    while_block0_is_read(owner, file.get(), bytes, [&] {
        const RANGE block0 = {0, kBlockUnits};
        ASSERT_EQ(file_info_delete_range(file.get(), &block0), SUCCESS);
        // Another trigger of the checks (a write, the data manager's tick) before the read is back
        // must not hand the read node, still being read into, to a second read.
        ASSERT_EQ(start_check_blocks(file.get()), SUCCESS);
        EXPECT_EQ(list_size(&file->tmp_file->range_read_list), 1u);
    });
    // Two verdicts are expected, for blocks 1 and 2. The short wait after this leaves time for a
    // wrong third one.
    ASSERT_TRUE(eventually([&] { return owner.checks.size() == 2; }));
    yb_sleep(50);
    on_engine([&] {
        EXPECT_EQ(owner.checks_of(0), 0u) << "no verdict on the deleted block";
        EXPECT_EQ(owner.checks_of(16), 1u);
        EXPECT_EQ(owner.checks_of(32), 1u);
        for (const auto& c : owner.checks) EXPECT_EQ(c.second, 1);
        // The flag covers one read. It is cleared when the abandoned read has come back, or the
        // next block's verdict would be dropped as well.
        EXPECT_EQ(file->check_abandoned, 0u);
        EXPECT_EQ(blockno_is_set(&file->bcid_info, 0), 0);
        // Two of three blocks are checked, so the download must not be reported as complete.
        EXPECT_TRUE(owner.results.empty());
        put_all(file.get(), bytes, 0, kBlockUnits);  // fetched again: checked from memory
    });
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    // Block 0 now has its one verdict, and completion is reported once, after the block was
    // fetched again.
    on_engine([&] {
        EXPECT_EQ(owner.checks_of(0), 1u);
        EXPECT_EQ(owner.results, std::vector<int>{0});
    });
    close_and_release(owner, file.get());
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("del.qd")), bytes);
}

// The reset forgets earlier checks but not the data, so the blocks are read back from disk and
// nothing is put again.
TEST_F(FileInfoQueryOnDisk, TheOneTimeCheckResetChecksEveryBlockAgainOnce) {
    const u64 size = 600000;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 35);
    Owner owner;
    auto file = make_record(owner, "reset.qd", size);
    while_block0_is_read(owner, file.get(), bytes, [&] {
        // The reset comes while block 0 is read: that read is given up, and block 0 is read again.
        ASSERT_EQ(file_info_reset_bcid_info(file.get()), SUCCESS);
        EXPECT_EQ(range_list_size(&file->checked_range_list), 0u);
        EXPECT_EQ(list_size(&file->tmp_file->range_read_list), 1u) << "the read node is not read into twice";
    });
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    yb_sleep(50);
    on_engine([&] {
        // Block 0 is read twice but judged once: the first read was given up, and the verdict
        // comes from the second.
        EXPECT_EQ(owner.checks_of(0), 1u);
        EXPECT_EQ(owner.checks_of(16), 1u);
        EXPECT_EQ(owner.checks_of(32), 1u);
        for (const auto& c : owner.checks) EXPECT_EQ(c.second, 1) << "block at unit " << c.first.index;
        EXPECT_EQ(owner.results, std::vector<int>{0});
        EXPECT_EQ(file_info_is_all_checked(file.get()), 1);
        // Once per record: a second reset changes nothing.
        EXPECT_EQ(file_info_reset_bcid_info(file.get()), SUCCESS);
        EXPECT_EQ(file_info_is_all_checked(file.get()), 1);
        EXPECT_TRUE(covers(&file->checked_range_list, 0, compute_unit_num(size)));
    });
    close_and_release(owner, file.get());
}

}  // namespace
