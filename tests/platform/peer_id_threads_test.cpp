// test-labels: unit concurrency
// The first peer-id request may come from any thread: concurrent first calls all get the one id.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/peer_id.h"
#include "tests/support/test_support.h"

TEST(PeerIdThreads, ConcurrentFirstCallsAgreeOnTheId) {
    kxm_test::TempDir dir;
    const std::string address_file = dir.file("address");
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before any thread looks for it.
    std::ofstream(address_file) << "00:1a:2b:3c:4d:5e\n";
    yb_peer_id_set_address_file_for_test(address_file.c_str());
    for (int round = 0; round < 20; round++) {
        yb_peer_id_reset_for_test();
        std::vector<std::string> ids(4);
        std::vector<std::thread> threads;
        // Each thread writes only its own string, and ids is not resized while they run, so no
        // lock is needed and the references stay good. A failed call leaves the string empty,
        // which the comparison after the joins reports.
        for (std::string& id : ids) {
            threads.emplace_back([&id] {
                char out[PEER_ID_SIZE];
                memset(out, 0, sizeof(out));
                if (get_peerid(out, sizeof(out)) == SUCCESS) id = out;
            });
        }
        for (std::thread& t : threads) t.join();
        for (const std::string& id : ids) EXPECT_EQ(id, "001A2B3C4D5E215Z");
    }
    yb_peer_id_set_address_file_for_test(nullptr);
    yb_peer_id_reset_for_test();
}
