// BT_MAGNET_TASK: how a BitTorrent task created from a magnet link gets its torrent. Three sources
// at once: peers named by the link's trackers and by the DHT, from which the info dictionary is
// fetched piece by piece (one BT_MAGNET_LOGIC and metadata file per peer pipe), and a `.torrent`
// downloaded from the torrent cache (`bt_magnet.torrent_host`) by a P2SP sub-task. Whatever comes
// in must hash to the link's info-hash before it becomes the torrent file; no file of another
// name than the task's own is written or deleted. The BT task polls the status every second.
// Engine thread only.
#pragma once

#include "engine/bt/bt_magnet_link.h"
#include "engine/connect/connect_manager.h"
#include "engine/hub/res_query.h"
#include "platform/bitmap.h"
#include "platform/list.h"
#include "platform/types.h"

struct P2SP_TASK;
struct TASK;

enum {
    BM_SAVE_DIR_SIZE = 4096,  // with its "/" and terminator
    BM_TORRENT_NAME_MAX = 1016,
    BM_METADATA_PIECE_SIZE = 16384,
    BM_UPDATE_MS = 4000,
    BM_TRACKER_RETRY_MS = 120000,
    BM_REQUESTER_MARK = 3,
};

enum BT_MAGNET_STATUS {
    BM_STATUS_FETCHING = 0,
    BM_STATUS_TORRENT_READY = 1,
    BM_STATUS_FAILED = 2,
};

// One peer pipe's metadata: its file "<40 HEX>.meta<number>" in the save directory holds piece n at
// n x 16,384.
typedef struct BT_MAGNET_LOGIC {
    u32 number;
    i32 fd;              // -1 while closed
    BITMAP pieces;       // one bit per 16 KiB piece, set when written
    u32 metadata_size;   // as the peer announced it
    u8 ut_metadata_id;   // the peer's
    DATA_PIPE* pipe;     // the key; pipes are compared as pointers
} BT_MAGNET_LOGIC;

typedef struct BT_MAGNET_DATA_MANAGER {
    struct BT_MAGNET_TASK* owner;
    char save_dir[BM_SAVE_DIR_SIZE];            // ends with "/"
    char torrent_name[BM_TORRENT_NAME_MAX];
    LIST logics;                                // BT_MAGNET_LOGIC*
    u32 next_logic;
} BT_MAGNET_DATA_MANAGER;

typedef struct BT_MAGNET_TASK {
    u32 requester_mark;              // BM_REQUESTER_MARK
    RES_QUERY_REQUESTER requester;   // {BT task, BT_REQUESTER_MAGNET}: announces and the DHT search
    LIST trackers;                   // char* URLs of the link's "tr" parts
    u8 info_hash[BM_INFO_HASH_SIZE];
    u32 torrent_only;
    u32 status;                      // BT_MAGNET_STATUS
    u32 tracker_state;               // 2 answered, 3 failed before any answer, 4 sent or stopped
    u32 dht_state;                   // 1 searching, 3 could not start, 4 stopped
    u32 tracker_retry_timer;
    u32 update_timer;
    struct P2SP_TASK* p2sp;          // the cached-torrent download, or null
    CONNECT_MANAGER* connect_manager;  // the magnet pipes; null once stopped
    BT_MAGNET_DATA_MANAGER data_manager;
    struct TASK* bt_task;
} BT_MAGNET_TASK;

// Module start and stop (the BitTorrent task module's): the pipes' magnet calls. 0.
int bm_module_init(void);
int bm_module_uninit(void);

// Parses the link (blanks at its end cut), names the torrent "<40 HEX>.torrent" when torrent_name
// is empty, and starts the sub-task: it finds an existing verified torrent at once (status 1), or
// announces, searches the DHT and asks the cache. 0 and *out; 4112 for a directory of 4,096 bytes or
// more, a link over 2,048 characters or a name of 1,016 bytes or more; 15412 for a bad link; the
// connect manager's error. Nothing is left on failure.
int bm_create_task(const char* link, const char* save_dir, const char* torrent_name, u32 torrent_only,
                   BT_MAGNET_TASK** out, struct TASK* bt_task);
// Stops it, destroys every logic (closing and deleting their metadata files) and frees it; null is
// accepted.
int bm_destory_task(BT_MAGNET_TASK* task);
int bm_get_task_status(BT_MAGNET_TASK* task, u32* out);
int bm_get_data_path(BT_MAGNET_TASK* task, char* buffer, u32 size);
// Save directory + torrent file name; -1 when it does not fit size.
int bm_get_seed_full_path(BT_MAGNET_TASK* task, char* buffer, u32 size);
// A peer from a tracker or the DHT for the requester's magnet sub-task (BT_REQUESTER_MAGNET); 0
// when no live sub-task owns the requester.
int bmt_add_bt_resource(RES_QUERY_REQUESTER* requester, u32 ip, u16 port);

// The cached torrent's download gets the P2SP task's per-second care (the task manager does not
// list it). 0.
int bm_on_time(BT_MAGNET_TASK* task);

// ---- the magnet data manager (the pipes' calls, public for tests) ----
const u8* bt_magnet_data_manager_get_infohash(BT_MAGNET_DATA_MANAGER* manager);
int bt_magnet_data_manager_set_metadata_size(BT_MAGNET_DATA_MANAGER* manager, DATA_PIPE* pipe, u32 size,
                                             u32 piece_count, u8 ut_metadata_id);
// Writes piece `piece` of the pipe's metadata. 15390 for a piece past the bitmap or a count other
// than 16,384 (the remainder for the last piece); 15417 when the joined metadata does not hash to
// the link's info-hash (the logic's file is deleted); a file error. The last piece makes the
// torrent file.
int bt_magnet_data_manager_write_data(BT_MAGNET_DATA_MANAGER* manager, DATA_PIPE* pipe, u32 piece, const u8* bytes,
                                      u32 count);
// For tests: magnet sub-tasks alive.
u32 bm_live_task_count(void);
