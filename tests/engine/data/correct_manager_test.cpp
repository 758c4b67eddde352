// The correction verdicts, blaming and abandoning sources, error-block bookkeeping, priority ranges,
// and the delivered-range records per resource.
#include "engine/data/correct_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/connect/resource.h"
#include "engine/data/range_manager.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

// The connections' resource head, read through a table of the test's own.
u32 fake_type(RESOURCE* r) { return static_cast<u32>(r->resource_type); }
u32 fake_state(RESOURCE* r) { return static_cast<u32>(r->resource_state); }
int fake_set_state(RESOURCE* r, u32 state) {
    r->resource_state = static_cast<i32>(state);
    return 0;
}
// Returns the count with this blame already in it. The count lives in error_times, so tests read
// blames straight from the resource.
u32 fake_inc(RESOURCE* r) { return ++r->error_times; }

// A resource fresh from init_resource_info with no blames. The state goes in after that call, so
// that it is the value that stays. In these tests 1 is a usable resource and 2 an abandoned one.
RESOURCE source(i32 type, u32 state) {
    RESOURCE r = {};
    init_resource_info(&r, type);
    r.resource_state = static_cast<i32>(state);
    return r;
}

// The entries are positional and must follow the field order of the interface. Type, state, state
// change and blame are filled in; a path that called one of the six null entries would crash.
const CORRECT_RESOURCE_INTERFACE FAKE_RESOURCES = {fake_type, fake_state, fake_set_state, fake_inc, nullptr, nullptr,
                                                   nullptr,   nullptr,    nullptr,        nullptr};

// The two types have separate blame limits: under the default settings a PEER is abandoned at its
// fourth blame, a SERVER at its fifth.
enum { SERVER = 102, PEER = 101 };

// Fixture with one manager, a reusable source list and three usable resources. None of them is the
// origin until a test passes it to correct_manager_set_origin_res.
class Correction : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override { stop(); }

    // Brings the modules up in dependency order. Overrides go in after settings_initialize and
    // before get_correct_manager_cfg_parameter, which picks up the limits; set later, they would
    // miss that read. started_ is set last, so stop() only undoes a setup that got through every
    // step.
    void start(const std::vector<std::pair<const char*, int>>& settings) {
        ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        for (const auto& s : settings) ASSERT_EQ(settings_set_int_item(s.first, s.second), SUCCESS);
        ASSERT_EQ(init_range_module(), SUCCESS);
        ASSERT_EQ(get_correct_manager_cfg_parameter(), SUCCESS);
        ASSERT_EQ(init_error_block_slab(), SUCCESS);
        correct_manager_set_resource_interface(&FAKE_RESOURCES);
        ASSERT_EQ(init_correct_manager(&cm_), SUCCESS);
        list_init(&sources_);
        started_ = true;
    }
    // Undoes start() in roughly reverse order: the manager gives up its error blocks while the
    // slab they come from still exists. The flag makes a second call harmless, so a test may stop
    // and restart the fixture by hand and TearDown still runs once for it.
    void stop() {
        if (!started_) return;
        started_ = false;
        list_clear(&sources_);
        EXPECT_EQ(unit_correct_manager(&cm_), SUCCESS);
        correct_manager_set_resource_interface(nullptr);
        destroy_error_block_slab();
        uninit_range_module();
        settings_uninitialize();
    }

    // The verdict for a failure of `block` delivered by `by`.
    int fail(RANGE block, std::vector<RESOURCE*> by) {
        // Starts from an empty list, so that sources named in an earlier step do not share the
        // blame for this one.
        list_clear(&sources_);
        for (RESOURCE* r : by) EXPECT_EQ(list_push(&sources_, r), SUCCESS);
        return correct_manager_add_error_block(&cm_, &block, &sources_);
    }

    // Copies the recorded ranges in list order, so callers can check the sorting too. The list is
    // circular with cm_.error_blocks as its head: the walk ends on returning there, and an empty
    // list yields nothing.
    std::vector<RANGE> blocks() {
        std::vector<RANGE> out;
        for (LIST_NODE* n = cm_.error_blocks.next; n != &cm_.error_blocks; n = n->next) {
            out.push_back(static_cast<ERROR_BLOCK*>(n->element)->range);
        }
        return out;
    }

    kxm_test::TempDir dir_;
    CORRECT_MANAGER cm_;
    LIST sources_;
    bool started_ = false;
    RESOURCE origin_ = source(SERVER, 1);
    RESOURCE mirror_ = source(SERVER, 1);
    RESOURCE peer_ = source(PEER, 1);
};

