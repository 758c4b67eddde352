// The engine's settings store: the flat file "../cfg/download.cfg" of "name=value" lines, loaded
// once at engine start and kept in memory as a list in file order. Every engine module reads its
// tunables at its init with settings_get_*_item, passing its built-in default in the same variable;
// an absent name is added to memory with that default (written at the next save). Names are a
// section and a key joined by a dot, such as "system.peerid". Gets and sets hold the settings lock
// (a leaf lock) and may come from any thread; initialize, uninitialize and a direct save run on the
// engine thread while nothing else uses the store. Needs kx_os_init (memory lock, list nodes).
#pragma once

#include "platform/list.h"
#include "platform/types.h"

enum {
    // The settings file or its folder may not be written (permissions, a read-only file system):
    // the values stay in memory for the run.
    SETTINGS_ERR_READ_ONLY = 14344,
    SETTINGS_TEXT_SIZE = 256,  // a name or value holds at most 255 characters
    SETTINGS_PATH_SIZE = 566,
    SETTINGS_TEST_DEFAULTS_MAX = 16,
};

typedef struct SETTINGS_ITEM {
    char name[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
} SETTINGS_ITEM;

// Loads the settings file once per process (0 at once while the store exists). A load failure
// frees everything and is returned; only a store that loaded is ever saved.
int settings_initialize(void);
// Saves the store and frees it; a save failure is returned and nothing is freed (an empty store,
// or one whose file may not be written, has nothing it can save and is freed). 0 when the store does not exist.
int settings_uninitialize(void);

// Reads `path` into `store` (initialised here; items appended in file order), opening it read-only.
// A line is split at its first '='; name and value are cut to 255 characters and trimmed of tabs,
// spaces, CR and LF. Lines without '=', lines over 516 characters and a last line without a line
// feed are skipped; a name found twice is kept twice (the first one wins). A missing file is
// created empty (an empty store and 0 also when that fails). 14337 for an empty path; a file that
// exists but cannot be opened or read gives the error (the store then holds what was read).
int settings_config_load(const char* path, LIST* store);
// Writes every item as "%s=%s\n" in store order to a temporary file beside the settings file, syncs
// it and renames it over the old file, so a crash leaves the old or the new file whole. 0 without
// writing when the store did not come from a successful load. 14344 without writing when the file
// is read-only (no write permission bit, or not writable by this process), or its folder takes no
// new file (permissions, a read-only file system): the values stay in memory for the run. 14342
// for an empty store; 14337 for an empty path; the error of the open, a write, the sync, or -1 when
// the rename fails (the old file is kept then).
int settings_config_save(void);

// Value of `name` copied into buf (size bytes), cut to size - 1 characters and terminated. An absent
// name is added with the text in buf as its value (cut to 255 characters, trimmed), not saved yet,
// and buf stays as it was. 14340 for a null name, 14341 for a null buf or size 0, 1624 for a name
// holding '=', CR or LF or a default holding CR or LF, 1025 when out of memory (nothing added).
int settings_get_str_item(const char* name, char* buf, u32 size);
// Value of `name` into buf as settings_get_str_item, but an absent name is not added: 1325
// ERR_FIND_NOT_FOUND with buf unchanged. For values that must not become defaults in the file.
int settings_find_str_item(const char* name, char* buf, u32 size);
// The same for a number: *value is the default, and the stored text is read with strtol (base 10;
// text that is no number gives 0). On error *value is unchanged.
int settings_get_int_item(const char* name, int* value);
// The same for a flag: the default is 1 when *value is non-zero; *value becomes 1 when the stored
// number is non-zero, else 0.
int settings_get_bool_item(const char* name, int* value);

// Sets name to value. An existing name gets at most 255 characters of value (not trimmed) in memory
// only. A new name is added (name and value cut and trimmed) and the whole store saved at once; the
// save's result is returned. 14340 / 14341 for a null name / value; 1624 for a name holding '=', CR
// or LF or a value holding CR or LF (outside text must not add lines to the file); 1025 when out of
// memory.
int settings_set_str_item(const char* name, const char* value);
// "%d" of value; the flag form stores 1 for non-zero, else 0.
int settings_set_int_item(const char* name, int value);
int settings_set_bool_item(const char* name, int value);

// Test seam: values that stand in for the callers' own defaults of names absent from the store
// (a copy of the first 16 items is kept; null or 0 gives the callers' defaults back). Any thread.
void settings_set_defaults_for_test(const SETTINGS_ITEM* items, u32 count);

// Makes the settings file `dir`/download.cfg (null restores "../cfg/download.cfg"); 1026 when it
// does not fit 565 characters, the path unchanged then. Call before settings_initialize.
int setting_cfg_dir(const char* dir);
