// test-labels: unit concurrency
#include "async/dns_reactor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/async_errors.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/queue.h"
#include "tests/async/reactor_driver.h"
#include "tests/support/test_support.h"

namespace {

// Time the fake clock reports, in milliseconds. Tests set it by hand, so an hour-long expiry is
// checked without sleeping.
std::atomic<u32> g_ms{0};
u32 fake_ms() { return g_ms.load(); }

// Stub resolver: names starting with "bad" fail; "many" answers 15 addresses; others answer 3.
std::atomic<u32> g_resolver_calls{0};
// Takes the place of the real name lookup and counts its calls, so a test can tell a cached answer
// from a fresh one. It writes at most capacity addresses, and a failing name leaves the count at
// 0.
int stub_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    ++g_resolver_calls;
    *out_count = 0;
    if (strncmp(name, "bad", 3) == 0) return DNS_ERR_NO_ADDRESS;
    u32 answers = strcmp(name, "many") == 0 ? 15 : 3;
    for (u32 i = 0; i < answers && i < capacity; ++i) addresses[(*out_count)++] = htonl(0x0A000001 + i);
    return SUCCESS;
}

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_ms = 0;
        g_resolver_calls = 0;
        yb_clock_reset_for_test(fake_ms, 1000);
        u32 base = 0;
        yb_time_ms(&base);
        dns_set_resolver_for_test(stub_resolver);
        dns_cache_init(&cache_);
    }
    // The resolver and the clock source are process-wide, so both are put back; otherwise later
    // tests in the same binary would run with the stub and a frozen clock.
    void TearDown() override {
        dns_set_resolver_for_test(nullptr);
        yb_clock_reset_for_test(nullptr, 100);
    }
    // The count goes both ways: capacity in, number of addresses out. Capacity must not exceed the
    // 32 entries of addresses_; the largest one used here is 20.
    int lookup(const std::string& name, u32 capacity, u32* count) {
        *count = capacity;
        return dns_lookup_once(&cache_, name.c_str(), addresses_, count);
    }

    DNS_HOST_CACHE cache_;
    u32 addresses_[32] = {};
};

}  // namespace

