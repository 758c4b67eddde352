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
    BRS_ERR_NO_FILES = 15377,           // a range switch over a torrent without files
    BRS_ERR_RANGE = 15378,              // a range or index outside the range switch, or not where the call
                                        // needs it; a piece length of 0
    BRS_ERR_NO_WHOLE_UNIT = 15387,      // a conversion that leaves no whole unit, or an empty input
    BRS_ERR_PAST_END = 15388,           // a range past the end of the torrent
    BT_ERR_MESSAGE_LENGTH = 15390,      // a peer message longer than 0x3FFFF; a metadata size of 0 or over 10 MiB
    BRS_ERR_NO_PIECE = 15401,           // an empty file, or a file that holds no whole piece
    TP_ERR_NO_FILE_RECORD = 15408,      // no file record carries the index
    BT_ERR_METADATA_MESSAGE = 15416,    // a metadata message that is not a data message, or malformed
    TP_ERR_FORMAT = 15418,              // a torrent that is not well-formed or lacks its pieces or title
};
