// Mini transfers on a kxm started the normal way, with the real engine, against python3's
// http.server on 127.0.0.1 (with a POST handler): file fetches byte for byte, the empty file, one
// plain report for a POST, the safe forms of the target, the id order, the stop, and cancels
// racing events.
// test-labels: integration concurrency
// test-timeout: 120

#include "tests/manager/core/mini_task_env.h"

#include <random>

namespace kxm_test {
namespace {

// Each test starts transfers on the manager thread through the fixture and then watches from the
// test thread what the callbacks recorded. A followed file fetch is heard as a head (kind 0) and a
// finish (kind 5), while the plain GET and POST calls give one report of kind 99. Waiting usually
// takes both the expected events and a followed count of zero, since either alone could be seen
// while the other is outstanding. Where a surplus event would be the failure, a further sleep
// comes before the final count.
TEST_F(MiniTask, AnEmptyFileGivesAHeadOfLengthZeroAFinishOfZeroAndNoFile) {
    ASSERT_TRUE(write_file(files_.file("empty.bin"), std::string()));
    MINI_TRANSFER t = transfer(base_ + "/empty.bin");
    u32 id = 0;
    ASSERT_EQ(get_file(t, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return heard_for(id).size() >= 2 && followed() == 0; }));
    std::vector<Heard> seen = heard_for(id);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, 0u);
    EXPECT_EQ(seen[0].status, 200);
    EXPECT_EQ(seen[0].content_length, 0u);
    EXPECT_EQ(seen[1].kind, 5u);
    EXPECT_EQ(seen[1].result, 0);
    EXPECT_EQ(seen[1].user_data, 77u);
    EXPECT_NE(access((target_ + "/out.bin").c_str(), F_OK), 0);
}

