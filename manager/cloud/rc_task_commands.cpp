// The remote task commands over their parsed requests.

#include "manager/cloud/rc_task_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/cloud/hsc_client.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_quillon_url.h"
#include "manager/cloud/rc_reports.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_create.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_ops.h"
#include "manager/core/task_record.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/random.h"

namespace {

// Settings keys. Each of these is looked up with a built-in value already in the buffer, except
// the green-channel key, which this code writes only. The crypto book's key is a printf format:
// number 5 gives "rc.crypto_book_5".
constexpr char kSendoraHostKey[] = "rc.sendora_host";
constexpr char kSendoraTestHostKey[] = "rc.sendora_test_host";
constexpr char kDefaultSendoraHost[] = "127.0.0.1";
constexpr char kCryptoBookKey[] = "rc.crypto_book_%u";
constexpr char kAutoGreenChannelKey[] = "system.auto_green_channel";
constexpr char kTorrentSuffix[] = ".torrent";
constexpr u32 kTorrentNameBytes = 20;  // 40 hex digits
constexpr u32 kTorrentNameTries = 8;
// Goes into a resource's file_index when the link serves the task as a whole and not one of its
// files.
constexpr u32 kWholeTask = 0xFFFFFFFF;
constexpr u32 kNamePartFrom = 8;  // the name's "/" is looked for from here on (past "https://")
constexpr u32 kKeyDigits = 2;

// The crypto book's defaults: keys of our choosing, each a setting of its own.
constexpr const char* kCryptoBook[RC_CRYPTO_BOOK_KEYS] = {
    "3A91C04E7D2B58F6", "C7145E2A90BD3F81", "5E08B3D17A4C92E6", "91F2467C0E3BA5D8",
    "2B6DE9015F87C43A", "E4A03C7F19D2856B", "78C15BA2E0469D3F", "0D93F7E46B21AC58",
    "A6572E0C94F1B83D", "4F1C8A63D72E095B", "B83E0D5196A7C2F4", "163A9FE28C05D47B",
    "DC2047B9E51A6F83", "69E5B1083FCD742A", "F01D6C9A4B38E527", "8745A2D3C69B1E0F",
};

// Texts of the answers to the server. kMsgInternal is set before parsing and gets replaced once a
// command runs, so the server sees it when its request did not parse.
const char* const kMsgInternal = "client internal error";
const char* const kMsgParseUrl = "client parse url error";
const char* const kMsgCreateFailed = "client create task failed";
const char* const kMsgAddFailed = "client add resource task failed";
const char* const kMsgCreated = "client create task success";

// Cookie and referrer go into request header lines.
bool headers_are_safe(const RC_ADD_RESOURCE_REQ* request) {
    // Both texts must pass, because a line break inside either one could start a header line of
    // its own.
    return mx_is_header_safe(request->cookie.data, request->cookie.length) &&
           mx_is_header_safe(request->ref_url.data, request->ref_url.length);
}

// Packs the two pointers into the manager's call record: the parameters go in as the first
// argument, and the new task's id comes back through the second. The texts that param points to
// must stay alive until this returns.
int create(DT_CREATE_PARAM* param, u32* task_id) {
    MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(param), reinterpret_cast<uintptr_t>(task_id), 0}};
    return dt_create_task(&call);
}

// A command that fails after it created its task takes the task away again: the server was told
// it failed, so nothing of it may stay behind to run.
void undo_create(u32 task_id) {
    // The second argument stays 0. It is the flag rc_task_operation sets to 1 when files are to be
    // deleted, so no file deletion is asked for here.
    MX_CALL_PARAM call{0, 0, {task_id, 0, 0}};
    dt_destroy_task(&call);
}

// The torrent file a failed BT_TASK_NEW_REQ wrote, removed from its folder as it resolves now.
void remove_torrent_file(const char* path) {
    // Splits the path at its last slash and leaves the slash with the folder: "d:/x/AB.torrent"
    // becomes "d:/x/" and "AB.torrent". The removal is best effort. When the folder cannot be
    // opened the function just returns, since the caller already has its own error to report.
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return;
    int fd = -1;
    if (mx_open_volume_dir(std::string(path, static_cast<size_t>(slash - path + 1)).c_str(), 0, &fd) != SUCCESS) return;
    unlinkat(fd, slash + 1, 0);
    close(fd);
}

// Maps a manager task type to the kind the server's records use. Both magnet and torrent tasks
// count as BT, and every type not named here, plain URLs included, falls to P2SP.
u16 kind_of_type(u32 type) {
    if (type == DT_TASK_TYPE_EMULE) return RC_TASK_KIND_EMULE;
    if (type == DT_TASK_TYPE_BT_MAGNET || type == DT_TASK_TYPE_BT) return RC_TASK_KIND_BT;
    return RC_TASK_KIND_P2SP;
}

// Creates the task; a given name in use is retried as "<stem>_1<ext>" to "<stem>_9<ext>".
int create_renaming(DT_CREATE_PARAM* param, u32* task_id) {
    // The first try uses the parameters as they came. Retrying makes sense only for a name the
    // caller chose, so without one the error goes straight back.
    int ret = create(param, task_id);
    if (ret != DT_ERR_FILE_NAME_USED || param->file_name == nullptr) return ret;
    const std::string name(param->file_name, param->file_name_len);
    // The number goes before the last dot: "film.tar.gz" is retried as "film.tar_1.gz", then
    // "film.tar_2.gz". A name without a dot is not retried and keeps the name-used error.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return ret;
    // The loop ends at the first result other than a used name, so success and unrelated errors
    // both stop it. If all the numbers are taken, the name-used error is what remains.
    for (u32 n = 1; n <= RC_RENAME_MAX && ret == DT_ERR_FILE_NAME_USED; ++n) {
        const std::string renamed = name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
        param->file_name = renamed.c_str();
        param->file_name_len = static_cast<u32>(renamed.size());
        ret = create(param, task_id);
    }
    // The last renamed string dies with its loop pass, so param would be left pointing at freed
    // text. Callers must not expect the name in param after a retry.
    param->file_name = nullptr;
    return ret;
}

// The value of "?<key>=" or "&<key>=" up to the next '&' or the end; false when neither is there.
bool link_value(const std::string& url, const char* key, std::string* value) {
    for (const char lead : {'?', '&'}) {
        const std::string marker = std::string(1, lead) + key + "=";
        const size_t at = url.find(marker);
        if (at == std::string::npos) continue;
        const size_t from = at + marker.size();
        const size_t end = url.find('&', from);
        *value = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
        return true;
    }
    return false;
}

