// What the rest of the manager asks of the remote-control client: the box's binding to a user, the
// playback flag, the forced wake-up, the unbind request and the client's 20-character peer id.
// The first two are answered by the client (rc_client.cpp): while none runs, the binding reads as
// unbound and nothing can be sent. Manager thread only.
#pragma once

#include "manager/cloud/rc_cmd.h"
#include "platform/types.h"

enum {
    RC_ERR_NOT_CONNECTED = 104454,  // the client is not connected to its server
};

// Copies the bind-ok flag, the active key (the code a user enters in the cloud to bind an unbound
// box: at most RC_ACTIVE_KEY_ROOM characters, key holds one byte more), the bound user id and the
// user name (at most RC_USER_NAME_ROOM characters, name holds one byte more). Without a client it
// writes nothing, so callers start from "unbound". 0.
int rc_get_bind_info(int* bind_ok, char* key, u64* user_id, char* name);
// Sends the unbind request to the server: 0 when sent, 104454 unless connected.
int rc_box_unbind_req(void);
// 1 when the server's last control answer forbade playback; no answer forbids it. 0 or 1.
int rc_is_vod_forbidden(void);
int rc_set_vod_forbidden(int flag);
// The forced wake-up flag: once set, the client's next control answer starts its progress reports
// at once. 0.
int rc_set_force_wakeup(int flag);
int rc_get_force_wakeup(void);
// The client's peer id into out (RC_PEER_ID_SIZE + 1 bytes) and its length into *length: 12
// hexadecimal digits drawn from the platform's unpredictable bytes, characters 12 to 14 of the
// device's PEER_ID, then "X0001"; made at the first call and kept in the setting rc.peerid, whose stored value (cut to 20
// characters) wins from then on. 0; the error of get_peerid (1925 when the device has no usable
// address) or of the random source, with nothing kept, so a later call tries again.
int rc_get_peerid(char* out, u32* length);
// Forgets the peer id and the flags (the control side's start: each manager start reads its own
// settings).
void rc_queries_reset(void);
