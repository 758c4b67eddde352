// The pipe families of a connect manager: opening pipes on one source or on the sources of a list,
// closing one pipe, a list, every pipe or a filtered set; the CDN pipes (opened on CDN-list
// sources, updated by their own rules, closed); refreshing a pipe's speed; and moving sources
// between lists. The pipe-creation cycle (connect_manager_cycle.h) and the manager's switches build
// on them. Pipes are created, opened and closed through their kind tables (pipe_kind.h); a closed
// HTTP or FTP pipe may free itself at once, so nothing here touches a pipe after closing it.
// Engine thread only.
#pragma once

#include "engine/connect/connect_manager.h"

// 1 when the pipe is to be closed.
typedef int (*CM_PIPE_FILTER)(CONNECT_MANAGER* manager, DATA_PIPE* pipe);

// Refreshes the pipe's speed by its kind, stores it in the pipe and returns it.
u32 cm_update_data_pipe_speed(DATA_PIPE* pipe);

// ---- Opening ----
// A pipe opened on a source is created by its kind with the manager's interface (not for a magnet
// manager), counted in the manager's and the source's pipe counts, registered with the global
// registry, opened, counted as connecting and appended to the side's connecting pipes. A pipe that
// does not open is closed again and the open's error returned; a creation error is returned as it
// is. A dead source gets no pipe from the list walks below and stays where it is.

// An HTTP or FTP pipe; -1 for a source of another kind. Under the speedup interface (an
// accelerated BitTorrent sub-file) the whole sub-file becomes what the pipe may fetch.
int cm_create_single_server_pipe(CONNECT_MANAGER* manager, RESOURCE* resource);
// An own P2P, BitTorrent (in magnet mode for a magnet manager) or eMule pipe; -1 for another kind,
// and for an own peer that is a CDN-list peer of the task's top-level manager (same first 12
// characters of the peer id), which is reached through its CDN pipe instead.
int cm_create_single_active_peer_pipe(CONNECT_MANAGER* manager, RESOURCE* resource);
// From the head of list while fewer than limit pipes were opened: a source with a pipe moves to
// the using server list, one without to the discard server list (it stays when list is that one).
// A task that does not use several sources takes only its origin; the others stay. *created is the
// number opened; 0, or a list error.
int cm_create_pipes_from_server_res_list(CONNECT_MANAGER* manager, LIST* list, u32 limit, u32* created);
// The same for peers, to the using or discard peer list. Nothing (0 created) for a task that does
// not use several sources. With honour_wait 1 sources still in their retry wait are skipped.
int cm_create_pipes_from_peer_res_list(CONNECT_MANAGER* manager, LIST* list, u32 honour_wait, u32 limit,
                                       u32* created);
// More pipes on servers that already deliver well: for each working server pipe in list order, its
// source, while below connect_manager.max_pipe_num_each_server pipes, serving ranges, and with a
// best speed of at least half the larger of the two peak speeds, gets pipes up to that limit; at
// most limit pipes in all, and a failed creation moves on to the next pipe. 0.
int cm_create_pipes_from_server_using_pipes(CONNECT_MANAGER* manager, u32 limit, u32* created);
// Up to budget pipes from the idle peers, the candidate servers, the retry servers, the candidate
// peers and the retry peers past their wait, in this order; the number opened.
u32 cm_create_new_pipes(CONNECT_MANAGER* manager, u32 budget);
// Every own P2P source of the idle peer list behind the same NAT as us gets a pipe at once,
// without limit; 0, or a list error.
int cm_create_special_pipes(CONNECT_MANAGER* manager);
// 1 once retry_interval seconds have passed since the source's last failure (a failure time ahead
// of now counts as just now).
int cm_is_retry_wait_over(const RESOURCE* resource, u32 now);

// ---- Closing ----

