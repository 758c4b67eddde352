// The eMule socket device: creation over a transport, the routing of the transport's completions
// to the user's table, and, with an encryptor (the server link), the obfuscation handshake before
// the user hears of the connection and the ciphering of every byte after it. Engine thread only.

#include "engine/emule/emule_socket_device.h"

#include <sys/socket.h>

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_server_encryptor.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_tcp_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/socket.h"

namespace {

bool is_failure(int result) { return result != SUCCESS && result != MSG_CANCELLED; }

// True for states 1 and 2, in which a completed receive belongs to the handshake and not to the
// user. State 0 is left out, since no key has been sent then.
bool handshaking(const EMULE_SOCKET_DEVICE* device) {
    return device->encryptor != nullptr && (device->encryptor->state == EMULE_OBFUSCATION_STATE_KEY_SENT ||
                                            device->encryptor->state == EMULE_OBFUSCATION_STATE_KEY_READ);
}
// Gates the ciphering in both directions: without an encryptor, or before state 3, bytes pass
// through unchanged.
bool established(const EMULE_SOCKET_DEVICE* device) {
    return device->encryptor != nullptr && device->encryptor->state == EMULE_OBFUSCATION_STATE_ESTABLISHED;
}

int start_handshake(EMULE_SOCKET_DEVICE* device);
int on_key_answer(EMULE_SOCKET_DEVICE* device);
int finish_handshake(EMULE_SOCKET_DEVICE* device);
int send_enciphered(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, bool limited);

}  // namespace

int emule_socket_device_create(EMULE_SOCKET_DEVICE** out, u32 udt, EMULE_SERVER_ENCRYPTOR* encryptor,
                               const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* callbacks, void* user) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    EMULE_SOCKET_DEVICE* device = nullptr;
    if (udt != 0) {
        // The device comes first, with a null transport, because creating the transport needs the
        // device it will report to.
        int ret = emule_socket_device_create_on_transport(&device, emule_udt_transport_ops(), nullptr, callbacks, user);
        if (ret != SUCCESS) return ret;
        EMULE_UDT_DEVICE* reliable = nullptr;
        ret = emule_udt_device_create(&reliable, device);
        if (ret != SUCCESS) {
            // There is no transport yet, so giving the record back to its pool undoes the
            // creation.
            emule_free_socket_device_slip(device);
            return ret;
        }
        device->is_udt = 1;
        device->transport = reliable;
        // Set only now because the creation above clears the field. Destroying the device does not
        // free the encryptor.
        device->encryptor = encryptor;
        *out = device;
        return SUCCESS;
    }
    int ret = emule_socket_device_create_on_transport(&device, emule_tcp_transport_ops(), nullptr, callbacks, user);
    if (ret != SUCCESS) return ret;
    EMULE_TCP_DEVICE* tcp = nullptr;
    ret = emule_tcp_device_create(&tcp, device);
    if (ret != SUCCESS) {
        emule_free_socket_device_slip(device);
        return ret;
    }
    device->transport = tcp;
    device->encryptor = encryptor;
    *out = device;
    return SUCCESS;
}

int emule_socket_device_create_on_transport(EMULE_SOCKET_DEVICE** out, const EMULE_TRANSPORT_OPS* ops,
                                            void* transport, const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* callbacks,
                                            void* user) {
    if (out == nullptr || ops == nullptr || callbacks == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = emule_get_socket_device_slip(out);
    if (ret != SUCCESS) return ret;
    EMULE_SOCKET_DEVICE* device = *out;
    device->is_udt = 0;
    device->transport = transport;
    device->user = user;
    device->callbacks = callbacks;
    // Leaves the device a plain pass-through unless a caller sets an encryptor afterwards.
    device->encryptor = nullptr;
    device->transport_ops = ops;
    device->recv_is_data = 0;
    return SUCCESS;
}

int emule_socket_device_connect(EMULE_SOCKET_DEVICE* device, u32 ip, u16 port, const u8* user_hash) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    return device->transport_ops->connect(device->transport, ip, port, user_hash);
}

int emule_socket_device_send(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // Once the handshake is through, the caller's own buffer is enciphered in place, so it no
    // longer holds the plain bytes after this call.
    if (established(device)) return send_enciphered(device, buffer, length, false);
    return device->transport_ops->send(device->transport, buffer, length);
}

int emule_socket_device_send_in_speed_limit(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (established(device)) return send_enciphered(device, buffer, length, true);
    return device->transport_ops->send_in_speed_limit(device->transport, buffer, length);
}

