// The dispatcher over scripted pipes and the recording data side, on the engine thread with a
// clock moved by hand: how the normal and origin rounds and the single-pipe dispatch share out
// large ranges, the streaming round's hand-outs, the units a pipe is given, error-block
// correction, the round entry with its 100-ms rule and its choice of round, the timers, and the
// module's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/connect/dispatch_blocks.h"
#include "engine/data/correct_manager.h"
#include "tests/engine/connect/dispatcher_env.h"

namespace kxm_test {
namespace {

constexpr u32 kAll = 0xFFFFFFFFu;

std::vector<Offer> offers_since(size_t from) { return OfferWorld::get().since(from); }
bool lies_in(const RANGE& r, const std::vector<RANGE>& runs) {
    for (const RANGE& run : runs)
        if (r.index >= run.index && static_cast<u64>(r.index) + r.num <= static_cast<u64>(run.index) + run.num)
            return true;
    return false;
}
bool overlaps(const RANGE& a, const RANGE& b) { return range_is_overlap(&a, &b); }

using DispatcherRounds = DispatcherTest;

// ---- The normal round: sharing out ----

// Each case: the missing units of a 1000-unit file (the least part handed out is 64 units), the
// pipes (the first ones in the connecting list, when `connecting` says so), and what the round
// offers them (pipe numbers are their order in the case).
struct ShareCase {
    const char* name;
    std::vector<RANGE> missing;
    std::vector<PipeSpec> pipes;
    std::set<size_t> refusing;
    std::vector<std::pair<size_t, RANGE>> offers;
};

TEST_F(DispatcherRounds, NormalRoundSharesOutLargeRanges) {
    start_with();
    FakeClock clock;
    PipeSpec idle;
    idle.can = {{0, 1000}};
    PipeSpec connecting = idle;
    connecting.state = PIPE_STATE_CONNECTING;
    connecting.connecting_list = true;
    PipeSpec running = idle;  // fetching unit 0 of all the file
    running.download = {0, 1};
    running.assigned = {0, 1000};
    PipeSpec asked = running;  // ... having asked its server for units up to 700
    asked.requested_end = 700;
    PipeSpec fast = running, slow_idle = idle;
    fast.speed = 30000;
    slow_idle.speed = 10000;
    PipeSpec short_running = running;
    short_running.assigned = {0, 100};
    PipeSpec slow_short = short_running;
    slow_short.speed = 16384;  // one unit a second: the last 100 units would take long
    PipeSpec front = running;
    front.assigned = {0, 400};
    PipeSpec partial = idle;
    partial.can = {{300, 200}};
    PipeSpec front_part = idle;
    front_part.can = {{0, 60}};
    PipeSpec no_range = idle;
    no_range.support_range = 0;
    PipeSpec back = running;  // fetching unit 400 of the upper 600 units
    back.download = {400, 1};
    back.assigned = {400, 600};
    PipeSpec front_600 = running;
    front_600.assigned = {0, 600};
    const ShareCase cases[] = {
        {"one idle pipe takes all of W", {{0, 1000}}, {idle}, {}, {{0, {0, 1000}}}},
        {"two idle pipes share W evenly", {{0, 1000}}, {idle, idle}, {}, {{0, {0, 500}}, {1, {500, 500}}}},
        {"a pipe still connecting keeps its share", {{0, 1000}}, {connecting, idle}, {}, {{1, {0, 500}}}},
        {"a refusing pipe is passed over; the one that took a share grows into the rest", {{0, 1000}},
         {idle, idle}, {0}, {{0, {0, 500}}, {1, {0, 500}}, {1, {0, 1000}}}},
        {"a running pipe grows into the wanted units after its range", {{0, 1000}}, {front}, {}, {{0, {0, 1000}}}},
        {"an idle pipe takes the upper half of the range in flight, which is cut back", {{0, 1000}},
         {running, idle}, {}, {{1, {500, 500}}, {0, {0, 500}}}},
        {"... but not what the busy pipe has asked its server for", {{0, 1000}}, {asked, idle}, {},
         {{1, {700, 300}}, {0, {0, 700}}}},
        {"... and by the pipes' speeds when both are known", {{0, 1000}}, {fast, slow_idle}, {},
         {{1, {750, 250}}, {0, {0, 750}}}},
        {"several idle pipes cut a range in flight into equal parts", {{0, 1000}}, {running, idle, idle, idle}, {},
         {{1, {750, 250}}, {2, {500, 250}}, {3, {250, 250}}, {0, {0, 250}}}},
        {"a range too short for two parts is left alone", {{0, 100}}, {short_running, idle}, {}, {}},
        {"the last short range of a slow pipe is fetched a second time", {{0, 100}}, {slow_short, idle}, {},
         {{1, {0, 100}}}},
        {"... in the part a source holding only part of it has", {{0, 100}}, {slow_short, front_part}, {},
         {{1, {0, 60}}}},
        {"a source holding part of the file takes a block it holds", {{0, 1000}}, {partial}, {}, {{0, {300, 200}}}},
        {"with few range-capable pipes a source without range support is given the whole file", {{0, 1000}},
         {no_range, idle}, {}, {{0, {0, 1000}}, {1, {0, 1000}}}},
        {"of two pipes fetching the same range the second is idle and takes the upper half", {{0, 1000}},
         {running, running}, {}, {{1, {500, 500}}, {0, {0, 500}}}},
        {"a pipe whose range another pipe partly fetches keeps the rest", {{0, 1000}}, {front_600, back}, {},
         {{1, {600, 400}}}},
    };
    for (const ShareCase& c : cases) {
        in_task(1000, [&](DispatchTask* t) {
            t->side.set_missing(c.missing);
            std::vector<u32> ids;
            for (const PipeSpec& spec : c.pipes) ids.push_back(pipe_id(t->add_pipe(spec)));
            for (size_t i : c.refusing) OfferWorld::get().refusing.insert(ids[i]);
            size_t before = OfferWorld::get().offers.size();
            ds_dispatch_at_muti_res_nomal(&t->ds);
            std::vector<Offer> expected;
            for (const auto& o : c.offers) expected.push_back({ids[o.first], o.second, 0});
            EXPECT_EQ(offers_since(before), expected) << c.name;
            OfferWorld::get().refusing.clear();
        });
    }
}

// The last range of a slow pipe goes to one idle pipe on another source as well, never to a
// third pipe while two fetch it, and never to a pipe on the same source.
TEST_F(DispatcherRounds, OnlyTheLastRangeIsFetchedTwice) {
    start_with();
    FakeClock clock;
    in_task(1000, [&](DispatchTask* t) {
        t->side.set_missing({{900, 100}});
        PipeSpec slow;
        slow.can = {{0, 1000}};
        slow.download = {900, 1};
        slow.assigned = {900, 100};
        slow.speed = 16384;
        DATA_PIPE* busy = t->add_pipe(slow);
        PipeSpec idle;
        idle.can = {{0, 1000}};
        t->add_pipe(idle, busy->resource);  // the same server: no faster
        DATA_PIPE* second = t->add_pipe(idle);
        ds_dispatch_at_muti_res_nomal(&t->ds);
        EXPECT_EQ(OfferWorld::get().offers, (std::vector<Offer>{{pipe_id(second), {900, 100}, 0}}));
        DATA_PIPE* third = t->add_pipe(idle);
        size_t before = OfferWorld::get().offers.size();
        ds_dispatch_at_pipe(&t->ds, third);
        EXPECT_EQ(offers_since(before), std::vector<Offer>{}) << "two pipes fetch it already";
    });
}

// The normal round looks at every missing unit of the file, not a window of it.
TEST_F(DispatcherRounds, NormalRoundLooksAtTheWholeFile) {
    start_with();
    FakeClock clock;
    in_task(5000, [&](DispatchTask* t) {
        t->side.set_missing({{0, 1000}, {1500, 2000}, {4000, 1000}});
        DATA_PIPE* first = t->add_whole_file_pipe();
        DATA_PIPE* second = t->add_whole_file_pipe();
        ds_dispatch_at_muti_res_nomal(&t->ds);
        // 4000 units for two pipes: each a share of 2000, the first cut at the end of its run.
        std::vector<Offer> expected = {{pipe_id(first), {0, 1000}, 0}, {pipe_id(second), {1500, 2000}, 0}};
        EXPECT_EQ(OfferWorld::get().offers, expected);
    });
}

// Error blocks: one correction at a time, never from a blamed source, the origin alone for a block
// only it may fetch again.
TEST_F(DispatcherRounds, OneCorrectionAtATime) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        DATA_PIPE* blamed = t->add_whole_file_pipe();
        DATA_PIPE* other = t->add_whole_file_pipe();
        DATA_PIPE* third = t->add_whole_file_pipe();
        t->side.add_error_block({20, 4}, {blamed->resource}, ERROR_BLOCK_BLAMED);
        t->side.add_error_block({60, 4}, {}, ERROR_BLOCK_SHARED);
        ds_dispatch_at_muti_res_nomal(&t->ds);
        std::vector<Offer> offers = OfferWorld::get().offers;
        ASSERT_FALSE(offers.empty());
        EXPECT_EQ(offers[0], (Offer{pipe_id(other), {20, 4}, 0})) << "the first unblamed idle pipe corrects";
        EXPECT_EQ(other->correct_range, (RANGE{20, 4}));
        for (size_t i = 1; i < offers.size(); ++i) {
            EXPECT_NE(offers[i].pipe, pipe_id(other));
            EXPECT_FALSE(overlaps(offers[i].range, {20, 4})) << offers[i];
            EXPECT_FALSE(overlaps(offers[i].range, {60, 4})) << "the second block waits: " << offers[i];
        }
        EXPECT_EQ(offers.size(), 3u) << "the other two pipes share W minus both blocks";
        (void)third;

