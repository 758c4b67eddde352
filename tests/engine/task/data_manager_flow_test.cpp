// test-labels: unit concurrency
// The data manager on a running engine thread with real temporary files: sizes from pipes and the
// hub, what received data is kept, the byte counters of peer sources, block verdicts with hub
// hashes from the python reference, the end verification with its final rename, and the hub's
// file suffix.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connect/resource.h"
#include "engine/data/correct_manager.h"
#include "engine/data/file_info_query.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_task.h"
#include "platform/file.h"
#include "tests/engine/data/file_record_env.h"

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;

// Data sources as plain FTP-typed heads: their bytes count as server bytes and need no more state.
struct Source {
    RESOURCE head;
    Source() { init_resource_info(&head, RESOURCE_TYPE_FTP); }
};

class DataManagerFlow : public kxm_test::FileRecordTest {
protected:
    void SetUp() override {
        FileRecordTest::SetUp();
        released_ = false;
        ASSERT_EQ(get_correct_manager_cfg_parameter(), SUCCESS);
        ASSERT_EQ(init_error_block_slab(), SUCCESS);
        dm_ = std::make_unique<DATA_MANAGER>();
        on_engine([&] {
            ASSERT_EQ(dm_init_data_manager(dm_.get(), nullptr), SUCCESS);
            ASSERT_EQ(dm_set_file_info(dm_.get(), "data.bin", (env_.dir().path() + "/").c_str(), nullptr, nullptr),
                      SUCCESS);
        });
    }
    void TearDown() override {
        if (dm_ != nullptr && !released_) release();
        destroy_error_block_slab();
        FileRecordTest::TearDown();
    }
    // Releases the data manager and waits until its file record is gone.
    void release() {
        released_ = true;
        on_engine([&] { dm_unit_data_manager(dm_.get()); });
        ASSERT_TRUE(eventually([&] { return dm_->released == 0; }));
    }
    // Engine thread: units [index, index + num) of bytes (data_length: the bytes handed over, default
    // all of them up to the end of bytes) from source; the put's result.
    int put(const std::vector<u8>& bytes, u32 index, u32 num, RESOURCE* source, u32 data_length = 0) {
        const RANGE range = {index, num};
        if (data_length == 0) data_length = static_cast<u32>(range_to_length(&range, bytes.size()));
        u32 buffer_length = num * kUnit;
        u8* buffer = nullptr;
        int ret = dm_get_data_buffer(dm_.get(), &buffer, &buffer_length);
        if (ret != SUCCESS) return ret;
        memset(buffer, 0xEE, buffer_length);
        const size_t at = static_cast<size_t>(index) * kUnit;
        memcpy(buffer, bytes.data() + at, std::min<size_t>(data_length, bytes.size() - at));
        return dm_put_data(dm_.get(), &range, &buffer, data_length, buffer_length, nullptr, source);
    }
    bool received(u32 index, u32 num) {
        const RANGE r = {index, num};
        return file_info_range_is_recv(&dm_->file_info, &r) != 0;
    }
    u32 received_units() { return range_list_get_total_num(file_info_get_recved_range_list(&dm_->file_info)); }

    std::unique_ptr<DATA_MANAGER> dm_;
    bool released_ = false;
};

