// BitTorrent peer source: pool, create and destroy, and the kind table the connect manager uses.

#include "engine/bt/bt_resource.h"

#include <string.h>

#include "engine/bt/bt_pipe_blocks.h"
#include "engine/connect/resource_kind.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Null until bt_resource_init_kind succeeds and again after uninit; create refuses while it is
// null.
SLAB* g_pool = nullptr;

int kind_create(const RESOURCE_PARAM* param, RESOURCE** out)
{
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_resource_create(out, param->ip, param->tcp_port);
}

int kind_get_hash_value(const RESOURCE_PARAM* param, u32* out)
{
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_get_peer_hash_value(param->ip, param->tcp_port, param->info_hash, out);
}

}  // namespace

int bt_resource_init_kind(void)
{
    // A repeated init keeps the existing pool, and with it the peers already handed out, and only
    // registers the table again.
    if (g_pool == nullptr) {
        int ret = mpool_create_slab(sizeof(BT_RESOURCE), BT_RESOURCE_POOL_COUNT, 0, &g_pool);
        if (ret != SUCCESS) {
            g_pool = nullptr;
            return yb_pass_up(ret);
        }
    }
    RESOURCE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.destroy = bt_resource_destroy;
    ops.get_hash_value = kind_get_hash_value;
    return rk_register_resource_kind(RESOURCE_TYPE_BT, &ops);
}

int bt_resource_uninit_kind(void)
{
    // The table entry is replaced before the pool goes. Peers must be destroyed earlier, because
    // bt_resource_destroy returns them to g_pool.
    rk_register_resource_kind(RESOURCE_TYPE_BT, nullptr);
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    return SUCCESS;
}

int bt_resource_create(RESOURCE** out, u32 ip, u16 port)
{
    // A non-null *out is refused so that a peer still held there is not overwritten and lost.
    if (out == nullptr || *out != nullptr) return ERR_INVALID_ARGUMENT;
    if (g_pool == nullptr) return ERR_INVALID_ARGUMENT;
    BT_RESOURCE* peer = nullptr;
    int ret = mpool_take_record(g_pool, &peer);
    if (ret != SUCCESS) return ret;
    // Must come before init_resource_info, or it would wipe the head just set up.
    memset(peer, 0, sizeof *peer);
    init_resource_info(&peer->head, RESOURCE_TYPE_BT);
    peer->ip = ip;
    peer->port = port;
    *out = &peer->head;
    return SUCCESS;
}

int bt_resource_destroy(RESOURCE** resource)
{
    if (resource == nullptr || *resource == nullptr || (*resource)->resource_type != RESOURCE_TYPE_BT) return -1;
    uninit_resource_info(*resource);
    // head is the first member of BT_RESOURCE, so this pointer is also the address of the record
    // taken from the pool.
    mpool_free_slip(g_pool, *resource);
    *resource = nullptr;
    return SUCCESS;
}
