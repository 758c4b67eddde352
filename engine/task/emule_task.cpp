// The eMule task's life: module start, create, start, stop, delete, the one-second refresh, the
// task list with its 60-s timer, and the sources that reach a task from the server link, KAD and
// the link itself. The hub queries are emule_task_query.cpp. Engine thread only.
#include "engine/task/emule_task.h"

#include <string.h>

#include "async/engine_loop.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_naming.h"
#include "engine/emule/ed2k_link.h"
#include "engine/emule/emule_file_check.h"
#include "engine/emule/emule_notify.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_server.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_tag.h"
#include "engine/emule/emule_upload_calls.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_records.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/emule_task_query.h"
#include "engine/task/task_manager.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/url_coding.h"

namespace {

// The stop values tell the reporter why a task ended. The tag values are one-byte tag names, which
// the KAD handler turns into one-character strings.
enum : u32 {
    kStopReportStopped = 1,
    kStopReportFailed = 4,
    kTagKadSourceIp = 0xFE,
    kTagKadSourcePort = 0xFD,
};

LIST g_tasks;  // EMULE_TASK*, started ones
LIST g_made;   // EMULE_TASK*, every task alive: the notices name only these
// Until list_init has run, the list heads hold null links that must not be followed, so each walk
// tests this flag first.
bool g_list_ready = false;
// This and g_kind_registered remember whether this module did the registering, so that uninit
// withdraws only its own entries.
bool g_notify_registered = false;
u32 g_timer_id = 0;
// Counts allocated task blocks: up in emule_create_task, down when a block is freed.
u32 g_live_tasks = 0;
bool g_kind_registered = false;

// Compares addresses only, and finds nothing while the lists are not ready.
LIST_NODE* made_node(const TASK* task) {
    for (LIST_NODE* n = g_made.next; g_list_ready && n != &g_made; n = n->next)
        if (&static_cast<EMULE_TASK*>(n->element)->base == task) return n;
    return nullptr;
}

// A task head of kind 2 that this module made (the data manager also serves heads of others).
EMULE_TASK* as_emule(TASK* task) {
    // Each entry that receives a bare TASK comes through here. The cast relies on base lying at
    // the very start of EMULE_TASK; moving that member would break it.
    if (task == nullptr || task->kind != TASK_KIND_EMULE || made_node(task) == nullptr) return nullptr;
    return reinterpret_cast<EMULE_TASK*>(task);
}

bool running(const EMULE_TASK* task) { return task->base.state == TASK_STATE_RUNNING; }

// ---- the kind's operations ----

int kind_create(const void* record, TASK** out) {
    // A failed create can still hand back a task whose data manager is closing, so the head is
    // passed on whatever the result.
    EMULE_TASK* task = nullptr;
    int ret = emule_create_task(static_cast<const EMULE_CREATE_PARAM*>(record), &task);
    *out = task != nullptr ? &task->base : nullptr;
    return ret;
}
// A head that as_emule does not know becomes null here, and the called function answers that with
// ERR_INVALID_ARGUMENT.
int kind_start(TASK* task) { return emule_start_task(as_emule(task)); }
int kind_stop(TASK* task) { return emule_stop_task(as_emule(task)); }
int kind_remove(TASK* task) { return emule_delete_task(as_emule(task)); }
int kind_update(TASK* task) { return emule_update_task_info(as_emule(task)); }
int kind_has_gcid(TASK* task, const u8* gcid, int) { return emule_is_task_exist_by_gcid(task, gcid); }

// Entries are matched by position, so their order must follow the struct; null marks an operation
// this kind does not supply.
const TM_TASK_KIND_OPS kKindOps = {kind_create, kind_start, kind_stop, kind_remove, kind_update,
                                   nullptr,     kind_has_gcid, nullptr, nullptr, nullptr};

// ---- the data manager's answers ----

void fill_report(TASK* task, EMB_EMULE_TASK* report) {
    EMULE_TASK* t = as_emule(task);
    if (t == nullptr || report == nullptr) return;
    emule_query_fill_report(t, report);
}

int hub_has_no_record(TASK* task) {
    EMULE_TASK* t = as_emule(task);
    return t != nullptr && t->hub_has_no_record == 1 ? 1 : 0;
}

// The way back from the data manager to its task: success, failure, the end of a delayed close,
// and two questions. Also filled by position.
const EMULE_DM_TASK_OPS kDmOps = {emule_notify_task_success, emule_notify_task_failed, emule_notify_task_delete,
                                  fill_report, hub_has_no_record};

// Looks among started tasks only, so a pipe that asks for a task still idle gets null.
void* find_data_manager(const u8* file_hash) {
    EMULE_DATA_MANAGER* dm = nullptr;
    emule_get_data_manager_by_file_id(file_hash, &dm);
    return dm;
}

const EMULE_NOTIFY_HANDLERS kNotify = {emule_notify_find_source_to_task, emule_task_notify_client_id_change};

int can_abandon(void*, RESOURCE*) { return 1; }

// Timer results other than a timeout do no work.
int timer_fired(MSG_INFO*, int result, i16, u32, u32) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    return emule_task_handle_timeout();
}

