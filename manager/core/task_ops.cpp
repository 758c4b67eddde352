// Task operations on the engine: start by type, completion of a start, pause, recycle delete,
// recover, destroy with the task's files, and sources added to a task. Manager thread only.
#include "manager/core/task_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_text.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_build.h"
#include "manager/core/task_cache.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_record.h"
#include "manager/core/task_store.h"
#include "manager/core/task_user_data.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

// Engine answers of the continue creates when there is nothing to resume.
constexpr int kKxNoTmpFile = 4199;
// Either this code or kKxNoTmpFile makes dt_start_p2sp_task turn from the continue create to the
// new create, for URL and TCID tasks. Other codes go straight to dt_start_task_tag as the answer
// of the start.
constexpr int kKxNoResumeRecord = 6159;
// The create's answer when the finished file is on the disk already.
constexpr int kKxFileFinished = 4222;

constexpr char kCookiePrefix[] = "Cookie:";
// Must stay the length of kCookiePrefix without its NUL, since memcmp compares exactly this many
// bytes; "Cookie:" has 7.
constexpr u32 kCookiePrefixLen = 7;
constexpr u32 kMinServerUrlLen = 7;
// The file index written into a source of a task that is not BT or magnet, whatever index the
// caller gave.
constexpr u32 kWholeTask = 0xFFFFFFFFu;
// Appended to the complete file name, not put in place of its extension: "a.mkv" is looked for as
// "a.mkv.qd" and "a.mkv.qd.cfg" while unfinished.
constexpr char kTmpSuffix[] = ".qd";
constexpr char kRecordSuffix[] = ".qd.cfg";
// Two hex digits for each of the 20 bytes of a SHA-1 digest. There is no room for a NUL, so text
// of this length has to be handled with an explicit length.
constexpr u32 kHashHexLen = 40;

u32 now_seconds() {
    u32 now = 0;
    yb_time(&now);
    return now;
}

// Null becomes an empty string, so callers test only empty(). The text is also copied, so the
// result no longer depends on how long the source pointer stays valid.
std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

u32 length_of(const std::string& text) { return static_cast<u32>(text.size()); }

// Looks at the server member only, so the answer means something only for a server source. One bad
// text among URL, referrer and cookie rejects the source as a whole; it is not repaired or sent in
// part.
bool is_server_resource_safe(const KX_TASK_RESOURCE& r) {
    return mx_is_header_safe(r.server.url, r.server.url_len) && mx_is_header_safe(r.server.ref_url, r.server.ref_url_len) &&
           mx_is_header_safe(r.server.cookie, r.server.cookie_len);
}

// The task's blob, freed with the holder.
struct Blob {
    // Null until a load or an append fills it; the destructor then frees it with yb_free, so a
    // buffer put here must come from the matching allocator.
    u8* data = nullptr;
    u32 len = 0;
    Blob() = default;
    // Copying is off because two holders of one buffer would free it twice.
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob() { yb_free(data); }
};

// Reads the blob of a task that has one: 0 (also without user data, the blob then empty) or the
// read's code.
int load_blob(DT_TASK* task, Blob* blob) {
    if (!task->info->have_user_data) return SUCCESS;
    return dt_load_task_user_data(task, &blob->data, &blob->len);
}

// The cast is valid only for a record in its full form and of a type that is not BT, so both are
// tested first. Null means that the caller has to read the value from the store instead.
DT_P2SP_TASK_INFO* full_p2sp(DT_TASK* task) {
    return task->info->full_info && !dt_is_bt_type(task->info->type) ? static_cast<DT_P2SP_TASK_INFO*>(task->info)
                                                                      : nullptr;
}

// The counterpart of full_p2sp for BT and magnet records. For one record at most one of the two
// returns a pointer.
DT_BT_TASK_INFO* full_bt(DT_TASK* task) {
    return task->info->full_info && dt_is_bt_type(task->info->type) ? static_cast<DT_BT_TASK_INFO*>(task->info)
                                                                     : nullptr;
}

std::string task_url(DT_TASK* task) {
    if (DT_P2SP_TASK_INFO* full = full_p2sp(task); full != nullptr && full->url != nullptr) {
        // In a full P2SP record need_dl_num holds the length of the URL; in a BT record the same
        // field counts the selected sub-files. Code that writes this field must therefore know the
        // task type.
        return std::string(full->url, full->need_dl_num);
    }
    return text_or_empty(dt_get_task_url_from_file(task));
}

std::string task_referrer(DT_TASK* task) {
    // The flag spares a read of the store for a task that has no referrer; the answer is then the
    // empty string, which dt_start_p2sp_task passes to the engine as null.
    if (!task->info->have_ref_url) return std::string();
    if (DT_P2SP_TASK_INFO* full = full_p2sp(task); full != nullptr) {
        // As with the URL, a field is shared: in a P2SP record seed_path_len is the length of the
        // referrer.
        return full->ref_url != nullptr ? std::string(full->ref_url, full->seed_path_len) : std::string();
    }
    return text_or_empty(dt_get_task_ref_url_from_file(task));
}

std::string task_seed_path(DT_TASK* task) {
    if (DT_BT_TASK_INFO* full = full_bt(task); full != nullptr && full->seed_path != nullptr) {
        return std::string(full->seed_path, full->seed_path_len);
    }
    return text_or_empty(dt_get_task_seed_file_from_file(task));
}

// The nimbo commit of a task that now runs; its code (0 without a commit).
int commit_to_nimbo(DT_TASK* task, bool p2sp) {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    int ret = SUCCESS;
    // An id from an earlier commit wins: such a task is continued, not committed anew. Without an
    // id, a new commit is made only if the automatic setting is on or the task has its own nimbo
    // bit set. If neither holds, the answer is SUCCESS.
    if (task->info->nimbo_server_taskid != 0) {
        ret = mx_call_hook(hooks->nimbo_commit_continue, task, task->info->nimbo_server_taskid);
    } else if (mx_is_auto_open_nimbo() || (task->info->channel_open_state & DT_CHANNEL_NIMBO) != 0) {
        ret = mx_call_hook(hooks->nimbo_commit_new, task);
    }
    if (p2sp && ret == SUCCESS) dt_force_scheduler();
    return ret;
}

