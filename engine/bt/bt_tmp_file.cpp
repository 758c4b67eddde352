// BT temp file: slots in arrival order, the read and write pumps over the file manager, and the
// index file. Engine thread.
//
// Completions of the file manager can come after the record is torn down (the read in flight ends
// cancelled, the open ends closed); they reach a heap link that outlives the record until the
// file's close callback, never the record itself.

#include "engine/bt/bt_tmp_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_path.h"
#include "engine/data/data_buffer.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

// One queued read or write.
struct BT_TMP_REQUEST {
    BT_TMP_FILE* tmp;  // null once the record is torn down
    RANGE unit;        // padding unit
    u32 slot;
    void* callback;
    void* user;
    // Write: the pool buffer holding the copy (a whole slot), until it is handed to the file manager.
    u8* data;
    u32 buffer_length;
    // Read: the caller's request, and the file manager's view of it (the slot's range).
    RANGE_DATA_BUFFER* caller;
    RANGE_DATA_BUFFER io;
};

// What the file manager's callbacks hold: the record while it lives, and the requests it still
// carries once the record is gone.
struct BT_TMP_DETACHED {
    BT_TMP_FILE* tmp;
    LIST requests;  // BT_TMP_REQUEST* handed to the file manager before the teardown
    u32 delete_on_close;
    BT_TMP_CLOSED_CALLBACK closed;
    void* closed_user;
};

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr u32 kFieldSize = 4;
const char kIndexSuffix[] = ".cfg";
const char kStagedSuffix[] = ".tmp";

// Range-change nodes come from one pool made at the BitTorrent pipes' start. A temp file that
// outlives the engine's stop keeps the pool alive (and a later start reuses it), so a late free
// never reaches a destroyed pool.
SLAB* g_nodes = nullptr;
u32 g_nodes_live = 0;
bool g_nodes_wanted = false;

int alloc_request(BT_TMP_REQUEST** out);
void free_request(BT_TMP_REQUEST* request);
int compare_nodes(void* a, void* b);
RANGE_CHANGE_NODE* find_node(BT_TMP_FILE* tmp, u32 unit);
void clear_slots(BT_TMP_FILE* tmp);
int take_node(RANGE_CHANGE_NODE** out);
void free_node(void* node);
bool root_of(const BT_TMP_FILE* tmp, char* out);
void open_file(BT_TMP_FILE* tmp);
void fail_queued(BT_TMP_FILE* tmp, int code);
void send_read(BT_TMP_FILE* tmp);
void send_write(BT_TMP_FILE* tmp);
int notify_bt_tmp_file_create(TMP_FILE* file, void* user, int result);
int notify_bt_tmp_file_write(TMP_FILE* file, void* user, LIST* buffers, int result);
int notify_bt_tmp_file_read(TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
int notify_bt_tmp_file_close(TMP_FILE* file, void* user, int result);
int load_index(BT_TMP_FILE* tmp, const char* root, const char* index_path);

}  // namespace

// ---- life ----

int bt_tmp_file_init_node_pool(void) {
    if (g_nodes == nullptr) {
        const int ret = mpool_create_slab(sizeof(RANGE_CHANGE_NODE), 512, 0, &g_nodes);
        if (ret != SUCCESS) return ret;
    }
    g_nodes_wanted = true;
    return SUCCESS;
}

void bt_tmp_file_uninit_node_pool(void) {
    g_nodes_wanted = false;
    if (g_nodes != nullptr && g_nodes_live == 0) {
        mpool_destory_slab(g_nodes);
        g_nodes = nullptr;
    }
}

int bt_init_tmp_file(BT_TMP_FILE* tmp, const char* root, const char* dir, const char* name) {
    if (tmp == nullptr || root == nullptr || dir == nullptr || name == nullptr) return ERR_INVALID_ARGUMENT;
    memset(tmp, 0, sizeof *tmp);
    range_list_init(&tmp->tmp_ranges);
    range_list_init(&tmp->valid_ranges);
    set_init(&tmp->slots, compare_nodes);
    list_init(&tmp->read_queue);
    list_init(&tmp->write_queue);
    const size_t root_len = strlen(root);
    const size_t dir_len = strlen(dir);
    if (root_len == 0 || strncmp(root, dir, root_len) != 0 || dir[dir_len - 1] != '/') return ERR_INVALID_ARGUMENT;
    if (dir_len >= sizeof tmp->dir || strlen(name) >= sizeof tmp->name || name[0] == '\0')
        return FILE_INFO_ERR_TOO_LONG;
    memcpy(tmp->dir, dir, dir_len + 1);
    memcpy(tmp->name, name, strlen(name) + 1);
    tmp->root_len = static_cast<u32>(root_len);
    if (bt_tmp_file_load_from_cfg_file(tmp) == SUCCESS) tmp->index_loaded = 1;
    return SUCCESS;
}

