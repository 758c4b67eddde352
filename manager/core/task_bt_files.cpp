// BitTorrent sub-file tracking: the running-file cache of each running BT task, its sub-file rows,
// the BT dynamic map of changed indexes, and the sub-file getters. Manager thread only.
#include "manager/core/task_bt_files.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "manager/core/mx_engine_api.h"
#include "manager/core/task_build.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_ops.h"
#include "manager/core/task_store.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// The map owns the SET blocks it points to: each comes from yb_malloc, and erasing or clearing the
// map drops only the pointer. Every removal therefore calls set_clear and yb_free first.
std::map<u32, SET*> g_sets;  // the BT dynamic map: task id -> changed sub-file indexes

// The elements are not addresses: the index itself is carried in the pointer value, so the
// comparison unpacks it and must never dereference a or b.
int index_compare(void* a, void* b) {
    const u16 x = dt_sub_index_of(a);
    const u16 y = dt_sub_index_of(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Emptiness hangs on file_index alone (see is_empty), so the marker has to be set after the
// clearing, which would wipe it.
void empty_entry(DT_BT_SUB_FILE* entry) {
    *entry = DT_BT_SUB_FILE{};
    entry->file_index = DT_BT_SUB_FILE_EMPTY;
    entry->file_size = DT_BT_EMPTY_ENTRY_SIZE;
}

bool is_empty(const DT_BT_SUB_FILE& entry) { return entry.file_index == DT_BT_SUB_FILE_EMPTY; }

// A failure ends a sub-file just as success does. The function is called with row states and with
// engine snapshot states alike, and snapshot states are cast straight into status fields, so the
// BT_SUB_FILE_ and DT_BT_SUB_FILE_ constants must keep the same numbers.
bool is_done(u32 status) { return status == DT_BT_SUB_FILE_SUCCESS || status == DT_BT_SUB_FILE_FAILED; }

// The engine's snapshot of one sub-file into a cleared record.
int read_snapshot(const DT_TASK* task, u32 file_index, BT_SUB_FILE_INFO* out) {
    // Callers pass an uninitialised local; the clearing makes a field that the engine does not
    // fill read as zero instead of stack leftovers.
    memset(out, 0, sizeof *out);
    return ikx_get_bt_file_info(task->kx_task_id, static_cast<i32>(file_index), out);
}

// The cast is valid only when full_info is set and the type is a BT one. Null is an ordinary
// answer here: callers then fall back on the cache or the store, or skip the record.
DT_BT_TASK_INFO* full_bt_record(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr || !task->info->full_info || !dt_is_bt_type(task->info->type)) {
        return nullptr;
    }
    return static_cast<DT_BT_TASK_INFO*>(task->info);
}

// A sub-file's new state to its row, and to a full record's own entry so that both tell the same.
void write_sub_file(DT_TASK* task, const DT_BT_SUB_FILE& entry) {
    dt_set_task_bt_sub_file_to_file(task, &entry);
    DT_BT_TASK_INFO* full = full_bt_record(task);
    if (full == nullptr || full->bt_sub_files == nullptr || full->need_dl_file_index == nullptr) return;
    // The entry's slot in the cache says nothing about its place in the selection, so the place is
    // looked up by index. With the selection {2, 5, 9}, an entry for sub-file 5 updates
    // bt_sub_files[1].
    for (u32 i = 0; i < full->need_dl_num; ++i) {
        if (full->need_dl_file_index[i] != entry.file_index) continue;
        DT_BT_SUB_FILE& own = full->bt_sub_files[i];
        own.status = entry.status;
        own.download_data_size = entry.download_data_size;
        own.fail_code = entry.fail_code;
        own.file_size = entry.file_size;
        return;
    }
}

// Keeps fill_free_entries from giving a second entry to a sub-file that already has one.
bool is_followed(const DT_BT_RUNNING_FILES* cache, u16 file_index) {
    for (const DT_BT_SUB_FILE& entry : cache->files) {
        if (entry.file_index == file_index) return true;
    }
    return false;
}

// Walks the selection in its stored order and gives each free entry to the next sub-file that the
// engine reports as downloading. Entries in use are not touched.
int fill_free_entries(DT_TASK* task) {
    DT_BT_RUNNING_FILES* cache = task->bt_running_files;
    u32 want = 0;
    for (const DT_BT_SUB_FILE& entry : cache->files) want += is_empty(entry) ? 1 : 0;
    // Guards the subtraction against going below zero, which would become a huge u32. The
    // difference still includes sub-files being followed: with 4 selected, 3 done, 1 followed and
    // 2 entries free, want is min(2, 1) = 1, the walk finds nothing new and simply ends.
    const u32 left = cache->file_count > cache->done_count ? cache->file_count - cache->done_count : 0;
    want = std::min(want, left);
    for (u32 i = 0; i < cache->file_count && want > 0; ++i) {
        const u16 file_index = cache->need_dl_file_index[i];
        if (is_followed(cache, file_index)) continue;
        BT_SUB_FILE_INFO snapshot;
        if (read_snapshot(task, file_index, &snapshot) != SUCCESS || snapshot.state != BT_SUB_FILE_DOWNLOADING) {
            continue;
        }
        // want never exceeds the number of empty entries, so one is found here; the break keeps
        // the sub-file from filling the others too.
        for (DT_BT_SUB_FILE& entry : cache->files) {
            if (!is_empty(entry)) continue;
            entry.file_index = file_index;
            entry.status = DT_BT_SUB_FILE_DOWNLOADING;
            entry.file_size = snapshot.file_size;
            entry.download_data_size = snapshot.downloaded_size;
            entry.fail_code = 0;
            write_sub_file(task, entry);
            --want;
            break;
        }
    }
    return SUCCESS;
}

// The u16 elements are widened for the comparison, so a file_index above 65535 matches nothing
// rather than being cut down to a wrong index. On failure *out keeps its old value.
int find_in(const u16* indexes, u32 count, u32 file_index, u32* out) {
    for (u32 i = 0; i < count; ++i) {
        if (indexes[i] == file_index) {
            *out = i;
            return SUCCESS;
        }
    }
    return DT_ERR_BT_INDEX_UNKNOWN;
}

// The status comes separately because dt_get_bt_file_info may report another one than the entry
// holds.
void fill_report(const DT_BT_SUB_FILE& entry, u32 status, DT_BT_FILE_REPORT* out) {
    out->file_index = entry.file_index;
    out->valid = 1;
    out->status = status;
    out->file_size = entry.file_size;
    out->download_data_size = entry.download_data_size;
    out->fail_code = entry.fail_code;
}

}  // namespace