int emule_socket_device_recv(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, u32 data) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // The completion does not say which kind of receive it ends, so the kind is remembered here.
    // There is one flag per device: a receive of the other kind posted before this one completes
    // would change where this one is delivered.
    device->recv_is_data = data != 0 ? 1 : 0;
    return device->transport_ops->recv(device->transport, buffer, length);
}

int emule_socket_device_close(EMULE_SOCKET_DEVICE* device) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    return device->transport_ops->close(device->transport);
}

int emule_socket_device_destroy(EMULE_SOCKET_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // The transport goes before the record because it was created with a pointer to the device. It
    // can be null when the device was created on a null transport.
    if (device->transport != nullptr) device->transport_ops->destroy(device->transport);
    return emule_free_socket_device_slip(device);
}

int emule_socket_device_force_destroy(EMULE_SOCKET_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // The result of the forced close is not looked at; the ordinary destroy follows either way.
    if (device->transport != nullptr) device->transport_ops->force_close(device->transport);
    return emule_socket_device_destroy(device);
}

int emule_socket_device_connect_callback(EMULE_SOCKET_DEVICE* device, int result) {
    // The user hears of an obfuscated connection once its handshake is through.
    if (result == SUCCESS && device->encryptor != nullptr) {
        const int ret = start_handshake(device);
        // A handshake that cannot start reaches the user through notify_error alone, without a
        // call to connect.
        if (ret != SUCCESS) emule_socket_device_error(device, ret);
        return SUCCESS;
    }
    device->callbacks->connect(device->user, result);
    // A failed connection makes two calls, connect and then notify_error, while a cancelled one
    // makes just the first. The device is read again after the user's connect returns, so that
    // callback must not release it on a failure.
    if (is_failure(result)) emule_socket_device_error(device, result);
    return SUCCESS;
}

int emule_socket_device_send_callback(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, int result) {
    // The send slot hears every completion, a failed one too: it owns the buffer and the count of
    // sends in flight, which a failure must give back as well.
    device->callbacks->send(device->user, buffer, length, result);
    if (is_failure(result)) emule_socket_device_error(device, result);
    return SUCCESS;
}

int emule_socket_device_recv_callback(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, int result) {
    // A failed receive during the handshake falls through to the user's recv_cmd, since
    // start_handshake cleared recv_is_data. The buffer it carries then points into the encryptor's
    // answer array and is not a block of its own to free.
    if (result == SUCCESS && handshaking(device)) {
        // The state tells which receive has ended: in state 1 the 103 bytes of the key answer, in
        // state 2 the padding. Neither step looks at the completion's length, so both rely on the
        // transport having filled the whole request.
        const int ret = device->encryptor->state == EMULE_OBFUSCATION_STATE_KEY_SENT ? on_key_answer(device)
                                                                                     : finish_handshake(device);
        if (ret != SUCCESS) emule_socket_device_error(device, ret);
        return SUCCESS;
    }
    // The receive stream moves on by one keystream byte per byte decoded. Received bytes therefore
    // have to pass here exactly once and in the order of arrival, or everything after them
    // deciphers wrongly.
    if (result == SUCCESS && established(device)) emule_server_encryptor_decode_data(device->encryptor, buffer, length);
    if (device->recv_is_data != 0)
        device->callbacks->recv_data(device->user, buffer, length, result);
    else
        device->callbacks->recv_cmd(device->user, buffer, length, result);
    if (is_failure(result)) emule_socket_device_error(device, result);
    return SUCCESS;
}

int emule_socket_device_close_callback(EMULE_SOCKET_DEVICE* device) {
    device->callbacks->close(device->user);
    return SUCCESS;
}

int emule_socket_device_error(EMULE_SOCKET_DEVICE* device, int error) {
    device->callbacks->notify_error(device->user, error);
    return SUCCESS;
}

