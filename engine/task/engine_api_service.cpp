// Engine-wide calls of the engine API: caller-side checks, then the task manager's handler on the
// engine thread; the few direct calls work on the caller's thread.
#include "engine/task/engine_api_service.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "async/async_errors.h"
#include "async/socket_proxy.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/task/emule_task.h"
#include "engine/data/file_name_decision.h"
#include "engine/emule/ed2k_link.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "platform/customed_interface.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "platform/version.h"

namespace {

// Held with its terminator, 9 bytes in all, so KX_VERSION_BUFFER_SIZE has to be at least that for
// the copy in kx_get_version.
constexpr char kApiVersion[] = "1.12.2.0";
// The two slots are the places in the general interface table that kx_set_customed_interface_mem
// maps its ids 0 and 1 to. The text size covers the longest number kx_get_http_header_value
// prints: a 64-bit value has at most 20 digits, plus a terminator.
enum {
    kHeaderTextSize = 32,
    kMemoryAllocSlot = 12,
    kMemoryFreeSlot = 13,
};

// One record serves several small calls, and each fills just the fields its handler reads; the
// rest stay zero from the {} initializer. call must remain the first member, because the handlers
// receive a pointer to it and cast that back to the whole record.
struct ValueCall {
    SYNC_CALL_PARAM call;
    u32 value;
    u32* out;
    char* buffer;
    u32 size;
};

// Valid only in handlers posted with a ValueCall; a handler posted with another record type would
// read foreign memory here.
ValueCall* args(SYNC_CALL_PARAM* record) { return reinterpret_cast<ValueCall*>(record); }

// out points at a local of kx_get_max_task_connection, which is still alive because that caller
// waits for the answer. On -1 nothing is written.
void tm_get_task_connection_limit(SYNC_CALL_PARAM* record) {
    if (!tm_task_manager_exists()) return tm_finish_call(record, -1);
    *args(record)->out = cm_get_task_max_pipe();
    tm_finish_call(record, SUCCESS);
}

// The value is taken as it comes; the range is enforced in kx_set_max_task_connection, so another
// poster of this handler would have to check it too.
void tm_set_task_connection_limit(SYNC_CALL_PARAM* record) {
    if (!tm_task_manager_exists()) return tm_finish_call(record, -1);
    cm_set_task_max_pipe(args(record)->value);
    tm_finish_call(record, SUCCESS);
}

// Needs no task manager, unlike the two handlers above; the result of get_peerid becomes the
// answer of the call.
void pm_get_peer_id(SYNC_CALL_PARAM* record) {
    tm_finish_call(record, get_peerid(args(record)->buffer, static_cast<int>(args(record)->size)));
}

// Heap records of the unblocked upload-side posts; the handler frees them.
struct UlmMoveCall {
    // First member, so that the pointer the handler gets is also the address of the heap block and
    // can be passed to yb_free.
    SYNC_CALL_PARAM call;
    u64 file_size;
    char old_path[KX_ULM_MOVE_PATH_SIZE];
    char new_path[KX_ULM_MOVE_PATH_SIZE];
};
// Follows the same layout rule as the move record. The path is stored inside the record because
// the caller's string may be gone by the time the handler runs.
struct UlmDeleteCall {
    SYNC_CALL_PARAM call;
    u64 file_size;
    char path[KX_ULM_DEL_PATH_SIZE];
};

// Unblocked posts: nobody waits for a result, so the handler frees its record.
void tm_ulm_change_file_path(SYNC_CALL_PARAM* record) {
    // The paths were copied and bounded before the post, so both are terminated here.
    auto* p = reinterpret_cast<UlmMoveCall*>(record);
    ulm_change_file_path(p->file_size, p->old_path, p->new_path);
    yb_free(record);
}
void tm_ulm_del_record_by_full_file_path(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<UlmDeleteCall*>(record);
    ulm_del_record_by_full_file_path(p->file_size, p->path);
    yb_free(record);
}

// Copies text into a buffer of `size` bytes; false when it does not fit with its terminator.
bool copy_bounded(char* out, size_t size, const char* text) {
    // A missing text counts as one that does not fit, so callers need no null check of their own.
    if (text == nullptr) return false;
    // Reads at most size bytes, even from a text without a terminator. With size 4, "abc" gives 3
    // and is copied as 4 bytes, while "abcd" gives 4 and is refused.
    size_t len = strnlen(text, size);
    if (len >= size) return false;
    memcpy(out, text, len + 1);
    return true;
}

// Takes over a yb_malloc record whose first member is call. After a successful post the record
// belongs to the handler, which may already have freed it, so neither this function nor its
// callers may touch it again.
template <typename Record>
int post_unblocked(SYNC_CALL_HANDLER handler, Record* record) {
    i32 result = 0;
    int ret = tm_post_function_unblock(handler, &record->call, &result);
    // A failed post leaves the record with no handler to free it, so it is released here; callers
    // must not free it a second time.
    if (ret != SUCCESS) yb_free(record);
    return ret;
}

// Shared by the two hook setters; each handler reads just its own field and the other one stays
// null.
struct HookCall {
    SYNC_CALL_PARAM call;
    DM_STATUS_HOOK scheduler;
    DM_NOTIFY_EVENT_CALLBACK event;
};

void tm_set_kxm_scheduler_event(SYNC_CALL_PARAM* record) {
    tm_finish_call(record, dm_set_notify_kxm_scheduler(reinterpret_cast<HookCall*>(record)->scheduler));
}

// Both kinds that learn content ids from the hubs tell the same callback.
void tm_set_notify_event_callback(SYNC_CALL_PARAM* record) {
    // The eMule side is told only after the data manager has accepted the callback. The answer is
    // the data manager's error if there is one, otherwise the eMule result.
    const DM_NOTIFY_EVENT_CALLBACK event = reinterpret_cast<HookCall*>(record)->event;
    const int ret = dm_set_notify_event_callback(event);
    tm_finish_call(record, ret != SUCCESS ? ret : emule_set_notify_event_callback(event));
}

void tm_set_download_record_file_path(SYNC_CALL_PARAM* record) {
    // The strlen is bounded because kx_set_download_record_file_path has already found the
    // terminator within KX_PATH_MAX. The string is still the caller's own, which works because the
    // caller waits.
    const char* path = reinterpret_cast<TM_PATH_PARAM*>(record)->path;
    tm_finish_call(record, ulm_set_record_list_file_path(path, static_cast<u32>(strlen(path))));
}

// Serves three calls: reading a torrent uses path, mode and out; releasing uses release; changing
// the default switch mode uses mode alone.
struct SeedCall {
    SYNC_CALL_PARAM call;
    const char* path;
    u32 mode;
    TORRENT_SEED_INFO** out;
    TORRENT_SEED_INFO* release;
};

// The parsed record is stored straight through the caller's out pointer. It is later handed back
// through kx_release_torrent_seed_info, not freed by the caller directly.
void tm_get_torrent_seed_info(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<SeedCall*>(record);
    tm_finish_call(record, tp_get_seed_info(p->path, p->mode, p->out));
}

// The release is posted as well, so that parsing and freeing both happen on the engine thread.
void tm_release_torrent_seed_info(SYNC_CALL_PARAM* record) {
    tm_finish_call(record, tp_release_seed_info(reinterpret_cast<SeedCall*>(record)->release));
}

// The setting is stored only once the parser has accepted the mode, so a refused value does not
// replace the saved one. The result of saving is not part of the answer.
void tm_set_seed_switch_type(SYNC_CALL_PARAM* record) {
    const u32 mode = reinterpret_cast<SeedCall*>(record)->mode;
    int ret = tp_set_default_switch_mode(mode);
    if (ret == SUCCESS) settings_set_int_item("bt.encoding_switch_mode", static_cast<int>(mode));
    tm_finish_call(record, ret);
}

// Common part of the two torrent readers. The path must end within KX_TORRENT_PATH_MAX bytes,
// terminator included, and name an existing file; a breach of either gives KX_ERR_BAD_PARAM.
// empty_refused adds an explicit test for an empty path ahead of the file lookup.
int seed_info(const char* path, u32 mode, TORRENT_SEED_INFO** out, bool empty_refused) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (path == nullptr || strnlen(path, KX_TORRENT_PATH_MAX) >= KX_TORRENT_PATH_MAX || out == nullptr ||
        (empty_refused && path[0] == '\0'))
        return KX_ERR_BAD_PARAM;
    // This lookup runs on the caller's thread, so a wrong path costs the engine thread nothing.
    if (yb_file_exist(path) != 1) return KX_ERR_BAD_PARAM;
    SeedCall p{};
    p.path = path;
    p.mode = mode;
    p.out = out;
    // path and out are borrowed, not copied; both must stay valid until this returns.
    return tm_post_call(tm_get_torrent_seed_info, &p.call);
}

