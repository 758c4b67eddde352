/*
 * Starts a program as a child process with its stdout and stderr going to two files, then watches
 * it by polling. The constructor prepares the settings, environment and arguments, forks and
 * executes; the other methods work on the child's pid and on a stored wait status, which stays
 * negative until the child has been reaped. Output is read back from the files, so it can still be
 * read after the child has ended. Two free functions find the command port in a running log and
 * send a request to that port.
 */
#include "tests/support/kxm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace kxm_test {

namespace {

constexpr int kPollMs = 10;

// A normal exit gives its own code and death by a signal gives 128 plus its number, so SIGKILL (9)
// becomes 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string kxm_program() {
    return KXM_PROGRAM;
}

unsigned command_port_from_log(const std::string& running_log, int timeout_ms) {
    static const char kLine[] = "lc_start: listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string log = read_file_text(running_log);
        // The last such line wins when the log holds several. A line still without its colon, or
        // with port 0, counts as not there yet and is read again.
        const size_t at = log.rfind(kLine);
        const size_t colon = at != std::string::npos ? log.find(':', at + strlen(kLine)) : std::string::npos;
        if (colon != std::string::npos) {
            const unsigned port = static_cast<unsigned>(strtoul(log.c_str() + colon + 1, nullptr, 10));
            if (port != 0) return port;
        }
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

std::string inner_protocol(unsigned port, const std::string& request) {
    std::string body;
    run_bounded({"curl", "-s", "-G", "--max-time", "5", "--data-urlencode", "json_value=" + request, "--data-urlencode",
                 "callback=cb", "http://127.0.0.1:" + std::to_string(port) + "/inner_protocol"},
                {}, 10000, &body);
    // Takes off the callback wrapper: cb({"a":1}) has 11 characters, and the 7 from index 3 are
    // the JSON. Anything else comes back in angle brackets, so an empty body gives "<>".
    if (body.size() < 4 || body.rfind("cb(", 0) != 0 || body.back() != ')') return "<" + body + ">";
    return body.substr(3, body.size() - 4);
}

KxmProcess::KxmProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_dir, const std::string& runtime_dir,
                       const std::string& output_dir)
    : out_path_(output_dir + "/kxm.out"), err_path_(output_dir + "/kxm.err") {
    // Everything the child needs is made before the fork: it only changes folder, descriptors
    // and program. Unless the test chose its disks, kxm gets none of the machine's mounts, and
    // unless it wrote its settings, its command port takes a free port on 127.0.0.1.
    ensure_no_disk_filter(working_dir + "/../cfg");
    ensure_loopback_command_port(working_dir + "/../cfg");
    ensure_loopback_engine_settings(working_dir + "/../cfg");
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "KXM_RUNTIME_DIR=", 16) != 0) env_texts.emplace_back(*e);
    }
    env_texts.push_back("KXM_RUNTIME_DIR=" + runtime_dir);
    std::vector<char*> envp;
    // These pointers lead into the strings of env_texts, which must not grow or change from here
    // until execve.
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_texts = args;
    std::vector<char*> argv;
    for (std::string& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(working_dir.c_str()) != 0) _exit(126);
        // The copies made by dup2 lack O_CLOEXEC and survive execve, while the original
        // descriptors close there.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err);
}

KxmProcess::~KxmProcess() {
    if (pid_ > 0 && status_ < 0) kill_with(SIGKILL);
}

bool KxmProcess::wait_for_output(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        // The child may write the text and exit between the read above and this check, so the
        // output is read once more.
        if (wait_exit(0) >= 0) return output().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

int KxmProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_ >= 0) return decode_status(status_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return decode_status(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void KxmProcess::kill_with(int signal) {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ <= 0 || status_ >= 0) return;
    kill(pid_, signal);
    if (signal == SIGKILL) {
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
}

std::string KxmProcess::output() const {
    return read_file_text(out_path_);
}

std::string KxmProcess::errors() const {
    return read_file_text(err_path_);
}

}  // namespace kxm_test
