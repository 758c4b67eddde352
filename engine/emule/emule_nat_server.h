// The rendezvous server of the eMule reliable UDP: the box keeps itself registered there with its
// user hash (every 4 s until answered, then every 92 s), and each reliable-UDP connect runs a
// traversal through it: SYNC2 asks for the wanted peer's public address (8 tries 4 s apart), then
// PINGs go to that address (16 at most, about 8 s apart) until the peer's PING comes. The server's
// host and port are the settings "emule.nat_server_host" ("127.0.0.1") and "emule.nat_server_port"
// (2004); a register answer with a port moves the later packets to it. Engine thread only; the
// eMule module starts the registration, the reliable-UDP devices (emule_udt_device.h) the
// traversals.
#pragma once

#include "platform/types.h"

struct EMULE_UDT_DEVICE;

enum {
    EMULE_NAT_TIMER_MS = 4000,
    EMULE_NAT_REGISTER_AGE_S = 90,
    EMULE_NAT_SYNC2_TRIES = 8,
    EMULE_NAT_PING_TRIES = 15,   // one more is sent after the 15th before the traversal fails
    EMULE_NAT_RETRY_S = 4,
    EMULE_DEFAULT_NAT_SERVER_PORT = 2004,
};

typedef struct EMULE_NAT_SERVER {
    u32 last_register;    // s
    u32 last_register_copy;
    u32 registered;
    u32 timer_id;
    u32 ip;               // network order; 0: addressed by its host name
    u16 port;             // host order
} EMULE_NAT_SERVER;

enum EMULE_TRAVERSE_PHASE {
    EMULE_TRAVERSE_INTRODUCING = 0,
    EMULE_TRAVERSE_PINGING = 1,    // bit 0: the peer's address is known
    EMULE_TRAVERSE_FAILED = 3,
    EMULE_TRAVERSE_SERVER_FAILED = 4,  // bit 2
};

typedef struct EMULE_TRAVERSE_BY_SVR {
    u32 phase;
    struct EMULE_UDT_DEVICE* device;
    u32 sync2_sent;
    u32 last_sync2;   // s
    u32 pings_sent;
    u32 last_ping;    // s
    u32 timer_id;
    u32 peer_ip;      // network order
    u32 peer_port;    // host order
} EMULE_TRAVERSE_BY_SVR;

enum { EMULE_TRANSFER_BY_SERVER = 0 };

typedef struct EMULE_TRANSFER {
    u32 kind;
    EMULE_TRAVERSE_BY_SVR* strategy;
} EMULE_TRANSFER;

// {no registration, not registered, the host setting, port setting}, the 4-s timer and the first
// register. The register send's result.
int emule_nat_server_init(void);
// Stops the timer (the module stop). 0.
int emule_nat_server_uninit(void);
int emule_nat_server_register(void);
// A register answer: ip 0 keeps the server's address; a port of 0 (an answer without the field)
// keeps the port in use. Sets the registered flag.
int emule_nat_server_notify_register(u32 ip, u16 port);
// One packet to the server; the buffer (yb_malloc) is freed after the send, also on failure.
int emule_nat_server_send(char* buffer, u32 length);
// 1 when ip/port (network/host order) is the rendezvous server's current address; a server named by
// a host name is known only once its name resolved (each registration looks it up again).
int emule_nat_server_is_sender(u32 ip, u16 port);
// The record (for tests).
const EMULE_NAT_SERVER* emule_nat_server_get(void);

// The strategy holder of one traversal. Only kind 0 (through the server) is made: 1624 else.
int emule_transfer_create(EMULE_TRANSFER** out, u32 kind, struct EMULE_UDT_DEVICE* device);
// Phase 0, the 4-s timer and the first SYNC2. The timer's error.
int emule_transfer_start(EMULE_TRANSFER* transfer);
// An answer of the server for this traversal: opcode 0xE9 with the peer's address (a PING follows
// at once), or 0xE5 (the traversal fails at once).
int emule_transfer_recv(EMULE_TRANSFER* transfer, u32 opcode, u32 peer_ip, u32 peer_port);
// Cancels the timer and frees the records. 0.
int emule_transfer_close(EMULE_TRANSFER* transfer);
// The peer's address once the server named it; 0 while unknown.
int emule_transfer_peer(const EMULE_TRANSFER* transfer, u32* ip, u32* port);
