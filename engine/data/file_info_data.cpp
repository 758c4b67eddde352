// Data flow of a file record: put, check from memory, batch flush, write, read-back checks,
// completion and close. Engine thread; the callbacks below are the file manager's.
#include "engine/data/file_info_data.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "async/engine_loop.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_info_resume.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

constexpr u32 INVALID_UNIT_INDEX = 0xFFFFFFFFu;
constexpr int SYSTEM_INVALID_ARGUMENT = 22;  // EINVAL as the file layer passes it up
// Used twice: to bound a put's end in file_info_put_data, and to choose the failure code of a
// write in note_write_result.
constexpr u64 FOUR_GIB = 0x100000000ull;
constexpr int FILE_LAYER_OPEN_FAILED = 3174;  // an open failure of the file layer itself

int report_result(FILE_INFO* file, int code);
void report_complete(FILE_INFO* file);
int choose_flush_buffers(FILE_INFO* file, int force);
int write_flush_list(FILE_INFO* file);
void check_block_in_memory(FILE_INFO* file, u32 block);
BLOCK_STREAM_WRITE* plan_stream_hashes(FILE_INFO* file, LIST* buffers, std::vector<MSG_FILE_HASH>* out);
const void* write_key(const LIST* buffers);
void judge_settled_streams(FILE_INFO* file);
int prepare_for_readbuffer(FILE_INFO* file);
void free_read_node(RANGE_DATA_BUFFER* node);
int forced_flush(DATA_RECEIVER* receiver, void* owner);
int ignore_close(TMP_FILE*, void*, int);
int handle_open_result(FILE_INFO* file, int result, bool reopen);

