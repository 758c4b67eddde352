// Socket calls of the platform layer: thin wrappers over the system calls that add the engine's
// conventions (never descriptor 0, non-blocking and close-on-exec, -2 for would-block, the
// embedder's slots 11, 20 and 21).

#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/net_info.h"

namespace {

// Sockets are never inherited by programs the box runs (it starts "/bin/mount").
constexpr int kSocketFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;

// Port and address are copied with no htons or htonl, because SOCKET_ADDRESS already holds them in
// network byte order. The memset also clears the padding in sockaddr_in.
sockaddr_in to_system(const SOCKET_ADDRESS* addr) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = static_cast<sa_family_t>(addr->family);
    sa.sin_port = addr->port;
    sa.sin_addr.s_addr = addr->address;
    return sa;
}

// Accepts a null out, which is what lets the accept and receive calls take an optional address
// pointer.
void from_system(const sockaddr_in& sa, SOCKET_ADDRESS* out) {
    if (out == nullptr) return;
    out->family = static_cast<u16>(sa.sin_family);
    out->port = sa.sin_port;
    out->address = sa.sin_addr.s_addr;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A non-zero answer of the socket-created hook closes the socket and is the call's result.
int run_created_hook(int fd, int type, int* out_fd) {
    // Runs for sockets from both yb_create_socket and yb_accept. An empty slot counts as approval.
    // On refusal the socket goes through yb_close_socket, so an embedder's own close in slot 21
    // sees it too.
    auto hook = ci_slot<ci_socket_created_fn>(CI_SOCKET_CREATED);
    if (hook == nullptr) return SUCCESS;
    int ret = hook(fd, type);
    if (ret != SUCCESS) {
        yb_close_socket(fd);
        *out_fd = -1;
    }
    return ret;
}

// Splits ms because tv_usec must stay below one million: 1500 gives tv_sec 1 and tv_usec 500000.
// An ms of 0 gives a zero timeval, which the system takes as no timeout at all.
int set_timeout(int fd, int option, u32 ms) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) return errno;
    return SUCCESS;
}

}  // namespace

int yb_create_socket(int family, int type, int protocol, int* out_fd) {
    // The replacement takes over everything below, including the non-blocking and close-on-exec
    // flags, the handling of descriptor 0 and the created hook. It also has to fill out_fd itself,
    // since the -1 is stored only after this return.
    if (auto create = ci_slot<ci_socket_create_fn>(CI_SOCKET_CREATE)) return create(family, type, protocol, out_fd);
    *out_fd = -1;
    // Passing the flags in the type sets them in the same step as the creation, so a program
    // started by another thread at that moment cannot inherit the socket.
    int fd = socket(family, type | kSocketFlags, protocol);
    if (fd < 0) return errno;
    if (fd == 0) {
        // Descriptor 0 reads as "no socket" to the engine; take another and give 0 back.
        int second = socket(family, type | kSocketFlags, protocol);
        // The second socket is made while 0 is still open, because the system hands out the lowest
        // free number and would otherwise give 0 again. errno is saved here since close may
        // overwrite it.
        int error = errno;
        close(0);
        if (second < 0) return error;
        // This needs something else to have closed 0 in between; the close(0) above has then
        // already released the second socket, so nothing stays open.
        if (second == 0) return ERR_SOCKET_FD_ZERO;
        fd = second;
    }
    *out_fd = fd;
    // The hook gets the type as the caller passed it, without kSocketFlags. out_fd is set
    // beforehand so that a refusal can put it back to -1.
    return run_created_hook(fd, type, out_fd);
}

int yb_close_socket(int fd) {
    if (auto close_fn = ci_slot<ci_socket_close_fn>(CI_SOCKET_CLOSE)) return close_fn(fd);
    // No retry after EINTR: Linux has released the descriptor by then, and a second close could
    // hit a descriptor another thread has just been given.
    int ret = close(fd);
    if (ret != 0) write_urgent_to_file("ERR to close socket(id:%d), err:%d", fd, errno);
    return ret;
}

int yb_socket_bind(int fd, const SOCKET_ADDRESS* addr) {
    int type = 0;
    socklen_t type_len = sizeof(type);
    // The type is asked from the socket, so callers need not pass it. Failures of this query and
    // of the reuse option are ignored; only the result of bind decides.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
        int reuse = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    }
    sockaddr_in sa = to_system(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return errno;
    return SUCCESS;
}

int yb_socket_listen(int fd, int backlog) {
    if (listen(fd, backlog) != 0) return errno;
    return SUCCESS;
}

