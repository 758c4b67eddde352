// Builders of media heads for the streaming tests: big- and little-endian fields, RealMedia chunks,
// ASF objects and FLV tags with AMF0 values, laid out as the containers define them.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace media_heads {

// A growing byte vector whose appenders return the object itself, so a head is written as one
// chain in file order. The functions below it either start a new head and return it by value, or
// append a chunk or object to the caller's and return the same reference. Size and count fields
// are plain values that nothing updates when more is appended, so a test can declare sizes that
// differ from the bytes present.
struct Bytes {
    std::vector<u8> b;
    Bytes& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(const std::vector<u8>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& u8v(u8 v) {
        b.push_back(v);
        return *this;
    }
    Bytes& be16(u16 v) { return u8v(static_cast<u8>(v >> 8)).u8v(static_cast<u8>(v)); }
    // The top eight bits of the value are dropped, so 0x01020304 is written as 02 03 04.
    Bytes& be24(u32 v) { return u8v(static_cast<u8>(v >> 16)).be16(static_cast<u16>(v)); }
    Bytes& be32(u32 v) { return be16(static_cast<u16>(v >> 16)).be16(static_cast<u16>(v)); }
    Bytes& le16(u16 v) { return u8v(static_cast<u8>(v)).u8v(static_cast<u8>(v >> 8)); }
    Bytes& le32(u32 v) { return le16(static_cast<u16>(v)).le16(static_cast<u16>(v >> 16)); }
    Bytes& le64(u64 v) { return le32(static_cast<u32>(v)).le32(static_cast<u32>(v >> 32)); }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& amf_number(double v) {
        u64 bits = 0;
        // Copies the bit pattern of the double rather than converting its value: 1.0 becomes 3F F0
        // and six zero bytes after the type byte 0.
        memcpy(&bits, &v, sizeof bits);
        u8v(0).be32(static_cast<u32>(bits >> 32)).be32(static_cast<u32>(bits));
        return *this;
    }
    // Writes only a 16-bit length and the text, as property names have no type byte. A string
    // value needs its type byte 2 put in front, as metadata_start does.
    Bytes& amf_name(const std::string& name) { return be16(static_cast<u16>(name.size())).raw(name); }
};

// RealMedia: file header, then chunks.
inline Bytes rm_file_header() {
    Bytes b;
    // The declared size 0x12 is the 18 bytes written here: 4 + 4 + 2 + 4 + 4.
    b.raw(".RMF").be32(0x12).be16(0).be32(0).be32(4);
    return b;
}
// The default chunk size 0x32 is the 50 bytes actually written. Another value changes only the
// declared size, not the layout.
inline Bytes& rm_prop(Bytes& b, u32 avg_bit_rate, u32 index_offset, u32 chunk_size = 0x32) {
    b.raw("PROP").be32(chunk_size).be16(0);
    b.be32(avg_bit_rate).be32(avg_bit_rate).be32(1000).be32(500).be32(10).be32(3000).be32(0);
    return b.be32(index_offset).be32(0x165).be16(2).be16(3);
}

inline const std::vector<u8> kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// Differs from kAsfHeader in the first byte alone, so a comparison has to include that byte to
// tell the two apart.
inline const std::vector<u8> kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline const std::vector<u8> kAsfFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline const std::vector<u8> kAsfSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                         0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
inline const std::vector<u8> kAsfPadding = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                                     0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};

inline Bytes asf_header() {
    Bytes b;
    // The object size stays 0 and the object count is 3, whatever the caller appends afterwards.
    b.raw(kAsfHeader).le64(0).le32(3).u8v(1).u8v(2);
    return b;
}
inline Bytes& asf_file_properties(Bytes& b, u64 file_size, u32 max_bitrate) {
    // The size 104 matches the bytes written: 16 + 8 + 16 + 8, five 8-byte fields and four 4-byte
    // ones.
    b.raw(kAsfFileProperties).le64(104).zeros(16).le64(file_size);
    for (int i = 0; i < 5; i++) b.le64(0);
    return b.le32(2).le32(3200).le32(3200).le32(max_bitrate);
}
inline Bytes& asf_data(Bytes& b, u64 object_size) {
    return b.raw(kAsfData).le64(object_size).zeros(16).le64(7).le16(0x0101);
}

// FLV: header, the first previous-tag size, the script tag's head for `data_size` bytes.
inline Bytes flv_head(u32 data_size) {
    Bytes b;
    b.raw("FLV").u8v(1).u8v(5).be32(9);
    b.be32(0).u8v(0x12).be24(data_size).be24(0).u8v(0).be24(0);
    return b;
}
// A script tag's data: "onMetaData" and an ECMA array whose pairs the caller appends.
inline Bytes metadata_start() {
    Bytes b;
    b.u8v(2).amf_name("onMetaData").u8v(8).be32(2);
    return b;
}
inline Bytes flv_with_data(const Bytes& data, u32 declared = 0) {
    // A declared size of 0 means the real size of the data, so a tag that declares zero bytes
    // cannot be built here. Any other value goes into the tag head as it is, while the data is
    // still appended whole.
    Bytes b = flv_head(declared != 0 ? declared : static_cast<u32>(data.b.size()));
    b.raw(data.b);
    return b;
}

}  // namespace media_heads
