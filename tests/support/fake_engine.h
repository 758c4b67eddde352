// A scripted engine for manager tests: while a FakeEngine lives, every engine call the manager
// makes (the ikx_ forwarders and the calls without one) comes here instead of the real engine. It
// records each call with its arguments and answers from per-call scripts: queued results, task ids
// for creates, and per-task snapshots. Calls may come from any thread; the test reads the record
// while they run.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "manager/core/mx_engine_api.h"
#include "platform/types.h"

namespace kxm_test {

// One call as the engine saw it: the engine API name ("kx_start_task") and the arguments in order,
// as text: numbers in decimal, 20-byte ids in lower-case hex, texts as far as their given length,
// "<null>" for a null pointer. A KX_TASK_RESOURCE is spread into its words and texts.
struct EngineCall {
    std::string name;
    std::vector<std::string> args;
};

class FakeEngine {
public:
    // Installs itself as the engine; one at a time.
    FakeEngine();
    // Puts the real engine back.
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Each call of `name` answers the next queued result; with none queued, the default: 0 unless
    // set_default_result changed it, and for the queries the engine's answer when the script holds
    // no data (kx_get_task_info and kx_get_bt_file_info 4107, kx_get_task_file_name 4202,
    // kx_get_task_tcid 4205, kx_get_task_gcid 4211). kx_init answers 3672 while running and
    // kx_uninit -1 while not, before any script.
    void push_result(const std::string& name, int result);
    void set_default_result(const std::string& name, int result);
    // Successful creates hand out this id and count up from it (1 at the start).
    void set_next_task_id(u32 id);
    // The text kx_get_version gives ("1.12.2.0" at the start); null makes it answer null.
    void set_version(const char* text);

    // Snapshots of kx_get_task_info for a task: each call takes the next, the last one repeats.
    template <typename Info>
    void push_task_info(u32 task_id, const Info& info) {
        push_snapshot(task_key(task_id), &info, sizeof(info));
    }
    // The same for kx_get_bt_file_info of one sub-file.
    template <typename Info>
    void push_bt_file_info(u32 task_id, i32 file_index, const Info& info) {
        push_snapshot(file_key(task_id, file_index), &info, sizeof(info));
    }
    // Replaces what kx_get_bt_file_info gives for one sub-file from the next call on.
    template <typename Info>
    void set_bt_file_info(u32 task_id, i32 file_index, const Info& info) {
        replace_snapshot(file_key(task_id, file_index), &info, sizeof(info));
    }
    void set_task_file_name(u32 task_id, const std::string& name);
    void set_task_tcid(u32 task_id, const std::vector<u8>& cid);
    void set_task_gcid(u32 task_id, const std::vector<u8>& gcid);
    // BitTorrent queries of the cloud accelerators: the accelerated sub-files
    // (kx_get_bt_acc_file_index, 4116 when none is set), a sub-file's ids and size
    // (kx_get_bt_file_index_info, 4105 when not set), the torrent summary
    // (kx_get_bt_task_torrent_info, 4107 when not set; its index array is the caller's to free)
    // and the magnet flag (kx_get_bt_magnet_torrent_seed_downloaded, 0 when not set).
    void set_bt_acc_files(u32 task_id, const std::vector<u32>& indexes);
    void set_bt_file_ids(u32 task_id, u32 index, const std::vector<u8>& cid, const std::vector<u8>& gcid, u64 size);
    void set_bt_torrent(u32 task_id, const std::string& title, const std::vector<u8>& info_hash,
                        const std::vector<u32>& wanted);
    void set_magnet_seed_downloaded(u32 task_id, u32 done);
    // The channel figures: kx_get_hsc_info's VIP-hub bytes and speed, kx_get_nimbo_info's summary
    // (4107 when not set).
    void set_hsc_figures(u32 task_id, u64 bytes, u32 speed);
    void set_nimbo_figures(u32 task_id, u64 bytes, u32 speed);
    // Calls the status notice the manager installed with kx_set_notify_kxm_scheduler, as the engine
    // does when a download's data reaches a final status (no data manager). False when none is set.
    bool notify_status(int status) {
        DM_STATUS_HOOK hook = status_hook_.load();
        if (hook == nullptr) return false;
        hook(nullptr, status);
        return true;
    }

    bool running() const;
    std::vector<EngineCall> calls() const;
    std::vector<EngineCall> calls(const std::string& name) const;
    size_t count(const std::string& name) const;
    void clear_calls();

    // Used by the engine table's entries.
    struct Access;

private:
    using SnapshotKey = std::pair<u32, i32>;
    static SnapshotKey task_key(u32 task_id) { return {task_id, -2}; }
    static SnapshotKey file_key(u32 task_id, i32 file_index) { return {task_id, file_index}; }
    void push_snapshot(SnapshotKey key, const void* data, size_t size);
    void replace_snapshot(SnapshotKey key, const void* data, size_t size);

    mutable std::mutex lock_;
    std::vector<EngineCall> calls_;
    std::map<std::string, std::deque<int>> queued_;
    std::map<std::string, int> defaults_;
    std::map<SnapshotKey, std::deque<std::vector<u8>>> snapshots_;
    std::map<u32, std::string> file_names_;
    std::map<u32, std::vector<u8>> tcids_;
    std::map<u32, std::vector<u8>> gcids_;
    struct BtFileIds {
        std::vector<u8> cid;
        std::vector<u8> gcid;
        u64 size = 0;
    };
    struct BtTorrent {
        std::string title;
        std::vector<u8> info_hash;
        std::vector<u32> wanted;
    };
    std::map<u32, std::vector<u32>> bt_acc_files_;
    std::map<std::pair<u32, u32>, BtFileIds> bt_file_ids_;
    std::map<u32, BtTorrent> bt_torrents_;
    std::map<u32, u32> magnet_seeds_;
    std::map<u32, std::pair<u64, u32>> hsc_figures_;
    std::map<u32, std::pair<u64, u32>> nimbo_figures_;
    u32 next_task_id_ = 1;
    bool running_ = false;
    bool has_version_ = true;
    std::string version_ = "1.12.2.0";
    std::atomic<DM_STATUS_HOOK> status_hook_{nullptr};
    MX_ENGINE_TABLE table_{};
};

}  // namespace kxm_test