// Writes two digits per byte plus a terminator that the next pair overwrites, so out needs 2 *
// length + 1 characters: 41 for a 20-byte id.
void hex_upper(const u8* data, u32 length, char* out) {
    for (u32 i = 0; i < length; ++i) snprintf(out + 2 * i, 3, "%02X", data[i]);
}

// The fid= value: CID (20 bytes), size (u64 little-endian), GCID (20 bytes).
int read_fid(const std::string& url, u64* size, char* cid, char* gcid) {
    // A missing fid is a bad URL, while one of the wrong length or that does not decode is out of
    // range. The outputs are written only after both checks pass, and each may be null when the
    // caller does not want it.
    std::string fid;
    if (!link_value(url, "fid", &fid)) return DT_ERR_BAD_URL;
    if (fid.size() != RC_FID_LENGTH) return RC_ERR_OUT_OF_RANGE;
    char bytes[RC_FID_BYTES + 1] = {};
    if (mx_base64_decode_v2(fid.data(), RC_FID_LENGTH, bytes, sizeof bytes) != RC_FID_BYTES) return RC_ERR_OUT_OF_RANGE;
    const u8* raw = reinterpret_cast<const u8*>(bytes);
    if (cid != nullptr) hex_upper(raw, 20, cid);
    // The GCID starts at byte 28, behind 20 bytes of CID and 8 bytes of size.
    if (gcid != nullptr) hex_upper(raw + 28, 20, gcid);
    if (size != nullptr) {
        u64 value = 0;
        // Starts at the highest byte and shifts each lower one in, which reads the little-endian
        // size the same way on any processor. The bytes 00 10 00 00 00 00 00 00 give 0x1000, which
        // is 4096.
        for (int i = 7; i >= 0; --i) value = (value << 8) | raw[20 + i];
        *size = value;
    }
    return SUCCESS;
}

// The number indexes kCryptoBook directly, so the caller must have checked it against
// RC_CRYPTO_BOOK_KEYS, as rc_nimbo_link_name does. The result is true in every case.
bool read_crypto_key(u32 number, u8* key) {
    char name[32];
    snprintf(name, sizeof name, kCryptoBookKey, number);
    char value[MX_SETTINGS_TEXT_SIZE] = {};
    snprintf(value, sizeof value, "%s", kCryptoBook[number]);
    mx_settings_get_str_item(name, value);
    // A configured key counts only when it has exactly the right length and nothing but hex
    // digits. Otherwise the built-in key of the same number is used, so a mistyped setting cannot
    // feed invalid digits into the conversion below.
    const char* text = strlen(value) == 2 * RC_NAME_KEY_BYTES && strspn(value, "0123456789abcdefABCDEF") == 2 * RC_NAME_KEY_BYTES
                           ? value
                           : kCryptoBook[number];
    for (u32 i = 0; i < RC_NAME_KEY_BYTES; ++i) {
        // Two digits make one byte, high digit first: "1F" gives 1 * 16 + 15 = 31.
        key[i] = static_cast<u8>(mx_hex_2_int(text[2 * i]) * 16 + mx_hex_2_int(text[2 * i + 1]));
    }
    return true;
}

// The link as a server source of the task (stored, and handed to its engine task while it runs).
int add_link_source(u32 task_id, const std::string& link, CLOUD_TEXT ref_url, CLOUD_TEXT cookie) {
    // The resource holds pointers into link, ref_url and cookie, so all three must outlive the
    // call. Lengths are passed along with them, and a request without a cookie hands in a null
    // text of length 0.
    KX_TASK_RESOURCE resource{};
    resource.kind = KX_TASK_RESOURCE_SERVER;
    resource.file_index = kWholeTask;
    resource.server.url = link.data();
    resource.server.url_len = static_cast<u32>(link.size());
    resource.server.ref_url = ref_url.data;
    resource.server.ref_url_len = static_cast<u32>(cloud_text_bytes(ref_url));
    resource.server.cookie = cookie.data;
    resource.server.cookie_len = static_cast<u32>(cloud_text_bytes(cookie));
    MX_CALL_PARAM call{0, 0, {task_id, reinterpret_cast<uintptr_t>(&resource), 0}};
    return mx_add_server_resource(&call);
}

// A content-id task of the link in the default folder, or the task that has it already, with the
// link as its server source. The manager's code; *task_id the task.
int create_with_source(DT_CREATE_PARAM* param, const RC_ADD_RESOURCE_REQ* request, const std::string& link, u32* task_id,
                       const char** message) {
    // An existing task with the same content is not a failure here: the link is added to that task
    // instead. The code DT_ERR_TASK_EXISTS is still returned in the end, so the caller can tell a
    // found task from a new one.
    int ret = create(param, task_id);
    if (ret == DT_ERR_TASK_EXISTS) {
        DT_TASK* existing = nullptr;
        // The existing task is looked up by CID first and by GCID only when the CID found nothing.
        for (const char* key : {param->tcid, param->gcid}) {
            DT_EIGENVALUE_QUERY query{DT_TASK_TYPE_LUMORA, key, static_cast<u32>(strlen(key))};
            if (existing == nullptr) dt_get_task_id_by_eigenvalue_impl(&query, &existing);
        }
        if (existing != nullptr) *task_id = existing->info->task_id;
    }
    if (ret != SUCCESS && ret != DT_ERR_TASK_EXISTS) {
        *message = kMsgCreateFailed;
        return ret;
    }
    // Kept apart from the result of adding the source, because both are needed below: to decide
    // whether the task may be undone and what to return on success.
    const int created = ret;
    ret = add_link_source(*task_id, link, request->ref_url, request->cookie);
    *message = ret == SUCCESS ? kMsgCreated : kMsgAddFailed;
    // Only a task made by this call is taken away again. One that was there before keeps running
    // even though the link could not be added to it.
    if (ret != SUCCESS && created == SUCCESS) {
        undo_create(*task_id);
        *task_id = 0;
    }
    return ret == SUCCESS ? created : ret;
}

}  // namespace

// Looks only at the first character: a path is accepted when it equals the first character of a
// mounted volume's name. Null and empty paths are refused. Whether the rest of the path can be
// used is left to mx_resolve_path in rc_usable_path.
int rc_is_path_valid(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        if (volume->name[0] == path[0]) return 1;
    }
    return 0;
}

// Rewrites path in place with its resolved form, which may differ in length. Callers therefore
// pass a buffer of full path size with that size, and measure the text again afterwards. Both
// kinds of failure come back as DT_ERR_BAD_PATH.
int rc_usable_path(char* path, u32 size) {
    if (rc_is_path_valid(path) == 0 || mx_resolve_path(path, size) != SUCCESS) return DT_ERR_BAD_PATH;
    return SUCCESS;
}

