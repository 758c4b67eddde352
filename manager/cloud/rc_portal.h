// Portal query: before the remote-control client connects it asks the service's portal, in one
// HTTP POST carrying an enciphered BOX_QUERY_SERVER_ADDR_REQ, which remote-control server to use.
// Whatever goes wrong (no portal, no answer in 3 s, a refusal) the client starts with the built-in
// server on port 8000; a changed rc.default_host skips the portal. Runs when the manager thread
// starts the control side and as the client's first retry. Manager thread only.
#pragma once

#include "platform/types.h"

enum {
    RCP_ANSWER_SECONDS = 3,
    RCP_PORTAL_HOST_ROOM = 63,
    RCP_DEFAULT_PORTAL_PORT = 80,
};

// Runs the query. 0 once the request is on its way; the result of rc_start when the portal is
// skipped, not resolvable or not reachable; -1 when the answer timer cannot be armed.
int rc_query_server_addr(void);

// Codec of the portal connection: the packet cipher inside an HTTP request and response.
// encode: the enciphered packet behind the request head; its total length or -1.
int rcp_msg_encode(const char* buffer, u32 length, char** out, u32 flags);
// decode: the packet behind the response head, deciphered; 12 + plain length, or -1 without a
// blank line or for a packet that cannot be deciphered.
int rcp_msg_decode(const char* buffer, u32 length, char** out);
int rcp_msg_validator(const char* buffer, u32 available);

// Ends a query still running without a fall-back: its connection is closed (at_once: released at
// once, for the manager thread's end after its last event pass) and no answer is awaited.
void rc_portal_stop(int at_once);