// The engine task of a start that cannot go on: dropped, the task FAILED with the code.
int fail_start(DT_TASK* task, int code, bool stop_first) {
    // The callers pass false only when ikx_start_task itself refused. The stop has to precede the
    // delete, and both need kx_task_id, which is cleared after them.
    if (stop_first) ikx_stop_task(task->kx_task_id);
    ikx_delete_task(task->kx_task_id);
    // Zero means "no engine task". dt_stop_task_impl and dt_destroy_task_impl test it, so the
    // deleted id is not stopped or deleted a second time.
    task->kx_task_id = 0;
    dt_set_task_failed_code(task, static_cast<u32>(code));
    dt_set_task_finish_time(task, now_seconds());
    dt_set_task_state(task, DT_TASK_STATE_FAILED);
    return code;
}

// A start whose folder no longer resolves inside its disk (a link put in its place since the task
// was stored): nothing reaches the engine, the task fails.
int refuse_folder(DT_TASK* task) {
    logger_printf("task %u: its folder no longer lies inside its disk; not started", task->info->task_id);
    // Going through dt_start_task_tag gives the refusal the same traces as a start the engine
    // turned down: start and finish time, failed code 102438 and the state FAILED.
    return dt_start_task_tag(task, DT_ERR_BAD_PATH, nullptr, 0);
}

// Keeps the slash: "/mnt/d1/x.torrent" gives "/mnt/d1/". A path without a slash gives an empty
// string.
std::string folder_of_file(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Hands every stored source of the blob to the engine task; results are not looked at.
void hand_over_resources(DT_TASK* task, const u8* blob, u32 len) {
    // A blob shorter than its head plus one item head cannot hold a source. The validity check
    // covers the blob before its items are walked.
    if (len < DT_USER_DATA_HEAD_SIZE + DT_USER_DATA_ITEM_HEAD_SIZE || !dt_is_user_data_valid(blob, len)) return;
    for (u32 i = 0;; ++i) {
        DT_USER_DATA_ITEM item;
        // No item count is read; the walk ends at the first index that has no item.
        if (dt_get_user_data_item(blob, len, i, &item) != SUCCESS) break;
        if (item.type != DT_USER_DATA_SERVER_RES && item.type != DT_USER_DATA_PEER_RES) continue;
        KX_TASK_RESOURCE resource;
        // An item that cannot be read is passed over, and the ones behind it are still tried.
        if (dt_read_task_resource(item.body, item.length, &resource) != SUCCESS) continue;
        // The blob may come from a disk written elsewhere: no header-breaking texts reach a server.
        if (resource.kind == KX_TASK_RESOURCE_SERVER && !is_server_resource_safe(resource)) {
            logger_printf("task %u: a stored server source holds a line break or NUL; not used", task->info->task_id);
            continue;
        }
        mx_engine_table()->kx_add_task_resource(task->kx_task_id, &resource);
    }
}

// Shared by pause, recycle delete and recover, so that none of them leaves the task with a channel
// of either service. The hsc fields are zeroed here, after the hook that destroys the resource.
void drop_accelerators(DT_TASK* task) {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    mx_call_hook(hooks->hsc_destroy_resource, task);
    task->hsc.channel_state = 0;
    task->hsc.channel_available = 0;
    mx_call_hook(hooks->nimbo_cancel_task, task);
}

// Common frame of the command entry points: arg[0] is the task id, and the operation's code goes
// both to param->result and to the caller. Entry points that need arg[1] read it before this null
// check, which is why each of them tests param itself. After fn returns the task is not touched
// again, because dt_destroy_task_impl has freed it by then.
template <typename Fn>
int with_task(MX_CALL_PARAM* param, Fn fn) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = dt_get_task_from_map(static_cast<u32>(param->arg[0]));
    param->result = task != nullptr ? fn(task) : DT_ERR_UNKNOWN_TASK;
    return param->result;
}

// ---- destroying a torrent's files ----

// One component of a path from the torrent: not empty, not "." or "..", no '/'.
bool is_plain_component(const char* text, u32 len) {
    if (text == nullptr || len == 0) return false;
    if ((len == 1 && text[0] == '.') || (len == 2 && text[0] == '.' && text[1] == '.')) return false;
    // A NUL inside the name matters because the paths are later used through c_str(): everything
    // behind the NUL would be cut off, and the file addressed would differ from the one checked.
    return memchr(text, '/', len) == nullptr && memchr(text, '\0', len) == nullptr;
}

bool is_plain_sub_path(const char* text, u32 len) {
    u32 start = 0;
    // Runs one step past the text so that the last component is checked too. "a/b" tests "a" and
    // "b"; "/a", "a//b" and "a/" each yield an empty component and are refused, as is a length of
    // 0.
    for (u32 i = 0; i <= len; ++i) {
        if (i == len || text[i] == '/') {
            if (!is_plain_component(text + start, i - start)) return false;
            start = i + 1;
        }
    }
    return true;
}

// Deletes files below the task's folder only, relative to the folder as it was checked when the
// eraser was made, so that a link put in place of the folder or of a part below it leads nowhere.
// Whatever else a torrent names, and the box's own places, are skipped and logged; so is
// everything once the folder no longer resolves inside its disk.
class FolderEraser {
public:
    FolderEraser(u32 task_id, const std::string& folder) : task_id_(task_id), folder_(folder) {
        // The slash lets folder_ + rel form a full path. That text serves only for the length and
        // protection checks; the deleting itself goes through the opened directory.
        if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
        int fd = -1;
        if (mx_open_volume_dir(folder_.c_str(), 0, &fd) == SUCCESS) {
            dir_.adopt(fd);
        } else {
            logger_printf("task %u: its folder no longer lies inside its disk; its files are not deleted", task_id_);
        }
    }
    bool usable() const { return dir_.is_open(); }
    // The file at the folder's relative path `rel`; 0 when it was deleted.
    int remove(const std::string& rel) const {
        FileHandle parent;
        std::string name;
        if (!open_parent(rel, &parent, &name)) return ERR_INVALID_ARGUMENT;
        // Flag 0 removes a name that is not a directory, and a symbolic link is removed itself,
        // not its target. A failure comes back as errno, such as ENOENT, and destroy_bt_files
        // takes it as the cue to look for the unfinished file.
        return unlinkat(parent.fd(), name.c_str(), 0) == 0 ? static_cast<int>(SUCCESS) : errno;
    }
    void remove_empty_dirs(const std::string& rel) const {
        FileHandle parent;
        std::string name;
        if (open_parent(rel, &parent, &name)) yb_recursive_rm_empty_dir_at(parent.fd(), name.c_str());
    }

private:
    // Splits the path and opens the directory part relative to dir_: for "Show/S1/a.mkv" it opens
    // "Show/S1" and returns the name "a.mkv". A file directly in the folder has an empty directory
    // part. False means that nothing was opened and nothing may be deleted.
    bool open_parent(const std::string& rel, FileHandle* parent, std::string* name) const {
        // The joined length must stay below the limit, which leaves one byte for the NUL.
        if (!usable() || rel.empty() || folder_.size() + rel.size() >= DT_DESTROY_PATH_SIZE) return false;
        // The protection check needs the full path as text, since a directory descriptor and a
        // bare name do not tell it which place is meant.
        if (mx_is_protected_path((folder_ + rel).c_str())) {
            logger_printf("task %u: %s is one of the box's own files; not deleted", task_id_, rel.c_str());
            return false;
        }
        const size_t slash = rel.rfind('/');
        *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const std::string sub = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        int fd = -1;
        if (yb_open_dir_at(dir_.fd(), sub.c_str(), 0, &fd) != SUCCESS) return false;
        // The descriptor now belongs to the caller's handle, which has to live until the call that
        // uses its fd() is done.
        parent->adopt(fd);
        return true;
    }

