// The high-speed-channel wire format: the resource query's sizes with and without a content id,
// both requests read back by the independent python reading, the answers written by it and read
// here: refusals read no further, spare bytes after the last file, the peer address field, the
// batch commit's final word, and hostile counts.

#include "manager/cloud/hsc_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/manager/cloud/cloud_cross.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Checks the packet builders and parsers directly, without a running manager. Requests are built
// from structs, then either deciphered and measured here or handed to the python reader for
// comparison. Answers come from python as plain packets, which with_extra pads and enciphers, or
// are assembled word by word when they must be malformed. A parser's return value is kept apart
// from the server's result inside the answer, since a well-formed refusal is still a successful
// read.
const char kJumpKey[] = "JUMPKEY-16-BYTES";
const char kPeerId[] = "ABCDEF012345215Z";
const std::string kGcid(20, 'G');
const std::string kCid(20, 'C');

std::string body_of(const std::string& request) {
    // Finds the first blank line, which ends the HTTP head, so the same four bytes inside the
    // binary body do no harm. Without one the result is empty, and the size checks then fail.
    const size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

std::string query(const HSC_QUERY_FILE& file) {
    // The request only points at the file, which must therefore outlive the build call. The packet
    // is returned as a string of its own, so nothing refers to out once it goes out of scope.
    const HSC_QUERY_REQ request{"127.0.0.1", 5, cloud_text(kPeerId), cloud_text(kJumpKey), 1, &file};
    Owned out;
    EXPECT_EQ(hsc_build_query_pkg(&request, &out.data, &out.length), 0);
    return out.bytes();
}

TEST(HscRequests, ResourceQuerySizesWithAndWithoutContentId) {
    const HSC_QUERY_FILE both{cloud_text_of(kGcid.data(), 20), cloud_text_of(kCid.data(), 20), 1000};
    const HSC_QUERY_FILE gcid_only{cloud_text_of(kGcid.data(), 20), CLOUD_TEXT{nullptr, 0}, 1000};
    struct Case {
        const char* why;
        HSC_QUERY_FILE file;
        // A record holds a length word and 20 bytes for each id, then an 8-byte size: 4 + 20 + 4 +
        // 20 + 8 = 56. A missing content id loses its bytes but keeps its length word, giving 36.
        u32 record;  // the file record's length word
        u32 cipher;  // the head's length field
        const char* content_length;
    };
    // Here m is the plain length after the 12-byte clear head. With both ids it is 72 + 4 + 56 -
    // 12 = 120, padded to 128 for the 16-byte cipher blocks, and the HTTP body is 12 + 128 = 140.
    // Without the content id, 100 becomes 112 and the body 124.
    const std::vector<Case> cases = {
        {"both ids: m is 120", both, 56, 128, "Content-Length: 140\r\n"},
        {"content id unknown: m is 100", gcid_only, 36, 112, "Content-Length: 124\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string request = query(c.file);
        EXPECT_EQ(request.find("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 0u) << "no port in the Host line";
        EXPECT_NE(request.find(c.content_length), std::string::npos);
        EXPECT_NE(request.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos);
        const std::string packet = body_of(request);
        EXPECT_EQ(cloud_length_field(packet.data()), c.cipher);
        ASSERT_EQ(packet.size(), 12u + c.cipher);
        // Deciphering works in place, so it gets a copy and packet keeps its enciphered bytes.
        std::string plain = packet;
        u32 length = static_cast<u32>(plain.size());
        ASSERT_EQ(hsc_aes_decrypt(&plain[0], &length), 0);
        // head 20, user 8, peer id 20, jump key 20, count 4: then the record.
        EXPECT_EQ(cloud_length_field(plain.data() + 72 - 8), c.record);
    }
}

TEST(HscRequests, BothRequestsReadBackInPython) {
    // The second file has neither id, so the reader must find its size of 7 right after two empty
    // fields.
    const HSC_QUERY_FILE files[] = {{cloud_text_of(kGcid.data(), 20), cloud_text_of(kCid.data(), 20), 1000},
                                    {CLOUD_TEXT{nullptr, 0}, CLOUD_TEXT{nullptr, 0}, 7}};
    // All eight bytes of this user id differ and its top bit is set, so a swapped, shortened or
    // signed value would show. The peer id comes before the jump key here but after it in the
    // commit request; both have the same type, so the compiler would not notice an exchange.
    const HSC_QUERY_REQ resource{"127.0.0.1", 0xFEDCBA9876543210ull, cloud_text(kPeerId), cloud_text(kJumpKey), 2, files};
    // Commit requests carry ids as 40 hex characters, not as the 20 raw bytes used by the query.
    // The file indexes 4 and 7 differ from the array positions, so writing the position instead
    // would be caught.
    const HSC_COMMIT_FILE subs[] = {
        {cloud_text("0123456789ABCDEF0123456789ABCDEF01234567"), cloud_text("89ABCDEF0123456789ABCDEF0123456789ABCDEF"),
         500, 4, 777, cloud_text("cd1/a.avi")},
        {cloud_text("0000000000000000000000000000000000000000"), CLOUD_TEXT{nullptr, 0}, 600, 7, 777,
         cloud_text("b.avi")},
    };
    const HSC_BATCH_COMMIT_REQ bt{"127.0.0.1", 42, cloud_text(kJumpKey), cloud_text(kPeerId),
                                  HSC_COMMIT_TASK{CLOUD_TEXT{nullptr, 0}, cloud_text("my torrent"), HSC_RES_TYPE_BT,
                                                  cloud_text("00112233445566778899AABBCCDDEEFF00112233"), 777,
                                                  1100, 2, subs}};
    const HSC_COMMIT_FILE one{cloud_text("0123456789ABCDEF0123456789ABCDEF01234567"), CLOUD_TEXT{nullptr, 0}, 9, 0, 0,
                              cloud_text("f.iso")};
    // The single-file form has a URL but no info hash, and its server task id and file index are
    // 0. The expected text below leaves out those empty and zero fields.
    const HSC_BATCH_COMMIT_REQ p2sp{"127.0.0.1", 42, cloud_text(kJumpKey), cloud_text(kPeerId),
                                    HSC_COMMIT_TASK{cloud_text("http://h/f.iso"), cloud_text("f.iso"),
                                                    HSC_RES_TYPE_P2SP, CLOUD_TEXT{nullptr, 0}, 0, 9, 1, &one}};
    auto commit = [](const HSC_BATCH_COMMIT_REQ& request) {
        Owned out;
        EXPECT_EQ(hsc_build_batch_commit_cmd(&request, &out.data, &out.length), 0);
        return out.bytes();
    };
    Owned query_request;
    ASSERT_EQ(hsc_build_query_pkg(&resource, &query_request.data, &query_request.length), 0);
    using std::string;
    const string start = string("'user_id': 42, 'jump_key': b'") + kJumpKey + "', 'peer_id': b'" + kPeerId + "'";
    const std::vector<BuiltPacket> packets = {
        {"hsc", "query", query_request.bytes(),
         string("{'user_id': 0xFEDCBA9876543210, 'peer_id': b'") + kPeerId + "', 'jump_key': b'" + kJumpKey +
             "', 'files': [{'gcid': b'G' * 20, 'cid': b'C' * 20, 'file_size': 1000}, {'file_size': 7}]}"},
        {"hsc", "commit", commit(bt),
         "{" + start +
             ", 'tasks': [{'url': b'', 'name': b'my torrent', 'resource_type': 5, "
             "'info_hash': b'00112233445566778899AABBCCDDEEFF00112233', 'server_task_id': 777, 'file_size': 1100, "
             "'files': [{'gcid': b'0123456789ABCDEF0123456789ABCDEF01234567', "
             "'cid': b'89ABCDEF0123456789ABCDEF0123456789ABCDEF', 'file_size': 500, 'file_index': 4, "
             "'server_task_id': 777, 'name': b'cd1/a.avi'}, {'gcid': b'0' * 40, 'file_size': 600, 'file_index': 7, "
             "'server_task_id': 777, 'name': b'b.avi'}]}]}"},
        {"hsc", "commit", commit(p2sp),
         "{" + start +
             ", 'tasks': [{'url': b'http://h/f.iso', 'name': b'f.iso', 'resource_type': 1, 'file_size': 9, "
             "'files': [{'gcid': b'0123456789ABCDEF0123456789ABCDEF01234567', 'file_size': 9, "
             "'name': b'f.iso'}]}]}"},
    };
    expect_python_reads(packets);
}

// ---- answers ----

std::string ip_text(u32 ip) {
    // The address is already in network order, so its bytes go to inet_ntop without conversion.
    // INET_ADDRSTRLEN includes room for the terminator.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    return text;
}

// Pairs the parser's return value with the whole answer flattened to text, so one string
// comparison covers every file and peer. For a refusal with 5, result is 0 and the text begins
// with result=5.
struct QueryRead {
    int result;
    std::string fields;
};

// The packet is taken by value because the parser wants a writable buffer. The files are printed
// even when parsing fails, so file_count must cover only entries that were really filled in.
QueryRead read_query(std::string packet) {
    HSC_QUERY_RESP answer;
    const int result = hsc_read_query_response(&packet[0], static_cast<u32>(packet.size()), &answer);
    std::ostringstream o;
    o << "result=" << answer.result << " spare=" << answer.spare_bytes << " files=[";
    for (u32 i = 0; i < answer.file_count; ++i) {
        const HSC_QUERY_FILE_RESP& f = answer.files[i];
        o << (i ? "," : "") << "{" << f.file_result;
        for (u32 j = 0; j < f.peer_count; ++j) {
            const HSC_PEER& p = f.peers[j];
            o << " " << p.peer_id << "@" << ip_text(p.ip) << ":" << p.tcp_port << "/" << p.udp_port << " level="
              << p.level << " cap=" << p.capability;
        }
        o << "}";
    }
    o << "]";
    // Releases the answer after failed reads as well, since files read before the failure are
    // still held. It has to follow the printing, which reads the peers through the answer.
    hsc_resp_destroy_res(&answer);
    return QueryRead{result, o.str()};
}

// The packet of python values, enciphered here after `extra` bytes were added behind the fields.
std::string with_extra(const std::string& plain_packet, const std::string& extra) {
    std::string packet = plain_packet + extra;
    const u32 m = static_cast<u32>(packet.size()) - 12;
    // The plain length must be taken before the resize: the cipher call needs it to place the
    // padding, while the buffer must already have room for the result. For a 112-byte packet m is
    // 100, the buffer grows to 124, and length goes in as 112 and comes back as the enciphered
    // size.
    u32 length = static_cast<u32>(packet.size());
    packet.resize(12 + static_cast<size_t>(cloud_cipher_length(m)));
    EXPECT_EQ(hsc_aes_encrypt(&packet[0], &length), 0);
    packet.resize(length);
    return packet;
}

const char kPeers[] =
    "[{'peer_id': b'CDNPEER000000001', 'address': bytes([10, 0, 0, 7, 0xde, 0xad, 0xbe, 0xef]), 'tcp_port': 8080, "
    "'udp_port': 8081, 'level': 0x1203, 'capability': 0x10}, {'peer_id': b'X' * 30, 'address': bytes(8)}]";
// The 30-character id is cut to 16, level 0x1203 reads as 4611 and capability 0x10 as 16. Fields
// left out in python read as 0.
const char kPeersRead[] =
    " CDNPEER000000001@10.0.0.7:8080/8081 level=4611 cap=16 XXXXXXXXXXXXXXXX@0.0.0.0:0/0 level=0 cap=0";

TEST(HscAnswers, ResourceQueryAnswers) {
    // The 3000-byte server text stands between the first file's peers and the second file, so {9}
    // appears only if the servers are skipped by their exact length.
    const std::string files = std::string("[{'file_result': 0, 'peers': ") + kPeers +
                              ", 'servers': [{'text1': b's' * 3000, 'text2': b'x'}]}, {'file_result': 9}]";
    const std::vector<std::string> plain = python_packets({
        "hsc_plain query_resp 1 {'result': 0, 'files': " + files + "}",
        "hsc_plain query_resp 2 {'result': 5}",
        "hsc_plain query_resp 3 {'result': 0, 'files': []}",
    });
    ASSERT_EQ(plain.size(), 3u);
    struct Case {
        std::string packet;
        QueryRead expected;
        const char* why;
    };
    // With a spare byte the parser still returns 0 and delivers both files; spare_bytes is the
    // only sign, and acting on it is left to the caller. After a refusal the appended text is not
    // counted, so spare stays 0.
    const std::vector<Case> cases = {
        {with_extra(plain[0], ""),
         {0, std::string("result=0 spare=0 files=[{0") + kPeersRead + "},{9}]"},
         "the address's first four bytes; a refused file has no peers; servers read and dropped"},
        {with_extra(plain[0], "z"), {0, std::string("result=0 spare=1 files=[{0") + kPeersRead + "},{9}]"},
         "one spare byte after the last file: the client ignores the whole answer"},
        {with_extra(plain[1], "junk that is never read"), {0, "result=5 spare=0 files=[]"},
         "a refusal is not read past"},
        {with_extra(plain[2], ""), {0, "result=0 spare=0 files=[]"}, "no files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const QueryRead read = read_query(c.packet);
        EXPECT_EQ(read.result, c.expected.result);
        EXPECT_EQ(read.fields, c.expected.fields);
    }
}

TEST(HscAnswers, ResourceQueryCutShortOrWithHostileCounts) {
    auto u32_bytes = [](u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Builds an unenciphered packet by hand: three head words, then 8 more bytes and the body,
    // which is why the length word is 8 + body. A size of 12 plus a multiple of 16 is the shape of
    // an enciphered packet, so one byte is added in that case: an 8-byte body gives 28 bytes and
    // becomes 29.
    auto plain = [&](const std::string& body) {
        std::string packet = u32_bytes(2012) + u32_bytes(1) + u32_bytes(static_cast<u32>(8 + body.size())) +
                             u32_bytes(0x01000200) + std::string(4, '\0') + body;
        if (packet.size() % 16 == 12) packet += '\0';  // stay plain
        return packet;
    };
    const std::string result_ok(2, '\0');
    struct Case {
        std::string packet;
        QueryRead expected;
        const char* why;
    };
    // After the file count, each record starts with a word of 0 and then its file_result. In the
    // second case the result is 0, so a peer count is read and rejected. In the last the result is
    // 1, so no peers are expected, and the packet ends where the second file should begin.
    const std::vector<Case> cases = {
        {plain(result_ok + u32_bytes(0x80000000u) + std::string(7, '\0')), {1424, "result=0 spare=0 files=[]"},
         "2^31 files"},
        {plain(result_ok + u32_bytes(1) + u32_bytes(0) + u32_bytes(0) + u32_bytes(0x80000000u) + std::string(30, '\0')),
         {1424, "result=0 spare=0 files=[{0}]"}, "2^31 peers: the file is kept as far as it was read"},
        {plain(result_ok + u32_bytes(2) + u32_bytes(0) + u32_bytes(1)), {1424, "result=0 spare=0 files=[{1}]"},
         "the second file missing"},
    };
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Resetting for each case keeps an earlier parse from affecting the figure. Reserving
        // memory for the claimed 2^31 entries would go far beyond the 4096 bytes allowed below.
        CountingAllocator::reset();
        const QueryRead read = read_query(c.packet);
        EXPECT_EQ(read.result, c.expected.result);
        EXPECT_EQ(read.fields, c.expected.fields);
        EXPECT_LE(CountingAllocator::last_size.load(), 4096u);
    }
}

TEST(HscAnswers, BatchCommitAnswers) {
    // The commit value 2^50 + 3 does not fit in 32 bits, so a parser that kept only the low word
    // would return 3.
    const std::vector<std::string> plain = python_packets({
        "hsc_plain commit_resp 1 {'result': 0, 'commit_value': 2**50 + 3, 'files': [{'text': b'f', "
        "'entries': [{'e': b'x'}, {'a': 1}]}], 'last': 4}",
        "hsc_plain commit_resp 2 {'result': 101, 'message': b'no', 'files': [], 'last': 0}",
    });
    ASSERT_EQ(plain.size(), 2u);
    const std::string granted = with_extra(plain[0], "");
    // Fills the part after the 12-byte head to one byte short of a full block. The zero byte added
    // next completes the block and stands where the pad count is read, so the length is valid and
    // only the count is wrong.
    std::string padded = plain[0];
    while ((padded.size() - 12) % 16 != 15) padded += 'p';
    const std::string bad_pad = encipher_without_pad(padded + '\0');
    struct Case {
        std::string packet;
        int result;
        u32 answer_result;
        u64 commit_value;
        u16 last;
        const char* why;
    };
    // Cutting two bytes removes exactly the 16-bit final word. The commit value was read before
    // that point and is still expected, although the call returns 1424. The refused answer returns
    // 0, because 101 is the server's result and not a parsing failure.
    const std::vector<Case> cases = {
        {granted, 0, 0, (1ull << 50) + 3, 4, "granted"},
        {with_extra(plain[1], ""), 0, 101, 0, 0, "refused"},
        {with_extra(plain[0].substr(0, plain[0].size() - 2), ""), 1424, 0, (1ull << 50) + 3, 0,
         "too short for its final word: not processed"},
        {bad_pad, 1, 0, 0, 0, "a pad count of 0: cannot be deciphered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string packet = c.packet;
        HSC_BATCH_COMMIT_RESP answer;
        EXPECT_EQ(hsc_parser_batch_commit_response(&packet[0], static_cast<u32>(packet.size()), &answer), c.result);
        // When deciphering fails there are no fields to compare. The 1424 case does go on, to
        // check what was read before the packet ended.
        if (c.result == 1) continue;
        EXPECT_EQ(answer.result, c.answer_result);
        EXPECT_EQ(answer.commit_value, c.commit_value);
        EXPECT_EQ(answer.last_value, c.last);
    }
}

}  // namespace
}  // namespace kxm_test
