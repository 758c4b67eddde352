// Peer transport layer: one kind of connection object (PTL_DEVICE) for every exchange with another
// box, whatever carries it (a TCP device, later reliable UDP), the choice of how a peer is
// reached, the keep-alive to the ping server, and the start and stop of the whole layer (shared
// UDP socket, listening TCP port, its servers and pools). The P2P module, the upload control and
// the engine's module start-up call it. Everything runs on the engine thread; callbacks come from
// engine messages, never inside the call that started the operation, and may close their device.
#pragma once

#include "engine/connect/ptl_types.h"
#include "platform/types.h"

struct PTL_DEVICE;
struct PTL_ACCEPT_DATA;

// The owner's callbacks, in slot order. A slot may be empty only where the owner never starts the
// matching operation.
typedef struct PTL_DEVICE_CALLBACKS {
    // Once per ptl_connect: 0, PTL_ERR_TCP_CONNECT_FAILED (a direct TCP connect failed) or
    // PTL_ERR_CONNECT_FAILED (any other failure).
    int (*connect)(int result, struct PTL_DEVICE* device);
    int (*send)(int result, struct PTL_DEVICE* device, u32 length);
    int (*recv_cmd)(int result, struct PTL_DEVICE* device, u32 length);
    int (*recv_data)(int result, struct PTL_DEVICE* device, u32 length);
    int (*recv_discard_data)(int result, struct PTL_DEVICE* device, u32 length);
    // A transport whose close had to wait for pending operations is now closed and freed; the
    // owner may destroy the device here.
    int (*notify_closed)(struct PTL_DEVICE* device);
} PTL_DEVICE_CALLBACKS;

enum PTL_DEVICE_TYPE {
    PTL_DEVICE_NONE = 0,  // no transport yet
    PTL_DEVICE_TCP = 1,
    PTL_DEVICE_UDT = 2,
};

// One connection. Made by its owner (ptl_create_device), or by the passive side for connections
// it accepted; the creator frees it with ptl_destroy_device once the transport is closed. The
// transport belongs to the device while the device type is 1 or 2.
typedef struct PTL_DEVICE {
    u32 device_type;  // PTL_DEVICE_TYPE
    void* transport;  // the TCP device or UDT_DEVICE; null while the type is 0 or once a close freed it
    void* owner;      // the owner's record; callbacks find it here
    const PTL_DEVICE_CALLBACKS* callbacks;
    u32 connect_type;  // PTL_CONNECT_TYPE by which the connection was made
} PTL_DEVICE;

// The function the P2P module registers for connections the passive side accepted: called with
// the slot that holds the device, the first command (length bytes, its code). To take the
// connection it makes the device its own (owner and callbacks) and sets *device_slot to null; a
// device it leaves is closed. Its result is not used.
typedef int (*PTL_P2P_ACCEPT_FUNC)(PTL_DEVICE** device_slot, const u8* command, u32 length, u8 code);

enum {
    PTL_DEFAULT_PING_TIMEOUT_MS = 300000,
    UDT_HEADER_SIZE = 33,  // head room of a command buffer for a reliable-UDP device
};

// How a peer of this capability byte (PEER_CAPABILITY) is reached from the box's local address:
// same-NAT bit 1; CDN bit 3; a box with a private address: peer behind NAT 7 with the new UDT bit,
// else 0, public peer 3; a public box: peer behind NAT 9 with the new UDT bit, else 11, public peer
// 5 with the new UDT bit, else 3.
u32 ptl_get_connect_type(u8 peer_capability);

// A device of type 0 without transport into *out. 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int ptl_create_device(PTL_DEVICE** out, void* owner, const PTL_DEVICE_CALLBACKS* callbacks);
// Frees a device whose transport is closed (null is fine). 0.
int ptl_destroy_device(PTL_DEVICE* device);

// Records the connect type ptl_get_connect_type gives and starts the connection; the result comes
// through the connect slot. The GCID and file size are not used; peer_id is 16 bytes. Types 1 and
// 3: a TCP device (HTTP tunnelled when "p2p.http_encap_state" is 2) connects to the peer's address
// and TCP port. Type 5: a reliable-UDP device from a new local virtual port to the peer's passive
// side (virtual port 0, keyed by the hash of peer_id) connects to the peer's address and UDP port.
// Type 7: the same device waits for the punch hole (ptl_punch_hole.h), which opens it. Types 9 and
// 11: the device stays without transport while the peer's super node asks the peer to call back
// (ptl_broker.h); the call-back's transport joins it. -1 for type 0 (no callback follows);
// ERR_INVALID_ARGUMENT; the transports' and requests' errors (the device is then left without
// transport and no callback follows).
int ptl_connect(PTL_DEVICE* device, u8 peer_capability, const u8* gcid, u64 file_size, const char* peer_id,
                u32 peer_ip, u16 peer_tcp_port, u16 peer_udp_port);

