// The pipe head: its initial values, the range bookkeeping in dispatcher space with conversions
// through the pipe's interface (and without one), the BitTorrent need test, and the owning task.
#include "engine/connect/data_pipe.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/task/data_manager.h"
#include "engine/task/task.h"
#include "tests/engine/connect/range_print.h"
#include "tests/engine/data/data_side_env.h"

namespace {

using kxm_test::ranges_of;

// An accelerated sub-file that starts at dispatcher unit 100: pipe unit u is dispatcher unit
// u + 100. Dispatcher units before 100 have no pipe unit, and pipe units from 1000 on lie past
// the sub-file: both conversions fail there.
constexpr u32 kSubFileStart = 100;
constexpr u32 kSubFileUnits = 1000;

int sub_file_get(DATA_PIPE*, const RANGE* in, void* out) {
    RANGE* r = static_cast<RANGE*>(out);
    *r = in->index < kSubFileStart ? RANGE{0, 0} : RANGE{in->index - kSubFileStart, in->num};
    return 0;
}
int sub_file_set(DATA_PIPE*, const void* in, RANGE* out) {
    const RANGE* r = static_cast<const RANGE*>(in);
    *out = r->index >= kSubFileUnits ? RANGE{0, 0} : RANGE{r->index + kSubFileStart, r->num};
    return 0;
}

class DataPipe : public ::testing::Test {
protected:
    void SetUp() override {
        env_.start();
        memset(&pipe_, 0, sizeof pipe_);
        ASSERT_EQ(init_pipe_info(&pipe_, PIPE_TYPE_HTTP, &resource_, &data_manager_), SUCCESS);
        memset(&table_, 0, sizeof table_);
        table_.get_dispatcher_range = sub_file_get;
        table_.set_dispatcher_range = sub_file_set;
        pi_init_pipe_interface(&sub_file_, PIPE_INTERFACE_SPEEDUP, 3, nullptr, &table_);
    }
    void TearDown() override {
        uninit_pipe_info(&pipe_);
        env_.stop();
    }

    kxm_test::DataSideEnv env_;
    DATA_PIPE pipe_;
    RESOURCE resource_ = {};
    int data_manager_ = 0;
    PIPE_FUNCTION_TABLE table_;
    PIPE_INTERFACE sub_file_;
};

TEST_F(DataPipe, StartsIdleWithEverythingEmpty) {
    DATA_PIPE p;
    memset(&p, 0, sizeof p);
    p.upload_state = 2;
    p.mini_http_id = 9;
    ASSERT_EQ(init_pipe_info(&p, PIPE_TYPE_FTP, &resource_, &data_manager_), SUCCESS);
    EXPECT_EQ(p.pipe_type, PIPE_TYPE_FTP);
    EXPECT_EQ(dp_get_state(&p), PIPE_STATE_IDLE);
    EXPECT_EQ(p.is_support_range, 1u);
    EXPECT_EQ(p.is_keep_connection, 1u);
    EXPECT_EQ(p.last_data_time, 0xFFFFFFFFu);
    EXPECT_EQ(p.resource, &resource_);
    EXPECT_EQ(p.data_manager, &data_manager_);
    EXPECT_EQ(p.pipe_interface, nullptr);
    EXPECT_EQ(dp_get_upload_state(&p), 2) << "written only by the peer pipes";
    EXPECT_EQ(p.mini_http_id, 9u) << "the small HTTP client's id survives";
    RANGE r = {7, 7};
    EXPECT_EQ(dp_get_download_range(&p, &r), SUCCESS);
    EXPECT_EQ(r, (RANGE{0, 0}));
    r = {7, 7};
    EXPECT_EQ(dp_get_uncomplete_ranges_head_range(&p, &r), SUCCESS);
    EXPECT_EQ(r, (RANGE{0, 0}));
    EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&p), 0u);
    EXPECT_EQ(dp_get_can_download_ranges_list_size(&p), 0u);
    EXPECT_EQ(dp_get_pipe_file_index(&p), -1);
    EXPECT_EQ(dp_get_task_ptr(&p), nullptr);
    EXPECT_EQ(init_pipe_info(nullptr, PIPE_TYPE_FTP, nullptr, nullptr), ERR_INVALID_ARGUMENT);
}

