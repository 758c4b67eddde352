// The KAD node stand-in (tests/support/kad_node.py) run from a test, and the python3 KAD codec of
// the same file as the oracle of the packet layouts. The stand-in's log of what it received and
// sent comes back as records; `send` makes it send any bytes from its socket.
#pragma once

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace kxm_test {

// Runs python3 code with the codec imported as `k` (and emule_codec as `c`, struct, json); what it
// printed, without the last line end.
inline std::string kad_python(const std::string& code) {
    std::string out = run_python3("import sys, struct, json\nsys.path.insert(0, '" + source_path("tests/support") +
                                  "')\nimport kad_node as k\nimport emule_codec as c\n" + code);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The bytes of a python expression that gives bytes (for example "k.node_query(11, t, r)").
inline std::string kad_bytes(const std::string& setup, const std::string& expression) {
    const std::vector<u8> bytes = from_hex(kad_python(setup + "\nprint((" + expression + ").hex())"));
    return std::string(bytes.begin(), bytes.end());
}

// The hex text of a datagram's bytes.
inline std::string packet_hex(const std::string& bytes) {
    return to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
}

// What python prints for `expression` over d = k.describe(packet) (a tuple prints space-separated).
inline std::string kad_field(const std::string& packet, const std::string& expression) {
    return kad_python("d = k.describe(bytes.fromhex('" + packet_hex(packet) + "'))\nprint(" + expression + ")");
}

// "ok" when the python condition over d = k.describe(packet) holds, else the described packet.
inline std::string kad_check(const std::string& packet, const std::string& condition) {
    return kad_field(packet, "'ok' if (" + condition + ") else json.dumps(d)");
}

class KadNodeStandIn {
public:
    struct Record {
        bool in = false;        // received (else sent)
        std::string address;    // of the other side
        u16 port = 0;
        std::string bytes;
    };

    // arguments: further options of kad_node.py ("--id", HEX, "--source", ...).
    explicit KadNodeStandIn(const std::vector<std::string>& arguments, u32 lifetime_seconds = 120)
        : log_path_(dir_.file("kad_node.log")),
          launcher_(launcher_program()),
          server_(launcher_.c_str(), lifetime_seconds, with_log(arguments, log_path_)) {
        const std::string& line = server_.first_line();
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            port_ = static_cast<u16>(std::stoi(line));
    }

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }

    std::vector<Record> records() const {
        std::vector<Record> out;
        std::istringstream lines(read_file_text(log_path_));
        std::string text;
        while (std::getline(lines, text)) {
            // {"dir": "in", "from": ["127.0.0.1", 4000], "hex": "e401"}
            Record r;
            r.in = text.find("\"dir\": \"in\"") != std::string::npos;
            const size_t open = text.find('[');
            const size_t quote = text.find('"', open + 2);
            r.address = text.substr(open + 2, quote - open - 2);
            r.port = static_cast<u16>(std::stoi(text.substr(text.find(',', quote) + 1)));
            const size_t hex = text.find("\"hex\": \"") + 8;
            const std::vector<u8> bytes = from_hex(text.substr(hex, text.find('"', hex) - hex));
            r.bytes.assign(bytes.begin(), bytes.end());
            out.push_back(r);
        }
        return out;
    }
    // What it received with the opcode (in order).
    std::vector<std::string> received(u8 opcode) const {
        std::vector<std::string> out;
        for (const Record& r : records())
            if (r.in && r.bytes.size() >= 2 && static_cast<u8>(r.bytes[1]) == opcode) out.push_back(r.bytes);
        return out;
    }
    // Makes the node send bytes to 127.0.0.1:port from its own socket.
    bool send(const std::string& bytes, u16 port) {
        UdpPeer control;
        return control.send_to(port_, "CTRL send " + to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size()) +
                                          " " + std::to_string(port));
    }

private:
    static std::string launcher_program() {
        const std::string script = source_path("tests/support/kad_node.py");
        return "import runpy, sys\n"
               "sys.argv = ['" + script + "'] + sys.argv[1:]\n"
               "runpy.run_path('" + script + "', run_name='__main__')\n";
    }
    static std::vector<std::string> with_log(std::vector<std::string> arguments, const std::string& log) {
        arguments.push_back("--log");
        arguments.push_back(log);
        return arguments;
    }

    TempDir dir_;
    std::string log_path_;
    std::string launcher_;
    Python3Server server_;
    u16 port_ = 0;
};

}  // namespace kxm_test
