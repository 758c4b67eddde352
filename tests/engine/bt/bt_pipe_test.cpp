// test-labels: integration
// The BitTorrent peer pipe against a scripted peer on 127.0.0.1 (tests/support/bt_peer_script.py),
// on a real BT data manager of the six-file fixture (32 KiB pieces, f4 wanted) under the test clock, the pipe
// made and opened through the pipe kind the engine start registered. The test plays the dispatcher.
// What the peer saw is read from its log: the handshake, the requests of the units in flight
// (`bt.pipe_request_units`), cancels, keep-alives and the piece messages of uploads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bt/bt_pipe.h"
#include "engine/bt/bt_resource.h"
#include "engine/connect/pipe_kind.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "tests/engine/bt/bt_data_manager_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using bt_dm::DataManagerTest;
using bt_dm::Task;
using bt_storage::Payload;
using kxm_test::ScriptedPeer;

std::string be32(u32 v) {
    const u8 bytes[4] = {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                         static_cast<u8>(v)};
    return kxm_test::to_hex(bytes, 4);
}
std::string send(int id, const std::string& hex = "") { return "{\"send\": [" + std::to_string(id) + ", \"" + hex + "\"]}"; }
std::string expect(int id, u32 count = 1) {
    return "{\"expect\": " + std::to_string(id) + ", \"count\": " + std::to_string(count) + "}";
}
std::string request_hex(u32 index, u32 begin, u32 length) { return be32(index) + be32(begin) + be32(length); }

// A recording stand-in of the upload manager's calls: reads are held until the test completes them.
struct UploadStandIn {
    struct Read {
        DATA_PIPE* pipe;
        BT_UPLOAD_READ* read;
        char* buffer;
        u32 length;
        BT_UPLOAD_READ_DONE done;
    };
    static std::deque<Read>& reads() {
        static std::deque<Read> r;
        return r;
    }
    static u32& total() {
        static u32 n = 0;
        return n;
    }
    static const BT_UPLOAD_CALLS* table() {
        static const BT_UPLOAD_CALLS calls = {
            [](const u8*, DATA_PIPE*) { return 0; },
            [](DATA_PIPE*) { return 0; },
            [](BT_DATA_MANAGER*, BT_UPLOAD_READ* read, char* buffer, u32 length, BT_UPLOAD_READ_DONE done,
               DATA_PIPE* pipe) {
                reads().push_back({pipe, read, buffer, length, done});
                total()++;
                return 0;
            },
            [](DATA_PIPE* pipe) {
                for (auto it = reads().begin(); it != reads().end(); ++it) {
                    if (it->pipe != pipe) continue;
                    Read r = *it;
                    reads().erase(it);
                    r.done(r.pipe, r.read, r.buffer, BT_UPLOAD_ERR_READ_CANCELLED, 0);
                    return 0;
                }
                return static_cast<int>(BT_UPLOAD_ERR_NOTHING_TO_CANCEL);
            },
            nullptr,
        };
        return &calls;
    }
};

class BtPipe : public DataManagerTest {
protected:
    // The data manager's start, with sub-files that never fail idle: wait_open ticks it often.
    void SetUp() override {
        bt_dm::FileSlots::install(embedder_);
        start_engine("data_buffer.max_cache_buffer_size=0\nbt.sub_file_idle_ticks=1000000\n" + more_settings());
        bt_dm::calls() = bt_dm::TaskCalls{};
        engine([] { bdm_set_task_calls(&bt_dm::task_calls()); });
        ASSERT_EQ(bt_storage::make_payload(work_.path(), 15, 41, &payload_), "");
        data_file_ = work_.path() + "/bytes.bin";
        ASSERT_TRUE(kxm_test::write_file(data_file_, payload_.bytes));
        engine([&] { ASSERT_EQ(t_.open(payload_.torrent, data_path(), {4}), SUCCESS); });
        ASSERT_TRUE(wait_open(t_, {4}));
        engine([&] {
            info_hash_ = kxm_test::to_hex(bdm_get_info_hash(&t_.dm), 20);
            piece_count_ = bdm_get_total_piece_num(&t_.dm);
            base_ = t_.padding_of(4).index;
        });
    }
    // Lines a suite adds to the engine's settings.
    virtual std::string more_settings() { return ""; }
    void TearDown() override {
        close_pipe();
        engine([] { bt_set_upload_calls(nullptr); });
        close(t_);
        DataManagerTest::TearDown();
    }

