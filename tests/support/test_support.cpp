/*
 * Gives tests a controlled surrounding: counted or failing memory, invented network interfaces,
 * temporary files, helper processes and loopback sockets. Engine hooks are plain functions without
 * a context argument, so their state lives in statics and file-level globals, which the installing
 * objects reset. Processes are started either through posix_spawnp, for servers that live beside a
 * test, or through fork, for bounded commands and for test bodies that need a process of their
 * own. Most socket helpers report failure as port 0, descriptor -1 or false, and leave it to the
 * test to check. The namespace helpers at the end build on the bounded runner and start the test
 * binary again inside `unshare`.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "platform/settings.h"

namespace kxm_test {

// The same reset runs at both ends of the scope, so a test neither starts with hooks filled
// earlier nor hands its own on to the next one.
ScopedEmbedder::ScopedEmbedder() { ci_reset_for_test(); }
ScopedEmbedder::~ScopedEmbedder() { ci_reset_for_test(); }

// Static because the hooks get no object to work on, and atomic so that threads allocating at the
// same time lose no count.
std::atomic<u32> CountingAllocator::allocations{0};
std::atomic<u32> CountingAllocator::releases{0};
std::atomic<u32> CountingAllocator::last_size{0};

namespace {

// Counts the attempt before calling malloc, so a failed allocation is included. A request for 0
// bytes gets 1 byte, since malloc(0) may return null and would then look like a failure.
int counting_alloc(u32 size, void** out, int /*extra*/) {
    CountingAllocator::allocations++;
    CountingAllocator::last_size = size;
    *out = malloc(size == 0 ? 1 : size);
    return *out == nullptr ? 1025 : 0;
}

// Null is accepted but not counted, so `releases` can be compared with the number of blocks handed
// out.
int counting_free(void* block, u32 /*size*/) {
    if (block != nullptr) CountingAllocator::releases++;
    free(block);
    return 0;
}

}  // namespace

// The counters are cleared before the hooks go in, so allocations made through them from the first
// one on are counted from zero.
void CountingAllocator::install(ScopedEmbedder& embedder) {
    reset();
    embedder.fill(CI_MEM_ALLOC, counting_alloc);
    embedder.fill(CI_MEM_FREE, counting_free);
}

void CountingAllocator::reset() {
    allocations = 0;
    releases = 0;
    last_size = 0;
}

std::atomic<int> LimitedAllocator::remaining{0};

namespace {

// fetch_sub returns the value before the subtraction. With a budget of 2 the calls see 2, 1 and 0:
// two succeed and the third fails. Later calls see negative numbers and go on failing until a new
// budget is set.
int limited_alloc(u32 size, void** out, int /*extra*/) {
    if (LimitedAllocator::remaining.fetch_sub(1) <= 0) {
        *out = nullptr;
        return 1025;
    }
    *out = malloc(size == 0 ? 1 : size);
    return *out == nullptr ? 1025 : 0;
}

}  // namespace

// Fills the allocation slot only; a budget of 0 makes the very first allocation fail.
void LimitedAllocator::install(ScopedEmbedder& embedder, int budget) {
    remaining = budget;
    embedder.fill(CI_MEM_ALLOC, limited_alloc);
}

TempDir::TempDir() : TempDir(std::filesystem::current_path().string()) {}

// mkdtemp replaces the X characters in place and creates the folder, so the name is unique even
// among tests running at once. On failure the path is empty, which the destructor takes as nothing
// to remove.
TempDir::TempDir(const std::string& base) {
    std::string pattern = base + "/tmp-XXXXXX";
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
}

// The error_code overload keeps remove_all from throwing out of a destructor when something in the
// folder cannot be deleted.
TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every machine.
// Each byte is the low 8 bits of one draw, so a shorter result is a prefix of a longer one with
// the same seed.
std::vector<u8> random_bytes(size_t count, u32 seed) {
    std::mt19937 generator(seed);
    std::vector<u8> bytes(count);
    for (u8& b : bytes) b = static_cast<u8>(generator());
    return bytes;
}

// Writes the high nibble first, in lower case: the byte 0xAF becomes "af".
std::string to_hex(const u8* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t n = 0; n < size; ++n) {
        text += digits[data[n] >> 4];
        text += digits[data[n] & 15];
    }
    return text;
}

