// The data manager's questions that its file record answers: block hashes only once they are the
// hub's or every block is checked, block size only with a known size, the task's texts, and the
// answers for null arguments and empty ranges.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/data/block_check.h"
#include "engine/data/file_info_query.h"
#include "engine/task/data_manager.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "tests/engine/data/data_side_env.h"

namespace {

using FileQuestion = int (*)(FILE_INFO*, const RANGE*);
// Units 0 to 3, the range that the range test marks as done before it asks about ranges inside it
// and reaching past it.
const RANGE kChecked = {0, 4};

// Runs on a zeroed DATA_MANAGER in which nothing but the file record is initialised, so the tests
// here must keep to calls that need no further set-up of the manager.
class DataManagerQuery : public ::testing::Test {
protected:
    void SetUp() override {
        env_.start();
        dm_ = std::make_unique<DATA_MANAGER>();
        // Must come before init_file_info, since clearing the manager afterwards would wipe the
        // record embedded in it.
        memset(dm_.get(), 0, sizeof(DATA_MANAGER));
        ASSERT_EQ(init_file_info(&dm_->file_info, dm_.get()), SUCCESS);
    }
    // The file record is released while the environment is still up; the manager's own memory goes
    // later, with the fixture.
    void TearDown() override {
        unit_file_info(&dm_->file_info);
        env_.stop();
    }
    DATA_MANAGER* dm() { return dm_.get(); }

    std::unique_ptr<DATA_MANAGER> dm_;
    kxm_test::DataSideEnv env_;
};

TEST_F(DataManagerQuery, BlockHashesAndSize) {
    u32 count = 99;
    // A junk non-null pointer, like the 99 above: the checks below pass only if a refused call
    // clears both outputs.
    u8* hashes = reinterpret_cast<u8*>(1);
    EXPECT_EQ(dm_get_bcids(dm(), &count, &hashes), 0) << "no size";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hashes, nullptr);
    EXPECT_EQ(dm_get_block_size(dm()), 0u);

    // A known size lays out blocks, but their hashes are known only once every block is checked.
    ASSERT_EQ(file_info_set_filesize(&dm_->file_info, 307200), SUCCESS);
    // 307200 bytes in blocks of 262144 make two: a full one and a short one of 45056 bytes.
    EXPECT_EQ(dm_get_block_size(dm()), 262144u);
    EXPECT_EQ(dm_get_bcids(dm(), &count, &hashes), 0);
    // Sets the block's bit directly, without hashing any data, so the hash bytes themselves mean
    // nothing in this part; the count and the pointer are what is tested.
    set_blockmap(&dm_->file_info.bcid_info, 0);
    EXPECT_EQ(dm_get_bcids(dm(), &count, &hashes), 0) << "one block of two checked";
    set_blockmap(&dm_->file_info.bcid_info, 1);
    EXPECT_EQ(dm_get_bcids(dm(), &count, &hashes), 1);
    EXPECT_EQ(count, 2u);
    // The caller gets the record's own buffer, not a copy.
    EXPECT_EQ(hashes, file_info_get_bcid_buffer(&dm_->file_info));
    // Hashes can be available without counting as valid here: that answer turns to 1 below, once
    // the hub's hashes are set.
    EXPECT_EQ(dm_bcid_is_valid(dm()), 0);

    // The hub's hashes are known at once, checked or not.
    const std::vector<u8> hub(BCID_SIZE, 0x5a);
    // The hub's block size replaces the earlier layout: one block of 524288 covers the whole
    // 307200 bytes, so the count drops from two to one.
    ASSERT_EQ(file_info_set_hub_return_info(&dm_->file_info, 307200, 7, hub.data(), 1, 524288), SUCCESS);
    EXPECT_EQ(dm_bcid_is_valid(dm()), 1);
    EXPECT_EQ(dm_get_block_size(dm()), 524288u);
    ASSERT_EQ(dm_get_bcids(dm(), &count, &hashes), 1);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(memcmp(hashes, hub.data(), BCID_SIZE), 0);
}

TEST_F(DataManagerQuery, TextsOfTheFileRecord) {
    using Getter = int (*)(DATA_MANAGER*, char**);
    struct Case {
        const char* name;
        Getter get;
        const char* value;  // after the set-up below; null: absent
    } cases[] = {
        {"origin url", dm_get_origin_url, "http://127.0.0.1/a.bin"},
        {"origin referrer", dm_get_origin_ref_url, "http://127.0.0.1/"},
        {"file path", dm_get_file_path, "/tmp/down/"},
        {"final file name", dm_get_filnal_file_name, nullptr},
    };
    // Before the texts are set, a getter must answer 0 and null its output, also for a null
    // manager; a null output pointer must be tolerated.
    for (const Case& c : cases) {
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(c.get(dm(), &out), 0) << c.name << " before it is set";
        EXPECT_EQ(out, nullptr) << c.name;
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(c.get(nullptr, &out), 0) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(c.get(dm(), nullptr), 0) << c.name;
    }
    ASSERT_EQ(dm_set_file_info(dm(), "", "/tmp/down/", "http://127.0.0.1/a.bin", "http://127.0.0.1/"), SUCCESS);
    for (const Case& c : cases) {
        char* out = nullptr;
        // The result is a presence flag, 1 or 0; the final file name is still absent after
        // dm_set_file_info.
        EXPECT_EQ(c.get(dm(), &out), c.value != nullptr ? 1 : 0) << c.name;
        if (c.value != nullptr && out != nullptr) {
            EXPECT_EQ(std::string(out), c.value) << c.name;
        }
    }
    EXPECT_EQ(dm_get_report_para(dm()), file_info_get_report_para(&dm_->file_info));
    EXPECT_EQ(dm_get_report_para(nullptr), nullptr);
}

