// File manager front: record pools, argument checks, the synchronous read and rename, and the
// hand-over of every queued operation to the file's layout. Engine thread only.

#include "engine/data/file_manager.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "engine/data/file_manager_block.h"
#include "engine/data/file_manager_vk.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// Runs the part of the file manager that both disk layouts share. A call's arguments are checked
// here, then the record's write mode sends it to the range or the block functions. Those come back
// through the open, cancel and close helpers below, whose messages finish later in completions.
// The TMP_FILE flags opening, closing and close_posted carry the state between these steps. All
// records come from the pools held here, so init_file_manager_module has to run before a file is
// created, and a file record lives until its close callback returns 0.
struct Pools {
    SLAB* files = nullptr;
    SLAB* opens = nullptr;
    SLAB* rw = nullptr;
    SLAB* closes = nullptr;
    SLAB* batches = nullptr;
    SLAB* pieces = nullptr;
};
Pools g_pools;

// A slab that exists is kept, so init_file_manager_module can be called again after a partial
// failure and makes just the pools that are still missing.
int create_pool(SLAB** slab, u32 record_size) {
    if (*slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(record_size, 16, 0, slab));
}

// The pointer is cleared even when the destruction fails: a second uninit then skips this pool,
// and a later init makes a new one instead of reusing a slab in an unknown state.
int destroy_pool(SLAB** slab) {
    if (*slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(*slab);
    *slab = nullptr;
    return yb_pass_up(ret);
}

// Accepts null, which lets the fm_free_ functions built on it take a null record too.
void give_record(SLAB* slab, void* record) {
    if (record != nullptr) mpool_free_slip(slab, record);
}

// Whatever is not the range mode counts as block layout here. That holds because
// create_file_struct refuses values other than the two modes before a record exists.
bool is_range_layout(const TMP_FILE* file) { return file->write_mode == FM_WRITE_MODE_RANGE; }

int on_close_done(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

}  // namespace

// Each step runs only if the one before it succeeded. On a failure the pools already made stay in
// g_pools, for a repeated init to keep or for uninit to destroy.
int init_file_manager_module(void) {
    int ret = create_pool(&g_pools.files, sizeof(TMP_FILE));
    if (ret == SUCCESS) ret = create_pool(&g_pools.opens, sizeof(FM_OPEN_CONTEXT));
    if (ret == SUCCESS) ret = create_pool(&g_pools.rw, sizeof(FM_RW_CONTEXT));
    if (ret == SUCCESS) ret = create_pool(&g_pools.closes, sizeof(FM_CLOSE_CONTEXT));
    if (ret == SUCCESS) ret = create_pool(&g_pools.pieces, sizeof(BLOCK_DATA_BUFFER));
    if (ret == SUCCESS) ret = create_pool(&g_pools.batches, sizeof(FM_BATCH));
    if (ret != SUCCESS) return ret;
    return init_file_manager_module_vk();
}

// The range layout's module is shut down before the shared pools go, the reverse of the start. A
// failure does not stop the loop: the remaining pools are still destroyed, and the first error is
// the one returned.
int uninit_file_manager_module(void) {
    int first = uninit_file_manager_module_vk();
    for (SLAB** slab : {&g_pools.files, &g_pools.opens, &g_pools.rw, &g_pools.closes, &g_pools.pieces,
                        &g_pools.batches}) {
        int ret = destroy_pool(slab);
        if (first == SUCCESS) first = ret;
    }
    return first;
}

namespace {
int create_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                       FM_OPEN_CALLBACK callback, TMP_FILE** out, u32 write_mode, u32 read_only);
}  // namespace

int fm_create_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                          FM_OPEN_CALLBACK callback, TMP_FILE** out, u32 write_mode) {
    return create_file_struct(file_name, directory, file_size, user, callback, out, write_mode, 0);
}

