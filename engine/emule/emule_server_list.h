// The eMule servers the box knows: EMULE_SERVER records (from the module's server pool) in a SET
// ordered by address, and the reader of the server list file "server.met" that fills it. The file
// is read only, never written. It may come from anywhere, so every count and length in it is
// checked against the bytes left before anything is taken or allocated, and both its size and the
// servers kept are bounded. Engine thread only (the pool is the eMule module's).
#pragma once

#include "engine/emule/emule_memory_slab.h"
#include "platform/set.h"
#include "platform/types.h"

enum {
    EMULE_SERVER_NAME_SIZE = 32,          // bytes of the name kept (tag 0x01)
    EMULE_SERVER_MET_VERSION = 0x0E,
    EMULE_SERVER_MET_VERSION_NEW = 0xE0,
    EMULE_SERVER_TAG_NAME = 0x01,         // string
    EMULE_SERVER_TAG_UDP_FLAGS = 0x92,    // u32
    EMULE_SERVER_UDP_GET_SOURCES2 = 0x20, // udp_flags: takes the UDP source query with the size (0x94)
    EMULE_SERVER_MET_MAX_BYTES = 1 << 20, // bytes of the file read; a longer file is cut there
    EMULE_SERVERS_MAX = 1024,             // servers kept; the UDP source queries go to each of them
};
#define EMULE_SERVER_MET_NAME "server.met"

typedef struct EMULE_SERVER {
    u32 ip;          // the four address bytes as they stand in the file (network order)
    u16 port;        // TCP, host order; the server's UDP port is port + 4
    u32 udp_flags;   // tag 0x92
    u32 tcp_flags;   // from the last ID change on a link to it
    u16 aux_port;    // the low half of the ID change's fourth word
    char name[EMULE_SERVER_NAME_SIZE + 1];
} EMULE_SERVER;
static_assert(sizeof(EMULE_SERVER) <= EMULE_SERVER_RECORD_SIZE, "the server pool's records hold a server");

// An empty set ordered by address. 0.
int emule_server_set_init(SET* set);
// Frees every server of the set and empties it. 0.
int emule_server_set_clear(SET* set);
// A cleared server from the pool with that address and port. *out null first; 1025.
int emule_server_create(EMULE_SERVER** out, u32 ip, u16 port);
// Into the set, which owns it then: 0; 1274 when a server of that address is there (the caller
// keeps and frees it); 1025.
int emule_server_set_add(SET* set, EMULE_SERVER* server);
// The server of that address (network order), or null.
EMULE_SERVER* emule_server_set_find(SET* set, u32 ip);

// Reads the bytes of a server.met into the set: version 0x0E or 0xE0 (else 20485 and nothing
// read), a u32 count, then per record the address, the port and a tag list of which the name
// (0x01, string, its first 32 bytes) and the UDP flags (0x92, u32) are kept. A record cut short is
// not added and ends the reading; a tag of a type the reader does not know leaves its record with
// the tags before it and ends the reading too, since the rest of the file cannot be framed
// without it. A second record of an address already in the set is dropped; reading stops once the
// set holds EMULE_SERVERS_MAX servers. The servers read are kept whatever the result: 0 for a
// whole file, 20485 (version), 1424 (cut short), -1 (unknown tag), 1025.
int emule_server_met_read(SET* set, const u8* data, u32 size);
// Reads the file at `path` (its first 1 MiB) with emule_server_met_read. A missing or unreadable
// file leaves the set as it was and gives the open's or the read's error.
int emule_server_met_load(SET* set, const char* path);
// The file of the settings: "system.system_path", '/' unless it ends with one, and "server.met";
// "../cfg/server.met" when the setting is empty or absent (the folder of the engine's other files).
// 0, or 1424 when it does not fit.
int emule_server_met_path(char* out, u32 size);