TEST_F(DataManagerFlow, SizesFromPipesFollowTheRules) {
    struct Case {
        const char* what;
        u64 known;       // 0: no size yet
        bool has_data;   // a unit was received before
        bool query_over;
        u64 size;
        u32 trusted;
        int result;
        u64 size_after;
        u32 status_after;
        bool reset;
    };
    const u64 MiB = 1048576;
    const Case cases[] = {
        {"small first size before the hub", 0, false, false, 100, 0, DM_ERR_SIZE_TOO_SMALL, 0, 101, false},
        {"small first size from a trusted pipe", 0, false, false, 100, 1, SUCCESS, 100, 101, false},
        {"small first size once the query is over", 0, false, true, 100, 0, SUCCESS, 100, 101, false},
        {"a size shrinking from 2 MiB under a unit", 2 * MiB, false, false, 1000, 0, DM_ERR_SIZE_SHRUNK, 2 * MiB, 101,
         false},
        {"a size change", 2 * MiB, true, false, 3 * MiB, 0, SUCCESS, 3 * MiB, 101, true},
        {"the same size again", 2 * MiB, true, false, 2 * MiB, 0, SUCCESS, 2 * MiB, 101, false},
        {"length 0 with a size known", 2 * MiB, false, false, 0, 0, SUCCESS, 2 * MiB, 101, false},
        {"length 0 after data arrived", 0, true, false, 0, 0, SUCCESS, 0, 101, false},
    };
    const std::vector<u8> bytes = kxm_test::random_bytes(2 * MiB, 5);
    Source source;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        on_engine([&] {
            if (c.known != 0) {
                ASSERT_EQ(file_info_set_filesize(&dm_->file_info, c.known), SUCCESS);
            }
            if (c.has_data) {
                ASSERT_EQ(put(bytes, 0, 1, &source.head, kUnit), SUCCESS);
            }
            if (c.query_over) {
                ASSERT_EQ(dm_shub_no_result(dm_.get()), SUCCESS);
            }
            EXPECT_EQ(dm_set_file_size(dm_.get(), 0, c.size, c.trusted), c.result);
            EXPECT_EQ(dm_get_file_size(dm_.get()), c.size_after);
            EXPECT_EQ(dm_->status, c.status_after);
            EXPECT_EQ(dm_->data_reset, c.reset ? 1u : 0u);
            EXPECT_EQ(dm_->origin_only, c.reset ? 1u : 0u);
            if (c.has_data) {
                EXPECT_EQ(received(0, 1), !c.reset);
            }
        });
        EXPECT_FALSE(yb_file_exist(env_.dir().file("data.bin").c_str()) == 1);
    }
}

TEST_F(DataManagerFlow, LengthZeroOnAFreshDownloadMakesTheEmptyFile) {
    on_engine([&] {
        EXPECT_EQ(dm_set_file_size(dm_.get(), 0, 0, 0), SUCCESS);
        EXPECT_EQ(dm_->status, static_cast<u32>(DM_STATUS_SUCCESS));
    });
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("data.bin")).size(), 0u);
    EXPECT_EQ(yb_file_exist(env_.dir().file("data.bin").c_str()), 1);
}

TEST_F(DataManagerFlow, ReceivedDataKeepsWholeUnitsWithinTheFileOnce) {
    const u64 size = 5 * kUnit + 100;  // a short last unit
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 7);
    Source origin, mirror;
    on_engine([&] {
        ASSERT_EQ(dm_set_file_size(dm_.get(), 0, size, 1), SUCCESS);
        ASSERT_EQ(dm_set_origin_resource(dm_.get(), &origin.head), SUCCESS);
        // A short piece in the middle: its whole unit stays, the partial one is not recorded.
        EXPECT_EQ(put(bytes, 0, 2, &origin.head, kUnit + 100), SUCCESS);
        EXPECT_TRUE(received(0, 1));
        EXPECT_FALSE(received(1, 1));
        // The short last unit ending at the file's end is taken; reaching past it is not.
        EXPECT_EQ(put(bytes, 5, 1, &origin.head, 100), SUCCESS);
        EXPECT_TRUE(received(5, 1));
        const u64 overlap_before = file_info_get_report_para(&dm_->file_info)->overlap_bytes;
        EXPECT_EQ(put(bytes, 4, 2, &mirror.head, 2 * kUnit), SUCCESS);
        EXPECT_FALSE(received(4, 1));
        // Again the same unit: freed and counted as received twice.
        EXPECT_EQ(put(bytes, 0, 1, &mirror.head), SUCCESS);
        EXPECT_EQ(file_info_get_report_para(&dm_->file_info)->overlap_bytes, overlap_before + 2 * kUnit + kUnit);
        // Only the origin's data once origin-only: a mirror's is counted as received, not kept.
        dm_->origin_only = 1;
        const u64 recv_before = dm_->server_recv_bytes;
        const u64 valid_before = dm_->server_valid_bytes;
        EXPECT_EQ(put(bytes, 2, 1, &mirror.head), SUCCESS);
        EXPECT_FALSE(received(2, 1));
        EXPECT_EQ(dm_->server_recv_bytes, recv_before + kUnit);
        EXPECT_EQ(dm_->server_valid_bytes, valid_before);
        EXPECT_EQ(put(bytes, 2, 1, &origin.head), SUCCESS);
        EXPECT_TRUE(received(2, 1));
        EXPECT_EQ(dm_->origin_valid_bytes, static_cast<u64>(kUnit + 100 + kUnit));
    });
}

