// test-labels: integration slow
// The reliable UDP end to end on 127.0.0.1: the box's module registers at the rendezvous stand-in
// (tests/support/rendezvous.py) named by its settings, a socket device over the reliable UDP finds
// the low-id peer stand-in (tests/support/emule_udt_peer.py) through it, and 1 MiB goes each way
// while the peer drops every 7th datagram and holds some back behind the next; the counts of what
// each side got bound the resends. Through the same stand-ins: a peer silent for a minute of the
// test clock gets bounded resends, and take-over attempts from a third address change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/sha1.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/engine/emule/emule_udt_env.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_clock.h"

namespace {

using kxm_test::emule_hash;
using kxm_test::JsonLineControl;
using kxm_test::JsonValue;
using kxm_test::on_engine;
using kxm_test::Python3Server;
using kxm_test::wait_until;

constexpr u32 kStream = 1 << 20;
constexpr u32 kChunk = 16384;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

u8 pattern_byte(u64 offset) { return static_cast<u8>((offset * 131 + 7) % 251); }

// "name=PORT ..." of a stand-in's first line.
u16 port_named(const std::string& line, const std::string& name) {
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (word.rfind(name + "=", 0) == 0) return static_cast<u16>(std::stoul(word.substr(name.size() + 1)));
    return 0;
}

std::string launcher(const std::string& script, const std::string& arguments) {
    const std::string path = kxm_test::source_path("tests/support/" + script);
    return "import runpy, sys\nsys.argv = ['" + path + "', sys.argv[1]" + arguments + "]\nrunpy.run_path('" + path +
           "', run_name='__main__')\n";
}

// A rendezvous stand-in and its ports.
struct Rendezvous {
    Python3Server server{launcher("rendezvous.py", "").c_str(), 120};
    u16 udp = port_named(server.first_line(), "udp");
    u16 control = port_named(server.first_line(), "control");
};

std::string settings_for(const std::string& dir, u16 rendezvous_port) {
    return "system.system_path=" + dir + "\nemule.nat_server_host=127.0.0.1\nemule.nat_server_port=" +
           std::to_string(rendezvous_port) + "\nemule.enable_server=0\nemule.enable_kad=0\n";
}

// The box's end: sends the pattern in 16-KiB sends, one after the other, and takes what comes.
struct Stream {
    EMULE_SOCKET_DEVICE* device = nullptr;
    std::vector<char> out;
    u32 sent = 0;
    std::vector<char> chunk = std::vector<char>(kChunk);
    std::vector<u8> received;
    u32 expect = kStream;
    int connect_result = 1;
    int errors = 0;
    bool closed = false;

