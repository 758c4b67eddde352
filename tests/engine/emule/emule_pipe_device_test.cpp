// test-labels: integration concurrency
// The pipe device against a scripted eMule peer on 127.0.0.1 (tests/support/emule_peer.py): a
// table of framings a stranger may send (bad heads, lengths at and past the limit, a peer closing
// mid-body, sending-part blocks at and off the expected place, cut into amuled's 10,240-byte
// blocks, with lengths that disagree), what the device then holds, the retry when the buffer pool
// refuses a unit, and the large-send gate over two connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "async/op_handlers.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_tcp_device.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::EmuleEngineTest;
using kxm_test::on_engine;
using kxm_test::PipeRecord;
using kxm_test::ScriptedPeer;
using kxm_test::TestPipe;
using kxm_test::wait_until;

const std::string kHash(32, '0');
const char kMarker[] = "{\"packet\": [227, 153, \"656e64\"]}";  // 0xE3 0x99 "end": all before it is done

std::string part(u64 start, u32 length, const std::string& extra = "") {
    return "{\"sending_part\": {\"hash\": \"" + kHash + "\", \"start\": " + std::to_string(start) +
           ", \"length\": " + std::to_string(length) + extra + "}}";
}

std::string script(const std::vector<std::string>& steps, const std::string& head = "") {
    std::string out = "{" + head + "\"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) out += (i > 0 ? ", " : "") + steps[i];
    return out + "]}";
}

// The bytes of the file the peer serves, as emule_codec.pattern makes them.
std::vector<u8> pattern(u64 offset, u32 length) {
    std::vector<u8> out(length);
    for (u32 i = 0; i < length; ++i) out[i] = static_cast<u8>(((offset + i) * 131 + 7) % 251);
    return out;
}

class EmulePipeDevice : public EmuleEngineTest {
protected:
    u32 device_field(u32 EMULE_PIPE_DEVICE::*field, TestPipe& pipe) {
        return static_cast<u32>(pipe.with_device([field](EMULE_PIPE_DEVICE* d) { return static_cast<int>(d->*field); }));
    }
    bool saw_marker() {
        return PipeRecord::get().read<bool>([](PipeRecord& r) {
            for (const auto& p : r.packets)
                if (p.opcode == 0x99) return true;
            return false;
        });
    }
};

