// The operations every engine task kind shares on its TASK head (engine/data/task_record.h):
// initialisation, stop, failure marking, the temporary-file flag, the one-second refresh and the
// sources the manager hands a task. Engine thread only, no locks; each kind's module allocates the
// record.
#pragma once

#include "engine/data/task_record.h"
#include "platform/types.h"

enum KX_TASK_RESOURCE_KIND {
    KX_TASK_RESOURCE_SERVER = 0,  // a cloud-side server URL
    KX_TASK_RESOURCE_PEER = 1,    // a CDN peer (any value but 0 is read as a peer)
};

enum { KX_TASK_RESOURCE_PEER_ID_SIZE = 16 };

// A source the manager hands to a task through kx_add_task_resource. The texts belong to the
// caller and need not be terminated; their lengths bound them.
typedef struct KX_TASK_RESOURCE {
    u32 kind;        // KX_TASK_RESOURCE_KIND
    u32 file_index;  // BitTorrent sub-file index; 0xFFFFFFFF for the whole task
    union {
        struct {
            u32 level;
            const char* url;
            u32 url_len;
            const char* ref_url;
            u32 ref_url_len;
            const char* cookie;
            u32 cookie_len;
            u32 origin;  // 1: the server is where the task's file comes from
        } server;
        struct {
            u8 peer_id[KX_TASK_RESOURCE_PEER_ID_SIZE];  // 16 characters, not terminated
            u32 capability;                             // PEER_CAPABILITY in the low byte
            u32 level;                                  // resource level in the low byte
            u32 ip;                                     // IPv4 address, network byte order
            u16 tcp_port;
            u16 udp_port;
        } peer;
    };
} KX_TASK_RESOURCE;

// Bytes and speed of a task's origin resource (kx_get_origin_resource_info).
typedef struct KX_ORIGIN_RESOURCE_INFO {
    u64 received_bytes;  // valid bytes the origin delivered first
    u32 speed;
} KX_ORIGIN_RESOURCE_INFO;

// Where a task's data comes from right now (kx_get_task_downloading_info). Counts of server and
// peer resources in the order idle, using, candidate, retry, discard.
typedef struct KX_TASK_DOWNLOADING_INFO {
    u32 origin_speed;
    u64 origin_bytes;
    u32 task_speed;
    u64 downloaded_bytes;
    u32 assist_peers;
    u32 assist_speed;
    u64 assist_bytes;
    u32 server_resource_counts[5];
    u32 peer_resource_counts[5];
    u32 high_speed_words[5];  // the task's high-speed-channel entry, when it has one
} KX_TASK_DOWNLOADING_INFO;

enum { KX_ID_TEXT_SIZE = 41 };  // 40 hexadecimal digits and a terminator

// What an assisting PC on the LAN needs to know of a task (kx_get_assist_task_info).
typedef struct KX_ASSIST_TASK_INFO {
    char gcid[KX_ID_TEXT_SIZE];
    char cid[KX_ID_TEXT_SIZE];
    u64 file_size;
    char info_hash[KX_ID_TEXT_SIZE];  // BitTorrent only
    i32 sub_file_index;               // -1 unless BitTorrent
    u64 downloaded_size;
} KX_ASSIST_TASK_INFO;

// The assisting PCs of a task (kx_get_assist_peer_info): laid out as the connect manager's
// extra-source record, count first and speed in the fifth word.
typedef struct KX_ASSIST_PEER_INFO {
    u32 peers;
    u32 reserved;
    u64 received_bytes;
    u32 speed;
    u32 error;  // 4223 for a kind whose assist bytes are not counted
} KX_ASSIST_PEER_INFO;

// The ids and size of the file as the assisting PC knows them; an id that is no 40-digit
// hexadecimal text, or a size of 0, is not taken.
typedef struct KX_ASSIST_FILE_IDS {
    char gcid[KX_ID_TEXT_SIZE];
    char cid[KX_ID_TEXT_SIZE];
    u64 file_size;
} KX_ASSIST_FILE_IDS;

enum {
    TASK_ERR_ASSIST_NO_FILE_SIZE = 4206,
    TASK_ERR_ASSIST_NO_GCID = 4211,
    TASK_ERR_ASSIST_BYTES_NOT_COUNTED = 4223,
    TASK_ERR_BAD_ASSIST_KIND = 4224,
    TASK_ERR_SAME_ASSIST_PC = 7175,
    TASK_ASSIST_KIND_PC = 1,  // the only kind of assist record: a PC on the LAN, as a CDN peer
};

