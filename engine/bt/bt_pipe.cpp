// BitTorrent peer pipe: the pipe kind of type 204, its handshake and message handlers, the
// download of the dispatcher's units in blocks, the upload of verified blocks and the 10-s timer.
// The device (bt_device.h) frames the stream; this file decides what each message does.
// Engine thread only; timers find their pipe by its id, so a late one for a closed pipe is a no-op.

#include "engine/bt/bt_pipe.h"

#include <string.h>

#include "async/msg.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_device_frame.h"
#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_resource.h"
#include "engine/bt/bt_tmp_file.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/data/data_buffer.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Null until init_bt_data_pipe has run and again after uninit_bt_data_pipe; bt_pipe_create refuses
// to work while it is null.
SLAB* g_pipes = nullptr;
SLAB* g_blocks = nullptr;    // BT_PIPE_BLOCK and the upload queue's BT_PIECE_REQUEST
// Singly linked through live_next with the newest pipe first. bt_pipe_create links a pipe in and
// bt_pipe_close takes it out before its record is freed, so a walk meets no freed record.
BT_PIPE* g_live = nullptr;
u32 g_live_count = 0;
// The next id to try. 0 is passed over when the counter wraps, and so is an id that a live pipe
// still holds.
u32 g_next_id = 1;
BT_PIPE_MAGNET_CALLS g_magnet = {};

// The cast relies on the DATA_PIPE head being the first thing in BT_PIPE. Null and pipes of
// another type give null, which the entry points turn into an error or a zero result.
BT_PIPE* pipe_of(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->pipe_type == PIPE_TYPE_BT ? reinterpret_cast<BT_PIPE*>(pipe) : nullptr;
}
// For ordinary pipes. The magnet handlers pass the same data_manager pointer to the g_magnet calls
// without this cast.
BT_DATA_MANAGER* owner_of(BT_PIPE* pipe) { return static_cast<BT_DATA_MANAGER*>(pipe->head.data_manager); }

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// Timers carry a pipe id instead of a pointer, and this linear search turns it back. Null means
// the pipe has been closed in the meantime.
BT_PIPE* find_live(u32 id) {
    for (BT_PIPE* p = g_live; p != nullptr; p = p->live_next)
        if (p->id == id) return p;
    return nullptr;
}

// Walks the links rather than the pipes, so the first entry needs no case of its own. The count
// changes only when the pipe was found.
void unlink_live(BT_PIPE* pipe) {
    for (BT_PIPE** at = &g_live; *at != nullptr; at = &(*at)->live_next) {
        if (*at == pipe) {
            *at = pipe->live_next;
            g_live_count--;
            return;
        }
    }
}

bool failed(const BT_PIPE* pipe) { return pipe->head.state == PIPE_STATE_FAILED; }

// state_change_time moves only on a real change: a second choke in a row does not restart it.
void set_state(BT_PIPE* pipe, i32 state) {
    if (pipe->head.state == state) return;
    pipe->head.state = state;
    pipe->head.state_change_time = now_ms();
}

// Clamped to 1..BT_PIPE_REQUEST_UNITS_MAX. The upper end matters because take_unit appends to the
// units array without a check of its own; the lower end keeps a pipe from never asking for
// anything.
u32 request_units_setting() {
    int value = BT_PIPE_REQUEST_UNITS_DEFAULT;
    settings_get_int_item("bt.pipe_request_units", &value);
    if (value < 1) value = 1;
    if (value > BT_PIPE_REQUEST_UNITS_MAX) value = BT_PIPE_REQUEST_UNITS_MAX;
    return static_cast<u32>(value);
}

// ---- sending ----

// A builder's message to the peer (its result and outs); the device owns it from here. The outs
// are read here, after the builder has run.
int send_built(BT_PIPE* pipe, int built, char** buffer, const u32* length, u32 limited = 0) {
    // A failed builder left no message to send or free, so its error goes straight back.
    if (built != SUCCESS) return built;
    // Without a device nobody takes the buffer over, so it is freed here.
    if (pipe->device == nullptr) {
        yb_free(*buffer);
        return ERR_INVALID_ARGUMENT;
    }
    return bt_device_send(pipe->device, *buffer, *length, limited);
}

int send_interested(BT_PIPE* pipe) {
    char* out = nullptr;
    u32 length = 0;
    return send_built(pipe, bt_build_interested_cmd(&out, &length, 1), &out, &length);
}

// A cancel names the same index, begin and length as the request it withdraws, so one record
// serves both messages.
int send_request(BT_PIPE* pipe, const BT_PIECE_REQUEST* request, bool cancel) {
    char* out = nullptr;
    u32 length = 0;
    int built = cancel ? bt_build_cancel_cmd(&out, &length, request) : bt_build_request_cmd(&out, &length, request);
    return send_built(pipe, built, &out, &length);
}

// ---- units in flight ----

BT_PIPE_UNIT* unit_of(BT_PIPE* pipe, u32 unit) {
    // Finds dropped entries too; a caller that wants live units only has to test the flag, as
    // in_flight does.
    for (u32 i = 0; i < pipe->unit_count; ++i)
        if (pipe->units[i].unit == unit) return &pipe->units[i];
    return nullptr;
}

// Closes the gap and keeps the order, which hand_over relies on for oldest first. Pointers to
// entries from i on refer to other units afterwards.
void remove_unit_at(BT_PIPE* pipe, u32 i) {
    memmove(&pipe->units[i], &pipe->units[i + 1], (pipe->unit_count - i - 1) * sizeof(BT_PIPE_UNIT));
    pipe->unit_count--;
}

// The dispatcher sees the units in flight as the current download range, what it has asked the
// peer for as requested_end, and the units in flight with the assigned rest as what the pipe still
// fetches: without the last, a pipe at work looks idle and every round hands it units it (or
// another pipe) already has in flight, which the peer then sends twice.
void refresh_download_range(BT_PIPE* pipe) {
    RANGE_LIST* fetching = &pipe->head.uncomplete_ranges;
    range_list_clear(fetching);
    if (pipe->assigned.num > 0) range_list_add_range(fetching, &pipe->assigned, nullptr, nullptr);
    for (u32 i = 0; i < pipe->unit_count; ++i) {
        // A dropped unit is waiting only for its read to end; its data will not be delivered, so
        // it does not count as being fetched.
        if (pipe->units[i].dropped) continue;
        const RANGE one = {pipe->units[i].unit, 1};
        range_list_add_range(fetching, &one, nullptr, nullptr);
    }
    if (pipe->unit_count == 0) {
        pipe->head.requested_end = 0;
        dp_clear_bt_download_range(&pipe->head);
        return;
    }
    const u32 first = pipe->units[0].unit;
    const u32 last = pipe->units[pipe->unit_count - 1].unit;
    pipe->head.requested_end = last + 1;
    // Units 40, 41 and 42 give requested_end 43 and the range {40, 3}. After a new assignment
    // further back the last entry can have a lower index than the first; the subtraction would
    // then wrap, so the range shrinks to the first unit alone.
    const RANGE range = {first, last >= first ? last - first + 1 : 1};
    dp_set_bt_download_range(&pipe->head, &range);
}

