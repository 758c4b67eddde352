// UPLOAD_PIPE_INFO: the public report record of one peer pipe, and the array of up to ten of them
// that the engine API hands out. The peer pipe kinds fill one record each (the pipe kind table's
// get_peer_pipe_info slot); the connect manager keeps an array per task, the upload manager one for
// the whole engine. Plain data; the owner of each array says which thread writes it.
#pragma once

#include "platform/types.h"

enum {
    UPLOAD_PIPE_INFO_IP_SIZE = 24,
    UPLOAD_PIPE_INFO_PEER_ID_SIZE = 16,
    UPLOAD_PIPE_INFO_ARRAY_SIZE = 10,
};

typedef struct UPLOAD_PIPE_INFO {
    u32 connect_type;                             // PTL_CONNECT_TYPE of the transport; 0 for BitTorrent
    char announced_ip[UPLOAD_PIPE_INFO_IP_SIZE];  // dotted text; empty for BitTorrent
    char connected_ip[UPLOAD_PIPE_INFO_IP_SIZE];
    u16 tcp_port;
    u16 udp_port;
    u16 udt_port;                                 // the reliable-UDP connection's port
    u8 peer_id[UPLOAD_PIPE_INFO_PEER_ID_SIZE];    // BitTorrent: the first 5 bytes of the client id
    u32 download_speed;                           // bytes per second
    u32 upload_speed;
    u32 upload_score;
    u32 pipe_state;                               // PIPE_STATE
} UPLOAD_PIPE_INFO;
// Peers and callers copy the record as it is laid out with natural alignment.
static_assert(sizeof(UPLOAD_PIPE_INFO) == 92, "UPLOAD_PIPE_INFO layout");

typedef struct UPLOAD_PIPE_INFO_ARRAY {
    UPLOAD_PIPE_INFO pipes[UPLOAD_PIPE_INFO_ARRAY_SIZE];
    u32 count;
} UPLOAD_PIPE_INFO_ARRAY;
