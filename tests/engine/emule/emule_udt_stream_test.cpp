// test-labels: integration slow
// The reliable UDP end to end on 127.0.0.1: the box's module registers at the rendezvous stand-in
// (tests/support/rendezvous.py) named by its settings, a socket device over the reliable UDP finds
// the low-id peer stand-in (tests/support/emule_udt_peer.py) through it, and 1 MiB goes each way
// while the peer drops every 7th datagram and holds some back behind the next; the counts of what
// each side got bound the resends.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/sha1.h"
#include "tests/engine/emule/emule_udt_env.h"
#include "tests/support/hubsim.h"

namespace {

using kxm_test::emule_hash;
using kxm_test::JsonLineControl;
using kxm_test::JsonValue;
using kxm_test::on_engine;
using kxm_test::Python3Server;
using kxm_test::wait_until;

constexpr u32 kStream = 1 << 20;
constexpr u32 kChunk = 16384;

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

// The box's end: sends the pattern in 16-KiB sends, one after the other, and takes what comes.
struct Stream {
    EMULE_SOCKET_DEVICE* device = nullptr;
    std::vector<char> out;
    u32 sent = 0;
    std::vector<char> chunk = std::vector<char>(kChunk);
    std::vector<u8> received;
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
        if (received.size() >= kStream) return;
        const u32 n = std::min<u32>(kChunk, kStream - static_cast<u32>(received.size()));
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

class EmuleUdtStream : public kxm_test::EngineTest {
protected:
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
    }
    Stream stream_;
};

TEST_F(EmuleUdtStream, OneMebibyteEachWayThroughTheRendezvousServer) {
    Python3Server rendezvous(launcher("rendezvous.py", "").c_str(), 120);
    const u16 rendezvous_port = port_named(rendezvous.first_line(), "udp");
    const u16 rendezvous_control = port_named(rendezvous.first_line(), "control");
    ASSERT_NE(rendezvous_port, 0) << rendezvous.first_line();
    const std::vector<u8> peer_hash = emule_hash(9);
    const std::string size = std::to_string(kStream);
    Python3Server peer(launcher("emule_udt_peer.py", ", '" + std::to_string(rendezvous_port) + "', '" +
                                                         kxm_test::to_hex(peer_hash) + "', '" + size + "', '" + size +
                                                         "', '--drop', '7', '--reorder', '5'")
                           .c_str(),
                       120);
    const u16 peer_control = port_named(peer.first_line(), "control");
    ASSERT_NE(peer_control, 0) << peer.first_line();
    JsonLineControl peer_state;
    peer_state.connect_to(peer_control);
    JsonLineControl server_state;
    server_state.connect_to(rendezvous_control);

    ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                     "system.system_path=" + dir_.path() +
                                         "\nemule.nat_server_host=127.0.0.1\nemule.nat_server_port=" +
                                         std::to_string(rendezvous_port) + "\nemule.enable_server=0\nemule.enable_kad=0\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // The peer registered first: the box's SYNC2 finds it.
    ASSERT_TRUE(wait_until([&] {
        JsonValue s = server_state.command("{\"op\": \"state\"}");
        json_object* registered = kxm_test::json_field(s.get(), "registered");
        return registered != nullptr && json_object_object_length(registered) >= 2;
    }));
    stream_.out.resize(kStream);
    for (u32 i = 0; i < kStream; ++i) stream_.out[i] = static_cast<char>(pattern_byte(i));
    ASSERT_EQ(on_engine([this, &peer_hash] {
                  int ret = emule_socket_device_create(&stream_.device, 1, nullptr, &kStreamCallbacks, &stream_);
                  if (ret != SUCCESS) return ret;
                  return emule_socket_device_connect(stream_.device, 0, 0, peer_hash.data());
              }),
              SUCCESS);
    ASSERT_TRUE(wait_until([this] { return on_engine([this] { return stream_.connect_result; }) != 1; }, 20000));
    ASSERT_EQ(on_engine([this] { return stream_.connect_result; }), SUCCESS);

    auto peer_number = [&](const char* key) {
        JsonValue s = peer_state.command("{\"op\": \"state\"}");
        json_object* field = kxm_test::json_field(s.get(), key);
        return field != nullptr ? json_object_get_int64(field) : -1;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return on_engine([this] { return stream_.received.size() == kStream ? 1 : 0; }) == 1 &&
                   peer_number("received") == kStream;
        },
        100000))
        << "box got " << on_engine([this] { return static_cast<int>(stream_.received.size()); }) << ", peer got "
        << peer_number("received");

    // What the box got is the peer's pattern, in order.
    const u32 wrong = on_engine([this] {
        u32 n = 0;
        for (u32 i = 0; i < kStream; ++i) n += stream_.received[i] != pattern_byte(i) ? 1 : 0;
        return static_cast<int>(n);
    });
    EXPECT_EQ(wrong, 0u);
    // What the peer got is the box's.
    u8 digest[20];
    sha1_digest(reinterpret_cast<const u8*>(stream_.out.data()), kStream, digest);
    JsonValue s = peer_state.command("{\"op\": \"state\"}");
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

}  // namespace
