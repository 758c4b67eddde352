// The BT data manager's two unit lists in padding space: what has been received (handed to a
// sub-file or copied out of the temp file) and what the task wants now (the open sub-files' download
// windows). Engine thread only.
#pragma once

#include "platform/range.h"
#include "platform/types.h"

typedef struct BT_RANGE_DOWNLOAD_INFO {
    RANGE_LIST received;
    RANGE_LIST need_download;
} BT_RANGE_DOWNLOAD_INFO;

// Both lists empty; 0. uninit frees their nodes; 0.
int brdi_init_stuct(BT_RANGE_DOWNLOAD_INFO* info);
int brdi_uninit_stuct(BT_RANGE_DOWNLOAD_INFO* info);

// Add or delete a range in either list; 0 or the range list's error (1025).
int brdi_add_recved_range(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range);
int brdi_del_recved_range(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range);
int brdi_add_cur_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range);
int brdi_del_cur_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range);

// 1 when one node of received covers the range (0 for an empty range).
int brdi_is_padding_range_resv(const BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range);
// 1 when received covers every unit of need_download (also when nothing is wanted).
int brdi_is_all_resv(const BT_RANGE_DOWNLOAD_INFO* info);
// received := received intersected with need_download (empty when nothing is wanted); 0 or 1025
// with received unchanged.
int brdi_adjust_resv_range_list(BT_RANGE_DOWNLOAD_INFO* info);

RANGE_LIST* brdi_get_recved_range_list(BT_RANGE_DOWNLOAD_INFO* info);
RANGE_LIST* brdi_get_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info);