// Repeated failures use this same range, so they add up on one record.
const RANGE BLOCK = {16, 16};

// Runs sequences of failures of one block and checks each verdict: -1 when several sources
// delivered it the first time, -2 to try again, -3 to go to the origin, -4 to give up. The steps
// of a case depend on each other through the failure count. With the default limit of 5, the sixth
// failure gives -4 and drops the record, so a seventh counts as the first again. The origin
// fallback needs both a usable origin and a source: with nobody to blame, the third failure stays
// at -2.
TEST_F(Correction, VerdictTable) {
    struct Step {
        std::vector<RESOURCE*> by;
        int verdict;
        const char* why;
    };
    struct Case {
        bool origin_usable;
        std::vector<Step> steps;
        const char* name;
    };
    RESOURCE* origin = &origin_;
    RESOURCE* mirror = &mirror_;
    RESOURCE* peer = &peer_;
    const Case cases[] = {
        {true,
         {{{mirror}, -2, "blamed"}, {{mirror}, -2, "count 2 reaches 5 / 2: origin fallback is next"}, {{mirror}, -3, "origin"}},
         "one mirror"},
        {false, {{{mirror}, -2, "blamed"}, {{mirror}, -2, "no usable origin"}, {{mirror}, -2, "still no origin"}},
         "one mirror, origin abandoned"},
        {true, {{{origin}, -3, "the origin alone delivered it"}}, "origin only"},
        {true, {{{mirror, peer}, -1, "several sources"}, {{mirror, peer}, -2, "again several"}}, "several sources"},
        {true, {{{}, -2, "nobody to blame"}, {{}, -2, "still nobody"}}, "no source"},
        {true,
         {{{}, -2, "1"}, {{}, -2, "2"}, {{}, -2, "3"}, {{}, -2, "4"}, {{}, -2, "5"}, {{}, -4, "sixth: given up"},
          {{mirror}, -2, "forgotten: a new block again"}},
         "too many failures"},
    };
    for (const Case& c : cases) {
        // Every case fails the same block, so a record left over would carry its count into the
        // next case.
        clear_error_block_list(&cm_);
        // Overwrites the resources in place: the pointers held in the case table stay valid, while
        // states and blame counts start afresh.
        origin_ = source(SERVER, c.origin_usable ? 1u : 2u);
        mirror_ = source(SERVER, 1);
        peer_ = source(PEER, 1);
        correct_manager_set_origin_res(&cm_, &origin_);
        for (const Step& s : c.steps) EXPECT_EQ(fail(BLOCK, s.by), s.verdict) << c.name << ": " << s.why;
    }
    EXPECT_EQ(origin_.error_times, 0u) << "the origin itself is never blamed";
}

