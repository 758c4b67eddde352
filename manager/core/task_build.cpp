// Task record construction from creation requests, name-clash renumbering, sub-file selection and
// the magnet task's later steps. Manager thread only.
#include "manager/core/task_build.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_cache.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_record.h"
#include "manager/core/task_store.h"
#include "manager/core/task_user_data.h"
#include "platform/base_encoding.h"
#include "platform/cid.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/url_coding.h"

namespace {

// A name counts as taken on disk when the plain name or the name plus this suffix exists;
// is_file_exist tests both.
constexpr char kTempSuffix[] = ".qd";
constexpr char kSeedSuffix[] = ".torrent";
constexpr char kCookiePrefix[] = "Cookie:";
constexpr char kPaddingPrefix[] = "_____padding_file";
constexpr char kTextSuffix[] = ".txt";
constexpr char kEncodingModeKey[] = "system.encoding_mode";
// Each mark starts with its separator, so the key only matches at the start of a link parameter.
// The "?" form is searched through the whole link before the "&" form is tried. The array sizes
// include the terminator: 13 characters plus 1 here, 4 plus 1 below.
constexpr char kMagnetHashKeys[2][14] = {"?xt=urn:btih:", "&xt=urn:btih:"};
constexpr char kMagnetNameKeys[2][5] = {"&dn=", "?dn="};
constexpr u32 kHashHexLen = 2 * DT_EIGENVALUE_SIZE;
// The 20 key bytes are 160 bits; base32 carries 5 bits a character, so 32 characters, while hex
// needs 40.
constexpr u32 kBase32HashLen = 32;
constexpr u32 kNameSpare = 16;                 // room the derived name is copied with
constexpr u32 kDisplayNameMax = 4095;          // characters of a magnet link's display name read
constexpr u64 kUsefulFileMinSize = 512;        // a sub-file of at most this many bytes is not useful
constexpr u64 kUsefulTextMinSize = 1048576;    // nor a ".txt" below this
constexpr u32 kVodNameSize = 1016;             // the name a playback link may carry

// The copy is made before the old text is freed, so when memory runs out the field still holds its
// former value. The field owns the new copy, and a caller that tracks a length must update it
// itself.
int replace_text(char** field, const std::string& text) {
    char* copy = dt_copy_text(text.data(), static_cast<u32>(text.size()));
    if (copy == nullptr) return ERR_OUT_OF_MEMORY;
    yb_free(*field);
    *field = copy;
    return SUCCESS;
}

// The byte set is passed with a count because it may contain NUL, which a search by C string would
// miss. An empty text holds none of them and gives false.
bool holds_any(const char* text, u32 len, const char* bytes, size_t count) {
    for (u32 i = 0; i < len; ++i) {
        if (memchr(bytes, text[i], count) != nullptr) return true;
    }
    return false;
}

// CR, LF and NUL end a request line: outside text that reaches the engine's requests holds none.
bool breaks_lines(const char* text, u32 len) { return text != nullptr && holds_any(text, len, "\r\n\0", 3); }

bool starts_with(const char* text, u32 len, const char* prefix) {
    size_t n = strlen(prefix);
    return text != nullptr && len >= n && memcmp(text, prefix, n) == 0;
}

// stat follows links, so a link to a directory passes here, unlike in exists(), which looks at the
// link itself.
bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything under the name counts, a link too (dangling or not): a task never takes a name that a
// link holds, and the engine would take such a name for a finished file.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Adds the separator only when it is missing: "/a/" and "b" give "/a/b", and so do "/a" and "b".
// Neither input needs a terminator, since both lengths are given.
std::string join(const char* dir, u32 dir_len, const char* name, u32 name_len) {
    std::string path(dir, dir_len);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name, name_len);
    return path;
}

std::string hex_of(const u8* bytes) {
    // Holds the digits without a terminator, so the string is built from the explicit size.
    char text[kHashHexLen];
    str2hex(bytes, DT_EIGENVALUE_SIZE, text, sizeof text);
    return std::string(text, sizeof text);
}

int encoding_mode() {
    // The default is set first and the result of the settings call is not examined, so the default
    // stands whenever that call leaves the variable untouched.
    int mode = DT_DEFAULT_ENCODING_MODE;
    mx_settings_get_int_item(kEncodingModeKey, &mode);
    return mode;
}

// A given name names one file in the directory: no separator, no NUL, not "." or ".." or any other
// row of dots.
bool is_plain_name(const char* name, u32 len) {
    if (holds_any(name, len, "/\\\0", 3)) return false;
    // One character other than a dot is enough: "..a" passes and "..." does not. An empty name has
    // no such character and is refused too.
    return std::any_of(name, name + len, [](char c) { return c != '.'; });
}

// Frees a record being built unless it was handed out.
template <typename Record>
class RecordGuard {
public:
    explicit RecordGuard(Record* record) : record_(record) {}
    ~RecordGuard() {
        // The release routine is chosen from the record's type, so the type has to be set before
        // any early return can reach this destructor.
        if (record_ != nullptr) dt_uninit_task_info(record_);
    }
    // Hands ownership to the caller; clearing the pointer is what keeps the destructor from
    // freeing the record as well. Builders call it as their last step, after everything that can
    // fail.
    Record* release() {
        Record* record = record_;
        record_ = nullptr;
        return record;
    }

private:
    Record* record_;
};

