// The eMule record pools and their live counts. Engine thread only.

#include "engine/emule/emule_memory_slab.h"

#include <string.h>

#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_tag.h"
#include "engine/emule/emule_tcp_device.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Hands out fixed-size records from one slab per record kind and counts those still out. The typed
// functions at the end only pair a pool index with a pointer type; the work is done by one shared
// get and one shared free, which index three parallel arrays: the constant sizes, the slabs and
// the live counts. The slabs have to be created before the first get, while a free also works
// after they are destroyed.
struct PoolSpec {
    u32 record_size;
    u32 count_hint;
    bool cleared;  // records are cleared when taken
};

// Indexed by EMULE_POOL, so the rows must stay in the order of that enum: row 3, for example, is
// EMULE_POOL_UPLOAD_REQUEST with 128-byte records. Swapping two rows would still compile but give
// records of the wrong size.
const PoolSpec kPools[EMULE_POOL_COUNT] = {
    {sizeof(EMULE_TAG), 128, true},
    {EMULE_SERVER_RECORD_SIZE, 20, false},
    {EMULE_UDP_BUFFER_SIZE, 8, false},
    {EMULE_UPLOAD_REQUEST_RECORD_SIZE, 32, true},
    {sizeof(EMULE_SOCKET_DEVICE), 128, false},
    {sizeof(EMULE_TCP_DEVICE), 64, false},
    {EMULE_UDT_DEVICE_RECORD_SIZE, 64, false},
    {EMULE_UDT_SEGMENT_RECORD_SIZE, 64, false},
    {EMULE_UDT_RECV_BUFFER_RECORD_SIZE, 128, false},
    {EMULE_UDT_RECV_QUEUE_RECORD_SIZE, 32, false},
    {EMULE_UDT_SEND_QUEUE_RECORD_SIZE, 32, false},
    {EMULE_UDT_SEND_REQUEST_RECORD_SIZE, 32, false},
};

SLAB* g_slabs[EMULE_POOL_COUNT] = {};
// Neither init nor uninit resets these counts, so records still out when the pools are destroyed
// remain visible, and a late free still lowers the count.
u32 g_live[EMULE_POOL_COUNT] = {};

int get_record(u32 pool, void** out) {
    *out = nullptr;
    void* record = nullptr;
    // A missing slab, a failed get and a null record all end as the same error, before the count
    // is touched, so only records really handed out are counted.
    if (g_slabs[pool] == nullptr || mpool_get_slip(g_slabs[pool], &record) != SUCCESS || record == nullptr)
        return ERR_OUT_OF_MEMORY;
    // Clears the full slab record size, since a reused record may still hold its former contents.
    // Takers of the pools without this flag must set each field before reading it.
    if (kPools[pool].cleared) memset(record, 0, kPools[pool].record_size);
    g_live[pool]++;
    *out = record;
    return SUCCESS;
}

int free_record(u32 pool, void* record) {
    if (record == nullptr) return SUCCESS;
    // The count is unsigned; without the test, a free at zero would wrap it to 4294967295.
    if (g_live[pool] > 0) g_live[pool]--;
    // Pool records are plain heap blocks (memory.h), so one that outlived its pool still goes back.
    if (g_slabs[pool] == nullptr) return yb_free_extent_mem_to_os(record, 0);
    return mpool_free_slip(g_slabs[pool], record);
}

// T is deduced from the caller's pointer and nothing compares it with the pool's record size, so
// each wrapper must name the matching pool. On failure *out becomes null, because get_record
// leaves record null.
template <typename T>
int get_typed(u32 pool, T** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    void* record = nullptr;
    int ret = get_record(pool, &record);
    *out = static_cast<T*>(record);
    return ret;
}

}  // namespace

int emule_init_memory_slab(void) {
    for (u32 i = 0; i < EMULE_POOL_COUNT; ++i) {
        // A pool that already exists is kept, so calling init again creates only what is missing.
        if (g_slabs[i] != nullptr) continue;
        int ret = mpool_create_slab(kPools[i].record_size, kPools[i].count_hint, 0, &g_slabs[i]);
        if (ret != SUCCESS) {
            // Whatever the failed create left in the slot must not reach the destroy loop. If pool
            // 5 fails, the call below destroys pools 0 to 4 and skips this one.
            g_slabs[i] = nullptr;
            emule_uninit_memory_slab();
            return yb_pass_up(ret);
        }
    }
    return SUCCESS;
}

