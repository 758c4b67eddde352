// Watchdog daemon: started from a shell or init script, it detaches, starts the program (kxm) as
// its child, looks every 2 s whether a process of the program's name still runs and starts it
// again when not, leaving the crash marker on every start after its first. A control port on
// 127.0.0.1:9988 switches the program off and on. One thread, C library only: no C++ runtime.

#include "daemon/kxm_daemon.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kEnableKey[] = "enable_kxm";
const char kListenKey[] = "listen_ip";
const char kDefaultRuntimeDir[] = "/tmp/quillon";
const char kDefaultWorkDir[] = "/";
const char kConfigPath[] = "../cfg/kxd.cfg";
// The main loop sleeps this long between passes, and wait_for_stop polls at the same step, so a
// change here alters both, as well as the time between two checks.
const int kPassMs = 100;
const int kPassesPerCheck = 20;  // the program is looked for every 20th pass, about every 2 s
const mode_t kFolderMode = 0755;
const mode_t kFileMode = 0644;
const mode_t kUmask = 022;       // what the program creates is not writable by others

// Written by the handler and cleared by the main loop once logged. A second signal before that
// replaces the first, which costs a log line but no stop request, since g_need_stop is kept apart.
volatile sig_atomic_t g_caught_signal = 0;
// The entries point into the daemon's own argv, followed by a null as execv demands.
char* g_child_argv[KXD_CHILD_ARGV_SIZE];

}  // namespace

int g_enable_kxm = 1;
// The child started last, or -1 for none. It can differ from g_running_pid, which is whatever
// process the scan of /proc found by name.
int g_kxm_pid = -1;
// Becomes 1 at the first start. A program already running when the daemon came up leaves it 0, so
// the first start after that one ends leaves no marker.
int g_crash_start = 0;
volatile int g_need_stop = 0;
int g_restart_server = 0;
int g_listen_socket = -1;
int g_max_fd = 0;
fd_set g_master_set;
fd_set g_working_set;
// A slot is free when its fd is negative. Zeroed memory would read as taken by descriptor 0, so
// free_all_slots has to run before the first connection is added.
kxd_connection g_connect[KXD_MAX_CONNECTIONS];
FILE* g_log_file = nullptr;
char g_log_file_path[KXD_PATH_MAX];
char g_redirect_file_path[KXD_PATH_MAX];

char g_exe_path[KXD_PATH_MAX];
const char* g_exe_name = "";
int g_running_pid = 0;
// Set when the program is switched off and cleared at the next start, so one wanted stop excuses
// exactly one start from the crash marker.
int g_stopped_on_purpose = 0;
int g_stop_wait_ms = KXD_STOP_WAIT_MS;
char g_listen_ip[KXD_LISTEN_IP_MAX];
char g_config_path[KXD_PATH_MAX] = "../cfg/kxd.cfg";
char g_runtime_dir[KXD_PATH_MAX];
char g_crash_marker_path[KXD_PATH_MAX];

static void copy_text(char* out, size_t out_size, const char* text) {
    snprintf(out, out_size, "%s", text);
}

// ---- paths ----

