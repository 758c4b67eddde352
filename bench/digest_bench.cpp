// Throughput of our SHA-1, MD5 and MD4 beside OpenSSL's EVP digests called directly over the same
// 1 KiB, 16 KiB and 1 MiB buffers in one run, three repetitions each, then the ratios ours /
// libcrypto of the medians (the goal for SHA-1 and MD5, whose blocks libcrypto compresses for us,
// is at least 0.95). EVP MD4 needs the legacy provider and is skipped without it.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "platform/md4.h"
#include "platform/md5.h"
#include "platform/sha1.h"

namespace {

constexpr size_t kLargest = 1 << 20;

// One buffer of pseudo-random bytes that every case reads from its start.
const u8* input() {
    static const std::vector<u8> bytes = [] {
        std::vector<u8> filled(kLargest);
        u32 x = 12345;
        for (u8& b : filled) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
        return filled;
    }();
    return bytes.data();
}

template <void (*Digest)(const u8*, u32, u8*)>
void ours(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const u8* data = input();
    u8 out[20];
    for (auto _ : state) {
        Digest(data, static_cast<u32>(size), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void openssl(benchmark::State& state, const char* name) {
    // Loading "legacy" replaces the implicit default provider, so both are loaded, once.
    static OSSL_PROVIDER* const providers[] = {OSSL_PROVIDER_load(nullptr, "legacy"),
                                               OSSL_PROVIDER_load(nullptr, "default")};
    (void)providers;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    const u8* data = input();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data, size);
        EVP_DigestFinal_ex(ctx, out, &out_len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void kxm_sha1(benchmark::State& state) { ours<sha1_digest>(state); }
void kxm_md5(benchmark::State& state) { ours<md5_digest>(state); }
void kxm_md4(benchmark::State& state) { ours<md4_digest>(state); }
void openssl_sha1(benchmark::State& state) { openssl(state, "SHA1"); }
void openssl_md5(benchmark::State& state) { openssl(state, "MD5"); }
void openssl_md4(benchmark::State& state) { openssl(state, "MD4"); }

// The console output, and each run's bytes per second kept by its name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Each repetition, then their median in its place (the other aggregates are left out).
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (!run.error_occurred && it != run.counters.end()) rates_[run.run_name.function_name + "/" + run.run_name.args] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        const char* const kinds[] = {"sha1", "md5", "md4"};
        const char* const sizes[] = {"1024", "16384", "1048576"};
        for (const char* kind : kinds) {
            for (const char* size : sizes) {
                auto ours = rates_.find(std::string("kxm_") + kind + "/" + size);
                auto theirs = rates_.find(std::string("openssl_") + kind + "/" + size);
                if (ours == rates_.end() || theirs == rates_.end() || theirs->second == 0) continue;
                const double ratio = ours->second / theirs->second;
                const bool goal = std::string(kind) != "md4";
                printf("digest_bench: %-4s %7s bytes  ours / libcrypto %.3f%s\n", kind, size, ratio,
                       goal ? (ratio >= 0.95 ? "  (goal >= 0.95 met)" : "  (goal >= 0.95 MISSED)") : "");
            }
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(kxm_sha1)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);
BENCHMARK(openssl_sha1)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);
BENCHMARK(kxm_md5)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);
BENCHMARK(openssl_md5)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);
BENCHMARK(kxm_md4)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);
BENCHMARK(openssl_md4)->Arg(1 << 10)->Arg(16 << 10)->Arg(kLargest)->Repetitions(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