TEST_F(MiniTask, AFileOfAFewMiBArrivesByteForByteOverAnOlderLongerOne) {
    const size_t kSize = 3 * 1024 * 1024 + 777;  // an odd tail after the last whole unit
    ASSERT_TRUE(write_file(files_.file("big.bin"), random_bytes(kSize, 45)));
    // The old file is 5000 bytes longer than the new one, so if the transfer did not cut it off,
    // its tail would remain and cmp would find a difference.
    ASSERT_TRUE(write_file(target_ + "/out.bin", random_bytes(kSize + 5000, 7)));
    MINI_TRANSFER t = transfer(base_ + "/big.bin");
    u32 id = 0;
    ASSERT_EQ(get_file(t, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return heard_for(id).size() >= 2 && followed() == 0; }, 60000));
    std::vector<Heard> seen = heard_for(id);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].content_length, kSize);
    EXPECT_EQ(seen[1].result, 0);
    int status = -1;
    run_command("cmp " + files_.file("big.bin") + " " + target_ + "/out.bin", &status);
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(stat((target_ + "/out.bin").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set and put back at once. With a mask of
    // 022 the file must be 0644, with 077 it must be 0600.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Both requests start within one call on the manager thread and share the list of reports, so
// user_data 5 marks the POST and 6 the GET.
TEST_F(MiniTask, APlainGetCountsAndAPostGetsOneReportWithItsResultAndHead) {
    ASSERT_TRUE(write_file(files_.file("small.bin"), random_bytes(40000, 3)));
    std::string body = "a=1&b=two";
    MINI_TRANSFER post = transfer(base_ + "/form");
    post.body_length = body.size();
    // The record points into body, which therefore has to outlive the transfer; it is a local of
    // the test, and the test waits for both reports.
    post.body_buffer = reinterpret_cast<u8*>(&body[0]);
    post.body_buffer_length = static_cast<u32>(body.size());
    post.user_data = 5;
    u32 post_id = 0;
    // Here the place for the id is given in the record, not as a second call argument as in
    // get_file.
    post.request_id = &post_id;
    MINI_TRANSFER get = transfer(base_ + "/small.bin");
    get.user_data = 6;
    u32 get_id = 0;
    get.request_id = &get_id;
    const std::vector<int> started = driver_.call([&] {
        MX_CALL_PARAM a{};
        a.arg[0] = reinterpret_cast<uintptr_t>(&post);
        MX_CALL_PARAM b{};
        b.arg[0] = reinterpret_cast<uintptr_t>(&get);
        return std::vector<int>{mx_post_mini_file_to_url(&a), a.result, mx_get_mini_file_from_url(&b)};
    });
    ASSERT_EQ(started, (std::vector<int>{0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return heard().size() >= 2 && followed() == 0; }));
    // Leaves time for a wrong second report to arrive before the exact count is taken.
    usleep(300 * 1000);
    std::vector<Heard> seen = heard();
    ASSERT_EQ(seen.size(), 2u);
    for (const Heard& h : seen) {
        EXPECT_EQ(h.kind, 99u);
        EXPECT_EQ(h.result, 0);
        EXPECT_EQ(h.status, 200);
        // The body "a=1&b=two" has 9 bytes, so the server answers "got 9", which is 5 bytes long.
        // The GET reports the 40000 bytes of its file.
        EXPECT_EQ(h.content_length, h.user_data == 5 ? 5u : 40000u) << h.user_data;
    }
    EXPECT_EQ(read_file_text(files_.file("posted")), body);
    EXPECT_NE(access((target_ + "/out.bin").c_str(), F_OK), 0);  // file mode off: only counted
}

// A plain GET's events go to the caller's own callback on the engine thread; the module keeps nothing.
std::mutex g_plain_lock;
// The kinds heard, one digit each with direct repeats folded, and the finish followed by a colon
// and its result.
std::string g_plain_kinds;
u64 g_plain_bytes = 0;
u8 g_plain_buffer[64 * 1024];
int plain_event(MINI_HTTP_EVENT* event) {
    std::lock_guard<std::mutex> guard(g_plain_lock);
    // Lends the same buffer every time, which will do because the data is counted and not kept.
    // Neither this kind nor DATA enters g_plain_kinds.
    if (event->kind == MINI_HTTP_EVENT_BUFFER_WANTED) {
        *event->buffer_out = g_plain_buffer;
        *event->buffer_size = sizeof(g_plain_buffer);
        return 0;
    }
    if (event->kind == MINI_HTTP_EVENT_DATA) {
        g_plain_bytes += event->received;
        return 0;
    }
    if (g_plain_kinds.empty() || g_plain_kinds.back() != static_cast<char>('0' + event->kind)) {
        g_plain_kinds += static_cast<char>('0' + event->kind);
    }
    // Added under the same lock as the digit, so the waiting test cannot see a 5 without its
    // result. One head and one good finish make "05:0"; a second finish would make "05:05:0".
    if (event->kind == MINI_HTTP_EVENT_FINISHED) g_plain_kinds += ":" + std::to_string(event->result);
    return 0;
}

TEST_F(MiniTask, APlainGetReportsEveryEventToItsOwnCallbackAndIsNotFollowed) {
    ASSERT_TRUE(write_file(files_.file("p.bin"), random_bytes(100000, 8)));
    const std::string url = base_ + "/p.bin";
    MINI_HTTP_PARAM param{};
    param.url = url.c_str();
    param.url_length = static_cast<u32>(url.size());
    param.callback = plain_event;
    u32 id = 0;
    const std::vector<int> started = driver_.call([&] {
        MX_CALL_PARAM p{};
        p.arg[0] = reinterpret_cast<uintptr_t>(&param);
        p.arg[1] = reinterpret_cast<uintptr_t>(&id);
        const int ret = mx_http_get(&p);
        // Count and timer slot are read in the same call as the start, so a request followed even
        // briefly would show. The expected 0 and -1 mean that none is followed and no clean-up
        // timer is armed.
        return std::vector<int>{ret, p.result, static_cast<int>(mini_task_count()), mini_timer_slot()};
    });
    EXPECT_EQ(started, (std::vector<int>{0, 0, 0, -1}));
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_plain_lock);
        return g_plain_kinds.find('5') != std::string::npos;
    }));
    std::lock_guard<std::mutex> guard(g_plain_lock);
    EXPECT_EQ(g_plain_kinds, "05:0");
    EXPECT_EQ(g_plain_bytes, 100000u);
}

TEST_F(MiniTask, TheTargetStaysInsideItsFolderAndNeverFollowsALink) {
    ASSERT_TRUE(write_file(files_.file("a.bin"), random_bytes(5000, 2)));
    ASSERT_TRUE(write_file(files_.file("outside"), std::string("keep")));
    ASSERT_TRUE(write_file(target_ + "/inside", std::string("keep")));
    ASSERT_EQ(symlink(files_.file("outside").c_str(), (target_ + "/to_outside").c_str()), 0);
    // This link stays within the folder, so the check of the target lets it pass and the refusal
    // comes later, when the file is opened.
    ASSERT_EQ(symlink((target_ + "/inside").c_str(), (target_ + "/to_inside").c_str()), 0);
    struct Case {
        std::string name;
        int started;  // the start's answer
        const char* why;
    };
    const std::vector<Case> cases = {
        {"../escape.bin", MINI_ERR_BAD_TARGET, "a name that climbs"},
        {"sub/x.bin", MINI_ERR_BAD_TARGET, "a name with a separator"},
        {"", MINI_ERR_BAD_TARGET, "no name"},
        {"to_outside", MINI_ERR_BAD_TARGET, "a link that leaves the folder"},
        {"to_inside", SUCCESS, "a link inside: the open refuses it"},
    };
    for (const Case& c : cases) {
        MINI_TRANSFER t = transfer(base_ + "/a.bin", c.name);
        u32 id = 0;
        EXPECT_EQ(get_file(t, &id), c.started) << c.why;
        // Refused targets already fail at the start call. The link inside is accepted, so its
        // failure arrives as the finish, after the head at index 0.
        if (c.started == SUCCESS) {
            ASSERT_TRUE(eventually([&] { return heard_for(id).size() >= 2 && followed() == 0; })) << c.why;
            EXPECT_EQ(heard_for(id)[1].result, ELOOP) << c.why;
        }
    }
    // The record is first filled for the good folder, then pointed at one that does not exist;
    // text and length must change together.
    MINI_TRANSFER missing = transfer(base_ + "/a.bin");
    snprintf(missing.directory, sizeof(missing.directory), "%s", files_.file("nope").c_str());
    missing.directory_length = static_cast<u32>(strlen(missing.directory));
    u32 id = 0;
    EXPECT_EQ(get_file(missing, &id), MINI_ERR_BAD_TARGET);
    // Both texts unchanged show that nothing was written through either link.
    EXPECT_EQ(read_file_text(files_.file("outside")), "keep");
    EXPECT_EQ(read_file_text(target_ + "/inside"), "keep");
    EXPECT_EQ(followed(), 0u);
}