// Answers -1 when there is no task manager, otherwise whatever ptl_exit returns.
void tm_logout(SYNC_CALL_PARAM* record) { tm_finish_call(record, tm_task_manager_exists() ? ptl_exit() : -1); }

// Posts a call without arguments after S and C.
int plain_call(SYNC_CALL_HANDLER handler) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // A stack record is enough here because tm_post_call returns after the handler has finished
    // with it.
    SYNC_CALL_PARAM p{};
    return tm_post_call(handler, &p);
}

// Both letter cases are accepted, and the text is not normalized to one of them.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shared by GET and POST, which differ just in the handler. A request needs a URL with a non-zero
// length, a callback and a place for its id; the null test on param comes first because the later
// tests read through it.
int http_start(SYNC_CALL_HANDLER handler, MINI_HTTP_PARAM* param, u32* request_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (param == nullptr || param->url == nullptr || param->url_length == 0 || request_id == nullptr ||
        param->callback == nullptr)
        return KX_ERR_BAD_PARAM;
    // Written into the caller's own record, so any value the caller had put in pause is lost.
    param->pause = -1;
    TM_HTTP_PARAM p{};
    p.param = param;
    p.request_id = request_id;
    return tm_post_call(handler, &p.call);
}

// Id 0 is refused here, so the close and cancel handlers are not posted with it.
int http_id_call(SYNC_CALL_HANDLER handler, u32 request_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (request_id == 0) return KX_ERR_BAD_PARAM;
    TM_HTTP_ID_PARAM p{};
    p.request_id = request_id;
    return tm_post_call(handler, &p.call);
}

}  // namespace

