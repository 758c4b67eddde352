// test-labels: unit
#include "async/host_cache.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// The cache reads yb_time_ms; a tick source at 1000 ticks per second makes ticks milliseconds.
std::atomic<u32> g_ms{0};
u32 fake_ms() { return g_ms.load(); }

class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_ms = 0;
        yb_clock_reset_for_test(fake_ms, 1000);
        u32 base = 0;
        yb_time_ms(&base);  // takes base 0, so yb_time_ms now reads g_ms
        ASSERT_EQ(dns_cache_init(&cache_), SUCCESS);
    }
    void TearDown() override { yb_clock_reset_for_test(nullptr, 100); }

    void store(const std::string& name, u32 address, u32 ttl_ms, u32 result = 0) {
        DNS_HOST_ENTRY e{};
        strncpy(e.name, name.c_str(), sizeof e.name - 1);
        e.name_length = static_cast<u32>(name.size() + 1);
        e.stored_at = g_ms;
        e.ttl_ms[0] = ttl_ms;
        e.result = result;
        if (result == 0) {
            e.address[0] = address;
            e.address_count = 1;
        }
        ASSERT_EQ(dns_cache_append(&cache_, &e), SUCCESS);
    }
    // The cached address of name, 0 on a miss.
    u32 lookup(const std::string& name) {
        DNS_HOST_ENTRY out{};
        if (dns_cache_query(&cache_, name.c_str(), &out) != SUCCESS) return 0;
        return out.address_count > 0 ? out.address[0] : 0xFFFFFFFFu;  // a cached failure has none
    }

    DNS_HOST_CACHE cache_;
};

}  // namespace

