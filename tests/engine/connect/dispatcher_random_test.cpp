// Randomized rounds over random pipe sets, capabilities and wanted units, with pipes that fetch
// part or all of what they were given between rounds: every offer lies in the wanted units and in
// what the pipe's source holds (but the whole file offered to a pipe without range support), the
// blocks of a round in which every pipe starts idle overlap only once every wanted unit is out, and
// repeated rounds leave no wanted unit unfetched.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "tests/engine/connect/dispatcher_env.h"

namespace kxm_test {
namespace {

enum class Round { kNormal, kStreaming, kOrigin };

std::vector<RANGE> runs_of(const std::vector<bool>& have) {
    std::vector<RANGE> out;
    for (u32 i = 0; i < have.size(); ++i) {
        if (have[i]) continue;
        if (!out.empty() && out.back().index + out.back().num == i) out.back().num++;
        else out.push_back({i, 1});
    }
    return out;
}

bool inside(const RANGE& r, const std::vector<RANGE>& runs) {
    for (const RANGE& run : runs)
        if (r.index >= run.index && static_cast<u64>(r.index) + r.num <= static_cast<u64>(run.index) + run.num)
            return true;
    return false;
}

bool inside(const RANGE& r, const RANGE_LIST& list) {
    return range_list_size(&list) == 0 || range_list_is_include(&list, &r);
}

class Scenario {
public:
    Scenario(u32 seed, Round kind) : rng_(seed), kind_(kind) {}

    void run_rounds(DispatchTask& t) {
        file_units_ = t.file_units();
        have_.assign(file_units_, false);
        for (u32 i = 0; i < file_units_; ++i) have_[i] = chance(30);
        bool whole_cans = chance(50);
        make_pipes(t, whole_cans);
        if (kind_ == Round::kOrigin) t.side.set_origin(reliable_->resource);
        t.side.set_vod(kind_ == Round::kStreaming);
        // The origin round leaves the units no origin pipe can fetch: a few rounds show its offers.
        u32 rounds = kind_ == Round::kOrigin ? 50 : 1000;
        for (u32 round = 0; round < rounds; ++round) {
            std::vector<RANGE> missing = runs_of(have_);
            if (missing.empty()) break;
            t.side.set_missing(missing);
            bool all_idle = true;
            for (DATA_PIPE* p : pipes_) all_idle = all_idle && p->download_range.num == 0;
            size_t before = OfferWorld::get().offers.size();
            if (kind_ == Round::kNormal) {
                ds_dispatch_at_muti_res_nomal(&t.ds);
            } else if (kind_ == Round::kStreaming) {
                ds_dispatch_at_vod(&t.ds);
            } else {
                ds_dispatch_at_origin_res(&t.ds);
            }
            check_offers(OfferWorld::get().since(before), missing, all_idle && whole_cans, round);
            if (::testing::Test::HasFailure()) return;
            fetch(t, round);
            if (::testing::Test::HasFailure()) return;
        }
        if (kind_ != Round::kOrigin) {
            EXPECT_TRUE(runs_of(have_).empty()) << runs_of(have_).size() << " wanted runs left unfetched";
        }
    }

private:
    bool chance(u32 percent) { return rng_() % 100 < percent; }
    u32 below(u32 n) { return n == 0 ? 0 : static_cast<u32>(rng_() % n); }

    void make_pipes(DispatchTask& t, bool whole_cans) {
        u32 count = 1 + below(10);
        for (u32 i = 0; i < count; ++i) {
            PipeSpec spec;
            u32 roll = below(100);
            spec.type = roll < 60 ? PIPE_TYPE_HTTP : roll < 70 ? PIPE_TYPE_FTP : PIPE_TYPE_P2P;
            spec.connecting_list = chance(20);
            spec.cdn = spec.type == PIPE_TYPE_P2P && chance(15);
            if (whole_cans || chance(40)) spec.can = {{0, file_units_}};
            else if (chance(70)) spec.can = random_runs(1 + below(5));
            spec.support_range = chance(90) ? 1 : 0;
            spec.keep = chance(80) ? 1 : 0;
            spec.speed = chance(50) ? 0 : 1 + below(200000);
            spec.state = chance(90) ? PIPE_STATE_DOWNLOADING : PIPE_STATE_CHOKED;
            if (chance(30)) {
                u32 at = below(file_units_);
                spec.download = {at, 1 + below(std::min<u32>(8, file_units_ - at))};
            }
            DATA_PIPE* pipe = t.add_pipe(spec);
            ASSERT_NE(pipe, nullptr);
            pipes_.push_back(pipe);
            by_id_[pipe_id(pipe)] = pipe;
            if (chance(10)) OfferWorld::get().refusing.insert(pipe_id(pipe));
        }
        // One pipe that can always fetch anything, so that the wanted units can all be had.
        PipeSpec reliable;
        reliable.can = {{0, file_units_}};
        reliable_ = t.add_pipe(reliable);
        ASSERT_NE(reliable_, nullptr);
        pipes_.push_back(reliable_);
        by_id_[pipe_id(reliable_)] = reliable_;
    }

