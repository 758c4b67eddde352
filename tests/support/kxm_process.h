// The kxm program as a child process for tests: started in a working folder with its own runtime
// folder (KXM_RUNTIME_DIR), its standard output and error kept in files, waited for by text, and
// killed at the end when still running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxm_test {

// The kxm program of this build.
std::string kxm_program();

// The port of kxm's command port, from its running log's line "lc_start: listening on <ip>:<port>"
// (the last one); 0 when none came within timeout_ms.
unsigned command_port_from_log(const std::string& running_log, int timeout_ms = 10000);

// The reply of kxm's command port at 127.0.0.1:port to one JSON request through "inner_protocol"
// (curl, 5 s at most), without its JSONP wrapping "cb(...)"; "<body>" when the reply was not so
// wrapped.
std::string inner_protocol(unsigned port, const std::string& request);

class KxmProcess {
public:
    // Starts `program` with `args` (argv[0] is the program) in `working_dir`, with KXM_RUNTIME_DIR
    // set to `runtime_dir`; the outputs go to files in `output_dir`. A missing mount filter in
    // `working_dir`/../cfg is written naming no disk (see ensure_no_disk_filter), a missing kxm.cfg
    // with the command port on 127.0.0.1 at a free port (ensure_loopback_command_port), a missing
    // download.cfg with the eMule sockets there too (ensure_loopback_engine_settings).
    KxmProcess(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
               const std::string& runtime_dir, const std::string& output_dir);
    // Kills the process with SIGKILL when it still runs.
    ~KxmProcess();
    KxmProcess(const KxmProcess&) = delete;
    KxmProcess& operator=(const KxmProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True once standard output holds `text`; false when it did not come within timeout_ms or the
    // process ended without it.
    bool wait_for_output(const std::string& text, int timeout_ms = 10000);
    // Waits up to timeout_ms for the process to end: its exit status (0-255), 128 + the signal
    // that ended it, or -1 when it still runs.
    int wait_exit(int timeout_ms = 10000);
    // Sends a signal; with SIGKILL also reaps the process.
    void kill_with(int signal);
    std::string output() const;
    std::string errors() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_;
    std::string err_path_;
};

}  // namespace kxm_test
