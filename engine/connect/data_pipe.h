// DATA_PIPE: the common head of every download connection (HTTP and FTP pipes here, P2P, BitTorrent
// and eMule peer pipes in their subsystems), and the operations on its range bookkeeping. The
// connect manager, the dispatcher and the upload side treat every pipe alike through this head.
// Engine thread only; nothing here locks.
//
// Range spaces: every RANGE kept in the head is in the dispatcher's unit space (units of the file;
// padded torrent units for a BitTorrent task or an accelerated sub-file). The dp_ operations take
// and give ranges in the pipe's own space and convert through the pipe's interface
// (pipe_interface.h). A pipe without an interface, or whose table has no conversion, uses the
// range as given. A conversion that fails gives the empty range, and the list operation that
// follows then adds or removes nothing.
#pragma once

#include "engine/connect/resource.h"
#include "platform/range.h"
#include "platform/types.h"

struct PIPE_INTERFACE;
struct TASK;

// The numbers are fixed: the connect manager and the function tables switch on them.
enum PIPE_TYPE {
    PIPE_TYPE_P2P = 201,
    PIPE_TYPE_HTTP = 202,  // also for https URLs
    PIPE_TYPE_FTP = 203,
    PIPE_TYPE_BT = 204,
    PIPE_TYPE_EMULE = 205,
};

// Moved by the protocol code; the common layer only stores it.
enum PIPE_STATE {
    PIPE_STATE_IDLE = 0,         // created or closed, no connection
    PIPE_STATE_CONNECTING = 1,
    PIPE_STATE_CONNECTED = 2,    // handshake done, not yet allowed to download
    PIPE_STATE_CHOKED = 3,       // the remote side chokes or queues us
    PIPE_STATE_DOWNLOADING = 4,  // the only state that gets ranges and counts speed
    PIPE_STATE_FAILED = 5,       // the connect manager destroys the pipe
};

enum { DP_NO_DATA_TIME = 0xFFFFFFFFu };  // last_data_time before the first request or data

// Times are yb_time_ms values; speeds bytes per second. A protocol module allocates its whole
// pipe record from its own pool, clears it to zero, then calls init_pipe_info. The resource,
// interface and data manager are borrowed; the two lists own their nodes.
typedef struct DATA_PIPE {
    i32 pipe_type;           // PIPE_TYPE
    u32 state_change_time;   // the choke score measures from it
    u32 speed;               // refreshed by the connect manager; 0 while not downloading
    u32 score;               // the connect manager's ordering key
    u32 slow_count;          // filter rounds that found this pipe slow
    u32 max_speed;           // highest speed seen; carried into the resource on destruction
    u32 is_support_range;    // 1: can fetch any range
    u32 is_keep_connection;  // 1: keeps its connection from one range to the next
    i32 state;               // PIPE_STATE
    i32 upload_state;        // peer pipes only: 0 choked by this box, 1 unchoked, 2 finished, 3 failed
    RANGE_LIST can_download_ranges;  // what the source is known to hold
    RANGE_LIST uncomplete_ranges;    // assigned by the dispatcher, not yet delivered
    RANGE download_range;            // being fetched now; {0,0} none
    RANGE correct_range;             // a failed block to fetch again; {0,0} none
    u32 is_cancel_ranges;    // the current range is no longer wanted: next change passes cancel
    u32 is_global_filtered;
    void* global_pipe_wrap;  // its entry in the global working-pipe list, or null
    u32 is_err_get_buffer;   // waiting to retry after the buffer pool refused
    u32 last_data_time;      // DP_NO_DATA_TIME until the first request or data
    u32 create_time;
    RESOURCE* resource;
    struct PIPE_INTERFACE* pipe_interface;
    void* data_manager;      // the owning task's data side, first argument of every table handler
    u32 mini_http_id;        // the small HTTP client's request id; 0 for download pipes
    u32 is_keep_interface;   // the HTTP pipe keeps its interface on close
    // Dispatcher units: the end of what the pipe has asked its source for and will be sent, so
    // that a range cut back at or after it costs no reconnect; 0 when the pipe does not say.
    u32 requested_end;
    // The data manager's version count at the pipe's last answer that passed the origin's version
    // check, plus one; 0 when unchecked. Data of an older version is refused.
    u32 version_epoch;
} DATA_PIPE;

