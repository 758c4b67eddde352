// test-labels: integration concurrency
// The speed limiter on a running engine: limits and block sizes, the once-a-second refill, the
// receive hold, the oversize send, cancels, and that no callback runs inside the call that queued
// a request. The timer's ticks are paused where a test counts passes itself.
#include <sys/socket.h>

#include "async/speed_limiter.h"
#include "tests/async/socket_proxy_harness.h"

using namespace kxm_test;

namespace {

SL_STATE_FOR_TEST state() {
    SL_STATE_FOR_TEST s = {};
    on_engine([&] { speed_limit_state_for_test(&s); });
    return s;
}

// Runs one tick's passes on the engine thread, as the timer would.
void tick() {
    on_engine([] {
        speed_limit_update_request();
        speed_limit_update_send_request();
    });
}

}  // namespace

class SpeedLimiterTest : public SocketProxyFixture {
protected:
    void SetUp() override {
        SocketProxyFixture::SetUp();
        on_engine([] { speed_limit_pause_ticks_for_test(true); });
        ASSERT_TRUE(tcp_loopback_pair(&client_, &server_));
    }
    void TearDown() override {
        on_engine([] { speed_limit_pause_ticks_for_test(false); });
        close(client_);
        close(server_);
        SocketProxyFixture::TearDown();
    }
    SOCKET_PROXY_SOCKET sock() const { return static_cast<SOCKET_PROXY_SOCKET>(client_); }
    // Cancels what is left on the client and waits for `callbacks` callbacks in all.
    void cancel_and_wait(size_t callbacks) {
        ASSERT_EQ(api([&] { return socket_proxy_cancel(sock(), MSG_DEVICE_TCP); }), SUCCESS);
        tick();
        for (int i = 0; i < 500 && g_completions.all().size() < callbacks; ++i) usleep(10000);
        EXPECT_EQ(g_completions.all().size(), callbacks);
    }
    int client_ = -1;
    int server_ = -1;
};

