// HTTP pipe on the engine thread against nginx on 127.0.0.1 and 127.0.0.2 and the misbehaving
// python server, with the recording data side as the owner: whole files and units past 4 GiB
// arrive intact, answers continue, chain on their connection or reconnect, status answers and
// redirects end where they should, cookies stay with their host, and close waits for whatever is
// pending before the record goes.
// test-labels: integration
// test-timeout: 300
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/socket_proxy.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/data_buffer.h"
#include "engine/task/engine_api.h"
#include "engine/task/task.h"
#include "engine/task/task_manager.h"
#include "platform/bytebuffer.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "platform/url_coding.h"
#include "tests/engine/connect/http_pipe_env.h"
#include "tests/support/engine_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/recording_data_side.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// ---- start-up and arguments ----

using HttpPipeStartUp = EngineFixture;

// Checks both ends of the registration: the HTTP kinds can be looked up and the setting reads back
// as 3 while the engine runs, and both lookups return null after kx_uninit. The first lookups run
// on the engine thread. The last two run on the test thread, because the engine has stopped by
// then.
TEST_F(HttpPipeStartUp, TheStartUpRegistersTheKindAndReadsTheSetting) {
    start("http_data_pipe.receive_ranges_number=3\n");
    EXPECT_EQ(on_engine([] {
                  return pk_get_pipe_kind(PIPE_TYPE_HTTP) != nullptr &&
                         rk_get_resource_kind(RESOURCE_TYPE_HTTP) != nullptr &&
                         http_get_every_time_reveive_range_num() == 3;
              }),
              1);
    kx_uninit();
    EXPECT_EQ(pk_get_pipe_kind(PIPE_TYPE_HTTP), nullptr);
    EXPECT_EQ(rk_get_resource_kind(RESOURCE_TYPE_HTTP), nullptr);
}

// A close still waiting for the callbacks of its socket operations when the engine loop ends (they
// never come) does not keep the record: the engine's stop frees it and its socket.
TEST_F(HttpPipeStartUp, ACloseLeftWaitingAtTheStopIsFreed) {
    start();
    RecordingDataSide side;
    // A real descriptor is needed because the test later asks the kernel whether it is still open.
    // The socket is never connected, so nothing will ever complete on it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    HTTP_RESOURCE* r = nullptr;
    on_engine([&] {
        EXPECT_EQ(http_resource_create("http://127.0.0.1:9/f.bin", 24, nullptr, 0, 1, &r), SUCCESS);
        DATA_PIPE* pipe = nullptr;
        EXPECT_EQ(http_pipe_create(side.owner(), &r->head, &pipe), SUCCESS);
        auto* p = reinterpret_cast<HTTP_PIPE*>(pipe);
        p->socket = static_cast<SOCKET_PROXY_SOCKET>(fd);
        p->pending_operations = 1;  // a receive whose callback the loop will never deliver
        // Close reports SUCCESS even though the record is not freed yet, so the return value alone
        // does not say that the pipe is gone. The live count on the next line does.
        EXPECT_EQ(http_pipe_close(pipe), SUCCESS);
        EXPECT_EQ(http_pipe_live_count(), 1u) << "the close waits for the receive";
        return 0;
    });
    kx_uninit();
    EXPECT_EQ(http_pipe_live_count(), 0u);
    // fcntl with F_GETFD fails with -1 on a descriptor that is no longer open. This shows that the
    // engine's stop released the socket as well as the pipe's memory.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket was closed";
    // The resource was created by the test and does not go with the pipe, so the test destroys it,
    // after the pipe that was built on it.
    http_resource_destroy(&r);
}

// Walks one pipe through refused calls in a fixed order: bad arguments to create, then a bad range
// on a new pipe, then calls on a failed pipe. Each step relies on the state left by the one
// before, so the lines cannot be reordered freely.
TEST_F(HttpPipeStartUp, CallsOutsideTheirStatesAreRefused) {
    start();
    RecordingDataSide side;
    on_engine([&] {
        HTTP_RESOURCE* r = nullptr;
        EXPECT_EQ(http_resource_create("http://127.0.0.1:9/f.bin", 24, nullptr, 0, 1, &r), SUCCESS);
        RESOURCE ftp = {};
        init_resource_info(&ftp, RESOURCE_TYPE_FTP);
        DATA_PIPE* pipe = nullptr;
        // A hand-made record with another kind's type serves twice: as an out pointer that is
        // already occupied, and as a pipe that the HTTP functions must not treat as theirs.
        DATA_PIPE not_http = {};
        not_http.pipe_type = PIPE_TYPE_FTP;
        DATA_PIPE* other = &not_http;
        // Create refuses an out pointer that is not null, as the call with other shows. The
        // refused calls with pipe must therefore leave it null, or the successful create below
        // would end in HTTP_ERR_PIPE_EXISTS.
        EXPECT_EQ(http_pipe_create(side.owner(), nullptr, &pipe), HTTP_ERR_NO_RESOURCE);
        EXPECT_EQ(http_pipe_create(side.owner(), &ftp, &pipe), HTTP_ERR_NOT_HTTP_RESOURCE);
        EXPECT_EQ(http_pipe_create(side.owner(), &r->head, &other), HTTP_ERR_PIPE_EXISTS);
        EXPECT_EQ(http_pipe_create(side.owner(), &r->head, &pipe), SUCCESS);
        // Index 3 with a count of 0 names no unit. The count is what makes the range bad, not the
        // position.
        RANGE empty = {3, 0};
        EXPECT_EQ(http_pipe_change_ranges(pipe, &empty), HTTP_ERR_BAD_RANGE);
        EXPECT_EQ(http_pipe_open(other), HTTP_ERR_NOT_HTTP_PIPE);
        // Forces the failed state without any network traffic. From here a range that would
        // otherwise be valid, unit 0 alone, is refused for the state, and open is refused with an
        // error of its own.
        http_pipe_fail(reinterpret_cast<HTTP_PIPE*>(pipe), HTTP_ERR_SERVER_BUSY);
        RANGE one = {0, 1};
        EXPECT_EQ(http_pipe_change_ranges(pipe, &one), HTTP_ERR_WRONG_STATE);
        EXPECT_EQ(http_pipe_open(pipe), HTTP_ERR_CANNOT_OPEN);
        EXPECT_EQ(http_pipe_close(pipe), SUCCESS);  // nothing pending: freed at once
        EXPECT_EQ(http_pipe_live_count(), 0u);
        EXPECT_EQ(http_resource_destroy(&r), SUCCESS);
        return 0;
    });
}