const char* kxd_init_paths() {
    // Fills the global paths and returns the folder the daemon is to work in. An environment
    // variable that is set but empty counts as not set.
    const char* runtime = getenv("KXM_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') runtime = kDefaultRuntimeDir;
    copy_text(g_runtime_dir, sizeof(g_runtime_dir), runtime);
    // lstat of "dir/" would follow a link, so the folder is named without its trailing '/'.
    size_t length = strlen(g_runtime_dir);
    while (length > 1 && g_runtime_dir[length - 1] == '/') g_runtime_dir[--length] = '\0';
    const int written = snprintf(g_crash_marker_path, sizeof(g_crash_marker_path), "%s/crashinfo", g_runtime_dir);
    // A path that did not fit is emptied rather than used cut short; kxd_leave_crash_marker takes
    // the empty path as a sign to skip the marker.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(g_crash_marker_path)) g_crash_marker_path[0] = '\0';
    // This path is relative and is opened only after detach has changed folder. From the default
    // "/" it leads to /cfg/kxd.cfg, because the parent of the root is the root itself.
    copy_text(g_config_path, sizeof(g_config_path), kConfigPath);

    const char* work = getenv("KXM_DAEMON_WORK_DIR");
    return work != nullptr && work[0] != '\0' ? work : kDefaultWorkDir;
}

const char* kxd_base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Copies the folder with its trailing slash: "/opt/app/run" gives "/opt/app/". A path without a
// slash gives an empty folder and 0, and run_child then stays where it is; a folder that is too
// long gives -1.
int kxd_exe_dir(const char* exe, char* out, size_t out_size) {
    out[0] = '\0';
    const char* slash = strrchr(exe, '/');
    if (slash == nullptr) return 0;
    size_t length = static_cast<size_t>(slash - exe) + 1;
    if (length > KXD_EXE_DIR_MAX || length >= out_size) return -1;
    memcpy(out, exe, length);
    out[length] = '\0';
    return 0;
}

// Leaves out the daemon's own arguments: {self, EXE, LOG, REDIRECT, a, b} becomes {EXE, a, b,
// null} and returns 3. Arguments beyond KXD_MAX_CHILD_ARGS are dropped, so out needs room for that
// many plus EXE and the null.
int kxd_build_child_argv(int argc, char** argv, char** out) {
    int count = 0;
    out[count++] = argv[1];
    for (int i = 4; i < argc && count <= KXD_MAX_CHILD_ARGS; ++i) out[count++] = argv[i];
    out[count] = nullptr;
    return count;
}

// ---- log ----

int _log(const char* fmt, ...) {
    if (g_log_file == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    fprintf(g_log_file, "[%d-%d-%d %d:%d:%d:%ld %u]: ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000),
            static_cast<unsigned>(getpid()));
    va_list args;
    va_start(args, fmt);
    vfprintf(g_log_file, fmt, args);
    va_end(args);
    fputc('\n', g_log_file);
    // Past the limit the file is started again from empty, which bounds its size but drops the
    // earlier lines. If it cannot be reopened, the null pointer makes later calls return -1. The
    // "e" mode keeps the log from being inherited by the program.
    if (ftello(g_log_file) > KXD_LOG_LIMIT) {
        fclose(g_log_file);
        g_log_file = fopen(g_log_file_path, "we");
        if (g_log_file != nullptr) setvbuf(g_log_file, nullptr, _IOLBF, 0);
    }
    return 0;
}

// ---- process table ----

int kxd_stat_name(const char* line, char* name, size_t name_size, char* state) {
    // The name may hold spaces and ')' itself: it runs from the first '(' to the last ')'.
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open || name_size == 0) return -1;
    // For "12 (a) b) S" the brackets are at 3 and 8, so the length is 4 and the name "a) b"; the
    // state is the letter two places after the last bracket, S. A name longer than the buffer is
    // cut.
    size_t length = static_cast<size_t>(close - open - 1);
    if (length >= name_size) length = name_size - 1;
    memcpy(name, open + 1, length);
    name[length] = '\0';
    if (state != nullptr) *state = close[1] == ' ' ? close[2] : '\0';
    return 0;
}

int kxd_name_matches(const char* process_name, const char* name) {
    // Linux keeps at most 15 characters of a name in this file, so a longer program name can be
    // compared only by its beginning. Two programs that share that beginning count as the same
    // one.
    return strncmp(process_name, name, KXD_NAME_COMPARED) == 0 ? 1 : 0;
}

// 1 when /proc/<pid>/stat names a live process of the name. A zombie no longer runs.
static int process_has_name(const char* pid_text, const char* name) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%s/stat", pid_text);
    FILE* stat_file = fopen(path, "re");
    // A process may end between the listing of /proc and this open; it then counts as not running.
    if (stat_file == nullptr) return 0;
    char line[512];
    const char* got = fgets(line, sizeof(line), stat_file);
    fclose(stat_file);
    char process_name[64];
    char state = '\0';
    if (got == nullptr || kxd_stat_name(line, process_name, sizeof(process_name), &state) != 0) return 0;
    if (state == 'Z' || state == 'X') return 0;
    return kxd_name_matches(process_name, name);
}

static int is_all_digits(const char* text) {
    if (text[0] == '\0') return 0;
    for (; *text != '\0'; ++text) {
        if (!isdigit(static_cast<unsigned char>(*text))) return 0;
    }
    return 1;
}

// The first live process of the name other than `skip` into *found: 1 found, 0 none, -1 when
// /proc cannot be read.
static int scan_processes(const char* name, int skip, int* found) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        _log("opendir failed: %s.", strerror(errno));
        return -1;
    }
    int result = 0;
    for (struct dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        // /proc also holds entries that are not processes, such as "self" and "meminfo".
        if (!is_all_digits(entry->d_name)) continue;
        const int pid = atoi(entry->d_name);
        if (pid == skip || !process_has_name(entry->d_name, name)) continue;
        *found = pid;
        result = 1;
        break;
    }
    closedir(proc);
    return result;
}

