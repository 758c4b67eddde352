// Error codes of the engine API, returned by the kx_ calls and by the task manager's handlers.
// They follow the platform rule (platform/errors.h); KX_ERR_ALREADY_INIT lives with the engine
// loop (async/async_errors.h), which gives it first.
#pragma once

enum {
    KX_ERR_NO_NETWORK = 1726,             // the platform reports no usable network
    KX_ERR_TASK_KIND = 4096,              // a task kind nothing handles
    KX_ERR_TASK_MANAGER_EXISTS = 4097,    // the task manager is already up
    KX_ERR_TOO_MANY_TASKS = 4103,         // the task list holds max tasks already
    KX_ERR_TASK_NOT_FOUND = 4107,         // no task has the id
    KX_ERR_TASK_NOT_STOPPED = 4109,       // delete of a task that is neither idle nor stopped
    KX_ERR_TASK_NOT_RUNNING = 4110,       // stop of an idle or stopped task
    KX_ERR_NO_TASK = 4113,                // the task list is empty
    KX_ERR_BUFFER_TOO_SMALL = 4115,       // the caller's array is shorter than the list
    KX_ERR_TASK_NOT_IDLE = 4117,          // start of a task that is not idle
    KX_ERR_BUSY = 4119,                   // another create or delete is still completing
    KX_ERR_PENDING = 4120,                // a kind's delete finishes once its files are closed
    KX_ERR_BAD_URL = 4200,                // an origin URL of a scheme other than http, https or ftp
    KX_ERR_TASK_EXISTS = 4216,            // a task for the same content exists
};