        // Next round: the correction is in flight (the pipe fetches inside it), so the second block
        // still waits; once the correction is done it is handed out.
        other->download_range = {20, 1};
        size_t before = OfferWorld::get().offers.size();
        ds_dispatch_at_muti_res_nomal(&t->ds);
        for (const Offer& o : offers_since(before)) EXPECT_FALSE(overlaps(o.range, {60, 4})) << o;
        t->side.clear_error_blocks();
        t->side.add_error_block({60, 4}, {}, ERROR_BLOCK_SHARED);
        other->correct_range = {0, 0};
        other->download_range = {0, 0};
        dp_clear_uncomplete_ranges_list(other);
        dp_clear_uncomplete_ranges_list(blamed);
        dp_clear_uncomplete_ranges_list(third);
        before = OfferWorld::get().offers.size();
        ds_dispatch_at_muti_res_nomal(&t->ds);
        offers = offers_since(before);
        ASSERT_FALSE(offers.empty());
        EXPECT_EQ(offers[0], (Offer{pipe_id(blamed), {60, 4}, 0}));
    });
}

// A correction goes to a source that has delivered, even the one blamed for the block, before one
// that never sent a byte (a server that takes connections and answers nothing would hold the block,
// and a player's read inside it, for good); between two that deliver, the unblamed one.
TEST_F(DispatcherRounds, CorrectionGoesToASourceThatDelivers) {
    struct Case {
        const char* name;
        bool vod;
        u32 blamed_max_speed;
        bool other;  // a second, unblamed pipe
        u32 other_max_speed;
        bool to_blamed;
    };
    const Case cases[] = {
        {"normal round, the unblamed source never delivered", false, 500000, true, 0, true},
        {"streaming round, the unblamed source never delivered", true, 500000, true, 0, true},
        {"streaming round, the blamed source alone, delivering", true, 500000, false, 0, true},
        {"both delivered", false, 500000, true, 20000, false},
        {"neither delivered yet", true, 0, true, 0, false},
    };
    start_with();
    FakeClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfferWorld::reset();
        in_task(100, [&](DispatchTask* t) {
            t->side.set_vod(c.vod);
            DATA_PIPE* blamed = t->add_whole_file_pipe();
            blamed->max_speed = c.blamed_max_speed;
            DATA_PIPE* other = c.other ? t->add_whole_file_pipe() : nullptr;
            if (other != nullptr) other->max_speed = c.other_max_speed;
            ERROR_BLOCK* block = t->side.add_error_block({20, 4}, {blamed->resource}, ERROR_BLOCK_BLAMED);
            if (c.vod) ds_dispatch_at_vod(&t->ds);
            else ds_dispatch_at_muti_res_nomal(&t->ds);
            DATA_PIPE* corrector = c.to_blamed ? blamed : other;
            EXPECT_EQ(corrector->correct_range, (RANGE{20, 4}));
            if (DATA_PIPE* idle = c.to_blamed ? other : blamed) {
                EXPECT_EQ(idle->correct_range, (RANGE{0, 0}));
            }
            EXPECT_EQ(block->failure_count, 1u) << "the block stays correctable";
        });
    }
}

