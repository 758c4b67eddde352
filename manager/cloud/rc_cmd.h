// The remote-control command set: command codes and their log names, one builder per command the
// box sends and one parser per command it receives. Builders take a plain record whose texts are
// views the caller keeps alive, size the packet exactly, and return it in a new buffer
// (mx_malloc_wrap) that the caller hands to the connection's send with ownership. Parsers take the
// body behind the 20-byte head of a deciphered packet; texts without a room are views into that
// body, texts with a room are copied, cut to it and terminated, and lists are counted against the
// bytes left before anything is allocated for them. Manager thread only (the builders draw from
// the unlocked sequence counter).
//
// Builders return 0, ERR_OUT_OF_MEMORY (1025), 1624 for a record the command cannot carry (more
// entries than it allows), or -1 when the fields do not end exactly at the computed size.
//
// A body that ends early: the field it ends in and every field after it read as 0 (texts empty).
// Parsers of some commands accept that; the others fail with 1424 (ERR_BUFFER_TOO_SMALL), as each
// one says.
#pragma once

#include "manager/cloud/cloud_fields.h"
#include "manager/cloud/rc_task_record.h"
#include "platform/types.h"

enum RC_CMD_CODE {
    RC_CMD_BOX_QUERY_SERVER_ADDR_REQ = 0,
    RC_CMD_REMOTE_CTRL_REQ = 1,
    RC_CMD_TASK_NEW_REQ = 2,
    RC_CMD_BT_TASK_NEW_REQ = 3,
    RC_CMD_TASK_START_REQ = 4,
    RC_CMD_TASK_PAUSE_REQ = 5,
    RC_CMD_TASK_DELETE_REQ = 6,
    RC_CMD_TASK_LIST_REQ = 7,
    RC_CMD_TASK_PROCESS_REQ = 8,
    RC_CMD_OPEN_GREEN_CHANNEL_REQ = 9,
    RC_CMD_ADD_NIMBO_RESOURCE_REQ = 10,
    RC_CMD_OPEN_NIMBO_CHANNEL_REQ = 11,
    RC_CMD_BOX_SPACE_REQ = 12,
    RC_CMD_BOX_BIND_REQ = 13,
    RC_CMD_BOX_UNBIND_REQ = 14,
    RC_CMD_ADD_SENDORA_RESOURCE_REQ = 15,
    RC_CMD_SETTING_REQ = 16,
    RC_CMD_PATH_INFO_REQ = 17,
    RC_CMD_TASK_RESTORE_REQ = 18,
    RC_CMD_BOX_KEEP_ALIVE = 96,
    RC_CMD_TASK_LIST_WAKE_UP = 97,
    RC_CMD_BOX_BIND_SUCCESS_NOTICE = 98,
    RC_CMD_RESP_OFFSET = 128,  // a response carries its request's code plus this
    RC_CMD_BOX_QUERY_SERVER_ADDR_RESP = 128,
    RC_CMD_REMOTE_CTRL_RESP = 129,
    RC_CMD_TASK_NEW_RESP = 130,
    RC_CMD_BT_TASK_NEW_RESP = 131,
    RC_CMD_TASK_START_RESP = 132,
    RC_CMD_TASK_PAUSE_RESP = 133,
    RC_CMD_TASK_DELETE_RESP = 134,
    RC_CMD_TASK_LIST_RESP = 135,
    RC_CMD_TASK_PROCESS_RESP = 136,
    RC_CMD_OPEN_HIGHSPEED_CHANNEL_RESP = 137,
    RC_CMD_ADD_NIMBO_RESOURCE_RESP = 138,
    RC_CMD_OPEN_NIMBO_CHANNEL_RESP = 139,
    RC_CMD_BOX_SPACE_RESP = 140,
    RC_CMD_BOX_BIND_USER_RESP = 141,
    RC_CMD_BOX_UNBIND_RESP = 142,
    RC_CMD_ADD_SENDORA_RESOURCE_RESP = 143,
    RC_CMD_SETTING_RESP = 144,
    RC_CMD_PATH_INFO_RESP = 145,
    RC_CMD_TASK_RESTORE_RESP = 146,
};

enum {
    RC_PEER_ID_SIZE = 20,
    RC_CTRL_REQ_VALUE = 30,       // first field of REMOTE_CTRL_REQ
    RC_CTRL_REQ_PORT = 43566,     // a fixed u16 of REMOTE_CTRL_REQ
    RC_BIND_REQ_VALUE = 1,        // first field of BOX_BIND_REQ
    RC_EXTRA_TEXTS_MAX = 6,
    RC_PATH_INFO_MAX = 6,
    RC_TASK_LIST_MAX = 10,        // records in one TASK_LIST_REQ or TASK_PROCESS_REQ
    RC_BOX_SPACE_PATHS_MAX = 6,   // directories of a BOX_SPACE_REQ that are read

