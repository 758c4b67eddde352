// Duplicate keys, file-name keys and their maps. Manager thread only.
#include "manager/core/task_key.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "manager/core/task_list_errors.h"
#include "platform/byte_order.h"
#include "platform/cid.h"
#include "platform/crc16.h"
#include "platform/errors.h"
#include "platform/map.h"
#include "platform/url.h"
#include "platform/url_coding.h"

namespace {

// Builds the keys that tell tasks apart and keeps the maps leading from a key back to a task id. A
// caller turns a link, a content id or a file path into a 20-byte key, then adds, removes or looks
// up that key in the map its task type selects. File-name keys take a separate path: they are
// plain u32 values carried in the pointer itself. The 20-byte maps hold only the address of the
// key, so the record with those bytes must outlive its entry. The maps are file-level state
// without a lock and must be initialised before the first add.
enum KEY_MAP {
    KEY_MAP_URL = 0,  // URL and EMULE
    KEY_MAP_BT,       // BT and magnet
    KEY_MAP_TCID,
    KEY_MAP_LUMORA,
    KEY_MAP_FILE,
    KEY_MAP_COUNT,
};

MAP g_key_maps[KEY_MAP_COUNT];
MAP g_file_name_map;

const char* const kParsedSchemes[] = {"http://", "ftp://", "https://", "HTTP://", "FTP://", "HTTPS://"};
const char* const kTakenSchemes[] = {"ed2k://", "quillon://", "magnet:?", "ED2K://", "QUILLON://", "MAGNET:?"};

constexpr u32 kMinUrlLength = 9;
constexpr char kEscapedBar[] = "%7C";

// Null means that the type has no map; add_key, remove_key and key_exists take that as nothing to
// do rather than as an error.
MAP* map_of_type(u32 type) {
    switch (type) {
        case DT_TASK_TYPE_URL:
        case DT_TASK_TYPE_EMULE: return &g_key_maps[KEY_MAP_URL];
        case DT_TASK_TYPE_BT:
        case DT_TASK_TYPE_BT_MAGNET: return &g_key_maps[KEY_MAP_BT];
        case DT_TASK_TYPE_TCID: return &g_key_maps[KEY_MAP_TCID];
        case DT_TASK_TYPE_LUMORA: return &g_key_maps[KEY_MAP_LUMORA];
        case DT_TASK_TYPE_FILE: return &g_key_maps[KEY_MAP_FILE];
        default: return nullptr;
    }
}

// The u32 is widened through uintptr_t and becomes the pointer's own value. It is never
// dereferenced, and there is nothing to free when a map entry goes.
void* as_key(u32 value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }
u32 as_u32(void* key) { return static_cast<u32>(reinterpret_cast<uintptr_t>(key)); }

// Subtracting would break the order for distant values: 0 - 0xFFFFFFFF wraps to 1, which would
// sort 0 above the largest key.
int compare_u32(u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// SUCCESS covers both an inserted key and a type without a map, so it does not prove that a later
// lookup will find the key.
int add_key(MAP* map, const u8* key, u32 task_id) {
    if (map == nullptr) return SUCCESS;
    PAIR pair{const_cast<u8*>(key), as_key(task_id)};
    return map_insert_node(map, &pair);
}

// The entry is found by comparing key bytes, not addresses, so equal bytes in another record
// remove it too. A caller that may only drop its own entry must check the holder first, as
// dt_move_task_eigenvalue does.
int remove_key(MAP* map, const u8* key) {
    if (map == nullptr) return SUCCESS;
    int ret = map_erase_node(map, const_cast<u8*>(key));
    return ret == ERR_ELEMENT_NOT_FOUND ? SUCCESS : ret;
}

// The answer and *out_task are independent: a present key gives 1 even when its task cannot be
// resolved and *out_task stays null.
int key_exists(MAP* map, const u8* key, DT_TASK** out_task) {
    if (out_task != nullptr) *out_task = nullptr;
    if (map == nullptr || key == nullptr) return 0;
    SET_NODE* node = nullptr;
    // The end node stands for "not found" and must be ruled out before node->element is read as a
    // pair.
    if (map_find_iterator(map, const_cast<u8*>(key), &node) != SUCCESS || node == &map->set.end) return 0;
    const DT_TASK_HOOKS* hooks = dt_get_task_hooks();
    if (out_task != nullptr && hooks->find_task != nullptr) {
        *out_task = hooks->find_task(as_u32(static_cast<PAIR*>(node->element)->value));
    }
    return 1;
}

bool starts_with_any(const char* text, u32 len, const char* const* prefixes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        size_t n = strlen(prefixes[i]);
        // The length test comes first so that memcmp does not read past a text shorter than the
        // prefix.
        if (len >= n && memcmp(text, prefixes[i], n) == 0) return true;
    }
    return false;
}

// Replaces every "%7C" of the first *len bytes by '|', moving the rest down; *len shrinks. A
// terminator within the buffer moves with the text.
void unescape_bars(char* url, u32* len) {
    // The write position never passes the read position, so one forward pass can work in place.
    // "a%7Cb" with length 5 becomes "a|b" with length 3.
    u32 out = 0;
    for (u32 in = 0; in < *len;) {
        // Counting the bytes left keeps the comparison inside the buffer when '%' is among the
        // last two bytes. Only the upper-case form matches.
        if (*len - in >= 3 && memcmp(url + in, kEscapedBar, 3) == 0) {
            url[out++] = '|';
            in += 3;
        } else {
            url[out++] = url[in++];
        }
    }
    // Written only when the text shrank, because then url[out] lies within the original length.
    // Without a change, that index would be one past the bytes the caller counted.
    if (out < *len) url[out] = '\0';
    *len = out;
}

}  // namespace

