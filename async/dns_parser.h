// DNS client of its own: a non-blocking UDP client that builds A queries (RFC 1035 format), sends
// them to the name servers of "/etc/resolv.conf", keeps up to 29 queries pending, reads answers,
// tries the next server after a time-out and keeps results in a DNS_HOST_CACHE. The owner polls:
// dns_parser_query starts a lookup or answers it at once, dns_parser_get collects answers and
// time-outs. The engine resolves names on its lookup thread instead; this is a library component.
// A parser belongs to the one thread that calls it; nothing here takes a lock.
//
// Answers are taken only from the address and port the query went to, with the query's id (drawn
// from the platform's unpredictable bytes) and its question (the name, type A, class IN).
#pragma once

#include "async/host_cache.h"
#include "platform/types.h"

enum {
    DNS_PARSER_MAX_REQUESTS = 29,
    DNS_PARSER_NONE = 29,          // order-list link value: no slot
    DNS_MAX_SERVERS = 3,
    DNS_SERVER_FROM_FIRST = 3,     // server index of a query to send again from the first server
    DNS_MAX_COMPLAINTS = 3,        // a server with this many complaints is skipped
    DNS_PACKAGE_SIZE = 1024,
    DNS_QUERY_TIMEOUT_MS = 5000,   // doubled once the choice has wrapped to the first server
    DNS_RELOAD_CHECK_MS = 2000,
    DNS_SERVER_PORT = 53,
    DNS_MAX_LABEL_LENGTH = 63,
    DNS_MAX_NAME_LENGTH = 253,     // a name's text on the wire
    DNS_MAX_ANSWER_TTL_S = 4294967,  // seconds that still fit u32 milliseconds

    DNS_ERR_QUEUE_FULL = 1424,
    DNS_ERR_NO_SERVER = 2749,      // the file lists no usable name server
    DNS_ERR_SEND = 2751,
};

// One pending query.
typedef struct DNS_REQUEST {
    u32 query_id;
    char name[DNS_MAX_NAME_SIZE];
    u32 name_length;  // with the terminator
    u32 sent_at;      // yb_time_ms
    u32 wrapped;      // 1 once the server choice wrapped to the first server again
    u32 timeout_ms;
    u32 server_index;  // 0..2, or DNS_SERVER_FROM_FIRST
    void* user;
} DNS_REQUEST;

typedef struct DNS_SERVER_COMPLAINTS {
    u32 name_hash[DNS_MAX_COMPLAINTS];  // one complaint per distinct name
    u32 count;
} DNS_SERVER_COMPLAINTS;

typedef struct DNS_SERVER_LIST {
    u32 address[DNS_MAX_SERVERS];  // network order
    DNS_SERVER_COMPLAINTS complaints[DNS_MAX_SERVERS];
    u32 count;
    u64 file_size;  // of the resolver file when it was read
    u32 file_mtime;
    u32 last_check_ms;
} DNS_SERVER_LIST;

typedef struct DNS_PARSER {
    DNS_REQUEST slots[DNS_PARSER_MAX_REQUESTS];  // dense: 0..request_count-1 are in use
    u32 order_head;                               // oldest
    u32 order_tail;                               // newest
    u32 order_prev[DNS_PARSER_MAX_REQUESTS];
    u32 order_next[DNS_PARSER_MAX_REQUESTS];
    DNS_SERVER_LIST servers;
    u32 query_id;  // the id counter
    u32 request_count;
    DNS_HOST_CACHE cache;
    u32 socket;  // UDP
} DNS_PARSER;

// A message and its length.
typedef struct DNS_PACKAGE {
    u8 data[DNS_PACKAGE_SIZE];
    u32 length;
} DNS_PACKAGE;

enum DNS_POP_KIND {
    DNS_POP_BY_ID_AND_NAME = 0,
    DNS_POP_BY_NAME = 1,
    DNS_POP_TIMED_OUT = 2,  // the oldest, once its time-out has passed
};

// Every call: 0 or an error; 1624 for a null argument.

// Empty cache and slots, the server list loaded, a UDP socket made (the socket's error).
int dns_parser_init(DNS_PARSER* p);
// Closes the socket.
int dns_parser_uninit(DNS_PARSER* p);
// Empty slots and the server list loaded again.
int dns_request_queue_init(DNS_PARSER* p);

// Looks `name` up (length with the terminator); `user` must not be null. Answered at once
// (*out_pending 0; out->result 0 with addresses, 2750 for an invalid name or a cached failure,
// 2749 without a name server, 2751 when the query could not be sent), or sent (*out_pending 1;
// the outcome comes from dns_parser_get with the same user value). 1424 with 29 queries pending;
// the server list's load error.
int dns_parser_query(DNS_PARSER* p, const char* name, u32 length, u32* out_pending, void* user,
                     DNS_HOST_ENTRY* out);
