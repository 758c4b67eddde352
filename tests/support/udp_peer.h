// A UDP peer on 127.0.0.x for tests of datagram protocols: it binds a port the system chooses (or a
// given one), collects what arrives with the sender of each datagram, and sends datagrams back.
// Used from the test thread only; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kxm_test {

struct UdpDatagram {
    std::string bytes;
    u16 from_port = 0;  // host order
    u32 from_ip = 0;    // network order
};

class UdpPeer {
public:
    explicit UdpPeer(const char* address = "127.0.0.1", u16 port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(address);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        if (ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port_ = ntohs(sa.sin_port);
        ip_ = sa.sin_addr.s_addr;
    }
    ~UdpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return ok_; }
    u16 port() const { return port_; }  // host order
    u32 ip() const { return ip_; }      // network order

    // Everything that arrived so far and what arrives until `quiet_ms` pass without a datagram.
    std::vector<UdpDatagram> take(int quiet_ms = 100) {
        std::vector<UdpDatagram> out;
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) break;
            drain(&out);
        }
        return out;
    }
    // Collects until at least `count` datagrams arrived or timeout_ms passed.
    std::vector<UdpDatagram> wait_for(size_t count, int timeout_ms = 10000) {
        std::vector<UdpDatagram> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            drain(&out);
        }
        return out;
    }
    bool send_to(u16 port, const std::string& bytes, const char* address = "127.0.0.1") {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(address);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    void drain(std::vector<UdpDatagram>* out) {
        for (;;) {
            char buffer[65536];
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) return;
            out->push_back(UdpDatagram{std::string(buffer, static_cast<size_t>(got)), ntohs(from.sin_port),
                                       from.sin_addr.s_addr});
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    u16 port_ = 0;
    u32 ip_ = 0;
};

// A UDP port free on every address (bound to 0.0.0.0 once, then released), whose port + 256 is free
// too, so that a bind the socket layer moves finds it; 0 when none was found.
inline u16 free_udp_port_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpPeer first("0.0.0.0");
        if (!first.ok() || first.port() > 65535 - 256) continue;
        UdpPeer second("0.0.0.0", static_cast<u16>(first.port() + 256));
        if (second.ok()) return first.port();
    }
    return 0;
}

}  // namespace kxm_test