// The link matches when either configured host occurs in it. The buffer is filled with the default
// host before each settings lookup.
int rc_is_sendora_url(const char* url, u32 length) {
    const std::string text(url, length);
    for (const char* key : {kSendoraHostKey, kSendoraTestHostKey}) {
        char host[MX_SETTINGS_TEXT_SIZE] = {};
        snprintf(host, sizeof host, "%s", kDefaultSendoraHost);
        mx_settings_get_str_item(key, host);
        // An empty host setting has to be skipped, because searching for an empty string succeeds
        // at position 0 and every link would match.
        if (host[0] != '\0' && text.find(host) != std::string::npos) return 1;
    }
    return 0;
}

// Takes the name from the path and the ids and size from fid=. With a null name the name part is
// not looked at, so rc_task_new can accept a link for its ids alone.
int _rc_parse_sendora_url(const char* url, u32 length, u64* size, char* name, u32 name_size, char* cid, char* gcid) {
    const std::string text(url, length);
    if (name != nullptr) {
        const size_t slash = text.size() > kNamePartFrom ? text.find('/', kNamePartFrom) : std::string::npos;
        const size_t question = slash == std::string::npos ? slash : text.find('?', slash + 1);
        if (question == std::string::npos) return DT_ERR_BAD_URL;
        const std::string part = text.substr(slash + 1, question - slash - 1);
        // The decoder's return value is used as the number of escapes, and each escape shrinks
        // three characters to one. "a%20b" has 5 characters and 1 escape, so 5 - 2 = 3 must
        // remain. "a%00b" should also give 3, but its text ends after 1 and it is refused.
        const int escapes = mx_decode_ex(part.c_str(), name, name_size);
        if (escapes < 0) return DT_ERR_BAD_URL;
        // A name that decodes to a NUL byte would be cut into another name.
        if (strlen(name) != part.size() - 2 * static_cast<size_t>(escapes)) return DT_ERR_BAD_PATH;
    }
    return read_fid(text, size, cid, gcid);
}

// The n= value is all hex digits: two for the key's number, then the name XORed with that key.
// Nothing here judges the decoded characters, so the caller has to check the result before using
// it as a file name, as rc_add_nimbo_resource does.
int rc_nimbo_link_name(const char* url, u32 length, char* name, u32 name_size) {
    std::string value;
    if (!link_value(std::string(url, length), "n", &value)) return DT_ERR_BAD_URL;
    // Guards the unsigned subtraction: a value shorter than two digits would otherwise wrap to a
    // huge length.
    const size_t digits = value.size() >= kKeyDigits ? value.size() - kKeyDigits : 0;
    if (value.size() < kKeyDigits || strspn(value.c_str(), "0123456789abcdefABCDEF") != value.size() ||
        digits < RC_NAME_HEX_MIN || digits > RC_NAME_HEX_MAX || digits % RC_NAME_HEX_MIN != 0) {
        return RC_ERR_OUT_OF_RANGE;
    }
    // The book lists 16 keys, so "0F" selects the last one and "10", which is 16, is refused
    // before it can index past the end.
    const u32 number = static_cast<u32>(mx_hex_2_int(value[0]) * 16 + mx_hex_2_int(value[1]));
    if (number >= RC_CRYPTO_BOOK_KEYS) return RC_ERR_OUT_OF_RANGE;
    u8 key[RC_NAME_KEY_BYTES];
    read_crypto_key(number, key);
    const u32 bytes = static_cast<u32>(digits / 2);
    // Room for the terminator is part of the check: 32 digits make 16 bytes and need a buffer of
    // at least 17.
    if (name_size < bytes + 1) return RC_ERR_OUT_OF_RANGE;
    for (u32 i = 0; i < bytes; ++i) {
        const char* pair = value.c_str() + kKeyDigits + 2 * i;
        const u8 byte = static_cast<u8>(mx_hex_2_int(pair[0]) * 16 + mx_hex_2_int(pair[1]));
        // The key repeats once its bytes are used up, so the name may be longer than the key.
        name[i] = static_cast<char>(byte ^ key[i % RC_NAME_KEY_BYTES]);
    }
    name[bytes] = '\0';  // the name runs to its first zero byte
    return SUCCESS;
}

