// The eMule TCP device over the engine's socket API. A send carries a small record with its buffer
// and length, so that its completion can tell the socket device how long the send was whatever got
// through, and a force close can give back what never completed. Engine thread only.

#include "engine/emule/emule_tcp_device.h"

#include <sys/socket.h>

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_setting.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Stands for "no socket": connect and attach accept a device only in this state, and both ways of
// closing put it back.
constexpr i32 kNoSocket = -1;

}  // namespace

// One send in flight, linked into its device's list.
struct EMULE_TCP_SEND {
    EMULE_TCP_DEVICE* device;
    char* buffer;
    // The length asked for; on_send reports this one and ignores the count of bytes that got
    // through.
    u32 length;
    EMULE_TCP_SEND* prev;
    EMULE_TCP_SEND* next;
};

namespace {

// Puts the record at the head of the list, so a force close hands the buffers back newest first.
void link_send(EMULE_TCP_SEND* record) {
    EMULE_TCP_DEVICE* device = record->device;
    record->prev = nullptr;
    record->next = device->sends;
    if (device->sends != nullptr) device->sends->prev = record;
    device->sends = record;
}

// Needs a record that link_send has linked, since prev and next are read here. The list head moves
// on when the record was the first; freeing the record is left to the caller.
void unlink_send(EMULE_TCP_SEND* record) {
    EMULE_TCP_DEVICE* device = record->device;
    if (record->prev != nullptr) record->prev->next = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
    if (device->sends == record) device->sends = record->next;
}

// The transport face of a TCP device.
int op_connect(void* transport, u32 ip, u16 port, const u8*) {
    return emule_tcp_device_connect(static_cast<EMULE_TCP_DEVICE*>(transport), ip, port);
}
int op_send(void* transport, char* buffer, u32 length) {
    return emule_tcp_device_send(static_cast<EMULE_TCP_DEVICE*>(transport), buffer, length);
}
int op_send_limited(void* transport, char* buffer, u32 length) {
    return emule_tcp_device_send_in_speed_limit(static_cast<EMULE_TCP_DEVICE*>(transport), buffer, length);
}
int op_recv(void* transport, char* buffer, u32 length) {
    return emule_tcp_device_recv(static_cast<EMULE_TCP_DEVICE*>(transport), buffer, length);
}
int op_close(void* transport) { return emule_tcp_device_close(static_cast<EMULE_TCP_DEVICE*>(transport)); }
int op_destroy(void* transport) { return emule_tcp_device_destroy(static_cast<EMULE_TCP_DEVICE*>(transport)); }
int op_force_close(void* transport) {
    return emule_tcp_device_force_close(static_cast<EMULE_TCP_DEVICE*>(transport));
}

// The entries are positional and must keep the order of the fields in EMULE_TRANSPORT_OPS.
// op_connect ignores its fourth argument, a user hash, because an ip and a port are enough for
// TCP.
const EMULE_TRANSPORT_OPS kTcpOps = {op_connect, op_send, op_send_limited, op_recv, op_close, op_destroy, op_force_close};

// Binding is optional: when no listen address can be read, or it is 0, the socket stays unbound
// and SUCCESS lets the connect go on. Only a failed bind stops it.
int bind_to_listen_address(SOCKET_PROXY_SOCKET s) {
    u32 listen_ip = 0;
    int ret = emule_get_listen_ip(&listen_ip);
    if (ret != SUCCESS || listen_ip == 0) return SUCCESS;
    return emule_socket_bind(static_cast<i32>(s), 0, nullptr);
}

SOCKET_PROXY_SOCKET socket_of(const EMULE_TCP_DEVICE* device) {
    return static_cast<SOCKET_PROXY_SOCKET>(device->socket);
}

int post_send(EMULE_TCP_DEVICE* device, char* buffer, u32 length, bool limited);
void finish_close(EMULE_TCP_DEVICE* device);
void after_callback(EMULE_TCP_DEVICE* device);
int on_connect(int result, u32 pending, void* user);
int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user);
int on_recv(int result, u32 pending, char* buffer, u32 received, void* user);

}  // namespace

