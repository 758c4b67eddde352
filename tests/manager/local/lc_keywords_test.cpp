// The poster-image keyword on a real task store: the task's type, its stored GCID and file name
// make the image URL, and what is missing is refused.
// test-labels: unit

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manager/core/mx_settings.h"
#include "manager/core/task_list.h"
#include "manager/local/lc_keywords.h"
#include "tests/manager/core/record_env.h"
#include "tests/support/manager_driver.h"

using namespace store_test;

namespace {

// Each test gets its own settings home and record store. A request goes through ask() as a
// parameter string, and the reply text is compared whole or by the part that matters.
class PosterKeyword : public RecordTest {
protected:
    // The home has to exist before the settings are initialized, and both precede the base
    // fixture; TearDown undoes the steps in reverse order.
    void SetUp() override {
        home_ = std::make_unique<kxm_test::KxmHome>();
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
        RecordTest::SetUp();
        dt_set_is_task_loaded(1);  // as after the start-up's loading
    }
    void TearDown() override {
        // The flag is process-wide, so it is cleared before the store goes away and the next test
        // starts unloaded.
        dt_set_is_task_loaded(0);
        RecordTest::TearDown();
        mx_settings_uninitialize();
        home_.reset();
    }

    // A task of the type with the GCID (20 bytes; empty for none) and the file name; a URL or eMule
    // task is stored, the others only need to be known.
    std::unique_ptr<FullTask> stored(u32 type, const std::string& gcid, const std::string& name) {
        auto task = std::make_unique<FullTask>(type, download_dir(), name, dt_get_task_id());
        // Other types return here without a store record, so a query for them can be answered only
        // from what is known of the task in memory.
        if (type != DT_TASK_TYPE_URL && type != DT_TASK_TYPE_EMULE) return task;
        task->set_url("http://127.0.0.1/" + name);
        EXPECT_EQ(dt_add_task_to_file(&task->task), SUCCESS);
        if (!gcid.empty()) {
            // The call takes no length, so a non-empty gcid must hold the full 20 bytes.
            EXPECT_EQ(dt_save_p2sp_task_gcid_to_file(&task->task, reinterpret_cast<const u8*>(gcid.data())), SUCCESS);
        }
        return task;
    }
    // `size` is appended straight after the id, so it must begin with '&'.
    static std::string ask(u32 task_id, const std::string& size = "&width=320&height=240") {
        char body[1124] = {};
        u32 room = sizeof body;
        const std::string params = "task_id=" + std::to_string(task_id) + size;
        // A refusal also returns SUCCESS; its code is in the body, as in "[102434]".
        EXPECT_EQ(lc_process_query_poster_url_cmd(params.c_str(), body, &room), SUCCESS);
        return body;
    }

    std::unique_ptr<kxm_test::KxmHome> home_;
};

const std::string kGcidA(std::string("\xAA\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\xFF", 20));
const std::string kGcidHexA = "AA0102030405060708090A0B0C0D0E0F101112FF";
// Built with explicit counts because the 19 zero bytes would end a C string; in hex it is 70
// followed by 38 zeros.
const std::string kGcid7(std::string("\x70", 1) + std::string(19, '\x00'));

TEST_F(PosterKeyword, UrlOfTheImageServerOfTheContent) {
    const auto url = stored(DT_TASK_TYPE_URL, kGcidA, "film.part1.MKV");
    // The suffix is what follows the last dot, with its case kept: film.part1.MKV gives MKV, not
    // part1.MKV.
    EXPECT_EQ(ask(url->task.info->task_id),
              "[ 0, \"http:\\/\\/i0.localhost\\/vimg?g=" + kGcidHexA + "&si=MKV&s=320X240\" ]")
        << "server (0xA0 >> 4) % 5 = 0";
    const auto emule = stored(DT_TASK_TYPE_EMULE, kGcid7, "song.mp3");
    const std::string server2 = "[ 0, \"http:\\/\\/i2.localhost\\/vimg?g=70" + std::string(38, '0') +
                                "&si=mp3&s=1X2\" ]";
    // The first byte 0x70 gives 7 from its high four bits, hence host i2.
    EXPECT_EQ(ask(emule->task.info->task_id, "&height=2&width=1"), server2) << "7 % 5 = 2; parameters in any order";

    const auto long_suffix = stored(DT_TASK_TYPE_URL, kGcidA, "a." + std::string(40, 's'));
    // The closing "&s=" makes the match exact: a 32nd 's' would fail it.
    EXPECT_NE(ask(long_suffix->task.info->task_id).find("&si=" + std::string(31, 's') + "&s="), std::string::npos)
        << "the suffix is cut to 31 characters";

    // The new domain applies to the next request without a restart, and the i0 prefix stays.
    ASSERT_EQ(mx_settings_set_str_item("local_control.poster_domain", "posters.box.lan"), SUCCESS);
    EXPECT_NE(ask(url->task.info->task_id).find("http:\\/\\/i0.posters.box.lan\\/vimg?g="), std::string::npos);
}

TEST_F(PosterKeyword, WhatCannotMakeAnImageUrlIsRefused) {
    const auto bt = stored(DT_TASK_TYPE_BT, "", "album");
    const auto tcid = stored(DT_TASK_TYPE_TCID, "", "b.iso");
    const auto no_gcid = stored(DT_TASK_TYPE_URL, "", "c.mkv");
    // This task has a GCID, so the missing dot in its name is the sole reason for refusal.
    const auto no_suffix = stored(DT_TASK_TYPE_URL, kGcidA, "README");
    EXPECT_EQ(ask(bt->task.info->task_id), "[102435]");
    EXPECT_EQ(ask(tcid->task.info->task_id), "[102435]");
    EXPECT_EQ(ask(no_gcid->task.info->task_id), "[1624]");
    EXPECT_EQ(ask(no_suffix->task.info->task_id), "[1624]");
    // No task was made with this id; an unknown task gets a different code from a known one of an
    // unsuitable type.
    EXPECT_EQ(ask(999), "[102434]");
    EXPECT_EQ(ask(no_gcid->task.info->task_id, "&width=320"), "[1624]");
}

}  // namespace
