// The hub queries of an eMule task: the eMule hub's info query (5001) that maps the ed2k hash to
// the engine's content ids, then the server hub, peer hub, DPHub, tracker hub and partner CDN with
// the mapped ids, and the eMule tracker hub with its 120-s re-query. The sources the hubs find
// reach the task through the task base's sinks and the eMule sink of the tracker queries. Engine
// thread only.
#pragma once

#include "engine/hub/reporter_records.h"
#include "platform/types.h"

struct EMULE_TASK;

// The eMule tracker handlers with the hub queries (module start) / cleared again.
int emule_task_query_init(void);
void emule_task_query_uninit(void);

// Builds and queues 5001: emule_info_state 1 when queued, else 3 and the error.
int emule_query_emule_info(struct EMULE_TASK* task, const u8* file_hash, u64 file_size);
// The answer handler of 5001 (an EMULE_HUB_CALLBACK). 0.
int emule_notify_query_emule_info_result(i32 result, u8* packet, i32 length, struct RES_QUERY_REQUESTER* requester);
// 1029 for null.
int emule_query_set_notify_event_callback(void (*callback)(i32 external_id, i32 event));

// 161 unless one runs.
int emule_task_query_emule_tracker(struct EMULE_TASK* task);
// The server-hub query (at most three in a task's life) and the peer queries of a mapped file.
int emule_task_query_shub(struct EMULE_TASK* task);
int emule_task_query_peers(struct EMULE_TASK* task);
// The 60-s timer's queries of a running task.
int emule_task_query_hubs_on_timer(struct EMULE_TASK* task);
// Every query of the task cancelled, its timers too, the DPHub walk forgotten.
void emule_task_cancel_queries(struct EMULE_TASK* task);
// The task's fields of a report: hub statistics and the hub-info mark.
void emule_query_fill_report(struct EMULE_TASK* task, EMB_EMULE_TASK* report);
