// test-labels: unit
// The peer transport layer's command formats against tests/support/ptl_codec.py, written from the
// byte layouts: every command the box builds is byte for byte what the codec builds from the same
// field values and decodes whole; every command the box receives, as the codec builds it, reads
// whole and is refused when cut at any byte; and the dispatcher's answers to old versions,
// unknown codes and wrong id lengths.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "platform/convert.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "tests/support/ptl_codec.h"

namespace {

using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::JsonValue;
using kxm_test::ptl_build_request;
using kxm_test::ptl_codec_batch;
using kxm_test::ptl_decode_request;
using kxm_test::to_hex;

// All three ids are exactly 16 characters, the one length the id checks accept. A longer or
// shorter value here would make builders and readers refuse rows that are meant to succeed.
const char kOwn[] = "00E04C123456215Z";
const char kWanted[] = "WANTEDPEER000001";
const char kSuperNode[] = "SUPERNODE0000007";

// The result goes to the builders as it stands, while the codec gets the same address as dotted
// text, so a byte order slip on either side shows up as differing hex.
u32 ip_of(const char* dotted) {
    u32 ip = 0;
    yb_inet_aton(dotted, &ip);
    return ip;
}

// The bytes come from the answer's "hex" text. Callers assert that the result is not empty before
// they index it, shorten it or hand it to a reader.
std::vector<u8> bytes_of(const JsonValue& answer) { return kxm_test::from_hex(json_text(answer.get(), "hex")); }

class PtlCmd : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each test. The log configuration
    // path is relative, so it depends on the directory the test is started from.
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
};

// ---- what the box sends ----

struct Built {
    const char* name;
    // Two rows may share a codec name, as the two GET_MYSN forms do, so failure messages print the
    // row's own name instead.
    const char* codec_name;
    // Selects the framing on both sides: how the codec decodes the built bytes, and whether its
    // own build request is the "build_tcp" operation or the plain one.
    bool tcp;
    // Each builder takes different arguments, so a lambda binds them and leaves just the two
    // outputs, the buffer and its length, for the loop to supply.
    std::function<int(char**, u32*)> build;
    // Written as a number, not taken from the codec, so it checks the size separately. GET_PEERSN
    // is 4 bytes of version, 1 of code, 4 of id length and 16 of id, which makes 25. PUNCH_HOLE
    // adds two 2-byte ports and reaches 29.
    u32 length;
    std::string fields;  // the same values for the codec
};