// Sets the head of a cleared record: the type, resource and data manager given, both lists empty,
// no download or correct range, both capability flags 1, last_data_time DP_NO_DATA_TIME, the
// creation time now (read last); upload_state and mini_http_id are left alone. 0, or the clock's
// error; ERR_INVALID_ARGUMENT for a null pipe.
int init_pipe_info(DATA_PIPE* pipe, i32 pipe_type, RESOURCE* resource, void* data_manager);
// Empties both range lists; 0.
int uninit_pipe_info(DATA_PIPE* pipe);

// Attaches the interface (null detaches it; every pipe kind does so when it closes); 0.
int dp_set_pipe_interface(DATA_PIPE* pipe, struct PIPE_INTERFACE* pipe_interface);
i32 dp_get_state(const DATA_PIPE* pipe);
int dp_set_state(DATA_PIPE* pipe, i32 state);  // 0
i32 dp_get_upload_state(const DATA_PIPE* pipe);
int pipe_set_err_get_buffer(DATA_PIPE* pipe, u32 flag);  // 0
u32 pipe_is_err_get_buffer(const DATA_PIPE* pipe);
// The interface's file index; -1 without interface.
i32 dp_get_pipe_file_index(const DATA_PIPE* pipe);
// The task that owns the pipe's data manager: under a common interface the P2SP task recorded in
// the P2SP DATA_MANAGER, under any other the one its interface type's owner ops name
// (pi_register_owner_ops). Null without interface, without data manager, or when nobody answers.
struct TASK* dp_get_task_ptr(const DATA_PIPE* pipe);

// The current download range. set converts a pipe-space range into download_range and returns the
// conversion's result; clear stores the empty range; get gives {0,0} when none, else the range
// converted to pipe space.
int dp_set_download_range(DATA_PIPE* pipe, const RANGE* range);
int dp_clear_download_range(DATA_PIPE* pipe);
int dp_get_download_range(DATA_PIPE* pipe, RANGE* out);
// download_range as it stands, without conversion (the BitTorrent pipe keeps dispatcher units
// there); 0.
int dp_get_bt_download_range(const DATA_PIPE* pipe, RANGE* out);
int dp_set_bt_download_range(DATA_PIPE* pipe, const RANGE* range);
int dp_clear_bt_download_range(DATA_PIPE* pipe);
// A dispatcher-space range in the pipe's space, for a BitTorrent pipe a torrent byte range. out
// is left as it is when the pipe has no conversion. 0.
int dp_switch_range_2_bt_range(DATA_PIPE* pipe, const RANGE* range, EXACT_RANGE* out);

// The assigned ranges not yet delivered, pipe-space ranges in: add merges with neighbours, delete
// cuts or splits nodes. 0, or the range list's error (-1 for ERR_CODE_MINUS_ONE).
int dp_add_uncomplete_ranges(DATA_PIPE* pipe, const RANGE* range);
int dp_delete_uncomplete_ranges(DATA_PIPE* pipe, const RANGE* range);
// *out = {0,0}, or the first node converted to pipe space; 0.
int dp_get_uncomplete_ranges_head_range(DATA_PIPE* pipe, RANGE* out);
// What the source holds: a pipe-space range converted and added.
int dp_add_can_download_ranges(DATA_PIPE* pipe, const RANGE* range);
// A torrent byte range converted to padded units and added only when the owner says the units
// touch what the task wants (range_is_in_need_range of the interface type's owner ops); otherwise
// nothing is added and 0 returned.
int dp_add_bt_can_download_ranges(DATA_PIPE* pipe, const EXACT_RANGE* range);
// Cuts the assigned ranges down to their intersection with what the source holds (an empty
// can-download list leaves none).
int dp_adjust_uncomplete_2_can_download_ranges(DATA_PIPE* pipe);
int dp_clear_uncomplete_ranges_list(DATA_PIPE* pipe);
int dp_clear_can_download_ranges_list(DATA_PIPE* pipe);
u32 dp_get_uncomplete_ranges_list_size(const DATA_PIPE* pipe);
u32 dp_get_can_download_ranges_list_size(const DATA_PIPE* pipe);
