// test-labels: unit
// The VOD dispatch's arithmetic as tables: the buffering window, the emergency range, the buffer
// percent, the download position, the CDN mode rule and the container choice by name and head.
#include <gtest/gtest.h>

#include <string>

#include "engine/vod/index_parser.h"
#include "engine/vod/vod_data_manager.h"
#include "engine/vod/vod_dispatch.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

constexpr u64 kMiB = 1048576;
constexpr u32 kPool = 10485760;  // the default 640 units

// Renders a range as first unit, plus sign, unit count, so a mismatch prints readably. A unit is
// 16,384 bytes: "4+560" starts at byte 65,536.
std::string text(const RANGE& r) { return std::to_string(r.index) + "+" + std::to_string(r.num); }

TEST(VodWindows, BufferingWindowIsSixtySecondsOfMediaWithinThePool) {
    struct Row {
        const char* what;
        // Bits per second. With 0 the expected windows assume 65,536 bytes a second up to and
        // including 200 MiB and 262,144 above, so a single extra byte of file size moves the
        // result from 60 seconds of media to the pool's bound.
        u32 bitrate;
        u64 file_size;
        u32 pool;
        // The smaller of 60 seconds of media and the pool less ten units (163,840), then less one
        // unit more. At 400,000 bit/s that is 60 * 50,000 - 16,384 = 2,983,616 bytes, well inside
        // the pool.
        u64 window;
    } rows[] = {
        {"unknown rate, small file", 0, 100 * kMiB, kPool, 3932160 - 16384},
        {"unknown rate, 200 MiB is still small", 0, 209715200, kPool, 3932160 - 16384},
        {"unknown rate, large file: the pool bounds it", 0, 209715201, kPool, 10485760 - 163840 - 16384},
        {"4,000,000 bit/s: 30,000,000 bytes wanted, the pool bounds it", 4000000, 100 * kMiB, kPool, 10305536},
        {"400 kbit/s", 400000, 100 * kMiB, kPool, 60 * 50000 - 16384},
        {"a 2 MiB pool", 0, 100 * kMiB, 2097152, 2097152 - 163840 - 16384},
        {"an odd bitrate rounds its bytes up", 8001, 100 * kMiB, kPool, 60 * 1001 - 16384},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vdm_get_buffering_windows_size(row.bitrate, row.file_size, row.pool), row.window);
    }
}

