// Error codes of the platform layer and the rule every module follows when passing them on.
//
// Every function returns an int: 0 for success, otherwise a code. A code received from a callee is
// returned upward unchanged, except ERR_CODE_MINUS_ONE, which callers turn into -1 (yb_pass_up).
// System-call failures are the C library's errno value; socket wrappers answer -2 when an operation
// would block. Each module owns its own band of decimal codes; these are the platform's.
#pragma once

enum {
    SUCCESS = 0,

    ERR_OUT_OF_MEMORY = 1025,       // an allocation failed
    ERR_PATH_TOO_LONG = 1026,       // a normalised path does not fit, or a path copy is over 2047 characters
    ERR_QUEUE_FULL = 1124,          // push without allocation found no free ring node
    ERR_SHARE_BOARD_BUSY = 1174,    // reader/writer board busy
    ERR_ELEMENT_EXISTS = 1274,      // insert of an element or key already present
    ERR_ELEMENT_NOT_FOUND = 1324,   // erase found nothing
    ERR_FIND_NOT_FOUND = 1325,      // set search found nothing
    ERR_INVALID_ITERATOR = 1374,    // erase at a container's own end node
    ERR_BUFFER_TOO_SMALL = 1424,    // a buffer or byte-buffer cursor is too short
    ERR_INVALID_ARGUMENT = 1624,    // null, empty or out-of-range argument
    ERR_NO_MAC_ADDRESS = 1724,      // no usable network interface address found
    ERR_SOCKET_FD_ZERO = 1734,      // socket creation yielded descriptor 0 twice
    ERR_BAD_IPV4_TEXT = 1924,       // a text is not a dotted IPv4 address
    ERR_PEER_ID_FALLBACK = 1925,    // the peer id is the fallback value
    ERR_FILE_FD_ZERO = 3081,        // file open yielded descriptor 0 twice
    ERR_MKDIR_FAILED = 3082,        // a directory could not be created or is not a directory
    ERR_DISK_FULL = 3173,           // not enough free space
    KX_ERR_BAD_INTERFACE_ID = 3272, // customised-interface index over 24
    KX_ERR_NULL_INTERFACE = 3273,   // customised-interface function is null
    ERR_PATH_NOT_EXIST = 4101,      // path does not exist
    ERR_DIR_PATH_TOO_LONG = 6163,   // a directory path with its final '/' does not fit
    SETTINGS_ERR_NO_FILE = 14337,   // settings file name empty
    SETTINGS_ERR_NULL_NAME = 14340, // settings name missing
    SETTINGS_ERR_NULL_VALUE = 14341, // settings value or buffer missing
    SETTINGS_ERR_EMPTY = 14342,     // settings store empty, nothing to save
    ERR_NO_INFLATER = 19463,        // no inflater installed in slot 14

    // Page pool of the memory layer.
    ERR_MPOOL_CLASS_TOO_SMALL = 1027, // a record class smaller than one page in total
    ERR_MPOOL_TOO_FEW_PAGES = 1028,   // a page pool needs at least two pages

    // Random generator of the big-number toolkit.
    ERR_RANDOM_NOT_SEEDED = 1032,     // the generator still needs seed bytes
};

// Failure that every caller passes upward as -1.
#define ERR_CODE_MINUS_ONE 0x0FFFFFFF

// The value a caller returns after a callee answered `code`.
static inline int yb_pass_up(int code) {
    return code == ERR_CODE_MINUS_ONE ? -1 : code;
}
