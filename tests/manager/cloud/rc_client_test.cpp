// The remote-control client against the stand-in server and portal, under the manager's injected
// clock: the handshake and what an unbound answer shows, keep-alives, retries and their hosts,
// the portal's fall-backs, server closes, network changes and binding.
// test-labels: integration
// test-timeout: 120

#include "tests/manager/cloud/rc_env.h"

#include "manager/cloud/rc_queries.h"
#include "platform/log.h"

namespace control_test {
namespace {

class RcClientTest : public RcTest {
protected:
    void before_rc_start() override { ASSERT_TRUE(rc_.on("REMOTE_CTRL_REQ", unbound_answer("AB12CD34"))); }
};

TEST_F(RcClientTest, PortalLeadsToTheServerAndAnUnboundAnswerShowsTheMaskedKey) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    std::vector<JsonValue> portal = rc_.records("portal");
    ASSERT_EQ(portal.size(), 1u);
    EXPECT_EQ(json_text(portal[0].get(), "path"), "POST /1/get_svr_addr?dt=1 HTTP/1.1");
    json_object* headers = json_field(portal[0].get(), "headers");
    EXPECT_EQ(json_text(headers, "host"), "127.0.0.1");
    EXPECT_EQ(json_text(headers, "content-length"), "60");  // 48 bytes enciphered to 12 + 48
    const std::string peer_id = text_field(portal[0], "peer_id");
    EXPECT_EQ(peer_id.size(), 20u);

    std::vector<JsonValue> request = rc_.records("recv", "REMOTE_CTRL_REQ");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(json_text(request[0].get(), "address"), "127.0.0.2");
    EXPECT_EQ(text_field(request[0], "peer_id"), peer_id);
    EXPECT_EQ(field(request[0], "value"), 30);
    EXPECT_EQ(field(request[0], "port"), 43566);

    // The answer asks for the settings at once, then the keep-alive carries none.
    std::vector<JsonValue> keep_alive = rc_.records("recv", "BOX_KEEP_ALIVE");
    ASSERT_EQ(keep_alive.size(), 1u);
    EXPECT_EQ(field(keep_alive[0], "has_settings"), 1);
    EXPECT_EQ(field(keep_alive[0], "max_running_tasks"), 3);
    EXPECT_EQ(state(), RC_STATE_CONNECTED);

    // Command 6: net, bound, key, peer id, user id, name ...
    const std::string info = reply("{\"6\":[]}");
    EXPECT_NE(info.find("\"AB12CD34\""), std::string::npos) << info;
    EXPECT_NE(info.find(peer_id), std::string::npos) << info;

    const std::string log = kxm_test::read_file_text(home_.runtime("running.log"));
    EXPECT_NE(log.find("active_key=AB******"), std::string::npos) << log;
    EXPECT_EQ(log.find("AB12CD34"), std::string::npos);
}

TEST_F(RcClientTest, KeepAlivesComeEvery15Seconds) {
    ASSERT_TRUE(rc_.wait("recv", "BOX_KEEP_ALIVE", 1));
    advance_and_pass(14);
    EXPECT_EQ(rc_.count("recv", "BOX_KEEP_ALIVE"), 1u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "BOX_KEEP_ALIVE", 2));
    advance(15);
    ASSERT_TRUE(rc_.wait("recv", "BOX_KEEP_ALIVE", 3));
    std::vector<JsonValue> keep_alive = rc_.records("recv", "BOX_KEEP_ALIVE");
    EXPECT_EQ(field(keep_alive[1], "has_settings"), 0);
    EXPECT_EQ(field(keep_alive[2], "max_running_tasks"), 0);
}

