// test-labels: integration slow concurrency
// test-timeout: 240
// Streaming P2SP tasks that download from nginx on 127.0.0.1 with limit_rate: reads through the
// posted handler from the test thread move the play position, a seek to 90 % is answered long
// before half of the file is there (its span fetched first), a .wmv of a few MiB has its index at
// the end fetched before the middle of the file, a second reader replaces the first, and reading a
// second task stops the first one's streaming with its stop report; a finished download is read
// from its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "tests/support/nginx_server.h"
#include "vod_env.h"

namespace {

using namespace kxm_test;

constexpr u64 kMiB = 1048576;

class VodNginx : public VodEngineTest {
protected:
    void TearDown() override {
        for (u32 id : tasks_) {
            kx_stop_task(id);
            kx_delete_task(id);
        }
        nginx_.reset();
        VodEngineTest::TearDown();
    }
    bool start_nginx(const std::string& directives) {
        if (NginxServer::program().empty()) return false;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = directives;
        nginx_ = std::make_unique<NginxServer>(sites);
        return nginx_->ok();
    }
    u32 task(const std::string& path, const std::string& name = "") {
        const u32 id = url_task(nginx_->url(0, "/" + path), name.empty() ? path : name);
        tasks_.push_back(id);
        return id;
    }
    static bool same(const std::vector<u8>& got, const std::vector<u8>& content, u64 at) {
        return at + got.size() <= content.size() &&
               std::equal(got.begin(), got.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    }

    std::unique_ptr<NginxServer> nginx_;
    std::vector<u32> tasks_;
};

TEST_F(VodNginx, ReadsMoveThePlayPositionAndASeekIsFetchedFirst) {
    ASSERT_TRUE(start_nginx("location / { limit_rate 256k; }\n location /fast/ { }")) << "nginx is not installed";
    const std::vector<u8> content = random_bytes(100 * kMiB, 31);
    ASSERT_TRUE(write_file(nginx_->file("movie.bin"), content));
    mkdir(nginx_->file("fast").c_str(), 0755);
    const std::vector<u8> other = random_bytes(4 * kMiB, 32);
    ASSERT_TRUE(write_file(nginx_->file("fast/other.bin"), other));
    start_vod_engine();
    ASSERT_EQ(start_vod(), SUCCESS);
    const u32 id = task("movie.bin");
    u32 started = 0;
    with_task(id, [&](P2SP_TASK* t) { started = t->base.start_time; });
    ASSERT_EQ(size_of(id), content.size()) << "a player reads once the size is known";

    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, 0, 65536, &got), SUCCESS);
    EXPECT_TRUE(same(got, content, 0));
    EXPECT_EQ(record_of(id).play_position, 0u);
    ASSERT_EQ(read_until_answered(id, 65536, 65536, &got), SUCCESS);
    EXPECT_TRUE(same(got, content, 65536));
    EXPECT_EQ(record_of(id).play_position, 65536u) << "a read where the last one ended moves playback on";

    // A seek to 90 %: answered once 10 s of media (2,621,440 bytes for a container the parsers do
    // not know) lie cached beyond it, while most of the file is still to come.
    const u64 seek = 90 * kMiB;
    ASSERT_EQ(read_until_answered(id, seek, 65536, &got, 90000), SUCCESS);
    EXPECT_TRUE(same(got, content, seek));
    const u64 received = downloaded_of(id);
    EXPECT_LT(received, content.size() / 2) << "received " << received;
    EXPECT_TRUE(units_received(id, static_cast<u32>(seek / 16384), 160)) << received_of(id);
    const RecordView after_seek = record_of(id);
    EXPECT_EQ(after_seek.play_position, seek);
    EXPECT_EQ(after_seek.stats.seek_count, 1u);
    EXPECT_EQ(after_seek.bitrate, 2097152u);
    EXPECT_LE(after_seek.waiting_units, 11u);

    // A second reader replaces a waiting one; the same reader asking again is refused.
    std::vector<u8> a(65536), b(65536);
    const u64 elsewhere = 37 * kMiB + 12345;
    int first = -1, again = -1, second = -1;
    on_engine([&] {
        auto read = [&](u8* buffer, int reader) {
            return vdm_vod_async_read_file(id, 0, elsewhere, 65536, buffer, 0, ReadLog::record,
                                           reinterpret_cast<void*>(static_cast<intptr_t>(reader)));
        };
        first = read(a.data(), 1);
        again = read(a.data(), 1);
        second = read(b.data(), 2);
        return 0;
    });
    EXPECT_EQ(first, SUCCESS);
    EXPECT_EQ(again, VOD_ERR_SAME_READER);
    EXPECT_EQ(second, SUCCESS);
    ASSERT_TRUE(eventually([] { return ReadLog::get().answers().size() >= 2; }, 60000));
    const std::vector<ReadAnswer> answers = ReadLog::get().answers();
    EXPECT_EQ(answers[0].reader, 1);
    EXPECT_EQ(answers[0].result, VOD_ERR_READ_REPLACED);
    EXPECT_EQ(answers[0].length, 0u);
    EXPECT_EQ(answers[1].reader, 2);
    EXPECT_EQ(answers[1].result, SUCCESS);
    EXPECT_EQ(answers[1].length, 65536u);
    EXPECT_TRUE(same(b, content, elsewhere));

