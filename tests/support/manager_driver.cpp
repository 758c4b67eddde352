/*
 * Lets a test run closures on the manager thread and lays out the configuration a test's kxm
 * reads. The constructor installs two thread hooks: on_ready registers one end of a socket pair on
 * the manager reactor and keeps the other as wake_fd_, and on_leaving undoes that. In between,
 * run() queues a job and writes one byte, the reactor calls on_message, and run_queued() runs what
 * is queued and wakes the waiting callers. lock_ guards the queue and wake_fd_, which is -1 while
 * no inbox is attached. The configuration helpers further down work on plain files and need no
 * driver.
 */
#include "tests/support/manager_driver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <sstream>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/core/mx_runtime.h"
#include "platform/log.h"

namespace kxm_test {

// Held by both run() and the queue, so the record stays valid when run() gives up before the job
// was taken. `done` is guarded by the job's own lock, not by the driver's lock_.
struct ManagerDriver::Job {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable done_cond;
    bool done = false;
};

namespace {

// Every byte that arrives is one wake-up; what was queued is run whatever the count.
int whole_buffer(const char* /*buffer*/, u32 length) { return static_cast<int>(length); }
int ignore_error(MX_CONNECTION*, int) { return 0; }

// The message handler gets only the connection, with no argument for the driver, so on_message
// finds it here; this is what limits a process to one driver at a time.
ManagerDriver* g_driver = nullptr;

}  // namespace

MX_CONNECTION* make_test_connection(int fd, const MX_HANDLER_TABLE& handlers, const MX_CODEC_TABLE& codec) {
    return mx_connection_over_fd(fd, MX_SOCKET_TCP, &codec, &handlers);
}

ManagerDriver::ManagerDriver() {
    g_driver = this;
    mx_thread_set_test_hooks(on_ready, on_leaving, this);
}

// The hooks go first, so that a manager thread started later does not call into a destroyed
// driver.
ManagerDriver::~ManagerDriver() {
    mx_thread_set_test_hooks(nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    g_driver = nullptr;
}

// Must not be called on the manager thread itself: the wait would block the very thread that has
// to run the job until the timeout passes.
bool ManagerDriver::run(std::function<void()> fn, int timeout_ms) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (wake_fd_ < 0) return false;
        // Queued before the byte is written, because the manager thread may wake at once and has
        // to find the job.
        queued_.push_back(job);
        const char wake = 1;
        if (write(wake_fd_, &wake, 1) != 1) {
            // lock_ has been held since the push, so the last entry is still this job. The socket
            // is non-blocking, so a full buffer also ends here instead of blocking with the lock
            // held.
            queued_.pop_back();
            return false;
        }
    }
    std::unique_lock<std::mutex> wait(job->lock);
    // The predicate covers a job that finished before the wait began, as well as spurious
    // wake-ups.
    return job->done_cond.wait_for(wait, std::chrono::milliseconds(timeout_ms), [&] { return job->done; });
}

bool ManagerDriver::attached() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wake_fd_ >= 0;
}

void ManagerDriver::on_ready(void* argument) {
    auto* driver = static_cast<ManagerDriver*>(argument);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
    MX_HANDLER_TABLE handlers{};
    handlers.error = ignore_error;
    handlers.message = on_message;
    MX_CODEC_TABLE codec{};
    codec.validator = whole_buffer;
    MX_CONNECTION* inbox = make_test_connection(pair[0], handlers, codec);
    // The connection owns pair[0], so only pair[1] is closed by hand on failure; wake_fd_ then
    // stays -1 and run() returns false.
    if (inbox == nullptr || mx_reactor_register(mx_get_reactor(), inbox) != 0) {
        if (inbox != nullptr) _mx_do_close_socket(inbox);
        close(pair[1]);
        return;
    }
    driver->inbox_ = inbox;
    std::lock_guard<std::mutex> guard(driver->lock_);
    // Set last, so that a run() that sees a descriptor has a registered inbox behind it.
    driver->wake_fd_ = pair[1];
}

