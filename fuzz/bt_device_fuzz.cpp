// libFuzzer target: outside bytes as what a BitTorrent peer sends after a valid handshake, fed
// through a fake socket into the peer pipe's device framing and its message handlers (no engine
// loop: sends complete at once, timers fire when the pipe waits for them). The first byte picks the
// torrent's shape (piece length, a total size up to past 4 GiB), whether the buffer pool refuses
// every third unit and whether the box unchokes the peer; the pipe has 40 units to fetch. The pipe
// must keep at most its units in flight, hand over only whole units of their own length, keep at
// most 33 upload requests, and give every buffer, block and device back when it closes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "async/op_handlers.h"
#include "engine/bt/bt_device.h"
#include "engine/bt/bt_message.h"
#include "engine/bt/bt_pipe.h"
#include "engine/bt/bt_resource.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "platform/bt_peer_id.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

const u32 kPieceLengths[4] = {16384, 32768, 4096, 1u << 20};
const u64 kTotals[4] = {40ull * 16384 - 7, 3ull * 1048576 + 5, (5ull << 30) + 12345, 16384};

struct Fake {
    BT_DEVICE* device = nullptr;
    char* recv_buffer = nullptr;
    u32 recv_length = 0;
    bool recv_pending = false;
    bool connect_pending = false;
    struct Send {
        char* buffer;
        u32 length;
        u32 limited;
    };
    std::vector<Send> sends;
    struct Timer {
        MSG_CALLBACK callback;
        u32 id;
        u32 word;
        bool once;
    };
    std::vector<Timer> timers;
    u32 next_timer = 1;
    bool refuse_buffers = false;
    u32 buffer_calls = 0;
    u64 total = 0;
    u32 buffers_out = 0;
};
Fake g;

int fake_create(SOCKET_PROXY_SOCKET* out) {
    *out = 7;
    return 0;
}
int fake_connect(BT_DEVICE* device, u32, u16) {
    g.device = device;
    g.connect_pending = true;
    return 0;
}
int fake_send(BT_DEVICE*, const char* buffer, u32 length, u32 limited) {
    g.sends.push_back({const_cast<char*>(buffer), length, limited});
    return 0;
}
int fake_recv(BT_DEVICE*, char* buffer, u32 length) {
    require(!g.recv_pending && length > 0);
    g.recv_buffer = buffer;
    g.recv_length = length;
    g.recv_pending = true;
    return 0;
}
int fake_cancel(BT_DEVICE*) { return 0; }
int fake_close(BT_DEVICE*) { return 0; }
int fake_start_timer(MSG_CALLBACK callback, i16 notice_count, u32, u32 word, u32* out) {
    *out = g.next_timer++;
    g.timers.push_back({callback, *out, word, notice_count == 1});
    return 0;
}
int fake_cancel_timer(u32 id) {
    for (size_t i = 0; i < g.timers.size(); ++i)
        if (g.timers[i].id == id) g.timers.erase(g.timers.begin() + static_cast<long>(i));
    return 0;
}
const BT_DEVICE_IO kFakeIo = {fake_create, fake_connect, fake_send, fake_recv, fake_cancel, fake_close,
                              fake_start_timer, fake_cancel_timer};