// Without an interface every range is used as given.
TEST_F(DataPipe, RangeListsWithoutInterface) {
    struct Step {
        enum { ADD, DELETE, ADD_CAN, ADJUST } op;
        RANGE range;
        std::vector<RANGE> uncomplete;
        const char* why;
    };
    const Step steps[] = {
        {Step::ADD, {10, 5}, {{10, 5}}, "first range"},
        {Step::ADD, {15, 5}, {{10, 10}}, "a touching range merges into one node"},
        {Step::ADD, {40, 2}, {{10, 10}, {40, 2}}, "a distant one is a node of its own"},
        {Step::DELETE, {12, 3}, {{10, 2}, {15, 5}, {40, 2}}, "deleting the middle splits the node"},
        {Step::DELETE, {0, 11}, {{11, 1}, {15, 5}, {40, 2}}, "deleting over the start cuts it"},
        {Step::ADD_CAN, {16, 30}, {{11, 1}, {15, 5}, {40, 2}}, "what the source holds changes no assignment"},
        {Step::ADJUST, {0, 0}, {{16, 4}, {40, 2}}, "adjusting keeps what the source holds"},
    };
    for (const Step& s : steps) {
        switch (s.op) {
            case Step::ADD: ASSERT_EQ(dp_add_uncomplete_ranges(&pipe_, &s.range), SUCCESS); break;
            case Step::DELETE: ASSERT_EQ(dp_delete_uncomplete_ranges(&pipe_, &s.range), SUCCESS); break;
            case Step::ADD_CAN: ASSERT_EQ(dp_add_can_download_ranges(&pipe_, &s.range), SUCCESS); break;
            case Step::ADJUST: ASSERT_EQ(dp_adjust_uncomplete_2_can_download_ranges(&pipe_), SUCCESS); break;
        }
        EXPECT_EQ(ranges_of(pipe_.uncomplete_ranges), s.uncomplete) << s.why;
    }
    RANGE head;
    dp_get_uncomplete_ranges_head_range(&pipe_, &head);
    EXPECT_EQ(head, (RANGE{16, 4}));
    RANGE d = {3, 2};
    dp_set_download_range(&pipe_, &d);
    EXPECT_EQ(pipe_.download_range, d);
    dp_clear_uncomplete_ranges_list(&pipe_);
    dp_clear_can_download_ranges_list(&pipe_);
    EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&pipe_) + dp_get_can_download_ranges_list_size(&pipe_), 0u);
    RANGE some = {1, 1};
    dp_add_uncomplete_ranges(&pipe_, &some);
    dp_adjust_uncomplete_2_can_download_ranges(&pipe_);
    EXPECT_EQ(dp_get_uncomplete_ranges_list_size(&pipe_), 0u) << "a source that holds nothing keeps no assignment";
}

TEST_F(DataPipe, ConversionsThroughTheInterface) {
    dp_set_pipe_interface(&pipe_, &sub_file_);
    EXPECT_EQ(dp_get_pipe_file_index(&pipe_), 3);

    RANGE r = {5, 3};
    dp_set_download_range(&pipe_, &r);
    EXPECT_EQ(pipe_.download_range, (RANGE{105, 3})) << "kept in dispatcher space";
    dp_get_download_range(&pipe_, &r);
    EXPECT_EQ(r, (RANGE{5, 3})) << "given back in pipe space";

    RANGE a = {0, 4}, b = {4, 2}, past_end = {1000, 5};
    dp_add_uncomplete_ranges(&pipe_, &a);
    dp_add_uncomplete_ranges(&pipe_, &b);
    dp_add_uncomplete_ranges(&pipe_, &past_end);
    EXPECT_EQ(ranges_of(pipe_.uncomplete_ranges), (std::vector<RANGE>{{100, 6}})) << "a failed conversion adds nothing";
    dp_get_uncomplete_ranges_head_range(&pipe_, &r);
    EXPECT_EQ(r, (RANGE{0, 6}));
    dp_delete_uncomplete_ranges(&pipe_, &past_end);
    EXPECT_EQ(ranges_of(pipe_.uncomplete_ranges), (std::vector<RANGE>{{100, 6}})) << "nor removes anything";
    dp_add_can_download_ranges(&pipe_, &a);
    EXPECT_EQ(ranges_of(pipe_.can_download_ranges), (std::vector<RANGE>{{100, 4}}));

    dp_set_bt_download_range(&pipe_, &a);
    dp_get_bt_download_range(&pipe_, &r);
    EXPECT_EQ(r, a) << "the BitTorrent forms store the range as it is";
    dp_get_download_range(&pipe_, &r);
    EXPECT_EQ(r, (RANGE{0, 0})) << "dispatcher units before the sub-file have no pipe range";
    dp_clear_bt_download_range(&pipe_);
    EXPECT_EQ(pipe_.download_range, (RANGE{0, 0}));

    // A table without conversions uses the range as given.
    table_.get_dispatcher_range = nullptr;
    table_.set_dispatcher_range = nullptr;
    dp_set_download_range(&pipe_, &b);
    EXPECT_EQ(pipe_.download_range, b);
}

