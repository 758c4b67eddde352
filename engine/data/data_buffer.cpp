// The receive-buffer pool: take and give back buffers by size class, capping what is allocated in
// all and caching freed buffers only while the total is small. Engine thread only.

#include "engine/data/data_buffer.h"

#include <string.h>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/range.h"
#include "platform/settings.h"

namespace {

// Hands out buffers sized in whole units, with one free list per size class, and links cached
// buffers through their own first bytes. A take rounds the length up to a class, prefers a cached
// buffer and otherwise allocates while the total is below the cap. A give-back caches or frees
// depending on that same total, which counts buffers in use and cached ones together. The dm_
// functions work on one shared pool, which copies the settings when it is created, so these are
// read first.
constexpr u32 kDefaultMinBlock = 1;
constexpr u32 kDefaultMaxBlock = 5;
constexpr u32 kDefaultMaxCacheBufferSize = 1048576;
constexpr u32 kDefaultMaxAllocBufferSize = 8388608;

struct PoolSettings {
    u32 min_block = kDefaultMinBlock;
    u32 max_block = kDefaultMaxBlock;
    u32 max_cache_buffer_size = kDefaultMaxCacheBufferSize;
    u32 max_alloc_buffer_size = kDefaultMaxAllocBufferSize;
};

PoolSettings g_settings;
DATA_BUFFER g_pool;
DATA_BUFFER_EXHAUSTED_HANDLER g_exhausted_handler = nullptr;
bool g_in_exhausted_handler = false;

int read_u32_setting(const char* name, u32 default_value, u32* out);
int pool_take(DATA_BUFFER* pool, u32* length, u8** buffer);
int pool_give_back(DATA_BUFFER* pool, u32 buffer_length, u8** buffer);
void run_exhausted_handler();

}  // namespace

int get_data_buffer_cfg_parameter(void) {
    // Read into a local copy, so an error leaves the settings in force untouched.
    PoolSettings read;
    int ret = read_u32_setting("data_buffer.min_block", kDefaultMinBlock, &read.min_block);
    if (ret == SUCCESS) ret = read_u32_setting("data_buffer.max_block", kDefaultMaxBlock, &read.max_block);
    if (ret == SUCCESS)
        ret = read_u32_setting("data_buffer.max_cache_buffer_size", kDefaultMaxCacheBufferSize,
                               &read.max_cache_buffer_size);
    if (ret == SUCCESS)
        ret = read_u32_setting("data_buffer.max_alloc_buffer_size", kDefaultMaxAllocBufferSize,
                               &read.max_alloc_buffer_size);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Classes that make no pool would refuse every buffer; the built-in classes serve instead.
    if (read.min_block == 0 || read.min_block > read.max_block) {
        read.min_block = kDefaultMinBlock;
        read.max_block = kDefaultMaxBlock;
    }
    g_settings = read;
    return SUCCESS;
}

int dm_data_buffer_init(void) {
    // A non-null free_lists marks a live pool; it keeps its limits even if the settings have been
    // read again since.
    if (g_pool.free_lists != nullptr) return SUCCESS;
    return initialize_data_buffer_pool(&g_pool, get_data_unit_size(), g_settings.min_block, g_settings.max_block,
                                       g_settings.max_alloc_buffer_size, g_settings.max_cache_buffer_size);
}

int dm_data_buffer_unint(void) { return unintialize_data_buffer_pool(&g_pool); }

int dm_get_buffer_from_data_buffer(u32* length, u8** buffer) {
    int ret = pool_take(&g_pool, length, buffer);
    // The handler runs after the failure and the caller still gets the error; whatever the handler
    // releases can only help a later take.
    if (ret == DATA_BUFFER_ERR_FULL || ret == ERR_OUT_OF_MEMORY) run_exhausted_handler();
    return ret;
}

int dm_free_buffer_to_data_buffer(u32 buffer_length, u8** buffer) {
    return pool_give_back(&g_pool, buffer_length, buffer);
}

void dm_data_buffer_set_exhausted_handler(DATA_BUFFER_EXHAUSTED_HANDLER handler) { g_exhausted_handler = handler; }

int initialize_data_buffer_pool(DATA_BUFFER* pool, u32 unit_size, u32 min_block, u32 max_block,
                                u32 max_alloc_buffer_size, u32 max_cache_buffer_size) {
    if (pool == nullptr || unit_size == 0 || min_block == 0 || min_block > max_block) return ERR_INVALID_ARGUMENT;
    // Both ends count: classes 1 to 5 need five list heads.
    u32 classes = max_block - min_block + 1;
    void* heads = nullptr;
    int ret = yb_malloc(classes * sizeof(u8*), &heads);
    if (ret != SUCCESS) return yb_pass_up(ret);
    memset(heads, 0, classes * sizeof(u8*));
    pool->free_lists = static_cast<u8**>(heads);
    pool->allocated = 0;
    pool->max_alloc_buffer_size = max_alloc_buffer_size;
    pool->max_cache_buffer_size = max_cache_buffer_size;
    pool->unit_size = unit_size;
    pool->min_block = min_block;
    pool->max_block = max_block;
    return SUCCESS;
}

