// The connect manager: every task's record of its download sources and the pipes open on them. This
// header holds the record, the connect-manager module's start and stop, the kinds of manager (P2SP,
// BitTorrent, accelerated sub-file, magnet, eMule and its sub manager) with their life, the
// sub-manager map, and the switches tasks and hub schedules flip: origin mode, CDN mode, the
// high-speed channel, pause and resume, and the questions whether more sources are wanted. The
// sources (connect_manager_sources.h), the pipe families (connect_manager_pipes.h), the cycle
// (connect_manager_cycle.h), the queries (connect_manager_query.h) and the engine-wide registry
// (global_connect_manager.h) work on the same record. Engine thread only; no locks of its own.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/resource.h"
#include "engine/connect/resource_kind.h"
#include "engine/connect/upload_pipe_info.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/types.h"

struct TASK;
struct BT_RANGE_SWITCH;
struct HTTP_RELATION_BLOCK;

enum {
    CM_ERR_PEER_REFUSED = 7169,       // incoming peer: peer download off, origin mode, no manager, cap
    CM_ERR_PEER_CONNECTED = 7170,     // incoming peer: a pipe to it is already past connected
    CM_ERR_NO_SUB_MANAGER = 7171,     // no manager for the file index
    CM_ERR_SERVER_RES_EXISTS = 7172,  // the URL is live or was destroyed
    CM_ERR_PEER_RES_EXISTS = 7173,    // the peer is known, or a CDN peer at the same address
    CM_ERR_BT_RES_EXISTS = 7174,
    CM_ERR_EMULE_RES_EXISTS = 7175,
};

enum {
    CM_SERVER_PIPE_INFO_SIZE = 344,
    CM_FILE_INDEX_SELF = -1,  // a file index argument naming the manager itself
};

// The global strategy's class of a manager. Every manager stays at CM_LEVEL_NEW here: only the
// strategy, which is not built, would move it.
enum CM_LEVEL {
    CM_LEVEL_NEW = 0,
    CM_LEVEL_TESTED = 1,
    CM_LEVEL_SLOW = 2,
    CM_LEVEL_NORMAL = 3,
    CM_LEVEL_FAST = 4,
};

// Bits of the task's source-use word (TASK.source_use); 0 is origin mode.
enum {
    CM_SOURCE_USE_MULTIRES = 0x1,  // sources other than the origin may be used
    CM_SOURCE_USE_PCRES = 0x2,     // an assisting PC's source was added
};

// The slow-pipe filter's four words; a manager uses only time (its last filter time).
typedef struct CM_FILTER_RECORD {
    u32 total_speed;
    u32 speed_threshold;
    u32 time;
    u32 spare;
} CM_FILTER_RECORD;

// The 22 counters copied, in this order, into the stop-task reports. "Added" counts a peer when it
// is entered, "valid" the first time a source delivers.
typedef struct CM_REPORT_COUNTERS {
    u32 server_res_added;      // origin and mirror URLs
    u32 server_res_valid;      // any HTTP or FTP source, CDN-list copies included
    u32 vip_peer_added;        // P2P_FROM_VIP_HUB
    u32 vip_peer_valid;
    u32 partner_cdn_added;     // P2P_FROM_PARTNER_CDN
    u32 partner_cdn_valid;
    u32 max_cdn_res_num;       // top-level manager only: CDN-list or VIP-peer high-water mark
    u32 cdn_pipe_failures;
    u32 private_peer_public_added;  // local address private, peer not behind NAT
    u32 private_peer_public_valid;
    u32 private_peer_nated_added;   // local address private, peer behind NAT
    u32 private_peer_nated_valid;
    u32 private_peer_same_nat_added;  // ... and behind the same NAT (counted besides the last pair)
    u32 private_peer_same_nat_valid;
    u32 public_peer_public_added;   // local address public, peer not behind NAT
    u32 public_peer_public_valid;
    u32 public_peer_nated_added;    // local address public, peer behind NAT
    u32 public_peer_nated_valid;
    u32 phub_peer_added;       // P2P_FROM_PHUB
    u32 phub_peer_valid;
    u32 tracker_peer_added;    // P2P_FROM_TRACKER
    u32 tracker_peer_valid;
} CM_REPORT_COUNTERS;
static_assert(sizeof(CM_REPORT_COUNTERS) == 22 * sizeof(u32), "the reports copy 22 words in order");

