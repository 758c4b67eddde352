// The P2SP data manager's file name: the decision's sources taken from the data manager, the
// result stored in its file record, and the notice of a decided name. Engine thread; the callback
// word is also written by the engine API on the caller's thread, hence atomic.
#include "engine/core/data_manager.h"

#include <string.h>

#include <atomic>

#include "engine/core/data_buffer.h"
#include "engine/core/data_receiver.h"
#include "engine/core/file_info_query.h"
#include "engine/core/file_naming.h"
#include "engine/core/range_data_buffer.h"
#include "platform/errors.h"

namespace {

// Starts and stops the modules the data side rests on, and carries a download's name from decision
// to notice. sources_of bundles the record's fields with two lookup functions, the naming code
// picks a name from them, and the result lands in file_info together with qd_flag.
// dm_notify_file_name_changed later reads both back, strips the suffix and calls the registered
// callback. The callback pointer is shared between threads, while the name buffer belongs to the
// engine thread alone.
std::atomic<DM_FILE_NAME_CHANGED_CALLBACK> g_file_name_changed{nullptr};
char g_changed_name[DM_NAME_BUFFER_SIZE];

// Declared ahead because the two lookup functions it stores are defined at the end, after its
// callers.
FILE_NAME_SOURCES sources_of(DATA_MANAGER* dm);

}  // namespace

int init_data_manager_module(void) {
    // Each step runs only while ret is still SUCCESS, so the first failure skips the rest and is
    // the one returned. The handler below is installed only after the pool has been initialised.
    int ret = get_data_buffer_cfg_parameter();
    if (ret == SUCCESS) ret = get_correct_manager_cfg_parameter();
    if (ret == SUCCESS) ret = get_data_receiver_cfg_parameter();
    if (ret == SUCCESS) ret = init_range_data_buffer_slab();
    if (ret == SUCCESS) ret = init_error_block_slab();
    if (ret == SUCCESS) ret = dm_data_buffer_init();
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Buffers parked in the caches of idle files come back when the pool runs dry.
    dm_data_buffer_set_exhausted_handler(data_receiver_flush_all_caches);
    file_info_adjust_max_read_length();
    return SUCCESS;
}

int uninit_data_manager_module(void) {
    // The handler goes first, so that the pool cannot call into the receiver caches while the
    // memory under them is being released.
    dm_data_buffer_set_exhausted_handler(nullptr);
    int ret = destroy_range_data_buffer_slab();
    int next = destroy_error_block_slab();
    // Every release runs even after a failed one, and only the earliest error is kept: if the
    // first and third fail, the first one's code is returned.
    if (ret == SUCCESS) ret = next;
    next = dm_data_buffer_unint();
    if (ret == SUCCESS) ret = next;
    return ret;
}

int dm_decide_filename(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    const FILE_NAME_SOURCES sources = sources_of(dm);
    // The name is built in a local buffer, so a failed decision returns before the record has been
    // touched.
    char name[FILE_INFO_MAX_FILE_NAME + 1];
    int ret = file_name_decide(&sources, name, sizeof name);
    if (ret != SUCCESS) return ret;
    ret = file_info_set_final_file_name(&dm->file_info, name);
    if (ret != SUCCESS) return ret;
    return file_info_set_qd_flag(&dm->file_info);
}

int dm_create_empty_file(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    const FILE_NAME_SOURCES sources = sources_of(dm);
    // The record's name field holds one character less than its size (see FILE_INFO_MAX_FILE_NAME).
    return file_name_create_empty_file(&sources, dm->file_info.file_name, FILE_INFO_MAX_FILE_NAME + 1,
                                       &dm->file_info.qd_flag);
}

int dm_decide_and_get_file_name(DATA_MANAGER* dm, char** name) {
    if (name == nullptr) return 0;
    *name = nullptr;
    if (dm == nullptr) return 0;
    // A stored name wins and is not decided again, which keeps repeated calls on the same name.
    // The pointer handed out leads into the record, so it lives no longer than dm and shows later
    // changes to the field.
    if (file_info_get_file_name(&dm->file_info, name) == 1) return 1;
    if (dm_decide_filename(dm) != SUCCESS) return 0;
    return file_info_get_file_name(&dm->file_info, name);
}

