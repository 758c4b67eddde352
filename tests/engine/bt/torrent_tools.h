// Outside tools as the oracle of the torrent reader: mktorrent makes a .torrent from files made at
// test time, and transmission-show prints what it reads in it. The comparison checks the reader's
// summary and torrent against that print and against the files themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace bt_test {

inline bool torrent_tools_present() {
    int status = -1;
    kxm_test::run_command("command -v mktorrent && command -v transmission-show", &status);
    return status == 0;
}

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder on /dev/shm where there is one: mktorrent reads the holes of a sparse file there at
// memory speed, on a disk it takes many seconds.
class MemoryFolder {
public:
    MemoryFolder() {
        char pattern[] = "/dev/shm/kxm_bt_XXXXXX";
        if (access("/dev/shm", W_OK) == 0 && mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~MemoryFolder() {
        if (!path_.empty()) kxm_test::run_command("rm -rf " + shell_quote(path_));
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What transmission-show prints of a torrent (files in torrent order).
struct ShownTorrent {
    std::string name, hash, piece_size, total_size;
    u64 piece_count = 0;
    std::vector<std::vector<std::string>> tiers;
    std::vector<std::pair<std::string, std::string>> files;  // path, size text
};

inline ShownTorrent transmission_show(const std::string& torrent) {
    ShownTorrent shown;
    std::string out = kxm_test::run_command("transmission-show -u " + shell_quote(torrent) + " 2>&1");
    std::string section;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line == "GENERAL" || line == "TRACKERS" || line == "FILES") {
            section = line;
            continue;
        }
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0) continue;
        line = line.substr(2);
        auto field = [&](const char* key, std::string* value) {
            const std::string head = std::string(key) + ": ";
            if (line.compare(0, head.size(), head) == 0) *value = line.substr(head.size());
        };
        if (section == "GENERAL") {
            field("Name", &shown.name);
            field("Hash", &shown.hash);
            field("Piece Size", &shown.piece_size);
            field("Total Size", &shown.total_size);
            std::string count;
            field("Piece Count", &count);
            if (!count.empty()) shown.piece_count = std::stoull(count);
        } else if (section == "TRACKERS") {
            if (line.compare(0, 6, "Tier #") == 0) {
                shown.tiers.emplace_back();
            } else if (!shown.tiers.empty()) {
                shown.tiers.back().push_back(line);
            }
        } else if (section == "FILES") {
            size_t open = line.rfind(" (");
            if (open != std::string::npos && line.back() == ')')
                shown.files.emplace_back(line.substr(0, open), line.substr(open + 2, line.size() - open - 3));
        }
    }
    return shown;
}

// transmission-show's sizes: at least the second unit, two decimals below 100, one below 1000.
inline std::string shown_units(u64 bytes, double base, const char* const units[4]) {
    double value = static_cast<double>(bytes) / base;
    int unit = 0;
    while (unit < 3 && value >= base) {
        value /= base;
        unit++;
    }
    char text[64];
    snprintf(text, sizeof text, "%.*f %s", value < 100 ? 2 : value < 1000 ? 1 : 0, value, units[unit]);
    return text;
}
inline std::string shown_size(u64 bytes) {
    static const char* const units[4] = {"kB", "MB", "GB", "TB"};
    return shown_units(bytes, 1000.0, units);
}
inline std::string shown_memory(u64 bytes) {
    static const char* const units[4] = {"KiB", "MiB", "GiB", "TiB"};
    return shown_units(bytes, 1024.0, units);
}

// Runs mktorrent (no date, so the bytes depend on the files only) with piece length 2^log2 and
// the tiers; "" on success, else its output.
inline std::string make_torrent(const std::string& target, const std::string& out, int log2,
                                const std::vector<std::vector<std::string>>& tiers) {
    std::string command = "mktorrent -d -t 2 -l " + std::to_string(log2);
    for (const auto& tier : tiers) {
        std::string urls;
        for (const std::string& url : tier) urls += (urls.empty() ? "" : ",") + url;
        command += " -a " + shell_quote(urls);
    }
    command += " -o " + shell_quote(out) + " " + shell_quote(target) + " 2>&1";
    int status = -1;
    std::string output = kxm_test::run_command(command, &status);
    return status == 0 ? "" : output.empty() ? "mktorrent failed" : output;
}

// The reader's view of a torrent against transmission-show's. names_shown maps the reader's name of
// a file to the text transmission-show prints for it (the identity unless the names are in
// another code page); sizes are the payload files' real sizes in torrent order.
inline void expect_same_as_shown(const std::string& torrent_path, const ShownTorrent& shown, const std::vector<u64>& sizes,
                                 std::string (*names_shown)(const std::string&)) {
    TORRENT_SEED_INFO* seed = nullptr;
    ASSERT_EQ(tp_get_seed_info(torrent_path.c_str(), TORRENT_SWITCH_MODE_DEFAULT, &seed), SUCCESS);
    EXPECT_EQ(kxm_test::to_hex(seed->info_hash, 20), shown.hash);
    EXPECT_EQ(names_shown(seed->title), shown.name);
    ASSERT_EQ(seed->file_count, shown.files.size());
    ASSERT_EQ(seed->file_count, sizes.size());
    u64 total = 0;
    for (u32 i = 0; i < seed->file_count; ++i) {
        TORRENT_FILE_INFO* file = seed->files[i];
        std::string path = file->dir_len != 0 ? std::string(file->dir) + "/" + file->name : std::string(file->name);
        EXPECT_EQ(names_shown(path), shown.files[i].first) << i;
        EXPECT_EQ(shown_size(file->size), shown.files[i].second) << path;
        EXPECT_EQ(file->size, sizes[i]) << path;
        EXPECT_EQ(file->offset, total) << path;
        total += sizes[i];
    }
    EXPECT_EQ(seed->total_size, total);
    EXPECT_EQ(shown_size(seed->total_size), shown.total_size);
    tp_release_seed_info(seed);

    TORRENT* torrent = nullptr;
    ASSERT_EQ(tp_create(&torrent, TORRENT_SWITCH_MODE_DEFAULT), SUCCESS);
    ASSERT_EQ(tp_parse_seed(torrent, torrent_path.c_str()), SUCCESS);
    EXPECT_EQ(tp_get_piece_num(torrent), shown.piece_count);
    EXPECT_EQ(shown_memory(tp_get_piece_size(torrent)), shown.piece_size);
    // "announce" is the first URL; with more than one URL every tier's first follows.
    std::vector<std::string> expected;
    size_t urls = 0;
    for (const auto& tier : shown.tiers) urls += tier.size();
    if (!shown.tiers.empty() && !shown.tiers[0].empty()) expected.push_back(shown.tiers[0][0]);
    for (const auto& tier : shown.tiers)
        if (urls > 1 && !tier.empty()) expected.push_back(tier[0]);
    LIST* list = nullptr;
    tp_get_tracker_url(torrent, &list);
    std::vector<std::string> got;
    for (LIST_NODE* n = list->next; n != list; n = n->next) got.push_back(static_cast<const char*>(n->element));
    EXPECT_EQ(got, expected);
    tp_destroy(torrent);
}

inline std::string same_name(const std::string& name) { return name; }

}  // namespace bt_test
