// Cost of the layer's positioned write against a plain pwrite of the same blocks, and what a data
// sync after every block would add, for the block sizes the file manager and the resume record write.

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

void layer_write(int fd, const char* data, u32 len, u64 offset) {
    u32 written = 0;
    yb_pwrite(fd, data, len, offset, &written);
}

void synced_write(int fd, const char* data, u32 len, u64 offset) {
    layer_write(fd, data, len, offset);
    yb_fdatasync(fd);
}

void plain_write(int fd, const char* data, u32 len, u64 offset) {
    benchmark::DoNotOptimize(pwrite(fd, data, len, static_cast<off_t>(offset)));
}

// Blocks of range(0) bytes written one after the other over the first 64 MiB of a file.
void BM_Pwrite(benchmark::State& state, void (*write_block)(int, const char*, u32, u64)) {
    ScratchFile file;
    const u32 block = static_cast<u32>(state.range(0));
    std::vector<char> data(block, 'd');
    u64 offset = 0;
    for (auto _ : state) {
        write_block(file.fd(), data.data(), block, offset);
        offset = (offset + block) % (64u << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Pwrite, layer, layer_write)->Arg(2048)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pwrite, synced_each, synced_write)->Arg(2048)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pwrite, plain, plain_write)->Arg(2048)->Arg(16384)->Arg(262144)->UseRealTime();
