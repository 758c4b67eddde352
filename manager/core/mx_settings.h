// The manager settings file "../cfg/kxm.cfg" (relative to the working directory): one line
// "key=value" per setting, keys a section and a name joined by a dot. The settings live in memory
// as a list in file order; every change, and every read of a missing key (which adds it with the
// caller's default), rewrites the whole file. A rewrite goes to a temporary file that is synced and
// renamed over the old one, so a kill at any moment leaves the old file or the new one whole. The
// file is readable and writable by its owner only: it holds the cloud clients' login credential.
// Manager thread only; no locks.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

enum {
    MX_SETTINGS_TEXT_SIZE = 256,  // a key or value holds at most 255 characters
    MX_SETTINGS_ERR_NOT_FOUND = 14343,
};

typedef struct MX_SETTINGS_ITEM {
    char key[MX_SETTINGS_TEXT_SIZE];
    char value[MX_SETTINGS_TEXT_SIZE];
} MX_SETTINGS_ITEM;

// Creates the item pool, clears the list and loads "../cfg/kxm.cfg". A file that exists but cannot
// be read is kept as "../cfg/kxm.cfg.bad" and the settings start empty; when it cannot be set aside
// either, the settings stay down and that error is returned, so nothing is ever saved over it.
int mx_settings_initialize(void);
// Saves the file (an empty list has nothing to save), frees the items and the pool. The save's
// error, else 0.
int mx_settings_uninitialize(void);

// Reads `path` into `list` (appended in file order): each line is split at its first '=', key and
// value cut to 255 characters and trimmed of tabs, spaces, CR and LF. Lines without '=', lines
// holding a NUL byte and lines over 1031 characters are skipped; a last line without a line feed is
// read. A missing file is created empty. The file is made 0600. 14337 for an empty path; an open or
// read error is returned.
int mx_settings_config_load(const char* path, LIST* list);
// Rewrites "../cfg/kxm.cfg" from the list as "%s=%s\n" lines. 0 before the first initialise;
// 14342 for an empty list; 14344 when its folder takes no new file (permissions, a read-only file system: the
// values stay in memory); the error of the open, a write or the sync, or -1 when the rename fails
// (the old file is kept).
int mx_settings_config_save(void);

// Copies the value of `key` into buffer, which holds 256 bytes. A missing key is added with the
// buffer's text as its value (trimmed, cut to 255 characters) and the file saved; the save's result
// is returned. 14340 null key, 14341 null buffer, 1624 for a key holding '=', CR or LF or a default
// holding CR or LF (nothing added), 1025 out of memory.
int mx_settings_get_str_item(const char* key, char* buffer);
// The same for numbers: *value is the default (written "%d"); the stored text is read like atoi.
int mx_settings_get_int_item(const char* key, int* value);
// Default written "%llu"; the stored text must be all decimal digits, else 1624 and *value stays.
int mx_settings_get_u64_item(const char* key, u64* value);
// Default 1 when *value is non-zero; *value becomes 1 for any non-zero number stored, else 0.
int mx_settings_get_bool_item(const char* key, int* value);

// Sets key to value: an existing key gets the value cut to 255 characters (not trimmed), a new one
// is appended trimmed; then the file is saved: its error is returned (the value stays in memory for
// the run), 14344 when the file or its folder may not be written. 14340 null key,
// 14341 null value, 1624 for a key holding '=', CR or LF or a value holding CR or LF (outside text
// must not add lines to the file), 1025 out of memory.
int mx_settings_set_str_item(const char* key, const char* value);
int mx_settings_set_int_item(const char* key, int value);
int mx_settings_set_u64_item(const char* key, u64 value);
// Stores "1" for non-zero, else "0".
int mx_settings_set_bool_item(const char* key, int value);

// Removes the key from the list without saving. 14340 null key, 14342 empty list, 14343 not found.
int mx_settings_del_item(const char* key);
