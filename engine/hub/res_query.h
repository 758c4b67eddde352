// Resource query interface: the hub-query layer's face to the rest of the engine. It starts and
// stops the layer (settings, one device per hub kind), defines the requester record every query
// carries, the result sinks through which found sources reach the tasks and the callback form of
// each kind, and takes cancellations. Every call returns at once; results come later through
// callbacks. Engine thread only; the task manager starts, ticks and stops the module.
#pragma once

#include "engine/dht/dk_manager.h"
#include "engine/hub/hub_device.h"
#include "engine/hub/hub_frame.h"
#include "platform/types.h"

struct TASK;

enum {
    RES_QUERY_HOST_SIZE = 64,  // a host setting holds at most 63 characters
    RES_QUERY_DEFAULT_PORT = 80,
    RES_QUERY_EMULE_TRACKER_DEFAULT_PORT = 8000,
    RES_QUERY_DEFAULT_RETRY_TIMES = 3,
};
// Every hub host is a setting; the built-in value keeps every query on the box itself.
#define RES_QUERY_DEFAULT_HOST "127.0.0.1"

typedef struct RES_QUERY_HUB_ADDRESS {
    char host[RES_QUERY_HOST_SIZE];  // empty for the kinds without server
    u32 port;                        // used as u16
} RES_QUERY_HUB_ADDRESS;

// RES_QUERY_SETTING: "res_query_setting.<kind>_addr" / "_port" for each kind with a server, and
// "res_query_setting.cmd_retry_times": the retries after a network error (3: four attempts).
// "res_query_setting.enroll_client_constant" is the constant the enrol at start names the client
// by (default 1).
typedef struct RES_QUERY_SETTING {
    RES_QUERY_HUB_ADDRESS hub[HUB_KIND_COUNT];
    u32 cmd_retry_times;
    u32 enroll_client_constant;
} RES_QUERY_SETTING;

// Reads the settings once (absent keys are added with their defaults); the settings store's error.
int init_res_query_setting(void);
// The record read at module start (defaults before).
const RES_QUERY_SETTING* get_res_query_setting(void);

// RES_QUERY_REQUESTER: kept inside the asking task; its address identifies the query. It is what
// res_query_cancel matches and what every callback gets back.
typedef struct RES_QUERY_REQUESTER {
    struct TASK* task;
    i32 file_index;  // -1 for the whole task, else a BitTorrent sub-file index
} RES_QUERY_REQUESTER;

// RES_QUERY_RESULT_HANDLERS: registered once by the task module; the answer readers call them for
// every source found, before the query's own callback.
typedef int (*RES_QUERY_ADD_SERVER_RESOURCE)(RES_QUERY_REQUESTER* requester, const char* url, i32 url_length,
                                             const char* referrer, i32 referrer_length, i32 origin_flag,
                                             u8 resource_byte, i32 relation_flag, i32 relation_index);
// Returns 0 when the peer was added. file_size is all ones when the hub gave none; address in
// network order.
typedef int (*RES_QUERY_ADD_PEER_RESOURCE)(RES_QUERY_REQUESTER* requester, const char* peer_id, const u8* gcid,
                                           u64 file_size, u32 capability, u32 address, u16 tcp_port, u16 udp_port,
                                           u8 level, u8 from, u8 priority);
// One block that a related file shares with the file asked about.
typedef struct RES_QUERY_RELATION_BLOCK {
    u32 flag;               // 0
    u64 position;           // in the file asked about
    u64 relation_position;  // in the related file
    u64 length;
} RES_QUERY_RELATION_BLOCK;
// A related file with its blocks (block_count entries ordered by position, none overlapping
// another). The sink may take the array: it then sets *blocks to null and frees it with yb_free
// later; otherwise it stays the reader's. Returns the relation index that the related file's
// server resources then carry, or -1.
typedef int (*RES_QUERY_ADD_RELATION_FILEINFO)(RES_QUERY_REQUESTER* requester, const u8* cid, const u8* gcid,
                                               u64 file_size, i32 block_count, RES_QUERY_RELATION_BLOCK** blocks);
