// The box's eMule identity: client id, user hash, the ports its sockets bound and the tags of its
// hello. The user hash is made once and kept in the setting "emule.userid"; the hub queries read
// the local peer too. Engine thread.
#pragma once

#include "engine/emule/emule_resource.h"
#include "engine/emule/emule_tag.h"
#include "platform/types.h"

enum {
    EMULE_HELLO_PROTOCOL_VERSION = 60,
    EMULE_HELLO_SOFTWARE_VERSION = 0xC000,
    // AICH 1 (bits 29-31), UDP 4 (bits 24-27), source exchange 4 (bits 12-15), extended requests 2
    // (bits 8-11); no compression, secure identification or comments.
    EMULE_HELLO_OPTIONS_1 = 0x24004200,
    EMULE_HELLO_OPTIONS_2 = 16,  // large files (bit 4); KAD version 0
    EMULE_USER_ID_TEXT_SIZE = 25,  // base64 of the 16-byte hash, terminated
    // What emule_get_user_id_type answers.
    EMULE_CLIENT_EMULE = 0,
    EMULE_CLIENT_MLDONKEY = 10,
    EMULE_CLIENT_AMULE = 52,
    EMULE_CLIENT_UNKNOWN = 54,
};
// The tag ids this subsystem uses, as tag names.
#define EMULE_TAG_NAME_NICKNAME "\x01"
#define EMULE_TAG_NAME_PROTOCOL_VERSION "\x11"
#define EMULE_TAG_NAME_MOD_VERSION "\x55"
#define EMULE_TAG_NAME_PEER_ID "\xD2"
#define EMULE_TAG_NAME_UDP_PORTS "\xF9"
#define EMULE_TAG_NAME_OPTIONS_1 "\xFA"
#define EMULE_TAG_NAME_SOFTWARE_VERSION "\xFB"
#define EMULE_TAG_NAME_OPTIONS_2 "\xFE"
#define EMULE_HELLO_MOD_VERSION "VeryCD 090304"

typedef struct EMULE_LOCAL_PEER {
    u32 client_id;  // 0 at start, then the id of the last ID change
    u8 user_hash[EMULE_USER_HASH_SIZE];
    u16 tcp_port;   // the port the acceptor bound; 0 without acceptor
    u16 udp_port;   // the port the UDP socket bound
    EMULE_TAG_LIST hello_tags;  // u32 count
} EMULE_LOCAL_PEER;

EMULE_LOCAL_PEER* emule_get_local_peer(void);
u32 emule_get_local_client_id(void);
// Client id 0, the user hash, and the hello tags in this order: 0x01 "emule.nickname", 0x11 60,
// 0xD2 the engine's peer id (only with "emule.enable_quillon_tag"), 0x55 "VeryCD 090304",
// 0xFB 0xC000, 0xF9 the UDP port, 0xFA 0x24004200, 0xFE 16. The ports are the sockets' (bound
// before). 0, or the first failure with the tags made so far destroyed.
int emule_init_local_peer(void);
// Destroys the hello tags. 0.
int emule_uninit_local_peer(void);
// The user hash: the first 16 bytes of the base64 text in "emule.userid"; when the setting is empty
// (or gives fewer than 16 bytes) a new hash is made from the kernel's random bytes with byte 5 = 14
// and byte 14 = 0x6F (marking an eMule client), and its base64 text is stored. 0 or the error of
// the random source or the store.
int emule_get_user_id(u8 out[EMULE_USER_HASH_SIZE]);
// The client software a user hash marks: byte 5 = 14 and byte 14 = 'o' → 0 (eMule); 13 and 'n' →
// 52; 'M' and 'L' → 10; anything else (a null hash too) → 54. Only 0 may use the reliable UDP.
int emule_get_user_id_type(const u8* user_hash);