// ---- against nginx ----

struct ServedFile {
    std::string name;
    u64 size;
};
// The sizes sit around the 16384-byte unit: one byte below, exactly one unit, and one byte above,
// which needs a second unit for a single byte. big.bin is 40 whole units, 655360 bytes, so ranges
// can be taken from its middle.
const ServedFile kFiles[] = {{"s0.bin", 0},         {"s1.bin", 1},         {"s16383.bin", 16383},
                             {"s16384.bin", 16384}, {"s16385.bin", 16385}, {"s1m1.bin", (1u << 20) + 1},
                             {"s500.bin", 500},     {"big.bin", 40ull * kUnit}};
// A sparse file whose last units lie past 4 GiB; only its tail holds data.
constexpr u64 kSparseSize = kFourGiB + 2 * kUnit + 100;
// Data starts two units below 4 GiB and runs to the end of the file, which makes 4 units and 100
// bytes, or 65636 bytes. A position cut to 32 bits would land near the start of the file, where
// there are only zeros, and the hashes would differ.
constexpr u64 kSparseDataFrom = kFourGiB - 2 * kUnit;

// The values are indexes into the list of sites handed to nginx, and the {port0} and {port1}
// placeholders in the directives use the same numbering. Reordering the enumerators would point
// the redirects at the wrong host.
enum Site { kHostA = 0, kHostB = 1, kOneRequestPerConnection = 2, kTwoRequestsPerConnection = 3 };

// One nginx serves the whole suite, since starting it and writing its files for each test would be
// slow, while the engine is started anew for each test. The request log is shared too, so SetUp
// clears it, and tests that loop over cases and read it clear it again for each case.
class HttpPipeNginx : public EngineFixture {
protected:
    // A failed start is not reported here. The function just returns early, and SetUp turns the
    // missing server into a failure of each test, with nginx's error log in the message.
    static void SetUpTestSuite() {
        // nginx takes at most 4 KiB per parameter: long heads are made of several header lines.
        auto pad_headers = [](int lines) {
            std::string out;
            // Each line carries 1750 filler bytes. Four lines give 7000 bytes, a head the pipe
            // must still accept, and five give 8750, a head it must refuse, so the largest head
            // buffer lies between the two.
            for (int i = 0; i < lines; ++i) out += "add_header X-Pad" + std::to_string(i) + " \"" + std::string(1750, 'x') + "\"; ";
            return out;
        };
        std::vector<NginxServer::Site> sites(4);
        sites[kHostA].address = "127.0.0.1";
        // With absolute_redirect off, nginx sends a relative Location as it is written, so the
        // pipe has to resolve it itself. The other locations send the pipe to the second host,
        // back to the same host, to ftp, or round in a loop whose other half is on the second
        // host.
        sites[kHostA].directives =
            "absolute_redirect off;\n"
            "location = /r301-rel { return 301 /s16385.bin; }\n"
            "location = /r302-abs { return 302 http://127.0.0.2:{port1}/s16385.bin; }\n"
            "location = /r307-abs { return 307 http://127.0.0.1:{port0}/s16385.bin; }\n"
            "location = /to-b { return 302 http://127.0.0.2:{port1}/s16385.bin; }\n"
            "location = /to-b-rel { return 302 http://127.0.0.2:{port1}/hop-rel; }\n"
            "location = /to-b-cookie { add_header Set-Cookie \"sid=from-a; Path=/\"; "
            "return 302 http://127.0.0.2:{port1}/back-to-a; }\n"
            "location = /loop { return 302 http://127.0.0.2:{port1}/loop; }\n"
            "location = /to-ftp { return 302 ftp://127.0.0.1:2121/pub/s1.bin; }\n"
            "location = /busy { return 503; }\n"
            "location = /page.bin { default_type text/html; "
            "return 200 '<!DOCTYPE html><html><body>gone</body></html>'; }\n"
            "location = /pad7k.bin { " + pad_headers(4) + "alias {root}/s16385.bin; }\n"
            "location = /pad9k.bin { " + pad_headers(5) + "alias {root}/s16385.bin; }\n"
            "location = /announce { return 302 http://127.0.0.2:{port1}/announce2?info=1; }\n";
        sites[kHostB].address = "127.0.0.2";
        // The far ends of the first host's redirects. /hop-rel answers with a relative Location,
        // which must be resolved against this host and not against the one the pipe started from.
        sites[kHostB].directives =
            "absolute_redirect off;\n"
            "location = /hop-rel { return 302 /s16385.bin; }\n"
            "location = /loop { return 302 http://127.0.0.1:{port0}/loop; }\n"
            "location = /back-to-a { return 302 http://127.0.0.1:{port0}/s16385.bin; }\n"
            "location = /announce2 { default_type text/plain; return 200 'd8:intervali60ee'; }\n";
        sites[kOneRequestPerConnection].address = "127.0.0.1";
        // nginx closes the connection after this many requests, so on this site each answer is the
        // last one on its connection. The next site allows two.
        sites[kOneRequestPerConnection].directives = "keepalive_requests 1;\n";
        sites[kTwoRequestsPerConnection].address = "127.0.0.1";
        sites[kTwoRequestsPerConnection].directives = "keepalive_requests 2;\n";
        nginx_ = new NginxServer(sites);
        if (!nginx_->ok()) return;
        // The seed grows with each file, so no two files share their contents by construction and
        // bytes taken from the wrong file cannot pass a hash check.
        u32 seed = 1;
        for (const ServedFile& f : kFiles) write_file(nginx_->file(f.name), random_bytes(f.size, seed++));
        // Nothing is written below kSparseDataFrom, so the file has a size of more than 4 GiB but
        // takes up little room on a file system that supports holes.
        int fd = ::open(nginx_->file("sparse.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::vector<u8> tail = random_bytes(kSparseSize - kSparseDataFrom, 99);
        ssize_t written = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kSparseDataFrom));
        ::close(fd);
        // A failed open also ends here: pwrite on descriptor -1 returns -1, which is not the
        // tail's size. Only the test that reads the sparse file requires the flag, so the other
        // tests still run on a disk that cannot hold it.
        sparse_ok_ = written == static_cast<ssize_t>(tail.size());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        EngineFixture::SetUp();
        // ASSERT leaves SetUp at once, so the engine is not started when there is no server to
        // talk to.
        ASSERT_TRUE(nginx_ != nullptr && nginx_->ok()) << "nginx did not start (scripts/install-deps installs it): " << (nginx_ != nullptr ? nginx_->error_log() : "");
        nginx_->clear_log();
        start();
    }
    static std::string url(Site site, const std::string& path) { return nginx_->url(site, path); }
    // Hashes the file on nginx's disk, not a copy held in memory. The received file is hashed with
    // the same helper and the same offsets, so only the regions compared are read.
    static std::string sha_of_served(const std::string& name, u64 offset, u64 length) {
        return sha256_of(nginx_->file(name), offset, length);
    }
    static NginxServer* nginx_;
    static bool sparse_ok_;
};
NginxServer* HttpPipeNginx::nginx_ = nullptr;
bool HttpPipeNginx::sparse_ok_ = false;

