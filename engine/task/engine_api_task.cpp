// The engine API's P2SP task calls: caller-side checks, the create record, and the posted
// task-manager handlers.
#include "engine/task/engine_api_task.h"

#include <string.h>

#include "engine/data/engine_errors.h"
#include "engine/task/bt_magnet_task.h"
#include "engine/task/bt_task.h"
#include "engine/task/emule_task.h"
#include "engine/task/engine_api.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/url_coding.h"

namespace {

// Last step of the URL and content-id creates. The handler gets only a pointer to the embedded
// call member, and both records live on the callers' stacks; that holds because tm_post_call
// returns after the handler has run, so no pointer in param may be kept past the call.
int create(const P2SP_CREATE_PARAM* param, u32* task_id) {
    TM_CREATE_PARAM p{};
    p.kind = TASK_KIND_P2SP;
    p.create_record = param;
    p.out_task_id = task_id;
    return tm_post_call(tm_create_task, &p.call);
}

// Shared test for required texts: accepts lengths from 1 to max - 1, so a buffer of max bytes
// still has room for the terminator. With KX_NAME_MAX that is 1 to 1015.
bool text_ok(const char* text, u32 len, u32 max) {
    return text != nullptr && len != 0 && len < max && text[0] != '\0';
}

// A cookie line may end in CR LF; before that no CR, LF or NUL may split it into more headers.
bool cookie_ok(const char* text, u32 len) {
    // The user data is optional, so a null text passes whatever its length.
    if (text == nullptr) return true;
    u32 end = len;
    // Drops a single line end only. "Cookie: a=1" plus CR LF has len 13 and is scanned up to 11;
    // with two CR LF pairs the first one stays in the scanned part and the text is refused.
    if (end >= 2 && text[end - 2] == '\r' && text[end - 1] == '\n') end -= 2;
    for (u32 i = 0; i < end; i++)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
    return true;
}

// Percent-decodes len bytes of text into out (KX_URL_MAX bytes).
bool decode(const char* text, u32 len, char* out) {
    // The text comes with a length and need not be terminated, while the decoder takes no length.
    // The zero-filled copy supplies the NUL, provided len is below KX_URL_MAX; create_by_url
    // checks that for both the URL and the referrer before calling.
    char plain[KX_URL_MAX] = {};
    memcpy(plain, text, len);
    return url_object_decode(plain, out, KX_URL_MAX) >= 0;
}

// Common body of the new and continue creates by URL; kind only decides whether a name is
// required. The checks run in a fixed order and the first failure picks the error code, so moving
// one changes what a caller sees when several arguments are bad.
int create_by_url(u32 kind, const char* url, u32 url_len, const char* ref_url, u32 ref_url_len, const char* user_data,
                  u32 user_data_len, const char* save_path, u32 path_len, const char* file_name, u32 name_len,
                  u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (!text_ok(url, url_len, KX_URL_MAX)) return KX_ERR_BAD_URL;
    // Checked even when ref_url is null, so an over-long referrer length is refused without a
    // referrer.
    if (ref_url_len >= KX_URL_MAX) return KX_ERR_BAD_PARAM;
    if (!text_ok(save_path, path_len, KX_PATH_MAX)) return KX_ERR_BAD_PATH;
    if (kind == P2SP_CREATE_CONTINUE_BY_URL && !text_ok(file_name, name_len, KX_NAME_MAX)) return KX_ERR_BAD_FILE_NAME;
    // The text_ok test above covers only continue creates; a new create may omit the name but
    // still has to keep its length in range.
    if (name_len >= KX_NAME_MAX) return KX_ERR_BAD_FILE_NAME;
    // The given length must be the text's own. Stopping at KX_NAME_MAX bounds the read: a name
    // without a NUL in its first 1016 bytes yields 1016, which cannot equal a name_len already
    // known to be at most 1015.
    if (file_name != nullptr && name_len != strnlen(file_name, KX_NAME_MAX)) return KX_ERR_BAD_FILE_NAME;
    if (task_id == nullptr) return KX_ERR_BAD_PARAM;
    if (!cookie_ok(user_data, user_data_len)) return KX_ERR_BAD_PARAM;
    char decoded_url[KX_URL_MAX];
    char decoded_ref[KX_URL_MAX] = {};
    if (!decode(url, url_len, decoded_url)) return KX_ERR_BAD_URL;
    // Without a referrer the zeroed buffer stands as an empty string, so the record's ref_url is
    // never null.
    if (ref_url != nullptr && ref_url_len != 0 && !decode(ref_url, ref_url_len, decoded_ref)) return KX_ERR_BAD_URL;
    P2SP_CREATE_PARAM p{};
    p.kind = kind;
    p.url = decoded_url;
    // Decoding changes the length ("%20" becomes one byte), so it is measured again instead of
    // reusing url_len.
    p.url_len = static_cast<u32>(strlen(decoded_url));
    p.ref_url = decoded_ref;
    p.ref_url_len = static_cast<u32>(strlen(decoded_ref));
    p.user_data = user_data;
    p.user_data_len = user_data != nullptr ? user_data_len : 0;
    p.path = save_path;
    p.path_len = path_len;
    p.name = file_name;
    // A null name is recorded with length 0 even if the caller passed another length;
    // user_data_len is treated the same way above.
    p.name_len = file_name != nullptr ? name_len : 0;
    // The URL as the caller wrote it travels next to the decoded one, with its original length.
    p.caller_url = url;
    p.caller_url_len = url_len;
    return create(&p, task_id);
}

// Argument checks of the two tcid creates, each fault with its own code: 4205 for the cid, then
// 4201 for the path, 4202 for the name and 4112 for a null task_id. The file size is not among
// them.
int cid_checks(const u8* cid, const char* file_name, u32 name_len, const char* save_path, u32 path_len,
               const u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (cid == nullptr) return KX_ERR_BAD_CID;
    if (!text_ok(save_path, path_len, KX_PATH_MAX)) return KX_ERR_BAD_PATH;
    if (!text_ok(file_name, name_len, KX_NAME_MAX)) return KX_ERR_BAD_FILE_NAME;
    return task_id == nullptr ? static_cast<int>(KX_ERR_BAD_PARAM) : static_cast<int>(SUCCESS);
}

// Fills the record without checking anything, so each caller validates first. The cid, gcid and
// texts are passed as the caller's own pointers and must stay valid until the create returns. gcid
// is null for the two tcid creates.
int create_by_cid(u32 kind, const u8* cid, u64 file_size, const u8* gcid, const char* file_name, u32 name_len,
                  const char* save_path, u32 path_len, u32* task_id) {
    P2SP_CREATE_PARAM p{};
    p.kind = kind;
    p.cid = cid;
    p.gcid = gcid;
    p.file_size = file_size;
    p.path = save_path;
    p.path_len = path_len;
    p.name = file_name;
    p.name_len = name_len;
    return create(&p, task_id);
}

// Id 0 is answered here on the caller's thread, without posting. The engine precheck is left to
// the callers: kx_start_task makes it, stop and delete do not.
int task_call(SYNC_CALL_HANDLER handler, u32 task_id) {
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    TM_TASK_ID_PARAM p{};
    p.task_id = task_id;
    return tm_post_call(handler, &p.call);
}

}  // namespace