// On success path holds the folder, a slash if it had none, and a random name of 40 hex digits
// with the suffix. On failure path is not written. An empty folder gives the same error as one
// that is too long.
int rc_create_torrent_file(const char* directory, CLOUD_TEXT torrent, char* path, u32 path_size) {
    std::string dir = directory != nullptr ? directory : "";
    if (dir.empty() || dir.size() >= RC_TORRENT_DIR_MAX) return RC_ERR_TORRENT_DIR_TOO_LONG;
    if (dir.back() != '/') dir += '/';
    // Made and written relative to the folder as it resolves now inside its volume: a link put in
    // place of a part of it cannot take the file elsewhere.
    FileHandle folder;
    int dir_fd = -1;
    if (mx_open_volume_dir(dir.c_str(), 1, &dir_fd) != SUCCESS) return RC_ERR_TORRENT_DIR_UNUSABLE;
    folder.adopt(dir_fd);
    // Asked of the open folder itself and not by path, so the answer is about the folder the file
    // will really be created in.
    if (faccessat(folder.fd(), ".", W_OK, 0) != 0) return RC_ERR_TORRENT_DIR_UNUSABLE;
    for (u32 attempt = 0; attempt < kTorrentNameTries; ++attempt) {
        u8 random[kTorrentNameBytes];
        if (yb_random_bytes(random, sizeof random) != SUCCESS) return RC_ERR_TORRENT_DIR_UNUSABLE;
        char name[2 * kTorrentNameBytes + 1];
        hex_upper(random, kTorrentNameBytes, name);
        const std::string file_name = std::string(name) + kTorrentSuffix;
        const std::string file = dir + file_name;
        // Checked before the file is opened, so a path buffer that is too small leaves no file
        // behind.
        if (file.size() + 1 > path_size) return RC_ERR_TORRENT_DIR_TOO_LONG;
        // O_EXCL together with O_CREAT makes an existing name, even a symbolic link, an error
        // instead of something to overwrite or follow. That error leads to another random name, up
        // to kTorrentNameTries times; any other open error ends the attempt.
        const int fd = openat(folder.fd(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return RC_ERR_TORRENT_DIR_UNUSABLE;
        u64 written = 0;
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped. An error or a zero result ends the loop with written short of the full length,
        // which the check below treats as failure.
        while (written < cloud_text_bytes(torrent)) {
            const ssize_t n = write(fd, torrent.data + written, cloud_text_bytes(torrent) - written);
            if (n <= 0) break;
            written += static_cast<u64>(n);
        }
        const bool ok = written == cloud_text_bytes(torrent) && close(fd) == 0;
        if (!ok) {
            unlinkat(folder.fd(), file_name.c_str(), 0);
            return RC_ERR_TORRENT_DIR_UNUSABLE;
        }
        memcpy(path, file.c_str(), file.size() + 1);
        return SUCCESS;
    }
    return RC_ERR_TORRENT_DIR_UNUSABLE;
}

// Returns SUCCESS whatever happens; the outcome is in out->code. The steps are ordered so that
// folder, name and link are all checked before anything is created. The kind is preset to P2SP for
// failures that occur before the link's type is known.
int rc_task_new(const RC_TASK_NEW_REQ* request, RC_NEW_TASK_OUTCOME* out) {
    *out = RC_NEW_TASK_OUTCOME{0, 0, RC_TASK_KIND_P2SP};
    std::vector<char> dir(MX_DISK_PATH_ROOM);
    // The extra byte copies the terminator. The buffer has full path size and not just the
    // request's length, because rc_usable_path writes the resolved path back into it.
    memcpy(dir.data(), request->directory, request->directory_length + 1);
    if (dir[0] != '\0' && rc_usable_path(dir.data(), static_cast<u32>(dir.size())) != SUCCESS) {
        out->code = DT_ERR_BAD_PATH;
        return SUCCESS;
    }
    // A name is optional, but one that is given must be usable as a plain file name. It is refused
    // outright, not repaired.
    if (request->file_name_length > 0 && mx_is_safe_file_name(request->file_name, request->file_name_length) == 0) {
        out->code = DT_ERR_BAD_PATH;
        return SUCCESS;
    }
    std::vector<char> url(request->url, request->url + request->url_length + 1);
    u32 url_length = request->url_length;
    const bool packed = rc_is_quillon_url(request->url, request->url_length) == 1;
    if (packed) {
        url.assign(RC_URL_ROOM + 1, '\0');
        // A packed link that cannot be unpacked is treated as an empty one and left to the type
        // check below, so there is one place that reports a bad URL.
        if (rc_decode_quillon_url(request->url, request->url_length, url.data(), RC_URL_ROOM + 1, &url_length) != SUCCESS) {
            url_length = 0;
        }
    }
    u32 type = 0;
    if (rc_get_url_type(url.data(), url_length, &type) != SUCCESS ||
        (type != DT_TASK_TYPE_URL && type != DT_TASK_TYPE_EMULE && type != DT_TASK_TYPE_BT_MAGNET)) {
        out->code = DT_ERR_BAD_URL;
        return SUCCESS;
    }
    out->kind = kind_of_type(type);
    DT_CREATE_PARAM param{};
    param.type = type;
    if (dir[0] != '\0') {
        param.dir = dir.data();
        // Measured again because resolving may have changed the text; request->directory_length
        // describes the path as it was sent.
        param.dir_len = static_cast<u32>(strlen(dir.data()));
    }
    if (request->file_name_length > 0) {
        param.file_name = request->file_name;
        param.file_name_len = request->file_name_length;
    }
    param.url = url.data();
    param.url_len = url_length;
    // A separate copy for the steps after creation, since url itself is handed to the task creator
    // through a writable pointer.
    const std::string link(url.data(), url_length);
    char cid[41] = {};
    char gcid[41] = {};
    u64 size = 0;
    // A link that contains the host but has no valid fid= is not refused: sendora is then false
    // and the link becomes an ordinary URL task. When it is true, the task is created by content
    // id instead, and cid and gcid must stay in scope until then.
    const bool sendora = type == DT_TASK_TYPE_URL && rc_is_sendora_url(url.data(), url_length) == 1 &&
                         _rc_parse_sendora_url(url.data(), url_length, &size, nullptr, 0, cid, gcid) == SUCCESS;
    if (sendora) {
        param.type = DT_TASK_TYPE_LUMORA;
        param.tcid = cid;
        param.gcid = gcid;
        param.file_size = size;
    }
    int ret = create_renaming(&param, &out->task_id);
    // Only a new task gets here. For a host link, the URL is stored with the task first and then
    // added as its source, without a cookie. A packed link that unpacks to a host link takes this
    // branch too, so its unpacked form is the one stored.
    if (ret == SUCCESS && sendora) {
        ret = dt_task_set_sendora_url_to_user_data(out->task_id, link.data(), static_cast<u32>(link.size()));
        if (ret == SUCCESS) ret = add_link_source(out->task_id, link, request->ref_url, CLOUD_TEXT{nullptr, 0});
    } else if (ret == SUCCESS && packed) {
        // The link is stored in its packed form as the server sent it, not as the unpacked text
        // the task was created from.
        ret = dt_task_set_quillon_url_to_user_data(out->task_id, request->url, request->url_length);
    }
    if (ret != SUCCESS && out->task_id != 0) undo_create(out->task_id);
    // A zero id makes answer_new_task fall back to the short record of kind, URL and result.
    if (ret != SUCCESS) out->task_id = 0;
    out->code = ret;
    return SUCCESS;
}

// A failed parse is passed in and becomes the outcome, because the server gets an answer even
// then. Otherwise the torrent is written to the folder first and the task is created from that
// file.
int rc_bt_task_new(const RC_BT_TASK_NEW_REQ* request, int parse_code, RC_NEW_TASK_OUTCOME* out) {
    *out = RC_NEW_TASK_OUTCOME{parse_code, 0, RC_TASK_KIND_BT};
    if (parse_code != SUCCESS) return SUCCESS;
    std::vector<char> dir(MX_DISK_PATH_ROOM);
    memcpy(dir.data(), request->directory, request->directory_length + 1);
    // The 64 spare bytes cover what gets appended to the folder: a slash, 40 hex digits,
    // ".torrent" and the terminator, 50 in all.
    std::vector<char> seed(MX_DISK_PATH_ROOM + 64);
    // Unlike rc_task_new, an empty directory is an error here, since the torrent file needs a
    // place. Every failure of the folder or of writing the file is reported as DT_ERR_BAD_PATH.
    if (rc_usable_path(dir.data(), static_cast<u32>(dir.size())) != SUCCESS ||
        rc_create_torrent_file(dir.data(), request->torrent, seed.data(), static_cast<u32>(seed.size())) != SUCCESS) {
        out->code = DT_ERR_BAD_PATH;
        return SUCCESS;
    }
    DT_CREATE_PARAM param{};
    param.type = DT_TASK_TYPE_BT;
    param.dir = dir.data();
    param.dir_len = static_cast<u32>(strlen(dir.data()));
    param.seed_path = seed.data();
    param.seed_path_len = static_cast<u32>(strlen(seed.data()));
    // Without a selection the index pointer stays null and the count 0, so no file choice is
    // passed to the task creator.
    if (request->index_count > 0) {
        param.bt_file_index = request->indexes;
        param.bt_file_index_count = request->index_count;
    }
    out->code = create(&param, &out->task_id);
    if (out->code != SUCCESS) {
        out->task_id = 0;
        // The file was written before the task was tried, so without a task nothing would own it.
        remove_torrent_file(seed.data());
    }
    return SUCCESS;
}

// codes needs room for request->count entries and gets one result per id, in the same order. One
// task's failure does not stop the others. An unknown command is refused before the first task is
// touched.
int rc_task_operation(u16 command, const RC_TASK_OP_REQ* request, int* codes) {
    if (command != RC_CMD_TASK_START_REQ && command != RC_CMD_TASK_PAUSE_REQ && command != RC_CMD_TASK_RESTORE_REQ &&
        command != RC_CMD_TASK_DELETE_REQ) {
        return ERR_INVALID_ARGUMENT;
    }
    for (u32 i = 0; i < request->count; ++i) {
        // Ids are the manager's u32 ids; a larger one names no task.
        const u64 id = request->task_ids[i];
        // A plain cast would keep the low 32 bits, so 0x100000005 would act on task 5. Such an id
        // is sent on as 0, and its code is replaced after the switch.
        const u32 task_id = id > 0xFFFFFFFFull ? 0 : static_cast<u32>(id);
        MX_CALL_PARAM call{0, 0, {task_id, 0, 0}};
        switch (command) {
            case RC_CMD_TASK_START_REQ:
                call.arg[1] = 1;  // a task left waiting for a slot reports 1729
                codes[i] = dt_start_task(&call);
                break;
            case RC_CMD_TASK_PAUSE_REQ:
                codes[i] = dt_stop_task(&call);
                break;
            case RC_CMD_TASK_RESTORE_REQ:
                codes[i] = dt_recover_task(&call);
                break;
            case RC_CMD_TASK_DELETE_REQ:
                // Only keeping the files and asking for the recycle bin together lead to
                // dt_delete_task. Every other combination destroys the task: with delete_files 0
                // and recycle 0 its files are kept, and with delete_files set they go, whatever
                // recycle says.
                if (request->delete_files == 0 && request->recycle != 0) {
                    codes[i] = dt_delete_task(&call);
                } else {
                    call.arg[1] = request->delete_files != 0 ? 1 : 0;
                    codes[i] = dt_destroy_task(&call);
                }
                break;
            default:
                return ERR_INVALID_ARGUMENT;
        }
        if (id > 0xFFFFFFFFull) codes[i] = DT_ERR_UNKNOWN_TASK;
    }
    return SUCCESS;
}

// An unknown task is silently ignored and the hook's result is dropped. The handler answers 0
// either way.
int rc_open_green_channel(const RC_CHANNEL_REQ* request) {
    DT_TASK* task = request->task_id <= 0xFFFFFFFFull ? dt_get_task_from_map(static_cast<u32>(request->task_id)) : nullptr;
    if (task != nullptr) mx_call_hook(mx_control_hooks()->hsc_enable, task);
    return SUCCESS;
}

int rc_open_nimbo_channel(const RC_CHANNEL_REQ* request, RC_CMD_OUTCOME* out) {
    *out = RC_CMD_OUTCOME{0, "", 0};
    // Closing the channel is answered with code 0 and a text saying it is not supported; the task
    // is not looked at.
    if (request->open == 0) {
        out->message = "client doesn't support yet";
        return SUCCESS;
    }
    DT_TASK* task = request->task_id <= 0xFFFFFFFFull ? dt_get_task_from_map(static_cast<u32>(request->task_id)) : nullptr;
    if (task == nullptr) return SUCCESS;
    out->code = mx_call_hook(mx_control_hooks()->nimbo_commit_new, task);
    if (out->code != SUCCESS) out->message = "client open channel failed";
    return SUCCESS;
}

// The parse message is preset, so an early return after a bad link already carries the right text.
// The name comes out of n= and the ids and size out of fid=.
int rc_add_nimbo_resource(const RC_ADD_RESOURCE_REQ* request, RC_CMD_OUTCOME* out) {
    *out = RC_CMD_OUTCOME{0, kMsgParseUrl, 0};
    const std::string link(request->url.data != nullptr ? request->url.data : "", cloud_text_bytes(request->url));
    char cid[41] = {};
    char gcid[41] = {};
    u64 size = 0;
    char name[RC_NAME_HEX_MAX / 2 + 1] = {};
    out->code = read_fid(link, &size, cid, gcid);
    if (out->code == SUCCESS) out->code = rc_nimbo_link_name(link.data(), static_cast<u32>(link.size()), name, sizeof name);
    if (out->code != SUCCESS) return SUCCESS;
    if (!headers_are_safe(request)) {
        out->code = RC_ERR_OUT_OF_RANGE;
        return SUCCESS;
    }
    if (mx_is_safe_file_name(name, static_cast<u32>(strlen(name))) == 0) {
        out->code = DT_ERR_BAD_PATH;
        out->message = kMsgCreateFailed;
        return SUCCESS;
    }
    // The link is not put into param: the task is made from its content ids, and
    // create_with_source attaches the link as a source afterwards.
    DT_CREATE_PARAM param{};
    param.type = DT_TASK_TYPE_LUMORA;
    param.file_name = name;
    param.file_name_len = static_cast<u32>(strlen(name));
    param.tcid = cid;
    param.gcid = gcid;
    param.file_size = size;
    out->code = create_with_source(&param, request, link, &out->task_id, &out->message);
    return SUCCESS;
}

int rc_add_sendora_resource(const RC_ADD_RESOURCE_REQ* request, RC_CMD_OUTCOME* out) {
    *out = RC_CMD_OUTCOME{0, kMsgParseUrl, 0};
    const std::string link(request->url.data != nullptr ? request->url.data : "", cloud_text_bytes(request->url));
    char cid[41] = {};
    char gcid[41] = {};
    u64 size = 0;
    std::vector<char> name(RC_LINK_NAME_SIZE);
    out->code = _rc_parse_sendora_url(link.data(), static_cast<u32>(link.size()), &size, name.data(),
                                      static_cast<u32>(name.size()), cid, gcid);
    if (out->code != SUCCESS) return SUCCESS;
    if (!headers_are_safe(request)) {
        out->code = RC_ERR_OUT_OF_RANGE;
        return SUCCESS;
    }
    // The decoded name can contain separators, from further path parts or from escapes, and they
    // become dashes: "a/b.mkv" turns into "a-b.mkv". This must come before the file name check.
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '-';
    }
    const u32 name_length = static_cast<u32>(strlen(name.data()));
    out->message = kMsgCreateFailed;
    if (mx_is_safe_file_name(name.data(), name_length) == 0) {
        out->code = DT_ERR_BAD_PATH;
        return SUCCESS;
    }
    DT_CREATE_PARAM param{};
    param.type = DT_TASK_TYPE_LUMORA;
    param.file_name = name.data();
    param.file_name_len = name_length;
    std::vector<char> url(link.begin(), link.end());
    url.push_back('\0');
    param.url = url.data();
    param.url_len = static_cast<u32>(link.size());
    param.tcid = cid;
    param.gcid = gcid;
    param.file_size = size;
    // A local id is used so that out->task_id stays 0 when creation fails. Here an existing task
    // with the same content is a failure, unlike in rc_add_nimbo_resource, and the link is not
    // added to it.
    u32 task_id = 0;
    out->code = create(&param, &task_id);
    if (out->code != SUCCESS) return SUCCESS;
    out->task_id = task_id;
    out->code = dt_task_set_sendora_url_to_user_data(task_id, link.data(), static_cast<u32>(link.size()));
    if (out->code == SUCCESS) out->code = add_link_source(task_id, link, request->ref_url, request->cookie);
    out->message = out->code == SUCCESS ? kMsgCreated : kMsgAddFailed;
    if (out->code != SUCCESS) {
        undo_create(task_id);
        out->task_id = 0;
    }
    return SUCCESS;
}

// Answers for the paths asked about, or for all volumes when none are given, up to
// RC_SPACE_ENTRIES_MAX entries. A path or volume whose space cannot be read stays in the answer
// with 0 free bytes from the memset.
int rc_box_space(const RC_BOX_SPACE_REQ* request, RC_SPACE_ANSWER* out) {
    memset(out, 0, sizeof *out);
    std::vector<char> path(MX_DISK_PATH_ROOM);
    if (request->count > 0) {
        for (u32 i = 0; i < request->count && i < RC_SPACE_ENTRIES_MAX; ++i) {
            RC_SPACE_ENTRY* entry = &out->entries[out->count++];
            // The entry carries the path as the server wrote it, while the lookup works on a copy
            // that rc_usable_path may rewrite. The entry refers to the request's text, so the
            // request must outlive the answer.
            entry->path = cloud_text_of(request->paths[i], request->path_lengths[i]);
            snprintf(path.data(), path.size(), "%s", request->paths[i]);
            u64 free_kb = 0;
            if (rc_usable_path(path.data(), static_cast<u32>(path.size())) == SUCCESS &&
                ikx_get_free_disk(path.data(), &free_kb) == SUCCESS) {
                entry->free_bytes = free_kb * 1024;  // 64 bits: disks of 4 GiB and more
            }
        }
        return SUCCESS;
    }
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes && out->count < RC_SPACE_ENTRIES_MAX; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        const u32 i = out->count++;
        // The name is copied into the answer and the entry points at that copy. Copying the answer
        // structure elsewhere would leave its entries pointing into the first one.
        snprintf(out->names[i], sizeof out->names[i], "%s", volume->name);
        out->entries[i].path = cloud_text(out->names[i]);
        u64 free_kb = 0;
        if (yb_get_free_disk(volume->link_path, &free_kb) == SUCCESS) out->entries[i].free_bytes = free_kb * 1024;
    }
    return SUCCESS;
}

