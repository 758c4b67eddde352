// HTTP pipe bodies on the engine thread, with the recording data side as the owner: chunked answers
// and answers that end with their connection take their size from the data, a broken answer is
// fetched on only after it delivered something, a server without ranges is read from unit 0,
// refused buffers and sizes lose no byte, a relation resource reads its units from inside a larger
// file, the origin's short first unit waits a second before it is fetched again, and a kept
// connection the server closed is replaced. Peers: the misbehaving python server, python's own
// SimpleHTTPRequestHandler (no Range support) and nginx on 127.0.0.1.
// test-labels: integration
// test-timeout: 300
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/op_handlers.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/http_pipe_body.h"
#include "engine/connect/http_resource.h"
#include "engine/connect/pipe_interface.h"
#include "engine/task/task.h"
#include "platform/clock.h"
#include "platform/range.h"
#include "tests/engine/connect/http_pipe_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/recording_data_side.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Result with which the recording data side puts off a file size. The pipe asks again after this
// one, whereas 6161, used further down, makes it give up the source.
constexpr int kOwnerSizeNotYet = 6160;
// Result of a refused buffer request; the pipe waits and asks once more.
constexpr int kPoolShort = 1025;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The server's table from cases that each carry a path and its rule.
template <typename Cases>
std::string rules_of(const Cases& cases) {
    std::string rules;
    // The opening brace comes with the first case, so the list must hold at least one. The path is
    // quoted here, while the rule goes in as it stands.
    for (const auto& c : cases) rules += (rules.empty() ? "{" : ", ") + quoted(c.path) + ": " + c.rule;
    return rules + "}";
}

// Units [first, first + count) as the received list has them.
std::vector<std::pair<u32, u32>> runs_of(const std::vector<RANGE>& ranges) {
    std::vector<std::pair<u32, u32>> out;
    for (const RANGE& r : ranges) out.push_back({r.index, r.num});
    return out;
}

// First unit of each hand-over, in order and with repeats. The received list shows merged runs, so
// a unit written twice can be seen here and not there.
std::vector<u32> put_units(const RecordingDataSide& side) {
    std::vector<u32> out;
    for (auto& put : side.puts()) out.push_back(put.range.index);
    return out;
}

std::vector<u32> count_up(u32 first, u32 count) {
    std::vector<u32> out;
    for (u32 u = first; u < first + count; ++u) out.push_back(u);
    return out;
}

// The caller keeps from + length within bytes, since iterators beyond the end are undefined.
std::vector<u8> slice(const std::vector<u8>& bytes, u64 from, u64 length) {
    return std::vector<u8>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

// ---- what the task answers ----

// The P2SP task's position mapping, for the relation resources of these tests: a block covers its
// task offset up to that offset plus its length, both ends included.
int map_by_blocks(const HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out) {
    for (u32 i = 0; i < count; ++i) {
        // The first match wins, so a position on a joint belongs to the earlier block. With {0,
        // 1000, 49152} followed by a block at task offset 49152 and container offset 250000,
        // position 49152 gives 50152, the byte after the first block, and not 250000. The relation
        // tests accordingly expect a unit that starts exactly on a joint to be left out.
        if (position >= map[i].task_offset && position <= map[i].task_offset + map[i].length) {
            *out = position - map[i].task_offset + map[i].container_offset;
            return 0;
        }
    }
    // No block holds the position, as with a unit that falls into a hole of the map.
    return -1;
}

// The server-hub query: pending for the first `pending_answers` questions; each question's time.
std::mutex g_hub_lock;
u32 g_pending_answers = 0;
// Written by hub_answer on the engine thread and read by the test's own thread, so each access
// takes g_hub_lock.
std::vector<u32> g_hub_questions;
int hub_answer(TASK*) {
    std::lock_guard<std::mutex> hold(g_hub_lock);
    u32 now = 0;
    yb_time_ms(&now);
    // Recorded before the comparison, so the current question counts: with 2 pending answers the
    // first and second get 0 and the third gets 1.
    g_hub_questions.push_back(now);
    return g_hub_questions.size() > g_pending_answers ? 1 : 0;
}
// The entries go by position: the server-hub query first, the position mapping fourth. The null
// ones are operations these tests do not provide.
const PIPE_TASK_OPS kTaskOps = {hub_answer, nullptr, nullptr, map_by_blocks, nullptr, nullptr};

class HttpPipeBody : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        start();
        {
            std::lock_guard<std::mutex> hold(g_hub_lock);
            // Globals outlive a test: questions left over from an earlier one would use up the
            // pending answers of the next.
            g_pending_answers = 0;
            g_hub_questions.clear();
        }
        pi_set_task_ops(&kTaskOps);
        side_task_ = TASK{};
    }
    // A file of `size` seeded bytes under the test's folder; its path.
    std::string body_file(const std::string& name, u64 size, u32 seed = 7) {
        // Kept by name, so that body() can later give the bytes to compare with; using the same
        // name again replaces both the copy and the file.
        bodies_[name] = random_bytes(size, seed);
        std::string path = files_.file(name);
        // EXPECT, because an ASSERT needs a function that returns void.
        EXPECT_TRUE(write_file(path, bodies_[name]));
        return path;
    }
    // A name that was never written gives an empty vector, as operator[] inserts it. The reference
    // stays valid while other bodies are added, since std::map does not move its nodes.
    const std::vector<u8>& body(const std::string& name) { return bodies_[name]; }
    // The side's file equals the served body, every unit received once at least, nothing leaked.
    void expect_whole(const RecordingDataSide& side, const std::vector<u8>& served) {
        EXPECT_EQ(side.file_bytes(), served);
        u32 units = compute_unit_num(served.size());
        // An empty file has no unit, so there is no run to compare.
        if (units > 0) {
            // A single run from unit 0 proves that there is no hole; it says nothing about units
            // received twice, which put_units shows.
            EXPECT_EQ(runs_of(side.received()), (std::vector<std::pair<u32, u32>>{{0, units}}));
        }
        EXPECT_EQ(side.outstanding_buffers(), 0u);
        EXPECT_EQ(side.foreign_buffers(), 0u);
    }
    TempDir files_;
    std::map<std::string, std::vector<u8>> bodies_;
    TASK side_task_;
};