TEST_F(MiniTask, IdsAreOrderedByComparisonAcrossTheHighBit) {
    struct Case {
        u32 a, b;
        int sign;
    };
    const std::vector<Case> cases = {
        {1, 2, -1}, {2, 1, 1}, {7, 7, 0},
        {1, 0x90000000u, -1},  // a difference past 2^31 must not flip the order
        {0x90000000u, 1, 1},
        {0x7FFFFFFFu, 0xFFFFFFFEu, -1},
    };
    for (const Case& c : cases) {
        // Ids travel as pointer values, not as addresses. Subtraction would fail for 1 and
        // 0x90000000: the 32-bit difference is 0x70000001, which is positive although 1 is the
        // smaller.
        const int got = mini_id_comp(reinterpret_cast<void*>(static_cast<uintptr_t>(c.a)),
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(c.b)));
        // Reduces the answer to -1, 0 or 1, as only its sign matters.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
    const bool all_found = driver_.call([] {
        const u32 ids[] = {1, 0x90000000u, 2, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x10000000u};
        MAP map;
        map_init(&map, mini_id_comp);
        for (u32 id : ids) {
            // The value 1 is just a mark that is not null, so that a found id differs from a
            // missed one.
            PAIR pair{reinterpret_cast<void*>(static_cast<uintptr_t>(id)), reinterpret_cast<void*>(1)};
            map_insert_node(&map, &pair);
        }
        bool found = map_size(&map) == 7;
        for (u32 id : ids) {
            // Starts as null for each id, so a hit from the round before cannot hide a miss.
            void* value = nullptr;
            map_find_node(&map, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), &value);
            found = found && value != nullptr;
        }
        map_clear(&map);
        return found;
    });
    EXPECT_TRUE(all_found);
}

TEST_F(MiniTask, TheStopTellsEveryCallerOnce) {
    // Takes the connection but sends no answer, so the transfer is still open when the stop comes.
    LoopbackListener silent;
    MINI_TRANSFER t = transfer("http://127.0.0.1:" + std::to_string(silent.port()) + "/x");
    u32 id = 0;
    ASSERT_EQ(get_file(t, &id), SUCCESS);
    kxm_uninit();
    // Read without waiting: the caller must have been told by the time kxm_uninit returns.
    std::vector<Heard> seen = heard_for(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 5u);
    EXPECT_EQ(seen[0].result, MINI_RESULT_UNKNOWN);
}

TEST_F(MiniTask, CancelsRacingEventsTellEachCallerExactlyOnce) {
    ASSERT_TRUE(write_file(files_.file("mid.bin"), random_bytes(300 * 1000, 4)));
    // A fixed seed gives the same series of pauses in each run, though the threads may still
    // interleave differently.
    std::mt19937 random(45);
    const int kRounds = 30;
    std::vector<u32> ids;
    for (int round = 0; round < kRounds; ++round) {
        // Four names are used in turn, so later rounds write to files that earlier, perhaps
        // cancelled, rounds had opened.
        MINI_TRANSFER t = transfer(base_ + "/mid.bin", "r" + std::to_string(round % 4));
        u32 id = 0;
        ASSERT_EQ(get_file(t, &id), SUCCESS);
        ids.push_back(id);
        // Waits 0 to 3999 microseconds, so that cancels can fall before, during or after the
        // transfer. The cancel's answer is not checked because it depends on which side wins.
        usleep(random() % 4000);
        cancel(id);
    }
    ASSERT_TRUE(eventually([&] { return followed() == 0; }));
    usleep(300 * 1000);
    for (u32 id : ids) {
        std::vector<Heard> seen = heard_for(id);
        u32 finishes = 0;
        for (const Heard& h : seen) finishes += h.kind == 5 ? 1 : 0;
        // A head may or may not have been heard before the cancel, so just the finishes are
        // counted.
        EXPECT_EQ(finishes, 1u) << id;
    }
}

}  // namespace
}  // namespace kxm_test
