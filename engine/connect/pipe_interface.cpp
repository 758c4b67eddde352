// The pipe interface's calling layer with its neutral results, the three shared function tables,
// the common table's range handlers, and what the owning data side and task answer outside the
// table.
#include "engine/connect/pipe_interface.h"

#include <string.h>

#include "engine/connect/pipe_kind.h"
#include "engine/data/data_buffer.h"
#include "platform/errors.h"

namespace {

// These globals start zeroed, so each slot is null until something registers a handler, and a call
// through a null slot gets that function's neutral result. Pipe interfaces hold pointers to these
// tables rather than copies, so a slot change reaches every pipe on that table at its next call.
PIPE_FUNCTION_TABLE g_common_table;
PIPE_FUNCTION_TABLE g_speedup_table;
PIPE_FUNCTION_TABLE g_bt_table;
// Indexed directly by interface type, so is_owner_type has to pass before any access.
PIPE_OWNER_OPS g_owner_ops[PIPE_INTERFACE_TYPE_COUNT];
PI_UPLOAD_FILE_SIZE_HANDLER g_upload_file_size = nullptr;
PIPE_TASK_OPS g_task_ops;

const PIPE_FUNCTION_TABLE* table_of(const DATA_PIPE* pipe);
// The slot of the pipe's table, null when the pipe, interface, table or slot is missing.
template <typename Slot>
Slot slot_of(const DATA_PIPE* pipe, Slot PIPE_FUNCTION_TABLE::*slot) {
    // The table is looked up again on each call and nothing is cached, so a handler registered or
    // cleared later takes effect for pipes that already exist.
    const PIPE_FUNCTION_TABLE* table = table_of(pipe);
    return table == nullptr ? nullptr : table->*slot;
}
template <typename Slot>
int store_slot(PIPE_FUNCTION_TABLE* table, Slot PIPE_FUNCTION_TABLE::*slot, Slot op) {
    // Only the table is checked. A null op is accepted and empties the slot, which returns that
    // call to its neutral result.
    if (table == nullptr) return ERR_INVALID_ARGUMENT;
    table->*slot = op;
    return SUCCESS;
}
bool is_owner_type(i32 interface_type);

}  // namespace

// ---- Interface record ----

int pi_init_pipe_interface(PIPE_INTERFACE* pipe_interface, i32 type, i32 file_index, BT_RANGE_SWITCH* range_switch,
                           PIPE_FUNCTION_TABLE* function_table) {
    // A null function_table is allowed: table_of passes it on and the pipe's calls turn neutral.
    // The range switch and the table are stored as pointers, not copied, so both must outlive this
    // record.
    if (pipe_interface == nullptr) return ERR_INVALID_ARGUMENT;
    pipe_interface->interface_type = type;
    pipe_interface->file_index = file_index;
    pipe_interface->range_switch = range_switch;
    pipe_interface->function_table = function_table;
    return SUCCESS;
}

i32 pi_get_file_index(const PIPE_INTERFACE* pipe_interface) {
    return pipe_interface == nullptr ? -1 : pipe_interface->file_index;
}

// ---- Calling layer ----

int pi_pipe_change_range(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::change_range);
    // SUCCESS is also the answer when nothing handled the change, so a caller cannot tell from it
    // that the pipe took the range.
    return op == nullptr ? SUCCESS : op(pipe, range, cancel);
}

int pi_pipe_get_dispatcher_range(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::get_dispatcher_range);
    // Without a handler pipe_range is left unwritten despite SUCCESS, so the caller should set it
    // beforehand.
    return op == nullptr ? SUCCESS : op(pipe, dispatcher_range, pipe_range);
}

int pi_pipe_set_dispatcher_range(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::set_dispatcher_range);
    // As in the opposite direction, dispatcher_range keeps its old content when the slot is empty.
    return op == nullptr ? SUCCESS : op(pipe, pipe_range, dispatcher_range);
}

u64 pi_get_file_size(DATA_PIPE* pipe) {
    // A pipe without an interface record has no table to ask, so its size comes from the upload
    // handler. Its return code is ignored: size starts at 0 and stays 0 unless the handler writes
    // it. A null pipe skips this branch and gets 0 from the empty slot below.
    if (pipe != nullptr && pipe->pipe_interface == nullptr) {
        u64 size = 0;
        if (g_upload_file_size != nullptr) g_upload_file_size(pipe, &size);
        return size;
    }
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::get_file_size);
    return op == nullptr ? 0 : op(pipe);
}

