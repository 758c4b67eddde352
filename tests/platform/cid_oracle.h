// Fixtures of the content-id tests: files of random bytes (sparse where large, with random blocks
// where the samples and part borders fall) and the ids that cid_reference.py computes for them.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"

namespace cid_oracle {

inline std::vector<u8> random_bytes(size_t size, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> bytes(size);
    for (u8& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

inline bool write_at(int fd, const std::vector<u8>& bytes, u64 offset) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

// A file of `size` random bytes.
inline bool make_file(const std::string& path, const std::vector<u8>& bytes) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = bytes.empty() || write_at(fd, bytes, 0);
    close(fd);
    return ok;
}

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
        ok = ok && write_at(fd, random_bytes(end - start, seed++), start);
    }
    close(fd);
    return ok;
}

struct Ids {
    std::string cid;
    std::string gcid;
    u32 part_size = 0;
    std::vector<std::string> bcids;
};

// Runs the reference script next to this header on `path`.
inline Ids reference_ids(const std::string& path, bool cid_only) {
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/')) + "/cid_reference.py";
    std::string command = "python3 '" + script + "' '" + path + "'" + (cid_only ? " --cid-only" : "");
    Ids ids;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return ids;
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "cid") in >> ids.cid;
        if (key == "gcid") in >> ids.gcid;
        if (key == "part_size") in >> ids.part_size;
        if (key == "bcid") {
            u32 index;
            std::string hex;
            in >> index >> hex;
            ids.bcids.push_back(hex);
        }
    }
    pclose(pipe);
    return ids;
}

inline std::string hex_of(const u8* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace cid_oracle