int unintialize_data_buffer_pool(DATA_BUFFER* pool) {
    if (pool == nullptr || pool->free_lists == nullptr) return SUCCESS;
    // Reaches only cached buffers. One still held by a caller is on no list, and giving it back
    // afterwards is refused because free_lists is null.
    for (u32 c = 0; c <= pool->max_block - pool->min_block; ++c) {
        u8* buffer = pool->free_lists[c];
        while (buffer != nullptr) {
            u8* next = nullptr;
            // The link lies inside the buffer, so it is copied out before the buffer is freed.
            memcpy(&next, buffer, sizeof next);
            yb_free(buffer);
            buffer = next;
        }
    }
    yb_free(pool->free_lists);
    // Zeroing clears free_lists too, so a second call does nothing and the pool can be initialised
    // again.
    memset(pool, 0, sizeof *pool);
    return SUCCESS;
}

u32 get_data_block_num(u32 a, u32 b) {
    if (b == 0) return 0;
    // Rounds up: 5 over 4 gives 8 / 4 = 2, and 4 over 4 gives 7 / 4 = 1. The sum is 64-bit because
    // a + b - 1 can exceed a u32.
    return static_cast<u32>((static_cast<u64>(a) + b - 1) / b);
}

void inc_alloc_size(DATA_BUFFER* pool, u32 size) {
    // Stops at the maximum instead of wrapping, since a small total would make the pool look empty
    // to both limit tests.
    pool->allocated = pool->allocated > UINT32_MAX - size ? UINT32_MAX : pool->allocated + size;
}

void dec_alloc_size(DATA_BUFFER* pool, u32 size) { pool->allocated = pool->allocated > size ? pool->allocated - size : 0; }

int buffer_is_full(const DATA_BUFFER* pool) { return pool->allocated >= pool->max_alloc_buffer_size ? 1 : 0; }

// Compares everything allocated, not just the cached bytes, so many buffers in use also end the
// caching.
int cache_is_full(const DATA_BUFFER* pool) { return pool->allocated >= pool->max_cache_buffer_size ? 1 : 0; }

const DATA_BUFFER* dm_data_buffer(void) { return &g_pool; }

namespace {

int read_u32_setting(const char* name, u32 default_value, u32* out) {
    // The default goes into the lookup as the starting value and also replaces a negative setting,
    // which would turn into a huge u32.
    int value = static_cast<int>(default_value);
    int ret = settings_get_int_item(name, &value);
    if (ret != SUCCESS) return ret;
    *out = value < 0 ? default_value : static_cast<u32>(value);
    return SUCCESS;
}

// 0 when the length needs no class of the pool.
u32 class_of(const DATA_BUFFER* pool, u32 length) {
    u32 k = get_data_block_num(length, pool->unit_size);
    // Zero can stand for no class because a pool is never initialised with min_block 0.
    return (k < pool->min_block || k > pool->max_block) ? 0 : k;
}

int pool_take(DATA_BUFFER* pool, u32* length, u8** buffer) {
    if (length == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    *buffer = nullptr;
    if (pool->free_lists == nullptr) return ERR_INVALID_ARGUMENT;
    u32 k = class_of(pool, *length);
    if (k == 0) return DATA_BUFFER_ERR_BAD_CLASS;
    // The caller gets the whole class and its size in length: with a unit of 100, a request for
    // 250 gives class 3 and 300 bytes.
    u32 size = k * pool->unit_size;
    u8*& head = pool->free_lists[k - pool->min_block];
    // A cached buffer is already part of the total, so it is handed out even at the cap and the
    // total stays as it is.
    if (head != nullptr) {
        *buffer = head;
        // Head is a reference into free_lists, so this copy unlinks the buffer. The link takes the
        // first bytes, so a buffer has to be at least as large as a pointer.
        memcpy(&head, *buffer, sizeof head);
        *length = size;
        return SUCCESS;
    }
    // Tested before allocating: the total may end up one largest buffer above the cap.
    if (buffer_is_full(pool)) return DATA_BUFFER_ERR_FULL;
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return ret;
    inc_alloc_size(pool, size);
    *buffer = static_cast<u8*>(block);
    *length = size;
    return SUCCESS;
}

int pool_give_back(DATA_BUFFER* pool, u32 buffer_length, u8** buffer) {
    if (buffer == nullptr || *buffer == nullptr || pool->free_lists == nullptr) return ERR_INVALID_ARGUMENT;
    // The length must lead back to the class of the take. Both the requested and the returned one
    // do: with a unit of 100, 250 and 300 are both class 3.
    u32 k = class_of(pool, buffer_length);
    if (k == 0) return DATA_BUFFER_ERR_BAD_CLASS;
    if (!cache_is_full(pool)) {
        u8*& head = pool->free_lists[k - pool->min_block];
        // The old head is written into the buffer before the buffer becomes the head; the other
        // order would link it to itself and lose the rest. The total does not change, as the
        // memory is still allocated.
        memcpy(*buffer, &head, sizeof head);
        head = *buffer;
    } else {
        u32 size = k * pool->unit_size;
        yb_free(*buffer);
        dec_alloc_size(pool, size);
    }
    *buffer = nullptr;
    return SUCCESS;
}

// A handler that flushes may end up taking buffers itself; it is not entered twice.
void run_exhausted_handler() {
    // A take that fails inside the handler comes back here and returns at once, with its error
    // still going to the handler.
    if (g_exhausted_handler == nullptr || g_in_exhausted_handler) return;
    g_in_exhausted_handler = true;
    g_exhausted_handler();
    g_in_exhausted_handler = false;
}

}  // namespace