TEST_F(DispatcherRounds, BlockOnlyTheOriginMayFetchGoesToAnOriginPipe) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        DATA_PIPE* mirror = t->add_whole_file_pipe();
        DATA_PIPE* origin = t->add_whole_file_pipe();
        t->side.set_origin(origin->resource);
        t->side.add_error_block({30, 2}, {mirror->resource}, ERROR_BLOCK_ORIGIN_ONLY);
        ds_dispatch_at_muti_res_nomal(&t->ds);
        ASSERT_FALSE(OfferWorld::get().offers.empty());
        EXPECT_EQ(OfferWorld::get().offers[0], (Offer{pipe_id(origin), {30, 2}, 0}));
    });
}

// ---- The origin round ----

// While only the origin may be used, the free units go to origin pipes only; a mirror may help
// with what is in flight (a split), and its own range counts as in flight all the same.
TEST_F(DispatcherRounds, OriginRoundGivesTheFreeUnitsToOriginPipes) {
    start_with();
    FakeClock clock;
    in_task(1000, [&](DispatchTask* t) {
        PipeSpec mirror_spec;
        mirror_spec.can = {{0, 1000}};
        mirror_spec.download = {0, 1};
        mirror_spec.assigned = {0, 300};
        t->add_pipe(mirror_spec);
        PipeSpec idle;
        idle.can = {{0, 1000}};
        DATA_PIPE* origin = t->add_pipe(idle);
        DATA_PIPE* helper = t->add_pipe(idle, origin->resource);
        DATA_PIPE* idle_mirror = t->add_whole_file_pipe();
        t->side.set_origin(origin->resource);
        ds_do_dispatch(&t->ds, 1);
        std::vector<Offer> expected = {{pipe_id(origin), {300, 350}, 0},
                                       {pipe_id(helper), {650, 350}, 0},
                                       {pipe_id(idle_mirror), {475, 175}, 0},
                                       {pipe_id(origin), {300, 175}, 0}};
        EXPECT_EQ(OfferWorld::get().offers, expected);
    }, {TASK_KIND_P2SP, CM_SOURCE_USE_MULTIRES, false, true});
}

