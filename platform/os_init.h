// Start-up and shut-down of the platform layer, the process-wide critical error, the device values
// an embedder may set, and decompression through the embedder's inflater.
// kx_os_init/kx_os_uninit run on the thread that starts or stops the engine; the rest on any thread.
#pragma once

#include "platform/types.h"

// Brings the layer up once: log hook, memory lock, container node allocators, then the urgent-log
// path from `path` (its directory, "./" when it has none). A second call returns 0 and changes
// nothing. The first failing step's code is returned; steps already done are not undone.
int kx_os_init(const char* path);
// Takes the layer down in reverse; 0, also when it was not initialised.
int kx_os_uninit(void);
int kx_os_is_initialized(void);

int yb_log_init(void);
int yb_log_reload(void);
int yb_log_uninit(void);

// Critical error: a non-zero code also writes the urgent-log line "set_critical_error:%d". Any
// thread writes it, every thread reads it.
int set_critical_error(int code);
int get_critical_error(void);
int kx_os_set_critical_error(uintptr_t value);
uintptr_t kx_os_get_critical_error(void);

// Device values for the upload policy (0 unless an embedder sets them).
int yb_set_now_charge(uintptr_t value);
int yb_set_charge_status(uintptr_t value);
int yb_set_lock_status(uintptr_t value);
uintptr_t yb_get_now_charge(void);
uintptr_t yb_get_charge_status(void);
uintptr_t yb_get_lock_status(void);

// IMEI store: at most n characters of text (cut to 15 plus the terminator).
int set_imei(const char* text, int n);
const char* get_imei(void);  // null until set
int get_system_info(void);

// Inflates `source` through slot 14 into a new block of max(16 x length, 184320) bytes, handed out
// with its used length; the caller frees it with yb_free. 19463 when no inflater is installed.
int yb_zlib_uncompress(const void* source, u32 source_length, void** out_data, u32* out_length);