// ---- hooks, identity, versions ----

int kx_set_customed_interface(u32 interface_id, void* function) {
    // The test is inverted compared with the other calls: -1 from the precheck means the engine is
    // not started, which is the one state in which hooks may be installed. Success and a critical
    // error both answer KX_ERR_ALREADY_INIT.
    if (kx_call_precheck() != -1) return KX_ERR_ALREADY_INIT;
    return set_customed_interface(interface_id, function);
}

int kx_set_customed_interface_mem(u32 interface_id, void* function) {
    if (kx_call_precheck() != -1) return KX_ERR_ALREADY_INIT;
    // Only two ids exist here: 0 goes to slot 12 for allocation and 1 to slot 13 for freeing,
    // while 2 and above are refused before the table is reached.
    if (interface_id > 1) return KX_ERR_BAD_INTERFACE_ID;
    if (function == nullptr) return KX_ERR_NULL_INTERFACE;
    return set_customed_interface(interface_id == 0 ? kMemoryAllocSlot : kMemoryFreeSlot, function);
}

int kx_set_device_id(const char* id, u32 length) {
    // The length must match exactly, and no terminator is required. This comes before the engine
    // test, so a wrong length is reported even while the engine runs, whereas a character that is
    // not hexadecimal is reported only before the start.
    if (id == nullptr || length != KX_DEVICE_ID_SIZE) return ERR_INVALID_ARGUMENT;
    if (kx_call_precheck() != -1) return KX_ERR_ALREADY_INIT;
    for (u32 i = 0; i < KX_DEVICE_ID_SIZE; i++)
        if (!is_hex(id[i])) return ERR_INVALID_ARGUMENT;
    return set_peerid(id, KX_DEVICE_ID_SIZE);
}

