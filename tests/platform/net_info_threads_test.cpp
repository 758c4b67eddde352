// test-labels: unit concurrency
// Network start-up told on one thread and polled on another: the poller that sees the pending
// connection must also see the callback and access point stored with it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/net_info.h"
#include "platform/thread.h"

namespace {

std::atomic<u32> g_heard_iap{0};

int record_connection(u32 iap, int /*result*/, u32 /*net_type*/, u32* iap_id) {
    g_heard_iap.store(iap_id != nullptr && *iap_id == iap ? iap : 1);
    return SUCCESS;
}

}  // namespace

TEST(NetInfoThreads, PollerOnAnotherThreadHearsTheConnectionWithItsAccessPoint) {
    yb_uninit_network();
    g_heard_iap = 0;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load() && g_heard_iap.load() == 0) yb_check_net_connection_result();
    });
    ASSERT_EQ(yb_init_network(77, record_connection), SUCCESS);
    for (int waited = 0; g_heard_iap.load() == 0 && waited < 5000; ++waited) yb_sleep(1);
    stop = true;
    poller.join();
    EXPECT_EQ(g_heard_iap.load(), 77u);  // 0: the callback was lost; 1: a stale access point
    yb_uninit_network();
}