int init_bt_sub_file_module(void) {
    dt_bt_task_map_clear();
    return SUCCESS;
}

int uninit_bt_sub_file_module(void) {
    dt_bt_task_map_clear();
    return SUCCESS;
}

// The inverse of the cast in dt_add_sub_index_to_set: index 7 is stored as the pointer value 7,
// and the low 16 bits give it back.
u16 dt_sub_index_of(const void* element) { return static_cast<u16>(reinterpret_cast<uintptr_t>(element)); }

// ---- the cache ----

int dt_update_bt_sub_file_info(DT_TASK* task) {
    // The result of the inner call is not passed on. When making the cache fails, bt_running_files
    // is still null, so the next call tries again.
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->bt_running_files != nullptr) {
        dt_update_bt_running_file(task);
    } else {
        dt_init_bt_running_file(task);
    }
    return SUCCESS;
}

int dt_init_bt_running_file(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    // An existing cache goes first, with its index array, so rebuilding leaks nothing. After any
    // error return below, the task therefore has no cache.
    dt_bt_running_file_safe_delete(task);
    void* block = nullptr;
    if (yb_malloc(sizeof(DT_BT_RUNNING_FILES), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    auto* cache = static_cast<DT_BT_RUNNING_FILES*>(block);
    *cache = DT_BT_RUNNING_FILES{};
    for (DT_BT_SUB_FILE& entry : cache->files) empty_entry(&entry);
    // The array belongs to the cache from here on and is released in
    // dt_bt_running_file_safe_delete.
    cache->need_dl_file_index = dt_get_task_bt_need_dl_file_index_array(task);
    if (cache->need_dl_file_index == nullptr) {
        yb_free(cache);
        return DT_ERR_NO_BT_FILE;
    }
    // Copied together with the array, so that loops over need_dl_file_index use the length that
    // was valid when it was read, whatever need_dl_num becomes later.
    cache->file_count = task->info->need_dl_num;
    u32 filled = 0;
    // A large torrent after a restart writes many rows here: one commit for all of them.
    const bool batch = dt_begin_task_file_batch(task) == SUCCESS;
    // The walk goes on after the third entry: finished sub-files further on still need their rows.
    for (u32 i = 0; i < cache->file_count; ++i) {
        const u16 file_index = cache->need_dl_file_index[i];
        BT_SUB_FILE_INFO snapshot;
        if (read_snapshot(task, file_index, &snapshot) != SUCCESS) continue;
        if (snapshot.state == BT_SUB_FILE_DOWNLOADING) {
            if (filled == DT_BT_RUNNING_FILE_NUM) continue;
            DT_BT_SUB_FILE& entry = cache->files[filled++];
            entry.file_index = file_index;
            entry.status = DT_BT_SUB_FILE_DOWNLOADING;
            entry.file_size = snapshot.file_size;
            entry.download_data_size = snapshot.downloaded_size;
            write_sub_file(task, entry);
        } else if (is_done(snapshot.state)) {
            // The row is compared first so that a rebuild does not rewrite rows that already tell
            // the final state; a large, mostly finished torrent then costs reads instead of
            // writes.
            const DT_BT_SUB_FILE* row = dt_get_task_bt_sub_file_from_file(task->info->task_id, file_index);
            if (row == nullptr || row->status != snapshot.state) {
                DT_BT_SUB_FILE update{};
                update.file_index = file_index;
                update.status = static_cast<u16>(snapshot.state);
                update.file_size = snapshot.file_size;
                update.download_data_size = snapshot.downloaded_size;
                update.fail_code = snapshot.state == BT_SUB_FILE_FAILED ? snapshot.error_code : 0;
                write_sub_file(task, update);
            }
            // Counted whether or not the row needed writing. With four selected sub-files, one
            // finished and three downloading, the walk ends with done_count 1 and all three
            // entries filled.
            cache->done_count++;
        }
    }
    if (batch) dt_end_task_file_batch(task);
    // Attached only when complete, which is why the error path above can free the block without
    // touching the task.
    task->bt_running_files = cache;
    return SUCCESS;
}

// Works in two passes: all entries are refreshed first, then the free ones are filled, so that
// several sub-files ending in the same tick are replaced by one walk over the selection.
int dt_update_bt_running_file(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr || task->bt_running_files == nullptr) return ERR_INVALID_ARGUMENT;
    DT_BT_RUNNING_FILES* cache = task->bt_running_files;
    bool room = false;
    for (DT_BT_SUB_FILE& entry : cache->files) {
        if (is_empty(entry) || entry.status != DT_BT_SUB_FILE_DOWNLOADING) {
            room = true;
            continue;
        }
        BT_SUB_FILE_INFO snapshot;
        // A snapshot that cannot be read leaves the entry as it is, to be tried again at the next
        // refresh.
        if (read_snapshot(task, entry.file_index, &snapshot) != SUCCESS) continue;
        bool changed = false;
        if (entry.file_size != snapshot.file_size || entry.download_data_size != snapshot.downloaded_size) {
            entry.file_size = snapshot.file_size;
            entry.download_data_size = snapshot.downloaded_size;
            changed = true;
        }
        if (snapshot.state != BT_SUB_FILE_DOWNLOADING) {
            entry.status = static_cast<u16>(snapshot.state);
            if (snapshot.state == BT_SUB_FILE_FAILED) entry.fail_code = snapshot.error_code;
            changed = true;
        }
        if (changed) {
            // Only the membership matters; the position itself is not used. It keeps a row from
            // being written for a sub-file outside the selection.
            u32 position = 0;
            if (find_in(cache->need_dl_file_index, cache->file_count, entry.file_index, &position) != SUCCESS) {
                return DT_ERR_NO_BT_FILE;
            }
            write_sub_file(task, entry);
        }
        if (is_done(entry.status)) {
            // The index has to be saved before empty_entry overwrites it with the marker, since
            // the changed set still needs it.
            const u16 file_index = entry.file_index;
            empty_entry(&entry);
            cache->done_count++;
            room = true;
            SET* set = nullptr;
            // The task's set must have been made with dt_add_bt_task_set_to_map beforehand.
            // Without one the function ends here, after the entry was emptied and counted, and no
            // free entry is filled in this call.
            int ret = dt_get_sub_index_set(task->info->task_id, &set);
            if (ret != SUCCESS) return ret;
            dt_add_sub_index_to_set(file_index, set);
        }
    }
    // Looks for successors only when selected sub-files are left and the task still runs; a
    // stopped or deleted task keeps its free entries empty.
    if (cache->done_count < cache->file_count && room && task->info->state == DT_TASK_STATE_RUNNING &&
        !task->info->is_deleted) {
        return dt_find_next_bt_running_file(task);
    }
    return SUCCESS;
}

int dt_find_next_bt_running_file(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr || task->bt_running_files == nullptr) return ERR_INVALID_ARGUMENT;
    return fill_free_entries(task);
}

