// A UDP tap for watching a conversation with a real peer: a relay that listens on one address
// (the side that speaks first sends there), forwards each datagram to the target from a second
// socket, and sends what the target answers back to the last sender. It records every datagram
// with its direction. A thread of its own relays; the test reads the record at any time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"

namespace kxm_test {

class UdpTap {
public:
    struct Datagram {
        bool to_target = false;  // from the listening side to the target, else back
        std::string bytes;
    };

    // Listens on listen_address at a port the system picks and relays to target_address:port from
    // a socket on upstream_address.
    UdpTap(const char* target_address, u16 target_port, const char* listen_address = "127.0.0.1",
           const char* upstream_address = "127.0.0.1") {
        target_ = address_of(target_address, target_port);
        listen_fd_ = bound(listen_address, &port_);
        upstream_fd_ = bound(upstream_address, &upstream_port_);
        if (listen_fd_ >= 0 && upstream_fd_ >= 0) thread_ = std::thread([this] { relay(); });
    }
    ~UdpTap() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
        if (upstream_fd_ >= 0) close(upstream_fd_);
    }
    UdpTap(const UdpTap&) = delete;
    UdpTap& operator=(const UdpTap&) = delete;

    bool ok() const { return thread_.joinable(); }
    u16 port() const { return port_; }                    // where the first side sends (host order)
    u16 upstream_port() const { return upstream_port_; }  // where the target sees the traffic come from

    std::vector<Datagram> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    // The datagrams of one direction whose second byte (the opcode of most UDP protocols) is `opcode`.
    std::vector<std::string> with_opcode(bool to_target, u8 opcode) {
        std::vector<std::string> out;
        for (const Datagram& d : seen())
            if (d.to_target == to_target && d.bytes.size() >= 2 && static_cast<u8>(d.bytes[1]) == opcode)
                out.push_back(d.bytes);
        return out;
    }
    // Waits until fn holds over what was seen, at most timeout_ms.
    bool wait_until(const std::function<bool(UdpTap&)>& fn, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!fn(*this)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    static sockaddr_in address_of(const char* address, u16 port) {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(address);
        return sa;
    }
    static int bound(const char* address, u16* port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa = address_of(address, 0);
        socklen_t len = sizeof sa;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        *port = ntohs(sa.sin_port);
        return fd;
    }
    void relay() {
        sockaddr_in last_sender = {};
        bool have_sender = false;
        while (!stop_) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0) continue;
            char buffer[65536];
            if (fds[0].revents & POLLIN) {
                sockaddr_in from = {};
                socklen_t len = sizeof from;
                ssize_t got = recvfrom(listen_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (got >= 0) {
                    last_sender = from;
                    have_sender = true;
                    record(true, buffer, got);
                    sendto(upstream_fd_, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&target_),
                           sizeof target_);
                }
            }
            if (fds[1].revents & POLLIN) {
                ssize_t got = recv(upstream_fd_, buffer, sizeof buffer, 0);
                if (got >= 0) {
                    record(false, buffer, got);
                    if (have_sender)
                        sendto(listen_fd_, buffer, static_cast<size_t>(got), 0,
                               reinterpret_cast<sockaddr*>(&last_sender), sizeof last_sender);
                }
            }
        }
    }
    void record(bool to_target, const char* bytes, ssize_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(Datagram{to_target, std::string(bytes, static_cast<size_t>(length))});
    }

    sockaddr_in target_ = {};
    int listen_fd_ = -1;
    int upstream_fd_ = -1;
    u16 port_ = 0;
    u16 upstream_port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Datagram> seen_;
    std::thread thread_;
};

}  // namespace kxm_test
