// Creation of a P2SP task: the parameter check, the old files of a download, the unwrapping of
// wrapped links, the record's initialisation and the five create kinds. Engine thread only.
#include <string.h>

#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/http_resource.h"
#include "engine/data/file_naming.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/base_encoding.h"
#include "platform/cid.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/md5.h"
#include "platform/url.h"
#include "platform/url_coding.h"

// A record is taken only after pt_check_if_para_vaild and prepare have passed, so a request they
// refuse has no record to give back.
int pt_take_task_record(P2SP_TASK** out);
// Called only when init_record fails. After init_record has succeeded, a failed creation ends
// through dm_unit_data_manager, whose close frees the record, so calling this as well would free
// it twice.
void pt_free_task_record(P2SP_TASK* task);

namespace {

// Marks a record that has no real origin. fill_by_kind stores it for a task created by content id
// and, on a later resume by URL, compares against it. Changing the text would make existing
// records look as if they had an origin to download from.
const char kCidPlaceholderUrl[] = "http://127.0.0.1/";
const char kWrapPrefix[] = "quillon://";
const char kCookiePrefix[] = "Cookie:";

enum { kPathSize = 4096, kNameSize = 1016, kUrlSize = 2048 };

// A terminated copy of a counted text; false when it does not fit.
bool copy_text(char* out, u32 size, const char* text, u32 len) {
    memset(out, 0, size);
    if (text == nullptr || len == 0) return true;
    // The terminator needs a byte of its own: a 1016-byte buffer takes a text of 1015 bytes and
    // refuses one of 1016.
    if (len >= size) return false;
    memcpy(out, text, len);
    return true;
}

// The folder with its trailing "/"; false when it cannot take one.
bool folder_of(const char* path, u32 len, char out[kPathSize]) {
    if (!copy_text(out, kPathSize, path, len)) return false;
    const size_t n = strlen(out);
    if (n == 0) return false;
    if (out[n - 1] != '/') {
        // The slash and the terminator must both fit. A folder of 4094 bytes without a slash grows
        // to 4095 and passes; one of 4095 without a slash is refused.
        if (n + 1 >= kPathSize) return false;
        out[n] = '/';
    }
    return true;
}

// Downloads land only below an absolute folder that no ".." part can leave.
bool path_is_safe(const char* path, u32 len) {
    if (len == 0 || path[0] != '/') return false;
    u32 start = 0;
    // Running on to i == len tests the last part too, which has no slash after it. In "/a/.." the
    // last part starts at 3 and ends at 5, so it is two dots and refused; "/a/..b" has a part of
    // three characters and passes.
    for (u32 i = 0; i <= len; i++) {
        if (i == len || path[i] == '/') {
            if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return false;
            start = i + 1;
        }
    }
    return true;
}

// Leaves the data manager out on purpose: its close frees the record that holds these two parts,
// so this must run before dm_unit_data_manager.
void release_parts(P2SP_TASK* task) {
    cm_uninit_connect_manager(&task->connect_manager);
    ds_unit_dispatcher(&task->dispatcher);
}

int init_record(P2SP_TASK* task) {
    task->base.kind = TASK_KIND_P2SP;
    task->base.state = TASK_STATE_IDLE;
    task->base.manager_id = -1;
    task->base.restricted_network = 0;  // the network type is never the restricted one here
    // The order matters: the dispatcher comes last because it takes both the data manager's
    // interface and the connect manager. The connect manager receives the data manager's address
    // before dm_init_data_manager has run on it.
    int ret = cm_init_connect_manager(&task->connect_manager, &task->data_manager, dm_abandon_resource);
    if (ret != SUCCESS) return yb_pass_up(ret);
    task->connect_manager.task = &task->base;
    task->base.connect_manager = &task->connect_manager;
    ret = dm_init_data_manager(&task->data_manager, task);
    DISPATCHER_DATA_INTERFACE data;
    if (ret == SUCCESS) ret = dm_get_dispatcher_data_info(&task->data_manager, &data);
    if (ret == SUCCESS) ret = ds_init_dispatcher(&task->dispatcher, &data, &task->connect_manager);
    if (ret != SUCCESS) {
        cm_uninit_connect_manager(&task->connect_manager);
        return yb_pass_up(ret);
    }
    task->base.dispatcher = &task->dispatcher;
    memset(task->base.hub_report, 0, sizeof task->base.hub_report);
    return SUCCESS;
}

// The origin URL as the task's origin resource, with the caller's cookies on an HTTP origin.
int add_origin(P2SP_TASK* task, const char* url, const char* ref_url, const P2SP_CREATE_PARAM* p) {
    RESOURCE* origin = nullptr;
    int ret = cm_add_origin_server_resource(&task->connect_manager, CM_FILE_INDEX_SELF, url,
                                            static_cast<u32>(strlen(url)), ref_url,
                                            ref_url != nullptr ? static_cast<u32>(strlen(ref_url)) : 0, &origin);
    if (ret != SUCCESS) return yb_pass_up(ret);
    const u32 type = yb_get_url_type(url, static_cast<u32>(strlen(url)));
    const size_t prefix = sizeof kCookiePrefix - 1;
    // The length test comes before memcmp so that a short user_data is not read past its end, and
    // the resource type is tested before the cast. The cookies are handed over with their prefix
    // still in front.
    if ((type == 0 || type == 3) && p->user_data != nullptr && p->user_data_len >= prefix &&
        memcmp(p->user_data, kCookiePrefix, prefix) == 0 && origin != nullptr &&
        get_resource_type(origin) == RESOURCE_TYPE_HTTP)
        http_resource_set_cookies(reinterpret_cast<HTTP_RESOURCE*>(origin), p->user_data, p->user_data_len);
    return dm_set_origin_resource(&task->data_manager, origin);
}

// The content id must be accepted, but a missing or invalid GCID is no error and just leaves
// gcid_known alone. Each flag is set only after the data manager took the id, because
// init_query_state relies on them.
int set_ids(P2SP_TASK* task, const u8* cid, const u8* gcid) {
    DATA_MANAGER* dm = &task->data_manager;
    int ret = dm_set_cid(dm, cid);
    if (ret != SUCCESS) return ret;
    task->cid_known = 1;
    if (gcid != nullptr && yb_is_cid_valid(gcid)) {
        ret = dm_set_gcid(dm, gcid);
        if (ret != SUCCESS) return ret;
        task->gcid_known = 1;
    }
    return SUCCESS;
}

// What prepare made of the caller's parameters: terminated copies, and a kind that may differ from
// the one asked for. fill_by_kind works from this and goes back to the parameters only for
// user_data.
struct Request {
    u32 kind;
    char folder[kPathSize];
    char name[kNameSize];
    char url[kUrlSize];
    char ref_url[kUrlSize];
    u8 cid[CID_SIZE];
    u8 gcid[CID_SIZE];
    bool has_gcid;
    u64 size;
    // Set for a request by CID, size and GCID and for a recognised video URL. It makes
    // fill_by_kind store url instead of the placeholder and ends up in identity_created.
    bool identity;
};

int fill_by_kind(P2SP_TASK* task, const Request& r, const P2SP_CREATE_PARAM* p) {
    DATA_MANAGER* dm = &task->data_manager;
    const char* name = r.name[0] != '\0' ? r.name : nullptr;
    // The eight extra bytes hold ".qd.cfg" and the terminator. The longest case is 4095 + 1015 + 7
    // + 1 = 5118 bytes, within the 5120 here.
    char record_path[kPathSize + kNameSize + 8];
    snprintf(record_path, sizeof record_path, "%s%s.qd.cfg", r.folder, r.name);
    int ret = SUCCESS;
    switch (r.kind) {
        case P2SP_CREATE_NEW_BY_URL:
            ret = dm_set_file_info(dm, name, r.folder, r.url, r.ref_url);
            if (ret == SUCCESS) ret = add_origin(task, r.url, r.ref_url, p);
            return ret;
        case P2SP_CREATE_CONTINUE_BY_URL: {
            ret = dm_set_file_info(dm, name, r.folder, r.url, r.ref_url);
            if (ret == SUCCESS) ret = dm_open_old_file(dm, record_path);
            if (ret != SUCCESS) return ret;
            FILE_INFO* file = &dm->file_info;
            if (file->origin_url[0] != '\0' && strcmp(file->origin_url, kCidPlaceholderUrl) != 0) {
                // The download normally goes on from the origin in the record, whatever URL the
                // request names. Only a request with an intranet URL replaces a differing recorded
                // origin.
                if (task->intranet && strcmp(file->origin_url, r.url) != 0) {
                    ret = dm_set_origin_url_info(dm, r.url, r.ref_url);
                    if (ret != SUCCESS) return ret;
                }
                char url[kUrlSize];
                char ref_url[kUrlSize];
                strncpy(url, file->origin_url, sizeof url - 1);
                url[sizeof url - 1] = '\0';
                strncpy(ref_url, file->origin_ref_url, sizeof ref_url - 1);
                ref_url[sizeof ref_url - 1] = '\0';
                return add_origin(task, url, ref_url[0] != '\0' ? ref_url : nullptr, p);
            }
            // With no usable origin, the content id is the only thing left to continue by, so the
            // task changes to the resume-by-id kind. A record with neither cannot be resumed.
            if (!file_info_cid_is_valid(file)) return P2SP_ERR_RECORD_WITHOUT_ORIGIN;
            task->cid_known = 1;
            task->create_kind = P2SP_CREATE_CONTINUE_BY_CID;
            return SUCCESS;
        }
        case P2SP_CREATE_CONTINUE_BY_CID: {
            ret = dm_set_file_info(dm, name, r.folder, r.identity ? r.url : kCidPlaceholderUrl, nullptr);
            if (ret == SUCCESS) ret = dm_open_old_file(dm, record_path);
            if (ret != SUCCESS) return ret;
            u8 cid[CID_SIZE];
            // The old data belongs to the content id in the record, so a request for another id
            // must not continue it.
            if (file_info_get_shub_cid(&dm->file_info, cid) != 1 || !yb_is_cid_valid(cid) ||
                !yb_is_cid_equal(cid, r.cid))
                return P2SP_ERR_RECORD_CID;
            // Needed although prepare looks up content ids: for a video URL turned into this kind,
            // prepare returns without that lookup.
            if (tm_is_task_exist_by_cid(cid, 0)) return P2SP_ERR_TASK_EXISTS;
            task->cid_known = 1;
            u8 gcid[CID_SIZE];
            // The record's GCID wins; the one in the request is used only when the record has
            // none.
            if (file_info_get_shub_gcid(&dm->file_info, gcid) == 1) {
                if (tm_is_task_exist(gcid, 0)) return P2SP_ERR_TASK_EXISTS;
                task->gcid_known = 1;
            } else if (r.has_gcid && yb_is_cid_valid(r.gcid)) {
                ret = dm_set_gcid(dm, r.gcid);
                if (ret != SUCCESS) return ret;
                task->gcid_known = 1;
            }
            return dm_set_user_data(dm, reinterpret_cast<const u8*>(p->user_data), p->user_data_len);
        }
        default:  // new by content id, with or without size and GCID
            task->create_kind = P2SP_CREATE_NEW_BY_CID;
            ret = dm_set_file_info(dm, name, r.folder, r.identity ? r.url : kCidPlaceholderUrl, nullptr);
            if (ret == SUCCESS) ret = set_ids(task, r.cid, r.has_gcid ? r.gcid : nullptr);
            if (ret == SUCCESS && r.size != 0) ret = dm_set_file_size(dm, 0, r.size, 0);
            if (ret == SUCCESS)
                ret = dm_set_user_data(dm, reinterpret_cast<const u8*>(p->user_data), p->user_data_len);
            return ret;
    }
}

// Steps before a record is taken: the URL unwrapped and tried as a video URL with ids.
int prepare(const P2SP_CREATE_PARAM* p, Request* r) {
    if (!folder_of(p->path, p->path_len, r->folder)) return P2SP_ERR_BAD_PATH;
    if (!copy_text(r->name, sizeof r->name, p->name, p->name_len)) return P2SP_ERR_BAD_FILE_NAME;
    r->kind = p->kind;
    if (p->cid != nullptr) memcpy(r->cid, p->cid, CID_SIZE);
    r->has_gcid = p->gcid != nullptr;
    if (p->gcid != nullptr) memcpy(r->gcid, p->gcid, CID_SIZE);
    r->size = p->file_size;
    // Relies on the enum placing both URL kinds before the id kinds. The id kinds return inside
    // this block, so their url and ref_url stay empty.
    if (p->kind > P2SP_CREATE_CONTINUE_BY_URL) {
        if (p->kind == P2SP_CREATE_BY_CID_SIZE_GCID) {
            if (r->has_gcid && yb_is_cid_valid(r->gcid) && tm_is_task_exist(r->gcid, 0)) return P2SP_ERR_TASK_EXISTS;
            r->identity = true;
        }
        return tm_is_task_exist_by_cid(r->cid, 0) ? static_cast<int>(P2SP_ERR_TASK_EXISTS) : static_cast<int>(SUCCESS);
    }
    if (!copy_text(r->url, sizeof r->url, p->url, p->url_len)) return P2SP_ERR_BAD_URL;
    if (!copy_text(r->ref_url, sizeof r->ref_url, p->ref_url, p->ref_url_len)) return P2SP_ERR_BAD_URL;
    const size_t prefix = sizeof kWrapPrefix - 1;
    if (strncmp(r->url, kWrapPrefix, prefix) == 0) {
        // At most 2047 - 10 = 2037 characters follow the prefix, and base64 gives three bytes for
        // four characters, so the result stays under 1530 bytes and fits.
        u8 decoded[kUrlSize];
        u32 decoded_len = 0;
        if (yb_base64_decode(r->url + prefix, decoded, &decoded_len) != SUCCESS) return P2SP_ERR_BAD_URL;
        // Two characters are dropped at each end: a text of under four has no URL in it.
        if (decoded_len < 4 || decoded_len - 4 >= sizeof r->url) return P2SP_ERR_BAD_URL;
        // Clearing first removes the rest of the longer wrapped text and terminates the new one.
        // From 30 decoded bytes, the 26 starting at offset 2 become the URL.
        memset(r->url, 0, sizeof r->url);
        memcpy(r->url, decoded + 2, decoded_len - 4);
    }
    u64 vod_size = 0;
    char vod_name[kNameSize] = {};
    if (yb_parse_lumora_vod_url(r->url, static_cast<u32>(strlen(r->url)), r->cid, r->gcid, &vod_size, vod_name) ==
        SUCCESS) {
        r->identity = true;
        r->has_gcid = true;
        // From here the request counts as one by content id although the caller passed a URL: a
        // new download and a resumed one each move to the matching id kind.
        if (p->kind == P2SP_CREATE_NEW_BY_URL) {
            if (r->name[0] == '\0') memcpy(r->name, vod_name, strnlen(vod_name, sizeof r->name - 1));
            r->kind = P2SP_CREATE_BY_CID_SIZE_GCID;
        } else {
            if (r->name[0] == '\0') return P2SP_ERR_BAD_FILE_NAME;
            r->kind = P2SP_CREATE_CONTINUE_BY_CID;
        }
        return SUCCESS;
    }
    // The lookup uses the unwrapped URL, so a wrapped link also finds a task that was created from
    // the plain one.
    return tm_is_task_exist_by_url(r->url, 0) ? static_cast<int>(P2SP_ERR_TASK_EXISTS) : static_cast<int>(SUCCESS);
}

// The schedule's creation-time fields. Ids already in the record (a resumed task, or one created
// with CID, size and GCID whose block hashes are known) let the schedule skip the 2021 query.
void init_query_state(P2SP_TASK* task, u32 kind) {
    P2SP_QUERY_STATE& q = task->query;
    // This is the request's kind, so a creation by CID, size and GCID can still be told apart
    // here, while create_kind has it folded into P2SP_CREATE_NEW_BY_CID.
    q.query_mode = kind;
    q.no_query = task->base.restricted_network;
    q.cdn_manager_enabled = 1;
    q.cid_set = task->cid_known;
    q.gcid_set = task->gcid_known;
    q.hub_ok = task->cid_known && task->gcid_known && file_info_bcid_valid(&task->data_manager.file_info) ? 1 : 0;
}

}  // namespace