// A source handed to the running task (a CDN pipe) that finds nothing to split in the origin's
// short runs takes the upper half of the largest one, from the end of the busy pipe's request when
// that lies in the upper half; another mirror does not, and the normal round keeps its least split.
TEST_F(DispatcherRounds, AnAddedSourceHelpsTheOriginWithHalves) {
    start_with();
    FakeClock clock;
    struct Case {
        const char* name;
        u32 requested_end;  // of the origin pipe fetching units 0-63
        bool hub_info;
        std::vector<std::pair<int, RANGE>> offers;  // -1: the origin pipe, 1: the added source
    };
    const Case cases[] = {
        {"the upper half, cutting the request", 64, false, {{1, {32, 32}}, {-1, {0, 32}}}},
        {"from the end of the request", 48, false, {{1, {48, 16}}, {-1, {0, 48}}}},
        {"a request in the lower half is not cut", 20, false, {{1, {32, 32}}, {-1, {0, 32}}}},
        {"the normal round splits no short run", 64, true, {}},
    };
    for (const Case& c : cases) {
        in_task(256, [&](DispatchTask* t) {
            t->side.set_missing({{0, 256}});
            PipeSpec running;
            running.can = {{0, 256}};
            running.download = {0, 1};
            running.assigned = {0, 64};
            running.requested_end = c.requested_end;
            DATA_PIPE* origin = t->add_pipe(running);
            for (u32 i = 1; i < 4; i++) {
                PipeSpec other = running;
                other.download = {64 * i, 1};
                other.assigned = {64 * i, 64};
                other.requested_end = 64 * (i + 1);
                t->add_pipe(other, origin->resource);
            }
            t->side.set_origin(origin->resource);
            PipeSpec idle;
            idle.can = {{0, 256}};
            t->add_pipe(idle);  // a mirror the task found itself
            PipeSpec added = idle;
            added.cdn = true;
            DATA_PIPE* helper = t->add_pipe(added);
            const size_t before = OfferWorld::get().offers.size();
            ds_do_dispatch(&t->ds, 1);
            std::vector<Offer> expected;
            for (const auto& o : c.offers) expected.push_back({pipe_id(o.first < 0 ? origin : helper), o.second, 0});
            EXPECT_EQ(offers_since(before), expected) << c.name;
        }, {TASK_KIND_P2SP, CM_SOURCE_USE_MULTIRES, c.hub_info, true});
    }
}

// ---- The streaming round ----

TEST_F(DispatcherRounds, StreamingRoundServesPriorityRangesOnly) {
    start_with();
    FakeClock clock;
    in_task(400, [&](DispatchTask* t) {
        t->side.set_vod(true);
        t->side.set_priority({{200, 50}});
        for (int i = 0; i < 3; ++i) t->add_whole_file_pipe();
        ds_do_dispatch(&t->ds, 1);
        EXPECT_EQ(ds_get_setting()->max_wait_time, 5u) << "every streaming round sets it";
        const std::vector<Offer>& offers = OfferWorld::get().offers;
        ASSERT_EQ(offers.size(), 3u);
        for (const Offer& o : offers) {
            EXPECT_TRUE(lies_in(o.range, {{200, 50}})) << o;
            EXPECT_EQ(o.range.num, 8u) << "an unmeasured HTTP pipe that keeps its connection is given 8 units";
        }
        EXPECT_EQ(offers[0].range.index, 200u);
        EXPECT_EQ(t->ds.first_dispatch_index, 200u);
        EXPECT_EQ(ranges_of(t->ds.dispatched_ranges), (std::vector<RANGE>{{200, 24}})) << "recorded whole";
        EXPECT_EQ(t->ds.vod_pipe_num, 3u);
    });
}

TEST_F(DispatcherRounds, StreamingRoundLeavesOutASilentPipe) {
    start_with();
    FakeClock clock;
    in_task(20, [&](DispatchTask* t) {
        t->side.set_vod(true);
        PipeSpec running;
        running.can = {{0, 20}};
        running.download = {0, 1};
        DATA_PIPE* silent = t->add_pipe(running);
        DATA_PIPE* idle = t->add_whole_file_pipe();
        u32 now = 0;
        yb_time_ms(&now);
        silent->last_data_time = now - 6000;
        ds_do_dispatch(&t->ds, 1);
        std::vector<Offer> expected = {{pipe_id(idle), {0, 8}, 0}};
        EXPECT_EQ(OfferWorld::get().offers, expected) << "its range goes to the other pipe";
        EXPECT_EQ(t->ds.vod_pipe_num, 1u) << "and it is not counted";

        // Heard from 4 s ago it is extended as usual.
        silent->last_data_time = now - 4000;
        dp_clear_uncomplete_ranges_list(idle);
        silent->download_range = {0, 1};
        clock.advance(200);
        size_t before = OfferWorld::get().offers.size();
        ds_do_dispatch(&t->ds, 1);
        std::vector<Offer> offers = offers_since(before);
        ASSERT_FALSE(offers.empty());
        EXPECT_EQ(offers[0], (Offer{pipe_id(silent), {1, 8}, 0}));
    });
}