int dt_eigenvalue_comp(void* a, void* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return memcmp(a, b, DT_EIGENVALUE_SIZE);
}

int dt_file_name_eigenvalue_comp(void* a, void* b) { return compare_u32(as_u32(a), as_u32(b)); }

int dt_id_comp(void* a, void* b) { return compare_u32(as_u32(a), as_u32(b)); }

// dt_clear_eigenvalue also runs this right after the uninit, to get usable empty maps again.
void dt_init_task_key_maps(void) {
    for (MAP& map : g_key_maps) map_init(&map, dt_eigenvalue_comp);
    map_init(&g_file_name_map, dt_file_name_eigenvalue_comp);
}

void dt_uninit_task_key_maps(void) {
    for (MAP& map : g_key_maps) map_clear(&map);
    map_clear(&g_file_name_map);
}

int dt_add_task_eigenvalue(u32 type, const u8* key, u32 task_id) { return add_key(map_of_type(type), key, task_id); }
int dt_remove_task_eigenvalue(u32 type, const u8* key) { return remove_key(map_of_type(type), key); }
int dt_is_task_exist(u32 type, const u8* key, DT_TASK** out_task) {
    return key_exists(map_of_type(type), key, out_task);
}

int dt_move_task_eigenvalue(const DT_TASK* owner, const DT_TASK_INFO* from, const DT_TASK_INFO* to) {
    if (owner == nullptr || from == nullptr || to == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* holder = nullptr;
    // Two records can carry equal key bytes while only one holds the entry. If the holder is
    // another task, or cannot be resolved, the entry stays as it is.
    if (dt_is_task_exist(from->type, from->eigenvalue, &holder) != 1 || holder != owner) return SUCCESS;
    // The old entry has to go first: with equal bytes in the same map, the new one would be
    // refused as a duplicate.
    dt_remove_task_eigenvalue(from->type, from->eigenvalue);
    int ret = dt_add_task_eigenvalue(to->type, to->eigenvalue, to->task_id);
    if (ret != SUCCESS) dt_add_task_eigenvalue(from->type, from->eigenvalue, from->task_id);
    return ret;
}

// These work on the same maps as the functions by type, so an EMULE key added by type is found by
// dt_is_url_task_exist.
int dt_add_url_task_eigenvalue(const u8* key, u32 id) { return add_key(&g_key_maps[KEY_MAP_URL], key, id); }
int dt_remove_url_task_eigenvalue(const u8* key) { return remove_key(&g_key_maps[KEY_MAP_URL], key); }
int dt_is_url_task_exist(const u8* key, DT_TASK** out) { return key_exists(&g_key_maps[KEY_MAP_URL], key, out); }
int dt_add_bt_task_eigenvalue(const u8* key, u32 id) { return add_key(&g_key_maps[KEY_MAP_BT], key, id); }
int dt_remove_bt_task_eigenvalue(const u8* key) { return remove_key(&g_key_maps[KEY_MAP_BT], key); }
int dt_is_bt_task_exist(const u8* key, DT_TASK** out) { return key_exists(&g_key_maps[KEY_MAP_BT], key, out); }
int dt_add_tcid_task_eigenvalue(const u8* key, u32 id) { return add_key(&g_key_maps[KEY_MAP_TCID], key, id); }
int dt_remove_tcid_task_eigenvalue(const u8* key) { return remove_key(&g_key_maps[KEY_MAP_TCID], key); }
int dt_is_tcid_task_exist(const u8* key, DT_TASK** out) { return key_exists(&g_key_maps[KEY_MAP_TCID], key, out); }
int dt_add_lumora_task_eigenvalue(const u8* key, u32 id) { return add_key(&g_key_maps[KEY_MAP_LUMORA], key, id); }
int dt_remove_lumora_task_eigenvalue(const u8* key) { return remove_key(&g_key_maps[KEY_MAP_LUMORA], key); }
int dt_is_lumora_task_exist(const u8* key, DT_TASK** out) {
    return key_exists(&g_key_maps[KEY_MAP_LUMORA], key, out);
}
int dt_add_file_task_eigenvalue(const u8* key, u32 id) { return add_key(&g_key_maps[KEY_MAP_FILE], key, id); }
int dt_remove_file_task_eigenvalue(const u8* key) { return remove_key(&g_key_maps[KEY_MAP_FILE], key); }
int dt_is_file_task_exist(const u8* key, DT_TASK** out) { return key_exists(&g_key_maps[KEY_MAP_FILE], key, out); }

// 0 marks a record without a file-name key; letting it in would make such records collide with
// each other.
int dt_add_file_name_eigenvalue(u32 key, u32 task_id) {
    if (key == 0) return ERR_INVALID_ARGUMENT;
    PAIR pair{as_key(key), as_key(task_id)};
    return map_insert_node(&g_file_name_map, &pair);
}

int dt_remove_file_name_eigenvalue(u32 key) {
    int ret = map_erase_node(&g_file_name_map, as_key(key));
    return ret == ERR_ELEMENT_NOT_FOUND ? SUCCESS : ret;
}

int dt_is_file_exist(u32 key) {
    SET_NODE* node = nullptr;
    if (key == 0 || map_find_iterator(&g_file_name_map, as_key(key), &node) != SUCCESS) return 0;
    return node != &g_file_name_map.set.end ? 1 : 0;
}

int dt_generate_eigenvalue(DT_CREATE_PARAM* request, u8 out[DT_EIGENVALUE_SIZE]) {
    if (request == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    switch (request->type) {
        case DT_TASK_TYPE_URL:
        case DT_TASK_TYPE_EMULE: return dt_get_url_eigenvalue(request->url, &request->url_len, out);
        case DT_TASK_TYPE_TCID: return dt_get_cid_eigenvalue(request->tcid, out);
        case DT_TASK_TYPE_LUMORA: return dt_get_cid_eigenvalue(request->gcid, out);
        case DT_TASK_TYPE_FILE: return dt_get_file_eigenvalue(request, out);
        default: return DT_ERR_WRONG_TYPE;
    }
}

int dt_get_url_eigenvalue(char* url, u32* len, u8 out[DT_EIGENVALUE_SIZE]) {
    if (url == nullptr || len == nullptr || out == nullptr) return DT_ERR_BAD_URL;
    // Runs before the checks and the hash so that they see the shortened text; otherwise a link
    // with "%7C" and the same link with '|' would get different keys.
    unescape_bars(url, len);
    if (*len < kMinUrlLength) return DT_ERR_BAD_URL;
    if (starts_with_any(url, *len, kParsedSchemes, sizeof(kParsedSchemes) / sizeof(kParsedSchemes[0]))) {
        // Only the success of the parse matters here; the parsed parts are dropped, and the key is
        // made from the whole text.
        URL_OBJECT parsed;
        if (yb_url_to_object(url, *len, &parsed) != SUCCESS) return DT_ERR_BAD_URL;
    } else if (!starts_with_any(url, *len, kTakenSchemes, sizeof(kTakenSchemes) / sizeof(kTakenSchemes[0]))) {
        return DT_ERR_BAD_URL;
    }
    u32 hash = 0;
    int sum = 0;
    if (yb_get_url_hash_value(url, *len, &hash) != SUCCESS || yb_get_url_sum(url, *len, &sum) != SUCCESS) {
        return DT_ERR_NO_KEY;
    }
    // Bytes 12 to 19 are not written below, and the maps compare the full 20 bytes. Leftover
    // memory there would make equal URLs look different.
    memset(out, 0, DT_EIGENVALUE_SIZE);
    yb_store_le32(out, *len);
    yb_store_le32(out + 4, hash);
    yb_store_le32(out + 8, static_cast<u32>(sum));
    return SUCCESS;
}

int dt_get_cid_eigenvalue(const char* text, u8 out[DT_EIGENVALUE_SIZE]) {
    if (text == nullptr || out == nullptr) return DT_ERR_NO_KEY;
    if (yb_string_to_cid(text, out) < 0) return DT_ERR_NO_KEY;
    return SUCCESS;
}

int dt_get_file_eigenvalue(const DT_CREATE_PARAM* request, u8 out[DT_EIGENVALUE_SIZE]) {
    if (request == nullptr || out == nullptr || request->dir == nullptr || request->file_name == nullptr) {
        return DT_ERR_LOCAL_FILE_MISSING;
    }
    // Both texts come with a length, so the path is built from the counted bytes and gets the
    // terminator that stat needs.
    std::string path(request->dir, request->dir_len);
    // "/data" and "a.iso" give "/data/a.iso". The file-name key below follows the same slash rule,
    // so the path checked and the path keyed agree.
    if (path.empty() || path.back() != '/') path += '/';
    path.append(request->file_name, request->file_name_len);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return DT_ERR_LOCAL_FILE_MISSING;
    u32 key = 0;
    int ret = dt_generate_file_name_eigenvalue(request->dir, request->dir_len, request->file_name,
                                               request->file_name_len, &key);
    if (ret != SUCCESS) return ret;
    memset(out, 0, DT_EIGENVALUE_SIZE);
    yb_store_le32(out, key);
    return SUCCESS;
}

int dt_generate_file_name_eigenvalue(const char* dir, u32 dir_len, const char* name, u32 name_len, u32* out) {
    if (dir == nullptr || name == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    u32 hash = 0;
    if (yb_get_url_hash_value(name, name_len, &hash) != SUCCESS) return DT_ERR_BAD_FILE_NAME;
    u32 crc = yb_add_crc16(CRC16_INITIAL, reinterpret_cast<const u8*>(dir), static_cast<int>(dir_len));
    // Thanks to the folded slash, "/data" and "/data/" yield the same key for one name.
    if (dir_len == 0 || dir[dir_len - 1] != '/') crc = yb_add_crc16(crc, reinterpret_cast<const u8*>("/"), 1);
    // The shift keeps only the low half of the name hash: a hash of 0x12345678 with a finished
    // checksum of 0xABCD gives 0x5678ABCD.
    crc = yb_add_crc16(crc, reinterpret_cast<const u8*>(name), static_cast<int>(name_len));
    *out = yb_inv_crc16(crc) | (hash << 16);
    return SUCCESS;
}
