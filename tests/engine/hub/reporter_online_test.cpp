// test-labels: integration concurrency
// The online-state report under the engine's test clock: the first one 5 s after the engine
// starts, the next at the interval its answer names (kept within 60-86400 s), and after a failed
// exchange the next one at the interval in force. Also what the report carries, and the reporter's
// settings.
#include "engine/hub/reporter_module.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <sys/utsname.h>
#include <thread>

#include "reporter_env.h"

namespace {

using namespace kxm_test;

class ReporterOnline : public ReporterSimTest {
protected:
    size_t online_reports() { return requests(sim_, REPORTER_KIND_EMBED_HUB, REPORTER_ONLINE_STATE_CMD).size(); }
    // Moves the clock on by `quiet_ms` and checks that no report goes, then by `due_ms` more and
    // waits for the next one.
    void expect_next_after(u32 quiet_ms, u32 due_ms) {
        const size_t before = online_reports();
        TestClock::advance(quiet_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(online_reports(), before) << "too early";
        TestClock::advance(due_ms);
        EXPECT_TRUE(sim_->wait("request", REPORTER_KIND_EMBED_HUB, static_cast<int>(before + 1)));
        EXPECT_EQ(online_reports(), before + 1);
        settle();
    }
    // Until the exchange has ended and the next report (or retry) is scheduled.
    void settle() {
        EXPECT_TRUE(eventually([&] {
            const ReporterView v = reporter_view(REPORTER_KIND_EMBED_HUB);
            u32 timer = 0;
            on_engine([&] {
                timer = reporter_online_timer_id();
                return 0;
            });
            return (v.idle() && timer != 0) || v.retry_armed;
        }));
    }
    u32 interval() {
        u32 seconds = 0;
        on_engine([&] {
            seconds = get_reporter_setting()->online_peer_report_interval;
            return 0;
        });
        return seconds;
    }
};

TEST_F(ReporterOnline, FollowsTheIntervalTheAnswersName) {
    ASSERT_TRUE(sim_->script(REPORTER_KIND_EMBED_HUB,
                            R"([{"interval":300},{"interval":0},{"status":500},{"status":500},{"interval":100000}])"));
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    EXPECT_EQ(interval(), 600u);

    expect_next_after(3500, 2000);  // the first, 5000 ms after the start
    EXPECT_EQ(interval(), 300u);
    expect_next_after(290000, 20000);  // 300 s later
    EXPECT_EQ(interval(), 60u) << "0 is raised to the least interval";
    expect_next_after(50000, 20000);  // 60 s later, answered with status 500
    ASSERT_TRUE(reporter_view(REPORTER_KIND_EMBED_HUB).retry_armed);
    expect_next_after(4000, 1500);  // its retry, 5000 ms later, fails too
    EXPECT_EQ(reporter_view(REPORTER_KIND_EMBED_HUB).last_end, 16401);
    expect_next_after(50000, 20000);  // online reporting goes on at the interval in force
    EXPECT_EQ(interval(), 86400u) << "kept within a day";

    for (const JsonValue& r : requests(sim_, REPORTER_KIND_EMBED_HUB)) EXPECT_EQ(length_errors(r.get()), "");
}

TEST_F(ReporterOnline, ARefusedConnectionDoesNotEndOnlineReporting) {
    start_engine(reporter_settings(sim_, {REPORTER_KIND_EMBED_HUB}, closed_loopback_port()));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TestClock::advance(round == 0 ? 5000 : 600000);  // the first report, then the next at 600 s
        ASSERT_TRUE(eventually([&] { return reporter_view(REPORTER_KIND_EMBED_HUB).retry_armed; }));
        TestClock::advance(REPORTER_RETRY_INTERVAL_MS);
        ASSERT_TRUE(eventually([&] { return reporter_view(REPORTER_KIND_EMBED_HUB).last_end == 16401; }));
        on_engine([] {
            get_embed_hub()->last_end = 0;
            EXPECT_NE(reporter_online_timer_id(), 0u) << "the next report is scheduled";
            return 0;
        });
    }
}

TEST_F(ReporterOnline, ReportCarriesTheBoxState) {
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    on_engine([] {
        yb_set_local_ip(inet_addr("192.168.31.7"));
        const EMB_ONLINE_STATE state = {1001, 2002, 3003, 4004, 5005, 6006};
        EXPECT_EQ(emb_reporter_online_peer_state_values(&state), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(sim_->wait("request", REPORTER_KIND_EMBED_HUB, 1));
    std::vector<JsonValue> sent = requests(sim_, REPORTER_KIND_EMBED_HUB, REPORTER_ONLINE_STATE_CMD);
    ASSERT_EQ(sent.size(), 1u);
    json_object* r = sent[0].get();
    EXPECT_EQ(length_errors(r), "");
    utsname host = {};
    ASSERT_EQ(uname(&host), 0);
    const std::string os = std::string(host.sysname) + "-" + host.release;
    const std::pair<const char*, std::string> expected[] = {
        {"version", "2.215.3.50"},   {"partner_id", "20000215"},      {"local_ip", "192.168.31.7"},
        {"state_word", "5242880"},   {"os", os.substr(0, 63)},        {"download_speed", "1001"},
        {"max_download_speed", "2002"}, {"upload_speed", "3003"},     {"max_upload_speed", "4004"},
        {"resources", "5005"},       {"pipes", "6006"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(report_field(r, name), value) << name;
    EXPECT_EQ(report_field(r, "peer_id").size(), 16u);
}

TEST_F(ReporterOnline, SettingsFromTheFileAndTheirDefaults) {
    start_engine("reporter_setting.stat_hub_addr=" + std::string(80, 'h') +
                 "\nreporter_setting.phub_port=8080\nreporter_setting.cmd_retry_times=5\n"
                 "reporter_setting._online_peer_report_interval=5\n");
    on_engine([] {
        const REPORTER_SETTING* s = get_reporter_setting();
        EXPECT_EQ(std::string(s->server[REPORTER_KIND_STAT_HUB].host), std::string(63, 'h'));
        EXPECT_EQ(s->server[REPORTER_KIND_PHUB].port, 8080u);
        EXPECT_EQ(s->cmd_retry_times, 5u);
        EXPECT_EQ(s->online_peer_report_interval, 60u);
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            if (kind != REPORTER_KIND_STAT_HUB) {
                EXPECT_STREQ(s->server[kind].host, "127.0.0.1") << kind;
            }
            EXPECT_NE(reporter_get_device(kind), nullptr) << kind;
        }
        EXPECT_EQ(s->server[REPORTER_KIND_SHUB].port, 80u);
        EXPECT_EQ(s->server[REPORTER_KIND_EMBED_HUB].port, 83u);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const std::string saved = read_file_text(dir_.file("download.cfg"));
    for (const char* line : {"reporter_setting.shub_addr=127.0.0.1\n", "reporter_setting.emb_hub_report_port=83\n",
                             "reporter_setting.emb_hub_report_host=127.0.0.1\n", "reporter_setting.bt_hub_port=80\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
}

}  // namespace