std::string to_hex(const std::vector<u8>& data) {
    return to_hex(data.data(), data.size());
}

// Takes both cases, without separators: "1F" gives 1 * 16 + 15 = 31. An odd length or one bad
// character empties the whole result, so a caller never gets a partly decoded value, but cannot
// tell bad text from empty text either.
std::vector<u8> from_hex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<u8> bytes;
    if (text.size() % 2 != 0) return bytes;
    for (size_t n = 0; n < text.size(); n += 2) {
        const int high = nibble(text[n]), low = nibble(text[n + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<u8>(high * 16 + low));
    }
    return bytes;
}

// Replaces what the file held. A path that cannot be opened puts the stream in a failed state, the
// write then does nothing and the result is false.
bool write_file(const std::string& path, const std::vector<u8>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool write_file(const std::string& path, const std::string& text) {
    return write_file(path, std::vector<u8>(text.begin(), text.end()));
}

// A file that cannot be opened reads as empty, just like an empty one; callers that care about the
// difference must check for the file themselves.
std::vector<u8> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_file_text(const std::string& path) {
    std::vector<u8> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string source_path(const std::string& relative) { return std::string(KXM_SOURCE_DIR) + "/" + relative; }

// Runs the command through the shell and collects its standard output; standard error goes where
// the test's own goes unless the command redirects it. The status is -1 when the pipe could not be
// made or the command was ended by a signal, so it never looks like a normal exit code.
std::string run_command(const std::string& command, int* exit_status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (exit_status != nullptr) *exit_status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    // pclose waits for the command, so its status can be read only after the output has been
    // drained.
    const int status = pclose(pipe);
    if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Feeding the file through standard input makes sha256sum print the digest followed by " -" in
// place of a path, and the cut at the first space leaves the digest alone. Empty when the command
// failed.
std::string file_sha256(const std::string& path) {
    int status = 0;
    std::string out = run_command("sha256sum < '" + path + "' 2>/dev/null", &status);
    return status == 0 ? out.substr(0, out.find(' ')) : "";
}

namespace {

// Shared by the scripted source below and the ScopedInterfaces object that installs it, so only
// one such object should exist at a time.
std::vector<NET_INTERFACE> g_fake_interfaces;
std::atomic<int> g_interface_scans{0};

// Every call counts as a scan, which lets a test see whether an answer came from a fresh look or
// from something remembered. Interfaces beyond YB_NET_MAX_INTERFACES are dropped, so the caller's
// array is not overrun.
int fake_interface_source(NET_INTERFACE* out, u32* out_count) {
    g_interface_scans++;
    u32 count = 0;
    for (const NET_INTERFACE& nif : g_fake_interfaces) {
        if (count == YB_NET_MAX_INTERFACES) break;
        out[count++] = nif;
    }
    *out_count = count;
    return 0;
}

}  // namespace

// The list is in place and the counter at zero before the source is installed, so the first scan
// already sees the test's interfaces and counts as 1.
ScopedInterfaces::ScopedInterfaces(std::vector<NET_INTERFACE> interfaces) {
    set(std::move(interfaces));
    g_interface_scans = 0;
    yb_set_local_ip(0);
    yb_net_set_interface_source_for_test(fake_interface_source);
}

// The source is taken out before the list is cleared, so that no later scan answers with an empty
// fake list.
ScopedInterfaces::~ScopedInterfaces() {
    yb_net_set_interface_source_for_test(nullptr);
    yb_set_local_ip(0);
    g_fake_interfaces.clear();
}

// Swaps the list under the installed source; the next scan sees the new one, which is how a test
// plays an interface coming or going. The scan counter runs on.
void ScopedInterfaces::set(std::vector<NET_INTERFACE> interfaces) {
    g_fake_interfaces = std::move(interfaces);
}

int ScopedInterfaces::scans() const {
    return g_interface_scans.load();
}

// Builds one entry in which `known` tells the fields that were given. A null address, netmask or
// hardware address leaves its bit unset and its field zero, so a missing value can be told from a
// real 0.0.0.0.
NET_INTERFACE ScopedInterfaces::make(const char* name, u32 flags, const char* address, const char* netmask,
                                     const u8* hwaddr) {
    NET_INTERFACE nif;
    memset(&nif, 0, sizeof(nif));
    // Copying at most one byte less than the field keeps the zero from memset as terminator when
    // the name is too long.
    strncpy(nif.name, name, sizeof(nif.name) - 1);
    nif.known = NET_IF_HAS_FLAGS;
    nif.flags = flags;
    if (address != nullptr) {
        nif.known |= NET_IF_HAS_ADDRESS;
        // inet_addr returns network byte order, so `address` and `netmask` are held in that order.
        nif.address = inet_addr(address);
    }
    if (netmask != nullptr) {
        nif.known |= NET_IF_HAS_NETMASK;
        nif.netmask = inet_addr(netmask);
    }
    if (hwaddr != nullptr) {
        nif.known |= NET_IF_HAS_HWADDR;
        memcpy(nif.hwaddr, hwaddr, sizeof(nif.hwaddr));
    }
    return nif;
}

std::string run_python3(const std::string& program) {
    TempDir dir;
    const std::string script = dir.file("oracle.py");
    {
        // The inner block closes the stream, which flushes the program to disk before the
        // interpreter opens it.
        std::ofstream out(script);
        out << program;
    }
    return run_command("python3 " + script);
}

namespace {

// Prints "<tcp port> <udp port>", serves until stdin closes or the lifetime ends.
const char kEchoServerProgram[] = R"(
import socket, sys, threading

def tcp_client(conn):
    with conn:
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass

def tcp_loop(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=tcp_client, args=(conn,), daemon=True).start()

def udp_loop(sock):
    while True:
        data, peer = sock.recvfrom(65536)
        sock.sendto(data, peer)

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', 0))
listener.listen(16)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(('127.0.0.1', 0))
threading.Thread(target=tcp_loop, args=(listener,), daemon=True).start()
threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
print(listener.getsockname()[1], udp.getsockname()[1], flush=True)
ender = threading.Thread(target=sys.stdin.read, daemon=True)
ender.start()
ender.join(float(sys.argv[1]))
)";

}  // namespace

// Starts a program with pipes on its standard input and output. On success the caller owns both
// descriptors and must reap the pid; on failure everything opened here is closed again and a
// default PipedChild comes back. An empty `stderr_path` leaves standard error shared with the
// test.
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::string& stderr_path) {
    PipedChild child;
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 on 0 and 1
    // do not carry the flag and survive the exec.
    if (pipe2(to_child, O_CLOEXEC) != 0) return child;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go from this process, or reading `out` would never reach end of file
    // after the child ends.
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
        close(to_child[1]);
        close(from_child[0]);
        return PipedChild{};
    }
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

// The program finds its lifetime in sys.argv[1] and further arguments after it. The constructor
// returns once the program has printed a whole line, usually its ports, so a server that prints
// after binding is reachable by then.
Python3Server::Python3Server(const char* program, u32 lifetime_seconds, const std::vector<std::string>& arguments,
                             const char* interpreter) {
    std::vector<std::string> argv = {interpreter, "-c", program, std::to_string(lifetime_seconds)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const PipedChild child = spawn_piped(argv);
    pid_ = child.pid;
    stdin_fd_ = child.in;
    if (child.pid < 0) return;
    std::string line;
    pollfd ready = {child.out, POLLIN, 0};
    // A line may arrive in pieces, so reading goes on until the newline. The 10 s limit is for
    // each wait; on a time-out or an early end, what has come so far becomes the first line, empty
    // if nothing did.
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) > 0) {
        char chunk[64];
        ssize_t got = read(child.out, chunk, sizeof(chunk));
        if (got <= 0) break;
        line.append(chunk, static_cast<size_t>(got));
    }
    // Output is closed after this line, so the program has nobody to read anything it prints
    // later.
    close(child.out);
    first_line_ = line.substr(0, line.find('\n'));
}

