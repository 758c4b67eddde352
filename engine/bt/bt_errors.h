// Error codes of the BitTorrent subsystem (band 15361-15418), shared by its modules. They follow
// the platform rule (platform/errors.h). Bencode's two (15362, 15407) are in platform/bencode.h.
#pragma once

enum {
    BT_ERR_FILE_READ = 15361,           // a .torrent file could not be read whole
    TP_ERR_NO_FILES = 15362,            // a torrent without sizes or files, or a file entry lacking its
                                        // name, directory or size; out of memory while finishing
    TP_ERR_FILE_INDEX = 15364,          // file index out of range
    TP_ERR_SWITCH_MODE = 15368,         // charset switch mode above 5
    TP_ERR_TO_UTF8_FROM_GBK = 15369,    // a name conversion failed (the bytes are kept)
    TP_ERR_TO_GBK = 15371,
    TP_ERR_TO_BIG5 = 15372,
    TP_ERR_TO_UTF8_FROM_BIG5 = 15374,
    TP_ERR_NO_FILE_RECORD = 15408,      // no file record carries the index
    TP_ERR_FORMAT = 15418,              // a torrent that is not well-formed or lacks its pieces or title
};
