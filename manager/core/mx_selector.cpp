// Selector over poll(): the entry table keeps the layout of a select()-style selector (free chain,
// top index, result bits), and the poll set is indexed like the entries so results map back 1:1.

#include "manager/core/mx_selector.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/errors.h"

namespace {

// The size is computed in 32 bits, so sizeof(T) times count has to fit in a u32. The caller fills
// the memory before reading it.
template <typename T>
T* allocate_array(i32 count) {
    return static_cast<T*>(mx_malloc_wrap(static_cast<u32>(sizeof(T)) * static_cast<u32>(count)));
}

// A non-null handle is what marks an entry as used. The range check comes first, so an index of -1
// is answered without touching the table.
bool is_used(const MX_SELECTOR* selector, int index) {
    return index >= 0 && index < selector->capacity && selector->entries[index].handle != nullptr;
}

short poll_events(u16 interest) {
    short events = 0;
    if ((interest & MX_SELECT_READ) != 0) events |= POLLIN;
    if ((interest & MX_SELECT_WRITE) != 0) events |= POLLOUT;
    return events;
}

// Errors and hang-ups come without being asked for; they go to the side the entry waits on, so the
// receive, send or connect step finds them.
u16 result_bits(short revents, u16 interest) {
    u16 result = 0;
    const bool trouble = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((interest & MX_SELECT_READ) != 0 && ((revents & POLLIN) != 0 || trouble)) result |= MX_SELECT_READ;
    // Trouble goes to the write side only if the read side did not take it. For an entry waiting
    // on both, a lone POLLHUP gives read only; for one waiting on write alone it gives write.
    if ((interest & MX_SELECT_WRITE) != 0 && ((revents & POLLOUT) != 0 || (trouble && result == 0))) {
        result |= MX_SELECT_WRITE;
    }
    return result;
}

}  // namespace

MX_SELECTOR* mx_create_selector(i32 capacity) {
    if (capacity <= 0) return nullptr;
    auto* selector = static_cast<MX_SELECTOR*>(mx_malloc_wrap(sizeof(MX_SELECTOR)));
    if (selector == nullptr) return nullptr;
    memset(selector, 0, sizeof(*selector));
    selector->capacity = capacity;
    selector->entries = allocate_array<MX_SELECTOR_ENTRY>(capacity);
    selector->user_words = allocate_array<i32>(capacity);
    selector->poll_set = allocate_array<struct pollfd>(capacity);
    if (selector->entries == nullptr || selector->user_words == nullptr || selector->poll_set == nullptr) {
        mx_destroy_selector(selector);
        return nullptr;
    }
    memset(selector->entries, 0, sizeof(MX_SELECTOR_ENTRY) * static_cast<size_t>(capacity));
    // While an entry is free, its user word holds the index of the next free one. With capacity 4
    // the chain is 1, 2, 3, -1, so entries are handed out from 0 upwards.
    for (i32 i = 0; i < capacity; ++i) selector->user_words[i] = i + 1 < capacity ? i + 1 : -1;
    selector->free_head = 0;
    selector->top = 0;
    return selector;
}

// Frees the tables only; handles still registered stay with their owners and are not closed.
void mx_destroy_selector(MX_SELECTOR* selector) {
    if (selector == nullptr) return;
    mx_free_wrap(selector->entries);
    mx_free_wrap(selector->user_words);
    mx_free_wrap(selector->poll_set);
    mx_free_wrap(selector);
}

int mx_selector_add(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle, u16 interest, i32 user_word) {
    const i32 index = selector->free_head;
    if (index < 0) return MX_ERR_SELECTOR_FULL;
    // The next free index must be read before the caller's user word overwrites it below.
    selector->free_head = selector->user_words[index];
    handle->index = index;
    selector->entries[index] = MX_SELECTOR_ENTRY{handle, interest, 0};
    selector->user_words[index] = user_word;
    if (index > selector->top) selector->top = index;
    return SUCCESS;
}