void send_stop_report(EMULE_TASK* task, u32 kind) {
    if (task->data_manager == nullptr) return;
    EMB_EMULE_TASK report;
    emule_fill_report(task->data_manager, &report);
    emb_reporter_emule_stop_task(&report, nullptr, kind);
}

void free_link_sources(EMULE_TASK* task) {
    // The list owns its source blocks, so those that never reached the connect manager are freed
    // here.
    void* element = nullptr;
    while (list_pop(&task->link_sources, &element) == SUCCESS && element != nullptr) yb_free(element);
}

// The task leaves g_made before its block goes, so a later notice no longer finds it. Nothing here
// touches g_tasks or the data manager: the caller must have dealt with both.
void free_task(EMULE_TASK* task) {
    LIST_NODE* node = made_node(&task->base);
    // After module uninit the node is no longer found, yet the block must still be freed.
    if (node != nullptr) list_erase(&g_made, node);
    free_link_sources(task);
    yb_free(task);
    g_live_tasks--;
}

// The connect manager, dispatcher and sources go; the data manager is the caller's.
void release_parts(EMULE_TASK* task) {
    cm_uninit_emule_connect_manager(&task->connect_manager);
    ds_unit_dispatcher(&task->dispatcher);
}

// Terminated copy of the link: the parser edits its text in place.
int parse_link(const char* text, ED2K_LINK* link) {
    char copy[EMULE_TASK_LINK_MAX + 1];
    // Looking one character past the limit tells a link of exactly the maximum length, which fits
    // with its terminator, from one that is too long and is refused instead of cut.
    const size_t length = strnlen(text, EMULE_TASK_LINK_MAX + 1);
    if (length > EMULE_TASK_LINK_MAX) return EMULE_ERR_BAD_LINK;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return emule_extract_ed2k_link(copy, link) == SUCCESS ? static_cast<int>(SUCCESS)
                                                          : static_cast<int>(EMULE_ERR_BAD_LINK);
}

// A given name replaces the link's; it is repaired as the link's own name is, so it never leaves
// the save directory.
int take_name(const char* name, ED2K_LINK* link) {
    // No name given is not an error: the link's own name stays.
    if (name == nullptr || name[0] == '\0') return SUCCESS;
    // A name that fills the limit without leaving room for the terminator is refused, so the copy
    // below needs link->name to hold EMULE_TASK_NAME_MAX bytes.
    const size_t length = strnlen(name, EMULE_TASK_NAME_MAX);
    if (length >= EMULE_TASK_NAME_MAX) return EMULE_ERR_NO_NAME;
    memcpy(link->name, name, length);
    link->name[length] = '\0';
    if (yb_is_file_name_valid(link->name) != 1) yb_get_valid_name(link->name, sizeof link->name, nullptr);
    return link->name[0] != '\0' ? static_cast<int>(SUCCESS) : static_cast<int>(EMULE_ERR_NO_NAME);
}

// A root of nothing but zeros is how the link says it carries none.
bool ed2k_aich_present(const ED2K_LINK* link) {
    for (u8 byte : link->aich_root)
        if (byte != 0) return true;
    return false;
}

