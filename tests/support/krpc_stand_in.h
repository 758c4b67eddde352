// The KRPC stand-in (krpc_stand_in.py) run from a test: a few DHT nodes on 127.0.0.1 that answer
// the box from a script, send it queries and raw datagrams, and log every datagram they get,
// decoded (see the script for the commands and the JSON form of messages: "x:<hex>" for bytes).
// Records come back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class KrpcStandIn {
public:
    explicit KrpcStandIn(u32 nodes = 3, u32 lifetime_seconds = 120)
        : launcher_(stand_in_launcher("krpc_stand_in.py", ", '--nodes', '" + std::to_string(nodes) + "'")),
          server_(launcher_.c_str(), lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const u16 port = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            if (word.compare(0, eq, "control") == 0)
                control_port_ = port;
            else
                ports_.push_back(port);
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
        JsonValue answer = command("{\"op\":\"ids\"}");
        json_object* ids = json_field(answer.get(), "ids");
        for (size_t i = 0; ids != nullptr && i < json_object_array_length(ids); ++i)
            ids_.push_back(from_hex(std::string(json_object_get_string(json_object_array_get_idx(ids, i))).substr(2)));
    }
    KrpcStandIn(const KrpcStandIn&) = delete;
    KrpcStandIn& operator=(const KrpcStandIn&) = delete;

    bool ok() const { return control_port_ != 0 && !ports_.empty() && ids_.size() == ports_.size(); }
    u16 port(u32 node) const { return node < ports_.size() ? ports_[node] : 0; }
    const std::vector<u8>& id(u32 node) const { return ids_.at(node); }
    // "127.0.0.1:PORT;" for each of the given nodes, the form of the bootstrap setting.
    std::string hosts(const std::vector<u32>& nodes) const {
        std::string text;
        for (u32 node : nodes) text += "127.0.0.1:" + std::to_string(port(node)) + ";";
        return text;
    }

    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    bool answer(u32 node, const std::string& query, const std::string& answers_json_array) {
        return JsonLineControl::ok_of(command("{\"op\":\"answer\",\"node\":" + std::to_string(node) + ",\"q\":\"" + query +
                                              "\",\"answers\":" + answers_json_array + "}"));
    }
    bool mute(u32 node, bool on = true) {
        return JsonLineControl::ok_of(command("{\"op\":\"mute\",\"node\":" + std::to_string(node) +
                                              ",\"on\":" + (on ? "true" : "false") + "}"));
    }
    // A message in the JSON form, or raw bytes ("x:<hex>"), from the node to 127.0.0.1:to.
    bool send(u32 node, u16 to, const std::string& message_json) {
        return JsonLineControl::ok_of(command("{\"op\":\"send\",\"node\":" + std::to_string(node) +
                                              ",\"to\":" + std::to_string(to) + ",\"msg\":" + message_json + "}"));
    }
    bool send_raw(u32 node, u16 to, const std::vector<u8>& bytes) {
        return JsonLineControl::ok_of(command("{\"op\":\"send\",\"node\":" + std::to_string(node) +
                                              ",\"to\":" + std::to_string(to) + ",\"raw\":\"x:" + to_hex(bytes) +
                                              "\"}"));
    }
    bool release() { return JsonLineControl::ok_of(command("{\"op\":\"release\"}")); }
    bool clear() { return JsonLineControl::ok_of(command("{\"op\":\"clear\"}")); }
    // The records matching the filter (a JSON object's members without braces, such as
    // "\"node\":0,\"q\":\"get_peers\""), once there are `count` (false after timeout_s).
    bool wait(const std::string& filter, int count = 1, double timeout_s = 10, std::vector<JsonValue>* records = nullptr) {
        std::string line = "{\"op\":\"wait\",\"count\":" + std::to_string(count) +
                           ",\"timeout\":" + std::to_string(timeout_s);
        if (!filter.empty()) line += "," + filter;
        JsonValue answer = command(line + "}");
        if (records != nullptr) {
            records->clear();
            json_object* log = json_field(answer.get(), "log");
            for (size_t i = 0; log != nullptr && i < json_object_array_length(log); ++i)
                records->emplace_back(json_object_get(json_object_array_get_idx(log, i)));
        }
        return JsonLineControl::ok_of(answer);
    }
    // Every record matching the filter now.
    std::vector<JsonValue> records(const std::string& filter) {
        std::vector<JsonValue> found;
        wait(filter, 0, 0, &found);
        return found;
    }
    // The node pings `to` (without naming itself, so that the box does not take it) and waits for
    // the answer: everything the node sent before has then been read by the box, which handles its
    // datagrams in order.
    bool barrier(u32 node, u16 to) {
        const std::string t = "b" + std::to_string(++barriers_);
        if (!send(node, to, "{\"t\":\"" + t + "\",\"y\":\"q\",\"q\":\"ping\"}")) return false;
        return wait("\"node\":" + std::to_string(node) + ",\"y\":\"r\",\"t\":\"" + t + "\"");
    }

private:
    std::string launcher_;
    Python3Server server_;
    JsonLineControl control_;
    u16 control_port_ = 0;
    std::vector<u16> ports_;
    std::vector<std::vector<u8>> ids_;
    u32 barriers_ = 0;
};

// Members of a stand-in record's decoded message: msg_field(record, {"r", "token"}) is the text of
// record.msg.r.token (bytes in the JSON form), empty when absent.
inline json_object* msg_member(json_object* record, const std::vector<std::string>& path) {
    json_object* at = json_field(record, "msg");
    for (const std::string& name : path) at = json_field(at, name.c_str());
    return at;
}
inline std::string msg_text(json_object* record, const std::vector<std::string>& path) {
    json_object* at = msg_member(record, path);
    return at != nullptr && json_object_is_type(at, json_type_string) ? json_object_get_string(at) : std::string();
}
// The bytes of a member in the JSON form ("x:<hex>" or text).
inline std::vector<u8> msg_bytes(json_object* record, const std::vector<std::string>& path) {
    const std::string text = msg_text(record, path);
    if (text.compare(0, 2, "x:") == 0) return from_hex(text.substr(2));
    return std::vector<u8>(text.begin(), text.end());
}

}  // namespace kxm_test
