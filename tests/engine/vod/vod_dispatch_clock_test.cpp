// test-labels: integration concurrency
// test-timeout: 120
// The dispatch of a streamed P2SP task whose data only the test puts into its data manager (its
// origin never answers), on the engine clock the test moves: a read left unanswered for 30 s counts
// an interruption and is answered only once 10 s of media lie cached beyond it, and the play
// statistics reach the stop report; the CDN step as a table through the CDN seam; the index head
// growing one unit per dispatch while the parser asks for more, up to 30.
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/vod/media_heads.h"
#include "tests/support/misbehaving_http.h"
#include "vod_env.h"

namespace {

using namespace kxm_test;
using namespace media_heads;

class VodDispatchClock : public VodEngineTest {
protected:
    void SetUp() override {
        VodEngineTest::SetUp();
        stalled_ = std::make_unique<MisbehavingHttpServer>("{\"/stall\":{\"stall\":true}}");
        ASSERT_TRUE(stalled_->ok());
        start_vod_engine();
        ASSERT_EQ(start_vod(), SUCCESS);
    }
    void TearDown() override {
        for (u32 id : tasks_) {
            kx_stop_task(id);
            kx_delete_task(id);
        }
        stalled_.reset();
        VodEngineTest::TearDown();
        // The engine's stop gave the pool's memory back: a test's smaller pool ends with it.
        vdm_set_vod_buffer_size(VOD_POOL_DEFAULT_UNITS * VOD_POOL_UNIT_SIZE);
    }
    u32 stalled_task(const std::string& name) {
        const u32 id = url_task(stalled_->url("/stall"), name);
        tasks_.push_back(id);
        return id;
    }
    // The answers the reader got so far.
    static std::vector<ReadAnswer> answers_of(int reader) {
        std::vector<ReadAnswer> mine;
        for (const ReadAnswer& a : ReadLog::get().answers())
            if (a.reader == reader) mine.push_back(a);
        return mine;
    }
    std::unique_ptr<MisbehavingHttpServer> stalled_;
    std::vector<u32> tasks_;
};

TEST_F(VodDispatchClock, AReadWaitingThirtySecondsIsAnInterruptionUntilTenSecondsOfMediaLieCached) {
    // An unknown container: 2,097,152 bit/s, so 10 s of media are 2,621,440 bytes (160 units).
    const std::vector<u8> content = random_bytes(8 << 20, 21);
    const u32 id = stalled_task("movie.bin");
    u32 started = 0;
    with_task(id, [&](P2SP_TASK* t) { started = t->base.start_time; });
    put_units(id, content, 0, 4);
    std::vector<u8> first(65536), second(65536);
    ASSERT_EQ(engine_read(id, 0, 65536, first.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return answers_of(1).size() == 1; })) << "the first 64 KiB are there";
    EXPECT_EQ(answers_of(1)[0].result, SUCCESS);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), content.begin()));
    EXPECT_EQ(record_of(id).play_state, static_cast<u32>(VOD_PLAY_PLAYING));
    ASSERT_TRUE(eventually([&] { return record_of(id).bitrate == 2097152; })) << "what an unknown container gets";

    ASSERT_EQ(engine_read(id, 65536, 65536, second.data(), 2), SUCCESS);
    EXPECT_TRUE(answers_of(2).empty());
    TestClock::advance(29000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(record_of(id).stats.interrupt_count, 0u) << "29 s is no interruption yet";
    TestClock::advance(2000);
    ASSERT_TRUE(eventually([&] { return record_of(id).play_state == VOD_PLAY_INTERRUPTED; }));
    EXPECT_EQ(record_of(id).stats.interrupt_count, 1u);
    TestClock::advance(65000);

    // The read's own bytes, and more, but short of 10 s beyond its position by one unit.
    put_units(id, content, 4, 159);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(answers_of(2).empty()) << "an interrupted read waits for 10 s of media";
    EXPECT_EQ(record_of(id).stats.interrupt_count, 1u) << "counted once";
    put_units(id, content, 163, 1);
    ASSERT_TRUE(eventually([&] { return !answers_of(2).empty(); }));
    const ReadAnswer answer = answers_of(2)[0];
    EXPECT_EQ(answer.result, SUCCESS);
    EXPECT_EQ(answer.length, 65536u);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), content.begin() + 65536));
    const RecordView resumed = record_of(id);
    EXPECT_EQ(resumed.play_state, static_cast<u32>(VOD_PLAY_PLAYING));
    // 65 s of the moved clock, and whatever the machine took meanwhile.
    const u32 lasted = resumed.stats.interrupt_longest_s;
    EXPECT_EQ(resumed.stats.interrupt_count, 1u);
    EXPECT_GE(lasted, 65u);
    EXPECT_LE(lasted, 75u);
    EXPECT_EQ(resumed.stats.interrupt_shortest_s, lasted);
    EXPECT_EQ(resumed.stats.interrupt_total_s, lasted);
    EXPECT_EQ(resumed.stats.interrupt_by_duration[1], 1u) << "60 to 119 s";

    // The stop report needs three seconds of the task (wall clock).
    ASSERT_TRUE(eventually([&] {
        u32 last = 0;
        with_task(id, [&](P2SP_TASK* t) { last = t->base.last_running_time; });
        return last - started >= static_cast<u32>(EMB_MIN_STOP_DURATION_S);
    }));
    VDM_TASK_PARAM stop{};
    stop.task_id = id;
    ASSERT_EQ(tm_post_function(vdm_stop_vod_handle, &stop.call, &stop.call.event, &stop.call.result), SUCCESS);
    ASSERT_TRUE(sim_->wait("request", REPORTER_KIND_EMBED_HUB, 1));
    ASSERT_TRUE(eventually([&] { return !requests(sim_, REPORTER_KIND_EMBED_HUB, 5101).empty(); }));
    std::vector<JsonValue> got = requests(sim_, REPORTER_KIND_EMBED_HUB, 5101);
    ASSERT_EQ(got.size(), 1u);
    json_object* r = got[0].get();
    EXPECT_EQ(length_errors(r), "");
    EXPECT_EQ(report_field(r, "playing"), "1");
    // Seconds streamed, first buffering, interruptions, shortest, longest, mean.
    const std::vector<std::string> play_a = fields_of(report_field(r, "play_a"));
    ASSERT_EQ(play_a.size(), 6u);
    EXPECT_GE(std::stoul(play_a[0]), 96u) << "the streaming lasted the clock's 96 s";
    EXPECT_LE(std::stoul(play_a[1]), 2u) << "the first read found its bytes at once";
    const std::string d = std::to_string(lasted);
    EXPECT_EQ(std::vector<std::string>(play_a.begin() + 2, play_a.end()), (std::vector<std::string>{"1", d, d, d}));
    // Bitrate, total interruption, total seek buffering, seeks, the six counters, CDN switch-offs.
    EXPECT_EQ(report_field(r, "play_b"), "2097152," + d + ",0,0,0,1,0,0,0,0,0");
}