int rc_setting(const RC_SETTING_REQ* request, RC_CMD_OUTCOME* out) {
    *out = RC_CMD_OUTCOME{RC_ERR_INVALID_SETTING, "invalid para", 0};
    // Everything is checked before anything is changed. A limit of 0 is refused, so an all-zero
    // request fails here. The period's ends may equal MX_MINUTES_PER_DAY, so a period can run to
    // the end of the day.
    if (request->download_limit == 0 || request->upload_limit == 0 || request->max_running_tasks < 1 ||
        request->max_running_tasks > RC_MAX_RUNNING_TASKS || request->period_start > MX_MINUTES_PER_DAY ||
        request->period_end > MX_MINUTES_PER_DAY) {
        return SUCCESS;
    }
    const int download = static_cast<int>(request->download_limit);
    const int upload = static_cast<int>(request->upload_limit);
    // Signed 64-bit arithmetic lets the server's clock be behind as well as ahead: server 1000 and
    // local 1060 give -60. The difference, the limits and the period are all stored before asking
    // whether the limit applies now.
    mx_set_time_diff(static_cast<int>(static_cast<i64>(request->server_time) - static_cast<i64>(time(nullptr))));
    mx_set_current_downspeed_limit_manual(download);
    mx_set_current_upspeed_limit_manual(upload);
    mx_set_speed_limit_time(request->period_start, request->period_end);
    const bool inside = mx_is_currenttime_need_speed_limit() == 1;
    // Outside the period the engine is told there is no limit, while the stored values stay for
    // when the period begins. From here on a failing step returns at once and the earlier steps
    // remain in effect.
    int ret = ikx_set_limit_speed(inside ? download : MX_NO_SPEED_LIMIT, inside ? upload : MX_NO_SPEED_LIMIT);
    if (ret != SUCCESS) {
        *out = RC_CMD_OUTCOME{ret, "set limit speed fail", 0};
        return SUCCESS;
    }
    MX_CALL_PARAM call{0, 0, {request->max_running_tasks, 0, 0}};
    ret = mx_set_max_tasks(&call);
    if (ret != SUCCESS) {
        *out = RC_CMD_OUTCOME{ret, "set max tasks fail", 0};
        return SUCCESS;
    }
    // Existing tasks are dealt with first, and the switch is stored only once that worked.
    if (request->auto_nimbo != 0) {
        ret = dt_auto_open_nimbo();
        if (ret != SUCCESS) {
            *out = RC_CMD_OUTCOME{ret, "set autoopen nimbo fail", 0};
            return SUCCESS;
        }
    }
    mx_set_auto_open_nimbo(request->auto_nimbo != 0 ? 1 : 0);
    mx_settings_set_bool_item(kAutoGreenChannelKey, request->auto_high_speed_channel);
    hsc_set_open_auto(request->auto_high_speed_channel != 0 ? 1 : 0);
    mx_set_auto_download_subtitle(request->auto_subtitle != 0 ? 1 : 0);
    *out = RC_CMD_OUTCOME{SUCCESS, "setting success", 0};
    return SUCCESS;
}

