// test-labels: integration
// The box uploading a shared finished file to a downloading peer of the own P2P network
// (tests/support/p2ppeersim.py's downloading side), in an engine started through its real start-up
// with uploading enabled by settings only: the range list of one block covering the file, the
// unchoke, the data split at the peer's piece size, the failures for a request outside the file or
// over 65536 bytes, requests while choked ignored, and handshakes not taken from version 57 peers
// or once the upload pipes are full. The choking pass runs when the test says so.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connect/pipe_kind.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "platform/convert.h"
#include "tests/engine/p2p/p2p_upload_peer.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/scripted_peer.h"

namespace kxm_test {
namespace {

constexpr u32 kUnit = 16384;
constexpr u64 kFileSize = 3ull * kUnit + 1000;
constexpr u8 kGcidByte = 0x5A;

std::string hex_number(u64 value) {
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}
// A 103's ranges as "position:length,..." in hex.
std::string ranges_text(const Got& g) {
    std::string out;
    for (const auto& [at, n] : g.ranges) out += (out.empty() ? "" : ",") + hex_number(at) + ":" + hex_number(n);
    return out;
}
std::vector<long long> data_lengths(const std::vector<Got>& got) {
    std::vector<long long> out;
    for (const Got& g : got) {
        if (g.name == "request_resp") out.push_back(g.length);
    }
    return out;
}

class P2pUpload : public PtlEngineTest {
protected:
    void SetUp() override {
        PtlEngineTest::SetUp();
        fixture_ = random_bytes(kFileSize, 11);
        ASSERT_TRUE(write_file(dir_.file("shared.bin"), fixture_));
        // The choking pass waits for the test: its period is far off.
        start("upload_manager.enable_upload_embed_quillon=1\nupload_manager.lower_limit_charge=-1\n"
              "upload_manager.scheduler_time=3600000\nupload_manager.rc_list_file_path=" + dir_.path() + "/\n");
        ASSERT_EQ(on_engine([&] {
                      ulc_handle_timeout();
                      const std::vector<u8> gcid(20, kGcidByte);
                      const int ret = ulm_add_record(kFileSize, gcid.data(), gcid.data(), 0,
                                                     dir_.file("shared.bin").c_str());
                      return ret != SUCCESS ? ret : ulc_enable_upload() == 1 ? 0 : -1;
                  }),
                  SUCCESS);
        port_ = ptl_ports().tcp;
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        on_engine([] { return ulm_close_upload_pipes(nullptr); });
        PtlEngineTest::TearDown();
    }

