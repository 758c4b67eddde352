// The P2SP data manager's data path: received ranges from the pipes, the byte counters, the file
// size from pipes and hub, the content ids, the verdicts on failed blocks, the wanted ranges the
// dispatcher reads, and the common pipe table's data slots. Engine thread only.
#include <string.h>

#include "engine/connect/data_pipe.h"
#include "engine/connect/http_resource.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/block_check.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/url_coding.h"

// Takes in what the pipes deliver, decides what is stored, and tells the dispatcher what is still
// needed. A pipe's slot call finds its DATA_MANAGER through the pipe, and dm_put_data then trims,
// filters, stores and counts the piece. The file size must be known before cid samples or wanted
// ranges can be worked out. A changed file or certain failed block checks set origin_only, after
// which data from other resources is refused. version_epoch ties each checked pipe to the file
// version it was checked against, so late data of an older version is dropped.
void dm_notify_event(DATA_MANAGER* dm, int event);

namespace {

bool rejects(DATA_MANAGER* dm, const RANGE* range, u32 data_length, RESOURCE* resource);
void count_received(DATA_MANAGER* dm, RESOURCE* resource, u32 length);
void count_valid(DATA_MANAGER* dm, RESOURCE* resource, const RANGE* range, u32 length, bool was_written);
void keep_only_origin(DATA_MANAGER* dm);
void add_samples_to_priority(DATA_MANAGER* dm);
void compute_samples(DATA_MANAGER* dm);
bool may_start_again(DATA_MANAGER* dm);
void drop_all_data(DATA_MANAGER* dm, u64 old_size);
bool is_etag(const char* text);
bool printable(const char* text, u32 length);
void keep_validator(FILE_INFO* file, const char* text, u32 length);

}  // namespace

// ---- the pipes' data slots ----

u64 dm_get_file_size(DATA_MANAGER* dm) {
    // Zero stands for an unknown size here, and dm_get_uncomplete_range relies on that to ask for
    // nothing yet.
    if (dm == nullptr || !file_info_filesize_is_valid(&dm->file_info)) return 0;
    return file_info_get_filesize(&dm->file_info);
}

// Handles three cases: a size of zero, the first real size, and a size that differs from the known
// one. The unnamed parameter is not used. SUCCESS can also mean that the report was ignored, so a
// caller must not take it as proof that the size was stored.
int dm_set_file_size(DATA_MANAGER* dm, u32, u64 size, u32 trusted) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    FILE_INFO* file = &dm->file_info;
    const bool known = file_info_filesize_is_valid(file) != 0;
    if (size == 0) {
        // An empty file is only what a fresh download can become: a server answering length 0 in
        // the middle of a download must not replace what was received.
        if (known || file_info_has_recved_data(file) || dm->status != DM_STATUS_DOWNLOADING) return SUCCESS;
        if (dm_create_empty_file(dm) != SUCCESS) return DM_ERR_HUB_SIZE_CONFLICT;
        dm_set_status_code(dm, DM_STATUS_SUCCESS);
        return SUCCESS;
    }
    // Late size reports still arrive from pipes while a task ends. They are answered with SUCCESS
    // and change nothing, so a finished or released download is not restarted by them.
    if (dm->status != DM_STATUS_DOWNLOADING || dm->released || dm->closing_for_completion) return SUCCESS;
    if (!known) {
        // Small first sizes wait for the server-hub query; once it is over, answered or not, the
        // pipe is believed (else small files could never start without a hub).
        const bool query_over = dm->hub_answered || (dm->owner_task != nullptr && pt_is_shub_ok(&dm->owner_task->base));
        // An untrusted size below one unit is refused until the hub query is over. The common pipe
        // table passes trusted as 1 for FTP pipes, so only other pipe types have to wait here.
        if (size < DATA_UNIT_SIZE && !trusted && !query_over)
            return DM_ERR_SIZE_TOO_SMALL;
        int ret = file_info_set_filesize(file, size);
        if (ret != SUCCESS) return ret;
        compute_samples(dm);
        // The samples are what dm_get_cid needs to compute the cid locally, so they are fetched
        // first only while no cid is known.
        if (!file_info_cid_is_valid(file)) add_samples_to_priority(dm);
        return SUCCESS;
    }
    const u64 old = file_info_get_filesize(file);
    if (old == size) return SUCCESS;
    // A fall from 1 MiB or more to less than one unit is refused outright, before any restart is
    // counted or data dropped. The known size stays as it is.
    if (old >= 1048576 && size < DATA_UNIT_SIZE) return DM_ERR_SIZE_SHRUNK;
    // A file that changes size under a download is another version of it.
    if (file_info_has_recved_data(file) && !may_start_again(dm)) return DM_ERR_FILE_CHANGED;
    // The new size is set before anything is dropped, so if the file record refuses it the
    // received data has not been touched yet.
    int ret = file_info_set_filesize(file, size);
    if (ret != SUCCESS) return ret;
    // The file record already holds the new size here, so the old one is passed along. It tells
    // drop_all_data how many units the player must give up.
    drop_all_data(dm, old);
    ret = file_info_filesize_change(file, size);
    if (ret != SUCCESS) return ret;
    // The sample positions depend on the file size, so they are computed again after every
    // accepted change and only then put in the priority list.
    compute_samples(dm);
    add_samples_to_priority(dm);
    return SUCCESS;
}

