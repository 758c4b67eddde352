// A recording data side for pipe and dispatcher tests: the twelve slots of a pipe function table
// over a temporary file and a list of received units, with knobs to refuse buffers, file sizes or
// data, and a record of every call. A pipe reaches it like a real task's data: its data_manager is
// owner() and its interface interface() (common type, whole file). The change_range and conversion
// slots are the common table's own, so a range reaches the pipe's kind as in a P2SP task; tests may
// edit table() to change any slot.
//
// Buffers come from the side itself (not the engine's pool), one to five units as the pool gives
// them, and are tracked: outstanding_buffers() and foreign_buffers() tell a test whether a pipe
// gave back everything it took, exactly once.
//
// It also answers the dispatcher (dispatcher_interface(), the eight DISPATCHER_DATA_INTERFACE
// slots): the missing units are the file's units not yet received unless a test sets them, and
// priority ranges, error blocks, the streaming switch and the origin resource are knobs.
//
// The slots run on the engine thread; the knobs and the records may be used from any thread (a
// lock guards them), except the error blocks, which belong to the engine thread. The received-units
// list is a RANGE_LIST: the side needs the range lists of a started engine (or init_range_module)
// while it receives data.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/connect/dispatcher.h"
#include "engine/connect/pipe_interface.h"
#include "engine/task/data_manager.h"
#include "platform/range.h"
#include "platform/types.h"
#include "tests/support/test_support.h"

struct TASK;

namespace kxm_test {

class RecordingDataSide {
public:
    struct PutRecord {
        RANGE range;
        u32 data_length;
        u32 buffer_size;
        DATA_PIPE* pipe;
        RESOURCE* resource;
        bool overlapped;  // some unit of it was received before
    };
    struct FileSizeCall {
        u64 size;
        int result;
        i32 pipe_type;
    };

    // file_size: the size the side already knows (0: none yet).
    explicit RecordingDataSide(u64 file_size = 0);
    ~RecordingDataSide();
    RecordingDataSide(const RecordingDataSide&) = delete;
    RecordingDataSide& operator=(const RecordingDataSide&) = delete;

    // What a pipe's data_manager holds: a cleared DATA_MANAGER whose owner_task is set_task's task,
    // so dp_get_task_ptr finds it.
    void* owner() { return &owner_.dm; }
    void set_task(TASK* task);
    PIPE_INTERFACE* pipe_interface() { return &interface_; }
    PIPE_FUNCTION_TABLE* table() { return &table_; }
    // The side a pipe's data_manager names (null for another data manager).
    static RecordingDataSide* of(const DATA_PIPE* pipe);

    // ---- knobs ----
    // The next `times` buffer requests fail with code (1025 or 6146 as the pool gives them).
    void refuse_buffers(u32 times, int code);
    // The next `times` file-size reports fail with code; refuse_file_size_for does so for every
    // report during the next `ms` milliseconds of the engine clock.
    void refuse_file_size(u32 times, int code);
    void refuse_file_size_for(u32 ms, int code);
    // What put_data answers (the buffer is taken in every case); 0 by default.
    void set_put_result(int code);
    void set_file_type(int type);
    void set_file_size(u64 size);
    // Runs inside notify_dispatch_data_finish and gives its result (0 without one). The hook runs
    // without the side's lock, so it may call back into the side.
    void on_notify(std::function<int(DATA_PIPE*)> hook);