// Counters of the CDN seam's calls.
struct CdnSeam {
    static u32 speed;
    static std::vector<int> pauses;
    static std::vector<u32> modes;
    static u32 get_speed(TASK*) { return speed; }
    static int pause(TASK*, int mode) {
        pauses.push_back(mode);
        return 0;
    }
    static int set_mode(TASK*, u32 on) {
        modes.push_back(on);
        return 0;
    }
};
u32 CdnSeam::speed = 0;
std::vector<int> CdnSeam::pauses;
std::vector<u32> CdnSeam::modes;

TEST_F(VodDispatchClock, CdnStepKeepsTheCdnUntilTheOtherSourcesCarryTheMedia) {
    // 16 MiB; units 100 to 529 received: 430 units (7,045,120 bytes) ahead of a read at unit 100.
    const std::vector<u8> content = random_bytes(16 << 20, 22);
    const u32 id = stalled_task("cdn.bin");
    put_units(id, content, 100, 430);
    std::vector<u8> buffer(65536);
    ASSERT_EQ(engine_read(id, 50 * 16384, 65536, buffer.data(), 1), SUCCESS);
    constexpr u32 bps = 100000;  // 800,000 bit/s
    const u64 size = content.size();
    struct Row {
        const char* what;
        u32 cdn, task;
        u32 read_unit;
        bool all_downloaded;
        u32 mode_before;
        u32 mode;
    } rows[] = {
        {"the CDN is all there is", 500000, 400000, 50, false, 0, 1},
        {"the others carry exactly 1.5 x the media", 50000, 50000 + 3 * bps / 2, 50, false, 1, 1},
        {"the others carry more", 50000, 50001 + 3 * bps / 2, 50, false, 1, 0},
        {"more than 70 s received ahead", 500000, 400000, 100, false, 1, 0},
        {"everything downloaded", 500000, 400000, 100, true, 1, 0},
        {"everything downloaded, nothing ahead of the read", 500000, 400000, 50, true, 0, 1},
    };
    on_engine([&] {
        const VDM_CDN_HOOKS hooks = {CdnSeam::get_speed, CdnSeam::pause, CdnSeam::set_mode};
        vdm_set_cdn_hooks_for_test(&hooks);
        VOD_DATA_MANAGER* r = nullptr;
        EXPECT_EQ(vdm_get_vod_data_manager_by_task_id(id, &r, 1, 0), SUCCESS);
        TASK* task = r->task;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            CdnSeam::speed = row.cdn;
            CdnSeam::pauses.clear();
            CdnSeam::modes.clear();
            task->download_speed = row.task;
            task->downloaded_bytes = row.all_downloaded ? size : 0;
            r->bitrate = 8 * bps;
            r->read_position = static_cast<u64>(row.read_unit) * 16384;
            r->cdn_mode = row.mode_before;
            const u32 off_before = r->stats.cdn_switch_off_count;
            EXPECT_EQ(vdm_cdn_use_dispatch(r, task), SUCCESS);
            EXPECT_EQ(CdnSeam::modes, std::vector<u32>{row.mode});
            EXPECT_EQ(r->cdn_mode, row.mode);
            const bool switched = row.mode != row.mode_before;
            EXPECT_EQ(CdnSeam::pauses, switched ? std::vector<int>{static_cast<int>(row.mode)} : std::vector<int>{});
            EXPECT_EQ(r->stats.cdn_switch_off_count - off_before, switched && row.mode == 0 ? 1u : 0u);
        }
        // An unchanged mode is told to the task manager again after 334 unchanged dispatches.
        CdnSeam::speed = 500000;
        task->download_speed = 400000;
        task->downloaded_bytes = 0;
        r->read_position = 50 * 16384;
        r->cdn_mode = 0;
        CdnSeam::pauses.clear();
        vdm_cdn_use_dispatch(r, task);  // the switch sets the counter to 0
        EXPECT_EQ(CdnSeam::pauses, std::vector<int>{1});
        CdnSeam::pauses.clear();
        for (int i = 0; i < 334; i++) vdm_cdn_use_dispatch(r, task);
        EXPECT_TRUE(CdnSeam::pauses.empty());
        vdm_cdn_use_dispatch(r, task);
        EXPECT_EQ(CdnSeam::pauses, std::vector<int>{1}) << "the 335th unchanged dispatch";
        for (int i = 0; i < 334; i++) vdm_cdn_use_dispatch(r, task);
        EXPECT_EQ(CdnSeam::pauses.size(), 1u);
        task->downloaded_bytes = 0;
        return 0;
    });
}

