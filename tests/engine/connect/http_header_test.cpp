// The response-head parser: a table of heads, each parsed whole, split in two at every byte and
// fed one byte at a time through the read loop a pipe runs (read space, parse, compact), which must
// all give the same fields; status-line errors; the growing buffer and its limit; the cookie line.
#include "engine/connect/http_header.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/connect/http_errors.h"
#include "platform/errors.h"

namespace {

// Holds one response head for the length of a scope. The zeroed struct lets the first reset start
// from a null buffer, and that reset sets the non-zero defaults such as binary, keep_alive and
// accept_ranges; the second drops the buffer the reads have filled.
struct Head {
    HTTP_RESPN_HEADER h = {};
    Head() { http_reset_respn_header(&h); }
    ~Head() { http_reset_respn_header(&h); }
};

// Feeds the reads as a pipe does: each read takes at most the room offered, then the head is
// parsed and, while incomplete, compacted. The last parse result, or the read-space error.
int feed(HTTP_RESPN_HEADER* h, const std::vector<std::string>& reads) {
    // Also the answer when there are no bytes to feed.
    int ret = HTTP_ERR_HEAD_INCOMPLETE;
    for (const std::string& read : reads) {
        size_t done = 0;
        // A read longer than the room is taken in several rounds, each with its own parse, so even
        // a head given as one string is parsed and compacted more than once when it exceeds the
        // first buffer.
        while (done < read.size()) {
            char* space = nullptr;
            u32 room = 0;
            int err = http_header_get_read_space(h, &space, &room);
            if (err != SUCCESS) return err;
            u32 n = static_cast<u32>(std::min<size_t>(room, read.size() - done));
            memcpy(space, read.data() + done, n);
            EXPECT_EQ(http_header_add_read_bytes(h, n), SUCCESS);
            done += n;
            ret = http_parse_header(h);
            // Returns at the first complete head or bad status line and leaves the rest unfed. The
            // body then holds just what came in the same round: with one byte per read, the
            // "hello" after a head never arrives.
            if (ret != HTTP_ERR_HEAD_INCOMPLETE) return ret;
            // Compaction moves bytes between two parses, so texts found in an earlier round have
            // to stay valid across it.
            EXPECT_EQ(http_header_discard_excrescent(h), SUCCESS);
        }
    }
    return ret;
}

// Null prints as "-", so a field that was not found differs from one found empty.
std::string text(const char* p, u32 n) { return p == nullptr ? "-" : std::string(p, n); }

// Every parsed field but the body, which depends on where the last read ended.
std::string fields(int ret, const HTTP_RESPN_HEADER& h) {
    // After an error the code alone is compared, not the fields a failed parse leaves behind.
    if (ret != SUCCESS) return "error " + std::to_string(ret);
    char cookie_line[256];
    u32 cookie_line_length = 0;
    EXPECT_EQ(http_header_get_cookie_line(&h, cookie_line, sizeof cookie_line, &cookie_line_length), SUCCESS);
    std::string name = text(h.file_name, h.file_name_length);
    // Long names shrink to three characters and their length: 1016 times 'n' becomes nnn...(1016).
    if (name.size() > 40) name = name.substr(0, 3) + "...(" + std::to_string(name.size()) + ")";
    return std::to_string(h.status_code) + " binary=" + std::to_string(h.binary) +
           " chunked=" + std::to_string(h.chunked) + " keep=" + std::to_string(h.keep_alive) +
           " ranges=" + std::to_string(h.accept_ranges) +
           " length=" + (h.has_content_length ? std::to_string(h.content_length) : "-") +
           " total=" + (h.has_content_range_total ? std::to_string(h.content_range_total) : "-") +
           " location=" + text(h.location, h.location_length) + " name=" + name +
           " modified=" + text(h.last_modified, h.last_modified_length) +
           " encoding=" + text(h.content_encoding, h.content_encoding_length) +
           " cookie=" + text(h.cookie, h.cookie_length) + " line=" + std::string(cookie_line, cookie_line_length);
}

// What the flags read when no header line speaks of them, so the cases that use it check the
// defaults too.
const std::string kPlain = " binary=1 chunked=0 keep=1 ranges=1";
const std::string kNoTexts = " location=- name=- modified=- encoding=- cookie=- line=";

struct ParseCase {
    const char* what;
    std::string head;  // with whatever body bytes follow it
    // The text fields() must give, or "error " and the code for a head that fails.
    std::string expected;
    std::string body;  // the body bytes held when the whole text came in one read
};

// The Set-Cookie case shows how the two cookie fields differ: h.cookie is the first line with its
// attributes, while the cookie line joins a=1, b=2 and c=3, each cut at its ';', and passes over
// "flag", which has no '='. A text with no HTTP/ ends in the same 9229 as a head that lacks its
// blank line, since more bytes could still complete either.
std::vector<ParseCase> parse_cases() {
    // Longer than the 1023 bytes of the first read, so this head comes in several rounds however
    // it is fed.
    const std::string quoted_name(2000, 'n');
    return {
        {"a plain answer with its first body bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200" + kPlain + " length=5 total=-" + kNoTexts, "hello"},
        {"bytes before HTTP/ are ignored",
         "junk from before\r\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/500\r\n\r\n",
         "206" + kPlain + " length=- total=500" + kNoTexts, ""},
        {"a * total is no total", "HTTP/1.1 206 X\r\nContent-Range: bytes 0-99/*\r\n\r\n",
         "206" + kPlain + " length=- total=-" + kNoTexts, ""},
        {"tokens compared without regard to case",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nConnection: Close\r\nAccept-Ranges: BYTES\r\n"
         "content-type: Text/HTML; charset=utf-8\r\n\r\n",
         "200 binary=0 chunked=1 keep=0 ranges=1 length=- total=-" + kNoTexts, ""},
        {"ranges refused, binary content",
         "HTTP/1.0 200 OK\r\nAccept-Ranges: none\r\nContent-Type: application/octet-stream\r\n\r\n",
         "200 binary=1 chunked=0 keep=1 ranges=0 length=- total=-" + kNoTexts, ""},
        {"texts trimmed, found in place",
         "HTTP/1.1 302 Found\r\nLocation:   http://b.example.com/x.zip  \r\nLast-Modified: Tue, 01 Jan 2030 "
         "00:00:00 GMT\r\nContent-Encoding: gzip \r\n\r\n",
         "302" + kPlain + " length=- total=- location=http://b.example.com/x.zip name=- "
         "modified=Tue, 01 Jan 2030 00:00:00 GMT encoding=gzip cookie=- line=", ""},
        {"an unquoted file name ends at ';'",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; FileName=a b.zip ; size=3\r\n\r\n",
         "200" + kPlain + " length=- total=- location=- name=a b.zip modified=- encoding=- cookie=- line=", ""},
        {"a quoted 2000-character name counts 1016",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" + quoted_name + "\"\r\n\r\n",
         "200" + kPlain + " length=- total=- location=- name=nnn...(1016) modified=- encoding=- cookie=- line=", ""},
        {"a quoted name without its closing quote is none",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"a.zip\r\n\r\n", "200" + kPlain +
         " length=- total=-" + kNoTexts, ""},
        {"every Set-Cookie joins the cookie line, attributes dropped",
         "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/; HttpOnly\r\nLocation: /next\r\n"
         "set-cookie: b=2\r\nSet-Cookie: flag\r\nSet-Cookie: c=3;Domain=example.com\r\n\r\n",
         "302" + kPlain + " length=- total=- location=/next name=- modified=- encoding=- "
         "cookie=Cookie: a=1; Path=/; HttpOnly line=Cookie: a=1; b=2; c=3\r\n", ""},
        {"line ends of LF alone", "HTTP/1.1 200 OK\nContent-Length: 3\nLocation: /x\n\nabc",
         "200" + kPlain + " length=3 total=- location=/x name=- modified=- encoding=- cookie=- line=", "abc"},
        {"the first blank line ends the head", "HTTP/1.1 200 OK\n\nbody\r\n\r\nmore",
         "200" + kPlain + " length=- total=-" + kNoTexts, "body\r\n\r\nmore"},
        {"a folded line is one line",
         "HTTP/1.1 200 OK\r\nX-Long: a\r\n\tb\r\nContent-Length: 4\r\n\r\n",
         "200" + kPlain + " length=4 total=-" + kNoTexts, ""},
        {"lines without a usable colon are ignored",
         "HTTP/1.1 200 OK\r\nno colon here\r\n: starts with one\r\nContent-Length:\r\nContent-Length: 9\r\n\r\n",
         "200" + kPlain + " length=9 total=-" + kNoTexts, ""},
        {"numbers that do not read are not set",
         "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\nContent-Range: bytes 0-1/-5\r\n\r\n",
         "200" + kPlain + " length=- total=-" + kNoTexts, ""},
        {"a NUL byte does not end the head",
         std::string("HTTP/1.1 200 OK\r\nX: a") + '\0' + "b\r\nContent-Length: 2\r\n\r\nok",
         "200" + kPlain + " length=2 total=-" + kNoTexts, "ok"},
        {"twice: the last number, the first text",
         "HTTP/1.1 301 Moved\r\nContent-Length: 1\r\nLocation: /first\r\nContent-Length: 2\r\nLocation: /second\r\n\r\n",
         "301" + kPlain + " length=2 total=- location=/first name=- modified=- encoding=- cookie=- line=", ""},
        {"a status line cut at 31 characters",
         "HTTP/1.1 404 A reason phrase much longer than the status line room\r\n\r\n",
         "404" + kPlain + " length=- total=-" + kNoTexts, ""},
        {"no space after HTTP", "HTTP/1.1\r\nContent-Length: 1\r\n\r\n", "error 9230", ""},
        {"an empty code", "HTTP/1.1  200 OK\r\n\r\n", "error 9230", ""},
        {"a code that is no number", "HTTP/1.1 abc OK\r\n\r\n", "error 9231", ""},
        {"code 0", "HTTP/1.1 000 OK\r\n\r\n", "error 9231", ""},
        {"no blank line yet", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "error 9229", ""},
        {"no HTTP/ at all", "<html>\r\n\r\n</html>", "error 9229", ""},
    };
}

TEST(HttpHeader, SameFieldsHoweverTheHeadIsSplit) {
    for (const ParseCase& c : parse_cases()) {
        Head whole;
        int ret = feed(&whole.h, {c.head});
        EXPECT_EQ(fields(ret, whole.h), c.expected) << c.what;
        if (ret == SUCCESS) {
            // The body pointer must be set on success even when no body byte came, since text()
            // turns null into "-", which no case expects.
            EXPECT_EQ(text(whole.h.body, whole.h.body_length), c.body) << c.what;
        }

        // Each position from the first byte to the last is tried, which puts cuts inside the HTTP/
        // mark, between CR and LF and in the body.
        for (size_t cut = 1; cut < c.head.size(); ++cut) {
            Head split;
            ret = feed(&split.h, {c.head.substr(0, cut), c.head.substr(cut)});
            EXPECT_EQ(fields(ret, split.h), c.expected) << c.what << ", split at " << cut;
            if (ret == SUCCESS) {
                std::string body = text(split.h.body, split.h.body_length);
                // A cut inside the body ends the feed with the first part, so a prefix is held:
                // "hello" cut after two bytes gives "he". A body longer than expected fails as
                // well, as substr then returns the shorter expected text.
                EXPECT_EQ(c.body.substr(0, body.size()), body) << c.what << ", split at " << cut;
            }
        }
        std::vector<std::string> bytes;
        // Builds a string of one character, which also carries the NUL byte of one case.
        for (char ch : c.head) bytes.emplace_back(1, ch);
        Head single;
        ret = feed(&single.h, bytes);
        EXPECT_EQ(fields(ret, single.h), c.expected) << c.what << ", one byte per read";
    }
}

TEST(HttpHeader, BufferGrowsToEightKibAndNoFurther) {
    // The cookie comes early, so it has to outlast the compactions after the later reads.
    std::string big = "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\n";
    while (big.size() < 7 * 1024) big += "X-Padding: " + std::string(100, 'p') + "\r\n";
    // The padding lines are 113 bytes each; 64 of them after the 34 bytes above, plus this ending,
    // make 7287 bytes.
    big += "Content-Length: 7\r\n\r\n";
    Head head;
    std::vector<std::string> reads;
    // Pieces of 700 bytes give 11 reads: the parse stays incomplete, and the buffer is compacted,
    // after each of the first ten.
    for (size_t at = 0; at < big.size(); at += 700) reads.push_back(big.substr(at, 700));
    ASSERT_EQ(feed(&head.h, reads), SUCCESS) << "a 7-KiB head parses";
    EXPECT_EQ(head.h.buffer_size, static_cast<u32>(HTTP_HEAD_BUFFER_MAX));
    EXPECT_EQ(head.h.content_length, 7u);
    EXPECT_EQ(text(head.h.cookie, head.h.cookie_length), "Cookie: s=1") << "kept through every compaction";

    // The first read of a short head takes at most 1023 bytes, so few body bytes come with it.
    Head small;
    char* space = nullptr;
    u32 room = 0;
    ASSERT_EQ(http_header_get_read_space(&small.h, &space, &room), SUCCESS);
    // One byte of the buffer stays back for the NUL that follows the held bytes.
    EXPECT_EQ(room, static_cast<u32>(HTTP_HEAD_BUFFER_FIRST - 1));
    EXPECT_EQ(http_header_add_read_bytes(&small.h, room + 1), ERR_INVALID_ARGUMENT) << "more than the room";

    Head huge;
    // No blank line ever comes and the text is at least as long as the largest buffer, so the head
    // fills up to its last usable byte and then fails instead of growing.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < HTTP_HEAD_BUFFER_MAX) endless += "X-Padding: " + std::string(100, 'p') + "\r\n";
    EXPECT_EQ(feed(&huge.h, {endless}), HTTP_ERR_HEAD_TOO_LARGE);
    EXPECT_EQ(huge.h.length, static_cast<u32>(HTTP_HEAD_BUFFER_MAX - 1));
}

TEST(HttpHeader, CompactionDropsWhatComesBeforeTheHead) {
    struct Case {
        std::string held;
        std::string kept;
    };
    // The mark HTTP/ can be split between two reads, so a tail that could be its beginning must
    // stay: from "...HT" the two bytes HT are kept, because the next read may start with "TP/".
    // Text that can no longer become the mark goes.
    const Case cases[] = {
        {"tail of an earlier body HTTP/1.1 200", "HTTP/1.1 200"},
        {"no head at all", ""},
        {"a read ending inside the mark: HTTP", "HTTP"},
        {"...HT", "HT"},
        {"...H", "H"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Coo", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Coo"},
    };
    for (const Case& c : cases) {
        Head head;
        // feed() compacts after the incomplete parse, so the buffer is looked at here in the state
        // the next read would find.
        EXPECT_EQ(feed(&head.h, {c.held}), HTTP_ERR_HEAD_INCOMPLETE) << c.held;
        EXPECT_EQ(std::string(head.h.buffer, head.h.length), c.kept) << c.held;
        // The NUL has to move along with the kept bytes.
        EXPECT_EQ(head.h.buffer[head.h.length], '\0');
    }
}

TEST(HttpHeader, ResetGivesTheValuesOfAnEmptyHead) {
    Head head;
    // Each header line here moves a field away from its default, so the checks after the reset
    // cannot pass on values that were never touched.
    ASSERT_EQ(feed(&head.h, {"HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: none\r\n"
                             "Content-Type: text/html\r\nContent-Length: 3\r\n\r\n"}),
              SUCCESS);
    EXPECT_EQ(head.h.keep_alive, 0u);
    ASSERT_EQ(http_reset_respn_header(&head.h), SUCCESS);
    EXPECT_EQ(head.h.buffer, nullptr);
    EXPECT_EQ(head.h.length, 0u);
    EXPECT_EQ(head.h.binary, 1u);
    EXPECT_EQ(head.h.accept_ranges, 1u);
    EXPECT_EQ(head.h.keep_alive, 1u);
    EXPECT_EQ(head.h.has_content_length, 0u);
    // The head has no buffer after the reset; parsing it must report an incomplete head, not read
    // through the null pointer.
    EXPECT_EQ(http_parse_header(&head.h), HTTP_ERR_HEAD_INCOMPLETE) << "nothing held";
    EXPECT_EQ(http_reset_respn_header(nullptr), ERR_INVALID_ARGUMENT);
}

TEST(HttpHeader, CookieLineThatDoesNotFitIsRefused) {
    Head head;
    ASSERT_EQ(feed(&head.h, {"HTTP/1.1 200 OK\r\nSet-Cookie: name=" + std::string(100, 'v') + "\r\n\r\n"}), SUCCESS);
    char out[64];
    // Not 0 beforehand, so the check below shows that the refusal itself clears it.
    u32 length = 7;
    // The line takes 13 characters for "Cookie: name=", 100 for the value and 2 for the line end:
    // 115, too many for 64 bytes and few enough for the 128 below. A refusal leaves an empty
    // string, not a cut cookie.
    EXPECT_EQ(http_header_get_cookie_line(&head.h, out, sizeof out, &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], '\0');
    char fits[128];
    ASSERT_EQ(http_header_get_cookie_line(&head.h, fits, sizeof fits, &length), SUCCESS);
    EXPECT_EQ(std::string(fits, length), "Cookie: name=" + std::string(100, 'v') + "\r\n");
}

}  // namespace
