// Wire format of the high-speed channel: the resource query (version 2012, command 1003), which
// asks which CDN peers hold a task's files, and the batch commit (version 3, command 13), which asks
// for the right to use them. Each is one HTTP POST whose body is a CLOUD_CMD_HEADER packet
// enciphered after byte 12; the answers are measured by the packet's own length word, deciphered
// (or taken as plain) and read into answer records. Manager thread only: the sequence counter,
// shared by both requests, is unlocked.
#pragma once

#include "manager/cloud/cloud_fields.h"
#include "manager/cloud/cloud_packet.h"
#include "platform/types.h"

enum {
    HSC_CODE_QUERY = 1003,
    HSC_CODE_BATCH_COMMIT = 13,
    HSC_PEER_ID_ROOM = 16,
    HSC_SERVER_TEXT_MAX = 2048,
    HSC_RES_TYPE_P2SP = 1,   // URL, content id, LUMORA and local-file tasks
    HSC_RES_TYPE_EMULE = 4,
    HSC_RES_TYPE_BT = 5,     // BitTorrent and magnet tasks
};

// Sets the sequence counter; the client sets it to a random number each time it loads its user
// info. Each request built takes the counter's value and then increments it.
void hsc_set_sequence(u32 value);

// ---- resource query ----

typedef struct HSC_QUERY_FILE {
    CLOUD_TEXT gcid;  // the 20 raw bytes, or empty
    CLOUD_TEXT cid;   // the 20 raw bytes, or empty
    u64 file_size;
} HSC_QUERY_FILE;

typedef struct HSC_QUERY_REQ {
    const char* host;     // the query server's host name as configured (no port in the head)
    u64 user_id;
    CLOUD_TEXT peer_id;   // 16 characters
    CLOUD_TEXT jump_key;  // a credential: never logged
    u32 file_count;
    const HSC_QUERY_FILE* files;
} HSC_QUERY_REQ;

// The whole request (HTTP head and enciphered packet) into a new buffer (mx_malloc_wrap) for the
// connection toolkit to take over. 0; 1025 when out of memory; 1624 without a host, for a head
// over 1024 bytes or a packet over 1 MiB; -1 when the fields do not fill exactly the computed size.
int hsc_build_query_pkg(const HSC_QUERY_REQ* request, char** buffer, u32* length);

// ---- batch commit ----

typedef struct HSC_COMMIT_FILE {
    CLOUD_TEXT gcid_hex;  // 40 hex digits
    CLOUD_TEXT cid_hex;   // 40 hex digits, or empty
    u64 file_size;
    u32 file_index;       // 0 for a task that is not BitTorrent
    u64 server_task_id;
    CLOUD_TEXT name;
} HSC_COMMIT_FILE;

typedef struct HSC_COMMIT_TASK {
    CLOUD_TEXT url;            // empty for a BitTorrent task
    CLOUD_TEXT name;           // file name, or the torrent's title
    u8 resource_type;          // HSC_RES_TYPE_*
    CLOUD_TEXT info_hash_hex;  // 40 hex digits for a BitTorrent task, else empty
    u64 server_task_id;        // the offline-download id, 0 when none
    u64 file_size;
    u32 file_count;
    const HSC_COMMIT_FILE* files;
} HSC_COMMIT_TASK;

typedef struct HSC_BATCH_COMMIT_REQ {
    const char* host;  // the commit server's host name
    u64 user_id;
    CLOUD_TEXT jump_key;
    CLOUD_TEXT peer_id;
    HSC_COMMIT_TASK task;  // a commit carries one task
} HSC_BATCH_COMMIT_REQ;

// As hsc_build_query_pkg.
int hsc_build_batch_commit_cmd(const HSC_BATCH_COMMIT_REQ* request, char** buffer, u32* length);

// The packet cipher in place, as nimbo_aes_encrypt and nimbo_aes_decrypt.
int hsc_aes_encrypt(char* packet, u32* length);
int hsc_aes_decrypt(char* packet, u32* length);

// Codec validators of the two connections: HTTP head, then 12 + the packet's length word; a total
// over 1 MiB is -7001.
int hsc_query_recv_validator(const char* buffer, u32 available);
int hsc_commit_recv_validator(const char* buffer, u32 available);

// ---- answers ----

// A CDN peer; the peer id is cut to 16 bytes and terminated.
typedef struct HSC_PEER {
    char peer_id[HSC_PEER_ID_ROOM + 1];
    u32 ip;          // network byte order: the first four bytes of the address field
    u16 tcp_port;
    u16 udp_port;
    u32 level;       // its low byte is the engine's resource level
    u32 capability;  // its low byte is the PEER_CAPABILITY
} HSC_PEER;

typedef struct HSC_QUERY_FILE_RESP {
    u32 file_result;  // 0 ok; otherwise the file has no peers
    u32 peer_count;
    HSC_PEER* peers;
} HSC_QUERY_FILE_RESP;

typedef struct HSC_QUERY_RESP {
    CLOUD_CMD_HEADER header;
    u16 result;        // 0 ok; otherwise nothing after it was read
    u32 file_count;    // in the order of the request's files
    HSC_QUERY_FILE_RESP* files;
    u32 spare_bytes;   // bytes after the last file: an answer with any is to be ignored whole
} HSC_QUERY_RESP;

// Deciphers the packet (`length` bytes behind the HTTP head) in place and reads the resource-query
// answer into a record it clears first; server entries are read and dropped. 0; -1 when it cannot
// be deciphered; 1424 when it ends early (the files read stay, the last as far as it was read); 1025. Free with
// hsc_resp_destroy_res whatever the result.
int hsc_read_query_response(char* packet, u32 length, HSC_QUERY_RESP* answer);
void hsc_resp_destroy_res(HSC_QUERY_RESP* answer);

typedef struct HSC_BATCH_COMMIT_RESP {
    CLOUD_CMD_HEADER header;
    u32 result;         // 0 granted; 101 and others refuse
    CLOUD_TEXT message;
    u64 commit_value;
    u16 last_value;     // read last: an answer too short to hold it is not processed
} HSC_BATCH_COMMIT_RESP;

// Deciphers the packet in place and reads the batch-commit answer (the file results are read past).
// 0; 1 when it cannot be deciphered; 1424 when it ends before its final u16. Nothing to free.
int hsc_parser_batch_commit_response(char* packet, u32 length, HSC_BATCH_COMMIT_RESP* answer);