TEST_F(RcClientTest, ServerCloseIsRetriedWithTheBackOff) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    ASSERT_TRUE(rc_.portal("[" + server_at("127.0.0.2") + "]"));
    ASSERT_TRUE(rc_.on("REMOTE_CTRL_REQ", unbound_answer("K2")));
    ASSERT_TRUE(rc_.close_last());
    ASSERT_TRUE(rc_.wait("close", "", 1));
    EXPECT_TRUE(eventually([] { return rc_get_state() == RC_STATE_DISCONNECTED; }));
    // The answer had put the interval back to 5: the first retry after 10 s queries the portal.
    advance_and_pass(9);
    EXPECT_EQ(rc_.count("portal"), 1u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 2));
    EXPECT_EQ(rc_.count("portal"), 2u);
    ASSERT_TRUE(rc_.wait("recv", "BOX_KEEP_ALIVE", 2));
    EXPECT_EQ(state(), RC_STATE_CONNECTED);
}

TEST_F(RcClientTest, ALinkThatCannotBeMadeKeepsTheClientRetrying) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    ASSERT_TRUE(rc_.close_last());
    ASSERT_TRUE(eventually([] { return rc_get_state() == RC_STATE_DISCONNECTED; }));
    // Every reactor slot taken: the retry through the portal and its fall-back make no connection.
    static std::vector<MX_CONNECTION*> fillers;
    static std::vector<int> peers;
    driver_.run([] {
        const MX_HANDLER_TABLE handlers = {nullptr, [](MX_CONNECTION*, int) { return 0; },
                                           [](MX_CONNECTION*, const char*, u32) { return 0; }, nullptr};
        const MX_CODEC_TABLE codec = {nullptr, nullptr, [](const char*, u32 length) { return static_cast<int>(length) + 1; }};
        for (;;) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) break;
            MX_CONNECTION* filler = kxm_test::make_test_connection(pair[0], handlers, codec);
            if (filler == nullptr || mx_reactor_register(mx_get_reactor(), filler) != 0) {
                if (filler != nullptr) _mx_do_close_socket(filler);
                close(pair[1]);
                break;
            }
            fillers.push_back(filler);
            peers.push_back(pair[1]);
        }
    });
    ASSERT_FALSE(fillers.empty());
    advance_and_pass(10);
    EXPECT_EQ(rc_.count("portal"), 1u);
    EXPECT_NE(driver_.call([] { return rc_context() != nullptr ? 1 : 0; }), 0) << "the client is kept";
    driver_.run([] {
        for (MX_CONNECTION* filler : fillers) _mx_do_close_socket(filler);
        for (int fd : peers) close(fd);
        fillers.clear();
        peers.clear();
    });
    // (The blocked attempts reach the server's port before the box gives them up, but never send.)
    // The next retry, 20 s later, goes to the standby host.
    advance_and_pass(19);
    EXPECT_EQ(rc_.count("recv", "REMOTE_CTRL_REQ"), 1u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 2));
    EXPECT_EQ(json_text(rc_.records("recv", "REMOTE_CTRL_REQ").back().get(), "address"), "127.0.0.3");
}

// A server that takes the request and closes: attempts after 10, 20 and 40 s, through the portal,
// then the standby host, then the default host.
class RcBackOffTest : public RcTest {
protected:
    void before_rc_start() override { ASSERT_TRUE(rc_.by_default("REMOTE_CTRL_REQ", "{\"close\":true}")); }
};

TEST_F(RcBackOffTest, AttemptsGoToThePortalThenStandbyThenDefaultHost) {
    ASSERT_TRUE(rc_.wait("close", "", 1));
    ASSERT_TRUE(rc_.portal("[" + server_at("127.0.0.2") + "]"));
    struct Step {
        u32 after;
        const char* address;
        size_t portal_queries;
    };
    const Step steps[] = {
        {10, "127.0.0.2", 2},  // the portal again
        {20, "127.0.0.3", 2},  // rc.standby_host
        {40, "127.0.0.1", 2},  // rc.default_host
    };
    size_t connects = 1;
    for (const Step& step : steps) {
        advance_and_pass(step.after - 1);
        EXPECT_EQ(rc_.count("connect"), connects) << "early attempt before " << step.after << " s";
        advance(1);
        ++connects;
        ASSERT_TRUE(rc_.wait("connect", "", static_cast<int>(connects))) << step.after;
        std::vector<JsonValue> seen = rc_.records("connect");
        EXPECT_EQ(json_text(seen.back().get(), "address"), step.address) << step.after;
        EXPECT_EQ(rc_.count("portal"), step.portal_queries) << step.after;
        ASSERT_TRUE(rc_.wait("close", "", static_cast<int>(connects)));
        ASSERT_TRUE(eventually([] { return rc_get_state() == RC_STATE_DISCONNECTED; }));
    }
}

