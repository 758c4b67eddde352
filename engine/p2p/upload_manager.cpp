// The upload manager: the shareable-file list and its resource-centre reports, the registration
// of upload pipes, reads by pipe kind, the upload period and the pipe snapshot. Engine thread
// only; the snapshot is read from other threads under its board.
#include "engine/p2p/upload_manager.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/connect/pipe_interface.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_rc.h"
#include "engine/p2p/p2p_pipe.h"
#include "engine/p2p/rc_list.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "engine/task/task_manager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/share_board.h"

namespace {

constexpr u32 kSettingFolderMax = 256;  // longer folders are used but not saved as the setting

struct UploadManager {
    bool started = false;
    u32 scheduler_timer = 0;
    u32 scheduler_ms = ULM_DEFAULT_SCHEDULER_MS;
    int failure = 0;
    bool list_reported = false;
    u32 online_timer = 0;
    bool online = false;
    RC_LIST* list = nullptr;
    UPLOAD_PIPE_INFO_ARRAY* snapshot = nullptr;
    SHARE_BOARD* board = nullptr;
};

UploadManager& ulm() {
    static UploadManager m;
    return m;
}

struct HookTables {
    ULM_PIPE_HOOKS tables[3] = {};
    bool set[3] = {};
};
HookTables& hook_tables() {
    static HookTables t;
    return t;
}
int hook_slot(i32 pipe_type) {
    switch (pipe_type) {
        case PIPE_TYPE_P2P: return 0;
        case PIPE_TYPE_BT: return 1;
        case PIPE_TYPE_EMULE: return 2;
        default: return -1;
    }
}

int p2p_choke(DATA_PIPE* pipe, int choke) { return p2p_pipe_choke_remote(reinterpret_cast<P2P_PIPE*>(pipe), choke); }
int p2p_close(DATA_PIPE* pipe) { return p2p_pipe_close(reinterpret_cast<P2P_PIPE*>(pipe)); }
int p2p_notify(DATA_PIPE* pipe) { return p2p_pipe_notify_range_checked(reinterpret_cast<P2P_PIPE*>(pipe)); }
const ULM_PIPE_HOOKS kP2pHooks = {p2p_choke, p2p_close, p2p_notify};

void close_file_hook(const u8* gcid) { ufm_close_file_struct_by_gcid(gcid); }
void close_file_and_pipes_hook(const u8* gcid) { ufm_close_file(gcid); }
const RC_LIST_HOOKS kListHooks = {close_file_hook, close_file_and_pipes_hook};

u32 own_capability() {
    HUB_IDENTITY identity = {};
    hub_get_identity(&identity);
    return identity.capability;
}

bool may_report() { return ulm().failure == 0 && ulm().online; }

void report_whole_list() {
    UploadManager& m = ulm();
    const int ret = reporter_rc_list(rclist_records(m.list), own_capability());
    if (ret == SUCCESS) m.list_reported = true;
    else m.failure = ret;
}

void report_delete(u64 size, const u8* cid, const u8* gcid) {
    if (may_report() && ulm().list_reported) reporter_delete_rc(size, cid, gcid);
}

int online_timer_fired(MSG_INFO*, int result, i16, u32, u32 msg_id);

void ask_online_later(u32 ms) {
    UploadManager& m = ulm();
    if (m.online_timer != 0) return;
    start_timer(online_timer_fired, 1, ms, 0, nullptr, &m.online_timer);
}

int online_timer_fired(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    UploadManager& m = ulm();
    if (result != MSG_TIMEOUT || msg_id != m.online_timer) return SUCCESS;
    m.online_timer = 0;
    if (reporter_isrc_online() != SUCCESS) ask_online_later(ULM_RC_ONLINE_RETRY_MS);
    return SUCCESS;
}

int scheduler_fired(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || msg_id != ulm().scheduler_timer) return SUCCESS;
    ulm_scheduler();
    return SUCCESS;
}

int list_folder(std::string* out) {
    char folder[SETTINGS_TEXT_SIZE] = ULM_DEFAULT_LIST_FOLDER;
    if (settings_find_str_item("upload_manager.rc_list_file_path", folder, sizeof(folder)) != SUCCESS) {
        snprintf(folder, sizeof(folder), "%s", ULM_DEFAULT_LIST_FOLDER);
    }
    *out = folder;
    if (out->empty()) *out = ULM_DEFAULT_LIST_FOLDER;
    if (out->back() != '/') *out += "/";
    return SUCCESS;
}

