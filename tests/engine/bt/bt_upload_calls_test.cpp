// test-labels: unit
// The table of upload manager calls: without an upload manager every call answers as a box that
// does not upload; a filled table is reached with the caller's arguments, and emptying it again
// goes back to those answers.
#include "engine/bt/bt_upload_calls.h"

#include <gtest/gtest.h>

namespace {

// Five fake upload functions count their calls and, except for the cancel one, note one pointer
// argument in the shared g_seen. The test runs the wrapper calls with no table, with a table of
// these fakes, and with no table again. Counts and pointers carry over between those phases, so
// the order of the steps matters.
struct Seen {
    int adds = 0, removes = 0, reads = 0, cancels = 0, records = 0;
    const void* last = nullptr;
} g_seen;

int add_pipe(const u8* hash, DATA_PIPE* pipe) {
    ++g_seen.adds;
    g_seen.last = hash;
    return pipe != nullptr ? 0 : 1624;
}
int remove_pipe(DATA_PIPE* pipe) {
    ++g_seen.removes;
    g_seen.last = pipe;
    return 0;
}
int read_data(BT_DATA_MANAGER*, BT_UPLOAD_READ* read, char*, u32, BT_UPLOAD_READ_DONE, DATA_PIPE*) {
    ++g_seen.reads;
    g_seen.last = read;
    return BT_UPLOAD_ERR_READ_PENDING;
}
int cancel_read(DATA_PIPE*) {
    ++g_seen.cancels;
    return 0;
}
int add_record(u64, const u8*, const u8*, u8, const char* path) {
    ++g_seen.records;
    g_seen.last = path;
    return 0;
}

TEST(BtUploadCalls, StandInRefusesAndTableIsReached) {
    const u8 hash[20] = {};
    DATA_PIPE pipe = {};
    // The first value is 2^33, which does not fit in 32 bits.
    BT_UPLOAD_READ read = {1ull << 33, 16384};
    char buffer[4];
    const char path[] = "/data/a";

    // Clearing first makes the starting state independent of whatever ran before in the process.
    bt_set_upload_calls(nullptr);
    EXPECT_EQ(BT_UPLOAD_ERR_OFF, bt_upload_add_pipe(hash, &pipe));
    // Removing a pipe answers 0 even with no table, unlike adding one, so teardown code sees no
    // error.
    EXPECT_EQ(0, bt_upload_remove_pipe(&pipe));
    EXPECT_EQ(BT_UPLOAD_ERR_OFF, bt_upload_read(nullptr, &read, buffer, 4, nullptr, &pipe));
    EXPECT_EQ(BT_UPLOAD_ERR_NOTHING_TO_CANCEL, bt_upload_cancel_read(&pipe));
    EXPECT_EQ(BT_UPLOAD_ERR_OFF, bt_upload_add_record(20000, hash, hash, 0, path));

    // Filled by position, so the order must match the members of BT_UPLOAD_CALLS.
    const BT_UPLOAD_CALLS calls = {add_pipe, remove_pipe, read_data, cancel_read, add_record};
    bt_set_upload_calls(&calls);
    EXPECT_EQ(0, bt_upload_add_pipe(hash, &pipe));
    EXPECT_EQ(g_seen.last, hash);
    EXPECT_EQ(0, bt_upload_remove_pipe(&pipe));
    EXPECT_EQ(g_seen.last, &pipe);
    // The fake's pending code must come back unchanged, not turned into success or failure.
    EXPECT_EQ(BT_UPLOAD_ERR_READ_PENDING, bt_upload_read(nullptr, &read, buffer, 4, nullptr, &pipe));
    EXPECT_EQ(g_seen.last, &read);
    EXPECT_EQ(0, bt_upload_cancel_read(&pipe));
    EXPECT_EQ(0, bt_upload_add_record(20000, hash, hash, 0, path));
    EXPECT_EQ(g_seen.last, path);
    EXPECT_EQ(1, g_seen.adds);
    EXPECT_EQ(1, g_seen.removes);
    EXPECT_EQ(1, g_seen.reads);
    EXPECT_EQ(1, g_seen.cancels);
    EXPECT_EQ(1, g_seen.records);

    bt_set_upload_calls(nullptr);
    EXPECT_EQ(BT_UPLOAD_ERR_OFF, bt_upload_add_pipe(hash, &pipe));
    // Still 1: the refused add did not reach the fake.
    EXPECT_EQ(1, g_seen.adds);
}

}  // namespace
