// File-system reactor: three threads (32 KiB stacks each) that perform the engine's disk
// operations. The normal thread runs reads, writes, closes and plain opens in arrival order; the
// slow thread runs opens that must bring a file to a wanted size and data syncs, so that
// allocating a large file or waiting for the device never holds up other files' reads and writes;
// the hash thread feeds digests with data being written (MSG_OP_FILE_HASH), beside the writes. All functions here run on the engine thread; the
// engine loop calls them through its reactor table (fs_reactor_ops).
#pragma once

#include "async/engine_loop.h"
#include "async/msg.h"
#include "platform/types.h"

enum {
    FS_REACTOR_STACK_SIZE = 32 * 1024,
};

// Starts the normal reactor and its thread, then the slow one, then the hash one. The out values are
// the read ends the engine waits on for each reactor's completions. The first failing step's
// error, with what was started stopped again.
int init_fs_reactor(u32* out_normal_end, u32* out_slow_end, u32* out_hash_end);
// Stops and joins the normal thread, then the slow one, then the hash one; completions still
// queued are dropped. 0.
int uninit_fs_reactor(void);

// Registers a new file operation (2148 unless new): a sized open or a sync goes to the slow thread,
// a hash to the hash thread, anything else to the normal thread.
int register_fs_event(MSG* m);
// Withdraws a registered operation with MSG_STATE_CANCELLED or MSG_STATE_TIMED_OUT (2148 unless
// registered). A sized open or sync the slow thread has not taken comes back at once and is never
// performed; every other operation is still performed, and only the state the engine reports
// changes.
int unregister_fs(MSG* m, u8 new_state);
// One completion, the slow reactor's first, then the hash one's (null and 0 when all are empty);
// hold count lowered.
int get_complete_fs_msg(MSG** out);
// 1 for an operation of the slow thread (an open with a wanted size, a sync), else 0.
int is_a_pending_op(const MSG* m);

// The reactor table entry for asyn_frame_set_reactor(ASYN_REACTOR_FILE, ...).
const ASYN_REACTOR_OPS* fs_reactor_ops(void);