TEST_F(SpeedLimiterTest, LimitsBlockSizesAndReadBack) {
    const u32 none = 0xFFFFFFFFu;
    struct Row {
        u32 down_kb, up_kb;
        u32 down_limit, up_limit, block;
        u32 read_down, read_up;
        const char* why;
    } rows[] = {
        {none, none, none, none, 262144, 4194303, 4194303, "unlimited reads back as 4,194,303"},
        {10, 20, 10240, 20480, 8192, 10, 20, "half of 10 KB rounds down to one 8 KiB step"},
        {100, none, 102400, none, 49152, 100, 4194303, ""},
        {1000, none, 1024000, none, 507904, 1000, 4194303, "no upper cap on the block"},
        {1, 1, 1024, 1024, 8192, 1, 1, "never below 8 KiB"},
        {4194302, 4194302, 4294965248u, 4294965248u, 2147475456u, 4194302, 4194302, "the largest that fits"},
        {4194303, 4194303, none, none, 262144, 4194303, 4194303, "what unlimited reads back sets unlimited"},
        {4194304, 4194305, none, none, 262144, 4194303, 4194303, "would wrap to 0 and 1024 bytes"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(api([&] { return socket_proxy_set_speed_limit(row.down_kb, row.up_kb); }), SUCCESS) << row.why;
        SL_STATE_FOR_TEST s = state();
        EXPECT_EQ(s.download_limit, row.down_limit) << row.down_kb << " " << row.why;
        EXPECT_EQ(s.upload_limit, row.up_limit) << row.up_kb << " " << row.why;
        EXPECT_EQ(s.recv_block_size, row.block) << row.down_kb << " " << row.why;
        EXPECT_EQ(s.recv_budget, row.down_limit);
        EXPECT_EQ(s.send_budget, row.up_limit);
        u32 down = 0, up = 0;
        on_engine([&] { socket_proxy_get_speed_limit(&down, &up); });
        EXPECT_EQ(down, row.read_down);
        EXPECT_EQ(up, row.read_up);
        u32 block = 0;
        on_engine([&] { block = socket_proxy_get_p2s_recv_block_size(); });
        EXPECT_EQ(block, row.block);
    }
    // A zero limit would never refill: refused, nothing changes.
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(100, 50); }), SUCCESS);
    EXPECT_EQ(api([] { return socket_proxy_set_speed_limit(0, 50); }), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(api([] { return socket_proxy_set_speed_limit(100, 0); }), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(state().download_limit, 102400u);
    EXPECT_EQ(state().upload_limit, 51200u);
}

TEST_F(SpeedLimiterTest, RefillFollowsTheMeasuredSpeed) {
    struct Row {
        u32 limit_kb;
        u32 speed;
        u32 budget;
    } rows[] = {
        {100, 120 * 1024, 0},
        {100, 100 * 1024, 0},         // at the limit is not below it
        {100, 90 * 1024, 112640},     // limit + a tenth
        // The sum would wrap (to 429,496,728 for unlimited, which holds receives on a fast box).
        {0xFFFFFFFFu, 50u << 20, 0xFFFFFFFFu},
        {4194302, 50u << 20, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        on_engine([&] {
            sl_set_speed_limit(row.limit_kb, row.limit_kb);
            speed_limit_refill_budgets(row.speed, row.speed);
        });
        SL_STATE_FOR_TEST s = state();
        EXPECT_EQ(s.recv_budget, row.budget) << row.limit_kb << " at " << row.speed;
        EXPECT_EQ(s.send_budget, row.budget) << row.limit_kb << " at " << row.speed;
    }
}

TEST_F(SpeedLimiterTest, UnlimitedRequestsArePostedAtOnce) {
    char buffer[64];
    ASSERT_EQ(api([&] { return socket_proxy_recv(sock(), buffer, sizeof buffer, on_recv, (void*)"recv"); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_send_in_speed_limit(sock(), "hi", 2, on_send, (void*)"send"); }), SUCCESS);
    SL_STATE_FOR_TEST s = state();
    EXPECT_EQ(s.recv_queued + s.send_queued, 0u);
    EXPECT_EQ(s.recv_budget, 0xFFFFFFFFu - 64);
    auto sent = g_completions.wait("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, 2u);
    cancel_and_wait(2);
}

// A receive larger than the budget holds the queue for ten passes, then goes out free; the small
// receive behind it waits that long too.
TEST_F(SpeedLimiterTest, OversizeReceiveIsPostedAfterTenHeldPasses) {
    static char big[200000];
    char small[10];
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(100, SL_UNLIMITED); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recv(sock(), big, sizeof big, on_recv, (void*)"big"); }), SUCCESS);
    EXPECT_EQ(state().hold_count, 1u) << "the queuing pass is the first";
    ASSERT_EQ(api([&] { return socket_proxy_recv(sock(), small, sizeof small, on_recv, (void*)"small"); }), SUCCESS);
    for (u32 pass = 3; pass <= 10; ++pass) tick();
    SL_STATE_FOR_TEST s = state();
    EXPECT_EQ(s.hold_count, 10u);
    EXPECT_EQ(s.recv_queued, 2u);
    tick();
    s = state();
    EXPECT_EQ(s.recv_queued, 0u) << "the big one, then the small one behind it";
    EXPECT_EQ(s.hold_count, 0u);
    EXPECT_EQ(s.recv_budget, 102400u - 10) << "only the small one is charged";
    EXPECT_EQ(pending(sock(), MSG_DEVICE_TCP), 2u);
    cancel_and_wait(2);
}

// A send larger than a second's allowance goes out once the budget is not 0, which then drops to 0.
TEST_F(SpeedLimiterTest, OversizeSendTakesTheWholeBudget) {
    static char big[300000];
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(SL_UNLIMITED, 100); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_send_in_speed_limit(sock(), big, sizeof big, on_send, (void*)"big"); }),
              SUCCESS);
    SL_STATE_FOR_TEST s = state();
    EXPECT_EQ(s.send_queued, 0u);
    EXPECT_EQ(s.send_budget, 0u);
    ASSERT_EQ(api([&] { return socket_proxy_send_in_speed_limit(sock(), "tail", 4, on_send, (void*)"tail"); }),
              SUCCESS);
    tick();
    EXPECT_EQ(state().send_queued, 1u) << "nothing is left until the refill";
    on_engine([] { speed_limit_refill_budgets(0, 0); });
    tick();
    EXPECT_EQ(state().send_queued, 0u);
    EXPECT_EQ(state().send_budget, 112640u - 4);

    std::vector<char> drained;
    char chunk[65536];
    for (int i = 0; i < 2000 && drained.size() < sizeof big + 4; ++i) {
        ssize_t n = recv(server_, chunk, sizeof chunk, 0);
        if (n > 0) drained.insert(drained.end(), chunk, chunk + n); else usleep(1000);
    }
    EXPECT_EQ(drained.size(), sizeof big + 4);
    EXPECT_EQ(g_completions.wait("big").at(0).bytes, sizeof big);
    EXPECT_EQ(g_completions.wait("tail").at(0).bytes, 4u);
}

