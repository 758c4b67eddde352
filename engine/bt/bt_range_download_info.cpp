// The received and need-download unit lists of a BT data manager. Engine thread only.

#include "engine/bt/bt_range_download_info.h"

#include "platform/errors.h"

// Keeps two unit lists, the received units and the units wanted now, by handing each change to the
// range list code. Received ranges are added as data arrives, the wanted list is edited
// separately, and the queries compare the two. Call this before any other function here, and
// brdi_uninit_stuct at the end to free the nodes.
int brdi_init_stuct(BT_RANGE_DOWNLOAD_INFO* info) {
    range_list_init(&info->received);
    return range_list_init(&info->need_download);
}

int brdi_uninit_stuct(BT_RANGE_DOWNLOAD_INFO* info) {
    range_list_clear(&info->received);
    return range_list_clear(&info->need_download);
}

int brdi_add_recved_range(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range) {
    return range_list_add_range(&info->received, range, nullptr, nullptr);
}

int brdi_del_recved_range(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range) {
    return range_list_delete_range(&info->received, range, nullptr, nullptr);
}

int brdi_add_cur_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range) {
    return range_list_add_range(&info->need_download, range, nullptr, nullptr);
}

int brdi_del_cur_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range) {
    return range_list_delete_range(&info->need_download, range, nullptr, nullptr);
}

int brdi_is_padding_range_resv(const BT_RANGE_DOWNLOAD_INFO* info, const RANGE* range) {
    return range_list_is_include(&info->received, range) ? 1 : 0;
}

int brdi_is_all_resv(const BT_RANGE_DOWNLOAD_INFO* info) {
    // The size test comes first so that an empty wish list counts as complete without asking the
    // range list about it.
    return range_list_size(&info->need_download) == 0 || range_list_is_contained(&info->received, &info->need_download)
               ? 1
               : 0;
}

int brdi_adjust_resv_range_list(BT_RANGE_DOWNLOAD_INFO* info) {
    RANGE_LIST kept;
    // The overlap is built in a separate list, so an error partway leaves received as it was.
    range_list_init(&kept);
    int ret = get_range_list_overlap_list(&info->received, &info->need_download, &kept);
    if (ret != SUCCESS) {
        range_list_clear(&kept);
        return ret;
    }
    // The old nodes must be freed before the assignment, which overwrites the header that leads to
    // them. kept is not cleared afterwards, because its nodes now belong to received.
    range_list_clear(&info->received);
    info->received = kept;  // the nodes move over with the header
    return SUCCESS;
}

RANGE_LIST* brdi_get_recved_range_list(BT_RANGE_DOWNLOAD_INFO* info) { return &info->received; }
RANGE_LIST* brdi_get_need_download_range_list(BT_RANGE_DOWNLOAD_INFO* info) { return &info->need_download; }
