// The eMule module's start and stop in the engine's start-up table (after BitTorrent): the record
// pools, the UDP socket, the TCP acceptor, the local peer, the first UDP receive, the server link
// and the pipe devices' large-send gate. Engine thread.
#pragma once

// In this order: the pools, the UDP socket with its handlers (a bind failure fails the start),
// the local peer, the first UDP receive, the acceptor (its failure leaves the module without
// incoming TCP), with "emule.enable_server" the server link (emule_server.h), the large-send
// gate. 0, or the first failure with everything made before it undone, so a failed start leaves
// no socket bound.
int emule_init_modular(void);
// The server link stopped, the gate reset, the UDP socket and the acceptor closed, every pipe
// device still there closed, the local peer's tags destroyed, the pools destroyed; an engine
// started again in the same process binds its ports anew. 0.
int emule_uninit_modular(void);
// After the engine has ended (no completion comes any more): sockets whose cancels never came
// back are closed, their records freed. 0.
int emule_force_close(void);