// ---- the handlers ----

namespace {

const char* const kEmpty = "";

// Sends a built packet; the progress report a second later when asked.
void send_built(int built, const char* name, char* buffer, u32 length, bool progress) {
    if (built != SUCCESS) return;  // nothing sent, no report asked
    // The progress report is scheduled only after the answer was sent, so the server hears of the
    // command's result before the tasks' new figures.
    if (rc_send_cmd(name, buffer, length) == SUCCESS && progress) rc_create_new_task_process_time_out(1);
}

// TASK_NEW_RESP and BT_TASK_NEW_RESP: the new task's record, or one of only the kind, the URL as
// received and the result.
void answer_new_task(u16 command, const RC_NEW_TASK_OUTCOME& outcome, CLOUD_TEXT url, u32 request_no) {
    RC_TASK_FILL fill;
    // The manager's code is translated to the server's own numbering; 0 stays 0.
    const u32 result = static_cast<u32>(outcome.code == SUCCESS ? 0 : rc_get_errcode(outcome.code));
    RC_TASK_NEW_RESP response{};
    if (outcome.task_id != 0 && rc_copy_task_full_info(outcome.task_id, &fill) == SUCCESS) {
        response.task = fill.info;
    } else {
        response.task.kind = outcome.kind;
        response.task.url = url;
    }
    // Overwrites whatever failure code the task's record brought along, so the record and the
    // answer's own result agree.
    response.task.failure_code = result;
    response.result = result;
    response.message = cloud_text(kEmpty);
    response.request_no = request_no;
    char* buffer = nullptr;
    u32 length = 0;
    const bool bt = command == RC_CMD_BT_TASK_NEW_RESP;
    const int built = bt ? rc_build_bt_task_new_resp(&response, &buffer, &length)
                         : rc_build_task_new_resp(&response, &buffer, &length);
    // The response points into the fill's texts and sub-files, so it may be released only after
    // the packet is built. It is released even if it was never filled.
    rc_clear_task_fill(&fill);
    send_built(built, bt ? "BT_TASK_NEW_RESP" : "TASK_NEW_RESP", buffer, length, true);
}

// Shared by start, pause, delete and restore. A request that does not parse gets no answer.
// Otherwise the overall result is 0 and each task's own result stands in its entry.
int recv_task_operation(u16 command, const char* name, int (*parse)(const char*, u32, RC_TASK_OP_REQ*),
                        const char* body, u32 length) {
    RC_TASK_OP_REQ request{};
    if (parse(body, length, &request) != SUCCESS) {
        rc_free_task_op_req(&request);
        return SUCCESS;
    }
    std::vector<int> codes(request.count);
    std::vector<RC_TASK_RESULT> entries(request.count);
    rc_task_operation(command, &request, codes.data());
    for (u32 i = 0; i < request.count; ++i) {
        entries[i] = RC_TASK_RESULT{request.task_ids[i], static_cast<u32>(codes[i] == SUCCESS ? 0 : rc_get_errcode(codes[i])),
                                    cloud_text(kEmpty)};
    }
    RC_TASK_STANDARD_RESP response{0, cloud_text(kEmpty), request.count, entries.data(), request.request_no};
    char* buffer = nullptr;
    u32 packet_length = 0;
    // The answer's command number is the request's plus a fixed offset, which is why one builder
    // serves all four commands.
    const int built = rc_build_task_standard_resp(static_cast<u16>(command + RC_CMD_RESP_OFFSET), &response, &buffer,
                                                  &packet_length);
    // Released on both paths, also after a failed parse, and only once the ids have been copied
    // into the entries.
    rc_free_task_op_req(&request);
    send_built(built, name, buffer, packet_length, true);
    return SUCCESS;
}

// The task-list report of a task a resource command made or found, at once.
void report_new_task(u32 task_id) {
    rc_create_new_task_process_time_out(1);
    if (task_id != 0) rc_add_report_task_id(task_id);  // no task was made or found: nothing to list
    // Sends the next batch of whatever is queued, so it may also carry tasks that other changes
    // put into the set.
    rc_report_task_list_no_reset();
}

// ADD_NIMBO_RESOURCE_REQ and ADD_SENDORA_RESOURCE_REQ: the answer, then the task's report (for
// a mapped answer only when it succeeded).
int recv_add_resource(const char* body, u32 length, int (*parse)(const char*, u32, RC_ADD_RESOURCE_REQ*),
                      int (*run)(const RC_ADD_RESOURCE_REQ*, RC_CMD_OUTCOME*),
                      int (*build)(const RC_RESULT_RESP*, char**, u32*), const char* name, bool mapped) {
    RC_ADD_RESOURCE_REQ request{};
    RC_CMD_OUTCOME outcome{0, kMsgInternal, 0};
    outcome.code = parse(body, length, &request);
    if (outcome.code == SUCCESS) run(&request, &outcome);
    // With mapped set, a failure is translated to the server's numbering; otherwise the manager's
    // code goes out as it is, including the one for a task that already existed.
    const u32 result = static_cast<u32>(mapped && outcome.code != SUCCESS ? rc_get_errcode(outcome.code) : outcome.code);
    RC_RESULT_RESP response{result, cloud_text(outcome.message), request.request_no};
    char* buffer = nullptr;
    u32 packet_length = 0;
    if (build(&response, &buffer, &packet_length) != SUCCESS) return SUCCESS;
    // For the unmapped command a nonzero result still leads to a report, which matters when an
    // existing task received the link.
    if (rc_send_cmd(name, buffer, packet_length) == SUCCESS && (!mapped || result == 0)) report_new_task(outcome.task_id);
    return SUCCESS;
}

}  // namespace

