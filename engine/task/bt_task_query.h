// Where a BitTorrent task finds sources: announces to the torrent's trackers and a DHT search, both
// delivering peers to one peer sink, and per wanted sub-file a BT-hub query (command 4001) whose
// answer gives the sub-file's ids to the data manager. A failure is asked again after 120 s.
// Engine thread only; the task's start, stop and one-second update call it, the hub layer calls
// back.
#pragma once

#include "engine/task/bt_task.h"

// The peer sink of tracker and DHT answers: a magnet sub-task's requester (file index
// BT_REQUESTER_MAGNET) is left to the magnet module; otherwise the peer joins the requester's task.
// Address in network order, port in host order. 0, or the connect manager's answer.
int bt_add_bt_peer_resource(RES_QUERY_REQUESTER* requester, u32 address, u16 port);

// One announce per distinct tracker URL, unless one of the task's announces is queued or running.
// 0, or the error when none could be queued (tracker state 3).
int bt_start_res_query_bt_tracker(BT_TASK* task);
int bt_stop_res_query_bt_tracker(BT_TASK* task);
int bt_start_res_query_dht(BT_TASK* task);
int bt_stop_res_query_dht(BT_TASK* task);
// The sub-file's BT-hub query (hub query state 1). 0 or the hub layer's error.
int bt_start_query_hub_for_single_file(BT_TASK* task, BT_FILE_INFO* file);
int bt_stop_query_hub(BT_TASK* task);
// The sub-file's record by index, null when it is not wanted.
BT_FILE_INFO* bt_find_file_info(BT_TASK* task, u32 index);
// Timer callbacks name tasks by pointer: only live ones are taken.
bool bt_task_is_live(const BT_TASK* task);
