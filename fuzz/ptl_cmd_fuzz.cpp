// libFuzzer target: outside bytes as peer transport commands. The first byte picks the path: the
// dispatcher over a received datagram (its handlers check what they are handed), every reader over
// the same bytes, or the framing of a first command on a passive connection fed in pieces. Whatever
// the bytes, nothing may be read past them, peer ids come terminated within their 17 bytes, and a
// first command never grows past its 256-byte buffer.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_handler.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// Terminated within its field (the 16 bytes may hold anything, a zero among them).
void check_id(const char* id) { require(strnlen(id, PEER_ID_SIZE) <= PEER_ID_LEN); }

int on_someonecallyou(const PTL_SOMEONECALLYOU_CMD* c, u32, u16) {
    check_id(c->caller_peer_id);
    return 0;
}
int on_punch_hole(const PTL_PUNCH_HOLE_CMD* c, u32, u16) {
    check_id(c->peer_id);
    return 0;
}
int on_udt(u8, char** buffer, u32 length, u32, u16) {
    require(buffer != nullptr && *buffer != nullptr && length > 4);
    volatile u8 last = static_cast<u8>((*buffer)[length - 1]);
    (void)last;
    return 0;
}
int on_sn(const PTL_SN_PEER_ID_CMD* c, u32, u16) {
    check_id(c->sn_peer_id);
    return 0;
}
int on_broker2(const PTL_BROKER2_CMD*, u32, u16) { return 0; }
int on_udp_broker(const PTL_UDP_BROKER_CMD* c, u32, u16) {
    check_id(c->caller_peer_id);
    return 0;
}
int on_icallsomeone_resp(const PTL_ICALLSOMEONE_RESP_CMD* c, u32, u16) {
    check_id(c->peer_id);
    check_id(c->wanted_peer_id);
    return 0;
}
int on_get_mysn_resp(const PTL_GET_MYSN_RESP_CMD* c, u32, u16) {
    if (c->count != 0) check_id(c->sn_peer_id);
    return 0;
}
int on_get_peersn_resp(const PTL_GET_PEERSN_RESP_CMD* c, u32, u16) {
    if (c->count != 0 || c->version >= 51) check_id(c->peer_id);
    return 0;
}

int on_syn_seen(const char*, u32, u32, u16) { return 0; }

const PTL_RECV_HANDLERS kHandlers = {on_someonecallyou, on_punch_hole,  on_udt,
                                     on_syn_seen,       on_sn,          on_broker2,
                                     on_udp_broker,     on_icallsomeone_resp, on_sn,
                                     on_get_mysn_resp,  on_get_peersn_resp};

template <typename Cmd>
void read_with(int (*reader)(const char*, u32, Cmd*), const char* data, u32 n) {
    Cmd cmd;
    reader(data, n, &cmd);
}

void every_reader(const char* data, u32 n) {
    read_with(ptl_extract_cmd_header, data, n);
    read_with(ptl_extract_tcp_cmd_header, data, n);
    read_with(ptl_extract_get_mysn_resp_cmd, data, n);
    read_with(ptl_extract_get_peersn_resp_cmd, data, n);
    read_with(ptl_extract_ping_sn_resp_cmd, data, n);
    read_with(ptl_extract_sn2nn_logout_cmd, data, n);
    read_with(ptl_extract_icallsomeone_resp_cmd, data, n);
    read_with(ptl_extract_someonecallyou_cmd, data, n);
    read_with(ptl_extract_punch_hole_cmd, data, n);
    read_with(ptl_extract_broker2_cmd, data, n);
    read_with(ptl_extract_udp_broker_cmd, data, n);
    read_with(ptl_extract_transfer_layer_control_cmd, data, n);
    read_with(ptl_extract_transfer_layer_control_resp_cmd, data, n);
}

// The passive side's reads: the 9-byte head, then the rest the head announces, each piece at most
// `step` bytes of what is left of the input.
void first_command(const u8* data, size_t size) {
    if (size < 1) return;
    const size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    u8 buffer[PTL_FIRST_CMD_BUFFER_SIZE];
    u32 received = 0;
    u32 want = PTL_TCP_CMD_HEADER_SIZE;
    size_t at = 0;
    for (;;) {
        while (received < want) {
            if (at >= size) return;  // the client stopped sending
            size_t n = want - received;
            if (n > step) n = step;
            if (n > size - at) n = size - at;
            require(received + n <= sizeof buffer);
            memcpy(buffer + received, data + at, n);
            received += static_cast<u32>(n);
            at += n;
        }
        u32 total = 0;
        const int state = ptl_first_cmd_state(buffer, received, &total);
        if (state == PTL_FIRST_CMD_REFUSED) return;
        require(total >= PTL_TCP_CMD_HEADER_SIZE && total <= sizeof buffer && total >= received);
        if (state == PTL_FIRST_CMD_WHOLE) {
            require(received == total);
            if (buffer[PTL_TCP_CMD_HEADER_SIZE - 1] == PTL_CMD_TRANSFER_LAYER_CONTROL) {
                PTL_TRANSFER_LAYER_CONTROL_CMD control;
                ptl_extract_transfer_layer_control_cmd(reinterpret_cast<const char*>(buffer), received, &control);
            }
            return;
        }
        want = total;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const u8 path = data[0] % 3;
    // An exact copy, so that a read past the datagram leaves the heap block.
    std::vector<char> datagram(data + 1, data + size);
    const u32 n = static_cast<u32>(datagram.size());
    if (path == 0 && n > 4) {
        *ptl_get_recv_handlers() = kHandlers;
        char* buffer = datagram.data();
        ptl_handle_recv_cmd(&buffer, n, 0x0100007F, 3027);
    } else if (path == 1) {
        every_reader(n > 0 ? datagram.data() : nullptr, n);
    } else if (path == 2) {
        first_command(data + 1, size - 1);
    }
    return 0;
}
