// test-labels: integration
// A download's data on the disk, watched through a recording file layer (the embedder's pwrite,
// data-sync and rename slots) while the engine fetches a file from nginx on 127.0.0.1 without a
// hub: writes do not sync, yet every resume record that claims units is saved after a data sync
// that covers them, and the final rename comes after the last sync. The block hashes the engine
// makes itself give the file's GCID, and with one connection no byte is read back for them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "engine/data/resume_record.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::NginxServer;
using kxm_test::TempDir;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string path_of_fd(u32 fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%u", fd);
    char target[4096] = {};
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Byte spans, merged.
class Spans {
public:
    void add(u64 start, u64 end) {
        auto it = spans_.upper_bound(start);
        if (it != spans_.begin() && std::prev(it)->second >= start) --it;
        while (it != spans_.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            it = spans_.erase(it);
        }
        spans_[start] = end;
    }
    bool covers(u64 start, u64 end) const {
        auto it = spans_.upper_bound(start);
        if (it == spans_.begin()) return false;
        --it;
        return it->first <= start && it->second >= end;
    }
    bool covers_all(const Spans& other) const {
        for (const auto& s : other.spans_)
            if (!covers(s.first, s.second)) return false;
        return true;
    }

private:
    std::map<u64, u64> spans_;
};

// What the file layer saw, from every thread that called it.
struct Disk {
    std::mutex lock;
    std::map<std::string, Spans> written;  // per data file (".qd"): bytes of completed writes
    std::map<std::string, Spans> synced;   // ... covered by a completed data sync
    std::map<std::string, u64> size;       // the file size each record names
    u64 read_back = 0;                     // bytes read from a data file
    u32 claiming_saves = 0;                // record saves that claimed units
    u32 final_renames = 0;
    std::string failure;  // the first broken rule
    void fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }
};
Disk* g_disk = nullptr;

int record_pwrite(u32 fd, const void* data, u32 length, u64 offset, u32* out_written) {
    const ssize_t put = pwrite(static_cast<int>(fd), data, length, static_cast<off_t>(offset));
    if (put < 0) return errno;
    *out_written = static_cast<u32>(put);
    const std::string path = path_of_fd(fd);
    if (ends_with(path, ".qd")) {
        std::lock_guard<std::mutex> hold(g_disk->lock);
        g_disk->written[path].add(offset, offset + static_cast<u64>(put));
    }
    return SUCCESS;
}

int record_pread(u32 fd, void* buffer, u32 size, u64 offset, u32* out_read) {
    const ssize_t got = pread(static_cast<int>(fd), buffer, size, static_cast<off_t>(offset));
    if (got < 0) return errno;
    *out_read = static_cast<u32>(got);
    if (ends_with(path_of_fd(fd), ".qd")) {
        std::lock_guard<std::mutex> hold(g_disk->lock);
        g_disk->read_back += static_cast<u64>(got);
    }
    return SUCCESS;
}

// A record about to be renamed into place claims units: each must be on the disk already.
void check_record(const std::string& record_tmp) {
    RESUME_RECORD rec;
    resume_record_init(&rec);
    if (resume_record_load(record_tmp.c_str(), &rec) != SUCCESS) {
        g_disk->fail("a saved record does not load: " + record_tmp);
        resume_record_clear(&rec);
        return;
    }
    const std::string data = record_tmp.substr(0, record_tmp.size() - strlen(".cfg.tmp"));
    const Spans& synced = g_disk->synced[data];
    bool claims = false;
    for (const RANGE_NODE* n = rec.writed_range_list.head; n != nullptr; n = n->next) {
        claims = true;
        const u64 start = static_cast<u64>(n->range.index) * DATA_UNIT_SIZE;
        u64 end = (static_cast<u64>(n->range.index) + n->range.num) * DATA_UNIT_SIZE;
        if (rec.file_size != 0 && end > rec.file_size) end = rec.file_size;
        if (!synced.covers(start, end))
            g_disk->fail("a record claims units " + std::to_string(n->range.index) + "+" +
                         std::to_string(n->range.num) + " no sync covered");
    }
    if (claims) g_disk->claiming_saves++;
    resume_record_clear(&rec);
}

