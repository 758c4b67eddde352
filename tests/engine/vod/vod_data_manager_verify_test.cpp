// test-labels: integration concurrency
// test-timeout: 120
// The data-verifying play mode: the task knows its block hashes, its only working source
// (misbehaving_http.py, added as a server) serves one block corrupted the first time, and a player
// reads inside that block. The read is answered with the true bytes only; what the streaming cache
// held of the block before its check failed is dropped and fetched again. A read that touches the
// container's index but reaches beyond it waits for its block's check like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/task/engine_api_query.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/misbehaving_http.h"
#include "vod_env.h"

namespace {

using namespace kxm_test;

class VodVerify : public VodEngineTest {
protected:
    void TearDown() override {
        if (id_ != 0) {
            kx_stop_task(id_);
            kx_delete_task(id_);
        }
        server_.reset();
        VodEngineTest::TearDown();
    }
    // The task as a hub answer would leave it: size and block hashes known, data verified.
    void create_verifying_task(const std::string& target, const std::string& name, const cid_oracle::Ids& ids,
                               u64 size) {
        std::vector<u8> bcids;
        for (const std::string& hex : ids.bcids) {
            const std::vector<u8> one = from_hex(hex);
            bcids.insert(bcids.end(), one.begin(), one.end());
        }
        const std::string origin = server_->url(target);
        const std::string folder = downloads_.path() + "/";
        ASSERT_EQ(kx_create_new_task_by_url(origin.c_str(), static_cast<u32>(origin.size()), nullptr, 0, nullptr, 0,
                                            folder.c_str(), static_cast<u32>(folder.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id_),
                  SUCCESS);
        with_task(id_, [&](P2SP_TASK* t) {
            DATA_MANAGER* dm = &t->data_manager;
            ASSERT_EQ(dm_set_hub_return_info(dm, 0, bcids.data(), static_cast<u32>(ids.bcids.size()), ids.part_size,
                                             size),
                      SUCCESS);
            ASSERT_EQ(dm_vod_set_check_data_mode(dm), SUCCESS);
        });
    }
    std::unique_ptr<MisbehavingHttpServer> server_;
    u32 id_ = 0;
};

// Requests of the target whose Range covers the byte.
u32 requests_covering(const std::vector<MisbehavingHttpServer::Request>& log, const std::string& target, u64 at) {
    u32 count = 0;
    for (const auto& r : log) {
        if (r.target != target) continue;
        unsigned long long first = 0, last = ~0ull;
        const int fields = sscanf(r.range.c_str(), "bytes=%llu-%llu", &first, &last);
        if (r.range.empty() || (fields >= 1 && first <= at && at <= last)) count++;
    }
    return count;
}

TEST_F(VodVerify, OnlyVerifiedBytesAreAnsweredAndTheFailedBlocksCopyIsFetchedAgain) {
    const u64 size = 4 << 20;
    const std::vector<u8> content = random_bytes(size, 41);
    TempDir files;
    const std::string path = files.file("verify.bin");
    ASSERT_TRUE(write_file(path, content));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(path, false);
    ASSERT_GT(ids.part_size, 0u);
    const u64 read_at = 1 << 20;
    const u64 corrupt_at = read_at + 1000;
    server_ = std::make_unique<MisbehavingHttpServer>(
        "{\"/origin.bin\":{\"stall\":true},\"/mirror.bin\":{\"body_file\":\"" + path +
        "\",\"ranges\":true,\"corrupt_once\":[" + std::to_string(corrupt_at) + ",64]}}");
    ASSERT_TRUE(server_->ok());
    start_vod_engine();
    ASSERT_EQ(start_vod(), SUCCESS);

    ASSERT_NO_FATAL_FAILURE(create_verifying_task("/origin.bin", "verify.bin", ids, size));
    with_task(id_, [&](P2SP_TASK* t) { EXPECT_EQ(dt_is_vod_check_data_task(&t->base), 1); });
    ASSERT_EQ(kx_start_task(id_), SUCCESS);
    std::vector<u8> buffer(65536);
    ASSERT_EQ(engine_read(id_, read_at, 65536, buffer.data(), 1), SUCCESS);

    const std::string mirror = server_->url("/mirror.bin");
    KX_TASK_RESOURCE source{};
    source.kind = KX_TASK_RESOURCE_SERVER;
    source.file_index = 0xFFFFFFFFu;
    source.server.url = mirror.c_str();
    source.server.url_len = static_cast<u32>(mirror.size());
    ASSERT_EQ(kx_add_task_resource(id_, &source), SUCCESS);

    ASSERT_TRUE(eventually([] { return !ReadLog::get().answers().empty(); }, 60000));
    const ReadAnswer answer = ReadLog::get().answers()[0];
    EXPECT_EQ(answer.result, SUCCESS);
    EXPECT_EQ(answer.length, 65536u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin() + static_cast<std::ptrdiff_t>(read_at)))
        << "the bytes are the file's, not the corrupted copy";
    const RecordView view = record_of(id_);
    EXPECT_GT(view.check_error_units, 0u) << "the failed block's copy had been cached, and was dropped";
    EXPECT_EQ(requests_covering(server_->requests(), "/mirror.bin", corrupt_at) >= 2, true)
        << "the block was fetched again";
    with_task(id_, [&](P2SP_TASK* t) {
        const RANGE read_range = pos_length_to_range(read_at, 65536, size);
        EXPECT_EQ(dm_range_is_check(&t->data_manager, &read_range), 1);
    });
}

TEST_F(VodVerify, AReadReachingBeyondTheIndexWaitsForItsBlocksCheck) {
    const u64 size = 4 << 20;
    const std::vector<u8> content = random_bytes(size, 42);
    TempDir files;
    const std::string path = files.file("index.bin");
    ASSERT_TRUE(write_file(path, content));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(path, false);
    ASSERT_GT(ids.part_size, 4u * 16384) << "the first block is more than the read";
    server_ = std::make_unique<MisbehavingHttpServer>("{\"/stall\":{\"stall\":true}}");
    ASSERT_TRUE(server_->ok());
    start_vod_engine();
    ASSERT_EQ(start_vod(), SUCCESS);
    ASSERT_NO_FATAL_FAILURE(create_verifying_task("/stall", "index.bin", ids, size));
    ASSERT_EQ(kx_start_task(id_), SUCCESS);

    // An unknown container: its index is the first unit. The read's second unit comes corrupted,
    // and the block it lies in is not complete yet, so nothing of it is checked.
    std::vector<u8> bad = content;
    bad[20000] ^= 0xFF;
    put_units(id_, bad, 0, 4);
    std::vector<u8> buffer(65536);
    ASSERT_EQ(engine_read(id_, 0, 65536, buffer.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return record_of(id_).index_ranges == "0+1"; }));
    ASSERT_TRUE(eventually([&] { return record_of(id_).cached_units >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ReadLog::get().answers().empty()) << "answered with bytes no check has passed";

    // The rest of the block: its check fails and the bad copy goes; the whole block again passes.
    const u32 block_units = ids.part_size / 16384;
    put_units(id_, content, 4, block_units - 4);
    ASSERT_TRUE(eventually([&] { return record_of(id_).check_error_units > 0; }));
    EXPECT_TRUE(ReadLog::get().answers().empty());
    put_units(id_, content, 0, block_units);
    ASSERT_TRUE(eventually([] { return !ReadLog::get().answers().empty(); }));
    const ReadAnswer answer = ReadLog::get().answers()[0];
    EXPECT_EQ(answer.result, SUCCESS);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin())) << "the file's bytes";
}

}  // namespace