// The data manager comes first because the connect manager and dispatcher are built on it. On
// failure the connect manager is undone here, but the data manager stays in the task for the
// caller to close, since that close may have to wait.
int build_parts(EMULE_TASK* task, ED2K_LINK* link, const char* path) {
    int ret = emule_create_data_manager(&task->data_manager, link, path, &task->base);
    if (ret != SUCCESS) return ret;
    if (link->part_hashes != nullptr) emule_set_part_hash(task->data_manager, link->part_hashes, link->part_hash_len);
    if (ed2k_aich_present(link)) emule_set_aich_hash(task->data_manager, link->aich_root, ED2K_AICH_ROOT_SIZE);
    task->connect_manager.task = &task->base;
    ret = cm_init_emule_connect_manager(&task->connect_manager, task->data_manager, can_abandon,
                                        emule_get_pipe_function_table());
    if (ret != SUCCESS) return ret;
    // The base pointers are set only once the part behind them is ready.
    task->base.connect_manager = &task->connect_manager;
    // A link may also name an HTTP source, which joins the same connect manager as the peers.
    if (link->http_url[0] != '\0')
        cm_add_server_resource(&task->connect_manager, 0, link->http_url, static_cast<u32>(strlen(link->http_url)),
                               nullptr, 0, 0);
    DISPATCHER_DATA_INTERFACE data;
    ret = emule_set_dispatch_interface(task->data_manager, &data);
    if (ret == SUCCESS) ret = ds_init_dispatcher(&task->dispatcher, &data, &task->connect_manager);
    if (ret != SUCCESS) {
        // Only the connect manager is undone: the dispatcher did not come up, and the base pointer
        // must not keep pointing at a part that is gone.
        cm_uninit_emule_connect_manager(&task->connect_manager);
        task->base.connect_manager = nullptr;
        return ret;
    }
    task->base.dispatcher = &task->dispatcher;
    return SUCCESS;
}

// Server, KAD and link can all name the same peer, so a source already present counts as success.
int add_source(EMULE_TASK* task, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
    int ret = cm_add_emule_resource(&task->connect_manager, client_id, port, server_ip, server_port);
    return ret == CM_ERR_EMULE_RES_EXISTS ? static_cast<int>(SUCCESS) : ret;
}

// Steps 3 to 7 of the start: the queries and the link's sources.
int start_sources(EMULE_TASK* task) {
    EMULE_DATA_MANAGER* dm = task->data_manager;
    // The hub is asked only when no such query is running and the data manager has no mapping yet.
    if (emule_enable_p2sp() && task->emule_info_state != EMULE_QUERY_RUNNING && !dm->hub_mapped)
        emule_query_emule_info(task, dm->file_hash, dm->file_size);
    if (emule_enable_kad()) res_query_kad(&task->requester, dm->file_hash, dm->file_size);
    emule_server_query_source(dm->file_hash, dm->file_size);
    emule_task_query_emule_tracker(task);
    int ret = SUCCESS;
    void* element = nullptr;
    // Popping empties the list as it goes, so each link source is added once and its block freed
    // here, whether or not the add worked.
    while (list_pop(&task->link_sources, &element) == SUCCESS && element != nullptr) {
        auto* source = static_cast<ED2K_LINK_SOURCE*>(element);
        ret = add_source(task, source->ip, source->port, 0, 0);
        yb_free(source);
    }
    return ret;
}

// A file of the link's name and size was there: it is the download only when its ed2k hash is the
// link's. Any other file is left as it is and the download lands beside it under a free name.
void present_checked(void* user, int result, int same) {
    auto* task = static_cast<EMULE_TASK*>(user);
    // The check is over, so its handle is forgotten first; a later stop or delete must not cancel
    // it again.
    task->present_check = nullptr;
    if (!running(task)) return;
    // A check that failed to read the file counts as a different file, so only a proven match
    // completes the task.
    if (result == SUCCESS && same == 1) {
        emule_notify_task_success(&task->base);
        return;
    }
    logger_printf("emule task %u: the file found under its name is another file; downloading beside it",
             task->base.task_id);
    // With the mark cleared, the queries that emule_start_task held back are sent now.
    task->data_manager->file_present = 0;
    start_sources(task);
}

int check_present_file(EMULE_TASK* task) {
    EMULE_DATA_MANAGER* dm = task->data_manager;
    char name[FILE_INFO_NAME_SIZE + 4];
    u32 length = sizeof name;
    // This call returns the name without its temporary suffix, which is the name the finished file
    // would have.
    int ret = emule_get_task_file_name(&task->base, name, &length);
    char path[FILE_INFO_PATH_SIZE + FILE_INFO_NAME_SIZE + 4];
    // snprintf returns the length it wanted, so a result at or above the buffer size means a cut
    // path, which would name another file. The two parts are joined with nothing between them, so
    // file_path must already end in a separator.
    if (ret == SUCCESS &&
        snprintf(path, sizeof path, "%s%s", dm->file_info.file_path, name) >= static_cast<int>(sizeof path))
        ret = EMULE_ERR_NO_NAME;
    // On success the answer arrives in present_checked; on failure the caller goes on to download.
    if (ret == SUCCESS)
        ret = emule_file_check_start(path, dm->file_size, dm->file_hash, present_checked, task, &task->present_check);
    return ret;
}

