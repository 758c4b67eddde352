// The Kademlia engine: module start and stop, the two-slot instance table and its tick, the searches
// and the result handlers. Engine thread only; the tick runs on the engine's timers.

#include "engine/dht/dk_manager.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/timer_wheel.h"
#include "engine/dht/dht_message.h"
#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_setting.h"
#include "engine/dht/find_node.h"
#include "engine/dht/get_peers.h"
#include "engine/dht/kad_packet.h"
#include "engine/dht/k_bucket.h"
#include "engine/dht/k_node.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/bencode.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// One slot for each instance, null while that instance does not run. dk_manager_create fills a
// slot only once the socket and the routing table exist, and dk_manager_destory clears it before
// the record is freed.
DK_MANAGER* g_managers[DK_INSTANCE_COUNT] = {};
DHT_RES_HANDLER g_dht_handler = nullptr;
KAD_RES_HANDLER g_kad_handler = nullptr;

int dk_manager_time_out(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
void dk_task_timeout(DK_TASK* task, const DK_TASK_LOGIC& logic);
void dk_task_destory(DK_TASK* task, const DK_TASK_LOGIC* logic);
int create_task(const DK_TASK_LOGIC& logic, const u8* target, u32 length, void* owner, DK_INSTANCE instance,
                DK_TASK** out);
bool clashes(const DK_TASK* task, const u8* target, u32 length, void* owner);
void uninit_pools();

// The setting is cut to its low 16 bits, the width of a UDP port.
u16 udp_port(DK_INSTANCE instance) {
    const DK_SETTINGS& s = dk_settings();
    return static_cast<u16>(instance == DK_INSTANCE_DHT ? s.dht_udp_port : s.kad_udp_port);
}

}  // namespace

// ---- module ----

int dk_init_module(void) {
    // Settings come first, and a failure here returns directly because nothing else has been set
    // up yet.
    int ret = dk_setting_init();
    if (ret != SUCCESS) return ret;
    // The protocol entries: the DHT's KRPC messages and KAD's packets.
    dht_message_init();
    const DK_PROTOCOL dht = dht_protocol_entry();
    dk_set_protocol(DK_INSTANCE_DHT, &dht);
    const DK_PROTOCOL kad = kad_protocol_entry();
    dk_set_protocol(DK_INSTANCE_KAD, &kad);
    // Every DHT datagram is read and written with the bencode library; a pool that exists is kept.
    ret = init_bc_slabs();
    // Each pool is attempted only if all earlier ones succeeded. On failure uninit_pools runs over
    // the whole set, not just the part that was made, so every uninit in it has to cope with a
    // pool that was never created.
    if (ret == SUCCESS) ret = k_node_init_pools();
    if (ret == SUCCESS) ret = fnh_init_pool();
    if (ret == SUCCESS) ret = kb_init_pool();
    if (ret == SUCCESS) ret = sh_init_pool();
    if (ret != SUCCESS) {
        uninit_pools();
        dk_set_protocol(DK_INSTANCE_KAD, nullptr);
        dk_set_protocol(DK_INSTANCE_DHT, nullptr);
        dk_setting_uninit();
    }
    return ret;
}

// The managers must go first: destroying them calls the tasks' logic through the protocol entries
// and gives up objects such as nodes and lookups. Pools, protocol entries and settings may
// disappear only after both instances are gone.
int dk_uninit_module(void) {
    dk_manager_destory(DK_INSTANCE_DHT);
    dk_manager_destory(DK_INSTANCE_KAD);
    uninit_pools();
    dk_set_protocol(DK_INSTANCE_DHT, nullptr);
    dk_set_protocol(DK_INSTANCE_KAD, nullptr);
    dk_setting_uninit();
    g_dht_handler = nullptr;
    g_kad_handler = nullptr;
    dht_set_local_tcp_port_source(nullptr);
    return SUCCESS;
}

int dk_force_close_res(void) { return sh_force_close(); }

// ---- searches ----

