// One normal dispatch round over 64 pipes of one task (half of them fetching, half idle) and a
// badly fragmented wanted list of 2048 units: the time per round and the number of map operations,
// each of which takes the global map lock. The pipes take every offer without fetching, so every
// round sees the same state.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/dispatch_blocks.h"
#include "engine/connect/dispatch_rounds.h"
#include "engine/connect/dispatcher.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/resource.h"
#include "engine/task/task.h"
#include "platform/map.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/set.h"

// Map operations counted through the linker's --wrap (bench/CMakeLists.txt); the map functions
// have C++ linkage, so the wrapped names are the mangled ones. The round's map work is finds and
// inserts (its walk and its clear take no lock).
namespace {
u64 g_map_ops = 0;
}
extern "C" {
int __real__Z15map_insert_nodeP3MAPPK4PAIR(MAP* map, const PAIR* pair);
int __real__Z13map_find_nodeP3MAPPvPS1_(MAP* map, void* key, void** out_value);
int __wrap__Z15map_insert_nodeP3MAPPK4PAIR(MAP* map, const PAIR* pair) {
    ++g_map_ops;
    return __real__Z15map_insert_nodeP3MAPPK4PAIR(map, pair);
}
int __wrap__Z13map_find_nodeP3MAPPvPS1_(MAP* map, void* key, void** out_value) {
    ++g_map_ops;
    return __real__Z13map_find_nodeP3MAPPvPS1_(map, key, out_value);
}
}

namespace {

constexpr u32 kPipes = 64;
constexpr u32 kFileUnits = 8192;
constexpr u32 kWantedRuns = 1024;  // {4 i, 2}: 2048 units in runs of two with gaps of two

u64 file_size(void*) { return static_cast<u64>(kFileUnits) * DATA_UNIT_SIZE; }
int missing(void*, RANGE_LIST* out) {
    for (u32 i = 0; i < kWantedRuns; ++i) {
        RANGE r = {4 * i, 2};
        range_list_add_range(out, &r, nullptr, nullptr);
    }
    return 0;
}
int takes_every_offer(DATA_PIPE*, const RANGE*, u32) { return 0; }

class Task {
public:
    Task() {
        init_task(&task_, TASK_KIND_P2SP);
        cm_init_struct(&cm_, nullptr, nullptr);
        cm_.task = &task_;
        table_.change_range = takes_every_offer;
        pi_init_pipe_interface(&interface_, PIPE_INTERFACE_COMMON, -1, nullptr, &table_);
        DISPATCHER_DATA_INTERFACE data = {};
        data.get_file_size = file_size;
        data.get_uncomplete_range = missing;
        ds_init_dispatcher(&ds_, &data, &cm_);
        resources_.resize(kPipes);
        pipes_.resize(kPipes);
        for (u32 i = 0; i < kPipes; ++i) {
            init_resource_info(&resources_[i], RESOURCE_TYPE_HTTP);
            DATA_PIPE* pipe = &pipes_[i];
            init_pipe_info(pipe, PIPE_TYPE_HTTP, &resources_[i], nullptr);
            dp_set_pipe_interface(pipe, &interface_);
            pipe->state = PIPE_STATE_DOWNLOADING;
            pipe->is_support_range = 1;
            pipe->is_keep_connection = 1;
            pipe->speed = i % 3 == 0 ? 0 : 20000 + i;
            RANGE all = {0, kFileUnits};
            dp_add_can_download_ranges(pipe, &all);
            list_push(&cm_.working_server_pipe_list, pipe);
        }
    }
    ~Task() {
        ds_unit_dispatcher(&ds_);
        list_clear(&cm_.working_server_pipe_list);
        for (u32 i = 0; i < kPipes; ++i) {
            uninit_pipe_info(&pipes_[i]);
            uninit_resource_info(&resources_[i]);
        }
    }
    // Every other pipe fetches the first unit of a wanted run spread over the list; the rest idle.
    void reset_pipes() {
        for (u32 i = 0; i < kPipes; ++i) {
            DATA_PIPE* pipe = &pipes_[i];
            dp_clear_uncomplete_ranges_list(pipe);
            pipe->correct_range = RANGE{0, 0};
            pipe->download_range = i % 2 == 0 ? RANGE{4 * (i * (kWantedRuns / kPipes)), 1} : RANGE{0, 0};
            if (pipe->download_range.num != 0) dp_add_uncomplete_ranges(pipe, &pipe->download_range);
        }
    }
    DISPATCHER* ds() { return &ds_; }

private:
    TASK task_ = {};
    CONNECT_MANAGER cm_ = {};
    DISPATCHER ds_ = {};
    PIPE_FUNCTION_TABLE table_ = {};
    PIPE_INTERFACE interface_ = {};
    std::vector<RESOURCE> resources_;
    std::vector<DATA_PIPE> pipes_;
};

void BM_NormalRound64Pipes2048FragmentedUnits(benchmark::State& state) {
    Task task;
    u64 ops = 0;
    for (auto _ : state) {
        state.PauseTiming();
        task.reset_pipes();
        u64 before = g_map_ops;
        state.ResumeTiming();
        ds_dispatch_at_muti_res_nomal(task.ds());
        state.PauseTiming();
        ops += g_map_ops - before;
        state.ResumeTiming();
    }
    state.counters["map_ops_per_round"] = static_cast<double>(ops) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NormalRound64Pipes2048FragmentedUnits)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (kx_os_init("./log.conf") != 0 || set_alloctor_init() != 0 || init_range_slabs() != 0 ||
        ds_create_item_pool(128) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ds_destroy_item_pool();
    return 0;
}
