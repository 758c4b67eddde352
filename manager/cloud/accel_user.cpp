// The accelerators' user info and the jump-key file.

#include "manager/cloud/accel_user.h"

#include <errno.h>
#include <string.h>

#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings_file.h"

namespace {

// Keeps one user record in memory for each accelerator and one key file that serves both. Both
// init functions load from the same file and settings, but only the nimbo setters write back; the
// hsc ones change memory alone. Every path into keep_key passes a length already limited to the
// key's maximum, by key_fits or by the file reader. The pointer getters lead into the records
// themselves, so what they show changes with the next set or clear.
constexpr char kJumpKeyPath[] = "../cfg/kxm.jumpkey";
constexpr u32 kFileMode = 0600;

// The key may contain zero bytes and may fill the whole array, so jump_key_length alone tells
// where it ends.
struct UserInfo {
    u64 user_id = 0;
    u8 vip_level = 0;
    char jump_key[ACCEL_JUMP_KEY_MAX] = {};
    u32 jump_key_length = 0;
    bool valid = false;
};

UserInfo g_nimbo;
UserInfo g_hsc;

// Carries the key through the void pointer of the file-replacing call; it borrows the caller's
// bytes and must not outlive that call.
struct KeyBytes {
    const char* data;
    u32 length;
};

int write_key(int fd, void* user) {
    const auto* key = static_cast<const KeyBytes*>(user);
    return yb_pass_up(yb_write_all(fd, key->data, key->length));
}

// A null key with length 0 fits: it stands for no key.
bool key_fits(const char* key, u32 length) { return (key != nullptr || length == 0) && length <= ACCEL_JUMP_KEY_MAX; }

// The length must have been checked before: over the maximum, the copy would overrun the array and
// the size of the clearing would wrap around.
void keep_key(UserInfo* info, const char* key, u32 length) {
    if (length > 0) memcpy(info->jump_key, key, length);
    // What was there before is no part of the new key.
    memset(info->jump_key + length, 0, sizeof(info->jump_key) - length);
    info->jump_key_length = length;
}

// The stored key into `info`; 1 when there is none (or it cannot be read), and `info` stays.
int load_key(UserInfo* info) {
    char key[ACCEL_JUMP_KEY_MAX];
    u32 length = 0;
    // A read error and a missing key look the same to the callers: both leave the record alone.
    if (accel_jump_key_load(key, &length) != SUCCESS || length == 0) return 1;
    keep_key(info, key, length);
    memset(key, 0, sizeof(key));
    return SUCCESS;
}

u64 stored_user_id() {
    u64 user_id = 0;
    return mx_settings_get_u64_item("userid", &user_id) == SUCCESS ? user_id : 0;
}

}  // namespace

const char* accel_jump_key_path(void) { return kJumpKeyPath; }

int accel_jump_key_save(const char* key, u32 length) {
    if (!key_fits(key, length)) return ERR_INVALID_ARGUMENT;
    if (length == 0) {
        const int ret = yb_delete_file(kJumpKeyPath);
        // A file that is already gone is what the caller wanted, so its absence is no error.
        return ret == ENOENT ? SUCCESS : ret;
    }
    KeyBytes bytes{key, length};
    return settings_file_replace(kJumpKeyPath, kFileMode, write_key, &bytes);
}

