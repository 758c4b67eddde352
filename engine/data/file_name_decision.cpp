// The download name decision and the empty final file. Engine thread only; the policy is module
// state that the engine API sets on the engine thread too.
#include "engine/data/file_name_decision.h"

#include <string.h>

#include "engine/data/file_naming.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/string_util.h"
#include "platform/url.h"
#include "platform/url_coding.h"

namespace {

const u32 NAME_SIZE = 1024;                  // the file record's name fields
const u32 URL_NAME_MAX = 2047;               // longest URL text a name is taken from
const u32 RESUME_RECORD_EXTRA = 7;           // ".qd.cfg" after the decided name
const u32 UNBOUNDED_COUNTER = 0xFFFFFFFFu;

u32 g_decision_policy = FILE_NAME_DECISION_DERIVE;

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

void copy_cut(const char* text, size_t len, char* out) {
    if (len > NAME_SIZE - 1) len = NAME_SIZE - 1;
    memset(out, 0, NAME_SIZE);
    memcpy(out, text, len);
}

void copy_all(const char* text, char* out) { copy_cut(text, strlen(text), out); }

// Appends text when the name stays within the decided-name limit; else leaves it.
void append_within_limit(char* name, size_t keep, const char* text) {
    if (keep + strlen(text) > FILE_NAME_MAX_LEN) return;
    name[keep] = '\0';
    strcat(name, text);
}

typedef int (*NameSource)(void* owner, char* out, u32 size);

// Asks one source for a name; false (out empty) when it has none.
bool ask(NameSource source, void* owner, char* out) {
    memset(out, 0, NAME_SIZE);
    if (source == nullptr || source(owner, out, NAME_SIZE) != 1) {
        memset(out, 0, NAME_SIZE);
        return false;
    }
    out[NAME_SIZE - 1] = '\0';
    return out[0] != '\0';
}

bool server_name(const FILE_NAME_SOURCES* s, char* out) { return ask(s->get_server_file_name, s->owner, out); }

bool best_name(const FILE_NAME_SOURCES* s, char* out) { return ask(s->get_excellent_file_name, s->owner, out); }

// The hub's suffix replaces the name's own. The hub answers over plain HTTP, so only a short run
// of letters and digits is taken: anything else could carry a path or control bytes into the name.
void apply_hub_suffix(const FILE_NAME_SOURCES* s, char* name) {
    if (s->hub_suffix == nullptr) return;
    size_t len = strnlen(s->hub_suffix, FILE_NAME_HUB_SUFFIX_SIZE);
    if (len == 0 || len >= FILE_NAME_HUB_SUFFIX_SIZE) return;
    for (size_t i = 0; i < len; i++) {
        char c = s->hub_suffix[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return;
    }
    const char* dot = get_file_suffix(name);
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    if (stem + 1 + len > FILE_NAME_MAX_LEN) return;
    name[stem] = '.';
    memcpy(name + stem + 1, s->hub_suffix, len);
    name[stem + 1 + len] = '\0';
}

// The caller gave a name: it is checked against what the URL, the server and the connect manager
// say about the file's type.
void derive_from_user_name(const FILE_NAME_SOURCES* s, const char* user, char* name) {
    char url_name[NAME_SIZE];
    memset(url_name, 0, sizeof url_name);
    if (!is_empty(s->origin_url) &&
        kx_get_file_name_from_url(s->origin_url, static_cast<u32>(strlen(s->origin_url)), url_name, sizeof url_name) ==
            nullptr) {
        url_name[0] = '\0';
    }
    char server[NAME_SIZE];
    bool server_is_good = server_name(s, server) && is_excellent_filename(server) == 1;

    if (server_is_good && (yb_stricmp(url_name, user) == 0 || file_extension_is_same(user, server) == 0)) {
        const char* suffix = get_file_suffix(server);
        size_t suffix_len = suffix != nullptr ? strlen(suffix) : 0;
        if (suffix_len >= 1 && suffix_len <= FILE_NAME_SERVER_SUFFIX_MAX) {
            copy_cut(user, strnlen(user, FILE_NAME_MAX_LEN - suffix_len), name);
            if (yb_stristr(name, suffix, 0) == nullptr) strcat(name, suffix);
        } else {
            copy_all(server, name);
        }
        return;
    }
    if (is_excellent_filename(user) == 1) {
        copy_all(user, name);
        const char* own = get_file_suffix(name);
        const char* theirs = get_file_suffix(server);
        if (own == nullptr && theirs != nullptr) {
            append_within_limit(name, strlen(name), theirs);
        } else if (own != nullptr && theirs != nullptr && strcmp(own, theirs) != 0) {
            append_within_limit(name, static_cast<size_t>(own - name), theirs);
        }
        return;
    }
    char best[NAME_SIZE];
    if (best_name(s, best) && is_excellent_filename(best) == 1) {
        const char* suffix = get_file_suffix(best);
        const char* dot = get_file_suffix(user);
        size_t stem = dot != nullptr ? static_cast<size_t>(dot - user) : strlen(user);
        size_t room = FILE_NAME_MAX_LEN - strlen(suffix);
        copy_cut(user, stem < room ? stem : room, name);
        strcat(name, suffix);
        return;
    }
    copy_all(user, name);
    apply_hub_suffix(s, name);
}

int derive_without_user_name(const FILE_NAME_SOURCES* s, char* name) {
    char server[NAME_SIZE];
    if (server_name(s, server) && is_excellent_filename(server) == 1) {
        copy_all(server, name);
        return 0;
    }
    if (best_name(s, name)) return 0;
    if (is_empty(s->origin_url)) return FILE_NAMING_ERR_NO_NAME;
    size_t len = strlen(s->origin_url);
    memset(name, 0, NAME_SIZE);
    if (yb_get_file_name_from_url(s->origin_url, static_cast<u32>(len < URL_NAME_MAX ? len : URL_NAME_MAX), name,
                                  NAME_SIZE) != 0 ||
        name[0] == '\0') {
        return FILE_NAMING_ERR_NO_NAME;
    }
    if (is_excellent_filename(name) != 1) apply_hub_suffix(s, name);
    return 0;
}

int choose_name(const FILE_NAME_SOURCES* s, char* name) {
    const char* user = s->user_file_name;
    if (is_empty(user)) return derive_without_user_name(s, name);
    switch (g_decision_policy) {
        case FILE_NAME_DECISION_USER_NAME: copy_all(user, name); return 0;
        case FILE_NAME_DECISION_DERIVE: derive_from_user_name(s, user, name); return 0;
        default: return FILE_NAMING_ERR_NO_NAME;
    }
}

}  // namespace

void dm_set_decision_filename_policy(u32 policy) { g_decision_policy = policy; }

u32 dm_get_decision_filename_policy(void) { return g_decision_policy; }

int file_name_decide(const FILE_NAME_SOURCES* sources, char* out, u32 size) {
    if (sources == nullptr || out == nullptr) return FILE_NAMING_ERR_NO_NAME;
    char name[NAME_SIZE];
    memset(name, 0, sizeof name);
    int ret = choose_name(sources, name);
    if (ret != 0) return ret;
    // Every source is outside text (the caller, a URL, a server header, the hub): the name must
    // stay one entry of the download folder.
    if (name[0] == '\0') return FILE_NAMING_ERR_NO_NAME;
    if (yb_is_file_name_valid(name) != 1) yb_get_valid_name(name, sizeof name, nullptr);

    const char* dir = sources->file_path != nullptr ? sources->file_path : "";
    // Every entry the download makes (name.qd, name.qd.cfg, the final name with its "_N" forms) must
    // be a name the file systems take, in a path the file layer takes.
    const u32 dir_len = static_cast<u32>(strlen(dir));
    if (dir_len + RESUME_RECORD_EXTRA + 1 > YB_MAX_PATH_LEN) return FILE_NAMING_ERR_NO_NAME;
    static_assert(FILE_NAMING_MAX_NAME_BYTES == FILE_NAMING_MAX_ENTRY_BYTES - RESUME_RECORD_EXTRA, "one bound");
    u32 limit = FILE_NAMING_MAX_NAME_BYTES;
    if (limit > YB_MAX_PATH_LEN - dir_len - RESUME_RECORD_EXTRA) limit = YB_MAX_PATH_LEN - dir_len - RESUME_RECORD_EXTRA;
    char unique[NAME_SIZE];
    u32 room = limit;  // for the name before a counter
    for (int round = 0;; round++) {
        file_naming_shorten_keeping_extension(name, room);
        ret = file_naming_first_free(dir, name, UNBOUNDED_COUNTER, FILE_NAMING_QD_SUFFIX, RESUME_RECORD_EXTRA, unique,
                                     sizeof unique);
        if (ret != 0) return FILE_NAMING_ERR_NO_NAME;
        const u32 unique_len = static_cast<u32>(strlen(unique));
        if (unique_len <= limit) break;
        // The "_N" of a taken name went past the limit: shorten by that much and look again.
        const u32 over = unique_len - limit;
        if (round == 2 || over >= room) return FILE_NAMING_ERR_NO_NAME;
        room -= over;
    }
    size_t len = strlen(unique);
    if (len > FILE_NAME_MAX_LEN || len + strlen(FILE_NAMING_QD_SUFFIX) >= size) return FILE_NAMING_ERR_NAME_TOO_LONG;
    memcpy(out, unique, len);
    memcpy(out + len, FILE_NAMING_QD_SUFFIX, strlen(FILE_NAMING_QD_SUFFIX) + 1);
    return 0;
}

int file_name_create_empty_file(const FILE_NAME_SOURCES* sources, char* file_name, u32 size, u32* qd_flag) {
    if (sources == nullptr || file_name == nullptr || qd_flag == nullptr) return FILE_NAMING_ERR_NO_NAME;
    char decided[NAME_SIZE];
    memset(decided, 0, sizeof decided);
    if (file_name_decide(sources, decided, sizeof decided) == 0 && strlen(decided) < size) {
        memcpy(file_name, decided, strlen(decided) + 1);
        *qd_flag = 1;
    }
    if (is_empty(sources->file_path)) return -1;
    file_naming_drop_qd(file_name, qd_flag);
    if (yb_is_file_name_valid(file_name) != 1) return FILE_NAMING_ERR_NO_NAME;

    char final_name[NAME_SIZE];
    int ret = file_naming_first_free(sources->file_path, file_name, FILE_NAMING_MAX_COUNTER, nullptr, 0, final_name,
                                     sizeof final_name);
    if (ret != 0) return ret;
    if (strlen(final_name) >= size) return FILE_NAMING_ERR_NAME_TOO_LONG;
    memcpy(file_name, final_name, strlen(final_name) + 1);
    char path[FILE_NAMING_PATH_SIZE];
    if (strlen(sources->file_path) + strlen(final_name) >= sizeof path) return FILE_NAMING_ERR_NAME_TOO_LONG;
    strcpy(path, sources->file_path);
    strcat(path, final_name);
    FileHandle file;
    return file.open(path, YB_OPEN_CREATE_RDWR);
}

int file_extension_is_same(const char* a, const char* b) {
    const char* sa = get_file_suffix(a);
    const char* sb = get_file_suffix(b);
    return sa != nullptr && sb != nullptr && yb_stricmp(sa, sb) == 0 ? 1 : 0;
}
