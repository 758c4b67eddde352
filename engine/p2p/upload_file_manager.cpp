// The upload file manager: shared files opened read only and read one request at a time, and the
// reads of running tasks from memory, from their temporary file or deferred. Engine thread only;
// the upload manager calls it, the file manager's completions come back on the engine thread.
#include "engine/p2p/upload_file_manager.h"

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/bt/bt_range_switch.h"
#include "engine/data/file_manager.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "engine/task/data_manager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Serves the reads of upload pipes from shared files, running tasks and BitTorrent block reads. A
// shared file gets one record with a queue: it opens on the first request, runs one read at a
// time, and closes when idle or told to. Task and block reads sit in lists keyed by pipe, which is
// how a cancel finds them. Once a read is accepted, its outcome travels through the callback; a
// refusal is told by the return value. Callbacks may come back into this code, so records are
// unlinked before they run, and lists are often copied before being walked.
enum FileState { kOpening = 0, kOpen = 1, kReading = 2, kClosing = 3 };
// What the eMule data side answers for a read it will complete later.
constexpr int kEmuleReadQueued = 6248;
constexpr int kEmuleReadWaiting = 1926;

// One request of a pipe, used for shared files and task reads alike. finish_read is the usual end:
// it calls back once and frees the record.
struct UFM_READ {
    RANGE_DATA_BUFFER* request;
    UFM_READ_CALLBACK callback;
    DATA_PIPE* pipe;
    // Overrides the real result: a read already in flight is left to end, then reports
    // ULM_ERR_READ_CANCELLED.
    bool cancelled;
    u32 deferred_since;  // 0 when not deferred
    bool deferred;
    // This and the next two are used by task reads only; shared-file reads hold null, -1 and -1.
    void* data_manager;
    i32 file_index;
    i32 data_kind;
};

// A shared file, found by its gcid. It stays listed while closing and is freed in file_closed, or
// in ufm_read_file when the open cannot be posted.
struct UFM_FILE {
    u8 gcid[RC_RECORD_ID_SIZE];
    TMP_FILE* file;
    FileState state;
    std::deque<UFM_READ*> queue;
    // The read handed to the file manager. It is no longer in the queue, so cancelling has to look
    // in both places.
    UFM_READ* current;
    // Time at which the queue ran dry; ufm_scheduler measures the idle period from it.
    u32 idle_since;
    u64 size;
    bool counted_for_close_all;  // a close-all waits for this file
};

// A BitTorrent pipe's block read. The data manager reads into a range and buffer of our own, which
// it frees itself when the read is cleared while in flight; the bytes reach the pipe's buffer at
// the end.
struct UFM_BT_READ {
    DATA_PIPE* pipe;
    BT_DATA_MANAGER* dm;
    BT_UPLOAD_READ* read;
    char* buffer;
    u32 length;
    BT_UPLOAD_READ_DONE done;
};

// The only state, held as one static object behind fm().
struct FileManager {
    std::vector<UFM_FILE*> files;  // open and closing shared files
    std::vector<UFM_READ*> task_reads;  // pending task reads, one per pipe
    std::vector<UFM_BT_READ*> bt_reads;  // pending BitTorrent block reads, one per pipe
    UFM_BT_READ_OPS bt_ops = {};
    u32 max_files = 5;
    u32 max_idle_ms = 2000;
    void* close_all_event = nullptr;
    // Files a close-all still waits for; close_all_event is sent when this falls to 0.
    u32 close_all_left = 0;
    UFM_TASK_DATA_OPS ops[UFM_DATA_KIND_COUNT] = {};
    bool has_ops[UFM_DATA_KIND_COUNT] = {};
};

FileManager& fm() {
    static FileManager m;
    return m;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// With with_closing false, a file on its way out counts as absent, which is what callers about to
// use or close it want.
UFM_FILE* find_file(const u8* gcid, bool with_closing) {
    for (UFM_FILE* f : fm().files) {
        if (memcmp(f->gcid, gcid, RC_RECORD_ID_SIZE) == 0 && (with_closing || f->state != kClosing)) return f;
    }
    return nullptr;
}

void forget_file(UFM_FILE* f) {
    auto& files = fm().files;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (*it == f) {
            files.erase(it);
            return;
        }
    }
}