// Closing standard input lets a program that waits for its end finish, and SIGTERM ends one that
// does not. The pid check matters because kill with 0 or -1 would signal a whole group or every
// process it may reach.
Python3Server::~Python3Server() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
}

// The ports are set only when both numbers could be read, so a server that failed to start does
// not leave one of them looking usable.
EchoServer::EchoServer(u32 lifetime_seconds) : server_(kEchoServerProgram, lifetime_seconds) {
    unsigned tcp = 0, udp = 0;
    if (sscanf(server_.first_line().c_str(), "%u %u", &tcp, &udp) == 2) {
        tcp_port_ = static_cast<u16>(tcp);
        udp_port_ = static_cast<u16>(udp);
    }
}

// Port and address are stored in network byte order; port 0 asks the system to choose when the
// address is bound.
SOCKET_ADDRESS loopback_address(u16 port_host_order) {
    SOCKET_ADDRESS addr;
    addr.family = AF_INET;
    addr.port = htons(port_host_order);
    addr.address = htonl(INADDR_LOOPBACK);
    return addr;
}

// Each call returns the same port. The object is created with new and never deleted, so no
// destructor at exit gives the port up while other threads may still connect.
u16 closed_loopback_port() {
    // Held bound (never listening) for the process's life: a released port can be taken by a server
    // of a test running beside this one, and the connect meant to be refused then reaches it.
    static RefusingPort* const held = new RefusingPort();
    return held->port();
}

