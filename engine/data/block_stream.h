// Block hashes made while the data is written: when a file record writes its cache, the bytes
// that continue a block in order (one connection streaming a range is the common case) go to that
// block's SHA-1 as part of the write, on the file-system thread (MSG_FILE_HASH), so that the block
// is judged without reading it back and without hashing on the engine loop. A block whose data
// reaches the disk out of order keeps the hash of its in-order head, and only the rest is read back.
// A few streams per file; the one fed longest ago is given up when a new block starts and none is
// free. Engine thread only, owned by the FILE_INFO (file_info_data.cpp plans and settles them).
//
// A stream's context belongs to the file-system thread while a write that feeds it is in flight:
// writes are numbered as they are posted and complete in that order, and a stream whose last
// feeding write has completed is settled. Only a settled stream is read, finished or reused.
#pragma once

#include "platform/sha1.h"
#include "platform/types.h"

enum {
    BLOCK_STREAM_SLOTS = 16,
    BLOCK_STREAM_FREE = 0xFFFFFFFFu,  // BLOCK_STREAM.block of a free slot
    BLOCK_STREAM_DROPPED = 0xFFFFFFFEu,  // given up while writes still feed it: free once settled
};

typedef struct BLOCK_STREAM {
    u32 block;    // BLOCK_STREAM_FREE, BLOCK_STREAM_DROPPED, or the block index
    u32 planned;  // bytes of the block handed to writes, from its first byte
    u32 length;   // bytes of the block (the last block is shorter)
    u32 fed;      // BLOCK_STREAMS.clock when it was last planned
    u32 last_write;  // number of the last write that feeds it
    SHA1_CTX sha1;
} BLOCK_STREAM;

typedef struct BLOCK_STREAMS {
    BLOCK_STREAM slot[BLOCK_STREAM_SLOTS];
    u32 clock;
    u32 posted;  // writes posted with their hashes (numbered from 1)
    u32 done;    // of those, completed
} BLOCK_STREAMS;

// Every slot free, counters 0. Only while no write is in flight (a new or released record).
void block_stream_init(BLOCK_STREAMS* streams);
// Gives up every stream (data was dropped, or the block layout changed): settled ones are free at
// once, the others once their writes complete.
void block_stream_drop_all(BLOCK_STREAMS* streams);
// Gives up the stream of one block, as above.
void block_stream_drop(BLOCK_STREAMS* streams, u32 block);
// The stream of a block, or null.
BLOCK_STREAM* block_stream_find(BLOCK_STREAMS* streams, u32 block);
// 1 when no write in flight feeds the stream.
int block_stream_settled(const BLOCK_STREAMS* streams, const BLOCK_STREAM* stream);
// A slot for a block that starts now: a free one, else the settled one fed longest ago; null when
// every slot is fed by a write in flight. The slot is set up (planned 0, a fresh context).
BLOCK_STREAM* block_stream_start(BLOCK_STREAMS* streams, u32 block, u32 length);
// The number the next posted write gets; the streams it feeds take it as their last write.
u32 block_stream_next_write(const BLOCK_STREAMS* streams);
// A write with hashes was posted / completed (in posting order); a failed or cancelled one drops
// the streams it fed.
void block_stream_posted(BLOCK_STREAMS* streams);
void block_stream_completed(BLOCK_STREAMS* streams, int ok);
