// TASK: the base record at the head of every engine task (P2SP, BitTorrent, eMule), with its kinds
// and states. Declared on the data floor because the connections, the hub queries and the reports
// read a task's fields; the operations on it are the task floor's (engine/task/task.h).
#pragma once

#include <stddef.h>

#include "platform/types.h"

// Sources and ranges of a task; the connections subsystem defines both.
struct DISPATCHER;
struct CONNECT_MANAGER;
struct DATA_PIPE;

enum TASK_KIND {
    TASK_KIND_P2SP = 0,
    TASK_KIND_BT = 1,
    TASK_KIND_EMULE = 2,
    TASK_KIND_COUNT = 3,
};

enum TASK_STATE {
    TASK_STATE_IDLE = 0,
    TASK_STATE_RUNNING = 1,
    TASK_STATE_PLAY_COMPLETE = 2,  // all data checked while playing; the file stays open
    TASK_STATE_SUCCESS = 3,
    TASK_STATE_FAILED = 4,
    TASK_STATE_STOPPED = 5,
};

enum {
    TASK_KEY_SIZE = 20,
    TASK_HUB_REPORT_SIZE = 72,
    TASK_HIGH_SPEED_BLOCK_SIZE = 80,
    TASK_REPORT_WORDS_A = 3,
    TASK_REPORT_WORDS_B = 5,
    TASK_RESOURCE_COUNTS = 6,  // idle, using, candidate, retry, discard, destroyed
};

typedef struct TASK_ASSIST_STATE {
    u32 assisted;
    void* assist_record;  // private copy
    void* assist_pipe;
    u32 state;            // 0 none, 1 assisting
    u8 gcid[20];
    u8 cid[20];
    u64 file_size;
} TASK_ASSIST_STATE;

// The high-speed-channel block (TASK_HIGH_SPEED_BLOCK_SIZE bytes, copied whole into the channel
// snapshot and read by the manager through kx_get_hsc_info at these offsets): the channel-in-use
// word (nothing in this system sets it), the bytes received from VIP-hub peers (the data manager
// counts them) and the VIP CDN speed (the one-second refresh writes it).
typedef struct TASK_HSC_BLOCK {
    u32 in_use;
    u32 reserved;
    u64 vip_hub_bytes;
    u32 vip_cdn_speed;
    u32 rest[15];
} TASK_HSC_BLOCK;

typedef struct TASK_NIMBO_SUMMARY {
    u64 received_bytes;
    u32 speed;
    u32 reserved;
} TASK_NIMBO_SUMMARY;

// Times are whole seconds of yb_time; speeds bytes per second. A kind's record starts with this.
typedef struct TASK {
    u32 kind;                 // TASK_KIND
    u32 state;                // TASK_STATE
    u32 file_creation_state;  // 0 not yet, 1 created, 2 failed
    u32 task_id;              // given by the task manager, never 0
    u8 task_key[TASK_KEY_SIZE];
    u32 failure_code;
    DISPATCHER* dispatcher;
    CONNECT_MANAGER* connect_manager;
    u32 start_time;
    u32 last_running_time;
    u32 download_speed;
    u32 server_speed;
    u32 peer_speed;
    u32 upload_speed;
    u32 percent;
    u64 file_size;
    u64 downloaded_bytes;
    u64 written_bytes;
    u32 remove_tmp_file;      // 1: delete the temporary file and resume record at the final close
    u32 hub_answer_value;
    u32 report_words_a[TASK_REPORT_WORDS_A];
    u32 working_server_pipes;  // working CDN pipes included
    u32 connecting_server_pipes;
    u32 working_peer_pipes;
    u32 connecting_peer_pipes;
    u32 report_words_b[TASK_REPORT_WORDS_B];
    u32 valid_data_speed;
    u32 bt_download_speed;
    u32 bt_upload_speed;
    u32 working_peers_by_type[4];
    u32 server_resource_counts[TASK_RESOURCE_COUNTS];
    u32 peer_resource_counts[TASK_RESOURCE_COUNTS];
    u32 cm_level;
    void* peer_pipe_info_array;    // owned by the connect manager
    void* server_pipe_info_array;  // never filled
    u8 hub_report[TASK_HUB_REPORT_SIZE];
    TASK_HSC_BLOCK high_speed_block;
    TASK_NIMBO_SUMMARY nimbo_summary;  // the speed from the one-second refresh; the bytes of nimbo peers
    u32 play_end_time;
    u32 source_use;           // 0 origin mode; bit 0 other sources allowed; bit 1 assisting PC added
    i32 manager_id;           // -1 when none
    TASK_ASSIST_STATE assist;
    u32 cid_corrected;
    u32 restricted_network;
} TASK;

enum {
    TASK_HSC_VIP_BYTES_OFFSET = 8,
    TASK_HSC_VIP_SPEED_OFFSET = 16,
};
static_assert(sizeof(TASK_HSC_BLOCK) == TASK_HIGH_SPEED_BLOCK_SIZE, "the block's size is fixed");
static_assert(offsetof(TASK_HSC_BLOCK, vip_hub_bytes) == TASK_HSC_VIP_BYTES_OFFSET, "the manager reads it here");
static_assert(offsetof(TASK_HSC_BLOCK, vip_cdn_speed) == TASK_HSC_VIP_SPEED_OFFSET, "the manager reads it here");
