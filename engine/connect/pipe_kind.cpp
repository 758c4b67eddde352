// The per-PIPE_TYPE kind tables and the calls that dispatch through them.
#include "engine/connect/pipe_kind.h"

#include "engine/connect/kind_registry.h"

namespace {

// Routes pipe calls to whichever protocol module registered functions for the pipe's type.
// Registration fills this one shared registry, and the calls below look their slot up in it
// afresh, so replacing or removing a kind takes effect from the next call, even for pipes already
// open. A missing slot ends in a fixed result instead of a call through null.
KindRegistry<PIPE_KIND_OPS, PK_FIRST_TYPE, PK_LAST_TYPE> g_kinds;

// The slot of the pipe's kind, null when the pipe, kind or slot is missing.
template <typename Slot>
Slot slot_of(const DATA_PIPE* pipe, Slot PIPE_KIND_OPS::*slot) {
    // The null test must come before pipe_type is read; it also sends a null pipe down the same
    // path as an unregistered kind.
    return pipe == nullptr ? nullptr : g_kinds.slot(pipe->pipe_type, slot);
}

}  // namespace

int pk_register_pipe_kind(i32 pipe_type, const PIPE_KIND_OPS* ops) { return g_kinds.set(pipe_type, ops); }

const PIPE_KIND_OPS* pk_get_pipe_kind(i32 pipe_type) { return g_kinds.get(pipe_type); }

int pk_pipe_create(i32 pipe_type, void* owner, RESOURCE* resource, DATA_PIPE** out) {
    // No pipe exists yet, so the caller's type selects the kind directly; on -1 nothing is written
    // to *out.
    auto op = g_kinds.slot(pipe_type, &PIPE_KIND_OPS::create);
    return op == nullptr ? -1 : op(owner, resource, out);
}

int pk_pipe_open(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::open);
    return op == nullptr ? -1 : op(pipe);
}

int pk_pipe_close(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::close);
    // The pipe may be freed inside op, so nothing may read it after this call.
    return op == nullptr ? -1 : op(pipe);
}

u32 pk_pipe_get_speed(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::get_speed);
    return op == nullptr ? 0 : op(pipe);
}

int pk_pipe_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::change_ranges);
    // SUCCESS here can also mean that no kind received the range.
    return op == nullptr ? SUCCESS : op(pipe, range, cancel);
}

int pk_pipe_get_upload_speed(DATA_PIPE* pipe, u32* out) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::get_upload_speed);
    // A present slot is responsible for *out; the fallback writes it even for a null pipe, so out
    // must never be null.
    if (op != nullptr) return op(pipe, out);
    *out = 0;
    return SUCCESS;
}

int pk_pipe_get_peer_pipe_info(DATA_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::get_peer_pipe_info);
    return op == nullptr ? SUCCESS : op(pipe, out);
}

int pk_pipe_set_magnet_mode(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::set_magnet_mode);
    return op == nullptr ? SUCCESS : op(pipe);
}

int pk_pipe_update_can_download_range(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::update_can_download_range);
    return op == nullptr ? SUCCESS : op(pipe);
}

int pk_pipe_notify_have_piece(DATA_PIPE* pipe, u32 piece_index) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::notify_have_piece);
    return op == nullptr ? SUCCESS : op(pipe, piece_index);
}

int pk_pipe_is_ever_unchoke(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::is_ever_unchoke);
    // A null pipe also yields 1, so 1 alone does not prove that a peer unchoked it.
    return op == nullptr ? 1 : op(pipe);
}

int pk_pipe_is_transfer_by_tcp(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_KIND_OPS::is_transfer_by_tcp);
    return op == nullptr ? 1 : op(pipe);
}
