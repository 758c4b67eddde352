// Error codes of the peer transport layer: its own band 17408-18008 and the two codes it shares
// with the P2P module's band (a close that waits, every failed connect folded into one code).
#pragma once

enum {
    PTL_CLOSE_PENDING = 11267,            // a TCP transport had operations pending: notify-closed follows
    PTL_ERR_CONNECT_FAILED = 11279,       // every connect failure but a refused direct TCP connect
    PTL_ERR_TCP_CONNECT_FAILED = 17608,   // a direct TCP connect failed
    PTL_ERR_OLD_VERSION = 17708,          // a received command below the oldest version still read
    PTL_ERR_UNKNOWN_CMD = 17808,          // a received command code the dispatcher does not know
};
