// The stream slots of a file record and their settling by write numbers.
#include "engine/data/block_stream.h"

namespace {

bool in_use(const BLOCK_STREAM& s) { return s.block != BLOCK_STREAM_FREE; }

// Dropped slots whose writes are all done become free.
void free_settled_dropped(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM& s : streams->slot)
        if (s.block == BLOCK_STREAM_DROPPED && block_stream_settled(streams, &s)) s.block = BLOCK_STREAM_FREE;
}

void drop(BLOCK_STREAMS* streams, BLOCK_STREAM* s) {
    s->block = block_stream_settled(streams, s) ? BLOCK_STREAM_FREE : BLOCK_STREAM_DROPPED;
}

}  // namespace

void block_stream_init(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM& s : streams->slot) {
        s.block = BLOCK_STREAM_FREE;
        s.last_write = 0;
    }
    streams->clock = 0;
    streams->posted = 0;
    streams->done = 0;
}

void block_stream_drop_all(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM& s : streams->slot)
        if (in_use(s)) drop(streams, &s);
}

void block_stream_drop(BLOCK_STREAMS* streams, u32 block) {
    if (BLOCK_STREAM* s = block_stream_find(streams, block)) drop(streams, s);
}

BLOCK_STREAM* block_stream_find(BLOCK_STREAMS* streams, u32 block) {
    if (block == BLOCK_STREAM_FREE || block == BLOCK_STREAM_DROPPED) return nullptr;
    for (BLOCK_STREAM& s : streams->slot)
        if (s.block == block) return &s;
    return nullptr;
}

int block_stream_settled(const BLOCK_STREAMS* streams, const BLOCK_STREAM* stream) {
    return static_cast<i32>(stream->last_write - streams->done) <= 0 ? 1 : 0;
}

BLOCK_STREAM* block_stream_start(BLOCK_STREAMS* streams, u32 block, u32 length) {
    BLOCK_STREAM* chosen = nullptr;
    for (BLOCK_STREAM& s : streams->slot) {
        if (!in_use(s)) {
            chosen = &s;
            break;
        }
        if (s.block == BLOCK_STREAM_DROPPED || !block_stream_settled(streams, &s)) continue;
        if (chosen == nullptr || static_cast<i32>(s.fed - chosen->fed) < 0) chosen = &s;
    }
    if (chosen == nullptr) return nullptr;
    chosen->block = block;
    chosen->planned = 0;
    chosen->length = length;
    chosen->last_write = streams->done;
    chosen->fed = ++streams->clock;
    sha1_initialize(&chosen->sha1);
    return chosen;
}

u32 block_stream_next_write(const BLOCK_STREAMS* streams) { return streams->posted + 1; }

void block_stream_posted(BLOCK_STREAMS* streams) { ++streams->posted; }

void block_stream_completed(BLOCK_STREAMS* streams, int ok) {
    const u32 write = ++streams->done;
    if (!ok) {
        // Its hashes may not have run: no stream it fed can be trusted.
        for (BLOCK_STREAM& s : streams->slot)
            if (in_use(s) && s.block != BLOCK_STREAM_DROPPED && static_cast<i32>(s.last_write - write) >= 0)
                drop(streams, &s);
    }
    free_settled_dropped(streams);
}
