// Shared ground of the suites that download by URL through the real engine start-up: an engine
// started by kx_init in a temporary settings folder where no hub runs (its queries fail at once),
// and the calls they all make: create and start a task, add a server source, follow it to its end.
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// Creates the task (new or continued) for url, saving into folder (ending in '/'), and starts it.
inline u32 start_url_task(const std::string& url, const std::string& folder, const std::string& name,
                          bool resume = false) {
    const auto create = resume ? kx_create_continue_task_by_url : kx_create_new_task_by_url;
    u32 id = 0;
    EXPECT_EQ(create(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0, folder.c_str(),
                     static_cast<u32>(folder.size()), name.c_str(), static_cast<u32>(name.size()), &id),
              SUCCESS);
    EXPECT_EQ(kx_start_task(id), SUCCESS);
    return id;
}

// Adds url to the task as a server source of level 1 (a mirror).
inline void add_server_source(u32 id, const std::string& url) {
    KX_TASK_RESOURCE resource{};
    resource.kind = KX_TASK_RESOURCE_SERVER;
    resource.file_index = 0xFFFFFFFFu;
    resource.server.level = 1;
    resource.server.url = url.c_str();
    resource.server.url_len = static_cast<u32>(url.size());
    EXPECT_EQ(kx_add_task_resource(id, &resource), SUCCESS) << url;
}

// Follows kx_get_task_info until `done` holds or the task leaves RUNNING (at most timeout_s).
template <typename Done>
TASK_INFO wait_task(u32 id, int timeout_s, Done done) {
    TASK_INFO info{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (kx_get_task_info(id, &info) == SUCCESS && (info.state != TASK_STATE_RUNNING || done(info))) return info;
        yb_sleep(50);
    }
    return info;
}

inline TASK_INFO wait_task_end(u32 id, int timeout_s) {
    return wait_task(id, timeout_s, [](const TASK_INFO&) { return false; });
}

// The engine runs from SetUp to TearDown with its settings in cfg_; downloads go to downloads_.
class UrlTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n"));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        engine_up_ = true;
    }
    void TearDown() override {
        if (engine_up_) kx_uninit();
        engine_up_ = false;
        setting_cfg_dir(nullptr);
    }

    std::string save_path() const { return downloads_.path() + "/"; }
    u32 start(const std::string& url, const std::string& name, bool resume = false) const {
        return start_url_task(url, save_path(), name, resume);
    }

    TempDir cfg_;
    TempDir downloads_;
    TempDir files_;

private:
    bool engine_up_ = false;
};

}  // namespace kxm_test