// A dropped entry counts as not in flight, so that its unit can be asked for again.
bool in_flight(BT_PIPE* pipe, u32 unit) {
    const BT_PIPE_UNIT* found = unit_of(pipe, unit);
    return found != nullptr && !found->dropped;
}

// Compares unit indexes, as the receiving block stores its unit's index and not a pointer into the
// array, whose entries move.
bool busy_unit(const BT_PIPE* pipe, const BT_PIPE_UNIT* unit) {
    return pipe->receiving != nullptr && pipe->receiving->unit == unit->unit;
}

// Empties the list of requests not yet answered. The block being received left that list in
// on_piece and is not touched here. A cancel that cannot be sent does not stop the clean-up.
void free_blocks(BT_PIPE* pipe, bool send_cancel) {
    void* element = nullptr;
    while (list_pop(&pipe->outstanding, &element) == SUCCESS && element != nullptr) {
        auto* block = static_cast<BT_PIPE_BLOCK*>(element);
        if (send_cancel) send_request(pipe, &block->request, true);
        mpool_free_slip(g_blocks, block);
    }
}

// Units in flight that run on without a gap into the assigned range go back to its front.
void give_back_units(BT_PIPE* pipe) {
    u32 first = 0, count = 0;
    for (u32 i = 0; i < pipe->unit_count; ++i) {
        const BT_PIPE_UNIT& unit = pipe->units[i];
        if (unit.dropped) continue;
        // Any gap between the units gives nothing back, since one RANGE cannot describe two pieces
        // of work.
        if (count > 0 && unit.unit != first + count) return;
        if (count == 0) first = unit.unit;
        count++;
    }
    // With units 10, 11 and 12 in flight and {13, 4} assigned, the sum 10 + 3 meets 13 and the
    // range becomes {10, 7}. With nothing assigned it becomes {10, 3}. If {20, 4} were assigned it
    // would stay as it is.
    if (count == 0 || (pipe->assigned.num > 0 && first + count != pipe->assigned.index)) return;
    pipe->assigned = RANGE{first, pipe->assigned.num + count};
}

// Drops every unit in flight and its requests. The unit whose block is being read stays, marked
// dropped, until that read ends. Units that follow on the assigned range go back to its front, so
// that an unchoke asks for them again.
void drop_units(BT_PIPE* pipe, bool send_cancel, bool give_back) {
    free_blocks(pipe, send_cancel);
    // Must run before the loop, which removes the entries it reads. A busy unit is not yet marked
    // dropped at this point, so it goes back as well and is asked for afresh.
    if (give_back) give_back_units(pipe);
    // The index advances only past a unit that stays; a removal moves the next entry into place i.
    for (u32 i = 0; i < pipe->unit_count;) {
        BT_PIPE_UNIT* unit = &pipe->units[i];
        if (busy_unit(pipe, unit)) {
            // The device is still using the unit's block, so its buffer cannot be freed yet.
            // bt_pipe_on_block frees it and removes the entry when the read ends.
            unit->dropped = 1;
            ++i;
            continue;
        }
        if (unit->buffer != nullptr) pi_free_data_buffer(&pipe->head, &unit->buffer, unit->buffer_size);
        remove_unit_at(pipe, i);
    }
    refresh_download_range(pipe);
}

// Carries take_unit's state through bt_split_blocks to add_block; count ends up as the unit's
// blocks_left.
struct SplitContext {
    BT_PIPE* pipe;
    u32 unit;
    u32 count;
    int error;
};

// Runs for one block of a unit: records the request in outstanding, then sends it. The record
// comes first so that a block message finds its request in on_piece.
int add_block(void* ctx, const BT_PIECE_REQUEST* request) {
    auto* split = static_cast<SplitContext*>(ctx);
    BT_PIPE_BLOCK* block = nullptr;
    int ret = mpool_take_record(g_blocks, &block);
    if (ret != SUCCESS) return ret;
    block->request = *request;
    block->unit = split->unit;
    ret = list_push(&split->pipe->outstanding, block);
    if (ret != SUCCESS) {
        // The list did not take the record, so it still belongs to this method.
        mpool_free_slip(g_blocks, block);
        return ret;
    }
    split->count++;
    split->pipe->head.last_data_time = now_ms();
    // If the send fails, the block is already listed and counted; free_blocks releases it with the
    // others.
    return send_request(split->pipe, request, false);
}

// The next assigned unit in flight: its torrent bytes split into blocks, each asked for.
int take_unit(BT_PIPE* pipe) {
    const RANGE one = {pipe->assigned.index, 1};
    // The range is shortened before any check, so the loop in request_data also moves on over
    // units that are skipped.
    pipe->assigned.index++;
    pipe->assigned.num--;
    // A unit of the range in flight already (a range given again over it): asked for once.
    if (in_flight(pipe, one.index)) return SUCCESS;
    EXACT_RANGE bytes = {0, 0};
    dp_switch_range_2_bt_range(&pipe->head, &one, &bytes);
    if (bytes.length == 0 || bytes.length > DATA_UNIT_SIZE) return SUCCESS;  // nothing of the torrent in it
    // There must be room: request_data calls this only while unit_count is below unit_limit.
    BT_PIPE_UNIT* unit = &pipe->units[pipe->unit_count++];
    memset(unit, 0, sizeof *unit);
    unit->unit = one.index;
    unit->offset = bytes.position;
    unit->length = static_cast<u32>(bytes.length);
    SplitContext split = {pipe, one.index, 0, SUCCESS};
    int ret = bt_split_blocks(&pipe->layout, unit->offset, unit->length, add_block, &split);
    // Set once the split has counted the blocks. Until then it is 0 from the memset, and hand_over
    // also demands a buffer, so an entry without data does not pass for a whole one.
    unit->blocks_left = split.count;
    return ret;
}

