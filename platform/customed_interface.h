// The embedder table: 25 optional function slots through which an embedding program replaces file,
// socket, memory and decompression calls. When a slot is filled, its platform wrapper calls it with
// its own arguments and returns its result unchanged, skipping everything it would otherwise do.
// kxm fills no slot; tests fill them to count allocations and inject failures.
//
// The table is written before the engine runs and read from every thread.
#pragma once

#include <atomic>

#include "platform/types.h"

enum CUSTOMED_INTERFACE_ID {
    CI_FILE_OPEN = 0,
    CI_FILE_SET_LENGTH = 1,
    CI_FILE_CLOSE = 2,
    CI_FILE_READ = 3,
    CI_FILE_WRITE = 4,
    CI_FILE_PREAD = 5,
    CI_FILE_PWRITE = 6,
    CI_FILE_TELL = 7,
    CI_FILE_SEEK = 8,
    CI_FILE_SIZE = 9,
    CI_SOCKET_CREATED = 11,
    CI_MEM_ALLOC = 12,
    CI_MEM_FREE = 13,
    CI_INFLATE = 14,
    CI_PATH_STAT = 15,
    CI_FILE_DELETE = 16,
    CI_DIR_REMOVE = 17,
    CI_DIR_MAKE = 18,
    CI_RENAME = 19,
    CI_SOCKET_CREATE = 20,
    CI_SOCKET_CLOSE = 21,
    CI_PATH_EXISTS = 22,
    CI_FILE_DATA_SYNC = 23,  // yb_fdatasync; an addition of this system to the embedder's table
    CI_SLOT_COUNT = 25,
};

// Slot signatures, as the wrappers call them (descriptors of files are u32, of sockets int).
typedef int (*ci_file_open_fn)(const char* path, int flags, u32* out_fd);
typedef int (*ci_file_set_length_fn)(u32 fd, u64 new_length, u64* in_out_length);
typedef int (*ci_file_close_fn)(u32 fd);
typedef int (*ci_file_read_fn)(u32 fd, void* buffer, u32 size, u32* out_read);
typedef int (*ci_file_write_fn)(u32 fd, const void* data, u32 length, u32* out_written);
typedef int (*ci_file_pread_fn)(u32 fd, void* buffer, u32 size, u64 offset, u32* out_read);
typedef int (*ci_file_pwrite_fn)(u32 fd, const void* data, u32 length, u64 offset, u32* out_written);
typedef int (*ci_file_tell_fn)(u32 fd, u64* out_position);
typedef int (*ci_file_seek_fn)(u32 fd, u64 offset);
typedef int (*ci_file_size_fn)(u32 fd, u64* out_size);
typedef int (*ci_socket_created_fn)(int fd, int type);
typedef int (*ci_mem_alloc_fn)(u32 size, void** out, int extra);
typedef int (*ci_mem_free_fn)(void* block, u32 size);
typedef int (*ci_inflate_fn)(void* dest, u32* in_out_dest_length, const void* source, u32 source_length);
typedef int (*ci_path_stat_fn)(const char* path, u64* out_size, u32* out_mtime);
typedef int (*ci_path_fn)(const char* path);
typedef int (*ci_rename_fn)(const char* old_path, const char* new_path);
typedef int (*ci_socket_create_fn)(int family, int type, int protocol, int* out_fd);
typedef int (*ci_socket_close_fn)(int fd);
typedef int (*ci_path_exists_fn)(const char* path, int want_directory);
typedef int (*ci_file_data_sync_fn)(u32 fd);

// The table: one function per slot, all null at start. The slots are atomics so that a test filling
// one while reactor threads read it stays well defined.
typedef struct CUSTOMED_INTERFACE_TABLE {
    std::atomic<void*> slots[CI_SLOT_COUNT];
} CUSTOMED_INTERFACE_TABLE;

// Stores `function` in slot `index`: 3272 when index > 24, 3273 when function is null. A filled
// slot can be replaced, never emptied (except by ci_reset_for_test).
int set_customed_interface(u32 index, void* function);

// 1 when slot `index` is filled, else 0 (also 0 for an index out of range).
int is_available_ci(int index);

// The function in slot `index`, or null.
void* ci_ptr(int index);

// The slot as its own function type: `if (auto f = ci_slot<ci_file_close_fn>(CI_FILE_CLOSE)) ...`.
template <typename Fn>
inline Fn ci_slot(int index) {
    return reinterpret_cast<Fn>(ci_ptr(index));
}

// Test seam: empties every slot. Tests only; never called by the engine.
void ci_reset_for_test(void);