// Each row is checked in both directions: the codec decodes the box's bytes, and it also builds
// the command from the same values for a byte comparison. Numbers appear in hex for the builder
// and in decimal for the codec, for example 0xBEEF and 48879, or 0x01020304 and 16909060, so a
// changed value has to be changed in both places.
TEST_F(PtlCmd, EverySentCommandIsWhatTheLayoutGives) {
    // The lambdas capture this by reference, which holds because the rows are used and destroyed
    // inside this test.
    const u32 local = ip_of("192.168.1.20");
    const std::vector<Built> rows = {
        {"GET_PEERSN", "get_peersn", false, [&](char** o, u32* n) { return ptl_build_get_peersn_cmd(kWanted, o, n); },
         25, std::string(R"({"wanted_peer_id":")") + kWanted + "\"}"},
        {"GET_MYSN", "get_mysn", false, [&](char** o, u32* n) { return ptl_build_get_mysn_cmd(kOwn, nullptr, o, n); }, 29,
         std::string(R"({"peer_id":")") + kOwn + R"(","flag":0})"},
        {"GET_MYSN leaving", "get_mysn", false,
         [&](char** o, u32* n) { return ptl_build_get_mysn_cmd(kOwn, kSuperNode, o, n); }, 49,
         std::string(R"({"peer_id":")") + kOwn + R"(","flag":1,"leaving_sn_peer_id":")" + kSuperNode + "\"}"},
        {"PING_SN", "ping_sn", false, [&](char** o, u32* n) { return ptl_build_ping_sn_cmd(kOwn, o, n); }, 39,
         std::string(R"({"peer_id":")") + kOwn + "\"}"},
        {"ICALLSOMEONE", "icallsomeone", false,
         [&](char** o, u32* n) { return ptl_build_icallsomeone_cmd(kOwn, kWanted, 0xBEEF, o, n); }, 61,
         std::string(R"({"peer_id":")") + kOwn + R"(","wanted_peer_id":")" + kWanted + R"(","virtual_port":48879})"},
        {"PUNCH_HOLE", "punch_hole", false,
         [&](char** o, u32* n) { return ptl_build_punch_hole_cmd(kOwn, 7, 4000, o, n); }, 29,
         std::string(R"({"peer_id":")") + kOwn + R"(","sender_port":7,"receiver_port":4000})"},
        {"NN2SN_LOGOUT", "nn2sn_logout", false, [&](char** o, u32* n) { return ptl_build_nn2sn_logout_cmd(kOwn, o, n); },
         25, std::string(R"({"peer_id":")") + kOwn + "\"}"},
        // The codec adds the net mask 255.255.255.0 and the constant words (the third 10240).
        {"PING", "ping", false,
         [&](char** o, u32* n) { return ptl_build_ping_cmd(kOwn, local, 1080, 8192, 339967, o, n); }, 90,
         std::string(R"({"peer_id":")") + kOwn +
             R"(","local_ip":"192.168.1.20","tcp_port":1080,"product_flag":8192,"product_id":339967})"},
        {"LOGOUT", "logout", false, [&](char** o, u32* n) { return ptl_build_logout_cmd(local, kOwn, o, n); }, 29,
         std::string(R"({"local_ip":"192.168.1.20","peer_id":")") + kOwn + "\"}"},
        {"BROKER2_REQ", "broker2_req", false,
         [&](char** o, u32* n) { return ptl_build_broker2_req_cmd(0x01020304, local, 1080, kWanted, o, n); }, 35,
         std::string(R"({"broker_seq":16909060,"local_ip":"192.168.1.20","tcp_port":1080,"wanted_peer_id":")") +
             kWanted + "\"}"},
        {"UDP_BROKER_REQ", "udp_broker_req", false,
         [&](char** o, u32* n) { return ptl_build_udp_broker_req_cmd(40001, local, 3027, kWanted, kOwn, o, n); }, 55,
         std::string(R"({"broker_seq":40001,"local_ip":"192.168.1.20","udp_port":3027,"wanted_peer_id":")") + kWanted +
             R"(","peer_id":")" + kOwn + "\"}"},
        // The codec computes PTL_HEADER_HASH itself over bytes 0-12.
        {"TRANSFER_LAYER_CONTROL", "transfer_layer_control", true,
         [&](char** o, u32* n) { return ptl_build_transfer_layer_control_cmd(0xA1B2C3D4, o, n); }, 21,
         R"({"broker_seq":2712847316})"},
        {"TRANSFER_LAYER_CONTROL_RESP", "transfer_layer_control_resp", true,
         [&](char** o, u32* n) { return ptl_build_transfer_layer_control_resp_cmd(1, o, n); }, 13, R"({"result":1})"},
    };
    // Every row adds exactly two requests, first the decode and then the build, so the answers for
    // row i are at 2i and 2i + 1. A request added to the loop would shift all the later pairs.
    std::vector<std::string> requests;
    // The hex text outlives the built buffer and is needed twice, once in the decode request and
    // again in the comparison after the batch has run.
    std::vector<std::string> built_hex;
    for (const Built& row : rows) {
        char* cmd = nullptr;
        u32 length = 0;
        // A failed build ends the test here, because the lines below read and free the buffer. A
        // wrong length is merely recorded, so the remaining rows still run.
        ASSERT_EQ(row.build(&cmd, &length), SUCCESS) << row.name;
        EXPECT_EQ(length, row.length) << row.name;
        built_hex.push_back(to_hex(reinterpret_cast<const u8*>(cmd), length));
        // The builder allocates the buffer and the caller owns it. It can go now because the line
        // above has already copied its contents as hex.
        yb_free(cmd);
        requests.push_back(ptl_decode_request(built_hex.back(), row.tcp));
        // The plain request helper takes no framing argument, so the TCP request is put together
        // by hand with the same name and fields.
        requests.push_back(row.tcp ? "{\"op\":\"build_tcp\",\"name\":\"" + std::string(row.codec_name) +
                                         "\",\"fields\":" + row.fields + "}"
                                   : ptl_build_request(row.codec_name, row.fields));
    }
    // All requests go to the codec in one batch and come back in request order, which the index
    // arithmetic below relies on.
    const std::vector<JsonValue> answers = ptl_codec_batch(requests);
    // Stops before any indexing, since a codec that did not run would leave too few answers for
    // the 2i and 2i + 1 lookups.
    ASSERT_EQ(answers.size(), requests.size()) << "python3 could not run the codec";
    for (size_t i = 0; i < rows.size(); ++i) {
        // A borrowed pointer into the answer, which keeps ownership, so it is valid only while the
        // answers vector lives.
        json_object* decoded = answers[2 * i].get();
        EXPECT_EQ(json_text(decoded, "name"), rows[i].codec_name) << rows[i].name;
        // Trailing or lacking bytes would fail here even when every decoded field looks right, and
        // the hex is printed to show where the layout departs.
        EXPECT_TRUE(json_object_get_boolean(json_field(decoded, "whole"))) << rows[i].name << " " << built_hex[i];
        EXPECT_EQ(json_int(decoded, "version"), 59) << rows[i].name;
        EXPECT_EQ(json_text(answers[2 * i + 1].get(), "hex"), built_hex[i]) << rows[i].name;
        // Among the rows here, the hash is checked just for this command. The response row is
        // framed for TCP too but is left out of the check.
        if (rows[i].tcp && std::string(rows[i].codec_name) == "transfer_layer_control") {
            EXPECT_TRUE(json_object_get_boolean(json_field(decoded, "hash_ok"))) << "PTL_HEADER_HASH over bytes 0-12";
        }
    }
}

// Covers a short id in the main argument, a short one in the optional argument, and a null one.
// Null is refused for the peer id of PING, but as GET_MYSN's second id it is valid and means that
// no super node is being left, as the sending rows show.
TEST_F(PtlCmd, BuildersRefuseIdsShorterThanSixteen) {
    char* cmd = nullptr;
    u32 length = 0;
    EXPECT_EQ(ptl_build_get_peersn_cmd("SHORT", &cmd, &length), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ptl_build_get_mysn_cmd(kOwn, "SHORT", &cmd, &length), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ptl_build_ping_cmd(nullptr, 0, 0, 0, 0, &cmd, &length), ERR_INVALID_ARGUMENT);
    // The same pointer went through all three calls, so this one check after the last of them
    // shows that no refused build left a buffer for the caller to free.
    EXPECT_EQ(cmd, nullptr);
}

// ---- what the box receives ----

// A reader over the bytes, with a summary of what it read.
using Reader = std::function<int(const char*, u32, std::string*)>;

// Each reader runs one extractor and flattens the struct into a line of text, so commands with
// different structs fit one table. The struct is not initialised here, so the empty id and zeros
// expected when no super node is given have to be set by the extractor. Addresses are converted to
// host order before printing.
Reader get_mysn_resp() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_GET_MYSN_RESP_CMD c;
        int ret = ptl_extract_get_mysn_resp_cmd(d, n, &c);
        *s = "v" + std::to_string(c.version) + " r" + std::to_string(c.result) + " n" + std::to_string(c.count) + " " +
             c.sn_peer_id + " " + std::to_string(yb_ntohl(c.sn_ip)) + ":" + std::to_string(c.sn_port);
        return ret;
    };
}
// The id printed here is the wanted peer's, not the super node's. It is present in a version 59
// answer even when nothing was found, whereas the version 50 row expects it empty.
Reader get_peersn_resp() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_GET_PEERSN_RESP_CMD c;
        int ret = ptl_extract_get_peersn_resp_cmd(d, n, &c);
        *s = "v" + std::to_string(c.version) + " r" + std::to_string(c.result) + " n" + std::to_string(c.count) + " " +
             c.peer_id + " " + std::to_string(yb_ntohl(c.sn_ip)) + ":" + std::to_string(c.sn_port);
        return ret;
    };
}
// Two commands share this struct, so the extractor is passed in. It is captured by value because
// the returned reader outlives this function's parameter.
Reader sn_peer_id(int (*read)(const char*, u32, PTL_SN_PEER_ID_CMD*)) {
    return [read](const char* d, u32 n, std::string* s) {
        PTL_SN_PEER_ID_CMD c;
        int ret = read(d, n, &c);
        *s = "v" + std::to_string(c.version) + " " + c.sn_peer_id;
        return ret;
    };
}
// The ports are printed in the order port 1, virtual port, port 2, port 3. The last is expected to
// be 0 when the answer is of version 58.
Reader icallsomeone_resp() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_ICALLSOMEONE_RESP_CMD c;
        int ret = ptl_extract_icallsomeone_resp_cmd(d, n, &c);
        *s = std::string(c.peer_id) + " " + c.wanted_peer_id + " r" + std::to_string(c.result) + " " +
             std::to_string(yb_ntohl(c.peer_ip)) + " " + std::to_string(c.peer_port1) + "/" +
             std::to_string(c.virtual_port) + "/" + std::to_string(c.peer_port2) + "/" + std::to_string(c.peer_port3);
        return ret;
    };
}
Reader someonecallyou() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_SOMEONECALLYOU_CMD c;
        int ret = ptl_extract_someonecallyou_cmd(d, n, &c);
        *s = std::string(c.caller_peer_id) + " " + std::to_string(yb_ntohl(c.caller_ip)) + " " +
             std::to_string(c.caller_port1) + "/" + std::to_string(c.caller_virtual_port) + "/" +
             std::to_string(c.caller_port2) + "/" + std::to_string(c.caller_port3);
        return ret;
    };
}
// Both ports are printed, so a reader that swapped them would give "99/0" where the row expects
// "0/99".
Reader punch_hole() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_PUNCH_HOLE_CMD c;
        int ret = ptl_extract_punch_hole_cmd(d, n, &c);
        *s = std::string(c.peer_id) + " " + std::to_string(c.sender_port) + "/" + std::to_string(c.receiver_port);
        return ret;
    };
}
Reader broker2() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_BROKER2_CMD c;
        int ret = ptl_extract_broker2_cmd(d, n, &c);
        *s = std::to_string(c.broker_seq) + " " + std::to_string(yb_ntohl(c.caller_ip)) + ":" +
             std::to_string(c.caller_tcp_port);
        return ret;
    };
}
Reader udp_broker() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_UDP_BROKER_CMD c;
        int ret = ptl_extract_udp_broker_cmd(d, n, &c);
        *s = std::to_string(c.caller_virtual_port) + " " + std::to_string(yb_ntohl(c.caller_ip)) + ":" +
             std::to_string(c.caller_udp_port) + " " + c.caller_peer_id;
        return ret;
    };
}
// The printed header length leaves out the first 8 bytes of the command: the whole command is 21
// bytes, so 13 is expected. For the response it is 13 bytes and 5.
Reader transfer_layer_control() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_TRANSFER_LAYER_CONTROL_CMD c;
        int ret = ptl_extract_transfer_layer_control_cmd(d, n, &c);
        *s = std::to_string(c.header.length) + " " + std::to_string(c.broker_seq);
        return ret;
    };
}
Reader transfer_layer_control_resp() {
    return [](const char* d, u32 n, std::string* s) {
        PTL_TRANSFER_LAYER_CONTROL_RESP_CMD c;
        int ret = ptl_extract_transfer_layer_control_resp_cmd(d, n, &c);
        *s = std::to_string(c.header.length) + " " + std::to_string(c.result);
        return ret;
    };
}