typedef struct RES_QUERY_RESULT_HANDLERS {
    RES_QUERY_ADD_SERVER_RESOURCE add_server_resource;
    RES_QUERY_ADD_PEER_RESOURCE add_peer_resource;
    RES_QUERY_ADD_RELATION_FILEINFO add_relation_fileinfo;
} RES_QUERY_RESULT_HANDLERS;

// Peers of a BitTorrent tracker announce: address in network order, port in host order.
typedef int (*RES_QUERY_ADD_BT_RESOURCE)(RES_QUERY_REQUESTER* requester, u32 address, u16 port, void* announce);

// Stores the three sinks (null entries allowed); 0.
int res_query_register_add_resource_handler(RES_QUERY_ADD_SERVER_RESOURCE add_server_resource,
                                            RES_QUERY_ADD_PEER_RESOURCE add_peer_resource,
                                            RES_QUERY_ADD_RELATION_FILEINFO add_relation_fileinfo);
int set_add_resource_func(RES_QUERY_ADD_SERVER_RESOURCE add_server_resource,
                          RES_QUERY_ADD_PEER_RESOURCE add_peer_resource,
                          RES_QUERY_ADD_RELATION_FILEINFO add_relation_fileinfo);
const RES_QUERY_RESULT_HANDLERS* res_query_get_result_handlers(void);
int res_query_register_add_bt_res_handler(RES_QUERY_ADD_BT_RESOURCE handler);
int res_query_register_add_bt_res_handler_impl(RES_QUERY_ADD_BT_RESOURCE handler);
RES_QUERY_ADD_BT_RESOURCE res_query_get_bt_res_handler(void);

// Callback forms. `result` is 0 for an answer, otherwise a failure value; return values are
// ignored. A command's callback is stored as RES_QUERY_CALLBACK and called in its kind's form.
// Ids, BCIDs and the suffix point into the answer and live only during the call; a null id was
// not given.
// The server hub's, for every command of the kind-0 device: not_found is 1 when the hub knows
// nothing; `word` is 0, or in the failure form the command code (a failed 2041 names 2001); flag
// is 0 but for 2002 (its second flag byte).
typedef int (*SHUB_RESULT_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32 word,
                                    u64 file_size, const u8* cid, const u8* gcid, u32 gcid_part, const u8* bcids,
                                    u32 bcid_length, u32 block_size, u32 flag, const char* suffix, u32 control);
// The BT hub's: the server-hub form without its last two places, the place of `flag` carrying the
// control value. result_byte is the answer's result and `known` its first word (0: the hub has
// nothing of the torrent).
typedef int (*BT_HUB_RESULT_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result, u8 result_byte, u32 known,
                                      u64 file_size, const u8* cid, const u8* gcid, u32 gcid_part, const u8* bcids,
                                      u32 bcid_length, u32 block_size, u32 control);
typedef int (*PEER_RESULT_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32 value);
// Also the eMule tracker hub's form; the cookie goes back with the next tracker query.
typedef int (*TRACKER_RESULT_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32 value,
                                       u32 cookie);
typedef int (*CDN_RESULT_CALLBACK)(i32 result, RES_QUERY_REQUESTER* requester, u8 failed, i32 done,
                                   const char* address, u16 port);
typedef int (*DPHUB_RESULT_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result, u16 code, u32 count, u32 more);
// The DPHub root's owner query, sent without requester.
typedef int (*DPHUB_ROOT_RESULT_CALLBACK)(i32 result, u16 code, u32 value);
// The deciphered answer packet lives only during the call.
typedef int (*EMULE_HUB_CALLBACK)(i32 result, u8* packet, i32 length, RES_QUERY_REQUESTER* requester);
// A BitTorrent tracker announce's end: 0 when the answer was read, otherwise a failure value.
typedef int (*BT_TRACKER_CALLBACK)(RES_QUERY_REQUESTER* requester, i32 result);