    u32 task_id_;
    std::string folder_;
    // The folder as opened by the constructor, and the base of each deletion. If it is not open,
    // usable() is false and remove() answers ERR_INVALID_ARGUMENT.
    FileHandle dir_;
};

// The seed file: kept in the task's folder when it was moved there, else where the user had it on
// the same disk. It goes only from a folder that still lies inside that disk.
void destroy_seed_file(DT_TASK* task, const std::string& dir, const std::string& seed) {
    const u32 task_id = task->info->task_id;
    const u32 volume_len = task->info->volume_prefix_len;
    // The disk is the first volume_prefix_len characters of the folder: with 8, "/mnt/d1/tv/"
    // gives "/mnt/d1/". If the length is 0 or exceeds the folder, the folder itself becomes the
    // bound, which is narrower.
    const std::string volume = volume_len != 0 && volume_len <= dir.size() ? dir.substr(0, volume_len) : dir;
    const size_t slash = seed.rfind('/');
    FileHandle parent;
    int fd = -1;
    // The conditions run from left to right. Opening the folder comes last, so no descriptor is
    // open when one of the earlier checks refuses.
    if (seed.size() >= DT_DESTROY_PATH_SIZE || slash == std::string::npos ||
        yb_path_is_inside(volume.c_str(), seed.c_str(), nullptr, 0) != 1 || mx_is_protected_path(seed.c_str()) ||
        mx_open_volume_dir(seed.substr(0, slash + 1).c_str(), 0, &fd) != SUCCESS) {
        logger_printf("task %u: its seed file lies outside its disk; not deleted", task_id);
        return;
    }
    parent.adopt(fd);
    // The name is what follows the last slash, and it is removed relative to the folder just
    // opened. The result is ignored; a seed file that is already gone is no error.
    unlinkat(parent.fd(), seed.c_str() + slash + 1, 0);
}

// Where a destroyed task's files are, read while its row still answers.
struct TaskFiles {
    std::string dir;
    std::string name;  // P2SP types
    std::string seed;  // BT and magnet
};

TaskFiles task_files(DT_TASK* task) {
    TaskFiles files;
    files.dir = text_or_empty(dt_get_task_file_path(task));
    if (dt_is_bt_type(task->info->type)) {
        // No file name is needed for these types: destroy_bt_files takes the names from the
        // torrent, so the path of the seed file is what has to be saved.
        files.seed = task_seed_path(task);
    } else {
        files.name = text_or_empty(dt_get_task_file_name(task));
    }
    return files;
}

// Works from the torrent's own file list, so the seed file must still be there when this runs. The
// files go first, then the hash files and the emptied folders, and the seed file last.
void destroy_bt_files(DT_TASK* task, const TaskFiles& files) {
    const u32 task_id = task->info->task_id;
    const std::string& dir = files.dir;
    const std::string& seed = files.seed;
    if (dir.empty() || seed.empty()) return;
    const FolderEraser eraser(task_id, dir);
    int mode = DT_DEFAULT_ENCODING_MODE;
    mx_settings_get_int_item("system.encoding_mode", &mode);
    TORRENT_SEED_INFO* torrent = nullptr;
    // The torrent is not parsed when the folder could not be opened, as nothing could be deleted
    // then. The -1 only has to differ from SUCCESS; torrent is released in the success branch
    // alone.
    const int parsed = eraser.usable() ? tp_get_seed_info(seed.c_str(), static_cast<u32>(mode), &torrent) : -1;
    if (parsed == SUCCESS) {
        for (u32 i = 0; i < torrent->file_count; ++i) {
            const TORRENT_FILE_INFO* file = torrent->files[i];
            u32 sub_len = file->dir_len;
            // Without this, "Show/" would end in an empty component and is_plain_sub_path would
            // refuse it.
            if (sub_len != 0 && file->dir[sub_len - 1] == '/') --sub_len;  // the title alone may end in '/'
            // A bad entry costs only its own file; the loop goes on with the next one. An empty
            // directory is allowed and means that the file lies directly in the task's folder.
            if (!is_plain_component(file->name, file->name_len) ||
                (sub_len != 0 && !is_plain_sub_path(file->dir, sub_len))) {
                logger_printf("task %u: torrent file %u has an unusable path; not deleted", task_id, i);
                continue;
            }
            std::string path;
            if (sub_len != 0) path += std::string(file->dir, sub_len) + "/";
            path += std::string(file->name, file->name_len);
            // A file that is complete has only its final name. If that cannot be removed, the
            // download may be unfinished, so "Show/a.mkv.qd" and "Show/a.mkv.qd.cfg" are tried for
            // "Show/a.mkv". Their results are not looked at.
            if (eraser.remove(path) != SUCCESS) {
                eraser.remove(path + kTmpSuffix);
                eraser.remove(path + kRecordSuffix);
            }
        }
        char hash[kHashHexLen];
        str2hex(torrent->info_hash, SHA1_DIGEST_SIZE, hash, sizeof hash);
        // Built with an explicit length because hash has no terminating NUL. The name is the 40
        // hex digits followed by ".tmp".
        const std::string hash_name = std::string(hash, sizeof hash) + ".tmp";
        if (is_plain_component(torrent->title, torrent->title_len)) {
            const std::string title(torrent->title, torrent->title_len);
            eraser.remove(title + "/" + hash_name);
            eraser.remove(title + "/" + hash_name + ".cfg");
            // Comes after the files and the hash files in the title folder, since only directories
            // that are empty can go.
            eraser.remove_empty_dirs(title);
            // A first file without a directory lies directly in the task's folder. The unfinished
            // download is then also looked for under the title: the title "a.iso" gives "a.iso.qd"
            // and "a.iso.qd.cfg".
            if (torrent->file_count != 0 && torrent->files[0]->dir_len == 0) {
                eraser.remove(title + kTmpSuffix);
                eraser.remove(title + kRecordSuffix);
            }
        } else {
            logger_printf("task %u: the torrent's title is unusable as a folder; its folder not deleted", task_id);
        }
        // In the same layout the hash files may lie beside the download instead of in a title
        // folder. This stands outside the title check, so it also runs when the title is unusable.
        if (torrent->file_count != 0 && torrent->files[0]->dir_len == 0) {
            eraser.remove(hash_name);
            eraser.remove(hash_name + ".cfg");
        }
        tp_release_seed_info(torrent);
    }
    // Runs even if the torrent could not be parsed, so a damaged seed file is removed as well. It
    // has to stay behind tp_get_seed_info, which reads that file.
    if (eraser.usable()) destroy_seed_file(task, dir, seed);
}