// The callback still sees the request and the pipe; the record itself is freed right after, so
// callers must have unlinked it before.
void finish_read(UFM_READ* read, int result) {
    read->callback(read->cancelled ? ULM_ERR_READ_CANCELLED : result, read->request, read->pipe);
    delete read;
}

// The end of a file record, whether the file manager reports the close or close_file_struct calls
// it directly.
int file_closed(TMP_FILE*, void* user, int) {
    auto* f = static_cast<UFM_FILE*>(user);
    forget_file(f);
    FileManager& m = fm();
    // Saved before the delete, since the count below still needs it.
    const bool counted = f->counted_for_close_all;
    delete f;
    if (counted && m.close_all_left > 0 && --m.close_all_left == 0) {
        // The event is taken out and cleared first, so a new close-all started from the
        // notification is not overwritten.
        void* event = m.close_all_event;
        m.close_all_event = nullptr;
        ulm_close_upload_pipes_notify(event);
    }
    return SUCCESS;
}

// ufm_close_file_struct: queued reads fail, the current one reports cancelled when it ends.
void close_file_struct(UFM_FILE* f) {
    if (f->state == kClosing) return;
    while (!f->queue.empty()) {
        UFM_READ* read = f->queue.front();
        f->queue.pop_front();
        read->cancelled = true;
        finish_read(read, ULM_ERR_READ_CANCELLED);
    }
    // A read in flight cannot be taken back here, so it is marked and read_done delivers the
    // cancellation.
    if (f->current != nullptr) f->current->cancelled = true;
    f->state = kClosing;
    // With no file, or a close that cannot be posted, no completion will come. Calling file_closed
    // directly unlists the record and keeps the close-all count right, so f may be gone when this
    // returns.
    if (f->file == nullptr || fm_close(f->file, file_closed, f) != SUCCESS) file_closed(nullptr, f, 0);
}

int read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32);

// The close of a record whose open could not be posted.
int dropped_open_closed(TMP_FILE*, void*, int) { return SUCCESS; }

// Called after an open, after a completed read and for each new request. It does nothing while a
// read is running or the file is opening, and file_opened then picks up what was queued.
void start_next_read(UFM_FILE* f) {
    if (f->current != nullptr || f->state == kOpening || f->state == kClosing) return;
    while (!f->queue.empty()) {
        UFM_READ* read = f->queue.front();
        f->queue.pop_front();
        f->current = read;
        f->state = kReading;
        f->idle_since = 0;
        const int ret = fm_file_asyn_read_buffer(f->file, read->request, read_done, f);
        if (ret == SUCCESS) return;
        // This read could not be started: its caller hears the error and the loop tries the next,
        // so one refusal does not stall the queue.
        f->current = nullptr;
        f->state = kOpen;
        finish_read(read, ret);
    }
    // Reached only with an empty queue, so this is the start of the idle period.
    f->idle_since = now_ms();
}

// After a failed open or read: a changed or vanished file loses its record (which closes the file
// and its pipes); otherwise the file's pipes and the file close here.
void check_record_after_failure(UFM_FILE* f) {
    // The gcid is copied because the calls below can close and free f. From here on the file is
    // looked up again by gcid rather than through f.
    u8 gcid[RC_RECORD_ID_SIZE];
    memcpy(gcid, f->gcid, RC_RECORD_ID_SIZE);
    if (ulm_handle_invalid_record(gcid) == 1) return;
    UFM_FILE* still = find_file(gcid, false);
    if (still == nullptr) return;
    upm_del_pipes(gcid);
    // Looked up once more, since removing the pipes may have closed the file.
    still = find_file(gcid, false);
    if (still != nullptr) close_file_struct(still);
}

int file_opened(TMP_FILE*, void* user, int result) {
    auto* f = static_cast<UFM_FILE*>(user);
    // Closed while the open was under way; file_closed frees the record, so there is nothing to do
    // here.
    if (f->state == kClosing) return SUCCESS;
    if (result != SUCCESS) {
        check_record_after_failure(f);
        return SUCCESS;
    }
    f->state = kOpen;
    start_next_read(f);
    return SUCCESS;
}

