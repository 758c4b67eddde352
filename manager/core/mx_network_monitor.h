// The network probe: whether the remote-control service can be reached, found out without blocking
// the manager thread. Every 10 s it opens a TCP connection to the remote-control server's built-in
// host on port 8000 and closes it at once, sending nothing; when the answer changes it calls the
// registered hooks (the remote-control client stops or restarts its connection there). The
// manager thread runs init before its start-up and the routine once per loop pass; all calls
// belong to the manager thread.
#pragma once

#include "platform/types.h"

#define MX_RC_DEFAULT_HOST "127.0.0.1"  // built-in host of the remote-control server
enum {
    MX_RC_DEFAULT_PORT = 8000,
    MX_NETWORK_HOOKS = 8,
    MX_NETWORK_PROBE_SECONDS = 10,
};

// Called with 1 when the network comes up, 0 when it goes down. The result is ignored.
typedef int (*MX_NETWORK_HOOK)(int up);

// Starts the probe over: network down, no hooks, no check running, and the probe host resolved
// (getaddrinfo, which blocks while it asks the resolver). A host that does not resolve counts as
// down and is resolved again at later runs. 0.
int mx_network_monitor_init(void);
// The probe tick: at most one check every 10 s, and none while one runs. 0.
int mx_network_monitor_routine(void);
// Ends a check still running (its connection is released). 0.
int mx_network_monitor_uninit(void);
// Appends a hook: the new hook count, or -1 when 8 are registered already.
int mx_network_monitor_register_hook(MX_NETWORK_HOOK hook);
// 1 when the last check reached the host, 0 when it did not or none has ended yet.
int mx_network_monitor_status(void);
// 1 while a check's connection exists.
int mx_network_monitor_is_checking(void);

// Test seam: probe `host` (a name or dotted text; null restores the built-in host) on `port`. Takes
// effect at the next init, or at the next run when called on the running manager thread.
void mx_network_monitor_set_target_for_test(const char* host, u16 port);