// Refuses a request whose texts would break the lines of the engine's requests: the URL (URL,
// EMULE and magnet tasks), and for URL tasks the referrer and a "Cookie:" creator text.
int check_request_texts(const DT_CREATE_PARAM* r) {
    const u32 type = r->type;
    bool uses_url = type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_EMULE || type == DT_TASK_TYPE_BT_MAGNET;
    if (uses_url && breaks_lines(r->url, r->url_len)) return DT_ERR_BAD_URL;
    if (type != DT_TASK_TYPE_URL) return SUCCESS;
    if (breaks_lines(r->ref_url, r->ref_url_len)) return DT_ERR_BAD_URL;
    const char* data = reinterpret_cast<const char*>(r->user_data);
    // Creator data without this prefix is not searched for line breaks. Missing data fails the
    // prefix test and passes.
    if (starts_with(data, r->user_data_len, kCookiePrefix) && breaks_lines(data, r->user_data_len)) return DT_ERR_BAD_URL;
    return SUCCESS;
}

// The record's directory: the default download folder, or the given one with a final '/'. It
// must lie in a volume (no "." or ".." below the volume link), and it must exist when required
// unless the creation makes it.
int settle_directory(const DT_CREATE_PARAM* r, bool must_exist, u32 flags, DT_TASK_INFO* info, char** field) {
    std::string dir;
    if (r->dir == nullptr) {
        char buffer[MX_DOWNLOAD_PATH_SIZE] = "./";
        int ret = mx_get_download_path_imp(buffer);
        if (ret != SUCCESS) return ret;
        dir = buffer;
    } else {
        // An embedded NUL is refused because the volume lookup reads the path as a C string: it
        // would judge a shorter path than the one stored with its full length.
        if (r->dir_len == 0 || r->dir_len > DT_DIR_MAX || memchr(r->dir, '\0', r->dir_len) != nullptr) {
            return DT_ERR_BAD_PATH;
        }
        dir.assign(r->dir, r->dir_len);
    }
    if (dir.empty()) return DT_ERR_BAD_PATH;
    // Names and seed files are appended straight to the stored directory, so the slash has to be
    // part of it and of file_path_len: "/a/b" is stored as "/a/b/" with length 5.
    if (dir.back() != '/') dir += '/';
    int ret = mx_init_disk_volume_task_info(dir.c_str(), info);
    if (ret != SUCCESS) return DT_ERR_BAD_PATH;
    // URL-like tasks require the directory only when check_data is 0, BT tasks require it, and
    // magnet tasks never do. DT_BUILD_MAKE_DIR lifts the requirement for all of them.
    if (must_exist && (flags & DT_BUILD_MAKE_DIR) == 0 && !is_dir(dir)) return DT_ERR_BAD_PATH;
    // The record's path is set only after the directory has passed each check. Names, name keys
    // and seed paths are derived from it, so the builders settle the directory before those.
    ret = replace_text(field, dir);
    if (ret != SUCCESS) return ret;
    info->file_path_len = static_cast<u32>(dir.size());
    return SUCCESS;
}

// The creator's data as item 0 of a new blob.
int take_creator_data(const DT_CREATE_PARAM* r, DT_TASK_INFO* info, u8** field) {
    if (r->user_data == nullptr || r->user_data_len == 0) return SUCCESS;
    if (r->user_data_len > DT_USER_DATA_ITEM_MAX) return DT_ERR_BAD_USER_DATA;
    u32 len = 0;
    int ret = dt_append_user_data_item(nullptr, 0, DT_USER_DATA_COMMON, r->user_data, r->user_data_len, field, &len);
    if (ret != SUCCESS) return ret;
    // The record keeps the length reported for the whole blob, not the length of the creator's
    // data, because the field describes the blob.
    info->user_data_len = len;
    info->have_user_data = 1;
    return SUCCESS;
}

int check_given_name(const DT_CREATE_PARAM* r) {
    if (r->file_name_len == 0 || r->file_name_len > DT_GIVEN_NAME_MAX) return DT_ERR_BAD_FILE_NAME;
    return is_plain_name(r->file_name, r->file_name_len) ? SUCCESS : static_cast<int>(DT_ERR_BAD_FILE_NAME);
}

// A name is taken when its key is already registered, or, except for DT_TASK_TYPE_FILE, when the
// file or its temporary form is on disk. The directory must be the record's own, since its length
// is read from the record.
bool name_clashes(const DT_TASK_INFO* info, const char* dir, const std::string& name, u32 key) {
    if (dt_is_file_exist(key)) return true;
    return info->type != DT_TASK_TYPE_FILE &&
           is_file_exist(dir, info->file_path_len, name.data(), static_cast<u32>(name.size()));
}

int name_key(const char* dir, u32 dir_len, const std::string& name, u32* key) {
    return dt_generate_file_name_eigenvalue(dir, dir_len, name.data(), static_cast<u32>(name.size()), key);
}

// P2SP step: a given name must be free at once; a derived one is renumbered until it is.
int settle_p2sp_name(const DT_CREATE_PARAM* r, DT_P2SP_TASK_INFO* p) {
    std::string name;
    if (r->file_name != nullptr) {
        int ret = check_given_name(r);
        if (ret != SUCCESS) return ret;
        name.assign(r->file_name, r->file_name_len);
    } else if (r->type == DT_TASK_TYPE_URL || r->type == DT_TASK_TYPE_EMULE) {
        char* derived = dt_get_file_name_from_url(r->url, r->url_len);
        if (derived == nullptr) return DT_ERR_BAD_URL;
        name = derived;
        // The derived name is a heap copy owned by this function; the string has taken its own
        // copy by now.
        yb_free(derived);
    } else if (r->type == DT_TASK_TYPE_TCID || r->type == DT_TASK_TYPE_LUMORA) {
        const char* id = r->type == DT_TASK_TYPE_TCID ? r->tcid : r->gcid;
        name.assign(id, kHashHexLen);  // the key has parsed these 40 hex digits
    } else {
        // Any other type has nothing to derive a name from, so its request must give one.
        return DT_ERR_BAD_FILE_NAME;
    }
    u32 key = 0;
    int ret = name_key(p->file_path, p->file_path_len, name, &key);
    if (ret != SUCCESS) return ret;
    // Stored before the clash test because correct_file_name_if_exist reads its starting name and
    // length from the record.
    ret = replace_text(&p->file_name, name);
    if (ret != SUCCESS) return ret;
    p->file_name_len = static_cast<u32>(name.size());
    p->file_name_eigenvalue = key;
    // A derived name may be changed to avoid a clash. A given name is never changed: a clash is an
    // error, and only the given name sets correct_filename here.
    if (r->file_name == nullptr) return correct_file_name_if_exist(p);
    if (name_clashes(p, p->file_path, name, key)) return DT_ERR_FILE_NAME_USED;
    p->correct_filename = 1;
    return SUCCESS;
}