    static Stream* of(void* user) { return static_cast<Stream*>(user); }
    void send_next() {
        if (sent >= out.size()) return;
        const u32 n = std::min<u32>(kChunk, static_cast<u32>(out.size()) - sent);
        if (emule_socket_device_send(device, out.data() + sent, n) == SUCCESS) sent += n;
    }
    void recv_next() {
        if (received.size() >= expect) return;
        const u32 n = std::min<u32>(kChunk, expect - static_cast<u32>(received.size()));
        emule_socket_device_recv(device, chunk.data(), n, 1);
    }
    static int on_connect(void* user, int result) {
        Stream* s = of(user);
        s->connect_result = result;
        if (result != SUCCESS) return SUCCESS;
        s->send_next();
        s->recv_next();
        return SUCCESS;
    }
    static int on_send(void* user, char*, u32, int result) {
        if (result == SUCCESS) of(user)->send_next();
        return SUCCESS;
    }
    static int on_recv(void* user, char* buffer, u32 length, int result) {
        Stream* s = of(user);
        if (result != SUCCESS) return SUCCESS;
        s->received.insert(s->received.end(), buffer, buffer + length);
        s->recv_next();
        return SUCCESS;
    }
    static int on_close(void* user) {
        of(user)->closed = true;
        return SUCCESS;
    }
    static int on_error(void* user, int) {
        of(user)->errors++;
        return SUCCESS;
    }
};

const EMULE_SOCKET_DEVICE_CALLBACK_TABLE kStreamCallbacks = {Stream::on_connect, Stream::on_send, Stream::on_recv,
                                                             Stream::on_recv,    Stream::on_close, Stream::on_error};

// The low-id peer stand-in with its switches (python list items, e.g. ", '--silent'").
struct UdtPeer {
    UdtPeer(u16 rendezvous_port, const std::vector<u8>& hash, u32 send, u32 expect, const std::string& switches)
        : server(launcher("emule_udt_peer.py", ", '" + std::to_string(rendezvous_port) + "', '" +
                                                   kxm_test::to_hex(hash) + "', '" + std::to_string(send) + "', '" +
                                                   std::to_string(expect) + "'" + switches)
                     .c_str(),
                 120),
          udp(port_named(server.first_line(), "udp")) {
        control_ok = state.connect_to(port_named(server.first_line(), "control"));
    }
    JsonValue status() { return state.command("{\"op\": \"state\"}"); }
    i64 number(const char* key) {
        JsonValue s = status();
        json_object* field = kxm_test::json_field(s.get(), key);
        return field != nullptr ? json_object_get_int64(field) : -1;
    }
    // One of the peer's counts of datagrams; 0 when none came.
    i64 count(const char* key) {
        JsonValue s = status();
        json_object* field = kxm_test::json_field(kxm_test::json_field(s.get(), "counts"), key);
        return field != nullptr ? json_object_get_int64(field) : 0;
    }
    Python3Server server;
    u16 udp;
    JsonLineControl state;
    bool control_ok = false;
};

class EmuleUdtStream : public kxm_test::EngineTest {
protected:
    // The engine on the rendezvous stand-in; once the peer registered too, the box's socket device
    // connects to it over the reliable UDP with the pattern of `bytes` to send.
    void connect_through(const Rendezvous& rendezvous, const std::vector<u8>& peer_hash, u32 bytes) {
        ASSERT_NE(rendezvous.udp, 0) << rendezvous.server.first_line();
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), settings_for(dir_.path(), rendezvous.udp)));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        JsonLineControl server_state;
        ASSERT_TRUE(server_state.connect_to(rendezvous.control));
        // The peer registered first: the box's SYNC2 finds it.
        ASSERT_TRUE(wait_until([&] {
            JsonValue s = server_state.command("{\"op\": \"state\"}");
            json_object* registered = kxm_test::json_field(s.get(), "registered");
            return registered != nullptr && json_object_object_length(registered) >= 2;
        }));
        stream_.out.resize(bytes);
        for (u32 i = 0; i < bytes; ++i) stream_.out[i] = static_cast<char>(pattern_byte(i));
        ASSERT_EQ(on_engine([this, &peer_hash] {
                      int ret = emule_socket_device_create(&stream_.device, 1, nullptr, &kStreamCallbacks, &stream_);
                      if (ret != SUCCESS) return ret;
                      return emule_socket_device_connect(stream_.device, 0, 0, peer_hash.data());
                  }),
                  SUCCESS);
        ASSERT_TRUE(wait_until([this] { return on_engine([this] { return stream_.connect_result; }) != 1; }, 20000));
        ASSERT_EQ(on_engine([this] { return stream_.connect_result; }), SUCCESS);
    }
    int received() { return on_engine([this] { return static_cast<int>(stream_.received.size()); }); }
    // Bytes of what the box got that are not the peer's pattern.
    int wrong_bytes() {
        return on_engine([this] {
            int n = 0;
            for (size_t i = 0; i < stream_.received.size(); ++i) n += stream_.received[i] != pattern_byte(i) ? 1 : 0;
            return n;
        });
    }
    void TearDown() override {
        on_engine([this] {
            if (stream_.device != nullptr) emule_socket_device_close(stream_.device);
            return 0;
        });
        wait_until([this] { return on_engine([this] { return stream_.device == nullptr || stream_.closed ? 1 : 0; }) == 1; });
        on_engine([this] {
            if (stream_.device != nullptr) emule_socket_device_destroy(stream_.device);
            return 0;
        });
        EngineTest::TearDown();
        kxm_test::TestClock::uninstall();
    }
    Stream stream_;
};