const char* kx_get_version(void) {
    static char text[KX_VERSION_BUFFER_SIZE];
    static std::once_flag filled;
    // call_once lets several threads ask first at the same time without seeing a half-filled text.
    // The returned pointer is to static storage: it stays valid for the life of the process and
    // must not be freed.
    std::call_once(filled, [] { memcpy(text, kApiVersion, sizeof(kApiVersion)); });
    return text;
}

// The buffer is cleared first and the reader is told one byte less, so the last byte is left as
// the terminator: a size of 16 passes 15. The text comes from the platform's version source, not
// from kApiVersion.
int get_version(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return ERR_INVALID_ARGUMENT;
    memset(buffer, 0, static_cast<size_t>(size));
    yb_get_version_new(buffer, size - 1);
    return SUCCESS;
}

// Passed straight on without the engine check, so the answer is entirely that of the platform
// call; the free-disk query below works the same way.
int kx_get_task_ids(u32* out_count, u32 max_bytes, u32* out_ids) { return yb_get_task_ids(out_count, max_bytes, out_ids); }

int kx_get_free_disk(const char* path, u64* free_kb) { return yb_get_free_disk(path, free_kb); }

// ---- limits and speeds ----

u32 kx_get_max_tasks(void) {
    // The return value is the count itself, so there is no room for an error code: 0 stands for
    // any failure.
    if (kx_call_precheck() != SUCCESS) return 0;
    u32 count = 0;
    TM_TASK_NUM_PARAM p{};
    p.out = &count;
    return tm_post_call(tm_get_task_num, &p.call) == SUCCESS ? count : 0;
}

int kx_set_max_tasks(u32 count) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Both ends are included: 1 and TM_MAX_TASKS_LIMIT are accepted, 0 is not.
    if (count < 1 || count > TM_MAX_TASKS_LIMIT) return KX_ERR_BAD_PARAM;
    TM_TASK_NUM_PARAM p{};
    p.number = count;
    return tm_post_call(tm_set_task_num, &p.call);
}

u32 kx_get_max_task_connection(void) {
    // As with the task count, 0 means that the limit could not be read.
    if (kx_call_precheck() != SUCCESS) return 0;
    u32 count = 0;
    ValueCall p{};
    p.out = &count;
    return tm_post_call(tm_get_task_connection_limit, &p.call) == SUCCESS ? count : 0;
}

int kx_set_max_task_connection(u32 count) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // This is the only range check on the way to the connect manager; the handler passes the value
    // on as it is.
    if (count < 1 || count > KX_MAX_TASK_CONNECTION) return KX_ERR_BAD_PARAM;
    ValueCall p{};
    p.value = count;
    return tm_post_call(tm_set_task_connection_limit, &p.call);
}

int kx_get_limit_speed(u32* download_kbps, u32* upload_kbps) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Both outputs are required, even for a caller that wants just one of the speeds.
    if (download_kbps == nullptr || upload_kbps == nullptr) return KX_ERR_BAD_PARAM;
    TM_SPEED_LIMIT_PARAM p{};
    p.download_out = download_kbps;
    p.upload_out = upload_kbps;
    return tm_post_call(tm_get_speed_limit, &p.call);
}

