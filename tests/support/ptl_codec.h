// The command codecs of tests/support (ptl_codec.py, p2p_codec.py) from a test: a list of
// requests (JSON objects as text, see the script) answered in one python3 run. Link PkgConfig::JSONC.
#pragma once

#include <string>
#include <vector>

#include "tests/support/hubsim.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// The answers of tests/support/<module>.py's answer() in request order; empty when python3 could
// not run the batch.
inline std::vector<JsonValue> codec_batch(const std::string& module, const std::vector<std::string>& requests) {
    std::string list = "[";
    for (size_t i = 0; i < requests.size(); ++i) list += (i > 0 ? "," : "") + requests[i];
    list += "]";
    const std::string program = "import json, sys\nsys.path.insert(0, '" + source_path("tests/support") +
                                "')\nimport " + module + "\nprint(json.dumps([" + module + ".answer(r) for r in json.loads(r'''" +
                                list + "''')]))\n";
    std::vector<JsonValue> answers;
    JsonValue all(json_tokener_parse(run_python3(program).c_str()));
    for (size_t i = 0; all.get() != nullptr && i < json_object_array_length(all.get()); ++i)
        answers.emplace_back(json_object_get(json_object_array_get_idx(all.get(), i)));
    return answers;
}

inline std::vector<JsonValue> ptl_codec_batch(const std::vector<std::string>& requests) {
    return codec_batch("ptl_codec", requests);
}

// A "build" request: the command `name` of version `version` with the fields (a JSON object).
inline std::string ptl_build_request(const std::string& name, const std::string& fields, u32 version = 59) {
    return "{\"op\":\"build\",\"name\":\"" + name + "\",\"fields\":" + fields + ",\"version\":" +
           std::to_string(version) + "}";
}
inline std::string ptl_decode_request(const std::string& hex, bool tcp = false) {
    return std::string("{\"op\":\"") + (tcp ? "decode_tcp" : "decode") + "\",\"hex\":\"" + hex + "\"}";
}

}  // namespace kxm_test