TEST_F(EmuleUdtStream, OneMebibyteEachWayThroughTheRendezvousServer) {
    Rendezvous rendezvous;
    const std::vector<u8> peer_hash = emule_hash(9);
    UdtPeer peer(rendezvous.udp, peer_hash, kStream, kStream, ", '--drop', '7', '--reorder', '5'");
    ASSERT_TRUE(peer.control_ok) << peer.server.first_line();
    ASSERT_NO_FATAL_FAILURE(connect_through(rendezvous, peer_hash, kStream));
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<u32>(received()) == kStream && peer.number("received") == kStream; }, 100000))
        << "box got " << received() << ", peer got " << peer.number("received");

    // What the box got is the peer's pattern, in order.
    EXPECT_EQ(wrong_bytes(), 0);
    // What the peer got is the box's.
    u8 digest[20];
    sha1_digest(reinterpret_cast<const u8*>(stream_.out.data()), kStream, digest);
    JsonValue s = peer.status();
    EXPECT_EQ(std::string(json_object_get_string(kxm_test::json_field(s.get(), "received_sha1"))),
              kxm_test::to_hex(digest, 20));
    // The box's DATA as the peer counted them: 816 segments, the dropped seventh resent, not more
    // than twice over.
    json_object* counts = kxm_test::json_field(s.get(), "counts");
    const i64 data_in = json_object_get_int64(kxm_test::json_field(counts, "in:ea"));
    EXPECT_GT(json_object_get_int64(kxm_test::json_field(counts, "dropped_in")), 100) << "the losses happened";
    EXPECT_GT(json_object_get_int64(kxm_test::json_field(counts, "dropped_out")), 100);
    EXPECT_GE(data_in, 816);
    EXPECT_LE(data_in, 2 * 816) << "resends beyond the losses";
    EXPECT_EQ(on_engine([this] { return stream_.errors; }), 0);
}

// The peer goes silent once connected: over a minute of the test clock the box's DATA reaches it
// only as often as the doubling time-out allows (1.7, 3.4, 6.9, 13.8, 27.5 s), never every tick.
TEST_F(EmuleUdtStream, SilentPeerGetsBoundedResends) {
    Rendezvous rendezvous;
    const std::vector<u8> peer_hash = emule_hash(13);
    UdtPeer peer(rendezvous.udp, peer_hash, 0, kStream, ", '--silent'");
    ASSERT_TRUE(peer.control_ok) << peer.server.first_line();
    kxm_test::TestClock::install();
    ASSERT_NO_FATAL_FAILURE(connect_through(rendezvous, peer_hash, 100));
    ASSERT_TRUE(wait_until([&] { return peer.count("in:ea") >= 1; }));
    for (int second = 0; second < 60; ++second) {
        kxm_test::TestClock::advance(1000);
        pause_ms(40);
    }
    std::string queue;
    on_engine([&] {
        const auto* udt = static_cast<const EMULE_UDT_DEVICE*>(stream_.device->transport);
        const EMULE_UDT_SEND_QUEUE* q = udt->send_queue;
        queue = "timeout " + std::to_string(q->timeout) + " backoff " + std::to_string(q->backoff) + " in flight " +
                std::to_string(list_size(&q->in_flight)) + " pending " + std::to_string(list_size(&q->pending)) +
                " state " + std::to_string(udt->state);
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return peer.count("in:ea") >= 5; })) << peer.count("in:ea") << " DATA in a minute, " << queue;
    pause_ms(300);
    EXPECT_LE(peer.count("in:ea"), 7) << "more resends in a minute than the doubling time-out allows";
    // Keep-alives every 20 s besides, and the traversal's ping.
    EXPECT_LE(peer.count("in:e2"), 6);
}

