// test-labels: slow integration
// test-timeout: 420
// Downloads through the eMule peer pipe from a real eMule peer: amuled (Debian's amule-daemon) in
// a network namespace of the test, sharing one file. A data manager made from the file's eD2k hash
// and a pipe with the eMule function table go through the handshake, the file requests, amuled's
// queue and accept; the test plays the dispatcher (every unit assigned once the pipe downloads)
// and the file must end verified and byte-equal. amuled sends 10,240-byte blocks; a file of three
// parts (the last of one byte) takes its part-hash set from amuled's 0x52, checked against the hash.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/emule/emule_pipe.h"
#include "engine/task/task.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;
using kxm_test::wait_until;

constexpr char kMarker[] = "EMULE_PIPE_AMULED_IN_NAMESPACE";
constexpr u16 kAmuledPort = 14662;

std::string amule_conf(const std::string& dir, const std::string& password_md5) {
    return "[eMule]\nNick=kxm-test-sharer\nPort=" + std::to_string(kAmuledPort) +
           "\nUDPPort=14672\nUDPEnable=1\nConnectToKad=0\nConnectToED2K=0\nAutoconnect=0\nReconnect=0\n"
           "FilterLanIPs=0\nMaxUpload=20000\nSlotAllocation=10000\nIncomingDir=" + dir +
           "/Incoming\nTempDir=" + dir + "/Temp\n"
           "[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=" + password_md5 + "\nECPort=14712\n"
           "[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
}

class EmulePipeAmuled : public EngineTest {
protected:
    // One download of `data` from amuled, through as many pipes as it takes (amuled may answer the
    // first with "no such file" while it still hashes its share). The received file's bytes.
    void download(const std::vector<u8>& data) {
        kxm_test::bring_loopback_up();
        int status = 0;
        kxm_test::run_command("command -v amuled", &status);
        ASSERT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";
        kxm_test::TempDir home;
        const std::string conf = home.file("conf");
        ASSERT_EQ(system(("mkdir -p '" + conf + "/Incoming' '" + conf + "/Temp'").c_str()), 0);
        const std::string shared = conf + "/Incoming/shared.bin";
        ASSERT_TRUE(kxm_test::write_file(shared, data));
        const std::string md5 = kxm_test::run_command("printf '%s' 'kxm test password' | md5sum").substr(0, 32);
        ASSERT_TRUE(kxm_test::write_file(conf + "/amule.conf", amule_conf(conf, md5)));
        kxm_test::ServerProcess amuled;
        ASSERT_TRUE(amuled.start({"amuled", "-c", conf, "-o"}, 170, home.file("amuled.out"),
                                 [] { return kxm_test::accepts_connections("127.0.0.1", kAmuledPort); }, 60000))
            << kxm_test::read_file_text(home.file("amuled.out"));
        const kxm_test::Ed2kHashes& hashes = kxm_test::ed2k_hashes_of(shared);

        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        kxm_test::TempDir dir;
        TASK task;
        memset(&task, 0, sizeof task);
        init_task(&task, TASK_KIND_EMULE);
        task.state = TASK_STATE_RUNNING;
        ED2K_LINK link = kxm_test::make_link("got.bin", data.size(), hashes.file_hash);
        EMULE_DATA_MANAGER* dm = nullptr;
        ASSERT_EQ(on_engine([&] { return emule_create_data_manager(&dm, &link, (dir.path() + "/").c_str(), &task); }),
                  SUCCESS);
        kxm_test::TestSource source;
        source.resource.client_id = inet_addr("127.0.0.1");
        source.resource.port = kAmuledPort;
        PIPE_INTERFACE iface = {};
        on_engine([&] {
            return pi_init_pipe_interface(&iface, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
        });
        const u32 units = compute_unit_num(data.size());
        const u32 parts = emule_get_part_count(data.size());
        auto all_verified = [&] {
            return on_engine([&] {
                       for (u32 p = 0; p < parts; ++p)
                           if (!emule_is_part_verified(dm, p)) return 0;
                       return 1;
                   }) == 1;
        };
        EMULE_PIPE* pipe = nullptr;
        for (int attempt = 0; attempt < 20 && !all_verified(); ++attempt) {
            ASSERT_EQ(on_engine([&] {
                          int ret = emule_pipe_create(&pipe, &iface, source.head(), dm);
                          return ret != SUCCESS ? ret : emule_pipe_open(pipe);
                      }),
                      SUCCESS);
            // The dispatcher's part: once downloading, every unit not yet in.
            bool assigned = false;
            wait_until([&] {
                const i32 state = on_engine([&] { return dp_get_state(&pipe->data_pipe); });
                if (state == PIPE_STATE_FAILED) return true;
                if (state == PIPE_STATE_DOWNLOADING && !assigned) {
                    assigned = true;
                    on_engine([&] {
                        RANGE_LIST wanted;
                        range_list_init(&wanted);
                        const RANGE whole = {0, units};
                        range_list_add_range(&wanted, &whole, nullptr, nullptr);
                        range_list_delete_range_list(&wanted, emule_get_recved_range_list(dm));
                        int ret = SUCCESS;
                        if (wanted.head != nullptr) ret = emule_pipe_change_ranges(pipe, &wanted.head->range, 0);
                        range_list_clear(&wanted);
                        return ret;
                    });
                }
                return all_verified();
            }, 120000);
            on_engine([&] { return emule_pipe_close(pipe); });
            if (!all_verified()) std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        EXPECT_TRUE(all_verified()) << kxm_test::read_file_text(home.file("amuled.out"));
        // The data reach the file once the record has flushed; the task's close does that.
        for (int i = 0; i < 100 && on_engine([&] { return static_cast<int>(dm->finished); }) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int closed = on_engine([&] { return emule_close_data_manager(dm); });
        if (closed == KX_ERR_PENDING) {
            ASSERT_TRUE(wait_until([&] { return on_engine([&] { return dm->close_pending == 0 ? 1 : 0; }) == 1; }));
            ASSERT_EQ(on_engine([&] { return emule_close_data_manager(dm); }), SUCCESS);
        }
        received_ = kxm_test::read_file_bytes(dir.path() + "/got.bin");
        if (received_.empty()) received_ = kxm_test::read_file_bytes(dir.path() + "/got.bin.qd");
        ASSERT_EQ(kx_uninit(), SUCCESS);
        amuled.stop();
    }
    std::vector<u8> received_;
};

TEST_F(EmulePipeAmuled, FiveMillionBytesByteEqual) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 280000);
    const std::vector<u8> data = kxm_test::random_bytes(5000000, 11);
    download(data);
    ASSERT_EQ(received_.size(), data.size());
    EXPECT_TRUE(received_ == data);
}

TEST_F(EmulePipeAmuled, ThreePartsTheLastOfOneByte) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 280000);
    const std::vector<u8> data = kxm_test::random_bytes(2 * EMULE_PART_SIZE + 1, 12);
    download(data);
    ASSERT_EQ(received_.size(), data.size());
    EXPECT_TRUE(received_ == data);
}

}  // namespace
