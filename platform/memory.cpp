// Heap front, slabs and the dormant page pool. The memory lock is statically initialised so that a
// stray allocation before start-up is still safe; start-up and shut-down only mark its window.

#include "platform/memory.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/customed_interface.h"
#include "platform/errors.h"

namespace {

// Not recursive: code that holds it must use the extent primitives, because calling yb_malloc or
// yb_free would lock it twice in one thread.
pthread_mutex_t g_memory_lock = PTHREAD_MUTEX_INITIALIZER;
// The pool made by mpool_init, null when there is none. Pools from create_custom_mpool belong to
// their callers.
void* g_page_pool = nullptr;

constexpr u32 kPageSize = 4096;

// Keeps the lock's return code so that the destructor unlocks only what was really locked. The
// holder must test result() before it touches the heap.
class MemoryLockGuard {
public:
    MemoryLockGuard() : result_(pthread_mutex_lock(&g_memory_lock)) {}
    ~MemoryLockGuard() {
        if (result_ == 0) pthread_mutex_unlock(&g_memory_lock);
    }
    int result() const { return result_; }

private:
    int result_;
};

}  // namespace

// The slot is looked up at every call, here and in the release function. Replacing the embedder's
// functions while blocks are live would hand a block to a heap that did not allocate it.
int yb_get_extent_mem_from_os(u32 size, void** out) {
    if (auto alloc = ci_slot<ci_mem_alloc_fn>(CI_MEM_ALLOC)) return alloc(size, out, 0);
    *out = malloc(size);
    return *out == nullptr ? ERR_OUT_OF_MEMORY : SUCCESS;
}

int yb_free_extent_mem_to_os(void* block, u32 size) {
    if (auto release = ci_slot<ci_mem_free_fn>(CI_MEM_FREE)) return release(block, size);
    free(block);
    return SUCCESS;
}

int yb_get_mem_from_os(u32 size, void** out, int extra) {
    if (auto alloc = ci_slot<ci_mem_alloc_fn>(CI_MEM_ALLOC)) return alloc(size, out, extra);
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure by MAP_FAILED, not by null, so this test comes first and errno is read
    // before another call can change it.
    if (pages == MAP_FAILED) {
        *out = nullptr;
        return errno;
    }
    *out = pages;
    // Callers take null for no block, so a mapping at address 0 counts as a failure too.
    return pages == nullptr ? ERR_OUT_OF_MEMORY : SUCCESS;
}

// Unlike a heap block, a mapping does not know its length: size must be the one it was obtained
// with.
int yb_free_mem_to_os(void* pages, u32 size) {
    if (auto release = ci_slot<ci_mem_free_fn>(CI_MEM_FREE)) return release(pages, size);
    return munmap(pages, size) == 0 ? SUCCESS : errno;
}

int default_mpool_init(void) {
    return SUCCESS;
}

int default_mpool_uninit(void) {
    return SUCCESS;
}

int yb_malloc(u32 size, void** out) {
    MemoryLockGuard lock;
    // On a lock error *out has not been written yet, so the return code must be checked before the
    // block.
    if (lock.result() != 0) return yb_pass_up(lock.result());
    *out = nullptr;
    if (size == 0) return SUCCESS;
    int ret = yb_get_extent_mem_from_os(size, out);
    // Every failure, an embedder's own code included, reaches the caller as ERR_OUT_OF_MEMORY.
    return ret == SUCCESS ? SUCCESS : ERR_OUT_OF_MEMORY;
}

int yb_free(void* block) {
    MemoryLockGuard lock;
    if (lock.result() != 0) return yb_pass_up(lock.result());
    yb_free_extent_mem_to_os(block, 0);
    return SUCCESS;
}