int kx_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                              const char* user_data, u32 user_data_len, const char* save_path, u32 path_len,
                              const char* file_name, u32 name_len, u32* task_id) {
    return create_by_url(P2SP_CREATE_NEW_BY_URL, url, url_len, ref_url, ref_url_len, user_data, user_data_len,
                         save_path, path_len, file_name, name_len, task_id);
}

int kx_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                                   const char* user_data, u32 user_data_len, const char* save_path, u32 path_len,
                                   const char* file_name, u32 name_len, u32* task_id) {
    return create_by_url(P2SP_CREATE_CONTINUE_BY_URL, url, url_len, ref_url, ref_url_len, user_data, user_data_len,
                         save_path, path_len, file_name, name_len, task_id);
}

int kx_create_new_task_by_tcid(const u8* cid, u64 file_size, const char* file_name, u32 name_len,
                               const char* save_path, u32 path_len, u32* task_id) {
    int ret = cid_checks(cid, file_name, name_len, save_path, path_len, task_id);
    if (ret != SUCCESS) return ret;
    return create_by_cid(P2SP_CREATE_NEW_BY_CID, cid, file_size, nullptr, file_name, name_len, save_path, path_len,
                         task_id);
}

int kx_create_continue_task_by_tcid(const u8* cid, const char* file_name, u32 name_len, const char* save_path,
                                    u32 path_len, u32* task_id) {
    int ret = cid_checks(cid, file_name, name_len, save_path, path_len, task_id);
    if (ret != SUCCESS) return ret;
    // A continue create has no size argument and records 0.
    return create_by_cid(P2SP_CREATE_CONTINUE_BY_CID, cid, 0, nullptr, file_name, name_len, save_path, path_len,
                         task_id);
}

int kx_create_task_by_tcid_file_size_gcid(const u8* cid, u64 file_size, const u8* gcid, const char* file_name,
                                          u32 name_len, const char* save_path, u32 path_len, u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Unlike cid_checks, every bad argument here gives the same 4112, and a gcid and a nonzero
    // size are required.
    if (cid == nullptr || gcid == nullptr || file_size == 0 || !text_ok(file_name, name_len, KX_NAME_MAX) ||
        !text_ok(save_path, path_len, KX_PATH_MAX) || task_id == nullptr)
        return KX_ERR_BAD_PARAM;
    return create_by_cid(P2SP_CREATE_BY_CID_SIZE_GCID, cid, file_size, gcid, file_name, name_len, save_path, path_len,
                         task_id);
}