TEST_F(EmulePipeDevice, FramingOfWhatAStrangerSends) {
    struct Row {
        const char* why;
        std::vector<std::string> steps;
        std::vector<int> errors;
        std::vector<u32> units;
        u32 unit_fill;
        std::vector<u8> opcodes;  // packets the handlers got, in order (0 for none)
    };
    const std::string hold = "{\"hold\": 30}";
    const std::vector<Row> rows = {
        {"head byte 0xD4", {"{\"send\": \"d4050000000102030405\"}", hold}, {ERR_EMULE_BAD_PROTOCOL}, {}, 0, {}},
        {"length 0: no opcode", {"{\"send\": \"e300000000\"}", kMarker, hold}, {ERR_EMULE_BAD_PROTOCOL}, {}, 0, {}},
        {"length 819,195 is taken", {"{\"fill_packet\": [227, 153, 819194]}", hold}, {}, {}, 0, {0x99}},
        {"length 819,196 is refused", {"{\"send\": \"e3fc7f0c0099\"}", hold}, {ERR_EMULE_PACKET_TOO_LONG}, {}, 0, {}},
        {"length 2^32 - 1 is refused", {"{\"send\": \"e3ffffffff99\"}", hold}, {ERR_EMULE_PACKET_TOO_LONG}, {}, 0, {}},
        {"the peer closes mid-body", {"{\"send\": \"e36400000099" + std::string(98, 'a') + "\"}", "{\"close\": 1}"},
         {ERR_PEER_CLOSED}, {}, 0, {}},
        {"an eMule packet", {"{\"packet\": [197, 1, \"aabb\"]}", kMarker, hold}, {}, {}, 0, {0x01, 0x99}},
        {"a 20,000-byte block at the expected place", {part(0, 20000), kMarker, hold}, {}, {16384}, 3616,
         {0x46, 0x99}},
        {"eight 10,240-byte blocks fill five whole units",
         {part(0, 10240), part(10240, 10240), part(20480, 10240), part(30720, 10240), part(40960, 10240),
          part(51200, 10240), part(61440, 10240), part(71680, 10240), kMarker, hold},
         {}, {16384, 16384, 16384, 16384, 16384}, 0,
         {0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x99}},
        {"a block off the expected place is read and dropped", {part(16384, 10240), part(0, 16384), kMarker, hold}, {},
         {16384}, 0, {0x46, 0x46, 0x99}},
        {"a 64-bit block", {part(0, 16384, ", \"wide\": true"), kMarker, hold}, {}, {16384}, 0, {0xA2, 0x99}},
        {"a 64-bit block under 0xC5", {part(0, 16384, ", \"wide\": true, \"protocol\": 197"), kMarker, hold}, {},
         {16384}, 0, {0xA2, 0x99}},
        {"a block whose end says more than its packet carries", {part(0, 100, ", \"end\": 200"), kMarker, hold},
         {ERR_EMULE_BAD_PROTOCOL}, {}, 0, {0x46}},
        {"a sending-part head cut short", {"{\"packet\": [227, 70, \"00112233\"]}", kMarker, hold},
         {ERR_EMULE_BAD_PROTOCOL}, {}, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        PipeRecord::get().clear();
        kxm_test::TempDir logs;
        ScriptedPeer peer("tests/support/emule_peer.py", script(row.steps), logs.file("peer.log"));
        ASSERT_NE(peer.port(), 0);
        TestPipe pipe;
        ASSERT_EQ(pipe.connect(peer.port()), SUCCESS);
        if (!row.errors.empty()) {
            ASSERT_TRUE(wait_until([&] { return !PipeRecord::get().error_list().empty(); }));
            EXPECT_TRUE(wait_until([&] { return pipe.device_gone(); })) << "the failed pipe closed its device";
        } else {
            ASSERT_TRUE(wait_until([&] { return PipeRecord::get().packet_count() >= row.opcodes.size(); }, 20000));
        }
        EXPECT_EQ(PipeRecord::get().error_list(), row.errors);
        EXPECT_EQ(PipeRecord::get().unit_list(), row.units);
        std::vector<u8> opcodes = PipeRecord::get().read<std::vector<u8>>([](PipeRecord& r) {
            std::vector<u8> out;
            for (const auto& p : r.packets) out.push_back(p.opcode);
            return out;
        });
        EXPECT_EQ(opcodes, row.opcodes);
        if (row.errors.empty()) {
            EXPECT_EQ(device_field(&EMULE_PIPE_DEVICE::unit_fill, pipe), row.unit_fill);
            EXPECT_LE(device_field(&EMULE_PIPE_DEVICE::cmd_capacity, pipe), static_cast<u32>(EMULE_PACKET_MAX))
                << "a device holds at most its 819,200-byte command buffer";
            EXPECT_LE(pipe.side().outstanding_buffers(), 1u) << "and one data unit";
        }
        if (!row.units.empty()) {
            const std::vector<u8> written = pipe.side().file_bytes();
            const u32 kept = static_cast<u32>(row.units.size()) * DATA_UNIT_SIZE;
            ASSERT_GE(written.size(), kept);
            EXPECT_EQ(std::vector<u8>(written.begin(), written.begin() + kept), pattern(0, kept));
        }
        if (row.opcodes == std::vector<u8>{0x99}) {
            const auto big = PipeRecord::get().read<PipeRecord::Packet>([](PipeRecord& r) { return r.packets[0]; });
            EXPECT_EQ(big.length, 819195u);
            EXPECT_EQ(device_field(&EMULE_PIPE_DEVICE::cmd_capacity, pipe), static_cast<u32>(EMULE_PACKET_MAX));
            EXPECT_EQ(std::vector<u8>(big.bytes.begin() + 1, big.bytes.end()), pattern(0, 819194)) << "the body whole";
        }
        pipe.close();
        EXPECT_TRUE(wait_until([&] { return pipe.device_gone(); }));
        EXPECT_EQ(pipe.side().outstanding_buffers(), 0u) << "the unit went back with the device";
        EXPECT_EQ(pipe.side().foreign_buffers(), 0u);
    }
    EXPECT_EQ(on_engine([] { return static_cast<int>(emule_pipe_device_live_count()); }), 0);
}

// A unit the pool refuses is asked for again after a second; the data then arrive whole.
TEST_F(EmulePipeDevice, RefusedUnitIsAskedForAgain) {
    kxm_test::TempDir logs;
    ScriptedPeer peer("tests/support/emule_peer.py", script({part(0, 16384), kMarker, "{\"hold\": 30}"}),
                      logs.file("peer.log"));
    TestPipe pipe;
    pipe.side().refuse_buffers(1, ERR_OUT_OF_MEMORY);
    ASSERT_EQ(pipe.connect(peer.port()), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return saw_marker(); }, 20000));
    EXPECT_EQ(PipeRecord::get().unit_list(), (std::vector<u32>{16384}));
    EXPECT_EQ(pipe.side().buffer_requests(), 2u);
    const std::vector<u8> written = pipe.side().file_bytes();
    ASSERT_GE(written.size(), 16384u);
    EXPECT_EQ(std::vector<u8>(written.begin(), written.begin() + 16384), pattern(0, 16384));
}

