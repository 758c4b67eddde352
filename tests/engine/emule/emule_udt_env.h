// The reliable-UDP suites' environment: an engine started through kx_init whose reliable-UDP
// datagrams are caught by a fake socket (the module's send seam) instead of going out, a socket
// device of the test over the reliable UDP with a recording callback table, and datagrams made as
// a peer or the rendezvous server would send them, handed to the dispatcher in a UDP buffer.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_nat_server.h"
#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/support/engine_env.h"
#include "tests/support/test_clock.h"

namespace kxm_test {

// What went out, in order. Engine thread only (read through on_engine).
struct SentDatagram {
    std::vector<u8> bytes;
    u32 ip;
    u16 port;
    u32 limited;
    u32 at_ms;  // the engine clock when it went out
    u8 opcode() const { return bytes.size() > 5 ? bytes[5] : 0; }
    u32 word(size_t at) const {
        return bytes.size() >= at + 4 ? static_cast<u32>(bytes[at]) | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                            static_cast<u32>(bytes[at + 3]) << 24
                                      : 0;
    }
    u32 segment() const { return word(10); }
    u32 window() const { return word(14); }
    u32 payload_length() const { return bytes.size() > 14 ? static_cast<u32>(bytes.size() - 14) : 0; }
};

struct FakeSocket {
    std::vector<SentDatagram> sent;
    static FakeSocket& get() {
        static FakeSocket s;
        return s;
    }
    static int send(char* datagram, u32 length, u32 ip, u16 port, u32 limited) {
        u32 now = 0;
        yb_time_ms(&now);
        SentDatagram d{std::vector<u8>(datagram, datagram + length), ip, port, limited, now};
        get().sent.push_back(d);
        yb_free(datagram);
        return SUCCESS;
    }
};

// What the socket device's user heard. Engine thread only.
struct UdtUser {
    EMULE_SOCKET_DEVICE* device = nullptr;
    std::vector<int> connects;
    std::vector<int> errors;
    std::vector<std::pair<u32, int>> sends;  // length, result
    std::vector<u8> received;
    std::vector<int> recv_results;
    int closes = 0;
    std::vector<char> recv_buffer;
    u32 recv_size = 0;  // re-armed with this many bytes after each receive; 0 stops
    std::vector<std::vector<char>> send_buffers;