// Fixes the range layout, where data sits at its true offset, as it does in an ordinary file. The
// read_only flag takes effect in fm_post_open, which then picks the read-only open and passes a
// wanted size of 0.
int fm_create_read_only_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                                    FM_OPEN_CALLBACK callback, TMP_FILE** out) {
    return create_file_struct(file_name, directory, file_size, user, callback, out, FM_WRITE_MODE_RANGE, 1);
}

namespace {
// Checks everything before it takes a record, so a refused call leaves *out untouched and has
// nothing to give back. The layout's create function does the rest, and the open's result arrives
// in the callback.
int create_file_struct(const char* file_name, const char* directory, u64 file_size, void* user,
                       FM_OPEN_CALLBACK callback, TMP_FILE** out, u32 write_mode, u32 read_only) {
    if (file_name == nullptr || directory == nullptr || callback == nullptr || user == nullptr || out == nullptr)
        return ERR_INVALID_ARGUMENT;
    if (write_mode != FM_WRITE_MODE_RANGE && write_mode != FM_WRITE_MODE_BLOCK) return ERR_INVALID_ARGUMENT;
    // The joined length needs its own check: a name of 1019 and a directory of 4095 characters
    // each pass alone, but together make 5114, more than the 5111 that fit in FM_PATH_SIZE with
    // the terminator.
    size_t name_length = strlen(file_name);
    size_t directory_length = strlen(directory);
    // Both names are kept whole or refused: a cut name would open another file than the record names.
    if (name_length >= FM_NAME_SIZE || directory_length >= FM_DIRECTORY_SIZE ||
        name_length + directory_length >= FM_PATH_SIZE)
        return ERR_PATH_TOO_LONG;
    TMP_FILE* file = nullptr;
    int ret = mpool_take_record(g_pools.files, &file);
    if (ret != SUCCESS) return ret;
    // Zeroing gives every flag, list and pointer a known start. Without it, leftover values in
    // opening, closing or close_posted would make the close helpers return early.
    memset(file, 0, sizeof *file);
    memcpy(file->name, file_name, name_length + 1);
    memcpy(file->directory, directory, directory_length + 1);
    file->name_length = static_cast<u32>(name_length);
    file->directory_length = static_cast<u32>(directory_length);
    file->file_size = file_size;
    file->write_mode = write_mode;
    // Marks that no file is open yet, so a close before the first successful open goes out as an
    // immediate message and not as a file close.
    file->descriptor = -1;
    file->read_only = read_only;
    *out = file;
    // A failure from here on does not give the record back: *out names it already, and the caller
    // releases it through fm_close.
    if (!is_range_layout(file)) return fm_create_file_struct_block(file, user, callback);
    return fm_create_file_struct_vk(file, user, callback);
}
}  // namespace

// block_size matters to the block layout alone; the range layout ignores it.
int fm_init_file_info(TMP_FILE* file, u64 file_size, u32 block_size) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (!is_range_layout(file)) return fm_init_file_info_block(file, file_size, block_size);
    return fm_init_file_info_vk(file, file_size);
}

