// The BitTorrent module's start: the torrent reader, the bencode pools and the data manager's
// module, in their order; the parts the BitTorrent task brings (its pools, the peer sinks, the
// pipes' pools) join it with the task.

#include "engine/bt/bt_module.h"

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_pipe.h"
#include "engine/bt/bt_resource.h"
#include "engine/bt/torrent_parser.h"
#include "platform/bencode.h"
#include "platform/errors.h"

int init_bt_download_module(void) {
    int ret = init_tp_module();
    if (ret != SUCCESS) return ret;
    ret = init_bc_slabs();
    if (ret == SUCCESS) ret = bdm_init_module();
    if (ret == SUCCESS) ret = bt_resource_init_kind();
    if (ret == SUCCESS) ret = init_bt_data_pipe();
    if (ret != SUCCESS) uninit_bt_download_module();
    return ret;
}

int uninit_bt_download_module(void) {
    uninit_bt_data_pipe();
    bt_resource_uninit_kind();
    bdm_uninit_module();
    uninit_bc_slabs();
    uninit_tp_module();
    return SUCCESS;
}
