// test-labels: slow integration
// test-timeout: 420
// ed2k downloads through the engine API from a real eMule peer: amuled (Debian's amule-daemon) in a
// network namespace of the test shares a file of three parts (the last of one byte); a task made
// by kx_create_emule_task from the file's link with amuled as its "sources," entry runs to success
// and the file is byte-equal. The task took amuled's part-hash set (checked against the file hash)
// and verified every part before it succeeded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/task/emule_task.h"
#include "engine/task/task_manager.h"
#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;
using kxm_test::wait_until;

constexpr char kMarker[] = "EMULE_TASK_AMULED_IN_NAMESPACE";

class EmuleTaskAmuled : public EngineTest {};

TEST_F(EmuleTaskAmuled, ThreePartsFromTheLinkSourceByteEqual) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 400000);
    kxm_test::bring_loopback_up();
    int status = 0;
    kxm_test::run_command("command -v amuled", &status);
    ASSERT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";
    kxm_test::TempDir home;
    kxm_test::AmuledConfig conf;
    conf.home = home.file("amule");
    const std::vector<u8> data = kxm_test::random_bytes(2 * EMULE_PART_SIZE + 1, 87);
    ASSERT_EQ(system(("mkdir -p '" + conf.home + "/Incoming'").c_str()), 0);
    const std::string shared = conf.home + "/Incoming/three.bin";
    ASSERT_TRUE(kxm_test::write_file(shared, data));
    kxm_test::ServerProcess amuled;
    ASSERT_TRUE(kxm_test::start_amuled(conf, &amuled)) << kxm_test::read_file_text(conf.home + "/amuled.out");
    const kxm_test::Ed2kHashes& hashes = kxm_test::ed2k_hashes_of(shared);

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    kxm_test::TempDir dir;
    const std::string link = kxm_test::ed2k_link_of("three.bin", data.size(), hashes.file_hash,
                                                    {"127.0.0.1:" + std::to_string(conf.port)});
    u32 id = 0;
    ASSERT_EQ(kxm_test::create_emule_task(link, dir.path(), "", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    // amuled may answer the first requests with "no such file" while it still hashes its share: the
    // source is tried again, so only the end state matters here.
    // The set is held while the parts are checked; the finished file's close lets it go.
    std::vector<u8> used;
    auto capture = [&](std::vector<u8>* out) {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) != SUCCESS) return -1;
        const u8* bytes = nullptr;
        u32 length = 0;
        emule_get_part_hash(reinterpret_cast<EMULE_TASK*>(task)->data_manager, &bytes, &length);
        if (bytes != nullptr) out->assign(bytes, bytes + length);
        return 0;
    };
    TASK_INFO info{};
    wait_until([&] {
        info = kxm_test::task_info_of(id);
        if (used.empty()) on_engine([&] { return capture(&used); });
        return info.state == TASK_STATE_SUCCESS || info.state == TASK_STATE_FAILED;
    }, 300000);
    // The bytes the task had: a download that stopped short tells a stalled peer from one never reached.
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS))
        << "failure " << info.failure_code << " with " << info.downloaded_bytes << " of " << data.size()
        << " bytes\n" << kxm_test::read_file_text(conf.home + "/amuled.out");
    EXPECT_EQ(info.file_size, data.size());
    const int verified = on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) != SUCCESS) return -1;
        EMULE_DATA_MANAGER* dm = reinterpret_cast<EMULE_TASK*>(task)->data_manager;
        for (u32 p = 0; p < emule_get_part_count(data.size()); ++p)
            if (!emule_is_part_verified(dm, p)) return -2;
        return 0;
    });
    EXPECT_EQ(verified, 0) << "every part verified";
    EXPECT_EQ(used, hashes.part_hashes) << "amuled's part-hash set";
    EXPECT_TRUE(kxm_test::read_file_bytes(dir.path() + "/three.bin") == data);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    amuled.stop();
}

}  // namespace
