// Helpers shared by the test suites: the embedder-table seam, temporary folders, a counting
// allocator for the memory slots.
#pragma once

#include <atomic>
#include <string>

#include "platform/customed_interface.h"
#include "platform/types.h"

namespace kxm_test {

// Fills embedder slots for one test and empties the whole table when it goes out of scope.
class ScopedEmbedder {
public:
    ScopedEmbedder();
    ~ScopedEmbedder();
    ScopedEmbedder(const ScopedEmbedder&) = delete;
    ScopedEmbedder& operator=(const ScopedEmbedder&) = delete;

    template <typename Fn>
    void fill(int slot, Fn fn) {
        set_customed_interface(static_cast<u32>(slot), reinterpret_cast<void*>(fn));
    }
};

// Slots 12/13 that count and forward to malloc/free. Install with install(embedder).
struct CountingAllocator {
    static std::atomic<u32> allocations;
    static std::atomic<u32> releases;
    static std::atomic<u32> last_size;
    static void install(ScopedEmbedder& embedder);
    static void reset();
};

// A fresh folder under the build tree's temporary area, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kxm_test
