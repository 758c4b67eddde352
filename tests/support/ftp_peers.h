// FTP servers for tests, each on 127.0.0.1 at a port taken at run time, serving one folder,
// bounded in time and stopped with the object, each logging the command lines it got:
//   - vsftpd (Debian's package): anonymous only, the folder as its anonymous root; its 227
//     replies name 127.0.0.2 (pasv_address), where it does not listen, so only a client that
//     connects the data to the control connection's peer gets data;
//   - pyftpdlib (Debian's python3-pyftpdlib) with a handler that can be told to answer some
//     commands as servers without those features do (tests/support/pyftpd_server.py).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// Makes every folder from root down readable and every file in it readable by all: what an
// anonymous server, which serves as an unprivileged user, needs.
void make_world_readable(const std::string& root);

class VsftpdServer {
public:
    // One file sent, as its transfer log has it (a transfer the client broke off counts too).
    struct Download {
        std::string path;  // as the client saw it ("/big.bin")
        u64 bytes = 0;
        bool complete = false;
    };

    // max_rate: bytes per second of each session, 0 for no limit.
    explicit VsftpdServer(const std::string& root, u32 lifetime_seconds = 120, u32 max_rate = 0);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }  // host order
    // The command lines it got, in order (its protocol log).
    std::vector<std::string> commands() const;
    // The files it sent so far, in order (its transfer log).
    std::vector<Download> downloads() const;
    // Empties both logs (vsftpd keeps appending to them).
    void clear_log() const;
    // Why it did not start, when it did not.
    const std::string& failure() const { return failure_; }

private:
    bool start(u32 lifetime_seconds);
    void stop();

    TempDir dir_;
    std::string root_;
    u32 max_rate_ = 0;
    ServerProcess process_;
    u16 port_ = 0;
    std::string failure_;
};

struct PyftpdOptions {
    std::string user;  // an account besides anonymous, when not empty
    std::string password;
    std::map<std::string, std::string> answers;  // command -> whole reply line instead of its own
    std::map<std::string, std::string> cwd_550;  // folder -> text of a "550 " reply to CWD into it
    std::string pasv_text;                       // a whole 227 line instead of the real one
    double late_transfer_replies = 0;            // seconds by which 226 and 426 lag behind the others
    double idle_timeout = 0;                     // seconds until an idle session is ended (0: 60)
};

class PyftpdServer {
public:
    explicit PyftpdServer(const std::string& root, const PyftpdOptions& options = {}, u32 lifetime_seconds = 120);
    PyftpdServer(const PyftpdServer&) = delete;
    PyftpdServer& operator=(const PyftpdServer&) = delete;

    bool ok() const { return port_ != 0; }
    u16 port() const { return port_; }
    std::vector<std::string> commands() const;

private:
    TempDir dir_;
    std::unique_ptr<Python3Server> server_;
    u16 port_ = 0;
};

// The lines of commands that start with verb (ignoring case), e.g. every "REST ..." line.
std::vector<std::string> commands_with(const std::vector<std::string>& commands, const std::string& verb);

}  // namespace kxm_test
