// The upload tests' side of a downloading peer (tests/support/p2ppeersim.py): what it logged, one
// record per command the box sent it (a 107's position and data length, a 103's ranges), and the
// upload manager's choking pass and pipe count, run on the engine thread.
#pragma once

#include <json-c/json.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "platform/types.h"
#include "tests/support/engine_env.h"
#include "tests/support/hubsim.h"

namespace kxm_test {

struct Got {
    std::string name;
    long long position = -1;  // a 107's
    long long length = -1;    // a 107's data length
    std::vector<std::pair<u64, u64>> ranges;  // a 103's, (position, length)
};

inline std::vector<Got> parse(const std::vector<std::string>& lines) {
    std::vector<Got> out;
    for (const std::string& line : lines) {
        JsonValue v(json_tokener_parse(line.c_str()));
        Got g;
        g.name = json_text(v.get(), "name");
        if (g.name == "request_resp") {
            g.position = std::stoll(json_text(v.get(), "position"), nullptr, 16);
            g.length = json_int(v.get(), "data_length");
        }
        json_object* ranges = json_field(v.get(), "ranges");
        for (size_t i = 0; ranges != nullptr && i < json_object_array_length(ranges); ++i) {
            json_object* r = json_object_array_get_idx(ranges, i);
            g.ranges.emplace_back(std::stoull(json_object_get_string(json_object_array_get_idx(r, 0)), nullptr, 16),
                                  std::stoull(json_object_get_string(json_object_array_get_idx(r, 1)), nullptr, 16));
        }
        out.push_back(g);
    }
    return out;
}
inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}
inline size_t count(const std::vector<Got>& got, const std::string& name) {
    size_t n = 0;
    for (const Got& g : got) n += g.name == name;
    return n;
}

inline void choking_pass() {
    on_engine([] {
        ulm_scheduler();
        return 0;
    });
}
inline int registered() {
    return on_engine([] { return static_cast<int>(upm_pipe_count()); });
}

}  // namespace kxm_test
