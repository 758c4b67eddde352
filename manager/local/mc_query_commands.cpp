// The task query commands.

#include "manager/local/mc_query_commands.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_list.h"
#include "manager/core/task_store.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_file_commands.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/net_info.h"
#include "platform/url_coding.h"

namespace {

// Answers the queries about tasks: list pages, one task's details, ids with groups, total speed
// and progress, the contents of a seed file, and play addresses. Data is copied out of the task
// list or a parsed seed and appended to an McReply, whose status holds the first failure so that
// the later steps are skipped. The list and the detail command share read_task and
// add_entry_fields, so their entries begin alike. Lists of unknown length are fetched in up to two
// calls, the count from the first sizing the second. A parsed seed belongs to the function that
// parsed it, which releases it before returning.
constexpr u32 kNameCodeSize = 3048;
constexpr u32 kDirCodeSize = 12288;
constexpr u32 kLinkCodeSize = 6144;
constexpr u32 kSeedCodeSize = 3072;
// Entries offered in the first call for the group list; a longer list costs a second call.
constexpr u32 kGroupFirstTry = 50;
// Bit n of a mask selects the tasks in state n. The deleted state is in neither mask.
constexpr u32 kMaskFinished = 1u << DT_TASK_STATE_SUCCESS;
constexpr u32 kMaskUnfinished = (1u << DT_TASK_STATE_WAITING) | (1u << DT_TASK_STATE_RUNNING) |
                                (1u << DT_TASK_STATE_PAUSED) | (1u << DT_TASK_STATE_FAILED);
constexpr char kPaddingName[] = "_____padding_file_";

// Appends the percent-encoded text; a text that cannot be encoded goes out empty.
int add_encoded(MC_JSON* array, const char* text, u32 room) {
    // Percent-encoding writes up to three characters for one byte, so a name of 1000 bytes may
    // need 3000 of the room. The room must be at least 1, as a failure writes the first byte.
    std::vector<char> out(room);
    if (url_object_encode_ex(text, out.data(), room) < 0) out[0] = '\0';
    return mc_json_array_add_string(array, out.data());
}

// A copy of what the replies need of one task. It starts zeroed, so the speeds and pipe counts of
// a task that is not running go out as 0.
struct TaskData {
    DT_TASK_DETAIL detail{};
    DT_RUNNING_STATUS running{};  // zero unless the task runs
    char link[DT_URL_BUFFER_SIZE] = {};
};

// The detail, running status and link of a task. 0, 1624 for an unknown id, or the detail's code.
int read_task(u32 task_id, TaskData* data) {
    DT_TASK* task = dt_get_task_from_map(task_id);
    if (task == nullptr) return MC_ERR_NO_SUCH_TASK;
    const int ret = dt_get_task_info(task, &data->detail);
    if (ret != SUCCESS) return ret;
    // The deleted flag overrides the stored state. This has to happen before the state is tested
    // below, so that a task deleted while running is neither asked for its running status nor
    // given a play address.
    if (data->detail.is_deleted) data->detail.state = DT_TASK_STATE_DELETED;
    if (data->detail.state == DT_TASK_STATE_RUNNING &&
        dt_get_task_running_status(task_id, &data->running) != SUCCESS) {
        // A failed call may have filled part of the status; clearing it sends zeros instead of a
        // mixture.
        data->running = DT_RUNNING_STATUS{};
    }
    MX_CALL_PARAM call{0, 0, {task_id, reinterpret_cast<uintptr_t>(data->link), 0}};
    // A missing link does not fail the task: the entry is still sent, with an empty link.
    if (dt_get_task_url(&call) != SUCCESS) data->link[0] = '\0';
    return SUCCESS;
}

// Positions 1 to 12 of a task entry.
int add_entry_fields(MC_JSON* entry, const TaskData& data) {
    const DT_TASK_DETAIL& d = data.detail;
    // Clients read these fields by position, so the order is part of the protocol. A new field
    // cannot be put in between without shifting everything after it, in both commands that use
    // this.
    int ret = mc_json_array_add_int(entry, static_cast<i32>(d.task_id));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(d.state));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(d.type));
    if (ret == SUCCESS) ret = add_encoded(entry, d.file_name, kNameCodeSize);
    if (ret == SUCCESS) ret = add_encoded(entry, d.file_path, kDirCodeSize);
    // Sizes go out as decimal text because they can exceed 32 bits: 5 GiB is sent as "5368709120".
    if (ret == SUCCESS) ret = mc_json_array_add_int64(entry, d.file_size);
    if (ret == SUCCESS) ret = mc_json_array_add_int64(entry, d.download_data_size);
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(d.start_time));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(d.finish_time));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(d.fail_code));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(data.running.download_speed));
    if (ret == SUCCESS) ret = mc_json_array_add_int(entry, static_cast<i32>(data.running.upload_speed));
    return ret;
}

}  // namespace

