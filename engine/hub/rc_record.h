// RC_RECORD: one file of the shareable-file list, the files that finished on this box and that
// peers may fetch from it. The upload manager keeps these records (in its list and in
// "cid_store.dat") and hands them to the resource-centre reports, which send the size and the two
// ids to the peer hub. Plain data; the upload manager's engine-thread code owns every record.
#pragma once

#include "platform/types.h"

enum {
    RC_RECORD_ID_SIZE = 20,      // CID and GCID
    RC_RECORD_PATH_SIZE = 4097,  // a full path of at most 4096 characters and its terminator
};

typedef struct RC_RECORD {
    u64 file_size;
    u8 cid[RC_RECORD_ID_SIZE];
    u8 gcid[RC_RECORD_ID_SIZE];
    char path[RC_RECORD_PATH_SIZE];
    u8 flag;  // callers pass 0; stored and written, not interpreted
} RC_RECORD;
