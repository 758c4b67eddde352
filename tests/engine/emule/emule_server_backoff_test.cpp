// test-labels: integration concurrency
// The server link's timing on the engine's test clock (tests/support/test_clock.h), against the
// eD2k server stand-in in a network namespace of the test's own: the waits between tries (30 s,
// doubling up to 10 min, back to 30 s after an ID change), the designated server as the only one
// tried, a logged-in link that stays up through minutes of silence while a silent login ends at
// the receive's time-out, and a wrong obfuscation magic that ends the link until the next try.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/emule/emule_server_env.h"
#include "tests/support/test_clock.h"

namespace {

using kxm_test::Ed2kServer;
using kxm_test::json_int;
using kxm_test::kOtherIp;
using kxm_test::kServerIp;
using kxm_test::link_state;
using kxm_test::NotifyRecord;
using kxm_test::on_engine;
using kxm_test::TestClock;

constexpr char kMarker[] = "EMULE_SERVER_BACKOFF_IN_NAMESPACE";

#define IN_NAMESPACE()                                                                           \
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 150000); \
    ASSERT_NO_FATAL_FAILURE(kxm_test::documentation_addresses_on_loopback())

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

class ServerBackoff : public kxm_test::ServerLinkTest {
protected:
    void SetUp() override {
        ServerLinkTest::SetUp();
        TestClock::install();
    }
    void TearDown() override {
        ServerLinkTest::TearDown();
        TestClock::uninstall();
    }
    // Once the link has ended and the wait of `due_ms` runs: nothing before it, a try after it.
    void expect_try_after(Ed2kServer& server, u32 due_ms, u32 next_delay_ms) {
        const size_t before = server.count("connect");
        ASSERT_TRUE(wait_for([next_delay_ms] {
            const kxm_test::LinkState s = link_state();
            return !s.linked && s.retry_delay_ms == next_delay_ms;
        })) << "the wait of " << due_ms << " ms was not scheduled";
        TestClock::advance(due_ms - 5000);
        settle();
        EXPECT_EQ(server.count("connect"), before) << "a try before " << due_ms << " ms";
        TestClock::advance(5500);
        EXPECT_TRUE(server.wait("connect", static_cast<int>(before + 1))) << "no try after " << due_ms << " ms";
    }
};

// A server that closes every login: the tries come 30, 60, 120 ... s apart and the wait stops
// growing at 10 min. After a login that gets its ID change, a lost link waits 30 s again.
TEST_F(ServerBackoff, TriesWaitLongerEachTimeUpToTenMinutes) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.mode("\"close_logins\": true"));
    write_settings(designated(server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("connect", 1));
    const u32 waits_s[] = {30, 60, 120, 240, 480, 600, 600};
    for (u32 wait_s : waits_s) {
        SCOPED_TRACE(wait_s);
        const u32 next = wait_s * 2 > 600 ? 600000 : wait_s * 2000;
        ASSERT_NO_FATAL_FAILURE(expect_try_after(server, wait_s * 1000, next));
    }
    // The last try's login may still be on its way.
    EXPECT_TRUE(server.wait("login", 8)) << "each try logged in and was closed";
    EXPECT_EQ(server.count("login"), 8u);

    ASSERT_TRUE(server.mode("\"close_logins\": false"));
    ASSERT_NO_FATAL_FAILURE(expect_try_after(server, 600000, 600000));
    ASSERT_TRUE(wait_for([] { return link_state().logged_in; }));
    EXPECT_EQ(link_state().retry_delay_ms, 30000u) << "the ID change";
    ASSERT_TRUE(server.drop(json_int(server.records("login").back().get(), "conn")));
    ASSERT_NO_FATAL_FAILURE(expect_try_after(server, 30000, 60000));
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// With both settings the designated server is the only one tried, however often it fails; with
// the address alone the servers of server.met are.
TEST_F(ServerBackoff, DesignatedServerIsTheOnlyOneTried) {
    IN_NAMESPACE();
    Ed2kServer designated_server({kServerIp});
    Ed2kServer listed({kOtherIp});
    ASSERT_TRUE(designated_server.ok() && listed.ok());
    ASSERT_TRUE(designated_server.mode("\"close_logins\": true"));
    write_server_met("('" + std::string(kOtherIp) + "', " + std::to_string(listed.port()) + ", [])");
    write_settings(designated(designated_server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(designated_server.wait("connect", 1));
    ASSERT_NO_FATAL_FAILURE(expect_try_after(designated_server, 30000, 60000));
    ASSERT_NO_FATAL_FAILURE(expect_try_after(designated_server, 60000, 120000));
    EXPECT_EQ(listed.count("connect"), 0u);
    ASSERT_EQ(kx_uninit(), SUCCESS);

    write_settings("emule.server_ip=" + std::string(kServerIp) + "\n");
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_TRUE(listed.wait("login", 1)) << "the set of server.met";
    EXPECT_EQ(designated_server.count("connect"), 3u);
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// Logged in, the server says nothing for 75 s (more than three receive time-outs): the link stays
// up on its first connection and still answers a source query. A server that never answers the
// login loses the link at the first time-out.
TEST_F(ServerBackoff, SilenceEndsOnlyALinkNotLoggedIn) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp});
    ASSERT_TRUE(server.ok());
    write_settings(designated(server));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("login", 1));
    ASSERT_TRUE(wait_for([] { return link_state().logged_in; }));
    for (int step = 0; step < 3; ++step) {
        TestClock::advance(25000);
        settle();
    }
    EXPECT_TRUE(link_state().logged_in);
    EXPECT_EQ(server.count("connect"), 1u);
    EXPECT_EQ(server.count("close"), 0u);
    const char hash[] = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(server.add_source(hash, 0x01020304, 4662));
    const std::vector<u8> bytes = kxm_test::from_hex(hash);
    EXPECT_EQ(on_engine([&bytes] { return emule_server_query_source(bytes.data(), 1000); }), SUCCESS);
    EXPECT_TRUE(wait_for([] { return NotifyRecord::get().found().size() == 1; })) << "the link still carries";
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // The stand-in logs the end of the first link on its own thread, possibly after kx_uninit has
    // returned: cleared before that, the late record would pass for a close of the silent link.
    ASSERT_TRUE(server.wait("close", 1)) << "the first link outlived the engine";

    ASSERT_TRUE(server.clear());
    ASSERT_TRUE(server.mode("\"silent\": true"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("login", 1));
    settle();
    EXPECT_EQ(server.count("close"), 0u);
    TestClock::advance(21000);
    EXPECT_TRUE(server.wait("close", 1)) << "no ID change within the receive's time-out";
    EXPECT_FALSE(link_state().logged_in);
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// A key answer whose magic is wrong ends the obfuscated link before any login, and the next try
// waits its 30 s.
TEST_F(ServerBackoff, WrongMagicEndsTheLinkUntilTheNextTry) {
    IN_NAMESPACE();
    Ed2kServer server({kServerIp, 0, true});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.mode("\"bad_magic\": true"));
    write_settings(designated(server) + "emule.enable_obfuscation=1\n");
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_TRUE(server.wait("close", 1));
    EXPECT_EQ(server.count("login"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_try_after(server, 30000, 60000));
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

}  // namespace
