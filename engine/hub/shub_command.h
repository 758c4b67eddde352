// Server-hub commands: the bodies of the five requests to the server hub (what it knows of a file
// by URL or by content id: ids, size, block hashes, mirrors, related files; and the enrol at start)
// and the readers of their answers, which hand mirrors and related files to the result sinks and
// then call the query's callback. Built into the frame of hub_frame.h with the server-hub sequence
// counter; queued on the kind-0 device by res_query.h. Engine thread only.
#pragma once

#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_frame.h"
#include "platform/types.h"

enum : u16 {
    SHUB_CMD_SERVER_RES = 2001,     // mirrors by URL (the engine API's query)
    SHUB_ANSWER_SERVER_RES = 2002,
    SHUB_CMD_QUERY_INFO = 2021,     // ids and block hashes, by URL or by CID
    SHUB_ANSWER_QUERY_INFO = 2022,
    SHUB_CMD_NEWSERVER_RES = 2023,  // mirrors by ids
    SHUB_ANSWER_NEWSERVER_RES = 2024,
    SHUB_CMD_RELATION = 2041,       // related files
    SHUB_ANSWER_RELATION = 2042,
    SHUB_CMD_ENROLL = 1005,         // sent once at start, its answer discarded
    SHUB_ANSWER_ENROLL = 1006,
};

enum {
    SHUB_URL_MAX = 2047,             // URL texts of 2021 (after UTF-8) and of answer records
    SHUB_RELATION_URL_MAX = 2046,    // URLs of 2041
    SHUB_SERVER_RES_URL_LIMIT = 2048,  // 2001 refuses a URL or referrer this long or longer
    SHUB_MAX_SERVER_RECORDS = 9999,  // 2024 and 2002
    SHUB_MAX_BLOCK_RECORDS = 9999,   // per related file of 2042
    SHUB_MAX_RELATION_SERVERS = 59,  // per related file of 2042
    SHUB_RELATION_MIN_BLOCK = 32768, // shorter shared blocks are not worth a relation
    SHUB_SUFFIX_MAX_2022 = 16,
    SHUB_SUFFIX_MAX_2002 = 15,
    SHUB_ASKER_P2SP = 1,             // asker codes of 2021 by CID and 2023
    SHUB_ASKER_BT_SUB_FILE = 3,
    SHUB_ASKER_EMULE = 4,
    SHUB_DEFAULT_ENROLL_CONSTANT = 1,  // "res_query_setting.enroll_client_constant"
};

// The builders: each takes the next server-hub sequence, writes it to *seq and fills *out with the
// whole request (POST head and enciphered packet, owned by the caller until queued). 0; -1 for a
// missing id or a text too long; the allocator's error.

// 2021 (version 61): by CID when cid is given (u64 size and the asker code go with it), else by
// URL (origin and referrer converted to UTF-8 and cut to 2047 bytes; a null referrer is empty).
// flag 0 sets bit 1 of the flags byte and sends 0 for the last word (0xFFFFFFFF otherwise); the
// query number sent is query_count + 1.
int build_query_info_cmd(const char* url, const char* ref_url, const u8* cid, u64 file_size, i32 flag,
                         i32 query_count, u8 asker, HUB_REQUEST* out, u32* seq);
// 2023 (version 61): more mirrors for the ids; `value` and `wanted` are the caller's (20 and the
// setting res_query._bonus_res_num); the query number sent is query_count + 1.
int build_query_newserver_res_cmd(const u8* cid, u64 file_size, const u8* gcid, u32 value, u8 wanted,
                                  i32 query_count, u8 asker, HUB_REQUEST* out, u32* seq);
// 2041 (version 50): related files; URLs of at most 2046 bytes (null: empty), the query number as
// given (already counted).
int build_relation_query_server_res_cmd(const char* url, const char* ref_url, const u8* cid, const u8* gcid,
                                        u64 file_size, u32 value, u32 query_number, HUB_REQUEST* out, u32* seq);
// 2001 (version 54): mirrors by URL; URL and referrer under 2048 bytes (null referrer: empty); the
// three values are the caller's (the engine API passes 1, 0, 0); flag 0 sets bit 1 of the flags.
int build_query_server_res_cmd(const char* url, const char* ref_url, i32 flag, u32 value1, u8 value2, u32 value3,
                               HUB_REQUEST* out, u32* seq);
// 1005 (version 54): the enrol with the box's identity and `client_constant`.
int build_enrollsp1_cmd(u32 client_constant, HUB_REQUEST* out, u32* seq);

// The answer readers (hub_answer.cpp routes to them by the command sent). A command whose
// requester was cancelled is read by nobody. A wrong sequence or a malformed answer gives the
// callback (requester, -1, all else 0); a well-formed answer first hands its sources to the sinks
// and then calls the callback with result 0. A malformed answer hands over no source at all.
// Texts and ids handed on live only during the calls. Each returns 0.

// 2022: callback (requester, 0, not-found, 0, size, CID, GCID, gcid part, BCIDs, BCID length,
// block size, 0, suffix, control value).
int handle_server_res_info(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
// 2024: the mirrors (URLs with a zero byte skipped), then (requester, 0, not-found, 0, size, CID,
// GCID, rest 0).
int handle_newserver_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                              HubFieldReader body);
// 2002: the mirrors, then as 2022 with the answer's second flag byte in the place of the 0.
int handle_server_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
// 2042: per related file its blocks (only those of 32768 bytes or more that overlap no block kept
// before), the file (when a block was kept and it has mirrors) and its mirrors; then (requester,
// 0, all else 0). The callback has the server-hub form, as has its network failure (which names
// 2001 in its word).
int handle_query_relation_server_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                                          HubFieldReader body);

