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

#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/resource.h"
#include "engine/data/resource_codes.h"
#include "engine/p2p/p2p_resource.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_manager.h"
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
    void start_engine(const std::string& peer_json, const std::string& extra = "") {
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
        start(settings + extra, true);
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

    // Waits for the task to end; its last record while running with a peer pipe working. `each`
    // runs on the engine thread at every look.
    TASK_INFO run_to_end(u32 id, u32* state, const std::function<void()>& each = [] {}) {
        TASK_INFO working{};
        TASK_INFO info{};
        for (int i = 0; i < 2400; ++i) {
            on_engine([&] {
                each();
                return 0;
            });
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

    // fn with the connect manager of the running task that has the file (engine thread).
    int with_manager(const std::function<int(CONNECT_MANAGER*)>& fn) {
        const std::vector<u8> gcid = id_bytes(ids_.gcid);
        return on_engine([&] {
            CONNECT_MANAGER* manager = nullptr;
            i32 file_index = -1;
            if (tm_get_task_connect_manager(gcid.data(), &manager, &file_index) != SUCCESS) return -1;
            return fn(manager);
        });
    }

    bool same_file_downloaded() {
        return run_command("sha256sum < '" + files_.file("fixture.bin") + "'") ==
               run_command("sha256sum < '" + downloads_.file("peer.bin") + "'");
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
        u32 peer_sources = 0;
        for (u32 n : working.peer_resource_counts) peer_sources += n;
        EXPECT_EQ(peer_sources, 1u) << "the fallback keeps the source";
        EXPECT_EQ(run_command("cmp '" + files_.file("fixture.bin") + "' '" + downloads_.file("peer.bin") +
                              "' && echo same"),
                  "same\n");
        EXPECT_TRUE(same_file_downloaded());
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

size_t count_named(const std::vector<std::string>& log, const std::string& name) {
    size_t n = 0;
    for (const std::string& line : log) n += line.find("\"name\": \"" + name + "\"") != std::string::npos;
    return n;
}

// An incoming peer that has the file of a running task (the hub names no source) joins it: the
// handshake becomes a pipe of the task on a passive source without retries, the box sends 101
// and 102, the not yet started upload side answers the peer's 102 with the empty 103, and the
// file comes whole from the peer. Before that, the same handshake is not taken while the task's
// pipes are paused, nor from a peer whose device is a CDN peer of the task: the layer closes it.
TEST_F(P2pTask, IncomingPeerWithTheFileJoinsTheRunningTask) {
    // Pipes of a task pause only without the engine-wide strategy.
    start_engine("", "connect_manager.is_use_global_strategy=0\n");
    const u32 id = start_task();
    ASSERT_NE(id, 0u);
    u16 port = 0;
    on_engine([&] {
        port = ptl_get_local_tcp_port();
        return 0;
    });
    ASSERT_NE(port, 0);
    ASSERT_TRUE(eventually([&] { return with_manager([](CONNECT_MANAGER*) { return 0; }) == 0; }));
    auto incoming = [&](const std::string& peer_id, const std::string& log_name, const std::string& more) {
        return peer("\"connect_port\": " + std::to_string(port) + ", \"gcid\": \"" + ids_.gcid +
                        "\", \"file_size\": " + std::to_string(kFileSize) + ", \"peer_id\": \"" + peer_id +
                        "\"" + more,
                    log_name);
    };

    // Refused rows: the peer hears nothing back before its connection is closed.
    const struct {
        const char* name;
        const char* peer_id;
        bool pause;
    } refused[] = {{"paused", "P2PPEERSIM000002", true}, {"cdn peer", "CDNPEERSIM000001", false}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(with_manager([&](CONNECT_MANAGER* manager) {
                      if (r.pause) return cm_pause_pipes(manager);
                      const int ret = cm_add_cdn_peer_resource(manager, -1, r.peer_id, id_bytes(ids_.gcid).data(),
                                                               kFileSize, 0, yb_inet_addr("127.0.0.1"),
                                                               closed_loopback_port(), 0, 0, P2P_FROM_VIP_HUB);
                      if (ret != SUCCESS) return ret;
                      return cm_is_cdn_peer_res_exist_by_peerid(manager, r.peer_id) == 1 ? 0 : -1;
                  }),
                  SUCCESS);
        auto sim = incoming(r.peer_id, std::string(r.name) + ".log", "");
        const std::vector<std::string> log = sim->lines(1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(count_named(log, "closed"), 1u) << log[0];
        if (r.pause) {
            EXPECT_EQ(with_manager([](CONNECT_MANAGER* manager) { return cm_resume_pipes(manager); }), SUCCESS);
        }
    }

    auto sim = incoming("P2PPEERSIM000003", "joins.log", ", \"has_file\": true, \"hold_first_s\": 1.0");
    bool passive_seen = false;
    u32 state = 0;
    const TASK_INFO working = run_to_end(id, &state, [&] {
        CONNECT_MANAGER* manager = nullptr;
        i32 file_index = -1;
        if (tm_get_task_connect_manager(id_bytes(ids_.gcid).data(), &manager, &file_index) != SUCCESS) return;
        const LIST* using_list = &manager->using_peer_res_list;
        for (LIST_NODE* n = using_list->next; n != using_list; n = n->next) {
            auto* resource = static_cast<RESOURCE*>(n->element);
            if (p2p_get_from(resource) == P2P_FROM_PASSIVE && resource->max_retry_times == 0) passive_seen = true;
        }
    });
    ASSERT_EQ(state, static_cast<u32>(TASK_STATE_SUCCESS));
    EXPECT_TRUE(passive_seen) << "a passive source without retries";
    EXPECT_EQ(working.tcp_peer_pipes, 1u);
    EXPECT_TRUE(same_file_downloaded());
    const std::vector<std::string> log = sim->lines(4);
    EXPECT_EQ(count_named(log, "handshake_resp"), 1u);
    EXPECT_EQ(count_named(log, "interested"), 1u) << "the box's 102";
    EXPECT_EQ(count_named(log, "interested_resp"), 1u) << "the empty 103 answering the peer's 102";
    for (const std::string& line : log) {
        if (line.find("\"interested_resp\"") != std::string::npos) {
            EXPECT_NE(line.find("\"ranges\": []"), std::string::npos) << line;
        }
    }
    EXPECT_GE(count_named(log, "request"), 41u);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
}  // namespace kxm_test