TEST_F(DispatcherRounds, StreamingRoundMarksBlocksNobodyCanFetchBeyondCorrection) {
    start_with();
    FakeClock clock;
    in_task(50, [&](DispatchTask* t) {
        t->side.set_vod(true);
        DATA_PIPE* only = t->add_whole_file_pipe();
        ERROR_BLOCK* a = t->side.add_error_block({5, 2}, {only->resource}, ERROR_BLOCK_BLAMED);
        ERROR_BLOCK* b = t->side.add_error_block({30, 2}, {only->resource}, ERROR_BLOCK_BLAMED);
        ds_dispatch_at_vod(&t->ds);
        EXPECT_GT(a->failure_count, 1u) << "fails for good at its next check";
        EXPECT_GT(b->failure_count, 1u);

        // With a second pipe the blocks find one and stay correctable.
        a->failure_count = b->failure_count = 1;
        dp_clear_uncomplete_ranges_list(only);
        t->add_whole_file_pipe();
        ds_dispatch_at_vod(&t->ds);
        EXPECT_EQ(a->failure_count, 1u);
        EXPECT_EQ(b->failure_count, 1u);
    });
}

// ---- Single-pipe dispatch ----

struct SingleCase {
    const char* name;
    std::vector<RANGE> missing;
    PipeSpec pipe;              // the pipe that asks
    std::vector<PipeSpec> others;
    std::vector<RANGE> offers;  // to the pipe that asks
};

TEST_F(DispatcherRounds, SinglePipeNormalDispatch) {
    start_with();
    FakeClock clock;
    PipeSpec whole;
    whole.can = {{0, 1000}};
    PipeSpec fetching = whole;
    fetching.download = {30, 1};
    PipeSpec no_keep = fetching;
    no_keep.keep = 0;
    PipeSpec part = whole;
    part.can = {{500, 300}};
    PipeSpec nothing_known = whole;
    nothing_known.can = {};
    PipeSpec front = whole;  // another pipe fetching the first 400 units
    front.download = {0, 1};
    front.assigned = {0, 400};
    PipeSpec all = front;
    all.assigned = {0, 1000};
    const SingleCase cases[] = {
        {"what nobody fetches", {{0, 1000}}, whole, {front}, {{400, 600}}},
        {"with nothing free, the upper half of the largest range in flight", {{0, 1000}}, whole, {all}, {{500, 500}}},
        {"a pipe keeping its connection and still fetching gets nothing", {{0, 1000}}, fetching, {}, {}},
        {"one not keeping it is offered the way on into the next run", {{32, 10}, {60, 10}}, no_keep, {},
         {{31, 11}}},
        {"a source holding part of the file: a block inside it", {{0, 1000}}, part, {front}, {{500, 300}}},
        {"a source without known ranges gets nothing", {{0, 1000}}, nothing_known, {}, {}},
    };
    for (const SingleCase& c : cases) {
        in_task(1000, [&](DispatchTask* t) {
            t->side.set_missing(c.missing);
            for (const PipeSpec& spec : c.others) t->add_pipe(spec);
            DATA_PIPE* pipe = t->add_pipe(c.pipe);
            size_t before = OfferWorld::get().offers.size();
            ds_dispatch_at_pipe(&t->ds, pipe);
            std::vector<Offer> offered;
            for (const Offer& o : offers_since(before))
                if (o.pipe == pipe_id(pipe)) offered.push_back(o);
            std::vector<Offer> expected;
            for (const RANGE& r : c.offers) expected.push_back({pipe_id(pipe), r, 0});
            EXPECT_EQ(offered, expected) << c.name;
        });
    }
}