int add_pipe(const u8* key, DATA_PIPE* pipe, i32 pipe_type) {
    UploadManager& m = ulm();
    if (ulc_enable_upload() != 1) return ULM_ERR_UPLOAD_OFF;
    if (key == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (!m.started) return ULM_ERR_NOT_INIT;
    if (m.failure != 0) return m.failure;
    if (pipe->pipe_type != pipe_type) return ULM_ERR_WRONG_PIPE_TYPE;
    const i32 kind = upm_pipe_kind_of(pipe);
    if (kind == UPLOAD_PIPE_SHARED_FILE && rclist_find(m.list, key) == nullptr) return ULM_ERR_UNKNOWN_GCID;
    const int ret = upm_add_pipe(key, pipe, kind);
    if (ret != SUCCESS) return ret;
    if (m.scheduler_timer == 0) {
        const int started = start_timer(scheduler_fired, MSG_NOTICE_FOREVER, m.scheduler_ms, 0, nullptr, &m.scheduler_timer);
        if (started != SUCCESS) m.failure = started;
    }
    return SUCCESS;
}

// Valid: exists with exactly the recorded size and readable; a ".qd" record whose finished file
// passes is re-pointed at it.
bool record_still_valid(RC_RECORD* record) {
    if (rclist_file_matches(record->path, record->file_size) == 1) return true;
    if (ulm_is_qd_file(record->path) == 0) return false;
    const std::string finished(record->path, record->path_length - 3);
    if (rclist_file_matches(finished.c_str(), record->file_size) == 0) return false;
    return rclist_change_rc_path(ulm().list, record->gcid, finished.c_str(), static_cast<u32>(finished.size())) ==
           SUCCESS;
}

}  // namespace

int ulm_register_pipe_hooks(i32 pipe_type, const ULM_PIPE_HOOKS* hooks) {
    const int slot = hook_slot(pipe_type);
    if (slot < 0) return ERR_INVALID_ARGUMENT;
    hook_tables().set[slot] = hooks != nullptr;
    if (hooks != nullptr) hook_tables().tables[slot] = *hooks;
    return SUCCESS;
}

const ULM_PIPE_HOOKS* ulm_pipe_hooks(i32 pipe_type) {
    const int slot = hook_slot(pipe_type);
    if (slot < 0) return nullptr;
    if (hook_tables().set[slot]) return &hook_tables().tables[slot];
    return slot == 0 ? &kP2pHooks : nullptr;
}

int init_upload_manager(void) {
    UploadManager& m = ulm();
    if (m.started) return ULM_ERR_ALREADY_INIT;
    m = UploadManager{};
    int period = static_cast<int>(ULM_DEFAULT_SCHEDULER_MS);
    settings_get_int_item("upload_manager.scheduler_time", &period);
    m.scheduler_ms = period > 0 ? static_cast<u32>(period) : static_cast<u32>(ULM_DEFAULT_SCHEDULER_MS);
    int ret = rclist_create(&kListHooks, &m.list);
    if (ret != SUCCESS) return ret;
    std::string folder;
    list_folder(&folder);
    ret = rclist_set_file_path(m.list, (folder + RC_LIST_FILE_NAME).c_str());
    // The list of earlier runs is read at start, so the first change of a run keeps it.
    if (ret == SUCCESS) rclist_load_data(m.list);
    if (ret == SUCCESS) ret = init_upload_file_manager();
    if (ret == SUCCESS) ret = init_upload_pipe_manager();
    if (ret == SUCCESS) ret = yb_malloc(sizeof(UPLOAD_PIPE_INFO_ARRAY), reinterpret_cast<void**>(&m.snapshot));
    if (ret == SUCCESS) {
        memset(m.snapshot, 0, sizeof(*m.snapshot));
        ret = init_customed_rw_sharebrd(m.snapshot, &m.board);
    }
    if (ret == SUCCESS) ret = start_timer(online_timer_fired, 1, ULM_RC_ONLINE_FIRST_MS, 0, nullptr, &m.online_timer);
    if (ret == SUCCESS) ret = init_ulc();
    if (ret == SUCCESS) {
        static const REPORTER_RC_RESULT_SINKS sinks = {ulm_isrc_online_resp, ulm_report_rclist_resp, ulm_insert_rc_resp,
                                                       ulm_delete_rc_resp};
        reporter_register_rc_result_sinks(&sinks);
        pi_set_upload_file_size_handler(ulm_get_file_size);
        static const EMB_UPLOAD_SPEED_SOURCE speeds = {ulm_get_cur_upload_speed, ulm_get_max_upload_speed};
        emb_reporter_set_upload_speed_source(&speeds);
        m.started = true;
        return SUCCESS;
    }
    m.started = true;
    uninit_upload_manager();
    return ret;
}