int record_data_sync(u32 fd) {
    const std::string path = path_of_fd(fd);
    Spans covered;
    {
        std::lock_guard<std::mutex> hold(g_disk->lock);
        if (ends_with(path, ".qd.cfg.tmp")) check_record(path);
        covered = g_disk->written[path];  // what is written when the sync starts is what it covers
    }
    if (fdatasync(static_cast<int>(fd)) != 0 && errno != EINVAL) return errno;
    if (ends_with(path, ".qd")) {
        std::lock_guard<std::mutex> hold(g_disk->lock);
        g_disk->synced[path] = covered;
    }
    return SUCCESS;
}

int record_rename(const char* from, const char* to) {
    {
        std::lock_guard<std::mutex> hold(g_disk->lock);
        const std::string old_path = from;
        if (ends_with(old_path, ".qd")) {
            g_disk->final_renames++;
            if (!g_disk->synced[old_path].covers_all(g_disk->written[old_path]))
                g_disk->fail("the final rename came before a sync of every write");
        }
    }
    if (access(to, F_OK) == 0) return -1;
    return rename(from, to) == 0 ? SUCCESS : errno;
}

class DataManagerDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
        nginx_ = std::make_unique<NginxServer>(std::vector<NginxServer::Site>(1));
        ASSERT_TRUE(nginx_->ok());
        g_disk = &disk_;
        embedder_.fill(CI_FILE_PWRITE, record_pwrite);
        embedder_.fill(CI_FILE_PREAD, record_pread);
        embedder_.fill(CI_FILE_DATA_SYNC, record_data_sync);
        embedder_.fill(CI_RENAME, record_rename);
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        // No hub runs here: its queries fail at once and the data manager makes the ids itself.
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n"));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        started_ = true;
    }
    void TearDown() override {
        if (started_) kx_uninit();
        setting_cfg_dir(nullptr);
        g_disk = nullptr;
    }

    // Fetches the file with at most `connections` connections; the task's GCID when it succeeds.
    std::string download(const std::string& name, u32 connections) {
        EXPECT_EQ(kx_set_max_task_connection(connections), SUCCESS);
        const std::string url = nginx_->url(0, "/" + name);
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        TASK_INFO info{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING) break;
            yb_sleep(50);
        }
        EXPECT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << info.failure_code;
        u8 gcid[20] = {};
        EXPECT_EQ(kx_get_task_gcid(id, gcid), SUCCESS);
        kx_stop_task(id);
        kx_delete_task(id);
        return cid_oracle::hex_of(gcid, sizeof gcid);
    }

    std::unique_ptr<NginxServer> nginx_;
    Disk disk_;
    kxm_test::ScopedEmbedder embedder_;
    TempDir cfg_;
    TempDir downloads_;
    bool started_ = false;
};

TEST_F(DataManagerDisk, RecordsClaimOnlySyncedUnitsAndTheRenameFollowsTheLastSync) {
    const std::string name = "durable.bin";
    const u64 size = 48ull * 1048576 + 1000;  // a short last unit
    ASSERT_TRUE(kxm_test::write_file(nginx_->file(name), kxm_test::random_bytes(size, 65)));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx_->file(name), false);
    // Five connections: blocks whose data reaches the disk out of order are read back in part.
    EXPECT_EQ(download(name, 5), ids.gcid);
    EXPECT_EQ(kxm_test::read_file_bytes(downloads_.path() + "/" + name), kxm_test::read_file_bytes(nginx_->file(name)));
    std::lock_guard<std::mutex> hold(disk_.lock);
    EXPECT_EQ(disk_.failure, "");
    EXPECT_GT(disk_.claiming_saves, 0u) << "no record claimed anything: the order was not watched";
    EXPECT_EQ(disk_.final_renames, 1u);
}

TEST_F(DataManagerDisk, OneConnectionHashesEveryBlockAsItIsWritten) {
    const std::string name = "streamed.bin";
    const u64 size = 40ull * 1048576;
    ASSERT_TRUE(kxm_test::write_file(nginx_->file(name), kxm_test::random_bytes(size, 66)));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx_->file(name), false);
    EXPECT_EQ(download(name, 1), ids.gcid);
    std::lock_guard<std::mutex> hold(disk_.lock);
    EXPECT_EQ(disk_.failure, "");
    // Only the content id's three samples of 20480 bytes are read, each at most two units.
    EXPECT_LE(disk_.read_back, 6u * DATA_UNIT_SIZE) << "blocks were read back";
}

}  // namespace
