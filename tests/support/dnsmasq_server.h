// dnsmasq run as a test DNS server on 127.0.0.1 at a free UDP port, in a folder of the test's,
// through tests/support/dnsmasq_server.py, answering from its options alone; it stops when the
// object goes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class DnsmasqServer {
public:
    DnsmasqServer(const std::string& folder, const std::vector<std::string>& options, u32 lifetime_seconds = 60)
        : launcher_(launcher_program(folder, options)), server_(launcher_.c_str(), lifetime_seconds) {
        port_ = static_cast<u16>(std::atoi(server_.first_line().c_str()));
    }
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }  // host order

private:
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    }
    static std::string launcher_program(const std::string& folder, const std::vector<std::string>& options) {
        const std::string script = source_path("tests/support/dnsmasq_server.py");
        std::string argv = "[" + quoted(script) + ", sys.argv[1], " + quoted(folder);
        for (const std::string& option : options) argv += ", " + quoted(option);
        return "import runpy, sys\nsys.argv = " + argv + "]\nrunpy.run_path(" + quoted(script) +
               ", run_name='__main__')\n";
    }

    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
