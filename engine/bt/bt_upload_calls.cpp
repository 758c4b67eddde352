// The BitTorrent side's table of upload manager calls; see bt_upload_calls.h.

#include "engine/bt/bt_upload_calls.h"

namespace {

// Forwards a BitTorrent pipe's upload requests through one process-wide table of function
// pointers, testing the needed slot at each call, so a partly filled table works too.
BT_UPLOAD_CALLS g_calls = {};

}  // namespace

// Replaces the whole table at once: a slot left null in the new table loses the function it had
// before.
void bt_set_upload_calls(const BT_UPLOAD_CALLS* calls) { g_calls = calls != nullptr ? *calls : BT_UPLOAD_CALLS{}; }

int bt_upload_add_pipe(const u8* info_hash, DATA_PIPE* pipe) {
    if (g_calls.add_pipe_by_info_hash == nullptr) return BT_UPLOAD_ERR_OFF;
    return g_calls.add_pipe_by_info_hash(info_hash, pipe);
}

int bt_upload_remove_pipe(DATA_PIPE* pipe) {
    // Without a slot no pipe was registered through this table, so there is nothing to forget and
    // the removal counts as done.
    if (g_calls.remove_pipe == nullptr) return 0;
    return g_calls.remove_pipe(pipe);
}

int bt_upload_read(BT_DATA_MANAGER* owner, BT_UPLOAD_READ* read, char* buffer, u32 length, BT_UPLOAD_READ_DONE done,
                   DATA_PIPE* pipe) {
    if (g_calls.bt_pipe_read_data == nullptr) return BT_UPLOAD_ERR_OFF;
    return g_calls.bt_pipe_read_data(owner, read, buffer, length, done, pipe);
}

int bt_upload_cancel_read(DATA_PIPE* pipe) {
    if (g_calls.cancel_read_data == nullptr) return BT_UPLOAD_ERR_NOTHING_TO_CANCEL;
    return g_calls.cancel_read_data(pipe);
}

int bt_upload_add_record(u64 file_size, const u8* cid, const u8* gcid, u8 flag, const char* path) {
    if (g_calls.add_record == nullptr) return BT_UPLOAD_ERR_OFF;
    return g_calls.add_record(file_size, cid, gcid, flag, path);
}
