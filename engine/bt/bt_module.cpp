// The BitTorrent module's start: the parts of it that exist so far, in their order.

#include "engine/bt/bt_module.h"

#include "engine/bt/bt_file_manager.h"
#include "engine/bt/bt_range_switch.h"
#include "engine/bt/torrent_parser.h"
#include "platform/bencode.h"
#include "platform/errors.h"

int init_bt_download_module(void) {
    int ret = init_tp_module();
    if (ret != SUCCESS) return ret;
    ret = init_bc_slabs();
    if (ret == SUCCESS) ret = brs_init_module();
    if (ret == SUCCESS) ret = bfm_init_module();
    if (ret != SUCCESS) uninit_bt_download_module();
    return ret;
}

int uninit_bt_download_module(void) {
    brs_uninit_module();
    uninit_bc_slabs();
    uninit_tp_module();
    return SUCCESS;
}
