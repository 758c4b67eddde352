// Command proxy through the engine API of an engine started by kx_init, against a python3 command
// server that frames, enciphers and deciphers packets on its own (tests/support/cmd_server.py).
// test-labels: unit integration
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/cmd_proxy.h"
#include "async/op_handlers.h"
#include "engine/task/cmd_proxy_api.h"
#include "engine/task/engine_api.h"
#include "tests/support/engine_env.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

const u32 kHttp = CMD_PROXY_ATTR_HTTP;
const u32 kCipher = CMD_PROXY_ATTR_CIPHER;

// A packet: the little-endian head {version, sequence, body length}, then the body.
std::vector<u8> packet(u32 version, u32 sequence, const std::vector<u8>& body, u32 body_length_field) {
    std::vector<u8> out;
    // Shifting sends the low byte first whatever the host's byte order: 44 becomes 2c 00 00 00.
    // The length word is a separate argument so that a test can announce a body length that the
    // body does not have.
    for (u32 word : {version, sequence, body_length_field})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(word >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The usual form, in which the announced length is the real size of the body.
std::vector<u8> packet(u32 version, u32 sequence, const std::vector<u8>& body) {
    return packet(version, sequence, body, static_cast<u32>(body.size()));
}
std::vector<u8> bytes_of(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

// One command as the server logged it.
struct Command {
    std::string http_head;
    std::vector<u8> wire_packet;
    std::string plain_body_hex;  // "error" when it did not decipher
};

// Runs the python server with one JSON script and turns its log back into Command values. The
// attributes given here must match those of the proxy under test, because they decide whether the
// server expects HTTP framing and enciphered bodies.
class CmdServer {
public:
    CmdServer(const TempDir& dir, const std::string& script, u32 attributes)
        : peer_("tests/support/cmd_server.py", script, dir.file("cmd.log"), flags_of(attributes)) {}
    u16 port() const { return peer_.port(); }
    std::vector<Command> commands(size_t count) const {
        std::vector<Command> out;
        // A log line that does not split into three fields is skipped, so the result can be
        // shorter than the log. Callers therefore check its size before they index it.
        for (const std::string& line : peer_.lines(count)) {
            std::istringstream fields(line);
            std::string head, wire, plain;
            if (!(fields >> head >> wire >> plain)) continue;
            // The HTTP head is logged as hex because its blanks and line breaks would otherwise
            // split the blank-separated line.
            std::vector<u8> h = from_hex(field(head));
            out.push_back({std::string(h.begin(), h.end()), from_hex(field(wire)), field(plain)});
        }
        return out;
    }

private:
    // The log writes "-" for an empty field. A truly empty one would vanish between the blanks and
    // shift the fields after it.
    static std::string field(const std::string& hex) { return hex == "-" ? "" : hex; }
    static std::vector<std::string> flags_of(u32 attributes) {
        std::vector<std::string> flags;
        if (attributes & kHttp) flags.push_back("--http");
        if (attributes & kCipher) flags.push_back("--cipher");
        return flags;
    }
    ScriptedPeer peer_;
};

// Builds one answer object of the server script. Packets {01 02} and {03} give {"packets":
// ["0102", "03"]}. The extra text is spliced in before the closing brace, so it has to begin with
// its own comma.
std::string packets_answer(const std::vector<std::vector<u8>>& packets, const std::string& extra = "") {
    std::string out = "{\"packets\": [";
    for (size_t i = 0; i < packets.size(); ++i) out += (i ? ", \"" : "\"") + to_hex(packets[i]) + "\"";
    return out + "]" + extra + "}";
}

struct Info {
    // Differs from SUCCESS, so an Info that was never filled cannot pass for a good one.
    int result = -99;
    i32 error = 0;
    u32 reply_id = 0;
    u32 reply_length = 0;
};

// Gives each test a running engine on the test clock. The clock goes in before kx_init, so the
// engine does not start on another one, and comes out only after the base class has torn down.
class CmdProxyTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        TestClock::install();
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    void TearDown() override {
        EngineTest::TearDown();
        TestClock::uninstall();
    }
    // The address is passed in network byte order. The port stays in host order, as the POST line
    // expected further down prints server.port() unchanged.
    static u32 loopback() { return htonl(INADDR_LOOPBACK); }
    u32 create(u16 port, u32 attributes) {
        u32 id = 0;
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed creation
        // is recorded here and the test carries on with the id as it is.
        EXPECT_EQ(kx_create_cmd_proxy(loopback(), port, attributes, &id), SUCCESS);
        return id;
    }
    static Info info(u32 id) {
        Info i;
        i.result = kx_cmd_proxy_get_info(id, &i.error, &i.reply_id, &i.reply_length);
        return i;
    }
    // Polls until the proxy holds `count` replies in all or has failed; the info of the last poll.
    static Info wait_for(u32 id, const std::function<bool(const Info&)>& done, int timeout_ms = 10000) {
        Info i;
        // Waits in real time, which the test clock does not affect: 1000 polls of 10 ms by
        // default. Running out of time is not reported as such; the caller sees it in the fields
        // of the returned info.
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            i = info(id);
            if (done(i)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return i;
    }
    static Info wait_reply(u32 id) {
        // A reply is at least its 12-byte head long, so a length of 0 means that none is waiting.
        // Stopping on an error as well lets a failed proxy show at once instead of after the full
        // wait.
        return wait_for(id, [](const Info& i) { return i.reply_length > 0 || i.error != 0; });
    }
    static Info wait_failure(u32 id) {
        return wait_for(id, [](const Info& i) { return i.error != 0; });
    }
    static std::vector<u8> fetch(u32 id, u32 reply_id) {
        // Twice the largest reply total, so a fetch through this helper does not fail for lack of
        // room.
        std::vector<u8> buffer(2 * CMD_PROXY_MAX_REPLY_TOTAL);
        // The size goes in as the capacity of the buffer and comes back as the length of the
        // reply, to which the buffer is then cut.
        u32 size = static_cast<u32>(buffer.size());
        EXPECT_EQ(kx_cmd_proxy_get_recv_info(id, reply_id, buffer.data(), &size), SUCCESS);
        buffer.resize(size);
        return buffer;
    }
    static int send(u32 id, const std::vector<u8>& command) {
        return kx_cmd_proxy_send(id, command.data(), static_cast<u32>(command.size()));
    }
    // Closes and waits until the engine has freed the proxy.
    static void close_and_wait(u32 id) {
        EXPECT_EQ(kx_cmd_proxy_close(id), SUCCESS);
        // Asked once and not polled: the id has to be unknown as soon as the close call has
        // returned.
        EXPECT_EQ(info(id).result, CMD_PROXY_ERR_UNKNOWN_PROXY);
    }
};

TEST_F(CmdProxyTest, CreationAndCallerErrors) {
    u32 first = 0, second = 0;
    EXPECT_EQ(kx_create_cmd_proxy(loopback(), 9, 0, &first), SUCCESS);
    EXPECT_EQ(kx_create_cmd_proxy_by_domain("127.0.0.1", 9, kHttp, &second), SUCCESS);
    // Ids count up from 1 in a freshly started engine, and both ways of creating a proxy draw from
    // the same sequence.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    u32 id = 0;
    // 124 + 4 = 128 characters, the longest host accepted. The first case below adds one more and
    // is refused.
    const std::string host128 = std::string(124, 'a') + ".com";
    // Creation succeeds although this name can never resolve, its first label being longer than
    // the 63 characters DNS allows. The outcome of a lookup is therefore no part of the result of
    // this call.
    EXPECT_EQ(kx_create_cmd_proxy_by_domain(host128.c_str(), 80, 0, &id), SUCCESS);
    // The calls are stored as lambdas and run in the loop below, so a failure is reported with its
    // own description. They capture by reference and share id, whose value no longer matters here.
    struct Case {
        const char* why;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"129-character host", [&] { return kx_create_cmd_proxy_by_domain((host128 + "x").c_str(), 80, 0, &id); },
         CMD_PROXY_ERR_BAD_HOST},
        {"host with a line break goes into no POST line",
         [&] { return kx_create_cmd_proxy_by_domain("a.com\r\nX-Injected: 1", 80, kHttp, &id); },
         CMD_PROXY_ERR_BAD_HOST},
        {"host with a blank", [&] { return kx_create_cmd_proxy_by_domain("a b.com", 80, 0, &id); },
         CMD_PROXY_ERR_BAD_HOST},
        {"null host", [&] { return kx_create_cmd_proxy_by_domain(nullptr, 80, 0, &id); }, ERR_INVALID_ARGUMENT},
        {"null out id", [&] { return kx_create_cmd_proxy(loopback(), 80, 0, nullptr); }, ERR_INVALID_ARGUMENT},
        {"command shorter than its head", [&] { return send(first, std::vector<u8>(11, 0)); }, ERR_INVALID_ARGUMENT},
        {"null command", [&] { return kx_cmd_proxy_send(first, nullptr, 20); }, ERR_INVALID_ARGUMENT},
        {"send to an unknown proxy", [&] { return send(99, packet(1, 1, {})); }, CMD_PROXY_ERR_UNKNOWN_PROXY},
        {"info of an unknown proxy", [&] { return info(99).result; }, CMD_PROXY_ERR_UNKNOWN_PROXY},
        {"reply of an unknown proxy",
         [&] {
             u8 b[4];
             u32 size = 4;
             return kx_cmd_proxy_get_recv_info(99, 0, b, &size);
         },
         CMD_PROXY_ERR_UNKNOWN_PROXY},
        {"reply that is not there",
         [&] {
             u8 b[4];
             u32 size = 4;
             return kx_cmd_proxy_get_recv_info(first, 0, b, &size);
         },
         CMD_PROXY_ERR_NO_REPLY},
        {"close of an unknown proxy", [&] { return kx_cmd_proxy_close(99); }, CMD_PROXY_ERR_UNKNOWN_PROXY},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.why;
    // The refused calls above have to leave the first proxy usable. With no reply waiting, the
    // reply id reads 0, which is also the id of the first reply, so it is the length that tells
    // the two apart.
    Info fresh = info(first);
    EXPECT_EQ(fresh.result, SUCCESS);
    EXPECT_EQ(fresh.reply_id, 0u);
    EXPECT_EQ(fresh.reply_length, 0u);

    // Stops the engine within the test, to show that the API refuses a call without a running
    // engine instead of starting one.
    kx_uninit();
    EXPECT_EQ(kx_create_cmd_proxy(loopback(), 9, 0, &id), -1) << "engine not started";
}

TEST_F(CmdProxyTest, SendQueueHoldsFiftyCommands) {
    // Nobody listens: the connect fails, so every command after the first stays queued.
    u32 id = create(closed_loopback_port(), 0);
    const std::vector<u8> command = packet(1, 1, bytes_of("body"));
    ASSERT_EQ(send(id, command), SUCCESS);  // becomes the current command
    // The bound is inclusive: CMD_PROXY_MAX_QUEUED + 1 further sends are accepted on top of the
    // current command, and the one after them is refused.
    for (int queued = 0; queued <= CMD_PROXY_MAX_QUEUED; ++queued) ASSERT_EQ(send(id, command), SUCCESS) << queued;
    EXPECT_EQ(send(id, command), CMD_PROXY_ERR_QUEUE_FULL);
    Info failed = wait_failure(id);
    // The system's errno from the refused connect reaches the caller unchanged as the error of the
    // proxy.
    EXPECT_EQ(failed.error, ECONNREFUSED);
    EXPECT_EQ(failed.reply_length, 0u);
    close_and_wait(id);
}

// Every attribute combination: the command on the wire (as the server saw it) and the reply as the
// embedder fetches it.
TEST_F(CmdProxyTest, CommandsAndRepliesInEveryFraming) {
    const std::vector<u8> body = random_bytes(20, 3);
    // 12 bytes of head and 20 of body make 32 on the plain wire. Enciphering grows the body to 32
    // bytes, which gives the 44 in the table.
    const std::vector<u8> command = packet(54, 7, body);
    const std::vector<u8> reply_body = bytes_of("hello");
    const std::vector<u8> reply = packet(54, 7, reply_body);
    struct Case {
        u32 attributes;
        bool by_domain;
        u32 wire_length;        // the packet as sent
        const char* post_host;  // in the POST line
    } cases[] = {
        {0, false, 32, nullptr},
        {kHttp, false, 32, ""},
        {kCipher, false, 44, nullptr},
        {kHttp | kCipher, false, 44, ""},
        {kHttp | kCipher, true, 44, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("attributes " + std::to_string(c.attributes) + (c.by_domain ? " by domain" : ""));
        TempDir dir;
        CmdServer server(dir, "[" + packets_answer({reply}) + "]", c.attributes);
        ASSERT_NE(server.port(), 0);
        u32 id = 0;
        if (c.by_domain)
            ASSERT_EQ(kx_create_cmd_proxy_by_domain("127.0.0.1", server.port(), c.attributes, &id), SUCCESS);
        else
            id = create(server.port(), c.attributes);
        ASSERT_EQ(send(id, command), SUCCESS);
        auto seen = server.commands(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].wire_packet.size(), c.wire_length);
        // The server deciphers the body before logging it, so the same plain text is expected with
        // and without the cipher.
        EXPECT_EQ(seen[0].plain_body_hex, to_hex(body));
        if (c.attributes & kCipher) {
            // Bytes 8 to 11 are the third head word, the body length. It reads 20 00 00 00, which
            // is 32 in little-endian order, and no longer the 20 that the caller put there. The
            // server could not find the end of the body otherwise.
            std::vector<u8> announced(seen[0].wire_packet.begin() + 8, seen[0].wire_packet.begin() + 12);
            EXPECT_EQ(to_hex(announced), "20000000") << "body-length field rewritten with the cipher length";
        }
        if (c.post_host != nullptr) {
            // Content-Length covers the whole packet with its 12-byte head, so it is 32 or 44, not
            // the length of the body.
            EXPECT_EQ(seen[0].http_head, "POST http://" + std::string(c.post_host) + ":" +
                                             std::to_string(server.port()) + "/ HTTP/1.1\r\nContent-Length: " +
                                             std::to_string(c.wire_length) +
                                             "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
        } else {
            EXPECT_TRUE(seen[0].http_head.empty());
        }
        Info got = wait_reply(id);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.reply_id, 0u);
        // 12 + 5 = 17 in each framing: the length reported is that of the plain packet, without
        // HTTP head or cipher fill.
        ASSERT_EQ(got.reply_length, 17u);
        std::vector<u8> fetched = fetch(id, got.reply_id);
        // Skips the 12-byte head and compares the body alone.
        EXPECT_EQ(std::vector<u8>(fetched.begin() + 12, fetched.end()), reply_body);
        EXPECT_EQ(info(id).reply_length, 0u) << "a fetched reply is gone";
        // The proxy is closed while its server is still up; the server ends with this round of the
        // loop.
        close_and_wait(id);
    }
}

// How replies arrive on the stream, and the ones that fail the proxy.
TEST_F(CmdProxyTest, ReplyFramingAndLimits) {
    // 12 + 3 = 15 bytes, and 12 + 5000 = 5012 for the large packet below. These are the lengths
    // expected in the table.
    const std::vector<u8> small = packet(1, 2, bytes_of("abc"));
    const std::vector<u8> large = packet(1, 3, random_bytes(5000, 9));
    // The two length cases send a bare head whose length word alone breaks the limit, so the proxy
    // has to fail without waiting for a body. 1048565 + 12 is 1048577, one more than 1 MiB.
    // 0xFFFFFFF4 + 12 is exactly 2^32 and would wrap to 0 in 32 bits, which a check made after the
    // addition would let through.
    struct Case {
        const char* why;
        u32 attributes;
        // One answer object of the server script: either packets the server frames itself, or raw
        // bytes in hex that it sends as they are.
        std::string answer;
        std::vector<u32> reply_lengths;  // in id order
        int error;                       // 0: none expected
    } cases[] = {
        {"two replies in one read", kHttp, packets_answer({small, packet(1, 4, bytes_of("defg"))}), {15, 16}, 0},
        {"a reply cut into pieces", 0, packets_answer({small}, ", \"writes\": [3, 5, 4]"), {15}, 0},
        {"a reply larger than the buffer", kCipher | kHttp, packets_answer({large}), {5012}, 0},
        {"a response head split before its end", kHttp,
         packets_answer({small}, ", \"writes\": [20, 17]"), {15}, 0},
        {"total of 1 MiB + 1 bytes", 0, "{\"raw\": \"" + to_hex(packet(1, 1, {}, 1048565)) + "\"}", {},
         CMD_PROXY_ERR_REPLY_TOO_LONG},
        {"body length whose total wraps 32 bits", 0, "{\"raw\": \"" + to_hex(packet(1, 1, {}, 0xFFFFFFF4u)) + "\"}",
         {}, CMD_PROXY_ERR_REPLY_TOO_LONG},
        {"response head that does not fit the buffer", kHttp,
         "{\"raw\": \"" + to_hex(bytes_of("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1100, 'p'))) + "\"}", {},
         CMD_PROXY_ERR_REPLY_TOO_LONG},
        {"reply body with a bad fill", kCipher, packets_answer({small}, ", \"fill\": 17"), {}, -1},
        {"server goes away", 0, "{\"raw\": \"01000000\", \"close\": true}", {}, ERR_PEER_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        CmdServer server(dir, "[" + c.answer + "]", c.attributes);
        ASSERT_NE(server.port(), 0);
        u32 id = create(server.port(), c.attributes);
        // The script holds a single answer, so one command is enough to set it off. The content of
        // the command plays no part in these cases.
        ASSERT_EQ(send(id, packet(1, 1, bytes_of("ask"))), SUCCESS);
        if (c.error != 0) {
            Info failed = wait_failure(id);
            EXPECT_EQ(failed.error, c.error);
            // A reply that failed must not be offered to the embedder, not even in part.
            EXPECT_EQ(failed.reply_length, 0u);
        } else {
            // Replies are numbered from 0 in order of arrival, and the info shows the oldest one
            // still held. Each has to be fetched before the next becomes visible: 15 bytes under
            // id 0, then 16 under id 1.
            for (u32 reply_id = 0; reply_id < c.reply_lengths.size(); ++reply_id) {
                Info i = wait_reply(id);
                EXPECT_EQ(i.error, 0);
                EXPECT_EQ(i.reply_id, reply_id);
                EXPECT_EQ(i.reply_length, c.reply_lengths[reply_id]);
                EXPECT_EQ(fetch(id, reply_id).size(), c.reply_lengths[reply_id]);
            }
        }
        close_and_wait(id);
    }
}

TEST_F(CmdProxyTest, ReplyTooLargeForTheBufferStaysForASecondTry) {
    TempDir dir;
    const std::vector<u8> reply = packet(1, 2, bytes_of("0123456789"));
    CmdServer server(dir, "[" + packets_answer({reply}) + "]", 0);
    ASSERT_NE(server.port(), 0);
    u32 id = create(server.port(), 0);
    ASSERT_EQ(send(id, packet(1, 1, {})), SUCCESS);
    Info got = wait_reply(id);
    ASSERT_EQ(got.reply_length, 22u);
    // One byte less than the 12 + 10 = 22 of the reply, the closest size that must still be
    // refused.
    std::vector<u8> buffer(21);
    u32 size = 21;
    EXPECT_EQ(kx_cmd_proxy_get_recv_info(id, got.reply_id, buffer.data(), &size), CMD_PROXY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 22u) << "the length needed";
    // The refused fetch must not consume the reply, so that the caller can come back with a buffer
    // of the size it was told.
    EXPECT_EQ(info(id).reply_length, 22u);
    EXPECT_EQ(fetch(id, got.reply_id), reply);
    close_and_wait(id);
}

// A reply whose second half comes after the 10-s receive time-out: the first half is kept, so the
// stream stays in step and the reply arrives whole.
TEST_F(CmdProxyTest, IdleTimeOutKeepsWhatArrived) {
    TempDir dir;
    // 12 + 16 = 28 bytes. The first write of 10 ends inside the 12-byte head, so at the time-out
    // the proxy does not yet know the length of the reply.
    const std::vector<u8> reply = packet(1, 2, bytes_of("0123456789abcdef"));
    // The server holds back the rest until this file exists, which lets the test place the
    // time-out between the two writes.
    const std::string go = dir.file("go");
    CmdServer server(dir, "[" + packets_answer({reply}, ", \"writes\": [10], \"wait_file\": \"" + go + "\"") + "]", 0);
    ASSERT_NE(server.port(), 0);
    u32 id = create(server.port(), 0);
    ASSERT_EQ(send(id, packet(1, 1, {})), SUCCESS);
    u32 received = 0;
    for (int i = 0; i < 1000 && received < 10; ++i) {
        // The proxy is looked up and read on the engine's own thread, since that thread changes
        // the count while data arrives.
        on_engine([&] {
            received = cmd_proxy_find_for_test(id)->received;
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without this check the clock could move before the first piece had arrived, and the test
    // would pass without having put any kept bytes at risk.
    ASSERT_EQ(received, 10u);
    // One second beyond the limit, so that the time-out is due whatever small delay there was in
    // posting the read.
    TestClock::advance(SOCKET_PROXY_PARTIAL_RECV_TIMEOUT_MS + 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the time-out fires and the read is posted again
    ASSERT_TRUE(write_file(go, std::string("go")));
    Info got = wait_reply(id);
    EXPECT_EQ(got.error, 0);
    ASSERT_EQ(got.reply_length, reply.size());
    EXPECT_EQ(fetch(id, got.reply_id), reply);
    close_and_wait(id);
}

// Closing a proxy with a receive posted, or leaving it to the engine's stop, frees it and its socket.
TEST_F(CmdProxyTest, CloseAndStopReleaseProxies) {
    TempDir dir;
    CmdServer server(dir, "[]", 0);  // takes commands, never answers
    ASSERT_NE(server.port(), 0);
    kx_uninit();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);  // the first start opened the log files for good
    kx_uninit();
    // Counted with the engine stopped but the server already running, so the descriptors of the
    // server are in both counts and cancel out.
    const int descriptors = open_descriptor_count();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // One proxy is closed by hand and the other is left for kx_uninit to release, so both ways are
    // covered by the one count at the end.
    u32 closed = create(server.port(), 0);
    u32 left = create(server.port(), 0);
    ASSERT_EQ(send(closed, packet(1, 1, {})), SUCCESS);
    ASSERT_EQ(send(left, packet(1, 1, {})), SUCCESS);
    // Seeing both commands at the server proves that both proxies have connected. Without this
    // wait the engine could stop before there was a socket to release.
    EXPECT_EQ(server.commands(2).size(), 2u);
    close_and_wait(closed);
    kx_uninit();
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace kxm_test
