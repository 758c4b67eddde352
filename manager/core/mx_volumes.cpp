// Volume list from the links, the default download volume, and the mapping and confinement of
// download paths.

#include "manager/core/mx_volumes.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/core/mx_runtime.h"
#include "manager/core/mx_settings.h"
#include "manager/core/task_list_errors.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"

extern char** environ;

namespace {

constexpr char kVolumesName[] = "volumes";
constexpr char kDownloadFolder[] = "QDDOWNLOAD";
constexpr char kDownloadPathKey[] = "system.download_path";
constexpr char kVolumeIndexKey[] = "system.download_volume_index";
constexpr char kMountProgram[] = "/bin/mount";
constexpr mode_t kFolderMode = 0755;
constexpr u32 kUserPathMax = 4096;  // characters of a mapped path from the letter on

LIST g_volumes;
bool g_list_ready = false;
MX_VOLUME_INFO* g_default_download = nullptr;
MX_VOLUME_INFO* g_default_system = nullptr;
bool g_dynamic_volumes = false;
std::string g_mount_program = kMountProgram;

void ensure_list() {
    if (g_list_ready) return;
    list_init(&g_volumes);
    g_list_ready = true;
}

MX_VOLUME_INFO* volume_of(const LIST_NODE* node) {
    return static_cast<MX_VOLUME_INFO*>(node->element);
}

int add_volume(const char* entry_name, const char* link_path);
void choose_default();
bool components_ok(const char* text, bool allow_empty_last);
int confine_absolute(const char* path);
std::string link_target(const char* link_path);

}  // namespace

int mx_get_volumes_dir(char* out, u32 size) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (mx_runtime_dir()[0] == '\0') return ERR_PATH_TOO_LONG;  // never a folder relative to the working one
    const int n = snprintf(out, size, "%s%s", mx_runtime_dir(), kVolumesName);
    return n >= 0 && static_cast<u32>(n) < size ? SUCCESS : ERR_PATH_TOO_LONG;
}

int mx_get_volume_link_path(char letter, char* out, u32 size) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (mx_runtime_dir()[0] == '\0') return ERR_PATH_TOO_LONG;
    const int n = snprintf(out, size, "%s%s/%c:", mx_runtime_dir(), kVolumesName, letter);
    return n >= 0 && static_cast<u32>(n) < size ? SUCCESS : ERR_PATH_TOO_LONG;
}

// ---- the list ----

int mx_init_volume_list(void) {
    return mx_uninit_sys_path_info();
}

