// Container index parsers: RealMedia, ASF and FLV heads walked through one bounded cursor, and the
// fixed answer for other containers. Pure functions; any thread. Called by the VOD dispatch.
#include "engine/vod/index_parser.h"

#include <string.h>
#include <strings.h>

#include "engine/vod/vod_errors.h"
#include "platform/byte_order.h"
#include "platform/errors.h"

namespace {

int rmff_read_headers(IP_BUFFER_READER* r, u32* avg_bit_rate, u32* index_offset);
int asf_read_header(IP_BUFFER_READER* r, u64* data_end, u64* file_size, u32* max_bitrate);
int flv_read_headers(const u8* head, u32 head_len, u64* data_pos, u32* data_size, u32* bitrate, u32* media_start);
int add_span(RANGE_LIST* ranges, u64 position, u64 end, u64 file_size);

}  // namespace

// ---- the cursor ----

void ip_buffer_reader_init(IP_BUFFER_READER* reader, const u8* data, u64 size) {
    reader->data = data;
    reader->size = data != nullptr ? size : 0;
    reader->position = 0;
    reader->read = ip_std_buffer_read;
}

namespace {

// position + count < size, without overflow.
bool fits(const IP_BUFFER_READER* r, u64 count) { return r->position < r->size && count < r->size - r->position; }

template <typename T>
int read_be(IP_BUFFER_READER* r, T* out) {
    if (out == nullptr || !fits(r, sizeof(T))) return IP_ERR_SHORT_HEAD;
    u64 v = 0;
    for (u32 i = 0; i < sizeof(T); i++) v = (v << 8) | r->data[r->position + i];
    r->position += sizeof(T);
    *out = static_cast<T>(v);
    return SUCCESS;
}

template <typename T>
int read_le(IP_BUFFER_READER* r, T* out) {
    if (out == nullptr || !fits(r, sizeof(T))) return IP_ERR_SHORT_HEAD;
    u64 v = 0;
    for (u32 i = sizeof(T); i > 0; i--) v = (v << 8) | r->data[r->position + i - 1];
    r->position += sizeof(T);
    *out = static_cast<T>(v);
    return SUCCESS;
}

}  // namespace

i64 ip_std_buffer_read(IP_BUFFER_READER* reader, void* destination, i64 count) {
    if (reader == nullptr || destination == nullptr || count < 0) return -1;
    if (!fits(reader, static_cast<u64>(count))) return -1;
    memcpy(destination, reader->data + reader->position, static_cast<size_t>(count));
    reader->position += static_cast<u64>(count);
    return count;
}

int buffer_read_uint8(IP_BUFFER_READER* reader, u8* out) { return read_be(reader, out); }
int buffer_read_uint16_be(IP_BUFFER_READER* reader, u16* out) { return read_be(reader, out); }
int buffer_read_uint32_be(IP_BUFFER_READER* reader, u32* out) { return read_be(reader, out); }
int buffer_read_uint16_le(IP_BUFFER_READER* reader, u16* out) { return read_le(reader, out); }
int buffer_read_uint32_le(IP_BUFFER_READER* reader, u32* out) { return read_le(reader, out); }
int buffer_read_uint64_le(IP_BUFFER_READER* reader, u64* out) { return read_le(reader, out); }
int buffer_read_uint64_be(IP_BUFFER_READER* reader, u64* out) { return read_be(reader, out); }

int skip_bytes(IP_BUFFER_READER* reader, u64 count) {
    if (!fits(reader, count)) return IP_ERR_SHORT_HEAD;
    reader->position += count;
    return SUCCESS;
}

// ---- memory getters and putters ----