// Runs each size through both ways of starting a pipe. With a known size the owner assigns units
// from the start, and with an unknown size the pipe opens bare and has to learn the size from the
// answer. The empty file has only the second form, since it has no unit to assign.
TEST_F(HttpPipeNginx, WholeFilesOfEdgeSizesArriveIntact) {
    struct Case {
        const char* name;
        u64 size;
        bool owner_knows_size;  // the owner assigns the units; otherwise the pipe takes the file itself
    };
    const Case cases[] = {
        {"s0.bin", 0, false},            // an empty file is created and the pipe ends (9247)
        {"s1.bin", 1, false},          {"s1.bin", 1, true},
        {"s16383.bin", 16383, false},  {"s16383.bin", 16383, true},
        {"s16384.bin", 16384, false},  {"s16384.bin", 16384, true},  // exactly one unit
        {"s16385.bin", 16385, false},  {"s16385.bin", 16385, true},  // one byte into the second unit
        {"s1m1.bin", (1u << 20) + 1, false}, {"s1m1.bin", (1u << 20) + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.owner_knows_size ? " size known" : " size unknown"));
        nginx_->clear_log();
        // A size of 0 given to the data side stands for "not known yet", which is why the empty
        // file cannot be told from the unknown case here.
        RecordingDataSide side(c.owner_knows_size ? c.size : 0);
        {
            PipeRun run(side, url(kHostA, std::string("/") + c.name));
            ASSERT_EQ(run.created(), SUCCESS);
            // The count rounds up: 16383 and 16384 bytes give 1 unit, 16385 bytes give 2.
            u32 units = compute_unit_num(c.size);
            ASSERT_EQ(c.owner_knows_size ? run.assign({0, units}) : run.open(), SUCCESS);
            Probe done = run.settle();
            if (c.size == 0) {
                // For an empty file the error is the expected end. The size of 0 has already been
                // passed to the owner with success, and the pipe stops because there is nothing to
                // receive.
                EXPECT_EQ(done.last_error, HTTP_ERR_UNWANTED_ANSWER);
                ASSERT_EQ(side.file_size_calls().size(), 1u);
                EXPECT_EQ(side.file_size_calls()[0].size, 0u);
                EXPECT_EQ(side.file_size_calls()[0].result, SUCCESS);
            } else {
                EXPECT_FALSE(done.failed()) << done.last_error;
                // The received units must form one run from unit 0 to the last, with no gap and no
                // second piece.
                ASSERT_EQ(side.received().size(), 1u);
                EXPECT_EQ(side.received()[0].index, 0u);
                EXPECT_EQ(side.received()[0].num, units);
                EXPECT_EQ(side.file_size(), c.size);
            }
        }
        // Checked after the inner block, when the run is over, so the file is complete and any
        // buffer still counted as outstanding was not given back.
        EXPECT_EQ(sha256_of(side.file_path(), 0, c.size), sha_of_served(c.name, 0, c.size));
        EXPECT_EQ(read_file_bytes(side.file_path()).size(), c.size);
        EXPECT_EQ(side.outstanding_buffers(), 0u);
        EXPECT_EQ(side.foreign_buffers(), 0u);
        auto requests = nginx_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, "") << "the whole file goes without a Range line";
    }
}

TEST_F(HttpPipeNginx, UnitsPastFourGiBComeFromTheirPositions) {
    ASSERT_TRUE(sparse_ok_);
    const u32 first_past = static_cast<u32>(kFourGiB / kUnit);  // unit 262144 starts at 4 GiB
    struct Case {
        RANGE units;
        std::string range_line;
    };
    // The first case covers units 262143 and 262144, one on each side of the line. The second
    // covers units 262145 and 262146, the last of which holds only the final 100 bytes. Because it
    // reaches the end of the file, its expected Range line has ~0ull in place of a last byte.
    const Case cases[] = {
        {{first_past - 1, 2}, range_text(kFourGiB - kUnit, kFourGiB + kUnit - 1)},  // across the 4 GiB line
        {{first_past + 1, 2}, range_text(kFourGiB + kUnit, ~0ull)},                 // to the end of the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range_line);
        nginx_->clear_log();
        RecordingDataSide side(kSparseSize);
        PipeRun run(side, url(kHostA, "/sparse.bin"));
        ASSERT_EQ(run.assign(c.units), SUCCESS);
        Probe done = run.settle();
        EXPECT_FALSE(done.failed()) << done.last_error;
        u64 from = get_data_pos_from_index(c.units.index);
        // Cuts the length at the end of the file. For the second case two units would be 32768
        // bytes, but only 16384 + 100 = 16484 are left after the start position.
        u64 length = std::min<u64>(static_cast<u64>(c.units.num) * kUnit, kSparseSize - from);
        EXPECT_EQ(sha256_of(side.file_path(), from, length), sha_of_served("sparse.bin", from, length));
        auto requests = nginx_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, c.range_line);
        // Units are handed over one at a time under the default setting, so a range of two units
        // makes two puts, the first of which carries the absolute unit index and not one counted
        // from the start of the answer.
        ASSERT_EQ(side.puts().size(), c.units.num);
        EXPECT_EQ(side.puts()[0].range.index, c.units.index);
    }
}