int pi_set_file_size(DATA_PIPE* pipe, u64 size) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::set_file_size);
    return op == nullptr ? SUCCESS : op(pipe, size);
}

int pi_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    // Pipes without an interface record draw straight from the shared pool. Note the swapped
    // arguments: the pool call takes the length first, then the buffer.
    if (pipe != nullptr && pipe->pipe_interface == nullptr) return dm_get_buffer_from_data_buffer(length, buffer);
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::get_data_buffer);
    if (op != nullptr) return op(pipe, buffer, length);
    // No handler means SUCCESS with a null buffer and an untouched length, so callers must test
    // the pointer as well as the return code.
    if (buffer != nullptr) *buffer = nullptr;
    return SUCCESS;
}

int pi_free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 buffer_size) {
    // A pipe without an interface record finds no slot here and falls through to the pool, the
    // same place pi_get_data_buffer took its buffer from.
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::free_data_buffer);
    if (op != nullptr) return op(pipe, buffer, buffer_size);
    // Every receive buffer comes from the shared pool; one that nobody takes back would be lost.
    if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_size, buffer);
    return SUCCESS;
}

void pi_drop_orphan_buffer(u8** buffer, u32 buffer_size) {
    // The pointer is nulled on the way out, so a second call with the same variable stops here.
    if (buffer == nullptr || *buffer == nullptr) return;
    // The pool is asked first, and yb_free runs only when the pool refuses the buffer, so one
    // buffer is not released both ways.
    if (dm_free_buffer_to_data_buffer(buffer_size, buffer) != SUCCESS) yb_free(*buffer);
    *buffer = nullptr;
}

int pi_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                RESOURCE* resource) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::put_data);
    // Done before the hand-over and whether or not a handler exists: received bytes alone clear
    // the backoff. An empty piece leaves it in place.
    if (resource != nullptr && data_length > 0) resource_clear_backoff(resource);
    if (op != nullptr) return op(pipe, range, buffer, data_length, buffer_size, resource);
    // With nobody to take the data, the buffer still has to go back, and by its full size rather
    // than the bytes received: 1000 bytes in a 16384-byte buffer are returned as 16384.
    return pi_free_data_buffer(pipe, buffer, buffer_size);
}

int pi_pipe_read_data_buffer(DATA_PIPE* pipe, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback,
                             void* user) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::read_data);
    // With an empty slot no read is started and the callback is not called from here, although the
    // result is SUCCESS.
    return op == nullptr ? SUCCESS : op(pipe, range_buffer, callback, user);
}

int pi_notify_dispatch_data_finish(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::notify_dispatch_data_finish);
    return op == nullptr ? SUCCESS : op(pipe);
}

int pi_get_file_type(DATA_PIPE* pipe) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::get_file_type);
    return op == nullptr ? 0 : op(pipe);
}

RANGE_LIST* pi_get_checked_range_list(DATA_PIPE* pipe, u32 a, u32 b) {
    auto op = slot_of(pipe, &PIPE_FUNCTION_TABLE::get_checked_range_list);
    return op == nullptr ? nullptr : op(pipe, a, b);
}

i32 pi_get_pipe_interface_type(const DATA_PIPE* pipe) {
    // A null pipe and a pipe without an interface record give the same answer here.
    if (pipe == nullptr || pipe->pipe_interface == nullptr) return PIPE_INTERFACE_NONE;
    return pipe->pipe_interface->interface_type;
}

// ---- Registry ----

PIPE_FUNCTION_TABLE* pft_get_common_pipe_function_table(void) { return &g_common_table; }
PIPE_FUNCTION_TABLE* pft_get_speedup_pipe_function_table(void) { return &g_speedup_table; }
PIPE_FUNCTION_TABLE* pft_get_bt_pipe_function_table(void) { return &g_bt_table; }

int pft_register_change_range_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, const RANGE*, u32)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::change_range, op);
}

