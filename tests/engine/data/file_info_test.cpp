// The file record with a test owner: name limits, the size and the hub's block layout, checks of
// blocks from memory, the media allowance and the content ids against the python3 reference.
#include "engine/data/file_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/data/data_buffer.h"
#include "platform/errors.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/platform/cid_oracle.h"

namespace {

using kxm_test::DataSideEnv;

// A unit is 16 KiB: the layout tests below find 16 units in a block of 262144 bytes. A RANGE
// counts in units, so byte offsets are an index times this.
constexpr u32 kUnit = DATA_UNIT_SIZE;

// One call of the block-check callback. The range is held by value, so a report can still be read
// after the pointer given to the callback is gone.
struct CheckReport {
    RANGE block;
    int ok;
};

// Stands behind the `void*` owner that the record hands back to its callbacks. The functions are
// static because the callback table takes plain function pointers, and the cast back is unchecked,
// so the address given to `init_file_info` must be that of a TestOwner.
struct TestOwner {
    std::vector<CheckReport> checks;
    std::vector<int> results;

    // Appends instead of overwriting, so a test can check the number and the order of the reports
    // as well as their content.
    static int on_check(void* owner, FILE_INFO*, const RANGE* block, int ok) {
        static_cast<TestOwner*>(owner)->checks.push_back({*block, ok});
        return SUCCESS;
    }
    static int on_result(void* owner, FILE_INFO*, int code) {
        static_cast<TestOwner*>(owner)->results.push_back(code);
        return SUCCESS;
    }
};

// Gives each test a fresh record, a started environment and an empty buffer list. Tests fill
// `buffers_` from the pool and pass it to `check_block`, which reads the blocks from memory and
// not from disk.
class FileInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment comes up before the record is initialised and goes down after the record
        // is released, so both happen while it runs.
        env_.start();
        file_ = std::make_unique<FILE_INFO>();
        ASSERT_EQ(init_file_info(file_.get(), &owner_), SUCCESS);
        // The braces zero the table, so every callback other than the two set below is null.
        FILE_INFO_CALLBACKS callbacks = {};
        callbacks.notify_file_block_check_result = TestOwner::on_check;
        callbacks.notify_file_result = TestOwner::on_result;
        ASSERT_EQ(file_info_register_callbacks(file_.get(), &callbacks), SUCCESS);
    }
    void TearDown() override {
        // The buffers came from the pool in `put`, so they go back while the environment is still
        // running; stopping it first would leave them without their pool.
        drop_buffer_list(&buffers_);
        unit_file_info(file_.get());
        env_.stop();
    }

    // Puts units [index, index + num) of `bytes` into buffers_ from the pool.
    void put(const std::vector<u8>& bytes, u32 index, u32 num) {
        const RANGE range = {index, num};
        // The last unit of a file may be short, so the length is cut at the file's end. With
        // 600000 bytes, unit 36 starts at 589824 and holds 10176 bytes, not 16384.
        const u32 length = static_cast<u32>(range_to_length(&range, bytes.size()));
        // The pool gets this by address and may change it; the value after the call is what the
        // list records as the buffer's full size, beside the length of the data in it.
        u32 buffer_length = num * kUnit;
        u8* buffer = nullptr;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
        // The cast comes before the multiplication, so the offset is computed in `size_t` and not
        // in 32 bits.
        memcpy(buffer, bytes.data() + static_cast<size_t>(index) * kUnit, length);
        // From here on the list holds the buffer, and the drop in `TearDown` gives it back.
        ASSERT_EQ(buffer_list_add(&buffers_, &range, buffer, length, buffer_length), SUCCESS);
    }
    // Adds the file in buffers of at most four units: 37 units become nine buffers of four and one
    // of one. A full block of 16 units is thus spread over four buffers, and a check has to gather
    // it from several list nodes.
    void put_all(const std::vector<u8>& bytes) {
        const u32 units = compute_unit_num(bytes.size());
        for (u32 at = 0; at < units; at += 4) put(bytes, at, std::min(4u, units - at));
    }
    // Received and written lists holding every unit of the file, as after the writes.
    void mark_received_and_written(u32 units) {
        const RANGE all = {0, units};
        // Both lists must hold the units before a check fails. Otherwise a later test that the
        // failed units are gone would pass without anything having been removed.
        ASSERT_EQ(range_list_add_range(&file_->data_receiver.received, &all, nullptr, nullptr), SUCCESS);
        ASSERT_EQ(range_list_add_range(&file_->writed_range_list, &all, nullptr, nullptr), SUCCESS);
    }
    // Writes the bytes as a file and lets the reference script compute the ids from it,
    // independently of the code under test. The write uses EXPECT because ASSERT cannot be used in
    // a function that returns a value. Callers assert the size of the result first, so that a
    // script that did not run is reported as such and no missing hash is indexed.
    cid_oracle::Ids reference(const std::vector<u8>& bytes, const std::string& name) {
        EXPECT_TRUE(kxm_test::write_file(env_.dir().file(name), bytes));
        return cid_oracle::reference_ids(env_.dir().file(name), false);
    }
    // Joins the hashes in block order as raw bytes, the form the hub's answer takes: the hash of
    // block b starts at `b * BCID_SIZE`, so with 20-byte hashes block 1 starts at byte 20.
    static std::vector<u8> hashes_of(const cid_oracle::Ids& ids) {
        std::vector<u8> all;
        for (const std::string& hex : ids.bcids) {
            const std::vector<u8> one = kxm_test::from_hex(hex);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    // Members are destroyed in reverse order of declaration, so the environment outlives the owner
    // and the record.
    DataSideEnv env_;
    TestOwner owner_;
    std::unique_ptr<FILE_INFO> file_;
    LIST buffers_ = [] {
        LIST l;
        buffer_list_init(&l);
        return l;
    }();
};

// Each field is tried at its longest accepted length and at one character more, so a limit that
// moves by one in either direction fails here. Lengths leave out the closing zero.
TEST_F(FileInfo, TextFieldsTakeTheLongestAcceptedValue) {
    struct Case {
        const char* field;
        size_t length;
        int expected;
    } cases[] = {
        {"file", 1019, SUCCESS},  // fits the file manager's record too
        {"file", 1020, FILE_INFO_ERR_TOO_LONG},
        {"user", 1023, SUCCESS},
        {"user", 1024, FILE_INFO_ERR_TOO_LONG},
        {"dir", 4095, SUCCESS},
        {"dir", 4096, FILE_INFO_ERR_TOO_LONG},
        {"url", 2047, SUCCESS},
        {"url", 2048, FILE_INFO_ERR_TOO_LONG},
        {"ref", 2047, SUCCESS},
        {"ref", 2048, FILE_INFO_ERR_TOO_LONG},
    };
    for (const Case& c : cases) {
        const std::string value(c.length, 'n');
        const std::string field = c.field;
        // Every case starts from an empty record. Without this, a refused name of 1020 characters
        // would still find the accepted one of 1019 from the case before, and the check that
        // nothing is stored would fail.
        ASSERT_EQ(init_file_info(file_.get(), &owner_), SUCCESS);
        int ret = -1;
        char* got = nullptr;
        int present = 0;
        if (field == "file") {
            ret = file_info_set_final_file_name(file_.get(), value.c_str());
            present = file_info_get_file_name(file_.get(), &got);
        } else if (field == "user") {
            // One setter takes both the user name and the directory; null leaves out the one not
            // being tried. The origin address and its referrer work the same way below.
            ret = file_info_set_user_name(file_.get(), value.c_str(), nullptr);
            present = file_info_get_user_file_name(file_.get(), &got);
        } else if (field == "dir") {
            ret = file_info_set_user_name(file_.get(), nullptr, value.c_str());
            present = file_info_get_file_path(file_.get(), &got);
        } else if (field == "url") {
            ret = file_info_set_origin_url(file_.get(), value.c_str(), nullptr);
            present = file_info_get_origin_url(file_.get(), &got);
        } else {
            ret = file_info_set_origin_url(file_.get(), nullptr, value.c_str());
            present = file_info_get_origin_ref_url(file_.get(), &got);
        }
        EXPECT_EQ(ret, c.expected) << c.field << " " << c.length;
        // A refused value must leave the field unset, not stored in a shortened form.
        EXPECT_EQ(present, c.expected == SUCCESS ? 1 : 0) << c.field << " " << c.length;
        // The getters return 0 for an unset field, and `got` may then still be null, from which no
        // string can be built.
        if (present) {
            EXPECT_EQ(std::string(got), value) << c.field;
        }
    }
    // A too-long user name leaves the directory given with it unset as well.
    ASSERT_EQ(init_file_info(file_.get(), &owner_), SUCCESS);
    // The directory is valid by itself, so finding it unset afterwards can only come from the
    // name's refusal.
    EXPECT_EQ(file_info_set_user_name(file_.get(), std::string(1024, 'u').c_str(), "/tmp/"), FILE_INFO_ERR_TOO_LONG);
    char* got = nullptr;
    EXPECT_EQ(file_info_get_file_path(file_.get(), &got), 0);
}

TEST_F(FileInfo, SizeSetsTheBlockLayoutAndKeepsBitsOfTheSameCount) {
    // Only the size is given here; the block size follows from it. 307200 bytes are one block of
    // 262144 and a rest of 45056, hence two blocks.
    ASSERT_EQ(file_info_set_filesize(file_.get(), 307200), SUCCESS);
    EXPECT_EQ(file_info_get_blocksize(file_.get()), 262144u);
    EXPECT_EQ(file_->unit_num_per_block, 16u);
    EXPECT_EQ(file_info_get_bcid_num(file_.get()), 2u);
    // The bit is set by hand, as if block 1 had been checked, to see which size changes keep it.
    set_blockmap(&file_->bcid_info, 1);
    ASSERT_EQ(file_info_set_filesize(file_.get(), 307201), SUCCESS);  // still two blocks
    EXPECT_EQ(blockno_is_set(&file_->bcid_info, 1), 1);
    // 600000 bytes are two full blocks and 75712 bytes more. The count goes from two to three, so
    // the old bits no longer describe the blocks and are cleared.
    ASSERT_EQ(file_info_set_filesize(file_.get(), 600000), SUCCESS);
    EXPECT_EQ(file_info_get_bcid_num(file_.get()), 3u);
    EXPECT_EQ(blockno_is_set(&file_->bcid_info, 1), 0);
    EXPECT_EQ(file_info_filesize_is_valid(file_.get()), 1);
}

TEST_F(FileInfo, HubLayoutsThatDoNotFitTheSizeAreRefused) {
    ASSERT_EQ(file_info_set_filesize(file_.get(), 307200), SUCCESS);
    // Three hashes cover the largest count in the table. Their content does not matter, since only
    // the layout is judged here.
    std::vector<u8> hashes(3 * BCID_SIZE, 0x11);
    struct Case {
        // The count has to be the size divided by the block size, rounded up: 307200 / 262144
        // gives 2, so 3, 1 and 0 are refused. The row with 200000 has a fitting count of 2 as
        // well, so only the rule of whole units can refuse it: 200000 / 16384 is about 12.2.
        u64 size;
        u32 count;
        u32 block_size;
        const char* why;
    } refused[] = {
        {307200, 2, 0, "block size 0"},
        {307200, 3, 262144, "count above the size's"},
        {307200, 1, 262144, "count below the size's"},
        {307200, 2, 200000, "block size not whole units"},
        {307200, 0, 262144, "no hashes for a known size"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(file_info_set_hub_return_info(file_.get(), c.size, 0, hashes.data(), c.count, c.block_size),
                  ERR_INVALID_ARGUMENT)
            << c.why;
        // A refusal must change nothing: the list stays invalid and the layout derived from the
        // size stays in force.
        EXPECT_EQ(file_info_bcid_valid(file_.get()), 0) << c.why;
        EXPECT_EQ(file_info_get_blocksize(file_.get()), 262144u) << c.why;
        EXPECT_EQ(file_info_get_bcid_num(file_.get()), 2u) << c.why;
    }
    // The hub may choose another block size, if it fits.
    ASSERT_EQ(file_info_set_hub_return_info(file_.get(), 307200, 7, hashes.data(), 1, 524288), SUCCESS);
    EXPECT_EQ(file_info_bcid_valid(file_.get()), 1);
    EXPECT_EQ(file_->unit_num_per_block, 32u);
    EXPECT_EQ(file_info_get_bcid_num(file_.get()), 1u);
    // The second list must fit the layout now in force. Two hashes would have suited the earlier
    // block size, but the file is a single block since the call above.
    EXPECT_EQ(file_info_set_hub_return_info2(file_.get(), 0, hashes.data(), 2), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(file_->has_bcid_info2, 0u);
    EXPECT_EQ(file_info_set_hub_return_info2(file_.get(), 0, hashes.data(), 1), SUCCESS);
    EXPECT_EQ(file_->has_bcid_info2, 1u);
}

TEST_F(FileInfo, ComputedHashesPassUntilTheHubAnswersThenBlocksAreCheckedAgain) {
    const std::vector<u8> bytes = kxm_test::random_bytes(600000, 11);  // 3 blocks
    const cid_oracle::Ids ids = reference(bytes, "f");
    ASSERT_EQ(ids.bcids.size(), 3u) << "the reference script did not run";
    ASSERT_EQ(file_info_set_filesize(file_.get(), bytes.size()), SUCCESS);
    put_all(bytes);
    // No hashes are known yet, so there is nothing to compare with: each check stores the hash it
    // computed and sets the block's bit.
    for (u32 b = 0; b < 3; b++) ASSERT_EQ(check_block(file_.get(), b, &buffers_, 0), SUCCESS);
    EXPECT_EQ(file_info_is_all_checked(file_.get()), 1);
    for (u32 b = 0; b < 3; b++) {
        EXPECT_EQ(cid_oracle::hex_of(file_info_get_bcid_buffer(file_.get()) + b * BCID_SIZE, BCID_SIZE), ids.bcids[b]);
    }
    u8 gcid[BCID_SIZE];
    // The GCID is a hash over the list of block hashes, so it is available only once every block's
    // bit is set.
    ASSERT_EQ(get_file_gcid(file_.get(), gcid), 1);
    EXPECT_EQ(cid_oracle::hex_of(gcid, BCID_SIZE), ids.gcid);

    const std::vector<u8> hub = hashes_of(ids);
    // The hub sends the very hashes that were computed, and still each block counts as unchecked
    // until it has been compared with the hub's list.
    ASSERT_EQ(file_info_set_hub_return_info(file_.get(), bytes.size(), 0, hub.data(), 3, 262144), SUCCESS);
    EXPECT_EQ(file_info_is_all_checked(file_.get()), 0);  // computed bits dropped
    EXPECT_EQ(get_file_gcid(file_.get(), gcid), 0);
    // The same buffers serve again: a check reads the list and leaves the buffers in it.
    for (u32 b = 0; b < 3; b++) ASSERT_EQ(check_block(file_.get(), b, &buffers_, 0), SUCCESS);
    EXPECT_EQ(file_info_is_all_checked(file_.get()), 1);
    EXPECT_TRUE(owner_.checks.empty());  // checking alone tells the owner nothing
}

TEST_F(FileInfo, ACorruptedUnitFailsItsBlockAndItsUnitsAreWantedAgain) {
    std::vector<u8> bytes = kxm_test::random_bytes(600000, 12);
    const cid_oracle::Ids ids = reference(bytes, "f");
    ASSERT_EQ(ids.bcids.size(), 3u) << "the reference script did not run";
    const std::vector<u8> hub = hashes_of(ids);
    // The record had no size before this call, so the hub's answer sets the size and the layout
    // together.
    ASSERT_EQ(file_info_set_hub_return_info(file_.get(), bytes.size(), 0, hub.data(), 3, 262144), SUCCESS);
    // The bit is flipped after the reference ids were taken, so the hub's list describes the
    // intact file, and before `put_all`, which copies the bytes. Unit 20 lies in block 20 / 16 =
    // 1.
    bytes[20 * kUnit + 5] ^= 1;  // unit 20: block 1
    put_all(bytes);
    mark_received_and_written(compute_unit_num(bytes.size()));

    for (u32 b = 0; b < 3; b++) {
        const int ret = check_block(file_.get(), b, &buffers_, 0);
        EXPECT_EQ(ret, b == 1 ? static_cast<int>(BLOCK_CHECK_ERR_MISMATCH) : static_cast<int>(SUCCESS)) << b;
        // `check_block` only returns a verdict. This call acts on it: it updates the range lists
        // and reports the block to the owner.
        ASSERT_EQ(file_info_notify_check(file_.get(), b, ret == SUCCESS), SUCCESS);
    }
    ASSERT_EQ(owner_.checks.size(), 3u);
    EXPECT_EQ(owner_.checks[1].ok, 0);
    // Block 1 covers units 16 to 31, so its range starts at 1 * 16 and has 16 units.
    EXPECT_EQ(owner_.checks[1].block.index, 16u);
    EXPECT_EQ(owner_.checks[1].block.num, 16u);
    EXPECT_EQ(owner_.checks[0].ok + owner_.checks[2].ok, 2);

    const RANGE failed = {16, 16};
    const RANGE before = {0, 16};
    // 600000 bytes take 37 units, so the last block has only units 32 to 36.
    const RANGE after = {32, 5};
    // The failed units must leave all three lists, or they would still count as received, written
    // or checked and would not be fetched again. The ranges on both sides must stay.
    EXPECT_FALSE(range_list_is_relevant(&file_->data_receiver.received, &failed));
    EXPECT_FALSE(range_list_is_relevant(&file_->writed_range_list, &failed));
    EXPECT_FALSE(range_list_is_relevant(&file_->checked_range_list, &failed));
    EXPECT_TRUE(range_list_is_include(&file_->data_receiver.received, &before));
    EXPECT_TRUE(range_list_is_include(&file_->checked_range_list, &after));
    EXPECT_EQ(blockno_is_set(&file_->bcid_info, 1), 0);
    EXPECT_EQ(file_info_is_all_checked(file_.get()), 0);
}

TEST_F(FileInfo, ABlockMatchingOnlyTheSecondListPasses) {
    const std::vector<u8> bytes = kxm_test::random_bytes(300000, 13);
    const cid_oracle::Ids ids = reference(bytes, "f");
    ASSERT_EQ(ids.bcids.size(), 2u) << "the reference script did not run";
    std::vector<u8> wrong = hashes_of(ids);
    // Byte 0 belongs to the hash of block 0; the hash of block 1, from byte 20 on, stays right.
    wrong[0] ^= 1;  // block 0 differs in the first list
    ASSERT_EQ(file_info_set_hub_return_info(file_.get(), bytes.size(), 0, wrong.data(), 2, 262144), SUCCESS);
    put_all(bytes);
    EXPECT_EQ(check_block(file_.get(), 0, &buffers_, 0), BLOCK_CHECK_ERR_MISMATCH);
    const std::vector<u8> right = hashes_of(ids);
    ASSERT_EQ(file_info_set_hub_return_info2(file_.get(), 0, right.data(), 2), SUCCESS);
    // The same bytes failed a moment ago. Matching either list is enough, so the second list turns
    // the verdict.
    EXPECT_EQ(check_block(file_.get(), 0, &buffers_, 0), SUCCESS);
    // 300000 bytes make blocks 0 and 1, so 2 is the first number past the end. It gets an error of
    // its own, distinct from a mismatch.
    EXPECT_EQ(check_block(file_.get(), 2, &buffers_, 0), BLOCK_CHECK_ERR_BAD_BLOCK);

    // With checking off a block passes without a hash and without a bit.
    ASSERT_EQ(file_info_set_check_mode(file_.get(), 0), SUCCESS);
    // Block 1 has not been checked before, so the clear bit below shows that this pass left no
    // mark.
    EXPECT_EQ(check_block(file_.get(), 1, &buffers_, 0), SUCCESS);
    EXPECT_EQ(blockno_is_set(&file_->bcid_info, 1), 0);
}

TEST_F(FileInfo, GcidCheckFollowsTheKnownIdAndTheBits) {
    const std::vector<u8> bytes = kxm_test::random_bytes(300000, 14);
    const cid_oracle::Ids ids = reference(bytes, "f");
    ASSERT_EQ(ids.bcids.size(), 2u) << "the reference script did not run";
    const std::vector<u8> hub = hashes_of(ids);
    const std::vector<u8> gcid = kxm_test::from_hex(ids.gcid);
    std::vector<u8> other = hub;
    // Byte 25 lies in the hash of block 1. The changed list gets its own GCID, which the first
    // list cannot produce, so the test can tell which list a match came from.
    other[25] ^= 1;
    u8 other_gcid[BCID_SIZE];
    sha1_digest(other.data(), 2 * BCID_SIZE, other_gcid);

    EXPECT_EQ(file_info_check_gcid(file_.get()), 0);  // no GCID known
    ASSERT_EQ(file_info_set_gcid(file_.get(), gcid.data()), SUCCESS);
    ASSERT_EQ(file_info_set_hub_return_info(file_.get(), bytes.size(), 0, hub.data(), 2, 262144), SUCCESS);
    // Bits set by hand are enough, and no buffers are needed: the GCID check works from the hash
    // lists and the bits, not from the file's bytes.
    set_blockmap(&file_->bcid_info, 0);
    EXPECT_EQ(file_info_check_gcid(file_.get()), 0);  // block 1 unchecked
    set_blockmap(&file_->bcid_info, 1);
    EXPECT_EQ(file_info_check_gcid(file_.get()), 1);

    ASSERT_EQ(file_info_set_gcid(file_.get(), other_gcid), SUCCESS);
    // Both bits are still set, so this 0 comes from the changed id alone.
    EXPECT_EQ(file_info_check_gcid(file_.get()), 0);
    // Adding the second list has to keep the bits, since the check that follows succeeds without
    // any block being checked again.
    ASSERT_EQ(file_info_set_hub_return_info2(file_.get(), 0, other.data(), 2), SUCCESS);
    EXPECT_EQ(file_info_check_gcid(file_.get()), 1);  // the second list's GCID

    ASSERT_EQ(file_info_invalid_gcid(file_.get()), SUCCESS);
    EXPECT_EQ(file_info_gcid_is_valid(file_.get()), 0);
    ASSERT_EQ(file_info_set_check_mode(file_.get(), 0), SUCCESS);
    // With checking off, the id that was just made invalid counts as valid and the check passes.
    EXPECT_EQ(file_info_gcid_is_valid(file_.get()), 1);
    EXPECT_EQ(file_info_check_gcid(file_.get()), 1);
}

TEST_F(FileInfo, CidIsComputedFromTheTemporaryFile) {
    const std::vector<u8> bytes = kxm_test::random_bytes(200000, 15);
    // This also leaves the file `f.qd` in the test directory, where it serves below as the
    // temporary file.
    const cid_oracle::Ids ids = reference(bytes, "f.qd");
    ASSERT_EQ(ids.cid.size(), 40u) << "the reference script did not run";
    ASSERT_EQ(file_info_set_filesize(file_.get(), bytes.size()), SUCCESS);
    u8 cid[BCID_SIZE];
    int error = 0;
    int failed = 0;
    EXPECT_EQ(get_file_3_part_cid(file_.get(), cid, &error), 0);  // no file yet

    auto tmp = std::make_unique<TMP_FILE>();
    // The record is built by hand without the file manager, so whatever is not set below must be
    // zero.
    memset(tmp.get(), 0, sizeof(TMP_FILE));
    const std::string dir = env_.dir().path() + "/";
    snprintf(tmp->directory, sizeof(tmp->directory), "%s", dir.c_str());
    // The length includes the closing slash added above.
    tmp->directory_length = static_cast<u32>(dir.size());
    snprintf(tmp->name, sizeof(tmp->name), "f.qd");
    tmp->created = 1;
    // The file record only borrows this pointer. `tmp` is destroyed at the end of the test body,
    // before `TearDown` releases the file record, so the pointer is cleared at the end.
    file_->tmp_file = tmp.get();

    EXPECT_EQ(file_info_check_cid(file_.get(), &error, &failed, cid), 0);  // no CID known
    const std::vector<u8> known = kxm_test::from_hex(ids.cid);
    ASSERT_EQ(file_info_set_cid(file_.get(), known.data()), SUCCESS);
    u8 out[BCID_SIZE] = {};
    // On a match the computed id is also handed out through the last argument.
    EXPECT_EQ(file_info_check_cid(file_.get(), &error, &failed, out), 1);
    EXPECT_EQ(cid_oracle::hex_of(out, BCID_SIZE), ids.cid);
    EXPECT_EQ(failed, 0);

    // No such file exists, so the id cannot be computed. The 0 then comes with `failed` set and a
    // read error.
    snprintf(tmp->name, sizeof(tmp->name), "gone.qd");
    EXPECT_EQ(file_info_check_cid(file_.get(), &error, &failed, out), 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(error, BLOCK_CHECK_ERR_CID_READ);
    file_->tmp_file = nullptr;  // the file manager's record, never freed by the file record
}

// Letter case is ignored and a closing `.qd` is taken off before the extension is judged:
// `movie.avi.qd` counts as `movie.avi`, while `movie.qd` leaves `movie` with no extension. The
// whole extension has to match, so `avix` is not `avi`.
TEST(MediaFile, ExtensionDecidesAndTheTemporarySuffixIsLookedThrough) {
    struct Case {
        const char* name;
        int media;
    } cases[] = {
        {"movie.avi", 1},
        {"movie.AVI", 1},
        {"movie.avi.qd", 1},
        {"movie.avi.QD", 1},
        {"movie.qd", 0},       // only the temporary suffix
        {"movie.avix", 0},
        {"archive.zip.qd", 0},
        {"noextension", 0},
        {"clip.rmvb", 1},
        {"clip.rm", 1},
        {".mkv", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(file_is_media_file(c.name), c.media) << c.name;
}

TEST_F(FileInfo, MediaFilesAcceptUpToThreeBlocksUnchecked) {
    ASSERT_EQ(file_info_set_filesize(file_.get(), 10 * 262144), SUCCESS);
    // The name still carries the temporary suffix, which must not hide the media extension.
    ASSERT_EQ(file_info_set_final_file_name(file_.get(), "show.mkv.qd"), SUCCESS);
    for (u32 b = 0; b < 3; b++) {
        const RANGE block = {b * 16, 16};
        EXPECT_EQ(file_info_add_no_need_check_range(file_.get(), &block), 1) << b;
    }
    // Block 5 does not adjoin the others. It is refused as the fourth block, not for its place in
    // the file.
    const RANGE fourth = {5 * 16, 16};
    EXPECT_EQ(file_info_add_no_need_check_range(file_.get(), &fourth), 0);

    // The record is released and initialised again so that the allowance is whole. Otherwise the
    // refusal below could come from the three blocks already used up instead of from the file's
    // type.
    unit_file_info(file_.get());
    ASSERT_EQ(init_file_info(file_.get(), &owner_), SUCCESS);
    ASSERT_EQ(file_info_set_filesize(file_.get(), 10 * 262144), SUCCESS);
    ASSERT_EQ(file_info_set_final_file_name(file_.get(), "data.bin.qd"), SUCCESS);
    const RANGE first = {0, 16};
    EXPECT_EQ(file_info_add_no_need_check_range(file_.get(), &first), 0);
}

}  // namespace

// Leaves out the record, then the name, then gives an empty name. The last call has a good record
// and name, so there only the missing file can be the reason for the refusal.
TEST_F(FileInfo, FinishRenameNeedsRecordNameAndOpenFile) {
    TMP_FILE* no_file = nullptr;
    EXPECT_EQ(file_info_change_finish_filename(nullptr, "a.bin", no_file), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(file_info_change_finish_filename(file_.get(), nullptr, no_file), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(file_info_change_finish_filename(file_.get(), "", no_file), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(file_info_change_finish_filename(file_.get(), "a.bin", no_file), ERR_INVALID_ARGUMENT);
}
