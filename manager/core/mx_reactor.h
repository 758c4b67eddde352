// The manager thread's reactor: a fixed table of connection slots over one selector, and the event
// pass that runs each ready connection's read and write steps (mx_connection.h) and releases
// connections that were asked to close. Created and used on the manager thread only; no locks.
#pragma once

#include "manager/core/mx_selector.h"
#include "platform/types.h"

struct MX_CONNECTION;

enum {
    MX_REACTOR_SLOTS = 100,  // the manager thread's reactor
    MX_ERR_REACTOR_FULL = -6001,
};

// A slot holds its connection while occupied, else the index of the next free slot (-1 ends).
typedef union MX_REACTOR_SLOT {
    MX_CONNECTION* connection;
    intptr_t next_free;
} MX_REACTOR_SLOT;

typedef struct MX_REACTOR {
    i32 capacity;
    i32 free_head;  // -1 when every slot is taken
    i32 last_error; // of the last failed connector or acceptor creation
    MX_SELECTOR* selector;
    MX_REACTOR_SLOT* slots;
    u32 closing_pending;  // registered connections are closing: passes look for those that are done
    i32 used;             // occupied slots
} MX_REACTOR;

// A reactor of `capacity` slots handed out 0, 1, 2, ...; a freed slot is handed out first again.
// An allocation failure ends the process (the manager cannot run without it).
MX_REACTOR* mx_reactor_create(i32 capacity);
// Frees the reactor; connections still registered are neither closed nor freed.
void mx_reactor_destroy(MX_REACTOR* reactor);
// At the manager's stop, after its modules ended: closes and frees every connection still
// registered (those still draining and those their owners left open), without their close
// handlers, since the owners are gone.
void mx_reactor_release_all(MX_REACTOR* reactor);

// Puts the connection into the free head slot and its handle into the selector with interest read
// and write, writing slot and reactor into the connection. 0; -6001 when no slot is free, or the
// selector's error (the slot is then free again and the connection unregistered).
int mx_reactor_register(MX_REACTOR* reactor, MX_CONNECTION* connection);
// Frees the connection's slot and selector entry; nothing for a slot index out of range.
void mx_reactor_deregister(MX_REACTOR* reactor, MX_CONNECTION* connection);

// One event pass: waits up to `milliseconds`, then runs the read step of each readable connection
// and the write step of each (still) writable one, and releases closing connections without an
// event that are done (nothing left to send, or their drain time is over). A quiet pass (timeout,
// or a signal that interrupted the wait) only looks at closing connections while some are pending.
// -1 when it looked at connections, 0 when nothing happened. Any other failure of the wait ends
// the process.
int mx_reactor_handle_events(MX_REACTOR* reactor, int milliseconds);

int mx_reactor_get_last_err(const MX_REACTOR* reactor);
// Slots still free for connections.
i32 mx_reactor_free_slots(const MX_REACTOR* reactor);
