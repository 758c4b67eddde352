// The peer transport layer's server stand-in ptlsim.py run from a test: the directory server, the
// ping server, a super node and a second "rogue" port on 127.0.0.1 at ports it prints, every
// datagram decoded into its log, GET_MYSN and GET_PEERSN answered from a script or from the boxes
// registered at the super node. Records come back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class PtlSim {
public:
    explicit PtlSim(u32 lifetime_seconds = 120)
        : launcher_(stand_in_launcher("ptlsim.py", "")), server_(launcher_.c_str(), lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const u16 port = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            const std::string name = word.substr(0, eq);
            if (name == "control") control_port_ = port;
            if (name == "directory") directory_port_ = port;
            if (name == "ping") ping_port_ = port;
            if (name == "sn") sn_port_ = port;
            if (name == "rogue") rogue_port_ = port;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    PtlSim(const PtlSim&) = delete;
    PtlSim& operator=(const PtlSim&) = delete;

    static constexpr const char* kSnPeerId = "PTLSIMSUPERNODE1";

    bool ok() const { return control_port_ != 0 && directory_port_ != 0 && ping_port_ != 0 && sn_port_ != 0; }
    u16 directory_port() const { return directory_port_; }
    u16 ping_port() const { return ping_port_; }
    u16 sn_port() const { return sn_port_; }
    u16 rogue_port() const { return rogue_port_; }
    // download.cfg lines that point the engine's directory and ping servers here.
    std::string settings_text() const {
        return "p2p_setting.net_server_addr=127.0.0.1\np2p_setting.net_server_port=" + std::to_string(directory_port_) +
               "\nptl_setting.ping_server_addr=127.0.0.1\nptl_setting.ping_server_port=" + std::to_string(ping_port_) +
               "\n";
    }

    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    // Switches automatic answers by code: 254 (GET_MYSN naming the super node, off at start), 255,
    // 253, 252, 131, 135 (on at start), e.g. R"({"254":true})".
    bool automatic(const std::string& codes) {
        return JsonLineControl::ok_of(command("{\"op\":\"auto\",\"codes\":" + codes + "}"));
    }
    // Boxes registered at the super node.
    size_t boxes() {
        JsonValue reply = command("{\"op\":\"boxes\"}");
        json_object* boxes = json_field(reply.get(), "boxes");
        return boxes != nullptr ? static_cast<size_t>(json_object_object_length(boxes)) : 0;
    }
    // A GET_MYSN_RESP answer object naming the super node, for script().
    std::string mysn_answer() const {
        return std::string(R"({"name":"get_mysn_resp","fields":{"result":1,"count":1,"sn_peer_id":")") + kSnPeerId +
               R"(","sn_ip":"127.0.0.1","sn_port":)" + std::to_string(sn_port_) + "}}";
    }
    // Answers (a JSON list) for the next GET_MYSN (code 254), GET_PEERSN (code 255) or
    // ICALLSOMEONE (code 252).
    bool script(int code, const std::string& answers) {
        return JsonLineControl::ok_of(
            command("{\"op\":\"script\",\"code\":" + std::to_string(code) + ",\"answers\":" + answers + "}"));
    }
    // Waits until `count` datagrams of `name` (any, when empty) reached `role`.
    bool wait(const std::string& role, const std::string& name, int count, double timeout_s = 10) {
        std::string line = "{\"op\":\"wait\",\"event\":\"datagram\",\"role\":\"" + role +
                           "\",\"count\":" + std::to_string(count) + ",\"timeout\":" + std::to_string(timeout_s);
        if (!name.empty()) line += ",\"name\":\"" + name + "\"";
        return JsonLineControl::ok_of(command(line + "}"));
    }
    // The datagrams `role` got of command `name` (all, when empty), each with its "cmd" decoded.
    std::vector<JsonValue> datagrams(const std::string& role, const std::string& name = "") {
        return control_.log_records("datagram", [&](json_object* record) {
            return json_text(record, "role") == role && (name.empty() || json_text(json_field(record, "cmd"), "name") == name);
        });
    }
    // Sends a datagram (a JSON answer object without its braces' op fields: "hex" or "name" and
    // "fields") from the role's socket to 127.0.0.1:port.
    bool send(const std::string& role, u16 port, const std::string& answer_members) {
        return JsonLineControl::ok_of(command("{\"op\":\"send\",\"role\":\"" + role + "\",\"port\":" +
                                              std::to_string(port) + "," + answer_members + "}"));
    }
    bool clear() { return JsonLineControl::ok_of(command("{\"op\":\"clear\"}")); }

private:
    std::string launcher_;
    Python3Server server_;
    u16 control_port_ = 0;
    u16 directory_port_ = 0;
    u16 ping_port_ = 0;
    u16 sn_port_ = 0;
    u16 rogue_port_ = 0;
    JsonLineControl control_;
};

}  // namespace kxm_test
