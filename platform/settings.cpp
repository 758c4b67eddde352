// Settings store: one process-wide list of name/value items behind g_global_settings_lock, read
// from and written back to the settings file through the file layer.

#include "platform/settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/settings_file.h"
#include "platform/string_util.h"
#include "platform/thread.h"

namespace {

constexpr char kDefaultPath[] = "../cfg/download.cfg";
constexpr char kFileName[] = "download.cfg";
constexpr u32 kItemCountHint = 128;
// The longest line a save writes is 255 + 1 + 255 characters and its line feed; a little more is
// accepted for spaces a hand edit may add. Longer lines are skipped whole.
constexpr u32 kMaxLineLength = 516;
constexpr u32 kStageSize = 2048;

SLAB* g_item_slab = nullptr;
LIST g_store;          // guarded by g_global_settings_lock
int g_loaded = 0;      // 1 while the store holds what a load read: only such a store is saved
TASK_LOCK g_global_settings_lock = PTHREAD_MUTEX_INITIALIZER;
char g_path[SETTINGS_PATH_SIZE] = "../cfg/download.cfg";
// Stand-ins for the callers' defaults, set by tests; guarded by the lock.
SETTINGS_ITEM g_test_defaults[SETTINGS_TEST_DEFAULTS_MAX];
u32 g_test_default_count = 0;

class SettingsLock {
public:
    SettingsLock() { yb_task_lock(&g_global_settings_lock); }
    ~SettingsLock() { yb_task_unlock(&g_global_settings_lock); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
};

int new_item(const char* name, size_t name_len, const char* value, size_t value_len, SETTINGS_ITEM** out) {
    void* record = nullptr;
    int ret = mpool_get_slip(g_item_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* item = static_cast<SETTINGS_ITEM*>(record);
    settings_file_copy_text(item->name, name, name_len, 1);
    settings_file_copy_text(item->value, value, value_len, 1);
    *out = item;
    return SUCCESS;
}

int append_item(LIST* store, const char* name, size_t name_len, const char* value, size_t value_len) {
    SETTINGS_ITEM* item = nullptr;
    int ret = new_item(name, name_len, value, value_len, &item);
    if (ret != SUCCESS) return ret;
    ret = list_push(store, item);
    if (ret != SUCCESS) {
        mpool_free_slip(g_item_slab, item);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

SETTINGS_ITEM* find_item(const char* name) {
    if (g_store.next == nullptr) return nullptr;  // never initialised
    for (LIST_NODE* node = g_store.next; node != &g_store; node = node->next) {
        auto* item = static_cast<SETTINGS_ITEM*>(node->element);
        if (strcmp(item->name, name) == 0) return item;
    }
    return nullptr;
}

// The value cut to size - 1 characters and terminated.
void copy_value(const SETTINGS_ITEM* item, char* buf, u32 size) {
    size_t len = strlen(item->value);
    if (len > size - 1) len = size - 1;
    memcpy(buf, item->value, len);
    buf[len] = '\0';
}

void free_items(LIST* store) {
    void* element = nullptr;
    while (list_pop(store, &element) == SUCCESS && element != nullptr) mpool_free_slip(g_item_slab, element);
}

bool storable_name(const char* name) { return settings_file_storable_name(name) != 0; }
bool storable_value(const char* value, size_t len) { return settings_file_storable_value(value, len) != 0; }

int parse_line(const char* line, u32 len, void* store);
int write_store(int fd, void* unused);

// An existing file without any write permission (also for root, who could write it anyway), or one
// this process may not write (permissions, a read-only file system).
bool is_read_only_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return access(path, W_OK) != 0;
}

}  // namespace

int settings_initialize(void) {
    if (g_item_slab != nullptr) return SUCCESS;
    int ret = mpool_create_slab(sizeof(SETTINGS_ITEM), kItemCountHint, 0, &g_item_slab);
    if (ret != SUCCESS) return yb_pass_up(ret);
    list_init(&g_store);
    g_loaded = 0;
    ret = settings_config_load(g_path, &g_store);
    if (ret != SUCCESS) {
        free_items(&g_store);
        mpool_destory_slab(g_item_slab);
        g_item_slab = nullptr;
        return ret;
    }
    g_loaded = 1;
    return SUCCESS;
}

int settings_uninitialize(void) {
    if (g_item_slab == nullptr) return SUCCESS;
    int ret = settings_config_save();
    if (ret != SUCCESS && ret != SETTINGS_ERR_EMPTY && ret != SETTINGS_ERR_READ_ONLY) return ret;
    free_items(&g_store);
    mpool_destory_slab(g_item_slab);
    g_item_slab = nullptr;
    g_loaded = 0;
    return SUCCESS;
}

int settings_config_load(const char* path, LIST* store) {
    printf("settings_config_load, cfg_file_name = %s\n", path != nullptr ? path : "");
    if (path == nullptr || path[0] == '\0') return SETTINGS_ERR_NO_FILE;
    if (store == nullptr) return ERR_INVALID_ARGUMENT;
    list_init(store);
    // Read-only: the user's file may be read-only, or sit on a read-only file system. A missing file
    // is created (all defaults); any other failure is an error, so that no save replaces a file
    // whose values were never read.
    u32 fd = 0;
    int opened = yb_open_ex(path, YB_OPEN_READ_ONLY, &fd);
    if (opened == ENOENT) {
        if (yb_open_ex(path, YB_OPEN_CREATE_RDWR, &fd) == SUCCESS) yb_close_ex(static_cast<int>(fd));
        return SUCCESS;
    }
    if (opened != SUCCESS) return yb_pass_up(opened);
    const int f = static_cast<int>(fd);
    // Text after the last line feed is dropped.
    int ret = settings_file_read(f, kMaxLineLength, 0, parse_line, store);
    yb_close_ex(f);
    return ret;
}

int settings_config_save(void) {
    if (g_loaded != 1) return SUCCESS;
    if (list_size(&g_store) == 0) return SETTINGS_ERR_EMPTY;
    if (g_path[0] == '\0') return SETTINGS_ERR_NO_FILE;
    // Kept as the user made it; the store stays in memory.
    if (is_read_only_file(g_path)) return SETTINGS_ERR_READ_ONLY;

    // The old file stays until the new one is complete: the program usually ends by being killed.
    const int ret = settings_file_replace(g_path, 0, write_store, nullptr);
    return ret == EACCES || ret == EROFS || ret == EPERM ? SETTINGS_ERR_READ_ONLY : ret;
}

int settings_get_str_item(const char* name, char* buf, u32 size) {
    if (name == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (buf == nullptr || size == 0) return SETTINGS_ERR_NULL_VALUE;
    SettingsLock lock;
    if (SETTINGS_ITEM* item = find_item(name)) {
        copy_value(item, buf, size);
        return SUCCESS;
    }
    for (u32 i = 0; i < g_test_default_count; ++i)
        if (strcmp(g_test_defaults[i].name, name) == 0) copy_value(&g_test_defaults[i], buf, size);
    const size_t default_len = strnlen(buf, size);
    if (!storable_name(name) || !storable_value(buf, default_len)) return ERR_INVALID_ARGUMENT;
    return append_item(&g_store, name, strlen(name), buf, default_len);
}

int settings_find_str_item(const char* name, char* buf, u32 size) {
    if (name == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (buf == nullptr || size == 0) return SETTINGS_ERR_NULL_VALUE;
    SettingsLock lock;
    SETTINGS_ITEM* item = find_item(name);
    if (item == nullptr) return ERR_FIND_NOT_FOUND;
    copy_value(item, buf, size);
    return SUCCESS;
}

int settings_get_int_item(const char* name, int* value) {
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    char text[SETTINGS_TEXT_SIZE] = {};
    yb_snprintf(text, sizeof(text), "%d", *value);
    int ret = settings_get_str_item(name, text, sizeof(text));
    if (ret != SUCCESS) return yb_pass_up(ret);
    *value = static_cast<int>(strtol(text, nullptr, 10));
    return SUCCESS;
}

int settings_get_bool_item(const char* name, int* value) {
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    int number = *value != 0 ? 1 : 0;
    int ret = settings_get_int_item(name, &number);
    if (ret != SUCCESS) return ret;
    *value = number != 0 ? 1 : 0;
    return SUCCESS;
}

int settings_set_str_item(const char* name, const char* value) {
    if (name == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    if (!storable_name(name) || !storable_value(value, strlen(value))) return ERR_INVALID_ARGUMENT;
    SettingsLock lock;
    if (SETTINGS_ITEM* item = find_item(name)) {
        settings_file_copy_text(item->value, value, strlen(value), 0);
        return SUCCESS;
    }
    int ret = append_item(&g_store, name, strlen(name), value, strlen(value));
    if (ret != SUCCESS) return ret;
    return settings_config_save();
}

int settings_set_int_item(const char* name, int value) {
    char text[SETTINGS_TEXT_SIZE] = {};
    yb_snprintf(text, sizeof(text), "%d", value);
    return settings_set_str_item(name, text);
}

int settings_set_bool_item(const char* name, int value) {
    return settings_set_int_item(name, value != 0 ? 1 : 0);
}

void settings_set_defaults_for_test(const SETTINGS_ITEM* items, u32 count) {
    SettingsLock lock;
    g_test_default_count = 0;
    for (u32 i = 0; items != nullptr && i < count && i < SETTINGS_TEST_DEFAULTS_MAX; ++i)
        g_test_defaults[g_test_default_count++] = items[i];
}

int setting_cfg_dir(const char* dir) {
    char path[SETTINGS_PATH_SIZE];
    int len = dir != nullptr ? snprintf(path, sizeof(path), "%s/%s", dir, kFileName)
                             : snprintf(path, sizeof(path), "%s", kDefaultPath);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) return ERR_PATH_TOO_LONG;
    memcpy(g_path, path, static_cast<size_t>(len) + 1);
    return SUCCESS;
}

namespace {

int parse_line(const char* line, u32 len, void* store) {
    char name[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
    if (settings_file_split(line, len, name, value) == 0) return SUCCESS;
    return append_item(static_cast<LIST*>(store), name, strlen(name), value, strlen(value));
}

int write_store(int fd, void* /*unused*/) {
    char stage[kStageSize];
    u32 used = 0;
    for (LIST_NODE* node = g_store.next; node != &g_store; node = node->next) {
        auto* item = static_cast<SETTINGS_ITEM*>(node->element);
        int ret = settings_file_stage_line(fd, stage, sizeof(stage), &used, item->name, item->value);
        if (ret != SUCCESS) return ret;
    }
    return yb_pass_up(yb_write_all(fd, stage, used));
}

}  // namespace
