// The remote-control server and portal stand-in rc_server.py run from a test: its ports, its
// scripts and its log of decoded packets (see rc_server.py for the control commands). Records come
// back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class RcStandIn {
public:
    // addresses: where the remote-control port listens, comma-separated ("127.0.0.1,127.0.0.2").
    explicit RcStandIn(const std::string& addresses = "127.0.0.1", u32 lifetime_seconds = 180)
        : launcher_(launcher_program(addresses)), server_(launcher_.c_str(), lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = word.substr(0, eq);
            const u16 port = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            if (name == "control") control_port_ = port;
            if (name == "rc") rc_port_ = port;
            if (name == "portal") portal_port_ = port;
            if (name == "probe") probe_port_ = port;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    RcStandIn(const RcStandIn&) = delete;
    RcStandIn& operator=(const RcStandIn&) = delete;

    bool ok() const { return control_.connected() && rc_port_ != 0 && portal_port_ != 0; }
    u16 rc_port() const { return rc_port_; }
    u16 portal_port() const { return portal_port_; }
    u16 probe_port() const { return probe_port_; }

    // One control command (a JSON object as text); the answer object.
    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    bool ok_command(const std::string& json_line) { return ok_of(command(json_line)); }

    // Reactions to the next requests of a command: a JSON array of actions.
    bool on(const std::string& name, const std::string& actions) {
        return ok_command("{\"op\":\"on\",\"name\":\"" + name + "\",\"actions\":" + actions + "}");
    }
    bool by_default(const std::string& name, const std::string& action) {
        return ok_command("{\"op\":\"default\",\"name\":\"" + name + "\",\"action\":" + action + "}");
    }
    // Sends packets (a JSON array) on the box's last connection.
    bool send_packets(const std::string& packets) { return ok_command("{\"op\":\"send\",\"packets\":" + packets + "}"); }
    bool close_last() { return ok_command("{\"op\":\"close\"}"); }
    bool portal(const std::string& answers) { return ok_command("{\"op\":\"portal\",\"answers\":" + answers + "}"); }
    bool probe(bool open) { return ok_command(std::string("{\"op\":\"probe\",\"open\":") + (open ? "true" : "false") + "}"); }
    bool clear() { return ok_command("{\"op\":\"clear\"}"); }
    // Waits until `count` records of the event (and the command name, unless empty) are logged.
    bool wait(const std::string& event, const std::string& name, int count, double timeout_s = 10) {
        std::string line = "{\"op\":\"wait\",\"event\":\"" + event + "\",\"count\":" + std::to_string(count) +
                           ",\"timeout\":" + std::to_string(timeout_s);
        if (!name.empty()) line += ",\"name\":\"" + name + "\"";
        return ok_command(line + "}");
    }
    // The records of the event (and name, unless empty), each a new reference.
    std::vector<JsonValue> records(const std::string& event, const std::string& name = "") {
        return control_.log_records(event, [&name](json_object* record) { return name.empty() || json_text(record, "name") == name; });
    }
    size_t count(const std::string& event, const std::string& name = "") { return records(event, name).size(); }

private:
    static std::string launcher_program(const std::string& addresses) {
        return stand_in_launcher("rc_server.py", ", '--addresses', '" + addresses + "'");
    }
    static bool ok_of(const JsonValue& answer) { return JsonLineControl::ok_of(answer); }

    std::string launcher_;
    Python3Server server_;
    u16 control_port_ = 0;
    u16 rc_port_ = 0;
    u16 portal_port_ = 0;
    u16 probe_port_ = 0;
    JsonLineControl control_;
};

}  // namespace kxm_test
