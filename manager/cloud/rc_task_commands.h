// What the box does with the remote-control server's task commands: create tasks from a link
// (TASK_NEW_REQ) or a torrent (BT_TASK_NEW_REQ), start, pause, delete and restore listed tasks,
// open the offline-download and high-speed channels of a task, add cloud copies as tasks with a
// server source (ADD_NIMBO_RESOURCE_REQ, ADD_SENDORA_RESOURCE_REQ), tell the free space of disks
// (BOX_SPACE_REQ) and change the scheduler's settings (SETTING_REQ).
//
// Each command is a function over its parsed request that fills an outcome with manager codes;
// the remote-control client's handlers (rc_recv_*) parse the body, call it, map the codes for the
// server, build and send the answer. Everything the server names is hostile: a directory must be
// a drive-letter path of a known volume that stays inside the volume once mapped and resolved
// (else 102438); a file name holding '/', '\' or NUL, or being "." or "..", is refused the same
// way; a cookie holding CR, LF or NUL is refused with 1624. Manager thread only.
#pragma once

#include "manager/cloud/rc_cmd.h"
#include "manager/core/mx_volumes.h"
#include "platform/types.h"

enum {
    RC_ERR_TORRENT_DIR_TOO_LONG = 104452,  // an empty or over-long directory for a torrent file
    RC_ERR_TORRENT_DIR_UNUSABLE = 104453,  // it cannot be made or written
    RC_ERR_INVALID_SETTING = 104455,
    RC_ERR_OUT_OF_RANGE = 1624,            // a link's fid or n= value breaks its rules; a bad cookie
    RC_TORRENT_DIR_MAX = 5072,             // a torrent file's directory is shorter than this
    RC_RENAME_MAX = 9,                     // "_1" to "_9" are tried for a name in use
    RC_FID_LENGTH = 64,                    // Base64 of CID, size and GCID
    RC_FID_BYTES = 48,
    RC_NAME_KEY_BYTES = 8,                 // one key of the crypto book
    RC_CRYPTO_BOOK_KEYS = 16,
    RC_NAME_HEX_MIN = 16,                  // hex digits of an n= name after the key number
    RC_NAME_HEX_MAX = 128,
    RC_LINK_NAME_SIZE = 1016,              // room of a file name read from a link
    RC_SPACE_ENTRIES_MAX = 6,
    RC_MAX_RUNNING_TASKS = 15,
};

// A new task: the manager's code (0 when created), its id, and the kind the server's record of a
// failure carries (RC_TASK_KIND_*).
typedef struct RC_NEW_TASK_OUTCOME {
    int code;
    u32 task_id;
    u16 kind;
} RC_NEW_TASK_OUTCOME;

// A command answered with a result and a message (a static text).
typedef struct RC_CMD_OUTCOME {
    int code;
    const char* message;
    u32 task_id;  // the task created or found (resource commands), else 0
} RC_CMD_OUTCOME;

// BOX_SPACE_RESP's entries; their texts point into the request or into names.
typedef struct RC_SPACE_ANSWER {
    u32 count;
    RC_SPACE_ENTRY entries[RC_SPACE_ENTRIES_MAX];
    char names[RC_SPACE_ENTRIES_MAX][MX_VOLUME_NAME_SIZE];  // volume names
} RC_SPACE_ANSWER;

