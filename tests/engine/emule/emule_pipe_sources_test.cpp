// test-labels: integration
// test-timeout: 300
// test-shards: 3
// Two eMule peers share a file of three parts (the last of one byte) with the box, both played by
// the client-protocol stand-in (tests/support/ed2k_peer.py); one of them spoils part 1. The test
// plays the dispatcher: the spoiler gets part 1's units, the other peer the rest. Part 1 fails,
// its units go back to the window and only the spoiler is named by the error block; the part
// then comes from the good peer and the file ends byte-equal, every part verified. A wrong
// part-hash set offered first is refused and the good one kept.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/emule/emule_pipe.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::on_engine;
using kxm_test::ScriptedPeer;
using kxm_test::wait_until;

class EmulePipeSources : public kxm_test::EmuleDataTest {
protected:
    struct Peer {
        kxm_test::TestSource source;
        EMULE_PIPE* pipe = nullptr;
    };
    void SetUp() override {
        kxm_test::EmuleDataTest::SetUp();
        data_ = kxm_test::random_bytes(2 * EMULE_PART_SIZE + 1, 21);
        shared_ = folder() + "shared.bin";
        ASSERT_TRUE(kxm_test::write_file(shared_, data_));
        const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(shared_);
        ED2K_LINK link = kxm_test::make_link("got.bin", data_.size(), h.file_hash);
        ASSERT_EQ(create_dm(link), SUCCESS);
        on_engine([&] {
            return pi_init_pipe_interface(&iface_, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
        });
    }
    void TearDown() override {
        for (Peer* p : {&good_, &bad_})
            if (p->pipe != nullptr) on_engine([&] { return emule_pipe_close(p->pipe); });
        kxm_test::EmuleDataTest::TearDown();
    }
    std::string config(const std::string& extra) {
        const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(shared_);
        return "{\"file\": \"" + shared_ + "\", \"hash\": \"" + kxm_test::to_hex(h.file_hash) + "\", \"parts\": \"" +
               kxm_test::to_hex(h.part_hashes) + "\"" + extra + "}";
    }
    // A pipe to the peer, downloading unless the peer has nothing the file lacks.
    void open(Peer& peer, u16 port, bool downloads = true) {
        peer.source.resource.client_id = inet_addr("127.0.0.1");
        peer.source.resource.port = port;
        ASSERT_EQ(on_engine([&] {
                      int ret = emule_pipe_create(&peer.pipe, &iface_, peer.source.head(), dm_);
                      return ret != SUCCESS ? ret : emule_pipe_open(peer.pipe);
                  }),
                  SUCCESS);
        if (!downloads) return;
        ASSERT_TRUE(wait_until([&] { return on_engine([&] { return dp_get_state(&peer.pipe->data_pipe); }) ==
                                            PIPE_STATE_DOWNLOADING; }, 20000));
    }
    int assign(Peer& peer, RANGE range) { return on_engine([&] { return emule_pipe_change_ranges(peer.pipe, &range, 0); }); }
    bool idle(Peer& peer) {
        return on_engine([&] {
                   return peer.pipe->data_pipe.download_range.num == 0 &&
                                  dp_get_uncomplete_ranges_list_size(&peer.pipe->data_pipe) == 0
                              ? 1
                              : 0;
               }) == 1;
    }
    // The resources the correct manager's error blocks name.
    std::vector<RESOURCE*> blamed() {
        std::vector<RESOURCE*> out;
        on_engine([&] {
            LIST* blocks = nullptr;
            if (emule_get_error_range_block_list(dm_, &blocks) != SUCCESS || blocks == nullptr) return 0;
            for (LIST_NODE* b = blocks->next; b != blocks; b = b->next) {
                auto* block = static_cast<ERROR_BLOCK*>(b->element);
                for (LIST_NODE* r = block->resources.next; r != &block->resources; r = r->next)
                    out.push_back(static_cast<RESOURCE*>(r->element));
            }
            return 0;
        });
        return out;
    }
    bool all_verified() {
        return on_engine([&] { return emule_is_part_verified(dm_, 0) && emule_is_part_verified(dm_, 1) &&
                                              emule_is_part_verified(dm_, 2)
                                          ? 1
                                          : 0; }) == 1;
    }
    std::vector<u8> file_bytes() {
        close_dm();
        std::vector<u8> got = kxm_test::read_file_bytes(folder() + "got.bin");
        return got.empty() ? kxm_test::read_file_bytes(folder() + "got.bin.qd") : got;
    }

    std::vector<u8> data_;
    std::string shared_;
    PIPE_INTERFACE iface_ = {};
    Peer good_, bad_;
};

TEST_F(EmulePipeSources, ASpoiledPartIsBlamedOnItsSourceAndFetchedAgain) {
    kxm_test::TempDir logs;
    ScriptedPeer bad("tests/support/ed2k_peer.py", config(", \"flip_part\": 1, \"wrong_set\": true"),
                     logs.file("bad.log"));
    ScriptedPeer good("tests/support/ed2k_peer.py", config(""), logs.file("good.log"));
    ASSERT_NE(bad.port(), 0);
    ASSERT_NE(good.port(), 0);
    open(bad_, bad.port());
    EXPECT_TRUE(wait_until([&] {
        for (const std::string& line : bad.lines(0))
            if (line == "packet e3 51") return true;
        return false;
    })) << "the box asked the spoiler for the set";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(on_engine([&] { return emule_is_part_hash_valid(dm_); }), 0) << "the wrong set was refused";
    open(good_, good.port());
    EXPECT_TRUE(wait_until([&] { return on_engine([&] { return emule_is_part_hash_valid(dm_); }) == 1; }))
        << "the good set was kept";

    // Part 1 touches units 593 to 1187 (both shared with a neighbour part): all from the spoiler.
    const RANGE part1 = emule_get_part_unit_range(data_.size(), 1);
    ASSERT_EQ(part1.index, 593u);
    ASSERT_EQ(part1.num, 595u);
    ASSERT_EQ(assign(bad_, part1), SUCCESS);
    ASSERT_EQ(assign(good_, RANGE{0, 593}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return !blamed().empty(); }, 60000)) << "part 1 failed its check";
    EXPECT_EQ(blamed(), std::vector<RESOURCE*>{bad_.source.head()}) << "the spoiler alone";
    EXPECT_EQ(on_engine([&] { return emule_is_part_verified(dm_, 1); }), 0);