// Failed blocks are not handed out by a single-pipe dispatch; when they are all that is wanted a
// round is asked for instead, as when the data side moved its window.
TEST_F(DispatcherRounds, SinglePipeDispatchAsksForARoundWhenItCannotServe) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        t->side.set_missing({{40, 4}});
        t->side.add_error_block({40, 4}, {}, ERROR_BLOCK_SHARED);
        DATA_PIPE* pipe = t->add_whole_file_pipe();
        ds_dispatch_at_pipe(&t->ds, pipe);
        EXPECT_TRUE(OfferWorld::get().offers.empty());
        EXPECT_NE(t->ds.immediate_timer_id, 0u);
        ds_stop_dispatcher(&t->ds);

        t->side.clear_error_blocks();
        t->side.set_moved_answers(1, 0);
        t->ds.first_dispatch_index = 40;
        ds_dispatch_at_pipe(&t->ds, pipe);
        EXPECT_NE(t->ds.immediate_timer_id, 0u);
        EXPECT_EQ(OfferWorld::get().offers, (std::vector<Offer>{{pipe_id(pipe), {40, 4}, 0}}))
            << "the marks were reset, so the first run is offered whole";
    });
    // A pipe found fetching what another pipe fetches gets nothing from a dispatch for a third one.
    in_task(1000, [&](DispatchTask* t) {
        t->side.set_missing({{0, 1000}});
        PipeSpec running;
        running.can = {{0, 1000}};
        running.download = {0, 1};
        running.assigned = {0, 1000};
        t->add_pipe(running);
        t->add_pipe(running);
        PipeSpec idle;
        idle.can = {{0, 1000}};
        DATA_PIPE* third = t->add_pipe(idle);
        ds_dispatch_at_pipe(&t->ds, third);
        EXPECT_NE(t->ds.immediate_timer_id, 0u);
    });
}

TEST_F(DispatcherRounds, StreamingSinglePipeOnAServiceSource) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        t->side.set_vod(true);
        PipeSpec spec;
        spec.can = {{0, 100}};
        spec.level = RESOURCE_LEVEL_SERVICE;
        spec.speed = 1000;
        spec.keep = 0;  // so that a pipe still fetching is asked at all
        DATA_PIPE* pipe = t->add_pipe(spec);
        ds_dispatch_at_pipe(&t->ds, pipe);
        EXPECT_EQ(pipe->speed, 10240u);
        // 10240 x 10 / 16384 units of the first run.
        EXPECT_EQ(OfferWorld::get().offers, (std::vector<Offer>{{pipe_id(pipe), {0, 6}, 0}}));
        EXPECT_EQ(ranges_of(t->ds.dispatched_ranges), (std::vector<RANGE>{{0, 6}}));
        EXPECT_EQ(ranges_of(t->ds.vod_dispatched_ranges), (std::vector<RANGE>{{0, 1}}));

        // With priority ranges it takes their head, once.
        t->side.set_priority({{50, 20}});
        dp_clear_uncomplete_ranges_list(pipe);
        ds_dispatch_at_pipe(&t->ds, pipe);
        EXPECT_EQ(OfferWorld::get().offers.back(), (Offer{pipe_id(pipe), {50, 6}, 0}));
        pipe->download_range = {50, 1};
        size_t before = OfferWorld::get().offers.size();
        ds_dispatch_at_pipe(&t->ds, pipe);
        EXPECT_EQ(OfferWorld::get().offers.size(), before) << "it fetches there already";
    });
}

TEST_F(DispatcherRounds, StreamingSinglePipeSlowTakesTheLastRun) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        t->side.set_vod(true);
        t->side.set_missing({{0, 10}, {40, 10}, {80, 20}});
        PipeSpec spec;
        spec.can = {{0, 100}};
        spec.speed = 2000;
        DATA_PIPE* slow = t->add_pipe(spec);
        ds_dispatch_at_pipe(&t->ds, slow);
        // 2000 x 10 / 16384 = 1 unit, from the last run: the first runs are for faster pipes.
        EXPECT_EQ(OfferWorld::get().offers, (std::vector<Offer>{{pipe_id(slow), {80, 1}, 0}}));
    });
}

// ---- No file size yet ----

TEST_F(DispatcherRounds, WithoutFileSizeOnePipeGetsTheOpenRange) {
    start_with();
    FakeClock clock;
    in_task(0, [&](DispatchTask* t) {
        PipeSpec failed;
        failed.state = PIPE_STATE_FAILED;
        t->add_pipe(failed);
        DATA_PIPE* connected = t->add_pipe(PipeSpec{});
        t->ds.first_dispatch_index = 7;
        ds_dispatch_at_no_filesize(&t->ds);
        EXPECT_EQ(OfferWorld::get().offers, (std::vector<Offer>{{pipe_id(connected), {0, kAll}, 0}}));
        EXPECT_EQ(t->ds.first_dispatch_index, kAll);

        // Once a pipe holds assigned ranges nobody is given anything, also by the round entry.
        t->add_pipe(PipeSpec{});
        ds_do_dispatch(&t->ds, 1);
        EXPECT_EQ(OfferWorld::get().offers.size(), 1u);
        EXPECT_NE(t->ds.last_dispatch_time, kAll);
    });
}

// ---- Units for one pipe ----

