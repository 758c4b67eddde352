// The LAN device stand-ins (lan_device.py) run from a test: servers on addresses of 127.0.0.0/8
// that answer the box's probe as other boxes would (see the script for the answer kinds), at a
// base port P (P+1 and P+2 free as well), with the requests they read as records in arrival order.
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

class LanDevices {
public:
    struct Request {
        int seq = 0;
        std::string address;  // the device's
        u16 port = 0;
        std::string from;     // the box's source address
        std::string request;  // up to and with the first empty line
        std::string raw;      // every byte the device read
    };

    // devices_json: the script's device list.
    explicit LanDevices(const std::string& devices_json, u32 lifetime_seconds = 120)
        : devices_path_(dir_.file("devices.json")),
          log_path_(dir_.file("requests.log")),
          launcher_(launcher(devices_path_, log_path_, devices_json)),
          server_(launcher_.c_str(), lifetime_seconds) {
        const std::string& line = server_.first_line();
        if (line.rfind("port=", 0) == 0) port_ = static_cast<u16>(std::stoi(line.substr(5)));
    }
    LanDevices(const LanDevices&) = delete;
    LanDevices& operator=(const LanDevices&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        std::istringstream lines(read_file_text(log_path_));
        std::string line;
        while (std::getline(lines, line)) {
            JsonValue record(json_tokener_parse(line.c_str()));
            if (record.get() == nullptr) continue;
            Request r;
            r.seq = static_cast<int>(json_int(record.get(), "seq"));
            r.address = json_text(record.get(), "address");
            r.port = static_cast<u16>(json_int(record.get(), "port"));
            r.from = json_text(record.get(), "from");
            r.request = json_text(record.get(), "request");
            r.raw = json_text(record.get(), "raw");
            out.push_back(r);
        }
        return out;
    }
    void clear_log() const { write_file(log_path_, std::string()); }

private:
    std::string launcher(const std::string& devices_path, const std::string& log_path, const std::string& json) {
        write_file(devices_path, json);
        return stand_in_launcher("lan_device.py", ", '--devices', '" + devices_path + "', '--log', '" + log_path + "'");
    }

    TempDir dir_;
    std::string devices_path_;
    std::string log_path_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