int mx_init_sys_path_info(void) {
    mx_uninit_sys_path_info();
    char dir[MX_VOLUME_LINK_PATH_SIZE];
    if (mx_get_volumes_dir(dir, sizeof(dir)) != SUCCESS) return MX_ERR_NO_MATCHING_VOLUME;
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return SUCCESS;

    u32 count = 0;
    if (yb_get_sub_files(dir, nullptr, 0, &count) != SUCCESS) return MX_ERR_NO_MATCHING_VOLUME;
    if (count == 0) return SUCCESS;
    if (count > MX_MAX_VOLUMES) return MX_ERR_TOO_MANY_VOLUMES;
    std::vector<DIR_ENTRY> entries(count);
    u32 listed = 0;
    const int ret = yb_get_sub_files(dir, entries.data(), count, &listed);
    if (ret == ERR_BUFFER_TOO_SMALL) return MX_ERR_TOO_MANY_VOLUMES;  // grew in between
    if (ret != SUCCESS) return MX_ERR_NO_MATCHING_VOLUME;

    for (u32 i = 0; i < listed; ++i) {
        const DIR_ENTRY& entry = entries[i];
        if (entry.name[0] == '.' || (entry.flags & DIR_ENTRY_FLAG_SYMLINK) == 0) continue;
        char link_path[MX_VOLUME_LINK_PATH_SIZE];
        const int n = snprintf(link_path, sizeof(link_path), "%s/%s", dir, entry.name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(link_path)) continue;
        // stat follows the link: it must lead to a folder that exists now.
        if (stat(link_path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const int added = add_volume(entry.name, link_path);
        if (added != SUCCESS) {
            mx_uninit_sys_path_info();
            return added;
        }
    }
    if (list_size(&g_volumes) == 0) return MX_ERR_NO_VOLUME;

    choose_default();
    char folder[MX_DOWNLOAD_PATH_SIZE];
    g_dynamic_volumes = true;
    int error = mx_get_download_path_imp(folder);
    if (error == SUCCESS && mkdir(folder, kFolderMode) != 0 && errno != EEXIST) error = errno;
    if (error != SUCCESS) mx_uninit_sys_path_info();
    return error;
}

int mx_uninit_sys_path_info(void) {
    ensure_list();
    void* element = nullptr;
    while (list_size(&g_volumes) > 0 && list_pop(&g_volumes, &element) == SUCCESS) free(element);
    g_default_download = nullptr;
    g_default_system = nullptr;
    g_dynamic_volumes = false;
    return SUCCESS;
}

LIST* mx_get_g_sys_volume_info_list(void) {
    ensure_list();
    return &g_volumes;
}

int mx_get_all_disk_volume(LIST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    ensure_list();
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        const int ret = list_push(out, volume_of(node)->name);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// ---- download paths ----

int mx_get_download_path_imp(char* buffer) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_dynamic_volumes && g_default_download != nullptr) {
        const std::string folder = std::string(g_default_download->link_path) + "/" + kDownloadFolder + "/";
        if (folder.size() >= MX_DOWNLOAD_PATH_SIZE) return ERR_PATH_TOO_LONG;
        memcpy(buffer, folder.c_str(), folder.size() + 1);
        return SUCCESS;
    }
    char value[MX_SETTINGS_TEXT_SIZE];
    snprintf(value, sizeof(value), "%s", buffer);
    const int ret = mx_settings_get_str_item(kDownloadPathKey, value);
    snprintf(buffer, MX_DOWNLOAD_PATH_SIZE, "%s", value);
    return ret;
}

int mx_get_download_volume_path(char* buffer) {
    if (buffer == nullptr || !g_dynamic_volumes || g_default_download == nullptr) return -1;
    snprintf(buffer, MX_DOWNLOAD_PATH_SIZE, "%s:/%s/", g_default_download->name, kDownloadFolder);
    return SUCCESS;
}

int mx_get_disk_download_path(char* path) {
    if (path == nullptr || !g_dynamic_volumes) return -1;
    if (path[0] == '/') return confine_absolute(path);
    const char* mark = strstr(path, ":/");
    if (mark == nullptr) return -1;
    // The letter is the text's first character: "AC:/x" is no path of volume C.
    if (mark != path + 1 || path[0] < 'C' || path[0] > 'Z') return ERR_INVALID_ARGUMENT;
    if (!components_ok(mark + 2, true)) return ERR_INVALID_ARGUMENT;
    const char* from_letter = path;
    if (strlen(from_letter) > kUserPathMax) return ERR_PATH_TOO_LONG;
    char dir[MX_VOLUME_LINK_PATH_SIZE];
    if (mx_get_volumes_dir(dir, sizeof(dir)) != SUCCESS) return ERR_PATH_TOO_LONG;
    const std::string mapped = std::string(dir) + "/" + from_letter;
    if (mapped.size() >= MX_DISK_PATH_ROOM) return ERR_PATH_TOO_LONG;
    memcpy(path, mapped.c_str(), mapped.size() + 1);
    return SUCCESS;
}

int mx_init_disk_volume_task_info(const char* path, DT_TASK_INFO* info) {
    if (path == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    ensure_list();
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = volume_of(node);
        const size_t length = strlen(volume->link_path);
        if (strncmp(path, volume->link_path, length) != 0) continue;
        const char rest = path[length];
        if (rest != '\0' && rest != '/') continue;  // C: must not match a link named C:x
        if (rest == '/' && !components_ok(path + length + 1, true)) return DT_ERR_BAD_PATH;
        info->volume_prefix_len = static_cast<u32>(length);
        return SUCCESS;
    }
    return DT_ERR_BAD_PATH;
}

int mx_get_default_path_space(u64* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = 0;
    if (g_default_download == nullptr) return MX_ERR_NO_VOLUME;
    return yb_get_free_disk(g_default_download->link_path, out);
}

int mx_check_volume(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    ensure_list();
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        if (link_target(volume_of(node)->link_path).find(text) != std::string::npos) return 1;
    }
    return 0;
}