int fm_change_file_size(TMP_FILE* file, u64 new_size, void* user, FM_OPEN_CALLBACK callback) {
    if (file == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    // The block layout reports success at once without calling the callback, so a caller must not
    // wait for a re-open there.
    if (!is_range_layout(file)) return SUCCESS;
    return fm_change_file_size_vk(file, new_size, user, callback);
}

// An empty list is refused along with null arguments: the write callback comes after the call's
// last write, and an empty call would have none.
int fm_file_write_buffer_list(TMP_FILE* file, LIST* buffers, FM_WRITE_CALLBACK callback, void* user) {
    if (file == nullptr || buffers == nullptr || callback == nullptr || list_size(buffers) == 0)
        return ERR_INVALID_ARGUMENT;
    if (!is_range_layout(file)) return fm_file_write_buffer_list_block(file, buffers, callback, user);
    return fm_file_write_buffer_list_vk(file, buffers, callback, user);
}

int fm_file_asyn_read_buffer(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback, void* user) {
    if (file == nullptr || buffer == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    if (!is_range_layout(file)) return fm_file_asyn_read_buffer_block(file, buffer, callback, user);
    return fm_file_asyn_read_buffer_vk(file, buffer, callback, user);
}

// Works from the path and not from the record's descriptor, so in the range layout it does not
// depend on the asynchronous open having finished. It blocks the engine thread for as long as the
// read takes.
int fm_file_syn_read_buffer(TMP_FILE* file, RANGE_DATA_BUFFER* buffer) {
    if (file == nullptr || buffer == nullptr || buffer->buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (!is_range_layout(file)) return fm_file_syn_read_buffer_block(file, buffer);
    char path[FM_PATH_SIZE];
    int ret = fm_join_path(file, file->name, path);
    if (ret != SUCCESS) return ret;
    FileHandle handle;  // closed again on every path
    ret = handle.open(path, 0);  // read and write, no create
    if (ret != SUCCESS) return ret;
    // The index is widened before the multiplication. With units of 16384 bytes, index 300000 is
    // offset 4915200000, which no longer fits in 32 bits.
    return fm_pread_exact(handle.fd(), buffer->buffer, buffer->data_length,
                          static_cast<u64>(buffer->range.index) * DATA_UNIT_SIZE);
}

int fm_close(TMP_FILE* file, FM_CLOSE_CALLBACK callback, void* user) {
    if (file == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->closing) return FM_ERR_CLOSING;
    FM_CLOSE_CONTEXT* context = nullptr;
    // The context is taken before closing is set, so running out of memory leaves the file usable
    // and the close can be asked for again.
    int ret = fm_alloc_close_context(&context);
    if (ret != SUCCESS) return ret;
    *context = FM_CLOSE_CONTEXT{file, user, callback};
    // Both fields are set before the layout is called, because fm_post_close sends close_request
    // as the message's user record, and on_close_done finds the file and the callback through it.
    file->close_request = context;
    file->closing = 1;
    return is_range_layout(file) ? fm_close_vk(file) : fm_close_block(file);
}

// Both paths are built and the rename is done before the record changes, so an error leaves the
// old name in place. The stored name must match the disk, since fm_post_open and the synchronous
// read build their paths from it.
int fm_file_change_name(TMP_FILE* file, const char* new_name) {
    if (file == nullptr || new_name == nullptr) return ERR_INVALID_ARGUMENT;
    size_t length = strlen(new_name);
    if (length >= FM_NAME_SIZE) return ERR_PATH_TOO_LONG;
    char old_path[FM_PATH_SIZE];
    char new_path[FM_PATH_SIZE];
    int ret = fm_join_path(file, file->name, old_path);
    if (ret == SUCCESS) ret = fm_join_path(file, new_name, new_path);
    if (ret != SUCCESS) return ret;
    ret = yb_rename_file(old_path, new_path);
    if (ret != SUCCESS) return yb_pass_up(ret);
    memcpy(file->name, new_name, length + 1);
    file->name_length = static_cast<u32>(length);
    return SUCCESS;
}

// Reports that some open succeeded, not that a file is open now: fm_note_open_done sets the flag
// on success and does not clear it when a later open fails.
int fm_file_is_created(const TMP_FILE* file) { return file != nullptr && file->created ? 1 : 0; }

int fm_filesize_is_valid(const TMP_FILE* file) { return file != nullptr && file->size_valid ? 1 : 0; }

int fm_flush_cfg_block_index_array(TMP_FILE* file, int record_fd) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Range data lies at its true offset, so there is no slot order to store or to load back.
    if (is_range_layout(file)) return SUCCESS;
    return fm_flush_cfg_block_index_array_block(file, record_fd);
}

int fm_load_cfg_block_index_array(TMP_FILE* file, int record_fd) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (is_range_layout(file)) return SUCCESS;
    return fm_load_cfg_block_index_array_block(file, record_fd);
}

// No separator is added, so the directory must end with "/": "/d/" and "a" give "/d/a", 4
// characters and 5 bytes. A joined length equal to FM_PATH_SIZE is refused because the terminator
// needs the last byte.
int fm_join_path(const TMP_FILE* file, const char* name, char* path) {
    size_t name_length = strlen(name);
    if (file->directory_length + name_length >= FM_PATH_SIZE) return ERR_PATH_TOO_LONG;
    memcpy(path, file->directory, file->directory_length);
    memcpy(path + file->directory_length, name, name_length + 1);
    return SUCCESS;
}

int fm_pread_exact(int fd, u8* buffer, u32 length, u64 offset) {
    int ret = SUCCESS;
    u32 done = 0;
    // A read may return fewer bytes than asked, so the loop continues behind what it has. For
    // 16384 bytes with 10000 read first, the next call asks for 6384 at offset + 10000. A length
    // of 0 succeeds without reading.
    while (ret == SUCCESS && done < length) {
        u32 got = 0;
        ret = yb_pread(fd, buffer + done, length - done, offset + done, &got);
        // A successful read of no bytes means the end of the file; without this check the loop
        // would repeat it for ever.
        if (ret == SUCCESS && got == 0) ret = FM_ERR_SHORT_TRANSFER;
        done += got;
    }
    return yb_pass_up(ret);
}

// The message carries a pool copy of the context, so the caller's own may be a local variable. The
// copy is freed here when the post fails; after a successful post it belongs to the completion,
// which gets it back from fm_note_open_done.
int fm_post_open(const FM_OPEN_CONTEXT* context, u64 wanted_size, u32 timeout_ms, MSG_CALLBACK done) {
    TMP_FILE* file = context->file;
    char path[FM_PATH_SIZE];
    int ret = fm_join_path(file, file->name, path);
    if (ret != SUCCESS) return ret;
    FM_OPEN_CONTEXT* posted = nullptr;
    ret = fm_alloc_open_context(&posted);
    if (ret != SUCCESS) return ret;
    *posted = *context;
    // A read-only record opens an existing file as it is: never created, never resized.
    const u32 flags = file->read_only ? YB_OPEN_READ_ONLY : YB_OPEN_CREATE_RDWR;
    MSG_FILE_OPEN_PARAM param = {path, static_cast<u32>(strlen(path)), flags, file->read_only ? 0 : wanted_size, 0};
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, 0, &param, posted};
    ret = post_message(&info, done, 1, timeout_ms, &file->open_msg_id);
    if (ret != SUCCESS) {
        fm_free_open_context(posted);
        return ret;
    }
    // Set only once posted: a flag without a message would hold the pumps and the close for ever.
    file->opening = 1;
    // A new open has a new message id, so it may be withdrawn once again, even if an earlier open
    // of this file was.
    file->open_cancel_asked = 0;
    return SUCCESS;
}