// After a direct TCP connect failed (PTL_ERR_TCP_CONNECT_FAILED in the connect slot): the TCP
// transport is closed and the same device goes on over reliable UDP to the peer's address and UDP
// port (connect type PTL_CONNECT_UDT); the result comes through the connect slot again. 0,
// ERR_INVALID_ARGUMENT, the close's or the transport's errors.
int ptl_connect_udt_fallback(PTL_DEVICE* device, const char* peer_id, u32 peer_ip, u16 peer_udp_port);

// Where every connect result meets before it reaches the owner's connect slot: 0 and
// PTL_ERR_TCP_CONNECT_FAILED stay, any other code becomes PTL_ERR_CONNECT_FAILED. Nothing happens
// for a device without callbacks or connect slot. For the transports.
void ptl_connect_callback(int result, PTL_DEVICE* device);

// A reliable-UDP receive of kind 0 (command), 1 (data) or 2 (discarded data) has ended: slot 3, 4 or
// 5 of the device's owner gets (result, device, length). For the transport.
void ptl_udt_recv_callback(int result, PTL_DEVICE* device, u32 kind, u32 length);

// A command buffer (yb_malloc) of *length bytes, for a device of device_type: for a reliable-UDP
// device the head room is UDT_HEADER_SIZE and *length grows by it, else 0. The caller writes its
// command behind the head room. 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int ptl_malloc_cmd_buffer(char** out, u32* length, u32* head_room, u32 device_type);
int ptl_free_cmd_buffer(char* buffer);

// Sends the whole buffer (from ptl_malloc_cmd_buffer); on success it passes to the layer, which
// frees it after the send callback's completion, on failure it stays the caller's. The speed-limited
// form goes through the engine's upload limiter. For a reliable-UDP device the head room takes the
// packet head and the send callback comes once the device's send window has taken the data. -1
// without transport; the transport's errors.
int ptl_send(PTL_DEVICE* device, char* buffer, u32 length);
int ptl_send_in_speed_limit(PTL_DEVICE* device, char* buffer, u32 length);
// Receive exactly length bytes into buffer (the caller's until the callback); completion in slot 3,
// 4 or 5. One receive at a time per device. -1 without transport; the transport's errors.
int ptl_recv_cmd(PTL_DEVICE* device, char* buffer, u32 length);
int ptl_recv_data(PTL_DEVICE* device, char* buffer, u32 length);
int ptl_recv_discard_data(PTL_DEVICE* device, char* buffer, u32 length);

// Closes the transport: 0 when it is closed and freed now (the caller then destroys the device; a
// reliable-UDP transport always closes at once and resets the peer), or PTL_CLOSE_PENDING when TCP
// operations were pending: they are cancelled, no other callback comes, and
// notify-closed follows once the last has ended. A device without transport: 0; a broker's device
// (type 9 or 11) before its call-back detaches its request, so that a late call-back finds no owner.
int ptl_close_device(PTL_DEVICE* device);

// The P2P module's accept function (null removes it).
void ptl_regiest_p2p_accept_func(PTL_P2P_ACCEPT_FUNC function);
PTL_P2P_ACCEPT_FUNC ptl_get_p2p_accept_func(void);

// The ports (host order) the listening socket and the shared UDP socket are bound to; 0 before the
// layer started and after it stopped.
u16 ptl_get_local_tcp_port(void);
u16 ptl_get_local_udp_port(void);

// The upload control's keep-alive. Start: PING to the ping server at once (its failure is returned
// and nothing else happens), then a repeating timer of "ptl_setting.ping_timeout" ms (300000)
// sends it again. Stop: LOGOUT to the ping server; when that send fails its error is returned and
// the timer keeps running, else the timer stops.
int ptl_start_ping(void);
int ptl_stop_ping(void);
// 1 while the ping timer runs.
int ptl_is_ping_running(void);

// The user logs out: LOGOUT to the ping server and, when that went, the box logs out of its super
// node (ptl_mysn.h). The send's result.
int ptl_exit(void);

// Module start, in order: pools, server addresses, the shared UDP socket with its first receive,
// the get-peer-SN service, the TCP device pool and the reliable UDP, registration with the box's
// super node (GET_MYSN to the directory server), the punch hole and brokers (active and passive),
// the listening socket. The first failure is returned (-1 for ERR_CODE_MINUS_ONE); what the failed
// start holds is released by force_close_ptl_modular_res. Stop, in order: the passive side, the
// passive UDP and TCP brokers, the passive and active punch holes, the active TCP and UDP brokers
// (none of which calls anybody), LOGOUT to the ping server and, when it went, the super-node
// logout, the reliable UDP and the TCP devices, the get-peer-SN service (its waiting requests get
// MSG_CANCELLED), the ping timer, the UDP socket, the pools. 0.
int init_ptl_modular(void);
int uninit_ptl_modular(void);
// After the engine thread has ended, from the thread that stopped it: closes the listening and UDP
// sockets when still open (their ports are free again) and frees what the operations the engine
// never completed still held; TCP devices still closing end with their notify-closed.
int force_close_ptl_modular_res(void);