// A request that does not parse is dropped without an answer. The answer may point at the
// request's URL, so the request is deleted only after it has been sent.
int rc_recv_task_new_req(const char* body, u32 length) {
    RC_TASK_NEW_REQ* request = new RC_TASK_NEW_REQ();
    if (rc_parse_task_new_req(body, length, request) == SUCCESS) {
        RC_NEW_TASK_OUTCOME outcome{};
        rc_task_new(request, &outcome);
        answer_new_task(RC_CMD_TASK_NEW_RESP, outcome, cloud_text_of(request->url, request->url_length), request->request_no);
    }
    delete request;
    return SUCCESS;
}

int rc_recv_bt_task_new_req(const char* body, u32 length) {
    RC_BT_TASK_NEW_REQ* request = new RC_BT_TASK_NEW_REQ();
    // The parse result is handed on instead of ending here, so the server is told when its torrent
    // request was unusable. The request is freed in either case.
    const int parsed = rc_parse_bt_task_new_req(body, length, request);
    RC_NEW_TASK_OUTCOME outcome{};
    rc_bt_task_new(request, parsed, &outcome);
    answer_new_task(RC_CMD_BT_TASK_NEW_RESP, outcome, CLOUD_TEXT{nullptr, 0}, request->request_no);
    rc_free_bt_task_new_req(request);
    delete request;
    return SUCCESS;
}

