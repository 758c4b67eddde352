// Error codes of the FTP side of the connections: the FTP resource, the reply parser and the FTP
// data pipe share one band (10241-10275).
#pragma once

enum {
    FTP_ERR_BUFFER_FULL = 10241,          // reply longer than its buffer; read into a full data buffer
    FTP_ERR_PIPE_EXISTS = 10242,          // create: the out pointer already holds a pipe
    FTP_ERR_NOT_FTP_PIPE = 10243,         // no pipe, or not an FTP pipe
    FTP_ERR_NO_OWNER = 10244,             // create: no data side
    FTP_ERR_NOT_FTP_RESOURCE = 10245,     // create: not an FTP resource
    FTP_ERR_NO_HOST = 10246,              // create: URL without host; destroy: not an FTP resource
    FTP_ERR_BAD_URL = 10247,              // unusable ftp URL, or a command text that would split a line
    FTP_ERR_CLOSING = 10248,              // the pipe is closing
    FTP_ERR_FAILED_PIPE = 10249,          // failed pipe, or a completion in a state that does not expect it
    FTP_ERR_WRONG_STATE = 10250,          // open in a wrong state; close while the pipe closes
    FTP_ERR_NO_RANGE = 10251,             // empty range, nothing assigned, or no usable size for the range
    FTP_ERR_NOTHING_EXPECTED = 10252,     // a buffer wanted with nothing expected
    FTP_ERR_BUFFER_WAITING = 10253,       // a buffer asked for again while already waiting for one
    FTP_ERR_CWD_FAILED = 10255,           // the directory cannot be entered
    FTP_ERR_NO_RESUME = 10256,            // the server refuses REST and the range does not start at 0
    FTP_ERR_CLOSED_BY_SERVER = 10258,
    FTP_ERR_STRAY_TIMER = 10259,          // a timer fired that matches no pending wait
    FTP_ERR_RETR_FAILED = 10260,          // the file cannot be retrieved (resource dead)
    FTP_ERR_LOGIN_REFUSED = 10261,
    FTP_ERR_REST_PAST_END = 10262,        // REST position at or past the file size
    FTP_ERR_NO_FILE_NAME = 10263,         // MDTM, SIZE or RETR and the URL has no file name
    FTP_ERR_UNKNOWN_COMMAND = 10264,      // unknown command code; a 502 to a command that needs it
    FTP_ERR_UNEXPECTED_REPLY = 10265,
    FTP_ERR_REPLY_INCOMPLETE = 10266,     // no usable reply line held yet: read more (internal)
    FTP_ERR_BAD_SIZE = 10267,             // SIZE reply is no number, or one past 64 bits
    FTP_ERR_BAD_PASV = 10268,             // malformed 227 reply (a number above 255); data connection open
    FTP_ERR_PASV_TOO_LONG = 10269,        // 227 address or port text too long
    FTP_ERR_BAD_FILE_SIZE = 10271,        // unusable or mismatching file size (resource dead)
    FTP_ERR_RANGE_NOT_SUPPORTED = 10273,  // resume not supported and the range does not start at 0
    FTP_ERR_REST_NOT_NEEDED = 10274,      // the transfer starts at 0: no REST (internal)
    FTP_ERR_REPLY_TOO_LONG = 10275,       // a reply line over 8 KiB or a reply over 64 KiB: not FTP
};