int read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32) {
    auto* f = static_cast<UFM_FILE*>(user);
    UFM_READ* read = f->current;
    // Cleared before the callback, so that a pipe asking for its next block from inside it gets
    // that read started at once.
    f->current = nullptr;
    if (read != nullptr) finish_read(read, result);
    // The callback may have closed the file, and a closing file must not go back to kOpen.
    if (f->state == kClosing) return SUCCESS;
    f->state = kOpen;
    if (result != SUCCESS) {
        check_record_after_failure(f);
        if (find_file(f->gcid, false) != f) return SUCCESS;
    }
    start_next_read(f);
    return SUCCESS;
}

// ---- task reads ----

UFM_READ* find_task_read(DATA_PIPE* pipe) {
    for (UFM_READ* r : fm().task_reads) {
        if (r->pipe == pipe) return r;
    }
    return nullptr;
}

void forget_task_read(UFM_READ* read) {
    auto& reads = fm().task_reads;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        if (*it == read) {
            reads.erase(it);
            return;
        }
    }
}

// Unlisted first, so that the pipe can ask for its next range from within the callback without
// being refused as busy.
void task_read_done(void* user, int result) {
    auto* read = static_cast<UFM_READ*>(user);
    forget_task_read(read);
    finish_read(read, result);
}

// The P2SP data manager's table.
int p2sp_is_cached(void* dm, i32, const RANGE* range) {
    return dm_range_is_cached(static_cast<DATA_MANAGER*>(dm), range);
}
int p2sp_is_written(void* dm, i32, const RANGE* range) {
    return dm_range_is_write(static_cast<DATA_MANAGER*>(dm), range);
}
// Gathers the request from the buffers held in memory, clipping each to the requested bytes. For
// bytes 1000 to 1500, buffers covering 800 to 1200 and 1200 to 1600 give 200 + 300 = 500, the
// whole request. Anything less is a failure, and read_from_task then turns to the temporary file.
int p2sp_copy_cached(void* dm, i32, RANGE_DATA_BUFFER* request) {
    LIST held;
    list_init(&held);
    const int got = dm_get_range_data_buffer(static_cast<DATA_MANAGER*>(dm), &request->range, &held);
    if (got == -1) return -1;
    const u64 unit = DATA_UNIT_SIZE;
    const u64 start = static_cast<u64>(request->range.index) * unit;
    const u64 end = start + request->data_length;
    u64 copied = 0;
    for (LIST_NODE* n = held.next; n != &held; n = n->next) {
        const auto* b = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        const u64 b_start = static_cast<u64>(b->range.index) * unit;
        const u64 b_end = b_start + b->data_length;
        const u64 from = b_start > start ? b_start : start;
        const u64 to = b_end < end ? b_end : end;
        // No overlap with the request; going on would make the unsigned length wrap.
        if (from >= to) continue;
        memcpy(request->buffer + (from - start), b->buffer + (from - b_start), static_cast<size_t>(to - from));
        copied += to - from;
    }
    // The lookup's result picks how the list is given back. The bytes are copied by now, so
    // nothing in it is used afterwards.
    if (got == 1) drop_buffer_list_without_buffer(&held);
    else list_clear(&held);
    return copied == request->data_length ? SUCCESS : -1;
}
// Carries the plain callback and its argument through the file manager's differently shaped
// completion.
struct P2spReadUser {
    void (*done)(void*, int);
    void* user;
};
int p2sp_read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32) {
    auto* u = static_cast<P2spReadUser*>(user);
    void (*done)(void*, int) = u->done;
    void* inner = u->user;
    // Both values are already in locals, so the carrier can go before done runs.
    delete u;
    done(inner, result);
    return SUCCESS;
}
int p2sp_read(void* dm, i32, RANGE_DATA_BUFFER* request, void (*done)(void*, int), void* user) {
    auto* u = new P2spReadUser{done, user};
    const int ret = dm_asyn_read_data_buffer(static_cast<DATA_MANAGER*>(dm), request, p2sp_read_done, u);
    // A read that did not start has no completion to free the carrier, so it is freed here.
    if (ret != SUCCESS) delete u;
    return ret;
}
const UFM_TASK_DATA_OPS kP2spOps = {p2sp_is_cached, p2sp_copy_cached, p2sp_is_written, p2sp_read};

