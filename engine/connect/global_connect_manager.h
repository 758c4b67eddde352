// The engine-wide connect layer above the per-task connect managers: the registry of managers,
// the even split of connect_manager.global_max_pipe_num among them at each registration, the
// engine-wide source count against connect_manager.max_res_num, the pause of all pipes around
// small HTTP requests, and the pipe-creation cycle of every manager on the one-second tick.
//
// A strategy that would move managers through speed levels and share one pipe budget is not built:
// every manager stays at CM_LEVEL_NEW, so the level-dependent counts and entries never apply. The
// strategy flag keeps its live effects (the split, cm_pause_pipes, cm_get_task_max_pipe). Engine
// thread only.
#pragma once

#include "engine/connect/connect_manager.h"

// Module start (connect-manager module, after its settings) and stop. 0, ERR_OUT_OF_MEMORY, or 0
// again when the record exists.
int gcm_init_struct(void);
int gcm_uninit_struct(void);

// ---- Registry ----

// Level 0, appended, then the level calculation: with the strategy on, every manager at level 0
// gets the share global_max_pipe_num / managers as its pipe limits (cm_set_normal_dispatch_pipe).
// 0, or the list's or the calculation's error; -1 without the record.
int gcm_register_connect_manager(CONNECT_MANAGER* manager);
// Removes its first entry; the split is not recomputed. 0.
int gcm_unregister_connect_manager(CONNECT_MANAGER* manager);
// A cycle (cm_create_pipes) for each registered manager in registration order; the first error.
int gcm_do_connect_dispatch(void);
int gcm_calc_global_connect_level(void);

// ---- Counts and limits ----

int gcm_add_res_num(void);
int gcm_sub_res_num(void);  // never below 0
u32 gcm_get_res_num(void);
int gcm_is_need_more_res(void);  // 1 while the count is below connect_manager.max_res_num
u32 gcm_get_pipe_num(void);      // the pipe counts of all registered managers
u32 gcm_get_mak_pipe_num(void);  // the engine-wide pipe limit
// The engine-wide limit, also stored under connect_manager.global_max_pipe_num; the strategy's
// test and filter budgets follow it. The managers' limits are not split again. 0 or the store's
// error.
int gcm_set_max_pipe_num(u32 n);
int gcm_set_max_connecting_pipe_num(u32 n);
int gcm_set_global_strategy(u32 flag);
u32 gcm_is_global_strategy(void);
// Bookkeeping of a manager's pipes and candidates for the strategy; with every manager at level 0
// they change nothing and return 0.
int gcm_register_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
int gcm_unregister_pipe(CONNECT_MANAGER* manager);
int gcm_register_working_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
int gcm_register_candidate_res(CONNECT_MANAGER* manager, RESOURCE* resource);

// ---- Pause and resume around small HTTP requests ----

// Already paused: 0. Otherwise every registered manager's pipes are closed except LAN HTTP pipes
// (cm_destroy_all_pipes_except_lan) and the pause flag set; 0.
int pause_global_pipes(void);
// -1 while the whole-engine pause is set; 0 when not paused; else the flag cleared and a cycle run
// for every registered manager; 0.
int resume_global_pipes(void);
// 1 while paused: no manager creates pipes then.
int is_pause_global_pipes(void);
// Kept for the embedding API: do nothing, 0.
int pause_all_global_pipes(void);
int resume_all_global_pipes(void);
