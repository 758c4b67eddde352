// The peer transport layer's driver program (tests/support/ptl_peer.cpp) as a child process: an
// engine of its own in a folder of its own over a download.cfg of the test's lines, commands
// written to its standard input, its lines read back with a wait. Its ports are the test programs'
// stand-ins (loopback_engine_settings_text) unless the test's lines name them. Ends with "quit" (killed when it does not) when the object
// goes. Tests name the program through KXM_PTL_PEER_PROGRAM.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class PtlPeer {
public:
    // The value of `name=` in one of its lines (empty when absent).
    static std::string field(const std::string& line, const std::string& name) {
        const size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return "";
        const size_t start = at + name.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
    }

    PtlPeer(const std::string& program, const std::string& folder, const std::string& settings) : folder_(folder) {
        // The first of two lines of a name wins: the test's settings before the stand-ins.
        write_file(folder + "/download.cfg", settings + loopback_engine_settings_text());
        const PipedChild child = spawn_piped({program, folder}, folder + "/stderr.txt");
        pid_ = child.pid;
        in_ = child.in;
        out_ = child.out;
        const std::string ready = wait_for("ready ", 20000);
        std::istringstream words(ready.substr(ready.empty() ? 0 : 6));
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
            if (name == "tcp") tcp_port_ = static_cast<u16>(std::stoi(value));
            if (name == "udp") udp_port_ = static_cast<u16>(std::stoi(value));
            if (name == "peerid") peer_id_ = value;
        }
    }
    ~PtlPeer() { quit(10000); }
    PtlPeer(const PtlPeer&) = delete;
    PtlPeer& operator=(const PtlPeer&) = delete;

    bool ready() const { return tcp_port_ != 0 && udp_port_ != 0; }
    u16 tcp_port() const { return tcp_port_; }
    u16 udp_port() const { return udp_port_; }
    const std::string& peer_id() const { return peer_id_; }
    const std::string& folder() const { return folder_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    }
    // The first line not yet taken that starts with prefix (taking it), waiting up to timeout_ms for
    // it; empty when none came.
    std::string wait_for(const std::string& prefix, int timeout_ms = 15000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (taken_[i] || lines_[i].rfind(prefix, 0) != 0) continue;
                taken_[i] = true;
                return lines_[i];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return "";
        }
    }
    // Lines so far (after waiting quiet_ms for more) that start with prefix, taken or not.
    int count(const std::string& prefix, int quiet_ms = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!read_some(static_cast<int>(left.count()))) break;
        }
        int n = 0;
        for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Everything it printed so far, for failure messages.
    std::string transcript() const {
        std::string all;
        for (const std::string& line : lines_) all += line + "\n";
        return all + read_file_text(folder_ + "/stderr.txt");
    }
    // Sends "quit" and waits for the end: its exit status, or -1 when it had to be killed.
    int quit(int timeout_ms) {
        if (pid_ <= 0) return -1;
        send("quit");
        close(in_);
        in_ = -1;
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            read_some(20);
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
        }
        pid_ = -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Reads what is there within wait_ms into lines; false when nothing came (or the pipe closed).
    bool read_some(int wait_ms) {
        if (out_ < 0) return false;
        pollfd ready = {out_, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) <= 0) return false;
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) return false;
        partial_.append(chunk, static_cast<size_t>(got));
        for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            taken_.push_back(false);
            partial_.erase(0, end + 1);
        }
        return true;
    }

    std::string folder_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    u16 tcp_port_ = 0;
    u16 udp_port_ = 0;
    std::string peer_id_;
};

}  // namespace kxm_test
