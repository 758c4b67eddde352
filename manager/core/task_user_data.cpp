// User-data blob walker and the resource record's item form. No state; any thread.
#include "manager/core/task_user_data.h"

#include <string.h>

#include <initializer_list>

#include "manager/core/task_list_errors.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Reads a task's user-data blob in place, makes longer copies of it, and converts resource records
// to and from their 40-byte form. The lookups pass dt_is_user_data_valid before skip_items or
// fill_item touches an item, because fill_item checks no bounds itself. Item bodies and texts
// handed out point into the caller's blob, so they live no longer than it does.
// dt_append_user_data_item leaves the old blob alone and builds a new block. The two functions
// returning a KX_TASK_RESOURCE pointer share g_resource, so a later successful call overwrites an
// earlier result.
u16 load_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Steps over `index` items from the first; *offset is then the index-th item's start. False when
// an item stepped over does not fit the blob.
bool skip_items(const u8* blob, u32 len, u32 index, u32* offset) {
    // The caller must have made sure that len covers the head. From then on `at` never passes len,
    // so the subtractions below cannot wrap.
    u32 at = DT_USER_DATA_HEAD_SIZE;
    for (u32 i = 0; i < index; ++i) {
        if (len - at < DT_USER_DATA_ITEM_HEAD_SIZE) return false;
        u32 body = load_le16(blob + at + 2);
        // Compared by subtraction, so a large body cannot overflow a sum. With len 12 and one item
        // at 8, a body of 0 fits (12 - 8 - 4 = 0) and a body of 1 is refused.
        if (len - at - DT_USER_DATA_ITEM_HEAD_SIZE < body) return false;
        at += DT_USER_DATA_ITEM_HEAD_SIZE + body;
    }
    *offset = at;
    return true;
}

u32 item_count(const u8* blob) { return load_le16(blob + 6); }

// Reads the item head without any bounds check: offset must be the start of an item that the
// validity walk has covered.
void fill_item(const u8* blob, u32 offset, DT_USER_DATA_ITEM* out) {
    out->type = load_le16(blob + offset);
    out->length = load_le16(blob + offset + 2);
    out->body = blob + offset + DT_USER_DATA_ITEM_HEAD_SIZE;
}

// Cursor helpers over a 40-byte record; the room is checked once by the callers.
struct RecordCursor {
    char* at;
    i32 left;
    // The signed detour keeps all 32 bits: 0xFFFFFFFF is read as -1 and cast back to 0xFFFFFFFF.
    u32 get32() {
        i32 v = 0;
        yb_get_int32_from_lt(&at, &left, &v);
        return static_cast<u32>(v);
    }
    u16 get16() {
        i16 v = 0;
        yb_get_int16_from_lt(&at, &left, &v);
        return static_cast<u16>(v);
    }
    void put32(u32 v) { yb_set_int32_to_lt(&at, &left, static_cast<i32>(v)); }
    void put16(u16 v) { yb_set_int16_to_lt(&at, &left, static_cast<i16>(v)); }
};

// Shared body of the three link getters, which differ only in the item type. The error of the
// search is passed on unchanged, and the outputs are set only on success.
int link_text(const u8* blob, u32 len, u16 type, const char** out, u32* out_len) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    DT_USER_DATA_ITEM item;
    int ret = dt_find_user_data_item(blob, len, type, &item);
    if (ret != SUCCESS) return ret;
    *out = reinterpret_cast<const char*>(item.body);
    if (out_len != nullptr) *out_len = static_cast<u32>(strnlen(*out, item.length));
    return SUCCESS;
}

// Keeps the low 16 bits only, low byte first: 0x1234 is stored as 34 12. Callers keep their values
// within 0xFFFF.
void store_le16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// Overwritten by each record read successfully; a refused one leaves the earlier contents, since
// dt_read_task_resource assigns its output last.
KX_TASK_RESOURCE g_resource;

}  // namespace

int dt_is_user_data_valid(const u8* blob, u32 len) {
    if (blob == nullptr || len < DT_USER_DATA_HEAD_SIZE + DT_USER_DATA_ITEM_HEAD_SIZE) return 0;
    if (load_le16(blob) != 0 || load_le16(blob + 2) != DT_USER_DATA_MARK) return 0;
    u32 count = item_count(blob);
    u32 end = 0;
    // Stepping over all count items, not count - 1, is what proves that the last body fits too.
    return count != 0 && skip_items(blob, len, count, &end) ? 1 : 0;
}

