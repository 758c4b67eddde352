// Block write layout: cutting buffers into block pieces, the slot placement through the index
// array (or, with ordered writes, at the blocks' own offsets), the one-in-flight write and read
// pumps with their retries, the close, and the index array's form in the resume record. Engine
// thread only.

#include "engine/data/file_manager_block.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "async/engine_loop.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

BLOCK_DATA_BUFFER* piece_at(const LIST_NODE* n) { return static_cast<BLOCK_DATA_BUFFER*>(n->element); }
// Lists are circular and the LIST itself is the end marker, so a list has to go through list_init
// before this test or a walk over it means anything.
bool list_is_empty(const LIST& list) { return list.next == &list; }
// Both 0 and -1 mean "no file": fm_create_file_struct_block sets 0 until the open is done.
bool has_descriptor(const TMP_FILE* file) { return file->descriptor != -1 && file->descriptor != 0; }
// Holds for queued pieces. The pieces of a synchronous read carry a null batch and never pass
// through the retire functions.
FM_BATCH* batch_of(const BLOCK_DATA_BUFFER* piece) { return static_cast<FM_BATCH*>(piece->batch); }

int queue_call(TMP_FILE* file, LIST* buffers, RANGE_DATA_BUFFER* single, u16 kind, void* callback, void* user,
               LIST* queue);
void free_piece_list(LIST* pieces);
struct Queue;
int write_pump(TMP_FILE* file);
int read_pump(TMP_FILE* file);
int pump(TMP_FILE* file, const Queue& q);
int post_piece(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64 offset, u16 operation, MSG_CALLBACK done);
int on_piece_done(MSG_INFO* info, int result, const Queue& q);
int place_piece(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset);
int place_ordered(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset);
int cut_to_file(const TMP_FILE* file, BLOCK_DATA_BUFFER* piece);
void set_ordered_geometry(TMP_FILE* file);
int read_offset(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset);
int retire_write(TMP_FILE* file, int result);
int retire_read(TMP_FILE* file, int result);
int try_close(TMP_FILE* file);
int read_exact(int fd, void* out, u32 length);
int write_index_array(TMP_FILE* file, int fd);

}  // namespace

// ---- create and size ----

int fm_create_file_struct_block(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback) {
    // Both queues have to be valid before the open is posted, because fm_create_callback pumps
    // them whatever the result of the open was.
    list_init(&file->asyn_read_list);
    list_init(&file->block_write_list);
    file->descriptor = 0;
    const FM_OPEN_CONTEXT context = {file, user, callback, nullptr};
    // No sizing: the file grows slot by slot, and an existing one keeps the slots it holds.
    return fm_post_open(&context, 0, FM_BLOCK_TIMEOUT_MS, fm_create_callback);
}

int fm_init_file_info_block(TMP_FILE* file, u64 file_size, u32 block_size) {
    // A block size off the unit grid would cut pieces that no unit range describes.
    if (block_size == 0 || block_size % DATA_UNIT_SIZE != 0) return ERR_INVALID_ARGUMENT;
    // A repeated call with the same block size changes nothing, so slots already handed out or
    // loaded from the resume record survive.
    if (file->block_size == block_size && file->index_entries != nullptr) return SUCCESS;
    // Rounds up. With a block size of 65536, a file of 150000 bytes has 3 blocks and a last block
    // of 150000 - 131072 = 18928 bytes; a file of exactly 131072 bytes has 2 blocks and a full
    // last one.
    const u64 count = (file_size + block_size - 1) / block_size;
    // Keeps the count times the entry size within the u32 that yb_malloc gets. The load of the
    // resume record leans on the same bound when it computes its byte count.
    if (count > UINT32_MAX / sizeof(BLOCK_INDEX_ENTRY)) return ERR_INVALID_ARGUMENT;
    void* entries = nullptr;
    // An empty file still gets one entry, so a non-null index_entries can serve as the sign that
    // the geometry is set.
    int ret = yb_malloc(static_cast<u32>(count == 0 ? 1 : count) * sizeof(BLOCK_INDEX_ENTRY), &entries);
    if (ret != SUCCESS) return ret;
    memset(entries, 0, static_cast<size_t>(count == 0 ? 1 : count) * sizeof(BLOCK_INDEX_ENTRY));
    // The old array goes only after the new one has been allocated, so a failed allocation leaves
    // the file as it was.
    yb_free(file->index_entries);
    file->index_entries = static_cast<BLOCK_INDEX_ENTRY*>(entries);
    file->file_size = file_size;
    file->block_size = block_size;
    file->block_count = static_cast<u32>(count);
    file->last_block_length = count == 0 ? 0 : static_cast<u32>(file_size - static_cast<u64>(block_size) * (count - 1));
    // One slot per block: as each block claims at most one, a block within the file finds a free
    // slot.
    file->index_slots = file->block_count;
    file->index_used = 0;
    file->index_reserved1 = FM_BLOCK_RESERVED_STATE;
    file->index_reserved2 = FM_BLOCK_RESERVED_STATE;
    file->ordered_writes = 0;
    return SUCCESS;
}

