// The remote-control server and portal stand-in rc_server.py run from a test: its ports, its
// scripts and its log of decoded packets (see rc_server.py for the control commands). Records come
// back as json-c objects; link PkgConfig::JSONC.
#pragma once

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        if (control_port_ != 0) connect_control();
    }
    ~RcStandIn() {
        if (control_fd_ >= 0) close(control_fd_);
    }
    RcStandIn(const RcStandIn&) = delete;
    RcStandIn& operator=(const RcStandIn&) = delete;

    bool ok() const { return control_fd_ >= 0 && rc_port_ != 0 && portal_port_ != 0; }
    u16 rc_port() const { return rc_port_; }
    u16 portal_port() const { return portal_port_; }
    u16 probe_port() const { return probe_port_; }

    // One control command (a JSON object as text); the answer object.
    JsonValue command(const std::string& json_line) {
        if (control_fd_ < 0) return JsonValue();
        const std::string line = json_line + "\n";
        if (send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return JsonValue();
        std::string reply;
        char chunk[65536];
        while (reply.find('\n') == std::string::npos) {
            pollfd ready = {control_fd_, POLLIN, 0};
            if (poll(&ready, 1, 60000) <= 0) return JsonValue();
            const ssize_t got = recv(control_fd_, chunk, sizeof(chunk), 0);
            if (got <= 0) return JsonValue();
            reply.append(chunk, static_cast<size_t>(got));
        }
        return JsonValue(json_tokener_parse(reply.c_str()));
    }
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
        std::vector<JsonValue> found;
        JsonValue answer = command("{\"op\":\"log\"}");
        json_object* log = json_field(answer.get(), "log");
        if (log == nullptr) return found;
        for (size_t i = 0; i < json_object_array_length(log); ++i) {
            json_object* record = json_object_array_get_idx(log, i);
            if (json_text(record, "event") != event) continue;
            if (!name.empty() && json_text(record, "name") != name) continue;
            found.emplace_back(json_object_get(record));
        }
        return found;
    }
    size_t count(const std::string& event, const std::string& name = "") { return records(event, name).size(); }

private:
    static std::string launcher_program(const std::string& addresses) {
        const std::string script = source_path("tests/support/rc_server.py");
        return "import runpy, sys\n"
               "sys.argv = ['" + script + "', '--lifetime', sys.argv[1], '--addresses', '" + addresses + "']\n"
               "runpy.run_path('" + script + "', run_name='__main__')\n";
    }
    static bool ok_of(const JsonValue& answer) {
        json_object* ok = json_field(answer.get(), "ok");
        return ok != nullptr && json_object_get_boolean(ok);
    }
    void connect_control() {
        control_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(control_port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(control_fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return;
        close(control_fd_);
        control_fd_ = -1;
    }

    std::string launcher_;
    Python3Server server_;
    u16 control_port_ = 0;
    u16 rc_port_ = 0;
    u16 portal_port_ = 0;
    u16 probe_port_ = 0;
    int control_fd_ = -1;
};

}  // namespace kxm_test
