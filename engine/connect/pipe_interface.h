// PIPE_INTERFACE and PIPE_FUNCTION_TABLE: the one way a pipe reaches its task's data. A connect
// manager owns one interface and attaches it to every pipe it opens; the interface points to a
// table of twelve operations filled for the kind of task. The pi_ calling layer never fails for want
// of an interface, table or slot: it gives the neutral result documented below. The pft_ registry
// keeps the three shared tables (common for P2SP tasks, speedup for an accelerated BitTorrent
// sub-file, bt for BitTorrent peers). Engine thread only.
//
// Who fills the shared tables: the connect-manager module's start builds the common table's
// change_range and conversion slots (build_globla_pipe_function_table); the P2SP data manager
// registers the common table's nine data slots at its own start, and BitTorrent registers the
// speedup and bt tables at its start, each with the pft_register_* calls. Until then those slots
// are empty and the calls through them neutral. The connect-manager module's stop empties all three.
//
// Outside the table, the few questions a pipe asks its data side's owner, the upload manager and
// its task go through hooks that those modules register at their start (the end of this header);
// they too answer neutrally until then.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/data/file_manager.h"
#include "platform/range.h"
#include "platform/types.h"

struct BT_RANGE_SWITCH;  // the torrent's sub-file table, kept by the BitTorrent data manager
struct TASK;

enum PIPE_INTERFACE_TYPE {
    PIPE_INTERFACE_COMMON = 0,     // P2SP task; also the small HTTP client and the tracker query
    PIPE_INTERFACE_SPEEDUP = 1,    // a sub connect manager accelerating one BitTorrent sub-file
    PIPE_INTERFACE_BT = 2,         // a BitTorrent task's connect manager
    PIPE_INTERFACE_EMULE = 3,
    PIPE_INTERFACE_EMULE_SUB = 4,  // the eMule task's sub manager for server and peer sources
    PIPE_INTERFACE_BT_MAGNET = 5,  // a magnet task (metadata only): no table
    PIPE_INTERFACE_NONE = 6,       // never stored: the answer for a pipe without interface
    PIPE_INTERFACE_TYPE_COUNT = 6,
};

// The twelve slots, in this fixed order. Every slot takes the pipe first; the shared tables'
// handlers pass the pipe's data_manager on as the first argument of the data-side call.
//
// Pipe-space ranges are RANGEs, except under a bt interface, where they are torrent byte ranges
// (EXACT_RANGE); hence the untyped pipe-space argument of the two conversions.
typedef struct PIPE_FUNCTION_TABLE {
    // The dispatcher's new range for the pipe (dispatcher space); 0 when the pipe took it.
    int (*change_range)(DATA_PIPE* pipe, const RANGE* range, u32 cancel);
    // Dispatcher space to pipe space, and back; 0. A conversion that cannot be made writes {0,0}.
    int (*get_dispatcher_range)(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range);
    int (*set_dispatcher_range)(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range);
    u64 (*get_file_size)(DATA_PIPE* pipe);  // 0 while unknown
    int (*set_file_size)(DATA_PIPE* pipe, u64 size);
    // A receive buffer of at least *length bytes; *length becomes the buffer's size.
    int (*get_data_buffer)(DATA_PIPE* pipe, u8** buffer, u32* length);
    // Gives the buffer back and clears *buffer; 0.
    int (*free_data_buffer)(DATA_PIPE* pipe, u8** buffer, u32 buffer_size);
    // Hands received data over. The data side takes the buffer in every case (kept, or freed when
    // it refuses the data) and clears *buffer; 0 when it took the data.
    int (*put_data)(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                    RESOURCE* resource);
    // Asynchronous read of written data into range_buffer, completed through callback.
    int (*read_data)(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback, void* user);
    // The pipe has delivered what it was given: the dispatcher's answer.
    int (*notify_dispatch_data_finish)(DATA_PIPE* pipe);
    int (*get_file_type)(DATA_PIPE* pipe);  // 1 binary file, 2 other, 0 unknown
    // The verified ranges, owned by the data side, or null; the two words are ignored.
    RANGE_LIST* (*get_checked_range_list)(DATA_PIPE* pipe, u32 reserved_a, u32 reserved_b);
} PIPE_FUNCTION_TABLE;

// One per connect manager (or per small-HTTP client or tracker query), shared by all its pipes;
// pipes only borrow it.
typedef struct PIPE_INTERFACE {
    i32 interface_type;  // PIPE_INTERFACE_TYPE
    i32 file_index;      // -1 for the whole task
    struct BT_RANGE_SWITCH* range_switch;  // null when none
    PIPE_FUNCTION_TABLE* function_table;   // null when none
} PIPE_INTERFACE;

// ---- Interface record ----