// ---- calls ----

int fm_file_write_buffer_list_block(TMP_FILE* file, LIST* buffers, FM_WRITE_CALLBACK callback, void* user) {
    // The callback travels as a plain pointer in each piece, and retire_write casts it back. Its
    // type therefore has to match the queue it goes into.
    int ret = queue_call(file, buffers, nullptr, FM_BLOCK_WRITE, reinterpret_cast<void*>(callback), user,
                         &file->block_write_list);
    // The pump reports transfer failures through the callback, not through this return value. With
    // no usable descriptor, the callback can even run before this call returns.
    return ret != SUCCESS ? ret : write_pump(file);
}

// The pieces point into buffer's memory, so both the buffer and its data have to stay alive until
// the callback has run.
int fm_file_asyn_read_buffer_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback,
                                   void* user) {
    int ret = queue_call(file, nullptr, buffer, FM_BLOCK_ASYN_READ, reinterpret_cast<void*>(callback), user,
                         &file->asyn_read_list);
    return ret != SUCCESS ? ret : read_pump(file);
}

// Bypasses the queues and the file's own descriptor: the pieces live on a local list, and a
// separate handle is opened for the call. A block that has no slot yet ends the read with
// FM_ERR_BLOCK_NOT_HELD.
int fm_file_syn_read_buffer_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer) {
    LIST pieces;
    list_init(&pieces);
    int ret = fm_generate_block_list(file, buffer, FM_BLOCK_SYN_READ, nullptr, nullptr, nullptr, &pieces);
    // Nothing to free here: a failed cut leaves the list empty.
    if (ret != SUCCESS) return ret;
    char path[FM_PATH_SIZE];
    ret = fm_join_path(file, file->name, path);
    FileHandle handle;  // closed again on every path
    if (ret == SUCCESS) ret = handle.open(path, 0);  // read and write, no create
    // Pieces are read in file order, and the first failure ends the loop. Data of earlier pieces
    // is then already in the buffer.
    for (LIST_NODE* n = pieces.next; n != &pieces && ret == SUCCESS; n = n->next)
        ret = fm_syn_handle_block_data(file, handle.fd(), piece_at(n));
    free_piece_list(&pieces);
    return yb_pass_up(ret);
}

int fm_close_block(TMP_FILE* file) {
    // Small files finish their queued writes; large ones would keep the close waiting too long.
    if (file->file_size >= FM_LARGE_FILE_SIZE) fm_cancel_list_rw_op(&file->block_write_list);
    // Reads are cancelled whatever the file size; only writes of smaller files are allowed to
    // finish.
    fm_cancel_list_rw_op(&file->asyn_read_list);
    // The pumps retire the cancelled pieces when nothing is in flight; the completions do it later.
    write_pump(file);
    read_pump(file);
    // With pieces still queued or in flight this returns SUCCESS without closing. The close is
    // then posted by the pump that empties the queues, which tries it only while file->closing is
    // set.
    return try_close(file);
}

// ---- the index array in the resume record ----

int fm_flush_cfg_block_index_array_block(TMP_FILE* file, int record_fd) {
    // Ordered blocks sit at block number times block size, so there is no mapping to store.
    if (file->ordered_writes) return SUCCESS;
    if (file->index_used > file->index_slots) return FM_ERR_BAD_BLOCK_INDEX;
    return write_index_array(file, record_fd);
}