int _has_another_instance(const char* name) {
    int found = 0;
    // The daemon's own process has the name too and must be left out, or it would find itself at
    // each start.
    return scan_processes(name, static_cast<int>(getpid()), &found) == 1 ? 1 : 0;
}

int _is_process_running(const char* name, int* pid_cache) {
    // The process found last time is tried first, which costs one file instead of a walk through
    // /proc. Its name is compared again because the id may have passed to another process since.
    if (*pid_cache > 0) {
        char pid_text[16];
        snprintf(pid_text, sizeof(pid_text), "%d", *pid_cache);
        if (process_has_name(pid_text, name)) return 1;
    }
    // Kept for the log line below, as the cache is cleared before the scan.
    const int cached = *pid_cache;
    *pid_cache = 0;
    int found = 0;
    if (scan_processes(name, 0, &found) == 1) {
        *pid_cache = found;
        return 1;
    }
    _log("cannot find: %s[%d] in proc.", name, cached);
    return 0;
}

// ---- configuration ----

// After SIGTERM the program saves its tasks and settings and stops its engine (a few seconds);
// only one that is still there after g_stop_wait_ms is killed. A live process of the program's
// name under the pid counts as still there (a zombie does not).
static void wait_for_stop(int pid) {
    char pid_text[16];
    snprintf(pid_text, sizeof(pid_text), "%d", pid);
    // The wait is rounded up to whole steps: with 250 ms the checks come at 0, 100 and 200, three
    // sleeps in all. The main loop stands still meanwhile, so no control message is handled and no
    // program is started.
    for (int waited = 0; waited < g_stop_wait_ms; waited += kPassMs) {
        if (!process_has_name(pid_text, g_exe_name)) return;
        usleep(kPassMs * 1000);
    }
    // Looked at once more, because the program may have ended during the last sleep.
    if (!process_has_name(pid_text, g_exe_name)) return;
    _log("_try_stop_kxm: %d still runs after %d ms, killed.", pid, g_stop_wait_ms);
    kill(pid, SIGKILL);
}

// Sends SIGTERM to the program: the child started last while it still is our child, else the
// process the scan found by its name (a program that ran before the daemon and was adopted); then
// waits for it to end (wait_for_stop), so that no new start meets the stopping one.
static void _try_stop_kxm() {
    if (g_kxm_pid > 0) {
        int status;
        // As kxd_main ignores SIGCHLD, the kernel reaps children itself, so one that has ended
        // shows up here as ECHILD. A result of 0 means the child still runs, and the signal goes
        // out in the last condition.
        const pid_t waited = waitpid(g_kxm_pid, &status, WNOHANG);
        if (waited < 0 && errno == ECHILD) {
            _log("_try_stop_kxm: process %d is not my child.", g_kxm_pid);
            g_kxm_pid = -1;
        } else if (waited == g_kxm_pid) {
            g_kxm_pid = -1;  // it had ended already
        } else if (kill(g_kxm_pid, SIGTERM) == 0) {
            // Both variables can name the same process; clearing the cached one keeps the next
            // stop from signalling an id that is no longer the program's.
            if (g_running_pid == g_kxm_pid) g_running_pid = 0;
            const int pid = g_kxm_pid;
            g_kxm_pid = -1;
            wait_for_stop(pid);
            return;
        } else {
            _log("_try_stop_kxm: kill %d, errno: %d.", g_kxm_pid, errno);
            return;
        }
    }
    // Reached when there is no living child of ours: what is left is a process that the last check
    // found by name.
    if (g_running_pid <= 0) return;
    char pid_text[16];
    snprintf(pid_text, sizeof(pid_text), "%d", g_running_pid);
    if (!process_has_name(pid_text, g_exe_name)) return;  // the id went to another process meanwhile
    if (kill(g_running_pid, SIGTERM) == 0) {
        _log("_try_stop_kxm: stopped adopted process %d.", g_running_pid);
        wait_for_stop(g_running_pid);
        g_running_pid = 0;
    } else {
        _log("_try_stop_kxm: kill %d, errno: %d.", g_running_pid, errno);
    }
}

static void cut_line(char* line) {
    // Cuts at the first CR, or at the first LF when there is no CR, so lines with either ending
    // give the same text: "enable_kxm=1\r\n" becomes "enable_kxm=1".
    char* end = strchr(line, '\r');
    if (end == nullptr) end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
}