    // Rooms of received texts (bytes kept; the records add the terminator).
    RC_ADDRESS_ROOM = 127,
    RC_ACTIVE_KEY_ROOM = 8,
    RC_USER_NAME_ROOM = 32,
    RC_URL_ROOM = 2047,          // a longer URL fails TASK_NEW_REQ with 102439
    RC_FILE_NAME_ROOM = 1024,    // a longer name fails TASK_NEW_REQ with 102438
    RC_DIRECTORY_ROOM = 4095,    // a longer directory fails the command with 102438
    RC_SPACE_PATH_ROOM = 4096,   // BOX_SPACE_REQ keeps this much of each directory
};

// The name under which a received command is logged ("TASK_NEW_REQ_CODE", ...), or the command's
// own name for one the box sends; null for a code outside the set.
const char* rc_cmd_name(u32 command);

// ---- commands the box sends ----

// 0: text peer id (20 characters), u32 0. 48 bytes with a 20-character id.
int rc_build_query_server_addr_req(CLOUD_TEXT peer_id, char** buffer, u32* length);

// 1
typedef struct RC_CTRL_REQ {
    CLOUD_TEXT peer_id;
    u32 extra_count;              // at most 6
    const CLOUD_TEXT* extras;
    u32 local_ip;                 // network byte order; sent as its four bytes in dotted order
    CLOUD_TEXT firmware_version;  // empty in this system
} RC_CTRL_REQ;
int rc_build_ctrl_req(const RC_CTRL_REQ* request, char** buffer, u32* length);

// 96: with has_settings 0 every field is sent as 0 (41 bytes in all).
typedef struct RC_KEEP_ALIVE {
    u8 has_settings;
    u8 max_running_tasks;
    u8 auto_nimbo;
    u8 auto_high_speed_channel;
    u32 download_limit;
    u32 upload_limit;
    u32 period_start;  // minute of the day
    u32 period_end;
    u8 auto_subtitle;
} RC_KEEP_ALIVE;
int rc_build_box_keep_alive(const RC_KEEP_ALIVE* request, char** buffer, u32* length);

// 13
typedef struct RC_BIND_REQ {
    CLOUD_TEXT peer_id;
    u64 user_id;
    CLOUD_TEXT user_name;
    CLOUD_TEXT login_ticket;
} RC_BIND_REQ;
int rc_build_bind_req(const RC_BIND_REQ* request, char** buffer, u32* length);

// 14: the head alone (20 bytes).
int rc_build_unbind_req(char** buffer, u32* length);

// 17: one text "X:/" per drive letter, at most 6.
typedef struct RC_PATH_INFO_REQ {
    u32 count;
    char drive_letters[RC_PATH_INFO_MAX];
} RC_PATH_INFO_REQ;
int rc_build_pathinfo_req(const RC_PATH_INFO_REQ* request, char** buffer, u32* length);

// 7: at most 10 task records.
typedef struct RC_TASK_LIST_REQ {
    u32 count;
    const RC_TASK_INFO* tasks;
    u8 more;       // 1 when more task ids wait to be reported
    u8 full_list;  // 1 while the report started as one of all tasks
} RC_TASK_LIST_REQ;
int rc_build_task_list_req(const RC_TASK_LIST_REQ* request, char** buffer, u32* length);

// 8: at most 10 progress records.
typedef struct RC_TASK_PROCESS_REQ {
    u32 count;
    const RC_DYNAMIC_TASK_INFO* tasks;
    u8 more;
} RC_TASK_PROCESS_REQ;
int rc_build_task_process_req(const RC_TASK_PROCESS_REQ* request, char** buffer, u32* length);

// 130 and 131: the result, a message, the new task's record (or one holding only the kind, the
// URL and the result as failure code) and the request number.
typedef struct RC_TASK_NEW_RESP {
    u32 result;
    CLOUD_TEXT message;
    RC_TASK_INFO task;
    u32 request_no;
} RC_TASK_NEW_RESP;
int rc_build_task_new_resp(const RC_TASK_NEW_RESP* response, char** buffer, u32* length);
int rc_build_bt_task_new_resp(const RC_TASK_NEW_RESP* response, char** buffer, u32* length);

// 132, 133, 134 and 146 (the command given): result, message, result entries, request number.
typedef struct RC_TASK_STANDARD_RESP {
    u32 result;
    CLOUD_TEXT message;
    u32 count;
    const RC_TASK_RESULT* entries;
    u32 request_no;
} RC_TASK_STANDARD_RESP;
// 1624 for a command other than those four.
int rc_build_task_standard_resp(u16 command, const RC_TASK_STANDARD_RESP* response, char** buffer, u32* length);