// A registered table wins. Without one, P2SP falls back to the built-in table, while other kinds
// get null and their reads are refused.
const UFM_TASK_DATA_OPS* ops_of(i32 kind) {
    if (kind == UFM_DATA_P2SP && !fm().has_ops[kind]) return &kP2spOps;
    return kind >= 0 && kind < UFM_DATA_KIND_COUNT && fm().has_ops[kind] ? &fm().ops[kind] : nullptr;
}

int start_task_read(UFM_READ* read) {
    const UFM_TASK_DATA_OPS* ops = ops_of(read->data_kind);
    return ops->read(read->data_manager, read->file_index, read->request, task_read_done, read);
}

// Kinds 0 and 3: from memory at once, else from the temporary file, else deferred.
int read_from_task(i32 data_kind, void* dm, i32 file_index, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback,
                   DATA_PIPE* pipe) {
    if (dm == nullptr || request == nullptr || callback == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    const UFM_TASK_DATA_OPS* ops = ops_of(data_kind);
    if (ops == nullptr) return -1;
    // One task read per pipe, because cancelling finds the read by its pipe alone.
    if (find_task_read(pipe) != nullptr) return -1;
    // On this path the callback runs before the function returns. If the copy fails although the
    // range was reported as cached, the request goes on to the file.
    if (ops->range_is_cached(dm, file_index, &request->range) == 1 && ops->copy_cached(dm, file_index, request) == SUCCESS) {
        callback(SUCCESS, request, pipe);
        return SUCCESS;
    }
    auto* read = new UFM_READ{request, callback, pipe, false, 0, false, dm, file_index, data_kind};
    // Listed before it starts, so that a completion arriving during the start finds it to unlink.
    fm().task_reads.push_back(read);
    if (ops->range_is_written(dm, file_index, &request->range) == 1) {
        const int ret = start_task_read(read);
        // The caller learns of this from the return value, so the record is freed without a
        // callback.
        if (ret != SUCCESS) {
            forget_task_read(read);
            delete read;
        }
        return ret;
    }
    read->deferred = true;
    read->deferred_since = now_ms();
    // 0 is kept for reads that are not deferred, so a clock reading of exactly 0 is moved to 1.
    if (read->deferred_since == 0) read->deferred_since = 1;
    return SUCCESS;
}

void retry_deferred_reads() {
    const u32 now = now_ms();
    // A copy is walked because starting or finishing a read removes entries from the list itself.
    const std::vector<UFM_READ*> reads = fm().task_reads;
    for (UFM_READ* read : reads) {
        // The signed difference stays right when the clock wraps. deferred_since is not renewed,
        // so once the wait has passed, a range still not written is checked in every later round.
        if (!read->deferred || static_cast<i32>(now - read->deferred_since) <= UFM_DEFER_RETRY_MS) continue;
        const UFM_TASK_DATA_OPS* ops = ops_of(read->data_kind);
        if (ops == nullptr || ops->range_is_written(read->data_manager, read->file_index, &read->request->range) != 1) {
            continue;
        }
        read->deferred = false;
        const int ret = start_task_read(read);
        if (ret != SUCCESS) {
            // The pipe was told SUCCESS when the read was deferred, so a failure now has to reach
            // it through the callback.
            forget_task_read(read);
            finish_read(read, ret);
        }
    }
}

UFM_BT_READ* find_bt_read(DATA_PIPE* pipe) {
    for (UFM_BT_READ* r : fm().bt_reads) {
        if (r->pipe == pipe) return r;
    }
    return nullptr;
}

bool forget_bt_read(UFM_BT_READ* read) {
    auto& reads = fm().bt_reads;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        if (*it == read) {
            reads.erase(it);
            return true;
        }
    }
    return false;
}

