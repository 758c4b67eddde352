// KAD packets, the eMule KAD protocol of DK_INSTANCE 1 in its first (KAD1) and second (KAD2)
// version: the wire forms of ids, contacts and the node's own details, the KAD transaction keys,
// the packets the node sends (bootstrap and hello requests, node queries, source queries, source
// publications) and the KAD protocol entry of the Kademlia engine. Received packets are handled in
// kad_recv.h. Every packet is built in a KAD_PACKET_AREA-byte area and copied into a datagram of its
// exact length. Engine thread only.
//
// Packet: u8 protocol (0xE4 plain, 0xE5 packed: zlib data from byte 2) | u8 opcode | body. Integers
// are little-endian; an IPv4 address is a u32 whose value has the first octet most significant.
// A 16-byte id travels as four 4-byte groups, each group's bytes reversed (memory 00 01 02 03 ...
// goes as 03 02 01 00 ...). Contact (25 bytes): id | IPv4 | u16 UDP port | u16 TCP port | u8 version.
#pragma once

#include "engine/dht/dk_protocol.h"
#include "engine/dht/k_node.h"
#include "platform/types.h"

struct EMULE_TAG_LIST;

enum {
    KAD_PROTOCOL_PLAIN = 0xE4,
    KAD_PROTOCOL_PACKED = 0xE5,
    // Other eMule protocols that may reach the KAD socket; ignored.
    KAD_PROTOCOL_EMULE = 0xC5,
    KAD_PROTOCOL_FOREIGN = 0xF1,

    KAD_OP_BOOTSTRAP_REQ = 0x00,     // KAD1: own details
    KAD2_OP_BOOTSTRAP_REQ = 0x01,    // empty
    KAD_OP_BOOTSTRAP_RES = 0x08,     // u16 count, contacts
    KAD2_OP_BOOTSTRAP_RES = 0x09,    // id, u16 TCP port, u8 version, u16 count, contacts
    KAD_OP_HELLO_REQ = 0x10,         // KAD1 own details
    KAD2_OP_HELLO_REQ = 0x11,        // KAD2 own details
    KAD_OP_HELLO_RES = 0x18,
    KAD2_OP_HELLO_RES = 0x19,
    KAD_OP_NODE_REQ = 0x20,          // u8 count code, target, receiver id
    KAD2_OP_NODE_REQ = 0x21,
    KAD_OP_NODE_RES = 0x28,          // target, u8 count, contacts
    KAD2_OP_NODE_RES = 0x29,
    KAD_OP_SOURCE_REQ = 0x30,        // target, u8 1
    KAD2_OP_SOURCE_REQ = 0x34,       // target, u16 start 0, u64 file size
    KAD_OP_SOURCE_RES = 0x38,        // target, u16 count, results
    KAD2_OP_SOURCE_RES = 0x3B,       // answering node's id, then as 0x38
    KAD_OP_PUBLISH_SOURCE = 0x40,    // target, u16 1, own id, tags (one-byte count)
    KAD2_OP_PUBLISH_SOURCE = 0x44,   // target, own id, tags (one-byte count)

    KAD_ID_SIZE = 16,
    KAD_CONTACT_SIZE = 25,
    KAD_HEAD_SIZE = 2,
    KAD_PACKET_AREA = 1024,
    KAD_VERSION_KAD2 = 2,            // contacts of this version and above speak KAD2
    KAD_OWN_VERSION = 4,             // the version the own KAD2 details name
    KAD_MAX_SEARCH_TYPE = 8,
    // Fixed a and b of dk_calc_key for the transaction keys.
    KAD_NODE_KEY_SEED = 16,
    KAD_SOURCE_KEY_SEED = 1024,
};

// A contact as the engine holds it: id in memory form, address in network order, ports in host
// order.
typedef struct KAD_CONTACT {
    u8 id[KAD_ID_SIZE];
    u32 ip;
    u16 udp_port;
    u16 tcp_port;
    u8 version;
} KAD_CONTACT;

// The contacts of a received node answer, read in place: `count` whole contacts at `bytes`. Lives
// only during the answer's handling.
typedef struct KAD_CONTACT_LIST {
    const u8* bytes;
    u32 count;
} KAD_CONTACT_LIST;

// The contact at index (below count) of the list.
void kad_contact_list_get(const KAD_CONTACT_LIST* list, u32 index, KAD_CONTACT* out);

// Turns a 16-byte id between memory and wire form (the same swap both ways); in and out may not
// overlap.
void kad_id_swap(const u8* in, u8* out);
// Cursor reads and writes of the wire forms: 0, or the cursor's 1424 with nothing moved.
int kad_read_id(char** cursor, i32* remaining, u8* out);
int kad_write_id(char** cursor, i32* remaining, const u8* id);
int kad_read_contact(char** cursor, i32* remaining, KAD_CONTACT* out);
int kad_write_contact(char** cursor, i32* remaining, const KAD_CONTACT* contact);

// The transaction keys of a target (16 bytes, memory form): node queries dk_calc_key(16, 16, ...),
// source queries dk_calc_key(1024, 1024, ...).
u32 kad_node_query_key(const u8* target);
u32 kad_source_query_key(const u8* target);

// The own details (KAD1: the contact form with the own address, the UDP port the socket is bound
// to and the eMule TCP port; KAD2: id, TCP port, version 4 and two u32 tags 0xF4 and 0xF5 of value
// 0). 19457 when the own id is not 16 bytes (also without a routing table); the cursor's 1424.
int kad_write_own_details(char** cursor, i32* remaining, int kad2);

// Builders: a new datagram (yb_malloc) of its exact length, the caller's until handed to the socket
// handler. 1624 for a null argument; the allocator's error.
// The ping of the ping queue: bootstrap request while the routing table is not ready, hello request
// once it is, KAD1 or KAD2 by the candidate's version (a KAD_NODE_INFO). Also 19457 (own details).
int kad_build_ping_cmd(const NODE_INFO* candidate, u8** out, u32* out_length);
// The node query of a lookup to a candidate (a KAD_NODE_INFO with an id, else 19459): 0x20 below
// version 2, 0x21 from it; the contact count code by search type (0-1: 11, 2, 3 and 8: 2, 4-7: 4;
// above 8: 19457); the target and the candidate's id. *out_key: kad_node_query_key(target).
int kad_build_find_node_cmd(const NODE_INFO* candidate, const K_DISTANCE* target, u8 search_type, u8** out,
                            u32* out_length, u32* out_key);
// The source query for the target (0x30 below version 2, 0x34 with the file size from it) and its
// key kad_source_query_key(target). The address and port are the destination's; not written.
int kad_build_find_source_cmd(u32 ip, u16 port, u8 version, const u8* target, u64 file_size, u8** out,
                              u32* out_length, u32* out_key);
// The source publication (0x40 below version 2, 0x44 from it) with the own id and the tag list,
// written through the eMule interface (-1 while it is empty). Also 19457 (own id), 1424 when the
// tags do not fit.
int kad_build_announce_source_cmd(u8 version, const u8* target, struct EMULE_TAG_LIST* tags, u8** out,
                                  u32* out_length);

// Copies bytes into a new datagram and sends it to ip:port (network / host order) without a
// transaction. 0, or -1 without a KAD socket, the allocator's or the send's error (the copy freed).
int kad_send_data(u32 ip, u16 port, const u8* bytes, u32 length);

// The KAD protocol entry of the Kademlia engine (dk_protocol.h): the search logic of
// find_source.h, the ping and node-query builders above, the lookups' answer handler and the
// packet handler of kad_recv.h.
DK_PROTOCOL kad_protocol_entry(void);
