// test-labels: integration concurrency
// The eMule module through the engine's real start-up (kx_init): its ports and their fallbacks,
// the failed start that leaves nothing bound and the start again in the same process, the user
// hash it makes once and keeps, the UDP socket's first-byte dispatch, and an incoming connection.
// The tests of the fixed ports run in a network namespace of their own (`unshare -n`), where
// 4661/4662 meet nothing of the machine's; the others use loopback and ports the system picks.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/emule/emule_acceptor.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_udp_device.h"
#include "platform/base_encoding.h"
#include "platform/settings.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;
using kxm_test::PipeRecord;
using kxm_test::wait_until;

constexpr char kMarker[] = "EMULE_MODULE_IN_NAMESPACE";

// A socket of the test on 0.0.0.0 (a TCP one listening), held while the object lives.
class HeldPort {
public:
    HeldPort(int type, u16 port) {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              (type != SOCK_STREAM || listen(fd_, 4) == 0);
    }
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

bool port_free(int type, u16 port) { return HeldPort(type, port).ok(); }

struct Ports {
    u16 udp;
    u16 tcp;
    i32 acceptor;
};
Ports ports() {
    Ports out = {};
    on_engine([&out] {
        out.udp = emule_get_local_peer()->udp_port;
        out.tcp = emule_get_local_peer()->tcp_port;
        out.acceptor = emule_acceptor_socket();
        return 0;
    });
    return out;
}

class EmuleModule : public EngineTest {};

TEST_F(EmuleModule, FixedPortsFallBackAndAFailedStartLeavesNothingBound) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 120000);
    kxm_test::bring_loopback_up();
    settings_set_defaults_for_test(nullptr, 0);  // the product's defaults: 0.0.0.0, TCP 4662
    ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), "emule.udp_socket_port=24661\n"));

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    Ports p = ports();
    EXPECT_EQ(p.udp, 24661);
    EXPECT_EQ(p.tcp, 4662);
    EXPECT_FALSE(port_free(SOCK_DGRAM, 24661));
    EXPECT_FALSE(port_free(SOCK_STREAM, 4662));
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_TRUE(port_free(SOCK_DGRAM, 24661)) << "the stop closed the UDP socket";
    EXPECT_TRUE(port_free(SOCK_STREAM, 4662)) << "and the acceptor";

    {
        HeldPort taken(SOCK_STREAM, 4662);
        ASSERT_TRUE(taken.ok());
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        p = ports();
        EXPECT_EQ(p.tcp, 4918) << "256 higher, and the local peer says so";
        EXPECT_FALSE(port_free(SOCK_STREAM, 4918));
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
    {
        HeldPort a(SOCK_STREAM, 4662), b(SOCK_STREAM, 4918), c(SOCK_STREAM, 5174);
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        ASSERT_EQ(kx_init(nullptr), SUCCESS) << "the module starts without incoming TCP";
        p = ports();
        EXPECT_EQ(p.tcp, 0);
        EXPECT_EQ(p.acceptor, -1);
        EXPECT_EQ(p.udp, 24661);
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
    {
        HeldPort a(SOCK_DGRAM, 24661), b(SOCK_DGRAM, 24917), c(SOCK_DGRAM, 25173);
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(kx_init(nullptr), EADDRINUSE) << "the bind's error";
        EXPECT_TRUE(port_free(SOCK_STREAM, 4662)) << "no acceptor left behind";
        EXPECT_NE(urgent_log().find("tm_init:emule failed, ret=98"), std::string::npos);
        kx_uninit();
    }
    ASSERT_EQ(kx_init(nullptr), SUCCESS) << "a start again in the same process binds anew";
    p = ports();
    EXPECT_EQ(p.udp, 24661);
    EXPECT_EQ(p.tcp, 4662);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    kxm_test::use_loopback_engine_defaults();
}

// The first start makes the user hash and stores it at once (the box is normally stopped by a
// kill); a later start reuses it; another box (another settings file) gets another.
TEST_F(EmuleModule, UserHashIsMadeOnceAndKept) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u8 first[16] = {};
    on_engine([&first] { return emule_get_user_id(first); });
    const std::string saved = kxm_test::read_file_text(dir_.file("download.cfg"));
    const size_t at = saved.find("emule.userid=");
    ASSERT_NE(at, std::string::npos) << "stored before any orderly stop:\n" << saved;
    const std::string text = saved.substr(at + 13, saved.find('\n', at) - at - 13);
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    u8 decoded[18] = {};
    u32 length = 0;
    ASSERT_EQ(yb_base64_decode(text.c_str(), decoded, &length), SUCCESS);
    EXPECT_EQ(memcmp(decoded, first, 16), 0);
    EXPECT_EQ(first[5], 14);
    EXPECT_EQ(first[14], 0x6F);
    EXPECT_EQ(on_engine([&first] { return memcmp(emule_get_local_peer()->user_hash, first, 16); }), 0);
    ASSERT_EQ(kx_uninit(), SUCCESS);

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(on_engine([&first] { return memcmp(emule_get_local_peer()->user_hash, first, 16); }), 0)
        << "a later start reuses it";
    ASSERT_EQ(kx_uninit(), SUCCESS);

    kxm_test::TempDir other;
    ASSERT_EQ(setting_cfg_dir(other.path().c_str()), SUCCESS);
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_NE(on_engine([&first] { return memcmp(emule_get_local_peer()->user_hash, first, 16); }), 0)
        << "each box its own: the hash is not drawn from an unseeded sequence";
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// What the UDP handlers of the test got, one line each.
struct UdpSeen {
    std::mutex lock;
    std::vector<std::string> lines;

    static UdpSeen& get() {
        static UdpSeen seen;
        return seen;
    }
    static int note(const char* kind, const char* data, u32 length, u32 ip, u16 port) {
        UdpSeen& seen = get();
        std::lock_guard<std::mutex> hold(seen.lock);
        seen.lines.push_back(std::string(kind) + " " + std::string(data, length) + " " +
                             (ip == inet_addr("127.0.0.1") && port != 0 ? "from the sender" : "from elsewhere"));
        return 0;
    }
    static int server(const char* data, u32 length, u32 ip, u16 port) { return note("server", data, length, ip, port); }
    static int reliable(char* data, u32 length, u32 ip, u16 port) { return note("reliable", data, length, ip, port); }
    static int client(const char* data, u32 length, u32 ip, u16 port) { return note("client", data, length, ip, port); }
};

// Datagrams go by their first byte; one starting 0x00 and an empty one are dropped and the socket
// goes on receiving, with one buffer of the UDP pool out at a time.
TEST_F(EmuleModule, UdpDatagramsGoByTheirFirstByte) {
    static const EMULE_UDP_HANDLERS handlers = {UdpSeen::server, UdpSeen::reliable, UdpSeen::client};
    UdpSeen& seen = UdpSeen::get();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    on_engine([] {
        emule_udp_set_handlers(&handlers);
        return 0;
    });
    const Ports p = ports();
    ASSERT_NE(p.udp, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.udp);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    const std::vector<std::string> datagrams = {std::string("\x00zero", 5), "", "\xE3server-udp", "\xF1reliable",
                                                "\xC5" "client", "\x7Fother", "\xC5" "again"};
    for (const std::string& d : datagrams) {
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        usleep(20000);
    }
    close(fd);
    ASSERT_TRUE(wait_until([&seen] {
        std::lock_guard<std::mutex> hold(seen.lock);
        return seen.lines.size() >= 4;
    }));
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.lines, (std::vector<std::string>{"server server-udp from the sender",
                                                         "reliable \xF1reliable from the sender",
                                                         "client client from the sender",
                                                         "client again from the sender"}));
    }
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pool_live_count(EMULE_POOL_UDP_BUFFER)); }), 1)
        << "only the posted receive holds a buffer";
    on_engine([] {
        emule_udp_set_handlers(nullptr);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

// A peer that connects gets a passive device whose first packet reaches the eDonkey handler with
// that device; a stranger that then sends garbage is closed (no pipe to tell).
TEST_F(EmuleModule, IncomingConnectionsReachTheHandlerWithTheirDevice) {
    PipeRecord::get().clear();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    on_engine([] {
        emule_pipe_device_set_handlers(kxm_test::TestHandlers::table());
        return 0;
    });
    const Ports p = ports();
    ASSERT_NE(p.tcp, 0);
    const int fd = kxm_test::connect_loopback(p.tcp);
    ASSERT_GE(fd, 0);
    const std::string hello_hex = kxm_test::emule_python(
        "print(c.packet(c.EDONKEY, c.OP_HELLO, c.hello_body(bytes(16), 0x0100007F, 4662, "
        "[(b'\\x01', c.STRING, b'visitor')])).hex())");
    const std::vector<u8> hello = kxm_test::from_hex(hello_hex.substr(0, hello_hex.size() - 1));
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(wait_until([] { return PipeRecord::get().packet_count() == 1; }));
    const PipeRecord::Packet got = PipeRecord::get().read<PipeRecord::Packet>([](PipeRecord& r) { return r.packets[0]; });
    EXPECT_EQ(got.protocol, 0xE3);
    EXPECT_EQ(got.opcode, 0x01);
    EXPECT_EQ(std::vector<u8>(hello.begin() + 5, hello.end()), got.bytes) << "the packet whole, from the opcode on";
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pipe_device_live_count()); }), 1);

    const char garbage[] = "\x10\x20\x30\x40\x50\x60";
    ASSERT_EQ(write(fd, garbage, 6), 6);
    bool closed = false;
    kxm_test::read_until_close(fd, 5000, &closed);
    EXPECT_TRUE(closed) << "a device without a pipe closes on a bad head";
    close(fd);
    EXPECT_TRUE(wait_until([] { return on_engine([] { return static_cast<int>(emule_pipe_device_live_count()); }) == 0; }));
    on_engine([] {
        emule_pipe_device_set_handlers(nullptr);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);
}

}  // namespace
