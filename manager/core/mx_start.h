// Manager start-up and shut-down on the manager thread: mx_init runs the manager modules' start
// steps in a fixed order and undoes them in reverse when one fails; mx_uninit stops what is up in
// reverse. Each module joins the table in mx_start.cpp at its place in the order. Manager thread.
#pragma once

#include "platform/types.h"

// The manager thread's init handler: every start step in order. 0, or the first failing step's
// code (-1 for ERR_CODE_MINUS_ONE) after the steps before it were undone.
int mx_init(void* argument);
// The uninit handler: the stop steps of every step that is up, in reverse order. 0.
int mx_uninit(void* argument);
// 1 between a successful mx_init and mx_uninit.
int mx_is_mx_init(void);
// Stops the engine for kxm_uninit: ikx_uninit's result.
int mx_force_stop_kx(void);
