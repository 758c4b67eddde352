// The manager reactor's selector: a table of registered socket handles with their read/write
// interest, waited on with poll(), so any descriptor number works. Entries are handed out from a
// free chain; each carries the caller's user word (the reactor's slot index). Manager thread only.
#pragma once

#include "platform/types.h"

struct pollfd;
struct MX_SOCKET_HANDLE;

enum {
    MX_SELECT_READ = 1,   // interest and result bit: readable
    MX_SELECT_WRITE = 2,  // interest and result bit: writable
    MX_SELECT_ERROR = 4,  // result bit no wait sets: errors show up as readable or writable

    MX_ERR_SELECTOR_FULL = -2001,
    MX_ERR_NOT_REGISTERED = -2002,
};

typedef struct MX_SELECTOR_ENTRY {
    MX_SOCKET_HANDLE* handle;  // null while the entry is free
    u16 interest;              // MX_SELECT_READ | MX_SELECT_WRITE
    u16 result;                // bits of the last wait
} MX_SELECTOR_ENTRY;

typedef struct MX_SELECTOR {
    i32 capacity;
    MX_SELECTOR_ENTRY* entries;
    i32* user_words;  // used entry: the caller's word; free entry: the next free index (-1 ends)
    i32 free_head;    // -1 when none is free
    // Upper bound of the used indexes: raised by an add above it, lowered by one when the top
    // entry goes. Walks run from 0 to it inclusive and skip free entries.
    i32 top;
    struct pollfd* poll_set;  // one per entry, rebuilt at every wait
} MX_SELECTOR;

// A selector of `capacity` entries, all free; null when an allocation fails.
MX_SELECTOR* mx_create_selector(i32 capacity);
void mx_destroy_selector(MX_SELECTOR* selector);

// Takes a free entry for the handle, writes its index into the handle's first word, stores the
// interest and user word and clears the result. 0, or -2001 when no entry is free.
int mx_selector_add(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle, u16 interest, i32 user_word);
// Replaces the interest of the handle's entry (the user word stays). 0, or -2002 when the handle's
// index word is -1.
int mx_selector_mod(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle, u16 interest, i32 user_word);
// Frees the handle's entry (the handle's own index word is left as it was). 0, or -2002.
int mx_selector_del(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle);

// Waits up to `milliseconds` for the interests of the used entries and stores each entry's result:
// readable when data, end of stream or an error is pending, writable when a send would not block
// or an error is pending. Without any used entry it only sleeps. The number of ready entries, 0 on
// timeout, or minus errno (-EINTR when a signal came).
int mx_selector_wait(MX_SELECTOR* selector, int milliseconds);

// The next used index after `index` (start with -1), up to the top index; -1 when none is left.
int mx_selector_next(const MX_SELECTOR* selector, int index);
i32 mx_selector_data(const MX_SELECTOR* selector, int index);
int mx_selector_isreadable(const MX_SELECTOR* selector, int index);
int mx_selector_iswriteable(const MX_SELECTOR* selector, int index);
int mx_selector_isvalid(const MX_SELECTOR* selector, int index);
// Always 0: no wait sets the error bit.
int mx_selector_iserror(const MX_SELECTOR* selector, int index);
