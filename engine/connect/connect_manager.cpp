// Module start and stop of the connect manager.
#include "engine/connect/connect_manager.h"

#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/resource_kind.h"
#include "engine/core/correct_manager.h"
#include "platform/errors.h"

int init_connect_manager_module(void) {
    build_globla_pipe_function_table();
    int ret = cm_init_connect_manager_setting();
    if (ret != SUCCESS) {
        clear_globla_pipe_function_table();
        return yb_pass_up(ret);
    }
    correct_manager_set_resource_interface(rk_core_resource_interface());
    return SUCCESS;
}

int uninit_connect_manager_module(void) {
    correct_manager_set_resource_interface(nullptr);
    cm_uninit_connect_manager_setting();
    clear_globla_pipe_function_table();
    return SUCCESS;
}
