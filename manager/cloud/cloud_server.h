// Where a cloud server of the manager is: its host name and port, read from the manager settings
// file with the defaults of our choosing (loopback), so that a box is pointed at the service by its
// settings and tests at their stand-ins. Manager thread only (the settings are).
#pragma once

#include "platform/types.h"

enum {
    CLOUD_HOST_SIZE = 128,  // host names hold at most 127 characters
};

typedef struct CLOUD_SERVER {
    char host[CLOUD_HOST_SIZE];
    u16 port;
} CLOUD_SERVER;

// Reads host_key and port_key (a missing key is added with its default). A stored host that is
// empty or longer than 127 characters gives the default host, a port outside 1..65535 the default
// port. 0, or the settings' error (out then holds the defaults).
int cloud_server_from_settings(const char* host_key, const char* default_host, const char* port_key,
                               u16 default_port, CLOUD_SERVER* out);
// A port setting alone, read and checked the same way.
int cloud_port_from_settings(const char* port_key, u16 default_port, u16* out);