// Tops the pipe up to unit_limit units in flight. It runs after an unchoke, after a new range and
// after each block, so a finished unit is replaced at once.
int request_data(BT_PIPE* pipe) {
    // While choked or not yet connected the assigned range is simply kept; the unchoke message
    // brings control back here.
    if (pipe->head.state != PIPE_STATE_DOWNLOADING) return SUCCESS;
    while (pipe->unit_count < pipe->unit_limit && pipe->assigned.num > 0) {
        int ret = take_unit(pipe);
        if (ret != SUCCESS) return ret;
        // Sending can fail the pipe on the way; no further units are taken then.
        if (failed(pipe)) return SUCCESS;
    }
    refresh_download_range(pipe);
    // The notice goes out when nothing is left to assign, while units may still be in flight, so a
    // new range can arrive before the pipe runs dry. If it leads back through
    // bt_pipe_change_ranges, the nested call still asks for its units, but the flag keeps it from
    // notifying again.
    if (pipe->assigned.num == 0 && !pipe->notifying) {
        pipe->notifying = 1;
        pi_notify_dispatch_data_finish(&pipe->head);
        pipe->notifying = 0;
    }
    return SUCCESS;
}

// Whole units at the front go to the data side, oldest first.
void hand_over(BT_PIPE* pipe) {
    // Only the front is looked at: with units 5 and 6 in flight, a complete 6 waits until 5 is
    // complete too.
    while (pipe->unit_count > 0 && pipe->units[0].blocks_left == 0 && !pipe->units[0].dropped &&
           pipe->units[0].buffer != nullptr) {
        // Copied and removed first, because removal overwrites the slot and the data side may call
        // back into the pipe, which must no longer see this unit.
        BT_PIPE_UNIT unit = pipe->units[0];
        remove_unit_at(pipe, 0);
        const RANGE range = {unit.unit, 1};
        pi_put_data(&pipe->head, &range, &unit.buffer, unit.length, unit.buffer_size, pipe->head.resource);
        // The pointer went over by address. If it is still set afterwards, the data side did not
        // take the buffer and it is freed here.
        if (unit.buffer != nullptr) pi_free_data_buffer(&pipe->head, &unit.buffer, unit.buffer_size);
    }
    refresh_download_range(pipe);
}

// ---- receiving a block ----

bool pool_exhausted(int ret) { return ret == ERR_OUT_OF_MEMORY || ret == DATA_BUFFER_ERR_FULL; }

// Declared early because the timer handler and read_receiving refer to each other.
int on_buffer_timer(MSG_INFO* info, int result, i16, u32, u32);

// Reads the receiving block into its unit's buffer, taking the buffer first when the unit has none.
int read_receiving(BT_PIPE* pipe) {
    BT_PIPE_BLOCK* block = pipe->receiving;
    BT_PIPE_UNIT* unit = unit_of(pipe, block->unit);
    if (unit == nullptr) return -1;
    // The block's bytes are in the stream whether wanted or not, so they are read past to reach
    // the next message head.
    if (unit->dropped) return bt_device_skip(pipe->device, block->request.length) == SUCCESS ? BT_DEVICE_TAKEN_BLOCK : -1;
    if (unit->buffer == nullptr) {
        u32 size = DATA_UNIT_SIZE;
        int ret = pi_get_data_buffer(&pipe->head, &unit->buffer, &size);
        // A shortage of buffers does not fail the pipe. The block stays in receiving, a one-shot
        // timer is started and its handler calls this method again. The timer gets the pipe's id,
        // so it may outlive the pipe.
        if (pool_exhausted(ret)) {
            unit->buffer = nullptr;
            pipe_set_err_get_buffer(&pipe->head, 1);
            ret = bt_device_start_timer(on_buffer_timer, 1, BT_PIPE_BUFFER_WAIT_MS, pipe->id, &pipe->buffer_timer);
            return ret == SUCCESS ? BT_DEVICE_TAKEN_WAIT : ret;
        }
        if (ret != SUCCESS) return ret;
        // The buffer has to hold all torrent bytes of the unit. It is returned with the local
        // size, as buffer_size is stored only once the buffer is accepted.
        if (unit->buffer == nullptr || size < unit->length) {
            if (unit->buffer != nullptr) pi_free_data_buffer(&pipe->head, &unit->buffer, size);
            return -1;
        }
        unit->buffer_size = size;
    }
    // Widened before the multiplication: piece 20,000 of 262,144 bytes starts at 5,242,880,000,
    // which does not fit in 32 bits.
    const u64 start = static_cast<u64>(block->request.index) * pipe->layout.piece_length + block->request.begin;
    // The first test keeps the subtraction from wrapping. For a unit at offset 81,920 with 16,384
    // bytes, a block at 90,112 of 8,192 bytes ends exactly at the unit's end and is read to buffer
    // + 8,192; one byte further on it would be refused.
    if (start < unit->offset || start - unit->offset + block->request.length > unit->length) return -1;
    int ret = bt_device_read_block(pipe->device, unit->buffer + (start - unit->offset), block->request.length);
    return ret == SUCCESS ? BT_DEVICE_TAKEN_BLOCK : ret;
}

int on_buffer_timer(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED || info == nullptr) return 0;
    BT_PIPE* pipe = find_live(info->device_id);
    if (pipe == nullptr || failed(pipe) || pipe->receiving == nullptr) return 0;
    // The one-shot timer has fired, so its id is cleared, and before the retry, which may store
    // the id of a new timer.
    pipe->buffer_timer = 0;
    int ret = read_receiving(pipe);
    // Three outcomes: the read started and the shortage flag is cleared; there is still no buffer
    // and a new timer is already running; or a real error ends the pipe.
    if (ret == BT_DEVICE_TAKEN_BLOCK) pipe_set_err_get_buffer(&pipe->head, 0);
    else if (ret != BT_DEVICE_TAKEN_WAIT) bt_pipe_fail(pipe, ret);
    return 0;
}

// Takes the whole message with its length prefix, unlike the other handlers, since the prefix
// tells how many block bytes follow. The result tells the device whether those bytes are being
// read or a buffer is awaited.
int on_piece(BT_PIPE* pipe, const u8* message, u32 count) {
    u32 length = 0, index = 0, begin = 0;
    if (bt_extract_message_length(message, count, &length) != SUCCESS) return -1;
    if (bt_extract_piece_cmd(message + 4, count - 4, &index, &begin) != SUCCESS) return -1;
    for (LIST_NODE* n = pipe->outstanding.next; n != &pipe->outstanding; n = n->next) {
        auto* block = static_cast<BT_PIPE_BLOCK*>(n->element);
        if (block->request.index != index || block->request.begin != begin) continue;
        // The block's bytes are only those asked for: any other length would put the next
        // message head inside them.
        if (!bt_piece_message_fits(length, &block->request)) return -1;
        list_erase(&pipe->outstanding, n);
        // From here the block belongs to receiving and no longer to outstanding; bt_pipe_on_block
        // or bt_pipe_close frees it.
        pipe->receiving = block;
        return read_receiving(pipe);
    }
    // Not asked for, or cancelled: read and dropped.
    int ret = bt_device_skip(pipe->device, length - BT_PIECE_HEAD_SIZE);
    return ret == SUCCESS ? BT_DEVICE_TAKEN_BLOCK : ret;
}