// Serves both the file and the control port, and changes the line it is given. It returns 0 only
// for the enable_kxm key, which is what lets apply_message write the file.
int _parse_config_item(char* line) {
    if (line == nullptr) {
        _log("_parse_config_item: invalid argument.");
        return -1;
    }
    _log("_parse_config_item: %s.", line);
    cut_line(line);
    char* equals = strchr(line, '=');
    if (equals == nullptr) {
        _log("_parse_config_item: can not find '='.");
        return -1;
    }
    *equals = '\0';
    if (strcmp(line, kEnableKey) != 0) {
        _log("_parse_config_item: unkown item '%s'.", line);
        return -1;
    }
    // Any value that does not read as the number 1 switches the program off: "enable_kxm=yes"
    // gives 0.
    if (strtol(equals + 1, nullptr, 10) == 1) {
        g_enable_kxm = 1;
        return 0;
    }
    // The program is stopped only on the change from on to off, so a repeated "off" sends no
    // second signal. While the file is read at start-up no process is known yet, so the stop does
    // nothing there.
    if (g_enable_kxm) {
        _try_stop_kxm();
        g_stopped_on_purpose = 1;
    }
    g_enable_kxm = 0;
    return 0;
}

// The address of the control port is a matter for whoever owns the file, never for a message.
static void apply_file_line(char* line) {
    const size_t key_length = sizeof(kListenKey) - 1;
    // The '=' must follow the key directly, or a longer key with the same beginning would be taken
    // for this one.
    if (strncmp(line, kListenKey, key_length) != 0 || line[key_length] != '=') {
        _parse_config_item(line);
        return;
    }
    cut_line(line);
    const char* value = line + key_length + 1;
    // An address that is too long is refused whole, since a cut one could still read as a valid
    // but different address.
    if (strlen(value) >= sizeof(g_listen_ip)) {
        _log("_read_config: listen_ip too long, ignored.");
        return;
    }
    copy_text(g_listen_ip, sizeof(g_listen_ip), value);
}

int _read_config() {
    FILE* file = fopen(g_config_path, "re");
    if (file == nullptr) {
        _log("_read_config: fopen: %s, errno = %d.", g_config_path, errno);
        return -1;
    }
    char line[KXD_MESSAGE_MAX + 1];
    while (fgets(line, sizeof(line), file) != nullptr) apply_file_line(line);
    fclose(file);
    return 0;
}

// The file is written anew with these keys only, so other lines in it do not survive a switch over
// the control port. listen_ip is written back, or the next start would lose it.
int _write_config() {
    const int fd = open(g_config_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        _log("_write_config: fopen: %s, errno = %d.", g_config_path, errno);
        // When fdopen fails the descriptor still belongs to this function and has to be closed
        // here.
        if (fd >= 0) close(fd);
        return -1;
    }
    fprintf(file, "%s=%d\r\n", kEnableKey, g_enable_kxm);
    if (g_listen_ip[0] != '\0') fprintf(file, "%s=%s\r\n", kListenKey, g_listen_ip);
    // The text is buffered, so a full disk may show only when fclose writes it out.
    if (fclose(file) != 0) {
        _log("_write_config: fclose: %s, errno = %d.", g_config_path, errno);
        return -1;
    }
    return 0;
}

// ---- control port ----

static void free_all_slots() {
    // Marks the slots free without closing anything; _stop_ctrl_msg_server closes the descriptors
    // before it calls this.
    for (kxd_connection& slot : g_connect) {
        slot.fd = -1;
        slot.count = 0;
        slot.buffer[0] = '\0';
    }
}

static in_addr listen_address() {
    in_addr address;
    address.s_addr = htonl(INADDR_LOOPBACK);
    if (g_listen_ip[0] == '\0') return address;
    // Text that is not an IPv4 address falls back to loopback, so a typing error does not open the
    // port to the network.
    if (inet_pton(AF_INET, g_listen_ip, &address) != 1) {
        _log("_start_ctrl_msg_server: bad listen_ip '%s', using 127.0.0.1.", g_listen_ip);
        address.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
}

int _start_ctrl_msg_server() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _log("_start_ctrl_msg_server: socket, errno = %d.", errno);
        return -1;
    }
    int on = 1;
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(KXD_CONTROL_PORT);
    address.sin_addr = listen_address();
    // SO_REUSEADDR lets a restarted server bind while old connections on the port still linger.
    // The listener is then made non-blocking, because accept_connections calls accept until
    // nothing is left and would otherwise hang on the last call.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        _log("_start_ctrl_msg_server: setsockopt: %d, errno = %d.", fd, errno);
    } else if (ioctl(fd, FIONBIO, &on) != 0) {
        _log("_start_ctrl_msg_server: ioctl: %d, errno = %d.", fd, errno);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        _log("_start_ctrl_msg_server: bind: %d, errno = %d.", fd, errno);
    } else if (listen(fd, KXD_MAX_CONNECTIONS) != 0) {
        _log("_start_ctrl_msg_server: listen: %d, errno = %d.", fd, errno);
    } else {
        // The shared state is set only after every step has worked; a failed start closes its
        // descriptor and leaves no listener behind.
        FD_ZERO(&g_master_set);
        FD_SET(fd, &g_master_set);
        g_max_fd = fd;
        g_listen_socket = fd;
        free_all_slots();
        return 0;
    }
    close(fd);
    return -1;
}