// The P2SP types' files (the finished file, or the temporary file with its record and cache) go
// through the engine, from the folder as it resolves now.
void destroy_p2sp_files(DT_TASK* task, const TaskFiles& files) {
    const std::string& dir = files.dir;
    const std::string& name = files.name;
    if (dir.empty() || name.empty()) return;
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    // The engine is given the path as text, not an opened folder, so the folder is checked right
    // before the call. An unfitting folder or a protected file means that the engine is not asked
    // at all.
    if (mx_check_volume_dir(folder.c_str()) != SUCCESS || mx_is_protected_path((folder + name).c_str())) {
        logger_printf("task %u: its folder no longer lies inside its disk; its files are not deleted",
                      task->info->task_id);
        return;
    }
    ikx_remove_tmp_file(dir.c_str(), name.c_str());
}

// A new blob with one more item, stored for the task.
int append_item(DT_TASK* task, u16 type, const std::vector<u8>& body) {
    Blob current;
    int ret = SUCCESS;
    if (task->info->have_user_data) {
        // A failed load must end here. Going on with an empty blob would overwrite the stored one
        // and lose the sources and other items it holds.
        ret = dt_load_task_user_data(task, &current.data, &current.len);
        if (ret != SUCCESS) return ret;
    }
    Blob grown;
    // Without stored user data current is still null and 0, and the new item starts a blob. The
    // grown blob is a separate buffer, and the stored one is replaced only by the save that
    // follows.
    ret = dt_append_user_data_item(current.data, current.len, type, body.data(), static_cast<u32>(body.size()),
                                   &grown.data, &grown.len);
    if (ret != SUCCESS) return ret;
    return dt_save_task_user_data_to_file(task, grown.data, grown.len);
}

u32 file_index_for(const DT_TASK* task, u32 index) { return dt_is_bt_type(task->info->type) ? index : kWholeTask; }

}  // namespace

// ---- command entry points ----

int dt_start_task(MX_CALL_PARAM* param) {
    const u32 report_full = param != nullptr ? static_cast<u32>(param->arg[1]) : 0;
    return with_task(param, [report_full](DT_TASK* task) {
        const DT_TASK_STATE state = dt_get_task_state(task);
        // Only a paused or failed task can be started by command; a waiting one is refused too.
        // The casts give the lambda one return type, since the codes are enumerators and the other
        // returns are int.
        if (state != DT_TASK_STATE_PAUSED && state != DT_TASK_STATE_FAILED) return static_cast<int>(DT_ERR_WRONG_STATE);
        const int ret = dt_start_task_impl(task);
        // A full running set has left the task waiting, which counts as success unless the caller
        // set arg[1] to hear about it.
        if (ret == DT_ERR_RUNNING_SET_FULL && report_full == 0) return static_cast<int>(SUCCESS);
        return ret;
    });
}

int dt_stop_task(MX_CALL_PARAM* param) {
    return with_task(param, [param](DT_TASK* task) {
        switch (dt_get_task_state(task)) {
            case DT_TASK_STATE_WAITING:
                dt_stop_task_impl(task);
                break;
            case DT_TASK_STATE_RUNNING:
                // A running task is only marked here and leaves the engine later; a waiting task
                // has nothing running and is paused at once. dt_stop_task_impl clears the mark.
                task->waiting_stop = 1;
                dt_have_task_waiting_stop();
                break;
            default:
                return static_cast<int>(DT_ERR_WRONG_STATE);
        }
        return static_cast<int>(param->result);
    });
}

int dt_delete_task(MX_CALL_PARAM* param) {
    return with_task(param, [](DT_TASK* task) {
        const DT_TASK_STATE state = dt_get_task_state(task);
        // dt_delete_task_impl does not touch the engine task, so an active task has to be paused
        // first. For a task that is already deleted nothing changes and the answer is still
        // SUCCESS.
        if (state == DT_TASK_STATE_WAITING || state == DT_TASK_STATE_RUNNING) dt_stop_task_impl(task);
        if (dt_get_task_state(task) != DT_TASK_STATE_DELETED) dt_delete_task_impl(task);
        return static_cast<int>(SUCCESS);
    });
}

int dt_recover_task(MX_CALL_PARAM* param) {
    return with_task(param, [](DT_TASK* task) {
        // Recovering a task that is not in the recycle bin succeeds without doing anything, so a
        // repeated command does no harm.
        return dt_get_task_state(task) == DT_TASK_STATE_DELETED ? dt_recover_task_impl(task)
                                                                : static_cast<int>(SUCCESS);
    });
}

int dt_destroy_task(MX_CALL_PARAM* param) {
    const u32 delete_files = param != nullptr ? static_cast<u32>(param->arg[1]) : 0;
    return with_task(param, [delete_files](DT_TASK* task) { return dt_destroy_task_impl(task, delete_files); });
}

int mx_add_server_resource(MX_CALL_PARAM* param) {
    // arg[1] carries a pointer, so this command works only inside one address space. A null
    // pointer is passed on and answered with ERR_INVALID_ARGUMENT by the operation.
    const auto* resource = param != nullptr ? reinterpret_cast<const KX_TASK_RESOURCE*>(param->arg[1]) : nullptr;
    return with_task(param, [resource](DT_TASK* task) { return dt_add_server_resource_impl(task, resource); });
}

