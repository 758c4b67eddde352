// nginx as a test peer: one nginx process on loopback for a test or a suite, with one server block
// per site on an address of 127.0.0.0/8 and a port free at start, a temporary prefix holding its
// configuration, document root, logs and temporary folders, a bounded lifetime, and its access log
// read back as records. The sites' directives are the test's own (locations, return, add_header,
// keepalive_requests, limit_rate, ssl_certificate ...); the helper only frames them.
//
// In the directives and http_directives, "{port0}", "{port1}", ... become the sites' ports and
// "{root}" the document root, so that one site can name another (a redirect to the second host).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class NginxServer {
public:
    struct Site {
        std::string address = "127.0.0.1";  // any address of 127.0.0.0/8
        std::string directives;             // inside the server block
        std::string listen_options;         // after the port on the listen line ("ssl")
    };
    // One request as the access log has it.
    struct Request {
        std::string address;  // the site's address and port
        u16 port = 0;
        u64 connection = 0;  // nginx's connection serial number: equal numbers share a connection
        u32 connection_requests = 0;
        int status = 0;
        u64 body_bytes = 0;
        std::string method;
        std::string target;
        std::string range;   // the Range header, empty when none
        std::string cookie;  // the Cookie header
        std::string host;    // the Host header
    };

    // Starts nginx and waits (at most 10 s) until every site accepts connections; ok() tells
    // whether it did. It ends when the object goes, or after lifetime_seconds should the test hang.
    explicit NginxServer(std::vector<Site> sites, std::string http_directives = "", u32 lifetime_seconds = 120);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // The nginx program, empty when it is not installed.
    static std::string program();

    bool ok() const { return process_.running(); }
    u16 port(size_t site = 0) const { return site < ports_.size() ? ports_[site] : 0; }
    const std::string& address(size_t site = 0) const { return sites_[site].address; }
    // "http://address:port" followed by path.
    std::string url(size_t site, const std::string& path) const;
    const std::string& root() const { return root_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }

    // Every request logged so far, in order; those of one site.
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(size_t site) const;
    // Empties the access log (nginx keeps appending to it).
    void clear_log() const;
    std::string error_log() const;

private:
    bool start(u32 lifetime_seconds);
    std::string config() const;
    std::string expand(const std::string& text) const;
    void stop();

    std::vector<Site> sites_;
    std::string http_directives_;
    TempDir prefix_;
    std::string root_;
    std::vector<u16> ports_;
    ServerProcess process_;
};

}  // namespace kxm_test
