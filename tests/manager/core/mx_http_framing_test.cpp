// HTTP framing: where the first message of a receive buffer ends, what more is asked for, and what
// is refused (unknown methods, caps, lengths that do not parse or would wrap).
// test-labels: unit

#include "manager/core/mx_http_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "manager/core/mx_connection.h"

namespace kxm_test {
namespace {

// Feeds byte strings to mx_msg_validator_http and checks its single int answer. An answer no
// larger than the buffer is the length of the first message, a larger one is the total size the
// buffer should grow to, and MX_FRAME_TO_CLOSE and MX_ERR_FRAMING stand for a body without a
// stated end and for refused input. The table tests take these outcomes in turn, and the last test
// cuts whole messages at each possible length.
int frame(const std::string& bytes) {
    return mx_msg_validator_http(bytes.data(), static_cast<u32>(bytes.size()));
}

int size_of(const std::string& bytes) {
    return static_cast<int>(bytes.size());
}

// Ends after the status line so that cases can add their own headers and blank line. It must stay
// above kChunkedHead and kFiveByteReply, which are built from it during static initialization in
// order of definition.
const std::string kOkHead = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kOkHead + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kGet = "GET /getsysinfo HTTP/1.1\r\nHost: box\r\n\r\n";
const std::string kFiveByteReply = kOkHead + "Content-Length: 5\r\n\r\nhello";

TEST(HttpFramingTest, WholeMessages) {
    struct Case {
        const char* why;
        std::string message;
        std::string after;  // bytes of the next message in the same buffer
    };
    // Chunk sizes are hex. In the ten-byte case the body is 3 bytes of size line, 10 of data, 2 of
    // line end and 5 for the last chunk, 20 in all. Size 13 means 19 bytes: a line end plus the 17
    // characters of "Content-Length: 1". Where both headers appear, obeying the length of 3 would
    // end the message right after "1\r\n".
    const Case cases[] = {
        {"a GET ends at its blank line", kGet, ""},
        {"bytes after a GET belong to the next message", kGet, "GET /"},
        {"a reply carries its Content-Length", kFiveByteReply, ""},
        {"two replies in one buffer: the first", kFiveByteReply, kFiveByteReply},
        {"header names in any case", kOkHead + "content-length: 5\r\n\r\nhello", ""},
        {"no blank after the colon", kOkHead + "CONTENT-LENGTH:5\r\n\r\nhello", "HTTP"},
        {"the same length twice is one length", kOkHead + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", ""},
        {"a POST carries its Content-Length", "POST /cmd HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "POST"},
        {"chunked: a chunk of ten bytes, then the zero chunk", kChunkedHead + "a\r\n0123456789\r\n0\r\n\r\n", ""},
        {"chunked: upper-case size, extension and trailer",
         kChunkedHead + "A;name=x\r\n0123456789\r\n0\r\nExpires: 0\r\n\r\n", kFiveByteReply},
        {"chunked wins over a Content-Length",
         kOkHead + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", ""},
        {"a length inside a chunked body is body", kChunkedHead + "13\r\n\r\nContent-Length: 1\r\n0\r\n\r\n", ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", "next"},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The bytes in c.after are in the buffer but not in the expected size, so counting them
        // would fail the case.
        EXPECT_EQ(frame(c.message + c.after), size_of(c.message));
    }
}

TEST(HttpFramingTest, MoreNeeded) {
    struct Case {
        const char* why;
        std::string bytes;
        int expected;
    };
    const std::string half_header = "GET / HTTP/1.1\r\nHost: box\r\n";
    // Header plus body comes to 2000000047, still within an int, so this is a request for more and
    // not a refusal.
    const std::string big_head = kOkHead + "Content-Length: 2000000000\r\n\r\n";
    // 16345 bytes; 64 more would make 16409, yet the case expects the cap itself. The cap has to
    // lie between those two numbers for the case to mean anything, so adjust the length if the cap
    // moves.
    const std::string long_half_header = "GET /" + std::string(16340, 'a');
    // Expected values are totals for the whole buffer, not the shortfall: 27 header bytes ask for
    // 91, and 41 bytes of the 43-byte reply ask for 43. Chunked answers add the least that can
    // still follow: "a" needs its line end, making 3, and 15 bytes ending inside the trailers ask
    // for just one more.
    const Case cases[] = {
        {"three bytes ask for 64", "GET", 64},
        {"a header without its blank line asks for 64 more", half_header, size_of(half_header) + 64},
        {"that ask never passes the header cap", long_half_header, MX_HTTP_HEADER_CAP},
        {"a short body asks for the rest", kFiveByteReply.substr(0, kFiveByteReply.size() - 2), size_of(kFiveByteReply)},
        {"a large announced body asks for all of it", big_head, size_of(big_head) + 2000000000},
        {"a chunk size line cut off", kChunkedHead + "a", size_of(kChunkedHead) + 3},
        {"chunk data cut off: data, line end and the last chunk", kChunkedHead + "a\r\n01234",
         size_of(kChunkedHead) + 3 + 10 + 2 + 5},
        {"the zero chunk without its empty line", kChunkedHead + "0\r\n", size_of(kChunkedHead) + 5},
        {"inside the trailers", kChunkedHead + "0\r\nExpires: 0\r\n", size_of(kChunkedHead) + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frame(c.bytes), c.expected);
    }
}

TEST(HttpFramingTest, RunsToThePeersClose) {
    struct Case {
        const char* why;
        std::string bytes;
    };
    // Only a header before the blank line whose full name matches may set the length; the second
    // and fourth cases offer near misses.
    const Case cases[] = {
        {"neither header", kOkHead + "Server: x\r\n\r\nsome body"},
        {"a length written in the body only", kOkHead + "\r\nContent-Length: 2\r\n\r\nab"},
        {"a transfer coding that is not chunked", kOkHead + "Transfer-Encoding: gzip\r\n\r\n...."},
        {"a header name that only ends in the name", kOkHead + "X-Content-Length: 3\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frame(c.bytes), MX_FRAME_TO_CLOSE);
    }
}

TEST(HttpFramingTest, Refusals) {
    struct Case {
        const char* why;
        std::string bytes;
    };
    const std::string header_17k = "GET /" + std::string(17 * 1024, 'a');
    // The 2147483647 length fits an int by itself, but the 47 header bytes push the total past it.
    // "00000000a" is only ten in value and is refused for its digit count. A POST without a length
    // is refused, while a reply without one runs to the close. The last case has its blank line,
    // so the cap holds for finished headers too.
    const Case cases[] = {
        {"another method", "PUT / HTTP/1.1\r\n\r\n"},
        {"G not followed by E and T", "GEX / HTTP/1.1\r\n\r\n"},
        {"P not followed by O, S and T", "POT / HTTP/1.1\r\n\r\n"},
        {"a POST without a length", "POST /cmd HTTP/1.1\r\nHost: box\r\n\r\nabcd"},
        {"a length that overflows", kOkHead + "Content-Length: 99999999999999999999\r\n\r\n"},
        {"header and body past 2^31 - 1", kOkHead + "Content-Length: 2147483647\r\n\r\n"},
        {"a length that is not a number", kOkHead + "Content-Length: 5x\r\n\r\nhello"},
        {"an empty length", kOkHead + "Content-Length:\r\n\r\n"},
        {"two different lengths", kOkHead + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
        {"nine hex digits in a chunk size", kChunkedHead + "00000000a\r\n0123456789\r\n0\r\n\r\n"},
        {"a chunk size line without digits", kChunkedHead + ";x\r\n"},
        {"chunk data not followed by a line end", kChunkedHead + "2\r\nabc\r\n0\r\n\r\n"},
        {"a 17 KiB header without its end", header_17k},
        {"a 17 KiB header that ends past the cap", header_17k + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frame(c.bytes), MX_ERR_FRAMING);
    }
}

// A message that is whole stays the same message when more bytes follow, and every prefix of it
// asks for more: the framing never cuts a message short or runs past it.
TEST(HttpFramingTest, EveryPrefixOfAMessageAsksForMore) {
    // The chunked message has two chunks, the second of size hex 10, or 16 bytes, and a trailer,
    // so the cuts fall inside size lines, data, line ends and trailer.
    const std::string messages[] = {
        kGet,
        kFiveByteReply,
        kChunkedHead + "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX: y\r\n\r\n",
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        for (size_t n = 0; n < message.size(); ++n) {
            // Passes the full message's pointer with a shorter length: the remaining bytes do sit
            // in memory after n, and a validator that looked beyond n could find the end and
            // answer too early.
            const int answer = mx_msg_validator_http(message.data(), static_cast<u32>(n));
            // Strictly greater, because an answer equal to n would declare the cut message
            // complete; the empty prefix must ask for at least one byte.
            ASSERT_GT(answer, static_cast<int>(n)) << "prefix of " << n;
        }
        EXPECT_EQ(frame(message + "GET / HTTP/1.1\r\n"), size_of(message));
    }
}

}  // namespace
}  // namespace kxm_test