int bt_read_done(void* user, BT_RANGE* range, u8* buffer, int code, u32 bytes) {
    auto* r = static_cast<UFM_BT_READ*>(user);
    // A read missing from the list was cancelled and its record is freed. The pointer is only
    // compared, not followed, and range and buffer are left to the data manager.
    if (!forget_bt_read(r)) return SUCCESS;
    const bool whole = code == SUCCESS && bytes == r->length;
    // The pipe's buffer is written only when the full length arrived; a partial read leaves it
    // untouched.
    if (whole) memcpy(r->buffer, buffer, r->length);
    yb_free(range);
    yb_free(buffer);
    // A short read without an error code becomes -1, so the pipe does not take it for a success.
    const int result = whole ? SUCCESS : (code != SUCCESS ? code : -1);
    r->done(r->pipe, r->read, r->buffer, result, whole ? r->length : 0);
    delete r;
    return SUCCESS;
}

// The data manager forgets the read (and frees its range and buffer itself); the pipe hears
// ULM_ERR_READ_CANCELLED now.
void cancel_bt_read(UFM_BT_READ* r) {
    // Unlisted before the clear, so that a completion arriving during it is ignored by
    // bt_read_done.
    forget_bt_read(r);
    if (fm().bt_ops.clear != nullptr) fm().bt_ops.clear(r->dm, r);
    r->done(r->pipe, r->read, r->buffer, ULM_ERR_READ_CANCELLED, 0);
    delete r;
}

// Takes the front entry afresh each time, as the callbacks can change the list and would upset an
// iterator.
void cancel_all_bt_reads() {
    while (!fm().bt_reads.empty()) cancel_bt_read(fm().bt_reads.front());
}

}  // namespace

void ufm_register_bt_read_ops(const UFM_BT_READ_OPS* ops) { fm().bt_ops = ops != nullptr ? *ops : UFM_BT_READ_OPS{}; }

// The table is copied, so the caller's may go away. Null unregisters, which for P2SP brings the
// built-in table back.
int ufm_register_task_data_ops(i32 data_kind, const UFM_TASK_DATA_OPS* ops) {
    if (data_kind < 0 || data_kind >= UFM_DATA_KIND_COUNT) return ERR_INVALID_ARGUMENT;
    fm().has_ops[data_kind] = ops != nullptr;
    if (ops != nullptr) fm().ops[data_kind] = *ops;
    return SUCCESS;
}

int init_upload_file_manager(void) {
    FileManager& m = fm();
    m.files.clear();
    m.task_reads.clear();
    m.close_all_event = nullptr;
    m.close_all_left = 0;
    int value = static_cast<int>(5);
    settings_get_int_item("upload_manager.max_files", &value);
    // Zero or a negative setting falls back to the default, as does the idle interval below.
    m.max_files = value > 0 ? static_cast<u32>(value) : 5;
    value = 2000;
    settings_get_int_item("upload_manager.max_idle_interval", &value);
    m.max_idle_ms = value > 0 ? static_cast<u32>(value) : 2000;
    return SUCCESS;
}

int uninit_upload_file_manager(void) {
    FileManager& m = fm();
    cancel_all_bt_reads();
    const std::vector<UFM_READ*> reads = m.task_reads;
    m.task_reads.clear();
    for (UFM_READ* read : reads) {
        read->cancelled = true;
        finish_read(read, ULM_ERR_READ_CANCELLED);
    }
    // Cleared before the files close, so that file_closed does not announce a close-all that is
    // being dropped.
    m.close_all_left = 0;
    m.close_all_event = nullptr;
    const std::vector<UFM_FILE*> files = m.files;
    for (UFM_FILE* f : files) close_file_struct(f);
    return SUCCESS;
}