int accel_jump_key_load(char* key, u32* length) {
    if (key == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *length = 0;
    u32 fd = 0;
    // A symbolic link in the file's place is not followed; the open fails instead.
    int ret = yb_open_ex(kJumpKeyPath, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW, &fd);
    if (ret == ENOENT) return SUCCESS;
    if (ret != SUCCESS) return ret;
    // One byte more than a key may have tells a file that is too long.
    char room[ACCEL_JUMP_KEY_MAX + 1];
    u32 used = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the end of the file,
    // an error or a full room. A file of 600 bytes stops at 513 and is refused below.
    while (ret == SUCCESS && used < sizeof(room)) {
        u32 got = 0;
        ret = yb_read(static_cast<int>(fd), room + used, sizeof(room) - used, &got);
        if (got == 0) break;
        used += got;
    }
    yb_close_ex(static_cast<int>(fd));
    if (ret == SUCCESS && used > ACCEL_JUMP_KEY_MAX) ret = ERR_INVALID_ARGUMENT;
    // The caller's buffer is written only after the whole file was read and its length accepted.
    if (ret == SUCCESS) {
        memcpy(key, room, used);
        *length = used;
    }
    memset(room, 0, sizeof(room));
    return ret;
}

int nimbo_info_init(void) {
    int vip_level = 0;
    mx_settings_get_int_item("vip_level", &vip_level);
    const u64 user_id = stored_user_id();
    // Nothing in the record has changed up to here, and load_key writes only when it has a key, so
    // the user info is replaced whole or not at all.
    if (load_key(&g_nimbo) != SUCCESS) return 1;
    g_nimbo.user_id = user_id;
    // Only the low byte is kept: a stored 258 becomes 2.
    g_nimbo.vip_level = static_cast<u8>(vip_level & 0xFF);
    g_nimbo.valid = true;
    return SUCCESS;
}

int nimbo_set_user_info(const char* jump_key, u32 key_length, u64 user_id, u8 vip_level) {
    // Refused before any setter runs, because nimbo_set_g_jump_key takes an empty key as an order
    // to remove the stored file.
    if (jump_key == nullptr || key_length == 0) return NIMBO_ERR_NO_JUMP_KEY;
    if (!key_fits(jump_key, key_length)) return ERR_INVALID_ARGUMENT;
    // All three setters run even when a save fails, so memory holds one user's values together.
    // The key's error is reported first, then the user id's, then the VIP level's.
    const int saved_user = nimbo_set_g_userid(user_id);
    const int saved_vip = nimbo_set_g_vip_level(vip_level);
    const int saved_key = nimbo_set_g_jump_key(jump_key, key_length);
    g_nimbo.valid = true;
    if (saved_key != SUCCESS) return saved_key;
    return saved_user != SUCCESS ? saved_user : saved_vip;
}

int nimbo_set_g_userid(u64 user_id) {
    g_nimbo.user_id = user_id;
    return mx_settings_set_u64_item("userid", user_id);
}

int nimbo_set_g_vip_level(u8 vip_level) {
    g_nimbo.vip_level = vip_level;
    return mx_settings_set_int_item("vip_level", vip_level);
}

int nimbo_set_g_jump_key(const char* jump_key, u32 key_length) {
    if (!key_fits(jump_key, key_length)) return ERR_INVALID_ARGUMENT;
    // Memory comes first, so the new key is in use even when saving it fails.
    keep_key(&g_nimbo, jump_key, key_length);
    return accel_jump_key_save(jump_key, key_length);
}

void nimbo_set_g_user_info_valid(int valid) { g_nimbo.valid = valid != 0; }
const u64* nimbo_get_p_g_userid(void) { return &g_nimbo.user_id; }
u8 nimbo_get_g_vip_level(void) { return g_nimbo.vip_level; }
u32 nimbo_get_g_jump_key_len(void) { return g_nimbo.jump_key_length; }
const char* nimbo_get_p_g_jump_key(void) { return g_nimbo.jump_key; }
int nimbo_is_user_info_valid(void) { return g_nimbo.valid ? 1 : 0; }

int hsc_info_init(void) {
    const u64 user_id = stored_user_id();
    if (load_key(&g_hsc) != SUCCESS) return 1;
    g_hsc.user_id = user_id;
    g_hsc.valid = true;
    return SUCCESS;
}

int hsc_set_user_info(u64 user_id, const char* jump_key, u32 key_length) {
    if (jump_key == nullptr || key_length == 0) return HSC_ERR_NO_USER_INFO;
    if (!key_fits(jump_key, key_length)) return ERR_INVALID_ARGUMENT;
    hsc_set_g_userid(user_id);
    // Both results can be left unread: the key was checked above, and that check is the only way
    // this setter fails.
    hsc_set_g_jump_key(jump_key, key_length);
    g_hsc.valid = true;
    return SUCCESS;
}

void hsc_set_g_userid(u64 user_id) { g_hsc.user_id = user_id; }

int hsc_set_g_jump_key(const char* jump_key, u32 key_length) {
    if (!key_fits(jump_key, key_length)) return ERR_INVALID_ARGUMENT;
    keep_key(&g_hsc, jump_key, key_length);
    return SUCCESS;
}

const u64* hsc_get_p_g_userid(void) { return &g_hsc.user_id; }
u32 hsc_get_g_jump_key_len(void) { return g_hsc.jump_key_length; }
const char* hsc_get_p_g_jump_key(void) { return g_hsc.jump_key; }
// Both conditions are needed: hsc_set_g_jump_key alone does not make the record valid, and it can
// empty the key of a valid one.
int hsc_has_user_info(void) { return g_hsc.valid && g_hsc.jump_key_length > 0 ? 1 : 0; }

// The records are overwritten in place, so pointers handed out earlier still point at them and
// then show zeros.
void accel_user_clear(void) {
    g_nimbo = UserInfo{};
    g_hsc = UserInfo{};
}
