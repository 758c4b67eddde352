// The command port's keyword table and handlers.

#include "manager/local/lc_keywords.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "manager/cloud/rc_queries.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_info.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_store.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_manager_calls.h"
#include "platform/cid.h"
#include "platform/convert.h"
#include "platform/errors.h"

namespace {

// Answers the command port's keywords by turning parameter text into numbered JSON commands or
// direct manager calls and writing the result as body text. lc_check_protocol_type finds the table
// row of a keyword, and the row names its handler. Handlers cut their values out of params, and
// many build {"<number>":[...]} and pass it to mc_json_call_v2, often through a run_ helper.
// Errors mostly go into the body as [code] with SUCCESS returned, while LC_ERR_NO_ROOM with a
// raised *size asks for a larger buffer. Some paths write nothing, so the body must be emptied
// before a handler runs.
constexpr char kJsonValue[] = "json_value=";
constexpr char kCallback[] = "&callback=";
constexpr u32 kRunningLimitCeiling = 16;  // setrunningtaskslimit runs command 36 below this
// This and the next are the sizes of the local reply buffers for commands 36 and 37. A reply that
// makes the call fail for lack of room is not shown.
constexpr u32 kRunningLimitReply = 20;
constexpr u32 kMaxTasksReply = 30;
constexpr u32 kSuffixMax = 31;
constexpr u32 kPlanWholeDay = 1440;

// Keywords are compared whole, so the order of the rows does not matter and speedlimit cannot be
// taken for getspeedlimit. If a keyword stood here twice, the first row would win.
const LC_KEYWORD kKeywords[] = {
    {"inner_protocol", 1, lc_process_inner_cmd, 1},
    {"getdrmerrstr", 2, lc_process_getdrmerrstr_cmd, 1},
    {"setplanspeedlimit", 17, lc_process_set_plan_speed_limit_cmd, 0},
    {"getplanspeedlimit", 18, lc_process_get_plan_speed_limit_cmd, 0},
    {"getspeedlimit", 4, lc_process_get_speed_limit_cmd, 0},
    {"speedlimit", 3, lc_process_speed_limit_cmd, 0},
    {"getsysinfo", 5, lc_process_get_sys_info_cmd, 1},
    {"stopquillon", 6, lc_process_stop_quillon_cmd, 0},
    {"setrunningtaskslimit", 7, lc_process_set_running_tasks_limit_cmd, 0},
    {"getrunningtaskslimit", 8, lc_process_get_running_tasks_limit_cmd, 0},
    {"notifydiskumounting", 9, lc_process_notify_disk_mounting_cmd, 0},
    {"unbind", 10, lc_process_unbind_cmd, 1},
    {"getrunningtaskcount", 11, lc_process_get_running_task_count_cmd, 0},
    {"syswakeup", 12, lc_process_sys_wakeup_cmd, 0},
    {"queryposterurl", 13, lc_process_query_poster_url_cmd, 0},
    {"getsubtitlecandidate", 14, lc_process_get_subtitle_candidate_cmd, 1},
    {"downsubtitle", 15, lc_process_down_subtitle_cmd, 0},
    {"gettasklist", 16, lc_process_get_task_list, 1},
    {"getusedpartitioninfo", 19, lc_process_get_used_partition_info_cmd, 0},
};

// Settings key that can replace the default domain below when a poster URL is built.
constexpr char kPosterDomainKey[] = "local_control.poster_domain";
constexpr char kDefaultPosterDomain[] = "localhost";

// ---- small helpers ----

// Writes text as the body (cut to the buffer). 0.
int put(char* body, const u32* size, const char* text) {
    snprintf(body, *size, "%s", text);
    return SUCCESS;
}

// Writes the code as a JSON array of one number, so 0 becomes [0]. It returns SUCCESS whatever the
// code, which lets a handler return it directly: the error travels in the body, not in the result.
int put_code(char* body, const u32* size, int code) {
    snprintf(body, *size, "[%d]", code);
    return SUCCESS;
}

// The value after `name` (which ends with '='): from there to `end` (searched after it; null: to
// the end of the text). False when name or end is missing.
bool value_between(const char* text, const char* name, const char* end, std::string* out) {
    // Takes the first occurrence of the name anywhere in the text, not only at the start of a
    // parameter.
    const char* at = strstr(text, name);
    if (at == nullptr) return false;
    at += strlen(name);
    if (end == nullptr) {
        *out = at;
        return true;
    }
    // The search starts behind the name, so an earlier copy of `end` does not count. An empty
    // value is still a success.
    const char* stop = strstr(at, end);
    if (stop == nullptr) return false;
    out->assign(at, static_cast<size_t>(stop - at));
    return true;
}

// C's strtol, base 10: leading digits count, none read as 0.
long read_number(const std::string& text) {
    return strtol(text.c_str(), nullptr, 10);
}

// The same for a value kept in 32 bits: false for one outside them, which would otherwise wrap.
bool read_int32(const std::string& text, int* value) {
    // strtoll sets errno only on failure and never clears it, so an old ERANGE would spoil the
    // test below.
    errno = 0;
    const long long number = strtoll(text.c_str(), nullptr, 10);
    // Without the range test 4294967297 would be cut to 1. Text without leading digits still
    // passes, as 0.
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

// An integer literal as JSON writes one: an optional '-' and decimal digits, within 64 bits.
bool read_integer(const std::string& text, long long* value) {
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone '-'. Twenty characters are enough for the longest 64-bit
    // value, -9223372036854775808.
    if (i == text.size() || text.size() > 20) return false;
    for (; i < text.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    errno = 0;
    *value = strtoll(text.c_str(), nullptr, 10);
    // Catches what the length test lets through, such as twenty nines.
    return errno == 0;
}

// A JSONP callback: what a script may call, never markup or a statement.
bool callback_is_safe(const std::string& name) {
    for (char c : name) {
        // The cast matters: isalnum is undefined for the negative values that a plain char can
        // hold for bytes above 127.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '.') return false;
    }
    return true;
}

// The callback after "&callback=" to the end into *out; false with the error body written.
bool read_callback(const char* at, char* body, const u32* size, std::string* out) {
    *out = at + strlen(kCallback);
    // The limit counts the terminator, so the longest name accepted has LC_CALLBACK_SIZE - 1
    // characters.
    if (out->size() >= LC_CALLBACK_SIZE) {
        put_code(body, size, LC_ERR_NO_ROOM);
        return false;
    }
    if (!callback_is_safe(*out)) {
        put_code(body, size, LC_ERR_BAD_PARAMETER);
        return false;
    }
    return true;
}

// Steps past `marker` at *at, then reads the digits up to `delimiter`, leaving *at on it.
bool marked_number(const char** at, const char* marker, char delimiter, u32* value) {
    const size_t length = strlen(marker);
    if (strncmp(*at, marker, length) != 0) return false;
    *at += length;
    if (lc_parse_int_value(*at, delimiter, value) != SUCCESS) return false;
    *at = strchr(*at, delimiter);
    return true;
}

// The commands whose reply the port retries: 105476 asks for the size, another failure is shown.
int run_with_retry(const std::string& request, char* body, u32* size) {
    // The command writes into a buffer of its own, so whatever a failed one leaves there never
    // mixes with the code shown in the body.
    std::vector<char> reply(*size, '\0');
    u32 reply_size = *size;
    const int ret = mc_json_call_v2(request.c_str(), reply.data(), &reply_size);
    if (ret == SUCCESS) return put(body, size, reply.data());
    if (ret == MC_ERR_REPLY_TOO_SMALL) {
        *size = reply_size;
        return LC_ERR_NO_ROOM;
    }
    return put_code(body, size, ret);
}

// The same for commands run straight into the body: a failure shows only while the body is empty.
int run_in_place_with_retry(const std::string& request, char* body, u32* size) {
    u32 reply_size = *size;
    const int ret = mc_json_call_v2(request.c_str(), body, &reply_size);
    if (ret == MC_ERR_REPLY_TOO_SMALL) {
        *size = reply_size;
        return LC_ERR_NO_ROOM;
    }
    // Relies on the caller having emptied the body; text that the command wrote before failing is
    // kept as the reply.
    if (ret != SUCCESS && body[0] == '\0') put_code(body, size, ret);
    return SUCCESS;
}

// Keywords whose command's result is not looked at: a reply that does not fit leaves the body
// empty; a command that does not exist yet is shown as such.
int run_unexamined(const std::string& request, char* body, u32* size) {
    u32 reply_size = *size;
    const int ret = mc_json_call_v2(request.c_str(), body, &reply_size);
    // A reply that is too small for its buffer is passed over in silence here, and *size is not
    // raised, so no retry follows.
    if (ret != SUCCESS && ret != MC_ERR_REPLY_TOO_SMALL) put_code(body, size, ret);
    return SUCCESS;
}

// {"<number>":<serialised argument array>}: the array made with json-c, so no text can leave its
// string.
bool request_with_string(const char* number, const std::string& text, std::string* request) {
    MC_JSON* args = nullptr;
    if (mc_json_object_new_array(&args) != SUCCESS) return false;
    if (mc_json_array_add_string(args, text.c_str()) != SUCCESS) {
        mc_json_release(args);
        return false;
    }
    *request = std::string("{\"") + number + "\":" + mc_json_object_to_string(args) + "}";
    mc_json_release(args);
    return true;
}

// True means that the reply has already been written and the handler must stop there. Handlers
// call it before they touch tasks.
bool task_list_down(char* body, const u32* size) {
    if (mc_manager_calls()->dt_is_task_list_loaded()) return false;
    put_code(body, size, MC_ERR_TASK_LIST_DOWN);
    return true;
}

}  // namespace

// ---- table and parsers ----

const LC_KEYWORD* lc_check_protocol_type(const char* path) {
    for (const LC_KEYWORD& keyword : kKeywords) {
        if (strcmp(path, keyword.keyword) == 0) return &keyword;
    }
    return nullptr;
}

int lc_parse_string_value(const char* text, char delimiter, char* out, u32* size) {
    const char* end = strchr(text, delimiter);
    // A missing delimiter and an empty value are the same error.
    if (end == nullptr || end == text) return LC_ERR_BAD_PARAMETER;
    const u32 length = static_cast<u32>(end - text);
    // One byte more than the text is needed for the terminator: "abc" needs 4, and with *size 3
    // the call writes nothing to out and sets *size to 4.
    if (length + 1 > *size) {
        *size = length + 1;
        return LC_ERR_NO_ROOM;
    }
    memcpy(out, text, length);
    out[length] = '\0';
    return SUCCESS;
}

// With '\0' as the delimiter the digits must run to the end of the text. Signs and blanks are
// refused, unlike in read_number.
int lc_parse_int_value(const char* text, char delimiter, u32* value) {
    const char* end = strchr(text, delimiter);
    if (end == nullptr || end == text) return LC_ERR_BAD_PARAMETER;
    u64 number = 0;
    for (const char* c = text; c < end; ++c) {
        if (!isdigit(static_cast<unsigned char>(*c))) return LC_ERR_BAD_PARAMETER;
        number = number * 10 + static_cast<u64>(*c - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
        // 2147483647 passes and 2147483648 does not.
        if (number > INT_MAX) return LC_ERR_BAD_PARAMETER;
    }
    *value = static_cast<u32>(number);
    return SUCCESS;
}

// Text that does not fit is cut without notice, so the caller must have sized the reply to leave
// room for the callback and the parentheses.
int lc_pack_jsonbuf(const char* callback, const char* reply, char* body, u32 size) {
    snprintf(body, size, "%s(%s)", callback, reply);
    return SUCCESS;
}

// The answer is fixed, an array holding one empty string: for callback cb the body is cb([""]).
int lc_pack_getdrmerrstrbuf(const char* callback, char* body, u32 size) {
    snprintf(body, size, "%s([\"\"])", callback);
    return SUCCESS;
}

// ---- handlers ----

int lc_process_inner_cmd(const char* params, char* body, u32* size) {
    const char* json_at = strstr(params, kJsonValue);
    // Searched from the JSON on, so the callback has to follow it. The JSON ends at the first
    // "&callback=", and the callback is all the rest.
    const char* callback_at = json_at != nullptr ? strstr(json_at, kCallback) : nullptr;
    if (callback_at == nullptr) return put_code(body, size, LC_ERR_BAD_PARAMETER);
    json_at += strlen(kJsonValue);
    const std::string json(json_at, static_cast<size_t>(callback_at - json_at));
    std::string callback;
    if (!read_callback(callback_at, body, size, &callback)) return SUCCESS;

    // The body is "<callback>(<reply>)": the reply gets all but the callback and the parentheses.
    const u32 wrapper = static_cast<u32>(callback.size()) + 2;
    if (*size <= wrapper) {
        *size = wrapper + 1 + 1;
        return LC_ERR_NO_ROOM;
    }
    // The terminator is counted in the reply's share: with *size 100 and wrapper 4, the reply has
    // 96 bytes, 95 of text, and 95 + 4 + 1 fills the body exactly.
    std::vector<char> reply(*size - wrapper, '\0');
    u32 reply_size = *size - wrapper;
    const int ret = mc_json_call_v2(json.c_str(), reply.data(), &reply_size);
    if (ret == MC_ERR_REPLY_TOO_SMALL) {
        *size = reply_size + wrapper;
        return LC_ERR_NO_ROOM;
    }
    if (ret != SUCCESS) return put_code(body, size, ret);
    return lc_pack_jsonbuf(callback.c_str(), reply.data(), body, *size);
}

int lc_process_getdrmerrstr_cmd(const char* params, char* body, u32* size) {
    // The path only has to be present; its value is not used in the reply.
    const char* path_at = strstr(params, "drmfilepath=");
    const char* callback_at = path_at != nullptr ? strstr(path_at, kCallback) : nullptr;
    if (callback_at == nullptr) return put_code(body, size, LC_ERR_BAD_PARAMETER);
    std::string callback;
    if (!read_callback(callback_at, body, size, &callback)) return SUCCESS;
    return lc_pack_getdrmerrstrbuf(callback.c_str(), body, *size);
}

int lc_process_set_plan_speed_limit_cmd(const char* params, char* body, u32* size) {
    std::string values[4];
    // Each value ends where the next name begins, so the four parameters must come in this order,
    // with nothing between them. The last one runs to the end of the text.
    if (!value_between(params, "download_speed=", "&upload_speed=", &values[0]) ||
        !value_between(params, "&upload_speed=", "&slstart_time=", &values[1]) ||
        !value_between(params, "&slstart_time=", "&slend_time=", &values[2]) ||
        !value_between(params, "&slend_time=", nullptr, &values[3])) {
        return put_code(body, size, LC_ERR_BAD_PARAMETER);
    }
    long long numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        // What is not a number could never make a JSON request: the body stays empty.
        if (!read_integer(values[i], &numbers[i])) return SUCCESS;
    }
    char request[128];
    // The parsed numbers are printed, not the original texts, so 007 goes out as 7, which JSON
    // accepts. Four values of 20 characters make 95 in all, within the buffer.
    snprintf(request, sizeof request, "{\"44\":[%lld, %lld, %lld, %lld]}", numbers[0], numbers[1], numbers[2],
             numbers[3]);
    return run_unexamined(request, body, size);
}

int lc_process_get_plan_speed_limit_cmd(const char* /*params*/, char* body, u32* size) {
    return run_unexamined("{\"45\":[]}", body, size);
}

int lc_process_get_speed_limit_cmd(const char* /*params*/, char* body, u32* size) {
    // Both start at -1, so a value that its call does not set shows as -1 in the reply.
    int download = -1;
    int upload = -1;
    mc_manager_calls()->mx_get_current_downspeed_limit_manual(&download);
    mc_manager_calls()->mx_get_current_upspeed_limit_manual(&upload);
    snprintf(body, *size, "[0, %d, %d]", download, upload);
    return SUCCESS;
}

int lc_process_speed_limit_cmd(const char* params, char* body, u32* size) {
    const MC_MANAGER_CALLS* calls = mc_manager_calls();
    std::string download_text;
    if (!value_between(params, "download_speed=", "&upload_speed=", &download_text)) {
        return put_code(body, size, LC_ERR_BAD_PARAMETER);
    }
    // Cannot be null, because value_between has just found this name in the same text.
    const char* upload_at = strstr(params, "&upload_speed=") + strlen("&upload_speed=");
    const char* save_at = strstr(upload_at, "&need_save=");
    const std::string upload_text = save_at != nullptr ? std::string(upload_at, static_cast<size_t>(save_at - upload_at))
                                                       : std::string(upload_at);
    // Saving is the default: only a value that begins with '0' turns it off, and a missing or
    // empty need_save saves.
    const bool save = save_at == nullptr || save_at[strlen("&need_save=")] != '0';
    int download = 0;
    int upload = 0;
    // Both numbers are checked before the first setter runs, so a bad one leaves both limits as
    // they were.
    if (!read_int32(download_text, &download) || !read_int32(upload_text, &upload)) {
        return put_code(body, size, LC_ERR_BAD_PARAMETER);
    }
    ikx_set_limit_speed(download, upload);
    // The limit has been handed to ikx_set_limit_speed in either case. Saving also stores it as
    // the manual limit over the span 0 to 1440; otherwise only the noplan values are set.
    if (save) {
        calls->mx_set_current_downspeed_limit_manual(download);
        calls->mx_set_current_upspeed_limit_manual(upload);
        calls->mx_set_speed_limit_time(0, kPlanWholeDay);
        calls->mx_set_need_update_keepalive(1);
    } else {
        calls->mx_set_noplan_downspeed_limit(download);
        calls->mx_set_noplan_upspeed_limit(upload);
    }
    return put_code(body, size, SUCCESS);
}

int lc_process_get_sys_info_cmd(const char* /*params*/, char* body, u32* size) {
    return run_with_retry("{\"26\":[]}", body, size);
}

int lc_process_stop_quillon_cmd(const char* /*params*/, char* body, u32* size) {
    // The call's own result is the reply, so a failure shows as its code in the body.
    return put_code(body, size, mc_manager_calls()->mx_stop_quillon());
}

int lc_process_set_running_tasks_limit_cmd(const char* params, char* body, u32* size) {
    std::string value;
    if (!value_between(params, "runningtaskscount=", nullptr, &value)) return put_code(body, size, LC_ERR_BAD_PARAMETER);
    const long count = read_number(value);
    // Text without leading digits reads as 0 and is refused here as well. 15 is the highest count
    // let through.
    if (count == 0 || count >= static_cast<long>(kRunningLimitCeiling)) return put_code(body, size, LC_ERR_INVALID);
    long long checked = 0;
    // "5x" passes the test above as 5 but is no integer literal, so it ends here with the body
    // untouched.
    if (!read_integer(value, &checked)) return SUCCESS;  // not a JSON number: no reply to show
    char request[32];
    snprintf(request, sizeof request, "{\"36\":[%lld]}", checked);
    char reply[kRunningLimitReply] = {};
    u32 reply_size = sizeof reply;
    // On failure nothing is written, not even the code, so the caller sees the body as it was
    // passed in.
    if (mc_json_call_v2(request, reply, &reply_size) == SUCCESS) put(body, size, reply);
    return SUCCESS;
}

int lc_process_get_running_tasks_limit_cmd(const char* /*params*/, char* body, u32* size) {
    char reply[kMaxTasksReply] = {};
    u32 reply_size = sizeof reply;
    if (mc_json_call_v2("{\"37\":[]}", reply, &reply_size) == SUCCESS) put(body, size, reply);
    return SUCCESS;
}

int lc_process_notify_disk_mounting_cmd(const char* params, char* body, u32* size) {
    std::string mount_path;
    if (!value_between(params, "mountpath=", nullptr, &mount_path)) return put_code(body, size, LC_ERR_BAD_PARAMETER);
    // Comes before the volume check, so no unloading is tried while the list is not loaded.
    if (task_list_down(body, size)) return SUCCESS;
    // The tasks are unloaded only when mx_check_volume gives a nonzero result, but the reply is
    // [0] either way.
    if (mx_check_volume(mount_path.c_str())) mc_manager_calls()->mx_unload_tasks();
    return put_code(body, size, SUCCESS);
}

int lc_process_unbind_cmd(const char* /*params*/, char* body, u32* size) {
    return run_with_retry("{\"9\":[]}", body, size);
}

int lc_process_get_running_task_count_cmd(const char* /*params*/, char* body, u32* size) {
    if (task_list_down(body, size)) return SUCCESS;
    return put_code(body, size, mc_manager_calls()->dt_get_running_task_num());
}

int lc_process_sys_wakeup_cmd(const char* /*params*/, char* body, u32* size) {
    rc_set_force_wakeup(1);
    return put_code(body, size, SUCCESS);
}

int lc_process_query_poster_url_cmd(const char* params, char* body, u32* size) {
    // The three names are searched for separately, so they may come in any order. strtol stops at
    // the next '&', so the values need no cutting.
    const char* id_at = strstr(params, "task_id=");
    const char* width_at = strstr(params, "width=");
    const char* height_at = strstr(params, "height=");
    if (id_at == nullptr || width_at == nullptr || height_at == nullptr) return put_code(body, size, LC_ERR_INVALID);
    if (task_list_down(body, size)) return SUCCESS;
    const u32 task_id = static_cast<u32>(strtol(id_at + strlen("task_id="), nullptr, 10));
    const long width = strtol(width_at + strlen("width="), nullptr, 10);
    const long height = strtol(height_at + strlen("height="), nullptr, 10);

    // Looked up only after the list is known to be loaded. An unknown task, a wrong type and a
    // missing gcid each end with a code in the body.
    DT_TASK* task = dt_lookup_task(task_id);
    if (task == nullptr) return put_code(body, size, DT_ERR_UNKNOWN_TASK);
    const u32 type = dt_get_task_type(task);
    if (type != DT_TASK_TYPE_URL && type != DT_TASK_TYPE_EMULE) return put_code(body, size, DT_ERR_WRONG_TYPE);
    const u8* gcid = dt_get_task_gcid_from_file(task);
    if (gcid == nullptr) return put_code(body, size, LC_ERR_INVALID);
    // One byte longer than the length passed below and zeroed, so the text is terminated even when
    // all CID_HEX_LENGTH characters are filled.
    char hex[CID_HEX_LENGTH + 1] = {};
    const int ret = yb_cid_to_hex_string(gcid, CID_SIZE, hex, CID_HEX_LENGTH);
    if (ret != SUCCESS) return put_code(body, size, ret);
    // The high half of the first byte, 0 to 15, picks the server, so the same gcid leads to the
    // same host name each time. A first byte of 0xA7 gives 10 before the modulo.
    const u32 server = (gcid[0] >> 4) % LC_POSTER_SERVERS;
    const char* name = dt_get_task_file_name_from_file(task);
    // The last dot counts: film.part1.mkv gives mkv. A name without a dot gets LC_ERR_INVALID
    // instead of a URL.
    const char* dot = name != nullptr ? strrchr(name, '.') : nullptr;
    if (hex[0] == '\0' || dot == nullptr) return put_code(body, size, LC_ERR_INVALID);
    const std::string suffix = std::string(dot + 1).substr(0, kSuffixMax);

    char domain[MX_SETTINGS_TEXT_SIZE] = {};
    // The default is put in before the settings lookup, which is given the same buffer and whose
    // result is not looked at.
    snprintf(domain, sizeof domain, "%s", kDefaultPosterDomain);
    mx_settings_get_str_item(kPosterDomainKey, domain);
    char url[512];
    snprintf(url, sizeof url, "http://i%u.%s/vimg?g=%s&si=%s&s=%ldX%ld", server, domain, hex, suffix.c_str(), width,
             height);
    MC_JSON* reply = nullptr;
    if (mc_reply_array(&reply) != SUCCESS || mc_json_array_add_string(reply, url) != SUCCESS) {
        mc_json_release(reply);
        return put_code(body, size, MC_ERR_JSON);
    }
    // A copy of the size goes to the call and *size stays as it was: a reply that does not fit
    // ends as a code in the body, not as a request for more room.
    u32 reply_size = *size;
    if (mc_return_json_obj(reply, body, &reply_size) != SUCCESS) put_code(body, size, LC_ERR_NO_ROOM);
    return SUCCESS;
}

int lc_process_get_subtitle_candidate_cmd(const char* params, char* body, u32* size) {
    std::string path;
    // The path takes everything up to the end of the text, so it may itself contain '&', and no
    // other parameter can follow it.
    if (!value_between(params, "video_path=", nullptr, &path) || path.empty()) {
        return put_code(body, size, LC_ERR_BAD_PARAMETER);
    }
    std::string request;
    // The path is free text, so the request is built through the JSON array, not printed into a
    // format as the numeric ones are.
    if (!request_with_string("40", path, &request)) return put_code(body, size, MC_ERR_JSON);
    return run_in_place_with_retry(request, body, size);
}

int lc_process_down_subtitle_cmd(const char* params, char* body, u32* size) {
    const char* at = strstr(params, "subtitle_idx=");
    u32 index = 0;
    // The index must be the last parameter: digits are expected up to the terminator, so "3&x=1"
    // is refused.
    if (at == nullptr || lc_parse_int_value(at + strlen("subtitle_idx="), '\0', &index) != SUCCESS) {
        return put_code(body, size, LC_ERR_BAD_PARAMETER);
    }
    char request[32];
    snprintf(request, sizeof request, "{\"41\":[%u]}", index);
    return run_in_place_with_retry(request, body, size);
}

int lc_process_get_task_list(const char* params, char* body, u32* size) {
    u32 complete = 0;
    u32 capacity = 0;
    u32 index = 0;
    const char* at = params;
    // Parsed strictly from the first character, in this order and with nothing extra. Each call
    // starts where the one before stopped, and && ends the chain at the first mismatch.
    const bool well_formed = marked_number(&at, "complete=", '&', &complete) &&
                             marked_number(&at, "&page_capacity=", '&', &capacity) &&
                             marked_number(&at, "&page_index=", '\0', &index);
    // For example, complete=1&page_capacity=20&page_index=0 becomes {"42":[1,20,0]}. A capacity of
    // 0 is refused, while an index of 0 is accepted.
    if (!well_formed || complete > 1 || capacity < 1) return put_code(body, size, LC_ERR_BAD_PARAMETER);
    char request[64];
    snprintf(request, sizeof request, "{\"42\":[%u,%u,%u]}", complete, capacity, index);
    return run_in_place_with_retry(request, body, size);
}

int lc_process_get_used_partition_info_cmd(const char* /*params*/, char* body, u32* size) {
    return run_unexamined("{\"47\":[]}", body, size);
}
