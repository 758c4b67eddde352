// How sources enter a connect manager and how one is destroyed: the origin and mirror URLs, CDN
// and offline-cloud copies, own P2P peers and CDN peers, BitTorrent peers, eMule sources and
// incoming peers, with their duplicate rules, caps and report counters. Each source kind is created
// and destroyed through its resource kind table (resource_kind.h). Engine thread only.
//
// Every adder returns 0 or an error code; a callee's ERR_CODE_MINUS_ONE comes back as -1. A file
// index selects the manager meant (-1 the manager itself, else its sub manager of that index).
// Policy refusals (a disabled kind, the global cap, the CDN limit, a low-id eMule source without
// server, a mirror or peer whose creation failed) return 0 and leave nothing behind; when a list or
// map operation fails, the new source is destroyed before the error is returned.
//
// The global cap: the engine-wide count has reached connect_manager.max_res_num and the manager
// already holds more than connect_manager.min_res_num sources. Counting adders raise the manager's
// and the engine-wide count and key the source into a live map.
//
// A URL's key is its ELF hash taken after its scheme has been lower-cased; the adders lower-case a
// copy, never the caller's text, and create the source from that copy.
#pragma once

#include "engine/connect/connect_manager.h"

struct TASK;

// The task's own URL: 0 without a manager for the index; 7172 when the key is known; 0 when its
// scheme is disabled; 4200 for a scheme other than http, https or ftp; the creation's error.
// Otherwise an idle server source remembered as the origin (also through *out, which may be null),
// then a cycle on manager (cm_create_pipes).
int cm_add_origin_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                                  const char* referer, u32 referer_length, RESOURCE** out);
// A mirror from the server hub. Kind RESOURCE_TYPE_CDN_SERVER (106) is a CDN server URL
// (cm_add_cdn_server_resource). Otherwise: 0 without manager, 7172 known, 0 at the global cap or
// when disabled; an idle server source. relation_flag 1 takes the block map of the task's
// relation-file record at relation_index (an HTTP URL only; FTP with a relation is not added). No
// cycle.
int cm_add_server_resource_ex(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                              const char* referer, u32 referer_length, i32 kind, struct TASK* task, u32 relation_flag,
                              u32 relation_index);
int cm_add_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                           const char* referer, u32 referer_length, i32 kind);
// A CDN server URL into the CDN resource list (keyed, not counted), level 255: 7171 without
// manager, 7172 known, 0 when disabled or when the list holds connect_manager.cdn_res_num sources
// already. In CDN mode a CDN pipe is opened at once and its error returned.
int cm_add_cdn_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                               const char* referer, u32 referer_length);
// A copy from the offline-download service into the CDN resource list, with its level and, for
// HTTP, its cookie text and nimbo mark: 7171 without manager, 7172 known; no enable test, cap or
// counter. A CDN pipe is opened at once whatever the CDN mode, and its error returned.
int cm_add_nimbo_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                                 const char* referer, u32 referer_length, const char* cookie, u32 cookie_length,
                                 u32 level);

// An own P2P peer from a peer hub or tracker. Partner-CDN and VIP-hub peers and peers with the CDN
// capability go to cm_add_cdn_peer_resource. Otherwise 0 without manager, 7173 when its key is
// known, 0 when unreachable by the enabled ways (cm_is_enable_peer_res) or at the global cap; the
// added report counters; an idle peer source placed before the first entry of smaller
// level x priority.
int cm_add_active_peer_resource(CONNECT_MANAGER* manager, i32 file_index, const char* peer_id, const u8* gcid,
                                u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from,
                                u8 priority);
// A CDN-like peer into the CDN resource list (not keyed, not counted), level 255. An assist peer
// marks the task's pcres bit first. 0 while peer or P2P download is off, without manager (the
// lookup's result goes to the urgent log), or when the list holds connect_manager.cdn_res_num
// sources of this from code; 7173 for a CDN-list peer at the same address and TCP port. CDN and
// nimbo peers get the CDN capability and the zero peer id. A CDN pipe is opened at once by the
// from code (CDN: in CDN mode; partner CDN, nimbo, assist: always; VIP hub: while the high-speed
// channel is on; peer hub: with the CDN capability bit); its error is returned. Otherwise the
// task's peer pipes to peers that are now CDN-list peers (same first 12 characters of the peer id)
// are closed, and 0 returned.
int cm_add_cdn_peer_resource(CONNECT_MANAGER* manager, i32 file_index, const char* peer_id, const u8* gcid,
                             u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from);