// The data side: unit u holds torrent bytes [u x 16 KiB, +16 KiB) cut at the end.
int to_bytes(DATA_PIPE*, const RANGE* range, void* out) {
    auto* bytes = static_cast<EXACT_RANGE*>(out);
    const u64 start = static_cast<u64>(range->index) * DATA_UNIT_SIZE;
    *bytes = EXACT_RANGE{start, start < g.total ? (g.total - start < DATA_UNIT_SIZE ? g.total - start : DATA_UNIT_SIZE) : 0};
    return 0;
}
int get_buffer(DATA_PIPE*, u8** buffer, u32* length) {
    if (g.refuse_buffers && ++g.buffer_calls % 3 == 0) return DATA_BUFFER_ERR_FULL;
    void* block = nullptr;
    if (yb_malloc(*length, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    *buffer = static_cast<u8*>(block);
    g.buffers_out++;
    return 0;
}
int free_buffer(DATA_PIPE*, u8** buffer, u32) {
    yb_free(*buffer);
    *buffer = nullptr;
    g.buffers_out--;
    return 0;
}
int put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 length, u32 size, RESOURCE*) {
    EXACT_RANGE bytes{};
    to_bytes(pipe, range, &bytes);
    require(range->num == 1 && length == bytes.length && length <= size);
    return free_buffer(pipe, buffer, size);
}

PIPE_FUNCTION_TABLE g_table = {};
PIPE_INTERFACE g_interface = {};

bool start() {
    if (kx_os_init("./log.conf") != 0 || bt_resource_init_kind() != 0 || init_bt_data_pipe() != 0) return false;
    bt_device_set_io(&kFakeIo);
    g_table.get_dispatcher_range = to_bytes;
    g_table.get_data_buffer = get_buffer;
    g_table.free_data_buffer = free_buffer;
    g_table.put_data = put_data;
    pi_init_pipe_interface(&g_interface, PIPE_INTERFACE_BT, -1, nullptr, &g_table);
    return true;
}

void complete_sends(int result) {
    std::vector<Fake::Send> sends;
    sends.swap(g.sends);
    for (const Fake::Send& s : sends) bt_device_on_send(g.device, result, s.buffer, result == 0 ? s.length : 0, s.limited);
}

void fire_timers(bool once_only) {
    std::vector<Fake::Timer> due;
    for (const Fake::Timer& t : g.timers)
        if (t.once || !once_only) due.push_back(t);
    for (const Fake::Timer& t : due) {
        if (t.once) fake_cancel_timer(t.id);
        MSG_INFO info = {};
        info.device_id = t.word;
        t.callback(&info, MSG_TIMEOUT, t.once ? 0 : -1, 0, t.id);
    }
}

void check(BT_PIPE* pipe) {
    require(pipe->unit_count <= pipe->unit_limit);
    require(list_size(&pipe->upload_queue) + (pipe->pending_upload != nullptr ? 1 : 0) <= BT_PIPE_UPLOAD_QUEUE_MAX);
    for (u32 i = 0; i < pipe->unit_count; ++i) require(pipe->units[i].length <= DATA_UNIT_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 1) return 0;
    g = Fake{};
    g.total = kTotals[(data[0] >> 2) & 3];
    g.refuse_buffers = (data[0] & 0x10) != 0;
    const bool unchoke_peer = (data[0] & 0x20) != 0;
    const u32 piece_length = kPieceLengths[data[0] & 3];
    const BT_PIECE_LAYOUT layout = {piece_length, static_cast<u32>((g.total + piece_length - 1) / piece_length), g.total};

    RESOURCE* resource = nullptr;
    require(bt_resource_create(&resource, 0x0100007F, 6881) == 0);
    DATA_PIPE* head = nullptr;
    require(bt_pipe_create(nullptr, resource, &head) == 0);
    auto* pipe = reinterpret_cast<BT_PIPE*>(head);
    bt_pipe_set_layout(pipe, &layout);
    dp_set_pipe_interface(head, &g_interface);
    require(bt_pipe_open(head) == 0 && g.connect_pending);
    g.connect_pending = false;
    bt_device_on_connect(g.device, 0);
    complete_sends(0);

    // The peer's valid handshake: our info-hash (all zero without a data manager), another id.
    u8 peer_id[BT_PEER_ID_SIZE];
    memcpy(peer_id, "-FZ0001-", 8);
    memset(peer_id + 8, 'z', sizeof peer_id - 8);
    u8 handshake[BT_HANDSHAKE_SIZE] = {19};
    memcpy(handshake + 1, "BitTorrent protocol", 19);
    memcpy(handshake + 28, pipe->info_hash, BT_INFO_HASH_SIZE);
    memcpy(handshake + 48, peer_id, sizeof peer_id);
    require(g.recv_pending && g.recv_length == BT_HANDSHAKE_SIZE);
    memcpy(g.recv_buffer, handshake, sizeof handshake);
    g.recv_pending = false;
    bt_device_on_recv(g.device, 0, BT_HANDSHAKE_SIZE);
    require(pipe->handshake_done == 1 && head->state == PIPE_STATE_CONNECTED);
    complete_sends(0);
    const RANGE assigned = {0, 40};
    bt_pipe_change_ranges(head, &assigned, 0);
    if (unchoke_peer) bt_pipe_choke_remote(head, 0);
    complete_sends(0);

    size_t at = 1;
    for (u32 rounds = 0; rounds < 100000 && head->state != PIPE_STATE_FAILED; ++rounds) {
        if (!g.recv_pending) {
            if (g.timers.empty()) break;
            fire_timers(true);
            complete_sends(0);
            if (!g.recv_pending) break;
            continue;
        }
        const u32 left = static_cast<u32>(size - at);
        const u32 n = left < g.recv_length ? left : g.recv_length;
        memcpy(g.recv_buffer, data + at, n);
        at += n;
        g.recv_pending = false;
        bt_device_on_recv(g.device, n == g.recv_length ? 0 : ERR_PEER_CLOSED, n);
        complete_sends(0);
        check(pipe);
        if ((rounds & 63) == 63) fire_timers(false);
    }

    // The connect manager's close; what was still posted completes as cancelled. A unit a block
    // receive still fills goes back to the heap through the device (the shared pool is not there).
    const bool orphan = g.recv_pending && g.device->read_mode == BT_DEVICE_READ_BLOCK;
    bt_pipe_close(head);
    if (orphan) g.buffers_out--;
    if (g.recv_pending) {
        g.recv_pending = false;
        bt_device_on_recv(g.device, MSG_CANCELLED, 0);
    }
    complete_sends(MSG_CANCELLED);
    require(bt_device_live_count() == 0 && bt_pipe_live_count() == 0);
    require(g.buffers_out == 0 && g.timers.empty());
    bt_resource_destroy(&resource);
    return 0;
}
