// HTTP pipes to https URLs against nginx ssl servers on 127.0.0.1 with certificates of a test CA
// made at run time, which the engine trusts through "tls.ca_file": files of the edge sizes arrive
// intact over several ranged pipes that keep their connections, certificates that must be refused
// end the pipe before any request with the resource dead, a redirect from http leads to https, and
// the scheme alone decides whether TLS is spoken.
// test-labels: integration
// test-timeout: 300
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "async/socket_proxy.h"
#include "async/socket_tls.h"
#include "engine/connect/http_errors.h"
#include "tests/engine/connect/http_pipe_env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"

namespace kxm_test {
namespace {

// The URL parser takes a host with a port only when the host has a dot, so the name is one under
// "localhost", answered by the static host map.
const char kName[] = "tls.localhost";

enum Site {
    kByName = 0,     // certificate for the name
    kByAddress,      // certificate for 127.0.0.1
    kOtherName,      // certificate for another host
    kExpired,        // dates in the past
    kSelfSigned,
    kOldTls,         // TLS 1.1 only
    kPlain,          // no TLS
    kSiteCount,
};

struct ServedFile {
    std::string name;
    u64 size;
};
const ServedFile kFiles[] = {{"s1.bin", 1},          {"s16383.bin", 16383},          {"s16384.bin", 16384},
                             {"s16385.bin", 16385},  {"s5u1.bin", 4 * 16384 + 1},    {"s1m1.bin", (1u << 20) + 1}};

class HttpPipeTls : public EngineFixture {
protected:
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        if (!ca_->ok()) return;
        const std::string both = "DNS:" + std::string(kName) + ",IP:127.0.0.1";
        TestCa::Pair by_name = ca_->issue("by-name", "DNS:" + std::string(kName));
        TestCa::Pair by_address = ca_->issue("by-address", "IP:127.0.0.1");
        TestCa::Pair other = ca_->issue("other-name", "DNS:other.test");
        TestCa::Pair expired = ca_->issue("expired", both, "20200101000000Z", "20200201000000Z");
        TestCa::Pair self = ca_->self_signed("self-signed", both);
        TestCa::Pair good = ca_->issue("good", both);
        for (const TestCa::Pair* pair : {&by_name, &by_address, &other, &expired, &self, &good})
            if (pair->certificate.empty()) return;