int uninit_upload_manager(void) {
    UploadManager& m = ulm();
    if (!m.started) return SUCCESS;
    reporter_register_rc_result_sinks(nullptr);
    pi_set_upload_file_size_handler(nullptr);
    emb_reporter_set_upload_speed_source(nullptr);
    if (m.scheduler_timer != 0) cancel_timer(m.scheduler_timer);
    if (m.online_timer != 0) cancel_timer(m.online_timer);
    uninit_ulc();
    uninit_upload_pipe_manager();
    uninit_upload_file_manager();
    if (m.list != nullptr) {
        rclist_flush(m.list);
        rclist_destroy(m.list);
    }
    if (m.board != nullptr) uninit_customed_rw_sharebrd(m.board);
    yb_free(m.snapshot);
    m = UploadManager{};
    return SUCCESS;
}

int ulm_add_pipe_by_gcid(const u8* gcid, DATA_PIPE* pipe) { return add_pipe(gcid, pipe, PIPE_TYPE_P2P); }
int ulm_add_pipe_by_info_hash(const u8* info_hash, DATA_PIPE* pipe) { return add_pipe(info_hash, pipe, PIPE_TYPE_BT); }
int ulm_add_pipe_by_file_hash(const u8* file_hash, DATA_PIPE* pipe) {
    if (file_hash == nullptr) return add_pipe(nullptr, pipe, PIPE_TYPE_EMULE);
    u8 key[ULM_FILE_KEY_SIZE] = {};
    memcpy(key, file_hash, 16);
    return add_pipe(key, pipe, PIPE_TYPE_EMULE);
}

int ulm_remove_pipe(DATA_PIPE* pipe) {
    if (!ulm().started || pipe == nullptr) return SUCCESS;
    upm_remove_pipe(pipe);
    return SUCCESS;
}

int ulm_unchoke_pipe(DATA_PIPE* pipe) {
    if (!ulm().started) return ULM_ERR_NOT_INIT;
    if (ulc_enable_upload() != 1) return ULM_ERR_UPLOAD_OFF;
    return upm_unchoke_pipe(pipe);
}

int ulm_is_pipe_unchoked(DATA_PIPE* pipe) { return ulm().started ? upm_is_pipe_unchoked(pipe) : 0; }

int ulm_is_pipe_full(void) { return ulm().started ? upm_is_pipe_full() : 0; }

int ulm_read_data(void* data_side, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback, DATA_PIPE* pipe) {
    UploadManager& m = ulm();
    if (!m.started) return ULM_ERR_NOT_INIT;
    if (upm_is_pipe_unchoked(pipe) != 1) return -1;
    switch (upm_get_pipe_type(pipe)) {
        case UPLOAD_PIPE_P2SP: return ufm_read_file_from_common_data_manager(data_side, request, callback, pipe);
        case UPLOAD_PIPE_SHARED_FILE: {
            const u8* gcid = upm_get_gcid(pipe);
            if (gcid == nullptr) return -1;
            const RC_RECORD* record = rclist_find(m.list, gcid);
            if (record == nullptr) return ULM_ERR_UNKNOWN_GCID;
            return ufm_read_file(record, request, callback, pipe);
        }
        case UPLOAD_PIPE_BT_SUB_FILE:
            return ufm_speedup_pipe_read_file_from_bt_data_manager(data_side, request, callback, pipe);
        case UPLOAD_PIPE_EMULE_SUB:
            return ufm_speedup_pipe_read_file_from_emule_data_manager(data_side, request, callback, pipe);
        default: return SUCCESS;
    }
}

