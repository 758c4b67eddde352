// TASK_INFO: the public progress record of one engine task, as kx_get_task_info copies it for a
// caller without posting. Speeds are bytes per second, sizes bytes, times seconds of the
// platform's seconds clock. Field order is the record's.
#pragma once

#include "engine/p2p/upload_pipe_info.h"
#include "platform/types.h"

enum {
    TASK_INFO_RESOURCE_STATES = 6,  // idle, using, candidate, retry, discard, destroyed
};

// TASK_INFO.file_create_state.
enum {
    TASK_FILE_NOT_CREATED = 0,
    TASK_FILE_CREATED = 1,  // the file exists at its full size
    TASK_FILE_CREATE_FAILED = 2,
};

typedef struct TASK_INFO {
    u32 task_id;
    u32 download_speed;
    u32 server_speed;
    u32 peer_speed;
    u32 upload_speed;
    u32 percent;
    u32 working_server_pipes;  // downloading server pipes plus working CDN pipes
    u32 connecting_server_pipes;
    u32 working_peer_pipes;
    u32 connecting_peer_pipes;
    u32 valid_data_speed;
    u32 bt_download_speed;
    u32 bt_upload_speed;
    u32 tcp_peer_pipes;
    u32 udp_peer_pipes;
    u32 tcp_peer_speed;
    u32 udp_peer_speed;
    u32 server_resources[TASK_INFO_RESOURCE_STATES];
    u32 peer_resources[TASK_INFO_RESOURCE_STATES];
    u32 cm_level;
    UPLOAD_PIPE_INFO_ARRAY peer_pipe_info;
    u64 file_size;  // 0 while unknown
    u32 state;      // TASK_STATE
    u32 fail_code;
    u32 start_time;
    u32 last_running_time;
    u32 file_create_state;
    u64 downloaded;
    u64 written;
} TASK_INFO;