// ---- the upload side ----

// eMule peers that ask for a slot register with the upload manager, which chokes and unchokes
// them; P2P peers of an eMule task read its data through the upload file manager.
int choke_emule_peer(DATA_PIPE* pipe, int choke) {
    // Only 1 chokes; other values are passed on as 0, which unchokes.
    return emule_pipe_choke_remote(reinterpret_cast<EMULE_PIPE*>(pipe), choke == 1 ? 1 : 0);
}
const ULM_PIPE_HOOKS kEmulePipeHooks = {choke_emule_peer, nullptr, nullptr};
const EMULE_UPLOAD_CALLS kEmuleUploadCalls = {ulm_add_pipe_by_file_hash, ulm_remove_pipe, ulm_unchoke_pipe,
                                              ulm_is_pipe_unchoked};

// Carries the upload side's two-argument callback through a disk read whose own callback has five.
struct EmuleReadUser {
    void (*done)(void*, int);
    void* user;
};
int emule_read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32) {
    // The fields are copied out and the block freed before the callback runs, so nothing of this
    // read is left whatever the callback does.
    auto* u = static_cast<EmuleReadUser*>(user);
    void (*done)(void*, int) = u->done;
    void* inner = u->user;
    yb_free(u);
    done(inner, result);
    return SUCCESS;
}
// A range copied from memory at once is done at once; a queued disk read completes later.
int emule_task_read(void* dm, i32, RANGE_DATA_BUFFER* request, void (*done)(void*, int), void* user) {
    // Ownership of the block follows the result: a queued read leaves it to emule_read_done, any
    // other result has it freed here. Freeing it in both places would be a double free.
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EmuleReadUser), &block);
    if (ret != SUCCESS) return ret;
    auto* u = static_cast<EmuleReadUser*>(block);
    *u = EmuleReadUser{done, user};
    ret = emule_read_data(static_cast<EMULE_DATA_MANAGER*>(dm), request, emule_read_done, u);
    if (ret == FILE_INFO_READ_QUEUED) return ret;
    yb_free(u);
    // On this path done runs before the function returns, so the caller must be ready for it. On
    // an error done is not called and the return value alone tells.
    if (ret == SUCCESS) done(user, SUCCESS);
    return ret;
}
const UFM_TASK_DATA_OPS kEmuleReads = {nullptr, nullptr, nullptr, emule_task_read};

// Registers or withdraws the three upload hooks as one set; null withdraws each.
void join_upload_side(bool join) {
    ulm_register_pipe_hooks(PIPE_TYPE_EMULE, join ? &kEmulePipeHooks : nullptr);
    ufm_register_task_data_ops(UFM_DATA_EMULE, join ? &kEmuleReads : nullptr);
    emule_set_upload_calls(join ? &kEmuleUploadCalls : nullptr);
}

}  // namespace

// ---- module ----

int emule_task_module_init(void) {
    list_init(&g_tasks);
    list_init(&g_made);
    g_list_ready = true;
    // The timer is the only step that can fail the init. It comes before the registrations, so a
    // failure has just the ready flag to take back.
    int ret = start_timer(timer_fired, MSG_NOTICE_FOREVER, EMULE_TASK_TIMER_MS, 0, nullptr, &g_timer_id);
    if (ret != SUCCESS) {
        g_list_ready = false;
        return ret;
    }
    // A kind a test has put in place of this one keeps its place.
    g_kind_registered = tm_get_task_kind_ops(TASK_KIND_EMULE) == nullptr;
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_EMULE, &kKindOps);
    emule_dm_set_task_ops(&kDmOps);
    // Handlers a test has put in place keep their place.
    g_notify_registered = !emule_notify_has_handlers();
    if (g_notify_registered) emule_notify_set_handlers(&kNotify);
    emule_pipe_set_data_manager_finder(find_data_manager);
    emule_task_query_init();
    // The handler is set only when KAD is enabled, while uninit clears it without asking.
    if (emule_enable_kad()) res_query_register_kad_res_handler(emule_kad_notify_find_sources);
    join_upload_side(true);
    return SUCCESS;
}