int pft_register_get_dispatcher_range_handler(PIPE_FUNCTION_TABLE* table,
                                              int (*op)(DATA_PIPE*, const RANGE*, void*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::get_dispatcher_range, op);
}

int pft_register_set_dispatcher_range_handler(PIPE_FUNCTION_TABLE* table,
                                              int (*op)(DATA_PIPE*, const void*, RANGE*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::set_dispatcher_range, op);
}

int pft_register_get_file_size_handler(PIPE_FUNCTION_TABLE* table, u64 (*op)(DATA_PIPE*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::get_file_size, op);
}

int pft_register_set_file_size_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u64)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::set_file_size, op);
}

int pft_register_get_data_buffer_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u8**, u32*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::get_data_buffer, op);
}

int pft_register_free_data_buffer_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*, u8**, u32)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::free_data_buffer, op);
}

int pft_register_put_data_handler(PIPE_FUNCTION_TABLE* table,
                                  int (*op)(DATA_PIPE*, const RANGE*, u8**, u32, u32, RESOURCE*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::put_data, op);
}

int pft_register_read_data_handler(PIPE_FUNCTION_TABLE* table,
                                   int (*op)(DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::read_data, op);
}

int pft_register_notify_dispatch_data_finish_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::notify_dispatch_data_finish, op);
}

int pft_register_get_file_type_handler(PIPE_FUNCTION_TABLE* table, int (*op)(DATA_PIPE*)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::get_file_type, op);
}

int pft_register_get_checked_range_list_handler(PIPE_FUNCTION_TABLE* table,
                                                RANGE_LIST* (*op)(DATA_PIPE*, u32, u32)) {
    return store_slot(table, &PIPE_FUNCTION_TABLE::get_checked_range_list, op);
}

int pft_clear_func_table(PIPE_FUNCTION_TABLE* table) {
    if (table == nullptr) return ERR_INVALID_ARGUMENT;
    // The table is emptied in place, so interfaces pointing at it stay valid and merely fall back
    // to neutral results.
    memset(table, 0, sizeof *table);
    return SUCCESS;
}

int build_globla_pipe_function_table(void) {
    // This wipes all three tables, so handlers for the speedup and BT tables, and any further
    // common slots, must be registered after this call or they are lost.
    clear_globla_pipe_function_table();
    pft_register_change_range_handler(&g_common_table, common_pipe_change_range_handler);
    pft_register_get_dispatcher_range_handler(&g_common_table, common_pipe_get_dispatcher_range_handler);
    pft_register_set_dispatcher_range_handler(&g_common_table, common_pipe_set_dispatcher_range_handler);
    return SUCCESS;
}

int clear_globla_pipe_function_table(void) {
    // Only the function tables are reset. Owner ops, task ops and the upload size handler keep
    // their values.
    pft_clear_func_table(&g_common_table);
    pft_clear_func_table(&g_speedup_table);
    pft_clear_func_table(&g_bt_table);
    return SUCCESS;
}

// ---- Common table handlers ----

int common_pipe_change_range_handler(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    // The pipe is read without a null check. Calls through the table are covered, because slot_of
    // finds no handler for a null pipe; a direct caller must pass a valid one.
    switch (pipe->pipe_type) {
        case PIPE_TYPE_P2P:
        case PIPE_TYPE_HTTP:
        case PIPE_TYPE_FTP:
            return pk_pipe_change_ranges(pipe, range, cancel);
        default:
            return SUCCESS;  // BitTorrent and eMule pipes take their ranges through their own tables
    }
}

// For the common table the pipe and the dispatcher count positions alike, so the range is copied
// unchanged. pipe_range must point to a RANGE, and neither pointer is checked.
int common_pipe_get_dispatcher_range_handler(DATA_PIPE* /*pipe*/, const RANGE* dispatcher_range, void* pipe_range) {
    *static_cast<RANGE*>(pipe_range) = *dispatcher_range;
    return SUCCESS;
}

int common_pipe_set_dispatcher_range_handler(DATA_PIPE* /*pipe*/, const void* pipe_range, RANGE* dispatcher_range) {
    *dispatcher_range = *static_cast<const RANGE*>(pipe_range);
    return SUCCESS;
}

// ---- Owner answers ----

