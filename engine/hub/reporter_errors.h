// Error codes of the reporter: its devices and the reports it builds. They follow the platform
// rule (platform/errors.h).
#pragma once

enum {
    REPORTER_ERR_UNKNOWN_KIND = 16389,     // a device of no known kind
    REPORTER_ERR_UNKNOWN_ANSWER = 16390,   // an answer whose command code no one reads, or too short to read
    REPORTER_ERR_BAD_ANSWER = 16391,       // no "HTTP/1.1 200 " head, no head within the buffer, or over 2048 bytes
    REPORTER_ERR_RETRIES_SPENT = 16401,    // dropped after its last attempt
    REPORTER_ERR_NO_CID = 16402,           // a report that needs a valid content id
    REPORTER_ERR_NO_GCID = 16404,          // ... a GCID, computed or from the server hub
    REPORTER_ERR_NO_FILE_NAME = 16405,     // ... the final file name
    REPORTER_ERR_WRONG_TASK_KIND = 16410,  // the task is not of the kind the report is for
    REPORTER_ERR_EMB_LENGTH = 16411,       // an embedded report whose fields do not fill its declared length
};