// Asked before a discarded source is destroyed: 1 lets it go, 0 keeps it. The data managers'
// callbacks drop their own references to the source and answer 1.
typedef int (*CM_CAN_ABANDON_CALLBACK)(void* owner, RESOURCE* resource);

// Times are yb_time_ms values, speeds bytes per second. A source is in at most one of the ten
// source lists or in the CDN resource list, a pipe in exactly one of the four pipe lists or in the
// CDN pipe list; the manager owns every source and pipe it lists and releases them with itself.
typedef struct CONNECT_MANAGER {
    // The task's data manager (P2SP, BitTorrent, eMule or magnet), handed to every pipe it creates
    // and to the can-abandon callback.
    void* owner;
    LIST idle_server_res_list;  // never tried
    LIST idle_peer_res_list;    // never tried; P2P entries by descending level x priority
    LIST using_server_res_list;  // a pipe was created on them
    LIST using_peer_res_list;
    LIST candidate_server_res_list;  // put back by a pause or the slow-pipe filter
    LIST candidate_peer_res_list;
    LIST retry_server_res_list;  // failed, kept for another try, ascending retry score
    LIST retry_peer_res_list;
    LIST discard_server_res_list;  // given up; destroyed by the next cycle's purge
    LIST discard_peer_res_list;
    LIST connecting_server_pipe_list;
    LIST connecting_peer_pipe_list;
    LIST working_server_pipe_list;  // past connecting
    LIST working_peer_pipe_list;
    CM_FILTER_RECORD filter;
    u32 res_num;   // sources entered through a counting adder and not destroyed
    u32 pipe_num;  // open server and peer pipes, connecting ones included; not the CDN pipes
    u32 is_idle_status;  // long without speed and sources; cleared only by cm_set_not_idle_status
    RESOURCE* origin_res;
    u32 idle_ticks;
    u32 res_type_switch;
    MAP server_hash_map;  // URL key of every server source entered (CDN and nimbo copies too)
    MAP peer_hash_map;    // key of every peer entered by the active, BitTorrent and eMule adders
    MAP destroy_server_hash_map;  // keys of destroyed sources: still refused
    MAP destroy_peer_hash_map;
    u32 cm_level;  // CM_LEVEL
    u32 need_more_server_res;
    u32 need_more_peer_res;
    u32 is_fast_speed;
    u32 server_speed;
    u32 peer_speed;
    u32 upload_speed;
    u32 max_server_speed;
    u32 max_peer_speed;
    u32 server_map_ticks;
    u32 peer_map_ticks;
    u32 idle_assign_num;
    u32 retry_assign_num;
    u32 start_time;
    u32 is_all_pipes_blocked;  // every working pipe waits for a data buffer
    MAP sub_connect_manager_map;  // i32 file index -> CONNECT_MANAGER*, each allocated here
    PIPE_INTERFACE pipe_interface;  // attached to every pipe opened here
    CM_CAN_ABANDON_CALLBACK can_abandon;  // null for the magnet manager
    u32 destroy_server_res_num;
    u32 destroy_peer_res_num;
    UPLOAD_PIPE_INFO_ARRAY peer_pipe_info;
    u8 server_pipe_info[CM_SERVER_PIPE_INFO_SIZE];  // cleared on request, never filled
    LIST cdn_res_list;  // CDN, partner-CDN, assist, VIP-hub and nimbo peers, nimbo and CDN URLs
    LIST cdn_pipe_list;
    u32 cdn_mode;
    u32 max_cdn_speed;  // best extra speed seen by the CDN, assist, VIP, nimbo and origin sums
    CM_REPORT_COUNTERS report;
    u32 is_paused;
    u32 high_speed_channel;  // VIP-hub peers get pipes only while 1
    u32 last_cycle_time;
    u32 has_cycled;     // a cycle ran: the next waits CM_CYCLE_SPACING_MS after last_cycle_time
    struct TASK* task;  // set by the task; copied into sub managers
} CONNECT_MANAGER;