int file_info_notify_file_create(TMP_FILE* tmp, void* user, int result);
int file_info_notify_filesize_change(TMP_FILE* tmp, void* user, int result);
int notify_write_data_result(TMP_FILE* tmp, void* user, LIST* buffers, int result);
int note_write_result(FILE_INFO* file, LIST* buffers, int result, const RANGE_LIST* dropped);
int notify_read_data_result(TMP_FILE* tmp, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
int file_info_notify_file_close(TMP_FILE* tmp, void* user, int result);
int file_info_notify_fm_can_close(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

}  // namespace

// ---- putting data ----

int file_info_put_data(FILE_INFO* file, const RANGE* in, u8** buffer, u32 data_length, u32 buffer_length) {
    if (file == nullptr || in == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE range = *in;
    const u64 size = file->file_size;
    const u64 start = get_data_pos_from_index(range.index);
    // Data past the file's end is cut off. With a size of 10 units and 100 bytes, a full unit put
    // at index 10 keeps 100 bytes. A put starting at or beyond the end drops to length 0 and is
    // refused below.
    if (size != 0 && start + data_length > size) {
        data_length = start < size ? static_cast<u32>(size - start) : 0;
        range.num = compute_unit_num(data_length);
    }
    // Entered when the length is not exactly range.num units. A put of 2.5 units that ends inside
    // the file keeps 2 units; half a unit keeps none and is refused. A short length that ends
    // exactly at the file size passes unchanged.
    if (size != 0 && data_length != static_cast<u64>(range.num) * DATA_UNIT_SIZE) {
        if (start + data_length < size) {
            // Only the file's last unit may be short: keep the whole units before a short end.
            range.num = data_length / DATA_UNIT_SIZE;
            data_length = range.num * DATA_UNIT_SIZE;
        }
        if (data_length == 0 || range.index == INVALID_UNIT_INDEX ||
            (size < FOUR_GIB && start + data_length > size)) {
            return FILE_INFO_ERR_OUT_OF_FILE;
        }
    }
    if (range.num == 0) return FILE_INFO_ERR_OUT_OF_FILE;
    // The refusals up to here leave *buffer with the caller. Once file_info_put_safe_data has been
    // entered, *buffer is null on return whether the data was kept or not.
    if (data_receiver_range_is_recv(&file->data_receiver, &range)) return FILE_INFO_ERR_ALREADY_RECEIVED;
    return file_info_put_safe_data(file, &range, buffer, data_length, buffer_length);
}

// Takes the buffer over, then drives the record forward: opens the temporary file if there is
// none, checks the block if the cache holds it whole, and flushes. It does not test the range
// against the file size or for duplicates; file_info_put_data does that first.
int file_info_put_safe_data(FILE_INFO* file, const RANGE* range, u8** buffer, u32 data_length,
                            u32 buffer_length) {
    if (file == nullptr || range == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = data_receiver_add_buffer(&file->data_receiver, range, *buffer, data_length, buffer_length);
    if (ret != SUCCESS) {
        // The receiver did not keep the buffer, so it goes back to the pool here; the caller's
        // pointer is cleared so that it cannot free it a second time.
        dm_free_buffer_to_data_buffer(buffer_length, buffer);
        *buffer = nullptr;
        return ret;
    }
    *buffer = nullptr;
    // The pool's exhaustion handler reaches the cache of every record through this.
    if (file->data_receiver.flush == nullptr) data_receiver_set_flush(&file->data_receiver, forced_flush, file);
    add_speed_record(&file->valid_data_speed, data_length);
    if (file->tmp_file == nullptr) file_info_try_create_file(file);  // a failure waits for the next put
    // Without a size or a block layout there is no block to check, and the division below would be
    // by zero. The flush then takes everything that is cached.
    if (file->file_size == 0 || file->unit_num_per_block == 0) {
        file_info_flush_data_to_file(file, 0);
        return ret;
    }
    // The check must come before the flush, which moves buffers out of the receiver where
    // check_block looks for them. Only the block of the range's first unit is tried; others that
    // the put touches are judged from their streams or read back after the write.
    check_block_in_memory(file, range->index / file->unit_num_per_block);
    file_info_flush_data_to_file(file, 0);
    return ret;
}

// ---- flushing and writing ----

int file_info_flush_data_to_file(FILE_INFO* file, int force) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    LIST waiting;
    buffer_list_init(&waiting);
    // Buffers left from an earlier flush are set aside so that the choice fills an empty list.
    // They are merged back even when the choice fails, so they are not stranded in the local list.
    list_swap(&waiting, &file->flush_buffer_list);
    // Once every unit has been received, no further put will push the cache over its limit, so the
    // tail has to go out now.
    if (file->file_size != 0 && range_list_length_is_enough(&file->data_receiver.received, file->file_size)) force = 1;
    int ret = choose_flush_buffers(file, force);
    const int merged = buffer_list_splice(&file->flush_buffer_list, &waiting);
    list_clear(&waiting);
    if (ret == SUCCESS) ret = merged;
    if (ret != SUCCESS) return ret;
    if (list_size(&file->flush_buffer_list) == 0) return SUCCESS;
    if (file->tmp_file == nullptr) {
        file_info_try_create_file(file);
        return SUCCESS;
    }
    if (!fm_file_is_created(file->tmp_file)) return SUCCESS;  // the open callback writes them
    ret = write_flush_list(file);
    return ret == FILE_INFO_ERR_WAIT_FOR_FILE ? SUCCESS : ret;
}

// Run when the file has been opened or re-opened. With buffers waiting it writes them, and the
// checks follow from the write's completion; with none it starts the checks directly, since no
// write would trigger them.
int file_info_flush_cached_buffer(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (list_size(&file->flush_buffer_list) == 0) {
        start_check_blocks(file);
        return SUCCESS;
    }
    if (file->tmp_file != nullptr && fm_file_is_created(file->tmp_file)) return write_flush_list(file);
    file_info_try_create_file(file);
    return FILE_INFO_ERR_WAIT_FOR_FILE;
}

// Success means only that the open was posted or that a file record exists already; the outcome
// arrives in file_info_notify_file_create. Repeated calls are harmless, and a missing directory or
// name leaves the record as it was, so a later put can try again.
int file_info_try_create_file(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->tmp_file != nullptr) return SUCCESS;
    if (file->file_path[0] == '\0') return FILE_INFO_ERR_NO_DIRECTORY;
    if (!yb_dir_exist(file->file_path) && yb_mkdir(file->file_path) != SUCCESS) return FILE_INFO_ERR_NO_DIRECTORY;
    if (file->file_name[0] == '\0') return FILE_INFO_ERR_NO_NAME;
    TMP_FILE* tmp = nullptr;
    int ret = fm_create_file_struct(file->file_name, file->file_path, file->file_size, file,
                                    file_info_notify_file_create, &tmp, file->write_mode);
    if (ret != SUCCESS) {
        // A record whose open could not be posted is the caller's to release.
        if (tmp != nullptr) fm_close(tmp, ignore_close, nullptr);
        return FILE_INFO_ERR_CREATE_REFUSED;
    }
    // Set while the open is still in flight. Code that reads or writes must therefore also ask
    // fm_file_is_created, as the flush and the checks do.
    file->tmp_file = tmp;
    if (file->file_size != 0 && file->block_size != 0) fm_init_file_info(tmp, file->file_size, file->block_size);
    return SUCCESS;
}

int file_info_filesize_change(FILE_INFO* file, u64 new_size) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Nothing to resize yet: the file gets file_size when it is created.
    if (file->tmp_file == nullptr) return SUCCESS;
    return fm_change_file_size(file->tmp_file, new_size, file, file_info_notify_filesize_change);
}

