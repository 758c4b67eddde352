// The eMule data suites' environment: an engine started through kx_init, fixture files with their
// eD2k hashes from the python reference (tests/support/md4.py, itself checked against rhash), a
// task head that stands for the eMule task, and puts of units as a pipe makes them. The data
// manager lives on the engine thread; the test reaches it through on_engine.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/data/data_buffer.h"
#include "engine/data/file_info_resume.h"
#include "engine/emule/ed2k_link.h"
#include "engine/emule/emule_data_manager.h"
#include "engine/emule/emule_resource.h"
#include "tests/engine/emule/emule_pipe_env.h"

namespace kxm_test {

// The eD2k file hash and the part-hash set of a file, from the python reference (slow: a few
// seconds for 20 MB, so each file is hashed once per program).
struct Ed2kHashes {
    std::vector<u8> file_hash;
    std::vector<u8> part_hashes;
};
inline const Ed2kHashes& ed2k_hashes_of(const std::string& path) {
    static std::map<std::string, Ed2kHashes> known;
    auto it = known.find(path);
    if (it != known.end()) return it->second;
    const std::string out = run_python3("import sys\nsys.path.insert(0, '" + source_path("tests/support") +
                                        "')\nimport md4\ndata = open('" + path +
                                        "', 'rb').read()\nprint(md4.ed2k_hash(data).hex())\n"
                                        "print(md4.part_hashes(data).hex())\n");
    Ed2kHashes h;
    const size_t cut = out.find('\n');
    if (cut != std::string::npos) {
        h.file_hash = from_hex(out.substr(0, cut));
        h.part_hashes = from_hex(out.substr(cut + 1, out.find('\n', cut + 1) - cut - 1));
    }
    return known[path] = h;
}

// A link's parse for a file of the test.
inline ED2K_LINK make_link(const std::string& name, u64 size, const std::vector<u8>& file_hash) {
    ED2K_LINK link;
    memset(&link, 0, sizeof link);
    snprintf(link.name, sizeof link.name, "%s", name.c_str());
    link.file_size = size;
    if (file_hash.size() == sizeof link.file_hash) memcpy(link.file_hash, file_hash.data(), sizeof link.file_hash);
    list_init(&link.sources);
    return link;
}

// A source as the connect manager keeps it.
struct TestSource {
    EMULE_RESOURCE resource;
    TestSource() {
        memset(&resource, 0, sizeof resource);
        init_resource_info(&resource.head, RESOURCE_TYPE_EMULE);
    }
    RESOURCE* head() { return &resource.head; }
};

// The engine started for each test, a running task head, and a data manager over a folder of the
// test.
class EmuleDataTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        memset(&task_, 0, sizeof task_);
        init_task(&task_, TASK_KIND_EMULE);
        task_.state = TASK_STATE_RUNNING;
        file_info_set_save_interval_for_test(0);
    }
    void TearDown() override {
        close_dm();
        file_info_set_save_interval_for_test(FILE_INFO_SAVE_INTERVAL_MS);
        EngineTest::TearDown();
    }
    std::string folder() const { return dir_.path() + "/"; }

    int create_dm(const ED2K_LINK& link) {
        return on_engine([&] { return emule_create_data_manager(&dm_, &link, folder().c_str(), &task_); });
    }
    // Closes the manager, waiting for its temporary file first when one is open.
    void close_dm() {
        if (dm_ == nullptr) return;
        const int ret = on_engine([&] { return emule_close_data_manager(dm_); });
        if (ret == KX_ERR_PENDING) {
            ASSERT_TRUE(wait_until([&] { return on_engine([&] { return dm_->close_pending == 0 ? 1 : 0; }) == 1; }));
            ASSERT_EQ(on_engine([&] { return emule_close_data_manager(dm_); }), SUCCESS);
        }
        dm_ = nullptr;
    }
    // Engine thread: units [index, index + num) of bytes from source as one put; the put's result.
    int put(const std::vector<u8>& bytes, u32 index, u32 num, RESOURCE* source) {
        const RANGE range = {index, num};
        const u64 length = range_to_length(&range, bytes.size());
        u32 buffer_size = num * DATA_UNIT_SIZE;
        u8* buffer = nullptr;
        int ret = dm_get_buffer_from_data_buffer(&buffer_size, &buffer);
        if (ret != SUCCESS) return ret;
        memcpy(buffer, bytes.data() + static_cast<size_t>(index) * DATA_UNIT_SIZE, static_cast<size_t>(length));
        return emule_write_data(dm_, &range, &buffer, static_cast<u32>(length), buffer_size, source);
    }
    // Units one at a time, as a pipe hands them on; while the buffer pool is at its cap (the file
    // record's writes give buffers back as they complete) the next unit waits.
    int put_units(const std::vector<u8>& bytes, u32 first, u32 end, RESOURCE* source) {
        for (u32 u = first; u < end; u++) {
            int ret = on_engine([&] { return put(bytes, u, 1, source); });
            for (int tries = 0; (ret == DATA_BUFFER_ERR_FULL || ret == ERR_OUT_OF_MEMORY) && tries < 2000; tries++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ret = on_engine([&] { return put(bytes, u, 1, source); });
            }
            if (ret != SUCCESS) return ret;
        }
        return SUCCESS;
    }
    int verified(u32 part) { return on_engine([&] { return emule_is_part_verified(dm_, part); }); }
    u32 task_state() { return static_cast<u32>(on_engine([&] { return static_cast<int>(task_.state); })); }
    bool wait_state(u32 state, int ms = 30000) { return wait_until([&] { return task_state() == state; }, ms); }

    TASK task_;
    EMULE_DATA_MANAGER* dm_ = nullptr;
};

}  // namespace kxm_test