// A BitTorrent pipe: torrent byte ranges become padded units, kept only where the task wants them.
struct Torrent {
    static int to_units(DATA_PIPE*, const void* in, RANGE* out) {
        const EXACT_RANGE* bytes = static_cast<const EXACT_RANGE*>(in);
        *out = {static_cast<u32>(bytes->position / DATA_UNIT_SIZE), compute_unit_num(bytes->length)};
        return 0;
    }
    static int to_bytes(DATA_PIPE*, const RANGE* in, void* out) {
        *static_cast<EXACT_RANGE*>(out) = {get_data_pos_from_index(in->index), get_data_pos_from_index(in->num)};
        return 0;
    }
    static int wanted(void*, const RANGE* r) { return r->index < 10 ? 1 : 0; }  // the task wants units 0-9
    static TASK* task_of(void* data_manager) { return static_cast<TASK*>(data_manager); }
};

TEST_F(DataPipe, BitTorrentRangesOnlyWhereWanted) {
    PIPE_FUNCTION_TABLE bt = {};
    bt.set_dispatcher_range = Torrent::to_units;
    bt.get_dispatcher_range = Torrent::to_bytes;
    PIPE_INTERFACE bt_interface;
    pi_init_pipe_interface(&bt_interface, PIPE_INTERFACE_BT, -1, nullptr, &bt);
    dp_set_pipe_interface(&pipe_, &bt_interface);

    const EXACT_RANGE wanted = {2 * 16384, 3 * 16384}, unwanted = {20 * 16384, 16384};
    EXPECT_EQ(dp_add_bt_can_download_ranges(&pipe_, &wanted), SUCCESS);
    EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 0u) << "nobody says what the task wants";

    const PIPE_OWNER_OPS owner = {Torrent::task_of, Torrent::wanted, nullptr, nullptr};
    ASSERT_EQ(pi_register_owner_ops(PIPE_INTERFACE_BT, &owner), SUCCESS);
    EXPECT_EQ(dp_add_bt_can_download_ranges(&pipe_, &unwanted), SUCCESS);
    EXPECT_EQ(dp_get_can_download_ranges_list_size(&pipe_), 0u) << "a range the task does not want";
    EXPECT_EQ(dp_add_bt_can_download_ranges(&pipe_, &wanted), SUCCESS);
    EXPECT_EQ(ranges_of(pipe_.can_download_ranges), (std::vector<RANGE>{{2, 3}}));

    EXACT_RANGE bytes = {1, 1};
    const RANGE units = {4, 2};
    dp_switch_range_2_bt_range(&pipe_, &units, &bytes);
    EXPECT_EQ(bytes.position, 4u * 16384);
    EXPECT_EQ(bytes.length, 2u * 16384);
    pi_register_owner_ops(PIPE_INTERFACE_BT, nullptr);
}

TEST_F(DataPipe, OwningTask) {
    TASK p2sp = {}, torrent = {};
    DATA_MANAGER dm;
    memset(&dm, 0, sizeof dm);
    dm.owner_task = reinterpret_cast<P2SP_TASK*>(&p2sp);
    PIPE_INTERFACE common, bt;
    pi_init_pipe_interface(&common, PIPE_INTERFACE_COMMON, -1, nullptr, nullptr);
    pi_init_pipe_interface(&bt, PIPE_INTERFACE_BT, -1, nullptr, nullptr);
    const PIPE_OWNER_OPS owner = {Torrent::task_of, nullptr, nullptr, nullptr};
    // The data manager's start registers the common owner's answers.
    ASSERT_EQ(pi_register_owner_ops(PIPE_INTERFACE_COMMON, dm_get_pipe_owner_ops()), SUCCESS);

    struct Case {
        PIPE_INTERFACE* pipe_interface;
        void* data_manager;
        bool bt_owner_ops;
        TASK* task;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, &dm, false, nullptr, "no interface"},
        {&common, nullptr, false, nullptr, "the small HTTP client: common interface, no data manager"},
        {&common, &dm, false, &p2sp, "the P2SP task recorded in its data manager"},
        {&bt, &torrent, false, nullptr, "nobody answers for a BitTorrent data manager"},
        {&bt, &torrent, true, &torrent, "the BitTorrent owner names its task"},
    };
    for (const Case& c : cases) {
        pi_register_owner_ops(PIPE_INTERFACE_BT, c.bt_owner_ops ? &owner : nullptr);
        pipe_.pipe_interface = c.pipe_interface;
        pipe_.data_manager = c.data_manager;
        EXPECT_EQ(dp_get_task_ptr(&pipe_), c.task) << c.why;
    }
    pi_register_owner_ops(PIPE_INTERFACE_BT, nullptr);
    pi_register_owner_ops(PIPE_INTERFACE_COMMON, nullptr);
    EXPECT_EQ(pi_register_owner_ops(PIPE_INTERFACE_NONE, &owner), ERR_INVALID_ARGUMENT);
}

}  // namespace
