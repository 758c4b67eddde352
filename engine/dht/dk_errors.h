// Error codes of the DHT and KAD node (band 19457-19462), shared by its modules. They follow the
// platform rule (platform/errors.h): -1 stands for ERR_CODE_MINUS_ONE.
#pragma once

enum {
    DK_ERR_BAD_ARGUMENT = 19457,      // a KAD search type above 8, or an own id that is not 16 bytes
    DK_ERR_DROPPED = 19458,           // a received message dropped as malformed
    DK_ERR_BAD_ID_LENGTH = 19459,     // a KAD candidate given an id that is not 16 bytes
    DK_ERR_QUERY_EXISTS = 19460,      // the owner, the target or another target length is searched already
    DK_ERR_NO_ROUTING_TABLE = 19461,  // the instance (and so its routing table) does not exist
    DK_ERR_KEY_IN_USE = 19462,        // a transaction key held by another lookup of the instance
    // The engine's "not offered" code: an instance whose protocol entry is empty.
    DK_ERR_NO_PROTOCOL = 2058,
};
