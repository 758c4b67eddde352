// The streaming server: a minimal HTTP/1.1 server through which a player plays a task while it
// downloads. A GET names a task (and for a torrent a sub-file) and a start; the answer carries the
// file from there to its end, read through the VOD data manager, which fetches the window ahead of
// the play position first. One connection streams at a time: a newer one ends the older. The
// server listens on "vod.http_server_ip" ("127.0.0.1"; "0.0.0.0" opens it to every host that
// reaches the box, and it has no login). Engine thread only; started and stopped by the task
// manager's posted calls tm_start_http_server and tm_stop_http_server, never by kxm.
#pragma once

#include "async/socket_proxy.h"
#include "platform/types.h"

#define HTTP_VOD_SERVER_IP_SETTING "vod.http_server_ip"
#define HTTP_VOD_SERVER_IP_DEFAULT "127.0.0.1"

enum {
    HTTP_VOD_LISTEN_BACKLOG = 16,
    HTTP_VOD_BIG_CHUNK = 65536,   // while more than this lies downloaded ahead of the position
    HTTP_VOD_SMALL_CHUNK = 16384,
};

// Where a connection stands. The numbered ones are what its last send was.
enum HTTP_STREAM_STATE {
    HTTP_STREAM_READING = 0,     // receiving the request
    HTTP_STREAM_HEADER = 2,      // the success header
    HTTP_STREAM_BODY = 3,        // a body chunk
    HTTP_STREAM_FINAL = 5,       // an error answer, after which the connection closes
    HTTP_STREAM_WAIT_CLOSE = 6,  // header only ("startByte="): waiting for the player to close
};

// One accepted connection, in the server's set ordered by socket handle. At most one operation is
// outstanding on it at a time: a receive, a send, or a read of the VOD data manager.
typedef struct HTTP_STREAM_CONNECTION {
    SOCKET_PROXY_SOCKET socket;
    u64 identity;    // of its socket, for the close after the engine stopped
    char* buffer;    // HTTP_VOD_REQUEST_BUFFER_SIZE bytes: the request, then the header, then each chunk
    u32 capacity;    // the buffer's size while reading, the chunk size while sending
    u32 received;    // request bytes so far
    u64 position;    // file position of the next body byte
    u64 remaining;   // body bytes still to send
    u32 task_id;
    u32 file_index;
    u32 last_send_ms;
    u32 state;       // HTTP_STREAM_STATE
    u32 start_byte;  // the request gave a non-zero "startByte="
    int last_error;  // what ended the connection
    u32 superseded;  // a newer connection came: this one closes at its next completion
    u32 closing;     // cancelled, freed once nothing is outstanding
} HTTP_STREAM_CONNECTION;

// Starts the VOD data manager module when it is not running, then listens on the configured
// address and *port (0: the system picks; a taken port moves on by 256 at most twice) and writes
// the bound port back. A server already listening only writes its port. 0; ERR_INVALID_ARGUMENT
// for a null port or one over 65535; ERR_BAD_IPV4_TEXT for a setting that is no IPv4 address; the
// VOD module's, socket's, bind's, listen's or first accept's error (nothing is left open).
int http_server_start_handle(u32* port);
// Stops listening: a pending accept is cancelled (its completion closes the socket), else the
// socket closes at once. Open connections end by themselves. 0.
int http_server_stop_handle(void);
// After the engine thread has ended: closes what is still open (sockets the stopping socket
// reactor did not close) and frees every record. 0.
int http_server_force_close(void);

// What the server did since its module's last force close, for tests and benchmarks.
typedef struct HTTP_SERVER_FIGURES {
    u32 listening;        // 1 while listening
    u32 port;             // the bound port while listening
    u32 connections;      // open now
    u32 most_connections; // open at once at most
    u32 accepted;
    u32 buffer_bytes;     // held by the open connections
    u32 answered_200;
    u32 answered_206;
    u32 answered_404;
    u32 answered_416;
    u32 unanswered;       // closed with a request that is no GET the server takes
    u32 superseded;       // connections ended by a newer one
    u64 body_bytes;       // file bytes sent
} HTTP_SERVER_FIGURES;
void http_server_get_figures(HTTP_SERVER_FIGURES* out);