    // The peer runs the handshake step, then `steps`.
    std::unique_ptr<ScriptedPeer> peer(const std::vector<std::string>& steps, const std::string& handshake = "{}") {
        std::string script = "{\"info_hash\": \"" + info_hash_ + "\", \"data\": \"" + data_file_ +
                             "\", \"steps\": [{\"handshake\": " + handshake + "}";
        for (const std::string& s : steps) script += ", " + s;
        script += "]}";
        auto out = std::make_unique<ScriptedPeer>("tests/support/bt_peer_script.py", script, work_.path() + "/peer.log");
        EXPECT_NE(out->port(), 0);
        return out;
    }
    void open_pipe(u16 port) {
        engine([&] {
            ASSERT_EQ(bt_resource_create(&resource_, inet_addr("127.0.0.1"), port), SUCCESS);
            ASSERT_EQ(pk_pipe_create(PIPE_TYPE_BT, &t_.dm, resource_, &pipe_), SUCCESS);
            dp_set_pipe_interface(pipe_, &t_.bt_interface);
            ASSERT_EQ(pk_pipe_open(pipe_), SUCCESS);
        });
    }
    void close_pipe() {
        if (pipe_ == nullptr) return;
        engine([&] {
            pk_pipe_close(pipe_);
            bt_resource_destroy(&resource_);
        });
        pipe_ = nullptr;
    }
    BT_PIPE* bp() { return reinterpret_cast<BT_PIPE*>(pipe_); }
    template <typename T>
    T of_pipe(std::function<T(BT_PIPE*)> fn) {
        return ask<T>([&] { return fn(bp()); });
    }
    i32 state() { return of_pipe<i32>([](BT_PIPE* p) { return p->head.state; }); }
    i32 error() { return ask<i32>([&] { return get_resource_err_code(resource_); }); }
    bool wait_state(i32 want) { return eventually([&] { return bp()->head.state == want; }); }
    bool handshaken() { return eventually([&] { return bp()->handshake_done == 1; }); }

    // The peer's log lines that start with prefix.
    static std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
    // Waits until the peer logged `count` lines starting with prefix (about 20 s); all of them.
    std::vector<std::string> logged(ScriptedPeer& p, const std::string& prefix, size_t count) {
        std::vector<std::string> found;
        for (int i = 0; i < 400; ++i) {
            found = with_prefix(p.lines(0), prefix);
            if (found.size() >= count) break;
            yb_sleep(50);
        }
        return found;
    }
    // Block requests a run of units makes.
    u32 blocks_of(const RANGE& units) {
        u32 blocks = 0;
        engine([&] {
            for (u32 u = units.index; u < units.index + units.num; ++u) {
                BT_RANGE bytes{};
                const RANGE one = {u, 1};
                if (brs_padding_range_to_bt_range(t_.sw(), &one, &bytes) != SUCCESS || bytes.length == 0) continue;
                const u64 first = bytes.offset / 32768, last = (bytes.offset + bytes.length - 1) / 32768;
                blocks += static_cast<u32>(last - first + 1);
            }
        });
        return blocks;
    }
    void assign(const RANGE& units, u32 cancel = 0) {
        engine([&] { pk_pipe_change_ranges(pipe_, &units, cancel); });
    }
    // The test clock moves on in steps of a second, each with a pause for the engine's timers.
    void pass_clock(u32 ms) {
        while (ms > 0) {
            const u32 step = std::min<u32>(ms, 1000);
            kxm_test::TestClock::advance(step);
            ms -= step;
            yb_sleep(20);
        }
    }
    std::string touch(const std::string& name) { return work_.path() + "/" + name; }
    std::string wait_file(const std::string& name) { return "{\"wait_file\": \"" + touch(name) + "\"}"; }
    void make(const std::string& name) { ASSERT_TRUE(kxm_test::write_file(touch(name), std::string("go"))); }
    std::string all_pieces() {
        std::vector<u8> bits((piece_count_ + 7) / 8, 0xFF);
        if (piece_count_ % 8 != 0) bits.back() = static_cast<u8>(0xFF << (8 - piece_count_ % 8));
        return kxm_test::to_hex(bits);
    }