// SUCCESS lets the pipe go on, stamped with version_epoch + 1. DM_ERR_FILE_CHANGED means that this
// answer belongs to another version, and it is returned even when the download has been started
// afresh. The added one keeps stamp 0 free for pipes that were not checked: at epoch 0 a pipe gets
// stamp 1, and after one drop dm_put_data expects 2, so stamp 1 is stale.
int dm_check_origin_version(DATA_MANAGER* dm, DATA_PIPE* pipe, const char* etag, u32 etag_length,
                            const char* last_modified, u32 last_modified_length, u32 changed) {
    if (dm == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm->released || dm_get_status_code(dm) != DM_STATUS_DOWNLOADING) return SUCCESS;
    FILE_INFO* file = &dm->file_info;
    // The validator of the same kind as the kept one is compared (ETags are always quoted); the
    // first answer's ETag, else its date, names the version.
    const bool none_kept = file->validator[0] == '\0';
    // With an empty validator the ETag is preferred if the answer has one. With a date kept, the
    // date is compared even when the answer also carries an ETag, because values of different
    // kinds never match.
    const bool use_etag = none_kept ? etag != nullptr : is_etag(file->validator);
    const char* answer = use_etag ? etag : last_modified;
    u32 length = use_etag ? etag_length : last_modified_length;
    // A validator that is too long or not printable counts as not sent. The limit is sizeof
    // itself, not one more, since keep_validator also writes a terminating zero.
    if (answer == nullptr || length >= sizeof file->validator || !printable(answer, length)) {
        answer = nullptr;
        length = 0;
    }
    if (none_kept) {
        // With nothing kept there is nothing to compare, so the caller's changed flag decides
        // alone. When it is set, control falls through to the restart below.
        if (!changed) {
            if (answer != nullptr) keep_validator(file, answer, length);
            pipe->version_epoch = dm->version_epoch + 1;
            return SUCCESS;
        }
    } else {
        // A 200 with the kept validator is a server that ignores ranges, not a new file.
        const bool same = answer != nullptr
                              ? strlen(file->validator) == length && memcmp(file->validator, answer, length) == 0
                              : !changed;
        if (same) {
            pipe->version_epoch = dm->version_epoch + 1;
            return SUCCESS;
        }
    }
    // Stamp 0 removes the pipe's earlier approval. dm_put_data compares epochs only for a nonzero
    // stamp.
    pipe->version_epoch = 0;
    if (!may_start_again(dm)) return DM_ERR_FILE_CHANGED;
    // This raises version_epoch, which makes the stamps of all pipes checked earlier stale. An
    // unknown size is passed as 0, and then no range is withdrawn from the player.
    drop_all_data(dm, file_info_filesize_is_valid(file) ? file_info_get_filesize(file) : 0);
    // Cleared before the new value is kept, so an answer without a usable validator leaves none.
    // The next answer that has one then names the version.
    file->validator[0] = '\0';
    if (answer != nullptr) keep_validator(file, answer, length);
    compute_samples(dm);
    add_samples_to_priority(dm);
    return DM_ERR_FILE_CHANGED;
}

// Returns 1 only when a validator was written to out with its terminating zero. A validator of 10
// characters therefore needs an out_size of at least 11; with 10 the result is 0 and out is
// untouched.
int dm_get_if_range_validator(DATA_MANAGER* dm, char* out, u32 out_size) {
    if (dm == nullptr || out == nullptr) return 0;
    const char* kept = dm->file_info.validator;
    const size_t length = strlen(kept);
    // A weak ETag may not stand in If-Range.
    if (length == 0 || length >= out_size || strncmp(kept, "W/", 2) == 0) return 0;
    memcpy(out, kept, length + 1);
    return 1;
}