int rc_recv_task_start_req(const char* body, u32 length) {
    return recv_task_operation(RC_CMD_TASK_START_REQ, "TASK_START_RESP", rc_parse_task_start_req, body, length);
}

int rc_recv_task_pause_req(const char* body, u32 length) {
    return recv_task_operation(RC_CMD_TASK_PAUSE_REQ, "TASK_PAUSE_RESP", rc_parse_task_pause_req, body, length);
}

int rc_recv_task_delete_req(const char* body, u32 length) {
    return recv_task_operation(RC_CMD_TASK_DELETE_REQ, "TASK_DELETE_RESP", rc_parse_task_delete_req, body, length);
}

int rc_recv_task_restore_req(const char* body, u32 length) {
    return recv_task_operation(RC_CMD_TASK_RESTORE_REQ, "TASK_RESTORE_RESP", rc_parse_task_restore_req, body, length);
}

int rc_recv_open_green_channel_req(const char* body, u32 length) {
    RC_CHANNEL_REQ request{};
    if (rc_parse_open_green_channel_req(body, length, &request) != SUCCESS) return SUCCESS;
    rc_open_green_channel(&request);
    RC_RESULT_RESP response{0, cloud_text(kEmpty), request.request_no};
    char* buffer = nullptr;
    u32 packet_length = 0;
    const int built = rc_build_open_high_speed_channel_resp(&response, &buffer, &packet_length);
    send_built(built, "OPEN_HIGHSPEED_CHANNEL_RESP", buffer, packet_length, true);
    return SUCCESS;
}

int rc_recv_open_nimbo_channel_req(const char* body, u32 length) {
    RC_CHANNEL_REQ request{};
    RC_CMD_OUTCOME outcome{0, kMsgInternal, 0};
    // A failed parse is answered too, with the parse code and the internal-error text. Codes go
    // out untranslated.
    outcome.code = rc_parse_open_nimbo_channel_req(body, length, &request);
    if (outcome.code == SUCCESS) rc_open_nimbo_channel(&request, &outcome);
    RC_RESULT_RESP response{static_cast<u32>(outcome.code), cloud_text(outcome.message), request.request_no};
    char* buffer = nullptr;
    u32 packet_length = 0;
    const int built = rc_build_open_nimbo_channel_resp(&response, &buffer, &packet_length);
    send_built(built, "OPEN_NIMBO_CHANNEL_RESP", buffer, packet_length, true);
    return SUCCESS;
}

int rc_recv_add_nimbo_resource_req(const char* body, u32 length) {
    // The manager's code as it is (the server reads these unmapped), and a report whatever it is.
    return recv_add_resource(body, length, rc_parse_add_nimbo_resource_req, rc_add_nimbo_resource,
                             rc_build_add_nimbo_resource_resp, "ADD_NIMBO_RESOURCE_RESP", false);
}

int rc_recv_add_sendora_resource_req(const char* body, u32 length) {
    return recv_add_resource(body, length, rc_parse_add_sendora_resource_req, rc_add_sendora_resource,
                             rc_build_add_sendora_resource_resp, "ADD_SENDORA_RESOURCE_RESP", true);
}

int rc_recv_box_space_req(const char* body, u32 length) {
    RC_BOX_SPACE_REQ* request = new RC_BOX_SPACE_REQ();
    RC_SPACE_ANSWER* answer = new RC_SPACE_ANSWER();
    if (rc_parse_box_space_req(body, length, request) == SUCCESS) {
        rc_box_space(request, answer);
        RC_BOX_SPACE_RESP response{request->request_no, answer->count, answer->entries};
        char* buffer = nullptr;
        u32 packet_length = 0;
        const int built = rc_build_box_space_resp(&response, &buffer, &packet_length);
        send_built(built, "BOX_SPACE_RESP", buffer, packet_length, false);
    }
    // The packet is built from entries that refer to texts in both objects, so neither may be
    // deleted before this point.
    delete answer;
    delete request;
    return SUCCESS;
}

int rc_recv_setting_req(const char* body, u32 length) {
    RC_SETTING_REQ request{};
    rc_parse_setting_req(body, length, &request);  // a short body reads as zeros, which the checks refuse
    RC_CMD_OUTCOME outcome{};
    rc_setting(&request, &outcome);
    RC_RESULT_RESP response{static_cast<u32>(outcome.code), cloud_text(outcome.message), request.request_no};
    char* buffer = nullptr;
    u32 packet_length = 0;
    const int built = rc_build_setting_resp(&response, &buffer, &packet_length);
    send_built(built, "SETTING_RESP", buffer, packet_length, false);
    // Set after each setting request, including a refused one.
    mx_set_need_update_keepalive(1);
    return SUCCESS;
}

// Ties each request number to its handler. It has to run before the server's commands can reach
// this code. Results of the registrations are not looked at, and it returns SUCCESS.
int rc_task_commands_init(void) {
    const struct {
        u32 command;
        RC_CMD_HANDLER handler;
    } kHandlers[] = {
        {RC_CMD_TASK_NEW_REQ, rc_recv_task_new_req},
        {RC_CMD_BT_TASK_NEW_REQ, rc_recv_bt_task_new_req},
        {RC_CMD_TASK_START_REQ, rc_recv_task_start_req},
        {RC_CMD_TASK_PAUSE_REQ, rc_recv_task_pause_req},
        {RC_CMD_TASK_DELETE_REQ, rc_recv_task_delete_req},
        {RC_CMD_TASK_RESTORE_REQ, rc_recv_task_restore_req},
        {RC_CMD_OPEN_GREEN_CHANNEL_REQ, rc_recv_open_green_channel_req},
        {RC_CMD_OPEN_NIMBO_CHANNEL_REQ, rc_recv_open_nimbo_channel_req},
        {RC_CMD_ADD_NIMBO_RESOURCE_REQ, rc_recv_add_nimbo_resource_req},
        {RC_CMD_ADD_SENDORA_RESOURCE_REQ, rc_recv_add_sendora_resource_req},
        {RC_CMD_BOX_SPACE_REQ, rc_recv_box_space_req},
        {RC_CMD_SETTING_REQ, rc_recv_setting_req},
    };
    for (const auto& entry : kHandlers) rc_register_cmd_handler(entry.command, entry.handler);
    return SUCCESS;
}