int emule_task_module_uninit(void) {
    // The outward hooks go before the lists are cleared, so no callback arrives for a list that is
    // being taken down.
    join_upload_side(false);
    res_query_register_kad_res_handler(nullptr);
    emule_pipe_set_data_manager_finder(nullptr);
    if (g_notify_registered) emule_notify_set_handlers(nullptr);
    g_notify_registered = false;
    emule_dm_set_task_ops(nullptr);
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_EMULE, nullptr);
    g_kind_registered = false;
    if (g_timer_id != 0) cancel_timer(g_timer_id);
    g_timer_id = 0;
    list_clear(&g_tasks);
    list_clear(&g_made);
    g_list_ready = false;
    emule_task_query_uninit();
    return SUCCESS;
}

u32 emule_live_task_count(void) { return g_live_tasks; }

// ---- life ----

int emule_create_task(const EMULE_CREATE_PARAM* param, EMULE_TASK** out) {
    // Builds a task but starts nothing. The steps are: check the arguments, parse the link, choose
    // the name, allocate, enter the task in g_made, then build its parts. A non-null *out together
    // with an error means the task is still closing.
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (param == nullptr || param->link == nullptr || param->path == nullptr) return ERR_INVALID_ARGUMENT;
    // The save directory must already exist; it is not made here.
    if (yb_dir_exist(param->path) != 1) return EMULE_ERR_BAD_PATH;
    ED2K_LINK link;
    int ret = parse_link(param->link, &link);
    if (ret != SUCCESS) return ret;
    // From here on the parsed link owns memory, so each way out must release it.
    ret = take_name(param->name, &link);
    if (ret == SUCCESS && emule_find_task(link.file_hash) != nullptr) ret = EMULE_ERR_TASK_EXISTS;
    void* block = nullptr;
    if (ret == SUCCESS) ret = yb_malloc(sizeof(EMULE_TASK), &block);
    if (ret != SUCCESS) {
        emule_release_ed2k_link(&link);
        return ret;
    }
    auto* task = static_cast<EMULE_TASK*>(block);
    // Later cleanup relies on these zeros: a null data_manager means there is nothing to close,
    // and in_task_list starts as not listed.
    memset(task, 0, sizeof *task);
    g_live_tasks++;
    // The task must be in g_made before its parts are built, because notices find it only through
    // that list.
    ret = list_push(&g_made, task);
    if (ret != SUCCESS) {
        // free_task is no use yet: it would pop from link_sources, which has not been initialised.
        yb_free(task);
        g_live_tasks--;
        emule_release_ed2k_link(&link);
        return ret;
    }
    init_task(&task->base, TASK_KIND_EMULE);
    task->base.manager_id = -1;
    // Every source kind at once: an eMule download has no origin to stay with.
    task->base.source_use = CM_SOURCE_USE_MULTIRES;
    task->requester.task = &task->base;
    task->requester.file_index = 0;
    list_init(&task->link_sources);
    // The sources move from the link to the task, so releasing the link does not take them, and
    // they wait here until the start.
    list_cat_and_clear(&task->link_sources, &link.sources);
    ret = build_parts(task, &link, param->path);
    emule_release_ed2k_link(&link);
    if (ret != SUCCESS) {
        // A close that has to wait still needs the task block, so it is left alive. The error
        // returned stays that of the failed build, not the pending code.
        if (task->data_manager != nullptr && emule_close_data_manager(task->data_manager) == KX_ERR_PENDING) {
            // Its close notice frees the task and wakes the caller.
            *out = task;
            return ret;
        }
        free_task(task);
        return ret;
    }
    task->base.file_size = link.file_size;
    *out = task;
    return SUCCESS;
}

int emule_start_task(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    // Only an idle task can be started, so a stopped or finished one is not restarted through
    // here.
    if (task->base.state != TASK_STATE_IDLE) return EMULE_ERR_TASK_STATE;
    emule_add_task(task);
    int ret = ds_start_dispatcher(&task->dispatcher);
    if (ret != SUCCESS) {
        // Taken off the list again with the state still idle, so the start can be tried once more.
        emule_remove_task(task);
        return yb_pass_up(ret);
    }
    u32 now = 0;
    yb_time(&now);
    task->base.start_time = now;
    // Must be set before the check and the queries: present_checked and the source notices ignore
    // a task that is not running.
    task->base.state = TASK_STATE_RUNNING;
    if (task->data_manager->file_present) {
        // Nothing is asked of anyone until the check has spoken.
        ret = check_present_file(task);
        // The sources are not lost: present_checked starts them if the file turns out to be
        // another one.
        if (ret == SUCCESS) return SUCCESS;
        task->data_manager->file_present = 0;
    }
    return start_sources(task);
}