int dt_get_user_data_item(const u8* blob, u32 len, u32 index, DT_USER_DATA_ITEM* out) {
    if (out == nullptr || !dt_is_user_data_valid(blob, len)) return DT_ERR_BAD_USER_DATA;
    // Needed besides the walk: bytes after the last item are allowed and could otherwise be taken
    // for one more item.
    if (index >= item_count(blob)) return -1;
    u32 offset = 0;
    // The result can be ignored: the validity check has already walked all items, and index is
    // below their count.
    skip_items(blob, len, index, &offset);
    fill_item(blob, offset, out);
    return SUCCESS;
}

int dt_find_user_data_item(const u8* blob, u32 len, u16 type, DT_USER_DATA_ITEM* out) {
    if (out == nullptr || !dt_is_user_data_valid(blob, len)) return DT_ERR_BAD_USER_DATA;
    u32 offset = DT_USER_DATA_HEAD_SIZE;
    // The steps need no length checks because the blob was walked as a whole above. The first
    // match wins when a type occurs twice.
    for (u32 i = 0; i < item_count(blob); ++i) {
        DT_USER_DATA_ITEM item;
        fill_item(blob, offset, &item);
        if (item.type == type) {
            *out = item;
            return SUCCESS;
        }
        offset += DT_USER_DATA_ITEM_HEAD_SIZE + item.length;
    }
    return -1;
}

int dt_write_task_resource(const KX_TASK_RESOURCE* resource, u8 out[DT_TASK_RESOURCE_SIZE]) {
    if (resource == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    memset(out, 0, DT_TASK_RESOURCE_SIZE);
    // Both layouts fill the record exactly: 8 bytes of kind and file index, then 32 bytes, as
    // eight words for a server or 16 + 4 + 4 + 4 + 2 + 2 for a peer.
    RecordCursor c{reinterpret_cast<char*>(out), DT_TASK_RESOURCE_SIZE};
    c.put32(resource->kind);
    c.put32(resource->file_index);
    if (resource->kind == KX_TASK_RESOURCE_SERVER) {
        const auto& s = resource->server;
        for (u32 word : {s.level, 0u, s.url_len, 0u, s.ref_url_len, 0u, s.cookie_len, s.origin}) c.put32(word);
        return SUCCESS;
    }
    const auto& p = resource->peer;
    yb_set_bytes(&c.at, &c.left, p.peer_id, KX_TASK_RESOURCE_PEER_ID_SIZE);
    c.put32(p.capability);
    c.put32(p.level);
    c.put32(p.ip);
    c.put16(p.tcp_port);
    c.put16(p.udp_port);
    return SUCCESS;
}

// Builds the record in a local and copies it out only at the end, so a refused body leaves *out
// untouched.
int dt_read_task_resource(const u8* body, u32 len, KX_TASK_RESOURCE* out) {
    if (body == nullptr || out == nullptr || len < DT_TASK_RESOURCE_SIZE) return DT_ERR_BAD_USER_DATA;
    KX_TASK_RESOURCE r;
    memset(&r, 0, sizeof(r));
    // The const is cast away only because the cursor holds a plain char pointer; nothing is
    // written through it here.
    RecordCursor c{reinterpret_cast<char*>(const_cast<u8*>(body)), DT_TASK_RESOURCE_SIZE};
    r.kind = c.get32();
    r.file_index = c.get32();
    // Every kind other than the server one is read in the peer layout, as dt_write_task_resource
    // writes it.
    if (r.kind != KX_TASK_RESOURCE_SERVER) {
        yb_get_bytes(&c.at, &c.left, r.peer.peer_id, KX_TASK_RESOURCE_PEER_ID_SIZE);
        r.peer.capability = c.get32();
        r.peer.level = c.get32();
        r.peer.ip = c.get32();
        r.peer.tcp_port = c.get16();
        r.peer.udp_port = c.get16();
        *out = r;
        return SUCCESS;
    }
    auto& s = r.server;
    s.level = c.get32();
    // The stored pointer word is dropped, but it must still be read to bring the cursor to the
    // length behind it.
    c.get32();
    s.url_len = c.get32();
    c.get32();
    s.ref_url_len = c.get32();
    c.get32();
    s.cookie_len = c.get32();
    s.origin = c.get32();
    // Summed in 64 bits: three lengths near 2^32 must not wrap into a small total.
    u64 texts = static_cast<u64>(s.url_len) + s.ref_url_len + s.cookie_len;
    // len is at least 40 here, so the subtraction cannot wrap. With len 60, lengths 15, 5 and 0
    // just fit in the 20 bytes left; a cookie of 1 is refused.
    if (s.url_len == 0 || texts > len - DT_TASK_RESOURCE_SIZE) return DT_ERR_BAD_USER_DATA;
    const char* text = reinterpret_cast<const char*>(body + DT_TASK_RESOURCE_SIZE);
    s.url = text;
    // The texts lie back to back: with lengths 15 and 5 the referrer starts at 15 and the cookie
    // at 20. Nothing here checks for terminators, so the lengths mark where each text ends.
    s.ref_url = s.ref_url_len != 0 ? text + s.url_len : nullptr;
    s.cookie = s.cookie_len != 0 ? text + s.url_len + s.ref_url_len : nullptr;
    *out = r;
    return SUCCESS;
}

int dt_get_task_common_user_data(const u8* blob, u32 len, const u8** out, u32* out_len) {
    DT_USER_DATA_ITEM item;
    if (out == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    if (dt_get_user_data_item(blob, len, 0, &item) != SUCCESS) return DT_ERR_BAD_USER_DATA;
    if (item.type != DT_USER_DATA_COMMON || item.length == 0) return DT_ERR_BAD_USER_DATA;
    *out = item.body;
    *out_len = item.length;
    return SUCCESS;
}

int dt_get_quillon_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len) {
    return link_text(blob, len, DT_USER_DATA_QUILLON_URL, out, out_len);
}

int dt_get_bt_magnet_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len) {
    return link_text(blob, len, DT_USER_DATA_MAGNET_URL, out, out_len);
}