int kx_set_limit_speed(int download_kbps, int upload_kbps) {
    // The order decides the answer: -1 while the engine is not started, then KX_ERR_BAD_PARAM for
    // a zero speed, and only after that a critical error.
    if (kx_call_precheck_unmapped() == -1) return -1;
    if (upload_kbps == 0 || download_kbps == 0) return KX_ERR_BAD_PARAM;
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_SPEED_LIMIT_PARAM p{};
    // Zero is the only value refused above, so a negative one arrives as a large unsigned number:
    // -1 becomes 4294967295.
    p.download = static_cast<u32>(download_kbps);
    p.upload = static_cast<u32>(upload_kbps);
    return tm_post_call(tm_set_speed_limit, &p.call);
}

u32 kx_get_current_download_speed(void) {
    // Read on the caller's thread without a post. A 0 can mean either no traffic or an engine that
    // cannot be asked.
    return kx_call_precheck() == SUCCESS ? socket_proxy_speed_limit_get_download_speed() : 0;
}

u32 kx_get_current_upload_speed(void) {
    return kx_call_precheck() == SUCCESS ? socket_proxy_speed_limit_get_upload_speed() : 0;
}

int kx_set_system_path(const char* path) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_PATH_PARAM p{};
    p.path = path;
    return tm_post_call(tm_set_system_path, &p.call);
}

int kx_set_decision_filename_policy(u32 policy) {
    // No precheck and no post, so the policy can also be set before the engine starts.
    dm_set_decision_filename_policy(policy);
    return SUCCESS;
}

int kx_set_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK callback) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Null is refused, so this call can replace a callback but not remove it. The callback is set
    // directly on the caller's thread, unlike the two hooks below.
    if (callback == nullptr) return KX_ERR_BAD_PARAM;
    return dm_set_file_name_changed_callback(callback);
}

int kx_set_notify_kxm_scheduler(DM_STATUS_HOOK hook) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Null is refused here too, so the hook cannot be taken off through this call.
    if (hook == nullptr) return KX_ERR_BAD_PARAM;
    HookCall p{};
    p.scheduler = hook;
    return tm_post_call(tm_set_kxm_scheduler_event, &p.call);
}

int kx_set_notify_event_callback(DM_NOTIFY_EVENT_CALLBACK callback) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (callback == nullptr) return KX_ERR_BAD_PARAM;
    HookCall p{};
    p.event = callback;
    return tm_post_call(tm_set_notify_event_callback, &p.call);
}

int kx_set_download_record_file_path(const char* path, u32 length) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // The cheap tests come first, so strnlen sees neither a null path nor an impossible length.
    // The length must be the real one: "/a/b" passes with 4 and fails with 5. The file has to
    // exist already.
    if (length == 0 || length >= KX_PATH_MAX || path == nullptr || strnlen(path, KX_PATH_MAX) != length ||
        yb_file_exist(path) != 1)
        return KX_ERR_BAD_PARAM;
    TM_PATH_PARAM p{};
    p.path = path;
    return tm_post_call(tm_set_download_record_file_path, &p.call);
}

int kx_get_torrent_seed_info(const char* path, TORRENT_SEED_INFO** out) {
    // An empty path is not refused up front here, but it still has to pass the file lookup in
    // seed_info.
    return seed_info(path, KX_TORRENT_DEFAULT_MODE, out, false);
}

int kx_get_torrent_seed_info_with_encoding_mode(const char* path, u32 switch_mode, TORRENT_SEED_INFO** out) {
    return seed_info(path, switch_mode, out, true);
}

int kx_release_torrent_seed_info(TORRENT_SEED_INFO* info) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (info == nullptr) return KX_ERR_BAD_PARAM;
    SeedCall p{};
    p.release = info;
    return tm_post_call(tm_release_torrent_seed_info, &p.call);
}

// The mode is not checked on the caller's side; a bad value is answered by the parser's own result
// from the handler.
int kx_set_seed_switch_type(u32 mode) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    SeedCall p{};
    p.mode = mode;
    return tm_post_call(tm_set_seed_switch_type, &p.call);
}

// ---- network and identity ----

int kx_set_host_ip(const char* host, const char* ip) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_HOST_IP_PARAM p{};
    p.host = host;
    p.ip = ip;
    return tm_post_call(tm_set_host_ip, &p.call);
}

