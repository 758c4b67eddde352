// Node ids, routing-table entries and candidates of the DHT and KAD node, their pools and the own id.
// Engine thread only.

#include "engine/dht/k_node.h"

#include <string.h>

#include <initializer_list>

#include "engine/dht/dk_errors.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/crc16.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"

namespace {

// Record pools, in the order they are made.
SLAB* g_k_node_pool = nullptr;
SLAB* g_kad_node_pool = nullptr;
SLAB* g_node_info_pool = nullptr;
SLAB* g_kad_node_info_pool = nullptr;

// Fills the K_NODE part shared by both entry kinds. Only the id copy can fail and it comes first,
// so on an error the caller has just the record to give back.
int fill_entry(K_NODE* node, const u8* id, u32 length, u32 ip, u16 port) {
    int ret = k_distance_init(&node->id, id, length);
    if (ret != SUCCESS) return ret;
    node->ip = ip;
    node->port = port;
    u32 now = 0;
    yb_time(&now);
    node->last_seen = now;
    node->old_count = 0;
    return SUCCESS;
}

}  // namespace

// ---- ids and distances ----

int k_distance_init(K_DISTANCE* out, const u8* bytes, u32 length) {
    bitmap_init(out);
    // Tested before the null check, so that copying an empty value, with null bits and length 0,
    // succeeds and gives an empty value.
    if (length == 0) return SUCCESS;
    if (bytes == nullptr) return ERR_INVALID_ARGUMENT;
    // The bit count is derived from the bytes: 20 bytes make 160 bits, 16 make 128.
    return bitmap_from_bits(out, bytes, length, length * 8);
}

// Storage that out already holds is not freed; release it with k_distance_uninit first.
int k_distance_copy(K_DISTANCE* out, const K_DISTANCE* src) {
    return k_distance_init(out, src->bits, k_distance_length(src));
}

void k_distance_uninit(K_DISTANCE* distance) { bitmap_uninit(distance); }

u32 k_distance_length(const K_DISTANCE* distance) { return distance->bits == nullptr ? 0 : distance->bit_count / 8; }

bool k_distance_is_none(const K_DISTANCE* distance) { return distance->bits == nullptr; }

int k_distance_xor(const K_DISTANCE* a, const K_DISTANCE* b, K_DISTANCE* out) {
    // out is reset before a and b are read, so it must be neither of them.
    bitmap_init(out);
    // The none tests are needed besides the length test, because two empty values have the same
    // length 0.
    if (k_distance_is_none(a) || k_distance_is_none(b) || k_distance_length(a) != k_distance_length(b))
        return ERR_INVALID_ARGUMENT;
    return yb_pass_up(bitmap_xor(a, b, out));
}

// Byte order from the top makes memcmp a numeric comparison: 01 FF orders before 02 00. The length
// comes from a alone, so b must have at least as many bytes.
int k_distance_compare(const K_DISTANCE* a, const K_DISTANCE* b) {
    return memcmp(a->bits, b->bits, k_distance_length(a));
}

// ---- routing-table entries ----