int dt_get_sendora_url_from_user_data(const u8* blob, u32 len, const char** out, u32* out_len) {
    return link_text(blob, len, DT_USER_DATA_SENDORA_URL, out, out_len);
}

int dt_get_task_nimbo_mode(u8* blob, u32 len, u8** out) {
    DT_USER_DATA_ITEM item;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // Absent and too short give the same error, and the minimum of 4 lets the caller access the
    // whole value through *out.
    if (dt_find_user_data_item(blob, len, DT_USER_DATA_NIMBO_MODE, &item) != SUCCESS || item.length < 4) {
        return DT_ERR_BAD_USER_DATA;
    }
    *out = const_cast<u8*>(item.body);
    return SUCCESS;
}

int dt_append_user_data_item(const u8* blob, u32 len, u16 type, const u8* body, u32 body_len, u8** out,
                             u32* out_len) {
    if (out == nullptr || out_len == nullptr || (body == nullptr && body_len != 0)) return ERR_INVALID_ARGUMENT;
    if (body_len > DT_USER_DATA_ITEM_MAX) return ERR_INVALID_ARGUMENT;
    bool fresh = blob == nullptr || len == 0;
    // A count of 0xFFFF is refused because one more would be stored as 0, which makes a blob
    // invalid.
    if (!fresh && (!dt_is_user_data_valid(blob, len) || item_count(blob) == 0xFFFF)) return DT_ERR_BAD_USER_DATA;
    u32 head = fresh ? static_cast<u32>(DT_USER_DATA_HEAD_SIZE) : len;
    u32 total = head + DT_USER_DATA_ITEM_HEAD_SIZE + body_len;
    void* block = nullptr;
    if (yb_malloc(total, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    u8* p = static_cast<u8*>(block);
    if (fresh) {
        store_le16(p, 0);
        store_le16(p + 2, DT_USER_DATA_MARK);
        store_le16(p + 4, 0);
        store_le16(p + 6, 1);
    } else {
        memcpy(p, blob, len);
        store_le16(p + 6, item_count(blob) + 1);
    }
    store_le16(p + head, type);
    store_le16(p + head + 2, body_len);
    // An empty body may come with a null pointer, which must not reach memcpy.
    if (body_len != 0) memcpy(p + head + DT_USER_DATA_ITEM_HEAD_SIZE, body, body_len);
    *out = p;
    *out_len = total;
    return SUCCESS;
}

KX_TASK_RESOURCE* dt_get_resource_from_user_data_impl(const u8* body, u32 len) {
    return dt_read_task_resource(body, len, &g_resource) == SUCCESS ? &g_resource : nullptr;
}

KX_TASK_RESOURCE* dt_get_resource_from_user_data(const u8* blob, u32 len, u32 n) {
    if (!dt_is_user_data_valid(blob, len)) return nullptr;
    u32 seen = 0;
    DT_USER_DATA_ITEM item;
    for (u32 i = 0; dt_get_user_data_item(blob, len, i, &item) == SUCCESS; ++i) {
        // Only resource items advance the counter: for item types 0, 1, 5, 2, n = 1 gives the
        // fourth item.
        if (item.type != DT_USER_DATA_SERVER_RES && item.type != DT_USER_DATA_PEER_RES) continue;
        // A chosen record that is refused gives null; the search does not go on to the next one.
        if (seen++ == n) return dt_get_resource_from_user_data_impl(item.body, item.length);
    }
    return nullptr;
}
