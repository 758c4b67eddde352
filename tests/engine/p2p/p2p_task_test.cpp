// test-labels: integration
// test-timeout: 180
// A P2SP task created by content id, size and GCID through the engine API, whose only source is a
// peer of the own P2P network: hubsim answers the server hub with the file's true ids and the peer
// hub with tests/support/p2ppeersim.py. The engine's local address is pinned public so that the
// way the peer is reached depends only on its capability byte and its ports. The file must end
// identical, and the task's record must count the peer pipe as TCP or as reliable UDP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "platform/convert.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/scripted_peer.h"

namespace kxm_test {
namespace {

constexpr u64 kFileSize = 40ull * 16384 + 777;  // 41 units, the last one partial

std::vector<u8> id_bytes(const std::string& hex) {
    std::vector<u8> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

class P2pTask : public HubSimTest {
protected:
    void SetUp() override {
        HubSimTest::SetUp();
        ASSERT_TRUE(write_file(files_.file("fixture.bin"), random_bytes(kFileSize, 80)));
        ids_ = cid_oracle::reference_ids(files_.file("fixture.bin"), false);
        ASSERT_FALSE(ids_.gcid.empty());
    }

    std::unique_ptr<ScriptedPeer> peer(const std::string& options, const std::string& log_name) {
        const std::string script = "{\"file\": \"" + files_.file("fixture.bin") + "\"" +
                                   (options.empty() ? "" : ", " + options) + "}";
        return std::make_unique<ScriptedPeer>("tests/support/p2ppeersim.py", script, files_.file(log_name));
    }

    // The engine with every hub at hubsim, the server hub answering the file's ids and the peer
    // hub naming one peer; its local address pinned public.
    void start_engine(const std::string& peer_json) {
        const u16 closed = closed_loopback_port();
        const std::string known =
            "\"cid\":\"" + ids_.cid + "\",\"gcid\":\"" + ids_.gcid + "\",\"size\":" + std::to_string(kFileSize);
        ASSERT_TRUE(sim_->set_default(HUB_KIND_PHUB,
                                      "{\"code\":60,\"fields\":{" + known + ",\"peers\":[" + peer_json + "]}}"));
        std::string bcids;
        for (const std::string& b : ids_.bcids) bcids += b;
        std::string settings;
        for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
            if (kKeyStems[kind] == nullptr) continue;
            const u16 port = kind == HUB_KIND_SHUB || kind == HUB_KIND_PHUB ? sim_->port(kind) : closed;
            settings += std::string("res_query_setting.") + kKeyStems[kind] + "_addr=127.0.0.1\n";
            settings += std::string("res_query_setting.") + kKeyStems[kind] + "_port=" + std::to_string(port) + "\n";
        }
        start(settings, true);
        on_engine([] {
            yb_set_local_ip(yb_inet_addr("203.0.113.7"));
            return 0;
        });
        // The server hub's first request is the enrolment at start-up: the file's answer follows.
        ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));
        ASSERT_TRUE(sim_->set_default(HUB_KIND_SHUB, "{\"code\":2022,\"result\":1,\"fields\":{" + known +
                                                         ",\"block_size\":" + std::to_string(ids_.part_size) +
                                                         ",\"bcids\":\"" + bcids + "\"}}"));
    }

    // Creates and starts the task by its ids; its id.
    u32 start_task() {
        const std::vector<u8> cid = id_bytes(ids_.cid), gcid = id_bytes(ids_.gcid);
        const std::string folder = downloads_.path() + "/", name = "peer.bin";
        u32 id = 0;
        EXPECT_EQ(kx_create_task_by_tcid_file_size_gcid(cid.data(), kFileSize, gcid.data(), name.c_str(),
                                                        static_cast<u32>(name.size()), folder.c_str(),
                                                        static_cast<u32>(folder.size()), &id),
                  SUCCESS);
        if (id != 0) {
            EXPECT_EQ(kx_start_task(id), SUCCESS);
        }
        return id;
    }

    // Waits for the task to end; its last record while running with a peer pipe working.
    TASK_INFO run_to_end(u32 id, u32* state) {
        TASK_INFO working{};
        TASK_INFO info{};
        for (int i = 0; i < 2400; ++i) {
            if (kx_get_task_info(id, &info) != SUCCESS) break;
            if (info.tcp_peer_pipes + info.udp_peer_pipes > 0) working = info;
            if (info.state != TASK_STATE_RUNNING) break;
            yb_sleep(50);
        }
        *state = info.state;
        return working;
    }

    static std::string peer_json(u8 capability, u16 tcp_port, u16 udp_port) {
        return "{\"peer_id\":\"P2PPEERSIM000001\",\"ip\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(tcp_port) +
               ",\"udp_port\":" + std::to_string(udp_port) + ",\"capability\":" + std::to_string(capability) + "}";
    }

    TempDir files_;
    TempDir downloads_;
    cid_oracle::Ids ids_;
};

// The peer over TCP, over reliable UDP for the new UDT bit, and over reliable UDP after its TCP
// port refused the connect. Each time one source and one pipe, and the whole file from it.
TEST_F(P2pTask, FileComesWholeFromThePeerOverTcpOrReliableUdp) {
    const struct {
        const char* name;
        u8 capability;
        bool udt;
        bool tcp_closed;
    } cases[] = {{"tcp", 0, false, false}, {"new-udt", PEER_CAP_NEW_UDT, true, false}, {"fallback", 0, true, true}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (row++ > 0) {
            kx_uninit();
            ASSERT_TRUE(sim_->clear());
        }
        auto sim = peer(c.udt ? "\"udt\": true" : "", std::string(c.name) + ".log");
        ASSERT_NE(sim->port(), 0);
        const u16 tcp = c.udt ? (c.tcp_closed ? closed_loopback_port() : 0) : sim->port();
        const u16 udp = c.udt ? sim->port() : 0;
        start_engine(peer_json(c.capability, tcp, udp));
        const u32 id = start_task();
        ASSERT_NE(id, 0u);
        u32 state = 0;
        const TASK_INFO working = run_to_end(id, &state);
        ASSERT_EQ(state, static_cast<u32>(TASK_STATE_SUCCESS));
        EXPECT_EQ(working.tcp_peer_pipes, c.udt ? 0u : 1u);
        EXPECT_EQ(working.udp_peer_pipes, c.udt ? 1u : 0u);
        EXPECT_EQ(run_command("cmp '" + files_.file("fixture.bin") + "' '" + downloads_.file("peer.bin") +
                              "' && echo same"),
                  "same\n");
        EXPECT_EQ(run_command("sha256sum < '" + files_.file("fixture.bin") + "'"),
                  run_command("sha256sum < '" + downloads_.file("peer.bin") + "'"));
        const std::vector<std::string> log = sim->lines(2);
        size_t handshakes = 0;
        for (const std::string& line : log) handshakes += line.find("\"name\": \"handshake\"") != std::string::npos;
        EXPECT_EQ(handshakes, 1u) << "one connection to the peer, no second pipe";
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
        run_command("rm -f '" + downloads_.file("peer.bin") + "'*");
        on_engine([] {
            yb_set_local_ip(0);
            return 0;
        });
    }
}

}  // namespace
}  // namespace kxm_test