// Returns 1 when the temporary file and its record are both there and can be continued, SUCCESS
// when a download can start afresh, and an error when the finished file already exists.
int pt_check_if_old_file_exist(const char* path, u32 path_len, const char* name, u32 name_len) {
    char folder[kPathSize];
    char plain[kNameSize];
    if (!folder_of(path, path_len, folder)) return P2SP_ERR_BAD_PATH;
    if (!copy_text(plain, sizeof plain, name, name_len)) return P2SP_ERR_BAD_FILE_NAME;
    char file[kPathSize + kNameSize + 8];
    char tmp[sizeof file];
    char record[sizeof file];
    snprintf(file, sizeof file, "%s%s", folder, plain);
    snprintf(tmp, sizeof tmp, "%s%s.qd", folder, plain);
    snprintf(record, sizeof record, "%s%s.qd.cfg", folder, plain);
    if (yb_file_exist(file) == 1) return P2SP_ERR_FILE_EXISTS;
    const bool has_tmp = yb_file_exist(tmp) == 1;
    const bool has_record = yb_file_exist(record) == 1;
    if (has_tmp && has_record) return 1;
    // Neither half can be continued without the other, so a lone one is deleted before a new
    // download uses the same names.
    if (has_tmp) yb_delete_file(tmp);
    if (has_record) yb_delete_file(record);
    return SUCCESS;
}

