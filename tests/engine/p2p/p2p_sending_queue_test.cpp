// test-labels: unit
// The P2P pipe's sending queue: which waiting commands a push replaces or drops, and the order in
// which a completion takes them (0, 1, 2, 3, 4, 6, 7, 5 by queue, first in first out within one).
// Commands are told apart by a serial number written into their buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/p2p/p2p_cmd.h"
#include "engine/p2p/p2p_sending_queue.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/errors.h"
#include "platform/os_init.h"

namespace {

class P2pSendingQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override { ASSERT_EQ(p2p_sending_queue_create(&queue_), SUCCESS); }
    void TearDown() override { p2p_sending_queue_destroy(queue_); }

    // Pushes command `code` numbered `serial`; the push's result.
    int push(u8 code, u32 serial) {
        char* buffer = nullptr;
        u32 length = 4;
        u32 head_room = 0;
        if (ptl_malloc_cmd_buffer(&buffer, &length, &head_room, PTL_DEVICE_TCP) != SUCCESS) return -2;
        memcpy(buffer, &serial, 4);
        P2P_SENDING_CMD* cmd = nullptr;
        if (p2p_sending_cmd_create(&cmd, buffer, length, code) != SUCCESS) return -2;
        const int ret = p2p_sending_queue_push(queue_, cmd);
        if (ret != SUCCESS) p2p_sending_cmd_destroy(cmd);
        return ret;
    }
    // "code:serial" of every waiting command in sending order; empties the queue.
    std::string drain() {
        std::string out;
        while (P2P_SENDING_CMD* cmd = p2p_sending_queue_pop(queue_)) {
            u32 serial = 0;
            memcpy(&serial, cmd->buffer, 4);
            out += (out.empty() ? "" : " ") + std::to_string(cmd->code) + ":" + std::to_string(serial);
            p2p_sending_cmd_destroy(cmd);
        }
        return out;
    }

    P2P_SENDING_QUEUE* queue_ = nullptr;
};

TEST_F(P2pSendingQueue, PushRulesReplaceAndDrop) {
    struct Row {
        const char* name;
        std::vector<u8> codes;  // pushed in order, numbered from 1
        const char* waiting;
    };
    const Row rows[] = {
        {"a second 102 replaces the first", {102, 102}, "102:2"},
        {"a 104 replaces a waiting 102", {102, 104}, "104:2"},
        {"any push drops a waiting 105", {105, 106}, "106:2"},
        {"a 105 drops an older 105", {105, 105}, "105:2"},
        {"113 drops the waiting 107s", {107, 107, 113}, "113:3"},
        {"109 drops the waiting 107s", {107, 109}, "109:2"},
        {"116 drops the waiting 107s", {107, 116}, "116:2"},
        {"114 keeps the waiting 107s", {107, 114}, "114:2 107:1"},
        {"the newer choke state replaces the older", {113, 114}, "114:2"},
        {"108 empties queue 1", {106, 116, 106, 108}, "108:4"},
        {"a second 103 replaces the first", {103, 103}, "103:2"},
        {"requests stay in order", {106, 106, 106}, "106:1 106:2 106:3"},
    };
    for (const Row& row : rows) {
        u32 serial = 0;
        for (u8 code : row.codes) ASSERT_EQ(push(code, ++serial), SUCCESS) << row.name;
        EXPECT_EQ(drain(), row.waiting) << row.name;
    }
    for (u8 code : {100, 101, 110, 111, 112, 115, 0}) EXPECT_EQ(push(code, 9), -1) << "code " << int(code);
    EXPECT_EQ(p2p_sending_queue_size(queue_), 0u);
}

TEST_F(P2pSendingQueue, CompletionSendsInQueueOrderDataLast) {
    u32 serial = 0;
    for (u8 code : {108, 109, 107, 105, 103, 114, 102, 106}) ASSERT_EQ(push(code, ++serial), SUCCESS);
    // The 105 was dropped by the pushes after it.
    EXPECT_EQ(p2p_sending_queue_size(queue_), 7u);
    EXPECT_EQ(drain(), "108:1 106:8 102:7 109:2 114:6 103:5 107:3");
    ASSERT_EQ(push(107, 1), SUCCESS);
    ASSERT_EQ(push(105, 2), SUCCESS);
    EXPECT_EQ(drain(), "105:2 107:1") << "a keep-alive leaves before the data";
}

}  // namespace