TEST(DispatcherUnits, UnitsAPipeIsGivenAtATime) {
    struct Case {
        const char* name;
        i32 type;
        u32 support_range, keep, speed, level, units;
    } cases[] = {
        {"service source, unmeasured", PIPE_TYPE_HTTP, 1, 1, 0, RESOURCE_LEVEL_SERVICE, 8},
        {"service source without range support", PIPE_TYPE_P2P, 0, 0, 0, RESOURCE_LEVEL_SERVICE, 8},
        {"HTTP keeping its connection", PIPE_TYPE_HTTP, 1, 1, 0, 0, 8},
        {"FTP keeping it", PIPE_TYPE_FTP, 1, 1, 0, 0, 8},
        {"FTP not keeping it", PIPE_TYPE_FTP, 1, 0, 0, 0, 4},
        {"peer keeping it", PIPE_TYPE_P2P, 1, 1, 0, 0, 4},
        {"peer not keeping it", PIPE_TYPE_P2P, 1, 0, 0, 0, 2},
        {"no range support", PIPE_TYPE_HTTP, 0, 1, 0, 0, 0},
        {"measured at 32768 B/s: ten seconds of it", PIPE_TYPE_HTTP, 1, 1, 32768, 0, 20},
        {"measured at 1 B/s: at least one", PIPE_TYPE_P2P, 0, 0, 1, 0, 1},
        {"measured near 4 GiB/s: no wrap", PIPE_TYPE_HTTP, 1, 1, 0xFFFFFFF0u, 0, 2621439},
    };
    for (const Case& c : cases) {
        RESOURCE resource = {};
        init_resource_info(&resource, RESOURCE_TYPE_HTTP);
        set_resource_level(&resource, c.level);
        DATA_PIPE pipe = {};
        pipe.pipe_type = c.type;
        pipe.resource = &resource;
        pipe.is_support_range = c.support_range;
        pipe.is_keep_connection = c.keep;
        pipe.speed = c.speed;
        EXPECT_EQ(calc_assign_range_num_to_pipe(&pipe), c.units) << c.name;
    }
    EXPECT_EQ(calc_assign_range_num_to_pipe(nullptr), 0u);
}

// ---- Round entry ----

using DispatcherEntry = DispatcherTest;

TEST_F(DispatcherEntry, UnforcedRoundsKeep100MsApart) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        DATA_PIPE* pipe = t->add_whole_file_pipe();
        ds_do_dispatch(&t->ds, 1);
        ASSERT_EQ(OfferWorld::get().offers.size(), 1u);
        u32 asked = t->side.missing_calls();
        dp_clear_uncomplete_ranges_list(pipe);

        clock.advance(50);
        ds_do_dispatch(&t->ds, 0);
        EXPECT_EQ(OfferWorld::get().offers.size(), 1u) << "50 ms later nothing is touched";
        EXPECT_EQ(t->side.missing_calls(), asked);
        ds_do_dispatch(&t->ds, 1);
        EXPECT_EQ(OfferWorld::get().offers.size(), 2u) << "a forced round runs regardless";

        dp_clear_uncomplete_ranges_list(pipe);
        clock.advance(99);
        ds_do_dispatch(&t->ds, 0);
        EXPECT_EQ(OfferWorld::get().offers.size(), 2u);
        clock.advance(1);
        ds_do_dispatch(&t->ds, 0);
        EXPECT_EQ(OfferWorld::get().offers.size(), 3u) << "100 ms after the last round";
    });
}

// An immediate round asked for within the spacing of the last one is not lost until the next
// period: its timer starts again for the rest of the spacing.
TEST_F(DispatcherEntry, AnImmediateRoundWithinTheSpacingComesRightAfterIt) {
    start_with();
    FakeClock clock;
    in_task(100, [&](DispatchTask* t) {
        t->add_whole_file_pipe();
        ds_do_dispatch(&t->ds, 1);
        const u32 asked = t->side.missing_calls();
        clock.advance(30);
        MSG_INFO info{};
        info.user = &t->ds;
        info.device_id = DS_IMMEDIATE_TIMER_MSG;
        ds_dispatcher_timer_handler(&info, MSG_TIMEOUT, 0, 0, 0);
        EXPECT_EQ(t->side.missing_calls(), asked) << "no round within the spacing";
        const u32 again = t->ds.immediate_timer_id;
        EXPECT_NE(again, 0u) << "the round is asked for again";
        clock.advance(70);
        ds_dispatcher_timer_handler(&info, MSG_TIMEOUT, 0, 0, again);
        EXPECT_GT(t->side.missing_calls(), asked) << "the round runs once the spacing is over";
        EXPECT_EQ(t->ds.immediate_timer_id, 0u);
    });
}