int emule_stop_task(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    // Only a second stop is refused; an idle, failed or successful task may be stopped.
    if (task->base.state == TASK_STATE_STOPPED) return EMULE_ERR_TASK_STATE;
    // The check holds this task as its user pointer, so it is cancelled before anything is taken
    // down.
    emule_file_check_cancel(task->present_check);
    task->present_check = nullptr;
    emule_task_cancel_queries(task);
    // Offering the file to the shareable-file list waits for the upload manager.
    if (task->base.state == TASK_STATE_RUNNING) send_stop_report(task, kStopReportStopped);
    emule_remove_task(task);
    ds_stop_dispatcher(&task->dispatcher);
    stop_task(&task->base);
    return SUCCESS;
}

// Notices, checks and queries are cut first, then the parts built on the data manager are
// released, and the data manager closes last. A task that was not started is simply not found in
// the list, which does no harm.
int emule_delete_task(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    emule_remove_task(task);
    emule_file_check_cancel(task->present_check);
    task->present_check = nullptr;
    emule_task_cancel_queries(task);
    release_parts(task);
    if (task->data_manager != nullptr) {
        const int ret = emule_close_data_manager(task->data_manager);
        // The data manager is still busy, so the task block stays until emule_notify_task_delete
        // completes the job. The caller must wait and not free it.
        if (ret == KX_ERR_PENDING) return KX_ERR_PENDING;
        task->data_manager = nullptr;
    }
    free_task(task);
    return SUCCESS;
}

// Second half of a delete, or of a failed create, whose data manager could not close at once.
int emule_notify_task_delete(TASK* base) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->data_manager != nullptr) emule_close_data_manager(task->data_manager);
    task->data_manager = nullptr;
    // A create that failed after its data manager existed has no connect manager left to release.
    free_task(task);
    // The signal comes after the free, so whoever wakes finds the task gone; base must not be used
    // past that point.
    tm_signal_sevent_handle();
    return SUCCESS;
}

int emule_update_task_info(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    TASK* base = &task->base;
    if (base->state != TASK_STATE_RUNNING && base->state != TASK_STATE_PLAY_COMPLETE) return EMULE_ERR_TASK_STATE;
    // Idle under both indexes means no source is left to work with, so the task fails. The figures
    // below are still refreshed.
    if (cm_is_idle_status(&task->connect_manager, -1) && cm_is_idle_status(&task->connect_manager, 0))
        emule_notify_task_failed(base, EMULE_FAILURE_IDLE);
    EMULE_DATA_MANAGER* dm = task->data_manager;
    FILE_INFO* file = &dm->file_info;
    base->percent = file_info_get_file_percent(file);
    base->file_size = dm->file_size;
    base->downloaded_bytes = file_info_get_download_data_size(file);
    base->written_bytes = file_info_get_writed_data_size(file);
    base->valid_data_speed = file_info_get_valid_data_speed(file);
    int ret = dt_update_task_info(base);
    if (ret != SUCCESS) return ret;
    // The state is tested again because the idle check above may have just made it failed. The
    // size test keeps an unknown size of 0 from becoming 0 - 1 below.
    if ((base->state == TASK_STATE_RUNNING || base->state == TASK_STATE_PLAY_COMPLETE) && base->file_size != 0 &&
        base->downloaded_bytes >= base->file_size) {
        // Full only once written and finished: the last part's check and the rename come after.
        const bool full = base->written_bytes >= base->file_size &&
                          (base->state == TASK_STATE_PLAY_COMPLETE || dm->finished);
        // A task with all bytes received but not finished shows one byte short. Of 1000 bytes with
        // 800 written it reports 999, and 1000 only once all are written and the data manager has
        // finished or the task is at play complete.
        base->downloaded_bytes = full ? base->file_size : base->file_size - 1;
    }
    return SUCCESS;
}

int emule_notify_task_success(TASK* base) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr) return -1;
    // Sets the figures to complete without waiting for the next refresh. This also serves a file
    // found already present, for which nothing was downloaded.
    if (task->data_manager != nullptr) base->file_size = task->data_manager->file_size;
    base->downloaded_bytes = base->file_size;
    base->percent = 100;
    base->state = TASK_STATE_SUCCESS;
    return SUCCESS;
}

int emule_notify_task_failed(TASK* base, u32 code) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr) return -1;
    // A stopped task stays stopped, but it still gets the failure code and the report.
    if (base->state != TASK_STATE_STOPPED) base->state = TASK_STATE_FAILED;
    base->failure_code = code;
    send_stop_report(task, kStopReportFailed);
    return SUCCESS;
}