int dm_get_data_buffer(DATA_MANAGER* dm, u8** buffer, u32* length) {
    if (dm == nullptr || buffer == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = dm_get_buffer_from_data_buffer(length, buffer);
    // Running out of buffers starts a flush, because received data waiting to be written is what
    // holds them. The caller still gets the error and has to ask again later.
    if (ret == ERR_OUT_OF_MEMORY || ret == DATA_BUFFER_ERR_FULL) file_info_flush_data_to_file(&dm->file_info, 0);
    return ret;
}

// The manager is not used, so a pipe whose data_manager is already null can still give its buffer
// back.
int dm_free_data_buffer(DATA_MANAGER*, u8** buffer, u32 buffer_length) {
    return dm_free_buffer_to_data_buffer(buffer_length, buffer);
}

// Once the arguments are accepted, the caller no longer owns the buffer: it goes to the file
// record or is freed here. SUCCESS is also returned for a piece that was thrown away, so it does
// not prove that the range was stored.
int dm_put_data(DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length, DATA_PIPE* pipe,
                RESOURCE* resource) {
    if (dm == nullptr || range == nullptr || buffer == nullptr || *buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // Counted before any filtering, with the full length. The received counters thus include
    // duplicates and refused pieces, while count_valid sees only stored bytes.
    count_received(dm, resource, data_length);
    FILE_INFO* file = &dm->file_info;
    RANGE taken = *range;
    u32 length = data_length;
    if (data_length != range->num * DATA_UNIT_SIZE && file_info_filesize_is_valid(file) && range->index != 0xFFFFFFFFu) {
        // The index is widened before the multiplication so that offsets past 4 GiB do not wrap.
        // For a range of 3 units holding 2.5 units of data in mid-file, num becomes 2 and length 2
        // units; the half unit is not recorded and will be asked for again. A piece that ends
        // exactly at the file's end keeps its partial last unit.
        const u64 end = static_cast<u64>(range->index) * DATA_UNIT_SIZE + data_length;
        if (end < file_info_get_filesize(file)) {
            // A short piece before the file's end: only its whole units are stored, so no stale
            // bytes of the buffer's tail reach the file.
            taken.num = data_length / DATA_UNIT_SIZE;
            length = taken.num * DATA_UNIT_SIZE;
        }
    }
    int ret = SUCCESS;
    // The rest of an answer checked against an older version of the file. Its pipe is ended: an FTP
    // session checks the version only when it logs in, so it would fetch the old file for ever.
    const bool stale = pipe != nullptr && pipe->version_epoch != 0 && pipe->version_epoch != dm->version_epoch + 1;
    if (stale) dp_set_state(pipe, PIPE_STATE_FAILED);
    // A piece shorter than one unit in mid-file has been trimmed to num 0 and ends here too. The
    // bytes are booked as overlap under their untrimmed length.
    if (taken.num == 0 || stale || rejects(dm, &taken, length, resource)) {
        file_info_add_overloap_date(file, data_length);
        dm_free_buffer_to_data_buffer(buffer_length, buffer);
        return SUCCESS;
    }
    // Until the file exists, each accepted piece makes sure that a name has been chosen before its
    // data goes to the file record. Listeners are told only if there is a name by then and the
    // owner is a P2SP task.
    if (!file_info_file_is_create(file)) {
        char* name = nullptr;
        if (file_info_get_file_name(file, &name) != 1) dm_decide_filename(dm);
        if (file_info_get_file_name(file, &name) == 1 && dm->owner_task != nullptr &&
            dm->owner_task->base.kind == TASK_KIND_P2SP)
            dm_notify_file_name_changed(dm, dm->owner_task->base.manager_id);
    }
    // The deliverer must be on record before the data is stored. Storing may check the block at
    // once, and dm_check_block_failure looks here to find who sent it.
    put_range_record(&dm->range_manager, resource, &taken);
    // Read before storing, since the same question afterwards could be answered by this very
    // piece. count_valid uses it so that rewritten units do not add to the origin's bytes again.
    const bool was_written = file_info_range_is_write(file, &taken) != 0;
    // A player streaming the task takes its copy first: the file record may check the block at
    // once, and a failure then withdraws the copy again.
    if (dm->play_mode && dm->owner_task != nullptr) {
        const RANGE_DATA_BUFFER held = {taken, length, buffer_length, *buffer};
        pt_dm_notify_buffer_recved(dm->owner_task, &held);
    }
    ret = file_info_put_safe_data(file, &taken, buffer, length, buffer_length);
    if (ret != SUCCESS && dm->play_mode && dm->owner_task != nullptr)
        pt_dm_notify_check_error_by_range(dm->owner_task, &taken);
    if (ret == SUCCESS) {
        file_info_handle_valid_data_report(file, resource, length);
        count_valid(dm, resource, &taken, length, was_written);
        return SUCCESS;
    }
    // The file record may have taken the buffer even though it failed, so it is freed only if the
    // pointer is still set.
    if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
    file_info_add_overloap_date(file, data_length);
    return ret;
}

int dm_asyn_read_data_buffer(DATA_MANAGER* dm, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback, void* user) {
    if (dm == nullptr || range_buffer == nullptr || user == nullptr || !file_info_has_tmp_file(&dm->file_info)) return -1;
    return file_info_asyn_read_data_buffer(&dm->file_info, range_buffer, callback, user);
}

int dm_notify_dispatch_data_finish(DATA_MANAGER* dm, DATA_PIPE* pipe) {
    if (dm == nullptr || dm->owner_task == nullptr) return ERR_INVALID_ARGUMENT;
    return dt_dispatch_at_pipe(&dm->owner_task->base, pipe);
}

// Returns 0 when no suffix is known, 1 for a binary type and 2 for anything else. The classifier
// gets a name made of a dot and the suffix, so "exe" is passed as ".exe". The zero-filled array
// has two extra bytes, which leave room for the dot and the terminator.
int dm_get_file_type(DATA_MANAGER* dm) {
    if (dm == nullptr || dm->file_suffix[0] == '\0') return 0;
    char name[DM_FILE_SUFFIX_SIZE + 2] = ".";
    memcpy(name + 1, dm->file_suffix, strnlen(dm->file_suffix, DM_FILE_SUFFIX_SIZE - 1));
    return yb_is_binary_file(name, nullptr) == 1 ? 1 : 2;
}

RANGE_LIST* dm_get_checked_range_list(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_checked_range_list(&dm->file_info) : nullptr;
}

// ---- the dispatcher's interface ----

namespace {

// These adapters give the dispatcher plain functions over a void pointer. That pointer has to be
// the DATA_MANAGER stored as the last member of the interface, because the casts check nothing.
u64 ds_file_size(void* dm) { return dm_get_file_size(static_cast<DATA_MANAGER*>(dm)); }
int ds_only_origin(void* dm) { return dm_only_use_origin(static_cast<DATA_MANAGER*>(dm)); }
int ds_is_origin(void* dm, RESOURCE* resource) {
    return dm_is_origin_resource(static_cast<DATA_MANAGER*>(dm), resource);
}
int ds_priority(void* dm, RANGE_LIST* out) { return dm_get_priority_range(static_cast<DATA_MANAGER*>(dm), out); }
int ds_uncomplete(void* dm, RANGE_LIST* out) { return dm_get_uncomplete_range(static_cast<DATA_MANAGER*>(dm), out); }
int ds_error_blocks(void* owner, LIST** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm_get_error_range_block_list(static_cast<DATA_MANAGER*>(owner));
    return SUCCESS;
}
int ds_vod(void* dm) { return dm_is_vod_mode(static_cast<DATA_MANAGER*>(dm)); }

}  // namespace

int dm_get_dispatcher_data_info(DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = {ds_file_size, ds_only_origin, ds_is_origin, ds_priority, ds_uncomplete, ds_error_blocks, ds_vod, dm};
    return SUCCESS;
}

// The result is 1 when the play window moved during the call. Outside windowed play, out holds the
// whole file minus what was received; otherwise it holds only the gaps of the current window.
int dm_get_uncomplete_range(DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const u64 size = dm_get_file_size(dm);
    if (size == 0) return SUCCESS;
    range_list_clear(out);
    const RANGE whole = {0, compute_unit_num(size)};
    RANGE_LIST* received = file_info_get_recved_range_list(&dm->file_info);
    if (!dm->play_mode || dm->play_window_start == DM_PLAY_WINDOW_OFF) {
        range_list_add_range(out, &whole, nullptr, nullptr);
        range_list_delete_range_list(out, received);
        return SUCCESS;
    }
    int moved = 0;
    // Each window is one step longer than the one before: if a window measures W units at step 0,
    // the first covers units 0 to W-1, the next 2W units from W, and the next 3W units from 3W.
    // The loop can pass several fully received windows in one call. It goes round again only when
    // out is empty, so no clearing is needed inside.
    while (dm->play_window_start < whole.num) {
        RANGE window = {dm->play_window_start, (dm->play_window_step + 1) * DM_PLAY_WINDOW_UNITS};
        // The loop condition keeps index below whole.num, so this subtraction cannot go below
        // zero. It clips the last window to the file's end.
        if (window.num > whole.num - window.index) window.num = whole.num - window.index;
        range_list_add_range(out, &window, nullptr, nullptr);
        range_list_delete_range_list(out, received);
        if (range_list_size(out) != 0) return moved;
        dm->play_window_start = window.index + window.num;
        dm->play_window_step++;
        moved = 1;
    }
    // Every window has been passed, so windowing is switched off for good and the rest of the file
    // is offered. Later calls take the short branch above.
    dm->play_window_start = DM_PLAY_WINDOW_OFF;
    range_list_add_range(out, &whole, nullptr, nullptr);
    range_list_delete_range_list(out, received);
    return moved;
}

// Returns 1 when the last priority range has arrived and the list was emptied by this call. An
// empty out with SUCCESS means that there was no priority to begin with.
int dm_get_priority_range(DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST* priority = &dm->correct_manager.priority_ranges;
    range_list_clear(out);
    if (range_list_size(priority) == 0) return SUCCESS;
    range_list_cp_range_list(priority, out);
    range_list_delete_range_list(out, file_info_get_recved_range_list(&dm->file_info));
    if (range_list_size(out) != 0) return SUCCESS;
    correct_manager_clear_prority_range_list(&dm->correct_manager);
    return 1;
}

// ---- hub answer and content ids ----

int dm_set_hub_return_info(DATA_MANAGER* dm, u32 hub_value, const u8* bcids, u32 bcid_count, u32 block_size,
                           u64 file_size) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    FILE_INFO* file = &dm->file_info;
    // Set before the answer is judged, so even a refused one ends the wait that dm_set_file_size
    // imposes on small sizes.
    dm->hub_answered = 1;
    if (file_size == 0) return DM_ERR_HUB_SIZE_CONFLICT;
    if (!file_info_filesize_is_valid(file)) {
        int ret = file_info_set_filesize(file, file_size);
        if (ret != SUCCESS) return ret;
        compute_samples(dm);
    } else if (file_info_get_filesize(file) != file_size) {
        // The hub describes a file of another size, so its ids would be wrong for this one. The
        // size already known wins, the ids are invalidated and only the origin is used from here
        // on; the received data is kept.
        dm->origin_only = 1;
        file_info_invalid_cid(file);
        file_info_invalid_gcid(file);
        keep_only_origin(dm);
        return DM_ERR_HUB_SIZE_CONFLICT;
    }
    // In play mode the list is left alone, so priorities set for playing survive the hub's answer.
    if (!dm->play_mode) correct_manager_clear_prority_range_list(&dm->correct_manager);
    int ret = file_info_set_hub_return_info(file, file_size, hub_value, bcids, bcid_count, block_size);
    // Only lack of memory fails the whole task. Other errors go back to the caller and the
    // download continues without this information.
    if (ret == ERR_OUT_OF_MEMORY) dm_set_status_code(dm, DM_STATUS_NO_MEMORY);
    return ret;
}

int dm_shub_no_result(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->hub_answered = 1;
    // Without a hub result the cid has to come from the file's own samples. If the size is still
    // unknown nothing can be computed yet, and dm_set_file_size queues the samples when the first
    // size is accepted.
    if (file_info_filesize_is_valid(&dm->file_info)) {
        compute_samples(dm);
        if (!file_info_cid_is_valid(&dm->file_info)) add_samples_to_priority(dm);
    }
    dm_notify_event(dm, 2);
    return SUCCESS;
}

int dm_set_cid(DATA_MANAGER* dm, const u8 cid[BCID_SIZE]) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = file_info_set_cid(&dm->file_info, cid);
    dm_notify_event(dm, 1);
    return ret;
}