// Closing is asynchronous: the owner hears notify_file_close_result later. Without a temporary
// file the same callback comes from a posted message, so that the owner sees one sequence in both
// cases.
int file_info_close_tmp_file(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->tmp_file == nullptr) {
        MSG_INFO info = {};
        info.reserved = 2;
        info.user = file;
        return post_message(&info, file_info_notify_fm_can_close, 1, 0, nullptr);
    }
    // An open file below the limit gets its cache written and its record saved, and both need
    // tmp_file, which is cleared further down. A larger file, or one not yet open, loses what is
    // only cached.
    if (fm_file_is_created(file->tmp_file) && file->file_size < FILE_INFO_FLUSH_BEFORE_CLOSE_LIMIT) {
        file_info_flush_data_to_file(file, 1);
        file_info_save_to_cfg_file(file);
    } else {
        file_info_save_owed(file);  // the writes completed so far; the cache is dropped
    }
    // Set before fm_close so that completions arriving during the close see it: a write then
    // starts no checks, and a read that comes back frees its node.
    file->is_closing = 1;
    BLOCK_CHECK_STATE& check = file->check_state;
    // With no block in work the node is idle and can be freed now; otherwise the read in flight is
    // still using its buffer.
    if (check.block_index == BLOCK_CHECK_NONE) free_read_node(check.read_node);
    check.read_node = nullptr;  // a read in flight frees it when it comes back cancelled
    list_clear(&check.queue);
    TMP_FILE* tmp = file->tmp_file;
    // Cleared before the close is asked for, so that start_check_blocks finds no file to read from
    // in the meantime.
    file->tmp_file = nullptr;
    return fm_close(tmp, file_info_notify_file_close, file);
}

// ---- read-back checks ----

int start_check_blocks(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->is_calc_bcid == 0) return SUCCESS;
    // With checks off, a file is complete as soon as all of it is received and written.
    if (file->check_mode == 0) {
        if (file_info_ia_all_received(file)) report_complete(file);
        return SUCCESS;
    }
    if (file->tmp_file == nullptr || !fm_file_is_created(file->tmp_file)) return SUCCESS;
    BLOCK_CHECK_STATE& check = file->check_state;
    // An empty queue is refilled by a scan of the blocks. This runs before the test for a read in
    // flight, so blocks may be queued while another is being read; they wait for its completion.
    if (list_size(&check.queue) == 0 && !file_info_has_block_need_check(file)) return SUCCESS;
    if (check.block_index != BLOCK_CHECK_NONE) return SUCCESS;
    u32 block = BLOCK_CHECK_NONE;
    // With blocks 3, 5 and 7 queued and 3 and 5 passed meanwhile, this pops all three and stops at
    // 7.
    do {  // a block may have passed from memory since it was queued
        void* element = nullptr;
        list_pop(&check.queue, &element);
        block = static_cast<u32>(reinterpret_cast<uintptr_t>(element));
        if (block >= file->bcid_info.bcid_num) return BLOCK_CHECK_ERR_BAD_BLOCK;
    } while (blockno_is_set(&file->bcid_info, block) && list_size(&check.queue) != 0);
    // The last queued block had passed too, and the queue is empty now. The repeated call scans
    // again and either finds another block or reports completion; it ends because the scan queues
    // only blocks whose bit is clear.
    if (blockno_is_set(&file->bcid_info, block)) return start_check_blocks(file);
    // Set first because prepare_for_readbuffer takes the block from here. Each failure below
    // clears it and queues the block again, so that a later call can retry.
    check.block_index = block;
    int ret = prepare_for_readbuffer(file);
    // Only a lack of memory is told to the owner here; other failures are just returned.
    if (ret == ERR_OUT_OF_MEMORY) {
        check.block_index = BLOCK_CHECK_NONE;
        add_check_block(file, block);
        report_result(file, FILE_RESULT_NO_CHECK_MEMORY);
        return ret;
    }
    if (ret == SUCCESS) ret = fm_file_asyn_read_buffer(file->tmp_file, check.read_node, notify_read_data_result, file);
    if (ret != SUCCESS) {
        check.block_index = BLOCK_CHECK_NONE;
        add_check_block(file, block);
    }
    return ret;
}

// Makes every block prove itself again, from the disk. While bcid_reset_done is set, further calls
// do nothing.
int file_info_reset_bcid_info(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->bcid_reset_done) return SUCCESS;
    file->bcid_reset_done = 1;
    // Comes before the bits are cleared so that a read begun under the old state gives no verdict.
    // If one is in flight, its completion restarts the checks; the scan skips that block for now,
    // and a later scan queues it once the queue has run empty.
    file_info_abandon_check(file);
    list_clear(&file->check_state.queue);
    clear_all_blockmap(&file->bcid_info);
    // No block has passed now: completion waits until the checks have passed them again.
    range_list_clear(&file->checked_range_list);
    return start_check_blocks(file);
}

void file_info_abandon_check(FILE_INFO* file) {
    if (file == nullptr || file->check_state.block_index == BLOCK_CHECK_NONE) return;
    // block_index stays set: the read still uses the node, and a set index keeps
    // start_check_blocks from beginning another. The read's completion clears both.
    file->check_abandoned = 1;
}

// Queues each block that has no bit yet but is wholly received and written, and returns 1 if there
// is one to check. Otherwise it tests for completion, which is how a checked download comes to be
// reported.
int file_info_has_block_need_check(FILE_INFO* file) {
    if (file == nullptr) return 0;
    int queued = 0;
    RANGE units;
    for (u32 b = 0; b < file->bcid_info.bcid_num; b++) {
        // The block being read back would otherwise be checked, and reported, twice.
        if (blockno_is_set(&file->bcid_info, b) || b == file->check_state.block_index) continue;
        if (to_range(&units, b, file->block_size, file->file_size) != SUCCESS) break;
        if (!range_list_is_include(&file->writed_range_list, &units)) continue;
        // A block whose units were taken back from the received list has to arrive again first,
        // even if the written list still holds it.
        if (!range_list_is_include(&file->data_receiver.received, &units)) continue;
        if (add_check_block(file, b) == SUCCESS) queued = 1;
    }
    if (queued && file->is_calc_bcid) return 1;
    if (file_info_ia_all_received(file)) report_complete(file);
    return 0;
}

