// The directory listing command over a folder of 10,000 video files (reached through a volume
// link, as clients name it) against a plain readdir + fstatat loop over the same folder. The
// command also checks the path, filters names and builds and writes the JSON reply; the ratio is
// command / plain.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/core/mx_runtime.h"
#include "manager/core/mx_volumes.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_json.h"
#include "platform/list.h"

namespace {

constexpr int kEntries = 10000;

// A runtime folder with volume C linked to a disk folder holding kEntries files; made once.
class Disk {
public:
    static Disk& get() {
        static Disk disk;
        return disk;
    }
    const std::string& folder() const { return folder_; }
    bool ok() const { return ok_; }

private:
    Disk() {
        char name[] = "dir_listing_bench-XXXXXX";
        const std::string root = std::string(getcwd(cwd_, sizeof cwd_)) + "/" + mkdtemp(name);
        folder_ = root + "/disk/movies";
        runtime_ = root + "/runtime/";
        mkdir((root + "/disk").c_str(), 0755);
        mkdir(folder_.c_str(), 0755);
        mkdir(runtime_.c_str(), 0755);
        mkdir((runtime_ + "volumes").c_str(), 0755);
        ok_ = symlink((root + "/disk").c_str(), (runtime_ + "volumes/C:").c_str()) == 0;
        for (int i = 0; i < kEntries && ok_; ++i) {
            char file[64];
            snprintf(file, sizeof file, "/clip%05d.mkv", i);
            FILE* f = fopen((folder_ + file).c_str(), "w");
            ok_ = f != nullptr && fputs("x", f) >= 0;
            if (f != nullptr) fclose(f);
        }
        list_alloctor_init();
        mx_runtime_set_dir_for_test(runtime_.c_str());
        ok_ = ok_ && mx_init_sys_path_info() == 0;
    }
    char cwd_[1024] = {};
    std::string folder_;
    std::string runtime_;
    bool ok_ = false;
};

void BM_ListingCommand(benchmark::State& state) {
    if (!Disk::get().ok()) {
        state.SkipWithError("fixture");
        return;
    }
    std::vector<char> reply(4 << 20);
    const char request[] = R"({"19":["C:/movies/","t"]})";
    for (auto _ : state) {
        u32 size = static_cast<u32>(reply.size());
        if (mc_json_call_v2(request, reply.data(), &size) != 0) state.SkipWithError("command failed");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListingCommand)->Unit(benchmark::kMillisecond);

void BM_PlainReaddirFstatat(benchmark::State& state) {
    if (!Disk::get().ok()) {
        state.SkipWithError("fixture");
        return;
    }
    for (auto _ : state) {
        DIR* dir = opendir(Disk::get().folder().c_str());
        u64 total = 0;
        while (const struct dirent* entry = readdir(dir)) {
            struct stat st;
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += static_cast<u64>(st.st_size);
        }
        closedir(dir);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PlainReaddirFstatat)->Unit(benchmark::kMillisecond);

}  // namespace
