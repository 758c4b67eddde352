// The eMule subsystem's record pools: twelve SLABs made at the module start and destroyed at its
// stop, one get and one free per record kind. Each pool also counts the records it has out, which
// the module's stop and the tests read to see that nothing is kept. Engine thread only.
#pragma once

#include "platform/types.h"

struct EMULE_TAG;
struct EMULE_SOCKET_DEVICE;
struct EMULE_TCP_DEVICE;
// Records of the server link, the upload and the reliable UDP; their modules define them.
struct EMULE_SERVER;
struct EMULE_UPLOAD_REQUEST;
struct EMULE_UDT_DEVICE;
struct EMULE_UDT_SEGMENT;
struct EMULE_UDT_RECV_BUFFER;
struct EMULE_UDT_RECV_QUEUE;
struct EMULE_UDT_SEND_QUEUE;
struct EMULE_UDT_SEND_REQUEST;

enum EMULE_POOL {
    EMULE_POOL_TAG = 0,
    EMULE_POOL_SERVER = 1,
    EMULE_POOL_UDP_BUFFER = 2,
    EMULE_POOL_UPLOAD_REQUEST = 3,
    EMULE_POOL_SOCKET_DEVICE = 4,
    EMULE_POOL_TCP_DEVICE = 5,
    EMULE_POOL_UDT_DEVICE = 6,
    EMULE_POOL_UDT_SEGMENT = 7,
    EMULE_POOL_UDT_RECV_BUFFER = 8,
    EMULE_POOL_UDT_RECV_QUEUE = 9,
    EMULE_POOL_UDT_SEND_QUEUE = 10,
    EMULE_POOL_UDT_SEND_REQUEST = 11,
    EMULE_POOL_COUNT = 12,
};

enum {
    EMULE_UDP_BUFFER_SIZE = 1600,  // one datagram of the UDP socket
    // Sizes of the records defined by the modules named above: upper bounds their definitions
    // must fit (each asserts it), raised with the record when it grows.
    EMULE_SERVER_RECORD_SIZE = 64,
    EMULE_UPLOAD_REQUEST_RECORD_SIZE = 128,
    EMULE_UDT_DEVICE_RECORD_SIZE = 1024,
    EMULE_UDT_SEGMENT_RECORD_SIZE = 1536,
    EMULE_UDT_RECV_BUFFER_RECORD_SIZE = 1664,
    EMULE_UDT_RECV_QUEUE_RECORD_SIZE = 192,
    EMULE_UDT_SEND_QUEUE_RECORD_SIZE = 192,
    EMULE_UDT_SEND_REQUEST_RECORD_SIZE = 64,
};

// Makes the twelve pools; 0, or the first failure (1025) with the pools made so far destroyed.
int emule_init_memory_slab(void);
// Destroys the pools. A record given back later (the engine's stop leaves some to the force close)
// still returns to the heap. 0.
int emule_uninit_memory_slab(void);

// Gets: *out null first; 1025 when the pool is missing or out of memory. The tag and the upload
// request records come cleared, the others as the heap gives them. Frees take null as a no-op.
int emule_get_emule_tag_slip(struct EMULE_TAG** out);
int emule_free_emule_tag_slip(struct EMULE_TAG* record);
int emule_get_emule_server_slip(struct EMULE_SERVER** out);
int emule_free_emule_server_slip(struct EMULE_SERVER* record);
int emule_get_udp_buffer_slip(char** out);  // EMULE_UDP_BUFFER_SIZE bytes
int emule_free_udp_buffer_slip(char* record);
int emule_get_upload_request_slip(struct EMULE_UPLOAD_REQUEST** out);
int emule_free_upload_request_slip(struct EMULE_UPLOAD_REQUEST* record);
int emule_get_socket_device_slip(struct EMULE_SOCKET_DEVICE** out);
int emule_free_socket_device_slip(struct EMULE_SOCKET_DEVICE* record);
int emule_get_tcp_device_slip(struct EMULE_TCP_DEVICE** out);
int emule_free_tcp_device_slip(struct EMULE_TCP_DEVICE* record);
int emule_get_udt_device_slip(struct EMULE_UDT_DEVICE** out);
int emule_free_udt_device_slip(struct EMULE_UDT_DEVICE* record);
int emule_get_udt_segment_slip(struct EMULE_UDT_SEGMENT** out);
int emule_free_udt_segment_slip(struct EMULE_UDT_SEGMENT* record);
int emule_get_udt_recv_buffer_slip(struct EMULE_UDT_RECV_BUFFER** out);
int emule_free_udt_recv_buffer_slip(struct EMULE_UDT_RECV_BUFFER* record);
int emule_get_udt_recv_queue_slip(struct EMULE_UDT_RECV_QUEUE** out);
int emule_free_udt_recv_queue_slip(struct EMULE_UDT_RECV_QUEUE* record);
int emule_get_udt_send_queue_slip(struct EMULE_UDT_SEND_QUEUE** out);
int emule_free_udt_send_queue_slip(struct EMULE_UDT_SEND_QUEUE* record);
int emule_get_udt_send_request_slip(struct EMULE_UDT_SEND_REQUEST** out);
int emule_free_udt_send_request_slip(struct EMULE_UDT_SEND_REQUEST* record);

// Records of the pool taken and not given back; 0 for a pool out of range.
u32 emule_pool_live_count(u32 pool);
