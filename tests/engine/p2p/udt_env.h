// Test environment of the reliable-UDP suites: an engine through the real start-up (PtlEngineTest)
// whose local address is pinned public, so that capability 0x40 means a direct reliable-UDP connect
// (type 5), and a streaming owner of PTL_DEVICEs on the engine thread: it sends a byte string in
// 16-KiB sends and stores what it receives to a file, and can stop reading.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/udt.h"
#include "platform/net_info.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/udt_peer.h"

namespace kxm_test {

constexpr u8 kNewUdtCapability = 0x40;  // a public peer with the new reliable UDP
constexpr u32 kStreamChunk = 16384;

// One connection's owner; every member but the atomics is the engine thread's.
struct UdtStream {
    PTL_DEVICE* device = nullptr;
    std::vector<u8> outgoing;
    size_t sent = 0;
    std::string recv_path;
    FILE* recv_file = nullptr;
    u64 wanted = 0;
    u64 received_bytes = 0;
    bool reading = true;
    bool recv_posted = false;
    u8 recv_buffer[kStreamChunk];
    std::atomic<int> connect_result{1};
    std::atomic<int> recv_error{0};
    std::atomic<int> recv_cmd_errors{0};
    std::atomic<u32> error_length{0};
    std::atomic<int> send_completions{0};
    std::atomic<bool> all_sent{false};
    std::atomic<bool> all_received{false};
    std::atomic<u64> received{0};

    ~UdtStream() {
        if (recv_file != nullptr) fclose(recv_file);
    }
    static UdtStream* of(PTL_DEVICE* device) { return static_cast<UdtStream*>(device->owner); }

    int send_next() {
        if (sent >= outgoing.size()) {
            all_sent = true;
            return SUCCESS;
        }
        u32 n = static_cast<u32>(std::min<size_t>(kStreamChunk, outgoing.size() - sent));
        u32 length = n;
        u32 head_room = 0;
        char* buffer = nullptr;
        int ret = ptl_malloc_cmd_buffer(&buffer, &length, &head_room, device->device_type);
        if (ret != SUCCESS) return ret;
        memcpy(buffer + head_room, outgoing.data() + sent, n);
        ret = ptl_send(device, buffer, length);
        if (ret != SUCCESS) {
            ptl_free_cmd_buffer(buffer);
            return ret;
        }
        sent += n;
        return SUCCESS;
    }
    int recv_next() {
        if (!reading || recv_posted || received_bytes >= wanted) return SUCCESS;
        const u32 n = static_cast<u32>(std::min<u64>(kStreamChunk, wanted - received_bytes));
        int ret = ptl_recv_data(device, reinterpret_cast<char*>(recv_buffer), n);
        recv_posted = ret == SUCCESS;
        return ret;
    }
    void start() {
        if (!recv_path.empty() && recv_file == nullptr) recv_file = fopen(recv_path.c_str(), "wb");
        send_next();
        recv_next();
    }

