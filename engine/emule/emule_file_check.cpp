// The ed2k hash check of a file on disk: open, reads part by part, close, verdict.
#include "engine/emule/emule_file_check.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/emule/emule_data_manager.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/md4.h"
#include "platform/memory.h"

// Computes a file's ed2k hash through a chain of posted file messages, with one operation in
// flight at a time. The open's callback asks for the first read; each read's callback hashes its
// batch and asks for the next until the offset reaches the size. The end, an error and a cancel
// all lead to finish and then on_close, which gives the verdict and frees the record. That record
// travels as the messages' user pointer and holds the state between callbacks.
struct EMULE_FILE_CHECK {
    EMULE_FILE_CHECK_DONE done;
    void* user;
    u64 size;
    u64 offset;
    u8 hash[MD4_DIGEST_SIZE];
    // 0 means the file was not opened, so finish has nothing to close.
    u32 descriptor;
    u32 cancelled;
    int result;
    MD4_CTX part;       // the part being read
    MD4_CTX of_parts;   // the part hashes so far
    u32 parts_done;
    u8 first_part[MD4_DIGEST_SIZE];
    MSG_FILE_RW_PARAM read;
    u8* buffer;
};

namespace {

enum : u32 { kBatch = EMULE_CHECK_BUFFER_SIZE };

int on_open(MSG_INFO* info, int result, i16, u32, u32);
int on_read(MSG_INFO* info, int result, i16, u32, u32);
int on_close(MSG_INFO* info, int result, i16, u32, u32);

void free_check(EMULE_FILE_CHECK* check) {
    yb_free(check->buffer);
    yb_free(check);
}

// Stores the result first, because on_close ignores the close's own result. With no open file or a
// refused post, on_close is called directly, so the record is still freed and the caller still
// told.
void finish(EMULE_FILE_CHECK* check, int result) {
    check->result = result;
    MSG_INFO info = {check->descriptor, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_CLOSE, 0, nullptr, check};
    if (check->descriptor == 0 || post_message(&info, on_close, 1, MSG_WAIT_FOREVER, nullptr) != SUCCESS) {
        MSG_INFO none = {0, 0, 0, 0, 0, nullptr, check};
        on_close(&none, SUCCESS, 0, 0, 0);
    }
}

// The read of the next batch, never across a part's end, so each part's hash closes on its bytes.
int read_next(EMULE_FILE_CHECK* check) {
    // At offset 8388608 the first part ends at 9728000, so the read is 1339392 bytes instead of a
    // full 2 MiB; at offset 9728000 the part end moves to 19456000.
    const u64 part_end = (check->offset / EMULE_PART_SIZE + 1) * static_cast<u64>(EMULE_PART_SIZE);
    u64 length = (part_end < check->size ? part_end : check->size) - check->offset;
    if (length > kBatch) length = kBatch;
    check->read = MSG_FILE_RW_PARAM{check->buffer, static_cast<u32>(length), check->offset, 0, nullptr, 0};
    MSG_INFO info = {check->descriptor, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_READ, 0, &check->read, check};
    return post_message(&info, on_read, 1, MSG_WAIT_FOREVER, nullptr);
}

void close_part(EMULE_FILE_CHECK* check) {
    u8 digest[MD4_DIGEST_SIZE];
    md4_finish(&check->part, digest);
    if (check->parts_done == 0) memcpy(check->first_part, digest, sizeof digest);
    md4_update(&check->of_parts, digest, sizeof digest);
    check->parts_done++;
    md4_initialize(&check->part);
}

// Runs once, since it finishes the hash contexts. A size of 5000000 closes one part, whose MD4 is
// the answer; 9728000 closes a full and an empty part, so the answer is the MD4 of their two
// digests.
int verdict(EMULE_FILE_CHECK* check) {
    // A size that is a whole number of parts ends with the hash of an empty part.
    if (check->size % EMULE_PART_SIZE == 0) close_part(check);
    u8 file_hash[MD4_DIGEST_SIZE];
    if (check->parts_done == 1)
        memcpy(file_hash, check->first_part, sizeof file_hash);
    else
        md4_finish(&check->of_parts, file_hash);
    return memcmp(file_hash, check->hash, sizeof file_hash) == 0 ? 1 : 0;
}

int on_open(MSG_INFO* info, int result, i16, u32, u32) {
    auto* check = static_cast<EMULE_FILE_CHECK*>(info->user);
    // Set before the cancel test, so a file whose open returns after a cancel is still closed.
    if (result == SUCCESS) check->descriptor = info->device_id;
    if (check->cancelled || result != SUCCESS) {
        finish(check, result != SUCCESS ? result : -1);
        return SUCCESS;
    }
    const int ret = read_next(check);
    if (ret != SUCCESS) finish(check, ret);
    return SUCCESS;
}

int on_read(MSG_INFO* info, int result, i16, u32, u32) {
    auto* check = static_cast<EMULE_FILE_CHECK*>(info->user);
    const auto* read = static_cast<const MSG_FILE_RW_PARAM*>(info->parameter);
    // A short read counts as a failure; otherwise stale bytes in the rest of the buffer would be
    // hashed as file data.
    if (result == SUCCESS && read->bytes_done != read->length) result = -1;
    if (check->cancelled || result != SUCCESS) {
        finish(check, result != SUCCESS ? result : -1);
        return SUCCESS;
    }
    md4_update(&check->part, check->buffer, read->length);
    check->offset += read->length;
    if (check->offset % EMULE_PART_SIZE == 0 || check->offset == check->size) close_part(check);
    if (check->offset >= check->size) {
        finish(check, SUCCESS);
        return SUCCESS;
    }
    const int ret = read_next(check);
    if (ret != SUCCESS) finish(check, ret);
    return SUCCESS;
}

int on_close(MSG_INFO* info, int, i16, u32, u32) {
    auto* check = static_cast<EMULE_FILE_CHECK*>(info->user);
    // A cancel counts up to this moment, even after the last read. The record is freed right after
    // the callback, so the handle must not be used from then on.
    if (!check->cancelled && check->done != nullptr) {
        const int same = check->result == SUCCESS ? verdict(check) : 0;
        check->done(check->user, check->result, same);
    }
    free_check(check);
    return SUCCESS;
}

}  // namespace