// Portal answers that leave the box on the built-in server (here the stand-in at 127.0.0.1).
struct PortalCase {
    const char* answer;
    u32 wait_seconds;  // of the manager's clock before the box gives up on the portal
    const char* why;
};

class RcPortalFallbackTest : public RcTest, public ::testing::WithParamInterface<PortalCase> {
protected:
    std::string first_portal_answers() const override { return std::string("[") + GetParam().answer + "]"; }
};

TEST_P(RcPortalFallbackTest, LeadsToTheBuiltInServer) {
    ASSERT_TRUE(rc_.wait("portal", "", 1));
    if (GetParam().wait_seconds > 0) {
        advance_and_pass(GetParam().wait_seconds - 1);
        EXPECT_EQ(rc_.count("connect"), 0u) << GetParam().why;
        advance(1);
    }
    ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 1)) << GetParam().why;
    std::vector<JsonValue> seen = rc_.records("connect");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json_text(seen[0].get(), "address"), "127.0.0.1") << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(Answers, RcPortalFallbackTest,
                         ::testing::Values(PortalCase{"{\"result\":5}", 0, "a refusal"},
                                           PortalCase{"{\"silence\":true}", 3, "no answer within 3 s"},
                                           PortalCase{"{\"drop\":true}", 0, "a close without answer"}));

// A changed rc.default_host skips the portal.
class RcDirectHostTest : public RcTest {
protected:
    std::string rc_settings() const override {
        return "rc.default_host=127.0.0.3\nrc.port=" + std::to_string(rc_.rc_port()) + "\n";
    }
};

TEST_F(RcDirectHostTest, ConnectsWithoutThePortal) {
    ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 1));
    std::vector<JsonValue> seen = rc_.records("connect");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json_text(seen[0].get(), "address"), "127.0.0.3");
    EXPECT_EQ(rc_.count("portal"), 0u);
}

TEST_F(RcClientTest, NetworkDownStopsTheLinkAndNetworkUpReconnectsThroughThePortal) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    // The probe sees the network come up: the link was not lost, nothing happens.
    ASSERT_TRUE(rc_.probe(true));
    advance_and_pass(11);
    ASSERT_TRUE(eventually([] { return mx_network_monitor_status() == 1; }));
    pass();
    EXPECT_EQ(rc_.count("connect"), 1u);
    // Down: the box closes the link.
    ASSERT_TRUE(rc_.probe(false));
    advance_and_pass(11);
    ASSERT_TRUE(rc_.wait("close", "", 1));
    EXPECT_TRUE(eventually([] { return rc_get_state() == RC_STATE_DISCONNECTED; }));
    // Up again: a retry 5 s later, which queries the portal.
    ASSERT_TRUE(rc_.portal("[" + server_at("127.0.0.2") + "]"));
    ASSERT_TRUE(rc_.on("REMOTE_CTRL_REQ", unbound_answer("K3")));
    ASSERT_TRUE(rc_.probe(true));
    advance_and_pass(11);
    ASSERT_TRUE(eventually([] { return mx_network_monitor_status() == 1; }));
    advance_and_pass(4);
    EXPECT_EQ(rc_.count("portal"), 1u);
    advance(1);
    ASSERT_TRUE(rc_.wait("recv", "REMOTE_CTRL_REQ", 2));
    EXPECT_EQ(rc_.count("portal"), 2u);
}

