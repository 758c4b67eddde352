// Error codes of the hub-query layer. They follow the platform rule (platform/errors.h).
#pragma once

enum {
    RES_QUERY_ERR_BAD_PARAM = 8194,  // a query or request without what it needs
    RES_QUERY_ERR_FAILED = 8195,     // the BT hub's and the CDN manager's final failure
    RES_QUERY_ERR_TOO_LONG = 8196,   // an answer announcing more than 1 MiB, or a head over 8 KiB
    RES_QUERY_ERR_TIMEOUT = 8197,    // a command aborted after 50 seconds
    RES_QUERY_ERR_NODE_GONE = 8198,  // a DPHub node device that no longer exists
    RES_QUERY_ERR_NO_PARENT = 8199,  // DPHub queries before the owner node is known
};
