// RC_RECORD: one file of the shareable-file list, the files that finished on this box and that
// peers may fetch from it. The upload manager keeps these records (in its list and in
// "cid_store.dat") and hands them to the resource-centre reports, which send the size and the two
// ids to the peer hub. Plain data; the upload manager's engine-thread code owns every record.
#pragma once

#include "platform/types.h"

enum {
    RC_RECORD_ID_SIZE = 20,      // CID and GCID
    RC_RECORD_PATH_MAX = 4096,   // characters of a full path
};

// The path is held at its own length (a full list of 1000 records with fixed 4-KB fields would
// cost 4 MB): path_length characters and a terminator, owned by the record's list.
typedef struct RC_RECORD {
    u64 file_size;
    u8 cid[RC_RECORD_ID_SIZE];
    u8 gcid[RC_RECORD_ID_SIZE];
    char* path;
    u32 path_length;
    u8 flag;  // callers pass 0; stored and written, not interpreted
} RC_RECORD;
