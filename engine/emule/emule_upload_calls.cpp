// The eMule side's table of upload manager calls; see emule_upload_calls.h.

#include "engine/emule/emule_upload_calls.h"

namespace {

// Zeroed at start, so each wrapper below finds a null slot and gives its fixed answer until a
// table is set.
EMULE_UPLOAD_CALLS g_calls = {};

}  // namespace

void emule_set_upload_calls(const EMULE_UPLOAD_CALLS* calls) {
    // Later changes to the caller's table have no effect here.
    g_calls = calls != nullptr ? *calls : EMULE_UPLOAD_CALLS{};
}

int emule_upload_add_pipe(const u8* file_hash, DATA_PIPE* pipe) {
    // Tested slot by slot, so a partly filled table works.
    if (g_calls.add_pipe_by_file_hash == nullptr) return EMULE_UPLOAD_ERR_OFF;
    return g_calls.add_pipe_by_file_hash(file_hash, pipe);
}

int emule_upload_remove_pipe(DATA_PIPE* pipe) {
    // Nothing was registered without a table, so removal counts as done.
    if (g_calls.remove_pipe == nullptr) return 0;
    return g_calls.remove_pipe(pipe);
}

int emule_upload_unchoke_pipe(DATA_PIPE* pipe) {
    if (g_calls.unchoke_pipe == nullptr) return EMULE_UPLOAD_ERR_OFF;
    return g_calls.unchoke_pipe(pipe);
}

int emule_upload_is_pipe_unchoked(DATA_PIPE* pipe) {
    if (g_calls.is_pipe_unchoked == nullptr) return 0;
    return g_calls.is_pipe_unchoked(pipe);
}
