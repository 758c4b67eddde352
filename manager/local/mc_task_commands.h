// The JSON commands that create tasks and steer them: creation from a URL or packed quillon://
// link (23), a magnet link (29), an eMule link (30), a content id (31), a BitTorrent seed file (32)
// and a shop request (1); start (2), pause (3) and delete (4) of listed tasks; and the high-speed
// channel request (10), which answers [0] and opens nothing. They check and translate arguments;
// the task list does the work and its codes reach the client as [code]. Each is a row of the
// command table (mc_command.h) and follows its argument and size rules. Every folder and seed path
// is mapped and confined to its volume (mc_arg_path) and every file name refused when it could
// name another folder (mc_arg_file_name), else [105477] before anything is created. Manager
// thread only.
#pragma once

#include "manager/local/mc_json.h"
#include "platform/types.h"

enum {
    MC_DIR_TEXT_SIZE = 4096,
    MC_NAME_TEXT_SIZE = 1016,
    MC_LINK_TEXT_SIZE = 2048,
    MC_SEED_TEXT_SIZE = 5120,
    MC_SHOP_URL_SIZE = 6144,
    MC_SHOP_DIR_SIZE = 12288,
    MC_SHOP_NAME_SIZE = 3048,
    MC_SHOP_GROUP_NAME_SIZE = 144,
};

// Command 23: folder, name, URL, referrer (strings; empty for none), check flag (int, not used),
// create paused (int), user data (string): [0, new id]. A quillon:// URL is unpacked and takes the
// type of its inner link (102435 for another kind), and the packed link is kept in the task's user
// data; any other URL makes a URL task.
int mc_create_url_task(MC_JSON* args, char* reply, u32* size);
// Commands 29 and 30: as 23 with a magnet or an ed2k link, without unpacking.
int mc_create_magnet_task(MC_JSON* args, char* reply, u32* size);
int mc_create_emule_task(MC_JSON* args, char* reply, u32* size);
// Command 31: folder, name, check flag, create paused, user data, content id (string), file size
// (a number not negative and finite), GCID (string, empty for none): [0, new id].
int mc_create_tcid_task(MC_JSON* args, char* reply, u32* size);
// Command 32: folder, name, check flag, create paused, user data, seed path (string, required),
// file indexes (array of ints, may be empty): [0, new id].
int mc_create_bt_task(MC_JSON* args, char* reply, u32* size);
// Command 1: URL, folder (required), name, group id (int), group name, group type, product id,
// sub id (ints): [0, new id] of a URL task with the shop's data.
int mc_create_shop_task(MC_JSON* args, char* reply, u32* size);
// Command 2: task ids: [0, result of each start] (1729 when the task waits for a running slot).
// Command 3: the same with pausing. An element that is not an int ends the loop with [105477].
int mc_start_task(MC_JSON* args, char* reply, u32* size);
int mc_stop_task(MC_JSON* args, char* reply, u32* size);
// Command 4: pairs [task id, delete files]: [0, result of each removal]; [105477] for an empty
// list or an element that is not such a pair (the pairs before it are handled).
int mc_delete_task(MC_JSON* args, char* reply, u32* size);
// Command 10: task id (int): [0].
int mc_open_highspeed_channel(MC_JSON* args, char* reply, u32* size);
