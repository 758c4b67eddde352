// SHARE_BOARD: reader/writer flag pair that lets one thread (the engine thread) rewrite a snapshot
// while another thread (the engine API's caller) reads it, with no lock. Each begin tests the other
// side's flag and sets its own in one atomic step; a writer that finds a reader inside skips its
// rewrite and tries again on its next round. One writing thread; readers may be on several threads
// at once (the board counts them).
#pragma once

#include <atomic>

#include "platform/types.h"

// The two u16 flags, reading and writing, live in one 32-bit word so that both change together by
// compare-and-swap: reading in the low half, writing in the high half.
typedef struct SHARE_BOARD {
    std::atomic<u32> flags;
    void* data;  // the snapshot guarded, set at creation and never changed
} SHARE_BOARD;

// Allocates a cleared board guarding `data` (yb_malloc); *out = null and the error on failure. The
// owner frees it with uninit_customed_rw_sharebrd.
int init_customed_rw_sharebrd(void* data, SHARE_BOARD** out);
int uninit_customed_rw_sharebrd(SHARE_BOARD* board);

// Writer: *out = null, then 1174 while a reader is inside; otherwise the writer is inside and
// *out = the data.
int cus_rws_begin_write_data(SHARE_BOARD* board, void** out);
int cus_rws_end_write_data(SHARE_BOARD* board);
// Reader: *out = null, then 1174 for a null board or while the writer is inside; otherwise the
// reader is inside and *out = the data. The blocking form sleeps 1 ms and retries while the writer
// is inside, never giving up (a null board still gives 1174 at once).
int cus_rws_begin_read_data(SHARE_BOARD* board, void** out);
int cus_rws_begin_read_data_block(SHARE_BOARD* board, void** out);
int cus_rws_end_read_data(SHARE_BOARD* board);

// The process-wide default board, whose flags guard the task snapshot table. init clears it and sets
// its data; uninit clears it. The rest act as the calls above on it.
int init_default_rw_sharebrd(void* data);
int uninit_default_rw_sharebrd(void);
int begin_write_data(void** out);
int end_write_data(void);
int begin_read_data(void** out);
int begin_read_data_block(void** out);
int end_read_data(void);
