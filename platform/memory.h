// The engine's heap front and record pools. Every module allocates variable-size blocks with
// yb_malloc/yb_free and takes fixed-size records from a SLAB it creates at its init. A SLAB only
// remembers its record size: each record is a separate, uncleared heap block that stays valid after
// the slab is destroyed. Slots 12/13 of the embedder table replace allocation and release.
// Every function may be called from any thread.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

// Record-pool descriptor. Callers never look inside.
typedef struct SLAB {
    u32 record_size;
    uintptr_t reserved[2];
} SLAB;

// Primitives (no lock of their own). `size` of the free calls: 0 for heap blocks, bytes for pages.
int yb_get_extent_mem_from_os(u32 size, void** out);         // slot 12 or malloc; 1025 when none
int yb_free_extent_mem_to_os(void* block, u32 size);         // slot 13 or free; 0
int yb_get_mem_from_os(u32 size, void** out, int extra);     // slot 12 or anonymous pages; errno or 1025
int yb_free_mem_to_os(void* pages, u32 size);                // slot 13 or munmap; errno on failure

// Global memory lock, created and destroyed by the platform start-up. It is a leaf lock.
int default_mpool_init(void);
int default_mpool_uninit(void);

// Heap front under the global memory lock. yb_malloc sets *out to null first; a size of 0 gives 0
// with a null block; 1025 when the heap is exhausted. The caller frees with yb_free (null is fine).
int yb_malloc(u32 size, void** out);
int yb_free(void* block);

// Slabs. The count hint documents the expected population and is not used. Records are not cleared.
int mpool_create_slab(u32 record_size, u32 count_hint, int reserved, SLAB** out);
int mpool_get_slip(SLAB* slab, void** out);
int mpool_free_slip(SLAB* slab, void* record);
int mpool_destory_slab(SLAB* slab);
// A typed record of `slab` into *out (null first): ERR_OUT_OF_MEMORY when the slab is missing or
// has no record, else 0.
template <typename T>
int mpool_take_record(SLAB* slab, T** out) {
    *out = nullptr;
    void* record = nullptr;
    if (slab == nullptr || mpool_get_slip(slab, &record) != SUCCESS || record == nullptr) return ERR_OUT_OF_MEMORY;
    *out = static_cast<T*>(record);
    return SUCCESS;
}

// Entry points kept for embedders; the pool argument is ignored.
int yb_custom_mpool_malloc(void* pool, u32 size, void** out);
int yb_custom_mpool_free(void* pool, void* block);
int prn_alloc_info(int a, int b);

// Page pool: a region of `pages` pages split into record classes (4-byte class first, doubling below
// 4096 bytes, then growing by 4096), class i holding counts[i] records as a free list. Nothing in the
// system creates one. Errors: 1028 fewer than 2 pages, 1027 a class under one page in total, 1025
// the region too small or over 4 GiB.
int create_custom_mpool(u32 pages, u32 classes, const u16* counts, void** out_pool);
int mpool_init(u32 pages, u32 classes, const u16* counts);
int mpool_uninit(u32 pages);

// Size of the records of page-pool class `index`.
u32 mpool_class_record_size(u32 index);
// First free record of class `index` of a page pool (each record's first word links the next).
void* mpool_class_free_list(void* pool, u32 index);