int mx_set_download_path_volume(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    ensure_list();
    MX_VOLUME_INFO* chosen = nullptr;
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes && chosen == nullptr; node = node->next) {
        MX_VOLUME_INFO* volume = volume_of(node);
        if (strncmp(path, volume->name, strlen(volume->name)) == 0) chosen = volume;
    }
    if (chosen == nullptr) return MX_ERR_NO_MATCHING_VOLUME;
    g_default_download = chosen;
    g_default_system = chosen;
    mx_settings_set_int_item(kVolumeIndexKey, static_cast<int>(chosen->index));

    // A fixed argument list started directly: nothing in the path reaches a shell. posix_spawn
    // rather than fork, as other threads of the process hold locks.
    const char* args[] = {g_mount_program.c_str(), "-o", "remount,rw", chosen->link_path, nullptr};
    pid_t pid = -1;
    int status = -1;
    // kxm keeps its stop signals blocked for its signal wait; the program gets the usual ones.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int ret = posix_spawn(&pid, g_mount_program.c_str(), nullptr, &attr, const_cast<char* const*>(args), environ);
    posix_spawnattr_destroy(&attr);
    if (ret == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    logger_printf("remount %s read-write: %s %d", chosen->link_path, ret == 0 ? "status" : "not started,",
                  ret == 0 ? (WIFEXITED(status) ? WEXITSTATUS(status) : -1) : ret);
    return SUCCESS;
}

void mx_volumes_set_mount_program_for_test(const char* program) {
    g_mount_program = program != nullptr ? program : kMountProgram;
}

namespace {

// A record for the link entry, placed before the first one with a later drive letter.
int add_volume(const char* entry_name, const char* link_path) {
    auto* volume = static_cast<MX_VOLUME_INFO*>(calloc(1, sizeof(MX_VOLUME_INFO)));
    if (volume == nullptr) return ERR_OUT_OF_MEMORY;
    snprintf(volume->name, sizeof(volume->name), "%.10s", entry_name);
    const size_t length = strlen(volume->name);
    if (length > 0 && volume->name[length - 1] == ':') volume->name[length - 1] = '\0';
    snprintf(volume->link_path, sizeof(volume->link_path), "%s", link_path);
    volume->index = static_cast<u8>(volume->name[0]) >= 'C' ? static_cast<u32>(volume->name[0] - 'C') : 0;

    LIST_NODE* before = &g_volumes;
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        if (static_cast<u8>(volume_of(node)->name[0]) > static_cast<u8>(volume->name[0])) {
            before = node;
            break;
        }
    }
    const int ret = list_insert(&g_volumes, volume, before);
    if (ret != SUCCESS) free(volume);
    return ret;
}

