// The data side's module start for the engine-core tests: platform layer, a settings store in a
// scratch folder, range lists, the range-buffer SLAB and the buffer pool; torn down in reverse.
#pragma once

#include <gtest/gtest.h>

#include "engine/data/data_buffer.h"
#include "engine/data/data_receiver.h"
#include "engine/data/range_data_buffer.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace kxm_test {

class DataSideEnv {
public:
    // Settings given here are stored before the modules read theirs.
    void start(const std::vector<std::pair<const char*, int>>& settings = {}) {
        ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(settings_initialize(), SUCCESS);
        for (const auto& s : settings) ASSERT_EQ(settings_set_int_item(s.first, s.second), SUCCESS);
        ASSERT_EQ(init_range_module(), SUCCESS);
        ASSERT_EQ(get_data_receiver_cfg_parameter(), SUCCESS);
        ASSERT_EQ(get_data_buffer_cfg_parameter(), SUCCESS);
        ASSERT_EQ(init_range_data_buffer_slab(), SUCCESS);
        ASSERT_EQ(dm_data_buffer_init(), SUCCESS);
        started_ = true;
    }
    void stop() {
        if (!started_) return;
        started_ = false;
        dm_data_buffer_set_exhausted_handler(nullptr);
        EXPECT_EQ(destroy_range_data_buffer_slab(), SUCCESS);
        EXPECT_EQ(dm_data_buffer_unint(), SUCCESS);
        uninit_range_module();
        settings_uninitialize();
    }
    ~DataSideEnv() { stop(); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    bool started_ = false;
};

}  // namespace kxm_test
