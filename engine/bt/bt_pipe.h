// BitTorrent peer pipe: one connection to one peer of a torrent as a DATA_PIPE of type 204. It
// does the handshake, follows choke and unchoke, turns the peer's bitfield and haves into
// downloadable ranges, asks for the blocks of the dispatcher's units (up to
// `bt.pipe_request_units` units in flight, each in its own receive buffer), hands whole units to
// the data side and serves the peer's requests for verified pieces through the upload calls. The
// connect manager creates, opens, feeds and closes it through the pipe kind that init_bt_data_pipe
// registers. Peers are strangers: whatever one sends ends at most its own pipe. Engine thread only.
#pragma once

#include "engine/bt/bt_device.h"
#include "engine/bt/bt_message.h"
#include "engine/bt/bt_pipe_blocks.h"
#include "engine/bt/bt_upload_calls.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/resource.h"
#include "platform/bitmap.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

struct UPLOAD_PIPE_INFO;

enum {
    BT_PIPE_POOL_COUNT = 64,
    BT_PIPE_TIMER_MS = 10000,
    BT_PIPE_SILENCE_MS = 120000,       // no message for longer fails the pipe
    BT_PIPE_KEEPALIVE_MS = 50000,      // nothing sent for this long: a keep-alive goes out
    BT_PIPE_BUFFER_WAIT_MS = 1000,
    BT_PIPE_UPLOAD_QUEUE_MAX = 33,
    BT_PIPE_REQUEST_UNITS_DEFAULT = 16,
    BT_PIPE_REQUEST_UNITS_MAX = 64,
};

enum BT_UPLOAD_STATE {
    BT_UPLOAD_CHOKED = 0,
    BT_UPLOAD_UNCHOKED = 1,
    BT_UPLOAD_NOT_INTERESTED = 2,
    BT_UPLOAD_FAILED = 3,
};

// One unit in flight: its dispatcher unit, its torrent bytes and its receive buffer.
typedef struct BT_PIPE_UNIT {
    u32 unit;
    u64 offset;          // torrent byte offset
    u32 length;          // torrent bytes of the unit (under 16,384 at a sub-file's end)
    u8* buffer;          // null until its first block arrives
    u32 buffer_size;
    u32 blocks_left;
    u32 dropped;         // cancelled while its block was being read: freed when that read ends
} BT_PIPE_UNIT;

// One outstanding block request and the unit it belongs to.
typedef struct BT_PIPE_BLOCK {
    BT_PIECE_REQUEST request;
    u32 unit;
} BT_PIPE_BLOCK;

// What a magnet sub-task answers a pipe in magnet mode (filled by the magnet task). The pipe checks
// the peer's extension handshake itself and asks for every metadata piece once the task took the
// size. owner is the pipe's data manager (the magnet data manager).
typedef struct BT_PIPE_MAGNET_CALLS {
    // The link's info-hash for the handshake; null refuses the connection.
    const u8* (*info_hash)(void* owner);
    // The peer offers size bytes of metadata in `pieces` pieces of 16 KiB under its id. 0 lets the
    // pipe ask for every piece; an error fails the pipe.
    int (*set_metadata_size)(void* owner, DATA_PIPE* pipe, u32 size, u32 pieces, u8 ut_metadata_id);
    // The bytes of metadata piece `piece`; an error fails the pipe.
    int (*write_data)(void* owner, DATA_PIPE* pipe, u32 piece, const u8* bytes, u32 count);
} BT_PIPE_MAGNET_CALLS;
void bt_pipe_set_magnet_calls(const BT_PIPE_MAGNET_CALLS* calls);

typedef struct BT_PIPE {
    DATA_PIPE head;                  // type 204; data_manager is the BT_DATA_MANAGER
    BT_DEVICE* device;               // null before open and after close
    u8 peer_id[BT_PEER_ID_SIZE];
    u8 info_hash[BT_INFO_HASH_SIZE]; // the torrent's (a magnet pipe's is set by its task)
    u32 last_send_time;
    u32 last_recv_time;
    u32 pipe_timer;                  // 0 none
    BT_PIECE_LAYOUT layout;
    BITMAP peer_bitfield;
    LIST outstanding;                // BT_PIPE_BLOCK*, in request order
    LIST upload_queue;               // BT_PIECE_REQUEST*
    BT_PIECE_REQUEST* pending_upload;
    BT_UPLOAD_READ* upload_read;
    char* upload_buffer;
    RANGE assigned;                  // {next unit, units left} from the dispatcher
    BT_PIPE_UNIT units[BT_PIPE_REQUEST_UNITS_MAX];  // in flight, oldest first
    u32 unit_count;
    u32 unit_limit;                  // bt.pipe_request_units, 1..64
    u32 buffer_timer;                // 0 none
    BT_PIPE_BLOCK* receiving;        // the block whose bytes are being read, or waiting for a buffer
    u32 ever_unchoked;
    u32 magnet_mode;
    u32 metadata_asked;              // magnet mode: the pieces were asked for
    u32 handshake_done;
    u32 notifying;                   // inside pi_notify_dispatch_data_finish
    u32 id;                          // what its timers carry
    struct BT_PIPE* live_next;
} BT_PIPE;

// Pools of pipes and requests, the pipe kind of type 204 and the bt table's change-range slot;
// 0 or the first error (with what was done undone). The uninit always gives 0.
int init_bt_data_pipe(void);
int uninit_bt_data_pipe(void);

// The pipe kind's calls. *out null first; 1624 for a missing argument or a resource not of type
// 104, the pool's error.
int bt_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** out);
int bt_pipe_set_magnet_mode(DATA_PIPE* pipe);
// State 1 and the connect (8-s time-out); a failure closes the device and gives its error.
int bt_pipe_open(DATA_PIPE* pipe);
int bt_pipe_close(DATA_PIPE* pipe);
int bt_pipe_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 cancel);
int bt_pipe_update_can_download_range(DATA_PIPE* pipe);
int bt_pipe_notify_have_piece(DATA_PIPE* pipe, u32 piece);
u32 bt_pipe_get_speed(DATA_PIPE* pipe);
int bt_pipe_get_upload_speed(DATA_PIPE* pipe, u32* out);
int bt_pipe_is_ever_unchoke(DATA_PIPE* pipe);
int bt_pipe_get_peer_pipe_info(DATA_PIPE* pipe, struct UPLOAD_PIPE_INFO* out);
// The upload manager's choke: 1 chokes (pending read cancelled, queue emptied, choke sent),
// anything else unchokes.
int bt_pipe_choke_remote(DATA_PIPE* pipe, u32 choke);

// ---- from the device ----
void bt_pipe_on_connect(BT_PIPE* pipe, int result);
// A whole message (kind BT_FRAME_*) from its first byte. 0 read on; 15409 / 15391 the pipe reads
// itself; anything else fails the pipe with it.
int bt_pipe_dispatch(BT_PIPE* pipe, const u8* message, u32 count, u32 kind);
// The block's bytes are in (result 0) or the receive failed.
void bt_pipe_on_block(BT_PIPE* pipe, int result);
void bt_pipe_on_sent(BT_PIPE* pipe);
// State 5, upload state 3, the resource's error; the connect manager closes the pipe.
void bt_pipe_fail(BT_PIPE* pipe, int error);

// For the fuzz target and tests: the pipe's torrent shape without a data manager.
void bt_pipe_set_layout(BT_PIPE* pipe, const BT_PIECE_LAYOUT* layout);
// For tests: pipes alive.
u32 bt_pipe_live_count(void);