int fm_load_cfg_block_index_array_block(TMP_FILE* file, int record_fd) {
    if (file->ordered_writes) return SUCCESS;  // the flush stored nothing
    // Four little-endian words in the order write_index_array puts them: slots, used, and the two
    // reserved words.
    u8 header[FM_BLOCK_INDEX_HEADER_SIZE];
    if (read_exact(record_fd, header, sizeof header) != SUCCESS) return FM_ERR_BAD_BLOCK_INDEX;
    u32 words[4];
    char* pos = reinterpret_cast<char*>(header);
    i32 room = sizeof header;
    for (u32& w : words) yb_get_int32_from_lt(&pos, &room, reinterpret_cast<i32*>(&w));
    const u32 slots = words[0];
    const u32 used = words[1];
    // The slot count has to equal the file's block count, so fm_init_file_info_block must have run
    // with the same geometry before the load.
    if (file->index_entries == nullptr || slots != file->block_count || used > slots) return FM_ERR_BAD_BLOCK_INDEX;

    // Read into scratch first: a refused array leaves the file's own one untouched.
    const u32 bytes = slots * static_cast<u32>(sizeof(BLOCK_INDEX_ENTRY));
    void* raw = nullptr;
    void* seen_bits = nullptr;
    int ret = yb_malloc(bytes == 0 ? 1 : bytes, &raw);
    // One bit per block number, used to spot a block claimed twice. Block 13 is bit 5 of byte 1.
    if (ret == SUCCESS) ret = yb_malloc(slots / 8 + 1, &seen_bits);
    if (ret != SUCCESS) {
        yb_free(raw);
        return ret;
    }
    u8* seen = static_cast<u8*>(seen_bits);
    memset(seen, 0, slots / 8 + 1);
    ret = read_exact(record_fd, raw, bytes);
    if (ret != SUCCESS) ret = FM_ERR_BAD_BLOCK_INDEX;
    pos = static_cast<char*>(raw);
    room = static_cast<i32>(bytes);
    auto* entries = static_cast<BLOCK_INDEX_ENTRY*>(raw);
    for (u32 s = 0; s < slots && ret == SUCCESS; ++s) {
        BLOCK_INDEX_ENTRY e = {0, 0};
        yb_get_int32_from_lt(&pos, &room, reinterpret_cast<i32*>(&e.block_no));
        yb_get_int32_from_lt(&pos, &room, reinterpret_cast<i32*>(&e.valid));
        entries[s] = e;  // decoded in place: the cursor is always ahead of the entry it fills
        // Lookups read only the first index_used entries and skip those not marked valid, so the
        // other entries need no check.
        if (s >= used || e.valid == 0) continue;
        // A slot claiming a block past the file, or a second slot for one block, was not written by us.
        if (e.valid != 1 || e.block_no >= slots || (seen[e.block_no >> 3] & (1u << (e.block_no & 7))) != 0) {
            ret = FM_ERR_BAD_BLOCK_INDEX;
            break;
        }
        seen[e.block_no >> 3] |= static_cast<u8>(1u << (e.block_no & 7));
    }
    yb_free(seen_bits);
    // The entries may be sound and the data file still gone or too short, so the file on disk is
    // checked before the array is taken over.
    if (ret == SUCCESS && !fm_check_cfg_block_index_array(file, used)) ret = FM_ERR_BAD_BLOCK_INDEX;
    if (ret != SUCCESS) {
        yb_free(raw);
        return ret;
    }
    // From here nothing can fail, so the entries, the used count and the reserved words change
    // together.
    if (slots != 0) memcpy(file->index_entries, entries, bytes);
    yb_free(raw);
    file->index_used = used;
    file->index_reserved1 = words[2];
    file->index_reserved2 = words[3];
    return SUCCESS;
}

// Returns 1 or 0, not an error code. A file that cannot be opened or measured counts as 0, even
// when no slot is used.
int fm_check_cfg_block_index_array(TMP_FILE* file, u32 used) {
    char path[FM_PATH_SIZE];
    if (fm_join_path(file, file->name, path) != SUCCESS) return 0;
    FileHandle handle;
    u64 on_disk = 0;
    if (handle.open(path, YB_OPEN_READ_ONLY) != SUCCESS || yb_filesize(handle.fd(), &on_disk) != SUCCESS) return 0;
    const u64 expected = std::min<u64>(static_cast<u64>(used) * file->block_size, file->file_size);
    // The file may fall short by less than one block, since the short last block can sit in the
    // highest slot. With blocks of 65536 in a file of 150000 bytes, two used slots holding block 0
    // and the last block take 65536 + 18928 = 84464 bytes, against 131072 expected; adding 65536
    // lets it pass.
    return on_disk + file->block_size > expected ? 1 : 0;
}

// ---- pieces ----

