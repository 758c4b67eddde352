// The high-speed channel client: a resource query asks the service's CDN query server which CDN
// peers hold a running task's file, a batch commit asks the commit server for the right to use
// them, and once granted the peers are added to the engine task as CDN peer resources. A task of a
// URL, content id or eMule link is one file; a BitTorrent task is handled per accelerated sub-file
// in passes every 9 seconds while it runs. Each request is one HTTP POST on a connection of its
// own; the per-task state lives in the task's DT_TASK high-speed-channel sub-record, which the
// scheduler tick drives. Manager thread only; no locks.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum HSC_CHANNEL_STATE {
    HSC_CHANNEL_NONE = 0,
    HSC_CHANNEL_OPENING = 1,
    HSC_CHANNEL_OPEN = 2,
    HSC_CHANNEL_FAILED = 3,
};

enum {
    HSC_ERR_INIT = 23553,        // no user info; also a commit refused with result 101
    HSC_ERR_REFUSED = 3,         // a commit refused with another result
    HSC_ERR_BASE = 0x5C00,       // - e: send or network error e of the commit; + r: query refused with r
    HSC_ERR_NO_RECORD = 1624,    // hsc_enable for a task never queried
    HSC_ERR_NO_FILES = 102433,
    HSC_ERR_COMMIT_BUILD = 1026,
    HSC_COMMIT_REFUSED_101 = 101,
    HSC_RETRY_SECONDS = 9,
    HSC_MAX_RETRIES = 3,
    HSC_COMMIT_OUTCOME_GRANTED = 2,
};

// Manager start-up: resolves the commit and query servers, loads the user info (23553 without a
// jump key), reads "system.auto_green_channel" (default 0) and sets the init flag. 0, 23553.
int hsc_init(void);
// The manager start's form: forgets the records and resolutions of an earlier start, then hsc_init.
int hsc_start(void);
int hsc_uninit(void);

int hsc_is_auto(void);
void hsc_set_open_auto(int value);

// Starts a resource query for a running task. 0; 23553; 102433 when the task has nothing to ask
// for; a build or send error.
int hsc_query_new(DT_TASK* task);
// Opens the channel (batch commit). 0 (also while a commit is under way); 23553; 1624 for a task
// never queried (the channel state goes back to 0); 1026 when the commit cannot be built (state
// 3); the send error (state 3).
int hsc_enable(DT_TASK* task);
// Drops the task's record: timer, stored answer, connection, pending and done sub-files. 0.
int hsc_destroy_resource(DT_TASK* task);

// The resource type of a task in a batch commit.
u8 hsc_get_batch_commit_task_res_type(const DT_TASK* task);

// The scheduler tick: arms timers that found no free slot before.
void hsc_on_tick(void);
// Records alive, and those with a request in flight.
u32 hsc_record_count(void);
u32 hsc_requests_in_flight(void);