int dm_set_gcid(DATA_MANAGER* dm, const u8 gcid[BCID_SIZE]) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return file_info_set_gcid(&dm->file_info, gcid);
}

// Returns 1 with the cid in out, or 0 if it cannot be given yet. The file record's id is
// preferred; otherwise it is computed from the samples, which must be written to the file and not
// just received. A caller that gets 0 can ask again as more data is written.
int dm_get_cid(DATA_MANAGER* dm, u8 out[BCID_SIZE]) {
    if (dm == nullptr || out == nullptr) return 0;
    FILE_INFO* file = &dm->file_info;
    if (file_info_get_shub_cid(file, out) == 1) return 1;
    if (!file_info_filesize_is_valid(file) || range_list_size(&dm->cid_sample_ranges) == 0) return 0;
    if (!file_info_rangelist_is_write(file, &dm->cid_sample_ranges)) return 0;
    if (!get_file_3_part_cid(file, out, nullptr)) return 0;
    file_info_set_cid(file, out);
    return 1;
}

int dm_get_shub_gcid(DATA_MANAGER* dm, u8 out[BCID_SIZE]) {
    return dm != nullptr && out != nullptr ? file_info_get_shub_gcid(&dm->file_info, out) : 0;
}

int dm_get_calc_gcid(DATA_MANAGER* dm, u8 out[BCID_SIZE]) {
    return dm != nullptr && out != nullptr ? get_file_gcid(&dm->file_info, out) : 0;
}

