// test-labels: integration
// A P2P pipe of the started engine against tests/support/p2ppeersim.py over loopback TCP or
// reliable UDP: the handshake, interested and request exchange of every peer version, and each
// misbehaviour of the peer either thrown away or ending the pipe with its own code while a second
// peer completes the file. The data side is a recording one, so what each pipe handed over and
// every buffer it took are counted.
#include "engine/p2p/p2p_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connect/pipe_kind.h"
#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/p2p_resource.h"
#include "async/op_handlers.h"
#include "platform/convert.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/recording_data_side.h"
#include "tests/support/scripted_peer.h"

namespace kxm_test {
namespace {

constexpr u32 kUnit = 16384;
constexpr u32 kUnits = 20;  // the last one partial
constexpr u64 kFileSize = (kUnits - 1ull) * kUnit + 1000;
const u8 kGcid[P2P_GCID_SIZE] = {0x11, 0x22, 0x33};

struct PipeView {
    i32 state = -1;
    i32 error = 0;
    u32 ever_unchoked = 0;
    u32 outstanding = 0;
    u32 device_type = 0;
    u32 connect_type = 0;
};

class P2pPipe : public PtlEngineTest {
protected:
    void SetUp() override {
        PtlEngineTest::SetUp();
        fixture_ = random_bytes(kFileSize, 7);
        ASSERT_TRUE(write_file(dir_.file("fixture.bin"), fixture_));
        if (test_clock_) TestClock::install();
        start();
    }
    void TearDown() override {
        end_row();
        PtlEngineTest::TearDown();
        if (test_clock_) TestClock::uninstall();
    }

    // Closes the pipes, waits until they are freed and takes a new data side for the next row.
    void end_row() {
        on_engine([&] {
            if (pipe_ != nullptr) pk_pipe_close(&pipe_->head);
            if (second_pipe_ != nullptr) pk_pipe_close(&second_pipe_->head);
            pipe_ = second_pipe_ = nullptr;
            p2p_resource_destroy(&second_resource_);
            return p2p_resource_destroy(&resource_);
        });
        EXPECT_TRUE(eventually([] {
            u32 count = 1;
            on_engine([&] {
                count = p2p_pipe_count();
                return 0;
            });
            return count == 0;
        })) << "every pipe freed";
        EXPECT_EQ(side_->outstanding_buffers(), 0u) << "the pipe gave its unit buffer back";
        EXPECT_EQ(side_->foreign_buffers(), 0u);
        side_ = std::make_unique<RecordingDataSide>(kFileSize);
    }

    // p2ppeersim with the given options (JSON members without braces) serving the fixture.
    std::unique_ptr<ScriptedPeer> peer(const std::string& options, const std::string& log_name = "peer.log") {
        const std::string script = "{\"file\": \"" + dir_.file("fixture.bin") + "\"" +
                                   (options.empty() ? "" : ", " + options) + "}";
        return std::make_unique<ScriptedPeer>("tests/support/p2ppeersim.py", script, dir_.file(log_name));
    }

    // A pipe of the recording side to 127.0.0.1 (TCP port, UDP port), opened.
    void open_pipe(u16 port, u8 capability = 0, u16 udp_port = 0) {
        open_pipe_into(&resource_, &pipe_, port, capability, udp_port);
    }
    void open_pipe_into(RESOURCE** resource_slot, P2P_PIPE** pipe_slot, u16 port, u8 capability = 0,
                        u16 udp_port = 0) {
        ASSERT_EQ(on_engine([&] {
                      const u32 ip = yb_inet_addr("127.0.0.1");
                      int ret = p2p_resource_create(resource_slot, "P2PPEERSIM000001", kGcid, kFileSize, capability,
                                                    ip, port, udp_port, 0, 0, 0);
                      if (ret != SUCCESS) return ret;
                      DATA_PIPE* pipe = nullptr;
                      ret = pk_pipe_create(PIPE_TYPE_P2P, side_->owner(), *resource_slot, &pipe);
                      if (ret != SUCCESS) return ret;
                      *pipe_slot = reinterpret_cast<P2P_PIPE*>(pipe);
                      dp_set_pipe_interface(pipe, side_->pipe_interface());
                      return pk_pipe_open(pipe);
                  }),
                  SUCCESS);
    }