// At most three sends over 1,024 bytes are in flight across all pipes. Three upload blocks of
// 16 KiB stay in flight to a peer that reads nothing (small buffers both ways); meanwhile a second
// pipe's 1,100-byte command is refused and a 1,024-byte one goes; an upload block that finds the
// gate full waits and is resumed when a block completes; after more than 100 completions with the
// gate full it is reset.
TEST_F(EmulePipeDevice, LargeSendGate) {
    kxm_test::TempDir logs;
    ScriptedPeer stuck("tests/support/emule_peer.py", script({"{\"hold\": 60}"}, "\"rcvbuf\": 2048, "),
                       logs.file("stuck.log"));
    ScriptedPeer reader("tests/support/emule_peer.py", script({"{\"drain\": 60}"}), logs.file("reader.log"));
    TestPipe blocked;
    TestPipe open;
    ASSERT_EQ(blocked.connect(stuck.port()), SUCCESS);
    ASSERT_EQ(open.connect(reader.port()), SUCCESS);
    ASSERT_EQ(stuck.lines(1).size(), 1u);
    ASSERT_EQ(reader.lines(1).size(), 1u);
    // Both connected: the devices await their first head.
    ASSERT_TRUE(wait_until([&] {
        return blocked.with_device([](EMULE_PIPE_DEVICE* d) { return d->cmd_capacity > 0 ? 1 : 0; }) == 1 &&
               open.with_device([](EMULE_PIPE_DEVICE* d) { return d->cmd_capacity > 0 ? 1 : 0; }) == 1;
    }));
    ASSERT_EQ(blocked.with_device([](EMULE_PIPE_DEVICE* d) {
                  const int fd = static_cast<EMULE_TCP_DEVICE*>(d->socket_device->transport)->socket;
                  const int size = 4096;
                  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
              }),
              0);

    auto* upload = reinterpret_cast<EMULE_UPLOAD_DEVICE*>(0x1000);  // the gate only keeps the pointer
    // A command, or an upload block of `waiting`, from the heap as the device takes them.
    auto send = [](TestPipe& pipe, u32 length, bool data, EMULE_UPLOAD_DEVICE* waiting = nullptr) {
        return pipe.with_device([length, data, waiting](EMULE_PIPE_DEVICE* d) {
            void* block = nullptr;
            yb_malloc(length, &block);
            memset(block, 0x42, length);
            const int ret = data ? emule_pipe_device_send_data(d, static_cast<char*>(block), length, waiting)
                                 : emule_pipe_device_send(d, static_cast<char*>(block), length);
            if (ret != SUCCESS) yb_free(block);
            return ret;
        });
    };
    auto count = [] { return on_engine([] { return static_cast<int>(emule_pipe_device_large_send_count()); }); };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(blocked, 16384, true), SUCCESS);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(send(open, 1100, false), ERR_EMULE_SEND_BUSY) << "a large command while three are in flight";
    EXPECT_EQ(send(open, 2000, true, upload), ERR_EMULE_SEND_BUSY) << "an upload block waits";
    EXPECT_EQ(send(open, 1024, false), SUCCESS) << "1,024 bytes is not large";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(), 3) << "the three blocks are still in flight";

    // Closing the stuck pipe completes its three blocks (cancelled): the waiting block goes on.
    blocked.close();
    ASSERT_TRUE(wait_until([&] { return blocked.device_gone(); }));
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(PipeRecord::get().read<std::vector<void*>>([](PipeRecord& r) { return r.resumed; }),
              std::vector<void*>{upload});

    // The stall reset: with the gate full by three blocks that never complete, completions of
    // small sends count; the 101st resets the gate.
    TestPipe blocked_again;
    ScriptedPeer stuck_again("tests/support/emule_peer.py", script({"{\"hold\": 60}"}, "\"rcvbuf\": 2048, "),
                             logs.file("stuck2.log"));
    ASSERT_EQ(blocked_again.connect(stuck_again.port()), SUCCESS);
    ASSERT_TRUE(wait_until([&] {
        return blocked_again.with_device([](EMULE_PIPE_DEVICE* d) { return d->cmd_capacity > 0 ? 1 : 0; }) == 1;
    }));
    blocked_again.with_device([](EMULE_PIPE_DEVICE* d) {
        const int fd = static_cast<EMULE_TCP_DEVICE*>(d->socket_device->transport)->socket;
        const int size = 4096;
        return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(blocked_again, 16384, true), SUCCESS);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(send(open, 100, false), SUCCESS);
    ASSERT_TRUE(wait_until([&] {
        return on_engine([] { return static_cast<int>(emule_pipe_device_large_send_count()); }) == 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(), 3) << "100 completions with the gate full";
    EXPECT_EQ(send(open, 1100, false), ERR_EMULE_SEND_BUSY);
    ASSERT_EQ(send(open, 100, false), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return count() == 0; })) << "the 101st resets the gate";
    EXPECT_EQ(send(open, 1100, false), SUCCESS);
}