void choose_default() {
    if (g_default_download != nullptr) return;
    MX_VOLUME_INFO* chosen = volume_of(g_volumes.next);
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        if (strcmp(volume_of(node)->name, "C") == 0) chosen = volume_of(node);
    }
    g_default_download = chosen;
    g_default_system = chosen;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Each component of text (split at '/' and '\') is a name: not empty, not "." or "..". An empty
// text, and with allow_empty_last a final separator, are fine.
bool components_ok(const char* text, bool allow_empty_last) {
    if (text[0] == '\0') return true;
    const char* start = text;
    for (;;) {
        const char* end = start;
        while (*end != '\0' && !is_separator(*end)) ++end;
        const size_t length = static_cast<size_t>(end - start);
        const bool last = *end == '\0';
        if (length == 0 && !(last && allow_empty_last)) return false;
        if (length == 1 && start[0] == '.') return false;
        if (length == 2 && start[0] == '.' && start[1] == '.') return false;
        if (last) return true;
        start = end + 1;
        if (*start == '\0' && allow_empty_last) return true;
    }
}

// The path itself may not exist yet: its longest existing ancestor must lie in a volume's folder,
// and what follows it holds only plain names, so nothing created below can lead out.
int confine_absolute(const char* path) {
    if (!components_ok(path + 1, true)) return ERR_INVALID_ARGUMENT;
    std::string existing = path;
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    struct stat st;
    while (existing.size() > 1 && lstat(existing.c_str(), &st) != 0) {
        existing.erase(existing.find_last_of('/'));
        if (existing.empty()) existing = "/";
    }
    for (LIST_NODE* node = g_volumes.next; node != &g_volumes; node = node->next) {
        const char* link_path = volume_of(node)->link_path;
        // The link itself is the volume's top; anything else must resolve into its folder.
        if (existing == link_path || yb_path_is_inside(link_path, existing.c_str(), nullptr, 0) == 1) return SUCCESS;
    }
    return DT_ERR_BAD_PATH;
}

std::string link_target(const char* link_path) {
    char target[MX_VOLUME_LINK_PATH_SIZE];
    const ssize_t length = readlink(link_path, target, sizeof(target) - 1);
    if (length <= 0) return std::string();
    return std::string(target, static_cast<size_t>(length));
}

}  // namespace

// ---- Paths of the command sets ----

namespace {

// A path inside the folder a volume links to is rewritten onto the link, the form the task list
// keeps its folders in ("<runtime>/volumes/C:/..."), so both forms name the same task folder.
void to_link_form(char* path, u32 size) {
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        char target[PATH_MAX];
        if (realpath(volume->link_path, target) == nullptr) continue;
        const size_t length = strlen(target);
        if (strncmp(path, target, length) != 0 || (path[length] != '/' && path[length] != '\0')) continue;
        const std::string rewritten = std::string(volume->link_path) + (path + length);
        if (rewritten.size() + 1 > size) return;
        memcpy(path, rewritten.c_str(), rewritten.size() + 1);
        return;
    }
}

}  // namespace

int mx_is_safe_file_name(const char* name, u32 length) {
    if (memchr(name, '/', length) != nullptr || memchr(name, '\\', length) != nullptr ||
        memchr(name, '\0', length) != nullptr) {
        return 0;
    }
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.') ? 0 : 1;
}

int mx_resolve_path(char* path, u32 size) {
    if (size < MX_DISK_PATH_ROOM) return ERR_INVALID_ARGUMENT;
    const bool absolute = path[0] == '/';
    // The letter form maps onto the link without looking at the disk; the mapped path then takes
    // the absolute form's check, which resolves it through every link below the volume's top, so
    // a link inside the volume that points out of it is refused as well.
    if (mx_get_disk_download_path(path) != SUCCESS || (!absolute && mx_get_disk_download_path(path) != SUCCESS)) {
        path[0] = '\0';
        return DT_ERR_BAD_PATH;
    }
    if (absolute) to_link_form(path, size);
    return SUCCESS;
}

// ---- Folders of the volumes in use ----

namespace {

constexpr char kStoreFolder[] = "QuillonDB";

// The volume whose link begins the path (link form), or null.
const MX_VOLUME_INFO* volume_of_link_path(const char* path) {
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        const size_t length = strlen(volume->link_path);
        if (strncmp(path, volume->link_path, length) == 0 && (path[length] == '\0' || path[length] == '/')) {
            return volume;
        }
    }
    return nullptr;
}

