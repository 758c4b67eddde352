// EMULE_TASK: the download of one file named by an ed2k link (task kind 2). The module registers
// the kind's operations with the task manager, keeps the list of started eMule tasks and its 60-s
// timer, takes the sources the server link, KAD, the link itself and the service's hubs find, and
// maps its data manager's progress to the task every second. Engine thread only; the task manager
// calls it from its posted handlers, the server link, KAD, the hub queries and the data manager
// through the tables the module fills at its start.
#pragma once

#include "engine/connect/connect_manager.h"
#include "engine/connect/dispatcher.h"
#include "engine/dht/dk_manager.h"
#include "engine/emule/emule_data_manager.h"
#include "engine/hub/dphub.h"
#include "engine/hub/res_query.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/task.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    EMULE_TASK_LINK_MAX = 2048,    // link bytes, without terminator
    EMULE_TASK_PATH_MAX = 4096,    // save directory bytes, with its '/'
    EMULE_TASK_NAME_MAX = 1016,    // a given file name is shorter
    EMULE_TASK_TIMER_MS = 60000,
    EMULE_TRACKER_REQUERY_MS = 120000,
    EMULE_DPHUB_WAIT_MS = 2000,
    EMULE_SHUB_QUERY_MAX = 3,      // server-hub queries in a task's life
    EMULE_HUB_WANTED = 20,
    EMULE_SHARE_MIN_SIZE = 10240,  // smaller files are not offered to the shareable-file list
    EMULE_ERR_BAD_LINK = 20482,
    EMULE_ERR_DISABLED = 20483,
    EMULE_FAILURE_IDLE = 130,      // no source is worked any more
    EMULE_ERR_BAD_PATH = 4201,
    EMULE_ERR_TASK_STATE = 4210,
    EMULE_ERR_TASK_EXISTS = 4216,
    EMULE_ERR_NO_CID = 4219,
    EMULE_ERR_NO_GCID = 4211,
    EMULE_ERR_NAME_BUFFER_SMALL = 4215,
    EMULE_ERR_NO_NAME = 4202,
    EMULE_ERR_NULL_CALLBACK = 1029,
    EMULE_ERR_NULL_TASK = 1026,
};

// QUERY_SOURCE_STATE of each hub query.
enum EMULE_QUERY_STATE {
    EMULE_QUERY_IDLE = 0,
    EMULE_QUERY_RUNNING = 1,
    EMULE_QUERY_ANSWERED = 2,
    EMULE_QUERY_FAILED = 3,
};

// What an eMule create hands the creator, read during the create only. Texts are terminated.
typedef struct EMULE_CREATE_PARAM {
    const char* link;  // at most EMULE_TASK_LINK_MAX bytes
    const char* path;  // the save directory, ending in '/'
    const char* name;  // may be null or empty: the link's name
} EMULE_CREATE_PARAM;

typedef struct EMULE_TASK {
    TASK base;  // first: the task manager, the connections and the hub queries cast to it
    EMULE_DATA_MANAGER* data_manager;
    CONNECT_MANAGER connect_manager;
    DISPATCHER dispatcher;
    RES_QUERY_REQUESTER requester;  // {this task, 0}: names the task's hub queries
    LIST link_sources;              // ED2K_LINK_SOURCE*, consumed at start
    u32 emule_info_state;
    u32 shub_state;
    u32 phub_state;
    u32 tracker_state;
    u32 partner_cdn_state;
    u32 dphub_state;
    u32 vip_hub_state;
    u32 emule_tracker_state;
    u32 tracker_cookie;
    u32 emule_tracker_cookie;
    u32 shub_by_cid_count;
    u32 shub_by_resinfo_count;
    u32 shub_query_count;
    u32 hub_has_no_record;
    u32 in_upload_list;
    u32 dphub_waited;  // the one DPHub wait timer was started
    u32 dphub_wait_timer;
    u32 emule_tracker_timer;
    u32 in_task_list;
    struct EMULE_FILE_CHECK* present_check;  // the hash check of a finished file found at start
    HUB_QUERY_STATS shub_stats;
    HUB_QUERY_STATS phub_stats;
    HUB_QUERY_STATS tracker_stats;
} EMULE_TASK;