// Runs as the posted handler. The cast back from the call member relies on that member being at
// the start of TM_CREATE_PARAM. Setting the kind here means a record posted to this handler is
// created as an emule task whatever kind it carried.
void tm_create_emule_task(SYNC_CALL_PARAM* record) {
    reinterpret_cast<TM_CREATE_PARAM*>(record)->kind = TASK_KIND_EMULE;
    tm_create_task(record);
}

int kx_create_emule_task(const char* link, u32 link_len, const char* save_path, u32 path_len, const char* file_name,
                         u32 name_len, u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // The bound is inclusive, unlike the URL's: a link of exactly EMULE_TASK_LINK_MAX bytes fits
    // because link_copy has one byte more for the terminator.
    if (link == nullptr || link_len > EMULE_TASK_LINK_MAX) return KX_ERR_BAD_PARAM;
    if (save_path == nullptr || path_len > KX_PATH_MAX) return KX_ERR_BAD_PARAM;
    if (task_id == nullptr) return KX_ERR_BAD_PARAM;
    if (name_len >= KX_NAME_MAX) return KX_ERR_BAD_FILE_NAME;
    if (file_name != nullptr && name_len != strnlen(file_name, KX_NAME_MAX)) return KX_ERR_BAD_FILE_NAME;
    // A null name must come with length 0; create_by_url ignores the length in that case.
    if (file_name == nullptr && name_len != 0) return KX_ERR_BAD_FILE_NAME;
    char link_copy[EMULE_TASK_LINK_MAX + 1] = {};
    memcpy(link_copy, link, link_len);
    // Two spare bytes: a path of KX_PATH_MAX bytes may still gain a "/" and needs its NUL, 4096 +
    // 1 + 1.
    char path_copy[KX_PATH_MAX + 2] = {};
    memcpy(path_copy, save_path, path_len);
    // The zero test must come first, since path_len - 1 would wrap around for an empty path. An
    // empty path becomes "/".
    if (path_len == 0 || path_copy[path_len - 1] != '/') path_copy[path_len] = '/';
    char name_copy[KX_NAME_MAX + 1] = {};
    if (file_name != nullptr) memcpy(name_copy, file_name, name_len);
    EMULE_CREATE_PARAM param{};
    param.link = link_copy;
    param.path = path_copy;
    param.name = name_copy;
    TM_CREATE_PARAM p{};
    p.kind = TASK_KIND_EMULE;
    p.create_record = &param;
    p.out_task_id = task_id;
    return tm_post_call(tm_create_emule_task, &p.call);
}

void tm_create_bt_task(SYNC_CALL_PARAM* record) {
    reinterpret_cast<TM_CREATE_PARAM*>(record)->kind = TASK_KIND_BT;
    tm_create_task(record);
}

int kx_create_bt_task(const char* seed_path, u32 seed_path_len, const char* save_path, u32 path_len,
                      const u32* file_indexes, u32 file_count, u32 switch_mode, u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Reading one byte beyond the maximum tells a path of exactly the maximum length from a longer
    // one cut to it: the longer text measures BT_TASK_SEED_PATH_MAX + 1 and fails the comparison.
    if (seed_path == nullptr || seed_path_len == 0 || seed_path_len > BT_TASK_SEED_PATH_MAX ||
        strnlen(seed_path, BT_TASK_SEED_PATH_MAX + 1) != seed_path_len)
        return KX_ERR_BAD_PARAM;
    if (save_path == nullptr || path_len == 0 || path_len >= BT_TASK_SAVE_PATH_MAX ||
        strnlen(save_path, BT_TASK_SAVE_PATH_MAX) != path_len)
        return KX_ERR_BAD_PARAM;
    if (file_indexes == nullptr || file_count == 0 || task_id == nullptr) return KX_ERR_BAD_PARAM;
    const bool has_slash = save_path[path_len - 1] == '/';
    // The appended "/" and the NUL must both fit in path_copy. With 4096 bytes, a path of 4094
    // without a slash just fits (4094 + 1 + 1), while 4095 fits only if it already ends in one.
    if (!has_slash && path_len == BT_TASK_SAVE_PATH_MAX - 1) return KX_ERR_BAD_PATH;
    char seed_copy[BT_TASK_SEED_PATH_MAX + 1] = {};
    memcpy(seed_copy, seed_path, seed_path_len);
    char path_copy[BT_TASK_SAVE_PATH_MAX] = {};
    memcpy(path_copy, save_path, path_len);
    if (!has_slash) path_copy[path_len] = '/';
    BT_CREATE_PARAM param{};
    param.seed_path = seed_copy;
    param.save_path = path_copy;
    // The index array is not copied, unlike the two paths, so the caller must leave it unchanged
    // until the call returns.
    param.file_indexes = file_indexes;
    param.file_count = file_count;
    param.switch_mode = switch_mode;
    TM_CREATE_PARAM p{};
    p.kind = TASK_KIND_BT;
    p.create_record = &param;
    p.out_task_id = task_id;
    return tm_post_call(tm_create_bt_task, &p.call);
}

