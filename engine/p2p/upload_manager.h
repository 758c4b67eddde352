// The upload manager's calls that P2P pipes make. Until the upload manager is built they answer as
// one that has not started: uploading is off, no file is shared, there is always room for a pipe,
// and every other call fails with UPLOAD_ERR_NOT_STARTED. Engine thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "platform/types.h"

enum {
    UPLOAD_ERR_NOT_STARTED = 13314,
};

// 1 when peers may be served; 0.
int ulc_enable_upload(void);
// 1 when the GCID (20 bytes) is a shared finished file; 0.
int ulm_is_file_exist(const u8* gcid);
// 1 when no more upload pipes are taken; 0.
int ulm_is_pipe_full(void);
int ulm_add_pipe_by_gcid(const u8* gcid, DATA_PIPE* pipe);
int ulm_remove_pipe(DATA_PIPE* pipe);
int ulm_cancel_read_data(DATA_PIPE* pipe);
