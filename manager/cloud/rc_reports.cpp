// Task-list and progress reports of the remote-control client, the records filled from the task
// list, and the server's report answers and wake-up.

#include "manager/cloud/rc_reports.h"

#include <string.h>
#include <time.h>

#include "manager/cloud/accel_user.h"
#include "manager/cloud/rc_cmd.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_getters.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_store.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// Keeps two sets of task ids in the client's context and turns them into reports to the server. A
// full or changed task list is sent in batches from task_list_set; when the server has answered
// the last one, progress reports from progress_set begin and repeat by timer, at the interval the
// server's answers set. rc_copy_task_full_info and fill_dynamic build the records, sharing
// fill_figures. Each timer has one slot in the context, -1 when free, and arming drops the timer
// it held. Records point into strings and seeds owned elsewhere, which must live until the packet
// is built.
constexpr char kEncodingKey[] = "system.encoding_mode";
constexpr int kDefaultEncoding = 2;
constexpr u32 kFirstIdRoom = 20;
// Progress is counted in ten-thousandths: half done is 5000.
constexpr u16 kFullProgress = 10000;

// Set once the whole list has been answered and progress reports begin. Cancelling the timers
// leaves it set, so it does not tell whether a timer is armed now.
int g_rc_is_progress_timer_started = 0;

// The sets hold the id itself in the element pointer, so nothing is allocated for an element and
// nothing is freed when it is erased. These pointers must not be dereferenced.
void* as_element(u32 task_id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(task_id)); }
u32 id_of(const void* element) { return static_cast<u32>(reinterpret_cast<uintptr_t>(element)); }

bool connected(void) { return rc_get_state() == RC_STATE_CONNECTED; }

int rc_send_task_list_time_out(MX_TIMER_CONTAINER*, i32, void*);
int rc_handle_task_list_req_time_out(MX_TIMER_CONTAINER*, i32, void*);
int rc_send_task_process_time_out(MX_TIMER_CONTAINER*, i32, void*);
int arm(i32* slot, MX_TIMER_CALLBACK callback, u32 seconds, const char* caller);
void drop_timer(i32* slot);
void fill_figures(const DT_TASK_DETAIL& detail, u32 task_id, bool replace_size, u16* progress, u32* speed,
                  u64* file_size, u32* times, RC_HSC_BLOCK* hsc, RC_NIMBO_BLOCK* nimbo);
int fill_dynamic(u32 task_id, RC_DYNAMIC_TASK_INFO* record, std::string* name,
                 std::vector<RC_DYNAMIC_SUB_ENTRY>* entries, bool* running, bool* skip);

}  // namespace

// ---- the report sets ----

int rc_task_id_compare(void* a, void* b) {
    const u32 x = id_of(a);
    const u32 y = id_of(b);
    // Compared, not subtracted: the difference of two u32 ids, such as 4000000000 and 1, does not
    // fit an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Without a client the id is dropped and the call still succeeds; rc_report_task_list later
// collects the ids anew from the task list.
int rc_add_report_task_id(u32 task_id) {
    RT_CTRL* context = rc_context();
    if (context != nullptr) set_insert_node(&context->task_list_set, as_element(task_id));
    return SUCCESS;
}

int rc_add_dynamic_report_task_id(u32 task_id) {
    RT_CTRL* context = rc_context();
    if (context != nullptr) set_insert_node(&context->progress_set, as_element(task_id));
    return SUCCESS;
}

int rc_remove_dynamic_report_task_id(u32 task_id) {
    RT_CTRL* context = rc_context();
    if (context != nullptr) set_erase_node(&context->progress_set, as_element(task_id));
    return SUCCESS;
}

// Sends just the ids waiting in task_list_set, marked as a partial list. With none waiting it
// succeeds even when the client is not connected.
int rc_report_task_list_no_reset(void) {
    RT_CTRL* context = rc_context();
    if (context == nullptr || set_size(&context->task_list_set) == 0) return SUCCESS;
    context->full_list = 0;
    return rc_handle_task_list_req();
}

int rc_create_new_task_list_time_out(u32 seconds) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return RC_ERR_NOT_CONNECTED_STATE;
    return arm(&context->task_list_timer, rc_send_task_list_time_out, seconds, __func__);
}