// ---- uploading ----

void free_upload_read(BT_PIPE* pipe) {
    yb_free(pipe->upload_read);
    yb_free(pipe->upload_buffer);
    // Clearing the pointers also makes on_upload_done ignore a late completion, which no longer
    // matches upload_read.
    pipe->upload_read = nullptr;
    pipe->upload_buffer = nullptr;
}

// Frees the read and the request it served, and leaves the pipe ready for the next queued one.
void end_pending_upload(BT_PIPE* pipe) {
    free_upload_read(pipe);
    if (pipe->pending_upload != nullptr) mpool_free_slip(g_blocks, pipe->pending_upload);
    pipe->pending_upload = nullptr;
}

// Declared early: a finished read starts the next one through upload_step, which in turn names
// on_upload_done as its completion.
void upload_step(BT_PIPE* pipe);

void on_upload_done(DATA_PIPE* head, BT_UPLOAD_READ* read, char* buffer, int result, u32 length) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || read != pipe->upload_read) return;
    // Only the read's memory goes here. The request stays in pending_upload for cancel_uploads to
    // free, and no new read starts in the middle of a cancellation.
    if (result == BT_UPLOAD_ERR_READ_CANCELLED) {
        free_upload_read(pipe);
        return;
    }
    // A short or failed read sends nothing to the peer; its request is dropped below and the queue
    // goes on.
    if (result == SUCCESS && length == pipe->pending_upload->length && !failed(pipe)) {
        char* out = nullptr;
        u32 out_length = 0;
        int ret = send_built(pipe, bt_build_piece_cmd(&out, &out_length, pipe->pending_upload, buffer), &out,
                             &out_length, 1);
        if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    }
    end_pending_upload(pipe);
    if (!failed(pipe)) upload_step(pipe);
}

// Keeps at most one read under way per pipe. It loops only over requests that fail at once; a
// started read returns and on_upload_done continues.
void upload_step(BT_PIPE* pipe) {
    while (pipe->pending_upload == nullptr && list_size(&pipe->upload_queue) > 0) {
        void* element = nullptr;
        list_pop(&pipe->upload_queue, &element);
        auto* request = static_cast<BT_PIECE_REQUEST*>(element);
        pipe->pending_upload = request;
        void* read = nullptr;
        void* buffer = nullptr;
        if (yb_malloc(sizeof(BT_UPLOAD_READ), &read) != SUCCESS || yb_malloc(request->length, &buffer) != SUCCESS) {
            yb_free(read);
            end_pending_upload(pipe);
            continue;
        }
        pipe->upload_read = static_cast<BT_UPLOAD_READ*>(read);
        pipe->upload_buffer = static_cast<char*>(buffer);
        // Position in the torrent, widened to 64 bits before the multiplication for the same
        // reason as in read_receiving.
        pipe->upload_read->start = static_cast<u64>(request->index) * pipe->layout.piece_length + request->begin;
        pipe->upload_read->length = request->length;
        int ret = bt_upload_read(owner_of(pipe), pipe->upload_read, pipe->upload_buffer, request->length,
                                 on_upload_done, &pipe->head);
        if (ret == SUCCESS) return;
        if (ret == BT_UPLOAD_ERR_READ_PENDING) {
            // Put back; the peer's next request tries again.
            free_upload_read(pipe);
            // The request goes back to the queue, so pending_upload is cleared by hand;
            // end_pending_upload would free the record.
            pipe->pending_upload = nullptr;
            if (list_push(&pipe->upload_queue, request) != SUCCESS) mpool_free_slip(g_blocks, request);
            return;
        }
        // Any other error costs this request only, and the loop tries the next.
        end_pending_upload(pipe);
    }
}

void cancel_uploads(BT_PIPE* pipe) {
    if (pipe->pending_upload != nullptr) {
        // Comes before the memory is freed, since the read fills upload_buffer. The cancelled
        // completion leaves the request behind, and the next call frees it.
        bt_upload_cancel_read(&pipe->head);  // a cancelled read's completion has run by now
        end_pending_upload(pipe);
    }
    void* element = nullptr;
    while (list_pop(&pipe->upload_queue, &element) == SUCCESS && element != nullptr)
        mpool_free_slip(g_blocks, element);
}

int on_request(BT_PIPE* pipe, const u8* payload, u32 count) {
    // A request can cross a choke on the wire, so it is ignored here rather than treated as an
    // error.
    if (pipe->head.upload_state != BT_UPLOAD_UNCHOKED) return SUCCESS;
    BT_PIECE_REQUEST request;
    if (bt_extract_request_cmd(payload, count, &request) != SUCCESS) return -1;
    if (!bt_is_valid_upload_request(&pipe->layout, &request)) return -1;
    // Pieces not yet verified are not served; the request is passed over and the connection stays
    // up.
    if (!bdm_is_piece_ok(owner_of(pipe), request.index)) return SUCCESS;
    // The one being read counts: at most 33 requests wait in all.
    const u32 waiting = list_size(&pipe->upload_queue) + (pipe->pending_upload != nullptr ? 1 : 0);
    if (waiting >= BT_PIPE_UPLOAD_QUEUE_MAX) return SUCCESS;
    BT_PIECE_REQUEST* queued = nullptr;
    int ret = mpool_take_record(g_blocks, &queued);
    // Running out of records, or failing to queue one, costs the peer this request and not the
    // connection.
    if (ret != SUCCESS) return SUCCESS;
    *queued = request;
    if (list_push(&pipe->upload_queue, queued) != SUCCESS) {
        mpool_free_slip(g_blocks, queued);
        return SUCCESS;
    }
    // Starts the read at once when none is pending; otherwise this does nothing and the request
    // waits its turn.
    upload_step(pipe);
    return SUCCESS;
}

// Withdraws a request still in the queue, matched on all three fields. One whose read has started
// is not searched for and is still answered. A cancel that cannot be parsed is ignored.
int on_cancel(BT_PIPE* pipe, const u8* payload, u32 count) {
    BT_PIECE_REQUEST request;
    if (bt_extract_cancel_cmd(payload, count, &request) != SUCCESS) return SUCCESS;
    for (LIST_NODE* n = pipe->upload_queue.next; n != &pipe->upload_queue; n = n->next) {
        auto* queued = static_cast<BT_PIECE_REQUEST*>(n->element);
        if (queued->index == request.index && queued->begin == request.begin && queued->length == request.length) {
            list_erase(&pipe->upload_queue, n);
            mpool_free_slip(g_blocks, queued);
            return SUCCESS;
        }
    }
    return SUCCESS;
}