TEST_F(HostCacheTest, NullArgumentsAreRefused) {
    DNS_HOST_ENTRY e{};
    EXPECT_EQ(dns_cache_init(nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_clear(nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_query(nullptr, "a", &e), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_query(&cache_, nullptr, &e), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_query(&cache_, "a", nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_append(&cache_, nullptr), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dns_cache_append(nullptr, &e), ERR_INVALID_ARGUMENT);
}

// Each row: stored at `stored`, ttl, then asked at `asked`; the clock may wrap in between.
TEST_F(HostCacheTest, LifetimeIsCountedAcrossTheClockWrap) {
    struct Row {
        u32 stored, ttl, asked;
        bool hit;
        const char* why;
    } rows[] = {
        {1000, 5000, 6000, true, "the last millisecond of the ttl is still alive"},
        {1000, 5000, 6001, false, "one past the ttl has expired"},
        {0xFFFF0000u, 5000, 0xFFFF0000u + 6000, false, "a failure stored before the wrap expires after it"},
        {0xFFFF0000u, 5000, 0x00001000u, false, "weeks later it has expired, not alive again"},
        {0xFFFFF000u, DNS_ANSWER_TTL_MS, 0x00001000u, true, "an answer stored before the wrap lives on after it"},
        {0xFFFFF000u, DNS_ANSWER_TTL_MS, 0xFFFFF000u + DNS_ANSWER_TTL_MS + 1, false, "and expires after its hour"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ASSERT_EQ(dns_cache_clear(&cache_), SUCCESS);
        g_ms = row.stored;
        store("host.example", 0x0100007F, row.ttl);
        g_ms = row.asked;
        EXPECT_EQ(lookup("host.example") != 0, row.hit);
    }
}

TEST_F(HostCacheTest, NamesMatchExactlyAndCaseSensitively) {
    store("Example.com", 1, DNS_ANSWER_TTL_MS);
    store("example.com", 2, DNS_ANSWER_TTL_MS);
    store("example", 3, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(lookup("Example.com"), 1u);
    EXPECT_EQ(lookup("example.com"), 2u);
    EXPECT_EQ(lookup("example"), 3u);
    EXPECT_EQ(lookup("example.co"), 0u) << "a prefix of a cached name is a different name";
    EXPECT_EQ(lookup("example.com."), 0u);
}

TEST_F(HostCacheTest, LiveEntryStaysExpiredEntryIsReplaced) {
    store("a.test", 1, 5000);
    store("a.test", 2, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(lookup("a.test"), 1u) << "the older live answer stays";
    g_ms = 6000;
    EXPECT_EQ(lookup("a.test"), 0u);
    store("a.test", 3, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(lookup("a.test"), 3u);
    EXPECT_EQ(cache_.in_use, 1u) << "the expired slot was reused";
}

TEST_F(HostCacheTest, CachedFailureIsAHitWithoutAddress) {
    store("gone.test", 0, DNS_FAILURE_TTL_MS, DNS_ERR_NO_ADDRESS);
    DNS_HOST_ENTRY out{};
    ASSERT_EQ(dns_cache_query(&cache_, "gone.test", &out), SUCCESS);
    EXPECT_EQ(out.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    EXPECT_EQ(out.address_count, 0u);
    g_ms = DNS_FAILURE_TTL_MS + 10;
    EXPECT_EQ(dns_cache_query(&cache_, "gone.test", &out), -1);
}

TEST_F(HostCacheTest, FullCacheEvictsLeastRecentlyUsed) {
    for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) store("h" + std::to_string(i), i + 1, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(cache_.in_use, static_cast<u32>(DNS_CACHE_SIZE));
    EXPECT_EQ(lookup("h0"), 1u);  // h0 becomes the most recent; h1 is now the least
    store("new", 100, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(lookup("new"), 100u);
    EXPECT_EQ(lookup("h0"), 1u);
    EXPECT_EQ(lookup("h1"), 0u) << "the least recently used entry went";
    for (u32 i = 2; i < DNS_CACHE_SIZE; ++i) EXPECT_EQ(lookup("h" + std::to_string(i)), i + 1);
}

TEST_F(HostCacheTest, FullCacheEvictsAnExpiredEntryFirst) {
    for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) {
        // h7 is a short-lived failure: it heads the expiry order; h0 stays least recently used.
        if (i == 7) store("h7", 0, DNS_FAILURE_TTL_MS, DNS_ERR_NO_ADDRESS);
        else store("h" + std::to_string(i), i + 1, DNS_ANSWER_TTL_MS);
        g_ms += 1;
    }
    g_ms += DNS_FAILURE_TTL_MS;
    store("new", 100, DNS_ANSWER_TTL_MS);
    EXPECT_EQ(lookup("new"), 100u);
    EXPECT_EQ(lookup("h0"), 1u) << "the expired entry went instead of the least recently used";
    EXPECT_EQ(lookup("h7"), 0u);
}

TEST_F(HostCacheTest, ManyReplacementsKeepTheOrdersConsistent) {
    // Names churn through a full cache with mixed lifetimes; every name stored last must be found,
    // and the three orders must keep holding every slot exactly once.
    for (u32 round = 0; round < 400; ++round) {
        std::string name = "n" + std::to_string(round % 47);
        store(name, round + 1, (round % 3 == 0) ? 50 : DNS_ANSWER_TTL_MS);
        g_ms += 7;
        DNS_HOST_ENTRY out{};
        ASSERT_EQ(dns_cache_query(&cache_, name.c_str(), &out), SUCCESS) << round;
    }
    u32 lru = 0, expiry = 0, chained = 0;
    for (u32 i = cache_.lru_head; i != DNS_CACHE_NONE; i = cache_.lru_next[i]) ++lru;
    for (u32 i = cache_.expiry_head; i != DNS_CACHE_NONE; i = cache_.expiry_next[i]) ++expiry;
    for (u32 b = 0; b < DNS_CACHE_SIZE; ++b)
        for (u32 i = cache_.bucket_head[b]; i != DNS_CACHE_NONE; i = cache_.chain_next[i]) ++chained;
    EXPECT_EQ(lru, static_cast<u32>(DNS_CACHE_SIZE));
    EXPECT_EQ(expiry, static_cast<u32>(DNS_CACHE_SIZE));
    EXPECT_EQ(chained, static_cast<u32>(DNS_CACHE_SIZE));
}

// The recency-only pair: with 29 live names the least recently used one goes; an expired name the
// query walked past goes first, even when it was used more recently.
TEST_F(HostCacheTest, RecencyOnlyVariantsEvictByUse) {
    auto put = [&](const std::string& name, u32 address, u32 ttl_ms) {
        DNS_HOST_ENTRY e{};
        strncpy(e.name, name.c_str(), sizeof e.name - 1);
        e.stored_at = g_ms;
        e.ttl_ms[0] = ttl_ms;
        e.address[0] = address;
        e.address_count = 1;
        ASSERT_EQ(dns_cache_append_lru(&cache_, &e), SUCCESS);
    };
    auto get = [&](const std::string& name) {
        DNS_HOST_ENTRY out{};
        return dns_cache_query_lru(&cache_, name.c_str(), &out) == SUCCESS ? out.address[0] : 0u;
    };
    for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) put("h" + std::to_string(i), i + 1, 100000);
    EXPECT_EQ(get("h0"), 1u);  // h0 becomes the most recent, h1 the least
    put("new", 100, 100000);
    EXPECT_EQ(get("h1"), 0u) << "the least recently used name was taken";
    EXPECT_EQ(get("h0"), 1u);
    put("h0", 55, 100000);
    EXPECT_EQ(get("h0"), 1u) << "a live entry stays";

    // h2 expires; a miss walking its bucket moves it to the front, so the next name takes its slot.
    put("short", 7, 10);  // replaces the least recently used (h2)
    EXPECT_EQ(get("short"), 7u);
    g_ms = 50;
    EXPECT_EQ(get("short"), 0u);
    put("after", 8, 100000);
    EXPECT_EQ(get("after"), 8u);
    EXPECT_EQ(get("h3"), 4u) << "the expired entry went, not the least recently used live one";
}