// ---- answers without a length ----

TEST_F(HttpPipeBody, AnswersWithoutALengthTakeTheirSizeFromTheData) {
    // The sizes include 0, less than a unit, exact units and a part after them, because the end of
    // the data meets the buffer differently in each. The seed follows the size, so a mix-up of
    // files shows in the bytes.
    const u64 kSizes[] = {0, 5, 5000, 16384, 2 * kUnit, 3 * kUnit + 100, 100000};
    for (u64 size : kSizes) body_file("b" + std::to_string(size), size, static_cast<u32>(size) + 1);
    auto file = [&](u64 size) { return quoted(files_.file("b" + std::to_string(size))); };
    struct Case {
        const char* path;
        std::string rule;
        u64 size;
        int error;
        const char* why;
    };
    // The limit on a size line lies between two of the formats: %09x gives 9 digits and a line
    // end, 11 characters, and %010x gives 12. A full chunk of 3000 bytes is BB8, which puts
    // letters into the size line; 512, 4096 and 65536 are 200, 1000 and 10000, with none.
    const Case cases[] = {
        {"/five", "{\"body\": \"hello\", \"chunked\": 5}", 5, 0, "one 5-byte chunk"},
        {"/c512", "{\"body_file\": " + file(100000) + ", \"chunked\": 512}", 100000, 0,
         "512-byte chunks: a size line read without buffer brings a data byte along"},
        {"/c4k", "{\"body_file\": " + file(100000) + ", \"chunked\": 4096}", 100000, 0, "4-KiB chunks"},
        {"/c64k", "{\"body_file\": " + file(100000) + ", \"chunked\": 65536}", 100000, 0,
         "64-KiB chunks: a size line in two reads"},
        {"/upper", "{\"body_file\": " + file(100000) + ", \"chunked\": 4096, \"transfer_encoding\": \"Chunked\"}",
         100000, 0, "\"Chunked\" is chunked"},
        {"/hex", "{\"body_file\": " + file(100000) + ", \"chunked\": 3000, \"chunk_format\": \"%X\"}", 100000, 0,
         "upper-case digits, chunks across unit ends"},
        {"/unit", "{\"body_file\": " + file(16384) + ", \"chunked\": 16384}", 16384, 0,
         "the last chunk comes after a full buffer: nothing left to hand over"},
        {"/eleven", "{\"body_file\": " + file(100000) + ", \"chunked\": 4096, \"chunk_format\": \"%09x\"}", 100000,
         0, "size lines of 11 characters"},
        {"/twelve", "{\"body_file\": " + file(100000) + ", \"chunked\": 4096, \"chunk_format\": \"%010x\"}", 0,
         HTTP_ERR_BAD_CHUNK, "a size line of 12 characters"},
        {"/ext", "{\"body\": \"5;x=1\\r\\nhello\\r\\n0\\r\\n\\r\\n\", \"length\": null, "
                 "\"headers\": [[\"Transfer-Encoding\", \"chunked\"]]}",
         0, HTTP_ERR_BAD_CHUNK, "no digits-and-spaces size line"},
        {"/empty", "{\"body\": \"\", \"chunked\": 1}", 0, 0, "an empty chunked answer is an empty file"},
        {"/close5000", "{\"body_file\": " + file(5000) + ", \"length\": null}", 5000, 0,
         "the connection ends the body"},
        {"/close2u", "{\"body_file\": " + file(2 * kUnit) + ", \"length\": null}", 2 * kUnit, 0,
         "the connection ends right after a full buffer"},
        {"/close3u", "{\"body_file\": " + file(3 * kUnit + 100) + ", \"length\": null}", 3 * kUnit + 100, 0,
         "the connection ends inside the last unit"},
        {"/close0", "{\"body\": \"\", \"length\": null}", 0, HTTP_ERR_UNWANTED_ANSWER,
         "nothing before the close: an empty file, as for Content-Length 0"},
    };
    MisbehavingHttpServer server(rules_of(cases));
    ASSERT_TRUE(server.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        RecordingDataSide side;
        {
            // The run ends before the side is examined for leaks, so buffers the pipe returns on
            // closing are counted as returned.
            PipeRun run(side, server.url(c.path));
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_EQ(done.last_error, c.error);
            EXPECT_EQ(done.failed(), c.error != 0);
        }
        auto sizes = side.file_size_calls();
        // A connection that ends without a byte still reports size 0 and then fails, so that error
        // expects one size call too. A bad chunk leaves the end of the data unknown and reports
        // none.
        if (c.error == 0 || c.error == HTTP_ERR_UNWANTED_ANSWER) {
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_EQ(sizes[0].size, c.size);
            EXPECT_EQ(side.file_size(), c.size);
        } else {
            EXPECT_TRUE(sizes.empty());
        }
        if (c.error == 0) {
            // The 5-byte answer is the literal "hello" of the first rule and not the random file
            // b5.
            std::vector<u8> served = c.size == 5 ? std::vector<u8>{'h', 'e', 'l', 'l', 'o'}
                                                 : body("b" + std::to_string(c.size));
            expect_whole(side, served);
        }
        EXPECT_EQ(side.outstanding_buffers(), 0u);
    }
}