// ---- Module ----

// Engine start-up, after the dispatcher module: the shared pipe function tables
// (build_globla_pipe_function_table), the settings (cm_init_connect_manager_setting, whose error is
// returned), the global registry (gcm_init_struct), then the data side's resource access table.
// Whatever was started is undone on failure.
int init_connect_manager_module(void);
// Engine stop, in reverse: the core's resource table emptied, the registry released, the settings
// zeroed, the tables emptied; 0.
int uninit_connect_manager_module(void);

// What the P2SP task module answers the connect manager; it registers them at its start (null
// removes them). Neutral: only_use_origin 0; get_relation_file -1 (no record, the source is not
// added).
typedef struct CM_RELATION_FILE {
    u32 block_count;
    const struct HTTP_RELATION_BLOCK* blocks;  // owned by the task
    u64 file_size;                 // of the containing file
} CM_RELATION_FILE;
typedef struct CM_P2SP_TASK_OPS {
    // 1 while the P2SP data manager is in origin-only mode (dm_only_use_origin).
    int (*only_use_origin)(void* data_manager);
    // The task's relation-file record at the index the server hub gave; 0 with out filled.
    int (*get_relation_file)(struct TASK* task, u32 relation_index, CM_RELATION_FILE* out);
} CM_P2SP_TASK_OPS;
void cm_set_p2sp_task_ops(const CM_P2SP_TASK_OPS* ops);
int cm_p2sp_only_use_origin(void* data_manager);
int cm_p2sp_get_relation_file(struct TASK* task, u32 relation_index, CM_RELATION_FILE* out);

// ---- Manager life ----
// Every operation returns 0 or an error code (ERR_CODE_MINUS_ONE of a callee as -1) unless a result
// is named. The task pointer must be set before the first source is added: the mode tests read the
// task's source-use word.

// Stores owner and callback; zeroes counts, speeds, flags, report counters and both pipe info
// blocks; need-more flags 1, CDN mode 1, high-speed channel 1, not paused, last cycle 0, creation
// time now (the clock's error is the only failure); empty lists and maps. The level, the task
// pointer and the pipe interface are left alone.
int cm_init_struct(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon);
// cm_init_struct, the kind's pipe interface, then registration with the global registry (its
// result). The P2SP task (BitTorrent: its task) sets manager->task afterwards. The BitTorrent
// interface takes the data manager's sub-file table from the bt owner ops.
int cm_init_connect_manager(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon);
int cm_init_bt_connect_manager(CONNECT_MANAGER* manager, void* bt_data_manager, CM_CAN_ABANDON_CALLBACK can_abandon);
// Metadata only: no callback, level 0, the magnet interface without table, not registered. The
// magnet task allocates the record and sets its task pointer.
int cm_init_bt_magnet_connect_manager(CONNECT_MANAGER* manager, void* magnet_data_manager);
// The eMule task sets manager->task first. The manager with the eMule interface, registered; then
// a sub manager (same owner, callback and task, eMule-sub interface, file index 0), registered and
// stored under index 0. A sub manager that fails to initialise or to be stored is freed and the
// error returned.
int cm_init_emule_connect_manager(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon,
                                  PIPE_FUNCTION_TABLE* emule_table);

// Acceleration of one BitTorrent sub-file: a new sub manager with the parent's owner, callback and
// task, the speedup interface for file_index with the parent owner's sub-file table, stored under
// file_index and then registered (that result is returned). ERR_ELEMENT_EXISTS when the index has
// one already. On a failure before registration the new record is freed.
int cm_create_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index);
// 7171 when the index has no sub manager; else it leaves the map, is released, unregistered and
// freed (its release's error is returned after the free).
int cm_delete_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index);
// The manager itself for -1, else the sub manager under file_index; 7171 (out null) when there is
// none or manager is null.
int cm_get_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index, CONNECT_MANAGER** out);

