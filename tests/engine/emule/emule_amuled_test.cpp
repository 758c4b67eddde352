// test-labels: slow integration
// A real eMule peer: amuled (Debian's amule-daemon) started by the test in a network namespace of
// its own with a configuration written here (ports away from 4661/4662, no KAD or server, external
// connections on with a password's MD5, no obfuscation) and one shared file. A pipe device reaches
// it by the connect choice (client id 127.0.0.1, a high id) and sends the local peer's hello as the
// client protocol builds it; amuled's hello answer (0xE3 0x4C, old-style tags with u16 name lengths)
// reaches the handler whole and its tags read, the configured nickname among them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/emule/emule_local_peer.h"
#include "platform/settings.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;
using kxm_test::PipeRecord;
using kxm_test::TestPipe;
using kxm_test::wait_until;

constexpr char kMarker[] = "EMULE_AMULED_IN_NAMESPACE";
constexpr u16 kAmuledPort = 14662;
constexpr char kNickname[] = "amuled-of-the-test";

// The hello of the local peer: u8 16, user hash, client id, 0xFFFF for a low id (0 for a high
// one), the hello tags (u32 count), then no server (0 and 0).
int send_hello(EMULE_PIPE* pipe) {
    const EMULE_LOCAL_PEER* me = emule_get_local_peer();
    const u32 body = 1 + 16 + 4 + 2 + emule_tag_list_size(&me->hello_tags) + 6;
    void* block = nullptr;
    int ret = yb_malloc(5 + 1 + body, &block);
    if (ret != SUCCESS) return ret;
    char* cursor = static_cast<char*>(block);
    i32 remaining = static_cast<i32>(5 + 1 + body);
    yb_set_int8(&cursor, &remaining, static_cast<char>(EMULE_PROTOCOL_EDONKEY));
    yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(1 + body));
    yb_set_int8(&cursor, &remaining, 0x01);
    yb_set_int8(&cursor, &remaining, 16);
    yb_set_bytes(&cursor, &remaining, me->user_hash, 16);
    yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(me->client_id));
    yb_set_int16_to_lt(&cursor, &remaining, static_cast<i16>(me->client_id < EMULE_HIGH_ID_MIN ? 0xFFFF : 0));
    ret = emule_tag_list_to_buffer(const_cast<EMULE_TAG_LIST*>(&me->hello_tags), &cursor, &remaining);
    if (ret == SUCCESS) ret = yb_set_int32_to_lt(&cursor, &remaining, 0);
    if (ret == SUCCESS) ret = yb_set_int16_to_lt(&cursor, &remaining, 0);
    if (ret == SUCCESS && remaining != 0) ret = -1;
    if (ret == SUCCESS) ret = emule_pipe_device_send(pipe->device, static_cast<char*>(block), 5 + 1 + body);
    if (ret != SUCCESS) yb_free(block);
    return ret;
}

int hello_on_connect(EMULE_PIPE* pipe) {
    kxm_test::TestHandlers::connected(pipe);
    return send_hello(pipe);
}

std::string amule_conf(const std::string& dir, const std::string& password_md5) {
    return "[eMule]\nNick=" + std::string(kNickname) + "\nPort=" + std::to_string(kAmuledPort) +
           "\nUDPPort=14672\nUDPEnable=1\nConnectToKad=0\nConnectToED2K=0\nAutoconnect=0\nReconnect=0\n"
           "FilterLanIPs=0\nIncomingDir=" + dir + "/Incoming\nTempDir=" + dir + "/Temp\n"
           "[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=" + password_md5 + "\nECPort=14712\n"
           "[Obfuscation]\nIsClientCryptLayerSupported=0\nIsCryptLayerRequested=0\nIsClientCryptLayerRequired=0\n";
}

using EmuleAmuled = EngineTest;

TEST_F(EmuleAmuled, HelloAnswerOfARealPeerReachesTheHandler) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-n"}, kMarker, 180000);
    kxm_test::bring_loopback_up();
    int status = 0;
    kxm_test::run_command("command -v amuled", &status);
    ASSERT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";

    kxm_test::TempDir home;
    const std::string conf = home.file("conf");
    ASSERT_EQ(system(("mkdir -p '" + conf + "/Incoming' '" + conf + "/Temp'").c_str()), 0);
    ASSERT_TRUE(kxm_test::write_file(conf + "/Incoming/shared.bin", kxm_test::random_bytes(100000, 7)));
    const std::string md5 = kxm_test::run_command("printf '%s' 'kxm test password' | md5sum").substr(0, 32);
    ASSERT_TRUE(kxm_test::write_file(conf + "/amule.conf", amule_conf(conf, md5)));
    kxm_test::ServerProcess amuled;
    ASSERT_TRUE(amuled.start({"amuled", "-c", conf, "-o"}, 150, home.file("amuled.out"),
                             [] { return kxm_test::accepts_connections("127.0.0.1", kAmuledPort); }, 60000))
        << kxm_test::read_file_text(home.file("amuled.out"));

    PipeRecord::get().clear();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    static EMULE_PIPE_DEVICE_HANDLERS handlers = *kxm_test::TestHandlers::table();
    handlers.notify_connect = hello_on_connect;
    on_engine([] {
        emule_pipe_device_set_handlers(&handlers);
        return 0;
    });
    {
        TestPipe pipe;
        ASSERT_EQ(pipe.connect(kAmuledPort), SUCCESS);
        ASSERT_TRUE(wait_until([] {
            return PipeRecord::get().read<bool>([](PipeRecord& r) {
                for (const auto& p : r.packets)
                    if (p.opcode == 0x4C) return true;
                return false;
            });
        }, 30000)) << kxm_test::read_file_text(home.file("amuled.out"));
        EXPECT_EQ(PipeRecord::get().read<u32>([](PipeRecord& r) { return r.connects; }), 1u);
        EXPECT_TRUE(PipeRecord::get().error_list().empty());
        PipeRecord::Packet answer = PipeRecord::get().read<PipeRecord::Packet>([](PipeRecord& r) {
            for (const auto& p : r.packets)
                if (p.opcode == 0x4C) return p;
            return PipeRecord::Packet{};
        });
        EXPECT_EQ(answer.protocol, 0xE3);
        ASSERT_EQ(answer.bytes.size(), answer.length);

        // Opcode, user hash, client id, port, the tags, the server address and port: nothing over.
        kxm_test::ScopedTagList tags;
        std::vector<u8> after_port(answer.bytes.begin() + 1 + 16 + 4 + 2, answer.bytes.end());
        i32 left = -1;
        ASSERT_EQ(on_engine([&] { return tags.read(after_port, &left); }), SUCCESS);
        EXPECT_EQ(left, 6) << "the answer ends with the server's address and port";
        const EMULE_TAG* nickname = tags.get("\x01");
        ASSERT_NE(nickname, nullptr);
        ASSERT_EQ(emule_tag_is_str(nickname), 1);
        EXPECT_STREQ(nickname->value.text, kNickname);
        EXPECT_EQ(emule_tag_is_u32(tags.get("\x11")), 1) << "and its protocol version";
        on_engine([&tags] { return emule_tag_list_uninit(&tags.list, 1); });
    }
    on_engine([] {
        emule_pipe_device_set_handlers(nullptr);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);
    amuled.stop();
}

}  // namespace
