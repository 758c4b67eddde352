// Task creation: a new task from a creation request, every check made before the disk changes,
// then its folder made, its seed file moved, its row written, and the task put into the task map,
// its keys into their maps and (but for FILE tasks, which are complete at once) into the order
// list. A creation that fails leaves no folder, row, key, map entry or used id behind. The command
// sets (local JSON commands, remote control) call the MX_CALL_PARAM entry points. Manager thread
// only.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

// A shop request: a URL task with product data.
typedef struct DT_SHOP_CREATE_PARAM {
    const char* url;
    u32 url_len;
    const char* ref_url;
    u32 ref_url_len;
    const char* dir;
    u32 dir_len;
    const char* file_name;
    u32 file_name_len;
    const char* tcid;
    u64 file_size;
    const char* gcid;
    u64 groupid;
    const char* group_name;
    u32 group_name_len;
    u32 group_type;  // its low byte is kept
    u64 productid;
    u64 subid;
} DT_SHOP_CREATE_PARAM;

// {DT_CREATE_PARAM* request, u32* new id, flag}: the request's fields from type to user data
// (group and product fields 0; the URL copied and trimmed of white space at both ends), a given
// directory made when missing, check-data cleared, *new id 0 until it succeeds, is_remote = (flag is
// 0). The result of dt_create_task_impl; 1624 for a null request or id place.
int dt_create_task(MX_CALL_PARAM* param);
// {DT_SHOP_CREATE_PARAM* request, u32* new id, flag}: a URL task with the shop's fields (check-data
// and create-paused 0; group, product and sub id kept), a given directory made when missing,
// is_remote = (flag is 0).
int dt_create_shop_task(MX_CALL_PARAM* param);
// Creates the task: the record built (dt_init_task_info), the task's id (a new one unless *task_id
// holds one), its folder made when missing and wanted (a magnet task with check-data 0), a BT
// seed file moved when asked, the row written to the store of its directory, the task into the task
// map and its keys into their maps; a FILE task is SUCCESS at once (start and finish time now),
// any other appended to the order list and WAITING, or PAUSED with create-paused. The row is
// written with that first state. *task_id is the task's id on success. 0; the builder's codes;
// 1274 for a given id in use; 102407 when the order list is full of tasks it cannot drop; the
// store's, the folder's or the seed move's code (-1 for ERR_CODE_MINUS_ONE). On failure nothing
// stays: folders made are removed, a moved seed file goes back, row, keys and map entry are gone
// and a new id is handed back.
int dt_create_task_impl(DT_CREATE_PARAM* request, u32* task_id, u32 is_remote);