TEST_F(VodDispatchClock, TheIndexHeadGrowsOneUnitWhileTheParserAsksForMore) {
    // An ASF file whose header objects take 40,000 bytes: the Data Object's head lies in unit 2. Its
    // File Properties claim 8 MiB of the 1 MiB file: the index is fetched from the file only.
    Bytes head = asf_header();
    asf_file_properties(head, 8 << 20, 777777);
    head.raw(kAsfPadding).le64(40000).zeros(40000 - 24);
    const size_t data_at = head.b.size();
    asf_data(head, 900000);
    std::vector<u8> content = random_bytes(1 << 20, 23);
    std::copy(head.b.begin(), head.b.end(), content.begin());
    const u32 id = stalled_task("clip.wmv");
    put_units(id, content, 0, 1);
    std::vector<u8> buffer(16384);
    ASSERT_EQ(engine_read(id, 0, 16384, buffer.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return figures().index_head_units == 2; })) << "one unit was not enough";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(figures().index_head_units, 2u) << "two units are not cached yet: the head waits";
    EXPECT_EQ(record_of(id).index_ranges, "");
    put_units(id, content, 1, 1);
    ASSERT_TRUE(eventually([&] { return figures().index_head_units == 3; }));
    put_units(id, content, 2, 1);
    ASSERT_TRUE(eventually([&] { return !record_of(id).index_ranges.empty(); }));
    const RANGE span = pos_length_to_range(data_at + 900000, (1 << 20) - data_at - 900000, 1 << 20);
    EXPECT_EQ(record_of(id).index_ranges, std::to_string(span.index) + "+" + std::to_string(span.num));
    EXPECT_EQ(record_of(id).bitrate, 777777u);
    EXPECT_EQ(figures().index_head_units, 1u) << "back to one unit after an answer";
}