// Only the interest changes, and poll sees it at the next wait; the result bits of the last wait
// and the user word from mx_selector_add stay.
int mx_selector_mod(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle, u16 interest, i32 /*user_word*/) {
    if (!is_used(selector, handle->index)) return MX_ERR_NOT_REGISTERED;
    selector->entries[handle->index].interest = interest;
    return SUCCESS;
}

int mx_selector_del(MX_SELECTOR* selector, MX_SOCKET_HANDLE* handle) {
    const i32 index = handle->index;
    if (!is_used(selector, index)) return MX_ERR_NOT_REGISTERED;
    // Clearing the result too means that an event pass under way no longer sees this entry as
    // ready.
    selector->entries[index] = MX_SELECTOR_ENTRY{nullptr, 0, 0};
    selector->user_words[index] = selector->free_head;
    selector->free_head = index;
    // Steps down by one at most, so top is an upper bound and not always the highest used entry.
    // With 0 and 3 in use, removing 3 leaves top at 2, and the free entries below it are skipped
    // by the wait and by mx_selector_next.
    if (index == selector->top && selector->top > 0) selector->top--;
    return SUCCESS;
}

int mx_selector_wait(MX_SELECTOR* selector, int milliseconds) {
    bool any = false;
    const nfds_t count = static_cast<nfds_t>(selector->top) + 1;
    for (nfds_t i = 0; i < count; ++i) {
        MX_SELECTOR_ENTRY& entry = selector->entries[i];
        struct pollfd& slot = selector->poll_set[i];
        // Old results are wiped before polling, so after a timeout or an error no entry still
        // looks ready.
        slot.revents = 0;
        entry.result = 0;
        // A negative descriptor makes poll skip the entry: free entries and those waiting on nothing.
        slot.fd = entry.handle != nullptr && entry.interest != 0 ? entry.handle->fd : -1;
        slot.events = entry.handle != nullptr ? poll_events(entry.interest) : 0;
        any = any || entry.handle != nullptr;
    }
    // With nothing registered, poll on an empty set still waits out the time, so the caller's loop
    // does not spin.
    const int ready = any ? poll(selector->poll_set, count, milliseconds) : poll(nullptr, 0, milliseconds);
    // A signal gives -EINTR, which the caller can tell from the 0 of a timeout.
    if (ready < 0) return -errno;
    if (ready == 0) return 0;
    for (nfds_t i = 0; i < count; ++i) {
        MX_SELECTOR_ENTRY& entry = selector->entries[i];
        if (entry.handle != nullptr) entry.result = result_bits(selector->poll_set[i].revents, entry.interest);
    }
    return ready;
}

// Pass -1 to begin. Used entries are returned whether ready or not, and since top and the handles
// are read afresh, entries may be removed between calls.
int mx_selector_next(const MX_SELECTOR* selector, int index) {
    for (int i = index + 1; i <= selector->top; ++i) {
        if (is_used(selector, i)) return i;
    }
    return -1;
}

// The check matters because the user word of a free entry is a link of the free chain, not caller
// data.
i32 mx_selector_data(const MX_SELECTOR* selector, int index) {
    return is_used(selector, index) ? selector->user_words[index] : -1;
}

int mx_selector_isreadable(const MX_SELECTOR* selector, int index) {
    return is_used(selector, index) && (selector->entries[index].result & MX_SELECT_READ) != 0 ? 1 : 0;
}

int mx_selector_iswriteable(const MX_SELECTOR* selector, int index) {
    return is_used(selector, index) && (selector->entries[index].result & MX_SELECT_WRITE) != 0 ? 1 : 0;
}

int mx_selector_isvalid(const MX_SELECTOR* selector, int index) {
    return is_used(selector, index) ? 1 : 0;
}

int mx_selector_iserror(const MX_SELECTOR* selector, int index) {
    return is_used(selector, index) && (selector->entries[index].result & MX_SELECT_ERROR) != 0 ? 1 : 0;
}