// Copies the URL and, for URL tasks, the referrer into the record, and fills in a size the request
// left at 0. On an error the copies already made stay in the record, whose guard frees them.
int take_url(const DT_CREATE_PARAM* r, DT_P2SP_TASK_INFO* p, u64* file_size) {
    if (r->url == nullptr || r->url_len == 0 || r->url_len > DT_URL_MAX) return DT_ERR_BAD_URL;
    p->url = dt_copy_text(r->url, r->url_len);
    if (p->url == nullptr) return ERR_OUT_OF_MEMORY;
    // In a P2SP record this field carries the URL's length, whereas the BT builders store the
    // number of selected sub-files in it.
    p->need_dl_num = static_cast<u16>(r->url_len);
    // Runs before the size parsers below, so they see the prefix in lower case. The text is
    // changed in place and its length stays the same.
    mx_url_down_case(p->url);
    // A size given by the request wins. Otherwise the link is tried as a playback link, and a
    // failed parse is no error: the size just stays 0. The ids and the name it yields are dropped.
    if (*file_size == 0 && r->type == DT_TASK_TYPE_URL) {
        u8 cid[CID_SIZE];
        u8 gcid[CID_SIZE];
        u64 size = 0;
        char name[kVodNameSize];
        if (yb_parse_lumora_vod_url(p->url, r->url_len, cid, gcid, &size, name) == SUCCESS && size != 0) {
            *file_size = size;
        }
    } else if (*file_size == 0) {
        yb_get_filesize_from_emule_url(p->url, file_size);
    }
    // A referrer that cannot be used is dropped, not refused.
    if (r->type == DT_TASK_TYPE_URL && r->ref_url != nullptr && r->ref_url_len != 0 && r->ref_url_len <= DT_URL_MAX) {
        p->ref_url = dt_copy_text(r->ref_url, r->ref_url_len);
        if (p->ref_url == nullptr) return ERR_OUT_OF_MEMORY;
        // For a P2SP record this field holds the referrer's length; the BT builders use it for the
        // seed path.
        p->seed_path_len = static_cast<u16>(r->ref_url_len);
        p->have_ref_url = 1;
    }
    return SUCCESS;
}

// productid decides for the whole group: when it is 0, the group id, name, type and subid of the
// request are ignored too.
void take_product(const DT_CREATE_PARAM* r, DT_TASK_INFO* info) {
    if (r->productid == 0) return;
    info->groupid = r->groupid;
    // Clearing first leaves zeros behind a name shorter than the field; a longer name is cut at
    // DT_GROUP_NAME_MAX.
    memset(info->group_name, 0, sizeof info->group_name);
    if (r->group_name != nullptr) {
        memcpy(info->group_name, r->group_name, std::min<u32>(r->group_name_len, DT_GROUP_NAME_MAX));
    }
    info->group_type = r->group_type;
    info->productid = r->productid;
    info->subid = r->subid;
}

// Finds a task of the same type and key. The owner is reported through the optional pointer, so
// the caller can refer to the task that is already there. Builders call this before allocating a
// record, so a duplicate has nothing to undo.
int check_duplicate(u32 type, const u8* key, DT_TASK** existing) {
    DT_TASK* owner = nullptr;
    int found = dt_is_task_exist(type, key, &owner);
    if (existing != nullptr) *existing = found ? owner : nullptr;
    return found ? static_cast<int>(DT_ERR_TASK_EXISTS) : SUCCESS;
}