// Peer sources by where they came from: a VIP-hub peer's data is CDN data and the task's VIP-hub
// byte count (the high-speed-channel block), a cloud-side peer's the task's cloud-side count.
struct Peer {
    RESOURCE head;
    u32 from;
    explicit Peer(u32 from_code) : from(from_code) { init_resource_info(&head, RESOURCE_TYPE_P2P); }
};
u32 peer_type(RESOURCE*) { return RESOURCE_TYPE_P2P; }
u32 peer_from(RESOURCE* r) { return reinterpret_cast<Peer*>(r)->from; }

TEST_F(DataManagerFlow, PeerBytesCountWhereThePeerCameFrom) {
    // The table in use by value: the getter points at the live table, which the setter overwrites.
    const CORRECT_RESOURCE_INTERFACE real = *correct_manager_get_resource_interface();
    CORRECT_RESOURCE_INTERFACE peers = real;
    peers.get_type = peer_type;
    peers.p2p_get_from = peer_from;
    auto task = std::make_unique<P2SP_TASK>();
    memset(task.get(), 0, sizeof(P2SP_TASK));
    task->base.kind = TASK_KIND_P2SP;
    task->base.manager_id = -1;
    const std::vector<u8> bytes = kxm_test::random_bytes(4 * kUnit, 13);
    Peer vip(P2P_FROM_VIP_HUB), cdn(P2P_FROM_CDN), cloud(P2P_FROM_NIMBO), plain(P2P_FROM_PHUB);
    on_engine([&] {
        ASSERT_EQ(dm_set_file_size(dm_.get(), 0, bytes.size(), 1), SUCCESS);
        correct_manager_set_resource_interface(&peers);
        dm_->owner_task = task.get();
        EXPECT_EQ(put(bytes, 0, 1, &vip.head), SUCCESS);
        EXPECT_EQ(put(bytes, 1, 1, &cdn.head), SUCCESS);
        EXPECT_EQ(put(bytes, 2, 1, &cloud.head), SUCCESS);
        EXPECT_EQ(put(bytes, 3, 1, &plain.head), SUCCESS);
        EXPECT_EQ(put(bytes, 0, 1, &vip.head), SUCCESS) << "again: received, not valid";
        dm_->owner_task = nullptr;
        correct_manager_set_resource_interface(&real);
    });
    EXPECT_EQ(task->base.high_speed_block.vip_hub_bytes, static_cast<u64>(kUnit));
    EXPECT_EQ(task->base.nimbo_summary.received_bytes, static_cast<u64>(kUnit));
    EXPECT_EQ(dm_->cdn_valid_bytes, 2ull * kUnit);
    EXPECT_EQ(dm_->cdn_recv_bytes, 3ull * kUnit);
    EXPECT_EQ(dm_->peer_valid_bytes, static_cast<u64>(kUnit));
}

// A file of two blocks (512 KiB + 3 units) from one mirror, the hub's hashes by the reference.
class DataManagerBlocks : public DataManagerFlow {
protected:
    void SetUp() override {
        DataManagerFlow::SetUp();
        bytes_ = kxm_test::random_bytes(kSize, 11);
        hashes_ = hub_hashes(bytes_, "reference.bin");
        ASSERT_EQ(hashes_.size(), 2u * 20u);
    }
    int answer(u64 size) {
        return dm_set_hub_return_info(dm_.get(), 0, hashes_.data(), 2, 262144, size);
    }
    static constexpr u64 kSize = 262144 + 3 * kUnit;
    std::vector<u8> bytes_;
    std::vector<u8> hashes_;
};

