// Result codes of the task list, its records and its disk stores: what the command sets and the
// remote control get back. The store adds its database's result code to DT_ERR_STORE_BASE.
#pragma once

enum {
    DT_ERR_RUNNING_SET_FULL = 1729,       // the running set is full; the task was left waiting
    DT_ERR_LOCAL_FILE_MISSING = 6162,     // the local file of a FILE task does not exist
    DT_ERR_BT_INDEX_UNKNOWN = 15364,      // a sub-file index is not selected, or an empty index array
    DT_ERR_ORDER_LIST_FULL = 102407,      // nothing left in the order list to drop
    DT_ERR_NO_RUNNING_SLOT = 102408,      // all 16 running slots are occupied
    DT_ERR_TASK_EXISTS = 102409,          // a task with the same duplicate key exists
    DT_ERR_BUFFER_TOO_SMALL = 102411,     // the needed count or length is returned
    DT_ERR_CACHE_FULL = 102412,           // the full-info cache is full of running tasks
    DT_ERR_FILE_NAME_USED = 102416,       // another task already uses this directory and name
    DT_ERR_NOT_IN_ORDER_LIST = 102433,    // also: no task with this duplicate key
    DT_ERR_UNKNOWN_TASK = 102434,         // unknown task id; no store; no running slot
    DT_ERR_WRONG_TYPE = 102435,           // the operation does not apply to this task type
    DT_ERR_WRONG_STATE = 102436,          // the operation does not apply in this task state
    DT_ERR_NOT_CACHED = 102437,           // the record is not in the full-info cache
    DT_ERR_BAD_PATH = 102438,             // directory missing or outside every store; store path
    DT_ERR_BAD_URL = 102439,              // URL or referrer missing or malformed; no link
    DT_ERR_NO_SEED = 102440,              // seed path missing or too long
    DT_ERR_NO_FILE_SIZE = 102441,         // LUMORA task without file size
    DT_ERR_NO_TCID = 102442,              // tcid text malformed; no tcid
    DT_ERR_BAD_FILE_NAME = 102444,        // file name missing, empty or too long; no name key
    DT_ERR_BAD_BT_INDEXES = 102445,       // index array or torrent file list unusable
    DT_ERR_NO_BT_FILE = 102446,           // no sub-file selected
    DT_ERR_BAD_USER_DATA = 102447,        // user-data blob malformed or absent
    DT_ERR_NO_KEY = 102448,               // a duplicate key could not be computed
    DT_ERR_ORDER_LIST_TOO_LONG = 102449,  // the stored order list holds more than 65535 ids
    DT_ERR_NO_TOTAL_SIZE = 102450,        // the waiting and running tasks have no size in total

    DT_ERR_STORE_BASE = 0x1A000,          // + the database's (extended) result code
};