TEST_F(RcClientTest, TheModuleStopClosesTheLinkAndNothingRestartsIt) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    driver_.run([] { uninit_rc_module(); });
    ASSERT_TRUE(rc_.wait("close", "", 1));
    EXPECT_EQ(driver_.call([] { return rc_context() == nullptr ? 1 : 0; }), 1);
    ASSERT_TRUE(rc_.probe(true));
    advance_and_pass(400);
    advance_and_pass(11);
    EXPECT_EQ(rc_.count("recv", "REMOTE_CTRL_REQ"), 1u);
    EXPECT_EQ(rc_.count("portal"), 1u);
}

TEST_F(RcClientTest, BindNoticeAndUnbindChangeWhatCommandSixShows) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    ASSERT_TRUE(rc_.send_packets("[{\"name\":\"BOX_BIND_SUCCESS_NOTICE\",\"fields\":{\"user_id\":77,\"user_name\":\"ann\"}}]"));
    ASSERT_TRUE(eventually([] { return rc_is_bind_ok() == 1; }));
    std::string info = reply("{\"6\":[]}");
    EXPECT_NE(info.find("\"ann\""), std::string::npos) << info;
    EXPECT_EQ(info.find("AB12CD34"), std::string::npos) << info;
    EXPECT_NE(setting_file().find("system.is_box_ever_binded=1"), std::string::npos);

    // Command 9 unbinds; the server's answer brings a new key.
    ASSERT_TRUE(rc_.on("BOX_UNBIND_REQ",
                       "[{\"send\":[{\"name\":\"BOX_UNBIND_RESP\",\"fields\":{\"active_key\":\"NEWKEY99X\"}}]}]"));
    EXPECT_NE(reply("{\"9\":[]}").find('0'), std::string::npos);
    ASSERT_TRUE(rc_.wait("recv", "BOX_UNBIND_REQ", 1));
    ASSERT_TRUE(eventually([] { return rc_is_bind_ok() == 0; }));
    info = reply("{\"6\":[]}");
    EXPECT_NE(info.find("\"NEWKEY99\""), std::string::npos) << "cut to 8: " << info;
    EXPECT_EQ(info.find("\"ann\""), std::string::npos) << info;
}

TEST_F(RcClientTest, BoxLoginBindsThroughTheLinkWithoutLoggingTheTicket) {
    ASSERT_TRUE(rc_.wait("recv", "PATH_INFO_REQ", 1));
    ASSERT_TRUE(rc_.on("BOX_BIND_REQ", "[{\"send\":[{\"name\":\"BOX_BIND_USER_RESP\",\"fields\":{\"result\":0}}]}]"));
    // The answer may be handled at the manager's next pass: the binding flag is read in the same call.
    const int ret = driver_.call([] {
        const char ticket[] = "TICKET-SECRET";
        const int bind = rc_box_bind_user(42, "bob", 3, ticket, sizeof ticket - 1);
        return bind != 0 ? bind : 1000 + rc_is_box_binding();
    });
    EXPECT_EQ(ret, 1001) << "the bind is sent and the box is binding until its answer";
    ASSERT_TRUE(rc_.wait("recv", "BOX_BIND_REQ", 1));
    std::vector<JsonValue> bind = rc_.records("recv", "BOX_BIND_REQ");
    EXPECT_EQ(text_field(bind[0], "login_ticket"), "TICKET-SECRET");
    EXPECT_EQ(field(bind[0], "user_id"), 42);
    ASSERT_TRUE(eventually([] { return rc_is_box_binding() == 0; }));
    EXPECT_EQ(driver_.call([] { return rc_is_bind_ok(); }), 1);
    EXPECT_NE(reply("{\"6\":[]}").find("\"bob\""), std::string::npos);
    EXPECT_EQ(kxm_test::read_file_text(home_.runtime("running.log")).find("TICKET-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace control_test
