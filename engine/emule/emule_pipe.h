// EMULE_PIPE: the download connection to one eMule peer, a DATA_PIPE of type 205. Here are the
// fields its devices reach; the pipe device (emule_pipe_device.h) links itself in both ways.
#pragma once

#include "engine/connect/data_pipe.h"

struct EMULE_PIPE_DEVICE;
struct EMULE_UPLOAD_DEVICE;

typedef struct EMULE_PIPE {
    DATA_PIPE data_pipe;
    struct EMULE_PIPE_DEVICE* device;           // null while the pipe has no connection
    struct EMULE_UPLOAD_DEVICE* upload_device;  // null when the pipe serves no parts
} EMULE_PIPE;