// The sub-file records of a selection, with sizes from the torrent; *total their sum.
int make_sub_files(const TORRENT_SEED_INFO* seed, const u16* indexes, u32 count, DT_BT_SUB_FILE** out, u64* total) {
    void* block = nullptr;
    if (yb_malloc(count * sizeof(DT_BT_SUB_FILE), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    auto* files = static_cast<DT_BT_SUB_FILE*>(block);
    *total = 0;
    for (u32 i = 0; i < count; ++i) {
        // The block is raw memory, so each entry is reset before the known fields are filled in;
        // the other fields would otherwise hold stray bytes.
        files[i] = DT_BT_SUB_FILE{};
        files[i].file_index = indexes[i];
        files[i].status = DT_BT_SUB_FILE_WAITING;
        files[i].file_size = seed->files[indexes[i]]->size;
        *total += files[i].file_size;
    }
    *out = files;
    return SUCCESS;
}

// The selection of a request: every useful sub-file, or the given indexes checked.
int select_sub_files(const DT_CREATE_PARAM* r, const TORRENT_SEED_INFO* seed, u16** out, u32* count) {
    if (r->bt_file_index == nullptr) return dt_get_all_bt_file_index(seed, out, count);
    if (r->bt_file_index_count == 0) return DT_ERR_BT_INDEX_UNKNOWN;
    return dt_check_and_sort_bt_file_index(r->bt_file_index, r->bt_file_index_count, seed->file_count, out, count);
}

// A seed path kept where it is must lie in the directory's volume, where its row stores it.
int check_seed_volume(const DT_BT_TASK_INFO* b, const char* seed) {
    DT_TASK_INFO probe{};
    // Both tests are needed: equal prefix lengths alone would accept two different volumes with
    // paths of the same length, and comparing the bytes alone would accept a volume whose longer
    // prefix merely begins the same way.
    if (mx_init_disk_volume_task_info(seed, &probe) != SUCCESS || probe.volume_prefix_len != b->volume_prefix_len ||
        strncmp(seed, b->file_path, b->volume_prefix_len) != 0) {
        return DT_ERR_BAD_PATH;
    }
    return SUCCESS;
}

// Releases the parsed torrent on every way out. Titles and sizes taken from it must be copied into
// the record before the holder goes out of scope.
struct SeedInfoHolder {
    TORRENT_SEED_INFO* seed = nullptr;
    ~SeedInfoHolder() { tp_release_seed_info(seed); }
};

// Owns the selection until the record takes it. Whoever moves the pointer out must set it to null
// here, or the array would be freed twice.
struct IndexHolder {
    u16* indexes = nullptr;
    ~IndexHolder() { yb_free(indexes); }
};

// The magnet link's info-hash as the key, and its 40 upper-case hex digits.
int magnet_hash(const std::string& link, u8 key[DT_EIGENVALUE_SIZE], std::string* hex) {
    size_t at = std::string::npos;
    for (const char* mark : kMagnetHashKeys) {
        at = link.find(mark);
        if (at != std::string::npos) {
            at += strlen(mark);
            break;
        }
    }
    if (at == std::string::npos) return DT_ERR_BAD_URL;
    size_t end = link.find('&', at);
    std::string text = link.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The length alone decides the form: 32 characters are base32, 40 are hex, and anything else
    // is refused. Base32 hashes are rewritten as hex, so both forms yield a hex name for the seed
    // file.
    if (text.size() == kBase32HashLen) {
        if (yb_decode_base32(text.data(), kBase32HashLen, key, DT_EIGENVALUE_SIZE) != SUCCESS) return ERR_CODE_MINUS_ONE;
        *hex = hex_of(key);
        return SUCCESS;
    }
    if (text.size() != kHashHexLen) return DT_ERR_BAD_URL;
    // Upper-casing makes links that differ only in the case of their hex digits lead to the same
    // seed file name.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (yb_string_to_cid(text.c_str(), key) < 0) return ERR_CODE_MINUS_ONE;
    *hex = text;
    return SUCCESS;
}

// The display name of a magnet link, decoded ("%" and two hex digits, "+" a space) and made a
// usable file name; empty when it has none.
std::string magnet_display_name(const std::string& link) {
    size_t at = std::string::npos;
    for (const char* mark : kMagnetNameKeys) {
        at = link.find(mark);
        if (at != std::string::npos) {
            at += strlen(mark);
            break;
        }
    }
    if (at == std::string::npos) return std::string();
    size_t end = link.find('&', at);
    // The limit applies to the text before decoding, so "%20" uses up three characters of it. An
    // escape split by the cut is kept as plain characters.
    std::string text = link.substr(at, std::min<size_t>(end == std::string::npos ? link.size() - at : end - at,
                                                        kDisplayNameMax));
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            name += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            name += static_cast<char>(mx_hex_2_int(text[i + 1]) * 16 + mx_hex_2_int(text[i + 2]));
            i += 2;
        } else {
            name += text[i];
        }
    }
    // The name comes from a link: it must name one file of the directory.
    name = name.substr(0, strnlen(name.c_str(), name.size()));
    if (name.empty()) return name;
    std::vector<char> buffer(name.begin(), name.end());
    // The zero bytes added here terminate the text and give the clean-up call room to work in the
    // buffer.
    buffer.resize(name.size() + MX_FILE_NAME_BUFFER, '\0');
    mx_get_valid_name(buffer.data(), static_cast<u32>(buffer.size()), nullptr);
    name = buffer.data();
    if (name.size() > DT_GIVEN_NAME_MAX) name.resize(DT_GIVEN_NAME_MAX);
    return name;
}

int settle_magnet_name(const DT_CREATE_PARAM* r, const std::string& link, const std::string& hex,
                       DT_BT_TASK_INFO* b) {
    std::string name;
    // A given name of length 0 counts as none here, whereas the P2SP step refuses it. The
    // fallbacks are the link's display name, then the hex hash, so the name is not left empty. No
    // clash test or name key is made at this stage.
    if (r->file_name != nullptr && r->file_name_len != 0) {
        int ret = check_given_name(r);
        if (ret != SUCCESS) return ret;
        name.assign(r->file_name, r->file_name_len);
    } else {
        name = magnet_display_name(link);
        if (name.empty()) name = hex;
    }
    int ret = replace_text(&b->file_name, name);
    if (ret != SUCCESS) return ret;
    b->file_name_len = static_cast<u32>(name.size());
    b->have_name = 1;
    return SUCCESS;
}

// Renumbering state: the name as first given and the suffix kept at the first clash.
struct Renumbering {
    std::string base;
    std::string suffix;
    std::string digits;
};

// "movie.mkv" becomes "movie0.mkv", then "movie1.mkv", as each digit replaces the last. Without a
// suffix, "movie" becomes "movie0", "movie01", "movie012". The state must be kept between calls,
// and the first call must use attempt 0, which splits off the suffix.
std::string next_name(Renumbering& state, u32 attempt) {
    if (attempt == 0) {
        size_t dot = state.base.rfind('.');
        // The length compared includes the dot. A longer tail is treated as part of the name, and
        // the digits then go at the very end.
        if (dot != std::string::npos && state.base.size() - dot <= DT_NAME_SUFFIX_MAX) {
            state.suffix = state.base.substr(dot);
            state.base.resize(dot);
        }
    }
    // Gives a digit only for attempts 0 to 9, which matters when changing DT_NAME_ATTEMPTS.
    const char digit = static_cast<char>('0' + attempt);
    if (state.suffix.empty()) {
        state.digits += digit;  // without a suffix the digits collect
    } else {
        state.digits = std::string(1, digit);
    }
    return state.base + state.digits + state.suffix;
}

}  // namespace

