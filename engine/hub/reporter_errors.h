// Error codes of the reporter: its devices and the reports it builds. They follow the platform
// rule (platform/errors.h).
#pragma once

enum {
    REPORTER_ERR_DW_STAT_LENGTH = 16385,    // 3009 whose fields do not fill its declared length
    REPORTER_ERR_DW_FAIL_LENGTH = 16386,    // ... 3011
    REPORTER_ERR_INSERT_LENGTH = 16387,     // ... 2005, 5003 or 5005
    REPORTER_ERR_UNKNOWN_KIND = 16389,      // a device of no known kind
    REPORTER_ERR_UNKNOWN_ANSWER = 16390,    // an answer whose command code no one reads, or too short to read
    REPORTER_ERR_BAD_ANSWER = 16391,        // no "HTTP/1.1 200 " head, no head within the buffer, or over 2048 bytes
    REPORTER_ERR_RC_ONLINE_LENGTH = 16396,  // resource-centre command 51 whose fields do not fill its declared length
    REPORTER_ERR_RC_LIST_LENGTH = 16397,    // ... 53
    REPORTER_ERR_RC_INSERT_LENGTH = 16398,  // ... 55
    REPORTER_ERR_RC_DELETE_LENGTH = 16399,  // ... 57
    REPORTER_ERR_RETRIES_SPENT = 16401,     // dropped after its last attempt
    REPORTER_ERR_NO_CID = 16402,            // a report that needs a valid content id
    REPORTER_ERR_NO_URL = 16403,            // ... a task made from a URL that has none
    REPORTER_ERR_NO_GCID = 16404,           // ... a GCID, computed or from the server hub
    REPORTER_ERR_NO_FILE_NAME = 16405,      // ... the final file name
    REPORTER_ERR_NO_BLOCK_HASHES = 16406,   // ... the block hashes
    REPORTER_ERR_BT_INSERT_LENGTH = 16407,  // 4003 whose fields do not fill its declared length
    REPORTER_ERR_BT_FILE_LENGTH = 16408,    // ... 4007
    REPORTER_ERR_BT_TASK_LENGTH = 16409,    // ... 4011
    REPORTER_ERR_WRONG_TASK_KIND = 16410,   // the task is not of the kind the report is for
    REPORTER_ERR_EMB_LENGTH = 16411,        // an embedded report whose fields do not fill its declared length
};
