// Record pools, the full-info cache and the name and path caches. Manager thread only.
#include "manager/core/task_cache.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <string>

#include "manager/core/task_build.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_store.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Hands out zeroed task records from four slab pools and limits how many full records, those with
// their strings in memory, stay cached. Taking a full record also registers it in g_full_records.
// When that list is at its limit, an older record is swapped for a plain copy and freed, so an
// allocation can change another task's info pointer. Two more lists keep names and paths by task
// id under the same limit. While the limit is 0 nothing new is cached, and the pools must exist
// before a record is taken.
enum POOL {
    POOL_TASK_INFO = 0,
    POOL_TASK,
    POOL_BT_TASK_INFO,
    POOL_P2SP_TASK_INFO,
    POOL_COUNT,
};

// Indexed by POOL, so the sizes must stay in the order of the enum.
constexpr u32 kPoolSizes[POOL_COUNT] = {sizeof(DT_TASK_INFO), sizeof(DT_TASK), sizeof(DT_BT_TASK_INFO),
                                        sizeof(DT_P2SP_TASK_INFO)};
constexpr u32 kPoolCountHint = 64;

SLAB* g_pools[POOL_COUNT];

struct CacheTextEntry {
    u32 task_id;
    std::string text;
};

// 0 means closed: dt_get_max_cache_num then answers 0 whatever the running limit is.
u32 g_max_cache_num = 0;
std::list<DT_TASK_INFO*> g_full_records;  // oldest first
std::list<CacheTextEntry> g_name_cache;
std::list<CacheTextEntry> g_path_cache;

template <typename T>
int take(POOL pool, T** out) {
    int ret = mpool_take_record(g_pools[pool], out);
    if (ret == SUCCESS) memset(static_cast<void*>(*out), 0, sizeof(T));
    return ret;
}

void give_back(POOL pool, void* record) {
    if (record != nullptr) mpool_free_slip(g_pools[pool], record);
}

// A full record, registered in the cache; its type tells its family until the builder sets it.
template <typename T>
int take_full(POOL pool, u32 family_type, T** out) {
    T* info = nullptr;
    int ret = take(pool, &info);
    if (ret != SUCCESS) return ret;
    // Type and full_info go in before the registration, which refuses a record without full_info.
    info->type = family_type & 0xF;
    info->full_info = 1;
    ret = dt_add_task_info_to_cache(info);
    if (ret != SUCCESS) {
        give_back(pool, info);
        return ret;
    }
    *out = info;
    return SUCCESS;
}

// The lookup goes by id, but the pointers must match too: a record whose task does not point to it
// yet has no info pointer to swap. A deleted task's record may go even in the RUNNING state.
bool is_evictable(const DT_TASK_INFO* info, DT_TASK** out_task) {
    DT_TASK* task = dt_get_task_from_map(info->task_id);
    if (task == nullptr || task->info != info) return false;  // a record still being built
    *out_task = task;
    return info->is_deleted || info->state != DT_TASK_STATE_RUNNING;
}

// Turns the task's full record into a plain one; the full record is freed.
int make_plain(DT_TASK* task) {
    DT_TASK_INFO* full = task->info;
    // Unsaved changes are written while the task still has its full record; a failed save leaves
    // the task as it was.
    if (task->change_flags != 0) {
        int ret = dt_save_task_to_file(task);
        if (ret != SUCCESS) return ret;
    }
    DT_TASK_INFO* plain = nullptr;
    int ret = dt_task_info_malloc(&plain);
    if (ret != SUCCESS) return ret;
    *plain = *full;  // the persistent part only
    // The copy brought full_info over as 1, but this slot has no room for the fields of the full
    // kinds.
    plain->full_info = 0;
    // The key map points at the record's own key bytes: the entry moves to the copy.
    ret = dt_move_task_eigenvalue(task, full, plain);
    if (ret != SUCCESS) {
        dt_task_info_free(plain);
        return ret;
    }
    // The task gets the plain record before the full one is freed, so its info never points to a
    // freed slot.
    task->info = plain;
    dt_uninit_task_info(full);
    return SUCCESS;
}

int make_room() {
    for (DT_TASK_INFO* info : g_full_records) {
        DT_TASK* task = nullptr;
        // Returns at once because make_plain takes the record out of the list being walked, which
        // ends the iterator's validity.
        if (is_evictable(info, &task)) return make_plain(task);
    }
    return DT_ERR_CACHE_FULL;
}

CacheTextEntry* find_entry(std::list<CacheTextEntry>& cache, u32 task_id) {
    for (CacheTextEntry& entry : cache) {
        if (entry.task_id == task_id) return &entry;
    }
    return nullptr;
}

void remove_entry(std::list<CacheTextEntry>& cache, u32 task_id) {
    cache.remove_if([task_id](const CacheTextEntry& entry) { return entry.task_id == task_id; });
}

int add_text(std::list<CacheTextEntry>& cache, const DT_TASK* task, const char* text, u32 len) {
    if (task == nullptr || task->info == nullptr || text == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 capacity = dt_get_max_cache_num();
    if (capacity == 0) return DT_ERR_CACHE_FULL;
    const u32 task_id = task->info->task_id;
    // Dropping the task's own entry first means a replacement in a full cache pushes out no other
    // task. The text must therefore not point into this same cache.
    remove_entry(cache, task_id);
    // The oldest entry is reused when the cache is full; an equal text is kept as it is.
    CacheTextEntry entry{task_id, {}};
    // A loop, since the limit may have dropped: with 20 entries and a limit of 17, four are popped
    // and the push brings the list back to 17. The swap keeps a popped string's buffer for the new
    // text.
    while (cache.size() >= capacity) {
        entry.text.swap(cache.front().text);
        cache.pop_front();
    }
    if (entry.text.size() != len || memcmp(entry.text.data(), text, len) != 0) entry.text.assign(text, len);
    cache.push_back(std::move(entry));
    return SUCCESS;
}

// A read does not move the entry, so age counts from the last add. The pointer lasts only as long
// as the entry does.
const char* get_text(std::list<CacheTextEntry>& cache, const DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return nullptr;
    const CacheTextEntry* entry = find_entry(cache, task->info->task_id);
    return entry != nullptr ? entry->text.c_str() : nullptr;
}

}  // namespace

