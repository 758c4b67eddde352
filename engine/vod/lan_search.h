// LAN device search: finds other boxes of this kind on the local network. It connects to every
// host address of a range (by default the box's own subnet) on a port, or the next ports of a
// port range, sends "GET /vk_server_info" with the cookie that describes this box, and reports
// every host whose answer carries a "Cookie:" line. At most 64 probes are open at a time, each
// with a 1-KiB buffer. Engine thread only; an embedding program drives it through the engine
// API's kx_start_search_server, kx_stop_search_server and kx_restart_search_server, never kxm.
#pragma once

#include "async/socket_proxy.h"
#include "engine/task/engine_api.h"
#include "platform/types.h"

enum {
    LAN_SEARCH_ERR_NO_CALLBACK = 25607,
    LAN_SEARCH_ERR_BUSY = 25608,
    LAN_SEARCH_ERR_NO_LOCAL_IP = 25610,
    LAN_SEARCH_ERR_NO_NETMASK = 25611,
    LAN_SEARCH_ERR_NOT_STARTED = 25612,

    LAN_SEARCH_BATCH = 64,               // probes open at most, and addresses of one batch
    LAN_SEARCH_CACHE_SIZE = 20,
    LAN_SEARCH_CONNECT_TIMEOUT_MS = 3000,
    LAN_SEARCH_BUFFER_SIZE = 1024,       // a probe's buffer: its request, then the answer
    LAN_SEARCH_COOKIE_SIZE = 256,        // the reported cookie text: 255 bytes and the terminator
};

// LAN_SEARCH_STATE's state word.
enum LAN_SEARCH_STATE_CODE {
    LAN_SEARCH_IDLE = 0,
    LAN_SEARCH_RUNNING = 1,
    LAN_SEARCH_FINISHED = 2,
    LAN_SEARCH_STOPPING = 3,
};

// A device that answered: its address (host byte order, as the range is given), the port it
// answered on, and its answer's text from "Cookie:" up to the next CRLF (at most 255 bytes).
typedef struct LAN_SEARCH_FOUND {
    u32 reserved;  // 0
    u32 address;
    u32 port;
    char cookie[LAN_SEARCH_COOKIE_SIZE];
} LAN_SEARCH_FOUND;

// Both run on the engine thread; their return value is not looked at. `found` lives during the
// call. The finished callback gets 0 once every address of the range was probed and answered.
typedef int (*LAN_SEARCH_FOUND_CALLBACK)(const LAN_SEARCH_FOUND* found);
typedef int (*LAN_SEARCH_FINISHED_CALLBACK)(int result);

// A search: the range in host byte order (both 0: the box's subnet, its first to its last host
// address), the ports probed (first_port; where a host refuses the connection, or takes it and
// fails the request, the next port up to last_port), and the callbacks. Read during the start only.
typedef struct LAN_SEARCH_PARAM {
    u32 first_address;
    u32 last_address;
    u32 first_port;
    u32 last_port;
    LAN_SEARCH_FOUND_CALLBACK found;
    LAN_SEARCH_FINISHED_CALLBACK finished;
} LAN_SEARCH_PARAM;

// Starts a search: the cache of devices found before is emptied. 25607 for a null record or a
// missing callback; 25608 while a search runs or stops; KX_ERR_BAD_PARAM (4112) for a port outside
// 1-65535 or a first address above the last; 25610 / 25611 when the subnet is needed and the box
// has no address / netmask (the search stays idle); else the first batch's result (a probe that
// could not start; when none did, the search stays idle).
int lan_search_start(const LAN_SEARCH_PARAM* param);
// 0. A running search stops (its probes are cancelled; it is idle once they are closed); a
// finished one becomes idle; a deferred restart is dropped.
int lan_search_stop(void);
// Searches the range of the last start again, the devices of the cache first. 25612 before any
// start; while a search runs or stops, the restart follows once its probes are closed (0);
// otherwise 25610 / 25611 as the start, or the result of the first probes.
int lan_search_restart(void);
// After the engine thread has ended: closes what is still open, frees every probe and forgets the
// search, its callbacks and its cache. 0.
int lan_search_force_close(void);

// The records of the posted handlers of the engine API's three calls; each handler signals it.
typedef struct LAN_SEARCH_CALL {
    SYNC_CALL_PARAM call;
    const LAN_SEARCH_PARAM* param;  // the start's; the others do not read it
} LAN_SEARCH_CALL;
void http_server_start_search_server(SYNC_CALL_PARAM* record);
void http_server_stop_search_server(SYNC_CALL_PARAM* record);
void http_server_restart_search_server(SYNC_CALL_PARAM* record);

// ---- the texts, as pure functions ----

// A probed host's answer: 1 when it holds "Cookie:", with the text from there up to the next CRLF
// (or the answer's end), at most 255 bytes, into cookie (terminated); else 0 and cookie empty.
int lan_search_read_answer(const char* answer, u32 length, char cookie[LAN_SEARCH_COOKIE_SIZE]);
// The probe request for address (host order) and port into out. 0; ERR_INVALID_ARGUMENT for a null
// argument; ERR_BUFFER_TOO_SMALL when it does not fit; the cookie line's error (the OS query).
int lan_search_build_request(u32 address, u32 port, char* out, u32 size, u32* length);
// The host addresses of the subnet of ip and netmask (network order in, host order out): the
// first after the network address to the last before the broadcast address.
void lan_search_subnet_range(u32 ip, u32 netmask, u32* first, u32* last);

// What the search did since the last force close, for tests and benchmarks.
typedef struct LAN_SEARCH_FIGURES {
    u32 state;        // LAN_SEARCH_STATE_CODE
    u32 open;         // probes open now
    u32 pending;      // of them, connects not done yet
    u32 most_open;    // open at once at most
    u32 batches;      // batches of the range walk started
    u32 probes;       // connects started (cached ones and the next ports included)
    u32 reported;     // found callbacks
    u32 finished;     // finished callbacks
    u32 first_address;  // the range searched (host order)
    u32 last_address;
} LAN_SEARCH_FIGURES;
void lan_search_get_figures(LAN_SEARCH_FIGURES* out);
