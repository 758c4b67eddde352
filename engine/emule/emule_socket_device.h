// The eMule socket device: one connection of the subsystem, over TCP (emule_tcp_device.h) or over
// the reliable UDP, seen the same way by its user (a pipe device, or the server link). The user
// gets every completion through its callback table with the operation's result: 0, an error, or
// MSG_CANCELLED (-2) for an operation cancelled by a close. A device made with an encryptor (the
// server link, emule_server_encryptor.h) runs the obfuscation handshake once the transport is
// connected and tells the user's connect slot only when it is through; afterwards every byte sent
// is enciphered and every byte received deciphered in place, so the user sees plain packets. The
// handshake's own messages come back through the send slot like the user's. Engine thread only.
#pragma once

#include "platform/types.h"

struct EMULE_SERVER_ENCRYPTOR;

// The user's callbacks, in this order. `user` is the user given at creation. A failed handshake
// (the server's receive failing, a wrong magic 20485) reaches notify_error.
typedef struct EMULE_SOCKET_DEVICE_CALLBACK_TABLE {
    int (*connect)(void* user, int result);
    // Every send completes here, also a failed or cancelled one, so the user gets its buffer back.
    int (*send)(void* user, char* buffer, u32 length, int result);
    int (*recv_cmd)(void* user, char* buffer, u32 length, int result);
    int (*recv_data)(void* user, char* buffer, u32 length, int result);
    // The connection is closed and nothing is pending any more: the user may destroy the device.
    int (*close)(void* user);
    // A connect, send or receive failed with `error` (not a cancel), after the slot above was told.
    int (*notify_error)(void* user, int error);
} EMULE_SOCKET_DEVICE_CALLBACK_TABLE;

// How a socket device drives its transport. The transport calls the socket device's transport
// callbacks below with its completions.
typedef struct EMULE_TRANSPORT_OPS {
    int (*connect)(void* transport, u32 ip, u16 port, const u8* user_hash);
    int (*send)(void* transport, char* buffer, u32 length);
    int (*send_in_speed_limit)(void* transport, char* buffer, u32 length);
    // Exactly length bytes into buffer.
    int (*recv)(void* transport, char* buffer, u32 length);
    // Cancels what is pending; the close callback follows once nothing is (maybe at once).
    int (*close)(void* transport);
    int (*destroy)(void* transport);
    // After the engine has ended: closes at once, no callback.
    int (*force_close)(void* transport);
} EMULE_TRANSPORT_OPS;

typedef struct EMULE_SOCKET_DEVICE {
    u32 is_udt;        // non-zero: the reliable UDP
    void* transport;   // the EMULE_TCP_DEVICE (or reliable-UDP device), which points back here
    void* user;
    const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* callbacks;
    struct EMULE_SERVER_ENCRYPTOR* encryptor;  // the server link's obfuscation, or null
    const EMULE_TRANSPORT_OPS* transport_ops;
    u32 recv_is_data;  // the receive outstanding delivers to recv_data
} EMULE_SOCKET_DEVICE;

// A device from the socket-device pool with a new TCP device under it, or with udt non-zero a new
// reliable-UDP device (emule_udt_device.h). *out null first; the pools' 1025.
int emule_socket_device_create(EMULE_SOCKET_DEVICE** out, u32 udt, struct EMULE_SERVER_ENCRYPTOR* encryptor,
                               const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* callbacks, void* user);
// The same over a transport the caller made (the transport's owner points it back at *out).
int emule_socket_device_create_on_transport(EMULE_SOCKET_DEVICE** out, const EMULE_TRANSPORT_OPS* ops,
                                            void* transport, const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* callbacks,
                                            void* user);
// TCP: to ip (network order) and port (host order); the reliable UDP: to the peer of user_hash.
// The transport's error (a connect that cannot start).
int emule_socket_device_connect(EMULE_SOCKET_DEVICE* device, u32 ip, u16 port, const u8* user_hash);
// The buffer stays the caller's until the send slot gives it back; the transport's error when the
// send cannot start (no slot call then).
int emule_socket_device_send(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length);
int emule_socket_device_send_in_speed_limit(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length);
// Exactly length bytes, delivered to recv_data when data is set, else to recv_cmd. One receive at
// a time.
int emule_socket_device_recv(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, u32 data);
// Cancels what is pending and closes; the close slot follows (at once when nothing is pending and
// the call is not made from inside one of the device's callbacks).
int emule_socket_device_close(EMULE_SOCKET_DEVICE* device);
// Frees the transport and the device; only once the close slot has run (or before any connect).
int emule_socket_device_destroy(EMULE_SOCKET_DEVICE* device);
// After the engine has ended, for a device whose close was still waiting: the transport is closed
// at once and freed with the device, no callback. 0.
int emule_socket_device_force_destroy(EMULE_SOCKET_DEVICE* device);

// Completions from the transport.
int emule_socket_device_connect_callback(EMULE_SOCKET_DEVICE* device, int result);
int emule_socket_device_send_callback(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, int result);
int emule_socket_device_recv_callback(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, int result);
int emule_socket_device_close_callback(EMULE_SOCKET_DEVICE* device);
int emule_socket_device_error(EMULE_SOCKET_DEVICE* device, int error);

// Binds a socket of the subsystem (the UDP socket, the acceptor) to "emule.listen_ip" and `port`
// (host order), the socket API moving the port 256 and 512 higher when it is taken; *bound (host
// order) gets the port the socket has then. 0, 1924 for a listen address that is no IPv4 address,
// or the bind's error.
int emule_socket_bind(i32 socket, u16 port, u16* bound);