// ---- 42, 5, 15, 43 ----

int mc_get_task_list(MC_JSON* args, char* reply, u32* size) {
    i32 completed = 0;
    i32 capacity = 0;
    i32 page = 0;
    // A capacity below 1 must be refused here, since it is the divisor of the page count below.
    // Pages count from 0.
    if (mc_arg_int(args, 0, &completed) != SUCCESS || mc_arg_int(args, 1, &capacity) != SUCCESS ||
        mc_arg_int(args, 2, &page) != SUCCESS || capacity < 1 || page < 0) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // The whole list, however long: a first try for the usual few, then room for what it said.
    const u32 mask = completed == 1 ? kMaskFinished : kMaskUnfinished;
    std::vector<u32> ids(MC_TASK_PAGE_IDS_MAX);
    u32 count = MC_TASK_PAGE_IDS_MAX;
    // count goes in as the room in ids and comes back as the number found or, with
    // MC_ERR_TOO_MANY_TASKS, as the room needed.
    int listed = dt_get_task_id_by_state_impl(mask, ids.data(), &count, 0);
    if (listed == MC_ERR_TOO_MANY_TASKS) {
        ids.resize(count);
        listed = dt_get_task_id_by_state_impl(mask, ids.data(), &count, 0);
    }
    if (listed != SUCCESS) return mc_return_json_result(listed, reply, size);

    const u64 cap = static_cast<u64>(capacity);
    // Rounded up: 7 tasks at 3 per page give (7 + 2) / 3 = 3 pages, and no tasks give 0.
    const u64 pages = (static_cast<u64>(count) + cap - 1) / cap;
    // Positions from n - 1 - p * capacity down; 64-bit so that a large page index cannot wrap.
    const u64 skip = static_cast<u64>(page) * cap;
    // The comparison comes first because count - skip would wrap for a page past the end. Such a
    // page is answered with the page count and no entries.
    const u64 on_page = skip < count ? std::min<u64>(cap, count - skip) : 0;
    // The limit applies to the entries the page really holds, so a huge capacity is accepted while
    // the list is short.
    if (on_page > MC_TASK_PAGE_IDS_MAX) return mc_return_json_result(MC_ERR_TOO_MANY_TASKS, reply, size);
    McReply out;
    if (out.status() == SUCCESS) out.status() = mc_json_array_add_int(out.array(), static_cast<i32>(pages));
    for (u64 shown = 0; out.status() == SUCCESS && shown < on_page; ++shown) {
        TaskData data;
        // Walks the ids from the back. With 7 ids and 3 per page, page 1 has skip 3 and reads
        // positions 3, 2 and 1; page 2 reads position 0 alone.
        const int ret = read_task(ids[count - 1 - (skip + shown)], &data);
        // One unreadable task ends the whole command with its code; no partial page is sent.
        if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
        MC_JSON* entry = out.add_array();
        if (entry != nullptr) out.status() = add_entry_fields(entry, data);
        // The link follows the shared fields directly here, whereas mc_get_task_info puts further
        // fields in between.
        if (out.status() == SUCCESS) out.status() = add_encoded(entry, data.link, kLinkCodeSize);
    }
    return out.write(reply, size);
}

int mc_get_task_info(MC_JSON* args, char* reply, u32* size) {
    i32 task_id = 0;
    if (mc_arg_int(args, 0, &task_id) != SUCCESS) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    TaskData data;
    const int ret = read_task(static_cast<u32>(task_id), &data);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    McReply out;
    MC_JSON* a = out.array();
    // A reference to the reply's own status, so a failure in any step below stops the rest and is
    // seen by write.
    int& r = out.status();
    if (r == SUCCESS) r = add_entry_fields(a, data);
    if (r == SUCCESS) r = mc_json_array_add_int(a, static_cast<i32>(data.running.downloading_pipe_num));
    if (r == SUCCESS) r = mc_json_array_add_int(a, static_cast<i32>(data.running.connecting_pipe_num));
    // From here to the "0" the positions carry constants. They hold the link at its place, so
    // dropping one would shift it for clients.
    for (int i = 0; i < 4 && r == SUCCESS; ++i) r = mc_json_array_add_int(a, 0);
    if (r == SUCCESS) r = mc_json_array_add_string(a, "");
    for (int i = 0; i < 3 && r == SUCCESS; ++i) r = mc_json_array_add_int(a, 0);
    if (r == SUCCESS) r = mc_json_array_add_string(a, "0");
    if (r == SUCCESS) r = add_encoded(a, data.link, kLinkCodeSize);
    return out.write(reply, size);
}

