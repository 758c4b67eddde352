// The JSON commands that report the box's state and change the manager's settings: system and
// binding information (6, 26), unbinding (9), the automatic high-speed channel (13, 14), speed
// limits and their plan (27, 28, 44, 45), the running-task limit (36, 37), version texts (38), the
// local notification probe (46), and those that answer [0] without acting (0, 25, 34, 35, 40, 41).
// Each is a row of the command table (mc_command.h) and follows its argument and size rules.
// Manager thread only.
#pragma once

#include "manager/local/mc_json.h"
#include "platform/types.h"

enum {
    MC_ERR_OUT_OF_RANGE = 1624,   // a running-task limit outside 1..15
    MC_MAX_RUNNING_TASKS = 15,
    MC_PROBE_PORT = 9999,         // where command 46 sends its notification, on 127.0.0.1
    MC_VERSION_SIZE = 64,         // version texts hold at most 63 characters
    MC_PARTNER_ID_SIZE = 10,
};

// Command 0: a log text (string), not used. [0].
int mc_print_log(MC_JSON* args, char* reply, u32* size);
// Command 6: [0, network state, bind state, active key, peer id, bound user id (decimal string),
// bound user name, multi-disk flag, disk state, 0, "", box ever bound, playback forbidden].
int mc_get_system_info(MC_JSON* args, char* reply, u32* size);
// Command 9: [code] of the remote control's unbind request (104454 while it is not connected).
int mc_free_remote_control_bind(MC_JSON* args, char* reply, u32* size);
// Command 13: flag (int) stored as system.auto_green_channel ("1" for non-zero) and announced to
// the keep-alive. [0]. Command 14: [0, flag], the setting's default being 0.
int mc_set_auto_start_green_channel(MC_JSON* args, char* reply, u32* size);
int mc_get_auto_start_green_channel(MC_JSON* args, char* reply, u32* size);
// Command 24: user name, password (strings, taken as they are): [code] of starting the box login,
// whose success binds the box through the remote-control client (0 also when the box is bound or
// being bound, and nothing is done; 109569 while the same login runs).
int mc_box_login(MC_JSON* args, char* reply, u32* size);
// Command 25: log-out, nothing done. [0].
int mc_box_unlogin(MC_JSON* args, char* reply, u32* size);
// Command 26: [0, network state, bind state, active key, disk state, version text, bound user name,
// box ever bound].
int mc_get_system_info_ex(MC_JSON* args, char* reply, u32* size);
// Command 27: download limit, upload limit, mode (ints): [code] of mx_set_limit_speed (4121 for a
// mode other than 0 and 1). Command 28: [0, [automatic download, manual download], [automatic
// upload, manual upload]], -1 where none is set.
int mc_set_speed_limit(MC_JSON* args, char* reply, u32* size);
int mc_get_speed_limit(MC_JSON* args, char* reply, u32* size);
// Commands 34, 35 and 41: subtitles, nothing done, arguments not read. [0].
int mc_get_subtitle_file(MC_JSON* args, char* reply, u32* size);
int mc_is_subtitle_downloaded(MC_JSON* args, char* reply, u32* size);
int mc_down_subtitle_cmd(MC_JSON* args, char* reply, u32* size);
// Command 36: limit (int) 1..15 (else [1624]) stored and applied through mx_set_max_tasks; the
// reply is [ 0 ] whatever the store answered (its error is logged); [102434] while the task list
// is not loaded. Command 37: [0, limit] (3 by default).
int mc_set_max_running_task_num(MC_JSON* args, char* reply, u32* size);
int mc_get_max_running_task_num(MC_JSON* args, char* reply, u32* size);
// Command 38: [0, partner id text, version text].
int mc_get_version_info(MC_JSON* args, char* reply, u32* size);
// Command 40: video path (string); makes "<runtime>/subtitleinfo/" when missing and answers [ 0 ]:
// nothing records subtitle candidates.
int mc_get_subtitle_candidate_cmd(MC_JSON* args, char* reply, u32* size);
// Command 44: download limit, upload limit (ints, not 0), plan start and end minute (ints 0..1440
// read as unsigned, so negative ones are refused), else [105477]. Stores the plan window; when the
// current minute lies in it the limits go to the engine at once and the engine's result is the
// reply code; both limits become the manual limits and the keep-alive is told. [code].
// Command 45: [0, manual download, manual upload, plan start, plan end].
int mc_set_plan_speed_limit(MC_JSON* args, char* reply, u32* size);
int mc_get_plan_speed_limit(MC_JSON* args, char* reply, u32* size);
// Command 46: sends one notification line (the content id of the running program's file and the
// time) to 127.0.0.1 port 9999 over a blocking connection, reads nothing, and answers [0] whatever
// happened. Blocks the manager thread for the connect and the send (at most about a second each).
int mc_test(MC_JSON* args, char* reply, u32* size);

// Test seam: the probe's port in place of 9999 (0 restores it).
void mc_test_set_probe_port_for_test(u16 port);
