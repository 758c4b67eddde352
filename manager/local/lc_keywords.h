// The keywords of the local command port: the table that names each request path's handler, and
// the handlers, which turn query parameters into one of the numbered JSON commands (or act
// directly) and write the reply body. A parameter's value runs from its "name=" to the next named
// marker or to the end of the parameter text; a value read as a number is read as C's strtol
// reads it (leading digits count, none reads as 0). Texts that go into a JSON request are checked
// numbers or built with json-c, never pasted. Manager thread only.
#pragma once

#include "platform/types.h"

enum {
    LC_ERR_BAD_PARAMETER = 108545,  // a parameter missing or malformed, or no keyword
    LC_ERR_NO_ROOM = 108546,        // a parameter or the reply does not fit (the port then retries)
    LC_ERR_INVALID = 1624,          // a bad request target, running limit or poster request
    LC_CALLBACK_SIZE = 100,         // a JSONP callback name holds at most 99 characters
    LC_POSTER_SERVERS = 5,
};

// A handler: params is the text after the keyword's "?" (empty when there is none), body a
// zeroed buffer whose size is in *size. It writes a terminated body text and answers 0, or
// 108546 after writing the size it needs into *size (only keywords with retry do).
typedef int (*LC_KEYWORD_HANDLER)(const char* params, char* body, u32* size);

typedef struct LC_KEYWORD {
    const char* keyword;
    i32 code;       // the keyword's number
    LC_KEYWORD_HANDLER handler;
    int retry;      // 1: a 108546 gets one more call with a buffer of the asked size
} LC_KEYWORD;

// The keyword that is exactly `path` (the decoded target up to its first "?"); null for none.
const LC_KEYWORD* lc_check_protocol_type(const char* path);

// Copies the value that starts at text and runs to `delimiter` (may be '\0': to the end) into out
// (size bytes). 0; 108545 when the value is empty or the delimiter absent; 108546 with the needed
// size in *size when out is short.
int lc_parse_string_value(const char* text, char delimiter, char* out, u32* size);
// Reads one or more decimal digits running to `delimiter` (may be '\0') as an unsigned value below
// 2^31. 0; 108545 for no digits, a non-digit before the delimiter, a missing delimiter or a larger
// value.
int lc_parse_int_value(const char* text, char delimiter, u32* value);

// The two JSONP bodies, written into body (size bytes, cut to it): "<callback>(<reply>)" and the
// empty answer "<callback>([""])". 0.
int lc_pack_jsonbuf(const char* callback, const char* reply, char* body, u32 size);
int lc_pack_getdrmerrstrbuf(const char* callback, char* body, u32 size);

// The handlers, in table order.
// json_value=<JSON>&callback=<name>: "<name>(<reply>)", or "[code]" of a failure of the JSON layer;
// a callback of more than 99 characters gives [108546], one with a character other than a letter,
// digit, "_", "$" or "." gives [108545].
int lc_process_inner_cmd(const char* params, char* body, u32* size);
// drmfilepath=...&callback=<name>: "<name>([""])"; the path is not used.
int lc_process_getdrmerrstr_cmd(const char* params, char* body, u32* size);
// download_speed=&upload_speed=&slstart_time=&slend_time=: command 44's reply; values that are
// not integers leave the body empty.
int lc_process_set_plan_speed_limit_cmd(const char* params, char* body, u32* size);
int lc_process_get_plan_speed_limit_cmd(const char* params, char* body, u32* size);
// "[0, <manual download>, <manual upload>]".
int lc_process_get_speed_limit_cmd(const char* params, char* body, u32* size);
// download_speed=&upload_speed=[&need_save=]: applies the limits to the engine and stores them as
// the manual limits (plan window made the whole day) or, with need_save=0, as the limits outside
// the plan window. [0]; [108545] for a value outside 32 bits (nothing changes).
int lc_process_speed_limit_cmd(const char* params, char* body, u32* size);
int lc_process_get_sys_info_cmd(const char* params, char* body, u32* size);
int lc_process_stop_quillon_cmd(const char* params, char* body, u32* size);
// runningtaskscount=<n>: command 36's reply for 1 to 15, else [1624].
int lc_process_set_running_tasks_limit_cmd(const char* params, char* body, u32* size);
int lc_process_get_running_tasks_limit_cmd(const char* params, char* body, u32* size);
// mountpath=<text>: unloads every task when some volume's folder contains the text. [0].
int lc_process_notify_disk_mounting_cmd(const char* params, char* body, u32* size);
int lc_process_unbind_cmd(const char* params, char* body, u32* size);
int lc_process_get_running_task_count_cmd(const char* params, char* body, u32* size);
int lc_process_sys_wakeup_cmd(const char* params, char* body, u32* size);
// task_id=&width=&height=: [0, "<poster image URL>"] for a URL or eMule task with a GCID and a
// file name with a suffix; [1624], [102434] unknown task, [102435] other types. The image host is
// "i<0..4>.<domain>", the domain being the setting local_control.poster_domain ("localhost").
int lc_process_query_poster_url_cmd(const char* params, char* body, u32* size);
int lc_process_get_subtitle_candidate_cmd(const char* params, char* body, u32* size);
int lc_process_down_subtitle_cmd(const char* params, char* body, u32* size);
// complete=<0|1>&page_capacity=<n >= 1>&page_index=<n>: command 42's reply, else [108545].
int lc_process_get_task_list(const char* params, char* body, u32* size);
int lc_process_get_used_partition_info_cmd(const char* params, char* body, u32* size);