int dm_set_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK callback) {
    // Since null is refused, a callback can be replaced but not removed once set.
    if (callback == nullptr) return DM_ERR_NULL_CALLBACK;
    // The release store pairs with the acquire loads, so whatever the caller prepared before
    // registering is visible to the engine thread when it calls.
    g_file_name_changed.store(callback, std::memory_order_release);
    return SUCCESS;
}

int dm_get_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK* out) {
    // Only the out-pointer is checked; the value read is null, still with SUCCESS, while no
    // callback has been set.
    if (out == nullptr) return DM_ERR_NULL_CALLBACK;
    *out = g_file_name_changed.load(std::memory_order_acquire);
    return SUCCESS;
}

void dm_notify_file_name_changed(DATA_MANAGER* dm, int manager_id) {
    // Loaded once into a local, so the pointer tested for null is the very one called, even if
    // another thread replaces it meanwhile.
    DM_FILE_NAME_CHANGED_CALLBACK callback = g_file_name_changed.load(std::memory_order_acquire);
    if (dm == nullptr || manager_id == -1 || callback == nullptr) return;
    const FILE_INFO* file = &dm->file_info;
    size_t len = strnlen(file->file_name, sizeof file->file_name);
    if (len == 0) return;
    const size_t qd_len = sizeof FILE_NAMING_QD_SUFFIX - 1;
    // The suffix is cut by length, trusting qd_flag rather than comparing the text: "movie.mkv.qd"
    // has 12 characters, minus 3 leaves 9, "movie.mkv". The flag and the stored name must
    // therefore change together.
    if (file->qd_flag == 1 && len >= qd_len) len -= qd_len;
    // At most 1023 bytes are copied, which leaves the last place of the buffer for the terminator.
    if (len > DM_NAME_BUFFER_SIZE - 1) len = DM_NAME_BUFFER_SIZE - 1;
    memcpy(g_changed_name, file->file_name, len);
    g_changed_name[len] = '\0';
    callback(manager_id, g_changed_name, static_cast<int>(len));
}

namespace {

// The server's name of an HTTP or FTP origin resource; any other origin has none.
int origin_server_name(void* owner, char* out, u32 size) {
    // The owner is the data manager that sources_of put in the bundle, so the cast is valid only
    // for bundles made there.
    RESOURCE* origin = static_cast<DATA_MANAGER*>(owner)->origin_resource;
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    // The resource interface is a table of optional slots, so each is tested before use. A 0 tells
    // the naming code that this source has no name to offer.
    if (origin == nullptr || res->get_type == nullptr) return 0;
    switch (res->get_type(origin)) {
        case RESOURCE_TYPE_HTTP:
            return res->http_get_file_name != nullptr ? res->http_get_file_name(origin, out, size, 0) : 0;
        case RESOURCE_TYPE_FTP:
            return res->ftp_get_file_name != nullptr ? res->ftp_get_file_name(origin, out, size, 0) : 0;
        default: return 0;
    }
}

// The best name the task's sources know.
int task_excellent_name(void* owner, char* out, u32 size) {
    P2SP_TASK* task = static_cast<DATA_MANAGER*>(owner)->owner_task;
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    if (task == nullptr || res->get_excellent_file_name == nullptr) return 0;
    return res->get_excellent_file_name(task, out, size);
}

FILE_NAME_SOURCES sources_of(DATA_MANAGER* dm) {
    // Fields not assigned below stay zero. The bundle borrows pointers into dm and copies no text,
    // so it must be used while dm is alive; both callers use it within a single call.
    FILE_NAME_SOURCES sources = {};
    sources.user_file_name = dm->file_info.user_file_name;
    sources.file_path = dm->file_info.file_path;
    sources.origin_url = dm->file_info.origin_url;
    sources.hub_suffix = dm->file_suffix;
    sources.get_server_file_name = origin_server_name;
    sources.get_excellent_file_name = task_excellent_name;
    sources.owner = dm;
    return sources;
}

}  // namespace