    Payload payload_;
    std::string data_file_;
    Task t_;
    std::string info_hash_;
    u32 piece_count_ = 0;
    u32 base_ = 0;  // the first unit of f4, the 3 MiB file the task wants
    RESOURCE* resource_ = nullptr;
    DATA_PIPE* pipe_ = nullptr;
};

TEST_F(BtPipe, AValidHandshakeSendsTheBitfieldAndTheWrongOnesFailThePipe) {
    struct Case {
        const char* name;
        std::string handshake;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"valid", "{}", true},
        {"another torrent", "{\"info_hash\": \"" + std::string(40, '1') + "\"}", false},
        {"our own peer id", "{\"peer_id\": \"echo\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = peer({"{\"drain\": 2}"}, c.handshake);
        open_pipe(p->port());
        const std::vector<std::string> hs = logged(*p, "hs ", 1);
        ASSERT_EQ(hs.size(), 1u);
        // Our handshake: the torrent's info-hash; reserved byte 5 without the extension bit.
        EXPECT_EQ(hs[0].substr(3, 40), info_hash_);
        EXPECT_EQ(hs[0].substr(3 + 41 + 41 + 10, 2), "00");
        if (c.ok) {
            EXPECT_TRUE(handshaken());
            EXPECT_EQ(logged(*p, "msg 5 ", 1).size(), 1u) << "no bitfield after the handshake";
            EXPECT_EQ(state(), PIPE_STATE_CONNECTED);
        } else {
            EXPECT_TRUE(wait_state(PIPE_STATE_FAILED));
            EXPECT_EQ(error(), -1);
        }
        close_pipe();
    }
}

TEST_F(BtPipe, WhatAPeerMustNotSendFailsItsPipe) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool upload;   // the box unchokes the peer first
        bool assign;   // the pipe has units to fetch
        i32 error;
    };
    const u64 total = payload_.bytes.size();
    const u32 last = piece_count_ - 1;
    const u32 last_bytes = static_cast<u32>(total - static_cast<u64>(last) * 32768);
    const std::vector<Case> cases = {
        {"a bitfield of the wrong size", {send(5, "ff")}, false, false, -1},
        {"a have past the piece count", {send(4, be32(piece_count_))}, false, false, -1},
        {"a length of 0x40000", {"{\"raw\": \"0004000007\"}"}, false, false, 15390},
        {"a request past the end", {expect(1), send(6, request_hex(last, last_bytes - 10, 11))}, true, false, -1},
        {"a request over 16 KiB", {expect(1), send(6, request_hex(0, 0, 16385))}, true, false, -1},
        {"a piece of the wrong length",
         {send(5, all_pieces()), send(1), expect(6), "{\"serve\": 1, \"length_delta\": 1}"}, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = c.steps;
        steps.push_back("{\"drain\": 3}");
        auto p = peer(steps);
        open_pipe(p->port());
        ASSERT_TRUE(handshaken());
        if (c.assign) assign(RANGE{base_, 1});
        if (c.upload) engine([&] { bt_pipe_choke_remote(pipe_, 0); });
        EXPECT_TRUE(wait_state(PIPE_STATE_FAILED));
        EXPECT_EQ(error(), c.error);
        close_pipe();
    }
}

TEST_F(BtPipe, UnitsInFlightFollowTheSettingAndArriveWhole) {
    for (int units : {16, 1}) {
        SCOPED_TRACE("bt.pipe_request_units=" + std::to_string(units));
        engine([&] { settings_set_int_item("bt.pipe_request_units", units); });
        const RANGE assigned = {base_ + (units == 1 ? 40u : 0u), 20};
        const u32 first_blocks = blocks_of(RANGE{assigned.index, static_cast<u32>(units)});
        const std::string go = "go" + std::to_string(units);
        auto p = peer({send(5, all_pieces()), send(1), expect(6, first_blocks), wait_file(go),
                       "{\"serve\": " + std::to_string(blocks_of(assigned)) + "}"});
        open_pipe(p->port());
        ASSERT_TRUE(handshaken());
        assign(assigned);
        EXPECT_EQ(logged(*p, "msg 6 ", first_blocks).size(), first_blocks);
        yb_sleep(500);  // nothing more is asked for while they are out
        EXPECT_EQ(with_prefix(p->lines(0), "msg 6 ").size(), first_blocks);
        EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return b->unit_count; }), static_cast<u32>(units));
        EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return list_size(&b->outstanding); }), first_blocks);
        make(go);
        EXPECT_TRUE(eventually([&] { return t_.received(assigned); })) << "the units did not arrive";
        EXPECT_EQ(with_prefix(p->lines(0), "msg 6 ").size(), blocks_of(assigned)) << "a block was asked for twice";
        EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return b->unit_count; }), 0u);
        EXPECT_EQ(state(), PIPE_STATE_DOWNLOADING);
        close_pipe();
    }
}

