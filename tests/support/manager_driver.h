// Test access to the manager thread: ManagerDriver runs test code on the manager thread of a kxm
// started the normal way (kxm_init), where all manager state lives; KxmHome gives a test the folder
// layout kxm expects (bin/ as the working directory, ../cfg/, a runtime folder).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/test_support.h"

#include "manager/core/mx_connection.h"

namespace kxm_test {

// A connection record over an existing connected socket descriptor (which it then owns), in state
// 4 with a send queue and a receive buffer, as the toolkit makes them; null when out of memory
// (the descriptor is closed then).
// The handler table needs at least an error and a message handler. Release with
// _mx_do_close_socket or mx_close_socket.
MX_CONNECTION* make_test_connection(int fd, const MX_HANDLER_TABLE& handlers, const MX_CODEC_TABLE& codec);

// Create it before kxm_init and keep it past kxm_uninit. Each start of the manager thread
// registers the driver's inbox (a socket pair) on the manager reactor; run() queues a closure
// there and wakes the reactor, which runs it on the manager thread. One driver at a time.
class ManagerDriver {
public:
    ManagerDriver();
    ~ManagerDriver();
    ManagerDriver(const ManagerDriver&) = delete;
    ManagerDriver& operator=(const ManagerDriver&) = delete;

    // Runs fn on the manager thread and waits for it to return. False when no manager thread
    // runs, or fn did not run within timeout_ms.
    bool run(std::function<void()> fn, int timeout_ms = 5000);
    // Runs fn there and gives its result (a value-initialised T when it did not run).
    template <typename Fn>
    auto call(Fn fn, int timeout_ms = 5000) -> std::invoke_result_t<Fn> {
        std::invoke_result_t<Fn> value{};
        run([&] { value = fn(); }, timeout_ms);
        return value;
    }
    // True while the inbox is registered on a running manager thread.
    bool attached() const;

    struct Job;

private:
    static void on_ready(void* driver);
    static void on_leaving(void* driver);
    static int on_message(MX_CONNECTION* connection, const char* data, u32 length);
    void run_queued();

    mutable std::mutex lock_;
    int wake_fd_ = -1;                   // the test's end of the inbox while attached
    MX_CONNECTION* inbox_ = nullptr;     // manager thread only
    std::deque<std::shared_ptr<Job>> queued_;
};

// The mount filter kxm writes when none exists.
std::string default_mount_filter_text();
// The same followed by a disk_folders section naming the folders (an empty section when none):
// with it kxm takes only those folders as disks and never looks at the machine's mount table.
std::string mount_filter_text(const std::vector<std::string>& disk_folders = {});
// Writes <cfg_dir>/quillon_mounts.cfg naming no disk unless one exists already.
void ensure_no_disk_filter(const std::string& cfg_dir);

// The settings of a test's kxm: the command port on 127.0.0.1 at a port the system chooses (the
// running log names it, see kxm_test::command_port_from_log), never the fixed 9000.
std::string loopback_port_settings_text();
// Writes <cfg_dir>/kxm.cfg with those settings unless one exists already.
void ensure_loopback_command_port(const std::string& cfg_dir);
// Writes <cfg_dir>/download.cfg with loopback_engine_settings_text() unless one exists already.
void ensure_loopback_engine_settings(const std::string& cfg_dir);
// Rewrites `cfg_dir`/kxm.cfg (made by a manager run in this process with the default port) so
// that a kxm program started on it listens on 127.0.0.1 at a free port.
void use_loopback_command_port(const std::string& cfg_dir);

// A temporary kxm layout: <root>/bin (the working directory while the object lives), <root>/cfg
// (kxm's "../cfg/", with a mount filter naming no disk) and <root>/runtime (the runtime folder of
// this process: running log and volume links go there).
class KxmHome {
public:
    KxmHome();
    ~KxmHome();
    KxmHome(const KxmHome&) = delete;
    KxmHome& operator=(const KxmHome&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string bin() const { return dir_.file("bin"); }
    std::string cfg(const std::string& name = "") const { return dir_.file("cfg/" + name); }
    std::string runtime(const std::string& name = "") const { return dir_.file("runtime/" + name); }

private:
    TempDir dir_;
    std::string old_working_dir_;
};

}  // namespace kxm_test