int ulm_bt_pipe_read_data(BT_DATA_MANAGER* dm, BT_UPLOAD_READ* read, char* buffer, u32 length,
                          BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe) {
    if (!ulm().started) return ULM_ERR_NOT_INIT;
    if (upm_is_pipe_unchoked(pipe) != 1) return -1;
    return ufm_bt_pipe_read_file_from_bt_data_manager(dm, read, buffer, length, done, pipe);
}

int ulm_cancel_read_data(DATA_PIPE* pipe) {
    if (!ulm().started) return ULM_ERR_NOT_INIT;
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (upm_get_pipe_type(pipe) == UPLOAD_PIPE_SHARED_FILE) {
        const u8* gcid = upm_get_gcid(pipe);
        if (gcid == nullptr) return ULM_ERR_UNKNOWN_GCID;
        return ufm_cancel_read_file(gcid, pipe);
    }
    return ufm_cancel_read_from_data_manager(pipe);
}

int ulm_get_file_size(DATA_PIPE* pipe, u64* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!ulm().started) return ULM_ERR_NOT_INIT;
    if (upm_get_pipe_type(pipe) != UPLOAD_PIPE_SHARED_FILE) {
        *out = pi_get_pipe_interface_type(pipe) != PIPE_INTERFACE_NONE ? pi_get_file_size(pipe) : 0;
        return SUCCESS;
    }
    const u8* gcid = upm_get_gcid(pipe);
    if (gcid == nullptr) return -1;
    const RC_RECORD* record = rclist_find(ulm().list, gcid);
    if (record == nullptr) return ULM_ERR_UNKNOWN_GCID;
    *out = record->file_size;
    return SUCCESS;
}

void ulm_notify_have_block(const u8* gcid) {
    if (ulm().started) upm_notify_have_block(gcid);
}

int ulm_add_record(u64 size, const u8* cid, const u8* gcid, u8 flag, const char* path) {
    UploadManager& m = ulm();
    if (!m.started) return ULM_ERR_NOT_INIT;
    const int ret = rclist_add_rc(m.list, size, cid, gcid, flag, path);
    // A record refused is not reported; one kept with a failed write is (the write is retried).
    if (ret == RCLIST_ERR_EXISTS || rclist_find(m.list, gcid) == nullptr) return ret;
    if (!may_report()) return ret;
    if (m.list_reported) reporter_insert_rc(size, cid, gcid, own_capability());
    else report_whole_list();
    return ret;
}

int ulm_del_record(u64 size, const u8* cid, const u8* gcid) {
    UploadManager& m = ulm();
    if (!m.started) return ULM_ERR_NOT_INIT;
    const int ret = rclist_del_rc(m.list, gcid);
    if (ret == RCLIST_ERR_NOT_FOUND) return ret;
    report_delete(size, cid, gcid);
    return ret;
}

int ulm_del_record_by_full_file_path(u64 size, const char* path) {
    UploadManager& m = ulm();
    if (!m.started) return ULM_ERR_NOT_INIT;
    RC_RECORD* record = rclist_find_by_path_nocase(m.list, size, path);
    if (record == nullptr) return SUCCESS;
    u8 cid[RC_RECORD_ID_SIZE];
    u8 gcid[RC_RECORD_ID_SIZE];
    memcpy(cid, record->cid, sizeof(cid));
    memcpy(gcid, record->gcid, sizeof(gcid));
    const int ret = rclist_del_rc(m.list, gcid);
    report_delete(size, cid, gcid);
    return ret;
}

int ulm_change_file_path(u64 size, const char* old_path, const char* new_path) {
    if (!ulm().started) return ULM_ERR_NOT_INIT;
    return rclist_change_file_path(ulm().list, size, old_path, new_path);
}

