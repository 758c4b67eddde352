// The dispatcher on the engine thread over the real connect manager and HTTP pipes, with the
// recording data side as the task's data: 100 MiB from two nginx mirrors on 127.0.0.1 and
// 127.0.0.2, the second held to 10 KB/s per connection. The slow mirror's pipes are dropped by the
// connect manager's filter, the fast one's take over their units, and the file arrives intact.
// test-labels: integration slow
// test-timeout: 240
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/dispatcher.h"
#include "engine/connect/http_pipe.h"
#include "engine/data/data_buffer.h"
#include "engine/task/engine_api.h"
#include "engine/task/task.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/nginx_server.h"
#include "tests/support/recording_data_side.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

constexpr u64 kFileSize = 100ull << 20;

bool eventually(const std::function<bool()>& pred, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

std::string sha256_of(const std::string& path) {
    std::string out = run_command("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

int keep_sources(void*, RESOURCE*) { return 0; }

// Buffers from the engine's pool, where an HTTP pipe closed during a read gives its buffer back;
// a delivery is recorded by the side, then its buffer returned to the pool.
int (*g_side_put)(DATA_PIPE*, const RANGE*, u8**, u32, u32, RESOURCE*) = nullptr;
int pool_get_buffer(DATA_PIPE*, u8** buffer, u32* length) { return dm_get_buffer_from_data_buffer(length, buffer); }
int pool_free_buffer(DATA_PIPE*, u8** buffer, u32 size) { return dm_free_buffer_to_data_buffer(size, buffer); }
int pool_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 length, u32 size, RESOURCE* resource) {
    u8* held = *buffer;
    int ret = g_side_put(pipe, range, buffer, length, size, resource);
    if (held != nullptr) dm_free_buffer_to_data_buffer(size, &held);
    *buffer = nullptr;
    return ret;
}

// A P2SP task whose hub ids are known (normal rounds), built and released on the engine thread.
struct MirrorTask {
    TASK task = {};
    CONNECT_MANAGER cm = {};
    DISPATCHER ds = {};
    RecordingDataSide side{kFileSize};

    int init() {
        init_task(&task, TASK_KIND_P2SP);
        task.source_use = CM_SOURCE_USE_MULTIRES;
        task.connect_manager = &cm;
        task.dispatcher = &ds;
        side.set_task(&task);
        side.set_hub_info_valid(true);
        g_side_put = side.table()->put_data;
        side.table()->put_data = pool_put_data;
        side.table()->get_data_buffer = pool_get_buffer;
        side.table()->free_data_buffer = pool_free_buffer;
        int ret = cm_init_connect_manager(&cm, side.owner(), keep_sources);
        if (ret != SUCCESS) return ret;
        cm.task = &task;
        cm.pipe_interface = *side.pipe_interface();
        // A pipe that delivered all it was given asks for more, as a task's data manager passes on.
        side.on_notify([this](DATA_PIPE* pipe) { return ds_dispatch_at_pipe(&ds, pipe); });
        return ds_init_dispatcher(&ds, side.dispatcher_interface(), &cm);
    }
    int add_mirror(const std::string& url) {
        return cm_add_server_resource(&cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, 0);
    }
    // The source added last.
    RESOURCE* newest_source() {
        LIST* idle = &cm.idle_server_res_list;
        return idle->size != 0 ? static_cast<RESOURCE*>(idle->prev->element) : nullptr;
    }
    void release() {
        ds_stop_dispatcher(&ds);
        ds_unit_dispatcher(&ds);
        cm_uninit_connect_manager(&cm);
    }
};

class DispatcherMirrors : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(dir_.file("log.conf").c_str()), SUCCESS);
    }
    void TearDown() override {
        kx_uninit();
        setting_cfg_dir(nullptr);
    }
    TempDir dir_;
};

TEST_F(DispatcherMirrors, SlowMirrorIsFilteredAndTheFileArrivesIntact) {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    std::vector<NginxServer::Site> sites(2);
    sites[0].address = "127.0.0.1";
    sites[0].directives = "limit_rate 4m;\n";  // fast, but slow enough that the filter sees both
    sites[1].address = "127.0.0.2";
    sites[1].directives = "limit_rate 10k;\n";
    NginxServer nginx(sites, "", 200);
    ASSERT_TRUE(nginx.ok()) << nginx.error_log();
    int status = -1;
    run_command("head -c " + std::to_string(kFileSize) + " /dev/urandom > '" + nginx.file("big.bin") + "'", &status);
    ASSERT_EQ(status, 0);
    // Pipes are tested after a second and dropped at their first strike, and the filter works from
    // three pipes on (the task opens few: the fast mirror soon meets its speed target), so that it
    // acts well within the download.
    ASSERT_TRUE(write_file(dir_.file("download.cfg"),
                           "connect_manager.pipe_speed_test_time=1000\n"
                           "connect_manager.filt_max_speed_time=1\n"
                           "connect_manager.pipes_num_low_limit=2\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);

    auto t = std::make_unique<MirrorTask>();
    RESOURCE* slow = nullptr;
    ASSERT_EQ(on_engine([&] {
                  int ret = t->init();
                  if (ret == SUCCESS) ret = t->add_mirror(nginx.url(0, "/big.bin"));
                  if (ret == SUCCESS) ret = t->add_mirror(nginx.url(1, "/big.bin"));
                  slow = t->newest_source();
                  if (ret == SUCCESS) ret = ds_start_dispatcher(&t->ds);
                  return ret;
              }),
              SUCCESS);
    ASSERT_NE(slow, nullptr);

    // The slow mirror's pipes only go when the filter drops them: they never finish their blocks.
    u32 slow_peak = 0;
    bool slow_dropped = false;
    bool done = eventually(
        [&] {
            std::vector<RANGE> got = t->side.received();
            bool complete = got.size() == 1 && got[0].index == 0 && got[0].num == compute_unit_num(kFileSize);
            on_engine([&] {
                u32 slow_pipes = 0;
                LIST* working = &t->cm.working_server_pipe_list;
                for (LIST_NODE* n = working->next; n != working; n = n->next)
                    if (static_cast<DATA_PIPE*>(n->element)->resource == slow) slow_pipes++;
                slow_dropped = slow_dropped || (!complete && slow_pipes < slow_peak);
                slow_peak = std::max(slow_peak, slow_pipes);
                return 0;
            });
            return complete;
        },
        180000);
    on_engine([&] {
        t->release();
        return 0;
    });
    EXPECT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(http_pipe_live_count()); }) == 0; },
                           10000));
    ASSERT_TRUE(done) << "received " << t->side.received().size() << " runs";
    EXPECT_GT(slow_peak, 0u) << "the slow mirror had pipes";
    EXPECT_TRUE(slow_dropped) << "the filter let go of them";
    EXPECT_EQ(sha256_of(t->side.file_path()), sha256_of(nginx.file("big.bin")));
    u64 slow_bytes = 0;
    for (const NginxServer::Request& r : nginx.requests_to(1)) slow_bytes += r.body_bytes;
    EXPECT_LT(slow_bytes, kFileSize / 20) << "the fast mirror carried the file";
    on_engine([&] {
        t.reset();
        return 0;
    });
}

}  // namespace
}  // namespace kxm_test