int mc_get_all_task_id_and_group_id(MC_JSON* args, char* reply, u32* size) {
    i32 selector = 0;
    if (mc_arg_int(args, 0, &selector) != SUCCESS) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    std::vector<DT_TASK_GROUP_ENTRY> entries(kGroupFirstTry);
    u32 count = kGroupFirstTry;
    int ret = dt_get_all_task_ids_and_group_id_impl(entries.data(), &count, static_cast<u32>(selector));
    if (ret == MC_ERR_TOO_MANY_TASKS) {
        entries.resize(count);
        ret = dt_get_all_task_ids_and_group_id_impl(entries.data(), &count, static_cast<u32>(selector));
    }
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    McReply out;
    for (u32 i = 0; i < count && out.status() == SUCCESS; ++i) {
        const DT_TASK_GROUP_ENTRY& e = entries[i];
        MC_JSON* item = out.add_array();
        // Only the low 32 bits of groupid are sent, and as a signed number: 0xFFFFFFFF appears as
        // -1. The order of the five fields is what clients rely on.
        const i32 fields[] = {static_cast<i32>(e.task_id), static_cast<i32>(static_cast<u32>(e.groupid)),
                              static_cast<i32>(e.state), static_cast<i32>(e.type), static_cast<i32>(e.subid)};
        for (i32 field : fields) {
            if (out.status() == SUCCESS) out.status() = mc_json_array_add_int(item, field);
        }
    }
    return out.write(reply, size);
}

int mc_get_total_downinfo(MC_JSON* /*args*/, char* reply, u32* size) {
    u32 speed = 0;
    // The code of this call is not looked at; if it fails without writing, the speed is reported
    // as 0.
    dt_get_download_speed(&speed);
    u64 total = 0;
    u64 done = 0;
    // This value stays when the sizes cannot be read or add up to 0, so an empty list counts as
    // complete and nothing is divided by 0.
    u32 progress = MC_PROGRESS_WHOLE;
    if (dt_get_total_filesize_dlsize(&total, &done) == SUCCESS && total != 0) {
        // Multiplied before dividing, since done / total alone would be 0 until everything is
        // loaded. The result is rounded down.
        progress = static_cast<u32>(done * MC_PROGRESS_WHOLE / total);
    }
    McReply out;
    if (out.status() == SUCCESS) out.status() = mc_json_array_add_int(out.array(), static_cast<i32>(speed));
    if (out.status() == SUCCESS) out.status() = mc_json_array_add_int(out.array(), static_cast<i32>(progress));
    return out.write(reply, size);
}

// ---- 22 ----

int mc_seed_encoding_mode(const char* name) {
    struct Mode {
        const char* name;
        int mode;
    };
    static const Mode kModes[] = {
        {"", TORRENT_SWITCH_MODE_ANY_TO_UTF8},   {"utf8", TORRENT_SWITCH_MODE_UTF8},
        {"gbk", TORRENT_SWITCH_MODE_GBK},        {"big5", TORRENT_SWITCH_MODE_BIG5},
        {"default", TORRENT_SWITCH_MODE_DEFAULT}, {"utf8-proto", TORRENT_SWITCH_MODE_ANY_TO_UTF8_2},
    };
    // Compares whole names without regard to case, so "GBK" finds the entry "gbk". An unknown name
    // gives -1, which no caller may pass on as a mode.
    for (const Mode& m : kModes) {
        if (strcasecmp(name, m.name) == 0) return m.mode;
    }
    return -1;
}