int mx_add_peer_resource(MX_CALL_PARAM* param) {
    const auto* resource = param != nullptr ? reinterpret_cast<const KX_TASK_RESOURCE*>(param->arg[1]) : nullptr;
    return with_task(param, [resource](DT_TASK* task) { return dt_add_peer_resource_impl(task, resource); });
}

int dt_is_nimbo_task(MX_CALL_PARAM* param) {
    auto* out = param != nullptr ? reinterpret_cast<u32*>(param->arg[1]) : nullptr;
    return with_task(param, [out](DT_TASK* task) { return dt_is_nimbo_task_impl(task, out); });
}

int dt_set_task_nimbo_mode(MX_CALL_PARAM* param) {
    const u32 mode = param != nullptr ? static_cast<u32>(param->arg[1]) : 0;
    return with_task(param, [mode](DT_TASK* task) { return dt_set_task_nimbo_mode_impl(task, mode); });
}

// ---- starting ----

int dt_start_task_impl(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    if (dt_is_running_task_full()) {
        dt_set_task_state(task, DT_TASK_STATE_WAITING);
        return DT_ERR_RUNNING_SET_FULL;
    }
    if (task->info->state == DT_TASK_STATE_SUCCESS) return DT_ERR_WRONG_STATE;
    switch (task->info->type) {
        case DT_TASK_TYPE_BT: {
            const int ret = dt_start_bt_task(task);
            // Only a start that succeeded enters the sub-file set; dt_destroy_task_impl takes it
            // out again by the same task id.
            if (ret == SUCCESS) dt_add_bt_task_set_to_map(task->info->task_id);
            return ret;
        }
        case DT_TASK_TYPE_BT_MAGNET:
            return dt_start_bt_magnet_task(task);
        default:
            return dt_start_p2sp_task(task);
    }
}

// The steps are: check the folder, load the user data, create an engine task by type, then let
// dt_start_task_tag turn the engine's answer into the task's state. Errors before the create
// differ: a bad folder marks the task FAILED, while a failed load of the user data returns with
// the state unchanged.
int dt_start_p2sp_task(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK_INFO* info = task->info;
    const u32 type = info->type;
    if (type != DT_TASK_TYPE_URL && type != DT_TASK_TYPE_TCID && type != DT_TASK_TYPE_LUMORA &&
        type != DT_TASK_TYPE_EMULE) {
        return DT_ERR_WRONG_TYPE;
    }
    const std::string dir = text_or_empty(dt_get_task_file_path(task));
    const std::string name = text_or_empty(dt_get_task_file_name(task));
    if (mx_check_volume_dir(dir.c_str()) != SUCCESS) return refuse_folder(task);
    Blob blob;
    int ret = load_blob(task, &blob);
    if (ret != SUCCESS) return ret;
    u32 id = 0;
    if (type == DT_TASK_TYPE_URL) {
        const std::string url = task_url(task);
        const std::string ref = task_referrer(task);
        const char* cookie = nullptr;
        u32 cookie_len = 0;
        const u8* common = nullptr;
        u32 common_len = 0;
        // The common item counts as a cookie only if it begins with "Cookie:", and it is passed on
        // with that prefix. Anything else in it is ignored and the task starts without a cookie.
        if (dt_get_task_common_user_data(blob.data, blob.len, &common, &common_len) == SUCCESS &&
            common_len >= kCookiePrefixLen && memcmp(common, kCookiePrefix, kCookiePrefixLen) == 0) {
            if (mx_is_header_safe(reinterpret_cast<const char*>(common), common_len)) {
                cookie = reinterpret_cast<const char*>(common);
                cookie_len = common_len;
            } else {
                logger_printf("task %u: its cookie holds a line break or NUL; started without it", info->task_id);
            }
        }
        const char* ref_text = ref.empty() ? nullptr : ref.c_str();
        ret = ikx_create_continue_task_by_url(url.c_str(), length_of(url), ref_text, length_of(ref), cookie,
                                              cookie_len, dir.c_str(), length_of(dir), name.c_str(),
                                              length_of(name), &id);
        // The continue create comes first so that data already on the disk is used again. Only
        // these two answers mean there is nothing to resume; after any other error a fresh create
        // could hide the real cause.
        if (ret == kKxNoResumeRecord || ret == kKxNoTmpFile) {
            ret = ikx_create_new_task_by_url(url.c_str(), length_of(url), ref_text, length_of(ref), cookie,
                                             cookie_len, dir.c_str(), length_of(dir), name.c_str(), length_of(name),
                                             &id);
        }
    } else if (type == DT_TASK_TYPE_TCID) {
        // In this branch eigenvalue is the tcid; in the LUMORA branch below it is passed as the
        // gcid. The continue create takes no file size, but the new create does.
        ret = ikx_create_continue_task_by_tcid(info->eigenvalue, name.c_str(), length_of(name), dir.c_str(),
                                               length_of(dir), &id);
        if (ret == kKxNoResumeRecord || ret == kKxNoTmpFile) {
            ret = ikx_create_new_task_by_tcid(info->eigenvalue, info->file_size, name.c_str(), length_of(name),
                                              dir.c_str(), length_of(dir), &id);
        }
    } else if (type == DT_TASK_TYPE_LUMORA) {
        const DT_P2SP_TASK_INFO* full = full_p2sp(task);
        const u8* tcid = full != nullptr ? full->tcid : dt_get_task_tcid_from_file(task);
        ret = ikx_create_task_by_tcid_file_size_gcid(tcid, info->file_size, info->eigenvalue, name.c_str(),
                                                     length_of(name), dir.c_str(), length_of(dir), &id);
        // Set earlier than for the other types because dt_set_original_resource_to_task addresses
        // the engine task through this field, and it has to run before dt_start_task_tag starts
        // that task.
        if (ret == SUCCESS) task->kx_task_id = id;
        if (ret == SUCCESS && blob.data != nullptr) dt_set_original_resource_to_task(task, blob.data, blob.len);
    } else {
        const std::string link = task_url(task);
        ret = ikx_create_emule_task(link.c_str(), length_of(link), dir.c_str(), length_of(dir), name.c_str(),
                                    length_of(name), &id);
    }
    if (ret == SUCCESS) task->kx_task_id = id;
    // Failed creates pass through here as well; this call records the failure, clears the engine
    // id and recognises a file that is already complete.
    ret = dt_start_task_tag(task, ret, blob.data, blob.len);
    // The code of the commit becomes the return value, so a nonzero answer from here does not mean
    // that the task is not running.
    if (ret == SUCCESS && info->state == DT_TASK_STATE_RUNNING) ret = commit_to_nimbo(task, true);
    return ret;
}

