// Block hashes made while the data is written: when a file record writes its cache, the bytes
// that continue a block in order (one connection streaming a range is the common case) go to that
// block's SHA-1 as part of the write, on the file-system thread (MSG_FILE_HASH), so that the block
// is judged without reading it back and without hashing on the engine loop. A block whose data
// reaches the disk out of order keeps the hash of its in-order head, and only the rest is read back.
// A few streams per file; the one fed longest ago is given up when a new block starts and none is
// free. Engine thread only, owned by the FILE_INFO (file_info_data.cpp plans and settles them).
//
// A stream's context belongs to the file-system thread while a write that feeds it is in flight.
// Writes (and their digests) can end in any order, so each write that feeds streams keeps a record
// of the slots it feeds, found again at its completion by its key; a stream counts the writes in
// flight that feed it and is settled when none is left, whatever other writes still run. Only a
// settled stream is read, finished or reused.
#pragma once

#include "platform/sha1.h"
#include "platform/types.h"

enum {
    BLOCK_STREAM_SLOTS = 16,  // at most 32: a write record holds one bit per slot
    BLOCK_STREAM_WRITES = 32,  // writes feeding streams at once; further writes feed none
    BLOCK_STREAM_FREE = 0xFFFFFFFFu,  // BLOCK_STREAM.block of a free slot
    BLOCK_STREAM_DROPPED = 0xFFFFFFFEu,  // given up while writes still feed it: free once settled
};

typedef struct BLOCK_STREAM {
    u32 block;    // BLOCK_STREAM_FREE, BLOCK_STREAM_DROPPED, or the block index
    u32 planned;  // bytes of the block handed to writes, from its first byte
    u32 length;   // bytes of the block (the last block is shorter)
    u32 fed;      // BLOCK_STREAMS.clock when it was last planned
    u32 feeding;  // writes in flight that feed it
    SHA1_CTX sha1;
} BLOCK_STREAM;

// One write that feeds streams, from its planning to its completion.
typedef struct BLOCK_STREAM_WRITE {
    const void* key;  // names the write at its completion; null until it is posted
    u32 slots;        // bit s: the write feeds slot s
} BLOCK_STREAM_WRITE;

typedef struct BLOCK_STREAMS {
    BLOCK_STREAM slot[BLOCK_STREAM_SLOTS];
    BLOCK_STREAM_WRITE write[BLOCK_STREAM_WRITES];
    u32 clock;
} BLOCK_STREAMS;

// Every slot and write record free. Only while no write is in flight (a new or released record).
void block_stream_init(BLOCK_STREAMS* streams);
// Gives up every stream (data was dropped, or the block layout changed): settled ones are free at
// once, the others once their writes complete.
void block_stream_drop_all(BLOCK_STREAMS* streams);
// Gives up the stream of one block, as above.
void block_stream_drop(BLOCK_STREAMS* streams, u32 block);
// The stream of a block, or null.
BLOCK_STREAM* block_stream_find(BLOCK_STREAMS* streams, u32 block);
// 1 when no write in flight feeds the stream.
int block_stream_settled(const BLOCK_STREAM* stream);
// A slot for a block that starts now: a free one, else the settled one fed longest ago; null when
// every slot is fed by a write in flight. The slot is set up (planned 0, a fresh context).
BLOCK_STREAM* block_stream_start(BLOCK_STREAMS* streams, u32 block, u32 length);

// The record of the write being planned, or null when BLOCK_STREAM_WRITES writes that feed
// streams are in flight (this one then feeds none). It stays free unless a stream is fed.
BLOCK_STREAM_WRITE* block_stream_plan_write(BLOCK_STREAMS* streams);
// The planned write hashes the stream's next `bytes`.
void block_stream_feed(BLOCK_STREAMS* streams, BLOCK_STREAM_WRITE* write, BLOCK_STREAM* stream, u32 bytes);
// The planned write was posted; its completion names it by `key` (non-null, unique among the
// writes in flight). Not posted: the streams it was to feed are dropped.
void block_stream_posted(BLOCK_STREAM_WRITE* write, const void* key);
void block_stream_not_posted(BLOCK_STREAMS* streams, BLOCK_STREAM_WRITE* write);
// The write named `key` completed, with its digests; a failed or cancelled one drops the streams
// it fed. A key of no record (a write that fed no stream) changes nothing.
void block_stream_completed(BLOCK_STREAMS* streams, const void* key, int ok);
