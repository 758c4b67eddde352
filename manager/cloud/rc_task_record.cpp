// Task, progress and result records of the remote-control protocol.

#include "manager/cloud/rc_task_record.h"

namespace {

// The numbers rc_build_sub_task_info writes take 4 + 8 + 2 + 1 + 1 + 4 = 20 bytes; the other 4 of
// the fixed 24 go with the name field. A field added there has to be added to the constant too, or
// the announced length no longer matches the bytes.
u64 sub_task_info_size(const RC_SUB_TASK_INFO* sub_file) {
    return 4 + RC_SUB_TASK_INFO_FIXED + cloud_text_bytes(sub_file->name);
}

// Both blocks are sent behind a word holding their size.
void put_hsc_block(CLOUD_WRITER* writer, const RC_HSC_BLOCK* block) {
    // The word counts what follows it, 2 + 1 + 1 + 4 + 8 + 4 = 20 bytes, so the block takes 24
    // bytes of the record.
    cloud_put_u32(writer, RC_HSC_BLOCK_SIZE);
    cloud_put_u16(writer, block->commit_outcome);
    cloud_put_u8(writer, block->channel_available);
    cloud_put_u8(writer, block->channel_state);
    cloud_put_u32(writer, block->speed);
    cloud_put_u64(writer, block->received);
    cloud_put_u32(writer, block->error);
}

void put_nimbo_block(CLOUD_WRITER* writer, const RC_NIMBO_BLOCK* block) {
    // Here 4 + 2 + 2 + 4 + 4 + 8 = 24 bytes follow the word, 28 in all.
    cloud_put_u32(writer, RC_NIMBO_BLOCK_SIZE);
    cloud_put_u32(writer, block->error);
    cloud_put_u16(writer, block->state);
    cloud_put_u16(writer, block->cloud_status);
    cloud_put_u32(writer, block->cloud_progress);
    cloud_put_u32(writer, block->speed);
    cloud_put_u64(writer, block->received);
}

// Start, elapsed, remaining, estimated finish, state, failure code and the two channel blocks: the
// same run in both record kinds.
template <typename Task>
void put_state_and_channels(CLOUD_WRITER* writer, const Task* task) {
    // Six words and the blocks of 24 and 28 bytes make 76 bytes, part of the fixed size of both
    // record kinds; a change here has to go into both constants.
    cloud_put_u32(writer, task->start_time);
    cloud_put_u32(writer, task->elapsed);
    cloud_put_u32(writer, task->remaining);
    cloud_put_u32(writer, task->finish_time);
    cloud_put_u32(writer, task->state);
    cloud_put_u32(writer, task->failure_code);
    put_hsc_block(writer, &task->hsc);
    put_nimbo_block(writer, &task->nimbo);
}

u32 length_word(u64 size) {
    // The size functions count the length word itself, the word on the wire does not: a record of
    // 40 bytes announces 36.
    return static_cast<u32>(size - 4);
}

}  // namespace

u64 rc_task_info_size(const RC_TASK_INFO* task) {
    // The fixed 120 bytes are 24 for id, kind, progress, speed and file size, 76 for the shared
    // run, 4 for the sub-file count and 4 for each of the four texts.
    u64 size = 4 + RC_TASK_INFO_FIXED;
    size += cloud_text_bytes(task->url) + cloud_text_bytes(task->ref_url) + cloud_text_bytes(task->file_name) +
            cloud_text_bytes(task->directory);
    for (u32 i = 0; i < task->sub_file_count; ++i) size += sub_task_info_size(&task->sub_files[i]);
    return size;
}

u64 rc_dynamic_task_info_size(const RC_DYNAMIC_TASK_INFO* task) {
    // Entries have no text, so their size needs no loop: three entries add 3 * 16 = 48 bytes. The
    // cast stands before the product so that it is computed in 64 bits.
    return 4 + RC_DYNAMIC_TASK_INFO_FIXED + cloud_text_bytes(task->file_name) +
           static_cast<u64>(task->entry_count) * (4 + RC_DYNAMIC_SUB_ENTRY_SIZE);
}

u64 rc_task_result_size(const RC_TASK_RESULT* result) {
    return 4 + RC_TASK_RESULT_FIXED + cloud_text_bytes(result->message);
}

void rc_build_task_info_cmd(CLOUD_WRITER* writer, const RC_TASK_INFO* task) {
    // The length goes out before the content and is computed from the record itself, so the record
    // must stay unchanged until the last field is written.
    cloud_put_u32(writer, length_word(rc_task_info_size(task)));
    cloud_put_u64(writer, task->task_id);
    cloud_put_text(writer, task->url);
    cloud_put_text(writer, task->ref_url);
    cloud_put_text(writer, task->file_name);
    cloud_put_text(writer, task->directory);
    cloud_put_u16(writer, task->kind);
    cloud_put_u16(writer, task->progress);
    cloud_put_u32(writer, task->speed);
    cloud_put_u64(writer, task->file_size);
    put_state_and_channels(writer, task);
    cloud_put_u32(writer, task->sub_file_count);
    for (u32 i = 0; i < task->sub_file_count; ++i) rc_build_sub_task_info(writer, &task->sub_files[i]);
}

void rc_build_sub_task_info(CLOUD_WRITER* writer, const RC_SUB_TASK_INFO* sub_file) {
    cloud_put_u32(writer, length_word(sub_task_info_size(sub_file)));
    cloud_put_u32(writer, sub_file->file_index);
    cloud_put_text(writer, sub_file->name);
    cloud_put_u64(writer, sub_file->file_size);
    cloud_put_u16(writer, sub_file->progress);
    cloud_put_u8(writer, sub_file->status);
    cloud_put_u8(writer, sub_file->selected);
    cloud_put_u32(writer, sub_file->failure_code);
}

void rc_build_dynamic_task_info_cmd(CLOUD_WRITER* writer, const RC_DYNAMIC_TASK_INFO* task) {
    cloud_put_u32(writer, length_word(rc_dynamic_task_info_size(task)));
    cloud_put_u64(writer, task->task_id);
    cloud_put_text(writer, task->file_name);
    cloud_put_u16(writer, task->progress);
    cloud_put_u32(writer, task->speed);
    cloud_put_u64(writer, task->file_size);
    put_state_and_channels(writer, task);
    cloud_put_u32(writer, task->entry_count);
    for (u32 i = 0; i < task->entry_count; ++i) {
        const RC_DYNAMIC_SUB_ENTRY& entry = task->entries[i];
        cloud_put_u32(writer, RC_DYNAMIC_SUB_ENTRY_SIZE);
        cloud_put_u32(writer, entry.file_index);
        cloud_put_u16(writer, entry.progress);
        cloud_put_u8(writer, entry.status);
        // A progress entry has no selected field; the byte that carries it in a full sub-file
        // entry is set to 1 here.
        cloud_put_u8(writer, 1);
        cloud_put_u32(writer, entry.failure_code);
    }
}

void rc_build_task_result(CLOUD_WRITER* writer, const RC_TASK_RESULT* result) {
    cloud_put_u32(writer, length_word(rc_task_result_size(result)));
    cloud_put_u64(writer, result->task_id);
    cloud_put_u32(writer, result->result);
    cloud_put_text(writer, result->message);
}
