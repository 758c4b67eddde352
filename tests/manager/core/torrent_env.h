// Torrent fixtures of the task-list tests: payload files made at test time and a torrent made of
// them by mktorrent, and a torrent whose names climb out of their folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/bt/torrent_tools.h"
#include "tests/support/test_support.h"

namespace task_test {

// Payload files (name, size) in <payload_root>/<name>, and the torrent of it at
// <disk>/seeds/<name>.torrent, whose path is returned.
inline std::string make_payload_torrent(const std::string& payload_root, const std::string& disk,
                                        const std::string& name,
                                        const std::vector<std::pair<std::string, u64>>& files) {
    const std::string payload = payload_root + "/" + name;
    for (const auto& file : files) {
        std::filesystem::create_directories(std::filesystem::path(payload + "/" + file.first).parent_path());
        EXPECT_TRUE(kxm_test::write_file(payload + "/" + file.first, kxm_test::random_bytes(file.second, 7)));
    }
    std::filesystem::create_directories(disk + "/seeds");
    const std::string torrent = disk + "/seeds/" + name + ".torrent";
    EXPECT_EQ(bt_test::make_torrent(payload, torrent, 15, {{"http://127.0.0.1:1/announce"}}), "");
    return torrent;
}

// Rewrites a torrent made over the folder "xx" holding "yy/...": its title and that folder become
// "..". mktorrent's names of the same length are replaced in the file, which stays a valid torrent
// (the info-hash changes with it). The new text, also written back.
inline std::string make_names_climb(const std::string& torrent) {
    std::vector<u8> bytes = kxm_test::read_file_bytes(torrent);
    std::string text(bytes.begin(), bytes.end());
    for (const char* from : {"2:xx", "2:yy"}) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, 4, "2:..");
    }
    EXPECT_TRUE(kxm_test::write_file(torrent, text));
    return text;
}

}  // namespace task_test
