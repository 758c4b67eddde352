// Pipe kinds: calls reach the kind of the pipe's type, a missing kind or slot answers neutrally,
// and a later registration replaces an earlier one.
#include "engine/connect/pipe_kind.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

// Scripted slot functions append a word to one shared log, and the tests compare that log with the
// expected sequence to see which registered function a pk_ call really reached. Registrations
// outlive a single call and would outlive a test too, so the fixture clears the log before each
// test and unregisters the kinds after it. Pipes are zeroed records with only their type set,
// because the type is what selects the kind.
std::vector<std::string> g_calls;

DATA_PIPE g_made;
// The owner is read as C text for the log, so a test that registers this slot must pass a string,
// not null.
int make(void* owner, RESOURCE*, DATA_PIPE** out) {
    g_calls.push_back(std::string("create ") + static_cast<const char*>(owner));
    *out = &g_made;
    return 0;
}
int open_it(DATA_PIPE*) {
    g_calls.push_back("open");
    return 0;
}
int close_it(DATA_PIPE*) {
    g_calls.push_back("close");
    return 0;
}
// Stores and returns the speed in one step, so the test can check both the forwarded result and
// that the slot received the same pipe record.
u32 speed_of(DATA_PIPE* pipe) { return pipe->speed = 4096; }
int upload_speed(DATA_PIPE*, u32* out) {
    *out = 100;
    return 0;
}
// Answers 0 where a missing slot answers 1, so a 0 can only have come from this function.
int never_unchoked(DATA_PIPE*) { return 0; }
int over_udt(DATA_PIPE*) { return 0; }

DATA_PIPE pipe_of(i32 type) {
    DATA_PIPE p;
    memset(&p, 0, sizeof p);
    p.pipe_type = type;
    return p;
}

class PipeKinds : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    void TearDown() override {
        // A null table removes the kind. Both bounds are included, so a test may register at
        // either end without affecting the next one.
        for (i32 type = PK_FIRST_TYPE; type <= PK_LAST_TYPE; ++type) pk_register_pipe_kind(type, nullptr);
    }
};

TEST_F(PipeKinds, MissingKindOrSlotIsNeutral) {
    PIPE_KIND_OPS partial = {};
    partial.open = open_it;
    ASSERT_EQ(pk_register_pipe_kind(PIPE_TYPE_BT, &partial), 0);
    for (i32 type : {PIPE_TYPE_P2P, PIPE_TYPE_BT}) {
        SCOPED_TRACE(type == PIPE_TYPE_P2P ? "no kind" : "a kind without the slot");
        DATA_PIPE p = pipe_of(type);
        DATA_PIPE* out = nullptr;
        const RANGE r = {1, 1};
        // Starts nonzero, so the 0 expected below shows that the call wrote the neutral answer.
        u32 upload = 9;
        EXPECT_EQ(pk_pipe_create(type, nullptr, nullptr, &out), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(pk_pipe_close(&p), -1) << "nobody can end it";
        EXPECT_EQ(pk_pipe_get_speed(&p), 0u);
        EXPECT_EQ(pk_pipe_change_ranges(&p, &r, 0), 0);
        EXPECT_EQ(pk_pipe_get_upload_speed(&p, &upload), 0);
        EXPECT_EQ(upload, 0u);
        EXPECT_EQ(pk_pipe_get_peer_pipe_info(&p, nullptr), 0);
        EXPECT_EQ(pk_pipe_set_magnet_mode(&p), 0);
        EXPECT_EQ(pk_pipe_is_ever_unchoke(&p), 1) << "a pipe that cannot be choked counts as unchoked";
        EXPECT_EQ(pk_pipe_is_transfer_by_tcp(&p), 1);
    }
    DATA_PIPE bt = pipe_of(PIPE_TYPE_BT);
    EXPECT_EQ(pk_pipe_open(&bt), 0) << "the slot it has still works";
    DATA_PIPE p2p = pipe_of(PIPE_TYPE_P2P);
    EXPECT_EQ(pk_pipe_open(&p2p), -1);
    EXPECT_EQ(pk_pipe_open(nullptr), -1);
    // One entry only: the P2P pipe and the null pipe were turned away before any slot ran.
    EXPECT_EQ(g_calls, std::vector<std::string>{"open"});
}

TEST_F(PipeKinds, CallsReachTheKindOfTheType) {
    PIPE_KIND_OPS peer = {};
    peer.create = make;
    peer.open = open_it;
    peer.close = close_it;
    peer.get_speed = speed_of;
    peer.get_upload_speed = upload_speed;
    peer.is_ever_unchoke = never_unchoked;
    peer.is_transfer_by_tcp = over_udt;
    ASSERT_EQ(pk_register_pipe_kind(PIPE_TYPE_P2P, &peer), 0);
    peer.open = nullptr;  // the registry keeps its own copy

    char owner[] = "dm";
    DATA_PIPE* made = nullptr;
    ASSERT_EQ(pk_pipe_create(PIPE_TYPE_P2P, owner, nullptr, &made), 0);
    ASSERT_EQ(made, &g_made);
    // The create slot hands out the record without a type, and the calls below find their kind by
    // this field.
    made->pipe_type = PIPE_TYPE_P2P;
    EXPECT_EQ(pk_pipe_open(made), 0);
    EXPECT_EQ(pk_pipe_get_speed(made), 4096u);
    EXPECT_EQ(made->speed, 4096u);
    u32 upload = 0;
    pk_pipe_get_upload_speed(made, &upload);
    EXPECT_EQ(upload, 100u);
    EXPECT_EQ(pk_pipe_is_ever_unchoke(made), 0);
    EXPECT_EQ(pk_pipe_is_transfer_by_tcp(made), 0);
    EXPECT_EQ(pk_pipe_close(made), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create dm", "open", "close"}));

    DATA_PIPE http = pipe_of(PIPE_TYPE_HTTP);
    EXPECT_EQ(pk_pipe_open(&http), -1) << "kinds are per type";

    PIPE_KIND_OPS replacement = {};
    // The open function sits in the close slot on purpose: with close_it the log would read the
    // same before and after the replacement.
    replacement.close = open_it;
    ASSERT_EQ(pk_register_pipe_kind(PIPE_TYPE_P2P, &replacement), 0);
    g_calls.clear();
    pk_pipe_close(made);
    EXPECT_EQ(g_calls, std::vector<std::string>{"open"}) << "a later registration replaces the kind";
    // The new table replaces the old one whole. Its speed slot is empty, so the answer is 0 and
    // not the 4096 of the former kind.
    EXPECT_EQ(pk_pipe_get_speed(made), 0u);

    EXPECT_EQ(pk_register_pipe_kind(200, &peer), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk_register_pipe_kind(206, &peer), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk_get_pipe_kind(206), nullptr);
}

}  // namespace
