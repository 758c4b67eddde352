// Engine API forwarders and the engine's own call table. Engine calls whose function is not built
// yet answer 2058 here until their engine module lands and takes the slot.

#include "manager/core/mx_engine_api.h"

#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"

#include <atomic>

namespace {

template <typename... Args>
void set_not_built(int (*&slot)(Args...)) {
    slot = [](Args...) -> int { return MX_KX_NOT_SUPPORTED; };
}

// Assigns a function to each slot of the table. The forwarders call their slot without testing it
// for null, so a field added to MX_ENGINE_TABLE needs a line here too, or its first call goes
// through a null pointer.
MX_ENGINE_TABLE make_default_table() {
    // The empty braces null every slot first, so a forgotten one fails as a null call rather than
    // as a jump to a random address.
    MX_ENGINE_TABLE table{};
    // A plain assignment makes the compiler compare the two signatures: if an engine function
    // changes its parameters or result, the build stops here.
    table.kx_init = kx_init;
    table.kx_uninit = kx_uninit;
    table.kx_check_running = kx_check_running;
    table.kx_get_version = kx_get_version;
    table.kx_create_new_task_by_url = kx_create_new_task_by_url;
    table.kx_create_continue_task_by_url = kx_create_continue_task_by_url;
    table.kx_create_new_task_by_tcid = kx_create_new_task_by_tcid;
    table.kx_create_continue_task_by_tcid = kx_create_continue_task_by_tcid;
    table.kx_create_task_by_tcid_file_size_gcid = kx_create_task_by_tcid_file_size_gcid;
    table.kx_create_bt_task = kx_create_bt_task;
    table.kx_create_bt_magnet_task = kx_create_bt_magnet_task;
    table.kx_create_emule_task = kx_create_emule_task;
    table.kx_start_task = kx_start_task;
    table.kx_stop_task = kx_stop_task;
    table.kx_delete_task = kx_delete_task;
    // A lambda without captures converts to a plain function pointer. The engine function is
    // called inside it, not assigned, so its own parameter list may differ from the slot's as long
    // as one u32 is a valid call. The result must still be int, because the lambda's deduced
    // return type has to match the slot.
    table.kx_set_task_no_disk = [](u32 task_id) { return kx_set_task_no_disk(task_id); };
    table.kx_get_task_info = kx_get_task_info;
    table.kx_get_task_file_name = kx_get_task_file_name;
    table.kx_get_task_tcid = kx_get_task_tcid;
    table.kx_get_task_gcid = kx_get_task_gcid;
    table.kx_get_bt_file_info = kx_get_bt_file_info;
    table.kx_remove_task_tmp_file = kx_remove_task_tmp_file;
    table.kx_remove_tmp_file = kx_remove_tmp_file;
    table.kx_set_limit_speed = kx_set_limit_speed;
    table.kx_set_notify_kxm_scheduler = kx_set_notify_kxm_scheduler;
    table.kx_set_max_tasks = kx_set_max_tasks;
    table.kx_set_max_task_connection = kx_set_max_task_connection;
    table.kx_set_seed_switch_type = kx_set_seed_switch_type;
    // Wrapped for the same reason as kx_set_task_no_disk: the slot's signature comes from the
    // lambda, not from the engine function.
    table.kx_vod_set_vod_buffer_size = [](u32 size) { return kx_vod_set_vod_buffer_size(size); };
    table.kx_vod_set_buffer_time = [](u32 seconds) { return kx_vod_set_buffer_time(seconds); };
    table.kx_extract_ed2k_url = kx_extract_ed2k_url;
    table.kx_get_free_disk = kx_get_free_disk;
    table.kx_http_get = kx_http_get;
    table.kx_http_post = kx_http_post;
    table.kx_http_close = kx_http_close;
    table.kx_stop_http_server = []() { return kx_stop_http_server(); };
    // The slots from here to the end have no ikx_ forwarder. Code that reaches them through
    // mx_engine_table() still follows an installed replacement, while a direct call to the kx_
    // function would bypass it.
    table.kx_set_original_url = kx_set_original_url;
    table.kx_add_task_resource = kx_add_task_resource;
    table.kx_add_nimbo_server_resource = kx_add_nimbo_server_resource;
    table.kx_add_cdn_peer_resource = kx_add_cdn_peer_resource;
    table.kx_get_bt_task_torrent_info = kx_get_bt_task_torrent_info;
    table.kx_get_bt_acc_file_index = kx_get_bt_acc_file_index;
    table.kx_get_bt_file_index_info = kx_get_bt_file_index_info;
    table.kx_get_bt_file_path_and_name = kx_get_bt_file_path_and_name;
    table.kx_get_bt_magnet_torrent_seed_downloaded = kx_get_bt_magnet_torrent_seed_downloaded;
    table.kx_get_hsc_info = kx_get_hsc_info;
    table.kx_get_nimbo_info = kx_get_nimbo_info;
    return table;
}

// Null stands for the engine's own table. The constructor is constexpr, so the pointer is null
// before any dynamic initialisation runs, and a lookup made that early still finds the default.
std::atomic<const MX_ENGINE_TABLE*> g_installed{nullptr};

}  // namespace