// ---- what the peer has ----

int add_range(void* ctx, u64 start, u64 length) {
    const EXACT_RANGE range = {start, length};
    return dp_add_bt_can_download_ranges(static_cast<DATA_PIPE*>(ctx), &range);
}

// Derives the downloadable ranges from the peer's bitfield and the layout. The old ranges are
// cleared first, and the uncomplete ranges are adjusted only after the new ones are in place.
// Interested is then sent whatever the peer has.
int rebuild_can_download(BT_PIPE* pipe) {
    dp_clear_can_download_ranges_list(&pipe->head);
    int ret = bt_for_each_peer_run(&pipe->layout, &pipe->peer_bitfield, add_range, &pipe->head);
    if (ret != SUCCESS) return ret;
    dp_adjust_uncomplete_2_can_download_ranges(&pipe->head);
    return send_interested(pipe);
}

// Replaces the whole bitfield. piece_count must be known by now, which bt_pipe_on_connect sees to
// before the handshake goes out.
int on_bitfield(BT_PIPE* pipe, const u8* payload, u32 count) {
    const u8* bits = nullptr;
    u32 bit_bytes = 0;
    if (bt_extract_bitfield_cmd(payload, count, &bits, &bit_bytes) != SUCCESS) return -1;
    if (bitmap_from_bits(&pipe->peer_bitfield, bits, bit_bytes, pipe->layout.piece_count) != SUCCESS) return -1;
    return rebuild_can_download(pipe);
}

// Adds one piece's range to what is there instead of rebuilding everything, and sends no
// interested message.
int on_have(BT_PIPE* pipe, const u8* payload, u32 count) {
    u32 piece = 0;
    if (bt_extract_have_cmd(payload, count, &piece) != SUCCESS || piece >= pipe->layout.piece_count) return -1;
    // The bit is set first because bt_have_range is given the bitfield along with the piece.
    if (bitmap_set(&pipe->peer_bitfield, piece, 1) != SUCCESS) return -1;
    u64 start = 0, length = 0;
    if (bt_have_range(&pipe->layout, &pipe->peer_bitfield, piece, &start, &length) != SUCCESS) return -1;
    return add_range(&pipe->head, start, length);
}

// ---- handshake and timer ----

int on_pipe_timer(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED || info == nullptr) return 0;
    BT_PIPE* pipe = find_live(info->device_id);
    if (pipe == nullptr || failed(pipe)) return 0;
    const u32 now = now_ms();
    // last_recv_time is renewed by bt_pipe_dispatch, so this measures the time since the last
    // message of any kind, keepalives included.
    if (yb_time_elapsed(pipe->last_recv_time, now) > BT_PIPE_SILENCE_MS) {
        bt_pipe_fail(pipe, -1);
        return 0;
    }
    // bt_pipe_on_sent renews last_send_time, so a pipe that is sending anyway needs no keepalives.
    if (yb_time_elapsed(pipe->last_send_time, now) >= BT_PIPE_KEEPALIVE_MS) {
        char* out = nullptr;
        u32 length = 0;
        int ret = send_built(pipe, bt_build_keepalive_cmd(&out, &length), &out, &length);
        if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    }
    return 0;
}

int on_handshake(BT_PIPE* pipe, const u8* message, u32 count) {
    // A second handshake on the same connection is an error.
    if (pipe->handshake_done) return -1;
    if (bt_check_peer_handshake(message, count, pipe->info_hash, pipe->magnet_mode, pipe->peer_id) != SUCCESS)
        return -1;
    pipe->handshake_done = 1;
    char* out = nullptr;
    u32 length = 0;
    // A magnet pipe only fetches metadata: it announces its extensions and gets neither the
    // periodic timer nor a bitfield.
    if (pipe->magnet_mode) return send_built(pipe, bt_build_ex_handshake_cmd(&out, &length), &out, &length);
    int ret = bt_device_start_timer(on_pipe_timer, MSG_NOTICE_FOREVER, BT_PIPE_TIMER_MS, pipe->id, &pipe->pipe_timer);
    if (ret != SUCCESS) return ret;
    const BITMAP* verified = bdm_get_complete_bitmap(owner_of(pipe));
    // The protocol allows a bitfield only as the first message after the handshake, so it goes out
    // before anything else here.
    if (verified != nullptr && pipe->layout.piece_count > 0) {
        ret = send_built(pipe, bt_build_bitfield_cmd(&out, &length, verified), &out, &length);
        if (ret != SUCCESS) return ret;
    }
    if (bt_is_bitcomet_peer(pipe->peer_id)) {
        ret = send_built(pipe, bt_build_a0_cmd(&out, &length), &out, &length);
        if (ret == SUCCESS) ret = send_built(pipe, bt_build_a1_cmd(&out, &length), &out, &length);
    }
    return ret;
}

// The peer's extension handshake: its metadata size and id, checked, then every piece asked at once.
int on_ex_handshake(BT_PIPE* pipe, const u8* payload, u32 n) {
    // A repeated extension handshake is ignored once the metadata has been asked for, so the
    // pieces are not requested twice.
    if (pipe->metadata_asked || g_magnet.set_metadata_size == nullptr) return SUCCESS;
    u8 id = 0;
    u64 size = 0;
    if (bt_extract_ex_handshake_cmd(payload, n, &id, &size) != SUCCESS) return BT_ERR_MESSAGE_LENGTH;
    u32 pieces = 0;
    int ret = bt_check_ex_handshake(id, size, &pieces);
    if (ret != SUCCESS) return ret;
    // The size and piece count reach the magnet owner before the first request leaves, so it knows
    // them when data arrives.
    ret = g_magnet.set_metadata_size(pipe->head.data_manager, &pipe->head, static_cast<u32>(size), pieces, id);
    if (ret != SUCCESS) return ret;
    pipe->metadata_asked = 1;
    for (u32 piece = 0; piece < pieces && ret == SUCCESS; piece++) {
        char* out = nullptr;
        u32 length = 0;
        // The requests carry the id the peer announced for itself. The first failed send ends the
        // loop and is returned.
        ret = send_built(pipe, bt_build_metadata_request_cmd(&out, &length, id, piece), &out, &length);
    }
    return ret;
}

