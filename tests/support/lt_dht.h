// Real DHT nodes made of python3-libtorrent (tests/support/lt_dht.py) run from a test, on
// 127.0.0.1 and bounded in time: N holds no torrent, S seeds a small torrent and has announced it
// to N, and L, started on command, bootstraps only from the node the test names. Link
// PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class LibtorrentDht {
public:
    explicit LibtorrentDht(const std::string& work_dir, u32 lifetime_seconds = 180)
        : program_(launcher(work_dir)), server_(program_.c_str(), lifetime_seconds, {}, "/usr/bin/python3") {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
            if (name == "hash") {
                info_hash_ = from_hex(value);
                continue;
            }
            const u16 port = static_cast<u16>(std::stoi(value));
            if (name == "control") control_port_ = port;
            if (name == "n") n_port_ = port;
            if (name == "s") s_port_ = port;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    LibtorrentDht(const LibtorrentDht&) = delete;
    LibtorrentDht& operator=(const LibtorrentDht&) = delete;

    static bool installed() {
        int status = -1;
        run_command("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null", &status);
        return status == 0;
    }
    bool ok() const { return control_port_ != 0 && n_port_ != 0 && s_port_ != 0 && info_hash_.size() == 20; }
    u16 n_port() const { return n_port_; }
    u16 s_port() const { return s_port_; }
    const std::vector<u8>& info_hash() const { return info_hash_; }

    using Endpoints = std::vector<std::pair<std::string, u16>>;
    // The peers N gives for the torrent to a get_peers the script sends.
    Endpoints peers_at_n() { return endpoints(command("{\"op\":\"get_peers\"}"), "values"); }
    // Starts L, bootstrapped only from 127.0.0.1:bootstrap; its port, 0 on failure.
    u16 start_l(u16 bootstrap) {
        JsonValue answer = command("{\"op\":\"start_l\",\"bootstrap\":" + std::to_string(bootstrap) + "}");
        return static_cast<u16>(json_int(answer.get(), "port", 0));
    }
    // A session's routing table ("n" or "l"): its live nodes, and the node count of its
    // dht_stats_alert in *live.
    Endpoints table(const char* session, long long* live = nullptr) {
        JsonValue answer = command(std::string("{\"op\":\"table\",\"session\":\"") + session + "\"}");
        if (live != nullptr) *live = json_int(answer.get(), "live");
        return endpoints(answer, "nodes");
    }
    static bool holds(const Endpoints& list, u16 port) {
        for (const auto& e : list)
            if (e.first == "127.0.0.1" && e.second == port) return true;
        return false;
    }

private:
    static std::string launcher(const std::string& work_dir) {
        return stand_in_launcher("lt_dht.py", ", '--work', '" + work_dir + "'");
    }
    JsonValue command(const std::string& line) { return control_.command(line); }
    static Endpoints endpoints(const JsonValue& answer, const char* name) {
        Endpoints out;
        json_object* list = json_field(answer.get(), name);
        for (size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i) {
            json_object* pair = json_object_array_get_idx(list, i);
            if (json_object_array_length(pair) != 2) continue;
            out.emplace_back(json_object_get_string(json_object_array_get_idx(pair, 0)),
                             static_cast<u16>(json_object_get_int(json_object_array_get_idx(pair, 1))));
        }
        return out;
    }

    std::string program_;
    Python3Server server_;
    JsonLineControl control_;
    u16 control_port_ = 0, n_port_ = 0, s_port_ = 0;
    std::vector<u8> info_hash_;
};

}  // namespace kxm_test