int bt_uninit_tmp_file(BT_TMP_FILE* tmp) {
    if (tmp == nullptr) return SUCCESS;
    char root[BT_TMP_DIR_SIZE];
    char path[FM_PATH_SIZE];
    const bool have_root = root_of(tmp, root);
    bool pending = false;
    if (tmp->delete_on_close) {
        for (const char* suffix : {"", kStagedSuffix}) {
            if (bt_get_tmp_index_path_name(tmp, path, sizeof path) != SUCCESS) break;
            strncat(path, suffix, sizeof path - strlen(path) - 1);
            if (have_root && yb_path_is_inside(root, path, nullptr, 0) == 1) yb_delete_file(path);
        }
    } else if (tmp->index_loaded) {
        bt_tmp_file_save_to_cfg_file(tmp);
    }
    while (list_size(&tmp->write_queue) != 0) {
        void* element = nullptr;
        list_pop(&tmp->write_queue, &element);
        free_request(static_cast<BT_TMP_REQUEST*>(element));
    }
    LIST reads;
    list_init(&reads);
    list_swap(&reads, &tmp->read_queue);
    while (list_size(&reads) != 0) {
        void* element = nullptr;
        list_pop(&reads, &element);
        auto* request = static_cast<BT_TMP_REQUEST*>(element);
        auto callback = reinterpret_cast<BT_TMP_READ_CALLBACK>(request->callback);
        RANGE_DATA_BUFFER* caller = request->caller;
        void* user = request->user;
        free_request(request);
        callback(user, caller, FM_ERR_READ_CANCELLED);
    }
    BT_TMP_DETACHED* link = tmp->link;
    if (tmp->file != nullptr && link != nullptr) {
        link->tmp = nullptr;
        for (BT_TMP_REQUEST* request : {tmp->current_read, tmp->current_write}) {
            if (request == nullptr) continue;
            request->tmp = nullptr;
            list_push(&link->requests, request);  // without a node it is left, never freed twice
        }
        link->delete_on_close = tmp->delete_on_close;
        link->closed = tmp->closed;
        link->closed_user = tmp->closed_user;
        if (fm_close(tmp->file, notify_bt_tmp_file_close, link) == SUCCESS) pending = true;
    } else if (tmp->delete_on_close && have_root && bt_get_tmp_file_path_name(tmp, path, sizeof path) == SUCCESS &&
               yb_path_is_inside(root, path, nullptr, 0) == 1) {
        yb_delete_file(path);  // left by an earlier run and never opened in this one
    }
    tmp->file = nullptr;
    tmp->link = nullptr;
    tmp->current_read = tmp->current_write = nullptr;
    tmp->state = tmp->state == BT_TMP_NOT_OPEN ? BT_TMP_NOT_OPEN : BT_TMP_CLOSING;
    clear_slots(tmp);
    range_list_clear(&tmp->tmp_ranges);
    range_list_clear(&tmp->valid_ranges);
    return pending ? static_cast<int>(KX_ERR_PENDING) : static_cast<int>(SUCCESS);
}

int bt_tmp_file_set_close_notice(BT_TMP_FILE* tmp, BT_TMP_CLOSED_CALLBACK closed, void* user) {
    if (tmp == nullptr) return ERR_INVALID_ARGUMENT;
    tmp->closed = closed;
    tmp->closed_user = user;
    return SUCCESS;
}

// ---- ranges ----