// ---- building ----

int dt_init_task_info(DT_CREATE_PARAM* request, u32 flags, DT_TASK_INFO** out, DT_TASK** existing) {
    if (existing != nullptr) *existing = nullptr;
    if (request == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    u8 key[DT_EIGENVALUE_SIZE] = {};
    DT_TASK_INFO* info = nullptr;
    int ret;
    if (request->type == DT_TASK_TYPE_BT) {
        DT_BT_TASK_INFO* b = nullptr;
        ret = dt_init_bt_task_info(request, flags, &b, existing, key);
        info = b;
    } else if (request->type == DT_TASK_TYPE_BT_MAGNET) {
        DT_BT_TASK_INFO* b = nullptr;
        ret = dt_init_bt_magnet_task_info(request, flags, &b, existing, key);
        info = b;
    } else {
        DT_P2SP_TASK_INFO* p = nullptr;
        ret = dt_init_p2sp_task_info(request, flags, &p, existing, key);
        info = p;
    }
    if (ret != SUCCESS) return ret;
    info->type = request->type & 0xF;
    info->check_data = request->check_data != 0;
    // Marks the record as one that owns its texts: dt_uninit_task_info frees them only when this
    // is set, and otherwise releases just the plain record.
    info->full_info = 1;
    memcpy(info->eigenvalue, key, DT_EIGENVALUE_SIZE);
    *out = info;
    return SUCCESS;
}

// Text checks, key and duplicate search come first since they need no record. Then the directory,
// the name and the remaining data are settled in that order under a guard, so any later error
// frees all that was gathered.
int dt_init_p2sp_task_info(DT_CREATE_PARAM* r, u32 flags, DT_P2SP_TASK_INFO** out, DT_TASK** existing,
                           u8 key[DT_EIGENVALUE_SIZE]) {
    int ret = check_request_texts(r);
    if (ret != SUCCESS) return ret;
    ret = dt_generate_eigenvalue(r, key);
    if (ret != SUCCESS) return ret;
    ret = check_duplicate(r->type, key, existing);
    if (ret != SUCCESS) return ret;
    DT_P2SP_TASK_INFO* p = nullptr;
    ret = dt_p2sp_task_malloc(&p);
    if (ret != SUCCESS) return ret;
    p->type = r->type & 0xF;
    RecordGuard<DT_P2SP_TASK_INFO> guard(p);

    ret = settle_directory(r, r->check_data == 0, flags, p, &p->file_path);
    if (ret == SUCCESS) ret = settle_p2sp_name(r, p);
    if (ret != SUCCESS) return ret;
    p->have_name = 1;
    ret = take_creator_data(r, p, &p->user_data);
    if (ret != SUCCESS) return ret;

    // Starts from the request's size; take_url may replace a 0 with a size read from the link.
    u64 file_size = r->file_size;
    if (r->type == DT_TASK_TYPE_URL || r->type == DT_TASK_TYPE_EMULE) {
        ret = take_url(r, p, &file_size);
        if (ret != SUCCESS) return ret;
    }
    // This type cannot go ahead without both a readable tcid and a size above 0; the size must
    // come from the request, as its link is not examined.
    if (r->type == DT_TASK_TYPE_LUMORA) {
        if (r->tcid == nullptr || yb_string_to_cid(r->tcid, p->tcid) < 0) return DT_ERR_NO_TCID;
        p->have_tcid = 1;
        if (file_size == 0) return DT_ERR_NO_FILE_SIZE;
    }
    p->file_size = file_size;
    take_product(r, p);
    *out = guard.release();
    return SUCCESS;
}

int dt_init_bt_task_info(DT_CREATE_PARAM* r, u32 flags, DT_BT_TASK_INFO** out, DT_TASK** existing,
                         u8 key[DT_EIGENVALUE_SIZE]) {
    if (r->seed_path == nullptr || r->seed_path_len == 0 || r->seed_path_len > DT_SEED_PATH_MAX ||
        memchr(r->seed_path, '\0', r->seed_path_len) != nullptr) {
        return DT_ERR_NO_SEED;
    }
    // The request gives the path by length only, and the string supplies the terminator the
    // torrent parser needs.
    const std::string given_seed(r->seed_path, r->seed_path_len);
    SeedInfoHolder torrent;
    // The torrent is parsed before anything else because its info-hash is the task key, which the
    // duplicate search needs.
    int ret = tp_get_seed_info(given_seed.c_str(), static_cast<u32>(encoding_mode()), &torrent.seed);
    if (ret != SUCCESS) return ret;
    TORRENT_SEED_INFO* seed = torrent.seed;
    memcpy(key, seed->info_hash, DT_EIGENVALUE_SIZE);
    ret = check_duplicate(DT_TASK_TYPE_BT, key, existing);
    if (ret != SUCCESS) return ret;

    DT_BT_TASK_INFO* b = nullptr;
    ret = dt_bt_task_malloc(&b);
    if (ret != SUCCESS) return ret;
    b->type = DT_TASK_TYPE_BT;
    RecordGuard<DT_BT_TASK_INFO> guard(b);
    ret = settle_directory(r, true, flags, b, &b->file_path);
    if (ret != SUCCESS) return ret;

    b->file_name = dt_copy_text(seed->title, seed->title_len);
    if (b->file_name == nullptr) return ERR_OUT_OF_MEMORY;
    b->file_name_len = seed->title_len;
    b->have_name = 1;
    // The torrent's title is used as it is, with no clash test or renumbering in this builder.
    b->correct_filename = 1;
    b->total_file_num = seed->file_count;
    ret = take_creator_data(r, b, &b->user_data);
    if (ret != SUCCESS) return ret;

    // With move-seed the creation moves the file to this name once every check has passed.
    std::string seed_path = r->move_seed ? std::string(b->file_path) + hex_of(key) + kSeedSuffix : given_seed;
    // A moved seed's path is built from the task directory and so lies in its volume already; only
    // a seed that stays in place has to be checked.
    if (!r->move_seed) {
        ret = check_seed_volume(b, seed_path.c_str());
        if (ret != SUCCESS) return ret;
    }
    ret = replace_text(&b->seed_path, seed_path);
    if (ret != SUCCESS) return ret;
    b->seed_path_len = static_cast<u16>(seed_path.size());

    IndexHolder selection;
    u32 count = 0;
    ret = select_sub_files(r, seed, &selection.indexes, &count);
    if (ret == SUCCESS) ret = make_sub_files(seed, selection.indexes, count, &b->bt_sub_files, &b->file_size);
    if (ret != SUCCESS) return ret;
    // The record takes over the index array, and the holder is cleared so that it does not free
    // it. If make_sub_files had failed, the holder would still have freed the selection.
    b->need_dl_file_index = selection.indexes;
    selection.indexes = nullptr;
    b->need_dl_num = static_cast<u16>(count);
    *out = guard.release();
    return SUCCESS;
}

int dt_init_bt_magnet_task_info(DT_CREATE_PARAM* r, u32 flags, DT_BT_TASK_INFO** out, DT_TASK** existing,
                                u8 key[DT_EIGENVALUE_SIZE]) {
    if (r->url == nullptr || r->url_len == 0 || r->url_len > DT_MAGNET_MAX) return ERR_INVALID_ARGUMENT;
    int ret = check_request_texts(r);
    if (ret != SUCCESS) return ret;
    const std::string link(r->url, r->url_len);
    std::string hex;
    ret = magnet_hash(link, key, &hex);
    if (ret != SUCCESS) return ret;
    ret = check_duplicate(DT_TASK_TYPE_BT_MAGNET, key, existing);
    if (ret != SUCCESS) return ret;

    DT_BT_TASK_INFO* b = nullptr;
    ret = dt_bt_task_malloc(&b);
    if (ret != SUCCESS) return ret;
    b->type = DT_TASK_TYPE_BT_MAGNET;
    RecordGuard<DT_BT_TASK_INFO> guard(b);
    // The terminator is stored as part of the item, making it one byte longer than the link, so
    // the stored link can be read back as a C string.
    std::string item = link + '\0';
    u32 blob_len = 0;
    ret = dt_append_user_data_item(nullptr, 0, DT_USER_DATA_MAGNET_URL, reinterpret_cast<const u8*>(item.data()),
                                   static_cast<u32>(item.size()), &b->user_data, &blob_len);
    if (ret != SUCCESS) return ret;
    b->user_data_len = blob_len;
    b->have_user_data = 1;

    // A missing directory is made by the creation when the check-data flag is 0.
    ret = settle_directory(r, false, flags, b, &b->file_path);
    if (ret != SUCCESS) return ret;
    // The hash gives the seed file a name that depends only on the directory and the link's hash:
    // the directory, 40 hex digits and ".torrent". dt_bt_magnet_task_get_seed_info reads the
    // torrent from this path.
    const std::string seed_path = std::string(b->file_path) + hex + kSeedSuffix;
    ret = replace_text(&b->seed_path, seed_path);
    if (ret != SUCCESS) return ret;
    // The length without the terminator: the row stores exactly these bytes.
    b->seed_path_len = static_cast<u16>(seed_path.size());

    ret = settle_magnet_name(r, link, hex, b);
    if (ret != SUCCESS) return ret;
    // The request's size stands until the torrent is read, when the sum of the selected files
    // replaces it.
    b->file_size = r->file_size;
    *out = guard.release();
    return SUCCESS;
}

// ---- records ----

int dt_init_task(DT_TASK_INFO* info, DT_TASK** out) {
    if (info == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = dt_task_malloc(out);
    if (ret != SUCCESS) return ret;
    (*out)->info = info;
    return SUCCESS;
}

void dt_uninit_task(DT_TASK* task) {
    // Must come first, since it works on the task that the next call frees.
    dt_bt_running_file_safe_delete(task);
    dt_task_free(task);
}

// Chooses the release by full_info first and type second. The casts rely on the type matching the
// kind of record that was allocated, so neither field may be changed carelessly on a live record.
void dt_uninit_task_info(DT_TASK_INFO* info) {
    if (info == nullptr) return;
    if (!info->full_info) {
        dt_task_info_free(info);
    } else if (info->type == DT_TASK_TYPE_BT_MAGNET) {
        dt_uninit_bt_magnet_task_info(static_cast<DT_BT_TASK_INFO*>(info));
    } else if (dt_is_bt_type(info->type)) {
        dt_uninit_bt_task_info(static_cast<DT_BT_TASK_INFO*>(info));
    } else {
        dt_uninit_p2sp_task_info(static_cast<DT_P2SP_TASK_INFO*>(info));
    }
}

void dt_uninit_p2sp_task_info(DT_P2SP_TASK_INFO* p) {
    if (p == nullptr) return;
    yb_free(p->file_path);
    yb_free(p->file_name);
    yb_free(p->url);
    yb_free(p->ref_url);
    yb_free(p->user_data);
    dt_p2sp_task_free(p);
}

// Also serves magnet records, which have the same layout. A new field that owns memory has to be
// freed here, before the record itself goes.
void dt_uninit_bt_task_info(DT_BT_TASK_INFO* b) {
    if (b == nullptr) return;
    yb_free(b->file_path);
    yb_free(b->file_name);
    yb_free(b->seed_path);
    yb_free(b->user_data);
    yb_free(b->need_dl_file_index);
    yb_free(b->bt_sub_files);
    dt_bt_task_free(b);
}

void dt_uninit_bt_magnet_task_info(DT_BT_TASK_INFO* b) { dt_uninit_bt_task_info(b); }

// ---- names ----

int correct_file_name_if_exist(DT_TASK_INFO* info) {
    char** field = dt_record_file_name(info);
    char** dir_field = dt_record_file_path(info);
    if (field == nullptr || *field == nullptr || dir_field == nullptr || *dir_field == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    const char* dir = *dir_field;
    Renumbering state{std::string(*field, info->file_name_len), {}, {}};
    std::string name = state.base;
    u32 key = 0;
    for (u32 attempt = 0; attempt < DT_NAME_ATTEMPTS; ++attempt) {
        // The key depends on the name, so it is computed anew for each candidate.
        if (name_key(dir, info->file_path_len, name, &key) != SUCCESS) return DT_ERR_BAD_FILE_NAME;
        if (!name_clashes(info, dir, name, key)) {
            int ret = replace_text(field, name);
            if (ret != SUCCESS) return ret;
            info->file_name_len = static_cast<u32>(name.size());
            info->file_name_eigenvalue = key;
            return SUCCESS;
        }
        name = next_name(state, attempt);
    }
    return DT_ERR_FILE_NAME_USED;
}

// "a.zip" counts as present when either "a.zip" or "a.zip.qd" exists, so an unfinished download
// holds its name. dt_is_final_file_exist below ignores the temporary form.
int is_file_exist(const char* dir, u32 dir_len, const char* name, u32 name_len) {
    if (dir == nullptr || name == nullptr) return 0;
    const std::string path = join(dir, dir_len, name, name_len);
    return exists(path) || exists(path + kTempSuffix) ? 1 : 0;
}

int dt_is_final_file_exist(const char* dir, u32 dir_len, const char* name, u32 name_len) {
    if (dir == nullptr || name == nullptr) return 0;
    return exists(join(dir, dir_len, name, name_len)) ? 1 : 0;
}

// Returns a copy the caller must release with yb_free, or null both when the URL yields no name
// and when memory runs out.
char* dt_get_file_name_from_url(const char* url, u32 len) {
    const char* name = mx_get_file_name_from_url(url, len);
    if (name == nullptr || name[0] == '\0') return nullptr;
    const u32 name_len = static_cast<u32>(strlen(name));
    void* block = nullptr;
    if (yb_malloc(name_len + kNameSpare, &block) != SUCCESS) return nullptr;
    // Zeroing the whole block supplies the terminator and leaves the spare bytes after the name
    // clean.
    memset(block, 0, name_len + kNameSpare);
    memcpy(block, name, name_len);
    return static_cast<char*>(block);
}

void mx_url_down_case(char* text) {
    if (text == nullptr) return;
    for (const char* prefix : {"HTTP", "QUILLON", "ED2K"}) {
        const size_t n = strlen(prefix);
        if (strncmp(text, prefix, n) != 0) continue;
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
        return;
    }
}

// ---- sub-file selection ----

int dt_get_all_bt_file_index(const TORRENT_SEED_INFO* torrent, u16** out, u32* count) {
    if (torrent == nullptr || out == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *count = 0;
    if (torrent->file_count == 0 || torrent->files == nullptr) return DT_ERR_BAD_BT_INDEXES;
    std::vector<u16> chosen;
    for (u32 i = 0; i < torrent->file_count && chosen.size() < DT_BT_SELECTION_MAX; ++i) {
        const TORRENT_FILE_INFO* file = torrent->files[i];
        // The first index over the limit ends the scan, so later entries are not considered even
        // if theirs would fit.
        if (file->file_index > DT_BT_INDEX_MAX) break;
        const char* name = file->name != nullptr ? file->name : "";
        const u32 name_len = file->name != nullptr ? file->name_len : 0;
        const bool padding = strncmp(name, kPaddingPrefix, strlen(kPaddingPrefix)) == 0;
        // The name must be longer than the suffix, and the match is case-sensitive. A "notes.txt"
        // of 1048575 bytes is left out and one of 1048576 is kept; for other names 512 bytes is
        // out and 513 is in.
        const bool small_text = name_len > 4 && memcmp(name + name_len - 4, kTextSuffix, 4) == 0 &&
                                file->size < kUsefulTextMinSize;
        if (file->size > kUsefulFileMinSize && !padding && !small_text) chosen.push_back(static_cast<u16>(file->file_index));
    }
    // A torrent without a single useful file is an error, so a successful call never returns an
    // empty selection.
    if (chosen.empty()) return DT_ERR_NO_BT_FILE;
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(chosen.size() * sizeof(u16)), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memcpy(block, chosen.data(), chosen.size() * sizeof(u16));
    *out = static_cast<u16*>(block);
    *count = static_cast<u32>(chosen.size());
    return SUCCESS;
}

// Indexes out of range are dropped, not refused, and repeats are merged. With 6 files, the list 5,
// 2, 2, 9 loses the 9, sorts to 2, 2, 5 and ends as 2, 5. Only a list with nothing left fails.
int dt_check_and_sort_bt_file_index(const u32* indexes, u32 count, u32 file_count, u16** out, u32* out_count) {
    if (out == nullptr || out_count == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_count = 0;
    // The count is compared before repeats are merged, so a list longer than the number of files
    // is refused even if it names few distinct ones.
    if (file_count == 0 || count == 0 || count > file_count || indexes == nullptr) return DT_ERR_BAD_BT_INDEXES;
    std::vector<u16> kept;
    for (u32 i = 0; i < count; ++i) {
        if (indexes[i] < file_count && indexes[i] <= DT_BT_INDEX_MAX) kept.push_back(static_cast<u16>(indexes[i]));
    }
    // Sorting has to come first because unique removes only neighbouring equals.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) return DT_ERR_NO_BT_FILE;
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(kept.size() * sizeof(u16)), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memcpy(block, kept.data(), kept.size() * sizeof(u16));
    *out = static_cast<u16*>(block);
    *out_count = static_cast<u32>(kept.size());
    return SUCCESS;
}

// ---- magnet tasks ----

int dt_bt_magnet_task_get_full_info(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr || !dt_is_bt_type(task->info->type)) return ERR_INVALID_ARGUMENT;
    if (task->info->full_info) return SUCCESS;
    DT_TASK_INFO* plain = task->info;
    const char* stored_dir = dt_get_task_file_path_from_file(task);
    if (stored_dir == nullptr) return DT_ERR_BAD_PATH;
    // Each stored text is copied before the next is fetched, so nothing here depends on how long
    // the returned pointer stays valid.
    const std::string dir = stored_dir;
    const char* stored_seed = dt_get_task_seed_file_from_file(task);
    if (stored_seed == nullptr) return DT_ERR_NO_SEED;
    const std::string seed = stored_seed;
    const char* stored_name = dt_get_task_file_name_from_file(task);
    // A missing name is tolerated and becomes an empty one, while a missing directory or seed path
    // ends the call.
    const std::string name = stored_name != nullptr ? stored_name : "";
    u8* blob = nullptr;
    u32 blob_len = 0;
    if (plain->have_user_data) {
        int ret = dt_load_task_user_data(task, &blob, &blob_len);
        if (ret != SUCCESS) return ret;
    }

    DT_BT_TASK_INFO* b = nullptr;
    int ret = dt_bt_task_malloc(&b);
    if (ret != SUCCESS) {
        // No record owns the blob yet, so it must be freed by hand here; once the new record holds
        // it, the guard takes care of it.
        yb_free(blob);
        return ret;
    }
    RecordGuard<DT_BT_TASK_INFO> guard(b);
    // Copies the common part only, including the type that the guard's release depends on. It also
    // brings over the plain record's full_info of 0, which is why the next line must follow.
    static_cast<DT_TASK_INFO&>(*b) = *plain;
    b->full_info = 1;
    b->user_data = blob;
    b->user_data_len = blob_len;
    b->have_user_data = blob != nullptr;
    if (replace_text(&b->file_path, dir) != SUCCESS || replace_text(&b->seed_path, seed) != SUCCESS ||
        replace_text(&b->file_name, name) != SUCCESS) {
        return ERR_OUT_OF_MEMORY;
    }
    b->file_path_len = static_cast<u32>(dir.size());
    b->seed_path_len = static_cast<u16>(seed.size());
    b->file_name_len = static_cast<u32>(name.size());

    // Takes both records, so it must run while the plain one is alive. Only after it succeeds is
    // the task pointed at the new record and the old one freed.
    ret = dt_move_task_eigenvalue(task, plain, b);
    if (ret != SUCCESS) return ret;
    task->info = guard.release();
    dt_task_info_free(plain);
    return SUCCESS;
}

// Fills a full record from its torrent file. Selection, sub-files, title and name key are all
// prepared first, and the record is touched only when nothing more can fail, so an error leaves
// its old contents intact.
int dt_bt_magnet_task_get_seed_info(DT_BT_TASK_INFO* b) {
    if (b == nullptr || !b->full_info || !dt_is_bt_type(b->type) || b->seed_path == nullptr || b->file_path == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    SeedInfoHolder torrent;
    int ret = tp_get_seed_info(b->seed_path, static_cast<u32>(encoding_mode()), &torrent.seed);
    if (ret != SUCCESS) return ret;
    TORRENT_SEED_INFO* seed = torrent.seed;
    IndexHolder selection;
    u32 count = 0;
    ret = dt_get_all_bt_file_index(seed, &selection.indexes, &count);
    if (ret != SUCCESS) return ret;
    DT_BT_SUB_FILE* files = nullptr;
    u64 total = 0;
    ret = make_sub_files(seed, selection.indexes, count, &files, &total);
    if (ret != SUCCESS) return ret;
    // A copy is needed because the torrent, and its title with it, is released on return.
    char* title = dt_copy_text(seed->title, seed->title_len);
    u32 key = 0;
    if (title == nullptr ||
        dt_generate_file_name_eigenvalue(b->file_path, b->file_path_len, title, seed->title_len, &key) != SUCCESS) {
        yb_free(title);
        yb_free(files);
        return title == nullptr ? static_cast<int>(ERR_OUT_OF_MEMORY) : static_cast<int>(DT_ERR_BAD_FILE_NAME);
    }

    // From here on no step returns an error: the old arrays and name are freed and replaced
    // together with their counts and lengths.
    yb_free(b->need_dl_file_index);
    yb_free(b->bt_sub_files);
    b->need_dl_file_index = selection.indexes;
    selection.indexes = nullptr;
    b->bt_sub_files = files;
    b->need_dl_num = static_cast<u16>(count);
    b->file_size = total;
    yb_free(b->file_name);
    b->file_name = title;
    b->file_name_len = seed->title_len;
    b->have_name = 1;
    b->correct_filename = 1;
    b->total_file_num = seed->file_count;
    b->file_name_eigenvalue = key;
    // A key that is already registered keeps its present owner, and the clash is not an error: the
    // record still takes the torrent's title without renumbering.
    if (!dt_is_file_exist(key)) dt_add_file_name_eigenvalue(key, b->task_id);
    return SUCCESS;
}
