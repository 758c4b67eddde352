// Acceleration of BitTorrent sub-files: a sub-file whose ids the BT hub gave is also fetched from
// the server and peer sources the hubs know for the same content, through a sub connect manager
// of its own whose pipes write into the BT data manager (which checks their data against the
// torrent's pieces). At most three sub-files at once. Engine thread only; the BitTorrent task's
// update, stop and delete call it, the hub layer and the timers call back.
#pragma once

#include "engine/hub/dphub.h"
#include "engine/hub/res_query.h"
#include "engine/task/bt_task.h"
#include "platform/types.h"

enum {
    BT_ACCEL_MAX_FILES = 3,
    BT_ACCEL_TIMER_MS = 120000,
    BT_ACCEL_DPHUB_WAIT_MS = 2000,
    BT_ACCEL_WANTED = 20,  // sources asked of each hub
    BT_ACCEL_ASKER = 3,    // the server hub's asker code of a BitTorrent sub-file
    BT_ACCEL_STATS_SHUB = 0,
    BT_ACCEL_STATS_PHUB = 1,
    BT_ACCEL_STATS_TRACKER = 2,
};

// One accelerated sub-file; the query states are BT_QUERY_STATE values.
typedef struct BT_FILE_TASK_INFO {
    u32 accel_timer;  // 120,000 ms, repeating
    u32 tracker_cookie;
    u32 shub_query_count;
    u32 resinfo_query_count;
    u32 shub_retries;
    u32 shub_state;
    u32 phub_state;
    u32 tracker_state;
    u32 partner_cdn_state;
    u32 dphub_state;
    u32 resinfo_query;  // 1 while the server-hub query is the resource query (2023)
    u32 vip_state;      // no VIP-hub query is made for sub-files
    u32 had_hub_gcid;
    u32 bcids_known;
    u32 control_value;
    RES_QUERY_REQUESTER requester;  // {task, sub-file index}: every query of the sub-file
    DPHUB_QUERY_CONTEXT* dphub;     // the DPHub module's walk of this requester
    u32 dphub_wait_timer;           // 2,000 ms, once
} BT_FILE_TASK_INFO;

// Starts acceleration of the wanted sub-file `file` (of that index): the data manager's consent,
// the sub connect manager, the record, then the server-hub query (CID known) or the BT-hub query.
// *started is 1 when the sub-file is accelerated afterwards. 0 (also when a query could not start:
// the acceleration is then undone); ERR_ELEMENT_EXISTS (1274) when it has a sub connect manager;
// the data manager's or allocator's error (acceleration state 4).
int bt_start_accelerate(BT_TASK* task, BT_FILE_INFO* file, u32 index, u32* started);
// While at most two are accelerated: the lowest eligible sub-file. 0 or bt_start_accelerate's.
int bt_start_next_accelerate(BT_TASK* task);
// Cancels the sub-file's queries and timers, deletes its sub connect manager, tells the data
// manager; acceleration state 4. 15364 when the sub-file is not accelerated.
int bt_stop_accelerate(BT_TASK* task, u32 index);
// A server source is added to sub-file `index` of the task (the engine API): a waiting or
// downloading wanted sub-file that is not accelerated starts its acceleration. 0 when the sub-file
// is accelerated afterwards or needs none; 15364 for an index the task does not download;
// bt_start_accelerate's error.
int bt_accelerate_for_server_source(TASK* task, u32 index);
// Every accelerated sub-file (the task stops or goes). 0.
int bt_clear_accelerate(BT_TASK* task);
// The server-hub query of an accelerated sub-file, unless its retries are used up, one runs, or
// the sub connect manager wants no more servers. 0 (state 3 when it could not be queued); 4219
// without CID.
int bt_start_res_query_accelerate(BT_TASK* task, BT_FILE_TASK_INFO* info);
// The reports' hub statistics: longest, shortest, mean, answered, failed of each of the three hubs.
void bt_get_accel_hub_stats(const BT_TASK* task, u32 out[P2SP_HUB_STATS_WORDS]);