int rc_create_new_task_process_time_out(u32 seconds) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return RC_ERR_NOT_CONNECTED_STATE;
    return arm(&context->progress_timer, rc_send_task_process_time_out, seconds, __func__);
}

int rc_creat_new_handle_list_req_time_out(u32 seconds) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return RC_ERR_NOT_CONNECTED_STATE;
    return arm(&context->task_list_batch_timer, rc_handle_task_list_req_time_out, seconds, __func__);
}

int rc_is_taskprogress_timer_started(void) {
    return g_rc_is_progress_timer_started;
}

void rc_set_taskprogress_timer_started(int flag) {
    g_rc_is_progress_timer_started = flag;
}

void rc_reports_cancel_timers(RT_CTRL* context, int batch) {
    drop_timer(&context->progress_timer);
    drop_timer(&context->task_list_timer);
    // With batch 0 the batch timer keeps running, so ids still waiting in task_list_set are taken
    // up when it fires.
    if (batch) drop_timer(&context->task_list_batch_timer);
}

// ---- reports ----

int rc_report_task_list(void) {
    RT_CTRL* context = rc_context();
    if (context == nullptr || !connected()) return RC_ERR_NOT_CONNECTED_STATE;
    set_clear(&context->task_list_set);
    std::vector<u32> ids(kFirstIdRoom);
    // Goes in as the room and comes back as the number needed: with 35 tasks the first call is
    // refused at 20, and the second has room for 35.
    u32 count = static_cast<u32>(ids.size());
    int ret = dt_get_all_task_ids_impl(ids.data(), &count);
    if (ret == DT_ERR_BUFFER_TOO_SMALL) {
        ids.resize(count);
        ret = dt_get_all_task_ids_impl(ids.data(), &count);
    }
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < count; ++i) set_insert_node(&context->task_list_set, as_element(ids[i]));
    // Stays 1 until the server's answer finds ids still waiting, or a report of changes is asked
    // for.
    context->full_list = 1;
    return rc_handle_task_list_req();
}

int rc_handle_task_list_req(void) {
    RT_CTRL* context = rc_context();
    if (context == nullptr || !connected()) return RC_ERR_NOT_CONNECTED_STATE;
    // Taken before the loop empties the set: with RC_TASK_LIST_MAX + 1 ids it is 1, and one id is
    // left for the next batch.
    const u8 more = set_size(&context->task_list_set) > RC_TASK_LIST_MAX ? 1 : 0;
    // Sized once for a whole batch: the records hold pointers into these elements, so the vector
    // must not grow or move while they are in use.
    std::vector<RC_TASK_FILL> fills(RC_TASK_LIST_MAX);
    std::vector<u32> taken;
    int ret = SUCCESS;
    bool record_failed = false;
    while (taken.size() < RC_TASK_LIST_MAX && set_size(&context->task_list_set) > 0) {
        const u32 task_id = id_of(context->task_list_set.end.left->element);
        // Removed before it is used, so each pass shortens the set; a failed batch puts ids back
        // further down.
        set_erase_node(&context->task_list_set, as_element(task_id));
        // taken.size() is the slot of the fill being written; the id is pushed after the call,
        // which keeps fills[i] and taken[i] paired.
        ret = rc_copy_task_full_info(task_id, &fills[taken.size()]);
        taken.push_back(task_id);
        record_failed = ret != SUCCESS;
        if (record_failed) break;
    }
    std::vector<RC_TASK_INFO> records;
    for (size_t i = 0; i < taken.size(); ++i) records.push_back(fills[i].info);
    char* buffer = nullptr;
    u32 length = 0;
    if (ret == SUCCESS) {
        RC_TASK_LIST_REQ request = {static_cast<u32>(records.size()), records.data(), more,
                                    static_cast<u8>(context->full_list)};
        ret = rc_build_task_list_req(&request, &buffer, &length);
    } else {
        // Only a failed record leads here, so taken holds at least that id and the subtraction
        // gives the number of records that succeeded.
        logger_printf("rc_handle_task_list_req: build task list return:%d, task_num:%u, uncomplete:%u\n", ret,
                      static_cast<u32>(taken.size() - 1), more);
    }
    // Done only after the packet has been built, since the records use the seeds and sub-files. It
    // runs on failure too, so no seed stays open.
    for (RC_TASK_FILL& fill : fills) rc_clear_task_fill(&fill);
    // The ids of a batch that cannot be sent are reported with a later one; the id whose record
    // failed is dropped, so that it cannot hold up every later batch.
    if (ret != SUCCESS) {
        // The failed id is the last one taken: of 3, 5 and 8 with 8 failing, 3 and 5 go back.
        if (record_failed) taken.pop_back();
        for (u32 task_id : taken) set_insert_node(&context->task_list_set, as_element(task_id));
        return ret;
    }
    ret = rc_send_cmd("TASK_LIST_REQ", buffer, length);
    // If the server answers first, rc_recv_task_list_resp re-arms this slot with the server's
    // interval instead.
    if (ret == SUCCESS && more) rc_creat_new_handle_list_req_time_out(RC_TASK_LIST_BATCH_SECONDS);
    return ret;
}

