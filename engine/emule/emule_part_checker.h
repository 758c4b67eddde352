// The eMule part checker: one part at a time of one download, read back in batches of at most 128
// units (2 MiB) into one buffer, hashed with MD4 over exactly the part's bytes and compared with the
// part-hash set. It also keeps the bytes of the two units that straddle the part's boundaries, so
// that a good part can leave them in the cross cache for the day its neighbour fails. A part that
// completes while no part-hash set is held waits in the queue for one. Engine thread only; the data
// manager owns the checker and hears every verdict (emule_notify_check_part_hash_result).
#pragma once

#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/md4.h"
#include "platform/range.h"
#include "platform/types.h"

struct EMULE_DATA_MANAGER;
struct EMULE_CHECK_READ;

enum {
    EMULE_CHECK_BATCH_UNITS = 128,
    EMULE_CHECK_BUFFER_SIZE = EMULE_CHECK_BATCH_UNITS * DATA_UNIT_SIZE,
    EMULE_CHECK_RETRY_UNWRITTEN_MS = 1000,  // a batch received but not yet readable
    EMULE_CHECK_RETRY_FAILED_MS = 5000,     // a batch that could not be read at all
    EMULE_CHECK_IDLE = -1,
    EMULE_AICH_ROOT_SIZE = 20,
    EMULE_CROSS_RECORD_SIZE = 4 + DATA_UNIT_SIZE,
};

// A unit that straddles a boundary of the part being checked, with its bytes after the magic.
typedef struct EMULE_CROSS_RECORD {
    u32 unit_index;  // 0 = empty (unit 0 never straddles)
    u32 unit_count;  // 1
    u32 byte_size;
    u8 buffer[EMULE_CROSS_RECORD_SIZE];  // the magic 0x12345678 (little-endian), then the bytes
} EMULE_CROSS_RECORD;

typedef struct EMULE_PART_CHECKER {
    struct EMULE_DATA_MANAGER* dm;
    LIST queue;        // part indexes as element values, ascending, each once
    i32 current_part;  // EMULE_CHECK_IDLE when idle
    RANGE remaining;   // the current part's units still to hash
    MD4_CTX md4;
    struct EMULE_CHECK_READ* read;  // the batch record with its 2-MiB buffer (its own while a read is queued)
    u32 part_hash_len;
    u8* part_hashes;   // 16 bytes per part, from yb_malloc; null while none is held
    u32 aich_len;
    u8 aich_root[EMULE_AICH_ROOT_SIZE];
    u32 retry_timer_id;  // 0 none
    EMULE_CROSS_RECORD lower_cross;  // the unit the part shares with the one before
    EMULE_CROSS_RECORD upper_cross;  // ... and with the one after
} EMULE_PART_CHECKER;

// Idle, empty queue, the batch record and its buffer made, the magic in both cross records.
// ERR_OUT_OF_MEMORY.
int emule_create_part_checker(EMULE_PART_CHECKER* checker, struct EMULE_DATA_MANAGER* dm);
// Cancels a pending retry, frees the hash sets and the batch buffer (a read still queued frees it
// when it comes back). 0.
int emule_close_part_checker(EMULE_PART_CHECKER* checker);
// At creation: for every received run, every part from the one holding its first byte to the one
// holding the byte after it whose units are not all checked is queued; then checking starts.
int emule_checker_init_check_range(EMULE_PART_CHECKER* checker);
// An accepted range: every part of the same span whose units are all received and not all checked
// is queued; then checking starts.
int emule_checker_recv_range(EMULE_PART_CHECKER* checker, const RANGE* range);
// Starts the next queued part when idle. A part already verified is skipped; while no part-hash set
// is held the queue waits. 0.
int emule_check_next_part(EMULE_PART_CHECKER* checker);
// Reads and hashes the current part's next batch (or gives the verdict when none is left).
int emule_check_part_hash(EMULE_PART_CHECKER* checker);

// The hash sets, copied; 0 or ERR_OUT_OF_MEMORY.
int emule_checker_set_part_hashes(EMULE_PART_CHECKER* checker, const u8* bytes, u32 length);
int emule_checker_set_aich(EMULE_PART_CHECKER* checker, const u8* bytes, u32 length);
// For tests: queued parts, and whether a part is waiting for a part-hash set.
u32 emule_checker_queued(const EMULE_PART_CHECKER* checker);