int emule_file_check_start(const char* path, u64 size, const u8 hash[16], EMULE_FILE_CHECK_DONE done, void* user,
                           EMULE_FILE_CHECK** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr || hash == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_FILE_CHECK), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* check = static_cast<EMULE_FILE_CHECK*>(block);
    memset(check, 0, sizeof *check);
    ret = yb_malloc(kBatch, &block);
    if (ret != SUCCESS) {
        yb_free(check);
        return yb_pass_up(ret);
    }
    check->buffer = static_cast<u8*>(block);
    check->done = done;
    check->user = user;
    check->size = size;
    memcpy(check->hash, hash, MD4_DIGEST_SIZE);
    md4_initialize(&check->part);
    md4_initialize(&check->of_parts);
    MSG_FILE_OPEN_PARAM param = {const_cast<char*>(path), static_cast<u32>(strlen(path)), YB_OPEN_READ_ONLY, 0, 0};
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, 0, &param, check};
    ret = post_message(&info, on_open, 1, MSG_WAIT_FOREVER, nullptr);
    if (ret != SUCCESS) {
        // No message is under way, so no callback would free the record; the caller learns of the
        // failure from the return value alone.
        free_check(check);
        return ret;
    }
    *out = check;
    return SUCCESS;
}

int emule_file_check_cancel(EMULE_FILE_CHECK* check) {
    // Only marks the record, because an operation in flight may still be using it and its buffer.
    if (check != nullptr) check->cancelled = 1;
    return SUCCESS;
}
