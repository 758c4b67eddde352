// The hub stand-in hubsim.py run from a test: one listener per hub kind on 127.0.0.1, scripted
// answers and fault switches, and its log of decoded requests (see hubsim.py for the control
// commands). Records come back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// One parsed control answer; owns its json-c object.
class JsonValue {
public:
    explicit JsonValue(json_object* object = nullptr) : object_(object) {}
    ~JsonValue() { json_object_put(object_); }
    JsonValue(JsonValue&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    JsonValue& operator=(JsonValue&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    json_object* get() const { return object_; }

private:
    json_object* object_;
};

// Field readers of a log record (null-safe).
inline json_object* json_field(json_object* record, const char* name) {
    json_object* value = nullptr;
    return record != nullptr && json_object_object_get_ex(record, name, &value) ? value : nullptr;
}
inline long long json_int(json_object* record, const char* name, long long otherwise = -1) {
    json_object* value = json_field(record, name);
    return value != nullptr ? json_object_get_int64(value) : otherwise;
}
inline std::string json_text(json_object* record, const char* name) {
    json_object* value = json_field(record, name);
    return value != nullptr ? json_object_get_string(value) : std::string();
}

// The python program that runs a stand-in script of tests/support with its lifetime (the first
// argument Python3Server passes) and further arguments, given as python list items (", '--x'").
inline std::string stand_in_launcher(const std::string& script_name, const std::string& extra_arguments) {
    const std::string script = source_path("tests/support/" + script_name);
    return "import runpy, sys\n"
           "sys.argv = ['" + script + "', '--lifetime', sys.argv[1]" + extra_arguments + "]\n"
           "runpy.run_path('" + script + "', run_name='__main__')\n";
}

// A control connection to a python stand-in: one JSON object per line each way.
class JsonLineControl {
public:
    JsonLineControl() = default;
    ~JsonLineControl() {
        if (fd_ >= 0) close(fd_);
    }
    JsonLineControl(const JsonLineControl&) = delete;
    JsonLineControl& operator=(const JsonLineControl&) = delete;

    // Connects to 127.0.0.1:port; false when nobody answers.
    bool connect_to(u16 port) {
        port_ = port;
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return true;
        close(fd_);
        fd_ = -1;
        return false;
    }
    bool connected() const { return fd_ >= 0; }
    // Sends one command (a JSON object as text) and returns the answer object (null after 30 s
    // without one, or when the stand-in is gone).
    JsonValue command(const std::string& json_line) {
        if (fd_ < 0 && (port_ == 0 || !connect_to(port_))) return JsonValue();
        const std::string line = json_line + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return JsonValue();
        std::string reply;
        char chunk[65536];
        while (reply.find('\n') == std::string::npos) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, 30000) <= 0) return JsonValue();
            const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
            if (got <= 0) return JsonValue();
            reply.append(chunk, static_cast<size_t>(got));
        }
        return JsonValue(json_tokener_parse(reply.c_str()));
    }
    // The records of the stand-in's log ({"op":"log"}) whose "event" is `event` and that `keep`
    // accepts, each a new reference the caller's JsonValue owns.
    std::vector<JsonValue> log_records(const std::string& event, const std::function<bool(json_object*)>& keep) {
        std::vector<JsonValue> found;
        JsonValue answer = command("{\"op\":\"log\"}");
        json_object* log = json_field(answer.get(), "log");
        for (size_t i = 0; log != nullptr && i < json_object_array_length(log); ++i) {
            json_object* record = json_object_array_get_idx(log, i);
            if (json_text(record, "event") == event && keep(record)) found.emplace_back(json_object_get(record));
        }
        return found;
    }
    // The answer's "ok" flag.
    static bool ok_of(const JsonValue& answer) {
        json_object* ok = json_field(answer.get(), "ok");
        return ok != nullptr && json_object_get_boolean(ok);
    }

private:
    u16 port_ = 0;
    int fd_ = -1;
};

class HubSim {
public:
    // mode: further arguments of hubsim.py, such as "--report".
    explicit HubSim(u32 lifetime_seconds = 120, const std::string& mode = "")
        : launcher_(launcher_program(mode)), server_(launcher_.c_str(), lifetime_seconds) {
        std::istringstream words(server_.first_line());
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            std::string name = word.substr(0, eq);
            u16 port = static_cast<u16>(std::stoi(word.substr(eq + 1)));
            if (name == "control")
                control_port_ = port;
            else
                ports_[std::stoi(name)] = port;
        }
        if (control_port_ != 0) control_.connect_to(control_port_);
    }
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    bool ok() const { return control_port_ != 0 && !ports_.empty(); }
    u16 port(u32 kind) const {
        auto it = ports_.find(kind);
        return it == ports_.end() ? 0 : it->second;
    }

    // Sends one control command (a JSON object as text) and returns the answer object.
    JsonValue command(const std::string& json_line) { return control_.command(json_line); }
    bool script(u32 kind, const std::string& answers_json_array) {
        return ok_of(command("{\"op\":\"script\",\"kind\":" + std::to_string(kind) +
                             ",\"answers\":" + answers_json_array + "}"));
    }
    bool set_default(u32 kind, const std::string& answer_json) {
        return ok_of(command("{\"op\":\"default\",\"kind\":" + std::to_string(kind) + ",\"answer\":" + answer_json +
                             "}"));
    }
    // Where each field of the body after the result byte of a built answer lies.
    struct FieldSpan {
        std::string name;
        u32 start;
        u32 end;
    };
    std::vector<FieldSpan> describe(const std::string& answer_json) {
        std::vector<FieldSpan> spans;
        JsonValue answer = command("{\"op\":\"describe\",\"answer\":" + answer_json + "}");
        json_object* fields = json_field(answer.get(), "fields");
        for (size_t i = 0; fields != nullptr && i < json_object_array_length(fields); ++i) {
            json_object* f = json_object_array_get_idx(fields, i);
            spans.push_back({json_text(f, "name"), static_cast<u32>(json_int(f, "start")),
                             static_cast<u32>(json_int(f, "end"))});
        }
        return spans;
    }
    bool release() { return ok_of(command("{\"op\":\"release\"}")); }
    bool clear() { return ok_of(command("{\"op\":\"clear\"}")); }
    // Waits until `count` records of `event` (of the kind, unless -1) are logged.
    bool wait(const char* event, int kind, int count, double timeout_s = 10) {
        std::string line = std::string("{\"op\":\"wait\",\"event\":\"") + event + "\",\"count\":" +
                           std::to_string(count) + ",\"timeout\":" + std::to_string(timeout_s);
        if (kind >= 0) line += ",\"kind\":" + std::to_string(kind);
        return ok_of(command(line + "}"));
    }
    // The records of `event` (of the kind, unless -1), each a new reference the caller's JsonValue
    // owns.
    std::vector<JsonValue> records(const char* event, int kind = -1) {
        return control_.log_records(event, [kind](json_object* record) { return kind < 0 || json_int(record, "kind") == kind; });
    }

private:
    static std::string launcher_program(const std::string& mode) {
        return stand_in_launcher("hubsim.py", mode.empty() ? "" : ", '" + mode + "'");
    }
    static bool ok_of(const JsonValue& answer) { return JsonLineControl::ok_of(answer); }

    std::string launcher_;
    Python3Server server_;
    u16 control_port_ = 0;
    std::map<u32, u16> ports_;
    JsonLineControl control_;
};

}  // namespace kxm_test
