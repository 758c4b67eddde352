// Error codes of the streaming path (VOD data manager, its buffer pool, dispatch and index
// parsers), shared by every file of engine/vod and by the callers of its entry points.
#pragma once

enum {
    VOD_ERR_NOTHING_TO_READ = 18532,  // a read of length 0, at or past the file's end, or file size 0
    VOD_ERR_NOT_CACHED = 18533,       // range not (wholly) in the record's cache
    VOD_ERR_SAME_READER = 18534,      // the same reader asked again while its read is pending
    VOD_ERR_READ_REPLACED = 18535,    // pending read replaced by another reader, or the record was reset
    VOD_ERR_READ_TIMEOUT = 18536,     // pending read's timeout passed (also: index parsing without a name)
    VOD_ERR_WRONG_KIND = 18537,       // a task kind the operation does not serve, or file size 0
    VOD_ERR_TASK_FAILED = 18540,      // task gone or failed
    VOD_ERR_INDEX_KNOWN = 18541,      // index and bitrate already known (the dispatch's index step)
    VOD_ERR_BUFFER_IN_USE = 18542,    // the pool's memory is still used by a record or a file read
    VOD_ERR_BUFFER_HELD = 18543,      // the pool's memory is already held
    VOD_ERR_BUFFER_TOO_SMALL = 18544, // a pool size below 2 MiB
    VOD_ERR_NO_RECORD = 18545,        // no record for the task (also: module not started)
    VOD_ERR_NEED_LONGER_HEAD = 18547, // the index parser needs a longer file head
    VOD_ERR_NO_BITRATE = 18548,       // no bitrate given by the index parser yet
};
