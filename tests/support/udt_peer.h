// tests/support/udt_peer.py from a test: one reliable-UDP endpoint on 127.0.0.1 that opens or
// accepts a connection with the box, streams a file each way, misbehaves on command and counts
// every packet it sent and got. Answers come back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class UdtPeer {
public:
    // `options`: more command-line options of the script, each a python string literal with its
    // leading comma (", '--rto', '200'").
    explicit UdtPeer(const std::string& peer_id = "UDTPEERPY0000001", const std::string& options = "",
                     u32 lifetime_seconds = 300)
        : launcher_(stand_in_launcher("udt_peer.py", ", '--peer-id', '" + peer_id + "'" + options)),
          server_(launcher_.c_str(), lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = word.substr(0, eq);
            const u32 value = static_cast<u32>(std::stoul(word.substr(eq + 1)));
            if (name == "control") control_port_ = static_cast<u16>(value);
            if (name == "udp") udp_port_ = static_cast<u16>(value);
            if (name == "second") second_port_ = static_cast<u16>(value);
            if (name == "hash") hash_ = value;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    UdtPeer(const UdtPeer&) = delete;
    UdtPeer& operator=(const UdtPeer&) = delete;

    bool ok() const { return control_port_ != 0 && udp_port_ != 0; }
    u16 udp_port() const { return udp_port_; }
    u16 second_port() const { return second_port_; }
    u32 hash() const { return hash_; }

    // One control request (a JSON object as text); its answer.
    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    bool ok_of(const std::string& json_line) { return JsonLineControl::ok_of(command(json_line)); }
    bool wait(const std::string& event, int count = 1, int timeout_s = 30) {
        return ok_of("{\"op\":\"wait\",\"event\":\"" + event + "\",\"count\":" + std::to_string(count) +
                     ",\"timeout\":" + std::to_string(timeout_s) + "}");
    }
    // The peer's counters: "counts" and "max_length" keyed "in:udt_ack", "out:udt_data" ...
    JsonValue state() { return command("{\"op\":\"state\"}"); }
    i64 count(const std::string& key) { return number(state(), "counts", key); }
    i64 max_length(const std::string& key) { return number(state(), "max_length", key); }

    static i64 number(const JsonValue& answer, const std::string& table, const std::string& key) {
        json_object* field = json_field(json_field(answer.get(), table.c_str()), key.c_str());
        return field != nullptr ? json_object_get_int64(field) : 0;
    }

private:
    std::string launcher_;
    Python3Server server_;
    u16 control_port_ = 0;
    u16 udp_port_ = 0;
    u16 second_port_ = 0;
    u32 hash_ = 0;
    JsonLineControl control_;
};

}  // namespace kxm_test