int mpool_create_slab(u32 record_size, u32 /*count_hint*/, int /*reserved*/, SLAB** out) {
    void* block = nullptr;
    int ret = yb_get_extent_mem_from_os(sizeof(SLAB), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* slab = static_cast<SLAB*>(block);
    // The extent is uncleared heap memory, so the reserved words are zeroed here.
    memset(slab, 0, sizeof(*slab));
    slab->record_size = record_size;
    *out = slab;
    return SUCCESS;
}

// Takes no lock: the slab is only read, and its record size does not change after creation. An
// embedder's allocator can thus be entered by several threads at once through this path.
int mpool_get_slip(SLAB* slab, void** out) {
    if (slab == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return yb_get_extent_mem_from_os(slab->record_size, out) == SUCCESS ? SUCCESS : ERR_OUT_OF_MEMORY;
}

// The slab is not needed, since each record is a heap block of its own.
int mpool_free_slip(SLAB* /*slab*/, void* record) {
    yb_free_extent_mem_to_os(record, 0);
    return SUCCESS;
}

// Frees the descriptor alone. Records still out must be given back one by one, before or after
// this call.
int mpool_destory_slab(SLAB* slab) {
    MemoryLockGuard lock;
    if (lock.result() != 0) return yb_pass_up(lock.result());
    yb_free_extent_mem_to_os(slab, 0);
    return SUCCESS;
}

int yb_custom_mpool_malloc(void* /*pool*/, u32 size, void** out) {
    *out = nullptr;
    if (size == 0) return SUCCESS;
    return yb_get_extent_mem_from_os(size, out);
}

int yb_custom_mpool_free(void* /*pool*/, void* block) {
    return yb_free_extent_mem_to_os(block, 0);
}

int prn_alloc_info(int a, int /*b*/) {
    return a;
}

// ---- Page pool ----

namespace {

// Header at the start of the first page; the class table (one free-list head per class) follows it.
struct MPOOL_HEADER {
    u8* data_start;
    // First record of the first class with records of a page or more; stays null when no such
    // class has records.
    u8* large_start;
    // Both point just behind the last record laid out, where the unused rest of the region begins.
    u8* free_area[2];
    u8* end;
    void** class_table;
    void** class_table_end[2];
    // End of the first page, which the class table must not cross because records start there.
    u8* class_table_limit;
    u32 class_count;
    u8* end_again;
};

// Lays out `count` records of `size` bytes from `pos` as a free list. Records of a small class share
// one link word per page (pointing back at the class-table entry); a large record has its own.
u8* layout_class(u8* pos, u32 size, u32 count, void** head) {
    const bool large = size >= kPageSize;
    void** prev_link = head;
    // in_page counts bytes since the last link word, not from a page address, so a class may begin
    // wherever the previous one ended.
    u32 in_page = kPageSize;  // forces a link word before the first small record
    for (u32 i = 0; i < count; ++i) {
        if (large || in_page + size > kPageSize) {
            *reinterpret_cast<void***>(pos) = head;
            pos += sizeof(void*);
            in_page = sizeof(void*);
        }
        *prev_link = pos;
        // A record's own first word holds the link to the next one, so prev_link moves from the
        // class-table entry through the records, and the last link becomes null.
        prev_link = reinterpret_cast<void**>(pos);
        pos += size;
        in_page += size;
    }
    *prev_link = nullptr;
    return pos;
}

// Bytes a class needs, its link words included.
u64 class_footprint(u32 size, u32 count) {
    // Must agree with layout_class, which writes without checking bounds. With 8-byte pointers,
    // 600 records of 8 bytes need (4096 - 8) / 8 = 511 per link word, so two link words: 4800 + 16
    // = 4816 bytes.
    if (size >= kPageSize) return u64(count) * (size + sizeof(void*));
    u32 per_page = (kPageSize - sizeof(void*)) / size;
    u64 pages = (u64(count) + per_page - 1) / per_page;
    return u64(count) * size + pages * sizeof(void*);
}

}  // namespace

u32 mpool_class_record_size(u32 index) {
    // The smallest records must still hold the free-list link.
    u32 size = 4;
    // The loop stops at one page: index 9 gives 2048, index 10 gives 4096, and from there each
    // index adds a page, so index 12 gives 12288.
    for (u32 i = 0; i < index && size < kPageSize; ++i) size *= 2;
    if (size >= kPageSize) size = kPageSize + (index - 10) * kPageSize;
    return size < sizeof(void*) ? u32(sizeof(void*)) : size;
}

int create_custom_mpool(u32 pages, u32 classes, const u16* counts, void** out_pool) {
    // One page goes to the header and class table, and at least one to records.
    if (pages < 2) return ERR_MPOOL_TOO_FEW_PAGES;
    if (pages > UINT32_MAX / kPageSize) return ERR_OUT_OF_MEMORY;  // the region's byte size is a u32
    void* region = nullptr;
    int ret = yb_get_mem_from_os(pages * kPageSize, &region, 0);
    if (ret != SUCCESS) return yb_pass_up(ret);

    u8* base = static_cast<u8*>(region);
    auto* header = reinterpret_cast<MPOOL_HEADER*>(base);
    memset(header, 0, sizeof(*header));
    header->data_start = base + kPageSize;
    header->end = header->end_again = base + u64(pages) * kPageSize;
    header->class_table = reinterpret_cast<void**>(header + 1);
    header->class_table_limit = base + kPageSize;
    header->class_count = classes;

    u8* pos = header->data_start;
    for (u32 i = 0; i < classes; ++i) {
        void** head = header->class_table + i;
        // Checked before the entry is written, since more classes than fit in the first page would
        // overwrite the records.
        if (reinterpret_cast<u8*>(head + 1) > header->class_table_limit) {
            yb_free_mem_to_os(region, pages * kPageSize);
            return ERR_OUT_OF_MEMORY;
        }
        *head = nullptr;
        // An unused class keeps a null list and is exempt from the one-page minimum below.
        if (counts[i] == 0) continue;
        u32 size = mpool_class_record_size(i);
        // For class 3, with 32-byte records, at least 128 are needed: 128 * 32 = 4096.
        if (u64(counts[i]) * size < kPageSize) {
            yb_free_mem_to_os(region, pages * kPageSize);
            return ERR_MPOOL_CLASS_TOO_SMALL;
        }
        // Compared as 64-bit offsets, so an oversized class is refused before a pointer beyond the
        // region is formed.
        if (u64(pos - base) + class_footprint(size, counts[i]) > u64(header->end - base)) {
            yb_free_mem_to_os(region, pages * kPageSize);
            return ERR_OUT_OF_MEMORY;
        }
        if (size >= kPageSize && header->large_start == nullptr) header->large_start = pos;
        pos = layout_class(pos, size, counts[i], head);
    }
    header->class_table_end[0] = header->class_table_end[1] = header->class_table + classes;
    header->free_area[0] = header->free_area[1] = pos;
    *out_pool = region;
    return SUCCESS;
}

void* mpool_class_free_list(void* pool, u32 index) {
    auto* header = static_cast<MPOOL_HEADER*>(pool);
    if (header == nullptr || index >= header->class_count) return nullptr;
    return header->class_table[index];
}

int mpool_init(u32 pages, u32 classes, const u16* counts) {
    int ret = default_mpool_init();
    if (ret != SUCCESS) return ret;
    // The pool pointer is written only on success; after an error g_page_pool keeps its former
    // value.
    return create_custom_mpool(pages, classes, counts, &g_page_pool);
}

// pages must repeat the count given to mpool_init, because it sets the length to unmap.
int mpool_uninit(u32 pages) {
    if (g_page_pool != nullptr) {
        yb_free_mem_to_os(g_page_pool, pages * kPageSize);
        g_page_pool = nullptr;
    }
    return default_mpool_uninit();
}