// Fills the four fields; 0, ERR_INVALID_ARGUMENT for a null interface.
int pi_init_pipe_interface(PIPE_INTERFACE* pipe_interface, i32 type, i32 file_index, struct BT_RANGE_SWITCH* range_switch,
                           PIPE_FUNCTION_TABLE* function_table);
// file_index; -1 for a null interface.
i32 pi_get_file_index(const PIPE_INTERFACE* pipe_interface);

// ---- Calling layer ----
// Each calls the slot of the pipe's interface's table when the pipe, interface, table and slot are
// all there and returns its result unchanged; otherwise the neutral result given here.

int pi_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, u32 cancel);  // neutral 0
// Neutral: 0, out untouched.
int pi_pipe_get_dispatcher_range(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range);
int pi_pipe_set_dispatcher_range(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range);
// Without interface the upload side's answer for the pipe (pi_set_upload_file_size_handler; 0
// without one); an interface without table or slot: 0.
u64 pi_get_file_size(DATA_PIPE* pipe);
int pi_set_file_size(DATA_PIPE* pipe, u64 size);  // neutral 0
// Without interface straight from the shared receive-buffer pool (dm_get_buffer_from_data_buffer,
// its result). An interface without table or slot: 0 with *buffer null and nothing given, so a
// caller must check the pointer.
int pi_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length);
// A receive buffer whose owner is gone (the engine has stopped): back to the shared pool, or to the
// heap once the pool itself is stopped. *buffer becomes null.
void pi_drop_orphan_buffer(u8** buffer, u32 buffer_size);
// Without a slot the buffer goes straight back to the shared pool (dm_free_buffer_to_data_buffer)
// and 0 is returned.
int pi_free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 buffer_size);
// Without a slot the buffer is given back as by pi_free_data_buffer, so it never leaks, and 0 is
// returned.
int pi_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                RESOURCE* resource);
int pi_pipe_read_data_buffer(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback,
                             void* user);                             // neutral 0
int pi_notify_dispatch_data_finish(DATA_PIPE* pipe);                  // neutral 0
int pi_get_file_type(DATA_PIPE* pipe);                                // neutral 0
RANGE_LIST* pi_get_checked_range_list(DATA_PIPE* pipe, u32 a, u32 b);  // neutral null
// The stored type; PIPE_INTERFACE_NONE without interface.
i32 pi_get_pipe_interface_type(const DATA_PIPE* pipe);

// ---- Registry of the shared tables ----

PIPE_FUNCTION_TABLE* pft_get_common_pipe_function_table(void);
PIPE_FUNCTION_TABLE* pft_get_speedup_pipe_function_table(void);
PIPE_FUNCTION_TABLE* pft_get_bt_pipe_function_table(void);
// One registrar per slot, in slot order: stores the operation (null empties the slot); 0,
// ERR_INVALID_ARGUMENT for a null table. They work on any table of this layout.
int pft_register_change_range_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, const RANGE*, u32));
int pft_register_get_dispatcher_range_handler(PIPE_FUNCTION_TABLE* table,
                                              int (*op)(DATA_PIPE*, const RANGE*, void*));
int pft_register_set_dispatcher_range_handler(PIPE_FUNCTION_TABLE* table,
                                              int (*op)(DATA_PIPE*, const void*, RANGE*));
int pft_register_get_file_size_handler(PIPE_FUNCTION_TABLE* table, u64 (*op)(DATA_PIPE*));
int pft_register_set_file_size_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u64));
int pft_register_get_data_buffer_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u8**, u32*));
int pft_register_free_data_buffer_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u8**, u32));
int pft_register_put_data_handler(PIPE_FUNCTION_TABLE* table,
                                  int (*op)(DATA_PIPE*, const RANGE*, u8**, u32, u32, RESOURCE*));
int pft_register_read_data_handler(PIPE_FUNCTION_TABLE* table,
                                   int (*op)(DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*));
int pft_register_notify_dispatch_data_finish_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*));
int pft_register_get_file_type_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*));
int pft_register_get_checked_range_list_handler(PIPE_FUNCTION_TABLE* table,
                                                RANGE_LIST* (*op)(DATA_PIPE*, u32, u32));
// Empties all twelve slots; 0, ERR_INVALID_ARGUMENT for a null table.
int pft_clear_func_table(PIPE_FUNCTION_TABLE* table);
// Connect-manager module start: the three tables emptied, then the common table's change_range and
// conversion slots registered (the data side and BitTorrent add theirs at their own start); 0.
int build_globla_pipe_function_table(void);
// Connect-manager module stop: all three tables emptied; 0.
int clear_globla_pipe_function_table(void);

// The common table's own handlers, also for tables that other modules build. change_range hands the
// range, by pipe type, to the P2P, HTTP or FTP pipe kind's change_ranges (pipe_kind.h) and returns
// its result; BitTorrent and eMule pipes, and a type whose kind is missing, get nothing and 0. The
// conversions copy the range (the two spaces are the same).
int common_pipe_change_range_handler(DATA_PIPE* pipe, const RANGE* range, u32 cancel);
int common_pipe_get_dispatcher_range_handler(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range);
int common_pipe_set_dispatcher_range_handler(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range);

