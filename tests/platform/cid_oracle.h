// Fixtures of the content-id tests: sparse files with random blocks where the samples and part
// borders fall, and the ids that cid_reference.py computes for a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace cid_oracle {

// A sparse file of `size` bytes with 64 KiB of random bytes around each of the given offsets.
inline bool make_sparse_file(const std::string& path, u64 size, const std::vector<u64>& around) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    u32 seed = 1;
    for (u64 at : around) {
        const u64 half = 32768;
        const u64 start = at > half ? at - half : 0;
        const u64 end = at + half < size ? at + half : size;
        const std::vector<u8> bytes = kxm_test::random_bytes(end - start, seed++);
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(start)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    close(fd);
    return ok;
}

// Upper-case hex, the ids' text form.
inline std::string hex_of(const u8* bytes, size_t size) {
    std::string text = kxm_test::to_hex(bytes, size);
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

struct Ids {
    std::string cid;
    std::string gcid;
    u32 part_size = 0;
    std::vector<std::string> bcids;
};

// Runs the reference script beside this header on `path`.
inline Ids reference_ids(const std::string& path, bool cid_only) {
    const std::string script = kxm_test::source_path("tests/platform/cid_reference.py");
    std::istringstream out(
        kxm_test::run_command("python3 '" + script + "' '" + path + "'" + (cid_only ? " --cid-only" : "")));
    Ids ids;
    std::string key;
    while (out >> key) {
        if (key == "cid") out >> ids.cid;
        if (key == "gcid") out >> ids.gcid;
        if (key == "part_size") out >> ids.part_size;
        if (key == "part_count") out >> key;
        if (key == "bcid") {
            u32 index;
            std::string hex;
            out >> index >> hex;
            ids.bcids.push_back(hex);
        }
    }
    return ids;
}

}  // namespace cid_oracle
