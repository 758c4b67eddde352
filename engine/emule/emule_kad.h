// The eMule side of the KAD node: fills the KAD node's table of eMule services
// (engine/dht/kad_emule_interface.h) with the tag codec and the acceptor's port, so that KAD's
// source answers and source publications are read and written by the eMule tag code. The module
// start fills it after the tag pool exists; the module stop empties it. Engine thread only.
#pragma once

// Fills the table. 0.
int emule_kad_interface_init(void);
// Empties it. 0.
int emule_kad_interface_uninit(void);