TEST_F(HttpPipeBody, ASizeLineAboveFourGiBIsNotWrapped) {
    // 0x100000000 kept in 32 bits would be 0: the last chunk, and an empty file. The server closes
    // after two units of the chunk; the pipe asks for the rest, which never comes.
    std::string units(2 * kUnit, 'x');
    // The first rule sends the size line and two units of the chunk and then closes; the second
    // takes the next request and never answers, which holds the pipe still for the checks.
    MisbehavingHttpServer server("{\"/huge\": [{\"body\": \"100000000\\r\\n" + units +
                                 "\", \"length\": null, \"headers\": [[\"Transfer-Encoding\", \"chunked\"]]}, "
                                 "{\"stall\": true}]}");
    ASSERT_TRUE(server.ok());
    RecordingDataSide side;
    PipeRun run(side, server.url("/huge"));
    ASSERT_EQ(run.open(), SUCCESS);
    // The pipe does not come to rest here, so the test waits for the second request and not for
    // settle().
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
    Probe now = run.probe();
    EXPECT_FALSE(now.failed()) << now.last_error;
    EXPECT_EQ(put_units(side), (std::vector<u32>{0, 1}));
    // Units 0 and 1 are in, so the rest is asked from byte 32768 with an open end.
    EXPECT_EQ(server.requests()[1].range, range_text(2 * kUnit, ~0ull));
    EXPECT_TRUE(side.file_size_calls().empty());
    auto bytes = side.file_bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), units);
}

// ---- broken answers ----

TEST_F(HttpPipeBody, ABrokenAnswerIsFetchedOnOnlyAfterItDeliveredSomething) {
    const u64 kSize = 5 * kUnit + 100;
    std::string file = quoted(body_file("five.bin", kSize));
    // 4-KiB chunks go out as 4104 bytes: 13 of them carry three whole units and a quarter.
    const u32 kThirteenChunks = 13 * 4104;
    struct Case {
        const char* path;
        std::string rule;
        std::vector<std::string> ranges;  // the Range lines the server saw
        int error;
        const char* why;
    };
    // The 13 chunks carry 13 * 4096 = 53248 bytes, of which three units, 49152, are whole. The
    // 4096 bytes of the fourth unit are dropped and the second request starts at 49152; after two
    // units and 700 bytes it starts at 32768 in the same way. Whole units alone count as
    // delivered, which is why 5000 bytes lead to no second request.
    const Case cases[] = {
        {"/chunked", "[{\"body_file\": " + file + ", \"chunked\": 4096, \"body_bytes\": " +
                         std::to_string(kThirteenChunks) + "}, {\"body_file\": " + file + ", \"ranges\": true}]",
         {"", range_text(3 * kUnit, ~0ull)}, 0, "a chunked answer closed before its last chunk"},
        {"/length", "[{\"body_file\": " + file + ", \"body_bytes\": " + std::to_string(2 * kUnit + 700) +
                        "}, {\"body_file\": " + file + ", \"ranges\": true}]",
         {"", range_text(2 * kUnit, ~0ull)}, 0, "an answer closed before its Content-Length"},
        {"/chunked-again", "[{\"body_file\": " + file + ", \"chunked\": 4096, \"body_bytes\": " +
                               std::to_string(kThirteenChunks) + "}, {\"body_file\": " + file + ", \"chunked\": 4096}]",
         {"", range_text(3 * kUnit, ~0ull)}, HTTP_ERR_RANGE_IGNORED,
         "the rest came chunked from byte 0: without a Content-Range its place is unknown"},
        {"/early", "[{\"body_file\": " + file + ", \"body_bytes\": 5000}, {\"body_file\": " + file + "}]", {""},
         static_cast<int>(ERR_PEER_CLOSED), "closed before a unit was whole: no new connection, no loop"},
    };
    MisbehavingHttpServer server(rules_of(cases));
    ASSERT_TRUE(server.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        // The server's list runs on over the cases, so each case looks at the requests after this
        // mark.
        size_t seen = server.requests().size();
        RecordingDataSide side;
        {
            PipeRun run(side, server.url(c.path));
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_EQ(done.last_error, c.error);
        }
        auto requests = server.requests();
        std::vector<std::string> ranges;
        for (size_t i = seen; i < requests.size(); ++i) ranges.push_back(requests[i].range);
        EXPECT_EQ(ranges, c.ranges);
        if (c.error == 0) {
            expect_whole(side, body("five.bin"));
            EXPECT_EQ(side.file_size(), kSize);
            ASSERT_EQ(requests.size() - seen, 2u);
            // The first connection broke, so the rest has to come over another one.
            EXPECT_NE(requests[seen].connection, requests[seen + 1].connection);
        } else if (c.error == HTTP_ERR_RANGE_IGNORED) {
            EXPECT_EQ(put_units(side), count_up(0, 3)) << "nothing of the second answer";
            // The refused second answer must not have touched the three units already written.
            EXPECT_EQ(region_of(side.file_path(), 0, 3 * kUnit), slice(body("five.bin"), 0, 3 * kUnit));
        } else {
            EXPECT_TRUE(side.puts().empty());
        }
        EXPECT_EQ(side.outstanding_buffers(), 0u);
    }
}

