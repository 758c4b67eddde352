// Error codes of the own P2P protocol (band 11269-11279): the commands' readers and the P2P pipe.
#pragma once

enum {
    P2P_ERR_HANDSHAKE_REFUSED = 11269,  // a handshake response with a result other than 0 and 106
    P2P_ERR_REQUEST_REFUSED = 11270,    // a data response with a result other than 0
    P2P_ERR_PEER_BUSY = 11271,          // a handshake response with result 106
    P2P_ERR_UNSUPPORTED_CMD = 11272,    // command 112
    P2P_ERR_BAD_CMD = 11276,            // a command that does not read whole
};