    static int on_connect(int result, PTL_DEVICE* device) {
        UdtStream* s = of(device);
        s->connect_result = result;
        if (result == SUCCESS) s->start();
        return SUCCESS;
    }
    static int on_send(int result, PTL_DEVICE* device, u32) {
        of(device)->send_completions++;
        if (result == SUCCESS) of(device)->send_next();
        return SUCCESS;
    }
    static int on_recv_cmd(int result, PTL_DEVICE* device, u32) {
        UdtStream* s = of(device);
        if (result != SUCCESS) {
            s->recv_cmd_errors++;
            s->recv_error = result;
        }
        return SUCCESS;
    }
    static int on_recv_data(int result, PTL_DEVICE* device, u32 length) {
        UdtStream* s = of(device);
        s->recv_posted = false;
        if (result != SUCCESS) {
            s->error_length = length;
            s->recv_error = result;
            return SUCCESS;
        }
        if (s->recv_file != nullptr) fwrite(s->recv_buffer, 1, length, s->recv_file);
        s->received_bytes += length;
        s->received = s->received_bytes;
        if (s->received_bytes >= s->wanted) {
            if (s->recv_file != nullptr) fflush(s->recv_file);
            s->all_received = true;
        }
        s->recv_next();
        return SUCCESS;
    }
    static int on_closed(PTL_DEVICE*) { return SUCCESS; }
};

inline const PTL_DEVICE_CALLBACKS kStreamCallbacks = {UdtStream::on_connect, UdtStream::on_send,
                                                      UdtStream::on_recv_cmd, UdtStream::on_recv_data,
                                                      nullptr,             UdtStream::on_closed};

inline u32 ipv4(const char* dotted) {
    in_addr a{};
    inet_aton(dotted, &a);
    return a.s_addr;
}

class UdtEngineTest : public PtlEngineTest {
protected:
    void TearDown() override {
        on_engine_if_running([&] {
            for (auto& s : streams_) close_stream(s.get());
            return 0;
        });
        PtlEngineTest::TearDown();
        g_accepting = nullptr;
    }
    // The engine started (extra settings lines), its local address pinned public.
    void start_public(const std::string& extra = "") {
        start(extra);
        on_engine([] {
            yb_set_local_ip(ipv4("203.0.113.7"));
            return 0;
        });
    }
    void on_engine_if_running(const std::function<int()>& fn) {
        if (is_asyn_frame_running()) on_engine(fn);
    }
    UdtStream* new_stream(const std::vector<u8>& outgoing, u64 wanted, const std::string& recv_path) {
        streams_.push_back(std::make_unique<UdtStream>());
        UdtStream* s = streams_.back().get();
        s->outgoing = outgoing;
        s->wanted = wanted;
        s->recv_path = recv_path;
        return s;
    }
    // ptl_connect of a new stream to the peer's UDP port as a public peer with the new UDT.
    int connect_stream(UdtStream* s, const std::string& peer_id, u16 udp_port) {
        return on_engine([&] {
            int ret = ptl_create_device(&s->device, s, &kStreamCallbacks);
            if (ret != SUCCESS) return ret;
            return ptl_connect(s->device, kNewUdtCapability, nullptr, 0, peer_id.c_str(), ipv4("127.0.0.1"), 0,
                               udp_port);
        });
    }
    static void close_stream(UdtStream* s) {
        if (s->device == nullptr) return;
        if (ptl_close_device(s->device) == SUCCESS) ptl_destroy_device(s->device);
        s->device = nullptr;
    }
    // Connections the passive side hands on go to this stream (once).
    static int accept_into_stream(PTL_DEVICE** slot, const u8*, u32, u8) {
        UdtStream* s = g_accepting;
        if (s == nullptr || s->device != nullptr) return SUCCESS;
        PTL_DEVICE* device = *slot;
        *slot = nullptr;
        device->owner = s;
        device->callbacks = &kStreamCallbacks;
        s->device = device;
        s->connect_result = device->connect_type;
        s->start();
        return SUCCESS;
    }
    void accept_next_into(UdtStream* s) {
        g_accepting = s;
        on_engine([] {
            ptl_regiest_p2p_accept_func(accept_into_stream);
            return 0;
        });
    }
    // The UDT device of a stream, on the engine thread.
    static UDT_DEVICE* udt(UdtStream* s) {
        return s->device != nullptr && s->device->device_type == PTL_DEVICE_UDT
                   ? static_cast<UDT_DEVICE*>(s->device->transport)
                   : nullptr;
    }

    static inline UdtStream* g_accepting = nullptr;
    std::vector<std::unique_ptr<UdtStream>> streams_;
};

// The first command a peer sends to the box's passive side: version 60, length 1 + 4, code 100.
inline std::string first_command_hex() { return "3c00000005000000" "64" "70696e67"; }

}  // namespace kxm_test