// ---- questions ----

int emule_is_my_task(TASK* base, const u8* file_hash, const u8* gcid) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr || task->data_manager == nullptr) return 0;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    // A given file hash decides alone; the gcid counts only without one, and only once the hub has
    // mapped the file.
    if (file_hash != nullptr) return memcmp(dm->file_hash, file_hash, ED2K_FILE_HASH_SIZE) == 0 ? 1 : 0;
    return gcid != nullptr && dm->hub_mapped && memcmp(dm->hub_gcid, gcid, EMULE_ID_SIZE) == 0 ? 1 : 0;
}

int emule_is_task_exist_by_gcid(TASK* base, const u8* gcid) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr || task->data_manager == nullptr || gcid == nullptr) return 0;
    return memcmp(task->data_manager->hub_gcid, gcid, EMULE_ID_SIZE) == 0 ? 1 : 0;
}

int emule_get_task_cid(TASK* base, u8 out[20]) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr || task->data_manager == nullptr || out == nullptr) return EMULE_ERR_NULL_TASK;
    // The hub's cid is preferred, and the data manager's own is the fallback. The gcid getter
    // below has no such fallback.
    if (emule_get_shub_cid(task->data_manager, out) == 1) return SUCCESS;
    return emule_get_cid(task->data_manager, out) == 1 ? static_cast<int>(SUCCESS) : static_cast<int>(EMULE_ERR_NO_CID);
}

int emule_get_task_gcid(TASK* base, u8 out[20]) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr || task->data_manager == nullptr || out == nullptr) return EMULE_ERR_NULL_TASK;
    return emule_get_shub_gcid(task->data_manager, out) == 1 ? static_cast<int>(SUCCESS)
                                                             : static_cast<int>(EMULE_ERR_NO_GCID);
}

int emule_get_task_file_name(TASK* base, char* buffer, u32* length) {
    EMULE_TASK* task = as_emule(base);
    if (task == nullptr || task->data_manager == nullptr || buffer == nullptr || length == nullptr)
        return EMULE_ERR_NULL_TASK;
    const FILE_INFO* file = &task->data_manager->file_info;
    // While the file is unfinished its stored name carries a suffix, which is cut from the answer.
    // A name that is nothing but the suffix is kept whole, so the result is not empty.
    u32 name_length = static_cast<u32>(strlen(file->file_name));
    if (name_length == 0) return EMULE_ERR_NO_NAME;
    const u32 suffix = static_cast<u32>(strlen(FILE_NAMING_QD_SUFFIX));
    if (file->qd_flag == 1 && name_length > suffix &&
        strcmp(file->file_name + name_length - suffix, FILE_NAMING_QD_SUFFIX) == 0)
        name_length -= suffix;
    // *length is the buffer size on entry and the text length on return. A 10-character name needs
    // 11 bytes: with 10 the call fails and sets *length to 11, with 11 it succeeds and sets 10.
    if (*length <= name_length) {
        *length = name_length + 1;
        return EMULE_ERR_NAME_BUFFER_SMALL;
    }
    memcpy(buffer, file->file_name, name_length);
    buffer[name_length] = '\0';
    *length = name_length;
    return SUCCESS;
}

int emule_set_notify_event_callback(void (*callback)(i32 external_id, i32 event)) {
    return emule_query_set_notify_event_callback(callback);
}

// ---- the task list ----

int emule_add_task(EMULE_TASK* task) {
    // in_task_list keeps a task from being listed twice, since emule_remove_task takes out just
    // one node.
    if (task == nullptr || !g_list_ready || task->in_task_list) return ERR_INVALID_ARGUMENT;
    int ret = list_push(&g_tasks, task);
    if (ret == SUCCESS) task->in_task_list = 1;
    return ret;
}

int emule_remove_task(EMULE_TASK* task) {
    if (task == nullptr || !g_list_ready) return -1;
    for (LIST_NODE* n = g_tasks.next; n != &g_tasks; n = n->next) {
        if (n->element != task) continue;
        list_erase(&g_tasks, n);
        task->in_task_list = 0;
        // Returns straight after the erase, because the node is gone and the walk could not go on
        // from it.
        return SUCCESS;
    }
    return -1;
}

