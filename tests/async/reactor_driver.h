// Test helper for the reactor suites: plays the engine thread's side of a reactor, popping
// completions and waiting on the completion notice ends in between.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <vector>

#include "async/msg.h"
#include "platform/errors.h"

namespace kxm_test {

// Pops with `pop` and hands every message to `on_message` until `until()` holds: true. Gives up
// after `timeout_ms` of wall time: false (0 still takes what is already there). The time is read
// from the clock because a notice end can stay readable with the queue empty (a notice byte written
// after its element was already popped), which makes every poll return at once.
inline bool drain_completions(int (*pop)(MSG**), const std::vector<u32>& ends,
                              const std::function<void(MSG*)>& on_message, const std::function<bool()>& until,
                              int timeout_ms) {
    std::vector<pollfd> fds;
    for (u32 end : ends) fds.push_back({static_cast<int>(end), POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!until()) {
        MSG* m = nullptr;
        EXPECT_EQ(pop(&m), SUCCESS);
        if (m != nullptr) {
            on_message(m);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll(fds.data(), fds.size(), 5);
    }
    return true;
}

}  // namespace kxm_test