// Magnet tasks share TASK_KIND_BT with torrent-file tasks. What differs is the create record:
// kx_create_bt_magnet_task sets magnet_link and leaves seed_path and the file indexes empty,
// kx_create_bt_task does the reverse.
void tm_create_bt_magnet_task(SYNC_CALL_PARAM* record) {
    reinterpret_cast<TM_CREATE_PARAM*>(record)->kind = TASK_KIND_BT;
    tm_create_task(record);
}

int kx_create_bt_magnet_task(const char* magnet, u32 magnet_len, const char* save_path, u32 path_len,
                             const char* torrent_name, u32, u32 torrent_only, u32 switch_mode, u32* task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // The text may run on past magnet_len, and only the first magnet_len bytes are then used; a
    // NUL before that length is refused. The save path below has to match its length exactly.
    if (magnet == nullptr || magnet_len == 0 || magnet_len >= BM_LINK_MAX || strnlen(magnet, BM_LINK_MAX) < magnet_len)
        return KX_ERR_BAD_PARAM;
    if (save_path == nullptr || path_len == 0 || path_len >= BT_TASK_SAVE_PATH_MAX ||
        strnlen(save_path, BT_TASK_SAVE_PATH_MAX) != path_len || task_id == nullptr)
        return KX_ERR_BAD_PARAM;
    const bool has_slash = save_path[path_len - 1] == '/';
    if (!has_slash && path_len == BT_TASK_SAVE_PATH_MAX - 1) return KX_ERR_BAD_PARAM;
    char path_copy[BT_TASK_SAVE_PATH_MAX] = {};
    memcpy(path_copy, save_path, path_len);
    if (!has_slash) path_copy[path_len] = '/';
    // The write test touches the file system on the caller's thread, before anything is posted,
    // and uses the path with its slash already added.
    if (yb_test_path_writable(path_copy) != SUCCESS) return KX_ERR_BAD_PARAM;
    // The length is measured here because the length parameter is not read. A null name counts as
    // empty and skips the name test below.
    const size_t name_len = torrent_name != nullptr ? strnlen(torrent_name, BM_TORRENT_NAME_MAX) : 0;
    if (name_len >= BM_TORRENT_NAME_MAX) return KX_ERR_BAD_FILE_NAME;
    // The name lands in the save path: one that is not a plain name could write elsewhere.
    if (name_len != 0 && yb_is_file_name_valid(torrent_name) != 1) return KX_ERR_BAD_FILE_NAME;
    char link_copy[BM_LINK_MAX] = {};
    memcpy(link_copy, magnet, magnet_len);
    char name_copy[BM_TORRENT_NAME_MAX] = {};
    if (name_len != 0) memcpy(name_copy, torrent_name, name_len);
    BT_CREATE_PARAM param{};
    param.save_path = path_copy;
    param.switch_mode = switch_mode;
    param.magnet_link = link_copy;
    param.torrent_name = name_copy;
    // Any nonzero flag is stored as 1, so a caller's 7 becomes 1.
    param.torrent_only = torrent_only != 0 ? 1 : 0;
    TM_CREATE_PARAM p{};
    p.kind = TASK_KIND_BT;
    p.create_record = &param;
    p.out_task_id = task_id;
    return tm_post_call(tm_create_bt_magnet_task, &p.call);
}

int kx_create_new_bt_task(const char* seed_path, u32 seed_path_len, const char* save_path, u32 path_len,
                          const u32* file_indexes, u32 file_count, u32* task_id) {
    return kx_create_bt_task(seed_path, seed_path_len, save_path, path_len, file_indexes, file_count,
                             TORRENT_SWITCH_MODE_DEFAULT, task_id);
}

// The precheck runs before the id test, so an engine that is not ready gives its own error even
// for id 0.
int kx_start_task(u32 task_id) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    return task_call(tm_start_task, task_id);
}

int kx_stop_task(u32 task_id) {
    // A critical error is only logged here; the stop is still passed on to the task manager, where
    // kx_start_task would have returned.
    if (!kx_check_running()) write_urgent_to_file("kx_stop_task:critical error");
    return task_call(tm_stop_task, task_id);
}

int kx_delete_task(u32 task_id) {
    // Logged before the id is looked at, so refused deletes, id 0 included, also leave a line.
    write_urgent_to_file("delete_task,task_id=%u", task_id);
    return task_call(tm_delete_task, task_id);
}