int dt_start_bt_task(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string dir = text_or_empty(dt_get_task_file_path(task));
    if (dir.empty()) return DT_ERR_BAD_PATH;
    const std::string seed = task_seed_path(task);
    if (seed.empty()) return DT_ERR_NO_SEED;
    // Two folders count here, as the seed file may lie outside the download folder. Either one
    // failing the check stops the start before the engine sees a path.
    if (mx_check_volume_dir(dir.c_str()) != SUCCESS || mx_check_volume_dir(folder_of_file(seed).c_str()) != SUCCESS) {
        return refuse_folder(task);
    }
    std::vector<u32> indexes;
    if (DT_BT_TASK_INFO* full = full_bt(task); full != nullptr && full->need_dl_file_index != nullptr) {
        indexes.assign(full->need_dl_file_index, full->need_dl_file_index + full->need_dl_num);
    } else if (u16* stored = dt_get_task_bt_need_dl_file_index_array(task); stored != nullptr) {
        // The stored array has 16-bit indexes, which are widened to the 32 bits the engine takes.
        // It must be released after the copy; the array of a full record belongs to the record and
        // is not.
        indexes.assign(stored, stored + task->info->need_dl_num);
        dt_release_task_bt_need_dl_file_index_array(stored);
    }
    // Like a missing folder or seed path, this returns without recording a start, so the task
    // keeps its state.
    if (indexes.empty()) return DT_ERR_NO_BT_FILE;
    Blob blob;
    int ret = load_blob(task, &blob);
    if (ret != SUCCESS) return ret;
    u32 id = 0;
    ret = ikx_create_bt_task(seed.c_str(), length_of(seed), dir.c_str(), length_of(dir), indexes.data(),
                             static_cast<u32>(indexes.size()), MX_KX_BT_CREATE_MODE, &id);
    if (ret == SUCCESS) task->kx_task_id = id;
    ret = dt_start_task_tag(task, ret, blob.data, blob.len);
    if (ret == SUCCESS) ret = commit_to_nimbo(task, false);
    return ret;
}

int dt_start_bt_magnet_task(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string dir = text_or_empty(dt_get_task_file_path(task));
    if (dir.empty()) return DT_ERR_BAD_PATH;
    if (mx_check_volume_dir(dir.c_str()) != SUCCESS) return refuse_folder(task);
    Blob blob;
    int ret = load_blob(task, &blob);
    if (ret != SUCCESS) return ret;
    const char* link = nullptr;
    u32 link_len = 0;
    // The magnet link is kept in the user data, not in a URL field. A task without that item
    // becomes FAILED with DT_ERR_BAD_URL instead of keeping its state.
    if (dt_get_bt_magnet_url_from_user_data(blob.data, blob.len, &link, &link_len) != SUCCESS) {
        return dt_start_task_tag(task, DT_ERR_BAD_URL, nullptr, 0);
    }
    // The link comes with a length, so it is copied to get the terminating NUL that c_str()
    // provides.
    const std::string magnet(link, link_len);
    u32 id = 0;
    ret = ikx_create_bt_magnet_task(magnet.c_str(), length_of(magnet), dir.c_str(), length_of(dir),
                                    MX_KX_BT_CREATE_MODE, &id);
    if (ret == SUCCESS) task->kx_task_id = id;
    ret = dt_start_task_tag(task, ret, blob.data, blob.len);
    if (ret == SUCCESS) ret = commit_to_nimbo(task, false);
    return ret;
}

int dt_check_final_file(DT_TASK* task, u64* size) {
    if (task == nullptr || task->info == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string dir = text_or_empty(dt_get_task_file_path(task));
    const std::string name = text_or_empty(dt_get_task_file_name(task));
    if (mx_check_volume_dir(dir.c_str()) != SUCCESS) return DT_ERR_BAD_PATH;
    int fd = -1;
    if (mx_open_volume_dir(dir.c_str(), 0, &fd) != SUCCESS) return ENOENT;  // no folder, so no file
    FileHandle folder;
    folder.adopt(fd);
    if (name.empty()) return ENOENT;
    struct stat st;
    // The name is looked up in the opened folder and a link is not followed: a link shows up as a
    // link and fails the test for a regular file. *size is written only when the answer is
    // SUCCESS.
    if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return DT_ERR_FILE_NAME_USED;
    *size = static_cast<u64>(st.st_size);
    return SUCCESS;
}

// The one place where a create's answer becomes the task's state. With SUCCESS the caller must
// have set kx_task_id already; with any other code no engine task is assumed and the id is
// cleared. The blob may be null, and then no sources are handed over.
int dt_start_task_tag(DT_TASK* task, int result, const u8* blob, u32 len) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 now = now_seconds();
    dt_set_task_start_time(task, now);
    if (result != SUCCESS) {
        task->kx_task_id = 0;
        dt_set_task_finish_time(task, now);
        u64 size = 0;
        // Only a plain file under the final name is a finished download: a link (dangling or not)
        // or anything else there fails the task.
        const int final_file = result == kKxFileFinished ? dt_check_final_file(task, &size) : result;
        if (final_file == SUCCESS) {
            dt_set_task_file_size(task, size);
            // A finished task shows all of its bytes as received.
            dt_set_task_downloaded_size(task, size, 1);
            // A finished task no longer queues for a start. dt_delete_task_impl and
            // dt_recover_task_impl rely on this and leave the order list alone for the state
            // SUCCESS.
            dt_remove_task_from_order_list(task);
            dt_set_task_state(task, DT_TASK_STATE_SUCCESS);
            // The engine's 4222 is returned, not 0, although the task is now finished. That keeps
            // the callers from committing to nimbo or entering a sub-file set for a task that does
            // not run.
            return result;
        }
        if (result == kKxFileFinished) {
            logger_printf("task %u: its final name holds no plain file; the task fails", task->info->task_id);
            // The reason found on the disk replaces 4222 as the failed code: ENOENT if nothing has
            // that name, or 102416 if something other than a plain file does.
            result = final_file;
        }
        dt_set_task_failed_code(task, static_cast<u32>(result));
        dt_set_task_state(task, DT_TASK_STATE_FAILED);
        return result;
    }
    if (task->info->check_data) {
        // Has to be set before ikx_start_task, so that the engine task does not start with normal
        // disk writing.
        const int ret = ikx_set_task_no_disk(task->kx_task_id);
        if (ret != SUCCESS) return fail_start(task, ret, true);
    }
    int ret = ikx_start_task(task->kx_task_id);
    if (ret != SUCCESS) return fail_start(task, ret, false);
    // The slot is taken only once the engine task runs. A refusal is reported as
    // DT_ERR_NO_RUNNING_SLOT whatever its own code was, and the engine task is stopped and deleted
    // again.
    ret = dt_add_running_task(task);
    if (ret != SUCCESS) return fail_start(task, DT_ERR_NO_RUNNING_SLOT, true);
    // Clears what an earlier failed or paused run left behind, before the state becomes RUNNING.
    dt_set_task_finish_time(task, 0);
    dt_set_task_failed_code(task, 0);
    dt_set_task_state(task, DT_TASK_STATE_RUNNING);
    // The sources come after the state change, and their results cannot undo the start.
    if (blob != nullptr) hand_over_resources(task, blob, len);
    return SUCCESS;
}