    ASSERT_TRUE(wait_until([&] { return idle(good_) && idle(bad_); }, 60000));
    ASSERT_EQ(assign(good_, part1), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return all_verified(); }, 60000));
    EXPECT_TRUE(blamed().empty()) << "the verified part dropped its error block";
    std::vector<u8> got = file_bytes();
    ASSERT_EQ(got.size(), data_.size());
    EXPECT_TRUE(got == data_);
}

// Part 0 is verified; then the peer serves part 1 with part 0's bytes of unit 593 (the unit the
// two parts share) flipped. Part 1 passes, part 0 stays verified, and the file holds part 0's
// verified bytes of that unit: the cross cache put them back over what the peer sent.
TEST_F(EmulePipeSources, VerifiedBytesOfASharedUnitSurviveASpoiledServing) {
    kxm_test::TempDir logs;
    ScriptedPeer peer("tests/support/ed2k_peer.py", config(", \"flip_unit\": 593"), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    open(bad_, peer.port());
    ASSERT_EQ(assign(bad_, RANGE{0, 594}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return emule_is_part_verified(dm_, 0); }) == 1; }, 60000));
    ASSERT_TRUE(wait_until([&] { return idle(bad_); }, 60000));
    const RANGE part1 = emule_get_part_unit_range(data_.size(), 1);
    ASSERT_EQ(assign(bad_, part1), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return all_verified(); }, 60000));
    EXPECT_TRUE(blamed().empty());
    std::vector<u8> got = file_bytes();
    ASSERT_EQ(got.size(), data_.size());
    EXPECT_TRUE(std::equal(got.begin() + 593 * DATA_UNIT_SIZE, got.begin() + EMULE_PART_SIZE,
                           data_.begin() + 593 * DATA_UNIT_SIZE))
        << "part 0's bytes of unit 593 are the verified ones";
    EXPECT_TRUE(got == data_);
}

// A peer that withholds the part-hash set serves the whole file: the parts wait for a set rather
// than fail; once a second peer gives the file's set they are checked and nothing is fetched again.
TEST_F(EmulePipeSources, PartsFinishedBeforeAnySetWaitForIt) {
    kxm_test::TempDir logs;
    ScriptedPeer quiet("tests/support/ed2k_peer.py", config(", \"withhold_set\": true"), logs.file("quiet.log"));
    ScriptedPeer good("tests/support/ed2k_peer.py", config(""), logs.file("good.log"));
    ASSERT_NE(quiet.port(), 0);
    ASSERT_NE(good.port(), 0);
    open(bad_, quiet.port());
    const u32 units = compute_unit_num(data_.size());
    ASSERT_EQ(assign(bad_, RANGE{0, units}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return idle(bad_); }, 60000));
    ASSERT_TRUE(wait_until([&] {
        return on_engine([&] { return range_list_get_total_num(emule_get_recved_range_list(dm_)) == units ? 1 : 0; }) ==
               1;
    }));
    EXPECT_FALSE(all_verified());
    EXPECT_TRUE(blamed().empty()) << "no part counted bad without a set";

    open(good_, good.port(), false);
    ASSERT_TRUE(wait_until([&] { return all_verified(); }, 60000)) << "checked once the set came";
    EXPECT_EQ(on_engine([&] { return static_cast<int>(range_list_get_total_num(emule_get_recved_range_list(dm_))); }),
              static_cast<int>(units))
        << "nothing good was deleted";
    for (const std::string& line : good.lines(0)) EXPECT_NE(line.rfind("served", 0), 0u) << line;
    std::vector<u8> got = file_bytes();
    ASSERT_EQ(got.size(), data_.size());
    EXPECT_TRUE(got == data_);
}

