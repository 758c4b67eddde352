// Wire format of the offline-download service (nimbo): five requests, each one HTTP POST whose body
// is a CLOUD_CMD_HEADER packet (version 10, client word 8192) enciphered after byte 12, and the
// five answers, measured by the packet's own length word, deciphered (or taken as plain) and read
// into answer records. Requests are built from plain records whose texts the caller keeps alive;
// answer records point into the received packet for their texts, so they live no longer than it.
// Manager thread only: the sequence counter is unlocked.
#pragma once

#include "manager/cloud/cloud_fields.h"
#include "manager/cloud/cloud_packet.h"
#include "platform/types.h"

enum {
    NIMBO_PRODUCT_FLAG = 8192,
    NIMBO_PEER_ID_ROOM = 16,
    NIMBO_ADDRESS_ROOM = 16,
    NIMBO_URL_MAX = 2048,  // longest task link a commit carries

    NIMBO_CODE_QUERY = 3,
    NIMBO_CODE_QUERY_BT_MAIN = 7,
    NIMBO_CODE_COMMIT_NEW = 12,
    NIMBO_CODE_COMMIT_BT = 13,
    NIMBO_CODE_QUERY_BT_SUB = 26,
    NIMBO_CODE_QUERY_RESP = 131,
    NIMBO_CODE_QUERY_BT_MAIN_RESP = 135,
    NIMBO_CODE_COMMIT_NEW_RESP = 140,
    NIMBO_CODE_COMMIT_BT_RESP = 141,
    NIMBO_CODE_QUERY_BT_SUB_RESP = 154,
};

// Sets the sequence counter; the module sets it once to a random number when it starts. Each
// request built takes the counter's value and then increments it.
void nimbo_set_sequence(u32 value);

// ---- requests ----

// Where the request goes (the HTTP head's Host line) and the user it is for: every body starts
// with the jump key and the user id.
typedef struct NIMBO_REQUEST_BASE {
    const char* host;      // terminated host name as configured
    u16 port;
    CLOUD_TEXT jump_key;   // a credential: never logged
    u64 user_id;
} NIMBO_REQUEST_BASE;

// 12: one task of a URL, content id or eMule link.
typedef struct NIMBO_COMMIT_NEW_REQ {
    NIMBO_REQUEST_BASE base;
    u8 vip_level;
    CLOUD_TEXT url;        // at most 2048 bytes
    CLOUD_TEXT ref_url;    // empty when none
    CLOUD_TEXT file_name;  // empty when none
    CLOUD_TEXT cid_hex;    // 40 hex digits, or empty
    CLOUD_TEXT gcid_hex;   // 40 hex digits, or empty
    u64 file_size;
} NIMBO_COMMIT_NEW_REQ;

// 13: a BitTorrent or magnet task as a whole.
typedef struct NIMBO_COMMIT_BT_REQ {
    NIMBO_REQUEST_BASE base;
    u8 vip_level;
    CLOUD_TEXT info_hash_hex;  // 40 hex digits
    CLOUD_TEXT title;
    u32 index_count;           // the wanted sub-files
    const u32* indexes;
} NIMBO_COMMIT_BT_REQ;

// 3 (with the peer id) and 7 (without): the state of one committed task.
typedef struct NIMBO_QUERY_REQ {
    NIMBO_REQUEST_BASE base;
    u64 server_task_id;
    CLOUD_TEXT peer_id;  // 16 characters; query 3 only
} NIMBO_QUERY_REQ;

// 26: the cloud copies of sub-files of a committed BitTorrent task.
typedef struct NIMBO_QUERY_BT_SUB_REQ {
    NIMBO_REQUEST_BASE base;
    u64 server_task_id;
    u32 index_count;
    const u32* indexes;
    CLOUD_TEXT peer_id;
} NIMBO_QUERY_BT_SUB_REQ;

// Each builds one whole request, HTTP head and enciphered packet, into a new buffer (mx_malloc_wrap)
// for the connection toolkit to take over. 0; 1025 when out of memory; 1624 for a record the
// request cannot carry (no host, a URL over 2048 bytes, a head over 1024 bytes, a packet over
// 1 MiB); -1 when the fields do not fill exactly the computed size.
int nimbo_build_commit_new_pkg(char** buffer, u32* length, const NIMBO_COMMIT_NEW_REQ* request);
int nimbo_build_commit_bt_pkg(char** buffer, u32* length, const NIMBO_COMMIT_BT_REQ* request);
int nimbo_build_query_pkg(char** buffer, u32* length, const NIMBO_QUERY_REQ* request);
int nimbo_build_query_bt_main_pkg(char** buffer, u32* length, const NIMBO_QUERY_REQ* request);
int nimbo_build_query_bt_sub_pkg(char** buffer, u32* length, const NIMBO_QUERY_BT_SUB_REQ* request);