int ulm_set_record_list_file_path(const char* folder, u32 length) {
    UploadManager& m = ulm();
    if (!m.started) return ULM_ERR_NOT_INIT;
    if (folder == nullptr || length == 0 || strnlen(folder, length + 1) != length) return ERR_INVALID_ARGUMENT;
    std::string dir(folder, length);
    u32 now = 0;
    yb_time_ms(&now);
    const std::string probe = dir + "/" + std::to_string(now);
    u32 fd = 0;
    int ret = yb_open_ex(probe.c_str(), YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    yb_close_ex(static_cast<int>(fd));
    yb_delete_file(probe.c_str());
    if (dir.back() != '/') dir += "/";
    if (dir.size() < kSettingFolderMax) settings_set_str_item("upload_manager.rc_list_file_path", dir.c_str());
    ret = rclist_set_file_path(m.list, (dir + RC_LIST_FILE_NAME).c_str());
    if (ret != SUCCESS) return ret;
    ret = rclist_load_data(m.list);
    return ret == RCLIST_ERR_NO_FILE ? SUCCESS : ret;
}

int ulm_is_qd_file(const char* path) {
    if (path == nullptr) return 0;
    const size_t length = strlen(path);
    return length > 3 && strcmp(path + length - 3, ".qd") == 0 ? 1 : 0;
}

int ulm_handle_invalid_record(const u8* gcid) {
    UploadManager& m = ulm();
    if (!m.started) return 0;
    RC_RECORD* record = rclist_find(m.list, gcid);
    if (record == nullptr) return 0;
    if (record_still_valid(record)) return 0;
    const u64 size = record->file_size;
    u8 cid[RC_RECORD_ID_SIZE];
    u8 key[RC_RECORD_ID_SIZE];
    memcpy(cid, record->cid, sizeof(cid));
    memcpy(key, record->gcid, sizeof(key));
    rclist_del_rc(m.list, key);
    report_delete(size, cid, key);
    return 1;
}

int ulm_is_file_exist(const u8* gcid) {
    if (!ulm().started || gcid == nullptr) return 0;
    if (rclist_find(ulm().list, gcid) == nullptr) return 0;
    return ulm_handle_invalid_record(gcid) == 0 ? 1 : 0;
}

u32 ulm_record_count(void) { return ulm().started ? rclist_count(ulm().list) : 0; }

int ulm_close_upload_pipes(void* event) {
    if (!ulm().started) return SUCCESS;
    upm_close_upload_pipes();
    if (ufm_clear(event) == 1) return ULM_CLOSE_PENDING;
    return SUCCESS;
}

void ulm_close_upload_pipes_notify(void* event) {
    tm_close_upload_pipes_notify(static_cast<SYNC_CALL_PARAM*>(event));
}

int ulm_get_pipe_info_array(UPLOAD_PIPE_INFO_ARRAY* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    SHARE_BOARD* board = ulm().board;
    if (board == nullptr) return ULM_ERR_NOT_INIT;
    void* data = nullptr;
    if (cus_rws_begin_read_data(board, &data) != SUCCESS || data == nullptr) return -1;
    memcpy(out, data, sizeof(*out));
    cus_rws_end_read_data(board);
    return SUCCESS;
}

u32 ulm_get_cur_upload_speed(void) { return ulm().started ? upm_get_cur_upload_speed() : 0; }
u32 ulm_get_max_upload_speed(void) { return ulm().started ? upm_get_max_upload_speed() : 0; }

void ulm_isrc_online_resp(int success, u32 value) {
    UploadManager& m = ulm();
    if (!m.started) return;
    if (success != 1) {
        ask_online_later(ULM_RC_ONLINE_RETRY_MS);
        return;
    }
    m.online = true;
    if (value < 1) {
        m.list_reported = true;
        return;
    }
    if (rclist_count(m.list) == 0) {
        m.list_reported = false;
        return;
    }
    if (m.failure == 0) report_whole_list();
}

void ulm_report_rclist_resp(int success) {
    if (success != 1) ulm().list_reported = false;
}
void ulm_insert_rc_resp(int) {}
void ulm_delete_rc_resp(int) {}

void ulm_scheduler(void) {
    UploadManager& m = ulm();
    if (!m.started) return;
    ufm_scheduler();
    upm_scheduler();
    UPLOAD_PIPE_INFO_ARRAY fresh;
    upm_update_pipe_info(&fresh);
    void* data = nullptr;
    if (cus_rws_begin_write_data(m.board, &data) != SUCCESS || data == nullptr) return;
    memcpy(data, &fresh, sizeof(fresh));
    cus_rws_end_write_data(m.board);
}
