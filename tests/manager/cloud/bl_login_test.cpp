// Box login against the python login stand-in (tests/support/login_stand_in.py), which decrypts the
// two RSA blocks with a key pair the openssl CLI makes for the suite: the request's fields and the
// digest, the answer results, the fallback from the login host's first port to its second, the
// portal and the listed servers (8 of them at most), a login already under way, servers that never
// answer, and what the logs do not hold.
// test-labels: integration

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "manager/cloud/bl_login.h"
#include "manager/core/mx_settings.h"
#include "tests/support/control_env.h"
#include "tests/support/scripted_peer.h"

namespace control_test {
namespace {

struct Bound {
    u64 user_id;
    std::string name;
    std::string ticket;
};
std::vector<Bound> g_bound;

int record_bind(u64 user_id, const char* name, u32 name_length, const char* ticket, u32 ticket_length) {
    g_bound.push_back(Bound{user_id, std::string(name, name_length), std::string(ticket, ticket_length)});
    return 0;
}

class BoxLogin : public ControlTest {
protected:
    static void SetUpTestSuite() {
        keys_ = new kxm_test::TempDir();
        kxm_test::run_command("openssl genrsa -out " + keys_->file("key.pem") + " 1024 2>/dev/null && openssl rsa -in " +
                              keys_->file("key.pem") + " -RSAPublicKey_out -outform DER -out " +
                              keys_->file("key.der") + " 2>/dev/null");
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    void before_start() override {
        g_bound.clear();
        engine_.set_version("1.12.2.0");
        verbose_ = fopen(home_.runtime("verbose.log").c_str(), "w");
        kxm_set_verbose_file(verbose_);
    }
    void TearDown() override {
        ControlTest::TearDown();
        kxm_set_verbose_file(nullptr);
        if (verbose_ != nullptr) fclose(verbose_);
        bl_set_answer_timeout_for_test(0);
    }
    std::string extra_settings() const override {
        return "box_login.rsa_public_key=" + keys_->file("key.der") + "\n";
    }

    // A stand-in with `listeners` ports answering `script`; the login host's two ports and the
    // portal's two ports become the listeners named (-1: a port where nobody listens).
    void serve(const std::string& script, int listeners, int login_port, int login_second, int portal_port,
               int portal_second) {
        peer_ = std::make_unique<kxm_test::ScriptedPeer>(
            "tests/support/login_stand_in.py", script, log_.file("log"),
            std::vector<std::string>{std::to_string(listeners), keys_->file("key.pem")});
        ports_ = peer_->ports();
        ASSERT_EQ(ports_.size(), static_cast<size_t>(listeners));
        const u16 closed = kxm_test::closed_loopback_port();
        auto port = [&](int listener) { return std::to_string(listener < 0 ? closed : ports_[listener]); };
        set("box_login.login_port", port(login_port));
        set("box_login.login_second_port", port(login_second));
        set("box_login.portal_port", port(portal_port));
        set("box_login.portal_second_port", port(portal_second));
    }
    void set(const std::string& key, const std::string& value) {
        driver_.run([&] { mx_settings_set_str_item(key.c_str(), value.c_str()); });
    }
    int login(const std::string& name, const std::string& password) {
        return driver_.call([&] { return bl_query_userid(name.c_str(), password.c_str(), record_bind); });
    }
    int state() {
        return driver_.call([] { return bl_box_get_login_state(); });
    }
    // Waits up to 10 s for the login to leave state 1; the state then.
    int outcome() {
        for (int waited = 0; waited < 10000 && state() == BL_STATE_LOGGING_IN; waited += 20) usleep(20 * 1000);
        return state();
    }
    // Python's reading of an expression over the logged requests `log` (a list of dicts).
    std::string python(const std::string& expression) {
        return kxm_test::run_python3("import json, hashlib\nlog = [json.loads(l) for l in open('" + log_.file("log") +
                                     "')]\nprint(" + expression + ")\n");
    }
    // Waits up to 10 s until the stand-in has logged `count` requests.
    bool logged(size_t count) {
        for (int waited = 0; waited < 10000; waited += 20) {
            const std::string text = kxm_test::read_file_text(log_.file("log"));
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // Listener and command of each logged request, as "0:1 1:23 ...".
    std::string route() {
        return python("' '.join('%d:%d' % (e['listener'], e['command']) for e in log)");
    }
    std::string logs() const {
        return kxm_test::read_file_text(home_.runtime("running.log")) + kxm_test::read_file_text(home_.runtime("verbose.log")) +
               setting_file();
    }

    static kxm_test::TempDir* keys_;
    kxm_test::TempDir log_;
    std::unique_ptr<kxm_test::ScriptedPeer> peer_;
    std::vector<u16> ports_;
    FILE* verbose_ = nullptr;
};

kxm_test::TempDir* BoxLogin::keys_ = nullptr;

TEST_F(BoxLogin, RequestCarriesTheDigestAndBothHalvesUnderTheKey) {
    ASSERT_EQ(kxm_test::read_file_bytes(keys_->file("key.der")).size(), 140u) << "openssl made the key";
    serve(R"([{"result": 0, "user_id": 123456789012, "ticket": "T1CK3T-xyz"}])", 1, 0, -1, -1, -1);
    ASSERT_EQ(login("alice", "s3cret pw"), 0);
    EXPECT_EQ(outcome(), BL_STATE_LOGGED_IN);
    ASSERT_EQ(g_bound.size(), 1u);
    EXPECT_EQ(g_bound[0].user_id, 123456789012u);
    EXPECT_EQ(g_bound[0].name, "alice");
    EXPECT_EQ(g_bound[0].ticket, "T1CK3T-xyz");

    const std::string digest = "hashlib.md5(hashlib.md5(b's3cret pw').hexdigest().encode()).hexdigest()";
    EXPECT_EQ(route(), "0:1\n");
    EXPECT_EQ(python("[(e['version'], e['client_word'], e['reserved'], e['length_ok'], e['spare']) for e in log]"),
              "[(100, 0, 0, True, 0)]\n");
    EXPECT_EQ(python("log[0]['name'], log[0]['zero8'], log[0]['zero32'], log[0]['fixed'], log[0]['version_text']"),
              "alice 0 0 15 1.12.2.0\n");
    EXPECT_EQ(python("log[0]['digest'] == " + digest), "True\n");
    EXPECT_EQ(python("log[0]['encrypted_length'], len(log[0]['peer_id'])"), "256 16\n");
    // Each block: its half of the digest and 8 characters from the hex alphabet.
    EXPECT_EQ(python("[(b[:16], len(b), all(c in '0123456789ABCDEF' for c in b[16:])) for b in log[0]['blocks']] == "
                     "[(" + digest + "[:16], 24, True), (" + digest + "[16:], 24, True)]"),
              "True\n");

    const std::string secret_digest = python(digest);
    const std::string logged = logs();
    EXPECT_NE(kxm_test::read_file_text(home_.runtime("verbose.log")).find("box login"), std::string::npos);
    for (const std::string& secret : {std::string("s3cret"), secret_digest.substr(0, 32), std::string("T1CK3T")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

TEST_F(BoxLogin, ResultsOtherThanZeroAndEightRefuse) {
    for (int result : {3, 4, 200}) {
        SCOPED_TRACE(result);
        serve("[{\"result\": " + std::to_string(result) + "}]", 1, 0, -1, -1, -1);
        ASSERT_EQ(login("bob", "pw"), 0);
        EXPECT_EQ(outcome(), BL_STATE_FAILED);
        EXPECT_EQ(driver_.call([] { return bl_box_get_last_result(); }), result);
        EXPECT_EQ(route(), "0:1\n") << "nothing else is tried";
    }
    EXPECT_TRUE(g_bound.empty());
}

TEST_F(BoxLogin, FallsBackToTheSecondPortThePortalAndEightListedServers) {
    // Ports 0 and 1 close without answering; the portal (2) lists a name too long for its field
    // and then ten servers (3 to 12), each saying "try elsewhere".
    std::string servers = R"([["127.0.0.1:padding-more", "$3"])";
    for (int i = 3; i <= 12; ++i) servers += ", [\"127.0.0.1\", \"$" + std::to_string(i) + "\"]";
    std::string script = R"([{"close": true}, {"close": true}, {"servers": )" + servers + "]}";
    for (int i = 0; i < 10; ++i) script += R"(, {"result": 8})";
    serve(script + "]", 13, 0, 1, 2, -1);
    ASSERT_EQ(login("carol", "pw"), 0);
    EXPECT_EQ(outcome(), BL_STATE_FAILED) << "nothing is left once the eighth server refused";
    EXPECT_EQ(route(), "0:1 1:1 2:23 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1\n");
    EXPECT_EQ(python("log[2]['fixed'], log[2]['version_text'], log[2]['host'], log[2]['address'], log[2]['port'], "
                     "log[2]['value']"),
              "15 1.12.2.0 127.0.0.1 0.0.0.0 " + std::to_string(ports_[1]) + " 3\n");
    EXPECT_EQ(python("log[0]['blocks'][0][:16] == log[1]['blocks'][0][:16] and log[0]['blocks'] != log[1]['blocks']"),
              "True\n")
        << "each request draws new random characters";
    EXPECT_TRUE(g_bound.empty());
}

TEST_F(BoxLogin, TryElsewhereAsksThePortalOnItsSecondPort) {
    serve(R"([{"result": 8}, {"servers": [["127.0.0.1", "$2"]]}, {"result": 0, "user_id": 7, "ticket": "t"}])", 3, 0, -1,
          -1, 1);
    ASSERT_EQ(login("dave", "pw"), 0);
    EXPECT_EQ(outcome(), BL_STATE_LOGGED_IN);
    EXPECT_EQ(route(), "0:1 1:23 2:1\n");
    EXPECT_EQ(python("log[1]['port']"), std::to_string(ports_[0]) + "\n") << "the server that said so";
    ASSERT_EQ(g_bound.size(), 1u);
    EXPECT_EQ(g_bound[0].user_id, 7u);
}

TEST_F(BoxLogin, SilentServersEndTheLoginAsFailed) {
    driver_.run([] { bl_set_answer_timeout_for_test(1); });
    serve(R"([{"silent": true}, {"silent": true}, {"silent": true}])", 3, 0, 1, 2, -1);
    ASSERT_EQ(login("erin", "pw"), 0);
    EXPECT_EQ(login("erin", "pw"), BL_ERR_BUSY) << "the same login is under way";
    EXPECT_EQ(outcome(), BL_STATE_FAILED);
    EXPECT_EQ(route(), "0:1 1:1 2:23\n");
    // A failed login starts afresh with the same credentials.
    serve(R"([{"result": 0, "user_id": 9, "ticket": "t"}])", 1, 0, -1, -1, -1);
    EXPECT_EQ(login("erin", "pw"), 0);
    EXPECT_EQ(outcome(), BL_STATE_LOGGED_IN);
}

TEST_F(BoxLogin, OtherCredentialsReplaceARunningLogin) {
    serve(R"([{"silent": true}, {"result": 0, "user_id": 5, "ticket": "t"}])", 1, 0, -1, -1, -1);
    ASSERT_EQ(login("frank", "one"), 0);
    // The stand-in answers in the order the requests come: the first must be there first.
    ASSERT_TRUE(logged(1));
    ASSERT_EQ(login("frank", "two"), 0);
    EXPECT_EQ(outcome(), BL_STATE_LOGGED_IN);
    EXPECT_EQ(python("[e['digest'] == hashlib.md5(hashlib.md5(p).hexdigest().encode()).hexdigest() for e, p in "
                     "zip(log, [b'one', b'two'])]"),
              "[True, True]\n");
    ASSERT_EQ(g_bound.size(), 1u);
}

TEST_F(BoxLogin, KeyAndServerProblemsAreAnsweredAtOnce) {
    serve("[]", 1, 0, -1, -1, -1);
    set("box_login.rsa_public_key", home_.cfg("missing.der"));
    EXPECT_EQ(login("gina", "pw"), BL_RSA_ERR_KEY);
    ASSERT_TRUE(kxm_test::write_file(home_.cfg("bad.der"), "not a key"));
    set("box_login.rsa_public_key", home_.cfg("bad.der"));
    EXPECT_EQ(login("gina", "pw"), BL_RSA_ERR_KEY);
    EXPECT_EQ(state(), BL_STATE_IDLE);
    EXPECT_EQ(kxm_test::read_file_text(log_.file("log")), "") << "nothing was sent";
}

TEST(BoxLoginParts, DigestAndResultTexts) {
    char digest[BL_DIGEST_DIGITS + 1];
    get_md5passwd("", 0, digest);
    EXPECT_STREQ(digest, "74be16979710d4c4e7c6647856088456") << "MD5 of the hex MD5 of nothing";
    char text[64];
    bl_box_get_login_err(3, text, sizeof text);
    EXPECT_STREQ(text, "\xd3\xc3\xbb\xa7\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3");
    bl_box_get_login_err(5, text, sizeof text);
    EXPECT_STREQ(text, "\xce\xb4\xd6\xaa\xb4\xed\xce\xf3");
    bl_box_get_login_err(0, text, sizeof text);
    EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace control_test
