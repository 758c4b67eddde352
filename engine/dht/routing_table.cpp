// The routing table of an instance: creation, its tick, its routing lookups and its node file.
// Engine thread only; the node file is small (at most a few kilobytes) and read or written at once.

#include "engine/dht/routing_table.h"

#include <string.h>

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_protocol.h"
#include "engine/dht/dk_setting.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// One slot per instance. It is filled once nothing in the creation can fail any more and cleared
// just before the table is freed, so rt_ptr gives a complete table or null.
ROUTING_TABLE* g_tables[DK_INSTANCE_COUNT] = {};

const char* cfg_path(DK_INSTANCE instance) {
    return instance == DK_INSTANCE_DHT ? dk_settings().dht_cfg_path : dk_settings().kad_cfg_path;
}

void root_node_step(ROUTING_TABLE* table);
void start_self_lookup(ROUTING_TABLE* table);
void ping_old_entries(ROUTING_TABLE* table);
void refresh_empty_buckets(ROUTING_TABLE* table);
void tick_lookups(ROUTING_TABLE* table);
void destroy_lookups(ROUTING_TABLE* table);
bool has_lookup_toward(const ROUTING_TABLE* table, const K_DISTANCE* target);

// Whole reads of a file through a small buffer.
class FileReader {
public:
    // The descriptor is borrowed: the caller's FileHandle has to outlive the reader.
    explicit FileReader(int fd) : fd_(fd) {}
    // False when fewer than `length` bytes are left or a read fails.
    bool take(void* out, u32 length) {
        auto* to = static_cast<u8*>(out);
        while (length > 0) {
            if (pos_ == end_ && !refill()) return false;
            // A record may straddle two reads. In a KAD file, 16 + 4 bytes of head and 143 records
            // of 7 end at byte 1021, so with full 1024-byte reads the next record takes 3 bytes
            // from this buffer and 4 after the refill.
            u32 n = end_ - pos_ < length ? end_ - pos_ : length;
            memcpy(to, buffer_ + pos_, n);
            pos_ += n;
            to += n;
            length -= n;
        }
        return true;
    }

private:
    // Called when the buffer is used up, so overwriting it loses nothing. A read of 0 bytes is the
    // end of the file and counts as a failure, which lets take() report a short file and a read
    // error alike.
    bool refill() {
        u32 got = 0;
        if (yb_read(fd_, buffer_, sizeof(buffer_), &got) != SUCCESS || got == 0) return false;
        pos_ = 0;
        end_ = got;
        return true;
    }
    int fd_;
    u8 buffer_[RT_SAVE_BUFFER_SIZE];
    u32 pos_ = 0;
    u32 end_ = 0;
};

}  // namespace

// ---- create and destroy ----