TEST_F(Correction, BlamedSourcesAreAbandoned) {
    correct_manager_set_origin_res(&cm_, &origin_);
    // Distinct blocks, so each failure blames once.
    for (u32 i = 0; i < 5; i++) {
        // The two series never meet: the peer's blocks end at 80 and the mirror's start at 1000,
        // so each failure makes a record of its own.
        fail(RANGE{i * 16, 16}, {&peer_});
        fail(RANGE{1000 + i * 16, 16}, {&mirror_});
        // The fifth round blames a peer that is already abandoned; its state must stay 2.
        EXPECT_EQ(peer_.resource_state, i + 1 >= 4 ? 2 : 1) << "peer after blame " << i + 1;
        EXPECT_EQ(mirror_.resource_state, i + 1 >= 5 ? 2 : 1) << "server after blame " << i + 1;
    }
    EXPECT_EQ(resource_is_useable(&mirror_), 0);
    EXPECT_EQ(resource_is_useable(&origin_), 1);
    EXPECT_EQ(resource_is_useable(nullptr), 0);
}

TEST_F(Correction, ErrorBlocksStaySortedAndAreForgotten) {
    // Added out of order on purpose. As a signed number 0x80000000 is negative and would sort
    // first instead of last.
    for (u32 start : {10u, 2u, 5u, 0x80000000u}) fail(RANGE{start, 1}, {&mirror_});
    std::vector<RANGE> got = blocks();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].index, 2u);
    EXPECT_EQ(got[1].index, 5u);
    EXPECT_EQ(got[2].index, 10u);
    EXPECT_EQ(got[3].index, 0x80000000u) << "starts compare unsigned";

    // Covers the recorded {5, 1} and one unit more, so a match by overlap or by start alone would
    // wrongly remove it.
    RANGE not_exact = {5, 2};
    correct_manager_erase_error_block(&cm_, &not_exact);
    EXPECT_EQ(blocks().size(), 4u) << "only an exact range is forgotten";
    RANGE exact = {5, 1};
    correct_manager_erase_error_block(&cm_, &exact);
    EXPECT_EQ(blocks().size(), 3u);

    // Units 9 to 11, which take in the block at 10. The other range, units 3 and 4, lies between
    // the block at 2 and the place where 5 was just erased.
    RANGE overlapping = {9, 3};
    RANGE apart = {3, 2};
    EXPECT_EQ(correct_manager_is_relate_error_block(&cm_, &overlapping), 1);
    EXPECT_EQ(correct_manager_is_relate_error_block(&cm_, &apart), 0);

    RANGE_LIST ranges;
    range_list_init(&ranges);
    ASSERT_EQ(get_error_block_range_list(&cm_.error_blocks, &ranges), SUCCESS);
    // The blocks at 2, 10 and 0x80000000 do not touch, so none of them merge in the range list.
    EXPECT_EQ(range_list_size(&ranges), 3u);
    range_list_clear(&ranges);

    // Each record named the mirror as its only source, so removing it must leave their resource
    // lists empty.
    correct_manager_erase_abandon_res(&cm_, &mirror_);
    for (LIST_NODE* n = cm_.error_blocks.next; n != &cm_.error_blocks; n = n->next) {
        EXPECT_EQ(list_size(&static_cast<ERROR_BLOCK*>(n->element)->resources), 0u);
    }
}

// Marking a record makes its next failure return -4 at once, without waiting for the count to pass
// the limit. A second failure of an unmarked block would give -2.
TEST_F(Correction, BlocksThatCannotBeCorrectedFailForGood) {
    fail(RANGE{0, 4}, {});
    fail(RANGE{4, 4}, {});
    fail(RANGE{8, 4}, {});
    RANGE_LIST ranges;
    range_list_init(&ranges);
    // Covers units 4 to 7. The blocks on both sides touch it without overlapping, so they must
    // stay correctable.
    RANGE window = {4, 4};
    ASSERT_EQ(range_list_add_range(&ranges, &window, nullptr, nullptr), SUCCESS);
    ASSERT_EQ(set_cannot_correct_error_block_list(&cm_, &ranges), SUCCESS);
    range_list_clear(&ranges);
    EXPECT_EQ(fail(RANGE{4, 4}, {}), -4) << "inside the window";
    EXPECT_EQ(fail(RANGE{0, 4}, {}), -2) << "before the window";
    EXPECT_EQ(fail(RANGE{8, 4}, {}), -2) << "after the window";
}