void _stop_ctrl_msg_server() {
    // The master set holds the listener and the open connections alike, so this one walk closes
    // them all.
    for (int fd = 0; fd <= g_max_fd; ++fd) {
        if (FD_ISSET(fd, &g_master_set)) close(fd);
    }
    FD_ZERO(&g_master_set);
    g_max_fd = 0;
    g_listen_socket = -1;
    free_all_slots();
}

// Takes over the descriptor: on each failure it is closed here, so the caller need not look at the
// result.
int kxd_add_connection(int fd) {
    int slot = -1;
    for (int i = 0; i < KXD_MAX_CONNECTIONS && slot < 0; ++i) {
        if (g_connect[i].fd < 0) slot = i;
    }
    // select cannot handle descriptors from FD_SETSIZE up; FD_SET would write past the end of the
    // set.
    if (slot < 0 || fd >= FD_SETSIZE) {
        _log("_handle_ctrl_msg: too many connections, close: %d.", fd);
        close(fd);
        return -1;
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        _log("_handle_ctrl_msg: ioctl: %d, errno = %d.", fd, errno);
        close(fd);
        return -1;
    }
    g_connect[slot].fd = fd;
    g_connect[slot].count = 0;
    g_connect[slot].buffer[0] = '\0';
    FD_SET(fd, &g_master_set);
    if (fd > g_max_fd) g_max_fd = fd;
    return slot;
}