int pt_check_if_para_vaild(u32* kind, const char* path, u32 path_len, const char* name, u32 name_len, const char* url,
                           u32 url_len, const char*, u32 ref_url_len, const u8* cid) {
    if (kind == nullptr) return ERR_INVALID_ARGUMENT;
    // The path may be a counted part of a longer text, so its length only must not exceed the
    // text. The name and the URL have to match their lengths exactly.
    if (path == nullptr || path_len == 0 || path_len > strlen(path) || path_len >= kPathSize) return P2SP_ERR_BAD_PATH;
    if (!path_is_safe(path, path_len)) return P2SP_ERR_BAD_PATH;
    const bool has_name = name != nullptr && name_len != 0;
    if (has_name) {
        char plain[kNameSize];
        if (name_len != strlen(name) || name_len >= kNameSize) return P2SP_ERR_BAD_FILE_NAME;
        copy_text(plain, sizeof plain, name, name_len);
        if (!yb_is_file_name_valid(plain)) return P2SP_ERR_BAD_FILE_NAME;
        // This call can delete a lone leftover file, so the parameter check is not free of side
        // effects.
        const int old = pt_check_if_old_file_exist(path, path_len, name, name_len);
        if (old < 0 || old > 1) return old;
        if (old == 0 && (*kind == P2SP_CREATE_CONTINUE_BY_URL || *kind == P2SP_CREATE_CONTINUE_BY_CID))
            return P2SP_ERR_NO_OLD_FILES;
        // Both old files exist, so the request becomes a resume. This is why kind is passed by
        // pointer and pt_create_task hands in its own copy.
        if (old == 1 && *kind == P2SP_CREATE_BY_CID_SIZE_GCID) *kind = P2SP_CREATE_CONTINUE_BY_CID;
    } else if (*kind == P2SP_CREATE_CONTINUE_BY_URL || *kind == P2SP_CREATE_CONTINUE_BY_CID) {
        return P2SP_ERR_BAD_FILE_NAME;
    }
    switch (*kind) {
        case P2SP_CREATE_NEW_BY_URL:
        case P2SP_CREATE_CONTINUE_BY_URL:
            if (url == nullptr || url_len == 0 || url[0] == '\0' || url_len != strlen(url) || url_len >= kUrlSize ||
                ref_url_len >= kUrlSize)
                return P2SP_ERR_BAD_URL;
            return SUCCESS;
        case P2SP_CREATE_NEW_BY_CID:
        case P2SP_CREATE_BY_CID_SIZE_GCID:
            if (cid == nullptr || !yb_is_cid_valid(cid)) return P2SP_ERR_BAD_CID;
            return has_name ? static_cast<int>(SUCCESS) : static_cast<int>(P2SP_ERR_BAD_FILE_NAME);
        case P2SP_CREATE_CONTINUE_BY_CID:
            return has_name ? static_cast<int>(SUCCESS) : static_cast<int>(P2SP_ERR_BAD_FILE_NAME);
        default:
            return P2SP_ERR_BAD_KIND;
    }
}