// With at most 35 s cached ahead, or less than the buffer time, the range is 140 s of media.
// Otherwise it is four times the missing part of the window, capped at 140 s: 1 MiB missing gives
// 4 MiB, or 256 units, while 40 s missing would give 160 s and is cut to 560 units.
TEST(VodWindows, EmergencyRangeFollowsWhatIsCachedAhead) {
    constexpr u32 bps = 65536;
    constexpr u64 size = 100 * kMiB;
    struct Row {
        const char* what;
        // In order: cached end, play position, bytes per second, buffer time in seconds, window
        // end, file size and verification block size, 0 when not verifying. A block size pulls the
        // start down to a block boundary: unit 65 with 32-unit blocks starts at 64, and the count
        // stays 560.
        VDM_EMERGENCY_INPUT in;
        const char* range;
    } rows[] = {
        {"64 KiB ahead: 140 s of media from the cached end", {65536, 0, bps, 10, 3915776, size, 0}, "4+560"},
        {"nothing cached", {kMiB, kMiB, bps, 10, kMiB + 3915776, size, 0}, "64+560"},
        {"exactly 35 s ahead is still little", {35 * bps, 0, bps, 10, 3915776, size, 0}, "140+560"},
        {"36 s ahead, 1 MiB of the window missing: four times that",
         {36 * bps, 0, bps, 10, 36 * bps + kMiB, size, 0}, "144+256"},
        {"36 s ahead, 40 s of the window missing", {36 * bps, 0, bps, 10, 76 * bps, size, 0}, "144+560"},
        {"the window cached whole: nothing", {36 * bps, 0, bps, 10, 36 * bps, size, 0}, "0+0"},
        {"a buffer time of 60 s wants more than 40 s", {40 * bps, 0, bps, 60, 3915776, size, 0}, "160+560"},
        {"cut at the file's end", {size - 16384, size - 16384, bps, 10, size, size, 0}, "6399+1"},
        {"nothing past the end", {size, size - 16384, bps, 10, size, size, 0}, "0+0"},
        {"verifying: from the cached end's block, at least one block",
         {3 * kMiB, 0, bps, 10, 3 * kMiB, size, 2097152}, "128+128"},
        {"verifying with 140 s to fetch", {kMiB + 16384, kMiB + 16384, bps, 10, 5 * kMiB, size, 524288}, "64+560"},
        {"4,000,000 bit/s: 70,000,000 bytes", {0, 0, 500000, 10, 10305536, size, 0}, "0+4273"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(text(vdm_emergency_range(&row.in)), row.range);
    }
    // The table compares unit counts only; turning the first row back into bytes ties its 560
    // units to 140 s at 65,536 bytes a second.
    const VDM_EMERGENCY_INPUT first = rows[0].in;
    const RANGE r = vdm_emergency_range(&first);
    EXPECT_EQ(range_to_length(&r, size), 140u * 65536) << "9,175,040 bytes";
}

// The percentage is the bytes between play position and cached end over ten seconds of media:
// 327,680 of 655,360 is 50. Reaching the file's end gives 100 however few bytes remain, since no
// more can be buffered.
TEST(VodWindows, BufferPercentCountsTheBufferTimeCachedAhead) {
    constexpr u64 size = 100 * kMiB;
    struct Row {
        const char* what;
        u64 cached_end, play;
        u32 bitrate;
        u64 file_size;
        // Counts only once the cache alone is beyond 100 %, and only when it lies past the cached
        // end; 0 leaves the cache to decide.
        u64 download_position;
        u32 percent;
    } rows[] = {
        {"nothing cached, 10 s, unknown rate", kMiB, kMiB, 0, size, 0, 0},
        {"655,360 bytes cached: 10 s of 65,536 bytes", kMiB + 655360, kMiB, 0, size, 0, 100},
        {"half of it", kMiB + 327680, kMiB, 0, size, 0, 50},
        {"a little up to the file's end counts whole", size, size - 1000, 0, size, 0, 100},
        {"beyond 100 %, a download position further on counts", kMiB + 2 * 655360, kMiB, 0, size,
         kMiB + 3 * 655360, 300},
        {"beyond 100 %, a download position short of the cache does not", kMiB + 2 * 655360, kMiB, 0, size,
         kMiB + 655360, 200},
        {"at 100 % the download position is not asked", kMiB + 655360, kMiB, 0, size, kMiB + 3 * 655360, 100},
        {"8,000,000 bit/s", 5000000, 0, 8000000, size, 0, 50},
        {"files over 200 MiB assume 262,144 bytes a second", 2621440, 0, 0, 300 * kMiB, 0, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rate comes from the dispatch's own function, so these rows also check its fallback
        // by file size and its conversion from bits: 8,000,000 bit/s needs 10,000,000 bytes for
        // ten seconds.
        const u32 bps = vdm_size_bps(row.bitrate, row.file_size);
        EXPECT_EQ(vdm_buffer_percent(row.cached_end, row.play, bps, 10, row.file_size, row.download_position),
                  row.percent);
    }
}

TEST(VodWindows, CdnModeKeepsTheCdnUntilTheOthersCarryOneAndAHalfTimesTheMedia) {
    // At this rate the limits are 150,000 bytes a second from the other sources and 7,000,000
    // bytes ahead; both must be exceeded, not just met, for the mode to become 0.
    constexpr u32 bps = 100000;
    struct Row {
        const char* what;
        // The task's rate includes the CDN's, so the others carry the difference: 200,000 - 50,000
        // is exactly 1.5 x. Where the CDN's rate is the higher one, an unsigned difference would
        // wrap to a huge value, yet mode 1 must hold.
        u32 cdn, task;
        u64 ahead;
        int all;
        u32 mode;
    } rows[] = {
        {"the CDN is all there is", 500000, 400000, 0, 0, 1},
        {"the others carry exactly 1.5 x", 50000, 200000, 0, 0, 1},
        {"the others carry more than 1.5 x", 50000, 200001, 0, 0, 0},
        {"70 s received ahead", 500000, 400000, 7000000, 0, 1},
        {"more than 70 s received ahead", 500000, 400000, 7000001, 0, 0},
        {"all downloaded, something ahead", 500000, 400000, 16384, 1, 0},
        {"all downloaded, nothing ahead of the read", 500000, 400000, 0, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vdm_cdn_decide_mode(row.cdn, row.task, row.ahead, row.all, bps), row.mode);
    }
}

// A matching name wins over the head, whatever its case and even with another suffix after it, and
// RMVB is tried before ASF. An .flv name decides nothing: FLV is recognised by its head alone,
// which also serves when there is no name.
TEST(VodWindows, ContainerIsChosenByNameThenByHead) {
    const u8 flv[] = {'F', 'L', 'V', 1};
    const u8 other[] = {'X', 'L', 'V', 1};
    struct Row {
        const char* name;
        const u8* head;
        u32 type;
    } rows[] = {
        {"movie.rmvb", other, IP_CONTAINER_RMVB},  {"MOVIE.RM", other, IP_CONTAINER_RMVB},
        {"clip.WMV", other, IP_CONTAINER_ASF},     {"clip.wmv.qd", flv, IP_CONTAINER_ASF},
        {"both.rm.wmv", other, IP_CONTAINER_RMVB}, {"video.bin", flv, IP_CONTAINER_FLV},
        {"video.flv", other, IP_CONTAINER_OTHER},  {nullptr, flv, IP_CONTAINER_FLV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name != nullptr ? row.name : "(no name)");
        EXPECT_EQ(vdm_container_type(row.name, row.head, 4), row.type);
    }
}

// Both limits are inclusive. A value outside them is ignored rather than clamped, and the call
// still reports success, so only reading the setting back shows whether it was taken.
TEST(VodWindows, BufferTimeTakesTenToSixtySeconds) {
    struct Row {
        u32 seconds;
        u32 after;
    } rows[] = {{9, 20}, {61, 20}, {0, 20}, {60, 60}, {10, 10}, {35, 35}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        // Starting each row from 20, a value none of the rows passes in, makes an ignored call
        // distinguishable from one that stored its argument.
        vdm_set_buffer_time_len(20);
        EXPECT_EQ(vdm_vod_set_buffer_time(row.seconds), SUCCESS) << "always 0";
        EXPECT_EQ(vdm_get_buffer_time_len(), row.after);
    }
    // The buffer time is shared beyond this test; without the reset the last row's 35 would stay
    // for whatever runs next in the process.
    vdm_set_buffer_time_len(VOD_DEFAULT_BUFFER_TIME_S);
}

class VodRanges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    // The directory is set before the settings start, and the range module comes last; TearDown
    // undoes the steps in reverse.
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        ASSERT_EQ(init_range_module(), SUCCESS);
    }
    void TearDown() override {
        uninit_range_module();
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }
    // As a member it outlives TearDown, so the settings are shut down and the path dropped before
    // the directory object is destroyed.
    kxm_test::TempDir dir_;
};