// Nothing for a pipe without source. The source's max_speed takes the pipe's if larger, the pipe
// leaves the global registry, is closed by its kind, and the source's and manager's pipe counts
// drop. A closed pipe is gone whatever its kind answered (an HTTP pipe already closing its
// connection answers 9227 and still frees itself), so the counts drop in any case and the kind's
// error is returned after. Unlinking the pipe and lowering a connecting source's connecting count
// are the caller's, also after an error.
int cm_destroy_single_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
// Closes and unlinks every pipe of the list that filter accepts (all without filter), lowering the
// sources' connecting counts when connecting is 1. The first close error stops it, once that pipe
// is unlinked.
int cm_destroy_pipe_list(CONNECT_MANAGER* manager, LIST* pipes, u32 connecting, CM_PIPE_FILTER filter);
// Working and connecting server pipes, working and connecting peer pipes, then the CDN pipes:
// every one is closed and unlinked, also after a close error; the first error is returned.
int cm_destroy_all_pipes(CONNECT_MANAGER* manager);
// The same, except that HTTP pipes to a private-range host stay; then every using source without a
// pipe left goes back to its candidate list (the global pause around a small HTTP request).
int cm_destroy_all_pipes_except_lan(CONNECT_MANAGER* manager);
// On the task's top-level manager whatever manager is given (nothing without task): the working
// and connecting peer pipes it and its sub managers hold that filter accepts (all without filter).
int cm_destroy_all_pipes_fileter(CONNECT_MANAGER* manager, CM_PIPE_FILTER filter);
// Accepts a pipe on an own P2P peer, not an assist peer, whose peer id's first 12 characters are
// those of a P2P source in the manager's CDN resource list.
int cm_filter_pipes_res_exist_cdnres(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
// Closes and unlinks every pipe on resource in the four pipe lists (a source about to be
// destroyed).
int cm_destroy_res_pipes(CONNECT_MANAGER* manager, RESOURCE* resource);

// ---- CDN pipes: on CDN-list sources, not counted and not registered ----

// A P2P, HTTP or FTP source gets a pipe of its kind with the manager's interface, opened and
// appended to the CDN pipe list (an assist peer's becomes the task's assist pipe); any other kind
// gets none and 0. A failed open counts a CDN pipe failure, closes the pipe and is returned.
int cm_create_single_cdn_pipe(CONNECT_MANAGER* manager, RESOURCE* resource);
// Closed by its kind; the source's pipe count drops, and the task forgets it when it was its assist
// pipe; the kind's error is returned after. The caller unlinks it, also after an error.
int cm_destroy_single_cdn_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
// Every CDN pipe, also after a close error; the first error.
int cm_destroy_all_cdn_pipes(CONNECT_MANAGER* manager);
// Closes the pipes of CDN-manager peers (P2P_FROM_CDN) only.
int cm_close_all_cdn_manager_pipes(CONNECT_MANAGER* manager);
// The CDN pipe update: refreshes the CDN pipes and closes the failed ones, those silent for longer
// than connect_manager.pipe_speed_test_time (assist peers excepted) and VIP-hub ones while the
// high-speed channel is off; then opens new CDN pipes by the source's kind and from code (an HTTP
// copy up to 4 pipes in CDN mode). The last opening's result.
int cm_update_cdn_pipes(CONNECT_MANAGER* manager);
int cm_create_cdn_pipes(CONNECT_MANAGER* manager);  // the same, when CDN mode is switched on

// ---- Source moves ----

// Moves resource from one list to the end of another when it is in the first; 1 moved, 0 not
// there, or the list's error.
int cm_move_res(LIST* from, LIST* to, RESOURCE* resource);
// Every source of from except kept to the end of to, in order; 0 or the list's error.
int cm_move_res_list_except_res(CONNECT_MANAGER* manager, LIST* from, LIST* to, RESOURCE* kept);
// Every using source (peers, then servers) except kept back to its candidate list, registered as a
// global candidate.
int cm_move_using_res_to_candidate_except_res(CONNECT_MANAGER* manager, RESOURCE* kept);
// The same for every using source that has no pipe left (the LAN HTTP sources keep theirs).
int cm_move_using_res_to_candidate_except_lan(CONNECT_MANAGER* manager);