    static UdtUser* of(void* user) { return static_cast<UdtUser*>(user); }
    static int on_connect(void* user, int result) {
        of(user)->connects.push_back(result);
        return SUCCESS;
    }
    static int on_send(void* user, char*, u32 length, int result) {
        of(user)->sends.push_back({length, result});
        return SUCCESS;
    }
    static int on_recv(void* user, char* buffer, u32 length, int result) {
        UdtUser* u = of(user);
        u->recv_results.push_back(result);
        if (result != SUCCESS) return SUCCESS;
        u->received.insert(u->received.end(), buffer, buffer + length);
        if (u->recv_size != 0) u->arm();
        return SUCCESS;
    }
    static int on_close(void* user) {
        of(user)->closes++;
        return SUCCESS;
    }
    static int on_error(void* user, int error) {
        of(user)->errors.push_back(error);
        return SUCCESS;
    }
    int arm() {
        recv_buffer.assign(recv_size, 0);
        return emule_socket_device_recv(device, recv_buffer.data(), recv_size, 1);
    }
    EMULE_UDT_DEVICE* udt() const { return static_cast<EMULE_UDT_DEVICE*>(device->transport); }
    // The caller's bytes stay alive here until the test ends.
    int send(const std::vector<u8>& bytes) {
        send_buffers.emplace_back(bytes.begin(), bytes.end());
        return emule_socket_device_send(device, send_buffers.back().data(), static_cast<u32>(bytes.size()));
    }
};

inline const EMULE_SOCKET_DEVICE_CALLBACK_TABLE kUdtUserCallbacks = {
    UdtUser::on_connect, UdtUser::on_send, UdtUser::on_recv, UdtUser::on_recv, UdtUser::on_close, UdtUser::on_error};

inline u32 loopback(u8 last) { return htonl(0x7F000000u | last); }

// Datagrams as the other side writes them.
inline std::vector<u8> udt_packet(u8 opcode, const std::vector<u8>& body) {
    std::vector<u8> out = {0xF1};
    const u32 length = static_cast<u32>(body.size() + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(length >> (8 * i)));
    out.push_back(opcode);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
inline void put_u32(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}
inline std::vector<u8> peer_ping(const std::vector<u8>& hash, u32 conn) {
    std::vector<u8> body = hash;
    put_u32(body, conn);
    return udt_packet(0xE2, body);
}
inline std::vector<u8> peer_data(u32 conn, u32 segment, const std::vector<u8>& payload) {
    std::vector<u8> body;
    put_u32(body, conn);
    put_u32(body, segment);
    body.insert(body.end(), payload.begin(), payload.end());
    return udt_packet(0xEA, body);
}
inline std::vector<u8> peer_ack(u32 conn, u32 segment, u32 window) {
    std::vector<u8> body;
    put_u32(body, conn);
    put_u32(body, segment);
    put_u32(body, window);
    return udt_packet(0xEB, body);
}
// The server's SYNC2 answer: ip in network order, port big-endian.
inline std::vector<u8> sync2_answer(u32 ip, u16 port, const std::vector<u8>& hash) {
    std::vector<u8> body(reinterpret_cast<const u8*>(&ip), reinterpret_cast<const u8*>(&ip) + 4);
    body.push_back(static_cast<u8>(port >> 8));
    body.push_back(static_cast<u8>(port));
    body.insert(body.end(), hash.begin(), hash.end());
    put_u32(body, 0);
    return udt_packet(0xE9, body);
}
inline std::vector<u8> nat_failed(const std::vector<u8>& hash) {
    std::vector<u8> body = {1};
    body.insert(body.end(), hash.begin(), hash.end());
    return udt_packet(0xE5, body);
}

// A user hash of the eMule kind (byte 5 14, byte 14 'o').
inline std::vector<u8> emule_hash(u8 seed) {
    std::vector<u8> h(16);
    for (int i = 0; i < 16; ++i) h[i] = static_cast<u8>(seed + i * 7);
    h[5] = 14;
    h[14] = 0x6F;
    return h;
}

// On the engine thread: the datagram through the dispatcher in a buffer of the UDP pool, freed
// unless a segment kept it. 1 when kept.
inline int feed(const std::vector<u8>& bytes, u32 ip, u16 port) {
    char* buffer = nullptr;
    if (emule_get_udp_buffer_slip(&buffer) != SUCCESS) return -1;
    memcpy(buffer, bytes.data(), bytes.size());
    emule_recv_udt_cmd(&buffer, static_cast<u32>(bytes.size()), ip, port);
    if (buffer == nullptr) return 1;
    emule_free_udp_buffer_slip(buffer);
    return 0;
}

constexpr u16 kNatPort = 42004;  // the rendezvous server the settings name (nothing listens)
constexpr u16 kPeerPort = 40001;

class UdtEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        TestClock::install();
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), "system.system_path=" + dir_.path() + "\nemule.nat_server_host=" + nat_host() + "\nemule.nat_server_port=" + std::to_string(kNatPort) +
                            "\nemule.enable_server=0\nemule.enable_kad=0\n" + extra_settings()));
        install_fake();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    void TearDown() override {
        on_engine([this] {
            if (user_.device != nullptr && !closed_) emule_socket_device_close(user_.device);
            return 0;
        });
        wait_until([this] { return on_engine([this] { return user_.device == nullptr || user_.closes > 0 ? 1 : 0; }) == 1; });
        on_engine([this] {
            if (user_.device != nullptr) emule_socket_device_destroy(user_.device);
            user_.device = nullptr;
            return 0;
        });
        EngineTest::TearDown();
        emule_udt_set_sender_for_test(nullptr);
        TestClock::uninstall();
    }
    virtual std::string extra_settings() { return ""; }
    virtual std::string nat_host() { return "127.0.0.1"; }
    // Before the engine starts, so that the first register is caught too.
    static void install_fake() {
        FakeSocket::get().sent.clear();
        emule_udt_set_sender_for_test(FakeSocket::send);
    }
    // A socket device over the reliable UDP connecting to hash_.
    int connect() {
        return on_engine([this] {
            int ret = emule_socket_device_create(&user_.device, 1, nullptr, &kUdtUserCallbacks, &user_);
            if (ret != SUCCESS) return ret;
            return emule_socket_device_connect(user_.device, 0, 0, hash_.data());
        });
    }
    // Connected by the peer's PING from 127.0.0.2:kPeerPort.
    void connect_and_open() {
        ASSERT_EQ(connect(), SUCCESS);
        on_engine([this] { return feed(peer_ping(hash_, conn()), peer_ip_, kPeerPort); });
        ASSERT_EQ(on_engine([this] { return user_.connects.size() == 1 ? user_.connects[0] : 99; }), SUCCESS);
        on_engine([] {
            FakeSocket::get().sent.clear();
            return 0;
        });
    }
    u32 conn() { return on_engine([this] { return static_cast<int>(user_.udt()->connection_id); }); }
    // Datagrams caught so far of an opcode (0: all), copied out.
    std::vector<SentDatagram> sent(u8 opcode = 0) {
        std::vector<SentDatagram> out;
        on_engine([&] {
            for (const auto& d : FakeSocket::get().sent)
                if (opcode == 0 || d.opcode() == opcode) out.push_back(d);
            return 0;
        });
        return out;
    }
    void clear_sent() {
        on_engine([] {
            FakeSocket::get().sent.clear();
            return 0;
        });
    }
    template <typename T>
    T queue_field(T EMULE_UDT_SEND_QUEUE::*field) {
        T value{};
        on_engine([&] {
            value = user_.udt()->send_queue->*field;
            return 0;
        });
        return value;
    }
    int feed_peer(const std::vector<u8>& bytes) {
        return on_engine([&] { return feed(bytes, peer_ip_, kPeerPort); });
    }

    UdtUser user_;
    bool closed_ = false;
    std::vector<u8> hash_ = emule_hash(3);
    u32 peer_ip_ = loopback(2);
};

}  // namespace kxm_test