// A dispatch round hands a running pipe its range again, grown from the same first unit: the pipe
// shows the dispatcher every unit it still fetches, and asks for none of those in flight twice.
TEST_F(BtPipe, ARangeGivenAgainOverTheUnitsInFlightAsksForNoBlockTwice) {
    engine([&] { settings_set_int_item("bt.pipe_request_units", 4); });
    const RANGE first = {base_, 8}, again = {base_, 12};
    const u32 out_blocks = blocks_of(RANGE{base_, 4});
    auto p = peer({send(5, all_pieces()), send(1), expect(6, out_blocks), wait_file("go"),
                   "{\"serve\": " + std::to_string(blocks_of(again)) + "}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    assign(first);
    ASSERT_EQ(logged(*p, "msg 6 ", out_blocks).size(), out_blocks);
    EXPECT_TRUE(of_pipe<bool>([&](BT_PIPE* b) { return range_list_is_include(&b->head.uncomplete_ranges, &first); }))
        << "the dispatcher would see a pipe at work as idle";
    EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return b->head.requested_end; }), base_ + 4);
    assign(again);
    make("go");
    EXPECT_TRUE(eventually([&] { return t_.received(again); })) << "the units did not arrive";
    EXPECT_EQ(with_prefix(p->lines(0), "msg 6 ").size(), blocks_of(again)) << "a block was asked for twice";
    EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return range_list_size(&b->head.uncomplete_ranges); }), 0u);
    close_pipe();
}

TEST_F(BtPipe, ChokeDropsTheRequestsAndUnchokeAsksForThemAgain) {
    const RANGE assigned = {base_, 3};
    const u32 blocks = blocks_of(assigned);
    auto p = peer({send(5, all_pieces()), send(1), expect(6, blocks), send(0), wait_file("unchoke"), send(1),
                   expect(6, blocks), "{\"serve\": " + std::to_string(blocks) + "}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    assign(assigned);
    EXPECT_TRUE(wait_state(PIPE_STATE_CHOKED));
    EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return list_size(&b->outstanding) + b->unit_count; }), 0u);
    EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return b->head.download_range.num; }), 0u);
    const std::vector<std::string> before = with_prefix(p->lines(0), "msg 6 ");
    make("unchoke");
    const std::vector<std::string> all = logged(*p, "msg 6 ", 2 * blocks);
    ASSERT_EQ(all.size(), 2u * blocks);
    EXPECT_EQ(std::vector<std::string>(all.begin() + blocks, all.end()), before) << "other blocks after the unchoke";
    EXPECT_TRUE(eventually([&] { return t_.received(assigned); }));
    EXPECT_TRUE(of_pipe<bool>([](BT_PIPE* b) { return b->ever_unchoked == 1; }));
}

