// The range switch of a 50,000-file torrent: building the table, and the conversions between
// torrent bytes and padded units, against a bare std::upper_bound over the same file offsets (the
// search each conversion makes). A conversion should cost a small multiple of the search alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/bt/bt_range_switch.h"
#include "engine/bt/torrent_parser.h"
#include "platform/os_init.h"

namespace {

constexpr u32 kFiles = 50000;
constexpr u64 kPieceLength = 1 << 20;
constexpr u32 kQueries = 4096;

std::string bstr(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

struct Fixture {
    TORRENT* torrent = nullptr;
    BT_RANGE_SWITCH sw{};
    std::vector<u64> offsets;         // the files' first bytes, as a plain array
    std::vector<u64> padding_starts;  // the files' first units
    std::vector<BT_RANGE> byte_queries;
    std::vector<RANGE> unit_queries;
};

// File sizes from 0 to 4 MiB (about 100 GB in all, so positions pass 2^32), read by the torrent reader.
const Fixture& fixture() {
    static const Fixture* made = [] {
        // The reader and the switch's pools only: the module's start also reads the engine settings.
        if (kx_os_init("./log.conf") != 0 || init_tp_module() != 0 || brs_init_module() != 0) abort();
        std::mt19937 random(71);
        std::string files = "l";
        u64 total = 0;
        for (u32 i = 0; i < kFiles; ++i) {
            const u64 size = random() % 8 == 0 ? 0 : random() % (4u << 20);
            files += "d6:lengthi" + std::to_string(size) + "e4:pathl" + bstr("f" + std::to_string(i)) + "ee";
            total += size;
        }
        files += "e";
        const u64 pieces = (total + kPieceLength - 1) / kPieceLength;
        const std::string info = "d5:files" + files + "4:name" + bstr("many") + "12:piece lengthi" +
                                 std::to_string(kPieceLength) + "e6:pieces" + bstr(std::string(pieces * 20, 'h')) + "e";
        const std::string text = "d8:announce" + bstr("http://127.0.0.1:1/announce") + "4:info" + info + "e";
        char name[] = "bt_range_switch_bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
        close(fd);
        auto* f = new Fixture;
        const int parsed = tp_create(&f->torrent, TORRENT_SWITCH_MODE_DEFAULT) == 0 ? tp_parse_seed(f->torrent, name) : -1;
        unlink(name);
        if (parsed != 0 || brs_init_struct(&f->sw, f->torrent, nullptr, 0) != 0) abort();
        for (u32 i = 0; i < f->sw.file_count; ++i) {
            f->offsets.push_back(f->sw.entries[i].offset);
            f->padding_starts.push_back(f->sw.entries[i].padding_start);
        }
        const u64 units = f->padding_starts.back() + f->sw.entries[kFiles - 1].unit_count;
        for (u32 q = 0; q < kQueries; ++q) {
            const u64 offset = (static_cast<u64>(random()) << 32 | random()) % (f->sw.total_size - 16384);
            f->byte_queries.push_back(BT_RANGE{offset, 16384});
            f->unit_queries.push_back(RANGE{static_cast<u32>((static_cast<u64>(random()) % (units - 1))), 1});
        }
        return f;
    }();
    return *made;
}

void BM_BuildTable(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        BT_RANGE_SWITCH sw{};
        if (brs_init_struct(&sw, f.torrent, nullptr, 0) != 0) state.SkipWithError("no table");
        benchmark::DoNotOptimize(sw.entries);
        brs_uninit_struct(&sw);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_BytesToUnits(benchmark::State& state) {
    const Fixture& f = fixture();
    u32 q = 0;
    for (auto _ : state) {
        RANGE out;
        benchmark::DoNotOptimize(brs_bt_range_to_padding_range(&f.sw, &f.byte_queries[q], &out));
        benchmark::DoNotOptimize(out);
        q = (q + 1) % kQueries;
    }
}

void BM_UnitsToBytes(benchmark::State& state) {
    const Fixture& f = fixture();
    u32 q = 0;
    for (auto _ : state) {
        BT_RANGE out;
        benchmark::DoNotOptimize(brs_padding_range_to_bt_range(&f.sw, &f.unit_queries[q], &out));
        benchmark::DoNotOptimize(out);
        q = (q + 1) % kQueries;
    }
}

// The bare search over the same positions: the floor of what a conversion can cost.
void BM_UpperBoundOffsets(benchmark::State& state) {
    const Fixture& f = fixture();
    u32 q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::upper_bound(f.offsets.begin(), f.offsets.end(), f.byte_queries[q].offset));
        q = (q + 1) % kQueries;
    }
}

void BM_UpperBoundUnits(benchmark::State& state) {
    const Fixture& f = fixture();
    u32 q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::upper_bound(f.padding_starts.begin(), f.padding_starts.end(), u64{f.unit_queries[q].index}));
        q = (q + 1) % kQueries;
    }
}

}  // namespace

BENCHMARK(BM_BuildTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BytesToUnits);
BENCHMARK(BM_UnitsToBytes);
BENCHMARK(BM_UpperBoundOffsets);
BENCHMARK(BM_UpperBoundUnits);
