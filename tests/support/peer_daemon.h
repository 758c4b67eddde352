// A Debian server program (nginx or dnsmasq) run as a test peer on 127.0.0.1 at a free port, in a
// folder of the test's, through tests/support/peer_daemon.py; it stops when the object goes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class PeerDaemon {
public:
    // `program` is "nginx" (serves folder/www over TCP) or "dnsmasq" (answers DNS over UDP from
    // `options`).
    PeerDaemon(const std::string& folder, const std::string& program, const std::vector<std::string>& options = {},
               u32 lifetime_seconds = 60)
        : launcher_(launcher_program(folder, program, options)), server_(launcher_.c_str(), lifetime_seconds) {
        port_ = static_cast<u16>(std::atoi(server_.first_line().c_str()));
    }
    PeerDaemon(const PeerDaemon&) = delete;
    PeerDaemon& operator=(const PeerDaemon&) = delete;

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
    static std::string launcher_program(const std::string& folder, const std::string& program,
                                        const std::vector<std::string>& options) {
        const std::string script = source_path("tests/support/peer_daemon.py");
        std::string argv = "[" + quoted(script) + ", sys.argv[1], " + quoted(folder) + ", " + quoted(program);
        for (const std::string& option : options) argv += ", " + quoted(option);
        return "import runpy, sys\nsys.argv = " + argv + "]\nrunpy.run_path(" + quoted(script) +
               ", run_name='__main__')\n";
    }

    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
