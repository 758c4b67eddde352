// Error codes of the own P2P protocol (band 11269-11279) that the layers below the P2P module
// already give.
#pragma once

enum {
    P2P_ERR_BAD_CMD = 11276,  // a command that does not read whole
};