int dk_register_qeury(const u8* target, u32 length, void* owner, u32, u64 file_size, DK_INSTANCE instance) {
    if (target == nullptr || length == 0 || instance >= DK_INSTANCE_COUNT || dk_get_settings() == nullptr) return -1;
    if (g_managers[instance] == nullptr) {
        int ret = dk_manager_create(instance);
        if (ret != SUCCESS) return ret;
    }
    DK_MANAGER* manager = g_managers[instance];
    for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next)
        if (clashes(static_cast<const DK_TASK*>(n->element), target, length, owner)) return DK_ERR_QUERY_EXISTS;
    const DK_TASK_LOGIC& logic = dk_get_protocol(instance)->logic;
    DK_TASK* task = nullptr;
    int ret = create_task(logic, target, length, owner, instance, &task);
    if (ret != SUCCESS) return ret;
    ret = list_push(&manager->tasks, task);
    if (ret != SUCCESS) {
        // The task is still idle here, so this frees the target copy and the record without
        // calling the logic's uninit.
        dk_task_destory(task, &logic);
        return ret;
    }
    ret = logic.init(task);
    if (ret != SUCCESS) return ret;
    task->state = DK_TASK_RUNNING;
    // The file size matters to KAD alone; for a DHT search the argument is ignored.
    if (instance == DK_INSTANCE_KAD && logic.set_file_size != nullptr) logic.set_file_size(task, file_size);
    return SUCCESS;
}

// Ends the search of one owner. An unknown owner or an instance that does not run counts as
// success. The manager stays even if its list is now empty; the tick closes it after enough idle
// rounds.
int dk_unregister_qeury(void* owner, DK_INSTANCE instance) {
    DK_MANAGER* manager = dk_manager_ptr(instance);
    if (manager == nullptr) return SUCCESS;
    for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next) {
        auto* task = static_cast<DK_TASK*>(n->element);
        if (task->owner != owner) continue;
        // The list node is gone after this, so the loop has to end with the break below and must
        // not read n->next. One match is enough, because clashes refuses a second search with the
        // same owner.
        list_erase(&manager->tasks, n);
        const DK_PROTOCOL* protocol = dk_get_protocol(instance);
        dk_task_destory(task, protocol != nullptr ? &protocol->logic : nullptr);
        break;
    }
    return SUCCESS;
}

DK_TASK* dk_find_task(DK_INSTANCE instance, void* owner) {
    DK_MANAGER* manager = dk_manager_ptr(instance);
    if (manager == nullptr) return nullptr;
    for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next)
        if (static_cast<DK_TASK*>(n->element)->owner == owner) return static_cast<DK_TASK*>(n->element);
    return nullptr;
}

// ---- results ----

int dht_register_res_handler(DHT_RES_HANDLER handler) {
    // A null handler is allowed and switches delivery off; dht_res_nofity then drops results
    // silently and still returns success.
    g_dht_handler = handler;
    return SUCCESS;
}

int kad_register_res_handler(KAD_RES_HANDLER handler) {
    g_kad_handler = handler;
    return SUCCESS;
}

int dht_res_nofity(void* owner, u32 ip, u16 port) {
    if (g_dht_handler != nullptr) g_dht_handler(owner, ip, port);
    return SUCCESS;
}

int kad_res_nofity(void* owner, const u8* source_id, struct EMULE_TAG_LIST* tags) {
    if (g_kad_handler != nullptr) g_kad_handler(owner, source_id, tags);
    return SUCCESS;
}

int kad_add_routing_node(u32 ip, u16 port, u8 version) { return rt_ping_node(DK_INSTANCE_KAD, ip, port, version, 1); }