    // The downloading peer for the shared file, with more options (JSON members).
    std::unique_ptr<ScriptedPeer> downloader(const std::string& log_name, const std::string& more) {
        std::string gcid_hex;
        for (int i = 0; i < 20; ++i) gcid_hex += "5a";
        const std::string options = "{\"connect_port\": " + std::to_string(port_) + ", \"gcid\": \"" + gcid_hex +
                                    "\", \"file_size\": " + std::to_string(kFileSize) + ", \"out\": \"" +
                                    dir_.file(log_name + ".out") + "\"" + more + "}";
        return std::make_unique<ScriptedPeer>("tests/support/p2ppeersim.py", options, dir_.file(log_name + ".log"));
    }
    // The peer goes; the next choking passes close its failed pipe, which leaves the upload manager.
    static void end_row(std::unique_ptr<ScriptedPeer>* peer) {
        peer->reset();
        ASSERT_TRUE(eventually(
            [] {
                choking_pass();
                return registered() == 0;
            },
            20000));
    }
    // Waits until the peer logged `name` `n` times; its log then.
    static std::vector<Got> wait_for(const ScriptedPeer& peer, const std::string& name, size_t n) {
        std::vector<Got> got;
        for (int i = 0; i < 100; ++i) {
            got = parse(peer.lines(0));
            if (count(got, name) >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return got;
    }
    std::string out_of(const std::string& log_name) { return read_file_text(dir_.file(log_name + ".out")); }

    std::vector<u8> fixture_;
    u16 port_ = 0;
};

std::string fetch(const std::vector<std::vector<u64>>& items) {
    std::string text = ", \"fetch\": [";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i > 0 ? ", [" : "[") + std::to_string(items[i][0]) + ", " + std::to_string(items[i][1]) + ", " +
                std::to_string(items[i][2]) + "]";
    }
    return text + "]";
}

// The whole file in requests of 16384 bytes at the peer's piece size: two 107s of 8192 each, or
// one of 10000 and one of 6384, and the bytes the peer wrote equal the file.
TEST_F(P2pUpload, SharedFileWholeAtThePeersPieceSize) {
    const struct {
        int version;
        u32 piece;
        std::vector<long long> lengths;
    } rows[] = {
        {62, 8192, {8192, 8192, 8192, 8192, 8192, 8192, 1000}},
        {58, 10000, {10000, 6384, 10000, 6384, 10000, 6384, 1000}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        const std::string name = "whole" + std::to_string(n++);
        std::vector<std::vector<u64>> items;
        for (u64 at = 0; at < kFileSize; at += kUnit) items.push_back({at, std::min<u64>(kUnit, kFileSize - at), row.piece});
        auto peer = downloader(name, ", \"version\": " + std::to_string(row.version) + fetch(items));
        ASSERT_NE(peer->port(), 0);
        std::vector<Got> got = wait_for(*peer, "interested_resp", 1);
        ASSERT_EQ(count(got, "interested_resp"), 1u) << joined(peer->lines(0));
        EXPECT_EQ(count(got, "handshake_resp"), 1u);
        for (const Got& g : got) {
            if (g.name == "interested_resp") {
                EXPECT_EQ(ranges_text(g), "0:" + hex_number(kFileSize)) << "one block over the file";
            }
        }
        ASSERT_EQ(registered(), 1);
        EXPECT_EQ(count(got, "unchoke"), 0u) << "not before the choking pass";
        choking_pass();
        got = wait_for(*peer, "request_resp", row.lengths.size());
        EXPECT_EQ(count(got, "unchoke"), 1u);
        EXPECT_EQ(data_lengths(got), row.lengths) << joined(peer->lines(0));
        EXPECT_EQ(count(got, "choke"), 0u);
        EXPECT_TRUE(out_of(name) == std::string(fixture_.begin(), fixture_.end())) << "the bytes the peer got differ from the file";
        end_row(&peer);
    }
}

// A request past the end, or of 65537 bytes, fails the upload: a 113 and no data. One sent while
// the box still chokes the peer is ignored.
TEST_F(P2pUpload, BadRequestsFailTheUploadAndChokedOnesAreIgnored) {
    const struct {
        const char* what;
        std::string options;
        std::vector<long long> lengths;
        size_t chokes;
    } rows[] = {
        {"past the end", fetch({{kFileSize, 100, 8192}}), {}, 1},
        {"65537 bytes", fetch({{0, 65537, 8192}}), {}, 1},
        {"asked while choked", ", \"early\": [0, 16384, 8192]" + fetch({{kUnit, 8192, 8192}}), {8192}, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "bad" + std::to_string(n++);
        auto peer = downloader(name, row.options);
        ASSERT_NE(peer->port(), 0);
        const bool early = row.options.find("early") != std::string::npos;
        // With an early request, the box's second 103 shows that it read the request while choked.
        ASSERT_EQ(count(wait_for(*peer, "interested_resp", early ? 2 : 1), "interested_resp"), early ? 2u : 1u);
        choking_pass();
        std::vector<Got> got = wait_for(*peer, row.chokes > 0 ? "choke" : "request_resp", row.chokes > 0 ? 1 : row.lengths.size());
        // A late 107 of the early request would come before the answers to the fetch.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        got = parse(peer->lines(0));
        EXPECT_EQ(count(got, "unchoke"), 1u);
        EXPECT_EQ(count(got, "choke"), row.chokes) << joined(peer->lines(0));
        EXPECT_EQ(data_lengths(got), row.lengths);
        if (!row.lengths.empty()) {
            EXPECT_EQ(got.back().position, static_cast<long long>(kUnit)) << "the fetch, not the early request";
        }
        end_row(&peer);
    }
}

// A version 57 peer's handshake is not taken, nor anybody's once 55 upload pipes are registered:
// the connection is closed without an answer.
TEST_F(P2pUpload, HandshakesNotTaken) {
    auto old_peer = downloader("v57", ", \"version\": 57" + fetch({{0, 100, 8192}}));
    std::vector<Got> got = wait_for(*old_peer, "closed", 1);
    EXPECT_EQ(count(got, "closed"), 1u);
    EXPECT_EQ(count(got, "handshake_resp"), 0u);
    EXPECT_EQ(registered(), 0);

    // 55 registrations of eMule pipes (never choked: no choke calls are registered for them).
    std::vector<std::unique_ptr<DATA_PIPE>> pipes;
    for (u32 i = 0; i < 55; ++i) {
        pipes.emplace_back(new DATA_PIPE{});
        pipes.back()->pipe_type = PIPE_TYPE_EMULE;
    }
    ASSERT_EQ(on_engine([&] {
                  for (size_t i = 0; i < pipes.size(); ++i) {
                      const std::vector<u8> key(UPM_KEY_SIZE, static_cast<u8>(i));
                      const int ret = upm_add_pipe(key.data(), pipes[i].get(), UPLOAD_PIPE_EMULE);
                      if (ret != SUCCESS) return ret;
                  }
                  return ulm_is_pipe_full() == 1 ? 0 : -1;
              }),
              SUCCESS);
    auto late = downloader("full", fetch({{0, 100, 8192}}));
    got = wait_for(*late, "closed", 1);
    EXPECT_EQ(count(got, "closed"), 1u);
    EXPECT_EQ(count(got, "handshake_resp"), 0u);
    EXPECT_EQ(registered(), 55);
    on_engine([&] {
        for (auto& p : pipes) upm_remove_pipe(p.get());
        return 0;
    });
}

}  // namespace
}  // namespace kxm_test
