// Error codes of the peer transport layer: its own band 17408-18008 and the two codes it shares
// with the P2P module's band (a close that waits, every failed connect folded into one code).
#pragma once

enum {
    PTL_CLOSE_PENDING = 11267,            // a TCP transport had operations pending: notify-closed follows
    PTL_ERR_CONNECT_FAILED = 11279,       // every connect failure but a refused direct TCP connect
    PTL_ERR_TCP_CONNECT_FAILED = 17608,   // a direct TCP connect failed
    PTL_ERR_OLD_VERSION = 17708,          // a received command below the oldest version still read
    PTL_ERR_UNKNOWN_CMD = 17808,          // a received command code the dispatcher does not know
    PTL_ERR_PEER_OFFLINE = 17908,         // the peer's super node does not know it online (folded into 11279)
    PTL_ERR_PEERSN_NOT_FOUND = 18008,     // the directory knows no super node of the peer
};