int kx_clear_host_ip(void) { return plain_call(tm_clear_host_ip); }

int kx_get_network_flow(u64* received, u64* sent) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_NETWORK_FLOW_PARAM p{};
    p.received = received;
    p.sent = sent;
    return tm_post_call(tm_get_network_flow, &p.call);
}

int kx_get_peerid(char* buffer, u32 size) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    ValueCall p{};
    p.buffer = buffer;
    p.size = size;
    return tm_post_call(pm_get_peer_id, &p.call);
}

int kx_get_upload_pipe_info(UPLOAD_PIPE_INFO_ARRAY* out) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (out == nullptr) return KX_ERR_BAD_PARAM;
    // Filled on the caller's thread, without passing through the engine thread.
    return ulm_get_pipe_info_array(out);
}

int kx_close_upload_pipes(void) {
    // There is no precheck before this post, so its answer is whatever tm_post_call returns.
    SYNC_CALL_PARAM p{};
    return tm_post_call(tm_close_upload_pipes, &p);
}

int kx_logout(void) {
    // Also posted without a precheck, so a recorded critical error is not tested here first; the
    // handler answers -1 when the task manager does not exist.
    SYNC_CALL_PARAM p{};
    return tm_post_call(tm_logout, &p);
}

int kx_ulm_change_file_path(u64 file_size, const char* old_path, const char* new_path) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    // A heap record is needed because this function returns without waiting, and a stack record
    // would be gone before the handler read it.
    ret = yb_malloc(sizeof(UlmMoveCall), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Placement new with {} zeroes the whole block, which yb_malloc is not relied on to do.
    auto* p = new (block) UlmMoveCall{};
    p->file_size = file_size;
    // Either path being null or too long refuses the call. The record has not been posted yet, so
    // it is freed here rather than by post_unblocked.
    if (!copy_bounded(p->old_path, sizeof(p->old_path), old_path) ||
        !copy_bounded(p->new_path, sizeof(p->new_path), new_path)) {
        yb_free(block);
        return KX_ERR_BAD_PARAM;
    }
    // From here on the record is no longer ours, whether the post succeeds or fails.
    return post_unblocked(tm_ulm_change_file_path, p);
}

int kx_ulm_del_record_by_full_file_path(u64 file_size, const char* path) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(sizeof(UlmDeleteCall), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* p = new (block) UlmDeleteCall{};
    p->file_size = file_size;
    // Same ownership steps as in the move call: freed here while still unposted, afterwards by
    // post_unblocked or the handler.
    if (!copy_bounded(p->path, sizeof(p->path), path)) {
        yb_free(block);
        return KX_ERR_BAD_PARAM;
    }
    return post_unblocked(tm_ulm_del_record_by_full_file_path, p);
}

int kx_query_shub_by_url(const TM_SHUB_QUERY* query, RES_QUERY_REQUESTER** out_requester) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_QUERY_SHUB_PARAM p{};
    p.query = query;
    p.out_requester = out_requester;
    return tm_post_call(tm_query_shub_by_url, &p.call);
}

int kx_cancel_query_shub(RES_QUERY_REQUESTER* requester) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_QUERY_SHUB_CANCEL_PARAM p{};
    p.requester = requester;
    return tm_post_call(tm_query_shub_cancel, &p.call);
}

// ---- the small HTTP client ----

int kx_http_get(MINI_HTTP_PARAM* param, u32* request_id) { return http_start(tm_http_get, param, request_id); }
int kx_http_post(MINI_HTTP_PARAM* param, u32* request_id) { return http_start(tm_http_post, param, request_id); }
// Close and cancel go through the same check, so an id of 0 gives KX_ERR_BAD_PARAM for both.
int kx_http_close(u32 request_id) { return http_id_call(tm_http_close, request_id); }
int kx_http_cancel(u32 request_id) { return http_id_call(tm_http_cancel, request_id); }