// The packet cipher in place: encrypt sets *length to the enciphered total (the buffer must hold
// 12 + cloud_cipher_length(*length - 12)); decrypt takes a packet whose length is not 12 more than
// a multiple of 16 as plain, else needs a pad count of 1 to 16 and sets *length to the plain total.
// 0 or -1.
int nimbo_aes_encrypt(char* packet, u32* length);
int nimbo_aes_decrypt(char* packet, u32* length);

// Codec validator of a request's connection: HTTP head, then 12 + the packet's length word; a total
// over 1 MiB is -7001.
int nimbo_dev_recv_validator(const char* buffer, u32 available);

// ---- answers ----
// Each extractor reads from a byte-buffer cursor (advanced) into a record it clears first; lists
// hold entries allocated once their count has been checked against the bytes left. 0; 1424 when
// the data ends early (entries read before that stay, and the caller frees them); 1025.

// The head; 1424 for fewer than 20 bytes.
int nimbo_extract_cmd_header(char** position, i32* remaining, CLOUD_CMD_HEADER* header);

typedef struct NIMBO_COMMIT_TASK_ENTRY {
    u32 task_result;     // 0 accepted
    u64 server_task_id;
    u32 status_value;    // kept as the task's cloud status value
} NIMBO_COMMIT_TASK_ENTRY;

// 140: result, message and, for result 0 only, the task entries.
typedef struct NIMBO_CMD_COMMIT_NEW_RESP {
    u32 result;
    CLOUD_TEXT message;
    u32 task_count;
    NIMBO_COMMIT_TASK_ENTRY* tasks;
} NIMBO_CMD_COMMIT_NEW_RESP;
int nimbo_extract_cmd_commit_new_resp(char** position, i32* remaining, NIMBO_CMD_COMMIT_NEW_RESP* answer);
void nimbo_free_cmd_commit_new_resp(NIMBO_CMD_COMMIT_NEW_RESP* answer);

// 141: result, message and, for result 0 only, the server task id (the lists are read past).
typedef struct NIMBO_CMD_COMMIT_BT_RESP {
    u32 result;
    CLOUD_TEXT message;
    u64 server_task_id;
} NIMBO_CMD_COMMIT_BT_RESP;
int nimbo_extract_cmd_commit_bt_resp(char** position, i32* remaining, NIMBO_CMD_COMMIT_BT_RESP* answer);

// A CDN peer that serves the file; the texts are cut to 16 bytes and terminated.
typedef struct NIMBO_PEER {
    char peer_id[NIMBO_PEER_ID_ROOM + 1];
    char address[NIMBO_ADDRESS_ROOM + 1];  // dotted IPv4 text as sent
    u16 tcp_port;
    u16 udp_port;
    u32 capability;  // its low byte is the PEER_CAPABILITY
} NIMBO_PEER;

// A task-info entry of the answers 131 and 154.
typedef struct NIMBO_TASK_INFO {
    u32 entry_result;    // 0 ok, 3 commit again, else refused
    u32 cloud_status;    // 0 and 1 in progress, 2 copy ready, 3 failed, 5 start over
    u64 file_size;
    u32 progress_value;  // kept as the task's cloud progress value
    u32 status_value;    // kept as the task's cloud status value
    CLOUD_TEXT url;      // the cloud copy; empty while none exists
    CLOUD_TEXT ref_url;
    CLOUD_TEXT cookie;
    CLOUD_TEXT gcid;
    u32 peer_count;
    NIMBO_PEER* peers;
} NIMBO_TASK_INFO;

// 131 (query) and 154 (query BT sub): task-info entries, then the answer's result.
typedef struct NIMBO_CMD_QUERY_RESP {
    u32 info_count;
    NIMBO_TASK_INFO* infos;
    u16 result;  // 0 ok
} NIMBO_CMD_QUERY_RESP;
typedef NIMBO_CMD_QUERY_RESP NIMBO_CMD_QUERY_BT_SUB_RESP;
int nimbo_extract_cmd_query_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_RESP* answer);
int nimbo_extract_cmd_query_bt_sub_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_BT_SUB_RESP* answer);
void nimbo_free_cmd_query_resp(NIMBO_CMD_QUERY_RESP* answer);
void nimbo_free_cmd_query_bt_sub_resp(NIMBO_CMD_QUERY_BT_SUB_RESP* answer);

typedef struct NIMBO_BT_MAIN_INFO {
    u32 entry_result;
    u32 cloud_status;
    u32 progress_value;
    u32 status_value;
} NIMBO_BT_MAIN_INFO;

// 135: BT-main entries, then the result.
typedef struct NIMBO_CMD_QUERY_BT_MAIN_RESP {
    u32 entry_count;
    NIMBO_BT_MAIN_INFO* entries;
    u16 result;
} NIMBO_CMD_QUERY_BT_MAIN_RESP;
int nimbo_extract_cmd_query_bt_main_resp(char** position, i32* remaining, NIMBO_CMD_QUERY_BT_MAIN_RESP* answer);
void nimbo_free_cmd_query_bt_main_resp(NIMBO_CMD_QUERY_BT_MAIN_RESP* answer);
