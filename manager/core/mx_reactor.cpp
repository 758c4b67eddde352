// Manager reactor: slot table, registration and the event pass.

#include "manager/core/mx_reactor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/errors.h"

namespace {

// Ends the process instead of returning, so mx_reactor_create never gives null and mx_thread uses
// its result unchecked.
[[noreturn]] void out_of_memory() {
    fprintf(stderr, "FATAL ERROR: no memory for the manager reactor\n");
    abort();
}

// Maps a selector entry's data back to its connection. Only the range is checked; a slot on the
// free list is not told apart, so the index must come from a live selector entry.
MX_CONNECTION* slot_connection(MX_REACTOR* reactor, i32 slot) {
    if (slot < 0 || slot >= reactor->capacity) return nullptr;
    return reactor->slots[slot].connection;
}

void release_closing(MX_REACTOR* reactor);
bool any_closing(MX_REACTOR* reactor);

}  // namespace

MX_REACTOR* mx_reactor_create(i32 capacity) {
    auto* reactor = static_cast<MX_REACTOR*>(mx_malloc_wrap(sizeof(MX_REACTOR)));
    if (reactor == nullptr) out_of_memory();
    memset(reactor, 0, sizeof(*reactor));
    reactor->capacity = capacity;
    reactor->selector = mx_create_selector(capacity);
    reactor->slots = static_cast<MX_REACTOR_SLOT*>(
        mx_malloc_wrap(static_cast<u32>(sizeof(MX_REACTOR_SLOT)) * static_cast<u32>(capacity)));
    if (reactor->selector == nullptr || reactor->slots == nullptr) out_of_memory();
    // The free slots form a list linked by index and ended by -1: a capacity of 3 gives 0 -> 1 ->
    // 2 -> -1 with the head at 0.
    for (i32 i = 0; i < capacity; ++i) reactor->slots[i].next_free = i + 1 < capacity ? i + 1 : -1;
    reactor->free_head = capacity > 0 ? 0 : -1;
    return reactor;
}

// Frees the selector and the tables but closes no connection, so mx_reactor_release_all has to run
// first, as mx_thread does.
void mx_reactor_destroy(MX_REACTOR* reactor) {
    if (reactor == nullptr) return;
    mx_destroy_selector(reactor->selector);
    mx_free_wrap(reactor->slots);
    mx_free_wrap(reactor);
}

void mx_reactor_release_all(MX_REACTOR* reactor) {
    if (reactor == nullptr) return;
    // Each close leaves the selector, so the first entry is always the next one.
    for (int i = mx_selector_next(reactor->selector, -1); i != -1; i = mx_selector_next(reactor->selector, -1)) {
        MX_CONNECTION* connection = slot_connection(reactor, mx_selector_data(reactor->selector, i));
        // An entry without a connection cannot be closed and would stay first in the selector, so
        // going on would loop forever.
        if (connection == nullptr) break;
        // Owners are not called back during this teardown: mx_thread has already run the uninit
        // handler by now.
        connection->handlers.close = nullptr;
        _mx_do_close_socket(connection);
    }
    reactor->closing_pending = 0;
}

// Takes the head of the free list and stores the slot index as the selector entry's data, which is
// how the event pass finds the connection again.
int mx_reactor_register(MX_REACTOR* reactor, MX_CONNECTION* connection) {
    const i32 slot = reactor->free_head;
    if (slot < 0) return MX_ERR_REACTOR_FULL;
    reactor->free_head = static_cast<i32>(reactor->slots[slot].next_free);
    reactor->slots[slot].connection = connection;
    connection->slot = slot;
    connection->reactor = reactor;
    int ret = mx_selector_add(reactor->selector, connection->handle, MX_SELECT_READ | MX_SELECT_WRITE, slot);
    if (ret != SUCCESS) {
        // Undoes the steps above: if slot 4 was taken and the head moved to 5, slot 4 links to 5
        // again and becomes the head. With its slot at -1, a later deregister of this connection
        // does nothing.
        reactor->slots[slot].next_free = reactor->free_head;
        reactor->free_head = slot;
        connection->slot = -1;
        connection->reactor = nullptr;
        return ret;
    }
    ++reactor->used;
    return ret;
}

