// The BitTorrent tracker stand-in (tracker_stand_in.py) run from a test: its answer table is built
// here by path, its request log comes back as records. Link PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// Serves canned HTTP answers to a test and lets it check afterwards what was asked. Construction
// writes the answers, keyed by path, to a JSON file in a temporary folder, starts the server
// script with that file and a log file, and takes the port from the first line it prints. Check
// ok() before using url(). The two sides share only those files, so requests() parses the log
// afresh on each call and requests_to() filters that result.
class TrackerStandIn {
public:
    struct Answer {
        std::string body;     // bytes
        int status = 200;
        bool no_length = false;  // the close of the connection ends the body
        bool stall = false;      // never answers
    };
    struct Request {
        std::string line;   // "GET /path?query HTTP/1.0"
        std::string path;
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;

        // The value of a query key, empty when absent; the keys in their order.
        std::string key(const std::string& name) const {
            // The first match wins when a key is repeated; an absent key and one with an empty
            // value both give "".
            for (const auto& kv : keys())
                if (kv.first == name) return kv.second;
            return "";
        }
        // Splits at each '&' and then at the first '=' only, with no percent-decoding:
        // "a=1&b&c=x=y" gives (a, 1), (b, ""), (c, x=y). An empty query gives no pairs.
        std::vector<std::pair<std::string, std::string>> keys() const {
            std::vector<std::pair<std::string, std::string>> out;
            std::istringstream parts(query);
            std::string part;
            while (std::getline(parts, part, '&')) {
                size_t eq = part.find('=');
                out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
            }
            return out;
        }
        // The name must match the logged spelling exactly, case included; has_header() tells an
        // absent header from an empty one.
        std::string header(const std::string& name) const {
            for (const auto& h : headers)
                if (h.first == name) return h.second;
            return "";
        }
        bool has_header(const std::string& name) const {
            for (const auto& h : headers)
                if (h.first == name) return true;
            return false;
        }
    };

    explicit TrackerStandIn(const std::map<std::string, Answer>& answers, u32 lifetime_seconds = 120)
        : rules_path_(write_rules(dir_, answers)),
          log_path_(dir_.file("requests.log")),
          launcher_(launcher_program()),
          server_(launcher_.c_str(), lifetime_seconds, {rules_path_, log_path_}) {
        const std::string& line = server_.first_line();
        // "port=40123" gives 40123. Any other start, or the empty line of a failed launch, leaves
        // port_ at 0, which ok() reports as false.
        if (line.rfind("port=", 0) == 0) port_ = static_cast<u16>(std::stoi(line.substr(5)));
    }

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    // The path must bring its own leading slash, since none is added after the port.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::istringstream lines(read_file_text(log_path_));
        std::string text;
        while (std::getline(lines, text)) {
            json_object* record = json_tokener_parse(text.c_str());
            // A line that is not complete JSON is skipped; the next call reads it again.
            if (record == nullptr) continue;
            Request r;
            r.line = field(record, "line");
            r.path = field(record, "path");
            r.query = field(record, "query");
            json_object* headers = nullptr;
            if (json_object_object_get_ex(record, "headers", &headers)) {
                for (size_t i = 0; i < json_object_array_length(headers); ++i) {
                    json_object* pair = json_object_array_get_idx(headers, i);
                    r.headers.emplace_back(json_object_get_string(json_object_array_get_idx(pair, 0)),
                                           json_object_get_string(json_object_array_get_idx(pair, 1)));
                }
            }
            // Frees the headers and strings inside the record too, so everything kept in r had to
            // be copied before this.
            json_object_put(record);
            out.push_back(std::move(r));
        }
        return out;
    }
    std::vector<Request> requests_to(const std::string& path) const {
        std::vector<Request> out;
        for (Request& r : requests())
            if (r.path == path) out.push_back(std::move(r));
        return out;
    }

private:
    // Returns a copy, because json-c owns the text and it goes away with the record.
    static std::string field(json_object* record, const char* name) {
        json_object* value = nullptr;
        return json_object_object_get_ex(record, name, &value) ? json_object_get_string(value) : "";
    }
    static std::string write_rules(const TempDir& dir, const std::map<std::string, Answer>& answers) {
        json_object* rules = json_object_new_object();
        for (const auto& [path, answer] : answers) {
            json_object* rule = json_object_new_object();
            const auto* bytes = reinterpret_cast<const u8*>(answer.body.data());
            // Hex keeps bytes that JSON text could not carry unchanged: "d8:" is written as
            // "64383a".
            json_object_object_add(rule, "body_hex", json_object_new_string(to_hex(bytes, answer.body.size()).c_str()));
            json_object_object_add(rule, "status", json_object_new_int(answer.status));
            json_object_object_add(rule, "no_length", json_object_new_boolean(answer.no_length));
            json_object_object_add(rule, "stall", json_object_new_boolean(answer.stall));
            // Adding hands ownership of rule to rules, so the single put below releases the whole
            // tree.
            json_object_object_add(rules, path.c_str(), rule);
        }
        std::string path = dir.file("rules.json");
        write_file(path, std::string(json_object_to_json_string(rules)));
        json_object_put(rules);
        return path;
    }
    // Python3Server takes program text, so this short program runs the script by path. It puts the
    // script's path in argv[0] and keeps the rest: lifetime, rules file, log file. The '__main__'
    // name makes a main guard in the script run.
    static std::string launcher_program() {
        const std::string script = source_path("tests/support/tracker_stand_in.py");
        return "import runpy, sys\n"
               "sys.argv = ['" + script + "'] + sys.argv[1:]\n"
               "runpy.run_path('" + script + "', run_name='__main__')\n";
    }

    // Declaration order matters: members are initialised from top to bottom, so the folder and
    // rules file exist before the server starts, and destroyed in reverse, so the server goes
    // before its folder is removed.
    TempDir dir_;
    std::string rules_path_;
    std::string log_path_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
