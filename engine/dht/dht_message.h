// The DHT's KRPC messages: the four queries the node sends (ping, find_node, get_peers,
// announce_peer), its replies to the same four queries from other nodes, and the dispatch of every
// datagram of the DHT socket: queries are answered, replies go to the lookup that owns their
// transaction when they come from where its query went, and every node heard from is offered to
// the routing table. The node keeps no peer store. Every message is written and read with the
// bencode library (platform/bencode.h), so its length and depth limits hold for each datagram.
// Engine thread only: the socket handler's receive calls dht_recv_handle_recv_packet, the lookups
// and the ping queue call the builders.
#pragma once

#include "engine/dht/k_node.h"
#include "platform/bencode.h"
#include "platform/types.h"

enum {
    DHT_MESSAGE_AREA = 1024,    // a message is written here before it is copied into its datagram
    DHT_NODE_AREA = 512,        // the compact node entries of a reply
    DHT_COMPACT_NODE_SIZE = 26, // id (20), IPv4 address (4, big-endian), port (2, big-endian)
    DHT_COMPACT_PEER_SIZE = 6,  // IPv4 address and port, both big-endian
    DHT_TOKEN_SIZE = 10,        // the token counter's digits, then zero bytes
    DHT_MIN_PACKET_ID = 10000000,
    DHT_FIRST_TOKEN = 10000,
};

// Module start: the transaction counter takes an unpredictable value of at least
// DHT_MIN_PACKET_ID from the platform's random bytes (the clock when the kernel gives none), the
// token counter DHT_FIRST_TOKEN. 0.
int dht_message_init(void);
// The transaction counter's last value: the key of the last query built.
u32 dht_get_cur_packet_id(void);

// Builders. Each returns 0 and a new datagram of exactly the message's length (*out from
// yb_malloc, the caller's until the socket handler takes it); -1 while the DHT routing table has no
// own id; 1424 when the message does not fit DHT_MESSAGE_AREA; 1624 for a null argument; the
// allocator's error. Nothing is allocated on failure.
//
// The ping query; the candidate is not read (null for a bootstrap router).
int dht_build_ping_cmd(const NODE_INFO* candidate, u8** out, u32* out_length);
// find_node and get_peers toward a 20-byte target; *out_key is the transaction counter's new value,
// which the query's "t" carries as decimal text. search_type is not read.
int dht_build_find_node_cmd(const NODE_INFO* candidate, const K_DISTANCE* target, u8 search_type, u8** out,
                            u32* out_length, u32* out_key);
int dht_build_get_peers_cmd(const NODE_INFO* candidate, const K_DISTANCE* target, u8 search_type, u8** out,
                            u32* out_length, u32* out_key);
// announce_peer: "info_hash" 20 bytes, "port" the TCP port (host order), "token" the bytes a
// get_peers reply gave.
int dht_build_announce_cmd(const u8* info_hash, u16 port, const u8* token, u32 token_length, u8** out,
                           u32* out_length);
// Replies: the query's "t" bytes echoed unchanged. nodes: compact node entries (nodes_length a
// multiple of 26, may be 0). The get_peers reply puts the entries under key_name and carries the
// next token (the token counter advances by 1).
int dht_build_ping_or_announce_resp_cmd(const u8* t, u32 t_length, u8** out, u32* out_length);
int dht_build_find_node_resp_cmd(const u8* t, u32 t_length, const u8* nodes, u32 nodes_length, u8** out,
                                 u32* out_length);
int dht_build_get_peers_resp_cmd(const u8* t, u32 t_length, const char* key_name, const u8* nodes,
                                 u32 nodes_length, u8** out, u32* out_length);

// The DHT socket's packet handler: sender address in network order, port in host order; the
// buffer is read in place and not kept. Returns 0 when the datagram was handled or ignored, or
// the error that dropped it (19458 for a malformed message, the parser's for bytes that are not
// one bencoded dictionary: 15407 under 16 bytes, 15362, 1624).
int dht_recv_handle_recv_packet(u32 ip, u16 port, char* buffer, u32 length);
// The parts of the dispatch, each over the parsed message dictionary.
//   dht_on_query: "q" ping and announce_peer get the ping reply, find_node and get_peers the node
//     reply; then the sender ("a" "id") is offered to the routing table. Other names: nothing.
//   dht_on_query_find_node: the up to dk_setting._dht_get_nearest_node_max_num entries nearest to
//     "target" (find_node) or "info_hash" (get_peers); a target that is not 20 bytes gets no reply.
//   dht_on_query_ping_or_announce: {"id"}; an announce's token and port are not looked at.
//   dht_on_response: the reply reaches the lookup waiting for its "t" only when it comes from an
//     address and port that transaction's query went to; the sender is offered to the table.
int dht_on_query(u32 ip, u16 port, BENCODE_OBJECT* message);
int dht_on_query_find_node(u32 ip, u16 port, BENCODE_OBJECT* message, int get_peers);
int dht_on_query_ping_or_announce(u32 ip, u16 port, BENCODE_OBJECT* message);
int dht_on_response(u32 ip, u16 port, BENCODE_OBJECT* message);
// The transaction key of a reply's "t": a string of decimal digits read digit by digit modulo
// 2^32, an integer's low 32 bits, 0 for anything else (null included). 19458 for a string holding
// any character that is not a digit.
int dht_transaction_key(BENCODE_OBJECT* t, u32* key);