// A 206 is written where its Content-Range puts it, or not at all; a shorter one that is labelled
// right is taken and the rest asked again, and the source stays usable either way.
TEST_F(HttpPipeBody, ARangeAnswerIsWrittenOnlyWhereItsContentRangePutsIt) {
    const u64 kSize = 40 * kUnit + 100;
    std::string file = quoted(body_file("forty.bin", kSize));
    // Units 5 to 8, bytes 81920 to 147455, well inside the file, so the file's short last unit
    // plays no part.
    const RANGE kAsked = {5, 4};
    struct Case {
        const char* path;
        std::string extra;  // fields added to {"body_file": ..., "ranges": true}
        int error;
        size_t max_requests;
        const char* why;
    };
    // With 20000 bytes per answer one unit of 16384 is taken and 3616 bytes are dropped, so an
    // answer brings one unit and four requests suffice. An answer of 100 bytes completes no unit,
    // so asking again would bring nothing forward. A total of 100000 contradicts an answer that
    // ends at byte 147455.
    const Case cases[] = {
        {"/later", "\"range_shift\": 16384", HTTP_ERR_WRONG_RANGE, 1, "starts a unit after the asked position"},
        {"/later1", "\"range_shift\": 1", HTTP_ERR_WRONG_RANGE, 1, "starts a byte after the asked position"},
        {"/earlier", "\"range_shift\": -16384", 0, 1, "starts a unit before: that unit is passed over"},
        {"/earlier100", "\"range_shift\": -100", 0, 1, "starts 100 bytes before"},
        {"/earlier-chunked", "\"range_shift\": -5000, \"chunked\": 4096", 0, 1, "the same, chunked"},
        {"/unit-each", "\"range_cap\": 16384", 0, 4, "one unit per answer: the rest is asked again"},
        {"/odd-each", "\"range_cap\": 20000", 0, 4, "20000 bytes per answer: whole units are taken"},
        {"/tiny", "\"range_cap\": 100", HTTP_ERR_WRONG_RANGE, 1, "less than a unit inside the file"},
        {"/past-end", "\"range_total\": 100000", HTTP_ERR_WRONG_RANGE, 1, "ends past the total it states"},
        {"/unlabelled", "\"status\": 206, \"ranges\": false", HTTP_ERR_WRONG_RANGE, 1, "206 without Content-Range"},
    };
    std::string rules;
    for (const Case& c : cases)
        rules += (rules.empty() ? "{" : ", ") + quoted(c.path) + ": {\"body_file\": " + file +
                 ", \"ranges\": true, " + c.extra + "}";
    MisbehavingHttpServer server(rules + "}");
    ASSERT_TRUE(server.ok());
    const std::vector<u8> wanted = slice(body("forty.bin"), 5 * kUnit, 4 * kUnit);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        size_t seen = server.requests().size();
        RecordingDataSide side(kSize);
        Probe done;
        {
            PipeRun run(side, server.url(c.path));
            ASSERT_EQ(run.assign(kAsked), SUCCESS);
            done = run.settle();
        }
        EXPECT_EQ(done.last_error, c.error);
        EXPECT_NE(done.resource_state, static_cast<i32>(RESOURCE_STATE_ABANDONED)) << "the source is not dead";
        auto requests = server.requests();
        EXPECT_GE(requests.size() - seen, 1u);
        // An upper bound: it catches a pipe that asks again for units it already has, or that
        // retries a refused answer.
        EXPECT_LE(requests.size() - seen, c.max_requests);
        if (c.error == 0) {
            // Unit 4, which the answers that start early bring in part or whole, must not appear
            // here.
            EXPECT_EQ(runs_of(side.received()), (std::vector<std::pair<u32, u32>>{{5, 4}}));
            EXPECT_EQ(region_of(side.file_path(), 5 * kUnit, 4 * kUnit), wanted);
        } else {
            EXPECT_TRUE(side.puts().empty()) << "nothing of a misplaced answer is written";
        }
        if (std::string(c.path) == "/unit-each") {
            // Each capped answer is complete in itself, so nothing forces a new connection.
            for (size_t i = seen + 1; i < requests.size(); ++i)
                EXPECT_EQ(requests[i].connection, requests[seen].connection) << "the rest on the same connection";
        }
        EXPECT_EQ(side.outstanding_buffers(), 0u);
    }
}