// Takes no request id and does no precheck; the post itself decides the answer.
int kx_http_clear(void) {
    SYNC_CALL_PARAM p{};
    return tm_post_call(tm_http_clear, &p);
}

const char* kx_get_http_header_value(const MINI_HTTP_HEADER* header, u32 kind) {
    // One buffer serves both numeric kinds, so the next numeric query overwrites the text returned
    // before. A caller that needs the status code and the content length together must copy the
    // first one.
    static char number[kHeaderTextSize];
    if (header == nullptr) return nullptr;
    const char* text = nullptr;
    switch (kind) {
        case KX_HTTP_HEADER_STATUS_CODE:
            snprintf(number, sizeof(number), "%d", static_cast<int>(header->status_code));
            text = number;
            break;
        case KX_HTTP_HEADER_LAST_MODIFIED:
            // This is the header's own text, not a copy, so it must not be used after the header
            // is gone.
            text = header->last_modified;
            break;
        case KX_HTTP_HEADER_CONTENT_LENGTH:
            snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(header->content_length));
            text = number;
            break;
        default:  // the client's head keeps neither content type nor location
            return nullptr;
    }
    // An empty field is reported as missing. Numbers are not affected, since a value of 0 prints
    // as "0".
    return text[0] != '\0' ? text : nullptr;
}

// ---- the LAN device search ----

int kx_start_search_server(const LAN_SEARCH_PARAM* param) {
    // param is borrowed for the length of the blocking call; its contents are left to the handler
    // to judge.
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    LAN_SEARCH_CALL p{};
    p.param = param;
    return tm_post_call(http_server_start_search_server, &p.call);
}

int kx_stop_search_server(void) { return plain_call(http_server_stop_search_server); }
int kx_restart_search_server(void) { return plain_call(http_server_restart_search_server); }

// ---- not offered ----

#define KX_NOT_SUPPORTED(name) \
    int name(...) { return KX_ERR_NOT_SUPPORTED; }
// Each of these names takes any argument list, reads none of it and answers 2058, whether or not
// the engine is started. Outputs a caller passes are therefore left untouched.
KX_NOT_SUPPORTED(kx_try_create_new_task_by_url)
KX_NOT_SUPPORTED(kx_set_task_no_disk)
KX_NOT_SUPPORTED(kx_vod_set_task_check_data)
KX_NOT_SUPPORTED(kx_vod_set_can_read_callback)
KX_NOT_SUPPORTED(kx_vod_read_file)
KX_NOT_SUPPORTED(kx_vod_bt_read_file)
KX_NOT_SUPPORTED(kx_stop_vod)
KX_NOT_SUPPORTED(kx_vod_set_buffer_time)
KX_NOT_SUPPORTED(kx_vod_get_buffer_percent)
KX_NOT_SUPPORTED(kx_vod_get_download_position)
KX_NOT_SUPPORTED(kx_vod_free_vod_buffer)
KX_NOT_SUPPORTED(kx_vod_get_vod_buffer_size)
KX_NOT_SUPPORTED(kx_vod_set_vod_buffer_size)
KX_NOT_SUPPORTED(kx_vod_is_vod_buffer_allocated)
KX_NOT_SUPPORTED(kx_vod_get_bitrate)
KX_NOT_SUPPORTED(kx_vod_is_download_finished)
KX_NOT_SUPPORTED(kx_vod_report)
KX_NOT_SUPPORTED(kx_reporter_set_version)
KX_NOT_SUPPORTED(kx_reporter_new_install)
KX_NOT_SUPPORTED(kx_reporter_mobile_user_action_to_file)
KX_NOT_SUPPORTED(kx_reporter_enable_user_action_report)
KX_NOT_SUPPORTED(kx_set_certificate_path)
KX_NOT_SUPPORTED(kx_open_drm_file)
KX_NOT_SUPPORTED(kx_is_certificate_ok)
KX_NOT_SUPPORTED(kx_read_drm_file)
KX_NOT_SUPPORTED(kx_close_drm_file)
KX_NOT_SUPPORTED(kx_set_openssl_rsa_interface)
KX_NOT_SUPPORTED(kx_high_speed_channel_switch)
KX_NOT_SUPPORTED(kx_hsc_query_flux_info)
KX_NOT_SUPPORTED(kx_set_product_sub_id)
KX_NOT_SUPPORTED(kx_set_hsc_business_flag)
KX_NOT_SUPPORTED(kx_auto_hsc_sw)
KX_NOT_SUPPORTED(kx_set_used_hsc_before)
KX_NOT_SUPPORTED(kx_get_hsc_is_auto)
KX_NOT_SUPPORTED(kx_start_http_server)
KX_NOT_SUPPORTED(kx_stop_http_server)
KX_NOT_SUPPORTED(kx_http_server_add_account)
KX_NOT_SUPPORTED(kx_http_server_add_path)
KX_NOT_SUPPORTED(kx_http_server_get_path_list)
KX_NOT_SUPPORTED(kx_http_server_set_callback_func)
KX_NOT_SUPPORTED(kx_http_server_send_resp)
KX_NOT_SUPPORTED(kx_http_server_cancel)
KX_NOT_SUPPORTED(kx_assistant_set_callback_func)
KX_NOT_SUPPORTED(kx_assistant_send_resp_file)
KX_NOT_SUPPORTED(kx_assistant_cancel)
#undef KX_NOT_SUPPORTED

