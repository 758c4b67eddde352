// The scheduler tick of a kxm started the normal way beside the scripted engine, its disk a folder
// whose store holds 1000 URL tasks, 16 of them running: a plain tick (every running task's
// snapshot read, nothing written) and a save tick (the running set, the order list and the 16
// running tasks' changed rows written). Then the idle peak resident size of the kxm program after
// its start over a disk with 0 and with 100 stored tasks. Ticks are timed on the manager thread.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "manager/core/disk_detector.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/task_create.h"
#include "manager/core/task_list.h"
#include "manager/core/task_scheduler.h"
#include "platform/peer_id.h"
#include "tests/support/fake_engine.h"
#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace {

using namespace kxm_test;

constexpr u32 kTasks = 1000;
constexpr u32 kRunning = 16;
std::atomic<u32> g_now{1000};
u32 fake_now() { return g_now.load(); }

// Creates `count` waiting URL tasks in the started kxm's first volume.
void create_tasks(ManagerDriver& driver, u32 count, const std::string& tag) {
    driver.run(
        [count, tag] {
            for (u32 i = 0; i < count; ++i) {
                const std::string url = "http://127.0.0.1/" + tag + std::to_string(i) + ".iso";
                DT_CREATE_PARAM p{};
                p.type = DT_TASK_TYPE_URL;
                p.url = const_cast<char*>(url.c_str());
                p.url_len = static_cast<u32>(url.size());
                u32 id = 0;
                MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(&p), reinterpret_cast<uintptr_t>(&id), 0}};
                dt_create_task(&call);
            }
        },
        120000);
}

void start_manager(ManagerDriver& driver, KxmHome& home, const std::string& disk, const std::string& settings) {
    std::filesystem::create_directories(disk);
    write_file(home.cfg("kxm.cfg"), settings);
    write_file(home.cfg("quillon_mounts.cfg"), mount_filter_text({disk}));
    kxm_init(nullptr);
    driver.run([] {
        g_now += 3;
        disk_detector_routine();
    });
}

class Fixture {
public:
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
    // One tick, timed; `save` picks a tick whose counter is a multiple of 4.
    double tick(bool save) {
        double seconds = 0;
        driver_.run([&] {
            while ((dt_get_scheduler_tick_count() % DT_SAVE_EVERY_TICKS == 0) != save) {
                g_now += MX_SCHEDULER_PERIOD;
                mx_scheduler();
            }
            if (save) {
                // The rows a save tick writes: each running task's.
                for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) {
                    DT_TASK* task = dt_get_running_slots()[i].task;
                    if (task != nullptr) dt_set_task_change(task, DT_CHANGE_STATE);
                }
                dt_set_flag(DT_FLAG_RUNNING_SET_CHANGED, 1);
                dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
            }
            g_now += MX_SCHEDULER_PERIOD;
            const double t0 = bench_now();
            mx_scheduler();
            seconds = bench_now() - t0;
        });
        return seconds;
    }
    u32 running() {
        return driver_.call([] { return dt_get_running_task_num(); });
    }

private:
    Fixture() {
        mx_clock_set_source_for_test(fake_now);
        mx_scheduler_hold_for_test(1);
        write_file(home_.root() + "/address", "02:00:00:0a:be:ef\n");
        yb_peer_id_set_address_file_for_test(address_.c_str());
        start_manager(driver_, home_, home_.root() + "/disks/c", "system.max_running_tasks=16\n");
        create_tasks(driver_, kTasks, "t");
        driver_.run([] {
            g_now += MX_SCHEDULER_PERIOD;
            mx_scheduler();
        });
        // Every running task reports progress.
        for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) {
            const u32 kx = driver_.call([i] { return dt_get_running_slots()[i].kx_task_id; });
            if (kx == 0) continue;
            TASK_INFO info;
            memset(&info, 0, sizeof info);
            info.state = TASK_STATE_RUNNING;
            info.downloaded_bytes = 1000 + i;
            info.file_size = 1 << 30;
            engine_.push_task_info(kx, info);
        }
    }
    ~Fixture() {
        kxm_uninit();
        mx_scheduler_hold_for_test(0);
        mx_clock_set_source_for_test(nullptr);
        yb_peer_id_set_address_file_for_test(nullptr);
    }

    KxmHome home_;
    FakeEngine engine_;
    ManagerDriver driver_;
    std::string address_ = home_.root() + "/address";
};

void run_ticks(benchmark::State& state, bool save) {
    Fixture& f = Fixture::get();
    if (f.running() != kRunning) state.SkipWithError("not 16 running tasks");
    for (auto _ : state) state.SetIterationTime(f.tick(save));
    state.counters["load"] = std::stod(bench_load_average() == "?" ? "0" : bench_load_average());
}

void BM_PlainTick(benchmark::State& state) { run_ticks(state, false); }
void BM_SaveTick(benchmark::State& state) { run_ticks(state, true); }
BENCHMARK(BM_PlainTick)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The kxm program's peak resident size (VmHWM) a few seconds after its start over a disk folder
// whose store the benchmark filled with `tasks` tasks beforehand.
long idle_peak_kib(u32 tasks) {
    KxmHome home;
    const std::string disk = home.root() + "/disks/c";
    {
        FakeEngine engine;
        ManagerDriver driver;
        start_manager(driver, home, disk, "");
        create_tasks(driver, tasks, "idle");
        kxm_uninit();
    }
    write_file(home.cfg("quillon_mounts.cfg"), mount_filter_text({disk}));
    KxmProcess kxm(kxm_program(), {kxm_program()}, home.bin(), home.runtime(), home.root());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    long peak = -1;
    std::ifstream status("/proc/" + std::to_string(kxm.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return peak;
}

void BM_IdlePeakRss(benchmark::State& state) {
    long kib = 0;
    for (auto _ : state) kib = idle_peak_kib(static_cast<u32>(state.range(0)));
    state.counters["peak_KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_IdlePeakRss)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