int dk_routing_table_create(DK_INSTANCE instance) {
    if (instance >= DK_INSTANCE_COUNT || g_tables[instance] != nullptr) return -1;
    const DK_PROTOCOL* protocol = dk_get_protocol(instance);
    if (protocol == nullptr) return -1;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(ROUTING_TABLE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* table = static_cast<ROUTING_TABLE*>(block);
    yb_memset(table, 0, sizeof(*table));
    const DK_SETTINGS& s = dk_settings();
    const bool dht = instance == DK_INSTANCE_DHT;
    // The limits are kept in the table itself, so the pointer handed to the trie's root stays
    // valid as long as the table does.
    table->para = BUCKET_PARA{dht ? s.dht_bucket_max_level : s.kad_bucket_max_level,
                              dht ? s.dht_bucket_min_level : s.kad_bucket_min_level,
                              dht ? s.dht_bucket_k : s.kad_bucket_k, s.can_split_max_distance, instance};
    ret = kb_create_root(&table->para, &table->root);
    if (ret != SUCCESS) {
        yb_free(table);
        return ret;
    }
    ph_init(&table->ping, instance, protocol->build_ping);
    list_init(&table->lookups);
    bitmap_init(&table->own_id);
    table->instance = instance;
    table->state = RT_STARTING;
    g_tables[instance] = table;
    // The step comes first because it gives the table its own id, without which no node can be
    // added. tick_count is still 0 here and rt_update raises it to 1, so the same step does not
    // run twice unless the interval is 1.
    root_node_step(table);
    rt_update(table);
    return SUCCESS;
}

int dk_routing_table_destory(DK_INSTANCE instance) {
    ROUTING_TABLE* table = rt_ptr(instance);
    if (table == nullptr) return SUCCESS;
    // Saving comes first: it needs the own id and the trie, which the next lines release.
    rt_save_to_cfg(table);
    k_distance_uninit(&table->own_id);
    ph_uninit(&table->ping);
    destroy_lookups(table);
    kb_destory(table->root);
    g_tables[instance] = nullptr;
    yb_free(table);
    return SUCCESS;
}

// ---- queries ----

ROUTING_TABLE* rt_ptr(DK_INSTANCE instance) { return instance < DK_INSTANCE_COUNT ? g_tables[instance] : nullptr; }

const K_DISTANCE* rt_get_local_id(const ROUTING_TABLE* table) { return &table->own_id; }

int rt_is_ready(DK_INSTANCE instance) {
    const ROUTING_TABLE* table = rt_ptr(instance);
    return table != nullptr && table->state == RT_READY ? 1 : 0;
}

int rt_distance_calc(DK_INSTANCE instance, const K_DISTANCE* id, K_DISTANCE* out) {
    // Set before the checks, so that `out` is an initialised value on the -1 return too.
    bitmap_init(out);
    const ROUTING_TABLE* table = rt_ptr(instance);
    if (table == nullptr || k_distance_is_none(&table->own_id)) return -1;
    return k_distance_xor(&table->own_id, id, out);
}

u32 rt_node_count(const ROUTING_TABLE* table) { return kb_node_count(table->root); }

int rt_add_rout_node(ROUTING_TABLE* table, K_NODE* entry) {
    if (table == nullptr || entry == nullptr || k_distance_is_none(&table->own_id)) return -1;
    return kb_add_node(table->root, &table->own_id, entry);
}

int rt_get_nearest_nodes(ROUTING_TABLE* table, const K_DISTANCE* target, LIST* out, u32* count) {
    if (table == nullptr || k_distance_is_none(&table->own_id)) return -1;
    K_DISTANCE key;
    // The trie is searched by distance from the own id, not by id, so the target is converted
    // first. With short ids, own 1010 and target 1000 give the key 0010; the own id as target
    // gives all zeros, the nearest end of the trie.
    int ret = k_distance_xor(&table->own_id, target, &key);
    if (ret != SUCCESS) return ret;
    ret = kb_get_nearst_node(table->root, &key, out, count);
    k_distance_uninit(&key);
    return ret;
}

int rt_ping_node(DK_INSTANCE instance, u32 ip, u16 port, u8 version, int force) {
    ROUTING_TABLE* table = rt_ptr(instance);
    if (table == nullptr) return DK_ERR_NO_ROUTING_TABLE;
    // A ready table no longer needs unsolicited candidates, so an unforced ping is dropped and
    // reported as SUCCESS.
    if (force == 0 && table->state == RT_READY) return SUCCESS;
    return ph_ping_node(&table->ping, ip, port, version);
}

// ---- tick ----

int rt_update(ROUTING_TABLE* table) {
    const DK_SETTINGS& s = dk_settings();
    // Counted once: the decisions below all use the size the table had when the tick began.
    const u32 n = rt_node_count(table);
    table->tick_count++;
    // Both bounds are exclusive. With a ping_inited_node_num of 10 and an avg_node_num of 50, the
    // self lookup starts at 11 to 49 nodes; a table that goes from 10 to 50 between two ticks
    // becomes ready without one.
    if (table->state == RT_STARTING && n > s.ping_inited_node_num && n < s.avg_node_num) {
        start_self_lookup(table);
        table->state = RT_SELF_LOOKUP;
    }
    // An interval of 0 turns the step off, and the test also keeps the modulo from dividing by
    // zero.
    if (s.root_node_interval != 0 && table->tick_count % s.root_node_interval == 0) root_node_step(table);
    if (s.ping_tick_cycle != 0) {
        if (table->tick_count % s.ping_tick_cycle == 0) ping_old_entries(table);
        // Runs after the old-entry scan, so pings queued by the scan can leave in the same tick. A
        // ping_tick_cycle of 0 stops the sending as well as the scan.
        ph_update(&table->ping);
    }
    if (n < s.avg_node_num) {
        if (n > s.ping_inited_node_num) refresh_empty_buckets(table);
    } else {
        table->state = RT_READY;
    }
    // Last, so that a lookup started above gets its first update in this tick.
    tick_lookups(table);
    return SUCCESS;
}

// ---- node file ----

int rt_save_to_cfg(ROUTING_TABLE* table) {
    // Without an own id there is nothing to measure nearness from, and the file would lack its
    // first field.
    const u32 id_length = k_distance_length(&table->own_id);
    if (id_length == 0) return -1;
    FileHandle file;
    int ret = file.open(cfg_path(table->instance), YB_OPEN_CREATE_RDWR);
    if (ret != SUCCESS) return ret;
    const int fd = file.fd();
    const bool kad = table->instance == DK_INSTANCE_KAD;
    LIST nearest;
    list_init(&nearest);
    // In and out value: the limit on entries going in, the unused rest coming out. The number
    // written to the file is therefore taken from the list's size.
    u32 room = kad ? dk_settings().kad_peer_save_num : dk_settings().dht_peer_save_num;
    // The own id as the target: the walk gives the entries nearest to this box first.
    ret = rt_get_nearest_nodes(table, &table->own_id, &nearest, &room);
    char buffer[RT_SAVE_BUFFER_SIZE];
    u32 used = 0;
    const u32 count = list_size(&nearest);
    if (ret == SUCCESS) ret = yb_write_save_to_buffer(fd, buffer, sizeof(buffer), &used,
                                                      table->own_id.bits, id_length);
    if (ret == SUCCESS)
        ret = yb_write_save_to_buffer(fd, buffer, sizeof(buffer), &used, &count, sizeof(count));
    for (LIST_NODE* n = nearest.next; n != &nearest && ret == SUCCESS; n = n->next) {
        const auto* entry = static_cast<const K_NODE*>(n->element);
        // Sized for the larger KAD record. A DHT record is its first 6 bytes, which leaves out the
        // version.
        u8 record[RT_KAD_RECORD_SIZE];
        memcpy(record, &entry->ip, 4);
        memcpy(record + 4, &entry->port, 2);
        record[6] = k_node_version(table->instance, entry);
        ret = yb_write_save_to_buffer(fd, buffer, sizeof(buffer), &used, record,
                                      kad ? RT_KAD_RECORD_SIZE : RT_DHT_RECORD_SIZE);
    }
    // Writes what is still buffered after the last record. A DHT file of 100 nodes has 20 + 4 +
    // 100 * 6 = 624 bytes and fits in the buffer whole.
    if (ret == SUCCESS && used > 0) ret = yb_write_all(fd, buffer, used);
    // Releases the list's links; the entries stay with the trie.
    list_clear(&nearest);
    return ret;
}

int rt_load_from_cfg(ROUTING_TABLE* table) {
    const u32 id_length = dk_id_length(table->instance);
    // Sized for the longer DHT id; the 16-byte KAD id uses the front part.
    u8 id[DK_DHT_ID_LENGTH];
    FileHandle file;
    const bool opened = file.open(cfg_path(table->instance), YB_OPEN_CREATE_RDWR) == SUCCESS;
    FileReader reader(file.fd());
    // A file that did not open is not read at all. After a short read the id is generated over its
    // full length, so no bytes of a cut id remain.
    if (!opened || !reader.take(id, id_length)) k_node_generate_id(id, id_length);
    K_DISTANCE own_id;
    // The new id is built before the old one is released, so a failure here leaves the table with
    // the id it had. The assignment below hands the bits over to the table, which is why the local
    // is not released.
    int ret = k_distance_init(&own_id, id, id_length);
    if (ret != SUCCESS) return ret;
    k_distance_uninit(&table->own_id);
    table->own_id = own_id;
    if (!opened) return SUCCESS;
    // The count is not trusted as a size: nothing is allocated from it, and the loop also ends at
    // the first record that cannot be read whole or when the ping queue is full.
    u32 count = 0;
    if (!reader.take(&count, sizeof(count))) return SUCCESS;
    const bool kad = table->instance == DK_INSTANCE_KAD;
    const u32 limit = dk_settings().max_wait_ping_num;
    for (u32 i = 0; i < count; ++i) {
        u8 record[RT_KAD_RECORD_SIZE] = {};
        if (!reader.take(record, kad ? RT_KAD_RECORD_SIZE : RT_DHT_RECORD_SIZE)) break;
        u32 ip = 0;
        u16 port = 0;
        memcpy(&ip, record, 4);
        memcpy(&port, record + 4, 2);
        ret = ph_ping_node(&table->ping, ip, port, kad ? record[6] : 0);
        if (ret != SUCCESS) return ret;
        // Pings beyond the queue's bound would be dropped: the rest of a long file is not read.
        if (list_size(&table->ping.waiting) > limit) break;
    }
    return SUCCESS;
}

namespace {

// Tick 0 and every dk_setting._root_node_interval ticks: a started table keeps its nodes in the
// file; a starting one reads the file again and pings the bootstrap routers, a limited number of
// times.
void root_node_step(ROUTING_TABLE* table) {
    if (table->state != RT_STARTING) {
        rt_save_to_cfg(table);
        return;
    }
    // Counts the loads, not the pings. Once the limit is reached, a table still starting does no
    // more loads or bootstrap pings.
    if (table->root_ping_count >= dk_settings().ping_root_node_max_times) return;
    rt_load_from_cfg(table);
    if (table->instance == DK_INSTANCE_DHT) ph_ping_dht_boot_host(&table->ping);
    table->root_ping_count++;
}

void start_self_lookup(ROUTING_TABLE* table) {
    FIND_NODE_HANDLER* lookup = nullptr;
    if (fnh_create(&lookup) != SUCCESS) return;
    // The table's list owns the lookup after the push. The tests run left to right, so a failed
    // init skips the push and the lookup is destroyed here.
    if (fnh_init(table->instance, lookup, table->own_id.bits, k_distance_length(&table->own_id), 0) != SUCCESS ||
        list_push(&table->lookups, lookup) != SUCCESS)
        fnh_destory(lookup);
}

void ping_old_entries(ROUTING_TABLE* table) {
    const DK_SETTINGS& s = dk_settings();
    if (s.once_ping_num == 0) return;
    u32 now = 0;
    // The clock's result is passed on with the time, so that a `now` left at 0 can be told from a
    // real reading.
    const bool clock_ok = yb_time(&now) == SUCCESS;
    LIST old;
    list_init(&old);
    kb_get_old_node_list(table->root, clock_ok, now, dk_node_old_time(), s.node_max_old_time, &old);
    // Entries stay in the trie while they are pinged; what is queued is a new candidate made from
    // the address, port and version. The result is ignored, as a full queue just leaves the entry
    // for a later scan.
    for (LIST_NODE* n = old.next; n != &old; n = n->next) {
        const auto* entry = static_cast<const K_NODE*>(n->element);
        ph_ping_node(&table->ping, entry->ip, entry->port, k_node_version(table->instance, entry));
    }
    list_clear(&old);
}

void refresh_empty_buckets(ROUTING_TABLE* table) {
    const DK_SETTINGS& s = dk_settings();
    const u32 cycle = s.find_empty_bucket_cycle;
    // Fires in the middle of the cycle, not at its start: a cycle of 60 gives ticks 30, 90, 150. A
    // cycle of 1 gives 0 on both sides and fires on each tick.
    if (cycle == 0 || table->tick_count % cycle != cycle / 2) return;
    const u32 running = list_size(&table->lookups);
    // Routing lookups of both kinds count against the limit. With a maximum of 8 and 3 running, at
    // most 5 leaves are taken; this test also keeps the unsigned subtraction below from wrapping.
    if (running >= s.empty_bucket_find_node_max_num) return;
    LIST leaves;
    list_init(&leaves);
    kb_get_empty_leaves(table->root, s.empty_bucket_find_node_max_num - running, &leaves);
    for (LIST_NODE* n = leaves.next; n != &leaves; n = n->next) {
        K_DISTANCE target;
        if (kb_get_refresh_target(static_cast<const K_BUCKET*>(n->element), &target) != SUCCESS) continue;
        FIND_NODE_HANDLER* lookup = nullptr;
        // A bucket that is still empty from an earlier round may have a lookup under way, and a
        // second one toward the same target is not started. `lookup` stays null in that case,
        // which the cleanup below relies on.
        bool kept = !has_lookup_toward(table, &target) && fnh_create(&lookup) == SUCCESS;
        kept = kept && fnh_init(table->instance, lookup, nullptr, 0, 0) == SUCCESS &&
               fnh_set_target(lookup, &target) == SUCCESS && list_push(&table->lookups, lookup) == SUCCESS;
        if (!kept && lookup != nullptr) fnh_destory(lookup);
        k_distance_uninit(&target);
    }
    list_clear(&leaves);
}

void tick_lookups(ROUTING_TABLE* table) {
    for (LIST_NODE* n = table->lookups.next; n != &table->lookups;) {
        // Taken before the update, because an ended lookup's link is erased in this round.
        LIST_NODE* next = n->next;
        auto* lookup = static_cast<FIND_NODE_HANDLER*>(n->element);
        fnh_update(lookup);
        if (fnh_get_status(lookup) == FIND_NODE_ENDED) {
            list_erase(&table->lookups, n);
            fnh_destory(lookup);
        }
        n = next;
    }
}

void destroy_lookups(ROUTING_TABLE* table) {
    void* lookup = nullptr;
    while (list_pop(&table->lookups, &lookup) == SUCCESS && lookup != nullptr)
        fnh_destory(static_cast<FIND_NODE_HANDLER*>(lookup));
}

bool has_lookup_toward(const ROUTING_TABLE* table, const K_DISTANCE* target) {
    for (LIST_NODE* n = table->lookups.next; n != &table->lookups; n = n->next) {
        const auto* lookup = static_cast<const FIND_NODE_HANDLER*>(n->element);
        // Lengths come first, so the comparison sees ids of equal length.
        if (k_distance_length(&lookup->target) == k_distance_length(target) &&
            k_distance_compare(&lookup->target, target) == 0)
            return true;
    }
    return false;
}

}  // namespace