        std::vector<NginxServer::Site> sites(kSiteCount);
        for (NginxServer::Site& site : sites) site.listen_options = "ssl";
        sites[kByName].directives = TestCa::nginx_directives(by_name);
        sites[kByAddress].directives = TestCa::nginx_directives(by_address);
        sites[kOtherName].directives = TestCa::nginx_directives(other);
        sites[kExpired].directives = TestCa::nginx_directives(expired);
        sites[kSelfSigned].directives = TestCa::nginx_directives(self);
        sites[kOldTls].directives =
            TestCa::nginx_directives(good) + "ssl_protocols TLSv1.1;\nssl_ciphers DEFAULT@SECLEVEL=0;\n";
        sites[kPlain].listen_options = "";
        sites[kPlain].directives =
            "location = /to-tls { return 302 https://" + std::string(kName) + ":{port0}/s16385.bin; }\n";
        nginx_ = new NginxServer(sites);
        if (!nginx_->ok()) return;
        u32 seed = 11;
        for (const ServedFile& f : kFiles) write_file(nginx_->file(f.name), random_bytes(f.size, seed++));
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete ca_;
        nginx_ = nullptr;
        ca_ = nullptr;
    }
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_TRUE(ca_ != nullptr && ca_->ok()) << (ca_ != nullptr ? ca_->log() : "");
        ASSERT_TRUE(nginx_ != nullptr && nginx_->ok())
            << "nginx did not start (scripts/install-deps installs it): " << (nginx_ != nullptr ? nginx_->error_log() : "");
        nginx_->clear_log();
        // Only the test CA is trusted: the system's anchors stay out.
        start("tls.ca_file=" + ca_->ca_file() + "\ntls.ca_dir=\n");
        // The name from the static host map: no lookup at all.
        ASSERT_EQ(on_engine([] { return dns_add_domain_ip(kName, "127.0.0.1"); }), SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(on_engine([] { return static_cast<int>(socket_tls_live_count()); }), 0) << "a TLS record was left";
        EngineFixture::TearDown();
    }
    static std::string url(Site site, const std::string& host, const std::string& path, const char* scheme = "https") {
        return std::string(scheme) + "://" + host + ":" + std::to_string(nginx_->port(site)) + path;
    }
    static std::vector<NginxServer::Request> gets_to(Site site) {
        std::vector<NginxServer::Request> out;
        for (auto& r : nginx_->requests_to(site))
            if (r.method == "GET") out.push_back(r);
        return out;
    }
    // The run ends with s16385.bin intact, fetched by one GET from the site with the name's
    // certificate; that request.
    static NginxServer::Request expect_whole_file_by_name(PipeRun& run, RecordingDataSide& side) {
        Probe done = run.settle();
        EXPECT_FALSE(done.failed()) << done.last_error;
        EXPECT_EQ(sha256_of(side.file_path(), 0, 16385), sha256_of(nginx_->file("s16385.bin"), 0, 16385));
        auto served = gets_to(kByName);
        EXPECT_EQ(served.size(), 1u);
        if (served.empty()) return {};
        EXPECT_EQ(served[0].status, 200);
        return served[0];
    }
    static TestCa* ca_;
    static NginxServer* nginx_;
};
TestCa* HttpPipeTls::ca_ = nullptr;
NginxServer* HttpPipeTls::nginx_ = nullptr;

TEST_F(HttpPipeTls, EdgeSizesArriveIntactOverRangedPipesThatKeepTheirConnections) {
    struct Host {
        Site site;
        const char* host;
    };
    const Host hosts[] = {{kByName, kName}, {kByAddress, "127.0.0.1"}};
    for (const Host& h : hosts) {
        for (const ServedFile& f : kFiles) {
            SCOPED_TRACE(std::string(h.host) + " " + f.name);
            nginx_->clear_log();
            u32 units = compute_unit_num(f.size);
            // Up to two pipes on one resource; each asks for the first half of its block, then at
            // its first notice for the second half, which goes on the same connection.
            u32 pipes = units > 1 ? 2 : 1;
            RecordingDataSide side(f.size);
            std::map<DATA_PIPE*, RANGE> second;
            side.on_notify([&](DATA_PIPE* pipe) {
                auto it = second.find(pipe);
                if (it != second.end() && it->second.num > 0) {
                    RANGE next = it->second;
                    it->second.num = 0;
                    EXPECT_EQ(http_pipe_change_ranges(pipe, &next), SUCCESS);
                }
                return 0;
            });
            std::unique_ptr<PipeRun> first(new PipeRun(side, url(h.site, h.host, "/" + f.name)));
            ASSERT_EQ(first->created(), SUCCESS);
            std::vector<std::unique_ptr<PipeRun>> runs;
            runs.push_back(std::move(first));
            if (pipes == 2) runs.emplace_back(new PipeRun(side, "", true, runs[0]->resource()));
            u32 requests = 0;
            for (u32 i = 0; i < pipes; ++i) {
                u32 from = units * i / pipes;
                u32 to = units * (i + 1) / pipes;
                u32 half = (to - from + 1) / 2;
                RANGE later = {from + half, to - from - half};
                requests += later.num > 0 ? 2 : 1;
                ASSERT_EQ(runs[i]->on([&](HTTP_PIPE* p) {
                              second[&p->head] = later;
                              RANGE now = {from, half};
                              return http_pipe_change_ranges(&p->head, &now);
                          }),
                          SUCCESS);
            }
            for (auto& run : runs) {
                Probe done = run->settle();
                EXPECT_FALSE(done.failed()) << done.last_error;
            }
            auto received = side.received();
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].index, 0u);
            EXPECT_EQ(received[0].num, units);
            EXPECT_EQ(sha256_of(side.file_path(), 0, f.size), sha256_of(nginx_->file(f.name), 0, f.size));
            auto logged = gets_to(h.site);
            EXPECT_EQ(logged.size(), requests);
            std::set<u64> connections;
            for (auto& r : logged) {
                EXPECT_EQ(r.status, r.range.empty() ? 200 : 206) << r.range;  // the whole file goes without a Range
                connections.insert(r.connection);
            }
            EXPECT_EQ(connections.size(), pipes) << "each pipe kept its connection";
            EXPECT_EQ(side.outstanding_buffers(), 0u);
            while (!runs.empty()) runs.pop_back();  // the pipe that owns the resource goes last
        }
    }
}

