// The cloud codec tests' bridge to the independent python reading (cloud_cross.py over
// tests/support/cloud_codec.py): packets the box built go out to be checked against the values
// they were built from, and packets of the service come back from values written as python
// literals.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "manager/cloud/cloud_packet.h"
#include "manager/core/mx_connection.h"
#include "platform/aes.h"
#include "platform/md5.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// A buffer from mx_malloc_wrap, freed with the object.
struct Owned {
    char* data = nullptr;
    u32 length = 0;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { mx_free_wrap(data); }
    std::string bytes() const { return std::string(data, length); }
    std::string hex() const { return to_hex(reinterpret_cast<const u8*>(data), length); }
};

inline std::string hex_of(const std::string& bytes) {
    return to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
}

inline std::string bytes_of_hex(const std::string& hex) {
    const std::vector<u8> bytes = from_hex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Runs cloud_cross.py in `mode` over the lines; its output lines.
inline std::vector<std::string> run_cloud_cross(const std::string& mode, const std::vector<std::string>& lines) {
    TempDir dir;
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    write_file(dir.file("lines"), input);
    int status = -1;
    const std::string out = run_command("python3 '" + source_path("tests/manager/cloud/cloud_cross.py") + "' " +
                                            mode + " '" + dir.file("lines") + "' 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> result;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// One packet the box built, for the python reading: kind rc, nimbo or hsc.
struct BuiltPacket {
    std::string kind;
    std::string name;
    std::string wire;     // as it goes out
    std::string values;   // python literal of the fields it was built from
};

// Every packet must read back as the values it was built from.
inline void expect_python_reads(const std::vector<BuiltPacket>& packets) {
    std::vector<std::string> lines;
    for (const BuiltPacket& p : packets) lines.push_back(p.kind + " " + p.name + " " + hex_of(p.wire) + " " + p.values);
    const std::vector<std::string> verdicts = run_cloud_cross("decode", lines);
    ASSERT_EQ(verdicts.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(verdicts[i], "ok " + packets[i].name);
}

// Wire bytes of packets built in python: lines "KIND NAME SEQUENCE VALUES".
inline std::vector<std::string> python_packets(const std::vector<std::string>& lines) {
    std::vector<std::string> wires;
    for (const std::string& hex : run_cloud_cross("encode", lines)) wires.push_back(bytes_of_hex(hex));
    EXPECT_EQ(wires.size(), lines.size());
    return wires;
}

// A packet enciphered without the pad the cipher adds: bytes 12 on (whole blocks, the caller's
// last byte standing for the pad count) go through AES under the packet's key as they are. For
// answers with a pad the test chooses.
inline std::string encipher_without_pad(const std::string& plain) {
    EXPECT_EQ((plain.size() - CLOUD_CLEAR_SIZE) % 16, 0u);
    u8 key[MD5_DIGEST_SIZE];
    md5_digest(reinterpret_cast<const u8*>(plain.data()), CLOUD_KEY_SOURCE_SIZE, key);
    AES_CTX ctx;
    aes_init(&ctx, 16, key);
    std::string wire = plain;
    for (size_t at = CLOUD_CLEAR_SIZE; at + 16 <= wire.size(); at += 16)
        aes_cipher(&ctx, reinterpret_cast<const u8*>(&wire[at]), reinterpret_cast<u8*>(&wire[at]));
    return wire;
}

}  // namespace kxm_test