int emule_uninit_memory_slab(void) {
    // The loop variable is a reference to the array slot, so setting it to null changes g_slabs
    // itself. That makes a second uninit harmless and sends later frees to the heap branch of
    // free_record.
    for (SLAB*& slab : g_slabs) {
        if (slab != nullptr) mpool_destory_slab(slab);
        slab = nullptr;
    }
    return SUCCESS;
}

int emule_get_emule_tag_slip(EMULE_TAG** out) { return get_typed(EMULE_POOL_TAG, out); }
int emule_free_emule_tag_slip(EMULE_TAG* record) { return free_record(EMULE_POOL_TAG, record); }
int emule_get_emule_server_slip(EMULE_SERVER** out) { return get_typed(EMULE_POOL_SERVER, out); }
int emule_free_emule_server_slip(EMULE_SERVER* record) { return free_record(EMULE_POOL_SERVER, record); }
// The record is a plain byte buffer and comes uncleared, so only the bytes the taker has written
// are meaningful.
int emule_get_udp_buffer_slip(char** out) { return get_typed(EMULE_POOL_UDP_BUFFER, out); }
int emule_free_udp_buffer_slip(char* record) { return free_record(EMULE_POOL_UDP_BUFFER, record); }
int emule_get_upload_request_slip(EMULE_UPLOAD_REQUEST** out) { return get_typed(EMULE_POOL_UPLOAD_REQUEST, out); }
int emule_free_upload_request_slip(EMULE_UPLOAD_REQUEST* record) {
    return free_record(EMULE_POOL_UPLOAD_REQUEST, record);
}
int emule_get_socket_device_slip(EMULE_SOCKET_DEVICE** out) { return get_typed(EMULE_POOL_SOCKET_DEVICE, out); }
int emule_free_socket_device_slip(EMULE_SOCKET_DEVICE* record) {
    return free_record(EMULE_POOL_SOCKET_DEVICE, record);
}
int emule_get_tcp_device_slip(EMULE_TCP_DEVICE** out) { return get_typed(EMULE_POOL_TCP_DEVICE, out); }
int emule_free_tcp_device_slip(EMULE_TCP_DEVICE* record) { return free_record(EMULE_POOL_TCP_DEVICE, record); }
// The size of this and the other UDT records comes from constants in the header, not from sizeof,
// and the cast from void* needs no full definition of the type.
int emule_get_udt_device_slip(EMULE_UDT_DEVICE** out) { return get_typed(EMULE_POOL_UDT_DEVICE, out); }
int emule_free_udt_device_slip(EMULE_UDT_DEVICE* record) { return free_record(EMULE_POOL_UDT_DEVICE, record); }
int emule_get_udt_segment_slip(EMULE_UDT_SEGMENT** out) { return get_typed(EMULE_POOL_UDT_SEGMENT, out); }
int emule_free_udt_segment_slip(EMULE_UDT_SEGMENT* record) { return free_record(EMULE_POOL_UDT_SEGMENT, record); }
int emule_get_udt_recv_buffer_slip(EMULE_UDT_RECV_BUFFER** out) {
    return get_typed(EMULE_POOL_UDT_RECV_BUFFER, out);
}
int emule_free_udt_recv_buffer_slip(EMULE_UDT_RECV_BUFFER* record) {
    return free_record(EMULE_POOL_UDT_RECV_BUFFER, record);
}
int emule_get_udt_recv_queue_slip(EMULE_UDT_RECV_QUEUE** out) { return get_typed(EMULE_POOL_UDT_RECV_QUEUE, out); }
int emule_free_udt_recv_queue_slip(EMULE_UDT_RECV_QUEUE* record) {
    return free_record(EMULE_POOL_UDT_RECV_QUEUE, record);
}
int emule_get_udt_send_queue_slip(EMULE_UDT_SEND_QUEUE** out) { return get_typed(EMULE_POOL_UDT_SEND_QUEUE, out); }
int emule_free_udt_send_queue_slip(EMULE_UDT_SEND_QUEUE* record) {
    return free_record(EMULE_POOL_UDT_SEND_QUEUE, record);
}
int emule_get_udt_send_request_slip(EMULE_UDT_SEND_REQUEST** out) {
    return get_typed(EMULE_POOL_UDT_SEND_REQUEST, out);
}
int emule_free_udt_send_request_slip(EMULE_UDT_SEND_REQUEST* record) {
    return free_record(EMULE_POOL_UDT_SEND_REQUEST, record);
}

// The bound check keeps the index inside g_live: 11 is the last pool, and 12 or more answers 0.
u32 emule_pool_live_count(u32 pool) { return pool < EMULE_POOL_COUNT ? g_live[pool] : 0; }
