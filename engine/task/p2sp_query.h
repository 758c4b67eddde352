// The P2SP task's query schedule: the server hub first (ids, size, block hashes, mirrors), then
// the peer sources together once both ids are known, and again every 120 s while the task wants
// more. Engine thread only.
#pragma once

#include "engine/hub/res_query.h"
#include "platform/types.h"

struct P2SP_TASK;

enum P2SP_QUERY_SOURCE_STATE {
    P2SP_QUERY_IDLE = 0,
    P2SP_QUERY_BUSY = 1,
    P2SP_QUERY_ANSWERED = 2,
    P2SP_QUERY_FAILED = 3,
    P2SP_QUERY_STOPPED = 4,
};

enum {
    P2SP_QUERY_RETRY_MS = 120000,
    P2SP_DPHUB_WAIT_MS = 2000,
    P2SP_HUB_FLAG_TRACKER = 0x400000,
    P2SP_HUB_FLAG_PHUB = 0x1000000,
    P2SP_HUB_FLAG_FILE_INFO = 0x2000000,
    P2SP_HUB_FLAG_SHUB = 0x8000000,
    P2SP_HUB_BLOCK_UNIT = 16384,
};

typedef struct HUB_QUERY_STATS {
    u32 start_ms;
    u32 longest;
    u32 shortest;
    u32 mean;
    u32 answered;
    u32 failed;
} HUB_QUERY_STATS;

// An answer (or a failure) at the hub: elapsed since start_ms into the longest, shortest and running
// mean, then the answered or failed count.
void hub_query_stats_update(HUB_QUERY_STATS* s, bool answered);

// The server hub's state is the task's own shub_state.
typedef struct P2SP_QUERY_STATE {
    RES_QUERY_REQUESTER requester;
    u32 query_mode;  // the create kind, 0 to 4
    u32 no_query;
    u32 queries_off;
    u32 cdn_manager_enabled;
    u32 phub_state, tracker_state, dphub_state, cdn_state, vip_state, partner_cdn_state;
    u32 cid_set, gcid_set;
    u32 hub_answer_taken;
    u32 hub_ok;
    u32 size_from_hub;
    u32 gcid_part[2];
    u32 control_value;
    u32 hub_flags;
    u32 phub_answered, tracker_answered;
    u32 tracker_cookie;
    u32 info_query_count, resinfo_query_count, relation_query_count;
    u32 shub_retries;
    u32 relation_done;
    u32 alt_url_flag;
    const char* alt_url;
    u32 shub_timer, peer_timer, dphub_wait_timer;
    HUB_QUERY_STATS shub_stats, phub_stats, tracker_stats;
} P2SP_QUERY_STATE;

// 4218 without an origin URL where one is needed, 4219 for a CID task without CID, or the
// queueing error; 0 otherwise (also when nothing is to be asked).
int pt_start_query(P2SP_TASK* task);
int pt_stop_query(P2SP_TASK* task);
// 1 while a hub query of the task is in flight (an answer may still bring sources), else 0; a query
// that waits for its next round counts as ended.
int pt_is_query_running(const P2SP_TASK* task);

int pt_notify_res_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32 word, u64 file_size,
                             const u8* cid, const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length,
                             u32 block_size, u32 flag, const char* suffix, u32 control);
int pt_notify_only_res_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32 word, u64 file_size,
                                  const u8* cid, const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length,
                                  u32 block_size, u32 flag, const char* suffix, u32 control);
int pt_notify_relation_file_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32 word,
                                       u64 file_size, const u8* cid, const u8* gcid, u32 gcid_part,
                                       const u8* bcids, u32 bcid_length, u32 block_size, u32 flag,
                                       const char* suffix, u32 control);
int pt_notify_res_query_phub(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32 value);
int pt_notify_res_query_tracker(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32 value, u32 cookie);
int pt_notify_res_query_partner_cdn(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32 value);
int pt_notify_res_query_cdn(i32 result, RES_QUERY_REQUESTER* requester, u8 failed, i32 done, const char* address,
                            u16 port);
int pt_notify_query_dphub_result(RES_QUERY_REQUESTER* requester, i32 result, u16 code, u32 count, u32 more);

// The peer sources with these ids (sources still querying are skipped).
int pt_start_query_phub_tracker_cdn(P2SP_TASK* task, const u8* cid, const u8* gcid, u64 file_size);

enum { P2SP_HUB_STATS_WORDS = 15 };
// The task's hub statistics as the reports send them: for the server hub, the peer hub and the
// tracker hub in turn, the five words of each record after its start time.
void pt_get_hub_stats(const P2SP_TASK* task, u32 out[P2SP_HUB_STATS_WORDS]);
// The same five words of each of three records (server hub, peer hub, tracker hub).
void hub_query_stats_words(const HUB_QUERY_STATS* const stats[3], u32 out[P2SP_HUB_STATS_WORDS]);

// 1 when the suffix (up to 16 characters) is in the comma- or space-separated list, ignoring case.
int pt_suffix_in_list(const char* suffix, const char* list);
