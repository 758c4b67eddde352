// test-labels: integration
// The passive side through the engine's real start-up: a python client on the listening port sends
// a first command; by its version and length the connection is closed or the command reaches the
// registered accept function whole; a device the accept function leaves is closed, one it takes
// stays open; a TRANSFER_LAYER_CONTROL that no broker request awaits is closed unanswered.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/p2p/ptl_passive.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/ptl_codec.h"

namespace {

using kxm_test::eventually;
using kxm_test::JsonValue;
using kxm_test::on_engine;
using kxm_test::to_hex;

// What the accept function got, on the engine thread.
struct Accepted {
    // Guards the fields below: the engine thread fills them while the test thread reads them, so
    // each access in these tests takes it first.
    std::mutex lock;
    std::vector<std::string> commands;  // hex of each first command
    std::vector<u8> codes;
    // While this is false on_accept leaves the device in its slot. A test sets it before its
    // client connects, because the choice is made during the accept call.
    bool take = false;
    // The device on_accept took, or null. Once it is set, later devices are left alone, so a test
    // has one device at most to close.
    PTL_DEVICE* taken = nullptr;
};
Accepted g_accepted;

// Returns 0 whether or not it takes the device. What the caller finds in *slot afterwards tells
// the two outcomes apart: unchanged means left, null means taken.
int on_accept(PTL_DEVICE** slot, const u8* command, u32 length, u8 code) {
    std::lock_guard<std::mutex> hold(g_accepted.lock);
    g_accepted.commands.push_back(to_hex(command, length));
    g_accepted.codes.push_back(code);
    if (g_accepted.take && g_accepted.taken == nullptr) {
        g_accepted.taken = *slot;
        *slot = nullptr;
        // The device now belongs to the test, so its links to the previous holder are cut and no
        // event is delivered through them.
        g_accepted.taken->owner = nullptr;
        g_accepted.taken->callbacks = nullptr;
    }
    return 0;
}

// A first command: u32 version, u32 length of what follows the length field, u8 code, payload.
std::vector<u8> first_command(u32 version, u32 after_length_field, u8 code, size_t payload) {
    std::vector<u8> bytes;
    // Both numbers go out low byte first: version 60 becomes 3c 00 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(version >> (8 * i)));
    // The length is sent as given and not checked against the payload, so a case can announce a
    // false one. A truthful value is 1 + payload, for the code byte: payload 5 goes with 6.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(after_length_field >> (8 * i)));
    bytes.push_back(code);
    for (size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<u8>('a' + i % 26));
    return bytes;
}

// If closed is false, the client's wait ran out with the connection still open.
struct ClientResult {
    bool closed = false;
    std::string received;  // hex
};

// A python client: connects, sends the bytes, then reads until the server closes or wait_s pass.
ClientResult python_client(u16 port, const std::vector<u8>& bytes, double wait_s) {
    // The timeout applies to each recv, so wait_s bounds the silence and not the whole run. A
    // reset counts as a close, since TCP may answer with a reset when a socket is closed with
    // unread input. The socket lives until the script exits, so a connection reported open ends
    // soon after this function returns.
    const std::string program =
        "import json, socket, time\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
        "s.sendall(bytes.fromhex('" + to_hex(bytes) + "'))\n"
        "s.settimeout(" + std::to_string(wait_s) + ")\n"
        "got, closed = b'', False\n"
        "try:\n"
        "    while True:\n"
        "        d = s.recv(4096)\n"
        "        if not d:\n"
        "            closed = True\n"
        "            break\n"
        "        got += d\n"
        "except socket.timeout:\n"
        "    pass\n"
        "except ConnectionResetError:\n"
        "    closed = True\n"
        "print(json.dumps({'closed': closed, 'received': got.hex()}))\n";
    JsonValue answer(json_tokener_parse(kxm_test::run_python3(program).c_str()));
    ClientResult result;
    json_object* closed = kxm_test::json_field(answer.get(), "closed");
    result.closed = closed != nullptr && json_object_get_boolean(closed);
    result.received = kxm_test::json_text(answer.get(), "received");
    return result;
}

class PtlPassive : public kxm_test::PtlEngineTest {
protected:
    void SetUp() override {
        PtlEngineTest::SetUp();
        // The record is global, because the accept function is a plain function pointer without a
        // user argument. It therefore outlives a test and has to be emptied before the next one.
        std::lock_guard<std::mutex> hold(g_accepted.lock);
        g_accepted.commands.clear();
        g_accepted.codes.clear();
        g_accepted.take = false;
        g_accepted.taken = nullptr;
    }
    void start_with_accept() {
        // The engine must be running before the accept function can be registered on its thread,
        // and the listening port is read after that.
        start();
        on_engine([] {
            ptl_regiest_p2p_accept_func(on_accept);
            return 0;
        });
        port_ = kxm_test::ptl_ports().tcp;
        ASSERT_NE(port_, 0);
    }
    size_t accepted_count() {
        std::lock_guard<std::mutex> hold(g_accepted.lock);
        return g_accepted.commands.size();
    }
    u32 records() {
        // The count is read on the engine thread, so it cannot change halfway through the read.
        return static_cast<u32>(on_engine([] { return static_cast<int>(ptl_accept_data_count()); }));
    }
    u16 port_ = 0;
};

TEST_F(PtlPassive, FirstCommandsByVersionAndLength) {
    start_with_accept();
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        bool reaches_accept;
    };
    // Versions 42 to 255 pass. The whole command is 8 bytes plus the length field: 8 + 248 = 256
    // fits and 8 + 249 = 257 does not. With 0xFFFFFFFF the sum wraps to 7 in 32 bits, so a check
    // on the sum alone would let it through.
    const std::vector<Case> cases = {
        {"version 41 is too old", first_command(41, 6, 100, 5), false},
        {"version 256 is not a version", first_command(256, 6, 100, 5), false},
        {"version 42 is the oldest taken", first_command(42, 6, 100, 5), true},
        {"version 255 the newest", first_command(255, 6, 100, 5), true},
        {"exactly 256 bytes are read whole", first_command(60, 248, 100, 247), true},
        {"257 bytes do not fit", first_command(60, 249, 100, 248), false},
        {"a length that would wrap past 2^32", first_command(60, 0xFFFFFFFF, 100, 4), false},
        {"a length without the code byte", first_command(60, 0, 100, 0), false},
        {"a header only", first_command(60, 1, 100, 0), true},
    };
    for (const Case& c : cases) {
        // One engine serves the whole table and the record keeps growing, so a case is judged by
        // the difference it makes.
        const size_t before = accepted_count();
        const ClientResult result = python_client(port_, c.bytes, 10);
        EXPECT_TRUE(result.closed) << c.what << ": the connection ends either way (the accept function leaves it)";
        EXPECT_EQ(result.received, "") << c.what << ": nothing is answered";
        EXPECT_EQ(accepted_count(), before + (c.reaches_accept ? 1 : 0)) << c.what;
        if (c.reaches_accept) {
            // The cases run one after another, so the last entry belongs to this case.
            std::lock_guard<std::mutex> hold(g_accepted.lock);
            EXPECT_EQ(g_accepted.commands.back(), to_hex(c.bytes)) << c.what << ": the whole command";
            EXPECT_EQ(g_accepted.codes.back(), 100) << c.what;
        }
        // The client can see the close before the engine has dropped its record, hence the
        // polling.
        EXPECT_TRUE(eventually([&] { return records() == 0; })) << c.what << ": no record stays";
    }
}

