// The server-link suites' environment: a network namespace of the test's own whose loopback also
// carries documentation addresses (the stand-in server on 203.0.113.1, the box's sockets on
// 203.0.113.2, other clients on 203.0.113.3), the box's settings file, an engine started through
// kx_init, the notices of the server link as the eMule tasks would hear them, and the link's state
// read on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_notify.h"
#include "engine/emule/emule_server.h"
#include "platform/settings.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/ed2k_server.h"
#include "tests/support/engine_env.h"

namespace kxm_test {

constexpr char kServerIp[] = "203.0.113.1";
constexpr char kBoxIp[] = "203.0.113.2";
constexpr char kOtherIp[] = "203.0.113.3";

// In the namespace: loopback up with the three documentation addresses.
inline void documentation_addresses_on_loopback() {
    bring_loopback_up();
    for (const char* address : {kServerIp, kBoxIp, kOtherIp}) {
        int status = 0;
        run_command(std::string("ip addr add ") + address + "/32 dev lo 2>&1", &status);
        ASSERT_EQ(status, 0) << "ip addr add " << address;
    }
}

// What the server link told the tasks.
struct NotifyRecord {
    struct Source {
        std::string hash;  // hex
        u32 client_id;
        u16 port;
        u32 server_ip;
        u16 server_port;
        bool operator==(const Source& o) const {
            return hash == o.hash && client_id == o.client_id && port == o.port && server_ip == o.server_ip &&
                   server_port == o.server_port;
        }
    };
    std::mutex lock;
    std::vector<u32> client_ids;
    std::vector<Source> sources;

    static NotifyRecord& get() {
        static NotifyRecord record;
        return record;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        client_ids.clear();
        sources.clear();
    }
    std::vector<u32> ids() {
        std::lock_guard<std::mutex> hold(lock);
        return client_ids;
    }
    std::vector<Source> found() {
        std::lock_guard<std::mutex> hold(lock);
        return sources;
    }
    static int find_source(const u8* hash, u32 id, u16 port, u32 server_ip, u16 server_port) {
        NotifyRecord& r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.sources.push_back({to_hex(hash, 16), id, port, server_ip, server_port});
        return 0;
    }
    static int client_id_change(u32 id) {
        NotifyRecord& r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.client_ids.push_back(id);
        return 0;
    }
    static const EMULE_NOTIFY_HANDLERS* table() {
        static const EMULE_NOTIFY_HANDLERS handlers = {find_source, client_id_change};
        return &handlers;
    }
};

// The link as the engine thread sees it.
struct LinkState {
    bool linked = false;  // a socket device
    bool logged_in = false;
    u32 server_ip = 0;
    u16 server_port = 0;
    u32 connects = 0;
    u32 retry_delay_ms = 0;
    u32 client_id = 0;
};
inline LinkState link_state() {
    LinkState s;
    on_engine([&s] {
        const EMULE_SERVER_DEVICE* d = emule_server_get_device();
        s.linked = d->socket_device != nullptr && d->closing == 0;
        s.logged_in = d->logged_in != 0;
        if (d->server != nullptr) {
            s.server_ip = d->server->ip;
            s.server_port = d->server->port;
        }
        s.connects = emule_server_connect_count();
        s.retry_delay_ms = emule_server_retry_delay_ms();
        s.client_id = emule_get_local_client_id();
        return 0;
    });
    return s;
}

inline u32 address_of(const char* dotted) { return inet_addr(dotted); }

// A box in the namespace: settings written to its download.cfg (the eMule sockets on 203.0.113.2,
// its system folder the test's folder, so that "server.met" lies there) before the engine starts;
// the notices recorded.
class ServerLinkTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        NotifyRecord::get().clear();
        emule_notify_set_handlers(NotifyRecord::table());
    }
    void TearDown() override {
        EngineTest::TearDown();
        emule_notify_set_handlers(nullptr);
        emule_pipe_device_set_handlers(nullptr);
    }
    // Writes download.cfg with the box's base settings and `extra` lines ("key=value\n").
    void write_settings(const std::string& extra) {
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), "system.system_path=" + dir_.path() +
                                                              "\nemule.listen_ip=" + kBoxIp + "\n" + extra));
    }
    std::string designated(const Ed2kServer& server) {
        return "emule.server_ip=" + server.ip() + "\nemule.server_port=" + std::to_string(server.port()) + "\n";
    }
    // server.met in the system folder from the stand-in's writer; servers as python list items
    // "('203.0.113.1', 4242, [tags])".
    void write_server_met(const std::string& servers) {
        const std::string hex = ed2k_python("print(s.server_met([" + servers + "]).hex())");
        ASSERT_FALSE(hex.empty());
        ASSERT_TRUE(write_file(dir_.file("server.met"), from_hex(hex)));
    }
    static bool wait_for(const std::function<bool()>& pred, int ms = 20000) { return wait_until(pred, ms); }
};

}  // namespace kxm_test
