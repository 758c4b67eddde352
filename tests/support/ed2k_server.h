// The eD2k server stand-in (tests/support/ed2k_server.py) run from a test: its ports, its switches,
// the sources it hands out and its log of what the clients sent, through its control port (see the
// script for the commands and records). Link PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class Ed2kServer {
public:
    struct Options {
        std::string ip = "127.0.0.1";  // TCP and UDP listen here; the control port on 127.0.0.1
        u16 port = 0;                  // 0: one with port + 4 free for UDP
        bool obfuscation = false;      // the server side of the link obfuscation
        std::string name = "stand-in server";
        u32 lifetime_seconds = 180;
    };

    explicit Ed2kServer(const Options& options)
        : options_(options), launcher_(launcher_program(options)), server_(launcher_.c_str(), options.lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const u16 value = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            const std::string name = word.substr(0, eq);
            if (name == "port") port_ = value;
            if (name == "udp") udp_port_ = value;
            if (name == "control") control_port_ = value;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    Ed2kServer(const Ed2kServer&) = delete;
    Ed2kServer& operator=(const Ed2kServer&) = delete;

    bool ok() const { return port_ != 0 && control_port_ != 0; }
    const std::string& ip() const { return options_.ip; }
    u16 port() const { return port_; }
    u16 udp_port() const { return udp_port_; }

    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    // {"op": "mode", <fields>} with the fields given as JSON text ("\"silent\": true").
    bool mode(const std::string& fields) { return ok_of(command("{\"op\":\"mode\"," + fields + "}")); }
    bool add_source(const std::string& hash_hex, u32 id, u16 port, u32 crypt = 0, const std::string& user_hash_hex = "") {
        std::string line = "{\"op\":\"add_source\",\"hash\":\"" + hash_hex + "\",\"id\":" + std::to_string(id) +
                           ",\"port\":" + std::to_string(port) + ",\"crypt\":" + std::to_string(crypt);
        if (!user_hash_hex.empty()) line += ",\"user_hash\":\"" + user_hash_hex + "\"";
        return ok_of(command(line + "}"));
    }
    // Raw bytes to the connection (enciphered on an obfuscated one), then `fill` zero bytes.
    bool send(long long conn, const std::string& hex, u32 fill = 0) {
        return ok_of(command("{\"op\":\"send\",\"conn\":" + std::to_string(conn) + ",\"hex\":\"" + hex +
                             "\",\"fill\":" + std::to_string(fill) + "}"));
    }
    bool drop(long long conn) { return ok_of(command("{\"op\":\"drop\",\"conn\":" + std::to_string(conn) + "}")); }
    bool wait(const std::string& event, int count, double timeout_s = 20) {
        return ok_of(command("{\"op\":\"wait\",\"event\":\"" + event + "\",\"count\":" + std::to_string(count) +
                             ",\"timeout\":" + std::to_string(timeout_s) + "}"));
    }
    std::vector<JsonValue> records(const std::string& event) {
        return control_.log_records(event, [](json_object*) { return true; });
    }
    size_t count(const std::string& event) { return records(event).size(); }
    bool clear() { return ok_of(command("{\"op\":\"clear\"}")); }

private:
    static bool ok_of(const JsonValue& answer) { return JsonLineControl::ok_of(answer); }
    static std::string launcher_program(const Options& o) {
        std::string extra = ", '--ip', '" + o.ip + "', '--port', '" + std::to_string(o.port) + "', '--name', '" +
                            o.name + "'";
        if (o.obfuscation) extra += ", '--obfuscation'";
        return stand_in_launcher("ed2k_server.py", extra);
    }

    Options options_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
    u16 udp_port_ = 0;
    u16 control_port_ = 0;
    JsonLineControl control_;
};

}  // namespace kxm_test