int kx_is_drm_enable(u32* out) {
    // The output is optional, and the answer is the same before and after the engine starts.
    if (out != nullptr) *out = 0;
    return SUCCESS;
}

// A change that alters the size stops the build here. Only the size is tested, so swapping two
// fields of equal size would still compile and has to be avoided by hand.
static_assert(sizeof(KX_ED2K_LINK_INFO) == 816, "the record the manager reads");

int kx_extract_ed2k_url(const char* link, KX_ED2K_LINK_INFO* out) {
    // Cleared before anything can fail, so every error leaves a blank record, and the text fields
    // copied later start out as zeros.
    if (out != nullptr) memset(out, 0, sizeof(*out));
    if (link == nullptr || out == nullptr) return -1;
    // The parser edits its text; the record is large for a caller's stack.
    const u32 length = static_cast<u32>(strlen(link));
    void* text = nullptr;
    void* record = nullptr;
    int ret = yb_malloc(length + 1, &text);
    // Tried only when the text block was obtained, so a single error path covers both failures; at
    // that point there is no record to free.
    if (ret == SUCCESS) ret = yb_malloc(sizeof(ED2K_LINK), &record);
    if (ret != SUCCESS) {
        yb_free(text);
        return yb_pass_up(ret);
    }
    // The extra byte carries the terminator the parser's text needs.
    memcpy(text, link, length + 1);
    auto* parsed = static_cast<ED2K_LINK*>(record);
    ret = emule_extract_ed2k_link(static_cast<char*>(text), parsed);
    if (ret == SUCCESS) {
        // At most KX_ED2K_NAME_SIZE - 1 bytes are taken, so a longer name is cut and the last byte
        // keeps the zero from the clearing above.
        memcpy(out->name, parsed->name, strnlen(parsed->name, KX_ED2K_NAME_SIZE - 1));
        out->file_size = parsed->file_size;
        memcpy(out->file_hash, parsed->file_hash, sizeof(out->file_hash));
        memcpy(out->aich_root, parsed->aich_root, sizeof(out->aich_root));
        memcpy(out->http_url, parsed->http_url, strnlen(parsed->http_url, KX_ED2K_HTTP_URL_SIZE));
        // Done only after a successful parse and after the copies, since the fields are read from
        // the parsed link; it must also come before the record itself is freed.
        emule_release_ed2k_link(parsed);
    }
    // Reached on success and on a parser error alike, so both blocks are returned either way and
    // the parser's result is passed back unchanged.
    yb_free(record);
    yb_free(text);
    return ret;
}
