// libFuzzer target: outside bytes as the TCP stream of an eMule peer, fed to a pipe device through
// a transport of the target's own: each receive the device posts gets the next bytes of the input
// (the peer closes when they run out). Handlers take sending-part heads as the peer pipe does, so
// data blocks go into data units. The device must keep its command buffer within 819,200 bytes
// and its unit within its buffer, hand on only whole packets the stream announced, and give every
// record and buffer back when it closes.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "async/op_handlers.h"
#include "engine/connect/pipe_interface.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe_device.h"
#include "platform/bytebuffer.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/range.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// The bytes of the peer, and the one receive the device has posted.
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at;
    char* buffer;
    u32 wanted;
    bool posted;
    bool in_callback;
    bool close_due;
    EMULE_SOCKET_DEVICE* socket_device;
};
Feed g_feed;
u32 g_buffers_out = 0;

int feed_connect(void*, u32, u16, const u8*) { return 0; }
int feed_send(void*, char*, u32) { return -1; }
int feed_recv(void*, char* buffer, u32 length) {
    require(!g_feed.posted);
    g_feed.buffer = buffer;
    g_feed.wanted = length;
    g_feed.posted = true;
    return 0;
}
// As the TCP device: a close inside a completion finishes when the completion returns.
int feed_close(void*) {
    g_feed.posted = false;
    if (g_feed.in_callback)
        g_feed.close_due = true;
    else
        emule_socket_device_close_callback(g_feed.socket_device);
    return 0;
}
int feed_nothing(void*) { return 0; }
const EMULE_TRANSPORT_OPS kFeedOps = {feed_connect, feed_send, feed_send, feed_recv, feed_close, feed_nothing, feed_nothing};

// The data side: units from the heap, a file of 64 units.
int get_buffer(DATA_PIPE*, u8** buffer, u32* length) {
    *length = DATA_UNIT_SIZE;
    *buffer = static_cast<u8*>(malloc(DATA_UNIT_SIZE));
    g_buffers_out++;
    return 0;
}
int free_buffer(DATA_PIPE*, u8** buffer, u32) {
    if (*buffer != nullptr) g_buffers_out--;
    free(*buffer);
    *buffer = nullptr;
    return 0;
}
u64 file_size(DATA_PIPE*) { return 64ull * DATA_UNIT_SIZE; }

int data_head(EMULE_PIPE_DEVICE* device, const char* packet, u32 length) {
    char* cursor = const_cast<char*>(packet) + 17;
    i32 remaining = static_cast<i32>(length) - 17;
    u64 start = 0, end = 0;
    if (static_cast<u8>(packet[0]) == EMULE_OP_SENDING_PART_64) {
        i64 s = 0, e = 0;
        if (yb_get_int64_from_lt(&cursor, &remaining, &s) != 0 || yb_get_int64_from_lt(&cursor, &remaining, &e) != 0)
            return 1424;
        start = static_cast<u64>(s);
        end = static_cast<u64>(e);
    } else {
        i32 s = 0, e = 0;
        if (yb_get_int32_from_lt(&cursor, &remaining, &s) != 0 || yb_get_int32_from_lt(&cursor, &remaining, &e) != 0)
            return 1424;
        start = static_cast<u32>(s);
        end = static_cast<u32>(e);
    }
    device->contiguous = start == device->expected_offset + device->unit_fill ? 1 : 0;
    const u64 bytes = end >= start ? end - start : 0xFFFFFFFFull;
    return emule_pipe_device_recv_data(device, bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes));
}

