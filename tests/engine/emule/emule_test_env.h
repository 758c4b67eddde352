// Helpers of the eMule suites: the python3 codec of tests/support (emule_codec.py) as the oracle of
// the byte layouts, and a tag list that destroys its tags at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_tag.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// Runs python3 code with the codec imported as `c` (and struct, json); what it printed.
inline std::string emule_python(const std::string& code) {
    return run_python3("import sys, struct, json\nsys.path.insert(0, '" + source_path("tests/support") +
                       "')\nimport emule_codec as c\n" + code);
}

// Runs python3 code with the eD2k server stand-in imported as `s` (its writers and readers of the
// server protocol, server.met and the obfuscation) and the codec as `c` (and struct); what it
// printed, without the last line feed.
inline std::string ed2k_python(const std::string& code) {
    const std::string out = run_python3("import sys, struct\nsys.path.insert(0, '" + source_path("tests/support") +
                                        "')\nimport ed2k_server as s, emule_codec as c\n" + code);
    return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
}

// A list that is empty at the start and gives its tags back at the end.
struct ScopedTagList {
    EMULE_TAG_LIST list;
    ScopedTagList() { emule_tag_list_init(&list); }
    ~ScopedTagList() { emule_tag_list_uninit(&list, 1); }
    ScopedTagList(const ScopedTagList&) = delete;
    ScopedTagList& operator=(const ScopedTagList&) = delete;

    // The list written with its count type: the bytes and the write's result.
    std::vector<u8> write(int* result = nullptr, u32 room = 65536) {
        std::vector<char> buffer(room);
        char* cursor = buffer.data();
        i32 remaining = static_cast<i32>(room);
        const int ret = emule_tag_list_to_buffer(&list, &cursor, &remaining);
        if (result != nullptr) *result = ret;
        return std::vector<u8>(buffer.begin(), buffer.begin() + (cursor - buffer.data()));
    }
    // Reads the bytes into the list; the result, and the bytes left unread in *left.
    int read(const std::vector<u8>& bytes, i32* left = nullptr) {
        std::vector<char> buffer(bytes.begin(), bytes.end());
        char* cursor = buffer.data();
        i32 remaining = static_cast<i32>(buffer.size());
        const int ret = emule_tag_list_from_buffer(&list, &cursor, &remaining);
        if (left != nullptr) *left = remaining;
        return ret;
    }
    // The names in list order as hex pairs ("01 11 fb").
    std::string names() {
        std::string out;
        for (SET_NODE* n = list.tags.end.left; n != &list.tags.end; n = successor(&list.tags, n)) {
            const auto* tag = static_cast<EMULE_TAG*>(n->element);
            if (!out.empty()) out += " ";
            out += to_hex(reinterpret_cast<const u8*>(tag->name), strlen(tag->name));
        }
        return out;
    }
    EMULE_TAG* get(const char* name) { return emule_tag_list_get(&list, name); }
};

}  // namespace kxm_test
