// Container index parsers: from the first bytes of a media file (its head), which byte span holds
// the container's seek index and which bitrate to assume, for RealMedia, ASF and FLV; any other
// container gets a fixed answer. Pure functions over memory: no I/O, no state. The head comes
// from whoever served the download, so every read is bounded by the head, whatever sizes the head
// claims. Any thread; the VOD dispatch (vod_dispatch.h) is the caller.
#pragma once

#include "platform/range.h"
#include "platform/types.h"

// Container types as the caller picks them.
enum IP_CONTAINER_TYPE {
    IP_CONTAINER_RMVB = 1,
    IP_CONTAINER_ASF = 2,
    IP_CONTAINER_FLV = 4,
    IP_CONTAINER_OTHER = 5,  // any value but 1, 2 and 4 is treated as unknown
};

enum {
    IP_ERR_NOT_ASF = -1,     // the head does not start with the ASF Header Object
    IP_ERR_FORMAT = -2,      // RealMedia: unknown chunk or no PROP; ASF: no File Properties Object
    IP_ERR_SHORT_HEAD = -4,  // a read or skip would reach the head's end
    IP_UNKNOWN_BITRATE = 0x200000,
};

// A read cursor over the head. A read or skip of n bytes at position p succeeds only when
// p + n < size: it never consumes the head's last byte, and a failed one leaves p as it was.
typedef struct IP_BUFFER_READER {
    const u8* data;
    u64 size;
    u64 position;
    i64 (*read)(struct IP_BUFFER_READER* reader, void* destination, i64 count);  // ip_std_buffer_read
} IP_BUFFER_READER;

void ip_buffer_reader_init(IP_BUFFER_READER* reader, const u8* data, u64 size);
// Copies count bytes to destination and advances: the count; -1 for a null argument, a negative
// count or a head too short.
i64 ip_std_buffer_read(IP_BUFFER_READER* reader, void* destination, i64 count);
// 0, or IP_ERR_SHORT_HEAD with the position unchanged.
int buffer_read_uint8(IP_BUFFER_READER* reader, u8* out);
int buffer_read_uint16_be(IP_BUFFER_READER* reader, u16* out);
int buffer_read_uint32_be(IP_BUFFER_READER* reader, u32* out);
int buffer_read_uint16_le(IP_BUFFER_READER* reader, u16* out);
int buffer_read_uint32_le(IP_BUFFER_READER* reader, u32* out);
int buffer_read_uint64_le(IP_BUFFER_READER* reader, u64* out);
int buffer_read_uint64_be(IP_BUFFER_READER* reader, u64* out);
int skip_bytes(IP_BUFFER_READER* reader, u64 count);

// Plain getters and putters on memory (the caller guarantees the bytes are there).
u16 rmff_get_uint16_be(const u8* p);
u32 rmff_get_uint32_be(const u8* p);
u64 rmff_get_uint64_be(const u8* p);
u16 rmff_get_uint16_le(const u8* p);
u32 rmff_get_uint32_le(const u8* p);
u64 rmff_get_uint64_le(const u8* p);
void rmff_put_uint16_be(u8* p, u16 v);
void rmff_put_uint32_be(u8* p, u32 v);
void rmff_put_uint32_le(u8* p, u32 v);

// The entry. Adds the index span to *ranges as the data units it touches (pos_length_to_range,
// cut at the file size that the container's row names) and writes *bitrate in bits per second;
// for FLV also *media_start (may be null for the others):
//   1 RealMedia: the PROP index offset to the caller's file size; PROP average bit rate.
//   2 ASF: the Data Object's end to the File Properties file size; its Maximum Bitrate.
//   4 FLV: the first tag's data (normally the onMetaData script tag), cut at the caller's size;
//     (videodatarate + audiodatarate) x 1024 from its AMF0 object (0 when absent); the media start
//     is the offset of the later of the first audio and first video tag heads (0 when neither lies
//     in the head).
//   other: {0, 1} and IP_UNKNOWN_BITRATE.
// 0 with the span added; VOD_ERR_NEED_LONGER_HEAD (18547) when the head ends before the parser has
// what it needs (FLV: the span is added all the same once the first tag head is read, the bitrate
// only comes with the whole tag); IP_ERR_NOT_ASF or IP_ERR_FORMAT for a head that is not of the
// container. On an error of the RealMedia or ASF parser nothing is added and the outputs are not
// written. An error of range_list_add_range is returned as it is. ERR_INVALID_ARGUMENT for null
// pointers (a null head of length 0 is an empty head).
int ip_get_index_range_list_by_file_head(const u8* head, u32 head_len, u64 file_size, u32 type, RANGE_LIST* ranges,
                                         u32* bitrate, u32* media_start);

// The parsers one by one, as the entry calls them (same results).
int ip_get_index_range_list_rmvb_by_file_head(const u8* head, u32 head_len, u64 file_size, RANGE_LIST* ranges,
                                              u32* bitrate);
int ip_get_index_range_list_wmv_by_file_head(const u8* head, u32 head_len, RANGE_LIST* ranges, u32* bitrate);
int ip_get_index_range_list_flv_by_file_head(const u8* head, u32 head_len, u64 file_size, RANGE_LIST* ranges,
                                             u32* bitrate, u32* media_start);
int ip_get_index_range_list_unknown_by_file_head(RANGE_LIST* ranges, u32* bitrate);
