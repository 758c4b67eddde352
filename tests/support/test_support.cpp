#include "tests/support/test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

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

std::vector<u8> random_bytes(size_t count, u32 seed) {
    std::mt19937 generator(seed);
    std::vector<u8> bytes(count);
    for (u8& b : bytes) b = static_cast<u8>(generator());
    return bytes;
}

std::string to_hex(const u8* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t n = 0; n < size; ++n) {
        text += digits[data[n] >> 4];
        text += digits[data[n] & 15];
    }
    return text;
}

std::string to_hex(const std::vector<u8>& data) {
    return to_hex(data.data(), data.size());
}

std::vector<u8> from_hex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<u8> bytes;
    if (text.size() % 2 != 0) return bytes;
    for (size_t n = 0; n < text.size(); n += 2) {
        const int high = nibble(text[n]), low = nibble(text[n + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<u8>(high * 16 + low));
    }
    return bytes;
}

bool write_file(const std::string& path, const std::vector<u8>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::vector<u8> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string run_command(const std::string& command, int* exit_status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (exit_status != nullptr) *exit_status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    const int status = pclose(pipe);
    if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

}  // namespace kxm_test