// Module start: reads RES_QUERY_SETTING, then opens the devices of kinds 0, 1, 2, 3, 13, 15, 12,
// 9, 10 and 4, starts the tracker announcer, opens the kind-5 device, starts the Kademlia module
// (engine/dht/dk_manager.h) with the peer transport's TCP port as the DHT announce's port
// (res_query_get_ptl_ports), sends the config query 148 (its answer may change some settings) and
// the enrol 1005; a start-up command that cannot be built is left out. The settings error before
// anything else; a device or Kademlia error after closing those opened (and stopping the
// announcer).
int init_res_query_module(void);
// Module stop: closes the devices (0, 1, 2, 3, 13, the DPHub node devices, 15, 9, 10, 4), stops
// the tracker announcer, closes kinds 5 and 12, stops the Kademlia module; commands and announces
// are freed without callback. 0.
int uninit_res_query_module(void);
// After the engine thread has ended: closes the sockets the devices and the Kademlia instances
// still hold. 0.
int force_close_res_query_module_res(void);
// The task manager's per-second tick: the 50-second rule on the server hub, peer hub, tracker hub,
// partner CDN and VIP hub devices. 0.
int res_query_update_hub(void);

// Cancels the requester's queries on one hub kind: afterwards no callback names it. Kinds 0, 1, 2,
// 3, 4, 5, 9, 10, 15: 0 when a command of the requester was found, -1 otherwise. Kind 14: every
// DPHub node device; 0. Kind 6: the requester's tracker announces, queued or running; 0. Kinds 7
// and 8: the requester's DHT or KAD search (dk_unregister_qeury); 0. All others: 0.
int res_query_cancel(RES_QUERY_REQUESTER* requester, u32 kind);

// ---- queries ----
// Each queues one command and returns at once: 0 when queued (the callback comes later, on the
// engine thread, unless the requester is cancelled first); -1 for a missing id or a text too long;
// the allocator's error; 1624 while the module is stopped. Nothing is queued and no callback comes
// for a non-zero return. Words marked ignored are taken and not used.

// 2021 by URL on the server hub (answer 2022). flag: the caller's flag (1 from the P2SP task);
// query_count: the queries of this kind sent so far.
int res_query_shub_by_url_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                                 const char* ref_url, i32 flag, u32 ignored1, u32 ignored2, i32 query_count);
// 2021 by CID (answer 2022); -1 without CID. asker: 1 P2SP task, 3 BitTorrent sub-file, 4 eMule.
int res_query_shub_by_cid_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const u8* cid,
                                 u32 ignored1, u64 file_size, u32 ignored2, const char* ignored_text, i32 flag,
                                 u32 ignored3, u32 ignored4, i32 query_count, u8 asker);
// 2023 (answer 2024: mirrors to the server sink); -1 without CID or GCID.
int res_query_shub_by_resinfo_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const u8* cid,
                                     u32 ignored1, u64 file_size, u32 ignored2, const u8* gcid, u32 ignored3,
                                     u32 value, u8 wanted, i32 query_count, u8 asker);
// 2041 (answer 2042: related files and their mirrors to the sinks); the callback in the server-hub
// form gets (requester, 0) or (requester, -1), all else 0 (the network failure names 2001). -1
// without CID or GCID, or for a URL over 2046 bytes.
int relation_res_query_shub(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                            const char* ref_url, const u8* cid, const u8* gcid, u64 file_size, u32 value,
                            u32 query_number);
// 2001 (answer 2002: mirrors to the server sink); -1 for a URL or referrer of 2048 bytes or more.
int res_query_shub_by_url(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                          const char* ref_url, i32 flag, u32 value1, u8 value2, u32 value3);
// 59 to the peer hub (answer 60: peers with P2P_FROM 1); -1 without CID or GCID.
int res_query_phub(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid, const u8* gcid,
                   u64 file_size, u8 wanted, u8 query_type);
