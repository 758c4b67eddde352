// test-labels: integration
// The daemon's control port in private namespaces: where it listens, how control messages are
// taken (whole, in chunks, refused) and its limits on connections and message length.
#include <fcntl.h>

#include <string>
#include <vector>

#include "tests/daemon/namespace_box.h"

using kxd_test::closed_by_daemon;
using kxd_test::connect_control;
using kxd_test::DaemonBox;
using kxd_test::lines_of;
using kxd_test::pids_named;
using kxd_test::post_message;
using kxd_test::send_text;
using kxd_test::wait_until;
using kxm_test::read_file_text;

namespace {

// Local addresses (as /proc/net/tcp writes them) of the listening sockets on port 9988.
std::vector<std::string> control_listeners() {
    // The table covers IPv4 sockets of the caller's own network namespace, so listeners outside
    // the test's namespace do not show up here.
    std::vector<std::string> addresses;
    for (const std::string& line : kxd_test::lines_of("/proc/net/tcp")) {
        char local[64] = {};
        char state[8] = {};
        // The first field (slot number) and the third (remote address) are skipped. The heading
        // line also yields two fields, but its state reads "st" and the check below drops it. The
        // widths 63 and 7 leave room for the terminating zero.
        if (sscanf(line.c_str(), " %*s %63s %*s %7s", local, state) != 2) continue;
        const std::string address = local;
        // State 0A is TCP_LISTEN, and port 9988 is 2704 in hexadecimal. The length check comes
        // first, since size() - 5 would wrap around on a shorter string. "0100007F:2704" is stored
        // as "0100007F".
        if (std::string(state) == "0A" && address.size() > 5 && address.substr(address.size() - 5) == ":2704") {
            addresses.push_back(address.substr(0, address.size() - 5));
        }
    }
    return addresses;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping hits count separately:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool still_open(int fd) {
    char byte;
    // An open, idle connection gives -1 with EAGAIN, while a closed one gives 0. A waiting byte
    // would be consumed and reported as not open, so this suits connections on which no answer is
    // expected.
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

TEST_F(DaemonBox, ControlPortListensOnLoopbackOnly) {
    RUN_INSIDE_NAMESPACE();
    const pid_t daemon = start_daemon();
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(log_shows("daemon started ok."));
    EXPECT_EQ(control_listeners(), std::vector<std::string>{"0100007F"});
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, ListenAddressComesFromTheFileAndStaysInIt) {
    RUN_INSIDE_NAMESPACE();
    ASSERT_TRUE(kxm_test::write_file(config, "enable_kxm=1\r\nlisten_ip=127.0.0.2\r\n"));
    const pid_t daemon = start_daemon();
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(log_shows("daemon started ok."));
    EXPECT_EQ(control_listeners(), std::vector<std::string>{"0200007F"});

    // A message cannot move the port.
    int fd = connect_control(0x7F000002);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, post_message("listen_ip=0.0.0.0")));
    // The connection closes after a refused message as well as an accepted one, so only the
    // unchanged file below shows the refusal.
    EXPECT_TRUE(closed_by_daemon(fd, 5000));
    close(fd);
    EXPECT_EQ(read_file_text(config), "enable_kxm=1\r\nlisten_ip=127.0.0.2\r\n");

    // The previous exchange ended with the daemon closing its side, so a second message needs a
    // new connection, again to 127.0.0.2.
    fd = connect_control(0x7F000002);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, post_message("enable_kxm=0")));
    EXPECT_TRUE(closed_by_daemon(fd, 5000));
    close(fd);
    // The switch changed and the address line survived the rewrite.
    EXPECT_EQ(read_file_text(config), "enable_kxm=0\r\nlisten_ip=127.0.0.2\r\n");
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, BodyInTwoChunksIsAppliedOnceWhole) {
    RUN_INSIDE_NAMESPACE();
    pid_t daemon = 0;
    pid_t program = 0;
    ASSERT_TRUE(start_watching(&daemon, &program));

    const std::string message = post_message("enable_kxm=0");
    const int fd = connect_control();
    ASSERT_GE(fd, 0);
    // With the body at the end of the message, the first chunk stops after "enable_", and the last
    // five bytes, "kxm=0", follow later.
    ASSERT_TRUE(send_text(fd, message.substr(0, message.size() - 5)));
    kxd_test::sleep_ms(500);  // several passes of the daemon
    EXPECT_TRUE(still_open(fd));
    EXPECT_FALSE(kxd_test::exists(config));
    EXPECT_TRUE(lines_of(terms).empty());

    ASSERT_TRUE(send_text(fd, message.substr(message.size() - 5)));
    EXPECT_TRUE(closed_by_daemon(fd, 5000));
    close(fd);
    EXPECT_TRUE(wait_until([&] { return lines_of(terms).size() == 1; }, 5000));
    EXPECT_EQ(read_file_text(config), "enable_kxm=0\r\n");
    // The count shows that the item was parsed once, not once per chunk.
    EXPECT_EQ(count_of(read_file_text(log), "_parse_config_item: enable_kxm=0."), 1u);
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, UnknownKeyIsRefusedAndTwoSwitchesOff) {
    RUN_INSIDE_NAMESPACE();
    // LF alone: any rewrite would end the line with CR LF.
    ASSERT_TRUE(kxm_test::write_file(config, "enable_kxm=1\n"));
    pid_t daemon = 0;
    pid_t program = 0;
    ASSERT_TRUE(start_watching(&daemon, &program));

    post("max_speed=1");
    EXPECT_TRUE(log_shows("_parse_config_item: unkown item 'max_speed'."));
    EXPECT_EQ(read_file_text(config), "enable_kxm=1\n");
    EXPECT_TRUE(lines_of(terms).empty());

    post("enable_kxm=2");
    // The record must carry the id of the watched program, and a second record would make the
    // vectors differ.
    EXPECT_TRUE(wait_until([&] { return lines_of(terms) == std::vector<std::string>{"term " + std::to_string(program)}; },
                           5000));
    EXPECT_EQ(read_file_text(config), "enable_kxm=0\r\n");
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, ThirtyThirdConnectionIsClosed) {
    RUN_INSIDE_NAMESPACE();
    pid_t daemon = 0;
    pid_t program = 0;
    ASSERT_TRUE(start_watching(&daemon, &program));

    std::vector<int> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(connect_control());
        ASSERT_GE(held.back(), 0);
    }
    // A connect succeeds as soon as the kernel has queued it, before the daemon accepts it.
    // Waiting for 32 log lines makes sure the slots are taken before the extra connection arrives.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file_text(log), "new connection") == 32; }, 5000));
    const int extra = connect_control();
    // Even the surplus connection opens normally from this side; the refusal shows up afterwards
    // as a close.
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closed_by_daemon(extra, 5000));
    close(extra);
    EXPECT_TRUE(log_shows("_handle_ctrl_msg: too many connections, close:"));
    for (int fd : held) EXPECT_TRUE(still_open(fd));

    // The 32 held ones still work.
    ASSERT_TRUE(send_text(held[31], post_message("enable_kxm=0")));
    EXPECT_TRUE(closed_by_daemon(held[31], 5000));
    EXPECT_TRUE(wait_until([&] { return lines_of(terms).size() == 1; }, 5000));
    for (int fd : held) close(fd);
    EXPECT_EQ(stop_daemon(daemon), 0);
}