    std::vector<RANGE> random_runs(u32 n) {
        std::vector<RANGE> out;
        for (u32 i = 0; i < n; ++i) {
            u32 at = below(file_units_);
            out.push_back({at, 1 + below(file_units_ - at)});
        }
        return out;
    }

    // Blocks for idle pipes never overlap while some wanted unit is still unhanded: only once all
    // of W is out do spare idle pipes share the ranges in flight.
    void check_offers(const std::vector<Offer>& offers, const std::vector<RANGE>& missing, bool disjoint, u32 round) {
        RANGE file = {0, file_units_};
        std::vector<bool> given(file_units_, false);
        auto all_given = [&] {
            for (const RANGE& run : missing)
                for (u32 i = run.index; i < run.index + run.num; ++i)
                    if (!given[i]) return false;
            return true;
        };
        for (const Offer& o : offers) {
            DATA_PIPE* pipe = by_id_.at(o.pipe);
            EXPECT_EQ(pipe->state, PIPE_STATE_DOWNLOADING) << "round " << round;
            if (o.range.num == 0) continue;  // a peer told to cancel
            if (!pipe->is_support_range && o.range == file) continue;
            EXPECT_TRUE(inside(o.range, missing)) << "round " << round << ": " << o << " not wanted";
            EXPECT_TRUE(inside(o.range, pipe->can_download_ranges)) << "round " << round << ": " << o;
            if (!disjoint || OfferWorld::get().refusing.count(o.pipe) != 0) continue;
            bool overlap = false;
            for (u64 i = o.range.index; i < static_cast<u64>(o.range.index) + o.range.num && i < file_units_; ++i)
                overlap = overlap || given[i];
            if (overlap) {
                EXPECT_TRUE(all_given()) << "round " << round << ": " << o << " given twice while units wait";
            }
            for (u64 i = o.range.index; i < static_cast<u64>(o.range.index) + o.range.num && i < file_units_; ++i)
                given[i] = true;
        }
    }

    // Each pipe fetches some or all of what it was given, from its head; one with only a download
    // range finishes it. A pipe that fetched all it was given asks for more at once, as its
    // notify_dispatch_data_finish does.
    void fetch(DispatchTask& t, u32 round) {
        for (DATA_PIPE* pipe : pipes_) {
            if (pipe->state != PIPE_STATE_DOWNLOADING) continue;
            RANGE_LIST* work = &pipe->uncomplete_ranges;
            if (range_list_size(work) == 0) {
                if (pipe->download_range.num != 0) deliver(pipe, pipe->download_range);
                pipe->download_range = {0, 0};
                continue;
            }
            u32 units = chance(50) ? range_list_get_total_num(work) : 1 + below(range_list_get_total_num(work));
            while (units > 0 && work->head != nullptr) {
                RANGE part = {work->head->range.index, std::min(units, work->head->range.num)};
                deliver(pipe, part);
                units -= part.num;
            }
            pipe->download_range = work->head != nullptr ? RANGE{work->head->range.index, 1} : RANGE{0, 0};
            if (work->head != nullptr) continue;
            std::vector<RANGE> missing = runs_of(have_);
            if (missing.empty()) return;
            t.side.set_missing(missing);
            size_t before = OfferWorld::get().offers.size();
            ds_dispatch_at_pipe(&t.ds, pipe);
            check_offers(OfferWorld::get().since(before), missing, false, round);
        }
    }

    void deliver(DATA_PIPE* pipe, const RANGE& part) {
        for (u64 i = part.index; i < static_cast<u64>(part.index) + part.num && i < file_units_; ++i) have_[i] = true;
        dp_delete_uncomplete_ranges(pipe, &part);
    }

    std::mt19937 rng_;
    Round kind_;
    u32 file_units_ = 0;
    std::vector<bool> have_;
    std::vector<DATA_PIPE*> pipes_;
    std::map<u32, DATA_PIPE*> by_id_;
    DATA_PIPE* reliable_ = nullptr;
};

using DispatcherRandom = DispatcherTest;

TEST_F(DispatcherRandom, RoundsKeepTheirInvariants) {
    start_with();
    FakeClock clock;
    struct Kind {
        Round round;
        u32 scenarios;
        const char* name;
    } kinds[] = {{Round::kNormal, 100, "normal"}, {Round::kStreaming, 50, "streaming"}, {Round::kOrigin, 40, "origin"}};
    for (const Kind& kind : kinds) {
        for (u32 seed = 1; seed <= kind.scenarios; ++seed) {
            // Mostly small files (a fragmented large one takes hundreds of rounds); every fifth is
            // large enough that the wanted units are cut to 2048.
            std::mt19937 size_rng(seed * 7919);
            u32 units = 20 + static_cast<u32>(size_rng() % (seed % 5 == 0 ? 3000 : 600));
            in_task(units, [&](DispatchTask* t) {
                SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed));
                Scenario(seed, kind.round).run_rounds(*t);
                OfferWorld::reset();
            });
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kxm_test