int rc_send_task_process(void) {
    RT_CTRL* context = rc_context();
    if (context == nullptr || !connected()) return RC_ERR_NOT_CONNECTED_STATE;
    const u8 more = set_size(&context->progress_set) > RC_TASK_LIST_MAX ? 1 : 0;
    std::vector<RC_DYNAMIC_TASK_INFO> records;
    // As with the fills of a list batch, both outer vectors keep their size, because the records
    // point into their elements.
    std::vector<std::string> names(RC_TASK_LIST_MAX);
    std::vector<std::vector<RC_DYNAMIC_SUB_ENTRY>> entries(RC_TASK_LIST_MAX);
    SET_NODE* node = context->progress_set.end.left;
    while (records.size() < RC_TASK_LIST_MAX && node != &context->progress_set.end) {
        const u32 task_id = id_of(node->element);
        // Read before the node may be erased below.
        SET_NODE* next = successor(&context->progress_set, node);
        RC_DYNAMIC_TASK_INFO record = {};
        bool running = false;
        bool skip = false;
        // A skipped or failed task leaves this slot untouched, and the next task takes it.
        const size_t at = records.size();
        if (fill_dynamic(task_id, &record, &names[at], &entries[at], &running, &skip) == SUCCESS && !skip) {
            record.file_name = cloud_text_of(names[at].data(), static_cast<u32>(names[at].size()));
            record.entry_count = static_cast<u32>(entries[at].size());
            record.entries = entries[at].empty() ? nullptr : entries[at].data();
            records.push_back(record);
        }
        // Running tasks stay and are reported at every interval; the others once per change.
        if (!running) {
            // running stays false for a deleted, unknown or unreadable task too, so such ids also
            // leave the set here.
            set_erase_iterator(&context->progress_set, node);
            // A BT task that leaves the report set also gives up its set of changed sub-files,
            // which fill_dynamic empties into the record.
            DT_TASK* task = dt_lookup_task(task_id);
            if (task != nullptr && dt_is_bt_type(task->info->type)) dt_remove_bt_task_set_from_map(task_id);
        }
        node = next;
    }
    RC_TASK_PROCESS_REQ request = {static_cast<u32>(records.size()), records.data(), more};
    char* buffer = nullptr;
    u32 length = 0;
    int ret = rc_build_task_process_req(&request, &buffer, &length);
    if (ret == SUCCESS) ret = rc_send_cmd("TASK_PROCESS_REQ", buffer, length);
    // Armed whether or not the request went out, so one failed send does not end the progress
    // reports. The server's answer re-arms the slot with its interval.
    if (connected()) rc_create_new_task_process_time_out(context->progress_interval);
    return ret;
}

// ---- the server's commands ----

int rc_recv_task_list_resp(const char* body, u32 length) {
    RT_CTRL* context = rc_context();
    if (context == nullptr || !connected()) return RC_ERR_NOT_CONNECTED_STATE;
    RC_REPORT_RESP response;
    // An answer that cannot be parsed changes neither the interval nor the timers, and is no error
    // for the caller.
    if (rc_parse_task_list_resp(body, length, &response) != SUCCESS) return SUCCESS;
    context->task_list_interval = response.interval;
    // Ids still waiting go out after the server's interval as a continuation, not as a new full
    // list.
    if (set_size(&context->task_list_set) > 0) {
        context->full_list = 0;
        return rc_creat_new_handle_list_req_time_out(context->task_list_interval);
    }
    // The whole list has been answered, so progress reports may start.
    rc_create_new_task_process_time_out(RC_PROGRESS_SECONDS);
    g_rc_is_progress_timer_started = 1;
    return SUCCESS;
}

