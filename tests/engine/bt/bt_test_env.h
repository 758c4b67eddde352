// Test environment of the bencode and torrent-reader suites: the BitTorrent module started over the
// platform layer, an allocator that counts blocks and can be made to fail after a budget, and a
// small bencode writer that keeps keys in the order given (so tests can write unsorted or repeated
// keys).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/bt/bt_module.h"
#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace bt_test {

// ---- bencode text ----

inline std::string bstr(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }
inline std::string bint(long long value) { return "i" + std::to_string(value) + "e"; }
inline std::string blist(std::initializer_list<std::string> items) {
    std::string out = "l";
    for (const std::string& item : items) out += item;
    return out + "e";
}
// Keys are written as given, in the order given.
inline std::string bdict(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string out = "d";
    for (const auto& pair : pairs) out += bstr(pair.first) + pair.second;
    return out + "e";
}

// ---- allocation watch ----

// Embedder memory slots that count blocks and refuse every allocation once `budget` are used up
// (a negative budget never refuses). Blocks go to and from malloc/free.
struct AllocationWatch {
    static std::atomic<long> outstanding;
    static std::atomic<long> budget;
    static std::atomic<long> refused;

    explicit AllocationWatch(kxm_test::ScopedEmbedder& embedder, long allowed = -1) {
        outstanding = 0;
        refused = 0;
        budget = allowed;
        embedder.fill(CI_MEM_ALLOC, allocate);
        embedder.fill(CI_MEM_FREE, release);
    }

    static int allocate(u32 size, void** out, int) {
        *out = nullptr;
        if (budget == 0) {
            refused++;
            return ERR_OUT_OF_MEMORY;
        }
        if (budget > 0) budget--;
        *out = malloc(size == 0 ? 1 : size);
        if (*out == nullptr) return ERR_OUT_OF_MEMORY;
        outstanding++;
        return SUCCESS;
    }
    static int release(void* block, u32) {
        if (block != nullptr) outstanding--;
        free(block);
        return SUCCESS;
    }
};
inline std::atomic<long> AllocationWatch::outstanding{0};
inline std::atomic<long> AllocationWatch::budget{-1};
inline std::atomic<long> AllocationWatch::refused{0};

// ---- fixture ----

// The platform layer, the settings store (in a scratch folder, holding settings_text()) and the
// BitTorrent module, as the engine's start-up brings them up.
class BtModuleTest : public ::testing::Test {
protected:
    virtual std::string settings_text() const { return ""; }
    void SetUp() override {
        ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(settings_.file("download.cfg"), settings_text()));
        ASSERT_EQ(setting_cfg_dir(settings_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        ASSERT_EQ(init_bt_download_module(), SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(uninit_bt_download_module(), SUCCESS);
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }

    kxm_test::TempDir settings_;
};

}  // namespace bt_test