std::string real_path_of(const char* path) {
    char real[PATH_MAX];
    return realpath(path, real) != nullptr ? std::string(real) : std::string();
}

// True when path is folder or lies below it (both resolved, without a final '/').
bool at_or_below(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The path without its final '/'s, split into its folder and the name of its last entry.
bool split_entry(const char* path, std::string* parent, std::string* name) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 >= text.size()) return false;
    *parent = slash == 0 ? std::string("/") : text.substr(0, slash);
    *name = text.substr(slash + 1);
    return true;
}

}  // namespace

namespace {

// The path resolved again into resolved (MX_DISK_PATH_ROOM bytes) and its volume; null when it does
// not resolve inside one.
const MX_VOLUME_INFO* resolve_in_volume(const char* path, std::vector<char>* resolved) {
    if (path == nullptr || strlen(path) + 1 > MX_DISK_PATH_ROOM) return nullptr;
    resolved->assign(MX_DISK_PATH_ROOM, '\0');
    memcpy(resolved->data(), path, strlen(path) + 1);
    if (mx_resolve_path(resolved->data(), static_cast<u32>(resolved->size())) != SUCCESS) return nullptr;
    return volume_of_link_path(resolved->data());
}

}  // namespace

int mx_open_volume_dir(const char* path, int create, int* out_fd) {
    if (out_fd == nullptr) return ERR_INVALID_ARGUMENT;
    *out_fd = -1;
    std::vector<char> resolved;
    const MX_VOLUME_INFO* volume = resolve_in_volume(path, &resolved);
    if (volume == nullptr) return DT_ERR_BAD_PATH;
    if (yb_open_dir_beneath(volume->link_path, resolved.data(), create, out_fd) != SUCCESS) return DT_ERR_BAD_PATH;
    return SUCCESS;
}

int mx_check_volume_dir(const char* path) {
    std::vector<char> resolved;
    return resolve_in_volume(path, &resolved) != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(DT_ERR_BAD_PATH);
}

int mx_is_protected_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    std::string parent;
    std::string name;
    if (!split_entry(path, &parent, &name)) return path[0] == '/' && path[1] == '\0' ? 1 : 0;
    // The entry itself as it sits in its resolved folder: a link is judged as the link it is.
    const std::string real_parent = real_path_of(parent.c_str());
    if (real_parent.empty()) return 0;
    const std::string entry = (real_parent == "/" ? std::string() : real_parent) + "/" + name;

    std::string runtime = mx_runtime_dir();
    while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
    if (at_or_below(entry, real_path_of(runtime.c_str()))) return 1;
    char links[MX_VOLUME_LINK_PATH_SIZE];
    if (mx_get_volumes_dir(links, sizeof(links)) == SUCCESS) {
        if (at_or_below(entry, real_path_of(links)) || parent == links) return 1;
    }
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        const std::string top = real_path_of(volume->link_path);
        if (top.empty()) continue;
        if (entry == top) return 1;
        if (!at_or_below(entry, top)) continue;
        // The store's folder in any case: on the FAT disks of a box "quillondb" is the same folder.
        const std::string first = entry.substr(top == "/" ? 1 : top.size() + 1);
        const std::string first_name = first.substr(0, first.find('/'));
        if (strcasecmp(first_name.c_str(), kStoreFolder) == 0) return 1;
    }
    return 0;
}

int mx_delete_volume_path(const char* path) {
    if (path == nullptr) return DT_ERR_BAD_PATH;
    std::string parent;
    std::string name;
    if (mx_is_protected_path(path)) return MX_ERR_PROTECTED_PATH;
    if (!split_entry(path, &parent, &name)) return DT_ERR_BAD_PATH;
    int fd = -1;
    int ret = mx_open_volume_dir(parent.c_str(), 0, &fd);
    if (ret != SUCCESS) return ret;
    ret = yb_delete_dir_at(fd, name.c_str());
    close(fd);
    return ret;
}
