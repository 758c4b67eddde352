// test-labels: integration
// The eMule peer pipe with its data manager against a scripted eMule peer on 127.0.0.1
// (tests/support/emule_peer.py): the handshake and file requests it sends, the peer's file status,
// queue rank and accept, the part request the dispatcher's range makes and the data that then
// verify the file; and the pure pieces of the client protocol on the engine thread: part maps,
// the request window, source exchange, the handlers' answers to cut and foreign packets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_pipe_device.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/udp_peer.h"

namespace {

using kxm_test::on_engine;
using kxm_test::ScriptedPeer;
using kxm_test::to_hex;
using kxm_test::wait_until;

// Byte p of the file is (p * 131 + 7) mod 251, so content depends on the position alone: bytes 0,
// 1 and 2 are 7, 138 and 18. The script's sending_part step carries a start and a length but no
// bytes, so the peer has to produce this same sequence; change the formula on one side and the
// part's hash check fails.
std::vector<u8> pattern(u64 offset, u32 length) {
    std::vector<u8> out(length);
    for (u32 i = 0; i < length; ++i) out[i] = static_cast<u8>(((offset + i) * 131 + 7) % 251);
    return out;
}

// Hex text of a number in little-endian bytes, as packet fields are written: le(41, 4) is
// "29000000". Bytes of the value above the given width are dropped. Positions from 8 up are
// written as 0, because shifting a 64-bit value by 64 or more is undefined.
std::string le(u64 value, u32 bytes) {
    std::vector<u8> out;
    for (u32 i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<u8>(value >> (8 * i)) : 0);
    return to_hex(out);
}

// Joins the steps, each already a JSON object, into the one JSON document the scripted peer takes.
// Nothing is escaped here, so a step has to be valid JSON as passed.
std::string script(const std::vector<std::string>& steps) {
    std::string out = "{\"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) out += (i > 0 ? ", " : "") + steps[i];
    return out + "]}";
}

// A step that makes the peer send one packet. The protocol and opcode go out in decimal because
// JSON has no hex numbers: 0xE3, 0x4C becomes 227, 76. The frame's length is not given here, so
// callers supply just the body.
std::string packet(u8 protocol, u8 opcode, const std::string& hex) {
    return "{\"packet\": [" + std::to_string(protocol) + ", " + std::to_string(opcode) + ", \"" + hex + "\"]}";
}

// The options tag 0xFA: UDP version 4, source exchange 3, extended requests 2.
const u32 kOptions = 0x04003200;

// Body of a hello answer: 16 bytes of user hash, the u32 client id and u16 port (22 bytes up to
// here, the fixed part of the cut table below), a u32 tag count, the tags, then a zero server
// address and port. A tag is type 03, a u16 name length of 1, the name byte and a u32 value. The
// count has to match the tags written, or the server fields would be read as a tag.
std::string hello_answer(u16 udp_port, u32 options = kOptions, bool ports_tag = true) {
    // A u32 tag 0xFA and a u32 tag 0xF9 (KAD port high, UDP port low).
    std::string tags = le(ports_tag ? 2 : 1, 4) + "03" + le(1, 2) + "fa" + le(options, 4);
    // The UDP port is the low half of the value: with 4672 in both places the u32 is 0x12401240.
    if (ports_tag) tags += "03" + le(1, 2) + "f9" + le((static_cast<u32>(4672) << 16) | udp_port, 4);
    return std::string(32, 'a') + le(inet_addr("127.0.0.1"), 4) + le(4662, 2) + tags + le(0, 4) + le(0, 2);
}

// Holds one data manager and one pipe for a test. Pipe and manager belong to the engine thread, so
// the helpers reach them through on_engine; the test thread sees copies. A test can drive the pipe
// over a real connection to a ScriptedPeer or feed packets straight to the handlers with handle().
class EmulePipe : public kxm_test::EmuleDataTest {
protected:
    // A data manager for a file of `size` pattern bytes, and a pipe on it to 127.0.0.1:port.
    void make(u64 size, u16 port) {
        // The size is narrowed to 32 bits and the whole content is held in memory, so make() suits
        // small files; the 5 GiB test builds its manager by itself.
        data_ = pattern(0, static_cast<u32>(size));
        const std::string src = folder() + "src.bin";
        // The source copy is written so that its hashes can be computed. The download goes to a
        // different name, got.bin, in the manager's own files.
        ASSERT_TRUE(kxm_test::write_file(src, data_));
        const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(src);
        hash_hex_ = to_hex(h.file_hash);
        ED2K_LINK link = kxm_test::make_link("got.bin", size, h.file_hash);
        ASSERT_EQ(create_dm(link), SUCCESS);
        source_.resource.client_id = inet_addr("127.0.0.1");
        source_.resource.port = port;
        ASSERT_EQ(on_engine([&] {
                      // The interface has to be filled in before the create call, which is handed
                      // its address; it is a member because the pipe goes on being used after
                      // make() returns.
                      pi_init_pipe_interface(&iface_, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
                      return emule_pipe_create(&pipe_, &iface_, source_.head(), dm_);
                  }),
                  SUCCESS);
    }
    void TearDown() override {
        // The pipe is closed before the base class tears down, since it was created on dm_. The
        // null check covers a test that closed its pipe itself and one that failed before creating
        // it.
        if (pipe_ != nullptr) on_engine([&] { return emule_pipe_close(pipe_); });
        pipe_ = nullptr;
        kxm_test::EmuleDataTest::TearDown();
    }
    // Read on the engine thread, so the value is a snapshot; tests that expect a change poll it
    // with wait_until.
    i32 state() { return on_engine([&] { return dp_get_state(&pipe_->data_pipe); }); }
    // Runs a handler on a packet of opcode + body (hex).
    int handle(u8 protocol, u8 opcode, const std::string& body_hex) {
        std::vector<u8> bytes = kxm_test::from_hex(body_hex);
        // The handlers take the opcode followed by the body, without the protocol byte and the
        // length of the wire frame.
        bytes.insert(bytes.begin(), opcode);
        return on_engine([&] {
            char* p = reinterpret_cast<char*>(bytes.data());
            const u32 n = static_cast<u32>(bytes.size());
            // A device of the test's own that never sends (no socket): sends to it fail, so the
            // pipe's sends are skipped while it is not attached.
            EMULE_PIPE_DEVICE device = {};
            device.pipe = pipe_;
            // The two handlers have different first arguments: the eDonkey one gets the device and
            // finds the pipe through it, the eMule one gets the pipe. So device.pipe has to be set
            // before this call.
            if (protocol != EMULE_PROTOCOL_EMULE) return emule_handle_edonkey_cmd(&device, p, n);
            // The 64-bit data block is the one eMule opcode for which the device is attached, as
            // that handler is given the pipe alone. It must be detached again before the lambda
            // ends: the device is a local, and the pipe would keep a pointer to a dead stack
            // object that TearDown's close would then meet.
            const bool data = opcode == EMULE_OP_SENDING_PART_64;
            if (data) pipe_->device = &device;
            const int ret = emule_handle_emule_cmd(pipe_, p, n);
            if (data) pipe_->device = nullptr;
            return ret;
        });
    }
    // Copies the ranges out on the engine thread, so that the test can compare them without
    // walking a list the engine may change.
    std::vector<RANGE> can_download() {
        std::vector<RANGE> out;
        on_engine([&] {
            for (RANGE_NODE* n = pipe_->data_pipe.can_download_ranges.head; n != nullptr; n = n->next)
                out.push_back(n->range);
            return 0;
        });
        return out;
    }

    // The content the finished file should have, byte for byte.
    std::vector<u8> data_;
    // The file hash as 32 hex digits, ready to be put at the front of packet bodies. It is empty
    // until make() or the test sets it, so packets that name the file are built after that.
    std::string hash_hex_;
    // The peer's address. The pipe is created on its resource, so it has to outlive the pipe; its
    // port may still be changed before the pipe is opened.
    kxm_test::TestSource source_;
    PIPE_INTERFACE iface_ = {};
    // Null means there is nothing to close in TearDown.
    EMULE_PIPE* pipe_ = nullptr;
};

// The whole path over one connection: hello, file requests, queue at rank 7, accept, one part
// request, data, verification. The steps mirror the order of the box's sends, because a
// read_packet step consumes whatever packet comes next; a packet added to or taken from the
// handshake needs its step here and shifts the log indexes checked at the end.
TEST_F(EmulePipe, HandshakeQueueAcceptAndData) {
    // 81,820 bytes: one part of five units, the last 100 bytes short, so the end of the request
    // must come from the file's size and not from five whole units (81,920).
    const u32 size = 5 * DATA_UNIT_SIZE - 100;
    kxm_test::TempDir logs;
    // The peer's script, written before its port is known: the data follow the box's request.
    std::vector<std::string> steps = {
        "{\"read_packet\": 1}",                       // hello
        packet(0xE3, 0x4C, hello_answer(4672)),
        "{\"read_packet\": 1}", "{\"read_packet\": 1}", "{\"read_packet\": 1}",  // 0x58, 0x4F, 0x81
    };
    // The data manager's hash is needed in the packets: make it first with a placeholder port.
    make(size, 1);
    steps.push_back(packet(0xE3, 0x50, hash_hex_ + "0000"));  // the whole file
    steps.push_back("{\"read_packet\": 1}");                 // AICH root request
    steps.push_back("{\"read_packet\": 1}");                 // cancel of a session left from before
    steps.push_back("{\"read_packet\": 1}");                 // start upload request
    // The rank comes before the accept, so the pipe passes through the queue first. The accept
    // that follows must take it out of the queue while leaving the rank readable as 7.
    steps.push_back(packet(0xE3, 0x5C, le(7, 4)));
    steps.push_back(packet(0xE3, 0x55, ""));
    // The raw size of the part request: protocol 1, length 4, opcode 1, hash 16, and three starts
    // and three ends of 4 bytes each make 46. Reading it before the data step keeps the peer from
    // sending data nobody asked for.
    steps.push_back("{\"read\": 46}");
    steps.push_back("{\"sending_part\": {\"hash\": \"" + hash_hex_ + "\", \"start\": 0, \"length\": " +
                    std::to_string(size) + "}}");
    // Keeps the connection open while the test checks states; a close here could move the pipe out
    // of the state being checked.
    steps.push_back("{\"hold\": 30}");
    ScriptedPeer peer("tests/support/emule_peer.py", script(steps), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    // The pipe was created with port 1 as placeholder. The real port must be set before the open,
    // which connects to it. The comma expression gives on_engine a value to return.
    on_engine([&] { return source_.resource.port = peer.port(), 0; });
    ASSERT_EQ(on_engine([&] { return emule_pipe_open(pipe_); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return state() == PIPE_STATE_DOWNLOADING; }));
    EXPECT_EQ(on_engine([&] { return pipe_->queue_rank; }), 7) << "queued at rank 7 before the accept";
    EXPECT_EQ(on_engine([&] { return static_cast<int>(pipe_->in_download_queue); }), 0) << "the accept took it out";
    EXPECT_EQ(on_engine([&] { return static_cast<int>(pipe_->peer.udp_port); }), 4672);
    const RANGE all = {0, 5};
    // Stands in for the dispatcher: until the pipe is given a range it has nothing to request,
    // even though the slot is granted.
    ASSERT_EQ(on_engine([&] { return emule_pipe_change_ranges(pipe_, &all, 0); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return verified(0) == 1; }, 30000));
    u64 emule_bytes = 0;
    on_engine([&] { return emule_get_dl_bytes(dm_, nullptr, nullptr, &emule_bytes, nullptr, nullptr); });
    // The bytes counted are the file's true size, so the short last unit must not be counted as a
    // whole one.
    EXPECT_EQ(emule_bytes, size);

    // A packet line holds protocol, opcode and body length. The packets start at index 1, and the
    // hello is matched by its prefix alone because the length of its body is not fixed by the
    // test.
    const std::vector<std::string> log = peer.lines(9);
    ASSERT_GE(log.size(), 9u);
    EXPECT_EQ(log[1].rfind("packet e3 01 ", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "packet e3 58 " + std::to_string(16 + 2 + 1 + 2)) << "request file name with part map and u16";
    EXPECT_EQ(log[3], "packet e3 4f 16");
    EXPECT_EQ(log[4], "packet c5 81 16") << "request sources";
    EXPECT_EQ(log[5], "packet c5 9e 16") << "AICH root request (the one-part file holds its set)";
    EXPECT_EQ(log[6], "packet e3 56 0") << "a session left from before cancelled";
    EXPECT_EQ(log[7], "packet e3 54 16") << "start upload request";
    // The length 41 is the opcode, the hash and six u32 fields. The starts come first (0 and two
    // unused zeros), then the ends (the size and two unused zeros), so a single block fills one
    // slot of three.
    EXPECT_EQ(log[8], "read e3" + le(41, 4) + "47" + hash_hex_ + le(0, 4) + le(0, 8) + le(size, 4) + le(0, 8))
        << "one request for the five units, end exclusive";
}

TEST_F(EmulePipe, PartMapsAndTheRequestWindow) {
    // Three parts in 1,188 units. A part is 593.75 units long, so part borders fall inside units:
    // unit 593 holds the end of part 0 and the start of part 1, and unit 1187 the end of part 1
    // and the one byte of part 2.
    make(2 * EMULE_PART_SIZE + 1, 1);
    struct Row {
        const char* why;
        std::string map;
        std::vector<RANGE> ranges;
    };
    // A map is a u16 part count and one bit per part, lowest bit first: "0300" "02" is three parts
    // with part 1 present. A unit counts as downloadable when the peer has all of it. Part 1
    // starts at 593.75 and ends at 1187.5, so its whole units are 594 to 1186, which is {594,
    // 593}.
    const std::vector<Row> rows = {
        {"count 0 is the whole file", "0000", {{0, 1188}}},
        {"parts 0 and 1: units 0 to 1186", "0300" "03", {{0, 1187}}},
        {"part 2 alone: its one byte lies in a unit part 1 shares", "0300" "04", {}},
        {"part 1 alone, rounded inward", "0300" "02", {{594, 593}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Emptied before each row, so that what is read afterwards comes from this row's map and
        // not from an earlier one.
        on_engine([&] { return dp_clear_can_download_ranges_list(&pipe_->data_pipe); });
        EXPECT_EQ(handle(0xE3, 0x50, hash_hex_ + row.map), SUCCESS);
        const std::vector<RANGE> got = can_download();
        ASSERT_EQ(got.size(), row.ranges.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, row.ranges[i].index);
            EXPECT_EQ(got[i].num, row.ranges[i].num);
        }
    }
    EXPECT_EQ(handle(0xE3, 0x50, hash_hex_ + "0300"), ERR_BUFFER_TOO_SMALL) << "bits missing";

    // One case of the request window: d is put in as the units in flight, h as the range still to
    // be asked for. A block is at most 11 units and three blocks, 33 units, may be in flight. With
    // 22 in flight there is room for 11 more, so {100, 22} grows to {100, 33}; with 25 there is
    // room for 8, which is too little for a full block and is used just when the assigned range
    // ends within it.
    struct Window {
        const char* why;
        RANGE d;
        RANGE h;
        RANGE after;  // the download range afterwards
    };
    // Without a device the request goes nowhere, but the window moves as after a send.
    const std::vector<Window> windows = {
        {"D = {100, 22}, H at 122: one block more", {100, 22}, {122, 20}, {100, 33}},
        {"nothing in flight: three blocks from H", {0, 0}, {50, 60}, {50, 33}},
        {"three blocks in flight: nothing", {100, 33}, {133, 5}, {100, 33}},
        {"less than a block would fit: too few", {100, 25}, {125, 20}, {100, 25}},
        {"less than a block that ends the assigned range", {100, 25}, {125, 5}, {100, 30}},
        {"not right after D: nothing", {100, 6}, {107, 10}, {100, 6}},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.why);
        RANGE after = {0, 0};
        EXPECT_EQ(on_engine([&] {
                      // Setting the ranges, asking and reading the result happen in one engine
                      // call, so no timer or other engine work can move the window in between.
                      pipe_->data_pipe.download_range = w.d;
                      dp_clear_uncomplete_ranges_list(&pipe_->data_pipe);
                      dp_add_uncomplete_ranges(&pipe_->data_pipe, &w.h);
                      int ret = emule_pipe_request_data(pipe_);
                      after = pipe_->data_pipe.download_range;
                      return ret;
                  }),
                  SUCCESS);
        EXPECT_EQ(after.index, w.after.index);
        EXPECT_EQ(after.num, w.after.num);
    }
    // A round gives the running pipe its range again from its first unit in flight: the units in
    // flight are not asked for again, the window goes on after them, and they stay listed as what
    // the pipe fetches, up to the end of what it asked for.
    RANGE after = {0, 0}, rest = {0, 0};
    // First unit after what was asked for, so 133 for units 100 to 132.
    u32 requested_end = 0;
    EXPECT_EQ(on_engine([&] {
                  // The state is forced because no connection was made; the case under test is a
                  // new range given to a pipe that is already downloading.
                  dp_set_state(&pipe_->data_pipe, PIPE_STATE_DOWNLOADING);
                  pipe_->data_pipe.download_range = RANGE{100, 22};
                  // Units 100 to 139, of which 100 to 121 are already in flight. Asking adds one
                  // block of 11, so the window becomes {100, 33} while the listed range stays at
                  // the full 40 units.
                  const RANGE again = {100, 40};
                  int ret = emule_pipe_change_ranges(pipe_, &again, 0);
                  after = pipe_->data_pipe.download_range;
                  requested_end = pipe_->data_pipe.requested_end;
                  dp_get_uncomplete_ranges_head_range(&pipe_->data_pipe, &rest);
                  return ret;
              }),
              SUCCESS);
    EXPECT_EQ(after.index, 100u);
    EXPECT_EQ(after.num, 33u);
    EXPECT_EQ(requested_end, 133u);
    EXPECT_EQ(rest.index, 100u);
    EXPECT_EQ(rest.num, 40u);
}

// Feeds malformed and foreign packets to the handlers one after the other on a single pipe, then a
// good one, to show that the pipe still works after them.
TEST_F(EmulePipe, HostilePacketsFailOrAreIgnored) {
    make(3 * DATA_UNIT_SIZE, 1);
    // Sixteen bytes of 0xBB, a well-formed hash that is not the file's.
    const std::string foreign(32, 'b');
    struct Row {
        const char* why;
        u8 protocol;
        u8 opcode;
        std::string body;
        int result;
    };
    // A foreign hash gives -1, a missing field ERR_BUFFER_TOO_SMALL, and a block with impossible
    // bounds ERR_EMULE_BAD_PROTOCOL; the file has 49,152 bytes, so an end of 49,153 is one too
    // far. The 512-byte name comes without any name bytes, so its result also shows that the
    // length limit is checked before the bytes left. Two sources in 12 bytes would be 6 bytes
    // each, which fits no record size, and that packet is ignored without an error.
    const std::vector<Row> rows = {
        {"no such file", 0xE3, 0x48, "", -1},
        {"foreign hash in a file name answer", 0xE3, 0x59, foreign + "0100" "41", -1},
        {"foreign hash in a hash-set answer", 0xE3, 0x52, foreign + "0000", -1},
        {"foreign hash in a data block", 0xE3, 0x46, foreign + le(0, 4) + le(10, 4), -1},
        {"a name of 512 bytes", 0xE3, 0x59, hash_hex_ + le(512, 2), ERR_EMULE_NAME_TOO_LONG},
        {"a file name answer cut in its name", 0xE3, 0x59, hash_hex_ + "0500" "4142", ERR_BUFFER_TOO_SMALL},
        {"a hash cut short", 0xE3, 0x50, hash_hex_.substr(0, 20), ERR_BUFFER_TOO_SMALL},
        {"a queue rank cut short", 0xE3, 0x5C, "0100", ERR_BUFFER_TOO_SMALL},
        {"a data block whose start is after its end", 0xE3, 0x46, hash_hex_ + le(20, 4) + le(10, 4),
         ERR_EMULE_BAD_PROTOCOL},
        {"a data block past the file", 0xE3, 0x46, hash_hex_ + le(0, 4) + le(3 * DATA_UNIT_SIZE + 1, 4),
         ERR_EMULE_BAD_PROTOCOL},
        {"a 64-bit block whose start is after its end", 0xC5, 0xA2, hash_hex_ + le(20, 8) + le(10, 8),
         ERR_EMULE_BAD_PROTOCOL},
        {"an unknown opcode", 0xE3, 0x77, "", SUCCESS},
        {"request parts cut short", 0xE3, 0x47, hash_hex_ + le(0, 4), ERR_BUFFER_TOO_SMALL},
        {"request parts of a peer without a slot are ignored", 0xE3, 0x47,
         hash_hex_ + le(0, 4) + le(0, 4) + le(0, 4) + le(16384, 4) + le(0, 4) + le(0, 4), SUCCESS},
        {"a source count that does not fit its bytes", 0xC5, 0x82, hash_hex_ + le(2, 2) + std::string(24, '0'),
         SUCCESS},
        {"a queue ranking cut short", 0xC5, 0x60, "01", ERR_BUFFER_TOO_SMALL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(handle(row.protocol, row.opcode, row.body), row.result);
    }

    // Every handled opcode with its body cut at each byte of its fixed fields: 1424, nothing kept.
    struct Cut {
        u8 protocol;
        u8 opcode;
        std::string body;
        // The fixed length can be less than the body: for 0x52 it is 18, the hash and the count,
        // although a part hash follows, so cuts inside that part hash are not tried.
        u32 fixed;  // bytes a cut inside of gives 1424
    };
    // The lengths are sums of the fields: 0x50 has hash 16, count 2 and one map byte, 19 in all;
    // 0x59 has hash 16, name length 2 and three name bytes, 21; 0x9D has the file hash 16 and a
    // root of 20, 36.
    const std::vector<Cut> cuts = {
        {0xE3, 0x4F, hash_hex_, 16},
        {0xE3, 0x50, hash_hex_ + "0300" "07", 19},
        {0xE3, 0x51, hash_hex_, 16},
        {0xE3, 0x52, hash_hex_ + "0100" + std::string(32, '0'), 18},
        {0xE3, 0x54, hash_hex_, 16},
        {0xE3, 0x58, hash_hex_, 16},
        {0xE3, 0x59, hash_hex_ + "0300" "414243", 21},
        {0xE3, 0x5C, le(3, 4), 4},
        {0xE3, 0x46, hash_hex_ + le(0, 4) + le(10, 4), 24},
        {0xC5, 0xA2, hash_hex_ + le(0, 8) + le(10, 8), 32},
        {0xC5, 0x60, le(3, 2), 2},
        {0xC5, 0x82, hash_hex_ + le(0, 2), 18},
        {0xC5, 0x87, "01" + le(9, 4), 5},
        {0xC5, 0x9D, hash_hex_ + std::string(40, '1'), 36},
        {0xC5, 0x9E, hash_hex_, 16},
        {0xE3, 0x4C, hello_answer(4672), 22},
    };
    for (const Cut& c : cuts) {
        // From no body at all (k = 0, the opcode alone) up to one byte short of the fixed length;
        // a byte is two hex digits, hence 2 * k. Over the table this makes 281 packets.
        for (u32 k = 0; k < c.fixed; ++k) {
            SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " cut at " + std::to_string(k));
            EXPECT_EQ(handle(c.protocol, c.opcode, c.body.substr(0, 2 * k)), ERR_BUFFER_TOO_SMALL);
        }
    }
    EXPECT_EQ(on_engine([&] { return emule_is_aich_hash_valid(dm_); }), 0) << "no cut root was kept";

    // A whole rank packet after all the bad ones: the pipe becomes choked, takes the rank and
    // enters the download queue.
    EXPECT_EQ(handle(0xE3, 0x5C, le(12, 4)), SUCCESS);
    EXPECT_EQ(state(), PIPE_STATE_CHOKED);
    EXPECT_EQ(on_engine([&] { return pipe_->queue_rank; }), 12);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(pipe_->in_download_queue); }), 1);
}

// Past 4 GiB the request takes its 64-bit form (a file of 5 GiB that is never written: parts 442
// and up lie beyond 4 GiB).
TEST_F(EmulePipe, RequestsPast4GiBAreWide) {
    const u64 size = 5ull << 30;
    // An invented hash: no data arrives for this file, so nothing is checked against it. make() is
    // not used because it would write and hash the full content.
    const std::vector<u8> hash(16, 0x5A);
    hash_hex_ = to_hex(hash);
    ED2K_LINK link = kxm_test::make_link("big.bin", size, hash);
    ASSERT_EQ(create_dm(link), SUCCESS);
    source_.resource.client_id = inet_addr("127.0.0.1");
    ASSERT_EQ(on_engine([&] {
                  pi_init_pipe_interface(&iface_, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
                  return emule_pipe_create(&pipe_, &iface_, source_.head(), dm_);
              }),
              SUCCESS);
    kxm_test::TempDir logs;
    // Unlike the one-part file above, this one has no part hashes to start from, so the box asks
    // for the set (0x51) and one more packet has to be read. The final read of 70 bytes is
    // protocol 1, length 4, opcode 1, hash 16 and six u64 fields.
    const std::vector<std::string> steps = {
        "{\"read_packet\": 1}", packet(0xE3, 0x4C, hello_answer(4672)),
        "{\"read_packet\": 1}", "{\"read_packet\": 1}", "{\"read_packet\": 1}",
        packet(0xE3, 0x50, hash_hex_ + "0000"),
        "{\"read_packet\": 1}", "{\"read_packet\": 1}", "{\"read_packet\": 1}",  // 0x51, 0x9E, 0x56
        "{\"read_packet\": 1}",                                                  // 0x54
        packet(0xE3, 0x55, ""), "{\"read\": 70}", "{\"hold\": 30}",
    };
    ScriptedPeer peer("tests/support/emule_peer.py", script(steps), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    on_engine([&] { return source_.resource.port = peer.port(), 0; });
    ASSERT_EQ(on_engine([&] { return emule_pipe_open(pipe_); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return state() == PIPE_STATE_DOWNLOADING; }));
    // Part 442 begins at byte 4,299,776,000, which is unit 262437.5. Rounding up gives 262438, the
    // first unit wholly inside the part; 4 GiB is unit 262144.
    const u32 first = static_cast<u32>((442ull * EMULE_PART_SIZE + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE);
    ASSERT_GE(first, static_cast<u32>(EMULE_UNIT_64BIT_FROM));
    const RANGE units = {first, 30};
    ASSERT_EQ(on_engine([&] { return emule_pipe_change_ranges(pipe_, &units, 0); }), SUCCESS);
    const std::vector<std::string> log = peer.lines(10);
    ASSERT_GE(log.size(), 10u);
    EXPECT_EQ(log[5], "packet e3 51 16") << "no part-hash set yet: asked for";
    // Widened before the multiplication: the product, 4,299,784,192, does not fit in 32 bits.
    const u64 start = static_cast<u64>(first) * DATA_UNIT_SIZE;
    // The thirty units as three blocks of at most eleven in one packet.
    const u64 unit = DATA_UNIT_SIZE;
    // The thirty units split into 11, 11 and 8. The three starts come first, then the three ends,
    // so the second and third starts appear again as the first and second ends.
    EXPECT_EQ(log[9], "read c5" + le(65, 4) + "a3" + hash_hex_ + le(start, 8) + le(start + 11 * unit, 8) +
                          le(start + 22 * unit, 8) + le(start + 11 * unit, 8) + le(start + 22 * unit, 8) +
                          le(start + 30 * unit, 8));
    EXPECT_EQ(on_engine([&] { return static_cast<int>(pipe_->data_pipe.download_range.num); }), 30);
}

// Source exchange: records whose size follows from the bytes left and the peer's version.
TEST_F(EmulePipe, SourceExchangeAnswers) {
    make(3 * DATA_UNIT_SIZE, 1);
    // A bare connect manager on the test's stack, zeroed and tied to the task, so that sources
    // from an answer have somewhere to go. Because it is a local, the task's pointer to it has to
    // be cleared before the test ends.
    CONNECT_MANAGER cm;
    memset(&cm, 0, sizeof cm);
    cm.task = &task_;
    ASSERT_EQ(on_engine([&] {
                  task_.connect_manager = &cm;
                  return cm_init_emule_connect_manager(&cm, dm_, [](void*, RESOURCE*) { return 1; },
                                                       emule_get_pipe_function_table());
              }),
              SUCCESS);
    // Ids of the waiting peer sources. The list is circular with cm.idle_peer_res_list as its
    // head, so the walk ends when it comes back to the head.
    auto sources = [&] {
        std::vector<u32> ids;
        on_engine([&] {
            for (LIST_NODE* n = cm.idle_peer_res_list.next; n != &cm.idle_peer_res_list; n = n->next)
                ids.push_back(static_cast<EMULE_RESOURCE*>(n->element)->client_id);
            return 0;
        });
        return ids;
    };
    // Source records of 12 bytes: client id, port, server address and server port. The extra bytes
    // lengthen each record: 16 make it 28 bytes and 17 make it 29, the sizes used by the later
    // versions.
    auto records = [](u32 first_id, u32 count, u32 extra) {
        std::string out;
        for (u32 i = 0; i < count; ++i)
            out += le(first_id + i, 4) + le(4662, 2) + le(0x0100007F, 4) + le(4661, 2) + std::string(2 * extra, 'c');
        return out;
    };
    struct Row {
        const char* why;
        u32 version;  // source exchange version of the peer (bits 12-15 of its 0xFA tag)
        std::string body;
        std::vector<u32> added;
    };
    // The record size is the bytes left divided by the count. Three records of 28 bytes suit
    // version 3 but not version 4, which takes 29; 36 bytes for a count of 4 would be 9 each and
    // suit none. In the long records the id is byte-swapped: 0x0A0B0C01 is stored as 0x010C0B0A.
    // The rows use different ids, so a source added now can be told from one left by an earlier
    // row.
    const std::vector<Row> rows = {
        {"three 28-byte records from a version-3 peer: high ids swapped", 3, le(3, 2) + records(0x0A0B0C01, 3, 16),
         {0x010C0B0A, 0x020C0B0A, 0x030C0B0A}},
        {"the same bytes from a version-4 peer: nothing", 4, le(3, 2) + records(0x0A0B0C11, 3, 16), {}},
        {"12-byte records are taken as they come", 4, le(2, 2) + records(0x0A0B0C21, 2, 0), {0x0A0B0C21, 0x0A0B0C22}},
        {"29-byte records from a version-4 peer", 4, le(1, 2) + records(0x0A0B0C31, 1, 17), {0x310C0B0A}},
        {"count 0", 4, le(0, 2), {}},
        {"a count that does not fit its bytes", 4, le(4, 2) + records(0x0A0B0C41, 3, 0), {}},
        {"version 0 takes nothing", 0, le(1, 2) + records(0x0A0B0C51, 1, 0), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const size_t before = sources().size();
        // The hello answer sets the peer's version before the sources come; shifting by 12 puts it
        // into the bits of the options tag that hold it.
        ASSERT_EQ(handle(0xE3, 0x4C, hello_answer(4672, row.version << 12)), SUCCESS);
        EXPECT_EQ(handle(0xC5, 0x82, hash_hex_ + row.body), SUCCESS);
        std::vector<u32> now = sources();
        // The manager is shared by all rows, so the new sources are those past the earlier count.
        // This relies on sources being added at the end of the list.
        std::vector<u32> added(now.begin() + static_cast<long>(before), now.end());
        std::sort(added.begin(), added.end());
        std::vector<u32> want = row.added;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(added, want);
    }
    EXPECT_EQ(handle(0xC5, 0x82, std::string(32, 'd') + le(0, 2)), -1) << "a foreign hash fails the pipe";

    // A hello answer without 0xF9: UDP port 0.
    ASSERT_EQ(handle(0xE3, 0x4C, hello_answer(4672, kOptions, false)), SUCCESS);
    // The rows above had set the port to 4672, so 0 shows that a hello without the tag resets it
    // and does not leave the old value.
    EXPECT_EQ(on_engine([&] { return static_cast<int>(pipe_->peer.udp_port); }), 0);
    // The order matters: the pipe is closed first and its pointer cleared so that TearDown does
    // not close it again, then the task lets go of the manager, and last the manager is shut down,
    // while cm still exists.
    on_engine([&] {
        emule_pipe_close(pipe_);
        pipe_ = nullptr;
        task_.connect_manager = nullptr;
        return cm_uninit_emule_connect_manager(&cm);
    });
}

// The queue on the fake clock: silence past the receive's time-out keeps the pipe queued; the peer
// closing it starts the 30-s UDP re-ask, whose answer's last two bytes become the rank; after
// 300 s the pipe connects again.
class EmulePipeClock : public EmulePipe {
protected:
    // The fake clock goes in before the base sets up, so timers started there already run on it,
    // and it comes out after the base has torn down.
    void SetUp() override {
        kxm_test::TestClock::install();
        EmulePipe::SetUp();
    }
    void TearDown() override {
        EmulePipe::TearDown();
        kxm_test::TestClock::uninstall();
    }
};

// The fake clock moves the engine's timers while the scripted peer goes by real time. The hold of
// 5 real seconds therefore has to outlast the first clock step and the sleep after it, since the
// pipe must be seen still connected before the peer closes.
TEST_F(EmulePipeClock, QueuedPipeWaitsReasksAndReconnects) {
    kxm_test::UdpPeer udp;
    ASSERT_TRUE(udp.ok());
    kxm_test::TempDir logs;
    // Made before the steps because they contain the file hash; the hello answer also names the
    // UDP peer's port, which is where the re-ask will go.
    make(3 * DATA_UNIT_SIZE, 1);
    const std::vector<std::string> steps = {
        "{\"read_packet\": 1}",
        packet(0xE3, 0x4C, hello_answer(udp.port())),
        "{\"read_packet\": 1}", "{\"read_packet\": 1}", "{\"read_packet\": 1}",
        packet(0xE3, 0x50, hash_hex_ + "0000"),
        "{\"read_packet\": 1}", "{\"read_packet\": 1}",
        packet(0xC5, 0x60, le(5, 2)),
        "{\"hold\": 5}",
        "{\"close\": 1}",
    };
    ScriptedPeer peer("tests/support/emule_peer.py", script(steps), logs.file("peer.log"));
    ASSERT_NE(peer.port(), 0);
    on_engine([&] { return source_.resource.port = peer.port(), 0; });
    ASSERT_EQ(on_engine([&] { return emule_pipe_open(pipe_); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return state() == PIPE_STATE_CHOKED; }));
    EXPECT_EQ(on_engine([&] { return pipe_->queue_rank; }), 5);

    kxm_test::TestClock::advance(21000);
    // The check is that nothing changes, so there is no event to wait for; the real pause gives
    // the engine thread time to act on the expired timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(state(), PIPE_STATE_CHOKED) << "silence past the receive time-out";
    EXPECT_EQ(on_engine([&] { return pipe_->device != nullptr ? 1 : 0; }), 1) << "still connected";

    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return pipe_->device == nullptr ? 1 : 0; }) == 1; }))
        << "the peer closed";
    EXPECT_EQ(state(), PIPE_STATE_CHOKED);
    // The connection has just closed, and no re-ask may go out before the clock has moved on by 30
    // s.
    EXPECT_EQ(udp.take(200).size(), 0u);
    kxm_test::TestClock::advance(30000);
    std::vector<kxm_test::UdpDatagram> got = udp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // 0xC5 0x90, the hash, the part map (UDP version 4) and a u16 0 (version 3 and up).
    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(got[0].bytes.data()), got[0].bytes.size()),
              "c590" + hash_hex_ + le(1, 2) + "00" + le(0, 2));
    const u16 box_port = static_cast<u16>(on_engine([] { return static_cast<int>(emule_get_local_peer()->udp_port); }));
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. The last two bytes, 0C 00, are 12 in little-endian order, so the rank goes from 5 to
    // 12.
    ASSERT_TRUE(udp.send_to(box_port, std::string("\xC5\x91\xAA\xBB\x0C\x00", 6)));
    EXPECT_TRUE(wait_until([&] { return on_engine([&] { return pipe_->queue_rank; }) == 12; }));
    {
        const std::vector<std::string> lines = peer.lines(0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("connected")), 1) << "one connection so far";
    }

    // The count of "connected" lines goes from one to two, which tells a new connection from one
    // that had merely stayed open.
    kxm_test::TestClock::advance(300000);
    EXPECT_TRUE(wait_until([&] {
        const std::vector<std::string> lines = peer.lines(0);
        return std::count(lines.begin(), lines.end(), std::string("connected")) == 2;
    })) << "connected again after 300 s";
}

