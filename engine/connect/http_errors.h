// Error codes of the HTTP side of the connections: the request builder, the response-head parser,
// the HTTP resource and the HTTP data pipe share one band (9217-9266).
#pragma once

enum {
    HTTP_ERR_HEAD_TOO_LARGE = 9217,       // the response head does not fit its largest buffer (8 KiB)
    HTTP_ERR_PIPE_EXISTS = 9218,          // create: the out pointer already holds a pipe
    HTTP_ERR_NOT_HTTP_PIPE = 9219,        // no pipe, or not an HTTP pipe
    HTTP_ERR_NO_RESOURCE = 9220,          // create: no resource
    HTTP_ERR_NOT_HTTP_RESOURCE = 9221,    // not an HTTP resource
    HTTP_ERR_BAD_URL = 9223,              // URL unusable (no host, other scheme), or a refused request text
    HTTP_ERR_CLOSING = 9225,              // the pipe is closing
    HTTP_ERR_WRONG_STATE = 9226,          // completion or change of ranges in a state that does not take it
    HTTP_ERR_CANNOT_OPEN = 9227,          // open or close in a state that does not allow it
    HTTP_ERR_BAD_RANGE = 9228,            // empty range, or one past the known end of the file
    HTTP_ERR_HEAD_INCOMPLETE = 9229,      // "HTTP/" or the end of the head is not held yet: read more
    HTTP_ERR_BAD_STATUS_LINE = 9230,
    HTTP_ERR_BAD_STATUS_CODE = 9231,      // status code 0 or not a number
    HTTP_ERR_BAD_HEADER_LINE = 9232,      // a header line without a usable colon (ignored)
    HTTP_ERR_BAD_REDIRECT = 9237,         // no usable Location, or a redirect that is not allowed
    HTTP_ERR_NO_DATA_BUFFER = 9238,
    HTTP_ERR_BODY_TOO_LARGE = 9239,
    HTTP_ERR_CLOSED_UNASSIGNED = 9241,    // the server closed while nothing was assigned
    HTTP_ERR_SIZE_RETRY_STATE = 9242,
    HTTP_ERR_NO_MORE_VARIANTS = 9244,     // no further spelling of the path to try
    HTTP_ERR_PROXY_AUTH = 9245,           // 407
    HTTP_ERR_RANGE_NOT_SATISFIABLE = 9246,  // 416
    HTTP_ERR_UNWANTED_ANSWER = 9247,      // an HTML page or an unusable file size (resource dead)
    HTTP_ERR_URL_BUFFER_TOO_SMALL = 9248,
    HTTP_ERR_PATH_TOO_LONG = 9249,        // a path of 5120 characters or more
    HTTP_ERR_RANGE_IGNORED = 9250,
    HTTP_ERR_BAD_CHUNK = 9251,
    HTTP_ERR_REDIRECT_TO_TASK = 9252,     // an ftp redirect handed to the task as a new source (resource dead)
    HTTP_ERR_SERVER_BUSY = 9262,          // 502 or 503
    HTTP_ERR_RELATION = 9263,             // relation position cannot be mapped (resource dead)
    HTTP_ERR_TLS_HANDSHAKE = 9264,        // an https server that does not speak TLS 1.2 or newer with us (resource dead)
    HTTP_ERR_TLS_CERTIFICATE = 9265,      // an https server whose certificate did not verify (resource dead)
    HTTP_ERR_WRONG_RANGE = 9266,          // a 206 whose Content-Range is not the range asked for (nothing written)
};
