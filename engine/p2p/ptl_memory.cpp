// Record pools of the peer transport layer. The UDP buffer pool counts what may still be taken;
// buffers are heap blocks of the pool's slab, so that an idle layer holds only the one its
// receive waits in. Engine thread only.

#include "engine/p2p/ptl_memory.h"

#include <initializer_list>

#include "engine/p2p/ptl_udp_device.h"
#include "engine/p2p/udt.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Bounds how many UDP receive buffers are out at once and reacts when they run short. A count
// falls with each buffer taken and rises with each one returned; crossing the low mark switches
// the reliable UDP's reception, and a return also restarts a receive that found no buffer.
// ptl_init_memory_slab must run first, since the count is zero until then and again after the
// uninit. The get-peer-SN records come from plain slabs without such a count.
SLAB* g_udp_buffer_slab = nullptr;
SLAB* g_get_peersn_slab = nullptr;
SLAB* g_peersn_cache_slab = nullptr;
u32 g_udp_buffers_left = 0;
u32 g_udp_low_mark = PTL_DEFAULT_MIN_UDP_BUFFER_NUM;
bool g_udp_low = false;
bool g_recv_waiting = false;

u32 count_setting(const char* name, int fallback) {
    int value = fallback;
    settings_get_int_item(name, &value);
    // A negative setting counts as 0: as the maximum it makes every ptl_malloc_udp_buffer return
    // -1, as the low mark it means buffers are never reported low.
    return value < 0 ? 0 : static_cast<u32>(value);
}

void set_low(bool low) {
    g_udp_low = low;
    udt_set_udp_buffer_low(low ? 1 : 0);
}

template <typename T>
int take(SLAB* slab, T** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_take_record(slab, out);
}

}  // namespace

int ptl_init_memory_slab(void) {
    if (g_udp_buffer_slab != nullptr) ptl_uninit_memory_slab();
    // The slab gets the default of 192 whatever the setting says; the configured limit is kept by
    // g_udp_buffers_left alone.
    int ret = mpool_create_slab(PTL_UDP_BUFFER_SIZE, PTL_DEFAULT_MAX_UDP_BUFFER_NUM, 0, &g_udp_buffer_slab);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(PTL_GET_PEERSN_DATA), 64, 0, &g_get_peersn_slab);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(PTL_PEERSN_CACHE_DATA), 200, 0, &g_peersn_cache_slab);
    if (ret != SUCCESS) {
        ptl_uninit_memory_slab();
        return yb_pass_up(ret);
    }
    g_udp_buffers_left = count_setting("ptl_setting.max_udp_buffer_num", PTL_DEFAULT_MAX_UDP_BUFFER_NUM);
    g_udp_low_mark = count_setting("ptl_setting.min_udp_buffer_num", PTL_DEFAULT_MIN_UDP_BUFFER_NUM);
    g_udp_low = false;
    g_recv_waiting = false;
    return SUCCESS;
}

int ptl_uninit_memory_slab(void) {
    for (SLAB** slab : {&g_udp_buffer_slab, &g_get_peersn_slab, &g_peersn_cache_slab}) {
        if (*slab != nullptr) mpool_destory_slab(*slab);
        *slab = nullptr;
    }
    g_udp_buffers_left = 0;
    g_recv_waiting = false;
    return SUCCESS;
}

int ptl_malloc_udp_buffer(char** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (g_udp_buffer_slab == nullptr || g_udp_buffers_left == 0) return -1;
    if (mpool_take_record(g_udp_buffer_slab, out) != SUCCESS) return -1;
    --g_udp_buffers_left;
    // With 192 buffers and a mark of 10, the 183rd taken leaves 9 and reports low; the return that
    // brings the count back to 10 clears it.
    if (g_udp_buffers_left < g_udp_low_mark) set_low(true);
    return SUCCESS;
}

int ptl_free_udp_buffer(char* buffer) {
    if (buffer == nullptr) return SUCCESS;
    // Comes before the pool test so that a buffer returned after the stop is still released.
    mpool_free_slip(g_udp_buffer_slab, buffer);
    if (g_udp_buffer_slab == nullptr) return SUCCESS;  // the pool has stopped: nothing counts any more
    ++g_udp_buffers_left;
    if (g_udp_buffers_left >= g_udp_low_mark && g_udp_low) set_low(false);
    if (g_recv_waiting) {
        // Cleared before the call, because the receive may find no buffer and set it again;
        // clearing it afterwards would lose that wait.
        g_recv_waiting = false;
        ptl_udp_recvfrom();
    }
    return SUCCESS;
}

void ptl_udp_buffer_set_waiting(void) { g_recv_waiting = true; }
u32 ptl_udp_buffer_left(void) { return g_udp_buffers_left; }
int ptl_udp_buffer_is_low(void) { return g_udp_low ? 1 : 0; }
int ptl_udp_buffer_is_waiting(void) { return g_recv_waiting ? 1 : 0; }

int ptl_malloc_get_peersn_data(PTL_GET_PEERSN_DATA** out) { return take(g_get_peersn_slab, out); }
int ptl_free_get_peersn_data(PTL_GET_PEERSN_DATA* record) {
    if (record != nullptr) mpool_free_slip(g_get_peersn_slab, record);
    return SUCCESS;
}
int ptl_malloc_peersn_cache_data(PTL_PEERSN_CACHE_DATA** out) { return take(g_peersn_cache_slab, out); }
int ptl_free_peersn_cache_data(PTL_PEERSN_CACHE_DATA* record) {
    if (record != nullptr) mpool_free_slip(g_peersn_cache_slab, record);
    return SUCCESS;
}