// The entry picks the round: the origin round (origin pipes only) in origin mode and for a P2SP task
// without hub ids while its hub query runs (or with one source only), else the normal round; the
// streaming round while the task streams.
TEST_F(DispatcherEntry, ChoosesTheRound) {
    start_with();
    FakeClock clock;
    struct Case {
        const char* name;
        u32 source_use;
        bool hub_info;
        bool hub_asking;
        bool vod;
        bool mirror_served;
    } cases[] = {
        {"several sources, hub ids known: normal round", CM_SOURCE_USE_MULTIRES, true, false, false, true},
        {"origin mode: origin round", 0, true, false, false, false},
        {"hub ids not yet known, the hub still asked: origin round", CM_SOURCE_USE_MULTIRES, false, true, false,
         false},
        {"the hub query ended without ids, several sources: normal round", CM_SOURCE_USE_MULTIRES, false, false,
         false, true},
        {"streaming, even in origin mode: streaming round", 0, false, true, true, true},
    };
    for (const Case& c : cases) {
        in_task(100, [&](DispatchTask* t) {
            t->side.set_vod(c.vod);
            PipeSpec running;
            running.can = {{0, 100}};
            running.download = {0, 1};
            DATA_PIPE* origin = t->add_pipe(running);
            DATA_PIPE* mirror = t->add_whole_file_pipe();
            t->side.set_origin(origin->resource);
            size_t before = OfferWorld::get().offers.size();
            ds_do_dispatch(&t->ds, 1);
            bool served = false;
            for (const Offer& o : offers_since(before)) served = served || o.pipe == pipe_id(mirror);
            EXPECT_FALSE(offers_since(before).empty()) << c.name;
            EXPECT_EQ(served, c.mirror_served) << c.name;
        }, {TASK_KIND_P2SP, c.source_use, c.hub_info, c.hub_asking});
    }
}

// ---- Timers ----

using DispatcherTimers = DispatcherTest;

bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

TEST_F(DispatcherTimers, StartRunsARoundAndTheTimersRunMore) {
    start_with();
    std::unique_ptr<DispatchTask> t;
    run([&] {
        t = std::make_unique<DispatchTask>(100);
        ASSERT_EQ(t->init(), SUCCESS);
        ASSERT_EQ(ds_start_dispatcher(&t->ds), SUCCESS);
        EXPECT_NE(t->ds.period_timer_id, 0u);
        EXPECT_EQ(t->side.missing_calls(), 1u) << "the forced first round";
    });
    auto calls = [&] {
        u32 n = 0;
        on_engine([&] {
            n = t->side.missing_calls();
            return 0;
        });
        return n;
    };
    EXPECT_TRUE(eventually([&] { return calls() >= 2; }, 3000)) << "the periodic round, every second";
    run([&] {
        EXPECT_EQ(ds_start_dispatcher_immediate(&t->ds), SUCCESS);
        EXPECT_NE(t->ds.immediate_timer_id, 0u);
    });
    EXPECT_TRUE(eventually([&] {
        u32 id = 1;
        on_engine([&] {
            id = t->ds.immediate_timer_id;
            return 0;
        });
        return id == 0;
    })) << "the immediate round fired and forgot its id";
    run([&] {
        EXPECT_EQ(ds_stop_dispatcher(&t->ds), SUCCESS);
        EXPECT_EQ(t->ds.period_timer_id, 0u);
        t->release();
        t.reset();
    });
}

// A dispatcher cleared with a timer still pending must not hear from it: the task is gone then.
TEST_F(DispatcherTimers, ClearingCancelsPendingTimers) {
    start_with();
    auto ds = std::make_unique<DISPATCHER>();
    std::unique_ptr<DispatchTask> t;
    run([&] {
        t = std::make_unique<DispatchTask>(100);
        ASSERT_EQ(t->init(), SUCCESS);
        ASSERT_EQ(ds_init_dispatcher(ds.get(), t->side.dispatcher_interface(), &t->cm), SUCCESS);
        ASSERT_EQ(ds_start_dispatcher_immediate(ds.get()), SUCCESS);
        ASSERT_EQ(ds_unit_dispatcher(ds.get()), SUCCESS);
        EXPECT_EQ(ds->immediate_timer_id, 0u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run([&] {
        EXPECT_EQ(ds->last_dispatch_time, kAll) << "no round ran on the cleared record";
        EXPECT_EQ(t->side.missing_calls(), 0u);
        t->release();
        t.reset();
    });
}

// ---- Module ----

TEST_F(DispatcherTest, SettingsComeFromTheStore) {
    start_with({"dispatcher_time_interval_s=2", "vod_once_alloc_time=4", "vod_first_wait_time=7", "max_wait_time=9",
                "min_alloc_dispatch_item_num=16"});
    const DISPATCHER_SETTING* s = ds_get_setting();
    EXPECT_EQ(s->dispatcher_time_interval_s, 2u);
    EXPECT_EQ(s->min_dispatch_block_num, 1u);
    EXPECT_EQ(s->min_alloc_dispatch_item_num, 16u);
    EXPECT_EQ(s->vod_once_alloc_time, 4u);
    EXPECT_EQ(s->vod_first_wait_time, 7u);
    EXPECT_EQ(s->max_wait_time, 9u);
    kx_uninit();
    EXPECT_EQ(ds_get_setting()->max_wait_time, 15u) << "the built-in values once the module stops";
}

}  // namespace
}  // namespace kxm_test