// ---- What the owning data side answers outside the table ----

// Per interface type: the task recorded in a data manager of that kind, whether a range in
// dispatcher space touches what that task wants, the data manager's sub-file table (the connect
// manager gives it to the interfaces of BitTorrent managers) and whether it holds the server hub's
// GCID and block ids. The P2SP data manager registers them for the common type with its function
// table, the BitTorrent module for the speedup, bt and magnet types, eMule for its two. A copy is
// kept; null removes them. ERR_INVALID_ARGUMENT for a type out of range.
typedef struct PIPE_OWNER_OPS {
    struct TASK* (*get_task)(void* data_manager);
    int (*range_is_in_need_range)(void* data_manager, const RANGE* range);  // 1 wanted, 0 not
    struct BT_RANGE_SWITCH* (*get_range_switch)(void* data_manager);      // null when none
    int (*shub_info_valid)(void* data_manager);                           // 1 known, 0 not
} PIPE_OWNER_OPS;
int pi_register_owner_ops(i32 interface_type, const PIPE_OWNER_OPS* ops);
// The registered ops of a type, null when none.
const PIPE_OWNER_OPS* pi_get_owner_ops(i32 interface_type);

// The file size of a pipe without interface (an upload-only peer pipe): the upload manager
// registers its answer at its start; null removes it.
typedef int (*PI_UPLOAD_FILE_SIZE_HANDLER)(DATA_PIPE* pipe, u64* out);
void pi_set_upload_file_size_handler(PI_UPLOAD_FILE_SIZE_HANDLER handler);

// ---- What the owning task answers ----

// The few questions a server pipe asks the task that owns its data (dp_get_task_ptr), answered by
// the P2SP task module, which registers them at its start (pt_is_shub_ok,
// pt_get_file_size_after_data, dt_add_server_resource, pt_origion_pos_to_relation_pos). A copy is
// kept; null removes them. Tests register their own.
struct HTTP_RELATION_BLOCK;
typedef struct PIPE_TASK_OPS {
    // 1 when the task's server-hub query is over (answered, or sent more than once).
    int (*is_shub_ok)(struct TASK* task);
    // Marks once in the task that its file size was learned from the end of the data.
    int (*get_file_size_after_data)(struct TASK* task);
    // A URL found by a pipe (a redirect to another protocol) as a new server source of the task's
    // connect manager for file_index (-1 the whole task); with is_origin 1 it becomes the origin.
    int (*add_server_resource)(struct TASK* task, i32 file_index, const char* url, u32 url_length,
                               const char* referer, u32 referer_length, u32 is_origin, i32 kind);
    // The position in the larger file that holds byte `position` of the task's file, by the
    // relation block map (sorted by task offset; a block covers task_offset up to task_offset +
    // length, both ends included). 0 with *out set; -1 when no block holds it.
    int (*origion_pos_to_relation_pos)(const struct HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out);
    // The origin's answer on `pipe` against the version of the file being fetched: its ETag and
    // Last-Modified (null when absent), changed 1 for a 200 to a request with If-Range. 0 when its
    // body may be written; else an error, nothing of the answer is written.
    int (*check_origin_version)(DATA_PIPE* pipe, const char* etag, u32 etag_length, const char* last_modified,
                                u32 last_modified_length, u32 changed);
    // The validator a range request of `pipe` sends as If-Range: 1 with the terminated text in out.
    int (*get_if_range)(DATA_PIPE* pipe, char* out, u32 out_size);
} PIPE_TASK_OPS;
void pi_set_task_ops(const PIPE_TASK_OPS* ops);
// Through the registered ops. Neutral: is_shub_ok 1 (also for a null task: nothing to wait for),
// get_file_size_after_data 0 with nothing marked, add_server_resource -1 (nobody takes the URL),
// origion_pos_to_relation_pos -1 (no position can be mapped; also for an empty map),
// check_origin_version 0 (every answer taken), get_if_range 0 (none).
int pi_task_is_shub_ok(struct TASK* task);
int pi_task_get_file_size_after_data(struct TASK* task);
int pi_task_add_server_resource(struct TASK* task, i32 file_index, const char* url, u32 url_length,
                                const char* referer, u32 referer_length, u32 is_origin, i32 kind);
int pi_task_origion_pos_to_relation_pos(const struct HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out);
int pi_task_check_origin_version(DATA_PIPE* pipe, const char* etag, u32 etag_length, const char* last_modified,
                                 u32 last_modified_length, u32 changed);
int pi_task_get_if_range(DATA_PIPE* pipe, char* out, u32 out_size);
