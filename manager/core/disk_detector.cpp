// Disk detector: the mount filter, the passes over the mount table or the disk folders, letters,
// links and stores, and the partition id files.

#include "manager/core/disk_detector.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_start.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_store.h"
#include "platform/convert.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/peer_id.h"

namespace {

constexpr char kConfigDir[] = "../cfg";
// Relative to the working directory of the process, like the folder above.
constexpr char kFilterPath[] = "../cfg/quillon_mounts.cfg";
constexpr char kMountTable[] = "/proc/mounts";
constexpr char kProbeName[] = ".vaskor_tmp_file";
constexpr char kProbeText[] = "0x55aa";
// Larger than the 6 characters of the probe text, so that surplus bytes in the file show up in the
// count read back.
constexpr u32 kProbeReadSize = 8;
constexpr char kStoreDirName[] = "QuillonDB";
constexpr char kPartitionIdName[] = "uuid";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr int kTableReadAttempts = 8;  // pairs of reads before a changing table is given up for now

constexpr char kInvalidSection[] = "invalid_mounts";
// The spelling is part of the file format: the parser looks for exactly this text, so correcting
// it would make existing filter files lose their section.
constexpr char kPatternSection[] = "avaliable_mount_path_pattern";
constexpr char kFolderSection[] = "disk_folders";
// Entries of the first section are device and mount point with one space between, the form
// is_invalid compares. No disk folders are named, so a detector with this default works from the
// mount table.
constexpr char kDefaultFilter[] =
    "invalid_mounts\n{\n\trootfs /\n\t/dev/root /\n}\n#comment\n"
    "avaliable_mount_path_pattern\n{\n\t/tmp/usbmounts/\n\t/tmp/HDD/\n\t/mnt/USB/\n\t/mnt/HardDisk/\n}\n";

int statfs_size(const char* mount_point, u64* total_bytes) {
    struct statfs st;
    // Returns the errno itself, which the caller logs. The size is that of the whole file system,
    // not the free part: 4096-byte blocks times 262144 give 1 GiB.
    if (statfs(mount_point, &st) != 0) return errno;
    *total_bytes = static_cast<u64>(st.f_bsize) * static_cast<u64>(st.f_blocks);
    return SUCCESS;
}

// All that the detector remembers between runs. last_text, failed_text and the retry fields decide
// whether a pass is needed; linked and letters describe what the passes have built and have to
// agree with each other.
struct DetectorState {
    bool started = false;
    bool ran = false;
    u32 last_run = 0;
    std::string last_text;  // of the last complete pass
    // Text of the last pass that failed or was incomplete; it is looked at again once retry_at has
    // come, while a different text does not wait.
    std::string failed_text;
    bool retry_pending = false;
    u32 retry_at = 0;
    std::vector<MX_MOUNT_INFO> linked;  // what has letter, link and store now
    // True for a letter in use; index 0 stands for 'C', index 1 for 'D' and so on.
    bool letters[DD_MAX_MOUNTS] = {};
    DD_MOUNT_FILTER filter;
};

DetectorState g_dd;
std::string g_mount_table = kMountTable;
DD_STATFS_SIZE g_statfs_size = statfs_size;

// What one pass saw: the usable mounts, and whether one failed a test worth trying again.
struct Pass {
    std::vector<MX_MOUNT_INFO> current;
    bool incomplete = false;
};

void read_mount_filter();
int read_table_text(std::string* text, std::vector<std::string>* folders);
void take_table_lines(const std::string& text, Pass* pass);
void take_folders(const std::vector<std::string>& folders, Pass* pass);
int reconcile(const Pass& pass);
void restore_links();
bool same_mount(const MX_MOUNT_INFO& a, const MX_MOUNT_INFO& b);
bool holds(const std::vector<MX_MOUNT_INFO>& table, const MX_MOUNT_INFO& record);

}  // namespace

// ---- detector ----

int disk_detector_init(void) {
    // Forgets letters and linked disks of an earlier start; the links folder is removed below so
    // that no link outlives the table that described it.
    g_dd = DetectorState{};
    char dir[MX_VOLUME_LINK_PATH_SIZE];
    // Without a final '/', so a link in the folder's place is removed, not followed.
    if (mx_get_volumes_dir(dir, sizeof(dir)) == SUCCESS) yb_delete_dir(dir);
    // Has to follow the reset, which would otherwise wipe the filter it fills. It ends the process
    // when no usable filter can be had.
    read_mount_filter();
    g_dd.started = true;
    return SUCCESS;
}