TEST_F(PtlPassive, ATransferLayerControlWithoutItsBrokerRequestIsClosedUnanswered) {
    start_with_accept();
    const std::vector<JsonValue> built = kxm_test::ptl_codec_batch(
        {R"({"op":"build_tcp","name":"transfer_layer_control","fields":{"broker_seq":777}})"});
    ASSERT_EQ(built.size(), 1u);
    // No broker request is made in this test, so sequence 777 has nothing to match.
    const ClientResult result = python_client(port_, kxm_test::from_hex(kxm_test::json_text(built[0].get(), "hex")), 10);
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.received, "") << "no TRANSFER_LAYER_CONTROL_RESP";
    EXPECT_EQ(accepted_count(), 0u) << "a control command never goes to the P2P module";
}

TEST_F(PtlPassive, ADeviceTheAcceptFunctionTakesStaysOpen) {
    start_with_accept();
    {
        std::lock_guard<std::mutex> hold(g_accepted.lock);
        g_accepted.take = true;
    }
    // Here running into the timeout is the expected result, so the wait is 1 s where the closing
    // cases allow 10.
    const ClientResult result = python_client(port_, first_command(60, 6, 100, 5), 1);
    EXPECT_FALSE(result.closed) << "the connection is the accept function's now";
    EXPECT_EQ(accepted_count(), 1u);
    EXPECT_EQ(records(), 0u) << "the record is gone once the device is handed on";
    PTL_DEVICE* taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_accepted.lock);
        taken = g_accepted.taken;
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->connect_type, static_cast<u32>(PTL_CONNECT_PASSIVE_TCP));
    EXPECT_EQ(taken->device_type, static_cast<u32>(PTL_DEVICE_TCP));
    // Closing and destroying both happen on the engine thread. The device is destroyed only if the
    // close completed at once; with another result it would still be in use by the engine.
    EXPECT_EQ(on_engine([&] {
                  int ret = ptl_close_device(taken);
                  if (ret == SUCCESS) ptl_destroy_device(taken);
                  return ret;
              }),
              SUCCESS)
        << "nothing pending on a device taken idle";
}

}  // namespace