// Test seam: every peer handed to the two adders above, before any check, with the adder it ended
// in (an own peer the active adder passes on is seen once, by the CDN adder). Engine thread; null
// ends it.
enum CM_PEER_ADDER { CM_PEER_ADDER_ACTIVE = 0, CM_PEER_ADDER_CDN = 1 };
typedef void (*CM_PEER_ADD_OBSERVER)(CM_PEER_ADDER adder, u32 ip, u16 tcp_port, u8 from);
void cm_set_peer_add_observer_for_test(CM_PEER_ADD_OBSERVER observer);
// A BitTorrent peer: 7174 when its key is known (tested first), 0 while BitTorrent download is off
// or at the global cap; an idle peer source.
int cm_add_bt_resource(CONNECT_MANAGER* manager, u32 ip, u16 port, const u8* info_hash);
// An eMule source: 0 once the engine-wide count is reached (no minimum here) and for a low id
// (below 0x1000000) without server address or port; 7175 when its key is known; the creation's
// error; an idle peer source.
int cm_add_emule_resource(CONNECT_MANAGER* manager, u32 client_id, u16 port, u32 server_ip, u16 server_port);
// An incoming connection, source and pipe made by the peer module: 7169 while peer or P2P
// download is off; 7171 without manager; 7169 in origin mode, without a manager for the index or
// at the global cap; cm_handle_passive_peer's 7170. Otherwise the manager takes both: the source to
// the using peer list (counted), the pipe with the manager's interface and owner to the working
// peer pipes, registered with the global registry. On an error the caller still owns both.
int cm_add_passive_peer(CONNECT_MANAGER* manager, i32 file_index, RESOURCE* resource, DATA_PIPE* pipe);
// 7170 when a connecting or working peer pipe to an equal source is past connected (a choked one
// also gets a retry wait of rand() % 9 s first). Otherwise the first equal source of the idle,
// candidate, retry and discard peer lists each hands its address, ports, capability, level and
// retry limit to resource and is destroyed (its pipes closed first).
int cm_handle_passive_peer(CONNECT_MANAGER* manager, RESOURCE* resource);

// Destroys a source of the ten lists (the caller has unlinked it, and closed its pipes): the
// origin pointer cleared, its key moved from the live to the destroyed map of its side, destroyed
// by its kind (that error is returned at once), then the side's destroyed count +1 and the
// manager's and engine-wide counts -1.
int cm_destroy_res(CONNECT_MANAGER* manager, RESOURCE* resource);
// Destroys every CDN-list source by its kind, without key or counter changes (release only), also
// after an error; the first error.
int cm_destroy_all_cdn_ress(CONNECT_MANAGER* manager);

// Whether a peer of this capability may be tried: peer and P2P download on, and the way
// rk_p2p_get_connect_type chooses enabled (unreachable never; an unknown way always). 1 or 0.
int cm_is_enable_peer_res(CONNECT_MANAGER* manager, u8 capability);
// connect_manager.enable_server_download, and for http/https also enable_http_download, for ftp
// enable_ftp_download; other schemes pass. 1 or 0.
int cm_is_enable_server_res(u32 url_type);

// The added report counters for a peer of this capability and from code, split by whether the
// local address is private (yb_is_in_nat(yb_get_local_ip())); 0.
int cm_add_peer_res_report_para(CONNECT_MANAGER* manager, u8 capability, u32 from);
// The valid counters for the first delivery of a source: HTTP and FTP count server_res_valid, an
// own P2P peer the counters of its capability and from code. 0.
int cm_valid_res_report_para(CONNECT_MANAGER* manager, RESOURCE* resource);