// Binds to port 0, reads back the system's choice and releases it. The port is only likely to be
// free afterwards, so use this for a server that must be told its port, and `closed_loopback_port`
// where a refusal is expected. Returns 0 when the address is malformed or not one of this
// machine's.
u16 free_port_on(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    u16 port = 0;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof(sa);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    }
    close(fd);
    return port;
}

// A bound socket that never listens reserves the port while connections to it are refused. If bind
// or getsockname fails, `port_` is not set.
RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

// Makes a real connection and drops it at once, so the server under test sees a client that comes
// and leaves without sending.
bool accepts_connections(const std::string& address, u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    bool ok = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

int connect_loopback(u16 port, const char* source) { return connect_loopback_at("127.0.0.1", port, source); }

int connect_loopback_at(const char* address, u16 port, const char* source) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != nullptr) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `wait_ms` limits each silence, not the whole call: with 200, a peer sending every 100 ms keeps
// it reading. `closed` tells the two endings apart: true when recv reported the end or an error
// such as a reset, false when the peer merely went quiet.
std::string read_until_close(int fd, int wait_ms, bool* closed) {
    std::string got;
    pollfd ready{fd, POLLIN, 0};
    char chunk[4096];
    if (closed != nullptr) *closed = false;
    while (poll(&ready, 1, wait_ms) == 1) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// Runs the program under `timeout`, which ends it even if the test process dies first: SIGTERM
// after the lifetime and SIGKILL 5 seconds later. A server already held is stopped first, so one
// object never owns two. Returns true only once `ready` has said yes.
bool ServerProcess::start(const std::vector<std::string>& argv, u32 lifetime_seconds, const std::string& output_path,
                          const std::function<bool()>& ready, u32 wait_ms) {
    stop();
    std::string lifetime = std::to_string(lifetime_seconds);
    std::vector<const char*> args = {"timeout", "-k", "5", lifetime.c_str()};
    for (const std::string& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    const char* out = output_path.empty() ? "/dev/null" : output_path.c_str();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error shares the open file of standard output rather than opening it again, so both
    // use one offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    pid_ = pid;
    for (u32 waited = 0; waited < wait_ms; waited += 20) {
        int status = 0;
        // The exit is checked before `ready`, so a different server answering on the same port
        // cannot pass for one that has already died. waitpid has reaped the process here, so the
        // pid is forgotten lest `stop` signal a number used anew.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (ready()) return true;
        usleep(20 * 1000);
    }
    stop();
    return false;
}

// SIGTERM goes to `timeout`, which passes it on to the program. Waiting for it avoids a zombie,
// and resetting the pid makes a second call harmless.
void ServerProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The port is recorded only after bind, listen and getsockname have all succeeded;
// `tcp_loopback_pair` takes port 0 as failure.
LoopbackListener::LoopbackListener(int backlog) {
    if (yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd_) != 0) return;
    SOCKET_ADDRESS any = loopback_address(0);
    SOCKET_ADDRESS bound;
    if (yb_socket_bind(fd_, &any) != 0 || yb_socket_listen(fd_, backlog) != 0 || yb_getsockname(fd_, &bound) != 0) return;
    port_ = ntohs(bound.port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) yb_close_socket(fd_);
}

// Waits at most 5 s, so a connection that never comes fails the test instead of hanging it. The
// caller owns the descriptor returned.
int LoopbackListener::accept_one() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    int accepted = -1;
    return yb_accept(fd_, &accepted, nullptr) == 0 ? accepted : -1;
}