int rc_recv_task_process_resp(const char* body, u32 length) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return RC_ERR_NOT_CONNECTED_STATE;
    RC_REPORT_RESP response;
    if (rc_parse_task_process_resp(body, length, &response) != SUCCESS) return SUCCESS;
    context->progress_interval = response.interval;
    if (connected()) rc_create_new_task_process_time_out(context->progress_interval);
    return SUCCESS;
}

int rc_recv_task_list_wake_up(const char* body, u32 length) {
    RC_TASK_LIST_WAKE_UP wake_up;
    if (rc_parse_task_list_wake_up(body, length, &wake_up) != SUCCESS) return SUCCESS;
    if (wake_up.jump_key.length > 0) {
        // A line break or NUL would change what the stores read back.
        if (!mx_is_header_safe(wake_up.jump_key.data, wake_up.jump_key.length)) {
            logger_printf("rc_recv_task_list_wake_up: jump key refused (%u bytes)\n", wake_up.jump_key.length);
        } else {
            nimbo_set_user_info(wake_up.jump_key.data, wake_up.jump_key.length, wake_up.user_id, wake_up.vip_level);
            hsc_set_user_info(wake_up.user_id, wake_up.jump_key.data, wake_up.jump_key.length);
        }
    }
    // Plans the next progress report RC_PROGRESS_SECONDS from now, but only when such reports have
    // begun; before that the task list has to be answered first.
    if (g_rc_is_progress_timer_started && connected()) rc_create_new_task_process_time_out(RC_PROGRESS_SECONDS);
    return SUCCESS;
}

// ---- records ----