int pt_create_task(const P2SP_CREATE_PARAM* param, P2SP_TASK** out) {
    if (param == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    P2SP_CREATE_PARAM p = *param;
    int ret = pt_check_if_para_vaild(&p.kind, p.path, p.path_len, p.name, p.name_len, p.url, p.url_len, p.ref_url,
                                     p.ref_url_len, p.cid);
    if (ret != SUCCESS) return ret;
    static Request r;  // large; the engine thread creates one task at a time
    // The static object still holds the previous request, and prepare leaves fields such as
    // identity and url untouched on some paths, so it has to be reset each time.
    r = Request{};
    ret = prepare(&p, &r);
    if (ret != SUCCESS) return ret;
    P2SP_TASK* task = nullptr;
    ret = pt_take_task_record(&task);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Uses the kind left by prepare, so a video URL turned into an id kind gets 0. It must be set
    // before fill_by_kind, which reads it when resuming by URL.
    task->intranet = r.kind <= P2SP_CREATE_CONTINUE_BY_URL && yb_check_if_in_nat_url(r.url) == 1 ? 1 : 0;
    ret = init_record(task);
    if (ret != SUCCESS) {
        pt_free_task_record(task);
        return ret;
    }
    MD5_CTX md5;
    md5_initialize(&md5);
    // The key is taken from the URL as the caller gave it, before unwrapping, so a wrapped link
    // and its plain form get different keys.
    if (p.url != nullptr && p.url_len != 0) md5_update(&md5, reinterpret_cast<const u8*>(p.url), p.url_len);
    md5_finish(&md5, task->base.task_key);
    task->create_kind = r.kind > P2SP_CREATE_CONTINUE_BY_CID ? static_cast<u32>(P2SP_CREATE_NEW_BY_CID) : r.kind;
    task->identity_created = r.identity ? 1 : 0;
    if (p.caller_url != nullptr && p.caller_url_len != 0) {
        task->caller_url_len = p.caller_url_len < P2SP_CALLER_URL_SIZE - 1 ? p.caller_url_len : P2SP_CALLER_URL_SIZE - 1;
        memcpy(task->caller_url, p.caller_url, task->caller_url_len);
    }
    ret = fill_by_kind(task, r, &p);
    // Has to follow fill_by_kind, which sets the id flags and the file info that this reads.
    if (ret == SUCCESS) init_query_state(task, r.kind);
    if (ret != SUCCESS) {
        // The data manager's close frees the record and wakes the caller.
        release_parts(task);
        dm_unit_data_manager(&task->data_manager);
        *out = task;
        // An error together with a non-null *out means that a record was taken and is being
        // closed. Earlier failures leave *out null.
        return ret;
    }
    *out = task;
    return SUCCESS;
}