// The end verification against the content ids the hub gave, by the python reference.
TEST_F(DataManagerBlocks, EndVerificationChecksTheHubIds) {
    const cid_oracle::Ids ids = cid_oracle::reference_ids(env_.dir().file("reference.bin"), false);
    const std::vector<u8> cid = kxm_test::from_hex(ids.cid);
    const std::vector<u8> gcid = kxm_test::from_hex(ids.gcid);
    std::vector<u8> other = cid;
    other[0] ^= 1;
    const struct {
        const char* what;
        const std::vector<u8>* cid;
        const std::vector<u8>* gcid;
        u32 status;
        const std::vector<u8>* cid_after;
    } cases[] = {
        {"both right", &cid, &gcid, DM_STATUS_SUCCESS, &cid},
        {"a wrong CID is replaced by the file's", &other, &gcid, DM_STATUS_SUCCESS, &cid},
        {"a wrong GCID fails the file", &cid, &other, DM_STATUS_GCID_MISMATCH, &cid},
        {"no ids: both computed", nullptr, nullptr, DM_STATUS_SUCCESS, &cid},
    };
    Source mirror;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        on_engine([&] {
            ASSERT_EQ(answer(kSize), SUCCESS);
            if (c.cid != nullptr) {
                ASSERT_EQ(dm_set_cid(dm_.get(), c.cid->data()), SUCCESS);
            }
            if (c.gcid != nullptr) {
                ASSERT_EQ(dm_set_gcid(dm_.get(), c.gcid->data()), SUCCESS);
            }
            for (u32 unit = 0; unit < 19; unit++) ASSERT_EQ(put(bytes_, unit, 1, &mirror.head), SUCCESS);
        });
        ASSERT_TRUE(eventually([&] { return dm_->status != DM_STATUS_DOWNLOADING; }));
        EXPECT_EQ(dm_->status, c.status);
        on_engine([&] {
            u8 got[20] = {};
            EXPECT_EQ(dm_get_cid(dm_.get(), got), 1);
            EXPECT_EQ(std::vector<u8>(got, got + 20), *c.cid_after);
        });
        // A file that failed its check keeps its data under the temporary name.
        EXPECT_EQ(yb_file_exist(env_.dir().file("data.bin").c_str()) == 1, c.status == DM_STATUS_SUCCESS);
        EXPECT_EQ(yb_file_exist(env_.dir().file("data.bin.qd").c_str()) == 1, c.status != DM_STATUS_SUCCESS);
        // The next case starts in an empty folder, so its file gets the same name.
        for (const char* name : {"data.bin", "data.bin.qd", "data.bin.qd.cfg"}) yb_delete_file(env_.dir().file(name).c_str());
    }
}

TEST_F(DataManagerBlocks, HubSizeConflictDistrustsTheHub) {
    on_engine([&] {
        ASSERT_EQ(dm_set_file_size(dm_.get(), 0, kSize + kUnit, 1), SUCCESS);
        EXPECT_EQ(answer(kSize), DM_ERR_HUB_SIZE_CONFLICT);
        EXPECT_EQ(dm_->origin_only, 1u);
        EXPECT_EQ(dm_get_file_size(dm_.get()), kSize + kUnit);
        EXPECT_EQ(answer(0), DM_ERR_HUB_SIZE_CONFLICT);
    });
}