// Keeps only the leading ASCII letters and digits: "tar.gz" becomes "tar", and ".exe" becomes
// empty because the dot stops the copy at once. The loop leaves the last byte alone, so the zero
// fill always ends the string. A null suffix clears the stored one.
int dm_set_file_suffix(DATA_MANAGER* dm, const char* suffix) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    memset(dm->file_suffix, 0, sizeof dm->file_suffix);
    if (suffix == nullptr) return SUCCESS;
    for (u32 i = 0; i < DM_FILE_SUFFIX_SIZE - 1; i++) {
        const char c = suffix[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) break;
        dm->file_suffix[i] = c;
    }
    return SUCCESS;
}

const char* dm_get_file_suffix(DATA_MANAGER* dm) { return dm != nullptr ? dm->file_suffix : nullptr; }
int dm_only_use_origin(DATA_MANAGER* dm) { return dm != nullptr ? static_cast<int>(dm->origin_only) : 0; }

// ---- block verdicts ----

int dm_check_block_success(DATA_MANAGER* dm, const RANGE* range) {
    if (dm == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    correct_manager_erase_error_block(&dm->correct_manager, range);
    range_manager_erase_range(&dm->range_manager, range, dm->origin_resource);
    // Peers downloading from this task hear of the newly checked block.
    u8 gcid[BCID_SIZE];
    // The block is announced under the file's gcid, so nothing is sent while that id is unknown.
    if (dm_get_shub_gcid(dm, gcid) == 1) ulm_notify_have_block(gcid);
    return SUCCESS;
}

// Finds who delivered the block, passes them to the correct manager and acts on its verdict: give
// the block up, go over to the origin alone, or fetch it again. The local deliverers list is
// cleared on every path out, because its nodes would otherwise be lost.
int dm_check_block_failure(DATA_MANAGER* dm, const RANGE* range) {
    if (dm == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // A streamed read never gets bytes that failed their check.
    if (dm->play_mode && dm->owner_task != nullptr) pt_dm_notify_check_error_by_range(dm->owner_task, range);
    FILE_INFO* file = &dm->file_info;
    LIST deliverers;
    list_init(&deliverers);
    get_res_from_range(&dm->range_manager, range, &deliverers);
    if (list_size(&deliverers) == 1) {
        RESOURCE* only = static_cast<RESOURCE*>(deliverers.next->element);
        file_info_handle_err_data_report(file, only, range->num * DATA_UNIT_SIZE);
        // A sole recorded deliverer is named only if it sent the entire range. Otherwise the list
        // is emptied and the correct manager is told of the failure without anyone to blame.
        if (!range_is_all_from_res(&dm->range_manager, only, range)) list_clear(&deliverers);
    }
    const int verdict = correct_manager_add_error_block(&dm->correct_manager, range, &deliverers);
    // Giving up is fatal only if the file record does not accept the range as one that needs no
    // check. If it does, control passes on to the ordinary ending and the task lives on.
    if (verdict == CORRECT_VERDICT_GIVE_UP && file_info_add_no_need_check_range(file, range) != 1) {
        dm_set_status_code(dm, DM_STATUS_BLOCK_UNCORRECTABLE);
        list_clear(&deliverers);
        return SUCCESS;
    }
    if (verdict == CORRECT_VERDICT_ORIGIN_ONLY) {
        dm->data_reset = 1;
        file_info_invalid_bcid(file);
        file_info_invalid_cid(file);
        file_info_invalid_gcid(file);
        // Must come before the received list is rebuilt from these records. If the failed range is
        // not yet written, removing its records keeps it out of the new list, so it is downloaded
        // again.
        if (!file_info_range_is_write(file, range)) range_manager_erase_range(&dm->range_manager, range, nullptr);
        // This is the file record's own list, edited in place. It is emptied and refilled with
        // what the origin delivered, so units from other resources count as not received and are
        // fetched again.
        RANGE_LIST* received = file_info_get_recved_range_list(file);
        range_list_clear(received);
        get_range_from_res(&dm->range_manager, dm->origin_resource, received);
        file_info_asyn_all_recv_data(file);
        dm->origin_only = 1;
        clear_error_block_list(&dm->correct_manager);
        keep_only_origin(dm);
        list_clear(&deliverers);
        correct_manager_clear_prority_range_list(&dm->correct_manager);
        return SUCCESS;
    }
    list_clear(&deliverers);
    // The old delivery records go, so that a later failure of this range is blamed on those who
    // send it next.
    range_manager_erase_range(&dm->range_manager, range, nullptr);
    return SUCCESS;
}

// ---- the common pipe table ----

namespace {

// A null pipe gives a null manager, which the functions called below accept and answer with an
// error, 0 or null.
DATA_MANAGER* dm_of(DATA_PIPE* pipe) { return pipe != nullptr ? static_cast<DATA_MANAGER*>(pipe->data_manager) : nullptr; }

u64 common_pipe_get_file_size(DATA_PIPE* pipe) { return dm_get_file_size(dm_of(pipe)); }
int common_pipe_set_file_size(DATA_PIPE* pipe, u64 size) {
    // Only FTP sizes are marked as trusted; those of other pipe types may have to wait for the hub
    // when they are below one unit.
    const u32 ftp = pipe != nullptr && pipe->pipe_type == PIPE_TYPE_FTP ? 1 : 0;
    return dm_set_file_size(dm_of(pipe), ftp, size, ftp);
}
int common_pipe_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    return dm_get_data_buffer(dm_of(pipe), buffer, length);
}
int common_pipe_free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 length) {
    return dm_free_data_buffer(dm_of(pipe), buffer, length);
}
int common_pipe_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                         RESOURCE* resource) {
    DATA_MANAGER* dm = dm_of(pipe);
    if (dm == nullptr) {
        // The table's promise: the buffer never leaks.
        if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
        return ERR_INVALID_ARGUMENT;
    }
    return dm_put_data(dm, range, buffer, data_length, buffer_length, pipe, resource);
}
int common_pipe_read_data(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback, void* user) {
    return dm_asyn_read_data_buffer(dm_of(pipe), range_buffer, callback, user);
}
int common_pipe_notify_dispatch_data_finish(DATA_PIPE* pipe) { return dm_notify_dispatch_data_finish(dm_of(pipe), pipe); }
int common_pipe_get_file_type(DATA_PIPE* pipe) { return dm_get_file_type(dm_of(pipe)); }
RANGE_LIST* common_pipe_get_checked_range_list(DATA_PIPE* pipe, u32, u32) { return dm_get_checked_range_list(dm_of(pipe)); }

}  // namespace