// Queues blocks that a write has just finished. With 128 units per block, a buffer at unit 300
// belongs to block 2 (units 256 to 383), which is queued only once all 128 units are written, so
// after the last of its writes.
int file_info_cal_need_check_block(FILE_INFO* file, LIST* written) {
    if (file == nullptr || written == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->is_calc_bcid == 0 || file->check_mode == 0 || file->unit_num_per_block == 0) return SUCCESS;
    for (LIST_NODE* n = written->next; n != written; n = n->next) {
        const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        const u32 block = node->range.index / file->unit_num_per_block;
        if (block >= file->bcid_info.bcid_num || blockno_is_set(&file->bcid_info, block)) continue;
        if (block == file->check_state.block_index) continue;
        RANGE units;
        to_range(&units, block, file->block_size, file->file_size);
        if (range_list_is_include(&file->writed_range_list, &units)) add_check_block(file, block);
    }
    return SUCCESS;
}

// Keeps the queue ascending and free of duplicates. With 2, 5 and 9 queued, adding 5 changes
// nothing and 7 goes in before 9; an index above all of them ends the loop at the list head and is
// appended. The index itself is the element value, so elements need no freeing.
int add_check_block(FILE_INFO* file, u32 block) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    LIST* queue = &file->check_state.queue;
    LIST_NODE* n = queue->next;
    for (; n != queue; n = n->next) {
        const u32 queued = static_cast<u32>(reinterpret_cast<uintptr_t>(n->element));
        if (queued == block) return SUCCESS;
        if (queued > block) break;
    }
    return list_insert(queue, reinterpret_cast<void*>(static_cast<uintptr_t>(block)), n);
}

// Complete means received and written in full, and with check_mode also checked in full. An
// unknown size is never complete.
int file_info_ia_all_received(FILE_INFO* file) {
    if (file == nullptr || file->file_size == 0) return 0;
    if (!range_list_length_is_enough(&file->data_receiver.received, file->file_size)) return 0;
    if (file->check_mode && !range_list_length_is_enough(&file->checked_range_list, file->file_size)) return 0;
    return range_list_length_is_enough(&file->writed_range_list, file->file_size);
}