int rc_copy_task_full_info(u32 task_id, RC_TASK_FILL* fill) {
    RC_TASK_INFO& info = fill->info;
    info = RC_TASK_INFO{};
    info.task_id = task_id;
    DT_TASK* task = dt_lookup_task(task_id);
    if (task == nullptr) {
        // A task that is gone still gives a record, its id and this state, which is how the server
        // learns of the removal.
        info.state = RC_STATE_DELETED;
        return SUCCESS;
    }
    // Owned here: each return below has to delete it first.
    auto* detail = new DT_TASK_DETAIL();
    int ret = dt_get_task_info(task, detail);
    if (ret != SUCCESS) {
        delete detail;
        return ret;
    }
    fill->file_name.assign(detail->file_name, strnlen(detail->file_name, sizeof detail->file_name));
    fill->directory.assign(detail->file_path, strnlen(detail->file_path, sizeof detail->file_path));
    u32 times[6] = {};
    fill_figures(*detail, task_id, true, &info.progress, &info.speed, &info.file_size, times, &info.hsc, &info.nimbo);
    info.start_time = times[0];
    info.elapsed = times[1];
    info.remaining = times[2];
    info.finish_time = times[3];
    info.state = times[4];
    info.failure_code = times[5];
    const u32 type = detail->type;
    info.kind = dt_is_bt_type(type) ? RC_TASK_KIND_BT : (type == DT_TASK_TYPE_EMULE ? RC_TASK_KIND_EMULE : RC_TASK_KIND_P2SP);

    // Links: the room of 2048 bytes, asked again with the needed size when a magnet link is longer.
    auto read_link = [task_id](int (*getter)(u32, char*, u32*), std::string* out) {
        std::vector<char> room(DT_URL_BUFFER_SIZE);
        u32 len = static_cast<u32>(room.size());
        // len goes in as the room and comes back as the link's length, or as the room needed when
        // it was too small.
        int got = getter(task_id, room.data(), &len);
        if (got == DT_ERR_BUFFER_TOO_SMALL) {
            room.resize(len);
            got = getter(task_id, room.data(), &len);
        }
        if (got == SUCCESS) out->assign(room.data(), len);
    };
    if (type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_LUMORA || type == DT_TASK_TYPE_EMULE) {
        read_link(dt_get_p2sp_task_url, &fill->url);
        read_link(dt_get_p2sp_task_ref_url, &fill->ref_url);
    } else if (type == DT_TASK_TYPE_BT_MAGNET) {
        read_link(dt_get_bt_magnet_task_url, &fill->url);
    } else if (type == DT_TASK_TYPE_BT) {
        read_link(dt_get_bt_task_url, &fill->url);
    }

    if (dt_is_bt_type(type) && detail->total_file_num > 0) {
        const u32 count = detail->total_file_num;
        // Sized once, since info.sub_files points into it. Entries the seed cannot fill stay at
        // their defaults and are still counted in the record.
        fill->sub_files.assign(count, RC_SUB_TASK_INFO{});
        std::vector<char> seed_path(DT_SEED_BUFFER_SIZE);
        MX_CALL_PARAM param = {};
        param.arg[0] = task_id;
        param.arg[1] = reinterpret_cast<uintptr_t>(seed_path.data());
        int encoding = kDefaultEncoding;
        mx_settings_get_int_item(kEncodingKey, &encoding);
        if (dt_get_bt_task_seed_file(&param) == SUCCESS &&
            tp_get_seed_info(seed_path.data(), static_cast<u32>(encoding), &fill->seed) == SUCCESS) {
            // Bounded by both counts, so a seed and a task that disagree about the number of files
            // cannot lead past either array.
            for (u32 i = 0; i < fill->seed->file_count && i < count; ++i) {
                const TORRENT_FILE_INFO* file = fill->seed->files[i];
                RC_SUB_TASK_INFO& sub = fill->sub_files[i];
                sub.file_index = file->file_index;
                // The name points into the seed, so the seed is kept in fill until
                // rc_clear_task_fill.
                sub.name = cloud_text_of(file->name, file->name_len);
                sub.file_size = file->size;
                const DT_BT_SUB_FILE* row = dt_get_task_bt_sub_file_from_file(task_id, file->file_index);
                if (row != nullptr) {
                    // No division by a size of 0. 250 of 1000 bytes give 250 * 10000 / 1000 =
                    // 2500; more bytes than the size are capped at 10000.
                    sub.progress = row->file_size == 0
                                       ? 0
                                       : static_cast<u16>(std::min<u64>(kFullProgress, row->download_data_size * kFullProgress / row->file_size));
                    sub.status = static_cast<u8>(row->status);
                    sub.failure_code = row->fail_code;
                }
            }
            u16* selected = nullptr;
            u32 selected_count = 0;
            if (dt_get_bt_need_dl_file_index_array(task_id, &selected, &selected_count) == SUCCESS) {
                for (u32 i = 0; i < selected_count; ++i) {
                    // An index outside the task's files is ignored instead of written past the
                    // end.
                    if (selected[i] < count) fill->sub_files[selected[i]].selected = 1;
                }
                dt_release_task_bt_need_dl_file_index_array(selected);
            }
        }
        info.sub_file_count = count;
        info.sub_files = fill->sub_files.data();
    }
    delete detail;
    // Done last: these texts hold addresses inside the strings, so no string may change after this
    // point.
    info.url = cloud_text_of(fill->url.data(), static_cast<u32>(fill->url.size()));
    info.ref_url = cloud_text_of(fill->ref_url.data(), static_cast<u32>(fill->ref_url.size()));
    info.file_name = cloud_text_of(fill->file_name.data(), static_cast<u32>(fill->file_name.size()));
    info.directory = cloud_text_of(fill->directory.data(), static_cast<u32>(fill->directory.size()));
    return SUCCESS;
}

void rc_clear_task_fill(RC_TASK_FILL* fill) {
    tp_release_seed_info(fill->seed);
    fill->seed = nullptr;
    fill->sub_files.clear();
    fill->info = RC_TASK_INFO{};
}

namespace {

int rc_send_task_list_time_out(MX_TIMER_CONTAINER*, i32, void*) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return SUCCESS;
    // The timer has fired, so its id is forgotten before the report runs; otherwise a later arm
    // would try to delete a timer that is gone.
    context->task_list_timer = -1;
    rc_report_task_list();
    return SUCCESS;
}

int rc_handle_task_list_req_time_out(MX_TIMER_CONTAINER*, i32, void*) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return SUCCESS;
    context->task_list_batch_timer = -1;
    rc_handle_task_list_req();
    return SUCCESS;
}

int rc_send_task_process_time_out(MX_TIMER_CONTAINER*, i32, void*) {
    RT_CTRL* context = rc_context();
    if (context == nullptr) return SUCCESS;
    // rc_send_task_process arms this slot again, which keeps the reports going while the client is
    // connected.
    context->progress_timer = -1;
    rc_send_task_process();
    return SUCCESS;
}

