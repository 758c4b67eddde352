// The recording data side: tracked buffers, a temporary file written at unit offsets, the received
// units, and a record of every call.
#include "tests/support/recording_data_side.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "engine/data/data_buffer.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace kxm_test {

namespace {

// In bytes this is 5 x 16384 = 81920; get_data_buffer turns down a request of more units than
// this.
constexpr u32 kMaxBufferUnits = 5;  // the pool's largest class

// A 32-bit millisecond count wraps after about 49.7 days, so deadlines built on it go through
// yb_time_before instead of a plain comparison.
u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

}  // namespace

// path_ is built from dir_, which works because the class declares dir_ first; members are
// initialised in declaration order.
RecordingDataSide::RecordingDataSide(u64 file_size) : path_(dir_.file("recorded.data")), file_size_(file_size) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The clearing must come before side is set, or it would wipe the pointer that of() and
    // of_user() follow back to this object.
    memset(&owner_, 0, sizeof owner_);
    owner_.side = this;
    range_list_init(&received_);
    memset(&table_, 0, sizeof table_);
    table_.change_range = common_pipe_change_range_handler;
    table_.get_dispatcher_range = common_pipe_get_dispatcher_range_handler;
    table_.set_dispatcher_range = common_pipe_set_dispatcher_range_handler;
    table_.get_file_size = get_file_size;
    table_.set_file_size = set_file_size_slot;
    table_.get_data_buffer = get_data_buffer;
    table_.free_data_buffer = free_data_buffer;
    table_.put_data = put_data;
    table_.read_data = read_data;
    table_.notify_dispatch_data_finish = notify_dispatch_data_finish;
    table_.get_file_type = get_file_type;
    table_.get_checked_range_list = get_checked_range_list;
    pi_init_pipe_interface(&interface_, PIPE_INTERFACE_COMMON, -1, nullptr, &table_);
    // Pipes find their task through the common owner's answers, which read the DATA_MANAGER at the
    // head of owner_ just as the data manager's start registers them; registering the same table
    // again is harmless when the engine runs.
    pi_register_owner_ops(PIPE_INTERFACE_COMMON, dm_get_pipe_owner_ops());
    dispatcher_interface_.get_file_size = ds_file_size;
    dispatcher_interface_.is_only_using_origin_res = ds_is_only_origin;
    dispatcher_interface_.is_origin_resource = ds_is_origin;
    dispatcher_interface_.get_priority_range = ds_priority;
    dispatcher_interface_.get_uncomplete_range = ds_missing;
    dispatcher_interface_.get_error_range_block_list = ds_error_blocks;
    dispatcher_interface_.is_vod_mod = ds_is_vod;
    // The dispatcher gets the same address that pipes hold as their data_manager, so both kinds of
    // callback find the side through Owner.
    dispatcher_interface_.user_data = owner();
    list_init(&error_blocks_);
}

// Buffers still handed out are deleted here, so a pipe must not touch one after the side is gone.
// A negative fd_ means the file did not open, and there is nothing to close.
RecordingDataSide::~RecordingDataSide() {
    clear_error_blocks();
    for (auto& held : handed_out_) delete[] held.first;
    range_list_clear(&received_);
    if (fd_ >= 0) ::close(fd_);
}

void RecordingDataSide::set_task(TASK* task) {
    std::lock_guard<std::mutex> hold(lock_);
    owner_.dm.owner_task = reinterpret_cast<P2SP_TASK*>(task);
}

// dm is the first member of Owner, so the address a pipe holds as data_manager is also the address
// of the Owner, and side can be read from it.
RecordingDataSide* RecordingDataSide::of(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->data_manager == nullptr) return nullptr;
    return reinterpret_cast<Owner*>(pipe->data_manager)->side;
}

// ---- knobs ----

void RecordingDataSide::refuse_buffers(u32 times, int code) {
    std::lock_guard<std::mutex> hold(lock_);
    // A new call replaces what is left of the old count and does not add to it: 2 and then 3
    // leaves three refusals, and 0 ends them.
    refuse_buffers_ = times;
    refuse_buffer_code_ = code;
}

void RecordingDataSide::refuse_file_size(u32 times, int code) {
    std::lock_guard<std::mutex> hold(lock_);
    refuse_sizes_ = times;
    // The counted and the timed refusal exclude each other: each of the two knobs switches the
    // other off, so the latest call decides.
    refuse_sizes_timed_ = false;
    refuse_size_code_ = code;
}