// Has to run before the completion looks at the file's state: until opening is cleared,
// fm_post_close would try to withdraw this finished open instead of closing the descriptor.
FM_OPEN_CONTEXT* fm_note_open_done(MSG_INFO* info, int result) {
    auto* context = static_cast<FM_OPEN_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    file->opening = 0;
    if (result == SUCCESS) file->created = 1;
    // The reactor hands the descriptor back in the device id; a withdrawn open keeps the 0 it was
    // posted with. Both mean that no file is open.
    file->descriptor = static_cast<i32>(info->device_id);
    return context;
}

// May be called repeatedly while a close is under way. close_posted makes later calls do nothing,
// and it is set only after a successful post, so a failed one can be tried again.
int fm_post_close(TMP_FILE* file, u32 timeout_ms) {
    if (file->close_posted) return SUCCESS;
    // Its completion reports FM_ERR_OPEN_CLOSED and tries the close again.
    if (file->opening) return fm_cancel_open_msg(file);
    // Starts as a message without a device, for the case that no file is open. The close callback
    // and the freeing of the record thus run from a completion in both cases, never inside this
    // call.
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_NONE, 0, nullptr, file->close_request};
    u32 timeout = 0;  // no file open: an immediate message, no disk work
    if (file->descriptor != -1 && file->descriptor != 0) {
        info.device_id = static_cast<u32>(file->descriptor);
        info.device_type = MSG_DEVICE_FILE;
        info.operation_type = MSG_OP_FILE_CLOSE;
        timeout = timeout_ms;
    }
    int ret = post_message(&info, on_close_done, 1, timeout, nullptr);
    if (ret == SUCCESS) file->close_posted = 1;
    return ret;
}