int on_metadata(BT_PIPE* pipe, const u8* payload, u32 n) {
    // Metadata that was not asked for is an error, as its size has not been agreed on.
    if (!pipe->metadata_asked || g_magnet.write_data == nullptr) return BT_ERR_METADATA_MESSAGE;
    u32 piece = 0;
    const u8* raw = nullptr;
    u32 raw_len = 0;
    const int ret = bt_extract_metadata(payload, n, &piece, &raw, &raw_len);
    if (ret != SUCCESS) return ret;
    return g_magnet.write_data(pipe->head.data_manager, &pipe->head, piece, raw, raw_len);
}

int dispatch_magnet(BT_PIPE* pipe, const u8* message, u32 count) {
    // Six bytes are the least that can be told apart: the 4-byte length, the message id and the
    // extended id. Ordinary messages are ignored, so an unchoke does not start a download on a
    // magnet pipe.
    if (count < 6 || message[4] != BT_MSG_EXTENDED) return SUCCESS;
    const u8 extended = message[5];
    if (extended == BT_EXTENDED_HANDSHAKE_ID) return on_ex_handshake(pipe, message + 4, count - 4);
    if (extended == BT_UT_METADATA_ID) return on_metadata(pipe, message + 4, count - 4);
    return SUCCESS;
}

// The caller has made sure that count is at least 5, so the id byte is there. For a piece message
// the result tells the device what to do with the block; the other handlers return 0 or an error.
int dispatch_message(BT_PIPE* pipe, const u8* message, u32 count) {
    const u8* payload = message + 4;  // from the id byte on, as the parsers take it
    const u32 n = count - 4;
    char* out = nullptr;
    u32 length = 0;
    switch (message[4]) {
    case BT_MSG_CHOKE:
        set_state(pipe, PIPE_STATE_CHOKED);
        // No cancels are sent, since under the protocol a choke already discards the requests. The
        // units return to the assigned range where they adjoin it, for the next unchoke.
        drop_units(pipe, false, true);
        return SUCCESS;
    case BT_MSG_UNCHOKE:
        pipe->ever_unchoked = 1;
        set_state(pipe, PIPE_STATE_DOWNLOADING);
        pipe->head.last_data_time = now_ms();
        return request_data(pipe);
    case BT_MSG_INTERESTED:
        // Only registers the pipe for uploading under its torrent. Requests are served once
        // bt_pipe_choke_remote has unchoked the peer.
        bt_upload_add_pipe(pipe->info_hash, &pipe->head);
        return SUCCESS;
    case BT_MSG_NOT_INTERESTED:
        pipe->head.upload_state = BT_UPLOAD_NOT_INTERESTED;
        return SUCCESS;
    case BT_MSG_HAVE:
        return on_have(pipe, payload, n);
    case BT_MSG_BITFIELD:
        return on_bitfield(pipe, payload, n);
    case BT_MSG_REQUEST:
        return on_request(pipe, payload, n);
    case BT_MSG_PIECE:
        return on_piece(pipe, message, count);
    case BT_MSG_CANCEL:
        return on_cancel(pipe, payload, n);
    case BT_MSG_PRIVATE_A1:
        return send_built(pipe, bt_build_a1_answer_cmd(&out, &length), &out, &length);
    default:
        return SUCCESS;  // port, extended outside magnet mode, private and unknown messages
    }
}

// ---- the pipe kind ----

int kind_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 cancel) { return bt_pipe_change_ranges(pipe, range, cancel); }

// Filled by position, so the order must follow PIPE_KIND_OPS; the null entry is an operation this
// kind does not provide.
const PIPE_KIND_OPS kKind = {
    bt_pipe_create,
    bt_pipe_open,
    bt_pipe_close,
    bt_pipe_get_speed,
    bt_pipe_change_ranges,
    bt_pipe_get_upload_speed,
    bt_pipe_is_ever_unchoke,
    bt_pipe_get_peer_pipe_info,
    nullptr,
    bt_pipe_set_magnet_mode,
    bt_pipe_update_can_download_range,
    bt_pipe_notify_have_piece,
};

}  // namespace

// The table is copied, so the caller's need not live on. Null empties it, after which a magnet
// pipe fails when it connects.
void bt_pipe_set_magnet_calls(const BT_PIPE_MAGNET_CALLS* calls) { g_magnet = calls != nullptr ? *calls : BT_PIPE_MAGNET_CALLS{}; }

// Creates the pools before it registers the kind, so a pipe cannot be asked for without them.
// Pools that exist already are kept. An error at any step undoes the rest through
// uninit_bt_data_pipe.
int init_bt_data_pipe(void) {
    int ret = SUCCESS;
    if (g_pipes == nullptr) ret = mpool_create_slab(sizeof(BT_PIPE), BT_PIPE_POOL_COUNT, 0, &g_pipes);
    if (ret == SUCCESS && g_blocks == nullptr) ret = mpool_create_slab(sizeof(BT_PIPE_BLOCK), 128, 0, &g_blocks);
    if (ret == SUCCESS) ret = bt_tmp_file_init_node_pool();
    if (ret == SUCCESS) ret = pk_register_pipe_kind(PIPE_TYPE_BT, &kKind);
    if (ret == SUCCESS) ret = pft_register_change_range_handler(pft_get_bt_pipe_function_table(), kind_change_ranges);
    if (ret != SUCCESS) {
        uninit_bt_data_pipe();
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

// The handlers are unregistered first, so no new pipe comes in while the pools go. Also runs after
// a partial init, hence the null checks.
int uninit_bt_data_pipe(void) {
    pft_register_change_range_handler(pft_get_bt_pipe_function_table(), nullptr);
    pk_register_pipe_kind(PIPE_TYPE_BT, nullptr);
    // Pipes still open belong to connect managers that have stopped already; their records go
    // with the pools.
    g_live = nullptr;
    g_live_count = 0;
    bt_tmp_file_uninit_node_pool();
    if (g_blocks != nullptr) mpool_destory_slab(g_blocks);
    if (g_pipes != nullptr) mpool_destory_slab(g_pipes);
    g_blocks = nullptr;
    g_pipes = nullptr;
    return SUCCESS;
}

int bt_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** out) {
    // *out must be null on entry, which keeps a caller from overwriting a pipe it still holds.
    if (out == nullptr || *out != nullptr || resource == nullptr || resource->resource_type != RESOURCE_TYPE_BT ||
        g_pipes == nullptr)
        return ERR_INVALID_ARGUMENT;
    BT_PIPE* pipe = nullptr;
    int ret = mpool_take_record(g_pipes, &pipe);
    if (ret != SUCCESS) return ret;
    // The rest of the set-up relies on zeros: no device, no timers, no units, and all flags off.
    memset(pipe, 0, sizeof *pipe);
    ret = init_pipe_info(&pipe->head, PIPE_TYPE_BT, resource, owner);
    if (ret != SUCCESS) {
        mpool_free_slip(g_pipes, pipe);
        return ret;
    }
    pipe->head.upload_state = BT_UPLOAD_CHOKED;
    bitmap_init(&pipe->peer_bitfield);
    list_init(&pipe->outstanding);
    list_init(&pipe->upload_queue);
    // Read once per pipe, so a changed setting applies to pipes created afterwards.
    pipe->unit_limit = request_units_setting();
    while (g_next_id == 0 || find_live(g_next_id) != nullptr) ++g_next_id;
    pipe->id = g_next_id++;
    pipe->live_next = g_live;
    g_live = pipe;
    g_live_count++;
    *out = &pipe->head;
    return SUCCESS;
}

// Has to come before the connection is up: bt_pipe_on_connect picks the info hash source, the
// bitfield and the handshake by this flag.
int bt_pipe_set_magnet_mode(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->magnet_mode = 1;
    return SUCCESS;
}

int bt_pipe_open(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || pipe->device != nullptr) return ERR_INVALID_ARGUMENT;
    int ret = bt_device_create(pipe, &pipe->device);
    if (ret != SUCCESS) return ret;
    // Set before the connect call, so that a result delivered to bt_pipe_on_connect is not
    // overwritten.
    set_state(pipe, PIPE_STATE_CONNECTING);
    const auto* peer = reinterpret_cast<const BT_RESOURCE*>(head->resource);
    ret = bt_device_connect(pipe->device, peer->ip, peer->port);
    if (ret != SUCCESS) {
        // The device is given up and the pointer cleared, so that the pipe can be opened again.
        bt_device_close(pipe->device, nullptr, 0);
        pipe->device = nullptr;
    }
    return ret;
}

