// The misbehaving HTTP server (misbehaving_http.py) run from a test: its answer table is the test's
// JSON text (see the script for the fields), its request log comes back as records.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// The rules go to a file, a small launcher starts the script on it, and both logs are read afresh
// at each query, so a later call can return more than an earlier one.
class MisbehavingHttpServer {
public:
    struct Request {
        int connection = 0;  // equal numbers share a connection
        std::string target;
        std::string range;
        std::string cookie;
        std::string host;
        std::string method;
        u64 body_bytes = 0;       // request body bytes received (by its Content-Length)
        std::string body_sha256;  // hex
    };

    explicit MisbehavingHttpServer(const std::string& rules_json, u32 lifetime_seconds = 60)
        : rules_path_(write_rules(dir_, rules_json)),
          log_path_(dir_.file("requests.log")),
          launcher_(launcher_program(rules_path_, log_path_)),
          server_(launcher_.c_str(), lifetime_seconds) {
        const std::string& line = server_.first_line();
        // "port=40123" gives 40123; with any other first line port_ stays 0 and ok() is false.
        if (line.rfind("port=", 0) == 0) port_ = static_cast<u16>(std::stoi(line.substr(5)));
    }

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::istringstream lines(read_file_text(log_path_));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            std::string field;
            while (std::getline(split, field, '\t')) fields.push_back(field);
            // Pads a short line so that fields[7] exists; getline also gives no field after a
            // final tab. A line of just "3", a tab and "/a" becomes connection 3, target "/a", 0
            // body bytes and empty texts.
            fields.resize(8);
            out.push_back({std::atoi(fields[0].c_str()), fields[1], fields[2], fields[3], fields[4], fields[5],
                           std::strtoull(fields[6].c_str(), nullptr, 10), fields[7]});
        }
        return out;
    }

    // Bytes the server wrote in its answers to target (heads and bodies), so far.
    u64 bytes_served(const std::string& target) const {
        u64 total = 0;
        std::istringstream lines(read_file_text(log_path_ + ".served"));
        std::string line;
        while (std::getline(lines, line)) {
            // The count stands after the last tab, and everything before it must equal target, so
            // "/a" does not match "/ab". Two lines for "/a" with 100 and 50 add up to 150.
            const size_t tab = line.rfind('\t');
            if (tab != std::string::npos && line.compare(0, tab, target) == 0)
                total += std::strtoull(line.c_str() + tab + 1, nullptr, 10);
        }
        return total;
    }

private:
    static std::string write_rules(const TempDir& dir, const std::string& json) {
        std::string path = dir.file("rules.json");
        write_file(path, json);
        return path;
    }
    // The launcher's own first argument becomes the script's lifetime: Python evaluates the list
    // before it replaces sys.argv. The paths stand in single-quoted Python literals, so they must
    // hold no quote or backslash.
    static std::string launcher_program(const std::string& rules, const std::string& log) {
        const std::string script = source_path("tests/support/misbehaving_http.py");
        return "import runpy, sys\n"
               "sys.argv = ['" + script + "', '--rules', '" + rules + "', '--log', '" + log +
               "', '--lifetime', sys.argv[1]]\n"
               "runpy.run_path('" + script + "', run_name='__main__')\n";
    }

    // The declaration order matters: each initialiser uses members above it, and server_ is
    // destroyed before the folder its files are in.
    TempDir dir_;
    std::string rules_path_;
    std::string log_path_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