// The recorded blocks cover units 0 to 3, 4 to 7 and 12 to 15, leaving a gap at 8 to 11. The
// variant that takes the bare list and the one that takes the manager must agree on each probe.
TEST_F(Correction, OneRangeVariantsOverABlockList) {
    fail(RANGE{0, 4}, {});
    fail(RANGE{4, 4}, {});
    fail(RANGE{12, 4}, {});
    struct Case {
        RANGE range;
        int related;
        const char* why;
    };
    const Case cases[] = {
        {{3, 1}, 1, "the last unit of a block"},
        {{8, 4}, 0, "the gap between blocks"},
        {{10, 3}, 1, "reaches into the next block"},
        {{16, 4}, 0, "after the last block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(range_is_relate_error_block(&cm_.error_blocks, &c.range), c.related);
        EXPECT_EQ(correct_manager_is_relate_error_block(&cm_, &c.range), c.related);
    }
    // Units 4 to 15: its end coincides with the end of the last block, which still counts as
    // inside.
    RANGE window = {4, 12};
    ASSERT_EQ(set_cannot_correct_error_block(&cm_.error_blocks, &window), SUCCESS);
    EXPECT_EQ(fail(RANGE{4, 4}, {}), -4) << "inside the window";
    EXPECT_EQ(fail(RANGE{12, 4}, {}), -4) << "ends with the window";
    EXPECT_EQ(fail(RANGE{0, 4}, {}), -2) << "before the window";
}

TEST_F(Correction, ErrorBlockRecordsComeFromTheSlab) {
    ERROR_BLOCK* block = nullptr;
    ASSERT_EQ(alloc_error_block_node(&block), SUCCESS);
    ASSERT_NE(block, nullptr);
    free_error_block_node(block);
    EXPECT_EQ(alloc_error_block_node(nullptr), ERR_INVALID_ARGUMENT);
    free_error_block_node(nullptr);
    destroy_error_block_slab();
    // A non-null start value, so the check below proves that a failed allocation clears the
    // pointer.
    block = reinterpret_cast<ERROR_BLOCK*>(1);
    EXPECT_EQ(alloc_error_block_node(&block), ERR_OUT_OF_MEMORY) << "no slab, no record";
    EXPECT_EQ(block, nullptr);
    // The fixture's stop() destroys the slab again, so it gets a live one back.
    ASSERT_EQ(init_error_block_slab(), SUCCESS);
}

// The first query looks only at the manager's origin and its state, whatever resource is asked
// about. The second compares identity and ignores the state, so the two can disagree in both
// directions.
TEST_F(Correction, OriginQueries) {
    struct Case {
        RESOURCE* origin;
        u32 origin_state;
        RESOURCE* asked;
        int usable, is_origin;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, 1, nullptr, 0, 0, "no origin: a null resource is not it"},
        {nullptr, 1, &mirror_, 0, 0, "no origin at all"},
        {&origin_, 1, &origin_, 1, 1, "the origin itself"},
        {&origin_, 1, &mirror_, 1, 0, "another server"},
        {&origin_, 2, &origin_, 0, 1, "an abandoned origin is still the origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        origin_.resource_state = static_cast<i32>(c.origin_state);
        correct_manager_set_origin_res(&cm_, c.origin);
        EXPECT_EQ(correct_manager_origin_resource_is_useable(&cm_), c.usable);
        EXPECT_EQ(correct_manager_is_origin_resource(&cm_, c.asked), c.is_origin);
    }
}

TEST_F(Correction, SettingsChangeTheLimits) {
    // SetUp has already read the default limits; only a full restart makes the manager read the
    // new ones.
    stop();
    start({{"correct_manager.max_correct_times", 2}, {"correct_manager.server_max_correct_num", 1}});
    correct_manager_set_origin_res(&cm_, &origin_);
    EXPECT_EQ(fail(BLOCK, {&mirror_}), -2);
    EXPECT_EQ(mirror_.resource_state, 2) << "abandoned at its first blame";
    EXPECT_EQ(fail(BLOCK, {&mirror_}), -2);
    EXPECT_EQ(fail(BLOCK, {&mirror_}), -4) << "the third failure passes 2";
}

TEST_F(Correction, NoMemoryRecordsNothing) {
    // Pushed before the allocator is limited, so this list node does not use up the budget.
    list_push(&sources_, &mirror_);
    // Budget 0: no record; budget 1: a record but no node for its resource list.
    for (int budget : {0, 1}) {
        int verdict;
        {
            // The inner scope ends the allocation limit before the checks run.
            kxm_test::ScopedEmbedder embedder;
            kxm_test::LimitedAllocator::install(embedder, budget);
            verdict = correct_manager_add_error_block(&cm_, &BLOCK, &sources_);
        }
        // Verdicts are negative and error codes positive, so one return value carries both.
        EXPECT_GT(verdict, 0) << "an allocation error, not a verdict; budget " << budget;
        // With budget 1 the record was obtained before the failure, so it must not stay behind in
        // the list.
        EXPECT_TRUE(blocks().empty());
        EXPECT_EQ(mirror_.error_times, 0u) << "nobody blamed for a failure that was not recorded";
    }
}

TEST_F(Correction, PriorityRangesAndResourceLists) {
    RANGE a = {0, 2};
    RANGE b = {10, 2};
    ASSERT_EQ(correct_manager_add_prority_range(&cm_, &a), SUCCESS);
    RANGE_LIST more;
    range_list_init(&more);
    ASSERT_EQ(range_list_add_range(&more, &b, nullptr, nullptr), SUCCESS);
    ASSERT_EQ(correct_manager_add_prority_range_list(&cm_, &more), SUCCESS);
    range_list_clear(&more);
    // Counts units, not ranges: 2 + 2. The source list is already cleared, so the manager holds
    // its own copy.
    EXPECT_EQ(range_list_get_total_num(&cm_.priority_ranges), 4u);
    // Cuts {10, 2} down to {10, 1}, which leaves 3 units; deleting {0, 2} afterwards leaves 1.
    RANGE middle = {11, 1};
    ASSERT_EQ(correct_manager_del_prority_range(&cm_, &middle), SUCCESS);
    EXPECT_EQ(range_list_get_total_num(&cm_.priority_ranges), 3u);
    RANGE_LIST gone;
    range_list_init(&gone);
    ASSERT_EQ(range_list_add_range(&gone, &a, nullptr, nullptr), SUCCESS);
    ASSERT_EQ(correct_manager_del_prority_range_list(&cm_, &gone), SUCCESS);
    EXPECT_EQ(range_list_get_total_num(&cm_.priority_ranges), 1u);
    ASSERT_EQ(correct_manager_clear_prority_range_list(&cm_), SUCCESS);
    EXPECT_EQ(range_list_size(&cm_.priority_ranges), 0u);
    ASSERT_EQ(correct_manager_del_prority_range(&cm_, &middle), SUCCESS) << "nothing to delete from";
    ASSERT_EQ(correct_manager_del_prority_range_list(&cm_, &gone), SUCCESS);
    EXPECT_EQ(range_list_size(&cm_.priority_ranges), 0u);
    range_list_clear(&gone);

    LIST dst;
    LIST src;
    list_init(&dst);
    list_init(&src);
    list_push(&dst, &mirror_);
    list_push(&src, &mirror_);
    list_push(&src, &peer_);
    ASSERT_EQ(correct_manager_add_res_list(&dst, &src), SUCCESS);
    EXPECT_EQ(list_size(&dst), 2u) << "no duplicates";
    correct_manager_clear_res_list(&dst);
    correct_manager_clear_res_list(&src);
    EXPECT_EQ(list_size(&dst), 0u);
}

// ---- Delivered ranges ----

TEST_F(Correction, RangeManagerRecordsAndErases) {
    // A manager local to the test; the fixture supplies the initialised range module and the
    // resources used as keys.
    RANGE_MANAGER rm;
    ASSERT_EQ(init_range_manager(&rm), SUCCESS);
    // The two ranges adjoin at 8, so together they form the run 0 to 15 that is probed later as a
    // whole.
    RANGE first = {0, 8};
    RANGE second = {8, 8};
    ASSERT_EQ(put_range_record(&rm, &origin_, &first), SUCCESS);
    ASSERT_EQ(put_range_record(&rm, &origin_, &second), SUCCESS);
    ASSERT_EQ(put_range_record(&rm, &mirror_, &second), SUCCESS);
    RANGE nothing = {3, 0};
    ASSERT_EQ(put_range_record(&rm, &peer_, &nothing), SUCCESS);
    EXPECT_EQ(map_size(&rm.range_map), 2u) << "an empty range makes no entry";
    EXPECT_EQ(range_manager_has_resource(&rm, &origin_), 1);
    EXPECT_EQ(range_manager_has_resource(&rm, &peer_), 0) << "an empty range makes no entry";
    EXPECT_EQ(range_manager_has_resource(&rm, nullptr), 0);

    RANGE whole = {0, 16};
    EXPECT_EQ(range_is_all_from_res(&rm, &origin_, &whole), 1) << "merged into one run";
    EXPECT_EQ(range_is_all_from_res(&rm, &mirror_, &whole), 0);
    EXPECT_EQ(range_is_all_from_res(&rm, nullptr, &whole), 0);

    LIST who;
    list_init(&who);
    // Unit 10 lies in the second range, which both the origin and the mirror delivered.
    RANGE probe = {10, 1};
    ASSERT_EQ(get_res_from_range(&rm, &probe, &who), SUCCESS);
    EXPECT_EQ(list_size(&who), 2u);
    list_clear(&who);

    // A passed block: everyone but the spared origin forgets it; the mirror's entry goes.
    ASSERT_EQ(range_manager_erase_range(&rm, &second, &origin_), SUCCESS);
    EXPECT_EQ(range_is_all_from_res(&rm, &origin_, &whole), 1) << "the spared list is intact";
    EXPECT_EQ(range_manager_has_resource(&rm, &mirror_), 0) << "its only range went";
    EXPECT_EQ(map_size(&rm.range_map), 1u);

    RANGE_LIST from_origin;
    range_list_init(&from_origin);
    ASSERT_EQ(get_range_from_res(&rm, &origin_, &from_origin), SUCCESS);
    EXPECT_EQ(range_list_get_total_num(&from_origin), 16u);
    // The list keeps its contents here: a missing entry counts as success, not as an error.
    ASSERT_EQ(get_range_from_res(&rm, &mirror_, &from_origin), SUCCESS) << "nothing from a resource without entry";
    range_list_clear(&from_origin);

    // With no resource to spare, the origin loses units 0 to 7 as well and keeps 8 to 15.
    ASSERT_EQ(range_manager_erase_range(&rm, &first, nullptr), SUCCESS);
    EXPECT_EQ(range_is_all_from_res(&rm, &origin_, &second), 1);
    ASSERT_EQ(range_manager_erase_resource(&rm, &origin_), SUCCESS);
    EXPECT_EQ(map_size(&rm.range_map), 0u);
    EXPECT_EQ(range_manager_erase_resource(&rm, &origin_), SUCCESS) << "no entry: nothing to do";

    // Leaves one entry in place, so that the teardown below has something to release.
    ASSERT_EQ(put_range_record(&rm, &peer_, &first), SUCCESS);
    EXPECT_EQ(unit_range_manager(&rm), SUCCESS);
    EXPECT_EQ(map_size(&rm.range_map), 0u);
}

}  // namespace