TEST_F(DataManagerQuery, RangesAndNullArguments) {
    ASSERT_EQ(file_info_set_filesize(&dm_->file_info, 307200), SUCCESS);
    ASSERT_EQ(file_info_add_done_range(&dm_->file_info, &kChecked), SUCCESS);
    EXPECT_EQ(dm_get_recved_range_list(dm()), file_info_get_recved_range_list(&dm_->file_info));
    using Question = int (*)(DATA_MANAGER*, const RANGE*);
    // Pairs each manager question with the file record function that must give the same answer.
    // Equality alone would also hold if both said 0, so fixed expectations follow the loop.
    struct Case {
        const char* name;
        Question ask;
        FileQuestion reference;
    } cases[] = {
        {"received", dm_range_is_recv, file_info_range_is_recv},
        {"written", dm_range_is_write, file_info_range_is_write},
        {"checked", dm_range_is_check, file_info_range_is_check},
        {"cached", dm_range_is_cached, file_info_range_is_cached},
    };
    const RANGE inside = {1, 2};
    // Units 2 to 5, of which 4 and 5 were not marked: a partly checked range must answer 0.
    const RANGE beyond = {2, 4};
    for (const Case& c : cases) {
        EXPECT_EQ(c.ask(dm(), &inside), c.reference(&dm_->file_info, &inside)) << c.name;
        EXPECT_EQ(c.ask(dm(), &beyond), c.reference(&dm_->file_info, &beyond)) << c.name;
        EXPECT_EQ(c.ask(nullptr, &inside), 0) << c.name;
        EXPECT_EQ(c.ask(dm(), nullptr), 0) << c.name;
    }
    // Each question reads its own list: units 0-3 are checked only.
    EXPECT_EQ(dm_range_is_check(dm(), &inside), 1);
    EXPECT_EQ(dm_range_is_check(dm(), &beyond), 0);
    EXPECT_EQ(dm_range_is_write(dm(), &inside), 0);
    EXPECT_EQ(dm_range_is_recv(dm(), &inside), 0);

    LIST list;
    list_init(&list);
    const RANGE empty = {0, 0};
    // An empty range, a null argument and a range with nothing cached give the same -1, and the
    // list must stay empty after them.
    EXPECT_EQ(dm_get_range_data_buffer(dm(), &empty, &list), -1);
    EXPECT_EQ(dm_get_range_data_buffer(dm(), &inside, nullptr), -1);
    EXPECT_EQ(dm_get_range_data_buffer(nullptr, &inside, &list), -1);
    EXPECT_EQ(dm_get_range_data_buffer(dm(), &inside, &list), -1) << "nothing cached";
    EXPECT_EQ(list_size(&list), 0u);

    u64 bytes = 1;
    dm_->assist_valid_bytes = 4096;
    EXPECT_EQ(dm_get_assist_peer_dl_bytes(dm(), &bytes), SUCCESS);
    EXPECT_EQ(bytes, 4096u);
    // Unlike the range questions, which answer 0 for a null manager, this one returns an error
    // code, as its value comes back through the pointer.
    EXPECT_EQ(dm_get_assist_peer_dl_bytes(nullptr, &bytes), ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

TEST_F(DataManagerQuery, PositionsToUnitsAndFailure) {
    EXPECT_EQ(dm_pos_len_to_valid_range(dm(), 0, 100).num, 0u) << "size unknown";
    // Six units, 0 to 5, the last holding 10 bytes.
    ASSERT_EQ(file_info_set_filesize(&dm_->file_info, 5 * DATA_UNIT_SIZE + 10), SUCCESS);
    // With the 16384-byte unit, position 16383 and length 2 touch bytes 16383 and 16384, hence
    // units 0 and 1. From unit 3, adding the length ~0 to the position would wrap to one byte
    // before the start, yet the answer must run to the file's end: units 3 to 5.
    struct Case {
        u64 pos, length;
        RANGE want;
    } cases[] = {
        {0, 1, {0, 1}},
        {DATA_UNIT_SIZE - 1, 2, {0, 2}},                 // straddles a unit boundary
        {2 * DATA_UNIT_SIZE, DATA_UNIT_SIZE, {2, 1}},   // exactly one unit
        {4 * DATA_UNIT_SIZE, 1ull << 40, {4, 2}},       // cut at the file's end, short last unit kept
        {3 * DATA_UNIT_SIZE, ~0ull, {3, 3}},            // a length that would wrap
        {5 * DATA_UNIT_SIZE + 10, 1, {0, 0}},           // starts at the end
        {100, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        const RANGE got = dm_pos_len_to_valid_range(dm(), c.pos, c.length);
        // The index is compared for empty results too: they must be exactly {0, 0}, not a zero
        // count at some other index.
        EXPECT_EQ(got.index, c.want.index) << c.pos << "+" << c.length;
        EXPECT_EQ(got.num, c.want.num) << c.pos << "+" << c.length;
    }

    // An unset origin must not match a null resource, as a bare pointer comparison could.
    EXPECT_EQ(dm_is_origin_resource(dm(), nullptr), 0) << "no origin set";
    EXPECT_EQ(dm_origin_resource_is_useable(dm()), 0);
    EXPECT_EQ(dm_get_error_range_block_list(dm()), nullptr);
    EXPECT_EQ(dm_check_gcid(dm()), 0) << "no hub GCID";
    // The failure code becomes the manager's status unchanged.
    EXPECT_EQ(data_manager_notify_failure(dm(), 130), SUCCESS);
    EXPECT_EQ(dm_get_status_code(dm()), 130u);
    EXPECT_EQ(data_manager_notify_failure(nullptr, 130), ERR_INVALID_ARGUMENT);
}

}  // namespace
