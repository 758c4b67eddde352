// The remote-control codec installed in a real connection of the toolkit, against a python3
// stand-in of the server that speaks through tests/support/cloud_codec.py over 127.0.0.1: a
// request goes out enciphered, answers come back in pieces and two to a segment and reach the
// message handler deciphered, and a packet announcing a length near 2^32 is a connection error.
// test-labels: integration

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "manager/cloud/rc_cmd.h"
#include "manager/cloud/rc_packet.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_reactor.h"
#include "platform/os_init.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Answers the box's first packet with REMOTE_CTRL_RESP naming what it read (in its user name),
// sent in two pieces, then TASK_LIST_WAKE_UP glued to the head of a packet announcing 2^32 - 16
// bytes.
const char kServer[] = R"(
import socket, struct, sys, threading, time
sys.path.insert(0, SUPPORT)
import cloud_codec as cc

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(('127.0.0.1', 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)

def serve():
    conn, _ = listener.accept()
    data = b''
    while cc.rc_frame_length(data) is None or len(data) < cc.rc_frame_length(data):
        data += conn.recv(4096)
    name, head, fields = cc.rc_read(cc.decipher_rc(data[:cc.rc_frame_length(data)]))
    seen = ('%s %s' % (name, fields['peer_id'].decode())).encode()
    answer = cc.encipher(cc.rc_packet('REMOTE_CTRL_RESP', {'active_key': b'KEY12345', 'user_name': seen[:32]}, 1))
    conn.sendall(answer[:7])
    time.sleep(0.2)
    conn.sendall(answer[7:])
    wake = cc.encipher(cc.rc_packet('TASK_LIST_WAKE_UP', {'user_id': 9, 'jump_key': b'J', 'vip_level': 2}, 2))
    time.sleep(0.2)
    conn.sendall(wake + struct.pack('<III', 402, 3, 0xFFFFFFF0))
    sys.stdin.read()

threading.Thread(target=serve, daemon=True).start()
ender = threading.Thread(target=sys.stdin.read, daemon=True)
ender.start()
ender.join(float(sys.argv[1]))
)";

struct Seen {
    std::vector<std::string> messages;
    std::vector<int> errors;
};
Seen* g_seen = nullptr;

int on_error(MX_CONNECTION*, int error) {
    g_seen->errors.push_back(error);
    return 0;
}
int on_message(MX_CONNECTION*, const char* data, u32 length) {
    g_seen->messages.emplace_back(data, length);
    return 0;
}

const MX_CODEC_TABLE kRcCodec{rc_msg_decode, rc_msg_encode, rc_msg_validator};
const MX_HANDLER_TABLE kHandlers{nullptr, on_error, on_message, nullptr};

// The body of a deciphered packet after its head, and its command.
std::string body_of(const std::string& packet, u16* command) {
    char* position = const_cast<char*>(packet.data());
    i32 remaining = static_cast<i32>(packet.size());
    CLOUD_CMD_HEADER header;
    EXPECT_EQ(rc_parse_cmd_head(&position, &remaining, &header), 0);
    *command = header.command;
    return std::string(position, static_cast<size_t>(remaining));
}

TEST(RemoteControlCodecOnAConnection, RequestAndAnswersPassTheToolkit) {
    kx_os_init("log.conf");
    const std::string program = "SUPPORT = '" + source_path("tests/support") + "'\n" + kServer;
    Python3Server server(program.c_str(), 30);
    const u16 port = static_cast<u16>(atoi(server.first_line().c_str()));
    ASSERT_NE(port, 0);
    Seen seen;
    g_seen = &seen;
    MX_REACTOR* reactor = mx_reactor_create(MX_REACTOR_SLOTS);
    MX_CONNECTION* connection =
        mx_reactor_add_connector(reactor, MX_SOCKET_TCP, "127.0.0.1", port, &kRcCodec, &kHandlers);
    ASSERT_NE(connection, nullptr);
    const RC_CTRL_REQ request{cloud_text("ABCDEF012345215X0001"), 0, nullptr, 0, CLOUD_TEXT{nullptr, 0}};
    char* packet = nullptr;
    u32 length = 0;
    ASSERT_EQ(rc_build_ctrl_req(&request, &packet, &length), 0);
    ASSERT_GT(mx_reactor_send_msg(connection, packet, length, MX_SEND_HAND_OVER), 0);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.errors.empty() && std::chrono::steady_clock::now() < end) mx_reactor_handle_events(reactor, 10);

    ASSERT_EQ(seen.messages.size(), 2u);
    u16 command = 0;
    const std::string control = body_of(seen.messages[0], &command);
    EXPECT_EQ(command, RC_CMD_REMOTE_CTRL_RESP);
    RC_REMOTE_CTRL_RESP answer;
    EXPECT_EQ(rc_parse_remote_ctrl_resp(control.data(), static_cast<u32>(control.size()), &answer), 0);
    EXPECT_STREQ(answer.active_key, "KEY12345");
    EXPECT_STREQ(answer.user_name, "REMOTE_CTRL_REQ ABCDEF012345215X") << "what the server read, cut to 32";
    const std::string wake = body_of(seen.messages[1], &command);
    EXPECT_EQ(command, RC_CMD_TASK_LIST_WAKE_UP);
    RC_TASK_LIST_WAKE_UP wake_up;
    EXPECT_EQ(rc_parse_task_list_wake_up(wake.data(), static_cast<u32>(wake.size()), &wake_up), 0);
    EXPECT_EQ(wake_up.user_id, 9u);
    EXPECT_EQ(seen.errors, std::vector<int>{MX_ERR_FRAMING}) << "the huge length is refused, not allocated";

    mx_reactor_close_conn(connection);
    for (int i = 0; i < 5; ++i) mx_reactor_handle_events(reactor, 10);
    mx_reactor_destroy(reactor);
    g_seen = nullptr;
}

}  // namespace
}  // namespace kxm_test