int dt_set_original_resource_to_task(DT_TASK* task, const u8* blob, u32 len) {
    if (task == nullptr || task->info == nullptr || task->info->type != DT_TASK_TYPE_LUMORA) return SUCCESS;
    if (!dt_is_user_data_valid(blob, len)) return SUCCESS;
    for (u32 i = 0;; ++i) {
        DT_USER_DATA_ITEM item;
        if (dt_get_user_data_item(blob, len, i, &item) != SUCCESS) break;
        if (item.type != DT_USER_DATA_SERVER_RES) continue;
        KX_TASK_RESOURCE r;
        if (dt_read_task_resource(item.body, item.length, &r) != SUCCESS) continue;
        // Only a server source with origin 1 counts as the original. The first usable one is set
        // and ends the walk; later ones are not looked at. If there is none, the answer is
        // SUCCESS.
        if (r.kind != KX_TASK_RESOURCE_SERVER || r.server.origin != 1 || r.server.url == nullptr) continue;
        if (!is_server_resource_safe(r)) continue;
        std::string url(r.server.url, r.server.url_len);
        const size_t cookie_at = url.find(kCookiePrefix);
        // Cuts off a cookie that follows the URL in the same text: "U" followed by "Cookie: k=1"
        // becomes "U" again.
        if (cookie_at != std::string::npos) url.resize(cookie_at);
        const std::string ref = r.server.ref_url != nullptr ? std::string(r.server.ref_url, r.server.ref_url_len)
                                                            : std::string();
        return mx_engine_table()->kx_set_original_url(task->kx_task_id, url.c_str(),
                                                      ref.empty() ? nullptr : ref.c_str());
    }
    return SUCCESS;
}

// ---- taking a task off the engine ----

int dt_stop_task_impl(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    // The slot is given back first, also for a waiting task that holds none. Then the engine task
    // is stopped before it is deleted, and its id is cleared last.
    dt_remove_running_task(task);
    if (task->kx_task_id != 0) {
        ikx_stop_task(task->kx_task_id);
        ikx_delete_task(task->kx_task_id);
        task->kx_task_id = 0;
        // Set only if there was an engine task, so pausing a task that was merely waiting keeps
        // its old finish time.
        dt_set_task_finish_time(task, now_seconds());
    }
    dt_set_task_state(task, DT_TASK_STATE_PAUSED);
    task->waiting_stop = 0;
    drop_accelerators(task);
    dt_bt_running_file_safe_delete(task);
    return SUCCESS;
}

int dt_delete_task_impl(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    // A finished task has left the order list already, in dt_start_task_tag for example, so only
    // the others are taken out here.
    if (task->info->state != DT_TASK_STATE_SUCCESS) dt_remove_task_from_order_list(task);
    dt_set_task_state(task, DT_TASK_STATE_DELETED);
    drop_accelerators(task);
    return SUCCESS;
}

int dt_recover_task_impl(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->info->state != DT_TASK_STATE_SUCCESS && !dt_is_task_in_order_list(task)) {
        // Done before the deleted flag is cleared: if the order list refuses the task, it stays in
        // the recycle bin unchanged.
        const int ret = dt_add_task_to_order_list(task);
        if (ret != SUCCESS) return ret;
    }
    // Only the flag is cleared; info->state is not touched, so the task shows up again in the
    // state that field holds. As the flag is written directly, the change has to be announced by
    // the next call.
    task->info->is_deleted = 0;
    dt_set_task_change(task, DT_CHANGE_DELETED);
    drop_accelerators(task);
    return SUCCESS;
}

int dt_destroy_task_impl(DT_TASK* task, u32 delete_files) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK_INFO* info = task->info;
    // Read before the row is deleted, because the path, name and seed file may have to come from
    // the store. The strings are copies and stay usable after the record is gone.
    const TaskFiles files = delete_files ? task_files(task) : TaskFiles{};
    // The row goes first: a store that refuses (busy, full) is the answer, and the task, its
    // files and its engine task stay as they were. Files go only once the row is gone for good.
    const int stored = dt_delete_task_row(task);
    // DT_ERR_UNKNOWN_TASK does not stop the removal: with no row to delete, the task in memory can
    // still go.
    if (stored != SUCCESS && stored != DT_ERR_UNKNOWN_TASK) {
        logger_printf("task %u: the store refused its removal: %d", info->task_id, stored);
        return stored;
    }
    if (delete_files && task->kx_task_id != 0) {
        ikx_stop_task(task->kx_task_id);
        // Needs the engine id, so it has to come before dt_stop_task_impl or the block below
        // deletes the engine task and clears the id.
        ikx_remove_task_tmp_file(task->kx_task_id);
    }
    if (dt_get_task_state(task) == DT_TASK_STATE_RUNNING) {
        dt_stop_task_impl(task);
    } else {
        mx_call_hook(mx_control_hooks()->rc_add_dynamic_report_task_id, info->task_id);
    }
    // A task that finished or failed on the engine may still hold its slot and engine task until
    // the next tick; neither may outlive the record.
    if (task->kx_task_id != 0) {
        ikx_stop_task(task->kx_task_id);
        ikx_delete_task(task->kx_task_id);
        task->kx_task_id = 0;
    }
    dt_remove_running_task(task);
    // The engine task is gone by now, so it no longer writes to the files that are deleted here.
    if (delete_files) {
        if (dt_is_bt_type(info->type)) {
            destroy_bt_files(task, files);
        } else {
            destroy_p2sp_files(task, files);
        }
    }
    // Whatever its state says, a freed task must not stay in the order list.
    if (dt_is_task_in_order_list(task)) dt_remove_task_from_order_list(task);
    // The duplicate keys must go with the task; otherwise a new task with the same content or file
    // name would still be refused as a duplicate. A name key of 0 means that none was set.
    dt_remove_task_eigenvalue(info->type, info->eigenvalue);
    if (info->file_name_eigenvalue != 0) dt_remove_file_name_eigenvalue(info->file_name_eigenvalue);
    // These removals still get the task with its record, so they have to run before
    // dt_uninit_task_info frees it.
    dt_remove_file_name_from_cache(task);
    dt_remove_file_path_from_cache(task);
    dt_remove_task_from_map(task);
    dt_remove_bt_task_set_from_map(info->task_id);
    dt_bt_running_file_safe_delete(task);
    dt_uninit_task_info(info);
    task->info = nullptr;
    // From here on the task pointer is invalid, and callers must not use it even though the answer
    // is SUCCESS.
    dt_uninit_task(task);
    return SUCCESS;
}

