// Helpers of the control-side tests that need a disk: the manager started with one folder as its
// disk C (its store open and its tasks loaded), a folder outside every volume for canaries, and the
// disk's store read with the sqlite3 tool.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "manager/core/disk_detector.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_list.h"
#include "tests/support/control_env.h"

namespace control_test {

// A JSON string holding the text, for requests built in tests.
inline std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The text as a json-c reply writes it: quoted, '/' as "\/".
inline std::string as_reply_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out + "\"";
}

inline std::atomic<u32> g_volume_now{1000};
inline u32 volume_now() { return g_volume_now.load(); }

class VolumeTest : public ControlTest {
protected:
    void before_start() override {
        mx_clock_set_source_for_test(volume_now);
        std::filesystem::create_directories(disk());
        std::filesystem::create_directories(outside());
        ASSERT_TRUE(kxm_test::write_file(home_.cfg("quillon_mounts.cfg"), kxm_test::mount_filter_text({disk()})));
    }
    void SetUp() override {
        ControlTest::SetUp();
        driver_.run([] {
            g_volume_now += 3;  // the detector runs once 2 s have passed
            disk_detector_routine();
        });
        bool loaded = false;
        for (int i = 0; i < 200 && !loaded; ++i) {
            loaded = driver_.call([] { return dt_is_task_loaded() == 1 && dt_is_inited_completely() == 1; });
            if (!loaded) usleep(10000);
        }
        ASSERT_TRUE(loaded);
        link_ = home_.runtime("volumes/C:");
        ASSERT_TRUE(std::filesystem::is_symlink(link_)) << link_;
    }

    void TearDown() override {
        ControlTest::TearDown();
        mx_clock_set_source_for_test(nullptr);
    }

    // The disk folder (what volume C links to) and a folder outside every volume.
    std::string disk(const std::string& name = "") const { return files_.file("disk" + (name.empty() ? "" : "/" + name)); }
    std::string outside(const std::string& name = "") const {
        return files_.file("outside" + (name.empty() ? "" : "/" + name));
    }
    // A row count of the disk's store, through the sqlite3 tool.
    std::string sql(const std::string& query) const {
        return kxm_test::run_command("sqlite3 '" + disk("QuillonDB/quillon.db") + "' \"" + query + "\"");
    }
    kxm_test::TempDir files_;
    std::string link_;
};

}  // namespace control_test
