// User-data blob walker and the resource record's item form. No state; any thread.
#include "manager/core/task_user_data.h"

#include <string.h>

#include <initializer_list>

#include "manager/core/task_list_errors.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"

namespace {

u16 load_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Steps over `index` items from the first; *offset is then the index-th item's start. False when
// an item stepped over does not fit the blob.
bool skip_items(const u8* blob, u32 len, u32 index, u32* offset) {
    u32 at = DT_USER_DATA_HEAD_SIZE;
    for (u32 i = 0; i < index; ++i) {
        if (len - at < DT_USER_DATA_ITEM_HEAD_SIZE) return false;
        u32 body = load_le16(blob + at + 2);
        if (len - at - DT_USER_DATA_ITEM_HEAD_SIZE < body) return false;
        at += DT_USER_DATA_ITEM_HEAD_SIZE + body;
    }
    *offset = at;
    return true;
}

u32 item_count(const u8* blob) { return load_le16(blob + 6); }

void fill_item(const u8* blob, u32 offset, DT_USER_DATA_ITEM* out) {
    out->type = load_le16(blob + offset);
    out->length = load_le16(blob + offset + 2);
    out->body = blob + offset + DT_USER_DATA_ITEM_HEAD_SIZE;
}

// Cursor helpers over a 40-byte record; the room is checked once by the callers.
struct RecordCursor {
    char* at;
    i32 left;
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

}  // namespace

int dt_is_user_data_valid(const u8* blob, u32 len) {
    if (blob == nullptr || len < DT_USER_DATA_HEAD_SIZE + DT_USER_DATA_ITEM_HEAD_SIZE) return 0;
    if (load_le16(blob) != 0 || load_le16(blob + 2) != DT_USER_DATA_MARK) return 0;
    u32 count = item_count(blob);
    u32 end = 0;
    return count != 0 && skip_items(blob, len, count, &end) ? 1 : 0;
}

int dt_get_user_data_item(const u8* blob, u32 len, u32 index, DT_USER_DATA_ITEM* out) {
    if (out == nullptr || !dt_is_user_data_valid(blob, len)) return DT_ERR_BAD_USER_DATA;
    if (index >= item_count(blob)) return -1;
    u32 offset = 0;
    skip_items(blob, len, index, &offset);
    fill_item(blob, offset, out);
    return SUCCESS;
}

int dt_find_user_data_item(const u8* blob, u32 len, u16 type, DT_USER_DATA_ITEM* out) {
    if (out == nullptr || !dt_is_user_data_valid(blob, len)) return DT_ERR_BAD_USER_DATA;
    u32 offset = DT_USER_DATA_HEAD_SIZE;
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

int dt_read_task_resource(const u8* body, u32 len, KX_TASK_RESOURCE* out) {
    if (body == nullptr || out == nullptr || len < DT_TASK_RESOURCE_SIZE) return DT_ERR_BAD_USER_DATA;
    KX_TASK_RESOURCE r;
    memset(&r, 0, sizeof(r));
    RecordCursor c{reinterpret_cast<char*>(const_cast<u8*>(body)), DT_TASK_RESOURCE_SIZE};
    r.kind = c.get32();
    r.file_index = c.get32();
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
    c.get32();
    s.url_len = c.get32();
    c.get32();
    s.ref_url_len = c.get32();
    c.get32();
    s.cookie_len = c.get32();
    s.origin = c.get32();
    // Summed in 64 bits: three lengths near 2^32 must not wrap into a small total.
    u64 texts = static_cast<u64>(s.url_len) + s.ref_url_len + s.cookie_len;
    if (s.url_len == 0 || texts > len - DT_TASK_RESOURCE_SIZE) return DT_ERR_BAD_USER_DATA;
    const char* text = reinterpret_cast<const char*>(body + DT_TASK_RESOURCE_SIZE);
    s.url = text;
    s.ref_url = s.ref_url_len != 0 ? text + s.url_len : nullptr;
    s.cookie = s.cookie_len != 0 ? text + s.url_len + s.ref_url_len : nullptr;
    *out = r;
    return SUCCESS;
}