const EMULE_TRANSPORT_OPS* emule_tcp_transport_ops(void) { return &kTcpOps; }

int emule_tcp_device_create(EMULE_TCP_DEVICE** out, EMULE_SOCKET_DEVICE* socket_device) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = emule_get_tcp_device_slip(out);
    if (ret != SUCCESS) return ret;
    EMULE_TCP_DEVICE* device = *out;
    device->socket = kNoSocket;
    device->socket_device = socket_device;
    device->closing = 0;
    device->in_callback = 0;
    device->sends = nullptr;
    return SUCCESS;
}

int emule_tcp_device_attach_socket(EMULE_TCP_DEVICE* device, i32 socket) {
    if (device == nullptr || device->socket != kNoSocket) return ERR_INVALID_ARGUMENT;
    device->socket = socket;
    return SUCCESS;
}

int emule_tcp_device_connect(EMULE_TCP_DEVICE* device, u32 ip, u16 port) {
    // One device makes one connection: a socket already there or a close already asked for refuses
    // the call. As closing is cleared nowhere but in the create, a closed device cannot connect
    // again.
    if (device == nullptr || device->closing || device->socket != kNoSocket) return -1;
    SOCKET_PROXY_SOCKET s = 0;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    // A box given its own address leaves from it too: peers and servers see the connection come
    // from the address the box names as its own, not from whatever the routing picks.
    ret = bind_to_listen_address(s);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return ret;
    }
    SOCKET_ADDRESS address = {};
    address.family = AF_INET;
    address.address = ip;
    // The ip arrives in network order and is stored as it is; the port arrives in host order, so
    // 4661 (0x1235) has to become the bytes 12 35.
    address.port = yb_htons(port);
    ret = socket_proxy_connect(s, &address, on_connect, device);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return ret;
    }
    // Stored only once the connect has started, so the failure paths above leave the device
    // without a socket and it may be tried again. The outcome comes later, through on_connect.
    device->socket = static_cast<i32>(s);
    return SUCCESS;
}

int emule_tcp_device_send(EMULE_TCP_DEVICE* device, char* buffer, u32 length) {
    return post_send(device, buffer, length, false);
}

int emule_tcp_device_send_in_speed_limit(EMULE_TCP_DEVICE* device, char* buffer, u32 length) {
    return post_send(device, buffer, length, true);
}

int emule_tcp_device_recv(EMULE_TCP_DEVICE* device, char* buffer, u32 length) {
    if (device == nullptr || device->closing || device->socket == kNoSocket) return -1;
    return socket_proxy_recv(socket_of(device), buffer, length, on_recv, device);
}

int emule_tcp_device_close(EMULE_TCP_DEVICE* device) {
    if (device == nullptr || device->closing) return SUCCESS;
    // Set before the cancel, so that the cancelled connect and receive completions are not passed
    // on to the socket device.
    device->closing = 1;
    u32 pending = 0;
    // With operations pending the close only cancels them and after_callback does the rest. With a
    // send and a receive pending, the first completion still sees 1 pending and returns; the
    // second sees 0 and runs finish_close.
    if (device->socket != kNoSocket) socket_proxy_peek_op_count(socket_of(device), MSG_DEVICE_TCP, &pending);
    if (pending > 0) return socket_proxy_cancel(socket_of(device), MSG_DEVICE_TCP);
    // Inside a completion the close finishes when it returns, so that nobody frees the device
    // under the code that runs it.
    if (device->in_callback == 0) finish_close(device);
    return SUCCESS;
}

int emule_tcp_device_destroy(EMULE_TCP_DEVICE* device) { return emule_free_tcp_device_slip(device); }

