// Record pools of the peer transport layer: the bounded pool of UDP receive buffers, whose low
// mark switches the reliable UDP to in-order-only reception, and the records of the get-peer-SN
// service. Started first and stopped last by the layer. Engine thread only.
#pragma once

#include "engine/p2p/ptl_get_peersn.h"
#include "platform/types.h"

enum {
    PTL_UDP_BUFFER_SIZE = 1600,
    PTL_DEFAULT_MAX_UDP_BUFFER_NUM = 192,
    PTL_DEFAULT_MIN_UDP_BUFFER_NUM = 10,
};

// Reads "ptl_setting.max_udp_buffer_num" (buffers that may exist at once, 192) and
// "ptl_setting.min_udp_buffer_num" (the low mark, 10) and makes the pools. 0 or the allocator's
// error. The uninit releases the pools; buffers still out stay valid until freed.
int ptl_init_memory_slab(void);
int ptl_uninit_memory_slab(void);

// A 1600-byte buffer into *out: 0, or -1 when the pool has none left (or no pool runs) or the heap
// none. When fewer than the low mark are then left, the reliable UDP is told buffers are low.
int ptl_malloc_udp_buffer(char** out);
// Gives a buffer back (null is fine). At the low mark or above again, the reliable UDP is told
// buffers are no longer low; a receive that waited for a buffer is posted now.
int ptl_free_udp_buffer(char* buffer);
// Marks that the UDP receive waits for a buffer; the next ptl_free_udp_buffer posts it.
void ptl_udp_buffer_set_waiting(void);
// Buffers that may still be taken; 1 while fewer than the low mark are left; 1 while a receive waits.
u32 ptl_udp_buffer_left(void);
int ptl_udp_buffer_is_low(void);
int ptl_udp_buffer_is_waiting(void);

// The get-peer-SN records: 0, or ERR_OUT_OF_MEMORY (*out null). Freeing null is fine.
int ptl_malloc_get_peersn_data(PTL_GET_PEERSN_DATA** out);
int ptl_free_get_peersn_data(PTL_GET_PEERSN_DATA* record);
int ptl_malloc_peersn_cache_data(PTL_PEERSN_CACHE_DATA** out);
int ptl_free_peersn_cache_data(PTL_PEERSN_CACHE_DATA* record);
