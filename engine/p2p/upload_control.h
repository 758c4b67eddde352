// Upload control: every 5 seconds decides whether the box may upload at all (the enable setting,
// the charge or battery level, the network type, and optionally whether a task runs), starts or
// stops the peer transport layer's ping with it, and sets the upload speed limit. The upload
// manager starts and stops it. Engine thread only.
#pragma once

#include "platform/types.h"

enum {
    ULC_POLICY_PERIOD_MS = 5000,
    ULC_BASE_LIMIT_KB = 10,
    ULC_DEFAULT_LOWER_LIMIT_CHARGE = 10,
    ULC_ALLOWED_NET_TYPE = 0x80000,
};

// 1 while upload is allowed, else 0 (also before init_ulc).
int ulc_enable_upload(void);
// Reads the settings (enable_upload_embed_quillon 0, enable_upload_when_download 0,
// speed_limit_in_charge / _in_lock / _in_download 0 KB/s, lower_limit_charge 10, where 0 also
// means 10) and starts the repeating policy timer once. The timer's error.
int init_ulc(void);
// Stops the timer; upload is no longer allowed. 0.
int uninit_ulc(void);
// One policy round now (the timer's work; tests call it under their clock).
void ulc_handle_timeout(void);
// The upload limit in KB/s the last round set.
u32 ulc_get_upload_limit(void);