namespace {

int report_result(FILE_INFO* file, int code) {
    if (file->callbacks.notify_file_result == nullptr) return SUCCESS;
    return file->callbacks.notify_file_result(file->owner, file, code);
}

// Every pass that finds nothing left to check would tell the owner again; once is what it expects.
void report_complete(FILE_INFO* file) {
    if (file->complete_reported) return;
    // Set before the call, so that a call back into this record from the owner's callback cannot
    // report completion twice.
    file->complete_reported = 1;
    report_result(file, SUCCESS);
}

void check_block_in_memory(FILE_INFO* file, u32 block) {
    RANGE units;
    if (block >= file->bcid_info.bcid_num || blockno_is_set(&file->bcid_info, block)) return;
    if (to_range(&units, block, file->block_size, file->file_size) != SUCCESS) return;
    // Every unit must still be in the cache. If part of the block has gone to the disk, it is
    // judged from its stream or by a read-back.
    if (!range_list_is_include(&file->data_receiver.cached, &units)) return;
    if (range_list_size(&file->no_check_range_list) != 0 && range_list_is_include(&file->no_check_range_list, &units)) {
        return;
    }
    const int ret = check_block(file, block, &file->data_receiver.buffers, 1);
    // The verdict is final, so the hash state kept for the block is no longer needed. With any
    // other result nothing is reported and the stream goes on.
    if (ret == SUCCESS || ret == BLOCK_CHECK_ERR_MISMATCH) block_stream_drop(&file->streams, block);
    if (ret == BLOCK_CHECK_ERR_MISMATCH) {
        // The bad bytes leave the cache, and the notification takes the units off the received and
        // written lists, so that they can be received again.
        data_receiver_del_buffer(&file->data_receiver, &units);
        file_info_notify_check(file, block, 0);
    } else if (ret == SUCCESS) {
        file_info_notify_check(file, block, 1);
    }
}

// The hashes a write of the flush list makes on the file-system thread: for each buffer, in file
// order, the bytes that continue a block's stream where it stopped, or that start a block. Only
// the range layout writes data where the streams expect it. The write's record, or null.
BLOCK_STREAM_WRITE* plan_stream_hashes(FILE_INFO* file, LIST* buffers, std::vector<MSG_FILE_HASH>* out) {
    if (file->is_calc_bcid == 0 || file->check_mode == 0 || file->block_size == 0 || file->write_mode != 0)
        return nullptr;
    BLOCK_STREAM_WRITE* write = block_stream_plan_write(&file->streams);
    if (write == nullptr) return nullptr;  // its blocks are read back
    const u32 per_block = file->unit_num_per_block;
    for (LIST_NODE* n = buffers->next; n != buffers; n = n->next) {
        const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        const u8* data = node->buffer;
        u32 length = node->data_length;
        u32 index = node->range.index;
        // Splits a buffer at block borders. With 128 units per block, a buffer of units 126 to 129
        // gives two units to block 0 at offset 126 units, then two to block 1 at offset 0.
        while (length > 0 && data != nullptr) {
            const u32 block = index / per_block;
            if (block >= file->bcid_info.bcid_num) break;
            const u32 first = block * per_block;
            const u32 bytes = block_length(block, file->block_size, file->file_size);
            const u64 offset = static_cast<u64>(index - first) * DATA_UNIT_SIZE;
            // Keeps bytes - offset below from wrapping around.
            if (offset >= bytes) break;
            const u32 piece = static_cast<u32>(std::min<u64>(length, bytes - offset));
            if (!blockno_is_set(&file->bcid_info, block)) {
                BLOCK_STREAM* stream = block_stream_find(&file->streams, block);
                if (stream == nullptr && offset == 0) stream = block_stream_start(&file->streams, block, bytes);
                // SHA-1 needs its bytes in order, so only a piece starting exactly where the
                // stream stopped is fed. After a gap the stream stays where it is, and
                // prepare_for_readbuffer can continue from its head.
                if (stream != nullptr && stream->planned == offset) {
                    // The entry points into the stream and into the buffer and copies neither.
                    // Both must stay in place until the write completes, and the engine thread
                    // must not use the digest before the stream is settled.
                    out->push_back(MSG_FILE_HASH{&stream->sha1, data, piece});
                    block_stream_feed(&file->streams, write, stream, piece);
                }
            }
            data += piece;
            length -= piece;
            index += piece / DATA_UNIT_SIZE;
        }
    }
    return write;
}

// What names a write at its completion: its first buffer node, which stays in its list until then.
const void* write_key(const LIST* buffers) { return buffers->next != buffers ? buffers->next->element : nullptr; }

// The verdict on a block hashed whole as it was written. A hash that matches no hub hash is not
// judged here: the read-back judges it from the disk (the correction path expects that verdict).
void judge_streamed_block(FILE_INFO* file, u32 block, const u8 hash[BCID_SIZE]) {
    RANGE units;
    if (to_range(&units, block, file->block_size, file->file_size) != SUCCESS) return;
    // Without hashes from the hub there is nothing to compare with: the computed hash becomes the
    // block's own, and the block passes.
    if (!file->bcid_valid) {
        if (set_block_cid(&file->bcid_info, block, hash) != SUCCESS) return;
    } else if (range_list_size(&file->no_check_range_list) == 0 ||
               !range_list_is_include(&file->no_check_range_list, &units)) {
        // A match in either list is enough when a second one is held. On a mismatch the bit stays
        // clear, so file_info_cal_need_check_block queues the block right afterwards.
        if (match_block_cid(&file->bcid_info, file->has_bcid_info2 ? &file->bcid_info2 : nullptr, block, hash) !=
            SUCCESS)
            return;
    }
    set_blockmap(&file->bcid_info, block);
    file_info_notify_check(file, block, 1);
}

// After a write completed: the streams it settled that hold a whole block give their verdicts.
void judge_settled_streams(FILE_INFO* file) {
    for (BLOCK_STREAM& stream : file->streams.slot) {
        if (stream.block == BLOCK_STREAM_FREE || stream.block == BLOCK_STREAM_DROPPED) continue;
        // Only a stream that was fed the whole block and has settled can be judged; a partial one
        // is kept for later writes or for the read-back.
        if (stream.planned != stream.length || !block_stream_settled(&stream)) continue;
        const u32 block = stream.block;
        u8 hash[BCID_SIZE];
        sha1_finish(&stream.sha1, hash);
        // The slot is given back before the verdict, which calls the owner; the block number and
        // the hash have been copied out by then.
        stream.block = BLOCK_STREAM_FREE;
        if (block < file->bcid_info.bcid_num && !blockno_is_set(&file->bcid_info, block))
            judge_streamed_block(file, block, hash);
    }
}

// Moves the chosen cached buffers into the flush list.
int choose_flush_buffers(FILE_INFO* file, int force) {
    DATA_RECEIVER* receiver = &file->data_receiver;
    // A forced flush, or one without a block layout, takes the whole cache.
    if (force || file->file_size == 0 || file->unit_num_per_block == 0) {
        return data_receiver_cp_buffer(receiver, &file->flush_buffer_list);
    }
    const u32 before = range_list_get_total_num(&receiver->cached);
    // Below the limit nothing moves, so that data goes to the disk in batches.
    if (before < get_max_flush_unit_num()) return SUCCESS;
    // Whole received blocks first: they are checked already or can be read back as one.
    RANGE remembered = {0, 0};
    int take = 0;
    for (LIST_NODE* n = receiver->buffers.next; n != &receiver->buffers;) {
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        const u32 first = node->range.index;
        // Remembers the block of the previous buffer, so that neighbouring buffers of one block
        // ask the receiver only once. The initial num of 0 forces the first lookup.
        if (remembered.num == 0 || first < remembered.index || first >= remembered.index + remembered.num) {
            to_range(&remembered, first / file->unit_num_per_block, file->block_size, file->file_size);
            take = data_receiver_range_is_recv(receiver, &remembered);
        }
        if (take) {
            // Pushed before it is erased: if the push fails, the buffer is still in the receiver
            // and still counted as cached.
            int ret = list_push(&file->flush_buffer_list, node);
            if (ret != SUCCESS) return ret;
            list_erase(&receiver->buffers, n);
            range_list_delete_range(&receiver->cached, &node->range, nullptr, nullptr);
        }
        n = next;
    }
    const u32 left = range_list_get_total_num(&receiver->cached);
    // Stops if whole blocks freed at least half of the cache. From 200 units, 90 left is enough
    // (200 >= 180); with 110 left (200 < 220) the partial blocks are flushed too.
    if (before >= 2 * left) return SUCCESS;
    LIST rest;
    buffer_list_init(&rest);
    int ret = data_receiver_cp_buffer(receiver, &rest);
    if (ret == SUCCESS) ret = buffer_list_splice(&file->flush_buffer_list, &rest);
    list_clear(&rest);
    return ret;
}

// Posts the flush list as one write, with the digests to run along with it. The key and the units
// are collected before the post because it may empty the list.
int write_flush_list(FILE_INFO* file) {
    std::vector<MSG_FILE_HASH> hashes;
    BLOCK_STREAM_WRITE* write = plan_stream_hashes(file, &file->flush_buffer_list, &hashes);
    const void* key = write_key(&file->flush_buffer_list);
    RANGE_LIST posted;
    range_list_init(&posted);
    range_list_add_buffer_range_list(&posted, &file->flush_buffer_list);
    const int ret = fm_file_write_hashed_buffer_list(file->tmp_file, &file->flush_buffer_list, hashes.data(),
                                                     static_cast<u32>(hashes.size()), notify_write_data_result, file);
    // A failed post may still have taken the buffers: they stay queued, and their digests run later.
    const bool taken = ret == SUCCESS || list_size(&file->flush_buffer_list) == 0;
    if (write != nullptr && taken) block_stream_posted(write, key);
    if (write != nullptr && !taken) block_stream_not_posted(&file->streams, write);  // what was planned will not run
    // Marks the units as on their way. notify_write_data_result treats a buffer whose units are no
    // longer all in this list as dropped.
    if (ret == SUCCESS) range_list_add_range_list(&file->writing_range_list, &posted);
    range_list_clear(&posted);
    return ret;
}

// Readies the read node and the hash for check.block_index. The node and its buffer are allocated
// for the first block and reused for the next ones; if the buffer cannot be had, the node is
// freed, so read_node is either complete or null.
int prepare_for_readbuffer(FILE_INFO* file) {
    BLOCK_CHECK_STATE& check = file->check_state;
    if (check.read_node == nullptr) {
        RANGE_DATA_BUFFER* node = nullptr;
        int ret = alloc_range_data_buffer_node(&node);
        if (ret != SUCCESS) return ret;
        void* block = nullptr;
        ret = yb_malloc(FILE_INFO_CHECK_READ_SIZE, &block);
        if (ret != SUCCESS) {
            free_range_data_buffer_node(node);
            return ret;
        }
        node->buffer = static_cast<u8*>(block);
        node->buffer_length = FILE_INFO_CHECK_READ_SIZE;
        check.read_node = node;
    }
    const u32 length = block_length(check.block_index, file->block_size, file->file_size);
    u32 first_unit = check.block_index * file->unit_num_per_block;
    check.remaining = length;
    sha1_initialize(&check.sha1);
    // The head written in order is hashed already: only the rest comes from the disk.
    BLOCK_STREAM* stream = block_stream_find(&file->streams, check.block_index);
    // For a 2 MiB block whose first 512 KiB are hashed, the digest is copied and the read starts
    // 512 KiB in, with 1.5 MiB remaining. A stream that covered the whole block is not continued:
    // it is read from the start, so that the verdict rests on the disk.
    if (stream != nullptr && block_stream_settled(stream) && stream->planned < length) {
        check.sha1 = stream->sha1;
        first_unit += stream->planned / DATA_UNIT_SIZE;
        check.remaining = length - stream->planned;
    }
    // The read-back has taken over the hashing, so the stream goes even when its state could not
    // be used.
    if (stream != nullptr) block_stream_drop(&file->streams, check.block_index);
    const u32 first_read = std::min<u32>(check.remaining, FILE_INFO_CHECK_READ_SIZE);
    check.read_node->range.index = first_unit;
    check.read_node->range.num = compute_unit_num(first_read);
    check.read_node->data_length = first_read;
    return SUCCESS;
}

void free_read_node(RANGE_DATA_BUFFER* node) {
    if (node == nullptr) return;
    yb_free(node->buffer);
    free_range_data_buffer_node(node);
}

// The verdict on a block read back whole.
void finish_read_back(FILE_INFO* file) {
    BLOCK_CHECK_STATE& check = file->check_state;
    const u32 block = check.block_index;
    u8 hash[BCID_SIZE];
    sha1_finish(&check.sha1, hash);
    RANGE units;
    to_range(&units, block, file->block_size, file->file_size);
    int verdict;
    // Without hub hashes the computed one is stored and the block passes. If it cannot be stored,
    // the verdict becomes one that neither branch below handles: the bit stays clear and the owner
    // hears nothing.
    if (!file->bcid_valid) {
        verdict = set_block_cid(&file->bcid_info, block, hash);
        if (verdict != SUCCESS) verdict = BLOCK_CHECK_ERR_BAD_BLOCK;  // reports nothing
    } else if (range_list_size(&file->no_check_range_list) != 0 &&
               range_list_is_include(&file->no_check_range_list, &units)) {
        // Blocks in the no-check range pass whatever their hash is.
        verdict = SUCCESS;
    } else {
        verdict = match_block_cid(&file->bcid_info, file->has_bcid_info2 ? &file->bcid_info2 : nullptr, block, hash);
    }
    if (verdict == SUCCESS) {
        set_blockmap(&file->bcid_info, block);
        file_info_notify_check(file, block, 1);
    } else if (verdict == BLOCK_CHECK_ERR_MISMATCH) {
        // The notification removes the units from the received and written lists, so the block can
        // be received again.
        file_info_notify_check(file, block, 0);
    }
}

// The order of the tests matters: a cancelled read and a foreign node come first because the check
// state may no longer belong to this buffer, and an abandoned check comes before the error test so
// that its error is not reported.
int notify_read_data_result(TMP_FILE*, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length) {
    auto* file = static_cast<FILE_INFO*>(user);
    BLOCK_CHECK_STATE& check = file->check_state;
    if (result == FM_ERR_READ_CANCELLED) {
        free_read_node(buffer);
        if (buffer == check.read_node) {
            // A resize cancelled the check; the re-open starts the checks again.
            check.read_node = nullptr;
            check.block_index = BLOCK_CHECK_NONE;
            file->check_abandoned = 0;
        }
        return SUCCESS;
    }
    if (buffer != check.read_node) {
        // After a close the record forgot its read node: this is it, and nobody else frees it.
        if (check.read_node == nullptr && file->is_closing) {
            free_read_node(buffer);
            return SUCCESS;
        }
        return report_result(file, BLOCK_CHECK_ERR_FOREIGN_READ);
    }
    if (file->check_abandoned) {
        // Whatever this read brought belongs to data that is gone: no verdict, not even an error.
        file->check_abandoned = 0;
        check.block_index = BLOCK_CHECK_NONE;
        return start_check_blocks(file);
    }
    if (result != SUCCESS) {
        // The block leaves the check without a verdict and is not queued again here; its clear bit
        // lets a later scan find it.
        check.block_index = BLOCK_CHECK_NONE;
        return report_result(file, result);
    }
    if (check.block_index == BLOCK_CHECK_NONE) return start_check_blocks(file);
    // More of the block is still to come. Only whole units are hashed, because the next read must
    // start on a unit. Of 128 units asked for, a read of 50 units and 100 bytes hashes 50 and asks
    // for the other 78, reading those 100 bytes again.
    if (length < check.remaining) {
        const u32 whole = length - length % DATA_UNIT_SIZE;
        sha1_update(&check.sha1, buffer->buffer, whole);
        check.remaining -= whole;
        const u32 units = whole / DATA_UNIT_SIZE;
        buffer->range.index += units;
        buffer->range.num -= units;
        buffer->data_length -= whole;
        // The request was met in full, so the next one is sized anew. With 3 MiB remaining, the
        // first read brings 2 MiB and the second asks for 1 MiB.
        if (buffer->data_length == 0) {
            const u32 next = std::min<u32>(check.remaining, FILE_INFO_CHECK_READ_SIZE);
            buffer->range.num = compute_unit_num(next);
            buffer->data_length = next;
        }
        return fm_file_asyn_read_buffer(file->tmp_file, buffer, notify_read_data_result, file);
    }
    sha1_update(&check.sha1, buffer->buffer, check.remaining);
    check.remaining = 0;
    finish_read_back(file);
    // Cleared only after the verdict: finish_read_back needs the index, and while the owner is
    // being told, a set index keeps another check from starting on the same node.
    check.block_index = BLOCK_CHECK_NONE;
    return start_check_blocks(file);
}

int file_info_notify_file_create(TMP_FILE*, void* user, int result) {
    return handle_open_result(static_cast<FILE_INFO*>(user), result, false);
}

// The re-open after a resize: the same as an open, except that a record loaded complete still
// writes and checks what it holds now.
int file_info_notify_filesize_change(TMP_FILE*, void* user, int result) {
    return handle_open_result(static_cast<FILE_INFO*>(user), result, true);
}

int handle_open_result(FILE_INFO* file, int result, bool reopen) {
    if (result == FM_ERR_OPEN_CLOSED) return SUCCESS;
    if (result != SUCCESS) {
        const int code = result == ERR_DISK_FULL        ? FILE_CREATE_DISK_FULL
                         : result == FILE_LAYER_OPEN_FAILED ? FILE_CREATE_FAILED_FILE_LAYER
                                                          : FILE_CREATE_FAILED;
        if (file->callbacks.notify_file_create_result != nullptr) {
            file->callbacks.notify_file_create_result(file->owner, file, code);
        }
        return SUCCESS;
    }
    if (file->callbacks.notify_file_create_result != nullptr) {
        file->callbacks.notify_file_create_result(file->owner, file, SUCCESS);
    }
    // The resume record is written as soon as the file is open, before any waiting data goes out.
    file_info_save_to_cfg_file(file);
    if (file->file_size != 0 && file->block_size != 0) {
        fm_init_file_info(file->tmp_file, file->file_size, file->block_size);
    }
    // A record loaded complete has nothing to write or check at its first open.
    if (file->all_written_at_load && !reopen) return SUCCESS;
    return file_info_flush_cached_buffer(file);
}

int notify_write_data_result(TMP_FILE*, void* user, LIST* buffers, int result) {
    auto* file = static_cast<FILE_INFO*>(user);
    // Must come before the buffers are released, since the write is found by its first buffer
    // node. judge_settled_streams relies on the streams having been updated here.
    block_stream_completed(&file->streams, write_key(buffers), result == SUCCESS);
    // Units dropped while their write was on its way (a failed block, or a file that changed under
    // the download) hold bytes nobody wants any more: the record never claims them.
    RANGE_LIST dropped;
    range_list_init(&dropped);
    for (LIST_NODE* n = buffers->next; n != buffers; n = n->next) {
        const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        // A buffer counts as dropped if even one of its units is missing from the list; what is
        // left of its range is then removed as well.
        if (!range_list_is_include(&file->writing_range_list, &node->range))
            range_list_add_range(&dropped, &node->range, nullptr, nullptr);
        range_list_delete_range(&file->writing_range_list, &node->range, nullptr, nullptr);
    }
    const int ret = note_write_result(file, buffers, result, &dropped);
    range_list_clear(&dropped);
    return ret;
}

int note_write_result(FILE_INFO* file, LIST* buffers, int result, const RANGE_LIST* dropped) {
    // Each path through this function hands the buffers over to be dropped exactly once, after
    // their last use.
    if (result == FM_ERR_WRITE_CANCELLED) return drop_buffer_list_without_buffer(buffers);
    if (result != SUCCESS) {
        drop_buffer_list_without_buffer(buffers);
        // An invalid-argument error on a file above 4 GiB gets its own code, 115; other failures
        // give 108.
        const int code = result == SYSTEM_INVALID_ARGUMENT && file->file_size > FOUR_GIB
                             ? FILE_RESULT_WRITE_FAILED_LARGE
                             : FILE_RESULT_WRITE_FAILED;
        return report_result(file, code);
    }
    // Only now, once a sync has covered them, may the record claim these units.
    file_info_note_written(file, buffers);
    if (range_list_size(dropped) != 0) {
        // The units are taken back out after file_info_note_written and before the save, so that
        // the resume record does not claim them.
        range_list_delete_range_list(&file->writed_range_list, dropped);
        range_list_delete_range_list(&file->unsynced_range_list, dropped);
    }
    file_info_save_after_write(file);
    // While closing, or without a known size, no checks are started; the write is only recorded.
    if (file->is_closing || file->file_size == 0) return drop_buffer_list_without_buffer(buffers);
    // Streams are judged first, so that blocks passing here have their bit set and are not queued
    // for a read-back by the next call. The buffers are dropped only after that call has walked
    // them.
    judge_settled_streams(file);
    file_info_cal_need_check_block(file, buffers);
    drop_buffer_list_without_buffer(buffers);
    return start_check_blocks(file);
}

int file_info_notify_file_close(TMP_FILE* tmp, void* user, int result) {
    auto* file = static_cast<FILE_INFO*>(user);
    file->is_closing = 0;
    // The record's own bookkeeping comes first, so that the owner's callback is the last use of
    // the record here.
    file_info_note_closed(file, tmp, result);
    if (file->callbacks.notify_file_close_result == nullptr) return SUCCESS;
    return file->callbacks.notify_file_close_result(file->owner, file, result);
}

int file_info_notify_fm_can_close(MSG_INFO* info, int, i16, u32, u32) {
    auto* file = static_cast<FILE_INFO*>(info->user);
    if (file->callbacks.notify_file_close_result == nullptr) return SUCCESS;
    return file->callbacks.notify_file_close_result(file->owner, file, SUCCESS);
}

// Empties the cache whatever its size. The memory comes back only when the writes complete and
// their buffers are dropped.
int forced_flush(DATA_RECEIVER*, void* owner) { return file_info_flush_data_to_file(static_cast<FILE_INFO*>(owner), 1); }

int ignore_close(TMP_FILE*, void*, int) { return SUCCESS; }

}  // namespace