TEST_F(VodRanges, DownloadPositionIsTheEndOfTheRangeHoldingThePlayPosition) {
    // 25 units less 100 bytes, 409,500 in all: the last unit is partial, so a range ending at unit
    // 25 must be cut to the file size instead of giving 409,600.
    const u64 size = 25 * 16384 - 100;
    RANGE_LIST received;
    range_list_init(&received);
    // Received bytes are 0 to 163,839 and 327,680 up to the file's end. A position in the gap
    // between them returns itself, meaning nothing is available from there.
    const RANGE a = {0, 10}, b = {20, 5};
    range_list_add_range(&received, &a, nullptr, nullptr);
    range_list_add_range(&received, &b, nullptr, nullptr);
    struct Row {
        const char* what;
        u64 position;
        u64 end;
    } rows[] = {
        {"the first unit", 0, 163840},
        {"inside the first range", 100000, 163840},
        {"the first missing unit", 163840, 163840},
        {"in the gap", 200000, 200000},
        {"in the last range, cut at the file's end", 20 * 16384 + 5, size},
        {"at the file's end", size, size},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vdm_range_end_from(&received, row.position, size), row.end);
    }
    // The list is emptied while the range module is still up, as TearDown stops the module
    // afterwards.
    range_list_clear(&received);
}

}  // namespace
