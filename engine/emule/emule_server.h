// The eMule server link: at most one TCP connection to an eMule server, through which the box logs
// in (learning its client id), asks for the sources of its files and asks the server to make
// low-id peers call back; and UDP source queries to every server it knows, with their answers.
// The servers come from "server.met" (emule_server_list.h) or from the settings "emule.server_ip"
// and "emule.server_port", which then name the only server tried. With "emule.enable_obfuscation"
// the link is obfuscated (emule_server_encryptor.h).
//
// Servers are strangers and real ones are quiet for minutes and send packets the box does not use:
// a packet of another opcode, or a packed one (0xD4, whose bodies the box cannot read, so its login
// does not announce compression), is read and skipped; once logged in, a packet head that does not
// come within the receive's time-out is awaited again (before the ID change the time-out ends the
// link); a packet longer than 819200 bytes, a short body or a bad head ends it. A link that failed
// or closed waits before the next try: 30 s, doubling up to 10 min, back to 30 s after an ID
// change. UDP source answers are taken only from a known server's UDP port (its TCP port + 4).
// Engine thread only.
#pragma once

#include "engine/emule/emule_server_encryptor.h"
#include "engine/emule/emule_server_list.h"
#include "engine/emule/emule_socket_device.h"
#include "platform/types.h"

enum {
    EMULE_SERVER_RETRY_FIRST_MS = 30000,
    EMULE_SERVER_RETRY_MAX_MS = 600000,
    EMULE_SERVER_UDP_PORT_OFFSET = 4,
    EMULE_SERVER_MESSAGE_MAX = 2048,       // bytes of a server message read
    EMULE_SERVER_LOGIN_FLAGS = 0x118,      // new tags, unicode, large files; no compression
    EMULE_SERVER_LOGIN_FLAGS_OBFUSCATED = 0xF18,  // and obfuscation supported, asked, needed
    // Client to server.
    EMULE_OP_LOGIN = 0x01,
    EMULE_OP_GET_SOURCES = 0x19,
    EMULE_OP_GET_SOURCES_OBFUSCATED = 0x23,
    EMULE_OP_CALLBACK_REQUEST = 0x1C,
    EMULE_OP_UDP_GET_SOURCES_SIZED = 0x94,
    EMULE_OP_UDP_GET_SOURCES = 0x9A,
    // Server to client.
    EMULE_OP_SERVER_STATUS = 0x34,
    EMULE_OP_CALLBACK_REQUESTED = 0x35,
    EMULE_OP_SERVER_MESSAGE = 0x38,
    EMULE_OP_ID_CHANGE = 0x40,
    EMULE_OP_FOUND_SOURCES = 0x42,
    EMULE_OP_FOUND_SOURCES_OBFUSCATED = 0x44,
    EMULE_OP_UDP_FOUND_SOURCES = 0x9B,
    EMULE_PROTOCOL_PACKED = 0xD4,
    EMULE_SOURCE_CRYPT_USER_HASH = 0x80,   // a 0x44 record's crypt options: a user hash follows
};
// Sizes from here on take the 12-byte form in the source queries (u32 0, then u64).
#define EMULE_SERVER_LARGE_FILE_SIZE 4290048000ULL

typedef struct EMULE_SERVER_DEVICE {
    EMULE_SOCKET_DEVICE* socket_device;  // null while there is no link
    char* recv_buffer;                   // from yb_malloc; the packet being read
    u32 recv_capacity;
    u32 recv_fill;
    EMULE_SERVER* server;                // the current server, null between links
    u32 logged_in;                       // 1 after an ID change on this link
    u32 closing;                         // the close waits for the socket device's close slot
    u32 head_timed_out;                  // a logged-in head receive ran out: await it again
} EMULE_SERVER_DEVICE;

// The set (loaded from the server list file of emule_server_met_path), the priority list and the
// link, cleared; then the first try. Every failure later is the link's own: 0.
int emule_server_start(void);
// Closes the link without another try (its close finishes later), frees every server. 0.
int emule_server_stop(void);
// After the engine has ended: a link whose close never finished is freed. 0.
int emule_server_force_close(void);

// With "emule.enable_server": the TCP source query (0x19, or 0x23 with obfuscation; the size as
// u32, or u32 0 and u64 from 4290048000 bytes on) on a logged-in link, then the UDP one to every
// server of the set at its port + 4 (0x94 with the size when the server's UDP flags have 0x20,
// else 0x9A with the hash alone). The result of the last send; -1 when nothing was sent (no
// server, no link, or the setting off); 1025.
int emule_server_query_source(const u8* file_hash, u64 file_size);
// Asks the server to make the low-id peer call the box back (0x1C). The send's result; -1 without
// a logged-in link.
int emule_server_request_callback(u32 low_id);
// 1 when the current server has that address (network order) and port, else 0.
int emule_is_local_server(u32 ip, u16 port);
// The current server's address and port with "emule.enable_server" on and a server chosen, else
// 0 and 0. 0.
int emule_get_local_server(u32* ip, u16* port);

// A datagram of the UDP socket that began with 0xE3 (data: the bytes after it) from ip (network
// order) and port. Only a source answer (0x9B) from a server of the set, or the designated one, at
// its port + 4 is taken: each source goes to emule_notify_find_source with server address and port
// 0. Everything else is dropped. 0.
int emule_server_recv_udp_cmd(const char* data, u32 length, u32 ip, u16 port);
// One packet of the link from its opcode on (the opcode handler). 0; 1424 for a body shorter than
// its opcode's fields (the link ends then).
int emule_server_recv_cmd(char* packet, u32 length);

// The link's callback table slots (user: the EMULE_SERVER_DEVICE).
int emule_server_device_connect_callback(void* user, int result);
int emule_server_device_send_callback(void* user, char* buffer, u32 length, int result);
int emule_server_device_recv_callback(void* user, char* buffer, u32 length, int result);
int emule_server_device_close_callback(void* user);
int emule_server_device_notify_error(void* user, int error);

// Test seam: links are made over this transport (null: TCP) instead of a new TCP device.
void emule_server_set_transport_for_test(const EMULE_TRANSPORT_OPS* ops, void* transport);
// For tests: the link, the set, the encryptor, the wait before the next try and how many
// connections were started.
const EMULE_SERVER_DEVICE* emule_server_get_device(void);
SET* emule_server_get_set(void);
const EMULE_SERVER_ENCRYPTOR* emule_server_get_encryptor(void);
u32 emule_server_retry_delay_ms(void);
u32 emule_server_connect_count(void);