TEST_F(HttpPipeTls, RefusedServersEndThePipeBeforeAnyRequest) {
    struct Case {
        Site site;
        const char* host;
        int error;
        const char* why;
    };
    const Case cases[] = {
        {kOtherName, kName, HTTP_ERR_TLS_CERTIFICATE, "a certificate for another host"},
        {kByName, "127.0.0.1", HTTP_ERR_TLS_CERTIFICATE, "an address is not matched against names"},
        {kByAddress, kName, HTTP_ERR_TLS_CERTIFICATE, "nor a name against addresses"},
        {kExpired, kName, HTTP_ERR_TLS_CERTIFICATE, "a certificate whose dates are past"},
        {kSelfSigned, kName, HTTP_ERR_TLS_CERTIFICATE, "a certificate that signs itself"},
        {kOldTls, kName, HTTP_ERR_TLS_HANDSHAKE, "a server that speaks only TLS 1.1"},
        {kPlain, kName, HTTP_ERR_TLS_HANDSHAKE, "a server that speaks no TLS at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        nginx_->clear_log();
        RecordingDataSide side;
        PipeRun run(side, url(c.site, c.host, "/s16385.bin"));
        ASSERT_EQ(run.open(), SUCCESS);
        Probe done = run.settle();
        EXPECT_TRUE(done.failed());
        EXPECT_EQ(done.last_error, c.error);
        EXPECT_EQ(done.resource_error, c.error);
        EXPECT_EQ(done.resource_state, RESOURCE_STATE_ABANDONED);
        EXPECT_TRUE(gets_to(c.site).empty()) << "no request went out";
        EXPECT_TRUE(side.puts().empty());
    }
}

TEST_F(HttpPipeTls, TheSchemeAloneDecidesWhetherTlsIsSpoken) {
    {
        SCOPED_TRACE("a redirect from http to https on another port");
        RecordingDataSide side;
        PipeRun run(side, url(kPlain, kName, "/to-tls", "http"));
        ASSERT_EQ(run.open(), SUCCESS);
        expect_whole_file_by_name(run, side);
        EXPECT_EQ(gets_to(kPlain).size(), 1u);
    }
    {
        SCOPED_TRACE("an http URL to a TLS port stays plain");
        nginx_->clear_log();
        RecordingDataSide side;
        PipeRun run(side, url(kByAddress, "127.0.0.1", "/s1.bin", "http"));
        ASSERT_EQ(run.open(), SUCCESS);
        EXPECT_TRUE(run.settle().failed());
        auto seen = gets_to(kByAddress);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].status, 400) << "nginx: a plain HTTP request sent to an HTTPS port";
        EXPECT_TRUE(side.puts().empty());
    }
}

// The small HTTP client's requests run on pipes marked with its request id, which take the socket
// API's unlimited forms and send the engine's cookie line: the same TLS layer carries them.
TEST_F(HttpPipeTls, APipeOfTheSmallHttpClientSpeaksTlsToo) {
    RecordingDataSide side;
    PipeRun run(side, url(kByName, kName, "/s16385.bin"));
    ASSERT_EQ(run.created(), SUCCESS);
    ASSERT_EQ(run.on([](HTTP_PIPE* p) {
                  p->head.mini_http_id = 7;
                  return http_pipe_open(&p->head);
              }),
              SUCCESS);
    std::string cookie = expect_whole_file_by_name(run, side).cookie;
    EXPECT_EQ(cookie.rfind("TE=", 0), 0u) << "the engine's cookie line: " << cookie;
}

}  // namespace
}  // namespace kxm_test
