// Helpers of the suites that run P2SP tasks against hubsim: the DPHub owner node as the engine
// knows it, a task by URL created and started through the engine API, and a look at the task's
// record on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/hub/dphub.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "tests/support/engine_env.h"

namespace kxm_test {

// The parent node id the root named, 0 while none.
inline u32 dphub_parent_id() {
    u32 parent = 0;
    on_engine([&] {
        parent = dphub_get_state()->parent_id;
        return 0;
    });
    return parent;
}

// Creates and starts a new task by URL; its id, 0 when either call failed.
inline u32 start_url_task(const std::string& url, const std::string& folder, const std::string& name) {
    u32 id = 0;
    EXPECT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                        folder.c_str(), static_cast<u32>(folder.size()), name.c_str(),
                                        static_cast<u32>(name.size()), &id),
              SUCCESS);
    if (id == 0 || kx_start_task(id) != SUCCESS) return 0;
    return id;
}

// fn on the engine thread with the task (not called when the task is gone).
inline void with_p2sp_task(u32 id, const std::function<void(P2SP_TASK*)>& fn) {
    on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) == SUCCESS) fn(reinterpret_cast<P2SP_TASK*>(task));
        return 0;
    });
}

inline bool p2sp_task_holds(u32 id, const std::function<bool(P2SP_TASK*)>& pred) {
    bool held = false;
    with_p2sp_task(id, [&](P2SP_TASK* t) { held = pred(t); });
    return held;
}

}  // namespace kxm_test
