// Mini transfers: followed requests in a map by id, their events handed from the engine thread to
// the manager thread through a queue and a socket pair on the manager reactor, and the 1-second
// clean-up that tells each caller of the end.

#include "manager/core/mini_task.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/map.h"
#include "platform/memory.h"

namespace {

// One event on its way to the manager thread.
struct MINI_QUEUED_EVENT {
    // Null on the newest event. The zeroed block provides it, and the drain stops on it.
    MINI_QUEUED_EVENT* next;
    // Looked up again when the event is handled, because the request may have been cancelled while
    // the event was queued. A task pointer kept here could point to a freed record.
    u32 request_id;
    u32 kind;
    i32 result;
    u8* buffer;  // kind 4: ours, freed by the manager thread
    u32 length;
    // Held by value, so a queued header event does not depend on the engine's header structure
    // after the callback has returned.
    MINI_HTTP_HEADER header;  // kind 0
};

// Request id to MINI_TASK. The key is the id itself, stored in the pointer, so a key needs no
// memory of its own.
MAP g_mini_task_map;
SLAB* gp_mini_task_slab = nullptr;
// Slot of the one clean-up timer shared by all followed requests, or -1 while none is armed. A
// start arms a timer only when this is negative.
i32 g_timeout_id = -1;
int g_speed_limited = 0;
bool g_map_ready = false;  // manager thread
MX_CONNECTION* g_wake_connection = nullptr;  // manager thread

// The hand-over. The lock guards the queue, the wake-up end, the module-up flag, the count of
// starts in flight and every change of the map's membership, so that the engine thread may ask
// whether an id is followed. It is never held across an engine call (the engine thread may be
// waiting for it inside an event).
std::mutex g_hand_over;
// True while the wake-up channel is open. It is set after the map is ready and cleared before the
// queue is dropped, so an event accepted under the lock finds both usable.
bool g_up = false;
u32 g_starting = 0;  // starts in flight: their id is not in the map yet, their events are kept
// The writing end of the pair, used under the lock by the engine thread. The other end belongs to
// g_wake_connection.
int g_wake_fd = -1;
MINI_QUEUED_EVENT* g_queue_head = nullptr;
MINI_QUEUED_EVENT* g_queue_tail = nullptr;

// Widens the id to pointer size first, so that the cast is exact. mini_id_comp undoes it in the
// same way.
void* id_key(u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

int start_followed(const MINI_TRANSFER* transfer, bool post, u32 event_mode, u32 file_mode, u32* id);
int delete_task(MINI_TASK* task);
void remove_finished();
int on_timer(MX_TIMER_CONTAINER* container, i32 slot, void* argument);
int open_wake_channel();
void close_wake_channel();
void drop_queue();
int set_result(MX_CALL_PARAM* param, int result);

}  // namespace

// ---- start-up ----

int init_mini_task_module(void) {
    // A slab that is still there is used again, not replaced.
    if (gp_mini_task_slab == nullptr) {
        const int ret = mpool_create_slab(sizeof(MINI_TASK), 16, 0, &gp_mini_task_slab);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    map_init(&g_mini_task_map, mini_id_comp);
    g_map_ready = true;
    g_timeout_id = -1;
    g_speed_limited = 0;
    // Comes last because it raises g_up: from then on the engine thread may search the map. On
    // failure the map flag and the slab are taken back, so a later init starts afresh.
    const int ret = open_wake_channel();
    if (ret != SUCCESS) {
        g_map_ready = false;
        mpool_destory_slab(gp_mini_task_slab);
        gp_mini_task_slab = nullptr;
        return ret;
    }
    return SUCCESS;
}

int uninit_mini_task_module(void) {
    if (!g_map_ready) return SUCCESS;
    // The timer goes first, so no clean-up can run against a map and slab that are being taken
    // down.
    if (g_timeout_id >= 0) __mx_del_one_timer(g_timeout_id, __func__, __LINE__);
    g_timeout_id = -1;
    // Needs the map flag and the slab still in place: each task is looked up, removed and given
    // back here, and its caller is told. The channel, the flag and the slab follow in that order.
    mini_clear();
    close_wake_channel();
    g_map_ready = false;
    mpool_destory_slab(gp_mini_task_slab);
    gp_mini_task_slab = nullptr;
    return SUCCESS;
}

int mini_clear(void) {
    if (!g_map_ready) return SUCCESS;
    // Takes the first node anew each time instead of walking on, since delete_task erases the node
    // and the caller's report may change the map. A request started from such a report is ended by
    // this loop too. Unfinished tasks are reported with MINI_RESULT_UNKNOWN.
    while (map_size(&g_mini_task_map) > 0) {
        SET_NODE* node = g_mini_task_map.set.end.left;
        delete_task(static_cast<MINI_TASK*>(static_cast<PAIR*>(node->element)->value));
    }
    return SUCCESS;
}

// ---- requests ----

int mx_http_get_impl(MINI_HTTP_PARAM* param, u32* id) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    // The engine gets a local copy, so the caller's own structure is not the one it works on. A
    // request started this way gets no MINI_TASK: no map entry, no clean-up, and its events go to
    // the callback given in param.
    MINI_HTTP_PARAM copy = *param;
    return ikx_http_get(&copy, id);
}

int mx_http_post_impl(MINI_HTTP_PARAM* param, u32* id) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    MINI_HTTP_PARAM copy = *param;
    return ikx_http_post(&copy, id);
}