int disk_detector_routine(void) {
    if (!g_dd.started) return SUCCESS;
    const u32 now = mx_clock_seconds();
    // The unsigned difference stays right when the clock value wraps. A run needs more than
    // DD_PERIOD_SECONDS since the last one; ran lets the first call through whatever the clock
    // shows.
    if (g_dd.ran && now - g_dd.last_run <= DD_PERIOD_SECONDS) return SUCCESS;
    g_dd.ran = true;
    // Noted before the manager is asked, so a call that comes too early for it also uses up its
    // period.
    g_dd.last_run = now;
    if (FILE* trace = mx_verbose_stream()) {
        fprintf(trace, "running disk detector...\n");
        fflush(trace);
    }
    if (mx_is_mx_init() == 0) return SUCCESS;
    // Done before the text is compared, because a link that vanished leaves the mount table
    // unchanged and would not start a pass.
    restore_links();

    std::string text;
    std::vector<std::string> folders;
    int ret = read_table_text(&text, &folders);
    // A failed read skips the whole pass: linked disks keep their links, and the next period reads
    // again.
    if (ret == SUCCESS) {
        // Nothing has changed since the last complete pass, so no disk gets a probe file written.
        if (!g_dd.retry_pending && text == g_dd.last_text) return SUCCESS;
        // The signed difference keeps the order right across a wrap: now 90 and retry_at 100 give
        // -10, still waiting.
        const bool waiting = static_cast<i32>(now - g_dd.retry_at) < 0;
        if (g_dd.retry_pending && text == g_dd.failed_text && waiting) return SUCCESS;
        Pass pass;
        if (g_dd.filter.disk_folders_named) {
            take_folders(folders, &pass);
        } else {
            take_table_lines(text, &pass);
        }
        ret = reconcile(pass);
        // Only a complete pass retires the text; otherwise the same text is looked at again later.
        if (ret == SUCCESS && !pass.incomplete) {
            g_dd.last_text = text;
            g_dd.retry_pending = false;
        } else {
            // The same text is tried again after DD_RETRY_SECONDS. last_text keeps the older one,
            // but it is not consulted alone while a retry is pending.
            g_dd.failed_text = text;
            g_dd.retry_pending = true;
            g_dd.retry_at = now + DD_RETRY_SECONDS;
        }
    }
    if (ret != SUCCESS) logger_printf("_dd_process_mount: %d.", ret);
    return ret;
}

int disk_detector_uninit(void) {
    return SUCCESS;
}

int dd_get_current_stat(void) {
    // 1 when at least one disk has its letter, link and store, 2 when none has.
    return g_dd.linked.empty() ? 2 : 1;
}

int dd_is_disk_ok(void) {
    return 1;
}

void dd_set_mount_table_path_for_test(const char* path) {
    g_mount_table = path != nullptr ? path : kMountTable;
}

void dd_set_statfs_size_for_test(DD_STATFS_SIZE size) {
    g_statfs_size = size != nullptr ? size : statfs_size;
}

// ---- partition id ----

namespace {

int read_partition_id(const std::string& path, char* out, u32 size, bool* found);
int write_partition_id(const std::string& path, char* out, u32 size);

}  // namespace

int get_partition_uuid(const char* mount_point, char* out, u32 size) {
    // The id lives in a file in the store folder of the partition. The steps below make that
    // folder if needed, read the id, and create one only when none is found, so a partition keeps
    // its id across mounts and starts.
    if (mount_point == nullptr || out == nullptr || size == 0) {
        printf("get_partition_uuid: NULL args.\n");
        return -1;
    }
    const std::string dir = std::string(mount_point) + "/" + kStoreDirName;
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder is turned down below rather than
    // taken for one.
    if (lstat(dir.c_str(), &st) != 0) {
        // Only a missing entry leads to mkdir; any other error of lstat ends the call.
        if (errno != ENOENT || mkdir(dir.c_str(), kFolderMode) != 0) {
            printf("get_partition_uuid: mkdir(%s): %d.\n", dir.c_str(), errno);
            return -1;
        }
        chmod(dir.c_str(), kFolderMode);  // whatever the process's mask
    } else if (!S_ISDIR(st.st_mode)) {
        // A link here would make every later write land wherever it points.
        printf("get_partition_uuid: %s is no folder.\n", dir.c_str());
        return -1;
    }
    const std::string path = dir + "/" + kPartitionIdName;
    bool found = false;
    const int ret = read_partition_id(path, out, size, &found);
    // An id that was read is already in out; an error ends the call before a new id can replace
    // the old one.
    if (ret != SUCCESS || found) return ret;
    return write_partition_id(path, out, size);
}

