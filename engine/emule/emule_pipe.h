// EMULE_PIPE: the connection to one eMule peer about one file, a DATA_PIPE of type 205, and the
// client protocol it speaks (hello, file and part-map exchange, part requests, queueing with the
// UDP re-ask, source exchange), with the upload side for a peer that downloads from the box (its
// slot request goes to the upload manager, its part requests to the upload device). The pipe
// device (emule_pipe_device.h) frames the packets and links itself to the pipe both ways. The
// module start registers the kinds, the owner answers, the device handlers and the UDP client
// handler (emule_pipe_module_init). Every packet comes from a stranger: each length is checked
// against the bytes left before it is used. Engine thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/emule/emule_resource.h"
#include "engine/emule/emule_tag.h"
#include "platform/types.h"

struct EMULE_PIPE_DEVICE;
struct EMULE_UPLOAD_DEVICE;
struct UPLOAD_PIPE_INFO;

enum {
    EMULE_BLOCK_UNITS = 11,          // units of one block of a part request (176 KiB, under the
                                     // 180-KiB blocks peers serve)
    EMULE_UNITS_IN_FLIGHT = 33,      // units asked of a peer at once: three blocks
    EMULE_REQUEST_MIN_MORE = 11,     // fewer more units than a block are not asked while some are
                                     // due, but to finish an assigned range
    EMULE_REASK_MS = 30000,          // a queued pipe whose peer closed re-asks over UDP this often
    EMULE_RECONNECT_MS = 300000,     // and connects again this long after its last rank
    EMULE_NAME_MAX = 511,
    EMULE_UNIT_64BIT_FROM = 262144,  // the first unit at or past 4 GiB
};

// The peer as its hello (answer) describes it.
typedef struct EMULE_PEER {
    u32 client_id;
    u8 user_hash[EMULE_USER_HASH_SIZE];
    u16 tcp_port;
    u16 udp_port;
    u32 server_ip;
    u16 server_port;
    EMULE_TAG_LIST tags;
    u32 tags_ready;  // tags initialised
} EMULE_PEER;

typedef struct EMULE_PIPE {
    DATA_PIPE data_pipe;
    struct EMULE_PIPE_DEVICE* device;           // null while the pipe has no connection
    struct EMULE_UPLOAD_DEVICE* upload_device;  // null when the pipe serves no parts
    EMULE_PEER peer;
    i32 queue_rank;      // -1 when never queued
    u32 reask_timer_id;  // 0 when none
    u32 queue_time;      // yb_time_ms of the last queue rank (the engine's tick clock)
    u32 id;              // what the re-ask timer carries
    u32 in_wait_accept;
    u32 in_download_queue;
    u32 owns_resource;  // an incoming pipe no connect manager has taken yet: it frees its source
    u32 silence_reasked;  // a granted slot that went silent was asked for again (until data comes)
    struct EMULE_PIPE* next_live;
} EMULE_PIPE;

// ---- pipe operations ----

// A zeroed pipe of type 205 on the resource (borrowed) with the interface (may be null) and data
// manager (may be null: an incoming pipe before it names its file); queue rank -1. *out null
// first; 1025; 1624 for a null out or resource.
int emule_pipe_create(EMULE_PIPE** out, PIPE_INTERFACE* pipe_interface, RESOURCE* resource, void* data_manager);
// Makes a device and connects it (a high id over TCP); a low id on the box's own server while the
// box has a high id is asked through the server to call back and the pipe waits in the wait-accept
// list. State 1 on success; else the error and nothing held.
int emule_pipe_open(EMULE_PIPE* pipe);
// Cancels the re-ask timer, leaves both lists and the upload manager, closes the upload device,
// detaches the interface, closes the device, releases the peer record and frees the pipe. 0.
int emule_pipe_close(EMULE_PIPE* pipe);
// Only while downloading: the assigned ranges become `range` and data is requested. 0 taken; -1
// in another state.
int emule_pipe_change_ranges(EMULE_PIPE* pipe, const RANGE* range, u32 cancel);
// The upload manager's choke call. Choke: the upload device closed (its queued read ends it
// later), upload state 0, 0x57 sent; unchoke: an upload device made when none, upload state 1,
// 0x55 sent (-1 without a connection or a file). The send's error.
int emule_pipe_choke_remote(EMULE_PIPE* pipe, u32 choke);
u32 emule_pipe_get_speed(EMULE_PIPE* pipe);
int emule_pipe_get_peer_pipe_info(EMULE_PIPE* pipe, struct UPLOAD_PIPE_INFO* out);
// Entering 1, 3 or 4 from another state stamps the state time first.
int emule_pipe_change_state(EMULE_PIPE* pipe, i32 state);

// ---- the client protocol (the device's handlers) ----

// A 0xE3 packet from its opcode on; a device without a pipe takes only a hello.
int emule_handle_edonkey_cmd(struct EMULE_PIPE_DEVICE* device, char* packet, u32 length);
int emule_handle_emule_cmd(EMULE_PIPE* pipe, char* packet, u32 length);
int emule_pipe_notify_connect(EMULE_PIPE* pipe);
// A queued pipe whose peer closed (2249) or went silent (-1) keeps waiting with the re-ask timer;
// any other error fails the pipe (state 5, the code in the resource).
int emule_pipe_handle_error(EMULE_PIPE* pipe, int error);
int emule_pipe_notify_recv_part_data(EMULE_PIPE* pipe, u8** unit, u32 length, u32 buffer_size);
// A client datagram (the bytes after 0xC5) from ip (network order) and port.
int emule_pipe_recv_udp_cmd(const char* data, u32 length, u32 ip, u16 port);
// Sends the next part request when the Part's window allows one (below). 0, or the send's error.
int emule_pipe_request_data(EMULE_PIPE* pipe);
// A part map at the cursor (u16 count, the bits) into the pipe's downloadable ranges; count 0 is
// the whole file. 1424 when the bytes run short; -1 without a data manager.
int emule_pipe_part_bitmap_to_can_download_ranges(EMULE_PIPE* pipe, char** cursor, i32* remaining);

// ---- lists ----

int emule_add_wait_accept_pipe(EMULE_PIPE* pipe);
int emule_remove_wait_accept_pipe(EMULE_PIPE* pipe);  // -1 when absent
// The waiting pipe of a low-id resource with that id and server.
EMULE_PIPE* emule_find_wait_accept_pipe(u32 client_id, u32 server_ip, u16 server_port);
int emule_download_queue_add(EMULE_PIPE* pipe);  // once
int emule_download_queue_remove(EMULE_PIPE* pipe);  // -1 when absent
EMULE_PIPE* emule_download_queue_find(u32 client_id, u16 udp_port);

// ---- the function table and the module ----

PIPE_FUNCTION_TABLE* emule_get_pipe_function_table(void);
// How an incoming pipe finds the data manager of a running task by file hash; the eMule task
// registers it (null: no task known, every such request answers 20487).
typedef void* (*EMULE_FIND_DATA_MANAGER)(const u8* file_hash);
void emule_pipe_set_data_manager_finder(EMULE_FIND_DATA_MANAGER finder);
// Kinds 105 and 205, the owner answers of both eMule interface types, the device handlers, the UDP
// client handler, both lists empty. 0 or the first registration's error.
int emule_pipe_module_init(void);
// Everything registered removed; pipes still listed are forgotten. 0.
int emule_pipe_module_uninit(void);