// TASK_NEW_REQ: the directory must be usable (else 102438; an empty one is the default folder);
// a quillon:// link is unpacked; the link kind must be http, https, ftp, ed2k or magnet (else
// 102439); a fast-share link with a file id becomes a content-id task. A given name in use gets
// "_1" to "_9" before its extension (a name without one keeps 102416). 0 with the outcome filled,
// whatever the creation gave.
int rc_task_new(const RC_TASK_NEW_REQ* request, RC_NEW_TASK_OUTCOME* out);
// BT_TASK_NEW_REQ after a parse that gave parse_code (0 or the parser's): the torrent written to a
// new file in the usable directory, then a BitTorrent task of it with the listed files. 0.
int rc_bt_task_new(const RC_BT_TASK_NEW_REQ* request, int parse_code, RC_NEW_TASK_OUTCOME* out);
// TASK_START_REQ (start with the report-full flag, so a task left waiting gives 1729),
// TASK_PAUSE_REQ, TASK_RESTORE_REQ and TASK_DELETE_REQ (recycle when the delete-files flag is 0 and
// the recycle flag set, else destroy, with the files when asked): one manager code per id, in
// order, into codes (request->count entries). 0; 1624 for another command.
int rc_task_operation(u16 command, const RC_TASK_OP_REQ* request, int* codes);
// OPEN_GREEN_CHANNEL_REQ: the task's high-speed channel opened (an unknown id opens nothing). 0.
int rc_open_green_channel(const RC_CHANNEL_REQ* request);
// OPEN_NIMBO_CHANNEL_REQ: with the open flag, the task committed to the offline-download service
// (an unknown id commits nothing and succeeds). 0.
int rc_open_nimbo_channel(const RC_CHANNEL_REQ* request, RC_CMD_OUTCOME* out);
// ADD_NIMBO_RESOURCE_REQ: CID, size and GCID from the link's fid=, the file name from its n= under
// the crypto book; a content-id task of them in the default folder (or the one that exists), and
// the link as its server source with the request's referrer and cookie. 0.
int rc_add_nimbo_resource(const RC_ADD_RESOURCE_REQ* request, RC_CMD_OUTCOME* out);
// ADD_SENDORA_RESOURCE_REQ: the same from a fast-share link, whose name ('/' and '\' made '-')
// comes from its path. 0.
int rc_add_sendora_resource(const RC_ADD_RESOURCE_REQ* request, RC_CMD_OUTCOME* out);
// BOX_SPACE_REQ: free bytes of each listed directory (0 for one that is not usable), or of every
// volume (named by its letter) when none is listed; at most 6. 0.
int rc_box_space(const RC_BOX_SPACE_REQ* request, RC_SPACE_ANSWER* out);
// SETTING_REQ: checked (limits not 0, 1 to 15 running tasks, period minutes 0 to 1440, else 104455
// "invalid para" and nothing changes), then applied in order; the first failing step's code and
// message. 0.
int rc_setting(const RC_SETTING_REQ* request, RC_CMD_OUTCOME* out);

// ---- handlers of the received commands (body behind the 20-byte head) ----
// Each parses, runs its command, answers with its response (codes mapped with rc_get_errcode where
// the command's answer carries remote codes) and, where the command asks, a progress report one
// second later. A body that does not parse gets no answer from TASK_NEW_REQ, the four per-task
// commands, OPEN_GREEN_CHANNEL_REQ and BOX_SPACE_REQ, and an answer with the parse error from the
// others. Results are not used.
int rc_recv_task_new_req(const char* body, u32 length);
int rc_recv_bt_task_new_req(const char* body, u32 length);
int rc_recv_task_start_req(const char* body, u32 length);
int rc_recv_task_pause_req(const char* body, u32 length);
int rc_recv_task_delete_req(const char* body, u32 length);
int rc_recv_task_restore_req(const char* body, u32 length);
int rc_recv_open_green_channel_req(const char* body, u32 length);
int rc_recv_open_nimbo_channel_req(const char* body, u32 length);
int rc_recv_add_nimbo_resource_req(const char* body, u32 length);
int rc_recv_add_sendora_resource_req(const char* body, u32 length);
int rc_recv_box_space_req(const char* body, u32 length);
int rc_recv_setting_req(const char* body, u32 length);
// Installs the twelve handlers in the remote-control client's dispatch. 0.
int rc_task_commands_init(void);

// 1 when the path's first character is the letter of a known volume.
int rc_is_path_valid(const char* path);
// Maps a drive-letter path in place onto its volume's link and confines it there (mx_resolve_path);
// path holds MX_DISK_PATH_ROOM bytes. 0; 102438.
int rc_usable_path(char* path, u32 size);
// 1 when the URL contains the fast-share host of rc.sendora_host or rc.sendora_test_host.
int rc_is_sendora_url(const char* url, u32 length);
// A fast-share or cloud link's name (into name, name_size bytes; may be null), CID and GCID (41
// bytes each, 40 upper-case hex digits) and size; any output may be null. 0; 102439 without a
// name part, a fid= or the "/" and "?" around the name; 1624 for a fid that is not 64 characters
// of Base64 for 48 bytes; 102438 for a name that decodes to a NUL byte.
int _rc_parse_sendora_url(const char* url, u32 length, u64* size, char* name, u32 name_size, char* cid, char* gcid);
// The name an n= value gives under the crypto book: 0; 102439 without n=; 1624 when it breaks
// the rules (key number above 15, digits not hex, fewer than 16, not a multiple of 16, more than
// 128).
int rc_nimbo_link_name(const char* url, u32 length, char* name, u32 name_size);
// Writes the torrent into a new file "<40 upper-case hex digits>.torrent" in the directory (made
// when missing), created exclusively with a name from the platform's unpredictable bytes, so
// requests in the same second never share a file. 0 with path (path_size bytes) the file; 104452
// for an empty or too long directory; 104453 when it cannot be made or written.
int rc_create_torrent_file(const char* directory, CLOUD_TEXT torrent, char* path, u32 path_size);