// The table is shared by all common pipes, and each call finds its own manager through the pipe.
// Registration therefore happens once for all tasks, not for each download. The result is that of
// registering the owner operations.
int dm_register_pipe_function_table(void) {
    PIPE_FUNCTION_TABLE* t = pft_get_common_pipe_function_table();
    pft_register_get_file_size_handler(t, common_pipe_get_file_size);
    pft_register_set_file_size_handler(t, common_pipe_set_file_size);
    pft_register_get_data_buffer_handler(t, common_pipe_get_data_buffer);
    pft_register_free_data_buffer_handler(t, common_pipe_free_data_buffer);
    pft_register_put_data_handler(t, common_pipe_put_data);
    pft_register_read_data_handler(t, common_pipe_read_data);
    pft_register_notify_dispatch_data_finish_handler(t, common_pipe_notify_dispatch_data_finish);
    pft_register_get_file_type_handler(t, common_pipe_get_file_type);
    pft_register_get_checked_range_list_handler(t, common_pipe_get_checked_range_list);
    return pi_register_owner_ops(PIPE_INTERFACE_COMMON, dm_get_pipe_owner_ops());
}

void dm_unregister_pipe_function_table(void) {
    PIPE_FUNCTION_TABLE* t = pft_get_common_pipe_function_table();
    pft_register_get_file_size_handler(t, nullptr);
    pft_register_set_file_size_handler(t, nullptr);
    pft_register_get_data_buffer_handler(t, nullptr);
    pft_register_free_data_buffer_handler(t, nullptr);
    pft_register_put_data_handler(t, nullptr);
    pft_register_read_data_handler(t, nullptr);
    pft_register_notify_dispatch_data_finish_handler(t, nullptr);
    pft_register_get_file_type_handler(t, nullptr);
    pft_register_get_checked_range_list_handler(t, nullptr);
    pi_register_owner_ops(PIPE_INTERFACE_COMMON, nullptr);
}

