// DNS client: the query and answer formats on crafted packets, then lookups against dnsmasq on
// 127.0.0.1 and against silent servers on other loopback addresses, with a clock the test moves.
// test-labels: unit integration
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/dns_parser.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/socket.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// ---- a clock that moves only when the test says ----

std::atomic<u32> g_ticks{1000};
u32 manual_ticks() { return g_ticks.load(); }
// The tests run the clock at 100 ticks a second, so a tick is 10 ms and 5000 ms are 500 ticks. The
// division drops the rest: a step below 10 ms does not move the clock at all.
void advance_ms(u32 ms) { g_ticks += ms / 10; }

// ---- answers built by hand ----

void put16(std::vector<u8>& out, u32 v) {
    // High byte first, the network order of DNS fields.
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}
void put32(std::vector<u8>& out, u32 v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
// Turns a dotted name into DNS labels, each after its length byte, with a zero byte at the end:
// "a.test" becomes 01 61 04 74 65 73 74 00, 8 bytes. The length is not checked, so callers keep
// their labels to 63 characters.
std::vector<u8> wire_name(const std::string& name) {
    std::vector<u8> out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<u8>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// One resource record. The type is the DNS number, 1 for A and 5 for CNAME, the ttl is in seconds,
// and the data goes out as given, so a record of the wrong size can be built.
struct Record {
    u32 type;
    u32 ttl;
    std::vector<u8> data;
};

// A response with one question and the records, each owned by a pointer to the question's name.
std::vector<u8> answer_packet(u32 id, const std::string& name, const std::vector<Record>& records, u32 qtype = 1) {
    std::vector<u8> out;
    put16(out, id);
    // The flags of an ordinary answer: response, recursion desired and available, no error.
    put16(out, 0x8180);
    // The four section counts follow: one question, the given records as answers, and no authority
    // or additional records.
    put16(out, 1);
    put16(out, static_cast<u32>(records.size()));
    put16(out, 0);
    put16(out, 0);
    std::vector<u8> q = wire_name(name);
    out.insert(out.end(), q.begin(), q.end());
    put16(out, qtype);
    put16(out, 1);
    for (const Record& r : records) {
        // A compression pointer to offset 12, the first byte after the fixed header, where the
        // question name begins.
        put16(out, 0xC00C);
        put16(out, r.type);
        put16(out, 1);
        put32(out, r.ttl);
        put16(out, static_cast<u32>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}
Record a_record(u8 last, u32 ttl = 60) { return {1, ttl, {127, 1, 0, last}}; }

std::vector<std::string> addresses_of(const DNS_HOST_ENTRY& e) {
    std::vector<std::string> out;
    for (u32 i = 0; i < e.address_count; ++i) {
        in_addr a;
        // The entry keeps addresses in network byte order, so they go into in_addr unconverted.
        // inet_ntoa reuses one static buffer, hence the copy into a string for each address.
        a.s_addr = e.address[i];
        out.push_back(inet_ntoa(a));
    }
    return out;
}

TEST(DnsMessage, QueryBytes) {
    DNS_PACKAGE package;
    u32 counter = 0;
    ASSERT_EQ(package_dns_request_package("a.bc", &package, &counter), SUCCESS);
    // 12 bytes of header, 6 for the name (01 61 02 62 63 00) and 4 for type and class.
    EXPECT_EQ(package.length, 22u);
    EXPECT_EQ(to_hex(package.data, package.length), "000101000001000000000000016102626300" "00010001");
    // The counter is raised before it is used: starting from 0, the first query carries id 1.
    EXPECT_EQ(counter, 1u);
    counter = 0xFFFF;
    ASSERT_EQ(package_dns_request_package("a.bc.", &package, &counter), SUCCESS);
    EXPECT_EQ(counter, 0u) << "the id wraps at 65536";
    EXPECT_EQ(to_hex(package.data, package.length), "000001000001000000000000016102626300" "00010001")
        << "a root dot adds no label";
    EXPECT_EQ(package_dns_request_package("", &package, &counter), ERR_INVALID_ARGUMENT);

    // Covers the limits on names. A label may have 63 characters, and an empty label is refused
    // except for the single root dot at the end. The last name has 4 * 62 + 3 = 251 characters and
    // takes 4 * 63 + 1 = 253 bytes on the wire, which still fits.
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {std::string(63, 'x') + ".com", SUCCESS},
        {std::string(64, 'x') + ".com", -1},  // its length byte would read as a pointer
        {"a..b", -1},
        {".a", -1},
        {"a.b..", -1},
        {std::string(126, 'a') + "." + std::string(126, 'b'), -1},  // 253 characters: too long with the dot
        {std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." + std::string(62, 'd'),
         SUCCESS},
    };
    for (const Case& c : cases) {
        u8 wire[300];
        u32 length = 0;
        EXPECT_EQ(host_name_to_dns_package_format(c.name.c_str(), wire, &length), c.result) << c.name.size();
    }
    u8 wire[4];
    u32 length = 0;
    // The encoder itself accepts the empty name as the root, a lone zero byte. It is
    // package_dns_request_package that refuses to ask for it.
    ASSERT_EQ(host_name_to_dns_package_format("", wire, &length), SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(wire[0], 0);
}

TEST(DnsMessage, AnswerParsing) {
    yb_clock_reset_for_test(manual_ticks, 100);
    std::vector<Record> fifteen;
    for (u8 i = 1; i <= 15; ++i) fifteen.push_back(a_record(i));
    std::vector<u8> truncated = answer_packet(7, "a.test", {a_record(1)});
    // Cuts two of the four address bytes while the record still announces a data length of 4.
    truncated.resize(truncated.size() - 2);
    std::vector<u8> bad_label = answer_packet(7, "a.test", {a_record(1)});
    // Offset 12 is the length byte of the first label.
    bad_label[12] = 0x41;  // top bits 01
    std::vector<u8> zero_pointer = answer_packet(7, "a.test", {a_record(1)});
    // 12 for the header, 8 for the name "a.test" and 4 for type and class lead to the owner field
    // of the first record. The pointer C0 00 written there aims at the header, where no name can
    // start.
    zero_pointer[12 + 8 + 4] = 0xC0;
    zero_pointer[12 + 8 + 5] = 0x00;
    std::vector<u8> label_past_end = answer_packet(7, "a.test", {a_record(1)});
    // 16 bytes is the shortest length that passes the size check, as the 15-byte case shows. The
    // label then claims 60 bytes where 3 are left, so the parser has to compare it with the end of
    // the datagram.
    label_past_end.resize(16);
    label_past_end[12] = 60;
    std::vector<u8> no_answer = answer_packet(7, "a.test", {});
    std::vector<u8> short_a = answer_packet(7, "a.test", {{1, 60, {127, 0}}});

    // Addresses and TTL are compared for successful cases only. 5000000 s would be 5000000000 ms,
    // more than 32 bits hold, so the largest value is expected. The long question name is 63 + 1 +
    // 63 + 2 = 129 characters of valid labels, so its total length alone is at fault.
    struct Case {
        const char* why;
        std::vector<u8> packet;
        int result;
        std::vector<std::string> addresses;
        u32 first_ttl_ms;
    } cases[] = {
        {"two A records after a CNAME",
         answer_packet(9, "alias.test", {{5, 300, {3, 't', 'w', 'o', 0xC0, 0x0C}}, a_record(1, 300), a_record(2, 300)}),
         SUCCESS, {"127.1.0.1", "127.1.0.2"}, 300000},
        {"fifteen A records keep twelve", answer_packet(9, "many.test", fifteen), SUCCESS,
         {"127.1.0.1", "127.1.0.2", "127.1.0.3", "127.1.0.4", "127.1.0.5", "127.1.0.6", "127.1.0.7", "127.1.0.8",
          "127.1.0.9", "127.1.0.10", "127.1.0.11", "127.1.0.12"},
         60000},
        {"a TTL past 32-bit milliseconds saturates", answer_packet(9, "a.test", {a_record(1, 5000000)}), SUCCESS,
         {"127.1.0.1"}, 0xFFFFFFFFu},
        {"shorter than 16 bytes", std::vector<u8>(15, 0), -1, {}, 0},
        {"no answer and no authority", no_answer, -1, {}, 0},
        {"record cut off", truncated, -1, {}, 0},
        {"label with top bits 01", bad_label, -1, {}, 0},
        {"owner pointer to offset 0", zero_pointer, -1, {}, 0},
        {"label running past the datagram", label_past_end, -1, {}, 0},
        {"A record of 2 bytes", short_a, -1, {}, 0},
        {"question for AAAA", answer_packet(9, "a.test", {a_record(1)}, 28), -1, {}, 0},
        {"question name over 127 characters",
         answer_packet(9, std::string(63, 'a') + "." + std::string(63, 'b') + ".c", {a_record(1)}), -1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DNS_HOST_ENTRY entry;
        u32 id = 0;
        ASSERT_EQ(parse_dns_answer_package(c.packet.data(), static_cast<u32>(c.packet.size()), &entry, &id), c.result);
        if (c.result != SUCCESS) continue;
        EXPECT_EQ(id, 9u);
        EXPECT_EQ(addresses_of(entry), c.addresses);
        // TTLs arrive in seconds and are kept in milliseconds: 300 becomes 300000.
        EXPECT_EQ(entry.ttl_ms[0], c.first_ttl_ms);
    }
    // Gives the clock back, as the tick source is shared by the whole process.
    yb_clock_reset_for_test(nullptr, 100);
}

// The length counts the terminator, so "a.b" is valid with 4 and not with 3, where the last byte
// counted is 'b'. A zero byte before the end is refused, which keeps the stated length and the C
// string from disagreeing. The longest name has 127 characters, 128 with its terminator.
TEST(DnsMessage, HostNameCheck) {
    struct Case {
        const char* name;
        u32 length;
        int valid;
    } cases[] = {
        {"a.b", 4, 1}, {"a.b", 3, 0},  {"", 1, 0},      {"*a", 3, 0}, {"a|b", 4, 0},
        {"a\0b", 4, 0}, {"a.b", 0, 0}, {"a/b", 4, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_host_name(c.name, c.length), c.valid) << c.name << c.length;
    std::string longest(127, 'a');
    EXPECT_EQ(is_valid_host_name(longest.c_str(), 128), 1);
    std::string too_long(128, 'a');
    EXPECT_EQ(is_valid_host_name(too_long.c_str(), 129), 0);
}

// ---- lookups over UDP ----

// A server that takes queries on 127.0.0.x:port and answers only when told.
class SilentServer {
public:
    // Port 0 lets the system choose. The port is read back so that further servers can be bound to
    // the same one on other loopback addresses.
    SilentServer(const char* address, u16 port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(address);
        // A constructor cannot hold a fatal assertion, so the result is kept and the test asks
        // ok().
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~SilentServer() { close(fd_); }
    bool ok() const { return ok_; }
    u16 port() const { return port_; }
    // Queries that arrived since the last call (waits up to 200 ms for the first).
    std::vector<std::vector<u8>> take() {
        std::vector<std::vector<u8>> out;
        pollfd p = {fd_, POLLIN, 0};
        // Waits for the first datagram only; the loop then drains the non-blocking socket until it
        // is empty. A call that finds nothing therefore costs 200 ms of real time, while the test
        // clock stands still.
        poll(&p, 1, 200);
        for (;;) {
            u8 buffer[1024];
            socklen_t len = sizeof from_;
            // Remembers the sender, so reply() goes to whoever sent the last datagram taken.
            ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_), &len);
            if (got <= 0) break;
            out.emplace_back(buffer, buffer + got);
        }
        return out;
    }
    // Sends a datagram to the client that queried last, or to `to`.
    void reply(const std::vector<u8>& packet) { reply_to(from_, packet); }
    void reply_to(const sockaddr_in& to, const std::vector<u8>& packet) {
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    u16 port_ = 0;
    sockaddr_in from_ = {};
};

// The id is the first two bytes, high byte first. The value for a datagram that is too short lies
// outside 16 bits and so equals no real id.
u32 id_of(const std::vector<u8>& query) { return query.size() >= 2 ? (query[0] << 8 | query[1]) : 0xFFFFFFFFu; }

// What a lookup gave, at once or later. While done is false the entry holds no answer.
struct Outcome {
    bool done = false;
    void* user = nullptr;
    DNS_HOST_ENTRY entry = {};
};

// Each test gets its own parser, resolver file and clock. The hooks for path, port and clock are
// global to the process, so TearDown puts them back, after the parser that uses them has been shut
// down.
class DnsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_ticks = 1000;
        yb_clock_reset_for_test(manual_ticks, 100);
        // Points the client at a file in the temporary directory, so the result does not depend on
        // the resolver settings of the machine. It has to happen before start() initialises the
        // parser.
        resolv_ = dir_.file("resolv.conf");
        dns_parser_set_resolv_conf_path_for_test(resolv_.c_str());
    }
    void TearDown() override {
        if (started_) dns_parser_uninit(parser_.get());
        dns_parser_set_resolv_conf_path_for_test(nullptr);
        dns_parser_set_server_port_for_test(0);
        yb_clock_reset_for_test(nullptr, 100);
    }
    void start(const std::string& resolv, u16 port) {
        ASSERT_TRUE(write_file(resolv_, resolv));
        dns_parser_set_server_port_for_test(port);
        ASSERT_EQ(dns_parser_init(parser_.get()), SUCCESS);
        // Reached only if initialisation succeeded: a failed ASSERT leaves this helper early, and
        // TearDown then does not shut down a parser that never started.
        started_ = true;
    }
    // Starts a lookup; pending or answered at once.
    Outcome query(const std::string& name, u32* pending, void* user = &user_) {
        Outcome o;
        // The length passed includes the terminator, as is_valid_host_name requires.
        EXPECT_EQ(dns_parser_query(parser_.get(), name.c_str(), static_cast<u32>(name.size() + 1), pending, user,
                                   &o.entry),
                  SUCCESS);
        // Zero pending means that the entry was filled by this very call, from the cache, a
        // literal address or a refusal. Otherwise the result comes through poll_get.
        o.done = *pending == 0;
        o.user = user;
        return o;
    }
    // Polls dns_parser_get for up to timeout_ms of real time.
    Outcome poll_get(int timeout_ms = 3000) {
        Outcome o;
        // The bound is inclusive, so a time-out of 0 still makes one call. That call matters even
        // when no answer is expected, because the client acts on time-outs in it:
        // FailoverOverSilentServers finds the repeated query at the next server right after
        // poll_get(0).
        for (int waited = 0; waited <= timeout_ms; waited += 5) {
            u32 pending = 1;
            EXPECT_EQ(dns_parser_get(parser_.get(), &pending, &o.user, &o.entry), SUCCESS);
            if (pending == 0) {
                o.done = true;
                return o;
            }
            // Real time passes here but the test clock does not move, so waiting for a packet
            // cannot set off a query time-out by accident.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return o;
    }

    TempDir dir_;
    std::string resolv_;
    std::unique_ptr<DNS_PARSER> parser_ = std::make_unique<DNS_PARSER>();
    bool started_ = false;
    // Static because a default argument, as query has it, cannot name a non-static member. Its
    // address serves as the user pointer and its value is not read.
    static inline int user_ = 0;
};

std::vector<std::string> dnsmasq_options() {
    // dnsmasq answers for the test zone itself and forwards nothing of it, so the tests need no
    // outside network, and unknown names there get NXDOMAIN.
    std::vector<std::string> options = {"--local=/test/", "--local-ttl=300", "--host-record=two.test,127.1.0.1",
                                        "--host-record=two.test,127.1.0.2", "--cname=alias.test,two.test"};
    // Three more than the twelve addresses an entry holds.
    for (int i = 1; i <= 15; ++i) options.push_back("--host-record=many.test,127.2.0." + std::to_string(i));
    return options;
}

TEST_F(DnsClientTest, AnswersOfDnsmasq) {
    DnsmasqServer dnsmasq(dir_.path(), dnsmasq_options());
    ASSERT_TRUE(dnsmasq.ok()) << "dnsmasq did not start";
    start("# test resolver\nnameserver 127.0.0.1\n", dnsmasq.port());
    EXPECT_EQ(dns_parser_dns_server_count(parser_.get()), 1u);

    u32 pending = 0;
    query("alias.test", &pending);
    ASSERT_EQ(pending, 1u);
    Outcome alias = poll_get();
    ASSERT_TRUE(alias.done);
    EXPECT_EQ(alias.user, &user_);
    EXPECT_EQ(alias.entry.result, 0u);
    EXPECT_EQ(std::string(alias.entry.name), "alias.test");
    auto got = addresses_of(alias.entry);
    // The order of the addresses in an answer is up to the server, so they are sorted before the
    // comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"127.1.0.1", "127.1.0.2"}));
    EXPECT_EQ(alias.entry.ttl_ms[0], 300000u);
    EXPECT_EQ(alias.entry.ttl_ms[1], 300000u);
    // Now from the cache.
    Outcome cached = query("alias.test", &pending);
    // Zero pending shows that no second question went out to the server.
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(cached.entry.address_count, 2u);

    query("many.test", &pending);
    ASSERT_EQ(pending, 1u);
    Outcome many = poll_get();
    ASSERT_TRUE(many.done);
    EXPECT_EQ(many.entry.address_count, 12u);

    // NXDOMAIN carries no record: it counts as no answer, so the query runs its time-outs (5 s, then
    // 10 s after the choice wrapped to the one server) and fails with 2750, which is then cached.
    query("nope.test", &pending);
    ASSERT_EQ(pending, 1u);
    // Gives the NXDOMAIN answer 300 ms of real time to arrive and be passed over, before the test
    // clock moves on to the time-out.
    EXPECT_FALSE(poll_get(300).done);
    advance_ms(5000);
    EXPECT_FALSE(poll_get(300).done);
    advance_ms(10000);
    Outcome nope = poll_get();
    ASSERT_TRUE(nope.done);
    EXPECT_EQ(nope.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    Outcome again = query("nope.test", &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(again.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
}

TEST_F(DnsClientTest, FailoverOverSilentServers) {
    SilentServer s0("127.0.0.2", 0);
    ASSERT_TRUE(s0.ok());
    // The client is given one port for the whole server list, so the other two servers must listen
    // on the port that the first one obtained.
    SilentServer s1("127.0.0.3", s0.port());
    SilentServer s2("127.0.0.4", s0.port());
    ASSERT_TRUE(s1.ok() && s2.ok());
    SilentServer* servers[] = {&s0, &s1, &s2};
    // The file also tests the reading of its lines: leading blanks, a tab and mixed case in the
    // keyword are accepted, and the repeated address is dropped, which leaves 3 servers from 4
    // lines.
    start("nameserver 127.0.0.2\nnameserver 127.0.0.3\n  NameServer\t127.0.0.4\nnameserver 127.0.0.2\n", s0.port());
    ASSERT_EQ(dns_parser_dns_server_count(parser_.get()), 3u);

    u32 pending = 0;
    query("slow.test", &pending);
    ASSERT_EQ(pending, 1u);
    EXPECT_EQ(s0.take().size(), 1u);
    // After each wait the query goes to the next server; the second round waits twice as long.
    struct Step {
        u32 wait_ms;
        int server;
    } steps[] = {{5000, 1}, {5000, 2}, {5000, 0}, {10000, 1}, {10000, 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.server);
        // One tick short of the time-out nothing may be sent; the tick added below makes it due.
        // This pins the wait to exactly 5 s or 10 s.
        advance_ms(step.wait_ms - 10);
        EXPECT_FALSE(poll_get(0).done);
        for (SilentServer* s : servers) EXPECT_TRUE(s->take().empty()) << "nothing before the time-out";
        advance_ms(10);
        EXPECT_FALSE(poll_get(0).done);
        EXPECT_EQ(servers[step.server]->take().size(), 1u);
    }
    // The wait of the sixth and last query. Each server has now been asked twice, after 5 + 5 + 5
    // + 10 + 10 + 10 = 45 s in all on the test clock.
    advance_ms(10000);
    Outcome failed = poll_get(0);
    ASSERT_TRUE(failed.done);
    EXPECT_EQ(failed.user, &user_);
    EXPECT_EQ(failed.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    // A failed lookup has to give its slot back, or failures would slowly fill the table.
    EXPECT_EQ(dns_parser_request_count(parser_.get()), 0u);
    // The failure is served for 5 s without asking again.
    Outcome cached = query("slow.test", &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(cached.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    for (SilentServer* s : servers) EXPECT_TRUE(s->take().empty());
}

// Only the queried server's address and port, with the query's id and question, can answer.
TEST_F(DnsClientTest, ForgedAnswersAreIgnored) {
    SilentServer server("127.0.0.2", 0);
    ASSERT_TRUE(server.ok());
    // The strangers differ from the real server in one thing each: this one in its address, the
    // next in its port.
    SilentServer stranger("127.0.0.5", server.port());
    SilentServer other_port("127.0.0.2", 0);
    ASSERT_TRUE(stranger.ok() && other_port.ok());
    start("nameserver 127.0.0.2\n", server.port());
    u32 pending = 0;
    query("real.test", &pending);
    auto asked = server.take();
    ASSERT_EQ(asked.size(), 1u);
    const u32 id = id_of(asked[0]);

    SOCKET_ADDRESS client = {};
    // The forged packets must reach the socket of the client itself, so its port is read from the
    // parser. It is already in network byte order and is copied without htons.
    ASSERT_EQ(yb_getsockname(static_cast<int>(parser_->socket), &client), SUCCESS);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = client.port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<u8> good = answer_packet(id, "real.test", {a_record(7)});
    struct Case {
        const char* why;
        SilentServer* from;
        std::vector<u8> packet;
    } cases[] = {
        {"another address", &stranger, good},
        {"the server's address, another port", &other_port, good},
        {"another id", &server, answer_packet((id + 1) & 0xFFFF, "real.test", {a_record(7)})},
        {"another name", &server, answer_packet(id, "fake.test", {a_record(7)})},
        {"another question type", &server, answer_packet(id, "real.test", {a_record(7)}, 28)},
    };
    for (const Case& c : cases) {
        c.from->reply_to(to, c.packet);
        EXPECT_FALSE(poll_get(100).done) << c.why;
    }
    // The lookup still succeeds after the forged packets: they must neither complete the request
    // nor cancel it.
    server.reply_to(to, good);
    Outcome real = poll_get();
    ASSERT_TRUE(real.done);
    EXPECT_EQ(addresses_of(real.entry), (std::vector<std::string>{"127.1.0.7"}));
}

TEST_F(DnsClientTest, ChangedResolverFileIsReadAgain) {
    DnsmasqServer dnsmasq(dir_.path(), dnsmasq_options());
    ASSERT_TRUE(dnsmasq.ok()) << "dnsmasq did not start";
    // Listens on the same port as dnsmasq but at another address, so changing the nameserver line
    // is enough to move the client from one to the other.
    SilentServer silent("127.0.0.2", dnsmasq.port());
    ASSERT_TRUE(silent.ok());
    start("nameserver 127.0.0.2\n", dnsmasq.port());
    // Only the addresses of these three are used, as user pointers that tell which lookup an
    // outcome belongs to.
    int first = 1, second = 2, third = 3;
    u32 pending = 0;
    // A failure of two.test, cached for 5 s.
    query("two.test", &pending, &first);
    advance_ms(5000);
    // This poll handles the 5 s time-out and sends the query again, which starts the 10 s wait
    // that the next step runs out.
    poll_get(0);
    advance_ms(10000);
    Outcome failed = poll_get(0);
    ASSERT_TRUE(failed.done);
    EXPECT_EQ(failed.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    // alias.test waits on the silent server while the file changes to name dnsmasq.
    query("alias.test", &pending, &second);
    ASSERT_EQ(pending, 1u);
    ASSERT_TRUE(write_file(resolv_, std::string("nameserver 127.0.0.1\n# changed\n")));
    advance_ms(DNS_RELOAD_CHECK_MS);
    // The next query reads the file again and forgets the cached failure.
    query("two.test", &pending, &third);
    // Pending means that the cached failure is gone; it would have answered at once.
    ASSERT_EQ(pending, 1u);
    Outcome two = poll_get();
    ASSERT_TRUE(two.done);
    EXPECT_EQ(two.user, &third);
    EXPECT_EQ(two.entry.address_count, 2u);
    // The waiting query goes to the first server of the new list once its time-out passes.
    silent.take();
    // alias.test has already waited DNS_RELOAD_CHECK_MS, so this remainder completes its time-out
    // exactly.
    advance_ms(DNS_QUERY_TIMEOUT_MS - DNS_RELOAD_CHECK_MS);
    Outcome alias = poll_get();
    ASSERT_TRUE(alias.done);
    EXPECT_EQ(alias.user, &second);
    EXPECT_EQ(alias.entry.address_count, 2u);
    EXPECT_TRUE(silent.take().empty());
}

TEST_F(DnsClientTest, ImmediateAnswersAndSlots) {
    SilentServer server("127.0.0.2", 0);
    ASSERT_TRUE(server.ok());
    start("nameserver 127.0.0.2\n", server.port());
    // Starts at a value that is neither answer, so the 0 expected below must have been written by
    // the call.
    u32 pending = 9;
    Outcome literal = query("1.2.3.4", &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(addresses_of(literal.entry), (std::vector<std::string>{"1.2.3.4"}));
    // A literal address needs no lookup, and its TTL is the largest value the field holds.
    EXPECT_EQ(literal.entry.ttl_ms[0], 0xFFFFFFFFu);
    Outcome invalid = query("a*b", &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(invalid.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    // With 69 characters the name is within the length limit, but its 64-character label cannot be
    // encoded. It fails at once instead of waiting for a time-out.
    Outcome long_label = query(std::string(64, 'x') + ".test", &pending);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(long_label.entry.result, static_cast<u32>(DNS_ERR_NO_ADDRESS));
    EXPECT_TRUE(server.take().empty()) << "none of these asks a server";
    DNS_HOST_ENTRY entry;
    // Name and length are valid here, 6 characters and the terminator. It is the null user pointer
    // that is refused.
    EXPECT_EQ(dns_parser_query(parser_.get(), "a.test", 7, &pending, nullptr, &entry), ERR_INVALID_ARGUMENT);

    // 29 pending, then 1424; a cancelled slot takes the last one's place and the order holds.
    for (int i = 0; i < DNS_PARSER_MAX_REQUESTS; ++i) {
        query("n" + std::to_string(i) + ".test", &pending);
        ASSERT_EQ(pending, 1u) << i;
        // One tick between the requests gives each a different age, which the search for the
        // oldest below depends on.
        advance_ms(10);
    }
    std::string name = "full.test";
    EXPECT_EQ(dns_parser_query(parser_.get(), name.c_str(), static_cast<u32>(name.size() + 1), &pending, &user_,
                               &entry),
              DNS_ERR_QUEUE_FULL);
    EXPECT_EQ(dns_parser_query_cancel(parser_.get(), 0), SUCCESS);  // n0, the oldest
    // n28 was last, in slot 28, and moves into the freed slot 0. 28 requests remain in slots 0 to
    // 27, so cancelling slot 28 fails next.
    EXPECT_EQ(std::string(dns_parser_request_record_const(parser_.get(), 0)->name), "n28.test");
    EXPECT_EQ(dns_parser_query_cancel(parser_.get(), 28), ERR_INVALID_ARGUMENT);
    // Lets the time-out pass for the youngest request too, so each one left is a candidate and the
    // choice rests on age alone.
    advance_ms(DNS_QUERY_TIMEOUT_MS);
    DNS_REQUEST oldest = {};
    ASSERT_EQ(dns_request_queue_pop(parser_.get(), &oldest, DNS_POP_TIMED_OUT), SUCCESS);
    // Slot 0 now holds n28, the youngest, so a pop that went by slot order would return the wrong
    // request.
    EXPECT_EQ(std::string(oldest.name), "n1.test");
}

}  // namespace
}  // namespace kxm_test