int fm_generate_block_list(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, u16 kind, void* batch, void* callback,
                           void* user, LIST* out) {
    if (file == nullptr || buffer == nullptr || out == nullptr || buffer->buffer == nullptr ||
        buffer->data_length == 0)
        return ERR_INVALID_ARGUMENT;
    // Ordered writes can do without fm_init_file_info_block: the first buffer cut sets the fixed
    // geometry.
    if (file->block_size == 0 && file->ordered_writes) set_ordered_geometry(file);
    if (file->block_size == 0) return ERR_INVALID_ARGUMENT;
    // The range index counts units of DATA_UNIT_SIZE, while data_length is in bytes.
    const u64 start = static_cast<u64>(buffer->range.index) * DATA_UNIT_SIZE;
    const u64 end = start + buffer->data_length;
    const u64 first_block = start / file->block_size;
    // Taken from the last byte, not from the end, so a buffer that ends exactly on a block
    // boundary gives no empty extra piece.
    const u64 last_block = (end - 1) / file->block_size;
    if (last_block > UINT32_MAX) return ERR_INVALID_ARGUMENT;
    // Pieces gather on a list of their own, so a failure halfway leaves out without any piece of
    // this buffer.
    LIST made;
    list_init(&made);
    for (u64 b = first_block; b <= last_block; ++b) {
        BLOCK_DATA_BUFFER* piece = nullptr;
        int ret = fm_alloc_block_data_buffer(&piece);
        if (ret == SUCCESS && list_push(&made, piece) != SUCCESS) {
            // The piece did not make it onto the list, so free_piece_list would miss it.
            fm_free_block_data_buffer(piece);
            ret = ERR_OUT_OF_MEMORY;
        }
        if (ret != SUCCESS) {
            free_piece_list(&made);
            return ret;
        }
        // With blocks of 65536, a buffer starting at 49152 with 32768 bytes gives two pieces:
        // block 0, offset 49152, length 16384, and block 1, offset 0, length 16384, whose data
        // begins 16384 bytes into the buffer.
        const u64 block_begin = b * file->block_size;
        const u64 piece_begin = std::max(start, block_begin);
        const u64 piece_end = std::min(end, block_begin + file->block_size);
        piece->block_no = static_cast<u32>(b);
        piece->offset = static_cast<u32>(piece_begin - block_begin);
        piece->length = static_cast<u32>(piece_end - piece_begin);
        piece->batch = batch;
        piece->callback = callback;
        piece->user = user;
        piece->source = buffer;
        piece->data = buffer->buffer + (piece_begin - start);
        piece->kind = kind;
    }
    // Marks the end of this one buffer, which tells retire_write when the buffer's memory can go.
    // The end of the whole call is marked separately in queue_call.
    piece_at(made.prev)->last_piece = 1;
    list_cat_and_clear(out, &made);
    return SUCCESS;
}

// A linear scan over the slots in use, so its cost grows with the blocks held. On a miss *slot is
// left alone.
int fm_get_cfg_disk_block_index(const TMP_FILE* file, u32 block, u32* slot) {
    for (u32 s = 0; s < file->index_used && s < file->index_slots; ++s) {
        if (file->index_entries[s].valid == 1 && file->index_entries[s].block_no == block) {
            *slot = s;
            return SUCCESS;
        }
    }
    return FM_ERR_BLOCK_NOT_HELD;
}

// Slots are handed out in order of first arrival: if block 5 comes first and block 0 next, they
// get slots 0 and 1. A block that already has a slot is refused, so callers look it up first, as
// place_piece does.
int fm_set_block_index_array(TMP_FILE* file, u32 block, u32* slot) {
    u32 held = 0;
    if (block >= file->block_count || fm_get_cfg_disk_block_index(file, block, &held) == SUCCESS ||
        file->index_used >= file->index_slots)
        return FM_ERR_NO_BLOCK_SLOT;
    *slot = file->index_used++;
    file->index_entries[*slot] = BLOCK_INDEX_ENTRY{block, 1};
    return SUCCESS;
}

void fm_printf_block_index_array(const TMP_FILE*) {}

int fm_generate_tmp_write_block(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, void* batch, void* callback, void* user,
                                LIST* out) {
    // The geometry has to be set already, with ordered writes too: the whole-block test below
    // needs it before fm_generate_block_list could fill it in.
    if (file == nullptr || buffer == nullptr || file->block_size == 0) return ERR_INVALID_ARGUMENT;
    const u64 start = static_cast<u64>(buffer->range.index) * DATA_UNIT_SIZE;
    const u64 block = start / file->block_size;
    if (start % file->block_size != 0 || block >= file->block_count) return ERR_INVALID_ARGUMENT;
    // The buffer has to be exactly one block, starting on its boundary. For the final block that
    // means last_block_length, not a full block size.
    const u32 whole = block + 1 == file->block_count ? file->last_block_length : file->block_size;
    if (buffer->data_length != whole) return ERR_INVALID_ARGUMENT;
    return fm_generate_block_list(file, buffer, FM_BLOCK_WRITE, batch, callback, user, out);
}

// Only marks the pieces. They stay queued because one of them may be in flight and its completion
// still points at it; the pumps and completions take them off.
void fm_cancel_list_rw_op(LIST* pieces) {
    for (LIST_NODE* n = pieces->next; n != pieces; n = n->next) piece_at(n)->cancelled = 1;
}

