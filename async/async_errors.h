// Error codes of the asynchronous layer: the engine loop, the timer wheel and the reactor base.
// Codes follow the platform rule (platform/errors.h): returned upward unchanged, except
// ERR_CODE_MINUS_ONE, which becomes -1.
#pragma once

enum {
    ASYN_ERR_NULL_CALLBACK_HIT = 1029,  // a message reached its callback with no callback (critical)
    ASYN_ERR_BAD_THREAD_CALL = 1026,    // a cross-thread call record is not one of the pool's
    ASYN_ERR_BAD_OPERATION = 2049,      // operation code above 11, or device and operation disagree
    ASYN_ERR_NULL_CALLBACK = 2050,      // null callback or null cross-thread function
    ASYN_ERR_INTERNAL = 2058,           // bad device type for a socket call, impossible message state
    ASYN_ERR_ENGINE_STOPPED = 2059,     // the engine loop ended before the call could run
    REACTOR_ERR_BAD_STATE = 2148,       // register of a message not new, withdraw of one not registered
    TIMER_ERR_NOT_FOUND = 2548,         // erase found nothing where a definite search was asked
    KX_ERR_ALREADY_INIT = 3672,         // the engine thread is already running
};