TEST_F(BtPipe, APieceForACancelledBlockIsReadAndDropped) {
    // The peer has every piece but 0 until its have after the stale piece.
    std::string bits = all_pieces();
    bits[0] = '7';
    const RANGE old_range = {base_ + 10, 1}, new_range = {base_ + 12, 1};
    const u32 old_blocks = blocks_of(old_range);
    auto p = peer({send(5, bits), send(1), expect(6, old_blocks), wait_file("cancelled"), expect(8, old_blocks),
                   "{\"answer_first\": true}",
                   send(4, be32(0)), "{\"serve\": " + std::to_string(blocks_of(new_range)) + "}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    assign(old_range);
    ASSERT_EQ(logged(*p, "msg 6 ", old_blocks).size(), old_blocks);
    assign(new_range, 1);
    make("cancelled");
    EXPECT_TRUE(eventually([&] { return t_.received(new_range); }));
    EXPECT_FALSE(ask<bool>([&] { return t_.received(old_range); }));
    EXPECT_EQ(state(), PIPE_STATE_DOWNLOADING);
    EXPECT_EQ(of_pipe<int>([](BT_PIPE* b) { return bitmap_at(&b->peer_bitfield, 0); }), 1) << "the have was lost";
}

// A pool that refuses its buffers while `refusing` is set, counting what was asked of it.
struct RefusingPool {
    static std::atomic<bool>& refusing() {
        static std::atomic<bool> r{false};
        return r;
    }
    static std::atomic<u32>& asked() {
        static std::atomic<u32> n{0};
        return n;
    }
    static int get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
        asked()++;
        if (refusing()) return DATA_BUFFER_ERR_FULL;
        return pft_get_bt_pipe_function_table()->get_data_buffer(pipe, buffer, length);
    }
};

TEST_F(BtPipe, ARefusedBufferIsAskedForAgainAfterASecond) {
    PIPE_FUNCTION_TABLE refusing_table = *pft_get_bt_pipe_function_table();
    refusing_table.get_data_buffer = RefusingPool::get_data_buffer;
    RefusingPool::refusing() = true;
    RefusingPool::asked() = 0;
    engine([&] { t_.bt_interface.function_table = &refusing_table; });
    const RANGE assigned = {base_ + 5, 1};
    const u32 blocks = blocks_of(assigned);
    auto p = peer({send(5, all_pieces()), send(1), expect(6, blocks), "{\"serve\": " + std::to_string(blocks) + "}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    assign(assigned);
    ASSERT_TRUE(eventually([] { return RefusingPool::asked() == 1; }));
    EXPECT_TRUE(of_pipe<bool>([](BT_PIPE* b) { return pipe_is_err_get_buffer(&b->head) == 1; }));
    yb_sleep(300);  // the engine clock stands still: nothing asks again
    EXPECT_EQ(RefusingPool::asked(), 1u);
    pass_clock(500);
    EXPECT_EQ(RefusingPool::asked(), 1u) << "asked again before a second had passed";
    pass_clock(600);  // a timer tick of slack
    EXPECT_TRUE(eventually([] { return RefusingPool::asked() == 2; })) << "not asked again after a second";
    EXPECT_EQ(state(), PIPE_STATE_DOWNLOADING) << "a refused buffer ended the pipe";
    RefusingPool::refusing() = false;
    pass_clock(1100);
    EXPECT_TRUE(eventually([&] { return t_.received(assigned); })) << "the unit did not arrive after the wait";
    EXPECT_EQ(RefusingPool::asked(), 3u);
    EXPECT_TRUE(of_pipe<bool>([](BT_PIPE* b) { return pipe_is_err_get_buffer(&b->head) == 0; }));
    EXPECT_EQ(with_prefix(p->lines(0), "msg 6 ").size(), blocks) << "a block was asked for twice";
    close_pipe();
    engine([&] { t_.bt_interface.function_table = pft_get_bt_pipe_function_table(); });
}

TEST_F(BtPipe, SilenceAndKeepAlivesUnderTheTestClock) {
    auto p = peer({wait_file("alive"), "{\"raw\": \"00000000\"}", "{\"drain\": 30}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    pass_clock(30000);
    EXPECT_NE(state(), PIPE_STATE_FAILED) << "30 s of silence ended the pipe";
    const u32 heard = of_pipe<u32>([](BT_PIPE* b) { return b->last_recv_time; });
    make("alive");
    ASSERT_TRUE(eventually([&] { return bp()->last_recv_time != heard; })) << "the keep-alive was not read";
    // 50 s after the last send a keep-alive goes out.
    pass_clock(30000);
    EXPECT_EQ(logged(*p, "ka", 1).size(), 1u) << "no keep-alive after 50 s";
    // 120,000 ms after the peer's keep-alive the pipe still lives; the next timer run after
    // 120,001 ms ends it.
    const u32 since = of_pipe<u32>([](BT_PIPE* b) { return b->last_recv_time; });
    u32 now = 0;
    yb_time_ms(&now);
    pass_clock(120000 - (now - since) - 500);
    EXPECT_NE(state(), PIPE_STATE_FAILED);
    pass_clock(12000);
    EXPECT_TRUE(wait_state(PIPE_STATE_FAILED));
    EXPECT_EQ(error(), -1);
}

TEST_F(BtPipe, UploadsVerifiedBlocksWithinTheQueueLimit) {
    engine([&] {
        bt_set_upload_calls(UploadStandIn::table());
        UploadStandIn::reads().clear();
        UploadStandIn::total() = 0;
        bitmap_set(&t_.dm.piece_bitmap, 0, 1);  // piece 0 counts as verified, piece 1 not
    });
    std::vector<std::string> steps = {expect(1), send(6, request_hex(1, 0, 16))};
    for (u32 i = 0; i < 34; ++i) steps.push_back(send(6, request_hex(0, i * 100, 100)));
    steps.push_back("{\"drain\": 20}");
    auto p = peer(steps);
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    engine([&] { bt_pipe_choke_remote(pipe_, 0); });
    // The first request is read at once; 32 more wait (33 in all), the 34th is dropped.
    ASSERT_TRUE(eventually([&] { return UploadStandIn::total() == 1 && list_size(&bp()->upload_queue) == 32; }));
    yb_sleep(300);
    EXPECT_EQ(of_pipe<u32>([](BT_PIPE* b) { return list_size(&b->upload_queue); }), 32u);
    for (u32 served = 0; served < 33; ++served) {
        ASSERT_TRUE(eventually([&] { return !UploadStandIn::reads().empty(); })) << served;
        engine([&] {
            UploadStandIn::Read r = UploadStandIn::reads().front();
            UploadStandIn::reads().pop_front();
            EXPECT_EQ(r.read->start, static_cast<u64>(served) * 100);
            memcpy(r.buffer, payload_.bytes.data() + r.read->start, r.length);
            r.done(r.pipe, r.read, r.buffer, 0, r.length);
        });
    }
    const std::vector<std::string> pieces = logged(*p, "msg 7 ", 33);
    ASSERT_EQ(pieces.size(), 33u);
    yb_sleep(300);
    EXPECT_EQ(with_prefix(p->lines(0), "msg 7 ").size(), 33u);
    EXPECT_EQ(UploadStandIn::total(), 33u);
    for (u32 i : {0u, 32u}) {
        const std::vector<u8> block(payload_.bytes.begin() + i * 100, payload_.bytes.begin() + i * 100 + 100);
        EXPECT_EQ(pieces[i], "msg 7 " + be32(0) + be32(i * 100) + kxm_test::to_hex(block));
    }
    EXPECT_EQ(state(), PIPE_STATE_CONNECTED);
    close_pipe();
    engine([] { bt_set_upload_calls(nullptr); });
}

// What the pipe holds of the shared pool and of its own heap, sampled on the engine thread each time
// it takes a receive buffer or hands a unit over: pool buffers held, its message buffer, the peer's
// bitfield.
struct PipeMemory {
    u32 held = 0, held_bytes = 0;
    u32 max_held = 0, max_held_bytes = 0, max_message = 0, max_bitfield = 0, samples = 0;
    static PipeMemory& now() {
        static PipeMemory m;
        return m;
    }
    static const PIPE_FUNCTION_TABLE* real() { return pft_get_bt_pipe_function_table(); }
    void sample(DATA_PIPE* head) {
        const BT_PIPE* p = reinterpret_cast<const BT_PIPE*>(head);
        samples++;
        max_held = std::max(max_held, held);
        max_held_bytes = std::max(max_held_bytes, held_bytes);
        if (p->device != nullptr) max_message = std::max(max_message, p->device->capacity);
        max_bitfield = std::max(max_bitfield, p->peer_bitfield.capacity);
    }
    static int get(DATA_PIPE* pipe, u8** buffer, u32* length) {
        const int ret = real()->get_data_buffer(pipe, buffer, length);
        if (ret == SUCCESS) {
            now().held++;
            now().held_bytes += *length;
            now().sample(pipe);
        }
        return ret;
    }
    static int release(DATA_PIPE* pipe, u8** buffer, u32 size) {
        if (*buffer != nullptr) {
            now().held--;
            now().held_bytes -= size;
        }
        return real()->free_data_buffer(pipe, buffer, size);
    }
    static int put(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 size, RESOURCE* from) {
        now().sample(pipe);
        now().held--;
        now().held_bytes -= size;
        return real()->put_data(pipe, range, buffer, data_length, size, from);
    }
};

// Per pipe: a message buffer of at most the longest message (0x3FFFF and its head), at most
// `bt.pipe_request_units` pool buffers of 16 KiB, the bitfield's bytes and one upload block.
TEST_F(BtPipe, APipeHoldsNoMoreMemoryThanItsBound) {
    constexpr u32 kUnits = 16;
    PIPE_FUNCTION_TABLE sampling = *pft_get_bt_pipe_function_table();
    sampling.get_data_buffer = PipeMemory::get;
    sampling.free_data_buffer = PipeMemory::release;
    sampling.put_data = PipeMemory::put;
    engine([&] {
        settings_set_int_item("bt.pipe_request_units", kUnits);
        t_.bt_interface.function_table = &sampling;
        bt_set_upload_calls(UploadStandIn::table());
        UploadStandIn::reads().clear();
        UploadStandIn::total() = 0;
        bitmap_set(&t_.dm.piece_bitmap, 0, 1);
    });
    struct Case {
        const char* name;
        RANGE units;
        bool large;  // also the longest message a peer may send, and an upload of a whole block
    };
    const RANGE whole = ask<RANGE>([&] { return t_.padding_of(4); });
    const std::vector<Case> cases = {
        {"small", {base_, 2}, false},
        {"large", whole, true},
    };
    const u32 bitfield_bytes = (piece_count_ + 7) / 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine([] { PipeMemory::now() = PipeMemory{}; });
        std::vector<std::string> steps = {send(5, all_pieces()), send(1)};
        if (c.large) steps.push_back("{\"filler\": [99, " + std::to_string(BT_MAX_MESSAGE_LENGTH) + "]}");
        // Units side by side: the first units' requests are all read, then the blocks that open a
        // piece go first, so that units across a piece boundary wait for their other block.
        const u32 first_blocks = blocks_of(RANGE{c.units.index, std::min(c.units.num, kUnits)});
        steps.push_back(expect(6, first_blocks));
        steps.push_back("{\"serve\": " + std::to_string(blocks_of(c.units)) + ", \"by_begin\": true}");
        if (c.large) {
            steps.push_back(expect(1));
            steps.push_back(send(6, request_hex(0, 0, 16384)));
        }
        steps.push_back("{\"drain\": 10}");
        auto p = peer(steps);
        open_pipe(p->port());
        ASSERT_TRUE(handshaken());
        assign(c.units);
        ASSERT_TRUE(eventually([&] { return t_.received(c.units); })) << "the units did not arrive";
        if (c.large) {
            engine([&] { bt_pipe_choke_remote(pipe_, 0); });
            ASSERT_TRUE(eventually([] { return !UploadStandIn::reads().empty(); }));
            engine([&] {
                EXPECT_EQ(UploadStandIn::reads().size(), 1u);
                UploadStandIn::Read r = UploadStandIn::reads().front();
                UploadStandIn::reads().pop_front();
                EXPECT_LE(r.length, 16384u);
                EXPECT_EQ(list_size(&bp()->upload_queue), 0u);
                memcpy(r.buffer, payload_.bytes.data() + r.read->start, r.length);
                r.done(r.pipe, r.read, r.buffer, 0, r.length);
            });
            EXPECT_EQ(logged(*p, "msg 7 ", 1).size(), 1u) << "the upload was not sent";
        }
        const PipeMemory m = ask<PipeMemory>([&] {
            PipeMemory::now().sample(pipe_);
            return PipeMemory::now();
        });
        EXPECT_GE(m.samples, c.units.num);
        EXPECT_LE(m.max_held, kUnits);
        EXPECT_LE(m.max_held_bytes, kUnits * 16384u);
        EXPECT_EQ(m.held, 0u) << "pool buffers kept after the units arrived";
        EXPECT_EQ(m.max_bitfield, bitfield_bytes);
        if (c.large) {
            EXPECT_GE(m.max_held, kUnits / 4) << "the large download never had units side by side";
            EXPECT_GE(m.max_message, static_cast<u32>(BT_MAX_MESSAGE_LENGTH)) << "the longest message was not read";
            EXPECT_LE(m.max_message, BT_DEVICE_HEAD_SIZE + static_cast<u32>(BT_MAX_MESSAGE_LENGTH));
        } else {
            EXPECT_EQ(m.max_message, static_cast<u32>(BT_DEVICE_FIRST_BUFFER));
        }
        EXPECT_EQ(state(), PIPE_STATE_DOWNLOADING);
        close_pipe();
    }
    engine([&] { t_.bt_interface.function_table = pft_get_bt_pipe_function_table(); });
}

// The upload side for real: the pipe, the data manager and the upload manager the engine start
// wired together (uploading enabled by settings, the choking pass run by the test). The peer is a
// leecher: interested, unchoked by the pass, its requests of a verified piece answered with the
// piece's bytes, a request of a piece not verified ignored, and nothing more once the upload
// manager let the pipe go.
class BtPipeUpload : public BtPipe {
protected:
    std::string more_settings() override {
        return "upload_manager.enable_upload_embed_quillon=1\nupload_manager.lower_limit_charge=-1\n"
               "upload_manager.scheduler_time=3600000\nupload_manager.rc_list_file_path=" + work_.path() + "/\n";
    }
    // The units of a piece in the padded space.
    RANGE units_of_piece(u32 piece) {
        return ask<RANGE>([&] {
            RANGE out{};
            brs_piece_to_extra_padding_range(t_.sw(), piece, &out);
            return out;
        });
    }
};

TEST_F(BtPipeUpload, VerifiedPiecesGoToAnUnchokedLeecherOnly) {
    // f4 starts at torrent byte 56386: pieces 2 and 3 lie inside it. Piece 2 is downloaded and
    // verified; of piece 3 one unit is written, unverified.
    constexpr u32 kPiece = 32768;
    const std::vector<u8> padded = ask<std::vector<u8>>([&] { return bt_storage::padded_bytes(t_.sw(), payload_.bytes); });
    const RANGE verified = units_of_piece(2);
    const RANGE partial = units_of_piece(3);
    engine([&] {
        ASSERT_EQ(t_.put_bt(padded, verified, &t_.resources[0]), SUCCESS);
        // Its first unit is piece 2's last.
        ASSERT_EQ(t_.put_bt(padded, RANGE{partial.index + 1, 1}, &t_.resources[0]), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return bdm_is_piece_ok(&t_.dm, 2) == 1; })) << "piece 2 was not verified";
    ASSERT_EQ(ask<int>([&] { return bdm_is_piece_ok(&t_.dm, 3); }), 0);
    ASSERT_EQ(ask<int>([] {
                  ulc_handle_timeout();
                  return ulc_enable_upload();
              }),
              1);
    auto p = peer({send(2), expect(1), send(6, request_hex(3, 0, 16384)), send(6, request_hex(2, 0, 16384)),
                   send(6, request_hex(2, 16384, 16384)), expect(7, 2), wait_file("let_go"),
                   send(6, request_hex(2, 0, 16384)), send(4, be32(5)), "{\"drain\": 10}"});
    open_pipe(p->port());
    ASSERT_TRUE(handshaken());
    ASSERT_TRUE(eventually([] { return upm_pipe_count() == 1; })) << "the interested peer was not registered";
    EXPECT_EQ(ask<int>([&] { return upm_is_pipe_unchoked(pipe_); }), 0) << "unchoked before the pass";
    engine([] { ulm_scheduler(); });
    EXPECT_EQ(ask<int>([&] { return upm_is_pipe_unchoked(pipe_); }), 1);
    const std::vector<std::string> pieces = logged(*p, "msg 7 ", 2);
    ASSERT_EQ(pieces.size(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        const u64 at = 2ull * kPiece + i * 16384;
        const std::vector<u8> block(payload_.bytes.begin() + static_cast<long>(at),
                                    payload_.bytes.begin() + static_cast<long>(at + 16384));
        EXPECT_EQ(pieces[i], "msg 7 " + be32(2) + be32(i * 16384) + kxm_test::to_hex(block)) << "block " << i;
    }
    // Uploading ends for the run: the pipe leaves the upload manager and its next request is not read.
    engine([] { ulm_close_upload_pipes(nullptr); });
    EXPECT_EQ(ask<u32>([] { return upm_pipe_count(); }), 0u);
    make("let_go");
    // The have sent behind the last request marks that the request was taken: a read it started
    // would still be pending, or its piece sent.
    ASSERT_TRUE(eventually([&] { return bitmap_at(&bp()->peer_bitfield, 5) == 1; }));
    EXPECT_EQ(of_pipe<int>([](BT_PIPE* b) { return b->pending_upload == nullptr ? 1 : 0; }), 1);
    EXPECT_EQ(with_prefix(p->lines(0), "msg 7 ").size(), 2u) << "served after the upload manager let go";
    EXPECT_EQ(with_prefix(p->lines(0), "msg 1 ").size(), 1u) << "one unchoke";
    EXPECT_NE(state(), PIPE_STATE_FAILED);
}

}  // namespace