// A connect that has not finished yet is no failure: the listener accepts it, then the client must
// become writable with no pending socket error. The listener closes on return without touching the
// accepted connection. After false, a descriptor that is not -1 still belongs to the caller.
bool tcp_loopback_pair(int* client, int* server) {
    *client = *server = -1;
    LoopbackListener listener;
    if (listener.port() == 0 || yb_create_socket(AF_INET, SOCK_STREAM, 0, client) != 0) return false;
    SOCKET_ADDRESS to = loopback_address(listener.port());
    int rc = yb_connect(*client, &to);
    if (rc != 0 && rc != YB_WOULD_BLOCK) return false;
    *server = listener.accept_one();
    pollfd p = {*client, POLLOUT, 0};
    return *server >= 0 && poll(&p, 1, 5000) == 1 && get_socket_error(*client) == 0;
}

namespace {

int count_entries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

}  // namespace

// Meant for comparing counts before and after an action. With 0, 1, 2 and the held port open, the
// folder lists those four, the descriptor reading it and two dot entries: 7 - 3 = 4.
int open_descriptor_count() {
    // The held refused port lives until the process ends: open it before any count is taken.
    closed_loopback_port();
    return count_entries("/proc/self/fd") - 3;  // ".", ".." and the directory's own descriptor
}

// The task folder has one entry per thread besides "." and "..", so a single-threaded process
// gives 3 - 2 = 1.
int thread_count() { return count_entries("/proc/self/task") - 2; }

// Unaffected by changes of the wall clock, so differences are usable for deadlines. 12 s and
// 345678901 ns give 12000 + 345 = 12345.
int monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Returns the child's pid, or -1 when fork fails; the caller must reap it. With an output
// descriptor the child leads a process group of its own, so that `run_bounded` can kill it
// together with whatever it started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int output_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (output_fd >= 0) {
        setpgid(0, 0);
        dup2(output_fd, STDOUT_FILENO);
        dup2(output_fd, STDERR_FILENO);
    }
    // Runs after dup2, so the output lives on as 1 and 2 while its original number is closed.
    // Descriptors of the test must not leak into the program, where they would hold ports and
    // pipes open; kNoStandard closes the standard three as well.
    for (int fd = output_fd == kNoStandard ? 0 : 3; fd < 1024; ++fd) close(fd);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed. 127 is the shell's code for a command not found, and _exit
    // skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
}

