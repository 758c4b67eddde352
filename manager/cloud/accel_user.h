// The bound user as the cloud accelerators (offline download and high-speed channel) know it: the
// user id, the VIP level and the jump key, the credential of the user's login that the
// remote-control service hands over with its task-list wake-up command.
//
// The jump key (at most 512 bytes, any bytes) is stored whole in a file of its own beside the
// settings file, "../cfg/kxm.jumpkey", readable and writable by its owner only and replaced through
// a temporary file and a rename: the settings file cuts values to 255 characters and holds one line
// per value. User id and VIP level stay in "../cfg/kxm.cfg" as "userid" and "vip_level". Nothing
// here writes the key to a log, and callers must not either.
//
// Each client keeps its own copy in memory: the offline-download client's (nimbo_*) is loaded by
// nimbo_info_init and set by nimbo_set_user_info, which also stores all three; the high-speed
// channel's (hsc_*) is loaded by hsc_info_init and set, in memory only, by hsc_set_user_info.
// On TASK_LIST_WAKE_UP with a non-empty key the remote-control client calls both setters, and the
// storing is done by nimbo_set_user_info.
// Manager thread only; no locks.
#pragma once

#include "platform/types.h"

enum {
    ACCEL_JUMP_KEY_MAX = 512,
    NIMBO_ERR_NO_JUMP_KEY = 1026,  // nimbo_set_user_info without a key
    HSC_ERR_NO_USER_INFO = 23553,  // hsc_set_user_info without a key
};

// ---- the jump-key file ----

// The file's path, relative to the working directory like the settings file.
const char* accel_jump_key_path(void);
// Replaces the file with the key's bytes; an empty key (length 0) removes it. 1624 for a null key
// with a length or a key over 512 bytes (nothing changes); the write's error, else 0.
int accel_jump_key_save(const char* key, u32 length);
// Reads the stored key into `key` (room for 512 bytes; not terminated) and its length into *length.
// A missing file is no key: 0 with *length 0. A file over 512 bytes is refused (1624, *length 0):
// a cut credential is refused by the service on every request.
int accel_jump_key_load(char* key, u32* length);

// ---- the offline-download client's user info ----

// Reads "vip_level" and "userid" from the settings (a missing key is created with 0) and the jump
// key from its file. With a key, the three become the client's user info and it is valid: 0.
// Without one the user info is left as it was: 1.
int nimbo_info_init(void);
// Stores and saves user id, VIP level and key and makes the user info valid. 1026 for a null or
// empty key, 1624 for a key over 512 bytes (nothing changes). A failed save keeps the new user info
// in memory and returns the save's error.
int nimbo_set_user_info(const char* jump_key, u32 key_length, u64 user_id, u8 vip_level);
// Each of these stores one value in memory and saves it ("userid", "vip_level", the key file); the
// save's error, else 0.
int nimbo_set_g_userid(u64 user_id);
int nimbo_set_g_vip_level(u8 vip_level);
int nimbo_set_g_jump_key(const char* jump_key, u32 key_length);
void nimbo_set_g_user_info_valid(int valid);
const u64* nimbo_get_p_g_userid(void);
u8 nimbo_get_g_vip_level(void);
u32 nimbo_get_g_jump_key_len(void);
const char* nimbo_get_p_g_jump_key(void);  // g_jump_key_len bytes, not terminated
int nimbo_is_user_info_valid(void);

// ---- the high-speed channel's user info ----

// Reads "userid" (created with 0 when missing) and the key from its file. With a key both become
// the channel's user info: 0. Without one the user info is left as it was: 1.
int hsc_info_init(void);
// Keeps user id and key in memory. 23553 for a null or empty key, 1624 for one over 512 bytes.
int hsc_set_user_info(u64 user_id, const char* jump_key, u32 key_length);
void hsc_set_g_userid(u64 user_id);
int hsc_set_g_jump_key(const char* jump_key, u32 key_length);  // 1624 over 512 bytes
const u64* hsc_get_p_g_userid(void);
u32 hsc_get_g_jump_key_len(void);
const char* hsc_get_p_g_jump_key(void);
// 1 once the channel holds a non-empty key.
int hsc_has_user_info(void);

// Forgets both clients' user info in memory (not the stored one): each manager start loads anew.
void accel_user_clear(void);