    PipeView view() { return view_of(pipe_, resource_); }
    PipeView view_of(P2P_PIPE* pipe, RESOURCE* resource) {
        PipeView v;
        on_engine([&] {
            v.state = pipe->head.state;
            v.error = resource->resource_err_code;
            v.ever_unchoked = pipe->ever_unchoked;
            v.outstanding = pipe->outstanding_requests;
            v.device_type = pipe->device != nullptr ? pipe->device->device_type : 0;
            v.connect_type = pipe->device != nullptr ? pipe->device->connect_type : 0;
            return 0;
        });
        return v;
    }

    bool wait_state(i32 state, int timeout_ms = 10000) {
        return eventually([&] { return view().state == state; }, timeout_ms);
    }

    // Like a dispatcher: a pipe that finished its ranges gets the first unit not yet received.
    void dispatch_missing() {
        side_->on_notify([this](DATA_PIPE* pipe) {
            std::vector<RANGE> got = side_->received();
            u32 next = 0;
            if (!got.empty() && got[0].index == 0) next = got[0].num;
            if (next >= kUnits) return 0;
            const RANGE rest = {next, kUnits - next};
            return pk_pipe_change_ranges(pipe, &rest, 0);
        });
    }

    // Hands the whole file to a downloading pipe.
    void assign_all() { assign({0, kUnits}); }
    int assign(RANGE range, u32 cancel = 0) { return assign_to(pipe_, range, cancel); }
    int assign_to(P2P_PIPE* pipe, RANGE range, u32 cancel = 0) {
        return on_engine([&] { return pk_pipe_change_ranges(&pipe->head, &range, cancel); });
    }

    // The units received from index 0 on without a gap.
    u32 received_from_start() {
        const std::vector<RANGE> got = side_->received();
        return !got.empty() && got[0].index == 0 ? got[0].num : 0;
    }
    // Whether every unit of range has arrived.
    bool range_arrived(RANGE range) {
        return eventually([&] {
            for (const RANGE& r : side_->received())
                if (r.index <= range.index && range.index + range.num <= r.index + r.num) return true;
            return false;
        });
    }
    size_t puts_by(const P2P_PIPE* pipe) {
        size_t n = 0;
        for (const auto& put : side_->puts()) n += put.pipe == &pipe->head;
        return n;
    }

    bool file_arrived(u32 units = kUnits) {
        return eventually([&] {
            const std::vector<RANGE> got = side_->received();
            return got.size() == 1 && got[0].index == 0 && got[0].num == units;
        });
    }

    bool file_equal() {
        std::vector<u8> bytes = side_->file_bytes();
        if (bytes.size() < kFileSize) return false;
        bytes.resize(kFileSize);
        return bytes == fixture_;
    }

    // The commands p2ppeersim logged with this name.
    static size_t count(const std::vector<std::string>& lines, const std::string& name) {
        size_t n = 0;
        for (const std::string& line : lines) n += line.find("\"name\": \"" + name + "\"") != std::string::npos;
        return n;
    }