namespace {

int read_partition_id(const std::string& path, char* out, u32 size, bool* found) {
    // O_NOFOLLOW makes the open fail when the id file is a link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is not an error: found stays false and the caller writes a new id.
        if (errno == ENOENT) return SUCCESS;
        printf("get_partition_uuid: read fopen(%s): %d.\n", path.c_str(), errno);
        return -1;
    }
    char line[DD_PARTITION_ID_SIZE] = {};
    ssize_t got;
    do {
        // One byte less than the buffer, which starts as zeros, so the text is terminated whatever
        // was read.
        got = read(fd, line, sizeof(line) - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return SUCCESS;
    // Keeps the first line. Without a line end, strcspn gives the text length and the zero lands
    // on the existing terminator.
    line[strcspn(line, "\r\n")] = '\0';
    // An empty first line counts as no id. write_partition_id can leave an empty file when it
    // fails after opening it, and this lets the next pass fill it.
    if (line[0] == '\0') return SUCCESS;
    snprintf(out, size, "%s", line);
    *found = true;
    return SUCCESS;
}

int write_partition_id(const std::string& path, char* out, u32 size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        printf("get_partition_uuid: write fopen(%s): %d.\n", path.c_str(), errno);
        return -1;
    }
    // Sets the mode on the open file, since the mode given to open is cut by the process's mask.
    fchmod(fd, kFileMode);
    u8 mac[PEER_MAC_LEN];
    int mac_len = PEER_MAC_LEN;
    int ret = get_physical_address(mac, &mac_len);
    if (ret != SUCCESS) {
        printf("get_partition_uuid: get_physical_address: %d.\n", ret);
        close(fd);
        return ret;
    }
    // One byte longer than the digits and zeroed, so the text ends properly although str2hex is
    // given the digits' length only.
    char hex[2 * PEER_MAC_LEN + 1] = {};
    ret = str2hex(mac, PEER_MAC_LEN, hex, 2 * PEER_MAC_LEN);
    if (ret != SUCCESS) {
        printf("get_partition_uuid: str2hex: %d.\n", ret);
        close(fd);
        return ret;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    char id[DD_PARTITION_ID_SIZE];
    // The id reads as hex address, seconds and microseconds with '|' between. The address is the
    // same for all disks of the box; the time tells them apart.
    const int length = snprintf(id, sizeof(id), "%s|%llu|%llu", hex, static_cast<unsigned long long>(now.tv_sec),
                                static_cast<unsigned long long>(now.tv_usec));
    ssize_t put;
    do {
        put = write(fd, id, static_cast<size_t>(length));
    } while (put < 0 && errno == EINTR);
    const int write_error = put == length ? SUCCESS : errno;
    close(fd);
    // A short write leaves no errno of its own, so the length is compared here as well.
    if (write_error != SUCCESS || put != length) {
        printf("get_partition_uuid: write(%s): %d.\n", path.c_str(), write_error);
        return -1;
    }
    // Filled only after the file was written, so a failed write hands out no id.
    snprintf(out, size, "%s", id);
    return SUCCESS;
}

}  // namespace

// ---- mount filter ----

namespace {

enum Section { SECTION_NONE, SECTION_INVALID, SECTION_PATTERN, SECTION_FOLDER };

Section section_named(const std::string& text) {
    // Searches inside the line, so a name followed by '{' on the same line is found too.
    if (text.find(kInvalidSection) != std::string::npos) return SECTION_INVALID;
    if (text.find(kPatternSection) != std::string::npos) return SECTION_PATTERN;
    if (text.find(kFolderSection) != std::string::npos) return SECTION_FOLDER;
    return SECTION_NONE;
}

std::vector<std::string>* entries_of(DD_MOUNT_FILTER* filter, Section section) {
    if (section == SECTION_INVALID) return &filter->invalid_mounts;
    if (section == SECTION_PATTERN) return &filter->path_patterns;
    // Anything but the first two sections ends up here; the parser calls this only while inside a
    // section, so SECTION_NONE does not arrive.
    return &filter->disk_folders;
}

// Line ends are cut from the back only. strchr also matches the terminating zero, so trailing zero
// bytes go as well.
std::string trimmed(const char* line, size_t length) {
    size_t start = 0;
    while (start < length && (line[start] == ' ' || line[start] == '\t')) ++start;
    while (length > start && strchr(" \t\r\n", line[length - 1]) != nullptr) --length;
    return std::string(line + start, length - start);
}

}  // namespace

int dd_parse_mount_filter(const char* path, DD_MOUNT_FILTER* filter) {
    // Reads the file line by line with two states: named holds a section whose '{' is still
    // awaited, inside the section whose entries are being collected. The filter is emptied before
    // the file is opened, so a failed open returns -1 with an empty filter.
    if (path == nullptr || filter == nullptr) return ERR_INVALID_ARGUMENT;
    *filter = DD_MOUNT_FILTER{};
    FILE* file = fopen(path, "r");
    if (file == nullptr) return -1;
    Section named = SECTION_NONE;  // named, its '{' not seen yet
    Section inside = SECTION_NONE;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &capacity, file)) >= 0) {
        size_t length = static_cast<size_t>(got);
        const size_t content = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
        // A line too long for an entry is skipped whole, not cut, even if it holds a name or a
        // brace. The line end does not count towards the length.
        if (content > DD_FILTER_ENTRY_SIZE - 1) continue;
        const std::string text = trimmed(line, length);
        if (text.empty() || text[0] == '#') continue;
        if (inside != SECTION_NONE) {
            // A '}' anywhere in the line closes the section, and the line itself is not taken as
            // an entry.
            if (text.find('}') != std::string::npos) {
                inside = SECTION_NONE;
                continue;
            }
            std::vector<std::string>* entries = entries_of(filter, inside);
            // Entries past the limit are dropped while the section is still read to its end.
            if (entries->size() < DD_FILTER_ENTRIES) entries->push_back(text);
            continue;
        }
        if (named == SECTION_NONE) {
            named = section_named(text);
            // Naming the section is enough to switch from the mount table to disk folders, even if
            // it lists none.
            if (named == SECTION_FOLDER) filter->disk_folders_named = true;
            if (named == SECTION_NONE) continue;
        }
        const size_t brace = text.find('{');
        // The name stays pending, so the '{' may come on a later line.
        if (brace == std::string::npos) continue;
        // A '}' after the '{' on the same line closes the section at once, and text between the
        // two is not taken.
        inside = text.find('}', brace) == std::string::npos ? named : SECTION_NONE;
        named = SECTION_NONE;
    }
    // getline grows one buffer for all lines; it is released once, after the loop, also when no
    // line was read.
    free(line);
    fclose(file);
    return SUCCESS;
}