// ---- pools ----

int dt_init_slabs(void) {
    // The first pool doubles as the "already created" mark.
    if (g_pools[0] != nullptr) return SUCCESS;
    for (int i = 0; i < POOL_COUNT; ++i) {
        int ret = mpool_create_slab(kPoolSizes[i], kPoolCountHint, 0, &g_pools[i]);
        if (ret != SUCCESS) {
            // Also resets the pools made so far to null, so a later call starts afresh.
            dt_uninit_slabs();
            return ret;
        }
    }
    return SUCCESS;
}

int dt_uninit_slabs(void) {
    for (SLAB*& pool : g_pools) {
        if (pool != nullptr) mpool_destory_slab(pool);
        pool = nullptr;
    }
    return SUCCESS;
}

int dt_task_info_malloc(DT_TASK_INFO** out) { return take(POOL_TASK_INFO, out); }

int dt_task_malloc(DT_TASK** out) { return take(POOL_TASK, out); }

int dt_bt_task_malloc(DT_BT_TASK_INFO** out) { return take_full(POOL_BT_TASK_INFO, DT_TASK_TYPE_BT, out); }

int dt_p2sp_task_malloc(DT_P2SP_TASK_INFO** out) { return take_full(POOL_P2SP_TASK_INFO, DT_TASK_TYPE_URL, out); }

void dt_task_info_free(DT_TASK_INFO* info) { give_back(POOL_TASK_INFO, info); }

void dt_task_free(DT_TASK* task) { give_back(POOL_TASK, task); }

void dt_bt_task_free(DT_BT_TASK_INFO* info) {
    if (info == nullptr) return;
    // The record leaves the list before its slot goes back, or the list would point to a slot that
    // can be handed out again. The result is ignored because the record may already be out, as
    // after dt_clear_cache.
    dt_remove_task_info_from_cache(info);
    give_back(POOL_BT_TASK_INFO, info);
}

void dt_p2sp_task_free(DT_P2SP_TASK_INFO* info) {
    if (info == nullptr) return;
    dt_remove_task_info_from_cache(info);
    give_back(POOL_P2SP_TASK_INFO, info);
}

// ---- full-info cache ----

u32 dt_get_max_cache_num(void) {
    if (g_max_cache_num == 0) return 0;
    // Worked out on each call, so it follows the running limit: a setting of 5 with 10 running
    // tasks gives max(5, 11) = 11.
    return std::max(g_max_cache_num, std::min<u32>(dt_get_max_running_tasks(), DT_RUNNING_TASK_NUM) + 1);
}

void dt_set_max_cache_num(u32 count) { g_max_cache_num = count; }

int dt_add_task_info_to_cache(DT_TASK_INFO* info) {
    if (info == nullptr || !info->full_info) return ERR_INVALID_ARGUMENT;
    // A record already cached keeps its place and is not made newer.
    if (dt_is_task_info_in_cache(info)) return SUCCESS;
    // Each round frees one record, and several may have to go after the limit has dropped.
    while (g_full_records.size() >= dt_get_max_cache_num()) {
        // Reached with an empty list only when the limit is 0, where no eviction could ever make
        // room.
        if (g_full_records.empty()) return DT_ERR_CACHE_FULL;
        int ret = make_room();
        if (ret != SUCCESS) return ret;
    }
    g_full_records.push_back(info);
    return SUCCESS;
}

int dt_remove_task_info_from_cache(DT_TASK_INFO* info) {
    auto it = std::find(g_full_records.begin(), g_full_records.end(), info);
    if (it == g_full_records.end()) return DT_ERR_NOT_CACHED;
    g_full_records.erase(it);
    return SUCCESS;
}

int dt_is_task_info_in_cache(const DT_TASK_INFO* info) {
    return std::find(g_full_records.begin(), g_full_records.end(), info) != g_full_records.end() ? 1 : 0;
}

u32 dt_get_cache_count(void) { return static_cast<u32>(g_full_records.size()); }

void dt_clear_cache(void) { g_full_records.clear(); }

// ---- name and path caches ----

int dt_add_file_name_to_cache(const DT_TASK* task, const char* text, u32 len) {
    return add_text(g_name_cache, task, text, len);
}

int dt_add_file_path_to_cache(const DT_TASK* task, const char* text, u32 len) {
    return add_text(g_path_cache, task, text, len);
}

const char* dt_get_file_name_from_cache(const DT_TASK* task) { return get_text(g_name_cache, task); }

const char* dt_get_file_path_from_cache(const DT_TASK* task) { return get_text(g_path_cache, task); }

void dt_remove_file_name_from_cache(const DT_TASK* task) {
    if (task != nullptr && task->info != nullptr) remove_entry(g_name_cache, task->info->task_id);
}

void dt_remove_file_path_from_cache(const DT_TASK* task) {
    if (task != nullptr && task->info != nullptr) remove_entry(g_path_cache, task->info->task_id);
}

void dt_clear_file_name_cache(void) { g_name_cache.clear(); }

void dt_clear_file_path_cache(void) { g_path_cache.clear(); }
