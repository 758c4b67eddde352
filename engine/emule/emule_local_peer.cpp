// The local eMule peer: the user hash in the settings and the hello tag list. Engine thread.

#include "engine/emule/emule_local_peer.h"

#include <string.h>

#include "engine/emule/emule_setting.h"
#include "platform/base_encoding.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/random.h"
#include "platform/settings.h"

namespace {

// Keeps one process-wide record of this client's identity and builds the tags it announces in its
// hello. Initialisation first loads the user hash from the settings, or makes and stores a new
// one, then creates the tags one by one until a step fails. The UDP port is copied into a tag at
// that moment, so it has to be in the record beforehand. A separate classifier reads the same two
// marker bytes that the hash maker writes.
enum : u32 {
    kUserIdKindByte = 5,
    kUserIdMarkByte = 14,
    kDecodedIdRoom = 192,  // 3 bytes for every 4 characters of a 255-character setting
};

EMULE_LOCAL_PEER g_local_peer;
// True only while hello_tags holds a complete list, so a repeated uninit, or one after a failed
// init, does not touch the list.
bool g_tags_made = false;

int make_hello_tags(EMULE_TAG_LIST* list);
int add_u32(EMULE_TAG_LIST* list, const char* name, u32 value);
int add_str(EMULE_TAG_LIST* list, const char* name, const char* text);

}  // namespace

EMULE_LOCAL_PEER* emule_get_local_peer(void) { return &g_local_peer; }

u32 emule_get_local_client_id(void) { return g_local_peer.client_id; }

int emule_init_local_peer(void) {
    // A second init releases the old tags first; initialising the list over them would lose them.
    if (g_tags_made) emule_uninit_local_peer();
    g_local_peer.client_id = 0;
    int ret = emule_get_user_id(g_local_peer.user_hash);
    if (ret != SUCCESS) return ret;
    emule_tag_list_init(&g_local_peer.hello_tags);
    ret = make_hello_tags(&g_local_peer.hello_tags);
    if (ret != SUCCESS) {
        // The flag is still false here, so emule_uninit_local_peer would skip the partly filled
        // list; it has to be released on the spot.
        emule_tag_list_uninit(&g_local_peer.hello_tags, 1);
        return ret;
    }
    g_tags_made = true;
    return SUCCESS;
}

int emule_uninit_local_peer(void) {
    if (g_tags_made) emule_tag_list_uninit(&g_local_peer.hello_tags, 1);
    g_tags_made = false;
    return SUCCESS;
}

int emule_get_user_id(u8 out[EMULE_USER_HASH_SIZE]) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    char text[SETTINGS_TEXT_SIZE] = "";
    settings_find_str_item("emule.userid", text, sizeof text);
    u8 decoded[kDecodedIdRoom] = {};
    u32 length = 0;
    // A 24-character text decodes to 16 bytes and is used as it stands, marker bytes unchecked. A
    // 20-character one gives at most 15, so it falls through and is replaced by a new hash.
    if (text[0] != '\0' && yb_base64_decode(text, decoded, &length) == SUCCESS && length >= EMULE_USER_HASH_SIZE) {
        memcpy(out, decoded, EMULE_USER_HASH_SIZE);
        return SUCCESS;
    }
    // The kernel's bytes, not the C library's unseeded sequence: that would give every box the
    // same hash, and peers tell clients apart by it.
    u8 hash[EMULE_USER_HASH_SIZE];
    int ret = yb_random_bytes(hash, sizeof hash);
    if (ret != SUCCESS) return ret;
    // Overwrites two of the random bytes, so emule_get_user_id_type answers EMULE_CLIENT_EMULE for
    // this hash: 0x6F is the 'o' it compares with.
    hash[kUserIdKindByte] = 14;
    hash[kUserIdMarkByte] = 0x6F;
    char stored[EMULE_USER_ID_TEXT_SIZE] = "";
    yb_base64_encode(hash, sizeof hash, stored);
    // A new name is saved by the store at once, which matters: the box is normally stopped by a
    // kill, not by an orderly stop that saves the settings.
    ret = settings_set_str_item("emule.userid", stored);
    if (ret != SUCCESS) return ret;
    // Written only after the store succeeded, so a caller never receives a new hash that was not
    // saved.
    memcpy(out, hash, sizeof hash);
    return SUCCESS;
}

int emule_get_user_id_type(const u8* user_hash) {
    if (user_hash == nullptr) return EMULE_CLIENT_UNKNOWN;
    const u8 kind = user_hash[kUserIdKindByte];
    const u8 mark = user_hash[kUserIdMarkByte];
    // Both bytes have to agree: 14 with 'n' matches no row and ends as unknown.
    if (kind == 14 && mark == 'o') return EMULE_CLIENT_EMULE;
    if (kind == 13 && mark == 'n') return EMULE_CLIENT_AMULE;
    if (kind == 'M' && mark == 'L') return EMULE_CLIENT_MLDONKEY;
    return EMULE_CLIENT_UNKNOWN;
}

namespace {

// Each step runs only while ret is SUCCESS, so the first error skips the rest and is returned.
// Tags already added stay in the list for the caller to release.
int make_hello_tags(EMULE_TAG_LIST* list) {
    char nickname[EMULE_NICKNAME_SIZE];
    int ret = emule_get_nickname(nickname, sizeof nickname);
    if (ret == SUCCESS) ret = add_str(list, EMULE_TAG_NAME_NICKNAME, nickname);
    if (ret == SUCCESS) ret = add_u32(list, EMULE_TAG_NAME_PROTOCOL_VERSION, EMULE_HELLO_PROTOCOL_VERSION);
    if (ret == SUCCESS && emule_enable_quillon_tag()) {
        char peer_id[PEER_ID_SIZE] = "";
        get_peerid(peer_id, sizeof peer_id);
        ret = add_str(list, EMULE_TAG_NAME_PEER_ID, peer_id);
    }
    if (ret == SUCCESS) ret = add_str(list, EMULE_TAG_NAME_MOD_VERSION, EMULE_HELLO_MOD_VERSION);
    if (ret == SUCCESS) ret = add_u32(list, EMULE_TAG_NAME_SOFTWARE_VERSION, EMULE_HELLO_SOFTWARE_VERSION);
    if (ret == SUCCESS) ret = add_u32(list, EMULE_TAG_NAME_UDP_PORTS, g_local_peer.udp_port);
    if (ret == SUCCESS) ret = add_u32(list, EMULE_TAG_NAME_OPTIONS_1, EMULE_HELLO_OPTIONS_1);
    if (ret == SUCCESS) ret = add_u32(list, EMULE_TAG_NAME_OPTIONS_2, EMULE_HELLO_OPTIONS_2);
    return ret;
}

// Takes over the tag: the list holds it on success, and on failure it is destroyed here, so
// add_u32 and add_str never have one left to free.
int add_tag(EMULE_TAG_LIST* list, EMULE_TAG* tag) {
    int ret = emule_tag_list_add(list, tag);
    if (ret != SUCCESS) emule_destroy_tag(tag);
    return ret;
}

int add_u32(EMULE_TAG_LIST* list, const char* name, u32 value) {
    EMULE_TAG* tag = nullptr;
    int ret = emule_create_u32_tag(&tag, name, value);
    return ret == SUCCESS ? add_tag(list, tag) : ret;
}

int add_str(EMULE_TAG_LIST* list, const char* name, const char* text) {
    EMULE_TAG* tag = nullptr;
    int ret = emule_create_str_tag(&tag, name, text);
    return ret == SUCCESS ? add_tag(list, tag) : ret;
}

}  // namespace
