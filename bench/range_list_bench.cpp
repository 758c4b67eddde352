// Range-list operations on fragmented lists of about 10k nodes, the shape a BitTorrent or eMule task
// builds up (pieces received out of order). Every figure is for one whole operation.

#include <benchmark/benchmark.h>

#include "platform/range.h"

namespace {

constexpr u32 kFragments = 10000;

// {stride * i + offset, num} for i < kFragments.
void build(RANGE_LIST* list, u32 stride, u32 offset, u32 num) {
    range_list_init(list);
    for (u32 i = 0; i < kFragments; i++) {
        RANGE r = {stride * i + offset, num};
        add_range_to_list(list, &r, nullptr);
    }
}

class Lists {
public:
    Lists() { init_range_slabs(); }  // the node slab alone: no settings store here
    ~Lists() {
        range_list_clear(&work);
        range_list_clear(&base);
        range_list_clear(&other);
        destroy_range_slabs();
    }
    RANGE_LIST base{};
    RANGE_LIST other{};
    RANGE_LIST work{};
};

// Copies base into work with the clock stopped, then runs op on work.
template <typename Op>
void run_on_copy(benchmark::State& state, Lists& lists, Op op) {
    for (auto _ : state) {
        state.PauseTiming();
        range_list_cp_range_list(&lists.base, &lists.work);
        state.ResumeTiming();
        benchmark::DoNotOptimize(op(&lists.work));
    }
    state.SetItemsProcessed(state.iterations() * kFragments);
}

void BM_CopyList(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 2);
    range_list_init(&lists.work);
    for (auto _ : state) benchmark::DoNotOptimize(range_list_cp_range_list(&lists.base, &lists.work));
    state.SetItemsProcessed(state.iterations() * kFragments);
}

void BM_AddRangeListMerging(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 2);
    build(&lists.other, 4, 2, 1);  // each touches a node: no new node
    range_list_init(&lists.work);
    run_on_copy(state, lists, [&](RANGE_LIST* w) { return range_list_add_range_list(w, &lists.other); });
}

void BM_AddRangeListInserting(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 1);
    build(&lists.other, 4, 2, 1);  // each lands in a gap: 10k new nodes
    range_list_init(&lists.work);
    run_on_copy(state, lists, [&](RANGE_LIST* w) { return range_list_add_range_list(w, &lists.other); });
}

void BM_DeleteRangeListSplitting(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 3);
    build(&lists.other, 4, 1, 1);  // each splits a node
    range_list_init(&lists.work);
    run_on_copy(state, lists, [&](RANGE_LIST* w) { return range_list_delete_range_list(w, &lists.other); });
}

void BM_Adjust(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 8, 0, 6);
    build(&lists.other, 8, 1, 2);  // cuts both ends of every node
    range_list_init(&lists.work);
    run_on_copy(state, lists, [&](RANGE_LIST* w) { return range_list_adjust(w, &lists.other); });
}

void BM_OverlapList(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 3);
    build(&lists.other, 4, 2, 1);
    range_list_init(&lists.work);
    for (auto _ : state) benchmark::DoNotOptimize(get_range_list_overlap_list(&lists.base, &lists.other, &lists.work));
    state.SetItemsProcessed(state.iterations() * kFragments);
}

// One range added to and deleted from the middle without a start hint: two walks of half the list.
void BM_AddDeleteOneInTheMiddle(benchmark::State& state) {
    Lists lists;
    build(&lists.base, 4, 0, 1);
    RANGE r = {4 * (kFragments / 2) + 2, 1};
    for (auto _ : state) {
        range_list_add_range(&lists.base, &r, nullptr, nullptr);
        range_list_delete_range(&lists.base, &r, nullptr, nullptr);
    }
}

void run_containment(benchmark::State& state, bool (*contained)(const RANGE_LIST*, const RANGE_LIST*)) {
    Lists lists;
    build(&lists.base, 4, 0, 3);
    build(&lists.other, 4, 1, 1);
    for (auto _ : state) benchmark::DoNotOptimize(contained(&lists.base, &lists.other));
    state.SetItemsProcessed(state.iterations() * kFragments);
}

void BM_IsContained2(benchmark::State& state) { run_containment(state, range_list_is_contained2); }

// Looks every range up from the head: quadratic, kept for comparison with the merged walk.
void BM_IsContained(benchmark::State& state) { run_containment(state, range_list_is_contained); }

}  // namespace

BENCHMARK(BM_CopyList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRangeListMerging)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRangeListInserting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteRangeListSplitting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Adjust)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverlapList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddDeleteOneInTheMiddle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsContained2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsContained)->Unit(benchmark::kMillisecond);