int fm_syn_handle_block_data(TMP_FILE* file, int fd, BLOCK_DATA_BUFFER* piece) {
    u64 offset = 0;
    int ret = read_offset(file, piece, &offset);
    if (ret != SUCCESS) return ret;
    return fm_pread_exact(fd, piece->data, piece->length, offset);
}

int fm_get_tmp_filesize(const TMP_FILE* file, u64* size) {
    if (!has_descriptor(file)) return EBADF;
    return yb_pass_up(yb_filesize(file->descriptor, size));
}

int fm_create_callback(MSG_INFO* info, int result, i16, u32, u32) {
    FM_OPEN_CONTEXT* context = fm_note_open_done(info, result);
    TMP_FILE* file = context->file;
    // The caller hears of the open before any queued piece moves. A close asked for meanwhile
    // replaces the result, even if the open worked. The file must outlive this callback, as the
    // pumps below still use it.
    const int ret = context->callback(file, context->user, file->closing ? FM_ERR_OPEN_CLOSED : result);
    fm_free_open_context(context);
    // Starts what was queued while the open was pending. After a failed open, the pumps retire
    // those pieces with EBADF so that their callers get an answer.
    write_pump(file);
    read_pump(file);
    if (file->closing) try_close(file);
    return ret;
}

int fm_op_close(TMP_FILE* file) {
    if (file->close_request == nullptr) return ERR_INVALID_ARGUMENT;  // nobody to tell
    return fm_post_close(file, FM_BLOCK_TIMEOUT_MS);
}

