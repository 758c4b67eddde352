// Helpers shared by the test suites: the embedder-table seam, temporary folders, a counting
// allocator for the memory slots, byte/command helpers for checks against outside tools, a made-up
// interface list, python3 as an oracle, a python3 echo server and loopback sockets on 127.0.0.1, and a
// count of open descriptors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/net_info.h"
#include "platform/socket.h"
#include "platform/types.h"

namespace kxm_test {

// Fills embedder slots for one test and empties the whole table when it goes out of scope.
class ScopedEmbedder {
public:
    ScopedEmbedder();
    ~ScopedEmbedder();
    ScopedEmbedder(const ScopedEmbedder&) = delete;
    ScopedEmbedder& operator=(const ScopedEmbedder&) = delete;

    template <typename Fn>
    void fill(int slot, Fn fn) {
        set_customed_interface(static_cast<u32>(slot), reinterpret_cast<void*>(fn));
    }
};

// Slots 12/13 that count and forward to malloc/free. Install with install(embedder).
struct CountingAllocator {
    static std::atomic<u32> allocations;
    static std::atomic<u32> releases;
    static std::atomic<u32> last_size;
    static void install(ScopedEmbedder& embedder);
    static void reset();
};

// Slot 12 that hands out `budget` blocks from malloc, then fails every allocation with 1025; the
// blocks go back through free. Install with install(embedder, budget); set_budget changes it.
struct LimitedAllocator {
    static std::atomic<int> remaining;
    static void install(ScopedEmbedder& embedder, int budget);
    static void set_budget(int budget) { remaining = budget; }
};

// A fresh folder under the build tree's temporary area, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    // A folder under base instead of the working folder.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reproducible pseudo-random bytes.
std::vector<u8> random_bytes(size_t count, u32 seed);
// Lower-case hexadecimal text of bytes, and back (an empty result for malformed text).
std::string to_hex(const u8* data, size_t size);
std::string to_hex(const std::vector<u8>& data);
std::vector<u8> from_hex(const std::string& text);
// Writes bytes to a file, replacing it; false on failure.
bool write_file(const std::string& path, const std::vector<u8>& data);
bool write_file(const std::string& path, const std::string& text);
// The whole content of a file (empty when it cannot be read).
std::vector<u8> read_file_bytes(const std::string& path);
std::string read_file_text(const std::string& path);
// The path of a file of the source tree, given relative to its top ("tests/platform/x.py"). Not
// __FILE__: the compiler cache makes that relative to the build folder.
std::string source_path(const std::string& relative);
// Runs a shell command and returns its standard output; *exit_status (when given) gets its status.
std::string run_command(const std::string& command, int* exit_status = nullptr);
// The SHA-256 of a file in lower-case hexadecimal (sha256sum's); empty when it cannot be read.
std::string file_sha256(const std::string& path);

// Replaces the system's interface list while it lives; the cached local address is forgotten at
// both ends. One at a time.
class ScopedInterfaces {
public:
    explicit ScopedInterfaces(std::vector<NET_INTERFACE> interfaces = {});
    ~ScopedInterfaces();
    ScopedInterfaces(const ScopedInterfaces&) = delete;
    ScopedInterfaces& operator=(const ScopedInterfaces&) = delete;

    void set(std::vector<NET_INTERFACE> interfaces);
    int scans() const;  // how often the list was asked for

    // An interface with readable flags; address, netmask ("a.b.c.d") and hwaddr (6 bytes) when given.
    static NET_INTERFACE make(const char* name, u32 flags, const char* address, const char* netmask = nullptr,
                              const u8* hwaddr = nullptr);
};

// Runs a python3 program given as text and returns what it printed; empty when it could not run.
std::string run_python3(const std::string& program);

// A child with its standard input and output on pipes: `in` writes to its input, `out` reads its
// output (both -1 and pid -1 when it could not start). argv[0] is looked up on PATH unless it is a
// path; standard error goes to stderr_path when one is given, else stays the test's.
struct PipedChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::string& stderr_path = "");

// A python3 server program run in the background: it gets the lifetime in seconds as its first
// argument (then `arguments`), prints one line (its ports) once it listens, and must end when its
// standard input closes or the lifetime has passed. first_line() is empty when it could not start
// (waited for at most 10 s). `interpreter` is looked up on PATH unless it is a path (a program
// that imports a Debian python3 package runs with Debian's /usr/bin/python3).
class Python3Server {
public:
    Python3Server(const char* program, u32 lifetime_seconds, const std::vector<std::string>& arguments = {},
                  const char* interpreter = "python3");
    ~Python3Server();
    Python3Server(const Python3Server&) = delete;
    Python3Server& operator=(const Python3Server&) = delete;

    const std::string& first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // closing it tells the server to end
    std::string first_line_;
};