TEST_F(HttpPipeBody, ARangeAnswerEndedByItsConnectionLeavesTheSizeAlone) {
    // Part of the range asked for, with a Content-Range and no length, then the close: the end of
    // the data is not the end of the file. Its whole units are taken; the unit it holds a part of
    // comes with the next answer.
    std::string part(40000, 'p');
    std::string whole = files_.file("whole.bin");
    // Filled with the same byte as the partial answer, so the two answers agree wherever they
    // meet.
    ASSERT_TRUE(write_file(whole, std::string(81920, 'p')));
    MisbehavingHttpServer server("{\"/part.bin\": [{\"status\": 206, \"body\": \"" + part +
                                 "\", \"length\": null, \"headers\": [[\"Content-Range\", \"bytes 0-39999/81920\"]]}, "
                                 "{\"body_file\": \"" + whole + "\", \"ranges\": true}]}");
    ASSERT_TRUE(server.ok());
    RecordingDataSide side(81920);
    PipeRun run(side, server.url("/part.bin"));
    // Three units are 49152 bytes. The first answer brings 40000: units 0 and 1, and 7232 bytes of
    // unit 2, which is asked for again.
    ASSERT_EQ(run.assign({0, 3}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    // Taking the close for the end of the file would have reported 40000 here.
    EXPECT_TRUE(side.file_size_calls().empty());
    EXPECT_EQ(side.file_size(), 81920u);
    EXPECT_EQ(put_units(side), count_up(0, 3));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(region_of(side.file_path(), 0, 3 * kUnit), std::vector<u8>(3 * kUnit, 'p'));
}

// ---- servers without ranges ----

// python's SimpleHTTPRequestHandler, which ignores Range; the Range line of each request into log.
std::string simple_server_program(const std::string& root, const std::string& log) {
    // Port 0 lets the system choose, and the first output line tells the test which port it is;
    // flush=True is needed because output to a pipe is buffered. The program ends when its
    // standard input closes or its time argument runs out, so it does not linger after the test.
    // Both paths go into single-quoted Python strings and must hold no quote or backslash.
    return "import functools, http.server, os, sys, threading, time\n"
           "class Handler(http.server.SimpleHTTPRequestHandler):\n"
           "    def log_message(self, *args): pass\n"
           "    def send_head(self):\n"
           "        with open('" + log + "', 'a') as f: f.write((self.headers.get('Range') or '-') + '\\n')\n"
           "        return super().send_head()\n"
           "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory='" +
           root + "'))\n"
           "print('port=%d' % server.server_address[1], flush=True)\n"
           "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
           "def watch():\n"
           "    sys.stdin.read()\n"
           "    os._exit(0)\n"
           "threading.Thread(target=watch, daemon=True).start()\n"
           "time.sleep(float(sys.argv[1]))\n"
           "os._exit(0)\n";
}

TEST_F(HttpPipeBody, AServerWithoutRangesIsReadFromUnitZero) {
    const u64 kSize = 40 * kUnit + 100;
    body_file("file.bin", kSize);
    std::string log = files_.file("ranges.log");
    std::string program = simple_server_program(files_.path(), log);
    Python3Server server(program.c_str(), 60);
    // Holds when the line begins with port=, which the substr(5) below depends on.
    ASSERT_EQ(server.first_line().rfind("port=", 0), 0u) << "python3 did not start";
    std::string url = "http://127.0.0.1:" + server.first_line().substr(5) + "/file.bin";

    RecordingDataSide side(kSize);
    // Shared by the two pipes below: what the first one learns about ranges stays in it for the
    // second. It is created and destroyed on the engine thread, and destroyed after both pipes are
    // gone.
    HTTP_RESOURCE* resource = nullptr;
    ASSERT_EQ(on_engine([&] { return http_resource_create(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, 1,
                                                          &resource); }),
              SUCCESS);
    {
        // The block closes this pipe before the next one starts, so the two do not work on the
        // resource at the same time.
        PipeRun later(side, "", true, resource);
        ASSERT_EQ(later.assign({5, 2}), SUCCESS);
        Probe done = later.settle();
        EXPECT_EQ(done.last_error, HTTP_ERR_RANGE_IGNORED) << "the whole file came for units 5 and 6";
        EXPECT_EQ(done.support_range, 0u);
        EXPECT_TRUE(side.puts().empty());
    }
    {
        // An open assignment from unit 5, as the next pipe on this source gets it: from unit 0 on.
        PipeRun whole(side, "", true, resource);
        // Without a Range line the server can start at byte 0 alone, so the units before 5 come as
        // well and are handed over.
        ASSERT_EQ(whole.assign({5, kAll}), SUCCESS);
        Probe done = whole.settle();
        EXPECT_FALSE(done.failed()) << done.last_error;
    }
    EXPECT_EQ(put_units(side), count_up(0, 41));
    expect_whole(side, body("file.bin"));
    // Two requests reached the server: bytes 81920 to 114687 from the first pipe, and one without
    // a Range line, logged as "-", from the second.
    EXPECT_EQ(read_file_text(log), range_text(5 * kUnit, 7 * kUnit - 1) + "\n-\n");
    on_engine([&] { return http_resource_destroy(&resource); });
}

TEST_F(HttpPipeBody, AReconnectWithoutRangesStartsAgainAtUnitZero) {
    const u64 kSize = 6 * kUnit;
    std::string file = quoted(body_file("six.bin", kSize));
    MisbehavingHttpServer server("{\"/six.bin\": [{\"body_file\": " + file + ", \"body_bytes\": " +
                                 std::to_string(3 * kUnit + 500) + "}, {\"body_file\": " + file + "}]}");
    ASSERT_TRUE(server.ok());
    RecordingDataSide side(kSize);
    PipeRun run(side, server.url("/six.bin"));
    // Set on the engine thread before the assignment, so the first request already goes out
    // without a Range line.
    run.on([](HTTP_PIPE* p) {
        p->resource->is_support_range = 0;  // as after an earlier answer ignored a range
        return 0;
    });
    ASSERT_EQ(run.assign({2, 3}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    // Asked for units 2 to 4, the pipe reads from unit 0. The break after three units and 500
    // bytes makes it begin again, because it cannot ask for the rest alone: 0, 1, 2 and then 0 to
    // 5, nine hand-overs for six units.
    std::vector<u32> units = count_up(0, 3);
    for (u32 u : count_up(0, 6)) units.push_back(u);
    EXPECT_EQ(put_units(side), units) << "units 0-2, the close, then the whole file again from unit 0";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "");
    expect_whole(side, body("six.bin"));
}

// ---- the owner refuses buffers or sizes for a while ----

TEST_F(HttpPipeBody, RefusedBuffersAndSizesLoseNoByte) {
    const u64 kSize = 100000;
    std::string file = quoted(body_file("body.bin", kSize));
    MisbehavingHttpServer server("{\"/plain.bin\": {\"body_file\": " + file + "}, \"/chunked.bin\": {\"body_file\": " +
                                 file + ", \"chunked\": 512}}");
    ASSERT_TRUE(server.ok());
    // kSizesForAWhile gives a result that is worth another try; kSizeForGood gives one that is
    // final although it is given once.
    enum Refusal { kBuffersAfterUnit0, kSizesForAWhile, kSizeForGood };
    struct Case {
        const char* path;
        Refusal refusal;
        int error;
        const char* why;
    };
    const Case cases[] = {
        {"/plain.bin", kBuffersAfterUnit0, 0, "the next unit waits for its buffer"},
        {"/chunked.bin", kBuffersAfterUnit0, 0, "chunk bytes read with the size line wait in the spill area"},
        {"/plain.bin", kSizesForAWhile, 0, "the Content-Length waits, the early bytes with it"},
        {"/chunked.bin", kSizesForAWhile, 0, "the size from the end of the data waits"},
        {"/plain.bin", kSizeForGood, HTTP_ERR_UNWANTED_ANSWER, "another refusal: this source is not usable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        RecordingDataSide side;
        if (c.refusal == kBuffersAfterUnit0) {
            hook_puts(side, [&](DATA_PIPE*, const RANGE& range) {
                // Refuses the one request that follows unit 0, so data keeps coming while the pipe
                // has no buffer to put it in.
                if (range.index == 0) side.refuse_buffers(1, kPoolShort);
            });
        } else if (c.refusal == kSizesForAWhile) {
            side.refuse_file_size_for(500, kOwnerSizeNotYet);
        } else {
            side.refuse_file_size(1, 6161);
        }
        {
            PipeRun run(side, server.url(c.path));
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_EQ(done.last_error, c.error);
            if (c.error != 0) {
                EXPECT_EQ(done.resource_state, RESOURCE_STATE_ABANDONED);
            }
        }
        // The hook refers to this round's side, so it has to go before the side does, and before
        // the continue below.
        g_after_put = nullptr;
        EXPECT_EQ(side.outstanding_buffers(), 0u);
        if (c.error != 0) continue;
        expect_whole(side, body("body.bin"));
        EXPECT_EQ(put_units(side), count_up(0, compute_unit_num(kSize))) << "each unit handed over once";
        auto sizes = side.file_size_calls();
        if (c.refusal == kBuffersAfterUnit0) {
            // One request was refused and repeated, which makes one more than the hand-overs.
            EXPECT_EQ(side.buffer_requests(), side.puts().size() + 1);
            EXPECT_EQ(sizes.size(), 1u);
        } else {
            ASSERT_GE(sizes.size(), 2u) << "asked again a second later";
            EXPECT_EQ(sizes.front().result, kOwnerSizeNotYet);
            EXPECT_EQ(sizes.back().result, SUCCESS);
            // The repeated reports must carry the same size; what is read in the meantime does not
            // change it.
            for (auto& s : sizes) EXPECT_EQ(s.size, kSize);
        }
    }
}

// ---- relation resources ----

struct RelationPipe {
    // A pipe on a relation resource with its own block map. The blocks are moved in first, then
    // the resource is created from them on the engine thread, and last the pipe is set up on that
    // resource.
    RecordingDataSide& side;
    std::vector<HTTP_RELATION_BLOCK> blocks;
    HTTP_RESOURCE* resource = nullptr;
    std::unique_ptr<PipeRun> run;
    RelationPipe(RecordingDataSide& s, const std::string& url, std::vector<HTTP_RELATION_BLOCK> map, u64 container)
        : side(s), blocks(std::move(map)) {
        // EXPECT, because gtest's ASSERT cannot be used in a constructor.
        EXPECT_EQ(on_engine([&] {
                      return http_resource_create_ex(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, 0, 1,
                                                     static_cast<u32>(blocks.size()), blocks.data(), container,
                                                     &resource);
                  }),
                  SUCCESS);
        run.reset(new PipeRun(side, "", false, resource));
    }
    ~RelationPipe() {
        // The pipe uses the resource, so it goes first; left to the member's own destructor, it
        // would go after this body, with the resource already destroyed.
        run.reset();
        on_engine([&] { return http_resource_destroy(&resource); });
    }
    std::vector<std::pair<u32, u32>> can_download() {
        std::vector<std::pair<u32, u32>> out;
        // The list belongs to the pipe on the engine thread, so it is copied there and not walked
        // from the test's thread.
        run->on([&](HTTP_PIPE* p) {
            for (const RANGE_NODE* n = p->head.can_download_ranges.head; n != nullptr; n = n->next)
                out.push_back({n->range.index, n->range.num});
            return 0;
        });
        return out;
    }
};

TEST_F(HttpPipeBody, RelationBlocksGiveTheWholeUnitsInsideThem) {
    struct Case {
        std::vector<HTTP_RELATION_BLOCK> blocks;  // {task offset, container offset, length}
        int result;
        std::vector<std::pair<u32, u32>> units;
        const char* why;
    };
    // A unit is offered if it lies whole inside one block. The first map covers task bytes 100 to
    // 49202: unit 0 starts too early, while units 1 and 2 end at 49152. In the third, the second
    // block covers 32778 to 81930, which leaves out unit 2 and gives units 3 and 4. The
    // overlapping map fails but keeps the units of the block before the overlap.
    const Case cases[] = {
        {{{100, 0, 3 * kUnit - 50}}, 0, {{1, 2}}, "the start rounds up, the end down"},
        {{{0, 0, 2 * kUnit}, {2 * kUnit, 90000, 2 * kUnit}}, 0, {{0, 2}, {3, 1}},
         "a block starting where the previous one's units end starts a unit later"},
        {{{0, 0, 2 * kUnit + 10}, {2 * kUnit + 10, 90000, 3 * kUnit}}, 0, {{0, 2}, {3, 2}},
         "the unit across the joint is in neither block"},
        {{{0, 0, 100}, {100, 5000, 3 * kUnit}}, 0, {{1, 2}}, "a block without a whole unit adds nothing"},
        {{{0, 0, 2 * kUnit}, {kUnit, 90000, 2 * kUnit}}, -1, {{0, 2}}, "a block starting inside the previous one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RecordingDataSide side(10 * kUnit);
        // No range is assigned in this test, so the address needs no server behind it.
        RelationPipe relation(side, "http://127.0.0.1:9/container.bin", c.blocks, 1u << 20);
        // Called directly, without an assignment, to see both its result and the list it leaves
        // behind.
        EXPECT_EQ(relation.run->on([](HTTP_PIPE* p) { return http_relation_pipe_add_range(p); }), c.result);
        EXPECT_EQ(relation.can_download(), c.units);
    }
}

TEST_F(HttpPipeBody, ARelationResourceReadsItsUnitsFromTheLargerFile) {
    const u64 kContainer = 400000;
    std::string file = quoted(body_file("container.bin", kContainer));
    const std::vector<u8>& container = body("container.bin");
    MisbehavingHttpServer server("{\"/container.bin\": {\"body_file\": " + file + ", \"ranges\": true}}");
    ASSERT_TRUE(server.ok());
    const u64 kTaskSize = 5 * kUnit + 300;
    RecordingDataSide side(kTaskSize);
    // Units 0 to 2 come from the first block. The second starts on the joint, so unit 3 is left
    // out, and its last 300 bytes are no whole unit; unit 4 remains.
    RelationPipe relation(side, server.url("/container.bin"),
                          {{0, 1000, 3 * kUnit}, {3 * kUnit, 250000, 2 * kUnit + 300}}, kContainer);
    ASSERT_EQ(relation.run->assign({0, 3}), SUCCESS);
    EXPECT_FALSE(relation.run->settle().failed());
    EXPECT_EQ(relation.can_download(), (std::vector<std::pair<u32, u32>>{{0, 3}, {4, 1}}));
    ASSERT_EQ(relation.run->assign({4, 1}), SUCCESS);
    Probe done = relation.run->settle();
    EXPECT_FALSE(done.failed()) << done.last_error;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, range_text(1000, 1000 + 3 * kUnit - 1));
    // Unit 4 is task offset 65536, which is 16384 into the second block: container bytes 266384 to
    // 282767.
    EXPECT_EQ(requests[1].range, range_text(250000 + kUnit, 250000 + 2 * kUnit - 1));
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(put_units(side), (std::vector<u32>{0, 1, 2, 4}));
    EXPECT_EQ(region_of(side.file_path(), 0, 3 * kUnit), slice(container, 1000, 3 * kUnit));
    EXPECT_EQ(region_of(side.file_path(), 4 * kUnit, kUnit), slice(container, 250000 + kUnit, kUnit));
    EXPECT_TRUE(side.file_size_calls().empty()) << "the larger file's size is not the task's";
    EXPECT_EQ(side.outstanding_buffers(), 0u);
}

TEST_F(HttpPipeBody, ARelationResourceThatCannotServeItsUnitsIsDead) {
    const u64 kContainer = 400000;
    std::string file = quoted(body_file("container.bin", kContainer));
    MisbehavingHttpServer server(
        "{\"/ranged.bin\": {\"body_file\": " + file + ", \"ranges\": true},"
        "\"/none.bin\": {\"body_file\": " + file + ", \"ranges\": true, \"headers\": [[\"Accept-Ranges\", \"none\"]]},"
        "\"/whole.bin\": {\"body_file\": " + file + "}}");
    ASSERT_TRUE(server.ok());
    // Units 0, 1, 4 and 5 are covered; 2 and 3 lie in the hole.
    const std::vector<HTTP_RELATION_BLOCK> kHoled = {{0, 1000, 2 * kUnit}, {4 * kUnit, 90000, 2 * kUnit}};
    const std::vector<HTTP_RELATION_BLOCK> kOverlapping = {{0, 1000, 2 * kUnit}, {kUnit, 90000, 2 * kUnit}};
    struct Case {
        const char* path;
        std::vector<HTTP_RELATION_BLOCK> blocks;
        RANGE units;
        int error;
        // Whether the resource is abandoned as well: in these cases an open range and an
        // overlapping map end the pipe and leave the resource as it is.
        bool dead;
        const char* why;
    };
    const Case cases[] = {
        {"/ranged.bin", kHoled, {3, 1}, HTTP_ERR_RELATION, true, "a unit in no block cannot be mapped"},
        {"/ranged.bin", kHoled, {0, kAll}, HTTP_ERR_BAD_RANGE, false, "an open range would read the larger file on"},
        {"/none.bin", kHoled, {0, 2}, HTTP_ERR_RELATION, true, "the server does not take ranges"},
        {"/whole.bin", kHoled, {4, 2}, HTTP_ERR_RELATION, true, "the server sent the whole larger file"},
        {"/ranged.bin", kOverlapping, {0, 1}, -1, false, "overlapping blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.why);
        RecordingDataSide side(6 * kUnit);
        RelationPipe relation(side, server.url(c.path), c.blocks, kContainer);
        // The assignment is accepted even when it cannot be served; the error shows once the pipe
        // has settled.
        ASSERT_EQ(relation.run->assign(c.units), SUCCESS);
        Probe done = relation.run->settle();
        EXPECT_EQ(done.last_error, c.error);
        EXPECT_EQ(done.resource_state == RESOURCE_STATE_ABANDONED, c.dead);
        EXPECT_TRUE(side.puts().empty());
        EXPECT_EQ(side.outstanding_buffers(), 0u);
    }
}

// ---- the origin's short first unit ----

TEST_F(HttpPipeBody, TheOriginsShortFirstUnitIsFetchedAgainOncePerSecond) {
    // 5000 bytes are less than a unit, so unit 0 is the whole file and is short.
    std::string file = quoted(body_file("small.bin", 5000));
    MisbehavingHttpServer server("{\"/small.bin\": {\"body_file\": " + file + "}, \"/chunked.bin\": {\"body_file\": " +
                                 file + ", \"chunked\": 512}}");
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* path;
        u32 pending_answers;
    };
    for (const Case& c : {Case{"/small.bin", 2}, Case{"/chunked.bin", 1}}) {
        SCOPED_TRACE(c.path);
        {
            std::lock_guard<std::mutex> hold(g_hub_lock);
            g_pending_answers = c.pending_answers;
            // The pending answers are counted from an empty list, so each case has to clear it.
            g_hub_questions.clear();
        }
        size_t seen = server.requests().size();
        RecordingDataSide side;
        // The hub query is asked about a task, so the side gets one here.
        side.set_task(&side_task_);
        {
            PipeRun run(side, server.url(c.path));
            ASSERT_EQ(run.open(), SUCCESS);
            Probe done = run.settle();
            EXPECT_FALSE(done.failed()) << done.last_error;
        }
        std::vector<u32> asked;
        {
            std::lock_guard<std::mutex> hold(g_hub_lock);
            asked = g_hub_questions;
        }
        ASSERT_EQ(asked.size(), c.pending_answers + 1) << "asked at each short first unit";
        // Below 1000, to leave room for the granularity of timer and clock. The unsigned
        // difference stays right even if the millisecond counter wraps.
        for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 900u) << "question " << i;
        // Each pending answer costs one more fetch of the file: 2 pending answers make 3 requests.
        EXPECT_EQ(server.requests().size() - seen, c.pending_answers + 1);
        ASSERT_EQ(side.puts().size(), 1u) << "handed over once the hub query is done";
        expect_whole(side, body("small.bin"));
    }
}

// ---- kept connections ----

TEST_F(HttpPipeBody, AKeptConnectionTheServerResetIsReplaced) {
    std::string file = quoted(body_file("six.bin", 6 * kUnit));
    MisbehavingHttpServer server("{\"/six.bin\": [{\"body_file\": " + file +
                                 ", \"ranges\": true, \"reset_after\": 0.2}, {\"body_file\": " + file +
                                 ", \"ranges\": true}]}");
    ASSERT_TRUE(server.ok());
    RecordingDataSide side(6 * kUnit);
    PipeRun run(side, server.url("/six.bin"));
    ASSERT_EQ(run.assign({0, 2}), SUCCESS);
    EXPECT_EQ(run.settle().state, HTTP_PIPE_STATE_RANGES_DONE) << "the connection is kept";
    // Long enough for the reset_after of the first rule to pass, so the kept connection is already
    // dead when the next units are assigned.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(run.assign({2, 2}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = server.requests();
    // One request per assignment: replacing the connection must not fetch units 0 and 1 again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_EQ(put_units(side), count_up(0, 4));
    EXPECT_EQ(region_of(side.file_path(), 0, 4 * kUnit), slice(body("six.bin"), 0, 4 * kUnit));
}

// ---- against nginx ----

class HttpPipeBodyNginx : public HttpPipeBody {
protected:
    static void SetUpTestSuite() {
        std::vector<NginxServer::Site> sites(1);
        // Short, so that a test can outwait it.
        sites[0].directives = "keepalive_timeout 1;\n";
        nginx_ = new NginxServer(sites);
        // A failed start is reported by the ASSERT in SetUp(); here it just skips writing the
        // file.
        if (nginx_->ok()) write_file(nginx_->file("big.bin"), random_bytes(40ull * kUnit, 5));
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        HttpPipeBody::SetUp();
        ASSERT_TRUE(nginx_ != nullptr && nginx_->ok()) << "nginx did not start";
        // The log lasts as long as the server, which the whole suite shares, so without this the
        // request counts would include earlier tests.
        nginx_->clear_log();
    }
    // Reads from the file nginx serves, so no second copy of the 40 units is kept in memory.
    static std::vector<u8> served(u64 from, u64 length) { return region_of(nginx_->file("big.bin"), from, length); }
    static NginxServer* nginx_;
};
NginxServer* HttpPipeBodyNginx::nginx_ = nullptr;

TEST_F(HttpPipeBodyNginx, AKeptConnectionTheServerClosedIsReplaced) {
    RecordingDataSide side(40ull * kUnit);
    PipeRun run(side, nginx_->url(0, "/big.bin"));
    ASSERT_EQ(run.assign({0, 2}), SUCCESS);
    Probe first = run.settle();
    EXPECT_EQ(first.state, HTTP_PIPE_STATE_RANGES_DONE) << "the connection is kept";
    // nginx closes a connection idle for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(run.assign({2, 2}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = nginx_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    // Units 2 and 3 alone, bytes 32768 to 65535, are asked over the new connection.
    EXPECT_EQ(requests[1].range, range_text(2 * kUnit, 4 * kUnit - 1));
    EXPECT_EQ(put_units(side), count_up(0, 4));
    EXPECT_EQ(region_of(side.file_path(), 0, 4 * kUnit), served(0, 4 * kUnit));
}

TEST_F(HttpPipeBodyNginx, AnOpenAssignmentFromALaterUnitRunsToTheEndOfTheFile) {
    RecordingDataSide side(40ull * kUnit);
    PipeRun run(side, nginx_->url(0, "/big.bin"));
    ASSERT_EQ(run.assign({5, kAll}), SUCCESS);
    Probe done = run.settle();
    EXPECT_FALSE(done.failed()) << done.last_error;
    auto requests = nginx_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, range_text(5 * kUnit, ~0ull));
    // The file ends with unit 39, so 35 units come from one request. As nginx takes ranges,
    // nothing before unit 5 is read, unlike the same assignment to the python server.
    EXPECT_EQ(put_units(side), count_up(5, 35));
    EXPECT_EQ(region_of(side.file_path(), 5 * kUnit, 35 * kUnit), served(5 * kUnit, 35 * kUnit));
}

}  // namespace
}  // namespace kxm_test