TEST_F(DaemonBox, MessageWithoutAWholePostIsClosedAt1023Bytes) {
    RUN_INSIDE_NAMESPACE();
    const pid_t daemon = start_daemon();
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(log_shows("daemon started ok."));

    // Headers that never end: open at 1022 bytes, closed at the 1023rd.
    std::string head = "POST / HTTP/1.1\r\nContent-Length: 12\r\nX-Filler: ";
    // The filler header is padded with 'x' to exactly 1022 bytes. Its line has no end, so the
    // complete Content-Length header before it does not make the message whole.
    head.resize(1022, 'x');
    const int fd = connect_control();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, head));
    // The pause gives the daemon time to read the 1022 bytes, otherwise the open connection would
    // prove nothing about the limit.
    kxd_test::sleep_ms(400);
    EXPECT_TRUE(still_open(fd));
    ASSERT_TRUE(send_text(fd, "x"));
    EXPECT_TRUE(closed_by_daemon(fd, 5000));
    close(fd);

    // Anything but a POST is closed at once.
    const int other = connect_control();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_text(other, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(closed_by_daemon(other, 5000));
    close(other);
    EXPECT_FALSE(kxd_test::exists(config)) << "nothing was applied";
    EXPECT_EQ(stop_daemon(daemon), 0);
}
