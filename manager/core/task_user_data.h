// The user-data blob that rides along with a task (stored in its row): a head of four
// little-endian u16 words {0, 0xFFFF, 0, item count}, then the items, each {u16 type, u16 length L,
// L bytes}. It comes back from a disk that may have been written elsewhere, so every reader walks
// it through dt_is_user_data_valid's rule and never past its length. Also the 40-byte form of a
// KX_TASK_RESOURCE inside an item, the same on every build. Pure functions, any thread, but for the
// resource readers' static record (manager thread).
#pragma once

#include "engine/task/task.h"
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

// Item 0 (the creator's data) when it is the blob's first item and not empty: 0, *out pointing
// into the blob and *out_len its length. 102447 otherwise (also for an invalid blob).
int dt_get_task_common_user_data(const u8* blob, u32 len, const u8** out, u32* out_len);

// The text of the first link item of the type (quillon:// 5, magnet 6, fast-share 7): 0, *out
// pointing into the blob, *out_len (when not null) its length up to its terminator or the item's
// end, whichever comes first; the text need not be terminated inside the item, so callers copy it
// by that length. 102447 for an invalid blob, -1 when there is no such item.
int dt_get_quillon_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len);
int dt_get_bt_magnet_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len);
int dt_get_sendora_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len);

// The address of the nimbo-mode item's value (u32 little-endian, unaligned) inside the blob:
// 0; 102447 when the blob is invalid, has no item 3, or its item is shorter than 4 bytes.
int dt_get_task_nimbo_mode(u8* blob, u32 len, u8** out);

// A new blob (a yb_malloc block the caller frees with yb_free) of the old one with one item
// {type, body_len, body} appended and its count raised; without an old blob (null or len 0) a new
// head {0, 0xFFFF, 0, 1} comes first. 0; 102447 for an invalid old blob or one whose count is
// full; 1624 for a body longer than an item can say (65535 bytes) or a null body with a length;
// 1025 when memory is short.
int dt_append_user_data_item(const u8* blob, u32 len, u16 type, const u8* body, u32 body_len, u8** out,
                             u32* out_len);

// The resource record of an item body of len bytes in one static record (valid until the next
// call of either function), its texts pointing into body; null when dt_read_task_resource refuses
// it.
KX_TASK_RESOURCE* dt_get_resource_from_user_data_impl(const u8* body, u32 len);
// The n-th resource item (from 0; server and peer items counted together) of the blob, the same
// way; null when the blob is invalid or holds fewer.
KX_TASK_RESOURCE* dt_get_resource_from_user_data(const u8* blob, u32 len, u32 n);