    // Lets the engine's timers run after the test clock moved.
    static void pass(u32 ms) {
        TestClock::advance(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }

    std::string settings_file() { return read_file_text(dir_.file("download.cfg")); }

    bool test_clock_ = false;
    std::vector<u8> fixture_;
    std::unique_ptr<RecordingDataSide> side_ = std::make_unique<RecordingDataSide>(kFileSize);
    RESOURCE* resource_ = nullptr;
    P2P_PIPE* pipe_ = nullptr;
    RESOURCE* second_resource_ = nullptr;  // a well-behaved peer beside the one under test
    P2P_PIPE* second_pipe_ = nullptr;
};

TEST_F(P2pPipe, EveryPeerVersionDeliversTheFile) {
    for (int version : {51, 53, 54, 57, 58, 60, 61, 62}) {
        SCOPED_TRACE(version);
        auto sim = peer("\"version\": " + std::to_string(version), "v" + std::to_string(version) + ".log");
        ASSERT_NE(sim->port(), 0);
        open_pipe(sim->port());
        ASSERT_TRUE(wait_state(PIPE_STATE_DOWNLOADING)) << view().state << " error " << view().error;
        assign_all();
        ASSERT_TRUE(file_arrived());
        EXPECT_TRUE(file_equal());
        EXPECT_EQ(view().state, PIPE_STATE_DOWNLOADING);
        const std::vector<std::string> log = sim->lines(2 + kUnits);
        EXPECT_EQ(count(log, "handshake"), 1u);
        EXPECT_EQ(count(log, "interested"), 1u);
        EXPECT_EQ(count(log, "request"), kUnits) << "one request per unit, none repeated";
        end_row();
    }
}

// Over reliable UDP: a public peer with the new UDT bit is reached over it at once from a public
// box; one without it whose TCP port is closed is reached over it after the failed TCP connect, by
// the same resource and pipe. Either way the file arrives whole.
TEST_F(P2pPipe, ReliableUdpDirectAndAfterAFailedTcpConnect) {
    on_engine([] {
        yb_set_local_ip(yb_inet_addr("203.0.113.7"));
        return 0;
    });
    const struct {
        const char* name;
        u8 capability;
        bool tcp_closed;
    } cases[] = {{"new UDT bit", PEER_CAP_NEW_UDT, false}, {"TCP refused", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = peer("\"udt\": true", std::string(c.name) + ".log");
        ASSERT_NE(sim->port(), 0);
        const u16 tcp_port = c.tcp_closed ? closed_loopback_port() : 0;
        open_pipe(tcp_port, c.capability, sim->port());
        const RESOURCE* resource = resource_;
        const P2P_PIPE* pipe = pipe_;
        ASSERT_TRUE(wait_state(PIPE_STATE_DOWNLOADING)) << view().state << " error " << view().error;
        assign_all();
        ASSERT_TRUE(file_arrived());
        EXPECT_TRUE(file_equal());
        const PipeView v = view();
        EXPECT_EQ(v.device_type, static_cast<u32>(PTL_DEVICE_UDT));
        EXPECT_EQ(v.connect_type, static_cast<u32>(PTL_CONNECT_UDT));
        EXPECT_EQ(resource_, resource);
        EXPECT_EQ(pipe_, pipe);
        u32 pipes = 0;
        on_engine([&] {
            pipes = p2p_pipe_count();
            return 0;
        });
        EXPECT_EQ(pipes, 1u) << "no second pipe for the fallback";
        const std::vector<std::string> log = sim->lines(2 + kUnits);
        EXPECT_EQ(count(log, "handshake"), 1u);
        EXPECT_EQ(count(log, "request"), kUnits);
        end_row();
    }
    on_engine([] {
        yb_set_local_ip(0);
        return 0;
    });
}

// The pipe keeps 12 requests outstanding: the peer holds back its answers until no more come.
TEST_F(P2pPipe, TwelveRequestsOutstandingAtMost) {
    auto sim = peer("\"hold_first_s\": 1.0");
    ASSERT_NE(sim->port(), 0);
    open_pipe(sim->port());
    ASSERT_TRUE(wait_state(PIPE_STATE_DOWNLOADING));
    assign_all();
    ASSERT_TRUE(file_arrived());
    EXPECT_TRUE(file_equal());
    const std::vector<std::string> log = sim->lines(3 + kUnits);
    EXPECT_EQ(count(log, "held"), 1u);
    bool seen = false;
    for (const std::string& line : log) {
        if (line.find("\"held\"") == std::string::npos) continue;
        seen = true;
        EXPECT_NE(line.find("\"count\": 12"), std::string::npos) << line;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(count(log, "request"), kUnits);
}

// A new range that only trims the current one from its end by up to two units changes nothing;
// any other replaces the assigned list. Checked with a cancel waiting, so that nothing is sent.
TEST_F(P2pPipe, ChangeOfRangesKeepsOrReplacesTheAssignedList) {
    const struct {
        RANGE range;
        bool replaces;
    } cases[] = {{{100, 39}, false}, {{100, 38}, false}, {{100, 37}, true}, {{120, 10}, true}, {{99, 41}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.index) + "+" + std::to_string(c.range.num));
        RANGE head = {0, 0};
        u32 size = 0;
        on_engine([&] {
            P2P_PIPE* pipe = nullptr;
            EXPECT_EQ(p2p_pipe_create(side_->owner(), nullptr, &pipe, nullptr), SUCCESS);
            dp_set_pipe_interface(&pipe->head, side_->pipe_interface());
            dp_set_state(&pipe->head, PIPE_STATE_DOWNLOADING);
            const RANGE current = {100, 40}, assigned = {300, 5};
            dp_set_download_range(&pipe->head, &current);
            dp_add_uncomplete_ranges(&pipe->head, &assigned);
            pipe->cancel_flag = 1;
            EXPECT_EQ(p2p_pipe_change_ranges(pipe, &c.range, 0), SUCCESS);
            dp_get_uncomplete_ranges_head_range(&pipe->head, &head);
            size = dp_get_uncomplete_ranges_list_size(&pipe->head);
            return p2p_pipe_close(pipe);
        });
        EXPECT_EQ(size, 1u);
        const RANGE expected = c.replaces ? c.range : RANGE{300, 5};
        EXPECT_EQ(head.index, expected.index);
        EXPECT_EQ(head.num, expected.num);
    }
}

// With cancel a 108 goes out, data stops counting, and the peer's 109 lets the pipe request the
// new range.
TEST_F(P2pPipe, CancelIsAnsweredAndRequestingResumes) {
    auto sim = peer("");
    ASSERT_NE(sim->port(), 0);
    open_pipe(sim->port());
    ASSERT_TRUE(wait_state(PIPE_STATE_DOWNLOADING));
    assign({0, 4});
    ASSERT_TRUE(file_arrived(4));
    EXPECT_EQ(assign({4, kUnits - 4}, 1), SUCCESS);
    ASSERT_TRUE(file_arrived());
    EXPECT_TRUE(file_equal());
    const std::vector<std::string> log = sim->lines(3 + kUnits);
    EXPECT_EQ(count(log, "cancel"), 1u);
    EXPECT_EQ(count(log, "request"), kUnits);
    EXPECT_EQ(view().state, PIPE_STATE_DOWNLOADING);
}

// A plain connection that the peer drops as soon as the handshake is in counts towards wrapping
// connections in HTTP: the eleventh such close writes the new state to the settings file.
TEST_F(P2pPipe, EleventhCloseAfterTheHandshakeTurnsOnHttpWrapping) {
    auto sim = peer("\"close_after_handshake\": true");
    ASSERT_NE(sim->port(), 0);
    for (int n = 1; n <= 11; ++n) {
        SCOPED_TRACE(n);
        open_pipe(sim->port());
        ASSERT_TRUE(wait_state(PIPE_STATE_FAILED));
        EXPECT_EQ(view().error, ERR_PEER_CLOSED);
        end_row();
        const std::string settings = settings_file();
        if (n < 11) {
            EXPECT_NE(settings.find("p2p.http_encap_test_count=" + std::to_string(n) + "\n"), std::string::npos)
                << settings;
            EXPECT_EQ(settings.find("p2p.http_encap_state=2"), std::string::npos);
        } else {
            EXPECT_NE(settings.find("p2p.http_encap_state=2\n"), std::string::npos) << settings;
            EXPECT_NE(settings.find("p2p.http_encap_test_count=0\n"), std::string::npos) << settings;
        }
    }
}

// An incoming handshake for a file no running task has is not taken: the layer closes the
// connection, and no pipe is made.
TEST_F(P2pPipe, IncomingHandshakeForAnUnknownFileIsClosed) {
    const u16 port = ptl_ports().tcp;
    ASSERT_NE(port, 0);
    auto sim = peer("\"connect_port\": " + std::to_string(port) + ", \"gcid\": \"" + std::string(40, 'a') +
                    "\", \"file_size\": " + std::to_string(kFileSize));
    const std::vector<std::string> log = sim->lines(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("\"closed\""), std::string::npos) << log[0];
    u32 pipes = 1;
    on_engine([&] {
        pipes = p2p_pipe_count();
        return 0;
    });
    EXPECT_EQ(pipes, 0u);
}

class P2pPipeClock : public P2pPipe {
protected:
    P2pPipeClock() { test_clock_ = true; }
};

// What the peer does wrong, and whether its pipe throws it away (its half of the file still
// arrives, the pipe stays up) or ends with the code given; either way the file completes beside it
// from a second, well-behaved peer, which takes over what a failed pipe left. The stall row stops
// answering in mid-stream: 25 s of the engine clock pass and the pipe is still up when the peer
// goes on.
TEST_F(P2pPipeClock, MisbehavingPeers) {
    constexpr u32 kHalf = kUnits / 2;
    const struct {
        const char* options;
        bool survives;
        bool dispatches;  // the units a choke dropped come back through the dispatcher
        bool stalls;
        int error;
    } cases[] = {
        {"\"wrong_position\": true", true, false, false, 0},
        {"\"misplaced\": true", true, false, false, 0},
        {"\"choke_mid_unit\": true", true, true, false, 0},
        {"\"stall_after\": 3", true, false, true, 0},
        {"\"data_length\": 0", false, false, false, -1},
        {"\"data_length\": 65537", false, false, false, -1},
        {"\"length_mismatch\": true", false, false, false, P2P_ERR_BAD_CMD},
        {"\"send_112\": true", false, false, false, P2P_ERR_UNSUPPORTED_CMD},
        {"\"handshake_result\": 106", false, false, false, P2P_ERR_PEER_BUSY},
        {"\"handshake_result\": 1", false, false, false, P2P_ERR_HANDSHAKE_REFUSED},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string resume = dir_.file("resume" + std::to_string(row));
        auto sim = peer(std::string(c.options) + ", \"resume_file\": \"" + resume + "\"",
                        "row" + std::to_string(row) + ".log");
        auto good = peer("", "good" + std::to_string(row++) + ".log");
        ASSERT_NE(sim->port(), 0);
        ASSERT_NE(good->port(), 0);
        if (c.dispatches) {
            side_->on_notify([this](DATA_PIPE* pipe) {
                const u32 next = received_from_start();
                if (pipe != &pipe_->head || next >= kHalf) return 0;
                const RANGE rest = {next, kHalf - next};
                return pk_pipe_change_ranges(pipe, &rest, 0);
            });
        }
        open_pipe(sim->port());
        open_pipe_into(&second_resource_, &second_pipe_, good->port());
        ASSERT_TRUE(eventually(
            [&] { return view_of(second_pipe_, second_resource_).state == PIPE_STATE_DOWNLOADING; }));
        EXPECT_EQ(assign_to(second_pipe_, {kHalf, kUnits - kHalf}), SUCCESS);
        u32 good_units = kUnits - kHalf;
        if (c.survives) {
            ASSERT_TRUE(wait_state(PIPE_STATE_DOWNLOADING)) << view().error;
            assign({0, kHalf});
            if (c.stalls) {
                ASSERT_TRUE(eventually([&] { return count(sim->lines(0), "stalled") == 1; }));
                ASSERT_TRUE(range_arrived({kHalf, kUnits - kHalf})) << "the other peer's half";
                for (int i = 0; i < 5; ++i) pass(5000);
                EXPECT_EQ(view().state, PIPE_STATE_DOWNLOADING) << "25 s of a mid-stream stall";
                ASSERT_TRUE(write_file(resume, std::vector<u8>{}));
            }
            ASSERT_TRUE(file_arrived());
            EXPECT_EQ(view().state, PIPE_STATE_DOWNLOADING);
            if (c.dispatches) {
                EXPECT_GT(count(sim->lines(2 + kHalf), "request"), kHalf) << "asked again";
            }
        } else {
            ASSERT_TRUE(eventually([&] { return view().state >= PIPE_STATE_DOWNLOADING; }));
            if (view().state == PIPE_STATE_DOWNLOADING) assign({0, kHalf});
            ASSERT_TRUE(wait_state(PIPE_STATE_FAILED));
            EXPECT_EQ(view().error, c.error);
            const size_t bad_puts = puts_by(pipe_);
            ASSERT_TRUE(range_arrived({kHalf, kUnits - kHalf}));
            const u32 next = received_from_start();
            EXPECT_EQ(bad_puts, next) << "the failed pipe handed over whole units only";
            if (next < kHalf) {
                EXPECT_EQ(assign_to(second_pipe_, {next, kHalf - next}), SUCCESS);
            }
            good_units += kHalf - next;
            ASSERT_TRUE(file_arrived());
            EXPECT_EQ(puts_by(pipe_), bad_puts) << "nothing from the failed pipe afterwards";
        }
        EXPECT_TRUE(file_equal());
        EXPECT_EQ(count(good->lines(2 + good_units), "request"), good_units) << "the second peer asked once a unit";
        end_row();
    }
}

// A choked pipe that only hears its peer now and then stays up; one that hears nothing for 300 s
// fails. The header waits time out every 20 s on the engine clock.
TEST_F(P2pPipeClock, QuietChokedPipeStaysUpUntilTheIdleLimit) {
    auto sim = peer("\"no_unchoke\": true");
    ASSERT_NE(sim->port(), 0);
    open_pipe(sim->port());
    ASSERT_EQ(sim->lines(2).size(), 2u) << "handshake and interested";
    ASSERT_TRUE(wait_state(PIPE_STATE_CHOKED));
    for (u32 waited = 0; waited < 60000; waited += 5000) pass(5000);
    EXPECT_EQ(view().state, PIPE_STATE_CHOKED) << "60 s of quiet";
    u32 waited = 60000;
    for (; waited < P2P_IDLE_LIMIT_MS + 25000 && view().state != PIPE_STATE_FAILED; waited += 5000) pass(5000);
    EXPECT_EQ(view().state, PIPE_STATE_FAILED);
    EXPECT_GE(waited, P2P_IDLE_LIMIT_MS - 20000) << "not before the idle limit";
    EXPECT_GE(count(sim->lines(4), "keepalive"), 2u) << "the opener kept alive every 120 s";
}

}  // namespace
}  // namespace kxm_test