int mx_http_get(MX_CALL_PARAM* param) {
    return set_result(param, mx_http_get_impl(reinterpret_cast<MINI_HTTP_PARAM*>(param->arg[0]),
                                              reinterpret_cast<u32*>(param->arg[1])));
}

int mx_http_post(MX_CALL_PARAM* param) {
    return set_result(param, mx_http_post_impl(reinterpret_cast<MINI_HTTP_PARAM*>(param->arg[0]),
                                               reinterpret_cast<u32*>(param->arg[1])));
}

int mx_http_get_file(MX_CALL_PARAM* param) {
    const auto* transfer = reinterpret_cast<const MINI_TRANSFER*>(param->arg[0]);
    // Event mode 1 reports through event_callback, a header event and then a finished event. File
    // mode is forced to 1 whatever the transfer says, so a valid target is required.
    // start_followed refuses a null transfer or id.
    return set_result(param, start_followed(transfer, false, 1, 1, reinterpret_cast<u32*>(param->arg[1])));
}

int mx_post_mini_file_to_url(MX_CALL_PARAM* param) {
    const auto* transfer = reinterpret_cast<const MINI_TRANSFER*>(param->arg[0]);
    // Tested here because file_mode and request_id are read from the transfer before
    // start_followed can refuse a null one.
    if (transfer == nullptr) return set_result(param, ERR_INVALID_ARGUMENT);
    return set_result(param, start_followed(transfer, true, 0, transfer->file_mode, transfer->request_id));
}

int mx_get_mini_file_from_url(MX_CALL_PARAM* param) {
    const auto* transfer = reinterpret_cast<const MINI_TRANSFER*>(param->arg[0]);
    if (transfer == nullptr) return set_result(param, ERR_INVALID_ARGUMENT);
    // Event mode 0: the end is reported by one call of transfer.callback. The id is written
    // through the transfer's own request_id pointer, and a null pointer there is refused.
    return set_result(param, start_followed(transfer, false, 0, transfer->file_mode, transfer->request_id));
}

int mx_http_cancel(MX_CALL_PARAM* param) {
    const u32 id = static_cast<u32>(param->arg[0]);
    MINI_TASK* task = mini_get_task_from_map(id);
    // An id without a task may be one started by mx_http_get or mx_http_post, so the close goes
    // straight to the engine and its answer is returned.
    if (task == nullptr) return set_result(param, ikx_http_close(id));
    task->result = MINI_RESULT_CANCELLED;
    // Without this mark delete_task would report MINI_RESULT_UNKNOWN instead of the cancel. The
    // report is made before this call returns, not at the next clean-up.
    task->finished = 1;
    delete_task(task);
    return set_result(param, SUCCESS);
}

int mx_cancel_mini_task(MX_CALL_PARAM* param) { return mx_http_cancel(param); }

// ---- building blocks ----

int mini_task_malloc(MINI_TASK** out) {
    const int ret = mpool_take_record(gp_mini_task_slab, out);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Other code relies on the zeros: file 0 means not open, transferred 0 is the first write
    // offset, and status code 0 means no header has come.
    memset(*out, 0, sizeof(MINI_TASK));
    return SUCCESS;
}

