// A python3-libtorrent leecher (tests/support/lt_leecher.py) run from a test on a loopback address
// of its own, refusing the addresses it is given through an ip_filter, so that every piece it gets
// comes from the peers left; bounded in time. Its status names every peer it has seen with the
// bytes it received from it, its hash failures and its pieces. Link PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class LibtorrentLeecher {
public:
    // Starts it on `address` and waits for its first announce to be answered (ok()), so that a
    // tracker lists it to the peers that announce afterwards.
    LibtorrentLeecher(const std::string& torrent, const std::string& save_path, const std::string& address,
                      const std::vector<std::string>& refused, u32 lifetime_seconds = 180)
        : program_(launcher(torrent, save_path, address, refused)),
          server_(program_.c_str(), lifetime_seconds, {}, "/usr/bin/python3") {
        std::istringstream words(server_.first_line());
        std::string word;
        u16 control_port = 0;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const u16 value = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            if (word.compare(0, eq, "control") == 0) control_port = value;
            if (word.compare(0, eq, "port") == 0) port_ = value;
        }
        if (control_port == 0 || !control_.connect_to(control_port)) port_ = 0;
    }
    LibtorrentLeecher(const LibtorrentLeecher&) = delete;
    LibtorrentLeecher& operator=(const LibtorrentLeecher&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }

    struct Peer {
        std::string id;  // the first 8 bytes of its peer id
        std::string address;
        u64 received = 0;  // the most bytes the leecher had from it
    };
    struct Status {
        bool ok = false;
        std::vector<Peer> peers;  // every peer seen since the start
        long long hash_failures = 0;
        long long failed_bytes = 0;
        long long payload = 0;    // payload bytes received
        std::vector<u32> pieces;  // the pieces it holds
        std::string text;         // the answer as it came
    };
    Status status() {
        Status out;
        JsonValue answer = control_.command("{\"op\":\"status\"}");
        json_object* peers = json_field(answer.get(), "peers");
        json_object* pieces = json_field(answer.get(), "pieces");
        if (peers == nullptr || pieces == nullptr) return out;
        out.ok = true;
        out.text = json_object_to_json_string(answer.get());
        for (size_t i = 0; i < json_object_array_length(peers); ++i) {
            json_object* peer = json_object_array_get_idx(peers, i);
            out.peers.push_back({json_text(peer, "id"), json_text(peer, "address"),
                                 static_cast<u64>(json_int(peer, "received", 0))});
        }
        for (size_t i = 0; i < json_object_array_length(pieces); ++i)
            out.pieces.push_back(static_cast<u32>(json_object_get_int(json_object_array_get_idx(pieces, i))));
        out.hash_failures = json_int(answer.get(), "hash_failures");
        out.failed_bytes = json_int(answer.get(), "failed_bytes");
        out.payload = json_int(answer.get(), "payload");
        return out;
    }

private:
    static std::string launcher(const std::string& torrent, const std::string& save_path, const std::string& address,
                                const std::vector<std::string>& refused) {
        std::string extra = ", '--torrent', '" + torrent + "', '--save', '" + save_path + "', '--address', '" + address + "'";
        for (const std::string& r : refused) extra += ", '--refuse', '" + r + "'";
        return stand_in_launcher("lt_leecher.py", extra);
    }

    std::string program_;
    Python3Server server_;
    JsonLineControl control_;
    u16 port_ = 0;
};

}  // namespace kxm_test
