// FTP_RESOURCE: the download source behind an ftp URL (a task's own URL or a mirror). It keeps the
// parsed URL with the path spellings that worked on this server, what the server told about the
// file, and whether it resumes. The connect manager creates and destroys it, FTP pipes read and
// update it, the engine core asks it for the file name. Engine thread only.
//
// Its pool and its kind (resource_kind.h) come and go with the FTP pipe module (ftp_pipe.h).
#pragma once

#include "engine/connect/resource.h"
#include "platform/types.h"
#include "platform/url.h"

enum {
    FTP_RESOURCE_POOL_COUNT = 32,
    FTP_RESOURCE_URL_MAX = 2047,     // longest URL text taken
    FTP_FILE_SUFFIX_MAX = 127,       // longest text after the file name's last '.' that is a suffix
};

// The URL's spellings that worked: url.convert_step holds the directory's and url.convert_step_copy
// the file name's (URL_SPELLING_STEP; 0 none recorded yet, 9 none works).
typedef struct FTP_RESOURCE {
    RESOURCE head;          // RESOURCE_TYPE_FTP
    URL_OBJECT url;         // user, password, host, port (21 by default), directory and file name
    u64 server_file_size;   // from SIZE or the transfer's announcement; 0 unknown
    u32 is_origin;          // the task's own URL (level 255)
    u32 is_dir_corrected;   // the directory was replaced once from a 550 answer
    u32 is_support_range;   // the server took REST (or listed it); 0 until known
} FTP_RESOURCE;

// The pool; the FTP pipe module's start and stop call them. 0 or the pool's error.
int init_ftp_resource_pool(void);
int uninit_ftp_resource_pool(void);
// Registers and removes the FTP resource kind (create, destroy, file name, origin, host).
int ftp_resource_register_kind(void);
void ftp_resource_unregister_kind(void);

// A new resource into *out (left as it was on failure); ERR_INVALID_ARGUMENT for a null out.
// FTP_ERR_BAD_URL (10247) when the URL is missing, its length is 0 or above FTP_RESOURCE_URL_MAX,
// it holds a NUL, does not parse, is not ftp, has a query, has no file name, or when a CR, LF or
// NUL would reach a command: in the user, the password, or the directory or file name as written
// or decoded. ERR_OUT_OF_MEMORY when the pool has no record. An origin gets level 255.
int ftp_resource_create(const char* url, u32 url_length, u32 is_origin, FTP_RESOURCE** out);
// Returns the record to the pool and clears *resource. 0; FTP_ERR_NO_HOST (10246) when it is no
// FTP resource.
int ftp_resource_destroy(FTP_RESOURCE** resource);

// The URL's file name into out (size bytes) for the task's file naming: decoded, with its suffix,
// when the text after its last '.' (at most 127 characters) is a binary-file suffix; with force
// also without such a suffix. 1 when a valid file name was written, else 0 (out then empty).
int ftp_resource_get_file_name(FTP_RESOURCE* resource, char* out, u32 size, int force);
// The supports-ranges flag; 0 for null.
u32 ftp_resource_is_support_range(const FTP_RESOURCE* resource);
// The URL's suffix text (with its '.', empty when none) and in *is_binary whether it is a
// binary-file suffix; null for a null resource.
const char* ftp_resource_get_file_suffix(const FTP_RESOURCE* resource, u32* is_binary);
