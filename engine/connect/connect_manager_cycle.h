// The pipe-creation cycle of a connect manager: at most once per second per manager, requested by
// the global dispatch on the task manager's one-second tick, the dispatcher, hub answers, the
// origin adder and the resume operations. Engine thread only.
#pragma once

#include "engine/connect/connect_manager.h"

enum { CM_CYCLE_SPACING_MS = 1000 };

// One cycle on the manager, then one on each of its direct sub managers; always 0.
int cm_create_pipes(CONNECT_MANAGER* manager);
// The same from the sub manager of file_index; 0 also when there is none.
int cm_create_sub_manager_pipes(CONNECT_MANAGER* manager, i32 file_index);
// One cycle. Skipped (0) within CM_CYCLE_SPACING_MS of the last one, while the global pipes are
// paused and while the manager is paused; a cycle that runs stamps the last cycle time.
int cm_inner_create_pipes(CONNECT_MANAGER* manager);