// An engine stopped with three blocks in flight to a peer that reads nothing: the stop cancels
// what never completes, and the force close after the engine's end gives the buffers back and
// frees the device (the sanitizer build sees any leak).
TEST_F(EmulePipeDevice, AStopWithSendsInFlightKeepsNothing) {
    kxm_test::TempDir logs;
    ScriptedPeer stuck("tests/support/emule_peer.py", script({"{\"hold\": 60}"}, "\"rcvbuf\": 2048, "),
                       logs.file("stuck.log"));
    TestPipe pipe;
    ASSERT_EQ(pipe.connect(stuck.port()), SUCCESS);
    ASSERT_TRUE(wait_until([&] {
        return pipe.with_device([](EMULE_PIPE_DEVICE* d) { return d->cmd_capacity > 0 ? 1 : 0; }) == 1;
    }));
    pipe.with_device([](EMULE_PIPE_DEVICE* d) {
        const int fd = static_cast<EMULE_TCP_DEVICE*>(d->socket_device->transport)->socket;
        const int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        for (int i = 0; i < 3; ++i) {
            void* block = nullptr;
            yb_malloc(16384, &block);
            if (emule_pipe_device_send_data(d, static_cast<char*>(block), 16384, nullptr) != SUCCESS) yb_free(block);
        }
        return 0;
    });
    ASSERT_EQ(on_engine([] { return static_cast<int>(emule_pipe_device_large_send_count()); }), 3);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(emule_pipe_device_live_count(), 0u);
    EXPECT_EQ(pipe.pipe()->device, nullptr);
    EXPECT_EQ(emule_pool_live_count(EMULE_POOL_SOCKET_DEVICE), 0u);
    EXPECT_EQ(emule_pool_live_count(EMULE_POOL_TCP_DEVICE), 0u);
    EXPECT_EQ(emule_pool_live_count(EMULE_POOL_UDP_BUFFER), 0u) << "the UDP receive's buffer too";
}

}  // namespace