// The short answers: 137 (request number, result, message) and 138, 139, 143, 144 (result,
// message, request number).
typedef struct RC_RESULT_RESP {
    u32 result;
    CLOUD_TEXT message;
    u32 request_no;
} RC_RESULT_RESP;
int rc_build_open_high_speed_channel_resp(const RC_RESULT_RESP* response, char** buffer, u32* length);
int rc_build_open_nimbo_channel_resp(const RC_RESULT_RESP* response, char** buffer, u32* length);
int rc_build_add_nimbo_resource_resp(const RC_RESULT_RESP* response, char** buffer, u32* length);
int rc_build_add_sendora_resource_resp(const RC_RESULT_RESP* response, char** buffer, u32* length);
int rc_build_setting_resp(const RC_RESULT_RESP* response, char** buffer, u32* length);

// 140: request number, then per entry a length word, the directory or volume name and its free
// bytes.
typedef struct RC_SPACE_ENTRY {
    CLOUD_TEXT path;
    u64 free_bytes;
} RC_SPACE_ENTRY;
typedef struct RC_BOX_SPACE_RESP {
    u32 request_no;
    u32 count;
    const RC_SPACE_ENTRY* entries;
} RC_BOX_SPACE_RESP;
int rc_build_box_space_resp(const RC_BOX_SPACE_RESP* response, char** buffer, u32* length);

// ---- commands the box receives ----
// Each parser takes the body (data, length) behind the head and fills a record it clears first.

// 128; fails with 1424 at the first missing field.
typedef struct RC_QUERY_SERVER_ADDR_RESP {
    u32 result;  // 0 success
    char server_address[RC_ADDRESS_ROOM + 1];
    u16 server_port;
} RC_QUERY_SERVER_ADDR_RESP;
int rc_parse_query_server_addr_resp(const char* data, u32 length, RC_QUERY_SERVER_ADDR_RESP* out);

// 129; accepts a short body.
typedef struct RC_REMOTE_CTRL_RESP {
    u32 result;
    char active_key[RC_ACTIVE_KEY_ROOM + 1];
    u32 active_key_length;
    u64 user_id;  // 0 when unbound
    char user_name[RC_USER_NAME_ROOM + 1];
    u32 user_name_length;
} RC_REMOTE_CTRL_RESP;
int rc_parse_remote_ctrl_resp(const char* data, u32 length, RC_REMOTE_CTRL_RESP* out);

// 141; accepts a short body.
typedef struct RC_BOX_BIND_USER_RESP {
    u32 result;  // 0 bound
} RC_BOX_BIND_USER_RESP;
int rc_parse_box_bind_user_resp(const char* data, u32 length, RC_BOX_BIND_USER_RESP* out);

// 98; accepts a short body.
typedef struct RC_BOX_BIND_SUCCESS_NOTICE {
    u64 user_id;
    char user_name[RC_USER_NAME_ROOM + 1];
    u32 user_name_length;
} RC_BOX_BIND_SUCCESS_NOTICE;
int rc_parse_box_bind_success_notice(const char* data, u32 length, RC_BOX_BIND_SUCCESS_NOTICE* out);

// 142; accepts a short body.
typedef struct RC_BOX_UNBIND_RESP {
    u32 result;
    char active_key[RC_ACTIVE_KEY_ROOM + 1];
    u32 active_key_length;
} RC_BOX_UNBIND_RESP;
int rc_parse_box_unbind_resp(const char* data, u32 length, RC_BOX_UNBIND_RESP* out);

// 145; accepts a short body.
typedef struct RC_PATH_INFO_RESP {
    u32 result;
} RC_PATH_INFO_RESP;
int rc_parse_path_info_resp(const char* data, u32 length, RC_PATH_INFO_RESP* out);

// 135 and 136; fail with 1424 when the interval is missing.
typedef struct RC_REPORT_RESP {
    u32 result;
    u32 interval;  // seconds until the next batch or progress report
} RC_REPORT_RESP;
int rc_parse_task_list_resp(const char* data, u32 length, RC_REPORT_RESP* out);
int rc_parse_task_process_resp(const char* data, u32 length, RC_REPORT_RESP* out);

// 97; fails with 1424 at the first missing field.
typedef struct RC_TASK_LIST_WAKE_UP {
    u64 user_id;
    CLOUD_TEXT jump_key;  // a credential: never logged
    u8 vip_level;
} RC_TASK_LIST_WAKE_UP;
int rc_parse_task_list_wake_up(const char* data, u32 length, RC_TASK_LIST_WAKE_UP* out);

