// The offline-download wire format: request sizes the service fixes, every request read back by the
// independent python reading, every answer written by it and read here (through the HTTP framing),
// entries scoped by their length words, answers cut short, and hostile counts and lengths.

#include "manager/cloud/nimbo_protocol.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/manager/cloud/cloud_cross.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Exactly 16 characters, which with a 4-byte length word makes the 20 bytes that the size sums
// below count for the jump key. A key of another length changes those sums.
const char kJumpKey[] = "JUMPKEY-16-BYTES";
const char kPeerId[] = "ABCDEF012345215Z";

// The eight bytes of the user id all differ, so swapped halves or a wrong byte order show up when
// python reads the number back.
NIMBO_REQUEST_BASE base() {
    return NIMBO_REQUEST_BASE{"127.0.0.1", 8080, cloud_text(kJumpKey), 0x0102030405060708ull};
}

// The python spelling of what base() holds, without braces so that each request can add its own
// fields. The two must change together.
const char kBaseValues[] = "'jump_key': b'JUMPKEY-16-BYTES', 'user_id': 0x0102030405060708";

using Builder = std::function<int(char**, u32*)>;

// Runs one builder and returns its bytes as a string. A failing builder is reported here, but the
// test goes on with whatever the buffer holds.
std::string build(const Builder& builder) {
    Owned request;
    EXPECT_EQ(builder(&request.data, &request.length), 0);
    return request.bytes();
}