TEST_F(VodDispatchClock, TheIndexHeadStopsGrowingAtThirtyUnits) {
    // An FLV whose first tag claims 16 MB: no head is ever long enough for its metadata.
    // Part of it is put: a finished download would leave its temporary file.
    std::vector<u8> content = random_bytes(2 << 20, 24);
    const Bytes head = flv_head(0xFFFFFF);
    std::copy(head.b.begin(), head.b.end(), content.begin());
    const u32 id = stalled_task("huge.flv");
    put_units(id, content, 0, 64);
    std::vector<u8> buffer(16384);
    ASSERT_EQ(engine_read(id, 0, 16384, buffer.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return answers_of(1).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return record_of(id).cached_units >= 30; })) << "30 units of head cached";
    on_engine([&] {
        VOD_DATA_MANAGER* r = nullptr;
        EXPECT_EQ(vdm_get_vod_data_manager_by_task_id(id, &r, 1, 0), SUCCESS);
        u32 highest = 0;
        bool wrapped = false;
        for (int i = 0; i < 70; i++) {
            const u32 h = vdm_index_head_units();
            const int ret = vdm_process_index_parser(r, "huge.flv", content.size());
            EXPECT_EQ(ret, VOD_ERR_NEED_LONGER_HEAD);
            const u32 next = vdm_index_head_units();
            EXPECT_EQ(next, h < 30 ? h + 1 : 1u) << "after " << h;
            highest = std::max(highest, next);
            wrapped = wrapped || (h == 30 && next == 1);
        }
        EXPECT_EQ(highest, 30u);
        EXPECT_TRUE(wrapped);
        EXPECT_EQ(ranges_of(&r->index_ranges), "0+128") << "the tag's span, cut at the file";
        return 0;
    });
}

TEST_F(VodDispatchClock, AnIndexClaimingMostOfTheFileLeavesTheCacheToPlayback) {
    // RealMedia with a PROP index offset of 0, as ffmpeg writes it: its "index" is the whole file.
    // Were it kept as index, the first units would fill the 2 MiB pool for good and nothing
    // beyond them could be played.
    ASSERT_EQ(on_engine([] { return vdm_set_vod_buffer_size(VOD_POOL_MIN_BYTES); }), SUCCESS);
    Bytes head = rm_file_header();
    rm_prop(head, 64000, 0);
    head.raw("DATA").be32(18).be16(0).be32(100);
    std::vector<u8> content = random_bytes(8 << 20, 25);
    std::copy(head.b.begin(), head.b.end(), content.begin());
    const u32 id = stalled_task("film.rm");
    put_units(id, content, 0, 160);
    std::vector<u8> first(65536);
    ASSERT_EQ(engine_read(id, 0, 65536, first.data(), 1), SUCCESS);
    ASSERT_TRUE(eventually([&] { return answers_of(1).size() == 1; }));
    EXPECT_EQ(answers_of(1)[0].result, SUCCESS);
    ASSERT_TRUE(eventually([&] { return record_of(id).bitrate == 64000; })) << "the PROP average bit rate";
    EXPECT_EQ(record_of(id).index_ranges, "") << "no index to hold";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A seek to 6 MiB: 10 s of media at 8,000 bytes/s are there, the pool must make room for them.
    put_units(id, content, 384, 8);
    std::vector<u8> later(65536);
    ASSERT_EQ(engine_read(id, 384u * 16384, 65536, later.data(), 2), SUCCESS);
    ASSERT_TRUE(eventually([&] { return answers_of(2).size() == 1; })) << "cached: " << record_of(id).cached_units;
    EXPECT_EQ(answers_of(2)[0].result, SUCCESS);
    EXPECT_TRUE(std::equal(later.begin(), later.end(), content.begin() + 384 * 16384));
    EXPECT_LE(record_of(id).cached_units, 128u);
}

}  // namespace