// A peer that connects to the box's acceptor: blocking reads of whole packets with a time-out.
class IncomingPeer {
public:
    explicit IncomingPeer(u16 port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A box that does not answer makes a read fail after 10 s, so the test fails instead of
        // hanging.
        timeval tv = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~IncomingPeer() { close(fd_); }
    bool ok() const { return ok_; }
    // Frames a packet as protocol, little-endian u32 length, opcode and body. The length counts
    // the opcode as well: a body of 16 bytes gives 17, sent as 11 00 00 00. MSG_NOSIGNAL turns a
    // write to a closed connection into a false result instead of a SIGPIPE that would end the
    // test program.
    bool send_packet(u8 protocol, u8 opcode, const std::string& body_hex) {
        std::vector<u8> body = kxm_test::from_hex(body_hex);
        std::vector<u8> out = {protocol};
        const u32 length = static_cast<u32>(body.size() + 1);
        for (u32 i = 0; i < 4; ++i) out.push_back(static_cast<u8>(length >> (8 * i)));
        out.push_back(opcode);
        out.insert(out.end(), body.begin(), body.end());
        return ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    // {protocol, opcode, body}; protocol 0 when nothing whole came.
    struct Packet {
        u8 protocol = 0;
        u8 opcode = 0;
        std::vector<u8> body;
    };
    Packet read_packet() {
        Packet p;
        std::vector<u8> head = read_exact(5);
        if (head.size() != 5) return p;
        // The top byte is cast to unsigned before the shift, since an int cannot hold 128 or more
        // shifted by 24.
        const u32 length = head[1] | head[2] << 8 | head[3] << 16 | static_cast<u32>(head[4]) << 24;
        std::vector<u8> rest = read_exact(length);
        // A length of 0 leaves no opcode to read, so it counts as nothing whole, like a packet cut
        // off by a close or a time-out.
        if (rest.size() != length || length == 0) return p;
        p.protocol = head[0];
        p.opcode = rest[0];
        p.body.assign(rest.begin() + 1, rest.end());
        return p;
    }
    // True when the box closes the connection within the time-out.
    bool closed_by_box() {
        char byte = 0;
        return recv(fd_, &byte, 1, 0) == 0;
    }

private:
    // TCP may hand over a packet in pieces, so it reads on until n bytes are in. On a close, error
    // or time-out it returns the shorter piece, which callers recognise by its size.
    std::vector<u8> read_exact(u32 n) {
        std::vector<u8> out(n);
        u32 got = 0;
        while (got < n) {
            const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<u32>(r);
        }
        out.resize(got);
        return out;
    }
    int fd_ = -1;
    bool ok_ = false;
};

// A hello of a peer with client id, the options tag (extended requests 2) and a server.
std::string incoming_hello(u32 client_id, u32 server_ip, u16 server_port) {
    // The leading 10 is the length of the user hash, 16, a byte the hello has and the hello answer
    // lacks. The server address and port at the end are what, with the client id, tie a low-id
    // peer to a waiting pipe.
    return "10" + std::string(32, 'e') + le(client_id, 4) + le(4662, 2) + le(1, 4) + "03" + le(1, 2) + "fa" +
           le(kOptions, 4) + le(server_ip, 4) + le(server_port, 2);
}

// The finder is a plain function pointer and cannot capture, so the manager it offers is passed
// through this global. The finder must be taken out before the manager goes away.
EMULE_DATA_MANAGER* g_served = nullptr;

// Connections made to the box. One peer asks for a file the finder knows and gets answers and
// requests, one asks for an unknown file and is dropped, and one is handed to a pipe that was
// waiting for its call.
TEST_F(EmulePipe, IncomingPeersAreAnswered) {
    make(3 * DATA_UNIT_SIZE, 1);
    on_engine([&] {
        g_served = dm_;
        emule_pipe_set_data_manager_finder([](const u8* hash) -> void* {
            return memcmp(hash, g_served->file_hash, 16) == 0 ? g_served : nullptr;
        });
        return 0;
    });
    const u16 port = static_cast<u16>(on_engine([] { return static_cast<int>(emule_get_local_peer()->tcp_port); }));
    ASSERT_NE(port, 0);
    {
        SCOPED_TRACE("a peer asking for the running task's file");
        IncomingPeer peer(port);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.send_packet(0xE3, 0x01, incoming_hello(inet_addr("127.0.0.1"), 0, 0)));
        EXPECT_EQ(peer.read_packet().opcode, 0x4C) << "the hello answer";
        ASSERT_TRUE(peer.send_packet(0xE3, 0x58, hash_hex_ + "0000" + "0000"));
        std::vector<u8> opcodes;
        std::string name;
        for (int i = 0; i < 4; ++i) {
            IncomingPeer::Packet p = peer.read_packet();
            opcodes.push_back(p.opcode);
            // The name follows the 16-byte hash and the u16 name length, so it starts at byte 18.
            if (p.opcode == 0x59 && p.body.size() >= 18) name.assign(p.body.begin() + 18, p.body.end());
        }
        EXPECT_EQ(opcodes, (std::vector<u8>{0x9E, 0x56, 0x54, 0x59}))
            << "AICH root request, cancel of a session left from before, start upload, file name";
        EXPECT_EQ(name, "got.bin.qd");
        ASSERT_TRUE(peer.send_packet(0xE3, 0x4F, hash_hex_));
        IncomingPeer::Packet status = peer.read_packet();
        EXPECT_EQ(status.opcode, 0x50);
        EXPECT_EQ(to_hex(status.body), hash_hex_ + le(1, 2) + "00") << "one bit, nothing verified";

        IncomingPeer stranger(port);
        // The hello alone names no file, so the stranger is answered like the first peer; the
        // connection ends when its file request carries an unknown hash.
        ASSERT_TRUE(stranger.send_packet(0xE3, 0x01, incoming_hello(inet_addr("127.0.0.1"), 0, 0)));
        EXPECT_EQ(stranger.read_packet().opcode, 0x4C);
        ASSERT_TRUE(stranger.send_packet(0xE3, 0x58, std::string(32, 'f') + "0000" + "0000"));
        EXPECT_TRUE(stranger.closed_by_box()) << "an unknown file ends the connection";
    }
    {
        SCOPED_TRACE("a low-id peer called back through the server");
        kxm_test::TestSource low;
        // An id below 16,777,216 is a low id: such a peer cannot be reached directly and is known
        // by its id together with its server. The hello sent below repeats the same id, server
        // address and port, so that it matches.
        low.resource.client_id = 77;
        low.resource.server_ip = 0x0100007F;
        low.resource.server_port = 4661;
        EMULE_PIPE* waiter = nullptr;
        ASSERT_EQ(on_engine([&] {
                      int ret = emule_pipe_create(&waiter, &iface_, low.head(), dm_);
                      // Registered before the peer connects, or the incoming hello would find no
                      // pipe waiting for it.
                      return ret != SUCCESS ? ret : emule_add_wait_accept_pipe(waiter);
                  }),
                  SUCCESS);
        IncomingPeer peer(port);
        ASSERT_TRUE(peer.send_packet(0xE3, 0x01, incoming_hello(77, 0x0100007F, 4661)));
        std::vector<u8> opcodes;
        // The hello answer goes first, then the same three requests an outgoing pipe sends, now
        // from the waiting pipe.
        for (int i = 0; i < 4; ++i) opcodes.push_back(peer.read_packet().opcode);
        EXPECT_EQ(opcodes, (std::vector<u8>{0x4C, 0x58, 0x4F, 0x81})) << "the waiting pipe asks for its file";
        EXPECT_EQ(on_engine([&] { return static_cast<int>(waiter->in_wait_accept); }), 0);
        EXPECT_EQ(on_engine([&] { return dp_get_state(&waiter->data_pipe); }), PIPE_STATE_CONNECTED);
        // Closed inside the block because the pipe was created on the resource in low, which ends
        // with it.
        on_engine([&] { return emule_pipe_close(waiter); });
    }
    // The peers' sockets closed as their blocks ended, but the box notices this on its own thread,
    // so the test waits for their devices to go before it removes the finder.
    EXPECT_TRUE(wait_until([] { return on_engine([] { return static_cast<int>(emule_pipe_device_live_count()); }) <= 1; }));
    on_engine([] {
        emule_pipe_set_data_manager_finder(nullptr);
        return 0;
    });
    // An incoming pipe without a data manager asking for a file no task holds.
    on_engine([&] { return pipe_->data_pipe.data_manager = nullptr, 0; });
    EXPECT_EQ(handle(0xE3, 0x58, std::string(32, 'f') + "0000"), ERR_EMULE_NO_SUCH_FILE);
    // Put back so that the close in TearDown works on the pipe as it was created.
    on_engine([&] { return pipe_->data_pipe.data_manager = dm_, 0; });
}

}  // namespace
