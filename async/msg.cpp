// Message allocator and the parameter-record copy table. Runs on the engine thread: the post copies
// the caller's record, the loop frees it with its message.

#include "async/msg.h"

#include <string.h>

#include <new>

#include "async/async_errors.h"
#include "platform/errors.h"

namespace {

// Keeps one SLAB per kind of record and hands out MSG records and private copies of operation
// parameters from them. msg_alloc_init must run before a record can be taken. msg_param_copy uses
// the low byte of the operation type to pick an entry of g_fun_table, whose copy function takes a
// slip, copies the caller's struct and, for lookups and file opens, duplicates the text it points
// to; msg_param_free goes through the same entry to release it. Records and text copies are both
// counted in g_outstanding.
enum RecordKind {
    KIND_MESSAGE,
    KIND_LOOKUP,
    KIND_ACCEPT,
    KIND_STREAM,
    KIND_DATAGRAM,
    KIND_FILE_OPEN,
    KIND_FILE_RW,
    KIND_ADDRESS,
    KIND_FILE_HASH,
    KIND_COUNT,
};

struct SlabSpec {
    u32 record_size;
    u32 count_hint;
};

// In the order of RecordKind, which indexes both this array and g_slabs: a new kind needs its row
// at the same position.
const SlabSpec kSlabs[KIND_COUNT] = {
    {sizeof(MSG), 512},
    {sizeof(MSG_LOOKUP_PARAM), 256},
    {sizeof(MSG_ACCEPT_PARAM), 2},
    {sizeof(MSG_STREAM_PARAM), 64},
    {sizeof(MSG_DATAGRAM_PARAM), 64},
    {sizeof(MSG_FILE_OPEN_PARAM), 16},
    {sizeof(MSG_FILE_RW_PARAM), 16},
    {sizeof(SOCKET_ADDRESS), 64},
    {sizeof(MSG_FILE_HASH_PARAM), 16},
};

SLAB* g_slabs[KIND_COUNT];
std::atomic<u32> g_outstanding{0};

int take_record(RecordKind kind, void** out) {
    *out = nullptr;
    // A slab that does not exist (before msg_alloc_init or after msg_alloc_uninit) is reported
    // like exhausted memory.
    if (g_slabs[kind] == nullptr) return ERR_OUT_OF_MEMORY;
    int ret = mpool_get_slip(g_slabs[kind], out);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    return SUCCESS;
}

// The kind must be the one the record was taken with, since it selects the slab that gets the slip
// back.
int give_record(RecordKind kind, void* record) {
    if (record == nullptr) return SUCCESS;
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    return mpool_free_slip(g_slabs[kind], record);
}

// A terminated copy of `length` bytes of `text` (the caller's length may count the terminator).
int copy_name(const char* text, u32 length, char** out) {
    *out = nullptr;
    // A null text is no error: the copy stays null and uncounted, and free_name later skips it.
    if (text == nullptr) return SUCCESS;
    void* block = nullptr;
    int ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    // strnlen stops at the first terminator or at length, and the extra byte leaves room when the
    // text has none. "abc" with length 4 gets 5 bytes, with length 3 it gets 4; both copy 3 and
    // put the terminator at index 3.
    memcpy(block, text, strnlen(text, length));
    static_cast<char*>(block)[strnlen(text, length)] = '\0';
    *out = static_cast<char*>(block);
    return SUCCESS;
}

void free_name(char* name) {
    if (name == nullptr) return;
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    yb_free(name);
}

// T must be the struct whose size kSlabs gives for K, or the memcpy would not fit the slip. The
// copy is shallow: data buffers, piece arrays and hash lists are still the caller's memory.
template <RecordKind K, typename T>
int copy_plain(const void* source, void** out) {
    int ret = take_record(K, out);
    if (ret != SUCCESS) return ret;
    memcpy(*out, source, sizeof(T));
    return SUCCESS;
}

template <RecordKind K>
int free_plain(void* record) {
    return give_record(K, record);
}

int copy_lookup(const void* source, void** out) {
    int ret = copy_plain<KIND_LOOKUP, MSG_LOOKUP_PARAM>(source, out);
    if (ret != SUCCESS) return ret;
    auto* record = static_cast<MSG_LOOKUP_PARAM*>(*out);
    // The copied struct still points at the caller's text here. copy_name takes that pointer by
    // value, so clearing its output, which is the same field, does not lose the source.
    ret = copy_name(record->name, record->name_length, &record->name);
    if (ret != SUCCESS) {
        // copy_name left the name null, so only the record has to go back.
        give_record(KIND_LOOKUP, *out);
        *out = nullptr;
    }
    return ret;
}

int free_lookup(void* record) {
    if (record == nullptr) return SUCCESS;
    // The name goes first, because its pointer is read from the record that is then given back.
    free_name(static_cast<MSG_LOOKUP_PARAM*>(record)->name);
    return give_record(KIND_LOOKUP, record);
}

int copy_file_open(const void* source, void** out) {
    int ret = copy_plain<KIND_FILE_OPEN, MSG_FILE_OPEN_PARAM>(source, out);
    if (ret != SUCCESS) return ret;
    auto* record = static_cast<MSG_FILE_OPEN_PARAM*>(*out);
    // As in copy_lookup, the caller's pointer is replaced by the engine's own copy of the text.
    ret = copy_name(record->path, record->path_length, &record->path);
    if (ret != SUCCESS) {
        give_record(KIND_FILE_OPEN, *out);
        *out = nullptr;
    }
    return ret;
}

int free_file_open(void* record) {
    if (record == nullptr) return SUCCESS;
    free_name(static_cast<MSG_FILE_OPEN_PARAM*>(record)->path);
    return give_record(KIND_FILE_OPEN, record);
}

// Used for close and sync: even a non-null parameter is dropped and the engine's copy is null.
int copy_none(const void*, void** out) {
    *out = nullptr;
    return SUCCESS;
}

int free_none(void*) { return SUCCESS; }

}  // namespace

