// The user-data blob that rides along with a task (stored in its row): a head of four
// little-endian u16 words {0, 0xFFFF, 0, item count}, then the items, each {u16 type, u16 length L,
// L bytes}. It comes back from a disk that may have been written elsewhere, so every reader walks
// it through dt_is_user_data_valid's rule and never past its length. Also the 40-byte form of a
// KX_TASK_RESOURCE inside an item, the same on every build. Pure functions, any thread.
#pragma once

#include "engine/core/task.h"
#include "platform/types.h"

enum DT_USER_DATA_TYPE {
    DT_USER_DATA_COMMON = 0,       // the creator's data as given, no terminator
    DT_USER_DATA_SERVER_RES = 1,   // a kind-0 resource record, then its URL, referrer and cookie
    DT_USER_DATA_PEER_RES = 2,     // a kind-1 resource record
    DT_USER_DATA_NIMBO_MODE = 3,   // u32 nimbo mode
    DT_USER_DATA_QUILLON_URL = 5,  // texts with a terminating 0
    DT_USER_DATA_MAGNET_URL = 6,
    DT_USER_DATA_SENDORA_URL = 7,
};

enum {
    DT_USER_DATA_HEAD_SIZE = 8,
    DT_USER_DATA_ITEM_HEAD_SIZE = 4,
    DT_USER_DATA_MARK = 0xFFFF,      // the head's second word
    DT_TASK_RESOURCE_SIZE = 40,      // a resource record in an item: ten little-endian u32 words
    DT_USER_DATA_ITEM_MAX = 0xFFFF,  // the longest item body the length field can say
};

// One item of a blob; body points into the blob.
typedef struct DT_USER_DATA_ITEM {
    u16 type;
    u16 length;
    const u8* body;
} DT_USER_DATA_ITEM;

// 1 when the blob is valid: head words 0 and 0xFFFF, a count of at least 1, and every one of the
// count items inside the length (so at least 12 bytes). Bytes after the last item are allowed.
// 0 otherwise, also for a null blob.
int dt_is_user_data_valid(const u8* blob, u32 len);

// The item at position index (from 0) of a valid blob into *out: 0; 102447 when the blob is not
// valid; -1 when the blob holds fewer items.
int dt_get_user_data_item(const u8* blob, u32 len, u32 index, DT_USER_DATA_ITEM* out);
// The first item of the type: 0; 102447 when the blob is not valid; -1 when there is none.
int dt_find_user_data_item(const u8* blob, u32 len, u16 type, DT_USER_DATA_ITEM* out);

// The 40 bytes of a resource record as an item holds it: kind, file index, then the kind's eight
// words, each u32 little-endian; the three text pointers are written as 0 (their texts follow the
// record in the item). A peer's 16-byte id is copied as it is, its two ports are u16 words. 1624
// for a null argument.
int dt_write_task_resource(const KX_TASK_RESOURCE* resource, u8 out[DT_TASK_RESOURCE_SIZE]);

// Reads the item body of len bytes into *out. A server record's texts point behind the record
// (URL, then referrer, then cookie; null when a length is 0), into body. 0; 102447 when len is
// under 40, a server record has no URL, or its three lengths together exceed len - 40.
int dt_read_task_resource(const u8* body, u32 len, KX_TASK_RESOURCE* out);