void RecordingDataSide::refuse_file_size_for(u32 ms, int code) {
    std::lock_guard<std::mutex> hold(lock_);
    refuse_sizes_ = 0;
    refuse_sizes_timed_ = true;
    // The period starts at this call, not at the first report that meets it.
    refuse_sizes_until_ = now_ms() + ms;
    refuse_size_code_ = code;
}

void RecordingDataSide::set_put_result(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    // With a code other than SUCCESS, put_data still records the call but neither writes the bytes
    // nor marks the range received.
    put_result_ = code;
}

void RecordingDataSide::set_file_type(int type) {
    std::lock_guard<std::mutex> hold(lock_);
    file_type_ = type;
}

void RecordingDataSide::set_file_size(u64 size) {
    std::lock_guard<std::mutex> hold(lock_);
    // Sets the size directly: refusals do not apply and no FileSizeCall is recorded, unlike a
    // report from a pipe.
    file_size_ = size;
}

void RecordingDataSide::on_notify(std::function<int(DATA_PIPE*)> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    notify_hook_ = std::move(hook);
}

// ---- the dispatcher's view ----

void RecordingDataSide::set_missing(const std::vector<RANGE>& ranges) {
    std::lock_guard<std::mutex> hold(lock_);
    // The flag tells an empty list from no list: set_missing({}) reports that nothing is missing,
    // while clear_missing returns to working it out from the file size.
    missing_set_ = true;
    missing_ = ranges;
}

void RecordingDataSide::clear_missing() {
    std::lock_guard<std::mutex> hold(lock_);
    missing_set_ = false;
    missing_.clear();
}

void RecordingDataSide::set_priority(const std::vector<RANGE>& ranges) {
    std::lock_guard<std::mutex> hold(lock_);
    priority_ = ranges;
}

void RecordingDataSide::set_moved_answers(int uncomplete, int priority) {
    std::lock_guard<std::mutex> hold(lock_);
    uncomplete_answer_ = uncomplete;
    priority_answer_ = priority;
}

void RecordingDataSide::set_vod(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    vod_ = on;
}

void RecordingDataSide::set_origin(RESOURCE* resource) {
    std::lock_guard<std::mutex> hold(lock_);
    origin_ = resource;
}

void RecordingDataSide::set_hub_info_valid(bool valid) {
    std::lock_guard<std::mutex> hold(lock_);
    owner_.dm.file_info.bcid_valid = valid ? 1 : 0;
}

ERROR_BLOCK* RecordingDataSide::add_error_block(RANGE range, const std::vector<RESOURCE*>& blamed, u32 blame_state) {
    auto* block = new ERROR_BLOCK();
    block->range = range;
    block->failure_count = 1;
    block->blame_state = blame_state;
    list_init(&block->resources);
    // The block borrows the resources; clear_error_blocks empties this list without deleting them.
    for (RESOURCE* r : blamed) list_push(&block->resources, r);
    // Finds the first block that does not start below the new one, so the list stays ascending.
    // With starts 2 and 8, a new block at 5 stops at 8; if no such block exists the walk ends at
    // the list head itself, which stands for the tail position.
    LIST_NODE* at = error_blocks_.next;
    while (at != &error_blocks_ && static_cast<ERROR_BLOCK*>(at->element)->range.index < range.index) at = at->next;
    list_insert(&error_blocks_, block, at);
    return block;
}

// Pointers returned by add_error_block are dead after this. Each block's resource list is emptied
// before the block that holds it is deleted.
void RecordingDataSide::clear_error_blocks() {
    void* element = nullptr;
    while (error_blocks_.size != 0 && list_pop(&error_blocks_, &element) == SUCCESS && element != nullptr) {
        auto* block = static_cast<ERROR_BLOCK*>(element);
        list_clear(&block->resources);
        delete block;
    }
}

u32 RecordingDataSide::missing_calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return missing_calls_;
}

RecordingDataSide* RecordingDataSide::of_user(void* user) { return reinterpret_cast<Owner*>(user)->side; }

// file_size() takes the lock itself, so this must not run with the lock held: std::mutex is not
// recursive.
u64 RecordingDataSide::ds_file_size(void* user) { return of_user(user)->file_size(); }

int RecordingDataSide::ds_is_only_origin(void*) { return 0; }

int RecordingDataSide::ds_is_origin(void* user, RESOURCE* resource) {
    RecordingDataSide* side = of_user(user);
    std::lock_guard<std::mutex> hold(side->lock_);
    // The null test matters while no origin is set, because a null resource would otherwise equal
    // the null origin_.
    return resource != nullptr && resource == side->origin_ ? 1 : 0;
}

