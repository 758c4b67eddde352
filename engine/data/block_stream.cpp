// The stream slots of a file record and their settling by the writes that feed them.
#include "engine/data/block_stream.h"

// Keeps a fixed table of running SHA-1 contexts and a second table of writes, joined by one bit
// per slot, so that a slot is reused only after the writes feeding it have ended. A write takes a
// record with block_stream_plan_write, adds streams through block_stream_feed, then goes to
// block_stream_posted or block_stream_not_posted; block_stream_completed ends a posted one by its
// key. The shared clock stamps each start and feed, which ranks the slots by age.
static_assert(BLOCK_STREAM_SLOTS <= 32, "a write record holds one bit per slot");

namespace {

bool in_use(const BLOCK_STREAM& s) { return s.block != BLOCK_STREAM_FREE; }

void drop(BLOCK_STREAM* s) { s->block = block_stream_settled(s) ? BLOCK_STREAM_FREE : BLOCK_STREAM_DROPPED; }

// The write's streams are no longer fed by it; after a failure none of them can be trusted.
void end_write(BLOCK_STREAMS* streams, BLOCK_STREAM_WRITE* write, bool ok) {
    for (u32 i = 0; i < BLOCK_STREAM_SLOTS; ++i) {
        if ((write->slots & (1u << i)) == 0) continue;
        BLOCK_STREAM* s = &streams->slot[i];
        // The count falls before drop tests it, so the last write to end frees the slot and an
        // earlier one only marks it dropped.
        --s->feeding;
        if (!ok && s->block != BLOCK_STREAM_DROPPED) drop(s);
        if (s->block == BLOCK_STREAM_DROPPED && block_stream_settled(s)) s->block = BLOCK_STREAM_FREE;
    }
    *write = BLOCK_STREAM_WRITE{nullptr, 0};
}

}  // namespace

void block_stream_init(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM& s : streams->slot) {
        s.block = BLOCK_STREAM_FREE;
        s.feeding = 0;
    }
    for (BLOCK_STREAM_WRITE& w : streams->write) w = BLOCK_STREAM_WRITE{nullptr, 0};
    streams->clock = 0;
}

void block_stream_drop_all(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM& s : streams->slot)
        if (in_use(s)) drop(&s);
}

void block_stream_drop(BLOCK_STREAMS* streams, u32 block) {
    if (BLOCK_STREAM* s = block_stream_find(streams, block)) drop(s);
}

BLOCK_STREAM* block_stream_find(BLOCK_STREAMS* streams, u32 block) {
    // Both markers are stored in the block field, so without this test they would match a free or
    // dropped slot.
    if (block == BLOCK_STREAM_FREE || block == BLOCK_STREAM_DROPPED) return nullptr;
    for (BLOCK_STREAM& s : streams->slot)
        if (s.block == block) return &s;
    return nullptr;
}

int block_stream_settled(const BLOCK_STREAM* stream) { return stream->feeding == 0 ? 1 : 0; }

BLOCK_STREAM* block_stream_start(BLOCK_STREAMS* streams, u32 block, u32 length) {
    BLOCK_STREAM* chosen = nullptr;
    for (BLOCK_STREAM& s : streams->slot) {
        if (!in_use(s)) {
            chosen = &s;
            break;
        }
        if (s.block == BLOCK_STREAM_DROPPED || !block_stream_settled(&s)) continue;
        // The signed difference keeps the order when the clock wraps: 0xFFFFFFFE against 3 gives
        // -5, so the first is older.
        if (chosen == nullptr || static_cast<i32>(s.fed - chosen->fed) < 0) chosen = &s;
    }
    if (chosen == nullptr) return nullptr;
    chosen->block = block;
    chosen->planned = 0;
    chosen->length = length;
    chosen->fed = ++streams->clock;
    sha1_initialize(&chosen->sha1);
    return chosen;
}

BLOCK_STREAM_WRITE* block_stream_plan_write(BLOCK_STREAMS* streams) {
    for (BLOCK_STREAM_WRITE& w : streams->write)
        if (w.key == nullptr && w.slots == 0) return &w;
    return nullptr;
}

void block_stream_feed(BLOCK_STREAMS* streams, BLOCK_STREAM_WRITE* write, BLOCK_STREAM* stream, u32 bytes) {
    const u32 bit = 1u << static_cast<u32>(stream - streams->slot);
    // A write counts once per stream however often it feeds it, because end_write subtracts one
    // per bit. Slot 3 has bit 8.
    if ((write->slots & bit) == 0) {
        write->slots |= bit;
        ++stream->feeding;
    }
    stream->planned += bytes;
    stream->fed = ++streams->clock;
}

void block_stream_posted(BLOCK_STREAM_WRITE* write, const void* key) {
    if (write->slots != 0) write->key = key;
}

void block_stream_not_posted(BLOCK_STREAMS* streams, BLOCK_STREAM_WRITE* write) { end_write(streams, write, false); }

void block_stream_completed(BLOCK_STREAMS* streams, const void* key, int ok) {
    // Records not yet posted hold a null key and would match.
    if (key == nullptr) return;
    for (BLOCK_STREAM_WRITE& w : streams->write)
        if (w.key == key) return end_write(streams, &w, ok != 0);
}
