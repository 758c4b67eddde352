// A scripted python3 peer of tests/support (tunnel_responder.py, cmd_server.py) run from a test: it
// gets its script of answers as JSON and a log file, listens on 127.0.0.1 and writes one log line
// per request it takes. It ends when the object goes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class ScriptedPeer {
public:
    // `program` relative to the source tree; `flags` are further arguments of the program.
    ScriptedPeer(const std::string& program, const std::string& script, const std::string& log,
                 const std::vector<std::string>& flags = {}, u32 lifetime_seconds = 60)
        : log_(log), launcher_(launcher(program, script, log, flags)), server_(launcher_.c_str(), lifetime_seconds) {
        port_ = static_cast<u16>(std::atoi(server_.first_line().c_str()));
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    u16 port() const { return port_; }  // 0 when it did not start
    // Every port of a peer that prints several on its line (empty when it did not start).
    std::vector<u16> ports() const {
        std::vector<u16> out;
        std::istringstream line(server_.first_line());
        unsigned value = 0;
        while (line >> value) out.push_back(static_cast<u16>(value));
        return out;
    }
    // The log lines so far, once there are at least `count` (waits up to 10 s).
    std::vector<std::string> lines(size_t count) const {
        std::vector<std::string> seen;
        for (int waited = 0; waited < 10000; waited += 10) {
            seen.clear();
            std::istringstream text(read_file_text(log_));
            std::string line;
            while (std::getline(text, line)) seen.push_back(line);
            if (seen.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen;
    }

private:
    static std::string launcher(const std::string& program, const std::string& script, const std::string& log,
                                const std::vector<std::string>& flags) {
        const std::string path = source_path(program);
        std::string argv = "['" + path + "', sys.argv[1], r'''" + script + "''', '" + log + "'";
        for (const std::string& flag : flags) argv += ", '" + flag + "'";
        return "import runpy, sys\nsys.argv = " + argv + "]\nrunpy.run_path('" + path + "', run_name='__main__')\n";
    }
    std::string log_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