// One row of the receiving table. The reader must return SUCCESS on the whole command and
// something else on every shorter prefix of it.
struct Received {
    const char* what;
    std::string request;  // the codec's build request
    Reader read;
    std::string expected;  // the reader's summary of the whole command
};

// A fragment without braces, so that a row can put its own result and count in front of it within
// one JSON object.
const std::string kSnFields = std::string(R"("sn_peer_id":")") + kSuperNode + R"(","sn_ip":"10.0.0.7","sn_port":8001)";
// Written in host order, to match the summaries, which print addresses after yb_ntohl. As decimal
// text it is 167772167.
const u32 kSnIp = 0x0A000007;  // 10.0.0.7

// Optional parts are covered by pairs of rows: with and without a super node, found and not found,
// version 59 and an older one. In the rows without the optional values, the expected text has
// zeros, and where an id is absent too it has two spaces in a row, as in "v59 r0 n0  0:0".
std::vector<Received> received_rows() {
    const std::string sn_ip = std::to_string(kSnIp);
    const std::string ids = std::string(R"("peer_id":")") + kOwn + R"(","wanted_peer_id":")" + kWanted + "\"";
    // Used unchanged for both versions of command 252. Port 3 is given as 5003 each time, yet the
    // version 58 row expects 0, since that version's layout does not carry it.
    const std::string answered =
        ids + R"(,"result":1,"peer_ip":"10.0.0.9","port1":5001,"virtual_port":77,"port2":5002,"port3":5003)";
    const std::string peer_ip = std::to_string(0x0A000009);
    return {
        {"254 with a super node", ptl_build_request("get_mysn_resp", R"({"result":1,"count":1,)" + kSnFields + "}"),
         get_mysn_resp(), std::string("v59 r1 n1 ") + kSuperNode + " " + sn_ip + ":8001"},
        {"254 without", ptl_build_request("get_mysn_resp", R"({"result":0,"count":0})"), get_mysn_resp(),
         "v59 r0 n0  0:0"},
        {"255 found",
         ptl_build_request("get_peersn_resp", std::string(R"({"result":1,"count":1,"peer_id":")") + kWanted +
                                                  R"(","sn_ip":"10.0.0.7","sn_port":8001})"),
         get_peersn_resp(), std::string("v59 r1 n1 ") + kWanted + " " + sn_ip + ":8001"},
        {"255 not found", ptl_build_request("get_peersn_resp", std::string(R"({"result":0,"count":0,"peer_id":")") +
                                                                  kWanted + "\"}"),
         get_peersn_resp(), std::string("v59 r0 n0 ") + kWanted + " 0:0"},
        {"255 of version 50 ends after its count", ptl_build_request("get_peersn_resp", R"({"result":0,"count":0})", 50),
         get_peersn_resp(), "v50 r0 n0  0:0"},
        {"253", ptl_build_request("ping_sn_resp", std::string(R"({"sn_peer_id":")") + kSuperNode + "\"}"),
         sn_peer_id(ptl_extract_ping_sn_resp_cmd), std::string("v59 ") + kSuperNode},
        {"11", ptl_build_request("sn2nn_logout", std::string(R"({"sn_peer_id":")") + kSuperNode + "\"}"),
         sn_peer_id(ptl_extract_sn2nn_logout_cmd), std::string("v59 ") + kSuperNode},
        {"252 of version 59", ptl_build_request("icallsomeone_resp", "{" + answered + "}"), icallsomeone_resp(),
         std::string(kOwn) + " " + kWanted + " r1 " + peer_ip + " 5001/77/5002/5003"},
        {"252 of version 58 has no port 3", ptl_build_request("icallsomeone_resp", "{" + answered + "}", 58),
         icallsomeone_resp(), std::string(kOwn) + " " + kWanted + " r1 " + peer_ip + " 5001/77/5002/0"},
        {"252 not online", ptl_build_request("icallsomeone_resp", "{" + ids + R"(,"result":0})"), icallsomeone_resp(),
         std::string(kOwn) + " " + kWanted + " r0 0 0/0/0/0"},
        {"4", ptl_build_request("someonecallyou", std::string(R"({"caller_peer_id":")") + kWanted +
                                                      R"(","caller_ip":"10.0.0.9","port1":6001,"virtual_port":88,"port2":6002,"port3":6003})"),
         someonecallyou(), std::string(kWanted) + " " + peer_ip + " 6001/88/6002/6003"},
        {"5", ptl_build_request("punch_hole", std::string(R"({"peer_id":")") + kWanted +
                                                  R"(","sender_port":0,"receiver_port":99})"),
         punch_hole(), std::string(kWanted) + " 0/99"},
        {"131", ptl_build_request("broker2", R"({"broker_seq":4242,"caller_ip":"10.0.0.9","tcp_port":1080})"),
         broker2(), "4242 " + peer_ip + ":1080"},
        {"135", ptl_build_request("udp_broker", std::string(R"({"virtual_port":31000,"caller_ip":"10.0.0.9","udp_port":3027,"caller_peer_id":")") +
                                                    kWanted + "\"}"),
         udp_broker(), "31000 " + peer_ip + ":3027 " + kWanted},
        {"132", R"({"op":"build_tcp","name":"transfer_layer_control","fields":{"broker_seq":4242}})",
         transfer_layer_control(), "13 4242"},
        {"133", R"({"op":"build_tcp","name":"transfer_layer_control_resp","fields":{"result":1}})",
         transfer_layer_control_resp(), "5 1"},
    };
}