    // Reading another task stops this one: its record is reset and its stop report carries the
    // play statistics (two seeks, the assumed bitrate).
    ASSERT_TRUE(eventually([&] {
        u32 last = 0;
        with_task(id, [&](P2SP_TASK* t) { last = t->base.last_running_time; });
        return last - started >= static_cast<u32>(EMB_MIN_STOP_DURATION_S);
    }));
    const u32 id2 = task("fast/other.bin", "other.bin");
    ASSERT_EQ(size_of(id2), other.size());
    ASSERT_EQ(read_until_answered(id2, 0, 65536, &got), SUCCESS);
    EXPECT_TRUE(same(got, other, 0));
    EXPECT_FALSE(record_of(id).found) << "the first task's record is free again";
    EXPECT_TRUE(record_of(id2).attached);
    with_task(id, [&](P2SP_TASK* t) { EXPECT_EQ(dm_is_vod_mode(&t->data_manager), 0); });
    ASSERT_TRUE(eventually([&] { return !requests(sim_, REPORTER_KIND_EMBED_HUB, 5101).empty(); }));
    std::vector<JsonValue> reports = requests(sim_, REPORTER_KIND_EMBED_HUB, 5101);
    ASSERT_EQ(reports.size(), 1u);
    json_object* r = reports[0].get();
    EXPECT_EQ(length_errors(r), "");
    EXPECT_EQ(report_field(r, "url"), nginx_->url(0, "/movie.bin"));
    EXPECT_EQ(report_field(r, "playing"), "1");
    // Bitrate, total interruption, total seek buffering, seeks, ...
    const std::vector<std::string> play_b = fields_of(report_field(r, "play_b"));
    ASSERT_EQ(play_b.size(), 11u);
    EXPECT_EQ(play_b[0], "2097152");
    EXPECT_EQ(play_b[3], "2") << "two seeks";
}

// A download that finished before the player asked: its temporary file is closed and renamed, so
// the bytes come from the finished file, a span longer than one walk reads and the short last unit.
TEST_F(VodNginx, AFinishedDownloadIsReadFromItsFile) {
    ASSERT_TRUE(start_nginx("location / { }")) << "nginx is not installed";
    const std::vector<u8> content = random_bytes(4 * kMiB + 1000, 33);
    ASSERT_TRUE(write_file(nginx_->file("done.bin"), content));
    start_vod_engine();
    ASSERT_EQ(start_vod(), SUCCESS);
    const u32 id = task("done.bin");
    ASSERT_TRUE(eventually([&] {
        u32 state = 0;
        with_task(id, [&](P2SP_TASK* t) { state = t->base.state; });
        return state == TASK_STATE_SUCCESS;
    }, 60000));
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, kMiB + 100, static_cast<u32>(kMiB), &got), SUCCESS);
    EXPECT_EQ(got.size(), kMiB);
    EXPECT_TRUE(same(got, content, kMiB + 100));
    ASSERT_EQ(read_until_answered(id, content.size() - 1500, 65536, &got), SUCCESS);
    EXPECT_EQ(got.size(), 1500u) << "cut at the end";
    EXPECT_TRUE(same(got, content, content.size() - 1500));
    EXPECT_EQ(figures().reads_in_flight, 0u);
}

TEST_F(VodNginx, AnAsfIndexAtTheEndIsFetchedBeforeTheMiddle) {
    // 400 s at 64 kbit/s: 140 s of media ahead of playback are a third of the file.
    ASSERT_TRUE(start_nginx("location / { limit_rate 96k; }")) << "nginx is not installed";
    int status = -1;
    run_command("ffmpeg -v error -y -f lavfi -i testsrc=duration=400:size=160x120:rate=5 -f lavfi -i "
                "sine=frequency=440:duration=400:sample_rate=22050 -ac 1 -b:v 40k -b:a 24k -shortest '" +
                    nginx_->file("long.wmv") + "' </dev/null",
                &status);
    if (status != 0) GTEST_SKIP() << "ffmpeg could not make the .wmv";
    const std::vector<u8> content = read_file_bytes(nginx_->file("long.wmv"));
    ASSERT_GT(content.size(), 3 * kMiB);
    // One connection: the order in which the file comes is the dispatcher's alone.
    start_vod_engine("connect_manager.max_pipe_num_each_server=1\n");
    ASSERT_EQ(start_vod(), SUCCESS);
    const u32 id = task("long.wmv");
    ASSERT_EQ(size_of(id), content.size());
    std::vector<u8> got;
    ASSERT_EQ(read_until_answered(id, 0, 65536, &got), SUCCESS);
    EXPECT_TRUE(same(got, content, 0));
    ASSERT_TRUE(eventually([&] { return !record_of(id).index_ranges.empty(); }));
    const RecordView view = record_of(id);
    EXPECT_EQ(view.bitrate, 64000u) << "the File Properties' maximum bitrate";
    const u32 index_unit = static_cast<u32>(std::stoul(view.index_ranges));
    const u32 index_units = static_cast<u32>(std::stoul(view.index_ranges.substr(view.index_ranges.find('+') + 1)));
    EXPECT_GT(index_unit, content.size() / 16384 - 3) << "the index lies at the end";
    const u32 middle = static_cast<u32>(content.size() / 2 / 16384);
    ASSERT_TRUE(eventually([&] { return units_received(id, index_unit, index_units); }, 60000)) << received_of(id);
    EXPECT_FALSE(units_received(id, middle, 1)) << "the middle came first: " << received_of(id);
}

}  // namespace
