// test-labels: integration
// The upload device on its real path: a pipe connected over TCP to the scripted eMule peer
// (tests/support/emule_peer.py), a data manager holding the whole file, and ranges handed to the
// device as a request-parts packet would. What the peer reads are sending-part packets, through the
// pipe device's large-send gate, carrying the file's bytes exactly.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "engine/connect/pipe_interface.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_upload.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::on_engine;
using kxm_test::ScriptedPeer;
using kxm_test::to_hex;
using kxm_test::wait_until;

// Writes the low `bytes` bytes of the value as hex text, least significant byte first: le(4662, 2)
// takes 0x1236 and gives "3612".
std::string le(u64 value, u32 bytes) {
    std::vector<u8> out;
    for (u32 i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
    return to_hex(out);
}

class EmuleUploadPeer : public kxm_test::EmuleDataTest {
protected:
    // The pipe was created over dm_, so it is closed on the engine thread before the base class
    // tears down. It is still null when a test stopped before emule_pipe_create, and then there is
    // nothing to close.
    void TearDown() override {
        if (pipe_ != nullptr) on_engine([&] { return emule_pipe_close(pipe_); });
        pipe_ = nullptr;
        kxm_test::EmuleDataTest::TearDown();
    }
    kxm_test::TestSource source_;
    PIPE_INTERFACE iface_ = {};
    EMULE_PIPE* pipe_ = nullptr;
};

TEST_F(EmuleUploadPeer, SendingPartPacketsCarryTheFilesBytes) {
    // 300 bytes short of four whole units, so the fourth unit is partial. With units of 16,384
    // bytes the size is 65,236.
    const u32 size = 4 * DATA_UNIT_SIZE - 300;
    const std::vector<u8> data = kxm_test::random_bytes(size, 17);
    const std::string src = folder() + "src.bin";
    ASSERT_TRUE(kxm_test::write_file(src, data));
    const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(src);
    ED2K_LINK link = kxm_test::make_link("up.bin", size, h.file_hash);
    ASSERT_EQ(create_dm(link), SUCCESS);
    ASSERT_EQ(put_units(data, 0, 4, source_.head()), SUCCESS);

    // The pieces asked: [1000, 41000) is 16,384 + 16,384 + 7,232; [50000, size) ends in the last
    // partial unit.
    const u64 tail_start = 50000;
    // Start and length of each piece, in the order the peer must receive them. Each piece of the
    // first range starts where the one before ends, and 33768 + 7232 closes it at 41000. The tail
    // is shorter than 16,384 bytes and stays one piece.
    const std::vector<std::pair<u64, u32>> pieces = {
        {1000, 16384}, {17384, 16384}, {33768, 7232}, {tail_start, static_cast<u32>(size - tail_start)}};
    // Hex text, two characters a byte, so the 32 letters stand for 16 bytes of 0xaa. inet_addr
    // returns network order, which le() on a little-endian host writes as 7f000001.
    const std::string hello_answer = std::string(32, 'a') + le(inet_addr("127.0.0.1"), 4) + le(4662, 2) + le(1, 4) +
                                     "03" + le(1, 2) + "fa" + le(0x04003200, 4) + le(0, 4) + le(0, 2);
    // Five steps come before the first sending-part read: four packets read and one sent. They
    // account for the log's first five lines, which is why the pieces are looked up from log[5]
    // on.
    std::string script = "{\"steps\": [{\"read_packet\": 1}, {\"packet\": [227, 76, \"" + hello_answer +
                         "\"]}, {\"read_packet\": 1}, {\"read_packet\": 1}, {\"read_packet\": 1}";
    // 30 is the header in front of the data: 1 protocol byte, 4 of length, 1 opcode, 16 of file
    // hash and two 4-byte offsets.
    for (const auto& piece : pieces) script += ", {\"read\": " + std::to_string(30 + piece.second) + "}";
    script += ", {\"hold\": 30}]}";
    kxm_test::TempDir logs;
    ScriptedPeer peer("tests/support/emule_peer.py", script, logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    // The port is known only once the scripted peer runs, so the resource is pointed at it here,
    // before the pipe is created from it.
    source_.resource.client_id = inet_addr("127.0.0.1");
    source_.resource.port = peer.port();
    ASSERT_EQ(on_engine([&] {
                  pi_init_pipe_interface(&iface_, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
                  int ret = emule_pipe_create(&pipe_, &iface_, source_.head(), dm_);
                  return ret == SUCCESS ? emule_pipe_open(pipe_) : ret;
              }),
              SUCCESS);
    // The handshake and the file requests are through.
    ASSERT_GE(peer.lines(5).size(), 5u);
    // The third range repeats the first. The script still reads just four pieces, as the repeat
    // must add none between them.
    ASSERT_EQ(on_engine([&] {
                  EMULE_UPLOAD_DEVICE* upload = nullptr;
                  int ret = emule_upload_device_create(&upload, pipe_);
                  if (ret != SUCCESS) return ret;
                  return emule_upload_recv_request(upload, 1000, 41000, tail_start, size, 1000, 41000);
              }),
              SUCCESS);
    const std::vector<std::string> log = peer.lines(9);
    ASSERT_GE(log.size(), 9u);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const u64 start = pieces[i].first;
        const u32 length = pieces[i].second;
        // The length field leaves out the 5 bytes up to and including itself, so it is the data
        // plus 25 (1 + 16 + 4 + 4): 16,409 for a full piece. The second offset is exclusive, 17384
        // for the piece at 1000.
        const std::string head = "e3" + le(length + 25, 4) + "46" + to_hex(h.file_hash) + le(start, 4) + le(start + length, 4);
        const std::vector<u8> body(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + length));
        EXPECT_EQ(log[5 + i], "read " + head + to_hex(body)) << "piece " << i;
    }
    EXPECT_EQ(on_engine([&] { return pipe_->upload_device != nullptr && pipe_->upload_device->current == nullptr ? 1 : 0; }), 1)
        << "the device idles once every piece went out";
    // The peer may have read the last bytes before the sending side has counted its large sends
    // down, so the count is polled and not checked once.
    EXPECT_TRUE(wait_until([] { return on_engine([] { return static_cast<int>(emule_pipe_device_large_send_count()); }) == 0; }));
}

}  // namespace