// Correct values are checked once, on the whole command. The cuts check only that the return code
// is not SUCCESS, since different readers may refuse with different codes.
TEST_F(PtlCmd, EveryReceivedCommandReadsWholeAndNotOneByteLess) {
    const std::vector<Received> rows = received_rows();
    std::vector<std::string> requests;
    for (const Received& row : rows) requests.push_back(row.request);
    const std::vector<JsonValue> built = ptl_codec_batch(requests);
    ASSERT_EQ(built.size(), rows.size()) << "python3 could not run the codec";
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<u8> bytes = bytes_of(built[i]);
        // An empty answer must stop the test, because the loop over the cuts would then run zero
        // times and prove nothing.
        ASSERT_FALSE(bytes.empty()) << rows[i].what;
        std::string summary;
        EXPECT_EQ(rows[i].read(reinterpret_cast<const char*>(bytes.data()), static_cast<u32>(bytes.size()), &summary),
                  SUCCESS)
            << rows[i].what;
        EXPECT_EQ(summary, rows[i].expected) << rows[i].what;
        // Runs from 0 bytes up to one less than the whole. The vector itself is not shortened, so
        // the missing bytes still lie behind the stated length. A reader that ignored the length
        // would find good values there and return SUCCESS, which is the failure this catches.
        for (u32 cut = 0; cut < bytes.size(); ++cut)
            EXPECT_NE(rows[i].read(reinterpret_cast<const char*>(bytes.data()), cut, &summary), SUCCESS)
                << rows[i].what << " cut to " << cut << " bytes";
    }
}