std::string dd_decode_mount_field(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The mount table writes a space in a path as \040. The first digit may be at most 3, so
        // the value fits a byte (\377 is 255); a backslash without three such digits is copied as
        // it is.
        const bool escape = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (escape) {
            // For \040 this gives 0 | 4 << 3 | 0 = 32, a space.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

namespace {

void print_section(const char* name, const std::vector<std::string>& entries) {
    printf("%s[%d]: {\n", name, static_cast<int>(entries.size()));
    for (const std::string& entry : entries) printf("%s\n", entry.c_str());
    printf("}\n");
}

// A filter that cannot be had leaves nothing to decide with: the process ends, as it always has.
[[noreturn]] void leave_process() {
    // _exit does not flush the stdio buffers, so the message just printed would be lost without
    // this.
    fflush(nullptr);
    _exit(-1);
}

void read_mount_filter() {
    struct stat st;
    // The default is written only when nothing has that name; an existing file, or a link, is left
    // as it is.
    if (lstat(kFilterPath, &st) != 0 && errno == ENOENT) {
        if (mkdir(kConfigDir, kFolderMode) != 0 && errno != EEXIST) {
            printf("_dd_init_available_and_invalid: fail to create mount config file: %d.\n", errno);
            leave_process();
        }
        const int fd = open(kFilterPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        // Leaves out the terminating zero, which is no part of the file.
        const size_t length = sizeof(kDefaultFilter) - 1;
        if (fd < 0 || write(fd, kDefaultFilter, length) != static_cast<ssize_t>(length)) {
            printf("_dd_init_available_and_invalid: fail to create mount config file: %d.\n", errno);
            leave_process();
        }
        close(fd);
    }
    if (dd_parse_mount_filter(kFilterPath, &g_dd.filter) != SUCCESS) {
        logger_printf("_dd_parse_mount_cfg_file: fail to open [%s], errno: %d.", kFilterPath, errno);
    }
    // A file that could not be opened ends here too, since its filter is empty. A filter that
    // names disk folders also needs at least one path pattern to get past this test.
    if (g_dd.filter.path_patterns.empty()) {
        logger_printf("_dd_init_available_and_invalid: no avaliable mount path is configured, exit.");
        leave_process();
    }
    print_section(kInvalidSection, g_dd.filter.invalid_mounts);
    print_section(kPatternSection, g_dd.filter.path_patterns);
    if (g_dd.filter.disk_folders_named) print_section(kFolderSection, g_dd.filter.disk_folders);
    fflush(stdout);
}

// ---- reading the table ----

int read_whole_file(const char* path, std::string* text) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        logger_printf("fopen(%s): %d.", path, errno);
        return -1;
    }
    text->clear();
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) text->append(chunk, got);
    // fread gives 0 both at the end and on an error; this tells them apart and has to be asked
    // before fclose.
    const int failed = ferror(file);
    if (failed) logger_printf("fread: %d, ferror: %d.", errno, failed);
    fclose(file);
    return failed ? -1 : SUCCESS;
}

// Two reads that agree: the kernel builds the text anew for every read, so a mount that comes or
// goes in between shows as a difference.
int read_mount_table(std::string* text) {
    for (int attempt = 0; attempt < kTableReadAttempts; ++attempt) {
        std::string again;
        if (read_whole_file(g_mount_table.c_str(), text) != SUCCESS) return -1;
        if (read_whole_file(g_mount_table.c_str(), &again) != SUCCESS) return -1;
        // The caller gets the first of two equal reads. After a difference both are thrown away
        // and the next attempt starts with a new pair.
        if (*text == again) return SUCCESS;
        logger_printf(text->size() != again.size() ? "proc mount file size changed when reading."
                                                   : "proc mount file content changed when reading.");
    }
    return -1;
}

// The disk folders that exist now, resolved; each with its file identity in the text, so that a
// folder made anew counts as a change.
int read_folders(std::string* text, std::vector<std::string>* folders) {
    text->clear();
    for (const std::string& entry : g_dd.filter.disk_folders) {
        char real[PATH_MAX];
        struct stat st;
        // A folder that does not exist now is passed over without a log line; its text line is
        // then missing, so its coming or going shows as a change.
        if (realpath(entry.c_str(), real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Two entries that resolve to the same folder are both listed here; take_if_usable drops
        // the second.
        folders->push_back(real);
        *text += std::string(real) + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
    }
    return SUCCESS;
}

int read_table_text(std::string* text, std::vector<std::string>* folders) {
    if (g_dd.filter.disk_folders_named) return read_folders(text, folders);
    return read_mount_table(text);
}

// ---- the tests of one mount ----

int open_probe(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd;
        do {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        // A new file, or an error other than an existing name, settles it; only an existing name
        // leads to the removal below and one more try.
        if (fd >= 0 || errno != EEXIST) return fd;
        // Left by a run that was killed mid-test: removed (a link is removed, not followed).
        struct stat st;
        // A folder with the probe's name is not removed, and the test fails.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) {
            // lstat and unlink may have changed errno; the caller logs the reason of the open.
            errno = EEXIST;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

bool probe_steps(int fd, const std::string& path) {
    const size_t length = sizeof(kProbeText) - 1;
    ssize_t put;
    do {
        put = write(fd, kProbeText, length);
    } while (put < 0 && errno == EINTR);
    // A short count, as on a full disk, fails the test just like an error.
    if (put != static_cast<ssize_t>(length)) {
        logger_printf("write: %s, errno: %d.", path.c_str(), errno);
        return false;
    }
    // The write left the position behind the text, so without going back the read would find
    // nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        logger_printf("lseek: %s, errno: %d.", path.c_str(), errno);
        return false;
    }
    char back[kProbeReadSize] = {};
    ssize_t got;
    do {
        got = read(fd, back, sizeof(back));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        logger_printf("read: %s, errno: %d.", path.c_str(), errno);
        return false;
    }
    // Exactly 6 bytes must come back and match; the buffer has room for 8, so a longer file does
    // not pass.
    return got == static_cast<ssize_t>(length) && memcmp(back, kProbeText, length) == 0;
}

bool write_test(const std::string& mount_point) {
    const std::string path = mount_point + "/" + kProbeName;
    const int fd = open_probe(path);
    if (fd < 0) {
        logger_printf("open: %s, errno: %d.", path.c_str(), errno);
        return false;
    }
    const bool ok = probe_steps(fd, path);
    close(fd);
    // The probe goes away whether the test passed or failed.
    unlink(path.c_str());
    return ok;
}

bool is_invalid(const std::string& text) {
    for (const std::string& entry : g_dd.filter.invalid_mounts) {
        // The whole text has to match, device and mount point together: the entry "rootfs /"
        // excludes that pair, not everything mounted at "/".
        if (entry == text) return true;
    }
    return false;
}

// Write test, partition id and room in the table; a failed test asks for a later retry.
void take_if_usable(const std::string& device, const std::string& mount_point, Pass* pass) {
    if (!write_test(mount_point)) {
        logger_printf("%s: not writable.", mount_point.c_str());
        // Keeps the routine from retiring the text, so this mount is tried again although the
        // table stays the same.
        pass->incomplete = true;
        return;
    }
    // Starts as zeros, so drive_letter stays 0 until mount_one gives the disk a letter.
    MX_MOUNT_INFO record{};
    const int ret = get_partition_uuid(mount_point.c_str(), record.partition_id, sizeof(record.partition_id));
    if (ret != SUCCESS) {
        logger_printf("get_partition_uuid: %d.", ret);
        pass->incomplete = true;
        return;
    }
    logger_printf("find a valid partition, uuid is: %s.", record.partition_id);
    snprintf(record.device, sizeof(record.device), "%s", device.c_str());
    snprintf(record.mount_point, sizeof(record.mount_point), "%s", mount_point.c_str());
    if (holds(pass->current, record)) return;  // one mount listed twice, as under a mount over it
    // A full table does not ask for a retry: another pass over the same text would meet the same
    // limit.
    if (pass->current.size() >= DD_MAX_MOUNTS) {
        logger_printf("too many mounts.");
        return;
    }
    pass->current.push_back(record);
}

void take_table_line(const std::string& line, Pass* pass) {
    const size_t device_end = line.find_first_of(" \t");
    if (device_end == std::string::npos) return;
    const size_t point_start = line.find_first_not_of(" \t", device_end);
    if (point_start == std::string::npos) return;
    // May be npos when the line ends after the mount point; the substr below then takes the rest
    // of the line.
    const size_t point_end = line.find_first_of(" \t", point_start);
    const std::string raw_device = line.substr(0, device_end);
    const std::string raw_point = line.substr(point_start, point_end - point_start);
    const std::string device = dd_decode_mount_field(raw_device);
    const std::string mount_point = dd_decode_mount_field(raw_point);
    // Measured after decoding, and a length equal to the field size is refused too, to leave room
    // for the terminating zero.
    if (device.size() >= DD_MOUNT_FIELD_SIZE || mount_point.size() >= DD_MOUNT_FIELD_SIZE) {
        logger_printf("%s: mount point too long.", raw_point.c_str());
        return;
    }
    // Before any test: an excluded mount, such as the root, gets no probe file written.
    if (is_invalid(raw_device + " " + raw_point) || is_invalid(device + " " + mount_point)) return;

    u64 total = 0;
    const int ret = g_statfs_size(mount_point.c_str(), &total);
    if (ret != SUCCESS) {
        logger_printf("statfs(%s): %d.", mount_point.c_str(), ret);
        pass->incomplete = true;
        return;
    }
    // A small disk is turned down without a retry, unlike a failed statfs: its size will not
    // change by waiting.
    if (total < (1ULL << DD_MIN_DISK_BYTES_SHIFT)) {
        logger_printf("%s: size: %llu.", mount_point.c_str(), static_cast<unsigned long long>(total));
        return;
    }
    take_if_usable(device, mount_point, pass);
}

void take_table_lines(const std::string& text, Pass* pass) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end is still taken, and start then moves past the end of the
        // text, which ends the loop.
        if (end == std::string::npos) end = text.size();
        if (end > start) take_table_line(text.substr(start, end - start), pass);
        start = end + 1;
    }
}

void take_folders(const std::vector<std::string>& folders, Pass* pass) {
    for (const std::string& folder : folders) {
        if (folder.size() >= DD_MOUNT_FIELD_SIZE) {
            logger_printf("%s: mount point too long.", folder.c_str());
            continue;
        }
        // The folder stands in for the device as well. Neither the excluded mounts nor the minimum
        // size applies to folders named in the filter.
        take_if_usable(folder, folder, pass);
    }
}

// ---- letters, links and stores ----

bool same_mount(const MX_MOUNT_INFO& a, const MX_MOUNT_INFO& b) {
    // The device is left out: the same partition at the same place counts as the same mount even
    // under another device name. A partition mounted elsewhere is a different one and gets a new
    // link.
    return strcmp(a.partition_id, b.partition_id) == 0 && strcmp(a.mount_point, b.mount_point) == 0;
}

bool holds(const std::vector<MX_MOUNT_INFO>& table, const MX_MOUNT_INFO& record) {
    for (const MX_MOUNT_INFO& entry : table) {
        if (same_mount(entry, record)) return true;
    }
    return false;
}

const MX_MOUNT_INFO* find_mount(const std::vector<MX_MOUNT_INFO>& table, const MX_MOUNT_INFO& record) {
    for (const MX_MOUNT_INFO& entry : table) {
        // Points into the table passed in, so it holds only until that table is changed.
        if (same_mount(entry, record)) return &entry;
    }
    return nullptr;
}

void free_letter(char letter) {
    if (letter >= 'C' && letter < 'C' + DD_MAX_MOUNTS) g_dd.letters[letter - 'C'] = false;
}

// Removes a file, link or folder at path (links are not followed). 0 when nothing is left there.
int remove_entry(const char* path) {
    struct stat st;
    // Already gone counts as removed; other errors are returned as errno.
    if (lstat(path, &st) != 0) return errno == ENOENT ? SUCCESS : errno;
    return yb_delete_dir(path);
}

// The links folder inside the runtime folder: a real folder of this user, never a link.
int prepare_volumes_dir(char* dir, u32 size) {
    int ret = mx_get_volumes_dir(dir, size);
    if (ret != SUCCESS) return ret;
    // Two outcomes go on: a folder just made, and an entry that was there before, which the lstat
    // below examines.
    if (mkdir(dir, kFolderMode) == 0) {
        chmod(dir, kFolderMode);  // whatever the process's mask
    } else if (errno != EEXIST) {
        return errno;
    }
    struct stat st;
    if (lstat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERR_MKDIR_FAILED;
    return SUCCESS;
}

// Flushes the file system that holds the links, not every disk of the box.
void flush_links(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Flushing is an extra; if the folder cannot be opened the caller goes on without it.
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

// Letter, link and store of one new mount; on a failure nothing of it stays.
int mount_one(MX_MOUNT_INFO* record) {
    // Takes the lowest free letter: with 'C' and 'E' in use, slot 1 is free and the disk becomes
    // 'D'.
    int slot = 0;
    while (slot < DD_MAX_MOUNTS && g_dd.letters[slot]) ++slot;
    if (slot == DD_MAX_MOUNTS) {
        logger_printf("all link chars are used.");
        return -1;
    }
    const char letter = static_cast<char>('C' + slot);
    char dir[MX_VOLUME_LINK_PATH_SIZE];
    char link_path[MX_VOLUME_LINK_PATH_SIZE];
    int ret = prepare_volumes_dir(dir, sizeof(dir));
    if (ret == SUCCESS) ret = mx_get_volume_link_path(letter, link_path, sizeof(link_path));
    if (ret != SUCCESS) {
        logger_printf("%s: links folder unusable: %d.", dir, ret);
        return -1;
    }
    flush_links(dir);
    // symlink does not replace an existing name, so whatever lies there has to go first.
    ret = remove_entry(link_path);
    if (ret != SUCCESS) {
        logger_printf("remove %s: %d.", link_path, ret);
        return -1;
    }
    logger_printf("creating symbol link %s -> %s", link_path, record->mount_point);
    if (symlink(record->mount_point, link_path) != 0) {
        logger_printf("failed errno = %d", errno);
        return -1;
    }
    flush_links(dir);
    // The store is reached through the link, so the link has to exist before this call.
    ret = dt_add_task_store_by_path(link_path);
    if (ret != SUCCESS) {
        logger_printf("kxm_add_task_store_by_path: %d.", ret);
        // Takes back the link just made; the letter is not marked yet, so nothing else needs
        // undoing.
        unlink(link_path);
        return -1;
    }
    // Letter and record are marked only after the last step that can fail.
    g_dd.letters[slot] = true;
    record->drive_letter = letter;
    return SUCCESS;
}

// The link of every linked disk as it must be: one that went missing (someone emptied the links
// folder) is made again, one pointing elsewhere is pointed back; anything else in its place is
// left alone and logged. The disk's store never closed meanwhile.
void restore_links() {
    if (g_dd.linked.empty()) return;
    char dir[MX_VOLUME_LINK_PATH_SIZE];
    if (prepare_volumes_dir(dir, sizeof(dir)) != SUCCESS) return;
    for (const MX_MOUNT_INFO& record : g_dd.linked) {
        char link_path[MX_VOLUME_LINK_PATH_SIZE];
        // A record that gives no path is passed over, and the remaining disks still get their
        // turn.
        if (mx_get_volume_link_path(record.drive_letter, link_path, sizeof(link_path)) != SUCCESS) continue;
        struct stat st;
        if (lstat(link_path, &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                logger_printf("%s: not a link; left alone.", link_path);
                continue;
            }
            char target[PATH_MAX];
            const ssize_t length = readlink(link_path, target, sizeof(target) - 1);
            // readlink adds no terminating zero, so the length is compared first and then that
            // many bytes.
            if (length >= 0 && static_cast<size_t>(length) == strlen(record.mount_point) &&
                memcmp(target, record.mount_point, static_cast<size_t>(length)) == 0) {
                continue;
            }
            if (unlink(link_path) != 0) continue;
        } else if (errno != ENOENT) {
            continue;
        }
        logger_printf("re-creating symbol link %s -> %s", link_path, record.mount_point);
        // A failure is only logged; the link is still missing then, and the next run tries again.
        if (symlink(record.mount_point, link_path) != 0) logger_printf("failed errno = %d", errno);
        flush_links(dir);
    }
}

// *gone tells whether the record has lost its link (and letter) and so leaves the table.
int unmount_one(const MX_MOUNT_INFO& record, bool* gone) {
    logger_printf("_dd_process_unmount.");
    *gone = true;
    // Covers the 0 of a record that never got a letter. gone is already true, so such a record
    // leaves the table although an error is returned.
    if (record.drive_letter < 'C') {
        logger_printf("invalid link char: %d.", record.drive_letter);
        return -1;
    }
    char link_path[MX_VOLUME_LINK_PATH_SIZE];
    if (mx_get_volume_link_path(record.drive_letter, link_path, sizeof(link_path)) != SUCCESS) return -1;
    // The link goes first. While it cannot be removed, the letter stays taken and the store is not
    // touched, and the record is kept for a later pass.
    const int removed = remove_entry(link_path);
    if (removed != SUCCESS) {
        logger_printf("remove %s: %d.", link_path, removed);
        *gone = false;
        return -1;
    }
    free_letter(record.drive_letter);
    // The path no longer exists at this point and serves to name the store. A failure is reported,
    // but the record still leaves the table, since link and letter are gone.
    const int ret = dt_rm_task_store_by_path(link_path);
    if (ret != SUCCESS) {
        logger_printf("kxm_rm_task_store_by_path: %d.", ret);
        return -1;
    }
    return SUCCESS;
}

// Brings letters, links and stores in line with what the pass saw. The linked table follows every
// step that succeeded, so a failure leaves it true to the links and a later pass just goes on.
int reconcile(const Pass& pass) {
    int first_error = SUCCESS;
    std::vector<MX_MOUNT_INFO> kept;  // gone from the table but their link could not be removed
    // Disks that left are handled before new ones, so their letters are free again: with all
    // letters taken, a swapped disk still finds a place.
    for (const MX_MOUNT_INFO& record : g_dd.linked) {
        if (holds(pass.current, record)) continue;
        bool gone = true;
        const int ret = unmount_one(record, &gone);
        // One error does not stop the others; the first is kept, and it makes the routine try the
        // text again later.
        if (ret != SUCCESS && first_error == SUCCESS) first_error = ret;
        if (!gone) kept.push_back(record);
    }
    std::vector<MX_MOUNT_INFO> linked;
    // A copy, because mount_one writes the letter into it and the pass is const.
    for (MX_MOUNT_INFO record : pass.current) {
        if (const MX_MOUNT_INFO* known = find_mount(g_dd.linked, record)) {
            // The known record is taken over, not the one just seen, because only the known one
            // carries its letter.
            linked.push_back(*known);
            continue;
        }
        const int ret = mount_one(&record);
        if (ret == SUCCESS) {
            linked.push_back(record);
        } else if (first_error == SUCCESS) {
            first_error = ret;
        }
    }
    // Disks whose link could not be removed stay in the table with their letter, so the next pass
    // tries to unmount them again.
    linked.insert(linked.end(), kept.begin(), kept.end());
    // Replaced only now: both loops above read the old table, and find_mount hands out pointers
    // into it.
    g_dd.linked = linked;
    return first_error;
}

}  // namespace