// The table is static because the pipe interface is handed a pointer to it that has to outlive
// this call. The two null entries are operations that this owner does not provide.
const PIPE_OWNER_OPS* dm_get_pipe_owner_ops(void) {
    static const PIPE_OWNER_OPS kOps = {
        // A P2SP task begins with its TASK head.
        [](void* dm) { return reinterpret_cast<TASK*>(static_cast<DATA_MANAGER*>(dm)->owner_task); },
        nullptr,
        nullptr,
        [](void* dm) {
            FILE_INFO* file = &static_cast<DATA_MANAGER*>(dm)->file_info;
            // Both the gcid and the block ids have to be valid for a 1; one of them alone is not
            // enough.
            return file_info_gcid_is_valid(file) && file_info_bcid_valid(file) ? 1 : 0;
        },
    };
    return &kOps;
}

namespace {

// Counts one fresh start of the download for a changed file; false (and the task failed) when the
// fresh starts are used up.
bool may_start_again(DATA_MANAGER* dm) {
    // The counter is shared by size changes and validator changes. Exactly DM_VERSION_RESTARTS_MAX
    // restarts are granted over the manager's life, and the next request fails the task, so a file
    // that keeps changing cannot loop endlessly.
    if (dm->version_restarts >= DM_VERSION_RESTARTS_MAX) {
        dm_set_status_code(dm, DM_STATUS_FILE_CHANGED);
        return false;
    }
    dm->version_restarts++;
    return true;
}

// Everything received so far belongs to a file that is gone: dropped, with the ids computed from it,
// and from now only the origin is believed.
void drop_all_data(DATA_MANAGER* dm, u64 old_size) {
    FILE_INFO* file = &dm->file_info;
    // What a player has of the old file is no part of the new one.
    if (dm->play_mode && dm->owner_task != nullptr && old_size != 0) {
        const RANGE old_units = {0, compute_unit_num(old_size)};
        pt_dm_notify_check_error_by_range(dm->owner_task, &old_units);
    }
    dm->data_reset = 1;
    // Pipes stamped before this point no longer match, so dm_put_data fails them and discards what
    // they still deliver.
    dm->version_epoch++;
    // The ids must go together with the data, since the new file's blocks would fail a check
    // against the old file's ids.
    file_info_invalid_bcid(file);
    file_info_invalid_cid(file);
    file_info_invalid_gcid(file);
    file_info_clear_all_recv_data(file);
    dm->origin_only = 1;
    clear_error_block_list(&dm->correct_manager);
    keep_only_origin(dm);
}

// Recognises both forms, "abc" in quotes and the weak W/"abc". The slash matters: a date such as
// "Wed, ..." also starts with W but must count as a date.
bool is_etag(const char* text) { return text[0] == '"' || strncmp(text, "W/", 2) == 0; }

// Validators go back to the server in a request line: printable ASCII only.
bool printable(const char* text, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        // Line breaks fall below 0x20, so a kept validator cannot split a request header. Bytes
        // from 0x80 up are refused whether char is signed, where they are negative, or unsigned,
        // where they exceed 0x7E.
        if (text[i] < 0x20 || text[i] > 0x7E) return false;
    }
    return true;
}

// The caller must have checked that length is less than the size of validator, as
// dm_check_origin_version does; nothing is checked here.
void keep_validator(FILE_INFO* file, const char* text, u32 length) {
    memcpy(file->validator, text, length);
    file->validator[length] = '\0';
}