int mini_task_free(MINI_TASK* task) {
    if (task == nullptr || gp_mini_task_slab == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_free_slip(gp_mini_task_slab, task);
}

int mini_add_task_to_map(MINI_TASK* task) {
    PAIR pair{id_key(task->request_id), task};
    // The lock keeps the engine thread from searching the tree while it is being rebalanced.
    std::lock_guard<std::mutex> guard(g_hand_over);
    return map_insert_node(&g_mini_task_map, &pair);
}

int mini_remove_task_from_map(u32 request_id) {
    std::lock_guard<std::mutex> guard(g_hand_over);
    return map_erase_node(&g_mini_task_map, id_key(request_id));
}

// Takes no lock itself. The engine thread calls it with g_hand_over held; on the manager thread,
// where the membership changes are made, it can be called without. Null when the id is not
// followed.
MINI_TASK* mini_get_task_from_map(u32 request_id) {
    if (!g_map_ready) return nullptr;
    void* value = nullptr;
    map_find_node(&g_mini_task_map, id_key(request_id), &value);
    return static_cast<MINI_TASK*>(value);
}

int mini_map_test(void) {
    if (!g_map_ready) return SUCCESS;
    for (SET_NODE* node = g_mini_task_map.set.end.left; node != &g_mini_task_map.set.end;
         node = successor(&g_mini_task_map.set, node)) {
    }
    return SUCCESS;
}

// Runs the same clean-up as the timer, on demand, and leaves the timer as it is.
int mini_scheduler(void) {
    remove_finished();
    return SUCCESS;
}

int mini_limit_speed(void) { return SUCCESS; }

int mini_unlimit_speed(void) {
    if (!g_speed_limited || mx_engine_table()->kx_check_running() != 1) return SUCCESS;
    int download = -1;
    int upload = -1;
    mx_settings_get_int_item("system.download_limit_speed", &download);
    mx_settings_get_int_item("system.upload_limit_speed", &upload);
    g_speed_limited = 0;
    return ikx_set_limit_speed(download, upload);
}

int mini_id_comp(void* a, void* b) {
    const uintptr_t left = reinterpret_cast<uintptr_t>(a);
    const uintptr_t right = reinterpret_cast<uintptr_t>(b);
    // Compared, not subtracted: ids 1 and 4000000000 give -1 here, while their difference cut to
    // 32 bits would be 294967297, a positive number and the wrong order.
    if (left < right) return -1;
    return left > right ? 1 : 0;
}

u32 mini_task_count(void) { return g_map_ready ? map_size(&g_mini_task_map) : 0; }

i32 mini_timer_slot(void) { return g_timeout_id; }

// ---- the engine thread's side ----

int mini_http_resp_callback(MINI_HTTP_EVENT* event) {
    if (event == nullptr) return -1;
    std::lock_guard<std::mutex> guard(g_hand_over);
    // While a start is in flight, events of every id are accepted, as the new id is not yet known
    // here. Those that turn out to belong to no task are dropped by handle_event, and drain_queue
    // frees their buffers.
    bool followed = g_up && (g_starting > 0 || mini_get_task_from_map(event->request_id) != nullptr);
    // Data that will not be queued ends here. An empty piece of a followed request is still a
    // success; a piece of an unfollowed one gives -1.
    if (event->kind == MINI_HTTP_EVENT_DATA && (!followed || event->received == 0)) {
        yb_free(event->buffer);  // ours in any case: nobody else frees it
        return followed ? SUCCESS : -1;
    }
    if (!followed) return -1;
    switch (event->kind) {
    case MINI_HTTP_EVENT_BUFFER_WANTED: {
        // A size of 0 is refused. Otherwise the buffer is allocated here, filled by the engine and
        // handed back with a data event, whose handling frees it.
        if (*event->buffer_size == 0) return -1;
        void* buffer = nullptr;
        const int ret = yb_malloc(*event->buffer_size, &buffer);
        if (ret != SUCCESS) return ret;
        *event->buffer_out = static_cast<u8*>(buffer);
        return SUCCESS;
    }
    case MINI_HTTP_EVENT_BODY_WANTED:
        return -1;  // no piece: the body buffer is the whole body
    case MINI_HTTP_EVENT_HEADER:
    case MINI_HTTP_EVENT_DATA:
    case MINI_HTTP_EVENT_FINISHED:
        break;
    default:
        return SUCCESS;
    }
    void* block = nullptr;
    const int ret = yb_malloc(sizeof(MINI_QUEUED_EVENT), &block);
    if (ret != SUCCESS) {
        // The piece did not reach the queue, so drain_queue will not see it and it has to be freed
        // here.
        if (event->kind == MINI_HTTP_EVENT_DATA) yb_free(event->buffer);
        return ret;
    }
    auto* queued = static_cast<MINI_QUEUED_EVENT*>(block);
    memset(queued, 0, sizeof(*queued));
    queued->request_id = event->request_id;
    queued->kind = event->kind;
    queued->result = event->result;
    queued->buffer = event->buffer;
    queued->length = event->received;
    if (event->kind == MINI_HTTP_EVENT_HEADER && event->header != nullptr) queued->header = *event->header;
    // One wake-up serves a whole batch, because the drain takes everything. If three events arrive
    // before the manager thread runs, the first sends the byte and the other two are only linked.
    const bool was_empty = g_queue_head == nullptr;
    if (was_empty) {
        g_queue_head = queued;
    } else {
        g_queue_tail->next = queued;
    }
    g_queue_tail = queued;
    if (was_empty && g_wake_fd >= 0) {
        const char wake = 1;
        // A full pair already holds a wake-up.
        (void)send(g_wake_fd, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return SUCCESS;
}

namespace {

int set_result(MX_CALL_PARAM* param, int result) {
    if (param != nullptr) param->result = result;
    return result;
}

// The target of a file-mode request, checked before anything starts and again at the open: a
// valid name, an existing directory, and a path that stays inside it.
int target_path(const MINI_TRANSFER& transfer, char* path, u32 size) {
    // Each stated length must match the text exactly and leave room for the terminator. For
    // "a.bin" only 5 passes: 4 would cut the name, and 6 would claim a character past its end.
    if (transfer.directory_length == 0 || transfer.directory_length >= MINI_DIRECTORY_SIZE ||
        transfer.file_name_length == 0 || transfer.file_name_length >= MINI_FILE_NAME_SIZE ||
        strnlen(transfer.directory, MINI_DIRECTORY_SIZE) != transfer.directory_length ||
        strnlen(transfer.file_name, MINI_FILE_NAME_SIZE) != transfer.file_name_length ||
        yb_is_file_name_valid(transfer.file_name) != 1) {
        return MINI_ERR_BAD_TARGET;
    }
    // An empty path is refused as well, even when the test says the name lies inside.
    if (yb_path_is_inside(transfer.directory, transfer.file_name, path, size) != 1 || path[0] == '\0') {
        return MINI_ERR_BAD_TARGET;
    }
    return SUCCESS;
}

int start_followed(const MINI_TRANSFER* transfer, bool post, u32 event_mode, u32 file_mode, u32* id) {
    // These refusals, and the target test below, come before the engine is asked, so nothing has
    // to be undone.
    if (transfer == nullptr || id == nullptr || !g_map_ready) return ERR_INVALID_ARGUMENT;
    if (file_mode == 1) {
        char path[YB_PATH_BUFFER_SIZE];
        const int ret = target_path(*transfer, path, sizeof(path));
        if (ret != SUCCESS) return ret;
    }
    // The engine reports to mini_http_resp_callback, not to the caller. The caller's callbacks
    // stay in the transfer, which is kept in the task for the report.
    MINI_HTTP_PARAM param{};
    param.url = transfer->url;
    param.url_length = transfer->url_length;
    param.referer = transfer->referer;
    param.referer_length = transfer->referer_length;
    param.cookie = transfer->cookie;
    param.cookie_length = transfer->cookie_length;
    memcpy(param.reserved, transfer->words, sizeof(param.reserved));
    param.body_length = transfer->body_length;
    param.send_gzip = transfer->send_gzip;
    param.accept_gzip = transfer->accept_gzip;
    param.body_buffer = transfer->body_buffer;
    param.body_buffer_length = transfer->body_buffer_length;
    param.callback = mini_http_resp_callback;
    param.user_data = transfer->user_data;
    param.timeout = transfer->timeout;

    // Events of the new request may come before its id is in the map: they are kept meanwhile.
    {
        std::lock_guard<std::mutex> guard(g_hand_over);
        // Raised before the engine call and lowered after the map insert, so there is no moment at
        // which an event of this request is taken for an unfollowed one. The lock is released in
        // between, as the engine call must run without it.
        g_starting++;
    }
    u32 request_id = 0;
    int ret = post ? ikx_http_post(&param, &request_id) : ikx_http_get(&param, &request_id);
    MINI_TASK* task = nullptr;
    if (ret == SUCCESS) {
        ret = mini_task_malloc(&task);
        if (ret == SUCCESS) {
            task->request_id = request_id;
            task->transfer = *transfer;
            task->transfer.file_mode = file_mode;
            task->event_mode = event_mode;
            ret = mini_add_task_to_map(task);
            // A task that is not in the map would not be found by the clean-up, so it goes back to
            // the slab here. The close below then ends the request on the engine.
            if (ret != SUCCESS) mini_task_free(task);
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_hand_over);
        g_starting--;
    }
    if (ret != SUCCESS) {
        // An id of 0 means that the engine started nothing. Otherwise the request is running
        // without a task and must be stopped. The caller's id is left unwritten on failure.
        if (request_id != 0) ikx_http_close(request_id);
        return yb_pass_up(ret);
    }
    *id = request_id;
    // One timer serves all requests. If it cannot be armed the request still runs, the slot stays
    // at -1 and the next start tries again.
    if (g_timeout_id < 0) {
        const int slot = __mx_add_one_timer(on_timer, nullptr, MINI_CLEAN_UP_SECONDS, "mini_add_task_to_map");
        if (slot >= 0) g_timeout_id = slot;
    }
    return SUCCESS;
}

void close_file(MINI_TASK* task) {
    if (task->file != 0) yb_close_ex(static_cast<int>(task->file));
    // Zero marks the file as closed, so that a second call, such as the one in delete_task after
    // fail_task, does nothing.
    task->file = 0;
}

// The end of a request that failed on the manager thread: it is closed on the engine, so nothing
// more comes for it, and reported at the next clean-up.
void fail_task(MINI_TASK* task, int error) {
    // The task stays in the map with its error. Events still queued for it are ignored because
    // finished is set, and delete_task reports the error later.
    task->result = error;
    task->finished = 1;
    close_file(task);
    ikx_http_close(task->request_id);
}

int open_target(MINI_TASK* task) {
    char path[YB_PATH_BUFFER_SIZE];
    // Checked again because the directory may have changed since the start, which can be long
    // before the first data piece.
    int ret = target_path(task->transfer, path, sizeof(path));
    if (ret != SUCCESS) return ret;
    // Never through a link planted at the name; an older file of that name is replaced whole.
    u32 fd = 0;
    ret = yb_open_ex(path, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW | YB_OPEN_TRUNCATE, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    task->file = fd;
    return SUCCESS;
}

// Writes all of a data piece at the current offset; a short write goes on with the rest.
int write_data(MINI_TASK* task, const u8* data, u32 length) {
    // The file is opened by the first data piece. A request that ends without data therefore
    // creates no file and leaves an older one of that name untouched.
    if (task->file == 0) {
        const int ret = open_target(task);
        if (ret != SUCCESS) return ret;
    }
    while (length > 0) {
        u32 written = 0;
        // The count of bytes written so far is also the offset. With 5000 written and a piece of
        // 1000, a write of 600 moves the offset to 5600 and leaves 400 for the next round.
        const int ret = yb_pwrite(static_cast<int>(task->file), data, length, task->transferred, &written);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // A write that makes no progress would keep this loop running for ever, so it counts as an
        // error.
        if (written == 0) return EIO;
        task->transferred += written;
        data += written;
        length -= written;
    }
    return SUCCESS;
}

void handle_event(const MINI_QUEUED_EVENT& event) {
    MINI_TASK* task = mini_get_task_from_map(event.request_id);
    // The request was cancelled or cleaned up while this event was queued.
    if (task == nullptr) return;
    switch (event.kind) {
    case MINI_HTTP_EVENT_HEADER:
        task->header = event.header;
        break;
    case MINI_HTTP_EVENT_DATA: {
        // After a failure the file is closed and file is 0, so a late piece would open the target
        // again and truncate it.
        if (task->finished) break;
        if (task->transfer.file_mode != 1) {
            // Without a file only the length is counted; drain_queue frees the bytes afterwards.
            task->transferred += event.length;
            break;
        }
        const int ret = write_data(task, event.buffer, event.length);
        if (ret != SUCCESS) fail_task(task, ret);
        break;
    }
    case MINI_HTTP_EVENT_FINISHED:
        if (task->finished) break;  // ended here first: that result stands
        task->result = event.result;
        // A transfer reported done must be on the disk: the writes themselves do not sync.
        if (task->result == SUCCESS && task->file != 0) {
            const int synced = yb_fdatasync(static_cast<int>(task->file));
            // A failed sync turns a success into that error, so the caller does not take the file
            // for complete.
            if (synced != SUCCESS) task->result = yb_pass_up(synced);
        }
        task->finished = 1;
        // Only closes the file and marks the end. The task stays in the map until the next
        // clean-up reports it.
        close_file(task);
        break;
    default:
        break;
    }
}

// Takes the whole queue and handles it in order on the manager thread.
void drain_queue() {
    MINI_QUEUED_EVENT* event = nullptr;
    {
        // Held just long enough to unhook the list. Events are then handled without the lock,
        // since handle_event may write to the disk or close a request on the engine, which must
        // not happen under it. Events that arrive meanwhile start a new queue and a new wake-up.
        std::lock_guard<std::mutex> guard(g_hand_over);
        event = g_queue_head;
        g_queue_head = nullptr;
        g_queue_tail = nullptr;
    }
    while (event != nullptr) {
        MINI_QUEUED_EVENT* next = event->next;
        handle_event(*event);
        yb_free(event->buffer);
        yb_free(event);
        event = next;
    }
}

// Frees waiting events unhandled. It runs after g_up is cleared, so no new ones can join.
void drop_queue() {
    std::lock_guard<std::mutex> guard(g_hand_over);
    while (g_queue_head != nullptr) {
        MINI_QUEUED_EVENT* next = g_queue_head->next;
        yb_free(g_queue_head->buffer);
        yb_free(g_queue_head);
        g_queue_head = next;
    }
    g_queue_tail = nullptr;
}

void report(const MINI_TASK& task, const MINI_HTTP_HEADER& head, i32 result) {
    const MINI_TRANSFER& transfer = task.transfer;
    // Modes other than 1 get one call with the result, the caller's words and the header, which is
    // all zeros when none came.
    if (task.event_mode != 1) {
        if (transfer.callback != nullptr) transfer.callback(transfer.user_data, result, transfer.words, &head);
        return;
    }
    if (transfer.event_callback == nullptr) return;
    // Status 0 means that no header arrived, for instance when the connection failed; the caller
    // then gets the finished event alone.
    if (head.status_code != 0) {
        MINI_HTTP_HEADER shown = head;
        // Fills in a missing length from the bytes counted. A successful 200 with length 0 and
        // 7340 bytes received is shown as 7340. The change is made on a copy, so the task's header
        // stays as it came.
        if (result == 0 && shown.status_code == 200 && shown.content_length == 0) {
            shown.content_length = task.transferred;
        }
        MINI_HTTP_EVENT event{};
        event.request_id = task.request_id;
        event.user_data = transfer.user_data;
        event.kind = MINI_HTTP_EVENT_HEADER;
        event.header = &shown;
        transfer.event_callback(&event);
    }
    MINI_HTTP_EVENT event{};
    event.request_id = task.request_id;
    event.user_data = transfer.user_data;
    event.kind = MINI_HTTP_EVENT_FINISHED;
    event.result = result;
    transfer.event_callback(&event);
}

// The one way a followed request ends: closed on the engine, out of the map, back to the slab,
// then its caller is told.
int delete_task(MINI_TASK* task) {
    // A task that is not finished was ended from outside, as mini_clear does, and has no result of
    // its own.
    const i32 result = task->finished ? task->result : MINI_RESULT_UNKNOWN;
    close_file(task);
    ikx_http_close(task->request_id);
    // Out of the map before the record is freed, so the engine thread cannot find a freed task.
    mini_remove_task_from_map(task->request_id);
    MINI_TASK copy = *task;  // the caller may start a new request from its report
    mini_task_free(task);
    report(copy, copy.header, result);
    return SUCCESS;
}

void remove_finished() {
    if (!g_map_ready) return;
    // Drained first, so that a finished event still waiting in the queue counts in this round.
    drain_queue();
    for (;;) {
        MINI_TASK* done = nullptr;
        // The search starts again after every delete, because the node just visited is gone and
        // the caller's report may have added or cancelled requests.
        for (SET_NODE* node = g_mini_task_map.set.end.left; node != &g_mini_task_map.set.end;
             node = successor(&g_mini_task_map.set, node)) {
            auto* task = static_cast<MINI_TASK*>(static_cast<PAIR*>(node->element)->value);
            if (task->finished) {
                done = task;
                break;
            }
        }
        if (done == nullptr) return;
        delete_task(done);
    }
}

int on_timer(MX_TIMER_CONTAINER* /*container*/, i32 /*slot*/, void* /*argument*/) {
    remove_finished();
    // Armed again while requests remain. During remove_finished the slot still holds the old
    // number, so a request started from a report does not arm a second timer; it is counted here
    // instead.
    if (map_size(&g_mini_task_map) > 0) {
        const int slot = __mx_add_one_timer(on_timer, nullptr, MINI_CLEAN_UP_SECONDS, "mini_handle_timeout");
        g_timeout_id = slot >= 0 ? slot : -1;
    } else {
        g_timeout_id = -1;
    }
    return SUCCESS;
}

int on_wake(MX_CONNECTION* /*connection*/, const char* /*data*/, u32 /*length*/) {
    // The byte's value means nothing. Data is written at once, but the end of a request is
    // reported later, by the clean-up.
    drain_queue();
    return SUCCESS;
}

int on_wake_error(MX_CONNECTION* /*connection*/, int error) {
    running_logger("mini transfers: wake-up channel failed: %d", error);
    return SUCCESS;
}

int on_wake_close(MX_CONNECTION* /*connection*/) {
    // Forgets the connection, so that close_wake_channel does not close it a second time.
    g_wake_connection = nullptr;
    return SUCCESS;
}

// Accepts whatever has arrived as one message, so several wake-up bytes can be taken together.
int whole_buffer(const char* /*buffer*/, u32 length) { return static_cast<int>(length); }

int open_wake_channel() {
    MX_REACTOR* reactor = mx_get_reactor();
    if (reactor == nullptr) return -1;
    int pair[2];
    // Non-blocking, so neither thread can stall on the pair, and closed on exec, so child programs
    // do not inherit it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    MX_HANDLER_TABLE handlers{};
    handlers.close = on_wake_close;
    handlers.error = on_wake_error;
    handlers.message = on_wake;
    MX_CODEC_TABLE codec{};
    codec.validator = whole_buffer;
    MX_CONNECTION* connection = mx_connection_over_fd(pair[0], MX_SOCKET_TCP, &codec, &handlers);
    if (connection == nullptr) {
        close(pair[1]);
        return MX_ERR_NO_MEMORY;
    }
    const int ret = mx_reactor_register(reactor, connection);
    if (ret != SUCCESS) {
        _mx_do_close_socket(connection);
        close(pair[1]);
        return ret;
    }
    // Everything that can fail is behind us. The writing end and g_up are then set together under
    // the lock, so the engine thread sees both or neither.
    g_wake_connection = connection;
    std::lock_guard<std::mutex> guard(g_hand_over);
    g_wake_fd = pair[1];
    g_up = true;
    return SUCCESS;
}

void close_wake_channel() {
    {
        std::lock_guard<std::mutex> guard(g_hand_over);
        // From here on the callback refuses events and frees their data. Closing the descriptor
        // under the same lock keeps a send from using a closed, perhaps reused, number.
        g_up = false;
        if (g_wake_fd >= 0) close(g_wake_fd);
        g_wake_fd = -1;
    }
    drop_queue();
    if (g_wake_connection != nullptr) _mx_do_close_socket(g_wake_connection);
    g_wake_connection = nullptr;
}

}  // namespace
