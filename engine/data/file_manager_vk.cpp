// Range write layout: the request pumps of one file (writes with merging, reads with retries,
// resizes, close) and the completions of its file messages. Engine thread only.

#include "engine/data/file_manager_vk.h"

#include <errno.h>
#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/data/data_buffer.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

constexpr int kDefaultMaxMergeRangeNum = 128;

SLAB* g_requests = nullptr;
int g_open_timeout = -1;
int g_close_timeout = -1;
int g_max_merge_range_num = kDefaultMaxMergeRangeNum;
u64 g_merge_memory = 0;

RW_DATA_BUFFER* request_at(const LIST_NODE* n) { return static_cast<RW_DATA_BUFFER*>(n->element); }
bool list_is_empty(const LIST& list) { return list.next == &list; }
bool has_descriptor(const TMP_FILE* file) { return file->descriptor != -1 && file->descriptor != 0; }
u32 timeout_of(int ms) { return ms < 0 ? MSG_WAIT_FOREVER : static_cast<u32>(ms); }
u64 offset_of(const RANGE_DATA_BUFFER* buffer) { return static_cast<u64>(buffer->range.index) * DATA_UNIT_SIZE; }

int alloc_request(RW_DATA_BUFFER** out);
void free_request(RW_DATA_BUFFER* request);
int open_file(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback, RW_DATA_BUFFER* resize_request);
int on_open_done(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int finish_reopen(TMP_FILE* file, FM_OPEN_CONTEXT* context, int result);
int write_pump(TMP_FILE* file);
int read_pump(TMP_FILE* file);
LIST_NODE* start_resize(TMP_FILE* file, LIST_NODE* n, bool* stop);
LIST_NODE* merge_from(TMP_FILE* file, LIST_NODE* head);
int post_write(TMP_FILE* file, LIST_NODE* n);
int post_transfer(TMP_FILE* file, RW_DATA_BUFFER* request, u16 operation, MSG_CALLBACK done);
int on_write_done(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int post_hash(TMP_FILE* file, RW_DATA_BUFFER* request);
int on_hash_done(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int finish_write(TMP_FILE* file, RW_DATA_BUFFER* request);
int end_of_batch(TMP_FILE* file, RW_DATA_BUFFER* request, int result, bool callback_allowed);
int run_batch_end(TMP_FILE* file, RW_DATA_BUFFER* request);
void release_write_memory(RW_DATA_BUFFER* request);
int cancel_write(TMP_FILE* file, RW_DATA_BUFFER* request);
int fail_write_without_file(TMP_FILE* file, RW_DATA_BUFFER* request);
int post_read(TMP_FILE* file, RW_DATA_BUFFER* request);
int on_read_done(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int end_read(TMP_FILE* file, RW_DATA_BUFFER* request, int result, u32 length);
void mark_cancelled(LIST* list, bool writes_only, const RW_DATA_BUFFER* keep);
int try_close(TMP_FILE* file);
int read_setting(const char* name, int default_value, int* out);

}  // namespace

int init_file_manager_module_vk(void) {
    if (g_requests == nullptr) {
        int ret = mpool_create_slab(sizeof(RW_DATA_BUFFER), 128, 0, &g_requests);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    int ret = read_setting("file_manager.open_file_timeout", -1, &g_open_timeout);
    if (ret == SUCCESS) ret = read_setting("file_manager.close_file_timeout", -1, &g_close_timeout);
    if (ret == SUCCESS)
        ret = read_setting("file_manager.max_merge_range_num", kDefaultMaxMergeRangeNum, &g_max_merge_range_num);
    return ret;
}

int uninit_file_manager_module_vk(void) {
    if (g_requests == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_requests);
    g_requests = nullptr;
    return yb_pass_up(ret);
}

int fm_create_file_struct_vk(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback) {
    list_init(&file->range_read_list);
    list_init(&file->range_write_list);
    file->descriptor = -1;
    return open_file(file, user, callback, nullptr);
}

int fm_init_file_info_vk(TMP_FILE* file, u64 file_size) {
    file->file_size = file_size;
    return SUCCESS;
}

int fm_change_file_size_vk(TMP_FILE* file, u64 new_size, void* user, FM_OPEN_CALLBACK callback) {
    if (file->closing) return FM_ERR_CLOSING;
    // While a resize waits, its target is the size to compare with: going back to the recorded size
    // must still cancel the pending one.
    if (new_size == (file->resize_pending ? file->requested_size : file->file_size)) return SUCCESS;
    RW_DATA_BUFFER* resize = nullptr;
    int ret = alloc_request(&resize);
    if (ret != SUCCESS) return ret;
    resize->operation = MSG_OP_FILE_OPEN;
    resize->callback = reinterpret_cast<void*>(callback);
    resize->user = user;
    if (list_push(&file->range_write_list, resize) != SUCCESS) {
        free_request(resize);
        return ERR_OUT_OF_MEMORY;
    }
    // Everything queued before belongs to the old size, an earlier resize included.
    mark_cancelled(&file->range_write_list, false, resize);
    mark_cancelled(&file->range_read_list, false, nullptr);
    file->requested_size = new_size;
    file->resize_pending = 1;
    return write_pump(file);
}

int fm_file_write_buffer_list_vk(TMP_FILE* file, LIST* buffers, const MSG_FILE_HASH* hashes, u32 hash_count,
                                 FM_WRITE_CALLBACK callback, void* user) {
    if (file->closing) return FM_ERR_CLOSING;
    FM_BATCH* batch = nullptr;
    int ret = fm_alloc_batch(&batch);
    if (ret != SUCCESS) return ret;
    if (hash_count != 0) {
        void* copy = nullptr;
        ret = yb_malloc(hash_count * sizeof(MSG_FILE_HASH), &copy);
        if (ret != SUCCESS) {
            fm_free_batch(batch);
            return ret;
        }
        memcpy(copy, hashes, hash_count * sizeof(MSG_FILE_HASH));
        batch->hashes = static_cast<MSG_FILE_HASH*>(copy);
    }
    list_cat_and_clear(&batch->buffers, buffers);
    u32 queued = 0;
    u32 next_hash = 0;
    for (LIST_NODE* n = batch->buffers.next; n != &batch->buffers; n = n->next) {
        RW_DATA_BUFFER* request = nullptr;
        ret = alloc_request(&request);
        if (ret == SUCCESS) {
            auto* buffer = static_cast<RANGE_DATA_BUFFER*>(n->element);
            *request = RW_DATA_BUFFER{buffer, batch, reinterpret_cast<void*>(callback), user, 0, MSG_OP_FILE_WRITE,
                                      0, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, 0};
            // The digests of this buffer's bytes: they come in the buffers' order.
            const u32 first = next_hash;
            while (next_hash < hash_count && batch->hashes[next_hash].data >= buffer->buffer &&
                   batch->hashes[next_hash].data < buffer->buffer + buffer->data_length)
                ++next_hash;
            if (next_hash != first) {
                request->hashes = batch->hashes + first;
                request->hash_count = next_hash - first;
            }
            if (list_push(&file->range_write_list, request) != SUCCESS) {
                free_request(request);
                ret = ERR_OUT_OF_MEMORY;
            }
        }
        if (ret != SUCCESS) break;
        ++queued;
    }
    if (ret != SUCCESS) {
        // Nothing is taken: the caller keeps its buffers and may try again after a flush.
        for (; queued > 0; --queued) {
            free_request(request_at(file->range_write_list.prev));
            list_erase(&file->range_write_list, file->range_write_list.prev);
        }
        list_cat_and_clear(buffers, &batch->buffers);
        fm_free_batch(batch);
        return ret;
    }
    request_at(file->range_write_list.prev)->last_of_batch = 1;
    return write_pump(file);
}

int fm_file_asyn_read_buffer_vk(TMP_FILE* file, RANGE_DATA_BUFFER* buffer, FM_READ_CALLBACK callback, void* user) {
    if (file->closing) return FM_ERR_CLOSING;
    RW_DATA_BUFFER* request = nullptr;
    int ret = alloc_request(&request);
    if (ret != SUCCESS) return ret;
    *request = RW_DATA_BUFFER{buffer, buffer, reinterpret_cast<void*>(callback), user, 0, MSG_OP_FILE_READ, 1, 0, 0,
                              nullptr, nullptr, 0, nullptr, 0, 0, 0, 0};
    if (list_push(&file->range_read_list, request) != SUCCESS) {
        free_request(request);
        return ERR_OUT_OF_MEMORY;
    }
    return read_pump(file);
}

int fm_close_vk(TMP_FILE* file) {
    // Small files finish their queued writes; large ones would keep the close waiting too long.
    if (file->file_size >= FM_LARGE_FILE_SIZE) mark_cancelled(&file->range_write_list, true, nullptr);
    mark_cancelled(&file->range_read_list, false, nullptr);
    // The pumps retire the cancelled requests and try the close once their lists run empty.
    write_pump(file);
    read_pump(file);
    return try_close(file);
}

int fm_write_pump_vk(TMP_FILE* file) { return write_pump(file); }

LIST_NODE* fm_merge_write_range_list(TMP_FILE* file, LIST_NODE* head) {
    if (file == nullptr || head == nullptr || head == &file->range_write_list) return head;
    const RW_DATA_BUFFER* request = request_at(head);
    if (request->operation != MSG_OP_FILE_WRITE || request->buffer == nullptr) return head;
    return merge_from(file, head);
}

int fm_op_rw_vk(TMP_FILE* file, LIST_NODE* n, u16 operation) {
    if (file == nullptr || n == nullptr) return ERR_INVALID_ARGUMENT;
    if (operation == MSG_OP_FILE_WRITE) return post_write(file, n);
    // The read completion takes the head of the read list: one read, the head's, may be in flight.
    if (operation == MSG_OP_FILE_READ && n == file->range_read_list.next && n != &file->range_read_list &&
        !file->range_read_in_flight)
        return post_read(file, request_at(n));
    return ERR_INVALID_ARGUMENT;
}

int fm_create_callback_vk(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id) {
    return on_open_done(info, result, notice_left, elapsed_ms, msg_id);
}


u64 fm_merge_memory_in_use(void) { return g_merge_memory; }

namespace {

int alloc_request(RW_DATA_BUFFER** out) {
    int ret = mpool_take_record(g_requests, out);
    if (ret == SUCCESS) memset(*out, 0, sizeof(RW_DATA_BUFFER));
    return ret;
}

void free_request(RW_DATA_BUFFER* request) {
    if (request != nullptr) mpool_free_slip(g_requests, request);
}

// ---- open ----

int open_file(TMP_FILE* file, void* user, FM_OPEN_CALLBACK callback, RW_DATA_BUFFER* resize_request) {
    if (file->closing) return FM_ERR_CLOSING;
    FM_OPEN_CONTEXT context = {file, user, callback, resize_request};
    return fm_post_open(&context, file->file_size, timeout_of(g_open_timeout), fm_create_callback_vk);
}

int on_open_done(MSG_INFO* info, int result, i16, u32, u32) {
    FM_OPEN_CONTEXT* context = fm_note_open_done(info, result);
    TMP_FILE* file = context->file;
    int ret;
    if (context->resize_request != nullptr) {
        ret = finish_reopen(file, context, result);
    } else {
        ret = context->callback(file, context->user, file->closing ? FM_ERR_OPEN_CLOSED : result);
        if ((ret == SUCCESS && result == SUCCESS) || file->closing) {
            write_pump(file);
            read_pump(file);
        }
    }
    fm_free_open_context(context);
    if (file->closing) try_close(file);
    return ret;
}

int finish_reopen(TMP_FILE* file, FM_OPEN_CONTEXT* context, int result) {
    RW_DATA_BUFFER* resize = context->resize_request;
    LIST_NODE* head = file->range_write_list.next;
    if (head != &file->range_write_list && request_at(head) == resize) list_erase(&file->range_write_list, head);
    // A later resize has cancelled this one and keeps the flag for itself.
    if (!resize->cancelled) file->resize_pending = 0;
    free_request(resize);
    int ret = context->callback(file, context->user, file->closing ? FM_ERR_OPEN_CLOSED : result);
    if ((ret == SUCCESS && result == SUCCESS) || file->closing) {
        write_pump(file);
        read_pump(file);
    }
    return ret;
}

// ---- writes ----

// A merged request holds system memory, which must never go back to the buffer pool: it joins no
// second merge.
bool is_joinable(const RW_DATA_BUFFER* r) {
    return r->operation == MSG_OP_FILE_WRITE && !r->last_of_batch && !r->cancelled && !r->merged;
}

// A merge stays within one call: its call's end waits for it, so that no digest of the call's
// bytes still runs when the caller hears the end.
bool joins(const RW_DATA_BUFFER* r, const void* batch, u32 index) {
    return is_joinable(r) && r->batch == batch && r->buffer->range.index == index;
}

bool is_whole(const RANGE_DATA_BUFFER* b) {
    return static_cast<u64>(b->data_length) == static_cast<u64>(b->range.num) * DATA_UNIT_SIZE;
}

int write_pump(TMP_FILE* file) {
    if (file->opening || file->writes_outstanding > FM_MAX_WRITES_OUTSTANDING) return SUCCESS;
    LIST* list = &file->range_write_list;
    LIST_NODE* n = list->next;
    while (n != list) {
        RW_DATA_BUFFER* request = request_at(n);
        LIST_NODE* next = n->next;
        if (request->cancelled) {
            list_erase(list, n);
            if (request->operation == MSG_OP_FILE_WRITE)
                cancel_write(file, request);
            else
                free_request(request);  // a resize overtaken by a later one: no callback
            n = next;
            continue;
        }
        if (request->operation == MSG_OP_FILE_OPEN) {
            bool stop = false;
            n = start_resize(file, n, &stop);
            if (stop) return SUCCESS;
            continue;
        }
        if (!has_descriptor(file)) {
            list_erase(list, n);
            fail_write_without_file(file, request);
            n = next;
            continue;
        }
        if (!request->last_of_batch) n = merge_from(file, n);
        request = request_at(n);
        next = n->next;
        int ret = post_write(file, n);
        if (ret != SUCCESS) return ret;
        if (request->last_of_batch) return SUCCESS;
        n = next;
    }
    if (file->closing) try_close(file);
    return SUCCESS;
}

// The resize at n: waits for the writes in flight, then closes (and, shrinking, deletes) the file
// and opens it again at the new size. A closing file refuses the re-open: the resize is retired
// with FM_ERR_CLOSING so that the close does not wait for it.
LIST_NODE* start_resize(TMP_FILE* file, LIST_NODE* n, bool* stop) {
    RW_DATA_BUFFER* resize = request_at(n);
    auto callback = reinterpret_cast<FM_OPEN_CALLBACK>(resize->callback);
    *stop = true;
    // The descriptor is closed and opened anew: no write, sync or read may still use it (a read's
    // end comes back to the write pump).
    if (file->range_write_in_flight || file->sync_in_flight || file->range_read_in_flight) return n;
    int ret = FM_ERR_CLOSING;
    if (!file->closing) {
        char path[FM_PATH_SIZE];
        bool shrinking = file->requested_size < file->file_size;
        if (has_descriptor(file)) yb_close_ex(file->descriptor);
        file->descriptor = -1;
        if (shrinking && fm_join_path(file, file->name, path) == SUCCESS) yb_delete_file(path);
        file->file_size = file->requested_size;
        ret = open_file(file, resize->user, callback, resize);
        if (ret == SUCCESS) return n;
    }
    LIST_NODE* next = n->next;
    list_erase(&file->range_write_list, n);
    file->resize_pending = 0;
    void* user = resize->user;
    free_request(resize);
    callback(file, user, ret);
    *stop = false;
    return next;
}

// Joins the queued writes adjacent to the one at head into one request placed before it, and gives
// back the node to post: the merged one, or head itself when nothing joins or no memory is had.
LIST_NODE* merge_from(TMP_FILE* file, LIST_NODE* head) {
    LIST* list = &file->range_write_list;
    RW_DATA_BUFFER* first = request_at(head);
    if (first->merged) return head;
    const u32 start = first->buffer->range.index;
    const void* batch = first->batch;  // head itself joins and is freed below
    u64 run = first->buffer->range.num;
    u32 joined = 1;
    u32 hashes = first->hash_count;
    // A short buffer ends a run: what follows it would land after a gap of stale bytes.
    bool run_whole = is_whole(first->buffer);
    for (LIST_NODE* n = head->next; n != list && run_whole; n = n->next) {
        RW_DATA_BUFFER* r = request_at(n);
        if (!joins(r, batch, start + run)) continue;
        run += r->buffer->range.num;
        run_whole = is_whole(r->buffer);
        hashes += r->hash_count;
        if (++joined == static_cast<u32>(g_max_merge_range_num)) break;
    }
    if (run == first->buffer->range.num || g_merge_memory >= FM_MERGE_MEMORY_LIMIT) return head;
    const u32 bytes = static_cast<u32>(run * DATA_UNIT_SIZE);

    RW_DATA_BUFFER* merged = nullptr;
    RANGE_DATA_BUFFER* node = nullptr;
    void* block = nullptr;
    if (alloc_request(&merged) != SUCCESS) return head;
    if (alloc_range_data_buffer_node(&node) != SUCCESS) {
        free_request(merged);
        return head;
    }
    // One block: the pieces, the digests, then the pieces' pool lengths.
    if (yb_malloc(joined * (sizeof(YB_IO_PIECE) + sizeof(u32)) + hashes * sizeof(MSG_FILE_HASH), &block) != SUCCESS ||
        block == nullptr ||
        list_insert(list, merged, head) != SUCCESS) {
        yb_free(block);
        free_range_data_buffer_node(node);
        free_request(merged);
        return head;
    }
    g_merge_memory += bytes;
    *node = RANGE_DATA_BUFFER{{start, 0}, 0, 0, nullptr};
    merged->buffer = node;
    merged->operation = MSG_OP_FILE_WRITE;
    merged->merged = 1;
    merged->pieces = static_cast<YB_IO_PIECE*>(block);
    merged->hashes = reinterpret_cast<MSG_FILE_HASH*>(merged->pieces + joined);
    merged->piece_sizes = reinterpret_cast<u32*>(merged->hashes + hashes);
    LIST_NODE* merged_node = head->prev;

    for (LIST_NODE* n = head; n != list && node->range.num < run;) {
        LIST_NODE* next = n->next;
        RW_DATA_BUFFER* r = request_at(n);
        if (joins(r, batch, start + node->range.num)) {
            // The buffer moves into the merge; the caller's node stays in its batch list without it.
            const u32 k = merged->piece_count++;
            merged->pieces[k] = YB_IO_PIECE{r->buffer->buffer, r->buffer->data_length};
            merged->piece_sizes[k] = r->buffer->buffer_length;
            for (u32 h = 0; h < r->hash_count; ++h) merged->hashes[merged->hash_count++] = r->hashes[h];
            node->data_length = node->range.num * DATA_UNIT_SIZE + r->buffer->data_length;
            node->buffer_length += r->buffer->buffer_length;
            node->range.num += r->buffer->range.num;
            r->buffer->buffer = nullptr;
            merged->batch = r->batch;
            merged->callback = r->callback;
            merged->user = r->user;
            list_erase(list, n);
            free_request(r);
        }
        n = next;
    }
    return merged_node;
}

// A write with digests posts them to the hash thread first; the request ends when both are done.
int post_write(TMP_FILE* file, LIST_NODE* n) {
    RW_DATA_BUFFER* request = request_at(n);
    if (request->hash_count != 0 && !request->hash_pending) {
        int ret = post_hash(file, request);
        if (ret != SUCCESS) return ret;  // nothing posted: the request waits in the queue
        request->hash_pending = 1;
    }
    int ret = post_transfer(file, request, MSG_OP_FILE_WRITE, on_write_done);
    if (ret != SUCCESS) {
        if (!request->hash_pending) return ret;
        // The digests run without their write: the request ends as a failed write after them.
        request->write_result = ret;
        request->write_done = 1;
    }
    ++static_cast<FM_BATCH*>(request->batch)->in_flight;
    ++file->writes_outstanding;
    file->range_write_in_flight = 1;
    list_erase(&file->range_write_list, n);
    return SUCCESS;
}

// One read or write of the request's buffer at its unit offset; no time-out.
int post_transfer(TMP_FILE* file, RW_DATA_BUFFER* request, u16 operation, MSG_CALLBACK done) {
    FM_RW_CONTEXT* context = nullptr;
    int ret = fm_alloc_rw_context(&context);
    if (ret != SUCCESS) return ret;
    *context = FM_RW_CONTEXT{file, request, nullptr};
    MSG_FILE_RW_PARAM param = {request->buffer->buffer, request->buffer->data_length, offset_of(request->buffer), 0,
                               request->pieces, request->piece_count};
    MSG_INFO info = {static_cast<u32>(file->descriptor), MSG_RESERVED_VALUE, MSG_DEVICE_FILE, operation, 0, &param,
                     context};
    ret = post_message(&info, done, 1, MSG_WAIT_FOREVER, nullptr);
    if (ret != SUCCESS) fm_free_rw_context(context);
    return ret;
}

int post_hash(TMP_FILE* file, RW_DATA_BUFFER* request) {
    FM_RW_CONTEXT* context = nullptr;
    int ret = fm_alloc_rw_context(&context);
    if (ret != SUCCESS) return ret;
    *context = FM_RW_CONTEXT{file, request, nullptr};
    MSG_FILE_HASH_PARAM param = {request->hashes, request->hash_count};
    MSG_INFO info = {static_cast<u32>(file->descriptor), MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_HASH, 0,
                     &param, context};
    ret = post_message(&info, on_hash_done, 1, MSG_WAIT_FOREVER, nullptr);
    if (ret != SUCCESS) fm_free_rw_context(context);
    return ret;
}

int on_hash_done(MSG_INFO* info, int, i16, u32, u32) {
    auto* context = static_cast<FM_RW_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    RW_DATA_BUFFER* request = context->request;
    fm_free_rw_context(context);
    request->hash_pending = 0;
    return request->write_done ? finish_write(file, request) : SUCCESS;
}

int on_write_done(MSG_INFO* info, int result, i16, u32, u32) {
    auto* context = static_cast<FM_RW_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    RW_DATA_BUFFER* request = context->request;
    auto* param = static_cast<const MSG_FILE_RW_PARAM*>(info->parameter);
    if (result == SUCCESS && param->bytes_done < param->length) result = FM_ERR_SHORT_TRANSFER;
    fm_free_rw_context(context);
    request->write_result = result;
    request->write_done = 1;
    // The buffers stay while the hash thread still reads them.
    return request->hash_pending ? SUCCESS : finish_write(file, request);
}

// The request's write (and digests) are done: its memory goes back and its batch may end.
int finish_write(TMP_FILE* file, RW_DATA_BUFFER* request) {
    const int result = request->write_result;
    // Writes are not retried: the owner learns of the failure through every later batch.
    if (result != SUCCESS) file->sticky_write_error = static_cast<u32>(result);
    release_write_memory(request);
    int ret = SUCCESS;
    // A merged request holds copies only; the nodes it absorbed are not touched again.
    auto* batch = static_cast<FM_BATCH*>(request->batch);
    --batch->in_flight;
    if (request->last_of_batch)
        ret = end_of_batch(file, request, static_cast<int>(file->sticky_write_error),
                           !file->opening && !file->closing);
    else if (batch->end_deferred && batch->in_flight == 0)
        ret = run_batch_end(file, request);
    free_request(request);
    if (--file->writes_outstanding == 0) file->range_write_in_flight = 0;
    write_pump(file);
    if (file->closing) try_close(file);
    return ret;
}

// The call's last request is done (written, cancelled or failed). Writes of the same call can still
// be in flight after a failed post split the call, or a merge of its buffers whose digests still
// run; then the end waits for them.
int end_of_batch(TMP_FILE* file, RW_DATA_BUFFER* request, int result, bool callback_allowed) {
    auto* batch = static_cast<FM_BATCH*>(request->batch);
    batch->end_result = result;
    batch->end_callback_allowed = callback_allowed ? 1 : 0;
    if (batch->in_flight > 0) {
        batch->end_deferred = 1;
        return SUCCESS;
    }
    return run_batch_end(file, request);
}

// `request` is any request of the call: they all carry its callback and user.
int run_batch_end(TMP_FILE* file, RW_DATA_BUFFER* request) {
    auto* batch = static_cast<FM_BATCH*>(request->batch);
    int ret = SUCCESS;
    if (batch->end_callback_allowed)
        ret = reinterpret_cast<FM_WRITE_CALLBACK>(request->callback)(file, request->user, &batch->buffers,
                                                                     batch->end_result);
    else
        drop_buffer_list_without_buffer(&batch->buffers);
    fm_free_batch(batch);
    return ret;
}

void release_write_memory(RW_DATA_BUFFER* request) {
    RANGE_DATA_BUFFER* buffer = request->buffer;
    if (!request->merged) {
        drop_buffer_from_range_buffer(buffer);
        return;
    }
    for (u32 k = 0; k < request->piece_count; ++k) {
        u8* memory = static_cast<u8*>(const_cast<void*>(request->pieces[k].data));
        dm_free_buffer_to_data_buffer(request->piece_sizes[k], &memory);
    }
    yb_free(request->pieces);
    request->pieces = nullptr;
    request->piece_count = 0;
    g_merge_memory -= static_cast<u64>(buffer->range.num) * DATA_UNIT_SIZE;
    free_range_data_buffer_node(buffer);
}

int cancel_write(TMP_FILE* file, RW_DATA_BUFFER* request) {
    release_write_memory(request);
    int ret = SUCCESS;
    if (request->last_of_batch) ret = end_of_batch(file, request, FM_ERR_WRITE_CANCELLED, true);
    free_request(request);
    return ret;
}

// No descriptor (the open failed or was withdrawn): posting would name descriptor 0 or -1.
int fail_write_without_file(TMP_FILE* file, RW_DATA_BUFFER* request) {
    file->sticky_write_error = EBADF;
    release_write_memory(request);
    int ret = SUCCESS;
    if (request->last_of_batch)
        ret = end_of_batch(file, request, static_cast<int>(file->sticky_write_error), !file->closing);
    free_request(request);
    return ret;
}

// ---- reads ----

int read_pump(TMP_FILE* file) {
    if (file->range_read_in_flight || file->resize_pending || file->opening) return SUCCESS;
    LIST* list = &file->range_read_list;
    while (list->next != list) {
        LIST_NODE* head = list->next;
        RW_DATA_BUFFER* request = request_at(head);
        if (request->cancelled) {
            list_erase(list, head);
            end_read(file, request, FM_ERR_READ_CANCELLED, 0);
            continue;
        }
        if (!has_descriptor(file)) {
            list_erase(list, head);
            end_read(file, request, EBADF, 0);
            continue;
        }
        return post_read(file, request);  // stays at the head while in flight
    }
    if (file->closing) try_close(file);
    return SUCCESS;
}

int post_read(TMP_FILE* file, RW_DATA_BUFFER* request) {
    int ret = post_transfer(file, request, MSG_OP_FILE_READ, on_read_done);
    if (ret == SUCCESS) file->range_read_in_flight = 1;
    return ret;
}

int on_read_done(MSG_INFO* info, int result, i16, u32, u32) {
    auto* context = static_cast<FM_RW_CONTEXT*>(info->user);
    TMP_FILE* file = context->file;
    RW_DATA_BUFFER* request = context->request;
    auto* param = static_cast<const MSG_FILE_RW_PARAM*>(info->parameter);
    fm_free_rw_context(context);
    file->range_read_in_flight = 0;
    int ret = SUCCESS;
    if (!request->cancelled) {  // a cancelled read is completed by the pump
        if (result == SUCCESS && param->bytes_done < param->length) result = FM_ERR_SHORT_TRANSFER;
        if (result == SUCCESS || ++request->failures >= FM_READ_TRIES) {
            list_erase(&file->range_read_list, file->range_read_list.next);
            ret = end_read(file, request, result, result == SUCCESS ? request->buffer->data_length : 0);
        }
    }
    if (file->resize_pending) write_pump(file);  // a resize waited for this read
    read_pump(file);
    return ret;
}

int end_read(TMP_FILE* file, RW_DATA_BUFFER* request, int result, u32 length) {
    auto callback = reinterpret_cast<FM_READ_CALLBACK>(request->callback);
    RANGE_DATA_BUFFER* buffer = request->buffer;
    void* user = request->user;
    free_request(request);
    return callback(file, user, buffer, result, length);
}

// ---- cancel and close ----

void mark_cancelled(LIST* list, bool writes_only, const RW_DATA_BUFFER* keep) {
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        RW_DATA_BUFFER* request = request_at(n);
        if (request == keep || (writes_only && request->operation != MSG_OP_FILE_WRITE)) continue;
        request->cancelled = 1;
    }
}

int try_close(TMP_FILE* file) {
    if (!list_is_empty(file->range_write_list) || !list_is_empty(file->range_read_list) ||
        file->range_write_in_flight)
        return SUCCESS;
    return fm_post_close(file, timeout_of(g_close_timeout));
}

int read_setting(const char* name, int default_value, int* out) {
    int value = default_value;
    int ret = settings_get_int_item(name, &value);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = value;
    return SUCCESS;
}

}  // namespace