TEST_F(DataManagerBlocks, CorruptedUnitFailsItsBlockThenTheFileIsVerifiedAndNamed) {
    Source mirror;
    on_engine([&] {
        ASSERT_EQ(answer(kSize), SUCCESS);
        std::vector<u8> bad = bytes_;
        bad[5 * kUnit + 3] ^= 0x55;
        for (u32 unit = 0; unit < 19; unit++) ASSERT_EQ(put(unit == 5 ? bad : bytes_, unit, 1, &mirror.head), SUCCESS);
    });
    // The first block leaves the received units; the second (short) one stays.
    ASSERT_TRUE(eventually([&] { return !received(0, 16) && received(16, 3); }));
    on_engine([&] {
        EXPECT_EQ(list_size(&dm_->correct_manager.error_blocks), 1u);
        EXPECT_EQ(dm_->status, static_cast<u32>(DM_STATUS_DOWNLOADING));
        for (u32 unit = 0; unit < 16; unit++) ASSERT_EQ(put(bytes_, unit, 1, &mirror.head), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return dm_->status == DM_STATUS_SUCCESS; }));
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("data.bin")), bytes_);
    EXPECT_NE(yb_file_exist(env_.dir().file("data.bin.qd").c_str()), 1);
    EXPECT_NE(yb_file_exist(env_.dir().file("data.bin.qd.cfg").c_str()), 1);
    on_engine([&] { EXPECT_EQ(list_size(&dm_->correct_manager.error_blocks), 0u); });
}

TEST_F(DataManagerBlocks, BlockOnlyTheOriginDeliveredFallsBackToTheOrigin) {
    Source origin, mirror;
    on_engine([&] {
        ASSERT_EQ(answer(kSize), SUCCESS);
        ASSERT_EQ(dm_set_origin_resource(dm_.get(), &origin.head), SUCCESS);
        std::vector<u8> bad = bytes_;
        bad[2 * kUnit] ^= 1;
        for (u32 unit = 0; unit < 16; unit++) ASSERT_EQ(put(bad, unit, 1, &origin.head), SUCCESS);
        ASSERT_EQ(put(bytes_, 16, 3, &mirror.head), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return dm_->origin_only == 1; }));
    on_engine([&] {
        EXPECT_EQ(dm_->data_reset, 1u);
        EXPECT_FALSE(file_info_bcid_valid(&dm_->file_info));
        // What the mirror gave is dropped with the failed block: nothing but origin data remains.
        EXPECT_FALSE(received(16, 1));
        EXPECT_EQ(list_size(&dm_->correct_manager.error_blocks), 0u);
    });
}

TEST_F(DataManagerFlow, FailedFinalRenameIsNoSuccess) {
    on_engine([&] {
        ASSERT_EQ(file_info_set_final_file_name(&dm_->file_info, "gone.bin.qd"), SUCCESS);
        ASSERT_EQ(file_info_set_qd_flag(&dm_->file_info), SUCCESS);
        dm_->closing_for_completion = 1;  // the temporary file vanished before its close was reported
        EXPECT_EQ(data_manager_notify_file_close_info(dm_.get(), 0), SUCCESS);
        EXPECT_NE(dm_->status, static_cast<u32>(DM_STATUS_SUCCESS));
        EXPECT_NE(dm_->status, static_cast<u32>(DM_STATUS_DOWNLOADING));
    });
}

TEST_F(DataManagerFlow, HubSuffixKeepsOnlyLettersAndDigits) {
    const struct {
        const char* given;  // 16 bytes are read
        const char* kept;
    } cases[] = {
        {"mkv", "mkv"},          {"../../etc/x", ""},    {"abcdefghijklmnopq", "abcdefghijklmno"},
        {"mp4\0zz", "mp4"},      {"a/b", "a"},           {"MP3 ", "MP3"},
    };
    for (const auto& c : cases) {
        char field[DM_FILE_SUFFIX_SIZE + 4] = {};
        memcpy(field, c.given, std::min<size_t>(strlen(c.given) + 1, sizeof field));
        if (strcmp(c.given, "mp4") == 0) memcpy(field, "mp4\0zz", 6);
        on_engine([&] { ASSERT_EQ(dm_set_file_suffix(dm_.get(), field), SUCCESS); });
        EXPECT_STREQ(dm_get_file_suffix(dm_.get()), c.kept) << c.given;
    }
}

}  // namespace