TEST_F(HttpPipeNginx, OneRequestServesTenUnitsAndTheOwnerHearsBeforeTheEnd) {
    RecordingDataSide side(40ull * kUnit);
    std::vector<size_t> puts_at_notice;
    // Notes how many units had been put when each notice came. The list then shows both how many
    // notices there were and how early they came, which a plain counter would not.
    side.on_notify([&](DATA_PIPE*) {
        puts_at_notice.push_back(side.puts().size());
        return 0;
    });
    PipeRun run(side, url(kHostA, "/big.bin"));
    ASSERT_EQ(run.assign({0, 10}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = nginx_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // Ten units are the bytes 0 to 163839. The end of a Range is inclusive, hence the minus 1.
    EXPECT_EQ(requests[0].range, range_text(0, 10ull * kUnit - 1));
    auto puts = side.puts();
    ASSERT_EQ(puts.size(), 10u);
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(puts[i].range.index, i);
        EXPECT_EQ(puts[i].range.num, 1u);
        EXPECT_EQ(puts[i].data_length, kUnit);
    }
    // Told once while the last unit was still on its way, once when it was done.
    EXPECT_EQ(puts_at_notice, (std::vector<size_t>{9, 10}));
    EXPECT_EQ(done.state, HTTP_PIPE_STATE_RANGES_DONE) << "the connection stays for the next request";
    EXPECT_EQ(sha256_of(side.file_path(), 0, 10ull * kUnit), sha_of_served("big.bin", 0, 10ull * kUnit));
}

// Gives the pipe a second range while the first is still being served, and checks from nginx's log
// whether the pipe went on in the same answer, sent a new request on the same connection, or
// opened another connection. The delivered units show what became of the rest of the first range.
TEST_F(HttpPipeNginx, NextAssignmentsContinueChainOrReconnect) {
    // The moment of reassignment decides the outcome. At the first notice only the last unit is
    // still due, so the first range is finished before the next one starts. After unit 3 most of
    // the range is still outstanding, so the pipe has to go on in the answer or give it up.
    enum Trigger { kAtFirstNotice, kAfterPutOfUnit3 };
    struct Case {
        const char* why;
        Site site;
        RANGE first;
        Trigger trigger;
        RANGE next;
        std::vector<std::string> ranges;  // Range lines nginx saw, in order
        // Checked only when nginx saw two requests. In the case with a single request the value
        // has no effect.
        bool same_connection;
        std::vector<u32> units;  // delivered, in order
    };
    // Expands pairs of first unit and count into single units: {0, 10} and {30, 5} become 0 to 9
    // followed by 30 to 34.
    auto units_of = [](std::vector<std::pair<u32, u32>> runs) {
        std::vector<u32> out;
        for (auto& r : runs)
            for (u32 u = r.first; u < r.first + r.second; ++u) out.push_back(u);
        return out;
    };
    // In the fourth case the first request asks for all 40 units and so has no Range line. The
    // next range starts at unit 4, just where the answer stands, so it is served from the same
    // answer and delivery ends after unit 23. In the last case units 4 to 9 were asked for but
    // never arrive, since the jump to unit 30 drops the answer after unit 3.
    const Case cases[] = {
        {"adjacent after the answer: the next request on the same connection", kHostA, {0, 10}, kAtFirstNotice,
         {10, 5}, {range_text(0, 10 * kUnit - 1), range_text(10 * kUnit, 15 * kUnit - 1)}, true,
         units_of({{0, 15}})},
        {"a jump after the answer: a new request, still on the same connection", kHostA, {0, 10}, kAtFirstNotice,
         {30, 5}, {range_text(0, 10 * kUnit - 1), range_text(30 * kUnit, 35 * kUnit - 1)}, true,
         units_of({{0, 10}, {30, 5}})},
        {"a server that serves one request per connection: adjacent needs a new connection",
         kOneRequestPerConnection, {0, 10}, kAtFirstNotice, {10, 5},
         {range_text(0, 10 * kUnit - 1), range_text(10 * kUnit, 15 * kUnit - 1)}, false, units_of({{0, 15}})},
        {"adjacent inside an open answer: the same answer goes on", kHostA, {0, 40}, kAfterPutOfUnit3, {4, 20},
         {""}, true, units_of({{0, 24}})},
        {"a jump inside the answer: the answer is abandoned and the pipe reconnects", kHostA, {0, 10},
         kAfterPutOfUnit3, {30, 5}, {range_text(0, 10 * kUnit - 1), range_text(30 * kUnit, 35 * kUnit - 1)}, false,
         units_of({{0, 4}, {30, 5}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        nginx_->clear_log();
        RecordingDataSide side(40ull * kUnit);
        bool reassigned = false;
        auto reassign = [&](DATA_PIPE* pipe) {
            // The notice comes more than once and would otherwise assign the same range again each
            // time, so only the first trigger counts.
            if (reassigned) return;
            reassigned = true;
            RANGE next = c.next;
            EXPECT_EQ(http_pipe_change_ranges(pipe, &next), SUCCESS);
        };
        if (c.trigger == kAtFirstNotice) {
            side.on_notify([&](DATA_PIPE* pipe) {
                reassign(pipe);
                return 0;
            });
        } else {
            hook_puts(side, [&](DATA_PIPE* pipe, const RANGE& range) {
                // Runs after the put of unit 3, so units 0 to 3 are already delivered and unit 4
                // is the next one the answer would bring.
                if (range.index == 3) reassign(pipe);
            });
        }
        PipeRun run(side, url(c.site, "/big.bin"));
        ASSERT_EQ(run.assign(c.first), SUCCESS);
        Probe done = run.settle();
        EXPECT_FALSE(done.failed()) << done.last_error;
        auto requests = nginx_->requests();
        std::vector<std::string> ranges;
        for (auto& r : requests) ranges.push_back(r.range);
        EXPECT_EQ(ranges, c.ranges);
        if (requests.size() == 2) {
            EXPECT_EQ(requests[0].connection == requests[1].connection, c.same_connection);
        }
        std::vector<u32> units;
        for (auto& put : side.puts()) units.push_back(put.range.index);
        EXPECT_EQ(units, c.units);
        // Compared unit by unit because the delivered set can have gaps. A hash over the whole
        // stretch would include units that were never asked for, and a unit number in the message
        // tells which one is wrong.
        for (u32 unit : c.units) {
            u64 at = get_data_pos_from_index(unit);
            EXPECT_EQ(region_of(side.file_path(), at, kUnit), region_of(nginx_->file("big.bin"), at, kUnit))
                << "unit " << unit;
        }
        EXPECT_EQ(side.outstanding_buffers(), 0u);
        // The hook refers to this iteration's locals by reference, so it is cleared before they go
        // out of scope and before the next case, which may not set one.
        g_after_put = nullptr;
    }
}

// A "Connection: close" ends the connection it came on only: the pipe's next connection to the
// same server carries several requests again (nginx closes after every second one here).
TEST_F(HttpPipeNginx, ConnectionCloseEndsOnlyItsConnection) {
    RecordingDataSide side(40ull * kUnit);
    // The first range is units 0 to 4. The notices then add the ranges starting at 5, 10 and 15,
    // and none once next reaches 20, which makes four requests of five units, two for each
    // connection the server grants.
    u32 next = 5;
    side.on_notify([&](DATA_PIPE* pipe) {
        if (next >= 20) return 0;
        RANGE more = {next, 5};
        next += 5;
        EXPECT_EQ(http_pipe_change_ranges(pipe, &more), SUCCESS);
        return 0;
    });
    PipeRun run(side, url(kTwoRequestsPerConnection, "/big.bin"));
    ASSERT_EQ(run.assign({0, 5}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = nginx_->requests();
    ASSERT_EQ(requests.size(), 4u);
    // Request i covers the bytes from i * 81920 up to the byte before the next request's start, so
    // for i = 1 the range is 81920 to 163839.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(requests[i].range, range_text(i * 5ull * kUnit, (i + 1) * 5ull * kUnit - 1));
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[1].connection, requests[2].connection) << "the server closed after its second answer";
    EXPECT_EQ(requests[2].connection, requests[3].connection) << "the new connection is kept again";
    EXPECT_EQ(sha256_of(side.file_path(), 0, 20ull * kUnit), sha_of_served("big.bin", 0, 20ull * kUnit));
    EXPECT_EQ(side.outstanding_buffers(), 0u);
}

// Each case is an answer that must end the pipe without delivering any data. The table separates
// errors that only end this pipe from those that also abandon the resource, so that no later pipe
// would try it again.
TEST_F(HttpPipeNginx, AnswersThatEndThePipe) {
    // Only the operation that takes a new source for a task is filled in, since the redirect to
    // ftp is the only case here that expects one. The table is static, so it outlives the test
    // body.
    static const PIPE_TASK_OPS kTaskOps = {nullptr, nullptr, record_add_server_resource, nullptr, nullptr, nullptr};
    pi_set_task_ops(&kTaskOps);
    struct Case {
        const char* path;
        int error;
        bool resource_dead;
        size_t requests;  // 0: at least three
        const char* why;
    };
    // The loop makes one request more than the redirect limit: the first request, then one for
    // each redirect that is still followed. For the name with encoded UTF-8 the number of
    // spellings is left open, so its count is 0 and only a lower bound is checked.
    const Case cases[] = {
        {"/busy", HTTP_ERR_SERVER_BUSY, false, 1, "503: busy, the connect manager retries later"},
        {"/page.bin", HTTP_ERR_UNWANTED_ANSWER, true, 1, "an HTML page where a file was expected"},
        {"/pad9k.bin", HTTP_ERR_HEAD_TOO_LARGE, false, 1, "a head past the largest head buffer"},
        {"/missing.bin", HTTP_ERR_NO_MORE_VARIANTS, false, 2,
         "404: the plain path, then once more with a Range from 0 (no other spelling exists)"},
        {"/missing-%E4%B8%AD.bin", HTTP_ERR_NO_MORE_VARIANTS, false, 0, "404 in every spelling"},
        {"/to-ftp", HTTP_ERR_REDIRECT_TO_TASK, true, 1, "302 to ftp: the task gets the URL as a new source"},
        {"/loop", HTTP_ERR_BAD_REDIRECT, false, HTTP_PIPE_MAX_REDIRECTS + 1, "A to B to A: the chain ends"},
    };
    TASK task = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        nginx_->clear_log();
        g_task_calls.clear();
        RecordingDataSide side;
        // The pipe needs a task to hand the ftp address to. The redirect case then finds exactly
        // one recorded call.
        side.set_task(&task);
        PipeRun run(side, url(kHostA, c.path));
        ASSERT_EQ(run.open(), SUCCESS);
        Probe done = run.settle();
        EXPECT_TRUE(done.failed());
        EXPECT_EQ(done.last_error, c.error);
        EXPECT_EQ(done.resource_error, c.error);
        // Compares two truth values, so the check works in both directions: a resource that should
        // survive must not be abandoned either.
        EXPECT_EQ(done.resource_state == RESOURCE_STATE_ABANDONED, c.resource_dead);
        EXPECT_EQ(done.head_state, PIPE_STATE_FAILED);
        auto requests = nginx_->requests();
        if (c.requests != 0) {
            EXPECT_EQ(requests.size(), c.requests);
        } else {
            EXPECT_GE(requests.size(), 3u);
        }
        if (c.error == HTTP_ERR_NO_MORE_VARIANTS) {
            for (auto& r : requests) EXPECT_EQ(r.status, 404);
            ASSERT_FALSE(requests.empty());
            // After the other spellings have failed, the last attempt goes back to the path as it
            // was given, this time with a Range from 0. Both the target and the Range of the final
            // request are therefore known even when the number of attempts is not.
            EXPECT_EQ(requests.back().target, c.path);
            EXPECT_EQ(requests.back().range, "bytes=0-");
        }
        if (c.error == HTTP_ERR_REDIRECT_TO_TASK) {
            ASSERT_EQ(g_task_calls.size(), 1u);
            EXPECT_EQ(g_task_calls[0].url, "ftp://127.0.0.1:2121/pub/s1.bin");
            EXPECT_EQ(g_task_calls[0].is_origin, 1u);
            EXPECT_EQ(g_task_calls[0].kind, RESOURCE_TYPE_FTP);
            EXPECT_EQ(g_task_calls[0].file_index, -1);
        }
        EXPECT_EQ(side.puts().size(), 0u);
        EXPECT_EQ(side.outstanding_buffers(), 0u);
    }
}

// Only the last request is checked for where it went, since the chains differ in length. /to-b-rel
// takes three requests: the first host, /hop-rel on the second, then the file on the second.
TEST_F(HttpPipeNginx, RedirectsAndLongHeadsReachTheFile) {
    struct Case {
        const char* path;
        Site served_by;
        const char* why;
    };
    const Case cases[] = {
        {"/r301-rel", kHostA, "301 with a relative Location"},
        {"/r302-abs", kHostB, "302 to another host"},
        {"/r307-abs", kHostA, "307 absolute, same host"},
        {"/to-b-rel", kHostB, "a relative Location from the second host stays on it"},
        {"/pad7k.bin", kHostA, "a 7-KiB head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        nginx_->clear_log();
        RecordingDataSide side;
        {
            PipeRun run(side, url(kHostA, c.path));
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_FALSE(done.failed()) << done.last_error;
        }
        EXPECT_EQ(sha256_of(side.file_path(), 0, 16385), sha_of_served("s16385.bin", 0, 16385));
        auto last = nginx_->requests().back();
        EXPECT_EQ(last.status, 200);
        // Port and address are both compared, because the file exists under the same path on both
        // hosts and the contents alone would not show which one served it.
        EXPECT_EQ(last.port, nginx_->port(c.served_by));
        EXPECT_EQ(last.address, nginx_->address(c.served_by));
    }
}

// Follows the Cookie header through each hop of a redirect chain. The hosts differ in address as
// well as in port, and the last two cases return to the first host, which shows that a cookie held
// back from one host is kept for its own.
TEST_F(HttpPipeNginx, CookiesGoOnlyToTheHostTheyBelongTo) {
    struct Case {
        const char* path;
        const char* caller_cookie;
        // The Cookie header each request carried, in order, with the host it went to.
        std::vector<std::pair<Site, std::string>> seen;
        const char* why;
    };
    const Case cases[] = {
        {"/to-b", "user=1", {{kHostA, "user=1"}, {kHostB, ""}},
         "the caller's cookie does not follow a redirect to another host"},
        {"/to-b-cookie", nullptr, {{kHostA, ""}, {kHostB, ""}, {kHostA, "sid=from-a"}},
         "a Set-Cookie of A's redirect skips B and comes back to A"},
        {"/to-b-cookie", "user=1", {{kHostA, "user=1"}, {kHostB, ""}, {kHostA, "sid=from-a"}},
         "A's own Set-Cookie replaces the caller's cookie for A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        nginx_->clear_log();
        RecordingDataSide side;
        {
            PipeRun run(side, url(kHostA, c.path));
            if (c.caller_cookie != nullptr) {
                // The cookie belongs to the resource and has to be there before open, because the
                // very first request must already carry it. It is set on the engine thread, like
                // the other calls on the pipe.
                run.on([&](HTTP_PIPE* p) {
                    return http_resource_set_cookies(p->resource, c.caller_cookie, 64);
                });
            }
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_FALSE(done.failed()) << done.last_error;
        }
        auto requests = nginx_->requests();
        // ASSERT and not EXPECT, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(requests.size(), c.seen.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].port, nginx_->port(c.seen[i].first)) << "request " << i;
            EXPECT_EQ(requests[i].cookie, c.seen[i].second) << "request " << i;
        }
        EXPECT_EQ(sha256_of(side.file_path(), 0, 16385), sha_of_served("s16385.bin", 0, 16385));
    }
}

// A caller may supply the text of the first request itself. That text names the first host and
// path, so sending it unchanged to the redirect's target would ask for /announce with the wrong
// Host. The second request must carry the target's own path, query and Host.
TEST_F(HttpPipeNginx, ARedirectedPreparedRequestIsRebuiltForItsTarget) {
    RecordingDataSide side;
    PipeRun run(side, url(kHostA, "/announce"));
    std::string text = "GET /announce HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_->port(kHostA)) +
                       "\r\nUser-Agent: tracker\r\n\r\n";
    ASSERT_EQ(run.on([&](HTTP_PIPE* p) {
                  return http_pipe_set_request(&p->head, text.c_str(), static_cast<u32>(text.size()));
              }),
              SUCCESS);
    // The size of the answer is not known beforehand, so the range starts at unit 0 and leaves the
    // count open with kAll. The body is 16 bytes, far less than one unit.
    ASSERT_EQ(run.assign({0, kAll}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = nginx_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/announce");
    EXPECT_EQ(requests[1].target, "/announce2?info=1");
    EXPECT_EQ(requests[1].host, "127.0.0.2:" + std::to_string(nginx_->port(kHostB)));
    auto bytes = read_file_bytes(side.file_path());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "d8:intervali60ee");
}

// The owner already knows the size of its file, and an answer with another size must not change
// it. The pipe gives up and abandons the resource, no size is reported, no unit is put, and the
// owner's size stays as it was, even when the answer comes from the origin.
TEST_F(HttpPipeNginx, AnEmptyOrTinyAnswerNeverReplacesAKnownSize) {
    struct Case {
        const char* path;
        bool origin;
        u64 owner_size;
        const char* why;
    };
    // In the mirror case 16385 and 20000 bytes both take 2 units, so comparing unit counts would
    // miss the difference. Only the size in bytes tells the files apart.
    const Case cases[] = {
        {"/s0.bin", true, 2u << 20, "Content-Length 0 from the origin of a 2-MiB file: nothing is emptied"},
        {"/s500.bin", true, 2u << 20, "500 bytes from the origin of a 2-MiB file"},
        {"/s16385.bin", false, 20000, "a mirror whose file has another size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        RecordingDataSide side(c.owner_size);
        PipeRun run(side, url(kHostA, c.path), c.origin);
        ASSERT_EQ(run.assign({0, compute_unit_num(c.owner_size)}), SUCCESS);
        Probe done = run.settle();
        EXPECT_EQ(done.last_error, HTTP_ERR_UNWANTED_ANSWER);
        EXPECT_EQ(done.resource_state, RESOURCE_STATE_ABANDONED);
        EXPECT_TRUE(side.file_size_calls().empty());
        EXPECT_EQ(side.file_size(), c.owner_size);
        EXPECT_TRUE(side.puts().empty());
    }
}

// The setting is the number of units collected before they are handed to the owner. Five units
// with a setting of 2 go over as 2, 2 and 1, so the remainder must not wait for a pair that never
// fills. The engine is restarted because SetUp has already started it without the setting.
TEST_F(HttpPipeNginx, UnitsGoOverInTheConfiguredNumber) {
    restart("http_data_pipe.receive_ranges_number=2\n");
    RecordingDataSide side(40ull * kUnit);
    PipeRun run(side, url(kHostA, "/big.bin"));
    ASSERT_EQ(run.assign({0, 5}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    std::vector<std::pair<u32, u32>> puts;
    for (auto& put : side.puts()) puts.push_back({put.range.index, put.range.num});
    EXPECT_EQ(puts, (std::vector<std::pair<u32, u32>>{{0, 2}, {2, 2}, {4, 1}}));
    EXPECT_EQ(side.puts()[0].data_length, 2 * kUnit);
    EXPECT_EQ(sha256_of(side.file_path(), 0, 5ull * kUnit), sha_of_served("big.bin", 0, 5ull * kUnit));
}

// ---- against the misbehaving server ----

class HttpPipeMisbehaving : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        start();
        // 16385 bytes take two units, so the tests that receive this body also cover a last unit
        // holding a single byte.
        body_ = random_bytes(16385, 7);
        ASSERT_TRUE(write_file(files_.file("body.bin"), body_));
    }
    std::string body_file() const { return files_.file("body.bin"); }
    TempDir files_;
    std::vector<u8> body_;
};

TEST_F(HttpPipeMisbehaving, TheSpellingThatWorksIsRememberedForLaterPipes) {
    // Only the GBK spelling of the UTF-8 name exists on this server.
    MisbehavingHttpServer server("{\"/v/%D6%D0.bin\": {\"body_file\": \"" + body_file() + "\"}}");
    ASSERT_TRUE(server.ok());
    RecordingDataSide side;
    // Held by pointer so that the first run stays alive while the second pipe borrows its
    // resource, and can be dropped explicitly at the end.
    std::unique_ptr<PipeRun> first(new PipeRun(side, server.url("/v/%E4%B8%AD.bin")));
    ASSERT_EQ(first->open(), SUCCESS);
    Probe done = first->settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    EXPECT_EQ(done.convert_step, static_cast<u32>(URL_STEP_UTF8_TO_GBK_ENCODED));
    auto requests = server.requests();
    // Only the first and last targets are fixed. How many spellings are tried in between depends
    // on the pipe's order of conversions, which this test leaves open.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().target, "/v/%E4%B8%AD.bin");
    EXPECT_EQ(requests.back().target, "/v/%D6%D0.bin");
    EXPECT_EQ(read_file_bytes(side.file_path()), body_);

    // A second pipe on the same resource asks in the remembered spelling at once.
    RecordingDataSide again;
    {
        // Takes the resource of the first run in place of a URL, so the spelling found by the
        // first pipe is the only thing that can lead this one to the right path.
        PipeRun second(again, "", true, first->resource());
        ASSERT_EQ(second.assign({0, 2}), SUCCESS);  // the size is known now: the owner assigns
        EXPECT_FALSE(second.settle().failed());
    }
    auto all = server.requests();
    // Exactly one more request: had the spelling not been kept, the second pipe would have started
    // with the UTF-8 path and got another refusal first.
    ASSERT_EQ(all.size(), requests.size() + 1);
    EXPECT_EQ(all.back().target, "/v/%D6%D0.bin");
    EXPECT_EQ(read_file_bytes(again.file_path()), body_);
    first.reset();
}

TEST_F(HttpPipeMisbehaving, HeadsSplitIntoSingleBytes) {
    std::string pad(7000, 'p');
    // Two heads in small pieces. /split.bin has a short head sent one byte at a time, so line ends
    // and the blank line after the head are also cut apart. /huge.bin has 7000 + 2000 filler bytes
    // in pieces of 512, so no single piece is large.
    MisbehavingHttpServer server(
        "{\"/split.bin\": {\"body_file\": \"" + body_file() + "\", \"head_write_size\": 1, "
        "\"headers\": [[\"X-Pad\", \"" + pad.substr(0, 200) + "\"]]},"
        "\"/huge.bin\": {\"body_file\": \"" + body_file() + "\", \"head_write_size\": 512, "
        "\"headers\": [[\"X-Pad\", \"" + pad + "\"], [\"X-Pad2\", \"" + pad.substr(0, 2000) + "\"]]}}");
    ASSERT_TRUE(server.ok());
    {
        RecordingDataSide side;
        PipeRun run(side, server.url("/split.bin"));
        ASSERT_EQ(run.open(), SUCCESS);
        Probe done = run.settle();
        EXPECT_FALSE(done.failed()) << done.last_error;
        EXPECT_EQ(read_file_bytes(side.file_path()), body_);
    }
    {
        RecordingDataSide side;
        PipeRun run(side, server.url("/huge.bin"));
        ASSERT_EQ(run.open(), SUCCESS);
        // The limit applies to the head as it accumulates over many receives, not to the size of
        // one receive.
        EXPECT_EQ(run.settle().last_error, HTTP_ERR_HEAD_TOO_LARGE);
    }
}

TEST_F(HttpPipeMisbehaving, AShortOrWrongAnswerToARangeIsRefused) {
    // 206 answers whose length does not fit the range asked for (the file is 40 units).
    MisbehavingHttpServer server(
        "{\"/whole.bin\": {\"status\": 200, \"body_file\": \"" + body_file() + "\", \"length\": 655360},"
        "\"/short.bin\": {\"status\": 206, \"body\": \"abc\", "
        "\"headers\": [[\"Content-Range\", \"bytes 81920-81922/655360\"]]}}");
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* path;
        int error;
        bool range_support_left;
        const char* why;
    };
    // The request is for units 5 and 6, bytes 81920 to 114687. The first answer ignores the range.
    // The second starts at the right byte but ends after 3 of the 32768 bytes, well before the end
    // of the 655360-byte file, so it is not a tail cut short by the file's size.
    const Case cases[] = {
        {"/whole.bin", HTTP_ERR_RANGE_IGNORED, false, "a 200 with the whole file for a range from unit 5"},
        {"/short.bin", HTTP_ERR_WRONG_RANGE, true, "3 bytes for a 2-unit range inside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        RecordingDataSide side(40ull * kUnit);
        PipeRun run(side, server.url(c.path));
        ASSERT_EQ(run.assign({5, 2}), SUCCESS);
        Probe done = run.settle();
        EXPECT_EQ(done.last_error, c.error);
        // A 200 to a Range request shows that the server does not serve ranges, so the pipe clears
        // its mark. A 206 with the wrong length is an error of this answer only, and the mark
        // stays.
        EXPECT_EQ(done.support_range != 0, c.range_support_left);
        EXPECT_TRUE(side.puts().empty());
    }
}

// Closes a pipe at three different moments, each with something that still has to come back: a
// timer, a receive into the head buffer, and a read into data buffers. The record must outlive the
// close call each time and be gone soon after.
TEST_F(HttpPipeMisbehaving, CloseWaitsForWhatIsPending) {
    MisbehavingHttpServer server(
        "{\"/silent\": {\"stall\": true},"
        "\"/half.bin\": {\"body_file\": \"" + body_file() + "\", \"body_bytes\": 5000, \"then\": \"stall\"}}");
    ASSERT_TRUE(server.ok());
    struct Case {
        std::string url;
        u32 connect_retry_limit;
        i32 wait_for_state;  // close once the pipe is here
        bool body_read;      // a body read is outstanding (buffers from the shared pool)
        const char* why;
    };
    // A port with no listener makes the connect fail, and with retries allowed the pipe then waits
    // on its timer. /silent accepts the request and never answers. /half.bin sends 5000 of its
    // 16385 body bytes and stops, so a body read stays outstanding.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/f.bin", 2,
         HTTP_PIPE_STATE_CONNECT_RETRY_WAIT, false, "the connect retry timer"},
        {server.url("/silent"), 0, HTTP_PIPE_STATE_RECEIVING, false, "a head receive"},
        {server.url("/half.bin"), 0, HTTP_PIPE_STATE_RECEIVING, true, "a body receive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RecordingDataSide side;
        if (c.body_read) {
            // The body case takes its buffers from the shared pool in place of the recording
            // side's own. Both functions are replaced together, so a buffer is given back to where
            // it came from.
            side.table()->get_data_buffer = pool_get_buffer;
            side.table()->free_data_buffer = pool_free_buffer;
        }
        HTTP_RESOURCE* resource = nullptr;
        HTTP_PIPE* pipe = nullptr;
        // Built by hand and not with PipeRun, because the retry limit must be set between create
        // and open, and the test needs the bare pipe to close it at a chosen moment.
        ASSERT_EQ(on_engine([&] {
                      int ret = http_resource_create(c.url.c_str(), static_cast<u32>(c.url.size()), nullptr, 0, 1,
                                                     &resource);
                      DATA_PIPE* p = nullptr;
                      if (ret == SUCCESS) ret = http_pipe_create(side.owner(), &resource->head, &p);
                      if (ret != SUCCESS) return ret;
                      dp_set_pipe_interface(p, side.pipe_interface());
                      pipe = reinterpret_cast<HTTP_PIPE*>(p);
                      pipe->connect_retry_limit = c.connect_retry_limit;
                      return http_pipe_open(p);
                  }),
                  SUCCESS);
        // The state is polled on the engine thread, which also changes these fields, so a check
        // never sees them half updated. ASSERT stops the test if the moment never comes, since a
        // close in another state would prove nothing.
        ASSERT_TRUE(eventually([&] {
            return on_engine([&] {
                       bool there = pipe->state == c.wait_for_state && pipe->connect_retries <= 1;
                       // The receiving state alone is not enough: it covers both head and body.
                       // The body case waits until the head is parsed and a read is running, the
                       // head case until exactly one operation is pending.
                       if (c.body_read) there = there && pipe->head_parsed && pipe->response_data.reading;
                       else if (c.wait_for_state == HTTP_PIPE_STATE_RECEIVING) there = there && pipe->pending_operations == 1;
                       return there ? 1 : 0;
                   }) == 1;
        }));
        // The record outlives the call while the timer or the receive has yet to come back.
        EXPECT_EQ(on_engine([&] {
                      http_pipe_close(&pipe->head);
                      return static_cast<int>(http_pipe_live_count());
                  }),
                  1);
        EXPECT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(http_pipe_live_count()); }) == 0; }));
        // The resource is destroyed only once the live count is back to 0, because until then the
        // closing pipe may still refer to it.
        on_engine([&] { return http_resource_destroy(&resource); });
        EXPECT_EQ(side.foreign_buffers(), 0u);
        // The side's count is checked only where the side hands out the buffers itself. In the
        // body case the pool does that.
        if (!c.body_read) {
            EXPECT_EQ(side.outstanding_buffers(), 0u);
        }
    }
}

}  // namespace
}  // namespace kxm_test