// Sees only tasks that have been started and not yet removed, whatever their state; callers that
// need a running one must test that themselves.
EMULE_TASK* emule_find_task(const u8* file_hash) {
    if (file_hash == nullptr || !g_list_ready) return nullptr;
    for (LIST_NODE* n = g_tasks.next; n != &g_tasks; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->element);
        if (task->data_manager != nullptr && memcmp(task->data_manager->file_hash, file_hash, ED2K_FILE_HASH_SIZE) == 0)
            return task;
    }
    return nullptr;
}

int emule_get_data_manager_by_file_id(const u8* file_hash, EMULE_DATA_MANAGER** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // An unknown hash is still a success: a null *out is the answer.
    EMULE_TASK* task = emule_find_task(file_hash);
    *out = task != nullptr ? task->data_manager : nullptr;
    return SUCCESS;
}

// This is the live list, so callers must not hold it across a change to the tasks.
LIST* emule_get_task_list(void) { return g_list_ready ? &g_tasks : nullptr; }

// ---- sources and notices ----

int emule_notify_find_source_to_task(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
    EMULE_TASK* task = emule_find_task(file_hash);
    // An answer can come in after its task has ended or stopped, so that is no error.
    if (task == nullptr || !running(task)) return SUCCESS;
    return add_source(task, client_id, port, server_ip, server_port);
}

int emule_kad_notify_find_sources(void* owner, const u8*, EMULE_TAG_LIST* tags) {
    // The owner is the requester inside the task, as handed to res_query_kad at the start; its
    // task pointer leads back here.
    auto* requester = static_cast<RES_QUERY_REQUESTER*>(owner);
    if (requester == nullptr || tags == nullptr) return SUCCESS;
    EMULE_TASK* task = as_emule(requester->task);
    if (task == nullptr || !running(task)) return SUCCESS;
    const char ip_name[2] = {static_cast<char>(kTagKadSourceIp), '\0'};
    const char port_name[2] = {static_cast<char>(kTagKadSourcePort), '\0'};
    EMULE_TAG* ip = emule_tag_list_get(tags, ip_name);
    EMULE_TAG* port = emule_tag_list_get(tags, port_name);
    // The address must be a 32-bit tag, while the port is accepted in each of three widths; a
    // source lacking either is passed over.
    if (ip == nullptr || ip->type != EMULE_TAG_TYPE_U32 || port == nullptr) return SUCCESS;
    u32 tcp_port = 0;
    if (port->type == EMULE_TAG_TYPE_U16)
        tcp_port = port->value.u16_value;
    else if (port->type == EMULE_TAG_TYPE_U8)
        tcp_port = port->value.u8_value;
    else if (port->type == EMULE_TAG_TYPE_U32)
        tcp_port = port->value.u32_value;
    else
        return SUCCESS;
    return add_source(task, emule_kad_client_id(ip->value.u32_value), static_cast<u16>(tcp_port), 0, 0);
}

u32 emule_kad_client_id(u32 host_order_ip) {
    // A high id is the address: its bytes go into memory in network order. A low id stays as it is
    // and is dropped, having no server to reach it through.
    if (host_order_ip <= 0xFFFFFF) return host_order_ip;
    // Reverses the four bytes: 0x01020304 becomes 0x04030201, which a little-endian machine stores
    // as 01 02 03 04.
    return ((host_order_ip & 0xFF) << 24) | ((host_order_ip & 0xFF00) << 8) | ((host_order_ip >> 8) & 0xFF00) |
           (host_order_ip >> 24);
}

int emule_task_notify_client_id_change(u32) {
    if (!g_list_ready) return SUCCESS;
    for (LIST_NODE* n = g_tasks.next; n != &g_tasks; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->element);
        // The new id itself is not used. The change is a cue to ask the server again for each
        // listed task still short of peers.
        if (cm_is_need_more_peer_res(&task->connect_manager, -1))
            emule_server_query_source(task->data_manager->file_hash, task->data_manager->file_size);
    }
    return SUCCESS;
}

int emule_task_handle_timeout(void) {
    // When the connect side as a whole needs no more sources, the round is skipped for all tasks
    // at once.
    if (!g_list_ready || !cm_is_global_need_more_res()) return SUCCESS;
    for (LIST_NODE* n = g_tasks.next; n != &g_tasks; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->element);
        // Finished and failed tasks can still be listed, so each one is tested before anything is
        // asked for it.
        if (!running(task)) continue;
        if (emule_enable_p2sp()) emule_task_query_hubs_on_timer(task);
        if (emule_enable_server())
            emule_server_query_source(task->data_manager->file_hash, task->data_manager->file_size);
    }
    return SUCCESS;
}