// Stores the kind and TASK_STATE_IDLE; 0, 1624 for a null task.
int init_task(TASK* task, u32 kind);
// TASK_STATE_STOPPED; 0, 1624 for a null task.
int stop_task(TASK* task);
// Failure code := code and TASK_STATE_FAILED from any state; 0, 1624 for a null task.
int dt_failure_exit(TASK* task, u32 code);
// Asks for the temporary file and its resume record to go when the file is finally closed; 0,
// 1624 for a null task.
int dt_remove_task_tmp_file(TASK* task);
// The one-second refresh: speeds, pipe and source counts, level and pipe info arrays from the
// connect manager (when the task has one); the last-running time follows the clock while running; a
// finished task (success or failure) has its report words reset, every time. 0, 1624 for a null
// task, or the clock's error.
int dt_update_task_info(TASK* task);
// A pipe delivered what it was given: the dispatcher hands it more (ds_dispatch_at_pipe).
int dt_dispatch_at_pipe(TASK* task, struct DATA_PIPE* pipe);
// A dispatch round as soon as the engine loop turns (ds_start_dispatcher_immediate).
int dt_start_dispatcher_immediate(TASK* task);
// 1 when a P2SP task's data manager is in the data-verifying play mode; 0 for other kinds.
int dt_is_vod_check_data_task(TASK* task);
// The server sink: a URL for the task. With is_origin 1 (P2SP tasks only, else 4208) it becomes the
// origin: the data manager's origin URL, the connect manager's origin source and the data manager's
// origin resource, the first error returned. Otherwise a mirror for the connect manager; its answer
// is not the caller's business (0).
int dt_add_server_resource_ex(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                              u32 ref_url_length, u32 is_origin, i32 kind, u32 relation_flag, u32 relation_index);
int dt_add_server_resource(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                           u32 ref_url_length, u32 is_origin, i32 kind);
// The related-file sink (P2SP tasks; others -1): a file that holds this task's data at other
// offsets, keyed by its CID. A CID already known gives its record's index and the caller keeps its
// array; otherwise a record takes the GCID, the CID, the related file's size and the entry array
// (sorted by position in this task's file; *entries becomes null, the task frees it with yb_free)
// and gets the next index. The index (0-99), or -1 with 100 records, for a null argument or when
// memory runs out.
int dt_add_relation_fileinfo(TASK* task, const u8* cid, const u8* gcid, u64 file_size, u32 entry_count,
                             struct RES_QUERY_RELATION_BLOCK** entries);
// The peer sink: a peer a hub named for the task, to its connect manager
// (cm_add_active_peer_resource). A peer given without GCID (tracker hub) takes the task's own;
// -1 when the task has none, or for a kind other than P2SP. Otherwise the connect manager's answer;
// 1624 for a null task.
int dt_add_peer_resource(TASK* task, i32 file_index, const char* peer_id, const u8* gcid, u64 file_size,
                         u32 capability, u32 address, u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority);
// A source the manager hands a task (kx_add_task_resource). A server goes to the connect manager's
// CDN list with its cookie and level and gets a pipe at once; a CDN peer is added only to a P2SP
// task whose content id the server hub confirmed (else 0, nothing added). A duplicate (7172,
// 7173) answers 0; otherwise the connect manager's answer; 1624 for null arguments.
int dt_add_task_res(TASK* task, const KX_TASK_RESOURCE* resource);

// Origin bytes (P2SP: the data manager's first copies) and the connect manager's origin speed.
// 0; 1624 for null arguments.
int dt_get_origin_resource_info(TASK* task, KX_ORIGIN_RESOURCE_INFO* info);
// Origin, task and assist figures, the resource counts and, when the task has one, its
// high-speed-channel entry. Same results as the origin query.
int dt_get_task_downloading_res_info(TASK* task, KX_TASK_DOWNLOADING_INFO* info);
// Zeroed, then the hub GCID, the CID and the size as the data manager knows them: 0 only when all
// three are known, else -1. BitTorrent: the info-hash and the first wanted sub-file whose ids are
// both known (0), else -1.
int dt_get_assist_task_info_impl(TASK* task, KX_ASSIST_TASK_INFO* info);
// The assisting peers of the (sub-)connect manager of the index and, when there are some, the bytes
// they delivered (P2SP) or 4223 in the record's error word (BitTorrent). The connect manager's
// error (7171 no manager for the index); 1624 for null arguments.
int dt_get_assist_task_res_info(TASK* task, i32 file_index, KX_ASSIST_PEER_INFO* info);
// Keeps a copy of the assist record and marks the task assisted; then the record's kind must be 1
// (4224), the task's size known (4206) and its hub GCID known (4211), and the PC joins the task as
// a CDN peer of the assist kind. The connect manager's answer (7173 when the PC is known).
int dt_add_assist_task_res(TASK* task, const KX_TASK_RESOURCE* assist);
// The task takes its data from the assisting PC alone: 7175 when that PC assists it already; the
// task's pipes are paused (or, while another PC assists, closed) and the PC added. On success the
// task is assisting and a P2SP task takes the PC's valid ids and size; on failure (7173 aside) the
// assist state, copy and pipe go and the pipes resume. 1624 for null arguments.
int dt_set_recv_data_from_assist_pc_only_impl(TASK* task, const KX_TASK_RESOURCE* assist, const KX_ASSIST_FILE_IDS* ids);
// Frees the task's copy of its assist record (the task's delete).
void dt_release_assist(TASK* task);
