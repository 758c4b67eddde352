// test-labels: unit
#include "async/dns_reactor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

std::atomic<u32> g_ms{0};
u32 fake_ms() { return g_ms.load(); }

// Stub resolver: names starting with "bad" fail; "many" answers 15 addresses; others answer 3.
std::atomic<u32> g_resolver_calls{0};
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
    void TearDown() override {
        dns_set_resolver_for_test(nullptr);
        yb_clock_reset_for_test(nullptr, 100);
    }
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
        lookup(row.name, row.later_capacity, &count);
        EXPECT_EQ(count, row.later_count);
    }
}

TEST_F(LookupTest, FailureIsCachedForFiveSeconds) {
    u32 count = 0;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    g_ms = DNS_FAILURE_TTL_MS;
    EXPECT_EQ(lookup("bad.test", 4, &count), SUCCESS) << "a cached failure answers 0 without address";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    g_ms = DNS_FAILURE_TTL_MS + 10;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 2u);
}

TEST_F(LookupTest, FailureCachedBeforeTheClockWrapExpiresAfterIt) {
    g_ms = 0xFFFFF000u;
    u32 count = 0;
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    g_ms = 0x00002000u;  // 12 s later, past the wrap
    EXPECT_EQ(lookup("bad.test", 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 2u) << "the host is tried again, not blocked for weeks";
}

TEST_F(LookupTest, OverlongNameFailsWithoutResolverAndIsNotCached) {
    u32 count = 0;
    std::string longest(127, 'x'), too_long(128, 'x');
    EXPECT_EQ(lookup(longest, 4, &count), SUCCESS);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    EXPECT_EQ(lookup(too_long, 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(lookup(too_long, 4, &count), DNS_ERR_NO_ADDRESS);
    EXPECT_EQ(g_resolver_calls.load(), 1u);
    EXPECT_EQ(cache_.in_use, 1u);
}

TEST_F(LookupTest, LocalhostThroughTheSystemResolver) {
    dns_set_resolver_for_test(nullptr);
    u32 count = 0;
    ASSERT_EQ(lookup("localhost", 4, &count), SUCCESS);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(addresses_[0], htonl(INADDR_LOOPBACK));
}