// Unlike the cuts above, each case names the exact return code: -1 for most, P2P_ERR_BAD_CMD for
// the shortened 255. A reader that starts to refuse with another code will fail here.
TEST_F(PtlCmd, WrongIdLengthsAndMissingFieldsAreRefused) {
    struct Case {
        // More than a label: its first three characters decide whether the loop below alters the
        // bytes, so a renamed case can lose its change or pick one up by accident.
        const char* what;
        std::string request;
        Reader read;
        int expected;
    };
    // One character below and one above the accepted 16. The length sent with each id matches its
    // real size, so the refusal is due to the length rule and not to bytes running out.
    const std::string fifteen(15, 'P');
    const std::string seventeen(17, 'P');
    const std::vector<Case> cases = {
        {"253 with an id length of 15",
         ptl_build_request("ping_sn_resp", R"({"sn_peer_id":")" + fifteen + R"(","sn_peer_id_length":15})"),
         sn_peer_id(ptl_extract_ping_sn_resp_cmd), -1},
        {"253 with an id length of 17",
         ptl_build_request("ping_sn_resp", R"({"sn_peer_id":")" + seventeen + R"(","sn_peer_id_length":17})"),
         sn_peer_id(ptl_extract_ping_sn_resp_cmd), -1},
        {"254 with an id length of 17",
         ptl_build_request("get_mysn_resp", R"({"result":1,"count":1,"sn_peer_id":")" + seventeen +
                                                R"(","sn_peer_id_length":17,"sn_ip":"10.0.0.7","sn_port":8001})"),
         get_mysn_resp(), -1},
        {"5 with an id length of 15",
         ptl_build_request("punch_hole", R"({"peer_id":")" + fifteen + R"(","peer_id_length":15,"sender_port":1,"receiver_port":2})"),
         punch_hole(), -1},
        // A version-59 answer whose port 3 is missing: built as version 58, its version byte set below.
        {"252 of version 59 without port 3",
         ptl_build_request("icallsomeone_resp", std::string(R"({"peer_id":")") + kOwn + R"(","wanted_peer_id":")" +
                                                    kWanted +
                                                    R"(","result":1,"peer_ip":"10.0.0.9","port1":1,"virtual_port":2,"port2":3})",
                           58),
         icallsomeone_resp(), -1},
        {"255 not found without its last field",
         ptl_build_request("get_peersn_resp", std::string(R"({"result":0,"count":0,"peer_id":")") + kWanted + "\"}"),
         get_peersn_resp(), P2P_ERR_BAD_CMD},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.request);
    const std::vector<JsonValue> built = ptl_codec_batch(requests);
    ASSERT_EQ(built.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<u8> bytes = bytes_of(built[i]);
        ASSERT_FALSE(bytes.empty()) << cases[i].what;
        // Raises the version from 58 to 59 in its lowest byte, which comes first. The command now
        // claims a version that has port 3 while its bytes end before it.
        if (std::string(cases[i].what).rfind("252", 0) == 0) bytes[0] = 59;
        // Takes the last 4 bytes off an otherwise valid answer. This has to happen before the read
        // below, which takes its length from the vector.
        if (std::string(cases[i].what).rfind("255", 0) == 0) bytes.resize(bytes.size() - 4);
        std::string summary;
        EXPECT_EQ(cases[i].read(reinterpret_cast<const char*>(bytes.data()), static_cast<u32>(bytes.size()), &summary),
                  cases[i].expected)
            << cases[i].what;
    }
}