// Rows must follow MSG_OP_CODE. Receive and send share the stream record, recvfrom and sendto the
// datagram record, file read and write the read/write record.
const MSG_PARAM_OPS_TABLE g_fun_table = {
    {copy_lookup, free_lookup},
    {copy_plain<KIND_ACCEPT, MSG_ACCEPT_PARAM>, free_plain<KIND_ACCEPT>},
    {copy_plain<KIND_STREAM, MSG_STREAM_PARAM>, free_plain<KIND_STREAM>},
    {copy_plain<KIND_STREAM, MSG_STREAM_PARAM>, free_plain<KIND_STREAM>},
    {copy_plain<KIND_DATAGRAM, MSG_DATAGRAM_PARAM>, free_plain<KIND_DATAGRAM>},
    {copy_plain<KIND_DATAGRAM, MSG_DATAGRAM_PARAM>, free_plain<KIND_DATAGRAM>},
    {copy_plain<KIND_ADDRESS, SOCKET_ADDRESS>, free_plain<KIND_ADDRESS>},
    {copy_file_open, free_file_open},
    {copy_plain<KIND_FILE_RW, MSG_FILE_RW_PARAM>, free_plain<KIND_FILE_RW>},
    {copy_plain<KIND_FILE_RW, MSG_FILE_RW_PARAM>, free_plain<KIND_FILE_RW>},
    {copy_none, free_none},
    {copy_none, free_none},
    {copy_plain<KIND_FILE_HASH, MSG_FILE_HASH_PARAM>, free_plain<KIND_FILE_HASH>},
};

int msg_alloc_init(void) {
    for (int kind = 0; kind < KIND_COUNT; ++kind) {
        // Existing slabs are kept, so a call after a partial failure creates just the missing
        // ones. Those made before the failure stay until msg_alloc_uninit.
        if (g_slabs[kind] != nullptr) continue;
        int ret = mpool_create_slab(kSlabs[kind].record_size, kSlabs[kind].count_hint, 0, &g_slabs[kind]);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int msg_alloc_uninit(void) {
    int result = SUCCESS;
    for (SLAB*& slab : g_slabs) {
        if (slab == nullptr) continue;
        int ret = mpool_destory_slab(slab);
        // The first error is the one returned, and the remaining slabs are still destroyed.
        if (ret != SUCCESS && result == SUCCESS) result = yb_pass_up(ret);
        slab = nullptr;
    }
    return result;
}

int msg_alloc(MSG** out) {
    *out = nullptr;
    void* record = nullptr;
    int ret = take_record(KIND_MESSAGE, &record);
    if (ret != SUCCESS) return ret;
    // Zeroed, then constructed in place: placement new starts the lifetime of the MSG with its
    // atomic state, and msg_free ends it with the destructor before the slip goes back.
    memset(record, 0, sizeof(MSG));
    *out = new (record) MSG();
    return SUCCESS;
}

int msg_free(MSG* msg) {
    if (msg == nullptr) return SUCCESS;
    msg->~MSG();
    return give_record(KIND_MESSAGE, msg);
}

int msg_param_copy(const MSG_INFO* info, void** out) {
    *out = nullptr;
    u32 code = info->operation_type & 0xFF;
    // Tested before the null parameter, so an unknown code fails even without one. 3079 & 0xFF is
    // 7 and uses entry 6, the socket address; 1024 gives code 0 and succeeds with a null *out.
    if (code > MSG_OP_CODE_COUNT) return ASYN_ERR_BAD_OPERATION;
    if (code == 0 || info->parameter == nullptr) return SUCCESS;
    return g_fun_table[code - 1].copy(info->parameter, out);
}

// info must still carry the operation type used for the copy, as it decides which slab gets the
// record and whether a name is freed too.
int msg_param_free(const MSG_INFO* info, void* record) {
    u32 code = info->operation_type & 0xFF;
    if (record == nullptr || code == 0 || code > MSG_OP_CODE_COUNT) return SUCCESS;
    return g_fun_table[code - 1].free(record);
}

u32 msg_outstanding_records(void) { return g_outstanding.load(std::memory_order_relaxed); }