// ---- sources ----

int dt_add_server_resource_impl(DT_TASK* task, const KX_TASK_RESOURCE* resource) {
    if (task == nullptr || task->info == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    const auto& s = resource->server;
    if (s.url == nullptr || s.url_len < kMinServerUrlLen) return DT_ERR_BAD_URL;
    if (!is_server_resource_safe(*resource)) return DT_ERR_BAD_URL;
    const bool cookie_prefixed = s.cookie == nullptr || s.cookie_len == 0 ||
                                 (s.cookie_len >= kCookiePrefixLen && memcmp(s.cookie, kCookiePrefix, kCookiePrefixLen) == 0);
    // The cookie is stored with its prefix: "a=1" becomes "Cookie:a=1", while an empty one stays
    // empty and gets no prefix.
    std::string cookie = s.cookie != nullptr ? std::string(s.cookie, s.cookie_len) : std::string();
    if (!cookie_prefixed) cookie = kCookiePrefix + cookie;
    KX_TASK_RESOURCE record = *resource;
    record.kind = KX_TASK_RESOURCE_SERVER;
    record.file_index = file_index_for(task, resource->file_index);
    // The lengths in the record must match the bytes that follow it, as the three texts are stored
    // without separators. They are therefore corrected before dt_write_task_resource runs.
    record.server.ref_url_len = s.ref_url != nullptr ? s.ref_url_len : 0;
    record.server.cookie_len = length_of(cookie);
    std::vector<u8> body(DT_TASK_RESOURCE_SIZE);
    dt_write_task_resource(&record, body.data());
    // The texts follow the fixed part as URL, referrer, cookie. A URL of 20 bytes without a
    // referrer and with the cookie "a=1" adds 20 + 0 + 10 = 30 bytes.
    body.insert(body.end(), s.url, s.url + s.url_len);
    if (s.ref_url != nullptr) body.insert(body.end(), s.ref_url, s.ref_url + s.ref_url_len);
    body.insert(body.end(), cookie.begin(), cookie.end());
    if (body.size() > DT_USER_DATA_ITEM_MAX) return DT_ERR_BAD_URL;
    // Stored first and given to the engine second, so a source that could not be saved is not used
    // either. A task that is not running gets it from hand_over_resources at its next start.
    int ret = append_item(task, DT_USER_DATA_SERVER_RES, body);
    if (ret != SUCCESS) return ret;
    if (task->info->state == DT_TASK_STATE_RUNNING && !task->info->is_deleted && task->kx_task_id != 0) {
        // Points at the local string with the prefix, to match cookie_len; the URL and referrer
        // still point at the caller's texts. The engine's answer is not looked at, since the
        // source is already stored.
        record.server.cookie = cookie.empty() ? nullptr : cookie.c_str();
        mx_engine_table()->kx_add_task_resource(task->kx_task_id, &record);
    }
    return SUCCESS;
}

int dt_add_peer_resource_impl(DT_TASK* task, const KX_TASK_RESOURCE* resource) {
    if (task == nullptr || task->info == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    KX_TASK_RESOURCE record = *resource;
    record.kind = KX_TASK_RESOURCE_PEER;
    record.file_index = file_index_for(task, resource->file_index);
    // A peer source is stored as the fixed-size record alone, with no texts behind it, so there is
    // no length to check.
    std::vector<u8> body(DT_TASK_RESOURCE_SIZE);
    dt_write_task_resource(&record, body.data());
    int ret = append_item(task, DT_USER_DATA_PEER_RES, body);
    if (ret != SUCCESS) return ret;
    if (task->info->state == DT_TASK_STATE_RUNNING && !task->info->is_deleted && task->kx_task_id != 0) {
        mx_engine_table()->kx_add_task_resource(task->kx_task_id, &record);
    }
    return SUCCESS;
}

// Gives the sources of a blob to the engine task only and stores nothing. The engine's answers are
// dropped, so SUCCESS does not say that a source was accepted.
int dt_add_resource_to_task(DT_TASK* task, const u8* blob, u32 len) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 n = 0;; ++n) {
        KX_TASK_RESOURCE* resource = dt_get_resource_from_user_data(blob, len, n);
        if (resource == nullptr) break;
        if (resource->kind == KX_TASK_RESOURCE_SERVER && !is_server_resource_safe(*resource)) break;
        dt_add_resource_to_task_impl(task, resource);
    }
    return SUCCESS;
}

int dt_add_resource_to_task_impl(DT_TASK* task, KX_TASK_RESOURCE* resource) {
    if (task == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    // Passes the engine's answer back, and uses kx_task_id as it is, so the caller has to make
    // sure that an engine task exists.
    return mx_engine_table()->kx_add_task_resource(task->kx_task_id, resource);
}

// ---- nimbo ----

int dt_auto_open_nimbo(void) {
    u32 ids[DT_RUNNING_TASK_NUM] = {};
    // Goes in as the capacity of ids and comes back as the number of ids. The loop is also bounded
    // by the array size, so a larger number cannot lead past its end.
    u32 count = DT_RUNNING_TASK_NUM;
    dt_get_task_id_by_state_impl(1u << DT_TASK_STATE_RUNNING, ids, &count, 0);
    for (u32 i = 0; i < count && i < DT_RUNNING_TASK_NUM; ++i) {
        DT_TASK* task = dt_get_task_from_map(ids[i]);
        // An id may no longer have a task behind it, so null is skipped. The hook's result is
        // ignored, and one failed commit does not keep the remaining tasks from theirs.
        if (task != nullptr) mx_call_hook(mx_control_hooks()->nimbo_commit_new, task);
    }
    return SUCCESS;
}

int dt_force_scheduler(void) { return SUCCESS; }