static void accept_connections() {
    for (;;) {
        sockaddr_in peer;
        socklen_t peer_length = sizeof(peer);
        const int fd = accept4(g_listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            _log("_handle_ctrl_msg: accept: errno = %d.", errno);
            // The restart is only requested here. The main loop does it after _handle_ctrl_msg has
            // returned, so descriptors are not closed and opened anew while that function still
            // walks through them.
            g_restart_server = 1;
            return;
        }
        _log("_handle_ctrl_msg: new connection: %d, from: %s:%d.", fd, inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
        kxd_add_connection(fd);
    }
}

static void close_connection(kxd_connection* slot) {
    const int fd = slot->fd;
    close(fd);
    FD_CLR(fd, &g_master_set);
    slot->fd = -1;
    slot->count = 0;
    slot->buffer[0] = '\0';
    // The highest descriptor is looked for again only if it was the one closed. With 4, 5 and 7
    // open, closing 7 steps over 6 and stops at 5.
    if (fd != g_max_fd) return;
    while (g_max_fd > 0 && !FD_ISSET(g_max_fd, &g_master_set)) --g_max_fd;
}

// Judges what has arrived so far: MORE to go on reading, FULL with the body's place and length,
// DROP when it cannot become a valid message. The buffer must end in a zero byte, because strstr
// searches it.
kxd_message_state kxd_assess_message(const char* buffer, int count, const char** body, int* body_length) {
    // Four bytes are needed before the method can be compared with "POST".
    if (count <= 3) return KXD_MESSAGE_MORE;
    if (strncmp(buffer, "POST", 4) != 0) return KXD_MESSAGE_DROP;
    static const char kLengthHeader[] = "Content-Length: ";
    const char* length = strstr(buffer, kLengthHeader);
    const char* blank = strstr(buffer, "\r\n\r\n");
    // The length must be a header, not text in the body.
    if (length != nullptr && blank != nullptr && length < blank) {
        const long wanted = strtol(length + sizeof(kLengthHeader) - 1, nullptr, 10);
        const char* start = blank + 4;
        // Take a 39-byte head with "Content-Length: 12" and the body "enable_kxm=0". After 45
        // bytes have is 6 and more is awaited; after 51 it is 12 and the message is full.
        const long have = count - static_cast<long>(start - buffer);
        if (wanted < 0) return KXD_MESSAGE_DROP;
        if (have >= wanted) {
            *body = start;
            *body_length = static_cast<int>(wanted);
            return KXD_MESSAGE_FULL;
        }
    }
    // A full buffer cannot take the rest, so the message is dropped. Reading on would call recv
    // with no room, and its 0 would look like a closed connection.
    return count < KXD_MESSAGE_MAX ? KXD_MESSAGE_MORE : KXD_MESSAGE_DROP;
}

static void apply_message(const char* body, int body_length) {
    // The body need not end where the received bytes do, so it is copied and given its own end. It
    // fits, as its length is at most the number of bytes received.
    char line[KXD_MESSAGE_MAX + 1];
    memcpy(line, body, static_cast<size_t>(body_length));
    line[body_length] = '\0';
    // A switch that was accepted is written to the file, so it also holds after the daemon's next
    // start.
    if (_parse_config_item(line) == 0) _write_config();
}

// Receives what a connection sent; -1 when it has no slot.
static int handle_connection(int fd) {
    kxd_connection* slot = nullptr;
    for (kxd_connection& candidate : g_connect) {
        if (candidate.fd == fd) slot = &candidate;
    }
    if (slot == nullptr) {
        _log("_handle_ctrl_msg: %d is not recorded...", fd);
        return -1;
    }
    for (;;) {
        // There is at least one byte of room here, since kxd_assess_message does not ask for more
        // once the buffer is full.
        const ssize_t got = recv(fd, slot->buffer + slot->count, static_cast<size_t>(KXD_MESSAGE_MAX - slot->count), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;  // the rest comes in a later pass
            _log("_handle_ctrl_msg: recv: %d, errno = %d.", fd, errno);
            close_connection(slot);
            return 0;
        }
        if (got == 0) {
            _log("_handle_ctrl_msg: peer: %d closed connection.", fd);
            close_connection(slot);
            return 0;
        }
        slot->count += static_cast<int>(got);
        slot->buffer[slot->count] = '\0';
        _log("_handle_ctrl_msg: %d recv: %s.", fd, slot->buffer);
        const char* body = nullptr;
        int body_length = 0;
        const kxd_message_state state = kxd_assess_message(slot->buffer, slot->count, &body, &body_length);
        if (state == KXD_MESSAGE_MORE) continue;
        if (state == KXD_MESSAGE_FULL) {
            _log("_parse_http_msg: get a full message: \n%s.", slot->buffer);
            apply_message(body, body_length);
        }
        // A connection carries one message: it is closed without a reply whether the message was
        // applied or dropped.
        close_connection(slot);
        return 0;
    }
}

void _handle_ctrl_msg() {
    // select overwrites the set it is given, so it works on a copy and the master set stays
    // complete.
    memcpy(&g_working_set, &g_master_set, sizeof(g_working_set));
    // With a zero time-out select only looks and returns; the pace comes from the sleep in the
    // main loop.
    struct timeval no_wait = {0, 0};
    const int ready = select(g_max_fd + 1, &g_working_set, nullptr, nullptr, &no_wait);
    if (ready < 0) {
        if (errno == EINTR) return;
        _log("_handle_ctrl_msg: select: errno = %d.", errno);
        g_restart_server = 1;
        return;
    }
    if (ready == 0) return;
    // Accepting a connection may raise g_max_fd during the walk. The new descriptors are not in
    // the working set and get their turn in the next pass.
    const int last = g_max_fd;
    for (int fd = 0; fd <= last; ++fd) {
        if (!FD_ISSET(fd, &g_working_set)) continue;
        if (fd == g_listen_socket) {
            accept_connections();
        } else if (handle_connection(fd) != 0) {
            return;
        }
    }
}

// ---- the program ----

int kxd_leave_crash_marker() {
    if (g_crash_marker_path[0] == '\0') {
        _log("crash marker: runtime folder %s too long, skipped.", g_runtime_dir);
        return -1;
    }
    // A marker that is still there is enough, so it is neither replaced nor touched.
    if (access(g_crash_marker_path, R_OK) == 0) return 0;
    if (errno != ENOENT) {
        _log("access: errno: %d.", errno);
        return -1;
    }
    if (mkdir(g_runtime_dir, kFolderMode) == 0) {
        chmod(g_runtime_dir, kFolderMode);
    } else if (errno != EEXIST) {
        _log("mkdir: errno: %d.", errno);
        return -1;
    }
    // Others could have put a link or their own folder there; the marker goes only into ours.
    struct stat folder;
    if (lstat(g_runtime_dir, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != geteuid()) {
        _log("crash marker: %s is not a folder of ours, skipped.", g_runtime_dir);
        return -1;
    }
    // O_EXCL makes the open fail if anything, even a link, has appeared under the name since the
    // check above, so no existing file is opened or followed.
    const int fd = open(g_crash_marker_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        _log("crash marker: open %s, errno: %d.", g_crash_marker_path, errno);
        return -1;
    }
    fchmod(fd, kFileMode);
    close(fd);
    return 0;
}

// The forked child: into EXE's folder, standard output to REDIRECT_FILE, then EXE itself.
[[noreturn]] static void run_child() {
    signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would outlive execv and rob the program of its children
    char folder[KXD_EXE_DIR_MAX + 1];
    if (kxd_exe_dir(g_exe_path, folder, sizeof(folder)) != 0) {
        _log("start process error, folder of %s too long.", g_exe_path);
        // _exit ends the child without running exit handlers or flushing buffers copied from the
        // daemon.
        _exit(-1);
    }
    _log("start process chdir: %s.", folder);
    if (folder[0] != '\0' && chdir(folder) != 0) {
        _log("start process error, chdir %s failed: %s.", folder, strerror(errno));
        _exit(-1);
    }
    // Opened after the change of folder, so a relative REDIRECT_FILE is looked up from EXE's
    // folder. O_APPEND keeps the output of earlier runs.
    const int fd = open(g_redirect_file_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        _log("start process error, open %s failed: %s.", g_redirect_file_path, strerror(errno));
        _exit(-1);
    }
    // The copy made by dup2 does not carry the close-on-exec flag, so standard output stays open
    // in the program while fd itself closes at execv.
    if (dup2(fd, STDOUT_FILENO) < 0) {
        _log("start process error, dup2: %d failed: %s.", fd, strerror(errno));
        _exit(-1);
    }
    execv(g_exe_path, g_child_argv);
    // execv returns only when it has failed.
    _log("start process error, execve failed: %s.", strerror(errno));
    _exit(-1);
}

static void check_program(int* counter) {
    *counter = 1;
    // Until it reaches execv our child carries the daemon's name, and on a loaded box that can take
    // longer than a check interval: while the child we started lives, the program counts as running
    // (a second start would run two programs on one task store).
    if (g_kxm_pid > 0 && waitpid(g_kxm_pid, nullptr, WNOHANG) == 0) return;
    // Also finds a program that was started before the daemon: it is adopted through g_running_pid
    // and no second one is started.
    if (_is_process_running(g_exe_name, &g_running_pid)) return;
    // The first start is the normal one. A later one means the program has gone, which counts as a
    // crash unless it was switched off.
    if (g_crash_start == 0) {
        g_crash_start = 1;
    } else if (!g_stopped_on_purpose) {
        kxd_leave_crash_marker();
    }
    g_stopped_on_purpose = 0;
    _log("try starting %s.", g_exe_path);
    const pid_t pid = fork();
    if (pid < 0) {
        _log("start process error, fork failed: %s.", strerror(errno));
        return;
    }
    // run_child does not return, so only the daemon goes on to record the id.
    if (pid == 0) run_child();
    g_kxm_pid = static_cast<int>(pid);
}

// ---- start-up and main loop ----

void _signal_handler(int sig) {
    // Only flags here: the log line is written by the main loop, where stdio is safe to use.
    g_caught_signal = sig;
    if (sig == SIGTERM || sig == SIGINT) g_need_stop = 1;
}

static void print_usage(const char* self) {
    printf("\nUsage: %s EXE LOG_FILE REDIRECT_FILE ...\n\n", kxd_base_name(self));
    printf("EXE is the full path of the executable u want to run,\nLOG_FILE is the log file,\n"
           "REDIRECT_FILE is stdout for EXE,\n... means other arguments passed to EXE.\n\n"
           "Options:\n\t-h\tshow this usages\n");
    printf("\n");
}

// Descriptors 0-2 must be taken before the log opens, or the log could become one of them.
static void hold_standard_descriptors() {
    for (;;) {
        // open takes the lowest free number. If 1 was closed, the first turn fills it, the next
        // gets 3 or higher, and that one is closed again.
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

static int install_signal(int sig, void (*handler)(int), const char* failure) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) == 0) return 0;
    _log("%s", failure);
    return -1;
}

static void detach(const char* work_dir) {
    const pid_t pid = fork();
    if (pid < 0) {
        _log("fork failed: %s.", strerror(errno));
        exit(-1);
    }
    // The parent ends with success so that the shell or init script can go on. The child is not a
    // process group leader, which setsid requires.
    if (pid > 0) exit(0);
    if (setsid() < 0) {
        _log("setsid failed: %s.", strerror(errno));
        exit(-1);
    }
    if (chdir(work_dir) != 0) {
        _log("chdir failed: %s.", strerror(errno));
        exit(-1);
    }
    umask(kUmask);
    // Standard descriptors point at /dev/null, never left closed: a closed one would be reused
    // by a socket or a file and handed to the program as its standard input or error.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        // The copies lose O_CLOEXEC, so the program inherits them; null_fd itself is closed unless
        // it is one of the three.
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(null_fd, fd);
        if (null_fd > STDERR_FILENO) close(null_fd);
    }
}

