// The high-speed channel client on a kxm started the normal way, against the loopback stand-in of
// the query and commit servers and the scripted engine: queries that find nothing and are dropped
// after five, commits granted (peers added) and refused, a refused query, the channel that must
// never stay "opening", and the BitTorrent passes that never ask again for done sub-files.
// test-labels: unit concurrency

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/manager/cloud/accel_env.h"

namespace accel_test {
namespace {

constexpr char kKey[] = "HSC-JUMP-KEY";
const std::vector<u8> kGcid(20, 0x5A);

// A query answer naming one peer per file for `files` files.
std::string peers_answer(int files) {
    std::string list;
    for (int i = 0; i < files; ++i) {
        // The index completes a 16-character peer id (15 fixed characters plus one digit), so the
        // function suits at most ten files. The doubled backslashes pass the escapes through to
        // the script text, where the first four address bytes read 127.0.0.7.
        list += std::string(i == 0 ? "" : ", ") +
                "{'file_result': 0, 'peers': [{'peer_id': b'VIPPEER00000000" + std::to_string(i) +
                "', 'address': b'\\x7f\\x00\\x00\\x07\\x00\\x00\\x00\\x00', 'tcp_port': 8000, 'udp_port': 8001, "
                "'level': 2, 'capability': 9}]}";
    }
    return "{'fields': {'result': 0, 'files': [" + list + "]}}";
}
// A successful answer with no peers, which is not a refusal: it leaves query_state at 1, while a
// non-zero result gives 3.
const char kEmptyAnswer[] = "{'fields': {'result': 0, 'files': [{'file_result': 0, 'peers': []}]}}";
std::string commit_answer(int result) {
    // The commit value is sent with refusals too, so a test can tell whether the client drops it.
    return "{'fields': {'result': " + std::to_string(result) + ", 'commit_value': 4242}}";
}

class HscTest : public AccelTest {
protected:
    // A running URL task whose GCID the engine knows, so the tick queries it.
    u32 queried_url(const std::string& url) {
        const u32 id = running_url(url);
        // The GCID has to be set before the clock moves, because the query is expected within this
        // single scheduler period.
        engine_.set_task_gcid(kx_id(id), kGcid);
        advance(MX_SCHEDULER_PERIOD);
        settle();
        return id;
    }
};

TEST_F(HscTest, QueriesThatFindNothingStopAfterFive) {
    ASSERT_TRUE(stand_in_.script(std::string("{'hsc.query': [") + kEmptyAnswer + "]}"));
    start_with_key(kKey);
    const u32 id = queried_url("http://127.0.0.1:9/none.bin");
    ASSERT_EQ(stand_in_.count("hsc.query"), 1u) << stand_in_.log_text();
    EXPECT_EQ(field_text(stand_in_.requests("hsc.query")[0], "jump_key"), kKey);
    // queried_url has already caused the first query. Rounds 0 to 3 raise the count from 1 to 5,
    // and rounds 4 and 5 must leave it there. Taking the count between advance(8) and advance(1)
    // pins the repeat to the ninth step: a query sent early would already be in the earlier count.
    for (int round = 0; round < 6; ++round) {
        advance(8);
        settle();
        const size_t before = stand_in_.count("hsc.query");
        advance(1);
        settle();
        EXPECT_EQ(stand_in_.count("hsc.query"), std::min<size_t>(before + 1, 5)) << "round " << round;
    }
    EXPECT_EQ(stand_in_.count("hsc.query"), 5u);
    // The record is dropped after the fifth empty answer, yet the task's info must still report
    // the last query state.
    EXPECT_EQ(on_manager([] { return hsc_record_count(); }), 0u);
    EXPECT_EQ(hsc(id).query_state, 1u) << "the tick does not ask again";
    EXPECT_EQ(hsc(id).channel_state, 0u);
}

TEST_F(HscTest, CommitsGrantedAndRefused) {
    // Two refusals are needed because result 101 maps to its own error code, while 7 gets the
    // general one.
    struct Row {
        const char* name;
        int result;
        u32 channel_state;
        u32 error;
        u32 outcome;
        size_t peers;
    } rows[] = {
        {"granted", 0, HSC_CHANNEL_OPEN, 0, HSC_COMMIT_OUTCOME_GRANTED, 1},
        {"refused with 101", 101, HSC_CHANNEL_FAILED, HSC_ERR_INIT, 0xFFFFFFFFu, 0},
        {"refused with 7", 7, HSC_CHANNEL_FAILED, HSC_ERR_REFUSED, 0xFFFFFFFFu, 0},
    };
    // With auto_green_channel set, finding peers is enough to send the commit; no row calls
    // hsc_enable.
    start_with_key(kKey, {"system.auto_green_channel=1", "system.max_running_tasks=16"});
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(stand_in_.script("{'hsc.query': [" + peers_answer(1) + "], 'hsc.commit': [" +
                                     commit_answer(row.result) + "]}"));
        // All rows share one manager, so the engine's calls are cleared and commits are counted as
        // a difference. The numbered URL gives each row its own address.
        engine_.clear_calls();
        const size_t commits_before = stand_in_.count("hsc.commit");
        const u32 id = queried_url("http://127.0.0.1:9/c" + std::to_string(n++) + ".bin");
        EXPECT_EQ(stand_in_.count("hsc.commit") - commits_before, 1u);
        const DT_TASK_HSC_INFO h = hsc(id);
        EXPECT_EQ(h.query_state, 2u);
        EXPECT_EQ(h.channel_available, 1u);
        EXPECT_EQ(h.channel_state, row.channel_state);
        EXPECT_EQ(h.error_code, row.error);
        EXPECT_EQ(h.commit_outcome, row.outcome);
        EXPECT_EQ(h.commit_value, row.result == 0 ? 4242u : 0u);
        const auto peers = calls("kx_add_cdn_peer_resource");
        ASSERT_EQ(peers.size(), row.peers);
        if (!peers.empty()) {
            // The order differs from the answer's: capability 9 comes before the address, and
            // level 2 after both ports. The address is passed as a decimal number, 117440639 for
            // 0x0700007F.
            const std::vector<std::string> expected = {
                std::to_string(kx_id(id)), "-1", "VIPPEER000000000", kxm_test::to_hex(kGcid.data(), 20), "0", "9",
                std::to_string(0x0700007F) /* 127.0.0.7 in network order */, "8000", "8001", "2", "6"};
            EXPECT_EQ(peers[0].args, expected);
        }
        EXPECT_NE(view(id).info.channel_open_state & DT_CHANNEL_HSC, 0);
        EXPECT_EQ(on_manager([] { return hsc_record_count(); }), 0u) << "a non-BT record ends with its commit";
        pause(id);
    }
}

TEST_F(HscTest, ResourcesFoundWithoutAutoOpenWaitForTheChannelToBeOpened) {
    ASSERT_TRUE(stand_in_.script("{'hsc.query': [" + peers_answer(1) + "], 'hsc.commit': [" + commit_answer(0) + "]}"));
    start_with_key(kKey);
    const u32 id = queried_url("http://127.0.0.1:9/later.bin");
    EXPECT_EQ(hsc(id).query_state, 2u);
    EXPECT_EQ(stand_in_.count("hsc.commit"), 0u);
    EXPECT_TRUE(calls("kx_add_cdn_peer_resource").empty());
    // Both calls come before settle, so the second meets a commit still in flight. It must report
    // success without sending another, which the count of 1 below confirms.
    EXPECT_EQ(with_task(id, [](DT_TASK* t) { return hsc_enable(t); }), SUCCESS);
    EXPECT_EQ(with_task(id, [](DT_TASK* t) { return hsc_enable(t); }), SUCCESS) << "a commit under way";
    settle();
    EXPECT_EQ(stand_in_.count("hsc.commit"), 1u);
    EXPECT_EQ(hsc(id).channel_state, static_cast<u32>(HSC_CHANNEL_OPEN));
    EXPECT_EQ(calls("kx_add_cdn_peer_resource").size(), 1u);
}

TEST_F(HscTest, RefusedQueryIsNotAskedAgain) {
    ASSERT_TRUE(stand_in_.script("{'hsc.query': [{'fields': {'result': 2}}]}"));
    start_with_key(kKey);
    const u32 id = queried_url("http://127.0.0.1:9/refused.bin");
    EXPECT_EQ(hsc(id).query_state, 3u);
    // The server's result is added to a base, so result 2 becomes 0x5C02.
    EXPECT_EQ(hsc(id).error_code, static_cast<u32>(0x5C00 + 2));
    // Nine steps are the interval after which an empty answer is asked again, so three rounds
    // would show three more queries if a refusal were treated alike.
    for (int i = 0; i < 3; ++i) {
        advance(9);
        settle();
    }
    EXPECT_EQ(stand_in_.count("hsc.query"), 1u);
}

// The channel never stays "opening" (1): the scheduler only opens channels in state 0.
TEST_F(HscTest, ChannelNeverSticksOpening) {
    ASSERT_TRUE(stand_in_.script("{'hsc.query': [" + peers_answer(1) + "], 'hsc.commit': [" + commit_answer(0) + "]}"));
    start_with_key(kKey, {"system.max_running_tasks=16"});
    // Never queried: no record.
    const u32 paused = paused_url("http://127.0.0.1:9/never.bin");
    // The call fails for want of a record but still sets the HSC bit in channel_open_state. The
    // state has to remain 0, or the scheduler would pass this task over later.
    EXPECT_EQ(with_task(paused, [](DT_TASK* t) { return hsc_enable(t); }), HSC_ERR_NO_RECORD);
    EXPECT_EQ(hsc(paused).channel_state, 0u);
    EXPECT_NE(view(paused).info.channel_open_state & DT_CHANNEL_HSC, 0) << "the wish is kept";

    // A commit answer for a record without a stored answer: back to 0.
    ASSERT_TRUE(stand_in_.script(std::string("{'hsc.query': [") + kEmptyAnswer + "], 'hsc.commit': [" +
                                 commit_answer(0) + "]}"));
    const u32 empty = queried_url("http://127.0.0.1:9/empty.bin");
    ASSERT_EQ(hsc(empty).query_state, 1u);
    // One empty answer is below the limit of five, so the record still exists and the commit is
    // sent. Even a granted commit cannot open the channel here, as there are no stored peers to
    // add.
    EXPECT_EQ(with_task(empty, [](DT_TASK* t) { return hsc_enable(t); }), SUCCESS);
    settle();
    EXPECT_EQ(stand_in_.count("hsc.commit"), 1u);
    EXPECT_EQ(hsc(empty).channel_state, 0u);
    EXPECT_TRUE(calls("kx_add_cdn_peer_resource").empty());
}

TEST_F(HscTest, WithoutAJumpKeyNothingIsAsked) {
    start_with_key("");
    const u32 id = running_url("http://127.0.0.1:9/nokey.bin");
    engine_.set_task_gcid(kx_id(id), kGcid);
    // Direct calls and the scheduler tick are separate ways to a request, so both are tried.
    // queried_url is not used because these calls must come before the clock moves.
    EXPECT_EQ(with_task(id, [](DT_TASK* t) { return hsc_query_new(t); }), HSC_ERR_INIT);
    EXPECT_EQ(with_task(id, [](DT_TASK* t) { return hsc_enable(t); }), HSC_ERR_INIT);
    advance(MX_SCHEDULER_PERIOD);
    settle();
    EXPECT_EQ(stand_in_.count(""), 0u);
}

}  // namespace
}  // namespace accel_test