void drop_timer(i32* slot) {
    if (*slot >= 0) __mx_del_one_timer(*slot, __func__, __LINE__);
    *slot = -1;
}

int arm(i32* slot, MX_TIMER_CALLBACK callback, u32 seconds, const char* caller) {
    // Dropped before the connection test, so without a connection the slot ends up empty rather
    // than keeping an old timer.
    drop_timer(slot);
    if (!connected()) return RC_ERR_NOT_CONNECTED_STATE;
    *slot = __mx_add_one_timer(callback, nullptr, seconds, caller);
    return *slot >= 0 ? SUCCESS : *slot;
}

u32 state_code(const DT_TASK_DETAIL& detail) {
    // A state not listed below is reported like a task that is gone.
    u32 code = RC_STATE_DELETED;
    switch (detail.state) {
        case DT_TASK_STATE_WAITING: code = RC_STATE_WAITING; break;
        case DT_TASK_STATE_RUNNING: code = RC_STATE_RUNNING; break;
        case DT_TASK_STATE_PAUSED: code = RC_STATE_PAUSED; break;
        case DT_TASK_STATE_SUCCESS: code = RC_STATE_FINISHED; break;
        case DT_TASK_STATE_FAILED: code = RC_STATE_FAILED; break;
        default: break;
    }
    // The offset keeps the task's state readable under the deletion mark.
    return detail.is_deleted ? code + RC_STATE_MARKED_DELETED : code;
}

// The figures both records carry. times: start, elapsed, remaining, estimated finish, state code,
// failure code. replace_size: a running task of size 0 takes the size its running status knows.
void fill_figures(const DT_TASK_DETAIL& detail, u32 task_id, bool replace_size, u16* progress, u32* speed,
                  u64* file_size, u32* times, RC_HSC_BLOCK* hsc, RC_NIMBO_BLOCK* nimbo) {
    const u32 state = detail.state;
    u64 size = detail.file_size;
    const u64 downloaded = detail.download_data_size;
    // Kept for states other than waiting and running, which replace it below.
    u32 elapsed = detail.finish_time - detail.start_time;
    u32 remaining = 0;
    *speed = 0;
    if (state == DT_TASK_STATE_WAITING) elapsed = 0;
    if (state == DT_TASK_STATE_RUNNING) {
        elapsed = static_cast<u32>(time(nullptr)) - detail.start_time;
        DT_RUNNING_STATUS status = {};
        // The speed comes from here alone, so a task that is not running, or whose status cannot
        // be read, reports 0.
        if (dt_get_task_running_status(task_id, &status) == SUCCESS) {
            *speed = status.download_speed;
            if (replace_size && size == 0) size = status.file_size;
        }
        // Guards the division and the unsigned subtraction. 5000000 bytes with 1000000 loaded at
        // 2000 a second leave 2000 seconds.
        if (*speed != 0 && size > downloaded) {
            const u64 seconds = (size - downloaded) / *speed;
            remaining = static_cast<u32>(std::min<u64>(seconds, RC_REMAINING_CAP));
        }
    }
    // Size 0 comes first, so a finished empty task reports 0, while other finished tasks report
    // full whatever their byte count.
    if (size == 0)
        *progress = 0;
    else if (state == DT_TASK_STATE_SUCCESS)
        *progress = kFullProgress;
    else
        *progress = static_cast<u16>(std::min<u64>(kFullProgress, downloaded * kFullProgress / size));
    *file_size = size;
    times[0] = detail.start_time;
    times[1] = elapsed;
    times[2] = remaining;
    // For a finished task remaining is 0: start 1000 and finish 1600 give 600 elapsed and 1600
    // again. For a running one it is now plus the remaining time.
    times[3] = state == DT_TASK_STATE_RUNNING || state == DT_TASK_STATE_SUCCESS ? detail.start_time + elapsed + remaining
                                                                                 : 0;
    times[4] = state_code(detail);
    times[5] = detail.fail_code;

    // When this lookup or the next one fails, its block stays as the caller cleared it.
    DT_TASK_HSC_INFO channel = {};
    if (dt_get_task_hsc_info(task_id, &channel) == SUCCESS) {
        hsc->commit_outcome = static_cast<u16>(channel.commit_outcome);
        hsc->channel_available = static_cast<u8>(channel.channel_available);
        hsc->channel_state = static_cast<u8>(channel.channel_state);
        hsc->speed = channel.channel_speed;
        hsc->received = channel.channel_received;
        hsc->error = channel.error_code;
    }
    DT_TASK_NIMBO_INFO cloud = {};
    if (dt_get_nimbo_task_info(task_id, &cloud) == SUCCESS) {
        nimbo->error = cloud.error_code;
        nimbo->state = cloud.nimbo_state;
        nimbo->cloud_status = static_cast<u16>(cloud.cloud_status);
        nimbo->cloud_progress = cloud.cloud_progress;
        nimbo->speed = cloud.cloud_speed;
        nimbo->received = cloud.cloud_received;
    }
}

