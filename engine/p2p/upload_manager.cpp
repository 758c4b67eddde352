// The answers of an upload manager that has not started. Engine thread only.
#include "engine/p2p/upload_manager.h"

int ulc_enable_upload(void) { return 0; }
int ulm_is_file_exist(const u8*) { return 0; }
int ulm_is_pipe_full(void) { return 0; }
int ulm_add_pipe_by_gcid(const u8*, DATA_PIPE*) { return UPLOAD_ERR_NOT_STARTED; }
int ulm_remove_pipe(DATA_PIPE*) { return UPLOAD_ERR_NOT_STARTED; }
int ulm_cancel_read_data(DATA_PIPE*) { return UPLOAD_ERR_NOT_STARTED; }