namespace {

// State 1: the client key goes out plain (the user's send slot gets its buffer back) and the 103
// bytes of the key answer are awaited.
int start_handshake(EMULE_SOCKET_DEVICE* device) {
    EMULE_SERVER_ENCRYPTOR* encryptor = device->encryptor;
    char* message = nullptr;
    u32 length = 0;
    int ret = emule_server_encryptor_build_handshake(encryptor, &message, &length);
    if (ret != SUCCESS) return ret;
    ret = device->transport_ops->send(device->transport, message, length);
    // A send that did not start leaves the message with this function, which frees it. After a
    // successful start the buffer comes back through the send completion.
    if (ret != SUCCESS) {
        yb_free(message);
        return ret;
    }
    // Bypassing emule_socket_device_recv means setting the flag by hand, so that a failure of this
    // receive is reported as a command and not as data.
    device->recv_is_data = 0;
    return device->transport_ops->recv(device->transport, reinterpret_cast<char*>(encryptor->answer),
                                       EMULE_OBFUSCATION_KEY_ANSWER);
}

// State 2: the keys are set; the padding the server announced is awaited (none: on at once).
int on_key_answer(EMULE_SOCKET_DEVICE* device) {
    EMULE_SERVER_ENCRYPTOR* encryptor = device->encryptor;
    u32 padding = 0;
    // Success moves the encryptor to state 2, which is what sends the next completed receive to
    // finish_handshake.
    int ret = emule_server_encryptor_recv_key(encryptor, encryptor->answer, EMULE_OBFUSCATION_KEY_ANSWER, &padding);
    if (ret != SUCCESS) return ret;
    // Without padding there is no further receive to wait for, so the last step runs within this
    // same completion. Otherwise the padding lands behind the key answer: 20 bytes fill
    // answer[103] to answer[122], and the maximum of 255 ends exactly at the array's 358 bytes.
    if (padding == 0) return finish_handshake(device);
    return device->transport_ops->recv(device->transport,
                                       reinterpret_cast<char*>(encryptor->answer) + EMULE_OBFUSCATION_KEY_ANSWER,
                                       padding);
}

// The padding is deciphered and dropped, the client answer goes out enciphered (state 3), and the
// user hears that the connection is up.
int finish_handshake(EMULE_SOCKET_DEVICE* device) {
    EMULE_SERVER_ENCRYPTOR* encryptor = device->encryptor;
    // The padding's content is of no use, but deciphering it advances the receive stream past it.
    // Without this the server's first packet would be read with a keystream that lags by the
    // padding's length.
    emule_server_encryptor_decode_data(encryptor, reinterpret_cast<char*>(encryptor->answer) + EMULE_OBFUSCATION_KEY_ANSWER,
                                       encryptor->padding);
    char* message = nullptr;
    u32 length = 0;
    int ret = emule_server_encryptor_build_handshake_resp(encryptor, &message, &length);
    if (ret != SUCCESS) return ret;
    // Goes straight to the transport because the message is already enciphered and the state is
    // already 3; emule_socket_device_send would encipher it a second time.
    ret = device->transport_ops->send(device->transport, message, length);
    if (ret != SUCCESS) {
        yb_free(message);
        return ret;
    }
    // Called only after the answer was handed to the transport. The user may send from inside
    // connect, and those bytes continue the send stream after the answer's.
    device->callbacks->connect(device->user, SUCCESS);
    return SUCCESS;
}

// A send that cannot start leaves the send stream where it was, so the bytes that follow still
// meet the server's keystream.
int send_enciphered(EMULE_SOCKET_DEVICE* device, char* buffer, u32 length, bool limited) {
    // The copy has to be taken before the enciphering, which advances the stream by length bytes.
    const RC4_STATE before = device->encryptor->send_state;
    emule_server_encryptor_encode_data(device->encryptor, buffer, length);
    const int ret = limited ? device->transport_ops->send_in_speed_limit(device->transport, buffer, length)
                            : device->transport_ops->send(device->transport, buffer, length);
    if (ret != SUCCESS) device->encryptor->send_state = before;
    return ret;
}

}  // namespace

int emule_socket_bind(i32 socket, u16 port, u16* bound) {
    SOCKET_ADDRESS address = {};
    address.family = AF_INET;
    // The address arrives in network order and is stored as it is, while the port needs
    // converting: 4662 is 0x1236 and goes out as the bytes 12 36. A listen address that does not
    // parse ends the call before anything is bound.
    int ret = emule_get_listen_ip(&address.address);
    if (ret != SUCCESS) return ret;
    address.port = yb_htons(port);
    ret = socket_proxy_bind(static_cast<SOCKET_PROXY_SOCKET>(socket), &address);
    if (ret != SUCCESS) return ret;
    // The port the system gave (also for 0) is the one the socket has.
    SOCKET_ADDRESS local = {};
    ret = yb_getsockname(socket, &local);
    if (ret != SUCCESS) return ret;
    // Written only when every step succeeded, and in host order, so a caller that asked for port 0
    // learns the port it really got.
    if (bound != nullptr) *bound = yb_ntohs(local.port);
    return SUCCESS;
}
