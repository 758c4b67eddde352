// Parameter-record copies of the message allocator.
#include "async/msg.h"

#include <gtest/gtest.h>

#include <string.h>

#include "async/async_errors.h"
#include "platform/errors.h"

namespace {

// Each test has to free every copy it makes: teardown expects no outstanding record before it
// shuts the allocator down.
class MsgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(msg_alloc_init(), SUCCESS); }
    void TearDown() override {
        EXPECT_EQ(msg_outstanding_records(), 0u);
        EXPECT_EQ(msg_alloc_uninit(), SUCCESS);
    }
};

TEST_F(MsgTest, NamesAreCopiedWithTheirTerminator) {
    char name[] = {'h', 'o', 's', 't', 'X', 'Y'};  // not terminated: the copy adds it
    u32 addresses[1] = {};
    MSG_LOOKUP_PARAM lookup = {name, 4, addresses, 1};
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_LOOKUP, 0, &lookup, nullptr};
    void* copy = nullptr;
    ASSERT_EQ(msg_param_copy(&info, &copy), SUCCESS);
    auto* record = static_cast<MSG_LOOKUP_PARAM*>(copy);
    ASSERT_NE(record, &lookup);
    EXPECT_NE(record->name, name);
    EXPECT_STREQ(record->name, "host");
    EXPECT_EQ(record->addresses, addresses);  // the output array stays the caller's
    // One for the lookup record and one for the copied name; freeing the parameter has to release
    // both, or teardown fails.
    EXPECT_EQ(msg_outstanding_records(), 2u);
    EXPECT_EQ(msg_param_free(&info, copy), SUCCESS);

    // Here the length of 10 already includes the terminator of the 9-character path, unlike the
    // bare 4 given for the name above.
    MSG_FILE_OPEN_PARAM open = {const_cast<char*>("/tmp/a.qd"), 10, 1, 4096, 0};
    info.device_type = MSG_DEVICE_FILE;
    info.operation_type = MSG_OP_FILE_OPEN;
    info.parameter = &open;
    ASSERT_EQ(msg_param_copy(&info, &copy), SUCCESS);
    EXPECT_STREQ(static_cast<MSG_FILE_OPEN_PARAM*>(copy)->path, "/tmp/a.qd");
    EXPECT_EQ(static_cast<MSG_FILE_OPEN_PARAM*>(copy)->wanted_size, 4096u);
    EXPECT_EQ(msg_param_free(&info, copy), SUCCESS);
}

TEST_F(MsgTest, RecordsByOperation) {
    MSG_STREAM_PARAM stream = {nullptr, 100, 0, 1};
    SOCKET_ADDRESS address = {2, 0x1234, 0x0100007F};
    // The device type is 0 in every row, so the operation code alone decides between a copy, no
    // copy and an error. 0x40E is 0x400 plus 14.
    struct Case {
        u16 operation;
        void* parameter;
        int expected;
        bool has_copy;
    } cases[] = {
        {MSG_OP_RECV, &stream, SUCCESS, true},
        {MSG_OP_CONNECT, &address, SUCCESS, true},
        {MSG_OP_FILE_CLOSE, &stream, SUCCESS, false},  // close has no record
        {MSG_OP_NONE, nullptr, SUCCESS, false},        // timers
        {MSG_OP_FILE_SYNC, nullptr, SUCCESS, false},      // nor has a sync
        {0x40E, &stream, ASYN_ERR_BAD_OPERATION, false},  // code 14 does not exist
    };
    for (const Case& c : cases) {
        MSG_INFO info = {7, MSG_RESERVED_VALUE, 0, c.operation, 0, c.parameter, nullptr};
        // Starts as a non-null dummy, so rows without a copy pass only if the call itself writes
        // null, also when it fails.
        void* copy = reinterpret_cast<void*>(1);
        EXPECT_EQ(msg_param_copy(&info, &copy), c.expected) << c.operation;
        EXPECT_EQ(copy != nullptr, c.has_copy) << c.operation;
        if (c.has_copy) {
            size_t size = c.operation == MSG_OP_RECV ? sizeof(stream) : sizeof(address);
            EXPECT_EQ(memcmp(copy, c.parameter, size), 0) << c.operation;
        }
        // Runs for every row: freeing a null copy succeeds, even for the operation code that the
        // copy refused.
        EXPECT_EQ(msg_param_free(&info, copy), SUCCESS);
    }
}

}  // namespace