// The slot of -1 left behind makes a second call return early, so a slot is not put on the free
// list twice nor counted off twice. The freed slot is the next one handed out.
void mx_reactor_deregister(MX_REACTOR* reactor, MX_CONNECTION* connection) {
    const i32 slot = connection->slot;
    if (slot < 0 || slot >= reactor->capacity) return;
    reactor->slots[slot].next_free = reactor->free_head;
    reactor->free_head = slot;
    // The entry is looked up by handle, so connection->handle must still be the value it was
    // registered with.
    mx_selector_del(reactor->selector, connection->handle);
    connection->slot = -1;
    connection->reactor = nullptr;
    --reactor->used;
}

// Runs one wait and serves what it reports. 0 means a quiet pass with nothing closing; -1 means
// that connections were looked at and is not an error.
int mx_reactor_handle_events(MX_REACTOR* reactor, int milliseconds) {
    MX_SELECTOR* selector = reactor->selector;
    const int ready = mx_selector_wait(selector, milliseconds);
    // A signal only cuts the wait short: it must not take the manager down.
    if (ready < 0 && ready != -EINTR) {
        fprintf(stderr, "FATAL ERROR in reactor %p, error=%d\n", static_cast<void*>(reactor), ready);
        abort();
    }
    if (ready <= 0) {
        // The flag spares quiet passes the walk over the whole selector when no connection is
        // draining.
        if (reactor->closing_pending == 0) return 0;
        release_closing(reactor);
        return -1;
    }
    for (int i = mx_selector_next(selector, -1); i != -1; i = mx_selector_next(selector, i)) {
        MX_CONNECTION* connection = slot_connection(reactor, mx_selector_data(selector, i));
        if (connection == nullptr) continue;
        if (mx_selector_isreadable(selector, i)) {
            mx_socket_on_readable(connection);
            // A connection released by its read step has left the selector: its entry reads
            // neither readable nor writable any more (a new one there starts with no result).
            if (mx_selector_iswriteable(selector, i)) {
                connection = slot_connection(reactor, mx_selector_data(selector, i));
                if (connection != nullptr) mx_socket_on_writable(connection);
            }
        } else if (mx_selector_iswriteable(selector, i)) {
            mx_socket_on_writable(connection);
        } else if (connection->state == MX_CONN_CLOSING) {
            // Without an event neither step above runs, so the end of a silent connection's drain
            // would go unnoticed here.
            mx_socket_handle_closing_sock_without_event(connection);
        }
    }
    // Worked out afresh because handlers may have begun closes during this pass, while others were
    // completed.
    reactor->closing_pending = any_closing(reactor) ? 1 : 0;
    return -1;
}

int mx_reactor_get_last_err(const MX_REACTOR* reactor) {
    return reactor->last_error;
}

i32 mx_reactor_free_slots(const MX_REACTOR* reactor) {
    return reactor->capacity - reactor->used;
}

namespace {

// Releases the closing connections that are done (queue sent or drain time over); the flag stays
// up while others still drain, so that quiet passes keep looking at them.
void release_closing(MX_REACTOR* reactor) {
    MX_SELECTOR* selector = reactor->selector;
    // The walk continues from i even if the entry there was just released, so it relies on
    // mx_selector_next accepting an index whose entry is gone.
    for (int i = mx_selector_next(selector, -1); i != -1; i = mx_selector_next(selector, i)) {
        MX_CONNECTION* connection = slot_connection(reactor, mx_selector_data(selector, i));
        if (connection != nullptr && connection->state == MX_CONN_CLOSING) {
            mx_socket_handle_closing_sock_without_event(connection);
        }
    }
    reactor->closing_pending = any_closing(reactor) ? 1 : 0;
}

bool any_closing(MX_REACTOR* reactor) {
    MX_SELECTOR* selector = reactor->selector;
    for (int i = mx_selector_next(selector, -1); i != -1; i = mx_selector_next(selector, i)) {
        MX_CONNECTION* connection = slot_connection(reactor, mx_selector_data(selector, i));
        if (connection != nullptr && connection->state == MX_CONN_CLOSING) return true;
    }
    return false;
}

}  // namespace