int emule_tcp_device_force_close(EMULE_TCP_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // Unlike finish_close, this path makes no close callback.
    if (device->socket != kNoSocket) socket_proxy_close(socket_of(device));
    device->socket = kNoSocket;
    device->closing = 1;
    // A record leaves the list before its callback and the head is read again afterwards, so each
    // buffer goes back once. The device has to outlive the loop.
    while (device->sends != nullptr) {
        EMULE_TCP_SEND* record = device->sends;
        unlink_send(record);
        emule_socket_device_send_callback(device->socket_device, record->buffer, record->length, MSG_CANCELLED);
        yb_free(record);
    }
    return SUCCESS;
}

namespace {

int post_send(EMULE_TCP_DEVICE* device, char* buffer, u32 length, bool limited) {
    if (device == nullptr || device->closing || device->socket == kNoSocket) return -1;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_TCP_SEND), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* record = static_cast<EMULE_TCP_SEND*>(block);
    record->device = device;
    record->buffer = buffer;
    record->length = length;
    ret = limited ? socket_proxy_send_in_speed_limit(socket_of(device), buffer, length, on_send, record)
                  : socket_proxy_send(socket_of(device), buffer, length, on_send, record);
    // A refused send is taken to get no completion, so the record is freed here and the buffer
    // stays with the caller.
    if (ret != SUCCESS) {
        yb_free(record);
        return ret;
    }
    // Linked only after the socket API took the send. This relies on on_send not running inside
    // that call, since it unlinks and frees the record.
    link_send(record);
    return SUCCESS;
}

void finish_close(EMULE_TCP_DEVICE* device) {
    if (device->socket != kNoSocket) socket_proxy_close(socket_of(device));
    device->socket = kNoSocket;
    // The socket device's close callback may free this device: nothing touches it afterwards.
    emule_socket_device_close_callback(device->socket_device);
}

// Ends every completion: a close asked for meanwhile finishes once nothing is pending any more.
void after_callback(EMULE_TCP_DEVICE* device) {
    // The count allows for a completion running inside another: only the outermost may finish the
    // close, as an inner one returns into code that still uses the device.
    device->in_callback--;
    if (!device->closing || device->in_callback > 0) return;
    u32 pending = 0;
    if (device->socket != kNoSocket) socket_proxy_peek_op_count(socket_of(device), MSG_DEVICE_TCP, &pending);
    if (pending == 0) finish_close(device);
}

// A failed connect does not release the socket; the device keeps it until it is closed. While
// closing, the result is dropped and the close callback follows instead.
int on_connect(int result, u32, void* user) {
    auto* device = static_cast<EMULE_TCP_DEVICE*>(user);
    device->in_callback++;
    if (!device->closing) emule_socket_device_connect_callback(device->socket_device, result);
    after_callback(device);
    return SUCCESS;
}

int on_send(int result, u32, const char* buffer, u32, void* user) {
    auto* record = static_cast<EMULE_TCP_SEND*>(user);
    EMULE_TCP_DEVICE* device = record->device;
    const u32 length = record->length;
    // Unlinked before the callback, so that a force close made inside it cannot give the same
    // buffer back a second time.
    unlink_send(record);
    yb_free(record);
    device->in_callback++;
    // Also while closing, as a cancel when it failed: the sender gets its buffer back.
    emule_socket_device_send_callback(device->socket_device, const_cast<char*>(buffer), length,
                                      device->closing && result != SUCCESS ? MSG_CANCELLED : result);
    after_callback(device);
    return SUCCESS;
}

// A receive that ends while the device is closing is not reported, so its buffer does not come
// back through this callback, as a send's does.
int on_recv(int result, u32, char* buffer, u32 received, void* user) {
    auto* device = static_cast<EMULE_TCP_DEVICE*>(user);
    device->in_callback++;
    if (!device->closing) emule_socket_device_recv_callback(device->socket_device, buffer, received, result);
    after_callback(device);
    return SUCCESS;
}

}  // namespace