// The table is built on the first call, and the language makes concurrent first calls wait for
// that one construction. Later calls return the same address.
const MX_ENGINE_TABLE* mx_engine_default_table(void) {
    static const MX_ENGINE_TABLE table = make_default_table();
    return &table;
}

// The pointer is loaded afresh on every call, so two forwarder calls in a row may use different
// tables if one is installed between them. The acquire load pairs with the release store in
// mx_set_engine_table: a thread that sees the new pointer also sees the slots written before it
// was installed.
const MX_ENGINE_TABLE* mx_engine_table(void) {
    const MX_ENGINE_TABLE* table = g_installed.load(std::memory_order_acquire);
    return table != nullptr ? table : mx_engine_default_table();
}

// Keeps the pointer, not a copy, so the caller's table must outlive its installation. A
// replacement counts as a whole, with no fallback to the default for single slots: to script only
// kx_start_task, copy *mx_engine_default_table(), change that slot and install the copy.
void mx_set_engine_table(const MX_ENGINE_TABLE* table) {
    g_installed.store(table, std::memory_order_release);
}

int ikx_init(const KX_PROXY_PARAM* proxy) { return mx_engine_table()->kx_init(proxy); }
int ikx_uninit(void) { return mx_engine_table()->kx_uninit(); }
// The text pointer is handed on without a copy, so it lives as long as the table's function
// provides for.
const char* ikx_get_version(void) { return mx_engine_table()->kx_get_version(); }

// Lengths travel as given; nothing here measures or terminates the strings. The pairs share their
// types, so swapped ones compile unnoticed: the order is url, referrer, cookie, path, name.
// task_id is not touched here, so after a failure it holds whatever the engine left in it.
int ikx_create_new_task_by_url(const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                               const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                               const char* name, u32 name_length, u32* task_id) {
    return mx_engine_table()->kx_create_new_task_by_url(url, url_length, referrer, referrer_length, cookie,
                                                        cookie_length, path, path_length, name, name_length,
                                                        task_id);
}

int ikx_create_continue_task_by_url(const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                                    const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                                    const char* name, u32 name_length, u32* task_id) {
    return mx_engine_table()->kx_create_continue_task_by_url(url, url_length, referrer, referrer_length, cookie,
                                                             cookie_length, path, path_length, name, name_length,
                                                             task_id);
}

// Name comes before path here and in the other two tcid creates, while the url and emule creates
// take path before name. The compiler cannot catch a mix-up.
int ikx_create_new_task_by_tcid(const u8* cid, u64 file_size, const char* name, u32 name_length, const char* path,
                                u32 path_length, u32* task_id) {
    return mx_engine_table()->kx_create_new_task_by_tcid(cid, file_size, name, name_length, path, path_length,
                                                         task_id);
}

// Takes no file size, unlike the create for a new task.
int ikx_create_continue_task_by_tcid(const u8* cid, const char* name, u32 name_length, const char* path,
                                     u32 path_length, u32* task_id) {
    return mx_engine_table()->kx_create_continue_task_by_tcid(cid, name, name_length, path, path_length, task_id);
}

// cid and gcid are both bare byte pointers without a length, so exchanging them compiles.
int ikx_create_task_by_tcid_file_size_gcid(const u8* cid, u64 file_size, const u8* gcid, const char* name,
                                           u32 name_length, const char* path, u32 path_length, u32* task_id) {
    return mx_engine_table()->kx_create_task_by_tcid_file_size_gcid(cid, file_size, gcid, name, name_length, path,
                                                                    path_length, task_id);
}