// The array is released before the block that holds its pointer. Setting the task's pointer to
// null makes a second call do nothing and makes dt_update_bt_sub_file_info build a fresh cache.
int dt_bt_running_file_safe_delete(DT_TASK* task) {
    if (task == nullptr || task->bt_running_files == nullptr) return SUCCESS;
    dt_release_task_bt_need_dl_file_index_array(task->bt_running_files->need_dl_file_index);
    yb_free(task->bt_running_files);
    task->bt_running_files = nullptr;
    return SUCCESS;
}

// ---- the BT dynamic map ----

int dt_add_bt_task_set_to_map(u32 task_id) {
    if (g_sets.count(task_id) != 0) return ERR_ELEMENT_EXISTS;
    void* block = nullptr;
    if (yb_malloc(sizeof(SET), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    SET* set = static_cast<SET*>(block);
    // yb_malloc gives raw memory, so the set must be initialised before the map hands it to
    // anyone.
    set_init(set, index_compare);
    g_sets.emplace(task_id, set);
    return SUCCESS;
}

int dt_get_sub_index_set(u32 task_id, SET** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    auto found = g_sets.find(task_id);
    *out = found != g_sets.end() ? found->second : nullptr;
    return *out != nullptr ? SUCCESS : static_cast<int>(ERR_FIND_NOT_FOUND);
}

int dt_add_sub_index_to_set(u16 index, SET* set) {
    // The index travels as the pointer value, so no memory is allocated per index. Index 0 becomes
    // a null element: a null read from the set means sub-file 0, not a missing one.
    if (set != nullptr) set_insert_node(set, reinterpret_cast<void*>(static_cast<uintptr_t>(index)));
    return SUCCESS;
}

int dt_remove_bt_task_set_from_map(u32 task_id) {
    auto found = g_sets.find(task_id);
    if (found == g_sets.end()) return SUCCESS;
    // The SET is reached through the iterator, so the erase comes last. A pointer obtained earlier
    // from dt_get_sub_index_set is dangling after this.
    set_clear(found->second);
    yb_free(found->second);
    g_sets.erase(found);
    return SUCCESS;
}

void dt_bt_task_map_clear(void) {
    for (auto& entry : g_sets) {
        set_clear(entry.second);
        yb_free(entry.second);
    }
    g_sets.clear();
}

// ---- getters ----

int dt_get_bt_sub_file_array_index(DT_TASK* task, u32 file_index, u32* out) {
    if (task == nullptr || task->info == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // With a full record the position refers to its own arrays, which dt_get_bt_file_info relies
    // on when it indexes bt_sub_files with the result.
    if (DT_BT_TASK_INFO* full = full_bt_record(task); full != nullptr && full->need_dl_file_index != nullptr) {
        return find_in(full->need_dl_file_index, full->need_dl_num, file_index, out);
    }
    if (const DT_BT_RUNNING_FILES* cache = task->bt_running_files; cache != nullptr) {
        return find_in(cache->need_dl_file_index, cache->file_count, file_index, out);
    }
    // This copy serves the one search only; the position is already in *out when the array is
    // released.
    u16* stored = dt_get_task_bt_need_dl_file_index_array(task);
    if (stored == nullptr) return -1;
    const int ret = find_in(stored, task->info->need_dl_num, file_index, out);
    dt_release_task_bt_need_dl_file_index_array(stored);
    return ret;
}

int dt_get_running_bt_file_info(u32 task_id, DT_BT_FILE_REPORT* reports, u32* count) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = dt_get_task_from_map(task_id);
    if (task == nullptr) return DT_ERR_UNKNOWN_TASK;
    if (!dt_is_bt_type(task->info->type)) return DT_ERR_WRONG_TYPE;
    // *count is the room on entry and the number of reports on return. The test comes before the
    // state check, so a caller can ask for the needed room even while the task is not running.
    if (reports == nullptr || *count < DT_BT_RUNNING_FILE_NUM) {
        *count = DT_BT_RUNNING_FILE_NUM;
        return DT_ERR_BUFFER_TOO_SMALL;
    }
    const DT_BT_RUNNING_FILES* cache = task->bt_running_files;
    if (dt_get_task_state(task) != DT_TASK_STATE_RUNNING || cache == nullptr) {
        *count = 0;
        return DT_ERR_WRONG_STATE;
    }
    u32 n = 0;
    // Reports are packed without gaps: entries {4, empty, 9}, both downloading, give reports[0]
    // for 4, reports[1] for 9 and *count 2. The room check above covers the case of three.
    for (const DT_BT_SUB_FILE& entry : cache->files) {
        if (is_empty(entry) || entry.status != DT_BT_SUB_FILE_DOWNLOADING) continue;
        fill_report(entry, DT_BT_SUB_FILE_DOWNLOADING, &reports[n++]);
    }
    *count = n;
    return SUCCESS;
}

// Apart from a null param, each outcome goes both into param->result and into the return value, so
// the branches only set ret.
int dt_get_bt_file_info(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 task_id = static_cast<u32>(param->arg[0]);
    const u32 file_index = static_cast<u32>(param->arg[1]);
    auto* out = reinterpret_cast<DT_BT_FILE_REPORT*>(param->arg[2]);
    int ret = SUCCESS;
    DT_TASK* task = dt_get_task_from_map(task_id);
    if (out == nullptr) {
        ret = ERR_INVALID_ARGUMENT;
    } else if (task == nullptr) {
        ret = DT_ERR_UNKNOWN_TASK;
    } else if (!dt_is_bt_type(task->info->type)) {
        ret = DT_ERR_WRONG_TYPE;
    } else {
        const DT_BT_SUB_FILE* found = nullptr;
        if (task->bt_running_files != nullptr) {
            for (const DT_BT_SUB_FILE& entry : task->bt_running_files->files) {
                if (!is_empty(entry) && entry.file_index == file_index) found = &entry;
            }
        }
        u32 position = 0;
        DT_BT_TASK_INFO* full = full_bt_record(task);
        if (found == nullptr && full != nullptr && full->bt_sub_files != nullptr &&
            dt_get_bt_sub_file_array_index(task, file_index, &position) == SUCCESS) {
            // need_dl_file_index and bt_sub_files run in parallel, so a position found in the one
            // selects the entry in the other.
            found = &full->bt_sub_files[position];
        }
        if (found == nullptr) found = dt_get_task_bt_sub_file_from_file(task_id, file_index);
        if (found == nullptr) {
            ret = DT_ERR_BT_INDEX_UNKNOWN;
        } else {
            const bool running = dt_get_task_state(task) == DT_TASK_STATE_RUNNING;
            u32 status = found->status;
            // Only the report is changed, not the record or row: a sub-file last seen downloading
            // is shown as waiting while its task is not running. Finished and failed states pass
            // through as they are.
            if (status == DT_BT_SUB_FILE_DOWNLOADING && !running) status = DT_BT_SUB_FILE_WAITING;
            fill_report(*found, status, out);
        }
    }
    param->result = ret;
    return ret;
}

int dt_get_bt_need_dl_file_index_array(u32 task_id, u16** array, u32* count) {
    if (array == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = dt_get_task_from_map(task_id);
    if (task == nullptr) return DT_ERR_UNKNOWN_TASK;
    if (!dt_is_bt_type(task->info->type)) return DT_ERR_WRONG_TYPE;
    *array = dt_get_task_bt_need_dl_file_index_array(task);
    // On success the array belongs to the caller. *count is written only then, so it must not be
    // read after an error.
    if (*array == nullptr) return DT_ERR_NO_BT_FILE;
    *count = task->info->need_dl_num;
    return SUCCESS;
}

int dt_set_bt_need_download_file_index(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 task_id = static_cast<u32>(param->arg[0]);
    const auto* indexes = reinterpret_cast<const u32*>(param->arg[1]);
    const u32 count = static_cast<u32>(param->arg[2]);
    // Puts the code into param->result as well as returning it; every exit after the null check
    // has to go through it.
    auto finish = [param](int ret) {
        param->result = ret;
        return ret;
    };
    DT_TASK* task = dt_get_task_from_map(task_id);
    if (task == nullptr) return finish(DT_ERR_UNKNOWN_TASK);
    if (!dt_is_bt_type(task->info->type)) return finish(DT_ERR_WRONG_TYPE);
    if (dt_get_task_state(task) == DT_TASK_STATE_DELETED) return finish(DT_ERR_WRONG_STATE);
    u16* sorted = nullptr;
    u32 sorted_count = 0;
    int ret = dt_check_and_sort_bt_file_index(indexes, count, task->info->total_file_num, &sorted, &sorted_count);
    // DT_ERR_NO_BT_FILE otherwise tells that the store holds no selection, so a list without a
    // usable index is given a code of its own.
    if (ret != SUCCESS) return finish(ret == DT_ERR_NO_BT_FILE ? DT_ERR_BAD_FILE_NAME : ret);
    // Copying into a vector lets the checked array be freed at once, so none of the later returns
    // has to release it.
    std::vector<u16> wanted(sorted, sorted + sorted_count);
    yb_free(sorted);

    std::vector<u16> current;
    if (DT_BT_TASK_INFO* full = full_bt_record(task); full != nullptr && full->need_dl_file_index != nullptr) {
        current.assign(full->need_dl_file_index, full->need_dl_file_index + full->need_dl_num);
    } else if (u16* stored = dt_get_task_bt_need_dl_file_index_array(task); stored != nullptr) {
        current.assign(stored, stored + task->info->need_dl_num);
        dt_release_task_bt_need_dl_file_index_array(stored);
    }
    // The comparison depends on order, which works because wanted is sorted like the stored
    // selection: a request {9, 2, 5} equals a stored {2, 5, 9}. When no current selection can be
    // read, current is empty and the request counts as a change.
    if (current == wanted) return finish(SUCCESS);

    // Comes after the comparison, so that repeating the same selection does not interrupt a
    // running download.
    if (task->info->state == DT_TASK_STATE_RUNNING) dt_stop_task_impl(task);
    // The store first: a refused selection leaves record and rows as they were.
    ret = dt_save_bt_task_need_dl_file_change_to_file(task, wanted.data(), static_cast<u32>(wanted.size()));
    if (ret != SUCCESS) return finish(ret);
    if (DT_BT_TASK_INFO* full = full_bt_record(task); full != nullptr) {
        void* index_block = nullptr;
        void* file_block = nullptr;
        // Both blocks are obtained before the record is touched, so its two arrays are replaced
        // together or not at all.
        if (yb_malloc(static_cast<u32>(wanted.size() * sizeof(u16)), &index_block) != SUCCESS ||
            yb_malloc(static_cast<u32>(wanted.size() * sizeof(DT_BT_SUB_FILE)), &file_block) != SUCCESS) {
            yb_free(index_block);
            return finish(ERR_OUT_OF_MEMORY);
        }
        auto* new_indexes = static_cast<u16*>(index_block);
        auto* new_files = static_cast<DT_BT_SUB_FILE*>(file_block);
        for (size_t i = 0; i < wanted.size(); ++i) {
            new_indexes[i] = wanted[i];
            // Entries start cleared, with status 0 (waiting) and no sizes, also for sub-files that
            // were selected before.
            new_files[i] = DT_BT_SUB_FILE{};
            new_files[i].file_index = wanted[i];
        }
        yb_free(full->need_dl_file_index);
        yb_free(full->bt_sub_files);
        full->need_dl_file_index = new_indexes;
        full->bt_sub_files = new_files;
    }
    // Must change together with the arrays, because loops over them run to need_dl_num: after
    // going from five sub-files to two, the old count would read past the end of both.
    task->info->need_dl_num = static_cast<u16>(wanted.size());
    return finish(dt_set_task_state(task, DT_TASK_STATE_WAITING));
}

// Refreshes the full record's entries for the whole selection, not just the three in the cache,
// and works without a cache.
int dt_update_bt_running_file_in_cache(DT_TASK* task) {
    DT_BT_TASK_INFO* full = full_bt_record(task);
    if (full == nullptr || full->bt_sub_files == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < full->need_dl_num; ++i) {
        DT_BT_SUB_FILE& entry = full->bt_sub_files[i];
        if (is_done(entry.status)) continue;
        BT_SUB_FILE_INFO snapshot;
        if (read_snapshot(task, entry.file_index, &snapshot) != SUCCESS) continue;
        // Without a difference nothing is written, which spares the store one write per sub-file
        // on each call.
        if (entry.status == snapshot.state && entry.file_size == snapshot.file_size &&
            entry.download_data_size == snapshot.downloaded_size) {
            continue;
        }
        entry.status = static_cast<u16>(snapshot.state);
        entry.file_size = snapshot.file_size;
        entry.download_data_size = snapshot.downloaded_size;
        if (snapshot.state == BT_SUB_FILE_FAILED) entry.fail_code = snapshot.error_code;
        // The entry is the record's own, so write_sub_file finds this same entry and assigns it to
        // itself; the row is what this call updates.
        write_sub_file(task, entry);
    }
    return SUCCESS;
}
