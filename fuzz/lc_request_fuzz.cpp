// Outside bytes as a client of the command port sends them, on a manager started the normal way
// (kxm_init) in a folder of its own without disks: each input is read once as a whole request
// (lc_answer_request: Host and cross-site checks, target, keyword and its parameters) and once as
// the JSON text of a command (mc_json_call_v2), both on the manager thread, where their state
// lives. The port's answer must be one of its codes, a JSON reply must be terminated inside its
// buffer or ask for more room than it was given, and nothing may be written outside the buffers.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/local/lc_keywords.h"
#include "manager/local/lc_port.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_control_side.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// The manager thread runs one job at a time when the fuzzer's end of a socket pair sends a byte.
std::mutex g_lock;
std::condition_variable g_done_signal;
std::function<void()> g_job;
bool g_done = false;
int g_wake_fd = -1;

int on_wake(MX_CONNECTION* /*connection*/, const char* /*data*/, u32 /*length*/) {
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        job.swap(g_job);
    }
    if (job) job();
    std::lock_guard<std::mutex> guard(g_lock);
    g_done = true;
    g_done_signal.notify_one();
    return 0;
}

int on_error(MX_CONNECTION* /*connection*/, int /*error*/) { return 0; }
int one_byte(const char* /*buffer*/, u32 /*length*/) { return 1; }

void on_ready(void* /*argument*/) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    static const MX_CODEC_TABLE codec{nullptr, nullptr, one_byte};
    static const MX_HANDLER_TABLE handlers{nullptr, on_error, on_wake, nullptr};
    MX_CONNECTION* inbox = mx_connection_over_fd(fds[0], MX_SOCKET_TCP, &codec, &handlers);
    check(inbox != nullptr && mx_reactor_register(mx_get_reactor(), inbox) == 0);
    g_wake_fd = fds[1];
}

void on_manager(std::function<void()> job) {
    std::unique_lock<std::mutex> guard(g_lock);
    g_job = std::move(job);
    g_done = false;
    guard.unlock();
    const char byte = 'j';
    check(write(g_wake_fd, &byte, 1) == 1);
    guard.lock();
    g_done_signal.wait(guard, [] { return g_done; });
}

void write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    check(file != nullptr);
    fputs(text.c_str(), file);
    fclose(file);
}

// The manager reads "../cfg/" from its working folder, which the fuzzer changes: the corpus folders
// and the artifact prefix it was given are made absolute first.
void absolute_paths(int argc, char** argv) {
    constexpr char kArtifactPrefix[] = "-artifact_prefix=";
    char cwd[4096];
    check(getcwd(cwd, sizeof cwd) != nullptr);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string path;
        std::string lead;
        if (arg.rfind(kArtifactPrefix, 0) == 0) {
            lead = kArtifactPrefix;
            path = arg.substr(lead.size());
        } else if (!arg.empty() && arg[0] != '-') {
            path = arg;
        }
        if (path.empty() || path[0] == '/') continue;
        argv[i] = strdup((lead + cwd + "/" + path).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_paths(*argc, *argv);
    static char root[] = "/tmp/kxm-lc-fuzz-XXXXXX";
    check(mkdtemp(root) != nullptr);
    atexit([] { std::filesystem::remove_all(root); });
    const std::string home = root;
    for (const char* dir : {"/bin", "/cfg", "/runtime"}) check(mkdir((home + dir).c_str(), 0755) == 0);
    // The port on the loopback at a port the system picks; the service's servers on a port where
    // nobody listens; no disk, so that no path command finds anything to touch.
    write_text(home + "/cfg/kxm.cfg",
               "local_control.listen_ip=127.0.0.1\nlocal_control.listen_port=0\nrc.portal_port=1\n"
               "reporter.server_port=1\nbox_login.login_port=1\nbox_login.login_second_port=1\n");
    write_text(home + "/cfg/quillon_mounts.cfg",
               "invalid_mounts\n{\n\trootfs /\n}\navaliable_mount_path_pattern\n{\n\t/tmp/usbmounts/\n}\n"
               "disk_folders\n{\n}\n");
    setenv("KXM_RUNTIME_DIR", (home + "/runtime/").c_str(), 1);
    check(chdir((home + "/bin").c_str()) == 0);
    // The manager's progress lines would bury the fuzzer's own.
    check(freopen("/dev/null", "w", stdout) != nullptr);
    mx_set_control_hooks(mc_control_side_hooks());
    mx_thread_set_test_hooks(on_ready, nullptr, nullptr);
    check(kxm_init(nullptr) == 0);
    while (g_wake_fd < 0) usleep(1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    on_manager([&] {
        std::string body;
        const int ret = lc_answer_request(input.data(), static_cast<u32>(input.size()), &body);
        check(ret == 0 || ret == LC_ERR_INVALID || ret == -1 || ret == LC_REFUSED_CROSS_SITE);
        check(ret != LC_REFUSED_CROSS_SITE || body.empty());

        // The JSON text with a buffer that is sometimes too small, as the port's first try is.
        const u32 room = 64 + static_cast<u32>(size % 1100);
        std::vector<char> reply(room + 16, '#');
        u32 reply_size = room;
        const std::string json(input.c_str());
        const int result = mc_json_call_v2(json.c_str(), reply.data(), &reply_size);
        for (u32 i = room; i < reply.size(); ++i) check(reply[i] == '#');
        if (result == 0) check(memchr(reply.data(), '\0', room) != nullptr);
        if (result == MC_ERR_REPLY_TOO_SMALL) check(reply_size > room);
    });
    return 0;
}