u16 sub_progress(u64 downloaded, u64 size) {
    return size == 0 ? 0 : static_cast<u16>(std::min<u64>(kFullProgress, downloaded * kFullProgress / size));
}

// A progress record; *running tells whether the id stays in the set, *skip that the kind gives no
// record. A task that is gone gives the id and state code 15.
int fill_dynamic(u32 task_id, RC_DYNAMIC_TASK_INFO* record, std::string* name,
                 std::vector<RC_DYNAMIC_SUB_ENTRY>* entries, bool* running, bool* skip) {
    record->task_id = task_id;
    DT_TASK* task = dt_lookup_task(task_id);
    if (task == nullptr) {
        // running stays false, so the caller erases the id and the removal is reported once.
        record->state = RC_STATE_DELETED;
        return SUCCESS;
    }
    auto* detail = new DT_TASK_DETAIL();
    const int ret = dt_get_task_info(task, detail);
    if (ret != SUCCESS) {
        delete detail;
        return ret;
    }
    *running = detail->state == DT_TASK_STATE_RUNNING && !detail->is_deleted;
    // Tested after running is set, so a running task of these kinds stays in the set although it
    // gives no record.
    if (detail->type == DT_TASK_TYPE_TCID || detail->type == DT_TASK_TYPE_FILE) {
        *skip = true;
        delete detail;
        return SUCCESS;
    }
    name->assign(detail->file_name, strnlen(detail->file_name, sizeof detail->file_name));
    u32 times[6] = {};
    // A size of 0 is not replaced here, so progress stays 0 until the task's own size is known.
    fill_figures(*detail, task_id, false, &record->progress, &record->speed, &record->file_size, times, &record->hsc,
                 &record->nimbo);
    record->start_time = times[0];
    record->elapsed = times[1];
    record->remaining = times[2];
    record->finish_time = times[3];
    record->state = times[4];
    record->failure_code = times[5];
    if (dt_is_bt_type(detail->type)) {
        DT_BT_FILE_REPORT reports[RC_RUNNING_SUB_FILES] = {};
        u32 count = RC_RUNNING_SUB_FILES;
        if (dt_get_running_bt_file_info(task_id, reports, &count) == SUCCESS) {
            for (u32 i = 0; i < count && i < RC_RUNNING_SUB_FILES; ++i) {
                entries->push_back({reports[i].file_index, sub_progress(reports[i].download_data_size, reports[i].file_size),
                                    static_cast<u8>(reports[i].status), reports[i].fail_code});
            }
        }
        SET* changed = nullptr;
        if (dt_get_sub_index_set(task_id, &changed) == SUCCESS && changed != nullptr) {
            // Empties the task's own set, so a change is reported once. The node goes before the
            // lookup: a file that cannot be read is passed over and not tried again.
            while (set_size(changed) > 0) {
                SET_NODE* first = changed->end.left;
                const u16 index = dt_sub_index_of(first->element);
                set_erase_iterator(changed, first);
                DT_BT_FILE_REPORT report = {};
                MX_CALL_PARAM param = {};
                param.arg[0] = task_id;
                param.arg[1] = index;
                param.arg[2] = reinterpret_cast<uintptr_t>(&report);
                if (dt_get_bt_file_info(&param) != SUCCESS) continue;
                entries->push_back({index, sub_progress(report.download_data_size, report.file_size),
                                    static_cast<u8>(report.status), report.fail_code});
            }
        }
    }
    delete detail;
    return SUCCESS;
}

}  // namespace