int pi_register_owner_ops(i32 interface_type, const PIPE_OWNER_OPS* ops) {
    if (!is_owner_type(interface_type)) return ERR_INVALID_ARGUMENT;
    // The ops are copied, so the caller's record may go away afterwards. Null resets the entry,
    // which pi_get_owner_ops then reports as null.
    g_owner_ops[interface_type] = ops != nullptr ? *ops : PIPE_OWNER_OPS{};
    return SUCCESS;
}

const PIPE_OWNER_OPS* pi_get_owner_ops(i32 interface_type) {
    if (!is_owner_type(interface_type)) return nullptr;
    const PIPE_OWNER_OPS& ops = g_owner_ops[interface_type];
    // One filled slot is enough for a non-null answer, so callers still have to test the slot they
    // want. The returned pointer refers to the live entry and shows later registrations.
    bool empty = ops.get_task == nullptr && ops.range_is_in_need_range == nullptr && ops.get_range_switch == nullptr &&
                 ops.shub_info_valid == nullptr;
    return empty ? nullptr : &ops;
}

void pi_set_upload_file_size_handler(PI_UPLOAD_FILE_SIZE_HANDLER handler) { g_upload_file_size = handler; }

// ---- Task answers ----

void pi_set_task_ops(const PIPE_TASK_OPS* ops) { g_task_ops = ops != nullptr ? *ops : PIPE_TASK_OPS{}; }

int pi_task_is_shub_ok(TASK* task) {
    // Without a task or a handler the answer is 1, not 0, so a missing task side does not read as
    // a failed check.
    if (task == nullptr || g_task_ops.is_shub_ok == nullptr) return 1;
    return g_task_ops.is_shub_ok(task);
}

int pi_task_get_file_size_after_data(TASK* task) {
    // The task is not checked here; a null one reaches the handler as it is.
    return g_task_ops.get_file_size_after_data == nullptr ? SUCCESS : g_task_ops.get_file_size_after_data(task);
}

int pi_task_add_server_resource(TASK* task, i32 file_index, const char* url, u32 url_length, const char* referer,
                                u32 referer_length, u32 is_origin, i32 kind) {
    // Unlike the neutral SUCCESS elsewhere, -1 tells the caller that no resource was added.
    if (g_task_ops.add_server_resource == nullptr) return -1;
    return g_task_ops.add_server_resource(task, file_index, url, url_length, referer, referer_length, is_origin, kind);
}

int pi_task_origion_pos_to_relation_pos(const HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out) {
    // On this path *out is not written, so the caller must not use it after -1.
    if (g_task_ops.origion_pos_to_relation_pos == nullptr || map == nullptr || count == 0 || out == nullptr) return -1;
    return g_task_ops.origion_pos_to_relation_pos(map, count, position, out);
}

int pi_task_check_origin_version(DATA_PIPE* pipe, const char* etag, u32 etag_length, const char* last_modified,
                                 u32 last_modified_length, u32 changed) {
    // Without a handler the result is SUCCESS even when changed is set.
    if (g_task_ops.check_origin_version == nullptr || pipe == nullptr) return SUCCESS;
    return g_task_ops.check_origin_version(pipe, etag, etag_length, last_modified, last_modified_length, changed);
}

int pi_task_get_if_range(DATA_PIPE* pipe, char* out, u32 out_size) {
    // Returning 0 here leaves out untouched, without even a terminator, so it must not be read as
    // text.
    if (g_task_ops.get_if_range == nullptr || pipe == nullptr || out == nullptr || out_size == 0) return 0;
    return g_task_ops.get_if_range(pipe, out, out_size);
}

namespace {

const PIPE_FUNCTION_TABLE* table_of(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->pipe_interface == nullptr) return nullptr;
    return pipe->pipe_interface->function_table;
}

// The common interface's owner is the P2SP data manager, read directly.
bool is_owner_type(i32 interface_type) {
    // The upper bound is exclusive because it is also the size of g_owner_ops: a type equal to
    // PIPE_INTERFACE_TYPE_COUNT would index one past the last entry.
    return interface_type >= PIPE_INTERFACE_COMMON && interface_type < PIPE_INTERFACE_TYPE_COUNT;
}

}  // namespace
