// File records on a running engine thread for the engine-core tests: the data side started, the
// file manager on the file-reactor stand-in, real temporary files in a scratch folder, and a test
// owner that records every callback. Test bodies touch the records only on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_resume.h"
#include "platform/set.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/engine/data/file_reactor_double.h"
#include "tests/platform/cid_oracle.h"

namespace kxm_test {

// The record's owner; every callback runs on the engine thread.
struct FileOwner {
    std::vector<int> creates;
    std::vector<int> closes;
    std::vector<int> results;
    std::vector<std::pair<RANGE, int>> checks;
    // Set by each completion: were all units written and checked when it came?
    bool complete_when_reported = false;

    static int on_create(void* o, FILE_INFO*, int result) {
        static_cast<FileOwner*>(o)->creates.push_back(result);
        return 0;
    }
    static int on_close(void* o, FILE_INFO*, int result) {
        static_cast<FileOwner*>(o)->closes.push_back(result);
        return 0;
    }
    static int on_check(void* o, FILE_INFO*, const RANGE* block, int ok) {
        static_cast<FileOwner*>(o)->checks.push_back({*block, ok});
        return 0;
    }
    static int on_result(void* o, FILE_INFO* file, int code) {
        auto* owner = static_cast<FileOwner*>(o);
        owner->results.push_back(code);
        if (code == 0) {
            const RANGE all = {0, compute_unit_num(file->file_size)};
            owner->complete_when_reported = range_list_is_include(&file->writed_range_list, &all) &&
                                            (file->check_mode == 0 ||
                                             range_list_is_include(&file->checked_range_list, &all));
        }
        return 0;
    }
    // Verdicts heard for the block starting at that unit.
    u32 checks_of(u32 first_unit) const {
        u32 n = 0;
        for (const auto& c : checks) n += c.first.index == first_unit ? 1 : 0;
        return n;
    }
};

class FileRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests read the record after single writes: every write saves it.
        file_info_set_save_interval_for_test(0);
        env_.start();
        ASSERT_EQ(set_alloctor_init(), SUCCESS);
        ASSERT_EQ(init_file_manager_module(), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kFileReactorDouble), SUCCESS);
        ASSERT_EQ(start_asyn_frame(nullptr, 0, nullptr, 0), SUCCESS);
        running_ = true;
    }
    void TearDown() override {
        file_info_set_save_interval_for_test(FILE_INFO_SAVE_INTERVAL_MS);
        if (!running_) return;
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
        EXPECT_EQ(uninit_file_manager_module(), SUCCESS);
        env_.stop();
    }

    static void on_engine(std::function<void()> body) { ASSERT_TRUE(kxm_test::on_engine(std::move(body))); }
    static bool eventually(std::function<bool()> pred) { return eventually_on_engine(std::move(pred)); }

    // A record for `name` in the test folder, size given (0: unknown), owner's callbacks registered.
    std::unique_ptr<FILE_INFO> make_record(FileOwner& owner, const std::string& name, u64 size) {
        auto file = std::make_unique<FILE_INFO>();
        const std::string dir = env_.dir().path() + "/";
        on_engine([&] {
            ASSERT_EQ(init_file_info(file.get(), &owner), SUCCESS);
            FILE_INFO_CALLBACKS callbacks = {FileOwner::on_create, FileOwner::on_close, FileOwner::on_check,
                                             FileOwner::on_result, nullptr};
            ASSERT_EQ(file_info_register_callbacks(file.get(), &callbacks), SUCCESS);
            ASSERT_EQ(file_info_set_final_file_name(file.get(), name.c_str()), SUCCESS);
            ASSERT_EQ(file_info_set_user_name(file.get(), nullptr, dir.c_str()), SUCCESS);
            if (size != 0) {
                ASSERT_EQ(file_info_set_filesize(file.get(), size), SUCCESS);
            }
        });
        return file;
    }
    // Engine thread: puts units [index, index + num) of bytes; the put's result.
    static int put(FILE_INFO* file, const std::vector<u8>& bytes, u32 index, u32 num) {
        const RANGE range = {index, num};
        const u32 length = static_cast<u32>(range_to_length(&range, bytes.size()));
        u32 buffer_length = num * DATA_UNIT_SIZE;
        u8* buffer = nullptr;
        int ret = dm_get_buffer_from_data_buffer(&buffer_length, &buffer);
        if (ret != SUCCESS) return ret;
        memcpy(buffer, bytes.data() + static_cast<size_t>(index) * DATA_UNIT_SIZE, length);
        ret = file_info_put_data(file, &range, &buffer, length, buffer_length);
        if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
        return ret;
    }
    // Closes the temporary file, waits for the owner to hear it, and releases the record.
    void close_and_release(FileOwner& owner, FILE_INFO* file) {
        on_engine([&] { ASSERT_EQ(file_info_close_tmp_file(file), SUCCESS); });
        ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
        on_engine([&] { unit_file_info(file); });
    }
    // The block hashes of bytes by the python3 reference, the file written as `name` for it.
    std::vector<u8> hub_hashes(const std::vector<u8>& bytes, const std::string& name) {
        EXPECT_TRUE(write_file(env_.dir().file(name), bytes));
        const cid_oracle::Ids ids = cid_oracle::reference_ids(env_.dir().file(name), false);
        std::vector<u8> all;
        for (const std::string& hex : ids.bcids) {
            const std::vector<u8> one = from_hex(hex);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    DataSideEnv env_;
    bool running_ = false;
};

}  // namespace kxm_test
