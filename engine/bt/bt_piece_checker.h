// BT piece checker: verifies a task's pieces against the torrent's SHA-1 hashes by reading them
// back once received: inner pieces from the sub-files (their memory cache, else their disk), the
// boundary pieces a wanted sub-file shares with a neighbour wholly from the BT temp file, which the
// checker owns and fills. One piece is hashed at a time through one 16 KiB unit buffer; a periodic
// 3,000-ms timer starts checks and retries units that are received but not yet written. Verdicts
// go to the owning data manager through its operations table. Engine thread only.
#pragma once

#include "engine/bt/bt_data_owner.h"
#include "engine/bt/bt_range_switch.h"
#include "engine/bt/bt_tmp_file.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/sha1.h"
#include "platform/types.h"

enum {
    BT_CHECKER_TIMER_MS = 3000,
    BT_PIECE_HASH_SIZE = 20,
    BT_CHECKER_STREAMS = 8,   // pieces hashed as they arrive at once (about one per busy peer)
};

enum PIECE_HASH_JOB_STATE {
    PIECE_JOB_IDLE = 0,       // no piece
    PIECE_JOB_RUNNING = 1,    // records to hash, nothing outstanding
    PIECE_JOB_READING = 2,    // a read is outstanding
    PIECE_JOB_WAITING = 3,    // waiting_for_write: retried on the next timer tick
};

struct BT_PIECE_CHECKER;

// The piece being hashed; allocated for a check and reused while pieces follow each other.
typedef struct PIECE_HASH_JOB {
    u32 piece_index;
    RANGE units;                // the piece's covering units (padding space)
    RANGE_DATA_BUFFER request;  // one unit: RANGE, data length, buffer length, 16,384-byte buffer
    SHA1_CTX sha1;
    u32 from_tmp_file;          // the covering units lie wholly in the temp file's ranges
    u32 waiting_for_write;
    u32 state;                  // PIECE_HASH_JOB_STATE
    u32 read_failed;            // the outstanding read came back with an error
    u32 streamed;               // judged from the piece's stream, without reads
    LIST reads;                 // READ_RANGE_INFO* still to hash, in order
    struct BT_PIECE_CHECKER* checker;  // null once the checker is torn down while a read is outstanding
} PIECE_HASH_JOB;

// A piece hashed as its bytes arrive from its start in order, which is how a peer's blocks come,
// so that its check needs no read back.
typedef struct BT_PIECE_STREAM {
    u32 used;
    u32 piece;
    u32 hashed;     // bytes of the piece hashed, from its start
    u32 last_fed;   // the checker's feed count at the last update: the least recent slot is reused
    SHA1_CTX sha1;
} BT_PIECE_STREAM;

typedef struct BT_PIECE_CHECKER {
    BT_DATA_OWNER owner;
    const BT_RANGE_SWITCH* range_switch;  // the data manager's, borrowed
    const u8* piece_hashes;               // the torrent's "pieces", 20 bytes per piece, borrowed
    RANGE_LIST need_download;             // temp-file units still to fetch (padding space)
    RANGE_LIST need_check;                // padding units whose pieces are checked
    BT_TMP_FILE tmp_file;
    u32 timer;                            // id of the periodic timer, 0 when none
    u32 kick;                             // id of the one-shot start after a queued piece, 0 when none
    LIST piece_queue;                     // u32 piece indexes ready for checking, in arrival order
    PIECE_HASH_JOB* job;
    u32 running;                          // the check loop is on the stack
    u32 pieces_checked;                   // verdicts given (tests and benchmarks count them)
    u32 pieces_streamed;                  // of those, judged from a stream without reads
    u32 feeds;
    BT_PIECE_STREAM streams[BT_CHECKER_STREAMS];
    u32 timer_fires;                      // runs of the periodic timer (tests count them)
} BT_PIECE_CHECKER;

// Opens the temp file record dir + name (loading its index; `root` is the task's data path, which
// dir begins with), empties the lists and starts the periodic timer. The range switch and the hashes
// (20 per piece of the switch, hashes_len bytes) are borrowed until uninit. 0; ERR_INVALID_ARGUMENT
// for a null argument, an empty owner table or hashes of another length; the temp file's or the
// timer's error (nothing left started).
int bt_init_piece_checker(BT_PIECE_CHECKER* checker, const BT_DATA_OWNER* owner, const BT_RANGE_SWITCH* sw,
                          const u8* piece_hashes, u32 hashes_len, const char* root, const char* tmp_dir,
                          const char* tmp_name);