// The packet starts four bytes after the start of the blank line that ends the HTTP head. Without
// such a line the result is empty, so the size checks fail instead of reading the head as a
// packet.
std::string body_of(const std::string& request) {
    const size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

TEST(NimboRequests, QueryOfTheServiceSizes) {
    const NIMBO_QUERY_REQ query{base(), 99, cloud_text(kPeerId)};
    const std::string request = build([&](char** b, u32* l) { return nimbo_build_query_pkg(b, l, &query); });
    const std::string packet = body_of(request);
    // The head is compared byte for byte, including the order of its lines. Its Content-Length of
    // 92 counts the whole packet, clear header and cipher text together.
    EXPECT_EQ(request.substr(0, request.size() - packet.size()),
              "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 92\r\nContent-Type: "
              "application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n");
    // The first 12 bytes stay in clear, and 72 bytes of plain text are padded to the next multiple
    // of 16, which is 80: 12 + 80 = 92. The length word counts only the 80.
    ASSERT_EQ(packet.size(), 92u) << "m is 72 (a 64-byte body), the cipher text 80";
    EXPECT_EQ(cloud_length_field(packet.data()), 80u);
}

TEST(NimboRequests, RecordAndPadSizes) {
    // Without ids, referrer and name the task record is 36 bytes and the URL.
    const NIMBO_COMMIT_NEW_REQ bare{base(), 0, cloud_text("http://a/f"), {}, {}, {}, {}, 0};
    const std::string packet =
        body_of(build([&](char** b, u32* l) { return nimbo_build_commit_new_pkg(b, l, &bare); }));
    // 20 + jump key 20 + user 8 + vip, reserved 2 + count 4, then the length word.
    std::string plain = packet;
    // The decryption works in place and takes the length by pointer, so it needs a writable copy
    // of the packet and a variable of its own.
    u32 length = static_cast<u32>(plain.size());
    ASSERT_EQ(nimbo_aes_decrypt(&plain[0], &length), 0);
    EXPECT_EQ(cloud_length_field(plain.data() + 54 - 8), 36u + 10u);
    // m = 8 + 4 (empty key) + 8 + 4 + 8 = 32: a whole block of pad follows.
    NIMBO_QUERY_REQ main{base(), 5, {}};
    // Without the 16 key characters the plain text comes to exactly 32 bytes, the aligned case
    // that the query above, with its 72, does not reach.
    main.base.jump_key = CLOUD_TEXT{nullptr, 0};
    const std::string aligned =
        body_of(build([&](char** b, u32* l) { return nimbo_build_query_bt_main_pkg(b, l, &main); }));
    // 60 bytes in all. A builder that left out the pad for aligned text would give 44.
    EXPECT_EQ(aligned.size(), 12u + 32u + 16u);
}

TEST(NimboRequests, EveryRequestReadsBackInPython) {
    const NIMBO_COMMIT_NEW_REQ commit{base(),
                                      3,
                                      cloud_text("ed2k://|file|a.avi|100|00112233445566778899AABBCCDDEEFF|/"),
                                      cloud_text("http://ref/"),
                                      cloud_text("a.avi"),
                                      cloud_text("0123456789ABCDEF0123456789ABCDEF01234567"),
                                      {},
                                      100};
    // Both BT requests take their three indexes from this array. The gaps between 0, 2 and 7 show
    // that the numbers themselves are sent, not just a count or a range.
    const u32 wanted[] = {0, 2, 7};
    const NIMBO_COMMIT_BT_REQ bt{base(), 1, cloud_text("00112233445566778899AABBCCDDEEFF00112233"),
                                 cloud_text("series"), 3, wanted};
    // The top bit of this id is set, so a reader that took it as a signed number would get a
    // negative value and fail to match.
    const NIMBO_QUERY_REQ query{base(), 0xAABBCCDD11223344ull, cloud_text(kPeerId)};
    const NIMBO_QUERY_BT_SUB_REQ sub{base(), 77, 3, wanted, cloud_text(kPeerId)};
    nimbo_set_sequence(0xFFFFFFFFu);  // wraps to 0 for the second request
    using std::string;
    // The requests are built while this list is initialised, and a braced list is evaluated from
    // left to right. That order gives the first packet sequence 0xFFFFFFFF and the second 0, so
    // moving entries about changes which packet holds which. The main BT query is built from the
    // same struct as the plain query, but its expected text has no peer_id: that request leaves it
    // out.
    const std::vector<BuiltPacket> packets = {
        {"nimbo", "commit_new", build([&](char** b, u32* l) { return nimbo_build_commit_new_pkg(b, l, &commit); }),
         string("{") + kBaseValues +
             ", 'vip_level': 3, 'tasks': [{'url': b'ed2k://|file|a.avi|100|00112233445566778899AABBCCDDEEFF|/', "
             "'ref_url': b'http://ref/', 'file_name': b'a.avi', 'cid': b'0123456789ABCDEF0123456789ABCDEF01234567', "
             "'file_size': 100}]}"},
        {"nimbo", "commit_bt", build([&](char** b, u32* l) { return nimbo_build_commit_bt_pkg(b, l, &bt); }),
         string("{") + kBaseValues +
             ", 'vip_level': 1, 'info_hash': b'00112233445566778899AABBCCDDEEFF00112233', 'title': b'series', "
             "'indexes': [0, 2, 7]}"},
        {"nimbo", "query", build([&](char** b, u32* l) { return nimbo_build_query_pkg(b, l, &query); }),
         string("{") + kBaseValues + ", 'task_ids': [0xAABBCCDD11223344], 'peer_id': b'" + kPeerId + "'}"},
        {"nimbo", "query_bt_main", build([&](char** b, u32* l) { return nimbo_build_query_bt_main_pkg(b, l, &query); }),
         string("{") + kBaseValues + ", 'task_ids': [0xAABBCCDD11223344]}"},
        {"nimbo", "query_bt_sub", build([&](char** b, u32* l) { return nimbo_build_query_bt_sub_pkg(b, l, &sub); }),
         string("{") + kBaseValues + ", 'server_task_id': 77, 'indexes': [0, 2, 7], 'peer_id': b'" + kPeerId + "'}"},
    };
    expect_python_reads(packets);
    u32 first = 0, second = 0;
    // The sequence lies at bytes 4 to 7, ahead of the enciphered part that starts at byte 12, so
    // it can be read without deciphering. The string returned by body_of lives until the end of
    // the statement, long enough for the copy.
    memcpy(&first, body_of(packets[0].wire).data() + 4, 4);
    memcpy(&second, body_of(packets[1].wire).data() + 4, 4);
    EXPECT_EQ(first, 0xFFFFFFFFu);
    EXPECT_EQ(second, 0u);
}

TEST(NimboRequests, RefuseWhatTheyCannotCarry) {
    // One character over the limit, the smallest URL that must be refused. The string has to
    // outlive the request, which is given only its c_str().
    const std::string long_url(NIMBO_URL_MAX + 1, 'u');
    const NIMBO_COMMIT_NEW_REQ too_long{base(), 0, cloud_text(long_url.c_str()), {}, {}, {}, {}, 0};
    NIMBO_QUERY_REQ no_host{base(), 1, cloud_text(kPeerId)};
    no_host.base.host = nullptr;
    const std::string long_host(1100, 'h');
    NIMBO_QUERY_REQ huge_host{base(), 1, cloud_text(kPeerId)};
    huge_host.base.host = long_host.c_str();
    char* buffer = nullptr;
    u32 length = 0;
    EXPECT_EQ(nimbo_build_commit_new_pkg(&buffer, &length, &too_long), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(nimbo_build_query_pkg(&buffer, &length, &no_host), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(nimbo_build_query_pkg(&buffer, &length, &huge_host), ERR_INVALID_ARGUMENT) << "a head cut at 1024";
    // Three refusals have left the pointer as it was, so a caller has nothing to free after an
    // invalid argument.
    EXPECT_EQ(buffer, nullptr);
    ScopedEmbedder embedder;
    // Installed only after the refusals, so those are decided by the arguments alone. The query
    // that follows is well formed, and with an allocation limit of 0 it can fail only for lack of
    // memory.
    LimitedAllocator::install(embedder, 0);
    const NIMBO_QUERY_REQ query{base(), 1, cloud_text(kPeerId)};
    EXPECT_EQ(nimbo_build_query_pkg(&buffer, &length, &query), ERR_OUT_OF_MEMORY);
}

// ---- answers ----

std::string describe(const NIMBO_PEER& p) {
    std::ostringstream o;
    o << p.peer_id << "@" << p.address << ":" << p.tcp_port << "/" << p.udp_port << " cap=" << p.capability;
    return o.str();
}

// Goes by the length and not by a terminator. A text with null data must have length 0; the empty
// literal then stands in for the pointer.
std::string text_of(const CLOUD_TEXT& t) {
    return std::string(t.data == nullptr ? "" : t.data, t.length);
}

// Reads one answer packet (deciphered in place first) by its command: "result=... " words.
struct Read {
    // Holds the return value of the last step that ran: the decryption if that failed, otherwise
    // the extractor for the command.
    int result = 0;
    u16 command = 0;
    std::string fields;
};

// The packet is taken by value because deciphering overwrites it, which leaves the caller's copy
// untouched. A packet whose size is not 12 + 16k passes through the decryption as plain text, so
// the same function reads both kinds.
Read read_answer(std::string packet) {
    Read read;
    u32 length = static_cast<u32>(packet.size());
    read.result = nimbo_aes_decrypt(&packet[0], &length);
    if (read.result != 0) return read;
    char* position = &packet[0];
    i32 remaining = static_cast<i32>(length);
    CLOUD_CMD_HEADER header;
    // The header step moves position and remaining on to the body. Its result survives only for an
    // unknown command, since each known one replaces it with the result of its own extractor.
    read.result = nimbo_extract_cmd_header(&position, &remaining, &header);
    read.command = header.command;
    std::ostringstream o;
    switch (header.command) {
    case NIMBO_CODE_COMMIT_NEW_RESP: {
        NIMBO_CMD_COMMIT_NEW_RESP a;
        // The struct is printed and freed whatever the extractor returned. Even after a failure,
        // then, the count must match the entries that were really read, and the tests on cut
        // answers rely on this.
        read.result = nimbo_extract_cmd_commit_new_resp(&position, &remaining, &a);
        o << "result=" << a.result << " message=" << text_of(a.message) << " tasks=[";
        for (u32 i = 0; i < a.task_count; ++i)
            o << (i ? "," : "") << a.tasks[i].task_result << ":" << a.tasks[i].server_task_id << ":"
              << a.tasks[i].status_value;
        o << "]";
        nimbo_free_cmd_commit_new_resp(&a);
        break;
    }
    case NIMBO_CODE_COMMIT_BT_RESP: {
        NIMBO_CMD_COMMIT_BT_RESP a;
        // Here no free call follows: only the result, the message and the id are taken from this
        // answer, and the lists behind the id are read past.
        read.result = nimbo_extract_cmd_commit_bt_resp(&position, &remaining, &a);
        o << "result=" << a.result << " message=" << text_of(a.message) << " server=" << a.server_task_id;
        break;
    }
    case NIMBO_CODE_QUERY_RESP:
    case NIMBO_CODE_QUERY_BT_SUB_RESP: {
        NIMBO_CMD_QUERY_RESP a;
        // Both answers fill the same struct and are freed by the same function; only the extractor
        // differs, chosen by the command in the header.
        read.result = header.command == NIMBO_CODE_QUERY_RESP
                          ? nimbo_extract_cmd_query_resp(&position, &remaining, &a)
                          : nimbo_extract_cmd_query_bt_sub_resp(&position, &remaining, &a);
        o << "result=" << a.result << " infos=[";
        for (u32 i = 0; i < a.info_count; ++i) {
            const NIMBO_TASK_INFO& t = a.infos[i];
            o << (i ? "," : "") << "{" << t.entry_result << " status=" << t.cloud_status << " size=" << t.file_size
              << " progress=" << t.progress_value << "/" << t.status_value << " url=" << text_of(t.url)
              << " ref=" << text_of(t.ref_url) << " cookie=" << text_of(t.cookie) << " gcid=" << t.gcid.length
              << " peers=";
            for (u32 j = 0; j < t.peer_count; ++j) o << (j ? "," : "") << describe(t.peers[j]);
            o << "}";
        }
        o << "]";
        nimbo_free_cmd_query_resp(&a);
        break;
    }
    case NIMBO_CODE_QUERY_BT_MAIN_RESP: {
        NIMBO_CMD_QUERY_BT_MAIN_RESP a;
        read.result = nimbo_extract_cmd_query_bt_main_resp(&position, &remaining, &a);
        o << "result=" << a.result << " entries=[";
        for (u32 i = 0; i < a.entry_count; ++i)
            o << (i ? "," : "") << a.entries[i].entry_result << ":" << a.entries[i].cloud_status << ":"
              << a.entries[i].progress_value << ":" << a.entries[i].status_value;
        o << "]";
        nimbo_free_cmd_query_bt_main_resp(&a);
        break;
    }
    default:
        // Gives a text that no expected value matches, so a misread command shows up in the
        // failure message.
        o << "command " << header.command;
    }
    read.fields = o.str();
    return read;
}

// The second peer is oversized on purpose: its id and its address have 20 characters each where 16
// are kept.
const char kTaskInfo[] =
    "{'entry_result': 0, 'cloud_status': 2, 'file_size': 4096, 'values': [1, 55, 6, 2], "
    "'url': b'http://copy/f', 'ref_url': b'http://r/', 'cookie': b'k=v', 'gcid': b'G' * 20, "
    "'texts': [b'x', b'y'], 'peers': [{'peer_id': b'PEERPEERPEERPEER', 'address': b'10.0.0.7', 'tcp_port': 80, "
    "'udp_port': 81, 'capability': 0x114}, {'peer_id': b'P' * 20, 'address': b'10.0.0.255' * 2, "
    "'tcp_port': 1, 'udp_port': 2, 'capability': 3}]}";
// The middle two of the four values come out as progress 55 and status 6, and capability 0x114
// prints as 276. The doubled address 10.0.0.25510.0.0.255 is cut after 16 characters to
// 10.0.0.25510.0.0, and the 20 letters P to 16.
const char kTaskInfoRead[] =
    "{0 status=2 size=4096 progress=55/6 url=http://copy/f ref=http://r/ cookie=k=v gcid=20 "
    "peers=PEERPEERPEERPEER@10.0.0.7:80/81 cap=276,PPPPPPPPPPPPPPPP@10.0.0.25510.0.0:1/2 cap=3}";

TEST(NimboAnswers, EveryAnswerAsAnIndependentImplementationWritesIt) {
    struct Case {
        const char* name;
        std::string values;
        std::string kind;  // nimbo (enciphered) or nimbo_plain
        u16 command;
        Read expected;
        const char* why;
    };
    // The id 2**40 + 1 does not fit in 32 bits; cut to that size it would read as 1. Fields
    // missing from an entry come out as zeros and empty texts, as the entry holding only
    // entry_result 3 shows.
    const std::vector<Case> cases = {
        {"commit_new_resp",
         "{'result': 0, 'message': b'ok', 'tasks': [{'task_result': 0, 'server_task_id': 2**40 + 1, "
         "'status_value': 9, 'texts': [b'a', b'b', b'c', b'd']}]}",
         "nimbo", 140, {0, 0, "result=0 message=ok tasks=[0:1099511627777:9]"}, "accepted, one task"},
        {"commit_new_resp", "{'result': 3, 'message': b'busy'}", "nimbo", 140,
         {0, 0, "result=3 message=busy tasks=[]"}, "refused: nothing after the message is read"},
        {"commit_bt_resp",
         "{'result': 0, 'server_task_id': 31337, 'ids': [1, 2], "
         "'sub_tasks': [{'a': 1, 'b': 2, 'texts': [b'', b'x', b'']}]}",
         "nimbo", 141, {0, 0, "result=0 message= server=31337"}, "the lists behind the id read past"},
        {"query_resp",
         std::string("{'infos': [") + kTaskInfo + ", {'entry_result': 3}], 'result': 0, 'ids': [5], "
                                                  "'index_infos': [{'block16': b'B' * 16, 'block20': None, "
                                                  "'block16c': b'C' * 16, 't4': b'tail'}]}",
         "nimbo", 131,
         {0, 0,
          std::string("result=0 infos=[") + kTaskInfoRead +
              ",{3 status=0 size=0 progress=0/0 url= ref= cookie= gcid=0 peers=}]"},
         "peer texts cut to 16; index infos with and without their blocks"},
        {"query_bt_sub_resp", std::string("{'infos': [{'entry_result': 0, 'url': b'u1', '_spare': b'S' * 40}, ") +
                                  kTaskInfo + "], 'result': 0}",
         "nimbo", 154,
         {0, 0, std::string("result=0 infos=[{0 status=0 size=0 progress=0/0 url=u1 ref= cookie= gcid=0 peers=},") +
                    kTaskInfoRead + "]"},
         "40 spare bytes in an entry are skipped; the next entry starts behind them"},
        {"query_bt_main_resp",
         "{'entries': [{'entry_result': 0, 'cloud_status': 1, 'progress_value': 40, 'status_value': 2}], "
         "'result': 0}",
         "nimbo", 135, {0, 0, "result=0 entries=[0:1:40:2]"}, ""},
        {"query_bt_main_resp", "{'entries': [], 'result': 6}", "nimbo_plain", 135, {0, 0, "result=6 entries=[]"},
         "26 bytes, not 12 + 16k: read as plain"},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.kind + " " + c.name + " 5 " + c.values);
    // All answers are written in one python call and come back in the order asked for. The size
    // check guards the indexing below, where packets and cases are paired by position.
    const std::vector<std::string> packets = python_packets(lines);
    ASSERT_EQ(packets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        const Read read = read_answer(packets[i]);
        EXPECT_EQ(read.result, c.expected.result);
        EXPECT_EQ(read.command, c.command);
        EXPECT_EQ(read.fields, c.expected.fields);
    }
}

TEST(NimboAnswers, AnswerInAnHttpResponseEndsByItsLengthWord) {
    const std::vector<std::string> packets =
        python_packets({"nimbo commit_bt_resp 1 {'result': 0, 'server_task_id': 8}"});
    ASSERT_EQ(packets.size(), 1u);
    // A Content-Length that disagrees, and bytes after the packet.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + packets[0] + "trailing";
    // The validator returns the length up to the end of the packet, found from the packet's own
    // length word. Neither the stated 3 bytes nor the 8 of "trailing" may influence it.
    const int total = nimbo_dev_recv_validator(response.data(), static_cast<u32>(response.size()));
    ASSERT_EQ(total, static_cast<int>(response.size() - 8));
    const i32 body = cloud_http_body_offset(response.data(), static_cast<u32>(total));
    ASSERT_GT(body, 0);
    // Only the bytes from the body's start to that total are handed on. With the trailing 8
    // included, the size would no longer be 12 + 16k and the packet would be taken for plain text.
    const Read read = read_answer(response.substr(static_cast<size_t>(body), static_cast<size_t>(total - body)));
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.fields, "result=0 message= server=8");
}

TEST(NimboAnswers, CutShortKeepsWhatWasReadWhole) {
    const std::vector<std::string> plain = python_packets({
        "nimbo_plain commit_new_resp 0 {'result': 0, 'tasks': [{'task_result': 0, 'server_task_id': 4}, "
        "{'task_result': 1, 'server_task_id': 5}]}",
        std::string("nimbo_plain query_resp 0 {'infos': [") + kTaskInfo + ", " + kTaskInfo + "], 'result': 0}",
        "nimbo_plain commit_bt_resp 0 {'result': 0, 'server_task_id': 9}",
    });
    ASSERT_EQ(plain.size(), 3u);
    // Keep all but the last bytes, and take care the cut packet is not 12 + 16k (else it is deciphered).
    auto cut = [](const std::string& packet, size_t drop) {
        std::string part = packet.substr(0, packet.size() - drop);
        // A part of 108 bytes, for example, is 12 + 6 * 16 and would be deciphered into nonsense,
        // so it loses one more byte and is read as 107.
        if (part.size() % 16 == 12) part.pop_back();
        return part;
    };
    struct Case {
        std::string packet;
        Read expected;
        const char* why;
    };
    // Each cut gives 1424, yet what came before it stays: a first entry that was complete is still
    // listed, while the entry that was cut is left out as a whole. In the last case the cut falls
    // ahead of the id, so the id reads 0.
    const std::vector<Case> cases = {
        {cut(plain[0], 10), {1424, 0, "result=0 message= tasks=[0:4:0]"}, "the second task entry cut short"},
        {cut(plain[1], 30), {1424, 0, std::string("result=0 infos=[") + kTaskInfoRead + "]"},
         "the second task info cut short; its peers are freed"},
        {cut(plain[2], 30), {1424, 0, "result=0 message= server=0"}, "the id cut off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Read read = read_answer(c.packet);
        EXPECT_EQ(read.result, c.expected.result);
        EXPECT_EQ(read.fields, c.expected.fields);
    }
}

TEST(NimboAnswers, HostileCountsAndLengthWordsSizeNothingLarge) {
    auto u32_bytes = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Lays out a plain packet by hand: three clear words, the third holding the length of all that
    // follows, then 8 bytes ending in the command, then the body from byte 20. The length is 8
    // plus the body's size.
    auto head = [&](u16 command, const std::string& body) {
        std::string packet = u32_bytes(10) + u32_bytes(1) + u32_bytes(static_cast<u32>(8 + body.size())) +
                             u32_bytes(8192) + std::string(2, '\0') + std::string(reinterpret_cast<char*>(&command), 2);
        packet += body;
        // A body of 200 bytes would give 220, which is 12 + 13 * 16, and be deciphered. The added
        // zero is not counted in the length word.
        if (packet.size() % 16 == 12) packet += '\0';  // stay plain
        return packet;
    };
    const std::string filler(200, '\0');
    struct Case {
        std::string packet;
        Read expected;
        const char* why;
    };
    // Each count or length claims far more than the roughly 200 bytes behind it. In the first case
    // the first entry's length word is one of the zeros, so no info is read. In the second,
    // 0xFFFFFFF0 would be -16 as a signed number and could slip past a careless comparison. In the
    // third, the zeros are enough for two whole task entries before the bytes run out.
    const std::vector<Case> cases = {
        {head(131, u32_bytes(0x80000000u) + filler), {1424, 0, "result=0 infos=[]"}, "2^31 task infos"},
        {head(135, u32_bytes(1) + u32_bytes(0xFFFFFFF0u) + filler), {1424, 0, "result=0 entries=[]"},
         "an entry whose length word is near 2^32"},
        {head(140, u32_bytes(0) + u32_bytes(0) + filler.substr(0, 76) + u32_bytes(0x80000000u) + filler),
         {1424, 0, "result=0 message= tasks=[0:0:0,0:0:0]"}, "2^31 task entries: those the bytes hold are read"},
        {head(154, u32_bytes(1) + u32_bytes(96) + filler.substr(0, 76) + u32_bytes(0x80000000u) + filler),
         {1424, 0, "result=0 infos=[]"}, "2^31 peers inside an entry"},
    };
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Reset before each case, so the size checked below belongs to this answer and not to the
        // one before.
        CountingAllocator::reset();
        const Read read = read_answer(c.packet);
        EXPECT_EQ(read.result, c.expected.result);
        EXPECT_EQ(read.fields, c.expected.fields);
        // The packets are little over 300 bytes at most, so 4096 leaves room for the lists they
        // can really fill. Memory sized from a count of 2^31 would pass it by far.
        EXPECT_LE(CountingAllocator::last_size.load(), 4096u);
    }
}

}  // namespace
}  // namespace kxm_test