// Takes over the torrent's layout and hash, then sends the handshake and starts reading the
// peer's. The layout has to come first, because the bitfield is sized from its piece count.
void bt_pipe_on_connect(BT_PIPE* pipe, int result) {
    if (failed(pipe)) return;
    if (result != SUCCESS) {
        bt_pipe_fail(pipe, result);
        return;
    }
    set_state(pipe, PIPE_STATE_CONNECTED);
    if (!pipe->magnet_mode && pipe->head.data_manager != nullptr) {
        BT_DATA_MANAGER* dm = owner_of(pipe);
        const BT_PIECE_LAYOUT layout = {bdm_get_piece_size(dm), bdm_get_total_piece_num(dm), bdm_get_file_size(dm)};
        bt_pipe_set_layout(pipe, &layout);
        const u8* hash = bdm_get_info_hash(dm);
        if (hash != nullptr) memcpy(pipe->info_hash, hash, BT_INFO_HASH_SIZE);
    }
    if (pipe->magnet_mode) {
        // A magnet pipe has no data manager of the usual kind to ask, so the hash comes through
        // the registered calls; without one no handshake can be built.
        const u8* hash = g_magnet.info_hash != nullptr ? g_magnet.info_hash(pipe->head.data_manager) : nullptr;
        if (hash == nullptr) {
            bt_pipe_fail(pipe, ERR_INVALID_ARGUMENT);
            return;
        }
        memcpy(pipe->info_hash, hash, BT_INFO_HASH_SIZE);
    }
    int ret = pipe->magnet_mode ? SUCCESS : bitmap_init_with_bit_count(&pipe->peer_bitfield, pipe->layout.piece_count);
    char* out = nullptr;
    u32 length = 0;
    if (ret == SUCCESS) ret = send_built(pipe, bt_build_handshake_cmd(&out, &length, pipe->info_hash, pipe->magnet_mode), &out, &length);
    if (ret == SUCCESS) ret = bt_device_read_handshake(pipe->device);
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
}

// Entry point for framed messages. The handshake must come first; after it a keepalive, or a
// message too short to hold an id byte, only renews last_recv_time.
int bt_pipe_dispatch(BT_PIPE* pipe, const u8* message, u32 count, u32 kind) {
    if (pipe == nullptr || failed(pipe)) return -1;
    pipe->last_recv_time = now_ms();
    if (kind == BT_FRAME_HANDSHAKE) return on_handshake(pipe, message, count);
    if (!pipe->handshake_done) return -1;  // a peer speaks after its handshake only
    if (kind == BT_FRAME_KEEPALIVE || count < 5) return SUCCESS;
    if (pipe->magnet_mode) return dispatch_magnet(pipe, message, count);
    return dispatch_message(pipe, message, count);
}

void bt_pipe_on_block(BT_PIPE* pipe, int result) {
    BT_PIPE_BLOCK* block = pipe->receiving;
    // Cleared before anything else, so the unit no longer counts as busy and the calls below may
    // drop or hand it over.
    pipe->receiving = nullptr;
    if (block == nullptr) return;
    // Kept because the block is freed on the next line.
    const u32 unit_index = block->unit;
    mpool_free_slip(g_blocks, block);
    if (result != SUCCESS) {
        bt_pipe_fail(pipe, result);
        return;
    }
    pipe->head.last_data_time = now_ms();
    for (u32 i = 0; i < pipe->unit_count; ++i) {
        BT_PIPE_UNIT* unit = &pipe->units[i];
        if (unit->unit != unit_index) continue;
        if (unit->blocks_left > 0) unit->blocks_left--;
        // The read was the only reason to keep this unit; now that it has ended, the buffer and
        // the entry can go.
        if (unit->dropped) {
            if (unit->buffer != nullptr) pi_free_data_buffer(&pipe->head, &unit->buffer, unit->buffer_size);
            remove_unit_at(pipe, i);
        }
        break;
    }
    // Complete units leave first, which makes room for request_data to ask for more. The next
    // message is read only after that.
    hand_over(pipe);
    int ret = request_data(pipe);
    if (ret == SUCCESS && !failed(pipe) && pipe->device != nullptr) ret = bt_device_read_next(pipe->device);
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
}

void bt_pipe_on_sent(BT_PIPE* pipe) { pipe->last_send_time = now_ms(); }

// Only marks the pipe and its resource. Nothing is freed, since callers further up may still be
// using the pipe; bt_pipe_close does that. The first error stays, as a later call finds the pipe
// failed and returns.
void bt_pipe_fail(BT_PIPE* pipe, int error) {
    if (pipe == nullptr || failed(pipe)) return;
    pipe->head.upload_state = BT_UPLOAD_FAILED;
    set_state(pipe, PIPE_STATE_FAILED);
    set_resource_err_code(pipe->head.resource, error);
}

