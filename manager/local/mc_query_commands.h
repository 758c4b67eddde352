// The JSON commands that read the task list: one page of it newest first (42), one task's details
// (5), ids with their group data (15), the contents of a torrent seed file (22), play addresses of
// the video files of tasks (39) and the total speed and progress (43). None of them changes
// anything. Each is a row of the command table (mc_command.h) and follows its argument and size
// rules; 64-bit sizes go out as decimal strings and names, folders and links percent-encoded.
// Manager thread only.
#pragma once

#include "manager/local/mc_json.h"
#include "platform/types.h"

enum {
    MC_TASK_PAGE_IDS_MAX = 512,         // command 42 answers 102411 for a page of more tasks
    MC_ERR_TOO_MANY_TASKS = 102411,
    MC_ERR_NO_SUCH_TASK = 1624,         // command 5 and 39 for an id the task list does not hold
    MC_VOD_FINISHED_PORT = 8000,        // play addresses of finished files
    MC_VOD_RUNNING_PORT = 43566,        // play addresses of files being downloaded
    MC_PROGRESS_WHOLE = 10000,          // progress in ten-thousandths
};

// Command 42: completed (int; 1 finished tasks, else the others), page capacity (int >= 1), page
// index (int >= 0): [0, page count, [task id, state, type, name, folder, size, downloaded, start,
// finish, failure code, download speed, upload speed, link]...], the newest task first. Any list
// is paged; [102411] for a page that would hold more than 512 tasks. Page positions are reckoned
// in 64 bits, so a huge index gives an empty page.
int mc_get_task_list(MC_JSON* args, char* reply, u32* size);
// Command 5: task id (int): the entry of command 42 without its link, then the downloading and
// connecting pipe counts, nine place holders (0, 0, 0, 0, "", 0, 0, 0, "0") and the link.
int mc_get_task_info(MC_JSON* args, char* reply, u32* size);
// Command 15: selector (int; 1 finished tasks, 0 all others): [0, [id, group id, state, type, sub
// id]...] with group and sub ids cut to 32 bits.
int mc_get_all_task_id_and_group_id(MC_JSON* args, char* reply, u32* size);
// Command 22: seed file path (string), encoding name ("", "utf8", "gbk", "big5", "default",
// "utf8-proto", any case): [0, title, total size, [[index, name, sub-folder, size]...]] without
// padding files; [code] of the torrent reader.
int mc_get_bt_seed_info(MC_JSON* args, char* reply, u32* size);
// Command 39: items [task id, [file indexes]]: [0, [play address or ""...]...].
int mc_get_vod_url(MC_JSON* args, char* reply, u32* size);
// Command 43: [0, total download speed, progress of the waiting and running tasks in
// ten-thousandths (10000 when nothing is summed)].
int mc_get_total_downinfo(MC_JSON* args, char* reply, u32* size);

// The switch mode of an encoding name as command 22 reads it; -1 for an unknown name.
int mc_seed_encoding_mode(const char* name);