void ManagerDriver::on_leaving(void* argument) {
    auto* driver = static_cast<ManagerDriver*>(argument);
    {
        // This scope must end before run_queued(), which takes the same non-recursive mutex. Once
        // wake_fd_ is -1 no further job can enter the queue.
        std::lock_guard<std::mutex> guard(driver->lock_);
        if (driver->wake_fd_ >= 0) close(driver->wake_fd_);
        driver->wake_fd_ = -1;
    }
    driver->run_queued();  // nothing queued before the close is left waiting
    if (driver->inbox_ != nullptr) _mx_do_close_socket(driver->inbox_);
    driver->inbox_ = nullptr;
}

int ManagerDriver::on_message(MX_CONNECTION* /*connection*/, const char* /*data*/, u32 /*length*/) {
    if (g_driver != nullptr) g_driver->run_queued();
    return 0;
}

// The queue is taken in one swap and run without lock_, so other threads can queue while a closure
// runs. Three bytes read together give one call that runs all three jobs; a byte that comes after
// its job was taken finds the queue empty.
void ManagerDriver::run_queued() {
    std::deque<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs.swap(queued_);
    }
    for (const std::shared_ptr<Job>& job : jobs) {
        job->fn();
        std::lock_guard<std::mutex> guard(job->lock);
        job->done = true;
        job->done_cond.notify_all();
    }
}

std::string default_mount_filter_text() {
    return "invalid_mounts\n{\n\trootfs /\n\t/dev/root /\n}\n#comment\n"
           "avaliable_mount_path_pattern\n{\n\t/tmp/usbmounts/\n\t/tmp/HDD/\n\t/mnt/USB/\n\t/mnt/HardDisk/\n}\n";
}

// With {"/a"} the added section is "disk_folders", "{", a tab and "/a", then "}", each on its own
// line.
std::string mount_filter_text(const std::vector<std::string>& disk_folders) {
    std::string text = default_mount_filter_text() + "disk_folders\n{\n";
    for (const std::string& folder : disk_folders) text += "\t" + folder + "\n";
    return text + "}\n";
}

namespace {

// Writes a configuration file the test did not write itself (nothing when the path exists).
void write_if_missing(const std::string& cfg_dir, const std::string& name, const std::string& text) {
    const std::string path = cfg_dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as existing and is left
    // alone.
    if (lstat(path.c_str(), &st) == 0) return;
    std::filesystem::create_directories(cfg_dir);
    write_file(path, text);
}

}  // namespace

void ensure_no_disk_filter(const std::string& cfg_dir) {
    write_if_missing(cfg_dir, "quillon_mounts.cfg", mount_filter_text());
}

std::string loopback_port_settings_text() {
    return "local_control.listen_ip=127.0.0.1\nlocal_control.listen_port=0\n";
}

void ensure_loopback_command_port(const std::string& cfg_dir) {
    write_if_missing(cfg_dir, "kxm.cfg", loopback_port_settings_text());
}

void ensure_loopback_engine_settings(const std::string& cfg_dir) {
    write_if_missing(cfg_dir, "download.cfg", loopback_engine_settings_text());
}

void use_loopback_command_port(const std::string& cfg_dir) {
    const std::string path = cfg_dir + "/kxm.cfg";
    std::string kept;
    std::istringstream lines(read_file_text(path));
    for (std::string line; std::getline(lines, line);) {
        // Both old settings are dropped wherever they stand and written once at the end; the other
        // lines keep their order.
        if (line.rfind("local_control.listen_ip=", 0) == 0 || line.rfind("local_control.listen_port=", 0) == 0) continue;
        kept += line + "\n";
    }
    write_file(path, kept + loopback_port_settings_text());
}

KxmHome::KxmHome() : old_working_dir_(std::filesystem::current_path().string()) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(cfg());
    ensure_no_disk_filter(cfg());
    mkdir(runtime().c_str(), 0755);
    std::filesystem::current_path(bin());
    running_log_set_dir_for_test(runtime().c_str());
    mx_runtime_set_dir_for_test(runtime().c_str());
}

// Runs before dir_ is destroyed, so the process has left the temporary folder by then.
KxmHome::~KxmHome() {
    mx_runtime_set_dir_for_test(nullptr);
    running_log_set_dir_for_test(nullptr);
    std::filesystem::current_path(old_working_dir_);
}

}  // namespace kxm_test