// A python3 echo server on 127.0.0.1: TCP (each connection echoes until the client closes its side,
// then closes) and UDP (each datagram sent back). It ends when the object goes, or after
// `lifetime_seconds` should the test hang. ok() is false when it could not start.
class EchoServer {
public:
    explicit EchoServer(u32 lifetime_seconds = 60);
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    bool ok() const { return tcp_port_ != 0 && udp_port_ != 0; }
    u16 tcp_port() const { return tcp_port_; }  // host order
    u16 udp_port() const { return udp_port_; }

private:
    Python3Server server_;
    u16 tcp_port_ = 0;
    u16 udp_port_ = 0;
};

// 127.0.0.1 at a port given in host order.
SOCKET_ADDRESS loopback_address(u16 port_host_order);
// A port on 127.0.0.1 where nobody listens: the same one for the whole process, held bound.
u16 closed_loopback_port();
// The same on any address of 127.0.0.0/8 ("127.0.0.2"); 0 when none can be had.
u16 free_port_on(const std::string& address);
// A port on 127.0.0.1 held, bound but not listening, for the object's life: a connect to it is
// refused, and no other test can start listening there meanwhile (a released port can be taken).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    u16 port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
};
// True when a TCP connection to address:port can be made now.
bool accepts_connections(const std::string& address, u16 port);
// A blocking TCP client connected to 127.0.0.1:port (host order), from the loopback address
// `source` (such as "127.0.0.2") when given; -1 when the connect fails.
int connect_loopback(u16 port, const char* source = nullptr);
// The same to another loopback address (such as "127.0.0.2"); -1 when the connect fails.
int connect_loopback_at(const char* address, u16 port, const char* source = nullptr);
// What the peer sends until it closes, waiting up to wait_ms for each piece; *closed (may be null)
// tells whether the end came (a close or a reset) or the wait ran out first.
std::string read_until_close(int fd, int wait_ms = 5000, bool* closed = nullptr);

// A server program for a test (nginx, vsftpd ...), run under `timeout`, which bounds its life
// should the test hang and passes our SIGTERM on to the program and the sessions it forked.
// Standard input comes from /dev/null, output and errors go to output_path (/dev/null when empty).
// start waits up to wait_ms until ready() holds: false, with the program stopped, when it ended
// first (most likely its port was taken meanwhile) or never got ready. Stopped when the object goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool start(const std::vector<std::string>& argv, u32 lifetime_seconds, const std::string& output_path,
               const std::function<bool()>& ready, u32 wait_ms);
    void stop();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A listening non-blocking TCP socket on 127.0.0.1 with a port the system chose.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 8);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    u16 port() const { return port_; }  // host order
    // Accepts one connection, waiting up to 5 s; -1 when none came.
    int accept_one();

private:
    int fd_ = -1;
    u16 port_ = 0;
};

// A connected TCP pair over 127.0.0.1, both ends non-blocking; false when it could not be made.
bool tcp_loopback_pair(int* client, int* server);

// Number of descriptors open in this process (entries of /proc/self/fd).
int open_descriptor_count();
// Number of threads of this process (entries of /proc/self/task).
int thread_count();

// Milliseconds of the monotonic clock.
int monotonic_ms();
// Starts argv (looked up in PATH) with the environment entries added and no descriptor above 2;
// with output_fd >= 0 its standard output and error go there and it leads a process group of its
// own; with output_fd kNoStandard it starts with descriptors 0-2 closed as well.
const int kNoStandard = -2;
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int output_fd = -1);
// Runs argv with its output in *output, killed (with its process group) after timeout_ms. The exit
// status, or -1 when it did not end by itself.
int run_bounded(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_ms,
                std::string* output);
// The settings stand-ins every test program starts with (tests/support/engine_test_defaults.cpp):
// the eMule sockets on 127.0.0.1 and the peer transport layer's ports, at ports the system picks. The lines of a download.cfg that give
// the same, for a kxm program a test starts.
void use_loopback_engine_defaults();
std::string loopback_engine_settings_text();
// Brings the loopback interface of the current network namespace up (after `unshare -n`).
void bring_loopback_up();

// Runs the current test again as `unshare <options> <this program> --gtest_filter=<the test>` with
// the environment variable `marker` set to 1, and takes its outcome as this test's; skips the test
// with unshare's message when the machine refuses such namespaces. A namespace test begins with
// `if (getenv(marker) == nullptr) return run_test_in_namespace(...);`.
void run_test_in_namespace(const std::vector<std::string>& unshare_options, const std::string& marker,
                           int timeout_ms);

// Runs body in a child process (so that it may drop privileges or enter a mount namespace of its
// own) and returns what it reported: "" for success, else its complaint. "skip: ..." when the
// child could not set itself up.
std::string in_child(const std::function<std::string()>& body);
// Child side: a private mount namespace with a read-only tmpfs at dir holding `name` with `text`;
// "" when made, else why not ("skip: ..." when the system does not allow it).
std::string read_only_mount(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace kxm_test
