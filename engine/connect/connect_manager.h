// The connect manager: every task's record of its download sources and the pipes open on them.
// So far its module start and stop, which set up what all connect managers share: the pipe
// function tables, the settings record and the engine core's resource access table. Engine thread
// only.
#pragma once

#include "platform/types.h"

// Engine start-up, after the dispatcher module: the shared pipe function tables
// (build_globla_pipe_function_table), the settings (cm_init_connect_manager_setting, whose result
// is returned), then the engine core's resource access table (rk_core_resource_interface).
int init_connect_manager_module(void);
// Engine stop, in reverse: the core's resource table emptied, the settings zeroed, the tables
// emptied; 0.
int uninit_connect_manager_module(void);
