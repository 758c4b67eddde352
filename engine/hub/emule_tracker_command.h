// The eMule tracker hub (kind 15): request 161, which asks for eMule peers of an ed2k file hash,
// and the reader of its answer 162, whose peers go to the eMule source sink before the query's
// callback. The eMule module registers the sink and what the request says of the box (its eMule
// user hash and TCP port, its client id). The answer comes from a server: every length is checked
// before it is used. Engine thread only (the builder and the summary reader are pure).
#pragma once

#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_device.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/res_query.h"
#include "platform/types.h"

enum {
    EMULE_TRACKER_CMD_QUERY = 161,
    EMULE_TRACKER_ANSWER_QUERY = 162,
    EMULE_TRACKER_HASH_SIZE = 16,
    EMULE_TRACKER_RECORD_SIZE = 47,
    EMULE_TRACKER_ERR_BAD_HASH = 8193,
    EMULE_TRACKER_LOW_ID_LIMIT = 0x1000000,
};

// What the eMule module gives the tracker queries.
typedef struct RES_QUERY_EMULE_HANDLERS {
    // An eMule source for the requester's task: client id and TCP port (host order).
    int (*add_emule_resource)(RES_QUERY_REQUESTER* requester, u32 client_id, u16 port);
    u32 (*local_client_id)(void);
    // The box's eMule user hash and TCP port (0 without acceptor).
    int (*local_identity)(u8 user_hash[EMULE_TRACKER_HASH_SIZE], u16* tcp_port);
} RES_QUERY_EMULE_HANDLERS;
// Copies the table (null clears it). 0.
int res_query_register_emule_handlers(const RES_QUERY_EMULE_HANDLERS* handlers);

// The fields of request 161.
typedef struct EMULE_TRACKER_QUERY {
    u32 cookie;
    u8 file_hash[EMULE_TRACKER_HASH_SIZE];
    u8 user_hash[EMULE_TRACKER_HASH_SIZE];
    char peer_id[EMULE_TRACKER_HASH_SIZE];
    u8 capability;  // build_emule_tracker_peer_capability
    u32 address;    // the local IPv4 address, network order
    u16 tcp_port;
    u32 product_id;
    u32 value1;
    u16 value2;
} EMULE_TRACKER_QUERY;

// 1 when the box is behind NAT, else 0.
u8 build_emule_tracker_peer_capability(void);
// Bit 0 stays, bit 1 becomes bit 2, the rest go.
u8 emule_tracker_peer_capability_2_local_peer_capability(u8 capability);
// Version 1, the sequence of the process-wide counter (its value before the increment) into *seq.
// 0; the framing's error.
int emule_build_query_emule_tracker_cmd(const EMULE_TRACKER_QUERY* query, HUB_REQUEST* out, u32* seq);

typedef struct EMULE_TRACKER_SUMMARY {
    u32 seq;
    u8 code;
    u8 result;
    u32 cookie;
    u32 peer_count;
    u32 records_size;     // peer_count x 47
    const u8* records;    // into the answer
} EMULE_TRACKER_SUMMARY;
// Answer 162 up to its records. 0; EMULE_TRACKER_ERR_BAD_HASH for a hash length other than 0 or
// 16; -1 for a packet too short for its head or its records.
int emule_extract_query_emule_tracker_resp_cmd(const u8* packet, u32 length, EMULE_TRACKER_SUMMARY* out);

// The record of a 161 from the registered identity: -1 without handlers.
int emule_tracker_fill_query(u32 cookie, const u8* file_hash, u32 value1, u32 value2, EMULE_TRACKER_QUERY* out);
// The deciphered answer of a 161: its peers to the sink, then (requester, 0, result, 600, cookie);
// a malformed answer, a wrong sequence or a bad record (ids not 16 bytes, cut short) gives
// (requester, -1, 0, 0, 0). 0.
int handle_emule_tracker_res_resp(HUB_COMMAND* cmd, const u8* packet, u32 length);
