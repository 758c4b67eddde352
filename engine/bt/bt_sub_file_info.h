// BT_SUB_FILE_INFO: the engine API's snapshot of one wanted sub-file of a BitTorrent task, copied
// out of the task's snapshot array by kx_get_bt_file_info. Plain data; the engine thread writes the
// array under the task's share board, readers copy one entry.
#pragma once

#include "platform/types.h"

// BT_SUB_FILE_STATE of BT_SUB_FILE_INFO.state.
enum BT_SUB_FILE_STATE {
    BT_SUB_FILE_WAITING = 0,
    BT_SUB_FILE_DOWNLOADING = 1,
    BT_SUB_FILE_SUCCESS = 2,
    BT_SUB_FILE_FAILED = 3,
};

typedef struct BT_SUB_FILE_INFO {
    u32 file_index;
    u64 file_size;
    u64 downloaded_size;
    u64 written_size;
    u32 percent;
    u32 state;        // BT_SUB_FILE_STATE
    u32 query_state;  // BT_HUB_QUERY_STATE
    u32 error_code;
    u32 hub_answered;  // 1 once the BT hub gave a usable answer
    u32 accel_state;   // BT_ACCEL_STATE
} BT_SUB_FILE_INFO;