// While a stream runs, a third address sends what the peer would: PING with the peer's hash and
// the connection id, keep-alive, DATA, ACK with a closed window, a SYNC2 answer, NAT failed. The
// box answers none of it and keeps the peer's address: both ends get their bytes, and more sent
// after the attempts still reach the peer.
TEST_F(EmuleUdtStream, TakeOverFromAThirdAddressChangesNothing) {
    constexpr u32 kPart = 64 * 1024;
    Rendezvous rendezvous;
    const std::vector<u8> peer_hash = emule_hash(17);
    UdtPeer peer(rendezvous.udp, peer_hash, kPart, 2 * kPart, ", '--third'");
    ASSERT_TRUE(peer.control_ok) << peer.server.first_line();
    stream_.expect = kPart;
    ASSERT_NO_FATAL_FAILURE(connect_through(rendezvous, peer_hash, kPart));
    ASSERT_TRUE(wait_until([&] { return peer.count("third:out") >= 18; }, 20000)) << "no attempts made";
    ASSERT_TRUE(wait_until([&] { return static_cast<u32>(received()) == kPart && peer.number("received") == kPart; },
                           30000))
        << "box got " << received() << ", peer got " << peer.number("received");
    EXPECT_EQ(on_engine([&] {
                  const auto* udt = static_cast<const EMULE_UDT_DEVICE*>(stream_.device->transport);
                  return udt->peer_ip == kxm_test::loopback(1) && udt->peer_port == peer.udp &&
                                 udt->state == EMULE_UDT_STATE_CONNECTED
                             ? 1
                             : 0;
              }),
              1);
    // More after the attempts: still to the peer.
    on_engine([this] {
        stream_.out.resize(2 * kPart);
        for (u32 i = kPart; i < 2 * kPart; ++i) stream_.out[i] = static_cast<char>(pattern_byte(i));
        stream_.send_next();
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return peer.number("received") == 2 * kPart; }, 30000)) << peer.number("received");
    EXPECT_EQ(wrong_bytes(), 0);
    EXPECT_EQ(peer.count("third:in"), 0) << "the box answered the third address";
    EXPECT_EQ(on_engine([this] { return stream_.errors; }), 0);
}

// A pipe whose low-id source carries a user hash of the eMule kind connects over the reliable UDP
// through the rendezvous server, and the client protocol runs over it: the hello, its answer, the
// file requests, the file status and the start upload request that follows it.
class EmuleUdtPipe : public kxm_test::EmuleDataTest {
protected:
    void SetUp() override {
        ASSERT_NE(rendezvous_.udp, 0);
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), settings_for(dir_.path(), rendezvous_.udp)));
        kxm_test::EmuleDataTest::SetUp();
    }
    void TearDown() override {
        if (pipe_ != nullptr) on_engine([&] { return emule_pipe_close(pipe_); });
        pipe_ = nullptr;
        kxm_test::EmuleDataTest::TearDown();
    }
    Rendezvous rendezvous_;
    kxm_test::TestSource source_;
    PIPE_INTERFACE iface_ = {};
    EMULE_PIPE* pipe_ = nullptr;
};