int mc_get_bt_seed_info(MC_JSON* args, char* reply, u32* size) {
    std::vector<char> path(DT_SEED_BUFFER_SIZE);
    const char* encoding = nullptr;
    if (mc_arg_path(args, 0, path.data(), DT_SEED_BUFFER_SIZE) != SUCCESS ||
        mc_arg_string(args, 1, &encoding) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    const int mode = mc_seed_encoding_mode(encoding);
    // Must come before the cast to u32 below, which would turn -1 into a huge mode number.
    if (mode < 0) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    TORRENT_SEED_INFO* seed = nullptr;
    const int parsed = tp_get_seed_info(path.data(), static_cast<u32>(mode), &seed);
    if (parsed != SUCCESS) return mc_return_json_result(parsed, reply, size);

    // The seed is held from here on. Failures below only set the status and do not return, so the
    // release at the end is reached on every path.
    McReply out;
    int& r = out.status();
    if (r == SUCCESS) r = add_encoded(out.array(), seed->title, kSeedCodeSize);
    if (r == SUCCESS) r = mc_json_array_add_int64(out.array(), seed->total_size);
    MC_JSON* files = out.add_array();
    for (u32 i = 0; i < seed->file_count && r == SUCCESS; ++i) {
        const TORRENT_FILE_INFO* file = seed->files[i];
        // Padding entries are left out, but the others keep their own file_index. If the second of
        // three files is padding, the reply holds the first and third with a gap between their
        // numbers, so clients must use file_index and not the position.
        if (strstr(file->name, kPaddingName) != nullptr) continue;
        MC_JSON* item = out.add_array(files);
        if (r == SUCCESS) r = mc_json_array_add_int(item, static_cast<i32>(file->file_index));
        if (r == SUCCESS) r = add_encoded(item, file->name, kSeedCodeSize);
        if (r == SUCCESS) r = add_encoded(item, file->dir, kSeedCodeSize);
        if (r == SUCCESS) r = mc_json_array_add_int64(item, file->size);
    }
    // The reply holds copies of the texts, so the seed can go before the reply is written.
    tp_release_seed_info(seed);
    return out.write(reply, size);
}

// ---- 39 ----

namespace {

// Formats into a string of exactly the needed length by printing twice: once into a one-byte
// buffer to learn the length, then into the string. The first pass uses a copy of the argument
// list, because a list cannot be read twice. A formatting error gives an empty string.
std::string format_url(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_url(const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    char small[1];
    va_list copy;
    va_copy(copy, list);
    const int length = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size includes the terminator, which lands on the string's own closing zero.
    if (length > 0) vsnprintf(&text[0], text.size() + 1, fmt, list);
    va_end(list);
    return text;
}

// The play addresses of a BitTorrent or magnet task's requested files.
int bt_play_urls(const TaskData& data, u32 engine_id, bool finished, MC_JSON* indexes, const char* box,
                 std::vector<std::string>* urls) {
    char seed_path[DT_SEED_BUFFER_SIZE] = {};
    MX_CALL_PARAM call{0, 0, {data.detail.task_id, reinterpret_cast<uintptr_t>(seed_path), 0}};
    int ret = dt_get_bt_task_seed_file(&call);
    if (ret != SUCCESS) return ret;
    int mode = TORRENT_SWITCH_MODE_UTF8;
    mx_settings_get_int_item("system.encoding_mode", &mode);
    // The setting may hold any number; one outside the known modes falls back to UTF-8 instead of
    // reaching the parser.
    if (mode < 0 || mode > TORRENT_SWITCH_MODE_DEFAULT) mode = TORRENT_SWITCH_MODE_UTF8;
    TORRENT_SEED_INFO* seed = nullptr;
    ret = tp_get_seed_info(seed_path, static_cast<u32>(mode), &seed);
    if (ret != SUCCESS) return ret;
    const u32 count = mc_json_array_size(indexes);
    for (u32 i = 0; i < count; ++i) {
        i32 index = -1;
        // The caller has already checked that each index is an integer. The preset -1 fails the
        // range test below, should nothing be stored.
        mc_arg_int(indexes, i, &index);
        std::string url;
        // Indexes come from the client, so both ends are tested before the array is read. An index
        // out of range gets an empty address, not an error.
        if (index >= 0 && static_cast<u32>(index) < seed->file_count) {
            const TORRENT_FILE_INFO* file = seed->files[index];
            if (file->dir_len < DT_DETAIL_PATH_SIZE && file->name_len < 1016 && mx_is_video_file(file->name)) {
                // The reader's sub-folder has no final '/'; without one the folder and the name ran together.
                const char* between = file->dir[0] != '\0' && file->dir[file->dir_len - 1] != '/' ? "/" : "";
                // Nothing is put between the task's folder and the sub-folder, so file_path has to
                // end with "/". With "C:/a/", "s1" and "x.mkv" the path becomes "C:/a/s1/x.mkv".
                const std::string finished_url = format_url("http://%s:%d/%s%s%s%s", box, MC_VOD_FINISHED_PORT,
                                                            data.detail.file_path, file->dir, between, file->name);
                if (finished) {
                    url = finished_url;
                } else {
                    // Within an unfinished task each file has its own state. A completed file is
                    // already played from disk through the finished port, one still loading
                    // through the running port by engine id and index. Any other state, or no row,
                    // leaves the address empty.
                    const DT_BT_SUB_FILE* row = dt_get_task_bt_sub_file_from_file(data.detail.task_id, static_cast<u32>(index));
                    if (row != nullptr && row->status == DT_BT_SUB_FILE_SUCCESS) url = finished_url;
                    if (row != nullptr && row->status == DT_BT_SUB_FILE_DOWNLOADING) {
                        url = format_url("http://%s:%d/%u_%u.rmvb", box, MC_VOD_RUNNING_PORT, engine_id,
                                         static_cast<u32>(index));
                    }
                }
            }
        }
        // Pushed for each requested index, playable or not, so the client can match addresses to
        // its indexes by position.
        urls->push_back(url);
    }
    tp_release_seed_info(seed);
    return SUCCESS;
}

// The play addresses of one item; 0 or the code that ends the command.
int item_play_urls(MC_JSON* item, const char* box, std::vector<std::string>* urls) {
    i32 task_id = 0;
    // An item has the form [task id, [file index, ...]]; the index list matters only for
    // BitTorrent and magnet tasks.
    if (mc_json_object_get_type(item) != MC_JSON_ARRAY || mc_arg_int(item, 0, &task_id) != SUCCESS) {
        return MC_ERR_BAD_ARGUMENT;
    }
    TaskData data;
    int ret = read_task(static_cast<u32>(task_id), &data);
    if (ret != SUCCESS) return ret;
    const DT_TASK_DETAIL& d = data.detail;
    const bool bt = d.type == DT_TASK_TYPE_BT || d.type == DT_TASK_TYPE_BT_MAGNET;
    MC_JSON* indexes = mc_json_array_get_idx(item, 1);
    // The list is checked as a whole before any address is built. In other states it is not looked
    // at, since the answer is a single empty string.
    if (bt && (d.state == DT_TASK_STATE_RUNNING || d.state == DT_TASK_STATE_SUCCESS)) {
        if (mc_json_object_get_type(indexes) != MC_JSON_ARRAY) return MC_ERR_BAD_ARGUMENT;
        for (u32 i = 0; i < mc_json_array_size(indexes); ++i) {
            if (mc_json_object_get_type(mc_json_array_get_idx(indexes, i)) != MC_JSON_INT) return MC_ERR_BAD_ARGUMENT;
        }
    }
    if (d.state == DT_TASK_STATE_RUNNING) {
        u32 engine_id = 0;
        // A task marked running may have no engine task to play from. It then gets one empty
        // address, however many indexes were asked for.
        if (dt_get_running_kx_task_id(d.task_id, &engine_id) != SUCCESS) {
            urls->push_back("");
            return SUCCESS;
        }
        if (bt) return bt_play_urls(data, engine_id, false, indexes, box, urls);
        // Other task types get an empty address while they run, even for a video name.
        const bool p2sp = d.type == DT_TASK_TYPE_URL || d.type == DT_TASK_TYPE_EMULE || d.type == DT_TASK_TYPE_LUMORA;
        urls->push_back(p2sp && mx_is_video_file(d.file_name)
                            ? format_url("http://%s:%d/%u.rmvb", box, MC_VOD_RUNNING_PORT, engine_id)
                            : std::string());
        return SUCCESS;
    }
    if (d.state == DT_TASK_STATE_SUCCESS) {
        // The engine id is needed only for files still loading, so 0 serves for a finished task.
        if (bt) return bt_play_urls(data, 0, true, indexes, box, urls);
        urls->push_back(mx_is_video_file(d.file_name)
                            ? format_url("http://%s:%d/%s%s", box, MC_VOD_FINISHED_PORT, d.file_path, d.file_name)
                            : std::string());
        return SUCCESS;
    }
    // Waiting, paused, failed and deleted tasks end here: they are answered, but with nothing to
    // play.
    urls->push_back("");
    return SUCCESS;
}

}  // namespace

int mc_get_vod_url(MC_JSON* args, char* reply, u32* size) {
    char box[24] = {};
    // The length passed leaves out the last byte, which stays zero and ends the text in any case.
    yb_inet_ntoa(yb_get_local_ip(), box, sizeof box - 1);
    McReply out;
    const u32 count = mc_json_array_size(args);
    for (u32 i = 0; i < count && out.status() == SUCCESS; ++i) {
        std::vector<std::string> urls;
        const int ret = item_play_urls(mc_json_array_get_idx(args, i), box, &urls);
        // One bad item ends the command with its code, and the addresses gathered for earlier
        // items are not sent.
        if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
        // One inner array per item, in the order of the request, so the client can pair them up.
        MC_JSON* strings = out.add_array();
        for (const std::string& url : urls) {
            if (out.status() == SUCCESS) out.status() = mc_json_array_add_string(strings, url.c_str());
        }
    }
    return out.write(reply, size);
}