// Empties the lists and the queue, stops the temp file (its index saved, or deleted with the file
// when marked), cancels the timer and detaches an outstanding job (it frees itself when its read
// comes back). 0, or KX_ERR_PENDING while the temp file's close is under way (its end goes to the
// temp file's close notice).
int bt_uninit_piece_checker(BT_PIECE_CHECKER* checker);

// A sub-file opened: its covering units join need_check, its boundary pieces the temp file's
// ranges, and the temp-file units still to fetch join need_download. 0 or the switch's / list's error.
int bt_checker_add_need_check_file(BT_PIECE_CHECKER* checker, u32 file_index);
// Removes a padding range from need_check (a stopped sub-file, or one checked by hub blocks).
int bt_checker_erase_need_check_range(BT_PIECE_CHECKER* checker, const RANGE* range);
// Received data: when the padding range lies wholly in the temp file's ranges, a copy of each of
// its units is queued for the temp file (0; the units leave need_download); else 15404. The data
// stays the caller's. data_length counts the range's bytes without its padding; the last unit may
// be short.
int bt_checker_put_data(BT_PIECE_CHECKER* checker, const RANGE* range, const u8* data, u32 data_length,
                        u32 buffer_length);
// Received data before the owner stores it (data_length bytes of the padding range, without its
// padding): the bytes that continue a piece's stream are hashed into it; a piece's first bytes
// start a stream; a gap ends the piece's stream. 1 when bytes of this data were hashed (the owner
// then gives the streams back to their mark with bt_checker_restore_streams if it does not keep
// the data), else 0.
int bt_checker_stream_data(BT_PIECE_CHECKER* checker, const RANGE* range, const u8* data, u32 data_length);
// The streams as they were before data was hashed in. A unit its sub-file refuses (its cache full)
// comes again, and its piece's stream goes on from where it stood instead of being read back.
typedef struct BT_CHECKER_STREAMS_MARK {
    u32 feeds;
    BT_PIECE_STREAM streams[BT_CHECKER_STREAMS];
} BT_CHECKER_STREAMS_MARK;
void bt_checker_mark_streams(const BT_PIECE_CHECKER* checker, BT_CHECKER_STREAMS_MARK* mark);
void bt_checker_restore_streams(BT_PIECE_CHECKER* checker, const BT_CHECKER_STREAMS_MARK* mark);
// Ends the streams of the pieces the padding range touches: their bytes are read back instead.
void bt_checker_drop_streams(BT_PIECE_CHECKER* checker, const RANGE* range);
// Queues the pieces the received padding range completes: those touching need_check whose covering
// units are all valid in the temp file (when they lie in its ranges) or all marked received by the
// owner. Checks start on the engine loop's next turn after a piece is queued (while its data is
// most likely still in the sub-file's memory cache), from the timer and after each verdict. A
// piece whose stream holds all its bytes is judged from it. 0 or the switch's error.
int bt_checker_recv_range(BT_PIECE_CHECKER* checker, const RANGE* range);
// The data manager's copy loop: one valid unit of the temp file into request (see bt_read_tmp_file).
int bt_checker_read_tmp_file(BT_PIECE_CHECKER* checker, RANGE_DATA_BUFFER* request, BT_TMP_READ_CALLBACK callback,
                             void* user);
// Copies (out emptied first) of the temp file's valid units / of need_download.
int bt_checker_get_tmp_file_valid_range(BT_PIECE_CHECKER* checker, RANGE_LIST* out);
int bt_checker_get_need_download_range(BT_PIECE_CHECKER* checker, RANGE_LIST* out);
// Marks the temp file and its index for deletion at teardown.
int bt_checker_del_tmp_file(BT_PIECE_CHECKER* checker);

// The timer's work, also for the tests: without a job a check starts; a job waiting for a write
// reads again.
int bt_checker_handle_timeout(BT_PIECE_CHECKER* checker);
