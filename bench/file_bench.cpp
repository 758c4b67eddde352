// Cost of the device sync behind every positioned write: yb_pwrite against a plain pwrite of the
// same blocks, for the block sizes the file manager and the resume record write.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file.h"

namespace {

// A scratch file in the working directory, removed at the end.
class ScratchFile {
public:
    ScratchFile() {
        char name[] = "file_bench-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
    }
    ~ScratchFile() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

void BM_PwriteSynced(benchmark::State& state) {
    ScratchFile file;
    const u32 block = static_cast<u32>(state.range(0));
    std::vector<char> data(block, 'd');
    u64 offset = 0;
    for (auto _ : state) {
        u32 written = 0;
        yb_pwrite(file.fd(), data.data(), block, offset, &written);
        offset = (offset + block) % (64u << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}

void BM_PwriteUnsynced(benchmark::State& state) {
    ScratchFile file;
    const u32 block = static_cast<u32>(state.range(0));
    std::vector<char> data(block, 'd');
    u64 offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwrite(file.fd(), data.data(), block, static_cast<off_t>(offset)));
        offset = (offset + block) % (64u << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}

}  // namespace

BENCHMARK(BM_PwriteSynced)->Arg(2048)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK(BM_PwriteUnsynced)->Arg(2048)->Arg(16384)->Arg(262144)->UseRealTime();