// ---- the dispatcher ----

struct Dispatched {
    // Stays 0 unless the handler runs, which separates a command that was dropped from one that
    // was handed on.
    int calls = 0;
    u32 ip = 0;
    u16 port = 0;
    u16 receiver_port = 0;
};
// The handler is a plain function pointer with no context argument, so what it saw has to be
// passed back through a global.
Dispatched g_dispatched;

// Copies what it needs out of the command during the call, keeping no pointer to it. The return
// value 4711 matches none of the other expected results, so seeing it come out of the dispatcher
// shows that the handler's own result is passed through.
int on_punch_hole(const PTL_PUNCH_HOLE_CMD* cmd, u32 ip, u16 port) {
    ++g_dispatched.calls;
    g_dispatched.ip = ip;
    g_dispatched.port = port;
    g_dispatched.receiver_port = cmd->receiver_port;
    return 4711;
}

TEST_F(PtlCmd, DispatcherRefusesOldVersionsAndUnknownCodesAndHandsOnTheSender) {
    char* cmd = nullptr;
    u32 length = 0;
    ASSERT_EQ(ptl_build_punch_hole_cmd(kWanted, 0, 4000, &cmd, &length), SUCCESS);
    // Copied into a vector so that the built buffer can be freed at once and several cases can
    // start from the same bytes.
    const std::vector<u8> punch(cmd, cmd + length);
    yb_free(cmd);
    std::vector<u8> old_punch = punch;
    // Only the version differs from the good command, so a refusal of this one can be due to
    // nothing else.
    old_punch[0] = 49;
    struct Case {
        const char* what;
        std::vector<u8> datagram;
        // When false the slot is set to null. The same good bytes then give SUCCESS with no call,
        // where a filled slot gives 4711.
        bool handler_filled;
        int expected;
    };
    // The version limit lies between 49 and 50: 49 gives the old version error, while 50 with code
    // 200 gets past that check and fails on its code instead. The cut PUNCH_HOLE announces a
    // 16-byte id but ends after the length field, at 9 bytes, so it is refused with -1 before any
    // handler is called.
    const std::vector<Case> cases = {
        {"version 49", {49, 0, 0, 0, PTL_CMD_PUNCH_HOLE}, true, PTL_ERR_OLD_VERSION},
        {"version 50, code 200", {50, 0, 0, 0, 200}, true, PTL_ERR_UNKNOWN_CMD},
        {"code 9 is ignored", {59, 0, 0, 0, 9}, true, SUCCESS},
        {"code 111 is ignored", {59, 0, 0, 0, 111}, true, SUCCESS},
        {"UDT packets without their transport are dropped", {59, 0, 0, 0, PTL_CMD_UDT_DATA, 1, 2, 3}, true, SUCCESS},
        {"a PUNCH_HOLE cut short is refused", {59, 0, 0, 0, PTL_CMD_PUNCH_HOLE, 16, 0, 0, 0}, true, -1},
        {"a PUNCH_HOLE of version 49 is not read", old_punch, true, PTL_ERR_OLD_VERSION},
        {"a whole PUNCH_HOLE reaches its handler with the sender", punch, true, 4711},
        {"an empty slot drops a command that read", punch, false, SUCCESS},
    };
    // This is the dispatcher's own table, not a copy, so a slot set here takes effect in the next
    // call and stays set until it is changed.
    PTL_RECV_HANDLERS* handlers = ptl_get_recv_handlers();
    for (const Case& c : cases) {
        // Clears what an earlier case recorded, so the counts below belong to this case alone.
        g_dispatched = Dispatched{};
        handlers->punch_hole = c.handler_filled ? on_punch_hole : nullptr;
        char* buffer = nullptr;
        // The dispatcher takes the address of the buffer pointer, so each case gets a fresh heap
        // buffer from the platform allocator instead of the vector's storage. The test frees
        // whatever the pointer holds after the call.
        ASSERT_EQ(yb_malloc(static_cast<u32>(c.datagram.size()), reinterpret_cast<void**>(&buffer)), SUCCESS);
        memcpy(buffer, c.datagram.data(), c.datagram.size());
        EXPECT_EQ(ptl_handle_recv_cmd(&buffer, static_cast<u32>(c.datagram.size()), 0x0100007F, 5555), c.expected)
            << c.what;
        yb_free(buffer);
        // 4711 doubles as the mark of the one case in which the handler should run. In all the
        // others, those returning SUCCESS included, it must not have been called.
        if (c.expected != 4711) {
            EXPECT_EQ(g_dispatched.calls, 0) << c.what;
            continue;
        }
        EXPECT_EQ(g_dispatched.calls, 1);
        // The address must arrive exactly as it was passed in, with no change of byte order on the
        // way to the handler.
        EXPECT_EQ(g_dispatched.ip, 0x0100007Fu);
        EXPECT_EQ(g_dispatched.port, 5555);
        EXPECT_EQ(g_dispatched.receiver_port, 4000);
    }
    // Empties the shared slot, so that no later user of the table in this process reaches this
    // test's handler.
    handlers->punch_hole = nullptr;
}

}  // namespace