int RecordingDataSide::ds_priority(void* user, RANGE_LIST* out) {
    RecordingDataSide* side = of_user(user);
    std::lock_guard<std::mutex> hold(side->lock_);
    for (const RANGE& r : side->priority_) range_list_add_range(out, &r, nullptr, nullptr);
    return side->priority_answer_;
}

// Adds to the caller's list without clearing it first. For a file of 81920 bytes (5 units) with
// units 0 and 1 received, the computed answer is units 2 to 4.
int RecordingDataSide::ds_missing(void* user, RANGE_LIST* out) {
    RecordingDataSide* side = of_user(user);
    std::lock_guard<std::mutex> hold(side->lock_);
    side->missing_calls_++;
    if (side->missing_set_) {
        for (const RANGE& r : side->missing_) range_list_add_range(out, &r, nullptr, nullptr);
    } else {
        RANGE all = {0, compute_unit_num(side->file_size_)};
        // A size of 0 means no size is known yet, so no range is added.
        if (all.num != 0) range_list_add_range(out, &all, nullptr, nullptr);
        range_list_delete_range_list(out, &side->received_);
    }
    return side->uncomplete_answer_;
}

// Hands out the side's own list, not a copy, and takes no lock, so the dispatcher sees later
// changes to the blocks directly.
int RecordingDataSide::ds_error_blocks(void* user, LIST** out) {
    *out = &of_user(user)->error_blocks_;
    return SUCCESS;
}

int RecordingDataSide::ds_is_vod(void* user) {
    RecordingDataSide* side = of_user(user);
    std::lock_guard<std::mutex> hold(side->lock_);
    return side->vod_ ? 1 : 0;
}

// ---- records ----

u64 RecordingDataSide::file_size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return file_size_;
}

// Returns a copy made under the lock, so a test can walk it while the engine thread goes on adding
// records.
std::vector<RecordingDataSide::PutRecord> RecordingDataSide::puts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return puts_;
}

std::vector<RecordingDataSide::FileSizeCall> RecordingDataSide::file_size_calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return file_size_calls_;
}

u32 RecordingDataSide::buffer_requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return buffer_requests_;
}

u32 RecordingDataSide::notifications() const {
    std::lock_guard<std::mutex> hold(lock_);
    return notifications_;
}

std::vector<RANGE> RecordingDataSide::received() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<RANGE> out;
    for (const RANGE_NODE* n = received_.head; n != nullptr; n = n->next) out.push_back(n->range);
    return out;
}

size_t RecordingDataSide::outstanding_buffers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handed_out_.size();
}

u32 RecordingDataSide::foreign_buffers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return foreign_buffers_;
}

// Reads by path without the lock. A put already visible in puts() has finished its write, since
// put_data does both under one hold of the lock.
std::vector<u8> RecordingDataSide::file_bytes() const { return read_file_bytes(path_); }

// ---- slots ----

u64 RecordingDataSide::get_file_size(DATA_PIPE* pipe) { return of(pipe)->file_size(); }

int RecordingDataSide::set_file_size_slot(DATA_PIPE* pipe, u64 size) {
    RecordingDataSide* side = of(pipe);
    std::lock_guard<std::mutex> hold(side->lock_);
    int result = SUCCESS;
    // Counted refusals are used up one per report: after refuse_file_size(2, code) two reports get
    // the code and the third stores its size.
    if (side->refuse_sizes_ > 0) {
        side->refuse_sizes_--;
        result = side->refuse_size_code_;
    } else if (side->refuse_sizes_timed_ && yb_time_before(now_ms(), side->refuse_sizes_until_)) {
        result = side->refuse_size_code_;
    }
    if (result == SUCCESS) side->file_size_ = size;
    // Refused reports are recorded too, with the size offered and the code given back.
    side->file_size_calls_.push_back({size, result, pipe->pipe_type});
    return result;
}

int RecordingDataSide::get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    RecordingDataSide* side = of(pipe);
    std::lock_guard<std::mutex> hold(side->lock_);
    side->buffer_requests_++;
    *buffer = nullptr;
    if (side->refuse_buffers_ > 0) {
        side->refuse_buffers_--;
        return side->refuse_buffer_code_;
    }
    // length is both input and output: it comes back as whole units, so a two-unit request returns
    // 32768. On a refusal it keeps its value and *buffer is null.
    u32 units = compute_unit_num(*length);
    if (units == 0 || units > kMaxBufferUnits) return DATA_BUFFER_ERR_BAD_CLASS;
    *length = units * DATA_UNIT_SIZE;
    *buffer = new u8[*length];
    side->handed_out_[*buffer] = *length;
    return SUCCESS;
}