int bt_pipe_close(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // Timers go first, so that none fires on a pipe that is being taken apart.
    if (pipe->pipe_timer != 0) bt_device_cancel_timer(pipe->pipe_timer);
    if (pipe->buffer_timer != 0) bt_device_cancel_timer(pipe->buffer_timer);
    pipe->pipe_timer = pipe->buffer_timer = 0;
    cancel_uploads(pipe);
    bt_upload_remove_pipe(head);
    // A unit that a receive still fills goes with the device, which gives it back afterwards.
    u8* busy = nullptr;
    u32 busy_size = 0;
    if (pipe->receiving != nullptr && pipe->device != nullptr && pipe->device->read_mode == BT_DEVICE_READ_BLOCK) {
        BT_PIPE_UNIT* unit = unit_of(pipe, pipe->receiving->unit);
        if (unit != nullptr) {
            busy = unit->buffer;
            busy_size = unit->buffer_size;
            // With the pointer cleared, the loop below does not free memory the device is still
            // filling; bt_device_close receives it instead.
            unit->buffer = nullptr;
        }
    }
    // This block is in no list, so free_blocks would miss it.
    if (pipe->receiving != nullptr) mpool_free_slip(g_blocks, pipe->receiving);
    pipe->receiving = nullptr;
    free_blocks(pipe, false);
    for (u32 i = 0; i < pipe->unit_count; ++i)
        if (pipe->units[i].buffer != nullptr) pi_free_data_buffer(head, &pipe->units[i].buffer, pipe->units[i].buffer_size);
    pipe->unit_count = 0;
    dp_set_pipe_interface(head, nullptr);
    bt_device_close(pipe->device, busy, busy_size);
    pipe->device = nullptr;
    bitmap_uninit(&pipe->peer_bitfield);
    uninit_pipe_info(head);
    // Unlinked before the record is freed, as find_live walks these records.
    unlink_live(pipe);
    mpool_free_slip(g_pipes, pipe);
    return SUCCESS;
}

int bt_pipe_change_ranges(DATA_PIPE* head, const RANGE* range, u32 cancel) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // Replaces the old assignment instead of adding to it.
    pipe->assigned = *range;
    if (head->state != PIPE_STATE_DOWNLOADING) return SUCCESS;
    // The units are not given back, since the new range has just replaced the one they belonged
    // to. The peer is still willing to send, so it gets cancels.
    if (cancel == 1) drop_units(pipe, true, false);
    // A round gives a running pipe its range again (grown, or cut back) from its first unit in
    // flight: those units are asked for already, and once they arrive they must not be asked again.
    while (pipe->assigned.num > 0 && in_flight(pipe, pipe->assigned.index)) {
        // With units 20 and 21 in flight and {20, 5} given, {22, 3} is left to ask for. If every
        // unit is in flight, nothing is left and request_data reports the range as finished.
        pipe->assigned.index++;
        pipe->assigned.num--;
    }
    int ret = request_data(pipe);
    // The error is recorded on the pipe and the caller still gets 0; it learns of the failure from
    // the state.
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    return SUCCESS;
}

int bt_pipe_update_can_download_range(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || pipe->device == nullptr || !pipe->handshake_done) return ERR_INVALID_ARGUMENT;
    int ret = rebuild_can_download(pipe);
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    return ret;
}

// Tells the peer about a piece we now have. Refused before the handshake is done, when the peer
// could not yet take such a message.
int bt_pipe_notify_have_piece(DATA_PIPE* head, u32 piece) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || pipe->device == nullptr || !pipe->handshake_done || failed(pipe)) return ERR_INVALID_ARGUMENT;
    char* out = nullptr;
    u32 length = 0;
    int ret = send_built(pipe, bt_build_have_cmd(&out, &length, piece), &out, &length);
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    return ret;
}

u32 bt_pipe_get_speed(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr) return 0;
    if (head->state != PIPE_STATE_DOWNLOADING) return 0;
    // Also stored in the head, where bt_pipe_get_peer_pipe_info picks it up. While the pipe is not
    // downloading, 0 is returned and the stored value is left alone.
    head->speed = bt_device_download_speed(pipe->device);
    return head->speed;
}

int bt_pipe_get_upload_speed(DATA_PIPE* head, u32* out) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = bt_device_upload_speed(pipe->device);
    return SUCCESS;
}

int bt_pipe_is_ever_unchoke(DATA_PIPE* head) {
    BT_PIPE* pipe = pipe_of(head);
    // Set by the first unchoke, and a later choke does not clear it.
    return pipe != nullptr ? static_cast<int>(pipe->ever_unchoked) : 0;
}

int bt_pipe_get_peer_pipe_info(DATA_PIPE* head, UPLOAD_PIPE_INFO* out) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    memset(out, 0, sizeof *out);
    const auto* peer = reinterpret_cast<const BT_RESOURCE*>(head->resource);
    if (peer != nullptr) {
        yb_inet_ntoa(peer->ip, out->connected_ip, sizeof out->connected_ip);
        out->tcp_port = peer->port;
    }
    // Only the first 5 bytes of the peer id are reported.
    memcpy(out->peer_id, pipe->peer_id, 5);
    // The value bt_pipe_get_speed last stored, not a fresh measurement.
    out->download_speed = head->speed;
    out->upload_speed = bt_device_upload_speed(pipe->device);
    out->upload_score = head->score;
    out->pipe_state = static_cast<u32>(head->state);
    return SUCCESS;
}

// 1 chokes; any other value unchokes.
int bt_pipe_choke_remote(DATA_PIPE* head, u32 choke) {
    BT_PIPE* pipe = pipe_of(head);
    if (pipe == nullptr || failed(pipe)) return ERR_INVALID_ARGUMENT;
    char* out = nullptr;
    u32 length = 0;
    if (choke == 1) {
        // The state changes before the reads are cancelled and the choke is sent last, so no new
        // request is accepted and no queued block follows the choke.
        head->upload_state = BT_UPLOAD_CHOKED;
        cancel_uploads(pipe);
    } else {
        head->upload_state = BT_UPLOAD_UNCHOKED;
    }
    int ret = send_built(pipe, bt_build_choke_cmd(&out, &length, choke == 1 ? 1 : 0), &out, &length);
    if (ret != SUCCESS) bt_pipe_fail(pipe, ret);
    return ret;
}

void bt_pipe_set_layout(BT_PIPE* pipe, const BT_PIECE_LAYOUT* layout) {
    // Copies the layout. The peer bitfield is not resized here, so the layout has to be set before
    // bt_pipe_on_connect sizes it.
    if (pipe != nullptr && layout != nullptr) pipe->layout = *layout;
}

// Counts pipes from creation to close, failed ones included.
u32 bt_pipe_live_count(void) { return g_live_count; }