int kxd_main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        print_usage(argv[0]);
        exit(0);
    }
    const char* self_name = kxd_base_name(argv[0]);
    hold_standard_descriptors();
    copy_text(g_log_file_path, sizeof(g_log_file_path), argv[2]);
    g_log_file = fopen(g_log_file_path, "we");
    if (g_log_file != nullptr) {
        setvbuf(g_log_file, nullptr, _IOLBF, 0);
    } else {
        // The terminal is still attached here; after detach a message on standard output would be
        // lost.
        printf("%s: fail to open log.\n", self_name);
        fflush(stdout);
    }
    copy_text(g_redirect_file_path, sizeof(g_redirect_file_path), argv[3]);
    copy_text(g_exe_path, sizeof(g_exe_path), argv[1]);
    g_exe_name = kxd_base_name(g_exe_path);
    const char* work_dir = kxd_init_paths();

    // This has to come before detach: just after the fork the parent may still be alive under the
    // same name and would pass for another instance.
    if (_has_another_instance(self_name)) {
        _log("alreay have an instance, exit.");
        exit(-1);
    }
    // The settings carry over the fork in detach. Ignoring SIGCHLD spares the daemon from
    // collecting ended children, and run_child sets it back for the program.
    if (install_signal(SIGINT, _signal_handler, "signal SIGINT failed.") != 0 ||
        install_signal(SIGTERM, _signal_handler, "signal SIGTERM failed.") != 0 ||
        install_signal(SIGCHLD, SIG_IGN, "signal SIGCHLD failed.") != 0) {
        exit(-1);
    }
    detach(work_dir);

    // The file comes first: it may move the port off its loopback default.
    _read_config();
    // Without the control port the daemon still watches over the program, so the failure is only
    // logged.
    if (_start_ctrl_msg_server() != 0) _log("fail to start message server.");
    _log("daemon started ok.");
    kxd_build_child_argv(argc, argv, g_child_argv);

    // The value -1 makes the first pass look for the program at once instead of after a full
    // interval.
    int counter = -1;
    for (;;) {
        if (g_caught_signal != 0) {
            _log("_signal_handler: get signal: %d.", static_cast<int>(g_caught_signal));
            g_caught_signal = 0;
        }
        // The program is left running when the daemon stops; a daemon started later finds it by
        // name and adopts it.
        if (g_need_stop) {
            _log("daemon exit gracefully.");
            _stop_ctrl_msg_server();
            if (g_log_file != nullptr) fclose(g_log_file);
            exit(0);
        }
        _handle_ctrl_msg();
        // The whole server is rebuilt, so open connections and half-received messages are lost
        // along with the old listener.
        if (g_restart_server) {
            _stop_ctrl_msg_server();
            if (_start_ctrl_msg_server() != 0) _log("fail to restart message server...");
            g_restart_server = 0;
        }
        if (!g_enable_kxm) {
            // While switched off the counter climbs to 20 and stays there, so after a longer pause
            // the program is started in the same pass that receives the switch.
            if (counter < kPassesPerCheck) ++counter;
        } else if (counter == -1 || counter >= kPassesPerCheck) {
            // check_program sets the counter to 1; 19 passes bring it to 20 and the next one
            // checks again, 20 passes or about 2 s later.
            check_program(&counter);
        } else {
            ++counter;
        }
        usleep(kPassMs * 1000);
    }
}

#ifndef KXD_NO_MAIN
// With KXD_NO_MAIN defined, another program can link these functions and bring its own main.
int main(int argc, char** argv) {
    return kxd_main(argc, argv);
}
#endif
