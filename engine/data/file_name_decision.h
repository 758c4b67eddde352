// The name of a P2SP download, decided once before its first data is written: from the caller's
// name, the URL, the origin server's answer, the connect manager's best name and the hub's suffix,
// made unique in the download folder and given ".qd". Also names and creates the final file of an
// empty download. Engine thread only. The data manager fills FILE_NAME_SOURCES from its file record
// and resources and stores the result (dm_decide_filename, dm_create_empty_file).
#pragma once

#include "platform/types.h"

enum {
    FILE_NAME_DECISION_DERIVE = 0,     // derive a name from all sources (default)
    FILE_NAME_DECISION_USER_NAME = 1,  // take the caller's name as it is

    FILE_NAME_MAX_LEN = 1015,          // longest decided name without ".qd"
    FILE_NAME_PATH_MAX_LEN = 5111,     // longest path of the temporary file with ".cfg"
    FILE_NAME_SERVER_SUFFIX_MAX = 27,  // longest suffix taken over from the server's name, '.' included
    FILE_NAME_HUB_SUFFIX_SIZE = 16,    // the hub's suffix field of the data manager
};

// Where a name can come from. Strings may be null or empty. The callbacks write a terminated name
// into out (size bytes) and answer 1 when they found one, else 0; either may be null (no name).
typedef struct FILE_NAME_SOURCES {
    const char* user_file_name;  // U: the caller's name (file record `user_file_name`)
    const char* file_path;       // download folder ending in '/' (file record `file_path`)
    const char* origin_url;      // file record `origin_url`
    // The data manager's hub suffix field (without '.', FILE_NAME_HUB_SUFFIX_SIZE bytes, maybe not
    // terminated); used only when it is 1 to 15 letters and digits.
    const char* hub_suffix;
    // The origin resource's server name (HTTP or FTP origin only: http_resource_get_file_name or
    // ftp_resource_get_file_name with force 0); null without such an origin.
    int (*get_server_file_name)(void* owner, char* out, u32 size);
    // The connect manager's best name (pt_get_excellent_filename).
    int (*get_excellent_file_name)(void* owner, char* out, u32 size);
    void* owner;  // first argument of both callbacks
} FILE_NAME_SOURCES;

// Module-wide policy of the decision, FILE_NAME_DECISION_DERIVE until set; any other value than the
// two gives no name when a caller's name is present.
void dm_set_decision_filename_policy(u32 policy);
u32 dm_get_decision_filename_policy(void);

// Decides the temporary file name: the decided name followed by ".qd" into out (size bytes). The
// name is a valid file name of the folder (repaired when a source gave "/", "\\", control bytes or
// dots) and neither folder + name nor folder + name + ".qd" exists. It is shortened (its extension
// kept, between characters) so that name + ".qd.cfg" fits the file systems' 255 bytes and folder +
// that name the file layer's 2047 characters. 0; 6157 when no name can be found or the folder
// leaves no room; 6152 when the name with ".qd" does not fit out.
int file_name_decide(const FILE_NAME_SOURCES* sources, char* out, u32 size);

// Names and creates the final file of a zero-length download. `file_name` (size bytes) holds the
// record's name and `*qd_flag` its flag; when the decision works, its name (with ".qd", flag 1)
// replaces them. Then ".qd" is dropped (flag 0), the name made unique in the folder (N 0 to 999)
// and written back to file_name, and the empty file created and closed. The open's result (0 when
// created); -1 when no folder is given; 6157 when there is no name or every counter is taken; 6152
// when a path does not fit.
int file_name_create_empty_file(const FILE_NAME_SOURCES* sources, char* file_name, u32 size, u32* qd_flag);

// 1 when both names have a suffix (from the last '.') and the suffixes are equal ignoring case.
int file_extension_is_same(const char* a, const char* b);