namespace {

// One call's pieces (every node of buffers, or the single buffer), in one batch, appended to queue
// with the last marked last of batch. Nothing is queued on a failure, and buffers keeps its nodes.
int queue_call(TMP_FILE* file, LIST* buffers, RANGE_DATA_BUFFER* single, u16 kind, void* callback, void* user,
               LIST* queue) {
    // No new work once a close is under way, otherwise the queues might never run empty and the
    // close would not be posted.
    if (file->closing) return FM_ERR_CLOSING;
    FM_BATCH* batch = nullptr;
    int ret = fm_alloc_batch(&batch);
    if (ret != SUCCESS) return ret;
    LIST pieces;
    list_init(&pieces);
    if (single != nullptr) ret = fm_generate_block_list(file, single, kind, batch, callback, user, &pieces);
    // With no buffers list, both n and buffers are null and the loop does not run.
    for (LIST_NODE* n = buffers != nullptr ? buffers->next : nullptr; n != buffers && ret == SUCCESS; n = n->next)
        ret = fm_generate_block_list(file, static_cast<RANGE_DATA_BUFFER*>(n->element), kind, batch, callback, user,
                                     &pieces);
    if (ret != SUCCESS) {
        free_piece_list(&pieces);
        fm_free_batch(batch);
        return ret;
    }
    // From here the batch holds the buffer nodes, and the write callback gets them back through
    // batch->buffers.
    if (buffers != nullptr) list_cat_and_clear(&batch->buffers, buffers);
    // Set on one piece per call, however many buffers it has. A call with two buffers has two
    // pieces marked last_piece but one marked last_of_batch, and the callback hangs on the latter.
    piece_at(pieces.prev)->last_of_batch = 1;
    list_cat_and_clear(queue, &pieces);
    return SUCCESS;
}

void free_piece_list(LIST* pieces) {
    void* element = nullptr;
    while (list_pop(pieces, &element) == SUCCESS && element != nullptr) {
        fm_free_block_data_buffer(static_cast<BLOCK_DATA_BUFFER*>(element));
        element = nullptr;
    }
}

// Blocks of FM_ORDERED_BLOCK_SIZE over the file size; no index array, the blocks sit at their place.
void set_ordered_geometry(TMP_FILE* file) {
    const u64 count = (file->file_size + FM_ORDERED_BLOCK_SIZE - 1) / FM_ORDERED_BLOCK_SIZE;
    // A nonzero block size also keeps fm_generate_block_list from setting the geometry again.
    file->block_size = FM_ORDERED_BLOCK_SIZE;
    file->block_count = count > UINT32_MAX ? UINT32_MAX : static_cast<u32>(count);
    file->last_block_length =
        count == 0 ? 0 : static_cast<u32>(file->file_size - static_cast<u64>(FM_ORDERED_BLOCK_SIZE) * (count - 1));
}

// ---- the two queues ----

// What differs between the write queue and the read queue; the pump and the completion are shared.
struct Queue {
    // Pointers to members let the same code work on either queue of whichever file it is given.
    LIST TMP_FILE::*list;
    u32 TMP_FILE::*in_flight;
    u16 operation;
    int cancelled_code;
    int no_place_code;  // the piece can never be placed: retired at once, not tried again
    // May shorten the piece as well as place it: both write variants cut it at the file's end.
    int (*locate)(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset);
    int (*retire)(TMP_FILE* file, int result);
    MSG_CALLBACK done;
};

int on_write_done(MSG_INFO* info, int result, i16, u32, u32);
int on_read_done(MSG_INFO* info, int result, i16, u32, u32);
int on_ordered_write_done(MSG_INFO* info, int result, i16, u32, u32);

const Queue kWrites = {&TMP_FILE::block_write_list, &TMP_FILE::block_writing, MSG_OP_FILE_WRITE,
                       FM_ERR_WRITE_CANCELLED, FM_ERR_NO_BLOCK_SLOT, place_piece, retire_write, on_write_done};
// Shares the list and the in-flight flag with kWrites. Its own completion is needed so that the
// pump run after a transfer goes on placing blocks by number and not through the index array.
const Queue kOrderedWrites = {&TMP_FILE::block_write_list, &TMP_FILE::block_writing, MSG_OP_FILE_WRITE,
                              FM_ERR_WRITE_CANCELLED, FM_ERR_NO_BLOCK_SLOT, place_ordered, retire_write,
                              on_ordered_write_done};
// A read of a block that has no slot fails at once; trying again right away would find the same
// array.
const Queue kReads = {&TMP_FILE::asyn_read_list, &TMP_FILE::block_reading, MSG_OP_FILE_READ, FM_ERR_READ_CANCELLED,
                      FM_ERR_BLOCK_NOT_HELD, read_offset, retire_read, on_read_done};

int write_pump(TMP_FILE* file) {
    return file->ordered_writes ? fm_handle_order_write_block_list(file) : pump(file, kWrites);
}
int read_pump(TMP_FILE* file) { return pump(file, kReads); }
int on_write_done(MSG_INFO* info, int result, i16, u32, u32) { return on_piece_done(info, result, kWrites); }
int on_read_done(MSG_INFO* info, int result, i16, u32, u32) { return on_piece_done(info, result, kReads); }
int on_ordered_write_done(MSG_INFO* info, int result, i16, u32, u32) {
    return on_piece_done(info, result, kOrderedWrites);
}

// Posts the head of the queue, retiring the pieces that cannot go (cancelled, no file, no place).
int pump(TMP_FILE* file, const Queue& q) {
    LIST* list = &(file->*q.list);
    // A callback of a retired piece may start the next transfer itself (a new call, a close).
    while (!(file->*q.in_flight) && !file->opening && !list_is_empty(*list)) {
        BLOCK_DATA_BUFFER* head = piece_at(list->next);
        // Tested before the descriptor, so a cancelled piece reports the cancel and not EBADF.
        if (head->cancelled) {
            q.retire(file, q.cancelled_code);
            continue;
        }
        if (!has_descriptor(file)) {  // the open failed: posting would name descriptor 0 or -1
            q.retire(file, EBADF);
            continue;
        }
        u64 offset = 0;
        int ret = q.locate(file, head, &offset);
        if (ret == SUCCESS && head->length == 0) {  // wholly past the file's end: nothing to move
            q.retire(file, SUCCESS);
            continue;
        }
        if (ret == SUCCESS) ret = post_piece(file, head, offset, q.operation, q.done);
        // The piece stays at the head while in flight. Its completion finds it there, retires it
        // or leaves it for another try, and calls the pump again.
        if (ret == SUCCESS) {
            file->*q.in_flight = 1;
            return SUCCESS;
        }
        // Other failures, such as a refused post, go round the loop at once. The failure count is
        // shared with on_piece_done, so failed posts and failed transfers use up the same number
        // of tries.
        if (ret == q.no_place_code || ++head->failures >= FM_BLOCK_TRIES) q.retire(file, ret);
    }
    // Reached when nothing could be posted, which may mean that the last piece has just gone. This
    // is where a waiting close gets its chance.
    if (file->closing) try_close(file);
    return SUCCESS;
}

int post_piece(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64 offset, u16 operation, MSG_CALLBACK done) {
    FM_RW_CONTEXT* context = nullptr;
    int ret = fm_alloc_rw_context(&context);
    if (ret != SUCCESS) return ret;
    *context = FM_RW_CONTEXT{file, nullptr, piece};
    MSG_FILE_RW_PARAM param = {piece->data, piece->length, offset, 0, nullptr, 0};
    MSG_INFO info = {static_cast<u32>(file->descriptor), MSG_RESERVED_VALUE, MSG_DEVICE_FILE, operation, 0, &param,
                     context};
    ret = post_message(&info, done, 1, FM_BLOCK_TIMEOUT_MS, nullptr);
    // After a refused post the context is freed here; after an accepted one on_piece_done frees
    // it.
    if (ret != SUCCESS) fm_free_rw_context(context);
    return ret;
}

// The piece in flight is the head of its queue; a failed one stays there to be tried again.
int on_piece_done(MSG_INFO* info, int result, const Queue& q) {
    auto* context = static_cast<FM_RW_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    BLOCK_DATA_BUFFER* piece = context->piece;
    auto* param = static_cast<const MSG_FILE_RW_PARAM*>(info->parameter);
    fm_free_rw_context(context);
    // Cleared before the piece is retired: its callback may queue a new call, whose pump would see
    // a transfer in flight and post nothing. Clearing it afterwards could also wipe out the flag
    // of a transfer the callback started.
    file->*q.in_flight = 0;
    // A short transfer counts as a failure, and the retry moves the whole piece again from its
    // start.
    if (result == SUCCESS && param->bytes_done < param->length) result = FM_ERR_SHORT_TRANSFER;
    int ret = SUCCESS;
    // A cancelled piece gets no further try, but it is retired with the real result: success if
    // the transfer worked, the error if it did not.
    if (result == SUCCESS || ++piece->failures >= FM_BLOCK_TRIES || piece->cancelled) ret = q.retire(file, result);
    pump(file, q);
    return ret;
}

// ---- placing pieces ----

// The slot of the piece's block, a new one for a block seen first; *offset is where it goes.
int place_piece(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset) {
    int ret = cut_to_file(file, piece);
    if (ret != SUCCESS) return ret;
    // A retry, or a further piece of the same block, finds the slot claimed earlier and so goes to
    // the same place. With blocks of 65536, slot 2 and piece offset 4096 give 131072 + 4096 =
    // 135168.
    u32 slot = 0;
    if (fm_get_cfg_disk_block_index(file, piece->block_no, &slot) != SUCCESS) {
        ret = fm_set_block_index_array(file, piece->block_no, &slot);
        if (ret != SUCCESS) return ret;
    }
    *offset = static_cast<u64>(slot) * file->block_size + piece->offset;
    return SUCCESS;
}

int place_ordered(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset) {
    int ret = cut_to_file(file, piece);
    if (ret != SUCCESS) return ret;
    *offset = static_cast<u64>(piece->block_no) * file->block_size + piece->offset;
    return SUCCESS;
}

// The last block is shorter than its slot: bytes past the file's end are not written.
int cut_to_file(const TMP_FILE* file, BLOCK_DATA_BUFFER* piece) {
    // This code matches the write queues' no_place_code, so the piece is retired without retries.
    // The test also covers a file of no blocks, where block_count - 1 below would wrap round.
    if (piece->block_no >= file->block_count) return FM_ERR_NO_BLOCK_SLOT;
    if (piece->block_no == file->block_count - 1) {
        // If the last block has 18928 bytes, a piece at offset 16384 with 8192 bytes is cut to
        // 2544, and one at offset 20480 to 0, which the pump retires as a success. Cutting again
        // on a retry gives the same length.
        const u32 room = piece->offset < file->last_block_length ? file->last_block_length - piece->offset : 0;
        piece->length = std::min(piece->length, room);
    }
    return SUCCESS;
}

int read_offset(TMP_FILE* file, BLOCK_DATA_BUFFER* piece, u64* offset) {
    // With ordered writes the block number is itself the slot; otherwise the index array has to
    // know the block.
    u32 slot = piece->block_no;
    if (!file->ordered_writes) {
        int ret = fm_get_cfg_disk_block_index(file, piece->block_no, &slot);
        if (ret != SUCCESS) return ret;
    }
    *offset = static_cast<u64>(slot) * file->block_size + piece->offset;
    return SUCCESS;
}

// ---- retiring pieces ----

// Takes the head piece off its queue for good and notes its result in its call: the call hears of
// the first failure of any of its pieces, of a cancel only when nothing failed.
BLOCK_DATA_BUFFER* take_head(LIST* list, int result, int cancelled_code) {
    BLOCK_DATA_BUFFER* piece = piece_at(list->next);
    // Off the queue before any callback runs, since a callback can pump the same queue and must
    // not meet this piece again.
    list_erase(list, list->next);
    FM_BATCH* batch = batch_of(piece);
    if (result == cancelled_code)
        batch->cancelled = 1;
    else if (result != SUCCESS && batch->end_result == SUCCESS)
        batch->end_result = result;
    return piece;
}

int call_result(const TMP_FILE* file, const FM_BATCH* batch, int cancelled_code) {
    // A failure outranks a cancel. While the file is closing, even a call whose pieces all went
    // through is reported as cancelled.
    if (batch->end_result != SUCCESS) return batch->end_result;
    return batch->cancelled || file->closing ? cancelled_code : SUCCESS;
}

// A write piece: its source buffer's memory goes back once its last piece goes; the call hears of it
// once, after its last piece.
int retire_write(TMP_FILE* file, int result) {
    BLOCK_DATA_BUFFER* piece = take_head(&file->block_write_list, result, FM_ERR_WRITE_CANCELLED);
    FM_BATCH* batch = batch_of(piece);
    // Pieces leave the queue in order, so the earlier pieces of this buffer are already done with
    // its memory. This holds for failed and cancelled pieces too.
    if (piece->last_piece) drop_buffer_from_range_buffer(piece->source);
    int ret = SUCCESS;
    if (piece->last_of_batch) {
        const int code = call_result(file, batch, FM_ERR_WRITE_CANCELLED);
        // The buffers list belongs to the batch, which is freed right after, so the pointer to it
        // is good only during the callback.
        ret = reinterpret_cast<FM_WRITE_CALLBACK>(piece->callback)(file, piece->user, &batch->buffers, code);
        fm_free_batch(batch);
    }
    fm_free_block_data_buffer(piece);
    return ret;
}

int retire_read(TMP_FILE* file, int result) {
    BLOCK_DATA_BUFFER* piece = take_head(&file->asyn_read_list, result, FM_ERR_READ_CANCELLED);
    FM_BATCH* batch = batch_of(piece);
    int ret = SUCCESS;
    if (piece->last_of_batch) {
        const int code = call_result(file, batch, FM_ERR_READ_CANCELLED);
        // Length is 0 only when a block was not held. Other failures still pass the full data
        // length, so the callback has to go by the code.
        const u32 length = code == FM_ERR_BLOCK_NOT_HELD ? 0 : piece->source->data_length;
        // Can go before the callback, unlike in retire_write, because the read callback gets
        // nothing that lives in the batch.
        fm_free_batch(batch);
        ret = reinterpret_cast<FM_READ_CALLBACK>(piece->callback)(file, piece->user, piece->source, code, length);
    }
    fm_free_block_data_buffer(piece);
    return ret;
}

// ---- close ----

int try_close(TMP_FILE* file) {
    // SUCCESS here means "not yet". The descriptor must not close under a transfer, and queued
    // pieces still owe their callers an answer.
    if (!list_is_empty(file->block_write_list) || !list_is_empty(file->asyn_read_list) || file->block_writing ||
        file->block_reading)
        return SUCCESS;
    return fm_op_close(file);
}

// ---- the record's descriptor ----

int read_exact(int fd, void* out, u32 length) {
    u8* dst = static_cast<u8*>(out);
    // yb_read may return fewer bytes than asked for, so the loop goes on until all have come. A
    // length of 0 succeeds without a read, as for the entries of a file with no blocks.
    while (length > 0) {
        u32 got = 0;
        int ret = yb_read(fd, dst, length, &got);
        if (ret != SUCCESS) return ret;
        // No bytes and no error means the end of the file, where looping on would never finish.
        if (got == 0) return FM_ERR_SHORT_TRANSFER;
        dst += got;
        length -= got;
    }
    return SUCCESS;
}

int write_index_array(TMP_FILE* file, int fd) {
    char buffer[1024];
    u32 used = 0;
    // Collects each word in the local buffer as four little-endian bytes, so a large array does
    // not cost one write per word.
    auto put = [&](u32 value) {
        char bytes[4];
        char* pos = bytes;
        i32 room = sizeof bytes;
        yb_set_int32_to_lt(&pos, &room, static_cast<i32>(value));
        return yb_write_save_to_buffer(fd, buffer, sizeof buffer, &used, bytes, sizeof bytes);
    };
    int ret = put(file->index_slots);
    if (ret == SUCCESS) ret = put(file->index_used);
    if (ret == SUCCESS) ret = put(file->index_reserved1);
    if (ret == SUCCESS) ret = put(file->index_reserved2);
    // Unused slots are written too, because the load reads as many entries as the header's slot
    // count says. Three slots make 4 + 3 * 2 = 10 words, or 40 bytes.
    for (u32 s = 0; s < file->index_slots && ret == SUCCESS; ++s) {
        ret = put(file->index_entries[s].block_no);
        if (ret == SUCCESS) ret = put(file->index_entries[s].valid);
    }
    // Writes out what is still in the buffer; without this the tail of the array would never reach
    // the record.
    if (ret == SUCCESS && used > 0) ret = yb_write_all(fd, buffer, used);
    return ret;
}

}  // namespace

// ---- ordered writes ----

int fm_handle_order_write_block_list(TMP_FILE* file) { return pump(file, kOrderedWrites); }
