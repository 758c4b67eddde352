// Helpers of the disk tests: kxm started the normal way (kxm_init beside a scripted engine) with
// the detector's seams in the test's hands (a mount table file the test writes, mount sizes it
// chooses, a clock it moves), folders as disks, and what the test reads back: links, partition ids,
// open stores and the reloads the stores asked for.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "manager/core/disk_detector.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "manager/core/task_info.h"
#include "manager/core/task_store.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace disk_test {

using namespace kxm_test;

constexpr u64 kGiB = 1ULL << 30;
const std::regex kPartitionIdFormat("^[0-9A-F]{12}\\|[0-9]+\\|[0-9]+$");
const char kMacDigits[] = "0200000ABEEF";  // of the MAC address the fixture gives

// Sizes by mount point for the statfs seam (a point not listed fails with ENOENT), and every
// point it was asked about.
struct FakeSizes {
    static std::mutex lock;
    static std::map<std::string, u64> sizes;
    static std::vector<std::string> asked;

    static int size_of(const char* mount_point, u64* total) {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back(mount_point);
        auto found = sizes.find(mount_point);
        if (found == sizes.end()) return ENOENT;
        *total = found->second;
        return SUCCESS;
    }
    static void set(const std::string& mount_point, u64 bytes) {
        std::lock_guard<std::mutex> guard(lock);
        sizes.insert_or_assign(mount_point, bytes);
    }
    static bool was_asked(const std::string& mount_point) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& point : asked) {
            if (point == mount_point) return true;
        }
        return false;
    }
    static void reset() {
        std::lock_guard<std::mutex> guard(lock);
        sizes.clear();
        asked.clear();
    }
};
inline std::mutex FakeSizes::lock;
inline std::map<std::string, u64> FakeSizes::sizes;
inline std::vector<std::string> FakeSizes::asked;

// The manager's clock, moved by the test only.
inline std::atomic<u32> g_now{1000};
inline u32 fake_now() { return g_now.load(); }

// Store reloads asked for through the task hooks.
inline std::atomic<int> g_reloads{0};
inline int count_reload() {
    g_reloads++;
    return SUCCESS;
}

// The mount point as the kernel's table writes it: space, tab, line feed and backslash escaped.
inline std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "\\040";
        else if (c == '\t') out += "\\011";
        else if (c == '\n') out += "\\012";
        else if (c == '\\') out += "\\134";
        else out += c;
    }
    return out;
}

inline std::string table_line(const std::string& mount_point, const std::string& device = "tmpfs") {
    return device + " " + escaped(mount_point) + " tmpfs rw,relatime 0 0";
}

inline std::string real_path(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

inline std::string link_target(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Everything the detector's tests need around one kxm run.
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSizes::reset();
        dd_set_mount_table_path_for_test(table_path().c_str());
        dd_set_statfs_size_for_test(FakeSizes::size_of);
        mx_clock_set_source_for_test(fake_now);
        g_reloads = 0;
        DT_TASK_HOOKS hooks{};
        hooks.reload_tasks = count_reload;
        dt_set_task_hooks(&hooks);
        write_table({});
        // A fixed MAC address, so partition ids are known and made on machines without eth0 too.
        ASSERT_TRUE(write_file(mac_file_, "02:00:00:0a:be:ef\n"));
        yb_peer_id_set_address_file_for_test(mac_file_.c_str());
    }

    void TearDown() override {
        kxm_uninit();
        dt_uninit_task_store();  // the manager thread has ended
        dt_set_task_hooks(nullptr);
        dd_set_mount_table_path_for_test(nullptr);
        dd_set_statfs_size_for_test(nullptr);
        mx_clock_set_source_for_test(nullptr);
        yb_peer_id_set_address_file_for_test(nullptr);
    }

    // Writes the mount filter and starts kxm; its detector has run its first pass when this returns.
    void start(const std::string& filter = default_mount_filter_text()) {
        ASSERT_TRUE(write_file(home_.cfg("quillon_mounts.cfg"), filter));
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
        ASSERT_TRUE(driver_.attached());
        pass();
    }

    std::string table_path() const { return home_.root() + "/mounts"; }
    // The mount table, replaced whole the way the kernel's changes: at once.
    void write_table(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        ASSERT_TRUE(write_file(table_path() + ".new", text));
        ASSERT_EQ(rename((table_path() + ".new").c_str(), table_path().c_str()), 0);
    }
    // A folder to act as a mount point, of the given size for the statfs seam.
    std::string disk(const std::string& name, u64 bytes = 8 * kGiB) {
        const std::string path = home_.root() + "/disks/" + name;
        std::filesystem::create_directories(path);
        FakeSizes::set(path, bytes);
        return path;
    }

    // Moves the clock on and runs a detector tick on the manager thread (kNotRun when it did not).
    static constexpr int kNotRun = -99;
    int pass(u32 seconds = 3) {
        int result = kNotRun;
        driver_.run(
            [&] {
                g_now += seconds;
                result = disk_detector_routine();
            },
            10000);
        return result;
    }

    std::string volumes() const { return home_.runtime("volumes"); }
    std::string link(char letter) const { return volumes() + "/" + std::string(1, letter) + ":"; }
    // Letter -> link target of every entry in the links folder.
    std::map<char, std::string> links() const {
        std::map<char, std::string> found;
        DIR* dir = opendir(volumes().c_str());
        if (dir == nullptr) return found;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            found[entry->d_name[0]] = link_target(volumes() + "/" + entry->d_name);
        }
        closedir(dir);
        return found;
    }
    // True while this process holds the task store of the disk open.
    static bool store_open(const std::string& disk_path) {
        const std::string db = real_path(disk_path) + "/QuillonDB/quillon.db";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const std::string target = link_target(entry.path().string());
            if (target.compare(0, db.size(), db) == 0) return true;
        }
        return false;
    }
    static std::string partition_id(const std::string& disk_path) {
        return read_file_text(disk_path + "/QuillonDB/uuid");
    }

    KxmHome home_;
    FakeEngine engine_;
    ManagerDriver driver_;
    const std::string mac_file_ = home_.root() + "/address";  // the seam keeps the pointer
};

}  // namespace disk_test