int ufm_read_file(const RC_RECORD* record, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback, DATA_PIPE* pipe) {
    if (record == nullptr || request == nullptr || callback == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // A unit at or past the recorded end reads nothing: refused rather than served as 0 bytes, which
    // the peer would ask for again and again.
    const u64 position = static_cast<u64>(request->range.index) * DATA_UNIT_SIZE;
    // The order matters: once position is known to be below the file size, the subtraction cannot
    // wrap. With 100 bytes left, a request for 100 passes and one for 101 is refused.
    if (position >= record->file_size || request->data_length == 0 ||
        request->data_length > record->file_size - position) {
        return -1;
    }
    UFM_FILE* f = find_file(record->gcid, true);
    // The old record is still listed under this gcid; opening a second one now would leave two, so
    // the pipe has to ask again later.
    if (f != nullptr && f->state == kClosing) return -1;
    if (f == nullptr) {
        // Splits the path at its last slash: "/a/b.bin" gives folder "/a" and name "b.bin".
        // "/b.bin" gives an empty folder, to which up_create_file_struct adds the slash again.
        const char* slash = strrchr(record->path, '/');
        if (slash == nullptr || slash[1] == '\0') return -1;
        const std::string folder(record->path, static_cast<size_t>(slash - record->path));
        f = new UFM_FILE{};
        memcpy(f->gcid, record->gcid, RC_RECORD_ID_SIZE);
        f->state = kOpening;
        f->size = record->file_size;
        fm().files.push_back(f);
        const int ret = up_create_file_struct(slash + 1, folder.c_str(), record->file_size, f, file_opened, &f->file);
        if (ret != SUCCESS) {
            forget_file(f);
            // A file object may exist although the open failed. Its close gets a callback that
            // ignores its argument, because f is deleted on the next line.
            if (f->file != nullptr) fm_close(f->file, dropped_open_closed, f);
            delete f;
            return ret;
        }
    }
    // While the file is still opening the request just waits in the queue; otherwise it starts at
    // once if no read is running.
    f->queue.push_back(new UFM_READ{request, callback, pipe, false, 0, false, nullptr, -1, -1});
    start_next_read(f);
    return SUCCESS;
}

// Drops the queued reads of the pipe at once and marks a running one, whose callback comes only
// when it ends. Closing files are searched too, as their last read may still be out.
int ufm_cancel_read_file(const u8* gcid, DATA_PIPE* pipe) {
    if (gcid == nullptr) return ERR_INVALID_ARGUMENT;
    UFM_FILE* f = find_file(gcid, true);
    if (f == nullptr) return ULM_ERR_FILE_NOT_OPEN;
    bool found = false;
    if (f->current != nullptr && f->current->pipe == pipe) {
        f->current->cancelled = true;
        found = true;
    }
    for (auto it = f->queue.begin(); it != f->queue.end();) {
        if ((*it)->pipe != pipe) {
            ++it;
            continue;
        }
        UFM_READ* read = *it;
        // Erased before the callback, so the read is out of the queue by the time the pipe hears
        // of it.
        it = f->queue.erase(it);
        read->cancelled = true;
        finish_read(read, ULM_ERR_READ_CANCELLED);
        found = true;
    }
    if (!found) return ULM_ERR_NOTHING_TO_CANCEL;
    return SUCCESS;
}

// Pipes go first, then the file they read from; ufm_close_file_struct_by_gcid leaves the pipes
// alone.
int ufm_close_file(const u8* gcid) {
    if (gcid == nullptr) return ERR_INVALID_ARGUMENT;
    upm_del_pipes(gcid);
    return ufm_close_file_struct_by_gcid(gcid);
}

// A gcid with no open file is still a success, so closing twice does no harm.
int ufm_close_file_struct_by_gcid(const u8* gcid) {
    if (gcid == nullptr) return ERR_INVALID_ARGUMENT;
    UFM_FILE* f = find_file(gcid, false);
    if (f != nullptr) close_file_struct(f);
    return SUCCESS;
}

// Closes everything and cancels the pending reads. 1 means files were listed and the notification
// follows, possibly before this returns; 0 means there were none, and none will come.
int ufm_clear(void* event) {
    FileManager& m = fm();
    int kept = 0;
    // Files already closing count too: the caller hears once every file is closed.
    if (!m.files.empty()) {
        m.close_all_event = event;
        for (UFM_FILE* f : m.files) {
            // All files are counted before the first is closed, because a close can end on the
            // spot. Counting as it goes, two files would bring the count from 1 to 0 after the
            // first and notify too early. The flag keeps a repeated call from counting a file
            // twice.
            if (!f->counted_for_close_all) m.close_all_left++;
            f->counted_for_close_all = true;
        }
        kept = 1;
        // Closing can remove files from the list, so a copy is walked.
        const std::vector<UFM_FILE*> files = m.files;
        for (UFM_FILE* f : files) close_file_struct(f);
    }
    const std::vector<UFM_READ*> reads = m.task_reads;
    m.task_reads.clear();
    for (UFM_READ* read : reads) {
        read->cancelled = true;
        finish_read(read, ULM_ERR_READ_CANCELLED);
    }
    cancel_all_bt_reads();
    return kept;
}

// Periodic work: closes files nobody reads and tries the deferred task reads again.
void ufm_scheduler(void) {
    const u32 now = now_ms();
    const std::vector<UFM_FILE*> files = fm().files;
    for (UFM_FILE* f : files) {
        // The state alone does not prove a file idle: a read started from within a completion
        // callback leaves it at kOpen while current is set. The signed difference survives a clock
        // wrap: idle since 2^32 - 256 and now at 1760 gives 2016 ms, past a limit of 2000.
        if (f->state == kOpen && f->current == nullptr && f->queue.empty() &&
            static_cast<i32>(now - f->idle_since) >= static_cast<i32>(fm().max_idle_ms)) {
            close_file_struct(f);
        }
    }
    retry_deferred_reads();
}

// 1 also for a file that is still opening, 0 for one that is closing.
int ufm_get_file_score(const u8* gcid) { return gcid != nullptr && find_file(gcid, false) != nullptr ? 1 : 0; }

// Only tells whether the limit is reached; ufm_read_file opens a new file without asking.
int ufm_is_file_full(void) { return ufm_open_file_count() >= fm().max_files ? 1 : 0; }

u32 ufm_open_file_count(void) {
    u32 open = 0;
    for (UFM_FILE* f : fm().files) {
        if (f->state != kClosing) open++;
    }
    return open;
}

// The P2SP table takes no file index, hence the -1.
int ufm_read_file_from_common_data_manager(void* data_manager, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback,
                                           DATA_PIPE* pipe) {
    return read_from_task(UFM_DATA_P2SP, data_manager, -1, request, callback, pipe);
}

int ufm_speedup_pipe_read_file_from_bt_data_manager(void* data_manager, RANGE_DATA_BUFFER* request,
                                                    UFM_READ_CALLBACK callback, DATA_PIPE* pipe) {
    const i32 file_index = dp_get_pipe_file_index(pipe);
    // The index tells which file of the task the range belongs to, so without one the read cannot
    // be placed.
    if (file_index < 0) return ULM_ERR_NO_FILE_INDEX;
    return read_from_task(UFM_DATA_BT_SUB_FILE, data_manager, file_index, request, callback, pipe);
}

// Hands the request straight to the read operation, without the memory lookup or the deferral the
// other kinds go through.
int ufm_speedup_pipe_read_file_from_emule_data_manager(void* data_manager, RANGE_DATA_BUFFER* request,
                                                       UFM_READ_CALLBACK callback, DATA_PIPE* pipe) {
    if (data_manager == nullptr || request == nullptr || callback == nullptr || pipe == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    const UFM_TASK_DATA_OPS* ops = ops_of(UFM_DATA_EMULE);
    if (ops == nullptr || ops->read == nullptr) return -1;
    if (find_task_read(pipe) != nullptr) return -1;
    auto* read = new UFM_READ{request, callback, pipe, false, 0, false, data_manager, -1, UFM_DATA_EMULE};
    fm().task_reads.push_back(read);
    const int ret = start_task_read(read);
    // The eMule data side answers "pending" with these and calls back later.
    if (ret == SUCCESS || ret == kEmuleReadQueued || ret == kEmuleReadWaiting) return SUCCESS;
    // Any other answer means no completion will follow: the record is dropped here and the code
    // returned.
    forget_task_read(read);
    delete read;
    return ret;
}

// Reads into a range and buffer allocated here. Ownership ends in one of three ways: bt_read_done
// frees them, the data manager does after a clear, or this function does when the read fails to
// start.
int ufm_bt_pipe_read_file_from_bt_data_manager(BT_DATA_MANAGER* dm, BT_UPLOAD_READ* read, char* buffer, u32 length,
                                               BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe) {
    if (dm == nullptr || read == nullptr || buffer == nullptr || length == 0 || done == nullptr || pipe == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    FileManager& m = fm();
    if (m.bt_ops.read == nullptr) return -1;
    // Pending task reads are checked as well, since a cancel by pipe stops at the first read it
    // finds.
    if (find_bt_read(pipe) != nullptr || find_task_read(pipe) != nullptr) return UFM_ERR_READ_PENDING;
    void* range = nullptr;
    void* own = nullptr;
    if (yb_malloc(sizeof(BT_RANGE), &range) != SUCCESS) return ERR_OUT_OF_MEMORY;
    if (yb_malloc(length, &own) != SUCCESS) {
        yb_free(range);
        return ERR_OUT_OF_MEMORY;
    }
    static_cast<BT_RANGE*>(range)->offset = read->start;
    static_cast<BT_RANGE*>(range)->length = length;
    auto* r = new UFM_BT_READ{pipe, dm, read, buffer, length, done};
    m.bt_reads.push_back(r);
    const int ret = m.bt_ops.read(dm, static_cast<BT_RANGE*>(range), static_cast<u8*>(own), length, bt_read_done, r);
    if (ret == SUCCESS) return SUCCESS;  // the callback may have run already
    // Not started, so the record and both allocations are still ours to release, and the pipe gets
    // the return value instead of a callback.
    forget_bt_read(r);
    delete r;
    yb_free(range);
    yb_free(own);
    return ret;
}

// Block reads are looked up first, and their callback runs before this returns. A task read in
// flight is only marked and calls back when the data side is done.
int ufm_cancel_read_from_data_manager(DATA_PIPE* pipe) {
    UFM_BT_READ* bt_read = pipe != nullptr ? find_bt_read(pipe) : nullptr;
    if (bt_read != nullptr) {
        cancel_bt_read(bt_read);
        return SUCCESS;
    }
    UFM_READ* read = pipe != nullptr ? find_task_read(pipe) : nullptr;
    if (read == nullptr) return ULM_ERR_NOTHING_TO_CANCEL;
    read->cancelled = true;
    // A deferred read has nothing in flight that would ever finish it, so it ends here.
    if (read->deferred && read->data_kind != UFM_DATA_EMULE) {
        forget_task_read(read);
        finish_read(read, ULM_ERR_READ_CANCELLED);
    }
    return SUCCESS;
}

// Opens folder plus name read only once the path fits and the file exists. The folder comes
// without its final slash. The output is cleared just before the open, so after a failed open a
// non-null value tells the caller there is a file to close.
int up_create_file_struct(const char* name, const char* folder, u64 size, void* owner,
                          int (*callback)(TMP_FILE*, void*, int), TMP_FILE** out) {
    if (name == nullptr || folder == nullptr || owner == nullptr || callback == nullptr || out == nullptr) {
        return UP_ERR_MISSING_ARGUMENT;
    }
    const size_t folder_length = strlen(folder);
    const size_t name_length = strlen(name);
    // The joining slash counts: folder + 1 + name may be exactly RC_RECORD_PATH_MAX long, but not
    // one more.
    if (folder_length >= RC_RECORD_PATH_MAX + 1 || folder_length + 1 + name_length > RC_RECORD_PATH_MAX) {
        return UP_ERR_PATH_TOO_LONG;
    }
    std::string directory(folder);
    directory += "/";
    if (yb_file_exist((directory + name).c_str()) == 0) return UP_ERR_NO_FILE;
    *out = nullptr;
    return fm_create_read_only_file_struct(name, directory.c_str(), size, owner, callback, out);
}