// Cancelled requests are called back once each when they reach the head at a tick, with no bytes,
// never inside the cancel or inside a later call whose pass meets them.
TEST_F(SpeedLimiterTest, CancelledReceivesAreCalledBackAtTheNextTick) {
    char a[4096], b[4096], c[4096];
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(1, SL_UNLIMITED); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recv(sock(), a, sizeof a, on_recv, (void*)"first"); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_uncomplete_recv(sock(), b, sizeof b, on_recv, (void*)"second"); }),
              SUCCESS);
    EXPECT_EQ(pending(sock(), MSG_DEVICE_TCP), 2u);
    ASSERT_EQ(api([&] { return socket_proxy_cancel(sock(), MSG_DEVICE_TCP); }), SUCCESS);

    // Another socket's receive runs a pass over the cancelled heads: they wait for the tick.
    int other_client = -1, other_server = -1;
    ASSERT_TRUE(tcp_loopback_pair(&other_client, &other_server));
    auto other = static_cast<SOCKET_PROXY_SOCKET>(other_client);
    ASSERT_EQ(api([&] { return socket_proxy_recv(other, c, sizeof c, on_recv, (void*)"other"); }), SUCCESS);
    SL_STATE_FOR_TEST s = state();
    EXPECT_EQ(s.deferred, 2u);
    EXPECT_EQ(s.recv_queued, 1u);
    EXPECT_TRUE(g_completions.all().empty());
    EXPECT_EQ(pending(sock(), MSG_DEVICE_TCP), 2u) << "still outstanding until called back";

    tick();
    auto first = g_completions.wait("first");
    auto second = g_completions.wait("second");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].result, MSG_CANCELLED);
    EXPECT_EQ(second[0].result, MSG_CANCELLED);
    EXPECT_EQ(first[0].pending, 1u);
    EXPECT_EQ(second[0].pending, 0u);
    EXPECT_EQ(first[0].bytes + second[0].bytes, 0u);
    EXPECT_FALSE(first[0].inside_call || second[0].inside_call);
    tick();
    EXPECT_EQ(g_completions.all().size(), 2u) << "exactly one callback each";

    ASSERT_EQ(api([&] { return socket_proxy_cancel(other, MSG_DEVICE_TCP); }), SUCCESS);
    tick();
    EXPECT_EQ(g_completions.wait("other").size(), 1u);
    close(other_client);
    close(other_server);
}

// The timer itself: with ticks running, a held head is posted after about two seconds of passes.
TEST_F(SpeedLimiterTest, TheTimerRunsThePasses) {
    static char big[200000];
    ASSERT_EQ(api([] { return socket_proxy_set_speed_limit(100, SL_UNLIMITED); }), SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recv(sock(), big, sizeof big, on_recv, (void*)"big"); }), SUCCESS);
    on_engine([] { speed_limit_pause_ticks_for_test(false); });
    for (int i = 0; i < 1000 && state().recv_queued != 0; ++i) usleep(10000);
    EXPECT_EQ(state().recv_queued, 0u);
    cancel_and_wait(1);
}

// A queued receive whose post finds no callback record is reported with that error at the next
// tick, not inside the call that queued it.
TEST_F(SpeedLimiterTest, AFailedPostIsReportedAtTheNextTick) {
    ScopedEmbedder embedder;
    LimitedAllocator::install(embedder, 1 << 30);
    char buffer[16];
    int ret = api([&] {
        LimitedAllocator::set_budget(2);  // the request and its queue node, then nothing
        int r = socket_proxy_recv(sock(), buffer, sizeof buffer, on_recv, (void*)"recv");
        LimitedAllocator::set_budget(1 << 30);
        return r;
    });
    EXPECT_EQ(ret, SUCCESS) << "the request was queued";
    EXPECT_TRUE(g_completions.all().empty());
    EXPECT_EQ(state().deferred, 1u);
    EXPECT_EQ(pending(sock(), MSG_DEVICE_TCP), 1u);
    tick();
    auto got = g_completions.wait("recv");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, SOCKET_PROXY_ERR_NO_RECORD);
    EXPECT_EQ(got[0].pending, 0u);
    EXPECT_EQ(got[0].bytes, 0u);
    EXPECT_FALSE(got[0].inside_call);
}