TEST_F(LookupTest, SecondLookupIsAnsweredFromTheCache) {
    u32 count = 0;
    ASSERT_EQ(lookup("a.test", 4, &count), SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(addresses_[0], htonl(0x0A000001));
    // The entry was stored at time 0, so 10 ms before the TTL it must still answer and the
    // resolver count stays at 1. Ten milliseconds past the TTL the count moves to 2.
    g_ms = DNS_ANSWER_TTL_MS - 10;
    ASSERT_EQ(lookup("a.test", 4, &count), SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    g_ms = DNS_ANSWER_TTL_MS + 10;
    ASSERT_EQ(lookup("a.test", 4, &count), SUCCESS);
    EXPECT_EQ(g_resolver_calls.load(), 2u) << "resolved again after an hour";
}

TEST_F(LookupTest, CapacityBoundsWhatIsReturnedAndCached) {
    struct Row {
        const char* name;
        u32 capacity, first_count, later_capacity, later_count;
        const char* why;
    } rows[] = {
        {"one.test", 1, 1, 5, 1, "capacity 1 caches one address"},
        {"many", 20, 12, 20, 12, "at most 12 addresses are kept"},
        {"zero.test", 0, 0, 2, 0, "capacity 0 asks for nothing and caches nothing usable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        u32 count = 0;
        lookup(row.name, row.capacity, &count);
        EXPECT_EQ(count, row.first_count);
        // The clock has not moved, so this lookup reads what the first one stored. That is why
        // "one.test" still yields 1 address for capacity 5: the cache holds no more than was first
        // asked for.
        lookup(row.name, row.later_capacity, &count);
        EXPECT_EQ(count, row.later_count);
    }
}

TEST_F(LookupTest, FailureIsCachedForFiveSeconds) {
    u32 count = 0;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    // At exactly the TTL the failure is still remembered. The cached answer returns SUCCESS with
    // count 0, so a caller has to look at the count as well as the return code.
    g_ms = DNS_FAILURE_TTL_MS;
    EXPECT_EQ(lookup("bad.test", 4, &count), SUCCESS) << "a cached failure answers 0 without address";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    g_ms = DNS_FAILURE_TTL_MS + 10;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 2u);
}

TEST_F(LookupTest, FailureCachedBeforeTheClockWrapExpiresAfterIt) {
    // This is 4096 ms before the 32-bit counter wraps, and 0x2000 is 8192 ms after it, so 12288 ms
    // pass in total. That is beyond the failure TTL although the later reading is the smaller
    // number.
    g_ms = 0xFFFFF000u;
    u32 count = 0;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    g_ms = 0x00002000u;  // 12 s later, past the wrap
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 2u) << "the host is tried again, not blocked for weeks";
}

TEST_F(LookupTest, OverlongNameFailsWithoutResolverAndIsNotCached) {
    u32 count = 0;
    // These lengths sit on either side of the limit: 127 characters plus the terminator make 128
    // bytes and are accepted, one more character is refused.
    std::string longest(127, 'x'), too_long(128, 'x');
    EXPECT_EQ(lookup(longest, 4, &count), SUCCESS);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    EXPECT_EQ(lookup(too_long, 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(lookup(too_long, 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    // Only the 127-character name took an entry; the two refused lookups left no trace in the
    // cache.
    EXPECT_EQ(cache_.in_use, 1u);
}

TEST_F(LookupTest, LocalhostThroughTheSystemResolver) {
    dns_set_resolver_for_test(nullptr);
    u32 count = 0;
    ASSERT_EQ(lookup("localhost", 4, &count), SUCCESS);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(addresses_[0], htonl(INADDR_LOOPBACK));
}

// The reactor thread around the lookup step, driven directly: the test thread plays the engine.

namespace {

std::atomic<bool> g_hold{false};
std::atomic<u32> g_started_calls{0};
// Counts the call before it blocks, so a test can see that the reactor thread is inside the
// resolver. g_resolver_calls moves only once g_hold is cleared and the stub runs.
int held_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    ++g_started_calls;
    while (g_hold.load()) usleep(1000);
    return stub_resolver(name, addresses, capacity, out_count);
}

// One request together with the memory it points to. param refers to name and addresses inside the
// same object, so a Lookup must not move or be freed while the reactor has its message.
struct Lookup {
    MSG msg{};
    MSG_LOOKUP_PARAM param{};
    std::string name;
    u32 addresses[4] = {};
    bool finished = false;
};

class DnsReactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_alloctor_init();
        queue_alloctor_init();
        g_hold = false;
        g_resolver_calls = 0;
        g_started_calls = 0;
        dns_set_resolver_for_test(held_resolver);
        // Counted before the reactor opens anything, so TearDown can demand the same number after
        // uninit.
        fds_before_ = kxm_test::open_descriptor_count();
        ASSERT_EQ(init_dns_reactor(&end_), SUCCESS);
    }
    void TearDown() override {
        // The hold is lifted first, because a test that ended early may have left the reactor
        // thread looping in held_resolver.
        g_hold = false;
        EXPECT_EQ(uninit_dns_reactor(), SUCCESS);
        dns_set_resolver_for_test(nullptr);
        EXPECT_EQ(kxm_test::open_descriptor_count(), fds_before_) << "descriptor leak";
    }
    Lookup* lookup_of(const std::string& name) {
        lookups_.push_back(std::make_unique<Lookup>());
        Lookup* l = lookups_.back().get();
        l->name = name;
        // The pointer is taken from the Lookup's own copy of the name, which lives as long as the
        // message. The length includes the terminator, and 4 matches the size of addresses.
        l->param = {const_cast<char*>(l->name.c_str()), static_cast<u32>(name.size() + 1), l->addresses, 4};
        l->msg.info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_LOOKUP, 0, &l->param, nullptr};
        return l;
    }
    // Plays the engine's part by draining completions until l is among them. Other messages that
    // arrive on the way are marked finished too, so a later wait for one of them can succeed
    // without a new completion.
    bool wait_finished(Lookup* l, int timeout_ms = 5000) {
        auto on_message = [](MSG* m) {
            EXPECT_EQ(m->hold_count, 0);
            // Steps back from the embedded msg to its Lookup. This holds because every message
            // registered in these tests comes from lookup_of.
            Lookup* done = reinterpret_cast<Lookup*>(reinterpret_cast<char*>(m) - offsetof(Lookup, msg));
            EXPECT_FALSE(done->finished);
            done->finished = true;
        };
        return kxm_test::drain_completions(get_complete_dns_msg, {end_}, on_message, [l] { return l->finished; },
                                           timeout_ms);
    }
    u32 end_ = 0;
    int fds_before_ = 0;
    // Growing the vector moves only the pointers, so the addresses handed to the reactor stay
    // valid.
    std::vector<std::unique_ptr<Lookup>> lookups_;
};

}  // namespace

TEST_F(DnsReactorTest, LookupsRunInOrderAndShareTheCache) {
    Lookup* a = lookup_of("a.test");
    Lookup* again = lookup_of("a.test");
    Lookup* bad = lookup_of("bad.test");
    ASSERT_EQ(register_dns_event(&a->msg), SUCCESS);
    ASSERT_EQ(register_dns_event(&again->msg), SUCCESS);
    ASSERT_EQ(register_dns_event(&bad->msg), SUCCESS);
    // The second registration is refused even if the reactor thread has already completed the
    // lookup, since its completion has not been drained yet.
    EXPECT_EQ(register_dns_event(&bad->msg), REACTOR_ERR_BAD_STATE);
    // Waiting for the last one is enough: if order is kept, the two earlier lookups have been
    // drained by then.
    ASSERT_TRUE(wait_finished(bad));
    ASSERT_TRUE(a->finished && again->finished);
    EXPECT_EQ(a->msg.result, 0);
    EXPECT_EQ(a->param.count, 3u);
    EXPECT_EQ(again->param.count, 3u);
    EXPECT_EQ(again->addresses[0], htonl(0x0A000001));
    EXPECT_EQ(bad->msg.result, DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(bad->param.count, 0u);
    EXPECT_EQ(g_resolver_calls.load(), 2u) << "the second lookup of a.test came from the cache";
}

TEST_F(DnsReactorTest, WithdrawalBeforeAndDuringTheResolverCall) {
    g_hold = true;
    Lookup* busy = lookup_of("busy.test");
    Lookup* queued = lookup_of("queued.test");
    ASSERT_EQ(register_dns_event(&busy->msg), SUCCESS);
    while (g_started_calls.load() == 0) usleep(1000);
    // The reactor's thread is now stuck in held_resolver with the first lookup, so this one is
    // certain to stay in the queue until it is withdrawn.
    ASSERT_EQ(register_dns_event(&queued->msg), SUCCESS);

    ASSERT_EQ(unregister_dns(&queued->msg, MSG_STATE_CANCELLED), SUCCESS);
    ASSERT_TRUE(wait_finished(queued, 100)) << "not yet taken: handed back at once";
    EXPECT_EQ(queued->msg.state.load() & MSG_STATE_MASK, MSG_STATE_CANCELLED);

    // A resolver call under way is not interrupted. The message only takes on the timed-out state
    // here and is handed back after the resolver returns.
    ASSERT_EQ(unregister_dns(&busy->msg, MSG_STATE_TIMED_OUT), SUCCESS);
    EXPECT_FALSE(wait_finished(busy, 50)) << "in the resolver: comes back when the call returns";
    g_hold = false;
    ASSERT_TRUE(wait_finished(busy));
    EXPECT_EQ(busy->msg.state.load() & MSG_STATE_MASK, MSG_STATE_TIMED_OUT);
    EXPECT_EQ(g_resolver_calls.load(), 1u) << "the withdrawn queued lookup was never resolved";

    // A new request for the same name shows that the withdrawn lookup still stored its three
    // addresses.
    Lookup* later = lookup_of("busy.test");
    ASSERT_EQ(register_dns_event(&later->msg), SUCCESS);
    ASSERT_TRUE(wait_finished(later));
    EXPECT_EQ(later->param.count, 3u);
    EXPECT_EQ(g_resolver_calls.load(), 1u) << "the timed-out lookup's answer was cached";
}