// Appends standard output and standard error, mixed, to `output` and returns the exit code. A
// time-out, an end by signal or a failed pipe gives -1.
int run_bounded(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms,
                std::string* output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn(args, env, out[1]);
    // Without this close the pipe would keep a writer in this process, and the loop would never
    // see end of file.
    close(out[1]);
    const int deadline = monotonic_ms() + timeout_ms;
    bool timed_out = false;
    for (;;) {
        const int left = deadline - monotonic_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd ready = {out[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left is worked
        // out anew, so interruptions do not lengthen the deadline.
        if (poll(&ready, 1, left) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(out[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        output->append(chunk, static_cast<size_t>(got));
    }
    // The negative pid addresses the whole group, so children of a wrapper such as `env` or
    // `unshare` die with it.
    if (timed_out) kill(-pid, SIGKILL);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// Name and value of each stand-in.
const char* const kLoopbackEngineDefaults[][2] = {
    {"emule.listen_ip", "127.0.0.1"},
    {"emule.udp_socket_port", "0"},
    {"emule.tcp_socket_port", "0"},
    {"ptl_setting.tcp_port", "0"},
    {"ptl_setting.udp_port", "0"},
};

}  // namespace

// Hands the table to the settings module as built-in defaults, so it must run before the engine
// reads them. The port entries are 0, to let the system choose.
void use_loopback_engine_defaults() {
    std::vector<SETTINGS_ITEM> items;
    for (const auto& pair : kLoopbackEngineDefaults) {
        SETTINGS_ITEM item = {};
        snprintf(item.name, sizeof item.name, "%s", pair[0]);
        snprintf(item.value, sizeof item.value, "%s", pair[1]);
        items.push_back(item);
    }
    settings_set_defaults_for_test(items.data(), static_cast<u32>(items.size()));
}

std::string loopback_engine_settings_text() {
    std::string text;
    for (const auto& pair : kLoopbackEngineDefaults) text += std::string(pair[0]) + "=" + pair[1] + "\n";
    return text;
}

void bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    ifreq request = {};
    strcpy(request.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << strerror(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << strerror(errno);
    close(fd);
}

// Runs the current test again, alone, in new namespaces and takes over its result. The inner run
// finds `marker` set to 1 in its environment, by which the test must tell that it should do the
// real work and not call this again. A skip or failed assertion returns from this helper only, so
// the caller should do nothing after it.
void run_test_in_namespace(const std::vector<std::string>& unshare_options, const std::string& marker,
                           int timeout_ms) {
    // Whether the machine allows these namespaces, asked once per set of options.
    static std::map<std::vector<std::string>, std::string> refusals;
    // The probe runs `true` under the same options. Its refusal always begins with "refused: ", so
    // even a failure without output is remembered as one; an empty string means allowed.
    if (refusals.count(unshare_options) == 0) {
        std::vector<std::string> probe = {"unshare"};
        probe.insert(probe.end(), unshare_options.begin(), unshare_options.end());
        probe.push_back("true");
        std::string refusal;
        refusals[unshare_options] = run_bounded(probe, {}, 10000, &refusal) == 0 ? "" : "refused: " + refusal;
    }
    const std::string& refusal = refusals[unshare_options];
    std::string options;
    for (const std::string& option : unshare_options) options += " " + option;
    if (!refusal.empty()) GTEST_SKIP() << "namespaces not available (unshare" << options << ") " << refusal;

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    // readlink does not end its text with a zero, which is why one byte of the buffer was kept
    // back.
    self[length] = '\0';
    // The one test runs whole inside: a shard of a sharded run (CTest) must not pass on to it.
    std::vector<std::string> command = {"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "unshare"};
    command.insert(command.end(), unshare_options.begin(), unshare_options.end());
    command.insert(command.end(), {self, filter, "--gtest_color=no"});
    std::string output;
    const int status = run_bounded(command, {marker + "=1"}, timeout_ms, &output);
    // A skipped test also exits with 0, so it is looked for first and passed on as a skip.
    if (status == 0 && output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << "inside the namespaces:\n" << output;
    // A filter that matches no test exits with 0 too; asking for one passed test catches that.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Runs `body` in a forked copy, so changes it makes to the process, such as a new namespace, end
// with the child. Only the returned text comes back; failures of test assertions inside would be
// lost. Just the calling thread exists in the child, so `body` must not count on other threads.
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        close(pipe_fds[0]);
        std::string said = body();
        if (!said.empty()) (void)!write(pipe_fds[1], said.data(), said.size());
        _exit(0);
    }
    // The parent gives up its writing end so that the loop ends with the child, and reads
    // everything before waitpid, so text larger than the pipe's buffer cannot block both sides.
    close(pipe_fds[1]);
    std::string said;
    char buf[256];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (child died)";
    return said;
}

// Moves the calling process into a mount namespace of its own for good, so call it in a throwaway
// process, as `in_child` provides. Returns empty on success, text starting with "skip:" when the
// system does not permit a step, and other text when writing the file fails.
std::string read_only_mount(const std::string& dir, const std::string& name, const std::string& text) {
    if (unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace (" + std::string(strerror(errno)) + ")";
    // Nothing done here may reach the mounts of the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: mounts stay shared";
    // The tmpfs starts writable so that the file can be put in, and only then is it remounted
    // read-only. It covers whatever `dir` held before.
    if (mount("kxm-test", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip: no tmpfs mount";
    if (!write_file(dir + "/" + name, text)) return "cannot write the fixture";
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "skip: no read-only remount";
    return "";
}

}  // namespace kxm_test