// file_count is the number of entries in file_indexes, not a byte size. The array is passed on
// uncopied.
int ikx_create_bt_task(const char* seed_path, u32 seed_path_length, const char* path, u32 path_length,
                       const u32* file_indexes, u32 file_count, u32 mode, u32* task_id) {
    return mx_engine_table()->kx_create_bt_task(seed_path, seed_path_length, path, path_length, file_indexes,
                                                file_count, mode, task_id);
}

int ikx_create_bt_magnet_task(const char* magnet, u32 magnet_length, const char* path, u32 path_length, u32 mode,
                              u32* task_id) {
    // Six arguments become nine, with mode in eighth place. The two zeros and mode are all u32, so
    // a changed order would compile and send mode as torrent_only.
    return mx_engine_table()->kx_create_bt_magnet_task(magnet, magnet_length, path, path_length, "", 0, 0, mode,
                                                       task_id);
}

int ikx_create_emule_task(const char* link, u32 link_length, const char* path, u32 path_length, const char* name,
                          u32 name_length, u32* task_id) {
    return mx_engine_table()->kx_create_emule_task(link, link_length, path, path_length, name, name_length,
                                                   task_id);
}

int ikx_start_task(u32 task_id) { return mx_engine_table()->kx_start_task(task_id); }
int ikx_stop_task(u32 task_id) { return mx_engine_table()->kx_stop_task(task_id); }
int ikx_delete_task(u32 task_id) { return mx_engine_table()->kx_delete_task(task_id); }
int ikx_set_task_no_disk(u32 task_id) { return mx_engine_table()->kx_set_task_no_disk(task_id); }
int ikx_get_task_info(u32 task_id, TASK_INFO* info) { return mx_engine_table()->kx_get_task_info(task_id, info); }

int ikx_get_task_file_name(u32 task_id, char* buffer, u32* size) {
    return mx_engine_table()->kx_get_task_file_name(task_id, buffer, size);
}

// No buffer size goes along, so the caller must provide room for the whole id.
int ikx_get_task_tcid(u32 task_id, u8* cid) { return mx_engine_table()->kx_get_task_tcid(task_id, cid); }
int ikx_get_task_gcid(u32 task_id, u8* gcid) { return mx_engine_table()->kx_get_task_gcid(task_id, gcid); }

// file_index is signed here, whereas ikx_create_bt_task takes its indexes as u32.
int ikx_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* info) {
    return mx_engine_table()->kx_get_bt_file_info(task_id, file_index, info);
}

int ikx_remove_task_tmp_file(u32 task_id) { return mx_engine_table()->kx_remove_task_tmp_file(task_id); }

// Without lengths, both strings have to carry their own terminator.
int ikx_remove_tmp_file(const char* path, const char* name) {
    return mx_engine_table()->kx_remove_tmp_file(path, name);
}

int ikx_set_limit_speed(int download_kbps, int upload_kbps) {
    return mx_engine_table()->kx_set_limit_speed(download_kbps, upload_kbps);
}

// The hook is only handed on; this layer neither keeps nor calls it.
int ikx_set_notify_kxm_scheduler(DM_STATUS_HOOK hook) { return mx_engine_table()->kx_set_notify_kxm_scheduler(hook); }

int ikx_set_max_tasks(u32 count) { return mx_engine_table()->kx_set_max_tasks(count); }
int ikx_set_max_task_connection(u32 count) { return mx_engine_table()->kx_set_max_task_connection(count); }
int ikx_set_seed_switch_type(u32 mode) { return mx_engine_table()->kx_set_seed_switch_type(mode); }
int ikx_vod_set_vod_buffer_size(u32 size) { return mx_engine_table()->kx_vod_set_vod_buffer_size(size); }
int ikx_vod_set_buffer_time(u32 seconds) { return mx_engine_table()->kx_vod_set_buffer_time(seconds); }

int ikx_extract_ed2k_url(const char* link, KX_ED2K_LINK_INFO* info) {
    return mx_engine_table()->kx_extract_ed2k_url(link, info);
}

int ikx_get_free_disk(const char* path, u64* free_kb) { return mx_engine_table()->kx_get_free_disk(path, free_kb); }

// The record is passed by non-const pointer and uncopied, so the engine works on the caller's own
// object.
int ikx_http_get(MINI_HTTP_PARAM* param, u32* request_id) {
    return mx_engine_table()->kx_http_get(param, request_id);
}

int ikx_http_post(MINI_HTTP_PARAM* param, u32* request_id) {
    return mx_engine_table()->kx_http_post(param, request_id);
}

int ikx_http_close(u32 request_id) { return mx_engine_table()->kx_http_close(request_id); }
