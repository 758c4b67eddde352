// Error codes of the BitTorrent subsystem (band 15361-15418), shared by its modules. They follow
// the platform rule (platform/errors.h). Bencode's two (15362, 15407) are in platform/bencode.h.
#pragma once

enum {
    BT_ERR_FILE_READ = 15361,           // a .torrent file could not be read whole
    TP_ERR_NO_FILES = 15362,            // a torrent without sizes or files, or a file entry lacking its
                                        // name, directory or size; out of memory while finishing
    TP_ERR_FILE_INDEX = 15364,          // file index out of range
    BT_ERR_PATH_OUTSIDE = 15366,        // a sub-file's or the temp file's folder or file would lie outside
                                        // the task's data path (or cannot be checked)
    TP_ERR_SWITCH_MODE = 15368,         // charset switch mode above 5
    TP_ERR_TO_UTF8_FROM_GBK = 15369,    // a name conversion failed (the bytes are kept)
    TP_ERR_TO_GBK = 15371,
    TP_ERR_TO_BIG5 = 15372,
    TP_ERR_TO_UTF8_FROM_BIG5 = 15374,
    BRS_ERR_NO_FILES = 15377,           // a range switch over a torrent without files
    BRS_ERR_RANGE = 15378,              // a range or index outside the range switch, or not where the call
                                        // needs it; a piece length of 0
    BFM_ERR_REFUSED = 15378,            // file manager: a second file object, no torrent, a speed-up of a
                                        // sub-file that is not downloading, opening rounds exhausted
    BDM_STATUS_ORIGIN_ONLY = 15378,     // data manager: correcting bad data would need an origin source
    BDR_ERR_INCONSISTENT = 15378,       // upload reader: a read shorter than the bytes it must skip
    BDR_ERR_READ_FAILED = 15380,        // upload reader: a unit unreadable after 3 retries, or cancelled
    BDM_ERR_CANNOT_CORRECT = 15383,     // a sub-file's data failed more often than the correction limit
    BFM_ERR_NO_FILE_OBJECT = 15384,     // the sub-file has no file object
    BDR_ERR_NO_BUFFER = 15385,          // upload reader: no request buffer to be had (waited on)
    BFM_ERR_GCID_MISMATCH = 15386,
    BRS_ERR_NO_WHOLE_UNIT = 15387,      // a conversion that leaves no whole unit, or an empty input
    BRS_ERR_PAST_END = 15388,           // a range past the end of the torrent
    BFM_ERR_IDLE = 15389,               // a downloading sub-file received nothing for bt.sub_file_idle_ticks
    BT_ERR_MESSAGE_LENGTH = 15390,      // a peer message longer than 0x3FFFF; a metadata size of 0 or over 10 MiB
    BFM_ERR_CID_MISMATCH = 15393,
    // Hold codes: the sub-file is still downloading (status 1) and its end is tried again each tick.
    BFM_HOLD_PIECES = 15395,            // all written, waiting for its pieces to verify
    BFM_HOLD_CID_LATER = 15396,         // the content id cannot be computed yet
    BFM_HOLD_OUT_OF_MEMORY = 15397,     // the file object reported 110
    BFM_HOLD_PLAYING = 15398,           // complete but held open while it is played
    BFM_HOLD_PLAY_CLOSING = 15399,      // asked for playback while its file object was closing
    BRS_ERR_NO_PIECE = 15401,           // an empty file, or a file that holds no whole piece
    BFM_ERR_NOT_OPEN = 15403,           // the sub-file's file object is not open (or is closing)
    BT_CHECKER_ERR_NOT_TMP = 15404,     // data that does not belong in the temp file
    BPR_ERR_NOT_WRITTEN = 15405,        // upload reader: a unit received but not yet on disk (waited on)
    BFM_ERR_NO_CID = 15406,             // the content id could not be computed
    TP_ERR_NO_FILE_RECORD = 15408,      // no file record carries the index
    BFM_ERR_COMPLETE = 15410,           // playback asked of a sub-file that is complete
    BT_ERR_MAGNET_BAD_LINK = 15412,     // a magnet link that is not "magnet:?", has a part without "=" or no usable hash
    BT_ERR_MAGNET_FAILED = 15414,       // a magnet task found no source of its torrent
    BT_ERR_MAGNET_TAKEOVER = 15415,     // the fetched torrent could not be turned into a download
    BT_ERR_METADATA_MESSAGE = 15416,    // a metadata message that is not a data message, or malformed
    BT_ERR_METADATA_HASH = 15417,       // a peer's metadata that does not hash to the link's info-hash
    TP_ERR_FORMAT = 15418,              // a torrent that is not well-formed or lacks its pieces or title
};