u16 rmff_get_uint16_be(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
u32 rmff_get_uint32_be(const u8* p) { return yb_load_be32(p); }
u64 rmff_get_uint64_be(const u8* p) { return (static_cast<u64>(yb_load_be32(p)) << 32) | yb_load_be32(p + 4); }
u16 rmff_get_uint16_le(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 rmff_get_uint32_le(const u8* p) { return yb_load_le32(p); }
u64 rmff_get_uint64_le(const u8* p) { return yb_load_le32(p) | (static_cast<u64>(yb_load_le32(p + 4)) << 32); }
void rmff_put_uint16_be(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
void rmff_put_uint32_be(u8* p, u32 v) { yb_store_be32(p, v); }
void rmff_put_uint32_le(u8* p, u32 v) { yb_store_le32(p, v); }

// ---- the entry ----

int ip_get_index_range_list_by_file_head(const u8* head, u32 head_len, u64 file_size, u32 type, RANGE_LIST* ranges,
                                         u32* bitrate, u32* media_start) {
    if (ranges == nullptr || bitrate == nullptr) return ERR_INVALID_ARGUMENT;
    if (type != IP_CONTAINER_RMVB && type != IP_CONTAINER_ASF && type != IP_CONTAINER_FLV)
        return ip_get_index_range_list_unknown_by_file_head(ranges, bitrate);
    if (head == nullptr && head_len != 0) return ERR_INVALID_ARGUMENT;
    static const u8 kEmpty = 0;
    if (head == nullptr) head = &kEmpty;  // an empty head: the parsers ask for a longer one
    if (type == IP_CONTAINER_RMVB) return ip_get_index_range_list_rmvb_by_file_head(head, head_len, file_size, ranges, bitrate);
    if (type == IP_CONTAINER_ASF) return ip_get_index_range_list_wmv_by_file_head(head, head_len, ranges, bitrate);
    u32 start = 0;
    int ret = ip_get_index_range_list_flv_by_file_head(head, head_len, file_size, ranges, bitrate, &start);
    if (media_start != nullptr) *media_start = start;
    return ret;
}

int ip_get_index_range_list_rmvb_by_file_head(const u8* head, u32 head_len, u64 file_size, RANGE_LIST* ranges,
                                              u32* bitrate) {
    if (head == nullptr || ranges == nullptr || bitrate == nullptr) return ERR_INVALID_ARGUMENT;
    IP_BUFFER_READER r;
    ip_buffer_reader_init(&r, head, head_len);
    u32 avg = 0, index_offset = 0;
    int ret = rmff_read_headers(&r, &avg, &index_offset);
    if (ret != SUCCESS) return ret;
    *bitrate = avg;
    return add_span(ranges, index_offset, file_size, file_size);
}

int ip_get_index_range_list_wmv_by_file_head(const u8* head, u32 head_len, RANGE_LIST* ranges, u32* bitrate) {
    if (head == nullptr || ranges == nullptr || bitrate == nullptr) return ERR_INVALID_ARGUMENT;
    IP_BUFFER_READER r;
    ip_buffer_reader_init(&r, head, head_len);
    u64 data_end = 0, file_size = 0;
    u32 max_bitrate = 0;
    int ret = asf_read_header(&r, &data_end, &file_size, &max_bitrate);
    if (ret != SUCCESS) return ret;
    *bitrate = max_bitrate;
    return add_span(ranges, data_end, file_size, file_size);
}

int ip_get_index_range_list_flv_by_file_head(const u8* head, u32 head_len, u64 file_size, RANGE_LIST* ranges,
                                             u32* bitrate, u32* media_start) {
    if (head == nullptr || ranges == nullptr || bitrate == nullptr) return ERR_INVALID_ARGUMENT;
    u64 data_pos = 0;
    u32 data_size = 0, rate = 0, start = 0;
    const int read = flv_read_headers(head, head_len, &data_pos, &data_size, &rate, &start);
    if (read != SUCCESS && data_pos == 0) return read;  // the first tag head is not in the head yet
    *bitrate = rate;
    if (media_start != nullptr) *media_start = start;
    int ret = add_span(ranges, data_pos, data_pos + data_size, file_size);
    return ret != SUCCESS ? ret : read;
}

int ip_get_index_range_list_unknown_by_file_head(RANGE_LIST* ranges, u32* bitrate) {
    if (ranges == nullptr || bitrate == nullptr) return ERR_INVALID_ARGUMENT;
    *bitrate = IP_UNKNOWN_BITRATE;
    const RANGE first = {0, 1};
    return range_list_add_range(ranges, &first, nullptr, nullptr);
}

namespace {

// The units of [position, end) cut at file_size; nothing is added for an empty span.
int add_span(RANGE_LIST* ranges, u64 position, u64 end, u64 file_size) {
    const u64 length = end > position ? end - position : 0;
    const RANGE span = pos_length_to_range(position, length, file_size);
    return range_list_add_range(ranges, &span, nullptr, nullptr);
}

// ---- RealMedia ----

constexpr u32 kRmProp = 0x50524F50;  // "PROP"
constexpr u32 kRmCont = 0x434F4E54;  // "CONT"
constexpr u32 kRmMdpr = 0x4D445052;  // "MDPR"
constexpr u32 kRmData = 0x44415441;  // "DATA"

// Reads `count` u32 fields into fields[].
bool read_u32s(IP_BUFFER_READER* r, u32 count, u32* fields) {
    for (u32 i = 0; i < count; i++)
        if (buffer_read_uint32_be(r, &fields[i]) != SUCCESS) return false;
    return true;
}

// Outcome of one chunk of the walk.
enum class Chunk { kNext, kEnd, kRanOut };

// CONT: four strings, each a u16 length and its bytes. kRanOut when a length cannot be read;
// IP_ERR_SHORT_HEAD (through *error) when a string runs past the head.
Chunk walk_cont(IP_BUFFER_READER* r, int* error) {
    for (int i = 0; i < 4; i++) {
        u16 length = 0;
        if (buffer_read_uint16_be(r, &length) != SUCCESS) return Chunk::kRanOut;
        if ((*error = skip_bytes(r, length)) != SUCCESS) return Chunk::kEnd;
    }
    return Chunk::kNext;
}

Chunk walk_mdpr(IP_BUFFER_READER* r, int* error) {
    u16 stream = 0;
    u32 fields[7];
    if (buffer_read_uint16_be(r, &stream) != SUCCESS || !read_u32s(r, 7, fields)) return Chunk::kRanOut;
    for (int i = 0; i < 2; i++) {  // stream name, MIME type
        u8 length = 0;
        if (buffer_read_uint8(r, &length) != SUCCESS) return Chunk::kRanOut;
        if ((*error = skip_bytes(r, length)) != SUCCESS) return Chunk::kEnd;
    }
    u32 specific = 0;
    if (buffer_read_uint32_be(r, &specific) != SUCCESS) return Chunk::kRanOut;
    if ((*error = skip_bytes(r, specific)) != SUCCESS) return Chunk::kEnd;
    return Chunk::kNext;
}

// The chunks are walked field by field (their size fields are not trusted for skipping). A walk
// that runs out of head before a complete PROP chunk asks for a longer head.
int rmff_read_headers(IP_BUFFER_READER* r, u32* avg_bit_rate, u32* index_offset) {
    u32 object_id = 0, size = 0, file_version = 0, headers = 0;
    u16 object_version = 0;
    if (buffer_read_uint32_be(r, &object_id) != SUCCESS || buffer_read_uint32_be(r, &size) != SUCCESS ||
        buffer_read_uint16_be(r, &object_version) != SUCCESS || buffer_read_uint32_be(r, &file_version) != SUCCESS ||
        buffer_read_uint32_be(r, &headers) != SUCCESS)
        return VOD_ERR_NEED_LONGER_HEAD;
    bool prop_found = false;
    bool ran_out = false;
    for (;;) {
        u32 id = 0, chunk_size = 0;
        u16 version = 0;
        if (buffer_read_uint32_be(r, &id) != SUCCESS || buffer_read_uint32_be(r, &chunk_size) != SUCCESS ||
            buffer_read_uint16_be(r, &version) != SUCCESS) {
            ran_out = true;
            break;
        }
        int error = SUCCESS;
        Chunk next = Chunk::kNext;
        if (id == kRmProp) {
            u32 fields[9];  // max/avg bit rate, max/avg packet, packets, duration, preroll, index, data offset
            u16 streams = 0, flags = 0;
            if (!read_u32s(r, 9, fields) || buffer_read_uint16_be(r, &streams) != SUCCESS ||
                buffer_read_uint16_be(r, &flags) != SUCCESS) {
                next = Chunk::kRanOut;
            } else {
                prop_found = true;
                *avg_bit_rate = fields[1];
                *index_offset = fields[7];
            }
        } else if (id == kRmCont) {
            next = walk_cont(r, &error);
        } else if (id == kRmMdpr) {
            next = walk_mdpr(r, &error);
        } else if (id == kRmData) {
            u32 packets = 0;
            buffer_read_uint32_be(r, &packets);
            next = Chunk::kEnd;
        } else {
            return IP_ERR_FORMAT;
        }
        if (error != SUCCESS) return VOD_ERR_NEED_LONGER_HEAD;  // a string or block runs past the head
        if (next == Chunk::kRanOut) ran_out = true;
        if (next != Chunk::kNext) break;
    }
    if (prop_found) return SUCCESS;
    return ran_out ? static_cast<int>(VOD_ERR_NEED_LONGER_HEAD) : static_cast<int>(IP_ERR_FORMAT);
}

// ---- ASF ----

const u8 kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const u8 kAsfDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const u8 kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                       0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr u64 kAsfObjectHead = 24;  // GUID and size

int asf_read_header(IP_BUFFER_READER* r, u64* data_end, u64* file_size, u32* max_bitrate) {
    u8 guid[16];
    if (ip_std_buffer_read(r, guid, sizeof guid) < 0) return VOD_ERR_NEED_LONGER_HEAD;
    if (memcmp(guid, kAsfHeaderGuid, sizeof guid) != 0) return IP_ERR_NOT_ASF;
    u64 header_size = 0;
    u32 objects = 0;
    u8 reserved1 = 0, reserved2 = 0;
    if (buffer_read_uint64_le(r, &header_size) != SUCCESS || buffer_read_uint32_le(r, &objects) != SUCCESS ||
        buffer_read_uint8(r, &reserved1) != SUCCESS || buffer_read_uint8(r, &reserved2) != SUCCESS)
        return VOD_ERR_NEED_LONGER_HEAD;
    bool properties_seen = false;
    for (;;) {
        const u64 start = r->position;
        if (ip_std_buffer_read(r, guid, sizeof guid) < 0) return VOD_ERR_NEED_LONGER_HEAD;
        u64 object_size = 0;
        if (memcmp(guid, kAsfDataGuid, sizeof guid) == 0) {
            u8 file_id[16];
            u64 packets = 0;
            u16 reserved = 0;
            if (buffer_read_uint64_le(r, &object_size) != SUCCESS || ip_std_buffer_read(r, file_id, 16) < 0 ||
                buffer_read_uint64_le(r, &packets) != SUCCESS || buffer_read_uint16_le(r, &reserved) != SUCCESS)
                return VOD_ERR_NEED_LONGER_HEAD;
            if (!properties_seen) return IP_ERR_FORMAT;
            // A size that would overflow puts the span past any file: nothing comes of it.
            *data_end = object_size > ~0ull - start ? ~0ull : start + object_size;
            return SUCCESS;
        }
        if (memcmp(guid, kAsfFilePropertiesGuid, sizeof guid) == 0) {
            u8 file_id[16];
            u64 times[5];  // creation date, data packets, play duration, send duration, preroll
            u32 flags = 0, min_packet = 0, max_packet = 0, bitrate = 0;
            u64 size = 0;
            bool ok = buffer_read_uint64_le(r, &object_size) == SUCCESS && ip_std_buffer_read(r, file_id, 16) >= 0 &&
                      buffer_read_uint64_le(r, &size) == SUCCESS;
            for (int i = 0; ok && i < 5; i++) ok = buffer_read_uint64_le(r, &times[i]) == SUCCESS;
            ok = ok && buffer_read_uint32_le(r, &flags) == SUCCESS && buffer_read_uint32_le(r, &min_packet) == SUCCESS &&
                 buffer_read_uint32_le(r, &max_packet) == SUCCESS && buffer_read_uint32_le(r, &bitrate) == SUCCESS;
            if (!ok) return VOD_ERR_NEED_LONGER_HEAD;
            *file_size = size;
            *max_bitrate = bitrate;
            properties_seen = true;
            // Bytes the object holds beyond its fields are skipped by its size, as other objects are.
            if (object_size >= kAsfObjectHead && r->position - start < object_size &&
                skip_bytes(r, object_size - (r->position - start)) != SUCCESS)
                return VOD_ERR_NEED_LONGER_HEAD;
            continue;
        }
        if (buffer_read_uint64_le(r, &object_size) != SUCCESS) return VOD_ERR_NEED_LONGER_HEAD;
        // A size below the object head can never hold one: the skip wraps and runs past the head.
        if (skip_bytes(r, object_size - kAsfObjectHead) != SUCCESS) return VOD_ERR_NEED_LONGER_HEAD;
    }
}

// ---- FLV ----

constexpr u32 kFlvTagHead = 11;
constexpr u8 kFlvAudioTag = 8;
constexpr u8 kFlvVideoTag = 9;
constexpr int kAmfMaxDepth = 16;  // nesting a hostile head may claim; the metadata needs 2

enum AmfType : u8 {
    kAmfNumber = 0,
    kAmfBoolean = 1,
    kAmfString = 2,
    kAmfObject = 3,
    kAmfNull = 5,
    kAmfUndefined = 6,
    kAmfReference = 7,
    kAmfEcmaArray = 8,
    kAmfObjectEnd = 9,
    kAmfStrictArray = 10,
    kAmfDate = 11,
    kAmfLongString = 12,
};

struct FlvRates {
    double video = 0;
    double audio = 0;
};

bool amf_value(IP_BUFFER_READER* r, int depth, double* number);

// Name/value pairs up to the empty name and the object-end marker. At depth 1 (the metadata
// object) the two rates are kept.
bool amf_pairs(IP_BUFFER_READER* r, int depth, FlvRates* rates) {
    for (;;) {
        u16 length = 0;
        if (buffer_read_uint16_be(r, &length) != SUCCESS) return false;
        if (length == 0) {
            u8 end = 0;
            return buffer_read_uint8(r, &end) == SUCCESS && end == kAmfObjectEnd;
        }
        char name[16] = {};
        const u64 at = r->position;
        if (skip_bytes(r, length) != SUCCESS) return false;
        if (length < sizeof name) memcpy(name, r->data + at, length);
        double number = -1;
        if (!amf_value(r, depth + 1, &number)) return false;
        if (depth != 1 || rates == nullptr) continue;
        if (strcasecmp(name, "videodatarate") == 0) rates->video = number;
        if (strcasecmp(name, "audiodatarate") == 0) rates->audio = number;
    }
}

// One value; *number gets an AMF0 number (left as it was for other types).
bool amf_value(IP_BUFFER_READER* r, int depth, double* number) {
    if (depth > kAmfMaxDepth) return false;
    u8 type = 0;
    if (buffer_read_uint8(r, &type) != SUCCESS) return false;
    u16 u16v = 0;
    u32 u32v = 0;
    u64 bits = 0;
    switch (type) {
        case kAmfNumber:
            if (buffer_read_uint64_be(r, &bits) != SUCCESS) return false;
            memcpy(number, &bits, sizeof bits);
            return true;
        case kAmfBoolean: return skip_bytes(r, 1) == SUCCESS;
        case kAmfString: return buffer_read_uint16_be(r, &u16v) == SUCCESS && skip_bytes(r, u16v) == SUCCESS;
        case kAmfLongString: return buffer_read_uint32_be(r, &u32v) == SUCCESS && skip_bytes(r, u32v) == SUCCESS;
        case kAmfObject: return amf_pairs(r, depth, nullptr);
        case kAmfNull:
        case kAmfUndefined: return true;
        case kAmfReference: return buffer_read_uint16_be(r, &u16v) == SUCCESS;
        case kAmfEcmaArray: return buffer_read_uint32_be(r, &u32v) == SUCCESS && amf_pairs(r, depth, nullptr);
        case kAmfStrictArray:
            if (buffer_read_uint32_be(r, &u32v) != SUCCESS) return false;
            // Every value takes at least one byte: the count cannot outlast the head.
            for (u32 i = 0; i < u32v; i++) {
                double ignored = 0;
                if (!amf_value(r, depth + 1, &ignored)) return false;
            }
            return true;
        case kAmfDate: return skip_bytes(r, 10) == SUCCESS;
        default: return false;
    }
}

// The script tag's data: its name (normally "onMetaData") and the object or array after it. What
// was read before a value runs past the tag is kept.
void read_flvscript_variables(IP_BUFFER_READER* r, FlvRates* rates) {
    u8 type = 0;
    u16 length = 0;
    if (buffer_read_uint8(r, &type) != SUCCESS || type != kAmfString) return;
    if (buffer_read_uint16_be(r, &length) != SUCCESS || skip_bytes(r, length) != SUCCESS) return;
    if (buffer_read_uint8(r, &type) != SUCCESS) return;
    u32 count = 0;
    if (type == kAmfEcmaArray && buffer_read_uint32_be(r, &count) != SUCCESS) return;
    if (type == kAmfEcmaArray || type == kAmfObject) amf_pairs(r, 1, rates);
}

// A rate in kbit/s as the metadata gives it: ignored unless it is a plausible number.
double plausible(double kbits) { return kbits >= 0 && kbits < 10000000.0 ? kbits : 0; }

u32 bitrate_of(const FlvRates& rates) {
    const double bits = (plausible(rates.video) + plausible(rates.audio)) * 1024;
    return bits < 4294967295.0 ? static_cast<u32>(bits) : 0;
}

// The first audio and video tags after the script tag: the offset of the later one's head.
u32 media_start_of(const u8* head, u32 head_len, u64 after_script) {
    IP_BUFFER_READER r;
    ip_buffer_reader_init(&r, head, head_len);
    u64 audio = 0, video = 0;
    u64 at = after_script;  // the previous-tag-size field before the next tag
    while ((audio == 0 || video == 0) && at < head_len) {
        r.position = at;
        u32 previous = 0, size = 0;
        u8 type = 0, size_high = 0;
        u16 size_low = 0;
        if (buffer_read_uint32_be(&r, &previous) != SUCCESS || buffer_read_uint8(&r, &type) != SUCCESS ||
            buffer_read_uint8(&r, &size_high) != SUCCESS || buffer_read_uint16_be(&r, &size_low) != SUCCESS)
            break;
        size = (static_cast<u32>(size_high) << 16) | size_low;
        if (type == kFlvAudioTag && audio == 0) audio = at;
        if (type == kFlvVideoTag && video == 0) video = at;
        at += 4 + kFlvTagHead + size;
    }
    const u64 later = audio > video ? audio : video;
    return later == 0 ? 0 : static_cast<u32>(later + 4);
}

// 0 with the metadata read; VOD_ERR_NEED_LONGER_HEAD when the head ends before the first tag head
// (*data_pos stays 0) or inside the first tag (the span is known, the metadata not).
int flv_read_headers(const u8* head, u32 head_len, u64* data_pos, u32* data_size, u32* bitrate, u32* media_start) {
    IP_BUFFER_READER r;
    ip_buffer_reader_init(&r, head, head_len);
    u8 signature[3];
    u8 version = 0, flags = 0;
    u32 header_size = 0;
    if (ip_std_buffer_read(&r, signature, 3) < 0 || buffer_read_uint8(&r, &version) != SUCCESS ||
        buffer_read_uint8(&r, &flags) != SUCCESS || buffer_read_uint32_be(&r, &header_size) != SUCCESS)
        return VOD_ERR_NEED_LONGER_HEAD;
    const u64 tag_at = static_cast<u64>(header_size) + 4;  // behind the first previous-tag-size field
    if (tag_at >= head_len) return VOD_ERR_NEED_LONGER_HEAD;
    r.position = tag_at;
    u8 type = 0, size_high = 0, extension = 0, stream_high = 0;
    u16 size_low = 0, stream_low = 0;
    u8 ts_high = 0;
    u16 ts_low = 0;
    if (buffer_read_uint8(&r, &type) != SUCCESS || buffer_read_uint8(&r, &size_high) != SUCCESS ||
        buffer_read_uint16_be(&r, &size_low) != SUCCESS || buffer_read_uint8(&r, &ts_high) != SUCCESS ||
        buffer_read_uint16_be(&r, &ts_low) != SUCCESS || buffer_read_uint8(&r, &extension) != SUCCESS ||
        buffer_read_uint8(&r, &stream_high) != SUCCESS || buffer_read_uint16_be(&r, &stream_low) != SUCCESS)
        return VOD_ERR_NEED_LONGER_HEAD;
    *data_size = (static_cast<u32>(size_high) << 16) | size_low;
    *data_pos = tag_at + kFlvTagHead;
    const u64 data_end = *data_pos + *data_size;
    if (head_len < data_end) return VOD_ERR_NEED_LONGER_HEAD;
    IP_BUFFER_READER tag;
    ip_buffer_reader_init(&tag, head + *data_pos, *data_size);
    FlvRates rates;
    read_flvscript_variables(&tag, &rates);
    *bitrate = bitrate_of(rates);
    *media_start = media_start_of(head, head_len, data_end);
    return SUCCESS;
}

}  // namespace