// 2; fails with 1424 when the request number is missing, else with 102439 for a URL over 2047
// bytes and 102438 for a name over 1024 or a directory over 4095 (each left empty, the rest of the
// body read).
typedef struct RC_TASK_NEW_REQ {
    char url[RC_URL_ROOM + 1];
    u32 url_length;
    CLOUD_TEXT ref_url;
    char file_name[RC_FILE_NAME_ROOM + 1];
    u32 file_name_length;
    char directory[RC_DIRECTORY_ROOM + 1];
    u32 directory_length;
    u32 request_no;
} RC_TASK_NEW_REQ;
int rc_parse_task_new_req(const char* data, u32 length, RC_TASK_NEW_REQ* out);

// 3; fails with 1424 when the request number is missing (so also for a torrent that takes every
// byte left), else with 102438 for a directory or second text over 4095 bytes. The index array is
// allocated (rc_free_bt_task_new_req).
typedef struct RC_BT_TASK_NEW_REQ {
    char directory[RC_DIRECTORY_ROOM + 1];
    u32 directory_length;
    CLOUD_TEXT torrent;
    u32 index_count;
    u32* indexes;
    u32 request_no;
} RC_BT_TASK_NEW_REQ;
int rc_parse_bt_task_new_req(const char* data, u32 length, RC_BT_TASK_NEW_REQ* out);
void rc_free_bt_task_new_req(RC_BT_TASK_NEW_REQ* request);

// 4, 5, 18 (fail with 1424 at the first missing field) and 6 (fails with 1424 when its last flag
// is missing). The id array is allocated (rc_free_task_op_req).
typedef struct RC_TASK_OP_REQ {
    u32 count;
    u64* task_ids;
    u32 request_no;
    u8 delete_files;  // 6 only
    u8 recycle;       // 6 only
} RC_TASK_OP_REQ;
int rc_parse_task_start_req(const char* data, u32 length, RC_TASK_OP_REQ* out);
int rc_parse_task_pause_req(const char* data, u32 length, RC_TASK_OP_REQ* out);
int rc_parse_task_restore_req(const char* data, u32 length, RC_TASK_OP_REQ* out);
int rc_parse_task_delete_req(const char* data, u32 length, RC_TASK_OP_REQ* out);
void rc_free_task_op_req(RC_TASK_OP_REQ* request);

// 9 (fails with 1424 at the first missing field) and 11 (fails when its open flag is missing).
typedef struct RC_CHANNEL_REQ {
    u32 request_no;
    u64 task_id;
    u8 open;  // 11 only
} RC_CHANNEL_REQ;
int rc_parse_open_green_channel_req(const char* data, u32 length, RC_CHANNEL_REQ* out);
int rc_parse_open_nimbo_channel_req(const char* data, u32 length, RC_CHANNEL_REQ* out);

// 10 and 15; fail with 1424 at the first missing field.
typedef struct RC_ADD_RESOURCE_REQ {
    u32 request_no;
    CLOUD_TEXT url;
    CLOUD_TEXT ref_url;
    CLOUD_TEXT cookie;  // as sent: may hold any byte, CR and LF included
} RC_ADD_RESOURCE_REQ;
int rc_parse_add_nimbo_resource_req(const char* data, u32 length, RC_ADD_RESOURCE_REQ* out);
int rc_parse_add_sendora_resource_req(const char* data, u32 length, RC_ADD_RESOURCE_REQ* out);

// 12; fails with 1424 when the last directory read is missing. At most 6 directories are read,
// each cut to 4096 bytes.
typedef struct RC_BOX_SPACE_REQ {
    u32 request_no;
    u32 count;  // directories kept
    char paths[RC_BOX_SPACE_PATHS_MAX][RC_SPACE_PATH_ROOM + 1];
    u32 path_lengths[RC_BOX_SPACE_PATHS_MAX];
} RC_BOX_SPACE_REQ;
int rc_parse_box_space_req(const char* data, u32 length, RC_BOX_SPACE_REQ* out);

// 16; accepts a short body (the handler's checks then refuse the zeros).
typedef struct RC_SETTING_REQ {
    u32 request_no;
    u32 download_limit;
    u32 upload_limit;
    u8 max_running_tasks;
    u8 auto_nimbo;
    u8 auto_high_speed_channel;
    u32 period_start;
    u32 period_end;
    u32 server_time;  // seconds since 1970
    u8 auto_subtitle;
} RC_SETTING_REQ;
int rc_parse_setting_req(const char* data, u32 length, RC_SETTING_REQ* out);
