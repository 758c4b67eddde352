#include "tests/support/test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace kxm_test {

ScopedEmbedder::ScopedEmbedder() { ci_reset_for_test(); }
ScopedEmbedder::~ScopedEmbedder() { ci_reset_for_test(); }

std::atomic<u32> CountingAllocator::allocations{0};
std::atomic<u32> CountingAllocator::releases{0};
std::atomic<u32> CountingAllocator::last_size{0};

namespace {

int counting_alloc(u32 size, void** out, int /*extra*/) {
    CountingAllocator::allocations++;
    CountingAllocator::last_size = size;
    *out = malloc(size == 0 ? 1 : size);
    return *out == nullptr ? 1025 : 0;
}

int counting_free(void* block, u32 /*size*/) {
    if (block != nullptr) CountingAllocator::releases++;
    free(block);
    return 0;
}

}  // namespace

void CountingAllocator::install(ScopedEmbedder& embedder) {
    reset();
    embedder.fill(CI_MEM_ALLOC, counting_alloc);
    embedder.fill(CI_MEM_FREE, counting_free);
}

void CountingAllocator::reset() {
    allocations = 0;
    releases = 0;
    last_size = 0;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::current_path() / "tmp-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace kxm_test