    // ---- the dispatcher's view ----
    const DISPATCHER_DATA_INTERFACE* dispatcher_interface() const { return &dispatcher_interface_; }
    // The missing units the dispatcher is told; clear_missing goes back to "every unit of the file
    // not yet received".
    void set_missing(const std::vector<RANGE>& ranges);
    void clear_missing();
    void set_priority(const std::vector<RANGE>& ranges);
    // What get_uncomplete_range and get_priority_range answer (1: the wanted units moved); 0 first.
    void set_moved_answers(int uncomplete, int priority);
    void set_vod(bool on);
    void set_origin(RESOURCE* resource);
    // The server hub's content ids are known (the data manager's file record has valid block
    // hashes), so that a P2SP task's rounds are no longer held to the origin.
    void set_hub_info_valid(bool valid);
    // A failed block blaming the given sources (engine thread); kept in ascending start order and
    // owned by the side.
    ERROR_BLOCK* add_error_block(RANGE range, const std::vector<RESOURCE*>& blamed, u32 blame_state);
    void clear_error_blocks();
    u32 missing_calls() const;  // get_uncomplete_range calls so far

    // ---- records ----
    u64 file_size() const;
    std::vector<PutRecord> puts() const;
    std::vector<FileSizeCall> file_size_calls() const;
    u32 buffer_requests() const;  // every get_data_buffer call, refused ones included
    u32 notifications() const;
    std::vector<RANGE> received() const;  // merged, ascending
    size_t outstanding_buffers() const;   // handed out and neither freed nor put
    // Frees or puts of a buffer this side never gave, gave back already, or with a size of another
    // class than it was given.
    u32 foreign_buffers() const;
    // The temporary file's bytes (what put_data wrote, at unit index x 16384).
    std::vector<u8> file_bytes() const;
    const std::string& file_path() const { return path_; }

private:
    struct Owner {
        DATA_MANAGER dm;  // first: the address pipes hold
        RecordingDataSide* side;
    };

    static u64 get_file_size(DATA_PIPE* pipe);
    static int set_file_size_slot(DATA_PIPE* pipe, u64 size);
    static int get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length);
    static int free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 buffer_size);
    static int put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                        RESOURCE* resource);
    static int read_data(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback, void* user);
    static int notify_dispatch_data_finish(DATA_PIPE* pipe);
    static int get_file_type(DATA_PIPE* pipe);
    static RANGE_LIST* get_checked_range_list(DATA_PIPE* pipe, u32 a, u32 b);

    static u64 ds_file_size(void* user);
    static int ds_is_only_origin(void* user);
    static int ds_is_origin(void* user, RESOURCE* resource);
    static int ds_priority(void* user, RANGE_LIST* out);
    static int ds_missing(void* user, RANGE_LIST* out);
    static int ds_error_blocks(void* user, LIST** out);
    static int ds_is_vod(void* user);
    static RecordingDataSide* of_user(void* user);

    // Takes a tracked buffer back; false when it was not handed out. Lock held.
    bool take_back(u8** buffer, u32 buffer_size);

    mutable std::mutex lock_;
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    Owner owner_;
    PIPE_INTERFACE interface_;
    PIPE_FUNCTION_TABLE table_;
    u64 file_size_;
    RANGE_LIST received_;
    std::map<u8*, u32> handed_out_;
    std::vector<PutRecord> puts_;
    std::vector<FileSizeCall> file_size_calls_;
    u32 buffer_requests_ = 0;
    u32 notifications_ = 0;
    u32 foreign_buffers_ = 0;
    u32 refuse_buffers_ = 0;
    int refuse_buffer_code_ = 0;
    u32 refuse_sizes_ = 0;
    u32 refuse_sizes_until_ = 0;
    bool refuse_sizes_timed_ = false;
    int refuse_size_code_ = 0;
    int put_result_ = 0;
    int file_type_ = 0;
    std::function<int(DATA_PIPE*)> notify_hook_;
    DISPATCHER_DATA_INTERFACE dispatcher_interface_;
    bool missing_set_ = false;
    std::vector<RANGE> missing_;
    std::vector<RANGE> priority_;
    int uncomplete_answer_ = 0;
    int priority_answer_ = 0;
    bool vod_ = false;
    RESOURCE* origin_ = nullptr;
    LIST error_blocks_;
    u32 missing_calls_ = 0;
};

}  // namespace kxm_test
