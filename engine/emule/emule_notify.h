// What the server link tells the eMule tasks: the sources a server named for a file, and the
// box's new client id after a login. The tasks register their handlers here (tests do the same);
// the new client id is kept in the local peer before the handler hears it. Engine thread only.
#pragma once

#include "platform/types.h"

typedef struct EMULE_NOTIFY_HANDLERS {
    // A source of the file of that 16-byte hash: client id (an address in network order for a
    // high id) and TCP port, and the server that knows it (address in network order and TCP
    // port; 0 and 0 for an answer over UDP).
    int (*find_source)(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port);
    int (*client_id_change)(u32 client_id);
} EMULE_NOTIFY_HANDLERS;

// Copies the table (null clears it); a null slot hears nothing.
void emule_notify_set_handlers(const EMULE_NOTIFY_HANDLERS* handlers);
// 1 while a table with any slot is set.
int emule_notify_has_handlers(void);

// The handler's result; 0 without one.
int emule_notify_find_source(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port);
// The local peer's client id becomes client_id; then the handler's result (0 without one).
int emule_notify_client_id_change(u32 client_id);
