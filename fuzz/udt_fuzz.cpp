// libFuzzer target: outside bytes as reliable-UDP packets. The first byte picks the path: the five
// packet readers and the bitmap reader over the rest, or a connected device (an engine started
// once, the device opened passively from 127.0.0.1:9, some data of its own in flight) fed the rest
// as a run of ACK and DATA packets, each behind a 2-byte length with its addressing made the
// device's. Nothing may be read past the bytes, and the device never holds more UDP buffers than
// its share nor more than the pool had.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_memory.h"
#include "engine/p2p/udt.h"
#include "engine/task/engine_api.h"
#include "engine/task/task_manager.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

void read_all(const char* data, u32 length) {
    UDT_SYN_PACKET syn;
    UDT_CONTROL_PACKET control;
    UDT_ACK_PACKET ack;
    UDT_DATA_PACKET packet;
    udt_extract_syn_packet(data, length, &syn);
    udt_extract_reset_packet(data, length, &control);
    udt_extract_nat_keepalive_packet(data, length, &control);
    if (udt_extract_ack_packet(data, length, &ack) == 0) {
        require(static_cast<u64>(ack.bit_count) <= static_cast<u64>(length - UDT_ACK_HEADER_SIZE) * 8);
        for (u32 i = 0; i < ack.bit_count && i < 4096; ++i) udt_ack_bit(&ack, i);
    }
    if (udt_extract_data_packet(data, length, &packet) == 0) {
        require(packet.payload_length == length - UDT_DATA_HEADER_SIZE);
        if (packet.payload_length > 0) {
            volatile char last = packet.payload[packet.payload_length - 1];
            (void)last;
        }
    }
}

struct Input {
    const u8* data;
    size_t size;
};

u32 g_peer_ip = 0;
constexpr u16 kPeerPort = 9;
constexpr u16 kPeerVport = 4242;
constexpr u32 kPeerHash = 0x1234567;
constexpr u32 kPeerIsn = 0xFFFFFF00u;

// Makes the packet one of the device's: its code and addressing.
void address(char* p, u32 length, u8 code, const UDT_DEVICE* device) {
    if (length < 13) return;
    p[4] = static_cast<char>(code);
    const u16 sender = kPeerVport, receiver = device->id.local_port;
    const u32 hash = kPeerHash;
    memcpy(p + 5, &sender, 2);
    memcpy(p + 7, &receiver, 2);
    memcpy(p + 9, &hash, 4);
}

struct DeviceCall {
    SYNC_CALL_PARAM call;
    Input input;
};

int run_device(SYNC_CALL_PARAM* record) {
    const Input* in = &reinterpret_cast<DeviceCall*>(record)->input;
    UDT_DEVICE* device = nullptr;
    if (udt_device_create(&device, 0, kPeerVport, kPeerHash, nullptr) != 0) return 0;
    udt_add_device(device);
    const UDT_SYN_PACKET syn = {UDT_SYN_REQUEST, kPeerVport, 0, kPeerHash, kPeerIsn, 0, 327680};
    udt_passive_connect(device, &syn, g_peer_ip, kPeerPort);
    char ack[UDT_ACK_HEADER_SIZE];
    const UDT_ACK_PACKET established = {kPeerVport, 0, kPeerHash, 327680, kPeerIsn + 1, device->initial_seq + 1, 0, 1,
                                        0, nullptr};
    udt_write_ack_packet(ack, &established);
    udt_handle_advance_ack_cmd(ack, sizeof ack, g_peer_ip, kPeerPort);
    void* own = nullptr;
    if (yb_malloc(UDT_DATA_HEADER_SIZE + 5000, &own) == 0 &&
        udt_device_send(device, static_cast<char*>(own), UDT_DATA_HEADER_SIZE + 5000, 0) != 0)
        yb_free(own);
    const u32 total_buffers = ptl_udp_buffer_left() + udt_device_held_buffers(device);
    size_t at = 1;
    while (at + 3 <= in->size) {
        const u32 n = static_cast<u32>(in->data[at] | (in->data[at + 1] << 8)) % 1600;
        const u8 kind = in->data[at + 2];
        at += 3;
        if (n > in->size - at) break;
        char* buffer = nullptr;
        if (ptl_malloc_udp_buffer(&buffer) != 0) break;
        memcpy(buffer, in->data + at, n);
        at += n;
        address(buffer, n, kind & 1 ? PTL_CMD_UDT_DATA : PTL_CMD_UDT_ACK, device);
        if (kind & 1) udt_handle_advance_data_cmd(&buffer, n, g_peer_ip, kPeerPort);
        else udt_handle_advance_ack_cmd(buffer, n, g_peer_ip, kPeerPort);
        ptl_free_udp_buffer(buffer);  // null when the device kept it
        require(udt_device_held_buffers(device) <= udt_buffer_share());
        require(ptl_udp_buffer_left() + udt_device_held_buffers(device) == total_buffers);
    }
    udt_device_close(device);
    record->result = 0;
    tm_signal_call(record);
    return 0;
}

void device_handler(SYNC_CALL_PARAM* record) { run_device(record); }

bool start_engine() {
    char folder[] = "/tmp/udt_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    const std::string cfg = std::string(folder) + "/download.cfg";
    FILE* f = fopen(cfg.c_str(), "w");
    if (f == nullptr) return false;
    fputs("emule.listen_ip=127.0.0.1\nemule.udp_socket_port=0\nemule.tcp_socket_port=0\nptl_setting.tcp_port=0\n"
          "ptl_setting.udp_port=0\np2p_setting.net_server_addr=127.0.0.1\np2p_setting.net_server_port=9\n"
          "ptl_setting.ping_server_addr=127.0.0.1\nptl_setting.ping_server_port=9\n",
          f);
    fclose(f);
    setting_cfg_dir(folder);
    kx_set_log_conf_path((std::string(folder) + "/log.conf").c_str());
    g_peer_ip = inet_addr("127.0.0.1");
    return kx_init(nullptr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        read_all(reinterpret_cast<const char*>(data + 1), static_cast<u32>(size - 1));
        return 0;
    }
    static const bool engine = start_engine();
    if (!engine) return 0;
    DeviceCall p{};
    p.input = Input{data, size};
    tm_post_function(device_handler, &p.call, &p.call.event, &p.call.result);
    return 0;
}
