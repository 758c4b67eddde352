// Manager settings: the item list, the file reader and the temporary-file rewrite.

#include "manager/core/mx_settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/settings_file.h"
#include "platform/string_util.h"

namespace {

// Keeps the settings as a list of pool records, g_list, mirrored in one file. Loading runs from
// open_for_reading through the line reader to parse_line and append_item; saving runs from
// write_items into a replacement file. Getters and setters look the key up first and append a
// record only when it is missing. The number and bool variants convert text and go through the
// string pair. mx_settings_initialize has to come first: it creates the pool append_item draws
// from and enables saving.
constexpr char kPath[] = "../cfg/kxm.cfg";
constexpr char kBadPath[] = "../cfg/kxm.cfg.bad";
constexpr mode_t kFileMode = 0600;
constexpr u32 kMaxText = MX_SETTINGS_TEXT_SIZE - 1;
constexpr u32 kItemCountHint = 64;
constexpr u32 kPathLimit = 1031;
constexpr u32 kWriteBufferSize = 2048;

SLAB* g_pool = nullptr;
LIST g_list;
bool g_loaded = false;  // nothing is written to the file before the first initialise

bool storable_key(const char* key) { return settings_file_storable_name(key) != 0; }
bool storable_value(const char* value, size_t length) { return settings_file_storable_value(value, length) != 0; }

// Takes a record from the pool, fills it with the trimmed key and value and links it at the end of
// `list`. It does not look for duplicates: a file with two lines for one key gives two records.
int append_item(LIST* list, const char* key, size_t key_length, const char* value, size_t value_length) {
    MX_SETTINGS_ITEM* item = nullptr;
    int ret = mpool_take_record(g_pool, &item);
    if (ret != SUCCESS) return ret;
    settings_file_copy_text(item->key, key, key_length, 1);
    settings_file_copy_text(item->value, value, value_length, 1);
    ret = list_push(list, item);
    if (ret != SUCCESS) {
        // The record is in no list yet, so free_items would not find it; it goes back to the pool
        // here.
        mpool_free_slip(g_pool, item);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

// Searches from the front, so of two records with one key the first wins, and deleting it brings
// the second to light. The compare is case-sensitive.
LIST_NODE* find_node(const char* key) {
    // Before the first mx_settings_initialize the zeroed list head has no ring to walk.
    if (g_list.next == nullptr) return nullptr;
    for (LIST_NODE* node = g_list.next; node != &g_list; node = node->next) {
        if (strcmp(static_cast<MX_SETTINGS_ITEM*>(node->element)->key, key) == 0) return node;
    }
    return nullptr;
}

MX_SETTINGS_ITEM* find_item(const char* key) {
    LIST_NODE* node = find_node(key);
    return node != nullptr ? static_cast<MX_SETTINGS_ITEM*>(node->element) : nullptr;
}

void free_items(LIST* list) {
    void* element = nullptr;
    while (list_size(list) > 0 && list_pop(list, &element) == SUCCESS) {
        if (element != nullptr) mpool_free_slip(g_pool, element);
    }
}

// The records go back first, while their pool still exists. With g_pool null and g_loaded false, a
// later add fails with ERR_OUT_OF_MEMORY and a save returns SUCCESS without touching the file.
void release_pool() {
    free_items(&g_list);
    mpool_destory_slab(g_pool);
    g_pool = nullptr;
    g_loaded = false;
}

int open_for_reading(const char* path, int* out_fd);
int parse_line(const char* line, u32 length, void* list);
int write_items(int fd, void* unused);
int set_formatted(const char* key, const char* format, ...) YB_PRINTF_LIKE(2, 3);

}  // namespace

int mx_settings_initialize(void) {
    if (g_pool == nullptr) {
        int ret = mpool_create_slab(sizeof(MX_SETTINGS_ITEM), kItemCountHint, 0, &g_pool);
        if (ret != SUCCESS) return yb_pass_up(ret);
        list_init(&g_list);
    }
    free_items(&g_list);
    g_loaded = true;
    const int ret = mx_settings_config_load(kPath, &g_list);
    if (ret == SUCCESS) return SUCCESS;
    // A read that fails midway has already appended the lines before the error; that part must not
    // be saved as if it were everything.
    free_items(&g_list);
    // An unreadable file is the user's settings all the same: it must not be replaced by defaults.
    if (!yb_file_exist(kPath)) return SUCCESS;
    if (yb_move_file(kPath, kBadPath) != SUCCESS) {
        fprintf(stderr, "%s cannot be read (%d) nor set aside\n", kPath, ret);
        // The unread file still sits at kPath, so saving stays off until a later initialise.
        release_pool();
        return ret;
    }
    running_logger("%s cannot be read (%d), kept as %s", kPath, ret, kBadPath);
    return SUCCESS;
}

int mx_settings_uninitialize(void) {
    if (g_pool == nullptr) return SUCCESS;
    // Saving comes before release_pool, which frees the records write_items walks and clears
    // g_loaded. An empty list or a read-only folder is no error at the stop.
    int ret = mx_settings_config_save();
    if (ret == SETTINGS_ERR_EMPTY || ret == SETTINGS_ERR_READ_ONLY) ret = SUCCESS;
    release_pool();
    return ret;
}

int mx_settings_config_load(const char* path, LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    // Resets the head without freeing: a list that holds records must be emptied first, as
    // mx_settings_initialize does. The new records come from g_pool, so the pool must exist
    // whichever list is passed.
    list_init(list);
    if (path == nullptr || path[0] == '\0') return SETTINGS_ERR_NO_FILE;
    if (strlen(path) > kPathLimit) return ERR_PATH_TOO_LONG;
    int fd = -1;
    int ret = open_for_reading(path, &fd);
    // SUCCESS with fd still -1 means the file was just created, so there is nothing to read.
    if (ret != SUCCESS || fd < 0) return ret;
    // A last line without a line feed is still a setting.
    ret = settings_file_read(fd, SETTINGS_FILE_LINE_LIMIT, SETTINGS_FILE_READ_LAST_LINE, parse_line, list);
    yb_close_ex(fd);
    return ret;
}

int mx_settings_config_save(void) {
    if (!g_loaded) return SUCCESS;
    // Returns before the file is touched, so an empty list never replaces what the file holds.
    if (list_size(&g_list) == 0) return SETTINGS_ERR_EMPTY;
    // The mode is set before the first byte so the credential never sits in a readable file.
    const int ret = settings_file_replace(kPath, kFileMode, write_items, nullptr);
    return ret == EACCES || ret == EROFS || ret == EPERM ? SETTINGS_ERR_READ_ONLY : ret;
}

int mx_settings_get_str_item(const char* key, char* buffer) {
    if (key == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (buffer == nullptr) return SETTINGS_ERR_NULL_VALUE;
    if (const MX_SETTINGS_ITEM* item = find_item(key)) {
        memcpy(buffer, item->value, strlen(item->value) + 1);
        return SUCCESS;
    }
    // The buffer is both default and answer. For a new key it stays as the caller filled it, while
    // the stored copy is trimmed, so a default with outer spaces reads back without them on the
    // next call.
    const size_t default_length = strnlen(buffer, kMaxText);
    if (!storable_key(key) || !storable_value(buffer, default_length)) return ERR_INVALID_ARGUMENT;
    if (g_pool == nullptr) return ERR_OUT_OF_MEMORY;
    int ret = append_item(&g_list, key, strlen(key), buffer, default_length);
    if (ret != SUCCESS) return ret;
    // The record stays in the list even when this save fails: this call returns the error, the
    // next one finds the key and returns SUCCESS.
    return mx_settings_config_save();
}

int mx_settings_get_int_item(const char* key, int* value) {
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    char text[MX_SETTINGS_TEXT_SIZE] = {};
    yb_snprintf(text, sizeof(text), "%d", *value);
    int ret = mx_settings_get_str_item(key, text);
    if (ret != SUCCESS) return ret;
    *value = yb_atoi(text);
    return SUCCESS;
}

int mx_settings_get_u64_item(const char* key, u64* value) {
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    char text[MX_SETTINGS_TEXT_SIZE] = {};
    yb_snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(*value));
    int ret = mx_settings_get_str_item(key, text);
    if (ret != SUCCESS) return ret;
    u64 number = 0;
    ret = yb_str_to_u64(text, static_cast<u32>(strlen(text)), &number);
    if (ret != SUCCESS) return ret;
    *value = number;
    return SUCCESS;
}

int mx_settings_get_bool_item(const char* key, int* value) {
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    // The default is reduced to 0 or 1 first, so a caller's 7 is written to the file as "1".
    int number = *value != 0 ? 1 : 0;
    int ret = mx_settings_get_int_item(key, &number);
    if (ret != SUCCESS) return ret;
    *value = number != 0 ? 1 : 0;
    return SUCCESS;
}

int mx_settings_set_str_item(const char* key, const char* value) {
    if (key == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (value == nullptr) return SETTINGS_ERR_NULL_VALUE;
    const size_t length = strlen(value);
    if (!storable_key(key) || !storable_value(value, length)) return ERR_INVALID_ARGUMENT;
    if (MX_SETTINGS_ITEM* item = find_item(key)) {
        settings_file_copy_text(item->value, value, length, 0);
    } else {
        if (g_pool == nullptr) return ERR_OUT_OF_MEMORY;
        int ret = append_item(&g_list, key, strlen(key), value, length);
        if (ret != SUCCESS) return ret;
    }
    return mx_settings_config_save();
}

int mx_settings_set_int_item(const char* key, int value) {
    return set_formatted(key, "%d", value);
}

int mx_settings_set_u64_item(const char* key, u64 value) {
    return set_formatted(key, "%llu", static_cast<unsigned long long>(value));
}

int mx_settings_set_bool_item(const char* key, int value) {
    return mx_settings_set_str_item(key, value != 0 ? "1" : "0");
}

int mx_settings_del_item(const char* key) {
    if (key == nullptr) return SETTINGS_ERR_NULL_NAME;
    if (list_size(&g_list) == 0) return SETTINGS_ERR_EMPTY;
    LIST_NODE* node = find_node(key);
    if (node == nullptr) return MX_SETTINGS_ERR_NOT_FOUND;
    // Fetched before list_erase, after which the node is no longer read.
    void* item = node->element;
    list_erase(&g_list, node);
    mpool_free_slip(g_pool, item);
    return SUCCESS;
}

namespace {

// Opens an existing file read-only (a read-only file still loads), or creates a missing one empty;
// *out_fd stays -1 then. Either way the file ends up 0600.
int open_for_reading(const char* path, int* out_fd) {
    u32 fd = 0;
    int ret = yb_open_ex(path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW, &fd);
    if (ret == ENOENT) {
        ret = yb_open_ex(path, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW, &fd);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // fchmod is not subject to the umask, so the mode is 0600 whatever umask the process runs
        // with.
        fchmod(static_cast<int>(fd), kFileMode);
        yb_close_ex(static_cast<int>(fd));
        return SUCCESS;
    }
    if (ret != SUCCESS) return yb_pass_up(ret);
    // On a read-only file system the mode cannot change; the file still loads.
    fchmod(static_cast<int>(fd), kFileMode);
    *out_fd = static_cast<int>(fd);
    return SUCCESS;
}

int parse_line(const char* line, u32 length, void* list) {
    if (memchr(line, '\0', length) != nullptr) return SUCCESS;  // no line this program writes
    char key[MX_SETTINGS_TEXT_SIZE];
    char value[MX_SETTINGS_TEXT_SIZE];
    // A line that does not split is skipped with SUCCESS, so a stray line does not fail the load;
    // a failed append is handed back to the reader.
    if (settings_file_split(line, length, key, value) == 0) return SUCCESS;
    return append_item(static_cast<LIST*>(list), key, strlen(key), value, strlen(value));
}

// Lines gather in `stage` and the final write sends what is left there. The longest line is 255 +
// 1 + 255 + 1 = 512 bytes, so at least four fit into 2048.
int write_items(int fd, void* /*unused*/) {
    char stage[kWriteBufferSize];
    u32 used = 0;
    for (LIST_NODE* node = g_list.next; node != &g_list; node = node->next) {
        const auto* item = static_cast<const MX_SETTINGS_ITEM*>(node->element);
        int ret = settings_file_stage_line(fd, stage, sizeof(stage), &used, item->key, item->value);
        if (ret != SUCCESS) return ret;
    }
    return yb_pass_up(yb_write_all(fd, stage, used));
}

int set_formatted(const char* key, const char* format, ...) {
    char text[MX_SETTINGS_TEXT_SIZE] = {};
    va_list args;
    va_start(args, format);
    yb_vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return mx_settings_set_str_item(key, text);
}

}  // namespace