// 59 to the partner-CDN hub, always wanted 20 and type 4 (peers with P2P_FROM 3).
int res_query_partner_cdn(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid,
                          const u8* gcid, u64 file_size);
// 59 to the VIP hub (peers with P2P_FROM 6); the first VIP query of a run asks with type 2.
int res_query_vip_hub(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid, const u8* gcid,
                      u64 file_size, u8 wanted, u8 query_type);
// 22 to the tracker hub (answer 236: peers with P2P_FROM 0; the callback's cookie goes with the
// next query); -1 without GCID. address and value: 0 from every caller.
int res_query_tracker(RES_QUERY_REQUESTER* requester, TRACKER_RESULT_CALLBACK callback, u32 cookie, const u8* gcid,
                      u64 file_size, u8 wanted, u32 ignored, u32 address, u16 value);
// 4001 to the BT hub (answer 4002); RES_QUERY_ERR_BAD_PARAM (8194) without hash or callback.
int res_query_bt_info(RES_QUERY_REQUESTER* requester, BT_HUB_RESULT_CALLBACK callback, const u8* info_hash,
                      u32 value1, i32 flag, u32 value2);

// A BitTorrent tracker announce of info_hash (20 bytes) to the tracker URL (bt_tracker.h:
// res_query_bt_tracker_impl); the peers go to the BitTorrent peer sink before the callback.
int res_query_bt_tracker(RES_QUERY_REQUESTER* requester, BT_TRACKER_CALLBACK callback, const char* url,
                         const u8* info_hash);
// 1 while an announce of the requester is queued or running, else 0.
int res_query_bt_tracker_exist(RES_QUERY_REQUESTER* requester);

// The Kademlia searches (engine/dht/dk_manager.h): a DHT search of the 20-byte info hash, a KAD
// search of the 16-byte file hash with the file's size, both named by the requester; peers and
// sources reach the handlers registered below. dk_register_qeury's results (19460 for a second
// search of the requester or of the hash; 2058 while the instance's protocol is not there).
int res_query_dht(RES_QUERY_REQUESTER* requester, const u8* info_hash);
int res_query_kad(RES_QUERY_REQUESTER* requester, const u8* file_hash, u64 file_size);
// The BitTorrent module's DHT peer sink and the eMule module's KAD source sink; 0.
int res_query_register_dht_res_handler(DHT_RES_HANDLER handler);
int res_query_register_kad_res_handler(KAD_RES_HANDLER handler);
// A KAD contact from an eMule hello answer (kad_add_routing_node): 19461 without a KAD instance.
int res_query_add_kad_node(u32 ip, u16 port, u8 version);
// Nodes for the requester's DHT search (dht_add_routing_nodes): a LIST of DK_PEER_ADDRESS*.
int res_query_add_dht_nodes(RES_QUERY_REQUESTER* requester, LIST* nodes);

// 161 to the eMule tracker hub (answer 162: eMule sources to the eMule sink registered with
// res_query_register_emule_handlers, engine/hub/emule_tracker_command.h; the callback's cookie goes
// with the next query). -1 without file hash or registered eMule handlers.
int res_query_emule_tracker(RES_QUERY_REQUESTER* requester, TRACKER_RESULT_CALLBACK callback, u32 cookie,
                            const u8* file_hash, u32 value1, u32 value2);

// Queues an eMule hub request that its caller built whole (POST head and enciphered packet) on the
// kind-5 device; the answer reaches `callback` deciphered. On success the buffer is taken and
// *buffer cleared. 0; RES_QUERY_ERR_BAD_PARAM for another kind, a null buffer or callback, or while
// the module is stopped (the buffer stays the caller's); otherwise as res_query_commit_cmd (the
// buffer is then freed and *buffer cleared).
int res_query_commit_request(u32 kind, u32 seq, u8** buffer, u32 length, EMULE_HUB_CALLBACK callback,
                             RES_QUERY_REQUESTER* requester);

// The body cipher for the eMule hub request builder: vk_aes_encrypt.
int res_query_aes_encrypt(u8* packet, u32* length);
