// Disk detector: decides which mounts are download disks, gives each a drive letter 'C' to 'R'
// with the link "<runtime>/volumes/<letter>:" to its mount point, and opens its task store; a disk
// that goes away loses link, letter and store. The kernel's mount table is watched; the mount
// filter "../cfg/quillon_mounts.cfg" names mounts never to take and, in its section disk_folders,
// may instead name plain folders to use as the disks (development machines, where the mount table
// offers /, /dev and /dev/shm). A partition id file "QuillonDB/uuid" on each disk tells the same
// partition again. Manager thread only: init before mx_init, the routine once per loop pass.
//
// A store added or removed asks the task list for a reload through the store's reload hook; the
// reload rebuilds the volume list (mx_init_sys_path_info).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

enum {
    DD_MAX_MOUNTS = 16,            // usable mounts in a table, and drive letters
    DD_PARTITION_ID_SIZE = 64,
    DD_MOUNT_FIELD_SIZE = 256,     // device and mount point hold at most 255 characters
    DD_FILTER_ENTRIES = 128,       // entries of one mount-filter section
    DD_FILTER_ENTRY_SIZE = 1024,   // an entry holds at most 1023 characters
    DD_MIN_DISK_BYTES_SHIFT = 32,  // a mount of the table needs 4 GiB in total
    DD_PERIOD_SECONDS = 2,         // the routine works when more than this has passed
    DD_RETRY_SECONDS = 30,         // a mount that failed a test is tried again after this
};

// One usable mount. Two records are the same mount when partition id and mount point are equal.
typedef struct MX_MOUNT_INFO {
    char partition_id[DD_PARTITION_ID_SIZE];
    char drive_letter;  // 'C' + i, 0 while none is given
    char device[DD_MOUNT_FIELD_SIZE];
    char mount_point[DD_MOUNT_FIELD_SIZE];
} MX_MOUNT_INFO;

// The mount filter's sections, entries in file order. disk_folders_named is true when the file
// has a disk_folders section (even an empty one): then only those folders are disks.
struct DD_MOUNT_FILTER {
    std::vector<std::string> invalid_mounts;  // "<device> <mount point>" never taken
    std::vector<std::string> path_patterns;   // read and printed only
    std::vector<std::string> disk_folders;
    bool disk_folders_named = false;
};

// Once per manager-thread start: removes the links folder with all it holds (links are removed,
// never followed), reads the mount filter, creating it with its default content (the filter for
// rootfs and /dev/root and four path patterns) when missing, prints its sections and resets the
// detector. The process exits with status -1 when the filter cannot be created or names no path
// pattern. 0.
int disk_detector_init(void);
// The detector tick: once more than 2 s have passed since its last run and the manager is up, a
// pass over the mount table (or the disk folders), after the links of the linked disks are checked:
// a missing one is made again, one pointing elsewhere pointed back. The table is read whole, twice until both reads
// agree; an unchanged table is not looked at again, except that mounts which failed a test are
// tried again every 30 s. 0, or the pass's first error (-1), the other mounts handled all the same.
int disk_detector_routine(void);
// Does nothing. 0.
int disk_detector_uninit(void);
// 1 when the last pass left at least one disk linked, else 2.
int dd_get_current_stat(void);
// 1.
int dd_is_disk_ok(void);

// The partition id of the disk at mount_point into out (at most size - 1 characters): the first
// line of <mount point>/QuillonDB/uuid, or, when it is missing or empty, a new one written there,
// "<12 hex digits of the MAC>|<seconds>|<microseconds>". QuillonDB is made 0755; a QuillonDB or a
// uuid that is a symbolic link refuses the disk, so nothing is written outside it; the uuid file is
// 0644. 0; -1 for null arguments, a QuillonDB that is no folder, or an open or write failure; the
// MAC's error.
int get_partition_uuid(const char* mount_point, char* out, u32 size);

// Reads a mount filter file into *filter (emptied first): "#" lines and empty lines are skipped;
// a line naming a section (invalid_mounts, avaliable_mount_path_pattern, disk_folders) opens it at
// its '{', on that line or a later one; inside, each line, trimmed at both ends, is an entry until
// a line holding '}'. Lines over 1023 characters and entries past 128 are dropped. 0; -1 when the
// file cannot be opened (the filter then empty); 1624 for null arguments.
int dd_parse_mount_filter(const char* path, DD_MOUNT_FILTER* filter);
// Decodes the kernel's octal escapes of a mount-table field ("\040" a space, "\011" a tab, "\012"
// a line feed, "\134" a backslash); other text is kept as it is.
std::string dd_decode_mount_field(const std::string& field);

// Test seams, set while no manager thread runs (null restores the default): the mount table read in
// place of "/proc/mounts", and the total size of a mount in place of statfs's (0 or an errno).
void dd_set_mount_table_path_for_test(const char* path);
typedef int (*DD_STATFS_SIZE)(const char* mount_point, u64* total_bytes);
void dd_set_statfs_size_for_test(DD_STATFS_SIZE size);