int bt_add_tmp_file(RANGE_LIST* tmp_ranges, u32 file_index, const BT_RANGE_SWITCH* sw) {
    if (tmp_ranges == nullptr || sw == nullptr || sw->entries == nullptr || file_index >= sw->file_count ||
        sw->piece_length == 0)
        return ERR_INVALID_ARGUMENT;
    const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[file_index];
    u64 edges[2];
    u32 count = 0;
    if (file_index != 0) edges[count++] = entry.offset;
    if (file_index + 1 != sw->file_count) edges[count++] = entry.offset + entry.size;
    for (u32 i = 0; i < count; ++i) {
        const u64 piece = edges[i] / sw->piece_length;
        if (piece >= sw->piece_count) continue;  // only empty files follow
        RANGE units;
        int ret = brs_piece_to_extra_padding_range(sw, static_cast<u32>(piece), &units);
        if (ret == SUCCESS) ret = range_list_add_range(tmp_ranges, &units, nullptr, nullptr);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int bt_is_tmp_file_range(const BT_TMP_FILE* tmp, const RANGE* range) {
    return tmp != nullptr && range_list_is_include(&tmp->tmp_ranges, range) ? 1 : 0;
}

int bt_is_tmp_range_valid(const BT_TMP_FILE* tmp, const RANGE* range) {
    return tmp != nullptr && range_list_is_include(&tmp->valid_ranges, range) ? 1 : 0;
}

int bt_get_tmp_file_need_donwload_range_list(const BT_TMP_FILE* tmp, RANGE_LIST* out) {
    if (tmp == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = range_list_cp_range_list(&tmp->tmp_ranges, out);
    if (ret == SUCCESS) ret = range_list_delete_range_list(out, &tmp->valid_ranges);
    for (LIST_NODE* n = tmp->write_queue.next; ret == SUCCESS && n != &tmp->write_queue; n = n->next)
        ret = range_list_delete_range(out, &static_cast<BT_TMP_REQUEST*>(n->element)->unit, nullptr, nullptr);
    if (ret == SUCCESS && tmp->current_write != nullptr)
        ret = range_list_delete_range(out, &tmp->current_write->unit, nullptr, nullptr);
    return ret;
}

int bt_tmp_file_get_valid_range_list(const BT_TMP_FILE* tmp, RANGE_LIST* out) {
    if (tmp == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_cp_range_list(&tmp->valid_ranges, out);
}

int bt_tmp_file_set_del_flag(BT_TMP_FILE* tmp) {
    if (tmp == nullptr) return ERR_INVALID_ARGUMENT;
    tmp->delete_on_close = 1;
    return SUCCESS;
}

// ---- reads and writes ----

int bt_write_tmp_file(BT_TMP_FILE* tmp, const RANGE* unit, const u8* data, u32 data_length,
                      BT_TMP_WRITE_CALLBACK callback, void* user) {
    if (tmp == nullptr || unit == nullptr || data == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    if (unit->num != 1 || data_length == 0 || data_length > kUnit) return ERR_INVALID_ARGUMENT;
    if (!bt_is_tmp_file_range(tmp, unit)) return -1;
    BT_TMP_REQUEST* request = nullptr;
    int ret = alloc_request(&request);
    if (ret != SUCCESS) return ret;
    u32 length = kUnit;
    u8* buffer = nullptr;
    ret = dm_get_buffer_from_data_buffer(&length, &buffer);
    if (ret != SUCCESS) {
        free_request(request);
        return ret;
    }
    memcpy(buffer, data, data_length);
    // Whole slots: a slot read back is always 16,384 bytes long, also for a file's short last unit.
    memset(buffer + data_length, 0, kUnit - data_length);
    request->tmp = tmp;
    request->unit = *unit;
    request->callback = reinterpret_cast<void*>(callback);
    request->user = user;
    request->data = buffer;
    request->buffer_length = length;
    ret = list_push(&tmp->write_queue, request);
    if (ret != SUCCESS) {
        free_request(request);
        return ret;
    }
    return bt_update_tmp_file(tmp);
}

int bt_read_tmp_file(BT_TMP_FILE* tmp, const RANGE* unit, RANGE_DATA_BUFFER* caller,
                     BT_TMP_READ_CALLBACK callback, void* user) {
    if (tmp == nullptr || unit == nullptr || caller == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    if (unit->num != 1 || !bt_is_tmp_range_valid(tmp, unit) || caller->buffer == nullptr ||
        caller->buffer_length < kUnit || find_node(tmp, unit->index) == nullptr)
        return -1;
    BT_TMP_REQUEST* request = nullptr;
    int ret = alloc_request(&request);
    if (ret != SUCCESS) return ret;
    request->tmp = tmp;
    request->unit = *unit;
    request->callback = reinterpret_cast<void*>(callback);
    request->user = user;
    request->caller = caller;
    ret = list_push(&tmp->read_queue, request);
    if (ret != SUCCESS) {
        free_request(request);
        return ret;
    }
    return bt_update_tmp_file(tmp);
}

int bt_update_tmp_file(BT_TMP_FILE* tmp) {
    if (tmp == nullptr) return ERR_INVALID_ARGUMENT;
    // Completions can come back inside a call to the file manager; they ask for another round here
    // instead of nesting one round in another.
    if (tmp->driving) {
        tmp->drive_again = 1;
        return SUCCESS;
    }
    tmp->driving = 1;
    do {
        tmp->drive_again = 0;
        const bool queued = list_size(&tmp->read_queue) != 0 || list_size(&tmp->write_queue) != 0;
        if (tmp->state == BT_TMP_NOT_OPEN && queued) open_file(tmp);
        if (tmp->state != BT_TMP_OPEN) continue;
        if (tmp->current_read == nullptr && list_size(&tmp->read_queue) != 0) send_read(tmp);
        if (tmp->current_write == nullptr && list_size(&tmp->write_queue) != 0) send_write(tmp);
    } while (tmp->drive_again);
    tmp->driving = 0;
    return SUCCESS;
}

// ---- index ----

int bt_get_tmp_file_path_name(const BT_TMP_FILE* tmp, char* out, u32 size) {
    if (tmp == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const int len = snprintf(out, size, "%s%s", tmp->dir, tmp->name);
    return len < 0 || static_cast<u32>(len) >= size ? static_cast<int>(FILE_INFO_ERR_TOO_LONG) : SUCCESS;
}

int bt_get_tmp_index_path_name(const BT_TMP_FILE* tmp, char* out, u32 size) {
    if (tmp == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const int len = snprintf(out, size, "%s%s%s", tmp->dir, tmp->name, kIndexSuffix);
    return len < 0 || static_cast<u32>(len) >= size ? static_cast<int>(FILE_INFO_ERR_TOO_LONG) : SUCCESS;
}

namespace {

// Fields staged through the save buffer; the first error sticks.
class IndexWriter {
public:
    explicit IndexWriter(int fd) : fd_(fd) {}
    void put(u32 value) {
        char bytes[kFieldSize];
        char* pos = bytes;
        i32 room = sizeof bytes;
        yb_set_int32_to_lt(&pos, &room, static_cast<i32>(value));
        if (error_ == SUCCESS) error_ = yb_write_save_to_buffer(fd_, buffer_, sizeof buffer_, &used_, bytes, sizeof bytes);
    }
    int finish() {
        if (error_ == SUCCESS && used_ != 0) error_ = yb_write_all(fd_, buffer_, used_);
        used_ = 0;
        return error_;
    }

private:
    int fd_;
    char buffer_[BT_TMP_SAVE_BUFFER_SIZE];
    u32 used_ = 0;
    int error_ = SUCCESS;
};

void put_ranges(IndexWriter* writer, const RANGE_LIST* list) {
    writer->put(range_list_size(list));
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        writer->put(n->range.index);
        writer->put(n->range.num);
    }
}

}  // namespace

int bt_tmp_file_save_to_cfg_file(BT_TMP_FILE* tmp) {
    if (tmp == nullptr) return ERR_INVALID_ARGUMENT;
    char root[BT_TMP_DIR_SIZE];
    char path[FM_PATH_SIZE];
    char staged[FM_PATH_SIZE + sizeof kStagedSuffix];
    int ret = bt_get_tmp_index_path_name(tmp, path, sizeof path);
    if (ret != SUCCESS) return ret;
    snprintf(staged, sizeof staged, "%s%s", path, kStagedSuffix);
    if (!root_of(tmp, root) || yb_path_is_inside(root, path, nullptr, 0) != 1 ||
        yb_path_is_inside(root, staged, nullptr, 0) != 1)
        return BT_ERR_PATH_OUTSIDE;
    // Writes do not sync: the units the index claims reach the disk before it.
    if (tmp->file != nullptr && tmp->file->descriptor > 0) {
        ret = yb_fdatasync(tmp->file->descriptor);
        if (ret != SUCCESS) return ret;
    }
    {
        FileHandle file;
        ret = file.open(staged, YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE | YB_OPEN_NO_FOLLOW);
        if (ret != SUCCESS) return ret;
        IndexWriter writer(file.fd());
        writer.put(BT_TMP_INDEX_VERSION);
        writer.put(kUnit);
        put_ranges(&writer, &tmp->tmp_ranges);
        put_ranges(&writer, &tmp->valid_ranges);
        writer.put(tmp->next_slot);
        writer.put(set_size(&tmp->slots));
        for (SET_NODE* n = tmp->slots.end.left; n != &tmp->slots.end; n = successor(&tmp->slots, n)) {
            const auto* node = static_cast<const RANGE_CHANGE_NODE*>(n->element);
            writer.put(node->index);
            writer.put(node->count);
            writer.put(node->slot);
        }
        ret = writer.finish();
        // The rename must not reach the disk before the bytes it names.
        if (ret == SUCCESS && fsync(file.fd()) != 0 && errno != EINVAL) ret = errno;
    }
    if (ret == SUCCESS) ret = yb_move_file(staged, path);
    if (ret != SUCCESS) {
        yb_delete_file(staged);
        return ret;
    }
    tmp->index_loaded = 1;
    tmp->index_saves++;
    return SUCCESS;
}

int bt_tmp_file_load_from_cfg_file(BT_TMP_FILE* tmp) {
    if (tmp == nullptr) return ERR_INVALID_ARGUMENT;
    char root[BT_TMP_DIR_SIZE];
    char path[FM_PATH_SIZE];
    if (!root_of(tmp, root) || bt_get_tmp_file_path_name(tmp, path, sizeof path) != SUCCESS) return -1;
    if (!bt_path_exists_inside(root, path)) return -1;
    if (bt_get_tmp_index_path_name(tmp, path, sizeof path) != SUCCESS) return -1;
    if (!bt_path_exists_inside(root, path)) return -1;
    return load_index(tmp, root, path);
}

// ---- helpers ----

namespace {

int alloc_request(BT_TMP_REQUEST** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_TMP_REQUEST), &block);
    if (ret != SUCCESS) return ret;
    memset(block, 0, sizeof(BT_TMP_REQUEST));
    *out = static_cast<BT_TMP_REQUEST*>(block);
    return SUCCESS;
}

// A write not yet handed over still holds its pool buffer.
void free_request(BT_TMP_REQUEST* request) {
    if (request == nullptr) return;
    if (request->data != nullptr) dm_free_buffer_to_data_buffer(request->buffer_length, &request->data);
    yb_free(request);
}

int compare_nodes(void* a, void* b) {
    const u32 x = static_cast<RANGE_CHANGE_NODE*>(a)->index;
    const u32 y = static_cast<RANGE_CHANGE_NODE*>(b)->index;
    return x < y ? -1 : x > y ? 1 : 0;
}

int take_node(RANGE_CHANGE_NODE** out) {
    if (!g_nodes_wanted) return ERR_OUT_OF_MEMORY;  // the pipes' module is not started
    const int ret = mpool_take_record(g_nodes, out);
    if (ret == SUCCESS) ++g_nodes_live;
    return ret;
}

void free_node(void* node) {
    if (node == nullptr) return;
    mpool_free_slip(g_nodes, node);
    if (--g_nodes_live == 0 && !g_nodes_wanted) {
        mpool_destory_slab(g_nodes);
        g_nodes = nullptr;
    }
}

RANGE_CHANGE_NODE* find_node(BT_TMP_FILE* tmp, u32 unit) {
    RANGE_CHANGE_NODE key = {unit, 1, 0};
    void* found = nullptr;
    set_find_node(&tmp->slots, &key, &found);
    return static_cast<RANGE_CHANGE_NODE*>(found);
}

void clear_slots(BT_TMP_FILE* tmp) {
    for (SET_NODE* n = tmp->slots.end.left; n != &tmp->slots.end; n = successor(&tmp->slots, n)) free_node(n->element);
    set_clear(&tmp->slots);
}

bool root_of(const BT_TMP_FILE* tmp, char* out) {
    if (tmp->root_len == 0 || tmp->root_len >= BT_TMP_DIR_SIZE) return false;
    memcpy(out, tmp->dir, tmp->root_len);
    out[tmp->root_len] = '\0';
    return true;
}

// ---- opening ----

void open_file(BT_TMP_FILE* tmp) {
    char root[BT_TMP_DIR_SIZE];
    char path[FM_PATH_SIZE];
    int ret = root_of(tmp, root) ? bt_path_make_dirs(root, tmp->dir) : BT_ERR_PATH_OUTSIDE;
    if (ret == SUCCESS) ret = bt_get_tmp_file_path_name(tmp, path, sizeof path);
    if (ret == SUCCESS && yb_path_is_inside(root, path, nullptr, 0) != 1) ret = BT_ERR_PATH_OUTSIDE;
    void* block = nullptr;
    if (ret == SUCCESS) ret = yb_malloc(sizeof(BT_TMP_DETACHED), &block);
    if (ret != SUCCESS) {
        fail_queued(tmp, ret);
        return;
    }
    auto* link = static_cast<BT_TMP_DETACHED*>(block);
    link->tmp = tmp;
    link->delete_on_close = 0;
    link->closed = nullptr;
    link->closed_user = nullptr;
    list_init(&link->requests);
    TMP_FILE* file = nullptr;
    // Size 0: the open keeps what an earlier run wrote.
    ret = fm_create_file_struct(tmp->name, tmp->dir, 0, link, notify_bt_tmp_file_create, &file, FM_WRITE_MODE_RANGE);
    if (ret != SUCCESS) {
        if (file != nullptr)
            fm_close(file, notify_bt_tmp_file_close, link);
        else
            yb_free(link);
        fail_queued(tmp, ret);
        return;
    }
    tmp->file = file;
    tmp->link = link;
    tmp->state = BT_TMP_OPENING;
}

// Every queued request ends with code (the file cannot be had now; the next request tries again).
void fail_queued(BT_TMP_FILE* tmp, int code) {
    LIST writes, reads;
    list_init(&writes);
    list_init(&reads);
    list_swap(&writes, &tmp->write_queue);
    list_swap(&reads, &tmp->read_queue);
    void* element = nullptr;
    while (list_pop(&writes, &element) == SUCCESS && element != nullptr) {
        auto* request = static_cast<BT_TMP_REQUEST*>(element);
        const RANGE unit = request->unit;
        auto callback = reinterpret_cast<BT_TMP_WRITE_CALLBACK>(request->callback);
        void* user = request->user;
        free_request(request);
        callback(user, &unit, code);
        element = nullptr;
    }
    while (list_pop(&reads, &element) == SUCCESS && element != nullptr) {
        auto* request = static_cast<BT_TMP_REQUEST*>(element);
        auto callback = reinterpret_cast<BT_TMP_READ_CALLBACK>(request->callback);
        RANGE_DATA_BUFFER* caller = request->caller;
        void* user = request->user;
        free_request(request);
        callback(user, caller, code);
        element = nullptr;
    }
}

int notify_bt_tmp_file_create(TMP_FILE*, void* user, int result) {
    auto* link = static_cast<BT_TMP_DETACHED*>(user);
    // After the teardown's close the open ends closed and the record may be gone.
    if (result == FM_ERR_OPEN_CLOSED || link->tmp == nullptr) return SUCCESS;
    BT_TMP_FILE* tmp = link->tmp;
    // A failed open leaves no descriptor: the file manager ends every read and write with its error.
    tmp->state = BT_TMP_OPEN;
    bt_update_tmp_file(tmp);
    return SUCCESS;
}

// ---- the pumps ----

void send_read(BT_TMP_FILE* tmp) {
    void* element = nullptr;
    list_pop(&tmp->read_queue, &element);
    auto* request = static_cast<BT_TMP_REQUEST*>(element);
    const RANGE_CHANGE_NODE* node = find_node(tmp, request->unit.index);
    int ret = node == nullptr ? -1 : SUCCESS;
    if (ret == SUCCESS) {
        request->io = RANGE_DATA_BUFFER{{node->slot, 1}, kUnit, request->caller->buffer_length, request->caller->buffer};
        tmp->current_read = request;
        ret = fm_file_asyn_read_buffer(tmp->file, &request->io, notify_bt_tmp_file_read, request);
        // Any other refusal is a failed post: the request stays with the file manager, which
        // posts it again with its next read.
        if (ret != SUCCESS && ret != ERR_OUT_OF_MEMORY && ret != FM_ERR_CLOSING && ret != ERR_INVALID_ARGUMENT) return;
        if (ret == SUCCESS) return;
        tmp->current_read = nullptr;
    }
    auto callback = reinterpret_cast<BT_TMP_READ_CALLBACK>(request->callback);
    RANGE_DATA_BUFFER* caller = request->caller;
    void* user = request->user;
    free_request(request);
    callback(user, caller, ret);
}

void send_write(BT_TMP_FILE* tmp) {
    void* element = nullptr;
    list_pop(&tmp->write_queue, &element);
    auto* request = static_cast<BT_TMP_REQUEST*>(element);
    const RANGE_CHANGE_NODE* node = find_node(tmp, request->unit.index);
    request->slot = node != nullptr ? node->slot : tmp->next_slot;
    // Nodes of a write list are the file manager's to free once it took them.
    RANGE_DATA_BUFFER* io = nullptr;
    int ret = alloc_range_data_buffer_node(&io);
    LIST buffers;
    buffer_list_init(&buffers);
    if (ret == SUCCESS) {
        *io = RANGE_DATA_BUFFER{{request->slot, 1}, kUnit, request->buffer_length, request->data};
        ret = list_push(&buffers, io);
        if (ret != SUCCESS) free_range_data_buffer_node(io);
    }
    if (ret == SUCCESS) {
        const u64 slots = std::max<u64>(tmp->next_slot, static_cast<u64>(request->slot) + 1);
        fm_init_file_info(tmp->file, slots * kUnit, 0);
        tmp->current_write = request;
        ret = fm_file_write_buffer_list(tmp->file, &buffers, notify_bt_tmp_file_write, request);
        if (list_size(&buffers) == 0) {
            request->data = nullptr;  // the file manager has the buffer (and gives it back to the pool)
            return;                   // written, or queued there after a failed post
        }
        tmp->current_write = nullptr;
        drop_buffer_list_without_buffer(&buffers);
    }
    const RANGE unit = request->unit;
    auto callback = reinterpret_cast<BT_TMP_WRITE_CALLBACK>(request->callback);
    void* user = request->user;
    free_request(request);
    callback(user, &unit, ret);
}

int notify_bt_tmp_file_write(TMP_FILE*, void* user, LIST* buffers, int result) {
    drop_buffer_list_without_buffer(buffers);
    auto* request = static_cast<BT_TMP_REQUEST*>(user);
    BT_TMP_FILE* tmp = request->tmp;
    if (tmp == nullptr) return SUCCESS;  // torn down: the close frees the request
    tmp->current_write = nullptr;
    if (result == FM_ERR_WRITE_CANCELLED) {
        free_request(request);
        return bt_update_tmp_file(tmp);
    }
    if (result == SUCCESS) {
        int ret = range_list_add_range(&tmp->valid_ranges, &request->unit, nullptr, nullptr);
        if (ret == SUCCESS && find_node(tmp, request->unit.index) == nullptr) {
            RANGE_CHANGE_NODE* node = nullptr;
            ret = take_node(&node);
            if (ret == SUCCESS) {
                *node = RANGE_CHANGE_NODE{request->unit.index, 1, request->slot};
                ret = set_insert_node(&tmp->slots, node);
                if (ret != SUCCESS) free_node(node);
            }
            if (ret == SUCCESS) tmp->next_slot = std::max(tmp->next_slot, request->slot + 1);
        }
        // A unit without its slot node must not count as held: the index would refuse itself.
        if (ret != SUCCESS) range_list_delete_range(&tmp->valid_ranges, &request->unit, nullptr, nullptr);
        result = ret;
        // The index claims the unit only now that its bytes are in the file.
        if (ret == SUCCESS) bt_tmp_file_save_to_cfg_file(tmp);
    }
    const RANGE unit = request->unit;
    auto callback = reinterpret_cast<BT_TMP_WRITE_CALLBACK>(request->callback);
    void* caller_user = request->user;
    free_request(request);
    callback(caller_user, &unit, result);
    return bt_update_tmp_file(tmp);
}

int notify_bt_tmp_file_read(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    auto* request = static_cast<BT_TMP_REQUEST*>(user);
    BT_TMP_FILE* tmp = request->tmp;
    auto callback = reinterpret_cast<BT_TMP_READ_CALLBACK>(request->callback);
    RANGE_DATA_BUFFER* caller = request->caller;
    void* caller_user = request->user;
    if (result == SUCCESS && length < kUnit) result = FM_ERR_SHORT_TRANSFER;
    if (tmp == nullptr) {
        // Torn down: the close frees the request; the caller still hears of its buffer.
        callback(caller_user, caller, FM_ERR_READ_CANCELLED);
        return SUCCESS;
    }
    tmp->current_read = nullptr;
    free_request(request);
    callback(caller_user, caller, result);
    return bt_update_tmp_file(tmp);
}

int notify_bt_tmp_file_close(TMP_FILE* file, void* user, int) {
    auto* link = static_cast<BT_TMP_DETACHED*>(user);
    if (link->delete_on_close) {
        char path[FM_PATH_SIZE];
        if (fm_join_path(file, file->name, path) == SUCCESS) yb_delete_file(path);
    }
    void* element = nullptr;
    while (list_pop(&link->requests, &element) == SUCCESS && element != nullptr) {
        auto* request = static_cast<BT_TMP_REQUEST*>(element);
        request->data = nullptr;  // a handed-over buffer is the file manager's
        free_request(request);
        element = nullptr;
    }
    const BT_TMP_CLOSED_CALLBACK closed = link->closed;
    void* closed_user = link->closed_user;
    yb_free(link);
    if (closed != nullptr) closed(closed_user);
    return SUCCESS;
}

// ---- loading the index ----

// Exact reads over the index through a small buffer; the bytes left are known before any count
// is believed.
class IndexReader {
public:
    int open(const char* path) {
        int ret = file_.open(path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW);
        if (ret == SUCCESS) ret = yb_filesize(file_.fd(), &left_);
        return ret;
    }
    u64 left() const { return left_ + (length_ - pos_); }
    bool get(u32* out) {
        char bytes[kFieldSize];
        for (u32 i = 0; i < kFieldSize; ++i) {
            if (pos_ == length_ && !refill()) return false;
            bytes[i] = buffer_[pos_++];
        }
        char* pos = bytes;
        i32 room = sizeof bytes;
        return yb_get_int32_from_lt(&pos, &room, reinterpret_cast<i32*>(out)) == SUCCESS;
    }

private:
    bool refill() {
        u32 got = 0;
        if (left_ == 0 || yb_read(file_.fd(), buffer_, sizeof buffer_, &got) != SUCCESS || got == 0) return false;
        if (got > left_) got = static_cast<u32>(left_);
        left_ -= got;
        pos_ = 0;
        length_ = got;
        return true;
    }

    FileHandle file_;
    u64 left_ = 0;  // bytes of the file not yet in the buffer
    char buffer_[BT_TMP_SAVE_BUFFER_SIZE];
    u32 pos_ = 0;
    u32 length_ = 0;
};

// A count of records of `fields` fields each that the rest of the file can hold.
bool get_count(IndexReader* reader, u32 fields, u32* count) {
    return reader->get(count) && static_cast<u64>(*count) * fields * kFieldSize <= reader->left();
}

bool get_ranges(IndexReader* reader, RANGE_LIST* out) {
    u32 count = 0;
    if (!get_count(reader, 2, &count)) return false;
    for (u32 i = 0; i < count; ++i) {
        RANGE range;
        if (!reader->get(&range.index) || !reader->get(&range.num)) return false;
        if (range.num == 0 || static_cast<u64>(range.index) + range.num > 0xFFFFFFFFull) return false;
        if (range_list_add_range(out, &range, nullptr, nullptr) != SUCCESS) return false;
    }
    return true;
}

// What a load builds before it replaces the record's lists; freed whole on a refusal.
struct LoadedIndex {
    RANGE_LIST tmp_ranges;
    RANGE_LIST valid_ranges;
    SET slots;
    u8* used = nullptr;  // one bit per slot

    LoadedIndex() {
        range_list_init(&tmp_ranges);
        range_list_init(&valid_ranges);
        set_init(&slots, compare_nodes);
    }
    ~LoadedIndex() {
        range_list_clear(&tmp_ranges);
        range_list_clear(&valid_ranges);
        for (SET_NODE* n = slots.end.left; n != &slots.end; n = successor(&slots, n)) free_node(n->element);
        set_clear(&slots);
        yb_free(used);
    }
};

bool get_change_nodes(IndexReader* reader, u32 next_slot, LoadedIndex* loaded) {
    u32 count = 0;
    if (!get_count(reader, 3, &count) || count != next_slot) return false;
    void* block = nullptr;
    if (count != 0 && yb_malloc(count / 8 + 1, &block) != SUCCESS) return false;
    loaded->used = static_cast<u8*>(block);
    if (block != nullptr) memset(block, 0, count / 8 + 1);
    for (u32 i = 0; i < count; ++i) {
        RANGE_CHANGE_NODE value;
        if (!reader->get(&value.index) || !reader->get(&value.count) || !reader->get(&value.slot)) return false;
        const RANGE unit = {value.index, 1};
        if (value.count != 1 || value.slot >= next_slot || !range_list_is_include(&loaded->valid_ranges, &unit))
            return false;
        u8& bits = loaded->used[value.slot / 8];
        const u8 bit = static_cast<u8>(1u << (value.slot % 8));
        if (bits & bit) return false;  // two units in one slot
        bits |= bit;
        RANGE_CHANGE_NODE* node = nullptr;
        if (take_node(&node) != SUCCESS) return false;
        *node = value;
        if (set_insert_node(&loaded->slots, node) != SUCCESS) {  // the same unit twice
            free_node(node);
            return false;
        }
    }
    // Every node lies in valid_ranges and no unit is twice: they cover it exactly when the counts agree.
    return range_list_get_total_num(&loaded->valid_ranges) == count;
}

int load_index(BT_TMP_FILE* tmp, const char* root, const char* index_path) {
    IndexReader reader;
    if (reader.open(index_path) != SUCCESS) return -1;
    LoadedIndex loaded;
    u32 version = 0, unit_size = 0, next_slot = 0;
    if (!reader.get(&version) || version != BT_TMP_INDEX_VERSION) return -1;
    if (!reader.get(&unit_size) || unit_size != kUnit) return -1;
    if (!get_ranges(&reader, &loaded.tmp_ranges) || !get_ranges(&reader, &loaded.valid_ranges)) return -1;
    if (!reader.get(&next_slot) || !get_change_nodes(&reader, next_slot, &loaded)) return -1;
    // Slots are written whole: a shorter temp file lost some of the units the index names.
    char path[FM_PATH_SIZE];
    u64 size = 0;
    if (bt_get_tmp_file_path_name(tmp, path, sizeof path) != SUCCESS || yb_path_is_inside(root, path, nullptr, 0) != 1 ||
        yb_get_file_size_and_modified_time(path, &size, nullptr) != SUCCESS ||
        size < static_cast<u64>(next_slot) * kUnit)
        return -1;
    // A set holds its own sentinel: the nodes move one by one, never the header.
    clear_slots(tmp);
    for (SET_NODE* n = loaded.slots.end.left; n != &loaded.slots.end; n = successor(&loaded.slots, n)) {
        if (set_insert_node(&tmp->slots, n->element) != SUCCESS) {
            set_clear(&tmp->slots);  // the elements stay the loaded set's to free
            return -1;
        }
    }
    set_clear(&loaded.slots);
    range_list_clear(&tmp->tmp_ranges);
    range_list_clear(&tmp->valid_ranges);
    std::swap(tmp->tmp_ranges, loaded.tmp_ranges);
    std::swap(tmp->valid_ranges, loaded.valid_ranges);
    tmp->next_slot = next_slot;
    return SUCCESS;
}

}  // namespace