// Module start (in the eMule module's start): the task list and its timer, the kind's operations,
// the data manager's task answers, the server link's and the pipes' finders, the KAD source
// handler with KAD enabled. The first error; the stop undoes it all. 0.
int emule_task_module_init(void);
int emule_task_module_uninit(void);

// ---- the task manager's operations ----

// 0 and *out; 20483 with eMule off, 4201 (directory missing), 20482 (the link does not parse),
// 4202 (a given name that is no file name), 4216 (a started task has the file), or the data,
// connect-manager or dispatcher error. *out null on every failure.
int emule_create_task(const EMULE_CREATE_PARAM* param, EMULE_TASK** out);
// Joins the task list and runs; a finished file already there whose MD4 is the link's hash makes
// the task succeed at once (the check reads it through the file reactor first). The queries and
// the link's sources follow; the last source addition's result.
int emule_start_task(EMULE_TASK* task);
// 4210 when stopped already; cancels every query, leaves the list, stops the dispatcher.
int emule_stop_task(EMULE_TASK* task);
// 0 freed; KX_ERR_PENDING (4120): the temporary file still closes and the close frees the task,
// waking the waiting caller.
int emule_delete_task(EMULE_TASK* task);
// Every second while running or data-complete (else 4210): idle managers fail the task with 130,
// then the progress fields.
int emule_update_task_info(EMULE_TASK* task);

// ---- questions ----

// 1 when the 16-byte file hash is the task's; without a hash, 1 when the hub's gcid equals gcid.
int emule_is_my_task(TASK* task, const u8* file_hash, const u8* gcid);
int emule_is_task_exist_by_gcid(TASK* task, const u8* gcid);
// The hub's cid, else the one computed from the samples: 0; 4219 neither; 1026 null task.
int emule_get_task_cid(TASK* task, u8 out[20]);
// The hub's gcid only: 0; 4211; 1026.
int emule_get_task_gcid(TASK* task, u8 out[20]);
// The file's name without ".qd": 0; 4202 no name; 4215 (needed length, terminator included, in
// *length) when the buffer is not longer than the name.
int emule_get_task_file_name(TASK* task, char* buffer, u32* length);
// The callback hears (external id, 1) when the hub mapped a task's file. 1029 for null.
int emule_set_notify_event_callback(void (*callback)(i32 external_id, i32 event));

// ---- the task list ----

int emule_add_task(EMULE_TASK* task);
int emule_remove_task(EMULE_TASK* task);  // -1 when absent
EMULE_TASK* emule_find_task(const u8* file_hash);
// The data manager of the started task of that hash; *out null when none. 0.
int emule_get_data_manager_by_file_id(const u8* file_hash, EMULE_DATA_MANAGER** out);
LIST* emule_get_task_list(void);

// ---- sources and notices ----

// A source of a file from a server or the server link's UDP answers.
int emule_notify_find_source_to_task(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port);
// KAD's source answer of the task's search (owner: the task's requester). 0xFE (u32) holds the
// address in host order, 0xFD the TCP port; anything else is ignored. 0.
int emule_kad_notify_find_sources(void* owner, const u8* source_id, struct EMULE_TAG_LIST* tags);
// The client id a KAD source's 0xFE value (its address in host order) stands for: above 0xFFFFFF
// byte-swapped into the network-order address, else kept (a low id, dropped without server).
u32 emule_kad_client_id(u32 host_order_ip);
int emule_task_notify_client_id_change(u32 client_id);
// From the eMule hub's answer (emule_hub_query.h).
int emule_notify_get_cid_info(EMULE_TASK* task, const u8 cid[20], const u8 gcid[20]);
int emule_notify_query_failed(EMULE_TASK* task);
// The data manager's notices: -1 for a head this module did not make.
int emule_notify_task_success(TASK* task);
int emule_notify_task_failed(TASK* task, u32 code);
int emule_notify_task_delete(TASK* task);

// The running timer's work on every running task of the list (also the test's entry). 0.
int emule_task_handle_timeout(void);
// Tests: task records alive.
u32 emule_live_task_count(void);