int yb_accept(int fd, int* out_fd, SOCKET_ADDRESS* out_peer) {
    *out_fd = -1;
    sockaddr_in peer;
    int accepted;
    do {
        // accept4 overwrites the length, so it is set afresh for each retry. The flags are passed
        // again because an accepted socket does not take them over from the listener on Linux.
        socklen_t peer_len = sizeof(peer);
        accepted = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, kSocketFlags);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) return would_block(errno) ? YB_WOULD_BLOCK : errno;
    from_system(peer, out_peer);
    *out_fd = accepted;
    return run_created_hook(accepted, SOCK_STREAM, out_fd);
}

int yb_connect(int fd, const SOCKET_ADDRESS* addr) {
    sockaddr_in sa = to_system(addr);
    int ret;
    do {
        ret = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (ret != 0 && errno == EINTR);
    if (ret == 0) return SUCCESS;
    // Only EINPROGRESS means that an attempt is under way, so would_block is not used here and
    // EAGAIN goes back as a plain errno.
    return errno == EINPROGRESS ? YB_WOULD_BLOCK : errno;
}

int yb_send(int fd, const void* data, u32 len, u32* out_sent) {
    return yb_sendto(fd, data, len, nullptr, out_sent);
}

int yb_sendto(int fd, const void* data, u32 len, const SOCKET_ADDRESS* to, u32* out_sent) {
    *out_sent = 0;
    sockaddr_in sa;
    sockaddr* target = nullptr;
    socklen_t target_len = 0;
    // With a null address sendto acts as send, which is how yb_send shares this path for connected
    // sockets.
    if (to != nullptr) {
        sa = to_system(to);
        target = reinterpret_cast<sockaddr*>(&sa);
        target_len = sizeof(sa);
    }
    // A stream socket may take less than len and still give SUCCESS, so the caller must go on from
    // data + *out_sent.
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: an embedder that never ignored SIGPIPE must not die on a closed peer.
        sent = sendto(fd, data, len, MSG_NOSIGNAL, target, target_len);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return would_block(errno) ? YB_WOULD_BLOCK : errno;
    *out_sent = static_cast<u32>(sent);
    return SUCCESS;
}

int yb_recv(int fd, void* buf, u32 size, u32* out_received) {
    return yb_recvfrom(fd, buf, size, nullptr, out_received);
}

int yb_recvfrom(int fd, void* buf, u32 size, SOCKET_ADDRESS* out_from, u32* out_received) {
    *out_received = 0;
    sockaddr_in from;
    // The system fills no sender address for a connected stream socket; the zeroes make out_from
    // hold a defined value in that case.
    memset(&from, 0, sizeof(from));
    ssize_t got;
    do {
        socklen_t from_len = sizeof(from);
        got = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return would_block(errno) ? YB_WOULD_BLOCK : errno;
    from_system(from, out_from);
    *out_received = static_cast<u32>(got);
    return SUCCESS;
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come up; the
// caller must keep the first answer.
int get_socket_error(int fd) {
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
    return pending;
}

int yb_getsockname(int fd, SOCKET_ADDRESS* out) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return errno;
    from_system(sa, out);
    return SUCCESS;
}

u64 yb_socket_identity(int fd) {
    struct stat st;
    // The file type check matters because any open file has an inode number, and one of those
    // could equal a socket's.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return static_cast<u64>(st.st_ino);
}

int yb_getpeername(int fd, SOCKET_ADDRESS* out) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return errno;
    from_system(sa, out);
    return SUCCESS;
}

int yb_set_socket_ttl(int fd, int ttl) {
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) return errno;
    return SUCCESS;
}

int yb_set_rcv_timeout(int fd, u32 ms) {
    return set_timeout(fd, SO_RCVTIMEO, ms);
}

int yb_set_snd_timeout(int fd, u32 ms) {
    return set_timeout(fd, SO_SNDTIMEO, ms);
}

int yb_gethostbyname(void) {
    return SUCCESS;
}

int yb_asyn_proxy_connect(int fd) {
    SOCKET_ADDRESS proxy;
    proxy.family = AF_INET;
    int ret = yb_get_proxy(&proxy.address, &proxy.port);
    if (ret != SUCCESS) return ret;
    // The proxy's port is converted to the network order that to_system expects, so 8080 (0x1F90)
    // is sent as the bytes 1F 90. The address is handed on unchanged. On failure fd stays open and
    // remains the caller's.
    proxy.port = htons(proxy.port);
    return yb_connect(fd, &proxy);
}