int k_node_create(const u8* id, u32 length, u32 ip, u16 port, K_NODE** out) {
    *out = nullptr;
    if (id == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    K_NODE* node = nullptr;
    int ret = mpool_take_record(g_k_node_pool, &node);
    if (ret != SUCCESS) return ret;
    ret = fill_entry(node, id, length, ip, port);
    if (ret != SUCCESS) {
        mpool_free_slip(g_k_node_pool, node);
        return ret;
    }
    *out = node;
    return SUCCESS;
}

// Built like k_node_create but from the KAD pool, so the entry must be freed with kad_node_destory
// and not with k_node_destory.
int kad_node_create(const u8* id, u32 length, u32 ip, u16 udp_port, u16 tcp_port, u8 version, KAD_NODE** out) {
    *out = nullptr;
    if (id == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    KAD_NODE* node = nullptr;
    int ret = mpool_take_record(g_kad_node_pool, &node);
    if (ret != SUCCESS) return ret;
    ret = fill_entry(&node->node, id, length, ip, udp_port);
    if (ret != SUCCESS) {
        mpool_free_slip(g_kad_node_pool, node);
        return ret;
    }
    node->tcp_port = tcp_port;
    node->version = version;
    *out = node;
    return SUCCESS;
}

int k_node_destory(K_NODE* node) {
    if (node == nullptr) return SUCCESS;
    k_distance_uninit(&node->id);
    return mpool_free_slip(g_k_node_pool, node);
}

// Takes the embedded K_NODE so that it fits K_NODE_DESTORYER. The cast back holds because node is
// the first member of KAD_NODE, and only for entries made by kad_node_create.
int kad_node_destory(K_NODE* node) {
    if (node == nullptr) return SUCCESS;
    k_distance_uninit(&node->id);
    return mpool_free_slip(g_kad_node_pool, reinterpret_cast<KAD_NODE*>(node));
}

K_NODE_DESTORYER k_node_destoryer(DK_INSTANCE instance) {
    if (instance == DK_INSTANCE_DHT) return k_node_destory;
    return instance == DK_INSTANCE_KAD ? kad_node_destory : nullptr;
}

u8 k_node_version(DK_INSTANCE instance, const K_NODE* node) {
    // The instance must match the entry's real kind: a plain K_NODE has no version field behind it
    // to read.
    return instance == DK_INSTANCE_KAD ? reinterpret_cast<const KAD_NODE*>(node)->version : 0;
}

// ---- candidates ----

int dht_node_info_creater(u32 ip, u16 port, u8, const u8*, u32, void** out) {
    *out = nullptr;
    NODE_INFO* info = nullptr;
    int ret = mpool_take_record(g_node_info_pool, &info);
    if (ret != SUCCESS) return ret;
    *info = NODE_INFO{ip, port, 0};
    *out = info;
    return SUCCESS;
}

int kad_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_length, void** out) {
    *out = nullptr;
    // The length matters only when an id is given; with a null id it is ignored and the candidate
    // keeps a null id.
    if (id != nullptr && id_length != DK_KAD_ID_LENGTH) return DK_ERR_BAD_ID_LENGTH;
    void* copy = nullptr;
    if (id != nullptr) {
        int ret = yb_malloc(DK_KAD_ID_LENGTH, &copy);
        if (ret != SUCCESS) return yb_pass_up(ret);
        memcpy(copy, id, DK_KAD_ID_LENGTH);
    }
    KAD_NODE_INFO* info = nullptr;
    int ret = mpool_take_record(g_kad_node_info_pool, &info);
    if (ret != SUCCESS) {
        // The id was copied before the record was taken, so nothing else owns the copy yet and it
        // must be released here.
        yb_free(copy);
        return ret;
    }
    info->info = NODE_INFO{ip, port, 0};
    info->id = static_cast<u8*>(copy);
    info->version = version;
    *out = info;
    return SUCCESS;
}

int dht_node_info_destoryer(void* candidate) {
    return candidate == nullptr ? SUCCESS : mpool_free_slip(g_node_info_pool, candidate);
}

int kad_node_info_destoryer(void* candidate) {
    if (candidate == nullptr) return SUCCESS;
    // The id pointer lives in the record, so it is freed before the record returns to the pool.
    yb_free(static_cast<KAD_NODE_INFO*>(candidate)->id);
    return mpool_free_slip(g_kad_node_info_pool, candidate);
}

DK_NODE_INFO_CREATER dk_node_info_creater(DK_INSTANCE instance) {
    if (instance == DK_INSTANCE_DHT) return dht_node_info_creater;
    return instance == DK_INSTANCE_KAD ? kad_node_info_creater : nullptr;
}

DK_NODE_INFO_DESTORYER dk_node_info_destoryer(DK_INSTANCE instance) {
    if (instance == DK_INSTANCE_DHT) return dht_node_info_destoryer;
    return instance == DK_INSTANCE_KAD ? kad_node_info_destoryer : nullptr;
}

// ---- own id ----

int k_node_generate_id(u8* buffer, u32 length) {
    enum { kMinLength = 10, kHexOffset = 3 };
    if (buffer == nullptr || length < kMinLength) return -1;
    memset(buffer, 'X', length);
    u8 mac[PEER_MAC_LEN];
    int mac_length = sizeof(mac);
    if (get_physical_address(mac, &mac_length) == SUCCESS)
        str2hex(mac, PEER_MAC_LEN, reinterpret_cast<char*>(buffer) + kHexOffset, static_cast<int>(length - kHexOffset));
    memcpy(buffer, "EMB", 3);
    u16 check = yb_get_crc16(buffer, static_cast<int>(length - 2));
    // The complement marks a private address within the same two bytes: a checksum of 0x1234 is
    // stored as 34 12, its complement 0xEDCB as CB ED.
    if (yb_is_in_nat(yb_get_local_ip())) check = static_cast<u16>(~check);
    buffer[length - 2] = static_cast<u8>(check & 0xFF);
    buffer[length - 1] = static_cast<u8>(check >> 8);
    return SUCCESS;
}

// ---- pools ----

int k_node_init_pools(void) {
    struct Pool {
        SLAB** slab;
        u32 size;
    };
    const Pool pools[] = {{&g_k_node_pool, sizeof(K_NODE)},
                          {&g_kad_node_pool, sizeof(KAD_NODE)},
                          {&g_node_info_pool, sizeof(NODE_INFO)},
                          {&g_kad_node_info_pool, sizeof(KAD_NODE_INFO)}};
    for (const Pool& pool : pools) {
        int ret = mpool_create_slab(pool.size, 256, 0, pool.slab);
        if (ret != SUCCESS) {
            // Pools not made yet are still null and are skipped there, so a partial start is
            // undone completely.
            k_node_uninit_pools();
            return yb_pass_up(ret);
        }
    }
    return SUCCESS;
}

int k_node_uninit_pools(void) {
    // Goes in the reverse order of creation and nulls each pointer, which makes a repeated call
    // harmless.
    for (SLAB** slab : {&g_kad_node_info_pool, &g_node_info_pool, &g_kad_node_pool, &g_k_node_pool}) {
        if (*slab != nullptr) mpool_destory_slab(*slab);
        *slab = nullptr;
    }
    return SUCCESS;
}