// Handles at most one received datagram and one timed-out query. *out_pending 0 when `out` holds
// the outcome of the query of *out_user (result 0 with addresses; 2750 when no server gave an
// address, cached for 5 s; 2749; 2751), else 1.
int dns_parser_get(DNS_PARSER* p, u32* out_pending, void** out_user, DNS_HOST_ENTRY* out);
// Drops the pending query in `slot`; 1624 when the slot is not in use.
int dns_parser_query_cancel(DNS_PARSER* p, u32 slot);

u32 dns_parser_request_count(const DNS_PARSER* p);
int dns_parser_is_ready(const DNS_PARSER* p);       // 1 with fewer than 29 pending
int dns_parser_is_finished(const DNS_PARSER* p);    // 1 with none pending
int dns_request_queue_is_empty(const DNS_PARSER* p);
int dns_request_queue_is_full(const DNS_PARSER* p);
// The slot's request, or null for a slot not in use (the integer -1 of old).
const DNS_REQUEST* dns_parser_request_record_const(const DNS_PARSER* p, u32 slot);
u32 dns_parser_dns_server_count(const DNS_PARSER* p);
// The address (network order) of a listed server, or 0xFFFFFFFF.
u32 dns_parser_dns_server_info(const DNS_PARSER* p, u32 index);

// Request slots. push: 1424 when 29 are pending. pop: removes the match into *request (which
// gives the id and name for kinds 0 and 1): 0, or -1 when none. A removed slot is filled with the
// last one; the arrival order stays intact.
int dns_request_queue_push(DNS_PARSER* p, const DNS_REQUEST* request);
int dns_request_queue_pop(DNS_PARSER* p, DNS_REQUEST* request, u32 kind);
int dns_request_queue_pop_by_index(DNS_PARSER* p, u32 slot, DNS_REQUEST* out);
// Every pending query is sent again from the first server when it next times out.
int dns_request_queue_mark_invalid_server(DNS_PARSER* p);

// The server list: up to 3 "nameserver" addresses of the resolver file (no file: none, 0);
// need_reload: 1 when no server is known, or when a check (at most every 2 s) finds the file gone
// or changed, else 0; get_next: the first server after `current` (from the first when current is 3
// or more, which also clears *wrapped) with at most 2 complaints, once more from the first server
// when none is left and *wrapped was 0 (then set): 0 and *next; -1 without servers; -2 when none is
// left. complain: one complaint per distinct name, at most 3; 1624 for an index not listed.
int dns_server_ip_load(DNS_SERVER_LIST* list);
int dns_server_ip_need_reload(DNS_SERVER_LIST* list);
int dns_server_ip_get_next(const DNS_SERVER_LIST* list, u32 current, u32* wrapped, u32* next);
int dns_server_ip_complain(DNS_SERVER_LIST* list, const char* name, u32 index);
int dns_server_ip_complain_clear(DNS_SERVER_LIST* list);

// Messages. The query for `name` with id = (*id_counter + 1) mod 65536, stored back; 1624 for an
// empty name, -1 for a name the wire cannot carry (a label empty or over 63 characters, a name
// over 253).
int package_dns_request_package(const char* name, DNS_PACKAGE* out, u32* id_counter);
// The name as length-prefixed labels ending in a 0 byte; an empty name is the single 0 byte. `out`
// has room for 255 bytes. -1 as above.
int host_name_to_dns_package_format(const char* name, u8* out, u32* out_length);
// Sends the message to port 53 (or the test port) of `server` (network order); nothing for an empty
// message. A socket the system found broken (EPIPE) is made again and the send repeated.
int send_dns_request_package(u32* socket, const DNS_PACKAGE* package, u32 server);
// One datagram into *out, its sender's address into *out_server: 0; YB_WOULD_BLOCK when none is
// waiting; -1 for one from another port than the servers'; the receive's error.
int read_dns_answer_package(u32 socket, DNS_PACKAGE* out, u32* out_server);
// Reads an answer of `length` bytes (at most 1024): the question's name, up to 12 A addresses with
// their TTLs in milliseconds (saturated), stamped now; *out_id its id. -1 for a short, malformed or
// overlong message, no answer and no authority record, or a question other than one A/IN question.
int parse_dns_answer_package(const u8* packet, u32 length, DNS_HOST_ENTRY* out, u32* out_id);
// Decodes the name at `offset` into `out` (labels joined by dots; a compression pointer ends the
// name and is not followed); *next is the offset after it. -1 when it leaves the packet, has a bad
// label or does not fit out_size (with the terminator).
int dns_package_format_to_host_name(const u8* packet, u32 length, u32 offset, char* out, u32 out_size, u32* next);
// 1 when the name is usable: 1..128 bytes with the terminator at length - 1, none of " * / ? \ |
// and no NUL before it; else 0.
int is_valid_host_name(const char* name, u32 length);

// Test seams: the resolver file (null restores "/etc/resolv.conf") and the servers' port (0
// restores 53).
void dns_parser_set_resolv_conf_path_for_test(const char* path);
void dns_parser_set_server_port_for_test(u16 port);