// A peer that grants the slot and then ignores what is asked (amuled does so for a box that comes
// back while it still holds the session of the box's earlier connection): after the socket's 20-s
// silence the box cancels the transfer and asks again on the same connection, and the data comes.
TEST_F(EmulePipeSources, ASilentGrantIsCancelledAndAskedForAgainOnTheSameConnection) {
    kxm_test::TempDir logs;
    ScriptedPeer peer("tests/support/ed2k_peer.py", config(", \"mute_grants\": 1"), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    open(good_, peer.port());
    ASSERT_EQ(assign(good_, RANGE{0, 593}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return idle(good_); }, 120000)) << "the asked units never came";
    size_t connections = 0, ignored = 0, cancelled = 0, served = 0;
    for (const std::string& line : peer.lines(0)) {
        connections += line == "connected" ? 1 : 0;
        ignored += line == "ignored" ? 1 : 0;
        cancelled += line == "cancelled" ? 1 : 0;
        served += line.rfind("served ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(ignored, 1u) << "the first grant was not silent";
    EXPECT_EQ(cancelled, 2u) << "the one before the first slot request, the one after the silence";
    EXPECT_GT(served, 0u);
    EXPECT_EQ(connections, 1u) << "asked again on the same connection";
    EXPECT_EQ(on_engine([&] { return dp_get_state(&good_.pipe->data_pipe); }), PIPE_STATE_DOWNLOADING);
}

// A pipe whose work is done tells the peer before it closes (0x56 after the last block), so that
// the peer frees the upload slot it holds for the box instead of keeping it until its own time-out.
TEST_F(EmulePipeSources, AFinishedPipeCancelsItsSlotBeforeTheConnectionCloses) {
    kxm_test::TempDir logs;
    ScriptedPeer peer("tests/support/ed2k_peer.py", config(""), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    open(good_, peer.port());
    ASSERT_EQ(assign(good_, RANGE{0, 20}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return idle(good_); }, 60000));
    on_engine([&] { return emule_pipe_close(good_.pipe); });
    good_.pipe = nullptr;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> lines = peer.lines(0);
        return !lines.empty() && lines.back() == "closed";
    }, 20000)) << "the connection stayed open";
    std::vector<std::string> tail;
    for (const std::string& line : peer.lines(0)) {
        if (line.rfind("served ", 0) == 0) tail.clear();
        else tail.push_back(line);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"packet e3 56", "cancelled", "closed"}));
}

// A box that was killed comes back to a peer that still holds its earlier upload session (amuled
// then grants the slot and ignores the part requests): the pipe cancels any such session before its
// one slot request on the connection, so nothing asked goes unanswered and the slot is asked for
// once.
TEST_F(EmulePipeSources, AStaleSessionIsCancelledBeforeTheOneSlotRequest) {
    kxm_test::TempDir logs;
    ScriptedPeer fresh("tests/support/ed2k_peer.py", config(""), logs.file("fresh.log"));
    ScriptedPeer stale("tests/support/ed2k_peer.py", config(", \"stale_session\": true"), logs.file("stale.log"));
    ASSERT_NE(fresh.port(), 0);
    ASSERT_NE(stale.port(), 0);
    open(good_, fresh.port());
    ASSERT_EQ(assign(good_, RANGE{0, 20}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return idle(good_); }, 60000));
    on_engine([&] { return emule_pipe_close(good_.pipe); });
    good_.pipe = nullptr;
    std::vector<std::string> served_fresh;
    for (const std::string& line : fresh.lines(0))
        if (line.rfind("served ", 0) == 0) served_fresh.push_back(line);
    // The twenty units went out as blocks of at most eleven (180,224 bytes), as peers serve them.
    EXPECT_EQ(served_fresh, (std::vector<std::string>{"served 0 180224", "served 180224 327680"}));

    open(bad_, stale.port());
    ASSERT_EQ(assign(bad_, RANGE{20, 20}), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return idle(bad_); }, 120000)) << "the asked units never came";
    std::vector<std::string> asked;
    size_t ignored = 0, served = 0;
    for (const std::string& line : stale.lines(0)) {
        if (line == "packet e3 56" || line == "packet e3 54") asked.push_back(line);
        ignored += line == "ignored" ? 1 : 0;
        served += line.rfind("served ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"packet e3 56", "packet e3 54"}));
    EXPECT_EQ(ignored, 0u) << "a part request met the stale session";
    EXPECT_GT(served, 0u);
}

}  // namespace