std::string le_hex(u64 value, u32 bytes) {
    std::vector<u8> out;
    for (u32 i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
    return kxm_test::to_hex(out);
}

std::string packet_step(u8 protocol, u8 opcode, const std::string& hex) {
    return "{\"packet\": [" + std::to_string(protocol) + ", " + std::to_string(opcode) + ", \"" + hex + "\"]}";
}

TEST_F(EmuleUdtPipe, ClientProtocolRunsOverTheReliableUdp) {
    const u32 size = 3 * 16384;
    const std::vector<u8> data = kxm_test::random_bytes(size, 5);
    const std::string src = folder() + "src.bin";
    ASSERT_TRUE(kxm_test::write_file(src, data));
    const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(src);
    ED2K_LINK link = kxm_test::make_link("got.bin", size, h.file_hash);
    ASSERT_EQ(create_dm(link), SUCCESS);
    const std::vector<u8> peer_hash = emule_hash(11);
    // The hello answer: hash, client id, port, one u32 tag 0xFA (options), server address and port.
    const std::string hello_answer = std::string(32, 'a') + le_hex(5, 4) + le_hex(4662, 2) + le_hex(1, 4) + "03" +
                                     le_hex(1, 2) + "fa" + le_hex(0x04003200, 4) + le_hex(0, 4) + le_hex(0, 2);
    const std::string hash_hex = kxm_test::to_hex(h.file_hash);
    const std::vector<std::string> steps = {
        "{\"read_packet\": 1}",  // hello
        packet_step(0xE3, 0x4C, hello_answer),
        "{\"read_packet\": 1}",  // request file name
        packet_step(0xE3, 0x59, hash_hex + le_hex(7, 2) + kxm_test::to_hex(std::vector<u8>{'g', 'o', 't', '.', 'b', 'i', 'n'})),
        "{\"read_packet\": 1}",  // set requested file
        "{\"read_packet\": 1}",  // request sources
        packet_step(0xE3, 0x50, hash_hex + "0000"),  // file status: the whole file
        "{\"read_packet\": 1}",
        "{\"read_packet\": 1}",
        "{\"read_packet\": 1}",
        "{\"hold\": 30}",
    };
    std::string script = "{\"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) script += (i > 0 ? ", " : "") + steps[i];
    script += "]}";
    kxm_test::TempDir logs;
    const std::string log = logs.file("peer.log");
    Python3Server peer(launcher("emule_udt_peer.py", ", '" + std::to_string(rendezvous_.udp) + "', '" +
                                                         kxm_test::to_hex(peer_hash) + "', '0', '100000000', '--serve', '" +
                                                         script + "', '" + log + "'")
                           .c_str(),
                       120);
    ASSERT_NE(port_named(peer.first_line(), "udp"), 0) << peer.first_line();
    JsonLineControl server_state;
    server_state.connect_to(rendezvous_.control);
    ASSERT_TRUE(wait_until([&] {
        JsonValue st = server_state.command("{\"op\": \"state\"}");
        json_object* registered = kxm_test::json_field(st.get(), "registered");
        return registered != nullptr && json_object_object_length(registered) >= 2;
    }));
    // A low id on no server of the box's: only the reliable UDP reaches it.
    source_.resource.client_id = 5;
    source_.resource.port = 4662;
    memcpy(source_.resource.user_hash, peer_hash.data(), 16);
    ASSERT_EQ(on_engine([&] {
                  pi_init_pipe_interface(&iface_, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
                  int ret = emule_pipe_create(&pipe_, &iface_, source_.head(), dm_);
                  return ret == SUCCESS ? emule_pipe_open(pipe_) : ret;
              }),
              SUCCESS);
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_udt_device_count()); }), 1);
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_until(
        [&] {
            std::istringstream text(kxm_test::read_file_text(log));
            std::string line;
            lines.clear();
            while (std::getline(text, line)) lines.push_back(line);
            return lines.size() >= 8;
        },
        30000))
        << lines.size() << " lines";
    EXPECT_EQ(lines[0], "connected");
    EXPECT_EQ(lines[1].rfind("packet e3 01 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "packet e3 58 " + std::to_string(16 + 2 + 1 + 2)) << "request file name";
    EXPECT_EQ(lines[3], "packet e3 4f 16") << "set requested file";
    EXPECT_EQ(lines[4], "packet c5 81 16") << "request sources";
    // After the file status the pipe goes on: the AICH root request, the cancel of a session left
    // from before and the start upload request.
    EXPECT_EQ(lines[6], "packet e3 56 0") << lines[5];
    EXPECT_EQ(lines[7], "packet e3 54 16");
    JsonValue st = server_state.command("{\"op\": \"state\"}");
    json_object* counts = kxm_test::json_field(kxm_test::json_field(st.get(), "counts"), "udp");
    EXPECT_EQ(json_object_get_int64(kxm_test::json_field(counts, std::to_string(0xE9).c_str())), 1)
        << "one SYNC2 from the box";
}

}  // namespace
