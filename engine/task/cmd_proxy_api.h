// Engine API rows of the command proxy (async/cmd_proxy.h): an embedder creates a proxy to its
// server, queues command packets on it, polls for replies and closes it. Each call checks on the
// caller's thread, then runs its handler on the engine thread through the synchronous call and
// returns the handler's result. Nothing in kxm calls these. Any thread.
#pragma once

#include "engine/task/engine_api.h"
#include "platform/types.h"

// Common checks first: -1 when the engine is not started, the critical error when one is set.
// Then the command proxy's own codes (21505-21511, 1624, ERR_OUT_OF_MEMORY) as cmd_proxy.h gives them.
// Address in network order, port in host order; attributes: bit 0 HTTP POST framing, bit 1 the
// hub body cipher (which hides nothing from someone who knows the protocol).
int kx_create_cmd_proxy(u32 address, u16 port, u32 attributes, u32* out_id);
int kx_create_cmd_proxy_by_domain(const char* host, u16 port, u32 attributes, u32* out_id);
int kx_cmd_proxy_send(u32 id, const u8* command, u32 length);
int kx_cmd_proxy_get_info(u32 id, i32* error, u32* reply_id, u32* reply_length);
// *size: the buffer's room in, the reply's length out (also with 21508, for a second try).
int kx_cmd_proxy_get_recv_info(u32 id, u32 reply_id, u8* buffer, u32* size);
int kx_cmd_proxy_close(u32 id);

// The handlers the calls post (engine thread); each ends by signalling its record.
typedef struct PM_CREATE_PARAM {
    SYNC_CALL_PARAM call;
    u32 address;
    const char* host;  // null for an address
    u16 port;
    u32 attributes;
    u32* out_id;
} PM_CREATE_PARAM;

typedef struct PM_SEND_PARAM {
    SYNC_CALL_PARAM call;
    u32 id;
    const u8* command;
    u32 length;
} PM_SEND_PARAM;

typedef struct PM_INFO_PARAM {
    SYNC_CALL_PARAM call;
    u32 id;
    i32* error;
    u32* reply_id;
    u32* reply_length;
} PM_INFO_PARAM;

typedef struct PM_RECV_INFO_PARAM {
    SYNC_CALL_PARAM call;
    u32 id;
    u32 reply_id;
    u8* buffer;
    u32* size;
} PM_RECV_INFO_PARAM;

typedef struct PM_CLOSE_PARAM {
    SYNC_CALL_PARAM call;
    u32 id;
} PM_CLOSE_PARAM;

void pm_create_cmd_proxy(SYNC_CALL_PARAM* record);            // PM_CREATE_PARAM
void pm_create_cmd_proxy_by_domain(SYNC_CALL_PARAM* record);  // PM_CREATE_PARAM
void pm_cmd_proxy_send(SYNC_CALL_PARAM* record);              // PM_SEND_PARAM
void pm_cmd_proxy_get_info(SYNC_CALL_PARAM* record);          // PM_INFO_PARAM
void pm_cmd_proxy_get_recv_info(SYNC_CALL_PARAM* record);     // PM_RECV_INFO_PARAM
void pm_cmd_proxy_close(SYNC_CALL_PARAM* record);             // PM_CLOSE_PARAM