// Depth first: each sub manager's own sub managers, then the sub manager is released, unregistered
// and freed; then the manager is released and unregistered. A release error stops nothing (every
// manager is released whole and leaves the registry, since its record is freed next); the first is
// returned.
int cm_uninit_connect_manager(CONNECT_MANAGER* manager);
int cm_uninit_bt_connect_manager(CONNECT_MANAGER* manager);
// The sub manager under 0 leaves the map, is released, unregistered and freed; then the manager is
// released and unregistered; errors as cm_uninit_connect_manager.
int cm_uninit_emule_connect_manager(CONNECT_MANAGER* manager);
int cm_uninit_bt_magnet_connect_manager(CONNECT_MANAGER* manager);  // cm_uninit_struct only
// Destroys every pipe (working and connecting server, working and connecting peer, then the CDN
// pipes), every server source (idle, using, candidate, retry, discard), every peer source in the
// same order and every CDN-list source, then clears the four hash maps. An error (a pipe already
// closing, a source whose kind reports one) stops nothing: the first is returned after the rest.
int cm_uninit_struct(CONNECT_MANAGER* manager);

// Orders map keys (u32 words) as unsigned: -1, 0 or 1.
int cm_value_compare(void* a, void* b);

// ---- Modes and switches ----

// The task's source-use word: origin mode is exactly 0 (0 without task). multires is bit 0, pcres
// bit 1, each 1 without task.
int cm_is_origin_mode(CONNECT_MANAGER* manager);
int cm_get_origin_mode(CONNECT_MANAGER* manager);
int cm_is_use_multires(CONNECT_MANAGER* manager);
int cm_is_use_pcres(CONNECT_MANAGER* manager);
// Sets bit 1 when on; never clears it. Nothing without task; 0.
int cm_set_use_pcres(CONNECT_MANAGER* manager, u32 on);
// On: the word becomes 0; off: bit 0 set. Nothing without task, or for a P2SP task whose data
// manager is origin-only. 0.
int cm_set_origin_mode(CONNECT_MANAGER* manager, u32 on);
// Null resource: 0, nothing done. Origin mode as cm_set_origin_mode(on) does it, then every server
// source but resource goes to the discard server list (from idle, using, candidate, retry) and
// every peer source to the discard peer list; their pipes stay until the next purge. A list error.
int cm_set_origin_download_mode(CONNECT_MANAGER* manager, RESOURCE* resource);
// 7171 without a manager for the index; 0 when unchanged. On runs the CDN pipe update at once (its
// result); off closes the pipes of CDN-manager peers (P2P_FROM_CDN) only.
int cm_set_cdn_mode(CONNECT_MANAGER* manager, i32 file_index, u32 on);
// The high-speed channel flag (1 from creation): enable sets it on the manager and, below it, on
// the sub manager of the index and that one's own; disable clears it everywhere below; check reads
// the index's manager (0 when there is none). Enable gives 7171 for an index without sub manager.
int cm_enable_high_speed_channel(CONNECT_MANAGER* manager, i32 file_index, u32 on);
int cm_disable_high_speed_channel(CONNECT_MANAGER* manager);
int cm_check_high_speed_channel_flag(CONNECT_MANAGER* manager, i32 file_index);
// -1 and nothing done while connect_manager.is_use_global_strategy is set. Otherwise, sub managers
// first: all pipes closed, using sources back to the candidate lists, the paused flag set; 0.
int cm_pause_pipes(CONNECT_MANAGER* manager);
// Clears the paused flags below and on the manager, then a cycle (cm_create_pipes); 0.
int cm_resume_pipes(CONNECT_MANAGER* manager);
int cm_is_pause_pipes(CONNECT_MANAGER* manager);

// ---- Source demand, asked by the hub schedules before a query ----

// 0 in the task's assist-only mode, without a manager for the index, when that manager is fast or
// its need-more flag is 0, or when the top-level manager is in origin mode; else 1.
int cm_is_need_more_server_res(CONNECT_MANAGER* manager, i32 file_index);
int cm_is_need_more_peer_res(CONNECT_MANAGER* manager, i32 file_index);
// 0 in assist-only mode; 7171 (a non-zero answer) without a manager for the index; else 1 while the
// CDN resource list holds fewer than connect_manager.cdn_res_num sources.
int cm_is_need_more_cdn_res(CONNECT_MANAGER* manager, i32 file_index);
// 1 while the engine-wide source count is below connect_manager.max_res_num.
int cm_is_global_need_more_res(void);