// Only asks for the withdrawal: opening stays set until the open's completion runs. The asked flag
// is set on success alone, so a failed request can be repeated.
int fm_cancel_open_msg(TMP_FILE* file) {
    if (!file->opening || file->open_cancel_asked) return SUCCESS;
    // Ids are reused: asked twice, the withdrawal could hit another message.
    const int ret = cancel_message_by_msgid(file->open_msg_id);
    if (ret == SUCCESS) file->open_cancel_asked = 1;
    return ret;
}

// Records from this pool are not cleared, as with the rw and close contexts below. Whoever takes
// one must fill every field, as fm_post_open does by assigning the whole struct.
int fm_alloc_open_context(FM_OPEN_CONTEXT** out) { return mpool_take_record(g_pools.opens, out); }
void fm_free_open_context(FM_OPEN_CONTEXT* context) { give_record(g_pools.opens, context); }
int fm_alloc_rw_context(FM_RW_CONTEXT** out) { return mpool_take_record(g_pools.rw, out); }
void fm_free_rw_context(FM_RW_CONTEXT* context) { give_record(g_pools.rw, context); }
int fm_alloc_batch(FM_BATCH** out) {
    int ret = mpool_take_record(g_pools.batches, out);
    if (ret != SUCCESS) return ret;
    memset(*out, 0, sizeof(FM_BATCH));
    // Must follow the memset, which would otherwise wipe the initialised list.
    list_init(&(*out)->buffers);
    return SUCCESS;
}
void fm_free_batch(FM_BATCH* batch) { give_record(g_pools.batches, batch); }
int fm_alloc_close_context(FM_CLOSE_CONTEXT** out) { return mpool_take_record(g_pools.closes, out); }
void fm_free_close_context(FM_CLOSE_CONTEXT* context) { give_record(g_pools.closes, context); }
int fm_alloc_block_data_buffer(BLOCK_DATA_BUFFER** out) {
    int ret = mpool_take_record(g_pools.pieces, out);
    if (ret == SUCCESS) memset(*out, 0, sizeof(BLOCK_DATA_BUFFER));
    return ret;
}
void fm_free_block_data_buffer(BLOCK_DATA_BUFFER* piece) { give_record(g_pools.pieces, piece); }
// The null check comes first because index_entries is read from the record. The index array
// belongs to the record and is freed with it.
void fm_free_file_record(TMP_FILE* file) {
    if (file == nullptr) return;
    yb_free(file->index_entries);
    give_record(g_pools.files, file);
}

namespace {

int on_close_done(MSG_INFO* info, int result, i16, u32, u32) {
    auto* context = static_cast<FM_CLOSE_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    if (info->operation_type == MSG_OP_NONE) result = SUCCESS;  // the immediate message's MSG_TIMEOUT
    int ret = context->callback(file, context->user, result);
    // Any other value keeps both the record and its context allocated, and the value goes back to
    // the message loop. After a 0 the callback's caller must hold no pointer to the file.
    if (ret == SUCCESS) {
        fm_free_close_context(context);
        fm_free_file_record(file);
    }
    return ret;
}

}  // namespace