// Answers SUCCESS even for a buffer that take_back rejects; a wrong free shows up in
// foreign_buffers().
int RecordingDataSide::free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 buffer_size) {
    RecordingDataSide* side = of(pipe);
    std::lock_guard<std::mutex> hold(side->lock_);
    side->take_back(buffer, buffer_size);
    return SUCCESS;
}

int RecordingDataSide::put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                                RESOURCE* resource) {
    RecordingDataSide* side = of(pipe);
    std::lock_guard<std::mutex> hold(side->lock_);
    // Must be asked before the range is added to received_ below, or a first put would count as
    // overlapping itself.
    bool overlapped = range_list_is_relevant(&side->received_, range);
    side->puts_.push_back({*range, data_length, buffer_size, pipe, resource, overlapped});
    // The length check keeps pwrite from reading past the end of the buffer; a put that fails it
    // is recorded but not stored.
    if (side->put_result_ == SUCCESS && *buffer != nullptr && data_length <= buffer_size) {
        // The offset comes from the unit index alone: index 3 lands at 3 x 16384 = 49152.
        off_t at = static_cast<off_t>(get_data_pos_from_index(range->index));
        if (::pwrite(side->fd_, *buffer, data_length, at) != static_cast<ssize_t>(data_length)) {
            ADD_FAILURE() << "recording data side: cannot write " << side->path_;
        }
        range_list_add_range(&side->received_, range, nullptr, nullptr);
    }
    // Comes after the write because take_back deletes the array and nulls the caller's pointer.
    side->take_back(buffer, buffer_size);
    return side->put_result_;
}

int RecordingDataSide::read_data(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback,
                                 void* user) {
    RecordingDataSide* side = of(pipe);
    u32 length = 0;
    {
        std::lock_guard<std::mutex> hold(side->lock_);
        // A range that is not wholly received is refused with -1, and the callback is not called.
        if (range_buffer == nullptr || callback == nullptr || !range_list_is_include(&side->received_, &range_buffer->range))
            return -1;
        off_t at = static_cast<off_t>(get_data_pos_from_index(range_buffer->range.index));
        ssize_t got = ::pread(side->fd_, range_buffer->buffer, range_buffer->buffer_length, at);
        length = got > 0 ? static_cast<u32>(got) : 0;
        range_buffer->data_length = length;
    }
    // Runs before read_data returns, and outside the lock so that the callback may use the side
    // again. A read that yields no bytes is reported here as -1, while read_data itself still
    // returns SUCCESS.
    callback(nullptr, user, range_buffer, length > 0 ? SUCCESS : -1, length);
    return SUCCESS;
}

int RecordingDataSide::notify_dispatch_data_finish(DATA_PIPE* pipe) {
    RecordingDataSide* side = of(pipe);
    std::function<int(DATA_PIPE*)> hook;
    {
        std::lock_guard<std::mutex> hold(side->lock_);
        side->notifications_++;
        // The hook is copied under the lock and run after its release, so on_notify may replace it
        // meanwhile without disturbing this call.
        hook = side->notify_hook_;
    }
    return hook ? hook(pipe) : SUCCESS;
}

int RecordingDataSide::get_file_type(DATA_PIPE* pipe) {
    RecordingDataSide* side = of(pipe);
    std::lock_guard<std::mutex> hold(side->lock_);
    return side->file_type_;
}

// Whatever has been received counts as checked, and the two numbers are ignored. The pointer leads
// to the live list, which changes with later puts.
RANGE_LIST* RecordingDataSide::get_checked_range_list(DATA_PIPE* pipe, u32, u32) { return &of(pipe)->received_; }

bool RecordingDataSide::take_back(u8** buffer, u32 buffer_size) {
    if (buffer == nullptr || *buffer == nullptr) return false;
    auto held = handed_out_.find(*buffer);
    // Sizes are compared in units, not bytes. On a mismatch the entry stays in handed_out_, so the
    // buffer counts as foreign and as outstanding, and the destructor frees it.
    if (held == handed_out_.end() || compute_unit_num(buffer_size) != compute_unit_num(held->second)) {
        foreign_buffers_++;
        *buffer = nullptr;
        return false;
    }
    // The array goes first because erase invalidates held.
    delete[] held->first;
    handed_out_.erase(held);
    *buffer = nullptr;
    return true;
}

}  // namespace kxm_test