// Each address is used twice: it is pinged for the routing table and handed to the owner's search.
// The first error stops the walk, and addresses handled before it stay added. Without a search for
// this owner nothing is pinged at all.
int dht_add_routing_nodes(void* owner, LIST* nodes) {
    DK_TASK* task = dk_find_task(DK_INSTANCE_DHT, owner);
    if (task == nullptr || nodes == nullptr) return SUCCESS;
    for (LIST_NODE* n = nodes->next; n != nodes; n = n->next) {
        const auto* node = static_cast<const DK_PEER_ADDRESS*>(n->element);
        int ret = rt_ping_node(DK_INSTANCE_DHT, node->ip, node->port, 0, 1);
        if (ret == SUCCESS) ret = get_peers_add_node(dht_task_search(task), node->ip, node->port);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int dht_set_cfg_path(const char* directory) { return dk_setting_set_cfg_path(DK_INSTANCE_DHT, directory); }

int kad_set_cfg_path(const char* directory) { return dk_setting_set_cfg_path(DK_INSTANCE_KAD, directory); }

// ---- instances ----

DK_MANAGER* dk_manager_ptr(DK_INSTANCE instance) {
    // The range test makes any instance value acceptable, so callers only need to check for null.
    return instance < DK_INSTANCE_COUNT ? g_managers[instance] : nullptr;
}

// Builds an instance in the order socket, routing table, slot, timer, and undoes the finished
// steps in reverse when one fails. If the table cannot be created, only the socket handler and the
// record are given up; if the timer cannot start, the slot is cleared and the table destroyed as
// well.
int dk_manager_create(DK_INSTANCE instance) {
    if (instance >= DK_INSTANCE_COUNT || g_managers[instance] != nullptr) return -1;
    const DK_PROTOCOL* protocol = dk_get_protocol(instance);
    if (protocol == nullptr) return DK_ERR_NO_PROTOCOL;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(DK_MANAGER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* manager = static_cast<DK_MANAGER*>(block);
    yb_memset(manager, 0, sizeof(*manager));
    list_init(&manager->tasks);
    manager->instance = instance;
    ret = sh_create(instance, udp_port(instance), protocol->packet_handler);
    if (ret != SUCCESS) {
        yb_free(manager);
        return ret;
    }
    ret = dk_routing_table_create(instance);
    if (ret == SUCCESS) {
        g_managers[instance] = manager;
        u32 interval = dk_settings().time_out_interval;
        // The interval is raised to at least one tick of the timer wheel, so a setting of 0
        // becomes TIMER_TICK_MS.
        if (interval < TIMER_TICK_MS) interval = TIMER_TICK_MS;
        ret = yb_pass_up(
            start_timer(dk_manager_time_out, MSG_NOTICE_FOREVER, interval, instance, nullptr, &manager->timer_id));
        if (ret != SUCCESS) {
            g_managers[instance] = nullptr;
            dk_routing_table_destory(instance);
        }
    }
    if (ret != SUCCESS) {
        sh_try_destory(instance);
        yb_free(manager);
    }
    return ret;
}

// Takes the instance down while its slot is still filled, so the tasks' uninit can still find the
// manager, but the routing table and the socket handler were already told to go. The slot is
// cleared before the record is freed, so no later lookup gets a dangling pointer.
int dk_manager_destory(DK_INSTANCE instance) {
    DK_MANAGER* manager = dk_manager_ptr(instance);
    if (manager == nullptr) return SUCCESS;
    dk_routing_table_destory(instance);
    sh_try_destory(instance);
    const DK_PROTOCOL* protocol = dk_get_protocol(instance);
    void* task = nullptr;
    while (list_pop(&manager->tasks, &task) == SUCCESS && task != nullptr)
        dk_task_destory(static_cast<DK_TASK*>(task), protocol != nullptr ? &protocol->logic : nullptr);
    if (manager->timer_id != 0) cancel_timer(manager->timer_id);
    g_managers[instance] = nullptr;
    yb_free(manager);
    return SUCCESS;
}

namespace {

// The instance's tick. Its user word names the instance, so a cancelled or stale tick never
// touches a record.
int dk_manager_time_out(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result == MSG_CANCELLED) return SUCCESS;
    const DK_INSTANCE instance = info->device_id;
    DK_MANAGER* manager = dk_manager_ptr(instance);
    // The id comparison covers an instance that was destroyed and created again: a late tick of
    // the old timer finds the new manager but does not carry its timer id.
    if (manager == nullptr || manager->timer_id != msg_id) return SUCCESS;
    manager->tick_count++;
    // Without searches only the first empty tick still ticks the routing table.
    if (manager->idle_count == 0) rt_update(rt_ptr(instance));
    const DK_PROTOCOL* protocol = dk_get_protocol(instance);
    if (protocol != nullptr)
        for (LIST_NODE* n = manager->tasks.next; n != &manager->tasks; n = n->next)
            dk_task_timeout(static_cast<DK_TASK*>(n->element), protocol->logic);
    if (manager->tasks.next != &manager->tasks) {
        manager->idle_count = 0;
        return SUCCESS;
    }
    // Counts consecutive empty ticks, since any search resets the count to 0. With a limit of 3,
    // the fourth empty tick destroys the instance. The manager is freed by that call, so nothing
    // may use it afterwards.
    if (++manager->idle_count > dk_settings().manager_idle_count) dk_manager_destory(instance);
    return SUCCESS;
}

// Runs one task for one tick. The state is read again after update, so a search that finishes
// there begins its pause in the same tick. With res_query_interval 3, the finishing tick counts as
// the first, ticks two and three wait, and the fourth starts the search anew.
void dk_task_timeout(DK_TASK* task, const DK_TASK_LOGIC& logic) {
    if (task->state == DK_TASK_RUNNING) logic.update(task);
    if (task->state != DK_TASK_DONE) return;
    if (task->done_ticks == 0) logic.uninit(task);
    if (++task->done_ticks <= dk_settings().res_query_interval) return;
    if (logic.init(task) == SUCCESS) task->state = DK_TASK_RUNNING;
    task->done_ticks = 0;
}

// Only a running task needs uninit; an idle one was never started. The target is freed before the
// logic's destory, because the record holding the pointer is gone after that call.
void dk_task_destory(DK_TASK* task, const DK_TASK_LOGIC* logic) {
    if (logic != nullptr && task->state == DK_TASK_RUNNING) logic->uninit(task);
    task->state = DK_TASK_IDLE;
    yb_free(task->target);
    task->target = nullptr;
    if (logic != nullptr) logic->destory(task);
}

// The protocol's logic allocates the record, so it can be larger than DK_TASK; the common fields
// are filled in here. The target is copied, and the caller may release its own buffer afterwards.
// The output is set only on success.
int create_task(const DK_TASK_LOGIC& logic, const u8* target, u32 length, void* owner, DK_INSTANCE instance,
                DK_TASK** out) {
    DK_TASK* task = nullptr;
    int ret = logic.create(&task);
    if (ret != SUCCESS) return ret;
    void* copy = nullptr;
    ret = yb_malloc(length, &copy);
    if (ret != SUCCESS) {
        // The record has no target yet, so the logic's destory is called directly and not through
        // dk_task_destory.
        logic.destory(task);
        return yb_pass_up(ret);
    }
    memcpy(copy, target, length);
    task->instance = instance;
    task->target = static_cast<u8*>(copy);
    task->target_length = length;
    task->owner = owner;
    task->state = DK_TASK_IDLE;
    task->done_ticks = 0;
    *out = task;
    return SUCCESS;
}

// The order of the tests matters: memcmp runs only when both lengths are equal and so stays within
// both targets. Because a differing length also clashes, all searches listed in an instance share
// one target length: beside a 20-byte target, a 32-byte one is refused.
bool clashes(const DK_TASK* task, const u8* target, u32 length, void* owner) {
    return task->owner == owner || task->target_length != length || memcmp(task->target, target, length) == 0;
}

// The exact reverse of the order in dk_init_module, so a pool is released before those that were
// set up ahead of it.
void uninit_pools() {
    sh_uninit_pool();
    kb_uninit_pool();
    fnh_uninit_pool();
    k_node_uninit_pools();
    uninit_bc_slabs();
}

}  // namespace
