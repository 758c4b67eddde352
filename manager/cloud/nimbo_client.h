// The offline-download (nimbo) client: for a bound user it commits running tasks to the cloud
// service, polls their progress, and once the service holds a copy adds it to the running engine
// task as a server source with the cookie the service requires, together with the CDN peers the
// service names. A BitTorrent task is committed whole and its accelerated sub-files are asked for
// one by one. Each request is one HTTP POST on a connection of its own; polling runs on one-shot
// manager timers; the per-task state lives in the task's DT_TASK nimbo sub-record. The user info
// (accel_user.h) comes from the remote-control client and is stored beside the settings file.
// Manager thread only; no locks.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum NIMBO_TASK_STATE {
    NIMBO_STATE_NONE = 0,
    NIMBO_STATE_COMMITTED = 1,
    NIMBO_STATE_DOWNLOADING = 2,
    NIMBO_STATE_DONE = 3,
    NIMBO_STATE_FAILED = 4,
};

enum {
    NIMBO_ERR_NO_LINK = 24578,
    NIMBO_ERR_NO_USER_INFO = 24579,
    NIMBO_ERR_ALREADY_COMMITTED = 24580,
    NIMBO_ERR_NOT_RUNNING = 24581,
    NIMBO_ERR_URL_FORMAT = 24583,
    NIMBO_ERR_NO_SERVER = 24584,
    NIMBO_ERR_NET_BASE = 0x6000,          // 0x6000 - e: network error e; 0x6000 + e: commit-BT parse error e
    NIMBO_ERR_COMMIT_REFUSED = 24676,     // + the commit's result
    NIMBO_ERR_QUERY_REFUSED = 24876,      // + the query's or entry's result
    NIMBO_ERR_NO_BT_FILES = 102433,
    NIMBO_ERR_UNSAFE_COOKIE = 1624,       // a cookie that would add header lines
    NIMBO_POLL_SECONDS = 9,
    NIMBO_BT_SUB_FIRST_SECONDS = 1,
    NIMBO_BT_SUB_SECONDS = 10,
    NIMBO_MAX_RECOMMITS = 3,
};

// Manager start-up: sets the sequence counter from unpredictable bytes, empties the query list,
// loads the user info (nimbo_info_init) and resolves the service (nimbo_dev_init). 0.
int init_nimbo_module(void);
// Drops every query record (timers, connections); the manager's stop.
int uninit_nimbo_module(void);

// Resolves "nimbo.server_addr" / "nimbo.server_port" once (default "127.0.0.1", 80).
int nimbo_dev_init(void);
int nimbo_dev_is_ready(void);
const char* nimbo_dev_get_srv_addr(void);
u16 nimbo_dev_get_srv_port(void);

// Commits a task: 0, or 24581 not RUNNING, 24579 no user info, 24584 service not resolved, 24580
// already on the service (state 2 or 3), 24578 no link, or the engine's torrent error (BT).
int nimbo_commit_new(DT_TASK* task);
// Resumes polling of a task the service knows under server_task_id. 0 or an error as above.
int nimbo_commit_continue(DT_TASK* task, u64 server_task_id);
// Drops the task's query record (timer, connection, sub-file query, done set). 0.
int nimbo_cancel_task(DT_TASK* task);

// The scheduler tick: arms poll timers that found no free slot before.
void nimbo_on_tick(void);
// Query records alive, and those with a request in flight (tests wait for these to settle).
u32 nimbo_query_record_count(void);
u32 nimbo_requests_in_flight(void);