// Expects the range as dm_put_data has trimmed it, with the matching length. True means that the
// piece must not be stored, either because it does not fit the download or because it is already
// there.
bool rejects(DATA_MANAGER* dm, const RANGE* range, u32 data_length, RESOURCE* resource) {
    FILE_INFO* file = &dm->file_info;
    if (dm->status == DM_STATUS_CLOSED || range->index == 0xFFFFFFFFu) return true;
    if (file_info_filesize_is_valid(file)) {
        const u64 end = static_cast<u64>(range->index) * DATA_UNIT_SIZE + data_length;
        // Ending exactly at the file's end is allowed. In a file of 2.5 units, a piece at index 2
        // may hold half a unit; a full unit there would end at 3 and is refused.
        if (end > file_info_get_filesize(file)) return true;
    }
    // If the download is limited to the origin but has no origin resource, everything is refused,
    // including data whose resource is null.
    if (dm->origin_only && (dm->origin_resource == nullptr || resource != dm->origin_resource)) return true;
    return file_info_range_is_recv(file, range) != 0;
}

// Which counters a resource feeds: 0 server, 1 peer, 2 CDN, 3 cloud-side, -1 none.
int counter_of(RESOURCE* resource, u32* from) {
    *from = P2P_FROM_NOT_P2P;
    if (resource == nullptr) return -1;
    // The correct manager's interface may supply its own type and source lookups. Where an entry
    // is null, the plain resource type or "not P2P" is used instead.
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    const u32 type = res->get_type != nullptr ? res->get_type(resource) : static_cast<u32>(get_resource_type(resource));
    if (type == RESOURCE_TYPE_HTTP) return http_resource_is_nimbo(reinterpret_cast<HTTP_RESOURCE*>(resource)) ? 3 : 0;
    if (type == RESOURCE_TYPE_FTP) return 0;
    if (type != RESOURCE_TYPE_P2P) return -1;
    *from = res->p2p_get_from != nullptr ? res->p2p_get_from(resource) : static_cast<u32>(P2P_FROM_NOT_P2P);
    // These sources speak the peer protocol but are counted as CDN. The exact source still goes
    // back through from, because count_valid keeps a separate figure for some of them.
    if (*from == P2P_FROM_VIP_HUB || *from == P2P_FROM_CDN || *from == P2P_FROM_PARTNER_CDN) return 2;
    if (*from == P2P_FROM_NIMBO) return 3;
    return 1;
}

void count_received(DATA_MANAGER* dm, RESOURCE* resource, u32 length) {
    u32 from = 0;
    switch (counter_of(resource, &from)) {
        case 0: dm->server_recv_bytes += length; break;
        case 1: dm->peer_recv_bytes += length; break;
        case 2: dm->cdn_recv_bytes += length; break;
        case 3: dm->nimbo_recv_bytes += length; break;
        default: break;
    }
}

void count_valid(DATA_MANAGER* dm, RESOURCE* resource, const RANGE*, u32 length, bool was_written) {
    u32 from = 0;
    const int counter = counter_of(resource, &from);
    TASK* task = dm->owner_task != nullptr ? &dm->owner_task->base : nullptr;
    switch (counter) {
        case 0: dm->server_valid_bytes += length; break;
        case 1:
            dm->peer_valid_bytes += length;
            // Assist bytes are counted in the peer figure as well, so adding the two would count
            // them twice.
            if (from == P2P_FROM_ASSIST) dm->assist_valid_bytes += length;
            break;
        case 2:
            dm->cdn_valid_bytes += length;
            if (from == P2P_FROM_VIP_HUB && task != nullptr) task->high_speed_block.vip_hub_bytes += length;
            break;
        case 3:
            dm->nimbo_valid_bytes += length;
            if (task != nullptr) task->nimbo_summary.received_bytes += length;
            break;
        // This also covers a null resource, for which counter_of gives -1, so the type lookup
        // below always has a resource to read.
        default: return;
    }
    const u32 type = static_cast<u32>(get_resource_type(resource));
    if ((type == RESOURCE_TYPE_HTTP || type == RESOURCE_TYPE_FTP) && resource == dm->origin_resource && !was_written)
        dm->origin_valid_bytes += length;
    // The cast is valid only because the type was tested first. This figure is kept in addition to
    // the server or cloud-side counter raised above.
    if (type == RESOURCE_TYPE_HTTP && reinterpret_cast<HTTP_RESOURCE*>(resource)->is_relation)
        dm->relation_valid_bytes += length;
}

void keep_only_origin(DATA_MANAGER* dm) {
    // Every caller sets origin_only as well. That flag makes rejects() refuse data still arriving
    // from others, while this call switches the task itself to the origin.
    if (dm->owner_task != nullptr) pt_set_origin_download_mode(dm->owner_task, dm->origin_resource);
}

void compute_samples(DATA_MANAGER* dm) {
    // Cleared first so that samples placed for an earlier size do not remain. dm_get_cid reads
    // this list both to see whether the samples are written and to decide that there is nothing to
    // compute when it is empty.
    range_list_clear(&dm->cid_sample_ranges);
    compute_3part_range_list(file_info_get_filesize(&dm->file_info), &dm->cid_sample_ranges);
}

// Uses the list as it stands, so compute_samples has to run first whenever the size has changed.
void add_samples_to_priority(DATA_MANAGER* dm) {
    correct_manager_add_prority_range_list(&dm->correct_manager, &dm->cid_sample_ranges);
}

}  // namespace