int packet(EMULE_PIPE_DEVICE* device, char* bytes, u32 length) {
    require(length >= 1 && length <= EMULE_PACKET_MAX - EMULE_PACKET_HEAD_SIZE);
    require(device->cmd_fill <= device->cmd_capacity && device->cmd_capacity <= EMULE_PACKET_MAX);
    const u8 opcode = static_cast<u8>(bytes[0]);
    if (opcode == EMULE_OP_SENDING_PART || opcode == EMULE_OP_SENDING_PART_64) return data_head(device, bytes, length);
    return opcode == 0xEE ? 1234 : 0;  // a handler that fails
}
int edonkey(EMULE_PIPE_DEVICE* device, char* bytes, u32 length) { return packet(device, bytes, length); }
int emule(EMULE_PIPE* pipe, char* bytes, u32 length) { return packet(pipe->device, bytes, length); }
int fail(EMULE_PIPE* pipe, int) { return emule_pipe_device_close(pipe->device); }
int unit(EMULE_PIPE* pipe, u8** buffer, u32 length, u32 size) {
    require(length >= 1 && length <= size);
    free_buffer(&pipe->data_pipe, buffer, size);
    pipe->data_pipe.download_range.index++;
    pipe->device->expected_offset += DATA_UNIT_SIZE;
    return 0;
}
const EMULE_PIPE_DEVICE_HANDLERS kHandlers = {edonkey, emule, nullptr, fail, unit, nullptr, nullptr};

bool start() {
    if (kx_os_init("./log.conf") != 0 || emule_init_memory_slab() != 0) return false;
    emule_pipe_device_set_handlers(&kHandlers);
    return emule_pipe_device_module_init() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    static PIPE_FUNCTION_TABLE table = {};
    table.get_data_buffer = get_buffer;
    table.free_data_buffer = free_buffer;
    table.get_file_size = file_size;
    static PIPE_INTERFACE face = {PIPE_INTERFACE_EMULE, 0, nullptr, &table};

    EMULE_PIPE pipe = {};
    init_pipe_info(&pipe.data_pipe, PIPE_TYPE_EMULE, nullptr, nullptr);
    dp_set_pipe_interface(&pipe.data_pipe, &face);
    pipe.data_pipe.download_range = {0, 64};
    EMULE_PIPE_DEVICE* device = nullptr;
    require(emule_pipe_device_create(&device) == 0);
    emule_pipe_attach_emule_device(&pipe, device);
    g_feed = Feed{data, size, 0, nullptr, 0, false, false, false, nullptr};
    require(emule_socket_device_create_on_transport(&device->socket_device, &kFeedOps, &g_feed,
                                                    emule_pipe_device_get_callback_table(), device) == 0);
    g_feed.socket_device = device->socket_device;
    require(emule_pipe_device_recv_cmd(device, 6) == 0);

    while (g_feed.posted) {
        g_feed.posted = false;
        const u32 wanted = g_feed.wanted;
        const bool enough = g_feed.size - g_feed.at >= wanted;
        if (enough) {
            memcpy(g_feed.buffer, g_feed.data + g_feed.at, wanted);
            g_feed.at += wanted;
        }
        EMULE_SOCKET_DEVICE* socket_device = g_feed.socket_device;
        g_feed.in_callback = true;
        emule_socket_device_recv_callback(socket_device, g_feed.buffer, enough ? wanted : 0,
                                          enough ? 0 : ERR_PEER_CLOSED);
        g_feed.in_callback = false;
        if (g_feed.close_due) {
            g_feed.close_due = false;
            emule_socket_device_close_callback(socket_device);
        }
        if (pipe.device != nullptr) {
            require(pipe.device->cmd_fill <= pipe.device->cmd_capacity);
            require(pipe.device->cmd_capacity <= EMULE_PACKET_MAX);
            require(pipe.device->unit_fill <= pipe.device->unit_size);
        }
    }
    if (pipe.device != nullptr) emule_pipe_device_close(pipe.device);
    require(pipe.device == nullptr);
    require(emule_pipe_device_live_count() == 0);
    require(emule_pool_live_count(EMULE_POOL_SOCKET_DEVICE) == 0);
    require(g_buffers_out == 0);
    uninit_pipe_info(&pipe.data_pipe);
    return 0;
}
